/*
 * Writes a whole file by way of a temporary one in the same directory, so that the closing rename
 * stays within one file system and swaps the contents in one step.
 */
#include "XpReplaceFile.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool XpWriteAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    if (written == 0) {
      errno = EIO;
      return false;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

int XpReplaceFile(const std::string& path, std::string_view bytes, bool* made) {
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (made) *made = fd >= 0;
  if (fd < 0) return errno;
  struct stat existing;
  if (stat(path.c_str(), &existing) == 0) fchmod(fd, existing.st_mode & 07777);
  int error = XpWriteAll(fd, bytes.data(), bytes.size()) ? 0 : errno;
  if (close(fd) != 0 && error == 0) error = errno;
  // The rename waits for the close, which can still report a failed write; until then the old file
  // is untouched.
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) unlink(temporary.c_str());
  return error;
}
