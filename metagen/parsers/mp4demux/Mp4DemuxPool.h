/*
 * Gives the rest of the demuxer one context to work through: the client's callbacks go in once,
 * and the pool, file and memory functions then take the context. File functions return a status
 * code and hand their result back through an out pointer, so a caller tests for MP4DEMUX_OK first.
 * Bytes arrive in a caller's buffer or in a new pool block, and the reader or the load helpers
 * decode them as big-endian numbers. Parsed records go to pool 1 and table windows to pool 2, with
 * a limit and a used count for both in the context.
 */
#pragma once

// The demuxer's context: the client's callback table, two budgeted memory pools,
// the I/O wrappers through which every byte is read, and a bounds-checked reader
// for what has been read into memory.

#include <cstddef>
#include <cstdint>
#include <new>

// Comments quote these codes by decimal value: 256 is out of memory, 257 a failed or short read,
// 512 a lookup without a match.
constexpr uint32_t MP4DEMUX_OK = 0;
constexpr uint32_t MP4DEMUX_ERR_ARG = 1;
constexpr uint32_t MP4DEMUX_ERR_STATE = 2;
constexpr uint32_t MP4DEMUX_ERR_NOMEM = 256;
constexpr uint32_t MP4DEMUX_ERR_IO = 257;
constexpr uint32_t MP4DEMUX_NOT_FOUND = 512;
constexpr uint32_t MP4DEMUX_ERR_RANGE = 513;
constexpr uint32_t MP4DEMUX_ERR_FORMAT = 4096;
constexpr uint32_t MP4DEMUX_ERR_INTERNAL = 0x10000000;

// Pool-2 limit when the client sets no budget.
constexpr uint64_t kMp4DemuxDefaultTableBudget = 0x20000;

// The file callbacks get the file handle as their first argument, while the memory and string
// callbacks get userData.
struct Mp4DemuxCallbacks {
  void* userData;
  uint32_t (*read)(void* file, void* buffer, uint64_t size, uint64_t* bytesRead);
  uint32_t (*write)(void* file, const void* data, uint64_t size);
  uint32_t (*seek)(void* file, uint64_t offset, uint32_t origin);
  uint32_t (*tell)(void* file, uint64_t* position);
  uint32_t (*size)(void* file, uint64_t* size);
  void* (*alloc)(void* userData, uint64_t size);
  void (*free)(void* userData, void* pointer);
  int (*stringCompare)(void* userData, const char* a, const char* b, uint64_t length);
  void (*stringCopy)(void* userData, char* destination, uint64_t destinationSize, const char* source, uint64_t count);
  int (*memoryCompare)(void* userData, const void* a, const void* b, uint64_t length);
  void (*memoryCopy)(void* userData, void* destination, uint64_t destinationSize, const void* source, uint64_t count);
  void (*memoryMove)(void* userData, void* destination, uint64_t destinationSize, const void* source, uint64_t count);
  void (*memoryFill)(void* userData, void* destination, int value, uint64_t count);
};

struct Mp4DemuxContext {
  Mp4DemuxCallbacks callbacks;
  uint32_t budgetEnabled;
  uint64_t pool1Limit;
  uint64_t pool2Limit;
  uint64_t pool1Used;
  // Mp4DemuxDistributeBudget shares out pool2Limit minus this count, so it has to be current
  // before windows are sized.
  uint64_t pool2Used;
};

uint32_t Mp4DemuxCreateContext(const Mp4DemuxCallbacks* callbacks, Mp4DemuxContext** context);
uint32_t Mp4DemuxDestroyContext(Mp4DemuxContext* context);
uint32_t Mp4DemuxSetBudget(Mp4DemuxContext* context, uint32_t defaultTablePool, uint64_t budget, uint32_t tablePercent,
                           uint64_t pool1Minimum);

void* Mp4DemuxPoolAlloc(Mp4DemuxContext* context, uint32_t pool, uint64_t size);
void Mp4DemuxPoolFree(Mp4DemuxContext* context, void* block);
uint32_t Mp4DemuxPoolCheckHeader(Mp4DemuxContext* context, const void* block, uint8_t header[8]);

// Zero-filled object from a pool; the demuxer's records are plain data.
template <class T>
T* Mp4DemuxPoolNew(Mp4DemuxContext* context, uint32_t pool) {
  void* block = Mp4DemuxPoolAlloc(context, pool, sizeof(T));
  // T() zeroes a plain struct whatever the block held before, so list links start out null.
  // Mp4DemuxPoolFree gets a void pointer and can run no destructor, so T must not need one.
  return block ? new (block) T() : nullptr;
}

uint32_t Mp4DemuxRead(Mp4DemuxContext* context, void* file, void* buffer, uint64_t size, uint64_t* bytesRead);
uint32_t Mp4DemuxReadU32BE(Mp4DemuxContext* context, void* file, uint32_t* value);
uint32_t Mp4DemuxReadU64BE(Mp4DemuxContext* context, void* file, uint64_t* value);
uint32_t Mp4DemuxSeek(Mp4DemuxContext* context, void* file, uint64_t offset);
uint32_t Mp4DemuxGetFileSize(Mp4DemuxContext* context, void* file, uint64_t* size);
// Seek and read exactly size bytes: 257 for anything less.
uint32_t Mp4DemuxReadAt(Mp4DemuxContext* context, void* file, uint64_t offset, void* buffer, uint64_t size);
// Reads size bytes at offset into a new pool-1 block (256, 257).
uint32_t Mp4DemuxReadBlock(Mp4DemuxContext* context, void* file, uint64_t offset, uint64_t size, uint8_t** block);

void* Mp4DemuxAllocZeroed(Mp4DemuxContext* context, uint64_t size);
void Mp4DemuxRawFree(Mp4DemuxContext* context, void* pointer);
int Mp4DemuxMemcmp(Mp4DemuxContext* context, const void* a, const void* b, uint64_t length);
void Mp4DemuxMemcpy(Mp4DemuxContext* context, void* destination, uint64_t destinationSize, const void* source,
                    uint64_t count);
void Mp4DemuxMemmove(Mp4DemuxContext* context, void* destination, uint64_t destinationSize, const void* source,
                     uint64_t count);
void Mp4DemuxMemset(Mp4DemuxContext* context, void* destination, int value, uint64_t count);
uint64_t Mp4DemuxStrnlen(const char* text, uint64_t limit);

// 128-bit values as {high, low}.
struct Mp4DemuxU128 {
  uint64_t high;
  uint64_t low;
};
uint32_t Mp4DemuxMul64(uint64_t a, uint64_t b, Mp4DemuxU128* product);
uint32_t Mp4DemuxDiv128(Mp4DemuxU128 dividend, uint64_t divisor, Mp4DemuxU128* quotient, uint64_t* remainder);
uint32_t Mp4DemuxAdd128(Mp4DemuxU128 a, Mp4DemuxU128 b, Mp4DemuxU128* sum, uint32_t* carry);
uint32_t Mp4DemuxSub128(Mp4DemuxU128 a, Mp4DemuxU128 b, Mp4DemuxU128* difference, uint32_t* borrow);
uint32_t Mp4DemuxShl128(uint64_t value, uint32_t shift, Mp4DemuxU128* result);

// Big-endian reads from memory that never pass the end: a read that does not fit
// yields 0 and marks the reader failed. Callers check Has() where a short field is
// a format error.
class Mp4DemuxByteReader {
 public:
  // The reader borrows data and does not free it, so the block must outlive the reader.
  Mp4DemuxByteReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

  // Cannot wrap: Skip and Take advance position_ only after Has agrees, and otherwise set it to
  // size_.
  uint64_t Left() const { return size_ - position_; }
  // Compares with what is left instead of adding to the position, so a huge count from the file
  // cannot overflow.
  bool Has(uint64_t count) const { return count <= Left(); }
  uint64_t Position() const { return position_; }
  bool Failed() const { return failed_; }
  const uint8_t* Here() const { return data_ + position_; }

  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U24() { return static_cast<uint32_t>(Take(3)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  bool Skip(uint64_t count) {
    // A skip that does not fit uses up the rest. With 4 bytes and position 2, Skip(3) moves to 4,
    // and a later U8 yields 0.
    if (!Has(count)) {
      failed_ = true;
      position_ = size_;
      return false;
    }
    position_ += count;
    return true;
  }

 private:
  // count may be at most 8, the width of the result. Bytes 01 02 give 0x0102, which is 258.
  uint64_t Take(unsigned count) {
    if (!Has(count)) {
      failed_ = true;
      position_ = size_;
      return 0;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) value = (value << 8) | data_[position_ + i];
    position_ += count;
    return value;
  }

  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
  // Stays set once a read has failed, so a caller can read several fields and test Failed once at
  // the end.
  bool failed_ = false;
};

// Checks no bounds: the caller must have four readable bytes at p. Widening before the shift keeps
// a top byte of 0x80 or more out of an int's sign bit.
inline uint32_t Mp4DemuxLoadU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t Mp4DemuxLoadU64(const uint8_t* p) {
  return (uint64_t(Mp4DemuxLoadU32(p)) << 32) | Mp4DemuxLoadU32(p + 4);
}

// The array type admits four characters and the terminator. The uint8_t casts stop a signed char
// from spreading its sign; "stz2" becomes 0x73747A32. Being constexpr, the result can serve as a
// case label.
constexpr uint32_t Mp4DemuxFourCC(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
         uint32_t(uint8_t(text[3]));
}
