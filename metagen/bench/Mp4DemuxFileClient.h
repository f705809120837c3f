/*
 * Supplies the callbacks through which the demuxer reads files, allocates memory and handles
 * strings. OpenClientFile prepares the handle and MakeCallbacks ties an Allocator to the memory
 * functions. Reads and seeks share one position in the handle, and both structs can be set to fail
 * after a number of calls. The caller closes the descriptor.
 */
#pragma once

// A small demuxer client for the tests and the benchmark: pread through one
// block buffer, and an allocator that counts live blocks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "parsers/mp4demux/Mp4DemuxPool.h"

namespace mp4demux_client {

struct Allocator {
  // Blocks handed out and not yet freed; zero after teardown means nothing leaked.
  int64_t live = 0;
  int64_t failAfter = -1;  // allocations left before they fail; -1 never
};

struct ClientFile {
  int fd = -1;
  uint64_t size = 0;
  uint64_t position = 0;
  std::array<uint8_t, 4096> block{};
  // The block holds the file's bytes from blockStart up to blockStart + blockLength; a length of
  // zero means it holds nothing.
  uint64_t blockStart = 0;
  uint64_t blockLength = 0;
  uint64_t reads = 0;  // calls of pread
  // Calls of ClientRead left before they fail, not calls of pread; -1 never. With 2, two calls
  // work, and then each one fails because the count stays at zero.
  int64_t failReadsAfter = -1;
};

// Returns 0 on success and 1 on failure. Reaching the end of the file is a success with fewer
// bytes, so callers must look at bytesRead, which is not written on failure.
inline uint32_t ClientRead(void* handle, void* buffer, uint64_t size, uint64_t* bytesRead) {
  auto* file = static_cast<ClientFile*>(handle);
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  if (file->failReadsAfter == 0) return 1;
  if (file->failReadsAfter > 0) --file->failReadsAfter;
  while (done < size && file->position < file->size) {
    // Serves what the block has and goes round again for the rest. For 100 bytes at position 4000
    // with the first 4096 bytes buffered, 96 come from here, then the block is refilled at 4096
    // and gives the last 4.
    if (file->position >= file->blockStart && file->position < file->blockStart + file->blockLength) {
      uint64_t offset = file->position - file->blockStart;
      uint64_t n = std::min(file->blockLength - offset, size - done);
      std::memcpy(out + done, file->block.data() + offset, n);
      done += n;
      file->position += n;
      continue;
    }
    // A remainder of a block or more goes straight into the caller's buffer, which saves a copy
    // and leaves the block as it was.
    if (size - done >= file->block.size()) {
      ssize_t got = pread(file->fd, out + done, size - done, off_t(file->position));
      ++file->reads;
      if (got < 0) return 1;
      if (got == 0) break;
      done += uint64_t(got);
      file->position += uint64_t(got);
      continue;
    }
    ssize_t got = pread(file->fd, file->block.data(), file->block.size(), off_t(file->position));
    ++file->reads;
    if (got < 0) return 1;
    if (got == 0) break;
    // The position stays put; the next turn finds it inside the new block and copies from there.
    file->blockStart = file->position;
    file->blockLength = uint64_t(got);
  }
  *bytesRead = done;
  return 0;
}

inline uint32_t ClientSeek(void* handle, uint64_t offset, uint32_t origin) {
  auto* file = static_cast<ClientFile*>(handle);
  // Origin 1 counts from the position, 2 from the end and 0 from the start. The offset is read as
  // signed, so a seek can go backwards.
  int64_t base = origin == 1 ? int64_t(file->position) : origin == 2 ? int64_t(file->size) : 0;
  int64_t target = origin <= 2 ? base + int64_t(offset) : 0;
  // A target outside the file is moved to its nearest end: 2000 back from the end of a 1000-byte
  // file gives 0.
  file->position = uint64_t(std::clamp<int64_t>(target, 0, int64_t(file->size)));
  return 0;
}

inline uint32_t ClientTell(void* handle, uint64_t* position) {
  *position = static_cast<ClientFile*>(handle)->position;
  return 0;
}

inline uint32_t ClientSize(void* handle, uint64_t* size) {
  *size = static_cast<ClientFile*>(handle)->size;
  return 0;
}

inline uint32_t ClientWrite(void*, const void*, uint64_t) { return 6; }

inline void* ClientAlloc(void* user, uint64_t size) {
  auto* allocator = static_cast<Allocator*>(user);
  if (allocator->failAfter == 0) return nullptr;
  if (allocator->failAfter > 0) --allocator->failAfter;
  // malloc may return null for zero bytes, which would look like a failed allocation, so one byte
  // is asked for.
  void* block = std::malloc(size ? size : 1);
  if (block) ++allocator->live;
  return block;
}

inline void ClientFree(void* user, void* pointer) {
  // Returns before counting, since a null pointer was never added to live.
  if (!pointer) return;
  --static_cast<Allocator*>(user)->live;
  std::free(pointer);
}

inline int ClientStrCompare(void*, const char* a, const char* b, uint64_t n) { return std::strncmp(a, b, n); }
inline void ClientStrCopy(void*, char* d, uint64_t dn, const char* s, uint64_t n) {
  // The smaller of room and request limits the copy, as in the other copying callbacks: room for 8
  // and a request of 20 copies 8.
  std::strncpy(d, s, std::min(dn, n));
}
inline int ClientMemCompare(void*, const void* a, const void* b, uint64_t n) { return std::memcmp(a, b, n); }
inline void ClientMemCopy(void*, void* d, uint64_t dn, const void* s, uint64_t n) {
  std::memcpy(d, s, std::min(dn, n));
}
inline void ClientMemMove(void*, void* d, uint64_t dn, const void* s, uint64_t n) {
  std::memmove(d, s, std::min(dn, n));
}
inline void ClientMemFill(void*, void* d, int v, uint64_t n) { std::memset(d, v, n); }

inline Mp4DemuxCallbacks MakeCallbacks(Allocator* allocator) {
  // The values are matched by position, so their order must follow the fields of
  // Mp4DemuxCallbacks.
  return Mp4DemuxCallbacks{allocator,        ClientRead,    ClientWrite,   ClientSeek,       ClientTell,
                           ClientSize,       ClientAlloc,   ClientFree,    ClientStrCompare, ClientStrCopy,
                           ClientMemCompare, ClientMemCopy, ClientMemMove, ClientMemFill};
}

inline bool OpenClientFile(const char* path, ClientFile* file) {
  file->fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (file->fd < 0 || fstat(file->fd, &info) != 0) return false;
  file->size = uint64_t(info.st_size);
  file->position = 0;
  // Empties the block, so a reused struct does not serve bytes of the file before.
  file->blockLength = 0;
  return true;
}

}  // namespace mp4demux_client
