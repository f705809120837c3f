#pragma once

// Byte sources of the music-tag library: the abstract source, the stdio file, the 64 KiB
// buffered stream every reader parses through, the position guard, owned holders and the
// byte-order readers and writers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

// Result codes shared by the whole tag library.
inline constexpr int32_t MUSICTAG_OK = 0;
inline constexpr int32_t MUSICTAG_SKIP = 1;   // well formed, but not what the operation looks for
inline constexpr int32_t MUSICTAG_FOUND = 2;  // a callback's "stop, the item was found"
inline constexpr int32_t MUSICTAG_E_NOREADER = -1;
inline constexpr int32_t MUSICTAG_E_ARG = -2;
inline constexpr int32_t MUSICTAG_E_MALFORMED = -3;
inline constexpr int32_t MUSICTAG_E_NOMEM = -4;
inline constexpr int32_t MUSICTAG_E_NOTFOUND = -5;
inline constexpr int32_t MUSICTAG_E_OPEN = -6;
inline constexpr int32_t MUSICTAG_E_SHORTREAD = -8;
inline constexpr int32_t MUSICTAG_E_SEEK = -10;

// The abstract byte source. Positions and sizes are 64-bit.
class IMusicTagSource {
 public:
  virtual ~IMusicTagSource() = default;
  // 0 only when all n bytes were read.
  virtual int32_t Read(void* buffer, size_t n) = 0;
  // origin 0 start, 1 current, 2 end.
  virtual int32_t Seek(int64_t offset, int origin) = 0;
  virtual int32_t Tell(int64_t* position) = 0;
  virtual int32_t GetSize(int64_t* size) = 0;
  virtual int32_t Close() = 0;
};

// A pointer with an owns flag; the empty holder is {null, owns}.
template <class T>
struct MusicTagOwned {
  T* object = nullptr;
  bool owns = true;

  MusicTagOwned() = default;
  MusicTagOwned(T* o, bool own) : object(o), owns(own) {}
  MusicTagOwned(const MusicTagOwned&) = delete;
  MusicTagOwned& operator=(const MusicTagOwned&) = delete;
  MusicTagOwned(MusicTagOwned&& other) noexcept : object(other.object), owns(other.owns) {
    other.object = nullptr;
    other.owns = true;
  }
  MusicTagOwned& operator=(MusicTagOwned&& other) noexcept {
    if (this != &other) {
      Release();
      object = other.object;
      owns = other.owns;
      other.object = nullptr;
      other.owns = true;
    }
    return *this;
  }
  ~MusicTagOwned() { Release(); }
  void Release() {
    if (object != nullptr && owns) delete object;
    object = nullptr;
    owns = true;
  }
  T* operator->() const { return object; }
};

// Deletes an owned object through its virtual destructor; the holder becomes empty.
template <class T>
int32_t MusicTagReleaseOwned(MusicTagOwned<T>& holder) {
  holder.Release();
  return 0;
}

// Bytes with an owns flag; the empty state is {null, owns}.
struct MusicTagOwnedBuffer {
  uint8_t* bytes = nullptr;
  bool owns = true;

  MusicTagOwnedBuffer() = default;
  MusicTagOwnedBuffer(const MusicTagOwnedBuffer&) = delete;
  MusicTagOwnedBuffer& operator=(const MusicTagOwnedBuffer&) = delete;
  ~MusicTagOwnedBuffer() { Free(); }
  void Free();
};
void MusicTagOwnedBufferReset(MusicTagOwnedBuffer& buffer, uint8_t* newBytes, bool owns);

// A file opened for reading; its size is measured once at open. It keeps its own position and
// reads there, so neither a seek nor a position query costs a system call.
class MusicTagFile : public IMusicTagSource {
 public:
  ~MusicTagFile() override;
  // -2 null path; -6 already open, not valid UTF-8, or not openable; -10 when the size
  // cannot be taken.
  int32_t Open(const char* utf8Path);
  // Reads through another's positioned reader instead of a descriptor of its own: up to n bytes
  // at an offset, short only at the end, negative on an error. Close leaves that reader alone.
  using PositionedReader = std::function<int64_t(void* buffer, size_t n, int64_t offset)>;
  int32_t Borrow(PositionedReader reader, int64_t size);
  int32_t Read(void* buffer, size_t n) override;
  int32_t Seek(int64_t offset, int origin) override;
  int32_t Tell(int64_t* position) override;
  int32_t GetSize(int64_t* size) override;
  int32_t Close() override;

 private:
  int fd_ = -1;
  PositionedReader borrowed_;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// Builds and opens a file source; null on failure.
MusicTagFile* MusicTagOpenFile(const char* utf8Path);
// Builds a file source on a borrowed reader; null for an empty reader or a negative size.
MusicTagFile* MusicTagBorrowFile(MusicTagFile::PositionedReader reader, int64_t size);

// True when the text is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool MusicTagIsValidUtf8(const char* text);

// A 64 KiB read buffer in front of an inner source. The buffer holds the fill bytes that end at
// the inner source's position, so the own position is inner - fill + bufferPos. A fill that goes
// on from the previous one takes 64 KiB; the first fill and one after a seek away from the window
// take 4 KiB, since a tag walk reads a box or frame header there and then mostly jumps again.
class MusicTagBufferedStream : public IMusicTagSource {
 public:
  static constexpr size_t kBufferSize = 65536;
  static constexpr size_t kSeekFill = 4096;

  explicit MusicTagBufferedStream(MusicTagOwned<IMusicTagSource>& inner);
  ~MusicTagBufferedStream() override;
  int32_t Read(void* buffer, size_t n) override;
  int32_t Seek(int64_t offset, int origin) override;
  int32_t Tell(int64_t* position) override;
  int32_t GetSize(int64_t* size) override;
  int32_t Close() override;

 private:
  MusicTagOwned<IMusicTagSource> inner_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferPos_ = 0;
  size_t bufferFill_ = 0;
  bool sequential_ = false;  // the next fill goes on where the last one ended
};

// Gives a parse step back the stream position it found. Released on destruction as well.
class MusicTagPositionGuard {
 public:
  MusicTagPositionGuard() = default;
  MusicTagPositionGuard(const MusicTagPositionGuard&) = delete;
  MusicTagPositionGuard& operator=(const MusicTagPositionGuard&) = delete;
  ~MusicTagPositionGuard() { Release(); }
  int32_t Arm(IMusicTagSource* stream);
  void Release();
  int64_t SavedPosition() const { return saved_; }

 private:
  IMusicTagSource* stream_ = nullptr;
  int64_t saved_ = 0;
};

// The destination of the library's write operations.
class MusicTagOutputStream {
 public:
  virtual ~MusicTagOutputStream() = default;
  virtual int32_t Write(const void* bytes, size_t n) = 0;
};

int32_t MusicTagReadU16BE(IMusicTagSource* stream, uint16_t* value);
int32_t MusicTagReadU16LE(IMusicTagSource* stream, uint16_t* value);
int32_t MusicTagReadU32BE(IMusicTagSource* stream, uint32_t* value);
int32_t MusicTagReadU32LE(IMusicTagSource* stream, uint32_t* value);
int32_t MusicTagReadU8(IMusicTagSource* stream, uint8_t* value);
int32_t MusicTagWriteU16BE(MusicTagOutputStream* out, uint16_t value);
int32_t MusicTagWriteU32BE(MusicTagOutputStream* out, uint32_t value);
int32_t MusicTagWriteU16LE(MusicTagOutputStream* out, uint16_t value);
int32_t MusicTagWriteU32LE(MusicTagOutputStream* out, uint32_t value);

// Copies n bytes from the source's position to the destination, 1024 bytes at a time.
int32_t MusicTagCopyBytes(MusicTagOutputStream* out, IMusicTagSource* source, int64_t n);

// The bounds guard of every reader: 0 when [offset, offset + size) lies inside the stream's
// bytes, else -3. Sizes and offsets read from a file pass through it before they move a
// position or size a read.
int32_t MusicTagCheckRange(IMusicTagSource* stream, int64_t offset, int64_t size);

// 3 when the bytes begin FE FF, 5 when FF FE, else 4 (UTF-16LE without mark).
int32_t MusicTagUtf16EncodingOf(const uint8_t* bytes, size_t length);

// Reads the fields of one body and counts them against its size: running out of body gives
// -3 before anything is read past it.
class MusicTagBodyCursor {
 public:
  MusicTagBodyCursor(IMusicTagSource* stream, int64_t size) : stream_(stream), left_(size) {}
  int32_t Take(void* buffer, size_t n);
  int32_t TakeU8(uint8_t* value) { return Take(value, 1); }
  int32_t Skip(int64_t n);
  // Reads units of unitSize bytes up to and including a zero unit. With a buffer, at most
  // capacity bytes (NUL included) are kept and a longer text gives -3; *length gets the bytes
  // before the NUL.
  int32_t TakeUntilNul(size_t unitSize, uint8_t* buffer, size_t capacity, size_t* length);
  int64_t Left() const { return left_; }

 private:
  IMusicTagSource* stream_;
  int64_t left_;
};
