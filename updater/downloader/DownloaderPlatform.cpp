/*
 * Implements the updater's instance lock and program launcher on top of the qln lock and process
 * functions. Callers get them through the two factories as interfaces, and names, paths and
 * arguments are converted from UTF-16 to UTF-8 on the way.
 */
#include "DownloaderPlatform.h"

#include "NamedLock.h"
#include "Process.h"
#include "XpTextConv.h"

namespace {

std::string Utf8(const std::u16string& text) { return XpUtf16ToUtf8(text.c_str()); }

class NamedInstanceLock : public IDownloaderInstanceLock {
 public:
  explicit NamedInstanceLock(std::string name) : m_name(std::move(name)) {}

  bool Acquire() override {
    // A repeated Acquire while holding the lock succeeds at once. After a failed TryLock the lock
    // stays open, so the next call only tries again.
    if (m_lock.IsHeld()) return true;
    if (!m_lock.IsOpen() && m_lock.Open(m_name) != 0) return false;
    return m_lock.TryLock();
  }

  void Release() override { m_lock.Close(); }

 private:
  std::string m_name;
  qln::NamedLock m_lock;
};

class SpawnLauncher : public IDownloaderLauncher {
 public:
  bool Launch(const std::u16string& path, const std::vector<std::u16string>& arguments) override {
    const std::string program = Utf8(path);
    if (program.empty()) return false;
    std::vector<std::string> args;
    for (const std::u16string& argument : arguments) args.push_back(Utf8(argument));
    pid_t pid = 0;
    // The child's pid is dropped, so nothing here waits for it or learns its exit status.
    return qln::SpawnProcess(program, args, qln::SpawnOptions{}, &pid) == 0;
  }
};

}  // namespace

std::string DownloaderNamedLockPath(const std::u16string& name) { return qln::NamedLockPath(Utf8(name)); }

std::unique_ptr<IDownloaderInstanceLock> DownloaderCreateNamedLock(const std::u16string& name) {
  return std::make_unique<NamedInstanceLock>(Utf8(name));
}

std::unique_ptr<IDownloaderLauncher> DownloaderCreateLauncher() { return std::make_unique<SpawnLauncher>(); }
