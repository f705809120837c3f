// GetMetadata kind 1 over a set of music files made by ffmpeg, mutagen and ImageMagick, every field
// held against mutagen, ffprobe, exiftool and identify; and over the broken files of the shared
// test data.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "MetaGenTestSupport.h"
#include "MetadataAnalyzer.h"
#include "MetadataResultBuilder.h"
#include "MusicTestSupport.h"
#include "SysIoText.h"
#include "music/AacPromoter.h"
#include "music/Mp3Promoter.h"
#include "music/MusicTagFallback.h"
#include "music/RiffPromoter.h"

namespace {

using Facts = std::map<std::string, std::map<std::string, std::string>>;

// The set is made once for the whole program.
struct MusicSet {
  std::unique_ptr<metagen_test::TempFolder> folder;
  Facts facts;
  std::string error;
};

const MusicSet& TheSet() {
  static MusicSet set = [] {
    MusicSet made;
    for (const char* tool : {"ffmpeg", "ffprobe", "convert", "identify", "exiftool"}) {
      if (!photo_test::HaveTool(tool)) made.error = std::string(tool) + " is not installed";
    }
    if (!made.error.empty()) return made;
    made.folder = std::make_unique<metagen_test::TempFolder>();
    int status = 0;
    std::string output = photo_test::Run(
        "/usr/bin/python3 " QLN_SOURCE_DIR "/metagen/tests/make_music_set.py " + made.folder->path() + " 2>&1",
        &status);
    if (status != 0) {
      made.error = "the generator failed (python3-mutagen missing?): " + output;
      return made;
    }
    std::ifstream in(made.folder->path() + "/expected.tsv");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string file, key, value;
      std::getline(fields, file, '\t');
      std::getline(fields, key, '\t');
      std::getline(fields, value);
      made.facts[file][key] = value;
    }
    return made;
  }();
  return set;
}

std::string TextOf(const MetadataText& text) {
  if (!text.present || text.data == nullptr || text.size <= 0) return "";
  return std::string(reinterpret_cast<const char*>(text.data), static_cast<size_t>(text.size - 1));
}

int64_t Fact(const std::map<std::string, std::string>& facts, const std::string& key) {
  auto it = facts.find(key);
  return it == facts.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

std::string FactText(const std::map<std::string, std::string>& facts, const std::string& key) {
  auto it = facts.find(key);
  return it == facts.end() ? "" : it->second;
}

class MusicMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MetaGenExportInitialize(1), 1);
    SysIoSetAnsiCodePage(1252);
  }
  void TearDown() override {
    MetaGenExportReleaseMetadata(MetadataGetResult());
    MetaGenExportUninitialize();
    MetadataFreeResult();
  }
};

struct Kind {
  std::string name;
  int32_t code;
  int32_t codec;
  int32_t container;
  int32_t status;
};

TEST_F(MusicMetadataTest, EveryFieldOfEveryFileMatchesTheTools) {
  const MusicSet& set = TheSet();
  if (!set.error.empty()) GTEST_SKIP() << set.error;
  // The fallback reads through the music-tag library, which is part of the build.
  ASSERT_NE(MusicTagLibraryOperations().open, nullptr);
  const std::vector<Kind> kinds = {
      {"v1.mp3", 0, 12, 7, 1},         {"v10.mp3", 0, 12, 7, 1}, {"cbr.mp3", 0, 12, 7, 1},
      {"cbr-noinfo.mp3", 0, 12, 7, 1}, {"vbr.mp3", 0, 12, 7, 1}, {"vbri.mp3", 0, 12, 7, 1},
      {"mpeg2-mono.mp3", 0, 12, 7, 1}, {"aac.m4a", 0, 13, 4, 1}, {"renamed.aac", 0, 13, 4, 0},
      {"maker.m4a", 0, 13, 4, 1},      {"alac.m4a", 0, 0, 4, 0}, {"assets.3gp", 0, 13, 4, 1},
      {"info.wav", 0, 15, 10, 1},      {"tone.wma", 1, 0, 0, 0}, {"video.m4a", 2, 0, 0, 0}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string path = set.folder->path() + "/" + kind.name;
    const std::string extension = kind.name.substr(kind.name.rfind('.'));
    const std::string stem = kind.name.substr(0, kind.name.rfind('.'));
    const auto found = set.facts.find(kind.name == "renamed.aac" ? "aac.m4a" : kind.name);
    const std::map<std::string, std::string> facts =
        found == set.facts.end() ? std::map<std::string, std::string>() : found->second;
    MetadataResult* result = nullptr;
    ASSERT_EQ(MetaGenExportGetMetadata(path.c_str(), 1, &result), kind.code);
    if (kind.code != 0) continue;
    ASSERT_NE(result, nullptr);
    ASSERT_NE(result->music, nullptr);
    ASSERT_NE(result->icon, nullptr);
    const MetadataMusicRecord& music = *result->music;

    std::string title = FactText(facts, "title");
    std::string artist = FactText(facts, "artist");
    // The music-tag library opens no ".aac" name, so a renamed file keeps what the promoter read.
    const bool completed = extension != ".aac";
    if (completed && title.empty()) title = FactText(facts, "itunes_title");
    if (completed && artist.empty()) artist = FactText(facts, "itunes_artist");
    const std::string band = FactText(facts, "albumartist");
    EXPECT_EQ(TextOf(result->title), title.empty() ? stem : title);
    EXPECT_EQ(TextOf(music.artist), artist.empty() ? band : artist);
    EXPECT_EQ(TextOf(music.album_artist), band.empty() ? artist : band);
    EXPECT_EQ(TextOf(music.album_name), FactText(facts, "album"));
    EXPECT_EQ(TextOf(music.genre), FactText(facts, "genre"));
    EXPECT_EQ(music.track_num.value, std::atoi(FactText(facts, "track").c_str()));
    EXPECT_EQ(music.codec_type.value, kind.codec);
    EXPECT_EQ(music.container_type.value, kind.container);
    EXPECT_EQ(result->status.value, kind.status);
    EXPECT_EQ(result->size.value, static_cast<int64_t>(std::filesystem::file_size(path)));

    const int64_t probed = Fact(facts, "ffprobe_duration_ms");
    const int64_t duration = music.duration.value;
    if (extension == ".mp3") {
      EXPECT_EQ(music.bitrate.value, Fact(facts, "first_frame_bitrate"));
      if (facts.count("xing_frames") != 0) {
        EXPECT_EQ(duration, (Fact(facts, "xing_frames") + 1) * Fact(facts, "samples_per_frame") * 1000 /
                                Fact(facts, "sample_rate"));
      } else if (facts.count("vbri_frames") != 0) {
        EXPECT_EQ(duration,
                  Fact(facts, "vbri_frames") * Fact(facts, "samples_per_frame") * 1000 / Fact(facts, "sample_rate"));
        EXPECT_NEAR(duration, probed, probed / 100);
      } else {
        // From the file size and the first frame's bit rate; after a tag the last 128 bytes are
        // taken as an ID3v1 tag.
        const int64_t size = Fact(facts, "size");
        const int64_t start = Fact(facts, "audio_start");
        const bool trailer = Fact(facts, "id3v1") == 1 || (start != 0 && start + 128 < size);
        const int64_t kbps = Fact(facts, "first_frame_bitrate") / 1000;
        EXPECT_EQ(duration, (size - (trailer ? 128 : 0) - start) * 8 / kbps);
        if (Fact(facts, "ffprobe_bit_rate") == Fact(facts, "first_frame_bitrate")) {
          EXPECT_NEAR(duration, probed, probed / 100);
        }
      }
      EXPECT_EQ(result->icon->codec_type.value, facts.count("icon_size") == 0 ? 0 : kind.name == "vbr.mp3" ? 18 : 17);
    } else if (extension == ".wav") {
      const int64_t bitRate = Fact(facts, "ffprobe_sample_rate") * 16 * Fact(facts, "ffprobe_channels");
      EXPECT_EQ(music.bitrate.value, bitRate);
      EXPECT_NEAR(duration, probed, probed / 100);
    } else if (kind.codec == 13) {
      EXPECT_EQ(music.bitrate.value, Fact(facts, "mp4_bitrate"));
      EXPECT_NEAR(duration, probed, probed / 100);
    } else if (kind.name == "alac.m4a") {
      // No ES descriptor: the bit rate comes from the media data's size over the duration.
      EXPECT_NEAR(duration, probed, probed / 100);
      EXPECT_NEAR(music.bitrate.value, Fact(facts, "ffprobe_bit_rate"), Fact(facts, "ffprobe_bit_rate") / 100);
    }

    // Where the picture bytes lie (0 without a picture); dimensions from identify, 0 for a
    // progressive JPEG or a picture only the tag library found (which a ".aac" name never reaches).
    const bool pictureRead = extension != ".aac";
    EXPECT_EQ(result->icon->offset.value, pictureRead ? Fact(facts, "icon_offset") : 0);
    EXPECT_EQ(result->icon->size.value, pictureRead ? Fact(facts, "icon_size") : 0);
    EXPECT_EQ(result->icon->width.value, Fact(facts, "icon_width"));
    EXPECT_EQ(result->icon->height.value, Fact(facts, "icon_height"));

    // Every key GetSortKey can make: both keys of album and genre, the plain key of the others
    // (the first artist key also drops articles, which GetSortKey has no option for).
    struct Keyed {
      const MetadataText* text;
      const MetadataText* key1;
      const MetadataText* key2;
    } keyed[] = {{&music.album_name, &music.album_name_key1, &music.album_name_key2},
                 {&music.genre, &music.genre_key1, &music.genre_key2},
                 {&music.artist, nullptr, &music.artist_key2},
                 {&music.album_artist, nullptr, &music.album_artist_key2}};
    for (const Keyed& k : keyed) {
      const std::string text = TextOf(*k.text);
      for (auto [key, numeric] : {std::pair<const MetadataText*, uint8_t>{k.key1, 1}, {k.key2, 0}}) {
        if (key == nullptr) continue;
        SCOPED_TRACE(text + (numeric ? " numeric" : " plain"));
        uint8_t* expected = nullptr;
        int expectedLength = 0;
        ASSERT_EQ(
            MetaGenExportGetSortKey(text.c_str(), static_cast<int>(text.size()), &expected, &expectedLength, numeric),
            0);
        if (text.empty()) {
          EXPECT_FALSE(key->present);
        } else {
          ASSERT_TRUE(key->present);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->data), static_cast<size_t>(key->size)),
                    std::string(reinterpret_cast<const char*>(expected), static_cast<size_t>(expectedLength)));
        }
        MetaGenExportReleaseSortKey(expected);
      }
    }

    // Sampling rate and channels reach only the row.
    photo_test::CapturedRows rows;
    auto run = extension == ".mp3" ? Mp3PromoterRun : extension == ".wav" ? RiffPromoterRun : AacPromoterRun;
    music_test::RunMusicPromoter(run, path, &rows);
    if (kind.codec != 0) {
      EXPECT_EQ(music_test::Cell(rows, "sampling_rate"), FactText(facts, "ffprobe_sample_rate"));
      const int64_t channels =
          Fact(facts, facts.count("sample_entry_channels") != 0 ? "sample_entry_channels" : "ffprobe_channels");
      EXPECT_EQ(music_test::Cell(rows, "channel_type"), std::to_string(channels == 1 ? 1 : 2));
    }
  }
}

// The maker's boxes, in the order they stand in files, are read alike by the promoter and by the
// music-tag library behind the fallback.
TEST_F(MusicMetadataTest, MakerBoxesReadAlikeThroughThePromoterAndTheFallback) {
  const MusicSet& set = TheSet();
  if (!set.error.empty()) GTEST_SKIP() << set.error;
  const std::string path = set.folder->path() + "/maker.3gp";
  const std::map<std::string, std::string>& facts = set.facts.at("maker.3gp");

  AacPromoter promoter;
  ASSERT_TRUE(promoter.AllocateBuffer());
  MusicInfoRecord record;
  ASSERT_EQ(promoter.Parse(path, &record), 0u);
  MusicTagFallback fallback;
  ASSERT_EQ(MusicTagFallbackRead(path, &fallback), 0);

  EXPECT_EQ(record.title, FactText(facts, "title"));
  EXPECT_EQ(record.artist, FactText(facts, "artist"));
  EXPECT_EQ(record.albumName, FactText(facts, "album"));
  EXPECT_EQ(static_cast<int64_t>(record.iconOffset), Fact(facts, "icon_offset"));
  EXPECT_EQ(static_cast<int64_t>(record.iconSize), Fact(facts, "icon_size"));
  EXPECT_EQ(fallback.title, record.title);
  EXPECT_EQ(fallback.artist, record.artist);
  EXPECT_EQ(fallback.album, record.albumName);
  EXPECT_EQ(static_cast<uint64_t>(fallback.pictureOffset), record.iconOffset);
  EXPECT_EQ(fallback.pictureSize, record.iconSize);
  EXPECT_EQ(fallback.analysed, 1);
  EXPECT_EQ(fallback.tempo, Fact(facts, "tempo"));

  // The row: the promoter's texts and picture with the analysis object beside them.
  photo_test::CapturedRows rows;
  music_test::RunMusicPromoter(AacPromoterRun, path, &rows);
  EXPECT_EQ(music_test::Cell(rows, "title"), FactText(facts, "title"));
  EXPECT_EQ(music_test::Cell(rows, "icon_offset"), FactText(facts, "icon_offset"));
  EXPECT_EQ(music_test::Cell(rows, "beat_per_minutes"), FactText(facts, "tempo"));
  EXPECT_EQ(music_test::Cell(rows, "analyzed"), "2");
}

// 8-bit tag texts as Linux tools write them: UTF-8 reads as UTF-8, anything else through the
// code page (1252 here).
TEST_F(MusicMetadataTest, EightBitTagTextsReadAsTheToolsWroteThem) {
  for (const char* tool : {"ffmpeg", "/usr/bin/python3"}) {
    if (!photo_test::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  metagen_test::TempFolder folder;
  const std::string dir = folder.path();
  const std::string ffmpeg = "ffmpeg -v error -y -f lavfi -i sine=duration=1 ";
  // ffmpeg writes RIFF INFO and ID3v1 texts as UTF-8; the ID3v2 tag it adds is taken away so
  // that only ID3v1 is left.
  // mutagen writes ISO-8859-1 into encoding 0 frames and into ID3v1; the last file holds the
  // UTF-8 bytes in an encoding 0 frame, as some taggers write them.
  const std::string script =
      "import sys\n"
      "from mutagen import id3\n"
      "d = sys.argv[1]\n"
      "id3.delete(d + '/v1-utf8.mp3', delete_v1=False, delete_v2=True)\n"
      "for name, text, v1 in (('latin1.mp3', 'Caf\\u00e9', 0), ('utf8-bytes.mp3', 'Caf\\u00c3\\u00a9', 0),\n"
      "                       ('v1-latin1.mp3', 'Caf\\u00e9', 2)):\n"
      "    t = id3.ID3()\n"
      "    t.add(id3.TIT2(encoding=0, text=text))\n"
      "    t.save(d + '/' + name, v2_version=3, v1=v1)\n"
      "    if v1:\n"
      "        id3.delete(d + '/' + name, delete_v1=False, delete_v2=True)\n";
  std::ofstream(dir + "/tag.py") << script;
  std::string commands = ffmpeg + "-metadata title=Caf\xC3\xA9 '" + dir + "/info.wav' && " + ffmpeg +
                         "-c:a libmp3lame -write_id3v1 1 -metadata title=Caf\xC3\xA9 '" + dir + "/v1-utf8.mp3'";
  for (const char* name : {"latin1.mp3", "utf8-bytes.mp3", "v1-latin1.mp3"}) {
    commands += " && " + ffmpeg + "-c:a libmp3lame -id3v2_version 0 '" + dir + "/" + name + "'";
  }
  commands += " && /usr/bin/python3 '" + dir + "/tag.py' '" + dir + "' 2>&1";
  int status = 0;
  std::string output = photo_test::Run(commands, &status);
  ASSERT_EQ(status, 0) << output;
  for (const char* name : {"info.wav", "v1-utf8.mp3", "latin1.mp3", "utf8-bytes.mp3", "v1-latin1.mp3"}) {
    SCOPED_TRACE(name);
    MetadataResult* result = nullptr;
    ASSERT_EQ(MetaGenExportGetMetadata((dir + "/" + name).c_str(), 1, &result), 0);
    EXPECT_EQ(TextOf(result->title), "Caf\xC3\xA9");
    MetaGenExportReleaseMetadata(result);
  }
}

TEST_F(MusicMetadataTest, BrokenFilesOfTheSharedTestDataGiveARowOrAnError) {
  const std::filesystem::path folder = std::filesystem::path(QLN_TESTDATA_DIR) / "taglib";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << folder << " is absent";
  // The files no music reader takes (bare tags, Windows Media, a video) fail with 1; every other
  // one, broken or not, gives a row with its music record.
  const std::set<std::string> failing = {"005411.id3",      "broken-tenc.id3", "unsynch.id3",      "unsynch24.id3",
                                         "blank_video.m4v", "lossless.wma",    "real_example.wma", "silence-1.wma"};
  size_t read = 0;
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    seen.insert(name);
    MetadataResult* result = nullptr;
    const int code = MetaGenExportGetMetadata(entry.path().c_str(), 1, &result);
    EXPECT_EQ(failing.count(name) ? 1 : 0, code) << name;
    EXPECT_EQ(code == 0, result != nullptr) << name;
    if (code == 0 && result != nullptr) {
      ++read;
      EXPECT_NE(result->music, nullptr) << name;
    }
  }
  for (const std::string& name : failing) EXPECT_EQ(1u, seen.count(name)) << name;
  EXPECT_EQ(seen.size() - failing.size(), read);
}

}  // namespace
