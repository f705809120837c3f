/*
 * Feeds the files of the shared test data folder to the reader chosen by name, to each reader
 * created directly, and as raw bytes to the KRMDF functions. The sweep mostly checks that calls
 * return and that a reported range can be read back; a second test then pins artist, cover formats
 * and cover sizes of two known files. Both tests skip themselves when the folder is missing. The
 * helpers take an open handle or plain bytes, so the same checks run whichever way a file was
 * opened.
 */
#include <gtest/gtest.h>

#include "MusicTagTestSupport.h"
#include "parsers/asf/MusicTagAsfReader.h"
#include "parsers/id3v2/MusicTagReaderId3.h"
#include "parsers/krmdf/KrmdfAnalysis.h"
#include "parsers/krmdf/KrmdfChunk.h"
#include "parsers/mp4tag/MusicTagReaderMp4.h"

using namespace musictag_test;

namespace {

// Gives an empty list when the folder is missing, as the error code keeps the iterator from
// throwing; the caller turns that into a skip. Sorting makes the order the same on every machine.
std::vector<fs::path> SharedFiles() {
  std::vector<fs::path> files;
  const fs::path folder = fs::path(QLN_TESTDATA_DIR) / "taglib";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every query, each ending in a result code; ranges that are found are read back.
void RunEveryQuery(MusicTagHandle* handle) {
  for (int32_t field : {0, 1, 2, 3, 4, 5, 6, 7}) {
    uint32_t length = 0;
    int32_t encoding = 0;
    if (MusicTagGetTextField(handle, field, nullptr, &length, &encoding) == MUSICTAG_OK) {
      std::string text(length, '\0');
      EXPECT_EQ(MusicTagGetTextField(handle, field, text.data(), &length, &encoding), MUSICTAG_OK);
      // The length was reported for a file that may be damaged, so it is held against the limit as
      // well.
      EXPECT_LE(length, kMusicTagMaxText);
    }
  }
  for (int32_t index = 0; index < 4; ++index) {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint8_t kind = 0;
    uint32_t format = 0;
    // Pictures are numbered without gaps, so the first index that fails ends the loop.
    if (MusicTagGetPicture(handle, 255, index, &offset, &size, &kind, &format) != MUSICTAG_OK) break;
    // The size comes from the file and may be huge, so at most 1 MiB is allocated: for a picture
    // of 5000000 bytes, the first 1048576 are read.
    std::string bytes(std::min<uint32_t>(size, 1 << 20), '\0');
    // Whatever range a query reports has to be readable, even in a crafted file.
    EXPECT_EQ(MusicTagReadBytes(handle, offset, size, 0, bytes.data(), static_cast<uint32_t>(bytes.size())),
              MUSICTAG_OK);
  }
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t kind = 0;
  uint32_t format = 0;
  // Only has to return; the result is ignored and the variables are reused below.
  MusicTagGetPicture(handle, 3, 0, &offset, &size, &kind, &format);
  if (MusicTagFindAnalysisObject(handle, 0, &offset, &size) == MUSICTAG_OK) {
    std::string bytes(std::min<uint32_t>(size, 1 << 20), '\0');
    EXPECT_EQ(MusicTagReadBytes(handle, offset, size, 0, bytes.data(), static_cast<uint32_t>(bytes.size())),
              MUSICTAG_OK);
  }
  // A full pass with callbacks that never stop it. This has to stay the last step: the reader
  // keeps pointers to this local recorder, so no parse may follow once the function has returned.
  Recorder recorder;
  recorder.Install(*handle->reader);
  handle->reader->Parse();
}

// Takes any bytes, not just KRMDF data, and ignores the results. The point is that each function
// copes with the size it is given.
void RunKrmdf(const std::string& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto size = static_cast<uint32_t>(bytes.size());
  uint32_t count = 0;
  int32_t kind = 0;
  KrmdfChunkRecord record;
  KrmdfProblem problems[8];
  KrmdfCountChunks(data, size, &count);
  KrmdfGetChunkKind(data, size, 0, &kind);
  KrmdfReadChunk(data, size, 0, &record);
  KrmdfCountChunksOfKind(data, size, KRMDF_KIND_GBPM, &count);
  KrmdfReadChunkOfKind(data, size, KRMDF_KIND_STBF, 0, &record);
  KrmdfValidate(data, size, problems, 8, &count, KRMDF_MODE_FULL);
  KrmdfGetTempo(data, size);
  KrmdfGetHeaderValue(data, size);
  uint32_t value = 0;
  KrmdfReadHeaderValue(data, size, &value);
  double features[5];
  KrmdfGetFeatureValues(data, size, features, 5);
  int32_t classes[13];
  int32_t type = 0;
  KrmdfGetClassList(data, size, nullptr, classes, 13, &type);
}

}  // namespace

// Crafted and real files of other projects: each ends in a clean result or error.
TEST(MusicTagSharedDataTest, EveryFileGoesThroughEveryReaderAndQuery) {
  const std::vector<fs::path> files = SharedFiles();
  if (files.empty()) GTEST_SKIP() << "no shared test data under " << QLN_TESTDATA_DIR;
  int opened = 0;
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    {
      // The block closes this handle before the creators below open the same path again.
      OpenedFile file(path.string());
      if (file.IsOpen()) {
        ++opened;
        RunEveryQuery(file.Handle());
      }
    }
    using Create = int32_t (*)(IMusicTagSource*, MusicTagReader**);
    // Called directly, the creators ignore the file's ending, so a reader also meets files of
    // other formats. The MP4 reader is created with each of the modes 0, 1 and 2.
    const Create creators[] = {
        [](IMusicTagSource* s, MusicTagReader** r) { return MusicTagCreateId3Reader(s, r, true); },
        [](IMusicTagSource* s, MusicTagReader** r) { return MusicTagCreateAsfReader(s, r, true); },
        [](IMusicTagSource* s, MusicTagReader** r) { return MusicTagCreateMp4Reader(s, r, 0, true); },
        [](IMusicTagSource* s, MusicTagReader** r) { return MusicTagCreateMp4Reader(s, r, 1, true); },
        [](IMusicTagSource* s, MusicTagReader** r) { return MusicTagCreateMp4Reader(s, r, 2, true); },
    };
    for (Create create : creators) {
      MusicTagReader* reader = nullptr;
      // Refusing a file is a valid outcome here, so the loop just moves on.
      if (create(MusicTagOpenFile(path.c_str()), &reader) != MUSICTAG_OK) continue;
      MusicTagHandle handle;
      MusicTagInitHandle(&handle, reader, 1);
      RunEveryQuery(&handle);
      MusicTagClose(&handle);
    }
    const std::string bytes = ReadFile(path);
    RunKrmdf(bytes);
    // Cut copies make sizes inside the data point past its end. A file shorter than 37 bytes is no
    // problem below, since substr takes what there is.
    RunKrmdf(bytes.substr(0, bytes.size() / 2));
    RunKrmdf(bytes.substr(0, 37));
  }
  // Guards against a run in which hardly any file opened and little was tested.
  EXPECT_GT(opened, 20);
}

// Tagged files of the shared data read as mutagen and ffprobe read them.
TEST(MusicTagSharedDataTest, KnownTagsOfTheSharedFiles) {
  const fs::path folder = fs::path(QLN_TESTDATA_DIR) / "taglib";
  if (!fs::exists(folder)) GTEST_SKIP() << "no shared test data under " << QLN_TESTDATA_DIR;
  for (const char* name : {"has-tags.m4a", "covr-junk.m4a"}) {
    OpenedFile file((folder / name).string());
    ASSERT_TRUE(file.IsOpen()) << name;
    EXPECT_EQ(file.DecodedText(MUSICTAG_FIELD_ARTIST), "Test Artist") << name;
    // The covers in file order: index 0 has to be the 79-byte PNG and index 1 the 287-byte JPEG. A
    // kind of 255 lets the index count both.
    const struct {
      uint32_t format;
      uint32_t size;
    } covers[] = {{MUSICTAG_FORMAT_PNG, 79}, {MUSICTAG_FORMAT_JPEG, 287}};
    for (int32_t i = 0; i < 2; ++i) {
      uint32_t offset = 0;
      uint32_t size = 0;
      uint8_t kind = 0;
      uint32_t format = 0;
      ASSERT_EQ(MusicTagGetPicture(file.Handle(), 255, i, &offset, &size, &kind, &format), MUSICTAG_OK) << name;
      EXPECT_EQ(format, covers[i].format) << name << " " << i;
      EXPECT_EQ(size, covers[i].size) << name << " " << i;
    }
  }
  // ilst-is-last.m4a holds no "mdat" box: the MP4 readers refuse such a file.
  EXPECT_FALSE(OpenedFile((folder / "ilst-is-last.m4a").string()).IsOpen());
}
