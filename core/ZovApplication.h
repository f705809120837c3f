#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "IZovApplication.h"
#include "IZovRequestHost.h"
#include "XpLock.h"
#include "XpString.h"
#include "XpThread.h"
#include "ZofCapabilityInformation.h"
#include "ZovBrowserCore.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovCrashGuard.h"
#include "ZovEventDispatcher.h"
#include "ZovFilePathConverter.h"
#include "ZovFolderWatch.h"
#include "ZovMtpDeviceManager.h"
#include "ZovRegisteredDeviceStore.h"
#include "ZovTaskProcessor.h"
#include "ZovUsageCounters.h"
#include "ZovWirelessCopy.h"
#include "ZovWpdWatchDog.h"

class XpFileAvailableChecker;
class ZovRequestCoreServices;

// The busy rule's clock: a monotonic reading in milliseconds, so that a step of the wall clock
// neither ends nor stretches the busy time.
using ZovMonotonicClock = std::function<std::uint64_t()>;

// The one process-wide core object: it owns every long-lived service, keeps the run state that
// several threads consult, and turns the reports of the task processor and the command executor
// into application events. Created and destroyed on the main thread through ZovStartApplication
// and ZovShutdownApplication; every run-state member below the lock is read and written under it.
class ZovApplication : public IZovTaskProcessorCallback,
                       public IZovCommandExecutorCallback,
                       public IZovApplication,
                       public IZovRequestHost,
                       public IZovWirelessCopyApplication {
 public:
  // Within this time after the end of a transfer the core still counts as busy.
  static constexpr std::uint64_t kBusyAfterTransferMs = 10000;

  static ZovApplication* Create();
  ~ZovApplication() override;
  ZovApplication(const ZovApplication&) = delete;
  ZovApplication& operator=(const ZovApplication&) = delete;

  // Forwarders.
  void AddEventHandler(IZovEventHandler* handler) { dispatcher_->AddHandler(handler); }
  void RemoveEventHandler(IZovEventHandler* handler) { dispatcher_->RemoveHandler(handler); }
  void DispatchEvent(ZovEventId code, const ZovEventArgs* args) override { dispatcher_->DispatchEvent(code, args); }
  XpResult LoadConfiguration() { return configuration_->Load(); }
  XpResult CommitConfiguration(bool notify) { return configuration_->CommitChanges(notify); }

  // Accessors.
  ZovConfiguration& GetConfiguration() override { return *configuration_; }
  ZovBrowserCore& GetBrowser() { return *browserCore_; }
  ZovTaskProcessor& GetTaskProcessor() { return *taskProcessor_; }
  ZovMtpEventObserverList& GetMtpEventObservers() { return *observers_; }
  ZovWpdWatchDog& GetWpdWatchDog() { return *wpdWatchDog_; }
  ZovCommandExecutor& GetCommandExecutor() override { return *executor_; }
  ZovCrashGuard& GetCrashGuard() { return *crashGuard_; }
  ZovWirelessCopy& GetWirelessCopy() { return *wirelessCopy_; }
  ZovMtpDeviceManager& GetDeviceManager() { return *deviceManager_; }
  ZovRegisteredDeviceStore& GetRegisteredDeviceStore() { return *registeredDevices_; }
  ZovUsageReportSlot& UsageReportSlot() { return *usageReportSlot_; }
  const ZovUsageReportSlot* GetUsageReportSlot() override { return usageReportSlot_.get(); }
  IZovMtpDeviceServices* GetDeviceServices() override;
  IZovFolderWatchManager* GetFolderWatchManager() override;
  ZofCapabilityInformation& GetCapabilities() { return *capabilities_; }
  ZovRequestCoreServices& GetRequestCoreServices() { return *requestServices_; }
  // The volume watch's first listener: volume events go on to the folder watching.
  ZovFilePathConverter& GetFilePathConverter() { return *pathConverter_; }

  // Run flags the tray writes before the state machine starts.
  bool rebuildRequested = false;
  bool showSettingsRequested = false;
  bool rebuildAfterSettings = false;
  bool connectHintAfterConstruction = false;

  bool IsIdle();
  void SetIdle(bool idle);
  bool IsRegisteringDevice();
  void SetRegisteringDevice(bool registering);
  bool IsSessionActive() { return !IsIdle(); }
  bool IsTransfersSuspended();
  void SetHandOverOwnerId(const XpString& id);

  void Activate();
  void Deactivate();
  // Stops the console's tasks and the database work; the folder updates among it are held, not lost.
  void CancelAllWork();
  // Does the folder work CancelAllWork held.
  void ResumeCancelledWork();
  bool IsProcessingConsoleRequest();
  bool IsConnectedByWiFi();
  bool IsReadyForConnection() override;
  bool CanDeviceConnect(const XpString& consoleId) override;
  bool CanModifyDatabaseSettings();
  void ShowPinCode(const ZovRegistrationEventArgs& strings);
  void CancelPinCodeDisplay();
  void PostAutoUpdaterRequest(const XpString& consoleVersion) override;
  void UpdateConnectedDeviceName();
  void StartLogTrimThread();
  void JoinLogTrimThread();
  bool IsDatabaseConstructionPending() { return executor_->IsDatabaseConstructionPending(); }
  // Once no command came for the give-back's quiet time (on the executor's thread): lets go of the
  // listings kept for a console's next page and of the database's page cache.
  void ReleaseHeldMemory();
  // Starts a usage report on its own thread when one is due (and configured).
  XpResult StartUsageReportIfDue();
  // Replaces the busy rule's clock (tests).
  void SetMonotonicClockForTesting(ZovMonotonicClock clock);

  // IZovTaskProcessorCallback
  void OnTaskStarted(std::uint32_t type) override;
  void OnTaskEnded(std::uint32_t type, XpResult result) override;
  void OnTaskProcessorIdle() override;

  // IZovCommandExecutorCallback
  void OnCommandStarted(ZovCommand* command) override;
  void OnCommandProgress(ZovCommand* command, const XpString& text, std::int32_t value) override;
  void OnCommandEnded(ZovCommand* command, XpResult result) override;

  // IZovApplication
  IZovBrowserCore& GetBrowserCore() override { return *browserCore_; }
  const IZofCapabilityInformation& GetCapabilityInformation() override { return *capabilities_; }
  void JoinLogTruncationThread() override { JoinLogTrimThread(); }

  // IZovRequestHost
  bool SetTarqInfo(const XpString& text) override { return browserCore_->SetTarqInfo(text); }
  XpSharedPtr<ZovTarqInfo> GetTarqInfo() override { return browserCore_->GetTarqInfo(); }
  std::uint64_t RoundUpToClusterSize(std::uint64_t size) override;
  XpString GetConnectedDeviceName() override;
  void PostAutoUpdaterRequestForDevice(const XpString& protocolVersion) override;
  void SetFullCapabilities() override { capabilities_->SetFromCapabilityDocument(); }
  XpString ZovGetComputerName() override;
  void SetTransferSuspend(bool suspend) override;
  IZovEventDispatcher* GetEventDispatcher() override { return dispatcher_.get(); }

  // IZovWirelessCopyApplication
  bool IsRegistrationInProgress() override { return IsRegisteringDevice(); }
  XpString GetHandoverOwnerId() override;
  XpString GetComputerName() override { return ZovGetComputerName(); }

 private:
  class DeviceSlot;
  class DeviceServices;
  class HandleTableOwner;

  ZovApplication();
  friend void ZovStartApplication();
  friend void ZovShutdownApplication();

  // Owned services, in construction order.
  std::unique_ptr<ZofCapabilityInformation> capabilities_;
  std::unique_ptr<ZovConfiguration> configuration_;
  std::unique_ptr<ZovBrowserCore> browserCore_;
  std::unique_ptr<DeviceSlot> deviceSlot_;
  std::unique_ptr<ZovTaskProcessor> taskProcessor_;
  std::unique_ptr<ZovMtpEventObserverList> observers_;
  std::unique_ptr<ZovWpdWatchDog> wpdWatchDog_;
  std::unique_ptr<ZovCommandExecutor> executor_;
  std::unique_ptr<ZovCrashGuard> crashGuard_;
  std::unique_ptr<ZovEventDispatcher> dispatcher_;
  std::unique_ptr<ZovRegisteredDeviceStore> registeredDevices_;
  std::unique_ptr<DeviceServices> deviceServices_;
  std::unique_ptr<ZovFolderWatchManager> folderWatch_;
  std::unique_ptr<IZovUsbBus> usbBus_;
  std::unique_ptr<ZovMtpDeviceManager> deviceManager_;
  std::unique_ptr<HandleTableOwner> handleTableOwner_;
  std::unique_ptr<ZovWirelessCopy> wirelessCopy_;
  std::unique_ptr<XpFileAvailableChecker> availabilityChecker_;
  std::unique_ptr<ZovUsageReportSlot> usageReportSlot_;
  std::unique_ptr<ZovRequestCoreServices> requestServices_;
  std::unique_ptr<ZovFilePathConverter> pathConverter_;

  // The link the slot's session was on when the running task began (0: none): a loss the task
  // ends with is that link's, even where the session has followed the console's new link since.
  std::atomic<std::uint64_t> taskLink_{0};
  // Guards every member below.
  XpCriticalSection lock_;
  bool transferActive_ = false;
  bool hasTransferEnded_ = false;
  std::uint64_t lastTransferEnd_ = 0;
  bool transfersSuspended_ = false;
  bool registeringDevice_ = false;
  XpString pinTargetId_;
  bool negotiating_ = false;
  XpThread* logTrimThread_ = nullptr;
  XpString connectedDeviceName_;
  bool idle_ = false;
  XpString handOverOwnerId_;
  ZovMonotonicClock clock_;

  // Ends the log-trim thread's wait early when the application goes.
  std::mutex logTrimWaitLock_;
  std::condition_variable logTrimWake_;
  bool logTrimStop_ = false;
};

// The console's display name for a vendor-extension description (a build setting).
XpString ZovConsoleVendorExtension();

// Creates the application, publishes it and starts its services; checks no result.
void ZovStartApplication();
// Stops the services and deletes the application; nothing when there is none.
void ZovShutdownApplication();
// The one application; null before ZovStartApplication and after ZovShutdownApplication.
ZovApplication* ZovGetCoreApplication();

// Where the next application finds USB consoles: the machine's bus unless a factory is set
// (an in-memory bus, for instance). Set before ZovStartApplication; an empty factory restores
// the machine's bus.
using ZovUsbBusFactory = std::function<std::unique_ptr<IZovUsbBus>()>;
void ZovSetUsbBusFactoryForTesting(ZovUsbBusFactory factory);
