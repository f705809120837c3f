/*
 * Implements file access over a POSIX descriptor, typed reads and writes with byte swapping, and
 * the conversion between file times and calendar date-times. The typed calls all go through
 * ReadSwapped or WriteSwapped, which set the byte order and then use the virtual Read or Write.
 * The descriptor decides how an XpFile behaves: while it is open, size and times are read from it
 * and new times are held back until Close; while it is closed, the path is used directly. The free
 * functions at the end work on paths and time values, and the directory class shares several of
 * them.
 */
#include "XpFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "XpDateTime.h"
#include "XpFileUtil.h"
#include "XpPath.h"

namespace {

// One read or write call moves at most this much (Linux caps a call near 2 GiB anyway).
constexpr std::uint64_t kMaxTransferPerCall = 0x40000000;

// Goes through a byte array, so signed and unsigned types of any width work without aliasing
// trouble; 0x1234 becomes 0x3412.
template <typename T>
T ReverseBytes(T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

XpResult TimesOf(const struct statx& info, struct timespec* creation, struct timespec* lastWrite,
                 struct timespec* lastAccess) {
  auto convert = [](const struct statx_timestamp& t) { return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)}; };
  // The returned mask, not the requested one, tells whether the file system supplied a birth time;
  // the last write stands in for it otherwise.
  if (creation) *creation = convert((info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime);
  if (lastWrite) *lastWrite = convert(info.stx_mtime);
  if (lastAccess) *lastAccess = convert(info.stx_atime);
  return XP_S_OK;
}

// Turns an open error into a result. The two general codes are narrowed to a write or an open
// failure according to the mode, while more specific codes pass through. A missing file or path
// component goes to XpMissingPathResult, with the mapped code as its second argument.
XpResult ResultOfOpenFailure(const XpString& path, int err, std::uint32_t mode) {
  XpResult mapped = XpSystemErrorToResult(err);
  if (mapped == XP_E_FAIL || mapped == XP_E_FS) mapped = (mode & XP_FILE_WRITE) ? XP_E_WRITE : XP_E_CANNOT_OPEN;
  return err == ENOENT || err == ENOTDIR ? XpMissingPathResult(path, mapped) : mapped;
}

}  // namespace

XpResult XpAbstractFSObj::SetPath(const XpString& path) {
  path_ = path;
  return XP_S_OK;
}

// The status of GetTimes is dropped here and in the two getters below, so on failure the caller
// gets the date-time as it was constructed, unless GetTimes had already changed it.
XpDateTime XpAbstractFSObj::GetCreationTime() {
  XpDateTime t;
  GetTimes(&t, nullptr, nullptr);
  return t;
}

XpDateTime XpAbstractFSObj::GetLastWriteTime() {
  XpDateTime t;
  GetTimes(nullptr, &t, nullptr);
  return t;
}

XpDateTime XpAbstractFSObj::GetLastAccessTime() {
  XpDateTime t;
  GetTimes(nullptr, nullptr, &t);
  return t;
}

XpResult XpAbstractFSObj::SetTimes(const XpDateTime*, const XpDateTime*, const XpDateTime*) {
  return XP_E_FS_NOT_SUPPORTED;
}

// Flushes only after a complete write; a failed write returns its own result and the count already
// moved.
XpResult XpAbstractFile::WriteAndFlush(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) {
  const XpResult result = Write(buffer, count, countWritten);
  return result == XP_S_OK ? Flush() : result;
}

// The order is remembered for later typed calls, so XP_BYTE_ORDER_KEEP succeeds without touching
// it. An unknown value fails and also leaves the previous order in force.
XpResult XpAbstractFile::SetByteOrder(std::uint32_t order) {
  if (order == XP_BYTE_ORDER_BIG || order == XP_BYTE_ORDER_LITTLE) {
    fileByteOrder_ = order;
    return XP_S_OK;
  }
  return order == XP_BYTE_ORDER_KEEP ? XP_S_OK : XP_E_FAIL;
}

template <typename T>
XpResult XpAbstractFile::ReadSwapped(T* value, std::uint32_t byteOrder) {
  // Single bytes have no order, so an 8-bit call must not disturb the one remembered for wider
  // values.
  if (sizeof(T) > 1) SetByteOrder(byteOrder);
  const XpResult result = Read(value, sizeof(T), nullptr);
  // An order that was never set differs from the host order too, so a first read with
  // XP_BYTE_ORDER_KEEP swaps just as big-endian does.
  if (sizeof(T) > 1 && fileByteOrder_ != hostByteOrder_) *value = ReverseBytes(*value);
  return result;
}

template <typename T>
XpResult XpAbstractFile::WriteSwapped(T value, std::uint32_t byteOrder) {
  if (sizeof(T) > 1) {
    SetByteOrder(byteOrder);
    // Swaps the by-value copy, so the caller's variable keeps its host order.
    if (fileByteOrder_ != hostByteOrder_) value = ReverseBytes(value);
  }
  return Write(&value, sizeof(T), nullptr);
}

XpResult XpAbstractFile::ReadInt64(std::int64_t* v, std::uint32_t o) { return ReadSwapped(v, o); }
XpResult XpAbstractFile::ReadUInt64(std::uint64_t* v, std::uint32_t o) { return ReadSwapped(v, o); }
XpResult XpAbstractFile::ReadInt32(std::int32_t* v, std::uint32_t o) { return ReadSwapped(v, o); }
XpResult XpAbstractFile::ReadUInt32(std::uint32_t* v, std::uint32_t o) { return ReadSwapped(v, o); }
XpResult XpAbstractFile::ReadInt16(std::int16_t* v, std::uint32_t o) { return ReadSwapped(v, o); }
XpResult XpAbstractFile::ReadUInt16(std::uint16_t* v, std::uint32_t o) { return ReadSwapped(v, o); }
XpResult XpAbstractFile::ReadInt8(std::int8_t* v, std::uint32_t o) { return ReadSwapped(v, o); }
XpResult XpAbstractFile::ReadUInt8(std::uint8_t* v, std::uint32_t o) { return ReadSwapped(v, o); }
XpResult XpAbstractFile::WriteInt64(std::int64_t v, std::uint32_t o) { return WriteSwapped(v, o); }
XpResult XpAbstractFile::WriteUInt64(std::uint64_t v, std::uint32_t o) { return WriteSwapped(v, o); }
XpResult XpAbstractFile::WriteInt32(std::int32_t v, std::uint32_t o) { return WriteSwapped(v, o); }
XpResult XpAbstractFile::WriteUInt32(std::uint32_t v, std::uint32_t o) { return WriteSwapped(v, o); }
XpResult XpAbstractFile::WriteInt16(std::int16_t v, std::uint32_t o) { return WriteSwapped(v, o); }
XpResult XpAbstractFile::WriteUInt16(std::uint16_t v, std::uint32_t o) { return WriteSwapped(v, o); }
XpResult XpAbstractFile::WriteInt8(std::int8_t v, std::uint32_t o) { return WriteSwapped(v, o); }
XpResult XpAbstractFile::WriteUInt8(std::uint8_t v, std::uint32_t o) { return WriteSwapped(v, o); }

XpFile::XpFile(const XpString& path) : XpAbstractFile(path) {}

XpFile::~XpFile() {
  // Closing here also applies times still pending from SetTimes; the result is lost, so a caller
  // who needs it must call Close itself.
  if (IsOpen()) Close();
}

XpString XpFile::GetName() { return XpPathGetBaseName(path_); }

std::int64_t XpFile::GetSize() {
  struct stat info;
  // The descriptor is preferred because it still names the opened file after a rename or removal
  // of the path.
  const int status = IsOpen() ? fstat(fd_, &info) : stat(XpPathToNative(path_).c_str(), &info);
  if (status != 0 || S_ISDIR(info.st_mode)) return -1;
  return info.st_size;
}

XpResult XpFile::GetTimes(XpDateTime* creation, XpDateTime* lastWrite, XpDateTime* lastAccess) {
  if (!creation && !lastWrite && !lastAccess) return XP_S_OK;
  struct timespec times[3];
  // A closed file passes -1 as descriptor, which makes XpStatFileTimes look the path up instead.
  const XpResult result = XpStatFileTimes(path_, fd_, &times[0], &times[1], &times[2]);
  if (result != XP_S_OK) return result;
  return XpFileTimesToDateTimes(times, creation, lastWrite, lastAccess);
}

XpResult XpFile::SetTimes(const XpDateTime* creation, const XpDateTime* lastWrite, const XpDateTime* lastAccess) {
  if (!IsOpen()) return ApplyTimes(creation, lastWrite, lastAccess);
  // Copies are kept because the caller's objects may be gone by Close. A null argument leaves an
  // earlier pending value in place, so separate calls add up.
  if (creation) pendingCreation_ = XpMakeShared<XpDateTime>(*creation);
  if (lastWrite) pendingLastWrite_ = XpMakeShared<XpDateTime>(*lastWrite);
  if (lastAccess) pendingLastAccess_ = XpMakeShared<XpDateTime>(*lastAccess);
  return XP_S_OK;
}

bool XpFile::IsReadOnly() {
  struct stat info;
  // Tests the write bits of owner, group and others together: 0444 is read-only, 0644 is not. It
  // does not ask whether this process may write, and a failed stat gives false.
  return stat(XpPathToNative(path_).c_str(), &info) == 0 && (info.st_mode & 0222) == 0;
}

bool XpFile::IsHidden() { return XpIsHidden(path_); }

// Opens the path in one of three ways: read and write, read only, or write only with the old
// content removed. Each later failure closes the descriptor and resets it to -1, so IsOpen is true
// only after success. An object that is already open is refused and keeps its descriptor.
XpResult XpFile::Open(std::uint32_t mode, std::uint32_t /*share*/) {
  if (IsOpen()) return XP_E_IN_USE;
  mode_ = mode;
  const std::string path = XpPathToNative(path_);
  int flags = O_CLOEXEC;
  // Must come before the single-bit tests: mode 0x3 also contains the read bit and would otherwise
  // be opened for reading only.
  if ((mode & XP_FILE_READWRITE) == XP_FILE_READWRITE) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const int err = errno;
      return err == ENOENT || err == ENOTDIR ? XpMissingPathResult(path_, XpErrnoValueToResult(err))
                                             : XpErrnoValueToResult(err);
    }
  } else if (mode & XP_FILE_READ) {
    flags |= O_RDONLY;
  } else if (mode & XP_FILE_WRITE) {
    const XpResult created = XpCreateNewFile(path_);
    // An existing file is the normal case when overwriting, so that one failure is accepted and
    // the open below takes the file as it is.
    if (created != XP_S_OK && created != XP_E_ALREADY_EXISTS) return created;
    // Emptied below, and only when it holds bytes: on ext4 a truncation, even of an empty file,
    // makes the close start writing back everything written since, inside the close.
    flags |= O_WRONLY;
  } else {
    return XP_E_FILE_INVALIDARG;
  }
  // Without O_NONBLOCK, a FIFO planted under a file's name would hold the open for ever.
  if (fd_ < 0) fd_ = open(path.c_str(), flags | O_NONBLOCK);
  if (fd_ < 0) return ResultOfOpenFailure(path_, errno, mode);
  // The flag was wanted for the open alone; left set, later reads and writes on a pipe or device
  // could fail with EAGAIN instead of waiting.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  struct stat info;
  if (fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
    // A folder is not a file, as on the system the callers were written for.
    close(fd_);
    fd_ = -1;
    return ResultOfOpenFailure(path_, EISDIR, mode);
  }
  // Applies to write-only mode alone, since read-write keeps the content. Devices and pipes are
  // left out because they have no length to cut.
  if ((mode & XP_FILE_READWRITE) == XP_FILE_WRITE && S_ISREG(info.st_mode) && info.st_size > 0 &&
      ftruncate(fd_, 0) != 0) {
    const int err = errno;
    close(fd_);
    fd_ = -1;
    return ResultOfOpenFailure(path_, err, mode);
  }
  // Offset 0 with length 0 covers the whole file. This is only a hint to the kernel, so its result
  // is ignored, and the sequential bit wins when both are set.
  if (mode & XP_FILE_SEQUENTIAL) posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  else if (mode & XP_FILE_RANDOM) posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
  return XP_S_OK;
}

XpResult XpFile::Close() {
  if (!IsOpen()) return XP_E_CLOSE_NOT_OPEN;
  XpResult result = close(fd_) == 0 ? XP_S_OK : XpLastSystemErrorToResult();
  fd_ = -1;
  // Times are applied after the descriptor is closed, so that writes made through it cannot move
  // the last-write time again.
  if (pendingCreation_ || pendingLastWrite_ || pendingLastAccess_)
    result = ApplyTimes(pendingCreation_.Get(), pendingLastWrite_.Get(), pendingLastAccess_.Get());
  return result;
}

// Repeats read until the request is filled, the file ends or an error occurs. With 10 bytes left
// and 16 requested, countRead becomes 10 and the result is XP_E_EOF, so callers that accept a
// short tail must look at the count. The count is also set after a system error, but not when the
// arguments are refused or the file is closed.
XpResult XpFile::Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) {
  if (!buffer || count == 0) return XP_E_FILE_INVALIDARG;
  if (!IsOpen()) return XP_E_NOT_OPEN;
  const std::uint64_t wanted = count > 0xFFFFFFFFull ? 0xFFFFFFFFull : count;
  std::uint64_t done = 0;
  XpResult result = XP_S_OK;
  while (done < wanted) {
    const std::uint64_t chunk = std::min(wanted - done, kMaxTransferPerCall);
    const ssize_t got = read(fd_, static_cast<char*>(buffer) + done, chunk);
    // A signal arrived before any byte moved; the same chunk is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = XpLastSystemErrorToResult();
      break;
    }
    // Zero bytes means end of file, which the final comparison turns into XP_E_EOF.
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  if (countRead) *countRead = done;
  if (result != XP_S_OK) return result;
  return done < count ? XP_E_EOF : XP_S_OK;
}

// Continues after short writes until all bytes are in. On failure countWritten holds what was
// written before it, and the file position has moved by that much.
XpResult XpFile::Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) {
  if (!buffer || count == 0) return XP_E_FILE_INVALIDARG;
  if (!IsOpen()) return XP_E_NOT_OPEN;
  std::uint64_t done = 0;
  XpResult result = XP_S_OK;
  while (done < count) {
    const std::uint64_t chunk = std::min(count - done, kMaxTransferPerCall);
    const ssize_t put = write(fd_, static_cast<const char*>(buffer) + done, chunk);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that moves nothing cannot finish: the device is full.
      result = put < 0 ? XpLastSystemErrorToResult() : XP_E_DISK_FULL;
      break;
    }
    done += static_cast<std::uint64_t>(put);
  }
  if (countWritten) *countWritten = done;
  return result;
}

XpResult XpFile::WritePieces(const struct iovec* pieces, std::size_t count, std::uint64_t* countWritten) {
  if (countWritten) *countWritten = 0;
  if (!pieces && count > 0) return XP_E_FILE_INVALIDARG;
  if (!IsOpen()) return XP_E_NOT_OPEN;
  // A private copy, since continuing after a short write moves the start and length of the pieces,
  // and the caller's array is const.
  std::vector<struct iovec> rest(pieces, pieces + count);
  std::size_t next = 0;
  std::uint64_t done = 0;
  XpResult result = XP_S_OK;
  for (;;) {
    while (next < rest.size() && rest[next].iov_len == 0) ++next;
    // Empty pieces are skipped first, so a zero from writev cannot come from having nothing to
    // write. A list without any bytes ends here with success.
    if (next == rest.size()) break;
    // One call takes at most IOV_MAX pieces; a longer list is finished by further rounds of the
    // loop.
    const ssize_t put =
        writev(fd_, rest.data() + next, static_cast<int>(std::min<std::size_t>(rest.size() - next, IOV_MAX)));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that moves nothing cannot finish: the device is full.
      result = put < 0 ? XpLastSystemErrorToResult() : XP_E_DISK_FULL;
      break;
    }
    done += static_cast<std::uint64_t>(put);
    // Takes the written bytes off the front of the list. With pieces of 4, 0 and 6 bytes and 5
    // written, the first is used up, the empty one is passed, and the third goes on from its
    // second byte with 5 left.
    for (std::size_t moved = static_cast<std::size_t>(put); moved > 0;) {
      const std::size_t n = std::min(moved, rest[next].iov_len);
      rest[next].iov_base = static_cast<char*>(rest[next].iov_base) + n;
      rest[next].iov_len -= n;
      moved -= n;
      if (rest[next].iov_len == 0) ++next;
    }
  }
  if (countWritten) *countWritten = done;
  return result;
}

XpResult XpFile::Seek(std::int64_t offset, int origin) {
  if (!IsOpen()) return XP_E_NOT_OPEN;
  // An origin other than current or end counts as the beginning.
  const int whence = origin == XP_SEEK_CURRENT ? SEEK_CUR : origin == XP_SEEK_END ? SEEK_END : SEEK_SET;
  return lseek(fd_, offset, whence) < 0 ? XpLastSystemErrorToResult() : XP_S_OK;
}

std::int64_t XpFile::Tell() { return IsOpen() ? lseek(fd_, 0, SEEK_CUR) : -1; }

// Cuts or extends the file and keeps the position where it still fits. From position 10, a new
// size of 40 returns to 10; from position 100 it stays at 40, the new end.
XpResult XpFile::SetSize(std::int64_t size) {
  if (!IsOpen()) return XP_E_NOT_OPEN;
  const std::int64_t position = Tell();
  // Seeking first also rejects a negative size, or a descriptor that cannot seek, before the
  // length is changed.
  XpResult result = Seek(size, XP_SEEK_BEGIN);
  if (result != XP_S_OK) return result;
  if (ftruncate(fd_, size) != 0) return XpLastSystemErrorToResult();
  if (position >= 0 && position < size) result = Seek(position, XP_SEEK_BEGIN);
  return result;
}

XpResult XpFile::OpenPath(const XpString& path, std::uint32_t mode, std::uint32_t share) {
  const XpResult result = ResetPath(path);
  return result == XP_S_OK ? Open(mode, share) : result;
}

XpResult XpFile::ResetPath(const XpString& path) {
  // Must precede the path change: Close applies pending times through the path, which has to be
  // that of the file being closed.
  if (IsOpen()) Close();
  return SetPath(path);
}

XpResult XpFile::ApplyTimes(const XpDateTime*, const XpDateTime* lastWrite, const XpDateTime* lastAccess) {
  return XpSetPathTimes(path_, lastWrite, lastAccess);
}

// Uses the local time zone and drops the fraction of a second. The year test comes before
// SetComponents, so a year out of range leaves the output as it was.
XpResult XpFile::FileTimeToDateTime(const struct timespec* fileTime, XpDateTime* out) {
  if (!fileTime || !out) return XP_E_FILE_INVALIDARG;
  struct tm local;
  const time_t seconds = fileTime->tv_sec;
  if (!localtime_r(&seconds, &local)) return XpLastSystemErrorToResult();
  const int year = local.tm_year + 1900;
  if (year < 100 || year > 9999) return XP_E_INVALID_FILE;
  if (!out->SetComponents(year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec))
    return XP_E_INVALID_FILE;
  return XP_S_OK;
}

std::int64_t XpGetFileSize(const XpString& path) {
  // The object is never opened, so the size comes from a lookup of the path.
  XpFile file(path);
  return file.GetSize();
}

XpResult XpStatFileTimes(const XpString& path, int fd, struct timespec* creation, struct timespec* lastWrite,
                         struct timespec* lastAccess) {
  struct statx info;
  const unsigned mask = STATX_BTIME | STATX_MTIME | STATX_ATIME;
  // With a descriptor, the empty name and AT_EMPTY_PATH query the open file itself and the path is
  // ignored.
  const int status = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, mask, &info)
                             : statx(AT_FDCWD, XpPathToNative(path).c_str(), 0, mask, &info);
  if (status != 0) return XpLastSystemErrorToResult();
  return TimesOf(info, creation, lastWrite, lastAccess);
}

bool XpFolderState::operator==(const XpFolderState& other) const {
  return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
         changed.tv_nsec == other.changed.tv_nsec && written.tv_sec == other.written.tv_sec &&
         written.tv_nsec == other.written.tv_nsec;
}

bool XpFolderStateSettled(const XpFolderState& state, std::int64_t now) {
  // The later of the two times decides, and the comparison is strict: at now 100, a newest time of
  // 97 is settled, but 98 is not, because it lies only 2 seconds back.
  return now - std::max<std::int64_t>(state.changed.tv_sec, state.written.tv_sec) > kXpFolderTimeGrainSeconds;
}

// Fills the state only after every check has passed, so a failure leaves the caller's old state
// untouched.
XpResult XpGetFolderState(const XpString& path, XpFolderState* state) {
  std::string native = XpPathToNative(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native.empty()) return XP_E_INVALIDARG;
  if (const int fault = XpPathFault(native)) {
    // The fault is an errno value; storing it lets the usual error conversion produce the result.
    errno = fault;
    return XpLastSystemErrorToResult();
  }
  struct statx info;
  const unsigned mask = STATX_TYPE | STATX_INO | STATX_CTIME | STATX_MTIME;
  if (statx(AT_FDCWD, native.c_str(), 0, mask, &info) != 0) return XpLastSystemErrorToResult();
  // statx can succeed without supplying every requested field. Comparing states with an unfilled
  // inode or time could make different folders look equal, so each of the three must be present.
  if ((info.stx_mask & (STATX_INO | STATX_CTIME | STATX_MTIME)) != (STATX_INO | STATX_CTIME | STATX_MTIME)) {
    return XP_E_FAIL;
  }
  if (!S_ISDIR(info.stx_mode)) return XP_E_PATH_NOT_FOUND;
  // Major number in the upper half, minor in the lower: 8 and 1 give 0x800000001.
  state->device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
  state->inode = info.stx_ino;
  state->changed = {info.stx_ctime.tv_sec, static_cast<long>(info.stx_ctime.tv_nsec)};
  state->written = {info.stx_mtime.tv_sec, static_cast<long>(info.stx_mtime.tv_nsec)};
  return XP_S_OK;
}

XpResult XpFileTimesToDateTimes(const struct timespec times[3], XpDateTime* creation, XpDateTime* lastWrite,
                                XpDateTime* lastAccess) {
  XpDateTime* outputs[3] = {creation, lastWrite, lastAccess};
  for (int i = 0; i < 3; ++i) {
    if (!outputs[i]) continue;
    const XpResult result = XpFile::FileTimeToDateTime(&times[i], outputs[i]);
    // Stops at the first failure; outputs converted before it keep their new values.
    if (result != XP_S_OK) return result;
  }
  return XP_S_OK;
}

XpResult XpSetPathTimes(const XpString& path, const XpDateTime* lastWrite, const XpDateTime* lastAccess) {
  const std::string native = XpPathToNative(path);
  struct stat info;
  if (stat(native.c_str(), &info) != 0) return XpLastSystemErrorToResult();
  // UTIME_OMIT makes utimensat leave that time alone. The array order is fixed by the call: access
  // first, write second, the reverse of the parameters here.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (lastAccess && !XpDateTimeToFileTime(*lastAccess, &times[0])) return XP_E_FILE_INVALIDARG;
  if (lastWrite && !XpDateTimeToFileTime(*lastWrite, &times[1])) return XP_E_FILE_INVALIDARG;
  // Comes after the stat, so a missing path is reported even when there is nothing to set. Both
  // conversions are also done by now, so an invalid date-time changes neither time.
  if (!lastAccess && !lastWrite) return XP_S_OK;
  return utimensat(AT_FDCWD, native.c_str(), times, 0) == 0 ? XP_S_OK : XpLastSystemErrorToResult();
}

XpDateTime XpDateTimeFromFileTimeUtc(const struct timespec& fileTime) {
  XpDateTime result;
  struct tm utc;
  const time_t seconds = fileTime.tv_sec;
  // Years before 100 and failed conversions leave the result as it was constructed.
  if (gmtime_r(&seconds, &utc) && utc.tm_year + 1900 >= 100)
    result.SetComponents(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return result;
}

// Reads the date-time as local time in whole seconds. On failure the output is not written.
bool XpDateTimeToFileTime(const XpDateTime& dateTime, struct timespec* fileTime) {
  if (dateTime.GetYear() < 0) return false;
  struct tm local = {};
  local.tm_year = dateTime.GetYear() - 1900;
  local.tm_mon = dateTime.GetMonth() - 1;
  local.tm_mday = dateTime.GetDay();
  local.tm_hour = dateTime.GetHour();
  local.tm_min = dateTime.GetMinute();
  local.tm_sec = dateTime.GetSecond();
  // A negative value lets mktime work out whether daylight saving applies on that date; the 0 from
  // the initializer would claim standard time and could shift summer times by an hour.
  local.tm_isdst = -1;
  // -1 is also the valid second before 1970: only errno tells the two apart.
  errno = 0;
  const time_t seconds = mktime(&local);
  if (seconds == static_cast<time_t>(-1) && errno == EOVERFLOW) return false;
  fileTime->tv_sec = seconds;
  fileTime->tv_nsec = 0;
  return true;
}
