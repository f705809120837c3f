// Music metadata throughput: GetMetadata kind 1 and ReleaseMetadata over the MP3 and M4A files of a
// folder, beside TagLib reading the same warm files (FileRef with its tag and audio properties).
//
//   MusicBench <folder> [--runs N] [--all-covers]
//
// Every file below the folder whose name ends in .mp3 or .m4a is read. A folder without any is
// filled first by make_music_corpus.py (ffmpeg, mutagen, ImageMagick): a third of its songs carry
// a cover, as in a real library, or every one with --all-covers. Each run times one pass of
// ours and one of TagLib's over the same files, in alternating order; the figures are the medians
// of the runs with their lowest and highest values. Goal: at least 1.5 times TagLib's rate on
// each format.

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchExit.h"
#include "BenchRuns.h"
#include "MetadataAnalyzer.h"

namespace {

constexpr double kGoal = 1.5;

namespace fs = std::filesystem;

// Sums of what each side read, printed so that neither side's work can be left out.
struct Pass {
  double seconds = 0;
  long faults = 0;
  size_t failures = 0;
  uint64_t checksum = 0;
};

Pass Ours(const std::vector<std::string>& files) {
  Pass pass;
  const long faults = BenchMinorFaults();
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& path : files) {
    MetadataResult* result = nullptr;
    if (MetaGenExportGetMetadata(path.c_str(), 1, &result) != 0 || result == nullptr || result->music == nullptr) {
      ++pass.failures;
    } else {
      pass.checksum += static_cast<uint64_t>(result->title.size + result->music->artist.size +
                                             result->music->album_name.size + result->music->bitrate.value) +
                       static_cast<uint64_t>(result->music->duration.value);
    }
    MetaGenExportReleaseMetadata(result);
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pass.faults = BenchMinorFaults() - faults;
  return pass;
}

Pass TagLibPass(const std::vector<std::string>& files) {
  Pass pass;
  const long faults = BenchMinorFaults();
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& path : files) {
    TagLib::FileRef file(path.c_str(), true, TagLib::AudioProperties::Average);
    const TagLib::Tag* tag = file.isNull() ? nullptr : file.tag();
    const TagLib::AudioProperties* audio = file.isNull() ? nullptr : file.audioProperties();
    if (tag == nullptr || audio == nullptr) {
      ++pass.failures;
      continue;
    }
    pass.checksum += tag->title().size() + tag->artist().size() + tag->album().size() + tag->genre().size() +
                     tag->year() + tag->track() + static_cast<uint64_t>(audio->bitrate()) +
                     static_cast<uint64_t>(audio->lengthInMilliseconds());
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pass.faults = BenchMinorFaults() - faults;
  return pass;
}

// Passes of one side over the files, as many as make up the given time; files per second.
template <class Side>
double Rate(const std::vector<std::string>& files, Side side, int passes, Pass* last) {
  double seconds = 0;
  for (int i = 0; i < passes; ++i) {
    *last = side(files);
    seconds += last->seconds;
  }
  return static_cast<double>(files.size()) * passes / seconds;
}

// Times one format; returns false when the goal is missed.
bool Compare(const char* format, const std::vector<std::string>& files, int runs) {
  Pass own = Ours(files);
  Pass anchor = TagLibPass(files);
  // Each run lasts about a quarter of a second per side, whatever the number of files.
  const double slower = std::max(own.seconds, anchor.seconds);
  const int passes = std::max(1, static_cast<int>(0.25 / std::max(slower, 1e-6)));
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    if (run % 2 == 0) {
      ours.push_back(Rate(files, Ours, passes, &own));
      theirs.push_back(Rate(files, TagLibPass, passes, &anchor));
    } else {
      theirs.push_back(Rate(files, TagLibPass, passes, &anchor));
      ours.push_back(Rate(files, Ours, passes, &own));
    }
    ratios.push_back(ours.back() / theirs.back());
  }
  const BenchSpread a = BenchSpreadOf(ours);
  const BenchSpread b = BenchSpreadOf(theirs);
  const BenchSpread r = BenchSpreadOf(ratios);
  std::printf("%s: %zu files, %d interleaved runs of %d passes each (median [lowest, highest])\n", format, files.size(),
              runs, passes);
  const double count = static_cast<double>(files.size());
  std::printf(
      "  GetMetadata kind 1 + ReleaseMetadata: %8.0f files/s [%.0f, %.0f], %zu failures, %.1f page faults/file\n",
      a.median, a.low, a.high, own.failures, static_cast<double>(own.faults) / count);
  std::printf(
      "  TagLib FileRef, tag + audio properties: %6.0f files/s [%.0f, %.0f], %zu failures, %.1f page faults/file\n",
      b.median, b.low, b.high, anchor.failures, static_cast<double>(anchor.faults) / count);
  std::printf("  ratio: %.2f [%.2f, %.2f] (goal: at least %.1f) %s  [checksums %llu %llu]\n", r.median, r.low, r.high,
              kGoal, r.median >= kGoal ? "met" : "NOT MET", static_cast<unsigned long long>(own.checksum),
              static_cast<unsigned long long>(anchor.checksum));
  return r.median >= kGoal;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(stderr, "usage: MusicBench <folder of MP3 and M4A files> [--runs N] [--all-covers]\n");
    return kBenchCannotMeasure;
  }
  const fs::path folder = argv[1];
  int runs = 7;
  bool allCovers = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--all-covers") == 0) {
      allCovers = true;
    } else {
      std::fprintf(stderr, "MusicBench: unknown argument %s\n", argv[i]);
      return kBenchCannotMeasure;
    }
  }
  if (runs < 1) {
    std::fprintf(stderr, "MusicBench: --runs needs a positive number\n");
    return kBenchCannotMeasure;
  }
  std::vector<std::string> mp3 = BenchFilesOf(folder, {".mp3"});
  std::vector<std::string> m4a = BenchFilesOf(folder, {".m4a"});
  if (mp3.empty() && m4a.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    const std::string command = "/usr/bin/python3 " QLN_SOURCE_DIR "/metagen/bench/make_music_corpus.py '" +
                                folder.string() + "'" + (allCovers ? " --all-covers" : "");
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "MusicBench: could not make the music files in %s\n", folder.c_str());
      return kBenchCannotMeasure;
    }
    mp3 = BenchFilesOf(folder, {".mp3"});
    m4a = BenchFilesOf(folder, {".m4a"});
    if (mp3.empty() && m4a.empty()) {
      std::fprintf(stderr, "MusicBench: no MP3 or M4A file in %s\n", folder.c_str());
      return kBenchCannotMeasure;
    }
  }
  BenchWarm(mp3);
  BenchWarm(m4a);
  if (MetaGenExportInitialize(1) != 1) {
    std::fprintf(stderr, "MusicBench: Initialize failed\n");
    return kBenchCannotMeasure;
  }
  bool met = true;
  if (!mp3.empty()) met = Compare("MP3", mp3, runs) && met;
  if (!m4a.empty()) met = Compare("M4A", m4a, runs) && met;
  MetaGenExportUninitialize();
  return met ? kBenchGoalMet : kBenchGoalMissed;
}
