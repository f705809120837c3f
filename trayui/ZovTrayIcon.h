#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IZovTrayCore.h"
#include "IZovTrayDialogs.h"
#include "Process.h"
#include "ZovAbstractTrayIcon.h"
#include "ZovChildReaper.h"
#include "ZovCommunicationLock.h"
#include "ZovEventDispatcher.h"
#include "ZovTrayUtility.h"
#include "ZovWpdWatchDog.h"

// Private messages of the hidden window.
constexpr std::uint32_t TrayMsgCreateStateMachine = 32769;
constexpr std::uint32_t TrayMsgShowMessageBox = 32770;
constexpr std::uint32_t TrayMsgShowConnected = 32771;
constexpr std::uint32_t TrayMsgShowDisconnected = 32772;
constexpr std::uint32_t TrayMsgShowNotice = 32773;
constexpr std::uint32_t TrayMsgShowProgress = 32775;
constexpr std::uint32_t TrayMsgUpdateProgress = 32776;
constexpr std::uint32_t TrayMsgHideProgress = 32777;
constexpr std::uint32_t TrayMsgDatabaseConstructed = 32780;
constexpr std::uint32_t TrayMsgLaunchUpdater = 32781;
constexpr std::uint32_t TrayMsgQueryBusy = 32782;
constexpr std::uint32_t TrayMsgShowSettings = 32783;
constexpr std::uint32_t TrayMsgRebuildDatabase = 32784;
constexpr std::uint32_t TrayMsgQueryDeviceConnected = 32785;
constexpr std::uint32_t TrayMsgShowPinCode = 32786;
constexpr std::uint32_t TrayMsgEndPinCode = 32787;
constexpr std::uint32_t TrayMsgIgnored = 32788;
constexpr std::uint32_t TrayMsgPortsUnavailable = 32790;
constexpr std::uint32_t TrayMsgShowWirelessIntroduction = 32791;
constexpr std::uint32_t TrayMsgRefreshSettings = 32792;

// Menu commands.
constexpr std::uint32_t ID_TRAY_SETTINGS = 32820;
constexpr std::uint32_t ID_TRAY_VERSION_INFORMATION = 32821;
constexpr std::uint32_t ID_TRAY_EXIT = 32822;

// Negotiation results the tray looks at.
constexpr XpResult kNegotiationCancelled = 0xE203;
constexpr XpResult kNegotiationTwoConsoles = 0xE30B;

// A request of another instance as the hidden window receives it: the payload of the message,
// answered once the window has handled it (a rebuild: once the rebuild has ended).
struct ZovTrayRequest {
  std::function<void(std::int64_t)> answer;
};

// A notice's arguments, copied for the window.
struct ZovTrayNoticeArgs {
  std::int32_t kind;
  XpString name;
};

// The updater's options: one argument per option. A version that holds anything but digits and
// "." counts as unknown, so a console's text can never add an option.
std::vector<std::string> ZovBuildUpdaterArguments(const XpString& pcVersion, const XpString& consoleVersion,
                                                  bool force);
bool ZovIsPlainVersionText(const XpString& version);
// Starts the updater (no shell); 0 and the pid, or an errno. Nothing is awaited.
int ZovLaunchUpdaterProcess(const std::string& program, const XpString& pcVersion, const XpString& consoleVersion,
                            bool force, pid_t* pid);

// The program's notification-area icon and its hidden window: the user-interface hub. It turns
// application events into posted messages (or answers them on the raising thread), shows
// notices, the menu and the boxes, keeps the system awake while a console is connected or the
// database is built, holds the communication lock around console sessions and answers the
// requests of other instances. All but HandleEvent and the device callbacks run on the
// user-interface thread.
class ZovTrayIcon : public ZovAbstractTrayIcon, public IZovEventHandler, public IZovWpdWatchDogCallback {
 public:
  static constexpr std::chrono::milliseconds kCommunicationWait{30000};
  static constexpr std::uint32_t kNoticeMs = 15000;
  static constexpr std::uint32_t kPinNoticeMs = 30000;

  // Everything not owned; all outlive the icon. Registers with the event dispatcher.
  ZovTrayIcon(IZovNotifyIconHost& host, IZovTrayCore& core, IZovTrayDialogs& dialogs,
              ZovCommunicationLock* communicationLock);
  ~ZovTrayIcon() override;

  // 0, or the device watchdog's error (no state machine is created then).
  XpResult Start();
  XpResult Stop();

  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override;
  void OnDeviceArrived(const XpString& device) override;
  void OnDeviceRemoved(const XpString& device) override;

  // The updater program started for event 5; by default QLNDownloader beside the program.
  void SetUpdaterPathForTesting(const std::string& path) { updaterPath_ = path; }
  // Whether the own session is active (another user at the seat: device changes are dropped).
  bool IsSessionActive() const { return sessionActive_; }

  std::int32_t GetKeepAwakeCount() const { return keepAwakeCount_; }
  bool IsKeepAwakeHeld() const { return keepAwakeTaken_; }
  bool IsPinDialogOpen() const { return pinDialogOpen_; }
  // Started programs (the updater) not yet collected.
  std::size_t GetUncollectedChildCount() { return children_.GetPendingCount(); }

  void UpdateTooltip(bool building);
  void ShowNotice(const XpString& text);
  void ShowSettings(std::int32_t page);
  int ShowConnectionGuide();
  int ShowWirelessIntroduction();
  void AcquireKeepAwake();
  void ReleaseKeepAwake();
  bool ConfirmExit(bool busy);

 protected:
  bool PreFilterMessage(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam) override;
  std::intptr_t WindowProc(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam,
                           const std::shared_ptr<void>& payload) override;
  void OnCommand(std::uint32_t command) override;
  void OnSessionDisconnect() override;
  void OnSessionConnect() override;
  bool OnQueryEndSession() override;
  void OnEndSession(std::intptr_t lParam) override;
  void OnSuspend() override;
  void OnResume() override;
  void OnInitMenu(ZovTrayMenu& menu) override;
  void OnQuit() override;
  std::intptr_t OnClose() override;
  bool OnContextMenu(ZovTrayMenu& menu) override;
  void OnSelect() override;
  ZovTrayMenu LoadPopupMenu() override;
  void OnWatcherCheck() override;
  void OnForeignSessionsSeen() override;
  void MarkDeactivated() override;

 private:
  std::intptr_t HandlePrivateMessage(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam,
                                     const std::shared_ptr<void>& payload);
  void Deactivate();
  void ShowConnectedNotice(const XpString& name);
  void ShowDisconnectedNotice(const XpString& name);
  void ShowPinCode(const ZovShowPINCodeEventArgs& args);
  void ClosePinCode(std::int32_t reason);
  void Rebuild(const std::shared_ptr<void>& payload);
  void LaunchUpdater(const ZovEventArgsLaunchAutoUpdater& args);
  void ReleaseCommunicationLock();

  IZovTrayCore& core_;
  IZovTrayDialogs& dialogs_;
  ZovCommunicationLock* communicationLock_;
  std::string updaterPath_;
  std::unique_ptr<IZovInhibitLock> keepAwake_;
  bool keepAwakeTaken_ = false;
  std::int32_t keepAwakeCount_ = 0;
  bool stateMachineCreated_ = false;
  bool pinDialogOpen_ = false;
  // Held while a modal dialog of the tray is open.
  bool modalOpen_ = false;
  bool sessionActive_ = true;
  bool registered_ = false;
  ZovChildReaper children_;
  // The updater started last, until it has ended.
  qln::ProcessHandle updater_;
};
