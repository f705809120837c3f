/*
 * Reads a JPEG or MPO photo's size, Exif fields and thumbnail location into numbered items, then
 * promotes those items into columns. JpegPromoterRun picks a promoter by file extension; its
 * ParsePicture walks the JPEG segments, and an Exif segment met on the way sends TIFF entries to
 * OnIfdEntry. For an MPO, a separate parser first locates the representative picture, and the same
 * walk then starts at that offset. The walk leaves shared state for later steps: progressive_
 * selects the size items and pixel limit, and exif_ decides whether FillColumns promotes the Exif
 * items. FillColumns must therefore run after ParsePicture.
 */
#include "photo/JpegPromoter.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "SysIoDateTime.h"

namespace meta_gen {

namespace {

constexpr uint16_t kMarkerSoi = 0xFFD8;
constexpr uint16_t kMarkerEoi = 0xFFD9;
constexpr uint16_t kMarkerSos = 0xFFDA;
constexpr uint16_t kMarkerSof0 = 0xFFC0;
constexpr uint16_t kMarkerSof2 = 0xFFC2;
constexpr uint16_t kMarkerApp1 = 0xFFE1;
constexpr uint16_t kMarkerApp14 = 0xFFEE;

// Bytes of a start-of-frame segment after its length field that hold precision, size and components.
constexpr uint32_t kSofFieldBytes = 6;
// The smallest thumbnail offset that leaves room for a TIFF header and an IFD entry count.
constexpr uint32_t kMinThumbnailOffset = 9;

// The kind tells OnIfdEntry which picture an entry describes: under kIfd0 the size tags go to the
// main picture, under kIfd1 to the thumbnail.
enum IfdKind { kIfd0 = 1, kIfd1 = 2, kExifIfd = 3, kGpsIfd = 4 };

// Several items share a column, such as the two created_time rows. PromoteItem asks for
// replacement, so the item promoted later overwrites the earlier cell instead of adding a second
// one.
constexpr ImagePromotionRow kJpegMap[] = {
    META_GEN_IMAGE_BASE_ROWS,
    {kJpegItemCaptureTime, 0, "created_time"},
    {kJpegItemWidth, 0, "width"},
    {kJpegItemProgressiveWidth, 0, "width"},
    {kJpegItemHeight, 0, "height"},
    {kJpegItemProgressiveHeight, 0, "height"},
    {kJpegItemOrientation, 0, "orientation_type"},
    {kJpegItemCopyright, 0, "copyright"},
    {kJpegItemExifVersion, 1, "exif_version"},
    {kJpegItemMpoType, 1, "mpo_type"},
    {kJpegItemRepresentativeOffset, 1, "rep_image_offset"},
    {kJpegItemRepresentativeSize, 1, "rep_image_size"},
    {kJpegItemThumbnailOffset, 3, "offset"},
    {kJpegItemThumbnailSize, 3, "size"},
    {kJpegItemThumbnailWidth, 3, "width"},
    {kJpegItemThumbnailHeight, 3, "height"},
    {kJpegItemThumbnailOrientation, 3, "orientation_type"},
};

// Items 1, 2, 47 and 52 belong to the fill order but never carry a value.
constexpr uint32_t kFillHead[] = {0, 1, 2, 3, 6, 7, 9, 10};
constexpr uint32_t kFillBaseline[] = {45, 46, 47};
constexpr uint32_t kFillProgressive[] = {50, 51, 52};
constexpr uint32_t kFillExif[] = {76, 17, 61};
// Holds item 18, the codec, which goes to table 1 while most base items go to table 0.
constexpr uint32_t kFillTail[] = {77, 18, 66, 67, 69, 70, 71};
// Promoted before all other lists, and only by MpoPromoter.
constexpr uint32_t kFillMpo[] = {102, 103, 104};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Adapts malloc to the parser's callback signature; the unused pointer is the user argument,
// passed as null in ParsePicture.
void* MallocCallback(size_t size, void*) { return std::malloc(size); }
int FreeCallback(void* pointer, void*) {
  std::free(pointer);
  return 0;
}

}  // namespace

// Walks marker by marker from offset until SOS or EOI, so entropy-coded data is never scanned.
// Returns 0 on reaching either, and an error on a truncated segment or when a segment reader
// fails. It does not check that a frame header was seen; callers do that with HasPictureSize.
uint32_t JpegRetriever::JpegRetrieverWalkSegments(int64_t offset, int64_t size) {
  ImageFileStream& file = stream();
  int64_t end = offset + size;
  // Offset and size both 0 mean the whole file, so the end comes from the file size.
  if (end == 0 && file.opened() && file.TakeSize()) end = file.size();
  if (file.Seek(offset, 0) < 0) return METAGEN_E_INVALIDDATA;
  uint8_t soi[2];
  if (!file.ReadFull(soi, sizeof soi) || Be16(soi) != kMarkerSoi) return METAGEN_E_INVALIDDATA;
  while (true) {
    uint8_t markerBytes[2];
    if (!file.ReadFull(markerBytes, sizeof markerBytes)) return METAGEN_E_INVALIDDATA;
    const uint16_t marker = Be16(markerBytes);
    // Position of the length field, just past the marker. The length counts its own two bytes, so
    // start + length is the next marker: start 4 and length 16 lead to 20.
    const int64_t start = file.position();
    uint32_t length = 0;
    // SOI and EOI have no length field; their length stays 0 and the seek below resumes right
    // after the marker.
    if (marker != kMarkerSoi && marker != kMarkerEoi) {
      uint8_t lengthBytes[2];
      if (end - start < 2 || !file.ReadFull(lengthBytes, sizeof lengthBytes)) return METAGEN_E_INVALIDDATA;
      length = Be16(lengthBytes);
      if (length < 2) return METAGEN_E_INVALIDDATA;
    }
    marker_ = marker;
    // JpegRetrieverReadSof takes its length from segmentLength_, so these are set before the
    // switch.
    segmentStart_ = start;
    segmentLength_ = length;
    uint32_t result = 0;
    bool stop = false;
    switch (marker) {
      case kMarkerSof0:
      case kMarkerSof2: result = JpegRetrieverReadSof(marker); break;
      case kMarkerEoi:
      case kMarkerSos: stop = true; break;
      case kMarkerApp1:
        // Eight bytes are the length field plus the six-byte identifier. Once one Exif block has
        // been read successfully, later APP1 segments are skipped.
        if (!exifDone_ && length >= 8) {
          uint8_t identifier[6];
          if (file.Seek(start + 2, 0) >= 0 && file.ReadFull(identifier, sizeof identifier) &&
              std::memcmp(identifier, "Exif", 4) == 0) {
            // The thumbnail and sub-IFD bounds checks are made against this segment, so both
            // values must be set before ReadExif.
            app1Start_ = start;
            app1Length_ = length;
            result = ReadExif();
          }
        }
        break;
      case kMarkerApp14: result = 0; break;
      default: break;
    }
    // The seek is absolute because the Exif and thumbnail readers leave the stream elsewhere in
    // the file.
    if (file.Seek(start + length, 0) < 0) return METAGEN_E_INVALIDDATA;
    if (result != 0 || stop) return result;
  }
}

// Parses the TIFF data of the current APP1 segment. exif_ is set only on success, which later lets
// FillColumns promote the Exif items.
uint32_t JpegRetriever::ReadExif() {
  bool headerBad = false;
  const uint32_t result = TiffRetrieverReadTiff(&headerBad);
  if (result == 0) {
    exif_ = true;
    // The result is dropped on purpose of flow: an unreadable thumbnail leaves its size items as
    // they were and does not fail the main picture.
    ReadThumbnailSof();
    exifDone_ = true;
    return 0;
  }
  // A bad TIFF header counts as no Exif rather than as a broken picture. exifDone_ stays false, so
  // a later APP1 segment can still be tried. Other errors end the walk.
  if (result == METAGEN_E_INVALIDDATA && headerBad) return 0;
  return result;
}

// Expects the stream right after the segment's length field, where both callers leave it. kind is
// either the marker or kJpegThumbnailSof, and it selects the length to check and the items to
// fill.
uint32_t JpegRetriever::JpegRetrieverReadSof(uint32_t kind) {
  const uint32_t length = kind == kJpegThumbnailSof ? thumbnailSofLength_ : segmentLength_;
  // Precision, height, width and component count must all be there.
  if (length < 2 + kSofFieldBytes) return METAGEN_E_INVALIDDATA;
  uint8_t fields[kSofFieldBytes];
  if (!stream().ReadFull(fields, sizeof fields)) return METAGEN_E_INVALIDDATA;
  // Byte 0 is the precision, then height comes before width: 08 04 38 07 80 gives height 1080 and
  // width 1920.
  const int32_t height = Be16(fields + 1);
  const int32_t width = Be16(fields + 3);
  if (kind == kMarkerSof0) {
    // Overwrites any size taken earlier from Exif tags 256 and 257, so the frame header wins.
    SetInt32(kJpegItemWidth, width);
    SetInt32(kJpegItemHeight, height);
  } else if (kind == kMarkerSof2) {
    progressive_ = true;
    SetInt32(kJpegItemProgressiveWidth, width);
    SetInt32(kJpegItemProgressiveHeight, height);
  } else if (kind == kJpegThumbnailSof) {
    SetInt32(kJpegItemThumbnailWidth, width);
    SetInt32(kJpegItemThumbnailHeight, height);
  }
  return 0;
}

// Walks the embedded thumbnail's own segments to its SOF0 and reads the size there. Returns 0
// without a size when the offset or length item is missing, or when no SOF0 appears before the
// thumbnail's end.
uint32_t JpegRetriever::ReadThumbnailSof() {
  if (!IsSet(kJpegItemThumbnailOffset) || !IsSet(kJpegItemThumbnailSize)) return 0;
  const int64_t offset = Int32Of(kJpegItemThumbnailOffset);
  const int64_t end = offset + Int32Of(kJpegItemThumbnailSize);
  if (offset <= 0) return 0;
  ImageFileStream& file = stream();
  // Covers SOI, the first marker and its length, so the loop starts with one segment already
  // loaded.
  uint8_t head[6];
  if (file.Seek(offset, 0) < 0 || !file.ReadFull(head, sizeof head) || Be16(head) != kMarkerSoi) {
    return METAGEN_E_INVALIDDATA;
  }
  int64_t position = offset + 2;
  uint16_t marker = Be16(head + 2);
  uint16_t length = Be16(head + 4);
  while (true) {
    if (marker == kMarkerSof0) {
      thumbnailSofLength_ = length;
      return JpegRetrieverReadSof(kJpegThumbnailSof);
    }
    // position is at the marker here, hence the extra 2: a thumbnail at 1000 has its first marker
    // at 1002, and a length of 16 puts the next one at 1020.
    const int64_t next = position + length + 2;
    if (next >= end) return 0;
    position = next;
    uint8_t header[4];
    if (file.Seek(position, 0) < 0 || !file.ReadFull(header, sizeof header)) return METAGEN_E_INVALIDDATA;
    marker = Be16(header);
    length = Be16(header + 2);
  }
}

// Copies the current entry's value up to its first NUL, reading at most kTiffMaxValueRead bytes.
// Values of up to four bytes sit in the entry itself: "0230" has no NUL and yields all four
// characters.
uint32_t JpegRetriever::EntryText(std::string* text) {
  const size_t size = static_cast<size_t>(std::min<uint64_t>(entry_.byteSize, kTiffMaxValueRead));
  std::vector<uint8_t> bytes;
  if (entry_.byteSize <= 4) {
    bytes.assign(entry_.inlineBytes, entry_.inlineBytes + size);
  } else {
    try {
      bytes.resize(size);
    } catch (const std::bad_alloc&) {
      return METAGEN_E_OUTOFMEMORY;
    }
    const uint32_t code = TiffRetrieverReadValue(entry_.byteSize, bytes.data());
    if (code != 0) return code;
  }
  size_t length = 0;
  while (length < bytes.size() && bytes[length] != 0) ++length;
  text->assign(reinterpret_cast<const char*>(bytes.data()), length);
  return 0;
}

// Stores the tags of interest as items and returns 0 for entries of an unexpected type, so one odd
// entry does not stop the IFD. Needs the items allocated beforehand, since Item() gives null for a
// number past their count.
uint32_t JpegRetriever::OnIfdEntry(uint16_t tag) {
  const int kind = currentIfdKind_;
  const bool integer = (entry_.type == 3 || entry_.type == 4) && entry_.hasInline;
  // TIFF types BYTE, ASCII, SBYTE and UNDEFINED, all one byte per element, so byteSize is also the
  // character count.
  const bool textual = entry_.type == 1 || entry_.type == 2 || entry_.type == 6 || entry_.type == 7;
  const bool longOne = entry_.type == 4 && entry_.count == 1;
  const int32_t value = static_cast<int32_t>(entry_.inlineValue);
  // The first value found is kept when a tag repeats in another IFD.
  auto setIfUnset = [this](uint32_t item, int32_t number) {
    if (!IsSet(item)) SetInt32(item, number);
  };
  auto setTextIfUnset = [this, textual](uint32_t item, int32_t textType) -> uint32_t {
    if (!textual || IsSet(item)) return 0;
    std::string text;
    const uint32_t code = EntryText(&text);
    if (code != 0) return code;
    Item(item)->SetText(text.data(), text.size(), textType);
    return 0;
  };
  switch (tag) {
    case 256:
    case 257:
      if (!integer) return 0;
      if (kind == kIfd0) setIfUnset(tag == 256 ? kJpegItemWidth : kJpegItemHeight, value);
      if (kind == kIfd1) setIfUnset(tag == 256 ? kJpegItemThumbnailWidth : kJpegItemThumbnailHeight, value);
      return 0;
    case 274:
      if (!integer) return 0;
      // Unlike the size tags, a later orientation replaces an earlier one, and any IFD other than
      // IFD1 writes the main picture's item.
      SetInt32(kind == kIfd1 ? kJpegItemThumbnailOrientation : kJpegItemOrientation, value);
      return 0;
    case 513:
      if (longOne && entry_.inlineValue >= kMinThumbnailOffset && entry_.inlineValue < app1Length_) {
        // Stored as an absolute file position, since ReadThumbnailSof seeks with it directly: a
        // TIFF base of 12 and a value of 500 give 512.
        setIfUnset(kJpegItemThumbnailOffset, static_cast<int32_t>(tiffBase_ + entry_.inlineValue));
      }
      return 0;
    case 514: {
      // Depends on tag 513 having been handled first, which ascending tag order within an IFD
      // provides.
      if (!IsSet(kJpegItemThumbnailOffset) || !longOne || entry_.inlineValue >= app1Length_) return 0;
      const int64_t offset = Int32Of(kJpegItemThumbnailOffset);
      const int64_t app1End = app1Start_ + app1Length_;
      // The thumbnail must end inside the APP1 segment. With app1Start_ 4 and app1Length_ 10000
      // the segment ends at 10004: from offset 512, a size of 9000 fits, while 9600 would reach
      // 10112 and is ignored.
      if (app1Start_ < offset && offset < app1End && offset + entry_.inlineValue <= app1End) {
        setIfUnset(kJpegItemThumbnailSize, value);
      }
      return 0;
    }
    case 33432: return setTextIfUnset(kJpegItemCopyright, kImageItemText);
    case 34665:
      // Only the offset is noted here; ReadSubIfds reads the IFD itself.
      if (integer) exifIfdOffset_ = entry_.inlineValue;
      return 0;
    case 34853:
      if (integer) gpsIfdOffset_ = entry_.inlineValue;
      return 0;
    case 36864: return setTextIfUnset(kJpegItemExifVersion, kImageItemText);
    case 36867: {
      if (!textual || IsSet(kJpegItemCaptureTime)) return 0;
      std::string text;
      const uint32_t code = EntryText(&text);
      if (code != 0) return code;
      // "YYYY:MM:DD hh:mm:ss" becomes "YYYY-MM-DDThh:mm:ss".
      size_t space = text.find(' ');
      // Only the date's colons change: "2021:05:03 10:20:30" becomes "2021-05-03T10:20:30".
      // Without a space, every colon is replaced and the capture-time conversion later rejects the
      // text.
      for (size_t i = 0; i < text.size() && i < space; ++i) {
        if (text[i] == ':') text[i] = '-';
      }
      if (space != std::string::npos) text[space] = 'T';
      Item(kJpegItemCaptureTime)->SetText(text.data(), text.size(), kImageItemDateText);
      return 0;
    }
    default: return OnOtherTag(tag);
  }
}

// Reads the Exif and GPS IFDs whose offsets OnIfdEntry noted, skipping one that is absent or
// starts beyond the APP1 segment. Only running out of memory stops early; otherwise the result is
// that of the last IFD read.
uint32_t JpegRetriever::ReadSubIfds() {
  const int64_t app1End = app1Start_ + app1Length_;
  uint32_t result = 0;
  if (exifIfdOffset_ != 0 && tiffBase_ + exifIfdOffset_ < app1End) {
    currentIfdOffset_ = exifIfdOffset_;
    result = ReadIfd(kExifIfd);
    if (result == METAGEN_E_OUTOFMEMORY) return result;
  }
  if (gpsIfdOffset_ != 0 && tiffBase_ + gpsIfdOffset_ < app1End) {
    currentIfdOffset_ = gpsIfdOffset_;
    result = ReadIfd(kGpsIfd);
    if (result == METAGEN_E_OUTOFMEMORY) return result;
  }
  return result;
}

// Exif tags in IFD0 can also fill the non-progressive pair, so a size may be present without an
// SOF0.
bool JpegPromoter::HasPictureSize() const {
  return progressive_ ? IsSet(kJpegItemProgressiveWidth) && IsSet(kJpegItemProgressiveHeight)
                      : IsSet(kJpegItemWidth) && IsSet(kJpegItemHeight);
}

uint32_t JpegPromoter::ParsePicture() {
  if (stream().opened()) stream().TakeSize();
  if (JpegRetrieverWalkSegments(0, 0) != 0) return IMAGE_E_PARSE;
  return HasPictureSize() ? 0 : IMAGE_E_PARSE;
}

// Multiplies in 64 bits because two 16-bit dimensions can exceed 32 signed bits: 65535 x 65535 is
// 4294836225. A zero width or height fails the lower bound.
bool JpegPromoter::IsWithinSizeLimit() {
  if (progressive_) {
    const int64_t pixels =
        static_cast<int64_t>(Int32Of(kJpegItemProgressiveWidth)) * Int32Of(kJpegItemProgressiveHeight);
    return pixels >= 1 && static_cast<uint64_t>(pixels) <= kJpegProgressivePixelLimit;
  }
  const int64_t pixels = static_cast<int64_t>(Int32Of(kJpegItemWidth)) * Int32Of(kJpegItemHeight);
  return pixels >= 1 && static_cast<uint64_t>(pixels) <= kJpegBaselinePixelLimit;
}

// Promotes the lists in order and stops at the first error. The head comes before the Exif list,
// and only one of the two size lists is used, since both map to width and height.
uint32_t JpegPromoter::FillColumns() {
  uint32_t code = PromoteList(kFillHead, std::size(kFillHead));
  if (code == 0) {
    code = progressive_ ? PromoteList(kFillProgressive, std::size(kFillProgressive))
                        : PromoteList(kFillBaseline, std::size(kFillBaseline));
  }
  if (code == 0 && exif_) code = PromoteList(kFillExif, std::size(kFillExif));
  if (code == 0) code = PromoteList(kFillTail, std::size(kFillTail));
  return code;
}

// The capture time is converted just before promotion; a failed conversion clears the item and is
// not reported as an error.
bool JpegPromoter::PromoteItem(uint32_t item, uint32_t* result, bool key) {
  if (item == kJpegItemCaptureTime) JpegPromoterConvertCaptureTime(item);
  return PromoteByMap(kJpegMap, std::size(kJpegMap), item, result, key, true);
}

// Turns the local "YYYY-MM-DDThh:mm:ss" text into UTC in the same form, or clears the item when
// any step fails. Call it once per item: the result still looks like valid input and would be
// shifted again.
uint32_t JpegPromoter::JpegPromoterConvertCaptureTime(uint32_t item) {
  ImageItem* capture = Item(item);
  if (capture == nullptr || !capture->set) return 0;
  const std::string text = capture->text;
  bool valid = text.size() == 19;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T')) valid = false;
  }
  SysIoTick local = 0;
  SysIoTick utc = 0;
  char formatted[24] = {};
  // The "Z" only satisfies the parser; the tick it yields is still local time until
  // SysIoLocalTickToUtc shifts it. At two hours ahead of UTC, 10:20:30 becomes 08:20:30.
  if (!valid || SysIoParseRfc3339((text + "Z").c_str(), &local) != 0 || SysIoLocalTickToUtc(local, &utc) != 0 ||
      SysIoFormatRfc3339(utc, formatted) != 0) {
    capture->Clear();
    return 0;
  }
  // Cuts the fraction and all that follows it. Without a dot the whole string is measured, so a
  // trailing "Z" would make 20 characters and clear the item.
  const char* dot = std::strchr(formatted, '.');
  const size_t length = dot != nullptr ? static_cast<size_t>(dot - formatted) : std::strlen(formatted);
  if (length != 19) {
    capture->Clear();
    return 0;
  }
  capture->SetText(formatted, length);
  return 0;
}

// Finds the representative picture through the parser, which opens the file by path apart from
// stream(), then walks that picture's segments. Each exit after a successful open closes the
// parser.
uint32_t MpoPromoter::ParsePicture() {
  if (stream().opened()) stream().TakeSize();
  const ExifParserCallbacks callbacks = {MallocCallback, nullptr, FreeCallback, nullptr, nullptr, nullptr};
  ExifParserContext* parser = nullptr;
  if (ExifParserOpen(path().c_str(), &callbacks, &parser) != 0) return IMAGE_E_PARSE;
  int32_t picture = ExifParserGetRepresentativeImage(parser);
  // With no representative picture named, the first one is used.
  if (picture < 0) picture = 0;
  int64_t offset = -1;
  int64_t size = -1;
  // Offsets and sizes travel as signed 32-bit values, so larger ones count as negative.
  if (picture >= ExifParserPictureCount(parser) || !ExifParserGetPicture(parser, picture, &offset, &size) ||
      offset < 0 || size < 0 || offset > INT32_MAX || size > INT32_MAX) {
    ExifParserClose(parser);
    return IMAGE_E_PARSE;
  }
  // Classification may reparse the file, so it runs after offset and size are taken and before the
  // parser is closed.
  SetInt32(kJpegItemMpoType, MpoPromoterClassify(parser, picture));
  SetInt32(kJpegItemRepresentativeOffset, static_cast<int32_t>(offset));
  SetInt32(kJpegItemRepresentativeSize, static_cast<int32_t>(size));
  ExifParserClose(parser);
  if (JpegRetrieverWalkSegments(offset, size) != 0) return IMAGE_E_PARSE;
  return HasPictureSize() ? 0 : IMAGE_E_PARSE;
}

uint32_t MpoPromoter::FillColumns() {
  const uint32_t code = PromoteList(kFillMpo, std::size(kFillMpo));
  return code != 0 ? code : JpegPromoter::FillColumns();
}

// Maps the picture's MP type to the stored mpo_type value, 0 meaning unclassified. Type 0x020002
// also depends on how many pictures share it and on the camera make: two give 1 for the matching
// make and 3 otherwise, three or more give 2 or 6, and a single one gives 0.
int32_t MpoPromoterClassify(ExifParserContext* parser, int32_t picture) {
  const int32_t count = ExifParserPictureCount(parser);
  if (picture < 0 || picture >= count) return 0;
  int32_t disparity = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (ExifParserGetMpType(parser, i) == 0x020002) ++disparity;
  }
  switch (ExifParserGetMpType(parser, picture)) {
    case 0x020001: return 4;
    case 0x020003: return 5;
    case 0x020002:
      if (disparity < 2) return 0;
      if (MpoPromoterIsMakerCamera(parser)) return disparity == 2 ? 1 : 2;
      return disparity == 2 ? 3 : 6;
    default: return 0;
  }
}

// Reports whether the Make text begins with the four letters compared below. Any parser failure
// counts as no match. It restarts the parser's search, so callers must not rely on an earlier
// search position.
bool MpoPromoterIsMakerCamera(ExifParserContext* parser) {
  if (ExifParserReparse(parser) != 0) return false;
  ExifParserResetSearch(parser, 0xFFE1);
  if (ExifParserNextSegment(parser) < 0 || ExifParserRewindIfd(parser) != 0) return false;
  ExifTagRecord record;
  // With no buffer the call only yields the size; the second call below fetches the text.
  const int64_t size = ExifParserGetMake(parser, &record, 0, nullptr);
  if (size <= 0) return false;
  std::vector<char> make;
  try {
    make.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Values of up to four bytes are held in the record itself, so no second read is needed.
  if (size <= 4) {
    std::memcpy(make.data(), record.value, static_cast<size_t>(size));
  } else if (ExifParserGetMake(parser, &record, size, make.data()) != size) {
    return false;
  }
  // The last byte is overwritten with the terminator, so a match needs at least five bytes: four
  // letters and one more.
  make.back() = 0;
  return make.size() >= 4 && std::memcmp(make.data(), "VORN", 4) == 0;
}

// Chooses the promoter from the text after the path's last dot, ignoring ASCII case, so "A.JPG" is
// handled as ".jpg". A path with no dot or another extension returns METAGEN_E_INVALIDARG before
// any promoter is created.
uint32_t JpegPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                         MetaGenFileRecord* file) {
  if (file == nullptr || file->path == nullptr) return METAGEN_E_INVALIDARG;
  std::string extension = file->path;
  const size_t dot = extension.rfind('.');
  extension = dot == std::string::npos ? std::string() : extension.substr(dot);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == ".jpg" || extension == ".jpeg") {
    return ImagePromoterRun<JpegPromoter>(kJpegItemCount, kJpegCodec, context, cancelPoll, emit, file);
  }
  if (extension == ".mpo") {
    return ImagePromoterRun<MpoPromoter>(kJpegItemCount, kMpoCodec, context, cancelPoll, emit, file);
  }
  return METAGEN_E_INVALIDARG;
}

}  // namespace meta_gen
