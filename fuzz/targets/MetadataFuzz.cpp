// GetMetadata of one kind over a file written from the input (the promoters and the video parser
// take a path). The file's ending follows the input's leading bytes, so that each seed reaches
// the promoter its format belongs to.
// QLN_FUZZ_KIND: 1 music (MP3 frames with Xing/VBRI, MP4-family audio, ADTS, RIFF), 2 photo
// (JPEG/MPO segments, Exif/MPF, TIFF IFDs, BMP/GIF/PNG headers), 3 video (the video parser end
// to end, as a video and as a console video).

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "MetadataAnalyzer.h"
#include "QLNMetaGen.h"

namespace {

using qln_fuzz::StartsWith;

std::vector<const char*> Endings(const uint8_t* data, size_t size) {
#if QLN_FUZZ_KIND == 1
  if (StartsWith(data, size, "RIFF")) return {".wav"};
  if (StartsWith(data, size, "ftyp", 4)) {
    if (StartsWith(data, size, "3g", 8)) return {".3gp"};
    return {".m4a"};
  }
  if (size >= 2 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0) return {".aac"};
  return {".mp3"};
#elif QLN_FUZZ_KIND == 2
  if (StartsWith(data, size, "BM")) return {".bmp"};
  if (StartsWith(data, size, "GIF8")) return {".gif"};
  if (StartsWith(data, size, "\x89PNG")) return {".png"};
  if (StartsWith(data, size, {"II*\0", 4}) || StartsWith(data, size, {"MM\0*", 4})) return {".tif"};
  if (qln_fuzz::Bytes(data, size).find({"MPF\0", 4}) != std::string_view::npos) return {".jpg", ".mpo"};
  return {".jpg"};
#else
  (void)data;
  (void)size;
  return {".mp4"};
#endif
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MetaGenExportInitialize(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* ending : Endings(data, size)) {
    const std::string path = qln_fuzz::WriteScratch(data, size, ending);
#if QLN_FUZZ_KIND == 3
    // Both video kinds share the parser; the input's length chooses one, to halve the cost.
    const int kind = size % 2 == 0 ? kMetaGenKindVideo : kMetaGenKindConsoleVideo;
#else
    const int kind = QLN_FUZZ_KIND;
#endif
    MetadataResult* result = nullptr;
    MetaGenExportGetMetadata(path.c_str(), kind, &result);
    MetaGenExportReleaseMetadata(result);
  }
  return 0;
}
