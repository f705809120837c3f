#pragma once

#include <cstdint>
#include <vector>

#include "XpDateTime.h"
#include "XpResult.h"
#include "XpString.h"
#include "ZofXml.h"
#include "ZovCommand.h"
#include "ZovEventDispatcher.h"
#include "ZovSerializer.h"

class ZovPausedGetObjects;

// The account service's answer as the account command reports it.
struct ZovKvAccountStatus {
  std::uint32_t responseCode = 0;  // 0: the command ended before the service answered
  std::uint32_t detail = 0;
  std::string text;
};

// What the search, account, copy-confirmation and receive requests need of the browser core,
// the configuration, the application object and the content library's commands. The core
// supplies the real one; tests a fake. Calls that wait for the command thread take the task's
// keep-alive.
class IZovRequestCoreServices {
 public:
  virtual ~IZovRequestCoreServices() = default;

  // Browser core. StartSearch leaves resultHandle 0 for a target that is neither music nor video.
  virtual XpResult StartSearch(std::uint32_t target, const XpString& text, std::uint32_t flags,
                               std::uint32_t* resultHandle) = 0;
  virtual XpResult GetNumOfElements(std::uint32_t handle, IZofKeepAliveCallback* keepAlive, std::int32_t* count) = 0;
  // 1 database object, 2 file-system entry, 0 unknown.
  virtual std::uint32_t GetHandleKind(std::uint32_t handle) = 0;
  // The distinct files below the objects; DbCollectionIncomplete when some handles are unknown (the others are
  // still listed).
  virtual XpResult GetObjectCollection(const std::vector<std::uint32_t>& handles, IZofKeepAliveCallback* keepAlive,
                                       std::uint64_t* totalSize, std::vector<std::uint32_t>* files) = 0;
  // The file-system path of a database or file-system object (availability checked); an empty
  // path for an object without one (a virtual view).
  virtual XpResult GetElementPath(std::uint32_t handle, IZofKeepAliveCallback* keepAlive, XpString* path) = 0;
  // The paused receives; the browser core owns the list.
  virtual ZovPausedGetObjects& GetPausedGetObjects() = 0;

  // Application.
  virtual bool IsConnectedByWiFi() = 0;
  virtual bool IsDeviceRegistered(const XpString& id) = 0;
  virtual XpString GetHandOverOwner() = 0;
  virtual IZovEventDispatcher* GetEventDispatcher() = 0;
  virtual void IncrementUsageCounter(std::int32_t id) = 0;
  virtual void SetUsageCounter(std::int32_t id, std::uint64_t value) = 0;
  virtual void RecordTransferStatistics(std::int32_t kind, std::uint64_t size, std::uint64_t elapsedMs,
                                        bool resumed) = 0;
  // Local time now.
  virtual XpDateTime Now() = 0;

  // Configuration.
  virtual XpString GetAccountId() = 0;
  virtual XpResult SetAccountId(const XpString& id) = 0;
  virtual XpString GetMusicHome() = 0;
  virtual XpString GetPhotoHome() = 0;
  virtual XpString GetVideoHome() = 0;
  virtual XpString GetApplicationHome() = 0;
  virtual bool GetRememberedCopyFolder(XpString* path, XpString* name) = 0;
  virtual void SetRememberedCopyFolder(const XpString& path, const XpString& name) = 0;

  // Content library commands.
  virtual XpResult ClearCacheForDatabase(IZofKeepAliveCallback* keepAlive) = 0;
  virtual XpResult GetKvAccountInfo(const ZofXmlElement& account, ZovKvAccountRecord* record,
                                    ZovKvAccountStatus* status, IZofKeepAliveCallback* keepAlive) = 0;
  // Artist and album of a music file; empty when absent. Read while the crash guard names it.
  virtual XpResult GetMusicArtistAlbum(const XpString& path, XpString* artist, XpString* album) = 0;
  virtual void SuspendFolder(const XpString& folder) = 0;
  virtual void ResumeFolder(const XpString& folder) = 0;
  virtual void UpdateFolderPartial(const XpString& folder, IZofKeepAliveCallback* keepAlive) = 0;
  // The registry's TempPath list: folders removed at the next start.
  virtual void RememberTempFolder(const XpString& folder) = 0;
  virtual void ForgetTempFolder(const XpString& folder) = 0;
};

// The services the request tasks built by the dispatch table reach; set once by the application.
void ZovSetRequestCoreServices(IZovRequestCoreServices* services);
IZovRequestCoreServices* ZovGetRequestCoreServices();
