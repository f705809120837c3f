/*
 * Declares the shared state and the steps that turn one video file into table rows. The steps that
 * read the streams, titles, thumbnails and dates take the same VideoPromoterContext and pass
 * results on through it rather than through return values, so a step sees only what earlier ones
 * have stored. The context keeps column definitions and output cells side by side, one slot per
 * table, and VideoWriteColumn links a definition to its cell. Rows leave through the emit callback
 * handed to VideoPromoterRun, VideoExtract and VideoEmitRows.
 */
#pragma once

// The video promoter: reads an MP4-family file through the video parser and emits
// the rows tbl_VPContent, tbl_Video and then tbl_Title (or tbl_Icon with option 3).

#include <cstdint>
#include <string>
#include <vector>

#include "MetaGenEngine.h"
#include "SysIoFile.h"
#include "video_parser/VideoParser.h"

namespace meta_gen {

// number is the key by which VideoWriteColumn chooses a writer, so two definitions with the same
// number get the same writer whatever their column text says.
struct VideoColumnDef {
  uint32_t number = 0;
  uint8_t flag = 0;
  int32_t valueType = METAGEN_VALUE_NULL;
  std::string table;
  std::string column;
  uint32_t entryKind = 0;
};

// Unlike the neighbouring structs this one has no default values, so a plain local variable holds
// indeterminate numbers until all three fields are set or it is created with empty braces.
struct VideoLanguageMapEntry {
  int32_t languageType;
  int32_t metadataLanguage;
  int32_t systemLanguage;
};

struct VideoTitleEntry {
  std::string title;
  int32_t languageType = 0;
  std::string languageText;
};

struct VideoThumbnailEntry {
  uint32_t width = 0, height = 0, size = 0, offset = 0;
  std::string path;
  uint32_t codecType = 0;
  uint8_t protect = 0;
  int32_t languageType = 0;
  std::string languageText;
  // A raw pointer in a struct without a destructor: copies of an entry share the same bytes, and
  // clearing the thumbnail list does not release them.
  const uint8_t* bytes = nullptr;
  uint32_t dataType = 3;
  float aspectRatio = 1.0f;
};

// The values serve as array indexes in VideoPromoterContext. The last one is 4, which is why the
// arrays there have five slots; a sixth table needs those arrays enlarged too.
enum VideoTable : int { VIDEO_TBL_TITLE = 0, VIDEO_TBL_VPCONTENT, VIDEO_TBL_VIDEO, VIDEO_TBL_ICON, VIDEO_TBL_GPS };

struct VideoPromoterContext {
  int64_t contentId = 0;
  std::vector<VideoColumnDef> definitions[5];  // indexed by VideoTable
  // Kept apart from the vector sizes. Nothing in the struct ties the two together, so code that
  // adds or removes definitions has to look after this number itself.
  uint32_t columnCounts[5] = {};
  uint32_t languageMapCount = 0;
  std::vector<MetaGenColumn> cells[5];
  std::vector<VideoLanguageMapEntry> languageMap;
  // Growing this vector or the thumbnail one can move its elements, so a pointer or reference to
  // an entry does not outlive the next insertion, while an index does.
  std::vector<VideoTitleEntry> titles;
  std::vector<VideoThumbnailEntry> thumbnails;
  // The context has no destructor of its own, so these raw parser pointers are not released when
  // it goes out of scope.
  video_parser::iVideoProfiler* profiler = nullptr;
  video_parser::iVideoMeta* meta = nullptr;
  video_parser::iVideoContent* content = nullptr;
  video_parser::VideoMovieInfo* movieInfo = nullptr;
  uint32_t audioCodecType = 0, audioBitrate = 0, audioChannelType = 0;
  uint8_t audioPlayable = 0;
  uint32_t videoCodecType = 0, profileType = 0, profileLevel = 0, videoBitrate = 0;
  uint32_t videoWidth = 0, videoHeight = 0;
  uint8_t videoPlayable = 0;
  int32_t rotation = 0;
  uint32_t orientation = 0;
  uint8_t gpsPresent = 0;  // nothing fills the GPS or the rights block
  std::string movieProfile;
  uint32_t imageSourceKind = 0;
  uint32_t pictureFolderKind = 0;
  uint8_t videoStreamRead = 0;
  int32_t duration = 0;
  uint32_t parentalLevel = 0;
  uint32_t editable = 1;
  uint32_t status = 7;
  SysIoStatRecord attributes;
  std::string fileName, folder, path, extension, baseName;
  std::string recordingDate, releaseDate;
  uint8_t recordingDateFromFile = 0;
  int32_t systemLanguageType = 2;
  uint32_t selectedThumbnail = 0;
  uint32_t selectedTitle = 0;
  uint32_t optionValue = 0;
};

uint32_t VideoPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                          MetaGenFileRecord* file);
uint32_t VideoSchemaBuild(VideoPromoterContext* ctx, MetaGenContext* engine);
uint32_t VideoExtract(MetaGenContext* engine, VideoPromoterContext* ctx, MetaGenCancelPoll cancelPoll,
                      MetaGenEmitRow emit, MetaGenFileRecord* file);
uint32_t VideoPromoterFinish(VideoPromoterContext* ctx);

void VideoStoreCell(const VideoColumnDef& def, void* value, uint32_t size, MetaGenColumn* cell);
// The context is const here, so the lookup cannot fill languageMap on first use and sees only the
// entries already in it.
int32_t VideoLanguageTypeOf(const VideoPromoterContext* ctx, int32_t metadataLanguage);
uint32_t VideoSplitPath(const char* utf8Path, VideoPromoterContext* ctx);
bool VideoIsConsoleRecordingExtension(const VideoPromoterContext* ctx);
bool VideoCheckDateText(uint32_t length, const char* text);
std::string VideoUnpackLanguage(uint32_t packed);
// The bound of 9 is not enforced for an array parameter; the caller must supply nine readable
// values.
int32_t VideoRotationFromMatrix(const int32_t matrix[9], const VideoPromoterContext* ctx);
// UTF-16 big-endian units to UTF-8, stopping at a zero unit or the end.
std::string VideoUtf16BeToUtf8(const uint8_t* data, uint32_t size);

uint32_t VideoReadAudioStream(VideoPromoterContext* ctx);
uint32_t VideoReadVideoStream(VideoPromoterContext* ctx);
uint32_t VideoComputeDuration(VideoPromoterContext* ctx);
uint32_t VideoReadParentalLevel(VideoPromoterContext* ctx);
uint32_t VideoReadRecordingDate(VideoPromoterContext* ctx);
uint32_t VideoReadPictureSource(VideoPromoterContext* ctx);
uint32_t VideoCollectThumbnails(VideoPromoterContext* ctx);
uint32_t VideoCollectConsoleThumbnails(VideoPromoterContext* ctx);
uint32_t VideoAddThumbnail(VideoPromoterContext* ctx, const video_parser::VideoThumbnailRecord& record);
uint32_t VideoFindSidecarThumbnail(const std::string& path, VideoPromoterContext* ctx);
uint32_t VideoBuildThumbnailCells(VideoPromoterContext* ctx);
uint32_t VideoCollectTitles(VideoPromoterContext* ctx);
uint32_t VideoSelectThumbnail(VideoPromoterContext* ctx);
uint32_t VideoSelectTitle(VideoPromoterContext* ctx);
// The emit callback comes before the cancel poll here, the reverse of VideoPromoterRun and
// VideoExtract.
uint32_t VideoEmitRows(VideoPromoterContext* ctx, MetaGenEmitRow emit, MetaGenCancelPoll cancelPoll,
                       MetaGenContext* engine);
uint32_t VideoReadTextEntry(VideoPromoterContext* ctx, MetaGenColumn* cell, const VideoColumnDef& def);
uint32_t VideoReadNumberEntry(VideoPromoterContext* ctx, MetaGenColumn* cell, const VideoColumnDef& def);
// Column writer chosen by the column number; index is the title or thumbnail entry.
uint32_t VideoWriteColumn(VideoPromoterContext* ctx, const VideoColumnDef& def, MetaGenColumn* cell, uint32_t index);

}  // namespace meta_gen

// Declared at global scope, so its definition must stay outside meta_gen; inside the namespace it
// would be a different function and callers would not link.
void MetaGenRegisterVideoPromoters();
