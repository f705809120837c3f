// The music promoters over small files written here: durations, tag texts, pictures, RIFF and MP4
// walks, the tag-reader fallback, and one crafted file per mended fault.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "MetaGenTestSupport.h"
#include "MusicTestSupport.h"
#include "SysIoText.h"
#include "music/AacPromoter.h"
#include "music/Mp3Promoter.h"
#include "music/MusicTagFallback.h"
#include "music/RiffPromoter.h"

namespace {

using music_test::Bytes;
using music_test::Cell;
using music_test::Text;
using photo_test::Append;
using photo_test::operator+;

using RunEntry = uint32_t (*)(MetaGenContext*, MetaGenCancelPoll, MetaGenEmitRow, MetaGenFileRecord*);

// One expected cell of the captured row. Values are compared as text, so numbers are written in
// decimal, such as "44100", and a cell expected to be blank is "".
struct Expectation {
  std::string column;
  std::string value;
};

// The name is part of the input. A file without a usable title gets its stem, so "cbr-plain.mp3"
// expects the title "cbr-plain", and the MP4 bytes that parse as ".m4a" give status 7 as ".aac".
struct FileCase {
  std::string name;
  Bytes bytes;
  std::vector<Expectation> expected;
};

class MusicEdgeCaseTest : public ::testing::Test {
 protected:
  // The promoters' own rules are checked here, without the music-tag library completing the rows.
  void SetUp() override {
    savedCodePage_ = SysIoGetAnsiCodePage();
    SysIoSetAnsiCodePage(1252);
    // The setter hands back the table that was in force, and TearDown puts it back. It is given
    // only the address of noLibrary_, so the table has to be a member that lives as long as it is
    // installed.
    savedOperations_ = MusicTagSetOperationsForTesting(&noLibrary_);
  }
  void TearDown() override {
    MusicTagSetOperationsForTesting(savedOperations_);
    SysIoSetAnsiCodePage(savedCodePage_);
  }
  MusicTagOperations noLibrary_{};
  const MusicTagOperations* savedOperations_ = nullptr;

  std::string Write(const std::string& name, const Bytes& bytes) {
    std::string path = folder_.path() + "/" + name;
    photo_test::WriteFile(path, bytes);
    return path;
  }

  // Writes each case to the temporary folder, runs the promoter on it and compares only the listed
  // columns. The checks are EXPECT, so one failing case does not hide the ones after it.
  void RunTable(RunEntry run, const std::vector<FileCase>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const FileCase& c = cases[i];
      photo_test::CapturedRows rows;
      // The return value must be 0 even for files the promoter refuses, such as "short.mp3": these
      // still give a row, and the refusal shows in its status column as 7. A file that must give
      // no row at all cannot go through this table.
      EXPECT_EQ(music_test::RunMusicPromoter(run, Write(c.name, c.bytes), &rows), 0u) << c.name;
      for (const Expectation& e : c.expected) {
        EXPECT_EQ(Cell(rows, e.column), e.value) << "case " << i << " (" << c.name << "), column " << e.column;
      }
    }
  }

  metagen_test::TempFolder folder_;
  int32_t savedCodePage_ = 0;
};

Bytes Utf16Le(const std::u16string& text) { return music_test::Utf16(text, false, true); }

// Builds just enough of a PNG for a header reader: the signature, an IHDR chunk with the width at
// offset 16 and the height at offset 20, and an IEND chunk. There is no image data and the IHDR
// checksum is zero, so a real decoder would refuse it.
Bytes PngPicture(uint32_t width, uint32_t height) {
  Bytes out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  music_test::PutBe32(out, width);
  music_test::PutBe32(out, height);
  Append(out, Bytes{8, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  return out;
}

// Gives the offset of the first match, which the icon tests use as the expected file position.
// When the needle is absent the result is the largest size_t, so a wrongly built test file cannot
// pass for a picture at offset 0.
size_t Find(const Bytes& haystack, const Bytes& needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return it == haystack.end() ? std::string::npos : static_cast<size_t>(it - haystack.begin());
}

// Puts a zero after every 0xFF, so FF D8 becomes FF 00 D8. This is done even where the ID3v2
// scheme would not need it, which does no harm because a reader drops each zero that follows an
// FF.
Bytes Unsynchronise(const Bytes& bytes) {
  Bytes out;
  for (uint8_t b : bytes) {
    out.push_back(b);
    if (b == 0xFF) out.push_back(0);
  }
  return out;
}

TEST_F(MusicEdgeCaseTest, Mp3DurationsComeFromTheFileSizeXingOrVbri) {
  // The title frame takes 15 bytes: a header of 10, the encoding byte and four letters. With the
  // tag header of 10, the padding of 2023 bytes brings the tag to exactly 2048, which is where the
  // audio starts.
  Bytes tagged =
      music_test::Id3Tag(music_test::Id3Frame("TIT2", music_test::TextBody(0, Text("Song"))), 3, 0, 0, 2048 - 10 - 15);
  Bytes cbrTagged = tagged + music_test::MpegFrames(100);
  Bytes cbrPlain = music_test::MpegFrames(100);
  // At 128 kbit/s a millisecond holds 128 bits, so bytes * 8 / 128 gives milliseconds: 16000 bytes
  // last 1000 ms. After an ID3v2 tag the last 128 bytes are also left out, as if they were an
  // ID3v1 tag, although these are audio frames. The untagged file below counts its whole size.
  const std::string taggedDuration = std::to_string((cbrTagged.size() - 128 - 2048) * 8 / 128);
  const std::string plainDuration = std::to_string(cbrPlain.size() * 8 / 128);
  // A Xing count is raised by one frame and a VBRI count is not: (1000 + 1) * 1152 * 1000 / 44100
  // is 26148, while 500 * 1152 * 1000 / 44100 is 13061. A large file without any frame header
  // still counts as parsed, with zero bit rate and duration, but one of four bytes gives status 7.
  RunTable(Mp3PromoterRun,
           {{"cbr-tagged.mp3",
             cbrTagged,
             {{"title", "Song"},
              {"duration", taggedDuration},
              {"bitrate", "128000"},
              {"sampling_rate", "44100"},
              {"channel_type", "2"},
              {"codec_type", "12"},
              {"container_type", "7"},
              {"status", "2"},
              {"size", std::to_string(cbrTagged.size())}}},
            {"cbr-plain.mp3", cbrPlain, {{"duration", plainDuration}, {"title", "cbr-plain"}, {"status", "2"}}},
            {"xing.mp3", music_test::VbrFrames(20, 1000, -1), {{"duration", "26148"}}},
            {"vbri.mp3", music_test::VbrFrames(20, -1, 500), {{"duration", "13061"}}},
            {"mono.mp3", music_test::MpegFrames(10, true), {{"channel_type", "1"}}},
            {"no-frame.mp3", Bytes(70000, 0x11), {{"status", "2"}, {"bitrate", "0"}, {"duration", "0"}}},
            {"short.mp3", Bytes(4, 0), {{"status", "7"}, {"title", "short"}}}});
}

TEST_F(MusicEdgeCaseTest, Id3v2TextFramesFillTheRecord) {
  using music_test::Id3Frame;
  using music_test::TextBody;
  // Covers all four ID3v2 text encodings. The byte E9 in the encoding 0 album is read through code
  // page 1252, which SetUp selects, and becomes the two UTF-8 bytes C3 A9. Track and disc keep the
  // number before the slash, so "3/12" gives 3.
  Bytes v23Frames = Id3Frame("TIT2", TextBody(1, Utf16Le(u"T\u00eftle") + Bytes{0, 0})) +
                    Id3Frame("TPE1", TextBody(1, music_test::Utf16(u"Artist", true, true))) +
                    Id3Frame("TALB", TextBody(0, Bytes{'C', 'a', 'f', 0xE9, 0})) +
                    Id3Frame("TPE2", TextBody(2, music_test::Utf16(u"Band", true, false))) +
                    Id3Frame("TCON", TextBody(3, Text("(255)"))) + Id3Frame("TRCK", TextBody(3, Text("3/12"))) +
                    Id3Frame("TPOS", TextBody(3, Text("2/3"))) + Id3Frame("TYER", TextBody(3, Text("2001")));
  Bytes body384(384, 'x');
  body384[0] = 3;
  // The size bytes 00 00 01 80 are 384 as a plain big-endian number, the length of the body. They
  // cannot be a syncsafe size, where no byte has its top bit set, though the tag is marked as
  // version 4 in one case. The 383 letters after the encoding byte are cut to a title of 100.
  Bytes v24Large = Text("TIT2") + Bytes{0, 0, 1, 0x80, 0, 0} + body384;
  // Texts at the edge of what is accepted. A doubled parenthesis stands for a literal one, so
  // "((Foo" gives "(Foo". A track or disc that does not start with a digit gives 0, and the
  // one-letter UTF-16 title is not taken, which leaves the file's stem.
  Bytes oddFrames = Id3Frame("TCON", TextBody(3, Text("((Foo"))) + Id3Frame("TRCK", TextBody(3, Text("A1"))) +
                    Id3Frame("TPOS", TextBody(3, Text("x"))) +
                    Id3Frame("TIT2", TextBody(1, Utf16Le(u"Q")));  // one unit, no terminator
  // Version 2.2 frames have a three-letter id and a three-byte size, with no flags. The unknown
  // "XYZ" frame must be stepped over by its size of 2, or the artist frame behind it would be
  // lost.
  Bytes v22Frames = Text("TT2") + Bytes{0, 0, 4, 0, 'O', 'l', 'd'} + Text("XYZ") + Bytes{0, 0, 2, 0, 0} + Text("TP1") +
                    Bytes{0, 0, 3, 0, 'M', 'e'};
  Bytes audio = music_test::MpegFrames(4);
  RunTable(Mp3PromoterRun,
           {{"v23.mp3",
             music_test::Id3Tag(v23Frames) + audio,
             {{"title", "T\xC3\xAFtle"},
              {"artist", "Artist"},
              {"album_name", "Caf\xC3\xA9"},
              {"album_artist", "Band"},
              {"genre", "Anime(J)"},
              {"track_num", "3"},
              {"disc_num", "2"},
              {"released_date", "2001"}}},
            {"v24-size.mp3", music_test::Id3Tag(v24Large, 4) + audio, {{"title", std::string(100, 'x')}}},
            {"v2301.mp3", music_test::Id3Tag(v24Large, 3, 1) + audio, {{"title", std::string(100, 'x')}}},
            {"odd.mp3",
             music_test::Id3Tag(oddFrames) + audio,
             {{"genre", "(Foo"}, {"track_num", "0"}, {"disc_num", "0"}, {"title", "odd"}}},
            {"v22.mp3", music_test::Id3Tag(v22Frames, 2) + audio, {{"title", "Old"}, {"artist", "Me"}}}});
}

TEST_F(MusicEdgeCaseTest, TheFirstPictureWithKnownDimensionsGivesTheIcon) {
  using music_test::Id3Frame;
  using music_test::PictureBody;
  // No dimensions are taken from a progressive JPEG. In the two-picture file it is therefore
  // passed over although it comes first, and the PNG gives the icon.
  Bytes progressive = photo_test::HeaderJpeg({}, 40, 30, true);
  Bytes baseline = photo_test::HeaderJpeg({}, 64, 48);
  Bytes png = PngPicture(20, 10);
  Bytes audio = music_test::MpegFrames(4);
  Bytes twoPictures = music_test::Id3Tag(Id3Frame("APIC", PictureBody("image/jpeg", "a", progressive)) +
                                         Id3Frame("APIC", PictureBody("image/png", "", png))) +
                      audio;
  // The codec column follows the exact spelling of the MIME type: "image/png" gives 18, while
  // "image/PNG" gives 17. The dimensions come from the picture bytes, so the width of 20 is found
  // either way.
  Bytes upperPng = music_test::Id3Tag(Id3Frame("APIC", PictureBody("image/PNG", "", png))) + audio;
  // An empty MIME type does not rule a picture out. Its dimensions are known, so it wins over the
  // PNG after it and gets codec type 17.
  Bytes noMime = music_test::Id3Tag(Id3Frame("APIC", PictureBody("", "", baseline)) +
                                    Id3Frame("APIC", PictureBody("image/png", "", png))) +
                 audio;
  RunTable(Mp3PromoterRun, {{"two.mp3",
                             twoPictures,
                             {{"icon_offset", std::to_string(Find(twoPictures, png))},
                              {"icon_size", std::to_string(png.size())},
                              {"icon_width", "20"},
                              {"icon_height", "10"},
                              {"icon_codec_type", "18"},
                              {"icon_data_type", "1"}}},
                            {"upper.mp3", upperPng, {{"icon_codec_type", "17"}, {"icon_width", "20"}}},
                            {"nomime.mp3",
                             noMime,
                             {{"icon_offset", std::to_string(Find(noMime, baseline))},
                              {"icon_codec_type", "17"},
                              {"icon_width", "64"},
                              {"icon_height", "48"}}},
                            {"none.mp3", audio, {{"icon_size", "0"}, {"icon_data_type", "-1"}, {"icon_path", ""}}}});
}

TEST_F(MusicEdgeCaseTest, CraftedFaultFilesGiveSafeResults) {
  using music_test::Id3Frame;
  Bytes audio = music_test::MpegFrames(4);
  Bytes jpeg = photo_test::HeaderJpeg({}, 64, 48);
  // The zeros are added after the frames are built, so the frame sizes count the bytes before that
  // step. The icon is reported as a range of bytes in the file, and the stored range with its
  // extra zeros is not a JPEG, so no icon is expected. The title holds no FF and reads as usual.
  Bytes unsyncFrames = Unsynchronise(Id3Frame("TIT2", music_test::TextBody(3, Text("U"))) +
                                     Id3Frame("APIC", music_test::PictureBody("image/jpeg", "", jpeg)));
  // After the encoding byte come 127 letters and no zero, so the MIME type never ends inside the
  // frame. The frame must give no picture, and the title frame behind it must still be read.
  Bytes noTerminator(128, 'm');
  noTerminator[0] = 0;
  Bytes longTitle(128, 't');
  longTitle[0] = 0;
  // The emoji takes two UTF-16 units, the 100th and 101st. A cut at 100 units would leave half of
  // the pair, so the expected title drops that half and keeps the 99 letters.
  std::u16string surrogateTitle(99, u'a');
  surrogateTitle += u"\U0001F600";
  RunTable(Mp3PromoterRun,
           {{"unsync-apic.mp3",
             music_test::Id3Tag(unsyncFrames, 3, 0, 0x80) + audio,
             {{"title", "U"}, {"icon_size", "0"}, {"icon_offset", "0"}, {"status", "2"}}},
            {"apic-no-terminator.mp3",
             music_test::Id3Tag(Id3Frame("APIC", noTerminator) + Id3Frame("TIT2", longTitle)) + audio,
             {{"icon_size", "0"}, {"title", std::string(100, 't')}}},
            {"title-surrogate-at-100.mp3",
             music_test::Id3Tag(Id3Frame("TIT2", music_test::TextBody(1, Utf16Le(surrogateTitle)))) + audio,
             {{"title", std::string(99, 'a')}}}});
}

TEST_F(MusicEdgeCaseTest, Id3v1TagsGiveTextsTrackAndGenre) {
  Bytes audio = music_test::MpegFrames(4);
  // Trailing blanks are trimmed, and a title of 30 blanks counts as none, so the stem is used. The
  // duration is worked out from the audio size alone, which shows that the 128 bytes of the
  // trailer are not counted. Genre 200 has no name and gives an empty text.
  RunTable(Mp3PromoterRun, {{"v1.mp3",
                             audio + music_test::Id3v1("Title", "Artist  ", 255, 5),
                             {{"title", "Title"},
                              {"artist", "Artist"},
                              {"album_name", "Album"},
                              {"released_date", "1999"},
                              {"genre", "Anime(J)"},
                              {"track_num", "5"},
                              {"duration", std::to_string(audio.size() * 8 / 128)}}},
                            {"v1-odd.mp3",
                             audio + music_test::Id3v1("                              ", "", 200, 200),
                             {{"title", "v1-odd"}, {"genre", ""}, {"track_num", "0"}}}});
}

TEST_F(MusicEdgeCaseTest, RiffFilesScanTheirHeadAndTail) {
  // Header chunks and a "data" chunk of 10,000,000 bytes make a file of 10,000,044 bytes.
  Bytes canonical = music_test::Text("RIFF");
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk, 8 for
  // the data header and 10000000 of data make 10000036.
  music_test::PutLe32(canonical, 10000036);
  Append(canonical, Text("WAVE"));
  Append(canonical, music_test::FmtChunk(2, 44100, 16));
  Append(canonical, Text("data"));
  music_test::PutLe32(canonical, 10000000);
  std::string big = Write("canonical.wav", canonical);
  // Only the 44 header bytes are written. Growing the file with truncate supplies the data as
  // zeros without building ten million bytes in memory. The later checks rest on this size, hence
  // the ASSERT.
  ASSERT_EQ(truncate(big.c_str(), 10000044), 0);
  photo_test::CapturedRows rows;
  RiffPromoterRun(nullptr, nullptr, nullptr, nullptr);  // no context: nothing to do, no crash
  music_test::RunMusicPromoter(RiffPromoterRun, big, &rows);
  EXPECT_EQ(Cell(rows, "channel_type"), "2");
  EXPECT_EQ(Cell(rows, "sampling_rate"), "44100");
  // 44100 samples * 16 bits * 2 channels is 1411200 bits per second. The duration below follows
  // from it: 10000000 * 8 * 1000 / 1411200 is 56689 ms, rounded down.
  EXPECT_EQ(Cell(rows, "bitrate"), "1411200");
  EXPECT_EQ(Cell(rows, "duration"), "56689");
  EXPECT_EQ(Cell(rows, "status"), "2");
  EXPECT_EQ(Cell(rows, "codec_type"), "15");
  EXPECT_EQ(Cell(rows, "container_type"), "10");

  // The artist entry has no closing zero, so its text must end at the chunk size. The list has no
  // album artist, and that column then takes the artist.
  Bytes info = music_test::Chunk("LIST", Text("INFO") + music_test::Chunk("INAM", Text("Name") + Bytes{0}) +
                                             music_test::Chunk("IART", Text("Singer")) +
                                             music_test::Chunk("IGNR", Text("Jazz")));
  // The first entry is 300 bytes long and of a kind that fills none of the checked columns. It has
  // to be skipped by its full size for the artist after it to be found.
  Bytes longEntry = music_test::Chunk(
      "LIST", Text("INFO") + music_test::Chunk("ISBJ", Bytes(300, 's')) + music_test::Chunk("IART", Text("After")));
  // The 19000 bytes of sound put the list chunk near the end of the file, where only the scan of
  // the tail is meant to find it. The bit rate is 8000 * 8 * 1 = 64000.
  Bytes small = music_test::FmtChunk(1, 8000, 8) + music_test::Chunk("data", Bytes(19000, 0x80));
  // The status tells three outcomes apart: 2 for a complete file, 0 for one without a data chunk
  // or with no bytes at all, and 7 for one that does not start as RIFF. The codec type is 15 even
  // in the last two.
  RunTable(RiffPromoterRun, {{"tail-info.wav",
                              music_test::Riff(small + info),
                              {{"title", "Name"},
                               {"artist", "Singer"},
                               {"album_artist", "Singer"},
                               {"genre", "Jazz"},
                               {"channel_type", "1"},
                               {"bitrate", "64000"},
                               {"status", "2"}}},
                             {"info-long-entry.wav",
                              music_test::Riff(small + longEntry),
                              {{"title", "info-long-entry"}, {"artist", "After"}}},
                             {"no-data.wav", music_test::Riff(music_test::FmtChunk(2, 48000, 16)), {{"status", "0"}}},
                             {"empty.wav",
                              Bytes(),
                              {{"status", "0"},
                               {"codec_type", "15"},
                               {"container_type", "10"},
                               {"size", "0"},
                               {"title", "empty"},
                               {"analyzed", "1"},
                               {"beat_per_minutes", "0"}}},
                             {"not-riff.wav", Text("JUNKJUNKJUNK"), {{"status", "7"}, {"codec_type", "15"}}}});
}

// Builds a small MP4 file with one track. The boxes given as extraTopLevel go after the media
// data, so a walk reaches them only by stepping over that box by its size. With video set, just
// the handler type changes; the sample entry stays "mp4a".
Bytes Mp4File(const Bytes& esdsPayload, bool video, const Bytes& extraTopLevel = {}) {
  using music_test::Box;
  using music_test::FullBox;
  using music_test::PutBe32;
  using music_test::Zeros;
  // Two zeroed times, then the time scale and the duration: 120000 / 600 is 200 seconds, as in the
  // track's own header below. The bodies are filled to 96 and 20 bytes, and FullBox puts the
  // version and flags before them.
  Bytes mvhd = Zeros(8);
  PutBe32(mvhd, 600);
  PutBe32(mvhd, 120000);
  mvhd.resize(96, 0);
  Bytes mdhd = Zeros(8);
  PutBe32(mdhd, 44100);
  PutBe32(mdhd, 44100 * 200);
  mdhd.resize(20, 0);
  Bytes hdlr = Zeros(4) + Text(video ? "vide" : "soun") + Zeros(13);
  // A sample entry with 2 channels of 16 bits. The rate is a 16.16 fixed-point number, so AC 44 00
  // 00 stands for 44100. The "esds" box follows as a child inside the same entry.
  Bytes mp4a = Zeros(6) + Bytes{0, 1} + Zeros(8) + Bytes{0, 2, 0, 16, 0, 0, 0, 0, 0xAC, 0x44, 0, 0};
  Append(mp4a, FullBox("esds", 0, esdsPayload));
  Bytes stsd{0, 0, 0, 1};
  Append(stsd, Box("mp4a", mp4a));
  Bytes trak = Box("tkhd", Zeros(84)) +
               Box("mdia", FullBox("mdhd", 0, mdhd) + FullBox("hdlr", 0, hdlr) +
                               Box("minf", Box("smhd", Zeros(8)) + Box("stbl", FullBox("stsd", 0, stsd))));
  // These texts fill the title, artist and album. The extra byte 5 after the album name is the
  // track number, and 07 D9 in the year box is 2009.
  Bytes udta = music_test::AssetBox("titl", "Asset Title") + music_test::AssetBox("perf", "Performer") +
               music_test::AssetBox("albm", "A", Bytes{5}) + Box("yrrc", Bytes{0, 0, 0, 0, 0x07, 0xD9});
  Bytes moov = Box("moov", FullBox("mvhd", 0, mvhd) + Box("trak", trak) + Box("udta", udta));
  return Box("ftyp", Text("M4A ") + Zeros(4)) + moov + Box("mdat", Bytes(1000, 0x21)) + extraTopLevel;
}

// Nests the descriptors from the inside out, since each length covers what it contains. The
// configuration has 13 bytes and tag 5 takes 4, so tag 4 claims 17. Tag 3 claims those 19 bytes
// and its own 3, which is 22. Each length is one byte, which holds only for sizes below 128.
Bytes Esds(uint32_t maximum, uint32_t average) {
  Bytes config{0x40, 0x15, 0, 0, 0};
  music_test::PutBe32(config, maximum);
  music_test::PutBe32(config, average);
  Bytes decoderConfig = Bytes{4, static_cast<uint8_t>(config.size() + 4)} + config + Bytes{5, 2, 0x12, 0x10};
  return Bytes{3, static_cast<uint8_t>(decoderConfig.size() + 3), 0, 1, 0} + decoderConfig;
}

TEST_F(MusicEdgeCaseTest, Mp4WalksTakeAudioFactsAssetsAndMakerFrames) {
  // In file order (ba91547a-d233-...); the second container form (adc71cac-01ec-...) as well.
  static const uint8_t kContainer[16] = {0xBA, 0x91, 0x54, 0x7A, 0xD2, 0x33, 0x47, 0x74,
                                         0xAC, 0x94, 0x9B, 0x6C, 0x0F, 0x04, 0x59, 0x5C};
  static const uint8_t kContainerB[16] = {0xAD, 0xC7, 0x1C, 0xAC, 0x01, 0xEC, 0x4A, 0x20,
                                          0x8B, 0xDE, 0x1C, 0x9D, 0xD5, 0x42, 0xAD, 0xA3};
  static const uint8_t kFrameBox[16] = {0xA0, 0x5B, 0x10, 0xE2, 0x4E, 0xA6, 0x47, 0x19,
                                        0x9D, 0x69, 0x08, 0x61, 0xE6, 0x10, 0xFF, 0x2D};
  Bytes png = PngPicture(32, 16);
  // A maker frame is a uuid box with the frame id, two zero bytes and a body laid out as in ID3v2.
  // No frame size is stored, since the box already has one.
  auto frameBox = [](const std::string& id, const Bytes& body) {
    return music_test::UuidBox(kFrameBox, Text(id) + Bytes{0, 0} + body);
  };
  // The album artist comes from here: without this box the file's asset texts would offer only the
  // performer.
  Bytes maker = music_test::UuidBox(kContainer, frameBox("TPE2", music_test::TextBody(3, Text("Maker Band"))) +
                                                    frameBox("APIC", music_test::PictureBody("image/png", "", png)));
  Bytes tagged = Mp4File(Esds(320000, 128000), false, maker);
  // Tag 4 shorter than a decoder configuration, inside an ES descriptor claiming more than it has.
  Bytes overlong = Bytes{3, 40, 0, 1, 0, 4, 5, 0x40, 0x15, 0, 0, 0};
  // When the average rate is 0 or the descriptor cannot be used, the rate is the media data over
  // the duration. The 1008 bytes are the box with its 8-byte header, and 1008 * 8000 / 200000
  // gives 40. The maximum of 320000 is not used instead.
  const std::string fromMdat = std::to_string(1008 * 8000 / 200000);
  RunTable(AacPromoterRun,
           {{"audio.m4a",
             tagged,
             {{"codec_type", "13"},
              {"container_type", "4"},
              {"channel_type", "2"},
              {"sampling_rate", "44100"},
              {"bitrate", "128000"},
              {"duration", "200000"},
              {"status", "2"},
              {"title", "Asset Title"},
              {"artist", "Performer"},
              {"album_name", "A"},
              {"track_num", "5"},
              {"released_date", "2009"},
              {"album_artist", "Maker Band"},
              {"icon_offset", std::to_string(Find(tagged, png))},
              {"icon_size", std::to_string(png.size())},
              {"icon_width", "32"},
              {"icon_codec_type", "18"}}},
            {"maker-b.m4a",
             Mp4File(Esds(320000, 128000), false,
                     music_test::UuidBox(kContainerB, frameBox("TPE2", music_test::TextBody(3, Text("B Band"))))),
             {{"album_artist", "B Band"}}},
            {"max-only.m4a", Mp4File(Esds(320000, 0), false), {{"bitrate", fromMdat}}},
            // A media data box whose 64-bit size is 0 once held the walk in place for ever.
            {"mdat-size-zero.m4a",
             Mp4File(Esds(320000, 128000), false, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'} + music_test::Zeros(8)),
             {{"codec_type", "13"}, {"bitrate", "128000"}}},
            {"esds-overlong.m4a", Mp4File(overlong, false), {{"bitrate", fromMdat}, {"status", "2"}}},
            {"audio.aac", Mp4File(Esds(320000, 128000), false), {{"status", "7"}}},
            {"not-ftyp.m4a",
             music_test::Box("moov", Bytes(8, 0)),
             {{"status", "7"}, {"title", "not-ftyp"}, {"codec_type", "0"}}}});

  photo_test::CapturedRows rows;
  // A video is the one case here that returns an error and emits no row, unlike a refused audio
  // name or a file without "ftyp", which give a row with status 7. That is why it stands outside
  // the table.
  EXPECT_EQ(music_test::RunMusicPromoter(AacPromoterRun, Write("video.mp4", Mp4File(Esds(1, 1), true)), &rows),
            METAGEN_E_UNSUPPORTED);
  EXPECT_TRUE(rows.order.empty());
}

// A fake music-tag library: one file's fields as the real library would hand them over.
struct FakeLibrary {
  // Maps a field number to its bytes and their encoding. The table of operations holds plain
  // function pointers, so the fake keeps its data in function-local statics, which tests have to
  // set before each run because they outlast a test.
  static std::map<int32_t, std::pair<Bytes, int32_t>>& Fields() {
    static std::map<int32_t, std::pair<Bytes, int32_t>> fields;
    return fields;
  }
  static Bytes& Analysis() {
    static Bytes analysis;
    return analysis;
  }
  static void* Open(const char*) { return &Fields(); }
  // Works for a size query with a null buffer as well as for the copy. On entry the length is the
  // room in the buffer, so it must be used for the copy before it is overwritten with the full
  // size. An absent field returns -5.
  static int32_t GetText(void*, int32_t field, void* buffer, uint32_t* length, int32_t* encoding) {
    auto it = Fields().find(field);
    if (it == Fields().end()) return -5;
    const Bytes& bytes = it->second.first;
    if (buffer != nullptr) std::memcpy(buffer, bytes.data(), std::min<size_t>(*length, bytes.size()));
    *length = static_cast<uint32_t>(bytes.size());
    *encoding = it->second.second;
    return 0;
  }
  static int32_t GetPicture(void*, int32_t, int32_t index, uint32_t* offset, uint32_t* size, uint8_t* kind,
                            uint32_t* format) {
    // There is one picture, at index 0; any other index returns -5, so a caller that loops over
    // the pictures comes to an end.
    if (index != 0) return -5;
    *offset = 1234;
    *size = 99;
    *kind = 3;
    *format = 255;
    return 0;
  }
  static int32_t FindAnalysis(void*, int32_t, uint32_t* offset, uint32_t* size) {
    *offset = 0;
    *size = static_cast<uint32_t>(Analysis().size());
    return Analysis().empty() ? -5 : 0;
  }
  // The requested position is ignored and the copy starts at the first byte. The count must
  // therefore not exceed the size that FindAnalysis reported.
  static int32_t ReadBytes(void*, uint32_t, uint32_t, uint32_t, void* buffer, uint32_t count) {
    std::memcpy(buffer, Analysis().data(), count);
    return 0;
  }
  static void Close(void*) {}
  static int32_t Tempo(const uint8_t*, uint32_t) { return 128; }
};

TEST_F(MusicEdgeCaseTest, TheTagReaderFallbackFillsOnlyWhatThePromoterLeftEmpty) {
  MusicTagOperations fake;
  fake.open = FakeLibrary::Open;
  fake.getTextField = FakeLibrary::GetText;
  fake.getPicture = FakeLibrary::GetPicture;
  fake.findAnalysisObject = FakeLibrary::FindAnalysis;
  fake.readBytes = FakeLibrary::ReadBytes;
  fake.close = FakeLibrary::Close;
  fake.getTempo = FakeLibrary::Tempo;
  // Takes the place of the empty table from SetUp. As fake is a local variable, the earlier table
  // has to be put back before the test ends.
  const MusicTagOperations* saved = MusicTagSetOperationsForTesting(&fake);
  // Each field arrives in its own encoding. Field 0 has encoding 0 and the artist is expected to
  // stay empty, while the UTF-16 texts are taken in both byte orders. The genre "17" becomes
  // "Rock", and "7/12" gives track 7.
  FakeLibrary::Fields() = {{1, {music_test::Utf16(u"Fallback", true, true), 3}},
                           {0, {Text("Latin"), 0}},
                           {3, {music_test::Utf16(u"LP", false, false), 4}},
                           {2, {Text("17"), 1}},
                           {6, {Text("1987"), 1}},
                           {7, {Text("7/12"), 1}}};
  FakeLibrary::Analysis() = Bytes(16, 1);
  Bytes audio = music_test::MpegFrames(4);
  // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. The text is invalid and
  // the album artist stays empty.
  Bytes invalidBand = music_test::Id3Frame("TPE2", music_test::TextBody(3, Bytes{0xC3, 0x28}));
  // In the first file the library's title wins over the stem "track01", so the stem is only the
  // last resort. In the second the tag's own title is kept. The library's picture is reported by
  // place and size alone, with codec type and width 0.
  RunTable(
      Mp3PromoterRun,
      {{"track01.mp3",
        audio,
        {{"title", "Fallback"},
         {"artist", ""},
         {"album_name", "LP"},
         {"genre", "Rock"},
         {"released_date", "1987"},
         {"track_num", "7"},
         {"icon_offset", "1234"},
         {"icon_size", "99"},
         {"icon_codec_type", "0"},
         {"icon_width", "0"},
         {"beat_per_minutes", "128"},
         {"analyzed", "2"}}},
       {"tagged.mp3",
        music_test::Id3Tag(music_test::Id3Frame("TIT2", music_test::TextBody(3, Text("Own"))) + invalidBand) + audio,
        {{"title", "Own"}, {"album_artist", ""}, {"artist", ""}}}});
  // Genre 150 has no name and gives an empty text. With the analysis object gone, the analyzed
  // column falls from 2 to 1, and without a title field the stem is used again.
  FakeLibrary::Fields() = {{2, {Text("150"), 1}}};
  FakeLibrary::Analysis().clear();
  RunTable(Mp3PromoterRun, {{"genre150.mp3", audio, {{"genre", ""}, {"title", "genre150"}, {"analyzed", "1"}}}});
  MusicTagSetOperationsForTesting(saved);

  std::string path = Write("plain.mp3", audio);
  MusicTagFallback none;
  EXPECT_EQ(MusicTagFallbackRead("", &none), 1);
  // The empty table from SetUp is in force again, so an existing file gives 2 because no library
  // can open it. The empty path above is refused earlier, with 1.
  EXPECT_EQ(MusicTagFallbackRead(path, &none), 2);
}

TEST_F(MusicEdgeCaseTest, TheRowCarriesTheNamePartAndRefusesMissingArguments) {
  MusicInfoRecord record;
  record.SplitPath("dir/sub/name.mp3");
  record.artist = "Solo";
  record.duration = 5000000000ull;
  photo_test::CapturedRows rows;
  // CaptureRow has no argument for the test's own data and writes to this global target. It must
  // be set before a row is emitted and cleared afterwards, since rows is a local variable.
  photo_test::CaptureTarget() = &rows;
  MetaGenContext context;
  uint8_t flag = 0;
  // A context without its flag is reported as invalid data, whereas a null context or a null poll
  // function is an invalid argument. The flag is set only after this check so that both answers
  // can be seen.
  EXPECT_EQ(MusicEmitRow(&context, photo_test::NeverCancelled, photo_test::CaptureRow, &record),
            METAGEN_E_INVALIDDATA);  // no flag pointer
  context.flag = &flag;
  EXPECT_EQ(MusicEmitRow(nullptr, photo_test::NeverCancelled, photo_test::CaptureRow, &record), METAGEN_E_INVALIDARG);
  EXPECT_EQ(MusicEmitRow(&context, nullptr, photo_test::CaptureRow, &record), METAGEN_E_INVALIDARG);
  EXPECT_EQ(MusicEmitRow(&context, photo_test::NeverCancelled, photo_test::CaptureRow, &record), 0u);
  photo_test::CaptureTarget() = nullptr;
  EXPECT_EQ(Cell(rows, "content_path"), "name.mp3");
  EXPECT_EQ(Cell(rows, "album_artist"), "Solo");
  // The row keeps the low 32 bits of the duration: 5000000000 - 4294967296 is 705032704.
  EXPECT_EQ(Cell(rows, "duration"), std::to_string(static_cast<int32_t>(5000000000ull & 0xFFFFFFFF)));
  EXPECT_EQ(Cell(rows, "created_time"), "?");
  EXPECT_EQ(rows.tables["tbl_Music"].size(), 29u);

  MusicInfoRecord bare;
  bare.SplitPath("bare.aac");
  // The record is marked as parsed, yet the row is expected to carry status 7. It is the same
  // result as for "audio.aac" above, here reached without reading a file.
  bare.status = kMusicStatusParsed;
  rows = photo_test::CapturedRows();
  photo_test::CaptureTarget() = &rows;
  EXPECT_EQ(MusicEmitRow(&context, photo_test::NeverCancelled, photo_test::CaptureRow, &bare), 0u);
  photo_test::CaptureTarget() = nullptr;
  EXPECT_EQ(Cell(rows, "content_path"), "bare.aac");
  EXPECT_EQ(Cell(rows, "status"), "7");
}

}  // namespace
