#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MetaGenEngine.h"
#include "SysIoFile.h"

// The working record the music promoters share, their file access and the "tbl_Music" row.

inline constexpr int32_t kMusicStatusNone = 0;
inline constexpr int32_t kMusicStatusParsed = 2;
inline constexpr int32_t kMusicStatusFailed = 7;

inline constexpr uint32_t kMusicIconJpeg = 17;
inline constexpr uint32_t kMusicIconPng = 18;

struct MusicTagFallback;

struct MusicInfoRecord {
  int32_t status = kMusicStatusNone;
  std::string artist;
  std::string albumName;
  std::string albumArtist;
  std::string title;
  std::string genre;
  std::string directoryPart;
  std::string namePart;
  int32_t trackNumber = 0;
  uint32_t discNumber = 0;
  std::string releasedDate;
  std::string iconPath;
  uint64_t iconOffset = 0;
  uint64_t iconSize = 0;
  uint32_t iconCodec = 0;
  uint32_t iconWidth = 0;
  uint32_t iconHeight = 0;
  uint64_t duration = 0;  // ms
  int32_t bitRate = 0;
  int32_t samplingRate = 0;
  uint32_t codecType = 0;
  uint32_t channelType = 0;
  uint32_t containerType = 0;
  int64_t fileSize = 0;
  uint8_t titleFromName = 0;
  std::string sourcePath;  // the whole path SplitPath last saw; the fallback opens it

  void SplitPath(const std::string& path);
  void FinishFromPath(const std::string& path);
};

// The file state of the MP4 and RIFF readers (the MP3 reader keeps one as a local).
class PromoterCommonFileIF {
 public:
  static constexpr uint32_t kBufferSize = 1024;

  PromoterCommonFileIF() = default;
  ~PromoterCommonFileIF();
  PromoterCommonFileIF(const PromoterCommonFileIF&) = delete;
  PromoterCommonFileIF& operator=(const PromoterCommonFileIF&) = delete;

  bool AllocateBuffer();
  // 0; 1 null path; 3 no memory; 2 open failed.
  uint32_t Open(const char* path);
  // 0; 4 not open; a close error is passed on.
  uint32_t Close();
  // 0 and the count read (short at the end of the file); 4 not open; 2 read error.
  uint32_t Read(uint32_t count, void* destination, uint32_t* bytesRead);
  // Reads exactly count bytes; false on an error or a short read.
  bool ReadExact(uint32_t count, void* destination);
  // 0 and the new position; 4 not open (or a failed seek).
  uint32_t Seek(int64_t offset, int origin, uint64_t* newPosition = nullptr);
  // 0 and the size stored; 1 no path or a failed query.
  uint32_t QuerySize();

  uint64_t position_ = 0;
  uint64_t fileSize_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  std::string path_;
  std::unique_ptr<SysIoLockedFile> file_;

 private:
  // Box and chunk walks make many small reads and seeks: positions are logical, and reads are
  // served from a window of the file, so neither costs a system call in the common case.
  static constexpr uint32_t kWindowSize = 8192;
  bool ReadAt(uint64_t offset, void* destination, uint32_t count, uint32_t* got);
  std::unique_ptr<uint8_t[]> window_;
  uint64_t windowStart_ = 0;
  uint32_t windowLength_ = 0;
  uint64_t physical_ = 0;
  uint64_t openSize_ = 0;
};

// The size of a path without opening it; false when it cannot be had.
bool QueryPathSize(const char* path, int64_t* size);

// Strict UTF-8 in (invalid text gives ""), at most 100 UTF-16 units out, never half a pair.
std::string MusicLimitText(const std::string& text);

// Fills the record's empty fields from the tag reader's findings.
void MusicMergeFallback(MusicInfoRecord* record, const MusicTagFallback& fallback);

// 0, METAGEN_E_INVALIDARG (a null argument) or METAGEN_E_INVALIDDATA (no row delivered).
uint32_t MusicEmitRow(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                      MusicInfoRecord* record);

// How one music promoter's parse of a file ended.
enum class MusicParseOutcome { kParsed, kFailed, kUnsupported };
using MusicParseFile = MusicParseOutcome (*)(const char* path, MusicInfoRecord* record);

// The run of every music promoter: a failed parse still gives its row, marked failed; a file
// the promoter does not take gives METAGEN_E_UNSUPPORTED and no row.
uint32_t MusicPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                          MetaGenFileRecord* file, MusicParseFile parse);

// Leading decimal number as the C library's strtol reads it, 0 when there is none.
int32_t MusicLeadingNumber(const std::string& text);
