#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "IZovApplication.h"
#include "XpLock.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZofObjectHandleStocker.h"
#include "ZovConfiguration.h"
#include "ZovDBConnectionKeeper.h"
#include "ZovDBSearchInformation.h"
#include "ZovFileOperations.h"
#include "ZovMetadataRetriever.h"

class ZovTarqInfo;

// Results of the browser core.
constexpr XpResult ZOV_E_NO_FOLDER_FOR_KIND = 0xE102;
constexpr XpResult ZOV_E_UNSUITABLE_HANDLE = 0xE103;
constexpr XpResult ZOV_E_OBJECT_NOT_FOUND = 0xE105;
constexpr XpResult ZOV_E_NO_ACCOUNT_FOLDER = 0xE107;
constexpr XpResult ZOV_E_CREATED_OBJECT_NOT_FOUND = ZOV_E_NEW_OBJECT_NOT_FOUND;

// One paused get-object transfer: its key (the object handle), three words kept for the resume,
// the partial file and where it is parked while paused (empty when not parked).
struct ZovPausedGetObject {
  std::uint32_t key = 0;
  std::uint32_t words[3] = {0, 0, 0};
  // Empty paths (a default XpPath names the temporary folder).
  XpPath partialPath{XpString(), XP_PATH_KIND_FILE};
  XpPath parkedPath{XpString(), XP_PATH_KIND_FILE};
};

// Parks and restores the partial files of paused transfers and keeps their record in the
// registry. The default moves the file to ".QLN_Transfer%08x" beside it and remembers nothing.
class IZovTransferParking {
 public:
  virtual ~IZovTransferParking() = default;
  virtual XpResult Park(const XpPath& partialPath, XpPath& parkedPath) = 0;
  virtual XpResult Remember(const XpPath& parkedPath) = 0;
  // Forgets the record; with deleteData the parked file goes too.
  virtual XpResult Forget(const XpPath& parkedPath, bool deleteData) = 0;
};

// The disk side of deleting a console object: the folder with all it holds, or the file, taken
// out of the open-file cache first and kept out of folder watching meanwhile. The default
// deletes the tree or the file only.
using ZovDeleteFilesFunction = std::function<XpResult(const XpPath& path, bool isFolder)>;

// The content side of the console connection: the handle table, the two accessors, the
// metadata retriever, the console's information, the database keeper hand-out, the enumeration
// cache, the two search slots and the paused get-object records. Made once by the application.
//
// Most operations are command bodies on the command thread; the console-information and
// paused-record operations run on the task worker and the statechart thread, each under its
// own lock.
class ZovBrowserCore : public IZovBrowserCore, public IZovAccountFolderRegistrar, public IZovDBCapabilitySource {
 public:
  static constexpr std::size_t kMaxPausedGetObjects = 15;
  static constexpr std::uint32_t kMusicSearchView = 256;
  static constexpr std::uint32_t kVideoSearchView = 258;

  // capabilities: the connected console's (the application's); deviceId: the device slot's
  // current network console (empty for USB or none).
  ZovBrowserCore(ZovConfiguration& configuration, const IZofCapabilityInformation& capabilities,
                 std::function<XpString()> currentNetworkDeviceId = {});
  ~ZovBrowserCore() override;
  ZovBrowserCore(const ZovBrowserCore&) = delete;
  ZovBrowserCore& operator=(const ZovBrowserCore&) = delete;

  // The file-system accessor (bound to this core's handle table); none until set, and then
  // file-system handles are unsuitable (0xE103).
  void SetFileSystemAccessor(std::unique_ptr<IZofDBAccessor> accessor);
  void SetDeleteFilesFunction(ZovDeleteFilesFunction function);
  void SetTransferParking(std::unique_ptr<IZovTransferParking> parking);
  // The reachability test of a folder root (the process's availability checker by default).
  void SetAvailabilityTest(std::function<bool(const XpString& root)> test);

  // Console information.
  bool SetTarqInfo(const XpString& text);
  XpSharedPtr<ZovTarqInfo> GetTarqInfo();
  void ClearTarqInfo();
  // The size unchanged without console information or with a cluster size of 0 or less.
  std::uint64_t RoundUpToClusterSize(std::uint64_t size);
  virtual bool CheckResponderVersion();
  // "responderVersion" with every '.' removed, as a decimal number; 0 without information.
  std::uint32_t GetResponderVersion();

  // IZovBrowserCore
  IZofDBAccessor* GetDBAccessor() override;
  ZovMetadataRetriever* GetMetadataRetriever() override;
  XpResult OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper, bool* created) override;
  void ClearCache() override;
  XpResult RegisterAccountFolders() override;
  XpResult EnumElements(ZofDBElementList& children, std::uint32_t parent, bool checkAvailability,
                        IZofAborter* aborter, const std::vector<std::int32_t>& filters) override;
  XpResult GetNumOfElements(std::uint32_t parent, bool checkAvailability, std::int32_t* count, IZofAborter* aborter,
                            const std::vector<std::int32_t>& filters) override;
  XpResult GetElementByPath(const XpString& path, bool checkAvailability, XpSharedPtr<IZofDBElement>& element) override;
  XpResult GetElementByHandle(std::uint32_t handle, bool checkAvailability,
                              XpSharedPtr<IZofDBElement>& element) override;
  // kind: the fixed root handle whose folder the relative console path lies in.
  XpResult GetObjectStatus(std::uint32_t kind, const XpString& relativePath, std::uint32_t* handle,
                           std::uint32_t* parentHandle) override;

  // IZovAccountFolderRegistrar
  void UnregisterAccountFolders() override;

  // IZovDBCapabilitySource
  const IZofCapabilityInformation& GetCapabilityInformation() override { return capabilities_; }

  XpResult ReconstructDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper);
  XpResult EnumerateChildrenOf(std::uint32_t handle, bool checkAvailability, ZofDBElementList& children,
                               IZofAborter* aborter, const std::vector<std::int32_t>& filters);
  XpResult CountChildrenOf(std::uint32_t handle, bool checkAvailability, std::int32_t* count);
  XpResult AddFile(std::uint32_t parent, const XpString& name, std::uint32_t* handle);
  XpResult AddDirectory(std::uint32_t parent, const XpString& name, const XpDateTime& date, std::uint32_t* handle);
  XpResult DeleteObject(std::uint32_t handle);
  // On the task worker: the target through the command thread, then a search slot.
  XpResult StartSearch(std::uint32_t* viewHandle, std::uint32_t target, const XpString& text, std::uint32_t option);

  XpResult AddPausedGetObject(const ZovPausedGetObject& record);
  XpResult RemovePausedGetObject(std::uint32_t key, ZovPausedGetObject* record);
  XpResult TakePausedGetObjectForResume(std::uint32_t key, ZovPausedGetObject* record);
  XpResult DropOldestPausedGetObject();
  XpResult DropAllPausedGetObjects();
  std::size_t CountPausedGetObjects();

  XpString GetCurrentNetworkDeviceId();
  ZofObjectHandleStocker& GetHandleTable() { return handles_; }
  ZofObjectHandleStocker* GetHandleStocker() override { return &handles_; }
  IZofDBAccessor* GetFileSystemAccessor() override { return fileSystemAccessor_.get(); }

 private:
  XpResult CheckReachable(const XpSharedPtr<IZofDBElement>& element, const XpString& lookedUpPath);
  IZofDBAccessor* AccessorForKind(ZovObjectHandleKind kind);
  void DropCache();
  bool CacheMatches(std::uint32_t handle, const std::vector<std::int32_t>& filters);
  void FillCache(std::uint32_t handle, const ZofDBElementList& children, const std::vector<std::int32_t>& filters);
  XpResult DropOldestLocked();

  ZovConfiguration& configuration_;
  const IZofCapabilityInformation& capabilities_;
  std::function<XpString()> currentNetworkDeviceId_;
  ZofObjectHandleStocker handles_;
  std::unique_ptr<IZofDBAccessor> databaseAccessor_;
  std::unique_ptr<IZofDBAccessor> fileSystemAccessor_;
  ZovMetadataRetrieverHolder retriever_;

  XpSharedPtr<ZovTarqInfo> tarqInfo_;
  XpCriticalSection tarqInfoLock_;

  // Serialises open, rebuild and cache clearing; the keeper hand-out has its own lock inside.
  XpCriticalSection databaseLock_;
  ZovDBConnectionKeeperSource keepers_;

  // The last enumeration: its parent, its filters and, for the search views, the search it was
  // made for. Command thread only.
  std::int64_t cachedParent_ = -1;
  ZofDBElementList cachedChildren_;
  std::vector<std::int32_t> cachedFilters_;
  std::uint32_t cachedSearchOption_ = 0;
  XpString cachedSearchText_;
  XpSharedPtr<ZovDBSearchInformation> searchSlots_[2];
  std::uint32_t searchOptions_[2] = {0, 0};

  std::mutex pausedLock_;
  std::vector<ZovPausedGetObject> paused_;
  std::unique_ptr<IZovTransferParking> parking_;

  ZovDeleteFilesFunction deleteFiles_;
  std::function<bool(const XpString& root)> isReachable_;
};
