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
#include "ZovDBAbstractElement.h"
#include "ZovDBConnectionKeeper.h"
#include "ZovDBSearchInformation.h"
#include "ZovFileOperations.h"
#include "ZovMetadataRetriever.h"

class ZovTarqInfo;

// Results of the browser core.
constexpr XpResult ZOV_E_NO_FOLDER_FOR_KIND = 0xE102;
constexpr XpResult ZOV_E_UNSUITABLE_HANDLE = 0xE103;
constexpr XpResult ZOV_E_OBJECT_NOT_FOUND = 0xE105;

// The content side of the console connection: the handle table, the two accessors, the
// metadata retriever, the console's information, the database keeper hand-out, the enumeration
// cache and the two search slots. Made once by the application. (The paused receives are the
// request services' list.)
//
// Most operations are command bodies on the command thread; the console-information operations
// run on the task worker under their own lock.
class ZovBrowserCore : public IZovBrowserCore, public IZovAccountFolderRegistrar, public IZovDBCapabilitySource {
 public:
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
  // The reachability test of a folder root (the process's availability checker by default).
  void SetAvailabilityTestForTesting(std::function<bool(const XpString& root)> test);

  // Console information.
  bool SetTarqInfo(const XpString& text);
  XpSharedPtr<ZovTarqInfo> GetTarqInfo();
  void ClearTarqInfo();
  // The folder watching that deletions keep out of the folders they delete in; none by default.
  void SetFolderWatchExclusion(IZovFolderWatchExclusion* exclusion) { folderWatchExclusion_ = exclusion; }
  // "responderVersion" with every '.' removed, as a decimal number; 0 without information.
  std::uint32_t GetResponderVersion();

  // IZovBrowserCore
  // The cluster size of the console information in bytes; 0 without information (no rounding).
  std::int64_t GetClusterSize() override;
  bool CheckResponderVersion() override;
  IZovFolderWatchExclusion* GetFolderWatchExclusion() override { return folderWatchExclusion_; }
  IZofDBAccessor* GetDBAccessor() override;
  ZovMetadataRetriever* GetMetadataRetriever() override;
  XpResult OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper, bool* created) override;
  void ClearCache() override;
  XpResult RegisterAccountFolders() override;
  XpResult EnumElements(ZofDBElementList& children, std::uint32_t parent, bool checkAvailability, IZofAborter* aborter,
                        const std::vector<std::int32_t>& filters) override;
  XpResult GetNumOfElements(std::uint32_t parent, bool checkAvailability, std::int32_t* count, IZofAborter* aborter,
                            const std::vector<std::int32_t>& filters) override;
  // Listings whose element reads windows (database and file-system ones, per-account content
  // where the element filters its windows, never searches) are counted and read by window: no
  // element is built or kept for a child outside the page.
  XpResult EnumElementsRange(ZofDBElementList& page, std::int32_t* total, std::uint32_t parent, bool checkAvailability,
                             std::uint32_t first, std::uint32_t count, IZofAborter* aborter,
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
  XpResult CountChildrenOf(std::uint32_t handle, bool checkAvailability, std::int32_t* count, IZofAborter* aborter);
  // On the task worker: the target through the command thread, then a search slot.
  XpResult StartSearch(std::uint32_t* viewHandle, std::uint32_t target, const XpString& text, std::uint32_t option);

  XpString GetCurrentNetworkDeviceId();
  ZofObjectHandleStocker& GetHandleTable() { return handles_; }
  ZofObjectHandleStocker* GetHandleStocker() override { return &handles_; }
  IZofDBAccessor* GetFileSystemAccessor() override { return fileSystemAccessor_.get(); }
  XpResult CheckElementReachable(const XpSharedPtr<IZofDBElement>& element) override {
    return CheckReachable(element, XpString());
  }
  // Lets go of every listing kept for a console's next page (the last whole listing, the ids kept
  // for windows, the file-system accessor's listings): a later page reads again. On the command
  // thread.
  void ReleaseKeptListings();

 private:
  XpResult CheckReachable(const XpSharedPtr<IZofDBElement>& element, const XpString& lookedUpPath);
  IZofDBAccessor* AccessorForKind(ZovObjectHandleKind kind);
  struct WindowedListing {
    XpSharedPtr<IZofDBElement> element;  // null: the listing is read whole
    IZovDBRangedListing* ranged = nullptr;
    bool filtered = false;  // per-account content, listed for the account
    XpString account;
  };
  // The listing of the parent when it is read by window.
  XpResult FindWindowedListing(std::uint32_t parent, bool checkAvailability, WindowedListing& windowed);
  XpResult CountWindowed(const WindowedListing& windowed, std::int32_t* count, IZofAborter* aborter);
  void DropCache();
  bool CacheMatches(std::uint32_t handle, const std::vector<std::int32_t>& filters);
  void FillCache(std::uint32_t handle, const ZofDBElementList& children, const std::vector<std::int32_t>& filters);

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

  std::function<bool(const XpString& root)> isReachable_;
  IZovFolderWatchExclusion* folderWatchExclusion_ = nullptr;
};
