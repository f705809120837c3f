/*
 * Turns core events, window messages and menu commands into notices, dialogs, tooltips and the
 * life of the state machine. HandleEvent runs on whichever thread raises an event and mostly posts
 * a private message; WindowProc passes that to HandlePrivateMessage, which does the visible work
 * on the window's thread. The flags pinDialogOpen_ and modalOpen_ keep dialogs from stacking up,
 * and one counter shared by connections and rebuilds decides how long the machine is kept awake.
 * Events are received from construction on, but the state machine appears only after Start, once
 * messages are being pumped.
 */
#include "ZovTrayIcon.h"

#include "Process.h"
#include "XpTextConv.h"
#include "ZovFolderWatch.h"
#include "ZovFormatDeviceLabel.h"
#include "ZovTrayStrings.h"
#include "ZovWirelessCopy.h"

namespace {

// Usage counters the tray raises.
constexpr std::int32_t kUsageExitConfirmed = 29;
constexpr std::int32_t kUsageForeignSessions = 1004;
constexpr std::int32_t kUsagePortsUnavailable = 1006;
// The reason of a closed PIN display that tells of a failed registration.
constexpr std::int32_t kPinRegistrationFailed = 4;
// Any reason but a failed registration closes the dialog without a word.
constexpr std::uint32_t kPinClosedSilently = 0;
constexpr std::int32_t kTavrinDeviceClass = 1;

const std::vector<ZovAnimationFrame> kFrames = {{1, 200},   {502, 200}, {503, 200}, {504, 200},
                                                {505, 200}, {506, 200}, {507, 200}, {508, 200}};

// The name is filled in by position, so the loaded text decides where it stands in the sentence.
XpString Line(std::int32_t id, const XpString& name) { return XpFormatPositional(ZovLoadString(id), name); }

XpString TooltipWith(const XpString& line) {
  XpString text = ZovLoadString(IDS_APP_NAME);
  text += u"\n";
  text += line;
  return text;
}

}  // namespace

// Looks at the characters alone: "1.23" passes, while "1.2b", " 1" and an empty text do not.
bool ZovIsPlainVersionText(const XpString& version) {
  if (version.IsEmpty()) return false;
  for (char16_t c : version.View())
    if (!(c == u'.' || (c >= u'0' && c <= u'9'))) return false;
  return true;
}

std::vector<std::string> ZovBuildUpdaterArguments(const XpString& pcVersion, const XpString& consoleVersion,
                                                  bool force) {
  std::vector<std::string> arguments;
  // The versions are passed as a pair or not at all: "1.20" with an empty console version yields
  // no version argument. The character check also keeps blanks and slashes out of the updater's
  // command line.
  if (ZovIsPlainVersionText(pcVersion) && ZovIsPlainVersionText(consoleVersion)) {
    arguments.push_back("/ProtocolVersionOfQLN=" + pcVersion.ToUtf8());
    arguments.push_back("/ProtocolVersionOfTARQ=" + consoleVersion.ToUtf8());
  }
  if (force) arguments.push_back("/ForceUpdate");
  return arguments;
}

// Returns 0 on success and the spawn error otherwise. pid may be null; if given, it is set to 0 on
// failure, so the caller never sees a stale value.
int ZovLaunchUpdaterProcess(const std::string& program, const XpString& pcVersion, const XpString& consoleVersion,
                            bool force, pid_t* pid) {
  qln::SpawnOptions options;
  options.newSession = true;
  pid_t started = 0;
  const int error =
      qln::SpawnProcess(program, ZovBuildUpdaterArguments(pcVersion, consoleVersion, force), options, &started);
  if (pid) *pid = error == 0 ? started : 0;
  return error;
}

ZovTrayIcon::ZovTrayIcon(IZovNotifyIconHost& host, IZovTrayCore& core, IZovTrayDialogs& dialogs,
                         ZovCommunicationLock* communicationLock)
    : ZovAbstractTrayIcon(host, kTrayIdleIcon),
      core_(core),
      dialogs_(dialogs),
      communicationLock_(communicationLock),
      updaterPath_(qln::CurrentExeFolder() + "QLNDownloader") {
  SetAnimationFrames(kFrames);
  SetDefaultCommand(ID_TRAY_SETTINGS);
  // From here on events can arrive from other threads, even before Start.
  core_.GetEventDispatcher().AddHandler(this);
  registered_ = true;
}

ZovTrayIcon::~ZovTrayIcon() {
  // Unhooked before anything is torn down, so that no further event is dispatched to an icon that
  // is partly gone.
  if (registered_) core_.GetEventDispatcher().RemoveHandler(this);
  if (stateMachineCreated_) core_.DestroyStateMachine();
  // Destroyed here, while the derived operations still exist.
  GetWindow()->Destroy();
}

// Gives the first failing result and stops there; the steps already taken are not undone, and
// neither the dialogs nor the state machine are then requested.
XpResult ZovTrayIcon::Start() {
  UpdateTooltip(false);
  XpResult result = core_.AddDeviceCallback(this);
  if (result != 0) return result;
  if (_XpDeviceWatchDog* watchDog = core_.GetDeviceWatchDog()) {
    // The watch dog works with this icon's window; PreFilterMessage hands it the device changes
    // that arrive there.
    watchDog->SetExternalWindow(GetWindow());
    result = watchDog->SetAttachedMode(true);
    if (result != 0) return result;
    result = watchDog->Start();
    if (result != 0) return result;
  }
  dialogs_.CreateProgressDialog();
  dialogs_.CreateAboutDialog();
  SetDefaultCommand(ID_TRAY_SETTINGS);
  // Posted and not called, so the state machine is built from the message loop after Start has
  // returned to its caller.
  PostMessage(TrayMsgCreateStateMachine);
  return 0;
}

XpResult ZovTrayIcon::Stop() {
  dialogs_.DestroyProgressDialog();
  dialogs_.DestroyAboutDialog();
  if (stateMachineCreated_) {
    // The state machine's end waits for its thread, which may ask for a box meanwhile.
    const ZovUiThreadWaitScope waiting;
    core_.DestroyStateMachine();
    // Cleared so that the destructor does not destroy the machine a second time.
    stateMachineCreated_ = false;
  }
  ReleaseKeepAwake();
  StopAnimation();
  // Only the watch dog's own stop can make this fail; the steps after it run whatever it returns.
  XpResult result = 0;
  if (_XpDeviceWatchDog* watchDog = core_.GetDeviceWatchDog()) {
    if (watchDog->IsRunning()) result = watchDog->Stop();
  }
  core_.RemoveDeviceCallback(this);
  core_.StopFolderWatching();
  core_.StopVolumeWatch();
  return result;
}

// Runs on the raising thread: it touches no window; it posts, takes or releases the
// communication lock, writes a log line or asks a question the raiser waits for.
std::int32_t ZovTrayIcon::HandleEvent(ZovEventId code, const ZovEventArgs* args) {
  switch (code) {
    case ZovEventId::LaunchAutoUpdater:
      // The arguments belong to the raiser and may be gone by the time the message is handled, so
      // a copy travels as the payload. The other posted events with arguments do the same or pack
      // a number into wParam or lParam.
      if (const auto* launch = dynamic_cast<const ZovEventArgsLaunchAutoUpdater*>(args))
        PostMessage(TrayMsgLaunchUpdater, 0, 0, std::make_shared<ZovEventArgsLaunchAutoUpdater>(*launch));
      break;
    case ZovEventId::CommunicationStarting: {
      // The raiser reads cancel back from its own object, so the change has to land there and not
      // in a copy. The cast needs that object to have been created non-const.
      auto* starting = dynamic_cast<ZovEventArgsCommunicationStarting*>(const_cast<ZovEventArgs*>(args));
      // Blocks the raising thread for up to kCommunicationWait. Without a lock object the session
      // counts as refused and is cancelled, just as after a timeout.
      const bool taken = communicationLock_ && communicationLock_->Wait(kCommunicationWait);
      if (starting && !taken) starting->cancel = true;
      break;
    }
    case ZovEventId::CommunicationEnded:
      // Only an end with result 0 gives the lock back here. After any other result it stays held
      // until a failed negotiation, a disconnect request or a later good end releases it.
      if (const auto* ended = dynamic_cast<const ZovEventArgsCommunicationEnded*>(args); ended && ended->result == 0)
        ReleaseCommunicationLock();
      break;
    case ZovEventId::DatabaseConstructionStarting: {
      auto* starting = dynamic_cast<ZovDatabaseConstructionStartingEventArgs*>(const_cast<ZovEventArgs*>(args));
      if (!starting) break;
      // Kind 0 merely informs and goes on; kind 1 asks, and any answer but Yes cancels. Other
      // kinds proceed without a box. The raiser waits for the box in both cases.
      if (starting->kind == 0) {
        ZovShowMessage(IDS_REBUILD_NEEDED, MB_ICONINFORMATION);
      } else if (starting->kind == 1) {
        if (ZovShowMessage(IDS_CREATE_DATABASE_QUESTION, MB_YESNO | MB_ICONWARNING) != IDYES) starting->cancel = true;
      }
      break;
    }
    case ZovEventId::DatabaseConstructionStarted: PostMessage(TrayMsgShowProgress); break;
    case ZovEventId::DatabaseConstructionProgressed:
      if (const auto* progress = dynamic_cast<const ZovEventArgsDatabaseConstructionProgressed*>(args))
        PostMessage(TrayMsgUpdateProgress, 0, progress->value, std::make_shared<XpString>(progress->text));
      break;
    case ZovEventId::DatabaseConstructionEnded: {
      const auto* ended = dynamic_cast<const ZovEventArgsDatabaseConstructionEnded*>(args);
      const std::uint32_t result = ended ? ended->result : 0;
      // Hiding is posted first, so the progress display is dealt with before an error box or the
      // connection guide comes up. Missing arguments count as success.
      PostMessage(TrayMsgHideProgress, result);
      PostMessage(TrayMsgDatabaseConstructed, result);
      break;
    }
    case ZovEventId::NegotiationEnded: {
      const auto* ended = dynamic_cast<const ZovEventArgsNegotiationEnded*>(args);
      const XpResult result = ended ? ended->result : 0;
      // A successful negotiation keeps the lock for the session that follows. A cancelled one
      // leaves it alone too, while other failures release it; kNegotiationTwoConsoles does both,
      // releasing the lock and showing a warning.
      if (result == 0) break;
      if (result != kNegotiationCancelled) ReleaseCommunicationLock();
      if (result == kNegotiationTwoConsoles) PostMessage(TrayMsgShowMessageBox, IDS_TWO_CONSOLES, MB_ICONWARNING);
      break;
    }
    case ZovEventId::ShowSettings: {
      const auto* show = dynamic_cast<const ZovEventArgsShowSettings*>(args);
      // Without arguments the first page, 0, is asked for.
      PostMessage(TrayMsgShowSettings, show ? static_cast<std::uint32_t>(show->page) : 0);
      break;
    }
    case ZovEventId::ShowPINCode:
      if (const auto* pin = dynamic_cast<const ZovShowPINCodeEventArgs*>(args))
        PostMessage(TrayMsgShowPinCode, 0, 0, std::make_shared<ZovShowPINCodeEventArgs>(*pin));
      break;
    case ZovEventId::EndShowingPINCode: {
      const auto* end = dynamic_cast<const ZovEndShowingPINCodeEventArgs*>(args);
      // The reason travels in wParam and decides in ClosePinCode whether a failure box follows.
      PostMessage(TrayMsgEndPinCode, end ? static_cast<std::uint32_t>(end->reason) : 0);
      break;
    }
    // An end raised before its show was taken up found no dialog; this one follows the show.
    case ZovEventId::PINCodeDisplayEnded: PostMessage(TrayMsgEndPinCode, kPinClosedSilently); break;
    case ZovEventId::PINCodeMismatched: PostMessage(TrayMsgIgnored); break;
    case ZovEventId::DeviceRegistered:
      if (const auto* registered = dynamic_cast<const ZovDeviceRegisteredEventArgs*>(args))
        core_.AppendLogLine(Line(IDS_REGISTERED_LOG, registered->deviceName));
      break;
    case ZovEventId::ShowNotification:
      if (const auto* notice = dynamic_cast<const ZovShowNotificationEventArgs*>(args)) {
        // Kinds 0 and 1 change the connection display as well as showing a text. The two named
        // kinds below are plain notices, and kinds not listed are dropped.
        if (notice->kind == 0 || notice->kind == 1)
          PostMessage(notice->kind == 0 ? TrayMsgShowConnected : TrayMsgShowDisconnected, 0, 0,
                      std::make_shared<ZovTrayNoticeArgs>(ZovTrayNoticeArgs{notice->kind, notice->text}));
        else if (notice->kind == ZovWirelessCopy::kPinRequestRefusedNotice ||
                 notice->kind == ZovFolderWatchManager::kWatchLimitNotice)
          PostMessage(TrayMsgShowNotice, 0, 0, std::make_shared<XpString>(notice->text));
      }
      break;
    case ZovEventId::NetworkPortsUnavailable: PostMessage(TrayMsgPortsUnavailable); break;
    case ZovEventId::DeviceDisconnectRequested: ReleaseCommunicationLock(); break;
    case ZovEventId::ShowWirelessIntroduction: PostMessage(TrayMsgShowWirelessIntroduction); break;
    case ZovEventId::AccountIdChanged: PostMessage(TrayMsgRefreshSettings); break;
    default: break;
  }
  return 0;
}

void ZovTrayIcon::ReleaseCommunicationLock() {
  // The lock is optional and may be null when the icon runs without one.
  if (communicationLock_) communicationLock_->Release();
}

void ZovTrayIcon::OnDeviceArrived(const XpString& device) {
  // Explorer's AutoPlay choice has no counterpart here; the arrival is announced as ever.
  core_.RaiseEvent(ZovEventId::PortableDeviceMounted, ZovPortableDeviceNotificationEventArgs(device));
}

void ZovTrayIcon::OnDeviceRemoved(const XpString& device) {
  core_.RaiseEvent(ZovEventId::PortableDeviceUnmounted, ZovPortableDeviceNotificationEventArgs(device));
}

bool ZovTrayIcon::PreFilterMessage(std::uint32_t message, std::uint32_t wParam, std::intptr_t) {
  if (message != XP_WM_DEVICECHANGE) return false;
  // Another user at the seat: the devices are theirs.
  if (!sessionActive_) return true;
  // The device data comes from CurrentBroadcast, since the unnamed third parameter is not used.
  // The message counts as handled even when there is no watch dog.
  if (_XpDeviceWatchDog* watchDog = core_.GetDeviceWatchDog())
    watchDog->HandleWindowMessage(GetWindow().get(), message, wParam, CurrentBroadcast());
  return true;
}

std::intptr_t ZovTrayIcon::WindowProc(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam,
                                      const std::shared_ptr<void>& payload) {
  // The test relies on these two being the lowest and highest private messages; one added outside
  // that span would fall through to the base class.
  if (message >= TrayMsgCreateStateMachine && message <= TrayMsgRefreshSettings)
    return HandlePrivateMessage(message, wParam, lParam, payload);
  // The base class handles a close first, and the requester gets its 0 after that. A close message
  // may carry a ZovTrayRequest or nothing, as the payload is cast without a type check.
  const std::intptr_t result = ZovAbstractTrayIcon::WindowProc(message, wParam, lParam, payload);
  if (message == XP_WM_CLOSE)
    if (const auto* request = static_cast<const ZovTrayRequest*>(payload.get()); request && request->answer)
      request->answer(0);
  return result;
}

// The payload arrives untyped, so poster and handler must agree on its type: TrayMsgShowNotice
// carries an XpString, TrayMsgShowConnected a ZovTrayNoticeArgs. A null payload is skipped, or
// treated as an empty text for progress.
std::intptr_t ZovTrayIcon::HandlePrivateMessage(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam,
                                                const std::shared_ptr<void>& payload) {
  std::int64_t answer = 0;
  switch (message) {
    case TrayMsgCreateStateMachine:
      // A repeated message replaces the machine instead of leaving two.
      if (stateMachineCreated_) core_.DestroyStateMachine();
      core_.CreateStateMachine();
      stateMachineCreated_ = true;
      break;
    case TrayMsgShowMessageBox:
      // wParam holds the text's id and lParam the box flags, as the negotiation event posts them.
      ZovShowMessage(static_cast<std::int32_t>(wParam), static_cast<std::uint32_t>(lParam));
      break;
    case TrayMsgShowConnected:
      if (const auto* notice = static_cast<const ZovTrayNoticeArgs*>(payload.get())) ShowConnectedNotice(notice->name);
      break;
    case TrayMsgShowDisconnected:
      if (const auto* notice = static_cast<const ZovTrayNoticeArgs*>(payload.get()))
        ShowDisconnectedNotice(notice->name);
      break;
    case TrayMsgShowNotice:
      if (const auto* text = static_cast<const XpString*>(payload.get())) ShowNotice(*text);
      break;
    case TrayMsgShowProgress:
      // Matched by the release in TrayMsgHideProgress, so a rebuild keeps the machine awake even
      // with no console connected.
      AcquireKeepAwake();
      dialogs_.PostToProgressDialog(TrayMsgShowProgress, 0, XpString());
      UpdateTooltip(true);
      break;
    case TrayMsgUpdateProgress: {
      const auto* text = static_cast<const XpString*>(payload.get());
      dialogs_.PostToProgressDialog(TrayMsgUpdateProgress, static_cast<std::int32_t>(lParam),
                                    text ? *text : XpString());
      break;
    }
    case TrayMsgHideProgress:
      ReleaseKeepAwake();
      dialogs_.PostToProgressDialog(TrayMsgHideProgress, static_cast<std::int32_t>(wParam), XpString());
      UpdateTooltip(false);
      break;
    case TrayMsgDatabaseConstructed:
      // On failure the guide flag is not taken, so the guide can still follow a later build that
      // succeeds.
      if (wParam != 0) ZovShowMessage(IDS_ERROR, MB_ICONWARNING);
      else if (core_.TakeConnectionGuideFlag()) ShowConnectionGuide();
      break;
    case TrayMsgLaunchUpdater:
      if (const auto* launch = static_cast<const ZovEventArgsLaunchAutoUpdater*>(payload.get())) LaunchUpdater(*launch);
      break;
    case TrayMsgQueryBusy: answer = core_.IsProcessingConsoleRequest() ? 1 : 0; break;
    case TrayMsgShowSettings: ShowSettings(static_cast<std::int32_t>(wParam)); break;
    // Leaves before the common answer below: the requester is answered by Rebuild's callback when
    // the work has ended, not when it is queued.
    case TrayMsgRebuildDatabase: Rebuild(payload); return 0;
    case TrayMsgQueryDeviceConnected: answer = core_.IsDeviceConnected() ? 1 : 0; break;
    case TrayMsgShowPinCode:
      if (const auto* pin = static_cast<const ZovShowPINCodeEventArgs*>(payload.get())) ShowPinCode(*pin);
      break;
    case TrayMsgEndPinCode:
      // Two events can end the same PIN display. The first message closes the dialog and its
      // reason decides on the box; the second finds the flag cleared and does nothing.
      if (pinDialogOpen_) ClosePinCode(static_cast<std::int32_t>(wParam));
      break;
    case TrayMsgPortsUnavailable:
      ZovMessageBox(nullptr, ZovLoadString(IDS_PORTS_UNAVAILABLE), ZovLoadString(IDS_APP_NAME), MB_ICONWARNING);
      core_.IncrementUsageCounter(kUsagePortsUnavailable);
      break;
    case TrayMsgShowWirelessIntroduction:
      // A cancelled introduction, or the 0 returned because another modal dialog is open, does not
      // lead to the settings.
      if (ShowWirelessIntroduction() == IDOK) ShowSettings(1);
      break;
    case TrayMsgRefreshSettings: dialogs_.RefreshSettings(); break;
    default: break;
  }
  // Only these messages carry another instance's request as their payload.
  if (message == TrayMsgQueryBusy || message == TrayMsgShowSettings || message == TrayMsgQueryDeviceConnected)
    if (const auto* request = static_cast<const ZovTrayRequest*>(payload.get()); request && request->answer)
      request->answer(answer);
  return static_cast<std::intptr_t>(answer);
}

void ZovTrayIcon::Rebuild(const std::shared_ptr<void>& payload) {
  // Reloaded before the command is queued, so the rebuild does not start from outdated settings.
  core_.ReloadConfiguration();
  std::function<void(std::int64_t)> answer;
  // The callback is copied out, because it is needed long after this message and its payload are
  // gone. It stays empty when nobody waits for the result.
  if (const auto* request = static_cast<const ZovTrayRequest*>(payload.get())) answer = request->answer;
  core_.QueueRebuild([answer](XpResult result) {
    if (answer) answer(result);
  });
  if (core_.IsDeviceConnected()) {
    // Stopping first makes the watch start afresh after the reload. With no console connected,
    // watching is left as it is.
    core_.StopFolderWatching();
    core_.StartFolderWatching();
  }
  core_.RegisterAccountFolders();
}

void ZovTrayIcon::LaunchUpdater(const ZovEventArgsLaunchAutoUpdater& args) {
  // One updater at a time: a request while it runs would only start a copy that its instance lock
  // turns away, and any peer that knows the host id may ask as often as it likes.
  if (updater_.IsOpen() && !updater_.Wait(std::chrono::milliseconds(0))) return;
  // Reached when no updater was started yet or the last one has ended; the old process handle is
  // given up before a new one is opened.
  updater_.Close();
  pid_t pid = 0;
  if (ZovLaunchUpdaterProcess(updaterPath_, args.pcProtocolVersion, args.consoleProtocolVersion, args.force, &pid) != 0)
    return;
  // Taken before the reaper may collect the child, so that its pid cannot name another process.
  updater_.Open(pid);
  // Nothing is awaited, but the ended updater is collected.
  children_.Adopt(pid);
}

void ZovTrayIcon::ShowConnectedNotice(const XpString& name) {
  const bool named = !name.IsEmpty();
  const XpString notice = named ? Line(IDS_CONNECTED_NOTICE, name) : ZovLoadString(IDS_CONNECTED_NOTICE_UNNAMED);
  const XpString logLine = named ? Line(IDS_CONNECTED_LOG, name) : ZovLoadString(IDS_CONNECTED_LOG_UNNAMED);
  // The log and the notice use different texts, each with a variant for a console without a name.
  core_.AppendLogLine(logLine);
  ShowNotice(notice);
  // A pending construction takes precedence, so the tooltip then tells of the update and not of
  // the connection.
  UpdateTooltip(core_.IsDatabaseConstructionPending());
  StartAnimation();
  // Held until the matching ShowDisconnectedNotice releases it.
  AcquireKeepAwake();
}

void ZovTrayIcon::ShowDisconnectedNotice(const XpString& name) {
  ShowNotice(name.IsEmpty() ? ZovLoadString(IDS_DISCONNECTED_NOTICE_UNNAMED) : Line(IDS_DISCONNECTED_NOTICE, name));
  UpdateTooltip(core_.IsDatabaseConstructionPending());
  StopAnimation();
  ReleaseKeepAwake();
}

void ZovTrayIcon::ShowNotice(const XpString& text) { ShowNotification(ZovLoadString(IDS_APP_NAME), text, kNoticeMs); }

// The first case that applies wins: building, then connected, then the bare program name. A
// connected console without a name gets its own text.
void ZovTrayIcon::UpdateTooltip(bool building) {
  XpString text = ZovLoadString(IDS_APP_NAME);
  if (building) {
    text = TooltipWith(ZovLoadString(IDS_UPDATING_DATABASE));
  } else if (core_.IsDeviceConnected()) {
    const XpString name = core_.GetConnectedDeviceName();
    text =
        TooltipWith(name.IsEmpty() ? ZovLoadString(IDS_CONNECTED_TOOLTIP_UNNAMED) : Line(IDS_CONNECTED_TOOLTIP, name));
  }
  UpdateTooltipField(text);
}

// Connections and rebuilds share one inhibitor by counting. Connect gives 1 and takes it, a
// rebuild gives 2 and takes nothing new, its end goes back to 1, and the disconnect reaches 0 and
// drops it.
void ZovTrayIcon::AcquireKeepAwake() {
  if (keepAwakeCount_++ == 0) {
    // Refused or not, the request counts, so that every release finds its acquire.
    keepAwakeTaken_ = true;
    if (IZovInhibitorSource* source = ZovGetInhibitorSource())
      keepAwake_ = source->Take("idle", ZovLoadString(IDS_SHUTDOWN_REASON), "block");
  }
}

void ZovTrayIcon::ReleaseKeepAwake() {
  // A release without an acquire is ignored, so the count cannot fall below zero. Stop and a
  // disconnect notice can therefore call this without knowing whether anything is held.
  if (!keepAwakeTaken_) return;
  if (--keepAwakeCount_ == 0) {
    keepAwake_.reset();
    keepAwakeTaken_ = false;
  }
}

void ZovTrayIcon::ShowPinCode(const ZovShowPINCodeEventArgs& args) {
  // While one PIN is on display, a further one is dropped and the first stays.
  if (pinDialogOpen_) return;
  dialogs_.ShowPinCodeDialog(ZovFormatDeviceLabel(args.first, args.third), args.pin);
  pinDialogOpen_ = true;
  ShowNotification(ZovLoadString(IDS_APP_NAME), ZovLoadString(IDS_PIN_NOTICE), kPinNoticeMs);
}

void ZovTrayIcon::ClosePinCode(std::int32_t reason) {
  dialogs_.ClosePinCodeDialog();
  pinDialogOpen_ = false;
  // Reason 4 goes on to the failure box; with 0, as PINCodeDisplayEnded sends it, the dialog just
  // closes.
  if (reason != kPinRegistrationFailed) return;
  std::int32_t deviceClass = 0;
  // The special text needs a known class equal to kTavrinDeviceClass; an unknown class falls back
  // to the general one.
  const bool tavrin = core_.GetPinTargetDeviceClass(deviceClass) && deviceClass == kTavrinDeviceClass;
  ZovMessageBox(nullptr, ZovLoadString(tavrin ? IDS_REGISTRATION_FAILED_TAVRIN : IDS_REGISTRATION_FAILED),
                ZovLoadString(IDS_APP_NAME), MB_ICONINFORMATION);
}

void ZovTrayIcon::ShowSettings(std::int32_t page) { dialogs_.ShowSettings(page); }

int ZovTrayIcon::ShowConnectionGuide() {
  // modalOpen_ is shared with the wireless introduction, so at most one of the two runs at a time.
  // The 0 returned here is neither IDOK nor IDCANCEL.
  if (modalOpen_) return 0;
  modalOpen_ = true;
  const int result = dialogs_.RunConnectionGuide();
  modalOpen_ = false;
  return result;
}

int ZovTrayIcon::ShowWirelessIntroduction() {
  if (modalOpen_) return 0;
  modalOpen_ = true;
  const int result = dialogs_.RunWirelessIntroduction();
  modalOpen_ = false;
  return result;
}

// No is the default button, so a stray Enter does not end the program. A busy tray asks with a
// warning and a different text.
bool ZovTrayIcon::ConfirmExit(bool busy) {
  if (busy) return ZovShowMessage(IDS_EXIT_QUESTION_BUSY, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
  return ZovShowMessage(IDS_EXIT_QUESTION, MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON2) == IDYES;
}

ZovTrayMenu ZovTrayIcon::LoadPopupMenu() {
  ZovTrayMenu menu;
  menu.items.push_back({ID_TRAY_SETTINGS, ZovLoadString(IDS_SETTINGS_MENU), true, false});
  menu.items.push_back({ID_TRAY_VERSION_INFORMATION, ZovLoadString(IDS_VERSION_INFORMATION_MENU), true, false});
  menu.items.push_back({ID_TRAY_EXIT, ZovLoadString(IDS_EXIT_MENU), true, false});
  return menu;
}

// Every entry, the exit included, is greyed while a database construction is pending.
void ZovTrayIcon::OnInitMenu(ZovTrayMenu& menu) {
  const bool pending = core_.IsDatabaseConstructionPending();
  for (ZovTrayMenuItem& item : menu.items) item.enabled = !pending;
}

// False keeps the menu from opening. An open settings window or modal dialog is brought forward
// instead, so no command can be chosen beside it.
bool ZovTrayIcon::OnContextMenu(ZovTrayMenu& menu) {
  if (dialogs_.HasSettingsWindow()) {
    dialogs_.ActivateSettings();
    return false;
  }
  if (modalOpen_) {
    dialogs_.ActivateProgramWindow();
    return false;
  }
  return ZovAbstractTrayIcon::OnContextMenu(menu);
}

void ZovTrayIcon::OnSelect() {
  if (modalOpen_) dialogs_.ActivateProgramWindow();
}

void ZovTrayIcon::OnCommand(std::uint32_t command) {
  // Asked again although OnInitMenu greys the entries, because a construction may become pending
  // while the menu is already open.
  if (core_.IsDatabaseConstructionPending()) return;
  switch (command) {
    // Raised as an event and not opened directly, so the menu takes the same way as other
    // requests: HandleEvent posts, and the private message opens the page.
    case ID_TRAY_SETTINGS: core_.RaiseEvent(ZovEventId::ShowSettings, ZovEventArgsShowSettings(0)); break;
    case ID_TRAY_VERSION_INFORMATION: dialogs_.ShowAboutDialog(); break;
    case ID_TRAY_EXIT:
      if (ConfirmExit(core_.IsProcessingConsoleRequest())) {
        core_.IncrementUsageCounter(kUsageExitConfirmed);
        SendMessage(XP_WM_CLOSE);
      }
      break;
    default: break;
  }
}

// Listeners hear WillDeactivate while devices and transfers still work, and Deactivated once both
// are stopped. The wait scope covers the calls that may block on another thread, which could ask
// for a box meanwhile.
void ZovTrayIcon::Deactivate() {
  const ZovUiThreadWaitScope waiting;
  core_.RaiseEvent(ZovEventId::WillDeactivate, ZovEmptyEventArgs());
  if (_XpDeviceWatchDog* watchDog = core_.GetDeviceWatchDog(); watchDog && watchDog->IsRunning()) watchDog->Stop();
  core_.SetTransferSuspended(true);
  core_.RaiseEvent(ZovEventId::Deactivated, ZovEmptyEventArgs());
}

void ZovTrayIcon::OnSessionDisconnect() {
  // Set before Deactivate, so device messages handled from then on are already swallowed by
  // PreFilterMessage.
  sessionActive_ = false;
  Deactivate();
}

// Unlike a disconnect, this leaves sessionActive_ as it is.
void ZovTrayIcon::OnEndSession(std::intptr_t) { Deactivate(); }

// The counterpart of Deactivate: the watch dog and the transfers are back before Activated is
// raised, so its listeners find both available. A watch dog that already runs is not started
// twice.
void ZovTrayIcon::OnSessionConnect() {
  sessionActive_ = true;
  if (_XpDeviceWatchDog* watchDog = core_.GetDeviceWatchDog(); watchDog && !watchDog->IsRunning()) watchDog->Start();
  core_.SetTransferSuspended(false);
  core_.RaiseEvent(ZovEventId::Activated, ZovEmptyEventArgs());
}

// True lets the session end. The user is asked only during a console request, and here, unlike in
// ConfirmExit, Yes is the default button.
bool ZovTrayIcon::OnQueryEndSession() {
  if (!core_.IsProcessingConsoleRequest()) return true;
  return ZovShowMessage(IDS_EXIT_QUESTION_BUSY, MB_YESNO | MB_ICONWARNING) == IDYES;
}

void ZovTrayIcon::OnSuspend() {
  const ZovUiThreadWaitScope waiting;
  core_.CancelAllWork();
}

// What the sleep stopped goes on, or it would wait for the next change in its folder.
void ZovTrayIcon::OnResume() { core_.ResumeCancelledWork(); }

void ZovTrayIcon::OnQuit() { GetWindow()->PostQuit(); }

std::intptr_t ZovTrayIcon::OnClose() {
  // A console session waiting for another program's lock would hold up the end by its full wait.
  if (communicationLock_) communicationLock_->AbandonWaits();
  return ZovAbstractTrayIcon::OnClose();
}

void ZovTrayIcon::OnWatcherCheck() { core_.EnsureWatcherRunning(); }

void ZovTrayIcon::OnForeignSessionsSeen() { core_.IncrementUsageCounter(kUsageForeignSessions); }

// Suspends the transfers alone: no event is raised and the watch dog keeps its state, unlike in
// Deactivate.
void ZovTrayIcon::MarkDeactivated() { core_.SetTransferSuspended(true); }
