#pragma once

#include "ZofMetadataInfo.h"
#include "ZovDBAbstractElement.h"

// A song, photo or video: the file's facts and a copy of its metadata record. Content has no
// children and is not searched in.
class ZovDBAbstractContent : public IZofDBContent,
                             public IZofDBFileSystemInfo,
                             public IZovDBParentHandleSetter,
                             public IZovDBThumbnailExtractor {
 public:
  ZovDBAbstractContent(std::int64_t objectId, IZovDBSQLiteConnection& connection, const XpPath& path, std::int64_t size,
                       const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                       ZofObjectHandleStocker& handles);

  std::uint32_t GetHandle() override { return handle_; }
  // The record's title; DbContentWithoutTitle when it has none.
  XpResult GetTitle(XpString& title) override;
  bool HasFileSystemInfo() override { return true; }
  IZofDBFileSystemInfo* GetFileSystemInfo() override { return this; }
  bool HasParent() override { return parent_.HasValue(); }
  std::uint32_t GetParentHandle() override { return parent_.Value(); }
  XpResult CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count,
                                 IZofAborter* aborter) override;
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                     ZofDBElementList& children, IZofAborter* aborter,
                                     const ZovDBSortCodes& sortCodes) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  bool HasMetadataInfo() override { return true; }
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;
  bool HasLicense() override { return false; }
  std::uint32_t GetLicenseHandle() override;
  bool HasClosedCaption() override { return false; }
  std::uint32_t GetClosedCaptionHandle() override;

  XpPath GetPath() const override { return path_; }
  std::int64_t GetSize() const override { return size_; }
  XpDateTime GetDateCreated() const override { return dateCreated_; }
  XpDateTime GetDateLastModified() const override { return dateLastModified_; }

  void SetParentHandle(std::uint32_t handle) override { parent_ = handle; }
  // The content's own thumbnail row.
  XpResult ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

 protected:
  std::int64_t objectId_;
  std::uint32_t handle_;
  XpPath path_;
  std::int64_t size_;
  XpDateTime dateCreated_;
  XpDateTime dateLastModified_;
  ZofObjectHandleStocker& handles_;
  Nullable<std::uint32_t> parent_;
  IZovDBSQLiteConnection& connection_;
};

class ZovDBMusic : public ZovDBAbstractContent {
 public:
  // With an empty record, which CreateFromRow fills in place.
  ZovDBMusic(std::int64_t objectId, IZovDBSQLiteConnection& connection, const XpPath& path, std::int64_t size,
             const XpDateTime& dateCreated, const XpDateTime& dateLastModified, ZofObjectHandleStocker& handles);
  // Throws ZovDBObjectNotFoundException when there is no song of the id.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);
  // From the current row of a listing with the song columns (a playlist's objectIndex in column 17).
  static XpSharedPtr<IZofDBElement> CreateFromRow(IZovDBSQLiteConnection& connection, const ZovDBRowCursor& row,
                                                  ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return 0x10000100; }
  ZofMetadataInfo* GetMetadataInfo() override { return &record_; }

 private:
  ZofMetadataInfoMusic record_;
};

class ZovDBPhoto : public ZovDBAbstractContent {
 public:
  // With an empty record, which CreateFromRow fills in place.
  ZovDBPhoto(std::int64_t objectId, IZovDBSQLiteConnection& connection, const XpPath& path, std::int64_t size,
             const XpDateTime& dateCreated, const XpDateTime& dateLastModified, ZofObjectHandleStocker& handles);
  // Throws std::invalid_argument("InvalidArgumentException") when there is no photo of the id.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> CreateFromRow(IZovDBSQLiteConnection& connection, const ZovDBRowCursor& row,
                                                  ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return 0x10000200; }
  ZofMetadataInfo* GetMetadataInfo() override { return &record_; }

 private:
  ZofMetadataInfoPhoto record_;
};

class ZovDBVideo : public ZovDBAbstractContent {
 public:
  // With an empty record, which CreateFromRow fills in place.
  ZovDBVideo(std::int64_t objectId, IZovDBSQLiteConnection& connection, const XpPath& path, std::int64_t size,
             const XpDateTime& dateCreated, const XpDateTime& dateLastModified, ZofObjectHandleStocker& handles);
  // Throws std::invalid_argument("InvalidArgumentException") when there is no video of the id.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);
  // From a row of the temporary videos view; issues the handles of its license and caption.
  static XpSharedPtr<IZofDBElement> CreateFromRow(IZovDBSQLiteConnection& connection, const ZovDBRowCursor& row,
                                                  ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return 0x10000400; }
  ZofMetadataInfo* GetMetadataInfo() override { return &record_; }
  bool HasLicense() override { return licenseHandle_.HasValue(); }
  std::uint32_t GetLicenseHandle() override { return licenseHandle_.Value(); }
  bool HasClosedCaption() override { return closedCaptionHandle_.HasValue(); }
  std::uint32_t GetClosedCaptionHandle() override { return closedCaptionHandle_.Value(); }

 private:
  ZofMetadataInfoVideo record_;
  Nullable<std::uint32_t> licenseHandle_;
  Nullable<std::uint32_t> closedCaptionHandle_;
};
