#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "IZofDBElement.h"
#include "XpDateTime.h"
#include "XpPath.h"
#include "XpSharedPtr.h"
#include "ZofFolderListing.h"
#include "ZovDBAbstractElement.h"

class ZovDBAccessorFileSystem;

// A folder's children as its listing orders them, names only (a few bytes an entry beyond the
// names), for the pages a console reads of it: sub-folders first, then the files that give an
// element, each newest first.
struct ZovFSFolderListing {
  ZofNameStore names;
  std::vector<ZofNameStore::Ref> entries;
  std::size_t folders = 0;   // the first entries are the sub-folders
  std::int32_t visible = 0;  // what counting answers: every visible entry, also one giving no element
  XpString Name(std::size_t i) const { return names.Get(entries[i]); }
  std::size_t Bytes() const { return names.Capacity() + entries.capacity() * sizeof(entries[0]); }
};

// A folder below the per-account application folders, answered from the disk. Its handle is a
// path entry of the browser core's handle table; the accessor that made it outlives it.
class ZovFSFolder : public IZofDBElement, public IZofDBFileSystemInfo, public IZovDBRangedListing {
 public:
  ZovFSFolder(ZovDBAccessorFileSystem& accessor, std::uint32_t handle, const XpPath& path,
              const XpDateTime& dateCreated, const XpDateTime& dateLastModified);

  static XpSharedPtr<IZofDBElement> CreateShared(ZovDBAccessorFileSystem& accessor, std::uint32_t handle,
                                                 const XpPath& path, const XpDateTime& dateCreated,
                                                 const XpDateTime& dateLastModified);

  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return 0x20000000; }
  // The last component without its extension.
  XpResult GetTitle(XpString& title) override;
  bool HasFileSystemInfo() override { return true; }
  IZofDBFileSystemInfo* GetFileSystemInfo() override { return this; }
  // Strictly below one of the accessor's root folders.
  bool HasParent() override;
  // The parent folder's handle (issued when it has none), 0 without a parent.
  std::uint32_t GetParentHandle() override;
  XpResult CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count,
                                 IZofAborter* aborter) override;
  // DbInvalidArgument without an aborter; the listing's error. Builds no element.
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                     ZofDBElementList& children, IZofAborter* aborter,
                                     const std::vector<std::int32_t>& sortCodes) override;
  // Sub-folders, then files, each newest first; 0x8004 without an aborter, 0x8002 when aborted,
  // 0x8000 when a child gets no handle.
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const std::vector<std::int32_t>& sortCodes) override;
  // Appends children first .. first + count - 1 of what EnumerateChildren lists, building elements
  // for those alone from the listing the accessor keeps for the folder's pages. Each is looked at
  // on the disk as it is built: one gone, of another kind or leading out of the fixed folders since
  // the listing makes the folder listed again (once; then it is left out). Errors as
  // EnumerateChildren's, 0x8004 also for a negative window; nothing is appended on an error.
  XpResult EnumerateChildrenRange(const IZofCapabilityInformation& caps, std::int32_t first, std::int32_t count,
                                  ZofDBElementList& children, IZofAborter* aborter,
                                  const std::vector<std::int32_t>& sortCodes) override;
  bool HasMetadataInfo() override { return false; }
  ZofMetadataInfo* GetMetadataInfo() override;
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;
  // A folder: everything listable below it (0x8004 without an aborter, 0x8002 when aborted);
  // a file: its size.
  virtual XpResult GetTotalSize(std::int64_t* size, IZofAborter* aborter);

  XpPath GetPath() const override { return path_; }
  // The total size, errors ignored.
  std::int64_t GetSize() const override;
  XpDateTime GetDateCreated() const override { return dateCreated_; }
  XpDateTime GetDateLastModified() const override { return dateLastModified_; }

  // File-system elements made, and whole folder listings read for pages and counts, since start.
  static std::uint64_t ElementsMadeForTesting();
  static std::uint64_t PageListingsForTesting();

 protected:
  ZovDBAccessorFileSystem& accessor_;

 private:
  // The listing the pages read: the accessor's kept one while the folder stands as it was listed
  // (unless fresh is asked), else a new one.
  XpResult ListForPages(IZofAborter* aborter, bool fresh, std::shared_ptr<const ZovFSFolderListing>* listing);

  std::uint32_t handle_;
  XpPath path_;
  XpDateTime dateLastModified_;
  XpDateTime dateCreated_;
};

class ZovFSFile : public ZovFSFolder {
 public:
  ZovFSFile(ZovDBAccessorFileSystem& accessor, std::uint32_t handle, const XpPath& path, const XpDateTime& dateCreated,
            const XpDateTime& dateLastModified, std::uint64_t size)
      : ZovFSFolder(accessor, handle, path, dateCreated, dateLastModified), size_(size) {}

  std::uint32_t GetObjectType() override { return 0x10000000; }
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const std::vector<std::int32_t>& sortCodes) override;
  XpResult EnumerateChildrenRange(const IZofCapabilityInformation&, std::int32_t, std::int32_t, ZofDBElementList&,
                                  IZofAborter*, const std::vector<std::int32_t>&) override {
    return XP_S_OK;
  }
  XpResult GetTotalSize(std::int64_t* size, IZofAborter* aborter) override;
  std::int64_t GetSize() const override { return static_cast<std::int64_t>(size_); }
  virtual XpString GetAuxText() { return XpString(); }

 private:
  std::uint64_t size_;
};

// A ".pkg" file in the package folder.
class ZovFSFileGamePackage : public ZovFSFile {
 public:
  using ZovFSFile::ZovFSFile;
  std::uint32_t GetObjectType() override { return 0x10000801; }
  // The last component with its extension.
  XpString GetPackageFileName();
};

// A file in the account's SYSTEM folder.
class ZovFSFileSystemBackup : public ZovFSFile {
 public:
  using ZovFSFile::ZovFSFile;
  std::uint32_t GetObjectType() override { return 0x10080000; }
};

// The file element for a path: a game package for a ".pkg" file (any case) in the package
// folder (any other file there gives none), a system backup inside the account's SYSTEM folder,
// else a plain file. The element stays empty when none is made.
void ZovCreateFSElement(ZovDBAccessorFileSystem& accessor, const XpPath& path, XpSharedPtr<IZofDBElement>& element,
                        std::uint32_t handle, const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                        std::uint64_t size);
