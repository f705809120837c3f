/*
 * Supplies the music views (artists, genres, all songs, playlists and albums) and the albums
 * inside the album view, each as an element that turns its requests into SQL. The views built on
 * ZovDBMusicTopView only override query hooks, while the album view and its albums run their
 * statements and fill the child lists themselves. Songs without an artist, genre or album are
 * gathered in an unknown element, which is placed after the ordinary groups and only when it has
 * songs. Views carry virtual ids made from names, and ZovDBRegisterMusicViews makes their Create
 * functions available to the view factories.
 */
#include "ZovDBMusicViews.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "IZofDBAccessor.h"
#include "ZofCapabilityInformation.h"
#include "ZovDBAnswerCache.h"
#include "ZovDBCapabilityFilter.h"
#include "ZovDBElementFactory.h"
#include "ZovDBSearchStatements.h"
#include "ZovDBSortOrder.h"
#include "ZovDBStatementRoutines.h"
#include "ZovDBViewFactories.h"
#include "ZovDBVirtualViewId.h"

namespace {

// These values are matched against objects.objectType and also decide between the artist and the
// genre variant of a query. They fit a signed 32-bit integer, so the casts to and from the
// unsigned groupType_ do not change them.
constexpr std::int32_t kArtistType = 0x40000105;
constexpr std::int32_t kGenreType = 0x4000010B;

// The keyword goes in front of the condition and joins it to the statement: WHERE, AND, or a
// longer piece of SQL that the suffix closes again. Without a suffix the shorter constructor is
// called, so null is never passed on as one.
std::string Filter(const IZofCapabilityInformation& caps, const char* keyword, const char* suffix = nullptr) {
  return (suffix ? ZovDBCapabilityFilter(caps, ZovDBContentKindMusic, keyword, suffix)
                 : ZovDBCapabilityFilter(caps, ZovDBContentKindMusic, keyword))
      .ToStd();
}

// The type is bound to ?1 before the cursor is made. Callers read the first row without calling
// Step, and SQLite refuses to bind on a statement that has been stepped and not reset.
ZovDBRowCursor RunWithType(IZovDBSQLiteConnection& connection, const std::string& sql, std::int32_t type) {
  auto statement = connection.GetCachedStatement(sql.c_str());
  SQLiteDB::BindInt(statement->Get(), 1, type);
  return ZovDBRowCursor(statement);
}

}  // namespace

// The element id is derived from idName and not from a row in objects. That is why the query
// overrides of these views ignore the object id they are given.
ZovDBMusicTopView::ZovDBMusicTopView(std::uint32_t objectType, const char16_t* idName, const char16_t* title,
                                     IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBAbstractElement(ZovDBGetVirtualViewId(idName), title, connection, handles), objectType_(objectType) {
  SetParentHandle(1);
}

// groupColumn is pasted into SQL as a column name, so it must come from the code and not from
// input. The subclasses set unknown_ in their constructor bodies, and it has to be set before the
// first count or listing, as UnknownHasSongs dereferences it.
ZovDBMusicGroupListView::ZovDBMusicGroupListView(std::uint32_t objectType, const char16_t* idName,
                                                 const char16_t* title, std::uint32_t groupType,
                                                 const char* groupColumn, IZovDBSQLiteConnection& connection,
                                                 ZofObjectHandleStocker& handles)
    : ZovDBMusicTopView(objectType, idName, title, connection, handles),
      groupType_(groupType),
      groupColumn_(groupColumn) {}

// A failed count is treated like an empty group: the unknown element is left out and the error is
// not passed on.
bool ZovDBMusicGroupListView::UnknownHasSongs(const IZofCapabilityInformation& caps) {
  std::int32_t count = 0;
  return unknown_->CountChildren(caps, &count, nullptr) == XP_S_OK && count > 0;
}

// The unknown group has no row of its own in this count, so it is added by hand: 12 artist rows
// and an unknown artist with songs make 13.
std::int32_t ZovDBMusicGroupListView::QueryChildCount(std::int64_t, const IZofCapabilityInformation& caps,
                                                      IZovDBSQLiteConnection& connection) {
  std::int32_t count = RunWithType(connection, "SELECT count(*) FROM objects WHERE objectType = ?1",
                                   static_cast<std::int32_t>(groupType_))
                           .ColumnInt(0);
  return count + (UnknownHasSongs(caps) ? 1 : 0);
}

ZovDBRowCursor ZovDBMusicGroupListView::QueryChildren(std::int64_t, const IZofCapabilityInformation& caps,
                                                      IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                                      const ZovDBSortCodes& sortCodes) {
  rowsAreElements = true;
  // This whole piece is the filter's keyword, so the capability condition lands inside the
  // subselect and the suffix closes the bracket. For artists it reads: AND objectID in (SELECT
  // DISTINCT trackArtistID from music WHERE trackArtistID IS NOT NULL AND, then the condition,
  // then the bracket. For genres the text ends at WHERE and the condition follows directly.
  const std::string prefix =
      std::string("AND objectID in (SELECT DISTINCT ") + groupColumn_ + " from music WHERE " +
      (groupType_ == static_cast<std::uint32_t>(kArtistType) ? std::string(groupColumn_) + " IS NOT NULL AND"
                                                             : std::string());
  const std::string sql = "SELECT objectID, objectType, title FROM objects WHERE objectType = ?1" +
                          Filter(caps, prefix.c_str(), ")") +
                          ZovDBOrderByGroup(sortCodes, " ORDER BY titleForSort").ToStd();
  return RunWithType(connection, Windowed(sql), static_cast<std::int32_t>(groupType_));
}

// Runs after the rows have become children, which puts the unknown group last under any sort
// order. The same unknown_ object is shared by every listing.
void ZovDBMusicGroupListView::OnChildrenEnumerated(const IZofCapabilityInformation& caps, ZofDBElementList& children) {
  if (UnknownHasSongs(caps)) children.push_back(unknown_);
}

XpResult ZovDBMusicGroupListView::QueryThumbnailObjectId(const XpString&, std::int64_t,
                                                         const IZofCapabilityInformation& caps,
                                                         IZovDBSQLiteConnection& connection,
                                                         std::int64_t* thumbnailObjectId) {
  // The inner select settles on the first group by sort title, and the outer one takes that
  // group's first song by album and track. Songs without an albumForSort do not qualify. If that
  // one group has no matching song, the answer is DbObjectNotFound; later groups are not tried.
  const std::string sql = std::string("SELECT objectID FROM music WHERE ") + groupColumn_ +
                          " = (SELECT objectID FROM objects WHERE objectType = ?1 ORDER BY titleforsort LIMIT 1) AND "
                          "albumForSort IS NOT NULL" +
                          Filter(caps, "AND") + " ORDER BY albumForSort, trackNumber LIMIT 1";
  ZovDBRowCursor rows = RunWithType(connection, sql, static_cast<std::int32_t>(groupType_));
  if (rows.IsEnd()) return DbObjectNotFound;
  *thumbnailObjectId = rows.ColumnInt64(0);
  return XP_S_OK;
}

ZovDBRowCursor ZovDBMusicGroupListView::QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                                                    IZovDBSQLiteConnection& connection) {
  return groupType_ == static_cast<std::uint32_t>(kArtistType) ? ZovDBSearchArtists(*search, connection)
                                                               : ZovDBSearchGenres(*search, connection);
}

ZovDBMusicByArtistView::ZovDBMusicByArtistView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBMusicGroupListView(0x40000116, u"MusicByArtistView", u"Artists", kArtistType, "trackArtistID", connection,
                              handles) {
  // The unknown artist takes this view's handle as its parent. handle_ is set by the base class,
  // so it is ready by the time this body runs.
  unknown_ = ZovDBMusicUnknownArtist::Create(connection, handles, handle_);
}

XpSharedPtr<IZofDBElement> ZovDBMusicByArtistView::Create(IZovDBSQLiteConnection& connection,
                                                          ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBMusicByArtistView(connection, handles));
}

ZovDBMusicByGenreView::ZovDBMusicByGenreView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBMusicGroupListView(0x40000118, u"MusicByGenreView", u"Genres", kGenreType, "genreID", connection, handles) {
  // As in the artist view, this waits for the body because it needs handle_ from the finished base
  // class.
  unknown_ = ZovDBMusicUnknownGenre::Create(connection, handles, handle_);
}

XpSharedPtr<IZofDBElement> ZovDBMusicByGenreView::Create(IZovDBSQLiteConnection& connection,
                                                         ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBMusicByGenreView(connection, handles));
}

ZovDBAllMusicView::ZovDBAllMusicView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBMusicTopView(0x40000117, u"AllMusicView", u"Songs", connection, handles) {}

XpSharedPtr<IZofDBElement> ZovDBAllMusicView::Create(IZovDBSQLiteConnection& connection,
                                                     ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBAllMusicView(connection, handles));
}

std::int32_t ZovDBAllMusicView::QueryChildCount(std::int64_t, const IZofCapabilityInformation& caps,
                                                IZovDBSQLiteConnection& connection) {
  // The count reads the music table while the listing reads v_music, so the two agree as long as
  // the view gives one row for each music row.
  return connection.PrepareStatement(("SELECT count(*) FROM music" + Filter(caps, "WHERE")).c_str()).ColumnInt(0);
}

namespace {

// The text stops after the table name so that a filter and an order can be appended, and
// CreateKeptChildren passes the same text for its lookup. Keep the column order in line with the
// song select in ZovDBMusicAlbumInAlbumView::EnumerateChildren.
const char kSongRows[] =
    "SELECT objectID, objectType, title, subTitle, path, size, strftime('%Y-%m-%dT%H:%M:%S', dateCreated), "
    "strftime('%Y-%m-%dT%H:%M:%S', dateLastModified), (SELECT title FROM objects WHERE objects.objectID = genreID) "
    "AS genre, artist, album, (SELECT title FROM objects WHERE objects.objectID = albumArtistID), fileFormat, "
    "audioCodec, audioBitrate, duration, statusType, trackNumber FROM v_music";

// The object id breaks ties, so the rows and the kept ids of the listing agree on their order.
std::string AllSongsOrder(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) {
  // The id is appended as a last sort term, so the text before it must already end in an ORDER BY
  // list. Songs 9 and 4 with equal sort titles come out as 4, 9 each time.
  return Filter(caps, "WHERE") + ZovDBOrderByTitle(sortCodes, " ORDER BY titleForSort").ToStd() + ", objectID";
}

}  // namespace

ZovDBRowCursor ZovDBAllMusicView::QueryChildren(std::int64_t, const IZofCapabilityInformation& caps,
                                                IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                                const ZovDBSortCodes& sortCodes) {
  // Each row holds all the columns of a song, so the elements can be made straight from the rows.
  rowsAreElements = true;
  return ZovDBExecute(connection, Windowed(kSongRows + AllSongsOrder(caps, sortCodes)).c_str());
}

namespace {

// The kept listing takes source, condition and order as separate pieces, so the filter is asked
// for its condition without a leading WHERE.
ZovDBKeptListing::Statements SongsListing(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) {
  return ZovDBKeptListing::Of("v_music", Filter(caps, ""),
                              ZovDBOrderByTitle(sortCodes, " ORDER BY titleForSort").ToStd());
}

}  // namespace

// The statements are made from the same filter and title order as QueryChildren uses. If one of
// the two changes, the other must follow, or a page taken from kept ids would not line up with one
// read from rows.
bool ZovDBAllMusicView::KeptOrderedListing(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes,
                                           ZovDBKeptListing::Statements* statements) {
  *statements = SongsListing(caps, sortCodes);
  return true;
}

// The ids already carry the filter and the order, so the plain song select is enough here.
std::vector<XpSharedPtr<IZofDBObject>> ZovDBAllMusicView::CreateKeptChildren(const KeptRows& listed) {
  return CreateChildrenFromRowsOf(kSongRows, listed);
}

XpResult ZovDBAllMusicView::QueryThumbnailObjectId(const XpString&, std::int64_t, const IZofCapabilityInformation& caps,
                                                   IZovDBSQLiteConnection& connection,
                                                   std::int64_t* thumbnailObjectId) {
  // The picture comes from the first song by titleForSort, whatever sort order the listing is
  // shown in.
  ZovDBRowCursor rows = ZovDBExecute(
      connection, ("SELECT objectID FROM v_music" + Filter(caps, "WHERE") + "ORDER BY titleForSort LIMIT 1").c_str());
  if (rows.IsEnd()) return DbObjectNotFound;
  *thumbnailObjectId = rows.ColumnInt64(0);
  return XP_S_OK;
}

ZovDBRowCursor ZovDBAllMusicView::QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                                              IZovDBSQLiteConnection& connection) {
  return ZovDBSearchAllMusic(*search, connection);
}

ZovDBMusicByPlayListView::ZovDBMusicByPlayListView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBMusicTopView(0x40000114, u"MusicByPlayListView", u"Playlists", connection, handles) {}

XpSharedPtr<IZofDBElement> ZovDBMusicByPlayListView::Create(IZovDBSQLiteConnection& connection,
                                                            ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBMusicByPlayListView(connection, handles));
}

namespace {

std::string PlaylistsSql(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) {
  // Grouping by parent reduces a playlist to one row however many songs it has, and the inner join
  // drops playlists without a matching song. With songs 10 and 11 in playlist 3 and only a picture
  // in playlist 4, the result is 3 alone. The parent id is renamed to objectID so that USING can
  // match it and the outer select can name it without ambiguity.
  return "SELECT objectID, objectType FROM objects INNER JOIN (SELECT parentObjectID as objectID FROM music INNER "
         "JOIN playlistEntries ON objectID == childObjectID" +
         Filter(caps, "WHERE") + "GROUP BY parentObjectID) USING (objectID)" +
         ZovDBOrderByGroup(sortCodes, " ORDER BY titleForSort").ToStd();
}

}  // namespace

// Order does not affect a length, so the default sort codes are used for both the key and the
// listing. The two calls must get the same codes, or the ids would be kept under the key of
// another order.
std::int32_t ZovDBMusicByPlayListView::QueryChildCount(std::int64_t, const IZofCapabilityInformation& caps,
                                                       IZovDBSQLiteConnection&) {
  // The length of the kept listing: one join of the entries with the songs serves the count and
  // the pages that follow it.
  return static_cast<std::int32_t>(ReadKeptListing(KeptListingKey(caps, {}), caps, {})->ids.size());
}

ZovDBRowCursor ZovDBMusicByPlayListView::QueryChildren(std::int64_t, const IZofCapabilityInformation& caps,
                                                       IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                                       const ZovDBSortCodes& sortCodes) {
  // The rows carry only an id and a type, which is too little to build a playlist element from.
  rowsAreElements = false;
  return ZovDBExecute(connection, PlaylistsSql(caps, sortCodes).c_str());
}

std::string ZovDBMusicByPlayListView::KeptListingKey(const IZofCapabilityInformation& caps,
                                                     const ZovDBSortCodes& sortCodes) {
  // The statement has no parameters and its text already contains the filter and the order, so it
  // can serve as the key without an id. A single playlist has to add its id because its text does
  // not show it.
  return PlaylistsSql(caps, sortCodes);
}

ZovDBRowCursor ZovDBMusicByPlayListView::QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                                                     IZovDBSQLiteConnection& connection) {
  return ZovDBSearchPlaylists(*search, connection);
}

// Members are constructed in the order the class declares them, not in the order written here.
// handle_ must stay declared before unknownAlbum_, which is given it as parent.
ZovDBMusicByAlbumView::ZovDBMusicByAlbumView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : connection_(connection),
      handles_(handles),
      handle_(handles.GetHandleForObjectId(ZovDBGetVirtualViewId(u"MusicByAlbumView"))),
      unknownAlbum_(ZovDBMusicUnknownAlbum::Create(connection, handles, handle_)),
      counter_(connection) {}

XpSharedPtr<IZofDBElement> ZovDBMusicByAlbumView::Create(IZovDBSQLiteConnection& connection,
                                                         ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBMusicByAlbumView(connection, handles));
}

XpResult ZovDBMusicByAlbumView::GetTitle(XpString& title) {
  title = u"Albums";
  return XP_S_OK;
}

XpResult ZovDBMusicByAlbumView::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count,
                                              IZofAborter* aborter) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return counter_.CountAlbums(caps, count);
}

// Expects the title in column 0 and the sort key in column 1. The cursor is used up, and the
// returned number lets EnumerateChildrenRange see whether its page was filled.
std::int32_t ZovDBMusicByAlbumView::AppendAlbums(ZovDBRowCursor& rows, ZofDBElementList& children) {
  std::int32_t appended = 0;
  for (; !rows.IsEnd(); rows.Step(), ++appended) {
    children.push_back(ZovDBMusicAlbumInAlbumView::Create(ZovDBReadTextColumn(rows, 0), ZovDBReadKeyColumn(rows, 1),
                                                          handle_, connection_, handles_));
  }
  return appended;
}

// The unknown album is asked for its songs each time, as the answer depends on caps. A failed
// count leaves it out without an error.
void ZovDBMusicByAlbumView::AppendUnknownAlbum(const IZofCapabilityInformation& caps, ZofDBElementList& children) {
  std::int32_t songs = 0;
  if (unknownAlbum_->CountChildren(caps, &songs, nullptr) == XP_S_OK && songs > 0) children.push_back(unknownAlbum_);
}

XpResult ZovDBMusicByAlbumView::EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                                  IZofAborter* aborter, const ZovDBSortCodes& sortCodes) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  try {
    // Albums go into children as they are read, so if a later step fails, the caller gets
    // DbSqlError together with the albums added up to then.
    ZovDBRowCursor rows = ZovDBExecute(connection_, ZovDBAlbumCounter::Albums(caps, sortCodes).all.c_str());
    AppendAlbums(rows, children);
    AppendUnknownAlbum(caps, children);
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  }
}

// Returns the part of the full listing that starts at first, where the unknown album takes the
// position right after the last album. Shallow windows use LIMIT and OFFSET; from
// ZovDBDeepWindow() on, the kept albums are used, because OFFSET still makes SQLite produce and
// discard the rows before it.
XpResult ZovDBMusicByAlbumView::EnumerateChildrenRange(const IZofCapabilityInformation& caps, std::int32_t first,
                                                       std::int32_t count, ZofDBElementList& children,
                                                       IZofAborter* aborter, const ZovDBSortCodes& sortCodes) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  if (count == 0) return XP_S_OK;
  try {
    const std::string albums = ZovDBAlbumCounter::Albums(caps, sortCodes).all;
    if (first >= ZovDBDeepWindow()) {
      // Deep windows read the kept albums rather than walk the songs of every album before them.
      std::size_t total = 0;
      std::vector<ZovDBKeptAlbumListing::Album> window;
      if (ZovDBKeptAlbumListing::Window(connection_, ZovDBAlbumCounter::Albums(caps, sortCodes),
                                        static_cast<std::size_t>(first), static_cast<std::size_t>(count), &window,
                                        &total)) {
        for (const auto& album : window) {
          children.push_back(
              ZovDBMusicAlbumInAlbumView::Create(album.title, album.key, handle_, connection_, handles_));
        }
        // The unknown album stands after the last album.
        if (window.size() < static_cast<std::size_t>(count) && total >= static_cast<std::size_t>(first)) {
          // With a total of 500 albums, a window of 30 from 480 holds 20 albums and then the
          // unknown one. From 500 it holds just the unknown album, and from 501 nothing.
          AppendUnknownAlbum(caps, children);
        }
        return XP_S_OK;
      }
      // Only the whole statement's own order is the listing's then.
      return ZovDBCutListing(*this, caps, first, count, children, aborter, sortCodes);
    }
    ZovDBRowCursor rows = ZovDBExecute(
        connection_, (albums + " LIMIT " + std::to_string(count) + " OFFSET " + std::to_string(first)).c_str());
    const std::int32_t taken = AppendAlbums(rows, children);
    // A full page has no room left. With exactly 10 albums, the window of 10 from 0 ends here and
    // the window from 10 brings the unknown album.
    if (taken == count) return XP_S_OK;
    // The unknown album stands after the last album.
    std::int64_t position = static_cast<std::int64_t>(first) + taken;
    // An empty page may start right at the end of the albums or beyond it, and only a count can
    // tell which. With 40 albums, a start of 40 gives position 40 and adds the unknown album; a
    // start of 41 also gives 40 and adds nothing.
    if (taken == 0 && first > 0) {
      position = ZovDBExecute(connection_, ("SELECT count(*) FROM (" + albums + ")").c_str()).ColumnInt64(0);
    }
    if (position >= first) AppendUnknownAlbum(caps, children);
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  }
}

XpResult ZovDBMusicByAlbumView::Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results,
                                       IZofAborter* aborter, std::uint32_t) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    // Hits come as title and key, like the rows of the listing, and become the same kind of
    // element. The unknown album is not added to search results.
    for (ZovDBRowCursor rows = ZovDBSearchAlbums(*search, connection_); !rows.IsEnd(); rows.Step()) {
      results.push_back(ZovDBMusicAlbumInAlbumView::Create(ZovDBReadTextColumn(rows, 0), ZovDBReadKeyColumn(rows, 1),
                                                           handle_, connection_, handles_));
    }
    return XP_S_OK;
  });
}

XpResult ZovDBMusicByAlbumView::CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) {
  return counter_.CountAlbums(caps, count);
}

XpResult ZovDBMusicByAlbumView::ExtractThumbnail(const XpString&, const IZofCapabilityInformation& caps,
                                                 XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  return ZovDBElementGuarded([&]() -> XpResult {
    // Takes the first track of the first album by sort key. Songs without an album key are left
    // out, since SQLite sorts NULL first and they would otherwise win.
    ZovDBRowCursor rows = ZovDBExecute(connection_, ("SELECT objectID FROM music WHERE albumForSort IS NOT NULL" +
                                                     Filter(caps, "AND") + "ORDER BY albumForSort, trackNumber LIMIT 1")
                                                        .c_str());
    if (rows.IsEnd()) return DbObjectNotFound;
    return ZovDBReadThumbnailInfo(connection_, rows.ColumnInt64(0), thumbnail);
  });
}

// The virtual id is built from the prefixed title, so an album titled Blue uses
// AlbumsViewAlbum/Blue. The key plays no part in the id; it is what the queries use to find the
// songs.
ZovDBMusicAlbumInAlbumView::ZovDBMusicAlbumInAlbumView(const XpString& title, const XpMemoryFile& albumKey,
                                                       std::uint32_t parentHandle, IZovDBSQLiteConnection& connection,
                                                       ZofObjectHandleStocker& handles)
    : connection_(connection),
      handles_(handles),
      title_(title),
      albumKey_(albumKey),
      handle_(handles.GetHandleForObjectId(ZovDBGetVirtualViewId(XpString(u"AlbumsViewAlbum/") + title))),
      parent_(parentHandle) {}

XpSharedPtr<IZofDBElement> ZovDBMusicAlbumInAlbumView::Create(const XpString& title, const XpMemoryFile& albumKey,
                                                              std::uint32_t parentHandle,
                                                              IZovDBSQLiteConnection& connection,
                                                              ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(
      new ZovDBMusicAlbumInAlbumView(title, albumKey, parentHandle, connection, handles));
}

XpResult ZovDBMusicAlbumInAlbumView::GetTitle(XpString& title) {
  title = title_;
  return XP_S_OK;
}

// Every statement passed in must compare albumForSort with ?1, because the key is bound there. The
// binding has to come before the cursor, which is handed back ready for reading.
ZovDBRowCursor ZovDBMusicAlbumInAlbumView::Run(const std::string& sql) {
  auto statement = connection_.GetCachedStatement(sql.c_str());
  ZovDBBindKey(statement->Get(), 1, albumKey_);
  return ZovDBRowCursor(statement);
}

// The aborter is looked at once, before the query starts. On an abort or an SQL error, count is
// left as it was.
XpResult ZovDBMusicAlbumInAlbumView::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count,
                                                   IZofAborter* aborter) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  try {
    *count = Run("SELECT count(*) FROM music WHERE albumForSort = ?1" + Filter(caps, "AND")).ColumnInt(0);
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  }
}

XpResult ZovDBMusicAlbumInAlbumView::EnumerateChildren(const IZofCapabilityInformation& caps,
                                                       ZofDBElementList& children, IZofAborter* aborter,
                                                       const ZovDBSortCodes& sortCodes) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  try {
    // Filtering happens in the inner select and sorting outside it. In the default order, songs
    // with the same track number, such as the first tracks of two discs, are placed by
    // titleForSort.
    const std::string sql =
        "SELECT objectID, objectType, title, subTitle, path, size, strftime('%Y-%m-%dT%H:%M:%S', dateCreated), "
        "strftime('%Y-%m-%dT%H:%M:%S', dateLastModified), (SELECT title FROM objects WHERE objects.objectID = "
        "genreID), artist, album, (SELECT title FROM objects WHERE objects.objectID = albumArtistID), fileFormat, "
        "audioCodec, audioBitrate, duration, statusType, trackNumber FROM (SELECT * FROM v_music WHERE albumForSort = "
        "?1" +
        Filter(caps, "AND") + ")" + ZovDBOrderByTitle(sortCodes, " ORDER BY trackNumber,titleForSort").ToStd();
    ZovDBRowCursor rows = Run(sql);
    // An album without matching songs is reported as not found here, whereas Search returns
    // XP_S_OK with no results.
    if (rows.IsEnd()) return DbObjectNotFound;
    for (; !rows.IsEnd(); rows.Step()) {
      // Each song gets this album's handle as its parent, so it belongs to the album it was listed
      // under.
      children.push_back(ZovDBAsElement(ZovDBCreateElementFromRowWithParent(handles_, rows, connection_, handle_)));
    }
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  }
}

XpResult ZovDBMusicAlbumInAlbumView::Search(const XpSharedPtr<IZofDBSearchInformation>& search,
                                            ZofDBElementList& results, IZofAborter* aborter, std::uint32_t) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    for (ZovDBRowCursor rows = BuildSearchStatement(search, connection_); !rows.IsEnd(); rows.Step()) {
      results.push_back(ZovDBAsElement(ZovDBCreateElementFromRowWithParent(handles_, rows, connection_, handle_)));
    }
    return XP_S_OK;
  });
}

ZovDBRowCursor ZovDBMusicAlbumInAlbumView::BuildSearchStatement(const XpSharedPtr<IZofDBSearchInformation>& search,
                                                                IZovDBSQLiteConnection& connection) {
  // The search words take the first parameters and the album key the one after them: with two
  // words the condition reads albumForSort = ?3. The callback binds the key at the index it is
  // given, which has to be that same number.
  const std::string sql =
      ZovDBBuildMusicSearchSql(*search, ZovDBSearchAlbum, ZovDBOrderByAlbum | ZovDBOrderByTitleKey,
                               "albumForSort = ?" + std::to_string(search->GetWordCount() + 1), "v_music");
  return ZovDBRunSearch(connection, sql, *search,
                        [this](sqlite3_stmt* s, std::int32_t first) { ZovDBBindKey(s, first, albumKey_); });
}

XpResult ZovDBMusicAlbumInAlbumView::CountItems(const XpString&, const IZofCapabilityInformation& caps,
                                                std::int32_t* count) {
  // The item count is simply the child count, run with a ZofNullAborter because this interface has
  // no aborter to pass on.
  ZofNullAborter never;
  return CountChildren(caps, count, &never);
}

XpResult ZovDBMusicAlbumInAlbumView::GetItem(const XpString&, const IZofCapabilityInformation&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}

XpResult ZovDBMusicAlbumInAlbumView::ExtractThumbnail(const XpString&, const IZofCapabilityInformation& caps,
                                                      XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  return ZovDBElementGuarded([&]() -> XpResult {
    // The join keeps only songs that have a row in thumbnailImages. If track 1 has none and track
    // 2 has one, track 2 supplies the picture.
    ZovDBRowCursor rows =
        Run("SELECT objectID FROM (SELECT objectID FROM v_music WHERE albumForSort = ?1" + Filter(caps, "AND") +
            "ORDER BY trackNumber,titleForSort) INNER JOIN thumbnailImages ON objectID = "
            "targetObjectID LIMIT 1");
    if (rows.IsEnd()) return DbObjectNotFound;
    return ZovDBReadThumbnailInfo(connection_, rows.ColumnInt64(0), thumbnail);
  });
}

XpResult ZovDBMusicAlbumInAlbumView::GetAlbumArtist(const IZofCapabilityInformation& caps, XpString& artist) {
  return ZovDBElementGuarded([&]() -> XpResult {
    // The track artist steps in only when albumArtistID is NULL. The answer rests on the first
    // matching track alone, even if later tracks name other artists.
    ZovDBRowCursor rows =
        Run("SELECT (SELECT title FROM objects WHERE objectID = IFNULL(albumArtistID, trackArtistID)) FROM music WHERE "
            "albumForSort = ?1" +
            Filter(caps, "AND") + "ORDER BY trackNumber LIMIT 1");
    if (rows.IsEnd() || ZovDBColumnIsNull(rows, 0)) return DbObjectNotFound;
    artist = ZovDBReadTextColumn(rows, 0);
    return XP_S_OK;
  });
}

void ZovDBRegisterMusicViews() {
  const auto top = [](XpSharedPtr<IZofDBElement> (*create)(IZovDBSQLiteConnection&, ZofObjectHandleStocker&)) {
    // The factories are called with a path that these views do not need, so this wrapper drops it.
    // The function pointer is captured by value because the returned lambda outlives the call that
    // made it.
    return [create](const XpPath&, IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles) {
      return create(connection, handles);
    };
  };
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::MusicByArtist, top(&ZovDBMusicByArtistView::Create));
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::MusicByAlbum, top(&ZovDBMusicByAlbumView::Create));
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::AllMusic, top(&ZovDBAllMusicView::Create));
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::MusicByGenre, top(&ZovDBMusicByGenreView::Create));
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::MusicByPlayList, top(&ZovDBMusicByPlayListView::Create));
  // An album needs its title, key and parent handle besides the connection and handles, so its
  // Create is registered on its own and without the wrapper.
  ZovDBRegisterAlbumInAlbumViewFactory(&ZovDBMusicAlbumInAlbumView::Create);
}
