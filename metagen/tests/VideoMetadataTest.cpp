// GetMetadata kind 3 over videos made by ffmpeg (and exiftool for rotations), checked
// against ffprobe and stat; crafted faults; the elementary-stream readers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "MetadataAnalyzer.h"
#include "Mp4DemuxTestSupport.h"
#include "video/VideoPromoter.h"
#include "video_parser/VideoHeaderReaders.h"

namespace {

using namespace mp4demux_test;
using namespace video_parser;

struct VideoRecipe {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> arguments;
  int status;      // 2 playable as a whole, 7 otherwise, 0 refused (unsupported)
  int rotation;    // exiftool -Rotation=, 0 for none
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
      {"baseline30.mp4", Join({Src("320x240"), Sine(44100)}),
       {"-c:v", "libx264", "-profile:v", "baseline", "-level", "3.0", "-c:a", "aac", "-ac", "2"}, 2, 0},
      {"main31-mono.mp4", Join({Src("1280x720"), Sine(48000)}),
       {"-c:v", "libx264", "-profile:v", "main", "-level", "3.1", "-preset", "ultrafast", "-c:a", "aac", "-ac", "1"},
       2, 0},
      {"high40-6ch.mp4", Join({Src("1920x1080"), Sine(48000)}),
       {"-c:v", "libx264", "-profile:v", "high", "-level", "4.0", "-preset", "ultrafast", "-c:a", "aac", "-ac", "6"},
       7, 0},
      {"high30-720p.m4v", Join({Src("1280x720"), Sine(48000)}),
       {"-c:v", "libx264", "-profile:v", "high", "-level", "3.0", "-preset", "ultrafast", "-c:a", "aac", "-ac", "2",
        "-f", "mp4"},
       7, 0},
      {"mpeg4-simple.mp4", Join({Src("640x480"), Sine(48000)}),
       {"-c:v", "mpeg4", "-c:a", "aac", "-ac", "2"}, 2, 0},
      {"mpeg4-asp.mp4", Join({Src("640x480"), Sine(48000)}),
       {"-c:v", "mpeg4", "-bf", "1", "-flags", "+qpel", "-c:a", "aac", "-ac", "2"}, 7, 0},
      {"two-audio.mp4", Join({Src("320x240"), Sine(44100), Sine(48000)}),
       {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "libx264", "-c:a", "aac", "-ac", "2"}, 2, 0},
      {"no-audio.mp4", Src("320x240"), {"-c:v", "libx264"}, 7, 0},
      {"audio-only.mp4", Sine(44100), {"-c:a", "aac"}, 0, 0},
      {"frag-mfra.mp4", Join({Src("320x240"), Sine(44100)}),
       {"-c:v", "libx264", "-c:a", "aac", "-ac", "2", "-movflags", "frag_keyframe+empty_moov"}, 2, 0},
      {"frag-nomfra.mp4", Join({Src("320x240"), Sine(44100)}),
       {"-c:v", "libx264", "-c:a", "aac", "-ac", "2", "-movflags", "frag_keyframe+empty_moov+skip_trailer"}, 7, 0},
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
        RunProgram({"exiftool", "-q", "-overwrite_original", "-Rotation=" + std::to_string(recipe.rotation), out},
                   &ok);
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
    struct stat st{};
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
        auto ms = static_cast<int64_t>(1000.0 / static_cast<double>(den) * static_cast<double>(Number(s, "duration_ts")));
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
  auto at = std::search(data.begin(), data.end(), marker.begin(), marker.end());
  if (at == data.end()) return {};
  size_t position = static_cast<size_t>(at - data.begin()) + offset;
  for (size_t i = 0; i < bytes.size(); ++i) data[position + i] = bytes[i];
  if (truncate != 0) data.resize(position - offset + truncate);
  return WriteFile((TempFolder::Path() / name).string(), data);
}

TEST_F(VideoMetadataTest, DamagedAndSharedFilesGiveACleanResult) {
  std::vector<std::pair<std::string, int>> files;  // path, allowed answers 0 or 2
  if (VideoSet().count("baseline30.mp4")) {
    const std::string& good = VideoSet().at("baseline30.mp4");
    // mdhd: type, version/flags, two times, then the time scale.
    files.push_back({Patched(good, "mdhd-timescale-0.mp4", "mdhd", 16, {0, 0, 0, 0}), 2});  // not playable
    files.push_back({Patched(good, "truncated-moov.mp4", "moov", 0, {}, 300), -1});
  }
  if (VideoSet().count("mpeg4-simple.mp4")) {
    // The decoder-specific info shrunk to 2 bytes (tag 5, length 2).
    files.push_back({Patched(VideoSet().at("mpeg4-simple.mp4"), "visual-config-2-bytes.mp4",
                             std::string("\x05\x80\x80\x80", 4), 4, {2}),
                     -1});
  }
  std::string shared = QLN_TESTDATA_DIR;
  files.push_back({shared + "/taglib/64bit.mp4", -1});
  files.push_back({shared + "/taglib/blank_video.m4v", -1});
  for (const auto& [path, status] : files) {
    SCOPED_TRACE(path);
    if (path.empty() || !std::filesystem::exists(path)) continue;
    MetadataResult* result = nullptr;
    int answer = MetaGenExportGetMetadata(path.c_str(), 3, &result);
    EXPECT_TRUE(answer == 0 || answer == 2) << answer;
    if (answer == 0 && status > 0) {
      EXPECT_EQ(result->status.value, status);
    }
    if (result != nullptr) MetaGenExportReleaseMetadata(result);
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
