/*
 * Gives files a Windows-like interface on top of POSIX calls. SysIoWin32File does the work: an
 * Async call carries it out at once and parks the result until Wait or Poll collects it, and the
 * synchronous calls do both steps. SysIoLockedFile adds a recursive mutex, and the driver
 * functions at the end hand it out as a plain handle with their own error codes. SysIoRequestFile
 * holds one open file with its status and some bytes already read; while a SysIoRequestScope is
 * active on a thread, read-only opens and stats of the same path there borrow it.
 */
#include "SysIoFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

SysIoDateTime FromTimestamp(const struct statx_timestamp& stamp) {
  return SysIoDateTimeFromTick(SysIoTickFromUnixTime(stamp.tv_sec, stamp.tv_nsec));
}

void FillStatRecord(const struct statx& info, SysIoStatRecord* record) {
  bool readOnly = (info.stx_mode & 0222) == 0;
  // In octal these are 0555 and 0777, and the file counts as read-only when nobody has a write
  // bit. One type bit is added, 0x1000 for a directory and 0x2000 for everything else, so a file
  // with mode 0444 gives 0x216D.
  uint16_t mode = readOnly ? 0x16D : 0x1FF;
  mode |= S_ISDIR(info.stx_mode) ? 0x1000 : 0x2000;
  record->mode = mode;
  record->attributes = 0;
  record->size = info.stx_size;
  // Not every file system records a birth time. The mask tells whether it was filled in; if not,
  // the modification time takes its place.
  const struct statx_timestamp& born = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
  record->creationTime = FromTimestamp(born);
  record->lastAccessTime = FromTimestamp(info.stx_atime);
  record->lastWriteTime = FromTimestamp(info.stx_mtime);
}

// With an empty path and AT_EMPTY_PATH this describes the descriptor itself. The birth time is
// asked for separately because the basic set does not include it.
int StatxOf(int dirfd, const char* path, int flags, struct statx* info) {
  return statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, info);
}

// Innermost active scope of this thread, not owned. The scopes form a chain through their outer
// pointers.
thread_local SysIoRequestScope* t_requestScope = nullptr;

// Shared by all threads. Relaxed order is enough because no other data is published through the
// count.
std::atomic<uint64_t> g_folderListings{0};
thread_local uint64_t t_pathStats = 0;

}  // namespace

// On failure returns null with errno set. On success the returned object owns the descriptor.
std::shared_ptr<SysIoRequestFile> SysIoRequestFile::Open(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Non-blocking, so a pipe or a device does not hold the open; only files are kept.
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // Zeroed because the mode is also looked at when statx fails; a zero mode is no directory, so
  // that case reports EINVAL.
  struct statx info {};
  if (StatxOf(fd, "", AT_EMPTY_PATH, &info) != 0 || !S_ISREG(info.stx_mode)) {
    const int failure = S_ISDIR(info.stx_mode) ? EISDIR : EINVAL;
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = failure;
    return nullptr;
  }
  SysIoStatRecord status;
  FillStatRecord(info, &status);
  try {
    // If the allocation throws, no object exists whose destructor would close the descriptor, so
    // the handler has to do it.
    return std::make_shared<SysIoRequestFile>(fd, status, path);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
}

SysIoRequestFile::SysIoRequestFile(int descriptor, const SysIoStatRecord& status, std::string path)
    : descriptor_(descriptor), status_(status), path_(std::move(path)) {}

// Runs when the last shared pointer goes, so a file that borrowed the descriptor can outlive the
// scope that offered it.
SysIoRequestFile::~SysIoRequestFile() { ::close(descriptor_); }

// Returns the bytes read or -1; fewer than count means end of file. A kept block answers if it
// covers the request, otherwise the file is read and the block may be kept. The lock is held
// throughout because borrowers share the list of blocks, and pread leaves no common file position
// to disturb.
int64_t SysIoRequestFile::ReadAt(void* buffer, size_t count, uint64_t offset) {
  if (buffer == nullptr && count != 0) return -1;
  std::lock_guard<std::mutex> hold(lock_);
  for (const Block& block : kept_) {
    const uint64_t end = block.offset + block.bytes.size();
    // An offset equal to the end is let through, so a read exactly at the end of the file can be
    // answered with 0 bytes.
    if (offset < block.offset || offset > end) continue;
    const uint64_t available = end - offset;
    // A block that covers just part of the request helps only if the file ends there. With 100
    // bytes kept from offset 0, a request for 40 at 80 gets 20 bytes if the block reached the end;
    // otherwise the search goes on.
    if (available < count && !block.reachesEnd) continue;
    const size_t served = static_cast<size_t>(available < count ? available : count);
    if (served != 0) std::memcpy(buffer, block.bytes.data() + (offset - block.offset), served);
    return static_cast<int64_t>(served);
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(descriptor_, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
    // A short read that reaches the size seen at open is the end: no second call to be told so.
    if (done < count && offset + done >= status_.size) break;
  }
  // Large requests are not kept, and neither is a block that would push the total over the limit.
  // Nothing is evicted here to make room.
  if (count != 0 && count <= kKeptBlockLimit && keptBytes_ + done <= kKeptLimit) {
    try {
      Block block;
      block.offset = offset;
      block.bytes.assign(bytes, bytes + done);
      block.reachesEnd = done < count;
      kept_.push_back(std::move(block));
      // Counted after the push, so a failed allocation leaves the total correct.
      keptBytes_ += done;
    } catch (const std::bad_alloc&) {
      // Kept blocks only save reads; without one the next reader reads the file.
    }
  }
  return static_cast<int64_t>(done);
}

SysIoRequestScope::SysIoRequestScope(std::shared_ptr<SysIoRequestFile> file)
    : file_(std::move(file)), outer_(t_requestScope) {
  // The previous scope was saved in outer_ first, which lets scopes nest.
  t_requestScope = this;
}

// Puts back the scope that was active before. Scopes must therefore end in reverse order and on
// the thread that created them.
SysIoRequestScope::~SysIoRequestScope() { t_requestScope = outer_; }

// Looks at the innermost scope alone and compares the path as text, so a different spelling of the
// same file does not match.
std::shared_ptr<SysIoRequestFile> SysIoFindRequestFile(const char* path) {
  const SysIoRequestScope* scope = t_requestScope;
  if (scope == nullptr || path == nullptr || !scope->file() || scope->file()->path() != path) return nullptr;
  return scope->file();
}

// ENOTDIR counts as not found, since a part of the path that should be a folder is something else.
// Codes not listed, such as EACCES, become the general failure.
int32_t SysIoMapWin32Error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return SYSIO_E_NOTFOUND;
    case EBADF: return SYSIO_E_BADHANDLE;
    case ENOMEM:
    case EFAULT: return SYSIO_E_NOFILE;
    default: return SYSIO_E_FAIL;
  }
}

SysIoWin32File::~SysIoWin32File() {
  // A lent descriptor belongs to the SysIoRequestFile and must stay open for its other users.
  if (descriptor_ >= 0 && lent_ == nullptr) ::close(descriptor_);
}

// Admits one operation at a time. The pending mark stays set after the work is done, until Wait or
// Poll collects the result.
int32_t SysIoWin32File::Begin() {
  if (pending_) return SYSIO_E_PENDING;
  pending_ = true;
  return 0;
}

void SysIoWin32File::Complete(int64_t result) { result_ = result; }

// The synchronous form: the asynchronous twin's code, or the wait's code, or the result.
int64_t SysIoWin32File::Finish(int32_t started, bool full) {
  // A non-zero code means nothing was started, so there is nothing to collect; a result still
  // waiting from an earlier operation stays where it is.
  if (started != 0) return started;
  int64_t result = 0;
  int32_t waited = Wait(&result);
  if (waited != 0) return waited;
  // Seek asks for the full value, since positions can exceed 32 bits. The other results are
  // narrowed to a signed 32-bit number, in which -1 stays -1.
  return full ? result : static_cast<int32_t>(static_cast<uint32_t>(result));
}

int32_t SysIoWin32File::Open(const char* path, uint32_t access) {
  return static_cast<int32_t>(Finish(OpenAsync(path, access), false));
}

int32_t SysIoWin32File::Close() { return static_cast<int32_t>(Finish(CloseAsync(), false)); }

int32_t SysIoWin32File::Read(void* buffer, uint32_t size) {
  return static_cast<int32_t>(Finish(ReadAsync(buffer, size), false));
}

int32_t SysIoWin32File::Write(const void* buffer, uint32_t size) {
  return static_cast<int32_t>(Finish(WriteAsync(buffer, size), false));
}

int64_t SysIoWin32File::Seek(int64_t offset, int whence) { return Finish(SeekAsync(offset, whence), true); }

int32_t SysIoWin32File::Flush() { return static_cast<int32_t>(Finish(FlushAsync(), false)); }

// Reports failure in two ways: bad arguments or a wrong state come back directly with nothing
// pending, while a failed open returns 0 here and delivers its code through Wait.
int32_t SysIoWin32File::OpenAsync(const char* path, uint32_t access) {
  bool read = access & SYSIO_ACCESS_READ;
  bool write = access & SYSIO_ACCESS_WRITE;
  if (!read && !write) return SYSIO_E_INVALIDARG;
  if (path == nullptr) return SYSIO_E_INVALIDARG;
  if (open_) return SYSIO_E_ALREADYOPEN;
  bool create = access & SYSIO_ACCESS_CREATE;
  bool truncate = access & SYSIO_ACCESS_TRUNCATE;
  bool exclusive = access & SYSIO_ACCESS_EXCLUSIVE;
  bool append = access & SYSIO_ACCESS_APPEND;
  if (!create) exclusive = false;
  if (!write) {
    // Appending and truncating make no sense without write access and are refused.
    if (append || truncate) return SYSIO_E_INVALIDARG;
    create = false;
  }
  int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  if (exclusive) {
    flags |= O_CREAT | O_EXCL;
  } else {
    if (create) flags |= O_CREAT;
    if (truncate) flags |= O_TRUNC;
  }

  int32_t started = Begin();
  if (started != 0) return started;
  // Only readers may borrow, as the shared descriptor is opened read-only.
  if (!write) {
    if (std::shared_ptr<SysIoRequestFile> lent = SysIoFindRequestFile(path)) {
      // Taken before the move on the next line, which empties the local pointer. Holding lent_
      // then keeps the descriptor open, while position_ stays private to this object.
      descriptor_ = lent->descriptor();
      lent_ = std::move(lent);
      position_ = 0;
      open_ = true;
      Complete(0);
      return 0;
    }
  }
  int fd = ::open(path, flags, kSysIoCreateMode);
  if (fd < 0) {
    Complete(SysIoMapWin32Error(errno));
    return 0;
  }
  struct stat info;
  // A read-only open of a folder succeeds on POSIX, so folders are turned away here.
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    Complete(SYSIO_E_FAIL);
    return 0;
  }
  uint64_t position = 0;
  // Append just sets the starting position to the size at open. O_APPEND is not used, so a later
  // seek moves where the next write lands.
  if (append) position = static_cast<uint64_t>(info.st_size);
  descriptor_ = fd;
  position_ = position;
  open_ = true;
  Complete(0);
  return 0;
}

int32_t SysIoWin32File::CloseAsync() {
  int32_t started = Begin();
  if (started != 0) return started;
  if (open_) {
    // Must come before the reset, or the borrowed descriptor would look like an own one and be
    // closed.
    if (lent_ == nullptr) ::close(descriptor_);
    lent_.reset();
    descriptor_ = -1;
    open_ = false;
    Complete(0);
  } else {
    Complete(SYSIO_E_BADHANDLE);
  }
  return 0;
}

// Reads on until size bytes have arrived or the file ends, so a short result means end of file.
// After an error the result is -1 and the position has not moved, though part of the buffer may
// have been filled.
int32_t SysIoWin32File::ReadAsync(void* buffer, uint32_t size) {
  if (pending_) return SYSIO_E_PENDING;
  if (!open_ || buffer == nullptr) return SYSIO_E_FAIL;
  int32_t started = Begin();
  if (started != 0) return started;
  // A borrowed file may answer from bytes it has kept, without touching the disk.
  if (lent_ != nullptr) {
    const int64_t got = lent_->ReadAt(buffer, size, position_);
    if (got < 0) {
      Complete(-1);
      return 0;
    }
    position_ += static_cast<uint64_t>(got);
    Complete(got);
    return 0;
  }
  uint64_t done = 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (done < size) {
    // Reads at this object's own position; the descriptor's offset is neither used nor changed.
    ssize_t n = ::pread(descriptor_, bytes + done, size - done, static_cast<off_t>(position_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Complete(-1);
      return 0;
    }
    if (n == 0) break;  // end of file: the bytes transferred so far are the result
    done += static_cast<uint64_t>(n);
  }
  position_ += done;
  Complete(static_cast<int64_t>(done));
  return 0;
}

int32_t SysIoWin32File::WriteAsync(const void* buffer, uint32_t size) {
  if (pending_) return SYSIO_E_PENDING;
  if (!open_ || buffer == nullptr) return SYSIO_E_FAIL;
  int32_t started = Begin();
  if (started != 0) return started;
  uint64_t done = 0;
  auto* bytes = static_cast<const unsigned char*>(buffer);
  while (done < size) {
    ssize_t n = ::pwrite(descriptor_, bytes + done, size - done, static_cast<off_t>(position_ + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as an error too, since retrying without progress could loop forever. The
    // position stays put even if earlier parts were already written.
    if (n <= 0) {
      Complete(-1);
      return 0;
    }
    done += static_cast<uint64_t>(n);
  }
  position_ += done;
  Complete(static_cast<int64_t>(done));
  return 0;
}

// Moves position_ alone, with no system call except for the size. Whence is 0 for the start, 1 for
// the current position and 2 for the end: with size 100, an offset of -10 from the end gives 90.
// Positions past the end are allowed.
int32_t SysIoWin32File::SeekAsync(int64_t offset, int whence) {
  if (pending_) return SYSIO_E_PENDING;
  // Only a seek from the end needs the size: the music readers seek before every read.
  const int64_t size = whence == 2 ? Size() : open_ ? 0 : SYSIO_E_BADHANDLE;
  if (size < 0) return SYSIO_E_FAIL;
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(position_); break;
    case 2: base = size; break;
    default: return SYSIO_E_FAIL;
  }
  // The first test keeps the sum from overflowing and the second refuses a position before the
  // start, such as base 100 with offset -101.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return SYSIO_E_INVALIDARG;
  int32_t started = Begin();
  if (started != 0) return started;
  position_ = static_cast<uint64_t>(base + offset);
  Complete(base + offset);
  return 0;
}

int32_t SysIoWin32File::FlushAsync() {
  int32_t started = Begin();
  if (started != 0) return started;
  // A closed file is reported through the result, not the return value, and fsync is then skipped.
  Complete(open_ && ::fsync(descriptor_) == 0 ? 0 : SYSIO_E_FAIL);
  return 0;
}

// Hands out a result once; a second call finds nothing pending. A null pointer discards the result
// but still frees the object for its next operation.
int32_t SysIoWin32File::Wait(int64_t* result) {
  if (!pending_) return SYSIO_E_NOTPENDING;
  pending_ = false;
  if (result != nullptr) *result = result_;
  return 0;
}

int32_t SysIoWin32File::Poll(int64_t* result) {
  // Work finishes when it starts, so a pending result is always ready.
  return Wait(result);
}

bool SysIoWin32File::IsOpen() { return open_; }

bool SysIoWin32File::AtEndOfFile() {
  int64_t size = Size();
  // True only exactly at the end: a position beyond it, or a size that cannot be read, gives
  // false.
  return size >= 0 && static_cast<uint64_t>(size) == position_;
}

// There is nothing to interrupt, as the work is done when it starts. A result not yet collected
// stays pending.
int32_t SysIoWin32File::Cancel() { return open_ ? 0 : SYSIO_E_FAIL; }

int64_t SysIoWin32File::Size() {
  // A borrowed file reports the size seen when it was opened, while an own descriptor is asked
  // each time and shows growth.
  if (open_ && lent_ != nullptr) return static_cast<int64_t>(lent_->status().size);
  struct stat info;
  if (!open_ || ::fstat(descriptor_, &info) != 0) return SYSIO_E_BADHANDLE;
  return info.st_size;
}

int32_t SysIoWin32File::Stat(SysIoStatRecord* record) {
  if (record == nullptr) return SYSIO_E_INVALIDARG;
  if (open_ && lent_ != nullptr) {
    *record = lent_->status();
    return 0;
  }
  struct statx info;
  if (!open_ || StatxOf(descriptor_, "", AT_EMPTY_PATH, &info) != 0) return SYSIO_E_FAIL;
  FillStatRecord(info, record);
  return 0;
}

int32_t SysIoWin32File::Reserved() { return 0; }

// If the allocation fails, inner_ stays null, and the methods check for that before using it.
SysIoLockedFile::SysIoLockedFile() : inner_(new (std::nothrow) SysIoWin32File()) {}

SysIoLockedFile::SysIoLockedFile(std::unique_ptr<SysIoWin32File> inner) : inner_(std::move(inner)) {}

SysIoLockedFile::~SysIoLockedFile() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!inner_) return;
  // Collects a leftover result first, because Close starts an operation of its own and would be
  // refused while one is pending.
  inner_->Wait(nullptr);
  if (inner_->IsOpen()) inner_->Close();
}

int64_t SysIoLockedFile::Size() { return inner_ ? inner_->Size() : SYSIO_E_NOFILE; }

int32_t SysIoLockedFile::Open(const SysIoOpenRequest& request) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!inner_) return SYSIO_E_NOFILE;
  if (request.kind != 1) return SYSIO_E_INVALIDARG;
  return inner_->Open(request.path, request.access);
}

int32_t SysIoLockedFile::OpenAsync(const SysIoOpenRequest& request) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!inner_) return SYSIO_E_NOFILE;
  if (request.kind != 1) return SYSIO_E_INVALIDARG;
  // Tested before the arguments are, so an open file gives this code even if the path or access is
  // invalid too.
  if (inner_->IsOpen()) return SYSIO_E_ALREADYOPEN;
  return inner_->OpenAsync(request.path, request.access);
}

int32_t SysIoLockedFile::Close() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!inner_) return SYSIO_E_NOFILE;
  // Gives the caller a code of its own for a closed file, where the inner object would report a
  // bad handle.
  if (!inner_->IsOpen()) return SYSIO_E_NOTOPEN;
  return inner_->Close();
}

// The guard lives until the enclosing function returns, so the macro has to be the whole body. A
// synchronous call thus starts and collects under one lock, and no other thread using this object
// can take its result in between.
#define SYSIO_FORWARD(call)                           \
  std::lock_guard<std::recursive_mutex> guard(lock_); \
  if (!inner_) return SYSIO_E_NOFILE;                 \
  return inner_->call

int32_t SysIoLockedFile::CloseAsync() { SYSIO_FORWARD(CloseAsync()); }
int32_t SysIoLockedFile::Cancel() { SYSIO_FORWARD(Cancel()); }
int32_t SysIoLockedFile::Read(void* buffer, uint32_t size) { SYSIO_FORWARD(Read(buffer, size)); }
int32_t SysIoLockedFile::ReadAsync(void* buffer, uint32_t size) { SYSIO_FORWARD(ReadAsync(buffer, size)); }
int32_t SysIoLockedFile::Write(const void* buffer, uint32_t size) { SYSIO_FORWARD(Write(buffer, size)); }
int32_t SysIoLockedFile::WriteAsync(const void* buffer, uint32_t size) { SYSIO_FORWARD(WriteAsync(buffer, size)); }
int64_t SysIoLockedFile::Seek(int64_t offset, int whence) { SYSIO_FORWARD(Seek(offset, whence)); }
int32_t SysIoLockedFile::SeekAsync(int64_t offset, int whence) { SYSIO_FORWARD(SeekAsync(offset, whence)); }
int32_t SysIoLockedFile::Flush() { SYSIO_FORWARD(Flush()); }
int32_t SysIoLockedFile::FlushAsync() { SYSIO_FORWARD(FlushAsync()); }
int32_t SysIoLockedFile::Wait(int64_t* result) { SYSIO_FORWARD(Wait(result)); }
int32_t SysIoLockedFile::Poll(int64_t* result) { SYSIO_FORWARD(Poll(result)); }
int32_t SysIoLockedFile::Stat(SysIoStatRecord* record) { SYSIO_FORWARD(Stat(record)); }
int32_t SysIoLockedFile::Reserved() { SYSIO_FORWARD(Reserved()); }

#undef SYSIO_FORWARD

bool SysIoLockedFile::IsOpen() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return inner_ && inner_->IsOpen();
}

bool SysIoLockedFile::AtEndOfFile() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return inner_ && inner_->AtEndOfFile();
}

// Opens regular files in binary mode, closed on exec: r becomes rbe. Null means failure.
FILE* SysIoOpenUtf8(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  std::string fullMode = mode;
  if (fullMode.find_first_of("bB") == std::string::npos) fullMode += 'b';
  // The C library's 'B' is not portable; 'b' means the same and is ignored on POSIX.
  for (char& c : fullMode) {
    if (c == 'B') c = 'b';
  }
  fullMode += 'e';
  // Opening a pipe or a device would wait for a peer that never comes; only files are read.
  struct stat info;
  // A failing stat is let pass, so that a write mode can create the file and fopen can set errno
  // for a missing one.
  if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  FILE* file = std::fopen(path, fullMode.c_str());
  if (file == nullptr) return nullptr;
  // Checks the file actually opened, since the path may have come to mean something else after the
  // first look.
  if (::fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fclose(file);
    errno = EINVAL;
    return nullptr;
  }
  return file;
}

// A path that matches the thread's request file gets the status taken when that was opened, and
// such an answer is not counted. Other lookups are counted even if they fail, and they follow
// symbolic links.
int32_t SysIoStatPath(const char* path, SysIoStatRecord* record) {
  if (path == nullptr || record == nullptr) return SYSIO_E_INVALIDARG;
  if (const std::shared_ptr<SysIoRequestFile> lent = SysIoFindRequestFile(path)) {
    *record = lent->status();
    return 0;
  }
  struct statx info;
  ++t_pathStats;
  if (StatxOf(AT_FDCWD, path, 0, &info) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? SYSIO_E_NOTFOUND : SYSIO_E_FAIL;
  }
  FillStatRecord(info, record);
  return 0;
}

uint64_t SysIoPathStatCountOnThisThread() { return t_pathStats; }

// Returns false if the folder cannot be opened or reading it breaks off with an error. A visitor
// that stops early by returning false still gives true. The name lies in readdir's buffer, so a
// visitor that needs it later must copy it.
bool SysIoListFolder(const char* path, const std::function<bool(const char* name, size_t size)>& visit) {
  if (path == nullptr) return false;
  DIR* dir = opendir(path);
  if (dir == nullptr) return false;
  g_folderListings.fetch_add(1, std::memory_order_relaxed);
  bool whole = true;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared each round because the visitor may have changed it.
    errno = 0;
    const dirent* item = readdir(dir);
    if (item == nullptr) {
      whole = errno == 0;
      break;
    }
    const size_t size = std::strlen(item->d_name);
    // Skips just the folder itself and its parent; other names that begin with a dot are passed
    // on.
    if (item->d_name[0] == '.' && (size == 1 || (size == 2 && item->d_name[1] == '.'))) continue;
    if (!visit(item->d_name, size)) break;
  }
  closedir(dir);
  return whole;
}

uint64_t SysIoFolderListingCount() { return g_folderListings.load(std::memory_order_relaxed); }

// Opens for reading and returns an empty pointer on failure. The optional code receives the
// reason.
SysIoSharedFile SysIoOpenShared(const char* path, int32_t* code) {
  std::unique_ptr<SysIoWin32File> inner(new (std::nothrow) SysIoWin32File());
  // No wrapper is built around a missing inner file, so either failed allocation ends in the same
  // null check.
  SysIoLockedFile* file = inner ? new (std::nothrow) SysIoLockedFile(std::move(inner)) : nullptr;
  if (file == nullptr) {
    if (code != nullptr) *code = SYSIO_E_NOFILE;
    return SysIoSharedFile();
  }
  SysIoOpenRequest request;
  request.kind = 1;
  request.path = path;
  request.access = SYSIO_ACCESS_READ;
  request.permissionMode = 0;
  int32_t result = file->Open(request);
  if (code != nullptr) *code = result;
  if (!file->IsOpen()) {
    delete file;
    return SysIoSharedFile();
  }
  try {
    return SysIoSharedFile(file);
  } catch (const std::bad_alloc&) {
    if (code != nullptr) *code = SYSIO_E_NOFILE;
    return SysIoSharedFile();
  }
}

// Sets *handle to null before trying, so a failed open leaves no stale handle. A w in the mode
// takes precedence over r, and a plus is looked at only together with w.
uint32_t SysIoOpen(const char* path, const char* mode, SysIoHandle* handle) {
  if (handle == nullptr) return SYSIO_DRIVER_E_INVALIDARG;
  *handle = nullptr;
  SysIoOpenRequest request;
  request.kind = 1;
  request.path = path;
  if (mode != nullptr && std::strchr(mode, 'w') != nullptr) {
    bool plus = std::strchr(mode, '+') != nullptr;
    request.access = plus ? 0x0303 : 0x0202;
    request.permissionMode = kSysIoCreateMode;
  } else if (mode != nullptr && std::strchr(mode, 'r') != nullptr) {
    request.access = SYSIO_ACCESS_READ;
    request.permissionMode = 0;
  }
  std::unique_ptr<SysIoWin32File> inner(new (std::nothrow) SysIoWin32File());
  SysIoLockedFile* file = inner ? new (std::nothrow) SysIoLockedFile(std::move(inner)) : nullptr;
  if (file == nullptr) return SYSIO_DRIVER_E_OUTOFMEMORY;
  int32_t code = file->Open(request);
  if (code < 0) {
    // The caller gets no handle in this case, so the object has to be freed here.
    delete file;
    return SYSIO_DRIVER_E_FILE;
  }
  *handle = file;
  return 0;
}

// Reaching the end of the file is no error: the call returns 0 with fewer bytes than asked for.
uint32_t SysIoRead(SysIoHandle handle, void* buffer, uint32_t size, uint32_t* bytesRead) {
  if (handle == nullptr || buffer == nullptr || bytesRead == nullptr) return SYSIO_DRIVER_E_INVALIDARG;
  int32_t result = static_cast<SysIoLockedFile*>(handle)->Read(buffer, size);
  *bytesRead = static_cast<uint32_t>(result);
  return result < 0 ? SYSIO_DRIVER_E_FILE : 0;
}

// On failure *position keeps its old value.
uint32_t SysIoSeek(SysIoHandle handle, int64_t offset, int whence, uint64_t* position) {
  if (whence < 0 || whence > 2 || handle == nullptr || position == nullptr) return SYSIO_DRIVER_E_INVALIDARG;
  int64_t result = static_cast<SysIoLockedFile*>(handle)->Seek(offset, whence);
  if (result < 0) return SYSIO_DRIVER_E_FILE;
  *position = static_cast<uint64_t>(result);
  return 0;
}

// A seek by zero from the current position reports it without moving.
uint32_t SysIoTell(SysIoHandle handle, uint64_t* position) { return SysIoSeek(handle, 0, 1, position); }

// Frees the object even if closing fails, so the handle must not be used again whatever is
// returned.
uint32_t SysIoClose(SysIoHandle handle) {
  if (handle == nullptr) return SYSIO_DRIVER_E_INVALIDARG;
  auto* file = static_cast<SysIoLockedFile*>(handle);
  int32_t code = file->IsOpen() ? file->Close() : 0;
  delete file;
  return code < 0 ? SYSIO_DRIVER_E_FILE : 0;
}

uint32_t SysIoStat(const char* path, SysIoFileInfo* info) {
  if (path == nullptr || info == nullptr) return SYSIO_DRIVER_E_INVALIDARG;
  SysIoStatRecord record;
  // Goes through the path lookup above, so the request file's status can answer here as well.
  if (SysIoStatPath(path, &record) != 0) return SYSIO_DRIVER_E_FILE;
  if (record.mode & 0x1000) {
    info->type = 0x1000;
  } else if (record.mode & 0x2000) {
    info->type = 0x2000;
  } else {
    info->type = 0xFFFF;
  }
  info->access = (record.mode & 0xFFF) == 1 ? 1 : 3;
  info->size = record.size;
  info->creationTime = record.creationTime;
  info->lastAccessTime = record.lastAccessTime;
  info->lastWriteTime = record.lastWriteTime;
  return 0;
}

const SysIoFileDriver& SysIoGetFileDriver() {
  // Built once on first use and valid until the program ends. The entries are positional and must
  // follow the order of the struct's fields.
  static const SysIoFileDriver driver = {SysIoOpen, SysIoRead, SysIoSeek, SysIoTell, SysIoClose, SysIoStat};
  return driver;
}
