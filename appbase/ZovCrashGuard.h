#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "NamedLock.h"
#include "SharedMemory.h"
#include "XpPath.h"
#include "XpString.h"

// Records in a shared page the path of the file being processed, so that a run that dies in
// the middle of it is restarted by the watcher program (QLNWatcher) and skips that file.
//
// The page is per-user POSIX shared memory; while the guard runs, its owner holds the per-user
// acceptance lock, which tells a waiting watcher that a restarted instance has taken the page
// over and keeps a second instance from touching it. Paths compare exactly; a path longer than
// the page holds is recorded, and compared, cut to its first 2047 UTF-16 units.
//
// Entering and leaving may happen on any thread (one lock); nested guards stack: leaving an inner
// one puts the outer path back.
class ZovCrashGuard {
 public:
  ZovCrashGuard() = default;
  // Stops the guard when it still runs.
  ~ZovCrashGuard();
  ZovCrashGuard(const ZovCrashGuard&) = delete;
  ZovCrashGuard& operator=(const ZovCrashGuard&) = delete;

  // Takes the acceptance lock (false at once, nothing started or touched, when another running
  // instance holds it), starts the watcher, opens or creates the page, takes over a path that a
  // dead run left there and zeroes the page.
  bool Start();
  // Starts QLNWatcher from our own folder with our process id, in a session of its own.
  bool StartWatcher();
  // True when the watcher still runs, else the result of starting it again.
  bool EnsureWatcherRunning();
  // False before Start. Entering the crashed file itself records nothing.
  bool EnterFile(const XpPath& path);
  bool LeaveFile(const XpPath& path);
  bool IsCrashedFile(const XpPath& path);
  // Zeroes the page, unmaps and removes it, and lets go of the acceptance lock.
  void Stop();

  // Whether the previous run ended while a file was in work.
  bool HasCrashed();
  XpString GetCrashedFile();
  pid_t GetWatcherProcessId();

 private:
  void WritePage(const XpString& text);

  std::mutex lock_;
  pid_t watcherPid_ = 0;
  qln::NamedLock acceptanceLock_;
  qln::SharedMemory page_;
  XpString crashedFile_;
  bool crashed_ = false;
  std::vector<XpString> entered_;  // texts of the guards now open, innermost last
};

// The crash guard that file guards report to; none (null) by default, and then they do nothing.
void ZovSetCurrentCrashGuard(ZovCrashGuard* guard);
ZovCrashGuard* ZovGetCurrentCrashGuard();

// Keeps a file's path on the page for its scope.
class ZovProcessingFileGuard {
 public:
  explicit ZovProcessingFileGuard(const XpPath& path);
  ~ZovProcessingFileGuard();
  ZovProcessingFileGuard(const ZovProcessingFileGuard&) = delete;
  ZovProcessingFileGuard& operator=(const ZovProcessingFileGuard&) = delete;

 private:
  XpPath path_;
  ZovCrashGuard* guard_;
};
