#pragma once

#include <cstdint>

#include "IZovRequestCoreServices.h"
#include "XpDateTime.h"
#include "ZovReceiveStaging.h"
#include "ZovResponseCodes.h"
#include "ZovTask.h"

constexpr std::uint32_t OPERATION_CODE_GET_TREAT_OBJECT_REQUEST = 0x9534;

// Content kinds of the media receives.
constexpr std::uint32_t ZOV_CONTENT_MUSIC = 0x10000100;
constexpr std::uint32_t ZOV_CONTENT_PHOTO = 0x10000200;
constexpr std::uint32_t ZOV_CONTENT_VIDEO = 0x10000400;

// Sets a file's or folder's last-write time when the date is valid; 0xE202 for an empty path.
XpResult ZovSetLastWriteTime(const XpDateTime& date, const XpString& path);

// Suspends the folder watching of one folder for its lifetime; at the end one partial folder
// update registers what arrived.
class ZovFolderWatchSuspension {
 public:
  ZovFolderWatchSuspension(IZovRequestCoreServices* services, const XpString& folder, IZofKeepAliveCallback* keepAlive);
  ~ZovFolderWatchSuspension();
  ZovFolderWatchSuspension(const ZovFolderWatchSuspension&) = delete;
  ZovFolderWatchSuspension& operator=(const ZovFolderWatchSuspension&) = delete;

 private:
  IZovRequestCoreServices* services_;
  XpString folder_;
  IZofKeepAliveCallback* keepAlive_;
};

// Receives an object (a file or a folder tree) that the console sends to the PC.
class ZovTaskEventGetTreatObject : public ZovTaskEvent {
 public:
  ZovTaskEventGetTreatObject(std::uint32_t eventCode, std::uint32_t requestId, IZovRequestCoreServices* services)
      : ZovTaskEvent(eventCode, requestId), services_(services) {}
  std::uint32_t GetType() override { return 26; }
  XpResult RequestPause() override;
  XpResult Execute() override;

  virtual XpResult ReceiveFile(std::uint32_t consoleHandle, const XpString& folder, std::uint32_t overwrite,
                               std::uint64_t* size, XpString* name);
  virtual XpResult PrepareFolder(const XpString& path, std::uint32_t overwrite);
  virtual void RecordTransferStatistics(std::uint64_t start, bool success, std::int32_t kind, std::uint64_t size);

  const ZovTransferRequestRecord& GetRecord() const { return record_; }

 protected:
  XpResult ResolveTargetFolder(std::uint32_t targetHandle, XpString* folder);
  XpResult ReceiveByTarget();
  XpResult ReceiveMediaFile(std::uint32_t contentKind, const XpString& home, std::int32_t statisticsKind);
  XpResult ReceiveSaveData();
  XpResult ReceiveTreeIntoTarget();
  XpResult ReceiveTree(std::uint32_t consoleHandle, const XpString& folder, std::uint32_t overwrite, int depth);
  XpResult InstallSaveData(const XpString& name, const XpDateTime& date);
  XpResult PlaceMediaFile(const XpString& transferFolder, const XpString& name, std::uint32_t contentKind,
                          const XpDateTime& date, std::uint32_t overwrite);
  // After a failed receive: parks this request's data when paused, else removes it.
  XpResult OnReceiveFailed();
  // Fetches the object into the path (a resume may fetch only the missing end).
  virtual XpResult FetchObject(std::uint32_t consoleHandle, const XpString& path, std::uint64_t size);
  // Reads the object's name (checked as one path component), size, local date and folder flag.
  XpResult ReadObject(std::uint32_t consoleHandle, XpString* name, std::uint64_t* size, XpDateTime* date,
                      bool* isFolder);
  // Sets the response for a file-system failure: 0xA027 for access denied (and the extra codes
  // given), else the mapping.
  void SetFileSystemResponse(XpResult result, XpResult alsoDenied = 0xFFFFFFFF);

  IZovRequestCoreServices* services_;
  ZovTransferRequestRecord record_;
  std::uint32_t contentKind_ = 0;
  bool accountContent_ = false;
  bool resumed_ = false;
};

// Continues a paused receive under a new request id.
class ZovTaskEventResumeGetObject : public ZovTaskEventGetTreatObject {
 public:
  ZovTaskEventResumeGetObject(std::uint32_t eventCode, std::uint32_t requestId, std::uint32_t key,
                              IZovRequestCoreServices* services)
      : ZovTaskEventGetTreatObject(eventCode, requestId, services), key_(key) {
    resumed_ = true;
  }
  std::uint32_t GetType() override { return 34; }
  XpResult Execute() override;
  void OnRemovedFromQueue() override;
  void OnAborted() override;
  XpResult PrepareFolder(const XpString& path, std::uint32_t overwrite) override;
  XpResult DropPausedRecord();

 protected:
  XpResult FetchObject(std::uint32_t consoleHandle, const XpString& path, std::uint64_t size) override;

 private:
  std::uint32_t key_;
};
