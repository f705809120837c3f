// Photo metadata throughput: GetMetadata kind 2 over a few hundred camera-sized JPEGs with Exif and
// thumbnails, beside exiftool reading the same warm files as one batch process.
//
//   PhotoBench <folder> [files]
//
// The folder is filled with bench-NNNN.jpg on first use (ImageMagick and exiftool make one
// 4000 x 3000 picture with Exif, GPS and a thumbnail; the rest are copies of it).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchExit.h"
#include "MetadataAnalyzer.h"

namespace {

constexpr double kRequiredRatio = 30;
constexpr int kOwnPasses = 5;  // the library's passes are short: repeat them for a steady figure

// Yields the raw std::system status; callers only test it against 0, which means the command ran
// and succeeded.
int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Appends count paths to files in index order and creates only what is absent, so a later run with
// a smaller count reads just the first of the existing copies. Returns false when a tool fails.
bool MakeSet(const std::string& folder, int count, std::vector<std::string>* files) {
  std::filesystem::create_directories(folder);
  const std::string master = folder + "/master.jpg";
  if (!std::filesystem::exists(master)) {
    const std::string convert = std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
    // The quotes around -ThumbnailImage<= keep the shell from taking < as a redirection: exiftool
    // itself loads the tag from the file named after it. With -n the orientation is given as its
    // number. The thumbnail must exist before this last command runs.
    if (Shell(convert + " -size 4000x3000 plasma:fractal -quality 85 " + Quote(master)) != 0 ||
        Shell(convert + " -size 160x120 gradient:white-black " + Quote(folder + "/thumb.jpg")) != 0 ||
        Shell("exiftool -q -overwrite_original -n -Make=Camera -Model=Bench -Orientation=6 "
              "'-DateTimeOriginal=2014:06:07 08:09:10' -Copyright=Bench -GPSLatitude=35.6 -GPSLatitudeRef=N "
              "-GPSLongitude=139.7 -GPSLongitudeRef=E '-ThumbnailImage<=" +
              folder + "/thumb.jpg' " + Quote(master)) != 0) {
      std::fprintf(stderr, "PhotoBench: convert or exiftool failed\n");
      return false;
    }
  }
  for (int i = 0; i < count; ++i) {
    // %04d is a minimum width: index 7 gives bench-0007.jpg and 12345 gives bench-12345.jpg. Even
    // a ten-digit index takes 22 bytes with the terminator, so 32 are enough.
    char name[32];
    std::snprintf(name, sizeof name, "/bench-%04d.jpg", i);
    const std::string path = folder + name;
    if (!std::filesystem::exists(path)) std::filesystem::copy_file(master, path);
    files->push_back(path);
  }
  return true;
}

// Reads every file once so both readers meet the same page cache.
void Warm(const std::vector<std::string>& files) {
  std::vector<char> buffer(1 << 20);
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    // The last, short read sets the fail state and ends the loop, but its bytes have been fetched
    // by then, so the file's tail is warmed too.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (BenchPrintsUsage(argc, argv, "<folder> [files]", &exitCode)) return exitCode;
  const std::string folder = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 300;
  std::vector<std::string> files;
  // Text that is not a number becomes 0 in atoi and is turned away here, before MakeSet touches
  // the folder.
  if (count < 1 || !MakeSet(folder, count, &files)) return kBenchCannotMeasure;
  Warm(files);

  if (MetaGenExportInitialize(1) != 1) return kBenchCannotMeasure;
  // The clock starts after Initialize, so start-up cost stays out of our rate.
  auto start = std::chrono::steady_clock::now();
  size_t read = 0;
  for (int pass = 0; pass < kOwnPasses; ++pass) {
    for (const std::string& path : files) {
      MetadataResult* result = nullptr;
      // A request counts only if it delivers the photo data and an icon whose size is present, so
      // a fast but incomplete answer cannot pass as throughput.
      if (MetaGenExportGetMetadata(path.c_str(), 2, &result) == 0 && result != nullptr && result->photo != nullptr &&
          result->icon != nullptr && result->icon->size.present) {
        ++read;
      }
      // Runs for failed requests too, and inside the timed span: releasing is part of the measured
      // cost.
      MetaGenExportReleaseMetadata(result);
    }
  }
  const double ownSeconds = Seconds(start);
  MetaGenExportUninitialize();
  // 300 files make 1500 requests; a single one short voids the measurement.
  if (read != files.size() * kOwnPasses) {
    std::fprintf(stderr, "PhotoBench: %zu of %zu requests gave no thumbnail\n", files.size() * kOwnPasses - read,
                 files.size() * kOwnPasses);
    return kBenchCannotMeasure;
  }

  const std::string list = folder + "/files.txt";
  {
    // The enclosing block closes the stream, so the list is fully written before exiftool opens
    // it.
    std::ofstream out(list);
    for (const std::string& path : files) out << path << '\n';
  }
  // This span includes starting the shell and exiftool, spread over one pass of the whole batch.
  start = std::chrono::steady_clock::now();
  const int status = Shell("exiftool -fast -j -@ " + Quote(list) + " > /dev/null");
  const double toolSeconds = Seconds(start);
  if (status != 0) {
    std::fprintf(stderr, "PhotoBench: exiftool failed\n");
    return kBenchCannotMeasure;
  }

  // For example, 1500 requests in 0.5 s are 3000 files/s; 300 files in 3 s are 100, a ratio of 30,
  // which just meets the goal.
  const double own = static_cast<double>(files.size() * kOwnPasses) / ownSeconds;
  const double tool = static_cast<double>(files.size()) / toolSeconds;
  const double ratio = own / tool;
  std::printf("files                 %zu (4000 x 3000, Exif, GPS, thumbnail)\n", files.size());
  std::printf("GetMetadata kind 2    %.0f files/s\n", own);
  std::printf("exiftool -fast -j -@  %.0f files/s\n", tool);
  std::printf("ratio                 %.1f (goal: at least %.0f) %s\n", ratio, kRequiredRatio,
              ratio >= kRequiredRatio ? "met" : "NOT MET");
  // The unrounded ratio decides: 29.96 prints as 30.0 yet misses the goal.
  return ratio >= kRequiredRatio ? kBenchGoalMet : kBenchGoalMissed;
}
