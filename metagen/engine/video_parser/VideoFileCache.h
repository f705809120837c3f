#pragma once

// The file side of the demuxer: a cache of eight 128 KiB blocks over one file, the
// callback table handed to the demuxer, and a single-window reader for byte ranges.

#include <cstdint>
#include <mutex>

#include "SysIoFile.h"
#include "SysIoKeptBuffers.h"
#include "parsers/mp4demux/Mp4DemuxPool.h"

namespace video_parser {

inline constexpr uint32_t kVpBlockCount = 8;
inline constexpr uint32_t kVpBlockSize = 0x20000;

class cVpFileCache {
 public:
  struct Block {
    uint8_t* buffer = nullptr;
    uint64_t offset = 0;
    uint32_t position = 0;
    uint32_t length = 0;
    uint8_t loaded = 0;
    uint32_t capacity = kVpBlockSize;
    uint32_t hits = 0;
  };

  cVpFileCache() = default;
  cVpFileCache(const cVpFileCache&) = delete;
  cVpFileCache& operator=(const cVpFileCache&) = delete;
  virtual ~cVpFileCache();
  // Nothing starts a read-ahead worker; the step only returns while the hand-off is idle.
  virtual void ReadAheadStep();

  uint32_t Open(const char* path);
  uint32_t Read(void* destination, uint32_t count, uint32_t* delivered);
  uint32_t Seek(int64_t offset, uint32_t origin);
  uint64_t Tell() const;
  uint64_t Size() const { return size_; }
  uint32_t Close();

  Block* FindBlock(uint64_t position);
  uint32_t LoadBlock(uint64_t position, Block* block);
  const Block* CurrentBlock() const { return current_; }
  const Block* Blocks() const { return blocks_; }

 private:
  static bool Covers(const Block& block, uint64_t position) {
    return block.offset <= position && position < block.offset + block.capacity;
  }
  void FreeBuffers();

  SysIoHandle file_ = nullptr;
  uint64_t size_ = 0;
  // The blocks' memory, kept by the retriever between files.
  SysIoReadBuffer storage_[kVpBlockCount];
  Block blocks_[kVpBlockCount];
  Block* current_ = nullptr;
  std::mutex lock_;
  std::mutex readAheadLock_;
  bool active_ = false;
  uint32_t waiters_ = 0;
};

// Allocates and opens a cache on the path; *out receives it only on success.
uint32_t VideoFileCacheCreate(const char* path, cVpFileCache** out);

// The table the demuxer context copies; its file entries take a cVpFileCache.
const Mp4DemuxCallbacks& VideoDemuxCallbacks();

// 0 stays 0; any failure of the file object becomes a file error.
uint32_t VideoFileLayerResult(uint32_t code);

struct VideoWindowReader {
  SysIoHandle file = nullptr;
  uint64_t fileSize = 0;
  uint32_t windowSize = kVpBlockSize;
  SysIoReadBuffer storage;  // the window's memory, kept by the retriever between files
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  uint32_t position = 0;
  int64_t offset = -1;
};

uint32_t VideoWindowReaderOpen(const char* path, VideoWindowReader** out);
uint32_t VideoWindowReaderSeek(VideoWindowReader* reader, uint64_t offset);
uint32_t VideoWindowReaderRead(VideoWindowReader* reader, void* destination, uint32_t count, uint32_t* delivered);
void VideoWindowReaderClose(VideoWindowReader* reader);
// Reads exactly size bytes at offset; anything less is a file error.
uint32_t VideoReadFileRange(const char* path, uint64_t offset, uint32_t size, void* destination);

}  // namespace video_parser
