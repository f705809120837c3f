/*
 * Opens or creates a named shared-memory object, checks its owner, sizes it and maps it. The
 * members are set only after every step has succeeded, so a failed Open leaves the object closed,
 * with any earlier mapping already gone.
 */
#include "SharedMemory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qln {

SharedMemory::~SharedMemory() { Close(); }

int SharedMemory::Open(const std::string& name, std::size_t size, bool* existed) {
  Close();
  if (name.size() < 2 || name[0] != '/' || name.find('/', 1) != std::string::npos || size == 0) return EINVAL;
  int fd = -1;
  bool found = false;
  // When another process creates the object between the two calls, EEXIST sends the loop round to
  // open it.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      found = true;
      break;
    }
    if (errno != ENOENT) return errno;
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EAGAIN;
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_uid != geteuid()) {
    // Another user's object under our name: never read or write it.
    close(fd);
    return EACCES;
  }
  if (static_cast<std::size_t>(info.st_size) != size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int err = errno;
    close(fd);
    return err;
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // errno is saved before close can change it. The mapping stays valid without the descriptor.
  const int err = errno;
  close(fd);
  if (data == MAP_FAILED) return err;
  data_ = data;
  size_ = size;
  if (existed) *existed = found;
  return 0;
}

void SharedMemory::Close() {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

int SharedMemory::Unlink(const std::string& name) { return shm_unlink(name.c_str()) == 0 ? 0 : errno; }

}  // namespace qln
