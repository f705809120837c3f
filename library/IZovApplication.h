#pragma once

#include <cstdint>
#include <vector>

#include "IZofDBAccessor.h"
#include "IZofDBElement.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovDBConnectionKeeper.h"

class ZovCommandExecutor;
class ZovConfiguration;
class ZovMetadataRetriever;
class IZovFolderWatchManager;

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
