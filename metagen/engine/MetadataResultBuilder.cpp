/*
 * Turns rows of typed columns into one heap record that stays after the call. MetaGenOnResult
 * makes the record if there is none and picks a handler by content kind; the handler checks the
 * table name, makes the sub-records it needs, then decodes each column and passes it to a setter
 * that stores it by name. Later rows add to or overwrite the same record until MetadataFreeResult
 * drops it, so that call has to separate two requests. The record is static state without a lock,
 * so calls must come one at a time.
 */
#include "MetadataResultBuilder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "TextCollator.h"

namespace {

// Owns the record and, through it, the sub-records and text blocks. While it is non-null, new rows
// are merged into it; null makes the next MetaGenOnResult start a fresh one.
MetadataResult* g_result = nullptr;

// Tells StoreInt64 how to treat a number. For the low 32 bits 0xFFFFFFFF, sign widening gives -1
// and zero widening gives 4294967295, while kInt64 keeps the whole 64-bit number.
enum class Rule {
  kNonEmptyText,
  kText,
  kInt32,
  kInt64,
  kInt32SignWidened,  // 64-bit field from the low 32 bits, widened with sign
  kInt32ZeroWidened,  // 64-bit field from the low 32 bits, widened with zeros
};

// The zero fill lets the free functions run on a half-filled record, since unset text pointers are
// null. The memory must go back through std::free, and T must be a plain struct because no
// constructor runs.
template <typename T>
T* NewRecord() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

void FreeText(MetadataText& field) {
  std::free(field.data);
  field.data = nullptr;
  field.size = 0;
  field.present = 0;
}

void FreeMusic(MetadataMusicRecord* music) {
  if (music == nullptr) return;
  // The list has to name each text in the struct: a text field added to MetadataMusicRecord but
  // not here would leak its block.
  MetadataText* texts[] = {&music->album_name,   &music->album_name_key1,   &music->album_name_key2,
                           &music->artist,       &music->artist_key1,       &music->artist_key2,
                           &music->album_artist, &music->album_artist_key1, &music->album_artist_key2,
                           &music->genre,        &music->genre_key1,        &music->genre_key2};
  for (MetadataText* text : texts) FreeText(*text);
  std::free(music);
}

void FreeVideo(MetadataVideoRecord* video) {
  if (video == nullptr) return;
  FreeText(video->description);
  FreeText(video->copyright);
  FreeText(video->tarq_movie_profile);
  std::free(video);
}

void FreeIcon(MetadataIconRecord* icon) {
  if (icon == nullptr) return;
  FreeText(icon->path);
  std::free(icon);
}

// The date format's present flag stays 0: callers test its pointer.
bool WriteDateFormat(const char* format) {
  // The copy sets present to 1, so the flag is cleared after it. The format used for music and
  // photos has 29 characters and is stored with size 30.
  if (!MetadataCopyText(&g_result->date_format, format, static_cast<uint32_t>(std::strlen(format)))) return false;
  g_result->date_format.present = 0;
  return true;
}

bool IsPointerKind(int32_t kind) {
  return kind == METAGEN_VALUE_TEXT || kind == METAGEN_VALUE_BYTES || kind == METAGEN_VALUE_DATETIME;
}

// A cast of NaN or of a real outside the 64-bit range is undefined: saturate instead, NaN giving 0.
int64_t SaturatedInteger(double real) {
  if (std::isnan(real)) return 0;
  // A double holds both bounds exactly. 2^63 is one past the largest int64_t, hence >=; -2^63
  // still fits, hence < below. In between, the cast drops the fraction: -2.9 gives -2.
  if (real >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (real < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(real);
}

// The decoded value as a number; false when it holds none (a text or bytes).
bool NumberOf(const MetadataDecodedValue& value, int64_t* number) {
  switch (value.kind) {
    case METAGEN_VALUE_INTEGER: *number = value.integer; return true;
    case METAGEN_VALUE_REAL: *number = SaturatedInteger(value.real); return true;
    // A null value counts as the number 0, so a numeric field is stored as 0 and marked present
    // rather than left untouched.
    case METAGEN_VALUE_NULL: *number = 0; return true;
    default:
      if (IsPointerKind(value.kind)) return false;
      *number = 0;  // unknown types carry no value
      return true;
  }
}

// A number, a null value or a null pointer leaves the field as it was, including what an earlier
// row stored. With nonEmpty a zero-length text is skipped too; without it, that text is stored as
// a single zero byte with size 1.
void StoreText(MetadataText* field, const MetadataDecodedValue& value, bool nonEmpty) {
  if (!IsPointerKind(value.kind) || value.pointer == nullptr) return;
  if (nonEmpty && value.size < 1) return;
  MetadataCopyText(field, value.pointer, value.size);
}

void StoreInt32(MetadataInt32* field, const MetadataDecodedValue& value) {
  int64_t number = 0;
  if (!NumberOf(value, &number)) return;
  // Keeps the low 32 bits without a range check: 4294967301 (2^32 + 5) is stored as 5.
  field->value = static_cast<int32_t>(static_cast<uint32_t>(number));
  field->present = 1;
}

void StoreInt64(MetadataInt64* field, const MetadataDecodedValue& value, Rule rule) {
  int64_t number = 0;
  if (!NumberOf(value, &number)) return;
  if (rule == Rule::kInt32SignWidened) number = static_cast<int32_t>(static_cast<uint32_t>(number));
  if (rule == Rule::kInt32ZeroWidened) number = static_cast<uint32_t>(number);
  field->value = number;
  field->present = 1;
}

// Maps 2 to 1, 7 to 2 where sevenIsTwo is set, and other numbers to 0. Music passes false, so its
// 7 gives 0; photo and video pass true. A status mapped to 0 is still marked present.
void StoreStatus(const MetadataDecodedValue& value, bool sevenIsTwo) {
  int64_t number = 0;
  if (!NumberOf(value, &number)) return;
  uint32_t status = static_cast<uint32_t>(number);
  int32_t mapped = 0;
  if (status == 2) {
    mapped = 1;
  } else if (status == 7 && sevenIsTwo) {
    mapped = 2;
  }
  g_result->status.value = mapped;
  g_result->status.present = 1;
}

// Copies the collator's key into a malloc block, because the record's blocks are released with
// std::free while the key itself goes back through MetaGenFreeSortKey. A failed or empty key
// leaves the field and its present flag unchanged.
void StoreSortKey(MetadataText* field, int32_t language, const MetadataDecodedValue& value, bool article,
                  bool numeric) {
  uint8_t* key = nullptr;
  int keyLength = 0;
  // The size fits an int here: StoreKeyedText calls this only after MetadataCopyText has accepted
  // the text, which limits it to 2147483646 bytes.
  if (MetaGenMakeSortKey(language, static_cast<const char*>(value.pointer), static_cast<int>(value.size), &key,
                         &keyLength, article, numeric) != 0 ||
      key == nullptr) {
    return;
  }
  if (MetadataCopyBytes(field, key, static_cast<uint32_t>(keyLength))) field->present = 1;
  MetaGenFreeSortKey(key);
}

// A music text with its two keys: key 1 with the numeric option (and the article option where
// given), key 2 with both options off.
void StoreKeyedText(MetadataText* text, MetadataText* key1, MetadataText* key2, int32_t language,
                    const MetadataDecodedValue& value, bool article) {
  if (!IsPointerKind(value.kind) || value.pointer == nullptr || value.size < 1) return;
  if (!MetadataCopyText(text, value.pointer, value.size)) return;
  StoreSortKey(key1, language, value, article, true);
  StoreSortKey(key2, language, value, false, false);
}

// As MetadataColumnIs against each name in turn; the name's length is taken once and the first
// letter settles most known names without a compare.
template <size_t N>
int MatchColumn(const char* name, const char* const (&names)[N]) {
  if (name == nullptr) return -1;
  const size_t length = std::strlen(name);
  // Names are tried in table order, and a shortened name takes the first one it begins: in the
  // music table "album" gives album_name, not album_artist, and "s" gives status, not size. An
  // empty name gives index 0. Reordering a table therefore changes how short names resolve.
  for (size_t i = 0; i < N; ++i) {
    if (length == 0 || (names[i][0] == name[0] && std::strncmp(name, names[i], length) == 0)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

using ColumnSetter = uint32_t (*)(MetaGenContext*, const MetaGenColumn*, const MetadataDecodedValue&);

// Stops at the first column that fails to decode or store. The columns before it stay stored;
// nothing is rolled back.
uint32_t ApplyColumns(MetaGenContext* context, const MetaGenColumn* columns, uint32_t count, ColumnSetter setter) {
  for (uint32_t i = 0; i < count; ++i) {
    MetadataDecodedValue value;
    if (!MetadataDecodeValue(&columns[i], &value)) return METAGEN_E_INVALIDDATA;
    uint32_t code = setter(context, &columns[i], value);
    if (code != 0) return code;
  }
  return 0;
}

uint32_t PhotoSetter(MetaGenContext*, const MetaGenColumn* column, const MetadataDecodedValue& value) {
  return MetadataSetPhotoColumn(column, value);
}

uint32_t IconSetter(MetaGenContext*, const MetaGenColumn* column, const MetadataDecodedValue& value) {
  return MetadataSetIconColumn(column, value);
}

uint32_t VideoSetter(MetaGenContext*, const MetaGenColumn* column, const MetadataDecodedValue& value) {
  return MetadataSetVideoColumn(column, value);
}

bool TableIs(const char* table, const char* name) { return table != nullptr && std::strcmp(table, name) == 0; }

// A photo record holds no text blocks, so one free is enough. EnsureRecords needs a function
// taking the typed pointer, which std::free does not.
void FreePhoto(MetadataPhotoRecord* photo) { std::free(photo); }

// Creates, where absent, the content record with the date format and (withIcon) the icon record.
// When one cannot be made, the records this call created are freed again.
template <typename T>
bool EnsureRecords(T*& content, void (*freeContent)(T*), const char* dateFormat, bool withIcon) {
  bool newContent = false;
  if (content == nullptr) {
    content = NewRecord<T>();
    if (content == nullptr) return false;
    newContent = true;
    if (!WriteDateFormat(dateFormat)) {
      freeContent(content);
      content = nullptr;
      return false;
    }
  }
  if (withIcon && g_result->icon == nullptr) {
    g_result->icon = NewRecord<MetadataIconRecord>();
    if (g_result->icon == nullptr) {
      // Only a record made by this call is dropped; one from an earlier row holds data and stays.
      // content refers to the field in g_result, so nulling it keeps MetadataFreeResult from
      // freeing the block twice.
      if (newContent) {
        freeContent(content);
        content = nullptr;
      }
      return false;
    }
  }
  return true;
}

// A "tbl_Icon" row of a photo or a video.
uint32_t OnIconRow(const MetaGenColumn* columns, uint32_t count) {
  // The icon row may come before or after the content row. A video content row makes the icon
  // record itself, while a photo content row does not, so a photo has one only once an icon row
  // has arrived.
  if (g_result->icon == nullptr) {
    g_result->icon = NewRecord<MetadataIconRecord>();
    if (g_result->icon == nullptr) return METAGEN_E_OUTOFMEMORY;
  }
  return ApplyColumns(nullptr, columns, count, IconSetter);
}

}  // namespace

// The record stays owned here: the pointer is dead after MetadataFreeResult, and a sub-record in
// it is null until a matching row has made it.
MetadataResult* MetadataGetResult() { return g_result; }

void MetadataFreeResult() {
  if (g_result == nullptr) return;
  FreeText(g_result->date_format);
  FreeText(g_result->title);
  FreeText(g_result->created_time);
  FreeText(g_result->released_date);
  FreeMusic(g_result->music);
  FreePhoto(g_result->photo);
  FreeVideo(g_result->video);
  FreeIcon(g_result->icon);
  std::free(g_result);
  g_result = nullptr;
}

// For the text, bytes and datetime kinds the decoded value borrows column->data, so it lives only
// as long as the column's buffer; the setters copy from it.
bool MetadataDecodeValue(const MetaGenColumn* column, MetadataDecodedValue* value) {
  if (column == nullptr || value == nullptr) return false;
  *value = MetadataDecodedValue();
  value->kind = column->valueType;
  switch (column->valueType) {
    case METAGEN_VALUE_INTEGER:
      value->size = column->dataSize;
      // Sizes other than 4 and 8 decode as 0 without touching data. A 4-byte value is widened with
      // sign, so 0xFFFFFFFF gives -1.
      if (column->dataSize == 8 || column->dataSize == 4) {
        if (column->data == nullptr) return false;
        if (column->dataSize == 8) {
          std::memcpy(&value->integer, column->data, 8);
        } else {
          int32_t narrow = 0;
          std::memcpy(&narrow, column->data, 4);
          value->integer = narrow;
        }
      }
      return true;
    case METAGEN_VALUE_TEXT:
    case METAGEN_VALUE_BYTES:
    case METAGEN_VALUE_DATETIME:
      // Null data with size 0 is accepted and gives a null pointer, which StoreText skips;
      // non-null data with size 0 is an empty text.
      if (column->data == nullptr && column->dataSize != 0) return false;
      value->size = column->dataSize;
      value->pointer = column->data;
      return true;
    case METAGEN_VALUE_REAL:
      if (column->data == nullptr) return false;
      value->size = column->dataSize;
      if (column->dataSize == 8) {
        std::memcpy(&value->real, column->data, 8);
      } else if (column->dataSize >= 4) {
        float single = 0;
        std::memcpy(&single, column->data, 4);
        value->real = single;
      } else {
        return false;
      }
      return true;
    default: return true;  // null and unknown types: no value
  }
}

// "titl" matches "title", but "titles" does not, as its last letter meets the zero byte.
// MatchColumn applies the same rule and must change with it.
bool MetadataColumnIs(const char* columnName, const char* knownName) {
  if (columnName == nullptr || knownName == nullptr) return false;
  // strncmp stops at the known name's end: a column name longer than it never matches.
  return std::strncmp(columnName, knownName, std::strlen(columnName)) == 0;
}

bool MetadataCopyText(MetadataText* field, const void* bytes, uint32_t n) {
  // The limit leaves room for the zero byte: the largest n, 2147483646, gives size 2147483647, the
  // top of int32_t. Null bytes are fine when n is 0.
  if (field == nullptr || (bytes == nullptr && n != 0) || n == UINT32_MAX || n > INT32_MAX - 1) return false;
  // The new block is filled before the old one is freed, so a failed allocation leaves the field
  // intact.
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n) + 1));
  if (block == nullptr) return false;
  if (n != 0) std::memcpy(block, bytes, n);
  block[n] = 0;
  std::free(field->data);
  field->data = block;
  field->size = static_cast<int32_t>(n + 1);
  field->present = 1;
  return true;
}

bool MetadataCopyBytes(MetadataText* field, const void* bytes, uint32_t n) {
  // Unlike a text, a key has no zero byte and must not be empty. A negative key length from
  // StoreSortKey arrives here as a value above INT32_MAX and is refused. The present flag is left
  // to the caller.
  if (field == nullptr || bytes == nullptr || n == 0 || n > INT32_MAX) return false;
  auto* block = static_cast<uint8_t*>(std::malloc(n));
  if (block == nullptr) return false;
  std::memcpy(block, bytes, n);
  std::free(field->data);
  field->data = block;
  field->size = static_cast<int32_t>(n);
  return true;
}

uint32_t MetaGenOnResult(MetaGenContext* context, const char* table, const MetaGenColumn* columns, uint32_t count,
                         uint32_t*) {
  if (context == nullptr) return METAGEN_E_INVALIDARG;
  if (g_result == nullptr) {
    g_result = NewRecord<MetadataResult>();
    if (g_result == nullptr) return METAGEN_E_OUTOFMEMORY;
  }
  // The mask is compared whole: a value equal to none of the three kinds goes to default, which
  // drops the record, even one that earlier rows filled, and returns 0. An error from a handler
  // leaves the record in place.
  switch (context->kindMask) {
    case METAGEN_KIND_MUSIC: return MetadataOnMusicRow(context, table, columns, count);
    case METAGEN_KIND_PHOTO: return MetadataOnPhotoRow(table, columns, count);
    case METAGEN_KIND_VIDEO: return MetadataOnVideoRow(table, columns, count);
    default: MetadataFreeResult(); return 0;
  }
}

uint32_t MetadataOnMusicRow(MetaGenContext* context, const char* table, const MetaGenColumn* columns, uint32_t count) {
  if (columns == nullptr || g_result == nullptr) return METAGEN_E_INVALIDDATA;
  // Rows of other tables are ignored without error, so a result can exist while music is still
  // null.
  if (!TableIs(table, "tbl_Music")) return 0;
  if (!EnsureRecords(g_result->music, FreeMusic, kMetadataDateFormat, true)) return METAGEN_E_OUTOFMEMORY;
  return ApplyColumns(context, columns, count, MetadataSetMusicColumn);
}

uint32_t MetadataOnPhotoRow(const char* table, const MetaGenColumn* columns, uint32_t count) {
  if (columns == nullptr || g_result == nullptr) return METAGEN_E_INVALIDDATA;
  // Both tables feed the same photo record, so a field that both rows set keeps the later value.
  if (TableIs(table, "tbl_VPContent") || TableIs(table, "tbl_Photo")) {
    if (!EnsureRecords(g_result->photo, FreePhoto, kMetadataDateFormat, false)) return METAGEN_E_OUTOFMEMORY;
    return ApplyColumns(nullptr, columns, count, PhotoSetter);
  }
  return TableIs(table, "tbl_Icon") ? OnIconRow(columns, count) : 0;
}

uint32_t MetadataOnVideoRow(const char* table, const MetaGenColumn* columns, uint32_t count) {
  if (columns == nullptr || g_result == nullptr) return METAGEN_E_INVALIDDATA;
  if (TableIs(table, "tbl_VPContent") || TableIs(table, "tbl_Video")) {
    // Videos use the format with a space between date and time, where music and photos use a T.
    // The icon record is made along with the video record because video rows carry icon_ columns
    // and the setter refuses to run without it.
    if (!EnsureRecords(g_result->video, FreeVideo, kMetadataVideoDateFormat, true)) return METAGEN_E_OUTOFMEMORY;
    return ApplyColumns(nullptr, columns, count, VideoSetter);
  }
  return TableIs(table, "tbl_Icon") ? OnIconRow(columns, count) : 0;
}

uint32_t MetadataSetMusicColumn(MetaGenContext* context, const MetaGenColumn* column,
                                const MetadataDecodedValue& value) {
  if (g_result == nullptr || g_result->music == nullptr || g_result->icon == nullptr || column == nullptr) {
    return METAGEN_E_INVALIDDATA;
  }
  static const char* const kNames[] = {"title",       "album_name", "artist",       "album_artist",  "genre",
                                       "status",      "track_num",  "created_time", "released_date", "container_type",
                                       "codec_type",  "size",       "bitrate",      "duration",      "icon_path",
                                       "icon_offset", "icon_size",  "icon_width",   "icon_height",   "icon_codec_type"};
  MetadataMusicRecord* music = g_result->music;
  MetadataIconRecord* icon = g_result->icon;
  int32_t language = context != nullptr ? context->language : 1;
  // The case numbers are positions in kNames, so a name inserted in the middle shifts the cases
  // after it. Unmatched names are ignored without error.
  switch (MatchColumn(column->name, kNames)) {
    case 0: StoreText(&g_result->title, value, true); break;
    case 1:
      StoreKeyedText(&music->album_name, &music->album_name_key1, &music->album_name_key2, language, value, false);
      break;
    case 2: StoreKeyedText(&music->artist, &music->artist_key1, &music->artist_key2, language, value, true); break;
    case 3:
      StoreKeyedText(&music->album_artist, &music->album_artist_key1, &music->album_artist_key2, language, value, true);
      break;
    case 4: StoreKeyedText(&music->genre, &music->genre_key1, &music->genre_key2, language, value, false); break;
    case 5: StoreStatus(value, false); break;
    case 6: StoreInt32(&music->track_num, value); break;
    case 7: StoreText(&g_result->created_time, value, false); break;
    case 8: StoreText(&g_result->released_date, value, false); break;
    case 9: StoreInt32(&music->container_type, value); break;
    case 10: StoreInt32(&music->codec_type, value); break;
    case 11: StoreInt64(&g_result->size, value, Rule::kInt64); break;
    case 12: StoreInt32(&music->bitrate, value); break;
    case 13: StoreInt64(&music->duration, value, Rule::kInt64); break;
    case 14: StoreText(&icon->path, value, false); break;
    case 15: StoreInt64(&icon->offset, value, Rule::kInt64); break;
    case 16: StoreInt64(&icon->size, value, Rule::kInt64); break;
    case 17: StoreInt32(&icon->width, value); break;
    case 18: StoreInt32(&icon->height, value); break;
    case 19: StoreInt32(&icon->codec_type, value); break;
    default: break;
  }
  return 0;
}

uint32_t MetadataSetPhotoColumn(const MetaGenColumn* column, const MetadataDecodedValue& value) {
  if (g_result == nullptr || g_result->photo == nullptr || column == nullptr) return METAGEN_E_INVALIDDATA;
  static const char* const kNames[] = {"title", "status", "created_time", "codec_type",       "orientation_type",
                                       "width", "height", "size",         "rep_image_offset", "rep_image_size"};
  MetadataPhotoRecord* photo = g_result->photo;
  switch (MatchColumn(column->name, kNames)) {
    case 0: StoreText(&g_result->title, value, true); break;
    case 1: StoreStatus(value, true); break;
    case 2: StoreText(&g_result->created_time, value, false); break;
    case 3: StoreInt32(&photo->codec_type, value); break;
    case 4: StoreInt32(&photo->orientation_type, value); break;
    case 5: StoreInt32(&photo->width, value); break;
    case 6: StoreInt32(&photo->height, value); break;
    case 7: StoreInt64(&g_result->size, value, Rule::kInt64); break;
    case 8: StoreInt64(&photo->rep_image_offset, value, Rule::kInt32SignWidened); break;
    case 9: StoreInt64(&photo->rep_image_size, value, Rule::kInt32SignWidened); break;
    default: break;
  }
  return 0;
}

uint32_t MetadataSetIconColumn(const MetaGenColumn* column, const MetadataDecodedValue& value) {
  if (g_result == nullptr || g_result->icon == nullptr || column == nullptr) return METAGEN_E_INVALIDDATA;
  static const char* const kNames[] = {"path", "offset", "size", "width", "height", "orientation_type"};
  MetadataIconRecord* icon = g_result->icon;
  // In an icon row "size" is the icon's own size, separate from g_result->size, which the content
  // rows set. The icon_ columns of a video row fill these same path, offset, size, width and
  // height fields, so the later row wins.
  switch (MatchColumn(column->name, kNames)) {
    case 0: StoreText(&icon->path, value, false); break;
    case 1: StoreInt64(&icon->offset, value, Rule::kInt64); break;
    case 2: StoreInt64(&icon->size, value, Rule::kInt64); break;
    case 3: StoreInt32(&icon->width, value); break;
    case 4: StoreInt32(&icon->height, value); break;
    case 5: StoreInt32(&icon->orientation_type, value); break;
    default: break;
  }
  return 0;
}

uint32_t MetadataSetVideoColumn(const MetaGenColumn* column, const MetadataDecodedValue& value) {
  if (g_result == nullptr || g_result->video == nullptr || g_result->icon == nullptr || column == nullptr) {
    return METAGEN_E_INVALIDDATA;
  }
  static const char* const kNames[] = {
      "title",     "status",         "created_time",     "released_date",    "parental_level",   "width",
      "height",    "container_type", "video_codec_type", "audio_codec_type", "video_bitrate",    "audio_bitrate",
      "duration",  "size",           "description",      "copyright",        "icon_path",        "icon_offset",
      "icon_size", "icon_width",     "icon_height",      "icon_codec_type",  "orientation_type", "tarq_movie_profile"};
  MetadataVideoRecord* video = g_result->video;
  MetadataIconRecord* icon = g_result->icon;
  switch (MatchColumn(column->name, kNames)) {
    case 0: StoreText(&g_result->title, value, true); break;
    case 1: StoreStatus(value, true); break;
    case 2: StoreText(&g_result->created_time, value, false); break;
    case 3: StoreText(&g_result->released_date, value, false); break;
    case 4: StoreInt32(&video->parental_level, value); break;
    case 5: StoreInt32(&video->width, value); break;
    case 6: StoreInt32(&video->height, value); break;
    case 7: StoreInt32(&video->container_type, value); break;
    case 8: StoreInt32(&video->video_codec_type, value); break;
    case 9: StoreInt32(&video->audio_codec_type, value); break;
    case 10: StoreInt32(&video->video_bitrate, value); break;
    case 11: StoreInt32(&video->audio_bitrate, value); break;
    // Zero widening keeps large durations positive: a 4-byte column holding 0xF0000000 decodes as
    // a negative number but is stored as 4026531840.
    case 12: StoreInt64(&video->duration, value, Rule::kInt32ZeroWidened); break;
    case 13: StoreInt64(&g_result->size, value, Rule::kInt64); break;
    case 14: StoreText(&video->description, value, false); break;
    case 15: StoreText(&video->copyright, value, false); break;
    case 16: StoreText(&icon->path, value, false); break;
    case 17: StoreInt64(&icon->offset, value, Rule::kInt64); break;
    case 18: StoreInt64(&icon->size, value, Rule::kInt64); break;
    case 19: StoreInt32(&icon->width, value); break;
    case 20: StoreInt32(&icon->height, value); break;
    case 21: StoreInt32(&icon->codec_type, value); break;
    case 22:
      // One column fills both the video's and the icon's orientation. A later tbl_Icon row can
      // still overwrite the icon's.
      StoreInt32(&video->orientation_type, value);
      StoreInt32(&icon->orientation_type, value);
      break;
    case 23: StoreText(&video->tarq_movie_profile, value, false); break;
    default: break;
  }
  return 0;
}
