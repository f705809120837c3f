// The look again at a folder after one of its files was read in the second it was last written (a
// file filled through a memory mapping raises no event, so the update that read it too soon looks
// again 3 seconds later, and again while the file keeps changing). Prints the processor time of one
// look: as an update of the folder with its tree (what the look was) and as a new read of the marked
// files alone (what it is), and the share of a core each takes when it comes every 3 seconds.
//
//   RelookBench [--files N] [--rounds N]
//
// The folder holds N small photos (20,000 by default) and the one marked photo; the tree and the
// database go to a temporary folder (in $TMPDIR when set). Needs ffmpeg for the sample photo.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchApplication.h"
#include "ZovFolderUpdateCommands.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The look again waits this long after the update that read the file too soon.
constexpr double kLookDelayMs = 3000;

struct Look {
  double processorMs;
  double wallMs;
  XpResult result;
};

}  // namespace

int main(int argc, char** argv) {
  long files = 20000;
  int rounds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--files") files = std::max(1L, std::atol(argv[i + 1]));
    if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / ("relook-bench-" + std::to_string(getpid()));
  const fs::path folder = work / "tree" / "Pictures" / "Camera";
  fs::create_directories(folder);
  fs::create_directories(work / "tree" / "Music");
  fs::create_directories(work / "tree" / "Videos");
  const fs::path sample = work / "sample.jpg";
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=red:s=16x16 -frames:v 1 '" + sample.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the sample photo\n");
    fs::remove_all(work);
    return 1;
  }
  for (long i = 0; i < files; ++i) fs::copy_file(sample, folder / ("IMG_" + std::to_string(i) + ".jpg"));
  // The marked file: written in the second the updates read it (their clock says so).
  const fs::path marked = folder / "mapped.jpg";
  fs::copy_file(sample, marked);
  const std::time_t second = std::time(nullptr) - 7200;
  const timespec times[2] = {{0, UTIME_OMIT}, {second, 500000000}};
  utimensat(AT_FDCWD, marked.c_str(), times, 0);
  const auto clock = [second] { return static_cast<std::int64_t>(second); };

  std::vector<Look> subtree;
  std::vector<Look> alone;
  {
    BenchApplication application(work / "tree", work / "bench.db");
    if (application.Run(new ZovCommandUpdateFolder(false)) != XP_S_OK) std::fprintf(stderr, "the scan failed\n");
    const auto run = [&](bool tree) {
      auto* look = new ZovCommandUpdateFolderPartial();
      if (tree) {
        look->AddPath(FolderOf(folder));
      } else {
        look->AddReadTooSoonPath(FolderOf(folder));
      }
      look->SetClockForTesting(clock);
      const double processor = ProcessorMs();
      const auto start = Clock::now();
      const XpResult result = application.Run(look);
      return Look{ProcessorMs() - processor, std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                  result};
    };
    run(true);  // marks the file, as the update that read it too soon did
    for (int i = 0; i < rounds; ++i) {
      subtree.push_back(run(true));
      alone.push_back(run(false));
    }
  }
  const auto report = [&](const char* what, std::vector<Look> looks) {
    std::sort(looks.begin(), looks.end(), [](const Look& a, const Look& b) { return a.processorMs < b.processorMs; });
    const Look& median = looks[looks.size() / 2];
    std::printf("%-34s median %8.2f ms processor, %8.2f ms wall, %5.1f %% of a core every 3 s (result %#x)\n", what,
                median.processorMs, median.wallMs, 100.0 * median.processorMs / (kLookDelayMs + median.wallMs),
                median.result);
  };
  std::printf("A folder of %ld photos and one read too soon, %d rounds:\n", files, rounds);
  report("update of the folder and its tree:", subtree);
  report("new read of the marked files:", alone);
  fs::remove_all(work);
  return 0;
}
