/*
 * Serves an artist or a genre as a browsable element whose children are its songs grouped by
 * album. A shared base does the work, and the derived classes supply their kind, their query texts
 * and the count of their items. At construction the base fetches the parts of its kind and makes
 * from them two fixed views, an album counter and a thumbnail extractor, to which it later
 * delegates. Listing and searching each run a statement for the object id, and AppendAlbums turns
 * the rows into album views. The parts of a kind must be registered before an element of it is
 * built.
 */
#include "ZovDBMusicArtist.h"

#include <string>

#include "ZovDBCapabilityFilter.h"
#include "ZovDBElementFactory.h"
#include "ZovDBMusicPlaylist.h"
#include "ZovDBSortOrder.h"
#include "ZovDBStatementRoutines.h"

// parts_ is declared first in the class and members are initialised in that order, so the calls
// through it further down find it filled. The title is read here once: GetTitle and the album
// views made later get it as it stood at construction.
ZovDBMusicGroup::ZovDBMusicGroup(ZovDBMusicGroupKind kind, const GroupQueries& queries, std::int64_t objectId,
                                 IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : parts_(ZovDBGetMusicGroupParts(kind)),
      queries_(queries),
      connection_(connection),
      handles_(handles),
      objectId_(objectId),
      handle_(handles.GetHandleForObjectId(objectId)),
      title_(ZovDBReadGroupTitle(connection, objectId)),
      allSongs_(parts_.allSongsView(objectId, connection, handles)),
      unknownAlbum_(parts_.unknownAlbumView(objectId, connection, handles)),
      albumCounter_(parts_.albumCounter(connection, objectId)),
      thumbnailExtractor_(parts_.thumbnailExtractor(connection, objectId)) {}

XpResult ZovDBMusicGroup::GetTitle(XpString& title) {
  title = title_;
  return XP_S_OK;
}

// ZovDBAlbumCounterBase already adds one for songs without an album. With such a counter, two
// albums and one loose song count as 3, and the result is 4, as many elements as EnumerateChildren
// appends.
XpResult ZovDBMusicGroup::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count,
                                        IZofAborter* aborter) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    std::int32_t albums = 0;
    const XpResult counted = albumCounter_->CountAlbums(caps, &albums);
    if (counted != XP_S_OK) return counted;
    *count = albums + 1;
    return XP_S_OK;
  });
}

// Column 0 must be the album's title and column 1 its sort key, in the listing and the search
// alike. The group's title goes along so that an artist's album can name its artist without a
// query.
void ZovDBMusicGroup::AppendAlbums(ZovDBRowCursor& rows, ZofDBElementList& children) {
  for (; !rows.IsEnd(); rows.Step()) {
    children.push_back(parts_.albumView(objectId_, title_, ZovDBReadTextColumn(rows, 0), ZovDBReadKeyColumn(rows, 1),
                                        connection_, handles_));
  }
}

XpResult ZovDBMusicGroup::EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                            IZofAborter* aborter, const ZovDBSortCodes& sortCodes) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    // Pushed without a count, so it is listed even when the capability condition leaves no song,
    // just as CountChildren counts it.
    children.push_back(allSongs_);
    // The filter continues the WHERE condition, so it must stand before GROUP BY, with the order
    // part last.
    const std::string sql = std::string(queries_.albums) +
                            ZovDBCapabilityFilter(caps, ZovDBContentKindMusic, "AND").ToStd() + queries_.grouping +
                            ZovDBOrderByArtistAlbumName(sortCodes, "").ToStd();
    ZovDBRowCursor rows = ZovDBRunWithId(connection_, sql.c_str(), objectId_);
    AppendAlbums(rows, children);
    std::int32_t unknown = 0;
    // A failed count leaves the view out but does not fail the listing.
    if (unknownAlbum_->CountChildren(caps, &unknown, aborter) == XP_S_OK && unknown > 0) {
      children.push_back(unknownAlbum_);
    }
    return XP_S_OK;
  });
}

XpResult ZovDBMusicGroup::Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results,
                                 IZofAborter* aborter, std::uint32_t) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    // Album views are the only results; neither fixed view is ever a hit.
    ZovDBRowCursor rows = ZovDBRunSearchStatement(queries_.albumSearch, search, objectId_, connection_);
    AppendAlbums(rows, results);
    return XP_S_OK;
  });
}

XpResult ZovDBMusicGroup::CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) {
  return albumCounter_->CountAlbums(caps, count);
}

XpResult ZovDBMusicGroup::GetItem(const XpString&, const IZofCapabilityInformation&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}

XpResult ZovDBMusicGroup::ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                                           XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  return thumbnailExtractor_->ExtractThumbnail(accountId, caps, thumbnail);
}

ZovDBMusicArtist::ZovDBMusicArtist(std::int64_t objectId, IZovDBSQLiteConnection& connection,
                                   ZofObjectHandleStocker& handles)
    : ZovDBMusicGroup(ZovDBMusicGroupKind::Artist,
                      {"SELECT album, albumForSort FROM music WHERE trackArtistID = ?1 AND albumForSort IS NOT NULL",
                       "GROUP BY albumForSort", ZovDBSearchStatement::AlbumsOfArtist},
                      objectId, connection, handles) {}

XpSharedPtr<IZofDBElement> ZovDBMusicArtist::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                    ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBMusicArtist(objectId, connection, handles));
}

// Items are songs, children are views: an artist with 3 albums of 10 songs each and no loose song
// has 30 items and 4 children.
XpResult ZovDBMusicArtist::CountItems(const XpString& accountId, const IZofCapabilityInformation& caps,
                                      std::int32_t* count) {
  ZofNullAborter never;
  return allSongs_->CountChildrenFiltered(accountId, caps, count, &never);
}

ZovDBMusicGenre::ZovDBMusicGenre(std::int64_t objectId, IZovDBSQLiteConnection& connection,
                                 ZofObjectHandleStocker& handles)
    : ZovDBMusicGroup(ZovDBMusicGroupKind::Genre,
                      {"SELECT album, albumForSort FROM music WHERE genreID = ?1 AND albumForSort IS NOT NULL",
                       " GROUP BY albumForSort", ZovDBSearchStatement::AlbumsOfGenre},
                      objectId, connection, handles) {}

XpSharedPtr<IZofDBElement> ZovDBMusicGenre::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                   ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBMusicGenre(objectId, connection, handles));
}

XpResult ZovDBMusicGenre::CountItems(const XpString& accountId, const IZofCapabilityInformation& caps,
                                     std::int32_t* count) {
  return allSongs_->CountChildrenFiltered(accountId, caps, count, nullptr);
}
