// Probes MP4 files both ways and prints files per second of each:
//   ours: open, read the headers, load every track with its sample descriptions,
//         duration and first and last sample, close;
//   libavformat: avformat_open_input, avformat_find_stream_info, close.
// Usage: Mp4DemuxBench [--seconds N] file.mp4...

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BenchExit.h"
#include "Mp4DemuxFileClient.h"
#include "parsers/mp4demux/Mp4Demux.h"

using namespace mp4demux_client;

namespace {

// Does the full round for one file and tells whether the movie opened. The getters' results are
// ignored, as only the time they take matters here.
bool ProbeOurs(const char* path) {
  ClientFile file;
  if (!OpenClientFile(path, &file)) return false;
  Allocator allocator;
  Mp4DemuxCallbacks callbacks = MakeCallbacks(&allocator);
  Mp4DemuxContext* context = nullptr;
  bool ok = Mp4DemuxCreateContext(&callbacks, &context) == MP4DEMUX_OK;
  Mp4DemuxMovie* movie = nullptr;
  uint32_t flags = 0;
  const Mp4DemuxOpenParams params{0x360000, 60, 0};
  // The && chain stops at the first failure, so no movie is opened without a context.
  ok = ok && Mp4DemuxOpenMovie(context, &file, &params, &movie, &flags) == MP4DEMUX_OK;
  if (ok) {
    Mp4DemuxFileType type{};
    Mp4DemuxGetFileType(movie, &type);
    Mp4DemuxMovieHeaderInfo header{};
    Mp4DemuxGetMovieHeader(movie, &header);
    uint32_t tracks = 0;
    Mp4DemuxGetTrackCount(movie, &tracks);
    // Tracks are numbered from 1, so the loop includes the count itself.
    for (uint32_t track = 1; track <= tracks; ++track) {
      Mp4DemuxTrackHeaderInfo trackHeader{};
      Mp4DemuxMediaHeaderInfo media{};
      Mp4DemuxHandlerInfo handler{};
      Mp4DemuxGetTrackHeader(movie, track, &trackHeader);
      Mp4DemuxGetMediaHeader(movie, track, &media);
      Mp4DemuxGetHandlerInfo(movie, track, &handler);
      // A track that does not load is passed over, and the file still counts as probed.
      if (Mp4DemuxLoadTrack(movie, track) != MP4DEMUX_OK) continue;
      Mp4DemuxSampleDescriptions* descriptions = nullptr;
      if (Mp4DemuxGetSampleDescriptions(movie, track, &descriptions) == MP4DEMUX_OK)
        Mp4DemuxReleaseSampleDescriptions(movie, descriptions);
      uint64_t duration = 0;
      Mp4DemuxGetTrackDuration(movie, track, 1, &duration);
      Mp4DemuxSampleInfo info{};
      Mp4DemuxGetSampleInfo(movie, track, 1, 1, &info);
      // Samples are numbered from 1 as well, so the last one's number is the sample count: with
      // 250 samples, 1 and 250 are read. An empty track skips the second read.
      const Mp4DemuxTrackTables* tables = Mp4DemuxFindTables(movie, track);
      if (tables && tables->sampleCount > 0) Mp4DemuxGetSampleInfo(movie, track, tables->sampleCount, 1, &info);
    }
  }
  // The order is the reverse of opening: the movie goes before its context, and the file is closed
  // last because the movie reads through it.
  Mp4DemuxCloseMovie(movie);
  Mp4DemuxDestroyContext(context);
  ::close(file.fd);
  return ok;
}

bool ProbeLibavformat(const char* path) {
  AVFormatContext* format = nullptr;
  // On failure avformat_open_input frees the context itself, so nothing is left to close.
  if (avformat_open_input(&format, path, nullptr, nullptr) != 0) return false;
  bool ok = avformat_find_stream_info(format, nullptr) >= 0;
  avformat_close_input(&format);
  return ok;
}

// Files per second over at least the given time (whole passes over the files).
double Measure(const std::vector<const char*>& files, double seconds, const std::function<bool(const char*)>& probe,
               size_t* failures) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  size_t probed = 0;
  *failures = 0;
  double elapsed = 0;
  // The time is checked only after a whole pass, so every file weighs the same and even zero
  // seconds gives one pass. Three files at 0.8 s a pass and a 2 s goal take three passes: 9 probes
  // in 2.4 s, or 3.75 files per second.
  do {
    for (const char* path : files) {
      // Failed probes stay in the rate, and failures add up over the passes: one bad file in three
      // passes counts as 3.
      if (!probe(path)) ++*failures;
      ++probed;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return double(probed) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    // The value is consumed together with the option. A --seconds at the very end has no value and
    // is taken as a file name.
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    else files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s [--seconds N] file.mp4...\n", argv[0]);
    return kBenchCannotMeasure;
  }
  // Silences the library's messages, whose printing would otherwise be part of its measured time.
  av_log_set_level(AV_LOG_QUIET);
  size_t ourFailures = 0;
  size_t avFailures = 0;
  const double ours = Measure(files, seconds, ProbeOurs, &ourFailures);
  const double anchor = Measure(files, seconds, ProbeLibavformat, &avFailures);
  std::printf("files: %zu\n", files.size());
  std::printf("Mp4Demux:    %10.1f files/s (%zu failed)\n", ours, ourFailures);
  std::printf("libavformat: %10.1f files/s (%zu failed)\n", anchor, avFailures);
  // For example, 5000 against 400 files per second gives 12.5, which meets the goal.
  const double ratio = anchor > 0 ? ours / anchor : 0.0;
  std::printf("ratio:       %10.1f (goal: at least 10) %s\n", ratio, ratio >= 10 ? "met" : "NOT MET");
  return ratio >= 10 ? kBenchGoalMet : kBenchGoalMissed;
}
