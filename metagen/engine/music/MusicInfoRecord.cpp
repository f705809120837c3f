/*
 * Supplies what the music promoters share: buffered file reading, path and text helpers for the
 * music record, and the step that turns a record into a tbl_Music row. MusicPromoterRun calls a
 * format's parser, then MusicEmitRow, which fills gaps from the tag fallback, shortens the texts
 * and calls the emit callback. PromoterCommonFileIF keeps a logical position apart from the real
 * file offset, so a seek does no file access until the next read. MusicPromoterRun and
 * MusicEmitRow both catch std::bad_alloc.
 */
#include "music/MusicInfoRecord.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "SysIoText.h"
#include "music/MusicTagFallback.h"

namespace {

// Counted in UTF-16 units, so a character stored as a surrogate pair uses two.
constexpr size_t kMusicTextUnits = 100;
constexpr uint32_t kMusicColumnRoom = 50;
// Must equal the number of row calls in MusicEmitRow and stay within kMusicColumnRoom, since the
// builder writes wherever its count points.
constexpr uint32_t kMusicColumnCount = 29;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Setting bit 0x20 folds ASCII capitals to lower case, so AAC matches, and so does a longer
// extension such as aacp.
bool StartsWithAacIgnoringCase(const std::string& extension) {
  if (extension.size() < 3) return false;
  return (extension[0] | 0x20) == 'a' && (extension[1] | 0x20) == 'a' && (extension[2] | 0x20) == 'c';
}

// Columns hold pointers into the caller's values, not copies, so each string and integer passed in
// has to live until emit returns. Derived values such as the duration therefore sit in named
// locals.
struct MusicRowBuilder {
  MetaGenColumn* columns = nullptr;
  uint32_t count = 0;

  void Text(const char* name, const std::string& value, uint8_t flag = 0) {
    MetaGenColumn& column = columns[count++];
    column.flag = flag;
    column.valueType = METAGEN_VALUE_TEXT;
    column.name = name;
    column.data = value.data();
    column.dataSize = static_cast<uint32_t>(value.size());
  }
  void DateTime(const char* name) {
    MetaGenColumn& column = columns[count++];
    column.valueType = METAGEN_VALUE_DATETIME;
    column.name = name;
    column.data = "";
    column.dataSize = 0;
  }
  void Integer(const char* name, const void* value, uint32_t width) {
    MetaGenColumn& column = columns[count++];
    column.valueType = METAGEN_VALUE_INTEGER;
    column.name = name;
    column.data = value;
    column.dataSize = width;
  }
};

}  // namespace

// Splits at the last slash: /music/a.mp3 gives /music and a.mp3. An empty path changes nothing,
// and a path with no slash leaves directoryPart as it was.
void MusicInfoRecord::SplitPath(const std::string& path) {
  if (path.empty()) return;
  sourcePath = path;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    namePart = path;
    return;
  }
  directoryPart = path.substr(0, slash);
  namePart = path.substr(slash + 1);
}

void MusicInfoRecord::FinishFromPath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  if (title.empty()) {
    size_t dot = fileName.rfind('.');
    title = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    titleFromName = 1;
  }
  SplitPath(path);
  int64_t size = 0;
  if (QueryPathSize(path.c_str(), &size)) fileSize = size < 0 ? 0 : size;
}

PromoterCommonFileIF::~PromoterCommonFileIF() {
  if (file_) file_->Close();
}

bool PromoterCommonFileIF::AllocateBuffer() {
  buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
  return buffer_ != nullptr;
}

// Returns 0 on success, 1 for a null path, 2 when the open fails and 3 when memory runs out. The
// object can be reused: a file still open is closed first.
uint32_t PromoterCommonFileIF::Open(const char* path) {
  if (file_) {
    file_->Close();
    file_.reset();
  }
  if (path == nullptr) return 1;
  file_.reset(new (std::nothrow) SysIoLockedFile());
  if (!file_) return 3;
  SysIoOpenRequest request;
  request.kind = 1;
  request.path = path;
  request.access = SYSIO_ACCESS_READ;
  request.permissionMode = 0x200;
  if (file_->Open(request) < 0) {
    file_.reset();
    return 2;
  }
  // Copying the path may throw; the new file is then closed again, so the object does not stay
  // open without its path_.
  try {
    path_ = path;
  } catch (const std::bad_alloc&) {
    file_->Close();
    file_.reset();
    return 3;
  }
  position_ = 0;
  physical_ = 0;
  // An empty window keeps the next read from being served with bytes of the previous file.
  windowLength_ = 0;
  const int64_t size = file_->Size();
  openSize_ = size < 0 ? 0 : static_cast<uint64_t>(size);
  return 0;
}

uint32_t PromoterCommonFileIF::Close() {
  if (!file_) return 4;
  int32_t code = file_->Close();
  // A failed close keeps file_, so the caller can try again and the destructor will too.
  if (code < 0) return static_cast<uint32_t>(code);
  file_.reset();
  path_.clear();
  position_ = 0;
  return 0;
}

// Moves the real offset only when it differs from the wanted one, so sequential reads need no
// seek. The loop gathers short reads; reaching the end of the file is success with got below
// count.
bool PromoterCommonFileIF::ReadAt(uint64_t offset, void* destination, uint32_t count, uint32_t* got) {
  *got = 0;
  if (physical_ != offset) {
    int64_t moved = file_->Seek(static_cast<int64_t>(offset), SEEK_SET);
    if (moved < 0) return false;
    physical_ = static_cast<uint64_t>(moved);
  }
  uint8_t* out = static_cast<uint8_t*>(destination);
  while (*got < count) {
    int32_t read = file_->Read(out + *got, count - *got);
    if (read < 0) return false;
    if (read == 0) break;
    *got += static_cast<uint32_t>(read);
    physical_ += static_cast<uint32_t>(read);
  }
  return true;
}

uint32_t PromoterCommonFileIF::Read(uint32_t count, void* destination, uint32_t* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (!file_) return 4;
  uint32_t got = 0;
  // Large requests go straight into the caller's memory and leave the window as it is.
  if (count >= kWindowSize) {
    if (!ReadAt(position_, destination, count, &got)) return 2;
  } else {
    // The whole request must lie in the window. With 500 bytes held from 1000, a read of 100 at
    // 1300 ends at 400 and is served; 100 at 1450 would end at 550, so the window is refilled from
    // 1450.
    const bool inside = position_ >= windowStart_ && position_ - windowStart_ + count <= windowLength_;
    if (!inside) {
      if (!window_) {
        window_.reset(new (std::nothrow) uint8_t[kWindowSize]);
        if (!window_) return 2;
      }
      windowLength_ = 0;
      if (!ReadAt(position_, window_.get(), kWindowSize, &windowLength_)) return 2;
      windowStart_ = position_;
    }
    // Near the end of the file the window can hold less than was asked for; the read is cut short
    // but still returns 0, which is why ReadExact compares the count.
    const uint64_t available = windowStart_ + windowLength_ > position_ ? windowStart_ + windowLength_ - position_ : 0;
    got = static_cast<uint32_t>(available < count ? available : count);
    if (got != 0) std::memcpy(destination, window_.get() + (position_ - windowStart_), got);
  }
  position_ += got;
  if (bytesRead != nullptr) *bytesRead = got;
  return 0;
}

bool PromoterCommonFileIF::ReadExact(uint32_t count, void* destination) {
  uint32_t got = 0;
  return Read(count, destination, &got) == 0 && got == count;
}

// Only sets position_; the next ReadAt moves the file itself. SEEK_END counts from the size taken
// at open: -128 in a 5000-byte file gives 4872, while in a 100-byte file the result would be
// negative, so it returns 4 and the position stays. A position past the end is accepted.
uint32_t PromoterCommonFileIF::Seek(int64_t offset, int origin, uint64_t* newPosition) {
  if (!file_) return 4;
  int64_t base = origin == SEEK_SET   ? 0
                 : origin == SEEK_CUR ? static_cast<int64_t>(position_)
                 : origin == SEEK_END ? static_cast<int64_t>(openSize_)
                                      : -1;
  if (base < 0) return 4;
  // The limit is tested before adding, because signed overflow is undefined.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return 4;
  position_ = static_cast<uint64_t>(base + offset);
  if (newPosition != nullptr) *newPosition = position_;
  return 0;
}

// Asks by path rather than through the open file, and leaves fileSize_ at 0 on failure.
uint32_t PromoterCommonFileIF::QuerySize() {
  fileSize_ = 0;
  int64_t size = 0;
  if (path_.empty() || !QueryPathSize(path_.c_str(), &size)) return 1;
  fileSize_ = static_cast<uint64_t>(size < 0 ? 0 : size);
  return 0;
}

// Leaves the caller's size untouched when it returns false.
bool QueryPathSize(const char* path, int64_t* size) {
  SysIoStatRecord record;
  if (path == nullptr || SysIoStatPath(path, &record) != 0) return false;
  *size = static_cast<int64_t>(record.size);
  return true;
}

// Works on UTF-16 so that the cut cannot fall inside a UTF-8 sequence. Text that fails to convert
// in either direction comes back empty.
std::string MusicLimitText(const std::string& text) {
  std::u16string wide;
  if (!SysIoCodePageToWide(1, text.data(), text.size(), wide)) return std::string();
  if (wide.size() > kMusicTextUnits) {
    size_t keep = kMusicTextUnits;
    // If unit 99, the last one kept, opens a pair, the text is cut to 99 units.
    if (IsHighSurrogate(wide[keep - 1])) --keep;  // never half a pair
    wide.resize(keep);
  }
  size_t nul = wide.find(u'\0');
  if (nul != std::u16string::npos) wide.resize(nul);
  std::string out;
  if (SysIoWideToUtf8(wide.c_str(), out) < 0) return std::string();
  return out;
}

// Values the parser found win; an empty string or a zero counts as not found. The exception is a
// title made from the file name, which gives way to a fallback title if there is one.
void MusicMergeFallback(MusicInfoRecord* record, const MusicTagFallback& fallback) {
  if (record->title.empty() || (record->titleFromName == 1 && !fallback.title.empty())) {
    record->title = fallback.title;
  }
  if (record->artist.empty()) record->artist = fallback.artist;
  if (record->albumName.empty()) record->albumName = fallback.album;
  if (record->genre.empty()) record->genre = fallback.genre;
  if (record->releasedDate.empty()) record->releasedDate = fallback.year;
  if (record->trackNumber == 0) record->trackNumber = fallback.trackNumber;
  if (record->iconOffset == 0) record->iconOffset = static_cast<uint64_t>(fallback.pictureOffset);
  if (record->iconSize == 0) record->iconSize = fallback.pictureSize;
  if (record->iconCodec == 0) record->iconCodec = fallback.pictureCodec;
  if (record->iconWidth == 0) record->iconWidth = fallback.pictureWidth;
  if (record->iconHeight == 0) record->iconHeight = fallback.pictureHeight;
  if (record->iconPath.empty() && !fallback.picturePath.empty()) record->iconPath = fallback.picturePath;
}

// Reads the number at the front and ignores the rest, so 7/12 gives 7; text with no leading number
// gives 0. The range checks matter where long is wider than 32 bits.
int32_t MusicLeadingNumber(const std::string& text) {
  errno = 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

uint32_t MusicEmitRow(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                      MusicInfoRecord* record) {
  if (context == nullptr || cancelPoll == nullptr || emit == nullptr || record == nullptr) {
    return METAGEN_E_INVALIDARG;
  }
  try {
    std::string contentPath = record->namePart;
    // A file parsed without error is still marked failed when its extension starts with aac.
    if (record->status == kMusicStatusParsed) {
      size_t dot = contentPath.rfind('.');
      if (dot != std::string::npos && StartsWithAacIgnoringCase(contentPath.substr(dot + 1))) {
        record->status = kMusicStatusFailed;
      }
    }
    // The fallback gets the whole path: the name part alone would not open.
    MusicTagFallback fallback;
    MusicTagFallbackRead(record->sourcePath, &fallback);
    MusicMergeFallback(record, fallback);

    // Done after the merge, so that an artist from the fallback fills both fields as well.
    if (record->albumArtist.empty()) record->albumArtist = record->artist;
    if (record->artist.empty()) record->artist = record->albumArtist;
    record->title = MusicLimitText(record->title);
    record->artist = MusicLimitText(record->artist);
    record->albumName = MusicLimitText(record->albumName);
    record->albumArtist = MusicLimitText(record->albumArtist);
    record->releasedDate = MusicLimitText(record->releasedDate);
    record->genre = MusicLimitText(record->genre);

    std::unique_ptr<MetaGenColumn[]> columns(new (std::nothrow) MetaGenColumn[kMusicColumnRoom]);
    if (!columns) return METAGEN_E_INVALIDDATA;
    // The column is four bytes wide, so the duration is narrowed into a local that outlives the
    // emit call.
    const uint32_t duration = static_cast<uint32_t>(record->duration);
    // Gives 1 when there is picture data but no picture path, and -1 otherwise, including when no
    // picture was found.
    const int32_t iconDataType = record->iconPath.empty() && record->iconSize != 0 ? 1 : -1;
    const int32_t analyzed = fallback.analysed != 0 ? 2 : 1;
    const std::string empty;
    MusicRowBuilder row{columns.get(), 0};
    row.Text("title", record->title);
    row.Text("album_name", record->albumName);
    row.Text("artist", record->artist);
    row.Text("album_artist", record->albumArtist);
    row.Text("content_path", contentPath, 1);
    row.Text("released_date", record->releasedDate);
    row.Text("genre", record->genre);
    row.Integer("track_num", &record->trackNumber, 4);
    row.Integer("disc_num", &record->discNumber, 4);
    row.Integer("codec_type", &record->codecType, 4);
    row.Integer("container_type", &record->containerType, 4);
    row.Integer("bitrate", &record->bitRate, 4);
    row.Integer("sampling_rate", &record->samplingRate, 4);
    row.Integer("channel_type", &record->channelType, 4);
    row.Integer("duration", &duration, 4);
    row.Integer("status", &record->status, 4);
    row.Integer("size", &record->fileSize, 8);
    row.Integer("icon_width", &record->iconWidth, 4);
    row.Integer("icon_height", &record->iconHeight, 4);
    row.Integer("icon_size", &record->iconSize, 8);
    row.Integer("icon_offset", &record->iconOffset, 8);
    row.Integer("icon_codec_type", &record->iconCodec, 4);
    row.Integer("icon_data_type", &iconDataType, 4);
    row.Text("icon_path", record->iconPath);
    row.DateTime("created_time");
    row.DateTime("last_updated_time");
    row.DateTime("imported_time");
    row.Integer("beat_per_minutes", &fallback.tempo, 4);
    row.Integer("analyzed", &analyzed, 4);
    if (context->flag == nullptr) return METAGEN_E_INVALIDDATA;
    uint32_t reply[2] = {0, 0};
    return emit(context, "tbl_Music", columns.get(), kMusicColumnCount, reply) != 0 ? METAGEN_E_INVALIDDATA : 0;
  } catch (const std::bad_alloc&) {
    return METAGEN_E_INVALIDDATA;
  }
}

// An outcome of kUnsupported ends the run without a row. The other outcomes go on to MusicEmitRow,
// and a null file or path does too, with failed status. From there the result is 0 even if no row
// could be emitted or memory ran out.
uint32_t MusicPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                          MetaGenFileRecord* file, MusicParseFile parse) {
  try {
    MusicInfoRecord record;
    if (file == nullptr || file->path == nullptr) {
      record.status = kMusicStatusFailed;
    } else {
      const MusicParseOutcome outcome = parse(file->path, &record);
      if (outcome == MusicParseOutcome::kUnsupported) return METAGEN_E_UNSUPPORTED;
      if (outcome == MusicParseOutcome::kFailed) record.status = kMusicStatusFailed;
      // Sets the path parts whatever the parser did with them; content_path is taken from namePart
      // and the fallback opens sourcePath.
      record.SplitPath(file->path);
    }
    MusicEmitRow(context, cancelPoll, emit, &record);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
