/*
 * Declares the adapter through which the connection state machine reaches the rest of the program.
 * The machine calls the interface, and this class answers it with a reference to the application
 * and two maps of helper objects that it owns. Work goes out as queued tasks and posted commands,
 * while device and task notifications are tied to the machine or listener that registered for
 * them. Each Add call has a Remove call that takes the same pointer.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "IZovStateMachineServices.h"
#include "ZovCommand.h"
#include "ZovRegisteredDeviceStore.h"

class ZovApplication;

// The connection machine's services on the real application object and the objects it owns.
class ZovStateMachineServices : public IZovStateMachineServices {
 public:
  // The application is held by reference, so it must outlive this object.
  explicit ZovStateMachineServices(ZovApplication& application);
  // The helper types are incomplete here, so the destructor has to be defined where both are
  // complete; unique_ptr cannot delete them otherwise.
  ~ZovStateMachineServices() override;
  ZovStateMachineServices(const ZovStateMachineServices&) = delete;
  ZovStateMachineServices& operator=(const ZovStateMachineServices&) = delete;

  void AddEventHandler(IZovEventHandler* handler) override;
  void RemoveEventHandler(IZovEventHandler* handler) override;
  void RaiseEvent(ZovEventId code, ZovEventArgs& args) override;

  void AddDeviceManagerObserver(ZovStateMachine* machine) override;
  void RemoveDeviceManagerObserver(ZovStateMachine* machine) override;
  XpString GetCurrentDeviceId() override;
  bool IsConnectedDevice(const XpString& deviceId) override;
  bool IsNetworkConsoleConnected() override;
  bool IsNetworkConsoleHeld() override;

  void CancelAllWork() override;
  void ResumeCancelledWork() override;
  void StartLogTrimThread() override;
  void ShowPinCode(const ZovRegistrationEventArgs& strings) override;
  XpString GetConnectedDeviceName() override;
  void StartUsageReportIfDue() override;
  void SetIdle(bool idle) override;
  void SetRegisteringDevice(bool registering) override;
  void SetHandOverOwnerId(const XpString& id) override;
  bool GetRunFlag(ZovRunFlag flag) override;
  void SetRunFlag(ZovRunFlag flag, bool value) override;
  void IncrementUsageCounter(std::int32_t id) override;
  void RecordUsageConnection(std::int32_t connectionKind, const XpString& deviceId) override;

  bool IsWirelessCopyEnabled() override;
  bool HasWirelessCopySetting() override;
  void ClearLastAccessSavedataPath() override;

  void DropAllPausedGetObjects() override;
  bool GetTarqInfo(ZovMachineTarqInfo& info) override;
  void SetCapabilitiesFromFirmwareVersion(std::uint32_t responderVersion) override;
  XpString GetHandleTableDeviceId() override;

  std::shared_ptr<IZovQueuedTask> EnqueueTask(const ZovMachineTask& task) override;
  void WaitForTaskProcessorIdle() override;
  void AddTaskListener(IZovMachineTaskListener* listener) override;
  void RemoveTaskListener(IZovMachineTaskListener* listener) override;

  // The caller may keep the handle to abort the command later. PreparingDatabase also allows for a
  // null result, which it takes as no open to wait for.
  std::shared_ptr<IZovPostedCommand> PostCommand(const ZovMachineCommand& command) override;
  bool IsDatabaseConstructionPending() override;
  void ClearCacheForDatabase() override;
  XpResult OpenDatabaseAndWait() override;
  void EmptyTransferTempFolders() override;

  void StartFolderWatching() override;
  void StopFolderWatching() override;
  void StartVolumeWatch() override;
  void StopVolumeWatch() override;

  void StartWirelessCopy() override;
  void StopNetworkServices() override;
  void CancelRegistration(bool timedOut) override;

  bool HasCrashed() override;
  XpString GetCrashedFile() override;

  void Log(const XpString& message) override;

 private:
  class DeviceObserver;
  class TaskRelay;

  ZovApplication& application_;
  std::mutex lock_;
  // The raw pointer serves as the key, so a machine has at most one observer and can be found
  // again by the pointer it registered with. The map owns the observer, not the machine.
  std::map<ZovStateMachine*, std::unique_ptr<DeviceObserver>> deviceObservers_;
  std::map<IZovMachineTaskListener*, std::unique_ptr<TaskRelay>> taskRelays_;
};

// The command for a change of home folders: the changed kinds flagged, their previous folders kept.
ZovCommandPtr ZovMakeChangeRegistFolderCommand(const ZovMachineCommand& command);
