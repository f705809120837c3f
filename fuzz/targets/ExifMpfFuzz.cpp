// JPEG marker segments, the Exif IFDs and the multi-picture (MPF) index, read through the
// parser's read-at callback over the input in memory, then every query the photo promoters make.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "photo/ExifParser.h"

namespace {

// Borrows the fuzzer's bytes without copying them; ReadAt gets it back through the user pointer,
// so it must outlive the parser.
struct Input {
  const uint8_t* data;
  size_t size;
};

void* Allocate(size_t size, void*) { return std::malloc(size); }
int Free(void* pointer, void*) {
  std::free(pointer);
  return 0;
}

// Joins the 32-bit halves into 64-bit values and returns the number of bytes copied, which may be
// short: with 10 bytes of input, a read of 4 at offset 8 returns 2.
int64_t ReadAt(uint32_t offsetLow, uint32_t offsetHigh, uint32_t sizeLow, uint32_t sizeHigh, void* destination,
               void* user) {
  const auto* input = static_cast<const Input*>(user);
  const uint64_t offset = uint64_t(offsetHigh) << 32 | offsetLow;
  const uint64_t size = uint64_t(sizeHigh) << 32 | sizeLow;
  // Must come before the subtraction below, which would wrap to a huge unsigned count for an
  // offset past the end.
  if (offset >= input->size) return 0;
  const uint64_t n = std::min<uint64_t>(size, input->size - offset);
  std::memcpy(destination, input->data + offset, n);
  return static_cast<int64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input{data, size};
  const ExifParserCallbacks callbacks = {Allocate, nullptr, Free, nullptr, ReadAt, &input};
  ExifParserContext* parser = nullptr;
  if (ExifParserOpen(nullptr, &callbacks, &parser) != 0 || parser == nullptr) return 0;
  const int32_t count = ExifParserPictureCount(parser);
  ExifParserGetRepresentativeImage(parser);
  // The count derives from the input, so the cap of 64 bounds the time spent on one input.
  for (int32_t picture = 0; picture < count && picture < 64; ++picture) {
    int64_t offset = 0, length = 0;
    ExifParserGetPicture(parser, picture, &offset, &length);
    ExifParserGetImageType(parser, picture);
    ExifParserGetMpType(parser, picture);
  }
  for (uint16_t marker : {uint16_t(0xFFE1), uint16_t(0xFFE2), uint16_t(0)}) {
    // Each marker starts from a fresh parse; a failure leaves only this loop, so the parser is
    // still closed below.
    if (ExifParserReparse(parser) != 0) break;
    ExifParserResetSearch(parser, marker);
    for (int segment = 0; segment < 8 && ExifParserNextSegment(parser) >= 0; ++segment) {
      if (ExifParserRewindIfd(parser) != 0) continue;
      ExifTagRecord record{};
      // With no buffer the call serves as a size query; the second call fetches the bytes once the
      // size proves positive and below 1 MiB.
      const int64_t makeSize = ExifParserGetMake(parser, &record, 0, nullptr);
      if (makeSize > 0 && makeSize < (1 << 20)) {
        std::vector<uint8_t> make(static_cast<size_t>(makeSize));
        ExifParserGetMake(parser, &record, makeSize, make.data());
      }
      for (uint16_t tag : {256, 257, 271, 272, 274, 306, 34665, 45056, 45057, 45058, 45059, 45060, 45313, 45572, 45573,
                           45574, 45575}) {
        uint8_t value[256];
        ExifParserGetTag(parser, tag, &record, value, sizeof value);
      }
    }
  }
  ExifParserClose(parser);
  return 0;
}
