// Column writers of the video record and the row emission.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SysIoDateTime.h"
#include "video/VideoPromoter.h"

namespace meta_gen {

using namespace video_parser;

namespace {

// Puts a malloc copy of the bytes into the cell. VideoStoreCell takes ownership of the copy and
// frees the value it replaces, so callers may pass the address of a local.
uint32_t StoreBytes(const VideoColumnDef& def, MetaGenColumn* cell, const void* bytes, uint32_t size) {
  // Asks for one byte when size is 0, since malloc(0) may return null, which would be taken for
  // lack of memory.
  void* value = std::malloc(size == 0 ? 1 : size);
  if (value == nullptr) return METAGEN_E_OUTOFMEMORY;
  if (size > 0) std::memcpy(value, bytes, size);
  VideoStoreCell(def, value, size, cell);
  return 0;
}

uint32_t StoreU32(const VideoColumnDef& def, MetaGenColumn* cell, uint32_t number) {
  return StoreBytes(def, cell, &number, 4);
}

uint32_t StoreI64(const VideoColumnDef& def, MetaGenColumn* cell, int64_t number) {
  return StoreBytes(def, cell, &number, 8);
}

uint32_t StoreText(const VideoColumnDef& def, MetaGenColumn* cell, const std::string& text) {
  return StoreBytes(def, cell, text.data(), static_cast<uint32_t>(text.size()));
}

// 24 bytes holding the 19 characters and their NUL; the rest is zero.
uint32_t StoreDate(const VideoColumnDef& def, MetaGenColumn* cell, const SysIoDateTime& t, bool tForm) {
  char buffer[24] = {};
  // The remainders cap the fields at four and two digits, keeping the text to 19 characters and so
  // within the buffer.
  std::snprintf(buffer, sizeof(buffer), tForm ? "%04d-%02d-%02dT%02d:%02d:%02d" : "%04d-%02d-%02d %02d:%02d:%02d",
                t.year % 10000, t.month % 100, t.day % 100, t.hour % 100, t.minute % 100, t.second % 100);
  return StoreBytes(def, cell, buffer, sizeof(buffer));
}

// Under option value 3, a path such as ur0//photo/CAMERA/a.mp4 becomes photo0:/CAMERA/a.mp4. Other
// paths and option values pass unchanged.
std::string ConsolePath(const VideoPromoterContext* ctx, const std::string& path) {
  if (ctx->optionValue != 3 || path.compare(0, 11, "ur0//photo/") != 0) return path;
  std::string rest = path.substr(11);
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return "photo0:/" + rest;
}

// The file's creation time is used unless option value 3 is set and VideoReadRecordingDate found a
// date in the metadata; that date then wins. Option value 3 also changes the separator from a
// space to T.
uint32_t WriteCreatedTime(VideoPromoterContext* ctx, const VideoColumnDef& def, MetaGenColumn* cell) {
  if (ctx->optionValue != 3) return StoreDate(def, cell, ctx->attributes.creationTime, false);
  if (!ctx->recordingDateFromFile) return StoreDate(def, cell, ctx->attributes.creationTime, true);
  std::string text = ctx->recordingDate;
  // Turns "2012-03-04 05:06:07" into "2012-03-04T05:06:07", as VideoCheckDateText rejects a space.
  // A ten-character date has no index 10 and stays as it is.
  if (text.size() > 10) text[10] = 'T';
  if (!VideoCheckDateText(static_cast<uint32_t>(text.size()), text.c_str())) return 0;
  return StoreText(def, cell, text);
}

// Serves the content columns that have no metadata entry of their own, picking the source by
// column number. Returning 0 without storing leaves the cell empty, which is how absent values are
// reported.
uint32_t WriteContent(VideoPromoterContext* ctx, const VideoColumnDef& def, MetaGenColumn* cell) {
  const bool option3 = ctx->optionValue == 3;
  const bool hasThumbnail = !option3 && !ctx->thumbnails.empty();
  // selectedThumbnail must be a valid index by now, so VideoSelectThumbnail has to run first.
  // Option value 3 leaves the icon columns 30 to 37 empty; its pictures go out as tbl_Icon rows.
  const VideoThumbnailEntry* thumb = hasThumbnail ? &ctx->thumbnails[ctx->selectedThumbnail] : nullptr;
  switch (def.number) {
    case 4:
      if (ctx->titles.empty()) return METAGEN_E_INVALIDARG;
      if (ctx->titles[ctx->selectedTitle].title.empty()) return 0;
      return StoreText(def, cell, ctx->titles[ctx->selectedTitle].title);
    case 6: return StoreU32(def, cell, option3 ? ctx->pictureFolderKind : 0);
    case 7: return StoreU32(def, cell, option3 ? ctx->orientation : 0);
    case 8: return StoreU32(def, cell, option3 ? ctx->imageSourceKind : 0);
    case 9: return StoreU32(def, cell, static_cast<uint32_t>(ctx->duration));
    case 11: return WriteCreatedTime(ctx, def, cell);
    case 12: return !option3 && !ctx->recordingDate.empty() ? StoreText(def, cell, ctx->recordingDate) : 0;
    case 13: return StoreDate(def, cell, ctx->attributes.lastWriteTime, option3);
    case 14: return StoreDate(def, cell, ctx->attributes.creationTime, option3);
    case 15: return StoreI64(def, cell, static_cast<int64_t>(ctx->attributes.size));
    case 16: return StoreU32(def, cell, 5);
    case 17: return StoreU32(def, cell, 4);
    case 18: return ctx->path.empty() ? 0 : StoreText(def, cell, ConsolePath(ctx, ctx->path));
    case 19: return ctx->extension.empty() ? 0 : StoreText(def, cell, ctx->extension);
    case 20: return !option3 && !ctx->releaseDate.empty() ? StoreText(def, cell, ctx->releaseDate) : 0;
    case 25: return StoreU32(def, cell, ctx->parentalLevel);
    case 27: return StoreU32(def, cell, ctx->status);
    case 28: return StoreU32(def, cell, ctx->videoWidth);
    case 29: return StoreU32(def, cell, ctx->videoHeight);
    case 30: return thumb ? StoreU32(def, cell, thumb->width) : 0;
    case 31: return thumb ? StoreU32(def, cell, thumb->height) : 0;
    case 32: return thumb && thumb->protect == 1 ? StoreText(def, cell, "MGV") : 0;
    case 33: return thumb && thumb->size != 0 ? StoreU32(def, cell, thumb->dataType) : 0;
    case 34: return thumb ? StoreText(def, cell, thumb->path) : 0;
    case 35: return thumb ? StoreU32(def, cell, thumb->offset) : 0;
    case 36: return thumb ? StoreU32(def, cell, thumb->size) : 0;
    case 37: return thumb ? StoreU32(def, cell, thumb->codecType) : 0;
    case 38: return ctx->movieProfile.empty() ? 0 : StoreText(def, cell, ctx->movieProfile);
    default: return 0;  // 22-24: the rights block is never filled
  }
}

// Columns 44, 47, 48 and 53 do not come here: they name a metadata entry kind, so FillRow sends
// them to the entry readers.
uint32_t WriteVideo(VideoPromoterContext* ctx, const VideoColumnDef& def, MetaGenColumn* cell) {
  switch (def.number) {
    case 39: return StoreU32(def, cell, ctx->videoCodecType);
    case 40: return StoreU32(def, cell, ctx->videoBitrate);
    case 41: return StoreU32(def, cell, ctx->audioCodecType);
    case 42: return StoreU32(def, cell, ctx->audioBitrate);
    case 43: return StoreU32(def, cell, ctx->audioChannelType);
    case 45: return StoreU32(def, cell, ctx->profileType);
    case 46: return StoreU32(def, cell, ctx->profileLevel);
    case 49: return StoreU32(def, cell, 0);
    case 50: return StoreU32(def, cell, 0xFFFFFFFFu);
    case 51: return StoreU32(def, cell, ctx->editable);
    case 52: return StoreI64(def, cell, ctx->contentId);
    default: return 0;  // 54, 55: never filled
  }
}

// The index picks the thumbnail, so row i of tbl_Icon describes ctx->thumbnails[i]; an index past
// the end leaves the cell empty.
uint32_t WriteIcon(VideoPromoterContext* ctx, const VideoColumnDef& def, MetaGenColumn* cell, uint32_t index) {
  if (index >= ctx->thumbnails.size()) return 0;
  const VideoThumbnailEntry& e = ctx->thumbnails[index];
  switch (def.number) {
    case 56: return StoreI64(def, cell, ctx->contentId);
    case 57: return StoreU32(def, cell, e.width);
    case 58: return StoreU32(def, cell, e.height);
    case 59: return e.protect == 1 ? StoreText(def, cell, "MGV") : 0;
    case 60: return e.size != 0 ? StoreU32(def, cell, e.dataType) : 0;
    case 61: return StoreU32(def, cell, e.offset);
    case 62: return StoreText(def, cell, ConsolePath(ctx, e.path));
    case 63: return StoreU32(def, cell, e.codecType);
    case 64: return StoreU32(def, cell, static_cast<uint32_t>(e.languageType));
    case 66: return StoreU32(def, cell, e.size);
    // The four bytes of aspectRatio are copied as they are, since the column is a real number
    // rather than an integer.
    case 68: return StoreBytes(def, cell, &e.aspectRatio, 4);
    case 69: return StoreU32(def, cell, ctx->optionValue == 3 ? 4 : 0);
    default: return 0;  // 65, 67: never filled
  }
}

uint32_t WriteTitle(VideoPromoterContext* ctx, const VideoColumnDef& def, MetaGenColumn* cell, uint32_t index) {
  if (index >= ctx->titles.size()) return 0;
  const VideoTitleEntry& e = ctx->titles[index];
  switch (def.number) {
    case 0: return StoreI64(def, cell, ctx->contentId);
    case 1: return e.title.empty() ? 0 : StoreText(def, cell, e.title);
    case 2: return StoreU32(def, cell, static_cast<uint32_t>(e.languageType));
    case 3: return e.languageText.empty() ? 0 : StoreText(def, cell, e.languageText);
    default: return 0;
  }
}

// Fetches the first entry of the column's kind in full.
bool FetchColumnEntry(VideoPromoterContext* ctx, const VideoColumnDef& def, VideoMtdtEntry* entry,
                      std::vector<uint8_t>* buffer) {
  uint32_t size = 0;
  if (ctx->meta == nullptr || ctx->meta->GetEntrySize(def.entryKind, 0, &size) != 0 || size == 0) return false;
  buffer->assign(size, 0);
  // The entry points into buffer, so the caller has to keep buffer alive while it reads
  // entry.data.
  entry->data = buffer->data();
  if (ctx->meta->CopyEntry(def.entryKind, 0, size, entry) != 0) return false;
  // Caps the entry's size at the buffer's, as the readers use it as their limit.
  entry->size = std::min(entry->size, size);
  return true;
}

// Fills a row of the table's flat cell grid: cell (row, c) lies at row * columns + c, so row 2 of
// the 14-column tbl_Icon starts at cell 28. Codes from the column writers are not passed on; a
// failed column stays empty and the row goes ahead.
uint32_t FillRow(VideoPromoterContext* ctx, VideoTable table, uint32_t row) {
  const auto& defs = ctx->definitions[table];
  for (size_t c = 0; c < defs.size(); ++c) {
    MetaGenColumn* cell = &ctx->cells[table][row * defs.size() + c];
    const VideoColumnDef& def = defs[c];
    if (def.entryKind != 0 && def.valueType == METAGEN_VALUE_TEXT) {
      VideoReadTextEntry(ctx, cell, def);
    } else if (def.entryKind != 0 && def.valueType == METAGEN_VALUE_INTEGER) {
      VideoReadNumberEntry(ctx, cell, def);
    } else {
      VideoWriteColumn(ctx, def, cell, row);
    }
  }
  return 0;
}

// Sends one filled row, then polls for cancellation, so a cancel stops the run between rows. A
// failing emit returns its own code without polling.
uint32_t EmitRow(VideoPromoterContext* ctx, VideoTable table, uint32_t row, MetaGenEmitRow emit,
                 MetaGenCancelPoll cancelPoll, MetaGenContext* engine) {
  uint32_t reply[2] = {0, 0};
  uint32_t count = ctx->columnCounts[table];
  uint32_t code = emit(engine, ctx->definitions[table][0].table.c_str(), &ctx->cells[table][row * count], count, reply);
  if (code != 0) return code;
  return cancelPoll != nullptr && cancelPoll(engine) ? METAGEN_E_CANCELLED : 0;
}

}  // namespace

// Column numbers run on across the tables: 0-3 title, 4-38 content, 39-55 video, 56-69 icon. The
// tests rely on being made in rising order, and a new column must take a number in its table's
// range.
uint32_t VideoWriteColumn(VideoPromoterContext* ctx, const VideoColumnDef& def, MetaGenColumn* cell, uint32_t index) {
  if (def.number <= 3) return WriteTitle(ctx, def, cell, index);
  if (def.number <= 38) return WriteContent(ctx, def, cell);
  if (def.number <= 55) return WriteVideo(ctx, def, cell);
  if (def.number <= 69) return WriteIcon(ctx, def, cell, index);
  return 0;  // tbl_Gps has no writers: its row is never emitted
}

// An unknown encoding is an error, while a missing or empty entry leaves the cell empty and
// returns 0.
uint32_t VideoReadTextEntry(VideoPromoterContext* ctx, MetaGenColumn* cell, const VideoColumnDef& def) {
  VideoMtdtEntry entry;
  std::vector<uint8_t> buffer;
  if (!FetchColumnEntry(ctx, def, &entry, &buffer) || entry.size == 0) return 0;
  std::string text;
  if (entry.encoding == 1) {
    text = VideoUtf16BeToUtf8(entry.data, entry.size);
  } else if (entry.encoding == 2) {
    const char* bytes = reinterpret_cast<const char*>(entry.data);
    text.assign(bytes, strnlen(bytes, entry.size));
  } else {
    return METAGEN_E_INVALIDARG;
  }
  // Counts the NUL, unlike StoreText: "Drama" is stored as 6 bytes.
  return StoreBytes(def, cell, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

uint32_t VideoReadNumberEntry(VideoPromoterContext* ctx, MetaGenColumn* cell, const VideoColumnDef& def) {
  VideoMtdtEntry entry;
  std::vector<uint8_t> buffer;
  if (!FetchColumnEntry(ctx, def, &entry, &buffer)) return 0;
  // Bytes past the entry's data read as 0.
  uint32_t value = 0;
  // Reads big-endian: 00 00 00 0C gives 12, and a two-byte entry 01 02 gives 0x01020000. Entries
  // with another encoding store 0.
  if (entry.encoding == 0) {
    for (uint32_t i = 0; i < 4; ++i) value = (value << 8) | (i < entry.size ? entry.data[i] : 0);
  }
  return StoreU32(def, cell, value);
}

// Accepts digits, '-', ':' and 'T', at most 19 characters, and then requires the time library to
// take the completed text. Nothing is handed back but the verdict.
bool VideoCheckDateText(uint32_t length, const char* text) {
  if (text == nullptr || length > 19) return false;
  for (uint32_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T')) return false;
  }
  // Zero-filled, so nothing uninitialised is parsed.
  char buffer[64] = {};
  std::memcpy(buffer, text, length);
  // Short forms are completed to a full time: "2012-03" becomes "2012-03-01T00:00:00", 19
  // characters.
  if (length == 4) {
    std::strcat(buffer, "-01-01T00:00:00");
  } else if (length == 7) {
    std::strcat(buffer, "-01T00:00:00");
  } else if (length == 10) {
    std::strcat(buffer, "T00:00:00");
  }
  // A 19-character text gets its Z here. A shorter one that no branch completed still ends at its
  // own NUL, so the Z lies beyond what the parser reads.
  buffer[19] = 'Z';
  buffer[20] = '\0';
  SysIoTick tick = 0;
  SysIoTick utc = 0;
  char formatted[64] = {};
  // The fields are taken as local time, so the date must also survive the change to UTC and being
  // formatted again.
  return SysIoParseRfc3339(buffer, &tick) == 0 && SysIoLocalTickToUtc(tick, &utc) == 0 &&
         SysIoFormatRfc3339(utc, formatted) == 0;
}

// Fills and sends the rows in a fixed order: content, video, icons, titles. The icon and title
// grids must already hold a row per list entry, or FillRow would index past them. The first code
// other than 0 ends the sequence.
uint32_t VideoEmitRows(VideoPromoterContext* ctx, MetaGenEmitRow emit, MetaGenCancelPoll cancelPoll,
                       MetaGenContext* engine) {
  if (emit == nullptr) return METAGEN_E_INVALIDARG;
  FillRow(ctx, VIDEO_TBL_VPCONTENT, 0);
  uint32_t code = EmitRow(ctx, VIDEO_TBL_VPCONTENT, 0, emit, cancelPoll, engine);
  if (code != 0) return code;
  FillRow(ctx, VIDEO_TBL_VIDEO, 0);
  code = EmitRow(ctx, VIDEO_TBL_VIDEO, 0, emit, cancelPoll, engine);
  if (code != 0) return code;
  const bool option3 = ctx->optionValue == 3;
  for (uint32_t i = 0; i < ctx->thumbnails.size(); ++i) {
    FillRow(ctx, VIDEO_TBL_ICON, i);
    // Icon rows are sent under option value 3 and title rows under the other values; without
    // option value 3, the loop polls for cancellation itself because EmitRow is not called.
    if (option3) {
      code = EmitRow(ctx, VIDEO_TBL_ICON, i, emit, cancelPoll, engine);
      if (code != 0) return code;
    } else if (cancelPoll != nullptr && cancelPoll(engine)) {
      return METAGEN_E_CANCELLED;
    }
  }
  if (!option3) {
    for (uint32_t i = 0; i < ctx->titles.size(); ++i) {
      FillRow(ctx, VIDEO_TBL_TITLE, i);
      code = EmitRow(ctx, VIDEO_TBL_TITLE, i, emit, cancelPoll, engine);
      if (code != 0) return code;
    }
    return 0;
  }
  if (ctx->gpsPresent == 1) {
    FillRow(ctx, VIDEO_TBL_GPS, 0);
    uint32_t reply[2] = {0, 0};
    return emit(engine, "tbl_Gps", ctx->cells[VIDEO_TBL_GPS].data(), ctx->columnCounts[VIDEO_TBL_GPS], reply);
  }
  return 0;
}

}  // namespace meta_gen

namespace {
constexpr MetaGenPromoterEntry kZovEntry = {MetaGenNoOp, meta_gen::VideoPromoterRun, MetaGenNoOp};
}  // namespace

void MetaGenRegisterVideoPromoters() { MetaGenRegisterPromoter(3, &kZovEntry); }
