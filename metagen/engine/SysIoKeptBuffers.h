#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Read buffers a retriever keeps from one file to the next. A reader that needs a large buffer for
// one file takes it here and hands it back when done, so that the next file is read into pages the
// process already has instead of pages the system maps afresh (and faults in) for every file,
// which on some machines costs more than reading the file's headers. A buffer is in one reader's
// hands at a time; the set may be used from any thread.
class SysIoKeptBuffers {
 public:
  SysIoKeptBuffers() = default;
  SysIoKeptBuffers(const SysIoKeptBuffers&) = delete;
  SysIoKeptBuffers& operator=(const SysIoKeptBuffers&) = delete;

  // A kept buffer of at least size bytes, or a new one; *capacity receives its size. Null when
  // memory is short.
  uint8_t* Take(size_t size, size_t* capacity);
  // Keeps a buffer Take handed out (with the capacity it gave) for a later Take, or frees it when
  // the set already holds as much as it keeps.
  void Give(uint8_t* buffer, size_t capacity);
  // How many buffers wait for a reader.
  size_t KeptCount();

  // What one set holds between files at most: the video reader's blocks and window, with room.
  static constexpr size_t kKeptLimit = 2 * 1024 * 1024;

 private:
  struct Kept {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
  };
  std::mutex lock_;
  std::vector<Kept> kept_;
  size_t keptBytes_ = 0;
};

// Lends a retriever's kept buffers to the reads of this thread while it lives (scopes nest).
class SysIoKeptBuffersScope {
 public:
  explicit SysIoKeptBuffersScope(SysIoKeptBuffers* buffers);
  ~SysIoKeptBuffersScope();
  SysIoKeptBuffersScope(const SysIoKeptBuffersScope&) = delete;
  SysIoKeptBuffersScope& operator=(const SysIoKeptBuffersScope&) = delete;

 private:
  SysIoKeptBuffers* outer_;
};

// One reader's buffer: from the set lent to this thread when there is one (and back to it when
// released), else from the heap. The lending set must outlive the buffer.
class SysIoReadBuffer {
 public:
  SysIoReadBuffer() = default;
  ~SysIoReadBuffer() { Release(); }
  SysIoReadBuffer(const SysIoReadBuffer&) = delete;
  SysIoReadBuffer& operator=(const SysIoReadBuffer&) = delete;

  // Holds a buffer of at least size bytes (the one held when it is large enough); false when
  // memory is short.
  bool Acquire(size_t size);
  void Release();
  uint8_t* data() const { return bytes_; }
  size_t capacity() const { return capacity_; }

 private:
  uint8_t* bytes_ = nullptr;
  size_t capacity_ = 0;
  SysIoKeptBuffers* owner_ = nullptr;
};
