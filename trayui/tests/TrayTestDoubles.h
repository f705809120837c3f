/*
 * Stands in for everything the tray talks to, so tests can steer it and read back what it did.
 * Each fake has plain public fields: some set the answers it gives, others record the calls it
 * received as short strings in order. Events raised on FakeTrayCore go through a real dispatcher,
 * and its device store and log call their observers as they change, on the calling thread and
 * under a lock. ScopedTrayFakes must live for as long as code under test may use the toolkit or
 * the inhibitors, which are reached through global pointers.
 */
#pragma once

// Fakes of the core, the toolkit, the notification area, the dialogs and logind's inhibitors
// for the tray's toolkit-free tests.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IZovTrayCore.h"
#include "IZovTrayDialogs.h"
#include "XpDeviceWatchDog.h"
#include "XpTempLog.h"
#include "XpTextConv.h"
#include "ZovAbstractTrayIcon.h"
#include "ZovConfiguration.h"
#include "ZovEventDispatcher.h"
#include "ZovRegisteredDeviceStore.h"
#include "ZovTrayUtility.h"

inline std::string Utf8(const XpString& text) { return text.ToUtf8(); }

class FakeTrayCore : public IZovTrayCore {
 public:
  IZovEventDispatcher& GetEventDispatcher() override { return dispatcher; }
  void RaiseEvent(ZovEventId code, const ZovEventArgs& args) override {
    // The event is recorded before it is dispatched, so a handler that raises another event adds
    // its code after this one. For arguments of another type the cast gives null and raisedPage
    // keeps its value.
    raised.push_back(static_cast<int>(code));
    if (auto* settings = dynamic_cast<const ZovEventArgsShowSettings*>(&args)) raisedPage = settings->page;
    dispatcher.DispatchEvent(code, &args);
  }
  std::int32_t GetLcid() override { return 1033; }
  bool IsFirstStartOfVersion() override { return firstStart; }
  void ReloadConfiguration() override { calls.push_back("reload"); }
  bool IsProcessingConsoleRequest() override { return busy; }
  bool IsDeviceConnected() override { return connected; }
  XpString GetConnectedDeviceName() override { return deviceName; }
  bool IsDatabaseConstructionPending() override { return pending; }
  void CancelAllWork() override { calls.push_back("cancel"); }
  void ResumeCancelledWork() override { calls.push_back("resume-work"); }
  void SetTransferSuspended(bool suspended) override { calls.push_back(suspended ? "suspend" : "resume"); }
  void CreateStateMachine() override { calls.push_back("create-machine"); }
  void DestroyStateMachine() override { calls.push_back("destroy-machine"); }
  _XpDeviceWatchDog* GetDeviceWatchDog() override { return watchDog; }
  XpResult AddDeviceCallback(IZovWpdWatchDogCallback*) override { return addCallbackResult; }
  XpResult RemoveDeviceCallback(IZovWpdWatchDogCallback*) override { return 0; }
  void QueueRebuild(std::function<void(XpResult)> finished) override {
    calls.push_back("rebuild");
    std::lock_guard<std::mutex> hold(logLock);
    // Nothing is rebuilt: the callback waits until the test calls FinishRebuild or DropRebuild. A
    // second request replaces the first.
    rebuildFinished = std::move(finished);
  }
  // Ends the queued rebuild with a result; false when none is queued.
  bool FinishRebuild(XpResult result) {
    std::function<void(XpResult)> finished;
    {
      std::lock_guard<std::mutex> hold(logLock);
      // The callback is taken out under the lock but called after its release, because it may log
      // a line or queue another rebuild, and logLock is not recursive. The member is cleared
      // explicitly since a moved-from function need not be empty.
      finished = std::move(rebuildFinished);
      rebuildFinished = nullptr;
    }
    if (!finished) return false;
    finished(result);
    return true;
  }
  // Drops the queued rebuild without running it.
  void DropRebuild() {
    std::lock_guard<std::mutex> hold(logLock);
    rebuildFinished = nullptr;
  }
  bool HasRebuild() {
    std::lock_guard<std::mutex> hold(logLock);
    return rebuildFinished != nullptr;
  }
  void StartFolderWatching() override { calls.push_back("watch"); }
  void StopFolderWatching() override { calls.push_back("unwatch"); }
  void StopVolumeWatch() override { calls.push_back("unwatch-volumes"); }
  XpResult RegisterAccountFolders() override {
    calls.push_back("account-folders");
    return 0;
  }
  bool TakeConnectionGuideFlag() override {
    // Reading the flag clears it, so a second call answers false until a test sets it again.
    const bool was = connectionGuide;
    connectionGuide = false;
    return was;
  }
  bool GetPinTargetDeviceClass(std::int32_t& deviceClass) override {
    // The class is written even when the answer is false; callers must go by the return value.
    deviceClass = pinTargetClass;
    return pinTargetKnown;
  }
  void IncrementUsageCounter(std::int32_t id) override { counters.push_back(id); }
  void EnsureWatcherRunning() override { calls.push_back("watcher"); }
  // Adds to the log without telling the listener, unlike LogLine.
  void AppendLogLine(const XpString& line) override {
    std::lock_guard<std::mutex> hold(logLock);
    log.push_back(Utf8(line));
  }

  // The dialogs and the network page.
  XpString GetVersion() override { return u"1.2.0.0"; }
  void CancelPinCodeDisplay() override {
    calls.push_back("cancel-pin");
    // The end event is dispatched before this returns, so its handlers run inside the caller's
    // cancel.
    RaiseEvent(ZovEventId::EndShowingPINCode, ZovEndShowingPINCodeEventArgs(2));
  }
  bool IsWirelessCopyEnabled() override { return wirelessEnabled; }
  void SaveWirelessCopySetting() override {
    calls.push_back(std::string("save-wireless ") + (wirelessEnabled ? "1" : "0"));
  }
  bool IsConnectedByWiFi() override { return connectedByWiFi; }
  bool IsConnectedDevice(const XpString& deviceId) override {
    // With no device connected the id is empty, and the first test keeps an empty deviceId from
    // matching it.
    return !connectedId.IsEmpty() && connectedId == deviceId;
  }
  bool GetConnectedDeviceId(XpString& deviceId) override {
    deviceId = connectedId;
    return !connectedId.IsEmpty();
  }
  bool GetDiscoveredDeviceClass(const XpString& deviceId, std::int32_t& deviceClass) override {
    const auto found = discoveredClasses.find(Utf8(deviceId));
    if (found == discoveredClasses.end()) return false;
    deviceClass = found->second;
    return true;
  }
  bool ArePortsAvailable() override {
    calls.push_back("ports");
    return portsAvailable;
  }
  XpResult ListRegisteredDevices(std::vector<XpSharedPtr<ZovMtpDeviceInfo>>& devices) override {
    std::lock_guard<std::recursive_mutex> hold(storeLock);
    if (listFails) return 0x8000;
    // Each record is copied, so the caller can keep the results after the lock is released and
    // later changes to the store do not touch them. The records are appended; what the vector
    // already held stays.
    for (const ZovMtpDeviceInfo& device : registered)
      devices.push_back(XpSharedPtr<ZovMtpDeviceInfo>(new ZovMtpDeviceInfo(device)));
    return 0;
  }
  // Looks up by info.id and overwrites the whole of info with the record. When the id is unknown,
  // or unreadable is set, info is left as it was and 0x8000 is returned.
  XpResult FindRegisteredDevice(ZovMtpDeviceInfo& info) override {
    std::lock_guard<std::recursive_mutex> hold(storeLock);
    for (const ZovMtpDeviceInfo& device : registered)
      if (device.id == info.id && !unreadable) {
        info = device;
        return 0;
      }
    return 0x8000;
  }
  // As the store does: the record goes, then the observers hear of it under the store's lock.
  XpResult UnregisterDevice(const XpString& deviceId) override {
    // Noted before the lookup, so a request for an unknown id is recorded too, though it returns
    // 0x8000 and no observer hears of it.
    calls.push_back("unregister " + Utf8(deviceId));
    std::lock_guard<std::recursive_mutex> hold(storeLock);
    const auto before = registered.size();
    std::erase_if(registered, [&](const ZovMtpDeviceInfo& device) { return device.id == deviceId; });
    if (registered.size() == before) return 0x8000;
    for (IZovMtpDeviceManagerCallback* observer : observers) observer->OnRegisteredDeviceRemoved(deviceId);
    return 0;
  }
  // A registration from any thread, told to the observers under the store's lock.
  void RegisterDevice(const ZovMtpDeviceInfo& device) {
    std::lock_guard<std::recursive_mutex> hold(storeLock);
    registered.push_back(device);
    // An observer may read the store from inside this notice but must not add or remove observers:
    // the recursive lock would let it through, and the change would invalidate this loop.
    for (IZovMtpDeviceManagerCallback* observer : observers) observer->OnDeviceRegistered(device.id);
  }
  void AddRegisteredDeviceCallback(IZovMtpDeviceManagerCallback* observer) override {
    std::lock_guard<std::recursive_mutex> hold(storeLock);
    observers.push_back(observer);
  }
  // Taking the lock waits for a notice under way on another thread. Once this has returned, the
  // observer is not called again and can be destroyed.
  void RemoveRegisteredDeviceCallback(IZovMtpDeviceManagerCallback* observer) override {
    std::lock_guard<std::recursive_mutex> hold(storeLock);
    std::erase(observers, observer);
  }
  std::size_t ObserverCount() {
    std::lock_guard<std::recursive_mutex> hold(storeLock);
    return observers.size();
  }
  XpResult ReadLastLogLines(std::vector<XpString>& lines) override {
    std::lock_guard<std::mutex> hold(logLock);
    if (logUnreadable) return 0x810D;
    // Gives the index of the first line to return. The comparison keeps the unsigned subtraction
    // from wrapping when the log is shorter than the limit. With a limit of 20, a log of 22 lines
    // starts at index 2, its third line.
    const std::size_t first = log.size() > XpTempLog::kKeptLines ? log.size() - XpTempLog::kKeptLines : 0;
    for (std::size_t i = first; i < log.size(); ++i) lines.push_back(XpUtf8ToString(log[i].c_str()));
    return 0;
  }
  // Appends as the log does: the listener hears of the line under the log's lock.
  void LogLine(const std::string& line) {
    std::lock_guard<std::mutex> hold(logLock);
    log.push_back(line);
    // The listener runs with logLock held, so it must not read the log or change the listener from
    // inside this call: the mutex is not recursive and the thread would block on itself.
    if (logListener) logListener->OnLogMessage(std::make_unique<XpString>(XpUtf8ToString(line.c_str())));
  }
  void SetLogListener(IZofLoggerCallback* listener) override {
    // Waits for a line being delivered on another thread, so a listener that has been replaced is
    // no longer in use when this returns.
    std::lock_guard<std::mutex> hold(logLock);
    logListener = listener;
  }

  ZovEventDispatcher dispatcher;
  std::vector<int> raised;
  // A value of -1 means that no settings event has been raised.
  std::int32_t raisedPage = -1;
  std::vector<std::string> calls;
  std::vector<std::int32_t> counters;
  // Guards the log, its listener and the queued rebuild.
  std::mutex logLock;
  std::vector<std::string> log;
  std::function<void(XpResult)> rebuildFinished;
  _XpDeviceWatchDog* watchDog = nullptr;
  XpResult addCallbackResult = 0;
  bool firstStart = false;
  // These flags are atomic so that a test can change them while another thread reads them.
  std::atomic<bool> busy{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> pending{false};
  bool connectionGuide = false;
  bool pinTargetKnown = false;
  std::int32_t pinTargetClass = 0;
  XpString deviceName;

  // The settings sheet: a real configuration (made on first use, inside the test's home), and
  // the application's flags.
  ZovConfiguration& GetConfiguration() override {
    if (!configuration) configuration = std::make_unique<ZovConfiguration>(&dispatcher);
    return *configuration;
  }
  XpResult CommitConfiguration(bool postEvent) override {
    calls.push_back(postEvent ? "commit-config notify" : "commit-config quiet");
    // A real commit: it makes the configuration if nobody has asked for it yet, and its result is
    // passed on.
    return GetConfiguration().CommitChanges(postEvent);
  }
  bool CanModifyDatabaseSettings() override { return canModifySettings; }
  bool IsSessionActive() override { return sessionActive; }
  bool IsRebuildPending() override { return rebuildPending; }
  // Declared after the dispatcher whose address it is given, so it is destroyed first.
  std::unique_ptr<ZovConfiguration> configuration;
  bool canModifySettings = true;
  bool sessionActive = false;
  bool rebuildPending = false;
  bool wirelessEnabled = false;
  bool connectedByWiFi = false;
  XpString connectedId;
  std::map<std::string, std::int32_t> discoveredClasses;
  bool portsAvailable = true;
  // Recursive because observers are called with it held and may ask for the device list on the
  // same thread.
  std::recursive_mutex storeLock;
  std::vector<ZovMtpDeviceInfo> registered;
  std::vector<IZovMtpDeviceManagerCallback*> observers;
  bool listFails = false;
  bool unreadable = false;
  bool logUnreadable = false;
  IZofLoggerCallback* logListener = nullptr;
};

class FakeIconHost : public IZovNotifyIconHost {
 public:
  bool AddIcon(std::int32_t iconId, const XpString& tooltip) override {
    log.push_back("add " + std::to_string(iconId));
    tooltipShown = Utf8(tooltip);
    // Makes the first addFailures attempts fail: with 2, the first and second calls return false
    // and the third shows the icon. The attempt and its tooltip are recorded either way.
    if (addFailures > 0) {
      --addFailures;
      return false;
    }
    shown = true;
    icon = iconId;
    return true;
  }
  bool ModifyIcon(std::int32_t iconId) override {
    log.push_back("modify " + std::to_string(iconId));
    // Without an icon on show this fails and keeps the old id, though the attempt is logged.
    if (!shown) return false;
    icon = iconId;
    return true;
  }
  bool SetTooltip(const XpString& tooltip) override {
    tooltipShown = Utf8(tooltip);
    return shown;
  }
  void DeleteIcon() override {
    log.push_back("delete");
    shown = false;
  }
  void SetMenu(const ZovTrayMenu& value) override { menu = value; }
  // No time passes here: timers maps each running timer to its interval, and setting one again
  // replaces the interval.
  void SetTimer(std::uint32_t id, std::uint32_t milliseconds) override { timers[id] = milliseconds; }
  void KillTimer(std::uint32_t id) override { timers.erase(id); }

  std::vector<std::string> log;
  std::map<std::uint32_t, std::uint32_t> timers;
  ZovTrayMenu menu;
  std::string tooltipShown;
  std::int32_t icon = 0;
  int addFailures = 0;
  bool shown = false;
};

class FakeDialogs : public IZovTrayDialogs {
 public:
  // The comma operator records the call first and then yields the answer.
  bool CreateProgressDialog() override { return Note("progress-create"), true; }
  void DestroyProgressDialog() override { Note("progress-destroy"); }
  void PostToProgressDialog(std::uint32_t message, std::int32_t value, const XpString& text) override {
    Note("progress " + std::to_string(message) + " " + std::to_string(value) + " " + Utf8(text));
  }
  bool CreateAboutDialog() override { return Note("about-create"), true; }
  void DestroyAboutDialog() override { Note("about-destroy"); }
  void ShowAboutDialog() override { Note("about"); }
  void ShowPinCodeDialog(const XpString& label, const XpString& pin) override {
    Note("pin " + Utf8(label) + " " + Utf8(pin));
  }
  void ClosePinCodeDialog() override { Note("pin-close"); }
  int RunConnectionGuide() override { return Note("guide"), guideAnswer; }
  int RunWirelessIntroduction() override { return Note("introduction"), introductionAnswer; }
  bool HasSettingsWindow() override { return settingsOpen; }
  void ShowSettings(std::int32_t page) override { Note("settings " + std::to_string(page)); }
  void ActivateSettings() override { Note("settings-front"); }
  void RefreshSettings() override { Note("settings-refresh"); }
  void ActivateProgramWindow() override { Note("program-front"); }

  void Note(const std::string& what) { log.push_back(what); }
  std::vector<std::string> log;
  bool settingsOpen = false;
  int guideAnswer = 2;
  int introductionAnswer = 2;
};

// Answers boxes from a script (the closing answer when it runs dry) and records them.
class FakeToolkit : public IZovTrayToolkit {
 public:
  bool CanShowWindows() override { return canShow; }
  int ShowMessageBox(const ZovMessageBoxRequest& request) override {
    // Boxes can be raised on several threads, and the lock lets each take its own answer from the
    // front of the script.
    std::lock_guard<std::mutex> hold(lock);
    boxes.push_back(request);
    if (answers.empty()) return request.closeAnswer;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void ForceForegroundWindow(ZovWindow) override {}

  std::mutex lock;
  bool canShow = true;
  std::deque<int> answers;
  std::vector<ZovMessageBoxRequest> boxes;
};

class FakeInhibitors : public IZovInhibitorSource {
 public:
  struct Lock : IZovInhibitLock {
    // The parameter has been moved into the member of the same name, so the body must say
    // this->what; the bare name would mean the emptied parameter.
    Lock(FakeInhibitors& owner, std::string what) : owner(owner), what(std::move(what)) { ++owner.held[this->what]; }
    // The count goes down but its entry stays in the map at 0. The source must outlive its locks,
    // which refer back to it.
    ~Lock() override { --owner.held[what]; }
    FakeInhibitors& owner;
    std::string what;
  };
  std::unique_ptr<IZovInhibitLock> Take(const std::string& what, const XpString& why,
                                        const std::string& mode) override {
    // Keeps every request as "what|why|mode", even after its lock has gone; held tells which are
    // in force now.
    taken.push_back(what + "|" + Utf8(why) + "|" + mode);
    return std::make_unique<Lock>(*this, what);
  }
  std::vector<std::string> taken;
  std::map<std::string, int> held;
};

// Installs the fake toolkit and inhibitors for a test's lifetime.
struct ScopedTrayFakes {
  ScopedTrayFakes() {
    ZovSetTrayToolkit(&toolkit);
    ZovSetInhibitorSource(&inhibitors);
    // The thread that builds this object becomes the interface thread.
    ZovSetUiThread(std::this_thread::get_id());
  }
  ~ScopedTrayFakes() {
    // The destructor's body runs before the members are destroyed, so the global pointers are
    // cleared while the fakes still exist. They are set to null, not to earlier values, so two of
    // these objects must not overlap.
    ZovSetTrayToolkit(nullptr);
    ZovSetInhibitorSource(nullptr);
  }
  FakeToolkit toolkit;
  FakeInhibitors inhibitors;
};
