/*
 * Supplies the bytes that tag parsing works on: a file source, a buffering layer over another
 * source, and helpers for integers, ranges and bounded tag bodies. MusicTagFile reads from its own
 * descriptor or through a borrowed callback and keeps the position itself in both cases.
 * MusicTagBufferedStream owns its inner source and works out its position from the inner one, so
 * nothing else may move that source. MusicTagBodyCursor counts down the bytes left in a body while
 * it reads, which keeps a parser inside it. A read that cannot deliver all bytes asked for returns
 * an error code.
 */
#include "parsers/musictag/MusicTagStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "XpUtf.h"

// Owned bytes must come from new[]. The flag returns to true with the null pointer, so an emptied
// buffer is back in one known state.
void MusicTagOwnedBuffer::Free() {
  if (bytes != nullptr && owns) delete[] bytes;
  bytes = nullptr;
  owns = true;
}

void MusicTagOwnedBufferReset(MusicTagOwnedBuffer& buffer, uint8_t* newBytes, bool owns) {
  // Setting the same pointer again changes nothing, not even owns; freeing first would leave the
  // buffer holding released bytes.
  if (newBytes == buffer.bytes) return;
  buffer.Free();
  buffer.bytes = newBytes;
  buffer.owns = owns;
}

bool MusicTagIsValidUtf8(const char* text) { return XpIsWellFormedUtf8(text); }

MusicTagFile::~MusicTagFile() { Close(); }

int32_t MusicTagFile::Open(const char* utf8Path) {
  if (utf8Path == nullptr) return MUSICTAG_E_ARG;
  // An object that already has a descriptor is refused, since opening again would lose the first
  // one.
  if (fd_ >= 0 || !MusicTagIsValidUtf8(utf8Path)) return MUSICTAG_E_OPEN;
  do {
    fd_ = ::open(utf8Path, O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) return MUSICTAG_E_OPEN;
  struct stat status;
  off_t end = -1;
  // st_size is the length only for a regular file. For others the end is sought, and one that
  // cannot seek, such as a pipe, gives -1 and fails the open. Moving the descriptor's offset is
  // harmless because Read uses pread.
  if (::fstat(fd_, &status) == 0) end = S_ISREG(status.st_mode) ? status.st_size : ::lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    Close();
    return MUSICTAG_E_SEEK;
  }
  size_ = end;
  position_ = 0;
  return MUSICTAG_OK;
}

// The callback receives buffer, count and position and returns the number of bytes read, negative
// on failure. It is taken over only after the checks, and an object holds one source until Close.
int32_t MusicTagFile::Borrow(PositionedReader reader, int64_t size) {
  if (!reader || size < 0) return MUSICTAG_E_ARG;
  if (fd_ >= 0 || borrowed_) return MUSICTAG_E_OPEN;
  borrowed_ = std::move(reader);
  size_ = size;
  position_ = 0;
  return MUSICTAG_OK;
}

// Reads at the kept position, so that no read needs a seek of the descriptor first.
int32_t MusicTagFile::Read(void* buffer, size_t n) {
  if (buffer == nullptr) return MUSICTAG_E_ARG;
  if (borrowed_) {
    const int64_t got = borrowed_(buffer, n, position_);
    // The callback is asked once, so it has to deliver all n bytes in that call; a smaller count
    // is a short read. A negative one counts as no bytes and leaves the position alone.
    const size_t done = got < 0 ? 0 : static_cast<size_t>(got);
    position_ += static_cast<int64_t>(done);
    return done == n ? MUSICTAG_OK : MUSICTAG_E_SHORTREAD;
  }
  if (fd_ < 0) return MUSICTAG_E_NOREADER;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  // pread may give less than asked, so the loop goes on until n bytes are there, the file ends or
  // an error comes. If 60 of 100 bytes arrive first, the next call asks for 40 at position_ + 60.
  while (done < n) {
    const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(position_ + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  // Moves on by what arrived, also after a short read, so the position is then no longer where the
  // read began.
  position_ += static_cast<int64_t>(done);
  return done == n ? MUSICTAG_OK : MUSICTAG_E_SHORTREAD;
}

int32_t MusicTagFile::Seek(int64_t offset, int origin) {
  if (fd_ < 0 && !borrowed_) return MUSICTAG_E_NOREADER;
  // An unknown origin gives -1, which the next line rejects; the kept position and size are not
  // negative themselves.
  const int64_t base = origin == 0 ? 0 : origin == 1 ? position_ : origin == 2 ? size_ : -1;
  if (base < 0) return MUSICTAG_E_ARG;
  // Overflow is tested before adding; a negative offset cannot overflow because base is at least
  // 0. A target beyond the end is accepted here.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return MUSICTAG_E_SEEK;
  position_ = base + offset;
  return MUSICTAG_OK;
}

int32_t MusicTagFile::Tell(int64_t* position) {
  if (position == nullptr) return MUSICTAG_E_ARG;
  if (fd_ < 0 && !borrowed_) return MUSICTAG_E_NOREADER;
  *position = position_;
  return MUSICTAG_OK;
}

int32_t MusicTagFile::GetSize(int64_t* size) {
  if (size == nullptr) return MUSICTAG_E_ARG;
  if (fd_ < 0 && !borrowed_) return MUSICTAG_E_NOREADER;
  *size = size_;
  return MUSICTAG_OK;
}

// Works with nothing open, so the destructor can always call it. A borrowed source is only let go,
// while an own descriptor is closed.
int32_t MusicTagFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  borrowed_ = nullptr;
  position_ = 0;
  return MUSICTAG_OK;
}

MusicTagFile* MusicTagOpenFile(const char* utf8Path) {
  auto* file = new (std::nothrow) MusicTagFile();
  if (file == nullptr) return nullptr;
  if (file->Open(utf8Path) != MUSICTAG_OK) {
    delete file;
    return nullptr;
  }
  return file;
}

MusicTagFile* MusicTagBorrowFile(MusicTagFile::PositionedReader reader, int64_t size) {
  auto* file = new (std::nothrow) MusicTagFile();
  if (file == nullptr) return nullptr;
  if (file->Borrow(std::move(reader), size) != MUSICTAG_OK) {
    delete file;
    return nullptr;
  }
  return file;
}

MusicTagBufferedStream::MusicTagBufferedStream(MusicTagOwned<IMusicTagSource>& inner) : inner_(std::move(inner)) {}

MusicTagBufferedStream::~MusicTagBufferedStream() {
  Close();
  MusicTagReleaseOwned(inner_);
}

int32_t MusicTagBufferedStream::Read(void* dest, size_t n) {
  if (dest == nullptr) return MUSICTAG_E_ARG;
  if (inner_.object == nullptr) return MUSICTAG_E_NOREADER;
  // Allocated at the first read, so a stream that is never read needs no buffer.
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!buffer_) return MUSICTAG_E_NOMEM;
    bufferPos_ = bufferFill_ = 0;
  }
  auto* out = static_cast<uint8_t*>(dest);
  // Hands out what the window holds and refills it until the rest of the request fits. With 10
  // bytes left in the window and 30 asked for, 10 are copied and the remaining 20 come from the
  // next fill.
  while (n > bufferFill_ - bufferPos_) {
    size_t have = bufferFill_ - bufferPos_;
    std::memcpy(out, buffer_.get() + bufferPos_, have);
    out += have;
    n -= have;
    bufferPos_ = bufferFill_;
    int64_t total = 0;
    int64_t here = 0;
    int32_t result = GetSize(&total);
    if (result == MUSICTAG_OK) result = Tell(&here);
    if (result != MUSICTAG_OK) return result;
    int64_t available = total - here;
    // Checked before the inner source is read, but after the window was drained. A request past
    // the end therefore fails with the position at the end of the window, not where the read
    // began.
    if (available < 0 || static_cast<uint64_t>(available) < n) return MUSICTAG_E_SHORTREAD;
    // The first fill after a seek out of the window takes kSeekFill bytes, later ones kBufferSize.
    // kSeekFill must not exceed kBufferSize, the size of the buffer.
    const size_t want = sequential_ ? kBufferSize : kSeekFill;
    size_t chunk = static_cast<size_t>(std::min<int64_t>(available, static_cast<int64_t>(want)));
    // Emptied before the inner read, so a failed read leaves no window over bytes that may be half
    // overwritten.
    bufferPos_ = bufferFill_ = 0;
    result = inner_->Read(buffer_.get(), chunk);
    if (result != MUSICTAG_OK) return result;
    bufferFill_ = chunk;
    sequential_ = true;
  }
  std::memcpy(out, buffer_.get() + bufferPos_, n);
  bufferPos_ += n;
  return MUSICTAG_OK;
}

int32_t MusicTagBufferedStream::Seek(int64_t offset, int origin) {
  if (origin < 0 || origin > 2) return MUSICTAG_E_ARG;
  if (inner_.object == nullptr) return MUSICTAG_E_NOREADER;
  int64_t inner = 0;
  int64_t size = 0;
  int64_t here = 0;
  int32_t result = inner_->Tell(&inner);
  if (result == MUSICTAG_OK) result = inner_->GetSize(&size);
  if (result == MUSICTAG_OK) result = Tell(&here);
  if (result != MUSICTAG_OK) return result;
  int64_t target = origin == 0 ? offset : origin == 1 ? offset + here : offset + size;
  // The inner position is the window's end. With the inner source at 4096 and 1024 bytes filled,
  // the window starts at 3072, and a seek to 3100 just sets bufferPos_ to 28.
  int64_t windowStart = inner - static_cast<int64_t>(bufferFill_);
  // The window's end counts as inside: all its bytes are then used up, and the next read fills
  // from the inner position.
  if (target >= windowStart && target <= inner) {
    bufferPos_ = static_cast<size_t>(target - windowStart);
    return MUSICTAG_OK;
  }
  if (target < 0) return MUSICTAG_E_SEEK;
  // The window has to go before the inner source moves, because its bytes would no longer end at
  // the inner position.
  bufferPos_ = bufferFill_ = 0;
  sequential_ = false;
  return inner_->Seek(target, 0);
}

// Takes the filled bytes off the inner position and adds those already handed out: 4096 - 1024 +
// 28 gives 3100.
int32_t MusicTagBufferedStream::Tell(int64_t* position) {
  if (position == nullptr) return MUSICTAG_E_ARG;
  if (inner_.object == nullptr) return MUSICTAG_E_NOREADER;
  int64_t inner = 0;
  int32_t result = inner_->Tell(&inner);
  if (result != MUSICTAG_OK) return result;
  *position = inner - static_cast<int64_t>(bufferFill_) + static_cast<int64_t>(bufferPos_);
  return MUSICTAG_OK;
}

int32_t MusicTagBufferedStream::GetSize(int64_t* size) {
  if (size == nullptr) return MUSICTAG_E_ARG;
  if (inner_.object == nullptr) return MUSICTAG_E_NOREADER;
  return inner_->GetSize(size);
}

int32_t MusicTagBufferedStream::Close() {
  MusicTagReleaseOwned(inner_);
  buffer_.reset();
  bufferPos_ = bufferFill_ = 0;
  return MUSICTAG_OK;
}

int32_t MusicTagPositionGuard::Arm(IMusicTagSource* stream) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  int32_t result = stream->Tell(&saved_);
  // Set only once the position is known, so a guard whose Arm failed moves nothing later.
  if (result == MUSICTAG_OK) stream_ = stream;
  return result;
}

// Disarms itself, so a second call does not seek again. The result of the seek is not passed on.
void MusicTagPositionGuard::Release() {
  if (stream_ != nullptr) stream_->Seek(saved_, 0);
  stream_ = nullptr;
}

namespace {

// Takes the count from the array's type, so buffer and count cannot disagree.
template <size_t N>
int32_t ReadBytes(IMusicTagSource* stream, uint8_t (&bytes)[N]) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  return stream->Read(bytes, N);
}

template <size_t N>
int32_t WriteBytes(MusicTagOutputStream* out, const uint8_t (&bytes)[N]) {
  if (out == nullptr) return MUSICTAG_E_ARG;
  return out->Write(bytes, N);
}

}  // namespace

int32_t MusicTagReadU8(IMusicTagSource* stream, uint8_t* value) {
  uint8_t b[1];
  int32_t result = ReadBytes(stream, b);
  // Written only after a full read; on failure the caller's value stays as it was. The wider
  // readers below do the same.
  if (result == MUSICTAG_OK) *value = b[0];
  return result;
}

int32_t MusicTagReadU16BE(IMusicTagSource* stream, uint16_t* value) {
  uint8_t b[2];
  int32_t result = ReadBytes(stream, b);
  // The bytes 01 02 give 0x0102, which is 258; the little-endian reader makes 0x0201, 513, of
  // them.
  if (result == MUSICTAG_OK) *value = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return result;
}

int32_t MusicTagReadU16LE(IMusicTagSource* stream, uint16_t* value) {
  uint8_t b[2];
  int32_t result = ReadBytes(stream, b);
  if (result == MUSICTAG_OK) *value = static_cast<uint16_t>(b[1] << 8 | b[0]);
  return result;
}

int32_t MusicTagReadU32BE(IMusicTagSource* stream, uint32_t* value) {
  uint8_t b[4];
  int32_t result = ReadBytes(stream, b);
  // Each byte is widened before its shift, because 0x80 or more shifted by 24 would not fit a
  // signed int.
  if (result == MUSICTAG_OK) *value = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return result;
}

int32_t MusicTagReadU32LE(IMusicTagSource* stream, uint32_t* value) {
  uint8_t b[4];
  int32_t result = ReadBytes(stream, b);
  if (result == MUSICTAG_OK) *value = uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
  return result;
}

int32_t MusicTagWriteU16BE(MusicTagOutputStream* out, uint16_t value) {
  // Split by shifts, so 0x1234 goes out as 12 34 whatever the byte order of the machine.
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return WriteBytes(out, b);
}

int32_t MusicTagWriteU32BE(MusicTagOutputStream* out, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return WriteBytes(out, b);
}

int32_t MusicTagWriteU16LE(MusicTagOutputStream* out, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return WriteBytes(out, b);
}

int32_t MusicTagWriteU32LE(MusicTagOutputStream* out, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return WriteBytes(out, b);
}

// Copies from the source's current position: 2500 bytes go in pieces of 1024, 1024 and 452. A
// failure leaves the pieces already written in the output.
int32_t MusicTagCopyBytes(MusicTagOutputStream* out, IMusicTagSource* source, int64_t n) {
  if (source == nullptr || out == nullptr || n < 0) return MUSICTAG_E_ARG;
  uint8_t piece[1024];
  while (n > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(n, sizeof piece));
    int32_t result = source->Read(piece, chunk);
    if (result == MUSICTAG_OK) result = out->Write(piece, chunk);
    if (result != MUSICTAG_OK) return result;
    n -= static_cast<int64_t>(chunk);
  }
  return MUSICTAG_OK;
}

int32_t MusicTagCheckRange(IMusicTagSource* stream, int64_t offset, int64_t size) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  int64_t total = 0;
  int32_t result = stream->GetSize(&total);
  if (result != MUSICTAG_OK) return result;
  // Compares size with what remains after offset, so no sum can overflow. Of 100 bytes, offset 90
  // allows a size of 10 but not 11, and offset 100 allows only 0.
  if (offset < 0 || size < 0 || offset > total || size > total - offset) return MUSICTAG_E_MALFORMED;
  return MUSICTAG_OK;
}

// The results are the values of MusicTagTextEncoding. Text without a byte-order mark, null or
// shorter than two bytes counts as little-endian.
int32_t MusicTagUtf16EncodingOf(const uint8_t* bytes, size_t length) {
  if (bytes != nullptr && length >= 2) {
    if (bytes[0] == 0xFE && bytes[1] == 0xFF) return 3;
    if (bytes[0] == 0xFF && bytes[1] == 0xFE) return 5;
  }
  return 4;
}

int32_t MusicTagBodyCursor::Take(void* buffer, size_t n) {
  // Refused before reading, so a request larger than the rest of the body leaves the stream where
  // it was.
  if (static_cast<int64_t>(n) > left_) return MUSICTAG_E_MALFORMED;
  int32_t result = stream_->Read(buffer, n);
  if (result == MUSICTAG_OK) left_ -= static_cast<int64_t>(n);
  return result;
}

int32_t MusicTagBodyCursor::Skip(int64_t n) {
  // A negative count would move back and raise left_, so it is refused as well.
  if (n < 0 || n > left_) return MUSICTAG_E_MALFORMED;
  int32_t result = stream_->Seek(n, 1);
  if (result == MUSICTAG_OK) left_ -= n;
  return result;
}

// unitSize must be 1 or 2. The terminator is consumed and copied but not counted: for the bytes 41
// 00 00 00 and a unitSize of 2, length is 2 and four bytes are taken. With a null buffer the text
// is only stepped over. A body that ends without a terminator fails in Take.
int32_t MusicTagBodyCursor::TakeUntilNul(size_t unitSize, uint8_t* buffer, size_t capacity, size_t* length) {
  size_t count = 0;
  uint8_t unit[2] = {};
  for (;;) {
    int32_t result = Take(unit, unitSize);
    if (result != MUSICTAG_OK) return result;
    bool nul = unit[0] == 0 && (unitSize == 1 || unit[1] == 0);
    if (buffer != nullptr) {
      // The terminator needs room too, so a text of 2 bytes with a unitSize of 2 takes a capacity
      // of 4.
      if (count + unitSize > capacity) return MUSICTAG_E_MALFORMED;
      std::memcpy(buffer + count, unit, unitSize);
    }
    if (nul) break;
    count += unitSize;
  }
  if (length != nullptr) *length = count;
  return MUSICTAG_OK;
}
