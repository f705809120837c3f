#pragma once

#include <cstdint>
#include <functional>

#include "IZofDBElement.h"
#include "IZovDBSQLiteConnection.h"
#include "XpMemoryFile.h"
#include "XpPath.h"
#include "ZofObjectHandleStocker.h"

// Creating functions of the views, group parts and search statements that the roots and the music
// groups use but the view classes define. The view classes register them here (a later
// registration replaces an earlier one); using one that nobody registered throws
// std::logic_error("NotImplementedException").

// The fixed child views of the music, photo and video roots.
enum class ZovDBTopLevelView : std::int32_t {
  MusicByArtist,    // ZovDBMusicByArtistView
  MusicByAlbum,     // ZovDBMusicByAlbumView
  AllMusic,         // ZovDBAllMusicView
  MusicByGenre,     // ZovDBMusicByGenreView
  MusicByPlayList,  // ZovDBMusicByPlayListView
  AllPhoto,         // ZovDBAllPhotoView
  PhotoByMonthly,   // ZovDBPhotoByMonthlyView
  PhotoByFolder,    // ZovDBPhotoByFolderView, of the photo home folder
  AllVideo,         // ZovDBAllVideoView
  VideoByFolder,    // ZovDBVideoByFolderView, of the video home folder
};
// The home folder is the configured one for the two by-folder views and empty for the others.
using ZovDBTopLevelViewFactory = std::function<XpSharedPtr<IZofDBElement>(
    const XpPath& homeFolder, IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)>;
void ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView view, ZovDBTopLevelViewFactory factory);
XpSharedPtr<IZofDBElement> ZovDBCreateTopLevelView(ZovDBTopLevelView view, const XpPath& homeFolder,
                                                   IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);

// ZovDBMusicAlbumInAlbumView: an album row (title, sort key) of the music root's album search.
using ZovDBAlbumInAlbumViewFactory = std::function<XpSharedPtr<IZofDBElement>(
    const XpString& albumTitle, const XpMemoryFile& albumSortKey, std::uint32_t parentHandle,
    IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)>;
void ZovDBRegisterAlbumInAlbumViewFactory(ZovDBAlbumInAlbumViewFactory factory);
XpSharedPtr<IZofDBElement> ZovDBCreateAlbumInAlbumView(const XpString& albumTitle, const XpMemoryFile& albumSortKey,
                                                       std::uint32_t parentHandle, IZovDBSQLiteConnection& connection,
                                                       ZofObjectHandleStocker& handles);

// What an artist or a genre group is made of besides its row.
enum class ZovDBMusicGroupKind : std::int32_t { Artist, Genre };
struct ZovDBMusicGroupParts {
  using GroupView = std::function<XpSharedPtr<IZofDBElement>(std::int64_t groupId, IZovDBSQLiteConnection& connection,
                                                             ZofObjectHandleStocker& handles)>;
  using AlbumView = std::function<XpSharedPtr<IZofDBElement>(
      std::int64_t groupId, const XpString& groupTitle, const XpString& albumTitle, const XpMemoryFile& albumSortKey,
      IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)>;
  using AlbumCounter =
      std::function<XpSharedPtr<IZofDBAlbumCollection>(IZovDBSQLiteConnection& connection, std::int64_t groupId)>;
  using ThumbnailExtractor =
      std::function<XpSharedPtr<IZovDBThumbnailExtractor>(IZovDBSQLiteConnection& connection, std::int64_t groupId)>;

  GroupView allSongsView;                 // ZovDBAllMusicByArtist / ZovDBAllMusicInGenre
  GroupView unknownAlbumView;             // ZovDBMusicUnknownAlbumByArtist / ZovDBMusicUnknownAlbumInGenre
  AlbumView albumView;                    // ZovDBMusicAlbumByArtist / ZovDBMusicAlbumInGenre
  AlbumCounter albumCounter;              // ZovDBAlbumCounterByArtist / ZovDBAlbumCounterInGenre
  ThumbnailExtractor thumbnailExtractor;  // ZovDBThumbnailExtractorByArtist / ZovDBThumbnailExtractorInGenre
};
void ZovDBRegisterMusicGroupParts(ZovDBMusicGroupKind kind, ZovDBMusicGroupParts parts);
const ZovDBMusicGroupParts& ZovDBGetMusicGroupParts(ZovDBMusicGroupKind kind);

// The search statements. Each runner builds its text, binds the word patterns to ?1 ... ?n and its
// own parameters after them, and returns the running cursor. The scope is the object whose songs or
// albums are searched; the root's statements ignore it.
enum class ZovDBSearchStatement : std::int32_t {
  RootSongs,       // songs below the music root (v_music, titles only)
  Artists,         // artist objects
  Albums,          // album title and sort key rows
  Genres,          // genre objects
  Playlists,       // playlists holding a song
  PlaylistSongs,   // songs of the playlist (source: its entries joined with v_music, id after the words)
  AlbumSongs,      // songs of the album (v_music, "albumID = ?n+1")
  AlbumsOfArtist,  // album rows of the artist ("trackArtistID = ?n+1")
  AlbumsOfGenre,   // album rows of the genre ("genreID = ?n+1")
};
using ZovDBSearchStatementRunner = std::function<ZovDBRowCursor(
    const XpSharedPtr<IZofDBSearchInformation>& search, std::int64_t scopeId, IZovDBSQLiteConnection& connection)>;
void ZovDBRegisterSearchStatement(ZovDBSearchStatement statement, ZovDBSearchStatementRunner runner);
ZovDBRowCursor ZovDBRunSearchStatement(ZovDBSearchStatement statement,
                                       const XpSharedPtr<IZofDBSearchInformation>& search, std::int64_t scopeId,
                                       IZovDBSQLiteConnection& connection);
