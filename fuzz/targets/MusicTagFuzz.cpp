// The music-tag readers over the input in memory: one full parse pass with every callback set,
// then the engine's queries (text fields, pictures, analysis objects and their bytes, which go
// on to the KRMDF reader as the music promoters hand them over).
// QLN_FUZZ_MUSICTAG selects the container: 0 ID3v2, 1 MP4 (ID32, ilst and 3GPP kinds), 2 ASF.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "parsers/asf/MusicTagAsfReader.h"
#include "parsers/id3v2/MusicTagReaderId3.h"
#include "parsers/krmdf/KrmdfAnalysis.h"
#include "parsers/krmdf/KrmdfChunk.h"
#include "parsers/mp4tag/MusicTagReaderMp4.h"
#include "parsers/musictag/MusicTagReader.h"

namespace {

// Parses the input as tagged music and then queries the same reader again from outside the parse.
// The entry point makes a reader over a MemorySource, and Exercise installs callbacks that share
// one Sink, runs Parse, clears them and repeats the queries through a handle. During the parse,
// the picture, file id and analysis callbacks use the reader held in the Sink to fetch the bytes
// at the reported offsets. Analysis objects go on to the Krmdf functions through ReadObject.
class MemorySource : public IMusicTagSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(static_cast<int64_t>(size)) {}
  int32_t Read(void* buffer, size_t n) override {
    if (buffer == nullptr) return MUSICTAG_E_ARG;
    // Reads are all or nothing: with 2 bytes left, a request for 4 fails and the position stays
    // put. Seek may leave the position past the end, so that is tested first; otherwise the
    // negative difference would become a huge size_t.
    if (position_ > size_ || n > static_cast<size_t>(size_ - position_)) return MUSICTAG_E_SHORTREAD;
    if (n > 0) std::memcpy(buffer, data_ + position_, n);
    position_ += static_cast<int64_t>(n);
    return MUSICTAG_OK;
  }
  int32_t Seek(int64_t offset, int origin) override {
    const int64_t base = origin == 0 ? 0 : origin == 1 ? position_ : size_;
    // Refuses a target below zero or a sum past INT64_MAX, but accepts one past the end: in a
    // 10-byte source, 5 from the end gives 15, and the next Read fails.
    if (offset < -base || (offset > 0 && base > INT64_MAX - offset)) return MUSICTAG_E_SEEK;
    position_ = base + offset;
    return MUSICTAG_OK;
  }
  int32_t Tell(int64_t* position) override {
    *position = position_;
    return MUSICTAG_OK;
  }
  int32_t GetSize(int64_t* size) override {
    *size = size_;
    return MUSICTAG_OK;
  }
  int32_t Close() override { return MUSICTAG_OK; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t position_ = 0;
};

struct Sink {
  MusicTagReader* reader;
  size_t texts = 0;
};

int32_t OnText(void* user, const uint8_t* bytes, uint32_t count, int32_t, int32_t) {
  auto* sink = static_cast<Sink*>(user);
  // Touch every reported byte so a report past its buffer shows.
  for (uint32_t i = 0; i < count; ++i) sink->texts += bytes[i];
  return 0;
}

void ReadObject(MusicTagReader* reader, int64_t offset, int64_t size) {
  if (offset < 0 || size <= 0) return;
  // The size is reported from the input, so the buffer is capped at 1 MiB to keep a huge claim
  // from causing an equally huge allocation.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min<int64_t>(size, 1 << 20)));
  if (reader->ReadAt(offset, bytes.data(), bytes.size()) != 0) return;
  const auto length = static_cast<uint32_t>(bytes.size());
  KrmdfGetHeaderValue(bytes.data(), length);
  KrmdfGetTempo(bytes.data(), length);
  double values[16];
  KrmdfGetFeatureValues(bytes.data(), length, values, 16);
  int32_t classes[32];
  int32_t type = 0;
  KrmdfGetClassList(bytes.data(), length, nullptr, classes, 32, &type);
}

int32_t OnAnalysis(void* user, int64_t offset, int64_t size) {
  ReadObject(static_cast<Sink*>(user)->reader, offset, size);
  return 0;
}

int32_t OnPicture(void* user, int64_t offset, int64_t size, uint8_t, uint32_t) {
  uint8_t head[16];
  if (offset >= 0 && size > 0) static_cast<Sink*>(user)->reader->ReadAt(offset, head, std::min<int64_t>(size, 16));
  return 0;
}

int32_t OnUfid(void* user, int64_t offset, int64_t size) {
  uint8_t head[64];
  if (offset >= 0 && size > 0) static_cast<Sink*>(user)->reader->ReadAt(offset, head, std::min<int64_t>(size, 64));
  return 0;
}

void Exercise(MusicTagReader* reader) {
  Sink sink{reader};
  reader->SetTextFieldCallback(OnText, &sink);
  reader->SetAnalysisObjectCallback(OnAnalysis, &sink);
  reader->SetPictureCallback(OnPicture, &sink);
  reader->SetUniqueFileIdCallbackForTesting(OnUfid, &sink);
  reader->Parse();
  // The sink lives on this stack frame while the reader outlives it, so no callback may keep
  // pointing to it.
  reader->SetTextFieldCallback(nullptr, nullptr);
  reader->SetAnalysisObjectCallback(nullptr, nullptr);
  reader->SetPictureCallback(nullptr, nullptr);
  reader->SetUniqueFileIdCallbackForTesting(nullptr, nullptr);

  MusicTagHandle handle;
  MusicTagInitHandle(&handle, reader, 0);
  for (int32_t field : {0, 1, 2, 3, 4, 6, 7}) {
    uint8_t text[kMusicTagMaxText + 4];
    uint32_t length = sizeof text;
    int32_t encoding = 0;
    MusicTagGetTextField(&handle, field, text, &length, &encoding);
  }
  for (int32_t index = 0; index < 2; ++index) {
    uint32_t offset = 0, size = 0, format = 0;
    uint8_t kind = 0;
    MusicTagGetPicture(&handle, 3, index, &offset, &size, &kind, &format);
    if (MusicTagFindAnalysisObject(&handle, index, &offset, &size) == MUSICTAG_OK && size > 0) {
      // The full size is still passed as the request while the buffer holds at most 4096: a size
      // of 10000 goes in with room for 4096.
      std::vector<uint8_t> bytes(std::min<uint32_t>(size, 4096));
      MusicTagReadBytes(&handle, offset, size, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if QLN_FUZZ_MUSICTAG == 1
  // Each kind gets its own source and reader, so no read position or parse state carries over from
  // the kind before.
  for (int32_t kind = 0; kind < 3; ++kind) {
    MusicTagReader* reader = nullptr;
    if (MusicTagCreateMp4Reader(new MemorySource(data, size), &reader, kind, true) == MUSICTAG_OK && reader) {
      Exercise(reader);
      delete reader;
    }
  }
#else
  MusicTagReader* reader = nullptr;
#if QLN_FUZZ_MUSICTAG == 0
  int32_t result = MusicTagCreateId3Reader(new MemorySource(data, size), &reader, true);
#else
  int32_t result = MusicTagCreateAsfReader(new MemorySource(data, size), &reader, true);
#endif
  if (result == MUSICTAG_OK && reader) {
    Exercise(reader);
    delete reader;
  }
#endif
  return 0;
}
