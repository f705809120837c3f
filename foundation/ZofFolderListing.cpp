/*
 * Lists the entries of one folder, reads the details of single paths, and keeps listed entries in
 * a compact form that can be sorted and searched by name. ZofEnumerateFolder checks the volume,
 * opens the folder, filters each entry by name and kind, and appends it to the caller's lists or
 * adds it to a count. It also notes the folder in a lock-protected store shared by the process,
 * which lets ZofGetFileInfo skip the volume check for files in it. A ZofFolderEntryList holds
 * small records whose names live in a ZofNameStore and are reached through references, so a record
 * means nothing without its own store. Sorting, searching and the index share one case folding and
 * therefore agree on which names are equal.
 */
#include "ZofFolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "XpFile.h"
#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "XpMountTable.h"
#include "XpTextConv.h"

namespace {

// Each unit as CompareNoCase folds it: two names compare equal exactly when their keys are equal.
template <typename Unit>
std::u32string FoldedKey(std::basic_string_view<Unit> name) {
  // Folding goes unit by unit, so the key is as long as the name. towlower follows the current C
  // locale, so keys are comparable only if they were made under the same one.
  std::u32string key(name.size(), U'\0');
  for (std::size_t i = 0; i < name.size(); ++i) key[i] = static_cast<char32_t>(std::towlower(name[i]));
  return key;
}

// Units of either width compare as the UTF-16 units they are.
template <typename A, typename B>
int CompareNoCase(std::basic_string_view<A> a, std::basic_string_view<B> b) {
  // The first unit that differs after folding decides; if there is none, the shorter name comes
  // first. "abc" against "ABD" gives -1 at the third unit, and "AB" against "abc" gives -1 by
  // length.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const wint_t x = std::towlower(a[i]), y = std::towlower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A string literal cannot deduce the template's unit type, so this overload lets callers such as
// IsListable pass one.
int CompareNoCase(std::u16string_view a, std::u16string_view b) { return CompareNoCase<char16_t, char16_t>(a, b); }

bool RootReachable(const XpPath& path) { return XpGetFileAvailableChecker().IsAvailable(path.GetRoot().GetString()); }

// Folders whose local volume answered when they were listed. A file read right after its folder's
// listing skips the volume check (a root lookup and a probe per file); should its own stat fail, the
// check runs then, so a volume removed meanwhile is still reported as such. All are forgotten by the
// first listing after a mount or an unmount, or under another checker; network volumes (whose stat
// may hang) are never remembered.
class ListedFolders {
 public:
  void Remember(const std::string& folder, const XpFileAvailableChecker* checker) {
    // A changed generation or another checker makes the remembered answers worthless, so the whole
    // list goes before the new folder is added.
    const std::uint64_t generation = XpMountTableGeneration();
    std::lock_guard<std::mutex> hold(lock_);
    if (checker != checker_ || generation != generation_) {
      folders_.clear();
      checker_ = checker;
      generation_ = generation;
    }
    // A folder already held keeps its place, so eviction follows the order in which folders were
    // first remembered, not their latest listing.
    for (const std::string& known : folders_)
      if (known == folder) return;
    // With 16 folders held, adding a 17th drops the oldest, which only costs its files a volume
    // check.
    if (folders_.size() == kCapacity) folders_.pop_front();
    folders_.push_back(folder);
  }

  void Forget(const std::string& folder) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      if (*it == folder) {
        folders_.erase(it);
        return;
      }
    }
  }

  bool Holds(std::string_view folder, const XpFileAvailableChecker* checker) {
    std::lock_guard<std::mutex> hold(lock_);
    // Answers given by another checker do not count. The mount generation is not compared here;
    // Remember does that at the next listing.
    if (checker != checker_) return false;
    // Newest first: the folder being worked on was listed last, or nearly so.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it)
      if (*it == folder) return true;
    return false;
  }

 private:
  // Enough for a reader that trails the listing walk by a few folders.
  static constexpr size_t kCapacity = 16;
  std::mutex lock_;
  const XpFileAvailableChecker* checker_ = nullptr;
  std::uint64_t generation_ = 0;
  std::deque<std::string> folders_;
};

ListedFolders& RecentlyListed() {
  static ListedFolders* const listed = new ListedFolders();  // never destroyed: used at exit
  return *listed;
}

std::string_view FolderOf(const std::string& native) {
  // The result must be spelled as ZofEnumerateFolder remembers folders, without a trailing slash:
  // "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty view. The view
  // points into native and must not outlive it.
  const size_t slash = native.rfind('/');
  if (slash == std::string::npos) return {};
  return std::string_view(native).substr(0, slash == 0 ? 1 : slash);
}

// A listing that cannot start: the folder is missing, not a file.
XpResult ListingFailure(int err) { return err == ENOENT ? XP_E_PATH_NOT_FOUND : XpSystemErrorToResult(err); }

struct EntryTimes {
  struct timespec creation, lastWrite;
  std::uint64_t size;
  bool isDirectory;
  dev_t device;
  ino_t inode;
};

// folder: the folder the name is in, for the test hook; empty for a name that is a whole path.
bool StatEntry(int directoryFd, const char* name, EntryTimes* out, const std::string& folder = std::string()) {
  // An armed fault makes the call fail just as the system call would, with errno set, so callers
  // handle both alike.
  if (XpPathFaultArmed()) {
    if (const int fault = XpPathFaultFollowing(folder.empty() ? name : folder + (folder == "/" ? "" : "/") + name)) {
      errno = fault;
      return false;
    }
  }
  struct statx info;
  // The flags are 0, so a symbolic link is followed: kind, size, times, device and inode are those
  // of its target, and a dangling link fails.
  if (statx(directoryFd, name, 0, STATX_BTIME | STATX_MTIME | STATX_SIZE | STATX_TYPE | STATX_INO, &info) != 0)
    return false;
  out->device = makedev(info.stx_dev_major, info.stx_dev_minor);
  out->inode = info.stx_ino;
  out->lastWrite = {info.stx_mtime.tv_sec, static_cast<long>(info.stx_mtime.tv_nsec)};
  // Not every file system records a creation time; stx_mask tells whether it was filled in, and
  // the last write time stands in when it was not.
  out->creation = (info.stx_mask & STATX_BTIME)
                      ? timespec{info.stx_btime.tv_sec, static_cast<long>(info.stx_btime.tv_nsec)}
                      : out->lastWrite;
  out->isDirectory = S_ISDIR(info.stx_mode);
  out->size = out->isDirectory ? 0 : info.stx_size;
  return true;
}

bool IsSymbolicLink(int directoryFd, const dirent* entry) {
  // Some file systems leave d_type as DT_UNKNOWN, and only then is a stat that does not follow
  // links needed.
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_LNK;
  struct stat info;
  return fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// A link whose target is gone, as opposed to one whose target could not be looked at.
bool LeadsNowhere(const std::string& link) {
  const XpPathProbe found = XpProbePath(XpPathFromNative(link));
  return found == XpPathProbe::kGone || found == XpPathProbe::kOther;
}

// The folders a walk passed through to reach the path: the path itself and each folder above it.
class FoldersOnTheWay {
 public:
  explicit FoldersOnTheWay(std::string path) : path_(std::move(path)) {}

  bool Holds(dev_t device, ino_t inode) {
    // The folders are read at the first question, so a listing without links to folders never pays
    // for these stat calls.
    if (!read_) Read();
    for (const auto& [d, i] : folders_)
      if (d == device && i == inode) return true;
    return false;
  }

 private:
  void Read() {
    read_ = true;
    // For "/a/b" the prefixes are "/", "/a" and "/a/b". stat follows links as StatEntry does, so
    // both sides compare the identity of the real folder; a prefix that cannot be read is left
    // out.
    for (size_t end = path_.find('/');; end = path_.find('/', end + 1)) {
      const std::string prefix = end == std::string::npos ? path_ : path_.substr(0, end == 0 ? 1 : end);
      struct stat info;
      if (!prefix.empty() && stat(prefix.c_str(), &info) == 0) folders_.emplace_back(info.st_dev, info.st_ino);
      if (end == std::string::npos) break;
    }
  }

  std::string path_;
  bool read_ = false;
  std::vector<std::pair<dev_t, ino_t>> folders_;
};

}  // namespace

namespace {

bool Listable(const XpString& name, bool isFolder) {
  const bool hidden = name.GetLength() > 0 && name[0] == u'.';
  // Goes through ZofFileSystemInfo so that the rule for listable names stands in one place,
  // IsListable.
  return ZofFileSystemInfo(name,
                           (isFolder ? ZofFileSystemInfo::kDirectory : 0) | (hidden ? ZofFileSystemInfo::kHidden : 0))
      .IsListable();
}

// The same answer from the name as the system gives it: an ASCII name is its own text, and one that
// does not begin with "." and cannot be "thumbs.db" is listable without being made a text first.
bool ListableNative(const char* name, bool isFolder) {
  if (name[0] == '.') return false;
  std::size_t length = 0;
  bool ascii = true;
  for (; name[length] != '\0'; ++length) ascii = ascii && static_cast<unsigned char>(name[length]) < 0x80;
  // "thumbs.db" has 9 characters, so an ASCII file name of another length cannot be it. "a.txt" is
  // accepted here, while "notes.txt", also 9 long, takes the full check below.
  if (ascii && (isFolder || length != 9)) return true;
  return Listable(XpPathFromNative(name), isFolder);
}

}  // namespace

ZofFileSystemInfo::ZofFileSystemInfo(const XpPath& path)
    : name_(path.GetFileName()),
      flags_((path.GetKind() == XP_PATH_KIND_DIRECTORY ? kDirectory : 0) |
             (XpIsHidden(path.GetString()) ? kHidden : 0)) {}

bool ZofFileSystemInfo::IsListable() const {
  if (flags_ & kHidden) return false;
  if (name_.GetLength() > 0 && name_[0] == u'.') return false;
  // Only a file is refused by this name, in any case such as "Thumbs.DB"; a folder called the same
  // is listable.
  if (!(flags_ & kDirectory) && CompareNoCase(name_.View(), u"thumbs.db") == 0) return false;
  return true;
}

// Appends to the lists and adds to the count without clearing them first. After an abort or a read
// error the entries collected so far remain, so the caller must look at the result before taking
// them for the whole folder.
XpResult ZofEnumerateFolder(const XpPath& path, const ZofFolderFilter& filter, ZofFolderEntryList* folders,
                            ZofFolderEntryList* files) {
  if (path.GetString().IsEmpty()) return XP_E_INVALIDARG;
  XpFileAvailableChecker& checker = XpGetFileAvailableChecker();
  const XpString root = path.GetRoot().GetString();
  std::string native = XpPathToNative(path.GetString());
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  // The volume is asked before the folder is opened. When it does not answer, the folder is
  // forgotten too, so that ZofGetFileInfo goes back to checking the volume for files in it.
  if (!checker.IsAvailable(root)) {
    RecentlyListed().Forget(native);
    return XP_E_UNREACHABLE;
  }
  if (filter.checker && filter.checker->IsExcluded(path)) return XP_E_INVALIDARG;
  if (const int fault = XpPathFaultFollowing(native)) return ListingFailure(fault);
  DIR* find = opendir(native.c_str());
  if (!find) return ListingFailure(errno);
  // Reached only after opendir succeeded, so a folder that could not be opened is not remembered.
  if (!checker.IsNetworkPath(root)) RecentlyListed().Remember(native, &checker);
  FoldersOnTheWay above(native);
  XpResult result = XP_S_OK;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Without this reset, an errno left by work on the previous entry would turn a complete
    // listing into a failure.
    errno = 0;
    const dirent* found = readdir(find);
    if (!found) {
      // The end, or a folder that could not be read on: a part of it is no listing of it.
      if (errno != 0) result = XpSystemErrorToResult(errno);
      break;
    }
    // Asked once per entry, so an abort takes effect before the next entry is handled.
    if (filter.aborter && filter.aborter->IsAborted()) {
      result = XP_E_ABORT;
      break;
    }
    // A kind that is not collected, or a name-only entry, needs no reading of the entry.
    if (found->d_type == DT_DIR || found->d_type == DT_REG) {
      // Links and entries of unknown kind do not come this way: whether they are folders or files
      // is known only after StatEntry.
      const bool isFolder = found->d_type == DT_DIR;
      const bool counted = !isFolder && filter.fileCount;
      if (!(isFolder ? folders : files) && !counted) continue;
      // A file count takes precedence over the file list: when it is set, files are counted and
      // not collected, here as well as after StatEntry.
      if (filter.namesOnly && counted) {
        if (ListableNative(found->d_name, false)) ++*filter.fileCount;
        continue;
      }
      if (filter.namesOnly) {
        const XpString name = XpPathFromNative(found->d_name);
        if (!Listable(name, isFolder)) continue;
        if (isFolder && filter.checker && filter.checker->IsExcluded(path.Append(name, XP_PATH_KIND_DIRECTORY)))
          continue;
        // A folder's name carries a trailing "/" and its size halves are all ones, in this branch
        // and in the one with times. The times stay empty because the entry was not read.
        if (isFolder) {
          folders->emplace_back(XpDateTime(), XpDateTime(), name + u"/", 0xFFFFFFFFu, 0xFFFFFFFFu);
        } else {
          files->emplace_back(XpDateTime(), XpDateTime(), name, 0u, 0u);
        }
        continue;
      }
    }
    EntryTimes times;
    // An entry that vanished or a dangling link has nothing to list; one that cannot be looked at
    // may still be there, a link whose target's folder does not answer too.
    if (!StatEntry(dirfd(find), found->d_name, &times, native)) {
      // Taken from errno at once, since the link checks below make system calls that may overwrite
      // it.
      const bool missing = errno == ENOENT || errno == ENOTDIR;
      // An entry goes unreported only when it is surely gone: it is missing and is either no link
      // or a link that leads nowhere. A file deleted since readdir is dropped silently, whereas
      // one refused with EACCES is added to unread.
      if (filter.unread && !(missing && (!IsSymbolicLink(dirfd(find), found) ||
                                         LeadsNowhere(native == "/" ? "/" + std::string(found->d_name)
                                                                    : native + "/" + found->d_name)))) {
        filter.unread->push_back(XpPathFromNative(found->d_name));
      }
      continue;
    }
    const XpString name = XpPathFromNative(found->d_name);
    // The name is judged after the stat because the answer depends on the kind, which for a link
    // is that of its target.
    if (!Listable(name, times.isDirectory)) continue;
    if (times.isDirectory) {
      if (!folders) continue;
      // A link back to a folder the walk came through would make a scan go round for ever.
      if (IsSymbolicLink(dirfd(find), found) && above.Holds(times.device, times.inode)) continue;
      if (filter.checker && filter.checker->IsExcluded(path.Append(name, XP_PATH_KIND_DIRECTORY))) continue;
      folders->emplace_back(XpDateTimeFromFileTimeUtc(times.creation), XpDateTimeFromFileTimeUtc(times.lastWrite),
                            name + u"/", 0xFFFFFFFFu, 0xFFFFFFFFu);
    } else if (filter.fileCount) {
      ++*filter.fileCount;
    } else if (files) {
      // Files store the last write time first and the creation time second, the reverse of
      // folders. The size is split into halves: 5368709120 bytes become low 1073741824 and high 1.
      files->emplace_back(XpDateTimeFromFileTimeUtc(times.lastWrite), XpDateTimeFromFileTimeUtc(times.creation), name,
                          static_cast<std::uint32_t>(times.size), static_cast<std::uint32_t>(times.size >> 32));
    }
  }
  // The loop is left only by break, so the end, an abort and a read error all close the folder
  // here.
  closedir(find);
  return result;
}

// Reads the details of one path, following links. Each output may be null, and none is written
// unless the result is XP_S_OK.
XpResult ZofGetFileInfo(const XpPath& path, XpDateTime* creation, XpDateTime* lastWrite, std::uint64_t* size) {
  XpString text = path.GetString();
  // The separator has to go, or FolderOf would take "/a/b/" for something inside "/a/b" instead of
  // "/a". The length test keeps the root "/" whole.
  if (path.GetKind() == XP_PATH_KIND_DIRECTORY && text.GetLength() > 1) XpPathRemoveTrailingSeparator(text);
  const std::string native = XpPathToNative(text);
  // For a path in a recently listed folder the volume check is put off until the stat fails.
  const bool listed = !native.empty() && RecentlyListed().Holds(FolderOf(native), &XpGetFileAvailableChecker());
  if (!listed && !RootReachable(path)) return XP_E_UNREACHABLE;
  if (text.IsEmpty()) return XP_E_INVALIDARG;
  EntryTimes times;
  if (!StatEntry(AT_FDCWD, native.c_str(), &times)) {
    // The late volume check can change errno, which XpLastSystemErrorToResult depends on, so the
    // stat's own error is kept and put back.
    const int failure = errno;
    if (listed && !RootReachable(path)) return XP_E_UNREACHABLE;
    errno = failure;
    const XpResult mapped = XpLastSystemErrorToResult();
    // A failed stat must not come back as success, even if its error maps to XP_S_OK.
    return mapped == XP_S_OK ? XP_E_INVALIDARG : mapped;
  }
  if (creation) *creation = XpDateTimeFromFileTimeUtc(times.creation);
  if (lastWrite) *lastWrite = XpDateTimeFromFileTimeUtc(times.lastWrite);
  if (size) *size = times.size;
  return XP_S_OK;
}

bool ZofFolderEntryNameLess(const ZofFolderEntry& a, const ZofFolderEntry& b) {
  // Strictly less, as std::sort requires: names that differ only in case are equal, and neither
  // comes before the other.
  return CompareNoCase(a.GetName().View(), b.GetName().View()) < 0;
}

void ZofSortFolderEntriesByName(ZofFolderEntryList& list) { list.SortByName(); }

void ZofSortFolderEntriesByDate(ZofFolderEntryList& list) { list.SortByDate(); }

ZofFolderEntry ZofFindFolderEntry(const ZofFolderEntryList& list, const XpString& name) {
  // No match gives a default-constructed entry, not an error.
  const std::size_t found = list.Find(name.View());
  return found == ZofFolderEntryList::npos ? ZofFolderEntry() : list[found];
}

ZofFolderEntry ZofFolderEntryIndex::Find(const XpString& name) const {
  // Built at the first lookup and then kept, so entries added, erased or sorted in the list
  // afterwards are not reflected. That first call fills the members without a lock, although the
  // method is const.
  if (!built_) {
    byName_.reserve(list_.size());
    // The first of names equal but for case, as the walk finds it.
    for (std::size_t i = 0; i < list_.size(); ++i) byName_.emplace(list_.FoldedName(i), i);
    built_ = true;
  }
  const auto found = byName_.find(FoldedKey(name.View()));
  return found != byName_.end() ? list_[found->second] : ZofFolderEntry();
}

// ---- ZofNameStore ----

namespace {

// A new block's size: small for a small listing, 64 KiB once the names fill a few.
constexpr std::size_t kFirstBlock = 1024;
constexpr std::size_t kLargestBlock = 64 * 1024;

}  // namespace

// References hold a block number and an offset, not a pointer, so copying the blocks in the same
// order and at the same sizes keeps each reference valid in the copy.
ZofNameStore::ZofNameStore(const ZofNameStore& other) : used_(other.used_) {
  blocks_.reserve(other.blocks_.size());
  for (const Block& block : other.blocks_) {
    Block copy;
    copy.size = block.size;
    if (block.bytes) {
      copy.bytes = std::make_unique<char[]>(block.size);
      std::memcpy(copy.bytes.get(), block.bytes.get(), block.size);
    }
    blocks_.push_back(std::move(copy));
  }
}

ZofNameStore& ZofNameStore::operator=(const ZofNameStore& other) {
  // The copy is complete before anything is replaced, so running out of memory leaves this store
  // as it was.
  if (this != &other) *this = ZofNameStore(other);
  return *this;
}

// Reserves room for one name in the last block, or in a new one, and writes its packed block
// number and offset to at. The bytes never move afterwards, as growth adds blocks instead of
// enlarging one.
char* ZofNameStore::Place(std::size_t bytes, std::size_t align, std::uint32_t* at) {
  // Rounds up to the alignment: with 5 bytes used, a two-byte unit starts at 6 and a one-byte unit
  // at 5.
  std::size_t offset = (used_ + align - 1) / align * align;
  if (blocks_.empty() || offset + bytes > blocks_.back().size) {
    // The current block count becomes the new block's number, which has to fit in the bits above
    // the offset.
    if (blocks_.size() > kOffsetMask) throw std::bad_alloc();
    // Blocks double from 1024 bytes, so the seventh reaches 64 KiB and later ones stay there.
    const std::size_t grown = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
    Block block;
    // A name larger than the planned block gets one of exactly its own size. It fills that block
    // from offset 0, so no later name is placed in it and offsets stay below 64 KiB.
    block.size = std::max(grown, bytes);
    block.bytes.reset(new char[block.size]);
    blocks_.push_back(std::move(block));
    offset = 0;
  }
  *at = static_cast<std::uint32_t>(((blocks_.size() - 1) << kOffsetBits) | offset);
  used_ = offset + bytes;
  return blocks_.back().get() + offset;
}

ZofNameStore::Ref ZofNameStore::Add(std::u16string_view name) {
  // The wide flag shares a field with the length, so a length that reaches the flag's bit cannot
  // be stored.
  if (name.size() >= kWide) throw std::bad_alloc();
  Ref ref;
  // A name whose units all fit in one byte is stored at one byte each: "café" takes 4 bytes, but a
  // single unit above 0xFF makes the whole name take two bytes per unit.
  const bool wide = std::any_of(name.begin(), name.end(), [](char16_t unit) { return unit > 0xFF; });
  ref.units = static_cast<std::uint32_t>(name.size()) | (wide ? kWide : 0);
  // An empty name takes no room and its reference points into no block. That is why the other
  // methods test the length before they call Visit.
  if (name.empty()) return ref;
  if (wide) {
    char* at = Place(name.size() * sizeof(char16_t), alignof(char16_t), &ref.at);
    std::memcpy(at, name.data(), name.size() * sizeof(char16_t));
  } else {
    char* at = Place(name.size(), 1, &ref.at);
    for (std::size_t i = 0; i < name.size(); ++i) at[i] = static_cast<char>(static_cast<unsigned char>(name[i]));
  }
  return ref;
}

XpString ZofNameStore::Get(Ref ref) const {
  if (Length(ref) == 0) return XpString();
  return Visit(ref, [](auto units) {
    using Unit = typename decltype(units)::value_type;
    if constexpr (std::is_same_v<Unit, char16_t>) {
      return XpString(units);
    } else {
      // Names of up to 256 units are widened on the stack, which spares a heap allocation in the
      // common case.
      char16_t small[256];
      std::u16string large;
      char16_t* out = small;
      if (units.size() > std::size(small)) {
        large.resize(units.size());
        out = large.data();
      }
      for (std::size_t i = 0; i < units.size(); ++i) out[i] = units[i];
      return XpString(std::u16string_view(out, units.size()));
    }
  });
}

int ZofNameStore::CompareNoCase(Ref a, Ref b) const {
  // Empty names sort first and equal each other; they are settled here because they have nothing
  // to visit.
  if (Length(a) == 0 || Length(b) == 0) return Length(a) == Length(b) ? 0 : (Length(a) == 0 ? -1 : 1);
  // The nested visits cover each pairing of narrow and wide names. The leading :: is needed
  // because the member of the same name hides the free function.
  return Visit(a, [&](auto x) { return Visit(b, [&](auto y) { return ::CompareNoCase(x, y); }); });
}

int ZofNameStore::CompareNoCase(Ref a, std::u16string_view b) const {
  if (Length(a) == 0) return b.empty() ? 0 : -1;
  return Visit(a, [&](auto x) { return ::CompareNoCase(x, b); });
}

bool ZofNameStore::Equals(Ref a, std::u16string_view b) const {
  // Unlike CompareNoCase this match is exact, case included. Equal lengths are also what makes it
  // valid for std::equal to read b without an end.
  if (Length(a) != b.size()) return false;
  if (b.empty()) return true;
  return Visit(a, [&](auto x) { return std::equal(x.begin(), x.end(), b.begin()); });
}

namespace {

// FNV-1a over the units as UTF-16 units, whatever their width in the store.
template <typename Unit>
std::size_t HashUnits(std::basic_string_view<Unit> units) {
  std::uint64_t hash = 14695981039346656037ull;
  // Widening each unit first gives a name the same hash from the store as from a UTF-16 view. Case
  // is not folded, so the hash goes with Equals and not with CompareNoCase.
  for (const Unit unit : units) hash = (hash ^ static_cast<char16_t>(unit)) * 1099511628211ull;
  return static_cast<std::size_t>(hash);
}

}  // namespace

std::size_t ZofNameStore::Hash(Ref ref) const {
  if (Length(ref) == 0) return HashUnits(std::u16string_view());
  return Visit(ref, [](auto units) { return HashUnits(units); });
}

std::size_t ZofNameStore::Hash(std::u16string_view name) { return HashUnits(name); }

void ZofNameStore::Clear() {
  // Swapping with an empty vector gives the memory back, and references handed out earlier become
  // invalid.
  std::vector<Block>().swap(blocks_);
  used_ = 0;
}

std::size_t ZofNameStore::Capacity() const {
  std::size_t total = 0;
  // Counts whole blocks as allocated, including their unused ends.
  for (const Block& block : blocks_) total += block.size;
  return total;
}

// ---- ZofFolderEntryList ----

ZofFolderEntryList::ZofFolderEntryList(std::initializer_list<ZofFolderEntry> entries) {
  for (const ZofFolderEntry& entry : entries) push_back(entry);
}

double ZofFolderEntryList::DayOf(const XpDateTime& time) {
  // NaN marks an invalid time within the record's plain double, and TimeOf turns it back into an
  // empty XpDateTime.
  return time.IsValid() ? time.GetDayNumber() : std::numeric_limits<double>::quiet_NaN();
}

XpDateTime ZofFolderEntryList::TimeOf(double day) { return std::isnan(day) ? XpDateTime() : XpDateTime(day); }

ZofFolderEntry ZofFolderEntryList::operator[](std::size_t i) const {
  // The entry is built anew on each call, with its own name text, so changing it does not change
  // the list. The index must be below size().
  const Record& record = records_[i];
  return ZofFolderEntry(TimeOf(record.firstTime), TimeOf(record.secondTime), names_.Get(record.name),
                        static_cast<std::uint32_t>(record.size), static_cast<std::uint32_t>(record.size >> 32));
}

void ZofFolderEntryList::push_back(const ZofFolderEntry& entry) {
  emplace_back(entry.GetFirstTime(), entry.GetSecondTime(), entry.GetName(), entry.GetSizeLow(), entry.GetSizeHigh());
}

void ZofFolderEntryList::emplace_back(const XpDateTime& firstTime, const XpDateTime& secondTime, const XpString& name,
                                      std::uint32_t sizeLow, std::uint32_t sizeHigh) {
  Record record;
  record.firstTime = DayOf(firstTime);
  record.secondTime = DayOf(secondTime);
  record.size = (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;
  // The name is stored before the record is added, so if the store throws, no record is left
  // without a name.
  record.name = names_.Add(name.View());
  records_.push_back(record);
}

void ZofFolderEntryList::clear() {
  std::deque<Record>().swap(records_);
  names_.Clear();
}

// Keeps the order of the remaining entries. Names of dropped records stay in the store until
// clear, so erasing alone frees none of their memory.
void ZofFolderEntryList::EraseIf(const std::function<bool(const ZofFolderEntry&)>& drop) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (drop((*this)[i])) continue;
    // kept never passes i, so a record is not overwritten before it has been examined.
    records_[kept++] = records_[i];
  }
  records_.resize(kept);
}

void ZofFolderEntryList::SortByName() {
  // Only the records move; the names stay in place. std::sort is not stable, so names equal but
  // for case may end up in either order, which also decides which of them Find returns.
  std::sort(records_.begin(), records_.end(),
            [this](const Record& a, const Record& b) { return names_.CompareNoCase(a.name, b.name) < 0; });
}

void ZofFolderEntryList::SortByDate() {
  std::sort(records_.begin(), records_.end(), [](const Record& a, const Record& b) {
    // Later times come first. The time compared is the second one, which ZofEnumerateFolder sets
    // to the last write for folders and to the creation for files.
    return XpDateTime::IsLaterThan(TimeOf(a.secondTime), TimeOf(b.secondTime));
  });
}

std::size_t ZofFolderEntryList::Find(std::u16string_view name) const {
  // Walks the records in order and needs no sorting, returning the first match. For many lookups
  // in one list, ZofFolderEntryIndex avoids repeating this walk.
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (names_.CompareNoCase(records_[i].name, name) == 0) return i;
  }
  return npos;
}

std::u32string ZofFolderEntryList::FoldedName(std::size_t i) const {
  const ZofNameStore::Ref name = records_[i].name;
  if (ZofNameStore::Length(name) == 0) return std::u32string();
  // Folds straight from the stored units, without making an XpString first. The key equals the one
  // ZofFolderEntryIndex::Find makes from a UTF-16 name, whichever width the store chose.
  return names_.Visit(name, [](auto units) { return FoldedKey(units); });
}
