/*
 * Keeps an ordered text log of the calls made to it and answers queries from public fields, so a
 * state machine can run with no device, database or worker behind it. An action becomes one line
 * through Record, while tasks, commands and events are first turned into text by the Describe
 * overloads. Enqueued tasks and posted commands do no work; their handles only give a preset
 * answer or log an abort. Events can be passed on to the registered handlers through the
 * dispatcher, with a hook that runs before them. The answer fields steer what the next calls
 * return, so they have to be set before the step that reads them.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IZovStateMachineServices.h"
#include "XpTextConv.h"
#include "ZovEventDispatcher.h"
#include "ZovStateMachine.h"

inline std::string Utf8(const XpString& text) {
  std::string out;
  for (char16_t c : text.View()) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Records every action of the machine as one short line, in order, and answers the machine's
// questions from its settings. Thread-safe: the timer and task workers call it too.
class FakeMachineServices : public IZovStateMachineServices {
 public:
  // Answers.
  std::map<ZovRunFlag, bool> runFlags;
  bool wirelessEnabled = false;
  bool hasWirelessSetting = true;
  bool constructionPending = false;
  XpResult openAndWaitResult = 0;
  // Copied into the event's cancel field by RaiseEvent, after onRaise has run, so it overrides a
  // cancel value set by that hook.
  bool declineDatabaseQuestion = false;
  bool crashed = false;
  XpString crashedFile;
  XpString currentDeviceId = u"console-1";
  XpString connectedName = u"Tarq One";
  XpString handleTableDeviceId = u"console-1";
  bool isConnectedDevice = false;
  bool networkConsoleConnected = false;
  // Held in the slot, its link up or not.
  bool networkConsoleHeld = false;
  // Makes EnqueueTask return null for the information task only; other task types are still
  // accepted.
  bool refuseInformationTask = false;
  // The information task is accepted and gets a handle, but waiting on that handle gives false.
  // With refuseInformationTask also set, the refusal wins because it is tested first.
  bool dropInformationTask = false;
  bool hasTarqInfo = true;
  ZovMachineTarqInfo tarqInfo{u"01500010", 150};
  // Raised events go back to the registered handlers (the machine) when true.
  bool loopBack = false;
  // Runs inside RaiseEvent before the handlers (on the raising thread).
  std::function<void(ZovEventId, ZovEventArgs&)> onRaise;
  // Run by CancelAllWork and ResumeCancelledWork (a real executor's).
  std::function<void()> onCancelAllWork;
  std::function<void()> onResumeCancelledWork;

  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> guard(lock_);
    return actions_;
  }
  // Swaps the list out under one hold of the lock, so a line added by another thread lands either
  // in this result or in the next one, and is not lost between a read and a clear.
  std::vector<std::string> TakeActions() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> taken;
    taken.swap(actions_);
    return taken;
  }
  std::vector<std::string> TakeLogs() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> taken;
    taken.swap(logs_);
    return taken;
  }
  // Compares whole lines, so the prefix counts: "task GetTarqInfo" does not match a line "refused
  // GetTarqInfo". Each comparison adds 0 or 1.
  std::size_t CountActions(const std::string& action) {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t n = 0;
    for (const auto& a : actions_) n += a == action;
    return n;
  }
  // Null until a listener is added and again after it is removed. This class never calls the
  // listener itself, so task results reach it only when the caller of this method passes them on.
  IZovMachineTaskListener* TaskListener() {
    std::lock_guard<std::mutex> guard(lock_);
    return listener_;
  }
  ZovEventDispatcher& Dispatcher() { return dispatcher_; }
  // Takes lock_, which is not recursive. A method that also needs the lock must call this before
  // taking it, as SetRunFlag and AddTaskListener do, or it would deadlock.
  void Record(const std::string& action) {
    std::lock_guard<std::mutex> guard(lock_);
    actions_.push_back(action);
  }

  void AddEventHandler(IZovEventHandler* handler) override { dispatcher_.AddHandler(handler); }
  void RemoveEventHandler(IZovEventHandler* handler) override { dispatcher_.RemoveHandler(handler); }
  void RaiseEvent(ZovEventId code, ZovEventArgs& args) override {
    // Logged before the hook and the handlers run, so the actions they cause appear after the
    // event that caused them.
    Record("raise " + Describe(code, args));
    if (onRaise) onRaise(code, args);
    if (code == ZovEventId::DatabaseConstructionStarting) {
      // The cast is unchecked: this event code must come with this argument type. The answer is
      // set before the dispatch so that handlers already see it.
      static_cast<ZovDatabaseConstructionStartingEventArgs&>(args).cancel = declineDatabaseQuestion;
    }
    // AutoDisconnectInvoked reaches the handlers even with loopBack off; other events are then
    // only logged.
    if (loopBack || code == ZovEventId::AutoDisconnectInvoked) dispatcher_.DispatchEvent(code, &args);
  }

  void AddDeviceManagerObserver(ZovStateMachine*) override { Record("observe devices"); }
  void RemoveDeviceManagerObserver(ZovStateMachine*) override { Record("stop observing devices"); }
  XpString GetCurrentDeviceId() override { return currentDeviceId; }
  bool IsConnectedDevice(const XpString&) override { return isConnectedDevice; }
  bool IsNetworkConsoleConnected() override { return networkConsoleConnected; }
  bool IsNetworkConsoleHeld() override { return networkConsoleHeld; }

  void CancelAllWork() override {
    Record("cancel all work");
    if (onCancelAllWork) onCancelAllWork();
  }
  // Not recorded: the table tests follow the console's tasks; the real executor's tests look at it.
  void ResumeCancelledWork() override {
    if (onResumeCancelledWork) onResumeCancelledWork();
  }
  void StartLogTrimThread() override { Record("start log trim"); }
  void ShowPinCode(const ZovRegistrationEventArgs& s) override {
    Record("show PIN " + Utf8(s.consoleId) + " " + Utf8(s.pin));
  }
  XpString GetConnectedDeviceName() override {
    std::lock_guard<std::mutex> guard(lock_);
    return connectedName;
  }
  void StartUsageReportIfDue() override { Record("usage report if due"); }
  void SetIdle(bool idle) override { Record(std::string("idle ") + (idle ? "on" : "off")); }
  void SetRegisteringDevice(bool on) override { Record(std::string("registering ") + (on ? "on" : "off")); }
  void SetHandOverOwnerId(const XpString& id) override { Record("owner '" + Utf8(id) + "'"); }
  bool GetRunFlag(ZovRunFlag flag) override {
    std::lock_guard<std::mutex> guard(lock_);
    // The lookup inserts false for a flag that was never set, so even this read can change the map
    // and needs the lock.
    return runFlags[flag];
  }
  void SetRunFlag(ZovRunFlag flag, bool value) override {
    // Indexed by the flag's numeric value, so the order must match the enum and a new flag needs a
    // name here. Index 1 set to true logs "set showSettingsRequested=1".
    static const char* names[] = {"rebuildRequested", "showSettingsRequested", "rebuildAfterSettings",
                                  "connectHintAfterConstruction"};
    Record(std::string("set ") + names[static_cast<int>(flag)] + "=" + (value ? "1" : "0"));
    std::lock_guard<std::mutex> guard(lock_);
    runFlags[flag] = value;
  }
  void IncrementUsageCounter(std::int32_t id) override { Record("count " + std::to_string(id)); }
  void RecordUsageConnection(std::int32_t kind, const XpString& id) override {
    Record("usage connection " + std::to_string(kind) + " " + Utf8(id));
  }

  bool IsWirelessCopyEnabled() override { return wirelessEnabled; }
  bool HasWirelessCopySetting() override { return hasWirelessSetting; }
  void ClearLastAccessSavedataPath() override { Record("clear last save-data path"); }

  void DropAllPausedGetObjects() override { Record("drop paused"); }
  bool GetTarqInfo(ZovMachineTarqInfo& info) override {
    Record("read console information");
    // The read is logged even when it fails, and info is then left untouched.
    if (!hasTarqInfo) return false;
    info = tarqInfo;
    return true;
  }
  void SetCapabilitiesFromFirmwareVersion(std::uint32_t version) override {
    Record("capabilities from " + std::to_string(version));
  }
  XpString GetHandleTableDeviceId() override { return handleTableDeviceId; }

  std::shared_ptr<IZovQueuedTask> EnqueueTask(const ZovMachineTask& task) override {
    const std::string text = Describe(task);
    if (task.type == ZovMachineTaskType::OperGetTarqInfo && refuseInformationTask) {
      Record("refused " + text);
      return nullptr;
    }
    Record("task " + text);
    // The handle's answer is false only for the information task with dropInformationTask set; for
    // other types the first half of the condition is already true.
    return std::make_shared<Task>(task.type != ZovMachineTaskType::OperGetTarqInfo || !dropInformationTask);
  }
  void WaitForTaskProcessorIdle() override { Record("wait task idle"); }
  void AddTaskListener(IZovMachineTaskListener* listener) override {
    Record("add task listener");
    std::lock_guard<std::mutex> guard(lock_);
    listener_ = listener;
  }
  void RemoveTaskListener(IZovMachineTaskListener* listener) override {
    Record("remove task listener");
    std::lock_guard<std::mutex> guard(lock_);
    // Removing a listener that has since been replaced leaves the newer one in place.
    if (listener_ == listener) listener_ = nullptr;
  }

  std::shared_ptr<IZovPostedCommand> PostCommand(const ZovMachineCommand& command) override {
    const std::string text = Describe(command);
    Record("command " + text);
    // The handle keeps a reference to this object and its own copy of the text, so aborting
    // UpdateFolder with flag 1 logs "abort UpdateFolder(1)". It must not be aborted after this
    // object is gone.
    return std::make_shared<Command>(*this, text);
  }
  bool IsDatabaseConstructionPending() override { return constructionPending; }
  void ClearCacheForDatabase() override { Record("clear cache"); }
  XpResult OpenDatabaseAndWait() override {
    Record("open database and wait");
    return openAndWaitResult;
  }
  void EmptyTransferTempFolders() override { Record("empty transfer temp"); }
  void StartFolderWatching() override { Record("start folder watching"); }
  void StopFolderWatching() override { Record("stop folder watching"); }
  void StartVolumeWatch() override { Record("start volume watch"); }
  void StopVolumeWatch() override { Record("stop volume watch"); }
  void StartWirelessCopy() override { Record("start wireless"); }
  void StopNetworkServices() override { Record("stop wireless"); }
  void CancelRegistration(bool timedOut) override {
    Record(timedOut ? "cancel registration 408" : "cancel registration 600");
  }
  bool HasCrashed() override { return crashed; }
  XpString GetCrashedFile() override { return crashedFile; }
  // Messages go to a list of their own, so they do not disturb the sequence that Actions returns.
  void Log(const XpString& message) override {
    std::lock_guard<std::mutex> guard(lock_);
    logs_.push_back(Utf8(message));
  }

  static std::string Describe(const ZovMachineTask& task) {
    switch (task.type) {
      case ZovMachineTaskType::ConnectDevice:
        // An empty path is written as "any": with flag 0 the line reads "Connect(any,0)".
        return "Connect(" + (task.devicePath.IsEmpty() ? std::string("any") : Utf8(task.devicePath)) + "," +
               std::to_string(task.flag) + ")";
      case ZovMachineTaskType::EndEventRecieve:
        return "EndEventRecieve(" + Utf8(task.devicePath) + "," + std::to_string(task.flag) + ")";
      case ZovMachineTaskType::DisconnectDevice:
        return "Disconnect(" + std::to_string(task.flag) +
               (task.lostLink ? ",link " + std::to_string(task.lostLink) : std::string()) + ")";
      case ZovMachineTaskType::OperGetTarqInfo: return "GetTarqInfo";
      case ZovMachineTaskType::OperSendInitiatorInfo: return "SendInitiatorInfo";
      case ZovMachineTaskType::OperGetDeviceCapability: return "GetDeviceCapability";
      case ZovMachineTaskType::OperSendInitiatorCapability: return "SendInitiatorCapability";
      case ZovMachineTaskType::OperSendHostStatus: return "HostStatus(" + std::to_string(task.hostStatus) + ")";
    }
    // Reached only for a value that no case handles.
    return "?";
  }

  static std::string Describe(const ZovMachineCommand& command) {
    switch (command.type) {
      case ZovMachineCommandType::OpenDatabase: return "OpenDatabase";
      case ZovMachineCommandType::UpdateFolder: return "UpdateFolder(" + std::to_string(command.flag) + ")";
      case ZovMachineCommandType::ReconstructDB: return "ReconstructDB";
      case ZovMachineCommandType::ChangeRegistFolder: {
        std::string text = "ChangeRegistFolder(";
        // Only paths that have a value are listed, each followed by a space, so a lone photo path
        // /p gives "ChangeRegistFolder(photo=/p )". A path that is present but empty still shows,
        // as "photo= ", which tells it apart from an absent one.
        if (command.applicationPath.HasValue())
          text += "app=" + Utf8(command.applicationPath.Value().GetString()) + " ";
        if (command.photoPath.HasValue()) text += "photo=" + Utf8(command.photoPath.Value().GetString()) + " ";
        if (command.musicPath.HasValue()) text += "music=" + Utf8(command.musicPath.Value().GetString()) + " ";
        if (command.videoPath.HasValue()) text += "video=" + Utf8(command.videoPath.Value().GetString()) + " ";
        return text + ")";
      }
    }
    return "?";
  }

  static std::string Describe(ZovEventId code, ZovEventArgs& args) {
    std::string text = std::to_string(static_cast<int>(code));
    // The details are chosen by the run-time type of the arguments, not by the event code, and the
    // first matching type wins. Arguments of other types leave just the number; a notification of
    // kind 2 with text x adds " kind 2 'x'".
    if (auto* a = dynamic_cast<ZovShowNotificationEventArgs*>(&args)) {
      text += " kind " + std::to_string(a->kind) + " '" + Utf8(a->text) + "'";
    } else if (auto* a = dynamic_cast<ZovDatabaseConstructionStartingEventArgs*>(&args)) {
      text += " kind " + std::to_string(a->kind);
    } else if (auto* a = dynamic_cast<ZovEventArgsShowSettings*>(&args)) {
      text += " page " + std::to_string(a->page);
    } else if (auto* a = dynamic_cast<ZovEndShowingPINCodeEventArgs*>(&args)) {
      text += " reason " + std::to_string(a->reason);
    }
    return text;
  }

 private:
  class Task : public IZovQueuedTask {
   public:
    explicit Task(bool runs) : runs_(runs) {}
    // Returns at once with the answer fixed at enqueue time, so changing dropInformationTask later
    // does not affect handles already given out.
    bool WaitForCompletion() override { return runs_; }

   private:
    bool runs_;
  };
  class Command : public IZovPostedCommand {
   public:
    Command(FakeMachineServices& owner, std::string text) : owner_(owner), text_(std::move(text)) {}
    void Abort() override { owner_.Record("abort " + text_); }

   private:
    FakeMachineServices& owner_;
    std::string text_;
  };

  // Guards the two lists and the listener pointer, and is also taken where runFlags and
  // connectedName are read or set here. It is not held while a hook or an event handler runs,
  // because those may call back into Record.
  std::mutex lock_;
  std::vector<std::string> actions_;
  std::vector<std::string> logs_;
  // Not owned: the listener has to stay alive until it is removed or no longer used.
  IZovMachineTaskListener* listener_ = nullptr;
  ZovEventDispatcher dispatcher_;
};
