/*
 * Answers queries for one text, picture, analysis object or byte range of a music file. The path's
 * ending picks an ID3, ASF or MP4 reader, and PassFor runs that reader's Parse with collecting
 * callbacks that fill a MusicTagPassRecord owned by the reader. A query then replays the collected
 * items through the same callback a live pass would use, so both routes select alike. If the
 * caller has installed callbacks of its own, the query runs a fresh pass through RunQuery instead.
 * Text is kept as bytes, but pictures and analysis objects only as offset and size, to be fetched
 * with MusicTagReadBytes.
 */
#include "parsers/musictag/MusicTagReader.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "parsers/asf/MusicTagAsfReader.h"
#include "parsers/id3v2/MusicTagReaderId3.h"
#include "parsers/mp4tag/MusicTagReaderMp4.h"

// Kinds of item a query asks for; each has its own callback slot.
enum MusicTagPassKind { kPassText, kPassPicture, kPassAnalysis, kPassKinds };

struct MusicTagPassRecord {
  struct Text {
    int32_t field = 0;
    int32_t encoding = 0;
    // A copy, because the bytes given to a text callback can lie in a local buffer of the
    // reporting method, as in ReportTextAt.
    std::vector<uint8_t> bytes;
  };
  // Serves pictures and analysis objects alike; for an object, kind and format are only filler and
  // are not read back.
  struct Range {
    int64_t offset = 0;
    int64_t size = 0;
    uint8_t kind = 0;
    uint32_t format = MUSICTAG_FORMAT_UNKNOWN;
  };
  // Set before the combined pass runs, so a failed one is not tried again by the next query.
  bool combinedTried = false;
  // A kind is answered once a pass has seen every item of that kind a lone pass would see.
  bool answered[kPassKinds] = {};
  // Result of the pass that answered the kind. A negative one is handed to queries whose item was
  // not collected.
  int32_t result[kPassKinds] = {};
  std::vector<Text> texts;  // the first item of each field id, in file order
  // In the order reported and without filtering, because queries pick by index among the items
  // that match.
  std::vector<Range> pictures;
  std::vector<Range> objects;
};

// Constructor and destructor are defined here, where MusicTagPassRecord is complete, because
// passes_ needs the full type to delete it.
MusicTagReader::MusicTagReader() = default;

MusicTagReader::~MusicTagReader() { MusicTagReleaseOwned(stream_); }

// The kept items go together with the stream, since they describe that stream and no other.
int32_t MusicTagReader::Close() {
  MusicTagReleaseOwned(stream_);
  passes_.reset();
  return MUSICTAG_OK;
}

// Created at the first query. A null return does not fail the query: PassFor passes it on and the
// query runs a pass of its own.
MusicTagPassRecord* MusicTagReader::PassRecord() {
  if (!passes_) passes_.reset(new (std::nothrow) MusicTagPassRecord());
  return passes_.get();
}

int32_t MusicTagReader::ReadAt(int64_t offset, void* buffer, size_t n) {
  if (buffer == nullptr) return MUSICTAG_E_ARG;
  IMusicTagSource* stream = stream_.object;
  if (stream == nullptr) return MUSICTAG_E_NOREADER;
  MusicTagPositionGuard guard;
  // Must come before the seek, because it records the position to return to. If it fails, neither
  // the seek nor the read is done.
  int32_t result = guard.Arm(stream);
  if (result == MUSICTAG_OK) result = stream->Seek(offset, 0);
  if (result == MUSICTAG_OK) result = stream->Read(buffer, n);
  return result;
}

int32_t MusicTagReader::SetAnalysisObjectCallback(MusicTagAnalysisCallback function, void* user) {
  analysis_ = {function, user};
  return MUSICTAG_OK;
}

int32_t MusicTagReader::SetPictureCallback(MusicTagPictureCallback function, void* user) {
  picture_ = {function, user};
  return MUSICTAG_OK;
}

int32_t MusicTagReader::SetTextFieldCallback(MusicTagTextCallback function, void* user) {
  text_ = {function, user};
  return MUSICTAG_OK;
}

int32_t MusicTagReader::SetUniqueFileIdCallbackForTesting(MusicTagUfidCallback function, void* user) {
  ufid_ = {function, user};
  return MUSICTAG_OK;
}

// Copies the slots as they are now; a callback set on this reader later does not reach the other
// one.
void MusicTagReader::ShareCallbacksWith(MusicTagReader& other) const {
  other.analysis_ = analysis_;
  other.picture_ = picture_;
  other.text_ = text_;
  other.ufid_ = ufid_;
}

int32_t MusicTagReader::ReportAnalysis(int64_t offset, int64_t size) {
  // An empty slot counts as "continue", so a pass that asks for one kind walks past the items of
  // the others.
  if (analysis_.function == nullptr) return MUSICTAG_OK;
  return analysis_.function(analysis_.user, offset, size);
}

int32_t MusicTagReader::ReportPicture(int64_t offset, int64_t size, uint8_t kind, uint32_t format) {
  if (picture_.function == nullptr) return MUSICTAG_OK;
  return picture_.function(picture_.user, offset, size, kind, format);
}

int32_t MusicTagReader::ReportText(const uint8_t* bytes, uint32_t count, int32_t field, int32_t encoding) {
  if (text_.function == nullptr) return MUSICTAG_OK;
  return text_.function(text_.user, bytes, count, field, encoding);
}

int32_t MusicTagReader::ReportUfid(int64_t offset, int64_t size) {
  if (ufid_.function == nullptr) return MUSICTAG_OK;
  return ufid_.function(ufid_.user, offset, size);
}

// A long text is cut, not refused: a size of 5000 reads and reports 1024 bytes. The cut counts
// bytes, so it can fall inside a character. Without a text callback nothing is read and the size
// is not checked. The bytes are valid only during the callback.
int32_t MusicTagReader::ReportTextAt(int64_t offset, int64_t size, int32_t field, int32_t encoding) {
  if (text_.function == nullptr) return MUSICTAG_OK;
  if (size < 0) return MUSICTAG_E_MALFORMED;
  uint8_t bytes[kMusicTagMaxText];
  size_t count = static_cast<size_t>(std::min<int64_t>(size, kMusicTagMaxText));
  int32_t result = ReadAt(offset, bytes, count);
  if (result != MUSICTAG_OK) return result;
  return ReportText(bytes, static_cast<uint32_t>(count), field, encoding);
}

// The format must take one int and yield at most 15 characters, because snprintf returns the
// untruncated length and the count is built from it. The value 7 with "%d" is reported as '7' and
// the NUL, a count of 2.
int32_t MusicTagReader::ReportNumber(int32_t value, const char* format, int32_t field) {
  char text[16];
  int length = std::snprintf(text, sizeof text, format, value);
  return ReportText(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length + 1), field,
                    MUSICTAG_ENC_UTF8);
}

int32_t MusicTagReader::ReportNumberPair(int32_t first, int32_t second, int32_t field) {
  // The longest pair, -2147483648 twice with the slash, takes 23 characters, so 32 bytes hold any
  // pair and its NUL. The pair 3 and 12 gives "3/12" with a count of 5.
  char text[32];
  int length = std::snprintf(text, sizeof text, "%d/%d", first, second);
  return ReportText(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length + 1), field,
                    MUSICTAG_ENC_UTF8);
}

IMusicTagSource* MusicTagWrapBuffered(MusicTagOwned<IMusicTagSource>& source) {
  auto* buffered = new (std::nothrow) MusicTagBufferedStream(source);
  // When the allocation fails the constructor has not run, so the source is still in the caller's
  // holder and has to be released from there.
  if (buffered == nullptr) source.Release();
  return buffered;
}

namespace {

std::mutex g_ownerLock;
std::string g_owners[2];

}  // namespace

void MusicTagSetUfidOwnersForTesting(const std::string& withScheme, const std::string& withoutScheme) {
  std::lock_guard<std::mutex> lock(g_ownerLock);
  g_owners[0] = withScheme;
  g_owners[1] = withoutScheme;
}

// The copy is made while the lock is held, so a later change of the owners does not touch a string
// already returned. Index 0 is the one with scheme, 1 the one without.
std::string MusicTagUfidOwner(int index) {
  std::lock_guard<std::mutex> lock(g_ownerLock);
  return index == 0 || index == 1 ? g_owners[index] : std::string();
}

namespace {

// The last three all lead to the MP4 reader and differ only in the number OpenWith passes to it.
enum class ReaderChoice { kNone, kId3, kAsf, kMp4, kM4a, k3gp };

// Only the path is lowered, so the suffix has to be given in lower case: "SONG.MP3" matches
// ".mp3".
bool EndsWith(const char* path, size_t length, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    // The cast matters for non-ASCII paths: a UTF-8 byte above 0x7F may be a negative char, for
    // which tolower is undefined.
    if (std::tolower(static_cast<unsigned char>(path[length - n + i])) != suffix[i]) return false;
  }
  return true;
}

// Goes by the name alone, not by the content. No entry is the ending of another ("a.3gp2" does not
// end in ".3gp"), so the order of the table does not matter.
ReaderChoice ChooseReader(const char* path, size_t length) {
  static const struct {
    const char* suffix;
    ReaderChoice choice;
  } kSuffixes[] = {
      {".mp3", ReaderChoice::kId3}, {".zrw", ReaderChoice::kId3},  {".aa3", ReaderChoice::kId3},
      {".wma", ReaderChoice::kAsf}, {".mp4", ReaderChoice::kMp4},  {".m4a", ReaderChoice::kM4a},
      {".ma4", ReaderChoice::kM4a}, {".m4b", ReaderChoice::kM4a},  {".3gp", ReaderChoice::k3gp},
      {".3g2", ReaderChoice::k3gp}, {".3gp2", ReaderChoice::k3gp},
  };
  for (const auto& entry : kSuffixes) {
    if (EndsWith(path, length, entry.suffix)) return entry.choice;
  }
  return ReaderChoice::kNone;
}

// Search record shared by the three queries' callbacks.
struct Search {
  int32_t wanted = 0;  // index, or field id for the text query
  // 255 accepts a picture of whatever kind.
  int32_t kind = 255;
  // Index of the last matching item seen; it starts at -1 so that the first match becomes 0.
  int32_t counter = -1;
  bool found = false;
  int64_t offset = 0;
  int64_t size = 0;
  uint8_t pictureKind = 0;
  uint32_t format = MUSICTAG_FORMAT_UNKNOWN;
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  // Full length of the text, which can exceed capacity when the copy was cut.
  uint32_t length = 0;
  int32_t encoding = MUSICTAG_ENC_UNKNOWN;
};

// Keeps the later casts of offset and size to uint32_t free of loss. Each is checked alone, so
// their sum may still exceed INT32_MAX.
bool FitsQuery(int64_t offset, int64_t size) {
  return offset >= 0 && size >= 0 && offset <= INT32_MAX && size <= INT32_MAX;
}

int32_t OnAnalysis(void* user, int64_t offset, int64_t size) {
  auto* search = static_cast<Search*>(user);
  // Items out of range are passed over before counting, so they take up no index: if the first of
  // three objects does not fit, index 0 is the second.
  if (!FitsQuery(offset, size)) return MUSICTAG_OK;
  if (++search->counter != search->wanted) return MUSICTAG_OK;
  search->offset = offset;
  search->size = size;
  search->found = true;
  return MUSICTAG_FOUND;
}

// The kind is tested before the counter moves, so the index runs over pictures of the wanted kind
// only. With kinds 3, 4, 3 and a query for kind 3, index 1, the counter becomes 0, stays 0, then
// reaches 1 at the third picture.
int32_t OnPicture(void* user, int64_t offset, int64_t size, uint8_t kind, uint32_t format) {
  auto* search = static_cast<Search*>(user);
  if (search->kind != 255 && search->kind != kind) return MUSICTAG_OK;
  if (!FitsQuery(offset, size)) return MUSICTAG_OK;
  if (++search->counter != search->wanted) return MUSICTAG_OK;
  search->offset = offset;
  search->size = size;
  search->pictureKind = kind;
  search->format = format;
  search->found = true;
  return MUSICTAG_FOUND;
}

// Cuts the copy but not the length: a text of 20 bytes with a capacity of 8 copies 8 bytes and
// sets length to 20. No NUL is added.
int32_t OnText(void* user, const uint8_t* bytes, uint32_t count, int32_t field, int32_t encoding) {
  auto* search = static_cast<Search*>(user);
  if (field != search->wanted) return MUSICTAG_OK;
  const uint32_t copied = std::min(search->capacity, count);
  // The test for zero also covers an empty kept text, whose data pointer may be null and must not
  // go to memcpy.
  if (search->buffer != nullptr && copied != 0) std::memcpy(search->buffer, bytes, copied);
  search->length = count;
  search->encoding = encoding;
  search->found = true;
  return MUSICTAG_FOUND;
}

// Runs one pass; the callback slot is empty again afterwards, also after a failed pass. Used as it
// stands when the caller installed callbacks of its own, which must see the pass as before.
template <class Install>
int32_t RunQuery(MusicTagReader* reader, Search& search, Install install) {
  int32_t result = install(reader, &search);
  if (result != MUSICTAG_OK) return result;
  int32_t pass = reader->Parse();
  // Cleared before the pass result is looked at, because search lives in the calling query and the
  // slot must not point to it after the return.
  result = install(reader, nullptr);
  if (result != MUSICTAG_OK) return result;
  // Only a negative value is a failure, so a pass ended with MUSICTAG_FOUND goes on to the test of
  // search.found.
  if (pass < 0) return pass;
  return search.found ? MUSICTAG_OK : MUSICTAG_E_NOTFOUND;
}

int32_t CollectText(void* user, const uint8_t* bytes, uint32_t count, int32_t field, int32_t encoding) {
  auto* record = static_cast<MusicTagPassRecord*>(user);
  // Keeps the first text of a field and drops later ones, since OnText would have ended a live
  // pass at the first.
  for (const MusicTagPassRecord::Text& text : record->texts) {
    if (text.field == field) return MUSICTAG_OK;
  }
  // Turned into a result code so that the exception does not travel through the reader's Parse.
  try {
    record->texts.push_back({field, encoding, std::vector<uint8_t>(bytes, bytes + count)});
  } catch (const std::bad_alloc&) {
    return MUSICTAG_E_NOMEM;
  }
  return MUSICTAG_OK;
}

// Keeps even pictures that FitsQuery will turn down; kind, range and index are applied when a
// query replays the list through OnPicture.
int32_t CollectPicture(void* user, int64_t offset, int64_t size, uint8_t kind, uint32_t format) {
  try {
    static_cast<MusicTagPassRecord*>(user)->pictures.push_back({offset, size, kind, format});
  } catch (const std::bad_alloc&) {
    return MUSICTAG_E_NOMEM;
  }
  return MUSICTAG_OK;
}

int32_t CollectAnalysis(void* user, int64_t offset, int64_t size) {
  try {
    static_cast<MusicTagPassRecord*>(user)->objects.push_back({offset, size, 0, MUSICTAG_FORMAT_UNKNOWN});
  } catch (const std::bad_alloc&) {
    return MUSICTAG_E_NOMEM;
  }
  return MUSICTAG_OK;
}

// One pass that keeps every item of the kinds asked for; the slots are empty again afterwards.
int32_t CollectPass(MusicTagReader* reader, MusicTagPassRecord* record, const bool (&kinds)[kPassKinds]) {
  // Empties only the lists about to be filled. Leftovers of a failed combined pass would otherwise
  // appear twice, while the lists of other kinds may already be answering queries.
  if (kinds[kPassText]) record->texts.clear();
  if (kinds[kPassPicture]) record->pictures.clear();
  if (kinds[kPassAnalysis]) record->objects.clear();
  reader->SetTextFieldCallback(kinds[kPassText] ? CollectText : nullptr, record);
  reader->SetPictureCallback(kinds[kPassPicture] ? CollectPicture : nullptr, record);
  reader->SetAnalysisObjectCallback(kinds[kPassAnalysis] ? CollectAnalysis : nullptr, record);
  const int32_t pass = reader->Parse();
  reader->SetTextFieldCallback(nullptr, nullptr);
  reader->SetPictureCallback(nullptr, nullptr);
  reader->SetAnalysisObjectCallback(nullptr, nullptr);
  return pass;
}

// The record that answers queries of one kind, parsing only when no earlier pass can answer. The
// first pass takes every kind at once; when it ends cleanly a lone pass of any kind would have
// seen the same items (handlers of the other kinds only read, and every walk seeks by absolute
// positions). When it fails, a handler of another kind may have ended it early, so each kind gets
// a pass of its own, which is exactly the pass a single query runs, only not stopped at its item.
const MusicTagPassRecord* PassFor(MusicTagReader* reader, MusicTagPassKind kind) {
  // CollectPass overwrites three slots and leaves them empty, which would lose the caller's
  // callbacks. A UFID callback counts as well, because replaying kept items would not call it.
  if (reader->HasTextCallback() || reader->HasPictureCallback() || reader->HasAnalysisCallback() ||
      reader->HasUfidCallback()) {
    return nullptr;
  }
  MusicTagPassRecord* record = reader->PassRecord();
  if (record == nullptr) return nullptr;
  if (!record->combinedTried) {
    record->combinedTried = true;
    const bool all[kPassKinds] = {true, true, true};
    // Anything but MUSICTAG_OK leaves all kinds unanswered; what was collected is then dropped
    // kind by kind as each gets its own pass.
    if (CollectPass(reader, record, all) == MUSICTAG_OK) {
      for (int i = 0; i < kPassKinds; ++i) {
        record->answered[i] = true;
        record->result[i] = MUSICTAG_OK;
      }
    }
  }
  // After a failed combined pass, a text query parses for texts now and pictures wait until one is
  // asked for. One record thus costs at most four passes: the combined one and one for each kind.
  if (!record->answered[kind]) {
    bool one[kPassKinds] = {};
    one[kind] = true;
    // A failure is kept as the answer too, and the items collected before it can still satisfy
    // queries.
    record->result[kind] = CollectPass(reader, record, one);
    record->answered[kind] = true;
  }
  return record;
}

// The answer of a query from a kept pass: what the query's own pass would have returned.
int32_t Answer(const MusicTagPassRecord* record, MusicTagPassKind kind, const Search& search) {
  // A found item wins over a failed pass, because a live pass would have stopped there before
  // reaching the failure. With two pictures collected and a negative result, index 1 succeeds and
  // index 2 returns the error.
  if (search.found) return MUSICTAG_OK;
  return record->result[kind] < 0 ? record->result[kind] : MUSICTAG_E_NOTFOUND;
}

}  // namespace

namespace {

// The file comes from make() once the path's ending has chosen a reader.
template <typename MakeFile>
MusicTagReader* OpenWith(const char* utf8Path, MakeFile make) {
  if (utf8Path == nullptr) return nullptr;
  size_t length = std::strlen(utf8Path);
  if (length <= 3) return nullptr;
  ReaderChoice choice = ChooseReader(utf8Path, length);
  // Decided before make() runs, so an unknown ending opens no file.
  if (choice == ReaderChoice::kNone) return nullptr;
  MusicTagFile* file = make();
  if (file == nullptr) return nullptr;
  MusicTagReader* reader = nullptr;
  int32_t result = MUSICTAG_E_ARG;
  switch (choice) {
    case ReaderChoice::kId3: result = MusicTagCreateId3Reader(file, &reader, true); break;
    case ReaderChoice::kAsf: result = MusicTagCreateAsfReader(file, &reader, true); break;
    case ReaderChoice::kMp4: result = MusicTagCreateMp4Reader(file, &reader, 0, true); break;
    case ReaderChoice::kM4a: result = MusicTagCreateMp4Reader(file, &reader, 1, true); break;
    case ReaderChoice::k3gp: result = MusicTagCreateMp4Reader(file, &reader, 2, true); break;
    case ReaderChoice::kNone: break;
  }
  return result == MUSICTAG_OK ? reader : nullptr;
}

}  // namespace

MusicTagReader* MusicTagOpen(const char* utf8Path) {
  return OpenWith(utf8Path, [utf8Path] { return MusicTagOpenFile(utf8Path); });
}

MusicTagReader* MusicTagOpenBorrowed(const char* utf8Path, MusicTagFile::PositionedReader reader, int64_t size) {
  return OpenWith(utf8Path, [&]() -> MusicTagFile* {
    // The path only selects the reader here and opens nothing; the UTF-8 check refuses the same
    // paths as MusicTagFile::Open. Moving the callback out is fine because OpenWith calls make()
    // at most once.
    return MusicTagIsValidUtf8(utf8Path) ? MusicTagBorrowFile(std::move(reader), size) : nullptr;
  });
}

// Overwrites what the handle held without closing it, so a handle in use has to go through
// MusicTagClose first.
MusicTagHandle* MusicTagInitHandle(MusicTagHandle* handle, MusicTagReader* reader, uint8_t owns) {
  if (handle == nullptr) return nullptr;
  handle->reader = reader;
  handle->owns = owns;
  return handle;
}

// The handle is emptied before the reader is closed, so closing it twice does nothing more. With
// owns at 0 the reader is closed but not deleted, and its owner still has to delete it.
void MusicTagClose(MusicTagHandle* handle) {
  if (handle == nullptr) return;
  MusicTagReader* reader = handle->reader;
  bool owns = handle->owns != 0;
  handle->reader = nullptr;
  handle->owns = 1;
  if (reader == nullptr) return;
  reader->Close();
  if (owns) delete reader;
}

// On entry length is the buffer's capacity in bytes, on success the full length of the text, which
// is larger if the copy was cut. The buffer may be null to ask for length and encoding only. On
// failure both outputs keep their values.
int32_t MusicTagGetTextField(MusicTagHandle* handle, int32_t field, void* buffer, uint32_t* length, int32_t* encoding) {
  if (length == nullptr || encoding == nullptr) return MUSICTAG_E_ARG;
  if (handle == nullptr || handle->reader == nullptr) return MUSICTAG_E_NOREADER;
  Search search;
  search.wanted = field;
  search.buffer = static_cast<uint8_t*>(buffer);
  search.capacity = *length;
  int32_t result = MUSICTAG_OK;
  if (const MusicTagPassRecord* record = PassFor(handle->reader, kPassText)) {
    for (const MusicTagPassRecord::Text& text : record->texts) {
      if (text.field != field) continue;
      OnText(&search, text.bytes.data(), static_cast<uint32_t>(text.bytes.size()), text.field, text.encoding);
      break;
    }
    result = Answer(record, kPassText, search);
  } else {
    // A null context is RunQuery's request to empty the slot.
    result = RunQuery(handle->reader, search, [](MusicTagReader* reader, Search* context) {
      return reader->SetTextFieldCallback(context != nullptr ? OnText : nullptr, context);
    });
  }
  if (result != MUSICTAG_OK) return result;
  *length = search.length;
  *encoding = search.encoding;
  return MUSICTAG_OK;
}

// A kind of 255 stands for all kinds, and index counts from 0 among the matching pictures. The
// outputs are written only on success and give a place in the file, not the picture's bytes.
int32_t MusicTagGetPicture(MusicTagHandle* handle, int32_t kind, int32_t index, uint32_t* offset, uint32_t* size,
                           uint8_t* pictureKind, uint32_t* format) {
  if (index < 0 || offset == nullptr || size == nullptr || pictureKind == nullptr || format == nullptr) {
    return MUSICTAG_E_ARG;
  }
  if (handle == nullptr || handle->reader == nullptr) return MUSICTAG_E_NOREADER;
  Search search;
  search.wanted = index;
  search.kind = kind;
  int32_t result = MUSICTAG_OK;
  if (const MusicTagPassRecord* record = PassFor(handle->reader, kPassPicture)) {
    for (const MusicTagPassRecord::Range& picture : record->pictures) {
      // OnPicture returns MUSICTAG_FOUND at the wanted picture, which ends this loop as it would
      // end a live pass.
      if (OnPicture(&search, picture.offset, picture.size, picture.kind, picture.format) != MUSICTAG_OK) break;
    }
    result = Answer(record, kPassPicture, search);
  } else {
    result = RunQuery(handle->reader, search, [](MusicTagReader* reader, Search* context) {
      return reader->SetPictureCallback(context != nullptr ? OnPicture : nullptr, context);
    });
  }
  if (result != MUSICTAG_OK) return result;
  *offset = static_cast<uint32_t>(search.offset);
  *size = static_cast<uint32_t>(search.size);
  *pictureKind = search.pictureKind;
  *format = search.format;
  return MUSICTAG_OK;
}

int32_t MusicTagFindAnalysisObject(MusicTagHandle* handle, int32_t index, uint32_t* offset, uint32_t* size) {
  if (index < 0 || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  if (handle == nullptr || handle->reader == nullptr) return MUSICTAG_E_NOREADER;
  Search search;
  search.wanted = index;
  int32_t result = MUSICTAG_OK;
  if (const MusicTagPassRecord* record = PassFor(handle->reader, kPassAnalysis)) {
    for (const MusicTagPassRecord::Range& object : record->objects) {
      if (OnAnalysis(&search, object.offset, object.size) != MUSICTAG_OK) break;
    }
    result = Answer(record, kPassAnalysis, search);
  } else {
    result = RunQuery(handle->reader, search, [](MusicTagReader* reader, Search* context) {
      return reader->SetAnalysisObjectCallback(context != nullptr ? OnAnalysis : nullptr, context);
    });
  }
  if (result != MUSICTAG_OK) return result;
  *offset = static_cast<uint32_t>(search.offset);
  *size = static_cast<uint32_t>(search.size);
  return MUSICTAG_OK;
}

// The object's place comes from the caller, normally out of a picture or analysis query. With an
// objectSize of 100 and an offsetInObject of 90, a count of 10 is accepted and 11 refused.
int32_t MusicTagReadBytes(MusicTagHandle* handle, uint32_t objectOffset, uint32_t objectSize, uint32_t offsetInObject,
                          void* buffer, uint32_t count) {
  if (buffer == nullptr) return MUSICTAG_E_ARG;
  // Compared without wrap-around: the read must stay inside the object.
  if (offsetInObject > objectSize || count > objectSize - offsetInObject) return MUSICTAG_E_ARG;
  if (handle == nullptr || handle->reader == nullptr) return MUSICTAG_E_NOREADER;
  // Widened to 64 bits before the addition, since the sum of two uint32_t values could wrap.
  return handle->reader->ReadAt(int64_t{objectOffset} + offsetInObject, buffer, count);
}
