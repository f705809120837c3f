#pragma once

#include <cstdint>
#include <string>

// What the music-tag library finds in a file; fills what a promoter left empty.

struct MusicTagFallback {
  int32_t analysed = 0;
  std::string title;
  std::string artist;
  std::string album;
  std::string genre;
  std::string year;
  int32_t trackNumber = 0;
  std::string picturePath;
  int64_t pictureOffset = 0;
  uint64_t pictureSize = 0;
  uint32_t pictureCodec = 0;
  uint32_t pictureWidth = 0;
  uint32_t pictureHeight = 0;
  int32_t tempo = 0;
  // Read with the analysis object; nothing of these reaches the row.
  std::string textField4;
  std::string textField5;
  int32_t headerValue = 0;
  uint32_t readHeaderValue = 0;
  int32_t moodClasses[13] = {};
  int32_t moodClassType = 0;
  double featureValues[5] = {};
};

// The operations of the music-tag library the fallback uses. A session is an open reader attached
// to a handle that owns it. Null entries (the default, until the library is linked in) make the
// fallback find nothing.
struct MusicTagOperations {
  void* (*open)(const char* utf8Path) = nullptr;
  int32_t (*getTextField)(void* session, int32_t field, void* buffer, uint32_t* length, int32_t* encoding) = nullptr;
  int32_t (*getPicture)(void* session, int32_t kind, int32_t index, uint32_t* offset, uint32_t* size,
                        uint8_t* pictureKind, uint32_t* format) = nullptr;
  int32_t (*findAnalysisObject)(void* session, int32_t index, uint32_t* offset, uint32_t* size) = nullptr;
  int32_t (*readBytes)(void* session, uint32_t objectOffset, uint32_t objectSize, uint32_t offsetInObject, void* buffer,
                       uint32_t count) = nullptr;
  void (*close)(void* session) = nullptr;
  int32_t (*getTempo)(const uint8_t* data, uint32_t size) = nullptr;
  int32_t (*getHeaderValue)(const uint8_t* data, uint32_t size) = nullptr;
  int32_t (*getClassList)(const uint8_t* data, uint32_t size, void* reserved, int32_t* classes, int32_t capacity,
                          int32_t* type) = nullptr;
  int32_t (*getFeatureValues)(const uint8_t* data, uint32_t size, double* values, uint32_t count) = nullptr;
  int32_t (*readHeaderValue)(const uint8_t* data, uint32_t size, uint32_t* value) = nullptr;
};

// The library's own table when it is built in, else an empty one.
const MusicTagOperations& MusicTagLibraryOperations();
// The table the fallback uses; null puts the library's back. Returns the table it replaces.
const MusicTagOperations* MusicTagSetOperationsForTesting(const MusicTagOperations* operations);

// 0 when an analysis object was read, 1 for an empty path, 2 otherwise.
int32_t MusicTagFallbackRead(const std::string& path, MusicTagFallback* fallback);
