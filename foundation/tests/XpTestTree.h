#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "XpString.h"
#include "XpTextConv.h"

// A temporary folder tree for file-system tests, removed when the test ends.
class XpTestTree {
 public:
  XpTestTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "xptest.XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~XpTestTree() {
    ReleaseDeadShares();
    for (const std::string& mount : mounts_) umount2(mount.c_str(), MNT_DETACH);
    std::error_code error;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, error);
    std::filesystem::remove_all(root_, error);
  }
  XpTestTree(const XpTestTree&) = delete;
  XpTestTree& operator=(const XpTestTree&) = delete;

  std::string Native(const std::string& relative = "") const {
    return relative.empty() ? root_ : root_ + "/" + relative;
  }
  XpString Path(const std::string& relative = "") const { return XpStringFromUtf8StdString(Native(relative)); }

  void Write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Native(relative)).parent_path());
    std::ofstream(Native(relative), std::ios::binary) << content;
  }
  void Folder(const std::string& relative) const { std::filesystem::create_directories(Native(relative)); }
  std::string Read(const std::string& relative) const {
    std::ifstream file(Native(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  bool Exists(const std::string& relative) const {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(Native(relative), error));
  }
  // Mounts a small tmpfs at the folder; false when this process may not mount.
  bool MountTmpfs(const std::string& relative) {
    Folder(relative);
    if (mount("none", Native(relative).c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    mounts_.push_back(Native(relative));
    return true;
  }
  // Mounts at the folder a share of a network file system type ("fuse.sshfs") whose server never
  // answers: every access below it hangs until the tree goes. False when FUSE is not available.
  bool MountDeadNetworkShare(const std::string& relative) {
    Folder(relative);
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("deadhost:/share", Native(relative).c_str(), "fuse.sshfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      close(fd);
      return false;
    }
    mounts_.push_back(Native(relative));
    deadShares_.push_back(fd);
    return true;
  }
  // Closing the device of a share that never answers releases every call hanging on it.
  void ReleaseDeadShares() {
    std::lock_guard<std::mutex> guard(deadSharesLock_);
    for (int fd : deadShares_) close(fd);
    deadShares_.clear();
  }
  // Runs the call; when it has not returned within the (generous) limit, the dead shares are
  // released so that it can. True when the call returned on its own.
  bool ReturnsWhileSharesAreDead(const std::function<void()>& call,
                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> guard(lock);
      if (!changed.wait_for(guard, limit, [&] { return returned; })) ReleaseDeadShares();
    });
    call();
    const bool inTime = [&] {
      std::lock_guard<std::mutex> guard(deadSharesLock_);
      return !deadShares_.empty();
    }();
    {
      std::lock_guard<std::mutex> guard(lock);
      returned = true;
    }
    changed.notify_all();
    watchdog.join();
    return inTime;
  }

 private:
  std::string root_;
  std::vector<std::string> mounts_;
  std::mutex deadSharesLock_;
  std::vector<int> deadShares_;
};

// Runs the body in a child process; its exit code, or -1 when it did not exit normally or with
// 255 (the body's way of saying it could not prepare).
inline int XpRunInChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// Runs the body in a child process as the unprivileged user 65534; the body's exit code, or -1
// when privileges cannot be dropped.
inline int XpRunAsNobody(const std::function<int()>& body) {
  return XpRunInChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 255;
    return body();
  });
}
