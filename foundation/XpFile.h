#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"

class XpDateTime;

// Open modes of XpAbstractFile::Open.
constexpr std::uint32_t XP_FILE_READ = 0x1;
constexpr std::uint32_t XP_FILE_WRITE = 0x2;      // creates when missing, empties an existing file
constexpr std::uint32_t XP_FILE_READWRITE = 0x3;  // creates when missing, keeps the content
constexpr std::uint32_t XP_FILE_SEQUENTIAL = 0x10000;
constexpr std::uint32_t XP_FILE_RANDOM = 0x20000;
// Share bits (Linux has no share modes: accepted and ignored).
constexpr std::uint32_t XP_FILE_SHARE_DELETE = 0x1;
constexpr std::uint32_t XP_FILE_SHARE_READ = 0x2;
constexpr std::uint32_t XP_FILE_SHARE_WRITE = 0x4;
// Byte orders.
constexpr std::uint32_t XP_BYTE_ORDER_UNSET = 0;
constexpr std::uint32_t XP_BYTE_ORDER_BIG = 1;
constexpr std::uint32_t XP_BYTE_ORDER_LITTLE = 2;
constexpr std::uint32_t XP_BYTE_ORDER_KEEP = 3;
// Seek origins.
constexpr int XP_SEEK_BEGIN = 0;
constexpr int XP_SEEK_CURRENT = 1;
constexpr int XP_SEEK_END = 2;

// Anything with a path. Every time triple is ordered creation, last write, last access; a null
// argument means "not wanted" (get) or "leave unchanged" (set).
class XpAbstractFSObj {
 public:
  XpAbstractFSObj() = default;
  explicit XpAbstractFSObj(const XpString& path) : path_(path) {}
  virtual ~XpAbstractFSObj() = default;

  virtual XpResult SetPath(const XpString& path);
  virtual XpString GetPath() const { return path_; }
  virtual XpString GetName() = 0;
  virtual std::int64_t GetSize() = 0;
  virtual XpResult GetTimes(XpDateTime* creation, XpDateTime* lastWrite, XpDateTime* lastAccess) = 0;
  // Invalid date-times when the times cannot be read.
  virtual XpDateTime GetCreationTime();
  virtual XpDateTime GetLastWriteTime();
  virtual XpDateTime GetLastAccessTime();
  virtual XpResult SetTimes(const XpDateTime* creation, const XpDateTime* lastWrite, const XpDateTime* lastAccess);
  virtual bool IsReadOnly() = 0;
  virtual bool IsHidden() = 0;
  virtual bool IsFile() = 0;
  virtual bool IsDirectory() = 0;

  void QueryPath(XpString* out) const {
    if (out) *out = GetPath();
  }

 protected:
  XpString path_;
};

// A byte file with typed reads and writes in a chosen byte order.
class XpAbstractFile : public XpAbstractFSObj {
 public:
  using XpAbstractFSObj::XpAbstractFSObj;

  bool IsFile() override { return true; }
  bool IsDirectory() override { return false; }
  virtual XpResult Open(std::uint32_t mode, std::uint32_t share) = 0;
  virtual XpResult Close() = 0;
  virtual XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) = 0;
  virtual XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) = 0;
  virtual XpResult WriteAndFlush(const void* buffer, std::uint64_t count, std::uint64_t* countWritten);
  virtual XpResult Flush() = 0;
  virtual XpResult Seek(std::int64_t offset, int origin) = 0;
  virtual std::int64_t Tell() = 0;
  virtual XpResult SetSize(std::int64_t size) = 0;
  // The open POSIX descriptor behind the file, -1 when there is none.
  virtual int GetDescriptor() { return -1; }

  // 16-, 32- and 64-bit operations first set the byte order (XP_BYTE_ORDER_KEEP keeps it);
  // 8-bit ones ignore it.
  virtual XpResult ReadInt64(std::int64_t* value, std::uint32_t byteOrder);
  virtual XpResult ReadUInt64(std::uint64_t* value, std::uint32_t byteOrder);
  virtual XpResult ReadInt32(std::int32_t* value, std::uint32_t byteOrder);
  virtual XpResult ReadUInt32(std::uint32_t* value, std::uint32_t byteOrder);
  virtual XpResult ReadInt16(std::int16_t* value, std::uint32_t byteOrder);
  virtual XpResult ReadUInt16(std::uint16_t* value, std::uint32_t byteOrder);
  virtual XpResult ReadInt8(std::int8_t* value, std::uint32_t byteOrder);
  virtual XpResult ReadUInt8(std::uint8_t* value, std::uint32_t byteOrder);
  virtual XpResult WriteInt64(std::int64_t value, std::uint32_t byteOrder);
  virtual XpResult WriteUInt64(std::uint64_t value, std::uint32_t byteOrder);
  virtual XpResult WriteInt32(std::int32_t value, std::uint32_t byteOrder);
  virtual XpResult WriteUInt32(std::uint32_t value, std::uint32_t byteOrder);
  virtual XpResult WriteInt16(std::int16_t value, std::uint32_t byteOrder);
  virtual XpResult WriteUInt16(std::uint16_t value, std::uint32_t byteOrder);
  virtual XpResult WriteInt8(std::int8_t value, std::uint32_t byteOrder);
  virtual XpResult WriteUInt8(std::uint8_t value, std::uint32_t byteOrder);
  // 1 or 2 set the order, 3 keeps it (0); anything else gives 0x8000.
  virtual XpResult SetByteOrder(std::uint32_t order);
  virtual void ResetHostByteOrder() { hostByteOrder_ = XP_BYTE_ORDER_LITTLE; }

  std::uint32_t GetByteOrder() const { return fileByteOrder_; }

 protected:
  template <typename T>
  XpResult ReadSwapped(T* value, std::uint32_t byteOrder);
  template <typename T>
  XpResult WriteSwapped(T value, std::uint32_t byteOrder);

  std::uint32_t fileByteOrder_ = XP_BYTE_ORDER_UNSET;
  std::uint32_t hostByteOrder_ = XP_BYTE_ORDER_LITTLE;
};

// A file on disk through a POSIX file descriptor, with 64-bit positions.
class XpFile : public XpAbstractFile {
 public:
  XpFile() = default;
  explicit XpFile(const XpString& path);
  XpFile(const XpFile&) = delete;
  XpFile& operator=(const XpFile&) = delete;
  ~XpFile() override;

  XpString GetName() override;
  std::int64_t GetSize() override;
  XpResult GetTimes(XpDateTime* creation, XpDateTime* lastWrite, XpDateTime* lastAccess) override;
  // Closed: applied at once. Open: kept and applied at every later Close.
  XpResult SetTimes(const XpDateTime* creation, const XpDateTime* lastWrite, const XpDateTime* lastAccess) override;
  bool IsReadOnly() override;
  bool IsHidden() override;
  XpResult Open(std::uint32_t mode, std::uint32_t share) override;
  XpResult Close() override;
  XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) override;
  XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) override;
  // Writes the pieces in order with vectored writes, as Write does one buffer: a write cut
  // short is continued; on failure `countWritten` says how many bytes went in.
  XpResult WritePieces(const struct iovec* pieces, std::size_t count, std::uint64_t* countWritten);
  XpResult Flush() override { return XP_S_OK; }
  XpResult Seek(std::int64_t offset, int origin) override;
  std::int64_t Tell() override;
  XpResult SetSize(std::int64_t size) override;
  int GetDescriptor() override { return fd_; }

  virtual XpResult OpenPath(const XpString& path, std::uint32_t mode, std::uint32_t share);
  virtual XpResult ResetPath(const XpString& path);
  // Sets the last-write and last-access times on disk; a creation time cannot be set on Linux
  // and is skipped without failing.
  virtual XpResult ApplyTimes(const XpDateTime* creation, const XpDateTime* lastWrite, const XpDateTime* lastAccess);
  // A file time in local time; 0x8119 when its year lies outside 100-9999.
  static XpResult FileTimeToDateTime(const struct timespec* fileTime, XpDateTime* out);

  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::uint32_t mode_ = 0;
  XpSharedPtr<XpDateTime> pendingCreation_;
  XpSharedPtr<XpDateTime> pendingLastWrite_;
  XpSharedPtr<XpDateTime> pendingLastAccess_;
};

// Size of the file at the path, -1 when it cannot be read.
std::int64_t XpGetFileSize(const XpString& path);

// File times of a path (creation from the birth time when the file system keeps one, else the
// last write). Each output may be null. Symbolic links are followed.
XpResult XpStatFileTimes(const XpString& path, int fd, struct timespec* creation, struct timespec* lastWrite,
                         struct timespec* lastAccess);
// A folder as one look at it found it: its volume, its inode, and its change and write times.
// Adding, removing or renaming an entry sets the change time, which no tool can set back; a file
// rewritten in place changes none of them. Equal states mean the same entries only when the
// change time lay further back than the file system's time grain at the first look.
struct XpFolderState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  struct timespec changed {};
  struct timespec written {};
  bool operator==(const XpFolderState& other) const;
};
// Follows links. Fails also when the file system cannot tell the change time or the inode.
XpResult XpGetFolderState(const XpString& path, XpFolderState* state);
// The coarsest time grain of a file system (FAT keeps 2 s).
constexpr std::int64_t kXpFolderTimeGrainSeconds = 2;
// True when the folder's change and write times lay further back than that grain at now (seconds
// since the epoch, read before the state): only then does an equal state later mean the same
// entries. Both times: FAT gives the folder's creation as its change time once it is read again.
bool XpFolderStateSettled(const XpFolderState& state, std::int64_t now);
// Converts the requested ones of three file times (creation, last write, last access) by
// XpFile::FileTimeToDateTime; each output may be null.
XpResult XpFileTimesToDateTimes(const struct timespec times[3], XpDateTime* creation, XpDateTime* lastWrite,
                                XpDateTime* lastAccess);
// Writes the last-write and last-access times of a path (null: unchanged), following links.
XpResult XpSetPathTimes(const XpString& path, const XpDateTime* lastWrite, const XpDateTime* lastAccess);
// The calendar reading of a file time in UTC (no time-zone conversion); invalid when out of range.
XpDateTime XpDateTimeFromFileTimeUtc(const struct timespec& fileTime);
// A local date-time as a file time; false for an invalid date-time.
bool XpDateTimeToFileTime(const XpDateTime& dateTime, struct timespec* fileTime);
