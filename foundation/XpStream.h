#pragma once

#include <cstdint>

#include "XpResult.h"

class XpAbstractFile;

// Where the bytes a stream reads next lie in an open file.
struct XpFileRange {
  int descriptor = -1;
  std::int64_t offset = 0;
  // Bytes the stream still yields from there.
  std::uint64_t length = 0;
};

// The range of `length` bytes from the position of an open file that has a descriptor; false for
// any other file.
bool XpGetFileRange(XpAbstractFile& file, std::uint64_t length, XpFileRange* range);
// Moves a file's position past `count` of the `left` bytes a stream still yields from it.
XpResult XpSkipFileRange(XpAbstractFile* file, std::uint64_t left, std::uint64_t count);

// A sequential byte stream with a size (or limit) and a position. Streams never own what they
// read from or write to. An operation a stream does not support returns 0x8001.
class IXpStream {
 public:
  virtual ~IXpStream() = default;
  virtual std::int64_t GetSize() = 0;
  virtual std::int64_t GetPosition() { return position_; }
  virtual XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead);
  virtual XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten);
  virtual XpResult Attach(XpAbstractFile* file, std::int64_t length);
  // Streams over a file say where their next bytes lie, so that a sender can move them without
  // copying them (sendfile); false, the default, for every other stream.
  virtual bool GetFileRange(XpFileRange* range);
  // Counts bytes the caller took from that file range itself as read: the positions move on as
  // a Read of them would have moved them.
  virtual XpResult SkipRead(std::uint64_t count);

 protected:
  std::int64_t position_ = 0;
};

// Reads a range of an open file, starting wherever the file's position is.
class XpFileStreamReader : public IXpStream {
 public:
  std::int64_t GetSize() override { return length_; }
  XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) override;
  // A length of 0 stands for the rest of the file.
  XpResult Attach(XpAbstractFile* file, std::int64_t length) override;
  bool GetFileRange(XpFileRange* range) override;
  XpResult SkipRead(std::uint64_t count) override;

 private:
  std::uint64_t Left() const { return position_ < length_ ? static_cast<std::uint64_t>(length_ - position_) : 0; }

  XpAbstractFile* file_ = nullptr;
  std::int64_t length_ = 0;
};

// Writes into an open file up to a limit.
class XpFileStreamWriter : public IXpStream {
 public:
  std::int64_t GetSize() override { return limit_; }
  XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) override;
  XpResult Attach(XpAbstractFile* file, std::int64_t limit) override;

 private:
  XpAbstractFile* file_ = nullptr;
  std::int64_t limit_ = 0;
};

// Reads a memory block.
class XpMemStreamReader : public IXpStream {
 public:
  XpMemStreamReader(const void* bytes, std::uint32_t size)
      : bytes_(static_cast<const unsigned char*>(bytes)), size_(size) {}
  std::int64_t GetSize() override { return size_; }
  XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) override;

 private:
  const unsigned char* bytes_;
  std::uint32_t size_;
};

// Writes into a caller's block of fixed capacity. A write at position 0 longer than the
// capacity stores the first capacity bytes; once past 0, a write longer than the room left
// fails with 0x8401 and clears the room left.
class XpMemStreamWriter : public IXpStream {
 public:
  XpMemStreamWriter(void* buffer, std::uint64_t capacity)
      : buffer_(static_cast<unsigned char*>(buffer)), capacity_(capacity) {}
  std::int64_t GetSize() override { return static_cast<std::int64_t>(capacity_); }
  XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) override;

 private:
  unsigned char* buffer_;
  std::uint64_t capacity_;
};
