#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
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

// Names kept back to back in a few blocks instead of a string each (a string's own record and
// its 64-unit buffer cost ten times what a short name does): a name whose units all fit a byte
// takes a byte a unit, any other name two. Names are kept until the store is cleared.
class ZofNameStore {
 public:
  // Where a name is and its length in units; the high bit marks a name of two bytes a unit.
  struct Ref {
    std::uint32_t at = 0;
    std::uint32_t units = 0;
  };

  ZofNameStore() = default;
  ZofNameStore(const ZofNameStore& other);
  ZofNameStore& operator=(const ZofNameStore& other);
  ZofNameStore(ZofNameStore&& other) noexcept = default;
  ZofNameStore& operator=(ZofNameStore&& other) noexcept = default;

  Ref Add(std::u16string_view name);
  XpString Get(Ref ref) const;
  static std::size_t Length(Ref ref) { return ref.units & ~kWide; }
  // As CompareNoCase of the names' texts (each unit folded by towlower).
  int CompareNoCase(Ref a, Ref b) const;
  int CompareNoCase(Ref a, std::u16string_view b) const;
  bool Equals(Ref a, std::u16string_view b) const;
  // The same for equal names, however each is kept.
  std::size_t Hash(Ref ref) const;
  static std::size_t Hash(std::u16string_view name);
  // Calls f with the name's units: a std::basic_string_view of unsigned char or of char16_t.
  template <typename F>
  decltype(auto) Visit(Ref ref, F&& f) const {
    const char* at = blocks_[ref.at >> kOffsetBits].get() + (ref.at & kOffsetMask);
    if (ref.units & kWide) {
      return f(std::u16string_view(reinterpret_cast<const char16_t*>(at), Length(ref)));
    }
    return f(std::basic_string_view<unsigned char>(reinterpret_cast<const unsigned char*>(at), Length(ref)));
  }
  void Clear();
  // Bytes taken by the blocks.
  std::size_t Capacity() const;

 private:
  static constexpr std::uint32_t kWide = 0x80000000u;
  // A block holds at most 64 KiB (a longer name has one of its own): a name's place is its block's
  // number and its offset in it.
  static constexpr std::uint32_t kOffsetBits = 16;
  static constexpr std::uint32_t kOffsetMask = (1u << kOffsetBits) - 1;
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    char* get() const { return bytes.get(); }
  };
  char* Place(std::size_t bytes, std::size_t align, std::uint32_t* at);

  std::vector<Block> blocks_;
  std::size_t used_ = 0;  // in the last block
};

// The entries of a listing, kept compactly (a listing of 200,000 files takes about 50 bytes a file):
// the names in a ZofNameStore, the times and the size in a record, the records in blocks that
// never move (no copy of the whole list as it grows). Entries are read as ZofFolderEntry values,
// made when asked for.
class ZofFolderEntryList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ZofFolderEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ZofFolderEntry;
    const_iterator() = default;
    const_iterator(const ZofFolderEntryList* list, std::size_t at) : list_(list), at_(at) {}
    ZofFolderEntry operator*() const { return (*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    const ZofFolderEntryList* list_ = nullptr;
    std::size_t at_ = 0;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  ZofFolderEntryList() = default;
  ZofFolderEntryList(std::initializer_list<ZofFolderEntry> entries);

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  ZofFolderEntry operator[](std::size_t i) const;
  ZofFolderEntry front() const { return (*this)[0]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  // Entry i's name alone.
  XpString Name(std::size_t i) const { return names_.Get(records_[i].name); }

  void push_back(const ZofFolderEntry& entry);
  void emplace_back(const XpDateTime& firstTime, const XpDateTime& secondTime, const XpString& name,
                    std::uint32_t sizeLow, std::uint32_t sizeHigh);
  // Gives back all it took.
  void clear();
  // Keeps the entries for which drop answers false, in their order.
  void EraseIf(const std::function<bool(const ZofFolderEntry&)>& drop);
  // Ascending by name ignoring case (ZofFolderEntryNameLess); not stable.
  void SortByName();
  // By the second time, later first; not stable.
  void SortByDate();
  // The first entry named so ignoring case; npos when none.
  std::size_t Find(std::u16string_view name) const;
  // The name's units folded as CompareNoCase folds them: equal keys for names equal but for case.
  std::u32string FoldedName(std::size_t i) const;

 private:
  struct Record {
    // Day numbers of the two times; NaN for an invalid time.
    double firstTime;
    double secondTime;
    std::uint64_t size;
    ZofNameStore::Ref name;
  };
  static double DayOf(const XpDateTime& time);
  static XpDateTime TimeOf(double day);

  std::deque<Record> records_;
  ZofNameStore names_;
};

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
  // When set, the listable files are counted here instead of listed (the files list is not used):
  // a count needs no name kept.
  std::size_t* fileCount = nullptr;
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
// The first entry named so ignoring case, else an empty entry (no name, invalid times, size 0).
ZofFolderEntry ZofFindFolderEntry(const ZofFolderEntryList& list, const XpString& name);

// ZofFindFolderEntry for many names in one listing: the names are indexed on the first look-up, so
// that a folder of thousands of files is not walked once per file. The list must outlive it unchanged.
class ZofFolderEntryIndex {
 public:
  explicit ZofFolderEntryIndex(const ZofFolderEntryList& list) : list_(list) {}
  ZofFolderEntryIndex(const ZofFolderEntryIndex&) = delete;
  ZofFolderEntryIndex& operator=(const ZofFolderEntryIndex&) = delete;
  ZofFolderEntry Find(const XpString& name) const;

 private:
  const ZofFolderEntryList& list_;
  mutable std::unordered_map<std::u32string, std::size_t> byName_;
  mutable bool built_ = false;
};
