#pragma once

#include <cstdint>
#include <vector>

#include "IZovMtpDevice.h"
#include "XpResult.h"
#include "XpString.h"

constexpr XpResult ZOV_E_STRING_TOO_LONG = 0xE302;
constexpr XpResult ZOV_E_DATA_TOO_SHORT = 0xE307;
constexpr XpResult ZOV_E_DATA_TOO_LARGE = 0xE308;
constexpr XpResult ZOV_E_BAD_TEXT = 0xE309;

// The request data phases are small records and documents; the largest documents the console
// sends are well under 1 MiB, so 4 MiB leaves room and stops a console from growing the buffer
// without end.
constexpr std::uint64_t ZOV_MAX_MEMORY_STREAM_SIZE = 4u * 1024 * 1024;

// A console-to-PC data phase collected in memory. Single-threaded.
class ZovMemoryStream : public IZovStream {
 public:
  explicit ZovMemoryStream(std::uint64_t maximumSize = ZOV_MAX_MEMORY_STREAM_SIZE) : maximumSize_(maximumSize) {}
  bool CanWrite() override { return true; }
  bool CanSeek() override { return true; }
  XpResult Seek(std::int64_t offset, int origin) override;
  XpResult Close() override { return XP_E_NOTIMPL; }
  XpResult Finish() override { return XP_E_NOTIMPL; }
  // Sizes above the cap give 0xE308.
  XpResult SetSize(std::uint64_t size) override;
  std::uint64_t GetSize() override { return data_.size(); }
  XpResult Write(const void* data, std::uint32_t count) override;

  const std::vector<std::uint8_t>& GetData() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
  std::uint64_t position_ = 0;
  std::uint64_t maximumSize_;
};

// Little-endian reader over a byte vector it does not own; a failed read consumes nothing.
class ZovMtpBufferParser {
 public:
  explicit ZovMtpBufferParser(const std::vector<std::uint8_t>* data) : data_(data) {}
  virtual ~ZovMtpBufferParser() = default;

  XpResult ReadUInt32(std::uint32_t* value);
  XpResult ReadUInt64(std::uint64_t* value);
  // u32 length counting the NUL, then the UTF-8 bytes and the NUL. An inner NUL gives 0xE309:
  // callers would see only the text before it.
  XpResult ReadText(XpString* text);
  XpResult ReadBytes(std::uint32_t count, std::vector<std::uint8_t>* bytes);
  std::uint32_t GetPosition() const { return position_; }

 private:
  bool Has(std::uint64_t count) const { return position_ + count <= data_->size(); }

  const std::vector<std::uint8_t>* data_;
  std::uint32_t position_ = 0;
};

// An MTP dataset string: count byte without the terminator, UTF-16LE units, 0x0000.
XpResult ZovWriteMtpString(const XpString& text, IZovStream* stream);

// PC-to-console data phase from a byte vector held by the caller.
class ZovMemStreamReader : public IZovStreamReader {
 public:
  explicit ZovMemStreamReader(const std::vector<std::uint8_t>& data) : data_(data) {}
  std::uint64_t GetSize() override { return data_.size(); }
  XpResult Read(void* buffer, std::uint32_t count, std::uint32_t* countRead) override;

 private:
  const std::vector<std::uint8_t>& data_;
  std::uint32_t position_ = 0;
};

// A header in front of another reader; the first read must take the whole header.
class ZovAppendHeaderStreamReader : public IZovStreamReader {
 public:
  ZovAppendHeaderStreamReader(IZovStreamReader& body, const std::vector<std::uint8_t>& header)
      : body_(body), header_(header) {}
  // An unknown body size (all ones) stays unknown.
  std::uint64_t GetSize() override {
    const std::uint64_t body = body_.GetSize();
    return body == UINT64_MAX ? body : body + header_.size();
  }
  XpResult Read(void* buffer, std::uint32_t count, std::uint32_t* countRead) override;
  // The body's file range once the header went out.
  bool GetFileRange(XpFileRange* range) override { return headerDelivered_ && body_.GetFileRange(range); }
  XpResult SkipRead(std::uint64_t count) override { return headerDelivered_ ? body_.SkipRead(count) : XP_E_NOTIMPL; }

 private:
  IZovStreamReader& body_;
  const std::vector<std::uint8_t>& header_;
  bool headerDelivered_ = false;
};
