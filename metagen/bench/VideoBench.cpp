// MP4 video metadata throughput: GetMetadata kind 3 and ReleaseMetadata over real videos, beside
// libavformat probing the same warm files (avformat_open_input + avformat_find_stream_info).
//
//   VideoBench <folder | file listing one video per line> [--runs N] [--crowd N]
//
// Every file below the folder whose name ends in .mp4 or .m4v is read; a folder without any is
// filled first by make_video_corpus.py (ffmpeg: 120 videos of varied codecs, sizes, durations and
// layouts). Each run times passes of ours and of libavformat's over the same files, in alternating
// order, each in a process of its own; the figures are the medians of the runs with their lowest
// and highest values, each with the minor page faults per file its passes made (pages the system
// mapped afresh). Goal: at least 10 times libavformat's rate.
//
// With --crowd N, the files read are 100 videos of a folder that holds N: hard links (copies where
// a link cannot be made) of the first of the videos given, in "<folder>-crowd-N" beside the
// folder (or the listing). A video's cost must not grow with its folder: 100 of a folder of 100
// and 100 of a folder of 5,000 read alike.

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/wait.h>
#include <unistd.h>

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

constexpr double kGoal = 10;

namespace fs = std::filesystem;

bool ProbeOurs(const std::string& path) {
  MetadataResult* result = nullptr;
  const bool read = MetaGenExportGetMetadata(path.c_str(), 3, &result) == 0 && result != nullptr;
  MetaGenExportReleaseMetadata(result);
  return read;
}

bool ProbeLibavformat(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return false;
  const bool ok = avformat_find_stream_info(format, nullptr) >= 0;
  avformat_close_input(&format);
  return ok;
}

struct Side {
  bool (*probe)(const std::string&);
  std::vector<double> rates;
  long faults = 0;
  size_t requests = 0;
  size_t failures = 0;  // in one pass
  bool ok = true;
};

struct Timed {
  double rate = 0;
  long faults = 0;
  size_t failures = 0;
  bool ok = false;
};

// Passes of one side over the files in a process of its own, after one untimed pass: neither
// side's memory (libavformat's large frees move the C library's thresholds for giving memory back)
// changes what the other's reads cost.
void Run(const std::vector<std::string>& files, int passes, Side* side) {
  int channel[2];
  if (pipe(channel) != 0) return;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    Timed timed;
    if (side->probe != ProbeOurs || MetaGenExportInitialize(1) == 1) {
      for (const std::string& file : files) side->probe(file);
      size_t failures = 0;
      const long faults = BenchMinorFaults();
      const auto start = std::chrono::steady_clock::now();
      for (int pass = 0; pass < passes; ++pass) {
        for (const std::string& file : files) failures += side->probe(file) ? 0 : 1;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      timed = {seconds > 0 ? static_cast<double>(files.size()) * passes / seconds : 0, BenchMinorFaults() - faults,
               failures / static_cast<size_t>(passes), true};
    }
    const bool sent = write(channel[1], &timed, sizeof timed) == static_cast<ssize_t>(sizeof timed);
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  Timed timed;
  if (child < 0 || read(channel[0], &timed, sizeof timed) != static_cast<ssize_t>(sizeof timed)) timed = Timed{};
  close(channel[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  side->ok = side->ok && timed.ok;
  side->faults += timed.faults;
  side->requests += files.size() * static_cast<size_t>(passes);
  side->failures = timed.failures;
  side->rates.push_back(timed.rate);
}

constexpr size_t kCrowdRead = 100;

// The first 100 videos of a folder of count links of the first video given (made once, kept).
std::vector<std::string> Crowd(const fs::path& input, const std::vector<std::string>& videos, size_t count) {
  std::error_code error;
  if (videos.empty()) return {};
  const std::string& source = videos.front();
  fs::path base = input;
  if (base.filename().empty()) base = base.parent_path();
  const fs::path folder = base.string() + "-crowd-" + std::to_string(count);
  fs::create_directories(folder, error);
  const std::string extension = fs::path(source).extension().string();
  std::vector<std::string> files;
  char name[32];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "clip%05zu", i);
    const fs::path file = folder / (name + extension);
    if (!fs::exists(file, error)) {
      fs::create_hard_link(source, file, error);
      if (error) fs::copy_file(source, file, error);
      if (error) {
        std::fprintf(stderr, "VideoBench: cannot fill %s: %s\n", folder.c_str(), error.message().c_str());
        return {};
      }
    }
    if (i < kCrowdRead) files.push_back(file.string());
  }
  // Leftovers of a larger crowd would change the folder's size.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string stem = entry.path().stem().string();
    if (stem.size() == 9 && stem.rfind("clip", 0) == 0 && std::strtoul(stem.c_str() + 4, nullptr, 10) >= count) {
      fs::remove(entry.path(), error);
    }
  }
  return files;
}

std::vector<std::string> Listed(const fs::path& listing) {
  std::vector<std::string> files;
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) files.push_back(line);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(stderr, "usage: VideoBench <folder of MP4 files | file listing them> [--runs N] [--crowd N]\n");
    return kBenchCannotMeasure;
  }
  const fs::path input = argv[1];
  int runs = 7;
  long crowd = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--crowd") == 0 && i + 1 < argc) {
      crowd = std::atol(argv[++i]);
      if (crowd < static_cast<long>(kCrowdRead)) {
        std::fprintf(stderr, "VideoBench: --crowd needs at least %zu\n", kCrowdRead);
        return kBenchCannotMeasure;
      }
    } else {
      std::fprintf(stderr, "VideoBench: unknown argument %s\n", argv[i]);
      return kBenchCannotMeasure;
    }
  }
  if (runs < 1) {
    std::fprintf(stderr, "VideoBench: --runs needs a positive number\n");
    return kBenchCannotMeasure;
  }
  std::error_code error;
  const bool listing = fs::is_regular_file(input, error);
  std::vector<std::string> files = listing ? Listed(input) : BenchFilesOf(input, {".mp4", ".m4v"});
  if (files.empty() && !listing) {
    fs::create_directories(input, error);
    const std::string command =
        "/usr/bin/python3 " QLN_SOURCE_DIR "/metagen/bench/make_video_corpus.py '" + input.string() + "'";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "VideoBench: could not make the videos in %s\n", input.c_str());
      return kBenchCannotMeasure;
    }
    files = BenchFilesOf(input, {".mp4", ".m4v"});
  }
  if (files.empty()) {
    std::fprintf(stderr, "VideoBench: no MP4 file in %s\n", input.c_str());
    return kBenchCannotMeasure;
  }
  if (crowd > 0) {
    files = Crowd(input, files, static_cast<size_t>(crowd));
    if (files.empty()) return kBenchCannotMeasure;
    std::printf("%zu videos of a folder of %ld (links of one video)\n", files.size(), crowd);
  }
  BenchWarm(files);
  Side ours{ProbeOurs, {}};
  Side anchor{ProbeLibavformat, {}};
  // A first pass of each sets the passes of a run: about a quarter of a second per side.
  Run(files, 1, &ours);
  Run(files, 1, &anchor);
  if (!ours.ok || !anchor.ok || ours.rates.back() <= 0 || anchor.rates.back() <= 0) {
    std::fprintf(stderr, "VideoBench: a side could not run (Initialize failed or no process)\n");
    return kBenchCannotMeasure;
  }
  const double slower = std::max(1 / ours.rates.back(), 1 / anchor.rates.back()) * static_cast<double>(files.size());
  const int passes = std::max(1, static_cast<int>(0.25 / std::max(slower, 1e-6)));
  ours = Side{ProbeOurs, {}};
  anchor = Side{ProbeLibavformat, {}};
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    Side* first = run % 2 == 0 ? &ours : &anchor;
    Side* second = run % 2 == 0 ? &anchor : &ours;
    Run(files, passes, first);
    Run(files, passes, second);
    ratios.push_back(anchor.rates.back() > 0 ? ours.rates.back() / anchor.rates.back() : 0);
  }
  const BenchSpread a = BenchSpreadOf(ours.rates);
  const BenchSpread b = BenchSpreadOf(anchor.rates);
  const BenchSpread r = BenchSpreadOf(ratios);
  std::printf("%zu videos, %d interleaved runs of %d passes each (median [lowest, highest])\n", files.size(), runs,
              passes);
  std::printf("  GetMetadata kind 3 + ReleaseMetadata: %8.0f files/s [%.0f, %.0f], %zu failed, %.1f page faults/file\n",
              a.median, a.low, a.high, ours.failures,
              static_cast<double>(ours.faults) / static_cast<double>(ours.requests));
  std::printf("  libavformat open + find_stream_info:  %8.0f files/s [%.0f, %.0f], %zu failed, %.1f page faults/file\n",
              b.median, b.low, b.high, anchor.failures,
              static_cast<double>(anchor.faults) / static_cast<double>(anchor.requests));
  std::printf("  ratio: %.2f [%.2f, %.2f] (goal: at least %.0f) %s\n", r.median, r.low, r.high, kGoal,
              r.median >= kGoal ? "met" : "NOT MET");
  return r.median >= kGoal ? kBenchGoalMet : kBenchGoalMissed;
}
