/*
 * Adapts the application object to the interface the tray works against: calls are mostly
 * forwarded to the application or to one of its services. What the class holds itself is the state
 * machine with its services, the threads that wait for queued rebuilds, and a recorder of the
 * console last shown a PIN. CreateStateMachine builds the machine on the services, and the folder
 * and volume watch calls act on those same services. QueueRebuild gives each posted command a
 * thread that polls it and reports its result. The destructor unhooks the recorder, takes the
 * machine down and then ends those threads.
 */
#include "ZovTrayCoreApplication.h"

#include <chrono>

#include "XpTempLog.h"
#include "ZovApplication.h"
#include "ZovCrashGuard.h"
#include "ZovEventArgs.h"
#include "ZovRebuildCommand.h"
#include "ZovStateMachine.h"
#include "ZovStateMachineServices.h"
#include "ZovUsageCounters.h"

namespace {

// How often a rebuild's waiter looks at its command.
constexpr auto kRebuildPoll = std::chrono::milliseconds(100);

}  // namespace

ZovTrayCoreApplication::ZovTrayCoreApplication(ZovApplication& application) : application_(application) {
  // The recorder listens from construction on, so a PIN shown before the state machine exists is
  // remembered too.
  application_.AddEventHandler(&pinTarget_);
}

// The recorder is unhooked first, because the application keeps a pointer to a member that is
// about to go. The waiters come last; they capture this, so every one must be joined before the
// members are destroyed.
ZovTrayCoreApplication::~ZovTrayCoreApplication() {
  application_.RemoveEventHandler(&pinTarget_);
  DestroyStateMachine();
  stopping_ = true;
  std::vector<std::thread> waiters;
  {
    // The list is moved out under the lock and joined without it, so the lock is not held for as
    // long as a waiter takes to notice stopping_.
    std::lock_guard<std::mutex> hold(waitersLock_);
    waiters.swap(waiters_);
  }
  for (std::thread& waiter : waiters) waiter.join();
}

// One start request sets two flags: the rebuild itself and the connection hint, which
// TakeConnectionGuideFlag later hands out once.
void ZovTrayCoreApplication::SetStartupFlags(bool startupRequest, bool showSettings) {
  application_.rebuildRequested = startupRequest;
  application_.connectHintAfterConstruction = startupRequest;
  application_.showSettingsRequested = showSettings;
}

void ZovTrayCoreApplication::AddHandler(IZovEventHandler* handler) { application_.AddEventHandler(handler); }
void ZovTrayCoreApplication::RemoveHandler(IZovEventHandler* handler) { application_.RemoveEventHandler(handler); }
void ZovTrayCoreApplication::DispatchEvent(ZovEventId code, const ZovEventArgs* args) {
  application_.DispatchEvent(code, args);
}
void ZovTrayCoreApplication::RaiseEvent(ZovEventId code, const ZovEventArgs& args) {
  application_.DispatchEvent(code, &args);
}

std::int32_t ZovTrayCoreApplication::GetLcid() { return application_.GetConfiguration().GetUiLcid(); }
bool ZovTrayCoreApplication::IsFirstStartOfVersion() {
  return application_.GetConfiguration().IsVersionChangedSinceLastStart();
}
void ZovTrayCoreApplication::ReloadConfiguration() { application_.LoadConfiguration(); }
bool ZovTrayCoreApplication::IsProcessingConsoleRequest() { return application_.IsProcessingConsoleRequest(); }
bool ZovTrayCoreApplication::IsDeviceConnected() { return application_.GetTaskProcessor().IsDeviceConnected(); }
XpString ZovTrayCoreApplication::GetConnectedDeviceName() { return application_.GetConnectedDeviceName(); }
bool ZovTrayCoreApplication::IsDatabaseConstructionPending() { return application_.IsDatabaseConstructionPending(); }
void ZovTrayCoreApplication::CancelAllWork() { application_.CancelAllWork(); }
void ZovTrayCoreApplication::ResumeCancelledWork() { application_.ResumeCancelledWork(); }
void ZovTrayCoreApplication::SetTransferSuspended(bool suspended) { application_.SetTransferSuspend(suspended); }

void ZovTrayCoreApplication::CreateStateMachine() {
  // A former machine must be gone before its successor is built, since both stand on the same
  // services. The services are kept if they exist and made on first use otherwise.
  machine_.reset();
  if (!services_) services_ = std::make_unique<ZovStateMachineServices>(application_);
  machine_ = std::make_unique<ZovStateMachine>(*services_);
}

void ZovTrayCoreApplication::DestroyStateMachine() {
  // The machine was built on a reference to the services, so it has to end before them.
  machine_.reset();
  services_.reset();
}

// Never null here, as it is the address of a reference.
_XpDeviceWatchDog* ZovTrayCoreApplication::GetDeviceWatchDog() { return &application_.GetWpdWatchDog(); }
XpResult ZovTrayCoreApplication::AddDeviceCallback(IZovWpdWatchDogCallback* callback) {
  return application_.GetWpdWatchDog().AddCallback(callback);
}
XpResult ZovTrayCoreApplication::RemoveDeviceCallback(IZovWpdWatchDogCallback* callback) {
  return application_.GetWpdWatchDog().RemoveCallback(callback);
}

// A refused post is answered at once on the calling thread with the error code. An accepted one is
// answered later, on the waiter's own thread, with the command's result.
void ZovTrayCoreApplication::QueueRebuild(std::function<void(XpResult)> finished) {
  ZovCommandPtr command(ZovMakeRequestedRebuild());
  const XpResult posted = application_.GetCommandExecutor().Post(command);
  if (posted != 0) {
    if (finished) finished(posted);
    return;
  }
  std::lock_guard<std::mutex> hold(waitersLock_);
  // The lambda holds its own copy of the command pointer and takes over the callback, as both are
  // needed after this method has returned. The thread object stays in the list until the
  // destructor joins it, even when its work is done.
  waiters_.emplace_back([this, command, finished = std::move(finished)]() mutable {
    // A program that ends first drops the answer: the requester reads the end of its connection.
    while (!command->IsDone()) {
      // Checked on each pass, so a waiter leaves after about one poll interval (100 ms) at the
      // latest, without calling finished.
      if (stopping_) return;
      std::this_thread::sleep_for(kRebuildPoll);
    }
    if (finished) finished(command->GetResult());
  });
}

// Without services, that is before CreateStateMachine or after DestroyStateMachine, this and the
// two stop calls below do nothing.
void ZovTrayCoreApplication::StartFolderWatching() {
  if (services_) services_->StartFolderWatching();
}
void ZovTrayCoreApplication::StopFolderWatching() {
  if (services_) services_->StopFolderWatching();
}
void ZovTrayCoreApplication::StopVolumeWatch() {
  if (services_) services_->StopVolumeWatch();
}
XpResult ZovTrayCoreApplication::RegisterAccountFolders() { return application_.GetBrowser().RegisterAccountFolders(); }

// Reading clears the flag: after a start request the first call gives true and the next one false.
bool ZovTrayCoreApplication::TakeConnectionGuideFlag() {
  const bool was = application_.connectHintAfterConstruction;
  application_.connectHintAfterConstruction = false;
  return was;
}

// False while no PIN has been shown yet, or when the class of that console is unknown; deviceClass
// then keeps the caller's value.
bool ZovTrayCoreApplication::GetPinTargetDeviceClass(std::int32_t& deviceClass) {
  const XpString target = pinTarget_.Get();
  return !target.IsEmpty() && GetDiscoveredDeviceClass(target, deviceClass);
}

void ZovTrayCoreApplication::IncrementUsageCounter(std::int32_t id) { ZovIncrementUsageCounter(id); }

void ZovTrayCoreApplication::EnsureWatcherRunning() {
  if (ZovCrashGuard* guard = ZovGetCurrentCrashGuard()) guard->EnsureWatcherRunning();
}

void ZovTrayCoreApplication::AppendLogLine(const XpString& line) {
  // The line goes in as an argument and not as the format, so a percent sign in a device name is
  // printed as it is. A null buffer is logged as an empty text.
  XpTempLog::Printf(u"%s", line.GetBuffer() ? line.GetBuffer() : u"");
}

ZovConfiguration& ZovTrayCoreApplication::GetConfiguration() { return application_.GetConfiguration(); }
XpResult ZovTrayCoreApplication::CommitConfiguration(bool postEvent) {
  return application_.CommitConfiguration(postEvent);
}
bool ZovTrayCoreApplication::CanModifyDatabaseSettings() { return application_.CanModifyDatabaseSettings(); }
bool ZovTrayCoreApplication::IsSessionActive() { return application_.IsSessionActive(); }
// This is the flag for a rebuild after the settings, not the rebuildRequested flag that
// SetStartupFlags sets.
bool ZovTrayCoreApplication::IsRebuildPending() { return application_.rebuildAfterSettings; }
std::int32_t ZovTrayCoreApplication::PinTargetRecorder::HandleEvent(ZovEventId code, const ZovEventArgs* args) {
  if (code != ZovEventId::ShowPINCode) return 0;
  // Missing or foreign arguments fail the cast and leave the last known console in place.
  if (const auto* pin = dynamic_cast<const ZovShowPINCodeEventArgs*>(args)) {
    std::lock_guard<std::mutex> hold(lock_);
    deviceId_ = pin->consoleId.Clone();
  }
  return 0;
}

// Events may be raised on another thread than the one that asks, so reader and writer share the
// lock. The id is not cleared when the PIN closes, which lets a failed registration still find its
// console afterwards.
XpString ZovTrayCoreApplication::PinTargetRecorder::Get() {
  std::lock_guard<std::mutex> hold(lock_);
  return deviceId_;
}

XpString ZovTrayCoreApplication::GetVersion() { return application_.GetConfiguration().GetVersion(); }
void ZovTrayCoreApplication::CancelPinCodeDisplay() { application_.CancelPinCodeDisplay(); }
bool ZovTrayCoreApplication::IsWirelessCopyEnabled() { return application_.GetConfiguration().IsWirelessCopyEnabled(); }
void ZovTrayCoreApplication::SaveWirelessCopySetting() {
  application_.GetConfiguration().SaveWirelessCopySetting(false);
}
bool ZovTrayCoreApplication::IsConnectedByWiFi() { return application_.IsConnectedByWiFi(); }
bool ZovTrayCoreApplication::IsConnectedDevice(const XpString& deviceId) {
  return application_.GetDeviceManager().IsConnectedDevice(deviceId);
}
bool ZovTrayCoreApplication::GetConnectedDeviceId(XpString& deviceId) {
  return application_.GetDeviceManager().GetDeviceId(&deviceId) == 0;
}

bool ZovTrayCoreApplication::GetDiscoveredDeviceClass(const XpString& deviceId, std::int32_t& deviceClass) {
  // Starting at -1 catches a lookup that succeeds without giving a class: result 0 with found
  // still -1 counts as unknown and returns false.
  std::int32_t found = -1;
  if (application_.GetWirelessCopy().GetDiscoveredDeviceClass(deviceId, &found) != 0 || found < 0) return false;
  deviceClass = found;
  return true;
}

bool ZovTrayCoreApplication::ArePortsAvailable() { return application_.GetWirelessCopy().ArePortsAvailable(); }
XpResult ZovTrayCoreApplication::ListRegisteredDevices(std::vector<XpSharedPtr<ZovMtpDeviceInfo>>& devices) {
  return ZovListRegisteredDevices(&devices);
}
XpResult ZovTrayCoreApplication::FindRegisteredDevice(ZovMtpDeviceInfo& info) { return ZovFindRegisteredDevice(&info); }
XpResult ZovTrayCoreApplication::UnregisterDevice(const XpString& deviceId) {
  return ZovUnregisterDevice(&application_.GetRegisteredDeviceStore(), deviceId);
}
void ZovTrayCoreApplication::AddRegisteredDeviceCallback(IZovMtpDeviceManagerCallback* observer) {
  application_.GetRegisteredDeviceStore().AddCallback(observer);
}
void ZovTrayCoreApplication::RemoveRegisteredDeviceCallback(IZovMtpDeviceManagerCallback* observer) {
  application_.GetRegisteredDeviceStore().RemoveCallback(observer);
}
XpResult ZovTrayCoreApplication::ReadLastLogLines(std::vector<XpString>& lines) {
  return XpTempLog::ReadLastLines(lines);
}
void ZovTrayCoreApplication::SetLogListener(IZofLoggerCallback* listener) { XpTempLog::SetListener(listener); }
