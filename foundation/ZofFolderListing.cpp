#include "ZofFolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>

#include "XpFile.h"
#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "XpTextConv.h"

namespace {

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const wint_t x = std::towlower(a[i]), y = std::towlower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool RootReachable(const XpPath& path) {
  return XpGetFileAvailableChecker().IsAvailable(path.GetRoot().GetString());
}

// A listing that cannot start: the folder is missing, not a file.
XpResult ListingFailure(int err) { return err == ENOENT ? XP_E_PATH_NOT_FOUND : XpSystemErrorToResult(err); }

struct EntryTimes {
  struct timespec creation, lastWrite;
  std::uint64_t size;
  bool isDirectory;
};

bool StatEntry(int directoryFd, const char* name, EntryTimes* out) {
  struct statx info;
  if (statx(directoryFd, name, 0, STATX_BTIME | STATX_MTIME | STATX_SIZE | STATX_TYPE, &info) != 0) return false;
  out->lastWrite = {info.stx_mtime.tv_sec, static_cast<long>(info.stx_mtime.tv_nsec)};
  out->creation = (info.stx_mask & STATX_BTIME) ? timespec{info.stx_btime.tv_sec, static_cast<long>(info.stx_btime.tv_nsec)}
                                                : out->lastWrite;
  out->isDirectory = S_ISDIR(info.stx_mode);
  out->size = out->isDirectory ? 0 : info.stx_size;
  return true;
}

}  // namespace

ZofFileSystemInfo::ZofFileSystemInfo(const XpPath& path)
    : name_(path.GetFileName()),
      flags_((path.GetKind() == XP_PATH_KIND_DIRECTORY ? kDirectory : 0) | (XpIsHidden(path.GetString()) ? kHidden : 0)) {}

bool ZofFileSystemInfo::IsListable() const {
  if (flags_ & kHidden) return false;
  if (name_.GetLength() > 0 && name_[0] == u'.') return false;
  if (!(flags_ & kDirectory) && CompareNoCase(name_.View(), u"thumbs.db") == 0) return false;
  return true;
}

XpResult ZofEnumerateFolder(const XpPath& path, const ZofFolderFilter& filter, ZofFolderEntryList* folders,
                            ZofFolderEntryList* files) {
  if (path.GetString().IsEmpty()) return XP_E_INVALIDARG;
  if (!RootReachable(path)) return XP_E_UNREACHABLE;
  if (filter.checker && filter.checker->IsExcluded(path)) return XP_E_INVALIDARG;
  DIR* find = opendir(path.GetString().ToUtf8().c_str());
  if (!find) return ListingFailure(errno);
  XpResult result = XP_S_OK;
  while (const dirent* found = readdir(find)) {
    if (filter.aborter && filter.aborter->IsAborted()) {
      result = XP_E_ABORT;
      break;
    }
    EntryTimes times;
    // An entry that vanished or a dangling link has nothing to list.
    if (!StatEntry(dirfd(find), found->d_name, &times)) continue;
    const XpString name = XpStringFromUtf8StdString(found->d_name);
    const ZofFileSystemInfo info(name, (times.isDirectory ? ZofFileSystemInfo::kDirectory : 0) |
                                           (found->d_name[0] == '.' ? ZofFileSystemInfo::kHidden : 0));
    if (!info.IsListable()) continue;
    if (times.isDirectory) {
      if (!folders) continue;
      if (filter.checker && filter.checker->IsExcluded(path.Append(name, XP_PATH_KIND_DIRECTORY))) continue;
      folders->emplace_back(XpDateTimeFromFileTimeUtc(times.creation), XpDateTimeFromFileTimeUtc(times.lastWrite),
                            name + u"/", 0xFFFFFFFFu, 0xFFFFFFFFu);
    } else if (files) {
      files->emplace_back(XpDateTimeFromFileTimeUtc(times.lastWrite), XpDateTimeFromFileTimeUtc(times.creation), name,
                          static_cast<std::uint32_t>(times.size), static_cast<std::uint32_t>(times.size >> 32));
    }
  }
  closedir(find);
  return result;
}

XpResult ZofGetFileInfo(const XpPath& path, XpDateTime* creation, XpDateTime* lastWrite, std::uint64_t* size) {
  if (!RootReachable(path)) return XP_E_UNREACHABLE;
  XpString text = path.GetString();
  if (path.GetKind() == XP_PATH_KIND_DIRECTORY && text.GetLength() > 1) XpPathRemoveTrailingSeparator(text);
  if (text.IsEmpty()) return XP_E_INVALIDARG;
  EntryTimes times;
  if (!StatEntry(AT_FDCWD, text.ToUtf8().c_str(), &times)) {
    const XpResult mapped = XpLastSystemErrorToResult();
    return mapped == XP_S_OK ? XP_E_INVALIDARG : mapped;
  }
  if (creation) *creation = XpDateTimeFromFileTimeUtc(times.creation);
  if (lastWrite) *lastWrite = XpDateTimeFromFileTimeUtc(times.lastWrite);
  if (size) *size = times.size;
  return XP_S_OK;
}

bool ZofFolderEntryNameLess(const ZofFolderEntry& a, const ZofFolderEntry& b) {
  return CompareNoCase(a.GetName().View(), b.GetName().View()) < 0;
}

void ZofSortFolderEntriesByName(ZofFolderEntryList& list) { std::sort(list.begin(), list.end(), ZofFolderEntryNameLess); }

void ZofSortFolderEntriesByDate(ZofFolderEntryList& list) {
  std::sort(list.begin(), list.end(), [](const ZofFolderEntry& a, const ZofFolderEntry& b) {
    return XpDateTime::IsLaterThan(a.GetSecondTime(), b.GetSecondTime());
  });
}

const ZofFolderEntry& ZofFindFolderEntry(const ZofFolderEntryList& list, const XpString& name) {
  for (const ZofFolderEntry& entry : list)
    if (CompareNoCase(entry.GetName().View(), name.View()) == 0) return entry;
  static const ZofFolderEntry* const empty = new ZofFolderEntry();
  return *empty;
}
