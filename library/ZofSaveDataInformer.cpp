/*
 * Describes save-data folders and turns them into registration contexts. The informer takes texts
 * and the parental level from the library's object, but the icon, times and size from the file
 * system. CreateSaveDataContext goes through an informer and needs the library to recognise the
 * folder; CreateSaveDataFolderContext does without the library and accepts a folder by its place
 * under the configured save-data folder. Both hand out the context as their last step, so a
 * failure leaves the caller's pointer as it was.
 */
#include "ZofSaveDataInformer.h"

#include "IZovApplication.h"
#include "XpFile.h"
#include "XpFileUtil.h"
#include "XpPath.h"
#include "ZofFileClassification.h"
#include "ZofFolderListing.h"
#include "ZofImageIoPicture.h"
#include "ZofRegistrationContext.h"
#include "ZovConfiguration.h"
#include "ZovMetadataRetriever.h"

namespace {

constexpr const char16_t* kIconName = u"ICON0.PNG";

using LibraryText = int (ZofLibrarySaveDataInformer::*)(std::vector<char16_t>&);

// The member pointer selects which library text is read, so the four text getters share one error
// rule: any non-zero library code becomes XP_E_FAIL. Reading into a local first is what keeps the
// caller's buffer unchanged on failure.
XpResult ReadText(ZofLibrarySaveDataInformer& library, LibraryText read, ZofUTF16Buffer& text) {
  std::vector<char16_t> value;
  if ((library.*read)(value) != 0) return XP_E_FAIL;
  text = std::move(value);
  return XP_S_OK;
}

// The length is passed explicitly because the buffer has no terminating 0 to stop at.
XpString ToString(const ZofUTF16Buffer& text) { return XpString(text.data(), static_cast<std::int32_t>(text.size())); }

// The folder of the save-data item's account: the name of its parent folder.
XpString GroupName(const XpPath& folder) {
  // For a folder such as "root/ACC/ITEM" this gives "ACC": the parent is taken first, then its
  // last name.
  return XpPath(XpPathNormalizeDirectory(folder.GetString()), XP_PATH_KIND_DIRECTORY).GetParent().GetFileName();
}

// A new context of the save-data folder, owned by `made`: status 1 for an item the metadata
// library read, 0 for a folder described from the file system.
ZofSaveDataRegistrationContext* NewSaveDataContext(const XpPath& folder, std::int32_t status,
                                                   ZofRegistrationContextPtr& made) {
  auto* saveData = new ZofSaveDataRegistrationContext();
  // Ownership passes to the shared pointer at once, so a later early exit frees the context. The
  // raw pointer is returned beside it because the interface pointer does not expose the record and
  // fields to fill; it is valid only while a shared pointer holds the context.
  made = ZofRegistrationContextPtr(saveData);
  saveData->record.statusType = status;
  saveData->folderPath = folder.GetString();
  saveData->record.account = GroupName(folder);
  return saveData;
}

// Without an application the path is empty, which CreateSaveDataFolderContext treats as a refusal.
XpPath QsavedataFolder() {
  IZovApplication* application = ZovGetApplication();
  return application ? application->GetConfiguration().GetQsavedataFolder()
                     : XpPath(XpString(), XP_PATH_KIND_DIRECTORY);
}

}  // namespace

ZofSaveDataInformer::ZofSaveDataInformer(const XpString& folder, const XpSharedPtr<ZofLibrarySaveDataInformer>& library)
    : folder_(folder), iconPath_(XpPathCombine(folder, kIconName)), library_(library) {}

bool ZofSaveDataInformer::IsSaveData() { return library_->IsSaveData(); }

XpResult ZofSaveDataInformer::GetTitle(ZofUTF16Buffer& text) {
  return ReadText(*library_, &ZofLibrarySaveDataInformer::GetTitle, text);
}

XpResult ZofSaveDataInformer::GetSavedataTitle(ZofUTF16Buffer& text) {
  return ReadText(*library_, &ZofLibrarySaveDataInformer::GetSavedataTitle, text);
}

XpResult ZofSaveDataInformer::GetSavedataDetail(ZofUTF16Buffer& text) {
  return ReadText(*library_, &ZofLibrarySaveDataInformer::GetSavedataDetail, text);
}

XpResult ZofSaveDataInformer::GetSavedataDirectory(ZofUTF16Buffer& text) {
  return ReadText(*library_, &ZofLibrarySaveDataInformer::GetSavedataDirectory, text);
}

XpResult ZofSaveDataInformer::GetParentalLevel(std::int32_t* level) {
  // The library writes an unsigned value into a local, so *level changes only on success.
  std::uint32_t value = 0;
  if (library_->GetParentalLevel(&value) != 0) return XP_E_FAIL;
  *level = static_cast<std::int32_t>(value);
  return XP_S_OK;
}

XpResult ZofSaveDataInformer::GetIcon(XpString& path, std::int64_t* offset, std::int64_t* size) {
  // Tested before any output is written, so a missing icon leaves path, offset and size alone.
  if (!XpIsExistingFile(iconPath_)) return XP_E_FILE_NOT_FOUND;
  XpFile file(iconPath_);
  path = iconPath_;
  *offset = 0;
  *size = file.GetSize();
  return XP_S_OK;
}

XpResult ZofSaveDataInformer::GetTimes(XpDateTime* created, XpDateTime* lastModified) {
  // A plain file at this path is refused too, instead of having its times reported as the
  // folder's.
  if (!XpIsDirectory(folder_)) return XP_E_FILE_NOT_FOUND;
  return ZofGetFileInfo(XpPath(folder_, XP_PATH_KIND_DIRECTORY), created, lastModified, nullptr);
}

XpResult ZofSaveDataInformer::GetSize(std::uint64_t* size, const ZofExcludedFolderChecker& checker) {
  if (!XpIsDirectory(folder_)) return XP_E_FILE_NOT_FOUND;
  ZofFolderEntryList files;
  ZofFolderFilter filter;
  filter.checker = &checker;
  ZofEnumerateFolder(XpPath(folder_, XP_PATH_KIND_DIRECTORY), filter, nullptr, &files);
  // Adds to the caller's value instead of replacing it, so *size must start at 0: files of 100 and
  // 250 bytes then give 350.
  for (const ZofFolderEntry& entry : files) *size += entry.GetSize();
  return XP_S_OK;
}

XpResult ZofMetaGenWrapper::CreateSaveDataInformer(XpSharedPtr<IZofSaveDataInformer>& informer,
                                                   const XpSharedPtr<ZofMetaGenWrapper>& wrapper,
                                                   const XpPath& folder) {
  // The checks run from cheap to costly and each has its own code: a bad argument, a folder that
  // does not exist, and last a folder for which the library gives no object.
  if (folder.GetKind() != XP_PATH_KIND_DIRECTORY || folder.GetString().IsEmpty()) return XP_E_INVALIDARG;
  if (!XpIsDirectory(folder.GetString())) return XP_E_PATH_NOT_FOUND;
  XpSharedPtr<ZofLibrarySaveDataInformer> library = GetLibrarySaveDataInformer(wrapper, folder.GetString());
  if (library.IsNull()) return XP_E_INVALID_FILE;
  informer = XpSharedPtr<IZofSaveDataInformer>(new ZofSaveDataInformer(folder.GetString(), library));
  return XP_S_OK;
}

bool ZovMetadataRetriever::IsSaveDataFolder(const XpPath& folder) {
  XpSharedPtr<IZofSaveDataInformer> informer;
  // The wrapper is tested first, so nothing is created without one. Any creation error counts as
  // "not save data"; callers who need the reason must use CreateSaveDataContext.
  if (wrapper_.IsNull() || ZofMetaGenWrapper::CreateSaveDataInformer(informer, wrapper_, folder) != XP_S_OK) {
    return false;
  }
  return informer->IsSaveData();
}

XpResult ZovMetadataRetriever::CreateSaveDataContext(const XpPath& folder, const ZofExcludedFolderChecker& checker,
                                                     ZofRegistrationContextPtr& context) {
  if (folder.GetString().IsEmpty() || folder.GetKind() == XP_PATH_KIND_FILE) return XP_E_INVALIDARG;
  XpSharedPtr<IZofSaveDataInformer> informer;
  const XpResult result = ZofMetaGenWrapper::CreateSaveDataInformer(informer, wrapper_, folder);
  if (result != XP_S_OK) return result;
  // A library object alone is not enough: the library must also say that the folder is save data.
  // From here on nothing fails the call; a value that cannot be read just keeps its default.
  if (!informer->IsSaveData()) return XP_E_OPERATION;

  ZofRegistrationContextPtr made;
  ZofSaveDataRegistrationContext* saveData = NewSaveDataContext(folder, 1, made);
  ZofMetadataInfoSaveData& record = saveData->record;

  ZofUTF16Buffer text;
  // The sort and search keys derive from this title, so they are set with it or not at all. As in
  // ZovFillTitleFromFileSystem, the first buffer takes the flagged sort key and the second the
  // search key.
  if (informer->GetTitle(text) == XP_S_OK) {
    const XpString title = ToString(text);
    record.title = title;
    XpMemoryFile sortKey;
    XpMemoryFile searchKey;
    GetSortKeyFlagged(title, sortKey);
    GetSortKey(title, searchKey);
    record.CopyToFirstBuffer(sortKey);
    record.CopyToSecondBuffer(searchKey);
  }
  // One buffer serves each text in turn. That works because it is read only after a successful
  // call, which has replaced the earlier content.
  if (informer->GetSavedataTitle(text) == XP_S_OK) record.saveDataTitle = ToString(text);
  if (informer->GetSavedataDetail(text) == XP_S_OK) record.detail = ToString(text);
  if (informer->GetSavedataDirectory(text) == XP_S_OK) record.dirName = ToString(text);

  XpString iconPath;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  if (informer->GetIcon(iconPath, &offset, &length) == XP_S_OK) {
    ZofRegistrationThumbnail& thumbnail = saveData->thumbnail;
    thumbnail.filePath = iconPath;
    thumbnail.offset = offset;
    thumbnail.length = length;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    XpFile icon(iconPath);
    ZofImageIoPicture picture;
    // The picture size is read only if the file opens. When either step fails, width and height
    // stay 0 but the thumbnail still counts, since HasThumbnailInfo looks at the length alone.
    if (icon.Open(XP_FILE_READ, XP_FILE_SHARE_READ) == XP_S_OK && picture.GetSize(&icon, &width, &height)) {
      thumbnail.width = static_cast<std::int32_t>(width);
      thumbnail.height = static_cast<std::int32_t>(height);
    }
    // The codec is fixed because GetIcon hands out no other file than ICON0.PNG.
    thumbnail.codecType = static_cast<std::int32_t>(kZofCodecPng);
    thumbnail.orientation = 1;
  }
  XpDateTime created;
  XpDateTime modified;
  if (informer->GetTimes(&created, &modified) == XP_S_OK) {
    saveData->dateCreated = created;
    saveData->dateLastModified = modified;
    record.dateUpdated = modified;
  }
  // Must start at 0, as GetSize adds to it.
  std::uint64_t size = 0;
  if (informer->GetSize(&size, checker) == XP_S_OK) saveData->size = size;
  context = made;
  return XP_S_OK;
}

XpResult ZovMetadataRetriever::CreateSaveDataFolderContext(const XpPath& folder,
                                                           const ZofExcludedFolderChecker& checker,
                                                           ZofRegistrationContextPtr& context, bool blankKey) {
  if (folder.GetString().IsEmpty() || folder.GetKind() == XP_PATH_KIND_FILE) return XP_E_INVALIDARG;
  const XpPath qsavedata = QsavedataFolder();
  // Any relation other than inside is refused. The empty test comes first so that no folder is
  // compared with an unset path.
  if (qsavedata.GetString().IsEmpty() || XpComparePaths(folder.GetString(), qsavedata.GetString()) != XP_PATH_INSIDE) {
    return XP_E_FAIL;
  }
  ZofRegistrationContextPtr made;
  ZofSaveDataRegistrationContext* saveData = NewSaveDataContext(folder, 0, made);
  ZofMetadataInfoSaveData& record = saveData->record;

  XpDateTime created;
  XpDateTime modified;
  if (ZofGetFileInfo(folder, &created, &modified, nullptr) == XP_S_OK) {
    saveData->dateCreated = created;
    saveData->dateLastModified = modified;
    record.dateUpdated = modified;
  }
  ZofFolderEntryList files;
  ZofFolderFilter filter;
  filter.checker = &checker;
  std::uint64_t size = 0;
  // If the listing fails the size stays 0 and the context is still made.
  if (ZofEnumerateFolder(folder, filter, nullptr, &files) == XP_S_OK) {
    for (const ZofFolderEntry& entry : files) size += entry.GetSize();
  }
  saveData->size = size;

  // With no library title to use, the folder's own name becomes the title. The other save-data
  // texts and the thumbnail keep their defaults.
  ZovFillTitleFromFileSystem(*this, folder.GetFileName(), blankKey, record);
  context = made;
  return XP_S_OK;
}
