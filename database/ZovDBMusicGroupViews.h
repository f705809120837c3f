#pragma once

#include <cstdint>
#include <string>

#include "XpMemoryFile.h"
#include "ZovDBAbstractElement.h"

// The song lists below an artist, a genre, the unknown artist and genre, and the albums view's
// unknown album: "All", one view per album and "Unknown". Each is SQL over the music tables,
// described by one table row of queries.
struct ZovDBSongListQueries {
  std::uint32_t objectType;
  const char16_t* title;  // nullptr: the album's title
  // Texts up to the capability filter and after it. The bound values are ?1 the group id (when the
  // view has one), then the album key (when it has one).
  const char* count;
  const char* countTail;
  const char* children;
  const char* childrenTail;
  const char* defaultOrder;
  const char* thumbnail;
  const char* thumbnailTail;
  // The search's scope condition; its "%d" take the numbers after the words.
  const char* searchCondition;
  std::uint32_t excludedFields;
  std::int32_t orderFlags;
};

// What a song list is built from.
struct ZovDBSongListScope {
  bool hasGroupId = false;
  std::int64_t groupId = 0;
  bool hasAlbumKey = false;
  XpMemoryFile albumKey;
};

class ZovDBSongListView : public ZovDBAbstractElement, public IZofDBItemCollection {
 public:
  ZovDBSongListView(const ZovDBSongListQueries& queries, ZovDBSongListScope scope, const XpString& title,
                    std::int64_t objectId, std::uint32_t handle, IZovDBSQLiteConnection& connection,
                    ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return queries_.objectType; }
  // The "All" views count all songs, the others the account's.
  XpResult CountItems(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count) override;
  XpResult GetItem(const XpString& accountId, const IZofCapabilityInformation& caps, std::uint32_t* handle) override;

 protected:
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;
  XpResult QueryThumbnailObjectId(const XpString& accountId, std::int64_t objectId,
                                  const IZofCapabilityInformation& caps, IZovDBSQLiteConnection& connection,
                                  std::int64_t* thumbnailObjectId) override;
  ZovDBRowCursor QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                             IZovDBSQLiteConnection& connection) override;

  ZovDBRowCursor Run(const std::string& sql);

  ZovDBSongListQueries queries_;
  ZovDBSongListScope scope_;
};

// Views that report their album's artist.
class ZovDBSongListAlbumView : public ZovDBSongListView, public IZofDBMusicAlbum {
 public:
  // A given artist title is answered as it stands; otherwise the artist statement (bound like the
  // view's own) names the album artist of the first track, or its track artist.
  ZovDBSongListAlbumView(const ZovDBSongListQueries& queries, ZovDBSongListScope scope, const XpString& title,
                         std::int64_t objectId, std::uint32_t handle, IZovDBSQLiteConnection& connection,
                         ZofObjectHandleStocker& handles, Nullable<XpString> artistTitle, const char* artistSql);
  XpResult GetAlbumArtist(const IZofCapabilityInformation& caps, XpString& artist) override;

 private:
  Nullable<XpString> artistTitle_;
  const char* artistSql_;
};

// The seven song lists below an artist, a genre and the albums view.
struct ZovDBAllMusicByArtist {
  static XpSharedPtr<IZofDBElement> Create(std::int64_t artistId, IZovDBSQLiteConnection& connection,
                                           ZofObjectHandleStocker& handles);
};
struct ZovDBMusicUnknownAlbumByArtist {
  static XpSharedPtr<IZofDBElement> Create(std::int64_t artistId, IZovDBSQLiteConnection& connection,
                                           ZofObjectHandleStocker& handles);
};
struct ZovDBMusicAlbumByArtist {
  static XpSharedPtr<IZofDBElement> Create(std::int64_t artistId, const XpString& artistTitle,
                                           const XpString& albumTitle, const XpMemoryFile& albumKey,
                                           IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
};
struct ZovDBAllMusicInGenre {
  static XpSharedPtr<IZofDBElement> Create(std::int64_t genreId, IZovDBSQLiteConnection& connection,
                                           ZofObjectHandleStocker& handles);
};
struct ZovDBMusicUnknownAlbumInGenre {
  static XpSharedPtr<IZofDBElement> Create(std::int64_t genreId, IZovDBSQLiteConnection& connection,
                                           ZofObjectHandleStocker& handles);
};
struct ZovDBMusicAlbumInGenre {
  static XpSharedPtr<IZofDBElement> Create(std::int64_t genreId, const XpString& albumTitle,
                                           const XpMemoryFile& albumKey, IZovDBSQLiteConnection& connection,
                                           ZofObjectHandleStocker& handles);
};
struct ZovDBMusicUnknownAlbum {
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                           std::uint32_t parentHandle);
};

// The six song lists below the unknown artist and the unknown genre.
struct ZovDBAllMusicInUnknownArtist {
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
};
struct ZovDBMusicUnknownAlbumInUnknownArtist {
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                           std::uint32_t parentHandle);
};
struct ZovDBMusicAlbumInUnknownArtist {
  static XpSharedPtr<IZofDBElement> Create(const XpString& albumTitle, const XpMemoryFile& albumKey,
                                           IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                           std::uint32_t parentHandle);
};
struct ZovDBAllMusicInUnknownGenre {
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
};
struct ZovDBMusicUnknownAlbumInUnknownGenre {
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                           std::uint32_t parentHandle);
};
struct ZovDBMusicAlbumInUnknownGenre {
  static XpSharedPtr<IZofDBElement> Create(const XpString& albumTitle, const XpMemoryFile& albumKey,
                                           IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                           std::uint32_t parentHandle);
};

// Album counts of a group: the distinct album keys that are listed, plus one when songs without
// album exist (the "Unknown" entry). The condition selects the group's songs; ?1 is its id when
// it has one.
class ZovDBAlbumCounterBase : public IZofDBAlbumCollection {
 public:
  ZovDBAlbumCounterBase(IZovDBSQLiteConnection& connection, const char* groupCondition, Nullable<std::int64_t> id)
      : connection_(connection), condition_(groupCondition), id_(id) {}
  XpResult CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) override;

 protected:
  IZovDBSQLiteConnection& connection_;

 private:
  const char* condition_;
  Nullable<std::int64_t> id_;
};
class ZovDBAlbumCounterByArtist : public ZovDBAlbumCounterBase {
 public:
  ZovDBAlbumCounterByArtist(IZovDBSQLiteConnection& connection, std::int64_t artistId)
      : ZovDBAlbumCounterBase(connection, "trackArtistID = ?1", artistId) {}
};
class ZovDBAlbumCounterInGenre : public ZovDBAlbumCounterBase {
 public:
  ZovDBAlbumCounterInGenre(IZovDBSQLiteConnection& connection, std::int64_t genreId)
      : ZovDBAlbumCounterBase(connection, "genreID = ?1", genreId) {}
};
// The albums of every song. They come from the kept listing of the albums view, which a write
// mends rather than has every song counted again.
class ZovDBAlbumCounter : public ZovDBAlbumCounterBase {
 public:
  explicit ZovDBAlbumCounter(IZovDBSQLiteConnection& connection)
      : ZovDBAlbumCounterBase(connection, "1", Nullable<std::int64_t>()) {}
  XpResult CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) override;
  // The albums view's listing, (title, key) rows by key or as the sort codes order them.
  static ZovDBKeptAlbumListing::Statements Albums(const IZofCapabilityInformation& caps,
                                                  const ZovDBSortCodes& sortCodes);
};

// The picture of a group: the first track of its first album in album-key order.
class ZovDBGroupThumbnailExtractor : public IZovDBThumbnailExtractor {
 public:
  ZovDBGroupThumbnailExtractor(IZovDBSQLiteConnection& connection, const char* column, std::int64_t id)
      : connection_(connection), column_(column), id_(id) {}
  XpResult ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

 private:
  IZovDBSQLiteConnection& connection_;
  const char* column_;
  std::int64_t id_;
};
class ZovDBThumbnailExtractorByArtist : public ZovDBGroupThumbnailExtractor {
 public:
  ZovDBThumbnailExtractorByArtist(IZovDBSQLiteConnection& connection, std::int64_t artistId)
      : ZovDBGroupThumbnailExtractor(connection, "trackArtistID", artistId) {}
};
class ZovDBThumbnailExtractorInGenre : public ZovDBGroupThumbnailExtractor {
 public:
  ZovDBThumbnailExtractorInGenre(IZovDBSQLiteConnection& connection, std::int64_t genreId)
      : ZovDBGroupThumbnailExtractor(connection, "genreID", genreId) {}
};

// The "Unknown" artist and genre groups: "All", one view per album and "Unknown" for the songs
// without artist (genre).
class ZovDBMusicUnknownGroup : public ZovDBAbstractElementSearch,
                               public IZofDBAlbumCollection,
                               public IZofDBItemCollection,
                               public IZovDBThumbnailExtractor {
 public:
  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return objectType_; }
  XpResult GetTitle(XpString& title) override;
  std::uint32_t GetParentHandle() override { return parent_; }
  // Albums plus "All" when it holds songs; a failing album count is returned.
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  // Finds albums.
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;
  XpResult CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) override;
  XpResult CountItems(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count) override;
  XpResult GetItem(const XpString& accountId, const IZofCapabilityInformation& caps, std::uint32_t* handle) override;
  XpResult ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

  const XpSharedPtr<IZofDBElement>& GetAllSongsView() const { return allSongs_; }
  const XpSharedPtr<IZofDBElement>& GetUnknownAlbumView() const { return unknownAlbum_; }

 protected:
  using AlbumFactory = XpSharedPtr<IZofDBElement> (*)(const XpString&, const XpMemoryFile&, IZovDBSQLiteConnection&,
                                                      ZofObjectHandleStocker&, std::uint32_t);
  ZovDBMusicUnknownGroup(std::uint32_t objectType, const char16_t* idName, const char* column,
                         IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                         std::uint32_t parentHandle, AlbumFactory albumFactory);

  IZovDBSQLiteConnection& connection_;
  ZofObjectHandleStocker& handles_;
  std::uint32_t objectType_;
  std::uint32_t handle_;
  std::uint32_t parent_;
  std::string condition_;  // "<column> IS NULL"
  AlbumFactory albumFactory_;
  XpSharedPtr<IZofDBElement> unknownAlbum_;
  XpSharedPtr<IZofDBElement> allSongs_;
};

class ZovDBMusicUnknownArtist : public ZovDBMusicUnknownGroup {
 public:
  ZovDBMusicUnknownArtist(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                          std::uint32_t parentHandle);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                           std::uint32_t parentHandle);
};

class ZovDBMusicUnknownGenre : public ZovDBMusicUnknownGroup {
 public:
  ZovDBMusicUnknownGenre(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                         std::uint32_t parentHandle);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                                           std::uint32_t parentHandle);
};

// Registers the artist and genre parts.
void ZovDBRegisterMusicGroupViews();
