// Times GetMetadata kind 3 and libavformat (avformat_open_input + avformat_find_stream_info)
// on the same videos in one run and prints both files-per-second figures.
//
//   VideoBench <folder> [files]   makes one small H.264/AAC clip with ffmpeg in the folder,
//                                 copies it to <files> names (default 300) and times both.

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchExit.h"
#include "MetadataAnalyzer.h"

namespace {

constexpr double kGoal = 10;

bool ProbeOurs(const std::string& path) {
  MetadataResult* result = nullptr;
  int answer = MetaGenExportGetMetadata(path.c_str(), 3, &result);
  if (result != nullptr) MetaGenExportReleaseMetadata(result);
  return answer == 0;
}

bool ProbeLibavformat(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return false;
  bool ok = avformat_find_stream_info(format, nullptr) >= 0;
  avformat_close_input(&format);
  return ok;
}

template <class Probe>
double FilesPerSecond(const std::vector<std::string>& files, Probe probe, size_t* failures) {
  auto start = std::chrono::steady_clock::now();
  for (const std::string& file : files) *failures += probe(file) ? 0 : 1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? files.size() / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (BenchPrintsUsage(argc, argv, "<folder> [files]", &exitCode)) return exitCode;
  std::filesystem::path folder = argv[1];
  size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  std::filesystem::create_directories(folder);
  std::string clip = (folder / "clip.mp4").string();
  std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=5 "
      "-f lavfi -i sine=sample_rate=48000:duration=5 -c:v libx264 -pix_fmt yuv420p "
      "-preset ultrafast -c:a aac -ac 2 '" +
      clip + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return kBenchCannotMeasure;
  }
  std::vector<std::string> files;
  for (size_t i = 0; i < count; ++i) {
    std::string name = (folder / ("v" + std::to_string(i) + ".mp4")).string();
    std::filesystem::copy_file(clip, name, std::filesystem::copy_options::overwrite_existing);
    files.push_back(name);
  }
  MetaGenExportInitialize(1);
  size_t ourFailures = 0, avFailures = 0;
  FilesPerSecond(files, ProbeOurs, &ourFailures);  // warm the page cache
  ourFailures = 0;
  double ours = FilesPerSecond(files, ProbeOurs, &ourFailures);
  double anchor = FilesPerSecond(files, ProbeLibavformat, &avFailures);
  std::printf("GetMetadata kind 3: %10.1f files/s (%zu failed)\n", ours, ourFailures);
  std::printf("libavformat:        %10.1f files/s (%zu failed)\n", anchor, avFailures);
  const double ratio = anchor > 0 ? ours / anchor : 0.0;
  std::printf("ratio: %.1f (goal: at least %.0f) %s\n", ratio, kGoal, ratio >= kGoal ? "met" : "NOT MET");
  return ratio >= kGoal ? kBenchGoalMet : kBenchGoalMissed;
}
