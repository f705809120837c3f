// MP4 video metadata throughput: GetMetadata kind 3 and ReleaseMetadata over real videos, beside
// libavformat probing the same warm files (avformat_open_input + avformat_find_stream_info).
//
//   VideoBench <folder | file listing one video per line> [--runs N] [--crowd N [--names short|camera|long]]
//
// Every file below the folder whose name ends in .mp4 or .m4v is read; a folder without any is
// filled first by make_video_corpus.py (ffmpeg: 120 videos of varied codecs, sizes, durations and
// layouts). Each run times passes of ours and of libavformat's over the same files, in alternating
// order, each in a process of its own; the figures are the medians of the runs with their lowest
// and highest values, each with the minor page faults per file its passes made (pages the system
// mapped afresh). Goal: at least 10 times libavformat's rate.
//
// With --crowd N, the files read are 100 videos of a folder that holds N: hard links (copies where
// a link cannot be made) of the first of the videos given, in "<folder>-crowd-N" beside the folder
// (or the listing), named clip00000.mp4 and on; --names camera names them as a phone camera does
// (VID_20240101_000000.mp4, 23 characters, "<folder>-crowd-camera-N") and --names long as
// downloaded videos carry their titles (160 characters, "<folder>-crowd-long-N"). Each run then
// also reads the 100 videos of a folder of 100 named alike, in a process of its own: a video's cost
// must not grow with its folder or with the length of the names in it, so the two rates are alike
// (second goal: the folder of N at least 0.9 times the folder of 100). A folder is read once it has
// stood 3 s unchanged, as a scan finds folders that are not being written.

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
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
  const std::vector<std::string>* files;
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
void Run(int passes, Side* side) {
  const std::vector<std::string>& files = *side->files;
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
constexpr double kFolderGoal = 0.9;

enum class Names { kShort, kCamera, kLong };

constexpr size_t kLongName = 160;

// The i-th name of a crowd, the extension (with its dot) included.
std::string CrowdName(Names names, size_t i, const std::string& extension) {
  char text[64];
  switch (names) {
    case Names::kShort: std::snprintf(text, sizeof text, "clip%05zu", i); return text + extension;
    case Names::kCamera: {
      // A clip every 61 seconds from 1 January 2024 on.
      const time_t when = 1704067200 + static_cast<time_t>(i) * 61;
      tm parts{};
      gmtime_r(&when, &parts);
      std::strftime(text, sizeof text, "VID_%Y%m%d_%H%M%S", &parts);
      return text + extension;
    }
    case Names::kLong: break;
  }
  std::snprintf(text, sizeof text, " [%05zu]", i);
  std::string name =
      "A walk through the old town at dusk with the river lights, the market closing and the cathedral bells "
      "ringing across the water on a quiet autumn evening, filmed in one take";
  name.resize(kLongName - extension.size() - std::strlen(text), '.');
  return name + text + extension;
}

const char* CrowdLabel(Names names) {
  switch (names) {
    case Names::kShort: return "";
    case Names::kCamera: return "camera-";
    case Names::kLong: return "long-";
  }
  return "";
}

// The first 100 videos of a folder of count links of the first video given (made once, kept),
// read once the folder has stood unchanged long enough to be kept listed.
std::vector<std::string> Crowd(const fs::path& input, const std::vector<std::string>& videos, size_t count,
                               Names names) {
  std::error_code error;
  if (videos.empty()) return {};
  const std::string& source = videos.front();
  fs::path base = input;
  if (base.filename().empty()) base = base.parent_path();
  const fs::path folder = base.string() + "-crowd-" + CrowdLabel(names) + std::to_string(count);
  fs::create_directories(folder, error);
  const std::string extension = fs::path(source).extension().string();
  std::vector<std::string> files;
  std::set<std::string> made;
  // Links of one file: a file takes at most so many links (65,000 on ext4), then a copy starts the next.
  fs::path linked = source;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = CrowdName(names, i, extension);
    const fs::path file = folder / name;
    made.insert(name);
    if (!fs::exists(file, error)) {
      fs::create_hard_link(linked, file, error);
      if (error) {
        error.clear();
        fs::copy_file(source, file, error);
        linked = file;
      }
      if (error) {
        std::fprintf(stderr, "VideoBench: cannot fill %s: %s\n", folder.c_str(), error.message().c_str());
        return {};
      }
    }
    if (i < kCrowdRead) files.push_back(file.string());
  }
  // Leftovers of a larger crowd would change the folder's size.
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (made.count(entry.path().filename().string()) == 0) leftovers.push_back(entry.path());
  }
  for (const fs::path& leftover : leftovers) fs::remove(leftover, error);
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) {
    const auto changed =
        std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    std::this_thread::sleep_until(changed + std::chrono::seconds(4));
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

void PrintSide(const char* label, const Side& side) {
  const BenchSpread spread = BenchSpreadOf(side.rates);
  std::printf("  %-40s %8.0f files/s [%.0f, %.0f], %zu failed, %.1f page faults/file\n", label, spread.median,
              spread.low, spread.high, side.failures,
              static_cast<double>(side.faults) / static_cast<double>(side.requests));
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: VideoBench <folder of MP4 files | file listing them> [--runs N] [--crowd N [--names "
      "short|camera|long]]\n";
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(stderr, "%s", usage);
    return kBenchCannotMeasure;
  }
  const fs::path input = argv[1];
  int runs = 7;
  long crowd = 0;
  Names names = Names::kShort;
  bool namesGiven = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--crowd") == 0 && i + 1 < argc) {
      crowd = std::atol(argv[++i]);
      if (crowd < static_cast<long>(kCrowdRead)) {
        std::fprintf(stderr, "VideoBench: --crowd needs at least %zu\n", kCrowdRead);
        return kBenchCannotMeasure;
      }
    } else if (std::strcmp(argv[i], "--names") == 0 && i + 1 < argc) {
      const std::string given = argv[++i];
      namesGiven = true;
      if (given == "short") {
        names = Names::kShort;
      } else if (given == "camera") {
        names = Names::kCamera;
      } else if (given == "long") {
        names = Names::kLong;
      } else {
        std::fprintf(stderr, "VideoBench: --names is short, camera or long, not %s\n", given.c_str());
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
  if (namesGiven && crowd == 0) {
    std::fprintf(stderr, "VideoBench: --names names the videos of a --crowd\n");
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
  // Beside a crowd: 100 videos named alike in a folder of 100.
  std::vector<std::string> beside;
  if (crowd > 0) {
    const char* kinds[] = {"", ", named as a camera names them", ", names of 160 characters"};
    const std::vector<std::string> videos = files;
    if (crowd > static_cast<long>(kCrowdRead)) {
      beside = Crowd(input, videos, kCrowdRead, names);
      if (beside.empty()) return kBenchCannotMeasure;
    }
    files = Crowd(input, videos, static_cast<size_t>(crowd), names);
    if (files.empty()) return kBenchCannotMeasure;
    std::printf("%zu videos of a folder of %ld (links of one video%s)%s\n", files.size(), crowd,
                kinds[static_cast<int>(names)], beside.empty() ? "" : ", beside 100 of a folder of 100");
  }
  BenchWarm(files);
  BenchWarm(beside);
  Side ours{ProbeOurs, &files, {}};
  Side alike{ProbeOurs, &beside, {}};
  Side anchor{ProbeLibavformat, &files, {}};
  std::vector<Side*> sides = {&ours, &anchor};
  if (!beside.empty()) sides.push_back(&alike);
  // A first pass of each sets the passes of a run: about a quarter of a second per side.
  double slower = 0;
  for (Side* side : sides) {
    Run(1, side);
    if (!side->ok || side->rates.back() <= 0) {
      std::fprintf(stderr, "VideoBench: a side could not run (Initialize failed or no process)\n");
      return kBenchCannotMeasure;
    }
    slower = std::max(slower, static_cast<double>(side->files->size()) / side->rates.back());
  }
  const int passes = std::max(1, static_cast<int>(0.25 / std::max(slower, 1e-6)));
  for (Side* side : sides) *side = Side{side->probe, side->files, {}};
  std::vector<double> ratios;
  std::vector<double> folderRatios;
  for (int run = 0; run < runs; ++run) {
    // Each side comes first in turn.
    for (size_t i = 0; i < sides.size(); ++i) Run(passes, sides[(run + i) % sides.size()]);
    ratios.push_back(anchor.rates.back() > 0 ? ours.rates.back() / anchor.rates.back() : 0);
    if (!beside.empty()) folderRatios.push_back(alike.rates.back() > 0 ? ours.rates.back() / alike.rates.back() : 0);
  }
  const BenchSpread r = BenchSpreadOf(ratios);
  std::printf("%zu videos, %d interleaved runs of %d passes each (median [lowest, highest])\n", files.size(), runs,
              passes);
  PrintSide("GetMetadata kind 3 + ReleaseMetadata:", ours);
  if (!beside.empty()) PrintSide("the same, 100 of a folder of 100:", alike);
  PrintSide("libavformat open + find_stream_info:", anchor);
  std::printf("  ratio: %.2f [%.2f, %.2f] (goal: at least %.0f) %s\n", r.median, r.low, r.high, kGoal,
              r.median >= kGoal ? "met" : "NOT MET");
  bool met = r.median >= kGoal;
  if (!beside.empty()) {
    const BenchSpread f = BenchSpreadOf(folderRatios);
    std::printf("  folder of %ld against the folder of 100: %.2f [%.2f, %.2f] (goal: at least %.1f) %s\n", crowd,
                f.median, f.low, f.high, kFolderGoal, f.median >= kFolderGoal ? "met" : "NOT MET");
    met = met && f.median >= kFolderGoal;
  }
  return met ? kBenchGoalMet : kBenchGoalMissed;
}
