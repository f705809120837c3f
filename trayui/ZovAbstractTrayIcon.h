#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "XpDeviceWatchDog.h"
#include "XpString.h"

// Messages of the hidden window, with the values the rest of the system knows them by.
constexpr std::uint32_t WM_NULL = 0x0000;
constexpr std::uint32_t WM_QUERYENDSESSION = 0x0011;
constexpr std::uint32_t WM_ENDSESSION = 0x0016;
constexpr std::uint32_t WM_CONTEXTMENU = 0x007B;
constexpr std::uint32_t WM_COMMAND = 0x0111;
constexpr std::uint32_t WM_TIMER = 0x0113;
constexpr std::uint32_t WM_LBUTTONDBLCLK = 0x0203;
constexpr std::uint32_t WM_RBUTTONDBLCLK = 0x0206;
constexpr std::uint32_t WM_POWERBROADCAST = 0x0218;
constexpr std::uint32_t WM_WTSSESSION_CHANGE = 0x02B1;
constexpr std::uint32_t NIN_SELECT = 0x0400;
constexpr std::uint32_t NIN_KEYSELECT = 0x0401;
constexpr std::uint32_t NIN_BALLOONUSERCLICK = 0x0405;
constexpr std::uint32_t PBT_APMSUSPEND = 4;
constexpr std::uint32_t PBT_APMRESUMESUSPEND = 7;
constexpr std::uint32_t WTS_CONSOLE_CONNECT = 1;
constexpr std::uint32_t WTS_CONSOLE_DISCONNECT = 2;
constexpr std::uint32_t WTS_REMOTE_CONNECT = 3;
constexpr std::uint32_t WTS_REMOTE_DISCONNECT = 4;

// The icon's callback message (its lParam the mouse or key message).
constexpr std::uint32_t TrayCallbackMessage = 0x0401;
// The two registered messages: "TaskbarCreated" (a notification area got an owner) and the
// program's own "{82887766-13FA-4000-8773-26719ADEF07E}".
constexpr std::uint32_t TrayMsgTaskbarCreated = 0xC0F0;
constexpr std::uint32_t TrayMsgWatcherCheck = 0xC0F1;
// Sent by the toolkit when the icon's menu is about to open; the payload is the menu to fill.
constexpr std::uint32_t TrayMsgMenuOpening = 0xC0F2;

// Timers of the hidden window.
constexpr std::uint32_t kTrayAnimationTimer = 1024;
constexpr std::uint32_t kTrayAddIconTimer = 1025;

// The icon's window class, the name other instances find the running one by.
constexpr const char* kTrayWindowClass = "OmbrixTrayIconDummyWnd";

// Icon ids: 1 idle, 502..508 the frames of the connected animation.
constexpr std::int32_t kTrayIdleIcon = 1;

// The icon's popup menu as the toolkit shows it.
struct ZovTrayMenuItem {
  std::uint32_t command = 0;
  XpString text;
  bool enabled = true;
  bool isDefault = false;
};
struct ZovTrayMenu {
  std::vector<ZovTrayMenuItem> items;
  ZovTrayMenuItem* Find(std::uint32_t command);
};

struct ZovAnimationFrame {
  std::int32_t iconId;
  std::uint32_t durationMs;
};

// The notification area as the toolkit offers it, used on the user-interface thread.
class IZovNotifyIconHost {
 public:
  virtual ~IZovNotifyIconHost() = default;
  // NIM_ADD: false when no notification area takes it now.
  virtual bool AddIcon(std::int32_t iconId, const XpString& tooltip) = 0;
  // NIM_MODIFY of the icon.
  virtual bool ModifyIcon(std::int32_t iconId) = 0;
  virtual bool SetTooltip(const XpString& tooltip) = 0;
  virtual void DeleteIcon() = 0;
  // The menu the notification area shows for the icon.
  virtual void SetMenu(const ZovTrayMenu& menu) = 0;
  // Timers post WM_TIMER with the id to the hidden window until killed.
  virtual void SetTimer(std::uint32_t id, std::uint32_t milliseconds) = 0;
  virtual void KillTimer(std::uint32_t id) = 0;
};

// A notification-area icon with its own hidden window (an XpDeviceWindow that the toolkit pumps
// on the user-interface thread). The window's messages become virtual operations that do
// nothing here; the program's icon derives from it. Bound to the user-interface thread.
class ZovAbstractTrayIcon {
 public:
  // Icon states: the last notify-icon command issued.
  static constexpr std::int32_t kIconAdded = 0;
  static constexpr std::int32_t kIconModified = 1;
  static constexpr std::int32_t kIconDeleted = 2;
  // Attempts of one add, each an add and a modify.
  static constexpr std::int32_t kAddAttempts = 10;
  static constexpr std::uint32_t kAddRetryShortMs = 500;
  static constexpr std::uint32_t kAddRetryLongMs = 5000;

  // host: not owned, outlives the icon. The hidden window exists once the constructor returns.
  ZovAbstractTrayIcon(IZovNotifyIconHost& host, std::int32_t idleIcon);
  virtual ~ZovAbstractTrayIcon();
  ZovAbstractTrayIcon(const ZovAbstractTrayIcon&) = delete;
  ZovAbstractTrayIcon& operator=(const ZovAbstractTrayIcon&) = delete;

  const std::shared_ptr<XpDeviceWindow>& GetWindow() const { return window_; }

  void ShowIcon();
  void AddIcon();
  void RemoveIcon();
  void SetIcon(std::int32_t iconId);
  void ShowNotification(const XpString& title, const XpString& text, std::uint32_t timeMs);
  void SetAnimationFrames(const std::vector<ZovAnimationFrame>& frames);
  void StartAnimation();
  // Lets the next tick end the animation and shows the idle icon at once.
  void StopAnimation();

  std::int32_t GetIconState() const { return iconState_; }
  std::int32_t GetCurrentFrame() const { return currentFrame_; }
  std::int32_t GetStopFrame() const { return stopFrame_; }
  bool IsAddPending() const { return addAttemptsLeft_ > 0; }
  const XpString& GetTooltip() const { return tooltip_; }
  void SetDefaultCommand(std::uint32_t command) { defaultCommand_ = command; }
  std::uint32_t GetDefaultCommand() const { return defaultCommand_; }
  // Lets the waits between add attempts pass at once, in every icon of the process: a test drives
  // the attempts to their end without waiting for them.
  static void SetAddRetriesAtOnceForTesting(bool atOnce);
  // The own session's id (logind), against which session changes are compared.
  void SetOwnSessionId(const std::string& id) { ownSessionId_ = id; }

  // Dispatches a message with a second value and a payload on the calling thread.
  std::intptr_t SendMessage(std::uint32_t message, std::uint32_t wParam = 0, std::intptr_t lParam = 0,
                            std::shared_ptr<void> payload = nullptr);
  bool PostMessage(std::uint32_t message, std::uint32_t wParam = 0, std::intptr_t lParam = 0,
                   std::shared_ptr<void> payload = nullptr);

 protected:
  virtual bool PreFilterMessage(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam);
  virtual std::intptr_t WindowProc(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam,
                                   const std::shared_ptr<void>& payload);
  virtual void OnCommand(std::uint32_t command);
  virtual void OnSessionDisconnect() {}
  virtual void OnSessionConnect() {}
  virtual bool OnQueryEndSession() { return true; }
  virtual void OnEndSession(std::intptr_t) {}
  virtual void OnTaskbarCreated();
  virtual void OnSuspend() {}
  virtual void OnResume() {}
  virtual void OnInitMenu(ZovTrayMenu&) {}
  virtual void OnQuit() {}
  // Fills the menu before it opens; false when it must not act (every item is then disabled).
  virtual bool OnContextMenu(ZovTrayMenu& menu);
  virtual void OnSelect() {}
  virtual void OnRightDoubleClick() {}
  virtual void OnDefaultCommand();
  virtual void OnBalloonClick() {}
  virtual void OnTimer(std::uint32_t timerId);
  virtual std::intptr_t OnNotifyIcon(std::intptr_t lParam);
  virtual std::intptr_t OnClose();
  virtual std::intptr_t OnDestroy();
  virtual ZovTrayMenu LoadPopupMenu();
  // Restarts the watcher program; the application's crash guard.
  virtual void OnWatcherCheck() {}
  // Usage counter 1004, a second foreign session seen.
  virtual void OnForeignSessionsSeen() {}
  // The mark that the core is deactivated (the application's transfer-suspend flag).
  virtual void MarkDeactivated() {}

  IZovNotifyIconHost& Host() { return host_; }
  // The device broadcast of the message being dispatched (device changes); null otherwise.
  const XpDeviceBroadcast* CurrentBroadcast() const { return currentBroadcast_; }
  void UpdateTooltipField(const XpString& tooltip);

 private:
  std::intptr_t Dispatch(std::uint32_t message, std::uint32_t wParam);
  void OnSessionChange(std::uint32_t kind, const std::string& sessionId);
  void TryAdd();
  void ScheduleAddRetry(std::uint32_t milliseconds);
  void OnAddTimer();

  IZovNotifyIconHost& host_;
  std::shared_ptr<XpDeviceWindow> window_;
  const XpDeviceBroadcast* currentBroadcast_ = nullptr;
  std::int32_t idleIcon_;
  std::int32_t shownIcon_;
  std::uint32_t defaultCommand_ = 0;
  std::int32_t iconState_ = kIconDeleted;
  XpString tooltip_;
  std::vector<ZovAnimationFrame> frames_;
  std::int32_t currentFrame_ = -1;
  std::int32_t stopFrame_ = -1;
  bool animationTimer_ = false;
  std::int32_t addAttemptsLeft_ = 0;
  bool addModifyNext_ = false;
  std::string ownSessionId_;
  std::set<std::string> foreignSessions_;
};
