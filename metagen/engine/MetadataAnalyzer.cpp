/*
 * Keeps one process-wide analyzer behind the exported functions and turns each metadata call into
 * one engine run. Initialize registers the promoters, creates the analyzer and sets the code page;
 * until then the other calls fail or do nothing. A metadata request drops the previous result and
 * engine, creates a new engine, runs it and hands out the shared result record. That record and
 * the engine stay alive until the release call or the next request.
 */
#include "MetadataAnalyzer.h"

#include <new>

#include "LibSysFileWrapper.h"
#include "MetadataResultBuilder.h"
#include "SysIoText.h"
#include "TextCollator.h"

namespace {

MetadataAnalyzer* g_analyzer = nullptr;

// Each row gives the key, the collator language and the code page. The two numbers differ for key
// 18, which maps to language 19 with code page 1254.
constexpr MetaGenLanguageRow kLanguageTable[] = {
    {0, 0, 932},    {1, 1, 1252},   {2, 2, 1252},   {3, 3, 1252},   {4, 4, 1252},   {5, 5, 1252},   {6, 6, 1252},
    {7, 7, 1252},   {8, 8, 1251},   {9, 9, 949},    {10, 10, 950},  {11, 11, 936},  {12, 12, 1252}, {13, 13, 1252},
    {14, 14, 1252}, {15, 15, 1252}, {16, 16, 1250}, {17, 17, 1252}, {18, 19, 1254}, {-1, -1, 1},
};

// The option console recordings carry (id 3, value 3).
constexpr uint32_t kConsoleVideoOptionId = 3;
constexpr uint32_t kConsoleVideoOptionValue = 3;

}  // namespace

MetaGenLanguageRow MetaGenLookUpLanguage(int32_t key) {
  for (const MetaGenLanguageRow& row : kLanguageTable) {
    if (row.key == key) return row;
  }
  // A key outside the table, such as 20, gets collator language 1 and code page value 1.
  return MetaGenLanguageRow{key, 1, 1};
}

bool MetaGenCancelRequested(uint32_t) { return false; }

MetadataAnalyzer::MetadataAnalyzer(int32_t language)
    : language_(language), engineList_(std::make_unique<MetaGenEngineList>()) {}

MetadataAnalyzer::~MetadataAnalyzer() {
  MetaGenDestroyAllEngines(engineList_.get());
  currentInstance_ = nullptr;
}

// The result record is shared by the whole library and not tied to an engine, so it is freed even
// when there is no current engine.
void MetadataAnalyzer::ReleaseOutstanding() {
  MetadataFreeResult();
  if (currentInstance_ != nullptr) {
    MetaGenDestroyEngine(engineList_.get(), currentInstance_);
    currentInstance_ = nullptr;
  }
}

// Returns 0 on success, 3 for a null path, 2 when the engine reports an unsupported file and 1 for
// other failures. A pointer handed out by an earlier call is no longer valid once this one gets
// past its argument checks.
int MetadataAnalyzer::GetMetadata(const char* path, int kind, MetadataResult** result) {
  if (path == nullptr) return 3;
  if (result == nullptr) return 1;
  *result = nullptr;
  if (!engineList_) return 1;
  // Every request starts from an empty record, so no file inherits another file's fields.
  ReleaseOutstanding();

  // The engine keeps pointers to these two members, so they are reset only after the old engine is
  // gone. The zeroed settings make the new engine fill in its default again.
  settings_ = {};
  flag_ = 0;
  MetaGenEngine* engine = nullptr;
  if (MetaGenCreateEngine(engineList_.get(), settings_.data(), &flag_, &engine) != 0) return 1;
  currentInstance_ = engine;
  engine->language = language_;
  engine->context->language = language_;

  // Locals are enough here, since the run is synchronous and the engine forgets the options when
  // it ends.
  uint32_t optionValue = kConsoleVideoOptionValue;
  uint32_t optionId = kConsoleVideoOptionId;
  MetaGenOptions consoleVideo{&optionValue, sizeof optionValue, &optionId, 1};
  uint32_t outcome = 0;
  SysIoKeptBuffersScope lending(&keptBuffers_);
  try {
    MetaGenRequest request;
    MetaGenInitRequest(&request);
    request.path = path;
    request.cancelCallback = MetaGenCancelRequested;
    switch (kind) {
      case 1: request.kindMask = METAGEN_KIND_MUSIC; break;
      case 2: request.kindMask = METAGEN_KIND_PHOTO; break;
      case 3: request.kindMask = METAGEN_KIND_VIDEO; break;
      case 4:
        request.kindMask = METAGEN_KIND_VIDEO;
        request.options = &consoleVideo;
        break;
      // Other kinds keep the mask of a fresh request, which allows every kind.
      default: break;
    }
    outcome = MetaGenRunEngine(engine, &request, engineList_.get());
  } catch (const std::bad_alloc&) {
    // The engine is still the current instance, so the next request or release frees it.
    return 1;
  }

  if (outcome != 0) {
    ReleaseOutstanding();
    return outcome == METAGEN_E_UNSUPPORTED ? 2 : 1;
  }
  MetadataResult* record = MetadataGetResult();
  // The size test also keeps index 14 within the data.
  if (kind == 4 && record != nullptr && record->date_format.data != nullptr && record->date_format.size == 30 &&
      record->date_format.data[14] == ' ') {
    record->date_format.data[14] = 'T';
  }
  *result = record;
  return 0;
}

// The argument only says whether to free the shared record; it is not compared with it. Null
// destroys the engine alone, and a repeated call finds no engine and returns 0.
int MetadataAnalyzer::ReleaseMetadata(MetadataResult* result) {
  if (currentInstance_ == nullptr) return 0;
  if (result != nullptr) MetadataFreeResult();
  uint32_t code = MetaGenDestroyEngine(engineList_.get(), currentInstance_);
  currentInstance_ = nullptr;
  return static_cast<int>(code);
}

MetadataAnalyzer* MetaGenGetAnalyzer() { return g_analyzer; }

// Returns 1 on success and 0 when memory runs out. A second call also returns 1 but keeps the
// first language until Uninitialize.
int MetaGenExportInitialize(int languageKey) {
  if (g_analyzer != nullptr) return 1;
  MetaGenRegisterBuiltInPromoters();
  MetaGenLanguageRow row = MetaGenLookUpLanguage(languageKey);
  try {
    g_analyzer = new MetadataAnalyzer(row.collatorLanguage);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  SysIoSetAnsiCodePage(row.codePage);
  return 1;
}

void MetaGenExportUninitialize() {
  delete g_analyzer;
  g_analyzer = nullptr;
}

int MetaGenExportGetMetadata(const char* path, int kind, MetadataResult** result) {
  if (path == nullptr) return 3;
  if (g_analyzer == nullptr) return 1;
  return g_analyzer->GetMetadata(path, kind, result);
}

int MetaGenExportReleaseMetadata(MetadataResult* result) {
  if (g_analyzer == nullptr) return 0;
  return g_analyzer->ReleaseMetadata(result);
}

int MetaGenExportGetSortKey(const char* text, int length, uint8_t** key, int* keyLength, uint8_t numeric) {
  if (key == nullptr || keyLength == nullptr) return -1;
  *key = nullptr;
  *keyLength = 0;
  // The outputs are already cleared here, so a call before Initialize leaves a null key of length
  // 0.
  if (g_analyzer == nullptr) return -1;
  // A length below 1 reads no byte: the empty key, as for an empty text.
  if (MetaGenMakeSortKey(g_analyzer->language(), text, length, key, keyLength, false, numeric != 0) != 0) {
    *key = nullptr;
    return -1;
  }
  return 0;
}

void MetaGenExportReleaseSortKey(uint8_t* key) { MetaGenFreeSortKey(key); }

ISaveDataInformer* MetaGenExportGetSaveDataInformer(const char16_t* folder) {
  if (g_analyzer == nullptr || folder == nullptr) return nullptr;
  return MetaGenCreateSaveDataInformer(folder);
}
