// The demuxer against ffprobe on files that ffmpeg makes, on a sparse co64 copy
// past 4 GiB, and on the shared test data.

#include <algorithm>
#include <map>
#include <random>

#include "Mp4DemuxTestSupport.h"

using namespace mp4demux_test;

namespace {

// Text that is not four characters long gives 0, so a missing or odd ffprobe tag shows up as a
// mismatch and not as a read past the string.
uint32_t FourCC(const std::string& text) {
  return text.size() == 4 ? Mp4DemuxFourCC({text[0], text[1], text[2], text[3], 0}) : 0;
}

// Packs three lowercase letters into 5 bits each, with a as 1. For "und" the values are 21, 14 and
// 4, giving 0x55C4, which is also the result for a code of any other length.
uint16_t PackLanguage(const std::string& code) {
  if (code.size() != 3) return 0x55C4;
  return uint16_t(((code[0] - 0x60) << 10) | ((code[1] - 0x60) << 5) | (code[2] - 0x60));
}

// Callers load the track first and then read the table facts through this pointer.
const Mp4DemuxTrackTables* Tables(Demuxer& demuxer, uint32_t track) {
  return Mp4DemuxFindTables(demuxer.movie(), track);
}

// Stream facts: handler, timescale, language, entry type, size, channels, rate,
// decoder configuration against the extradata.
void CheckStream(Demuxer& demuxer, uint32_t track, const ProbeStream& stream, const std::string& where) {
  SCOPED_TRACE(where);
  Mp4DemuxMovie* movie = demuxer.movie();
  // at() throws if ffprobe gave no such field, which fails the test at once. Any type other than
  // video is checked as sound below.
  const std::string type = stream.fields.at("codec_type");
  Mp4DemuxHandlerInfo handler{};
  ASSERT_EQ(Mp4DemuxGetHandlerInfo(movie, track, &handler), MP4DEMUX_OK);
  EXPECT_EQ(handler.handlerType, FourCC(type == "video" ? "vide" : "soun"));
  Mp4DemuxMediaHeaderInfo media{};
  ASSERT_EQ(Mp4DemuxGetMediaHeader(movie, track, &media), MP4DEMUX_OK);
  const std::string timeBase = stream.fields.at("time_base");
  // The time base is a fraction such as 1/12800, and the part after the slash is the media
  // timescale.
  EXPECT_EQ(std::to_string(media.timescale), timeBase.substr(timeBase.find('/') + 1));
  auto language = stream.fields.find("tag:language");
  // A stream without a language tag is expected to hold the packed code for "und".
  EXPECT_EQ(media.language, PackLanguage(language == stream.fields.end() ? "und" : language->second));

  Mp4DemuxSampleDescriptions* descriptions = nullptr;
  ASSERT_EQ(Mp4DemuxGetSampleDescriptions(movie, track, &descriptions), MP4DEMUX_OK);
  if (type == "video") {
    Mp4DemuxVisualEntry visual{};
    ASSERT_EQ(Mp4DemuxGetVisualSampleEntry(movie, descriptions, 1, &visual), MP4DEMUX_OK);
    // Entry numbers start at 1, so this is the first description. ffprobe's tag string is the
    // four-character sample entry type, such as avc1.
    EXPECT_EQ(visual.entryType, FourCC(stream.fields.at("codec_tag_string")));
    EXPECT_EQ(visual.width, Number(stream.fields, "width"));
    EXPECT_EQ(visual.height, Number(stream.fields, "height"));
  } else {
    Mp4DemuxAudioEntry audio{};
    ASSERT_EQ(Mp4DemuxGetAudioSampleEntry(movie, descriptions, 1, &audio), MP4DEMUX_OK);
    EXPECT_EQ(audio.entryType, FourCC(stream.fields.at("codec_tag_string")));
    EXPECT_EQ(audio.channelCount, Number(stream.fields, "channels"));
    EXPECT_EQ(audio.sampleRateInteger, Number(stream.fields, "sample_rate"));
  }
  const Mp4DemuxSampleEntry* entry = descriptions->first;
  ASSERT_NE(entry, nullptr);
  if (entry->kind == 2) {
    // The avcC payload is ffmpeg's extradata.
    const std::vector<uint8_t>& avcC = stream.extradata;
    // Six fixed bytes and the PPS count are the least that the reads below need.
    ASSERT_GE(avcC.size(), 7u);
    Mp4DemuxAvcConfig config{};
    ASSERT_EQ(Mp4DemuxGetAvcConfig(movie, descriptions, 1, &config), MP4DEMUX_OK);
    EXPECT_EQ(config.profileIndication, avcC[1]);
    EXPECT_EQ(config.levelIndication, avcC[3]);
    // The low two bits hold the NAL length size less one: a byte of 0xFF gives 3, meaning 4-byte
    // lengths.
    EXPECT_EQ(config.lengthSizeMinusOne, avcC[4] & 3);
    // Bytes 0 to 5 hold the version, profile, compatibility, level, length size and SPS count, so
    // the first SPS length starts at 6.
    size_t position = 6;
    for (uint32_t i = 1; i <= config.spsCount; ++i) {
      // A big-endian 16-bit length: bytes 00 19 give 25.
      size_t length = size_t(avcC[position] << 8 | avcC[position + 1]);
      // Three spare bytes filled with 0xAA make it visible whether the call clears what lies
      // behind the SPS.
      std::vector<uint8_t> sps(length + 3, 0xAA);
      ASSERT_EQ(Mp4DemuxGetAvcSps(movie, descriptions, 1, i, uint32_t(sps.size()), sps.data()), MP4DEMUX_OK);
      EXPECT_TRUE(std::equal(sps.begin(), sps.begin() + long(length), avcC.begin() + long(position) + 2));
      EXPECT_EQ(sps[length], 0) << "the rest of the buffer is zeroed";
      // One byte too small: the call must refuse it and leave the buffer as it was, which the
      // first 0xAA shows.
      std::vector<uint8_t> shorter(length - 1, 0xAA);
      EXPECT_EQ(Mp4DemuxGetAvcSps(movie, descriptions, 1, i, uint32_t(shorter.size()), shorter.data()),
                MP4DEMUX_ERR_ARG);
      EXPECT_EQ(shorter[0], 0xAA);
      position += 2 + length;
    }
    // After the last SPS, position stands on the PPS count byte; one step further is the first PPS
    // length.
    EXPECT_EQ(config.ppsCount, avcC[position]);
    ++position;
    for (uint32_t i = 1; i <= config.ppsCount; ++i) {
      size_t length = size_t(avcC[position] << 8 | avcC[position + 1]);
      uint32_t size = 0;
      ASSERT_EQ(Mp4DemuxGetAvcPpsSize(movie, descriptions, 1, i, &size), MP4DEMUX_OK);
      std::vector<uint8_t> pps(size);
      ASSERT_EQ(Mp4DemuxGetAvcPps(movie, descriptions, 1, i, size, pps.data()), MP4DEMUX_OK);
      // The form with four iterators also compares the lengths, so a wrong size from
      // Mp4DemuxGetAvcPpsSize fails here.
      EXPECT_TRUE(std::equal(pps.begin(), pps.end(), avcC.begin() + long(position) + 2,
                             avcC.begin() + long(position + 2 + length)));
      position += 2 + length;
    }
    // An AVC entry has no esds-style configuration, and asking for one must be reported as a state
    // error.
    Mp4DemuxDecoderConfig unused{};
    EXPECT_EQ(Mp4DemuxGetDecoderConfig(movie, descriptions, 1, &unused), MP4DEMUX_ERR_STATE);
  } else if (entry->configType == FourCC("esds") || entry->kind == 3) {
    Mp4DemuxDecoderConfig config{};
    // The result is not asserted, because an entry may come without a decoder configuration. The
    // bytes are compared when the call succeeds and ffprobe has extradata.
    uint32_t result = Mp4DemuxGetDecoderConfig(movie, descriptions, 1, &config);
    if (!stream.extradata.empty() && result == MP4DEMUX_OK) {
      ASSERT_EQ(config.specificInfoLength, stream.extradata.size());
      std::vector<uint8_t> info(config.specificInfoLength);
      ASSERT_EQ(Mp4DemuxGetDecoderSpecificInfo(movie, descriptions, 1, uint32_t(info.size()), info.data()),
                MP4DEMUX_OK);
      EXPECT_EQ(info, stream.extradata);
    }
  }
  // Gives back what Mp4DemuxGetSampleDescriptions returned. entry was taken from that list, so
  // neither may be used after this.
  Mp4DemuxReleaseSampleDescriptions(movie, descriptions);
}

// The order in which samples are asked for. Backward and random access make the demuxer seek in
// its tables where forward access can continue from the sample before.
enum class Order { Forward, Backward, Random };

// Compares the first count samples of a track with ffprobe's packets. The stream must have at
// least one packet, even when count is 0, and count may not exceed the number of packets. With
// times false, just size, offset and sync are compared.
void CheckSamples(Demuxer& demuxer, uint32_t track, const ProbeStream& stream, size_t count, Order order,
                  const std::string& where, bool times = true) {
  SCOPED_TRACE(where);
  std::vector<size_t> indexes(count);
  for (size_t i = 0; i < count; ++i) indexes[i] = i;
  if (order == Order::Backward) std::reverse(indexes.begin(), indexes.end());
  // The fixed seed repeats the same order in each run, so a failure can be reproduced.
  if (order == Order::Random) std::shuffle(indexes.begin(), indexes.end(), std::mt19937(7));
  const int64_t firstDts = stream.packets.front().dts;
  int64_t decodeTime = 0;
  for (size_t i : indexes) {
    const ProbePacket& packet = stream.packets[i];
    Mp4DemuxSampleInfo info{};
    // Sample numbers start at 1 while packets start at 0. The fourth argument is 1 in random order
    // alone, the same order in which the span fields are checked below.
    ASSERT_EQ(Mp4DemuxGetSampleInfo(demuxer.movie(), track, uint32_t(i + 1), order == Order::Random, &info),
              MP4DEMUX_OK)
        << "sample " << i + 1;
    EXPECT_EQ(info.size, packet.size) << "sample " << i + 1;
    EXPECT_EQ(info.offset, packet.pos) << "sample " << i + 1;
    EXPECT_EQ(info.sync == 1, packet.key) << "sample " << i + 1;
    if (!times) continue;
    EXPECT_EQ(int64_t(info.duration), packet.duration) << "sample " << i + 1;
    // The offset arrives as 32 raw bits with a flag for its sign. 0xFFFFFFFF means -1 when signed
    // and 4294967295 when not.
    int64_t composition =
        info.compositionOffsetSigned ? int64_t(int32_t(info.compositionOffset)) : int64_t(info.compositionOffset);
    EXPECT_EQ(composition, packet.pts - packet.dts) << "sample " << i + 1;
    // The running sum of durations equals the decode time only if each earlier sample has been
    // visited, so it is checked in forward order alone.
    if (order == Order::Forward) {
      EXPECT_EQ(decodeTime, packet.dts - firstDts) << "sample " << i + 1;
      decodeTime += info.duration;
    }
    // A span is a run of samples that starts at this one and lies in one piece in the file. With i
    // = 4 and spanCount = 3 it covers packets 4, 5 and 6, whose sizes and durations must add up to
    // the reported totals.
    if (order == Order::Random && info.spanCount > 0) {
      uint64_t bytes = 0;
      uint64_t duration = 0;
      // Keeps the loop below inside the packets that belong to this check.
      ASSERT_LE(i + info.spanCount, count);
      for (size_t k = i; k < i + info.spanCount; ++k) {
        bytes += stream.packets[k].size;
        duration += uint64_t(stream.packets[k].duration);
        // Each packet after the first must begin where the one before it ends; otherwise a single
        // read of spanSize bytes would not yield the samples.
        if (k > i) {
          EXPECT_EQ(stream.packets[k].pos, stream.packets[k - 1].pos + stream.packets[k - 1].size);
        }
      }
      EXPECT_EQ(info.spanSize, bytes) << "sample " << i + 1;
      EXPECT_EQ(info.spanDuration, duration) << "sample " << i + 1;
    }
  }
}

// Duration of the first end packets, from the first decode time to the end of the last. With
// decode times from -1024 to 3072 and a last duration of 1024 it is 5120. The zero case must
// return early, since end - 1 would wrap.
int64_t PacketsDuration(const std::vector<ProbePacket>& packets, size_t end) {
  if (end == 0) return 0;
  return packets[end - 1].dts + packets[end - 1].duration - packets.front().dts;
}

// Checks the packets from index first on, which are those that the moov does not describe.
// Fragment samples are found by time and not by number, so each packet's time is turned into a
// query.
void CheckFragmentSamples(Demuxer& demuxer, uint32_t track, const ProbeStream& stream, size_t first, Order order,
                          const std::string& where) {
  SCOPED_TRACE(where);
  // The demuxer's times start at 0, while ffprobe's first decode time may be negative, so it is
  // subtracted throughout.
  const int64_t firstDts = stream.packets.front().dts;
  std::vector<size_t> indexes;
  for (size_t i = first; i < stream.packets.size(); ++i) indexes.push_back(i);
  if (order == Order::Backward) std::reverse(indexes.begin(), indexes.end());
  if (order == Order::Random) std::shuffle(indexes.begin(), indexes.end(), std::mt19937(11));
  for (size_t i : indexes) {
    const ProbePacket& packet = stream.packets[i];
    // Asks for the middle of the sample, so the lookup has to round down to its start. A packet at
    // 2048 lasting 1024 is asked for at 2560 and must answer with 2048.
    uint64_t time = uint64_t(packet.dts - firstDts) + uint64_t(packet.duration) / 2;
    uint64_t start = 0;
    Mp4DemuxFragmentSample sample{};
    ASSERT_EQ(Mp4DemuxFindFragmentSample(demuxer.movie(), track, time, &start, &sample), MP4DEMUX_OK) << "packet " << i;
    EXPECT_EQ(int64_t(start), packet.dts - firstDts) << "packet " << i;
    EXPECT_EQ(sample.size, packet.size) << "packet " << i;
    EXPECT_EQ(sample.offset, packet.pos) << "packet " << i;
    EXPECT_EQ(int64_t(sample.duration), packet.duration) << "packet " << i;
    EXPECT_EQ(sample.sync == 1, packet.key) << "packet " << i;
    int64_t composition =
        sample.compositionOffsetSigned ? int64_t(int32_t(sample.compositionOffset)) : int64_t(sample.compositionOffset);
    EXPECT_EQ(composition, packet.pts - packet.dts) << "packet " << i;
  }
}

// Open parameters with a name that shows up in failure messages.
struct BudgetCase {
  const char* name;
  Mp4DemuxOpenParams params;
};

// The smallest budget (in steps of a quarter) with which every track loads and
// answers its first sample and its duration: every table window then slides.
Mp4DemuxOpenParams TinyParams(const std::string& path) {
  // Grows by a quarter each time: 4000, 5000, 6250, 7812 and so on. Since the smallest budget that
  // works depends on the file, it is found by trying.
  for (uint64_t budget = 4000; budget < 0x360000; budget += budget / 4) {
    Mp4DemuxOpenParams params{budget, 10, 0};
    Demuxer demuxer(path, params);
    // A budget too small to open the file is no failure here; the next larger one is tried.
    if (demuxer.openResult() != MP4DEMUX_OK) continue;
    uint32_t tracks = 0;
    Mp4DemuxGetTrackCount(demuxer.movie(), &tracks);
    bool ok = true;
    // Loads the tracks together before asking for samples, as the tests do, so the budget found is
    // enough for them side by side.
    for (uint32_t track = 1; ok && track <= tracks; ++track) ok = Mp4DemuxLoadTrack(demuxer.movie(), track) == 0;
    for (uint32_t track = 1; ok && track <= tracks; ++track) {
      Mp4DemuxSampleInfo info{};
      uint32_t result = Mp4DemuxGetSampleInfo(demuxer.movie(), track, 1, 1, &info);
      uint64_t duration = 0;
      // NOT_FOUND is accepted because a track of a fragmented file may have no samples in its
      // moov.
      ok = (result == MP4DEMUX_OK || result == MP4DEMUX_NOT_FOUND) &&
           Mp4DemuxComputeTrackDuration(demuxer.movie(), track, 1, &duration) == MP4DEMUX_OK;
    }
    if (ok) return params;
  }
  // If no smaller budget works, the file is still tested, with both cases then using the same
  // parameters.
  return kVideoParserParams;
}

std::vector<BudgetCase> Budgets(const std::string& path) {
  return {{"tiny budget", TinyParams(path)}, {"video parser budget", kVideoParserParams}};
}

bool ToolsPresent() { return HaveTool("ffmpeg") && HaveTool("ffprobe"); }

}  // namespace

TEST(Mp4DemuxMediaTest, MoovSamplesAndStreamFactsMatchFfprobeInEveryOrderAndBudget) {
  if (!ToolsPresent()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  for (const MediaRecipe& recipe : Recipes()) {
    if (recipe.fragmented) continue;
    std::string path = GeneratedMedia(recipe.name);
    ASSERT_FALSE(path.empty()) << recipe.name;
    std::vector<ProbeStream> streams = Probe(path);
    ASSERT_FALSE(streams.empty()) << recipe.name;
    for (const BudgetCase& budget : Budgets(path)) {
      std::string where = std::string(recipe.name) + ", " + budget.name + " " + std::to_string(budget.params.budget);
      Demuxer demuxer(path, budget.params);
      ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK) << where;
      EXPECT_TRUE(demuxer.flags() & kMp4DemuxFlagMoov) << where;
      uint32_t tracks = 0;
      ASSERT_EQ(Mp4DemuxGetTrackCount(demuxer.movie(), &tracks), MP4DEMUX_OK);
      // The tests pair track n with streams[n - 1], which needs equal counts and the same order.
      ASSERT_EQ(tracks, streams.size()) << where;
      // Tracks are loaded before any is read, so under the tiny budget their tables have to share
      // the memory.
      for (uint32_t track = 1; track <= tracks; ++track)
        ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), track), MP4DEMUX_OK) << where << " track " << track;
      for (uint32_t track = 1; track <= tracks; ++track) {
        const ProbeStream& stream = streams[track - 1];
        std::string trackWhere = where + ", track " + std::to_string(track);
        CheckStream(demuxer, track, stream, trackWhere);
        ASSERT_EQ(Tables(demuxer, track)->sampleCount, stream.packets.size()) << trackWhere;
        // The three passes use the same demuxer, so each starts from the state that the previous
        // one left behind.
        for (Order order : {Order::Forward, Order::Backward, Order::Random})
          CheckSamples(demuxer, track, stream, stream.packets.size(), order, trackWhere);
        uint64_t duration = 0;
        ASSERT_EQ(Mp4DemuxComputeTrackDuration(demuxer.movie(), track, 0, &duration), MP4DEMUX_OK);
        EXPECT_EQ(int64_t(duration), PacketsDuration(stream.packets, stream.packets.size())) << trackWhere;
        Mp4DemuxSampleInfo info{};
        // One past the last sample must be reported as not found, not as a damaged file.
        EXPECT_EQ(Mp4DemuxGetSampleInfo(demuxer.movie(), track, uint32_t(stream.packets.size() + 1), 0, &info),
                  MP4DEMUX_NOT_FOUND);
      }
    }
  }
}

TEST(Mp4DemuxMediaTest, FragmentSamplesAndDurationsMatchFfprobeWithAndWithoutMfra) {
  if (!ToolsPresent()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  for (const MediaRecipe& recipe : Recipes()) {
    if (!recipe.fragmented) continue;
    std::string path = GeneratedMedia(recipe.name);
    ASSERT_FALSE(path.empty()) << recipe.name;
    std::vector<ProbeStream> streams = Probe(path);
    ASSERT_FALSE(streams.empty()) << recipe.name;
    // The recipe's name tells whether an mfra is expected, so a new recipe without one needs
    // "nomfra" in its name.
    const bool withMfra = std::string(recipe.name).find("nomfra") == std::string::npos;
    for (const BudgetCase& budget : Budgets(path)) {
      std::string where = std::string(recipe.name) + ", " + budget.name + " " + std::to_string(budget.params.budget);
      Demuxer demuxer(path, budget.params);
      ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK) << where;
      EXPECT_TRUE(demuxer.flags() & kMp4DemuxFlagMoof) << where;
      EXPECT_TRUE(demuxer.flags() & kMp4DemuxFlagTrex) << where;
      EXPECT_EQ((demuxer.flags() & kMp4DemuxFlagMfra) != 0, withMfra) << where;
      uint32_t tracks = 0;
      ASSERT_EQ(Mp4DemuxGetTrackCount(demuxer.movie(), &tracks), MP4DEMUX_OK);
      ASSERT_EQ(tracks, streams.size());
      for (uint32_t track = 1; track <= tracks; ++track)
        ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), track), MP4DEMUX_OK) << where;
      for (uint32_t track = 1; track <= tracks; ++track) {
        const ProbeStream& stream = streams[track - 1];
        std::string trackWhere = where + ", track " + std::to_string(track);
        CheckStream(demuxer, track, stream, trackWhere);
        // The moov describes the first samples and the fragments the rest. This count splits
        // ffprobe's packet list between CheckSamples and CheckFragmentSamples.
        const size_t moovSamples = Tables(demuxer, track)->sampleCount;
        ASSERT_LE(moovSamples, stream.packets.size()) << trackWhere;
        CheckSamples(demuxer, track, stream, moovSamples, Order::Forward, trackWhere);
        uint64_t duration = 0;
        // With 1 as the third argument the duration covers moov and fragments together, so it is
        // compared with the whole packet list.
        ASSERT_EQ(Mp4DemuxComputeTrackDuration(demuxer.movie(), track, 1, &duration), MP4DEMUX_OK) << trackWhere;
        EXPECT_EQ(int64_t(duration), PacketsDuration(stream.packets, stream.packets.size())) << trackWhere;
        for (Order order : {Order::Forward, Order::Backward, Order::Random})
          CheckFragmentSamples(demuxer, track, stream, moovSamples, order, trackWhere);
        // The getter must agree with the value computed just before, also after the fragment
        // lookups in between.
        uint64_t cached = 0;
        ASSERT_EQ(Mp4DemuxGetTrackDuration(demuxer.movie(), track, 1, &cached), MP4DEMUX_OK);
        EXPECT_EQ(cached, duration) << trackWhere;
      }
    }
  }
}

namespace {

// Rewrites a moov so that its stco tables become co64 tables shifted by shift bytes.
std::vector<uint8_t> ShiftMoov(const std::vector<uint8_t>& box, uint64_t shift) {
  // Expects a box with the plain 8-byte header: 4 bytes of size, then 4 of type.
  std::string type(box.begin() + 4, box.begin() + 8);
  std::vector<uint8_t> payload(box.begin() + 8, box.end());
  if (type == "stco") {
    Bytes co64;
    // The payload opens with 4 bytes of version and flags, then the count; the 4-byte offsets
    // start at byte 8.
    uint32_t count = uint32_t(payload[4] << 24 | payload[5] << 16 | payload[6] << 8 | payload[7]);
    co64.U32(0).U32(count);
    // Each entry grows from 4 to 8 bytes. With the shift used below, 0x100001000, an offset of
    // 0x30 becomes 0x100001030.
    for (uint32_t i = 0; i < count; ++i) co64.U64(Mp4DemuxLoadU32(payload.data() + 8 + 4 * i) + shift);
    return Box("co64", co64.data());
  }
  // Only the containers on the way down to stco are opened; any other box is copied unchanged.
  if (type != "moov" && type != "trak" && type != "mdia" && type != "minf" && type != "stbl") return box;
  std::vector<uint8_t> children;
  for (size_t position = 0; position + 8 <= payload.size();) {
    // A child's size includes its own header and must stand in the 32-bit field, as it also moves
    // the loop forward.
    size_t size = Mp4DemuxLoadU32(payload.data() + position);
    std::vector<uint8_t> child(payload.begin() + long(position), payload.begin() + long(position + size));
    std::vector<uint8_t> rewritten = ShiftMoov(child, shift);
    children.insert(children.end(), rewritten.begin(), rewritten.end());
    position += size;
  }
  // Rebuilding the parent gives it a new size that takes in the wider offset tables inside.
  return Box(type.c_str(), children);
}

// A copy of a moov-last file whose media data starts past 4 GiB: a sparse free box
// moves everything after ftyp, and the chunk offsets become co64.
std::string MakeSparseCo64(const std::string& source) {
  std::vector<uint8_t> bytes = ReadWholeFile(source);
  // The ftyp comes first in the file, so its size is also the position where it ends.
  size_t ftypEnd = Mp4DemuxLoadU32(bytes.data());
  size_t moovStart = 0;
  for (size_t position = 0; position + 8 <= bytes.size();) {
    if (std::string(bytes.begin() + long(position) + 4, bytes.begin() + long(position) + 8) == "moov")
      moovStart = position;
    position += Mp4DemuxLoadU32(bytes.data() + position);
  }
  // Position 0 belongs to ftyp, so 0 can stand for "no moov found".
  if (moovStart == 0) return {};
  // A little more than 4 GiB, so that even the smallest shifted offset no longer fits in 32 bits.
  const uint64_t shift = 0x100000000ull + 4096;
  // Takes everything from the moov to the end of the file as one box, which is why the moov has to
  // be last.
  std::vector<uint8_t> moov = ShiftMoov(std::vector<uint8_t>(bytes.begin() + long(moovStart), bytes.end()), shift);
  std::string path = (TempFolder::Path() / "co64-past-4gib.mp4").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  Bytes freeHeader;
  // The size exceeds 32 bits, so the header uses size 1 and a 64-bit length, 16 bytes in all. That
  // length equals the shift, so the free box ends exactly where the moved data begins.
  freeHeader.U32(1).FourCC("free").U64(shift);
  // Writing at chosen positions leaves the inside of the free box as a hole that takes no disk
  // space. The data and the moov land at their old positions plus the shift, as the new offsets
  // expect. A short write stops the chain, and the file is closed either way.
  bool ok =
      pwrite(fd, bytes.data(), ftypEnd, 0) == ssize_t(ftypEnd) &&
      pwrite(fd, freeHeader.data().data(), 16, off_t(ftypEnd)) == 16 &&
      pwrite(fd, bytes.data() + ftypEnd, moovStart - ftypEnd, off_t(ftypEnd + shift)) == ssize_t(moovStart - ftypEnd) &&
      pwrite(fd, moov.data(), moov.size(), off_t(moovStart + shift)) == ssize_t(moov.size());
  ::close(fd);
  return ok ? path : std::string();
}

}  // namespace

TEST(Mp4DemuxMediaTest, Co64OffsetsPastFourGibInASparseCopyMatchFfprobe) {
  if (!ToolsPresent()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  std::string source = GeneratedMedia("mpeg4-ac3-moovlast.mp4");
  ASSERT_FALSE(source.empty());
  std::string path = MakeSparseCo64(source);
  ASSERT_FALSE(path.empty());
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // st_blocks counts units of 512 bytes, so the limit is 1 MiB of real storage for a file longer
  // than 4 GiB.
  EXPECT_LT(uint64_t(info.st_blocks) * 512, 1u << 20) << "the copy must stay sparse";
  std::vector<ProbeStream> streams = Probe(path);
  ASSERT_EQ(streams.size(), 2u);
  // ffprobe's own positions confirm that the copy really needs 64-bit offsets before the demuxer
  // is compared with it.
  ASSERT_GT(streams[0].packets.front().pos, 0x100000000ull);
  Demuxer demuxer(path);
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  for (uint32_t track = 1; track <= 2; ++track) {
    ASSERT_EQ(Mp4DemuxLoadTrack(demuxer.movie(), track), MP4DEMUX_OK);
    EXPECT_EQ(Tables(demuxer, track)->offsetsType, FourCC("co64"));
    const ProbeStream& stream = streams[track - 1];
    ASSERT_EQ(Tables(demuxer, track)->sampleCount, stream.packets.size());
    CheckSamples(demuxer, track, stream, stream.packets.size(), Order::Forward, "co64 track " + std::to_string(track));
    // Random order adds the span checks, so runs of adjacent samples are also formed from 64-bit
    // offsets.
    CheckSamples(demuxer, track, stream, stream.packets.size(), Order::Random, "co64 track " + std::to_string(track));
  }
}

TEST(Mp4DemuxMediaTest, EveryTaglibFileOpensOrFailsCleanlyAndMatchesFfprobeWhereItReadsOne) {
  const std::filesystem::path folder = std::filesystem::path(QLN_TESTDATA_DIR) / "taglib";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no shared test data at " << folder;
  const bool tools = ToolsPresent();
  // Every file opens: one that is no movie opens with no track. The tracks of the movies (the
  // counts ffprobe gives, less the cover pictures and chapter lists it counts as streams).
  const std::map<std::string, uint32_t> movies = {{"ac3.m4a", 1},
                                                  {"covr-junk.m4a", 1},
                                                  {"eac3.m4a", 1},
                                                  {"empty_alac.m4a", 1},
                                                  {"flac.m4a", 1},
                                                  {"flac96.m4a", 1},
                                                  {"gnre.m4a", 1},
                                                  {"has-tags.m4a", 1},
                                                  {"ilst-is-last.m4a", 1},
                                                  {"infloop.m4a", 1},
                                                  {"no-tags.m4a", 1},
                                                  {"non-full-meta.m4a", 1},
                                                  {"nonprintable-atom-type.m4a", 4},
                                                  {"opus.m4a", 1},
                                                  {"zero-length-mdat.m4a", 1},
                                                  {"blank_video.m4v", 2},
                                                  {"no-tags.3g2", 1}};
  size_t opened = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    const std::string path = item.path().string();
    const std::string name = item.path().filename().string();
    // Each file is opened twice, the second time with a budget of 0.
    for (const Mp4DemuxOpenParams& params : {kVideoParserParams, Mp4DemuxOpenParams{0, 0, 1}}) {
      Demuxer demuxer(path, params);
      const uint32_t open = demuxer.openResult();
      ASSERT_EQ(open, MP4DEMUX_OK) << name;
      ++opened;
      uint32_t tracks = 0;
      Mp4DemuxGetTrackCount(demuxer.movie(), &tracks);
      // A file missing from the map must open with no tracks, so new test data with tracks needs
      // an entry there.
      EXPECT_EQ(tracks, movies.count(name) ? movies.at(name) : 0u) << name;
      // ffprobe where the file has samples; times from files like these are
      // filled in by ffprobe where the file has none, so only bytes are compared.
      std::vector<ProbeStream> streams;
      // The budget test limits ffprobe to the first of the two passes, so it runs at most once per
      // file.
      if (tools && params.budget != 0 && tracks > 0) streams = Probe(path);
      for (uint32_t track = 1; track <= tracks; ++track) {
        // These files may hold damaged tracks, so a failed load is allowed and just ends the work
        // on that track.
        if (Mp4DemuxLoadTrack(demuxer.movie(), track) != MP4DEMUX_OK) continue;
        Mp4DemuxSampleDescriptions* descriptions = nullptr;
        if (Mp4DemuxGetSampleDescriptions(demuxer.movie(), track, &descriptions) == MP4DEMUX_OK)
          Mp4DemuxReleaseSampleDescriptions(demuxer.movie(), descriptions);
        const uint32_t samples = Tables(demuxer, track)->sampleCount;
        bool readable = true;
        // Stops at the first sample that cannot be read, and after 20000 samples to bound the time
        // spent on one track.
        for (uint32_t sample = 1; readable && sample <= std::min(samples, 20000u); ++sample) {
          Mp4DemuxSampleInfo info{};
          readable = Mp4DemuxGetSampleInfo(demuxer.movie(), track, sample, 1, &info) == MP4DEMUX_OK;
        }
        uint64_t duration = 0;
        // The results are ignored on purpose: a duration may fail on such files, but both forms of
        // the call have to return.
        Mp4DemuxComputeTrackDuration(demuxer.movie(), track, 0, &duration);
        Mp4DemuxComputeTrackDuration(demuxer.movie(), track, 1, &duration);
        // Compares with ffprobe only where both see the same thing: equal track counts, equal
        // sample counts and no fragments, whose packets the moov tables would not list.
        if (readable && streams.size() == tracks && samples > 0 && streams[track - 1].packets.size() == samples &&
            !Mp4DemuxIsFragmented(demuxer.movie()))
          CheckSamples(demuxer, track, streams[track - 1], samples, Order::Forward, name, false);
      }
    }
  }
  // Catches an empty folder, with which the loop would check nothing and the test would still
  // pass.
  EXPECT_GT(opened, 0u);
}
