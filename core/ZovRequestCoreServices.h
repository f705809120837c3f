#pragma once

#include <memory>
#include <mutex>

#include "IZovRequestCoreServices.h"
#include "ZovAccountCommand.h"
#include "ZovReceiveStaging.h"

class ZovApplication;

// The request tasks' view of the core: the browser core, the configuration, the application
// object and the content library's commands (run on the command thread and waited for with the
// task's keep-alive). Owned by the application; published while its task processor may run tasks.
class ZovRequestCoreServices : public IZovRequestCoreServices {
 public:
  explicit ZovRequestCoreServices(ZovApplication& application);
  ~ZovRequestCoreServices() override;
  ZovRequestCoreServices(const ZovRequestCoreServices&) = delete;
  ZovRequestCoreServices& operator=(const ZovRequestCoreServices&) = delete;

  XpResult StartSearch(std::uint32_t target, const XpString& text, std::uint32_t flags,
                       std::uint32_t* resultHandle) override;
  XpResult GetNumOfElements(std::uint32_t handle, IZofKeepAliveCallback* keepAlive, std::int32_t* count) override;
  std::uint32_t GetHandleKind(std::uint32_t handle) override;
  XpResult GetObjectCollection(const std::vector<std::uint32_t>& handles, IZofKeepAliveCallback* keepAlive,
                               std::uint64_t* totalSize, std::vector<std::uint32_t>* files) override;
  XpResult GetElementPath(std::uint32_t handle, IZofKeepAliveCallback* keepAlive, XpString* path) override;
  ZovPausedGetObjects& GetPausedGetObjects() override { return paused_; }

  bool IsConnectedByWiFi() override;
  bool IsDeviceRegistered(const XpString& id) override;
  XpString GetHandOverOwner() override;
  IZovEventDispatcher* GetEventDispatcher() override;
  void IncrementUsageCounter(std::int32_t id) override;
  void SetUsageCounter(std::int32_t id, std::uint64_t value) override;
  void RecordTransferStatistics(std::int32_t kind, std::uint64_t size, std::uint64_t elapsedMs, bool resumed) override;
  XpDateTime Now() override { return XpDateTime::Now(); }

  XpString GetAccountId() override;
  XpResult SetAccountId(const XpString& id) override;
  XpString GetMusicHome() override;
  XpString GetPhotoHome() override;
  XpString GetVideoHome() override;
  XpString GetApplicationHome() override;
  bool GetRememberedCopyFolder(XpString* path, XpString* name) override;
  void SetRememberedCopyFolder(const XpString& path, const XpString& name) override;

  XpResult ClearCacheForDatabase(IZofKeepAliveCallback* keepAlive) override;
  XpResult GetKvAccountInfo(const ZofXmlElement& account, ZovKvAccountRecord* record, ZovKvAccountStatus* status,
                            IZofKeepAliveCallback* keepAlive) override;
  XpResult GetMusicArtistAlbum(const XpString& path, XpString* artist, XpString* album) override;
  void SuspendFolder(const XpString& folder) override;
  void ResumeFolder(const XpString& folder) override;
  void UpdateFolderPartial(const XpString& folder, IZofKeepAliveCallback* keepAlive) override;
  void RememberTempFolder(const XpString& folder) override;
  void ForgetTempFolder(const XpString& folder) override;

  // Start-up: held copies put back, then the staging and parked folders a crash left behind
  // removed (only names the program makes, inside the folders it owns); other records forgotten.
  void PurgeLeftTempFolders();

 private:
  ZovApplication& application_;
  ZovPausedGetObjects paused_;
  // The registry list is read and rewritten slot by slot.
  std::mutex tempListLock_;
};

// The account-ticket library as the account command binds it: libQLNKvLib.so beside the program
// (or the given path).
std::unique_ptr<IZovKvLibBinder> ZovMakeKvLibBinder(const XpString& libraryPath = XpString());
