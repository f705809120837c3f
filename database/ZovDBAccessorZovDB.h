/*
 * Declares an accessor that puts a thread check in front of a hidden database implementation.
 * Users see the IZofDBAccessor interface plus a few calls for cache and memory, while the
 * implementation class is only named here, so its header is not needed to use the accessor.
 * Construction fixes the owner thread for the life of the object, and operations that reach the
 * implementation must come from that thread. IsOwnerThread lets a caller find out beforehand,
 * without risking the exception.
 */
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "IZofConfiguration.h"
#include "IZofDBAccessor.h"
#include "ZofObjectHandleStocker.h"

// A declaration is enough for the unique_ptr member, as long as construction and destruction are
// compiled where the class is complete.
class ZovDBAccessorImpl;
// Declared only, though GetHeldMemory returns it by value: code that calls that method must
// include the full definition.
struct ZovDBHeldMemory;
// The fixed underlying type makes the enum usable by value from this line alone. It must match the
// type given in the full definition.
enum class ZovDBCacheUse : int;

// The media database facade: bound to the thread that constructed it, it refuses every call from
// another thread with std::logic_error("InvalidOperationException") before anything is done.
class ZovDBAccessorZovDB : public IZofDBAccessor {
 public:
  // Run this on the thread that will use the database, as the owner cannot be changed afterwards.
  // Both references are passed on to the implementation.
  ZovDBAccessorZovDB(IZofConfiguration& configuration, ZofObjectHandleStocker& handles);
  ~ZovDBAccessorZovDB() override;
  // Declaring the copy operations deleted also leaves the class without move operations, so an
  // accessor stays where it was built and is shared by pointer or reference.
  ZovDBAccessorZovDB(const ZovDBAccessorZovDB&) = delete;
  ZovDBAccessorZovDB& operator=(const ZovDBAccessorZovDB&) = delete;

  // Public, so code outside the class can make the same check before starting work of its own. It
  // returns quietly on the owner thread and throws on others.
  void CheckThread() const;
  // ZovDBAccessorImpl::WarmKeptAnswers, on the owner thread.
  void WarmKeptAnswers(const std::function<bool()>& stop);
  // ZovDBAccessorImpl::GiveBackMemory, on the owner thread.
  void GiveBackMemory();
  // Throws on a thread other than the owner, although it is const and only reads.
  ZovDBHeldMemory GetHeldMemory() const;
  // ZovDBAccessorImpl::SetCacheUse, on the owner thread.
  void SetCacheUse(ZovDBCacheUse use);

  bool IsOpen() override;
  // Not supported by the database; answered on any thread.
  XpResult RegisterFixedPathHandle(std::uint32_t handle, const XpPath& path) override;
  // Returns XP_E_NOTIMPL without looking at its arguments or the calling thread.
  XpResult RenameObject(std::uint32_t handle, const XpString& newName) override;
  // Also returns XP_E_NOTIMPL, but only to the owner thread; others get the exception.
  XpResult MoveObject(std::uint32_t handle, std::uint32_t newParent) override;
  // Reads only ownerThread_, which is not written after construction, so any thread may ask
  // without a lock.
  bool IsOwnerThread() const { return std::this_thread::get_id() == ownerThread_; }

  // Takes the same arguments as OpenWithoutLanguageCheck, so the choice between the two rests on
  // the name alone.
  XpResult Open(const XpPath& path, std::uint32_t languageId, bool* created) override;
  XpResult OpenWithoutLanguageCheck(const XpPath& path, std::uint32_t languageId, bool* created) override;
  void Close() override;
  void ResetHandles(const XpString& deviceId) override;
  // Begin, commit and rollback report through XpResult, but a call from the wrong thread throws
  // before the implementation hears of it.
  XpResult BeginTransaction() override;
  XpResult CommitTransaction() override;
  XpResult RollbackTransaction() override;
  XpResult AddFolder(const XpString& title, const XpMemoryFile& titleForSort, const XpMemoryFile& titleForSearch,
                     const XpPath& path, const XpDateTime& dateLastModified, std::uint32_t* handle) override;
  // The list belongs to the caller and is passed through by reference.
  XpResult GetRootFolders(ZofDBElementList& elements) override;
  XpResult AddObjectUnderParent(std::uint32_t parent, const XpString& title, const XpMemoryFile& titleForSort,
                                const XpMemoryFile& titleForSearch, const XpPath& path,
                                const XpDateTime& dateLastModified, std::uint32_t* handle) override;
  XpResult RegisterContent(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) override;
  XpResult AddObject(const XpPath& path, std::uint32_t* handle) override;
  XpResult UpdateContent(std::uint32_t handle, IZofDBRegistrationContext& context) override;
  XpResult LinkSourceToParent(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) override;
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
  // Lookups have two results to look at: the returned code and the element pointer, which is the
  // caller's own variable. After a refused call the pointer still holds what it held before.
  XpResult GetElement(std::uint32_t handle, XpSharedPtr<IZofDBElement>& element) override;
  XpResult GetSearchView(std::uint32_t handle, const XpSharedPtr<IZofDBSearchInformation>& search,
                         XpSharedPtr<IZofDBElement>& element) override;
  XpResult GetElementByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element) override;
  XpResult GetElementByPathPattern(const XpString& pattern, XpSharedPtr<IZofDBElement>& element) override;
  XpResult DeleteObject(std::uint32_t handle) override;
  XpResult DeleteObjectByPath(const XpPath& path) override;
  XpResult DeleteObjectsByType(std::uint32_t objectType) override;
  // Takes a mask of flag bits, where DeleteObjectsByType takes a type value; both are plain 32-bit
  // numbers.
  XpResult DeleteObjectsByFlags(std::uint32_t mask) override;
  XpResult CountObjectsByType(std::uint32_t objectType, std::int32_t* count) override;
  XpResult CountSourcesByPathSuffix(const XpString& suffix, std::int32_t* count) override;
  XpResult CountPlaylists(std::int32_t* count) override;
  XpResult CountPlaylistFolders(std::int32_t* count) override;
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
  // The visitor is passed by reference and has to live until the call returns.
  XpResult GetChildSources(std::uint32_t parent, const ZofDBChildVisitor& each, IZofAborter* aborter) override;
  bool GetDataStamp(ZovDBDataStamp* stamp) override;
  XpResult SetDateLastModified(std::uint32_t handle, const XpDateTime& date) override;
  // The handles are only read, and the collection comes back through the shared pointer argument.
  XpResult BuildObjectCollection(const std::vector<std::uint32_t>& handles, const IZofCapabilityInformation& caps,
                                 XpSharedPtr<IZofDBObjectCollection>& collection, IZofAborter* aborter) override;
  XpResult FindDuplicates(std::int64_t size, const XpPath& path,
                          XpSharedPtr<IZofDBObjectCollection>& collection) override;
  XpResult GetThumbnailInfo(const XpString& accountId, std::uint32_t handle, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

 private:
  // The thread check, then the same operation of the implementation.
  template <typename Operation, typename... Args>
  auto Forward(Operation operation, Args&&... args);

  // Sole owner of the implementation, set in the constructor and not replaced later, so methods
  // use it without a null test.
  std::unique_ptr<ZovDBAccessorImpl> impl_;
  // The id of the constructing thread, the one value that CheckThread and IsOwnerThread compare
  // against.
  std::thread::id ownerThread_;
};
