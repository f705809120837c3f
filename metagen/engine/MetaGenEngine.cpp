/*
 * Runs one metadata request at a time per engine list, using a process-wide table of promoters
 * chosen by kind and by file extension or id. Creating an engine copies pointers to the table rows
 * into it, a run copies the request's callbacks into the engine's context, and dispatch opens the
 * file and calls each matching row's init, run and term. Promoters hand their rows to the engine's
 * emit function. When no row matches, a generic file record can be emitted instead. The list's
 * state word makes create, run and destroy exclude one another, and promoters must be registered
 * before their rows can be chosen.
 */
#include "MetaGenEngine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "MetadataResultBuilder.h"
#include "SysIoDateTime.h"
#include "SysIoFile.h"

namespace {

// The null at the end of each list stops the walk over it. Entries must be lower case with their
// dot, and the first one matters most: a run by promoter id compares the path with that one alone.
const char* const kBmpExtensions[] = {".bmp", nullptr};
const char* const kGifExtensions[] = {".gif", nullptr};
const char* const kJpegExtensions[] = {".jpg", ".jpeg", ".mpo", nullptr};
const char* const kPngExtensions[] = {".png", nullptr};
const char* const kTiffExtensions[] = {".tif", ".tiff", nullptr};
const char* const kVideoExtensions[] = {".mp4", ".mnv", ".mgv", ".m4v", nullptr};
const char* const kMp3Extensions[] = {".mp3", nullptr};
// ".mp4" is in the video list as well. With both kinds allowed, such a file runs the video row
// first and then this one; the request's kind mask is what narrows it to one.
const char* const kAacExtensions[] = {".mp4", ".m4a", ".ma4", ".m4b", ".aac", ".3gp", ".3g2", ".3gp2", nullptr};
const char* const kRiffExtensions[] = {".wav", nullptr};

// Promoters connect their entry records when they are built into the library.
MetaGenPromoterTable g_promoterTable = {{
    {4, nullptr, "BmpPromoter", kBmpExtensions, METAGEN_KIND_PHOTO},
    {5, nullptr, "GifPromoter", kGifExtensions, METAGEN_KIND_PHOTO},
    {6, nullptr, "JpegPromoter", kJpegExtensions, METAGEN_KIND_PHOTO},
    {7, nullptr, "PngPromoter", kPngExtensions, METAGEN_KIND_PHOTO},
    {8, nullptr, "TiffPromoter", kTiffExtensions, METAGEN_KIND_PHOTO},
    {3, nullptr, "ZovPromoter", kVideoExtensions, METAGEN_KIND_VIDEO},
    {9, nullptr, "Mp3Promoter", kMp3Extensions, METAGEN_KIND_MUSIC},
    {10, nullptr, "AACPromoter", kAacExtensions, METAGEN_KIND_MUSIC},
    {11, nullptr, "RiffPromoter", kRiffExtensions, METAGEN_KIND_MUSIC},
}};

// Writes the list's own state on entry and idle on exit; refuses when the list is not idle.
class ListStateGuard {
 public:
  // The test and the write share one lock, so of two callers only one can leave idle. The mutex is
  // not held during the work itself, so a callback that calls back into the same list gets a busy
  // code instead of a deadlock.
  ListStateGuard(MetaGenEngineList* list, uint32_t state) : list_(list) {
    std::lock_guard<std::mutex> guard(list_->mutex);
    if (list_->state != METAGEN_LIST_IDLE) return;
    list_->state = state;
    entered_ = true;
  }
  ~ListStateGuard() {
    // A refused guard must leave the state alone, since it belongs to the call that is still
    // running.
    if (!entered_) return;
    std::lock_guard<std::mutex> guard(list_->mutex);
    list_->state = METAGEN_LIST_IDLE;
  }
  ListStateGuard(const ListStateGuard&) = delete;
  ListStateGuard& operator=(const ListStateGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  MetaGenEngineList* list_;
  bool entered_ = false;
};

// Changes the letters A to Z only, whatever the locale, so the bytes of multi-byte UTF-8
// characters pass through untouched.
std::string AsciiLower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Expects a path already in lower case; only the extension is lowered here. The size test comes
// first because the subtraction would wrap for a path shorter than the extension. For "/a/b.jpeg"
// and ".jpeg" the comparison starts at 9 - 5 = 4.
bool PathEndsWith(const std::string& lowerPath, const char* extension) {
  std::string lowerExtension = AsciiLower(extension);
  return lowerPath.size() >= lowerExtension.size() &&
         lowerPath.compare(lowerPath.size() - lowerExtension.size(), lowerExtension.size(), lowerExtension) == 0;
}

// Rewind, cancel check, init, run, term; the outcome of one matching row. The walk by extension
// still calls term after a failing init; a run by id ends with the init's code.
uint32_t RunMatchedRow(const MetaGenPromoterDescriptor* row, MetaGenEngine* engine, MetaGenFileRecord* file,
                       bool* cancelled, bool termAfterFailedInit) {
  // Polled once before each matching row, so a cancelled request starts no further promoter. The
  // promoter also receives the poll function, to ask during its own run.
  if (engine->cancelPoll != nullptr && engine->cancelPoll(engine->context.get())) {
    *cancelled = true;
    return METAGEN_E_CANCELLED;
  }
  file->optionHolder = engine->optionHolder.get();
  const MetaGenPromoterEntry* entry = row->entry;
  MetaGenContext* context = engine->context.get();
  if (entry->init != nullptr) {
    uint32_t initCode = entry->init(context, file);
    if (initCode != 0) {
      // The code of the failed init is what the caller gets; the result of this term is dropped.
      if (termAfterFailedInit && entry->term != nullptr) entry->term(context, file);
      return initCode;
    }
  }
  uint32_t runCode = entry->run != nullptr ? entry->run(context, engine->cancelPoll, engine->emit, file) : 0;
  // Term runs even after a failing run, so it can release what init set up. Its own code counts
  // only when run returned 0.
  uint32_t termCode = entry->term != nullptr ? entry->term(context, file) : 0;
  return runCode != 0 ? runCode : termCode;
}

// block holds 25 bytes; valid fields take 19 characters.
void FormatTime(char* block, const SysIoDateTime& time) {
  // The remainders keep each field to its width, as in "2024-03-05T07:08:09". Clearing all 25
  // bytes and copying at most 24 leaves at least one 0 at the end and no stray stack bytes in the
  // block.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", time.year % 10000, time.month % 100, time.day % 100,
                time.hour % 100, time.minute % 100, time.second % 100);
  std::memset(block, 0, 25);
  std::memcpy(block, text, std::min<size_t>(std::strlen(text), 24));
}

}  // namespace

// The ids share one value, so a match on any of them yields the same 4 bytes. A null value pointer
// asks only whether the option is in force.
bool MetaGenFindOption(const MetaGenOptions* options, uint32_t id, uint32_t* value) {
  if (options == nullptr || options->ids == nullptr || options->value == nullptr || options->valueSize != 4) {
    return false;
  }
  for (uint32_t i = 0; i < options->idCount; ++i) {
    if (options->ids[i] == id) {
      if (value != nullptr) std::memcpy(value, options->value, 4);
      return true;
    }
  }
  return false;
}

void MetaGenInitRequest(MetaGenRequest* request) {
  if (request != nullptr) *request = MetaGenRequest();
}

uint32_t MetaGenNoOp(MetaGenContext*, MetaGenFileRecord*) { return 0; }

MetaGenPromoterTable& MetaGenGetPromoterTable() { return g_promoterTable; }

// Engines hold pointers to these rows, not copies, so a new entry also takes effect in engines
// that already exist. Passing a null entry takes the promoter out of the selection.
const MetaGenPromoterEntry* MetaGenRegisterPromoter(uint32_t id, const MetaGenPromoterEntry* entry) {
  for (MetaGenPromoterDescriptor& row : g_promoterTable) {
    if (row.id == id) {
      const MetaGenPromoterEntry* previous = row.entry;
      row.entry = entry;
      return previous;
    }
  }
  return nullptr;
}

bool MetaGenIsCancelled(MetaGenContext* context) {
  if (context == nullptr || context->cancelCallback == nullptr) return false;
  return context->cancelCallback(context->userData);
}

// Settings and flag stay the caller's and are kept by pointer, so both must outlive the engine.
// The out pointer is written only on success.
uint32_t MetaGenCreateEngine(MetaGenEngineList* list, uint32_t* settings, uint8_t* flag, MetaGenEngine** out) {
  if (list == nullptr || settings == nullptr || flag == nullptr || out == nullptr) return METAGEN_E_INVALIDARG;
  ListStateGuard state(list, METAGEN_LIST_CREATING);
  if (!state.entered()) return METAGEN_E_BUSY;
  try {
    auto engine = std::make_unique<MetaGenEngine>();
    engine->language = 1;
    for (const MetaGenPromoterDescriptor& row : g_promoterTable) engine->registrations.push_back(&row);
    // Writes the default back into the caller's own block: 0 becomes 100, and another value stays
    // as it is.
    if (settings[1] == 0) settings[1] = 100;
    engine->settings = settings;
    engine->flag = flag;
    engine->context = std::make_unique<MetaGenContext>();
    engine->context->flag = flag;
    // Points into the engine itself. This holds because the engine lives on the heap and does not
    // move when the list's vector grows.
    engine->context->counter = &engine->counter;
    engine->context->settings = settings;
    engine->optionHolder = std::make_unique<MetaGenOptionHolder>();
    engine->emit = MetaGenOnResult;
    engine->cancelPoll = MetaGenIsCancelled;
    // The list becomes the owner here and the local pointer is empty afterwards, which is why the
    // result is read back from the end of the list. If an allocation throws before this, the local
    // pointer frees the half-built engine.
    list->engines.push_back(std::move(engine));
  } catch (const std::bad_alloc&) {
    return METAGEN_E_OUTOFMEMORY;
  }
  *out = list->engines.back().get();
  return 0;
}

// Runs synchronously and returns the dispatch outcome. Once the list has been entered, the
// callbacks are told of failures too; a call refused for a bad argument or a busy list notifies
// nobody.
uint32_t MetaGenRunEngine(MetaGenEngine* engine, const MetaGenRequest* request, MetaGenEngineList* list) {
  if (engine == nullptr || request == nullptr || list == nullptr) return METAGEN_E_INVALIDARG;
  ListStateGuard state(list, METAGEN_LIST_RUNNING);
  if (!state.entered()) return METAGEN_E_BUSY;

  MetaGenItemList items;
  MetaGenContext* context = engine->context.get();
  engine->optionHolder->options = request->options;
  context->userData = request->userData;
  context->cancelCallback = request->cancelCallback;
  context->completionCallback = request->completionCallback;
  context->itemCallback = request->itemCallback;
  context->itemResultCallback = request->itemResultCallback;
  context->kindMask = request->kindMask;
  uint32_t outcome = METAGEN_E_OUTOFMEMORY;
  // Copying the table name can already run out of memory, so it sits inside the try with the
  // dispatch and still reaches the callbacks below.
  try {
    context->genericTableName = request->genericTableName;
    context->promoterId = request->promoterId;
    context->items = &items;
    outcome = MetaGenDispatch(request, engine);
  } catch (const std::bad_alloc&) {
    outcome = METAGEN_E_OUTOFMEMORY;
  }

  uint32_t reply = engine->optionHolder->reply;
  bool notified = false;
  if (context->itemCallback != nullptr) {
    // Item numbers start at 1. Both item callbacks of one run see the same number, because the
    // count goes up once after them; a run with neither callback set uses up no number.
    context->itemCallback(context->userData, context->runCount + 1, &items, reply);
    notified = true;
  }
  if (context->itemResultCallback != nullptr) {
    context->itemResultCallback(context->userData, context->runCount + 1, &items, outcome, reply);
    notified = true;
  }
  if (notified) ++context->runCount;
  if (context->completionCallback != nullptr) {
    context->completionCallback(context->userData, outcome == 0 ? 1 : 0, reply);
  }
  // The item list is a local and the options belong to the request, so neither pointer may stay
  // behind in the engine after the run.
  context->items = nullptr;
  engine->optionHolder->options = nullptr;
  return outcome;
}

// The busy test comes before the test for a null engine. The pointer is only compared, not
// followed, so an engine that is no longer in the list changes nothing and still gives 0.
uint32_t MetaGenDestroyEngine(MetaGenEngineList* list, MetaGenEngine* engine) {
  if (list == nullptr) return METAGEN_E_INVALIDARG;
  ListStateGuard state(list, METAGEN_LIST_DESTROYING);
  if (!state.entered()) return METAGEN_E_BUSY;
  if (engine == nullptr) return METAGEN_E_INVALIDARG;
  for (auto it = list->engines.begin(); it != list->engines.end(); ++it) {
    if (it->get() == engine) {
      list->engines.erase(it);
      break;
    }
  }
  return 0;
}

// Does not look at the state word, so the caller must make sure that no run is in progress.
void MetaGenDestroyAllEngines(MetaGenEngineList* list) {
  if (list == nullptr) return;
  while (!list->engines.empty()) list->engines.pop_back();
  list->engines.shrink_to_fit();
}

// Asks for a dot in the last path component with at least one character before it. In "/a/b.jpg"
// the dot is at 4 and the slash at 2, so the difference 2 passes; "/a/.jpg" gives 1 and "/a.b/c"
// gives -2, and both fail. A missing dot or slash counts as position -1, so "b.jpg" passes with 1
// - (-1) = 2.
uint32_t MetaGenCheckPath(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  long long dotPosition = dot == std::string::npos ? -1 : static_cast<long long>(dot);
  long long slashPosition = slash == std::string::npos ? -1 : static_cast<long long>(slash);
  return dotPosition - slashPosition > 1 ? 0 : METAGEN_E_BADPATH;
}

uint32_t MetaGenDispatch(const MetaGenRequest* request, MetaGenEngine* engine) {
  if (request == nullptr || engine == nullptr) return METAGEN_E_INVALIDARG;
  if (request->path.empty()) return METAGEN_E_INVALIDARG;
  if (MetaGenCheckPath(request->path) != 0) return METAGEN_E_BADPATH;
  // Opened once: every reader of this request borrows it instead of opening and stat-ing the path.
  std::shared_ptr<SysIoRequestFile> opened = SysIoRequestFile::Open(request->path.c_str());
  if (!opened) return METAGEN_E_OPEN;
  SysIoRequestScope lending(opened);

  // Lives on this stack frame and borrows the path, the request and the descriptor, so a promoter
  // must not keep the pointer after its term.
  MetaGenFileRecord file;
  file.optionHolder = engine->optionHolder.get();
  file.request = request;
  file.path = request->path.c_str();
  file.descriptor = opened->descriptor();
  file.promoterId = request->promoterId;
  uint32_t outcome = request->promoterId != 0 ? MetaGenFindPromoterById(request, engine, &file)
                                              : MetaGenFindPromoterByExtension(request, engine, &file);
  // The generic record stands in only when the outcome is this code, which the walk by extension
  // returns if no row matched. An unknown promoter id or another failure code does not lead here.
  if (outcome == METAGEN_E_NOPROMOTER && !engine->context->genericTableName.empty()) {
    outcome = MetaGenEmitFileRecord(request, engine);
  }
  return outcome;
}

uint32_t MetaGenFindPromoterByExtension(const MetaGenRequest* request, MetaGenEngine* engine, MetaGenFileRecord* file) {
  if (request == nullptr || engine == nullptr || file == nullptr) return METAGEN_E_INVALIDARG;
  // Stays in place when no row matches. Otherwise each matching row overwrites it, so with several
  // matches the last one decides, and an earlier failure does not stop later rows.
  uint32_t outcome = METAGEN_E_NOPROMOTER;
  const std::string lowerPath = AsciiLower(request->path);
  bool cancelled = false;
  for (const MetaGenPromoterDescriptor* row : engine->registrations) {
    if (cancelled) break;
    // Rows whose promoter has not been registered have a null entry and are passed over as if they
    // were not in the table.
    if (row == nullptr || row->entry == nullptr || (row->kindMask & request->kindMask) == 0) continue;
    for (const char* const* extension = row->extensions; extension != nullptr && *extension != nullptr; ++extension) {
      if (!PathEndsWith(lowerPath, *extension)) continue;
      outcome = RunMatchedRow(row, engine, file, &cancelled, true);
      if (outcome != 0) break;
    }
  }
  return outcome;
}

// The code for a missing id also covers a row that exists but is not registered, or whose kind the
// request's mask leaves out.
uint32_t MetaGenFindPromoterById(const MetaGenRequest* request, MetaGenEngine* engine, MetaGenFileRecord* file) {
  if (request == nullptr || engine == nullptr || file == nullptr) return METAGEN_E_INVALIDARG;
  for (const MetaGenPromoterDescriptor* row : engine->registrations) {
    if (row != nullptr && row->entry != nullptr && (row->kindMask & request->kindMask) != 0 &&
        row->id == request->promoterId) {
      return MetaGenRunPromoter(row, engine, file);
    }
  }
  return METAGEN_E_NOPROMOTERID;
}

uint32_t MetaGenRunPromoter(const MetaGenPromoterDescriptor* row, MetaGenEngine* engine, MetaGenFileRecord* file) {
  if (row == nullptr || engine == nullptr || file == nullptr || file->path == nullptr) return METAGEN_E_INVALIDARG;
  // Compares with the row's first extension only. A path that ends differently returns 0 without
  // calling the promoter, so 0 does not prove that a row was emitted.
  if (row->extensions == nullptr || row->extensions[0] == nullptr ||
      !PathEndsWith(AsciiLower(file->path), row->extensions[0])) {
    return 0;
  }
  bool cancelled = false;
  return RunMatchedRow(row, engine, file, &cancelled, false);
}

uint32_t MetaGenEmitFileRecord(const MetaGenRequest* request, MetaGenEngine* engine) {
  if (request == nullptr || engine == nullptr || engine->emit == nullptr) return METAGEN_E_INVALIDARG;
  SysIoStatRecord record;
  SysIoStatPath(request->path.c_str(), &record);

  const std::string& path = request->path;
  size_t slash = path.rfind('/');
  // The title is the file name without its last extension: "/a/b.c.jpg" gives "b.c". A dot in a
  // folder name lies before start and is ignored.
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  size_t end = (dot != std::string::npos && dot >= start) ? dot : path.size();
  std::string title = path.substr(start, end - start);

  // The whole 64-bit size, so files of 2 GiB and more keep their true size.
  int64_t size = static_cast<int64_t>(record.size);
  int32_t containerType = 0;
  int32_t status = 7;
  char created[25] = {};
  char updated[25] = {};
  char imported[25] = {};
  FormatTime(created, record.creationTime);
  FormatTime(updated, record.lastWriteTime);
  SysIoDateTime now;
  SysIoGetCurrentTime(&now);
  FormatTime(imported, now);

  // The columns point at locals and at the request's path, which is enough because emit returns
  // before they go away. Text sizes leave out the terminator, while the date columns pass their
  // whole 25-byte blocks. The integer sizes differ too, 8 bytes for size and 4 for the others, so
  // a receiver must go by dataSize.
  const MetaGenColumn columns[] = {
      {1, METAGEN_VALUE_TEXT, "content_path", path.data(), static_cast<uint32_t>(path.size())},
      {0, METAGEN_VALUE_TEXT, "title", title.data(), static_cast<uint32_t>(title.size())},
      {0, METAGEN_VALUE_INTEGER, "size", &size, sizeof size},
      {0, METAGEN_VALUE_DATETIME, "created_time", created, sizeof created},
      {0, METAGEN_VALUE_DATETIME, "last_updated_time", updated, sizeof updated},
      {0, METAGEN_VALUE_DATETIME, "imported_time", imported, sizeof imported},
      {0, METAGEN_VALUE_INTEGER, "container_type", &containerType, sizeof containerType},
      {0, METAGEN_VALUE_INTEGER, "status", &status, sizeof status},
  };
  uint32_t reply[2] = {0, 0};
  return engine->emit(engine->context.get(), engine->context->genericTableName.c_str(), columns,
                      static_cast<uint32_t>(std::size(columns)), reply);
}
