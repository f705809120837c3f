/*
 * Walks the box tree of an MP4 file and fills a music record with duration, codec, channel code,
 * sampling rate, bit rate and tag text. Parse resets the state and opens the file, Walk insists on
 * a leading ftyp and dispatches the top-level boxes, and container handlers go down through
 * WalkContainer or a loop of their own. Handlers share the file position and box_, the box last
 * read: they start just behind its header and must leave the position at its end. A handler that
 * returns false stops the walk, but what was already stored in record_ stays.
 */
#include "music/AacPromoter.h"

#include <cstring>
#include <new>
#include <vector>

#include "parsers/mp4tag/MusicTagReaderMp4.h"

namespace {

constexpr uint32_t kMp4Failed = 1;

// Bits of walkFlags_, set as boxes are met. Walk fails the file if nothing beyond ftyp and moov
// was noted, and turns kWalkVideo into a result flag.
constexpr uint32_t kWalkFtyp = 0x1;
constexpr uint32_t kWalkMoov = 0x2;
constexpr uint32_t kWalkMvhd = 0x4;
constexpr uint32_t kWalkTrak = 0x8;
constexpr uint32_t kWalkTkhd = 0x10;
constexpr uint32_t kWalkUdta = 0x20;
constexpr uint32_t kWalkFree = 0x40;
constexpr uint32_t kWalkVideo = 0x100;
constexpr uint32_t kWalkMeta = 0x200;
constexpr uint32_t kWalkMakerContainer = 0x400;

// The ES descriptor is a few dozen bytes; anything larger is not one.
constexpr uint64_t kMaximumEsdsPayload = 1024;
// Nesting of MPEG-4 descriptors: ES, decoder configuration, decoder-specific info.
constexpr uint32_t kMaximumDescriptorDepth = 32;
// Fixed part of a decoder configuration, ahead of its nested descriptors: object type (1), stream
// type and buffer size (4), maximum bit rate (4), average bit rate (4).
constexpr uint32_t kDecoderConfigLength = 13;
constexpr uint64_t kMaximumAssetPayload = 65534;
constexpr uint64_t kMaximumAlbumPayload = 32766;
constexpr uint64_t kMaximumYearPayload = 7;
constexpr uint64_t kMaximumMakerFramePayload = 5242880;
constexpr uint64_t kMinimumMakerFramePayload = 7;

uint32_t BigEndian16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t BigEndian64(const uint8_t* p) { return (uint64_t{BigEndian32(p)} << 32) | BigEndian32(p + 4); }

// duration x 1000 / timescale without overflowing the product.
uint64_t ToMilliseconds(uint64_t duration, uint64_t timescale) {
  // Whole seconds and the remainder are scaled apart. 100000 units at 44100 give 2 * 1000 + 11800
  // * 1000 / 44100 = 2267 ms. The timescale must not be zero; callers test that first.
  return duration / timescale * 1000 + duration % timescale * 1000 / timescale;
}

// Maps a channel count to the code kept in the record, so 6 channels become 9. Counts without a
// code, such as 3 or 4, give 0.
uint32_t ChannelType(uint32_t channels) {
  switch (channels) {
    case 1: return 1;
    case 2: return 2;
    case 5: return 8;
    case 6: return 9;
    case 7: return 11;
    default: return 0;
  }
}

bool EqualsIgnoringCase(const std::string& text, const char* word) {
  if (text.size() != std::strlen(word)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Setting bit 0x20 lowers ASCII letters and leaves digits as they are, so "M2A" matches "m2a".
    // The word itself must be given in lower case.
    if ((text[i] | 0x20) != word[i]) return false;
  }
  return true;
}

}  // namespace

bool TjxMp4Box::Is(const char* name) const { return std::memcmp(type, name, 4) == 0; }

// Counts the bytes as consumed only after a full read; SkipBox depends on that count to find the
// rest of the box.
bool Mp4Retriever::ReadPayload(uint8_t* destination, uint32_t count) {
  if (!ReadExact(count, destination)) return false;
  box_.consumed += count;
  return true;
}

bool Mp4Retriever::ReadBoxHeader() {
  box_ = TjxMp4Box();
  box_.start = position_;
  uint8_t header[8];
  if (!ReadExact(8, header)) return false;
  box_.size = BigEndian32(header);
  std::memcpy(box_.type, header + 4, 4);
  box_.headerLength = 8;
  if (box_.size == 0) return false;  // a box running to the end of the file is not accepted
  // A 32-bit size of 1 means the real size follows the type as 64 bits, which makes the header 16
  // bytes long.
  if (box_.size == 1) {
    uint8_t large[8];
    if (!ReadExact(8, large)) return false;
    box_.size = BigEndian64(large);
    box_.largeSize = 1;
    box_.headerLength = 16;
  }
  // Subtracting instead of adding keeps a huge 64-bit size from wrapping. In a 1000-byte file a
  // box of 200 bytes at 900 fails, since 900 > 800.
  if (box_.size > fileSize_ || box_.start > fileSize_ - box_.size) return false;
  // The 16-byte extended type counts as header, so the payload of a uuid box starts at byte 24, or
  // at 32 with a 64-bit size.
  if (box_.Is("uuid")) {
    if (!ReadExact(16, box_.extendedType)) return false;
    box_.headerLength += 16;
  }
  // A box smaller than its own header (a 64-bit size of 0, say) would leave the walk where it is.
  if (box_.size < box_.headerLength) return false;
  box_.consumed = box_.headerLength;
  return true;
}

// Reads the version and flags that some box types carry. Call it once, directly after
// ReadBoxHeader. It does not compare with the box size: an 8-byte box ends up with 12 bytes
// consumed, which is why later code tests size against consumed before subtracting.
bool Mp4Retriever::ReadFullBoxHeader() {
  uint8_t bytes[4];
  if (!ReadExact(4, bytes)) return false;
  box_.version = bytes[0];
  box_.flags = (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  box_.headerLength += 4;
  box_.consumed += 4;
  return true;
}

// Seeks relative to the current position, so it lands on the box end only if consumed matches what
// was really read. The test keeps the unsigned difference from wrapping.
bool Mp4Retriever::SkipBox() {
  if (box_.size < box_.consumed) return false;
  return Seek(static_cast<int64_t>(box_.size - box_.consumed), SEEK_CUR) == 0;
}

// Seeks to an absolute offset and so works wherever a handler stopped reading; consumed plays no
// part.
bool Mp4Retriever::SeekToBoxEnd() {
  if (box_.start + box_.size > fileSize_) return false;
  return Seek(static_cast<int64_t>(box_.start + box_.size), SEEK_SET) == 0;
}

// Runs a handler for each child from the current position to the end of the container. A matching
// route wins over the fallback, and without a fallback unmatched children are skipped. The first
// failure ends the loop and is passed up.
bool Mp4Retriever::WalkContainer(const ChildRoute* routes, size_t routeCount, ChildHandler fallback) {
  // Each child header overwrites box_, so the container is kept here and put back on success and
  // failure alike; the caller then sees its own box again.
  const TjxMp4Box container = box_;
  const uint64_t end = container.start + container.size;
  bool ok = true;
  // An empty container has no first child: its neighbour must not be read as one.
  while (position_ < end) {
    if (!ReadBoxHeader()) {
      ok = false;
      break;
    }
    ChildHandler handler = fallback != nullptr ? fallback : &Mp4Retriever::SkipBox;
    for (size_t i = 0; i < routeCount; ++i) {
      if (box_.Is(routes[i].type)) handler = routes[i].handler;
    }
    if (!(this->*handler)()) {
      ok = false;
      break;
    }
  }
  box_ = container;
  return ok;
}

bool Mp4Retriever::OnFtyp() {
  walkFlags_ |= kWalkFtyp;
  return SeekToBoxEnd();
}

bool Mp4Retriever::OnMoov() {
  walkFlags_ |= kWalkMoov;
  static const ChildRoute kRoutes[] = {
      {"mvhd", &Mp4Retriever::OnMvhd}, {"trak", &Mp4Retriever::OnTrak}, {"udta", &Mp4Retriever::OnUdta}};
  return WalkContainer(kRoutes, 3);
}

// Takes the movie duration. Version 0 has 32-bit times, with the timescale at byte 8 and the
// duration at 12; version 1 has 64-bit times, which moves them to 16 and 20. For other versions
// the timescale stays 0 and no duration is stored.
bool Mp4Retriever::OnMvhd() {
  if (!ReadFullBoxHeader()) return false;
  walkFlags_ |= kWalkMvhd;
  uint8_t payload[108];
  uint64_t timescale = 0;
  uint64_t duration = 0;
  if (box_.version == 0) {
    if (!ReadPayload(payload, 96)) return false;
    timescale = BigEndian32(payload + 8);
    duration = BigEndian32(payload + 12);
  } else if (box_.version == 1) {
    if (!ReadPayload(payload, 108)) return false;
    timescale = BigEndian32(payload + 16);
    duration = BigEndian64(payload + 20);
  }
  if (timescale != 0) {
    record_.duration = ToMilliseconds(duration, timescale);
    workingDuration_ = record_.duration;
    workingDurationKnown_ = true;
  }
  return SeekToBoxEnd();
}

bool Mp4Retriever::OnTrak() {
  walkFlags_ |= kWalkTrak;
  static const ChildRoute kRoutes[] = {
      {"tkhd", &Mp4Retriever::OnTkhd}, {"udta", &Mp4Retriever::OnUdta}, {"mdia", &Mp4Retriever::OnMdia}};
  return WalkContainer(kRoutes, 3);
}

// The track fields are read but not used; a file that ends inside them fails here.
bool Mp4Retriever::OnTkhd() {
  if (!ReadFullBoxHeader()) return false;
  walkFlags_ |= kWalkTkhd;
  uint8_t payload[88];
  if (box_.version == 0 && !ReadPayload(payload, 76)) return false;
  if (box_.version == 1 && !ReadPayload(payload, 88)) return false;
  return SeekToBoxEnd();
}

// Reached from both moov and trak, so a tag found later replaces the same tag found earlier.
bool Mp4Retriever::OnUdta() {
  walkFlags_ |= kWalkUdta;
  return WalkContainer(nullptr, 0, &Mp4Retriever::OnUdtaChild);
}

// Only notes that the box exists; its content is skipped and adds nothing to the record.
bool Mp4Retriever::OnMeta() {
  if (!ReadFullBoxHeader()) return false;
  walkFlags_ |= kWalkMeta;
  return SkipBox();
}

bool Mp4Retriever::OnIlst() { return SkipBox(); }

bool Mp4Retriever::OnMdia() {
  static const ChildRoute kRoutes[] = {
      {"minf", &Mp4Retriever::OnMinf}, {"hdlr", &Mp4Retriever::OnHdlr}, {"mdhd", &Mp4Retriever::OnMdhd}};
  return WalkContainer(kRoutes, 3);
}

// Replaces only the working duration, from which Parse estimates a bit rate. The duration in the
// record remains the one from mvhd.
bool Mp4Retriever::OnMdhd() {
  if (!ReadFullBoxHeader()) return false;
  uint8_t payload[28];
  uint64_t timescale = 0;
  uint64_t duration = 0;
  if (box_.version == 0) {
    if (!ReadPayload(payload, 16)) return false;
    timescale = BigEndian32(payload + 8);
    duration = BigEndian32(payload + 12);
  } else if (box_.version == 1) {
    if (!ReadPayload(payload, 28)) return false;
    timescale = BigEndian32(payload + 16);
    duration = BigEndian64(payload + 20);
  } else {
    return SkipBox();
  }
  if (timescale != 0) {
    workingDuration_ = ToMilliseconds(duration, timescale);
    workingDurationKnown_ = true;
  }
  return SeekToBoxEnd();
}

// Has its own loop because vmhd must stop everything: the false return passes up through mdia,
// trak and moov and ends Walk, while kWalkVideo records the cause. The null handler in the table
// is never called, as only the type names are used.
bool Mp4Retriever::OnMinf() {
  static const ChildRoute kRoutes[] = {{"vmhd", nullptr}, {"stbl", &Mp4Retriever::OnStbl}};
  const TjxMp4Box container = box_;
  const uint64_t end = container.start + container.size;
  bool ok = true;
  while (position_ < end) {
    if (!ReadBoxHeader()) {
      ok = false;
      break;
    }
    if (box_.Is(kRoutes[0].type)) {
      walkFlags_ |= kWalkVideo;  // a video track ends the walk
      ok = false;
      break;
    }
    if (!(box_.Is(kRoutes[1].type) ? OnStbl() : SkipBox())) {
      ok = false;
      break;
    }
  }
  box_ = container;
  return ok;
}

bool Mp4Retriever::OnMdat() { return SkipBox(); }

bool Mp4Retriever::OnStbl() {
  static const ChildRoute kRoutes[] = {{"stsd", &Mp4Retriever::OnStsd}};
  return WalkContainer(kRoutes, 1);
}

bool Mp4Retriever::OnStsd() {
  if (!ReadFullBoxHeader()) return false;
  uint8_t countBytes[4];
  if (!ReadPayload(countBytes, 4)) return false;
  const uint32_t count = BigEndian32(countBytes);
  const TjxMp4Box stsd = box_;
  const uint64_t end = stsd.start + stsd.size;
  // Other entry counts are not taken as plausible; the entries are then skipped and the walk goes
  // on behind the box.
  if (count >= 1 && count <= 9) {
    for (uint32_t i = 0; i < count && position_ < end; ++i) {
      if (!ReadBoxHeader()) break;
      const TjxMp4Box entry = box_;
      if (entry.Is("mp4a")) {
        record_.codecType = 13;
        record_.containerType = 4;
        uint8_t payload[28];
        if (!ReadPayload(payload, 28)) break;
        // Within the sample entry the channel count is at byte 16. The rate at byte 24 is 16.16
        // fixed point, so its upper 16 bits are the whole hertz: 0xAC44 is 44100.
        record_.channelType = ChannelType(BigEndian16(payload + 16));
        record_.samplingRate = static_cast<int32_t>(BigEndian16(payload + 24));
        // The result of OnEsds is ignored on purpose of flow: a bad descriptor box loses the bit
        // rate but not the codec, channels and rate already stored.
        if (position_ < end && ReadBoxHeader() && box_.Is("esds")) OnEsds();
      } else if (entry.Is("alac")) {
        record_.codecType = 0;
        record_.containerType = 4;
      }
      // Reading the esds header replaced box_; without this the seek would go to the end of that
      // child instead of the entry.
      box_ = entry;
      if (!SeekToBoxEnd()) break;
    }
  }
  box_ = stsd;
  return SeekToBoxEnd();
}

bool Mp4Retriever::OnEsds() {
  if (!ReadFullBoxHeader()) return false;
  if (box_.size < box_.consumed) return false;
  const uint64_t length = box_.size - box_.consumed;
  // The payload goes into a fixed stack buffer, so this limit must hold before the read.
  if (length > kMaximumEsdsPayload) return false;
  uint8_t payload[kMaximumEsdsPayload];
  if (!ReadPayload(payload, static_cast<uint32_t>(length))) return false;
  ParseDescriptors(payload, static_cast<uint32_t>(length), 0);
  return SeekToBoxEnd();
}

// Parses a run of descriptors: a tag, up to three 0x80 filler bytes, one length byte, then the
// payload. In 03 80 80 80 22 the tag is 3 and the length 34. Tags 3 and 4 are entered behind their
// fixed fields; others are stepped over. A false return means only that the depth limit was
// passed.
bool Mp4Retriever::ParseDescriptors(const uint8_t* bytes, uint32_t length, uint32_t depth) {
  if (depth > kMaximumDescriptorDepth) return false;
  uint32_t position = 0;
  while (position < length) {
    const uint8_t tag = bytes[position++];
    for (int i = 0; i < 3 && position < length && bytes[position] == 0x80; ++i) ++position;
    if (position >= length) return true;
    const uint32_t payloadLength = bytes[position++];
    // A descriptor running past its parent ends the walk.
    if (payloadLength > length - position) return true;
    const uint8_t* payload = bytes + position;
    position += payloadLength;
    uint32_t read = 0;
    if (tag == 3 && payloadLength >= 3) {
      read = 3;
    } else if (tag == 4 && payloadLength >= kDecoderConfigLength) {
      if (payload[0] != 0x40) return true;  // not MPEG-4 audio
      // The maximum bit rate serves until a non-zero average replaces it. Only the average sets
      // averageBitRateKnown_, which keeps Parse from estimating.
      record_.bitRate = static_cast<int32_t>(BigEndian32(payload + 5));
      const uint32_t average = BigEndian32(payload + 9);
      if (average != 0) {
        record_.bitRate = static_cast<int32_t>(average);
        averageBitRate_ = average;
        averageBitRateKnown_ = true;
      }
      read = kDecoderConfigLength;
    } else {
      ++depth;
      continue;
    }
    // depth is not lowered again for the next sibling, so siblings use up the limit as well as
    // nesting.
    depth += 2;
    if (!ParseDescriptors(payload + read, payloadLength - read, depth)) return false;
  }
  return true;
}

bool Mp4Retriever::OnHdlr() {
  if (!ReadFullBoxHeader()) return false;
  uint8_t payload[8];
  if (!ReadPayload(payload, 8)) return false;
  // Unlike vmhd, a video handler type does not stop the walk; it only sets the flag.
  if (std::memcmp(payload + 4, "vide", 4) == 0) walkFlags_ |= kWalkVideo;
  return SeekToBoxEnd();
}

// Two container identifiers are accepted. The loop is written out because children must be told
// apart by their extended type, while WalkContainer compares only the four-character type.
bool Mp4Retriever::OnUuid() {
  if (std::memcmp(box_.extendedType, kMusicTagMakerContainerUuid, 16) != 0 &&
      std::memcmp(box_.extendedType, kMusicTagMakerContainerUuidB, 16) != 0) {
    return SkipBox();
  }
  walkFlags_ |= kWalkMakerContainer;
  const TjxMp4Box container = box_;
  const uint64_t end = container.start + container.size;
  bool ok = true;
  while (position_ < end) {
    if (!ReadBoxHeader()) {
      ok = false;
      break;
    }
    bool frameBox = box_.Is("uuid") && std::memcmp(box_.extendedType, kMusicTagMakerFrameUuid, 16) == 0;
    if (!(frameBox ? OnMakerFrameBox() : SkipBox())) {
      ok = false;
      break;
    }
  }
  box_ = container;
  return ok;
}

bool Mp4Retriever::OnMakerFrameBox() { return SeekToBoxEnd(); }

// Text starts behind six bytes and ends at the first NUL or at the end of the payload. A payload
// of six bytes or fewer, or one with a UTF-16 mark, leaves the string empty.
void Mp4Retriever::StoreAssetString(const uint8_t* payload, uint32_t size, std::string* text) {
  text->clear();
  if (size <= 6) return;
  const uint8_t* bytes = payload + 6;
  const uint32_t length = size - 6;
  if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return;  // UTF-16 is not taken
  const void* nul = std::memchr(bytes, 0, length);
  size_t textLength = nul == nullptr ? length : static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes);
  text->assign(reinterpret_cast<const char*>(bytes), textLength);
}

// Reads the rest of the box, including the six bytes StoreAssetString steps over, so
// ReadFullBoxHeader must not be called first. An empty or oversized payload returns false, which
// ends the whole walk.
bool Mp4Retriever::ReadAssetPayload(std::string* text) {
  if (box_.size < box_.consumed) return false;
  const uint64_t length = box_.size - box_.consumed;
  if (length < 1 || length > kMaximumAssetPayload) return false;
  std::vector<uint8_t> payload(length);
  if (!ReadPayload(payload.data(), static_cast<uint32_t>(length))) return false;
  StoreAssetString(payload.data(), static_cast<uint32_t>(length), text);
  return true;
}

bool Mp4Retriever::OnAlbm() {
  if (box_.size < box_.consumed) return false;
  const uint64_t length = box_.size - box_.consumed;
  if (length < 7 || length > kMaximumAlbumPayload) return false;
  std::vector<uint8_t> payload(length);
  if (!ReadPayload(payload.data(), static_cast<uint32_t>(length))) return false;
  StoreAssetString(payload.data(), static_cast<uint32_t>(length), &record_.albumName);
  const uint8_t* text = payload.data() + 6;
  const uint64_t room = length - 6;
  // Finds the byte behind the terminated album name, where an optional track number sits. For
  // "Blue" the string takes 5 bytes, so the number is payload[11] and needs a length of at least
  // 12. UTF-16 is measured in two-byte units, so the number is found even though the name was not
  // taken. Zero leaves the track number unchanged.
  uint64_t stringLength;
  if (room >= 2 && text[0] == 0xFE && text[1] == 0xFF) {
    uint64_t units = 0;
    while ((units + 1) * 2 <= room && (text[units * 2] != 0 || text[units * 2 + 1] != 0)) ++units;
    stringLength = units * 2 + 2;
  } else {
    stringLength = record_.albumName.size() + 1;
  }
  if (6 + stringLength < length && payload[6 + stringLength] != 0) {
    record_.trackNumber = payload[6 + stringLength];
  }
  return true;
}

// Bytes 07 D8 at offset 4 give the text "2008".
bool Mp4Retriever::OnYrrc() {
  if (box_.size < box_.consumed) return false;
  const uint64_t length = box_.size - box_.consumed;
  if (length < 1 || length > kMaximumYearPayload) return false;
  uint8_t payload[kMaximumYearPayload] = {};
  if (!ReadPayload(payload, static_cast<uint32_t>(length))) return false;
  // The year lies at bytes 4-5; a shorter box holds none.
  if (length >= 6) record_.releasedDate = std::to_string(BigEndian16(payload + 4));
  return true;
}

bool Mp4Retriever::OnFree() {
  walkFlags_ |= kWalkFree;
  return SkipBox();
}

bool Mp4Retriever::OnUdtaChild() {
  std::string text;
  if (box_.Is("titl")) {
    if (!ReadAssetPayload(&text)) return false;
    record_.title = text;
  } else if (box_.Is("perf")) {
    if (!ReadAssetPayload(&text)) return false;
    record_.artist = text;
  } else if (box_.Is("gnre")) {
    if (!ReadAssetPayload(&text)) return false;
    record_.genre = text;
  } else if (box_.Is("albm")) {
    return OnAlbm();
  } else if (box_.Is("yrrc")) {
    return OnYrrc();
  } else if (box_.Is("kywd") || box_.Is("clsf") || box_.Is("cprt") || box_.Is("dscp")) {
    // The text is dropped, but a payload that cannot be read still ends the walk.
    return ReadAssetPayload(&text);
  } else if (box_.Is("meta")) {
    return OnMeta();
  } else {
    return SkipBox();
  }
  return true;
}

uint32_t Mp4Retriever::Walk() {
  if (QuerySize() != 0) return kMp4Failed;
  if (!ReadBoxHeader() || !box_.Is("ftyp") || !OnFtyp()) return kMp4Failed;
  // The loop also ends normally here: at the end of the file no further header can be read. Damage
  // looks the same, so success is judged from the flags below.
  while (ReadBoxHeader()) {
    bool ok;
    if (box_.Is("moov")) {
      ok = OnMoov();
    } else if (box_.Is("mvhd")) {
      ok = OnMvhd();
    } else if (box_.Is("tkhd")) {
      ok = OnTkhd();
    } else if (box_.Is("uuid")) {
      ok = OnUuid();
    } else if (box_.Is("free")) {
      ok = OnFree();
    } else if (box_.Is("mdat")) {
      ok = OnMdat();
    } else {
      ok = SkipBox();
    }
    if (!ok) break;
  }
  if ((walkFlags_ & ~(kWalkFtyp | kWalkMoov)) == 0) return kMp4Failed;
  if ((walkFlags_ & kWalkVideo) != 0) resultFlags_ |= kMp4ResultVideo;
  // The status is separate from the return value: a file with another codec, such as alac, returns
  // 0 but is marked failed.
  record_.status = record_.codecType == 13 ? kMusicStatusParsed : kMusicStatusFailed;
  return 0;
}

bool AacPromoter::OnMdat() {
  // A later mdat replaces an earlier one, so the estimate in Parse uses the size of the last,
  // header included.
  mediaData_ = box_;
  mediaDataSeen_ = true;
  return SeekToBoxEnd();
}

bool AacPromoter::OnMakerFrameBox() {
  if (box_.size < box_.headerLength) return false;
  const uint64_t length = box_.size - box_.headerLength;
  if (length < kMinimumMakerFramePayload || length > kMaximumMakerFramePayload) return SkipBox();
  if (!id3_) {
    // Made at the first frame and shared by later ones. It holds the addresses of parsePath_ and
    // record_, so both must outlive it.
    id3_.reset(new (std::nothrow) TjxId3v2Process(&parsePath_, &record_));
    if (!id3_) return false;
  }
  std::vector<uint8_t> payload;
  // The length may reach 5 MB; a failed allocation ends the walk instead of throwing through it.
  try {
    payload.resize(length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Taken before the read moves the position, since the frame parser is given the file offset six
  // bytes into the payload.
  const uint64_t payloadStart = position_;
  if (!ReadPayload(payload.data(), static_cast<uint32_t>(length))) return false;
  id3_->ApplySingleFrame(payload.data(), static_cast<uint32_t>(length), payloadStart + 6);
  return SeekToBoxEnd();
}

uint32_t AacPromoter::Parse(const std::string& path, MusicInfoRecord* record) {
  // Works on a copy that starts with the caller's values. If the file cannot be opened, the
  // caller's record is left untouched.
  record_ = *record;
  averageBitRateKnown_ = false;
  averageBitRate_ = 0;
  workingDurationKnown_ = false;
  workingDuration_ = 0;
  resultFlags_ = 0;
  walkFlags_ = 0;
  mediaDataSeen_ = false;
  parsePath_ = path;
  if (Open(path.c_str()) != 0) return kMp4Failed;
  uint32_t result = Walk();
  Close();
  id3_.reset();
  if (!averageBitRateKnown_ && workingDurationKnown_ && workingDuration_ != 0 && mediaDataSeen_ &&
      mediaData_.size != 0) {
    // Bytes times 8000 over milliseconds gives bits per second: 4800000 bytes in 300000 ms make
    // 128000.
    record_.bitRate = static_cast<int32_t>(mediaData_.size * 8000 / workingDuration_);
  }
  size_t dot = path.rfind('.');
  if (dot != std::string::npos) {
    std::string extension = path.substr(dot + 1);
    // These extensions are marked failed whatever the walk found; the return value does not
    // change.
    if (EqualsIgnoringCase(extension, "aac") || EqualsIgnoringCase(extension, "m2a") ||
        EqualsIgnoringCase(extension, "m1a") || EqualsIgnoringCase(extension, "m4p")) {
      record_.status = kMusicStatusFailed;
    }
  }
  *record = record_;
  // Runs after a failed walk too, so the caller gets whatever was gathered.
  record->FinishFromPath(path);
  return result;
}

uint32_t AacPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                        MetaGenFileRecord* file) {
  // Each call builds a new promoter, so no state passes between files. Video is reported as
  // unsupported rather than failed, and only if Parse itself succeeded.
  return MusicPromoterRun(context, cancelPoll, emit, file, [](const char* path, MusicInfoRecord* record) {
    std::unique_ptr<AacPromoter> promoter(new (std::nothrow) AacPromoter());
    if (!promoter || !promoter->AllocateBuffer() || promoter->Parse(path, record) != 0) {
      return MusicParseOutcome::kFailed;
    }
    return (promoter->resultFlags_ & kMp4ResultVideo) != 0 ? MusicParseOutcome::kUnsupported
                                                           : MusicParseOutcome::kParsed;
  });
}
