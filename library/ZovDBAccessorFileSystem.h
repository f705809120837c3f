#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "IZofDBAccessor.h"
#include "XpFile.h"
#include "XpPath.h"
#include "ZofObjectHandleStocker.h"

class ZovCachedFileBundle;
class ZovConfiguration;
struct ZovFSFolderListing;

// Results of the file-system accessor.
constexpr XpResult ZOV_E_NO_HANDLE_ENTRY = 0xE102;
constexpr XpResult ZOV_E_FIXED_HANDLE = 0xE103;
constexpr XpResult ZOV_E_NOT_A_FOLDER = 0xE104;
constexpr XpResult ZOV_E_PATH_OUTSIDE = 0xE105;

// The accessor of the per-account application folders on disk: every handle it answers is a
// path entry of the browser core's handle table, below one of the fixed folders (handles 6, 10,
// 13, 16, 18) that the browser core registers. It runs no SQL. Operations it does not offer
// answer 0x8001. Names from the console that become a path component must be plain names, and
// nothing that resolves (through links or "..") outside the fixed folders gets a handle.
// Registration and reset are serialised by the caller with the operations that walk the fixed
// folders; the file operations run on the command thread.
class ZovDBAccessorFileSystem : public IZofDBAccessor {
 public:
  // The configuration gives the package folder and the account's SYSTEM folder (null: neither).
  ZovDBAccessorFileSystem(ZofObjectHandleStocker& handles, ZovConfiguration* configuration);
  ZovDBAccessorFileSystem(ZofObjectHandleStocker& handles, ZovConfiguration* configuration, ZovCachedFileBundle& cache);
  // Resets with an empty device id.
  ~ZovDBAccessorFileSystem() override;

  // Sets the created flag false; 0x8001.
  XpResult Open(const XpPath& path, std::uint32_t languageId, bool* created) override;
  XpResult OpenWithoutLanguageCheck(const XpPath& path, std::uint32_t languageId, bool* created) override;
  void Close() override {}
  bool IsOpen() override { return true; }
  // Lets go of the folder listings kept for a console's next page; a later page lists again.
  void ReleaseKeptListings();
  // Forgets the fixed folders and every path handle, and records the console's id.
  void ResetHandles(const XpString& deviceId) override;
  XpResult BeginTransaction() override;
  XpResult CommitTransaction() override;
  XpResult RollbackTransaction() override;
  // A handle already mapped keeps its first path; the table's answer (0x8004 above 259, 0x810A
  // when bound).
  XpResult RegisterFixedPathHandle(std::uint32_t handle, const XpPath& path) override;
  XpResult AddFolder(const XpString& title, const XpMemoryFile& titleForSort, const XpMemoryFile& titleForSearch,
                     const XpPath& path, const XpDateTime& dateLastModified, std::uint32_t* handle) override;
  // Appends the fixed folders in handle order; a failure ends the walk, keeping what came before.
  XpResult GetRootFolders(ZofDBElementList& elements) override;
  // Creates the folder "title" under the parent entry (0x8106 without one, 0x8004 for a name
  // that is not plain); an existing folder is fine. The other arguments are ignored.
  XpResult AddObjectUnderParent(std::uint32_t parent, const XpString& title, const XpMemoryFile& titleForSort,
                                const XpMemoryFile& titleForSearch, const XpPath& path,
                                const XpDateTime& dateLastModified, std::uint32_t* handle) override;
  XpResult RegisterContent(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) override;
  XpResult AddObject(const XpPath& path, std::uint32_t* handle) override;
  XpResult UpdateContent(std::uint32_t handle, IZofDBRegistrationContext& context) override;
  XpResult LinkSourceToParent(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) override;
  // Folders only: 0xE102 no entry, 0xE104 a file, 0xE103 a fixed folder, 0x8004 a name that is
  // not plain, 0x8105 a folder gone from the disk, 0x8107 a file below it being read.
  XpResult RenameObject(std::uint32_t handle, const XpString& newName) override;
  XpResult AddLicense(std::uint32_t parent, std::uint32_t target, const XpPath& path, std::int64_t size,
                      const XpDateTime& dateCreated, const XpDateTime& dateLastModified, const XpString& accountName,
                      std::uint32_t* handle) override;
  XpResult SetClosedCaption(std::uint32_t parent, std::uint32_t video, const XpPath& path, std::int64_t size,
                            const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                            std::uint32_t* handle) override;
  XpResult AddSaveData(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) override;
  XpResult AddObjectReplacingSource(std::uint32_t parent, const XpPath& path, std::int64_t size,
                                    const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                                    std::uint32_t* handle) override;
  // 0x8105 without an entry.
  XpResult GetElement(std::uint32_t handle, XpSharedPtr<IZofDBElement>& element) override;
  XpResult GetSearchView(std::uint32_t handle, const XpSharedPtr<IZofDBSearchInformation>& search,
                         XpSharedPtr<IZofDBElement>& element) override;
  // The element of an existing path inside a fixed folder, handles issued to every folder on the
  // way first; 0xE105 for a missing path, one outside (also through a link or ".."), or one with
  // "." or ".." components.
  XpResult GetElementByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element) override;
  XpResult GetElementByPathPattern(const XpString& pattern, XpSharedPtr<IZofDBElement>& element) override;
  // Deletes the file or the folder tree (0xE103 for a fixed handle, 0x8105 without an entry,
  // 0x8107 while the console reads a file there) and forgets its handles in any case.
  XpResult DeleteObject(std::uint32_t handle) override;
  XpResult DeleteObjectByPath(const XpPath& path) override;
  XpResult DeleteObjectsByType(std::uint32_t objectType) override;
  XpResult DeleteObjectsByFlags(std::uint32_t mask) override;
  XpResult CountObjectsByType(std::uint32_t objectType, std::int32_t* count) override;
  XpResult CountSourcesByPathSuffix(const XpString& suffix, std::int32_t* count) override;
  XpResult CountPlaylists(std::int32_t* count) override;
  XpResult CountPlaylistFolders(std::int32_t* count) override;
  // Moves into the target folder under the same name: 0xE103 fixed or unknown handles, 0x8105
  // source or target missing or of the wrong sort, 0x810A name taken.
  XpResult MoveObject(std::uint32_t handle, std::uint32_t newParent) override;
  XpResult RegisterFileContentAtIndex(std::uint32_t parent, std::int64_t index, IZofDBRegistrationContext& context,
                                      std::uint32_t* handle) override;
  XpResult RegisterFileContent(std::uint32_t parent, IZofDBRegistrationContext& context,
                               std::uint32_t* handle) override;
  XpResult SetPlaylistEntries(std::uint32_t playlist, const std::vector<std::uint32_t>& entries) override;
  XpResult GetFlags(std::uint32_t handle, std::uint32_t* flags) override;
  XpResult SetFlags(std::uint32_t handle, std::uint32_t bits) override;
  XpResult SetFlagsRecursive(std::uint32_t handle, std::uint32_t bits) override;
  XpResult ClearFlags(std::uint32_t handle, std::uint32_t bits) override;
  XpResult ClearFlagsRecursive(std::uint32_t handle, std::uint32_t bits) override;
  XpResult GetChildrenWithFlags(std::uint32_t parent, std::uint32_t bits,
                                std::vector<std::uint32_t>& children) override;
  XpResult GetChildSources(std::uint32_t parent, const ZofDBChildVisitor& each, IZofAborter* aborter) override;
  XpResult SetDateLastModified(std::uint32_t handle, const XpDateTime& date) override;
  XpResult BuildObjectCollection(const std::vector<std::uint32_t>& handles, const IZofCapabilityInformation& caps,
                                 XpSharedPtr<IZofDBObjectCollection>& collection, IZofAborter* aborter) override;
  XpResult FindDuplicates(std::int64_t size, const XpPath& path,
                          XpSharedPtr<IZofDBObjectCollection>& collection) override;
  XpResult GetThumbnailInfo(const XpString& accountId, std::uint32_t handle, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

  // What the file-system elements ask of their accessor.
  ZofObjectHandleStocker& GetHandles() { return handles_; }
  XpPath GetPackageFolder();
  XpPath GetAccountSystemFolder();
  // True when the path, with links resolved, lies in (or is) one of the fixed folders.
  bool ResolvesInsideFixedFolders(const XpString& path);
  // The listing kept for the folder's pages when the folder still stands in the state it was
  // listed in, else null.
  std::shared_ptr<const ZovFSFolderListing> FindKeptListing(const XpString& folder, const XpFolderState& state);
  // Keeps the listing of a folder in the state read before it was listed, when that state can
  // tell a later change (its times lay beyond the file system's time grain at now, read before
  // the state): a few folders, the least recently used let go first.
  void KeepListing(const XpString& folder, const XpFolderState& state, std::int64_t now,
                   std::shared_ptr<const ZovFSFolderListing> listing);
  void ForgetKeptListing(const XpString& folder);
  std::size_t KeptListingCount();
  // Seconds since the epoch, as the time grain of kept listings is judged.
  std::int64_t Now();
  void SetClockForTesting(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

 private:
  XpResult GetElementByPathChecked(const XpString& path, XpSharedPtr<IZofDBElement>& element);
  XpResult MakeElement(std::uint32_t handle, const XpPath& path, XpSharedPtr<IZofDBElement>& element);

  ZofObjectHandleStocker& handles_;
  ZovConfiguration* configuration_;
  ZovCachedFileBundle& cache_;
  std::map<std::uint32_t, XpPath> fixedFolders_;

  struct KeptListing {
    XpString folder;
    XpFolderState state;
    std::shared_ptr<const ZovFSFolderListing> listing;
    std::uint64_t used = 0;
  };
  // Pages may be read on another thread than the one that lets the listings go.
  std::mutex keptMutex_;
  std::vector<KeptListing> kept_;
  std::uint64_t keptClock_ = 0;
  std::function<std::int64_t()> clock_;
};
