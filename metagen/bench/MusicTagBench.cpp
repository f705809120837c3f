// Music-tag throughput: MusicTagOpen, six text fields, the first picture and the first analysis
// object per file, beside TagLib's FileRef (no audio properties) reading the same warm files.
//
//   MusicTagBench <folder> [passes]
//
// The folder is filled on first use by the tests' media script (ffmpeg and mutagen): MP3 files
// with ID3v2.3 and 2.4 tags, an M4A with items and covers, a WMA with attributes and pictures.

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchExit.h"
#include "parsers/musictag/MusicTagReader.h"

namespace {

const char* const kFiles[] = {"id3v23-enc0.mp3", "id3v23-enc1.mp3", "id3v24-enc0.mp3", "id3v24-enc1.mp3",
                              "id3v24-enc2.mp3", "id3v24-enc3.mp3", "items.m4a",       "attributes.wma"};

// Returns a checksum so that the work cannot be dropped.
size_t ReadOurs(const std::string& path) {
  size_t sum = 0;
  MusicTagHandle handle;
  MusicTagInitHandle(&handle, MusicTagOpen(path.c_str()), 1);
  if (handle.reader == nullptr) return 0;
  char text[1024];
  for (int32_t field : {1, 0, 3, 2, 6, 7}) {
    uint32_t length = sizeof text;
    int32_t encoding = 0;
    if (MusicTagGetTextField(&handle, field, text, &length, &encoding) == 0) sum += length;
  }
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t kind = 0;
  uint32_t format = 0;
  if (MusicTagGetPicture(&handle, 255, 0, &offset, &size, &kind, &format) == 0) sum += size;
  if (MusicTagFindAnalysisObject(&handle, 0, &offset, &size) == 0) sum += size;
  MusicTagClose(&handle);
  return sum;
}

size_t ReadTagLib(const std::string& path) {
  TagLib::FileRef file(path.c_str(), false);
  if (file.isNull() || file.tag() == nullptr) return 0;
  const TagLib::Tag* tag = file.tag();
  return tag->title().size() + tag->artist().size() + tag->album().size() + tag->genre().size() + tag->year() +
         tag->track();
}

template <class Read>
double FilesPerSecond(const std::vector<std::string>& files, int passes, Read read, size_t* sum) {
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (const std::string& file : files) *sum += read(file);
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return static_cast<double>(files.size()) * passes / seconds.count();
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (BenchPrintsUsage(argc, argv, "<folder> [passes]", &exitCode)) return exitCode;
  const std::string folder = argv[1];
  const int passes = argc > 2 ? std::atoi(argv[2]) : 500;
  if (!std::filesystem::exists(folder + "/expect.tsv")) {
    std::filesystem::create_directories(folder);
    const std::string command =
        "/usr/bin/python3 " QLN_SOURCE_DIR "/metagen/tests/MusicTagMedia.py '" + folder + "' bench";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "could not make the media in %s\n", folder.c_str());
      return kBenchCannotMeasure;
    }
  }
  std::vector<std::string> files;
  for (const char* name : kFiles) files.push_back(folder + "/" + name);

  size_t ours = 0;
  size_t theirs = 0;
  FilesPerSecond(files, 5, ReadOurs, &ours);  // warm the page cache
  FilesPerSecond(files, 5, ReadTagLib, &theirs);
  const double ourRate = FilesPerSecond(files, passes, ReadOurs, &ours);
  const double tagLibRate = FilesPerSecond(files, passes, ReadTagLib, &theirs);
  std::printf("files: %zu x %d passes\n", files.size(), passes);
  std::printf("MusicTag (open, 6 texts, picture, analysis object): %10.0f files/s\n", ourRate);
  std::printf("TagLib FileRef (no audio properties, 6 fields):     %10.0f files/s\n", tagLibRate);
  std::printf("ratio: %.2f (goal: at least 1)  [checksums %zu %zu]\n", ourRate / tagLibRate, ours, theirs);
  return ourRate >= tagLibRate ? kBenchGoalMet : kBenchGoalMissed;
}
