#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qln {

// A named lock that other processes see: the stand-in for a Windows named mutex.
//
// "Global\NAME" is machine-wide, a lock file under /run/lock (or /tmp when that is missing);
// "Local\NAME" and a bare "NAME" are per user, a lock file in $XDG_RUNTIME_DIR (or a 0700 folder
// of the user's under /tmp). The file is held with flock, so the kernel releases it when the
// holder dies; it is opened with O_NOFOLLOW and O_CLOEXEC, so started programs never inherit it.
// A name that is empty or holds '/' (or is "." or "..") is refused.
//
// One object holds the lock at most once; two objects (also in one process) exclude each other.
// Not thread-safe: one thread uses an object at a time.
class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Opens (creating when missing) the lock file of the name: 0 or an errno value.
  int Open(std::string_view name);
  bool IsOpen() const { return fd_ >= 0; }

  // Takes the lock without waiting; false when another holder has it.
  bool TryLock();
  // Waits without limit.
  bool Lock();
  // Waits at most the given time (polling; flock has no timeout).
  bool TimedLock(std::chrono::milliseconds timeout);
  void Unlock();
  bool IsHeld() const { return held_; }

  // Releases and closes.
  void Close();

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The user's private runtime folder: $XDG_RUNTIME_DIR, else a 0700 folder of ours under /tmp;
// empty when neither is usable.
std::string UserRuntimeFolder();

// Path of the lock file that a name stands for; empty for a refused name.
std::string NamedLockPath(std::string_view name);

// Whether some holder has the named lock now: the lock is tried without blocking and let go at
// once (a shared take, so probes never exclude each other, though a holder's TryLock at that
// very moment fails). A lock file that does not exist is not held (and is not created).
bool IsNamedLockHeld(std::string_view name);

}  // namespace qln
