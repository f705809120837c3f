#include "ZovCrashGuard.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "CrashGuardNames.h"
#include "Process.h"

namespace {

// A probe of a watcher holds the acceptance lock for a moment; a start that meets one tries a
// little longer than that before it takes the lock as held by another instance.
constexpr std::chrono::milliseconds kAcceptanceLockWait{200};

std::atomic<ZovCrashGuard*> currentGuard{nullptr};

XpString PageText(const XpPath& path) {
  return path.GetString().Left(static_cast<std::int32_t>(qln::kCrashGuardMaxPath));
}

// QLNWatcher from our own folder with our process id, in a session of its own so that signals
// to our process group do not end it with us; 0 when it cannot be started.
pid_t SpawnWatcher() {
  const std::string program = qln::CurrentExeFolder() + "QLNWatcher";
  qln::SpawnOptions options;
  options.newSession = true;
  pid_t pid = 0;
  return qln::SpawnProcess(program, {std::to_string(getpid())}, options, &pid) == 0 ? pid : 0;
}

}  // namespace

ZovCrashGuard::~ZovCrashGuard() { Stop(); }

bool ZovCrashGuard::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (page_.IsOpen()) return true;
  if (acceptanceLock_.Open(qln::CrashGuardAcceptedLockName()) != 0) return false;
  if (!acceptanceLock_.TimedLock(kAcceptanceLockWait)) {
    acceptanceLock_.Close();
    return false;
  }
  watcherPid_ = SpawnWatcher();
  bool existed = false;
  if (page_.Open(qln::CrashGuardPageName(), qln::kCrashGuardPageSize, &existed) != 0) {
    acceptanceLock_.Close();
    return false;
  }
  if (existed) {
    const auto* text = static_cast<const char16_t*>(page_.Data());
    std::int32_t length = 0;
    while (length < static_cast<std::int32_t>(qln::kCrashGuardMaxPath) && text[length]) ++length;
    crashedFile_ = XpString(text, length);
    crashed_ = length > 0;
  }
  std::memset(page_.Data(), 0, page_.Size());
  return true;
}

bool ZovCrashGuard::StartWatcher() {
  const pid_t pid = SpawnWatcher();
  std::lock_guard<std::mutex> guard(lock_);
  watcherPid_ = pid;
  return pid > 0;
}

bool ZovCrashGuard::EnsureWatcherRunning() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (watcherPid_ > 0 && !qln::WaitForChild(watcherPid_, std::chrono::milliseconds(0))) return true;
  }
  return StartWatcher();
}

void ZovCrashGuard::WritePage(const XpString& text) {
  std::memset(page_.Data(), 0, page_.Size());
  std::memcpy(page_.Data(), text.GetBuffer(), static_cast<size_t>(text.GetLength()) * sizeof(char16_t));
}

bool ZovCrashGuard::EnterFile(const XpPath& path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!page_.IsOpen()) return false;
  const XpString text = PageText(path);
  entered_.push_back(text);
  if (!text.Equals(crashedFile_)) WritePage(text);
  return true;
}

bool ZovCrashGuard::LeaveFile(const XpPath& path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!page_.IsOpen()) return false;
  const XpString text = PageText(path);
  if (text.Equals(crashedFile_)) crashedFile_.Empty();
  auto it = std::find_if(entered_.rbegin(), entered_.rend(), [&](const XpString& item) { return item.Equals(text); });
  if (it != entered_.rend()) entered_.erase(std::next(it).base());
  // The work around the one that ended runs on: its path goes back on the page.
  if (!entered_.empty() && !entered_.back().Equals(crashedFile_)) WritePage(entered_.back());
  else std::memset(page_.Data(), 0, page_.Size());
  return true;
}

bool ZovCrashGuard::IsCrashedFile(const XpPath& path) {
  std::lock_guard<std::mutex> guard(lock_);
  return !crashedFile_.IsEmpty() && PageText(path).Equals(crashedFile_);
}

void ZovCrashGuard::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (page_.IsOpen()) {
    std::memset(page_.Data(), 0, page_.Size());
    page_.Close();
    qln::SharedMemory::Unlink(qln::CrashGuardPageName());
  }
  entered_.clear();
  acceptanceLock_.Close();
}

bool ZovCrashGuard::HasCrashed() {
  std::lock_guard<std::mutex> guard(lock_);
  return crashed_;
}

XpString ZovCrashGuard::GetCrashedFile() {
  std::lock_guard<std::mutex> guard(lock_);
  return crashedFile_;
}

pid_t ZovCrashGuard::GetWatcherProcessId() {
  std::lock_guard<std::mutex> guard(lock_);
  return watcherPid_;
}

void ZovSetCurrentCrashGuard(ZovCrashGuard* guard) { currentGuard.store(guard); }

ZovCrashGuard* ZovGetCurrentCrashGuard() { return currentGuard.load(); }

ZovProcessingFileGuard::ZovProcessingFileGuard(const XpPath& path) : path_(path), guard_(ZovGetCurrentCrashGuard()) {
  if (guard_) guard_->EnterFile(path_);
}

ZovProcessingFileGuard::~ZovProcessingFileGuard() {
  if (guard_) guard_->LeaveFile(path_);
}
