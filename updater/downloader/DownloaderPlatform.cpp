#include "DownloaderPlatform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "XpTextConv.h"

extern char** environ;

namespace {

std::string Utf8(const std::u16string& text) { return XpUtf16ToUtf8(text.c_str()); }

bool IsUsableFolder(const std::string& folder) {
  struct stat info {};
  return !folder.empty() && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string PrivateRuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && IsUsableFolder(runtime)) return runtime;
  const std::string folder = "/tmp/quillon-" + std::to_string(::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat info {};
  // Only a folder of ours, closed to others, keeps the lock private.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0)
    return {};
  return folder;
}

class FlockInstanceLock : public IDownloaderInstanceLock {
 public:
  FlockInstanceLock(std::string path, bool shared) : m_path(std::move(path)), m_shared(shared) {}
  ~FlockInstanceLock() override { Release(); }

  bool Acquire() override {
    if (m_fd >= 0) return true;
    if (m_path.empty()) return false;
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
    // Another user's file in a sticky folder cannot be opened with O_CREAT: open it as it is first.
    int fd = ::open(m_path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(m_path.c_str(), flags | O_CREAT | O_EXCL, 0600);
      if (fd >= 0 && m_shared) ::fchmod(fd, 0644);
      if (fd < 0 && errno == EEXIST) fd = ::open(m_path.c_str(), flags);
    }
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    m_fd = fd;
    return true;
  }

  void Release() override {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  std::string m_path;
  bool m_shared;
  int m_fd = -1;
};

class SpawnLauncher : public IDownloaderLauncher {
 public:
  bool Launch(const std::u16string& path, const std::vector<std::u16string>& arguments) override {
    const std::string program = Utf8(path);
    if (program.empty()) return false;
    std::vector<std::string> texts{program};
    for (const std::u16string& argument : arguments) texts.push_back(Utf8(argument));
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // glibc reports a refused exec as the spawn's own error.
    return ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
  }
};

}  // namespace

std::string DownloaderNamedLockPath(const std::u16string& name) {
  const bool global = name.rfind(u"Global\\", 0) == 0;
  const bool local = name.rfind(u"Local\\", 0) == 0;
  const std::string base = Utf8(name.substr(global ? 7 : local ? 6 : 0));
  if (base.empty() || base == "." || base == ".." || base.find_first_of("/\\") != std::string::npos) return {};
  std::string folder;
  if (global) folder = IsUsableFolder("/run/lock") ? "/run/lock" : "/tmp";
  else folder = PrivateRuntimeFolder();
  if (folder.empty()) return {};
  return folder + "/" + base + ".lock";
}

std::unique_ptr<IDownloaderInstanceLock> DownloaderCreateNamedLock(const std::u16string& name) {
  return std::make_unique<FlockInstanceLock>(DownloaderNamedLockPath(name), name.rfind(u"Global\\", 0) == 0);
}

std::unique_ptr<IDownloaderLauncher> DownloaderCreateLauncher() { return std::make_unique<SpawnLauncher>(); }
