#pragma once

#include "ZovDBAbstractElement.h"

// A registered file that is not music, photo or video. Its own handle stands as its parent: the
// folder it lies in is known only from the listing it appeared in.
class ZovDBFile : public ZovDBElementDefault, public IZofDBFileSystemInfo {
 public:
  ZovDBFile(std::uint32_t handle, const XpPath& path, std::int64_t size, const XpDateTime& dateLastModified);
  // Throws ZovDBObjectNotFoundException when the object has no source row.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);

  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return 0x10000000; }
  // The last component of the path.
  XpResult GetTitle(XpString& title) override;
  bool HasFileSystemInfo() override { return true; }
  IZofDBFileSystemInfo* GetFileSystemInfo() override { return this; }
  std::uint32_t GetParentHandle() override { return handle_; }
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;

  XpPath GetPath() const override { return path_; }
  std::int64_t GetSize() const override { return size_; }
  // Not read for plain files: always invalid.
  XpDateTime GetDateCreated() const override { return XpDateTime(); }
  XpDateTime GetDateLastModified() const override { return dateLastModified_; }

 protected:
  // The source row of the object: path, size and date last modified, from the view or the table.
  template <typename Element>
  static XpSharedPtr<IZofDBElement> CreateFrom(const char* sql, IZovDBSQLiteConnection& connection,
                                               std::int64_t objectId, ZofObjectHandleStocker& handles);

 private:
  std::uint32_t handle_;
  XpPath path_;
  std::int64_t size_;
  XpDateTime dateLastModified_;
};

// The license file of a video; it has no title (DbContentWithoutTitle).
class ZovDBLicense : public ZovDBFile {
 public:
  using ZovDBFile::ZovDBFile;
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);
  std::uint32_t GetObjectType() override { return 0x10004000; }
  XpResult GetTitle(XpString& title) override;
};

// The closed-caption file of a video; it has no title (DbContentWithoutTitle).
class ZovDBClosedCaption : public ZovDBFile {
 public:
  using ZovDBFile::ZovDBFile;
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);
  std::uint32_t GetObjectType() override { return 0x10000401; }
  XpResult GetTitle(XpString& title) override;
};
