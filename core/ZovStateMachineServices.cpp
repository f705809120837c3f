/*
 * Carries out the state machine's requests on the application object and its parts, so that the
 * statechart depends on an interface alone. Many methods just forward; the others translate.
 * Machine tasks and commands become concrete objects that go to the task processor or the command
 * executor, and the caller gets back a small handle, or null if the work was not accepted.
 * Machines and task listeners are wrapped in adapters, owned here in two maps under one lock,
 * while the device store and the processor hold plain pointers to them. The application must
 * outlive this object, whose destructor still unregisters adapters from it.
 */
#include "ZovStateMachineServices.h"

#include <filesystem>

#include "XpTempLog.h"
#include "ZovApplication.h"
#include "ZovCommandRegistFolder.h"
#include "ZovConnectionTasks.h"
#include "ZovDatabaseCommands.h"
#include "ZovFolderUpdateCommands.h"
#include "ZovInformationTasks.h"
#include "ZovRebuildCommand.h"
#include "ZovRequestCoreServices.h"
#include "ZovStateMachine.h"
#include "ZovTarqInfo.h"
#include "ZovTransferFolders.h"

namespace {

class QueuedTask : public IZovQueuedTask {
 public:
  // Shares the task, so its result can still be read after the processor has let go of it.
  explicit QueuedTask(XpSharedPtr<IZovTask> task) : task_(std::move(task)) {}
  // Blocks the calling thread until the task ends. True means only that the task was not
  // cancelled: one that ran and failed also gives true.
  bool WaitForCompletion() override {
    task_->WaitForCompletion();
    return task_->GetResult() != ZOV_E_TASK_CANCELLED;
  }

 private:
  XpSharedPtr<IZovTask> task_;
};

class PostedCommand : public IZovPostedCommand {
 public:
  // Shares the command, so Abort() has a live object to call even if the executor has already
  // dropped its reference.
  explicit PostedCommand(ZovCommandPtr command) : command_(std::move(command)) {}
  void Abort() override { command_->Abort(); }

 private:
  ZovCommandPtr command_;
};

}  // namespace

// Tells the machine that a registered network console was deleted.
class ZovStateMachineServices::DeviceObserver : public IZovMtpDeviceManagerCallback {
 public:
  // Does not own the machine, which must stay alive until its observer has been removed from the
  // store.
  explicit DeviceObserver(ZovStateMachine* machine) : machine_(machine) {}
  void OnDeviceRegistered(const XpString&) override { machine_->OnRegisteredDeviceAdded(); }
  void OnRegisteredDeviceRemoved(const XpString& deviceId) override { machine_->OnRegisteredDeviceRemoved(deviceId); }

 private:
  ZovStateMachine* machine_;
};

// Passes the task processor's start and end reports to one machine listener.
class ZovStateMachineServices::TaskRelay : public IZovTaskProcessorCallback {
 public:
  explicit TaskRelay(IZovMachineTaskListener* listener) : listener_(listener) {}
  // The processor's task number is dropped here, so the listener learns that some task started but
  // not which one.
  void OnTaskStarted(std::uint32_t) override { listener_->OnTaskStarted(); }
  // The result is dropped as well: a failed or cancelled task looks to the listener like a
  // successful one.
  void OnTaskEnded(std::uint32_t, XpResult) override { listener_->OnTaskEnded(); }
  void OnTaskProcessorIdle() override {}

 private:
  IZovMachineTaskListener* listener_;
};

ZovStateMachineServices::ZovStateMachineServices(ZovApplication& application) : application_(application) {}

// Unregisters what is still in the maps before the maps destroy the adapters, or the store and the
// processor would be left with dangling pointers. It does not take the lock, so no other thread
// may be using this object any more.
ZovStateMachineServices::~ZovStateMachineServices() {
  for (auto& [machine, observer] : deviceObservers_) {
    application_.GetRegisteredDeviceStore().RemoveCallback(observer.get());
  }
  for (auto& [listener, relay] : taskRelays_) application_.GetTaskProcessor().RemoveCallback(relay.get());
}

void ZovStateMachineServices::AddEventHandler(IZovEventHandler* handler) { application_.AddEventHandler(handler); }

void ZovStateMachineServices::RemoveEventHandler(IZovEventHandler* handler) {
  application_.RemoveEventHandler(handler);
}

void ZovStateMachineServices::RaiseEvent(ZovEventId code, ZovEventArgs& args) {
  application_.DispatchEvent(code, &args);
}

// The map has one slot per machine, so a machine has to be removed before it is added again.
void ZovStateMachineServices::AddDeviceManagerObserver(ZovStateMachine* machine) {
  auto observer = std::make_unique<DeviceObserver>(machine);
  application_.GetRegisteredDeviceStore().AddCallback(observer.get());
  // Taken after AddCallback has returned, so this lock is never held while the store's lock is
  // wanted and the two cannot deadlock.
  std::lock_guard<std::mutex> guard(lock_);
  deviceObservers_[machine] = std::move(observer);
}

void ZovStateMachineServices::RemoveDeviceManagerObserver(ZovStateMachine* machine) {
  // Declared outside the locked block so that the observer lives until RemoveCallback has returned
  // and the store can no longer call it.
  std::unique_ptr<DeviceObserver> observer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = deviceObservers_.find(machine);
    // A machine that was never added, or is already removed, is ignored, so a repeated removal
    // does nothing.
    if (it == deviceObservers_.end()) return;
    observer = std::move(it->second);
    // Once the entry is gone, the destructor will not unregister the same observer a second time.
    // The lock ends before the store is called, because that call may wait for a running callback;
    // a caller must likewise hold no lock which that callback needs.
    deviceObservers_.erase(it);
  }
  // The store's lock is held while it calls observers, so removal waits for a running call.
  application_.GetRegisteredDeviceStore().RemoveCallback(observer.get());
}

XpString ZovStateMachineServices::GetCurrentDeviceId() {
  XpString id;
  // On failure a fresh empty string is returned, whatever the call may have left in `id`.
  if (application_.GetDeviceManager().GetDeviceId(&id) != XP_S_OK) return XpString();
  return id;
}

bool ZovStateMachineServices::IsNetworkConsoleConnected() { return application_.IsConnectedByWiFi(); }

// Looks at the device object the manager holds, whereas IsNetworkConsoleConnected() asks the
// application. Without a device the answer is false, and connection kind 1 is the one counted as a
// network console.
bool ZovStateMachineServices::IsNetworkConsoleHeld() {
  // The local reference keeps the device alive between the null check and the call on it.
  XpSharedPtr<IZovMtpDevice> device = application_.GetDeviceManager().GetDevice();
  return !device.IsNull() && device->GetConnectionKind() == 1;
}

bool ZovStateMachineServices::IsConnectedDevice(const XpString& deviceId) {
  return application_.GetDeviceManager().IsConnectedDevice(deviceId);
}

void ZovStateMachineServices::CancelAllWork() { application_.CancelAllWork(); }

void ZovStateMachineServices::ResumeCancelledWork() { application_.ResumeCancelledWork(); }

void ZovStateMachineServices::StartLogTrimThread() { application_.StartLogTrimThread(); }

void ZovStateMachineServices::ShowPinCode(const ZovRegistrationEventArgs& strings) {
  application_.ShowPinCode(strings);
}

XpString ZovStateMachineServices::GetConnectedDeviceName() { return application_.GetConnectedDeviceName(); }

void ZovStateMachineServices::StartUsageReportIfDue() { application_.StartUsageReportIfDue(); }

void ZovStateMachineServices::SetIdle(bool idle) { application_.SetIdle(idle); }

void ZovStateMachineServices::SetRegisteringDevice(bool registering) { application_.SetRegisteringDevice(registering); }

void ZovStateMachineServices::SetHandOverOwnerId(const XpString& id) { application_.SetHandOverOwnerId(id); }

// The flags are plain members of the application, and a new enumerator needs a case both here and
// in SetRunFlag(). A value without a case reads as false here and is ignored there.
bool ZovStateMachineServices::GetRunFlag(ZovRunFlag flag) {
  switch (flag) {
    case ZovRunFlag::RebuildRequested: return application_.rebuildRequested;
    case ZovRunFlag::ShowSettingsRequested: return application_.showSettingsRequested;
    case ZovRunFlag::RebuildAfterSettings: return application_.rebuildAfterSettings;
    case ZovRunFlag::ConnectHintAfterConstruction: return application_.connectHintAfterConstruction;
  }
  return false;
}

void ZovStateMachineServices::SetRunFlag(ZovRunFlag flag, bool value) {
  switch (flag) {
    case ZovRunFlag::RebuildRequested: application_.rebuildRequested = value; break;
    case ZovRunFlag::ShowSettingsRequested: application_.showSettingsRequested = value; break;
    case ZovRunFlag::RebuildAfterSettings: application_.rebuildAfterSettings = value; break;
    case ZovRunFlag::ConnectHintAfterConstruction: application_.connectHintAfterConstruction = value; break;
  }
}

void ZovStateMachineServices::IncrementUsageCounter(std::int32_t id) { ZovIncrementUsageCounter(id); }

void ZovStateMachineServices::RecordUsageConnection(std::int32_t connectionKind, const XpString& deviceId) {
  ZovRecordUsageConnection(application_.UsageReportSlot(), connectionKind, deviceId);
}

bool ZovStateMachineServices::IsWirelessCopyEnabled() {
  return application_.GetConfiguration().IsWirelessCopyEnabled();
}

bool ZovStateMachineServices::HasWirelessCopySetting() {
  return application_.GetConfiguration().HasWirelessCopySetting();
}

void ZovStateMachineServices::ClearLastAccessSavedataPath() {
  application_.GetConfiguration().ClearLastAccessSavedataPath();
}

void ZovStateMachineServices::DropAllPausedGetObjects() {
  application_.GetRequestCoreServices().GetPausedGetObjects().DropAll();
}

// Fills `info` only when it returns true; with no information held, the caller's structure is left
// untouched.
bool ZovStateMachineServices::GetTarqInfo(ZovMachineTarqInfo& info) {
  XpSharedPtr<ZovTarqInfo> held = application_.GetBrowser().GetTarqInfo();
  if (held.IsNull()) return false;
  info.version = held->GetVersion();
  // The responder version comes from the browser, not from the held object, so the two fields are
  // the results of separate reads.
  info.responderVersion = application_.GetBrowser().GetResponderVersion();
  return true;
}

void ZovStateMachineServices::SetCapabilitiesFromFirmwareVersion(std::uint32_t responderVersion) {
  application_.GetCapabilities().SetFromFirmwareVersion(responderVersion);
}

XpString ZovStateMachineServices::GetHandleTableDeviceId() {
  return application_.GetBrowser().GetHandleTable().GetOwnerDeviceId();
}

// Builds the concrete task for a machine task and queues it without waiting for it to run. Which
// fields of the machine task count depends on its type; the rest are ignored. Null is returned
// when no task was made or the processor refused it, so callers must check before waiting.
std::shared_ptr<IZovQueuedTask> ZovStateMachineServices::EnqueueTask(const ZovMachineTask& task) {
  ZovTaskProcessor& processor = application_.GetTaskProcessor();
  XpSharedPtr<IZovTask> made;
  switch (task.type) {
    case ZovMachineTaskType::ConnectDevice:
      // An empty path selects the search for any device: an empty path with flag true calls
      // InitForAnyDevice(&processor, true), while a filled path is given to the constructor
      // together with the flag.
      made = XpSharedPtr<IZovTask>(task.devicePath.IsEmpty()
                                       ? ZovTaskConnectDevice::InitForAnyDevice(&processor, task.flag)
                                       : new ZovTaskConnectDevice(&processor, task.devicePath, task.flag));
      break;
    case ZovMachineTaskType::EndEventRecieve:
      made = XpSharedPtr<IZovTask>(new ZovTaskEndEventRecieve(&processor, task.devicePath, task.flag));
      break;
    case ZovMachineTaskType::DisconnectDevice:
      // This is the one task type that uses the lost link's number.
      made = XpSharedPtr<IZovTask>(new ZovTaskDisconnectDevice(&processor, task.flag, task.lostLink));
      break;
    case ZovMachineTaskType::OperGetTarqInfo:
      made = XpSharedPtr<IZovTask>(new ZovTaskOperGetTarqInfo(&application_));
      break;
    case ZovMachineTaskType::OperSendInitiatorInfo:
      made = XpSharedPtr<IZovTask>(new ZovTaskOperSendInitiatorInfo(&application_));
      break;
    case ZovMachineTaskType::OperGetDeviceCapability:
      made = XpSharedPtr<IZovTask>(new ZovTaskOperGetDeviceCapability(&application_));
      break;
    case ZovMachineTaskType::OperSendInitiatorCapability:
      made = XpSharedPtr<IZovTask>(new ZovTaskOperSendInitiatorCapability());
      break;
    case ZovMachineTaskType::OperSendHostStatus:
      // The cast keeps the bit pattern, so a negative status wraps: -1 is sent on as 4294967295.
      made = XpSharedPtr<IZovTask>(new ZovTaskOperSendHostStatus(static_cast<std::uint32_t>(task.hostStatus)));
      break;
  }
  // The null test comes first, so the processor is never handed an empty pointer.
  if (made.IsNull() || !processor.EnqueueTask(made)) return nullptr;
  return std::make_shared<QueuedTask>(made);
}

// Turns the optional paths of the machine command into a "changed" flag and a previous path for
// each of the four folders. The new paths themselves are not passed on. With photoPath set,
// previousPhotoPath "A" and musicPath absent, photoHomeChanged is true with previousPhotoHome "A",
// and musicHomeChanged is false.
ZovCommandPtr ZovMakeChangeRegistFolderCommand(const ZovMachineCommand& command) {
  XpSharedPtr<ZovCommandChangeRegistFolder> made(new ZovCommandChangeRegistFolder());
  const auto take = [](const Nullable<XpPath>& changed, const Nullable<XpPath>& previous, bool& flag, XpPath& path) {
    flag = changed.HasValue();
    // The previous path is used only for a folder that changed. If a changed folder has no
    // previous path, the flag is still true and the command's path keeps its initial value.
    if (flag && previous.HasValue()) path = previous.Value();
  };
  take(command.applicationPath, command.previousApplicationPath, made->applicationHomeChanged,
       made->previousApplicationHome);
  take(command.photoPath, command.previousPhotoPath, made->photoHomeChanged, made->previousPhotoHome);
  take(command.musicPath, command.previousMusicPath, made->musicHomeChanged, made->previousMusicHome);
  take(command.videoPath, command.previousVideoPath, made->videoHomeChanged, made->previousVideoHome);
  return made;
}

void ZovStateMachineServices::WaitForTaskProcessorIdle() { application_.GetTaskProcessor().WaitUntilIdle(); }

// Follows the pattern of AddDeviceManagerObserver(): register first, then take the lock just for
// the map. Reports can reach the listener before this method returns, so it must be ready for them
// when passed in.
void ZovStateMachineServices::AddTaskListener(IZovMachineTaskListener* listener) {
  auto relay = std::make_unique<TaskRelay>(listener);
  application_.GetTaskProcessor().AddCallback(relay.get());
  std::lock_guard<std::mutex> guard(lock_);
  taskRelays_[listener] = std::move(relay);
}

void ZovStateMachineServices::RemoveTaskListener(IZovMachineTaskListener* listener) {
  // Keeps the relay alive past the locked block, until the processor has dropped its pointer to
  // it.
  std::unique_ptr<TaskRelay> relay;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = taskRelays_.find(listener);
    if (it == taskRelays_.end()) return;
    relay = std::move(it->second);
    taskRelays_.erase(it);
  }
  // The processor calls its callbacks under its callback lock, so removal waits for them.
  application_.GetTaskProcessor().RemoveCallback(relay.get());
}

// Posts the command and returns at once. The handle can abort the command but not wait for it;
// OpenDatabaseAndWait() is the way to open the database and get the result. Null means that no
// command was made or that the executor did not take it.
std::shared_ptr<IZovPostedCommand> ZovStateMachineServices::PostCommand(const ZovMachineCommand& command) {
  ZovCommandPtr made;
  switch (command.type) {
    case ZovMachineCommandType::OpenDatabase: made = ZovCommandPtr(new ZovCommandOpenDatabase()); break;
    case ZovMachineCommandType::ReconstructDB: made = ZovCommandPtr(new ZovCommandReconstructDB()); break;
    // Of the four commands this one alone reads the flag; ChangeRegistFolder reads the paths, and
    // the other two take nothing from the machine command.
    case ZovMachineCommandType::UpdateFolder: made = ZovCommandPtr(new ZovCommandUpdateFolder(command.flag)); break;
    case ZovMachineCommandType::ChangeRegistFolder: made = ZovMakeChangeRegistFolderCommand(command); break;
  }
  if (made.IsNull() || application_.GetCommandExecutor().Post(made) != XP_S_OK) return nullptr;
  return std::make_shared<PostedCommand>(made);
}

bool ZovStateMachineServices::IsDatabaseConstructionPending() { return application_.IsDatabaseConstructionPending(); }

// Runs directly on the calling thread instead of going through the command executor.
void ZovStateMachineServices::ClearCacheForDatabase() { ZovCommandClearCacheForDatabase::Run(); }

// Blocks the caller until the command has finished, then returns its result, unlike the
// OpenDatabase case of PostCommand().
XpResult ZovStateMachineServices::OpenDatabaseAndWait() {
  ZovCommandPtr command(new ZovCommandOpenDatabase());
  return application_.GetCommandExecutor().ExecuteAndWait(nullptr, command);
}

// Deletes what is inside the three temporary folders but keeps the folders themselves. Failures to
// delete are not reported, so leftovers may remain afterwards.
void ZovStateMachineServices::EmptyTransferTempFolders() {
  ZovConfiguration& configuration = application_.GetConfiguration();
  for (const XpPath& folder : {ZovGetPhotoTransferTemp(configuration), ZovGetMusicTransferTemp(configuration),
                               ZovGetVideoTransferTemp(configuration)}) {
    const std::string path = folder.GetString().ToUtf8();
    // Receives the failure instead of an exception. A folder that does not exist is then simply
    // not a directory, and the loop goes on to the next one.
    std::error_code error;
    // A link in its place is not the program's folder: nothing behind it is touched.
    if (path.empty() || !std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) continue;
    // If the folder cannot be opened, the iterator equals the end iterator and the body does not
    // run.
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      std::error_code ignored;
      // Removes subfolders with their contents; an entry that is a link is removed as a link,
      // without touching its target. The error is ignored so that one file in use does not keep
      // the others from being deleted.
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

// A failed start is only logged: the caller gets no result and goes on without folder watching.
void ZovStateMachineServices::StartFolderWatching() {
  if (!application_.GetFolderWatchManager()->StartWatching()) Log(u"state machine: folder watching did not start");
}

void ZovStateMachineServices::StopFolderWatching() { application_.GetFolderWatchManager()->StopWatching(); }

void ZovStateMachineServices::StartVolumeWatch() {
  // The converter may have no volume watch. The null test precedes Start(), and both failures end
  // in the same log line.
  XpVolumeWatchDogEx* watch = application_.GetFilePathConverter().GetVolumeWatch();
  if (!watch || watch->Start() != XP_S_OK) Log(u"state machine: volume watching did not start");
}

void ZovStateMachineServices::StopVolumeWatch() { application_.GetFilePathConverter().StopWatching(); }

void ZovStateMachineServices::StartWirelessCopy() { application_.GetWirelessCopy().SetEnabled(true); }

// Uses the same switch as StartWirelessCopy(), so either call undoes the other.
void ZovStateMachineServices::StopNetworkServices() { application_.GetWirelessCopy().SetEnabled(false); }

void ZovStateMachineServices::CancelRegistration(bool timedOut) {
  application_.GetWirelessCopy().CancelRegistration(timedOut);
}

bool ZovStateMachineServices::HasCrashed() { return application_.GetCrashGuard().HasCrashed(); }

XpString ZovStateMachineServices::GetCrashedFile() { return application_.GetCrashGuard().GetCrashedFile(); }

void ZovStateMachineServices::Log(const XpString& message) { XpTempLog::AppendLine(message.GetBuffer()); }
