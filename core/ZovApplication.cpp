/*
 * Builds the process-wide ZovApplication, which owns the database core, command executor, task
 * processor, device manager and folder watching, and joins them with raw pointers and callbacks.
 * Device tasks report to it through OnTaskStarted and OnTaskEnded, database commands through the
 * OnCommand methods; it turns these reports into dispatcher events and into flags guarded by
 * lock_. Those flags, with the device slot, decide whether a console may connect or counts as
 * busy. ZovStartApplication constructs the object and then sets the workers going;
 * ZovShutdownApplication stops them before the delete, and the destructor takes the parts down in
 * an order the raw pointers depend on.
 */
#include "ZovApplication.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "MtpContainer.h"
#include "MtpManager.h"
#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "XpPath.h"
#include "XpTempLog.h"
#include "XpTextConv.h"
#include "XpThread.h"
#include "ZovBrowseCommands.h"
#include "ZovComputerName.h"
#include "ZovDBAccessorFileSystem.h"
#include "ZovDBAccessorImpl.h"
#include "ZovDBAccessorZovDB.h"
#include "ZovDBKeptListing.h"
#include "ZovDBKeptSearchKeys.h"
#include "ZovDatabaseCommands.h"
#include "ZovFormatDeviceLabel.h"
#include "ZovRebuildCommand.h"
#include "ZovRequestCoreServices.h"
#include "ZovTarqInfo.h"
#include "ZovUsageReport.h"

#ifndef QLN_CONSOLE_VENDOR_EXTENSION
#define QLN_CONSOLE_VENDOR_EXTENSION ""
#endif

namespace {

// Owning raw pointer: filled by ZovStartApplication and emptied by ZovShutdownApplication just
// before the delete. Code that got it from ZovGetCoreApplication must not keep it past shutdown.
std::atomic<ZovApplication*> theApplication{nullptr};

// Lets go of the listings kept for the next page of a console whose link has ended.
class ReleaseKeptListingsCommand : public ZovCommand {
 public:
  explicit ReleaseKeptListingsCommand(ZovBrowserCore& core) : core_(core) {}
  std::int32_t GetType() override { return ZovCommandTypeReleaseKeptListings; }
  // Reaches the core through a plain reference, so a posted command must not outlive it; the
  // destructor drops executor_ before browserCore_ for that.
  XpResult Execute(IZovCommandCallback&) override {
    core_.ReleaseKeptListings();
    return XP_S_OK;
  }

 private:
  ZovBrowserCore& core_;
};

// Task types the application follows.
constexpr std::uint32_t kTaskConnectDevice = 1;
constexpr std::uint32_t kTaskDisconnectDevice = 2;
constexpr std::uint32_t kTaskEndEventRecieve = 4;
constexpr std::uint32_t kTaskGetTarqInfo = 7;
constexpr std::uint32_t kTaskTerminate = 30;

// OnTaskStarted and OnTaskEnded both ask this, so a type that sets transferActive_ at its start
// also clears it at its end. Split the two lists and the application could stay busy for good.
bool IsTransferTask(std::uint32_t type) {
  switch (type) {
    case 13:
    case 19:
    case 20:
    case 22:
    case 25:
    case 26: return true;
    default: return false;
  }
}

// Both ends of the range count: 0xE313, 0xE314 and 0xE315 match, 0xE316 does not. A match makes
// OnTaskEnded report the link as lost.
bool IsWiFiError(XpResult result) { return result == 0xE204 || (result >= 0xE313 && result <= 0xE315); }

// The steady clock never runs backwards, so the unsigned subtraction in IsProcessingConsoleRequest
// cannot wrap when somebody sets the system time.
std::uint64_t SteadyMilliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The PC protocol version named to the updater when a network console asks for an update.
constexpr char16_t kUpdaterProtocolVersion[] = u"01900010";

}  // namespace

// The bus factory the next application takes; guarded, as starts may come from any thread.
namespace {

std::mutex usbBusFactoryLock;
ZovUsbBusFactory usbBusFactory;

// The factory runs while usbBusFactoryLock is held, so it must not call
// ZovSetUsbBusFactoryForTesting itself. With no factory set, or one that returns null, the system
// bus is used.
std::unique_ptr<IZovUsbBus> MakeUsbBus() {
  std::lock_guard<std::mutex> guard(usbBusFactoryLock);
  std::unique_ptr<IZovUsbBus> bus = usbBusFactory ? usbBusFactory() : nullptr;
  return bus ? std::move(bus) : std::make_unique<ZovSystemUsbBus>();
}

}  // namespace

// Reaches applications constructed later; one already built keeps its bus, as MakeUsbBus is called
// in the constructor. An empty factory brings the system bus back.
void ZovSetUsbBusFactoryForTesting(ZovUsbBusFactory factory) {
  std::lock_guard<std::mutex> guard(usbBusFactoryLock);
  usbBusFactory = std::move(factory);
}

// The empty u"" literal next to the macro makes the compiler join both into one UTF-16 literal.
// The macro therefore has to be a plain string literal, not a variable or an expression.
XpString ZovConsoleVendorExtension() { return XpString(u"" QLN_CONSOLE_VENDOR_EXTENSION); }

// The task processor's view of the device manager.
class ZovApplication::DeviceSlot : public IZovMtpDeviceSlot, public IZovDeviceSlot {
 public:
  explicit DeviceSlot(ZovApplication& application) : application_(application) {}
  XpSharedPtr<IZovMtpDevice> GetDevice() override {
    ZovMtpDeviceManager* manager = Manager();
    return manager ? manager->GetDevice() : XpSharedPtr<IZovMtpDevice>();
  }
  XpResult ConnectById(const XpString& deviceId) override {
    ZovMtpDeviceManager* manager = Manager();
    return manager ? manager->SetDevice(deviceId) : XP_E_WRONGSTATE;
  }
  XpResult ConnectDevice(const XpString& deviceId) override {
    ZovMtpDeviceManager* manager = Manager();
    return manager ? manager->ConnectDevice(deviceId) : XP_E_WRONGSTATE;
  }
  XpResult ReleaseDevice(bool connectionLost, std::uint64_t lostLink) override {
    ZovMtpDeviceManager* manager = Manager();
    return manager ? manager->ReleaseDevice(connectionLost, lostLink) : XP_E_WRONGSTATE;
  }
  XpResult DisconnectDevice(const XpString& deviceId) override {
    ZovMtpDeviceManager* manager = Manager();
    return manager ? manager->DisconnectDevice(deviceId, false) : XP_E_WRONGSTATE;
  }

 private:
  // Read afresh at each call because the slot is built before the device manager and destroyed
  // after it. In those spans the pointer is null: GetDevice then gives an empty pointer and the
  // other methods XP_E_WRONGSTATE.
  ZovMtpDeviceManager* Manager() { return application_.deviceManager_.get(); }
  ZovApplication& application_;
};

// What the device link asks of the core: database lookups through the command thread, the
// application folders and the suspend flag.
class ZovApplication::DeviceServices : public IZovMtpDeviceServices {
 public:
  explicit DeviceServices(ZovApplication& application) : application_(application) {}
  // Callers have to read *found as well as the result: XP_S_OK is also the answer when no element
  // came back, and then *element is left as it was.
  XpResult GetElementByHandle(std::uint32_t handle, Element* element, bool* found) override {
    *found = false;
    XpSharedPtr<IZofDBElement> looked;
    const XpResult result = ZovCommandGetElement::RunByHandle(handle, false, nullptr, looked);
    if (result == ZOV_E_NO_COMMAND || looked.IsNull()) return XP_S_OK;
    if (result != XP_S_OK) return result;
    *found = true;
    element->objectType = looked->GetObjectType();
    if (looked->HasFileSystemInfo()) element->path = looked->GetFileSystemInfo()->GetPath().GetString();
    return XP_S_OK;
  }
  XpResult GetMetadataByPath(const XpString& path, FormatMetadata* metadata, bool* found) override {
    *found = false;
    XpSharedPtr<IZofDBElement> looked;
    const XpResult result = ZovCommandGetElement::RunByPath(path, looked);
    if (result == ZOV_E_NO_COMMAND || looked.IsNull()) return XP_S_OK;
    if (result != XP_S_OK) return result;
    *found = true;
    // Keeps bits 8 to 10 of the object type and drops the rest: 0x0312 gives 0x300. It is set
    // before the metadata check, so an element without metadata still reports its kind.
    metadata->kind = looked->GetObjectType() & 0x700;
    if (!looked->HasMetadataInfo()) return XP_S_OK;
    ZofMetadataInfo* info = looked->GetMetadataInfo();
    // The class of the metadata object picks which codecs are copied. A codec without a value
    // leaves the caller's field untouched, so the caller's initial values stand for "not known".
    if (auto* music = dynamic_cast<ZofMetadataInfoMusic*>(info)) {
      if (music->audioCodec.HasValue()) metadata->audioCodec = music->audioCodec.Value();
    } else if (auto* video = dynamic_cast<ZofMetadataInfoVideo*>(info)) {
      if (video->videoCodec.HasValue()) metadata->videoCodec = video->videoCodec.Value();
      if (video->audioCodec.HasValue()) metadata->audioCodec = video->audioCodec.Value();
    } else if (auto* photo = dynamic_cast<ZofMetadataInfoPhoto*>(info)) {
      if (photo->photoCodec.HasValue()) metadata->photoCodec = photo->photoCodec.Value();
    }
    return XP_S_OK;
  }
  XpString GetAppFolder() override { return application_.GetConfiguration().GetAccountAppFolder().GetString(); }
  XpString GetQgameFolder() override { return application_.GetConfiguration().GetAccountQgameFolder().GetString(); }
  XpString GetQsavedataFolder() override {
    return application_.GetConfiguration().GetAccountQsavedataFolder().GetString();
  }
  XpString GetHvgameFolder() override { return application_.GetConfiguration().GetAccountHvgameFolder().GetString(); }
  XpString GetQvmFolder() override { return application_.GetConfiguration().GetAccountQvmFolder().GetString(); }
  // The checker answers for folders: it is asked about the path's volume, and the path itself
  // (a file, mostly) has to be there too.
  bool IsVolumeAvailable(const XpString& path) override {
    // A path without a root is turned down before the checker is asked, and the disk is touched
    // for the path itself only once its volume is available.
    const XpString root = XpPathGetRoot(path);
    return !root.IsEmpty() && XpGetFileAvailableChecker().IsAvailable(root) && XpPathExists(path);
  }
  bool IsSuspending() override { return application_.IsTransfersSuspended(); }

 private:
  ZovApplication& application_;
};

class ZovApplication::HandleTableOwner : public IZovHandleTableOwner {
 public:
  explicit HandleTableOwner(ZovBrowserCore& core) : core_(core) {}
  // Asks the core's handle table at each call, so the wireless copy sees the present owner and not
  // the one at construction.
  XpString GetOwnerDeviceId() override { return core_.GetHandleTable().GetOwnerDeviceId(); }

 private:
  ZovBrowserCore& core_;
};

// The caller owns the result; for the application made by ZovStartApplication,
// ZovShutdownApplication deletes it.
ZovApplication* ZovApplication::Create() { return new ZovApplication(); }

// Parts are built after the ones whose raw pointers or references they take in their constructors,
// so moving a line up can hand over a null pointer. The callbacks to this object are registered
// near the end, when the members they use exist.
ZovApplication::ZovApplication() : clock_(SteadyMilliseconds) {
  capabilities_ = std::make_unique<ZofCapabilityInformation>();
  configuration_ = std::make_unique<ZovConfiguration>();
  // Runs later, whenever the core asks, and tests deviceSlot_ because the slot is made after the
  // core. It names a device only for connection kind 1, the kind IsConnectedByWiFi looks for;
  // otherwise the string is empty.
  browserCore_ = std::make_unique<ZovBrowserCore>(*configuration_, *capabilities_, [this] {
    XpSharedPtr<IZovMtpDevice> device = deviceSlot_ ? deviceSlot_->GetDevice() : XpSharedPtr<IZovMtpDevice>();
    if (device.IsNull() || device->GetConnectionKind() != 1) return XpString();
    return device->GetDeviceId();
  });
  // The per-account application folders are browsed straight from the disk.
  browserCore_->SetFileSystemAccessor(
      std::make_unique<ZovDBAccessorFileSystem>(browserCore_->GetHandleTable(), configuration_.get()));
  // Watched changes become partial folder updates on the command thread.
  folderWatch_ = std::make_unique<ZovFolderWatchManager>();
  // The core keeps a borrowed pointer here; the destructor takes it back before folderWatch_ is
  // destroyed.
  browserCore_->SetFolderWatchExclusion(folderWatch_.get());
  deviceSlot_ = std::make_unique<DeviceSlot>(*this);
  taskProcessor_ = std::make_unique<ZovTaskProcessor>(deviceSlot_.get(), this);
  observers_ = std::make_unique<ZovMtpEventObserverList>();
  wpdWatchDog_ = std::make_unique<ZovWpdWatchDog>();
  executor_ = std::make_unique<ZovCommandExecutor>();
  crashGuard_ = std::make_unique<ZovCrashGuard>();
  dispatcher_ = std::make_unique<ZovEventDispatcher>();
  configuration_->SetEventDispatcher(dispatcher_.get());
  folderWatch_->SetEventDispatcher(dispatcher_.get());
  configuration_->SetAccountFolderRegistrar(browserCore_.get());
  registeredDevices_ = std::make_unique<ZovRegisteredDeviceStore>(dispatcher_.get());
  deviceServices_ = std::make_unique<DeviceServices>(*this);
  usbBus_ = MakeUsbBus();
  // The manager borrows the bus, the services, the observer list and the dispatcher. The
  // destructor destroys it before all four.
  deviceManager_ = std::make_unique<ZovMtpDeviceManager>(usbBus_.get(), deviceServices_.get(), observers_.get(),
                                                         dispatcher_.get(), ZovConsoleVendorExtension());
  handleTableOwner_ = std::make_unique<HandleTableOwner>(*browserCore_);
  wirelessCopy_ =
      std::make_unique<ZovWirelessCopy>(this, handleTableOwner_.get(), deviceSlot_.get(), registeredDevices_.get());
  // The callback uses wirelessCopy_ without a null test. That holds because it is set after the
  // copy is built and cleared in the destructor before the copy goes.
  deviceManager_->SetNetworkConnectEnded([this](const XpString& deviceId, std::uint32_t address, bool connected) {
    wirelessCopy_->OnConnectEnded(deviceId, address, connected);
  });
  availabilityChecker_ = std::make_unique<XpFileAvailableChecker>(false);
  usageReportSlot_ = std::make_unique<ZovUsageReportSlot>();
  requestServices_ = std::make_unique<ZovRequestCoreServices>(*this);
  pathConverter_ = std::make_unique<ZovFilePathConverter>(*folderWatch_, *executor_,
                                                          [this] { return taskProcessor_->IsDeviceConnected(); });
  taskProcessor_->AddCallback(this);
  executor_->AddListener(this);
  XpSetFileAvailableChecker(availabilityChecker_.get());
}

// Expects the executor to be terminated and the task processor disconnected, as
// ZovShutdownApplication does. From there, parts that call into others go before the parts they
// call, and hooks kept by longer-lived parts are cleared before their targets are destroyed.
ZovApplication::~ZovApplication() {
  {
    // The flag changes under the mutex its waiter tests it with. Without that, the notify could
    // fall between the test and the sleep, and the join would last until the five seconds ran out.
    std::lock_guard<std::mutex> guard(logTrimWaitLock_);
    logTrimStop_ = true;
  }
  logTrimWake_.notify_all();
  // Joined first because the trim thread posts to executor_, which is destroyed further down.
  JoinLogTrimThread();
  // The volume watch calls into the folder watching and posts commands: it goes first.
  pathConverter_.reset();
  XpSetFileAvailableChecker(nullptr);
  // Watchers post commands: they stop before the executor goes.
  if (folderWatch_) folderWatch_->StopWatching();
  browserCore_->SetFolderWatchExclusion(nullptr);
  folderWatch_.reset();
  // The report thread is cancelled and joined by the slot.
  ZovCancelUsageReport();
  usageReportSlot_.reset();
  availabilityChecker_.reset();
  deviceManager_->SetNetworkConnectEnded(nullptr);
  wirelessCopy_.reset();
  handleTableOwner_.reset();
  deviceManager_.reset();
  usbBus_.reset();
  deviceServices_.reset();
  registeredDevices_.reset();
  // The configuration outlives both the core and the dispatcher here, so its pointers to them are
  // emptied before either goes.
  configuration_->SetAccountFolderRegistrar(nullptr);
  configuration_->SetEventDispatcher(nullptr);
  dispatcher_.reset();
  crashGuard_.reset();
  executor_.reset();
  wpdWatchDog_.reset();
  observers_.reset();
  taskProcessor_.reset();
  // Tasks hold the services: they go once the task worker has.
  requestServices_.reset();
  deviceSlot_.reset();
  browserCore_.reset();
  configuration_.reset();
  capabilities_.reset();
}

// An empty clock restores the steady one, so clock_ can be called without a test.
void ZovApplication::SetMonotonicClockForTesting(ZovMonotonicClock clock) {
  XpSingleLock guard(lock_);
  clock_ = clock ? std::move(clock) : SteadyMilliseconds;
}

bool ZovApplication::IsIdle() {
  XpSingleLock guard(lock_);
  return idle_;
}

void ZovApplication::SetIdle(bool idle) {
  XpSingleLock guard(lock_);
  idle_ = idle;
}

bool ZovApplication::IsRegisteringDevice() {
  XpSingleLock guard(lock_);
  return registeringDevice_;
}

void ZovApplication::SetRegisteringDevice(bool registering) {
  XpSingleLock guard(lock_);
  registeringDevice_ = registering;
}

bool ZovApplication::IsTransfersSuspended() {
  XpSingleLock guard(lock_);
  return transfersSuspended_;
}

// Activate and Deactivate switch this; the device link reads it through
// DeviceServices::IsSuspending.
void ZovApplication::SetTransferSuspend(bool suspend) {
  XpSingleLock guard(lock_);
  transfersSuspended_ = suspend;
}

void ZovApplication::SetHandOverOwnerId(const XpString& id) {
  XpSingleLock guard(lock_);
  handOverOwnerId_ = id.Clone();
}

XpString ZovApplication::GetHandoverOwnerId() {
  XpSingleLock guard(lock_);
  return handOverOwnerId_;
}

XpString ZovApplication::GetConnectedDeviceName() {
  XpSingleLock guard(lock_);
  return connectedDeviceName_;
}

// The watch dog runs and transfers are allowed again before Activated is dispatched, so a handler
// finds the application already working.
void ZovApplication::Activate() {
  wpdWatchDog_->Start();
  SetTransferSuspend(false);
  DispatchEvent(ZovEventId::Activated, &ZovEmptyEventArgs());
}

// WillDeactivate goes out while the watch dog still runs and transfers are still allowed;
// Deactivated follows once both are stopped. Handlers that need the device belong to the first
// event.
void ZovApplication::Deactivate() {
  DispatchEvent(ZovEventId::WillDeactivate, &ZovEmptyEventArgs());
  wpdWatchDog_->Stop();
  SetTransferSuspend(true);
  DispatchEvent(ZovEventId::Deactivated, &ZovEmptyEventArgs());
}

// Blocks the caller until the executor and then the task processor are idle. Commands are dealt
// with first, tasks second.
void ZovApplication::CancelAllWork() {
  executor_->AbortAll();
  executor_->WaitUntilIdle();
  taskProcessor_->CancelAllTasks();
  taskProcessor_->WaitUntilIdle();
}

// Concerns the executor alone: tasks cancelled by CancelAllWork are not started again from here.
void ZovApplication::ResumeCancelledWork() { executor_->ResumeHeldWork(); }

// Busy during a transfer and for a quiet time after it. If the last one ended at clock 10000, the
// answer is true while the clock reads less than 10000 + kBusyAfterTransferMs and false from that
// value on. hasTransferEnded_ keeps the initial lastTransferEnd_ from being taken for a real end.
bool ZovApplication::IsProcessingConsoleRequest() {
  XpSingleLock guard(lock_);
  if (transferActive_) return true;
  return hasTransferEnded_ && clock_() - lastTransferEnd_ < kBusyAfterTransferMs;
}

bool ZovApplication::IsConnectedByWiFi() {
  XpSharedPtr<IZovMtpDevice> device = deviceSlot_->GetDevice();
  return !device.IsNull() && device->GetConnectionKind() == 1 && device->IsConnected();
}

bool ZovApplication::IsReadyForConnection() {
  // A console being connected is busy; the slot is asked without waiting for that connect.
  if (deviceManager_ && deviceManager_->IsConnecting()) return false;
  if (taskProcessor_->IsDeviceConnected()) return false;
  XpSingleLock guard(lock_);
  // negotiating_ covers the connect task from OnTaskStarted to OnTaskEnded, a span in which the
  // task processor may not report a device yet.
  return !registeringDevice_ && !negotiating_;
}

// While a device is being registered, only the console whose PIN is shown gets past the first
// test. With no device connected the answer is then yes. With one connected, a hand-over owner
// decides if set, otherwise only the connected console passes. Say B2 is connected and the owner
// is A1: "a1" is admitted, as case is ignored, and "B2" is refused.
bool ZovApplication::CanDeviceConnect(const XpString& consoleId) {
  XpString owner;
  {
    // The lock covers just the flags and is let go before the device manager is asked and the
    // event is sent, so neither runs under lock_.
    XpSingleLock guard(lock_);
    if (registeringDevice_ && consoleId.CompareNoCase(pinTargetId_.GetBuffer()) != 0) return false;
    if (negotiating_) return false;
  }
  if (deviceManager_ && deviceManager_->IsConnecting()) return false;
  if (!taskProcessor_->IsDeviceConnected()) return true;
  owner = GetHandoverOwnerId();
  if (owner.IsEmpty()) return deviceManager_->IsConnectedDevice(consoleId);
  if (consoleId.CompareNoCase(owner.GetBuffer()) != 0) return false;
  DispatchEvent(ZovEventId::HandoverOwnerWillConnect, &ZovEmptyEventArgs());
  return true;
}

// Three ways to a yes: a rebuild is to follow the settings, there is no database file yet, or the
// application is idle. The idle flag matters only when the first two fail.
bool ZovApplication::CanModifyDatabaseSettings() {
  if (rebuildAfterSettings) return true;
  if (!XpIsExistingFile(ZovGetDatabaseFilePath(false).GetString())) return true;
  return IsIdle();
}

void ZovApplication::ShowPinCode(const ZovRegistrationEventArgs& strings) {
  // The target is stored first: a handler of the event may already admit the console.
  {
    XpSingleLock guard(lock_);
    pinTargetId_ = strings.consoleId.Clone();
  }
  ZovShowPINCodeEventArgs args(strings.first, strings.consoleId, strings.third, strings.pin, strings.fifth);
  DispatchEvent(ZovEventId::ShowPINCode, &args);
}

// Works in the opposite order to ShowPinCode: the target is cleared after the event has been
// dispatched, and lock_ is not held during the dispatch.
void ZovApplication::CancelPinCodeDisplay() {
  ZovEndShowingPINCodeEventArgs args(2);
  DispatchEvent(ZovEventId::EndShowingPINCode, &args);
  XpSingleLock guard(lock_);
  pinTargetId_ = XpString();
}

void ZovApplication::PostAutoUpdaterRequest(const XpString& consoleVersion) {
  ZovEventArgsLaunchAutoUpdater args(kUpdaterProtocolVersion, consoleVersion, true);
  DispatchEvent(ZovEventId::LaunchAutoUpdater, &args);
}

// Sends nothing until the console's information has been fetched, nor when the device has gone.
// The version comes from that information, while the protocol version is the caller's, unlike the
// fixed one in PostAutoUpdaterRequest.
void ZovApplication::PostAutoUpdaterRequestForDevice(const XpString& protocolVersion) {
  XpSharedPtr<ZovTarqInfo> info = browserCore_->GetTarqInfo();
  if (info.IsNull() || deviceSlot_->GetDevice().IsNull()) return;
  ZovEventArgsLaunchAutoUpdater args(protocolVersion, info->GetVersion(), false);
  DispatchEvent(ZovEventId::LaunchAutoUpdater, &args);
}

// The leading :: picks the global function. Without it the name would find this member, which
// would call itself without end.
XpString ZovApplication::ZovGetComputerName() { return ::ZovGetComputerName(); }

// Prefers the online id from the console's information and falls back to the record of registered
// devices. If neither gives a name, an empty one is stored, which wipes an older console's name.
// The lookups run without lock_, taken just for the final store.
void ZovApplication::UpdateConnectedDeviceName() {
  XpString name;
  XpSharedPtr<ZovTarqInfo> info = browserCore_->GetTarqInfo();
  const XpString onlineId = info.IsNull() ? XpString() : info->GetOnlineId();
  if (!onlineId.IsEmpty()) {
    name = ZovFormatDeviceLabel(u"tarq", onlineId);
  } else if (XpSharedPtr<IZovMtpDevice> device = deviceSlot_->GetDevice(); !device.IsNull()) {
    ZovMtpDeviceInfo record;
    record.InitWithId(device->GetDeviceId());
    // The record goes in carrying the device id and comes back with the type and name the label is
    // made of.
    if (ZovFindRegisteredDevice(&record) == XP_S_OK) name = ZovFormatDeviceLabel(record.type, record.name);
  }
  XpSingleLock guard(lock_);
  connectedDeviceName_ = name;
}

// Trims the log after a delay, then posts a command so that the end of the trimming is handled on
// the executor. logTrimThread_ holds one thread, so a started one has to be joined through
// JoinLogTrimThread before another start.
void ZovApplication::StartLogTrimThread() {
  XpThread* thread = XpThread::Create([this]() -> std::uint32_t {
    XpSetCurrentThreadName("log-trim");
    try {
      {
        std::unique_lock<std::mutex> wait(logTrimWaitLock_);
        // wait_for returns the value of the predicate: true means the destructor asked for a stop,
        // and the log is left alone; false means five seconds passed and the trimming goes ahead.
        if (logTrimWake_.wait_for(wait, std::chrono::milliseconds(5000), [this] { return logTrimStop_; })) return 0;
      }
      XpTempLog::Truncate();
      executor_->Post(ZovCommandPtr(new ZovCommandEndTruncateLogFile()));
    } catch (...) {
    }
    return 0;
  });
  XpSingleLock guard(lock_);
  logTrimThread_ = thread;
}

// Takes the pointer out under lock_ and joins after letting go, so two callers cannot join the
// same thread and lock_ is not held during the wait. Called on the trim thread itself, it returns
// and leaves the pointer for a later join, as a thread cannot join itself.
void ZovApplication::JoinLogTrimThread() {
  XpThread* thread;
  {
    XpSingleLock guard(lock_);
    thread = logTrimThread_;
    if (thread && thread->IsCurrent()) return;
    logTrimThread_ = nullptr;
  }
  if (thread) XpThread::JoinAndDelete(thread);
}

// The core rounds signed sizes, so larger values are first capped at INT64_MAX. Without the cap, a
// size of 2^63 would arrive as a negative number.
std::uint64_t ZovApplication::RoundUpToClusterSize(std::uint64_t size) {
  const std::int64_t signedSize =
      size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(size);
  return static_cast<std::uint64_t>(browserCore_->RoundUpToClusterSize(signedSize));
}

// Borrowed, like the folder watch manager below: the application keeps ownership, and the pointer
// is good until its destructor runs.
IZovMtpDeviceServices* ZovApplication::GetDeviceServices() { return deviceServices_.get(); }

IZovFolderWatchManager* ZovApplication::GetFolderWatchManager() { return folderWatch_.get(); }

XpResult ZovApplication::StartUsageReportIfDue() { return ZovStartUsageReportIfDue(*usageReportSlot_); }

void ZovApplication::OnTaskStarted(std::uint32_t type) {
  // Remembered for OnTaskEnded, which needs the link the task began on and not the one present
  // when it failed. 0 stands for no known link.
  taskLink_.store(deviceManager_ ? deviceManager_->GetSessionLink() : 0);
  if (type == kTaskConnectDevice) {
    XpSingleLock guard(lock_);
    negotiating_ = true;
  } else if (type == kTaskGetTarqInfo) {
    // The old information and name go before the new request is made, so a failed fetch cannot
    // leave the previous console's name showing.
    browserCore_->ClearTarqInfo();
    XpSingleLock guard(lock_);
    connectedDeviceName_ = XpString();
  } else if (IsTransferTask(type)) {
    // Dispatched before the flag is set and outside lock_; IsProcessingConsoleRequest turns true
    // once DispatchEvent has returned.
    DispatchEvent(ZovEventId::ProcessingMtpEventCommunicationStarted, &ZovEmptyEventArgs());
    XpSingleLock guard(lock_);
    transferActive_ = true;
  }
}

// One result can pass through several steps. A transfer ending in 0xE314 posts the release of kept
// listings, dispatches WiFiErrorOccurred and still reaches the transfer branch, where
// transferActive_ is cleared. An early return after the error would leave the application busy.
void ZovApplication::OnTaskEnded(std::uint32_t type, XpResult result) {
  // The console's link has ended: what was kept for its next page goes (on the database's thread).
  if (executor_ && (IsWiFiError(result) || (type == kTaskDisconnectDevice && result != MTP_E_ALREADY_CONNECTED) ||
                    type == kTaskEndEventRecieve)) {
    executor_->Post(ZovCommandPtr(new ReleaseKeptListingsCommand(*browserCore_)));
  }
  if (IsWiFiError(result)) {
    // The task ran on the link the slot's session was on when it began (for a connect, the one it
    // opened): only that lost link is let go for it, not one the console came back on meanwhile.
    const std::uint64_t began = taskLink_.load();
    // If the task began on link 7 and the console is back on link 9 when it fails, 7 is reported
    // and 9 is left alone. A stored 0, as for a connect begun without a session, falls back to the
    // link the manager has now.
    ZovEventArgsLinkLost lost(began ? began : deviceManager_ ? deviceManager_->GetSessionLink() : 0);
    DispatchEvent(ZovEventId::WiFiErrorOccurred, &lost);
  }
  if (type == kTaskConnectDevice) {
    {
      // Cleared before NegotiationEnded goes out; otherwise a handler asking CanDeviceConnect or
      // IsReadyForConnection would still be refused on account of the finished negotiation.
      XpSingleLock guard(lock_);
      negotiating_ = false;
    }
    ZovEventArgsNegotiationEnded args(result);
    DispatchEvent(ZovEventId::NegotiationEnded, &args);
  } else if (type == kTaskDisconnectDevice) {
    if (result == MTP_E_ALREADY_CONNECTED) {
      // A late loss's release left the console on the link it came back on: no session ended, and
      // the console is told connected there (the connect its arrival asked for may have been
      // cancelled with the lost session's work).
      ZovEventArgsNegotiationEnded connected(result);
      DispatchEvent(ZovEventId::NegotiationEnded, &connected);
      // Returning here keeps connectedDeviceName_, which the session that goes on still needs.
      return;
    }
    // The name is copied into the arguments before it is cleared below, so the event can still say
    // which console left.
    ZovEventArgsCommunicationEnded args(result, GetConnectedDeviceName(), false);
    DispatchEvent(ZovEventId::CommunicationEnded, &args);
    XpSingleLock guard(lock_);
    connectedDeviceName_ = XpString();
  } else if (type == kTaskEndEventRecieve) {
    XpSingleLock guard(lock_);
    connectedDeviceName_ = XpString();
  } else if (type == kTaskGetTarqInfo) {
    // A failed fetch sends no event, and the name stays empty since OnTaskStarted cleared it.
    if (result != XP_S_OK) return;
    // Has to come before the arguments are built, as they read the name it stores.
    UpdateConnectedDeviceName();
    XpSharedPtr<IZovMtpDevice> device = deviceSlot_->GetDevice();
    // The device may have gone since the task ended. The event is sent all the same, with an empty
    // id and kind 0.
    const XpString id = device.IsNull() ? XpString() : device->GetDeviceId();
    const std::int32_t kind = device.IsNull() ? 0 : static_cast<std::int32_t>(device->GetConnectionKind());
    ZovDeviceInformationUpdatedEventArgs args(id, kind, GetConnectedDeviceName());
    DispatchEvent(ZovEventId::DeviceInformationUpdated, &args);
  } else if (IsTransferTask(type)) {
    ZovEventArgsProcessingMtpEventCommunicationEnded args(result);
    DispatchEvent(ZovEventId::ProcessingMtpEventCommunicationEnded, &args);
    XpSingleLock guard(lock_);
    // All three change under one lock, so IsProcessingConsoleRequest sees no gap between the
    // running transfer and the quiet time after it.
    transferActive_ = false;
    hasTransferEnded_ = true;
    lastTransferEnd_ = clock_();
  } else if (type == kTaskTerminate) {
    DispatchEvent(ZovEventId::DeviceDisconnectRequested, &ZovEmptyEventArgs());
  }
}

void ZovApplication::OnTaskProcessorIdle() {
  DispatchEvent(ZovEventId::CommunicationEnteredIdle, &ZovEmptyEventArgs());
}

void ZovApplication::OnCommandStarted(ZovCommand* command) {
  if (ZovIsDatabaseConstructionType(command->GetType())) {
    DispatchEvent(ZovEventId::DatabaseConstructionStarted, &ZovEmptyEventArgs());
  }
}

void ZovApplication::OnCommandProgress(ZovCommand* command, const XpString& text, std::int32_t value) {
  if (!ZovIsDatabaseConstructionType(command->GetType())) return;
  ZovEventArgsDatabaseConstructionProgressed args(text, value);
  DispatchEvent(ZovEventId::DatabaseConstructionProgressed, &args);
}

// The first matching type decides which event is sent, and a type outside the three groups sends
// none. The static_cast trusts the type code: a command that answers ZovCommandTypeOpenDatabase
// has to be a ZovCommandOpenDatabase.
void ZovApplication::OnCommandEnded(ZovCommand* command, XpResult result) {
  const std::int32_t type = command->GetType();
  if (type == ZovCommandTypeOpenDatabase) {
    auto* open = static_cast<ZovCommandOpenDatabase*>(command);
    ZovDatabaseOpenEndedEventArgs args(result, open->GetConnectionKeeper());
    DispatchEvent(ZovEventId::DatabaseOpenEnded, &args);
  } else if (ZovIsDatabaseConstructionType(type)) {
    ZovEventArgsDatabaseConstructionEnded args(result, ZovConstructionCommandKeeper(command));
    DispatchEvent(ZovEventId::DatabaseConstructionEnded, &args);
  } else if (ZovIsFolderUpdateType(type)) {
    ZovEventArgsFolderUpdateEnded args(result);
    DispatchEvent(ZovEventId::FolderUpdateEnded, &args);
  }
}

// Called through the executor's release hook, which keeps the database work on the thread allowed
// to do it. The kept listings go in any case; the page cache only if the accessor is the ZovDB
// one, since the cast gives null for another kind or for none.
void ZovApplication::ReleaseHeldMemory() {
  GetBrowser().ReleaseKeptListings();
  if (auto* database = dynamic_cast<ZovDBAccessorZovDB*>(GetBrowser().GetDBAccessor())) {
    // Read before giving back so the difference can be logged. From 5242880 bytes down to 2097152
    // is 3145728, above the limit of 1048576, and is written as 3.0 MB; a smaller difference than
    // the limit writes nothing.
    const std::int64_t cached = database->GetHeldMemory().pageCache;
    database->GiveBackMemory();
    const ZovDBHeldMemory held = database->GetHeldMemory();
    // Said after a large job only: the log keeps few lines.
    if (cached - held.pageCache >= (1 << 20)) {
      constexpr double kMb = 1024.0 * 1024.0;
      char text[320];
      // snprintf cuts the text to the buffer instead of running past it. mallinfo2 counts in
      // size_t, where the older mallinfo's int would wrap on a heap above 2 GB.
      std::snprintf(text, sizeof text,
                    "Memory at rest: the database's page cache gave back %.1f MB; SQLite holds %.1f MB, the views' "
                    "kept search keys %.1f MB and listings %.1f MB; the heap has %.1f MB in use",
                    (cached - held.pageCache) / kMb, (held.pageCache + held.schema + held.statements) / kMb,
                    ZovDBKeptSearchKeys::KeptBytesOfAllFamilies() / kMb, ZovDBKeptListing::KeptBytes() / kMb,
                    static_cast<double>(mallinfo2().uordblks) / kMb);
      // The finished text is passed as an argument and not as the format, so a percent sign in it
      // would not be read as a conversion.
      XpTempLog::Printf(u"%s", XpStringFromUtf8StdString(text).GetBuffer());
    }
  }
}

ZovApplication* ZovGetCoreApplication() { return theApplication.load(); }

// The global pointer holds one application, so a second start has to wait for
// ZovShutdownApplication. Hooks and services are put in place before the workers that use them are
// started.
void ZovStartApplication() {
  ZovApplication* application = ZovApplication::Create();
  theApplication.store(application);
  ZovSetApplication(application);
  // The provider captures the bare pointer, as the executor's hooks below do, and so has to be
  // withdrawn before the application is deleted.
  ZovDBConnectionKeeper::SetAccessorProvider([application] { return application->GetBrowser().GetDBAccessor(); });
  ZovInstallConnectionKeeperHandOver();
  application->LoadConfiguration();
  const XpPath database = ZovGetDatabaseFilePath(true);
  XpTempLog::SetPath(XpPathCombine(XpPathGetDirectory(database.GetString()), u"QLN.LOG"));
  // Between requests, the search keys and kept listings are read or mended on the executor's
  // thread, the only one that may use the database.
  application->executor_->SetIdleWork([application](const std::function<bool()>& stop) {
    // The accessor is looked up at each run and not captured, so the hook follows whichever one
    // the core has at that moment and does nothing if it is not the ZovDB kind.
    if (auto* database = dynamic_cast<ZovDBAccessorZovDB*>(application->GetBrowser().GetDBAccessor())) {
      database->WarmKeptAnswers(stop);
    }
  });
  // After a scan, a sync or a console's browsing the database's page cache holds pages the system
  // keeps in its own cache too; a console that asks nothing for the quiet time has stopped paging.
  application->executor_->SetRelease([application] { application->ReleaseHeldMemory(); });
  // The page cache grows for a console's requests only; other work fills no more than they left.
  application->executor_->SetCacheUse([application](bool forConsole) {
    if (auto* database = dynamic_cast<ZovDBAccessorZovDB*>(application->GetBrowser().GetDBAccessor())) {
      database->SetCacheUse(forConsole ? ZovDBCacheUse::Views : ZovDBCacheUse::Work);
    }
  });
  // Comes after the three hooks are set, so the executor has them from its beginning.
  application->executor_->Initialize();
  // What a crash left of receives goes before a console may start new ones.
  application->requestServices_->PurgeLeftTempFolders();
  ZovSetKvLibBinderFactory([] { return ZovMakeKvLibBinder(); });
  // Published before the task processor starts below, so that its first task already finds the
  // services.
  ZovSetRequestCoreServices(application->requestServices_.get());
  application->taskProcessor_->Start();
  application->observers_->Add(application->taskProcessor_.get());
  // Only the instance that runs the tray takes the crash guard; a second one must not touch it.
  ZovSetCurrentCrashGuard(application->crashGuard_->Start() ? application->crashGuard_.get() : nullptr);
  // The watch dog is just given its targets here; Activate is what starts it.
  application->wpdWatchDog_->SetMtpEventObserverList(application->observers_.get());
  application->wpdWatchDog_->SetDeviceSlot(application->deviceManager_.get());
  application->wpdWatchDog_->SetEventDispatcher(application->dispatcher_.get());
  application->wirelessCopy_->Initialize();
}

// Returns at once if no application was started or it has already been shut down. The rest first
// cuts off new work, then ends the workers, and only then withdraws the global pointers and
// deletes.
void ZovShutdownApplication() {
  ZovApplication* application = theApplication.load();
  if (!application) return;
  // A console's connect under way ends now instead of holding the task thread, which is joined
  // below, until its peer's time is up.
  MtpManagerAllowIpLinks(false);
  // The task processor leaves the observer list before it disconnects, so device events no longer
  // reach it while it is winding down.
  application->observers_->Remove(application->taskProcessor_.get());
  application->observers_->Clear();
  application->taskProcessor_->Disconnect();
  // Tasks made from here on find no services and answer an error.
  ZovSetRequestCoreServices(nullptr);
  ZovSetKvLibBinderFactory(nullptr);
  // Ends the commands while the accessor provider and the application pointer are still in place,
  // since a command under way may need them.
  application->executor_->Terminate();
  ZovSetCurrentCrashGuard(nullptr);
  application->crashGuard_->Stop();
  ZovSetConnectionKeeperReleaseHook(nullptr);
  ZovDBConnectionKeeper::SetAccessorProvider(nullptr);
  ZovSetApplication(nullptr);
  // Emptied before the delete, so ZovGetCoreApplication answers null and not an object in the
  // middle of its destructor.
  theApplication.store(nullptr);
  delete application;
}
