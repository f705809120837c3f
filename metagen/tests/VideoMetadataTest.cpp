// GetMetadata kind 3 over videos made by ffmpeg (and exiftool for rotations), checked
// against ffprobe and stat; crafted faults; the elementary-stream readers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MetadataAnalyzer.h"
#include "Mp4DemuxTestSupport.h"
#include "SysIoFile.h"
#include "video/VideoPromoter.h"
#include "video_parser/VideoFileCache.h"
#include "video_parser/VideoHeaderReaders.h"
#include "video_parser/VideoPath.h"

namespace {

using namespace mp4demux_test;
using namespace video_parser;

struct VideoRecipe {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> arguments;
  int status;    // 2 playable as a whole, 7 otherwise, 0 refused (unsupported)
  int rotation;  // exiftool -Rotation=, 0 for none
};

std::vector<std::string> Src(const char* size) {
  return {"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=25:duration=0.4"};
}
std::vector<std::string> Sine(int rate) {
  return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=0.4"};
}
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<VideoRecipe>& VideoRecipes() {
  static const std::vector<VideoRecipe> recipes = {
      {"baseline30.mp4",
       Join({Src("320x240"), Sine(44100)}),
       {"-c:v", "libx264", "-profile:v", "baseline", "-level", "3.0", "-c:a", "aac", "-ac", "2"},
       2,
       0},
      {"main31-mono.mp4",
       Join({Src("1280x720"), Sine(48000)}),
       {"-c:v", "libx264", "-profile:v", "main", "-level", "3.1", "-preset", "ultrafast", "-c:a", "aac", "-ac", "1"},
       2,
       0},
      {"high40-6ch.mp4",
       Join({Src("1920x1080"), Sine(48000)}),
       {"-c:v", "libx264", "-profile:v", "high", "-level", "4.0", "-preset", "ultrafast", "-c:a", "aac", "-ac", "6"},
       7,
       0},
      {"high30-720p.m4v",
       Join({Src("1280x720"), Sine(48000)}),
       {"-c:v", "libx264", "-profile:v", "high", "-level", "3.0", "-preset", "ultrafast", "-c:a", "aac", "-ac", "2",
        "-f", "mp4"},
       7,
       0},
      {"mpeg4-simple.mp4", Join({Src("640x480"), Sine(48000)}), {"-c:v", "mpeg4", "-c:a", "aac", "-ac", "2"}, 2, 0},
      {"mpeg4-asp.mp4",
       Join({Src("640x480"), Sine(48000)}),
       {"-c:v", "mpeg4", "-bf", "1", "-flags", "+qpel", "-c:a", "aac", "-ac", "2"},
       7,
       0},
      {"two-audio.mp4",
       Join({Src("320x240"), Sine(44100), Sine(48000)}),
       {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "libx264", "-c:a", "aac", "-ac", "2"},
       2,
       0},
      {"no-audio.mp4", Src("320x240"), {"-c:v", "libx264"}, 7, 0},
      {"audio-only.mp4", Sine(44100), {"-c:a", "aac"}, 0, 0},
      {"frag-mfra.mp4",
       Join({Src("320x240"), Sine(44100)}),
       {"-c:v", "libx264", "-c:a", "aac", "-ac", "2", "-movflags", "frag_keyframe+empty_moov"},
       2,
       0},
      {"frag-nomfra.mp4",
       Join({Src("320x240"), Sine(44100)}),
       {"-c:v", "libx264", "-c:a", "aac", "-ac", "2", "-movflags", "frag_keyframe+empty_moov+skip_trailer"},
       7,
       0},
      {"rotated90.mp4", Join({Src("320x240"), Sine(44100)}), {"-c:v", "libx264", "-c:a", "aac", "-ac", "2"}, 2, 90},
      {"rotated270.mp4", Join({Src("320x240"), Sine(44100)}), {"-c:v", "libx264", "-c:a", "aac", "-ac", "2"}, 2, 270},
  };
  return recipes;
}

// Makes the set once per test program.
const std::map<std::string, std::string>& VideoSet() {
  static std::map<std::string, std::string> made = [] {
    std::map<std::string, std::string> files;
    if (!HaveTool("ffmpeg")) return files;
    for (const VideoRecipe& recipe : VideoRecipes()) {
      std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1"};
      argv.insert(argv.end(), recipe.inputs.begin(), recipe.inputs.end());
      argv.insert(argv.end(), recipe.arguments.begin(), recipe.arguments.end());
      if (recipe.inputs[3].rfind("testsrc", 0) == 0) argv.insert(argv.end(), {"-pix_fmt", "yuv420p"});
      std::string out = (TempFolder::Path() / recipe.name).string();
      argv.push_back(out);
      bool ok = false;
      RunProgram(argv, &ok);
      if (ok && recipe.rotation != 0) {
        RunProgram({"exiftool", "-q", "-overwrite_original", "-Rotation=" + std::to_string(recipe.rotation), out}, &ok);
      }
      if (ok) files[recipe.name] = out;
    }
    return files;
  }();
  return made;
}

struct Captured {
  std::map<std::string, std::vector<std::map<std::string, std::string>>> rows;
};

Captured* g_captured = nullptr;

uint32_t CaptureRow(MetaGenContext*, const char* table, const MetaGenColumn* columns, uint32_t count, uint32_t*) {
  std::map<std::string, std::string> row;
  for (uint32_t i = 0; i < count; ++i) {
    const MetaGenColumn& c = columns[i];
    if (c.data == nullptr) continue;
    if (c.valueType == METAGEN_VALUE_INTEGER && c.dataSize == 4) {
      int32_t v;
      std::memcpy(&v, c.data, 4);
      row[c.name] = std::to_string(v);
    } else if (c.valueType == METAGEN_VALUE_INTEGER && c.dataSize == 8) {
      int64_t v;
      std::memcpy(&v, c.data, 8);
      row[c.name] = std::to_string(v);
    } else {
      row[c.name] = std::string(static_cast<const char*>(c.data), c.dataSize);
    }
  }
  g_captured->rows[table].push_back(row);
  return 0;
}

bool NotCancelled(MetaGenContext*) { return false; }

// Runs the promoter on a path with an optional option 3 and captures its rows.
uint32_t RunPromoter(const std::string& path, Captured* captured, uint32_t option = 0) {
  g_captured = captured;
  MetaGenContext context;
  MetaGenOptionHolder holder;
  uint32_t id = 3;
  MetaGenOptions options{&option, 4, &id, 1};
  if (option != 0) holder.options = &options;
  MetaGenFileRecord file;
  file.optionHolder = &holder;
  file.path = path.c_str();
  return meta_gen::VideoPromoterRun(&context, NotCancelled, CaptureRow, &file);
}

int64_t Int(const std::map<std::string, std::string>& row, const std::string& name) {
  auto found = row.find(name);
  return found == row.end() ? -1 : std::stoll(found->second);
}

// Profile type and level the record should hold for ffprobe's profile and level.
void ExpectedProfile(const Fields& video, int64_t* type, int64_t* level) {
  std::string profile = video.count("profile") ? video.at("profile") : "";
  int64_t probeLevel = Number(video, "level");
  if (video.at("codec_name") == "h264") {
    *type = profile.find("High") != std::string::npos ? 6 : profile.find("Main") != std::string::npos ? 5 : 4;
    *level = probeLevel;
  } else {
    *type = profile.find("Advanced Simple") != std::string::npos ? 2 : profile == "Simple Profile" ? 1 : 0;
    *level = probeLevel * 10;
  }
}

class VideoMetadataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(MetaGenExportInitialize(1), 1); }
};

TEST_F(VideoMetadataTest, EveryGeneratedVideoMatchesFfprobeAndStat) {
  if (!HaveTool("ffprobe") || VideoSet().size() != VideoRecipes().size()) GTEST_SKIP() << "ffmpeg/exiftool missing";
  for (const VideoRecipe& recipe : VideoRecipes()) {
    SCOPED_TRACE(recipe.name);
    const std::string& path = VideoSet().at(recipe.name);
    MetadataResult* result = nullptr;
    int answer = MetaGenExportGetMetadata(path.c_str(), 3, &result);
    if (recipe.status == 0) {
      EXPECT_EQ(answer, 2);
      if (result != nullptr) MetaGenExportReleaseMetadata(result);
      continue;
    }
    ASSERT_EQ(answer, 0);
    ASSERT_NE(result, nullptr);
    ASSERT_NE(result->video, nullptr);
    std::vector<Fields> streams = ParseCompact(RunProgram(
        {"ffprobe", "-v", "error", "-ignore_editlist", "1", "-show_entries",
         "stream=index,codec_type,codec_name,profile,level,width,height,channels,duration_ts,time_base,bit_rate:"
         "stream_side_data=rotation",
         "-of", "compact=p=0", path}));
    const Fields* video = nullptr;
    std::vector<const Fields*> audio;
    for (const Fields& s : streams) {
      if (s.count("codec_type") && s.at("codec_type") == "video" && video == nullptr) video = &s;
      if (s.count("codec_type") && s.at("codec_type") == "audio") audio.push_back(&s);
    }
    ASSERT_NE(video, nullptr);
    const MetadataVideoRecord& v = *result->video;
    EXPECT_EQ(v.width.value, Number(*video, "width"));
    EXPECT_EQ(v.height.value, Number(*video, "height"));
    EXPECT_EQ(v.video_codec_type.value, video->at("codec_name") == "h264" ? 3 : 2);
    EXPECT_EQ(v.audio_codec_type.value, audio.empty() ? 0 : 13);
    EXPECT_EQ(v.container_type.value, 4);
    // AVC takes its bit rate from the maker's profile only; MPEG-4 Visual from its decoder configuration.
    if (video->at("codec_name") == "h264") {
      EXPECT_EQ(v.video_bitrate.value, 0);
    } else {
      EXPECT_EQ(v.video_bitrate.value, Number(*video, "bit_rate") / 1000);
    }
    EXPECT_EQ(result->status.value, recipe.status == 2 ? 1 : 2);  // the record's 1 playable, 2 not
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(result->size.value, st.st_size);
    // Title: the base name.
    std::string base = std::string(recipe.name).substr(0, std::string(recipe.name).rfind('.'));
    ASSERT_NE(result->title.data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result->title.data)), base);
    // Duration: with a playable movie the longest playable stream at the movie's 1000 Hz.
    if (recipe.status == 2) {
      int64_t longest = 0;
      for (const Fields& s : streams) {
        std::string tb = s.count("time_base") ? s.at("time_base") : "1/1";
        int64_t den = std::stoll(tb.substr(tb.find('/') + 1));
        bool counted = &s == video || (!audio.empty() && &s == audio[0]);
        if (!counted) continue;
        auto ms =
            static_cast<int64_t>(1000.0 / static_cast<double>(den) * static_cast<double>(Number(s, "duration_ts")));
        longest = std::max(longest, ms);
      }
      EXPECT_EQ(v.duration.value, longest);
    }
    MetaGenExportReleaseMetadata(result);

    // Profile, level and audio facts through the promoter's own rows.
    Captured rows;
    ASSERT_EQ(RunPromoter(path, &rows), 0u);
    const auto& videoRow = rows.rows["tbl_Video"].at(0);
    int64_t type = 0, level = 0;
    ExpectedProfile(*video, &type, &level);
    EXPECT_EQ(Int(videoRow, "profile_type"), type);
    EXPECT_EQ(Int(videoRow, "profile_level"), level);
    int64_t channels = audio.empty() ? 0 : Number(*audio[0], "channels");
    EXPECT_EQ(Int(videoRow, "audio_channel_type"), channels == 2 ? 2 : channels == 6 ? 9 : 0);
    EXPECT_EQ(Int(videoRow, "cci"), -1);
    EXPECT_EQ(rows.rows["tbl_Title"].back().at("language_ext"), "DEFAULT");

    // Rotation on the context, from the display matrix ffprobe reports.
    iVideoContent* content = nullptr;
    ASSERT_EQ(VideoParserCreate(path.c_str(), &content), 0u);
    meta_gen::VideoPromoterContext ctx;
    ctx.content = content;
    ASSERT_NE(content->GetProfiler(&ctx.profiler), VP_E_NOTSUPPORTED);
    ASSERT_EQ(ctx.profiler->GetMovieInfo(&ctx.movieInfo), 0u);
    meta_gen::VideoReadVideoStream(&ctx);
    int64_t probeRotation = Number(*video, "rotation");
    int expected = probeRotation == -1 ? 0 : static_cast<int>((360 - probeRotation) % 360);
    if (probeRotation == -1) expected = 0;
    EXPECT_EQ(ctx.rotation, expected) << "ffprobe rotation " << probeRotation;
    ctx.profiler = nullptr;
    ctx.movieInfo = nullptr;
    meta_gen::VideoPromoterFinish(&ctx);
  }
}

TEST_F(VideoMetadataTest, KindFourReportsTheOrientationOnlyForConsoleRecordings) {
  if (VideoSet().count("rotated90.mp4") == 0) GTEST_SKIP() << "ffmpeg missing";
  // A plain file carries no movie-profile entry, so kind 4 refuses it.
  MetadataResult* result = nullptr;
  EXPECT_EQ(MetaGenExportGetMetadata(VideoSet().at("rotated90.mp4").c_str(), 4, &result), 2);
  if (result != nullptr) MetaGenExportReleaseMetadata(result);
}

// The demuxer's blocks come from the retriever's kept buffers: after the first video they are
// handed back, and every later video reads into them instead of into memory fresh from the system.
TEST_F(VideoMetadataTest, TheReadBuffersOfOneVideoServeTheNext) {
  if (VideoSet().count("baseline30.mp4") == 0 || VideoSet().count("no-audio.mp4") == 0)
    GTEST_SKIP() << "ffmpeg missing";
  SysIoKeptBuffers& kept = MetaGenGetAnalyzer()->keptBuffers();
  std::vector<size_t> counts;
  for (const char* name : {"baseline30.mp4", "no-audio.mp4", "baseline30.mp4"}) {
    MetadataResult* result = nullptr;
    ASSERT_EQ(MetaGenExportGetMetadata(VideoSet().at(name).c_str(), 3, &result), 0) << name;
    ASSERT_NE(result, nullptr);
    EXPECT_GT(result->video->width.value, 0) << name;
    MetaGenExportReleaseMetadata(result);
    counts.push_back(kept.KeptCount());
  }
  EXPECT_GE(counts[0], kVpBlockCount);
  EXPECT_EQ(counts[1], counts[0]);
  EXPECT_EQ(counts[2], counts[0]);
}

TEST_F(VideoMetadataTest, SidecarPicturesAreFoundInAnyLetterCase) {
  if (VideoSet().count("baseline30.mp4") == 0) GTEST_SKIP() << "ffmpeg missing";
  auto folder = TempFolder::Path() / "sidecar";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* picture;
    bool found;
  } cases[] = {{"clip.jpg", true}, {"clip.THM", true}, {"clip.Jpg", true}, {"clip.png", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string video = (folder / "clip.mp4").string();
    std::filesystem::copy_file(VideoSet().at("baseline30.mp4"), video);
    WriteFile((folder / c.picture).string(), std::vector<uint8_t>(1234, 0xFF));
    Captured rows;
    ASSERT_EQ(RunPromoter(video, &rows), 0u);
    const auto& content = rows.rows["tbl_VPContent"].at(0);
    if (c.found) {
      EXPECT_EQ(content.at("icon_path"), (folder / c.picture).string());
      EXPECT_EQ(Int(content, "icon_size"), 1234);
    } else {
      EXPECT_EQ(content.at("icon_path"), "");
      EXPECT_EQ(Int(content, "icon_size"), 0);
    }
  }
}

// Copies a file and patches bytes at the first match of a marker.
std::string Patched(const std::string& from, const std::string& name, const std::string& marker, size_t offset,
                    const std::vector<uint8_t>& bytes, size_t truncate = 0) {
  std::vector<uint8_t> data = ReadWholeFile(from);
  // Compared as bytes: a char of 0x80 or more is negative and would never match.
  const std::vector<uint8_t> pattern(marker.begin(), marker.end());
  auto at = std::search(data.begin(), data.end(), pattern.begin(), pattern.end());
  if (at == data.end()) return {};
  size_t position = static_cast<size_t>(at - data.begin()) + offset;
  for (size_t i = 0; i < bytes.size(); ++i) data[position + i] = bytes[i];
  if (truncate != 0) data.resize(position - offset + truncate);
  return WriteFile((TempFolder::Path() / name).string(), data);
}

TEST_F(VideoMetadataTest, DamagedAndSharedFilesGiveACleanResult) {
  // The exact answer of each: 0 with a row (and its status where one is given), or 2 for a file
  // that is no video the engine reads.
  struct Case {
    std::string path;
    int answer;
    int status;  // -1: not checked
  };
  std::vector<Case> cases;
  if (VideoSet().count("baseline30.mp4")) {
    const std::string& good = VideoSet().at("baseline30.mp4");
    // mdhd: type, version/flags, two times, then the time scale.
    cases.push_back({Patched(good, "mdhd-timescale-0.mp4", "mdhd", 16, {0, 0, 0, 0}), 0, 2});  // not playable
    cases.push_back({Patched(good, "truncated-moov.mp4", "moov", 0, {}, 300), 0, 2});
  }
  if (VideoSet().count("mpeg4-simple.mp4")) {
    // The decoder-specific info shrunk to 2 bytes (tag 5, length 2).
    cases.push_back({Patched(VideoSet().at("mpeg4-simple.mp4"), "visual-config-2-bytes.mp4",
                             std::string("\x05\x80\x80\x80", 4), 4, {2}),
                     0, -1});
  }
  const std::filesystem::path shared = std::filesystem::path(QLN_TESTDATA_DIR) / "taglib";
  if (std::filesystem::is_directory(shared)) {
    cases.push_back({(shared / "64bit.mp4").string(), 2, -1});
    cases.push_back({(shared / "blank_video.m4v").string(), 0, -1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(std::filesystem::exists(c.path)) << "the damaged copy was not made";
    MetadataResult* result = nullptr;
    const int answer = MetaGenExportGetMetadata(c.path.c_str(), 3, &result);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(result != nullptr, answer == 0);
    if (result != nullptr && c.status >= 0) {
      EXPECT_EQ(result->status.value, c.status);
    }
    if (result != nullptr) MetaGenExportReleaseMetadata(result);
  }
}

// ---- Maker files ------------------------------------------------------------------
//
// An ffmpeg movie (moov last) rewritten with the box writer: the maker's brand, the
// profile boxes, movie-level MTDT entries (titles in two languages), MTSM picture tables
// over pictures held in an MTSD box, and optionally a thumbnail track.

std::vector<uint8_t> Utf16Be(const std::string& ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) out.insert(out.end(), {0, static_cast<uint8_t>(c)});
  return out;
}

std::vector<uint8_t> Utf8(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// One PNG picture made by ffmpeg, once per size.
std::vector<uint8_t> TestPicture(int width, int height) {
  static std::map<int, std::vector<uint8_t>> made;
  int key = width * 10000 + height;
  if (made.count(key)) return made[key];
  std::string out = (TempFolder::Path() / ("picture-" + std::to_string(key) + ".png")).string();
  bool ok = false;
  RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
              "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v", "1", out},
             &ok);
  made[key] = ok ? ReadWholeFile(out) : std::vector<uint8_t>();
  return made[key];
}

// What the writer put in a maker file: the oracle of the maker table.
struct MakerFile {
  std::string path;
  std::string titleJpn, titleEng, profile, description, copyright, genre, recorded, station;
  uint32_t videoKbps = 768;
  bool mtsmThumbnails = true;
  uint64_t bigOffset = 0, bigSize = 0;      // 320x240 in the MTSM tables
  uint64_t smallOffset = 0, smallSize = 0;  // 160x120 in the MTSM tables
  uint64_t trackOffset = 0, trackSize = 0;  // 96x64, the thumbnail track's sample
  std::vector<uint8_t> episode;             // the episode entry's bytes
};

struct TopLevelBox {
  std::string type;
  size_t offset, size;
};

std::vector<TopLevelBox> TopLevelBoxes(const std::vector<uint8_t>& data) {
  std::vector<TopLevelBox> boxes;
  for (size_t at = 0; at + 8 <= data.size();) {
    size_t size = (size_t(data[at]) << 24) | (size_t(data[at + 1]) << 16) | (size_t(data[at + 2]) << 8) | data[at + 3];
    if (size < 8 || at + size > data.size()) break;
    boxes.push_back({std::string(reinterpret_cast<const char*>(&data[at + 4]), 4), at, size});
    at += size;
  }
  return boxes;
}

// Rewrites an ffmpeg movie as a maker file (empty path when it has no moov). The old moov
// becomes a free box and the new one goes to the end, so no chunk offset moves.
MakerFile WriteMakerFile(const std::string& from, const std::string& name, bool mtsmThumbnails,
                         std::vector<uint8_t> episode = {0, 0, 0, 7}) {
  MakerFile file;
  file.titleJpn = "Hanami";
  file.titleEng = "Cherry blossoms";
  file.profile = "TKR-AVC-QVGA";
  file.description = "Walk along the river";
  file.copyright = "(c) Quillon tests";
  file.genre = "Travel";
  file.recorded = "2014-05-06 07:08:09";
  file.station = "QLN-TV";
  file.mtsmThumbnails = mtsmThumbnails;
  file.episode = episode;
  std::vector<uint8_t> data = ReadWholeFile(from);
  std::vector<TopLevelBox> boxes = TopLevelBoxes(data);
  auto moov = std::find_if(boxes.begin(), boxes.end(), [](const TopLevelBox& box) { return box.type == "moov"; });
  if (boxes.empty() || boxes.front().type != "ftyp" || moov == boxes.end()) return file;
  std::vector<uint8_t> big = TestPicture(320, 240), small = TestPicture(160, 120), track = TestPicture(96, 64);
  if (big.empty() || small.empty() || track.empty()) return file;

  // The maker's brand as the major brand (same size, nothing moves).
  std::memcpy(&data[boxes.front().offset + 8], "TKRA", 4);
  std::vector<uint8_t> moovPayload(data.begin() + static_cast<std::ptrdiff_t>(moov->offset + 8),
                                   data.begin() + static_cast<std::ptrdiff_t>(moov->offset + moov->size));
  std::memcpy(&data[moov->offset + 4], "free", 4);

  // The pictures go into an MTSD box after the media.
  const uint64_t mtsdAt = data.size();
  const uint64_t mtsdContent = 24;
  auto mtsd = MakerUuid("MTSD", Cat({big, small, track}));
  file.bigOffset = mtsdAt + mtsdContent;
  file.bigSize = big.size();
  file.smallOffset = file.bigOffset + big.size();
  file.smallSize = small.size();
  file.trackOffset = file.smallOffset + small.size();
  file.trackSize = track.size();

  std::string date = file.recorded;
  date[4] = date[7] = ':';
  std::vector<std::vector<uint8_t>> entries = {
      MtdtEntry(1, kLanguageJpn, 1, Utf16Be(file.titleJpn)),
      MtdtEntry(1, kLanguageEng, 2, Utf8(file.titleEng)),
      MtdtEntry(0x23050101, kLanguageUnd, 1, Utf16Be(file.profile)),
      MtdtEntry(0x23050103, kLanguageUnd, 1, Utf16Be("1")),
      MtdtEntry(6, kLanguageEng, 2, Utf8(file.description)),
      MtdtEntry(2561, kLanguageEng, 1, Utf16Be(file.copyright)),
      MtdtEntry(14, kLanguageEng, 2, Utf8(file.genre)),
      MtdtEntry(3, kLanguageUnd, 1, Utf16Be(date)),
      MtdtEntry(0xA02, kLanguageUnd, 2, Utf8("12")),
      MtdtEntry(2571, kLanguageUnd, 0, episode),
      MtdtEntry(2570, kLanguageUnd, 0, {0, 0, 0, 2}),
      MtdtEntry(1025, kLanguageEng, 2, Utf8(file.station)),
  };
  if (mtsmThumbnails) {
    // Thumbnail references: mode 0 (the largest that fits), two items {table id, picture, 0}.
    entries.push_back(MtdtEntry(2564, kLanguageEng, 257,
                                Bytes().U32(0).U32(0).U32(2).U32(11).U32(1).U32(0).U32(12).U32(1).U32(0).data()));
  }
  std::vector<uint8_t> mtdtEntries;
  for (const auto& entry : entries) mtdtEntries.insert(mtdtEntries.end(), entry.begin(), entry.end());
  auto usmt = MakerUuid(
      "USMT",
      Cat({Mtdt(static_cast<uint16_t>(entries.size()), mtdtEntries),
           PictureTable(11, {{1, uint32_t(mtsdContent), uint32_t(big.size())}}, 0, 0, 320, 240),
           PictureTable(12, {{1, uint32_t(mtsdContent + big.size()), uint32_t(small.size())}}, 0, 0, 160, 120)}));

  // The thumbnail track: one picture sample, marked by its own type-10 entry (value 2).
  auto stbl = Cat({Stsd({VisualEntry("PNG ", {}, 96, 64)}, 1), Table("stts", {{1, 1000}}), Table("stsc", {{1, 1, 1}}),
                   Stsz(0, {uint32_t(track.size())}), Table("stco", {{uint32_t(file.trackOffset)}})});
  auto trackUsmt = MakerUuid("USMT", Mtdt(1, MtdtEntry(10, kLanguageUnd, 0, {0, 0, 0, 2, 0, 0, 0, 0})));
  auto thumbnailTrak = Trak(3, "vide", stbl, 1000, 1000, trackUsmt);

  auto newMoov = Box("moov", Cat({moovPayload, usmt, thumbnailTrak}));

  // Profile boxes: the file profile's flag, the video bit rate of track 1, stereo flag of track 2.
  auto fprf = FullBox("FPRF", 0, Bytes().U32(0x01000000).U32(0).data());
  Bytes vprf;
  for (uint32_t v : {1u, 0u, 0u, 0u, file.videoKbps, 0u, 0u, 0u, 0u, 0u}) vprf.U32(v);
  Bytes aprf;
  for (uint32_t v : {2u, 0u, 0u, 4u, 0u, 0u, 0u, 0u}) aprf.U32(v);
  auto prof = MakerUuid("PROF", Cat({Bytes().U32(0).U32(3).data(), fprf, FullBox("VPRF", 0, vprf.data()),
                                     FullBox("APRF", 0, aprf.data())}));
  file.path = WriteFile(name, Cat({data, mtsd, newMoov, prof}));
  return file;
}

const std::vector<MakerFile>& MakerFiles() {
  static const std::vector<MakerFile> files = [] {
    std::vector<MakerFile> made;
    if (VideoSet().count("baseline30.mp4") == 0 || VideoSet().count("rotated90.mp4") == 0) return made;
    made.push_back(WriteMakerFile(VideoSet().at("baseline30.mp4"), "maker.mp4", true));
    made.push_back(WriteMakerFile(VideoSet().at("baseline30.mp4"), "maker-thumbnail-track.mp4", false));
    // A 2-byte episode number: the missing bytes read as 0.
    made.push_back(WriteMakerFile(VideoSet().at("rotated90.mp4"), "short-number-entry.mp4", true, {0x01, 0x02}));
    for (const MakerFile& file : made) {
      if (file.path.empty()) return std::vector<MakerFile>();
    }
    return made;
  }();
  return files;
}

std::string Cell(const std::map<std::string, std::string>& row, const std::string& name) {
  auto found = row.find(name);
  return found == row.end() ? std::string() : found->second;
}

std::string Text(const MetadataText& text) {
  return text.data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text.data));
}

TEST_F(VideoMetadataTest, MakerFilesGiveTheWritersEntriesInKindsThreeAndFour) {
  if (MakerFiles().empty()) GTEST_SKIP() << "ffmpeg missing";
  for (const MakerFile& file : MakerFiles()) {
    SCOPED_TRACE(file.path);
    const bool rotated = file.path.find("short-number") != std::string::npos;
    int32_t episode = 0;
    for (size_t i = 0; i < 4; ++i) episode = (episode << 8) | (i < file.episode.size() ? file.episode[i] : 0);

    // Kind 3: the English title (the system language), the maker's bit rate, the thumbnail.
    MetadataResult* result = nullptr;
    ASSERT_EQ(MetaGenExportGetMetadata(file.path.c_str(), 3, &result), 0);
    ASSERT_NE(result->video, nullptr);
    ASSERT_NE(result->icon, nullptr);
    EXPECT_EQ(Text(result->title), file.titleEng);
    EXPECT_EQ(result->status.value, 1);
    EXPECT_EQ(result->video->video_bitrate.value, static_cast<int32_t>(file.videoKbps));
    EXPECT_EQ(Text(result->released_date), file.recorded);
    EXPECT_EQ(result->video->parental_level.value, 5);
    EXPECT_EQ(Text(result->video->description), file.description);
    EXPECT_EQ(Text(result->video->copyright), file.copyright);
    EXPECT_EQ(Text(result->icon->path), file.path);
    if (file.mtsmThumbnails) {
      EXPECT_EQ(result->icon->offset.value, static_cast<int64_t>(file.bigOffset));
      EXPECT_EQ(result->icon->size.value, static_cast<int64_t>(file.bigSize));
      EXPECT_EQ(result->icon->width.value, 320);
      EXPECT_EQ(result->icon->height.value, 240);
    } else {
      EXPECT_EQ(result->icon->offset.value, static_cast<int64_t>(file.trackOffset));
      EXPECT_EQ(result->icon->size.value, static_cast<int64_t>(file.trackSize));
      EXPECT_EQ(result->icon->width.value, 96);
      EXPECT_EQ(result->icon->height.value, 64);
    }
    EXPECT_EQ(result->video->orientation_type.value, 0) << "orientation only with kind 4";
    MetaGenExportReleaseMetadata(result);

    // The promoter's rows: both titles with their languages, genre, stereo flag, episode.
    Captured rows;
    ASSERT_EQ(RunPromoter(file.path, &rows), 0u);
    const auto& titles = rows.rows["tbl_Title"];
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[0].at("title"), file.titleJpn);
    EXPECT_EQ(titles[0].at("language_ext"), "jpn");
    EXPECT_EQ(Int(titles[0], "language_type"), 1);
    EXPECT_EQ(titles[1].at("title"), file.titleEng);
    EXPECT_EQ(titles[1].at("language_ext"), "eng");
    EXPECT_EQ(Int(titles[1], "language_type"), 2);
    EXPECT_EQ(titles[2].at("language_ext"), "DEFAULT");
    const auto& content = rows.rows["tbl_VPContent"].at(0);
    EXPECT_EQ(content.at("genre"), file.genre + std::string(1, '\0'));
    EXPECT_EQ(Cell(content, "icon_protect"), file.mtsmThumbnails ? "" : "MGV") << "the file profile's flag";
    const auto& video = rows.rows["tbl_Video"].at(0);
    EXPECT_EQ(Int(video, "audio_channel_type"), 3) << "stereo with the audio profile's flag";
    EXPECT_EQ(Int(video, "episode_num"), episode);
    EXPECT_EQ(Int(video, "season_num"), 2);
    EXPECT_EQ(Cell(video, "broadcast_station"), file.station + std::string(1, '\0'));

    // Kind 4: the console's view, with the recording date, profile text and orientation.
    ASSERT_EQ(MetaGenExportGetMetadata(file.path.c_str(), 4, &result), 0);
    EXPECT_EQ(Text(result->title), file.titleEng);
    std::string recorded = file.recorded;
    recorded[10] = 'T';
    EXPECT_EQ(Text(result->created_time), recorded);
    EXPECT_EQ(Text(result->video->tarq_movie_profile), file.profile);
    EXPECT_EQ(result->video->orientation_type.value, rotated ? 6 : 1);
    EXPECT_EQ(result->video->width.value, 320);
    EXPECT_EQ(result->video->height.value, 240);
    MetaGenExportReleaseMetadata(result);

    // Option 3's icon rows: only the 160x120 picture, as a console thumbnail.
    Captured console;
    ASSERT_EQ(RunPromoter(file.path, &console, 3), 0u);
    const auto& consoleContent = console.rows["tbl_VPContent"].at(0);
    EXPECT_EQ(Int(consoleContent, "image_source_type"), 1);
    const auto& icons = console.rows["tbl_Icon"];
    if (file.mtsmThumbnails) {
      ASSERT_EQ(icons.size(), 1u);
      EXPECT_EQ(Int(icons[0], "width"), 160);
      EXPECT_EQ(Int(icons[0], "height"), 120);
      EXPECT_EQ(Int(icons[0], "offset"), static_cast<int64_t>(file.smallOffset));
      EXPECT_EQ(Int(icons[0], "size"), static_cast<int64_t>(file.smallSize));
      EXPECT_EQ(Int(icons[0], "codec_type"), 18);
      EXPECT_EQ(Int(icons[0], "data_type"), 3);
      EXPECT_EQ(Int(icons[0], "language_type"), 2);
      EXPECT_EQ(icons[0].at("path"), file.path);
    } else {
      EXPECT_TRUE(icons.empty());
    }
  }
}

TEST(VideoParserTest, NinetyKilohertzTicksMultiplyBeforeDividing) {
  uint64_t ticks = 0;
  EXPECT_FALSE(VideoTicksAt90kHz(1000, 0, &ticks));
  ASSERT_TRUE(VideoTicksAt90kHz(1001, 30000, &ticks));
  EXPECT_EQ(ticks, 3003u);  // 90000 / 30000 = 3 exactly
  ASSERT_TRUE(VideoTicksAt90kHz(44100, 44100, &ticks));
  EXPECT_EQ(ticks, 90000u);  // 90000 / 44100 truncated first would give 88200
  ASSERT_TRUE(VideoTicksAt90kHz(0x7FFFFFFFull, 90000, &ticks));
  EXPECT_EQ(ticks, 0x7FFFFFFFu);
}

TEST(VideoParserTest, HeaderReadersHandleTheirEdgeCases) {
  VideoVisualProfile visual{0x55};
  const uint8_t vos[] = {0, 0, 1, 0xB0, 0xF3};
  EXPECT_EQ(VideoReadVisualProfile(2, vos, &visual), -1);
  EXPECT_EQ(visual.profileAndLevel, 0);
  EXPECT_EQ(VideoReadVisualProfile(5, vos, &visual), 0);
  EXPECT_EQ(visual.profileAndLevel, 0xF3);

  VideoAacConfig aac{};
  const uint8_t lc[] = {0x12, 0x10};
  ASSERT_EQ(VideoReadAacConfig(2, lc, &aac), 0);
  EXPECT_EQ(aac.audioObjectType, 2);
  EXPECT_EQ(aac.samplingFrequencyIndex, 4);
  EXPECT_EQ(aac.channelConfiguration, 2);
  EXPECT_EQ(aac.sbrPresent, 0);

  // Signed Exp-Golomb 1, 2, 3, 4: 010 011 00100 00101.
  const uint8_t golomb[] = {0x4C, 0x85, 0x00};
  VideoBitReader reader;
  ASSERT_EQ(VideoBitReaderInit(&reader, golomb, 3), 0);
  int32_t values[4];
  for (int32_t& value : values) ASSERT_EQ(VideoBitReaderSe(&reader, &value), 0);
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(values[1], -1);
  EXPECT_EQ(values[2], 2);
  EXPECT_EQ(values[3], -2);

  // 00 00 03 01: the 0x03 is dropped.
  const uint8_t emulation[] = {0x00, 0x00, 0x03, 0x01};
  ASSERT_EQ(VideoBitReaderInit(&reader, emulation, 4), 0);
  uint32_t word = 0;
  ASSERT_EQ(VideoBitReaderRead(&reader, 24, &word, 32), 0);
  EXPECT_EQ(word, 0x000001u);
}

TEST(VideoParserTest, DateTextsAreCheckedAsCompletedUtcTimes) {
  for (const char* good : {"2014", "2014-05", "2014-05-06", "2014-05-06T07:08:09"}) {
    EXPECT_TRUE(meta_gen::VideoCheckDateText(static_cast<uint32_t>(std::strlen(good)), good)) << good;
  }
  for (const char* bad : {"2014-05-06 07:08:09", "2014-05-06T07:08:09:00", "2014-05-06T07:08"}) {
    EXPECT_FALSE(meta_gen::VideoCheckDateText(static_cast<uint32_t>(std::strlen(bad)), bad)) << bad;
  }
}

// Puts the folder's modification time at the given second.
void SetModified(const std::filesystem::path& folder, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0) << folder;
}

// While it lives, a folder just made or changed counts as left alone long enough to keep its
// listing: its change time cannot be put into the past.
class ListingClockAhead {
 public:
  ListingClockAhead() { VideoSetListingClockAheadForTesting(60); }
  ~ListingClockAhead() { VideoSetListingClockAheadForTesting(0); }
  ListingClockAhead(const ListingClockAhead&) = delete;
  ListingClockAhead& operator=(const ListingClockAhead&) = delete;
};

// Waits until the clock the kernel stamps changes with has passed the folder's change time, so that
// its next change gets a change time of its own, as a folder left alone for seconds does.
void WaitForClockPastChange(const std::filesystem::path& folder) {
  struct stat info;
  ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
  timespec now;
  do {
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
  } while (now.tv_sec < info.st_ctim.tv_sec ||
           (now.tv_sec == info.st_ctim.tv_sec && now.tv_nsec <= info.st_ctim.tv_nsec));
}

TEST(VideoParserTest, SidecarsMatchTheirSuffixInAnyCaseInTheOrderGiven) {
  const std::filesystem::path folder = TempFolder::Path() / "sidecar-names";
  struct Case {
    std::vector<std::string> present;
    std::vector<const char*> suffixes;
    const char* expected;  // empty: none found
  } cases[] = {
      {{"clip.tHm"}, {".THM", ".JPG"}, "clip.tHm"},
      {{"clip.jPg", "clip.Thm"}, {".THM", ".JPG"}, "clip.Thm"},
      {{"clip.jPg", "clip.Thm"}, {".jpg", ".JPG", ".thm", ".THM"}, "clip.jPg"},
      {{"clip.Thm", "clip.JPG"}, {".THM", ".JPG"}, "clip.JPG"},  // an exact spelling comes first
      {{"CLIP.thm", "clip.thm.x", "clipa.thm"}, {".THM", ".JPG"}, ""},
      {{"clip.$gl"}, {".$GL"}, "clip.$gl"},
      {{"clip.Sidecar"}, {".SIDECAR"}, "clip.Sidecar"},  // a long suffix still matches
      {{"clip.sidecarx"}, {".SIDECAR"}, ""},
  };
  // A small folder is listed; in a large one the spellings are tried by name; a folder left alone
  // for a while is answered from its kept listing.
  for (const bool settled : {false, true}) {
    std::optional<ListingClockAhead> ahead;
    if (settled) ahead.emplace();
    for (const bool crowded : {false, true}) {
      for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        for (const std::string& name : c.present) WriteFile((folder / name).string(), {1, 2, 3});
        for (int pad = 0; crowded && pad < 1000; ++pad)
          WriteFile((folder / ("pad" + std::to_string(pad))).string(), {});
        // A time of its own for each case: the folder made again may get the same inode.
        if (settled) SetModified(folder, 1000000000 + static_cast<time_t>(i) * 10 + (crowded ? 1 : 0));
        const std::string stem = (folder / "clip").string();
        // Twice: the second lookup in a settled folder reads the kept listing.
        for (int lookup = 0; lookup < 2; ++lookup) {
          std::string found;
          switch (c.suffixes.size()) {
            case 1: found = VideoFindSidecar(stem, {c.suffixes[0]}); break;
            case 2: found = VideoFindSidecar(stem, {c.suffixes[0], c.suffixes[1]}); break;
            default:
              found = VideoFindSidecar(stem, {c.suffixes[0], c.suffixes[1], c.suffixes[2], c.suffixes[3]});
              break;
          }
          EXPECT_EQ(found, *c.expected ? (folder / c.expected).string() : std::string())
              << "case " << i << (crowded ? " in a large folder" : "") << (settled ? ", settled" : "") << ", lookup "
              << lookup;
        }
      }
    }
  }
}

// A sidecar added or removed after a lookup in the same folder is seen by the next lookup, also when
// the folder's time does not move on (a change within one tick of a coarse timestamp).
TEST(VideoParserTest, ASidecarAddedOrRemovedAfterALookupIsSeenByTheNext) {
  const std::filesystem::path folder = TempFolder::Path() / "sidecar-changes";
  struct Case {
    bool settled;   // the folder's time is long past when first looked in
    bool adding;    // else the sidecar is there first and is removed
    bool sameTime;  // the folder's time is put back to what the first lookup saw
  } cases[] = {
      {true, true, false},
      {true, false, false},
      {false, true, true},
      {false, false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (int pad = 0; pad < 20; ++pad) WriteFile((folder / ("clip" + std::to_string(pad) + ".mp4")).string(), {});
    const std::filesystem::path sidecar = folder / "clip7.Thm";
    if (!c.adding) WriteFile(sidecar.string(), {1});
    std::optional<ListingClockAhead> ahead;
    if (c.settled) {
      SetModified(folder, 1000000000 + static_cast<time_t>(i));
      ahead.emplace();
    }
    struct stat before;
    ASSERT_EQ(stat(folder.c_str(), &before), 0);
    const std::string stem = (folder / "clip7").string();
    const std::string present = sidecar.string();
    EXPECT_EQ(VideoFindSidecar(stem, {".THM", ".JPG"}), c.adding ? "" : present) << "case " << i;
    if (c.adding) {
      WriteFile(sidecar.string(), {1});
    } else {
      std::filesystem::remove(sidecar);
    }
    if (c.sameTime) {
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    }
    EXPECT_EQ(VideoFindSidecar(stem, {".THM", ".JPG"}), c.adding ? present : "") << "case " << i;
  }
}

// Bounds the kept listings while it lives (0: the default), so that a folder of a few dozen names
// can be too large to keep.
class KeptListingBytes {
 public:
  explicit KeptListingBytes(size_t bytes) { VideoSetKeptListingBytesForTesting(bytes); }
  ~KeptListingBytes() { VideoSetKeptListingBytesForTesting(0); }
  KeptListingBytes(const KeptListingBytes&) = delete;
  KeptListingBytes& operator=(const KeptListingBytes&) = delete;
};

// Room for about 40 short names: a folder with the pads below is too large, one without them fits.
constexpr size_t kSmallKeptBytes = 1024;
constexpr int kPads = 40;

std::string PadName(int pad, bool endings) {
  return "pad-" + std::to_string(pad) + "-of-a-folder-too-large-to-keep" + (endings ? ".e" + std::to_string(pad) : "");
}

// endings: each pad with an ending of its own, more than are remembered of a folder too large to keep.
void Pad(const std::filesystem::path& folder, bool endings = false) {
  for (int pad = 0; pad < kPads; ++pad) WriteFile((folder / PadName(pad, endings)).string(), {});
}

// More settled folders than are kept listed, some of them too large to keep, looked in from several
// threads at once: listings are made, searched and dropped, and large folders remembered, while
// other threads search theirs.
TEST(VideoParserTest, ThreadsLookingInManyFoldersAtOnceEachFindTheirOwnSidecar) {
  constexpr int kFolders = 12;
  constexpr int kThreads = 4;
  std::vector<std::filesystem::path> folders;
  for (int f = 0; f < kFolders; ++f) {
    folders.push_back(TempFolder::Path() / ("sidecar-threads-" + std::to_string(f)));
    std::filesystem::remove_all(folders.back());
    std::filesystem::create_directories(folders.back());
    for (int pad = 0; pad < 30; ++pad) WriteFile((folders.back() / ("v" + std::to_string(pad) + ".mp4")).string(), {});
    if (f % 2 == 0) WriteFile((folders.back() / "v3.tHM").string(), {1});
    if (f % 3 == 1) Pad(folders.back());
    SetModified(folders.back(), 1100000000 + f);
  }
  const ListingClockAhead ahead;
  // Every folder fits the default; the small bound leaves a third of them too large.
  for (const size_t keptBytes : {size_t{0}, kSmallKeptBytes}) {
    const KeptListingBytes kept(keptBytes);
    std::vector<std::string> wrong[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 50; ++round) {
          for (int i = 0; i < kFolders; ++i) {
            const int f = (i * (t + 1) + round) % kFolders;
            const std::string found = VideoFindSidecar((folders[f] / "v3").string(), {".THM", ".JPG"});
            const std::string expected = f % 2 == 0 ? (folders[f] / "v3.tHM").string() : std::string();
            if (found != expected) wrong[t].push_back(std::to_string(f) + ": '" + found + "'");
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_TRUE(wrong[t].empty()) << "kept bytes " << keptBytes << ", thread " << t << ", folder "
                                    << wrong[t].front();
    }
  }
}

std::string Lookup(const std::string& stem, const std::vector<const char*>& suffixes) {
  switch (suffixes.size()) {
    case 1: return VideoFindSidecar(stem, {suffixes[0]});
    case 2: return VideoFindSidecar(stem, {suffixes[0], suffixes[1]});
    default: return VideoFindSidecar(stem, {suffixes[0], suffixes[1], suffixes[2], suffixes[3]});
  }
}

// The sidecar names tried for a video, in several letter cases at once: a folder too large to keep,
// whose names are tried one by one (those whose endings it holds, or all of them when it holds
// too many endings), gives the sidecar that a listing of it gives.
TEST(VideoParserTest, AFolderTooLargeToKeepGivesTheSidecarsItsListingGives) {
  const std::filesystem::path folder = TempFolder::Path() / "sidecar-too-large";
  const std::vector<const char*> reader = {".THM", ".JPG"};
  const std::vector<const char*> promoter = {".jpg", ".JPG", ".thm", ".THM"};
  struct Case {
    std::vector<std::string> present;
    std::vector<const char*> suffixes;
    const char* expected;  // empty: none found
  } cases[] = {
      {{"clip.thm", "clip.Thm", "clip.tHm", "clip.thM", "clip.THm", "clip.ThM", "clip.tHM"}, reader, "clip.thm"},
      {{"clip.tHM", "clip.THm", "clip.ThM"}, reader, "clip.THm"},
      {{"clip.Thm", "clip.tHm"}, reader, "clip.Thm"},
      {{"clip.jpG", "clip.Jpg", "clip.JPg"}, reader, "clip.Jpg"},
      {{"clip.thm", "clip.JPG"}, reader, "clip.JPG"},  // an exact spelling comes first
      {{"clip.JpG", "clip.jPg", "clip.Thm"}, promoter, "clip.jPg"},
      {{"clip.THM", "clip.thm", "clip.Jpg"}, promoter, "clip.thm"},
      {{"clip.THm", "clip.tHm", "clip.Tpg"}, promoter, "clip.tHm"},
      {{"CLIP.thm", "Clip.JPG", "clip.thm.x", "clipx.thm", "clip.th"}, reader, ""},
      {{}, promoter, ""},
  };
  const ListingClockAhead ahead;
  for (const bool endings : {false, true}) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string where = "case " + std::to_string(i) + (endings ? " among many endings" : "");
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      for (const std::string& name : c.present) WriteFile((folder / name).string(), {1, 2, 3});
      Pad(folder, endings);
      const std::string stem = (folder / "clip").string();
      const std::string expected = *c.expected ? (folder / c.expected).string() : std::string();
      // A folder whose time is not yet past is listed for one lookup only.
      SetModified(folder, time(nullptr) + 3600);
      EXPECT_EQ(Lookup(stem, c.suffixes), expected) << where << ", listed once";
      SetModified(folder, 1200000000 + static_cast<time_t>(i) * 2 + (endings ? 1 : 0));
      EXPECT_EQ(Lookup(stem, c.suffixes), expected) << where << ", kept listing";
      const KeptListingBytes small(kSmallKeptBytes);
      // The first lookup finds the folder too large, the second remembers it so.
      for (int lookup = 0; lookup < 2; ++lookup) {
        EXPECT_EQ(Lookup(stem, c.suffixes), expected) << where << ", too large to keep, lookup " << lookup;
      }
    }
  }
}

// One listing finds the folder too large; its other videos are not listed again.
TEST(VideoParserTest, AFolderTooLargeToKeepIsListedOnceForAllItsVideos) {
  const KeptListingBytes small(kSmallKeptBytes);
  const ListingClockAhead ahead;
  const std::filesystem::path folder = TempFolder::Path() / "sidecar-listed-once";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  constexpr int kVideos = 30;
  for (int v = 0; v < kVideos; ++v) WriteFile((folder / ("v" + std::to_string(v) + ".mp4")).string(), {});
  WriteFile((folder / "v3.tHM").string(), {1});
  WriteFile((folder / "v7.jpg").string(), {1});
  Pad(folder);
  SetModified(folder, 1210000000);
  const uint64_t before = SysIoFolderListingCount();
  for (int round = 0; round < 2; ++round) {
    for (int v = 0; v < kVideos; ++v) {
      const std::string stem = (folder / ("v" + std::to_string(v))).string();
      const std::string expected = v == 3 ? stem + ".tHM" : v == 7 ? stem + ".jpg" : std::string();
      EXPECT_EQ(VideoFindSidecar(stem, {".THM", ".JPG"}), expected) << "video " << v << ", round " << round;
    }
  }
  EXPECT_EQ(SysIoFolderListingCount() - before, 1u);
}

// In a folder too large to keep, a video's lookup tries by name only the spellings that some name
// in the folder ends in, however many names it holds.
TEST(VideoParserTest, AFolderTooLargeToKeepHasOnlyTheSpellingsItsNamesEndInTried) {
  const KeptListingBytes small(kSmallKeptBytes);
  const ListingClockAhead ahead;
  const std::filesystem::path folder = TempFolder::Path() / "sidecar-endings";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  for (int v = 0; v < 30; ++v) WriteFile((folder / ("v" + std::to_string(v) + ".mp4")).string(), {});
  WriteFile((folder / "v3.jpg").string(), {1});
  Pad(folder);
  SetModified(folder, 1230000000);
  EXPECT_EQ(VideoFindSidecar((folder / "v0").string(), {".THM", ".JPG"}), "");  // finds the folder too large
  struct Case {
    const char* video;
    std::vector<const char*> suffixes;
    const char* expected;  // empty: none found
  } cases[] = {
      // Of the sixteen spellings only .jpg ends as a name in the folder does.
      {"v5", {".THM", ".JPG"}, ""},
      {"v3", {".THM", ".JPG"}, "v3.jpg"},
      {"v5", {".jpg", ".JPG", ".thm", ".THM"}, ""},
      {"v3", {".jpg", ".JPG", ".thm", ".THM"}, "v3.jpg"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string stem = (folder / c.video).string();
    const uint64_t before = SysIoPathStatCountOnThisThread();
    EXPECT_EQ(Lookup(stem, c.suffixes), *c.expected ? (folder / c.expected).string() : std::string()) << "case " << i;
    EXPECT_EQ(SysIoPathStatCountOnThisThread() - before, 1u) << "case " << i;
  }
}

// A folder remembered as too large to keep is listed again once its time moves on: when it has
// shrunk it is kept listed, else remembered anew; a sidecar added in it is found, though no name
// in the folder ended as it does before.
TEST(VideoParserTest, AFolderTooLargeToKeepIsSeenAnewWhenItChanges) {
  const KeptListingBytes small(kSmallKeptBytes);
  const ListingClockAhead ahead;
  const std::filesystem::path folder = TempFolder::Path() / "sidecar-too-large-changes";
  struct Case {
    bool largeBefore;
    bool largeAfter;
  } cases[] = {
      {true, false},  // shrinks below the bound: listed once and kept
      {false, true},  // grows past it: listed once and remembered as too large
      {true, true},   // changes and stays too large: listed once and remembered again
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (int v = 0; v < 10; ++v) WriteFile((folder / ("v" + std::to_string(v) + ".mp4")).string(), {});
    if (c.largeBefore) Pad(folder);
    SetModified(folder, 1220000000 + static_cast<time_t>(i) * 10);
    const std::string stem = (folder / "v4").string();
    for (int lookup = 0; lookup < 3; ++lookup) {
      EXPECT_EQ(VideoFindSidecar(stem, {".THM", ".JPG"}), "") << "case " << i << ", lookup " << lookup;
    }
    WriteFile((folder / "v4.Jpg").string(), {1});
    if (c.largeBefore && !c.largeAfter) {
      for (int pad = 0; pad < kPads; ++pad) std::filesystem::remove(folder / PadName(pad, false));
    }
    if (!c.largeBefore && c.largeAfter) Pad(folder);
    SetModified(folder, 1220000000 + static_cast<time_t>(i) * 10 + 1);
    const uint64_t listings = SysIoFolderListingCount();
    for (int lookup = 0; lookup < 3; ++lookup) {
      EXPECT_EQ(VideoFindSidecar(stem, {".THM", ".JPG"}), stem + ".Jpg") << "case " << i << ", lookup " << lookup;
    }
    EXPECT_EQ(SysIoFolderListingCount() - listings, 1u) << "case " << i;
  }
}

// Two lookups of a video without a sidecar in a settled folder: the folder is listed for the first,
// and what is kept of it answers the second.
void ExpectListedOnceWithoutSidecar(const std::string& stem, const std::string& where) {
  const uint64_t listings = SysIoFolderListingCount();
  for (int lookup = 0; lookup < 2; ++lookup) {
    EXPECT_EQ(VideoFindSidecar(stem, {".THM", ".JPG"}), "") << where << ", lookup " << lookup;
  }
  EXPECT_EQ(SysIoFolderListingCount() - listings, 1u) << where << ": the folder's listing was not kept";
}

// A folder whose entries change while its modification time comes back to what it was (a tool that
// keeps times writes into it, or it is made anew at once and may get its old inode) is answered from
// its entries, not from what was kept of it: its listing, or what is remembered of it as too large.
TEST(VideoParserTest, AFolderWhoseTimeComesBackIsSeenAnew) {
  const std::filesystem::path folder = TempFolder::Path() / "sidecar-time-back";
  const ListingClockAhead ahead;
  const auto fill = [&folder](bool large) {
    std::filesystem::create_directories(folder);
    for (int v = 0; v < 10; ++v) WriteFile((folder / ("v" + std::to_string(v) + ".mp4")).string(), {});
    if (large) Pad(folder);
  };
  for (const bool large : {false, true}) {
    for (const bool madeAnew : {false, true}) {
      const std::string where = std::string(madeAnew ? "made anew" : "time put back") + (large ? ", too large" : "");
      const KeptListingBytes kept(large ? kSmallKeptBytes : 0);
      std::filesystem::remove_all(folder);
      fill(large);
      constexpr time_t kTime = 1240000000;
      SetModified(folder, kTime);
      struct stat before;
      ASSERT_EQ(stat(folder.c_str(), &before), 0);
      const std::string stem = (folder / "v4").string();
      ExpectListedOnceWithoutSidecar(stem, where);
      WaitForClockPastChange(folder);
      if (madeAnew) {
        std::filesystem::remove_all(folder);
        fill(large);
      }
      WriteFile(stem + ".Jpg", {1});
      SetModified(folder, kTime);
      struct stat after;
      ASSERT_EQ(stat(folder.c_str(), &after), 0);
      EXPECT_EQ(VideoFindSidecar(stem, {".THM", ".JPG"}), stem + ".Jpg")
          << where << (after.st_ino == before.st_ino ? ", same inode" : ", another inode");
      EXPECT_EQ(VideoFindSidecar(stem, {".jpg", ".JPG", ".thm", ".THM"}), stem + ".Jpg") << where;
    }
  }
}

// tar extracting a fuller archive of a folder over a partial copy puts the folder's time back to the
// archive's: the sidecar it brought is found at once.
TEST(VideoParserTest, ASidecarTarExtractsOverAPartialCopyIsFoundAtOnce) {
  bool haveTar = false;
  RunProgram({"tar", "--version"}, &haveTar);
  if (!haveTar) GTEST_SKIP() << "tar is not installed";
  const std::filesystem::path source = TempFolder::Path() / "tar-source";
  const std::filesystem::path target = TempFolder::Path() / "tar-target";
  const std::filesystem::path folder = target / "clips";
  const ListingClockAhead ahead;
  for (const bool large : {false, true}) {
    const std::string where = large ? "too large" : "kept";
    const KeptListingBytes kept(large ? kSmallKeptBytes : 0);
    std::filesystem::remove_all(source);
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(source / "clips");
    std::filesystem::create_directories(target);
    // The partial archive holds the folder and every name but the sidecar.
    std::vector<std::string> partial = {
        "tar", "-cf", (source / "partial.tar").string(), "-C", source.string(), "--no-recursion", "clips"};
    for (int v = 0; v < 10; ++v) {
      const std::string name = "clips/v" + std::to_string(v) + ".mp4";
      WriteFile((source / name).string(), {});
      partial.push_back(name);
    }
    if (large) {
      Pad(source / "clips");
      for (int pad = 0; pad < kPads; ++pad) partial.push_back("clips/" + PadName(pad, false));
    }
    WriteFile((source / "clips" / "v4.Jpg").string(), {1});
    SetModified(source / "clips", 1250000000);
    bool ok = false;
    RunProgram(partial, &ok);
    ASSERT_TRUE(ok) << where;
    RunProgram({"tar", "-cf", (source / "full.tar").string(), "-C", source.string(), "clips"}, &ok);
    ASSERT_TRUE(ok) << where;
    RunProgram({"tar", "-xf", (source / "partial.tar").string(), "-C", target.string()}, &ok);
    ASSERT_TRUE(ok) << where;
    const std::string stem = (folder / "v4").string();
    ExpectListedOnceWithoutSidecar(stem, where);
    WaitForClockPastChange(folder);
    RunProgram({"tar", "-xf", (source / "full.tar").string(), "-C", target.string()}, &ok);
    ASSERT_TRUE(ok) << where;
    struct stat after;
    ASSERT_EQ(stat(folder.c_str(), &after), 0);
    ASSERT_EQ(after.st_mtim.tv_sec, 1250000000) << where << ": tar did not put the folder's time back";
    EXPECT_EQ(VideoFindSidecar(stem, {".THM", ".JPG"}), stem + ".Jpg") << where;
  }
}

TEST(VideoParserTest, PathsSplitAndRebuildWithAnotherExtension) {
  cVideoPath path("/media/Video/clip.MP4");
  ASSERT_EQ(path.CheckValid(), 0u);
  EXPECT_STREQ(path.GetBaseName(), "clip");
  EXPECT_STREQ(path.GetExtension(), "MP4");
  EXPECT_EQ(path.GetDirectoryCount(), 2);
  std::string rebuilt;
  ASSERT_EQ(path.BuildPath(nullptr, "THM", &rebuilt), 0u);
  EXPECT_EQ(rebuilt, "/media/Video/clip.THM");
  cVideoPath url("http://host/v/a.mp4");
  EXPECT_STREQ(url.GetFullPath(), "http://host/v/a.mp4");
  EXPECT_NE(cVideoPath("/a/../b.MP4").CheckValid(), 0u);
  EXPECT_EQ(cVideoPathMgv("/X/MPE_ROOT/101AEV01/MAQ00012.MGV").GetClipNumber(), 12);
  EXPECT_EQ(cVideoPathMgv("/X/MPE_ROOT/101AEV01/MAQ00012.MGV").GetFolderNumber(), 101);
  EXPECT_NE(cVideoPathMgv("/X/MPE_ROOT/101MEV01/MAQ00012.MGV").CheckValid(), 0u);
  EXPECT_NE(cVideoPathMgv("/X/MPE_ROOT/099AEV01/MAQ00012.MGV").CheckValid(), 0u);
  EXPECT_EQ(VideoParserKindFromExtension("a.b.M4V"), 0u);
  EXPECT_EQ(VideoParserKindFromExtension("x.ets"), 1u);
  EXPECT_EQ(VideoParserKindFromExtension("movie.mpeg4"), 2u);
}

TEST(VideoParserTest, ContentsHandOutTheOperatorOfTheirContainer) {
  struct Case {
    const char* path;
    bool transportStream;
    uint32_t result;
    std::vector<std::string> related;  // the paths built from the related extensions, in order
  } cases[] = {
      {"/media/Video/clip.mp4",
       false,
       0,
       {"/media/Video/clip.THM", "/media/Video/clip.JPG", "/media/Video/clip.RSM", "/media/Video/clip.SRT"}},
      {"/v/a.M4V", false, 0, {"/v/a.THM", "/v/a.JPG"}},
      {"/v/a.mnv", false, 0, {}},
      {"/X/MPE_ROOT/101AEV01/MAQ00012.MGV",
       false,
       0,
       {"/X/MPE_ROOT/101AEV01/MAQ00012.MGL", "/X/MPE_ROOT/101AEV01/MAQ00012.$GL", "/X/MPE_ROOT/101AEV01/MAQ00012.RSM",
        "/X/MPE_ROOT/101AEV01/MAQ00012.SRT"}},
      {"/v/b.ETS", true, 0, {"/v/b.TPG", "/v/b.TSQ", "/v/b.TEP", "/v/b.ETH", "/v/b.MTD", "/v/b.ESB", "/v/b.RSM"}},
      {"/v/a.mov", false, VP_E_NOTSUPPORTED, {}},
      {"/v/a.mp4", true, VP_E_NOTSUPPORTED, {}},
      {"/a/../b.mp4", false, VP_E_NOTOPEN, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    VideoMp4Source mp4;
    VideoTsSource ts;
    std::snprintf(mp4.path, sizeof mp4.path, "%s", c.path);
    std::snprintf(ts.path, sizeof ts.path, "%s", c.path);
    cVideoContentMp4 mp4Content(&mp4);
    cVideoContentTs tsContent(&ts);
    iVideoContent* content = c.transportStream ? static_cast<iVideoContent*>(&tsContent) : &mp4Content;
    iVideoOperator* op = nullptr;
    ASSERT_EQ(content->GetOperator(&op), c.result);
    if (c.result != 0) {
      EXPECT_EQ(op, nullptr);
      continue;
    }
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(op->GetRelatedCount(), static_cast<int32_t>(c.related.size()));
    for (size_t i = 0; i < c.related.size(); ++i) {
      std::string built;
      ASSERT_EQ(op->BuildRelatedPath(static_cast<int32_t>(i), &built), 0u);
      EXPECT_EQ(built, c.related[i]);
    }
    std::string built;
    EXPECT_EQ(op->BuildRelatedPath(static_cast<int32_t>(c.related.size()), &built), VP_E_INVALIDARG);
    ASSERT_EQ(op->BuildPathWithExtension("xyz", &built), 0u);
    EXPECT_EQ(built.substr(built.size() - 4), ".xyz");
    // Kept by the content until released.
    iVideoOperator* again = nullptr;
    ASSERT_EQ(content->GetOperator(&again), 0u);
    EXPECT_EQ(again, op);
    EXPECT_EQ(content->ReleaseOperator(op), 0u);
  }
  // An MGV path outside the maker's folder rule has an operator whose paths cannot be built.
  VideoMp4Source odd;
  std::snprintf(odd.path, sizeof odd.path, "%s", "/X/MPE_ROOT/099AEV01/MAQ00012.MGV");
  cVideoContentMp4 oddContent(&odd);
  iVideoOperator* op = nullptr;
  ASSERT_EQ(oddContent.GetOperator(&op), 0u);
  std::string built;
  EXPECT_EQ(op->BuildPathWithExtension("MGL", &built), VP_E_NOTOPEN);
  cVideoContentMp4 sourceless(nullptr);
  EXPECT_EQ(sourceless.GetOperator(&op), VP_E_NOSOURCE);
  EXPECT_EQ(op, nullptr);
}

}  // namespace

namespace {

// A reader holding one entry of a given kind, encoding and data.
class OneEntryMeta : public video_parser::iVideoMeta {
 public:
  OneEntryMeta(uint32_t kind, uint32_t encoding, std::vector<uint8_t> data)
      : kind_(kind), encoding_(encoding), data_(std::move(data)) {}
  uint32_t Init() override { return 0; }
  uint32_t Term() override { return 0; }
  uint32_t GetText(uint32_t, uint32_t, uint32_t, uint32_t*, void*) override { return VP_E_NOTFOUND; }
  uint32_t GetMarkCount(uint32_t*, uint32_t*) override { return VP_E_NOTFOUND; }
  uint32_t GetMarks(uint32_t*, uint32_t*, uint32_t*) override { return VP_E_NOTFOUND; }
  uint32_t GetThumbnailByLanguage(uint32_t, uint32_t, VideoThumbnailRecord*) override { return VP_E_NOTFOUND; }
  uint32_t GetThumbnail(uint32_t, VideoThumbnailRecord*) override { return VP_E_NOTFOUND; }
  uint32_t GetThumbnailReference(uint32_t, VideoThumbnailRecord*) override { return VP_E_NOTFOUND; }
  uint32_t ReadThumbnailReference(uint32_t, uint32_t, void*) override { return VP_E_NOTFOUND; }
  uint32_t ReadThumbnailByLanguage(uint32_t, uint32_t, uint32_t, void*) override { return VP_E_NOTFOUND; }
  uint32_t ReadThumbnail(uint32_t, uint32_t, void*) override { return VP_E_NOTFOUND; }
  uint32_t GetEntrySizeByLanguage(uint32_t, uint32_t, uint32_t, uint32_t*) override { return VP_E_NOTFOUND; }
  uint32_t GetEntrySize(uint32_t kind, uint32_t index, uint32_t* size) override {
    if (kind != kind_ || index != 0) return VP_E_NOTFOUND;
    *size = static_cast<uint32_t>(data_.size());
    return 0;
  }
  uint32_t CopyEntryByLanguage(uint32_t, uint32_t, uint32_t, uint32_t, VideoMtdtEntry*) override {
    return VP_E_NOTFOUND;
  }
  uint32_t CopyEntry(uint32_t kind, uint32_t index, uint32_t capacity, VideoMtdtEntry* entry) override {
    if (kind != kind_ || index != 0) return VP_E_NOTFOUND;
    entry->kind = kind;
    entry->encoding = encoding_;
    entry->size = static_cast<uint32_t>(data_.size());
    std::memcpy(entry->data, data_.data(), std::min<size_t>(capacity, data_.size()));
    return capacity < data_.size() ? VP_E_BUFFER : 0;
  }
  uint32_t SetContent(iVideoContent*) override { return 0; }
  uint32_t GetKind11Value(uint32_t*) override { return VP_E_NOTFOUND; }
  uint32_t GetSeasonNumber(uint32_t*) override { return VP_E_NOTFOUND; }
  uint32_t GetEpisodeNumber(uint32_t*) override { return VP_E_NOTFOUND; }

 private:
  uint32_t kind_, encoding_;
  std::vector<uint8_t> data_;
};

TEST(VideoPromoterTest, EntryReadersReadNothingPastTheData) {
  struct Case {
    uint32_t encoding;
    std::vector<uint8_t> data;
    int32_t number;
  } cases[] = {{0, {0, 0, 0, 12}, 12}, {0, {0x01, 0x02}, 0x01020000}, {1, {0, 0, 0, 12}, 0}};
  for (const Case& c : cases) {
    meta_gen::VideoPromoterContext ctx;
    ASSERT_EQ(meta_gen::VideoSchemaBuild(&ctx, nullptr), 0u);
    OneEntryMeta meta(2571, c.encoding, c.data);
    ctx.meta = &meta;
    meta_gen::VideoColumnDef def{47, 0, METAGEN_VALUE_INTEGER, "tbl_Video", "episode_num", 2571};
    MetaGenColumn cell;
    meta_gen::VideoReadNumberEntry(&ctx, &cell, def);
    ASSERT_EQ(cell.dataSize, 4u);
    int32_t value = 0;
    std::memcpy(&value, cell.data, 4);
    EXPECT_EQ(value, c.number);
    std::free(const_cast<void*>(cell.data));
    ctx.meta = nullptr;
    meta_gen::VideoPromoterFinish(&ctx);
  }
  // A UTF-16 genre and a UTF-8 one give the same text with its zero byte.
  for (auto [encoding, data] : {std::pair<uint32_t, std::vector<uint8_t>>{2, {'D', 'r', 'a', 'm', 'a'}},
                                {1, {0, 'D', 0, 'r', 0, 'a', 0, 'm', 0, 'a'}}}) {
    meta_gen::VideoPromoterContext ctx;
    OneEntryMeta meta(14, encoding, data);
    ctx.meta = &meta;
    meta_gen::VideoColumnDef def{5, 0, METAGEN_VALUE_TEXT, "tbl_VPContent", "genre", 14};
    MetaGenColumn cell;
    meta_gen::VideoReadTextEntry(&ctx, &cell, def);
    ASSERT_EQ(cell.dataSize, 6u);
    EXPECT_EQ(std::string(static_cast<const char*>(cell.data), 6), std::string("Drama", 6));
    std::free(const_cast<void*>(cell.data));
  }
}

TEST(VideoPromoterTest, ParentalLevelsAndRecordingDatesFollowTheEntries) {
  struct Case {
    const char* text;
    uint32_t level;
  } levels[] = {{"12", 5}, {"18", 10}, {"150", 11}, {"abc", 0}, {"-1", 11}};
  for (const Case& c : levels) {
    meta_gen::VideoPromoterContext ctx;
    std::string text = c.text;
    OneEntryMeta meta(0xA02, 2, std::vector<uint8_t>(text.begin(), text.end()));
    ctx.meta = &meta;
    meta_gen::VideoReadParentalLevel(&ctx);
    EXPECT_EQ(ctx.parentalLevel, c.level) << c.text;
  }
  struct DateCase {
    const char* text;
    const char* recording;
    uint8_t flag;
  } dates[] = {{"2014:05:06 07:08:09", "2014-05-06 07:08:09", 1},
               {"2014:05:06         ", "2014-05-06", 1},
               {"2014-05-06", "2001-02-03 04:05:06", 0}};
  for (const DateCase& c : dates) {
    meta_gen::VideoPromoterContext ctx;
    ctx.attributes.lastWriteTime = SysIoDateTime{2001, 2, 3, 4, 5, 6, 0};
    std::vector<uint8_t> utf16;
    for (const char* p = c.text; *p; ++p) utf16.insert(utf16.end(), {0, static_cast<uint8_t>(*p)});
    OneEntryMeta meta(3, 1, utf16);
    ctx.meta = &meta;
    meta_gen::VideoReadRecordingDate(&ctx);
    EXPECT_EQ(ctx.recordingDate, c.recording) << c.text;
    EXPECT_EQ(ctx.recordingDateFromFile, c.flag) << c.text;
  }
}

}  // namespace
