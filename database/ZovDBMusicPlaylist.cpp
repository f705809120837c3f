/*
 * Answers counts, listings, thumbnails and searches for one playlist or one album by composing SQL
 * around its object id. A playlist reaches its songs by joining playlistEntries to the music
 * table, an album through the albumID column, and both add the capability filter as a further
 * condition. A playlist's listing can also be kept: KeptListingKey tells kept listings apart, and
 * CreateKeptChildren builds elements for ids taken from one. The static Create methods read the
 * object's row before they construct anything, so a missing object ends in an exception and not in
 * an element without a row.
 */
#include "ZovDBMusicPlaylist.h"

#include <stdexcept>
#include <string>

#include "IZofDBAccessor.h"
#include "ZovDBCapabilityFilter.h"
#include "ZovDBElementFactory.h"
#include "ZovDBObjectNotFoundException.h"
#include "ZovDBSortOrder.h"
#include "ZovDBStatementRoutines.h"
#include "ZovDBViewFactories.h"

namespace {

// The song columns of a listing; the last one is named by the caller.
const char kSongColumns[] =
    "SELECT objectID, objectType, title, subTitle, path, size, strftime('%Y-%m-%dT%H:%M:%S', dateCreated), "
    "strftime('%Y-%m-%dT%H:%M:%S', dateLastModified), (SELECT title FROM objects WHERE objects.objectID = genreID) "
    "AS genre, artist, album, (SELECT title FROM objects WHERE objects.objectID = albumArtistID), fileFormat, "
    "audioCodec, audioBitrate, duration, statusType, ";

// The text is glued straight behind a condition, and some callers glue ORDER BY straight behind
// it, so the spacing at both ends has to come from the filter.
std::string MusicCondition(const IZofCapabilityInformation& caps) {
  return ZovDBCapabilityFilter(caps, ZovDBContentKindMusic, "AND").ToStd();
}

// The first row's object id, or DbObjectNotFound without a row.
XpResult FirstObjectId(IZovDBSQLiteConnection& connection, const std::string& sql, std::int64_t objectId,
                       std::int64_t* found) {
  // The id is bound to ?1, so the statement must use that parameter. Without a row, found keeps
  // its old value, and callers have to look at the result first.
  ZovDBRowCursor row = ZovDBRunWithId(connection, sql.c_str(), objectId);
  if (row.IsEnd()) return DbObjectNotFound;
  *found = row.ColumnInt64(0);
  return XP_S_OK;
}

}  // namespace

XpString ZovDBReadGroupTitle(IZovDBSQLiteConnection& connection, std::int64_t objectId) {
  ZovDBRowCursor row =
      ZovDBRunWithId(connection, "SELECT objectID, objectType, title FROM objects WHERE objectID = ?1", objectId);
  // This exception differs from the one ZovDBMusicPlaylist::Create throws for a missing row, so a
  // handler for one does not cover the other.
  if (row.IsEnd()) throw std::invalid_argument("InvalidArgumentException");
  return ZovDBReadTextColumn(row, 2);
}

// The base class gets an empty title when the record has none, while record_ keeps the title
// absent, so the metadata can still tell a missing title from an empty one.
ZovDBMusicPlaylist::ZovDBMusicPlaylist(std::int64_t objectId, IZovDBSQLiteConnection& connection,
                                       ZofObjectHandleStocker& handles, const ZofMetadataInfoPlaylist& record)
    : ZovDBAbstractElement(objectId, record.title.ValueOr(XpString()), connection, handles), record_(record) {}

XpSharedPtr<IZofDBElement> ZovDBMusicPlaylist::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                      ZofObjectHandleStocker& handles) {
  ZovDBRowCursor row = ZovDBRunWithId(connection, "SELECT title FROM objects WHERE objectID = ?1", objectId);
  if (row.IsEnd()) throw ZovDBObjectNotFoundException(objectId);
  ZofMetadataInfoPlaylist record;
  // A row whose title is NULL is still a playlist; only a missing row is an error.
  record.title = ZovDBReadOptionalText(row, 0);
  return ZovDBRegisterVirtualElement(new ZovDBMusicPlaylist(objectId, connection, handles, record));
}

XpResult ZovDBMusicPlaylist::CountItems(const XpString& accountId, const IZofCapabilityInformation& caps,
                                        std::int32_t* count) {
  // This interface hands in no aborter, so a ZofNullAborter stands in for it.
  ZofNullAborter never;
  return CountChildrenFiltered(accountId, caps, count, &never);
}

XpResult ZovDBMusicPlaylist::GetItem(const XpString&, const IZofCapabilityInformation&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}

std::int32_t ZovDBMusicPlaylist::QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                                                 IZovDBSQLiteConnection& connection) {
  // The join gives a row for each entry that is a song, so repeats count: entries 5, 5, 7 and a
  // picture 9 make 3 before the filter.
  const std::string sql =
      "SELECT count(*) FROM (SELECT parentObjectID FROM music INNER JOIN playlistEntries ON objectID == "
      "childObjectID WHERE parentObjectID == ?1" +
      MusicCondition(caps) + ")";
  // count(*) yields a row even for an empty playlist, so the column can be read without testing
  // IsEnd.
  return ZovDBRunWithId(connection, sql.c_str(), objectId).ColumnInt(0);
}

namespace {

// condition: blank or " AND ...".
std::string PlaylistSongs(const std::string& condition, const std::string& playlist) {
  // The select list of kSongColumns ends in a comma, and objectIndex fills that last place. The
  // playlist argument is pasted in as SQL text, either a parameter such as ?1 or the digits of an
  // id.
  return std::string(kSongColumns) +
         "objectIndex FROM (SELECT * FROM v_music INNER JOIN playlistEntries ON objectID == "
         "childObjectID WHERE parentObjectID == " +
         playlist + condition + ")";
}

std::string PlaylistListing(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) {
  return PlaylistSongs(MusicCondition(caps), "?1") + ZovDBOrderByTitle(sortCodes, " ORDER BY objectIndex").ToStd();
}

}  // namespace

ZovDBRowCursor ZovDBMusicPlaylist::QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                                                 IZovDBSQLiteConnection& connection, bool&,
                                                 const ZovDBSortCodes& sortCodes) {
  return ZovDBRunWithId(connection, PlaylistListing(caps, sortCodes).c_str(), objectId);
}

std::string ZovDBMusicPlaylist::KeptListingKey(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) {
  // The SQL holds ?1 and not the id, so it is the same for every playlist. Appending the id keeps
  // the keys of playlists 12 and 13 apart; without it one would be given the other's songs.
  return PlaylistListing(caps, sortCodes) + " " + std::to_string(objectId_);
}

// There is no bound parameter on this path, so the id is written into the statement as digits.
std::vector<XpSharedPtr<IZofDBObject>> ZovDBMusicPlaylist::CreateKeptChildren(const KeptRows& listed) {
  // The listed ids are filtered already.
  return CreateChildrenFromRowsOf(PlaylistSongs("", std::to_string(objectId_)), listed);
}

XpResult ZovDBMusicPlaylist::QueryThumbnailObjectId(const XpString&, std::int64_t objectId,
                                                    const IZofCapabilityInformation& caps,
                                                    IZovDBSQLiteConnection& connection,
                                                    std::int64_t* thumbnailObjectId) {
  return FirstObjectId(connection,
                       "SELECT objectID FROM (SELECT * FROM music INNER JOIN playlistEntries ON objectID == "
                       "childObjectID WHERE parentObjectID == ?1" +
                           MusicCondition(caps) + ") ORDER BY objectIndex LIMIT 1",
                       objectId, thumbnailObjectId);
}

ZovDBRowCursor ZovDBMusicPlaylist::QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                                               IZovDBSQLiteConnection& connection) {
  return ZovDBRunSearchStatement(ZovDBSearchStatement::PlaylistSongs, search, objectId_, connection);
}

XpSharedPtr<IZofDBElement> ZovDBMusicAlbum::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                   ZofObjectHandleStocker& handles) {
  // The title is read first and throws for a missing row. Unlike a playlist, the new album is not
  // passed to ZovDBRegisterVirtualElement.
  return XpSharedPtr<IZofDBElement>(
      new ZovDBMusicAlbum(objectId, ZovDBReadGroupTitle(connection, objectId), connection, handles));
}

XpResult ZovDBMusicAlbum::GetAlbumArtist(const IZofCapabilityInformation& caps, XpString& artist) {
  try {
    // The fallback depends on the id, not on the title: with albumArtistID NULL and trackArtistID
    // 7, the title of object 7 is returned.
    const std::string sql =
        "SELECT (SELECT title FROM objects WHERE objectID = IFNULL(albumArtistID, trackArtistID)) FROM music WHERE "
        "albumID = ?1" +
        MusicCondition(caps) + "ORDER BY trackNumber LIMIT 1";
    ZovDBRowCursor row = ZovDBRunWithId(connection_, sql.c_str(), objectId_);
    // The inner select gives NULL when its object is missing or untitled, so a row alone does not
    // prove that there is an artist.
    if (row.IsEnd() || ZovDBColumnIsNull(row, 0)) return DbObjectNotFound;
    artist = ZovDBReadTextColumn(row, 0);
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  }
}

// A missing row counts as no songs.
std::int32_t ZovDBMusicAlbum::QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                                              IZovDBSQLiteConnection& connection) {
  // The count is the number stored in the album's own row, and the filter is applied to that row,
  // not to the songs.
  const std::string sql = "SELECT childCount FROM objects WHERE objectID = ?1" + MusicCondition(caps);
  ZovDBRowCursor row = ZovDBRunWithId(connection, sql.c_str(), objectId);
  return row.IsEnd() ? 0 : row.ColumnInt(0);
}

ZovDBRowCursor ZovDBMusicAlbum::QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                                              IZovDBSQLiteConnection& connection, bool&,
                                              const ZovDBSortCodes& sortCodes) {
  // The filter works in the inner select and the order is applied outside it. trackNumber takes
  // the last column, where a playlist has objectIndex.
  const std::string sql = std::string(kSongColumns) + "trackNumber FROM (SELECT * FROM v_music WHERE albumID = ?1" +
                          MusicCondition(caps) + ")" + ZovDBOrderByTitle(sortCodes, " ORDER BY trackNumber").ToStd();
  return ZovDBRunWithId(connection, sql.c_str(), objectId);
}

XpResult ZovDBMusicAlbum::QueryThumbnailObjectId(const XpString&, std::int64_t objectId,
                                                 const IZofCapabilityInformation& caps,
                                                 IZovDBSQLiteConnection& connection, std::int64_t* thumbnailObjectId) {
  return FirstObjectId(
      connection,
      "SELECT objectID FROM music WHERE albumID = ?1" + MusicCondition(caps) + "ORDER BY trackNumber LIMIT 1", objectId,
      thumbnailObjectId);
}

ZovDBRowCursor ZovDBMusicAlbum::QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                                            IZovDBSQLiteConnection& connection) {
  return ZovDBRunSearchStatement(ZovDBSearchStatement::AlbumSongs, search, objectId_, connection);
}
