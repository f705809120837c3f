/*
 * Builds the virtual song lists below artists and genres, and the groups that hold songs without
 * an artist or a genre. Each list is a song list view driven by a constant table of SQL fragments
 * and a scope: a group id, an album key, both or neither. Listing and counting join a fragment,
 * the capability condition and a tail, then bind the group id before the album key, an order the
 * parameter numbers in the tables rely on. The Create functions derive a handle from a name, set
 * the parent and register the view. ZovDBRegisterMusicGroupViews offers these creators to
 * ZovDBMusicGroup.
 */
#include "ZovDBMusicGroupViews.h"

#include <cstdio>

#include "IZofDBAccessor.h"
#include "ZovDBAnswerCache.h"
#include "ZovDBCapabilityFilter.h"
#include "ZovDBElementFactory.h"
#include "ZovDBSearchStatements.h"
#include "ZovDBSortOrder.h"
#include "ZovDBStatementRoutines.h"
#include "ZovDBViewFactories.h"
#include "ZovDBVirtualViewId.h"

// Every children query below selects the same 18 columns in the same order: the eight here (0 to
// 7), then genre, artist, album and album artist (8 to 11), the five of ZOV_SONG_MID (12 to 16)
// and the track number (17). A table with no value for a column has to select NULL in its place,
// since leaving it out would shift the columns behind it. The dates come out as text to the
// second, without a time zone.
#define ZOV_SONG_HEAD                                                                                      \
  "SELECT objectID, objectType, title, subTitle, path, size, strftime('%Y-%m-%dT%H:%M:%S', dateCreated), " \
  "strftime('%Y-%m-%dT%H:%M:%S', dateLastModified), "
// Starts and ends with a comma, as it joins the album artist before it to the track number after
// it.
#define ZOV_SONG_MID ", fileFormat, audioCodec, audioBitrate, duration, statusType, "
// A song without a genre has NULL in genreID, which equals no row: the subselect then yields NULL
// and the song stays in the list, where a plain join would drop it. The same holds for the album
// artist below.
#define ZOV_GENRE_OF_SONG "(SELECT title FROM objects WHERE objects.objectID = genreID) AS genre"
#define ZOV_ALBUM_ARTIST "(SELECT title FROM objects WHERE objects.objectID = albumArtistID)"

namespace {

constexpr std::uint32_t kAlbumType = 0x40000102;
constexpr std::uint32_t kUnknownAlbumType = 0x40000103;
// CountItems also tests for this type, to choose the count that leaves the account out.
constexpr std::uint32_t kAllType = 0x40000104;

// The one-row subselect reads the artist's title once and is crossed with the songs; its alias
// keeps the outer title column unambiguous. The children text stops inside the second subselect,
// so that the capability condition lands in its WHERE, and childrenTail closes the parenthesis
// before the order follows. Sorting first by (albumForSort is NULL), which is 0 or 1, puts songs
// without an album key last; SQLite would otherwise sort NULL first.
const ZovDBSongListQueries kAllByArtist = {
    .objectType = kAllType,
    .title = u"All",
    .count = "SELECT count(*) FROM music WHERE trackArtistID = ?1",
    .countTail = "",
    .children = ZOV_SONG_HEAD ZOV_GENRE_OF_SONG
    ", trackArtist, album, " ZOV_ALBUM_ARTIST ZOV_SONG_MID
    "trackNumber FROM (SELECT title AS trackArtist FROM objects WHERE objectID = ?1), (SELECT * FROM "
    "v_music WHERE trackArtistID = ?1",
    .childrenTail = ")",
    .defaultOrder = " ORDER BY (albumForSort is NULL),albumForSort, trackNumber, titleForSort",
    .thumbnail = "SELECT objectID FROM v_music WHERE trackArtistID = ?1",
    .thumbnailTail = " ORDER BY (albumForSort is NULL),albumForSort, trackNumber, titleForSort LIMIT 1",
    .searchCondition = "trackArtistID = ?%1$d",
    .excludedFields = ZovDBSearchArtist,
    .orderFlags = ZovDBOrderByAlbum | ZovDBOrderByTitleKey,
};
// The listed songs carry their own genre title.
const ZovDBSongListQueries kAlbumByArtist = {
    .objectType = kAlbumType,
    .title = nullptr,
    .count = "SELECT count(*) FROM music WHERE trackArtistID = ?1 AND albumForSort = ?2",
    .countTail = "",
    .children = ZOV_SONG_HEAD ZOV_GENRE_OF_SONG
    ", artist, album, " ZOV_ALBUM_ARTIST ZOV_SONG_MID
    "trackNumber FROM (SELECT * FROM v_music WHERE trackArtistID = ?1 AND albumForSort = ?2",
    .childrenTail = ")",
    .defaultOrder = " ORDER BY trackNumber, titleForSort",
    .thumbnail = "SELECT objectID FROM music WHERE trackArtistID = ?1 AND albumForSort = ?2",
    .thumbnailTail = "ORDER BY trackNumber LIMIT 1",
    .searchCondition = "trackArtistID = ?%1$d AND albumForSort = ?%2$d",
    .excludedFields = ZovDBSearchArtist | ZovDBSearchAlbum,
    .orderFlags = ZovDBOrderByAlbum | ZovDBOrderByTitleKey,
};
// Album, album artist and track number are selected as NULL, and titles alone decide the order.
// The children text opens no subselect, so childrenTail has nothing to close.
const ZovDBSongListQueries kUnknownAlbumByArtist = {
    .objectType = kUnknownAlbumType,
    .title = u"Unknown",
    .count = "SELECT count(*) FROM music WHERE trackArtistID = ?1 AND albumID IS NULL",
    .countTail = "",
    .children = ZOV_SONG_HEAD ZOV_GENRE_OF_SONG ", artist, NULL, NULL" ZOV_SONG_MID
                                                "NULL FROM v_music WHERE trackArtistID = ?1 AND albumID IS NULL",
    .childrenTail = "",
    .defaultOrder = " ORDER BY titleForSort",
    .thumbnail = "SELECT objectID FROM v_music WHERE trackArtistID = ?1 AND albumID IS NULL",
    .thumbnailTail = "ORDER BY titleForSort LIMIT 1",
    .searchCondition = "trackArtistID = ?%1$d AND albumID IS NULL",
    .excludedFields = ZovDBSearchArtist | ZovDBSearchAlbum,
    .orderFlags = ZovDBOrderByTitleKey,
};
// Built like the artist's list, with the genre's title crossed in instead. excludedFields is 0
// because songs of one genre still differ in artist and album, whereas the lists of one artist or
// one album name the field their songs share.
const ZovDBSongListQueries kAllInGenre = {
    .objectType = kAllType,
    .title = u"All",
    .count = "SELECT count(*) FROM music WHERE genreID = ?1",
    .countTail = "",
    .children =
        ZOV_SONG_HEAD "genreTitle, artist, album, " ZOV_ALBUM_ARTIST ZOV_SONG_MID
                      "trackNumber FROM (SELECT title as genreTitle FROM objects WHERE objectID = ?1), (SELECT * FROM "
                      "v_music WHERE genreID = ?1",
    .childrenTail = ")",
    .defaultOrder = " ORDER BY (albumForSort is NULL),albumForSort,trackNumber,titleForSort",
    .thumbnail = "SELECT objectID FROM v_music WHERE genreID = ?1",
    .thumbnailTail = "ORDER BY (albumForSort is NULL),albumForSort,trackNumber,titleForSort LIMIT 1",
    .searchCondition = "genreID = ?%1$d",
    .excludedFields = 0,
    .orderFlags = ZovDBOrderByAlbum | ZovDBOrderByTitleKey,
};
// The genre's id appears in both subselects of the children text. As its parameter is numbered,
// both places read ?1 and it is bound once, which leaves ?2 for the album key.
const ZovDBSongListQueries kAlbumInGenre = {
    .objectType = kAlbumType,
    .title = nullptr,
    .count = "SELECT count(*) FROM music WHERE genreID = ?1 AND albumForSort = ?2",
    .countTail = "",
    .children =
        ZOV_SONG_HEAD "genreTitle, artist, album, " ZOV_ALBUM_ARTIST ZOV_SONG_MID
                      "trackNumber FROM (SELECT title as genreTitle FROM objects WHERE objectID = ?1), (SELECT * FROM "
                      "v_music WHERE genreID = ?1 AND albumForSort = ?2",
    .childrenTail = ")",
    .defaultOrder = " ORDER BY trackNumber, titleForSort",
    .thumbnail = "SELECT objectID FROM music WHERE genreID = ?1 AND albumForSort = ?2",
    .thumbnailTail = "ORDER BY trackNumber LIMIT 1",
    .searchCondition = "genreID = ?%1$d AND albumForSort = ?%2$d",
    .excludedFields = ZovDBSearchAlbum,
    .orderFlags = ZovDBOrderByAlbum | ZovDBOrderByTitleKey,
};
// Counted like it is listed (not through the group relations).
const ZovDBSongListQueries kUnknownAlbumInGenre = {
    .objectType = kUnknownAlbumType,
    .title = u"Unknown",
    .count = "SELECT count(*) FROM music WHERE genreID = ?1 AND albumID IS NULL",
    .countTail = "",
    .children = ZOV_SONG_HEAD
    "(SELECT title FROM objects WHERE objects.objectID = ?1) AS genre, artist, NULL, NULL" ZOV_SONG_MID
    "NULL FROM v_music WHERE genreID = ?1 AND albumID IS NULL",
    .childrenTail = "",
    .defaultOrder = " ORDER BY titleForSort",
    .thumbnail = "SELECT objectID FROM v_music WHERE genreID = ?1 AND albumID IS NULL",
    .thumbnailTail = "ORDER BY titleForSort LIMIT 1",
    .searchCondition = "genreID = ?%1$d AND albumID IS NULL",
    .excludedFields = ZovDBSearchAlbum,
    .orderFlags = ZovDBOrderByTitleKey,
};
// Spans the whole music table: no artist or genre limits it, so its texts have no parameter and
// its scope is empty.
const ZovDBSongListQueries kUnknownAlbum = {
    .objectType = kUnknownAlbumType,
    .title = u"Unknown",
    .count = "SELECT count(*) FROM music WHERE albumID IS NULL",
    .countTail = "",
    .children =
        ZOV_SONG_HEAD ZOV_GENRE_OF_SONG ", artist, null, null" ZOV_SONG_MID "NULL FROM v_music WHERE albumID IS NULL",
    .childrenTail = "",
    .defaultOrder = " ORDER BY titleForSort",
    .thumbnail = "SELECT objectID FROM v_music WHERE albumID IS NULL",
    .thumbnailTail = "ORDER BY titleForSort LIMIT 1",
    .searchCondition = "albumID IS NULL",
    .excludedFields = ZovDBSearchAlbum,
    .orderFlags = ZovDBOrderByTitleKey,
};

// IS NULL takes no parameter, and a comparison with a bound null would match no row, so the
// artist's table could not serve here with a null id.
const ZovDBSongListQueries kAllInUnknownArtist = {
    .objectType = kAllType,
    .title = u"All",
    .count = "SELECT count(*) FROM music WHERE trackArtistID IS NULL",
    .countTail = "",
    .children = ZOV_SONG_HEAD ZOV_GENRE_OF_SONG ", null, album, null" ZOV_SONG_MID
                                                "trackNumber FROM v_music WHERE trackArtistID IS NULL",
    .childrenTail = "",
    .defaultOrder = " ORDER BY (albumForSort is NULL),albumForSort, trackNumber, titleForSort",
    .thumbnail = "SELECT objectID FROM v_music WHERE trackArtistID IS NULL",
    .thumbnailTail = "ORDER BY (albumForSort is NULL),albumForSort, trackNumber, titleForSort LIMIT 1",
    .searchCondition = "trackArtistID IS NULL",
    .excludedFields = ZovDBSearchArtist,
    .orderFlags = ZovDBOrderByAlbum | ZovDBOrderByTitleKey,
};
// With no group id to bind, the album key moves up to ?1, while the album tables of a known artist
// or genre have it at ?2. The search condition shifts the same way: its key takes the first number
// after the words.
const ZovDBSongListQueries kAlbumInUnknownArtist = {
    .objectType = kAlbumType,
    .title = nullptr,
    .count = "SELECT count(*) FROM music WHERE trackArtistID IS NULL AND albumForSort = ?1",
    .countTail = "",
    .children =
        ZOV_SONG_HEAD "null, artist, album, " ZOV_ALBUM_ARTIST ZOV_SONG_MID
                      "trackNumber FROM (SELECT * FROM v_music WHERE trackArtistID IS NULL AND albumForSort = ?1",
    .childrenTail = ")",
    .defaultOrder = " ORDER BY trackNumber, titleForSort",
    .thumbnail = "SELECT objectID FROM music WHERE trackArtistID IS NULL AND albumForSort = ?1",
    .thumbnailTail = "ORDER BY trackNumber LIMIT 1",
    .searchCondition = "trackArtistID IS NULL AND albumForSort = ?%1$d",
    .excludedFields = ZovDBSearchArtist | ZovDBSearchAlbum,
    .orderFlags = ZovDBOrderByAlbum | ZovDBOrderByTitleKey,
};
const ZovDBSongListQueries kUnknownAlbumInUnknownArtist = {
    .objectType = kUnknownAlbumType,
    .title = u"Unknown",
    .count = "SELECT count(*) FROM music WHERE trackArtistID IS NULL AND albumID IS NULL",
    .countTail = "",
    .children = ZOV_SONG_HEAD ZOV_GENRE_OF_SONG ", NULL, NULL, NULL" ZOV_SONG_MID
                                                "NULL FROM v_music WHERE trackArtistID IS NULL AND albumID IS NULL",
    .childrenTail = "",
    .defaultOrder = " ORDER BY titleForSort",
    .thumbnail = "SELECT objectID FROM v_music WHERE trackArtistID IS NULL AND albumID IS NULL",
    .thumbnailTail = "ORDER BY titleForSort LIMIT 1",
    .searchCondition = "trackArtistID IS NULL AND albumID IS NULL",
    .excludedFields = ZovDBSearchArtist | ZovDBSearchAlbum,
    .orderFlags = ZovDBOrderByTitleKey,
};
// The genre is a literal null because the condition selects songs that have none; artist and album
// are still read from the row.
const ZovDBSongListQueries kAllInUnknownGenre = {
    .objectType = kAllType,
    .title = u"All",
    .count = "SELECT count(*) FROM music WHERE genreID IS NULL",
    .countTail = "",
    .children = ZOV_SONG_HEAD "null, artist, album, " ZOV_ALBUM_ARTIST ZOV_SONG_MID
                              "trackNumber FROM v_music WHERE genreID IS NULL",
    .childrenTail = "",
    .defaultOrder = " ORDER BY (albumForSort is NULL),albumForSort, trackNumber, titleForSort",
    .thumbnail = "SELECT objectID FROM v_music WHERE genreID IS NULL",
    .thumbnailTail = "ORDER BY (albumForSort is NULL),albumForSort, trackNumber, titleForSort LIMIT 1",
    .searchCondition = "genreID IS NULL",
    .excludedFields = 0,
    .orderFlags = ZovDBOrderByAlbum | ZovDBOrderByTitleKey,
};
const ZovDBSongListQueries kAlbumInUnknownGenre = {
    .objectType = kAlbumType,
    .title = nullptr,
    .count = "SELECT count(*) FROM music WHERE genreID IS NULL AND albumForSort = ?1",
    .countTail = "",
    .children = ZOV_SONG_HEAD "null, artist, album, " ZOV_ALBUM_ARTIST ZOV_SONG_MID
                              "trackNumber FROM (SELECT * FROM v_music WHERE genreID IS NULL AND albumForSort = ?1",
    .childrenTail = ")",
    .defaultOrder = " ORDER BY trackNumber, titleForSort",
    .thumbnail = "SELECT objectID FROM music WHERE genreID IS NULL AND albumForSort = ?1",
    .thumbnailTail = "ORDER BY trackNumber LIMIT 1",
    .searchCondition = "genreID IS NULL AND albumForSort = ?%1$d",
    .excludedFields = ZovDBSearchAlbum,
    .orderFlags = ZovDBOrderByAlbum | ZovDBOrderByTitleKey,
};
const ZovDBSongListQueries kUnknownAlbumInUnknownGenre = {
    .objectType = kUnknownAlbumType,
    .title = u"Unknown",
    .count = "SELECT count(*) FROM music WHERE albumID IS NULL AND genreID IS NULL",
    .countTail = "",
    .children = ZOV_SONG_HEAD "null, artist, null, null" ZOV_SONG_MID
                              "null FROM v_music WHERE albumID IS NULL AND genreID IS NULL",
    .childrenTail = "",
    .defaultOrder = " ORDER BY titleForSort",
    .thumbnail = "SELECT objectID FROM v_music WHERE albumID IS NULL AND genreID IS NULL",
    .thumbnailTail = " ORDER BY titleForSort LIMIT 1",
    .searchCondition = "albumID IS NULL AND genreID IS NULL",
    .excludedFields = ZovDBSearchAlbum,
    .orderFlags = ZovDBOrderByTitleKey,
};

// The text is put straight behind a finished WHERE condition, hence the AND. A fragment in front
// of it must therefore not end in a closed subselect, a GROUP BY or an ORDER BY; those belong in
// the tails.
std::string Filter(const IZofCapabilityInformation& caps) {
  return ZovDBCapabilityFilter(caps, ZovDBContentKindMusic, "AND").ToStd();
}

// Names of ids built from album titles carry their family's prefix, so an album cannot take the id
// of a fixed view ("AllMusic", "UnknownAlbum", ...) nor of an album of another family.
XpString AlbumIdName(const char16_t* family, const XpString& albumTitle) { return XpString(family) + albumTitle; }

// The parent is set before the registration, so the element is complete when it is registered. An
// empty parent leaves the view without one.
XpSharedPtr<IZofDBElement> Remember(ZovDBSongListView* view, Nullable<std::uint32_t> parent) {
  if (parent.HasValue()) view->SetParentHandle(parent.Value());
  return ZovDBRegisterVirtualElement(view);
}

// For the views of all a group's songs and of its songs without an album: the id becomes ?1 and no
// key is bound.
ZovDBSongListScope GroupScope(std::int64_t groupId) {
  ZovDBSongListScope scope;
  scope.hasGroupId = true;
  scope.groupId = groupId;
  return scope;
}

// With a group, its id is ?1 and the key ?2; without one, the key is ?1. The 0 stored for a
// missing group is never bound, because Run and QuerySearch test hasGroupId first.
ZovDBSongListScope AlbumScope(Nullable<std::int64_t> groupId, const XpMemoryFile& key) {
  ZovDBSongListScope scope;
  scope.hasGroupId = groupId.HasValue();
  scope.groupId = groupId.HasValue() ? groupId.Value() : 0;
  scope.hasAlbumKey = true;
  scope.albumKey = key;
  return scope;
}

// A view below an artist or genre: object id the group's, handle from its own qualified name.
XpSharedPtr<IZofDBElement> CreateGroupView(const ZovDBSongListQueries& queries, const char16_t* idName,
                                           std::int64_t groupId, IZovDBSQLiteConnection& connection,
                                           ZofObjectHandleStocker& handles) {
  // This id serves the handle alone: the view bears the group's object id and has the group's
  // handle as its parent. The title is taken from the table, so an album table, whose title is
  // null, must not be passed here.
  const std::int64_t id = ZovDBVirtualViewIdOfChild(idName, groupId);
  return Remember(new ZovDBSongListView(queries, GroupScope(groupId), queries.title, groupId,
                                        handles.GetHandleForObjectId(id), connection, handles),
                  handles.GetHandleForObjectId(groupId));
}

// A view of its own virtual id.
XpSharedPtr<IZofDBElement> CreateNamedView(const ZovDBSongListQueries& queries, const XpString& idName,
                                           ZovDBSongListScope scope, const XpString& title,
                                           IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                           Nullable<std::uint32_t> parent) {
  // The id comes from the name alone and serves both as the view's object id and for its handle,
  // as there is no group object whose id it could bear. With no group id to tell views apart, the
  // name has to do it, hence names such as AllMusicInUnknownArtist that spell out the group.
  const std::int64_t id = ZovDBGetVirtualViewId(idName);
  return Remember(new ZovDBSongListView(queries, std::move(scope), title, id, handles.GetHandleForObjectId(id),
                                        connection, handles),
                  parent);
}

}  // namespace

ZovDBSongListView::ZovDBSongListView(const ZovDBSongListQueries& queries, ZovDBSongListScope scope,
                                     const XpString& title, std::int64_t objectId, std::uint32_t handle,
                                     IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBAbstractElement(connection, title, objectId, handle, handles), queries_(queries), scope_(std::move(scope)) {}

// Ids and keys are bound rather than written into the text, so the views of different artists can
// share one cached statement. Parameters are numbered as they are used: artist 7 with an album key
// binds 7 to ?1 and the key to ?2, while a key alone goes to ?1. The cursor returned already
// stands on the first row, if there is one; callers read it without stepping.
ZovDBRowCursor ZovDBSongListView::Run(const std::string& sql) {
  auto statement = connection_.GetCachedStatement(sql.c_str());
  std::int32_t next = 1;
  if (scope_.hasGroupId) SQLiteDB::BindInt64(statement->Get(), next++, scope_.groupId);
  if (scope_.hasAlbumKey) ZovDBBindKey(statement->Get(), next, scope_.albumKey);
  return ZovDBRowCursor(statement);
}

// The id and connection passed in are not needed, since scope_ and connection_ hold what the query
// uses. count(*) gives one row even when no song matches, so column 0 is read without a test for
// the end.
std::int32_t ZovDBSongListView::QueryChildCount(std::int64_t, const IZofCapabilityInformation& caps,
                                                IZovDBSQLiteConnection&) {
  return Run(std::string(queries_.count) + Filter(caps) + queries_.countTail).ColumnInt(0);
}

ZovDBRowCursor ZovDBSongListView::QueryChildren(std::int64_t, const IZofCapabilityInformation& caps,
                                                IZovDBSQLiteConnection&, bool& rowsAreElements,
                                                const ZovDBSortCodes& sortCodes) {
  rowsAreElements = true;
  // The order comes after childrenTail, outside the subselect, because an order inside one does
  // not settle that of the outer rows. It can still sort by albumForSort or titleForSort, since
  // the subselects pass on every column of v_music.
  return Run(std::string(queries_.children) + Filter(caps) + queries_.childrenTail +
             ZovDBOrderByTitle(sortCodes, queries_.defaultOrder).ToStd());
}

XpResult ZovDBSongListView::QueryThumbnailObjectId(const XpString&, std::int64_t, const IZofCapabilityInformation& caps,
                                                   IZovDBSQLiteConnection&, std::int64_t* thumbnailObjectId) {
  // The thumbnail queries that order by titleForSort read v_music; those of a single album order
  // by track number alone and read music. When no song is left, thumbnailObjectId stays untouched.
  ZovDBRowCursor rows = Run(std::string(queries_.thumbnail) + Filter(caps) + queries_.thumbnailTail);
  if (rows.IsEnd()) return DbObjectNotFound;
  *thumbnailObjectId = rows.ColumnInt64(0);
  return XP_S_OK;
}

ZovDBRowCursor ZovDBSongListView::QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                                              IZovDBSQLiteConnection& connection) {
  const std::int32_t n = search->GetWordCount();
  char condition[256];
  // The words take parameters 1 to n, so the scope's values follow from n + 1. For an artist's
  // album and a search of 3 words the condition becomes "trackArtistID = ?4 AND albumForSort =
  // ?5". Conditions with fewer placeholders ignore the surplus arguments, and the longest of them
  // stays far below the buffer's 256 bytes.
  std::snprintf(condition, sizeof condition, queries_.searchCondition, n + 1, n + 2);
  const std::string sql =
      ZovDBBuildMusicSearchSql(*search, queries_.excludedFields, queries_.orderFlags, condition, "v_music");
  // The binder must follow the numbers written into the condition: the group id first, then the
  // key. In the example of 3 words it starts at 4. Changing the order in one place alone would
  // compare the id column with the album key.
  return ZovDBRunSearch(connection, sql, *search, [this](sqlite3_stmt* s, std::int32_t first) {
    if (scope_.hasGroupId) SQLiteDB::BindInt64(s, first++, scope_.groupId);
    if (scope_.hasAlbumKey) ZovDBBindKey(s, first, scope_.albumKey);
  });
}

XpResult ZovDBSongListView::CountItems(const XpString& accountId, const IZofCapabilityInformation& caps,
                                       std::int32_t* count) {
  ZofNullAborter never;
  // An all-songs view counts its songs without regard to the account. The CountItems of the groups
  // do not come through here: they call CountChildrenFiltered on their all-songs view, which
  // passes the account on.
  if (queries_.objectType == kAllType) return CountChildren(caps, count, &never);
  return CountChildrenFiltered(accountId, caps, count, &never);
}

XpResult ZovDBSongListView::GetItem(const XpString&, const IZofCapabilityInformation&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}

// The artist is given in one of two ways: as a title already known, or as a statement that selects
// the title in column 0 and uses the parameter numbers of the scope. artistSql may be null only
// when there is a title, because GetAlbumArtist otherwise builds its query from it.
ZovDBSongListAlbumView::ZovDBSongListAlbumView(const ZovDBSongListQueries& queries, ZovDBSongListScope scope,
                                               const XpString& title, std::int64_t objectId, std::uint32_t handle,
                                               IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                               Nullable<XpString> artistTitle, const char* artistSql)
    : ZovDBSongListView(queries, std::move(scope), title, objectId, handle, connection, handles),
      artistTitle_(std::move(artistTitle)),
      artistSql_(artistSql) {}

XpResult ZovDBSongListAlbumView::GetAlbumArtist(const IZofCapabilityInformation& caps, XpString& artist) {
  // A known title is returned at once, whatever the capabilities say and even if they leave the
  // album no song.
  if (artistTitle_.HasValue()) {
    artist = artistTitle_.Value();
    return XP_S_OK;
  }
  return ZovDBElementGuarded([&]() -> XpResult {
    // One song speaks for the album, the first by track number, and SQLite sorts a song without a
    // number before track 1. Its column is null when, for instance, it has neither an album artist
    // nor a track artist. That counts as not found, just like an album with no song left, and
    // later songs are not tried.
    ZovDBRowCursor rows = Run(std::string(artistSql_) + Filter(caps) + "ORDER BY trackNumber LIMIT 1");
    if (rows.IsEnd() || ZovDBColumnIsNull(rows, 0)) return DbObjectNotFound;
    artist = ZovDBReadTextColumn(rows, 0);
    return XP_S_OK;
  });
}

XpSharedPtr<IZofDBElement> ZovDBAllMusicByArtist::Create(std::int64_t artistId, IZovDBSQLiteConnection& connection,
                                                         ZofObjectHandleStocker& handles) {
  return CreateGroupView(kAllByArtist, u"AllMusic", artistId, connection, handles);
}

XpSharedPtr<IZofDBElement> ZovDBMusicUnknownAlbumByArtist::Create(std::int64_t artistId,
                                                                  IZovDBSQLiteConnection& connection,
                                                                  ZofObjectHandleStocker& handles) {
  return CreateGroupView(kUnknownAlbumByArtist, u"UnknownAlbum", artistId, connection, handles);
}

XpSharedPtr<IZofDBElement> ZovDBMusicAlbumByArtist::Create(std::int64_t artistId, const XpString& artistTitle,
                                                           const XpString& albumTitle, const XpMemoryFile& albumKey,
                                                           IZovDBSQLiteConnection& connection,
                                                           ZofObjectHandleStocker& handles) {
  // The title in the name tells the albums of one artist apart, and artistId tells equal titles of
  // different artists apart. The id serves the handle alone, as the view bears the artist's object
  // id. Because the artist's title is passed on, GetAlbumArtist answers without a query and no
  // statement is needed.
  const std::int64_t id = ZovDBVirtualViewIdOfChild(AlbumIdName(u"ArtistAlbum/", albumTitle), artistId);
  auto* view = new ZovDBSongListAlbumView(kAlbumByArtist, AlbumScope(artistId, albumKey), albumTitle, artistId,
                                          handles.GetHandleForObjectId(id), connection, handles, artistTitle, nullptr);
  return Remember(view, handles.GetHandleForObjectId(artistId));
}

XpSharedPtr<IZofDBElement> ZovDBAllMusicInGenre::Create(std::int64_t genreId, IZovDBSQLiteConnection& connection,
                                                        ZofObjectHandleStocker& handles) {
  // The artist's all-songs view uses the same id name. The two do not meet, because artists and
  // genres are both rows of objects and the id of that row goes into the view's id.
  return CreateGroupView(kAllInGenre, u"AllMusic", genreId, connection, handles);
}

XpSharedPtr<IZofDBElement> ZovDBMusicUnknownAlbumInGenre::Create(std::int64_t genreId,
                                                                 IZovDBSQLiteConnection& connection,
                                                                 ZofObjectHandleStocker& handles) {
  return CreateGroupView(kUnknownAlbumInGenre, u"UnknownAlbum", genreId, connection, handles);
}

XpSharedPtr<IZofDBElement> ZovDBMusicAlbumInGenre::Create(std::int64_t genreId, const XpString& albumTitle,
                                                          const XpMemoryFile& albumKey,
                                                          IZovDBSQLiteConnection& connection,
                                                          ZofObjectHandleStocker& handles) {
  // Songs of one album in a genre may have different artists, so no title is passed but a
  // statement, which takes the song's album artist or, failing that, its track artist. Its ?1 and
  // ?2 match a scope with a group: the genre's id, then the album key.
  const std::int64_t id = ZovDBVirtualViewIdOfChild(AlbumIdName(u"GenreAlbum/", albumTitle), genreId);
  auto* view = new ZovDBSongListAlbumView(
      kAlbumInGenre, AlbumScope(genreId, albumKey), albumTitle, genreId, handles.GetHandleForObjectId(id), connection,
      handles, Nullable<XpString>(),
      "SELECT (SELECT title FROM objects WHERE objectID = IFNULL(albumArtistID, trackArtistID)) FROM music WHERE "
      "genreID = ?1 AND albumForSort = ?2");
  return Remember(view, handles.GetHandleForObjectId(genreId));
}

XpSharedPtr<IZofDBElement> ZovDBMusicUnknownAlbum::Create(IZovDBSQLiteConnection& connection,
                                                          ZofObjectHandleStocker& handles, std::uint32_t parentHandle) {
  return CreateNamedView(kUnknownAlbum, u"MusicUnknownAlbum", ZovDBSongListScope(), u"Unknown", connection, handles,
                         parentHandle);
}

XpSharedPtr<IZofDBElement> ZovDBAllMusicInUnknownArtist::Create(IZovDBSQLiteConnection& connection,
                                                                ZofObjectHandleStocker& handles) {
  return CreateNamedView(kAllInUnknownArtist, u"AllMusicInUnknownArtist", ZovDBSongListScope(), u"All", connection,
                         handles, 1u);
}

XpSharedPtr<IZofDBElement> ZovDBMusicUnknownAlbumInUnknownArtist::Create(IZovDBSQLiteConnection& connection,
                                                                         ZofObjectHandleStocker& handles,
                                                                         std::uint32_t parentHandle) {
  return CreateNamedView(kUnknownAlbumInUnknownArtist, u"UnknownAlbumInUnknownArtist", ZovDBSongListScope(), u"Unknown",
                         connection, handles, parentHandle);
}

XpSharedPtr<IZofDBElement> ZovDBMusicAlbumInUnknownArtist::Create(const XpString& albumTitle,
                                                                  const XpMemoryFile& albumKey,
                                                                  IZovDBSQLiteConnection& connection,
                                                                  ZofObjectHandleStocker& handles,
                                                                  std::uint32_t parentHandle) {
  // This album is a plain song list view, while the other three kinds of album here are
  // ZovDBSongListAlbumView objects, which can also name an album artist.
  return CreateNamedView(kAlbumInUnknownArtist, AlbumIdName(u"UnknownArtistAlbum/", albumTitle),
                         AlbumScope(Nullable<std::int64_t>(), albumKey), albumTitle, connection, handles, parentHandle);
}

XpSharedPtr<IZofDBElement> ZovDBAllMusicInUnknownGenre::Create(IZovDBSQLiteConnection& connection,
                                                               ZofObjectHandleStocker& handles) {
  return CreateNamedView(kAllInUnknownGenre, u"AllMusicInUnknownGenre", ZovDBSongListScope(), u"All", connection,
                         handles, 1u);
}

XpSharedPtr<IZofDBElement> ZovDBMusicUnknownAlbumInUnknownGenre::Create(IZovDBSQLiteConnection& connection,
                                                                        ZofObjectHandleStocker& handles,
                                                                        std::uint32_t parentHandle) {
  return CreateNamedView(kUnknownAlbumInUnknownGenre, u"UnknownAlbumInUnknownGenre", ZovDBSongListScope(), u"Unknown",
                         connection, handles, parentHandle);
}

XpSharedPtr<IZofDBElement> ZovDBMusicAlbumInUnknownGenre::Create(const XpString& albumTitle,
                                                                 const XpMemoryFile& albumKey,
                                                                 IZovDBSQLiteConnection& connection,
                                                                 ZofObjectHandleStocker& handles,
                                                                 std::uint32_t parentHandle) {
  // With no genre object to borrow an id from, the view's object id is the virtual id itself. The
  // missing genre id also moves the album key to ?1 in the artist statement, in step with the
  // scope.
  const std::int64_t id = ZovDBGetVirtualViewId(AlbumIdName(u"UnknownGenreAlbum/", albumTitle));
  auto* view = new ZovDBSongListAlbumView(
      kAlbumInUnknownGenre, AlbumScope(Nullable<std::int64_t>(), albumKey), albumTitle, id,
      handles.GetHandleForObjectId(id), connection, handles, Nullable<XpString>(),
      "SELECT (SELECT title FROM objects WHERE objectID = IFNULL(albumArtistID, trackArtistID)) FROM music WHERE "
      "genreID IS NULL AND albumForSort = ?1");
  return Remember(view, parentHandle);
}

// COUNT(DISTINCT) passes over null keys, so songs without an album are found by EXISTS, which adds
// 1 however many there are. Songs with the keys a, a and b plus two with neither key nor album
// give 2 + 1 = 3. The condition stands in both halves, but its numbered parameter is bound once.
XpResult ZovDBAlbumCounterBase::CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) {
  return ZovDBElementGuarded([&] {
    const std::string filter = Filter(caps);
    const std::string sql = std::string("SELECT (SELECT COUNT(DISTINCT albumForSort) FROM music WHERE ") + condition_ +
                            filter + ") + EXISTS (SELECT 1 FROM music WHERE " + condition_ + " AND albumID IS NULL" +
                            filter + ")";
    // Counting distinct keys reads every song of the scope: kept until the database changes.
    static ZovDBAnswerCache<std::int32_t> counts;
    // The cache is shared by all counters of the process, so the key must tell them apart. The
    // text holds the condition and the capabilities, but the id is bound and does not show in it:
    // for id 7 the key ends in "|7", and for a scope without an id in a bare "|".
    const std::string key = sql + "|" + (id_.HasValue() ? std::to_string(id_.Value()) : std::string());
    *count = counts.Get(connection_, key, [&] {
      auto statement = connection_.GetCachedStatement(sql.c_str());
      if (id_.HasValue()) SQLiteDB::BindInt64(statement->Get(), 1, id_.Value());
      return ZovDBRowCursor(statement).ColumnInt(0);
    });
    return XP_S_OK;
  });
}

ZovDBKeptAlbumListing::Statements ZovDBAlbumCounter::Albums(const IZofCapabilityInformation& caps,
                                                            const ZovDBSortCodes& sortCodes) {
  // Albums of one title (in any case) follow their keys' order: the listing read whole, its
  // windows and the kept one agree.
  const std::string order = ZovDBOrderByAlbumName(sortCodes, "").ToStd();
  const std::string songs = "SELECT objectID, albumForSort FROM music WHERE albumForSort IS NOT NULL" + Filter(caps);
  // In order: the whole listing, its order part, the songs with their album keys, the same songs
  // limited to some ids, and one album by its key. "{ids}" is not SQL and has to be replaced
  // before that text can run. The key joins the order only when there is one, since without an
  // ORDER BY the comma would extend the GROUP BY list. Every SELECT carries the same capability
  // condition, so they agree on which songs count.
  return {"SELECT album, albumForSort FROM music WHERE albumForSort IS NOT NULL" + Filter(caps) +
              "GROUP BY albumForSort" + order + (order.empty() ? "" : ", albumForSort"),
          order, songs, songs + " AND ({ids})",
          "SELECT album, albumForSort FROM music WHERE albumForSort = ?1" + Filter(caps) + "GROUP BY albumForSort"};
}

XpResult ZovDBAlbumCounter::CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) {
  return ZovDBElementGuarded([&] {
    std::size_t albums = 0;
    std::vector<ZovDBKeptAlbumListing::Album> none;
    // A window of 0 albums from position 0 asks for the total alone, so the list stays unused.
    // When the listing cannot answer, the base class counts by SQL instead.
    if (!ZovDBKeptAlbumListing::Window(connection_, Albums(caps, {}), 0, 0, &none, &albums)) {
      return ZovDBAlbumCounterBase::CountAlbums(caps, count);
    }
    // The listing covers albums that have a key, so songs without an album are looked for
    // separately and add at most 1: 12 albums and any number of such songs give 13. The base class
    // adds them by the same rule, so either path reports the same kind of total.
    const std::string unknown = "SELECT EXISTS (SELECT 1 FROM music WHERE albumID IS NULL" + Filter(caps) + ")";
    *count = static_cast<std::int32_t>(albums) + (ZovDBExecute(connection_, unknown.c_str()).ColumnInt(0) != 0 ? 1 : 0);
    return XP_S_OK;
  });
}

XpResult ZovDBGroupThumbnailExtractor::ExtractThumbnail(const XpString&, const IZofCapabilityInformation& caps,
                                                        XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  return ZovDBElementGuarded([&]() -> XpResult {
    // The column's name is written into the text because a parameter can stand for a value but not
    // for a column; the id itself is bound.
    const std::string sql = std::string("SELECT objectID FROM music WHERE ") + column_ + " = ?1" + Filter(caps) +
                            "ORDER BY albumForSort, trackNumber LIMIT 1";
    std::int64_t song = 0;
    if (!ZovDBQueryFirst(
            connection_, sql.c_str(), [&](sqlite3_stmt* s) { SQLiteDB::BindInt64(s, 1, id_); }, &song)) {
      return DbObjectNotFound;
    }
    return ZovDBReadThumbnailInfo(connection_, song, thumbnail);
  });
}

// allSongs_ and unknownAlbum_ are not set here. A derived constructor has to fill both, because
// the methods below call through them without a test. album views are made on demand by
// albumFactory, which gets handle_ as their parent. The condition built from the column, such as
// "trackArtistID IS NULL", is reused by the count, the listing, the search and the thumbnail.
ZovDBMusicUnknownGroup::ZovDBMusicUnknownGroup(std::uint32_t objectType, const char16_t* idName, const char* column,
                                               IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                               std::uint32_t parentHandle, AlbumFactory albumFactory)
    : connection_(connection),
      handles_(handles),
      objectType_(objectType),
      handle_(handles.GetHandleForObjectId(ZovDBGetVirtualViewId(idName))),
      parent_(parentHandle),
      condition_(std::string(column) + " IS NULL"),
      albumFactory_(albumFactory) {}

XpResult ZovDBMusicUnknownGroup::GetTitle(XpString& title) {
  title = u"Unknown";
  return XP_S_OK;
}

XpResult ZovDBMusicUnknownGroup::CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) {
  // The counter is handed the characters of condition_, which outlive it as it is local to this
  // call. Making a new one each time loses no kept count, because the cache is static and not part
  // of the counter.
  ZovDBAlbumCounterBase counter(connection_, condition_.c_str(), Nullable<std::int64_t>());
  return counter.CountAlbums(caps, count);
}

XpResult ZovDBMusicUnknownGroup::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count,
                                               IZofAborter* aborter) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    std::int32_t albums = 0;
    const XpResult counted = CountAlbums(caps, &albums);
    if (counted != XP_S_OK) return counted;
    std::int32_t songs = 0;
    // CountAlbums already includes one for songs without an album, so what is added here is the
    // all-songs view, and only when it holds songs; ZovDBMusicGroup adds it regardless. Two albums
    // and some loose songs give 3 + 1 = 4. A song count that fails is taken as no songs and does
    // not fail the call.
    if (allSongs_->CountChildren(caps, &songs, nullptr) == XP_S_OK && songs > 0) ++albums;
    *count = albums;
    return XP_S_OK;
  });
}

XpResult ZovDBMusicUnknownGroup::EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                                   IZofAborter* aborter, const ZovDBSortCodes&) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    std::int32_t songs = 0;
    // The same test as in CountChildren, so that the number reported and the elements listed
    // agree; a change to one needs the same change in the other.
    if (allSongs_->CountChildren(caps, &songs, nullptr) == XP_S_OK && songs > 0) children.push_back(allSongs_);
    // The sort codes are not used and the text has no order part. Songs without a key are excluded
    // here, as they would otherwise form a group of their own with a null key; the unknown-album
    // view stands for them at the end.
    const std::string sql = "SELECT album, albumForSort FROM music WHERE " + condition_ +
                            " AND albumForSort IS NOT NULL" + Filter(caps) + " GROUP BY albumForSort";
    for (ZovDBRowCursor rows = ZovDBExecute(connection_, sql.c_str()); !rows.IsEnd(); rows.Step()) {
      children.push_back(
          albumFactory_(ZovDBReadTextColumn(rows, 0), ZovDBReadKeyColumn(rows, 1), connection_, handles_, handle_));
    }
    // songs still holds the number from the all-songs view, but a failed count ends the test
    // before it is looked at.
    if (unknownAlbum_->CountChildren(caps, &songs, nullptr) == XP_S_OK && songs > 0) {
      children.push_back(unknownAlbum_);
    }
    return XP_S_OK;
  });
}

XpResult ZovDBMusicUnknownGroup::Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results,
                                        IZofAborter* aborter, std::uint32_t) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    // Requiring a key keeps songs without an album from turning up as an album with no key. The
    // condition has no parameter, so the search words are all there is to bind and no binder is
    // passed.
    const std::string sql = ZovDBBuildAlbumSearchSql(*search, condition_ + " AND albumForSort IS NOT NULL");
    for (ZovDBRowCursor rows = ZovDBRunSearch(connection_, sql, *search); !rows.IsEnd(); rows.Step()) {
      results.push_back(
          albumFactory_(ZovDBReadTextColumn(rows, 0), ZovDBReadKeyColumn(rows, 1), connection_, handles_, handle_));
    }
    return XP_S_OK;
  });
}

XpResult ZovDBMusicUnknownGroup::CountItems(const XpString& accountId, const IZofCapabilityInformation& caps,
                                            std::int32_t* count) {
  return allSongs_->CountChildrenFiltered(accountId, caps, count, nullptr);
}

XpResult ZovDBMusicUnknownGroup::GetItem(const XpString&, const IZofCapabilityInformation&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}

XpResult ZovDBMusicUnknownGroup::ExtractThumbnail(const XpString&, const IZofCapabilityInformation& caps,
                                                  XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  return ZovDBElementGuarded([&]() -> XpResult {
    // Songs without an album key are passed over, so a group made up of those alone answers
    // DbObjectNotFound, whereas the extractor of a known artist or genre considers them too. The
    // binder below is empty because the condition takes no parameter.
    const std::string sql = "SELECT objectID FROM music WHERE " + condition_ + " AND albumForSort IS NOT NULL" +
                            Filter(caps) + "ORDER BY albumForSort, trackNumber LIMIT 1";
    std::int64_t song = 0;
    if (!ZovDBQueryFirst(
            connection_, sql.c_str(), [](sqlite3_stmt*) {}, &song))
      return DbObjectNotFound;
    return ZovDBReadThumbnailInfo(connection_, song, thumbnail);
  });
}

ZovDBMusicUnknownArtist::ZovDBMusicUnknownArtist(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                                 std::uint32_t parentHandle)
    : ZovDBMusicUnknownGroup(0x40000106, u"MusicUnknownArtist", "trackArtistID", connection, handles, parentHandle,
                             &ZovDBMusicAlbumInUnknownArtist::Create) {
  // The base constructor has finished by now, so handle_ is set and can serve as the parent of the
  // unknown-album view.
  unknownAlbum_ = ZovDBMusicUnknownAlbumInUnknownArtist::Create(connection, handles, handle_);
  allSongs_ = ZovDBAllMusicInUnknownArtist::Create(connection, handles);
}

XpSharedPtr<IZofDBElement> ZovDBMusicUnknownArtist::Create(IZovDBSQLiteConnection& connection,
                                                           ZofObjectHandleStocker& handles,
                                                           std::uint32_t parentHandle) {
  return ZovDBRegisterVirtualElement(new ZovDBMusicUnknownArtist(connection, handles, parentHandle));
}

ZovDBMusicUnknownGenre::ZovDBMusicUnknownGenre(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                               std::uint32_t parentHandle)
    : ZovDBMusicUnknownGroup(0x4000010c, u"MusicUnknownGenre", "genreID", connection, handles, parentHandle,
                             &ZovDBMusicAlbumInUnknownGenre::Create) {
  unknownAlbum_ = ZovDBMusicUnknownAlbumInUnknownGenre::Create(connection, handles, handle_);
  allSongs_ = ZovDBAllMusicInUnknownGenre::Create(connection, handles);
}

XpSharedPtr<IZofDBElement> ZovDBMusicUnknownGenre::Create(IZovDBSQLiteConnection& connection,
                                                          ZofObjectHandleStocker& handles, std::uint32_t parentHandle) {
  return ZovDBRegisterVirtualElement(new ZovDBMusicUnknownGenre(connection, handles, parentHandle));
}

// Has to run before the first ZovDBMusicGroup is built: its constructor fetches the parts of its
// kind and stores them by value, so a later registration does not reach elements that already
// exist.
void ZovDBRegisterMusicGroupViews() {
  ZovDBMusicGroupParts artist;
  artist.allSongsView = &ZovDBAllMusicByArtist::Create;
  artist.unknownAlbumView = &ZovDBMusicUnknownAlbumByArtist::Create;
  // An artist's album creator takes the group's title as its second argument, so its signature
  // fits as it stands.
  artist.albumView = &ZovDBMusicAlbumByArtist::Create;
  artist.albumCounter = [](IZovDBSQLiteConnection& connection, std::int64_t id) {
    return XpSharedPtr<IZofDBAlbumCollection>(new ZovDBAlbumCounterByArtist(connection, id));
  };
  artist.thumbnailExtractor = [](IZovDBSQLiteConnection& connection, std::int64_t id) {
    return XpSharedPtr<IZovDBThumbnailExtractor>(new ZovDBThumbnailExtractorByArtist(connection, id));
  };
  ZovDBRegisterMusicGroupParts(ZovDBMusicGroupKind::Artist, artist);

  ZovDBMusicGroupParts genre;
  genre.allSongsView = &ZovDBAllMusicInGenre::Create;
  genre.unknownAlbumView = &ZovDBMusicUnknownAlbumInGenre::Create;
  // The shared signature carries the group's title, which a genre's album has no use for, as a
  // genre is not the album's artist. The lambda drops it to fit the shorter Create.
  genre.albumView = [](std::int64_t id, const XpString&, const XpString& album, const XpMemoryFile& key,
                       IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles) {
    return ZovDBMusicAlbumInGenre::Create(id, album, key, connection, handles);
  };
  genre.albumCounter = [](IZovDBSQLiteConnection& connection, std::int64_t id) {
    return XpSharedPtr<IZofDBAlbumCollection>(new ZovDBAlbumCounterInGenre(connection, id));
  };
  genre.thumbnailExtractor = [](IZovDBSQLiteConnection& connection, std::int64_t id) {
    return XpSharedPtr<IZovDBThumbnailExtractor>(new ZovDBThumbnailExtractorInGenre(connection, id));
  };
  ZovDBRegisterMusicGroupParts(ZovDBMusicGroupKind::Genre, genre);
}
