#pragma once

#include <memory>
#include <string>
#include <vector>

// The two services of the operating system that the updater needs beyond the foundation, as
// interfaces so that tests can put recorders in their place.

// A named lock held by one process at a time.
class IDownloaderInstanceLock {
 public:
  virtual ~IDownloaderInstanceLock() = default;
  // True when this process now holds the lock; false when another one does (or it cannot be made).
  virtual bool Acquire() = 0;
  virtual void Release() = 0;
};

// Starts a program and does not wait for it.
class IDownloaderLauncher {
 public:
  virtual ~IDownloaderLauncher() = default;
  // False when the program could not be started.
  virtual bool Launch(const std::u16string& path, const std::vector<std::u16string>& arguments) = 0;
};

// The platform's named locks: "Global\<name>" is machine-wide, "Local\<name>" per user.
std::unique_ptr<IDownloaderInstanceLock> DownloaderCreateNamedLock(const std::u16string& name);
// The lock file that stands for a name; empty when the name cannot be one.
std::string DownloaderNamedLockPath(const std::u16string& name);
// posix_spawn with an argument vector, never a shell.
std::unique_ptr<IDownloaderLauncher> DownloaderCreateLauncher();
