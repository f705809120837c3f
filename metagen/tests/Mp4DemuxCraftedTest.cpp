// The demuxer on small crafted files: box rules, headers, sample tables and
// descriptions, maker boxes, fragments, and the faults mended in them.

#include "Mp4DemuxTestSupport.h"

using namespace mp4demux_test;

namespace {

// One track's stbl: a single 'avc1'-less visual entry, and the given tables.
std::vector<uint8_t> Stbl(const std::vector<uint8_t>& tables, const std::vector<uint8_t>& stsd = {}) {
  // An empty stsd argument means "use the default", so a description box cannot be left out
  // through this helper.
  return Cat({stsd.empty() ? Stsd({VisualEntry("mp4v", {})}, 1) : stsd, tables});
}

// Samples of the given sizes, one chunk each, delta 10.
std::vector<uint8_t> PlainTables(const std::vector<uint32_t>& sizes, uint32_t firstOffset = 1000) {
  // Each sample gets its own chunk, so the chunk offsets are running sums: sizes {5, 5} from 1000
  // give 1000 and 1005. No sample bytes are written there, since the tests read only the tables.
  std::vector<std::vector<uint32_t>> offsets;
  uint32_t offset = firstOffset;
  for (uint32_t size : sizes) {
    offsets.push_back({offset});
    offset += size;
  }
  // The stsc entry {1, 1, 1} says that from chunk 1 on each chunk holds one sample using
  // description 1.
  return Cat({Table("stts", {{uint32_t(sizes.size()), 10}}), Table("stsc", {{1, 1, 1}}), Stsz(0, sizes),
              Table("stco", offsets)});
}

std::vector<uint8_t> Moov(std::initializer_list<std::vector<uint8_t>> children) {
  return Box("moov", Cat({Mvhd(1000, 0), Cat(children)}));
}

// A failed lookup is reported here and returns the size from the zeroed info, so the caller's own
// comparison is likely to fail as well. Sample numbers start at 1.
uint32_t SampleSize(Demuxer& demuxer, uint32_t track, uint32_t sample) {
  Mp4DemuxSampleInfo info{};
  EXPECT_EQ(Mp4DemuxGetSampleInfo(demuxer.movie(), track, sample, 0, &info), MP4DEMUX_OK) << "sample " << sample;
  return info.size;
}

}  // namespace

// ---- Box tree ----------------------------------------------------------------------

TEST(Mp4DemuxCraftedTest, TopLevelSizeRulesGiveTheRightPresenceOrFailure) {
  // A size of 0, in the 32-bit or the 64-bit field, means the box runs to the end of the file, and
  // a size of 1 says that the 64-bit field follows the type. A size below its own header is
  // malformed: 5 is less than 8, and 12 is less than the 16 bytes used with a 64-bit size. Too
  // large a size is cut to the file, and a tail too short for a header just ends the walk.
  const auto moov = Moov({});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t result;
    uint32_t flags;
  } cases[] = {
      {"size 0 runs to the end", Cat({Ftyp(), moov, Bytes().U32(0).FourCC("mdat").Zeros(20).data()}), MP4DEMUX_OK,
       kMp4DemuxFlagFtyp | kMp4DemuxFlagMoov},
      {"size 5 is malformed", Cat({Ftyp(), Bytes().U32(5).FourCC("free").Zeros(20).data()}), MP4DEMUX_ERR_FORMAT, 0},
      {"largesize 0 runs to the end", Cat({moov, Bytes().U32(1).FourCC("free").U64(0).Zeros(4).data()}), MP4DEMUX_OK,
       kMp4DemuxFlagMoov},
      {"largesize 12 is malformed", Cat({moov, Bytes().U32(1).FourCC("free").U64(12).Zeros(4).data()}),
       MP4DEMUX_ERR_FORMAT, 0},
      {"a box larger than the file is cut", Cat({Ftyp(), Bytes().U32(1000).FourCC("free").Zeros(4).data()}),
       MP4DEMUX_OK, kMp4DemuxFlagFtyp},
      {"fewer than 8 bytes", {0, 0, 0, 8, 'f', 't', 'y'}, MP4DEMUX_OK, 0},
      {"a uuid under 16 bytes", Box("uuid", std::vector<uint8_t>(15, 0)), MP4DEMUX_ERR_FORMAT, 0},
  };
  for (const Case& c : cases) {
    Demuxer demuxer(WriteFile("sizes.mp4", c.bytes));
    ASSERT_EQ(demuxer.openResult(), c.result) << c.name;
    if (c.result == MP4DEMUX_OK) {
      // Compared for equality and not bit by bit, so a flag for a box that is not there fails too.
      EXPECT_EQ(demuxer.flags(), c.flags) << c.name;
    }
  }
}

// A file with only an ftyp is valid but empty: counting tracks succeeds with 0, while asking for
// the movie header gives NOT_FOUND.
TEST(Mp4DemuxCraftedTest, AFileWithoutMoovOpensWithNoTracks) {
  Demuxer demuxer(WriteFile("no-moov.mp4", Ftyp()));
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  EXPECT_EQ(demuxer.flags() & kMp4DemuxFlagMoov, 0u);
  // Starts nonzero so that the check shows the getter really wrote 0.
  uint32_t count = 7;
  EXPECT_EQ(Mp4DemuxGetTrackCount(demuxer.movie(), &count), MP4DEMUX_OK);
  EXPECT_EQ(count, 0u);
  Mp4DemuxMovieHeaderInfo header{};
  EXPECT_EQ(Mp4DemuxGetMovieHeader(demuxer.movie(), &header), MP4DEMUX_NOT_FOUND);
  Mp4DemuxTrackHeaderInfo track{};
  // Track numbers start at 1, so 0 is a bad argument, while 1 is a proper number with no track
  // behind it.
  EXPECT_EQ(Mp4DemuxGetTrackHeader(demuxer.movie(), 0, &track), MP4DEMUX_ERR_ARG);
  EXPECT_EQ(Mp4DemuxGetTrackHeader(demuxer.movie(), 1, &track), MP4DEMUX_NOT_FOUND);
}

TEST(Mp4DemuxCraftedTest, OnlyTheFirstMoovAndTheFirstProfAreRead) {
  auto trak = Trak(1, "vide", Stbl(PlainTables({5})));
  Bytes prof;
  // The count of 2 is deliberately lower than the three FPRF boxes that follow in the first PROF.
  prof.U32(0).U32(2);
  auto fprf = [](uint32_t value) { return FullBox("FPRF", 0, Bytes().U32(value).U32(0).data()); };
  // The second moov has two tracks and the second PROF holds 44, so reading either of them would
  // change the track count or the profile list below.
  auto file = Cat({Ftyp(), MakerUuid("PROF", Cat({prof.data(), fprf(11), fprf(22), fprf(33)})),
                   MakerUuid("PROF", Cat({prof.data(), fprf(44)})), Moov({trak}), Moov({trak, trak})});
  Demuxer demuxer(WriteFile("two-moov.mp4", file));
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  EXPECT_TRUE(demuxer.flags() & kMp4DemuxFlagProf);
  uint32_t count = 0;
  Mp4DemuxGetTrackCount(demuxer.movie(), &count);
  EXPECT_EQ(count, 1u);
  uint32_t value = 0;
  ASSERT_EQ(Mp4DemuxGetFileProfile(demuxer.movie(), 2, &value), MP4DEMUX_OK);
  EXPECT_EQ(value, 22u);
  // The third FPRF, 33, lies beyond the stored count and 44 lies in the ignored PROF, so neither
  // is found.
  EXPECT_EQ(Mp4DemuxGetFileProfile(demuxer.movie(), 3, &value), MP4DEMUX_NOT_FOUND);
  Mp4DemuxVideoProfile video{};
  // A PROF with only FPRF boxes has no video profile to give.
  EXPECT_EQ(Mp4DemuxGetVideoProfile(demuxer.movie(), 1, &video), MP4DEMUX_NOT_FOUND);
}

// The third open option decides how far the top-level walk goes. With 0 it ends at the first moof,
// which is itself still flagged; with 1 it goes on and finds the MTSD box behind it.
TEST(Mp4DemuxCraftedTest, WalkOptionZeroStopsAtTheFirstMoof) {
  auto file =
      Cat({Ftyp(), Moov({}), Box("moof", Box("mfhd", Bytes().U32(0).U32(1).data())), MakerUuid("MTSD", {1, 2, 3})});
  std::string path = WriteFile("mtsd-after-moof.mp4", file);
  Demuxer stopped(path, {0, 0, 0});
  ASSERT_EQ(stopped.openResult(), MP4DEMUX_OK);
  EXPECT_EQ(stopped.flags() & kMp4DemuxFlagMtsd, 0u);
  EXPECT_TRUE(stopped.flags() & kMp4DemuxFlagMoof);
  Demuxer whole(path, {0, 0, 1});
  ASSERT_EQ(whole.openResult(), MP4DEMUX_OK);
  EXPECT_TRUE(whole.flags() & kMp4DemuxFlagMtsd);
  Mp4DemuxMtsdLocation location{};
  ASSERT_EQ(Mp4DemuxGetMtsdLocation(whole.movie(), &location), MP4DEMUX_OK);
  EXPECT_EQ(location.contentSize, 3u);
  // The content starts after 8 bytes of box header and the 16-byte uuid.
  EXPECT_EQ(location.contentOffset, location.boxOffset + 24);
}

// Eight bytes hold just the major brand and the minor version.
TEST(Mp4DemuxCraftedTest, AnFtypOfEightBytesHasATypeButNoBrandList) {
  Demuxer demuxer(WriteFile("short-ftyp.mp4", Box("ftyp", Bytes().FourCC("qt  ").U32(7).data())));
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  Mp4DemuxFileType type{};
  ASSERT_EQ(Mp4DemuxGetFileType(demuxer.movie(), &type), MP4DEMUX_OK);
  EXPECT_EQ(type.majorBrand, Mp4DemuxFourCC("qt  "));
  EXPECT_EQ(type.minorVersion, 7u);
  uint32_t answer = 9;
  // With no brand list the question has no answer, so the result is NOT_FOUND. With a list that
  // lacks the brand, the call succeeds and answers 0, as for avc1 below.
  EXPECT_EQ(Mp4DemuxHasCompatibleBrand(demuxer.movie(), Mp4DemuxFourCC("qt  "), &answer), MP4DEMUX_NOT_FOUND);

  Demuxer full(WriteFile("ftyp.mp4", Ftyp()));
  EXPECT_EQ(Mp4DemuxHasCompatibleBrand(full.movie(), Mp4DemuxFourCC("mp41"), &answer), MP4DEMUX_OK);
  EXPECT_EQ(answer, 1u);
  EXPECT_EQ(Mp4DemuxHasCompatibleBrand(full.movie(), Mp4DemuxFourCC("avc1"), &answer), MP4DEMUX_OK);
  EXPECT_EQ(answer, 0u);
}

TEST(Mp4DemuxCraftedTest, OnlyTheFirstTrefChildOfATypeIsRead) {
  // The first sync box holds 9 bytes, which is two track ids and one stray byte, so its count must
  // come out as 9 / 4 = 2. The second sync box, with id 4, must be neither merged nor chosen.
  auto tref = Box("tref", Cat({Box("sync", Bytes().U32(2).U32(3).U8(9).data()), Box("sync", Bytes().U32(4).data())}));
  auto trak = Trak(1, "vide", Stbl(PlainTables({5})), 1000, 0, tref);
  Demuxer demuxer(WriteFile("tref.mp4", Moov({trak})));
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  Mp4DemuxTrackReference* reference = nullptr;
  // References belong to the loaded state of a track, so asking before Mp4DemuxLoadTrack is a
  // state error and not NOT_FOUND.
  EXPECT_EQ(Mp4DemuxGetTrackReference(demuxer.movie(), 1, Mp4DemuxFourCC("sync"), &reference), MP4DEMUX_ERR_STATE);
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  EXPECT_EQ(Mp4DemuxGetTrackReference(demuxer.movie(), 1, Mp4DemuxFourCC("hint"), &reference), MP4DEMUX_NOT_FOUND);
  ASSERT_EQ(Mp4DemuxGetTrackReference(demuxer.movie(), 1, Mp4DemuxFourCC("sync"), &reference), MP4DEMUX_OK);
  uint32_t count = 0;
  uint32_t id = 0;
  EXPECT_EQ(Mp4DemuxGetTrackReferenceCount(demuxer.movie(), reference, &count), MP4DEMUX_OK);
  EXPECT_EQ(count, 2u);
  // References are numbered from 1, so number 2 is the second id, 3.
  EXPECT_EQ(Mp4DemuxGetReferencedTrackId(demuxer.movie(), reference, 2, &id), MP4DEMUX_OK);
  EXPECT_EQ(id, 3u);
  Mp4DemuxReleaseTrackReference(demuxer.movie(), reference);
}

// ---- Headers -------------------------------------------------------------------------

TEST(Mp4DemuxCraftedTest, HeadersAreReadAsStored) {
  // The stored language 0xD5C4 has its top bit set. The minf holds both an smhd and a vmhd to show
  // that the first media header decides the type, and the mdia has no hdlr.
  auto mdia = Box("mdia", Cat({Mdhd(600, 1200, 0xD5C4), Box("minf", Cat({Box("smhd", std::vector<uint8_t>(8, 0)),
                                                                         FullBox("vmhd", 1, std::vector<uint8_t>(8, 0)),
                                                                         Box("stbl", Stbl(PlainTables({5})))}))}));
  // An unrelated uuid box stands before the track header, so the header is found only if unknown
  // boxes are skipped.
  auto trak = Box("trak", Cat({Box("uuid", std::vector<uint8_t>(20, 1)), Tkhd(7), mdia}));
  auto moov = Box("moov", Cat({Mvhd(1000, 0xFFFFFFFF), Box("uuid", std::vector<uint8_t>(16, 2)),
                               MakerUuid("USMT", Box("MTSM", {})), trak}));
  Demuxer demuxer(WriteFile("headers.mp4", moov));
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  Mp4DemuxMovieHeaderInfo movie{};
  ASSERT_EQ(Mp4DemuxGetMovieHeader(demuxer.movie(), &movie), MP4DEMUX_OK);
  // All ones in a 32-bit duration are kept as that number and not widened to 64 bits of ones.
  EXPECT_EQ(movie.duration, 0xFFFFFFFFull);
  EXPECT_EQ(movie.rateInteger, 1);
  EXPECT_EQ(movie.volumeInteger, 1);
  // The last matrix element is in 2.30 fixed point, so 0x40000000 is 1.0.
  EXPECT_EQ(movie.matrix[8], 0x40000000u);
  Mp4DemuxTrackHeaderInfo track{};
  ASSERT_EQ(Mp4DemuxGetTrackHeader(demuxer.movie(), 1, &track), MP4DEMUX_OK);
  EXPECT_EQ(track.trackId, 7u);
  EXPECT_EQ(track.flags, 3u);
  EXPECT_EQ(track.widthInteger, 64);
  Mp4DemuxMediaHeaderInfo media{};
  ASSERT_EQ(Mp4DemuxGetMediaHeader(demuxer.movie(), 1, &media), MP4DEMUX_OK);
  // 0xD5C4 without its top bit is 0x55C4, which leaves three 5-bit letters.
  EXPECT_EQ(media.language, 0x55C4) << "the pad bit is cleared";
  EXPECT_EQ(media.timescale, 600u);
  Mp4DemuxHandlerInfo handler{};
  EXPECT_EQ(Mp4DemuxGetHandlerInfo(demuxer.movie(), 1, &handler), MP4DEMUX_NOT_FOUND) << "no hdlr";
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  // The tables can be found only once the track is loaded, so the load above must come first.
  EXPECT_EQ(Mp4DemuxFindTables(demuxer.movie(), 1)->mediaHeaderType, Mp4DemuxFourCC("smhd"));
  Mp4DemuxMtsm* mtsm = nullptr;
  ASSERT_EQ(Mp4DemuxGetMtsm(demuxer.movie(), &mtsm), MP4DEMUX_OK) << "the later maker box is still taken";
  // An MTSM box with no content still counts as one table.
  EXPECT_EQ(mtsm->count, 1u);
  Mp4DemuxReleaseMtsm(demuxer.movie(), mtsm);
}

TEST(Mp4DemuxCraftedTest, ABrokenHeaderFailsTheOpen) {
  // 40 bytes are too few for the fixed fields of a track header.
  auto brokenTkhd = Box("trak", FullBox("tkhd", 0, std::vector<uint8_t>(40, 0)));
  // Version 1, with 100 bytes after the version and flags: enough for the 96 of a version 0 header
  // but not for the 108 that the 64-bit times of version 1 need.
  auto longMvhd = Box("moov", FullBox("mvhd", 0x01000000, std::vector<uint8_t>(100, 0)));
  // Each fault gets its own file. Movie and track headers are read during the open, so the error
  // appears there and not at a later getter.
  for (const auto& file : {Box("moov", Cat({Mvhd(1000, 0), brokenTkhd})), longMvhd}) {
    Demuxer demuxer(WriteFile("broken-header.mp4", file));
    EXPECT_EQ(demuxer.openResult(), MP4DEMUX_ERR_FORMAT);
  }
}

// ---- Sample descriptions -----------------------------------------------------------

TEST(Mp4DemuxCraftedTest, SampleDescriptionsFollowTheirRules) {
  // The version sits in the top byte of the word that also carries the flags, hence the shift by
  // 24.
  auto esds = [](uint8_t version, const std::vector<uint8_t>& descriptors) {
    return FullBox("esds", uint32_t(version) << 24, descriptors);
  };
  // ES descriptor > decoder config (13 bytes) > specific info {0x12, 0x10}.
  auto goodEsds = esds(0, {3, 22, 0, 1, 0, 4, 17, 0x20, 0x11, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5, 2, 0x12, 0x10});
  // The low five bits of 0xE1 give one sequence parameter set, 2 bytes long (0x67, 0x42); then
  // comes one picture parameter set of 1 byte (0x68).
  auto avcC = Box("avcC", {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68});
  // In the cases below firstKind is 2 when avcC is the first configuration box, 1 for visual
  // entries with esds first or with no such box, and 0 for the hint entry. The number of entries
  // is the lower of the stored count and what is there: 2 of 3 gives 2, and 3 of 2 gives 2. A
  // count of 0 succeeds even before a cut-off entry, because no entry is read.
  struct Case {
    const char* name;
    std::vector<uint8_t> stsd;
    const char* handler;
    uint32_t result;
    uint32_t entries;
    uint32_t firstKind;
  } cases[] = {
      {"count 2 of 3 entries", Stsd({VisualEntry("mp4v", {}), VisualEntry("mp4v", {}), VisualEntry("mp4v", {})}, 2),
       "vide", MP4DEMUX_OK, 2, 1},
      {"count 3 of 2 entries", Stsd({VisualEntry("mp4v", {}), VisualEntry("mp4v", {})}, 3), "vide", MP4DEMUX_OK, 2, 1},
      {"esds before avcC", Stsd({VisualEntry("mp4v", Cat({goodEsds, avcC}))}, 1), "vide", MP4DEMUX_OK, 1, 1},
      {"avcC before esds", Stsd({VisualEntry("avc1", Cat({avcC, goodEsds}))}, 1), "vide", MP4DEMUX_OK, 1, 2},
      {"sps count 1 with one byte left", Stsd({VisualEntry("avc1", Box("avcC", {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0}))}, 1),
       "vide", MP4DEMUX_OK, 1, 2},
      {"avcC ending after its sets",
       Stsd({VisualEntry("avc1", Box("avcC", {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 1, 0x67}))}, 1), "vide",
       MP4DEMUX_ERR_FORMAT, 0, 0},
      {"esds of version 1", Stsd({AudioEntry("mp4a", esds(1, {}))}, 1), "soun", MP4DEMUX_ERR_FORMAT, 0, 0},
      {"five size bytes", Stsd({AudioEntry("mp4a", esds(0, {3, 0x80, 0x80, 0x80, 0x80, 0x01, 0}))}, 1), "soun",
       MP4DEMUX_ERR_FORMAT, 0, 0},
      {"a hint entry", Stsd({Box("rtp ", std::vector<uint8_t>(20, 0))}, 1), "hint", MP4DEMUX_OK, 1, 0},
      {"a visual entry of 77 bytes", Stsd({Box("mp4v", std::vector<uint8_t>(77, 0))}, 1), "vide", MP4DEMUX_ERR_FORMAT,
       0, 0},
      {"count 0 before a broken header", Stsd({{0, 0, 0, 3, 'm', 'p', '4', 'v'}}, 0), "vide", MP4DEMUX_OK, 0, 0},
  };
  // Every file opens and loads, even those with a broken stsd, because descriptions are parsed
  // only when asked for. A fault in them therefore appears at the getter and leaves the track
  // loaded.
  for (const Case& c : cases) {
    Demuxer demuxer(WriteFile("stsd.mp4", Moov({Trak(1, c.handler, Stbl(PlainTables({5}), c.stsd))})));
    ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK) << c.name;
    Mp4DemuxSampleDescriptions* descriptions = nullptr;
    ASSERT_EQ(Mp4DemuxGetSampleDescriptions(demuxer.movie(), 1, &descriptions), MP4DEMUX_ERR_STATE) << c.name;
    ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK) << c.name;
    ASSERT_EQ(Mp4DemuxGetSampleDescriptions(demuxer.movie(), 1, &descriptions), c.result) << c.name;
    // After a failure there is nothing to inspect or release.
    if (c.result != MP4DEMUX_OK) continue;
    EXPECT_EQ(descriptions->count, c.entries) << c.name;
    // With a count of 0 there is no first entry to follow.
    if (c.entries > 0) {
      EXPECT_EQ(descriptions->first->kind, c.firstKind) << c.name;
    }
    Mp4DemuxReleaseSampleDescriptions(demuxer.movie(), descriptions);
  }
}

TEST(Mp4DemuxCraftedTest, DecoderGettersCheckKindsAndCopyIntoZeroedBuffers) {
  // The config bytes give the expected values: 0x15 >> 2 is stream type 5, {0, 1, 0} is buffer
  // size 0x100, {0, 1, 0, 0} is 0x10000 and {0, 2, 0, 0} is 0x20000. The lengths nest: 17 = 13
  // fixed bytes + a 4-byte specific info, and 22 = 5 + 17.
  auto esds =
      FullBox("esds", 0, {3, 22, 0, 1, 0, 4, 17, 0x40, 0x15, 0, 1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 5, 2, 0x12, 0x10});
  Demuxer demuxer(
      WriteFile("decoder.mp4", Moov({Trak(1, "soun", Stbl(PlainTables({5}), Stsd({AudioEntry("mp4a", esds)}, 1)))})));
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  Mp4DemuxSampleDescriptions* descriptions = nullptr;
  ASSERT_EQ(Mp4DemuxGetSampleDescriptions(demuxer.movie(), 1, &descriptions), MP4DEMUX_OK);
  Mp4DemuxVisualEntry visual{};
  // The entry exists but is an audio entry, which is a state error and not NOT_FOUND.
  EXPECT_EQ(Mp4DemuxGetVisualSampleEntry(demuxer.movie(), descriptions, 1, &visual), MP4DEMUX_ERR_STATE);
  Mp4DemuxAudioEntry audio{};
  ASSERT_EQ(Mp4DemuxGetAudioSampleEntry(demuxer.movie(), descriptions, 1, &audio), MP4DEMUX_OK);
  EXPECT_EQ(audio.sampleRateInteger, 44100);
  // Entry numbers start at 1: 0 is a bad argument, and 2 is past the only entry.
  EXPECT_EQ(Mp4DemuxGetAudioSampleEntry(demuxer.movie(), descriptions, 0, &audio), MP4DEMUX_ERR_ARG);
  EXPECT_EQ(Mp4DemuxGetAudioSampleEntry(demuxer.movie(), descriptions, 2, &audio), MP4DEMUX_NOT_FOUND);
  Mp4DemuxDecoderConfig config{};
  ASSERT_EQ(Mp4DemuxGetDecoderConfig(demuxer.movie(), descriptions, 1, &config), MP4DEMUX_OK);
  EXPECT_EQ(config.objectType, 0x40);
  EXPECT_EQ(config.streamType, 5);
  EXPECT_EQ(config.bufferSize, 0x100u);
  EXPECT_EQ(config.maxBitrate, 0x10000u);
  EXPECT_EQ(config.avgBitrate, 0x20000u);
  EXPECT_EQ(config.specificInfoLength, 2u);
  // One byte cannot hold the two bytes of specific info. The call must refuse without writing,
  // which the 0xAA filler shows.
  uint8_t one[1] = {0xAA};
  EXPECT_EQ(Mp4DemuxGetDecoderSpecificInfo(demuxer.movie(), descriptions, 1, 1, one), MP4DEMUX_ERR_ARG);
  EXPECT_EQ(one[0], 0xAA);
  // A buffer larger than needed is accepted and its rest is zeroed, so the last two filler bytes
  // must become 0.
  uint8_t four[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  ASSERT_EQ(Mp4DemuxGetDecoderSpecificInfo(demuxer.movie(), descriptions, 1, 4, four), MP4DEMUX_OK);
  EXPECT_EQ(std::vector<uint8_t>(four, four + 4), (std::vector<uint8_t>{0x12, 0x10, 0, 0}));
  Mp4DemuxAvcConfig avc{};
  // An entry described by esds has no AVC configuration, so this too is a question to the wrong
  // kind of entry.
  EXPECT_EQ(Mp4DemuxGetAvcConfig(demuxer.movie(), descriptions, 1, &avc), MP4DEMUX_ERR_STATE);
  Mp4DemuxReleaseSampleDescriptions(demuxer.movie(), descriptions);
}

// ---- Sample tables -----------------------------------------------------------------

TEST(Mp4DemuxCraftedTest, ALargeTableIsReachedFromTheNearerEndThroughASmallWindow) {
  std::vector<uint32_t> sizes(10000);
  // Sizes cycle through 100 to 106, so a lookup that is off by one entry returns a different size.
  for (uint32_t i = 0; i < sizes.size(); ++i) sizes[i] = 100 + i % 7;
  auto tables =
      Cat({Table("stts", {{10000, 1}}), Table("stsc", {{1, 10000, 1}}), Stsz(0, sizes), Table("stco", {{64}})});
  // The budget is kept low so that the window cannot hold the whole size table. The second option
  // sets the tables' share of it.
  Demuxer demuxer(WriteFile("large-stsz.mp4", Moov({Trak(1, "vide", Stbl(tables))})), {60000, 20, 0});
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  Mp4DemuxLookupState* state = nullptr;
  ASSERT_EQ(Mp4DemuxGetLookupState(demuxer.movie(), 1, &state), MP4DEMUX_OK);
  // A reference into the live state, so the checks further down see the window as the lookup left
  // it.
  const Mp4DemuxTableWindow& window = state->windows[kMp4DemuxTableSizes];
  // A precondition of the test: a window of 5000 entries or more could cover the second half of
  // the table whichever way it was filled.
  ASSERT_LT(window.capacity, 5000u);
  uint32_t size = 0;
  const Mp4DemuxTrackTables* tables1 = Mp4DemuxFindTables(demuxer.movie(), 1);
  // Sample 9000 is about 1000 entries from the end but 9000 from the start, so the shorter way is
  // backward.
  ASSERT_EQ(Mp4DemuxGetSampleSize(demuxer.context(), &demuxer.file(), tables1, 9000, state, &size), MP4DEMUX_OK);
  // Sample 9000 is index 8999, and 8999 % 7 is 4, so the size is 104.
  EXPECT_EQ(size, 100 + 8999 % 7);
  EXPECT_GT(window.firstHeld, 5000u) << "loaded backward from the table's end";
  // endHeld is one past the last sample held, so 10001 means that the window reaches the end of
  // the table.
  EXPECT_EQ(window.endHeld, 10001u);
  Mp4DemuxSampleInfo info{};
  ASSERT_EQ(Mp4DemuxGetSampleInfo(demuxer.movie(), 1, 9999, 1, &info), MP4DEMUX_OK);
  uint64_t expected = 64;
  // All samples share the chunk at 64, so sample 9999 starts after the 9998 sizes before it. This
  // sum has to come out right although the window holds only part of the table.
  for (uint32_t i = 0; i < 9998; ++i) expected += sizes[i];
  EXPECT_EQ(info.offset, expected);
  EXPECT_EQ(info.spanCount, 2u);
  // The span covers samples 9999 and 10000, the last two of the track.
  EXPECT_EQ(info.spanSize, uint64_t(sizes[9998]) + sizes[9999]);
  EXPECT_EQ(info.spanDuration, 2u);
}

TEST(Mp4DemuxCraftedTest, ATableHeldWholeIsReadOnce) {
  std::vector<uint32_t> sizes(600, 3);
  // The last size differs from the rest, so the second lookup cannot pass with the value left from
  // the first.
  sizes[599] = 9;
  Demuxer demuxer(WriteFile("600-stsz.mp4", Moov({Trak(1, "vide", Stbl(PlainTables(sizes)))})));
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  Mp4DemuxLookupState* state = nullptr;
  ASSERT_EQ(Mp4DemuxGetLookupState(demuxer.movie(), 1, &state), MP4DEMUX_OK);
  const Mp4DemuxTrackTables* tables = Mp4DemuxFindTables(demuxer.movie(), 1);
  uint32_t size = 0;
  const uint64_t before = demuxer.file().reads;
  ASSERT_EQ(Mp4DemuxGetSampleSize(demuxer.context(), &demuxer.file(), tables, 1, state, &size), MP4DEMUX_OK);
  ASSERT_EQ(Mp4DemuxGetSampleSize(demuxer.context(), &demuxer.file(), tables, 600, state, &size), MP4DEMUX_OK);
  EXPECT_EQ(size, 9u);
  // The two lookups are at opposite ends of the table, yet one read may serve both. The bound is
  // "at most" because the window may already be filled by then.
  EXPECT_LE(demuxer.file().reads - before, 1u);
}

TEST(Mp4DemuxCraftedTest, SampleTableVariantsGiveTheStoredValues) {
  // stz2 with 4-bit sizes and an odd count: 5 samples in 3 bytes.
  auto stz2 = FullBox("stz2", 0, Bytes().U24(0).U8(4).U32(5).U8(0x12).U8(0x34).U8(0x5F).data());
  // The nibbles of 12 34 5F are read high half first, giving 1, 2, 3, 4, 5; the final F only pads
  // the last byte.
  auto nibbles = Cat({Table("stts", {{5, 10}}), Table("stsc", {{1, 5, 1}}), stz2, Table("stco", {{100}})});
  // Constant sizes, one stsc entry over three chunks of two samples, an empty stss, a ctts of version 1.
  auto constant =
      Cat({Table("stts", {{6, 10}}), Table("ctts", {{6, 0xFFFFFFF6u}}, 0x01000000), Table("stsc", {{1, 2, 1}}),
           Stsz(7, {}, 6), Table("stco", {{100}, {200}, {300}}), Table("stss", {})});
  Demuxer demuxer(WriteFile("variants.mp4", Moov({Trak(1, "vide", Stbl(nibbles)), Trak(2, "vide", Stbl(constant))})));
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 2), MP4DEMUX_OK);
  const uint32_t nibbleSizes[] = {1, 2, 3, 4, 5};
  // All five samples share the chunk at 100, so the offsets run 100, 101, 103, 106, 110.
  uint64_t offset = 100;
  for (uint32_t sample = 1; sample <= 5; ++sample) {
    Mp4DemuxSampleInfo info{};
    ASSERT_EQ(Mp4DemuxGetSampleInfo(demuxer.movie(), 1, sample, 0, &info), MP4DEMUX_OK);
    EXPECT_EQ(info.size, nibbleSizes[sample - 1]) << sample;
    EXPECT_EQ(info.offset, offset) << sample;
    EXPECT_EQ(info.sync, 1u) << "no stss: every sample is a sync sample";
    offset += info.size;
  }
  Mp4DemuxSampleInfo info{};
  // The padding nibble must not turn up as a sixth sample.
  EXPECT_EQ(Mp4DemuxGetSampleInfo(demuxer.movie(), 1, 6, 0, &info), MP4DEMUX_NOT_FOUND);
  ASSERT_EQ(Mp4DemuxGetSampleInfo(demuxer.movie(), 2, 6, 1, &info), MP4DEMUX_OK);
  // With two samples per chunk, sample 6 is the second one in chunk 3: 300 + 7 = 307.
  EXPECT_EQ(info.offset, 307u);
  EXPECT_EQ(info.size, 7u);
  EXPECT_EQ(info.sync, 0u) << "an empty stss: no sample is a sync sample";
  EXPECT_EQ(info.compositionOffsetSigned, 1u);
  // Version 1 of ctts stores signed offsets, so 0xFFFFFFF6 means -10, and the flag checked above
  // tells the caller to read it that way.
  EXPECT_EQ(int32_t(info.compositionOffset), -10);
  EXPECT_EQ(info.spanCount, 1u);
  EXPECT_EQ(info.spanSize, 7u);
  uint64_t duration = 0;
  ASSERT_EQ(Mp4DemuxGetTrackDuration(demuxer.movie(), 2, 0, &duration), MP4DEMUX_OK);
  // Six samples of delta 10.
  EXPECT_EQ(duration, 60u);
  ASSERT_EQ(Mp4DemuxUnloadTrack(demuxer.movie(), 2), MP4DEMUX_OK);
  // A duration worked out while the track was loaded must outlive its tables.
  EXPECT_EQ(Mp4DemuxGetTrackDuration(demuxer.movie(), 2, 0, &duration), MP4DEMUX_OK) << "answered from the cache";
  EXPECT_EQ(duration, 60u);
  // The track is already unloaded, and a second unload is reported rather than ignored.
  EXPECT_EQ(Mp4DemuxUnloadTrack(demuxer.movie(), 2), MP4DEMUX_ERR_STATE);
}

TEST(Mp4DemuxCraftedTest, InconsistentTablesGiveFormatErrors) {
  // load is the expected result of loading the track, and sample that of asking for sample 2,
  // which is used only when the load succeeds. A bad version or field width is found while
  // loading; decreasing first chunks or an absent size table come to light only when a sample is
  // looked up.
  struct Case {
    const char* name;
    std::vector<uint8_t> tables;
    uint32_t load;
    uint32_t sample;
  } cases[] = {
      {"stz2 field size 3",
       Cat({Table("stts", {{1, 1}}), FullBox("stz2", 0, Bytes().U24(0).U8(3).U32(1).U8(1).data())}),
       MP4DEMUX_ERR_FORMAT, 0},
      {"first chunks decrease",
       Cat({Table("stts", {{4, 1}}), Table("stsc", {{2, 1, 1}, {1, 1, 1}}), Stsz(1, {}, 4),
            Table("stco", {{1}, {2}, {3}, {4}})}),
       MP4DEMUX_OK, MP4DEMUX_ERR_FORMAT},
      {"no stsz", Cat({Table("stts", {{4, 1}}), Table("stsc", {{1, 1, 1}}), Table("stco", {{1}})}), MP4DEMUX_OK,
       MP4DEMUX_ERR_FORMAT},
      {"stts of version 1", Table("stts", {{4, 1}}, 0x01000000), MP4DEMUX_ERR_FORMAT, 0},
  };
  for (const Case& c : cases) {
    Demuxer demuxer(WriteFile("inconsistent.mp4", Moov({Trak(1, "vide", Stbl(c.tables))})));
    ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), c.load) << c.name;
    // A track that did not load has no tables to look a sample up in.
    if (c.load != MP4DEMUX_OK) continue;
    Mp4DemuxSampleInfo info{};
    EXPECT_EQ(Mp4DemuxGetSampleInfo(demuxer.movie(), 1, 2, 0, &info), c.sample) << c.name;
  }
}

TEST(Mp4DemuxCraftedTest, BudgetsTooSmallForTheTablesFailWithOutOfMemory) {
  std::string path = WriteFile("budget.mp4", Moov({Trak(1, "vide", Stbl(PlainTables({1, 2, 3})))}));
  // With a share of 0 the open still succeeds, because table memory is needed only when a track is
  // loaded.
  Demuxer noTables(path, {100000, 0, 0});
  ASSERT_EQ(noTables.openResult(), MP4DEMUX_OK);
  EXPECT_EQ(Mp4DemuxLoadTrack(noTables.movie(), 1), MP4DEMUX_ERR_NOMEM);
  // A share of 100 leaves nothing for the other structures, so the options are refused at the
  // open.
  Demuxer noStructures(path, {100000, 100, 0});
  EXPECT_EQ(noStructures.openResult(), MP4DEMUX_ERR_ARG);
  // With a first option of 0 the same share of 0 no longer makes the load fail.
  Demuxer unlimited(path, {0, 0, 0});
  ASSERT_EQ(Mp4DemuxLoadTrack(unlimited.movie(), 1), MP4DEMUX_OK);
  EXPECT_EQ(SampleSize(unlimited, 1, 3), 3u);
}

TEST(Mp4DemuxCraftedTest, LoadingASecondTrackSharesTheTableBudget) {
  // The test needs a table so long that its window is bounded by the budget and not by the table;
  // otherwise a second track would not change the capacity.
  std::vector<uint32_t> sizes(40000, 4);
  auto tables =
      Cat({Table("stts", {{40000, 1}}), Table("stsc", {{1, 40000, 1}}), Stsz(0, sizes), Table("stco", {{64}})});
  std::string path =
      WriteFile("shared-budget.mp4", Moov({Trak(1, "vide", Stbl(tables)), Trak(2, "vide", Stbl(tables))}));
  Demuxer demuxer(path, {0, 0, 0});
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  // Taken as a number and not as a reference, since loading track 2 resizes the windows of track
  // 1.
  const uint32_t alone = Mp4DemuxFindLookupState(demuxer.movie(), 1)->windows[kMp4DemuxTableSizes].capacity;
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 2), MP4DEMUX_OK);
  const uint32_t shared = Mp4DemuxFindLookupState(demuxer.movie(), 1)->windows[kMp4DemuxTableSizes].capacity;
  // Two equal tracks should get about half each; the bounds of 40 and 60 percent leave room around
  // that.
  EXPECT_LT(shared, alone * 6 / 10);
  EXPECT_GT(shared, alone * 4 / 10);
  EXPECT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 2), MP4DEMUX_OK) << "loading a loaded track changes nothing";
  // The last sample of the second track shows that its smaller window still reaches the whole
  // table.
  EXPECT_EQ(SampleSize(demuxer, 2, 40000), 4u);
}

TEST(Mp4DemuxCraftedTest, AFailedLoadLeavesTheOtherTracksWorking) {
  // A stz2 field width of 3 makes the load itself fail, after the demuxer has begun work on the
  // track.
  auto broken = Cat({Table("stts", {{1, 1}}), FullBox("stz2", 0, Bytes().U24(0).U8(3).U32(1).U8(1).data())});
  std::vector<uint32_t> sizes(50, 6);
  std::string path =
      WriteFile("failed-load.mp4", Moov({Trak(1, "vide", Stbl(PlainTables(sizes))), Trak(2, "vide", Stbl(broken)),
                                         Trak(3, "vide", Stbl(PlainTables(sizes)))}));
  Demuxer demuxer(path, {0, 0, 0});
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 3), MP4DEMUX_OK);
  uint64_t duration = 0;
  ASSERT_EQ(Mp4DemuxComputeTrackDuration(demuxer.movie(), 1, 0, &duration), MP4DEMUX_OK);
  // The capacity with two tracks loaded is the baseline. A failed third load must not leave the
  // budget split three ways.
  const uint32_t sharedByTwo = Mp4DemuxFindLookupState(demuxer.movie(), 1)->windows[kMp4DemuxTableSizes].capacity;
  EXPECT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 2), MP4DEMUX_ERR_FORMAT);
  // The loaded tracks lie on both sides of the failing one, so damage to either neighbour would
  // show.
  for (uint32_t track : {1u, 3u}) {
    EXPECT_EQ(SampleSize(demuxer, track, 50), 6u) << "track " << track;
    ASSERT_NE(Mp4DemuxFindLookupState(demuxer.movie(), track), nullptr);
    EXPECT_EQ(Mp4DemuxFindLookupState(demuxer.movie(), track)->windows[kMp4DemuxTableSizes].capacity, sharedByTwo);
  }
  // Nothing of the failed track may stay behind, or it would pass for loaded.
  EXPECT_EQ(Mp4DemuxFindTables(demuxer.movie(), 2), nullptr);
  EXPECT_EQ(Mp4DemuxGetTrackDuration(demuxer.movie(), 1, 0, &duration), MP4DEMUX_OK);
  // 50 samples of delta 10.
  EXPECT_EQ(duration, 500u);
}

TEST(Mp4DemuxCraftedTest, ParametersAreCheckedByKind) {
  Demuxer demuxer(WriteFile("parameters.mp4", Moov({Trak(1, "vide", Stbl(PlainTables({5, 5})))})));
  // The first field names the track, so this parameter needs track 1 to be loaded before it is
  // accepted.
  Mp4DemuxTrackDurationParam duration{1, 20};
  EXPECT_EQ(Mp4DemuxSetParameter(demuxer.movie(), 1, &duration), MP4DEMUX_ERR_STATE);
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  EXPECT_EQ(Mp4DemuxSetParameter(demuxer.movie(), 1, &duration), MP4DEMUX_OK);
  Mp4DemuxTrackDurationParam zero{0, 20};
  // Track number 0 is refused as an argument even though track 1 is loaded by now.
  EXPECT_EQ(Mp4DemuxSetParameter(demuxer.movie(), 1, &zero), MP4DEMUX_ERR_ARG);
  Mp4DemuxRandomAccessPercentParam percent{50};
  EXPECT_EQ(Mp4DemuxSetParameter(demuxer.movie(), 2, &percent), MP4DEMUX_ERR_STATE) << "no fragment state";
  // No parameter has kind 3, so the kind itself is the bad argument, whatever data comes with it.
  EXPECT_EQ(Mp4DemuxSetParameter(demuxer.movie(), 3, &percent), MP4DEMUX_ERR_ARG);
  Mp4DemuxSampleInfo info{};
  ASSERT_EQ(Mp4DemuxGetSampleInfo(demuxer.movie(), 1, 2, 1, &info), MP4DEMUX_OK);
  // The sample keeps its own delta from stts; the parameter of 20 set above does not replace it.
  EXPECT_EQ(info.duration, 10u);
}

// ---- Maker boxes ---------------------------------------------------------------------

TEST(Mp4DemuxCraftedTest, MakerMetadataEntriesReferencesAndPictureTables) {
  // Languages are packed as three 5-bit letters, each counted from 0x60: 0x55C4 is 21, 14, 4, or
  // "und", and 0x15C7 is 5, 14, 7, or "eng".
  const uint16_t und = 0x55C4;
  const uint16_t eng = 0x15C7;
  // Only the third entry has type 10, language und and encoding 0 together; the two before it each
  // differ in one of these. The fourth has encoding 257 and holds two references, to picture 2 of
  // table 77 and picture 1 of table 88.
  auto entries =
      Cat({MtdtEntry(10, eng, 0, {0, 0, 0, 9, 9, 0, 0, 9}), MtdtEntry(10, und, 1, {0, 0, 0, 8, 8, 0, 0, 8}),
           MtdtEntry(10, und, 0, {0, 0, 0, 1, 7, 0, 0, 3}),
           MtdtEntry(5, und, 0x0101, Bytes().U32(0).U32(0).U32(5).U32(77).U32(2).U32(0).U32(88).U32(1).U32(0).data())});
  // The stored count of 5 is one more than the entries present. Both picture tables carry id 77,
  // so a lookup by id has to settle on one, and the second claims a record that its 19 bytes
  // cannot hold.
  auto usmt = MakerUuid(
      "USMT", Cat({Mtdt(5, entries), PictureTable(77, {{1, 100, 50}, {1, 200, 60}}), PictureTable(77, {}, 19, 1)}));
  auto trackUsmt = MakerUuid("USMT", Mtdt(1, MtdtEntry(3, und, 0, {})));
  auto file =
      Cat({Ftyp(), Box("moov", Cat({Mvhd(1000, 0), usmt, Trak(1, "vide", Stbl(PlainTables({5})), 1000, 0, trackUsmt)})),
           MakerUuid("MTSD", std::vector<uint8_t>(400, 0xEE))});
  Demuxer demuxer(WriteFile("maker.mp4", file), {0, 0, 1});
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  Mp4DemuxMovie* movie = demuxer.movie();

  Mp4DemuxMtdt* mtdt = nullptr;
  // The second argument picks the level: 0 is the movie's own box, and 1 the box inside track 1.
  ASSERT_EQ(Mp4DemuxGetMtdt(movie, 0, 0, &mtdt), MP4DEMUX_OK);
  uint32_t count = 0;
  Mp4DemuxGetMtdtEntryCount(movie, mtdt, &count);
  EXPECT_EQ(count, 4u) << "a count of 5 over 4 entries";
  uint32_t number = 0;
  Mp4DemuxMtdtEntryInfo info{};
  Mp4DemuxType10Value value{};
  ASSERT_EQ(Mp4DemuxDecodeMtdtEntry(movie, mtdt, &number, &info, &value), MP4DEMUX_OK);
  EXPECT_EQ(number, 3u) << "other languages and encodings are skipped";
  // The value 00 00 00 01 07 00 00 03 splits into a 32-bit 1, the byte 7, one byte that none of
  // these fields shows, and a 16-bit 3.
  EXPECT_EQ(value.value32, 1u);
  EXPECT_EQ(value.value8, 7);
  EXPECT_EQ(value.value16, 3);
  uint8_t data[8] = {};
  ASSERT_EQ(Mp4DemuxGetMtdtEntryData(movie, mtdt, 1, sizeof data, data), MP4DEMUX_OK);
  // Access by number does not filter: entry 1 is the English one that decoding skipped.
  EXPECT_EQ(data[3], 9);
  // The value is 8 bytes long, so a buffer of 7 is refused.
  EXPECT_EQ(Mp4DemuxGetMtdtEntryData(movie, mtdt, 1, 7, data), MP4DEMUX_ERR_ARG);

  Mp4DemuxMtsm* mtsm = nullptr;
  ASSERT_EQ(Mp4DemuxGetMtsm(movie, &mtsm), MP4DEMUX_OK);
  ASSERT_EQ(mtsm->count, 2u);
  const Mp4DemuxPictureTable* first = mtsm->first;
  ASSERT_EQ(first->referenceCount, 3u);
  EXPECT_EQ(first->references[0].firstText, nullptr) << "url with flags 1";
  EXPECT_EQ(first->references[1].firstText, nullptr) << "url with nothing after its flags";
  EXPECT_STREQ(first->references[2].firstText, "name");
  EXPECT_STREQ(first->references[2].secondText, "where");
  EXPECT_EQ(mtsm->first->next->pictureCount, 0u) << "19 bytes after the count hold no record";
  Mp4DemuxVisualEntry visual{};
  ASSERT_EQ(Mp4DemuxGetMtsmSampleEntry(movie, mtsm, 1, 1, &visual), MP4DEMUX_OK);
  EXPECT_EQ(visual.width, 320);
  EXPECT_EQ(visual.entryType, Mp4DemuxFourCC("PNG "));
  uint32_t table = 0;
  Mp4DemuxPictureRecord picture{};
  // The first reference names table 77 and picture 2, which is the record {1, 200, 60} of the
  // first table.
  ASSERT_EQ(Mp4DemuxResolveMtdtReference(movie, mtdt, 4, 1, mtsm, &table, &picture), MP4DEMUX_OK);
  EXPECT_EQ(table, 1u) << "the first table with the id";
  EXPECT_EQ(picture.dataOffset, 200u);
  EXPECT_EQ(picture.dataSize, 60u);
  // The second reference exists but names table 88, which no table has, so this is an
  // inconsistency in the file. There is no third reference, which is a plain NOT_FOUND.
  EXPECT_EQ(Mp4DemuxResolveMtdtReference(movie, mtdt, 4, 2, mtsm, &table, &picture), MP4DEMUX_ERR_INTERNAL);
  EXPECT_EQ(Mp4DemuxResolveMtdtReference(movie, mtdt, 4, 3, mtsm, &table, &picture), MP4DEMUX_NOT_FOUND);
  Mp4DemuxMtdtReference reference{};
  EXPECT_EQ(Mp4DemuxGetMtdtReference(movie, mtdt, 1, 1, &reference), MP4DEMUX_ERR_ARG) << "not encoding 257";
  Mp4DemuxReleaseMtsm(movie, mtsm);
  // Released before mtdt is reused for the track's box below.
  Mp4DemuxReleaseMtdt(movie, mtdt);

  ASSERT_EQ(Mp4DemuxGetMtdt(movie, 1, 0, &mtdt), MP4DEMUX_OK);
  EXPECT_EQ(Mp4DemuxGetMtdtEntryData(movie, mtdt, 1, sizeof data, data), MP4DEMUX_NOT_FOUND) << "an empty value";
  EXPECT_EQ(Mp4DemuxDecodeMtdtEntry(movie, mtdt, &number, &info, &value), MP4DEMUX_NOT_FOUND);
  Mp4DemuxReleaseMtdt(movie, mtdt);
  // The file has one track, so level 2 does not exist.
  EXPECT_EQ(Mp4DemuxGetMtdt(movie, 2, 0, &mtdt), MP4DEMUX_NOT_FOUND);
  Mp4DemuxMtsdLocation location{};
  ASSERT_EQ(Mp4DemuxGetMtsdLocation(movie, &location), MP4DEMUX_OK);
  EXPECT_EQ(location.contentSize, 400u);
}

TEST(Mp4DemuxCraftedTest, MalformedMakerEntriesAreFormatErrors) {
  const uint16_t und = 0x55C4;
  // build is the expected result of reading the box, and decode that of looking for a type-10
  // value in it. An entry size of 0 fails the build, since a walk could not get past such an
  // entry; a value too short for its type fails only when decoded. With a count of 3 the type-10
  // entry is the fourth and stays out of reach.
  struct Case {
    const char* name;
    std::vector<uint8_t> mtdt;
    uint32_t build;
    uint32_t decode;
  } cases[] = {
      {"an entry size of 0", Mtdt(1, MtdtEntry(10, und, 0, {1, 2, 3, 4}, 0)), MP4DEMUX_ERR_FORMAT, 0},
      {"an empty type-10 value", Mtdt(1, MtdtEntry(10, und, 0, {})), MP4DEMUX_OK, MP4DEMUX_ERR_FORMAT},
      {"a short type-10 value", Mtdt(1, MtdtEntry(10, und, 0, {1, 2, 3})), MP4DEMUX_OK, MP4DEMUX_ERR_FORMAT},
      {"a count of 3 over 4 entries",
       Mtdt(3, Cat({MtdtEntry(1, und, 0, {}), MtdtEntry(1, und, 0, {}), MtdtEntry(1, und, 0, {}),
                    MtdtEntry(10, und, 0, {0, 0, 0, 1, 0, 0, 0, 0})})),
       MP4DEMUX_OK, MP4DEMUX_NOT_FOUND},
  };
  for (const Case& c : cases) {
    Demuxer demuxer(WriteFile("mtdt.mp4", Box("moov", Cat({Mvhd(1000, 0), MakerUuid("USMT", c.mtdt)}))));
    ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK) << c.name;
    Mp4DemuxMtdt* mtdt = nullptr;
    ASSERT_EQ(Mp4DemuxGetMtdt(demuxer.movie(), 0, 64, &mtdt), c.build) << c.name;
    // No structure was built, so there is nothing to decode or release.
    if (c.build != MP4DEMUX_OK) continue;
    uint32_t number = 0;
    Mp4DemuxMtdtEntryInfo info{};
    Mp4DemuxType10Value value{};
    EXPECT_EQ(Mp4DemuxDecodeMtdtEntry(demuxer.movie(), mtdt, &number, &info, &value), c.decode) << c.name;
    Mp4DemuxReleaseMtdt(demuxer.movie(), mtdt);
  }
  // VPRF gets 39 bytes after its 4 of version and flags, which makes the 43 named below. APRF gets
  // 32 bytes of 1, which fill eight 32-bit values.
  auto prof = MakerUuid("PROF", Cat({Bytes().U32(0).U32(2).data(), FullBox("VPRF", 0, std::vector<uint8_t>(39, 0)),
                                     FullBox("APRF", 0, std::vector<uint8_t>(32, 1))}));
  Demuxer demuxer(WriteFile("prof.mp4", prof));
  // The short VPRF does not fail the open; it is reported when the video profile is asked for, and
  // the APRF behind it can still be read.
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  Mp4DemuxVideoProfile video{};
  EXPECT_EQ(Mp4DemuxGetVideoProfile(demuxer.movie(), 1, &video), MP4DEMUX_ERR_FORMAT) << "a VPRF of 43 bytes";
  Mp4DemuxAudioProfile audio{};
  ASSERT_EQ(Mp4DemuxGetAudioProfile(demuxer.movie(), 1, &audio), MP4DEMUX_OK);
  // The last of the eight values, so the whole box must have been read.
  EXPECT_EQ(audio.values[7], 0x01010101u);
  Mp4DemuxMtsm* mtsm = nullptr;
  EXPECT_EQ(Mp4DemuxGetMtsm(demuxer.movie(), &mtsm), MP4DEMUX_NOT_FOUND) << "no USMT";
}
