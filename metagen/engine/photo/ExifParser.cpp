/*
 * Reads the marker segments at the head of a JPEG picture, up to SOS, and keeps copies of the
 * first Exif and the first MPF segment to answer tag and picture queries. ExifParserOpen builds a
 * context and runs Parse, which scans the segments, loads the MP picture table, trims the MPF IFD
 * list and then selects the first APP1 segment. Tag reads work on the context's current segment
 * and its IFD cursor, so a search or rewind decides what a later ExifParserGetTag sees. Memory
 * comes from the caller's callbacks and goes back through them in ExifParserClose.
 */
#include "photo/ExifParser.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Internal codes, all negative so that they share a return value with byte sizes and indexes.
// MapParseError and MapMakeError turn them into public codes; ExifParserGetTag and
// ExifParserNextSegment return them unmapped.
constexpr int kReadFailure = -2;
constexpr int kInconsistent = -3;
constexpr int kAllocationFailure = -4;
constexpr int kBadMarker = -5;
constexpr int kBadLength = -6;
constexpr int kBadTiffHeader = -7;
constexpr int kNotCaptured = -8;
constexpr int kNotFound = -10;
constexpr int kNoSegment = -11;
constexpr int kTagAbsent = -13;
constexpr int kTagNotInTable = -14;
constexpr int kWrongType = -15;
constexpr int kWrongCount = -16;
constexpr int kOutsideData = -17;

constexpr size_t kMaxSegments = 64;  // segments recorded before SOS
constexpr uint32_t kMaxIfds = 4;     // IFDs recorded per captured segment
constexpr uint32_t kMaxSegmentLength = 65536;
constexpr size_t kMpEntrySize = 16;

constexpr uint16_t kMarkerSos = 0xFFDA;
constexpr uint16_t kMarkerApp1 = 0xFFE1;
constexpr uint16_t kMarkerApp2 = 0xFFE2;

constexpr uint16_t kTagMake = 271;
constexpr uint16_t kTagNumberOfImages = 45057;
constexpr uint16_t kTagMpEntry = 45058;
constexpr uint32_t kRepresentativeFlag = 1u << 29;

enum SegmentKind { kOtherSegment = 0, kExifSegment = 1, kMpfSegment = 2 };
enum TagIfd { kExifIfd0, kMpIndexIfd, kMpAttributeIfd };
enum TypeRule { kShortOrLong, kAscii, kShort, kLong, kUndefined, kRational, kSRational };

// One permitted tag: the IFD it may stand in, its TIFF type and its count, which is in values of
// that type, not bytes.
struct TagRule {
  TagIfd ifd;
  uint16_t tag;
  TypeRule type;
  uint32_t count;  // 0: any
};

// ExifParserGetTag refuses a tag without a row here even when the file holds it. Tag 45056 has a
// row in both MP IFDs, so a lookup needs the IFD and the tag together.
constexpr TagRule kTagTable[] = {
    {kExifIfd0, 256, kShortOrLong, 1},
    {kExifIfd0, 257, kShortOrLong, 1},
    {kExifIfd0, 271, kAscii, 0},
    {kExifIfd0, 272, kAscii, 0},
    {kExifIfd0, 274, kShort, 1},
    {kExifIfd0, 306, kAscii, 20},
    {kExifIfd0, 34665, kLong, 1},
    {kMpIndexIfd, 45056, kUndefined, 4},
    {kMpIndexIfd, 45057, kLong, 1},
    {kMpIndexIfd, 45058, kUndefined, 0},
    {kMpIndexIfd, 45059, kUndefined, 0},
    {kMpIndexIfd, 45060, kLong, 1},
    {kMpAttributeIfd, 45056, kUndefined, 4},
    {kMpAttributeIfd, 45313, kLong, 1},
    {kMpAttributeIfd, 45572, kLong, 1},
    {kMpAttributeIfd, 45573, kSRational, 1},
    {kMpAttributeIfd, 45574, kRational, 1},
    {kMpAttributeIfd, 45575, kSRational, 1},
};

// Byte sizes of the TIFF types 1 to 10.
constexpr uint8_t kTypeSizes[11] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8};

bool TypeMatches(TypeRule rule, uint16_t type) {
  switch (rule) {
    case kShortOrLong: return type == 3 || type == 4;
    case kAscii: return type == 2;
    case kShort: return type == 3;
    case kLong: return type == 4;
    case kUndefined: return type == 7;
    case kRational: return type == 5;
    case kSRational: return type == 10;
  }
  return false;
}

}  // namespace

// One marker found by ScanSegments. The fields from copy onwards stay zero unless Capture ran on
// the segment.
struct ExifSegment {
  uint16_t marker;
  int64_t position;  // of the marker, from the picture's start
  uint32_t size;     // 2 + the length field
  int kind;          // what its payload begins with
  // Owned by the segment and released by ReleaseSegments; payload and tiffStart point into it and
  // end with it.
  uint8_t* copy;
  uint8_t* payload;
  uint32_t identifierLength;
  uint8_t* tiffStart;
  int64_t tiffLength;
  int byteOrder;
  uint32_t ifdCount;
  uint32_t ifds[kMaxIfds];  // offsets from the TIFF start
  // The IFD that ExifParserGetTag searches, as an offset from tiffStart. cursorIfdIndex is its
  // place in ifds and selects the tag rules, so the two must change together.
  uint32_t cursorIfd;
  uint32_t cursorIfdIndex;
  bool captured;
};

struct ExifMpEntry {
  uint32_t attribute;
  uint32_t size;
  uint32_t dataOffset;
  uint16_t dependent1;
  uint16_t dependent2;
};
// LoadMpIndex reads the raw tag bytes straight into an array of these, so the struct must match
// the 16-byte file entry without padding.
static_assert(sizeof(ExifMpEntry) == kMpEntrySize);

struct ExifPictureEntry {
  int64_t size;
  int64_t offset;
};

struct ExifParserContext {
  ExifParserCallbacks callbacks;
  int sourceKind;  // 0 the stream, 1 the read-at callback
  SysIoSharedFile stream;
  // Holds one segment at a time, laid out as in the file: marker at 0, length field at 2, payload
  // at 4.
  uint8_t* readBuffer;
  // Stays 1 when no MP index was loaded; mpEntries and pictures are then null, so a count above
  // zero does not prove that the tables exist.
  int32_t pictureCount;
  int32_t pictureIndex;
  size_t segmentCount;
  ExifSegment segments[kMaxSegments];
  // Index of the segment that tag reads and IFD rewinds use. Scanning, searching and LoadMpIndex
  // all move it.
  int32_t currentSegment;
  uint16_t markerFilter;
  int32_t searchCursor;
  bool exifFlag;
  bool mpfFlag;
  ExifMpEntry* mpEntries;
  ExifPictureEntry* pictures;
};

namespace {

void* Allocate(ExifParserContext* context, size_t size) {
  return context->callbacks.allocate(size, context->callbacks.allocateUser);
}

// False when the free callback reported a failure.
bool Release(ExifParserContext* context, void* pointer) {
  if (pointer == nullptr) return true;
  return context->callbacks.free(pointer, context->callbacks.freeUser) == 0;
}

// Returns the number of bytes read or a negative value. Callers compare the result with the size
// they asked for, so a short read counts as a failure too.
int64_t ReadAt(ExifParserContext* context, int64_t position, void* destination, size_t size) {
  if (context->sourceKind == 0) {
    if (!context->stream || context->stream->Seek(position, 0) != position) return -1;
    return context->stream->Read(destination, static_cast<uint32_t>(size));
  }
  // The callback takes the position as two 32-bit halves, low half first: 0x100000010 is passed as
  // 0x10 and 1.
  const uint64_t offset = static_cast<uint64_t>(position);
  return context->callbacks.readAt(static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                                   static_cast<uint32_t>(size), 0, destination, context->callbacks.readAtUser);
}

int32_t MapParseError(int code) {
  switch (code) {
    case kNotFound: return static_cast<int32_t>(0x8000000D);
    case kBadTiffHeader: return static_cast<int32_t>(0x8000000A);
    case kBadLength: return static_cast<int32_t>(0x80000009);
    case kBadMarker: return static_cast<int32_t>(0x80000008);
    case kAllocationFailure: return static_cast<int32_t>(0x80000003);
    case kReadFailure: return static_cast<int32_t>(0x80000001);
    default: return static_cast<int32_t>(0x80000002);
  }
}

int32_t MapMakeError(int64_t code) {
  switch (code) {
    case kOutsideData: return static_cast<int32_t>(0x80000014);
    case kWrongCount: return static_cast<int32_t>(0x80000013);
    case kWrongType: return static_cast<int32_t>(0x80000012);
    case kTagNotInTable: return static_cast<int32_t>(0x80000011);
    case kTagAbsent: return static_cast<int32_t>(0x80000010);
    case kNotCaptured: return static_cast<int32_t>(0x8000000B);
    default: return static_cast<int32_t>(0x80000002);
  }
}

// Reads the byte order and records the offsets of the chained IFDs. A bad header is an error, but
// a broken chain merely ends the list, so success can leave ifdCount at 0 and users of ifds[0]
// must check it.
int ReadIfdChain(ExifSegment* segment) {
  const uint8_t* tiff = segment->tiffStart;
  const int64_t length = segment->tiffLength;
  if (length < 8) return kBadTiffHeader;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    segment->byteOrder = 0;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    segment->byteOrder = 1;
  } else {
    return kBadTiffHeader;
  }
  if (ExifParserReadU16(segment->byteOrder, tiff + 2) != 42) return kBadTiffHeader;
  uint32_t offset = ExifParserReadU32(segment->byteOrder, tiff + 4);
  segment->ifdCount = 0;
  while (offset != 0) {
    if (segment->ifdCount == kMaxIfds || static_cast<int64_t>(offset) > length - 2) break;
    const uint32_t entryCount = ExifParserReadU16(segment->byteOrder, tiff + offset);
    // The entries and the 4-byte link after them must lie inside the data. An IFD at 8 with 2
    // entries has its link at 8 + 2 + 24 = 34, so the data must be at least 38 bytes long.
    if (entryCount == 0 || static_cast<int64_t>(offset) + 12 * entryCount + 2 > length - 4) break;
    const uint32_t next = ExifParserReadU32(segment->byteOrder, tiff + offset + 2 + 12 * entryCount);
    segment->ifds[segment->ifdCount++] = offset;
    // Offsets must rise from one IFD to the next, which stops a chain that points back at itself
    // from being recorded again.
    if (next <= offset) break;
    offset = next;
  }
  segment->cursorIfd = segment->ifdCount > 0 ? segment->ifds[0] : 0;
  segment->cursorIfdIndex = 0;
  return 0;
}

// Copies the segment out of readBuffer, which the next segment overwrites, and parses its TIFF
// header. Only success sets captured and the context's flag for that kind; the flag stops
// ScanSegments from capturing a second one.
int Capture(ExifParserContext* context, ExifSegment* segment, int kind) {
  if (segment->copy == nullptr) {
    segment->copy = static_cast<uint8_t*>(Allocate(context, kExifSegmentCopySize));
    if (segment->copy == nullptr) return kAllocationFailure;
  }
  // The copy holds the whole segment: its largest length field makes 65,537 bytes with the marker.
  std::memset(segment->copy, 0, kExifSegmentCopySize);
  std::memcpy(segment->copy, context->readBuffer, segment->size);
  segment->payload = segment->copy + 4;
  // The identifier is "Exif" with two zero bytes or "MPF" with one, so the TIFF data starts at
  // byte 10 or byte 8 of the copy.
  segment->identifierLength = kind == kExifSegment ? 6 : 4;
  segment->tiffStart = segment->copy + 4 + segment->identifierLength;
  // For an Exif segment with a length field of 100, size is 102 and the TIFF data is 102 - 6 - 4 =
  // 92 bytes.
  segment->tiffLength = static_cast<int64_t>(segment->size) - segment->identifierLength - 4;
  int code = ReadIfdChain(segment);
  if (code != 0) {
    // The pointer is cleared as well as freed, because the segment is already counted and
    // ReleaseSegments will visit it.
    Release(context, segment->copy);
    segment->copy = nullptr;
    return code;
  }
  segment->captured = true;
  if (kind == kExifSegment) {
    context->exifFlag = true;
  } else {
    context->mpfFlag = true;
  }
  return 0;
}

// Walks the markers from the start of the selected picture to SOS and records each one. Both
// callers enter with segmentCount at 0. On failure the segments recorded so far stay in the
// context, for ReleaseSegments to free.
int ScanSegments(ExifParserContext* context) {
  int64_t start = 0;
  if (context->pictureIndex != 0) {
    if (context->pictures == nullptr) return kNotFound;
    start = context->pictures[context->pictureIndex].offset;
  }
  int64_t position = start;
  uint8_t* buffer = context->readBuffer;
  while (true) {
    const int64_t markerPosition = position;
    if (ReadAt(context, position, buffer, 2) < 2) return kReadFailure;
    position += 2;
    const uint16_t marker = static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
    if (marker < 0xFF00) return kBadMarker;
    uint32_t length = 0;
    // Markers 0xFFD0 to 0xFFD9 stand alone: no length field follows, so length stays 0 and the
    // next marker is read right after this one.
    if (marker < 0xFFD0 || marker > 0xFFD9) {
      if (ReadAt(context, position, buffer + 2, 2) < 2) return kReadFailure;
      position += 2;
      length = static_cast<uint32_t>((buffer[2] << 8) | buffer[3]);
      // The length field counts its own two bytes, so 2 means an empty payload and anything less
      // is malformed.
      if (length < 2 || length > kMaxSegmentLength) return kBadLength;
      const size_t payloadLength = length - 2;
      if (payloadLength > 0 &&
          ReadAt(context, position, buffer + 4, payloadLength) < static_cast<int64_t>(payloadLength)) {
        return kReadFailure;
      }
      position += static_cast<int64_t>(payloadLength);
    }
    if (context->segmentCount >= kMaxSegments) return kBadLength;
    const size_t index = context->segmentCount;
    ExifSegment* segment = &context->segments[index];
    std::memset(segment, 0, sizeof *segment);
    segment->marker = marker;
    // Kept relative to the picture, not the file, because LoadMpIndex builds its offsets from it.
    segment->position = markerPosition - start;
    segment->size = 2 + length;
    const size_t payloadLength = length >= 2 ? length - 2 : 0;
    // The payload length is tested first because the buffer may still hold bytes of an earlier,
    // longer segment.
    if (payloadLength >= 6 && std::memcmp(buffer + 4, "Exif\0\0", 6) == 0) {
      segment->kind = kExifSegment;
    } else if (payloadLength >= 4 && std::memcmp(buffer + 4, "MPF\0", 4) == 0) {
      segment->kind = kMpfSegment;
    }
    context->currentSegment = static_cast<int32_t>(index);
    // Counted before Capture runs, so that a copy made there is reachable for release if the scan
    // then fails.
    ++context->segmentCount;
    if (marker == kMarkerApp1 || marker == kMarkerApp2) {
      int code = 0;
      if (segment->kind == kExifSegment && !context->exifFlag) {
        code = Capture(context, segment, kExifSegment);
      } else if (segment->kind == kMpfSegment && !context->mpfFlag) {
        code = Capture(context, segment, kMpfSegment);
      }
      if (code < 0) return code;
    }
    // Compressed image data follows SOS, so the marker walk cannot go on. This test comes before
    // the limit below, so SOS may be the 64th segment; a 64th segment of another kind fails the
    // scan.
    if (marker == kMarkerSos) return 0;
    if (context->segmentCount == kMaxSegments) return kBadLength;
  }
}

// Stops at the first failed free and leaves segmentCount as it was. Copies already freed are null
// by then, so a repeated call passes over them.
bool ReleaseSegments(ExifParserContext* context) {
  for (size_t i = 0; i < context->segmentCount; ++i) {
    if (!Release(context, context->segments[i].copy)) return false;
    context->segments[i].copy = nullptr;
  }
  context->segmentCount = 0;
  return true;
}

void MarkNotCaptured(ExifSegment* segment) { segment->captured = false; }

// Builds the picture table from the MPF segment's first IFD. An unusable index returns 0, not an
// error, but marks the segment as not captured; mpfFlag stays set from Capture, so Parse still
// calls ApplyIfdLimits, which then reports kNotFound. A failed allocation is returned as an error.
int LoadMpIndex(ExifParserContext* context) {
  ExifParserResetSearch(context, kMarkerApp2);
  int32_t index;
  while ((index = ExifParserNextSegment(context)) >= 0) {
    if (context->segments[index].kind == kMpfSegment) break;
  }
  if (index < 0) return 0;
  ExifSegment* segment = &context->segments[index];
  if (!segment->captured || segment->ifdCount == 0) {
    MarkNotCaptured(segment);
    return 0;
  }
  // ExifParserGetTag reads through the current segment and its cursor, so both must be set before
  // the two tag reads below.
  context->currentSegment = index;
  ExifParserRewindIfd(context);
  ExifTagRecord record;
  if (ExifParserGetTag(context, kTagNumberOfImages, &record, nullptr, 0) < 0) {
    MarkNotCaptured(segment);
    return 0;
  }
  int32_t count;
  // The tag is an unsigned 32-bit value; one above 0x7FFFFFFF turns negative here and is refused
  // by the test for count <= 0.
  std::memcpy(&count, record.value, sizeof count);
  // The entries must fit in the segment, which also keeps 16 x count far from overflowing.
  if (count <= 0 || static_cast<int64_t>(count) > segment->tiffLength / static_cast<int64_t>(kMpEntrySize)) {
    MarkNotCaptured(segment);
    return 0;
  }
  const size_t entryBytes = kMpEntrySize * static_cast<size_t>(count);
  auto* entries = static_cast<ExifMpEntry*>(Allocate(context, entryBytes));
  if (entries == nullptr) return kAllocationFailure;
  // The return value is the tag's full size, so equality demands exactly 16 bytes for each
  // picture: 3 pictures need a 48-byte tag.
  if (ExifParserGetTag(context, kTagMpEntry, &record, entries, entryBytes) != static_cast<int64_t>(entryBytes)) {
    Release(context, entries);
    MarkNotCaptured(segment);
    return 0;
  }
  auto* pictures = static_cast<ExifPictureEntry*>(Allocate(context, sizeof(ExifPictureEntry) * count));
  if (pictures == nullptr) {
    Release(context, entries);
    return kAllocationFailure;
  }
  const int order = segment->byteOrder;
  // Offsets count from the MPF segment's byte-order field: marker, length and "MPF\0" come first.
  const int64_t base = segment->position + 4 + 4;
  for (int32_t i = 0; i < count; ++i) {
    // The tag has type 7, which ExifParserGetTag copies without byte swapping. raw points at the
    // very entry being replaced, so all fields are decoded into a local before it is written back.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&entries[i]);
    ExifMpEntry entry;
    entry.attribute = ExifParserReadU32(order, raw);
    entry.size = ExifParserReadU32(order, raw + 4);
    entry.dataOffset = ExifParserReadU32(order, raw + 8);
    entry.dependent1 = ExifParserReadU16(order, raw + 12);
    entry.dependent2 = ExifParserReadU16(order, raw + 14);
    entries[i] = entry;
    pictures[i].size = entry.size;
    // The first picture begins at the start of the file. For the others, an MPF marker at 1000 and
    // a data offset of 5000 give 1000 + 8 + 5000 = 6008.
    pictures[i].offset = i == 0 ? 0 : base + entry.dataOffset;
  }
  // The old tables are released only once the new ones are complete, so the earlier returns leave
  // the context's tables unchanged.
  Release(context, context->mpEntries);
  Release(context, context->pictures);
  context->mpEntries = entries;
  context->pictures = pictures;
  context->pictureCount = count;
  context->mpfFlag = true;
  return 0;
}

// Cuts the MPF segment's IFD list to the number that the first picture's type allows. It must
// follow LoadMpIndex, which needs the uncut list and supplies the type.
int ApplyIfdLimits(ExifParserContext* context) {
  ExifSegment* mpf = nullptr;
  for (size_t i = 0; i < context->segmentCount; ++i) {
    if (context->segments[i].kind == kMpfSegment && context->segments[i].captured) {
      mpf = &context->segments[i];
      break;
    }
  }
  if (mpf == nullptr) return kNotFound;
  const int32_t type = ExifParserGetImageType(context, 0);
  uint32_t limit;
  switch (type) {
    case 0x10001:
    // With a limit of 0 the segment stays captured but has no IFDs, so later tag reads on it
    // return kNotCaptured.
    case 0x10002: limit = 0; break;
    case 0x30000: limit = 1; break;
    case 0x200001:
    case 0x200002:
    case 0x200003:
    case 0: limit = 2; break;
    default: return kNotFound;
  }
  mpf->ifdCount = std::min(mpf->ifdCount, limit);
  return 0;
}

bool HasCapturedMpf(const ExifParserContext* context) {
  for (size_t i = 0; i < context->segmentCount; ++i) {
    if (context->segments[i].kind == kMpfSegment && context->segments[i].captured) return true;
  }
  return false;
}

int Parse(ExifParserContext* context) {
  context->pictureCount = 1;
  context->pictureIndex = 0;
  int code = ScanSegments(context);
  if (code < 0) return code;
  code = LoadMpIndex(context);
  if (code < 0) return code;
  if (context->mpfFlag) {
    code = ApplyIfdLimits(context);
    if (code < 0) return code;
  }
  // LoadMpIndex may have left the MPF segment current. Selecting the first APP1 here lets
  // ExifParserGetMake work straight after opening.
  ExifParserResetSearch(context, kMarkerApp1);
  const int32_t index = ExifParserNextSegment(context);
  // A picture without APP1 is accepted only if it has no captured MPF segment.
  if (index < 0) return HasCapturedMpf(context) ? kNotFound : 0;
  const ExifSegment& app1 = context->segments[index];
  if (app1.captured && app1.kind == kExifSegment && app1.ifdCount > 0) {
    if (ExifParserRewindIfd(context) != 0) return kInconsistent;
  }
  return 0;
}

const TagRule* FindRule(TagIfd ifd, uint16_t tag) {
  for (const TagRule& rule : kTagTable) {
    if (rule.ifd == ifd && rule.tag == tag) return &rule;
  }
  return nullptr;
}

}  // namespace

uint16_t ExifParserReadU16(int byteOrder, const uint8_t* bytes) {
  return byteOrder == 1 ? static_cast<uint16_t>((bytes[0] << 8) | bytes[1])
                        : static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t ExifParserReadU32(int byteOrder, const uint8_t* bytes) {
  return byteOrder == 1 ? (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                              (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3]
                        : (static_cast<uint32_t>(bytes[3]) << 24) | (static_cast<uint32_t>(bytes[2]) << 16) |
                              (static_cast<uint32_t>(bytes[1]) << 8) | bytes[0];
}

// On success the caller owns the context and must close it. On failures after the argument check,
// *context is null and what was built has been released through ExifParserClose. A path takes
// precedence over the readAt callback when both are given.
int32_t ExifParserOpen(const char* path, const ExifParserCallbacks* callbacks, ExifParserContext** context) {
  if (context == nullptr || callbacks == nullptr || callbacks->allocate == nullptr || callbacks->free == nullptr ||
      (path == nullptr && callbacks->readAt == nullptr)) {
    return EXIF_E_ARGUMENT;
  }
  *context = nullptr;
  void* block = callbacks->allocate(sizeof(ExifParserContext), callbacks->allocateUser);
  if (block == nullptr) return EXIF_E_ALLOCATION;
  // The zeroed state matters to ExifParserClose, which may run on a half-built context and relies
  // on null pointers and a segment count of 0.
  std::memset(block, 0, sizeof(ExifParserContext));
  auto* created = new (block) ExifParserContext();
  // Must precede the first Allocate, which takes its callback from the context.
  created->callbacks = *callbacks;
  created->readBuffer = static_cast<uint8_t*>(Allocate(created, kExifSegmentCopySize));
  if (created->readBuffer == nullptr) {
    ExifParserClose(created);
    return EXIF_E_ALLOCATION;
  }
  if (path != nullptr) {
    int32_t code = -1;
    created->sourceKind = 0;
    created->stream = SysIoOpenShared(path, &code);
    if (!created->stream || code != 0) {
      ExifParserClose(created);
      return EXIF_E_OPEN;
    }
  } else {
    created->sourceKind = 1;
  }
  const int code = Parse(created);
  if (code < 0) {
    ExifParserClose(created);
    return MapParseError(code);
  }
  *context = created;
  return 0;
}

// Each pointer is cleared after its free succeeds. If a free fails, the context itself survives,
// and another call resumes without freeing anything twice.
int32_t ExifParserClose(ExifParserContext* context) {
  if (context == nullptr) return EXIF_E_ARGUMENT;
  if (!Release(context, context->pictures)) return EXIF_E_ALLOCATION;
  context->pictures = nullptr;
  if (!Release(context, context->mpEntries)) return EXIF_E_ALLOCATION;
  context->mpEntries = nullptr;
  if (!Release(context, context->readBuffer)) return EXIF_E_ALLOCATION;
  context->readBuffer = nullptr;
  if (!ReleaseSegments(context)) return EXIF_E_ALLOCATION;
  // The callbacks live inside the block about to be freed, so a copy is needed. The block came
  // from a callback and placement new, so the destructor, which lets go of the stream, is called
  // by hand.
  const ExifParserCallbacks callbacks = context->callbacks;
  context->~ExifParserContext();
  return callbacks.free(context, callbacks.freeUser) == 0 ? 0 : EXIF_E_ALLOCATION;
}

int32_t ExifParserGetRepresentativeImage(const ExifParserContext* context) {
  if (context == nullptr) return EXIF_E_ARGUMENT;
  if (context->mpEntries == nullptr || context->pictureCount <= 0) return EXIF_E_NOTFOUND;
  for (int32_t i = 0; i < context->pictureCount; ++i) {
    if (context->mpEntries[i].attribute & kRepresentativeFlag) return i;
  }
  return EXIF_E_NOTFOUND;
}

int32_t ExifParserGetMpType(const ExifParserContext* context, int32_t picture) {
  if (context == nullptr || context->mpEntries == nullptr || picture < 0 || picture >= context->pictureCount) {
    return -1;
  }
  // The low 24 bits hold the type and the bits above hold flags: 0x20030000 is type 0x030000 with
  // the representative flag set.
  return static_cast<int32_t>(context->mpEntries[picture].attribute & 0xFFFFFF);
}

// Translates the MP type into the public code. Types beginning 0x02 change value, as 0x020002
// becomes 0x200002, while the other known ones keep theirs. A context without an MP index gives 0,
// the same as type 0.
int32_t ExifParserGetImageType(const ExifParserContext* context, int32_t picture) {
  if (context == nullptr) return EXIF_E_ARGUMENT;
  if (context->mpEntries == nullptr) return 0;
  switch (ExifParserGetMpType(context, picture)) {
    case 0x010001: return 0x10001;
    case 0x010002: return 0x10002;
    case 0x020001: return 0x200001;
    case 0x020002: return 0x200002;
    case 0x020003: return 0x200003;
    case 0x030000: return 0x30000;
    case 0: return 0;
    default: return kNotFound;
  }
}

int32_t ExifParserPictureCount(const ExifParserContext* context) {
  return context == nullptr ? 0 : context->pictureCount;
}

bool ExifParserGetPicture(const ExifParserContext* context, int32_t picture, int64_t* offset, int64_t* size) {
  if (context == nullptr || context->pictures == nullptr || picture < 0 || picture >= context->pictureCount) {
    return false;
  }
  if (offset != nullptr) *offset = context->pictures[picture].offset;
  if (size != nullptr) *size = context->pictures[picture].size;
  return true;
}

// Scans the first picture's segments afresh. The picture tables are kept, not reloaded, and the
// IFD limits are not applied again. The scan leaves its last segment current, so a caller must
// search for a segment before reading tags.
int32_t ExifParserReparse(ExifParserContext* context) {
  if (context == nullptr) return EXIF_E_ARGUMENT;
  if (context->pictureCount <= 0) return EXIF_E_NOPICTURES;
  if (!ReleaseSegments(context)) return EXIF_E_ALLOCATION;
  context->exifFlag = false;
  context->mpfFlag = false;
  context->currentSegment = -1;
  context->pictureIndex = 0;
  const int code = ScanSegments(context);
  return code < 0 ? MapParseError(code) : 0;
}

void ExifParserResetSearch(ExifParserContext* context, uint16_t markerFilter) {
  if (context == nullptr) return;
  // The search starts at the index after the cursor, so -1 makes it begin with segment 0. A filter
  // of 0 matches every marker.
  context->searchCursor = -1;
  context->markerFilter = markerFilter;
}

// Makes the segment it finds current for tag reads. When nothing matches, the cursor and the
// current segment stay where they were.
int32_t ExifParserNextSegment(ExifParserContext* context) {
  if (context == nullptr) return EXIF_E_ARGUMENT;
  for (size_t i = static_cast<size_t>(context->searchCursor + 1); i < context->segmentCount; ++i) {
    if (context->markerFilter == 0 || context->segments[i].marker == context->markerFilter) {
      context->searchCursor = static_cast<int32_t>(i);
      context->currentSegment = static_cast<int32_t>(i);
      return static_cast<int32_t>(i);
    }
  }
  return kNoSegment;
}

int32_t ExifParserRewindIfd(ExifParserContext* context) {
  if (context == nullptr) return EXIF_E_ARGUMENT;
  if (context->currentSegment < 0 || static_cast<size_t>(context->currentSegment) >= context->segmentCount) {
    return kNotCaptured;
  }
  ExifSegment& segment = context->segments[context->currentSegment];
  if (!segment.captured || segment.ifdCount == 0) return kNotCaptured;
  segment.cursorIfd = segment.ifds[0];
  segment.cursorIfdIndex = 0;
  return 0;
}

// Finds the tag in the current IFD, checks it against the table and converts its values to host
// byte order. Values of up to 4 bytes go into record->value and leave destination untouched;
// longer ones go to destination. Returns the value's full size in bytes, or a negative code.
int64_t ExifParserGetTag(ExifParserContext* context, uint16_t tag, ExifTagRecord* record, void* destination,
                         size_t capacity) {
  if (context == nullptr || record == nullptr) return kInconsistent;
  if (context->currentSegment < 0 || static_cast<size_t>(context->currentSegment) >= context->segmentCount) {
    return kNotCaptured;
  }
  const ExifSegment& segment = context->segments[context->currentSegment];
  if (!segment.captured || segment.ifdCount == 0) return kNotCaptured;
  const uint8_t* tiff = segment.tiffStart;
  const int order = segment.byteOrder;
  const int64_t ifd = segment.cursorIfd;
  if (ifd + 2 > segment.tiffLength) return kOutsideData;
  const uint32_t entryCount = ExifParserReadU16(order, tiff + ifd);
  if (ifd + 12 * static_cast<int64_t>(entryCount) + 2 >= segment.tiffLength) return kOutsideData;

  const uint8_t* entry = nullptr;
  for (uint32_t i = 0; i < entryCount; ++i) {
    const uint8_t* candidate = tiff + ifd + 2 + 12 * i;
    if (ExifParserReadU16(order, candidate) == tag) {
      entry = candidate;
      break;
    }
  }
  if (entry == nullptr) return kTagAbsent;
  const uint16_t type = ExifParserReadU16(order, entry + 2);
  const uint32_t count = ExifParserReadU32(order, entry + 4);
  // Also keeps type within kTypeSizes, which it indexes further down.
  if (type == 0 || type > 10) return kWrongType;

  TagIfd ifdKind;
  if (segment.kind == kExifSegment) {
    // The table has rules for the first Exif IFD only, so tags in a later one are refused.
    if (segment.cursorIfdIndex != 0) return kTagNotInTable;
    ifdKind = kExifIfd0;
  } else if (segment.kind == kMpfSegment) {
    // In the first picture the MPF data starts with the index IFD and the attribute IFD follows;
    // in the other pictures the attribute IFD comes first.
    if (context->pictureIndex == 0) {
      ifdKind = segment.cursorIfdIndex == 0 ? kMpIndexIfd : kMpAttributeIfd;
    } else {
      if (segment.cursorIfdIndex != 0) return kTagNotInTable;
      ifdKind = kMpAttributeIfd;
    }
  } else {
    return kInconsistent;
  }
  const TagRule* rule = FindRule(ifdKind, tag);
  if (rule == nullptr) return kTagNotInTable;
  if (!TypeMatches(rule->type, type)) return kWrongType;
  if (rule->count != 0 && rule->count != count) return kWrongCount;

  record->tag = tag;
  record->type = type;
  record->count = count;
  std::memset(record->value, 0, sizeof record->value);
  const int64_t byteSize = static_cast<int64_t>(count) * kTypeSizes[type];
  // Values this short sit in the entry itself, in place of an offset. Two shorts fit; three take 6
  // bytes and are stored elsewhere in the data.
  if (byteSize <= 4) {
    switch (type) {
      case 2:
      // All four bytes are copied whatever the count is, so the returned size tells how many
      // belong to the value.
      case 7: std::memcpy(record->value, entry + 8, 4); break;
      case 3: {
        const uint16_t first = ExifParserReadU16(order, entry + 8);
        const uint16_t second = ExifParserReadU16(order, entry + 10);
        std::memcpy(record->value, &first, 2);
        std::memcpy(record->value + 2, &second, 2);
        break;
      }
      case 4: {
        const uint32_t value = ExifParserReadU32(order, entry + 8);
        std::memcpy(record->value, &value, 4);
        break;
      }
      default: return kInconsistent;
    }
    return byteSize;
  }
  // A null destination asks for the size alone. The record's tag, type and count are filled in,
  // but its value stays zero and the offset is not checked.
  if (destination == nullptr) return byteSize;

  const int64_t valueOffset = ExifParserReadU32(order, entry + 8);
  // The copy is cut to capacity while the full size is still returned, so a result above capacity
  // means truncation. The bounds check below covers only the bytes copied.
  const int64_t copied = std::min<int64_t>(byteSize, static_cast<int64_t>(capacity));
  if (valueOffset + copied > segment.tiffLength) return kOutsideData;
  const uint8_t* source = tiff + valueOffset;
  uint8_t* out = static_cast<uint8_t*>(destination);
  switch (type) {
    case 2:
    case 7: std::memcpy(out, source, static_cast<size_t>(copied)); break;
    case 3:
      // Only whole values are converted: a capacity of 7 yields three shorts and leaves the
      // seventh byte unwritten.
      for (int64_t i = 0; i + 2 <= copied; i += 2) {
        const uint16_t value = ExifParserReadU16(order, source + i);
        std::memcpy(out + i, &value, 2);
      }
      break;
    case 4:
    // A rational is two 32-bit numbers, each swapped on its own, so the 4-byte loop serves it as
    // well.
    case 5:
    case 10:
      for (int64_t i = 0; i + 4 <= copied; i += 4) {
        const uint32_t value = ExifParserReadU32(order, source + i);
        std::memcpy(out + i, &value, 4);
      }
      break;
    default: return kInconsistent;
  }
  return byteSize;
}

// Reads the make text from the current segment, which has to be the Exif one with its cursor on
// the first IFD. As in ExifParserGetTag, text of up to 4 bytes arrives in the record instead of
// destination, and the size returned may exceed capacity.
int64_t ExifParserGetMake(ExifParserContext* context, ExifTagRecord* record, int64_t capacity, void* destination) {
  if (context == nullptr || record == nullptr) return EXIF_E_ARGUMENT;
  if (capacity < 0) return EXIF_E_NOPICTURES;
  const int64_t size = ExifParserGetTag(context, kTagMake, record, destination, static_cast<size_t>(capacity));
  return size >= 0 ? size : MapMakeError(size);
}
