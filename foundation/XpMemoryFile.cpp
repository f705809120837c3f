/*
 * Implements a file whose contents live in one memory buffer, with size, capacity and position
 * kept apart. The buffer is absent, owned (allocated here and freed here) or the caller's, which
 * is used in place and never freed. Reads and writes move the position; a write past the capacity
 * goes through Grow, which turns a caller's buffer into an owned copy. The position stays within
 * 0..size, so a write never leaves a gap.
 */
#include "XpMemoryFile.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

// Sizes above this would overflow the 64 KiB rounding.
constexpr std::int64_t kMaxMemoryFileSize = std::numeric_limits<std::int64_t>::max() - 65536;

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

XpMemoryFile::XpMemoryFile() {
  fileByteOrder_ = XP_BYTE_ORDER_UNSET;
  Reset();
}

// The default constructor runs first, so Attach finds a file without a buffer and has nothing to
// free.
XpMemoryFile::XpMemoryFile(void* buffer, std::int64_t size) : XpMemoryFile() { Attach(buffer, size, false); }

XpMemoryFile::XpMemoryFile(const XpMemoryFile& other) : XpAbstractFile(other) { CopyFrom(other); }

XpMemoryFile& XpMemoryFile::operator=(const XpMemoryFile& other) {
  // Without this test, self-assignment would free the buffer it is about to copy.
  if (this == &other) return *this;
  if (ownership_ == kOwned) std::free(buffer_);
  buffer_ = nullptr;
  XpAbstractFile::operator=(other);
  CopyFrom(other);
  return *this;
}

// Overwrites buffer_ without freeing it, so an owned buffer must be released beforehand. A
// caller's buffer is shared: both files then work on the same memory.
void XpMemoryFile::CopyFrom(const XpMemoryFile& other) {
  creationTime_ = other.creationTime_;
  lastWriteTime_ = other.lastWriteTime_;
  lastAccessTime_ = other.lastAccessTime_;
  size_ = other.size_;
  capacity_ = other.capacity_;
  position_ = other.position_;
  ownership_ = other.ownership_;
  buffer_ = other.buffer_;
  if (other.ownership_ != kOwned) return;
  // Two owners of one buffer would free it twice: the copy gets its own.
  buffer_ = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity_)));
  if (!buffer_) {
    size_ = capacity_ = position_ = 0;
    ownership_ = kNoBuffer;
    return;
  }
  std::memcpy(buffer_, other.buffer_, static_cast<size_t>(size_));
}

XpMemoryFile::~XpMemoryFile() {
  if (ownership_ == kOwned) std::free(buffer_);
  buffer_ = nullptr;
}

// The name contains the buffer's address, so it can change when the buffer is reallocated.
XpString XpMemoryFile::GetName() { return XpString::Formatted(u"Memory File(%32p)", static_cast<void*>(buffer_)); }

XpResult XpMemoryFile::GetTimes(XpDateTime* creation, XpDateTime* lastWrite, XpDateTime* lastAccess) {
  if (creation) *creation = XpDateTime::FromTime64(creationTime_);
  if (lastWrite) *lastWrite = XpDateTime::FromTime64(lastWriteTime_);
  if (lastAccess) *lastAccess = XpDateTime::FromTime64(lastAccessTime_);
  return XP_S_OK;
}

XpResult XpMemoryFile::Open(std::uint32_t mode, std::uint32_t) {
  creationTime_ = lastWriteTime_ = lastAccessTime_ = NowSeconds();
  // Opening for writing empties the file. Without a buffer SetSize fails, which does not matter
  // here: the first Write allocates one.
  if (mode & XP_FILE_WRITE) SetSize(0);
  return XP_S_OK;
}

// The buffer stays, so the contents survive until a later Open for writing.
XpResult XpMemoryFile::Close() {
  lastAccessTime_ = NowSeconds();
  return XP_S_OK;
}

// A short read succeeds: with size 10 and position 7, asking for 5 gives 3 bytes, and the next
// call gives XP_E_EOF.
XpResult XpMemoryFile::Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) {
  if (position_ >= size_) {
    if (countRead) *countRead = 0;
    return XP_E_EOF;
  }
  if (!buffer) return XP_E_FILE_INVALIDARG;
  const std::uint64_t left = static_cast<std::uint64_t>(size_ - position_);
  if (count > left) count = left;
  std::memcpy(buffer, buffer_ + position_, static_cast<size_t>(count));
  position_ += static_cast<std::int64_t>(count);
  lastAccessTime_ = NowSeconds();
  if (countRead) *countRead = count;
  return XP_S_OK;
}

// Ensures an owned buffer of at least the needed size. Members change only after the allocation
// succeeds, so on failure the old buffer and contents remain valid. A replaced caller's buffer is
// not freed, and later writes no longer reach it.
bool XpMemoryFile::Grow(std::int64_t needed) {
  if (ownership_ == kOwned && needed <= capacity_) return true;
  if (needed > kMaxMemoryFileSize) return false;
  const std::int64_t capacity = CapacityFor(needed);
  unsigned char* grown;
  if (ownership_ == kOwned) {
    grown = static_cast<unsigned char*>(std::realloc(buffer_, static_cast<size_t>(capacity)));
  } else {
    grown = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity)));
    if (grown && buffer_) std::memcpy(grown, buffer_, static_cast<size_t>(std::min(size_, capacity)));
  }
  if (!grown) return false;
  buffer_ = grown;
  capacity_ = capacity;
  ownership_ = kOwned;
  return true;
}

XpResult XpMemoryFile::Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) {
  if (countWritten) *countWritten = 0;
  if (!buffer && count > 0) return XP_E_FILE_INVALIDARG;
  // Subtracting on the right avoids the overflow that position plus count could cause.
  if (count > static_cast<std::uint64_t>(kMaxMemoryFileSize - position_)) return XP_E_DISK_FULL;
  const std::int64_t end = position_ + static_cast<std::int64_t>(count);
  // A missing buffer is allocated even for a write of 0 bytes. Writing 5 bytes at position 7 of an
  // attached 10-byte buffer needs 12, so it moves to an owned one.
  if ((!buffer_ || end > capacity_) && !Grow(end)) return XP_E_DISK_FULL;
  if (count > 0) std::memcpy(buffer_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  // Overwriting in the middle leaves the size alone; only writing past the end raises it.
  if (position_ > size_) size_ = position_;
  lastWriteTime_ = lastAccessTime_ = NowSeconds();
  if (countWritten) *countWritten = count;
  return XP_S_OK;
}

XpResult XpMemoryFile::Seek(std::int64_t offset, int origin) {
  const std::int64_t base = origin == XP_SEEK_BEGIN ? 0 : origin == XP_SEEK_END ? size_ : position_;
  // Only a positive offset can overflow, as the base is not negative.
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset)) return XP_E_FILE_INVALIDARG;
  const std::int64_t target = base + offset;
  // The end itself is allowed but nothing beyond: with size 10, XP_SEEK_END with -3 gives 7, and
  // with 1 it fails.
  if (target < 0 || target > size_) return XP_E_FILE_INVALIDARG;
  position_ = target;
  lastAccessTime_ = NowSeconds();
  return XP_S_OK;
}

XpResult XpMemoryFile::SetSize(std::int64_t size) {
  if (!buffer_) return XP_E_NOT_OPEN;
  if (size < 0 || size > kMaxMemoryFileSize) return XP_E_FILE_INVALIDARG;
  const std::int64_t capacity = CapacityFor(size);
  if (ownership_ == kOwned) {
    auto* resized = static_cast<unsigned char*>(std::realloc(buffer_, static_cast<size_t>(capacity)));
    if (!resized) return XP_E_OUTOFMEMORY;
    buffer_ = resized;
    capacity_ = capacity;
  } else if (size > capacity_) {
    if (!Grow(size)) return XP_E_OUTOFMEMORY;
  }
  // Newly gained bytes may hold leftovers from the allocation or from before an earlier shrink, so
  // they are cleared.
  if (size > size_) std::memset(buffer_ + size_, 0, static_cast<size_t>(size - size_));
  size_ = size;
  if (position_ > size_) position_ = size_;
  lastWriteTime_ = lastAccessTime_ = NowSeconds();
  return XP_S_OK;
}

// An owned buffer must come from malloc, since it is later passed to free or realloc. Attaching
// the block already held does not free it.
void XpMemoryFile::Attach(void* buffer, std::int64_t size, bool owned) {
  if (ownership_ == kOwned && buffer_ != buffer) std::free(buffer_);
  buffer_ = static_cast<unsigned char*>(buffer);
  size_ = capacity_ = size;
  ownership_ = owned ? kOwned : kCallers;
  if (position_ > size_) position_ = size_;
}

bool XpMemoryFile::AssignExact(const void* bytes, std::int64_t size) {
  if (size <= 0 || !bytes) return false;
  // Copying before Attach lets the bytes lie inside the current buffer, which Attach may free. On
  // failure the file is unchanged.
  void* copy = std::malloc(static_cast<size_t>(size));
  if (!copy) return false;
  std::memcpy(copy, bytes, static_cast<size_t>(size));
  Attach(copy, size, true);
  position_ = 0;
  lastWriteTime_ = lastAccessTime_ = NowSeconds();
  return true;
}

// Returns the caller's buffer for the caller to release. An owned one is freed and gives null,
// also when it replaced a caller's buffer that became too small.
void* XpMemoryFile::Detach() {
  void* callers = ownership_ == kCallers ? buffer_ : nullptr;
  if (ownership_ == kOwned) std::free(buffer_);
  Reset();
  return callers;
}

// Only forgets the buffer; whoever calls this must have freed or handed it back first.
void XpMemoryFile::Reset() {
  buffer_ = nullptr;
  size_ = capacity_ = position_ = 0;
  ownership_ = kNoBuffer;
  creationTime_ = lastWriteTime_ = lastAccessTime_ = NowSeconds();
}
