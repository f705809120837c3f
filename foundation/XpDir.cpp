/*
 * Lists a directory through one POSIX directory stream and builds counting and total size on top
 * of that listing. BeginEnumeration opens the stream and Advance reads ahead to the first admitted
 * entry; NextEntry hands that one out and reads ahead again, so an empty pointer marks the end.
 * The stream stays open after the last entry until EndEnumeration or the destructor closes it. An
 * object holds one enumeration at a time, so GetSize and CountEntries replace a listing in
 * progress on the same object.
 */
#include "XpDir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "XpDateTime.h"
#include "XpFileUtil.h"
#include "XpPath.h"
#include "XpTextConv.h"

std::int64_t XpAbstractDir::GetSize() {
  if (BeginEnumeration(XP_DIR_ALL, XpString()) != XP_S_OK) return -1;
  std::int64_t total = 0;
  while (XpSharedPtr<XpAbstractFSObj> entry = NextEntry()) {
    // A link is skipped whole, target size included, which also keeps a link to a parent folder
    // from recursing for ever.
    if (XpIsSymbolicLink(entry->GetPath())) continue;
    const std::int64_t size = entry->GetSize();
    // A subfolder that cannot be listed yields -1 and adds nothing, instead of lowering the total.
    if (size >= 0) total += size;
  }
  EndEnumeration();
  return total;
}

std::int64_t XpAbstractDir::CountEntries(bool recursive) {
  if (BeginEnumeration(XP_DIR_ALL, XpString()) != XP_S_OK) return 0;
  std::int64_t count = 0;
  while (XpSharedPtr<XpAbstractFSObj> entry = NextEntry()) {
    ++count;
    if (!recursive || !entry->IsDirectory() || XpIsSymbolicLink(entry->GetPath())) continue;
    // With one file and a subfolder of two files the count is 2, or 4 when recursive: the
    // subfolder itself counts too.
    if (auto* folder = dynamic_cast<XpAbstractDir*>(entry.Get())) count += folder->CountEntries(true);
  }
  EndEnumeration();
  return count;
}

bool XpAbstractDir::MatchesPattern(bool isDirectory, const XpString& name) {
  if (isDirectory && !(mode_ & XP_DIR_DIRECTORIES)) return false;
  if (!isDirectory && !(mode_ & XP_DIR_FILES)) return false;
  const std::u16string_view text = name.View(), pattern = pattern_.View();
  if (mode_ & XP_DIR_MATCH_EXACT) return text == pattern;
  if (mode_ & XP_DIR_MATCH_PREFIX) return text.size() >= pattern.size() && text.substr(0, pattern.size()) == pattern;
  // Without the size test, a 2-character name against a 5-character suffix would wrap the unsigned
  // start position and substr would throw.
  if (mode_ & XP_DIR_MATCH_SUFFIX)
    return text.size() >= pattern.size() && text.substr(text.size() - pattern.size()) == pattern;
  return true;
}

XpDir::~XpDir() {
  if (find_) EndEnumeration();
}

XpString XpDir::GetName() { return XpPathGetBaseName(path_); }

XpResult XpDir::GetTimes(XpDateTime* creation, XpDateTime* lastWrite, XpDateTime* lastAccess) {
  if (!creation && !lastWrite && !lastAccess) return XP_S_OK;
  struct timespec times[3];
  if (XpStatFileTimes(path_, -1, &times[0], &times[1], &times[2]) != XP_S_OK) return XP_E_FILE_NOT_FOUND;
  return XpFileTimesToDateTimes(times, creation, lastWrite, lastAccess);
}

XpResult XpDir::SetTimes(const XpDateTime*, const XpDateTime* lastWrite, const XpDateTime* lastAccess) {
  return XpSetPathTimes(path_, lastWrite, lastAccess);
}

bool XpDir::IsReadOnly() {
  struct stat info;
  return stat(XpPathToNative(path_).c_str(), &info) == 0 && (info.st_mode & 0222) == 0;
}

bool XpDir::IsHidden() { return XpIsHidden(path_); }

XpResult XpDir::BeginEnumeration(std::uint32_t mode, const XpString& pattern) {
  if (find_) EndEnumeration();
  mode_ = mode;
  pattern_ = pattern;
  patternLength_ = pattern.GetLength();
  find_ = opendir(XpPathToNative(path_).c_str());
  if (!find_) {
    // The folder itself is missing: a missing path, not a missing file.
    return errno == ENOENT ? XP_E_PATH_NOT_FOUND : XpLastSystemErrorToResult();
  }
  done_ = false;
  Advance();
  return XP_S_OK;
}

void XpDir::Advance() {
  while (const dirent* entry = readdir(find_)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    // Links and entries of unreported type need a stat; flags of 0 follow the link, and a broken
    // link fails the call and is listed as a file.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat info;
      isDirectory = fstatat(dirfd(find_), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    const XpString wideName = XpPathFromNative(name);
    if (!MatchesPattern(isDirectory, wideName)) continue;
    currentName_ = wideName;
    currentIsDirectory_ = isDirectory;
    return;
  }
  done_ = true;
}

XpSharedPtr<XpAbstractFSObj> XpDir::NextEntry() {
  if (!find_ || done_) {
    done_ = true;
    return XpSharedPtr<XpAbstractFSObj>();
  }
  const XpString path = XpPathCombine(path_, currentName_);
  XpSharedPtr<XpAbstractFSObj> entry = currentIsDirectory_ ? XpSharedPtr<XpAbstractFSObj>(new XpDir(path))
                                                           : XpSharedPtr<XpAbstractFSObj>(new XpFile(path));
  // Only after the entry is built, since Advance overwrites the current name and type.
  Advance();
  return entry;
}

XpResult XpDir::EndEnumeration() {
  if (!find_) return XP_E_NOT_OPEN;
  closedir(find_);
  find_ = nullptr;
  done_ = true;
  return XP_S_OK;
}
