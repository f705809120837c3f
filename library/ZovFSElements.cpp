/*
 * Presents folders and files on disk as database elements. A folder is listed either whole, by
 * EnumerateChildren, which asks for a handle per child, or in pages, by EnumerateChildrenRange,
 * which does so for the asked slice. Pages and CountChildren share a listing of names from
 * ListForPages, which the accessor may keep and hand back while the folder's state is unchanged.
 * Since such a listing can be old, a page checks its entries on disk again before making elements.
 * A file's class follows from the folder its path lies in.
 */
#include "ZovFSElements.h"

#include <atomic>
#include <stdexcept>

#include "XpFileUtil.h"
#include "ZofCapabilityInformation.h"
#include "ZofFolderListing.h"
#include "ZovDBAccessorFileSystem.h"

namespace {

// Tallies read through the ForTesting methods; no other data is published through them, so relaxed
// increments are enough.
std::atomic<std::uint64_t> elementsMade{0};
std::atomic<std::uint64_t> pageListings{0};

XpString WithoutTrailingSeparator(const XpString& path) {
  XpString text = path;
  // A path of one character is left alone, so that "/" does not become an empty string.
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
      // Links alone are resolved: a plain entry lies where its folder lies, so the costlier check
      // is spared for it.
      return XpIsSymbolicLink(path) && !accessor.ResolvesInsideFixedFolders(path);
    });
  };
  dropEscapes(folders);
  dropEscapes(files);
  return XP_S_OK;
}

// The visible entries in the listing's order: sub-folders, then files, each newest first.
XpResult ListSorted(ZovDBAccessorFileSystem& accessor, const XpPath& folder, IZofAborter* aborter,
                    ZofFolderEntryList& folders, ZofFolderEntryList& files) {
  const XpResult result = ListVisible(accessor, folder, aborter, folders, files);
  if (result != XP_S_OK) return result;
  ZofSortFolderEntriesByDate(folders);
  ZofSortFolderEntriesByDate(files);
  return XP_S_OK;
}

// kNone means that the file gets no element; the other kinds choose the class ZovCreateFSElement
// makes.
enum class FileKind { kNone, kGamePackage, kSystemBackup, kPlain };

// The package folder lists its ".pkg" files alone.
FileKind FileKindOf(const XpString& package, const XpString& system, const XpPath& path) {
  // An empty folder path means there is none to compare with. The package folder is tested first
  // and decides alone: with package "/p", "/p/a.PKG" is a game package, as case is ignored, while
  // "/p/a.txt" is kNone and never reaches the system test.
  if (!package.IsEmpty() && XpComparePaths(package, path.GetString()) == XP_PATH_CONTAINS) {
    return XpPathGetExtension(path.GetString()).CompareNoCase(u".pkg") == 0 ? FileKind::kGamePackage : FileKind::kNone;
  }
  if (!system.IsEmpty() && XpComparePaths(system, path.GetString()) == XP_PATH_CONTAINS) return FileKind::kSystemBackup;
  return FileKind::kPlain;
}

XpPath ChildFolder(const XpPath& folder, const XpString& name) {
  // The directory kind matters as much as the path: MakeChild branches on it to make a folder
  // element.
  return XpPath(XpPathCombine(folder.GetString(), WithoutTrailingSeparator(name)), XP_PATH_KIND_DIRECTORY);
}

XpPath ChildFile(const XpPath& folder, const XpString& name) {
  return XpPath(XpPathCombine(folder.GetString(), name), XP_PATH_KIND_FILE);
}

// The child's element with its handle; 0x8000 when the path gets no handle. A file that gives no
// element leaves it empty.
XpResult MakeChild(ZovDBAccessorFileSystem& accessor, const XpPath& path, const XpDateTime& created,
                   const XpDateTime& modified, std::uint64_t size, XpSharedPtr<IZofDBElement>& element) {
  // The handle is asked for before the file's kind is known, so a file that ends up without an
  // element has gone through the handle table too.
  const std::uint32_t handle = accessor.GetHandles().GetHandleForPath(path);
  if (handle == 0) return XP_E_FAIL;
  if (path.GetKind() == XP_PATH_KIND_DIRECTORY) {
    element = ZovFSFolder::CreateShared(accessor, handle, path, created, modified);
  } else {
    ZovCreateFSElement(accessor, path, element, handle, created, modified, size);
  }
  return XP_S_OK;
}

}  // namespace

ZovFSFolder::ZovFSFolder(ZovDBAccessorFileSystem& accessor, std::uint32_t handle, const XpPath& path,
                         const XpDateTime& dateCreated, const XpDateTime& dateLastModified)
    : accessor_(accessor),
      handle_(handle),
      path_(path),
      dateLastModified_(dateLastModified),
      dateCreated_(dateCreated) {
  elementsMade.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t ZovFSFolder::ElementsMadeForTesting() { return elementsMade.load(); }
std::uint64_t ZovFSFolder::PageListingsForTesting() { return pageListings.load(); }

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
  // A root walk that failed midway still leaves the roots found before it, and those are compared.
  for (const auto& root : roots) {
    if (XpComparePaths(root->GetFileSystemInfo()->GetPath().GetString(), path_.GetString()) == XP_PATH_CONTAINS)
      return true;
  }
  return false;
}

std::uint32_t ZovFSFolder::GetParentHandle() {
  // Stops the climb at the fixed folders: outside them there is no parent to name, and 0 says so.
  if (!HasParent()) return 0;
  // The inner trim makes the last component go rather than just a separator: "/a/b/" is cut as
  // "/a/b", giving "/a". The outer trim brings the result to the form ChildFolder gives its paths.
  const XpString parent = WithoutTrailingSeparator(XpPathGetDirectory(WithoutTrailingSeparator(path_.GetString())));
  return accessor_.GetHandles().GetHandleForPath(XpPath(parent, XP_PATH_KIND_DIRECTORY));
}

// The string argument is not applied, so the count equals that of CountChildren.
XpResult ZovFSFolder::CountChildrenFiltered(const XpString&, const IZofCapabilityInformation& caps, std::int32_t* count,
                                            IZofAborter* aborter) {
  return CountChildren(caps, count, aborter);
}

XpResult ZovFSFolder::CountChildren(const IZofCapabilityInformation&, std::int32_t* count, IZofAborter* aborter) {
  if (!aborter) return DbInvalidArgument;
  std::shared_ptr<const ZovFSFolderListing> listing;
  const XpResult result = ListForPages(aborter, false, &listing);
  if (result != XP_S_OK) return result;
  if (count) *count = listing->visible;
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
  const XpResult result = ListSorted(accessor_, path_, aborter, folders, files);
  if (result != XP_S_OK) return result;
  // Cleared once the listing has succeeded, so a failed listing leaves the caller's list as it
  // was. A failure or abort in the loops below leaves the children made so far.
  children.clear();
  for (const ZofFolderEntry& entry : folders) {
    XpSharedPtr<IZofDBElement> element;
    // A folder entry's first time is its creation, the second its last write.
    const XpResult made = MakeChild(accessor_, ChildFolder(path_, entry.GetName()), entry.GetFirstTime(),
                                    entry.GetSecondTime(), 0, element);
    if (made != XP_S_OK) return made;
    children.push_back(element);
    if (aborter->IsAborted()) return XP_E_ABORT;
  }
  for (const ZofFolderEntry& entry : files) {
    XpSharedPtr<IZofDBElement> element;
    // A file entry's first time is its last write, the second its creation.
    const XpResult made = MakeChild(accessor_, ChildFile(path_, entry.GetName()), entry.GetSecondTime(),
                                    entry.GetFirstTime(), entry.GetSize(), element);
    if (made != XP_S_OK) return made;
    // Empty for a file of kind kNone, such as one in the package folder that is not a ".pkg".
    if (element) children.push_back(element);
    if (aborter->IsAborted()) return XP_E_ABORT;
  }
  return XP_S_OK;
}

// Answers the names in page order, from the kept listing if the folder's state still matches, else
// from the disk. With fresh set the kept listing is passed over, but the new one is still offered
// for keeping. When the state cannot be read, nothing is looked up or kept. No handles or elements
// are made here.
XpResult ZovFSFolder::ListForPages(IZofAborter* aborter, bool fresh,
                                   std::shared_ptr<const ZovFSFolderListing>* listing) {
  // The clock and the folder are read before the listing, so that a change made while it is read
  // shows as another state.
  const std::int64_t now = accessor_.Now();
  // Trimmed because it is the key of the kept listing: the same folder written with and without a
  // trailing separator must find the same one.
  const XpString folder = WithoutTrailingSeparator(path_.GetString());
  XpFolderState state;
  const bool stateKnown = XpGetFolderState(folder, &state) == XP_S_OK;
  if (stateKnown && !fresh) {
    *listing = accessor_.FindKeptListing(folder, state);
    if (*listing) return XP_S_OK;
  }
  ZofFolderEntryList folders;
  ZofFolderEntryList files;
  const XpResult result = ListSorted(accessor_, path_, aborter, folders, files);
  if (result != XP_S_OK) return result;
  pageListings.fetch_add(1, std::memory_order_relaxed);
  auto made = std::make_shared<ZovFSFolderListing>();
  // Counts the files skipped below as well: 2 folders and 3 files, one of them of kind kNone, give
  // visible 5 but 4 entries.
  made->visible = static_cast<std::int32_t>(folders.size() + files.size());
  made->entries.reserve(folders.size() + files.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    made->entries.push_back(made->names.Add(WithoutTrailingSeparator(folders.Name(i)).View()));
  }
  // Must be taken between the two loops, as it marks where files begin: with 2 folders it is 2, so
  // entries 0 and 1 are folders and the rest files.
  made->folders = made->entries.size();
  const XpString package = accessor_.GetPackageFolder().GetString();
  const XpString system = accessor_.GetAccountSystemFolder().GetString();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const XpString name = files.Name(i);
    // Left out here rather than when a page is built, so that page positions count entries that
    // can give an element and a page does not come up short.
    if (FileKindOf(package, system, ChildFile(path_, name)) == FileKind::kNone) continue;
    made->entries.push_back(made->names.Add(name.View()));
  }
  // The reserve made room for skipped files too; a listing that may be kept gives that room back.
  made->entries.shrink_to_fit();
  *listing = made;
  if (stateKnown) accessor_.KeepListing(folder, state, now, made);
  return XP_S_OK;
}

XpResult ZovFSFolder::EnumerateChildrenRange(const IZofCapabilityInformation&, std::int32_t first, std::int32_t count,
                                             ZofDBElementList& children, IZofAborter* aborter,
                                             const std::vector<std::int32_t>&) {
  // Negative values must be refused before the casts below, which would turn them into huge
  // positions.
  if (!aborter || first < 0 || count < 0) return XP_E_INVALIDARG;
  // The first pass accepts a kept listing. If one of its entries no longer stands, the second pass
  // lists the folder anew and accepts what it finds.
  for (bool fresh : {false, true}) {
    std::shared_ptr<const ZovFSFolderListing> listing;
    const XpResult result = ListForPages(aborter, fresh, &listing);
    if (result != XP_S_OK) return result;
    // Both ends are held to the listing's size. With 5 entries, first 3 and count 10 read entries
    // 3 and 4; first 9 gives an empty page, which is a success.
    const std::size_t begin = std::min(listing->entries.size(), static_cast<std::size_t>(first));
    const std::size_t end = std::min(listing->entries.size(), begin + static_cast<std::size_t>(count));
    // Gathered apart from children, so that a stale pass, a failure or an abort leaves the
    // caller's list untouched.
    ZofDBElementList page;
    bool changed = false;
    for (std::size_t i = begin; i < end && !changed; ++i) {
      const bool isFolder = i < listing->folders;
      const XpString name = listing->Name(i);
      const XpPath path = isFolder ? ChildFolder(path_, name) : ChildFile(path_, name);
      // The listing holds names alone, so dates and size are read here as well.
      bool onDiskFolder = false;
      XpDateTime created;
      XpDateTime modified;
      std::uint64_t size = 0;
      // Looked at now: the listing tells the order, the disk what each entry is.
      const bool stands =
          XpPathExists(path.GetString(), &onDiskFolder) && onDiskFolder == isFolder &&
          (!XpIsSymbolicLink(path.GetString()) || accessor_.ResolvesInsideFixedFolders(path.GetString())) &&
          ZofGetFileInfo(path, &created, &modified, &size) == XP_S_OK;
      // An entry fails when it is gone, has changed between file and folder, or cannot be read.
      // Links are resolved again because what a link leads to can change without its own folder
      // changing.
      if (!stands) {
        // A fresh listing that no longer stands lost the entry a moment ago: left out.
        changed = !fresh;
        continue;
      }
      XpSharedPtr<IZofDBElement> element;
      const XpResult made = MakeChild(accessor_, path, created, modified, size, element);
      if (made != XP_S_OK) return made;
      if (element) page.push_back(element);
      if (aborter->IsAborted()) return XP_E_ABORT;
    }
    // Reached with changed set on the first pass alone. The partial page is dropped, since its
    // positions came from an outdated order.
    if (changed) continue;
    // Appended, so successive pages can gather in one list; EnumerateChildren replaces the list
    // instead.
    children.insert(children.end(), page.begin(), page.end());
    return XP_S_OK;
  }
  return XP_S_OK;
}

// Throws instead of answering a result code, as Search does, so callers must not ask a folder for
// either.
ZofMetadataInfo* ZovFSFolder::GetMetadataInfo() { throw std::logic_error("InvalidOperationException"); }

XpResult ZovFSFolder::Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList&, IZofAborter*,
                             std::uint32_t) {
  throw std::logic_error("InvalidOperationException");
}

// Sums the direct children through EnumerateChildren; a sub-folder's GetSize comes back here,
// which walks the tree. Handles are therefore asked for all the way down, and files without an
// element add nothing.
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
    // Written after each child, so an abort leaves the sum so far: children of 10, 20 and 30,
    // aborted after the second, leave 30.
    if (size) *size = total;
  }
  return XP_S_OK;
}

// Has no way to report a failure: the result is dropped, and the answer is then the partial sum,
// or 0 if the listing itself failed. The cast is needed because GetTotalSize is not const.
std::int64_t ZovFSFolder::GetSize() const {
  std::int64_t size = 0;
  ZofNullAborter never;
  const_cast<ZovFSFolder*>(this)->GetTotalSize(&size, &never);
  return size;
}

// A file answers like an empty folder, with success, so a walk need not tell the two apart. The
// aborter is not used and may be null here, unlike for a folder.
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
  // The same test that ListForPages filters with; the two must agree, or pages would hold
  // positions that yield no element.
  switch (FileKindOf(accessor.GetPackageFolder().GetString(), accessor.GetAccountSystemFolder().GetString(), path)) {
    // The element is left untouched, so a caller that wants to notice this must pass an empty one
    // in.
    case FileKind::kNone: return;
    case FileKind::kGamePackage:
      element = XpSharedPtr<IZofDBElement>(
          new ZovFSFileGamePackage(accessor, handle, path, dateCreated, dateLastModified, size));
      return;
    case FileKind::kSystemBackup:
      element = XpSharedPtr<IZofDBElement>(
          new ZovFSFileSystemBackup(accessor, handle, path, dateCreated, dateLastModified, size));
      return;
    case FileKind::kPlain:
      element = XpSharedPtr<IZofDBElement>(new ZovFSFile(accessor, handle, path, dateCreated, dateLastModified, size));
      return;
  }
}
