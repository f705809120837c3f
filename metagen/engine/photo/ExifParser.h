#pragma once

// Exif and multi-picture (MPF) parser: scans the marker segments of a JPEG picture, keeps copies
// of its first Exif APP1 and first MPF APP2 segment, loads the MP index and answers tag queries
// against a fixed tag table. Every allocation goes through the caller's callbacks.

#include <cstddef>
#include <cstdint>

#include "SysIoFile.h"

inline constexpr int32_t EXIF_E_ARGUMENT = static_cast<int32_t>(0x80000004);
inline constexpr int32_t EXIF_E_ALLOCATION = static_cast<int32_t>(0x80000003);
inline constexpr int32_t EXIF_E_NOPICTURES = static_cast<int32_t>(0x80000005);
inline constexpr int32_t EXIF_E_OPEN = static_cast<int32_t>(0x80000006);
inline constexpr int32_t EXIF_E_NOTFOUND = static_cast<int32_t>(0x8000000D);

struct ExifParserCallbacks {
  void* (*allocate)(size_t size, void* user);
  void* allocateUser;
  int (*free)(void* pointer, void* user);  // 0 on success
  void* freeUser;
  // Bytes read at the 64-bit offset, used when no path is given.
  int64_t (*readAt)(uint32_t offsetLow, uint32_t offsetHigh, uint32_t sizeLow, uint32_t sizeHigh, void* destination,
                    void* user);
  void* readAtUser;
};

struct ExifTagRecord {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint8_t value[4];  // inline value; SHORT: the first value in the first half, the second in the second
};

struct ExifParserContext;

// Opens on a path (or, with none, the read-at callback) and parses. 0 or a code; on failure
// *context stays null.
int32_t ExifParserOpen(const char* path, const ExifParserCallbacks* callbacks, ExifParserContext** context);
int32_t ExifParserClose(ExifParserContext* context);
// The index of the first representative picture, or a negative code.
int32_t ExifParserGetRepresentativeImage(const ExifParserContext* context);
// The MP type class of a picture: 0x10001, 0x10002, 0x200001, 0x200002, 0x200003, 0x30000, 0 (no
// MP index or type 0), -10 any other type.
int32_t ExifParserGetImageType(const ExifParserContext* context, int32_t picture);
int32_t ExifParserReparse(ExifParserContext* context);
// Sets the segment search's cursor and marker filter (0 = any) for ExifParserNextSegment.
void ExifParserResetSearch(ExifParserContext* context, uint16_t markerFilter);
// The index of the next segment matching the filter (made current), or -11.
int32_t ExifParserNextSegment(ExifParserContext* context);
int32_t ExifParserRewindIfd(ExifParserContext* context);
// The value's byte size, or a negative internal code.
int64_t ExifParserGetTag(ExifParserContext* context, uint16_t tag, ExifTagRecord* record, void* destination,
                         size_t capacity);
int64_t ExifParserGetMake(ExifParserContext* context, ExifTagRecord* record, int64_t capacity, void* destination);
uint16_t ExifParserReadU16(int byteOrder, const uint8_t* bytes);
uint32_t ExifParserReadU32(int byteOrder, const uint8_t* bytes);

int32_t ExifParserPictureCount(const ExifParserContext* context);
// The picture's offset in the file and its size; false when the MP index has no such picture.
bool ExifParserGetPicture(const ExifParserContext* context, int32_t picture, int64_t* offset, int64_t* size);
// The raw MP type (bits 0-23 of the attribute) of a picture, or -1 without an MP index entry.
int32_t ExifParserGetMpType(const ExifParserContext* context, int32_t picture);

// The copy of a captured segment: marker, length and the largest payload.
inline constexpr size_t kExifSegmentCopySize = 65540;
