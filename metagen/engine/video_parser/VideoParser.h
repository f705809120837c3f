/*
 * Sets out how callers reach the two supported kinds of video file, MP4 and TS. A source holds the
 * state of one file, a content object hands out helpers built on it, and a table indexed by kind
 * pairs the functions that open, wrap and release them. For MP4 the profiler describes the movie
 * and its streams, and the metadata reader serves texts, marks and thumbnails; TS offers only an
 * operator. The content keeps a plain pointer to its source, so the source must stay until the
 * content is no longer used.
 */
#pragma once

// The video parser: a content object per file (VideoParserCreate) hands out a stream
// profiler and a metadata reader over the MP4 demuxer.

#include <cstdint>
#include <string>
#include <vector>

#include "parsers/mp4demux/Mp4Demux.h"
#include "video_parser/VideoFileCache.h"
#include "video_parser/VideoParserCodes.h"
#include "video_parser/VideoPath.h"

namespace video_parser {

// MP4 and TS double as indexes into the arrays of VideoParserKindTable; VIDEO_KIND_UNKNOWN lies
// outside them.
enum VideoParserKind : uint32_t { VIDEO_KIND_MP4 = 0, VIDEO_KIND_TS = 1, VIDEO_KIND_UNKNOWN = 2 };

class iVideoProfiler;
class iVideoMeta;

// Owns the file and the demuxer objects it opens. There is no destructor, so Close must run before
// delete or they leak. Pointers returned by the getters are no longer valid after Close.
struct VideoMp4Source {
  cVpFileCache* file = nullptr;
  char path[1024] = {};
  Mp4DemuxContext* demuxContext = nullptr;
  Mp4DemuxMovie* movie = nullptr;
  Mp4DemuxMtsm* mtsm = nullptr;
  // The three caches are keyed by track number and searched from the front. Their objects are
  // released through the movie they came from, so they must be emptied before it closes.
  std::vector<std::pair<uint32_t, Mp4DemuxMtdt*>> mtdtCache;
  std::vector<std::pair<uint32_t, Mp4DemuxTrackReference*>> syncRefCache;
  std::vector<std::pair<uint32_t, Mp4DemuxSampleDescriptions*>> sampleDescCache;
  // Starts as an error so that a first Open whose stat fails reports VP_E_NOTOPEN.
  uint32_t openResult = VP_E_NOTOPEN;
  // Tells why a getter returned null: the open result, or the mapped code of a failed fetch.
  // SetTrackDuration returns its own demuxer code without storing it here.
  uint32_t lastResult = 0;
  uint32_t movieFlags = 0;

  uint32_t Open(uint64_t budget);
  void Close();
  Mp4DemuxMovie* GetMovie();
  Mp4DemuxMtdt* GetMtdt(uint32_t track);
  Mp4DemuxTrackReference* GetSyncReference(uint32_t track);
  Mp4DemuxSampleDescriptions* GetSampleDescriptions(uint32_t track);
  // Asks the demuxer for the track's duration under the given mode and feeds it back as a movie
  // parameter. When movieFlags has the value 4 set, it returns 0 and does neither.
  uint32_t SetTrackDuration(uint32_t track, uint32_t mode);
  Mp4DemuxMtsm* GetMtsm();
  uint32_t GetLastResult() const { return lastResult; }

 private:
  bool EnsureOpen();
};

// Holds no open file, so releasing it is a plain delete.
struct VideoTsSource {
  char path[1024] = {};
  uint32_t result = 0;
};

// The profiler, operator and metadata reader belong to the content, which keeps them for later
// calls and deletes them with itself. A Release call drops one early, and pointers to it must not
// be used afterwards.
class iVideoContent {
 public:
  // Contents are deleted through this base type, so the derived cleanup runs only because the
  // destructor is virtual.
  virtual ~iVideoContent() = default;
  virtual uint32_t Init() = 0;
  virtual uint32_t Term() = 0;
  virtual uint32_t GetProfiler(iVideoProfiler** out) = 0;
  virtual uint32_t GetOperator(iVideoOperator** out) = 0;
  virtual uint32_t GetMeta(iVideoMeta** out) = 0;
  // The pointer has no type of its own: it is a VideoMp4Source or a VideoTsSource, according to
  // GetKind.
  virtual uint32_t GetSource(void** out) = 0;
  virtual uint32_t GetKind() = 0;
  virtual uint32_t ReleaseProfiler(iVideoProfiler* profiler) = 0;
  virtual uint32_t ReleaseOperator(iVideoOperator* op) = 0;
  virtual uint32_t ReleaseMeta(iVideoMeta* meta) = 0;
};

class cVideoContentMp4 : public iVideoContent {
 public:
  explicit cVideoContentMp4(VideoMp4Source* source) : source_(source) {}
  ~cVideoContentMp4() override;
  uint32_t Init() override { return 0; }
  uint32_t Term() override { return 0; }
  uint32_t GetProfiler(iVideoProfiler** out) override;
  uint32_t GetOperator(iVideoOperator** out) override;
  uint32_t GetMeta(iVideoMeta** out) override;
  uint32_t GetSource(void** out) override;
  uint32_t GetKind() override { return VIDEO_KIND_MP4; }
  uint32_t ReleaseProfiler(iVideoProfiler* profiler) override;
  uint32_t ReleaseOperator(iVideoOperator* op) override;
  uint32_t ReleaseMeta(iVideoMeta* meta) override;

 private:
  VideoMp4Source* source_;
  iVideoProfiler* profiler_ = nullptr;
  iVideoOperator* operator_ = nullptr;
  iVideoMeta* meta_ = nullptr;
};

// Requests for a profiler or metadata reader null the output and give VP_E_NOTSUPPORTED, so the
// matching Release calls have nothing to free.
class cVideoContentTs : public iVideoContent {
 public:
  explicit cVideoContentTs(VideoTsSource* source) : source_(source) {}
  ~cVideoContentTs() override { delete operator_; }
  uint32_t Init() override { return 0; }
  uint32_t Term() override { return 0; }
  uint32_t GetProfiler(iVideoProfiler** out) override;
  uint32_t GetOperator(iVideoOperator** out) override;
  uint32_t GetMeta(iVideoMeta** out) override;
  uint32_t GetSource(void** out) override;
  uint32_t GetKind() override { return VIDEO_KIND_TS; }
  uint32_t ReleaseProfiler(iVideoProfiler*) override { return 0; }
  uint32_t ReleaseOperator(iVideoOperator* op) override;
  uint32_t ReleaseMeta(iVideoMeta*) override { return 0; }

 private:
  VideoTsSource* source_;
  iVideoOperator* operator_ = nullptr;
};

// Entries at one index belong together. A source from openSource[0] may go only to
// createContent[0] and releaseSource[0], because they cast the void pointer without any check.
struct VideoParserKindTable {
  uint32_t (*openSource[2])(const char* path, void** source, uint32_t first);
  uint32_t (*createContent[2])(void* source, iVideoContent** content);
  uint32_t (*releaseSource[2])(void* source);
  uint32_t (*releaseContent[2])(iVideoContent* content);
};
const VideoParserKindTable& VideoParserKinds();

uint32_t VideoParserKindFromExtension(const char* path);
uint32_t VideoParserCreate(const char* utf8Path, iVideoContent** out);
uint32_t VideoParserOpenMp4Source(const char* path, void** source, uint32_t first);
uint32_t VideoParserOpenTsSource(const char* path, void** source, uint32_t first);
uint32_t VideoParserCreateMp4Content(void* source, iVideoContent** content);
uint32_t VideoParserCreateTsContent(void* source, iVideoContent** content);
uint32_t VideoParserReleaseMp4Source(void* source);
uint32_t VideoParserReleaseTsSource(void* source);
uint32_t VideoParserReleaseContent(iVideoContent* content);

// ---- Stream profiler ----

enum VideoStreamKind : int32_t {
  // Kept at -1 because 0 is already a real kind, so a header not yet filled does not pass for
  // MPEG-4.
  VIDEO_STREAM_UNKNOWN = -1,
  VIDEO_STREAM_MPEG4 = 0,
  VIDEO_STREAM_AVC = 1,
  VIDEO_STREAM_AAC = 100,
  VIDEO_STREAM_GRAPHICS = 200,
  VIDEO_STREAM_SUBVIDEO = 300,
};

struct VideoMovieInfo {
  uint8_t fragmented = 0;
  uint8_t playable = 0;
  uint64_t duration = 0;
  uint32_t timeScale = 0;
  uint32_t majorBrand = 0;
  uint32_t trackCount = 0;
};

struct VideoStreamHeader {
  // 19 is the id VideoLanguageIdOf gives when its table has no match, so an unfilled header reads
  // as having no known language.
  int32_t language = 19;
  int32_t track = 0;
  uint32_t flags = 0;
  uint64_t duration = 0;
  // Needed to make sense of duration: VideoTicksAt90kHz turns 3000 at a scale of 1000 into 270000
  // ticks. The starting 0 makes that function fail.
  uint32_t timeScale = 0;
  int32_t kind = VIDEO_STREAM_UNKNOWN;
  uint16_t alternateGroup = 0;
  int16_t layer = 0;
  uint8_t playable = 0;
  uint32_t trackId = 0;
  int32_t matrix[9] = {};
};

struct VideoMpeg4Details {
  uint32_t width = 0, height = 0, profileClass = 6;
  uint8_t level = 0, levelSuffix = 0;
  uint32_t specificInfoSize = 0;
  std::vector<uint8_t> specificInfo;
  uint32_t averageBitrate = 0, maximumBitrate = 0;
  uint16_t profileHalves[6] = {};
};

struct VideoAvcDetails {
  uint32_t width = 0, height = 0, profileClass = 6;
  // In H.264 level_idc is, as a rule, ten times the level, so 41 stands for level 4.1.
  uint8_t levelMajor = 0, levelMinor = 0, profileIdc = 0, levelIdc = 0, compatibility = 0;
  uint8_t constraintSet0 = 0, constraintSet1 = 0, constraintSet2 = 0, entropyCodingMode = 0;
  // An H.264 macroblock is 16 samples wide and high, so a 1920 wide picture takes 120 of them
  // across.
  uint32_t widthInMbs = 0, heightInMapUnits = 0;
  uint8_t stereoPresent = 0;
  // Starts at -1 because 0 is a valid frame packing type in H.264.
  int32_t framePackingType = -1;
  uint32_t profileWord4 = 0, profileWord5 = 0;
  uint16_t profileHalves[6] = {};
  uint8_t fileProfileFlag = 0;
};

struct VideoAacDetails {
  uint32_t maximumBitrate = 0, averageBitrate = 0, samplingRate = 0, channelCount = 0;
  uint32_t audioProfileFlag = 0, specificInfoSize = 0;
  uint8_t sbrPresent = 0;
  uint32_t extensionIndex = 0, extensionRate = 0;
  uint8_t audioObjectType = 0;
};

struct VideoSubVideoDetails {
  uint32_t size = 0, width = 0, height = 0;
  uint64_t offset = 0;
};

struct VideoStreamEntry {
  uint32_t track = 0;
  VideoStreamHeader* header = nullptr;
  // Untyped, so a caller has to know the stream's kind before casting it to one of the details
  // structs.
  void* details = nullptr;
  uint32_t extra = 0;
};

// The content calls Init once, right after creation, and later deletes the profiler through this
// type.
class iVideoProfiler {
 public:
  virtual ~iVideoProfiler() = default;
  virtual uint32_t Init() = 0;
  virtual uint32_t Term() = 0;
  virtual uint32_t GetMovieInfo(VideoMovieInfo** out) = 0;
  virtual uint32_t FindStreamByTrack(uint32_t track, VideoStreamEntry** out) = 0;
  virtual uint32_t GetStreamCount(uint32_t type, uint32_t* count) = 0;
  virtual uint32_t GetVideoStream(uint32_t i, VideoStreamEntry** out) = 0;
  virtual uint32_t GetAudioStream(uint32_t i, VideoStreamEntry** out) = 0;
  virtual uint32_t GetGraphicsStream(uint32_t i, VideoStreamEntry** out) = 0;
  virtual uint32_t GetSubVideoStream(uint32_t i, VideoStreamEntry** out) = 0;
  virtual bool HasMakerProfileFlag() = 0;
  virtual uint32_t SelectStream(uint32_t type, const VideoStreamHeader* header) = 0;
};

// Language id (1..18) of a packed 'mdhd' code; 19 when the table has none.
int32_t VideoLanguageIdOf(uint16_t code);
// Packed code of a language id; 0 when none.
uint16_t VideoLanguageCodeOf(int32_t id);

// 90 kHz ticks of a duration: duration x 90000 / time scale; a time scale of 0 fails.
bool VideoTicksAt90kHz(uint64_t duration, uint32_t timeScale, uint64_t* ticks);

iVideoProfiler* VideoCreateProfiler(VideoMp4Source* source);

// ---- Metadata reader ----

struct VideoMtdtEntry {
  uint32_t number = 0;
  uint32_t kind = 0;
  uint32_t language = 19;
  uint32_t code = 0;
  uint32_t encoding = 0;
  uint8_t flag = 0;
  uint32_t size = 0;
  // The struct has no destructor and frees nothing; copying an entry copies only this pointer, and
  // both copies then share the bytes.
  uint8_t* data = nullptr;
};

struct VideoThumbnailRecord {
  uint32_t language = 19;
  uint32_t code = 0;
  uint32_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t profileFlag = 0;
  uint32_t track = 0;
  uint64_t offset = 0;
  // Half the length of a source's path buffer, so a path the source accepts may not fit: 511
  // characters and the terminator are the most it holds.
  char path[512] = {};
};

class iVideoMeta {
 public:
  virtual ~iVideoMeta() = default;
  virtual uint32_t Init() = 0;
  virtual uint32_t Term() = 0;
  virtual uint32_t GetText(uint32_t language, uint32_t capacity, uint32_t fallback, uint32_t* outLanguage,
                           void* buffer) = 0;
  virtual uint32_t GetMarkCount(uint32_t* groupId, uint32_t* count) = 0;
  virtual uint32_t GetMarks(uint32_t* groupId, uint32_t* count, uint32_t* values) = 0;
  virtual uint32_t GetThumbnailByLanguage(uint32_t language, uint32_t fallback, VideoThumbnailRecord* out) = 0;
  virtual uint32_t GetThumbnail(uint32_t index, VideoThumbnailRecord* out) = 0;
  virtual uint32_t GetThumbnailReference(uint32_t index, VideoThumbnailRecord* out) = 0;
  virtual uint32_t ReadThumbnailReference(uint32_t index, uint32_t capacity, void* buffer) = 0;
  virtual uint32_t ReadThumbnailByLanguage(uint32_t language, uint32_t fallback, uint32_t capacity, void* buffer) = 0;
  virtual uint32_t ReadThumbnail(uint32_t index, uint32_t capacity, void* buffer) = 0;
  virtual uint32_t GetEntrySizeByLanguage(uint32_t kind, uint32_t language, uint32_t fallback, uint32_t* size) = 0;
  virtual uint32_t GetEntrySize(uint32_t kind, uint32_t index, uint32_t* size) = 0;
  virtual uint32_t CopyEntryByLanguage(uint32_t kind, uint32_t language, uint32_t fallback, uint32_t capacity,
                                       VideoMtdtEntry* entry) = 0;
  virtual uint32_t CopyEntry(uint32_t kind, uint32_t index, uint32_t capacity, VideoMtdtEntry* entry) = 0;
  // GetMeta calls this on each successful request, also for a reader it already holds, so an
  // implementation has to accept the same content repeatedly.
  virtual uint32_t SetContent(iVideoContent* content) = 0;
  virtual uint32_t GetKind11Value(uint32_t* value) = 0;
  virtual uint32_t GetSeasonNumber(uint32_t* value) = 0;
  virtual uint32_t GetEpisodeNumber(uint32_t* value) = 0;
};

// maker: the reader of the maker's MTDT entries (VWG); otherwise sidecar pictures only.
iVideoMeta* VideoCreateMeta(VideoMp4Source* source, bool maker);
// True when the brand or a compatible brand is one of the maker's.
bool VideoIsMakerBrand(Mp4DemuxMovie* movie, uint32_t brand);

}  // namespace video_parser
