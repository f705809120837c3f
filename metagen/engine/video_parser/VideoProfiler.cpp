// The stream profiler: the movie block, four stream lists with codec details, the
// main-stream selection and whether the console can play each stream.

#include <strings.h>
#include <cmath>
#include <cstring>
#include <new>

#include "video_parser/VideoHeaderReaders.h"
#include "video_parser/VideoParser.h"

namespace video_parser {

namespace {

constexpr uint32_t kVide = 0x76696465;  // 'vide'
constexpr uint32_t kSoun = 0x736F756E;  // 'soun'
constexpr uint32_t kGrap = 0x47524150;  // 'GRAP'

// Pairs a language id with the 16-bit code that a media header stores; both lookups below scan the
// same rows, one in each direction.
struct LanguageRow {
  int32_t id;
  uint16_t code;
};
// Id 17 has no row, so VideoLanguageCodeOf(17) gives 0, just as it does for 19, the id that
// VideoLanguageIdOf returns for a code without a row.
constexpr LanguageRow kLanguages[] = {{1, 0x2A0E},  {2, 0x15C7},  {3, 0x1A41},  {4, 0x4E01},  {5, 0x10B5},
                                      {6, 0x2681},  {7, 0x3984},  {8, 0x41F2},  {9, 0x102E},  {10, 0x4EE5},
                                      {11, 0x192E}, {12, 0x39F2}, {13, 0x41EC}, {14, 0x4AB3}, {15, 0x2DF2},
                                      {16, 0x690F}, {18, 0x55C4}};

// The values index lists_ and selections_ and are stored in trackTypes_, and some range checks
// compare against LIST_GRAPHICS and LIST_SUBVIDEO. Renumbering or inserting a type therefore means
// changing the array sizes and those checks too.
enum ListType : uint32_t { LIST_VIDEO = 0, LIST_AUDIO = 1, LIST_GRAPHICS = 2, LIST_SUBVIDEO = 3 };

// Describes one stream list: main is the index of the preferred entry, group is that entry's
// alternate group, and count is the list size when the selection was made. A count of 0 also means
// that no selection has run yet, and Rotated depends on that.
struct Selection {
  uint16_t group = 0;
  int32_t main = 0;
  int32_t count = 0;
};

}  // namespace

int32_t VideoLanguageIdOf(uint16_t code) {
  for (const LanguageRow& row : kLanguages) {
    if (row.code == code) return row.id;
  }
  return 19;
}

uint16_t VideoLanguageCodeOf(int32_t id) {
  for (const LanguageRow& row : kLanguages) {
    if (row.id == id) return row.code;
  }
  return 0;
}

// Converts a duration to 90 kHz ticks, rounding down: 1001 units at time scale 30000 give 1001 *
// 90000 / 30000 = 3003. The product is held in 128 bits because a large 64-bit duration times
// 90000 would wrap, and a quotient beyond 64 bits is capped. A zero time scale returns false and
// leaves *ticks as it was.
bool VideoTicksAt90kHz(uint64_t duration, uint32_t timeScale, uint64_t* ticks) {
  if (timeScale == 0) return false;
  // Multiply first: 90000 / time scale truncated would lose most of the value.
  unsigned __int128 product = static_cast<unsigned __int128>(duration) * 90000u / timeScale;
  *ticks = product > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(product);
  return true;
}

// True if a maker brand is the major brand or stands among the compatible brands. With a null
// movie just the major brand is compared, and a failed lookup counts as not found.
bool VideoIsMakerBrand(Mp4DemuxMovie* movie, uint32_t brand) {
  for (uint32_t maker : {0x544B5241u, 0x544B5242u, 0x544B5243u}) {  // TKRA TKRB TKRC
    if (brand == maker) return true;
    uint32_t found = 0;
    if (movie != nullptr && Mp4DemuxHasCompatibleBrand(movie, maker, &found) == 0 && found != 0) return true;
  }
  return false;
}

namespace {

// Init fills the four lists once, and the getters then hand out pointers into them. Those pointers
// and the headers behind them belong to the profiler and end with Term or the destructor. The
// source is borrowed, so it must outlive Init and later calls to HasMakerProfileFlag.
class cVideoProfilerMp4 : public iVideoProfiler {
 public:
  explicit cVideoProfilerMp4(VideoMp4Source* source) : source_(source) {}
  ~cVideoProfilerMp4() override { Term(); }

  uint32_t Init() override;
  // The entries hold raw pointers, so clearing the vectors alone would leak the headers and
  // details; FreeEntry has to run on each one first. The destructor calls this as well, and a
  // second call finds nothing left to free.
  uint32_t Term() override {
    for (auto& list : lists_) {
      for (VideoStreamEntry& entry : list) FreeEntry(entry);
      list.clear();
    }
    trackTypes_.clear();
    return 0;
  }
  // Hands out the profiler's own block, which Init fills, so the pointer lasts as long as the
  // profiler.
  uint32_t GetMovieInfo(VideoMovieInfo** out) override {
    if (out == nullptr) return VP_E_INVALIDARG;
    *out = &movie_;
    return 0;
  }
  // Looks up which list the track went to and then searches that list for its entry. Tracks that
  // were skipped or failed to build have no pair in trackTypes_ and end in VP_E_NOTFOUND.
  uint32_t FindStreamByTrack(uint32_t track, VideoStreamEntry** out) override {
    if (out == nullptr) return VP_E_INVALIDARG;
    for (auto& pair : trackTypes_) {
      if (pair.first != track) continue;
      if (pair.second > LIST_SUBVIDEO) return VP_E_INVALIDARG;
      for (VideoStreamEntry& entry : lists_[pair.second]) {
        if (entry.track == track) {
          *out = &entry;
          return 0;
        }
      }
    }
    return VP_E_NOTFOUND;
  }
  // The result is 0 in every case, but *count is written just for video, audio and graphics. A
  // caller should set its variable beforehand.
  uint32_t GetStreamCount(uint32_t type, uint32_t* count) override {
    if (count != nullptr && type <= LIST_GRAPHICS) *count = static_cast<uint32_t>(lists_[type].size());
    return 0;
  }
  // Index 0 means the main stream here and in the next three getters, not the first track in file
  // order; see Rotated.
  uint32_t GetVideoStream(uint32_t i, VideoStreamEntry** out) override { return Rotated(LIST_VIDEO, i, out); }
  uint32_t GetAudioStream(uint32_t i, VideoStreamEntry** out) override { return Rotated(LIST_AUDIO, i, out); }
  uint32_t GetGraphicsStream(uint32_t i, VideoStreamEntry** out) override { return Rotated(LIST_GRAPHICS, i, out); }
  uint32_t GetSubVideoStream(uint32_t i, VideoStreamEntry** out) override { return Rotated(LIST_SUBVIDEO, i, out); }
  // Needs movie_.majorBrand, so it gives a useful answer once Init has stored the brand.
  // BuildVideo calls it during Init, after that point. A word of 0x01000000 sets the flag, while
  // 0x00000001 does not.
  bool HasMakerProfileFlag() override {
    Mp4DemuxMovie* movie = source_ == nullptr ? nullptr : source_->GetMovie();
    if (movie == nullptr || !VideoIsMakerBrand(movie, movie_.majorBrand)) return false;
    uint32_t value = 0;
    if (Mp4DemuxGetFileProfile(movie, 1, &value) != 0) return false;
    // The box's first byte is the top byte of the big-endian word.
    return ((value >> 24) & 1) != 0;
  }
  // Makes the stream with this header the new main one, so that index 0 of the matching getter
  // returns it. Headers are compared by address, so the pointer must come from this profiler. If
  // none matches, the selection stays and the result is still 0. The playable marks are not worked
  // out again.
  uint32_t SelectStream(uint32_t type, const VideoStreamHeader* header) override {
    if (type != LIST_AUDIO && type != LIST_GRAPHICS) return VP_E_INVALIDARG;
    auto& list = lists_[type];
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].header == header) selections_[type].main = static_cast<int32_t>(i);
    }
    return 0;
  }

 private:
  // Counts from the main stream and wraps around: with main 2 and count 3, the indices 0, 1 and 2
  // give the entries 2, 0 and 1. An index past the count wraps too and is not an error.
  uint32_t Rotated(uint32_t type, uint32_t i, VideoStreamEntry** out) {
    if (out == nullptr) return VP_E_INVALIDARG;
    auto& list = lists_[type];
    const Selection& selection = selections_[type];
    // Before SelectMain has run, count is 0 and each index maps to entry 0. BuildGraphics relies
    // on this to get the first video stream while Init is still building. The test also avoids a
    // division by zero, and the 64-bit sum cannot wrap.
    uint64_t index = selection.count == 0 ? 0 : (i + static_cast<uint64_t>(selection.main)) % selection.count;
    // Catches an empty list, and also a count left over from before Term emptied the lists.
    if (index >= list.size()) return VP_E_NOTFOUND;
    *out = &list[index];
    return 0;
  }

  // The details are a void pointer and only header->kind tells their real type, so a builder must
  // set the kind before it stores details, and the header must be deleted last. Unknown and
  // graphics streams carry no details, which the default case covers.
  void FreeEntry(VideoStreamEntry& entry) {
    if (entry.header != nullptr) {
      switch (entry.header->kind) {
        case VIDEO_STREAM_MPEG4: delete static_cast<VideoMpeg4Details*>(entry.details); break;
        case VIDEO_STREAM_AVC: delete static_cast<VideoAvcDetails*>(entry.details); break;
        case VIDEO_STREAM_AAC: delete static_cast<VideoAacDetails*>(entry.details); break;
        case VIDEO_STREAM_SUBVIDEO: delete static_cast<VideoSubVideoDetails*>(entry.details); break;
        default: break;
      }
    }
    delete entry.header;
    entry.header = nullptr;
    entry.details = nullptr;
  }

  uint32_t MakeHeader(uint32_t track, VideoStreamHeader** out);
  uint32_t BuildStream(uint32_t track, uint32_t type);
  uint32_t BuildVideo(uint32_t track, VideoStreamHeader* header, void** details);
  uint32_t BuildAudio(uint32_t track, VideoStreamHeader* header, void** details);
  uint32_t BuildSubVideo(uint32_t track, VideoStreamHeader* header, void** details);
  uint32_t BuildGraphics(uint32_t track);
  bool Check(uint32_t type, const VideoStreamEntry& entry);
  bool ExtensionPlayable();
  void SelectMain(uint32_t type);
  void HarmoniseAudio();
  void MergeVideoProfile(uint32_t track, VideoStreamHeader* header, void* details);

  VideoMp4Source* source_;
  VideoMovieInfo movie_;
  // Indexed by ListType. Each entry owns its header and details, and FreeEntry is what releases
  // them.
  std::vector<VideoStreamEntry> lists_[4];
  // Track number and ListType of each stream that was added to a list; it must grow together with
  // lists_, or FindStreamByTrack misses the stream.
  std::vector<std::pair<uint32_t, uint32_t>> trackTypes_;
  Selection selections_[4];
  int extensionState_ = -1;  // unknown until first asked
  bool initialised_ = false;
  // Passed to the demuxer when it is asked for a track's duration. Init sets it to 1 for a
  // fragmented movie with bit 8 in movieFlags, and it must be set before the first MakeHeader
  // call.
  uint32_t durationMode_ = 0;
};

// Collects the fields that every kind of stream has. On success the caller owns *out; on failure
// nothing is allocated and *out keeps its value. The kind and the playable mark are left for the
// caller to set.
uint32_t cVideoProfilerMp4::MakeHeader(uint32_t track, VideoStreamHeader** out) {
  Mp4DemuxMovie* movie = source_->GetMovie();
  if (movie == nullptr) return source_->GetLastResult();
  Mp4DemuxTrackHeaderInfo tkhd{};
  Mp4DemuxMediaHeaderInfo mdhd{};
  uint64_t duration = 0;
  uint32_t code = Mp4DemuxGetTrackHeader(movie, track, &tkhd);
  if (code == 0) code = Mp4DemuxGetMediaHeader(movie, track, &mdhd);
  if (code == 0) code = Mp4DemuxGetTrackDuration(movie, track, durationMode_, &duration);
  // An empty 'moov' without 'mfra' has samples only in its fragments.
  if (code == MP4DEMUX_NOT_FOUND && movie_.fragmented && durationMode_ == 0) {
    code = Mp4DemuxGetTrackDuration(movie, track, 1, &duration);
  }
  if (code != 0) return VideoParserMapDemuxError(code);
  auto* header = new (std::nothrow) VideoStreamHeader();
  if (header == nullptr) return VP_E_OUTOFMEMORY;
  header->language = VideoLanguageIdOf(mdhd.language);
  header->track = static_cast<int32_t>(track);
  header->flags = tkhd.flags;
  header->duration = duration;
  header->timeScale = mdhd.timescale;
  header->alternateGroup = tkhd.alternateGroup;
  header->layer = static_cast<int16_t>(tkhd.layer);
  header->trackId = tkhd.trackId;
  for (int i = 0; i < 9; ++i) header->matrix[i] = static_cast<int32_t>(tkhd.matrix[i]);
  *out = header;
  return 0;
}

// Builds header and details, judges the stream and appends it to its list. Graphics tracks must
// not come here, because any type other than video or audio is built as a sub-video; BuildGraphics
// handles them.
uint32_t cVideoProfilerMp4::BuildStream(uint32_t track, uint32_t type) {
  VideoStreamHeader* header = nullptr;
  uint32_t code = MakeHeader(track, &header);
  if (code != 0) return code;
  void* details = nullptr;
  if (type == LIST_VIDEO) {
    code = BuildVideo(track, header, &details);
  } else if (type == LIST_AUDIO) {
    code = BuildAudio(track, header, &details);
  } else {
    code = BuildSubVideo(track, header, &details);
  }
  // The entry is put together before the result is checked, so that FreeEntry can also release
  // details that a builder had allocated before it failed. Whatever the builder's code was, the
  // caller sees VP_E_DETAILS.
  VideoStreamEntry entry{track, header, details, 0};
  if (code != 0) {
    FreeEntry(entry);
    return VP_E_DETAILS;
  }
  // Check reads the details as the type named by header->kind, so it has to wait until the builder
  // has succeeded. SelectMain and HarmoniseAudio may still clear this mark later.
  header->playable = Check(type, entry) ? 1 : 0;
  lists_[type].push_back(entry);
  trackTypes_.emplace_back(track, type);
  return 0;
}

// Copies extra values from the maker's profile rows into the finished details. Rows are numbered
// from 1 and the first failing read ends the search. The first row whose word 0 is this track is
// used, and without such a row the details stay unchanged.
void cVideoProfilerMp4::MergeVideoProfile(uint32_t track, VideoStreamHeader* header, void* details) {
  Mp4DemuxMovie* movie = source_->GetMovie();
  for (uint32_t i = 1;; ++i) {
    Mp4DemuxVideoProfile profile{};
    if (Mp4DemuxGetVideoProfile(movie, i, &profile) != 0) return;
    if (profile.values[0] != track) continue;
    // Words 6, 7 and 9 follow the six plain words as {high, low} pairs.
    uint16_t halves[6] = {profile.pairs[0][0], profile.pairs[0][1], profile.pairs[1][0],
                          profile.pairs[1][1], profile.pairs[3][0], profile.pairs[3][1]};
    if (header->kind == VIDEO_STREAM_MPEG4) {
      std::memcpy(static_cast<VideoMpeg4Details*>(details)->profileHalves, halves, sizeof(halves));
    } else if (header->kind == VIDEO_STREAM_AVC) {
      auto* avc = static_cast<VideoAvcDetails*>(details);
      avc->profileWord4 = profile.values[4] * 1000u;
      avc->profileWord5 = profile.values[5] * 1000u;
      std::memcpy(avc->profileHalves, halves, sizeof(halves));
    }
    return;
  }
}

// Fills the details from the first sample description. Once *details is set, a later failure can
// simply return, because BuildStream frees the partly filled block.
uint32_t cVideoProfilerMp4::BuildVideo(uint32_t track, VideoStreamHeader* header, void** details) {
  Mp4DemuxMovie* movie = source_->GetMovie();
  Mp4DemuxSampleDescriptions* descriptions = source_->GetSampleDescriptions(track);
  if (movie == nullptr || descriptions == nullptr) return source_->GetLastResult();
  Mp4DemuxVisualEntry visual{};
  uint32_t code = Mp4DemuxGetVisualSampleEntry(movie, descriptions, 1, &visual);
  if (code != 0) return VideoParserMapDemuxError(code);
  if (visual.kind == 1) {
    header->kind = VIDEO_STREAM_MPEG4;
    auto* mp4v = new (std::nothrow) VideoMpeg4Details();
    if (mp4v == nullptr) return VP_E_OUTOFMEMORY;
    *details = mp4v;
    mp4v->width = visual.width;
    mp4v->height = visual.height;
    Mp4DemuxDecoderConfig config{};
    code = Mp4DemuxGetDecoderConfig(movie, descriptions, 1, &config);
    if (code != 0) return VideoParserMapDemuxError(code);
    mp4v->averageBitrate = config.avgBitrate;
    mp4v->maximumBitrate = config.maxBitrate;
    mp4v->specificInfoSize = config.specificInfoLength;
    mp4v->specificInfo.resize(config.specificInfoLength);
    // If no specific info can be read, the profile stays zeroed. The code is then 0, which falls
    // through to the last branch below as class 6, and Check refuses that class.
    VideoVisualProfile profile{};
    if (config.specificInfoLength > 0 &&
        Mp4DemuxGetDecoderSpecificInfo(movie, descriptions, 1, config.specificInfoLength, mp4v->specificInfo.data()) ==
            0) {
      VideoReadVisualProfile(config.specificInfoLength, mp4v->specificInfo.data(), &profile);
    }
    uint8_t pli = profile.profileAndLevel;
    // In the regular ranges the low four bits are the level: 0x03 gives class 0 level 3, 0xF5
    // gives class 1 level 5 and 0xB4 gives class 2 level 4. Check later applies a level and area
    // limit to each class.
    if (pli >= 0x01 && pli <= 0x06) {
      mp4v->profileClass = 0;
      mp4v->level = pli & 0x0F;
    } else if (pli == 0x08) {
      mp4v->profileClass = 0;
      mp4v->level = 0;
    } else if (pli >= 0xF0 && pli <= 0xF5) {
      mp4v->profileClass = 1;
      mp4v->level = pli & 0x0F;
    } else if (pli == 0xF7) {
      // Masking 0xF7 would give level 7, so this code is set by hand: it is kept as level 3 with a
      // suffix, and so stays within the class 1 limit of Check.
      mp4v->profileClass = 1;
      mp4v->level = 3;
      mp4v->levelSuffix = 11;
    } else if (pli >= 0xB1 && pli <= 0xB4) {
      mp4v->profileClass = 2;
      mp4v->level = pli & 0x0F;
    } else {
      mp4v->profileClass = 6;
      mp4v->level = 0;
    }
  } else if (visual.kind == 2) {
    header->kind = VIDEO_STREAM_AVC;
    auto* avc = new (std::nothrow) VideoAvcDetails();
    if (avc == nullptr) return VP_E_OUTOFMEMORY;
    *details = avc;
    avc->width = visual.width;
    avc->height = visual.height;
    uint32_t spsSize = 0, ppsSize = 0;
    // Just the first sequence and the first picture parameter set are read. Both are required,
    // since the fields that Check tests come from them, so a track without either one is not
    // listed.
    if (Mp4DemuxGetAvcSpsSize(movie, descriptions, 1, 1, &spsSize) != 0 ||
        Mp4DemuxGetAvcPpsSize(movie, descriptions, 1, 1, &ppsSize) != 0) {
      return VP_E_DETAILS;
    }
    std::vector<uint8_t> sps(spsSize), pps(ppsSize);
    VideoSpsInfo spsInfo{};
    VideoPpsInfo ppsInfo{};
    // The sizes are tested first so that no read is asked to fill an empty buffer.
    if (spsSize == 0 || ppsSize == 0 || Mp4DemuxGetAvcSps(movie, descriptions, 1, 1, spsSize, sps.data()) != 0 ||
        Mp4DemuxGetAvcPps(movie, descriptions, 1, 1, ppsSize, pps.data()) != 0 ||
        VideoReadPps(ppsSize, &ppsInfo, pps.data()) != 0 || VideoReadSps(spsSize, sps.data(), &spsInfo) != 0) {
      return VP_E_DETAILS;
    }
    Mp4DemuxAvcConfig config{};
    code = Mp4DemuxGetAvcConfig(movie, descriptions, 1, &config);
    if (code != 0) return VideoParserMapDemuxError(code);
    // The class comes from the configuration record, while profileIdc and the constraint flags
    // come from the sequence parameter set. Check decides by the latter, so the class has no part
    // in whether an AVC stream is playable.
    switch (config.profileIndication) {
      case 66: avc->profileClass = 3; break;
      case 77: avc->profileClass = 4; break;
      case 100: avc->profileClass = 5; break;
      default: avc->profileClass = 6; break;
    }
    // The level is stored times ten: 31 becomes major 3 and minor 1.
    avc->levelMajor = config.levelIndication / 10;
    avc->levelMinor = config.levelIndication % 10;
    avc->profileIdc = spsInfo.profileIdc;
    avc->levelIdc = spsInfo.levelIdc;
    avc->compatibility = config.profileCompatibility;
    avc->constraintSet0 = spsInfo.constraintSet0;
    avc->constraintSet1 = spsInfo.constraintSet1;
    avc->constraintSet2 = spsInfo.constraintSet2;
    avc->entropyCodingMode = ppsInfo.entropyCodingMode;
    // The bitstream stores both sizes minus one. A picture 1920 wide has 119 there and so 120
    // macroblocks, which is the upper limit in Check.
    avc->widthInMbs = spsInfo.picWidthInMbsMinus1 + 1;
    avc->heightInMapUnits = spsInfo.picHeightInMapUnitsMinus1 + 1;
    avc->fileProfileFlag = HasMakerProfileFlag() ? 1 : 0;
    uint32_t extraSize = 0;
    // VP_E_NOTFOUND is the normal case of a track without this extra data and lets the build go
    // on. Any other error ends it, and so does extra data that is present but empty or unreadable.
    code = VideoParserMapDemuxError(Mp4DemuxGetAvcExtraSize(movie, descriptions, 1, &extraSize));
    if (code == 0) {
      std::vector<uint8_t> extra(extraSize);
      VideoFramePackingInfo packing{};
      if (extraSize == 0 || Mp4DemuxGetAvcExtra(movie, descriptions, 1, extraSize, extra.data()) != 0) {
        return VP_E_DETAILS;
      }
      // The mark depends on the extra data being there, not on the packing type. A type outside 3
      // to 5 leaves framePackingType at its default, yet Check refuses the stream all the same.
      avc->stereoPresent = 1;
      if (VideoReadFramePacking(&packing, extra.data(), extraSize) != 0) return VP_E_DETAILS;
      if (packing.type >= 3 && packing.type <= 5) avc->framePackingType = packing.type;
    } else if (code != VP_E_NOTFOUND) {
      return code;
    }
  } else {
    // The track is still listed, without details, and counts as a stream; Check marks it as not
    // playable.
    header->kind = VIDEO_STREAM_UNKNOWN;
    return 0;
  }
  if (VideoIsMakerBrand(movie, movie_.majorBrand)) MergeVideoProfile(track, header, *details);
  return 0;
}

// Takes rate and channels from the sample entry first and lets the decoder's own configuration
// replace them where it can be read. A sample entry of another kind is listed as unknown without
// details.
uint32_t cVideoProfilerMp4::BuildAudio(uint32_t track, VideoStreamHeader* header, void** details) {
  Mp4DemuxMovie* movie = source_->GetMovie();
  Mp4DemuxSampleDescriptions* descriptions = source_->GetSampleDescriptions(track);
  if (movie == nullptr || descriptions == nullptr) return source_->GetLastResult();
  Mp4DemuxAudioEntry audio{};
  uint32_t code = Mp4DemuxGetAudioSampleEntry(movie, descriptions, 1, &audio);
  if (code != 0) return VideoParserMapDemuxError(code);
  if (audio.kind != 3) {
    header->kind = VIDEO_STREAM_UNKNOWN;
    return 0;
  }
  header->kind = VIDEO_STREAM_AAC;
  auto* aac = new (std::nothrow) VideoAacDetails();
  if (aac == nullptr) return VP_E_OUTOFMEMORY;
  *details = aac;
  Mp4DemuxDecoderConfig config{};
  code = Mp4DemuxGetDecoderConfig(movie, descriptions, 1, &config);
  if (code != 0) return VideoParserMapDemuxError(code);
  aac->maximumBitrate = config.maxBitrate;
  aac->averageBitrate = config.avgBitrate;
  aac->samplingRate = audio.sampleRateInteger;
  aac->channelCount = audio.channelCount;
  aac->specificInfoSize = config.specificInfoLength;
  std::vector<uint8_t> info(config.specificInfoLength);
  VideoAacConfig asc{};
  if (config.specificInfoLength > 0 &&
      Mp4DemuxGetDecoderSpecificInfo(movie, descriptions, 1, config.specificInfoLength, info.data()) == 0 &&
      VideoReadAacConfig(config.specificInfoLength, info.data(), &asc) == 0) {
    aac->audioObjectType = asc.audioObjectType;
    // Just object type 2 replaces the values of the sample entry. For other types the type itself
    // is recorded, which is enough for Check to refuse the stream.
    if (asc.audioObjectType == 2) {
      static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
      // Index 15 means that the rate is written out in the configuration; index 4 picks 44100 from
      // the table. The indices 13 and 14 have no rate, so the one from the sample entry stays.
      if (asc.samplingFrequencyIndex == 15) {
        aac->samplingRate = asc.samplingFrequency;
      } else if (asc.samplingFrequencyIndex < 13) {
        aac->samplingRate = kRates[asc.samplingFrequencyIndex];
      }
      // The extension rate is kept apart from samplingRate, which still holds the base rate that
      // Check and HarmoniseAudio compare. The rate itself is copied only for index 15; otherwise
      // the index alone is recorded.
      if (asc.sbrPresent) {
        aac->sbrPresent = 1;
        aac->extensionIndex = asc.extensionFrequencyIndex;
        if (asc.extensionFrequencyIndex == 15) aac->extensionRate = asc.extensionFrequency;
      }
      // Configuration 0 leaves the layout to a program config element, whose total is used. The
      // values 1 to 6 equal the channel count, but 7 stands for eight channels.
      if (asc.channelConfiguration == 0) {
        aac->channelCount = asc.pceChannelTotal;
      } else {
        aac->channelCount = asc.channelConfiguration == 7 ? 8 : asc.channelConfiguration;
      }
    }
  }
  if (VideoIsMakerBrand(movie, movie_.majorBrand)) {
    for (uint32_t i = 1;; ++i) {
      Mp4DemuxAudioProfile profile{};
      if (Mp4DemuxGetAudioProfile(movie, i, &profile) != 0) break;
      if (profile.values[0] == track) {
        // Bit 2 of word 3 is the flag, so a word of 4 gives 1 and a word of 3 gives 0.
        aac->audioProfileFlag = (profile.values[3] >> 2) & 1;
        break;
      }
    }
  }
  return 0;
}

// Records where the track's first sample lies and how large it is, next to the picture size. Both
// lookups run before anything is allocated, so a failure leaves no details behind.
uint32_t cVideoProfilerMp4::BuildSubVideo(uint32_t track, VideoStreamHeader* header, void** details) {
  Mp4DemuxMovie* movie = source_->GetMovie();
  Mp4DemuxSampleDescriptions* descriptions = source_->GetSampleDescriptions(track);
  if (movie == nullptr || descriptions == nullptr) return source_->GetLastResult();
  Mp4DemuxVisualEntry visual{};
  Mp4DemuxSampleInfo sample{};
  uint32_t code = Mp4DemuxGetVisualSampleEntry(movie, descriptions, 1, &visual);
  if (code == 0) code = Mp4DemuxGetSampleInfo(movie, track, 1, 0, &sample);
  if (code != 0) return VideoParserMapDemuxError(code);
  header->kind = VIDEO_STREAM_SUBVIDEO;
  auto* sub = new (std::nothrow) VideoSubVideoDetails();
  if (sub == nullptr) return VP_E_OUTOFMEMORY;
  sub->size = sample.size;
  sub->width = visual.width;
  sub->height = visual.height;
  sub->offset = sample.offset;
  *details = sub;
  return 0;
}

// Adds a graphics track only if it is tied to the first video stream by a sync reference and has a
// smaller layer value than that stream. A track that does not qualify is dropped and the result is
// still 0, so callers cannot tell the two apart by it.
uint32_t cVideoProfilerMp4::BuildGraphics(uint32_t track) {
  VideoStreamHeader* header = nullptr;
  uint32_t code = MakeHeader(track, &header);
  if (code != 0) return code;
  header->kind = VIDEO_STREAM_GRAPHICS;
  VideoStreamEntry* video = nullptr;
  // Needs a video stream in the list already, which is why Init handles the video tracks in a pass
  // of their own. Without one the header is freed and the graphics track is left out.
  code = GetVideoStream(0, &video);
  if (code != 0) {
    delete header;
    return code;
  }
  bool accepted = false;
  Mp4DemuxMovie* movie = source_->GetMovie();
  Mp4DemuxTrackReference* reference = source_->GetSyncReference(track);
  uint32_t count = 0;
  if (reference != nullptr && Mp4DemuxGetTrackReferenceCount(movie, reference, &count) == 0) {
    for (uint32_t i = 1; i <= count; ++i) {
      uint32_t id = 0;
      // A failed lookup ends the search but keeps an acceptance that was already found.
      if (Mp4DemuxGetReferencedTrackId(movie, reference, i, &id) != 0) break;
      if (id == static_cast<uint32_t>(video->header->track) && header->layer < video->header->layer) accepted = true;
    }
  }
  if (!accepted) {
    delete header;
    return 0;
  }
  header->playable = 1;
  lists_[LIST_GRAPHICS].push_back(VideoStreamEntry{track, header, nullptr, 0});
  trackTypes_.emplace_back(track, LIST_GRAPHICS);
  return 0;
}

// Compares the file's extension once, ignoring case, and keeps the answer, since Check asks again
// for each stream. A path without an extension counts as not playable.
bool cVideoProfilerMp4::ExtensionPlayable() {
  if (extensionState_ < 0) {
    cVideoPath path(source_->path);
    const char* extension = path.GetExtension();
    extensionState_ = 0;
    for (const char* allowed : {"MP4", "M4V", "MNV", "MGV"}) {
      if (extension != nullptr && strcasecmp(extension, allowed) == 0) extensionState_ = 1;
    }
  }
  return extensionState_ == 1;
}

// Works from header and details alone, without looking at other streams; alternate groups and
// matching audio formats are applied afterwards.
bool cVideoProfilerMp4::Check(uint32_t type, const VideoStreamEntry& entry) {
  const VideoStreamHeader* header = entry.header;
  uint64_t ticks = 0;
  // The length must fit a signed 32-bit count of 90 kHz ticks: 2147483647 / 90000 is about 23860
  // seconds, or a little over six and a half hours. A zero time scale is refused here too.
  if (!VideoTicksAt90kHz(header->duration, header->timeScale, &ticks) || ticks > 0x7FFFFFFF) return false;
  if (!ExtensionPlayable()) return false;
  if (type == LIST_SUBVIDEO) return true;
  if (type == LIST_AUDIO) {
    // An unknown stream has no details, so this test must come before the pointer is used.
    if (header->kind != VIDEO_STREAM_AAC) return false;
    const auto* aac = static_cast<const VideoAacDetails*>(entry.details);
    switch (aac->samplingRate) {
      case 16000:
      case 22050:
      case 24000:
      case 32000:
      case 44100:
      case 48000: break;
      default: return false;
    }
    // The bitrate limit 0x40000 is 262144, so a stream at 256000 passes and one at 320000 does
    // not.
    return aac->audioObjectType == 2 && aac->channelCount <= 2 && aac->averageBitrate <= 0x40000;
  }
  if (header->kind == VIDEO_STREAM_MPEG4) {
    const auto* v = static_cast<const VideoMpeg4Details*>(entry.details);
    if (v->width < 64 || v->height < 64 || v->width % 8 != 0 || v->height % 8 != 0) return false;
    // Class 0 and class 2 allow 921600 pixels, as in 1280 x 720, and class 1 allows 76800, as in
    // 320 x 240. A 640 x 480 stream has 307200, so it passes in class 0 but not in class 1.
    uint64_t area = static_cast<uint64_t>(v->width) * v->height;
    switch (v->profileClass) {
      case 0: return v->level <= 6 && area <= 921600;
      case 1: return v->level <= 3 && area <= 76800;
      case 2: return v->level <= 4 && area <= 921600;
      default: return false;
    }
  }
  if (header->kind == VIDEO_STREAM_AVC) {
    const auto* v = static_cast<const VideoAvcDetails*>(entry.details);
    if (v->width < 64 || v->width > 1920 || v->height < 64 || v->height > 1080) return false;
    if (v->widthInMbs < 4 || v->widthInMbs > 120 || v->heightInMapUnits < 4 || v->heightInMapUnits > 68) return false;
    if (!(v->profileIdc == 66 || v->profileIdc == 77 || v->profileIdc == 100 || v->constraintSet0 ||
          v->constraintSet1)) {
      return false;
    }
    // Compares the size in the sample entry with the coded size. 45 x 36 macroblocks make 1620, a
    // picture of 720 x 576, so an entry that claims a width of 1280 over such a stream is refused.
    if (v->widthInMbs * v->heightInMapUnits <= 1620 && v->width >= 1200) return false;
    // Level 30 is too low for wide pictures: 1280 x 720 is refused at level 30 and passes this
    // line at level 31.
    if (v->levelIdc <= 30 && v->width >= 1200) return false;
    if (v->stereoPresent) return false;
    if (v->fileProfileFlag && (v->width > 720 || v->height > 576)) return false;
    return true;
  }
  return false;
}

// The main stream is the first one whose track header has flag bit 0 set, or entry 0 if none has
// it; whether it is playable plays no part. Streams of another alternate group then lose their
// playable mark, so this must run after the whole list is built.
void cVideoProfilerMp4::SelectMain(uint32_t type) {
  auto& list = lists_[type];
  Selection& selection = selections_[type];
  selection = Selection{};
  selection.count = static_cast<int32_t>(list.size());
  if (list.empty()) return;
  size_t main = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].header->flags & 1) {
      main = i;
      break;
    }
  }
  selection.main = static_cast<int32_t>(main);
  selection.group = list[main].header->alternateGroup;
  for (VideoStreamEntry& entry : list) {
    if (entry.header->alternateGroup != selection.group) entry.header->playable = 0;
  }
}

// Leaves as playable only audio streams with the main stream's rate and channel count. It uses the
// group and main index from SelectMain(LIST_AUDIO), so it has to run after that.
void cVideoProfilerMp4::HarmoniseAudio() {
  VideoStreamEntry* main = nullptr;
  if (GetAudioStream(0, &main) != 0) return;
  auto& list = lists_[LIST_AUDIO];
  Selection& selection = selections_[LIST_AUDIO];
  if (!main->header->playable) {
    int32_t last = -1;
    // The loop does not stop at a match, so the last playable stream of the group takes over from
    // a main stream that cannot be played. If there is none, the selection stays as it was.
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].header->playable && list[i].header->alternateGroup == selection.group) last = static_cast<int32_t>(i);
    }
    if (last < 0) return;
    selection.main = last;
    main = &list[static_cast<size_t>(last)];
  }
  const auto* mainAac = static_cast<const VideoAacDetails*>(main->details);
  for (VideoStreamEntry& entry : list) {
    if (!entry.header->playable || &entry == main) continue;
    const auto* aac = static_cast<const VideoAacDetails*>(entry.details);
    // With a main stream of 48000 Hz and two channels, a second one of 44100 Hz and two channels
    // loses its mark here.
    if (aac == nullptr || mainAac == nullptr || aac->samplingRate != mainAac->samplingRate ||
        aac->channelCount != mainAac->channelCount) {
      entry.header->playable = 0;
    }
  }
}

// Reads the movie block, builds the streams in two passes over the tracks, selects the main
// streams and last derives whether the movie is playable and how long it is. The early returns
// before the passes leave initialised_ false, so a later call tries again.
uint32_t cVideoProfilerMp4::Init() {
  if (initialised_) return 0;
  if (source_ == nullptr) return VP_E_NOSOURCE;
  Mp4DemuxMovie* movie = source_->GetMovie();
  if (movie == nullptr) return source_->GetLastResult();
  Mp4DemuxMovieHeaderInfo mvhd{};
  uint32_t code = VideoParserMapDemuxError(Mp4DemuxGetMovieHeader(movie, &mvhd));
  if (code != 0) return code;
  Mp4DemuxFileType fileType{};
  // A missing file type does not stop the profiling. It only makes the movie unplayable, and the
  // block at the end that works out the duration is skipped with it.
  movie_.playable = Mp4DemuxGetFileType(movie, &fileType) == 0 ? 1 : 0;
  uint32_t trackCount = 0;
  code = VideoParserMapDemuxError(Mp4DemuxGetTrackCount(movie, &trackCount));
  if (code != 0) return code;
  movie_.fragmented = (source_->movieFlags & 4) ? 1 : 0;
  movie_.duration = mvhd.duration;
  uint64_t fragmentDuration = 0;
  if (movie_.fragmented && Mp4DemuxGetFragmentDuration(movie, &fragmentDuration) == 0) {
    movie_.duration = fragmentDuration;
  }
  movie_.timeScale = mvhd.timescale;
  movie_.majorBrand = fileType.majorBrand;
  movie_.trackCount = trackCount;
  // Must be settled, like majorBrand above, before the first stream is built, because MakeHeader
  // and BuildVideo read them.
  durationMode_ = (movie_.fragmented && (source_->movieFlags & 8)) ? 1 : 0;

  bool failed = false;
  // The first pass loads every track and builds the main video streams. The tracks stay loaded for
  // the second pass, which does not load them itself. Track numbers start at 1.
  for (uint32_t t = 1; t <= trackCount && !failed; ++t) {
    Mp4DemuxHandlerInfo handler{};
    if (Mp4DemuxLoadTrack(movie, t) != 0 || source_->SetTrackDuration(t, movie_.fragmented) != 0 ||
        Mp4DemuxGetHandlerInfo(movie, t, &handler) != 0) {
      failed = true;
      break;
    }
    if (handler.handlerType != kVide) continue;
    Mp4DemuxMtdt* mtdt = source_->GetMtdt(t);
    // A video track counts as main video if it has no such block, if the block has no entry, or if
    // the entry's value is 1. The value 2 marks a sub-video, which the second pass builds.
    bool build = mtdt == nullptr;
    if (!build) {
      uint32_t number = 0;
      Mp4DemuxMtdtEntryInfo info{};
      Mp4DemuxType10Value value{};
      uint32_t result = VideoParserMapDemuxError(Mp4DemuxDecodeMtdtEntry(movie, mtdt, &number, &info, &value));
      build = result == VP_E_NOTFOUND || (result == 0 && value.value32 == 1);
    }
    // The result is dropped on purpose of the flow: a video track that cannot be built is left out
    // and the other tracks go on. A sub-video that fails in the second pass ends that pass
    // instead.
    if (build) BuildStream(t, LIST_VIDEO);
  }
  for (uint32_t t = 1; t <= trackCount && !failed; ++t) {
    Mp4DemuxHandlerInfo handler{};
    if (Mp4DemuxGetHandlerInfo(movie, t, &handler) != 0) {
      failed = true;
      break;
    }
    if (handler.handlerType == kGrap) {
      BuildGraphics(t);
    } else if (handler.handlerType == kSoun) {
      BuildStream(t, LIST_AUDIO);
    } else if (handler.handlerType == kVide) {
      Mp4DemuxMtdt* mtdt = source_->GetMtdt(t);
      if (mtdt == nullptr) continue;
      uint32_t number = 0;
      Mp4DemuxMtdtEntryInfo info{};
      Mp4DemuxType10Value value{};
      if (Mp4DemuxDecodeMtdtEntry(movie, mtdt, &number, &info, &value) != 0) {
        failed = true;
        break;
      }
      if (value.value32 == 2 && BuildStream(t, LIST_SUBVIDEO) != 0) {
        failed = true;
        break;
      }
    }
  }
  // Streams built before a failure stay usable; the selection runs in any case.
  SelectMain(LIST_VIDEO);
  SelectMain(LIST_AUDIO);
  HarmoniseAudio();
  SelectMain(LIST_GRAPHICS);
  // Sub-videos have no main stream, but the count is still needed; with a count of 0, Rotated
  // would return entry 0 for each index.
  selections_[LIST_SUBVIDEO].count = static_cast<int32_t>(lists_[LIST_SUBVIDEO].size());
  for (uint32_t t = 1; t <= trackCount; ++t) Mp4DemuxUnloadTrack(movie, t);

  // Counted only now, because the selection and HarmoniseAudio may have cleared marks that Check
  // had set.
  bool playableVideo = false;
  bool playableAudio = false;
  for (const VideoStreamEntry& entry : lists_[LIST_VIDEO]) playableVideo |= entry.header->playable != 0;
  for (const VideoStreamEntry& entry : lists_[LIST_AUDIO]) playableAudio |= entry.header->playable != 0;
  if (movie_.playable) {
    if (!(playableVideo && playableAudio)) movie_.playable = 0;
    // Here the movie keeps the duration taken from its header or its fragments; the stream
    // durations are not used to replace it.
    if (movie_.fragmented && !(source_->movieFlags & 8)) {
      movie_.playable = 0;
      initialised_ = true;
      return 0;
    }
    uint64_t longest = 0;
    for (uint32_t type : {LIST_VIDEO, LIST_AUDIO}) {
      for (const VideoStreamEntry& entry : lists_[type]) {
        if (!entry.header->playable || entry.header->timeScale == 0) continue;
        // Converts to the movie's time scale: 300300 units at 30000 become 900900 at 90000.
        // Streams that cannot be played do not count towards the longest one.
        double value = static_cast<double>(movie_.timeScale) / entry.header->timeScale *
                       static_cast<double>(entry.header->duration);
        // Converting a double beyond the 64-bit range is undefined in C++, so the value is capped
        // a little below 2^64, which is about 1.845e19.
        uint64_t duration = value >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(value);
        if (duration > longest) longest = duration;
      }
    }
    if (longest > 0) movie_.duration = longest;
  }
  // Set after a failed pass as well, so a further Init returns 0 at once and does not add the same
  // streams twice.
  initialised_ = true;
  return failed ? VP_E_DETAILS : 0;
}

}  // namespace

// Returns null if memory runs out. The caller still has to call Init, and it keeps the ownership
// of the source.
iVideoProfiler* VideoCreateProfiler(VideoMp4Source* source) { return new (std::nothrow) cVideoProfilerMp4(source); }

}  // namespace video_parser
