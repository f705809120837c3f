#pragma once

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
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
    for (const std::string& mount : mounts_) umount2(mount.c_str(), MNT_DETACH);
    std::error_code error;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, error);
    std::filesystem::remove_all(root_, error);
  }
  XpTestTree(const XpTestTree&) = delete;
  XpTestTree& operator=(const XpTestTree&) = delete;

  std::string Native(const std::string& relative = "") const { return relative.empty() ? root_ : root_ + "/" + relative; }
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

 private:
  std::string root_;
  std::vector<std::string> mounts_;
};

// Runs the body in a child process as the unprivileged user 65534; the body's exit code, or -1
// when privileges cannot be dropped.
inline int XpRunAsNobody(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}
