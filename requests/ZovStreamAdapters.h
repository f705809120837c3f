#pragma once

#include <cstdint>
#include <functional>

#include "IZofDBElement.h"
#include "IZovMtpDevice.h"
#include "XpFile.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "ZovResponseCodes.h"

// The device link's reader size for "cannot be determined" (-1 as the unsigned size).
constexpr std::uint64_t ZOV_STREAM_SIZE_UNKNOWN = UINT64_MAX;

// Response codes the part adapters and the object tasks set.

// True when a range of `size` bytes at `offset` ends past `limit`, without overflow.
inline bool ZovRangeExceeds(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  return size > limit || offset > limit - size;
}

// Whether the path's volume is FAT; tests inject the answer where the kernel cannot mount vfat
// (an empty probe restores the mount table's answer).
bool ZovIsFatVolume(const XpString& path);
void ZovSetFatVolumeProbeForTesting(std::function<bool(const XpString&)> probe);

// The file-system path of an element; empty when it has none.
XpString ZovElementFilePath(IZofDBElement* element);

// True when a part ending at offset + size cannot be written into a file of a FAT volume, whose
// files end below 4 GiB.
bool ZovPartTooLargeForVolume(const XpString& path, std::uint64_t offset, std::uint64_t size);

// A range of an open file, from the file's position on. Does not own the file.
class ZovFileStreamReader : public IZovStreamReader {
 public:
  ZovFileStreamReader() = default;
  std::uint64_t GetSize() override { return length_; }
  XpResult Read(void* buffer, std::uint32_t count, std::uint32_t* countRead) override;
  bool GetFileRange(XpFileRange* range) override;
  XpResult SkipRead(std::uint64_t count) override;
  // 0x8102 for no file, a length of 0 or a range that runs past the file's end.
  virtual XpResult Attach(XpAbstractFile* file, std::uint64_t length);

 private:
  XpAbstractFile* file_ = nullptr;
  std::uint64_t length_ = 0;
  std::uint64_t read_ = 0;
};

// The sink of a part the console writes into a PC file: a 20-byte header (u32 handle, u64
// offset, u64 part size) and the bytes to write at the offset. The task reads the response code
// and takes the element after the data phase.
class ZovGetPartOfObjectStream : public IZovStream {
 public:
  ZovGetPartOfObjectStream() = default;
  ~ZovGetPartOfObjectStream() override;
  ZovGetPartOfObjectStream(const ZovGetPartOfObjectStream&) = delete;
  ZovGetPartOfObjectStream& operator=(const ZovGetPartOfObjectStream&) = delete;

  bool CanWrite() override { return true; }
  bool CanSeek() override { return true; }
  XpResult Seek(std::int64_t offset, int origin) override;
  XpResult Close() override { return file_.Close(); }
  XpResult Finish() override { return file_.Flush(); }
  XpResult SetSize(std::uint64_t size) override;
  std::uint64_t GetSize() override { return size_; }
  XpResult Write(const void* data, std::uint32_t count) override;

  std::uint32_t GetResponse() const { return response_; }
  XpSharedPtr<IZofDBElement> GetElement() const { return element_; }
  std::uint32_t GetHandle() const { return handle_; }

 private:
  static constexpr std::uint32_t kHeaderSize = 20;
  XpResult WriteFirst(const std::uint8_t* data, std::uint32_t count);
  XpResult WritePayload(const std::uint8_t* data, std::uint32_t count);

  XpSharedPtr<IZofDBElement> element_;
  std::uint32_t handle_ = 0;
  std::uint64_t written_ = 0;
  bool headerPending_ = true;
  XpFile file_;
  std::uint64_t size_ = 0;
  std::uint64_t partOffset_ = 0;
  std::uint32_t response_ = 0x2001;
};
