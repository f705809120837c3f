#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "IZofAborter.h"
#include "XpDateTime.h"
#include "XpPath.h"
#include "XpResult.h"
#include "ZofExcludedFolderChecker.h"

// Name and flags of one directory entry.
class ZofFileSystemInfo {
 public:
  static constexpr std::uint32_t kDirectory = 0x1;
  static constexpr std::uint32_t kHidden = 0x2;

  ZofFileSystemInfo(const XpString& name, std::uint32_t flags) : name_(name), flags_(flags) {}
  // From a path: its last component, its kind and whether it is hidden.
  explicit ZofFileSystemInfo(const XpPath& path);
  virtual ~ZofFileSystemInfo() = default;

  const XpString& GetName() const { return name_; }
  std::uint32_t GetFlags() const { return flags_; }
  // Hidden entries, names beginning with '.' and files named "thumbs.db" (any case) are not listed.
  bool IsListable() const;

 private:
  XpString name_;
  std::uint32_t flags_;
};

// One listed entry. A folder's name ends with '/' and its size is all ones; a folder's first time
// is its creation time and the second its last write, a file's the other way round. Times are the
// calendar reading in UTC.
class ZofFolderEntry {
 public:
  ZofFolderEntry() = default;
  ZofFolderEntry(const XpDateTime& firstTime, const XpDateTime& secondTime, const XpString& name, std::uint32_t sizeLow,
                 std::uint32_t sizeHigh)
      : name_(name), firstTime_(firstTime), secondTime_(secondTime), sizeLow_(sizeLow), sizeHigh_(sizeHigh) {}
  ZofFolderEntry(const ZofFolderEntry& other) { CopyConstruct(other); }
  ZofFolderEntry& operator=(const ZofFolderEntry& other) { return Assign(other); }
  ~ZofFolderEntry() = default;

  ZofFolderEntry& Assign(const ZofFolderEntry& other) {
    name_ = other.name_;
    firstTime_ = other.firstTime_;
    secondTime_ = other.secondTime_;
    sizeLow_ = other.sizeLow_;
    sizeHigh_ = other.sizeHigh_;
    return *this;
  }
  void CopyConstruct(const ZofFolderEntry& other) { Assign(other); }

  const XpString& GetName() const { return name_; }
  const XpDateTime& GetFirstTime() const { return firstTime_; }
  const XpDateTime& GetSecondTime() const { return secondTime_; }
  std::uint32_t GetSizeLow() const { return sizeLow_; }
  std::uint32_t GetSizeHigh() const { return sizeHigh_; }
  std::uint64_t GetSize() const { return (static_cast<std::uint64_t>(sizeHigh_) << 32) | sizeLow_; }
  bool IsFolder() const { return sizeLow_ == 0xFFFFFFFFu && sizeHigh_ == 0xFFFFFFFFu; }

 private:
  XpString name_;
  XpDateTime firstTime_;
  XpDateTime secondTime_;
  std::uint32_t sizeLow_ = 0;
  std::uint32_t sizeHigh_ = 0;
};

using ZofFolderEntryList = std::vector<ZofFolderEntry>;

// The excluded-folder checker and the optional aborter of a listing.
struct ZofFolderFilter {
  const ZofExcludedFolderChecker* checker = nullptr;  // null excludes nothing
  IZofAborter* aborter = nullptr;
  // Entries whose kind the listing itself tells (plain files and folders) come with their names
  // only, unread: no times, size 0. For walks that only count or look for names.
  bool namesOnly = false;
  // When set, collects the names of entries that could not be read for another reason than being
  // gone (EACCES, EIO, ELOOP..., or a link whose target is not proven gone): they are left out of
  // the lists, yet they may still be there.
  std::vector<XpString>* unread = nullptr;
};

// Lists the listable sub-folders and files of a folder (either list may be null: that kind is
// not collected). A link to a folder is listed as a folder, unless it leads back to the folder
// itself or to a folder above it in the path (a walk down would never end). 0x8004 for an empty path or an excluded
// folder, 0x811A when the folder's volume cannot be reached (asked of the process-wide availability checker first),
// 0x8002 when the aborter stops it (entries found so far stay), else the mapped system error (also
// when reading the folder failed part-way: the lists are not the whole folder).
XpResult ZofEnumerateFolder(const XpPath& path, const ZofFolderFilter& filter, ZofFolderEntryList* folders,
                            ZofFolderEntryList* files);
// Creation time, last-write time (UTC calendar readings) and size of one file or folder; each
// output may be null.
XpResult ZofGetFileInfo(const XpPath& path, XpDateTime* creation, XpDateTime* lastWrite, std::uint64_t* size);
// Ascending by name, ignoring case; not stable.
bool ZofFolderEntryNameLess(const ZofFolderEntry& a, const ZofFolderEntry& b);
void ZofSortFolderEntriesByName(ZofFolderEntryList& list);
// By the second time, later first; not stable.
void ZofSortFolderEntriesByDate(ZofFolderEntryList& list);
// The first entry named so ignoring case, else a process-wide empty entry.
const ZofFolderEntry& ZofFindFolderEntry(const ZofFolderEntryList& list, const XpString& name);

// ZofFindFolderEntry for many names in one listing: the names are indexed on the first look-up, so
// that a folder of thousands of files is not walked once per file. The list must outlive it unchanged.
class ZofFolderEntryIndex {
 public:
  explicit ZofFolderEntryIndex(const ZofFolderEntryList& list) : list_(list) {}
  ZofFolderEntryIndex(const ZofFolderEntryIndex&) = delete;
  ZofFolderEntryIndex& operator=(const ZofFolderEntryIndex&) = delete;
  const ZofFolderEntry& Find(const XpString& name) const;

 private:
  const ZofFolderEntryList& list_;
  mutable std::unordered_map<std::u32string, const ZofFolderEntry*> byName_;
  mutable bool built_ = false;
};
