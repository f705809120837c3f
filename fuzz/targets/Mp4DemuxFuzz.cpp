// The MP4 demuxer over the input in memory, with the video parser's budget: open, every track's
// headers and sample descriptions, load every track and walk its samples (forwards, then a few
// at random), durations, references, the maker metadata, and the fragments of a fragmented file.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "parsers/mp4demux/Mp4Demux.h"

namespace {

// Serves the input to the demuxer as a file in memory and runs the demuxer's queries over what it
// parses. The entry point builds one context from the callback table, then opens the input twice
// with different parameters, each time over a new MemoryFile whose position Read, Seek and Tell
// share. For each movie that opens it makes the movie-wide queries, then passes up to eight tracks
// to WalkTrack, which reads headers, descriptions and maker metadata before it loads the samples.
// Query results are mostly dropped; a status is checked where later calls depend on it.
struct MemoryFile {
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
};

uint32_t Read(void* handle, void* buffer, uint64_t size, uint64_t* bytesRead) {
  auto* file = static_cast<MemoryFile*>(handle);
  // A position at or past the end gives zero bytes, and a longer request is cut to what is left:
  // with size 10 and position 8, a request for 4 copies 2.
  const uint64_t n = file->position >= file->size ? 0 : std::min(size, file->size - file->position);
  if (n > 0) std::memcpy(buffer, file->data + file->position, n);
  file->position += n;
  *bytesRead = n;
  // A short read also returns 0, so the caller learns of the shortfall only from the byte count.
  return 0;
}
uint32_t Write(void*, const void*, uint64_t) { return 6; }
uint32_t Seek(void* handle, uint64_t offset, uint32_t origin) {
  auto* file = static_cast<MemoryFile*>(handle);
  // A backwards seek arrives as a wrapped unsigned offset, and the signed cast below restores it:
  // 0xFFFFFFFFFFFFFFFC is -4, which from the end of a 10-byte file lands at 6.
  const int64_t base = origin == 1 ? int64_t(file->position) : origin == 2 ? int64_t(file->size) : 0;
  const int64_t target = origin <= 2 ? base + int64_t(offset) : 0;
  // Targets outside the file are clamped rather than refused, which keeps position within 0 to
  // size.
  file->position = uint64_t(std::clamp<int64_t>(target, 0, int64_t(file->size)));
  return 0;
}
uint32_t Tell(void* handle, uint64_t* position) {
  *position = static_cast<MemoryFile*>(handle)->position;
  return 0;
}
uint32_t Size(void* handle, uint64_t* size) {
  *size = static_cast<MemoryFile*>(handle)->size;
  return 0;
}
// malloc(0) may return null, which could pass for a failed allocation, so one byte is asked for
// instead.
void* Alloc(void*, uint64_t size) { return std::malloc(size ? size : 1); }
void Free(void*, void* pointer) { std::free(pointer); }
int StrCompare(void*, const char* a, const char* b, uint64_t n) { return std::strncmp(a, b, n); }
// In this and the two copies below, the smaller of the destination's room and the count sets the
// length: room 8 and count 12 give 8.
void StrCopy(void*, char* d, uint64_t dn, const char* s, uint64_t n) { std::strncpy(d, s, std::min(dn, n)); }
int MemCompare(void*, const void* a, const void* b, uint64_t n) { return std::memcmp(a, b, n); }
void MemCopy(void*, void* d, uint64_t dn, const void* s, uint64_t n) { std::memcpy(d, s, std::min(dn, n)); }
void MemMove(void*, void* d, uint64_t dn, const void* s, uint64_t n) { std::memmove(d, s, std::min(dn, n)); }
void MemFill(void*, void* d, int v, uint64_t n) { std::memset(d, v, n); }

void ReadDescriptions(Mp4DemuxMovie* movie, uint32_t track) {
  Mp4DemuxSampleDescriptions* descriptions = nullptr;
  if (Mp4DemuxGetSampleDescriptions(movie, track, &descriptions) != MP4DEMUX_OK || descriptions == nullptr) return;
  // Entries are numbered from 1, and two are tried without asking how many the track has, so
  // absent entries are requested too.
  for (uint32_t entry = 1; entry <= 2; ++entry) {
    Mp4DemuxVisualEntry visual{};
    Mp4DemuxGetVisualSampleEntry(movie, descriptions, entry, &visual);
    Mp4DemuxAudioEntry audio{};
    Mp4DemuxGetAudioSampleEntry(movie, descriptions, entry, &audio);
    Mp4DemuxDecoderConfig config{};
    if (Mp4DemuxGetDecoderConfig(movie, descriptions, entry, &config) == MP4DEMUX_OK) {
      uint8_t info[256];
      Mp4DemuxGetDecoderSpecificInfo(movie, descriptions, entry, sizeof info, info);
    }
    Mp4DemuxAvcConfig avc{};
    if (Mp4DemuxGetAvcConfig(movie, descriptions, entry, &avc) == MP4DEMUX_OK) {
      // Unlike entries, these indexes start at 0. The size query only decides whether to fetch;
      // the copy is given the buffer's 512 bytes as its room, whatever size was reported.
      for (uint32_t i = 0; i < 2; ++i) {
        uint8_t buffer[512];
        uint32_t size = 0;
        if (Mp4DemuxGetAvcSpsSize(movie, descriptions, entry, i, &size) == MP4DEMUX_OK) {
          Mp4DemuxGetAvcSps(movie, descriptions, entry, i, sizeof buffer, buffer);
        }
        if (Mp4DemuxGetAvcPpsSize(movie, descriptions, entry, i, &size) == MP4DEMUX_OK) {
          Mp4DemuxGetAvcPps(movie, descriptions, entry, i, sizeof buffer, buffer);
        }
      }
      uint32_t extra = 0;
      uint8_t buffer[512];
      if (Mp4DemuxGetAvcExtraSize(movie, descriptions, entry, &extra) == MP4DEMUX_OK) {
        Mp4DemuxGetAvcExtra(movie, descriptions, entry, sizeof buffer, buffer);
      }
    }
  }
  Mp4DemuxReleaseSampleDescriptions(movie, descriptions);
}

void ReadMakerMetadata(Mp4DemuxMovie* movie, uint32_t track) {
  Mp4DemuxMtdt* mtdt = nullptr;
  if (Mp4DemuxGetMtdt(movie, track, 64, &mtdt) != MP4DEMUX_OK || mtdt == nullptr) return;
  Mp4DemuxMtsm* mtsm = nullptr;
  // This table is optional: its status is ignored, and a null pointer makes the loop skip the
  // lookups that need it.
  Mp4DemuxGetMtsm(movie, &mtsm);
  uint32_t count = 0;
  Mp4DemuxGetMtdtEntryCount(movie, mtdt, &count);
  // The count comes from the input, so the walk stops at 16 entries.
  for (uint32_t entry = 1; entry <= count && entry <= 16; ++entry) {
    Mp4DemuxMtdtEntryInfo info{};
    Mp4DemuxGetMtdtEntryInfo(movie, mtdt, entry, &info);
    uint8_t buffer[256];
    Mp4DemuxGetMtdtEntryData(movie, mtdt, entry, sizeof buffer, buffer);
    // The decoder takes the number by pointer; a copy keeps the loop counter out of its reach.
    uint32_t number = entry;
    Mp4DemuxType10Value value{};
    Mp4DemuxDecodeMtdtEntry(movie, mtdt, &number, &info, &value);
    Mp4DemuxMtdtReference reference{};
    Mp4DemuxGetMtdtReference(movie, mtdt, entry, 0, &reference);
    if (mtsm != nullptr) {
      uint32_t table = 0;
      Mp4DemuxPictureRecord picture{};
      Mp4DemuxResolveMtdtReference(movie, mtdt, entry, 0, mtsm, &table, &picture);
      Mp4DemuxVisualEntry visual{};
      Mp4DemuxGetMtsmSampleEntry(movie, mtsm, 1, entry, &visual);
    }
  }
  if (mtsm != nullptr) Mp4DemuxReleaseMtsm(movie, mtsm);
  Mp4DemuxReleaseMtdt(movie, mtdt);
}

void WalkTrack(Mp4DemuxMovie* movie, uint32_t track) {
  Mp4DemuxTrackHeaderInfo header{};
  Mp4DemuxGetTrackHeader(movie, track, &header);
  Mp4DemuxMediaHeaderInfo media{};
  Mp4DemuxGetMediaHeader(movie, track, &media);
  Mp4DemuxHandlerInfo handler{};
  Mp4DemuxGetHandlerInfo(movie, track, &handler);
  ReadDescriptions(movie, track);
  ReadMakerMetadata(movie, track);
  Mp4DemuxTrackReference* reference = nullptr;
  if (Mp4DemuxGetTrackReference(movie, track, Mp4DemuxFourCC("cdsc"), &reference) == MP4DEMUX_OK && reference) {
    uint32_t count = 0;
    Mp4DemuxGetTrackReferenceCount(movie, reference, &count);
    for (uint32_t i = 0; i < count && i < 8; ++i) {
      uint32_t id = 0;
      Mp4DemuxGetReferencedTrackId(movie, reference, i, &id);
    }
    Mp4DemuxReleaseTrackReference(movie, reference);
  }
  // The sample queries below run only on a loaded track, and the unload at the end pairs with this
  // call.
  if (Mp4DemuxLoadTrack(movie, track) != MP4DEMUX_OK) return;
  for (uint32_t mode = 0; mode < 2; ++mode) {
    uint64_t duration = 0;
    Mp4DemuxComputeTrackDuration(movie, track, mode, &duration);
    Mp4DemuxGetTrackDuration(movie, track, mode, &duration);
  }
  Mp4DemuxSampleInfo info{};
  uint32_t sample = 1;
  // The loop leaves sample at the first number that failed, or at 4097 if every lookup succeeded;
  // the probes below are built from it.
  for (; sample <= 4096; ++sample) {
    if (Mp4DemuxGetSampleInfo(movie, track, sample, 0, &info) != MP4DEMUX_OK) break;
  }
  // Some random lookups, with spans, around the end found.
  for (uint32_t probe : {sample, sample / 2 + 1, 1u, sample > 1 ? sample - 1 : 1u, 0xFFFFFFFFu}) {
    // For a track of ten samples the loop stopped at 11, so the probes are 11, 6, 1, 10 and the
    // largest 32-bit number.
    Mp4DemuxGetSampleInfo(movie, track, probe, 1, &info);
  }
  if (Mp4DemuxIsFragmented(movie)) {
    uint64_t start = 0;
    Mp4DemuxFragmentSample found{};
    for (uint64_t time : {0ull, 1ull, 1000ull, 90000ull, 0xFFFFFFFFull}) {
      Mp4DemuxFindFragmentSample(movie, track, time, &start, &found);
    }
    uint64_t duration = 0;
    Mp4DemuxFragmentDuration(movie, track, &duration);
  }
  Mp4DemuxUnloadTrack(movie, track);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The table is filled by position, so this order must match the member order of
  // Mp4DemuxCallbacks.
  Mp4DemuxCallbacks callbacks{nullptr, Read,       Write,   Seek,       Tell,    Size,    Alloc,
                              Free,    StrCompare, StrCopy, MemCompare, MemCopy, MemMove, MemFill};
  Mp4DemuxContext* context = nullptr;
  if (Mp4DemuxCreateContext(&callbacks, &context) != MP4DEMUX_OK) return 0;
  // The video parser's budget, and once without a budget walking past the first fragment.
  for (Mp4DemuxOpenParams params : {Mp4DemuxOpenParams{0x360000, 60, 0}, Mp4DemuxOpenParams{0, 50, 1}}) {
    // A new file for each pass starts the second open at position 0 again, and it stays in scope
    // until the movie is closed.
    MemoryFile file{data, size, 0};
    Mp4DemuxMovie* movie = nullptr;
    uint32_t flags = 0;
    // A movie refused under one set of parameters must not end the run, since the other set may
    // still open it.
    if (Mp4DemuxOpenMovie(context, &file, &params, &movie, &flags) != MP4DEMUX_OK || movie == nullptr) continue;
    Mp4DemuxFileType type{};
    Mp4DemuxGetFileType(movie, &type);
    uint32_t answer = 0;
    Mp4DemuxHasCompatibleBrand(movie, Mp4DemuxFourCC("isom"), &answer);
    for (uint32_t number = 0; number < 4; ++number) {
      uint32_t value = 0;
      Mp4DemuxGetFileProfile(movie, number, &value);
      Mp4DemuxVideoProfile video{};
      Mp4DemuxGetVideoProfile(movie, number, &video);
      Mp4DemuxAudioProfile audio{};
      Mp4DemuxGetAudioProfile(movie, number, &audio);
    }
    Mp4DemuxMovieHeaderInfo header{};
    Mp4DemuxGetMovieHeader(movie, &header);
    uint64_t fragmentDuration = 0;
    Mp4DemuxGetFragmentDuration(movie, &fragmentDuration);
    Mp4DemuxMtsdLocation mtsd{};
    Mp4DemuxGetMtsdLocation(movie, &mtsd);
    uint32_t tracks = 0;
    Mp4DemuxGetTrackCount(movie, &tracks);
    for (uint32_t track = 1; track <= tracks && track <= 8; ++track) WalkTrack(movie, track);
    Mp4DemuxCloseMovie(movie);
  }
  Mp4DemuxDestroyContext(context);
  return 0;
}
