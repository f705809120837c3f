/*
 * Counts the accepted folders exactly two levels below a given folder. Each entry point builds a
 * counter on the stack and calls CountGrandchildren, which lists the first level and passes each
 * folder found to CountChildren, where the virtual Accept decides what counts. The entry points
 * differ only in which Accept applies.
 */
#include "ZovCountFolder.h"

#include "IZovApplication.h"
#include "ZofExcludedFolderChecker.h"
#include "ZofFolderListing.h"
#include "ZovMetadataRetriever.h"

namespace {

XpResult ListFolders(const XpPath& folder, ZofFolderEntryList& folders) {
  static const ZofExcludedFolderCheckerNull kNoExclusion;
  ZofFolderFilter filter;
  filter.checker = &kNoExclusion;
  filter.namesOnly = true;
  return ZofEnumerateFolder(folder, filter, &folders, nullptr);
}

XpPath Child(const XpPath& folder, const ZofFolderEntry& entry) {
  return XpPath(XpPathNormalizeDirectory(XpPathCombine(folder.GetString(), entry.GetName())), XP_PATH_KIND_DIRECTORY);
}

class ZovCountFolder {
 public:
  virtual ~ZovCountFolder() = default;

  virtual XpResult CountChildren(const XpPath& folder, std::int32_t* count) {
    *count = 0;
    ZofFolderEntryList folders;
    const XpResult result = ListFolders(folder, folders);
    if (result != XP_S_OK) return result;
    for (const ZofFolderEntry& entry : folders) {
      if (Accept(Child(folder, entry))) ++*count;
    }
    return XP_S_OK;
  }

  virtual XpResult CountGrandchildren(const XpPath& folder, std::int32_t* total) {
    *total = 0;
    ZofFolderEntryList folders;
    const XpResult result = ListFolders(folder, folders);
    if (result != XP_S_OK) return result;
    // First-level folders do not go through Accept. With A holding x and TEMP, and B holding y and
    // z, the base class gives 1 + 2 = 3.
    for (const ZofFolderEntry& entry : folders) {
      std::int32_t count = 0;
      const XpResult childResult = CountChildren(Child(folder, entry), &count);
      if (childResult != XP_S_OK) return childResult;
      *total += count;
    }
    return XP_S_OK;
  }

  virtual bool Accept(const XpPath& folder) { return folder.GetBaseName().CompareNoCase(u"TEMP") != 0; }
};

class ZovCountSaveData : public ZovCountFolder {
 public:
  // Replaces the base test without calling it, so the name TEMP is not refused here. Without a
  // browser core or a retriever no folder is accepted, and the count stays 0 without an error.
  bool Accept(const XpPath& folder) override {
    if (folder.GetBaseName().CompareNoCase(u"_temp") == 0) return false;
    IZovBrowserCore* core = ZovGetBrowserCore();
    ZovMetadataRetriever* retriever = core ? core->GetMetadataRetriever() : nullptr;
    return retriever && retriever->IsSaveDataFolder(folder);
  }
};

}  // namespace

XpResult ZovCountFolderEntries(const XpPath& folder, std::int32_t* count) {
  ZovCountFolder counter;
  return counter.CountGrandchildren(folder, count);
}

XpResult ZovCountSaveDataFolders(const XpPath& folder, std::int32_t* count) {
  ZovCountSaveData counter;
  return counter.CountGrandchildren(folder, count);
}
