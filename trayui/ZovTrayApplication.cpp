#include "ZovTrayApplication.h"

#include <unistd.h>

#include <thread>

#include "LocalEndpoint.h"
#include "Process.h"
#include "ZovConfiguration.h"
#include "ZovTrayIcon.h"
#include "ZovTraySession.h"
#include "ZovTrayStrings.h"
#include "ZovTrayUtility.h"

namespace {

// The fixed warning about a conflicting program, the same in every language.
constexpr const char16_t* kConflictText =
    u"A program that cannot be run at the same time as \"Quillon\" is running. Close the program and then start "
    u"\"Quillon\".";

// Posts another instance's request to the hidden window; a request the window can no longer
// take is dropped, which the requester reads as end of file.
void ForwardRequest(ZovTrayIcon& icon, std::uint32_t request, std::shared_ptr<qln::LocalEndpointReply> reply) {
  std::uint32_t message = 0;
  switch (request) {
    case TrayMsgQueryBusy:
    case TrayMsgShowSettings:
    case TrayMsgRebuildDatabase:
    case TrayMsgQueryDeviceConnected:
    case XP_WM_CLOSE: message = request; break;
    default: return;
  }
  auto payload = std::make_shared<ZovTrayRequest>();
  payload->answer = [reply](std::int64_t answer) { reply->Send(answer); };
  icon.PostMessage(message, 0, 0, payload);
}

}  // namespace

int ZovRunPlainMessageLoop(ZovTrayIcon& icon) {
  XpDeviceWindow& window = *icon.GetWindow();
  XpDeviceMessage message;
  while (window.GetMessage(message)) window.Dispatch(message);
  return 0;
}

ZovTrayApplication::ZovTrayApplication(ZovTrayNames names)
    : names_(std::move(names)),
      sleep_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      exitWait_(kExitWait) {}

std::int32_t ZovTrayApplication::Execute(const ZovCommandLine& line, const std::function<std::int32_t()>& run) {
  if (line.exitRequest) return RequestExit(line.exitWithQuestion) != 0 ? kExitDeclinedCode : 0;
  if (line.forceRebuild) {
    RequestRebuild();
    return 0;
  }
  if (line.checkDeviceConnection) {
    bool found = false;
    bool connected = false;
    QueryDeviceConnection(found, connected);
    if (!found) return -1;
    return connected ? 0 : 1;
  }
  return run ? run() : 0;
}

XpResult ZovTrayApplication::RequestExit(bool askUser) {
  pid_t pid = 0;
  if (!qln::LocalEndpointProbe(names_.endpoint, &pid)) return 0;
  qln::ProcessHandle process;
  // An instance served from this very process (tests) has no end to wait for.
  if (pid > 0 && pid != getpid()) process.Open(pid);
  const qln::LocalEndpointAnswer busy = qln::LocalEndpointRequest(names_.endpoint, TrayMsgQueryBusy, kRequestWait);
  const bool isBusy = busy.error == 0 && busy.value == 1;
  if (askUser || isBusy) {
    const std::int32_t text = isBusy ? IDS_EXIT_QUESTION_BUSY : IDS_EXIT_QUESTION;
    const std::uint32_t style = MB_YESNO | MB_DEFBUTTON2 | (isBusy ? MB_ICONWARNING : MB_ICONINFORMATION);
    // No installer window exists to own the box here.
    if (ZovMessageBox(nullptr, ZovLoadString(text), ZovLoadString(IDS_APP_NAME), style) != IDYES) return kExitDeclined;
  }
  qln::LocalEndpointRequest(names_.endpoint, XP_WM_CLOSE, kRequestWait);
  // Done only when the instance has gone: a caller (an installer) goes on to replace its files.
  const auto deadline = std::chrono::steady_clock::now() + exitWait_;
  if (process.IsOpen() && !process.Wait(exitWait_)) return kExitTimedOut;
  while (qln::LocalEndpointProbe(names_.endpoint)) {
    if (std::chrono::steady_clock::now() >= deadline) return kExitTimedOut;
    std::this_thread::sleep_for(kEndpointPollInterval);
  }
  return 0;
}

void ZovTrayApplication::RequestRebuild() {
  // Answered when the rebuild command has ended, however it ended; the connection's end (the
  // instance gone) ends the wait too.
  qln::LocalEndpointRequest(names_.endpoint, TrayMsgRebuildDatabase, std::chrono::milliseconds(-1));
}

void ZovTrayApplication::QueryDeviceConnection(bool& found, bool& connected) {
  const qln::LocalEndpointAnswer answer =
      qln::LocalEndpointRequest(names_.endpoint, TrayMsgQueryDeviceConnected, kRequestWait);
  found = answer.error == 0;
  connected = found && answer.value != 0;
}

void ZovTrayApplication::RequestShowSettings() {
  if (!ZovIsWindows8OrLater()) return;
  qln::LocalEndpointRequest(names_.endpoint, TrayMsgShowSettings, kRequestWait);
}

bool ZovTrayApplication::WaitForInstaller() {
  if (!qln::IsNamedLockHeld(names_.installerLock)) return false;
  for (std::int32_t check = 0; check < kInstallerChecks; ++check) {
    sleep_(kInstallerCheckInterval);
    if (!qln::IsNamedLockHeld(names_.installerLock)) return false;
  }
  return true;
}

bool ZovTrayApplication::IsConflictLockHeld(const std::string& name, qln::NamedLock& handle) {
  // A lock that cannot even be opened belongs to someone this user cannot reach.
  if (handle.Open(name) != 0) return true;
  if (!handle.TryLock()) return true;
  handle.Unlock();
  return false;
}

bool ZovTrayApplication::PostClose() {
  std::lock_guard<std::mutex> hold(windowLock_);
  return window_ && window_->Post(XP_WM_CLOSE);
}

std::int32_t ZovTrayApplication::Run(IZovTrayCore& core, IZovTrayRunHost& host, bool commandLineEmpty) {
  if (WaitForInstaller()) return 0;
  qln::NamedLock globalConflict;
  qln::NamedLock localConflict;
  if (IsConflictLockHeld(names_.globalConflictLock, globalConflict) ||
      IsConflictLockHeld(names_.localConflictLock, localConflict)) {
    ZovMessageBox(nullptr, XpString(kConflictText), ZovLoadString(IDS_APP_NAME), MB_OK | MB_ICONWARNING);
    return 0;
  }
  qln::NamedLock single;
  if (single.Open(names_.singleInstanceLock) != 0 || !single.TryLock()) {
    if (commandLineEmpty) RequestShowSettings();
    return 0;
  }

  ZovCommunicationLock communicationLock(names_.communicationLock);
  std::int32_t quitCode = 0;
  {
    ZovTrayIcon icon(host.GetIconHost(), core, host.GetDialogs(), &communicationLock);
    icon_ = &icon;
    {
      std::lock_guard<std::mutex> hold(windowLock_);
      window_ = icon.GetWindow();
    }
    // Only the holder of the single-instance lock binds the endpoint.
    qln::LocalEndpointServer endpoint;
    endpoint.Bind(names_.endpoint, [&icon](std::uint32_t request, std::shared_ptr<qln::LocalEndpointReply> reply) {
      ForwardRequest(icon, request, std::move(reply));
    });
    icon.ShowIcon();
    if (core.IsFirstStartOfVersion())
      icon.ShowNotification(ZovLoadString(IDS_APP_NAME), ZovLoadString(IDS_STARTED), ZovTrayIcon::kNoticeMs);
    ZovTraySession session(icon);
    session.Start();
    if (icon.Start() == 0) {
      // The offer of the network service, as a window of its own: a desktop without a
      // notification area shows it too. Answered once, it is not made again.
      if (!core.GetConfiguration().HasWirelessCopySetting()) icon.PostMessage(TrayMsgShowWirelessIntroduction);
      quitCode = host.RunMessageLoop(icon);
    }
    communicationLock.AbandonWaits();
    session.Stop();
    endpoint.Close();
    icon.Stop();
    icon.RemoveIcon();
    icon_ = nullptr;
    std::lock_guard<std::mutex> hold(windowLock_);
    window_.reset();
  }
  return quitCode;
}
