#pragma once

#include "ZovDBAbstractElement.h"

// An element with a file or folder on disk: path, size and the two dates as stored.
class ZovDBFileSystemObject : public ZovDBAbstractElement, public IZofDBFileSystemInfo {
 public:
  ZovDBFileSystemObject(ZofObjectHandleStocker& handles, IZovDBSQLiteConnection& connection, const XpString& title,
                        std::int64_t objectId, const XpPath& path, std::int64_t size, const XpDateTime& dateCreated,
                        const XpDateTime& dateLastModified);

  bool HasFileSystemInfo() override { return true; }
  IZofDBFileSystemInfo* GetFileSystemInfo() override { return this; }

  XpPath GetPath() const override { return path_; }
  std::int64_t GetSize() const override { return size_; }
  XpDateTime GetDateCreated() const override { return dateCreated_; }
  XpDateTime GetDateLastModified() const override { return dateLastModified_; }

 private:
  XpPath path_;
  std::int64_t size_;
  XpDateTime dateCreated_;
  XpDateTime dateLastModified_;
};

// A registered folder; lists its related children by id.
class ZovDBFolder : public ZovDBFileSystemObject {
 public:
  using ZovDBFileSystemObject::ZovDBFileSystemObject;
  // Throws ZovDBObjectNotFoundException when the object has no source row.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return 0x20000000; }
  // A window builds only its own children, from the folder's ids kept (8 bytes a child) until the
  // database changes.
  bool ListingIsRows() const override { return true; }

 protected:
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;
  std::string KeptListingKey(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) override;
};

// The title and source row of an object.
struct ZovDBSourceRow {
  XpString title;
  XpPath path;
  std::int64_t size;
  XpDateTime dateCreated;
  XpDateTime dateLastModified;
};
// ZovDBObjectNotFoundException when the object has no source row.
ZovDBSourceRow ZovDBReadSourceRow(IZovDBSQLiteConnection& connection, std::int64_t objectId, std::int32_t pathKind);

// A file-system element of the given class over the object's source row.
template <typename Element>
XpSharedPtr<IZofDBElement> ZovDBCreateFromSourceRow(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                    ZofObjectHandleStocker& handles, std::int32_t pathKind) {
  const ZovDBSourceRow source = ZovDBReadSourceRow(connection, objectId, pathKind);
  return XpSharedPtr<IZofDBElement>(new Element(handles, connection, source.title, objectId, source.path, source.size,
                                                source.dateCreated, source.dateLastModified));
}

// The stored childCount of an object; ZovDBObjectNotFoundException when it has no row.
std::int32_t ZovDBReadChildCount(IZovDBSQLiteConnection& connection, std::int64_t objectId);
// The children related under an object, one id and type per row; sqlSuffix ends the statement.
ZovDBRowCursor ZovDBQueryRelatedChildren(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                         const std::string& sqlSuffix = std::string());
