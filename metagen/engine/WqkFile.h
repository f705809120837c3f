#pragma once

// Parameter files in the WQK format: a 20-byte header, an index of 16-byte
// entries, a table of key names and a table of values (all little-endian).
// Plain functions over a handle; file handles read values through the
// caller's descriptor, which the caller keeps open until WqkClose and closes.

#include <cstddef>
#include <cstdint>

constexpr uint32_t WQK_E_NOMEM = 0x80120001;    // allocation failed, or too many entries
constexpr uint32_t WQK_E_IO = 0x80120002;       // read, write or seek failed or was short
constexpr uint32_t WQK_E_INVALID = 0x80120003;  // missing argument, unsuitable handle, broken layout
constexpr uint32_t WQK_E_MAGIC = 0x80120004;
constexpr uint32_t WQK_E_NOTFOUND = 0x80120005;
constexpr uint32_t WQK_E_EXISTS = 0x80120006;
constexpr uint32_t WQK_E_VERSION = 0x80120007;
constexpr uint32_t WQK_E_TOOSMALL = 0x80120008;  // destination smaller than the value

constexpr uint32_t kWqkHeaderSize = 20;
constexpr uint32_t kWqkIndexEntrySize = 16;
constexpr uint32_t kWqkMaxEntries = 262144;
constexpr uint32_t kWqkMaxKeyLength = 31;

// Value types: high byte the class, low byte a size.
constexpr uint16_t WQK_TYPE_TEXT = 0x0204;
constexpr uint16_t WQK_TYPE_TEXT_ALT = 0x0304;
constexpr uint16_t WQK_TYPE_INT32 = 0x0404;
constexpr uint16_t WQK_TYPE_FLOAT32 = 0x0504;

struct WqkHeader {
  uint8_t magic[4];
  uint32_t version;
  uint32_t keyTableStart;
  uint32_t dataTableStart;
  uint32_t entryCount;
};

struct WqkFile;   // opaque handle
struct WqkEntry;  // one key of a handle; valid until the handle is closed or the key removed

// Opens the file on fd (offset 0 is the file start). The header, the key area
// and every key and value offset are checked against the file before use.
uint32_t WqkOpen(int fd, WqkFile** handle);
// Like WqkOpen, and also checks every invariant of the format (sorted keys,
// valid types, value areas following each other up to the end of the file).
uint32_t WqkOpenValidated(int fd, WqkFile** handle);
// Over a caller buffer that stays the caller's; nothing is copied. The buffer is
// trusted: use WqkOpenMemoryValidated for data from outside.
uint32_t WqkOpenMemory(void* buffer, WqkFile** handle);
uint32_t WqkOpenMemoryValidated(void* buffer, size_t size, WqkFile** handle);
// An empty handle with room for 512 entries, no descriptor, version 1.1.
uint32_t WqkCreate(WqkFile** handle);
uint32_t WqkClose(WqkFile* handle);

uint32_t WqkFindKey(WqkFile* handle, const char* key, WqkEntry** entry);
// Any out pointer may be null. The key stays valid as long as the entry.
uint32_t WqkGetEntryInfo(WqkFile* handle, WqkEntry* entry, const char** key, uint32_t* length, uint32_t* capacity);
uint32_t WqkGetEntryType(WqkFile* handle, WqkEntry* entry, uint16_t* type);
uint32_t WqkReadValue(WqkFile* handle, WqkEntry* entry, void* destination, uint32_t capacity);

// Adds a key to a created or file handle; the value buffer stays the caller's
// and must hold the (rounded-up) capacity.
uint32_t WqkAddEntry(WqkFile* handle, const char* key, void* value, uint16_t type, uint32_t length, uint32_t capacity);
uint32_t WqkRemoveEntry(WqkFile* handle, const char* key);
uint32_t WqkSetValue(WqkFile* handle, WqkEntry* entry, const void* bytes, uint32_t count);
uint32_t WqkWriteValue(WqkFile* handle, WqkEntry* entry, const void* bytes, uint32_t count);
uint32_t WqkFlushLengths(WqkFile* handle);
// Writes the whole parameter set as a new file at offset 0 of fd (keys sorted,
// each value padded to its capacity) and truncates the file there.
uint32_t WqkWriteFile(WqkFile* handle, int fd);

uint32_t WqkGetValuePointer(WqkFile* handle, WqkEntry* entry, void** pointer);
uint32_t WqkSetLength(WqkFile* handle, WqkEntry* entry, uint32_t length);
uint32_t WqkGetFd(WqkFile* handle, int* fd);
// Any out pointer may be null.
uint32_t WqkGetHeader(WqkFile* handle, WqkHeader* header, uint8_t* major, uint8_t* minor);
// A null magic selects the default one (a zero byte, then "WQK").
uint32_t WqkSetHeader(WqkFile* handle, const uint8_t* magic, uint8_t major, uint8_t minor);
// "Vs", "Vi", "Vf", "F4".."F32", "R4".."R32"; name needs 4 bytes.
uint32_t WqkTypeName(uint16_t type, char* name, size_t nameSize);
uint32_t WqkParseTypeName(const char* name, uint16_t* type);
