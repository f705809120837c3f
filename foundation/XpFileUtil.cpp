#include "XpFileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "XpFile.h"
#include "XpFileAvailableChecker.h"
#include "XpMountTable.h"
#include "XpPath.h"
#include "XpTextConv.h"

namespace {

// Attempts of a move; Linux renames fail only briefly (a busy mount point), never because a
// file is open, so only such passing failures are tried again.
constexpr int kMoveAttempts = 10;
constexpr auto kMoveRetryPause = std::chrono::milliseconds(300);

std::string Native(const XpString& path) { return XpPathToNative(path); }

bool IsPassingRenameFailure(int err) { return err == EBUSY || err == ETXTBSY || err == EAGAIN || err == EINTR; }

XpResult UnreachableOr(const XpString& path, XpResult result) {
  return XpIsVolumeReachable(path) ? result : XP_E_UNREACHABLE;
}

int RenameWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot rename without replacing in one step.
  struct stat info;
  if (lstat(to.c_str(), &info) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

struct PathFault {
  std::atomic<bool> armed{false};
  std::mutex lock;
  std::function<int(const std::string&)> fault;
};

PathFault& ThePathFault() {
  static PathFault* const fault = new PathFault();  // never destroyed: probes run at exit
  return *fault;
}

std::string WithoutTrailingSlash(std::string native) {
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return native;
}

// Where the system looks for the path: every link on the way resolved, the last component's too when
// following; the path itself when that cannot be told (a dangling link, a folder on the way missing).
std::string PhysicalPath(const std::string& native, bool followLast) {
  std::string resolved = native;
  const std::size_t slash = native.rfind('/');
  const std::string folder = followLast                   ? native
                             : slash == 0                 ? "/"
                             : slash == std::string::npos ? "."
                                                          : native.substr(0, slash);
  if (char* real = realpath(folder.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
    if (!followLast) resolved += (resolved == "/" ? "" : "/") + native.substr(slash + 1);
  }
  return resolved;
}

int AskPathFault(const std::string& path) {
  PathFault& hook = ThePathFault();
  std::lock_guard<std::mutex> hold(hook.lock);
  return hook.fault ? hook.fault(path) : 0;
}

// A look at the path itself (lstat), and one that follows a link the path names (stat), each
// failing as the test hook says; 0 or the errno.
int StatOwn(const std::string& native, struct stat* info) {
  if (XpPathFaultArmed()) {
    if (const int fault = XpPathFault(WithoutTrailingSlash(native))) return fault;
  }
  return lstat(native.c_str(), info) == 0 ? 0 : errno;
}

int StatFollowing(const std::string& native, struct stat* info) {
  if (XpPathFaultArmed()) {
    if (const int fault = XpPathFaultFollowing(WithoutTrailingSlash(native))) return fault;
  }
  return stat(native.c_str(), info) == 0 ? 0 : errno;
}

// stat, then lstat for a dangling link; 0 or the errno of the failure.
int StatOrLstat(const std::string& native, struct stat* info) {
  const int failure = StatFollowing(native, info);
  if (failure == 0) return 0;
  return StatOwn(native, info) == 0 ? 0 : failure;
}

// The kernel follows no more links than this in one look.
constexpr int kLinkHops = 40;

// What the link names, as the system resolves it: a relative target from the link's own folder
// (reached as the link's path reaches it, so ".." is left for the system). Empty when unreadable.
std::string LinkTarget(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::string();
  target.resize(static_cast<std::size_t>(length));
  if (target[0] == '/') return WithoutTrailingSlash(target);
  const std::size_t slash = link.rfind('/');
  return WithoutTrailingSlash(slash == std::string::npos ? target : link.substr(0, slash + 1) + target);
}

XpPathProbe Probe(const std::string& native, int hops) {
  struct stat info;
  const int failure = StatFollowing(native, &info);
  if (failure == 0) return S_ISDIR(info.st_mode) ? XpPathProbe::kFolder : XpPathProbe::kOther;
  const bool gone = failure == ENOENT || failure == ENOTDIR;
  if (StatOwn(native, &info) == 0) {
    if (!S_ISLNK(info.st_mode)) return S_ISDIR(info.st_mode) ? XpPathProbe::kFolder : XpPathProbe::kOther;
    // Through a link only a target that is gone where its own folder answers makes it no folder: a
    // target that cannot be looked at now (its share, its drive, a folder on its way) may still be one.
    if (!gone || hops >= kLinkHops) return XpPathProbe::kUnknown;
    const std::string target = LinkTarget(native);
    if (target.empty()) return XpPathProbe::kUnknown;
    const XpPathProbe there = Probe(target, hops + 1);
    return there == XpPathProbe::kGone || there == XpPathProbe::kOther ? XpPathProbe::kOther : XpPathProbe::kUnknown;
  }
  if (!gone) return XpPathProbe::kUnknown;
  // A name missing below a folder that cannot be looked at now is no proof of its removal.
  const std::size_t slash = native.rfind('/');
  if (slash == std::string::npos || native == "/") return XpPathProbe::kGone;
  const XpPathProbe parent = Probe(native.substr(0, slash == 0 ? 1 : slash), hops);
  return parent == XpPathProbe::kUnknown ? XpPathProbe::kUnknown : XpPathProbe::kGone;
}

}  // namespace

void XpSetPathFaultForTesting(std::function<int(const std::string& path)> fault) {
  PathFault& hook = ThePathFault();
  std::lock_guard<std::mutex> hold(hook.lock);
  hook.armed = static_cast<bool>(fault);
  hook.fault = std::move(fault);
}

bool XpPathFaultArmed() { return ThePathFault().armed.load(std::memory_order_relaxed); }

int XpPathFault(const std::string& path) {
  if (!XpPathFaultArmed()) return 0;
  if (const int fault = AskPathFault(path)) return fault;
  const std::string physical = PhysicalPath(path, false);
  return physical == path ? 0 : AskPathFault(physical);
}

int XpPathFaultFollowing(const std::string& path) {
  if (!XpPathFaultArmed()) return 0;
  if (const int fault = XpPathFault(path)) return fault;
  const std::string physical = PhysicalPath(path, true);
  return physical == path ? 0 : AskPathFault(physical);
}

bool XpIsDirectory(const XpString& path) {
  if (path.IsEmpty()) return false;
  struct stat info;
  return StatFollowing(Native(path), &info) == 0 && S_ISDIR(info.st_mode);
}

bool XpPathExists(const XpString& path, bool* isDirectory) {
  if (isDirectory) *isDirectory = false;
  if (path.IsEmpty()) return false;
  struct stat info;
  if (StatOrLstat(Native(path), &info) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(info.st_mode);
  return true;
}

XpPathProbe XpProbePath(const XpString& path) {
  if (path.IsEmpty()) return XpPathProbe::kUnknown;
  return Probe(WithoutTrailingSlash(Native(path)), 0);
}

bool XpIsExistingFile(const XpString& path) {
  bool isDirectory = false;
  return XpPathExists(path, &isDirectory) && !isDirectory;
}

bool XpBaseNameExists(const XpString& path) {
  const XpString baseName = XpPathGetBaseName(path);
  XpString folder = XpPathGetDirectory(path);
  if (folder.IsEmpty()) folder = u".";
  DIR* dir = opendir(Native(folder).c_str());
  if (!dir) return false;
  const std::string base = Native(baseName);
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == base ||
        (name.size() > base.size() && name.compare(0, base.size(), base) == 0 && name[base.size()] == '.')) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool XpIsHidden(const XpString& path) {
  const XpString name = XpPathGetFileName(path);
  struct stat info;
  return name.GetLength() > 0 && name[0] == u'.' && lstat(Native(path).c_str(), &info) == 0;
}

bool XpIsSymbolicLink(const XpString& path) {
  struct stat info;
  return lstat(Native(path).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool XpIsWritableFile(const XpString& path) {
  if (!XpIsExistingFile(path)) return false;
  XpFile file(path);
  if (file.IsReadOnly()) return false;
  if (file.Open(XP_FILE_READWRITE, XP_FILE_SHARE_READ) != XP_S_OK) return false;
  return file.Close() == XP_S_OK;
}

bool XpIsDirectoryWritable(const XpString& path) {
  if (!XpIsDirectory(path)) return false;
  for (std::uint32_t counter = 0; counter < 0xFFFFFFFFu; ++counter) {
    const XpString probe = XpPathCombine(path, XpString::Formatted(u".%08x.tmp", counter));
    const XpResult result = XpCreateNewFile(probe);
    if (result == XP_S_OK) {
      XpDeleteFile(probe);
      return true;
    }
    if (result != XP_E_ALREADY_EXISTS) return false;
    if (XpIsWritableFile(probe)) return true;
  }
  return false;
}

bool XpIsVolumeReachable(const XpString& path) {
  // A checker of its own that remembers what did not answer and, unlike the process-wide one,
  // leaves a hanging probe behind instead of waiting for it when it goes.
  XpFileAvailableChecker checker(true, XpFileAvailableChecker::DefaultProbe(),
                                 XpFileAvailableChecker::DefaultNetworkTest(), false);
  return checker.IsAvailable(XpPathGetRoot(path));
}

bool XpIsFatVolumePath(const XpString& path) {
  XpMountEntry mount;
  return XpFindMount(Native(path), &mount) && XpIsFatFileSystemType(mount.fsType);
}

XpResult XpGetOsVersion(std::uint32_t* minor, std::uint32_t* platform, std::uint32_t* major) {
  if (minor) *minor = 0;
  if (platform) *platform = 0;
  if (major) *major = 0;
  struct utsname name;
  if (uname(&name) != 0) return XP_E_FAIL;
  unsigned kernelMajor = 0, kernelMinor = 0;
  if (std::sscanf(name.release, "%u.%u", &kernelMajor, &kernelMinor) < 1) return XP_E_FAIL;
  if (platform) *platform = 2;
  if (major) *major = kernelMajor;
  if (minor) *minor = kernelMinor;
  return XP_S_OK;
}

XpResult XpSetHidden(const XpString& path) {
  struct stat info;
  if (lstat(Native(path).c_str(), &info) != 0) return XP_E_FILE_NOT_FOUND;
  const XpString name = XpPathGetFileName(path);
  return name.GetLength() > 0 && name[0] == u'.' ? XP_S_OK : XP_E_ACCESS_DENIED;
}

XpResult XpMissingPathResult(const XpString& path, XpResult fileNotFound) {
  const XpString folder = XpPathGetDirectory(path);
  if (folder.IsEmpty() || XpIsDirectory(folder)) return fileNotFound;
  return XP_E_PATH_NOT_FOUND;
}

XpResult XpCreateNewFile(const XpString& path) {
  const int fd = open(Native(path).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    close(fd);
    return XP_S_OK;
  }
  switch (errno) {
    case ENOENT:
    case ENOTDIR: return XpMissingPathResult(path, XP_E_FS);
    case EACCES:
    case EPERM:
    case EROFS: return XP_E_ACCESS_DENIED;
    case EEXIST: return XP_E_ALREADY_EXISTS;
    case EINVAL: return XP_E_FILE_INVALIDARG;
    case EMFILE: return XP_E_TOO_MANY_OPEN_FILES;
    default: return XP_E_FS;
  }
}

XpResult XpCreateDirectory(const XpString& path) {
  if (mkdir(Native(path).c_str(), 0777) == 0) return XP_S_OK;
  const int err = errno;
  if (!XpIsVolumeReachable(path)) return XP_E_UNREACHABLE;
  switch (err) {
    case EEXIST: return XP_E_ALREADY_EXISTS;
    case ENOENT: return XP_E_PATH_NOT_FOUND;
    case EROFS:
    case EACCES:
    case EPERM: return XP_E_ACCESS_DENIED;
    case ENOSPC: return XP_E_DISK_FULL;
    default: return XpIsDirectory(XpPathGetDirectory(path)) ? XP_E_CANNOT_CREATE_DIR : XP_E_PATH_NOT_FOUND;
  }
}

XpResult XpCreateDirectories(const XpString& path) {
  if (path.IsEmpty() || path[0] != u'/') return XP_E_CANNOT_CREATE_DIR;
  std::int32_t separator = XpPathFindSeparator(path, 1);
  while (separator >= 0) {
    if (separator > 0 && path[separator - 1] != u'/') {
      const XpResult result = XpCreateDirectory(path.Left(separator));
      if (result != XP_S_OK && result != XP_E_ALREADY_EXISTS) return result;
    }
    separator = XpPathFindSeparator(path, separator + 1);
  }
  return XpCreateDirectory(path);
}

XpString XpCreateUniqueFile(const XpString& directory) {
  for (std::int32_t number = 0; number < 2147483647; ++number) {
    const XpString candidate = XpPathCombine(directory, XpString::Formatted(u"%08d.tmp", number));
    const XpResult result = XpCreateNewFile(candidate);
    if (result == XP_S_OK) return XpIsExistingFile(candidate) ? candidate : XpString();
    // Any other failure (no access, no folder) would repeat for every number.
    if (result != XP_E_ALREADY_EXISTS) break;
  }
  return XpString();
}

XpResult XpMoveFile(const XpString& existingPath, const XpString& newPath) {
  if (XpPathGetRoot(existingPath) != XpPathGetRoot(newPath)) return XP_E_FILE_INVALIDARG;
  const std::string from = Native(existingPath), to = Native(newPath);
  int err = 0;
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    err = RenameWithoutReplacing(from, to);
    if (err == 0) return XP_S_OK;
    if (!IsPassingRenameFailure(err)) break;
    std::this_thread::sleep_for(kMoveRetryPause);
  }
  const XpResult mapped = XpSystemErrorToResult(err);
  return UnreachableOr(existingPath, mapped == XP_S_OK ? XP_E_FAIL : mapped);
}

XpResult XpExchangePaths(const XpString& first, const XpString& second) {
  if (XpPathGetRoot(first) != XpPathGetRoot(second)) return XP_E_FILE_INVALIDARG;
  if (renameat2(AT_FDCWD, Native(first).c_str(), AT_FDCWD, Native(second).c_str(), RENAME_EXCHANGE) == 0) {
    return XP_S_OK;
  }
  const int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return XP_E_NOTIMPL;
  const XpResult mapped = XpSystemErrorToResult(err);
  return UnreachableOr(first, mapped == XP_S_OK ? XP_E_FAIL : mapped);
}

XpResult XpMoveFileReplacing(const XpString& existingPath, const XpString& newPath) {
  if (XpPathGetRoot(existingPath) != XpPathGetRoot(newPath)) return XP_E_FILE_INVALIDARG;
  if (XpIsDirectory(newPath) || XpIsDirectory(existingPath)) return XP_E_ACCESS_DENIED;
  if (rename(Native(existingPath).c_str(), Native(newPath).c_str()) == 0) return XP_S_OK;
  const XpResult mapped = XpSystemErrorToResult(errno);
  return UnreachableOr(existingPath, mapped == XP_S_OK ? XP_E_FAIL : mapped);
}

namespace {

XpResult DeleteFileFailure(const XpString& path, int err) {
  const XpResult mapped = XpSystemErrorToResult(err);
  return UnreachableOr(path, mapped == XP_E_FAIL || mapped == XP_E_FS ? XP_E_CANNOT_DELETE : mapped);
}

XpResult RemoveDirectoryFailure(const XpString& path, int err) {
  return UnreachableOr(path, XpSystemErrorToResult(err));
}

// Deletes the folder `name` of the folder open as parentFd with everything below it. Each level
// is opened relative to its parent without following a link, so a folder swapped for a link
// while the walk runs is deleted as a link, never entered.
XpResult DeleteTreeAt(int parentFd, const std::string& name, const XpString& path) {
  const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? XP_E_PATH_NOT_FOUND : XpLastSystemErrorToResult();
  DIR* dir = fdopendir(fd);
  if (!dir) {
    const int err = errno;
    close(fd);
    return XpSystemErrorToResult(err);
  }
  XpResult result = XP_S_OK;
  while (result == XP_S_OK) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) break;
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    const XpString childPath = XpPathCombine(path, XpPathFromNative(child));
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      struct stat info;
      if (fstatat(fd, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
        result = DeleteTreeAt(fd, child, childPath);
        continue;
      }
    }
    if (unlinkat(fd, child.c_str(), 0) != 0) result = DeleteFileFailure(childPath, errno);
  }
  closedir(dir);
  if (result != XP_S_OK) return result;
  return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 ? XP_S_OK : RemoveDirectoryFailure(path, errno);
}

}  // namespace

XpResult XpDeleteFile(const XpString& path) {
  if (unlink(Native(path).c_str()) == 0) return XP_S_OK;
  return DeleteFileFailure(path, errno);
}

XpResult XpRemoveDirectory(const XpString& path) {
  if (rmdir(Native(path).c_str()) == 0) return XP_S_OK;
  return RemoveDirectoryFailure(path, errno);
}

XpResult XpDeleteTree(const XpString& path, bool recursive) {
  if (!recursive) return XpRemoveDirectory(path);
  // A trailing '/' would make the system follow a link named by the path.
  XpString folder = path;
  while (folder.GetLength() > 1 && folder[folder.GetLength() - 1] == u'/') XpPathRemoveTrailingSeparator(folder);
  if (XpIsSymbolicLink(folder)) return XpDeleteFile(folder);
  return DeleteTreeAt(AT_FDCWD, Native(folder), folder);
}
