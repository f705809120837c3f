#include "ZovFSElements.h"

#include <stdexcept>

#include "XpFileUtil.h"
#include "ZofCapabilityInformation.h"
#include "ZofFolderListing.h"
#include "ZovDBAccessorFileSystem.h"

namespace {

XpString WithoutTrailingSeparator(const XpString& path) {
  XpString text = path;
  if (text.GetLength() > 1) XpPathRemoveTrailingSeparator(text);
  return text;
}

// The visible entries of a folder, without links that lead out of the fixed folders.
XpResult ListVisible(ZovDBAccessorFileSystem& accessor, const XpPath& folder, IZofAborter* aborter,
                     ZofFolderEntryList& folders, ZofFolderEntryList& files) {
  const ZofExcludedFolderCheckerNull checker;
  ZofFolderFilter filter;
  filter.checker = &checker;
  filter.aborter = aborter;
  const XpResult result = ZofEnumerateFolder(folder, filter, &folders, &files);
  if (result != XP_S_OK) return result;
  const auto dropEscapes = [&](ZofFolderEntryList& entries) {
    entries.EraseIf([&](const ZofFolderEntry& entry) {
      const XpString path = XpPathCombine(folder.GetString(), WithoutTrailingSeparator(entry.GetName()));
      return XpIsSymbolicLink(path) && !accessor.ResolvesInsideFixedFolders(path);
    });
  };
  dropEscapes(folders);
  dropEscapes(files);
  return XP_S_OK;
}

}  // namespace

ZovFSFolder::ZovFSFolder(ZovDBAccessorFileSystem& accessor, std::uint32_t handle, const XpPath& path,
                         const XpDateTime& dateCreated, const XpDateTime& dateLastModified)
    : accessor_(accessor),
      handle_(handle),
      path_(path),
      dateLastModified_(dateLastModified),
      dateCreated_(dateCreated) {}

XpSharedPtr<IZofDBElement> ZovFSFolder::CreateShared(ZovDBAccessorFileSystem& accessor, std::uint32_t handle,
                                                     const XpPath& path, const XpDateTime& dateCreated,
                                                     const XpDateTime& dateLastModified) {
  return XpSharedPtr<IZofDBElement>(new ZovFSFolder(accessor, handle, path, dateCreated, dateLastModified));
}

XpResult ZovFSFolder::GetTitle(XpString& title) {
  title = XpPathGetBaseName(path_.GetString());
  return XP_S_OK;
}

bool ZovFSFolder::HasParent() {
  ZofDBElementList roots;
  accessor_.GetRootFolders(roots);
  for (const auto& root : roots) {
    if (XpComparePaths(root->GetFileSystemInfo()->GetPath().GetString(), path_.GetString()) == XP_PATH_CONTAINS)
      return true;
  }
  return false;
}

std::uint32_t ZovFSFolder::GetParentHandle() {
  if (!HasParent()) return 0;
  const XpString parent = WithoutTrailingSeparator(XpPathGetDirectory(WithoutTrailingSeparator(path_.GetString())));
  return accessor_.GetHandles().GetHandleForPath(XpPath(parent, XP_PATH_KIND_DIRECTORY));
}

XpResult ZovFSFolder::CountChildrenFiltered(const XpString&, const IZofCapabilityInformation& caps, std::int32_t* count,
                                            IZofAborter* aborter) {
  return CountChildren(caps, count, aborter);
}

XpResult ZovFSFolder::CountChildren(const IZofCapabilityInformation&, std::int32_t* count, IZofAborter* aborter) {
  if (!aborter) return DbInvalidArgument;
  ZofFolderEntryList folders;
  ZofFolderEntryList files;
  const XpResult result = ListVisible(accessor_, path_, aborter, folders, files);
  if (result != XP_S_OK) return result;
  if (count) *count = static_cast<std::int32_t>(folders.size() + files.size());
  return XP_S_OK;
}

XpResult ZovFSFolder::EnumerateChildrenFiltered(const XpString&, const IZofCapabilityInformation& caps,
                                                ZofDBElementList& children, IZofAborter* aborter,
                                                const std::vector<std::int32_t>& sortCodes) {
  return EnumerateChildren(caps, children, aborter, sortCodes);
}

XpResult ZovFSFolder::EnumerateChildren(const IZofCapabilityInformation&, ZofDBElementList& children,
                                        IZofAborter* aborter, const std::vector<std::int32_t>&) {
  if (!aborter) return XP_E_INVALIDARG;
  ZofFolderEntryList folders;
  ZofFolderEntryList files;
  const XpResult result = ListVisible(accessor_, path_, aborter, folders, files);
  if (result != XP_S_OK) return result;
  ZofSortFolderEntriesByDate(folders);
  ZofSortFolderEntriesByDate(files);
  children.clear();
  ZofObjectHandleStocker& handles = accessor_.GetHandles();
  for (const ZofFolderEntry& entry : folders) {
    const XpPath path(XpPathCombine(path_.GetString(), WithoutTrailingSeparator(entry.GetName())),
                      XP_PATH_KIND_DIRECTORY);
    const std::uint32_t handle = handles.GetHandleForPath(path);
    if (handle == 0) return XP_E_FAIL;
    // A folder entry's first time is its creation, the second its last write.
    children.push_back(CreateShared(accessor_, handle, path, entry.GetFirstTime(), entry.GetSecondTime()));
    if (aborter->IsAborted()) return XP_E_ABORT;
  }
  for (const ZofFolderEntry& entry : files) {
    const XpPath path(XpPathCombine(path_.GetString(), entry.GetName()), XP_PATH_KIND_FILE);
    const std::uint32_t handle = handles.GetHandleForPath(path);
    if (handle == 0) return XP_E_FAIL;
    // A file entry's first time is its last write, the second its creation.
    XpSharedPtr<IZofDBElement> element;
    ZovCreateFSElement(accessor_, path, element, handle, entry.GetSecondTime(), entry.GetFirstTime(), entry.GetSize());
    if (element) children.push_back(element);
    if (aborter->IsAborted()) return XP_E_ABORT;
  }
  return XP_S_OK;
}

ZofMetadataInfo* ZovFSFolder::GetMetadataInfo() { throw std::logic_error("InvalidOperationException"); }

XpResult ZovFSFolder::Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList&, IZofAborter*,
                             std::uint32_t) {
  throw std::logic_error("InvalidOperationException");
}

XpResult ZovFSFolder::GetTotalSize(std::int64_t* size, IZofAborter* aborter) {
  std::int64_t total = 0;
  if (size) *size = 0;
  if (!aborter) return XP_E_INVALIDARG;
  ZofDBElementList children;
  const XpResult result = EnumerateChildren(ZofFullCapabilityInformation(), children, aborter, {});
  if (result != XP_S_OK) return result;
  for (const auto& child : children) {
    if (aborter->IsAborted()) return XP_E_ABORT;
    total += child->GetFileSystemInfo()->GetSize();
    if (size) *size = total;
  }
  return XP_S_OK;
}

std::int64_t ZovFSFolder::GetSize() const {
  std::int64_t size = 0;
  ZofNullAborter never;
  const_cast<ZovFSFolder*>(this)->GetTotalSize(&size, &never);
  return size;
}

XpResult ZovFSFile::CountChildren(const IZofCapabilityInformation&, std::int32_t* count, IZofAborter*) {
  if (count) *count = 0;
  return XP_S_OK;
}

XpResult ZovFSFile::EnumerateChildren(const IZofCapabilityInformation&, ZofDBElementList& children, IZofAborter*,
                                      const std::vector<std::int32_t>&) {
  children.clear();
  return XP_S_OK;
}

XpResult ZovFSFile::GetTotalSize(std::int64_t* size, IZofAborter*) {
  if (size) *size = GetSize();
  return XP_S_OK;
}

XpString ZovFSFileGamePackage::GetPackageFileName() { return XpPathGetFileName(GetPath().GetString()); }

void ZovCreateFSElement(ZovDBAccessorFileSystem& accessor, const XpPath& path, XpSharedPtr<IZofDBElement>& element,
                        std::uint32_t handle, const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                        std::uint64_t size) {
  const XpString package = accessor.GetPackageFolder().GetString();
  if (!package.IsEmpty() && XpComparePaths(package, path.GetString()) == XP_PATH_CONTAINS) {
    if (XpPathGetExtension(path.GetString()).CompareNoCase(u".pkg") == 0)
      element = XpSharedPtr<IZofDBElement>(
          new ZovFSFileGamePackage(accessor, handle, path, dateCreated, dateLastModified, size));
    return;
  }
  const XpString system = accessor.GetAccountSystemFolder().GetString();
  if (!system.IsEmpty() && XpComparePaths(system, path.GetString()) == XP_PATH_CONTAINS) {
    element = XpSharedPtr<IZofDBElement>(
        new ZovFSFileSystemBackup(accessor, handle, path, dateCreated, dateLastModified, size));
    return;
  }
  element = XpSharedPtr<IZofDBElement>(new ZovFSFile(accessor, handle, path, dateCreated, dateLastModified, size));
}
