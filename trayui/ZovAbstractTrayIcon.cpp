/*
 * Turns the messages of a hidden window into calls of overridable handlers and keeps the tray
 * icon's state. A sent or posted message goes through the window to the constructor's callback,
 * then Dispatch and WindowProc, which picks the handler. iconState_ gates the icon: while it is
 * kIconDeleted, changes of icon and tooltip are dropped, and ShowIcon is what leaves that state.
 * Adding the icon and animating it both advance on host timers that come back through OnTimer.
 */
#include "ZovAbstractTrayIcon.h"

#include <atomic>

#include "ZovTrayStrings.h"
#include "ZovTrayUtility.h"

namespace {

// The shell's limits on the texts of the icon's record.
constexpr std::int32_t kTooltipChars = 127;
// Notices longer than this are shown for long.
constexpr std::uint32_t kShortNoticeMs = 15000;

// Shared by all icons of the process: while true, retries run inside the call and no timer is set.
std::atomic<bool> g_addRetriesAtOnce{false};

}  // namespace

// The first match wins; null when no item has the command, so test the result before using it.
ZovTrayMenuItem* ZovTrayMenu::Find(std::uint32_t command) {
  for (ZovTrayMenuItem& item : items)
    if (item.command == command) return &item;
  return nullptr;
}

ZovAbstractTrayIcon::ZovAbstractTrayIcon(IZovNotifyIconHost& host, std::int32_t idleIcon)
    : host_(host), idleIcon_(idleIcon), shownIcon_(idleIcon) {
  window_ = std::make_shared<XpDeviceWindow>(
      [this](XpDeviceWindow*, std::uint32_t message, std::uint32_t wParam, const XpDeviceBroadcast* data) {
        // A handler may send another message and re-enter this callback. Putting the outer pointer
        // back lets the outer handler go on with its own broadcast.
        const XpDeviceBroadcast* outer = currentBroadcast_;
        currentBroadcast_ = data;
        const std::intptr_t result = Dispatch(message, wParam);
        currentBroadcast_ = outer;
        return result;
      });
}

ZovAbstractTrayIcon::~ZovAbstractTrayIcon() {
  // The window may outlive the object (a toolkit's queue, the watchdog): once destroyed it
  // reaches nobody.
  window_->SetWakeUp(nullptr);
  window_->Destroy();
}

// The window's callback carries no lParam or payload, so both are taken from the message being
// handled; without one they are 0 and empty.
std::intptr_t ZovAbstractTrayIcon::Dispatch(std::uint32_t message, std::uint32_t wParam) {
  const XpDeviceMessage* current = XpDeviceWindow::CurrentMessage();
  static const std::shared_ptr<void> kNone;
  return WindowProc(message, wParam, current ? current->lParam : 0, current ? current->payload : kNone);
}

std::intptr_t ZovAbstractTrayIcon::SendMessage(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam,
                                               std::shared_ptr<void> payload) {
  XpDeviceMessage sent;
  sent.message = message;
  sent.event = wParam;
  sent.lParam = lParam;
  sent.payload = std::move(payload);
  return window_->Dispatch(sent);
}

bool ZovAbstractTrayIcon::PostMessage(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam,
                                      std::shared_ptr<void> payload) {
  XpDeviceMessage posted;
  posted.message = message;
  posted.event = wParam;
  posted.lParam = lParam;
  posted.payload = std::move(payload);
  return window_->Post(std::move(posted));
}

bool ZovAbstractTrayIcon::PreFilterMessage(std::uint32_t, std::uint32_t, std::intptr_t) { return false; }

// The payload is untyped and cast without a check: WM_WTSSESSION_CHANGE must carry a std::string
// and TrayMsgMenuOpening a ZovTrayMenu, or nothing.
std::intptr_t ZovAbstractTrayIcon::WindowProc(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam,
                                              const std::shared_ptr<void>& payload) {
  if (PreFilterMessage(message, wParam, lParam)) return 0;
  switch (message) {
    case XP_WM_DESTROY: return OnDestroy();
    case XP_WM_CLOSE: return OnClose();
    case WM_QUERYENDSESSION: {
      // The block reason stands while OnQueryEndSession decides, and stays in place when it
      // refuses.
      ZovCreateShutdownBlockReason(nullptr);
      const bool allow = OnQueryEndSession();
      if (allow) ZovDestroyShutdownBlockReason(nullptr);
      // Posted, not called, so that the check comes as a message of its own and does not hold up
      // the answer.
      PostMessage(TrayMsgWatcherCheck);
      return allow ? 1 : 0;
    }
    case WM_ENDSESSION:
      // A wParam of 0 means that the session does not end after all.
      if (wParam != 0) OnEndSession(lParam);
      else PostMessage(TrayMsgWatcherCheck);
      return 0;
    case WM_TIMER: OnTimer(wParam); return 0;
    case WM_POWERBROADCAST:
      if (wParam == PBT_APMSUSPEND) OnSuspend();
      else if (wParam == PBT_APMRESUMESUSPEND) OnResume();
      return 0;
    case WM_WTSSESSION_CHANGE: {
      const auto* session = static_cast<const std::string*>(payload.get());
      OnSessionChange(wParam, session ? *session : std::string());
      return 0;
    }
    case WM_COMMAND: OnCommand(wParam); return 0;
    case TrayCallbackMessage: return OnNotifyIcon(lParam);
    case TrayMsgMenuOpening: {
      auto* menu = static_cast<ZovTrayMenu*>(payload.get());
      // The menu is filled in place for the sender; when the handler declines, its items stay but
      // are disabled.
      if (menu && !OnContextMenu(*menu))
        for (ZovTrayMenuItem& item : menu->items) item.enabled = false;
      return 0;
    }
    case TrayMsgTaskbarCreated: OnTaskbarCreated(); return 0;
    case TrayMsgWatcherCheck: OnWatcherCheck(); return 0;
    default: return 0;
  }
}

// Counts the different foreign sessions connected to the console since the last event of the own
// session. If "4" connects twice, nothing happens; when "7" follows, the set holds two and
// OnForeignSessionsSeen runs. An event of the own session, of whatever kind, empties the set. An
// empty id is ignored.
void ZovAbstractTrayIcon::OnSessionChange(std::uint32_t kind, const std::string& sessionId) {
  if (!ownSessionId_.empty() && sessionId == ownSessionId_) {
    if (kind == WTS_CONSOLE_CONNECT || kind == WTS_REMOTE_CONNECT) OnSessionConnect();
    else if (kind == WTS_CONSOLE_DISCONNECT || kind == WTS_REMOTE_DISCONNECT) OnSessionDisconnect();
    foreignSessions_.clear();
    return;
  }
  if (kind != WTS_CONSOLE_CONNECT || sessionId.empty()) return;
  if (foreignSessions_.insert(sessionId).second && foreignSessions_.size() > 1) OnForeignSessionsSeen();
}

std::intptr_t ZovAbstractTrayIcon::OnNotifyIcon(std::intptr_t lParam) {
  switch (lParam) {
    case WM_CONTEXTMENU: {
      // A toolkit that shows the menu itself sends this only when there is none to show.
      ZovTrayMenu menu;
      OnContextMenu(menu);
      break;
    }
    case WM_LBUTTONDBLCLK:
    case NIN_KEYSELECT: OnDefaultCommand(); break;
    case WM_RBUTTONDBLCLK: OnRightDoubleClick(); break;
    case NIN_SELECT: OnSelect(); break;
    case NIN_BALLOONUSERCLICK: OnBalloonClick(); break;
    default: break;
  }
  return 0;
}

void ZovAbstractTrayIcon::OnCommand(std::uint32_t) {}

void ZovAbstractTrayIcon::OnDefaultCommand() {
  if (defaultCommand_ != 0) OnCommand(defaultCommand_);
}

ZovTrayMenu ZovAbstractTrayIcon::LoadPopupMenu() { return {}; }

// Builds the menu afresh, so what OnInitMenu changed last time does not carry over. The default
// item is marked first, which lets OnInitMenu see and alter the mark.
bool ZovAbstractTrayIcon::OnContextMenu(ZovTrayMenu& menu) {
  menu = LoadPopupMenu();
  if (defaultCommand_ != 0)
    if (ZovTrayMenuItem* item = menu.Find(defaultCommand_)) item->isDefault = true;
  OnInitMenu(menu);
  return true;
}

std::intptr_t ZovAbstractTrayIcon::OnClose() {
  MarkDeactivated();
  window_->Destroy();
  return 0;
}

std::intptr_t ZovAbstractTrayIcon::OnDestroy() {
  RemoveIcon();
  OnQuit();
  return 0;
}

// Starts again from the idle icon and an empty tooltip, while OnTaskbarCreated adds the icon back
// as it last looked.
void ZovAbstractTrayIcon::ShowIcon() {
  if (iconState_ != kIconDeleted) return;
  shownIcon_ = idleIcon_;
  tooltip_ = XpString();
  AddIcon();
}

void ZovAbstractTrayIcon::AddIcon() {
  // Set before the shell has accepted the icon, so that SetIcon and UpdateTooltipField still
  // record changes during the retries and the next attempt uses them.
  iconState_ = kIconAdded;
  addAttemptsLeft_ = kAddAttempts;
  addModifyNext_ = false;
  host_.KillTimer(kTrayAddIconTimer);
  TryAdd();
}

// Alternates between adding and modifying. After a failed add comes a short wait and a modify: if
// that succeeds, the icon is there after all. If it fails, one attempt is used up and a long wait
// leads to the next add. With two attempts: add, modify, add, modify, then it gives up.
void ZovAbstractTrayIcon::TryAdd() {
  // The shell's wait happens on a timer, so the user-interface thread never blocks on it.
  if (!addModifyNext_) {
    if (host_.AddIcon(shownIcon_, tooltip_)) {
      addAttemptsLeft_ = 0;
      host_.SetMenu(LoadPopupMenu());
      return;
    }
    // Must precede the scheduling, which may run TryAdd again before it returns.
    addModifyNext_ = true;
    ScheduleAddRetry(kAddRetryShortMs);
    return;
  }
  if (host_.ModifyIcon(shownIcon_)) {
    addAttemptsLeft_ = 0;
    host_.SetMenu(LoadPopupMenu());
    return;
  }
  addModifyNext_ = false;
  if (--addAttemptsLeft_ > 0) ScheduleAddRetry(kAddRetryLongMs);
}

void ZovAbstractTrayIcon::SetAddRetriesAtOnceForTesting(bool atOnce) { g_addRetriesAtOnce = atOnce; }

void ZovAbstractTrayIcon::ScheduleAddRetry(std::uint32_t milliseconds) {
  if (g_addRetriesAtOnce) {
    OnAddTimer();
    return;
  }
  host_.SetTimer(kTrayAddIconTimer, milliseconds);
}

void ZovAbstractTrayIcon::OnAddTimer() {
  host_.KillTimer(kTrayAddIconTimer);
  // Stops a late tick from bringing back an icon that was removed or is already in place.
  if (addAttemptsLeft_ > 0 && iconState_ != kIconDeleted) TryAdd();
}

void ZovAbstractTrayIcon::OnTaskbarCreated() {
  if (iconState_ == kIconDeleted) return;
  AddIcon();
}

void ZovAbstractTrayIcon::RemoveIcon() {
  if (iconState_ == kIconDeleted) return;
  iconState_ = kIconDeleted;
  addAttemptsLeft_ = 0;
  host_.KillTimer(kTrayAddIconTimer);
  host_.DeleteIcon();
}

void ZovAbstractTrayIcon::SetIcon(std::int32_t iconId) {
  if (iconState_ == kIconDeleted) return;
  iconState_ = kIconModified;
  shownIcon_ = iconId;
  host_.ModifyIcon(iconId);
}

void ZovAbstractTrayIcon::UpdateTooltipField(const XpString& tooltip) {
  if (iconState_ == kIconDeleted) return;
  iconState_ = kIconModified;
  tooltip_ = tooltip.Left(kTooltipChars);
  host_.SetTooltip(tooltip_);
}

// The toast appears even when the icon is deleted. A time of exactly 15000 ms still counts as
// short.
void ZovAbstractTrayIcon::ShowNotification(const XpString& title, const XpString& text, std::uint32_t timeMs) {
  iconState_ = iconState_ == kIconDeleted ? kIconDeleted : kIconModified;
  ZovShowToast(text.Left(255), title.Left(63), timeMs > kShortNoticeMs);
}

void ZovAbstractTrayIcon::SetAnimationFrames(const std::vector<ZovAnimationFrame>& frames) { frames_ = frames; }

void ZovAbstractTrayIcon::StartAnimation() {
  if (frames_.empty()) return;
  currentFrame_ = 0;
  // No frame has the index -1, so the animation runs until StopAnimation sets a real one.
  stopFrame_ = -1;
  SetIcon(frames_[0].iconId);
  host_.SetTimer(kTrayAnimationTimer, frames_[0].durationMs);
  animationTimer_ = true;
}

// Shows the idle icon at once but leaves the timer running; the next tick finds the current frame
// equal to stopFrame_ and ends it.
void ZovAbstractTrayIcon::StopAnimation() {
  stopFrame_ = currentFrame_;
  SetIcon(idleIcon_);
}

void ZovAbstractTrayIcon::OnTimer(std::uint32_t timerId) {
  if (timerId == kTrayAddIconTimer) {
    OnAddTimer();
    return;
  }
  if (currentFrame_ != stopFrame_ && !frames_.empty()) {
    // Wraps round: three frames run 0, 1, 2, 0. The modulo also brings the index back into range
    // when SetAnimationFrames has put in a shorter list meanwhile.
    currentFrame_ = (currentFrame_ + 1) % static_cast<std::int32_t>(frames_.size());
    SetIcon(frames_[currentFrame_].iconId);
    // Set anew for each frame, because frames have their own durations.
    host_.KillTimer(timerId);
    host_.SetTimer(kTrayAnimationTimer, frames_[currentFrame_].durationMs);
    animationTimer_ = true;
    return;
  }
  host_.KillTimer(timerId);
  animationTimer_ = false;
  currentFrame_ = stopFrame_ = -1;
}
