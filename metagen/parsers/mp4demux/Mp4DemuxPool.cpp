/*
 * Routes the demuxer's memory and file access through the callbacks held in the context, and adds
 * big-endian reads and 128-bit arithmetic. A pool block has an 8-byte header before the pointer
 * handed out, with a mark, the pool number and the total size; freeing uses it to recognise the
 * block and give its bytes back to the budget. The context must exist first, and a budget should
 * be set before blocks are allocated, because setting it clears the usage counts. Positioned reads
 * seek first and so move the file position shared by users of the handle.
 */
#include "Mp4DemuxPool.h"

namespace {

constexpr uint64_t kPoolHeaderSize = 8;

void StoreU32(uint8_t* p, uint32_t value) {
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}

// Treats anything but 1 as pool 2, so callers check the pool number first.
uint64_t& UsedCount(Mp4DemuxContext* context, uint32_t pool) {
  return pool == 1 ? context->pool1Used : context->pool2Used;
}

}  // namespace

// The callbacks are copied, so the caller's struct may go away, but userData must stay valid. The
// context comes straight from the callback and counts toward no pool.
uint32_t Mp4DemuxCreateContext(const Mp4DemuxCallbacks* callbacks, Mp4DemuxContext** context) {
  if (!callbacks || !context || !callbacks->alloc) return MP4DEMUX_ERR_ARG;
  void* block = callbacks->alloc(callbacks->userData, sizeof(Mp4DemuxContext));
  if (!block) return MP4DEMUX_ERR_NOMEM;
  Mp4DemuxContext* created = new (block) Mp4DemuxContext();
  created->callbacks = *callbacks;
  *context = created;
  return MP4DEMUX_OK;
}

// Releases only the context itself. Pool blocks must be freed earlier, as freeing them needs the
// context.
uint32_t Mp4DemuxDestroyContext(Mp4DemuxContext* context) {
  if (context) context->callbacks.free(context->callbacks.userData, context);
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxSetBudget(Mp4DemuxContext* context, uint32_t defaultTablePool, uint64_t budget, uint32_t tablePercent,
                           uint64_t pool1Minimum) {
  if (!context) return MP4DEMUX_ERR_ARG;
  uint32_t enabled = 0;
  uint64_t pool1Limit = 0;
  uint64_t pool2Limit = 0;
  if (budget == 0) {
    // With budget 0 this limit is only recorded; Mp4DemuxPoolAlloc enforces limits just when the
    // budget is enabled.
    pool2Limit = defaultTablePool ? kMp4DemuxDefaultTableBudget : 0;
  } else {
    if (tablePercent > 100) return MP4DEMUX_ERR_ARG;
    enabled = 1;
    Mp4DemuxU128 product;
    Mp4DemuxU128 quotient;
    uint64_t remainder = 0;
    // The product can exceed 64 bits, hence the 128-bit step. A budget of 1000 at 30 percent gives
    // pool 2 300 and pool 1 the other 700.
    Mp4DemuxMul64(budget, tablePercent, &product);
    Mp4DemuxDiv128(product, 100, &quotient, &remainder);
    if (quotient.high != 0 || quotient.low > budget) return MP4DEMUX_ERR_INTERNAL;
    pool2Limit = quotient.low;
    pool1Limit = budget - pool2Limit;
    if (pool1Limit < pool1Minimum) return MP4DEMUX_ERR_ARG;
  }
  // Reached only after all checks have passed, so a refused call leaves the old budget in force.
  context->budgetEnabled = enabled;
  context->pool1Limit = pool1Limit;
  context->pool2Limit = pool2Limit;
  context->pool1Used = 0;
  context->pool2Used = 0;
  return MP4DEMUX_OK;
}

// Blocks come zero-filled, which callers rely on for null pointers and text terminators. The
// pointer lies 8 bytes into the raw allocation, so it has to go back through Mp4DemuxPoolFree, not
// Mp4DemuxRawFree.
void* Mp4DemuxPoolAlloc(Mp4DemuxContext* context, uint32_t pool, uint64_t size) {
  if (!context || (pool != 1 && pool != 2)) return nullptr;
  // The total including the header must fit the header's 32-bit size field.
  if (size > 0xFFFFFFFFull - kPoolHeaderSize) return nullptr;
  uint64_t total = size + kPoolHeaderSize;
  uint64_t& used = UsedCount(context, pool);
  uint64_t limit = pool == 1 ? context->pool1Limit : context->pool2Limit;
  // Testing used against limit first keeps the subtraction from wrapping. The header counts too:
  // with 10 bytes left, a request for 8 needs 16 and is refused.
  if (context->budgetEnabled && (used > limit || total > limit - used)) return nullptr;
  auto* block = static_cast<uint8_t*>(Mp4DemuxAllocZeroed(context, total));
  if (!block) return nullptr;
  block[0] = 'F';
  block[1] = 'F';
  block[2] = '4';
  block[3] = uint8_t(pool);
  StoreU32(block + 4, uint32_t(total));
  if (context->budgetEnabled) used += total;
  return block + kPoolHeaderSize;
}

uint32_t Mp4DemuxPoolCheckHeader(Mp4DemuxContext* context, const void* block, uint8_t header[8]) {
  // Null and other addresses below 8 are turned away before stepping back to the header.
  if (!context || !header || reinterpret_cast<uintptr_t>(block) < kPoolHeaderSize) return MP4DEMUX_ERR_ARG;
  const uint8_t* start = static_cast<const uint8_t*>(block) - kPoolHeaderSize;
  uint32_t total = Mp4DemuxLoadU32(start + 4);
  if (Mp4DemuxMemcmp(context, start, "FF4", 3) != 0 || (start[3] != 1 && start[3] != 2) || total < kPoolHeaderSize)
    return MP4DEMUX_ERR_INTERNAL;
  for (int i = 0; i < 8; ++i) header[i] = start[i];
  return MP4DEMUX_OK;
}

void Mp4DemuxPoolFree(Mp4DemuxContext* context, void* block) {
  if (!context || !block) return;
  uint8_t header[8];
  // A block whose header does not check out is left alone, with no error reported.
  if (Mp4DemuxPoolCheckHeader(context, block, header) != MP4DEMUX_OK) return;
  uint8_t* start = static_cast<uint8_t*>(block) - kPoolHeaderSize;
  // The local copy of the header keeps the pool number and size for the accounting after the block
  // is gone.
  Mp4DemuxMemset(context, start, 0, kPoolHeaderSize);
  Mp4DemuxRawFree(context, start);
  if (context->budgetEnabled) {
    uint64_t& used = UsedCount(context, header[3]);
    uint64_t total = Mp4DemuxLoadU32(header + 4);
    // Stops at 0, since a block allocated before Mp4DemuxSetBudget cleared the counts may be
    // larger than what is now recorded.
    used = used >= total ? used - total : 0;
  }
}

// A short read is no error at this level; bytesRead shows it, and the helpers below insist on the
// full count.
uint32_t Mp4DemuxRead(Mp4DemuxContext* context, void* file, void* buffer, uint64_t size, uint64_t* bytesRead) {
  if (!context || !bytesRead) return MP4DEMUX_ERR_ARG;
  *bytesRead = 0;
  if (context->callbacks.read(file, buffer, size, bytesRead) != 0) return MP4DEMUX_ERR_IO;
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxReadU32BE(Mp4DemuxContext* context, void* file, uint32_t* value) {
  uint8_t bytes[4];
  uint64_t got = 0;
  if (!value) return MP4DEMUX_ERR_ARG;
  if (Mp4DemuxRead(context, file, bytes, 4, &got) != MP4DEMUX_OK || got != 4) return MP4DEMUX_ERR_IO;
  *value = Mp4DemuxLoadU32(bytes);
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxReadU64BE(Mp4DemuxContext* context, void* file, uint64_t* value) {
  uint8_t bytes[8];
  uint64_t got = 0;
  if (!value) return MP4DEMUX_ERR_ARG;
  if (Mp4DemuxRead(context, file, bytes, 8, &got) != MP4DEMUX_OK || got != 8) return MP4DEMUX_ERR_IO;
  *value = Mp4DemuxLoadU64(bytes);
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxSeek(Mp4DemuxContext* context, void* file, uint64_t offset) {
  if (!context) return MP4DEMUX_ERR_ARG;
  return context->callbacks.seek(file, offset, 0) == 0 ? MP4DEMUX_OK : MP4DEMUX_ERR_IO;
}

uint32_t Mp4DemuxGetFileSize(Mp4DemuxContext* context, void* file, uint64_t* size) {
  if (!context || !size) return MP4DEMUX_ERR_ARG;
  return context->callbacks.size(file, size) == 0 ? MP4DEMUX_OK : MP4DEMUX_ERR_IO;
}

uint32_t Mp4DemuxReadAt(Mp4DemuxContext* context, void* file, uint64_t offset, void* buffer, uint64_t size) {
  uint32_t result = Mp4DemuxSeek(context, file, offset);
  if (result != MP4DEMUX_OK) return result;
  uint64_t got = 0;
  if (Mp4DemuxRead(context, file, buffer, size, &got) != MP4DEMUX_OK || got != size) return MP4DEMUX_ERR_IO;
  return MP4DEMUX_OK;
}

// The caller frees the block through the pool. It is handed over only after a complete read;
// otherwise it is released here and *block stays untouched.
uint32_t Mp4DemuxReadBlock(Mp4DemuxContext* context, void* file, uint64_t offset, uint64_t size, uint8_t** block) {
  auto* buffer = static_cast<uint8_t*>(Mp4DemuxPoolAlloc(context, 1, size));
  if (!buffer) return MP4DEMUX_ERR_NOMEM;
  uint32_t result = Mp4DemuxReadAt(context, file, offset, buffer, size);
  if (result != MP4DEMUX_OK) {
    Mp4DemuxPoolFree(context, buffer);
    return result;
  }
  *block = buffer;
  return MP4DEMUX_OK;
}

// Bypasses the pools: no header and no budget accounting.
void* Mp4DemuxAllocZeroed(Mp4DemuxContext* context, uint64_t size) {
  void* block = context->callbacks.alloc(context->callbacks.userData, size);
  if (block) Mp4DemuxMemset(context, block, 0, size);
  return block;
}

void Mp4DemuxRawFree(Mp4DemuxContext* context, void* pointer) {
  context->callbacks.free(context->callbacks.userData, pointer);
}

int Mp4DemuxMemcmp(Mp4DemuxContext* context, const void* a, const void* b, uint64_t length) {
  return context->callbacks.memoryCompare(context->callbacks.userData, a, b, length);
}

void Mp4DemuxMemcpy(Mp4DemuxContext* context, void* destination, uint64_t destinationSize, const void* source,
                    uint64_t count) {
  context->callbacks.memoryCopy(context->callbacks.userData, destination, destinationSize, source, count);
}

void Mp4DemuxMemmove(Mp4DemuxContext* context, void* destination, uint64_t destinationSize, const void* source,
                     uint64_t count) {
  context->callbacks.memoryMove(context->callbacks.userData, destination, destinationSize, source, count);
}

void Mp4DemuxMemset(Mp4DemuxContext* context, void* destination, int value, uint64_t count) {
  context->callbacks.memoryFill(context->callbacks.userData, destination, value, count);
}

// Reads no more than limit bytes, so the text need not be terminated; without a NUL the result is
// limit.
uint64_t Mp4DemuxStrnlen(const char* text, uint64_t limit) {
  uint64_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

// This and the other 128-bit helpers give 0 for success and 1 for bad arguments, not the MP4DEMUX
// codes.
uint32_t Mp4DemuxMul64(uint64_t a, uint64_t b, Mp4DemuxU128* product) {
  if (!product) return 1;
  unsigned __int128 wide = static_cast<unsigned __int128>(a) * b;
  product->high = uint64_t(wide >> 64);
  product->low = uint64_t(wide);
  return 0;
}

uint32_t Mp4DemuxAdd128(Mp4DemuxU128 a, Mp4DemuxU128 b, Mp4DemuxU128* sum, uint32_t* carry) {
  if (!sum) return 1;
  uint64_t low = a.low + b.low;
  // An unsigned sum smaller than one of its operands has wrapped, which means a carry.
  uint64_t lowCarry = low < a.low ? 1 : 0;
  uint64_t high = a.high + b.high;
  uint32_t out = high < a.high ? 1 : 0;
  uint64_t highWithCarry = high + lowCarry;
  // Adding the low carry can wrap as well, when the high sum is already all ones.
  if (highWithCarry < high) out = 1;
  sum->high = highWithCarry;
  sum->low = low;
  if (carry) *carry = out;
  return 0;
}

uint32_t Mp4DemuxSub128(Mp4DemuxU128 a, Mp4DemuxU128 b, Mp4DemuxU128* difference, uint32_t* borrow) {
  if (!difference) return 1;
  uint64_t low = a.low - b.low;
  uint64_t lowBorrow = a.low < b.low ? 1 : 0;
  // With equal high halves the low borrow decides. For 2^64 - 1 the low half borrows, the high
  // half goes from 1 to 0, and no borrow is reported.
  uint32_t out = a.high < b.high || (a.high == b.high && lowBorrow) ? 1 : 0;
  difference->high = a.high - b.high - lowBorrow;
  difference->low = low;
  if (borrow) *borrow = out;
  return 0;
}

uint32_t Mp4DemuxShl128(uint64_t value, uint32_t shift, Mp4DemuxU128* result) {
  // Shifting a 128-bit value by 128 or more is undefined in C++.
  if (!result || shift >= 128) return 1;
  unsigned __int128 wide = static_cast<unsigned __int128>(value) << shift;
  result->high = uint64_t(wide >> 64);
  result->low = uint64_t(wide);
  return 0;
}

uint32_t Mp4DemuxDiv128(Mp4DemuxU128 dividend, uint64_t divisor, Mp4DemuxU128* quotient, uint64_t* remainder) {
  if (!quotient || !remainder || divisor == 0) return 1;
  unsigned __int128 wide = (static_cast<unsigned __int128>(dividend.high) << 64) | dividend.low;
  unsigned __int128 q = wide / divisor;
  quotient->high = uint64_t(q >> 64);
  // The remainder is below the 64-bit divisor and so fits 64 bits, while the quotient may need
  // both halves.
  quotient->low = uint64_t(q);
  *remainder = uint64_t(wide % divisor);
  return 0;
}
