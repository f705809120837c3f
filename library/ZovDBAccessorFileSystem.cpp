/*
 * Serves folders and files on disk as database elements, reached by handle or by path, below a set
 * of fixed folders. RegisterFixedPathHandle has to run first, because root listing and path lookup
 * go by those folders. handles_ ties handles to paths; rename, move and delete clear the file
 * cache, then change the disk, then the handles. Recent folder listings are kept under their own
 * mutex, each with the folder state it belongs to. The database calls at the end answer
 * XP_E_NOTIMPL.
 */
#include "ZovDBAccessorFileSystem.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "XpFileUtil.h"
#include "XpTextConv.h"
#include "ZofFolderListing.h"
#include "ZovCachedFileBundle.h"
#include "ZovConfiguration.h"
#include "ZovFSElements.h"

namespace {

// A lone "/" stays as it is, since stripping it would leave nothing.
XpString WithoutTrailingSeparator(const XpString& path) {
  XpString text = path;
  if (text.GetLength() > 1) XpPathRemoveTrailingSeparator(text);
  return text;
}

// The path with every link and "." or ".." resolved; empty when it does not exist.
XpString Canonical(const XpString& path) {
  std::error_code error;
  // The overload with an error code does not report through an exception. Any failure, not just a
  // missing file, gives the empty string, which ResolvesInsideFixedFolders takes as no match.
  const std::filesystem::path resolved = std::filesystem::canonical(XpPathToNative(path), error);
  if (error) return XpString();
  return XpPathFromNative(resolved.string());
}

// A path the console may name: absolute, without empty, "." or ".." components.
bool IsCleanAbsolutePath(const XpString& path) {
  const std::u16string_view text = path.View();
  if (text.empty() || text[0] != u'/') return false;
  // Native file calls end a name at a zero character, so they would act on a shorter path than the
  // one compared here.
  if (text.find(u'\0') != std::u16string_view::npos) return false;
  std::size_t start = 1;
  while (start <= text.size()) {
    std::size_t end = text.find(u'/', start);
    if (end == std::u16string_view::npos) end = text.size();
    const std::u16string_view component = text.substr(start, end - start);
    // An empty component passes only for "/" alone. "/a//b" fails because the empty part ends
    // before the text does, "/a/" because the text is longer than 1.
    if (component.empty() ? end != text.size() || text.size() > 1 : component == u"." || component == u"..")
      return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

ZovDBAccessorFileSystem::ZovDBAccessorFileSystem(ZofObjectHandleStocker& handles, ZovConfiguration* configuration)
    : ZovDBAccessorFileSystem(handles, configuration, ZovCachedFileBundle::Global()) {}

ZovDBAccessorFileSystem::ZovDBAccessorFileSystem(ZofObjectHandleStocker& handles, ZovConfiguration* configuration,
                                                 ZovCachedFileBundle& cache)
    : handles_(handles), configuration_(configuration), cache_(cache) {}

ZovDBAccessorFileSystem::~ZovDBAccessorFileSystem() { ResetHandles(XpString()); }

// The flag is cleared even though nothing is opened, so a caller that passes one does not read it
// uninitialised.
XpResult ZovDBAccessorFileSystem::Open(const XpPath&, std::uint32_t, bool* created) {
  if (created) *created = false;
  return XP_E_NOTIMPL;
}

XpResult ZovDBAccessorFileSystem::OpenWithoutLanguageCheck(const XpPath& path, std::uint32_t languageId,
                                                           bool* created) {
  return Open(path, languageId, created);
}

// Afterwards GetRootFolders lists nothing and each path lookup ends in ZOV_E_PATH_OUTSIDE, until
// folders are registered again.
void ZovDBAccessorFileSystem::ResetHandles(const XpString& deviceId) {
  // What a listing left out as leading outside depends on the fixed folders.
  ReleaseKeptListings();
  fixedFolders_.clear();
  handles_.Reset(deviceId, ZovObjectHandleKindPath);
}

XpResult ZovDBAccessorFileSystem::RegisterFixedPathHandle(std::uint32_t handle, const XpPath& path) {
  // Kept without a trailing '/', the form in which children name their parent.
  const XpPath folder(WithoutTrailingSeparator(path.GetString()), path.GetKind());
  // A new fixed folder can bring inside the target of a link that an earlier listing left out.
  ReleaseKeptListings();
  fixedFolders_.emplace(handle, folder);
  return handles_.RegisterFixedPathHandle(handle, folder);
}

// Appends one element for each fixed folder. The first folder that has no handle or cannot be read
// ends the call, and the elements added before it stay in the list.
XpResult ZovDBAccessorFileSystem::GetRootFolders(ZofDBElementList& elements) {
  for (const auto& [fixed, path] : fixedFolders_) {
    const std::uint32_t handle = handles_.GetHandleForPath(path);
    if (handle == 0) return XP_E_FAIL;
    XpDateTime created;
    XpDateTime modified;
    const XpResult result = ZofGetFileInfo(path, &created, &modified, nullptr);
    if (result != XP_S_OK) return result;
    elements.push_back(ZovFSFolder::CreateShared(*this, handle, path, created, modified));
  }
  return XP_S_OK;
}

// Creates a folder named by the title below the parent and issues its handle; the unnamed
// arguments are ignored. A folder that already exists is no error, so a repeated call gets the
// handle for the same path.
XpResult ZovDBAccessorFileSystem::AddObjectUnderParent(std::uint32_t parent, const XpString& title, const XpMemoryFile&,
                                                       const XpMemoryFile&, const XpPath&, const XpDateTime&,
                                                       std::uint32_t* handle) {
  const std::optional<XpPath> parentPath = handles_.GetPathForHandle(parent);
  if (!parentPath) return XP_E_PATH_NOT_FOUND;
  if (!XpIsPlainName(title)) return XP_E_INVALIDARG;
  const XpPath path(XpPathCombine(parentPath->GetString(), title), XP_PATH_KIND_DIRECTORY);
  // Has to come before the check of the resolved path, since Canonical can only resolve what
  // exists.
  const XpResult created = XpCreateDirectories(path.GetString());
  if (created != XP_S_OK && created != XP_E_ALREADY_EXISTS) return created;
  // A name that was already taken by a link must not hand out a way out of the fixed folders.
  if (!ResolvesInsideFixedFolders(path.GetString())) return ZOV_E_PATH_OUTSIDE;
  const std::uint32_t issued = handles_.GetHandleForPath(path);
  if (issued == 0) return XP_E_FAIL;
  if (handle) *handle = issued;
  return XP_S_OK;
}

// Renames a folder within its parent: "/x/a" with the new name "b" becomes "/x/b". Files and fixed
// folders are refused, each with its own code.
XpResult ZovDBAccessorFileSystem::RenameObject(std::uint32_t handle, const XpString& newName) {
  const std::optional<XpPath> entry = handles_.GetPathForHandle(handle);
  if (!entry) return ZOV_E_NO_HANDLE_ENTRY;
  if (entry->GetKind() != XP_PATH_KIND_DIRECTORY) return ZOV_E_NOT_A_FOLDER;
  if (handle < ZofObjectHandleStocker::kFirstIssuedHandle) return ZOV_E_FIXED_HANDLE;
  if (!XpIsPlainName(newName)) return XP_E_INVALIDARG;
  const XpString folder = WithoutTrailingSeparator(entry->GetString());
  if (!XpIsDirectory(folder)) return XP_E_FILE_NOT_FOUND;
  const XpPath renamed(XpPathCombine(XpPathGetDirectory(folder), newName), XP_PATH_KIND_DIRECTORY);
  // The cache is addressed by the old path, so it is cleared before that path goes away. If this
  // fails, the folder is not moved.
  XpResult result = cache_.RemoveUnder(folder);
  if (result != XP_S_OK) return result;
  result = XpMoveFile(folder, renamed.GetString());
  if (result != XP_S_OK) return result;
  // The handles are changed only after the move has succeeded, so a failed move leaves them on the
  // old paths.
  return handles_.RenamePathPrefix(XpPath(folder, XP_PATH_KIND_DIRECTORY), renamed);
}

// Builds the element for a handle the caller already has, with dates and size read from disk. The
// kind is taken from the path, not from the disk, and element is left alone when the path cannot
// be read.
XpResult ZovDBAccessorFileSystem::MakeElement(std::uint32_t handle, const XpPath& path,
                                              XpSharedPtr<IZofDBElement>& element) {
  XpDateTime created;
  XpDateTime modified;
  std::uint64_t size = 0;
  const XpResult result = ZofGetFileInfo(path, &created, &modified, &size);
  if (result != XP_S_OK) return result;
  if (path.GetKind() == XP_PATH_KIND_DIRECTORY) {
    element = ZovFSFolder::CreateShared(*this, handle, path, created, modified);
  } else {
    XpSharedPtr<IZofDBElement> file;
    ZovCreateFSElement(*this, path, file, handle, created, modified, size);
    element = file;
  }
  return XP_S_OK;
}

XpResult ZovDBAccessorFileSystem::GetElement(std::uint32_t handle, XpSharedPtr<IZofDBElement>& element) {
  const std::optional<XpPath> path = handles_.GetPathForHandle(handle);
  if (!path) return XP_E_FILE_NOT_FOUND;
  return MakeElement(handle, *path, element);
}

XpResult ZovDBAccessorFileSystem::GetElementByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element) {
  // The check below would refuse "/x/a/" for its empty last component, so the trailing separator
  // goes first.
  const XpString text = WithoutTrailingSeparator(path);
  if (!IsCleanAbsolutePath(text)) return ZOV_E_PATH_OUTSIDE;
  return GetElementByPathChecked(text, element);
}

// Climbs to a fixed folder and issues handles on the way back. With "/x" fixed, "/x/a/b" calls
// this for "/x/a", and that for "/x", which matches and ends the recursion; then "/x/a" and
// "/x/a/b" get their handles in turn. A path that does not exist gives the same code as one
// outside.
XpResult ZovDBAccessorFileSystem::GetElementByPathChecked(const XpString& path, XpSharedPtr<IZofDBElement>& element) {
  bool isFolder = false;
  if (!XpPathExists(path, &isFolder)) return ZOV_E_PATH_OUTSIDE;
  const XpPath typed(path, isFolder ? XP_PATH_KIND_DIRECTORY : XP_PATH_KIND_FILE);
  bool reachable = false;
  for (const auto& [fixed, folder] : fixedFolders_) {
    const int relation = XpComparePaths(path, folder.GetString());
    if (relation == XP_PATH_SAME) return MakeElement(fixed, folder, element);
    // Being inside only sets a flag, because a later fixed folder may still match exactly, and its
    // registered handle then wins.
    if (relation == XP_PATH_INSIDE) reachable = true;
  }
  // Both tests are needed: "/x/l" lies below "/x" by its text, but fails the second test when l is
  // a link to a folder elsewhere.
  if (!reachable || !ResolvesInsideFixedFolders(path)) return ZOV_E_PATH_OUTSIDE;
  // Every folder on the way gets its handle before the path does.
  XpSharedPtr<IZofDBElement> parent;
  const XpResult result = GetElementByPathChecked(WithoutTrailingSeparator(XpPathGetDirectory(path)), parent);
  if (result != XP_S_OK) return result;
  const std::uint32_t handle = handles_.GetHandleForPath(typed);
  if (handle == 0) return XP_E_FAIL;
  return MakeElement(handle, typed, element);
}

XpResult ZovDBAccessorFileSystem::DeleteObject(std::uint32_t handle) {
  if (handle < ZofObjectHandleStocker::kFirstIssuedHandle) return ZOV_E_FIXED_HANDLE;
  const std::optional<XpPath> entry = handles_.GetPathForHandle(handle);
  if (!entry) return XP_E_FILE_NOT_FOUND;
  XpResult result = XP_S_OK;
  if (entry->GetKind() == XP_PATH_KIND_DIRECTORY) {
    result = cache_.RemoveUnder(entry->GetString());
    if (result == XP_S_OK) result = XpDeleteTree(entry->GetString(), true);
    // The handles go even when a step above failed, and the caller still gets that step's result.
    // Whatever is left on disk gets a handle again when it is looked up by path.
    handles_.RemovePathTree(*entry);
  } else {
    result = cache_.Remove(entry->GetString());
    if (result == XP_S_OK) result = XpDeleteFile(entry->GetString());
    handles_.RemovePath(*entry);
  }
  return result;
}

// Moves a file or folder below newParent under its present name. The handles follow only once the
// disk move has succeeded.
XpResult ZovDBAccessorFileSystem::MoveObject(std::uint32_t handle, std::uint32_t newParent) {
  if (handle < ZofObjectHandleStocker::kFirstIssuedHandle) return ZOV_E_FIXED_HANDLE;
  const std::optional<XpPath> source = handles_.GetPathForHandle(handle);
  if (!source) return ZOV_E_FIXED_HANDLE;
  const bool isFolder = source->GetKind() == XP_PATH_KIND_DIRECTORY;
  const XpString sourceText = WithoutTrailingSeparator(source->GetString());
  bool onDiskFolder = false;
  // The disk must still hold the kind the handle stands for: a file handle whose path is now a
  // folder counts as not found, and so does the reverse.
  if (isFolder ? !XpIsDirectory(sourceText) : !XpPathExists(sourceText, &onDiskFolder) || onDiskFolder)
    return XP_E_FILE_NOT_FOUND;
  XpResult result = isFolder ? cache_.RemoveUnder(sourceText) : cache_.Remove(sourceText);
  if (result != XP_S_OK) return result;
  const std::optional<XpPath> target = handles_.GetPathForHandle(newParent);
  if (!target) return ZOV_E_FIXED_HANDLE;
  if (!XpIsDirectory(target->GetString())) return XP_E_FILE_NOT_FOUND;
  const XpPath destination(XpPathCombine(target->GetString(), XpPathGetFileName(sourceText)), source->GetKind());
  // This also refuses a move to the folder the object is already in: "/x/a" moved to "/x" gives
  // "/x/a" again, which exists.
  if (XpPathExists(destination.GetString())) return XP_E_ALREADY_EXISTS;
  result = XpMoveFile(sourceText, destination.GetString());
  if (result != XP_S_OK) return result;
  return handles_.RenamePathPrefix(XpPath(sourceText, source->GetKind()), destination);
}

// Without a configuration the result is a directory path built from a default string, so callers
// must allow for a path that names no folder.
XpPath ZovDBAccessorFileSystem::GetPackageFolder() {
  return configuration_ ? configuration_->GetPackageFolder() : XpPath(XpString(), XP_PATH_KIND_DIRECTORY);
}

XpPath ZovDBAccessorFileSystem::GetAccountSystemFolder() {
  return configuration_ ? configuration_->GetAccountSystemFolder() : XpPath(XpString(), XP_PATH_KIND_DIRECTORY);
}

// Resolves both sides, because a fixed folder may itself sit behind a link. With "/x" linked to
// "/d/x", "/x/a" resolves to "/d/x/a", which is inside "/d/x" but not inside "/x". A path that
// does not exist is never inside.
bool ZovDBAccessorFileSystem::ResolvesInsideFixedFolders(const XpString& path) {
  const XpString resolved = Canonical(path);
  if (resolved.IsEmpty()) return false;
  for (const auto& [fixed, folder] : fixedFolders_) {
    const XpString root = Canonical(folder.GetString());
    // A fixed folder that cannot be resolved at the moment is passed over, and the others can
    // still match.
    if (root.IsEmpty()) continue;
    const int relation = XpComparePaths(resolved, root);
    if (relation == XP_PATH_SAME || relation == XP_PATH_INSIDE) return true;
  }
  return false;
}

namespace {

// Three folders: the one a console pages, the one it came from and one more. The newest is kept
// however large it is (a million names take some 25 MB), older ones only within the bytes.
constexpr std::size_t kKeptFolders = 3;
// Compared with the sum of Bytes() over the listings, the new one included. A new listing of 20 MB
// therefore pushes out all the others and is still kept.
constexpr std::size_t kKeptBytes = 16 * 1024 * 1024;

}  // namespace

// Gives a listing only when the folder's state equals the one it was kept with. A stale entry is
// not removed here; the next KeepListing for the folder does that. The shared pointer lets the
// caller go on reading after the entry has been dropped.
std::shared_ptr<const ZovFSFolderListing> ZovDBAccessorFileSystem::FindKeptListing(const XpString& folder,
                                                                                   const XpFolderState& state) {
  const std::lock_guard<std::mutex> lock(keptMutex_);
  for (KeptListing& kept : kept_) {
    if (kept.folder != folder) continue;
    if (!(kept.state == state)) return nullptr;
    // A counter, not a time: the entry with the lowest number is the first to be pushed out.
    kept.used = ++keptClock_;
    return kept.listing;
  }
  return nullptr;
}

void ZovDBAccessorFileSystem::KeepListing(const XpString& folder, const XpFolderState& state, std::int64_t now,
                                          std::shared_ptr<const ZovFSFolderListing> listing) {
  const bool settled = XpFolderStateSettled(state, now);
  const std::lock_guard<std::mutex> lock(keptMutex_);
  // The old entry goes even when the new listing is not settled, so there is at most one entry for
  // a folder and no outdated one stays behind.
  kept_.erase(
      std::remove_if(kept_.begin(), kept_.end(), [&](const KeptListing& kept) { return kept.folder == folder; }),
      kept_.end());
  // A change within the time grain of the look could leave the state as it was.
  if (!settled) return;
  std::size_t bytes = listing->Bytes();
  for (const KeptListing& kept : kept_) bytes += kept.listing->Bytes();
  // Makes room for the newcomer, with at most two entries left beside it. Kept listings of 6 MB
  // and 5 MB and a new one of 8 MB make 19 MB; if the 6 MB one was used longest ago, dropping it
  // leaves 13 MB and the loop ends.
  while (!kept_.empty() && (kept_.size() >= kKeptFolders || bytes > kKeptBytes)) {
    const auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                         [](const KeptListing& a, const KeptListing& b) { return a.used < b.used; });
    // Has to be read before the erase, which invalidates the iterator.
    bytes -= oldest->listing->Bytes();
    kept_.erase(oldest);
  }
  kept_.push_back(KeptListing{folder, state, std::move(listing), ++keptClock_});
}

// Drops the entry whatever its state; a folder that is not kept is no error.
void ZovDBAccessorFileSystem::ForgetKeptListing(const XpString& folder) {
  const std::lock_guard<std::mutex> lock(keptMutex_);
  kept_.erase(
      std::remove_if(kept_.begin(), kept_.end(), [&](const KeptListing& kept) { return kept.folder == folder; }),
      kept_.end());
}

void ZovDBAccessorFileSystem::ReleaseKeptListings() {
  // Declared before the lock, so it is destroyed after the mutex is released, and freeing large
  // listings does not hold up other threads.
  std::vector<KeptListing> released;
  const std::lock_guard<std::mutex> lock(keptMutex_);
  released.swap(kept_);
}

std::size_t ZovDBAccessorFileSystem::KeptListingCount() {
  const std::lock_guard<std::mutex> lock(keptMutex_);
  return kept_.size();
}

// A clock_ that is set replaces the system time, so it has to count in the same unit as std::time.
std::int64_t ZovDBAccessorFileSystem::Now() {
  return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

// Not offered here.
XpResult ZovDBAccessorFileSystem::BeginTransaction() { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::CommitTransaction() { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::RollbackTransaction() { return XP_E_NOTIMPL; }
// Takes no parent handle, which AddObjectUnderParent needs to place a folder on disk.
XpResult ZovDBAccessorFileSystem::AddFolder(const XpString&, const XpMemoryFile&, const XpMemoryFile&, const XpPath&,
                                            const XpDateTime&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::RegisterContent(std::uint32_t, IZofDBRegistrationContext&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::AddObject(const XpPath&, std::uint32_t*) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::UpdateContent(std::uint32_t, IZofDBRegistrationContext&) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::LinkSourceToParent(std::uint32_t, IZofDBRegistrationContext&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::AddLicense(std::uint32_t, std::uint32_t, const XpPath&, std::int64_t,
                                             const XpDateTime&, const XpDateTime&, const XpString&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::SetClosedCaption(std::uint32_t, std::uint32_t, const XpPath&, std::int64_t,
                                                   const XpDateTime&, const XpDateTime&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::AddSaveData(std::uint32_t, IZofDBRegistrationContext&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::AddObjectReplacingSource(std::uint32_t, const XpPath&, std::int64_t,
                                                           const XpDateTime&, const XpDateTime&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}
// The element pointer is left as the caller passed it, and the same holds for the other output
// arguments of these calls.
XpResult ZovDBAccessorFileSystem::GetSearchView(std::uint32_t, const XpSharedPtr<IZofDBSearchInformation>&,
                                                XpSharedPtr<IZofDBElement>&) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::GetElementByPathPattern(const XpString&, XpSharedPtr<IZofDBElement>&) {
  return XP_E_NOTIMPL;
}
// Deletion goes by handle, through DeleteObject.
XpResult ZovDBAccessorFileSystem::DeleteObjectByPath(const XpPath&) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::DeleteObjectsByType(std::uint32_t) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::DeleteObjectsByFlags(std::uint32_t) { return XP_E_NOTIMPL; }
// The count is not written, not even with 0, so the result has to be checked before it is read.
XpResult ZovDBAccessorFileSystem::CountObjectsByType(std::uint32_t, std::int32_t*) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::CountSourcesByPathSuffix(const XpString&, std::int32_t*) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::CountPlaylists(std::int32_t*) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::CountPlaylistFolders(std::int32_t*) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::RegisterFileContentAtIndex(std::uint32_t, std::int64_t, IZofDBRegistrationContext&,
                                                             std::uint32_t*) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::RegisterFileContent(std::uint32_t, IZofDBRegistrationContext&, std::uint32_t*) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::SetPlaylistEntries(std::uint32_t, const std::vector<std::uint32_t>&) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::GetFlags(std::uint32_t, std::uint32_t*) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::SetFlags(std::uint32_t, std::uint32_t) { return XP_E_NOTIMPL; }
// Refused before any child is visited, so no part of a tree is changed.
XpResult ZovDBAccessorFileSystem::SetFlagsRecursive(std::uint32_t, std::uint32_t) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::ClearFlags(std::uint32_t, std::uint32_t) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::ClearFlagsRecursive(std::uint32_t, std::uint32_t) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::GetChildrenWithFlags(std::uint32_t, std::uint32_t, std::vector<std::uint32_t>&) {
  return XP_E_NOTIMPL;
}
// The visitor is not called, so a caller must not take the absence of calls for an empty folder.
XpResult ZovDBAccessorFileSystem::GetChildSources(std::uint32_t, const ZofDBChildVisitor&, IZofAborter*) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::SetDateLastModified(std::uint32_t, const XpDateTime&) { return XP_E_NOTIMPL; }
XpResult ZovDBAccessorFileSystem::BuildObjectCollection(const std::vector<std::uint32_t>&,
                                                        const IZofCapabilityInformation&,
                                                        XpSharedPtr<IZofDBObjectCollection>&, IZofAborter*) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::FindDuplicates(std::int64_t, const XpPath&, XpSharedPtr<IZofDBObjectCollection>&) {
  return XP_E_NOTIMPL;
}
XpResult ZovDBAccessorFileSystem::GetThumbnailInfo(const XpString&, std::uint32_t, const IZofCapabilityInformation&,
                                                   XpSharedPtr<IZofDBThumbnailInfo>&) {
  return XP_E_NOTIMPL;
}
