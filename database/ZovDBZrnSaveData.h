/*
 * Declares the elements of a save-data tree: the backup itself, the folders in it and the files in
 * it. All of them extend the file-system base class and plug into it through two protected
 * overrides, one for the child count and one for the child rows. Create is the way in when just an
 * id is known: it reads the row and returns the element behind the general interface. The backup
 * type alone adds state, its metadata record; the other two inherit the base constructors
 * unchanged.
 */
#pragma once

#include "ZofMetadataInfo.h"
#include "ZovDBFileSystemObject.h"

// One save-data backup of the earlier handheld: a folder with its save-data record. Unlike a
// registered folder it reports its stored childCount as it stands.
class ZovDBZrnSaveData : public ZovDBFileSystemObject {
 public:
  ZovDBZrnSaveData(ZofObjectHandleStocker& handles, IZovDBSQLiteConnection& connection, std::int64_t objectId,
                   const XpPath& path, std::int64_t size, const XpDateTime& dateCreated,
                   const XpDateTime& dateLastModified, const ZofMetadataInfoSaveData& record);
  // Throws ZovDBObjectNotFoundException when there is no save data of the id.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return 0x20040000; }
  // True even when the record's texts are all empty, because the record is a member and exists as
  // long as the element.
  bool HasMetadataInfo() override { return true; }
  // Points into this element, so the pointer must not be deleted or used after the element is
  // gone. A change made through it alters this copy and does not by itself reach the database.
  ZofMetadataInfo* GetMetadataInfo() override { return &record_; }

 protected:
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  // Sets rowsAreElements to false on each call, whatever the caller had in it.
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;

 private:
  ZofMetadataInfoSaveData record_;
};

// A folder inside a save-data backup.
class ZovDBZrnSaveDataSubFolder : public ZovDBFileSystemObject {
 public:
  using ZovDBFileSystemObject::ZovDBFileSystemObject;
  // Reads the row through the same shared template as the file type, with a directory path.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);

  std::uint32_t GetObjectType() override { return 0x20040001; }

 protected:
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;
};

// A file inside a save-data backup: no children, and listing them is refused.
class ZovDBZrnSaveDataSubFile : public ZovDBFileSystemObject {
 public:
  using ZovDBFileSystemObject::ZovDBFileSystemObject;
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                           ZofObjectHandleStocker& handles);

  // Begins with 0x1004, where the codes of the two folder types begin with 0x2004.
  std::uint32_t GetObjectType() override { return 0x10040002; }

 protected:
  // Gives 0 for any id without using the connection.
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;
};
