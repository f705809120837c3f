/*
 * Reads an MP3's tags and first MPEG audio frame header into a music record and hands it on as a
 * row. Parsing tries an ID3v2 tag at the front, then an ID3v1 tag in the last 128 bytes, and
 * passes the audio start and a trailer mode to the header reader. That step hunts for a frame
 * header, looks up bit rate and sampling rate in tables and works out the duration. Fields collect
 * in a scratch record that is copied back once parsing ends.
 */
#include "music/Mp3Promoter.h"

#include <cstring>
#include <memory>
#include <new>

#include "SysIoText.h"
#include "music/TjxId3v2Process.h"

namespace {

constexpr uint32_t kMp3Failed = 1;
constexpr uint64_t kFrameSearchLimit = 65536;
constexpr uint32_t kId3v1Size = 128;
constexpr uint32_t kSearchBlock = 4096;

// kbit/s by row (MPEG-1 I, II, III; MPEG-2/2.5 I; MPEG-2/2.5 II and III) and index 1-14.
const uint16_t kBitRates[5][15] = {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                   {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                   {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
                                   {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                   {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};

// Rows are MPEG-1, MPEG-2 and MPEG-2.5; the column is the header's two-bit rate index, whose value
// 3 IsFrameHeader rejects before it could run past the row.
const uint32_t kSamplingRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Wants eleven set sync bits, then turns down the reserved layer 0 and the indexes 15 and 3, which
// lie outside the table rows. 0xFFFB9064 passes: Layer III, bit rate index 9 (128 kbit/s),
// sampling index 0 (44100 Hz).
bool IsFrameHeader(uint32_t h) {
  return (h & 0xFFE00000u) == 0xFFE00000u && ((h >> 17) & 3) != 0 && ((h >> 12) & 15) != 15 && ((h >> 10) & 3) != 3;
}

// The frame search reads the file in blocks rather than four bytes at a time.
class FrameSearch {
 public:
  explicit FrameSearch(PromoterCommonFileIF* file) : file_(file) {}
  // The 4 bytes at position; false on a read error or the end of the file.
  bool At(uint64_t position, uint32_t* value) {
    // A refill starts at the wanted position, so four bytes that straddle a block's end are read
    // whole: with a block from 0, position 4093 needs byte 4096 and loads a new block. The initial
    // zero length forces the first read.
    if (position < blockStart_ || position + 4 > blockStart_ + blockLength_) {
      if (file_->Seek(static_cast<int64_t>(position), SEEK_SET) != 0) return false;
      if (file_->Read(kSearchBlock, block_, &blockLength_) != 0) return false;
      blockStart_ = position;
      if (blockLength_ < 4) return false;
    }
    *value = BigEndian32(block_ + (position - blockStart_));
    return true;
  }

 private:
  PromoterCommonFileIF* file_;
  uint8_t block_[kSearchBlock];
  uint64_t blockStart_ = 0;
  uint32_t blockLength_ = 0;
};

// ID3v1 text: all spaces or a leading NUL is no text; trailing NULs and spaces are dropped.
bool Id3v1Text(const uint8_t* field, std::string* out) {
  if (field[0] == 0) return false;
  bool allSpaces = true;
  for (int i = 0; i < 30; ++i) allSpaces = allSpaces && field[i] == ' ';
  if (allSpaces) return false;
  size_t length = 0;
  while (length < 30 && field[length] != 0) ++length;
  while (length > 0 && (field[length - 1] == 0 || field[length - 1] == ' ')) --length;
  *out = SysIoTagTextToUtf8(reinterpret_cast<const char*>(field), length);
  return true;
}

}  // namespace

void Id3v1Parse(const uint8_t* tag, MusicInfoRecord* record) {
  std::string text;
  if (Id3v1Text(tag + 3, &text)) record->title = text;
  if (Id3v1Text(tag + 33, &text)) record->artist = text;
  if (Id3v1Text(tag + 63, &text)) record->albumName = text;
  size_t yearLength = 0;
  while (yearLength < 4 && tag[93 + yearLength] != 0) ++yearLength;
  // Unlike the text fields, the year is stored even when empty, so it replaces a date the record
  // already held.
  record->releasedDate.assign(reinterpret_cast<const char*>(tag + 93), yearLength);
  if (tag[124] == 0) {
    int32_t track = 256 * static_cast<int8_t>(tag[125]) + static_cast<int8_t>(tag[126]);
    if (track > 0) record->trackNumber = track;
  }
  const char* genre = Id3GenreName(tag[127]);
  if (genre != nullptr && genre[0] != '\0') record->genre = genre;
}

// Returns 0 both when the values were filled in and when no header turned up within 64 KB of
// start; running out of file during the search is a failure.
uint32_t Mp3ReadAudioHeader(PromoterCommonFileIF* file, MusicInfoRecord* record, uint64_t start, int trailerMode) {
  int64_t fileSize = 0;
  if (!QueryPathSize(file->path_.c_str(), &fileSize)) return kMp3Failed;
  if (file->Seek(static_cast<int64_t>(start), SEEK_SET) != 0) return kMp3Failed;
  const uint64_t size = static_cast<uint64_t>(fileSize < 0 ? 0 : fileSize);
  // Mode 0 comes from the ID3v2 path, where the trailer was not looked at. If more than 128 bytes
  // follow start, an ID3v1 tag is presumed; at 128 kbit/s this takes just 8 ms off the estimate.
  if (trailerMode == 0 && start + kId3v1Size < size) trailerMode = 2;

  std::unique_ptr<FrameSearch> search(new (std::nothrow) FrameSearch(file));
  if (!search) return kMp3Failed;
  uint64_t position = start;
  uint32_t h = 0;
  for (;;) {
    if (!search->At(position, &h)) return kMp3Failed;
    if (IsFrameHeader(h)) break;
    ++position;
    if (position > start + kFrameSearchLimit) return 0;  // no audio values
  }
  record->codecType = 12;
  record->containerType = 7;
  const uint32_t bitRateIndex = (h >> 12) & 15;
  // Index 0 names no rate, and kbps is a divisor below.
  if (bitRateIndex == 0) return kMp3Failed;  // free format
  const bool mpeg1 = (h & (1u << 19)) != 0;
  const uint32_t layer = (h >> 17) & 3;  // 3 Layer I, 2 Layer II, 1 Layer III
  int row;
  if (mpeg1) {
    row = layer == 3 ? 0 : layer == 2 ? 1 : 2;
  } else {
    row = layer == 3 ? 3 : 4;
  }
  const uint32_t kbps = kBitRates[row][bitRateIndex];
  const int rateRow = mpeg1 ? 0 : ((h & (1u << 20)) != 0 ? 1 : 2);
  const uint32_t samplingRate = kSamplingRates[rateRow][(h >> 10) & 3];
  const bool mono = ((h >> 6) & 3) == 3;
  record->bitRate = static_cast<int32_t>(kbps * 1000);
  record->samplingRate = static_cast<int32_t>(samplingRate);
  record->channelType = mono ? 1 : 2;
  const uint64_t samplesPerFrame = mpeg1 ? 1152 : 576;

  // Bytes times 8 over kbit/s comes out in milliseconds: 4,000,000 bytes at 128 kbit/s give
  // 250,000. This holds for a constant bit rate; a frame count found below replaces it.
  uint64_t duration = (size - (trailerMode == 2 ? kId3v1Size : 0) - start) * 8 / kbps;

  // The Xing header sits just past the Layer III side information, whose length depends on version
  // and channels; for MPEG-1 stereo that is 4 + 32 = 36 bytes into the frame.
  const uint32_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  uint8_t xing[16];
  // This read and the VBRI read must both succeed, so a frame too close to the end of the file
  // fails the parse even when it has neither header.
  if (file->Seek(static_cast<int64_t>(position + 4 + sideInfo), SEEK_SET) != 0 || !file->ReadExact(sizeof xing, xing)) {
    return kMp3Failed;
  }
  // The low bit of the big-endian flags word says a frame count follows. One is added for the
  // frame holding the header: 9999 at 44100 Hz MPEG-1 gives 10000 * 1152 * 1000 / 44100 = 261224
  // ms.
  if (std::memcmp(xing, "Xing", 4) == 0 && (xing[7] & 1) != 0) {
    duration = (uint64_t{BigEndian32(xing + 8)} + 1) * samplesPerFrame * 1000 / samplingRate;
  }
  // id, version, delay, quality, bytes, frames, table entries, scale, entry size, frames per entry
  uint8_t vbri[26];
  if (file->Seek(static_cast<int64_t>(start + 36), SEEK_SET) != 0 || !file->ReadExact(sizeof vbri, vbri)) {
    return kMp3Failed;
  }
  // The frame count lies 4 + 3 * 2 + 4 = 14 bytes in, and it overrides a Xing result.
  if (std::memcmp(vbri, "VBRI", 4) == 0) {
    duration = uint64_t{BigEndian32(vbri + 14)} * samplesPerFrame * 1000 / samplingRate;
  }
  if (duration != 0) record->duration = duration;
  return 0;
}

// A failed open returns before record is touched. Past that point work is copied back and finished
// from the path on failure too, so a failed file keeps its name and whatever tags were read.
uint32_t Mp3ParseFile(const std::string& path, MusicInfoRecord* record, MusicInfoRecord* work) {
  *work = *record;
  work->SplitPath(path);
  PromoterCommonFileIF file;
  if (file.Open(path.c_str()) != 0) return kMp3Failed;
  file.QuerySize();
  uint32_t result = 0;
  uint8_t header[10];
  if (!file.ReadExact(sizeof header, header)) {
    result = kMp3Failed;
  } else {
    bool tagRead = false;
    uint64_t audioStart = 0;
    int trailerMode = 0;
    if (std::memcmp(header, "ID3", 3) == 0) {
      uint64_t tagSize = 0;
      // Only a tag that was read successfully moves the audio start; otherwise the ID3v1 check
      // runs and the frame search begins at byte 0.
      if (Id3v2ReadTagAt(header, work, &file, path, &tagSize) == 0) {
        tagRead = true;
        audioStart = tagSize;
      }
    }
    if (!tagRead) {
      uint8_t trailer[kId3v1Size];
      // Seeking back from the end fails for a file under 128 bytes, which fails the parse.
      if (file.Seek(-static_cast<int64_t>(kId3v1Size), SEEK_END) != 0 || !file.ReadExact(kId3v1Size, trailer)) {
        result = kMp3Failed;
      } else if (std::memcmp(trailer, "TAG", 3) == 0) {
        Id3v1Parse(trailer, work);
        trailerMode = 2;
      } else {
        trailerMode = 1;
      }
    }
    if (result == 0) result = Mp3ReadAudioHeader(&file, work, audioStart, trailerMode);
  }
  file.Close();
  work->status = result != 0 ? kMusicStatusFailed : kMusicStatusParsed;
  *record = *work;
  record->FinishFromPath(path);
  return result;
}

uint32_t Mp3PromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                        MetaGenFileRecord* file) {
  // A failed parse still gets a row, marked failed. Lack of memory for the scratch record counts
  // as a failed parse.
  return MusicPromoterRun(context, cancelPoll, emit, file, [](const char* path, MusicInfoRecord* record) {
    std::unique_ptr<MusicInfoRecord> work(new (std::nothrow) MusicInfoRecord());
    return !work || Mp3ParseFile(path, record, work.get()) != 0 ? MusicParseOutcome::kFailed
                                                                : MusicParseOutcome::kParsed;
  });
}
