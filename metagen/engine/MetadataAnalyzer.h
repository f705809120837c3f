#pragma once

// The one process-wide object behind the exports, and the bodies of the exports themselves.

#include <array>
#include <cstdint>
#include <memory>

#include "ISaveDataInformer.h"
#include "MetaGenEngine.h"
#include "MetadataResult.h"
#include "SysIoKeptBuffers.h"

struct MetaGenLanguageRow {
  int32_t key;
  int32_t collatorLanguage;
  int32_t codePage;
};

// The row for a language key; keys outside the table give the English collator and code page 1.
MetaGenLanguageRow MetaGenLookUpLanguage(int32_t key);

// Nothing cancels a request.
bool MetaGenCancelRequested(uint32_t userData);

class MetadataAnalyzer {
 public:
  explicit MetadataAnalyzer(int32_t language);
  virtual ~MetadataAnalyzer();
  MetadataAnalyzer(const MetadataAnalyzer&) = delete;
  MetadataAnalyzer& operator=(const MetadataAnalyzer&) = delete;

  int GetMetadata(const char* path, int kind, MetadataResult** result);
  int ReleaseMetadata(MetadataResult* result);

  int32_t language() const { return language_; }
  MetaGenEngineList* engineList() { return engineList_.get(); }
  MetaGenEngine* currentInstance() { return currentInstance_; }
  SysIoKeptBuffers& keptBuffers() { return keptBuffers_; }

 private:
  void ReleaseOutstanding();

  int32_t language_;
  // Lent to every request; declared before the engines, which may hold its buffers until they go.
  SysIoKeptBuffers keptBuffers_;
  std::unique_ptr<MetaGenEngineList> engineList_;
  MetaGenEngine* currentInstance_ = nullptr;
  // The engine keeps pointers to these for as long as the instance lives.
  std::array<uint32_t, 4> settings_{};
  uint8_t flag_ = 0;
};

// The analyzer Initialize made, or null.
MetadataAnalyzer* MetaGenGetAnalyzer();

int MetaGenExportInitialize(int languageKey);
void MetaGenExportUninitialize();
int MetaGenExportGetMetadata(const char* path, int kind, MetadataResult** result);
int MetaGenExportReleaseMetadata(MetadataResult* result);
int MetaGenExportGetSortKey(const char* text, int length, uint8_t** key, int* keyLength, uint8_t numeric);
void MetaGenExportReleaseSortKey(uint8_t* key);
ISaveDataInformer* MetaGenExportGetSaveDataInformer(const char16_t* folder);
