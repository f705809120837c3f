#pragma once

// Helpers shared by the fuzz targets: in-memory byte sources and a scratch file on tmpfs for
// readers that only take a path.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qln_fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// An anonymous in-memory file holding the input, for readers that take a descriptor.
class MemFd {
 public:
  MemFd(const uint8_t* data, size_t size) {
    fd_ = memfd_create("qln-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    lseek(fd_, 0, SEEK_SET);
  }
  ~MemFd() {
    if (fd_ >= 0) close(fd_);
  }
  MemFd(const MemFd&) = delete;
  MemFd& operator=(const MemFd&) = delete;
  int fd() const { return fd_; }
  // A path that opens the same bytes again.
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

// One file per process in a tmpfs folder (rewritten for every input), for readers that choose
// their reader by the file name's ending.
inline std::string WriteScratch(const uint8_t* data, size_t size, const char* ending) {
  static std::string folder = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string pattern = std::string(base) + "/qln-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    static std::string removeAtExit;
    removeAtExit = pattern;
    atexit([] {
      std::string command;
      for (const char* name : {"/in.jpg", "/in.mpo", "/in.bmp", "/in.gif", "/in.png", "/in.tif", "/in.mp3", "/in.wav",
                               "/in.wma", "/in.m4a", "/in.3gp", "/in.aac", "/in.mp4", "/in.m4v", "/in.mqv"}) {
        unlink((removeAtExit + name).c_str());
      }
      rmdir(removeAtExit.c_str());
    });
    return pattern;
  }();
  std::string path = folder + "/in" + ending;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

inline bool StartsWith(const uint8_t* data, size_t size, std::string_view prefix, size_t at = 0) {
  return size >= at + prefix.size() && Bytes(data, size).substr(at, prefix.size()) == prefix;
}

inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace qln_fuzz
