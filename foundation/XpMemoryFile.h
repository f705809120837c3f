#pragma once

#include <cstdint>

#include "XpDateTime.h"
#include "XpFile.h"

// An XpAbstractFile over a heap buffer that grows in steps of 64 KiB, with its own creation,
// last-write and last-access stamps. Needs no Open before Read or Write.
// Positions stay within 0..size. A buffer the memory file owns is never shared: a copy gets a
// buffer of its own. A caller's buffer (Attach with owned false) is never freed or written past
// its end: growing it first moves the content into an owned buffer.
class XpMemoryFile : public XpAbstractFile {
 public:
  enum Ownership : int { kNoBuffer = 0, kOwned = 1, kCallers = 2 };

  XpMemoryFile();
  XpMemoryFile(void* buffer, std::int64_t size);
  XpMemoryFile(const XpMemoryFile& other);
  XpMemoryFile& operator=(const XpMemoryFile& other);
  ~XpMemoryFile() override;

  XpString GetName() override;
  std::int64_t GetSize() override { return size_; }
  XpResult GetTimes(XpDateTime* creation, XpDateTime* lastWrite, XpDateTime* lastAccess) override;
  bool IsReadOnly() override { return false; }
  bool IsHidden() override { return false; }
  // Mode bit 2 empties the file; the share is ignored.
  XpResult Open(std::uint32_t mode, std::uint32_t share) override;
  XpResult Close() override;
  XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) override;
  XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) override;
  XpResult Flush() override { return XP_S_OK; }
  // 0x8102, position unchanged, for a target before 0 or past the size.
  XpResult Seek(std::int64_t offset, int origin) override;
  std::int64_t Tell() override { return position_; }
  XpResult SetSize(std::int64_t size) override;

  unsigned char* GetBuffer() const { return buffer_; }
  // Takes a buffer of size bytes; an owned one must come from malloc. The position is kept.
  void Attach(void* buffer, std::int64_t size, bool owned);
  // Replaces the content with a copy of size bytes in an owned buffer of exactly that size, rewound
  // (small keys need not the 64 KiB step). False when memory runs out; the file is then unchanged.
  bool AssignExact(const void* bytes, std::int64_t size);
  // Frees an owned buffer, then Reset; returns a caller's buffer, else null.
  void* Detach();
  // Forgets the buffer without freeing it.
  void Reset();
  static std::int64_t CapacityFor(std::int64_t n) { return n - (n % 65536) + 65536; }
  std::int64_t GetCapacity() const { return capacity_; }
  int GetOwnership() const { return ownership_; }

 private:
  // Makes the buffer an owned one of at least the needed size; false when memory runs out.
  bool Grow(std::int64_t needed);
  void CopyFrom(const XpMemoryFile& other);

  // Stamps in seconds since the epoch, turned into local time only when asked: records hold
  // many memory files, and a local-time conversion reads the zone file every time.
  std::int64_t creationTime_ = 0;
  std::int64_t lastWriteTime_ = 0;
  std::int64_t lastAccessTime_ = 0;
  std::int64_t size_ = 0;
  std::int64_t capacity_ = 0;
  std::int64_t position_ = 0;
  unsigned char* buffer_ = nullptr;
  int ownership_ = kNoBuffer;
};
