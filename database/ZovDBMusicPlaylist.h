#pragma once

#include "ZofMetadataInfo.h"
#include "ZovDBAbstractElement.h"

// A playlist: its entries that are songs, in entry order.
class ZovDBMusicPlaylist : public ZovDBAbstractElement, public IZofDBItemCollection {
 public:
  ZovDBMusicPlaylist(std::int64_t objectId, IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                     const ZofMetadataInfoPlaylist& record);
  // Throws ZovDBObjectNotFoundException when the object has no row; registers the new element
  // under its handle.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return 0x10000101; }
  bool HasMetadataInfo() override { return true; }
  ZofMetadataInfo* GetMetadataInfo() override { return &record_; }

  XpResult CountItems(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count) override;
  XpResult GetItem(const XpString& accountId, const IZofCapabilityInformation& caps, std::uint32_t* handle) override;
  // A window builds only its own songs, from the entries' ids kept until the database changes.
  bool ListingIsRows() const override { return true; }

 protected:
  std::string KeptListingKey(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) override;
  std::vector<XpSharedPtr<IZofDBObject>> CreateKeptChildren(const KeptRows& listed) override;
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

 private:
  ZofMetadataInfoPlaylist record_;
};

// An album object: its songs in track order.
class ZovDBMusicAlbum : public ZovDBAbstractElement, public IZofDBMusicAlbum {
 public:
  using ZovDBAbstractElement::ZovDBAbstractElement;
  // Throws std::invalid_argument("InvalidArgumentException") when the object has no row.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return 0x40000102; }
  // The album artist of the first track, or its track artist; DbObjectNotFound when neither has a title.
  XpResult GetAlbumArtist(const IZofCapabilityInformation& caps, XpString& artist) override;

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
};

// The title of a group object (album, artist, genre) from its row; std::invalid_argument when
// the object has no row.
XpString ZovDBReadGroupTitle(IZovDBSQLiteConnection& connection, std::int64_t objectId);
