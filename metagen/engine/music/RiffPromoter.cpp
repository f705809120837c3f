/*
 * Reads the format, the presence of sample data and the descriptive texts of a RIFF/WAVE file into
 * a music record. Parse opens the file and works on its own copy of the record; Walk checks the
 * file header and runs ChunkLoop over the head and then the tail, and ChunkLoop hands chunks to
 * OnFmt and OnList. The handlers share the file position, but ChunkLoop seeks to each chunk's end
 * by itself, so a handler may stop anywhere. chunkFlags_ gathers what was seen and decides whether
 * the record is marked parsed.
 */
#include "music/RiffPromoter.h"

#include <cstring>
#include <memory>
#include <new>

#include "SysIoText.h"

namespace {

constexpr uint32_t kRiffFailed = 1;
constexpr uint32_t kFlagRiff = 0x1;
constexpr uint32_t kFlagWave = 0x2;
constexpr uint32_t kFlagData = 0x4;
constexpr uint64_t kHeadScanLimit = 50000;
constexpr uint64_t kTailScanSize = 5000;
// Compared with the size after padding; it also sets the size of the stack buffer in OnInfoEntry.
constexpr uint32_t kMaximumInfoEntry = 256;

uint32_t LittleEndian32(const uint8_t* p) {
  // Each byte is widened before its shift, so a high top byte cannot land in the sign bit of an
  // int.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t ChannelType(uint32_t channels) {
  switch (channels) {
    case 1: return 1;
    case 2: return 2;
    case 5: return 8;
    case 6: return 9;
    case 7: return 11;
    // Counts without a case, such as 3 or 4, and the 65535 of a failed read end here.
    default: return 0;
  }
}

}  // namespace

bool RiffPromoter::ReadLe16(uint16_t* value) {
  uint8_t bytes[2];
  if (!ReadExact(2, bytes)) return false;
  *value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return true;
}

bool RiffPromoter::ReadLe32(uint32_t* value) {
  uint8_t bytes[4];
  if (!ReadExact(4, bytes)) return false;
  *value = LittleEndian32(bytes);
  return true;
}

void RiffPromoter::OnFmt() {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint32_t bytesPerSecond = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  // A field that cannot be read becomes all ones rather than zero, so it still passes the non-zero
  // tests below.
  if (!ReadLe16(&formatTag)) formatTag = 65535;
  if (!ReadLe16(&channels)) channels = 65535;
  if (!ReadLe32(&samplesPerSecond)) samplesPerSecond = 0xFFFFFFFF;
  if (!ReadLe32(&bytesPerSecond)) bytesPerSecond = 0xFFFFFFFF;
  if (!ReadLe16(&blockAlign)) blockAlign = 65535;
  if (!ReadLe16(&bitsPerSample)) bitsPerSample = 65535;
  if (channels != 0) record_.channelType = ChannelType(channels);
  if (samplesPerSecond != 0) record_.samplingRate = static_cast<int32_t>(samplesPerSecond);
  if (bytesPerSecond != 0 && channels != 0 && bitsPerSample != 0 && samplesPerSecond != 0) {
    // 44100 samples of 16 bits in 2 channels give 1,411,200 bits per second; a file of 1,764,000
    // bytes then lasts 1,764,000 * 8000 / 1,411,200 = 10,000 ms. The factors are non-zero and
    // their product fits in 64 bits, so the division has a valid divisor.
    uint64_t bitRate = uint64_t{samplesPerSecond} * bitsPerSample * channels;
    record_.bitRate = static_cast<int32_t>(bitRate);
    record_.duration = fileSize_ * 8000 / bitRate;
  }
}

bool RiffPromoter::OnInfoEntry(uint64_t listEnd) {
  uint8_t header[8];
  if (!ReadExact(8, header)) return false;
  uint64_t size = LittleEndian32(header + 4);
  if (size == 0) return true;
  // RIFF data is padded to an even length: a size of 5 occupies 6 bytes.
  size += size & 1;
  const uint64_t dataStart = position_;
  if (size <= kMaximumInfoEntry) {
    char data[kMaximumInfoEntry + 1] = {};
    if (!ReadExact(static_cast<uint32_t>(size), data)) return false;
    const std::string text = SysIoTagTextToUtf8(data, size);
    if (std::memcmp(header, "INAM", 4) == 0 || std::memcmp(header, "ISBJ", 4) == 0) {
      record_.title = text;
    } else if (std::memcmp(header, "IART", 4) == 0) {
      record_.artist = text;
    } else if (std::memcmp(header, "IGNR", 4) == 0) {
      record_.genre = text;
    }
  }
  // A long entry is skipped whole, so the entries after it are still found.
  if (dataStart + size > listEnd) return false;
  return Seek(static_cast<int64_t>(dataStart + size), SEEK_SET) == 0;
}

// listEnd is the file offset just past the chunk. In a list other than INFO the entries are only
// stepped over, and nothing reaches the record.
void RiffPromoter::OnList(uint64_t listEnd) {
  uint8_t listType[4];
  if (!ReadExact(4, listType)) return;
  const bool info = std::memcmp(listType, "INFO", 4) == 0;
  while (position_ < listEnd && position_ < fileSize_) {
    if (info) {
      if (!OnInfoEntry(listEnd)) return;
    } else {
      uint8_t header[8];
      if (!ReadExact(8, header)) return;
      uint64_t size = LittleEndian32(header + 4);
      size += size & 1;
      if (Seek(static_cast<int64_t>(position_ + size), SEEK_SET) != 0) return;
    }
  }
}

bool RiffPromoter::ChunkLoop(uint64_t limit) {
  for (;;) {
    uint8_t header[8];
    uint32_t got = 0;
    if (Read(8, header, &got) != 0 || got < 8) return false;
    uint64_t size = LittleEndian32(header + 4);
    if (size == 0) return false;
    // The position is already past the eight header bytes here; a limit of 0 turns the test off.
    if (limit != 0 && position_ > limit) return false;
    size += size & 1;
    const uint64_t dataStart = position_;
    if (std::memcmp(header, "fmt ", 4) == 0) {
      OnFmt();
    } else if (std::memcmp(header, "data", 4) == 0) {
      chunkFlags_ |= kFlagData;
    } else if (std::memcmp(header, "LIST", 4) == 0) {
      OnList(dataStart + size);
    }
    // Sought from the chunk's start, not from where the handler left off. The size is not zero, so
    // each turn moves forward and the loop ends at the latest with a short read.
    if (Seek(static_cast<int64_t>(dataStart + size), SEEK_SET) != 0) return false;
  }
}

uint32_t RiffPromoter::Walk() {
  if (Seek(0, SEEK_SET) != 0) return kRiffFailed;
  uint8_t header[8];
  uint32_t got = 0;
  if (Read(8, header, &got) != 0) return kRiffFailed;
  // An empty file, or a zero size field below, returns success without the flags, so Parse does
  // not mark it parsed.
  if (got == 0) return 0;
  if (got < 8) return kRiffFailed;
  if (LittleEndian32(header + 4) == 0) return 0;
  if (std::memcmp(header, "RIFF", 4) != 0) return kRiffFailed;
  chunkFlags_ |= kFlagRiff;
  uint8_t form[4];
  if (!ReadExact(4, form) || std::memcmp(form, "WAVE", 4) != 0) return kRiffFailed;
  chunkFlags_ |= kFlagWave;
  ChunkLoop(kHeadScanLimit);
  if (position_ >= fileSize_) return 0;
  // The second scan starts at the later of the current position and the last 5,000 bytes: in a
  // file of 100,000 bytes left at 50,100 it starts at 95,000.
  uint64_t start = position_;
  if (fileSize_ >= kTailScanSize && fileSize_ - kTailScanSize >= position_) start = fileSize_ - kTailScanSize;
  if (Seek(static_cast<int64_t>(start), SEEK_SET) != 0) return 0;
  ChunkLoop(0);
  return 0;
}

uint32_t RiffPromoter::Parse(const std::string& path, MusicInfoRecord* record) {
  position_ = 0;
  fileSize_ = 0;
  chunkFlags_ = 0;
  record_ = *record;
  // When the file does not open, the caller's record is left untouched, because the copy back
  // comes at the end.
  if (Open(path.c_str()) != 0) return kRiffFailed;
  uint32_t result = kRiffFailed;
  if (QuerySize() == 0) {
    record_.codecType = 15;
    record_.containerType = 10;
    result = Walk();
    if (result == 0 && chunkFlags_ == (kFlagRiff | kFlagWave | kFlagData)) record_.status = kMusicStatusParsed;
    record_.FinishFromPath(path);
  }
  Close();
  *record = record_;
  return result;
}

uint32_t RiffPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                         MetaGenFileRecord* file) {
  return MusicPromoterRun(context, cancelPoll, emit, file, [](const char* path, MusicInfoRecord* record) {
    // The lambda captures nothing, as it must to convert to the plain function pointer
    // MusicPromoterRun takes. Failed allocations are reported as a failed parse.
    std::unique_ptr<RiffPromoter> promoter(new (std::nothrow) RiffPromoter());
    return !promoter || !promoter->AllocateBuffer() || promoter->Parse(path, record) != 0 ? MusicParseOutcome::kFailed
                                                                                          : MusicParseOutcome::kParsed;
  });
}
