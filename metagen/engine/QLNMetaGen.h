#pragma once

// The exports of libQLNMetaGen.so as the main program binds them with dlsym.

#include <cstdint>

#include "ISaveDataInformer.h"
#include "MetadataResult.h"

extern "C" {
using QlnMetaGenInitialize = int (*)(int languageKey);
using QlnMetaGenUninitialize = void (*)();
// 0 success (*result may be null), 1 failure, 2 unsupported content, 3 null path.
using QlnMetaGenGetMetadata = int (*)(const char* path, int kind, MetadataResult** result);
using QlnMetaGenReleaseMetadata = int (*)(MetadataResult* result);
// 0, or -1 with *key null.
using QlnMetaGenGetSortKey = int (*)(const char* text, int length, uint8_t** key, int* keyLength, uint8_t numeric);
using QlnMetaGenReleaseSortKey = void (*)(uint8_t* key);
using QlnMetaGenGetSaveDataInformer = ISaveDataInformer* (*)(const char16_t* folder);
using QlnMetaGenCancel = void (*)();
}

// Kinds of GetMetadata.
inline constexpr int kMetaGenKindMusic = 1;
inline constexpr int kMetaGenKindPhoto = 2;
inline constexpr int kMetaGenKindVideo = 3;
inline constexpr int kMetaGenKindConsoleVideo = 4;
