#include "ZovFileOperations.h"

#include "IZovApplication.h"
#include "XpFileUtil.h"
#include "XpMemoryFile.h"
#include "ZofObjectHandleStocker.h"
#include "ZovCachedFileBundle.h"
#include "ZovConfiguration.h"
#include "ZovDBAccessorFileSystem.h"

namespace {

bool IsFileSystemHandle(IZovBrowserCore& core, std::uint32_t handle) {
  ZofObjectHandleStocker* handles = core.GetHandleStocker();
  return handles && core.GetFileSystemAccessor() && handles->GetHandleKind(handle) == ZovObjectHandleKindPath;
}

// Plain files and folders (type bits 0xFFFF00 clear), videos (0x400) and save data (0x40000) of
// the file and folder families; music and photos stay.
bool IsDeletableType(std::uint32_t type) {
  const bool file = type >= 0x10000000u && type - 0x10000000u <= 0xFFFFFFu;
  const bool folder = type >= 0x20000000u && type - 0x20000000u <= 0xFFFFFFu;
  const std::uint32_t bits = type & 0xFFFF00u;
  return (file || folder) && (bits == 0 || bits == 0x400u || bits == 0x40000u);
}

// A name from the console becomes exactly one new component: no separator of either kind.
bool IsNewObjectName(const XpString& name) {
  return XpIsPlainName(name) && name.View().find(u'\\') == std::u16string_view::npos;
}

// A bad parent or name is refused before the parent's kind is looked at.
XpResult CheckNewObject(IZovBrowserCore& core, std::uint32_t parent, const XpString& name) {
  if (parent == 0 || !IsNewObjectName(name)) return XP_E_INVALIDARG;
  if (!IsFileSystemHandle(core, parent)) return ZOV_E_FIXED_HANDLE;
  return XP_S_OK;
}

// The parent's element, null when its file or folder is gone from disk. The core's lookup makes
// the account's folders the user removed again first, so a fixed parent is found. A parent on a
// volume that cannot be reached gives 0x811A, so nothing is made in a mount point's empty folder.
XpResult FindParent(IZovBrowserCore& core, std::uint32_t parent, XpSharedPtr<IZofDBElement>& element) {
  element.Reset();
  const XpResult found = core.GetElementByHandle(parent, true, element);
  if (found == XP_E_FILE_NOT_FOUND || found == XP_E_PATH_NOT_FOUND || (found == XP_S_OK && !element)) {
    element.Reset();
    return XP_S_OK;
  }
  if (found != XP_S_OK) return found;
  const XpResult reachable = core.CheckElementReachable(element);
  if (reachable != XP_S_OK) element.Reset();
  return reachable;
}

XpString PathOf(const XpSharedPtr<IZofDBElement>& element) {
  return element->HasFileSystemInfo() ? element->GetFileSystemInfo()->GetPath().GetString() : XpString();
}

// The folder a new file goes into: the parent's own. A fixed account folder that was removed
// from disk is the configuration's, made again; without an account there is none (0xE107).
XpResult FolderForNewFile(IZovBrowserCore& core, std::uint32_t parent, XpString& folder) {
  XpSharedPtr<IZofDBElement> element;
  const XpResult found = FindParent(core, parent, element);
  if (found != XP_S_OK) return found;
  if (element) {
    folder = PathOf(element);
    return folder.IsEmpty() ? ZOV_E_FIXED_HANDLE : XP_S_OK;
  }
  // The folder of an issued handle went from disk; its stale path is not made again.
  if (parent >= ZofObjectHandleStocker::kFirstIssuedHandle) return ZOV_E_FIXED_HANDLE;
  IZovApplication* application = ZovGetApplication();
  folder = application ? application->GetConfiguration().GetFolderForKind(parent) : XpString();
  if (folder.IsEmpty()) {
    const std::optional<XpPath> path = core.GetHandleStocker()->GetPathForHandle(parent);
    if (path) folder = path->GetString();
  }
  if (folder.IsEmpty()) return ZOV_E_NO_ACCOUNT_FOLDER;
  if (!XpIsDirectory(folder)) {
    const XpResult created = XpCreateDirectories(folder);
    if (created != XP_S_OK) return created;
  }
  if (core.GetFileSystemAccessor()->GetElementByPath(folder, element) != XP_S_OK || !element)
    return ZOV_E_NEW_OBJECT_NOT_FOUND;
  return XP_S_OK;
}

}  // namespace

XpResult ZovAddDirectoryUnder(IZovBrowserCore& core, std::uint32_t parent, const XpString& name,
                              const XpDateTime& dateCreated, std::uint32_t* handle) {
  const XpResult checked = CheckNewObject(core, parent, name);
  if (checked != XP_S_OK) return checked;
  XpSharedPtr<IZofDBElement> element;
  const XpResult found = FindParent(core, parent, element);
  if (found != XP_S_OK) return found;
  if (!element) return ZOV_E_FIXED_HANDLE;
  // The file-system accessor keeps no sort keys.
  return core.GetFileSystemAccessor()->AddObjectUnderParent(parent, name, XpMemoryFile(), XpMemoryFile(),
                                                            XpPath(PathOf(element), XP_PATH_KIND_DIRECTORY),
                                                            dateCreated, handle);
}

XpResult ZovAddFileUnder(IZovBrowserCore& core, std::uint32_t parent, const XpString& name, std::uint32_t* handle) {
  const XpResult checked = CheckNewObject(core, parent, name);
  if (checked != XP_S_OK) return checked;
  XpString folder;
  const XpResult found = FolderForNewFile(core, parent, folder);
  if (found != XP_S_OK) return found;
  const XpString path = XpPathCombine(folder, name);
  const XpResult created = XpCreateNewFile(path);
  if (created != XP_S_OK) return created;
  XpSharedPtr<IZofDBElement> element;
  if (core.GetFileSystemAccessor()->GetElementByPath(path, element) != XP_S_OK || !element) {
    // A file nobody can reach is not left behind.
    XpDeleteFile(path);
    return ZOV_E_NEW_OBJECT_NOT_FOUND;
  }
  if (handle) *handle = element->GetHandle();
  return XP_S_OK;
}

XpResult ZovDeleteObjectOfCore(IZovBrowserCore& core, std::uint32_t handle) {
  ZofObjectHandleStocker* handles = core.GetHandleStocker();
  if (handle == 0 || !handles) return ZOV_E_FIXED_HANDLE;
  const ZovObjectHandleKind kind = handles->GetHandleKind(handle);
  if (kind == ZovObjectHandleKindPath) {
    IZofDBAccessor* fileSystem = core.GetFileSystemAccessor();
    return fileSystem ? fileSystem->DeleteObject(handle) : ZOV_E_FIXED_HANDLE;
  }
  if (kind != ZovObjectHandleKindObject || handle < ZofObjectHandleStocker::kFirstIssuedHandle)
    return ZOV_E_FIXED_HANDLE;

  XpSharedPtr<IZofDBElement> element;
  const XpResult found = core.GetElementByHandle(handle, true, element);
  if (found != XP_S_OK) return found;
  if (!element) return ZOV_E_FIXED_HANDLE;
  const std::uint32_t type = element->GetObjectType();
  if (!IsDeletableType(type)) return ZOV_E_NOT_DELETABLE;
  if (!element->HasFileSystemInfo()) return XP_E_FILE_NOT_FOUND;
  const XpString path = element->GetFileSystemInfo()->GetPath().GetString();
  if (path.IsEmpty()) return XP_E_FILE_NOT_FOUND;

  XpString trimmed = path;
  if (trimmed.GetLength() > 1) XpPathRemoveTrailingSeparator(trimmed);
  const XpPath parent(XpPathGetDirectory(trimmed), XP_PATH_KIND_DIRECTORY);
  IZovFolderWatchExclusion* watch = core.GetFolderWatchExclusion();
  if (watch) watch->ExcludeFolder(parent);
  ZovCachedFileBundle& cache = ZovCachedFileBundle::Global();
  XpResult result;
  if (type >= 0x20000000u) {
    result = cache.RemoveUnder(trimmed);
    if (result == XP_S_OK) result = XpDeleteTree(trimmed, true);
  } else {
    result = cache.Remove(trimmed);
    if (result == XP_S_OK) result = XpDeleteFile(trimmed);
  }
  // A file that was already gone still leaves the database; one still on disk keeps its row.
  const bool gone = result == XP_E_FILE_NOT_FOUND || result == XP_E_PATH_NOT_FOUND;
  if (result == XP_S_OK || gone) {
    IZofDBAccessor* database = core.GetDBAccessor();
    if (database) database->DeleteObject(handle);
    result = XP_S_OK;
  }
  if (watch) watch->IncludeFolder(parent);
  return result;
}

XpResult ZovCommandAddDirectory::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  return core->AddDirectory(parent_, name_, dateCreated_, &handle_);
}

XpResult ZovCommandDeleteObject::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  return core->DeleteObject(handle_);
}

XpResult ZovCommandRenameDirectory::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  if (handle_ == 0 || name_.IsEmpty()) return XP_E_INVALIDARG;
  if (!IsFileSystemHandle(*core, handle_)) return ZOV_E_FIXED_HANDLE;
  return core->GetFileSystemAccessor()->RenameObject(handle_, name_);
}

XpResult ZovCommandAddFile::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  return core->AddFile(parent_, name_, &handle_);
}

XpResult ZovCommandMoveObject::Execute(IZovCommandCallback&) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  if (handle_ == 0 || target_ == 0) return XP_E_INVALIDARG;
  if (!IsFileSystemHandle(*core, handle_)) return ZOV_E_FIXED_HANDLE;
  return core->GetFileSystemAccessor()->MoveObject(handle_, target_);
}
