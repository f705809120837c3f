// The KRMDF music-analysis object as a music file carries it: chunk walk, every chunk read,
// validation and the analysis values.

#include <cstdint>
#include <vector>

#include "parsers/krmdf/KrmdfAnalysis.h"
#include "parsers/krmdf/KrmdfChunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lengths are 32-bit here; without this check the cast would cut 0x100000001 down to 1.
  if (size > UINT32_MAX) return 0;
  const auto length = static_cast<uint32_t>(size);
  uint32_t count = 0;
  if (KrmdfCountChunks(data, length, &count) == 0) {
    for (uint32_t i = 0; i < count && i < 256; ++i) {
      int32_t kind = 0;
      KrmdfGetChunkKind(data, length, i, &kind);
      KrmdfChunkRecord record{};
      KrmdfReadChunk(data, length, i, &record);
      uint32_t ofKind = 0;
      // Reads the last chunk of this kind: a count of 3 gives index 2. A count of zero must be
      // excluded, as subtracting 1 would wrap to the largest uint32_t.
      if (KrmdfCountChunksOfKind(data, length, kind, &ofKind) == 0 && ofKind > 0) {
        KrmdfReadChunkOfKind(data, length, kind, ofKind - 1, &record);
      }
    }
  }
  KrmdfProblem problems[32];
  for (int32_t mode : {KRMDF_MODE_HARD, KRMDF_MODE_FULL}) {
    uint32_t found = 0;
    KrmdfValidate(data, length, problems, 32, &found, mode);
  }
  // These queries run even when counting or validation failed, so they also meet malformed input.
  KrmdfGetHeaderValue(data, length);
  KrmdfGetTempo(data, length);
  double values[16];
  KrmdfGetFeatureValues(data, length, values, 16);
  int32_t classes[32];
  int32_t type = 0;
  KrmdfGetClassList(data, length, nullptr, classes, 32, &type);
  return 0;
}
