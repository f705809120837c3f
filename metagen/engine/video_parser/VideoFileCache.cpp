/*
 * Gives the video parser two ways to read a file through SysIo. cVpFileCache keeps several blocks
 * in memory under a mutex, and the callback table adapts it to the demuxer, which passes the cache
 * back as its file handle. VideoWindowReader is a simpler reader with one window and no lock, used
 * by VideoReadFileRange for one-off reads. In both, a seek only chooses a buffer and a position
 * inside it, and a read copies from there and loads further data when the buffer runs out. The two
 * differ at the end of the file: the cache reports an error for a short read, the window reader
 * does not.
 */
#include "video_parser/VideoFileCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "video_parser/VideoParserCodes.h"

namespace video_parser {

// Several demuxer codes share one result, for example 513 and 0x10000000 both give VP_E_NOTOPEN,
// so the original code cannot be recovered from it. Unknown codes become VP_E_INVALIDARG, not
// success.
uint32_t VideoParserMapDemuxError(uint32_t code) {
  switch (code) {
    case 0: return 0;
    case 1: return VP_E_INVALIDARG;
    case 2: return VP_E_NOSOURCE;
    case 256: return VP_E_OUTOFMEMORY;
    case 257: return VP_E_FILE;
    case 512: return VP_E_NOTFOUND;
    case 513: return VP_E_NOTOPEN;
    case 4096: return VP_E_DETAILS;
    case 0x10000000: return VP_E_NOTOPEN;
    default: return VP_E_INVALIDARG;
  }
}

uint32_t VideoFileLayerResult(uint32_t code) { return code == 0 ? 0 : VP_E_FILE; }

// An Open that fails after the file was opened leaves file_ set, and this is where it gets closed.
// After Close the buffers are released a second time, so Release has to tolerate repeated calls.
cVpFileCache::~cVpFileCache() {
  if (file_ != nullptr) Close();
  FreeBuffers();
}

void cVpFileCache::ReadAheadStep() {
  std::lock_guard<std::mutex> guard(readAheadLock_);
  // The hand-off is never activated here, so the step has nothing to wait for.
}

// Takes no lock itself: Close calls it with lock_ held, and a std::mutex cannot be locked again by
// the same thread. Resetting each block also drops its pointer into the released storage.
void cVpFileCache::FreeBuffers() {
  for (uint32_t i = 0; i < kVpBlockCount; ++i) {
    storage_[i].Release();
    blocks_[i] = Block{};
  }
}

uint32_t cVpFileCache::Open(const char* path) {
  std::lock_guard<std::mutex> guard(lock_);
  // A cache that is already open reports success and keeps its current file; path is not looked
  // at.
  if (current_ != nullptr) return 0;
  if (path == nullptr) return VP_E_INVALIDARG;
  SysIoFileInfo info;
  if (SysIoOpen(path, "r", &file_) != 0) {
    file_ = nullptr;
    return VP_E_FILE;
  }
  if (SysIoStat(path, &info) != 0) {
    SysIoClose(file_);
    file_ = nullptr;
    return VP_E_FILE;
  }
  // The size is taken once here, and Seek and Read use it as the end of the file from then on.
  size_ = info.size;
  for (uint32_t i = 0; i < kVpBlockCount; ++i) {
    if (!storage_[i].Acquire(kVpBlockSize)) return VP_E_OUTOFMEMORY;
    blocks_[i] = Block{};
    blocks_[i].buffer = storage_[i].data();
  }
  uint32_t got = 0;
  // An empty file still opens: got is 0, and the first Read of one or more bytes then finds next
  // equal to size_, both 0, and returns VP_E_FILE.
  if (SysIoRead(file_, blocks_[0].buffer, kVpBlockSize, &got) != 0) return VP_E_FILE;
  blocks_[0].length = got;
  blocks_[0].loaded = 1;
  // Set last, because a non-null current_ is what marks the cache as open for Seek and Read.
  current_ = &blocks_[0];
  active_ = false;
  return 0;
}

// Prefers a block that already covers the position, then an unused one, then the one with the
// fewest hits; on a tie the lowest index wins. The result may be the current block, and nothing is
// loaded or changed here. Callers hold lock_.
cVpFileCache::Block* cVpFileCache::FindBlock(uint64_t position) {
  for (Block& block : blocks_) {
    if (Covers(block, position)) return &block;
  }
  for (Block& block : blocks_) {
    if (block.length == 0) return &block;
  }
  Block* fewest = &blocks_[0];
  for (Block& block : blocks_) {
    if (block.hits < fewest->hits) fewest = &block;
  }
  return fewest;
}

uint32_t cVpFileCache::LoadBlock(uint64_t position, Block* block) {
  if (Covers(*block, position) && block->loaded) {
    block->position = static_cast<uint32_t>(position - block->offset);
    return 0;
  }
  // The block covers the position but is not marked loaded, so the read continues behind the bytes
  // it holds. Its offset stays the same, which keeps those bytes valid.
  if (Covers(*block, position)) {
    uint64_t at = 0;
    if (SysIoSeek(file_, static_cast<int64_t>(block->offset + block->length), SEEK_SET, &at) != 0) return VP_E_FILE;
    uint32_t got = 0;
    uint32_t code = SysIoRead(file_, block->buffer + block->length, block->capacity - block->length, &got);
    block->length += got;
    block->loaded = 1;
    block->position = static_cast<uint32_t>(position - block->offset);
    return VideoFileLayerResult(code);
  }
  // Centres the block on the position so that short backward seeks also hit it. With a capacity of
  // 1000, position 5000 loads from 4500 and lands at 500 in the block; position 300 loads from 0,
  // since the subtraction would wrap below zero.
  uint64_t start = position > block->capacity / 2 ? position - block->capacity / 2 : 0;
  uint64_t at = 0;
  if (SysIoSeek(file_, static_cast<int64_t>(start), SEEK_SET, &at) != 0) return VP_E_FILE;
  uint32_t got = 0;
  if (SysIoRead(file_, block->buffer, block->capacity, &got) != 0 || got == 0) return VP_E_FILE;
  block->length = got;
  block->loaded = 1;
  block->offset = start;
  block->position = static_cast<uint32_t>(position - start);
  // The count belongs to the old contents; keeping it would shield the new data from replacement
  // for no reason.
  block->hits = 0;
  return 0;
}

uint32_t cVpFileCache::Seek(int64_t offset, uint32_t origin) {
  std::lock_guard<std::mutex> guard(lock_);
  if (current_ == nullptr) return VP_E_NOTOPEN;
  int64_t target = 0;
  if (origin == 0) {
    target = offset;
  } else if (origin == 1) {
    target = static_cast<int64_t>(current_->offset + current_->position) + offset;
  } else if (origin == 2) {
    target = static_cast<int64_t>(size_) + offset;
  }
  // Targets outside the file are clamped, not rejected. In a file of 1000 bytes, origin 2 with
  // offset -100 gives 900, and with offset 50 gives 1000. An unknown origin leaves the target at
  // 0.
  target = std::clamp<int64_t>(target, 0, static_cast<int64_t>(size_));
  Block* block = FindBlock(static_cast<uint64_t>(target));
  uint32_t code = LoadBlock(static_cast<uint64_t>(target), block);
  // Switched only after a successful load, so a failed seek does not make a block without the
  // wanted data current.
  if (code == 0) current_ = block;
  return code;
}

// Copies across as many blocks as needed. Running out of file gives VP_E_FILE, yet delivered still
// counts what was copied: with 100 bytes left, a request for 150 delivers 100 and the error, while
// a request for exactly 100 returns 0.
uint32_t cVpFileCache::Read(void* destination, uint32_t count, uint32_t* delivered) {
  if (delivered == nullptr || (destination == nullptr && count > 0)) return VP_E_INVALIDARG;
  *delivered = 0;
  uint32_t code = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (current_ == nullptr) return VP_E_NOTOPEN;
    auto* out = static_cast<uint8_t*>(destination);
    while (count > 0) {
      if (current_->position < current_->length) {
        uint32_t take = std::min(count, current_->length - current_->position);
        std::memcpy(out, current_->buffer + current_->position, take);
        current_->position += take;
        out += take;
        *delivered += take;
        count -= take;
        // Counts copies, not bytes; FindBlock uses it to choose which block to replace.
        ++current_->hits;
        continue;
      }
      uint64_t next = current_->offset + current_->capacity;
      // The block ends short of its capacity only at the end of the file.
      if (current_->length < current_->capacity) next = current_->offset + current_->length;
      if (next >= size_) {
        code = VP_E_FILE;
        break;
      }
      // A block visited earlier may already hold this position, in which case LoadBlock only sets
      // its position and no file access happens.
      Block* block = FindBlock(next);
      code = LoadBlock(next, block);
      if (code != 0) break;
      current_ = block;
      // A file cut short after open yields no new bytes here; without this the loop never ends.
      if (block->position >= block->length) {
        code = VP_E_FILE;
        break;
      }
    }
  }
  if (waiters_ > 0) --waiters_;
  return code;
}

// The absolute file position. A closed cache also gives 0, so 0 alone does not show that a file is
// open.
uint64_t cVpFileCache::Tell() const { return current_ == nullptr ? 0 : current_->offset + current_->position; }

// Can be called repeatedly, since file_ is cleared after closing. Clearing current_ makes later
// Seek and Read calls return VP_E_NOTOPEN and lets Open start afresh.
uint32_t cVpFileCache::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  active_ = false;
  if (waiters_ > 0) --waiters_;
  if (file_ != nullptr) SysIoClose(file_);
  file_ = nullptr;
  current_ = nullptr;
  FreeBuffers();
  return 0;
}

// The caller owns the returned cache and must delete it. out must not be null, and it is written
// only on success; on failure the destructor cleans up whatever Open had acquired.
uint32_t VideoFileCacheCreate(const char* path, cVpFileCache** out) {
  auto* cache = new (std::nothrow) cVpFileCache();
  if (cache == nullptr) return VP_E_OUTOFMEMORY;
  uint32_t code = cache->Open(path);
  if (code != 0) {
    delete cache;
    return code;
  }
  *out = cache;
  return 0;
}

namespace {

uint32_t CbRead(void* file, void* buffer, uint64_t size, uint64_t* count) {
  if (file == nullptr) return VP_E_INVALIDARG;
  uint32_t got = 0;
  uint32_t code = static_cast<cVpFileCache*>(file)->Read(buffer, static_cast<uint32_t>(size), &got);
  // Passed on even when the read failed, so the demuxer learns how many bytes arrived before the
  // end of the file.
  if (count != nullptr) *count = got;
  return code;
}
uint32_t CbWrite(void*, const void*, uint64_t) { return VP_E_WRITE; }
uint32_t CbSeek(void* file, uint64_t offset, uint32_t origin) {
  if (file == nullptr) return VP_E_INVALIDARG;
  // The cast restores negative relative offsets that arrive as unsigned values: one with all 64
  // bits set becomes -1.
  return static_cast<cVpFileCache*>(file)->Seek(static_cast<int64_t>(offset), origin);
}
uint32_t CbTell(void* file, uint64_t* position) {
  if (file == nullptr || position == nullptr) return VP_E_INVALIDARG;
  *position = static_cast<cVpFileCache*>(file)->Tell();
  return 0;
}
uint32_t CbSize(void* file, uint64_t* size) {
  if (file == nullptr || size == nullptr) return VP_E_INVALIDARG;
  *size = static_cast<cVpFileCache*>(file)->Size();
  return 0;
}
void* CbAlloc(void*, uint64_t size) { return std::malloc(static_cast<uint32_t>(size)); }
// Pairs with the malloc in CbAlloc; the two have to be changed together.
void CbFree(void*, void* pointer) { std::free(pointer); }
int CbStringCompare(void*, const char* a, const char* b, uint64_t count) {
  if (count == 0) return 0;
  return std::strncmp(a, b, static_cast<size_t>(count));
}
// Terminates the result whenever there is room for at least one byte. With capacity 4, copying
// five characters of "video" stores "vid" and the terminator. The capacity check must come first,
// because capacity - 1 would wrap at zero. A null source gives an empty string.
void CbStringCopy(void*, char* destination, uint64_t capacity, const char* source, uint64_t count) {
  if (destination == nullptr || capacity == 0) return;
  uint64_t n = std::min(count, capacity - 1);
  uint64_t i = 0;
  for (; i < n && source != nullptr && source[i] != '\0'; ++i) destination[i] = source[i];
  destination[i] = '\0';
}
int CbMemoryCompare(void*, const void* a, const void* b, uint64_t count) {
  if (static_cast<uint32_t>(count) == 0) return 0;
  int r = std::memcmp(a, b, static_cast<uint32_t>(count));
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
// A count above the capacity is cut silently. The ranges must not overlap; CbMemoryMove is the one
// for that.
void CbMemoryCopy(void*, void* destination, uint64_t capacity, const void* source, uint64_t count) {
  if (count > 0) std::memcpy(destination, source, static_cast<size_t>(std::min(count, capacity)));
}
void CbMemoryMove(void*, void* destination, uint64_t capacity, const void* source, uint64_t count) {
  if (count > 0) std::memmove(destination, source, static_cast<size_t>(std::min(count, capacity)));
}
void CbMemoryFill(void*, void* destination, int value, uint64_t count) {
  if (count > 0) std::memset(destination, value, static_cast<size_t>(count));
}

// The entries are matched by position. CbMemoryCopy and CbMemoryMove have the same signature, so
// swapping them would compile without an error.
const Mp4DemuxCallbacks kCallbacks = {nullptr,         CbRead,       CbWrite,      CbSeek,          CbTell,
                                      CbSize,          CbAlloc,      CbFree,       CbStringCompare, CbStringCopy,
                                      CbMemoryCompare, CbMemoryCopy, CbMemoryMove, CbMemoryFill};

// Loads the window that starts at offset, or just rewinds when that window is already in memory. A
// negative reader offset means no window has been loaded. Either way position ends at 0, so a
// caller that wants another place must set it afterwards.
uint32_t FillWindow(VideoWindowReader* reader, uint64_t offset, uint32_t* valid) {
  if (reader->offset >= 0 && static_cast<uint64_t>(reader->offset) == offset) {
    reader->position = 0;
    *valid = reader->length;
    return 0;
  }
  uint64_t at = 0;
  if (SysIoSeek(reader->file, static_cast<int64_t>(offset), SEEK_SET, &at) != 0) return VP_E_FILE;
  uint32_t got = 0;
  if (SysIoRead(reader->file, reader->buffer, reader->windowSize, &got) != 0) return VP_E_FILE;
  reader->length = got;
  reader->offset = static_cast<int64_t>(offset);
  reader->position = 0;
  *valid = got;
  return 0;
}

}  // namespace

const Mp4DemuxCallbacks& VideoDemuxCallbacks() { return kCallbacks; }

uint32_t VideoWindowReaderOpen(const char* path, VideoWindowReader** out) {
  if (path == nullptr || out == nullptr) return VP_E_INVALIDARG;
  auto* reader = new (std::nothrow) VideoWindowReader();
  if (reader == nullptr) return VP_E_OUTOFMEMORY;
  SysIoFileInfo info;
  if (SysIoOpen(path, "r", &reader->file) != 0) {
    delete reader;
    return VP_E_FILE;
  }
  if (SysIoStat(path, &info) != 0) {
    VideoWindowReaderClose(reader);
    return VP_E_FILE;
  }
  reader->fileSize = info.size;
  reader->buffer = reader->storage.Acquire(reader->windowSize) ? reader->storage.data() : nullptr;
  uint32_t valid = 0;
  // Loading the first window here means a reader that opens successfully has a usable buffer. An
  // empty file passes too, with a window of length 0.
  uint32_t code = reader->buffer == nullptr ? VP_E_OUTOFMEMORY : FillWindow(reader, 0, &valid);
  if (code != 0) {
    VideoWindowReaderClose(reader);
    return code;
  }
  *out = reader;
  return 0;
}

uint32_t VideoWindowReaderSeek(VideoWindowReader* reader, uint64_t offset) {
  if (reader == nullptr) return VP_E_INVALIDARG;
  offset = std::min(offset, reader->fileSize);
  uint64_t base = static_cast<uint64_t>(reader->offset);
  // Inside the current window only the position moves and the file is not touched.
  if (reader->offset >= 0 && offset >= base && offset < base + reader->windowSize) {
    reader->position = static_cast<uint32_t>(offset - base);
    return 0;
  }
  uint32_t valid = 0;
  // Windows start at multiples of the window size. With a size of 1000, offset 2300 loads from
  // 2000 and sets position 300.
  uint64_t start = offset - offset % reader->windowSize;
  uint32_t code = FillWindow(reader, start, &valid);
  if (code == 0) reader->position = static_cast<uint32_t>(offset - start);
  return code;
}

// Reaching the end of the file is not an error here: the result is 0 and delivered is smaller than
// count, so callers must compare the two.
uint32_t VideoWindowReaderRead(VideoWindowReader* reader, void* destination, uint32_t count, uint32_t* delivered) {
  if (reader == nullptr || delivered == nullptr || (destination == nullptr && count > 0)) return VP_E_INVALIDARG;
  *delivered = 0;
  auto* out = static_cast<uint8_t*>(destination);
  while (count > 0) {
    if (reader->position < reader->length) {
      uint32_t take = std::min(count, reader->length - reader->position);
      std::memcpy(out, reader->buffer + reader->position, take);
      reader->position += take;
      out += take;
      *delivered += take;
      count -= take;
      continue;
    }
    if (reader->length < reader->windowSize) break;  // end of file
    uint32_t valid = 0;
    uint32_t code = FillWindow(reader, static_cast<uint64_t>(reader->offset) + reader->windowSize, &valid);
    if (code != 0) return code;
    // Needed when the file size is an exact multiple of the window size: the last full window is
    // then followed by an empty one.
    if (valid == 0) break;
  }
  return 0;
}

void VideoWindowReaderClose(VideoWindowReader* reader) {
  if (reader == nullptr) return;
  if (reader->file != nullptr) SysIoClose(reader->file);
  delete reader;
}

// Succeeds only if the whole range was read, and any failure becomes VP_E_FILE. In a file of 1000
// bytes, offset 900 with size 200 fails, although the first 100 bytes of destination have been
// written. It opens its own reader, so it does not disturb the position of a cache on the same
// file.
uint32_t VideoReadFileRange(const char* path, uint64_t offset, uint32_t size, void* destination) {
  VideoWindowReader* reader = nullptr;
  if (VideoWindowReaderOpen(path, &reader) != 0) return VP_E_FILE;
  uint32_t got = 0;
  uint32_t code = VideoWindowReaderSeek(reader, offset);
  if (code == 0) code = VideoWindowReaderRead(reader, destination, size, &got);
  VideoWindowReaderClose(reader);
  return code == 0 && got == size ? 0 : VP_E_FILE;
}

}  // namespace video_parser
