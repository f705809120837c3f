#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SysIoDateTime.h"

// The portable file layer the promoters and the video parser stand on, over POSIX descriptors.

inline constexpr int32_t SYSIO_E_FAIL = static_cast<int32_t>(0x80AF5001);
inline constexpr int32_t SYSIO_E_INVALIDARG = static_cast<int32_t>(0x80AF5002);
inline constexpr int32_t SYSIO_E_NOFILE = static_cast<int32_t>(0x80AF5003);
inline constexpr int32_t SYSIO_E_UNSUPPORTED = static_cast<int32_t>(0x80AF5005);
inline constexpr int32_t SYSIO_E_BADHANDLE = static_cast<int32_t>(0x80AF5021);
inline constexpr int32_t SYSIO_E_NOTFOUND = static_cast<int32_t>(0x80AF5022);
inline constexpr int32_t SYSIO_E_ALREADYOPEN = static_cast<int32_t>(0x80AF5028);
inline constexpr int32_t SYSIO_E_NOTOPEN = static_cast<int32_t>(0x80AF5029);
inline constexpr int32_t SYSIO_E_PENDING = static_cast<int32_t>(0x80AF5041);
inline constexpr int32_t SYSIO_E_NOTPENDING = static_cast<int32_t>(0x80AF5042);

// Codes of the driver table (the video parser's code space).
inline constexpr uint32_t SYSIO_DRIVER_E_INVALIDARG = 0x80103C01;
inline constexpr uint32_t SYSIO_DRIVER_E_FILE = 0x80103C08;
inline constexpr uint32_t SYSIO_DRIVER_E_OUTOFMEMORY = 0x80103C12;

enum SysIoAccess : uint32_t {
  SYSIO_ACCESS_READ = 0x0001,
  SYSIO_ACCESS_WRITE = 0x0002,
  SYSIO_ACCESS_READWRITE = 0x0003,
  SYSIO_ACCESS_APPEND = 0x0100,
  SYSIO_ACCESS_CREATE = 0x0200,
  SYSIO_ACCESS_TRUNCATE = 0x0400,
  SYSIO_ACCESS_EXCLUSIVE = 0x0800,
};

// Permission bits of files this layer creates; the process umask still applies.
inline constexpr uint32_t kSysIoCreateMode = 0644;

struct SysIoOpenRequest {
  uint32_t kind = 1;  // 1: a local file
  const char* path = nullptr;
  uint32_t access = 0;
  uint32_t permissionMode = 0;
};

struct SysIoStatRecord {
  uint16_t mode = 0;  // 0x1FF or 0x16D (read-only), plus 0x1000 directory / 0x2000 anything else
  uint32_t attributes = 0;
  uint64_t size = 0;
  SysIoDateTime creationTime;
  SysIoDateTime lastAccessTime;
  SysIoDateTime lastWriteTime;
};

struct SysIoFileInfo {
  uint32_t type = 0;    // 0x1000 directory, 0x2000 regular file, 0xFFFF otherwise
  uint32_t access = 0;  // 1 or 3
  uint64_t size = 0;
  SysIoDateTime creationTime;
  SysIoDateTime lastAccessTime;
  SysIoDateTime lastWriteTime;
};

// SYSIO_E_NOTFOUND for a missing path, SYSIO_E_BADHANDLE, SYSIO_E_NOFILE or SYSIO_E_FAIL.
int32_t SysIoMapWin32Error(int error);  // takes an errno value

// The file one metadata request reads, opened once. While a SysIoRequestScope lends it, opens for
// reading of the same path on the same thread share its descriptor and stats of that path answer
// from its status, so the readers of one file neither open nor stat it again. Sharers keep it open.
class SysIoRequestFile {
 public:
  // Null (errno set) for a path that cannot be opened or names anything but a file; a pipe or a
  // device is never waited on.
  static std::shared_ptr<SysIoRequestFile> Open(const char* path);
  SysIoRequestFile(int descriptor, const SysIoStatRecord& status, std::string path);
  ~SysIoRequestFile();
  SysIoRequestFile(const SysIoRequestFile&) = delete;
  SysIoRequestFile& operator=(const SysIoRequestFile&) = delete;

  int descriptor() const { return descriptor_; }
  const SysIoStatRecord& status() const { return status_; }
  const std::string& path() const { return path_; }
  // Up to count bytes at offset, short only at the end of the file; -1 on an error. Small reads
  // are kept for the file's life, so that one reader's header or window read serves the next
  // reader of the same bytes without another read of the file.
  int64_t ReadAt(void* buffer, size_t count, uint64_t offset);

 private:
  struct Block {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    bool reachesEnd = false;  // the read stopped at the end of the file
  };
  // The music readers' windows; the photo and video readers read larger blocks once.
  static constexpr size_t kKeptBlockLimit = 8 * 1024;
  static constexpr size_t kKeptLimit = 128 * 1024;

  const int descriptor_;
  const SysIoStatRecord status_;
  const std::string path_;
  std::mutex lock_;
  std::vector<Block> kept_;
  size_t keptBytes_ = 0;
};

class SysIoRequestScope {
 public:
  explicit SysIoRequestScope(std::shared_ptr<SysIoRequestFile> file);
  ~SysIoRequestScope();
  SysIoRequestScope(const SysIoRequestScope&) = delete;
  SysIoRequestScope& operator=(const SysIoRequestScope&) = delete;
  const std::shared_ptr<SysIoRequestFile>& file() const { return file_; }

 private:
  std::shared_ptr<SysIoRequestFile> file_;
  SysIoRequestScope* outer_;
};

// The file this thread's innermost scope lends for the path, or null.
std::shared_ptr<SysIoRequestFile> SysIoFindRequestFile(const char* path);

// The abstract file object. Results that mix counts and codes are counts when >= 0.
class SysIoFile {
 public:
  virtual int32_t Kind() = 0;
  virtual uint32_t Capabilities() = 0;
  virtual int64_t Size() = 0;
  virtual int32_t Open(const SysIoOpenRequest& request) = 0;
  virtual int32_t OpenAsync(const SysIoOpenRequest& request) = 0;
  virtual int32_t Close() = 0;
  virtual int32_t CloseAsync() = 0;
  virtual bool IsOpen() = 0;
  virtual bool AtEndOfFile() = 0;
  virtual int32_t Cancel() = 0;
  virtual int32_t Read(void* buffer, uint32_t size) = 0;
  virtual int32_t ReadAsync(void* buffer, uint32_t size) = 0;
  virtual int32_t Write(const void* buffer, uint32_t size) = 0;
  virtual int32_t WriteAsync(const void* buffer, uint32_t size) = 0;
  virtual int64_t Seek(int64_t offset, int whence) = 0;
  virtual int32_t SeekAsync(int64_t offset, int whence) = 0;
  virtual int32_t Flush() = 0;
  virtual int32_t FlushAsync() = 0;
  virtual int32_t Wait(int64_t* result) = 0;
  virtual int32_t Poll(int64_t* result) = 0;
  virtual int32_t Unsupported20() = 0;
  virtual int32_t Unsupported21() = 0;
  virtual int32_t Stat(SysIoStatRecord* record) = 0;
  virtual int32_t Reserved() = 0;
  virtual ~SysIoFile() = default;
};

// The inner file. An asynchronous operation does its work when it starts and leaves its result
// pending until Wait or Poll collects it; at most one operation is pending at a time.
class SysIoWin32File {
 public:
  SysIoWin32File() = default;
  SysIoWin32File(const SysIoWin32File&) = delete;
  SysIoWin32File& operator=(const SysIoWin32File&) = delete;
  virtual ~SysIoWin32File();

  virtual int32_t Open(const char* path, uint32_t access);
  virtual int32_t Close();
  virtual int32_t Read(void* buffer, uint32_t size);
  virtual int32_t Write(const void* buffer, uint32_t size);
  virtual int64_t Seek(int64_t offset, int whence);
  virtual int32_t Flush();
  virtual int32_t OpenAsync(const char* path, uint32_t access);
  virtual int32_t CloseAsync();
  virtual int32_t ReadAsync(void* buffer, uint32_t size);
  virtual int32_t WriteAsync(const void* buffer, uint32_t size);
  virtual int32_t SeekAsync(int64_t offset, int whence);
  virtual int32_t FlushAsync();
  virtual int32_t Wait(int64_t* result);
  virtual int32_t Poll(int64_t* result);
  virtual bool IsOpen();
  virtual bool AtEndOfFile();
  virtual int32_t Cancel();
  virtual int64_t Size();
  virtual int32_t Stat(SysIoStatRecord* record);
  virtual int32_t Reserved();

 private:
  int32_t Begin();
  // The descriptor of a request file is borrowed: not closed here, its size known.
  std::shared_ptr<SysIoRequestFile> lent_;
  void Complete(int64_t result);
  int64_t Finish(int32_t started, bool full);

  int descriptor_ = -1;
  uint64_t position_ = 0;
  bool pending_ = false;
  int64_t result_ = 0;
  bool open_ = false;
};

class SysIoLockedFile : public SysIoFile {
 public:
  SysIoLockedFile();
  explicit SysIoLockedFile(std::unique_ptr<SysIoWin32File> inner);
  ~SysIoLockedFile() override;
  SysIoLockedFile(const SysIoLockedFile&) = delete;
  SysIoLockedFile& operator=(const SysIoLockedFile&) = delete;

  int32_t Kind() override { return 1; }
  uint32_t Capabilities() override { return 0x7FFF; }
  int64_t Size() override;
  int32_t Open(const SysIoOpenRequest& request) override;
  int32_t OpenAsync(const SysIoOpenRequest& request) override;
  int32_t Close() override;
  int32_t CloseAsync() override;
  bool IsOpen() override;
  bool AtEndOfFile() override;
  int32_t Cancel() override;
  int32_t Read(void* buffer, uint32_t size) override;
  int32_t ReadAsync(void* buffer, uint32_t size) override;
  int32_t Write(const void* buffer, uint32_t size) override;
  int32_t WriteAsync(const void* buffer, uint32_t size) override;
  int64_t Seek(int64_t offset, int whence) override;
  int32_t SeekAsync(int64_t offset, int whence) override;
  int32_t Flush() override;
  int32_t FlushAsync() override;
  int32_t Wait(int64_t* result) override;
  int32_t Poll(int64_t* result) override;
  int32_t Unsupported20() override { return SYSIO_E_UNSUPPORTED; }
  int32_t Unsupported21() override { return SYSIO_E_UNSUPPORTED; }
  int32_t Stat(SysIoStatRecord* record) override;
  int32_t Reserved() override;

 private:
  std::recursive_mutex lock_;
  std::unique_ptr<SysIoWin32File> inner_;
};

using SysIoSharedFile = std::shared_ptr<SysIoLockedFile>;

// Opens a buffered stream of the C library; 'b' is added when the mode has neither 'b' nor 'B'.
// Null for a null argument or a path that names anything but a file (a folder, a pipe, a device).
FILE* SysIoOpenUtf8(const char* path, const char* mode);
int32_t SysIoStatPath(const char* path, SysIoStatRecord* record);
// How many paths SysIoStatPath has looked up in the file system on the calling thread.
uint64_t SysIoPathStatCountOnThisThread();
// Hands every name in the folder but "." and ".." to visit, in the folder's order, until visit
// answers false. False when the folder cannot be opened or read to the end.
bool SysIoListFolder(const char* path, const std::function<bool(const char* name, size_t size)>& visit);
// How many folder listings this process has begun.
uint64_t SysIoFolderListingCount();
// Opens the file for reading; *code receives the open's code.
SysIoSharedFile SysIoOpenShared(const char* path, int32_t* code);

// The driver table the video parser calls; handles are SysIoLockedFile objects.
using SysIoHandle = void*;
struct SysIoFileDriver {
  uint32_t (*open)(const char* path, const char* mode, SysIoHandle* handle);
  uint32_t (*read)(SysIoHandle handle, void* buffer, uint32_t size, uint32_t* bytesRead);
  uint32_t (*seek)(SysIoHandle handle, int64_t offset, int whence, uint64_t* position);
  uint32_t (*tell)(SysIoHandle handle, uint64_t* position);
  uint32_t (*close)(SysIoHandle handle);
  uint32_t (*stat)(const char* path, SysIoFileInfo* info);
};

uint32_t SysIoOpen(const char* path, const char* mode, SysIoHandle* handle);
uint32_t SysIoRead(SysIoHandle handle, void* buffer, uint32_t size, uint32_t* bytesRead);
uint32_t SysIoSeek(SysIoHandle handle, int64_t offset, int whence, uint64_t* position);
uint32_t SysIoTell(SysIoHandle handle, uint64_t* position);
uint32_t SysIoClose(SysIoHandle handle);
uint32_t SysIoStat(const char* path, SysIoFileInfo* info);

const SysIoFileDriver& SysIoGetFileDriver();
