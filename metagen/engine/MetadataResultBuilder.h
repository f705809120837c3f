#pragma once

// Folds the rows the promoters emit into the one process-wide MetadataResult.

#include <cstdint>

#include "MetaGenEngine.h"
#include "MetadataResult.h"

inline constexpr char kMetadataDateFormat[] = "%04d-%02d-%02dT%02d:%02d:%02d";
inline constexpr char kMetadataVideoDateFormat[] = "%04d-%02d-%02d %02d:%02d:%02d";

// The engine's emit function. The reply words are not touched.
uint32_t MetaGenOnResult(MetaGenContext* context, const char* table, const MetaGenColumn* columns, uint32_t count,
                         uint32_t* reply);

// The process-wide record: null until the first row of a request arrives.
MetadataResult* MetadataGetResult();
// Frees the record with every text, key and sub-record; nothing happens when there is none.
void MetadataFreeResult();

uint32_t MetadataOnMusicRow(MetaGenContext* context, const char* table, const MetaGenColumn* columns, uint32_t count);
uint32_t MetadataOnPhotoRow(const char* table, const MetaGenColumn* columns, uint32_t count);
uint32_t MetadataOnVideoRow(const char* table, const MetaGenColumn* columns, uint32_t count);

struct MetadataDecodedValue {
  int32_t kind = 0;
  uint32_t size = 0;
  int64_t integer = 0;
  double real = 0;
  const void* pointer = nullptr;
};

// False when the column cannot be decoded (null column, or data missing for a value that needs it).
bool MetadataDecodeValue(const MetaGenColumn* column, MetadataDecodedValue* value);
// True when the column's name is a leading part of the known name (the empty name included).
bool MetadataColumnIs(const char* columnName, const char* knownName);
// Copies n bytes and a zero byte (size n + 1), replacing and freeing an earlier block.
bool MetadataCopyText(MetadataText* field, const void* bytes, uint32_t n);
// Copies a key of n bytes (size n), replacing and freeing an earlier block.
bool MetadataCopyBytes(MetadataText* field, const void* bytes, uint32_t n);

uint32_t MetadataSetMusicColumn(MetaGenContext* context, const MetaGenColumn* column,
                                const MetadataDecodedValue& value);
uint32_t MetadataSetPhotoColumn(const MetaGenColumn* column, const MetadataDecodedValue& value);
uint32_t MetadataSetIconColumn(const MetaGenColumn* column, const MetadataDecodedValue& value);
uint32_t MetadataSetVideoColumn(const MetaGenColumn* column, const MetadataDecodedValue& value);
