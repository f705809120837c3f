/*
 * Moves bytes in sequence between a caller's buffer and an open file or a memory block, with
 * position_ as the running count. File streams need a successful Attach before they can transfer,
 * and both directions share one helper that cuts a request to what is left and advances by what
 * really moved. The file reader can also hand out the descriptor range of its next bytes; whoever
 * takes them from there reports the count through SkipRead, which keeps the file's position and
 * the stream's in step.
 */
#include "XpStream.h"

#include <cstring>

#include "XpFile.h"

namespace {

// Counts of one file-stream call stay below 2^31, as the transfer code passes them on.
constexpr std::uint64_t kMaxStreamCount = 0x80000000ull;

// Moves at most what is left before `end` through the file; the position grows by what moved.
template <typename Move>
XpResult MoveThroughFile(std::uint64_t count, std::int64_t end, std::int64_t& position, std::uint64_t* moved,
                         Move move) {
  // A position at or past the end leaves 0, so the subtraction can't wrap. With end 100 and
  // position 90, a request for 64 is cut to 10.
  const std::uint64_t left = position < end ? static_cast<std::uint64_t>(end - position) : 0;
  std::uint64_t done = 0;
  const XpResult result = move(count < left ? count : left, &done);
  // On failure neither position nor moved changes, whatever done holds.
  if (result != XP_S_OK) return result;
  position += static_cast<std::int64_t>(done);
  if (moved) *moved = done;
  return XP_S_OK;
}

}  // namespace

bool XpGetFileRange(XpAbstractFile& file, std::uint64_t length, XpFileRange* range) {
  const int descriptor = file.GetDescriptor();
  if (descriptor < 0 || range == nullptr) return false;
  const std::int64_t offset = file.Tell();
  // The range is filled only after both checks, so a false return leaves it as it was.
  if (offset < 0) return false;
  range->descriptor = descriptor;
  range->offset = offset;
  range->length = length;
  return true;
}

XpResult XpSkipFileRange(XpAbstractFile* file, std::uint64_t left, std::uint64_t count) {
  if (!file) return XP_E_NOT_OPEN;
  if (count > left) return XP_E_INVALIDARG;
  return file->Seek(static_cast<std::int64_t>(count), XP_SEEK_CURRENT);
}

XpResult IXpStream::Read(void*, std::uint64_t, std::uint64_t*) { return XP_E_NOTIMPL; }
XpResult IXpStream::Write(const void*, std::uint64_t, std::uint64_t*) { return XP_E_NOTIMPL; }
XpResult IXpStream::Attach(XpAbstractFile*, std::int64_t) { return XP_E_NOTIMPL; }
bool IXpStream::GetFileRange(XpFileRange*) { return false; }
XpResult IXpStream::SkipRead(std::uint64_t) { return XP_E_NOTIMPL; }

XpResult XpFileStreamReader::Attach(XpAbstractFile* file, std::int64_t length) {
  if (!file) return XP_E_FILE_INVALIDARG;
  const std::int64_t size = file->GetSize();
  const std::int64_t position = file->Tell();
  // With size 100 and position 40, a length of 0 becomes 60, and a given length of 61 fails the
  // test below.
  if (length == 0) length = size - position;
  if (length < 0 || position < 0 || position > size || length > size - position) return XP_E_FILE_INVALIDARG;
  file_ = file;
  length_ = length;
  return XP_S_OK;
}

XpResult XpFileStreamReader::Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) {
  if (!buffer || count >= kMaxStreamCount) return XP_E_INVALIDARG;
  if (!file_) return XP_E_NOT_OPEN;
  return MoveThroughFile(count, length_, position_, countRead,
                         [&](std::uint64_t n, std::uint64_t* got) { return file_->Read(buffer, n, got); });
}

bool XpFileStreamReader::GetFileRange(XpFileRange* range) {
  return file_ != nullptr && XpGetFileRange(*file_, Left(), range);
}

XpResult XpFileStreamReader::SkipRead(std::uint64_t count) {
  // The file moves first; if its seek fails, position_ stays where it was.
  if (XpResult r = XpSkipFileRange(file_, Left(), count)) return r;
  position_ += static_cast<std::int64_t>(count);
  return XP_S_OK;
}

XpResult XpFileStreamWriter::Attach(XpAbstractFile* file, std::int64_t limit) {
  if (!file) return XP_E_FILE_INVALIDARG;
  file_ = file;
  limit_ = limit;
  return XP_S_OK;
}

XpResult XpFileStreamWriter::Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) {
  if (!buffer || count >= kMaxStreamCount) return XP_E_INVALIDARG;
  // This test comes before the one for a file, so a writer without a file, its limit still 0,
  // gives XP_E_OUT_OF_RANGE and not XP_E_NOT_OPEN.
  if (position_ >= limit_) return XP_E_OUT_OF_RANGE;
  if (!file_) return XP_E_NOT_OPEN;
  return MoveThroughFile(count, limit_, position_, countWritten,
                         [&](std::uint64_t n, std::uint64_t* put) { return file_->Write(buffer, n, put); });
}

XpResult XpMemStreamReader::Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) {
  // Reading at the end is an error, not a read of 0 bytes, so an empty block fails on the first
  // call.
  if (position_ >= size_) return XP_E_OUT_OF_RANGE;
  if (!buffer) return XP_E_OUTOFMEMORY;
  const std::uint64_t left = size_ - static_cast<std::uint64_t>(position_);
  if (count > left) count = left;
  std::memcpy(buffer, bytes_ + position_, count);
  position_ += static_cast<std::int64_t>(count);
  if (countRead) *countRead = count;
  return XP_S_OK;
}

XpResult XpMemStreamWriter::Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) {
  if (capacity_ == 0) return XP_E_OUT_OF_RANGE;
  // The cut is to the whole capacity, not to the room left. With capacity 10, a write of 15 at
  // position 0 stores 10, while a write of 8 at position 5 stays 8, exceeds the room of 5 and is
  // refused.
  if (count > capacity_) count = capacity_;
  const std::uint64_t room = capacity_ - static_cast<std::uint64_t>(position_);
  if (!buffer || count > room) {
    // The refused copy clears the destination it was given.
    std::memset(buffer_ + position_, 0, room);
    return XP_E_OUTOFMEMORY;
  }
  std::memcpy(buffer_ + position_, buffer, count);
  position_ += static_cast<std::int64_t>(count);
  if (countWritten) *countWritten = count;
  return XP_S_OK;
}
