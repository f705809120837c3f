#pragma once

// The save-data informer over a folder's "PARAM.SFO". Nothing is opened until
// the first question; the file then stays open until destruction. Not for use
// by two threads at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ISaveDataInformer.h"
#include "WqkFile.h"

class LibSysFileWrapper : public ISaveDataInformer {
 public:
  explicit LibSysFileWrapper(const char16_t* folder);
  ~LibSysFileWrapper() override;
  LibSysFileWrapper(const LibSysFileWrapper&) = delete;
  LibSysFileWrapper& operator=(const LibSysFileWrapper&) = delete;

  bool IsSaveData() override;
  int GetTitle(std::vector<char16_t>& title) override;
  int GetUnsupportedField(void* unused) override;
  int GetSavedataTitle(std::vector<char16_t>& title) override;
  int GetParentalLevel(uint32_t* level) override;
  int GetSavedataDetail(std::vector<char16_t>& detail) override;
  int GetSavedataDirectory(std::vector<char16_t>& directory) override;

  int Open();
  int GetString(const char* key, std::vector<char16_t>& value);

 private:
  std::u16string m_folder;
  int m_fd = -1;
  WqkFile* m_file = nullptr;
};

// A new informer for the folder (UTF-16), or null when it cannot be allocated.
ISaveDataInformer* MetaGenCreateSaveDataInformer(const char16_t* folder);

// Number of code points of text[0..length) up to its end (a 0 byte or an
// undecodable lead byte ends it earlier).
size_t SysFileUtf8Length(const char* text, size_t length);
// Converts text[0..length) into dest with a terminating 0 unit, writing no
// more than destinationBytes; returns the number of units the whole text needs
// (without the terminator), so a first call with no room gives the size.
size_t SysFileUtf8ToUtf16(size_t destinationBytes, char16_t* dest, const char* text, size_t length);
