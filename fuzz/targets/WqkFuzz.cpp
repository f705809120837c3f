// Parameter files (the save-data informer's PARAM files): opened from a descriptor as the
// informer does, and over memory with the full validation, then every key the informer reads.

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "WqkFile.h"

namespace {

// Opens the input as a parameter file in three ways and reads the same keys through each handle
// that opens. The entry point tries a plain and a validated open on one descriptor, then a
// validated open over a copy in memory. Each successful open is followed by ReadKeys and a close,
// and a failed one does not stop the next.
void ReadKeys(WqkFile* handle) {
  static const char* const kKeys[] = {
      "CATEGORY", "TITLE", "SAVEDATA_TITLE", "SAVEDATA_DETAIL", "SAVEDATA_DIRECTORY", "PARENTAL_LEVEL", ""};
  for (const char* key : kKeys) {
    WqkEntry* entry = nullptr;
    if (WqkFindKey(handle, key, &entry) != 0) continue;
    const char* name = nullptr;
    uint32_t length = 0, capacity = 0;
    uint16_t type = 0;
    WqkGetEntryInfo(handle, entry, &name, &length, &capacity);
    WqkGetEntryType(handle, entry, &type);
    if (name != nullptr) (void)std::strlen(name);
    // The extra byte keeps the buffer non-empty when capacity is 0, and the limit of 65536 keeps a
    // huge claimed capacity from sizing the allocation.
    std::vector<uint8_t> value(capacity < 65536 ? capacity + 1 : 65536);
    WqkReadValue(handle, entry, value.data(), static_cast<uint32_t>(value.size()));
    char typeName[8];
    WqkTypeName(type, typeName, sizeof typeName);
  }
  WqkHeader header{};
  uint8_t major = 0, minor = 0;
  WqkGetHeader(handle, &header, &major, &minor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    qln_fuzz::MemFd file(data, size);
    WqkFile* handle = nullptr;
    if (file.fd() >= 0 && WqkOpen(file.fd(), &handle) == 0) {
      ReadKeys(handle);
      WqkClose(handle);
    }
    handle = nullptr;
    if (file.fd() >= 0 && WqkOpenValidated(file.fd(), &handle) == 0) {
      ReadKeys(handle);
      WqkClose(handle);
    }
  }
  std::vector<uint8_t> copy(data, data + size);
  WqkFile* handle = nullptr;
  if (WqkOpenMemoryValidated(copy.data(), copy.size(), &handle) == 0) {
    ReadKeys(handle);
    WqkClose(handle);
  }
  return 0;
}
