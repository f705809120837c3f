// Movie fragments on small crafted files, with the faults mended in them.

#include "Mp4DemuxTestSupport.h"

using namespace mp4demux_test;

namespace {

// BuildMoof writes this flag into the tfhd and also tests it, so the offset it computes matches
// the base that the tfhd declares.
constexpr uint32_t kBaseIsMoof = 0x20000;

// One traf holding a single trun. durations is either empty or at least as long as sizes, because
// BuildMoof indexes both with the same i.
struct TrafSpec {
  uint32_t trackId;
  uint32_t tfhdFlags;
  // When false, the trun carries no data offset and its samples follow directly after the previous
  // traf's data.
  bool trunOffset;
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> durations;  // empty: the trex default
};

struct MoofSpec {
  std::vector<TrafSpec> trafs;
};

struct ExpectedSample {
  uint32_t track;
  uint64_t offset;
  uint32_t size;
};

// Two tracks: 1 holds two samples of 10 in moov, 2 none; trex defaults 10 and 7.
std::vector<uint8_t> FragmentedMoov(uint64_t moovDataOffset) {
  // The two samples of 5 bytes share one chunk, which fills the 10-byte mdat that BuildFile places
  // after the moov.
  auto video = Cat({Table("stts", {{2, 10}}), Table("stsc", {{1, 2, 1}}), Stsz(0, {5, 5}),
                    Table("stco", {{uint32_t(moovDataOffset)}})});
  auto audio = Cat({Table("stts", {}), Table("stsc", {}), Stsz(0, {}), Table("stco", {})});
  auto trex = [](uint32_t id, uint32_t duration, uint32_t size) {
    return FullBox("trex", 0, Bytes().U32(id).U32(1).U32(duration).U32(size).U32(0).data());
  };
  auto stsd = Stsd({VisualEntry("mp4v", {})}, 1);
  return Box("moov", Cat({Mvhd(1000, 0), Trak(1, "vide", Cat({stsd, video}), 1000, 20),
                          Trak(2, "soun", Cat({Stsd({AudioEntry("mp4a", {})}, 1), audio}), 1000, 0),
                          Box("mvex", Cat({trex(1, 10, 3), trex(2, 7, 2)}))}));
}

// The result has the same length whatever moofSize is, since the offset is a fixed 4-byte field.
// BuildFile relies on this: it builds once with 0 to learn the size and again with the real one. A
// nonzero forcedOffset replaces the computed offset in each trun that has one.
std::vector<uint8_t> BuildMoof(const MoofSpec& spec, uint32_t moofSize, int32_t forcedOffset = 0) {
  std::vector<uint8_t> trafs;
  // Payload bytes of the trafs already written in this moof.
  uint64_t before = 0;
  for (size_t t = 0; t < spec.trafs.size(); ++t) {
    const TrafSpec& traf = spec.trafs[t];
    // The data offset counts from the base: the moof for the first traf or with
    // base-is-moof, else the previous traf's data end (where this data starts).
    const bool fromMoof = t == 0 || (traf.tfhdFlags & kBaseIsMoof);
    // The 8 steps over the mdat header. In the first of ThreeMoofs, the second traf follows sizes
    // 4 and 6, so its offset is moofSize + 8 + 10.
    int32_t offset = fromMoof ? int32_t(moofSize + 8 + before) : 0;
    if (forcedOffset != 0) offset = forcedOffset;
    // Bit 0x1 announces the data offset, 0x100 a duration per sample and 0x200 a size per sample.
    // Sizes are always written, so the trex default size stays unused in files from this builder.
    uint32_t trunFlags = (traf.trunOffset ? 0x1 : 0) | 0x200 | (traf.durations.empty() ? 0 : 0x100);
    Bytes trun;
    trun.U32(trunFlags).U32(uint32_t(traf.sizes.size()));
    if (traf.trunOffset) trun.U32(uint32_t(offset));
    for (size_t i = 0; i < traf.sizes.size(); ++i) {
      // Within a trun record the duration comes before the size.
      if (!traf.durations.empty()) trun.U32(traf.durations[i]);
      trun.U32(traf.sizes[i]);
    }
    // The body holds nothing but the track id, so tfhdFlags must not announce optional fields such
    // as a base data offset.
    auto tfhd = FullBox("tfhd", traf.tfhdFlags, Bytes().U32(traf.trackId).data());
    trafs = Cat({trafs, Box("traf", Cat({tfhd, Box("trun", trun.data())}))});
    for (uint32_t size : traf.sizes) before += size;
  }
  return Box("moof", Cat({FullBox("mfhd", 0, Bytes().U32(1).data()), trafs}));
}

struct Built {
  std::vector<uint8_t> bytes;
  std::vector<ExpectedSample> samples;  // fragment samples in file order
  // One file position per MoofSpec, in order, ready to be passed to Mfra.
  std::vector<uint64_t> moofOffsets;
};

// ftyp, moov, a 10-byte mdat for the moov samples, then moof and mdat pairs.
Built BuildFile(const std::vector<MoofSpec>& moofs, int32_t forcedOffset = 0) {
  Built built;
  const auto ftyp = Ftyp();
  // The chunk offset is a 32-bit field, so a moov built with 0 has the same size as the final one.
  const size_t moovSize = FragmentedMoov(0).size();
  const uint64_t moovData = ftyp.size() + moovSize + 8;
  built.bytes = Cat({ftyp, FragmentedMoov(moovData), Box("mdat", std::vector<uint8_t>(10, 0))});
  for (const MoofSpec& spec : moofs) {
    const uint32_t moofSize = uint32_t(BuildMoof(spec, 0).size());
    const uint64_t moofOffset = built.bytes.size();
    built.moofOffsets.push_back(moofOffset);
    // First payload byte of the mdat that follows this moof. Samples are packed from here in traf
    // order, which is the layout BuildMoof's offsets describe.
    uint64_t data = moofOffset + moofSize + 8;
    size_t total = 0;
    for (const TrafSpec& traf : spec.trafs)
      for (uint32_t size : traf.sizes) {
        built.samples.push_back({traf.trackId, data, size});
        data += size;
        total += size;
      }
    built.bytes =
        Cat({built.bytes, BuildMoof(spec, moofSize, forcedOffset), Box("mdat", std::vector<uint8_t>(total, 0))});
  }
  return built;
}

// mfra with a version-1 tfra for track 1 (one entry per moof at the given times),
// and an mfro written with a 64-bit header when asked.
std::vector<uint8_t> Mfra(const std::vector<uint64_t>& moofOffsets, const std::vector<uint64_t>& times, bool wideMfro,
                          uint32_t lengthSizes = 0) {
  // lengthSizes packs three 2-bit fields, each a byte count less one. The width is taken from the
  // lowest field alone, so callers must give all three the same value: 0 for 1 byte, 0x3F for 4
  // bytes.
  const uint32_t numberLength = (lengthSizes & 3) + 1;
  Bytes tfra;
  tfra.U32(1).U32(uint32_t(moofOffsets.size())).Zeros(0);
  Bytes body;
  body.U32(1).U32(lengthSizes).U32(uint32_t(moofOffsets.size()));
  for (size_t i = 0; i < moofOffsets.size(); ++i) {
    body.U64(times[i]).U64(moofOffsets[i]);
    // The traf, trun and sample numbers, each 1, written big-endian with leading zero bytes up to
    // numberLength.
    for (int field = 0; field < 3; ++field) {
      for (uint32_t b = 1; b < numberLength; ++b) body.U8(0);
      body.U8(1);
    }
  }
  // The top byte is the version. Version 1 makes the time and the moof offset 64 bits wide, as
  // written above.
  auto tfraBox = FullBox("tfra", 0x01000000, body.data());
  // A header of 8 or 16 bytes, then 4 bytes of version and flags and 4 bytes for the mfra size.
  const size_t mfroSize = wideMfro ? 24 : 16;
  // The mfro ends the file with this total, so a reader can step back from the end to the start of
  // the mfra.
  const uint32_t mfraSize = uint32_t(8 + tfraBox.size() + mfroSize);
  Bytes mfro;
  // A size field of 1 means that the real size follows the type as 64 bits.
  if (wideMfro) mfro.U32(1).FourCC("mfro").U64(24);
  else mfro.U32(16).FourCC("mfro");
  mfro.U32(0).U32(mfraSize);
  return Box("mfra", Cat({tfraBox, mfro.data()}));
}

// Uses EXPECT because gtest's ASSERT macros need a void function. After a failure it still
// returns, with 0 unless the call filled in a value.
uint64_t Duration(Demuxer& demuxer, uint32_t track) {
  EXPECT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), track), MP4DEMUX_OK);
  uint64_t duration = 0;
  EXPECT_EQ(Mp4DemuxComputeTrackDuration(demuxer.movie(), track, 1, &duration), MP4DEMUX_OK);
  return duration;
}

const std::vector<MoofSpec>& ThreeMoofs() {
  // Track 2 skips the second moof; the second traf of the first moof has
  // base-is-moof, the second of the last one continues after the first's data.
  static const std::vector<MoofSpec> moofs = {
      {{{1, 0, true, {4, 6}, {}}, {2, kBaseIsMoof, true, {3, 3, 3}, {}}}},
      {{{1, kBaseIsMoof, true, {8}, {15}}}},
      {{{2, kBaseIsMoof, true, {2}, {}}, {1, 0, false, {9}, {}}}},
  };
  return moofs;
}

// Walks the track's expected samples in file order and asks for each at its exact start time. The
// time advances by the duration the demuxer reports, so a wrong duration also upsets the next
// lookup.
void ExpectSamples(Demuxer& demuxer, const Built& built, uint32_t track, uint64_t start,
                   const std::vector<uint32_t>& durations) {
  uint64_t time = start;
  size_t k = 0;
  for (const ExpectedSample& expected : built.samples) {
    if (expected.track != track) continue;
    uint64_t found = 0;
    Mp4DemuxFragmentSample sample{};
    ASSERT_EQ(Mp4DemuxFindFragmentSample(demuxer.movie(), track, time, &found, &sample), MP4DEMUX_OK)
        << "track " << track << " time " << time;
    EXPECT_EQ(found, time) << "track " << track;
    EXPECT_EQ(sample.offset, expected.offset) << "track " << track << " time " << time;
    EXPECT_EQ(sample.size, expected.size) << "track " << track << " time " << time;
    // Guards the index below when a caller lists too few durations.
    ASSERT_LT(k, durations.size());
    EXPECT_EQ(sample.duration, durations[k++]);
    time += sample.duration;
  }
}

}  // namespace

TEST(Mp4DemuxFragmentTest, FragmentTimesAndOffsetsFollowTheTrafRules) {
  Built built = BuildFile(ThreeMoofs());
  Demuxer demuxer(WriteFile("fragments.mp4", built.bytes));
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  EXPECT_EQ(demuxer.flags() & (kMp4DemuxFlagMoof | kMp4DemuxFlagTrex | kMp4DemuxFlagMfra),
            kMp4DemuxFlagMoof | kMp4DemuxFlagTrex);
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 2), MP4DEMUX_OK);
  // Track 1's fragments follow its two moov samples (20); track 2 skips a moof.
  ExpectSamples(demuxer, built, 1, 20, {10, 10, 15, 10});
  ExpectSamples(demuxer, built, 2, 0, {7, 7, 7, 7});
  uint64_t start = 0;
  Mp4DemuxFragmentSample sample{};
  // The second moov sample covers times 10 to 19, so 19 is the last time before the fragments.
  EXPECT_EQ(Mp4DemuxFindFragmentSample(demuxer.movie(), 1, 19, &start, &sample), MP4DEMUX_NOT_FOUND)
      << "a moov sample is not a fragment sample";
  // Track 1 ends at 20 + 10 + 10 + 15 + 10 = 65, and an end time belongs to no sample.
  EXPECT_EQ(Mp4DemuxFindFragmentSample(demuxer.movie(), 1, 65, &start, &sample), MP4DEMUX_NOT_FOUND);
}

TEST(Mp4DemuxFragmentTest, WithoutMfraTheDurationIncludesTheMoovSamples) {
  Built built = BuildFile(ThreeMoofs());
  Demuxer demuxer(WriteFile("duration-no-mfra.mp4", built.bytes));
  EXPECT_EQ(Duration(demuxer, 1), 20u + 10 + 10 + 15 + 10);
  // Three samples in the first moof and one in the last, each with the trex default of 7.
  EXPECT_EQ(Duration(demuxer, 2), 28u);
}

TEST(Mp4DemuxFragmentTest, WithMfraATrackWithoutTfraIsWalkedFromItsFirstFragment) {
  for (bool wideMfro : {false, true}) {
    Built built = BuildFile(ThreeMoofs());
    // The times are the starts of track 1's fragments: 20, then 20 + 2 * 10 = 40, then 40 + 15 =
    // 55.
    auto bytes = Cat({built.bytes, Mfra(built.moofOffsets, {20, 40, 55}, wideMfro)});
    Demuxer demuxer(WriteFile("mfra-one-tfra.mp4", bytes));
    ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
    EXPECT_TRUE(demuxer.flags() & kMp4DemuxFlagMfra) << "wide mfro " << wideMfro;
    EXPECT_EQ(Duration(demuxer, 1), 65u);
    EXPECT_EQ(Duration(demuxer, 2), 28u) << "track 2 has no tfra";
    ExpectSamples(demuxer, built, 1, 20, {10, 10, 15, 10});
  }
}

TEST(Mp4DemuxFragmentTest, TfraEntriesWithFourByteNumbersAreTwentyEightBytesLong) {
  Built built = BuildFile(ThreeMoofs());
  auto bytes = Cat({built.bytes, Mfra(built.moofOffsets, {20, 40, 55}, false, 0x3F)});
  Demuxer demuxer(WriteFile("tfra-wide-numbers.mp4", bytes));
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  ASSERT_NE(demuxer.movie()->tfraList, nullptr);
  // 8 bytes of time, 8 of moof offset and three numbers of 4 bytes.
  EXPECT_EQ(demuxer.movie()->tfraList->entrySize, 28u);
  EXPECT_EQ(demuxer.movie()->tfraList->count, 3u);
  EXPECT_EQ(Duration(demuxer, 1), 65u);
}

TEST(Mp4DemuxFragmentTest, ATrunOffsetBeforeTheFileStartIsARangeError) {
  // The moof starts far less than 100000 bytes into this small file, so base plus offset falls
  // below zero.
  Built built = BuildFile({{{{1, 0, true, {4}, {}}}}}, -100000);
  Demuxer demuxer(WriteFile("negative-trun-offset.mp4", built.bytes));
  // Loading still succeeds; the bad offset is reported when a sample is looked up.
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  uint64_t start = 0;
  Mp4DemuxFragmentSample sample{};
  EXPECT_EQ(Mp4DemuxFindFragmentSample(demuxer.movie(), 1, 20, &start, &sample), MP4DEMUX_ERR_RANGE);
}

TEST(Mp4DemuxFragmentTest, ATfhdForATrackThatMoovLacksIsMalformed) {
  // The moov declares tracks 1 and 2, so id 9 matches neither. The duration of track 1 is refused
  // too, because its walk meets this traf.
  Built built = BuildFile({{{{9, 0, true, {4}, {}}}}});
  Demuxer demuxer(WriteFile("unknown-track-id.mp4", built.bytes));
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  uint64_t duration = 0;
  EXPECT_EQ(Mp4DemuxComputeTrackDuration(demuxer.movie(), 1, 1, &duration), MP4DEMUX_ERR_FORMAT);
}

TEST(Mp4DemuxFragmentTest, AHugeRunWithoutRecordsIsSearchedAndMeasuredAtOnce) {
  const uint32_t count = 0xFFFFFFF0u;
  Bytes trun;
  // Flag 0x1 alone leaves out the per-sample records, so the trun stays tiny and each sample takes
  // the trex defaults, 10 ticks and 3 bytes.
  trun.U32(0x1).U32(count).U32(0);
  auto tfhd = FullBox("tfhd", kBaseIsMoof, Bytes().U32(1).data());
  auto moof = Box("moof", Box("traf", Cat({tfhd, Box("trun", trun.data())})));
  Built built = BuildFile({});
  const uint64_t moofOffset = built.bytes.size();
  Demuxer demuxer(WriteFile("huge-run.mp4", Cat({built.bytes, moof})));
  ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), 1), MP4DEMUX_OK);
  uint64_t start = 0;
  Mp4DemuxFragmentSample sample{};
  // Four ticks into the fragment sample with index 3000000000, which lies below count. The time
  // and the byte offset both exceed 32 bits.
  const uint64_t time = 20 + 10ull * 3000000000u + 4;
  ASSERT_EQ(Mp4DemuxFindFragmentSample(demuxer.movie(), 1, time, &start, &sample), MP4DEMUX_OK);
  EXPECT_EQ(start, time - 4);
  // The offset lies far past the end of the file, and the lookup is still expected to succeed.
  EXPECT_EQ(sample.offset, moofOffset + 3ull * 3000000000u);
  uint64_t duration = 0;
  ASSERT_EQ(Mp4DemuxComputeTrackDuration(demuxer.movie(), 1, 1, &duration), MP4DEMUX_OK);
  // 20 + 10 * 4294967280 = 42949672820, reached without stepping through the samples one by one.
  EXPECT_EQ(duration, 20 + 10ull * count);
}
