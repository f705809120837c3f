/*
 * Turns a name into the path of a lock file and takes an exclusive flock on it. NamedLockPath
 * picks the folder from the prefix, OpenLockFile yields the descriptor that carries the lock, and
 * held_ records whether this object's descriptor has it. Files stay behind after a release, so the
 * presence of one says nothing about its lock; that is why IsNamedLockHeld has to try it.
 */
#include "NamedLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace qln {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";
// How often a timed take tries again.
constexpr std::chrono::milliseconds kPollInterval{10};

bool IsUsableFolder(const std::string& path, bool mustBeOwnPrivate) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (!mustBeOwnPrivate) return true;
  return info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

// $XDG_RUNTIME_DIR, else a 0700 folder of ours under /tmp (refused when someone else planted it).
std::string UserLockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && IsUsableFolder(runtime, false)) return runtime;
  const std::string fallback = "/tmp/qln-" + std::to_string(getuid());
  mkdir(fallback.c_str(), 0700);
  return IsUsableFolder(fallback, true) ? fallback : std::string();
}

}  // namespace

std::string UserRuntimeFolder() { return UserLockFolder(); }

namespace {

std::string MachineLockFolder() { return IsUsableFolder("/run/lock", false) ? "/run/lock" : "/tmp"; }

// Opening and creating are separate steps. If another process creates the file between them,
// O_EXCL fails with EEXIST and the next round opens that file; if it keeps appearing and
// vanishing, three rounds end in EAGAIN.
int OpenLockFile(const std::string& path, bool create) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Read-only is enough for flock and never trips the kernel's rules for files of other users
    // in shared sticky folders.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !create) return fd;
    const int made = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (made >= 0 || errno != EEXIST) return made;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

std::string NamedLockPath(std::string_view name) {
  std::string folder;
  if (name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    name.remove_prefix(kGlobalPrefix.size());
    folder = MachineLockFolder();
  } else {
    // "Local\a" and a bare "a" give the same path, and so the same lock.
    if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) name.remove_prefix(kLocalPrefix.size());
    folder = UserLockFolder();
  }
  // The explicit length 2 keeps the NUL in the search set. A NUL inside a name would otherwise cut
  // the path short when it is passed on as a C string.
  if (folder.empty() || name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return {};
  return folder + "/" + std::string(name) + ".lock";
}

NamedLock::~NamedLock() { Close(); }

int NamedLock::Open(std::string_view name) {
  Close();
  const std::string path = NamedLockPath(name);
  if (path.empty()) return EINVAL;
  fd_ = OpenLockFile(path, true);
  return fd_ >= 0 ? 0 : errno;
}

bool NamedLock::TryLock() {
  if (fd_ < 0) return false;
  // Takes are not counted: after several successful calls one Unlock still releases the lock.
  if (held_) return true;
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  held_ = true;
  return true;
}

bool NamedLock::Lock() {
  if (fd_ < 0) return false;
  if (held_) return true;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  held_ = true;
  return true;
}

// The lock is tried before the clock is checked, so a zero or negative timeout still makes one
// attempt. With 50 ms the tries come roughly every 10 ms, the last one at or just after the
// deadline.
bool NamedLock::TimedLock(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (TryLock()) return true;
    if (fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void NamedLock::Unlock() {
  if (fd_ >= 0 && held_) flock(fd_, LOCK_UN);
  held_ = false;
}

void NamedLock::Close() {
  Unlock();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool IsNamedLockHeld(std::string_view name) {
  const std::string path = NamedLockPath(name);
  if (path.empty()) return false;
  const int fd = OpenLockFile(path, false);
  if (fd < 0) return false;
  // A shared probe: probes never exclude each other.
  int rc;
  do {
    rc = flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Only EWOULDBLOCK means another holder; other failures count as not held.
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  close(fd);  // also lets go of the probe's own lock
  return held;
}

}  // namespace qln
