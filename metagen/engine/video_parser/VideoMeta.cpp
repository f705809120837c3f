// The metadata reader: the maker's movie-level MTDT entries, their thumbnail tables
// in the MTSM/MTSD boxes, the thumbnail track, and sidecar pictures beside the video.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "SysIoFile.h"
#include "video_parser/VideoParser.h"

namespace video_parser {

namespace {

// Kinds this reader treats specially. The payloads of kinds 13 and 2564 are turned to host order
// while loading; other kinds keep the file's byte order.
constexpr uint32_t kKindTitle = 1;
constexpr uint32_t kKindMarks = 13;
constexpr uint32_t kKindThumbnails = 2564;

// Folds the stored encoding into a class from 0 to 4; 257 becomes 3 and anything not listed
// becomes 4. The entry's bytes aren't touched.
uint32_t EncodingClass(uint16_t encoding) {
  switch (encoding) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 257: return 3;
    default: return 4;
  }
}

// The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an int, would
// run into the sign bit.
uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// These write through memcpy because the target is a byte pointer with no promise of alignment.
void StoreHost32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, 4); }
void StoreHost16(uint8_t* p, uint16_t value) { std::memcpy(p, &value, 2); }

// Converts mark lists to host order in place; any field past the end is malformed.
uint32_t ConvertMarks(uint8_t* data, uint32_t size) {
  // The layout is a zero byte, a group count at offset 2, then for each group a 16-byte header and
  // its marks of 4 bytes each. One group with three marks takes 4 + 16 + 12 = 32 bytes.
  if (size < 2 || data[0] != 0) return VP_E_NOTSUPPORTED;
  if (size < 4) return VP_E_BUFFER;
  uint16_t groups = static_cast<uint16_t>((data[2] << 8) | data[3]);
  StoreHost16(data + 2, groups);
  // A 64-bit offset keeps the bounds checks below from wrapping, however large the counts are.
  uint64_t at = 4;
  for (uint32_t g = 0; g < groups; ++g) {
    if (at + 16 > size) return VP_E_BUFFER;
    StoreHost32(data + at, LoadBE32(data + at));
    StoreHost32(data + at + 8, LoadBE32(data + at + 8));
    // The count is taken from the file's bytes before StoreHost16 overwrites them in host order.
    uint16_t count = static_cast<uint16_t>((data[at + 12] << 8) | data[at + 13]);
    StoreHost16(data + at + 12, count);
    at += 16;
    // GetMarkCount later walks the same layout without bounds checks of its own and relies on this
    // one. An entry that fails here is half converted, so it must be dropped, as LoadEntries does.
    if (at + 4ull * count > size) return VP_E_BUFFER;
    for (uint32_t i = 0; i < count; ++i, at += 4) StoreHost32(data + at, LoadBE32(data + at));
  }
  return 0;
}

// The table has a 12-byte header, with a mode word at 0 and an item count at 8, followed by items
// of 12 bytes. Two items need 12 + 24 = 36 bytes. FitThumbnail and GetThumbnailReference read both
// header words back with HostWord.
uint32_t ConvertThumbnailTable(uint8_t* data, uint32_t size) {
  if (size < 8) return VP_E_BUFFER;
  StoreHost32(data, LoadBE32(data));
  if (size < 12) return VP_E_BUFFER;
  uint32_t count = LoadBE32(data + 8);
  StoreHost32(data + 8, count);
  // The 12ull makes the product 64 bits wide, so a huge count can't wrap round to a small size and
  // pass.
  if (12 + 12ull * count > size) return VP_E_BUFFER;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* item = data + 12 + 12 * i;
    StoreHost32(item, LoadBE32(item));
    StoreHost32(item + 4, LoadBE32(item + 4));
  }
  return 0;
}

// Reads a word that was already converted to host order; on bytes still in file order it would
// give a swapped value on little-endian machines.
uint32_t HostWord(const uint8_t* p) {
  uint32_t value = 0;
  std::memcpy(&value, p, 4);
  return value;
}

// Answers metadata queries from entries copied out of the movie at Init. It owns those copies
// until Term, while source_ and content_ are borrowed and must outlive their use here. With maker_
// false no entries are loaded, and the sole thumbnail is a sidecar picture.
class cVideoMeta : public iVideoMeta {
 public:
  cVideoMeta(VideoMp4Source* source, bool maker) : source_(source), maker_(maker) {}
  ~cVideoMeta() override { Term(); }

  // Entries that can't be loaded don't make Init fail; they are just absent later. A second Init
  // without Term in between would append the entries again.
  uint32_t Init() override {
    if (source_ == nullptr) return VP_E_NOSOURCE;
    path_ = std::make_unique<cVideoPath>(source_->path);
    if (maker_) LoadEntries();
    return 0;
  }
  uint32_t Term() override {
    // The list holds raw malloc pointers, so each block is freed before the list is cleared. The
    // destructor may call Term again, as the list is then empty.
    for (VideoMtdtEntry& entry : entries_) std::free(entry.data);
    entries_.clear();
    marks_.clear();
    path_.reset();
    hasSidecar_ = false;
    return 0;
  }
  uint32_t GetText(uint32_t language, uint32_t capacity, uint32_t fallback, uint32_t* outLanguage,
                   void* buffer) override;
  uint32_t GetMarkCount(uint32_t* groupId, uint32_t* count) override;
  uint32_t GetMarks(uint32_t* groupId, uint32_t* count, uint32_t* values) override;
  uint32_t GetThumbnailByLanguage(uint32_t language, uint32_t fallback, VideoThumbnailRecord* out) override;
  uint32_t GetThumbnail(uint32_t index, VideoThumbnailRecord* out) override;
  uint32_t GetThumbnailReference(uint32_t index, VideoThumbnailRecord* out) override;
  // Here index counts single table items of any picture size, unlike ReadThumbnail, where it
  // counts entries that have a fitting picture.
  uint32_t ReadThumbnailReference(uint32_t index, uint32_t capacity, void* buffer) override {
    if (!maker_) return VP_E_NOTSUPPORTED;
    VideoThumbnailRecord record;
    uint32_t code = GetThumbnailReference(index, &record);
    return code != 0 ? code : ReadRecord(record, capacity, buffer);
  }
  uint32_t ReadThumbnailByLanguage(uint32_t language, uint32_t fallback, uint32_t capacity, void* buffer) override {
    // Without the maker's entries there are no languages to match, so a nonzero fallback accepts
    // the one sidecar picture and a strict request finds nothing.
    if (!maker_) return fallback != 0 ? ReadThumbnail(0, capacity, buffer) : VP_E_NOTFOUND;
    VideoThumbnailRecord record;
    uint32_t code = GetThumbnailByLanguage(language, fallback, &record);
    return code != 0 ? code : ReadRecord(record, capacity, buffer);
  }
  uint32_t ReadThumbnail(uint32_t index, uint32_t capacity, void* buffer) override {
    VideoThumbnailRecord record;
    uint32_t code = GetThumbnail(index, &record);
    return code != 0 ? code : ReadRecord(record, capacity, buffer);
  }
  uint32_t GetEntrySizeByLanguage(uint32_t kind, uint32_t language, uint32_t fallback, uint32_t* size) override {
    if (!maker_) return VP_E_NOTFOUND;
    if (size == nullptr) return VP_E_INVALIDARG;
    const VideoMtdtEntry* entry = FindByLanguage(kind, language, fallback);
    if (entry == nullptr) return VP_E_NOTFOUND;
    *size = entry->size;
    return 0;
  }
  uint32_t GetEntrySize(uint32_t kind, uint32_t index, uint32_t* size) override {
    if (!maker_) return VP_E_NOTFOUND;
    if (size == nullptr) return VP_E_INVALIDARG;
    const VideoMtdtEntry* entry = FindByNumber(kind, index);
    if (entry == nullptr) return VP_E_NOTFOUND;
    *size = entry->size;
    return 0;
  }
  uint32_t CopyEntryByLanguage(uint32_t kind, uint32_t language, uint32_t fallback, uint32_t capacity,
                               VideoMtdtEntry* out) override {
    if (!maker_) return VP_E_NOTFOUND;
    return Copy(FindByLanguage(kind, language, fallback), capacity, out);
  }
  uint32_t CopyEntry(uint32_t kind, uint32_t index, uint32_t capacity, VideoMtdtEntry* out) override {
    if (!maker_) return VP_E_NOTFOUND;
    return Copy(FindByNumber(kind, index), capacity, out);
  }
  uint32_t SetContent(iVideoContent* content) override {
    content_ = content;
    return 0;
  }
  uint32_t GetKind11Value(uint32_t* value) override { return FirstValue(11, 2, value); }
  // The number is the width in bytes: season and episode are read as 4-byte big-endian values,
  // kind 11 as 2 bytes.
  uint32_t GetSeasonNumber(uint32_t* value) override { return FirstValue(2570, 4, value); }
  uint32_t GetEpisodeNumber(uint32_t* value) override { return FirstValue(2571, 4, value); }

 private:
  void LoadEntries();
  // The index is zero-based among entries of the same kind. It drops only on a kind match, because
  // && skips the decrement otherwise, so index 1 returns the second entry of that kind.
  const VideoMtdtEntry* FindByNumber(uint32_t kind, uint32_t index) const {
    for (const VideoMtdtEntry& entry : entries_) {
      if (entry.kind == kind && index-- == 0) return &entry;
    }
    return nullptr;
  }
  // Without fallback the first exact match is returned or nothing. With fallback an exact match
  // scores 2, language 2 scores 1 and others 0, so null is returned only if the kind is absent.
  const VideoMtdtEntry* FindByLanguage(uint32_t kind, uint32_t language, uint32_t fallback) const {
    const VideoMtdtEntry* best = nullptr;
    int bestScore = -1;
    for (const VideoMtdtEntry& entry : entries_) {
      if (entry.kind != kind) continue;
      if (!fallback) {
        if (entry.language == language) return &entry;
        continue;
      }
      int score = entry.language == language ? 2 : (entry.language == 2 ? 1 : 0);
      // The strict comparison keeps the earliest entry among equal scores.
      if (score > bestScore) {
        best = &entry;
        bestScore = score;
      }
    }
    return best;
  }
  // The caller sets out->data and capacity beforehand. A short buffer gets what fits: with
  // capacity 10 and a 16-byte entry, 10 bytes are copied, out->size says 16 and VP_E_BUFFER is
  // returned. Capacity 0 with a null buffer thus asks for the size.
  uint32_t Copy(const VideoMtdtEntry* entry, uint32_t capacity, VideoMtdtEntry* out) const {
    if (out == nullptr) return VP_E_INVALIDARG;
    if (entry == nullptr) return VP_E_NOTFOUND;
    // Assigning the whole entry would replace the caller's pointer with the internal one, so the
    // pointer is saved and put back.
    uint8_t* buffer = out->data;
    *out = *entry;
    out->data = buffer;
    uint32_t count = std::min(capacity, entry->size);
    if (count > 0 && buffer == nullptr) return VP_E_INVALIDARG;
    if (count > 0) std::memcpy(buffer, entry->data, count);
    return capacity < entry->size ? VP_E_BUFFER : 0;
  }
  // Builds a big-endian number from the first entry of the kind: with width 2, the bytes 01 02
  // give 258.
  uint32_t FirstValue(uint32_t kind, uint32_t width, uint32_t* value) const {
    if (!maker_) return VP_E_NOTFOUND;
    if (value == nullptr) return VP_E_INVALIDARG;
    const VideoMtdtEntry* entry = FindByNumber(kind, 0);
    if (entry == nullptr) return VP_E_NOTFOUND;
    // Bytes the entry lacks read as 0.
    uint32_t result = 0;
    for (uint32_t i = 0; i < width; ++i) result = (result << 8) | (i < entry->size ? entry->data[i] : 0);
    *value = result;
    return 0;
  }
  uint32_t FitThumbnail(const VideoMtdtEntry& entry, VideoThumbnailRecord* out);
  uint32_t ResolveItem(const VideoMtdtEntry& entry, uint32_t item, VideoThumbnailRecord* out, uint32_t* width,
                       uint32_t* height);
  uint32_t SubVideoThumbnail(VideoThumbnailRecord* out);
  uint32_t SidecarThumbnail(VideoThumbnailRecord* out);
  uint32_t VideoPathInto(VideoThumbnailRecord* out) {
    const char* full = path_ == nullptr ? nullptr : path_->GetFullPath();
    // Using >= leaves room for the terminating zero that strcpy writes.
    if (full == nullptr || std::strlen(full) >= sizeof(out->path)) return VP_E_NOSOURCE;
    std::strcpy(out->path, full);
    return 0;
  }
  // The whole picture must fit, so nothing is read into a buffer that is too small. The file is
  // opened by the path in the record, which may be the video or a sidecar.
  uint32_t ReadRecord(const VideoThumbnailRecord& record, uint32_t capacity, void* buffer) {
    if (buffer == nullptr || capacity < record.size) return VP_E_BUFFER;
    return VideoReadFileRange(record.path, record.offset, record.size, buffer) == 0 ? 0 : VP_E_FILE;
  }
  uint32_t Deliver(const VideoThumbnailRecord& record, VideoThumbnailRecord* out) {
    last_ = record;
    if (out != nullptr) *out = record;
    return 0;
  }

  VideoMp4Source* source_;
  bool maker_;
  iVideoContent* content_ = nullptr;
  // Null before Init and after Term; the thumbnail getters then report VP_E_NOSOURCE.
  std::unique_ptr<cVideoPath> path_;
  // Kept in file order, which the zero-based indexes depend on. The Find methods return pointers
  // into this list, so they last only while it is unchanged.
  std::vector<VideoMtdtEntry> entries_;
  // One group's marks; when not empty, the first is 0.
  std::vector<uint32_t> marks_;
  bool hasMarks_ = false;
  VideoThumbnailRecord last_;
  // Meaningful only while hasSidecar_ is true.
  VideoThumbnailRecord sidecar_;
  bool hasSidecar_ = false;
};

void cVideoMeta::LoadEntries() {
  Mp4DemuxMovie* movie = source_->GetMovie();
  Mp4DemuxMtdt* mtdt = source_->GetMtdt(0);
  uint32_t count = 0;
  if (movie == nullptr || mtdt == nullptr || Mp4DemuxGetMtdtEntryCount(movie, mtdt, &count) != 0) return;
  // The demuxer numbers entries from 1. The number is stored in the entry because ResolveItem
  // needs it, and skipped entries make it differ from the position in entries_.
  for (uint32_t n = 1; n <= count; ++n) {
    Mp4DemuxMtdtEntryInfo info{};
    // Failing to describe an entry ends the loading and keeps those already stored, whereas
    // unreadable or malformed data further down skips just that entry.
    if (Mp4DemuxGetMtdtEntryInfo(movie, mtdt, n, &info) != 0) return;
    VideoMtdtEntry entry;
    entry.number = n;
    entry.kind = info.type;
    entry.language = static_cast<uint32_t>(VideoLanguageIdOf(info.language));
    entry.code = info.language;
    entry.encoding = EncodingClass(info.encoding);
    entry.flag = info.languageFlag != 0 ? 1 : 0;
    entry.size = info.valueSize;
    // Asking for at least one byte means a null result can only be a failed allocation, since
    // malloc(0) may return null as well.
    entry.data = static_cast<uint8_t*>(std::malloc(std::max<uint32_t>(info.valueSize, 1)));
    if (entry.data == nullptr) return;
    uint32_t code = info.valueSize == 0 ? 0 : Mp4DemuxGetMtdtEntryData(movie, mtdt, n, info.valueSize, entry.data);
    // Conversion happens before the entry is stored, so entries of these two kinds have passed
    // their bounds checks once they are in the list. An empty one fails here and is dropped.
    if (code == 0 && entry.kind == kKindMarks) code = ConvertMarks(entry.data, entry.size);
    if (code == 0 && entry.kind == kKindThumbnails) code = ConvertThumbnailTable(entry.data, entry.size);
    if (code != 0) {
      std::free(entry.data);
      continue;
    }
    // From here on the list owns the data block, and Term frees it.
    entries_.push_back(entry);
  }
}

uint32_t cVideoMeta::GetText(uint32_t language, uint32_t capacity, uint32_t fallback, uint32_t* outLanguage,
                             void* buffer) {
  if (!maker_) return VP_E_NOTFOUND;
  if (buffer == nullptr || outLanguage == nullptr) return VP_E_INVALIDARG;
  // Clearing first gives the text its ending zeros, but only where capacity exceeds the text; a
  // text that fills the buffer has no terminator.
  std::memset(buffer, 0, capacity);
  const VideoMtdtEntry* entry = FindByLanguage(kKindTitle, language, fallback);
  if (entry == nullptr) return VP_E_NOTFOUND;
  // At most 256 bytes are delivered, which is 128 two-byte units.
  uint32_t length = std::min<uint32_t>(entry->size, 256);
  uint8_t swapped[256] = {};
  // Swaps the bytes of each 16-bit unit, so 00 41 becomes 41 00. The odd last byte of an uneven
  // length has no partner and comes out as 0.
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    swapped[i] = entry->data[i + 1];
    swapped[i + 1] = entry->data[i];
  }
  std::memcpy(buffer, swapped, std::min(capacity, length));
  *outLanguage = entry->language;
  return 0;
}

// On input *groupId names the wanted group, and on success of the search it receives the id found.
// The result is kept in marks_, so the entry is walked just until a group is found.
uint32_t cVideoMeta::GetMarkCount(uint32_t* groupId, uint32_t* count) {
  if (!maker_) return VP_E_NOTFOUND;
  if (groupId == nullptr || count == nullptr) return VP_E_INVALIDARG;
  if (!hasMarks_) {
    const VideoMtdtEntry* entry = FindByNumber(kKindMarks, 0);
    if (entry == nullptr) return VP_E_NOTFOUND;
    uint16_t groups = 0;
    std::memcpy(&groups, entry->data + 2, 2);
    uint64_t at = 4;
    bool found = false;
    for (uint32_t g = 0; g < groups && !found; ++g) {
      uint32_t id = HostWord(entry->data + at);
      uint16_t n = 0;
      std::memcpy(&n, entry->data + at + 12, 2);
      // A group with id 0 satisfies any request, and the first match in file order wins.
      if (id == *groupId || id == 0) {
        *groupId = id;
        found = true;
        for (uint32_t i = 0; i < n; ++i) marks_.push_back(HostWord(entry->data + at + 16 + 4 * i));
        // The list is made to begin at 0: marks 500 and 900 become 0, 500, 900, and the count is
        // 3.
        if (!marks_.empty() && marks_[0] != 0) marks_.insert(marks_.begin(), 0);
      }
      // Steps over the 16-byte header and this group's marks: a group of three at offset 4 puts
      // the next at 32.
      at += 16 + 4ull * n;
    }
    if (!found) return VP_E_NOTFOUND;
    hasMarks_ = true;
  }
  *count = static_cast<uint32_t>(marks_.size());
  return 0;
}

// On input *count is how many values fit, on output how many were copied. With room for 4 and 10
// marks present, 4 are copied and the call still succeeds.
uint32_t cVideoMeta::GetMarks(uint32_t* groupId, uint32_t* count, uint32_t* values) {
  if (!maker_) return VP_E_NOTFOUND;
  if (count == nullptr || values == nullptr) return VP_E_INVALIDARG;
  uint32_t available = 0;
  // This also rejects a null groupId and fills marks_ before the copy below.
  uint32_t code = GetMarkCount(groupId, &available);
  if (code != 0) return code;
  *count = std::min(*count, available);
  if (*count > 0) std::memcpy(values, marks_.data(), *count * sizeof(uint32_t));
  return 0;
}

// Follows one table item, numbered from 1, to its picture record in the MTSM box and on to the
// sample entry that gives its width and height. The record is written to *out only if each step
// succeeds.
uint32_t cVideoMeta::ResolveItem(const VideoMtdtEntry& entry, uint32_t item, VideoThumbnailRecord* out, uint32_t* width,
                                 uint32_t* height) {
  Mp4DemuxMovie* movie = source_->GetMovie();
  Mp4DemuxMtdt* mtdt = source_->GetMtdt(0);
  Mp4DemuxMtsm* mtsm = source_->GetMtsm();
  Mp4DemuxMtsdLocation location{};
  if (movie == nullptr || mtdt == nullptr || mtsm == nullptr || Mp4DemuxGetMtsdLocation(movie, &location) != 0) {
    return VP_E_NOTFOUND;
  }
  uint32_t table = 0;
  Mp4DemuxPictureRecord picture{};
  Mp4DemuxVisualEntry visual{};
  if (Mp4DemuxResolveMtdtReference(movie, mtdt, entry.number, item, mtsm, &table, &picture) != 0 ||
      Mp4DemuxGetMtsmSampleEntry(movie, mtsm, table, picture.descriptionNumber, &visual) != 0) {
    return VP_E_NOTFOUND;
  }
  *width = visual.width;
  *height = visual.height;
  VideoThumbnailRecord record;
  record.language = entry.language;
  record.code = entry.code;
  record.size = picture.dataSize;
  record.width = visual.width;
  record.height = visual.height;
  // The picture's offset counts from the MTSD box, while ReadRecord needs a file position: a box
  // at 1000 and an offset of 200 give 1200.
  record.offset = location.boxOffset + picture.dataOffset;
  uint32_t code = VideoPathInto(&record);
  if (code != 0) return code;
  *out = record;
  return 0;
}

// Picks the largest picture by area within 1 MiB and 432 x 240; on a tie the earlier item stays.
// Of 160 x 90 and 320 x 180, the second wins with 57600 pixels against 14400.
uint32_t cVideoMeta::FitThumbnail(const VideoMtdtEntry& entry, VideoThumbnailRecord* out) {
  if (entry.size < 12) return VP_E_NOTFOUND;
  uint32_t mode = HostWord(entry.data);
  uint32_t count = HostWord(entry.data + 8);
  if (count == 0) return VP_E_NOTFOUND;
  bool found = false;
  uint64_t bestArea = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    VideoThumbnailRecord record;
    uint32_t width = 0, height = 0;
    // An item that can't be resolved is passed over, so one bad reference doesn't hide the others.
    if (ResolveItem(entry, i, &record, &width, &height) != 0) continue;
    if (record.size > 0x100000 || width > 432 || height > 240) continue;
    uint64_t area = static_cast<uint64_t>(width) * height;
    if (!found || area > bestArea) {
      *out = record;
      bestArea = area;
      found = true;
    }
    // In mode 2 the first item that resolves and fits is taken. Rejected items never get here, as
    // they continue the loop earlier.
    if (mode == 2) break;
  }
  return found ? 0 : VP_E_NOTFOUND;
}

// Describes the thumbnail track's picture as a byte range of the video file. It needs a content
// object from SetContent, and the limits of FitThumbnail aren't applied.
uint32_t cVideoMeta::SubVideoThumbnail(VideoThumbnailRecord* out) {
  if (content_ == nullptr) return VP_E_NOTSUPPORTED;
  iVideoProfiler* profiler = nullptr;
  VideoStreamEntry* stream = nullptr;
  content_->GetProfiler(&profiler);
  // The result of GetProfiler isn't looked at; the pointer starts as null, so a call that leaves
  // it unset is caught here.
  if (profiler == nullptr || profiler->GetSubVideoStream(0, &stream) != 0 || stream->details == nullptr) {
    return VP_E_NOTFOUND;
  }
  const auto* sub = static_cast<const VideoSubVideoDetails*>(stream->details);
  VideoThumbnailRecord record;
  record.language = static_cast<uint32_t>(stream->header->language);
  record.code = VideoLanguageCodeOf(stream->header->language);
  record.size = sub->size;
  record.width = sub->width;
  record.height = sub->height;
  record.offset = sub->offset;
  record.profileFlag = profiler->HasMakerProfileFlag() ? 1 : 0;
  record.track = stream->track;
  uint32_t code = VideoPathInto(&record);
  if (code != 0) return code;
  *out = record;
  return 0;
}

uint32_t cVideoMeta::SidecarThumbnail(VideoThumbnailRecord* out) {
  if (path_ == nullptr) return VP_E_NOSOURCE;
  std::string thm, jpg;
  if (path_->BuildPath(nullptr, "THM", &thm) != 0 || path_->BuildPath(nullptr, "JPG", &jpg) != 0) return VP_E_NOSOURCE;
  // Cuts the dot and the three letters off the end, so that both extensions can be tried on the
  // same stem.
  std::string stem = thm.substr(0, thm.size() - 4);
  std::string candidate = VideoFindSidecar(stem, {".THM", ".JPG"});
  SysIoStatRecord stat;
  // The size comes from the file itself, and the picture isn't opened, so width and height keep
  // the record's defaults.
  if (!candidate.empty() && SysIoStatPath(candidate.c_str(), &stat) == 0) {
    if (candidate.size() >= sizeof(out->path)) return VP_E_NOSOURCE;
    VideoThumbnailRecord record;
    record.language = 19;
    record.size = static_cast<uint32_t>(stat.size);
    std::strcpy(record.path, candidate.c_str());
    *out = record;
    return 0;
  }
  return VP_E_NOTFOUND;
}

// Sources are tried in order: thumbnail tables, then the thumbnail track, then a sidecar. The
// index counts entries with a fitting picture, and the last two sources stand in only for index 0.
uint32_t cVideoMeta::GetThumbnail(uint32_t index, VideoThumbnailRecord* out) {
  if (out == nullptr) return VP_E_INVALIDARG;
  if (path_ == nullptr) return VP_E_NOSOURCE;
  VideoThumbnailRecord record;
  if (!maker_) {
    if (index != 0) return VP_E_NOTFOUND;
    // The sidecar search goes to the file system, so its result is kept. A failed search isn't
    // remembered and runs again on the next call.
    if (!hasSidecar_) {
      uint32_t code = SidecarThumbnail(&sidecar_);
      if (code != 0) return code;
      hasSidecar_ = true;
    }
    return Deliver(sidecar_, out);
  }
  uint32_t seen = 0;
  for (const VideoMtdtEntry& entry : entries_) {
    // An entry without a fitting picture doesn't use up an index: if the first of three has none,
    // index 0 gives the second.
    if (entry.kind != kKindThumbnails || FitThumbnail(entry, &record) != 0) continue;
    if (seen++ == index) return Deliver(record, out);
  }
  if (index != 0) return VP_E_NOTFOUND;
  if (SubVideoThumbnail(&record) == 0) return Deliver(record, out);
  uint32_t code = SidecarThumbnail(&record);
  return code == 0 ? Deliver(record, out) : code;
}

uint32_t cVideoMeta::GetThumbnailByLanguage(uint32_t language, uint32_t fallback, VideoThumbnailRecord* out) {
  if (!maker_) return fallback != 0 ? GetThumbnail(0, out) : VP_E_NOTFOUND;
  if (out == nullptr) return VP_E_INVALIDARG;
  if (path_ == nullptr) return VP_E_NOSOURCE;
  VideoThumbnailRecord record;
  if (!fallback) {
    // A strict request looks at the first entry of that language only, and neither the thumbnail
    // track nor a sidecar replaces it.
    const VideoMtdtEntry* entry = FindByLanguage(kKindThumbnails, language, 0);
    if (entry == nullptr || FitThumbnail(*entry, &record) != 0) return VP_E_NOTFOUND;
    return Deliver(record, out);
  }
  int bestScore = -1;
  VideoThumbnailRecord best;
  for (const VideoMtdtEntry& entry : entries_) {
    // Scores as FindByLanguage does, but only over entries that yield a fitting picture. An exact
    // language match without one therefore loses to another language that has one.
    if (entry.kind != kKindThumbnails || FitThumbnail(entry, &record) != 0) continue;
    int score = entry.language == language ? 2 : (entry.language == 2 ? 1 : 0);
    if (score > bestScore) {
      best = record;
      bestScore = score;
    }
  }
  // A score of 0 is a valid find, so the test is against the starting value -1.
  if (bestScore >= 0) return Deliver(best, out);
  if (SubVideoThumbnail(&record) == 0) return Deliver(record, out);
  uint32_t code = SidecarThumbnail(&record);
  return code == 0 ? Deliver(record, out) : code;
}

// Numbers the resolvable items of all tables in one run, with no size limits. If two tables have 2
// and 3 such items, index 2 is the first item of the second table.
uint32_t cVideoMeta::GetThumbnailReference(uint32_t index, VideoThumbnailRecord* out) {
  if (!maker_) return VP_E_NOTSUPPORTED;
  if (out == nullptr) return VP_E_INVALIDARG;
  if (path_ == nullptr) return VP_E_NOSOURCE;
  uint32_t seen = 0;
  for (const VideoMtdtEntry& entry : entries_) {
    if (entry.kind != kKindThumbnails || entry.size < 12) continue;
    uint32_t count = HostWord(entry.data + 8);
    for (uint32_t i = 1; i <= count; ++i) {
      VideoThumbnailRecord record;
      uint32_t width = 0, height = 0;
      if (ResolveItem(entry, i, &record, &width, &height) != 0) continue;
      if (seen++ == index) return Deliver(record, out);
    }
  }
  return VP_E_NOTFOUND;
}

}  // namespace

// Returns null when memory runs out. The new object has no path or entries until Init is called,
// and the caller takes over the pointer.
iVideoMeta* VideoCreateMeta(VideoMp4Source* source, bool maker) { return new (std::nothrow) cVideoMeta(source, maker); }

}  // namespace video_parser
