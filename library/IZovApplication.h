#pragma once

#include <cstdint>
#include <vector>

#include "IZofDBAccessor.h"
#include "IZofDBElement.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovCommand.h"
#include "ZovDBConnectionKeeper.h"

class ZovCommandExecutor;
class ZovConfiguration;
class ZovMetadataRetriever;
class IZovFolderWatchManager;
class ZofObjectHandleStocker;
class IZovFolderWatchExclusion;

// What the content library's commands ask of the browser core (which lives in the core above
// this library). Every operation runs on the command thread.
class IZovBrowserCore {
 public:
  virtual ~IZovBrowserCore() = default;
  virtual IZofDBAccessor* GetDBAccessor() = 0;
  virtual ZovMetadataRetriever* GetMetadataRetriever() = 0;
  virtual XpResult OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper, bool* created) = 0;
  // Forgets the enumeration cache and resets the object handles for the connected console.
  virtual void ClearCache() = 0;
  virtual XpResult RegisterAccountFolders() = 0;
  virtual XpResult EnumElements(ZofDBElementList& children, std::uint32_t parent, bool flag, IZofAborter* aborter,
                                const std::vector<std::int32_t>& sortCodes) = 0;
  virtual XpResult GetNumOfElements(std::uint32_t parent, bool flag, std::int32_t* count, IZofAborter* aborter,
                                    const std::vector<std::int32_t>& sortCodes) = 0;
  // The children at positions [first, first + count) of EnumElements' listing, and the listing's
  // length. This default lists them all; a core that can read a window reads only that.
  virtual XpResult EnumElementsRange(ZofDBElementList& page, std::int32_t* total, std::uint32_t parent, bool flag,
                                     std::uint32_t first, std::uint32_t count, IZofAborter* aborter,
                                     const std::vector<std::int32_t>& sortCodes);
  virtual XpResult GetElementByPath(const XpString& path, bool checkAvailability,
                                    XpSharedPtr<IZofDBElement>& element) = 0;
  virtual XpResult GetElementByHandle(std::uint32_t handle, bool checkAvailability,
                                      XpSharedPtr<IZofDBElement>& element) = 0;
  virtual XpResult GetObjectStatus(std::uint32_t parent, const XpString& name, std::uint32_t* handle,
                                   std::uint32_t* parentHandle) = 0;
  // Deletes and recreates the database file; a keeper is handed out in every case.
  virtual XpResult ReconstructDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper) {
    (void)keeper;
    return XP_E_NOTIMPL;
  }

  // The file operations, sizes and account requests. A core without them answers "none" (null,
  // 0, false) and the operations below their defaults.
  virtual ZofObjectHandleStocker* GetHandleStocker() { return nullptr; }
  // The accessor of the per-account application folders (ZovDBAccessorFileSystem).
  virtual IZofDBAccessor* GetFileSystemAccessor() { return nullptr; }
  // The folder watching, told to ignore a folder while the core deletes in it; null: none.
  virtual IZovFolderWatchExclusion* GetFolderWatchExclusion() { return nullptr; }
  // The connected console's storage cluster size in bytes; 0: sizes are not rounded.
  virtual std::int64_t GetClusterSize() { return 0; }
  // The connected console's responder version is 200 or higher.
  virtual bool CheckResponderVersion() { return false; }
  // 0x811A when the root of the element's folder cannot be reached; a core without the test
  // reaches everything.
  virtual XpResult CheckElementReachable(const XpSharedPtr<IZofDBElement>& element) {
    (void)element;
    return XP_S_OK;
  }
  // The file-operation steps (ZovFileOperations.h) on this core.
  virtual XpResult AddDirectory(std::uint32_t parent, const XpString& name, const XpDateTime& dateCreated,
                                std::uint32_t* handle);
  virtual XpResult AddFile(std::uint32_t parent, const XpString& name, std::uint32_t* handle);
  virtual XpResult DeleteObject(std::uint32_t handle);
  // Rounded up to a multiple of the cluster size (unchanged without one).
  std::int64_t RoundUpToClusterSize(std::int64_t size);
};

// What the content library's commands ask of the application object.
class IZovApplication {
 public:
  virtual ~IZovApplication() = default;
  virtual ZovCommandExecutor& GetCommandExecutor() = 0;
  virtual IZovBrowserCore& GetBrowserCore() = 0;
  virtual ZovConfiguration& GetConfiguration() = 0;
  virtual const IZofCapabilityInformation& GetCapabilityInformation() = 0;
  // Joins and forgets the finished log-truncation thread, when the application holds one.
  virtual void JoinLogTruncationThread() = 0;
  // The folder watching; null while the application has none.
  virtual IZovFolderWatchManager* GetFolderWatchManager() { return nullptr; }
};

// The application object the commands reach; set once by the application (null: none).
void ZovSetApplication(IZovApplication* application);
IZovApplication* ZovGetApplication();

// The application's browser core; null without an application.
IZovBrowserCore* ZovGetBrowserCore();
// Runs the command on the application's executor and waits: its result, or 0xE401 without an
// application.
XpResult ZovExecuteAndWait(IZofKeepAliveCallback* keepAlive, const ZovCommandPtr& command);

// The children at positions [first, first + count) of a whole listing (fewer at its end).
void ZovCutPage(const ZofDBElementList& all, std::uint32_t first, std::uint32_t count, ZofDBElementList& page);
