#pragma once

#include <cstdint>

#include "IZovMtpDevice.h"
#include "XpFile.h"
#include "XpResult.h"
#include "XpString.h"

constexpr std::uint32_t OPERATION_CODE_GET_PART_OF_OBJECT_SPECIFIED_BY_HOST = 0x953F;

// Sink of the part of an object that the PC chose: the data phase starts with 8 bytes that are
// skipped; the rest is written into the existing file from the offset on.
class ZovGetPartOfObjectSpecifiedByHostStream : public IZovStream {
 public:
  ZovGetPartOfObjectSpecifiedByHostStream(const XpString& path, std::uint64_t offset, std::uint64_t size)
      : path_(path), offset_(offset), partSize_(size), file_(path) {}
  ~ZovGetPartOfObjectSpecifiedByHostStream() override { file_.Close(); }

  bool CanWrite() override { return true; }
  bool CanSeek() override { return true; }
  // Only offset 0 from the start before anything was written; else 0x8008.
  XpResult Seek(std::int64_t offset, int origin) override;
  XpResult Close() override { return file_.Close(); }
  XpResult Finish() override { return file_.Flush(); }
  XpResult SetSize(std::uint64_t size) override {
    size_ = size;
    return XP_S_OK;
  }
  std::uint64_t GetSize() override { return size_; }
  XpResult Write(const void* data, std::uint32_t count) override;

  // 0x2001 unless the sink refused the data itself.
  std::uint32_t GetResponse() const { return response_; }
  std::uint64_t GetWritten() const { return written_; }

 private:
  XpResult OpenAtOffset();

  static constexpr std::uint32_t kSkippedBytes = 8;

  XpString path_;
  std::uint64_t offset_;
  std::uint64_t partSize_;
  std::uint64_t written_ = 0;
  std::uint32_t skipped_ = 0;
  XpFile file_;
  std::uint64_t size_ = 0;
  std::uint32_t response_ = 0x2001;
  bool opened_ = false;
};
