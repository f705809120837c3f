#pragma once

#include <cstdint>
#include <vector>

#include "XpDateTime.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZofExcludedFolderChecker.h"

class ZofLibrarySaveDataInformer;

// UTF-16 text as the informer hands it out (no terminating 0).
using ZofUTF16Buffer = std::vector<char16_t>;

// Reads one save-data folder of the earlier handheld. Text operations give 0x8000 when the
// library could not give the value, leaving the buffer untouched.
class IZofSaveDataInformer {
 public:
  virtual ~IZofSaveDataInformer() = default;
  virtual bool IsSaveData() = 0;
  virtual XpResult GetTitle(ZofUTF16Buffer& text) = 0;
  virtual XpResult GetUnsupportedField() = 0;
  virtual XpResult GetSavedataTitle(ZofUTF16Buffer& text) = 0;
  virtual XpResult GetIcon(XpString& path, std::int64_t* offset, std::int64_t* size) = 0;
  virtual XpResult GetParentalLevel(std::int32_t* level) = 0;
  virtual XpResult GetSavedataDetail(ZofUTF16Buffer& text) = 0;
  virtual XpResult GetSavedataDirectory(ZofUTF16Buffer& text) = 0;
  virtual XpResult GetTimes(XpDateTime* created, XpDateTime* lastModified) = 0;
  virtual XpResult GetSize(std::uint64_t* size, const ZofExcludedFolderChecker& checker) = 0;
};

// The informer over the library's object, whose every call is made under the bridge's lock.
class ZofSaveDataInformer : public IZofSaveDataInformer {
 public:
  ZofSaveDataInformer(const XpString& folder, const XpSharedPtr<ZofLibrarySaveDataInformer>& library);

  bool IsSaveData() override;
  XpResult GetTitle(ZofUTF16Buffer& text) override;
  XpResult GetUnsupportedField() override { return XP_E_NOTIMPL; }
  XpResult GetSavedataTitle(ZofUTF16Buffer& text) override;
  // "ICON0.PNG" of the folder, whole (offset 0); 0x8105 when it is missing.
  XpResult GetIcon(XpString& path, std::int64_t* offset, std::int64_t* size) override;
  XpResult GetParentalLevel(std::int32_t* level) override;
  XpResult GetSavedataDetail(ZofUTF16Buffer& text) override;
  XpResult GetSavedataDirectory(ZofUTF16Buffer& text) override;
  // The folder's own times; 0x8105 when it is no folder.
  XpResult GetTimes(XpDateTime* created, XpDateTime* lastModified) override;
  // Sum of the files directly in the folder; 0x8105 when it is no folder.
  XpResult GetSize(std::uint64_t* size, const ZofExcludedFolderChecker& checker) override;

 private:
  XpString folder_;
  XpString iconPath_;
  XpSharedPtr<ZofLibrarySaveDataInformer> library_;
};
