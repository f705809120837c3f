/*
 * Turns one video file into table rows for the engine. VideoPromoterRun creates a context,
 * VideoSchemaBuild gives it column definitions and cells, VideoExtract fills it and sends the
 * rows, and VideoPromoterFinish releases what was opened. In between, the readers copy facts from
 * the parser's profiler, movie info and metadata into the context, and the collectors build
 * thumbnail and title lists from which one entry is selected by language. Option value 3 takes a
 * path with its own thumbnail rules and a required profile text. Cells borrow their names from the
 * definitions, which must be complete first and outlive them.
 */
#include "video/VideoPromoter.h"

#include <strings.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "SysIoDateTime.h"
#include "XpUtf.h"

namespace meta_gen {

using namespace video_parser;

namespace {

// One static table row from which BuildDefinitions makes a VideoColumnDef. The number selects the
// writer in VideoWriteColumn, while the position in the table decides the cell, so the two need
// not agree.
struct ColumnRow {
  uint32_t number;
  const char* name;
  int32_t type;
  uint8_t flag;
  uint32_t entryKind;
};

constexpr int32_t I = METAGEN_VALUE_INTEGER, T = METAGEN_VALUE_TEXT, B = METAGEN_VALUE_BYTES,
                  D = METAGEN_VALUE_DATETIME, R = METAGEN_VALUE_REAL;

const ColumnRow kTitleColumns[] = {
    {0, "content_id", I, 0, 0}, {1, "title", T, 0, 0}, {2, "language_type", I, 0, 0}, {3, "language_ext", T, 0, 0}};
const ColumnRow kContentColumns[] = {{4, "title", T, 0, 0},
                                     {5, "genre", T, 0, 14},
                                     {6, "genre_type", I, 0, 0},
                                     {7, "orientation_type", I, 0, 0},
                                     {8, "image_source_type", I, 0, 0},
                                     {9, "duration", I, 0, 0},
                                     {10, "description", T, 0, 6},
                                     {11, "created_time", D, 0, 0},
                                     {12, "created_time_for_sort", D, 0, 0},
                                     {13, "last_updated_time", D, 0, 0},
                                     {14, "imported_time", D, 0, 0},
                                     {15, "size", I, 0, 0},
                                     {16, "content_type", I, 0, 0},
                                     {17, "container_type", I, 0, 0},
                                     {18, "content_path", T, 1, 0},
                                     {19, "content_path_ext", T, 0, 0},
                                     {20, "released_date", D, 0, 0},
                                     {21, "copyright", T, 0, 2561},
                                     {22, "drm_string", T, 0, 0},
                                     {23, "start_time", D, 0, 0},
                                     {24, "expire_time", D, 0, 0},
                                     {25, "parental_level", I, 0, 0},
                                     {27, "status", I, 0, 0},
                                     {28, "width", I, 0, 0},
                                     {29, "height", I, 0, 0},
                                     {30, "icon_width", I, 0, 0},
                                     {31, "icon_height", I, 0, 0},
                                     {32, "icon_protect", T, 0, 0},
                                     {33, "icon_data_type", I, 0, 0},
                                     {34, "icon_path", T, 0, 0},
                                     {35, "icon_offset", I, 0, 0},
                                     {36, "icon_size", I, 0, 0},
                                     {37, "icon_codec_type", I, 0, 0},
                                     {38, "tarq_movie_profile", T, 0, 0}};
const ColumnRow kVideoColumns[] = {{39, "video_codec_type", I, 0, 0},
                                   {40, "video_bitrate", I, 0, 0},
                                   {41, "audio_codec_type", I, 0, 0},
                                   {42, "audio_bitrate", I, 0, 0},
                                   {43, "audio_channel_type", I, 0, 0},
                                   {44, "marlin_id", T, 0, 0x10000001},
                                   {45, "profile_type", I, 0, 0},
                                   {46, "profile_level", I, 0, 0},
                                   {47, "episode_num", I, 0, 2571},
                                   {48, "season_num", I, 0, 2570},
                                   {49, "licence_type", I, 0, 0},
                                   {50, "cci", I, 0, 0},
                                   {51, "editable", I, 0, 0},
                                   {52, "base_id", I, 1, 0},
                                   {53, "broadcast_station", T, 0, 1025},
                                   {54, "account_id", T, 0, 0},
                                   {55, "device_id", T, 0, 0}};
const ColumnRow kIconColumns[] = {{56, "content_id", I, 0, 0},    {57, "width", I, 0, 0},
                                  {58, "height", I, 0, 0},        {59, "protect", T, 0, 0},
                                  {60, "data_type", I, 0, 0},     {61, "offset", I, 0, 0},
                                  {62, "path", T, 0, 0},          {63, "codec_type", I, 0, 0},
                                  {64, "language_type", I, 0, 0}, {65, "language_ext", T, 0, 0},
                                  {66, "size", I, 0, 0},          {67, "data", B, 0, 0},
                                  {68, "aspect_ratio", R, 0, 0},  {69, "content_table_type", I, 0, 0}};
const ColumnRow kGpsColumns[] = {{70, "content_id", I, 1, 0},    {71, "latitude", R, 0, 0},
                                 {72, "longitude", R, 0, 0},     {73, "altitude", R, 0, 0},
                                 {74, "accuracy", R, 0, 0},      {75, "map_datum", T, 0, 0},
                                 {76, "img_direction", R, 0, 0}, {77, "img_direction_ref", I, 0, 0}};

// Both lookups scan from the top and stop at the first match, so where rows share a key the
// earlier one wins and the order of the rows matters.
const VideoLanguageMapEntry kLanguageMap[] = {
    {5, 5, 4},    {2, 2, 1},    {16, 4, 3},   {3, 3, 2},    {8, 6, 5},   {17, 7, 6},   {12, 8, 7}, {13, 14, 8},
    {1, 1, 0},    {9, 15, 9},   {15, 16, 10}, {14, 16, 11}, {6, 11, 12}, {18, 10, 13}, {4, 9, 14}, {10, 12, 15},
    {11, 13, 16}, {11, 13, 17}, {2, 2, 18},   {19, 17, 19}, {0, 19, -1}, {0, 0, -1},   {0, 18, -1}};

template <size_t N>
void BuildDefinitions(std::vector<VideoColumnDef>& out, const char* table, const ColumnRow (&rows)[N]) {
  out.clear();
  out.reserve(N);
  for (const ColumnRow& row : rows) {
    out.push_back(VideoColumnDef{row.number, row.flag, row.type, table, row.name, row.entryKind});
  }
}

// Lays out rows times columns as one flat grid, row after row, with empty values. Old cells are
// dropped without freeing their values, so call it before values are stored. Names point into
// defs, which must not be changed while the cells are in use.
void InitCells(std::vector<MetaGenColumn>& cells, const std::vector<VideoColumnDef>& defs, size_t rows) {
  cells.assign(defs.size() * rows, MetaGenColumn{});
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < defs.size(); ++c) {
      MetaGenColumn& cell = cells[r * defs.size() + c];
      cell.flag = defs[c].flag;
      cell.valueType = defs[c].valueType;
      cell.name = defs[c].column.c_str();
    }
  }
}

// Frees the values, which the cells own, but not the names, which belong to the definitions. Cells
// without a value hold null, which free ignores, and the cleared list makes a second call do
// nothing.
void FreeCells(std::vector<MetaGenColumn>& cells) {
  for (MetaGenColumn& cell : cells) {
    std::free(const_cast<void*>(cell.data));
    cell.name = nullptr;
  }
  cells.clear();
}

// Text of an entry by its encoding class: 1 UTF-16 big-endian, 2 UTF-8; false otherwise.
bool DecodeEntryText(const VideoMtdtEntry& entry, std::string* text) {
  if (entry.encoding == 1) {
    *text = VideoUtf16BeToUtf8(entry.data, entry.size);
    return true;
  }
  if (entry.encoding == 2) {
    const char* bytes = reinterpret_cast<const char*>(entry.data);
    *text = std::string(bytes, strnlen(bytes, entry.size));
    return true;
  }
  return false;
}

// Copies entry kind's first entry (at most capacity bytes, 0 for its whole size).
bool FetchEntry(VideoPromoterContext* ctx, uint32_t kind, uint32_t capacity, VideoMtdtEntry* entry,
                std::vector<uint8_t>* buffer) {
  if (ctx->meta == nullptr) return false;
  uint32_t size = 0;
  if (ctx->meta->GetEntrySize(kind, 0, &size) != 0 || size == 0) return false;
  buffer->assign(capacity != 0 ? capacity : size, 0);
  entry->data = buffer->data();
  uint32_t code = ctx->meta->CopyEntry(kind, 0, static_cast<uint32_t>(buffer->size()), entry);
  // A copy cut to the capacity still holds the bytes asked for.
  if (code != 0 && !(capacity != 0 && code == VP_E_BUFFER)) return false;
  // Caps the size at the buffer's, so a cut copy cannot lead the decoders past its end.
  entry->size = std::min<uint32_t>(entry->size, static_cast<uint32_t>(buffer->size()));
  return true;
}

}  // namespace

// Stops at the first zero unit, and an odd last byte is ignored: 00 41 00 42 00 00 gives "AB".
std::string VideoUtf16BeToUtf8(const uint8_t* data, uint32_t size) {
  std::u16string units;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<char16_t>((data[i] << 8) | data[i + 1]);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return XpUtf16ToUtf8Bytes(units);
}

// Takes ownership of value, which must come from malloc because the next store or FreeCells frees
// it. The cell's earlier value is freed here, so a column can be stored twice without a leak.
void VideoStoreCell(const VideoColumnDef& def, void* value, uint32_t size, MetaGenColumn* cell) {
  cell->flag = def.flag;
  cell->valueType = def.valueType;
  cell->name = def.column.c_str();
  std::free(const_cast<void*>(cell->data));
  cell->data = value;
  cell->dataSize = size;
}

// Needs the map that VideoSchemaBuild copies into the context; a language with no row gives 0.
int32_t VideoLanguageTypeOf(const VideoPromoterContext* ctx, int32_t metadataLanguage) {
  for (const VideoLanguageMapEntry& row : ctx->languageMap) {
    if (row.metadataLanguage == metadataLanguage) return row.languageType;
  }
  return 0;
}

// Has to run before the rest of the context is used. Content, video and GPS hold one row and get
// their cells here; the icon and title cells wait until their entries are counted.
uint32_t VideoSchemaBuild(VideoPromoterContext* ctx, MetaGenContext* engine) {
  BuildDefinitions(ctx->definitions[VIDEO_TBL_VPCONTENT], "tbl_VPContent", kContentColumns);
  BuildDefinitions(ctx->definitions[VIDEO_TBL_TITLE], "tbl_Title", kTitleColumns);
  BuildDefinitions(ctx->definitions[VIDEO_TBL_VIDEO], "tbl_Video", kVideoColumns);
  BuildDefinitions(ctx->definitions[VIDEO_TBL_ICON], "tbl_Icon", kIconColumns);
  BuildDefinitions(ctx->definitions[VIDEO_TBL_GPS], "tbl_Gps", kGpsColumns);
  for (int t = 0; t < 5; ++t) ctx->columnCounts[t] = static_cast<uint32_t>(ctx->definitions[t].size());
  for (VideoTable t : {VIDEO_TBL_VPCONTENT, VIDEO_TBL_VIDEO, VIDEO_TBL_GPS}) {
    InitCells(ctx->cells[t], ctx->definitions[t], 1);
  }
  ctx->languageMap.assign(std::begin(kLanguageMap), std::end(kLanguageMap));
  ctx->languageMapCount = static_cast<uint32_t>(ctx->languageMap.size());
  // Type 2 stands when no row matches the engine's language. Without an engine, language 1 is
  // looked up.
  ctx->systemLanguageType = 2;
  int32_t language = engine != nullptr ? engine->language : 1;
  for (const VideoLanguageMapEntry& row : ctx->languageMap) {
    if (row.systemLanguage == language) {
      ctx->systemLanguageType = row.languageType;
      break;
    }
  }
  return 0;
}

// Releases what hangs on the content before the content itself: profiler, metadata, then source.
// Null pointers are passed over, so it also serves a context that VideoExtract left half filled.
uint32_t VideoPromoterFinish(VideoPromoterContext* ctx) {
  if (ctx->content != nullptr) {
    if (ctx->profiler != nullptr) ctx->content->ReleaseProfiler(ctx->profiler);
    if (ctx->meta != nullptr) ctx->content->ReleaseMeta(ctx->meta);
    uint32_t kind = ctx->content->GetKind();
    // The kind indexes both release tables, so values above 1 are kept out.
    if (kind <= 1) {
      void* source = nullptr;
      ctx->content->GetSource(&source);
      const VideoParserKindTable& table = VideoParserKinds();
      if (source != nullptr) table.releaseSource[kind](source);
      table.releaseContent[kind](ctx->content);
    }
  }
  ctx->profiler = nullptr;
  ctx->meta = nullptr;
  ctx->content = nullptr;
  ctx->movieInfo = nullptr;
  for (VideoTable t : {VIDEO_TBL_VPCONTENT, VIDEO_TBL_VIDEO, VIDEO_TBL_ICON, VIDEO_TBL_TITLE, VIDEO_TBL_GPS}) {
    FreeCells(ctx->cells[t]);
  }
  for (auto& defs : ctx->definitions) defs.clear();
  ctx->languageMap.clear();
  return 0;
}

// VideoPromoterFinish runs whatever code VideoExtract returns, so VideoExtract may leave early
// without releasing anything itself.
uint32_t VideoPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                          MetaGenFileRecord* file) {
  auto* ctx = new (std::nothrow) VideoPromoterContext();
  if (ctx == nullptr) return METAGEN_E_OUTOFMEMORY;
  uint32_t code = VideoSchemaBuild(ctx, context);
  if (code == 0) code = VideoExtract(context, ctx, cancelPoll, emit, file);
  VideoPromoterFinish(ctx);
  delete ctx;
  return code;
}

// ---- path ----

uint32_t VideoSplitPath(const char* utf8Path, VideoPromoterContext* ctx) {
  std::string text = utf8Path != nullptr ? utf8Path : "";
  SysIoStatPath(text.c_str(), &ctx->attributes);
  // Folders end at '/' on this platform.
  size_t slash = text.rfind('/');
  size_t dot = text.rfind('.');
  // Example: ux0:/video/a.b.mp4 gives fileName a.b.mp4, baseName a.b, folder ux0:/video and
  // extension mp4. The base name later serves as the fallback title.
  ctx->fileName = slash == std::string::npos ? text : text.substr(slash + 1);
  size_t fileDot = ctx->fileName.rfind('.');
  ctx->baseName = fileDot == std::string::npos ? ctx->fileName : ctx->fileName.substr(0, fileDot);
  ctx->folder = slash == std::string::npos ? text : text.substr(0, slash);
  ctx->extension = dot == std::string::npos ? text : text.substr(dot + 1);
  ctx->path = text;
  if (VideoIsConsoleRecordingExtension(ctx)) ctx->editable = 0;
  return 0;
}

bool VideoIsConsoleRecordingExtension(const VideoPromoterContext* ctx) {
  if (ctx->extension.empty()) return false;
  for (const char* kind : {"MGV", "MNV", "ETS"}) {
    if (strcasecmp(ctx->extension.c_str(), kind) == 0) return true;
  }
  return false;
}

// ---- stream facts ----

uint32_t VideoReadAudioStream(VideoPromoterContext* ctx) {
  ctx->audioCodecType = 0;
  ctx->audioBitrate = 0;
  ctx->audioPlayable = 0;
  VideoStreamEntry* entry = nullptr;
  if (ctx->profiler == nullptr || ctx->profiler->GetAudioStream(0, &entry) != 0 || entry == nullptr) {
    return METAGEN_E_INVALIDDATA;
  }
  // The details pointer has no type of its own, so the header's kind decides the cast. Streams
  // other than AAC keep codec, bitrate and channel type at 0 and count as not playable.
  const auto* aac =
      entry->header->kind == VIDEO_STREAM_AAC ? static_cast<const VideoAacDetails*>(entry->details) : nullptr;
  if (aac != nullptr) {
    ctx->audioCodecType = 13;
    ctx->audioBitrate = aac->averageBitrate / 1000;
    ctx->audioPlayable = ctx->movieInfo->playable;
  }
  ctx->audioChannelType = 0;
  if (aac != nullptr) {
    // Two channels give 2, or 3 when the low byte of audioProfileFlag is not 0; six give 9 and
    // other counts stay 0.
    if (aac->channelCount == 2) {
      ctx->audioChannelType = (aac->audioProfileFlag & 0xFF) != 0 ? 3 : 2;
    } else if (aac->channelCount == 6) {
      ctx->audioChannelType = 9;
    }
  }
  return 0;
}

// Compares the track matrix with the four right-angle rotations and returns 0, 90, 180 or 270, or
// -1 when none fits exactly. These entries are 16.16 fixed point, where 0x10000 is 1.0. A
// 1920x1080 picture turned by 90 must have a shift of 1080 * 65536 = 70778880 at index 6.
int32_t VideoRotationFromMatrix(const int32_t m[9], const VideoPromoterContext* ctx) {
  const int64_t one = 0x10000;
  const int64_t w = static_cast<int64_t>(ctx->videoWidth) * one;
  const int64_t h = static_cast<int64_t>(ctx->videoHeight) * one;
  const int64_t rows[4][8] = {{one, 0, 0, 0, one, 0, 0, 0},
                              {0, one, 0, -one, 0, 0, h, 0},
                              {-one, 0, 0, 0, -one, 0, w, h},
                              {0, -one, 0, one, 0, 0, 0, w}};
  // The last entry is 2.30 fixed point, so this is 1.0; a matrix with another scale is not
  // matched.
  if (m[8] != 0x40000000) return -1;
  for (int r = 0; r < 4; ++r) {
    bool equal = true;
    for (int i = 0; i < 8 && equal; ++i) equal = m[i] == rows[r][i];
    if (equal) return r * 90;
  }
  return -1;
}

uint32_t VideoReadVideoStream(VideoPromoterContext* ctx) {
  ctx->videoCodecType = ctx->profileType = ctx->profileLevel = ctx->videoBitrate = 0;
  ctx->videoWidth = ctx->videoHeight = 0;
  ctx->videoPlayable = 0;
  ctx->rotation = 0;
  ctx->orientation = 0;
  VideoStreamEntry* entry = nullptr;
  if (ctx->profiler == nullptr || ctx->profiler->GetVideoStream(0, &entry) != 0 || entry == nullptr) {
    return METAGEN_E_MAINSTREAM;
  }
  // Set for a stream of whatever kind, even one whose details are not read below; once the parser
  // has opened a file, VideoExtract rejects it if this is missing.
  ctx->videoStreamRead = 1;
  ctx->videoPlayable = ctx->movieInfo->playable;
  static const uint32_t kProfileTypes[7] = {1, 2, 3, 4, 5, 6, 0};
  if (entry->header->kind == VIDEO_STREAM_MPEG4 && entry->details != nullptr) {
    const auto* v = static_cast<const VideoMpeg4Details*>(entry->details);
    ctx->videoCodecType = 2;
    // Profile classes 0 to 5 map to 1 to 6; class 6 and above give 0.
    ctx->profileType = v->profileClass < 7 ? kProfileTypes[v->profileClass] : 0;
    ctx->videoWidth = v->width;
    ctx->videoHeight = v->height;
    ctx->videoBitrate = v->averageBitrate / 1000;
    // Level and suffix are joined as decimal digits: level 3 with suffix 1 gives 31.
    ctx->profileLevel = v->level * 10u + v->levelSuffix;
  } else if (entry->header->kind == VIDEO_STREAM_AVC && entry->details != nullptr) {
    const auto* v = static_cast<const VideoAvcDetails*>(entry->details);
    ctx->videoCodecType = 3;
    ctx->profileType = v->profileClass < 7 ? kProfileTypes[v->profileClass] : 0;
    ctx->videoWidth = v->width;
    ctx->videoHeight = v->height;
    ctx->videoBitrate = v->profileWord4 / 1000;
    ctx->profileLevel = v->levelMajor * 10u + v->levelMinor;
  }
  // Width and height must be set before this call, because the matrix's shifts are compared with
  // them.
  ctx->rotation = VideoRotationFromMatrix(entry->header->matrix, ctx);
  // The orientation numbers are those of the Exif orientation tag: 6 is a quarter turn clockwise,
  // 8 one the other way.
  switch (ctx->rotation) {
    case 0: ctx->orientation = 1; break;
    case 90: ctx->orientation = 6; break;
    case 180: ctx->orientation = 3; break;
    case 270: ctx->orientation = 8; break;
    // An unknown matrix is treated as rotation 0 but keeps orientation 0, which tells it apart
    // from an upright picture's 1.
    default: ctx->rotation = 0; break;
  }
  return 0;
}

uint32_t VideoComputeDuration(VideoPromoterContext* ctx) {
  uint32_t scale = ctx->movieInfo->timeScale;
  if (scale == 0) {
    ctx->duration = 0;
    return 0;
  }
  // Exact integer arithmetic truncates as the floating-point quotient would.
  unsigned __int128 ms = static_cast<unsigned __int128>(ctx->movieInfo->duration) * 1000u / scale;
  // Example: 90090 units at 30000 per second give 3003 ms. The low 32 bits are kept and
  // WriteContent reads them as unsigned, so lengths past 2147483647 ms still come out right up to
  // 4294967295.
  ctx->duration = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms)));
  return 0;
}

// Maps the age text of entry 0xA02 to a level from 0 to 11: "12" gives 5, "18" gives 10. Text
// without a leading number and unknown encodings count as age 0, hence level 0.
uint32_t VideoReadParentalLevel(VideoPromoterContext* ctx) {
  ctx->parentalLevel = 0;
  if (ctx->meta == nullptr) return METAGEN_E_NOPROMOTER;
  VideoMtdtEntry entry;
  std::vector<uint8_t> buffer;
  if (!FetchEntry(ctx, 0xA02, 0, &entry, &buffer) || entry.size == 0) return METAGEN_E_INVALIDDATA;
  long age = 0;
  std::string text;
  if (entry.encoding == 1 || entry.encoding == 2) {
    DecodeEntryText(entry, &text);
    age = std::strtol(text.c_str(), nullptr, 10);
  }
  // Ages out of range become 99, which the last step turns into level 11: both "-1" and "150" end
  // there.
  if (age >= 100 || age < 0) age = 99;
  static const uint8_t kLevels[21] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 6, 6, 7, 8, 9, 10, 10, 11};
  ctx->parentalLevel = age >= 20 ? 11 : kLevels[age];
  return 0;
}

// ---- dates and picture source ----

uint32_t VideoReadRecordingDate(VideoPromoterContext* ctx) {
  // Prefers the date in metadata entry 3 and falls back to the file's last write time, so
  // recordingDate is filled either way. releaseDate is set from the metadata alone.
  char fallback[64];
  const SysIoDateTime& w = ctx->attributes.lastWriteTime;
  std::snprintf(fallback, sizeof(fallback), "%04d-%02d-%02d %02d:%02d:%02d", w.year, w.month, w.day, w.hour, w.minute,
                w.second);
  ctx->recordingDateFromFile = 0;
  uint32_t code = METAGEN_E_INVALIDDATA;
  VideoMtdtEntry entry;
  std::vector<uint8_t> buffer;
  std::string text;
  if (FetchEntry(ctx, 3, 0, &entry, &buffer) && entry.size > 0) {
    code = METAGEN_E_INVALIDARG;
    if (DecodeEntryText(entry, &text) && text.size() == 19) {
      ctx->recordingDateFromFile = 1;
      // Changes "2012:03:04 05:06:07" to "2012-03-04 05:06:07"; the length test above makes these
      // indexes valid.
      text[4] = '-';
      text[7] = '-';
      size_t p = text.find(' ');
      std::string value;
      if (p != std::string::npos && p < 10) {
        value = p == 0 ? text : text.substr(0, p - 1);
      } else {
        // A blank at index 11, where the hour would start, reduces the value to its ten-character
        // date.
        value = text[11] == ' ' ? text.substr(0, 10) : text;
      }
      ctx->recordingDate = value;
      ctx->releaseDate = value;
      code = 0;
    }
  }
  if (ctx->recordingDate.empty()) ctx->recordingDate = fallback;
  return code;
}

uint32_t VideoReadPictureSource(VideoPromoterContext* ctx) {
  if (ctx->meta == nullptr) return 0;
  VideoMtdtEntry entry;
  std::vector<uint8_t> buffer;
  if (FetchEntry(ctx, 0x23050101, 64, &entry, &buffer)) {
    ctx->movieProfile = entry.encoding == 1 ? VideoUtf16BeToUtf8(entry.data, entry.size) : std::string();
  }
  if (FetchEntry(ctx, 0x23050103, 64, &entry, &buffer)) {
    std::string text = entry.encoding == 1 ? VideoUtf16BeToUtf8(entry.data, entry.size) : std::string();
    ctx->imageSourceKind = text.rfind("1", 0) == 0 ? 1 : (text.rfind("2", 0) == 0 ? 2 : 0);
  }
  // Looks for the picture folder right after a known prefix: photo0:/CAMERA/a.mp4 gives kind 1,
  // and SCREENSHOT in the same place gives 2. Other folders leave the kind as it was.
  for (const char* prefix : {"ux0:/picture/", "ux0:picture/", "photo0:/", "photo0:"}) {
    if (ctx->path.rfind(prefix, 0) != 0) continue;
    size_t n = std::strlen(prefix);
    if (n < ctx->path.size() && ctx->path[n] == '/') ++n;
    if (ctx->path.compare(n, 7, "CAMERA/") == 0) {
      ctx->pictureFolderKind = 1;
    } else if (ctx->path.compare(n, 11, "SCREENSHOT/") == 0) {
      ctx->pictureFolderKind = 2;
    }
    break;
  }
  return 0;
}

// ---- thumbnails and titles ----

uint32_t VideoAddThumbnail(VideoPromoterContext* ctx, const VideoThumbnailRecord& record) {
  // Turns a parser record into a list entry. The low byte of profileFlag becomes protect, where 1
  // makes the writers store MGV. Codec, data type and aspect ratio keep the entry's defaults.
  VideoThumbnailEntry entry;
  entry.width = record.width;
  entry.height = record.height;
  entry.size = record.size;
  entry.offset = static_cast<uint32_t>(record.offset);
  entry.protect = static_cast<uint8_t>(record.profileFlag & 0xFF);
  entry.path = record.path;
  entry.languageType = VideoLanguageTypeOf(ctx, static_cast<int32_t>(record.language));
  ctx->thumbnails.push_back(entry);
  return 0;
}

uint32_t VideoFindSidecarThumbnail(const std::string& path, VideoPromoterContext* ctx) {
  // Takes a picture beside the video as its thumbnail: for a/b.mp4 the stem is a/b, which is
  // passed on with the endings to try.
  size_t dot = path.rfind('.');
  std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
  auto take = [&](const std::string& candidate, const SysIoStatRecord& stat) {
    VideoThumbnailRecord record;
    record.language = 19;
    record.size = static_cast<uint32_t>(stat.size);
    std::snprintf(record.path, sizeof(record.path), "%s", candidate.c_str());
    VideoAddThumbnail(ctx, record);
  };
  std::string found = VideoFindSidecar(stem, {".jpg", ".JPG", ".thm", ".THM"});
  SysIoStatRecord stat;
  if (found.empty() || SysIoStatPath(found.c_str(), &stat) != 0) return METAGEN_E_NOPROMOTER;
  take(found, stat);
  return 0;
}

// The picture beside the video is tried when there is no metadata object at all, not when the
// metadata merely lacks pictures.
uint32_t VideoCollectThumbnails(VideoPromoterContext* ctx) {
  if (ctx->meta != nullptr) {
    for (uint32_t index = 0;; ++index) {
      VideoThumbnailRecord record;
      if (ctx->meta->GetThumbnail(index, &record) != 0) break;
      VideoAddThumbnail(ctx, record);
    }
  } else {
    VideoFindSidecarThumbnail(ctx->path, ctx);
  }
  // The closing blank entry keeps the list from being empty, so selectedThumbnail has something to
  // point at even when no picture was found.
  VideoAddThumbnail(ctx, VideoThumbnailRecord{});
  return 0;
}

uint32_t VideoCollectConsoleThumbnails(VideoPromoterContext* ctx) {
  // Looks at the first two references and keeps those of exactly 160x120. No blank entry is added,
  // so the list can stay empty; WriteContent does not use it under option value 3.
  for (uint32_t index = 0; index < 2 && ctx->meta != nullptr; ++index) {
    VideoThumbnailRecord record;
    if (ctx->meta->GetThumbnailReference(index, &record) != 0) break;
    // A protected reference ends the search, though one accepted before it is kept.
    if ((record.profileFlag & 0xFF) == 1) break;
    if (record.width != 160 || record.height != 120) continue;
    VideoThumbnailEntry entry;
    entry.width = 160;
    entry.height = 120;
    entry.size = record.size;
    entry.offset = static_cast<uint32_t>(record.offset);
    entry.path = record.path;
    entry.protect = static_cast<uint8_t>(record.profileFlag & 0xFF);
    entry.codecType = 18;
    entry.dataType = 3;
    entry.languageType = VideoLanguageTypeOf(ctx, static_cast<int32_t>(record.language));
    ctx->thumbnails.push_back(entry);
  }
  return 0;
}

// Runs after the thumbnails are collected and before VideoEmitRows, which needs one row of cells
// per entry.
uint32_t VideoBuildThumbnailCells(VideoPromoterContext* ctx) {
  InitCells(ctx->cells[VIDEO_TBL_ICON], ctx->definitions[VIDEO_TBL_ICON], ctx->thumbnails.size());
  return 0;
}

// Unpacks three letters of five bits each, where 1 stands for 'a': 0x15C7 holds 5, 14 and 7 and
// gives "eng".
std::string VideoUnpackLanguage(uint32_t packed) {
  std::string text(3, ' ');
  text[0] = static_cast<char>(((packed >> 10) & 0x1F) + 0x60);
  text[1] = static_cast<char>(((packed >> 5) & 0x1F) + 0x60);
  text[2] = static_cast<char>((packed & 0x1F) + 0x60);
  return text;
}

// Collects the metadata's titles, entry kind 1, then adds the file's base name as a last resort,
// so the list is not empty even without metadata.
uint32_t VideoCollectTitles(VideoPromoterContext* ctx) {
  for (uint32_t index = 0; ctx->meta != nullptr; ++index) {
    std::vector<uint8_t> buffer(256, 0);
    VideoMtdtEntry entry;
    entry.data = buffer.data();
    if (ctx->meta->CopyEntry(1, index, 256, &entry) != 0) break;
    std::string title;
    if (entry.encoding == 1) {
      title = VideoUtf16BeToUtf8(buffer.data(), std::min<uint32_t>(entry.size, 256));
    } else if (entry.encoding == 2 && entry.size != 0 && buffer[0] != 0) {
      title.assign(reinterpret_cast<const char*>(buffer.data()),
                   strnlen(reinterpret_cast<const char*>(buffer.data()), std::min<uint32_t>(entry.size, 256)));
    }
    if (title.empty()) continue;
    ctx->titles.push_back(VideoTitleEntry{title, VideoLanguageTypeOf(ctx, static_cast<int32_t>(entry.language)),
                                          VideoUnpackLanguage(entry.code)});
  }
  ctx->titles.push_back(VideoTitleEntry{ctx->baseName, 0, "DEFAULT"});
  // Sized after the fallback is added, so that entry gets a row of cells too.
  InitCells(ctx->cells[VIDEO_TBL_TITLE], ctx->definitions[VIDEO_TBL_TITLE], ctx->titles.size());
  return 0;
}

namespace {

// Order of choice: the system language, then type 2, then the first entry. With system type 5 and
// a list of types 3, 2, 0 the result is 1. An empty list also gives 0, so users of the index have
// to check for that.
template <class List>
uint32_t SelectByLanguage(const VideoPromoterContext* ctx, const List& list) {
  if (list.size() == 1) return 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].languageType == ctx->systemLanguageType) return static_cast<uint32_t>(i);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].languageType == 2) return static_cast<uint32_t>(i);
  }
  return 0;
}

}  // namespace

uint32_t VideoSelectThumbnail(VideoPromoterContext* ctx) {
  ctx->selectedThumbnail = SelectByLanguage(ctx, ctx->thumbnails);
  return 0;
}

uint32_t VideoSelectTitle(VideoPromoterContext* ctx) {
  ctx->selectedTitle = SelectByLanguage(ctx, ctx->titles);
  return 0;
}

// ---- the driver ----

uint32_t VideoExtract(MetaGenContext* engine, VideoPromoterContext* ctx, MetaGenCancelPoll cancelPoll,
                      MetaGenEmitRow emit, MetaGenFileRecord* file) {
  // Runs the steps in the order their data needs: path, parser, stream facts, pictures, titles,
  // selection, rows. What it opens stays in the context for VideoPromoterFinish.
  bool cancelled = cancelPoll != nullptr && cancelPoll(engine);
  if (!cancelled) {
    uint32_t option = 0;
    const MetaGenOptions* options =
        file != nullptr && file->optionHolder != nullptr ? file->optionHolder->options : nullptr;
    if (MetaGenFindOption(options, 3, &option)) ctx->optionValue = option;
    VideoSplitPath(file != nullptr ? file->path : nullptr, ctx);
    // Each call uses the pointer obtained by the one before, so the order is fixed. If the chain
    // breaks, option values other than 3 still get rows made from the path and file attributes.
    if (VideoParserCreate(ctx->path.c_str(), &ctx->content) == 0 && ctx->content != nullptr &&
        ctx->content->GetProfiler(&ctx->profiler) != VP_E_NOTSUPPORTED && ctx->profiler != nullptr &&
        ctx->profiler->GetMovieInfo(&ctx->movieInfo) == 0 && ctx->movieInfo != nullptr) {
      if (ctx->content->GetMeta(&ctx->meta) != 0) ctx->meta = nullptr;
      // The readers' codes are ignored, so missing audio, age or date does not stop the file. The
      // stream and duration readers rely on movieInfo being set.
      VideoReadAudioStream(ctx);
      VideoReadVideoStream(ctx);
      VideoComputeDuration(ctx);
      VideoReadParentalLevel(ctx);
      VideoReadRecordingDate(ctx);
      if (!ctx->videoStreamRead) return METAGEN_E_UNSUPPORTED;
    }
  }
  if (ctx->optionValue == 3) {
    VideoReadPictureSource(ctx);
    // The profile text is what qualifies a file under option value 3.
    if (ctx->movieProfile.empty()) return METAGEN_E_UNSUPPORTED;
    if (ctx->meta != nullptr) VideoCollectConsoleThumbnails(ctx);
  } else {
    VideoCollectThumbnails(ctx);
  }
  VideoCollectTitles(ctx);
  VideoSelectThumbnail(ctx);
  VideoSelectTitle(ctx);
  // Status 2 needs both streams playable; since audio other than AAC counts as not playable, such
  // a file gets 7.
  ctx->status = ctx->videoPlayable == 1 && ctx->audioPlayable == 1 ? 2 : 7;
  VideoBuildThumbnailCells(ctx);
  uint32_t code = VideoEmitRows(ctx, emit, cancelPoll, engine);
  if (code == 0 && cancelPoll != nullptr && cancelPoll(engine)) code = METAGEN_E_CANCELLED;
  return code;
}

}  // namespace meta_gen
