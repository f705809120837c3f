#pragma once

#include "ZovDBAbstractElement.h"
#include "ZovDBViewFactories.h"

// What an artist and a genre share: an all-songs view first, then one album view per album, then the
// unknown-album view when it holds songs. The group's views, album counter and thumbnail extractor
// come from the parts registered for its kind.
class ZovDBMusicGroup : public ZovDBAbstractElementSearch,
                        public IZovDBParentHandleSetter,
                        public IZofDBAlbumCollection,
                        public IZofDBItemCollection,
                        public IZovDBThumbnailExtractor {
 public:
  std::uint32_t GetHandle() override { return handle_; }
  XpResult GetTitle(XpString& title) override;
  bool HasParent() override { return parent_.HasValue(); }
  std::uint32_t GetParentHandle() override { return parent_.Value(); }
  // The album count plus one for the all-songs view; a failing counter's result is returned.
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  // The group's albums whose keys match.
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;

  void SetParentHandle(std::uint32_t handle) override { parent_ = handle; }
  XpResult CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) override;
  XpResult GetItem(const XpString& accountId, const IZofCapabilityInformation& caps, std::uint32_t* handle) override;
  XpResult ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

  const XpSharedPtr<IZofDBElement>& GetAllSongsView() const { return allSongs_; }
  const XpSharedPtr<IZofDBElement>& GetUnknownAlbumView() const { return unknownAlbum_; }

 protected:
  // The album query's text up to the capability condition, the text between the condition and the
  // order part, and the search statement of the group's albums.
  struct GroupQueries {
    const char* albums;
    const char* grouping;
    ZovDBSearchStatement albumSearch;
  };
  ZovDBMusicGroup(ZovDBMusicGroupKind kind, const GroupQueries& queries, std::int64_t objectId,
                  IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);

  ZovDBMusicGroupParts parts_;
  GroupQueries queries_;
  IZovDBSQLiteConnection& connection_;
  ZofObjectHandleStocker& handles_;
  std::int64_t objectId_;
  std::uint32_t handle_;
  XpString title_;
  Nullable<std::uint32_t> parent_;
  XpSharedPtr<IZofDBElement> allSongs_;
  XpSharedPtr<IZofDBElement> unknownAlbum_;
  XpSharedPtr<IZofDBAlbumCollection> albumCounter_;
  XpSharedPtr<IZovDBThumbnailExtractor> thumbnailExtractor_;

 private:
  void AppendAlbums(ZovDBRowCursor& rows, ZofDBElementList& children);
};

class ZovDBMusicArtist : public ZovDBMusicGroup {
 public:
  ZovDBMusicArtist(std::int64_t objectId, IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  // Throws std::invalid_argument("InvalidArgumentException") when the object has no row; registers
  // the new element under its handle.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return 0x40000105; }
  // The all-songs view's count for the account.
  XpResult CountItems(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count) override;
};

class ZovDBMusicGenre : public ZovDBMusicGroup {
 public:
  ZovDBMusicGenre(std::int64_t objectId, IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return 0x4000010B; }
  XpResult CountItems(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count) override;
};
