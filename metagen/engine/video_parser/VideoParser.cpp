/*
 * Turns a file path into a content object with a source behind it, and looks after what an MP4
 * source takes from the demuxer. VideoParserCreate picks the kind by extension, then opens and
 * wraps the source through a table of function pointers. An MP4 source opens lazily again when its
 * context is gone, and keeps per-track objects until it is closed. The content makes its operator,
 * profiler and metadata reader on first request, but it only borrows the source, which has to be
 * released separately.
 */
#include "video_parser/VideoParser.h"

#include <cctype>
#include <cstring>
#include <new>

#include "SysIoFile.h"

namespace video_parser {

namespace {

// The smaller budget, 1,048,576 against 3,538,944, applies when the opener is called with first
// set; EnsureOpen reopens with the larger one.
constexpr uint64_t kFirstBudget = 0x100000;
constexpr uint64_t kBudget = 0x360000;
constexpr uint32_t kSyncType = 0x73796E63;  // 'sync'

// The array reference keeps sizeof(out) at 1024. A path of 1023 characters still fits with its
// terminator; one of 1024 is refused and out is left untouched.
bool CopyPath(const char* path, char (&out)[1024]) {
  size_t length = std::strlen(path);
  if (length >= sizeof(out)) return false;
  std::memcpy(out, path, length + 1);
  return true;
}

}  // namespace

// The movie needs both the file and the context, and the MTSM needs the movie, which fixes the
// order. A failing stage leaves the earlier ones in place until Close frees them.
uint32_t VideoMp4Source::Open(uint64_t budget) {
  SysIoFileInfo info;
  if (SysIoStat(path, &info) != 0 || info.type != 0x2000) return openResult;
  // Close also drops the context, movie and caches built on the old file, so the null checks below
  // rebuild them.
  if (file != nullptr) Close();
  if (VideoFileCacheCreate(path, &file) != 0) {
    file = nullptr;
    openResult = VP_E_FILE;
    return openResult;
  }
  if (demuxContext == nullptr) {
    openResult = VideoParserMapDemuxError(Mp4DemuxCreateContext(&VideoDemuxCallbacks(), &demuxContext));
    if (openResult != 0) return openResult;
  }
  if (movie == nullptr) {
    Mp4DemuxOpenParams params{budget, 60, 0};
    openResult = VideoParserMapDemuxError(Mp4DemuxOpenMovie(demuxContext, file, &params, &movie, &movieFlags));
    if (openResult != 0) return openResult;
  }
  // A missing MTSM does not fail the open, so GetMtsm can return null while lastResult is 0.
  if (mtsm == nullptr && Mp4DemuxGetMtsm(movie, &mtsm) != 0) mtsm = nullptr;
  return openResult;
}

// Cached objects and the MTSM are released through the movie, so they go before it; the movie was
// opened with the context and the file, so those go after it. Nulling each pointer lets a second
// call find nothing to release.
void VideoMp4Source::Close() {
  for (auto& node : mtdtCache) Mp4DemuxReleaseMtdt(movie, node.second);
  for (auto& node : syncRefCache) Mp4DemuxReleaseTrackReference(movie, node.second);
  for (auto& node : sampleDescCache) Mp4DemuxReleaseSampleDescriptions(movie, node.second);
  mtdtCache.clear();
  syncRefCache.clear();
  sampleDescCache.clear();
  if (mtsm != nullptr) Mp4DemuxReleaseMtsm(movie, mtsm);
  mtsm = nullptr;
  if (movie != nullptr) Mp4DemuxCloseMovie(movie);
  movie = nullptr;
  if (demuxContext != nullptr) Mp4DemuxDestroyContext(demuxContext);
  demuxContext = nullptr;
  if (file != nullptr) {
    file->Close();
    delete file;
  }
  file = nullptr;
}

bool VideoMp4Source::EnsureOpen() {
  // A null context means closed, or stopped before the context was made. If the context exists but
  // the movie failed to open, there is no retry here and the stored openResult is reported again.
  if (demuxContext == nullptr) Open(kBudget);
  lastResult = openResult;
  return openResult == 0;
}

Mp4DemuxMovie* VideoMp4Source::GetMovie() { return EnsureOpen() ? movie : nullptr; }

Mp4DemuxMtsm* VideoMp4Source::GetMtsm() { return EnsureOpen() ? mtsm : nullptr; }

namespace {

// Only a non-null object from a successful fetch is stored, so after a failure the next call asks
// the demuxer again. For track 2 the first call runs fetch and appends {2, object}; the second
// matches node.first and returns the same pointer without a fetch.
template <class T, class Fetch>
T* CachedObject(VideoMp4Source* source, std::vector<std::pair<uint32_t, T*>>& cache, uint32_t track, Fetch fetch) {
  for (auto& node : cache) {
    if (node.first == track) return node.second;
  }
  T* object = nullptr;
  source->lastResult = VideoParserMapDemuxError(fetch(&object));
  if (source->lastResult != 0 || object == nullptr) return nullptr;
  cache.emplace_back(track, object);
  return object;
}

}  // namespace

Mp4DemuxMtdt* VideoMp4Source::GetMtdt(uint32_t track) {
  if (!EnsureOpen()) return nullptr;
  return CachedObject(this, mtdtCache, track,
                      [&](Mp4DemuxMtdt** out) { return Mp4DemuxGetMtdt(movie, track, 0, out); });
}

Mp4DemuxTrackReference* VideoMp4Source::GetSyncReference(uint32_t track) {
  if (!EnsureOpen()) return nullptr;
  return CachedObject(this, syncRefCache, track, [&](Mp4DemuxTrackReference** out) {
    return Mp4DemuxGetTrackReference(movie, track, kSyncType, out);
  });
}

Mp4DemuxSampleDescriptions* VideoMp4Source::GetSampleDescriptions(uint32_t track) {
  if (!EnsureOpen()) return nullptr;
  return CachedObject(this, sampleDescCache, track, [&](Mp4DemuxSampleDescriptions** out) {
    return Mp4DemuxGetSampleDescriptions(movie, track, out);
  });
}

uint32_t VideoMp4Source::SetTrackDuration(uint32_t track, uint32_t mode) {
  if (!EnsureOpen()) return lastResult;
  if (movieFlags & 4) return 0;
  uint64_t duration = 0;
  uint32_t code = VideoParserMapDemuxError(Mp4DemuxGetTrackDuration(movie, track, mode, &duration));
  if (code == 0) {
    Mp4DemuxTrackDurationParam parameter{track, duration};
    Mp4DemuxSetParameter(movie, 1, &parameter);
  }
  return code;
}

// ---- content objects ----

cVideoContentMp4::~cVideoContentMp4() {
  delete profiler_;
  // Going through ReleaseOperator gives the operator its Term call before the delete; a null
  // operator_ is ignored there.
  ReleaseOperator(operator_);
  delete meta_;
}

namespace {

// Made on first request from the source's path and kept by the content.
uint32_t CachedOperator(const char* path, bool transportStream, iVideoOperator** cached, iVideoOperator** out) {
  // VideoCreateOperator nulls its output first and sets it only on success, so a failed creation
  // leaves this null and the next request tries again.
  if (*cached == nullptr) {
    uint32_t code = VideoCreateOperator(path, transportStream, cached);
    if (code != 0) return code;
  }
  *out = *cached;
  return 0;
}

}  // namespace

uint32_t cVideoContentMp4::GetProfiler(iVideoProfiler** out) {
  if (out == nullptr) return VP_E_INVALIDARG;
  if (source_ == nullptr) return VP_E_NOSOURCE;
  uint32_t code = 0;
  if (profiler_ == nullptr) {
    profiler_ = VideoCreateProfiler(source_);
    if (profiler_ == nullptr) return VP_E_OUTOFMEMORY;
    code = profiler_->Init();
  }
  *out = profiler_;
  return code;
}

uint32_t cVideoContentMp4::GetOperator(iVideoOperator** out) {
  if (out == nullptr) return VP_E_INVALIDARG;
  *out = nullptr;
  if (source_ == nullptr) return VP_E_NOSOURCE;
  return CachedOperator(source_->path, false, &operator_, out);
}

uint32_t cVideoContentMp4::ReleaseOperator(iVideoOperator* op) {
  // Null or a pointer this content did not make is ignored and still gives 0. Clearing operator_
  // lets a later GetOperator make a new one.
  if (op != nullptr && op == operator_) {
    operator_->Term();
    delete operator_;
    operator_ = nullptr;
  }
  return 0;
}

uint32_t cVideoContentMp4::GetMeta(iVideoMeta** out) {
  if (out == nullptr) return VP_E_INVALIDARG;
  if (source_ == nullptr) return VP_E_NOSOURCE;
  if (meta_ == nullptr) {
    iVideoProfiler* profiler = nullptr;
    VideoMovieInfo* info = nullptr;
    GetProfiler(&profiler);
    // The major brand helps choose the reader. Without a profiler or movie info, maker is false
    // and creation goes on with the other reader.
    bool maker = profiler != nullptr && profiler->GetMovieInfo(&info) == 0 && info != nullptr &&
                 VideoIsMakerBrand(source_->GetMovie(), info->majorBrand);
    meta_ = VideoCreateMeta(source_, maker);
    if (meta_ == nullptr) return VP_E_OUTOFMEMORY;
    uint32_t code = meta_->Init();
    if (code != 0) return code;
  }
  uint32_t code = meta_->SetContent(this);
  *out = meta_;
  return code;
}

uint32_t cVideoContentMp4::GetSource(void** out) {
  if (out == nullptr) return VP_E_INVALIDARG;
  *out = source_;
  return 0;
}

uint32_t cVideoContentMp4::ReleaseProfiler(iVideoProfiler* profiler) {
  if (profiler != nullptr && profiler == profiler_) {
    delete profiler_;
    profiler_ = nullptr;
  }
  return 0;
}

uint32_t cVideoContentMp4::ReleaseMeta(iVideoMeta* meta) {
  if (meta != nullptr && meta == meta_) {
    delete meta_;
    meta_ = nullptr;
  }
  return 0;
}

uint32_t cVideoContentTs::GetProfiler(iVideoProfiler** out) {
  if (out != nullptr) *out = nullptr;
  return VP_E_NOTSUPPORTED;
}

uint32_t cVideoContentTs::GetOperator(iVideoOperator** out) {
  if (out == nullptr) return VP_E_INVALIDARG;
  *out = nullptr;
  if (source_ == nullptr) return VP_E_NOSOURCE;
  return CachedOperator(source_->path, true, &operator_, out);
}

uint32_t cVideoContentTs::ReleaseOperator(iVideoOperator* op) {
  if (op != nullptr && op == operator_) {
    delete operator_;
    operator_ = nullptr;
  }
  return 0;
}

uint32_t cVideoContentTs::GetMeta(iVideoMeta** out) {
  if (out != nullptr) *out = nullptr;
  return VP_E_NOTSUPPORTED;
}

uint32_t cVideoContentTs::GetSource(void** out) {
  if (out != nullptr) *out = source_;
  return VP_E_NOTSUPPORTED;
}

// ---- factory ----

uint32_t VideoParserKindFromExtension(const char* path) {
  if (path == nullptr) return VIDEO_KIND_UNKNOWN;
  const char* dot = std::strrchr(path, '.');
  // A dot and three characters make 4. "clip.mp4" leaves ".mp4", raised to ".MP4" and matched;
  // "a.b/clip" leaves ".b/clip", 7 long, and is unknown.
  if (dot == nullptr || std::strlen(dot) != 4) return VIDEO_KIND_UNKNOWN;
  char upper[5] = {};
  for (int i = 0; i < 4; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(dot[i])));
  for (const char* mp4 : {".MP4", ".MGV", ".MNV", ".M4V"}) {
    if (std::strcmp(upper, mp4) == 0) return VIDEO_KIND_MP4;
  }
  return std::strcmp(upper, ".ETS") == 0 ? VIDEO_KIND_TS : VIDEO_KIND_UNKNOWN;
}

uint32_t VideoParserOpenMp4Source(const char* path, void** out, uint32_t first) {
  if (path == nullptr || out == nullptr) return VP_E_INVALIDARG;
  auto* source = new (std::nothrow) VideoMp4Source();
  if (source == nullptr) return VP_E_OUTOFMEMORY;
  uint32_t code = VP_E_NOTOPEN;
  if (CopyPath(path, source->path)) code = source->Open(first ? kFirstBudget : kBudget);
  if (code != 0) {
    // Open may have stopped halfway, and deleting the struct alone would not give back its file,
    // context or movie.
    source->Close();
    delete source;
    return code;
  }
  *out = source;
  return 0;
}

uint32_t VideoParserOpenTsSource(const char* path, void** out, uint32_t) {
  if (path == nullptr || out == nullptr) return VP_E_INVALIDARG;
  auto* source = new (std::nothrow) VideoTsSource();
  if (source == nullptr) return VP_E_OUTOFMEMORY;
  SysIoStatRecord record;
  if (!CopyPath(path, source->path) || SysIoStatPath(path, &record) != 0) {
    delete source;
    return VP_E_NOTOPEN;
  }
  *out = source;
  return 0;
}

namespace {

// If Init fails, the content is deleted but the source stays with the caller, who still has to
// release it.
template <class Content, class Source>
uint32_t CreateContent(void* source, iVideoContent** out) {
  if (source == nullptr || out == nullptr) return VP_E_INVALIDARG;
  auto* content = new (std::nothrow) Content(static_cast<Source*>(source));
  if (content == nullptr) return VP_E_OUTOFMEMORY;
  uint32_t code = content->Init();
  if (code != 0) {
    delete content;
    return code;
  }
  *out = content;
  return 0;
}

}  // namespace

uint32_t VideoParserCreateMp4Content(void* source, iVideoContent** out) {
  return CreateContent<cVideoContentMp4, VideoMp4Source>(source, out);
}

uint32_t VideoParserCreateTsContent(void* source, iVideoContent** out) {
  return CreateContent<cVideoContentTs, VideoTsSource>(source, out);
}

uint32_t VideoParserReleaseMp4Source(void* source) {
  if (source == nullptr) return VP_E_INVALIDARG;
  auto* mp4 = static_cast<VideoMp4Source*>(source);
  mp4->Close();
  delete mp4;
  return 0;
}

uint32_t VideoParserReleaseTsSource(void* source) {
  if (source == nullptr) return VP_E_INVALIDARG;
  delete static_cast<VideoTsSource*>(source);
  return 0;
}

uint32_t VideoParserReleaseContent(iVideoContent* content) {
  if (content == nullptr) return VP_E_INVALIDARG;
  // This ends the content and the helpers it holds; the source needs its own release call.
  delete content;
  return 0;
}

const VideoParserKindTable& VideoParserKinds() {
  static const VideoParserKindTable table = {
      {VideoParserOpenMp4Source, VideoParserOpenTsSource},
      {VideoParserCreateMp4Content, VideoParserCreateTsContent},
      {VideoParserReleaseMp4Source, VideoParserReleaseTsSource},
      {VideoParserReleaseContent, VideoParserReleaseContent},
  };
  return table;
}

uint32_t VideoParserCreate(const char* utf8Path, iVideoContent** out) {
  if (out == nullptr) return VP_E_INVALIDARG;
  *out = nullptr;
  if (utf8Path == nullptr) return VP_E_INVALIDARG;
  uint32_t kind = VideoParserKindFromExtension(utf8Path);
  // VIDEO_KIND_UNKNOWN is 2, one past the end of the two-entry arrays, so it must be turned away
  // before the table is indexed.
  if (kind == VIDEO_KIND_UNKNOWN) return VP_E_INVALIDARG;
  const VideoParserKindTable& table = VideoParserKinds();
  void* source = nullptr;
  // The 1 asks for the smaller first budget. For "clip.ets" kind is 1, so VideoParserOpenTsSource
  // runs, which ignores that argument, followed by VideoParserCreateTsContent.
  uint32_t code = table.openSource[kind](utf8Path, &source, 1);
  if (code != 0) return code;
  code = table.createContent[kind](source, out);
  if (code != 0) {
    // The caller gets no content on this path and so could never reach the source to release it.
    table.releaseSource[kind](source);
    *out = nullptr;
  }
  return code;
}

}  // namespace video_parser
