// The eight functions libQLNMetaGen.so exports; everything else in the library stays hidden.

#include "MetadataAnalyzer.h"
#include "QLNMetaGen.h"

// C linkage keeps the exported names unmangled, so a host can look them up by their plain names.
#define METAGEN_EXPORT extern "C" __attribute__((visibility("default")))

METAGEN_EXPORT int Initialize(int languageKey) { return MetaGenExportInitialize(languageKey); }

METAGEN_EXPORT void Uninitialize() { MetaGenExportUninitialize(); }

// Needs Initialize first. The record stays the library's: it is given back through
// ReleaseMetadata, and the next GetMetadata call frees it as well.
METAGEN_EXPORT int GetMetadata(const char* path, int kind, MetadataResult** result) {
  return MetaGenExportGetMetadata(path, kind, result);
}

METAGEN_EXPORT int ReleaseMetadata(MetadataResult* result) { return MetaGenExportReleaseMetadata(result); }

METAGEN_EXPORT int GetSortKey(const char* text, int length, uint8_t** key, int* keyLength, uint8_t numeric) {
  return MetaGenExportGetSortKey(text, length, key, keyLength, numeric);
}

METAGEN_EXPORT void ReleaseSortKey(uint8_t* key) { MetaGenExportReleaseSortKey(key); }

// The caller owns the object and deletes it; it does not depend on the analyzer afterwards.
METAGEN_EXPORT ISaveDataInformer* GetSaveDataInformer(const char16_t* folder) {
  return MetaGenExportGetSaveDataInformer(folder);
}

// Requests cannot be cancelled from outside.
METAGEN_EXPORT void Cancel() {}
