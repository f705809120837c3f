/*
 * Declares the adapter through which the tray reaches the application object, together with the
 * little state it adds. The public part answers the tray and its settings sheet. The dispatcher
 * part is inherited privately, so callers subscribe to events through GetEventDispatcher. The
 * state machine and its services live from CreateStateMachine to DestroyStateMachine, while the
 * recorder and the waiter threads follow the lifetime of the whole object.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IZovTrayCore.h"

// Incomplete types are enough for the unique_ptr members below, as long as constructor and
// destructor are defined where the full types are known.
class ZovApplication;
class ZovStateMachine;
class ZovStateMachineServices;

// The tray's view of the application object: its events, queries and services, and the state
// machine the tray creates and deletes on the user-interface thread.
class ZovTrayCoreApplication : public IZovTrayCore, private IZovEventDispatcher {
 public:
  // The application is not owned and must outlive this object, whose destructor still calls it.
  explicit ZovTrayCoreApplication(ZovApplication& application);
  // Deletes a remaining state machine and ends the rebuild waiters (their requesters read the end
  // of their connection).
  ~ZovTrayCoreApplication() override;
  // A copy would be wrong on two counts: the application holds the address of pinTarget_, and the
  // waiter threads hold this.
  ZovTrayCoreApplication(const ZovTrayCoreApplication&) = delete;
  ZovTrayCoreApplication& operator=(const ZovTrayCoreApplication&) = delete;

  // The start-up switches, before the state machine exists.
  void SetStartupFlags(bool startupRequest, bool showSettings);

  IZovEventDispatcher& GetEventDispatcher() override { return *this; }
  void RaiseEvent(ZovEventId code, const ZovEventArgs& args) override;
  std::int32_t GetLcid() override;
  bool IsFirstStartOfVersion() override;
  void ReloadConfiguration() override;
  bool IsProcessingConsoleRequest() override;
  bool IsDeviceConnected() override;
  XpString GetConnectedDeviceName() override;
  bool IsDatabaseConstructionPending() override;
  void CancelAllWork() override;
  void ResumeCancelledWork() override;
  void SetTransferSuspended(bool suspended) override;
  void CreateStateMachine() override;
  void DestroyStateMachine() override;
  _XpDeviceWatchDog* GetDeviceWatchDog() override;
  XpResult AddDeviceCallback(IZovWpdWatchDogCallback* callback) override;
  XpResult RemoveDeviceCallback(IZovWpdWatchDogCallback* callback) override;
  // finished may run on the calling thread or on a waiter thread, so it must not rely on either.
  // It is not called when this object ends before the rebuild does.
  void QueueRebuild(std::function<void(XpResult)> finished) override;
  void StartFolderWatching() override;
  void StopFolderWatching() override;
  void StopVolumeWatch() override;
  XpResult RegisterAccountFolders() override;
  bool TakeConnectionGuideFlag() override;
  bool GetPinTargetDeviceClass(std::int32_t& deviceClass) override;
  void IncrementUsageCounter(std::int32_t id) override;
  void EnsureWatcherRunning() override;
  void AppendLogLine(const XpString& line) override;

  // The settings sheet.
  ZovConfiguration& GetConfiguration() override;
  XpResult CommitConfiguration(bool postEvent) override;
  bool CanModifyDatabaseSettings() override;
  bool IsSessionActive() override;
  bool IsRebuildPending() override;
  XpString GetVersion() override;
  void CancelPinCodeDisplay() override;
  bool IsWirelessCopyEnabled() override;
  void SaveWirelessCopySetting() override;
  bool IsConnectedByWiFi() override;
  bool IsConnectedDevice(const XpString& deviceId) override;
  bool GetConnectedDeviceId(XpString& deviceId) override;
  bool GetDiscoveredDeviceClass(const XpString& deviceId, std::int32_t& deviceClass) override;
  bool ArePortsAvailable() override;
  XpResult ListRegisteredDevices(std::vector<XpSharedPtr<ZovMtpDeviceInfo>>& devices) override;
  XpResult FindRegisteredDevice(ZovMtpDeviceInfo& info) override;
  XpResult UnregisterDevice(const XpString& deviceId) override;
  void AddRegisteredDeviceCallback(IZovMtpDeviceManagerCallback* observer) override;
  void RemoveRegisteredDeviceCallback(IZovMtpDeviceManagerCallback* observer) override;
  XpResult ReadLastLogLines(std::vector<XpString>& lines) override;
  void SetLogListener(IZofLoggerCallback* listener) override;

 private:
  // Remembers the console each PIN is shown for (event 22), whose class picks the texts.
  class PinTargetRecorder : public IZovEventHandler {
   public:
    std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override;
    XpString Get();

   private:
    std::mutex lock_;
    // Empty until the first PIN is shown; guarded by lock_.
    XpString deviceId_;
  };

  void AddHandler(IZovEventHandler* handler) override;
  void RemoveHandler(IZovEventHandler* handler) override;
  void DispatchEvent(ZovEventId code, const ZovEventArgs* args) override;

  ZovApplication& application_;
  std::unique_ptr<ZovStateMachineServices> services_;
  // Declared after services_, so it is also destroyed before them.
  std::unique_ptr<ZovStateMachine> machine_;
  // Guards the list of threads, not the commands they wait for.
  std::mutex waitersLock_;
  std::vector<std::thread> waiters_;
  // Atomic because the waiters read it without taking waitersLock_.
  std::atomic<bool> stopping_{false};
  PinTargetRecorder pinTarget_;
};
