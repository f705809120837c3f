#pragma once

#include <cstdint>
#include <memory>

#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovEventArgs.h"

class IZovEventHandler;
class ZovStateMachine;

// The tasks the connection machine queues, named by the task class they stand for.
enum class ZovMachineTaskType : std::int32_t {
  ConnectDevice,                // ZovTaskConnectDevice: devicePath (empty: any console), flag
  EndEventRecieve,              // ZovTaskEndEventRecieve: devicePath, flag
  DisconnectDevice,             // ZovTaskDisconnectDevice: flag, lostLink
  OperGetTarqInfo,              // ZovTaskOperGetTarqInfo
  OperSendInitiatorInfo,        // ZovTaskOperSendInitiatorInfo
  OperGetDeviceCapability,      // ZovTaskOperGetDeviceCapability
  OperSendInitiatorCapability,  // ZovTaskOperSendInitiatorCapability
  OperSendHostStatus,           // ZovTaskOperSendHostStatus: hostStatus
};

struct ZovMachineTask {
  ZovMachineTaskType type;
  XpString devicePath;
  bool flag = false;
  std::int32_t hostStatus = 0;
  // The lost network link a release is for; 0 for the link the console is on.
  std::uint64_t lostLink = 0;
};

// The commands the connection machine posts, named by the command class they stand for.
enum class ZovMachineCommandType : std::int32_t {
  OpenDatabase,        // ZovCommandOpenDatabase
  UpdateFolder,        // ZovCommandUpdateFolder: flag
  ReconstructDB,       // ZovCommandReconstructDB
  ChangeRegistFolder,  // ZovCommandChangeRegistFolder: the home paths present in the change
};

struct ZovMachineCommand {
  ZovMachineCommandType type;
  bool flag = false;
  // ChangeRegistFolder: the new path of each home folder that changed (application, photo,
  // music, video); absent ones are not handed to the command.
  Nullable<XpPath> applicationPath;
  Nullable<XpPath> photoPath;
  Nullable<XpPath> musicPath;
  Nullable<XpPath> videoPath;
  // ChangeRegistFolder: each changed folder's previous path, whose content goes.
  Nullable<XpPath> previousApplicationPath;
  Nullable<XpPath> previousPhotoPath;
  Nullable<XpPath> previousMusicPath;
  Nullable<XpPath> previousVideoPath;
};

// What the machine keeps of a queued task.
class IZovQueuedTask {
 public:
  virtual ~IZovQueuedTask() = default;
  // Waits until the task has run (true) or was dropped unrun, for example by a cancel-all
  // (false). Must not wait for ever on a dropped task.
  virtual bool WaitForCompletion() = 0;
};

// What the machine keeps of a posted command.
class IZovPostedCommand {
 public:
  virtual ~IZovPostedCommand() = default;
  // Sets the command's aborter flag under its lock.
  virtual void Abort() = 0;
};

// The console information the information sequence reads back.
struct ZovMachineTarqInfo {
  XpString version;                    // ZovTarqInfo::GetVersion
  std::uint32_t responderVersion = 0;  // ZovTarqInfo::GetResponderVersion
};

// The task processor's reports that a connected network state follows for its timer. Called on
// the task worker.
class IZovMachineTaskListener {
 public:
  virtual ~IZovMachineTaskListener() = default;
  virtual void OnTaskStarted() = 0;
  virtual void OnTaskEnded() = 0;
};

// The application's run flags the machine reads and writes (ZovApplication members).
enum class ZovRunFlag : std::int32_t {
  RebuildRequested,
  ShowSettingsRequested,
  RebuildAfterSettings,
  ConnectHintAfterConstruction,
};

// Every action of the connection machine reaches the rest of the program through this one
// interface: the application object, configuration, browser core, task processor, command
// executor, device manager, wireless copy, folder watching, path converter, crash guard and the
// event dispatcher. The application connects the real objects; tests use a recording fake.
//
// Calls come from the machine's scheduler thread, from the destroying thread (exit actions),
// from the auto-disconnect timer's thread (RaiseEvent 32) and, through task listeners, from
// the task worker.
class IZovStateMachineServices {
 public:
  virtual ~IZovStateMachineServices() = default;

  // Event dispatcher. RemoveEventHandler must return only once no other thread is inside the
  // handler (the machine is deleted right after).
  virtual void AddEventHandler(IZovEventHandler* handler) = 0;
  virtual void RemoveEventHandler(IZovEventHandler* handler) = 0;
  // Synchronous dispatch on the calling thread; a synchronous handler may change the arguments.
  virtual void RaiseEvent(ZovEventId code, ZovEventArgs& args) = 0;

  // Device manager. Removal waits like RemoveEventHandler.
  virtual void AddDeviceManagerObserver(ZovStateMachine* machine) = 0;
  virtual void RemoveDeviceManagerObserver(ZovStateMachine* machine) = 0;
  // ZovMtpDeviceManager::GetDeviceId of the current console; empty when none.
  virtual XpString GetCurrentDeviceId() = 0;
  virtual bool IsConnectedDevice(const XpString& deviceId) = 0;
  // The current console is a network one.
  virtual bool IsNetworkConsoleConnected() = 0;
  // The slot holds a network console, whether or not its link is up.
  virtual bool IsNetworkConsoleHeld() = 0;

  // Application object.
  virtual void CancelAllWork() = 0;
  // The folder work CancelAllWork stopped is done again (the program serves a console again).
  virtual void ResumeCancelledWork() = 0;
  virtual void StartLogTrimThread() = 0;
  virtual void ShowPinCode(const ZovRegistrationEventArgs& strings) = 0;
  virtual XpString GetConnectedDeviceName() = 0;
  virtual void StartUsageReportIfDue() = 0;
  virtual void SetIdle(bool idle) = 0;
  virtual void SetRegisteringDevice(bool registering) = 0;
  // Through the application's locked setter.
  virtual void SetHandOverOwnerId(const XpString& id) = 0;
  virtual bool GetRunFlag(ZovRunFlag flag) = 0;
  virtual void SetRunFlag(ZovRunFlag flag, bool value) = 0;
  // ZovIncrementUsageCounter, and ZovRecordUsageConnection with the application's slot.
  virtual void IncrementUsageCounter(std::int32_t id) = 0;
  virtual void RecordUsageConnection(std::int32_t connectionKind, const XpString& deviceId) = 0;

  // Configuration.
  virtual bool IsWirelessCopyEnabled() = 0;
  virtual bool HasWirelessCopySetting() = 0;
  virtual void ClearLastAccessSavedataPath() = 0;

  // Browser core and capability information.
  virtual void DropAllPausedGetObjects() = 0;
  // False when no console information is held.
  virtual bool GetTarqInfo(ZovMachineTarqInfo& info) = 0;
  virtual void SetCapabilitiesFromFirmwareVersion(std::uint32_t responderVersion) = 0;
  // The device id the object handle table issued its handles for.
  virtual XpString GetHandleTableDeviceId() = 0;

  // Task processor. Null when the processor refuses the task.
  virtual std::shared_ptr<IZovQueuedTask> EnqueueTask(const ZovMachineTask& task) = 0;
  // Waits on the processor's idle event, then sets it again.
  virtual void WaitForTaskProcessorIdle() = 0;
  // Removal waits until no callback of the listener runs on another thread.
  virtual void AddTaskListener(IZovMachineTaskListener* listener) = 0;
  virtual void RemoveTaskListener(IZovMachineTaskListener* listener) = 0;

  // Command executor.
  virtual std::shared_ptr<IZovPostedCommand> PostCommand(const ZovMachineCommand& command) = 0;
  virtual bool IsDatabaseConstructionPending() = 0;
  // ZovCommandClearCacheForDatabase::Run: waits for the executor.
  virtual void ClearCacheForDatabase() = 0;
  // A new ZovCommandOpenDatabase run with ExecuteAndWait, no keep-alive; command and keeper
  // released right after.
  virtual XpResult OpenDatabaseAndWait() = 0;
  // The photo, music and video transfer-temporary folders emptied in that order, failures ignored.
  virtual void EmptyTransferTempFolders() = 0;

  // Folder watching and the path converter's volume watch (started only when it has one).
  virtual void StartFolderWatching() = 0;
  virtual void StopFolderWatching() = 0;
  virtual void StartVolumeWatch() = 0;
  virtual void StopVolumeWatch() = 0;

  // Wireless copy: the request server, then the discovery responder; Stop in reverse order.
  virtual void StartWirelessCopy() = 0;
  virtual void StopNetworkServices() = 0;
  // WnRequestListener::CancelRegistration: error 408 when timedOut, else 600.
  virtual void CancelRegistration(bool timedOut) = 0;

  // Crash guard.
  virtual bool HasCrashed() = 0;
  virtual XpString GetCrashedFile() = 0;

  // The text log.
  virtual void Log(const XpString& message) = 0;
};
