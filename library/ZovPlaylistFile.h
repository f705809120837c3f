#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "IZofAborter.h"
#include "XpFile.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpString.h"
#include "ZofMetadataInfo.h"
#include "ZofRegistrationContext.h"

class IZofDBAccessor;

// A scan walk's share of its transaction: the accessor and the registrations left before the
// next commit. Files and playlist entries each take one; at 0 the transaction is committed and a
// new one begun.
struct ZovTransactionCountdown {
  static constexpr std::int32_t kRegistrationsPerTransaction = 1000;

  explicit ZovTransactionCountdown(IZofDBAccessor* db) : accessor(db) {}
  void Tick();

  IZofDBAccessor* accessor;
  std::int32_t count = kRegistrationsPerTransaction;
  // The first commit or begin that failed: what was registered before it is not stored.
  XpResult failure = XP_S_OK;
};

// The handle of the object registered for exactly this path (DbObjectNotFound when there is none).
XpResult ZovGetHandleOfPath(IZofDBAccessor& accessor, const XpString& path, std::uint32_t* handle);

// Text encodings of ZovTextFile.
enum ZovTextEncoding : int {
  ZovTextEncodingAnsi = 1,
  ZovTextEncodingUtf16 = 2,
  ZovTextEncodingUtf8 = 3,
};

// The encoding of a text from its first block: a byte-order mark, else UTF-8 when the block is
// well-formed UTF-8, else ANSI. 0x8119 for UTF-16 big-endian and both UTF-32 forms.
XpResult ZovDetectTextEncoding(const XpPath& path, int* encoding, std::uint32_t* markLength);
XpResult ZovDetectTextEncodingOfBytes(const std::uint8_t* bytes, std::size_t size, bool wholeText, int* encoding,
                                      std::uint32_t* markLength);

// Reads a text file (or bytes in memory) line by line through one block of 4096 bytes. Lines are
// NUL-terminated pointers into the block, valid until the next block is read; blank lines give
// nothing. A line longer than the block is skipped.
class ZovTextFile {
 public:
  static constexpr std::uint32_t kBlockSize = 4096;

  ZovTextFile() = default;
  virtual ~ZovTextFile();
  ZovTextFile(const ZovTextFile&) = delete;
  ZovTextFile& operator=(const ZovTextFile&) = delete;

  XpResult Open(const XpPath& path);
  // The bytes stay the caller's and must outlive the reading.
  XpResult OpenBytes(const std::uint8_t* bytes, std::size_t size);
  // 0 with the next line, 0x8103 when none is left.
  XpResult ReadLineNarrow(const char** line);
  XpResult ReadLineWide(const char16_t** line);
  int GetEncoding() const { return encoding_; }
  // 1200 UTF-16, 65001 UTF-8, for ANSI by the configured language (1252 by default).
  std::uint32_t GetCodePage() const { return codePage_; }

 private:
  template <typename Unit>
  XpResult ReadLine(const Unit** line);
  XpResult ReadBlock(std::uint64_t* count);
  void ChooseCodePage();

  XpFile file_;
  bool fileOpen_ = false;
  const std::uint8_t* memory_ = nullptr;
  std::size_t memorySize_ = 0;
  std::vector<std::uint8_t> block_;
  std::uint64_t position_ = 0;
  std::uint64_t bytesRead_ = 0;
  std::uint32_t markLength_ = 0;
  std::deque<const void*> pendingLines_;
  int encoding_ = ZovTextEncodingAnsi;
  std::uint32_t codePage_ = 1252;
  // Set while the rest of an over-long line is being passed over.
  bool skippingLine_ = false;
};

// ANSI code page of a Windows language id (1252 for any language without its own).
std::uint32_t ZovCodePageOfLanguage(std::int32_t langId);

// Reads an ".m3u"/".m3u8" playlist: the entries resolved against its folder, in file order
// (comments, blank lines and entries that do not resolve are left out), and its title (the
// file's base name). 0 when the whole file was read; 0x8004 for a path not of file kind.
XpResult ZovReadPlaylistFile(XpPath& playlistPathOut, const XpPath& playlistPath, XpString& title,
                             std::vector<XpString>& entries);
// The same over a playlist's bytes in memory, resolved against the given folder.
XpResult ZovReadPlaylistBytes(const std::uint8_t* bytes, std::size_t size, const XpString& playlistFolder,
                              std::vector<XpString>& entries);

// A kind of playlist file the scan can register.
class ZovAbstractPlaylistRegister {
 public:
  virtual ~ZovAbstractPlaylistRegister() = default;
  virtual bool Accepts(const XpPath& path) = 0;
  virtual XpResult Register(const XpPath& path, IZofAborter* aborter, ZovTransactionCountdown& countdown) = 0;
};

// ".m3u" and ".m3u8" files.
class ZovPlaylistRegister : public ZovAbstractPlaylistRegister {
 public:
  bool Accepts(const XpPath& path) override;
  XpResult Register(const XpPath& path, IZofAborter* aborter, ZovTransactionCountdown& countdown) override;
};

// 0x8002 when aborted, 0x8004 when the register does not take the file, else its Register.
XpResult ZovRegisterPlaylistFile(ZovAbstractPlaylistRegister& playlistRegister, const XpPath& path,
                                 IZofAborter* aborter, ZovTransactionCountdown& countdown);
// A playlist context with the record's title and keys and the playlist file's facts.
XpResult ZovCreatePlaylistContext(const ZofMetadataInfoPlaylist& record, const XpPath& playlistPath,
                                  ZofRegistrationContextPtr& context);
// Replaces the playlist's entries by the songs of the paths inside the music home (a song not
// yet registered gets a placeholder object that the scan fills later).
XpResult ZovRegisterPlaylistEntries(IZofAborter* aborter, std::uint32_t playlist, const std::vector<XpString>& paths);
