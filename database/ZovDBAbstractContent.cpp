/*
 * Builds song, photo and video elements from database rows and answers for them as leaves of the
 * object tree. A lookup by id runs the query of its kind through CreateById and passes the row to
 * that class's CreateFromRow, which also takes rows of a caller's listing. There ContentRow reads
 * the shared leading columns and creates the element, and the rest of the row goes straight into
 * the element's own record. Columns are read by number, so each query and its CreateFromRow must
 * keep the same order.
 */
#include "ZovDBAbstractContent.h"

#include <stdexcept>

#include "IZofDBAccessor.h"
#include "ZovDBObjectNotFoundException.h"
#include "ZovDBStatementRoutines.h"

namespace {

// Genre and album artist are kept as ids of other objects, so subqueries fetch their titles; an id
// with no object gives NULL, and the field is then absent. The columns run from 0 to 17 in the
// order ZovDBMusic::CreateFromRow reads them, so a new one belongs at the end.
const char kMusicById[] =
    "SELECT objectID, objectType, title, subTitle, path, size, strftime('%Y-%m-%dT%H:%M:%S', dateCreated), "
    "strftime('%Y-%m-%dT%H:%M:%S', dateLastModified), (SELECT title FROM objects WHERE objects.objectID = genreID) "
    "AS genre, artist, album, (SELECT title FROM objects WHERE objects.objectID = albumArtistID), fileFormat, "
    "audioCodec, audioBitrate, duration, statusType, trackNumber FROM v_music WHERE objectID = ?1";
// Shares columns 0 to 7 with the song query, but from 8 on the numbers mean other things: 8 is
// fileFormat here and the genre there.
const char kPhotoById[] =
    "SELECT objectID, objectType, title, subTitle, path, size, strftime('%Y-%m-%dT%H:%M:%S', dateCreated), "
    "strftime('%Y-%m-%dT%H:%M:%S', dateLastModified), fileFormat, photoCodec, width, height, orientation, "
    "statusType, strftime('%Y-%m-%dT%H:%M:%S', dateTimeOriginal), movieProfileVersion, duration FROM V_Photos WHERE "
    "objectID = ?1";
// With SELECT * the view's own column order is what ZovDBVideo::CreateFromRow relies on, up to
// column 23. Reordering the view's columns would fill the wrong fields without an error from SQL.
const char kVideoById[] = "SELECT * FROM TV_Videos WHERE objectID = ?1";

// Columns 0 to 7, common to the three kinds.
struct ContentRow {
  std::int64_t objectId;
  XpPath path;
  std::int64_t size;
  XpDateTime dateCreated;
  XpDateTime dateLastModified;

  // Column 1, the object type, is not read: each element class returns its type as a constant.
  // Title and subtitle, columns 2 and 3, belong to the record and are read after the element
  // exists.
  explicit ContentRow(const ZovDBRowCursor& row)
      : objectId(row.ColumnInt64(0)),
        path(ZovDBReadTextColumn(row, 4), XP_PATH_KIND_FILE),
        size(row.ColumnInt64(5)),
        dateCreated(ZovDBReadDateColumn(row, 6)),
        dateLastModified(ZovDBReadDateColumn(row, 7)) {}

  // The element of the row, its record left to fill but for the title (building it in place
  // spares a copy per row of a listing).
  template <typename Element>
  Element* Create(const ZovDBRowCursor& row, IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                  XpSharedPtr<IZofDBElement>& element) const {
    auto* created = new Element(objectId, connection, path, size, dateCreated, dateLastModified, handles);
    // The shared pointer takes the element over before more columns are read, so an exception from
    // a later read does not leak it. The raw pointer returned is for filling in only and is valid
    // as long as the element is held.
    element = XpSharedPtr<IZofDBElement>(created);
    created->GetMetadataInfo()->title = ZovDBReadOptionalText(row, 2);
    return created;
  }
};

// Uses only the first row, as the id picks out one object. The cursor stays open until create has
// returned, since the columns are read from it there.
template <typename Create>
XpSharedPtr<IZofDBElement> CreateById(IZovDBSQLiteConnection& connection, const char* sql, std::int64_t objectId,
                                      ZofObjectHandleStocker& handles, bool missingIsNotFound, Create&& create) {
  ZovDBRowCursor row = ZovDBRunWithId(connection, sql, objectId);
  if (row.IsEnd()) {
    // The flag picks the exception type for a missing id: songs ask for the not-found one, photos
    // and videos for invalid_argument. Callers that catch by type depend on the difference.
    if (missingIsNotFound) throw ZovDBObjectNotFoundException(objectId);
    throw std::invalid_argument("InvalidArgumentException");
  }
  return create(connection, row, handles);
}

}  // namespace

// Building an element already asks for its handle, so listing a row is enough to issue one; an id
// that still has a handle gets the same one again. The connection and the handle table are kept by
// reference and must outlive the element. The parent stays unset until SetParentHandle is called.
ZovDBAbstractContent::ZovDBAbstractContent(std::int64_t objectId, IZovDBSQLiteConnection& connection,
                                           const XpPath& path, std::int64_t size, const XpDateTime& dateCreated,
                                           const XpDateTime& dateLastModified, ZofObjectHandleStocker& handles)
    : objectId_(objectId),
      handle_(handles.GetHandleForObjectId(objectId)),
      path_(path),
      size_(size),
      dateCreated_(dateCreated),
      dateLastModified_(dateLastModified),
      handles_(handles),
      connection_(connection) {}

// The record lives in the derived class and is reached through the virtual GetMetadataInfo.
// Without a title the output string is left as it was.
XpResult ZovDBAbstractContent::GetTitle(XpString& title) {
  const ZofMetadataInfo* record = GetMetadataInfo();
  if (!record->title.HasValue()) return DbContentWithoutTitle;
  title = record->title.Value();
  return XP_S_OK;
}

// The account makes no difference to content, so this goes through the virtual CountChildren, and
// a class overriding that one changes both.
XpResult ZovDBAbstractContent::CountChildrenFiltered(const XpString&, const IZofCapabilityInformation& caps,
                                                     std::int32_t* count, IZofAborter* aborter) {
  return CountChildren(caps, count, aborter);
}

XpResult ZovDBAbstractContent::CountChildren(const IZofCapabilityInformation&, std::int32_t* count, IZofAborter*) {
  *count = 0;
  return XP_S_OK;
}

XpResult ZovDBAbstractContent::EnumerateChildrenFiltered(const XpString&, const IZofCapabilityInformation& caps,
                                                         ZofDBElementList& children, IZofAborter* aborter,
                                                         const ZovDBSortCodes& sortCodes) {
  return EnumerateChildren(caps, children, aborter, sortCodes);
}

// Adds nothing and leaves the list as it came, whereas Search empties its result list.
XpResult ZovDBAbstractContent::EnumerateChildren(const IZofCapabilityInformation&, ZofDBElementList&, IZofAborter*,
                                                 const ZovDBSortCodes&) {
  return XP_S_OK;
}

XpResult ZovDBAbstractContent::Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList& results,
                                      IZofAborter*, std::uint32_t) {
  results.clear();
  return XP_S_OK;
}

// Callers must ask HasLicense or HasClosedCaption first: for songs and photos those say false and
// these getters throw. Only ZovDBVideo overrides them.
std::uint32_t ZovDBAbstractContent::GetLicenseHandle() { throw std::logic_error("InvalidOperationException"); }

std::uint32_t ZovDBAbstractContent::GetClosedCaptionHandle() { throw std::logic_error("InvalidOperationException"); }

// The thumbnail is looked up by object id on each call, not when the element is built; the account
// and the capabilities play no part.
XpResult ZovDBAbstractContent::ExtractThumbnail(const XpString&, const IZofCapabilityInformation&,
                                                XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  return ZovDBElementGuarded([&] { return ZovDBReadThumbnailInfo(connection_, objectId_, thumbnail); });
}

ZovDBMusic::ZovDBMusic(std::int64_t objectId, IZovDBSQLiteConnection& connection, const XpPath& path, std::int64_t size,
                       const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                       ZofObjectHandleStocker& handles)
    : ZovDBAbstractContent(objectId, connection, path, size, dateCreated, dateLastModified, handles) {}

XpSharedPtr<IZofDBElement> ZovDBMusic::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                              ZofObjectHandleStocker& handles) {
  return CreateById(connection, kMusicById, objectId, handles, true, &ZovDBMusic::CreateFromRow);
}

// Works on any row laid out like the song query, whether from Create or from a listing. In a
// playlist listing column 17 holds the position in the list, which therefore ends up as the track
// number.
XpSharedPtr<IZofDBElement> ZovDBMusic::CreateFromRow(IZovDBSQLiteConnection& connection, const ZovDBRowCursor& row,
                                                     ZofObjectHandleStocker& handles) {
  XpSharedPtr<IZofDBElement> element;
  // The reference points into the new element, not into the temporary ContentRow, so it stays good
  // after this statement for as long as the element is held.
  ZofMetadataInfoMusic& record = ContentRow(row).Create<ZovDBMusic>(row, connection, handles, element)->record_;
  record.subTitle = ZovDBReadOptionalText(row, 3);
  record.genre = ZovDBReadOptionalText(row, 8);
  record.artist = ZovDBReadOptionalText(row, 9);
  record.album = ZovDBReadOptionalText(row, 10);
  record.albumArtist = ZovDBReadOptionalText(row, 11);
  record.fileFormat = ZovDBReadOptionalInt(row, 12);
  record.audioCodec = ZovDBReadOptionalInt(row, 13);
  record.audioBitrate = ZovDBReadOptionalInt(row, 14);
  record.duration = ZovDBReadOptionalInt64(row, 15);
  record.statusType = ZovDBReadOptionalInt(row, 16);
  record.trackNumber = ZovDBReadOptionalInt(row, 17);
  return element;
}

ZovDBPhoto::ZovDBPhoto(std::int64_t objectId, IZovDBSQLiteConnection& connection, const XpPath& path, std::int64_t size,
                       const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                       ZofObjectHandleStocker& handles)
    : ZovDBAbstractContent(objectId, connection, path, size, dateCreated, dateLastModified, handles) {}

XpSharedPtr<IZofDBElement> ZovDBPhoto::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                              ZofObjectHandleStocker& handles) {
  return CreateById(connection, kPhotoById, objectId, handles, false, &ZovDBPhoto::CreateFromRow);
}

XpSharedPtr<IZofDBElement> ZovDBPhoto::CreateFromRow(IZovDBSQLiteConnection& connection, const ZovDBRowCursor& row,
                                                     ZofObjectHandleStocker& handles) {
  XpSharedPtr<IZofDBElement> element;
  ZofMetadataInfoPhoto& record = ContentRow(row).Create<ZovDBPhoto>(row, connection, handles, element)->record_;
  record.subTitle = ZovDBReadOptionalText(row, 3);
  record.fileFormat = ZovDBReadOptionalInt(row, 8);
  record.photoCodec = ZovDBReadOptionalInt(row, 9);
  record.width = ZovDBReadOptionalInt(row, 10);
  record.height = ZovDBReadOptionalInt(row, 11);
  record.orientation = ZovDBReadOptionalInt(row, 12);
  record.statusType = ZovDBReadOptionalInt(row, 13);
  record.dateTimeOriginal = ZovDBReadDateColumn(row, 14);
  const Nullable<XpString> profile = ZovDBReadOptionalText(row, 15);
  // An empty text counts as absent, so a movieProfileVersion with a value is never empty.
  if (profile.HasValue() && !profile.Value().IsEmpty()) record.movieProfileVersion = profile;
  const Nullable<std::int32_t> duration = ZovDBReadOptionalInt(row, 16);
  // The column is read as a 32-bit number and widened to the record's 64-bit field; a NULL leaves
  // the field absent rather than 0.
  if (duration.HasValue()) record.duration = static_cast<std::int64_t>(duration.Value());
  return element;
}

ZovDBVideo::ZovDBVideo(std::int64_t objectId, IZovDBSQLiteConnection& connection, const XpPath& path, std::int64_t size,
                       const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                       ZofObjectHandleStocker& handles)
    : ZovDBAbstractContent(objectId, connection, path, size, dateCreated, dateLastModified, handles) {}

XpSharedPtr<IZofDBElement> ZovDBVideo::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                              ZofObjectHandleStocker& handles) {
  return CreateById(connection, kVideoById, objectId, handles, false, &ZovDBVideo::CreateFromRow);
}

// Unlike the song and photo versions it keeps the element pointer too, because the license and
// caption handles are members of the element and not of its record.
XpSharedPtr<IZofDBElement> ZovDBVideo::CreateFromRow(IZovDBSQLiteConnection& connection, const ZovDBRowCursor& row,
                                                     ZofObjectHandleStocker& handles) {
  XpSharedPtr<IZofDBElement> element;
  ZovDBVideo* video = ContentRow(row).Create<ZovDBVideo>(row, connection, handles, element);
  ZofMetadataInfoVideo& record = video->record_;
  record.subTitle = ZovDBReadOptionalText(row, 3);
  record.fileFormat = ZovDBReadOptionalInt(row, 8);
  record.videoCodec = ZovDBReadOptionalInt(row, 9);
  record.videoBitrate = ZovDBReadOptionalInt(row, 10);
  record.audioCodec = ZovDBReadOptionalInt(row, 11);
  record.audioBitrate = ZovDBReadOptionalInt(row, 12);
  record.width = ZovDBReadOptionalInt(row, 13);
  record.height = ZovDBReadOptionalInt(row, 14);
  record.duration = ZovDBReadOptionalInt64(row, 15);
  record.parentalLevel = ZovDBReadOptionalInt(row, 16);
  record.statusType = ZovDBReadOptionalInt(row, 17);
  record.account = ZovDBReadOptionalText(row, 18);
  record.dateReleased = ZovDBReadDateColumn(row, 19);
  record.explanation = ZovDBReadOptionalText(row, 20);
  record.copyright = ZovDBReadOptionalText(row, 21);
  // Columns 22 and 23 hold object ids, which the console can only use as handles. A NULL leaves
  // the member unset, and that is what makes HasLicense or HasClosedCaption answer false.
  if (!ZovDBColumnIsNull(row, 22)) video->licenseHandle_ = handles.GetHandleForObjectId(row.ColumnInt64(22));
  if (!ZovDBColumnIsNull(row, 23)) video->closedCaptionHandle_ = handles.GetHandleForObjectId(row.ColumnInt64(23));
  return element;
}
