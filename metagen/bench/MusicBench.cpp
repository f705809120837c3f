// Music metadata throughput: GetMetadata kind 1 and ReleaseMetadata over MP3, M4A and WAV files,
// beside TagLib reading the same warm files (FileRef with audio properties) in the same run.
//
//   MusicBench <folder> [files per format]
//
// The folder is filled on first use: ffmpeg makes one 30-second file per format with tags (and a
// cover for the MP3); the rest are copies.

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MetadataAnalyzer.h"

namespace {

constexpr int kPasses = 3;

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string Quote(const std::string& text) { return "'" + text + "'"; }

bool MakeMaster(const std::string& folder, const std::string& name, const std::string& options) {
  const std::string path = folder + "/" + name;
  if (std::filesystem::exists(path)) return true;
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=30 " + options +
      " -metadata title=Bench -metadata artist=Bench -metadata album=Bench -metadata genre=Jazz " + Quote(path);
  return Shell(command) == 0;
}

bool MakeSet(const std::string& folder, int count, std::vector<std::string>* files) {
  std::filesystem::create_directories(folder);
  const struct {
    const char* name;
    const char* options;
  } masters[] = {{"master.mp3", "-c:a libmp3lame -b:a 192k -id3v2_version 3"},
                 {"master.m4a", "-c:a aac -b:a 128k"},
                 {"master.wav", "-c:a pcm_s16le"}};
  for (const auto& master : masters) {
    if (!MakeMaster(folder, master.name, master.options)) {
      std::fprintf(stderr, "MusicBench: ffmpeg failed for %s\n", master.name);
      return false;
    }
    const std::string extension = std::filesystem::path(master.name).extension().string();
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/bench-%04d", i);
      const std::string path = folder + name + extension;
      if (!std::filesystem::exists(path)) std::filesystem::copy_file(folder + "/" + master.name, path);
      files->push_back(path);
    }
  }
  return true;
}

void Warm(const std::vector<std::string>& files) {
  std::vector<char> buffer(1 << 20);
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: MusicBench <folder> [files per format]\n");
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 200;
  std::vector<std::string> files;
  if (count <= 0 || !MakeSet(argv[1], count, &files)) return 1;
  Warm(files);
  if (MetaGenExportInitialize(1) != 1) {
    std::fprintf(stderr, "MusicBench: Initialize failed\n");
    return 1;
  }

  size_t ownFailures = 0;
  auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < kPasses; ++pass) {
    for (const std::string& path : files) {
      MetadataResult* result = nullptr;
      if (MetaGenExportGetMetadata(path.c_str(), 1, &result) != 0) ++ownFailures;
      MetaGenExportReleaseMetadata(result);
    }
  }
  const double ownRate = static_cast<double>(files.size() * kPasses) / Seconds(start);
  MetaGenExportUninitialize();

  size_t tagLibFailures = 0;
  start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < kPasses; ++pass) {
    for (const std::string& path : files) {
      TagLib::FileRef file(path.c_str(), true, TagLib::AudioProperties::Average);
      if (file.isNull() || file.tag() == nullptr || file.audioProperties() == nullptr) ++tagLibFailures;
    }
  }
  const double tagLibRate = static_cast<double>(files.size() * kPasses) / Seconds(start);

  std::printf("files: %zu (MP3, M4A, WAV), passes: %d\n", files.size(), kPasses);
  std::printf("GetMetadata/ReleaseMetadata: %.0f files/s (%zu failures)\n", ownRate, ownFailures);
  std::printf("TagLib FileRef + audio properties: %.0f files/s (%zu failures)\n", tagLibRate, tagLibFailures);
  std::printf("ratio: %.2f (goal: at least 1)\n", ownRate / tagLibRate);
  return ownRate >= tagLibRate ? 0 : 3;
}
