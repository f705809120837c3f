/*
 * Reads the picture size and a few format details from the headers of BMP, GIF, PNG and TIFF
 * files, judges the size against a pixel limit and copies the results into table columns.
 * ParsePicture has to run first: it leaves its findings in the retriever's numbered items, which
 * IsWithinSizeLimit and FillColumns then read back. FillColumns walks a fixed list of item numbers
 * through PromoteList, which calls PromoteItem for each, and PromoteItem looks up the target
 * column in a map. The run functions at the end give the shared runner the number of items and the
 * codec number for their format.
 */
#include "photo/ImagePromoters.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace meta_gen {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Bounds the chunk length and also width and height, so all three fit a positive int32_t.
constexpr uint32_t kPngMaxChunkLength = 0x7FFFFFFF;

// Rows read as item, table, column; table 0 is the content table. The lookup takes the first row
// with a matching item.
constexpr ImagePromotionRow kHeaderMap[] = {
    META_GEN_IMAGE_BASE_ROWS, {kHeaderItemWidth, 0, "width"}, {kHeaderItemHeight, 0, "height"}};
constexpr ImagePromotionRow kTiffMap[] = {META_GEN_IMAGE_BASE_ROWS,
                                          {kHeaderItemWidth, 0, "width"},
                                          {kHeaderItemHeight, 0, "height"},
                                          {kHeaderItemDetail, 0, "orientation_type"}};

// Items 1, 2, 4, 5, 11 and 14 belong to the shared fill order but never carry a value here.
constexpr uint32_t kBmpGifFill[] = {44, 45, 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 14, 18};
// Cells are appended as the list is walked, so this order is the column order of the row. Listing
// an item that has no value is harmless, as PromoteByMap skips it.
constexpr uint32_t kPngFill[] = {44, 45, 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 14, 50, 53, 49, 18, 34, 35, 36, 37, 38, 39};
// Item 46 is listed here and not in the other two lists, so the detail item reaches a column
// through the TIFF map alone; BMP and PNG use it just to choose the size limit.
constexpr uint32_t kTiffFill[] = {44, 45, 46, 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 14, 18, 34, 35, 37, 38, 39};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened before the shift, because a byte of 0x80 or more shifted by 24 as a plain
// int would run into the sign bit.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// Example: 00 00 02 80 gives 640.
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Every header reader starts at offset 0 after taking the file size.
bool StartAtZero(ImageFileStream& stream) {
  // TakeSize leaves the position at the end of the file, so the seek back to 0 has to follow it.
  // An unopened stream skips TakeSize and fails in Seek instead.
  if (stream.opened() && !stream.TakeSize()) return false;
  return stream.Seek(0, 0) == 0;
}

// Multiplies in 64 bits, where two positive 32-bit values cannot overflow. A negative side, such
// as a TIFF LONG of 0xFFFFFFFF stored as -1, gives UINT64_MAX, which is above both limits.
uint64_t PixelsOf(const ImageRetriever& retriever) {
  int64_t width = retriever.Int32Of(kHeaderItemWidth);
  int64_t height = retriever.Int32Of(kHeaderItemHeight);
  if (width < 0 || height < 0) return UINT64_MAX;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
}

}  // namespace

uint32_t BmpPromoter::ParsePicture() {
  ImageFileStream& file = stream();
  if (!StartAtZero(file)) return IMAGE_E_PARSE;
  // 14 bytes of file header plus the first 4 bytes of the info header, which hold that header's
  // own size and so decide how the dimensions are stored.
  uint8_t header[18];
  if (!file.ReadFull(header, sizeof header) || header[0] != 'B' || header[1] != 'M') return IMAGE_E_PARSE;
  const uint32_t headerSize = Le32(header + 14);
  int64_t width = 0;
  int64_t height = 0;
  // The 12-byte header stores 16-bit dimensions, the larger ones 32-bit. Both are widened to 64
  // bits so that the checks below are shared.
  if (headerSize == 12) {
    uint8_t size[4];
    if (!file.ReadFull(size, sizeof size)) return IMAGE_E_PARSE;
    width = static_cast<int16_t>(Le16(size));
    height = static_cast<int16_t>(Le16(size + 2));
  } else if (headerSize == 40 || headerSize == 56 || headerSize == 64 || headerSize == 108 || headerSize == 124) {
    uint8_t size[8];
    if (!file.ReadFull(size, sizeof size)) return IMAGE_E_PARSE;
    width = static_cast<int32_t>(Le32(size));
    height = static_cast<int32_t>(Le32(size + 4));
  } else {
    return IMAGE_E_PARSE;
  }
  // Bottom-up pictures store a negative height; the most negative one has no positive 32-bit form.
  if (width <= 0 || height == 0 || height == INT32_MIN) return IMAGE_E_PARSE;
  SetInt32(kHeaderItemWidth, static_cast<int32_t>(width));
  // A stored height of -480 becomes 480.
  SetInt32(kHeaderItemHeight, static_cast<int32_t>(std::llabs(height)));
  // In both layouts the plane count and the bit count directly follow the dimensions, so the
  // stream is already in place. If this read fails, width and height stay set and can still reach
  // the row of a failed picture.
  uint8_t planesAndBits[4];
  if (!file.ReadFull(planesAndBits, sizeof planesAndBits)) return IMAGE_E_PARSE;
  SetInt32(kHeaderItemDetail, Le16(planesAndBits + 2));
  if (!IsSet(kHeaderItemWidth) || !IsSet(kHeaderItemHeight) || !IsSet(kHeaderItemDetail)) return IMAGE_E_PARSE;
  return 0;
}

// Up to 16 bits per pixel the smaller limit applies. A 1024 x 768 picture has 786432 pixels, so it
// passes at 24 bits and is too large at 8. Any other bit depth counts as outside the limit.
bool BmpPromoter::IsWithinSizeLimit() {
  const uint64_t pixels = PixelsOf(*this);
  if (pixels == 0) return false;
  switch (Int32Of(kHeaderItemDetail)) {
    case 1:
    case 4:
    case 8:
    case 16: return pixels <= kPaletteOrInterlacedPixelLimit;
    case 24:
    case 32: return pixels <= kTrueColourPixelLimit;
    default: return false;
  }
}

uint32_t BmpPromoter::FillColumns() { return PromoteList(kBmpGifFill, std::size(kBmpGifFill)); }

// Returns true when nothing was stored, that is when the item has no row, no column or no value.
// Replace is false, so promoting an item twice adds a second cell.
bool BmpPromoter::PromoteItem(uint32_t item, uint32_t* result, bool key) {
  return PromoteByMap(kHeaderMap, std::size(kHeaderMap), item, result, key, false);
}

uint32_t GifPromoter::ParsePicture() {
  ImageFileStream& file = stream();
  if (!StartAtZero(file)) return IMAGE_E_PARSE;
  uint8_t header[16];
  if (!file.ReadFull(header, sizeof header)) return IMAGE_E_PARSE;
  if (std::memcmp(header, "GIF89a", 6) != 0 && std::memcmp(header, "GIF87a", 6) != 0) return IMAGE_E_PARSE;
  // The 16-bit little-endian screen size follows the 6-byte signature. A zero side is accepted
  // here and turned down by IsWithinSizeLimit.
  SetInt32(kHeaderItemWidth, Le16(header + 6));
  SetInt32(kHeaderItemHeight, Le16(header + 8));
  return 0;
}

bool GifPromoter::IsWithinSizeLimit() {
  const uint64_t pixels = PixelsOf(*this);
  // 960 x 544 is exactly 522240 and passes; 961 x 544 is 522784 and does not.
  return pixels >= 1 && pixels <= kPaletteOrInterlacedPixelLimit;
}

uint32_t GifPromoter::FillColumns() { return PromoteList(kBmpGifFill, std::size(kBmpGifFill)); }

bool GifPromoter::PromoteItem(uint32_t item, uint32_t* result, bool key) {
  return PromoteByMap(kHeaderMap, std::size(kHeaderMap), item, result, key, false);
}

uint32_t PngRetriever::ParsePicture() {
  ImageFileStream& file = stream();
  if (!StartAtZero(file)) return IMAGE_E_PARSE;
  uint8_t signature[8];
  if (!file.ReadFull(signature, sizeof signature) || std::memcmp(signature, kPngSignature, 8) != 0) {
    return IMAGE_E_PARSE;
  }
  bool endSeen = false;
  // Reading goes on after IEND until the end of the file, so bytes that follow it must form whole
  // chunks too. Every pass consumes at least 12 bytes (length, type and CRC), which ends the loop.
  while (!(endSeen && file.position() >= file.size())) {
    uint8_t chunk[8];
    if (!file.ReadFull(chunk, sizeof chunk)) return IMAGE_E_PARSE;
    const uint32_t length = Be32(chunk);
    if (length > kPngMaxChunkLength) return IMAGE_E_PARSE;
    const int64_t dataStart = file.position();
    if (std::memcmp(chunk + 4, "IHDR", 4) == 0) {
      uint8_t ihdr[13];
      if (!file.ReadFull(ihdr, sizeof ihdr)) return IMAGE_E_PARSE;
      const uint32_t width = Be32(ihdr);
      const uint32_t height = Be32(ihdr + 4);
      if (width == 0 || width > kPngMaxChunkLength || height == 0 || height > kPngMaxChunkLength) {
        return IMAGE_E_PARSE;
      }
      // The range check above makes these casts lossless. Byte 9 of the IHDR data is the colour
      // type, byte 12 the interlace method.
      SetInt32(kHeaderItemWidth, static_cast<int32_t>(width));
      SetInt32(kHeaderItemHeight, static_cast<int32_t>(height));
      SetInt32(kHeaderItemDetail, ihdr[9]);
      SetInt32(kHeaderItemMode, ihdr[12]);
    } else if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
      endSeen = true;
    }
    // Skip by the chunk's own length, so a longer IHDR still lands on its CRC.
    if (file.Seek(dataStart + length, 0) < 0) return IMAGE_E_PARSE;
    // Seek accepts a position past the end of the file, so it takes this read to notice a chunk
    // that is cut short.
    uint8_t crc[4];
    if (!file.ReadFull(crc, sizeof crc)) return IMAGE_E_PARSE;
  }
  // Catches a file that reaches IEND without an IHDR chunk.
  if (!IsSet(kHeaderItemWidth) || !IsSet(kHeaderItemHeight) || !IsSet(kHeaderItemDetail)) return IMAGE_E_PARSE;
  return 0;
}

bool PngRetriever::IsWithinSizeLimit() {
  const uint64_t pixels = PixelsOf(*this);
  if (pixels == 0) return false;
  // Either interlacing or a palette (colour type 3) is enough for the smaller limit.
  const bool interlaced = IsSet(kHeaderItemMode) && Int32Of(kHeaderItemMode) == 1;
  const bool palette = Int32Of(kHeaderItemDetail) == 3;
  return pixels <= (interlaced || palette ? kPaletteOrInterlacedPixelLimit : kTrueColourPixelLimit);
}

uint32_t PngPromoter::FillColumns() { return PromoteList(kPngFill, std::size(kPngFill)); }

bool PngPromoter::PromoteItem(uint32_t item, uint32_t* result, bool key) {
  return PromoteByMap(kHeaderMap, std::size(kHeaderMap), item, result, key, false);
}

uint32_t TiffPromoter::ParsePicture() {
  ImageFileStream& file = stream();
  if (!StartAtZero(file)) return IMAGE_E_PARSE;
  uint8_t header[8];
  if (!file.ReadFull(header, sizeof header)) return IMAGE_E_PARSE;
  // Only "II" selects little-endian; every other pair is read as big-endian.
  const bool little = header[0] == 'I' && header[1] == 'I';
  auto u16 = [little](const uint8_t* p) {
    return little ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
  };
  auto u32 = [little](const uint8_t* p) { return little ? Le32(p) : Be32(p); };
  // Bytes 4 to 7 hold the offset of the first directory, the one directory read here.
  if (file.Seek(u32(header + 4), 0) < 0) return IMAGE_E_PARSE;
  uint8_t countBytes[2];
  if (!file.ReadFull(countBytes, sizeof countBytes)) return IMAGE_E_PARSE;
  const uint32_t entryCount = u16(countBytes);
  // The count is at most 65535, so the size stays below 1 MB; the extra byte keeps the array
  // non-empty for a count of 0.
  std::unique_ptr<uint8_t[]> entries(new (std::nothrow) uint8_t[entryCount * 12 + 1]);
  if (!entries) return IMAGE_E_PARSE;
  if (!file.ReadFull(entries.get(), entryCount * 12)) return IMAGE_E_PARSE;

  // Holds the outcome of the last of the four tags met: a badly typed 262 followed by a good 274
  // ends as success, while a badly typed tag in last place fails the picture.
  uint32_t result = IMAGE_E_PARSE;
  for (uint32_t i = 0; i < entryCount; ++i) {
    const uint8_t* field = entries.get() + i * 12;
    const uint16_t tag = u16(field);
    const uint16_t type = u16(field + 2);
    const uint32_t count = u32(field + 4);
    // One field type outside 1 to 12 gives up the whole picture.
    if (type == 0 || type > 12) return IMAGE_E_PARSE;
    const bool shortOne = type == 3 && count == 1;
    const bool longOne = type == 4 && count == 1;
    // A SHORT fills the first two bytes of the 4-byte value field in either byte order. Read as 32
    // bits, a big-endian 640 would come out as 41943040.
    const int32_t value = static_cast<int32_t>(shortOne ? u16(field + 8) : u32(field + 8));
    switch (tag) {
      case 256:
      case 257:
        if (shortOne || longOne) {
          SetInt32(tag == 256 ? kHeaderItemWidth : kHeaderItemHeight, value);
          result = 0;
        } else {
          result = IMAGE_E_PARSE;
        }
        break;
      case 262:
      case 274:
        if (shortOne) {
          SetInt32(tag == 262 ? kHeaderItemMode : kHeaderItemDetail, value);
          result = 0;
        } else {
          result = IMAGE_E_PARSE;
        }
        break;
      default: break;
    }
  }
  // Width and height are both required, whatever the last tag's outcome was.
  if (!IsSet(kHeaderItemWidth) || !IsSet(kHeaderItemHeight)) return IMAGE_E_PARSE;
  return result;
}

bool TiffPromoter::IsWithinSizeLimit() {
  const uint64_t pixels = PixelsOf(*this);
  // Photometric interpretation 3 means palette colour; without that tag the larger limit applies.
  const bool palette = IsSet(kHeaderItemMode) && Int32Of(kHeaderItemMode) == 3;
  return pixels <= (palette ? kPaletteOrInterlacedPixelLimit : kTrueColourPixelLimit);
}

uint32_t TiffPromoter::FillColumns() { return PromoteList(kTiffFill, std::size(kTiffFill)); }

bool TiffPromoter::PromoteItem(uint32_t item, uint32_t* result, bool key) {
  return PromoteByMap(kTiffMap, std::size(kTiffMap), item, result, key, false);
}

uint32_t BmpPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                        MetaGenFileRecord* file) {
  // 47 items cover numbers 0 to 46, the highest being the bit depth. GIF needs one fewer, as it
  // stores no detail item.
  return ImagePromoterRun<BmpPromoter>(47, 20, context, cancelPoll, emit, file);
}

uint32_t GifPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                        MetaGenFileRecord* file) {
  return ImagePromoterRun<GifPromoter>(46, 21, context, cancelPoll, emit, file);
}

uint32_t PngPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                        MetaGenFileRecord* file) {
  // 54 items make room for item 53, the highest number in the PNG list.
  return ImagePromoterRun<PngPromoter>(54, 18, context, cancelPoll, emit, file);
}

uint32_t TiffPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                         MetaGenFileRecord* file) {
  // 48 items cover the photometric interpretation, item 47.
  return ImagePromoterRun<TiffPromoter>(48, 19, context, cancelPoll, emit, file);
}

}  // namespace meta_gen
