// Thumbnails camera-size JPEGs to 160x120 (JPEG, quality 95) through ZofImageIoPicture on one
// thread, then runs vipsthumbnail (libvips-tools) on the same files in one process with
// VIPS_CONCURRENCY=1, and prints the images per second of both.
//
//   ThumbnailBench [count] [folder]
//
// Without a folder, count (default 20) pictures of 4000x3000 are made with ffmpeg in a temporary
// folder; with one, its .jpg and .jpeg files (any case) are used.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "XpTextConv.h"
#include "ZofImageIoPicture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int RunProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> MakePictures(const std::filesystem::path& folder, int count) {
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    const std::string path = (folder / ("camera" + std::to_string(i) + ".jpg")).string();
    // A different picture each time (the test pattern moves with the start time).
    if (RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-ss", std::to_string(i), "-i",
                    "testsrc2=size=4000x3000:rate=1", "-frames:v", "1", "-q:v", "2", path}) != 0) {
      std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
      return {};
    }
    files.push_back(path);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  // One thread for both: the comparison is per core.
  setenv("VIPS_CONCURRENCY", "1", 1);
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  char pattern[] = "/tmp/qln-thumbbench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path work = pattern;
  std::vector<std::string> files;
  if (argc > 2) {
    std::error_code error;
    std::filesystem::directory_iterator folder(argv[2], error);
    if (error) {
      std::fprintf(stderr, "%s: %s\n", argv[2], error.message().c_str());
      std::filesystem::remove_all(work);
      return 1;
    }
    for (const auto& entry : folder) {
      std::string extension = entry.path().extension().string();
      for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (extension == ".jpg" || extension == ".jpeg") files.push_back(entry.path().string());
    }
  } else {
    files = MakePictures(work, count);
  }
  if (files.empty()) {
    std::fprintf(stderr, "no pictures\n");
    std::filesystem::remove_all(work);
    return 1;
  }
  std::filesystem::create_directory(work / "ours");
  std::filesystem::create_directory(work / "anchor");

  int failures = 0;
  const auto ourStart = Clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    XpFile source(XpStringFromUtf8StdString(files[i]));
    XpFile destination(XpStringFromUtf8StdString((work / "ours" / (std::to_string(i) + ".jpg")).string()));
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (source.Open(XP_FILE_READ, XP_FILE_SHARE_READ) != XP_S_OK ||
        ZofImageIoPicture().Convert(&source, &destination, ZofImageFormatJpeg, 160, 120, ZofImageFitInside, &width,
                                    &height) != XP_S_OK)
      ++failures;
  }
  const double ours = std::chrono::duration<double>(Clock::now() - ourStart).count();

  std::vector<std::string> anchor = {"vipsthumbnail", "--size", "160x120", "-o",
                                     (work / "anchor" / "%s.jpg[Q=95,strip]").string()};
  anchor.insert(anchor.end(), files.begin(), files.end());
  const auto anchorStart = Clock::now();
  const int anchorStatus = RunProgram(anchor);
  const double theirs = std::chrono::duration<double>(Clock::now() - anchorStart).count();

  std::printf("pictures: %zu of 160x120 from camera-size JPEGs, one thread\n", files.size());
  std::printf("ZofImageIoPicture: %.1f images/s%s\n", files.size() / ours, failures ? " (with failures)" : "");
  if (anchorStatus == 0) {
    std::printf("vipsthumbnail:     %.1f images/s\n", files.size() / theirs);
  } else {
    std::printf("vipsthumbnail:     did not run (libvips-tools missing?)\n");
  }
  std::filesystem::remove_all(work);
  return failures == 0 ? 0 : 1;
}
