#pragma once

// What the main program asks of a legacy save-data folder. Objects come from
// the export GetSaveDataInformer and are deleted through the virtual
// destructor. Results are errno numbers: 0, ENOENT (no parameter file),
// ENOMEM, EINVAL (unreadable file or missing key), ELOOP for the unsupported
// field, or the errno of a failed open. Texts come back as UTF-16 followed by
// one 0 unit.

#include <cstdint>
#include <vector>

class ISaveDataInformer {
 public:
  virtual ~ISaveDataInformer() = default;
  virtual bool IsSaveData() = 0;
  virtual int GetTitle(std::vector<char16_t>& title) = 0;
  // The argument is not used; the answer is always ELOOP (40).
  virtual int GetUnsupportedField(void* unused) = 0;
  virtual int GetSavedataTitle(std::vector<char16_t>& title) = 0;
  virtual int GetParentalLevel(uint32_t* level) = 0;
  virtual int GetSavedataDetail(std::vector<char16_t>& detail) = 0;
  virtual int GetSavedataDirectory(std::vector<char16_t>& directory) = 0;
};
