/*
 * Carries a console's connection from startup through database preparation to a USB or network
 * session, suspension and hand-over, as a Boost.Statechart machine. Reactions queue tasks or post
 * commands through the services, and the results come back as events that choose the next state.
 * Constructors are the entry actions and destructors the exit actions, so a transition runs the
 * old state's destructor, then its action, then the new constructor. What must outlast an inner
 * state lives further out: Active holds the database connection, and Connected holds the timer,
 * the lost link and the hand-over ids. A transit destroys the reacting state, so its result is
 * returned at once and no member is touched afterwards.
 */
#include "ZovStateMachineStates.h"

#include <utility>

#include "IZofDBAccessor.h"
#include "MtpContainer.h"
#include "XpResult.h"
#include "ZovDBConnectionKeeper.h"

namespace {

using M = ZovStateMachine;
using TaskType = ZovMachineTaskType;

// Kept apart from other failures: a close with this result can still start a new search for a
// console, and an open with it sends the waiting states back to Idling.
constexpr XpResult kNoConsole = 0xE30C;

// A kind that equals neither value is handled as well: InformationAcquiring, for one, falls back
// to Idling on it.
constexpr std::int32_t kConnectionUsb = 0;
constexpr std::int32_t kConnectionNetwork = 1;
constexpr std::int32_t kHostStatusConnected = 0;
constexpr std::int32_t kHostStatusConstructing = 4;
constexpr std::int32_t kNoHostStatus = -1;

// The time a network console may go without a task, and also the time Suspended waits for it to
// come back.
constexpr std::int32_t kNetworkIdleSeconds = 120;
// One limit for both halves of a hand-over, the requester leaving and the next console arriving.
constexpr std::int32_t kHandOverWaitSeconds = 15;

constexpr std::int32_t kUsageNormalStart = 28;
constexpr std::int32_t kUsageCrashStart = 1005;
constexpr std::int32_t kUsageHandOverConnected = 42;
constexpr std::int32_t kUsageHandOverRequested = 10018;

constexpr std::int32_t kDatabaseNotice = 0;
constexpr std::int32_t kDatabaseQuestion = 1;
constexpr std::int32_t kSettingsFirstPage = 0;

constexpr std::int32_t kRegistrationDone = 0;
constexpr std::int32_t kRegistrationCancelled = 2;
constexpr std::int32_t kRegistrationTimedOut = 3;
constexpr std::int32_t kPinEndedByShutdown = 2;
constexpr std::int32_t kPinEndedByNetworkOff = 4;

// These two results lead to a rebuild without a question, unlike a missing file, where the handler
// may cancel.
bool IsVersionOrLanguageMismatch(XpResult result) {
  return result == DbSchemaVersionMismatch || result == DbLanguageMismatch;
}

void RaiseEmpty(IZovStateMachineServices& services, ZovEventId code) {
  ZovEventArgs args;
  services.RaiseEvent(code, args);
}

// Used before a rebuild, on leaving Active and around a USB connection, so that nothing cached for
// earlier contents or an earlier console is served afterwards.
void DropDatabaseCaches(IZovStateMachineServices& services) {
  services.ClearCacheForDatabase();
  services.DropAllPausedGetObjects();
}

// Called once a database is open or built. Idling's constructor stops both again, in the reverse
// order.
void StartWatching(IZovStateMachineServices& services) {
  services.StartVolumeWatch();
  services.StartFolderWatching();
}

// `lostLink`: the lost network link the release is for (0: the link the console is on). Only that
// link goes: a console back on a newer link keeps it.
void QueueDisconnectTask(IZovStateMachineServices& services, bool flag, std::uint64_t lostLink = 0) {
  // The flag is false for the idle time-out in Connected; the other callers, which release after a
  // lost link, a switch-off or a hand-over step, pass true.
  services.EnqueueTask(ZovMachineTask{TaskType::DisconnectDevice, XpString(), flag, 0, lostLink});
}

// A session the machine hears of only after the network service's end cut its link leaves no linked
// console in the slot: it leads nowhere, and a network console left in the slot is released.
bool LinkCutSinceSessionOpened(IZovStateMachineServices& services) {
  // An id means that the console is still linked and its session counts. Without one the answer is
  // true whether or not a release had to be queued, so the caller drops the event in both cases.
  if (!M::GetCurrentDeviceId(services).IsEmpty()) return false;
  if (services.IsNetworkConsoleHeld()) QueueDisconnectTask(services, true);
  return true;
}

bool EqualsNoCase(const XpString& a, const XpString& b) {
  // CompareNoCase receives a bare buffer that carries no length, so the lengths are compared
  // separately, and first.
  return a.GetLength() == b.GetLength() && a.CompareNoCase(b.GetBuffer()) == 0;
}

}  // namespace

ZovStateMachineImpl::ZovStateMachineImpl(my_context ctx, ZovStateMachine* owner) : my_base(ctx), owner_(owner) {}

// The states are ended here, while this object is still whole: their destructors reach the
// services through it, and the base class destructor would run them too late. An exception must
// not leave a destructor, as that would end the process, so it is logged instead.
ZovStateMachineImpl::~ZovStateMachineImpl() {
  try {
    terminate();
  } catch (...) {
    Services().Log(u"state machine: an exit action failed while the machine was destroyed");
  }
}

// Boost.Statechart calls this for an event that no active state took, or that they all forwarded.
// An event answered with discard_event counts as handled and is not logged here.
void ZovStateMachineImpl::unconsumed_event(const boost::statechart::event_base& event) {
  const auto* named = dynamic_cast<const ZovNamedEvent*>(&event);
  XpString message = XpString::Formatted(u"state machine: %s discards %s", owner_->GetStateName().GetBuffer(),
                                         named ? named->Name() : u"an unnamed event");
  Services().Log(message);
}

// Runs between the exit of the old state and the entry of Idling. Result 0 with the flag set both
// announces the disconnect and queues a new search; kNoConsole with the flag set queues the search
// without an announcement; any other result does neither.
void ZovStateMachineImpl::SessionEndAction(const events::SessionClosed& event) {
  if (event.result == 0) M::NotifyDisconnected(Services(), event.deviceName);
  if ((event.result == 0 || event.result == kNoConsole) && event.flag) M::QueueConnectAnyDevice(Services());
}

// The PIN is accepted from the moment it is shown: a console that sends it at once is not refused.
void ZovStateMachineImpl::ShowPinCodeAction(const events::DeviceRegistrationBegan& event) {
  // RegisteringDevice's destructor clears this flag again.
  Services().SetRegisteringDevice(true);
  Services().ShowPinCode(event.strings);
}

namespace states {

// Initializing

Initializing::Initializing(my_context ctx) : ZovState(ctx, u"Initializing") {
  // The startup flags choose the path. A rebuild with the settings sheet returns early and queues
  // no connection; a plain rebuild, a crashed file and a normal start all go on to the connect
  // task below.
  IZovStateMachineServices& services = Services();
  services.EmptyTransferTempFolders();
  const bool rebuild = services.GetRunFlag(ZovRunFlag::RebuildRequested);
  if (rebuild) {
    // Cleared before anything is raised, so that one request leads to one rebuild.
    services.SetRunFlag(ZovRunFlag::RebuildRequested, false);
    if (services.GetRunFlag(ZovRunFlag::ShowSettingsRequested)) {
      // The rebuild waits for the settings sheet to close; no connection before it.
      services.SetRunFlag(ZovRunFlag::ShowSettingsRequested, false);
      services.ClearLastAccessSavedataPath();
      // Leaves the rebuild pending. The reaction to ConfigurationChangeEnded calls
      // StartPendingRebuild once the settings are done.
      services.SetRunFlag(ZovRunFlag::RebuildAfterSettings, true);
      services.SetRunFlag(ZovRunFlag::ConnectHintAfterConstruction, true);
      ZovEventArgsShowSettings args(kSettingsFirstPage);
      services.RaiseEvent(ZovEventId::ShowSettings, args);
      return;
    }
    services.SetRunFlag(ZovRunFlag::ConnectHintAfterConstruction, true);
    RaiseEmpty(services, ZovEventId::BeginDatabaseConstruction);
  } else if (!services.GetCrashedFile().IsEmpty()) {
    M::PostCommand(services, ZovMachineCommandType::UpdateFolder, false);
  }
  // Asked separately from the crashed file above: a crash without a recorded file posts no folder
  // update, yet still marks the connect task and counts as a crash start.
  const bool crashed = services.HasCrashed();
  M::QueueTask(services, TaskType::ConnectDevice, crashed);
  services.IncrementUsageCounter(crashed ? kUsageCrashStart : kUsageNormalStart);
}

// As an exit action this runs whichever way the state is left, even when the machine is ended
// during startup.
Initializing::~Initializing() { Services().StartLogTrimThread(); }

sc::result Initializing::react(const events::ConfigurationChangeEnded&) {
  M::StartPendingRebuild(Services());
  return discard_event();
}

// The settings path of the constructor has queued no connection, so one is queued here, after the
// rebuild. Idling's reaction to the same event queues the rebuild alone.
sc::result Initializing::react(const events::BeginDatabaseConstruction&) {
  DropDatabaseCaches(Services());
  M::QueueReconstructDatabase(Services());
  M::QueueConnectAnyDevice(Services());
  return discard_event();
}

// Any failure counts as no console, and the machine waits for one in Idling.
sc::result Initializing::react(const events::SessionOpened& event) {
  if (event.result == 0) return transit<Connecting>();
  return transit<Idling>();
}

// Inactive

sc::result Inactive::react(const events::Activated&) {
  // A reaction runs to its end before the next event is processed, so the SessionOpened that
  // answers this task finds the machine in Idling.
  M::QueueConnectAnyDevice(Services());
  return transit<Idling>();
}

// The disconnect is announced, but no new search is queued, whatever the event's flag says: an
// inactive machine does not look for consoles.
sc::result Inactive::react(const events::SessionClosed& event) {
  if (event.result == 0) M::NotifyDisconnected(Services(), event.deviceName);
  return discard_event();
}

// Active

Active::Active(my_context ctx) : ZovState(ctx, nullptr) {
  // The running flag lives in the machine, not in this state, so that the constructor, the
  // EnabledWiFi reaction and StopNetworkServices agree on it and starts and stops stay paired.
  ZovStateMachineImpl& machine = outermost_context();
  if (Services().IsWirelessCopyEnabled() && !machine.networkServicesRunning) {
    machine.networkServicesRunning = true;
    Services().StartWirelessCopy();
  }
}

// The inner states are gone by now, so none of them can store a new keeper after this release. The
// network services stop first, while the database connection is still held.
Active::~Active() {
  StopNetworkServices();
  M::ReleaseConnectionKeeper(databaseKeeper);
  DropDatabaseCaches(Services());
}

// Callers pass the event's keeper before they look at the result, so after a failure the keeper of
// an earlier success does not stay in place.
void Active::KeepDatabase(const XpSharedPtr<ZovDBConnectionKeeper>& keeper) {
  // The old reference may be the last one: it too must close on the executor's thread.
  XpSharedPtr<ZovDBConnectionKeeper> old = databaseKeeper;
  databaseKeeper = keeper;
  M::ReleaseConnectionKeeper(old);
}

sc::result Active::react(const events::Deactivated&) { return transit<Inactive>(); }

sc::result Active::react(const events::PortableDeviceMounted& event) {
  M::QueueTask(Services(), TaskType::ConnectDevice, false, 0, event.devicePath);
  return discard_event();
}

// Queues the end of event reception and leaves the state alone; the connected states are left on
// SessionClosed and similar events.
sc::result Active::react(const events::PortableDeviceUnmounted& event) {
  M::QueueTask(Services(), TaskType::EndEventRecieve, false, 0, event.devicePath);
  return discard_event();
}

// A repeated event does nothing, because the flag is already set. The setting itself is not asked
// again, unlike in the constructor.
sc::result Active::react(const events::EnabledWiFi&) {
  ZovStateMachineImpl& machine = outermost_context();
  if (!machine.networkServicesRunning) {
    machine.networkServicesRunning = true;
    Services().StartWirelessCopy();
  }
  return discard_event();
}

sc::result Active::react(const events::DisabledWiFi&) {
  StopNetworkServices();
  // Looked at once the stop has cut every network link: a console whose connect ended before the
  // machine heard of it is released.
  if (Services().IsNetworkConsoleHeld()) QueueDisconnectTask(Services(), true);
  return discard_event();
}

// Reached from the switch-off, from Connecting and from the destructor. The flag turns a second
// call into a no-op, for example when Connecting has stopped the services and Active is left
// later.
void Active::StopNetworkServices() {
  ZovStateMachineImpl& machine = outermost_context();
  if (machine.networkServicesRunning) {
    machine.networkServicesRunning = false;
    Services().StopNetworkServices();
  }
}

// Idling

Idling::Idling(my_context ctx) : ZovState(ctx, u"Idling") {
  // Marks the machine idle until the destructor clears the mark, and undoes what a connection had
  // started. Both watches stop before the database connection is given up.
  IZovStateMachineServices& services = Services();
  services.SetIdle(true);
  services.StopFolderWatching();
  services.StopVolumeWatch();
  // Active is the enclosing state and is still alive here. The release goes through the helper
  // because the last reference has to be closed on the executor's thread.
  M::ReleaseConnectionKeeper(context<Active>().databaseKeeper);
}

Idling::~Idling() { Services().SetIdle(false); }

sc::result Idling::react(const events::ConfigurationChangeEnded&) {
  M::StartPendingRebuild(Services());
  return discard_event();
}

// The action marks the registration and shows the PIN after Idling has exited and before
// RegisteringDevice is built.
sc::result Idling::react(const events::DeviceRegistrationBegan& event) {
  return transit<RegisteringDevice>(&ZovStateMachineImpl::ShowPinCodeAction, event);
}

// Copies the kinds of folder that changed and leaves the others empty. If only the music folder
// moved, musicPath and previousMusicPath are filled and the other six paths stay unset. Each Has
// test comes before its Get calls, as a change holds no pair for an unchanged kind.
sc::result Idling::react(const events::HomePathChanged& event) {
  ZovMachineCommand command;
  command.type = ZovMachineCommandType::ChangeRegistFolder;
  const ZovConfigurationChangedEventArgs& change = event.change;
  if (change.HasApplicationHomePathChange()) {
    command.applicationPath = change.GetApplicationHomePathChange().newPath;
    command.previousApplicationPath = change.GetApplicationHomePathChange().oldPath;
  }
  if (change.HasPhotoHomePathChange()) {
    command.photoPath = change.GetPhotoHomePathChange().newPath;
    command.previousPhotoPath = change.GetPhotoHomePathChange().oldPath;
  }
  if (change.HasMusicHomePathChange()) {
    command.musicPath = change.GetMusicHomePathChange().newPath;
    command.previousMusicPath = change.GetMusicHomePathChange().oldPath;
  }
  if (change.HasVideoHomePathChange()) {
    command.videoPath = change.GetVideoHomePathChange().newPath;
    command.previousVideoPath = change.GetVideoHomePathChange().oldPath;
  }
  Services().PostCommand(command);
  return discard_event();
}

sc::result Idling::react(const events::BeginDatabaseConstruction&) {
  DropDatabaseCaches(Services());
  M::QueueReconstructDatabase(Services());
  return discard_event();
}

sc::result Idling::react(const events::SessionOpened& event) {
  // A console that is already connected is taken up like one just opened; otherwise its live
  // session would find the machine still idle.
  if (event.result != 0 && event.result != MTP_E_ALREADY_CONNECTED) return discard_event();
  // Checked before the transit: a session whose link has gone would take Connecting into work for
  // a console that cannot answer.
  if (LinkCutSinceSessionOpened(Services())) return discard_event();
  return transit<Connecting>();
}

sc::result Idling::react(const events::SessionClosed& event) {
  if (event.result == 0) M::NotifyDisconnected(Services(), event.deviceName);
  return discard_event();
}

// A mismatch queues the build again. Success and other failures need nothing while no console is
// waiting for the database.
sc::result Idling::react(const events::DatabaseConstructionEnded& event) {
  if (IsVersionOrLanguageMismatch(event.result)) M::QueueReconstructDatabase(Services());
  return discard_event();
}

// Connecting

sc::result Connecting::react(const events::Terminate&) {
  // Queued before the event is forwarded, because an outer state's reaction may end this state.
  M::DisconnectDevice(Services());
  return forward_event();
}

// Only the disconnect is queued here; the move to Inactive is made by Active when Deactivated
// arrives.
sc::result Connecting::react(const events::WillDeactivate&) {
  M::DisconnectDevice(Services());
  return forward_event();
}

// A network console's link ends with the service, as a linked one's does; a USB console's goes on.
sc::result Connecting::react(const events::WillDisableWiFi&) {
  if (!Services().IsNetworkConsoleConnected()) return discard_event();
  M::DisconnectDevice(Services());
  // Queued after the disconnect, so that the old console is released before the search for another
  // begins.
  M::QueueConnectAnyDevice(Services());
  return transit<Idling>();
}

// A network console linked while the switch-off was queued behind the link: the stop cuts its link,
// and nothing serves it.
sc::result Connecting::react(const events::DisabledWiFi&) {
  // This reaction takes the event before Active can see it, so it has to stop the services itself.
  // The slot is looked at after the stop, when the network links are cut.
  context<Active>().StopNetworkServices();
  if (!Services().IsNetworkConsoleHeld()) return discard_event();
  // Work is cancelled before the release is queued, so that the release is not itself among the
  // work cancelled. The other reactions to a lost link keep the same order.
  Services().CancelAllWork();
  QueueDisconnectTask(Services(), true);
  return transit<Idling>();
}

sc::result Connecting::react(const events::WiFiErrorOccurred& event) {
  Services().CancelAllWork();
  QueueDisconnectTask(Services(), true, event.lostLink);
  return transit<Idling>();
}

sc::result Connecting::react(const events::SessionClosed& event) {
  return transit<Idling>(&ZovStateMachineImpl::SessionEndAction, event);
}

// PreparingDatabase

PreparingDatabase::PreparingDatabase(my_context ctx) : ZovState(ctx, u"PreparingDatabase") {
  // Two ways to a usable database. If a construction is pending, the console is told so and the
  // state waits for DatabaseConstructionEnded; otherwise it posts an open and waits for
  // DatabaseOpenEnded. awaitingOpen tells the two apart and stays false when no command was
  // obtained.
  IZovStateMachineServices& services = Services();
  if (services.IsDatabaseConstructionPending()) {
    M::RunInformationSequence(services, kHostStatusConstructing);
  } else {
    openCommand = M::PostCommand(services, ZovMachineCommandType::OpenDatabase);
    awaitingOpen = openCommand != nullptr;
  }
}

// Leaving early, say on a closed session, aborts the open. The handle is kept after a normal end
// too, so Abort is also called on a command that has already finished.
PreparingDatabase::~PreparingDatabase() {
  if (openCommand) openCommand->Abort();
  connectionKind.Clear();
  openCommand.reset();
}

sc::result PreparingDatabase::react(const events::ConfigurationChangeEnded&) {
  M::StartPendingRebuild(Services());
  return discard_event();
}

sc::result PreparingDatabase::react(const events::BeginDatabaseConstruction&) {
  DropDatabaseCaches(Services());
  M::QueueReconstructDatabase(Services());
  return discard_event();
}

// A construction that starts after entry is reported to the console just like one found pending by
// the constructor.
sc::result PreparingDatabase::react(const events::DatabaseConstructionStarted&) {
  M::RunInformationSequence(Services(), kHostStatusConstructing);
  return discard_event();
}

// The database and the console's information may be ready in either order. If the information came
// first, its kind is stored and leads straight to the USB or network state; if not,
// InformationAcquiring waits for it. An unknown kind also goes there.
sc::result PreparingDatabase::TransitByConnectionKind() {
  if (connectionKind.HasValue() && connectionKind.Value() == kConnectionUsb) return transit<ConnectedByUSB>();
  if (connectionKind.HasValue() && connectionKind.Value() == kConnectionNetwork) return transit<ConnectedByWiFi>();
  return transit<InformationAcquiring>();
}

sc::result PreparingDatabase::react(const events::DatabaseConstructionEnded& event) {
  // The end of a construction that was over when this state posted its open (its event only queued
  // behind the console's): the open, which runs after it, carries on with the console's information.
  if (awaitingOpen) return discard_event();
  IZovStateMachineServices& services = Services();
  context<Active>().KeepDatabase(event.keeper);
  // No information sequence is started here, unlike after an open: it was run when the
  // construction was found pending or reported as started.
  if (event.result == 0) {
    StartWatching(services);
    M::PostCommand(services, ZovMachineCommandType::UpdateFolder, true);
    return TransitByConnectionKind();
  }
  if (IsVersionOrLanguageMismatch(event.result)) {
    // The state stays and waits for the end of the new build. Other failures, below, give up the
    // console.
    M::QueueReconstructDatabase(services);
    return discard_event();
  }
  M::DisconnectDevice(services);
  return transit<Idling>();
}

sc::result PreparingDatabase::react(const events::SessionOpened& event) {
  if (event.result == 0) {
    M::RunInformationSequence(Services(), kHostStatusConstructing);
    return discard_event();
  }
  // A missing console ends the preparation, while any other failure to open a session leaves the
  // database work going.
  if (event.result == kNoConsole) return transit<Idling>();
  return discard_event();
}

sc::result PreparingDatabase::react(const events::DatabaseOpenEnded& event) {
  // Cleared before the result is judged: the branches below can lead to a rebuild from this state,
  // and the end of that construction must no longer be discarded as an old one.
  awaitingOpen = false;
  IZovStateMachineServices& services = Services();
  context<Active>().KeepDatabase(event.keeper);
  const XpResult result = event.result;
  if (result == 0) {
    StartWatching(services);
    M::PostCommand(services, ZovMachineCommandType::UpdateFolder, true);
    M::RunInformationSequence(services, kNoHostStatus);
    if (!services.HasWirelessCopySetting()) RaiseEmpty(services, ZovEventId::ShowWirelessIntroduction);
    return TransitByConnectionKind();
  }
  if (result == DbFileMissing) {
    // The handlers answer by setting cancel, which is read right after RaiseEvent, so they must
    // have run by the time it returns.
    ZovDatabaseConstructionStartingEventArgs question(kDatabaseQuestion);
    services.RaiseEvent(ZovEventId::DatabaseConstructionStarting, question);
    if (question.cancel) {
      M::DisconnectDevice(services);
      return transit<Idling>();
    }
    // The state is kept. When the settings are done, ConfigurationChangeEnded comes back here and
    // calls StartPendingRebuild.
    M::RequestSettingsBeforeRebuild(services);
    return discard_event();
  }
  if (result == DbCreateSchemaFailed || result == DbSqlError || IsVersionOrLanguageMismatch(result)) {
    // A notice, not a question: cancel is not read, and the rebuild goes ahead. The rebuild itself
    // is queued by this state's reaction to BeginDatabaseConstruction.
    ZovDatabaseConstructionStartingEventArgs notice(kDatabaseNotice);
    services.RaiseEvent(ZovEventId::DatabaseConstructionStarting, notice);
    services.SetRunFlag(ZovRunFlag::ConnectHintAfterConstruction, true);
    RaiseEmpty(services, ZovEventId::BeginDatabaseConstruction);
    return discard_event();
  }
  M::DisconnectDevice(services);
  return transit<Idling>();
}

sc::result PreparingDatabase::react(const events::DeviceInformationUpdated& event) {
  // The kind is kept for TransitByConnectionKind, since the database is not ready yet. The console
  // is announced here because the connected states do not announce it on entry.
  connectionKind = event.connectionKind;
  M::NotifyConnected(Services(), event.deviceName);
  return discard_event();
}

// InformationAcquiring

sc::result InformationAcquiring::react(const events::DeviceInformationUpdated& event) {
  // The database is ready, so the kind alone decides. The announcement is made here for the two
  // known kinds; any other goes to Idling without one.
  if (event.connectionKind == kConnectionUsb) {
    M::NotifyConnected(Services(), event.deviceName);
    return transit<ConnectedByUSB>();
  }
  if (event.connectionKind == kConnectionNetwork) {
    M::NotifyConnected(Services(), event.deviceName);
    return transit<ConnectedByWiFi>();
  }
  return transit<Idling>();
}

// Connected

Connected::Connected(my_context ctx) : ZovState(ctx, nullptr) {
  // The owner gets a plain pointer to the timer, while this state keeps the ownership. The inner
  // states share this one timer, so arming it in one replaces the count of another.
  ZovStateMachine& owner = outermost_context().Owner();
  timer = std::make_unique<DisconnectionTimer>(Services(), owner.GetTimerClock());
  owner.SetActiveTimer(timer.get());
}

// The owner's pointer is cleared before the timer is destroyed, so it does not point at a dead
// object in between.
Connected::~Connected() {
  outermost_context().Owner().SetActiveTimer(nullptr);
  timer.reset();
}

sc::result Connected::react(const events::FolderUpdateEnded& event) {
  lastFolderUpdateAborted = event.aborted;
  // The usage report waits for the first update that runs to its end. With the report pending, two
  // aborted updates followed by a complete one start it on the third event, and clearing the flag
  // keeps later updates from starting it again.
  if (usageReportPending && !event.aborted) {
    usageReportPending = false;
    Services().StartUsageReportIfDue();
  }
  return discard_event();
}

// An aborted update is tried again once communication is idle. The flag is cleared first, so one
// abort leads to one retry.
sc::result Connected::react(const events::CommunicationEnteredIdle&) {
  if (lastFolderUpdateAborted) {
    lastFolderUpdateAborted = false;
    M::PostCommand(Services(), ZovMachineCommandType::UpdateFolder, false);
  }
  return discard_event();
}

sc::result Connected::react(const events::SessionOpened& event) {
  if (event.result == 0) {
    // Tested before the information sequence, which would otherwise be run for a console that has
    // no link.
    if (LinkCutSinceSessionOpened(Services())) return discard_event();
    M::RunInformationSequence(Services(), kNoHostStatus);
    return transit<InformationAcquiring>();
  }
  if (event.result == kNoConsole) return transit<Idling>();
  // The session in use goes on, so the console is just sent its status and the state is kept.
  if (event.result == MTP_E_ALREADY_CONNECTED) M::RunInformationSequence(Services(), kHostStatusConnected);
  return discard_event();
}

// Serves inner states without a reaction of their own. ConnectedByWiFi, HandOver_WaitDisconnect
// and HandOver_Connectted handle this event themselves and go to Suspended, where the console may
// come back.
sc::result Connected::react(const events::WiFiErrorOccurred& event) {
  Services().CancelAllWork();
  QueueDisconnectTask(Services(), true, event.lostLink);
  return transit<Idling>();
}

// Removing some other registered device does not touch the running session.
sc::result Connected::react(const events::RegisteredDeviceRemoved& event) {
  if (Services().IsConnectedDevice(event.deviceId)) M::DisconnectDevice(Services());
  return discard_event();
}

// The idle time has run out. The state is kept after the release is queued and is left when the
// session's end is reported.
sc::result Connected::react(const events::AutoDisconnectInvoked&) {
  QueueDisconnectTask(Services(), false);
  M::QueueConnectAnyDevice(Services());
  return discard_event();
}

// Stops the idle count while a task runs and starts it afresh at the end: a task of 300 s does not
// use up the 120 s, which are counted from its end. The timer must outlive this listener.
// Registration comes last, when both members are set, as callbacks may follow at once.
ZovTimerTaskListener::ZovTimerTaskListener(IZovStateMachineServices& services, Connected::DisconnectionTimer& timer)
    : services_(services), timer_(timer) {
  services_.AddTaskListener(this);
}

ZovTimerTaskListener::~ZovTimerTaskListener() { services_.RemoveTaskListener(this); }

void ZovTimerTaskListener::OnTaskStarted() { timer_.Disarm(); }

void ZovTimerTaskListener::OnTaskEnded() { timer_.Arm(kNetworkIdleSeconds); }

// RegisteringDevice

// The registering flag is set by the transition's action, before the PIN is shown.
RegisteringDevice::RegisteringDevice(my_context ctx) : ZovState(ctx, u"RegisteringDevice") {}

// Runs on every way out, so the flag cannot outlive the registration, and the end of the PIN
// display is raised even when no reason was given before.
RegisteringDevice::~RegisteringDevice() {
  Services().SetRegisteringDevice(false);
  RaiseEmpty(Services(), ZovEventId::PINCodeDisplayEnded);
}

// The registration is cancelled before the display is told to close, and is reported as not timed
// out. The reason goes to the event handlers.
void RegisteringDevice::EndPinCodeDisplay(std::int32_t reason) {
  Services().CancelRegistration(false);
  ZovEndShowingPINCodeEventArgs args(reason);
  Services().RaiseEvent(ZovEventId::EndShowingPINCode, args);
}

sc::result RegisteringDevice::react(const events::Terminate&) {
  EndPinCodeDisplay(kPinEndedByShutdown);
  return forward_event();
}

sc::result RegisteringDevice::react(const events::WillDeactivate&) {
  EndPinCodeDisplay(kPinEndedByShutdown);
  return forward_event();
}

sc::result RegisteringDevice::react(const events::DeviceRegistrationEnded& event) {
  IZovStateMachineServices& services = Services();
  if (event.reason == kRegistrationDone) {
    // While a construction is pending, the open is not tried at all. Otherwise the call waits for
    // the result, and a failure leads to the settings and a later rebuild.
    if (!services.IsDatabaseConstructionPending() && services.OpenDatabaseAndWait() != 0) {
      M::RequestSettingsBeforeRebuild(services);
    }
  } else if (event.reason == kRegistrationCancelled) {
    services.CancelRegistration(false);
  } else if (event.reason == kRegistrationTimedOut) {
    services.CancelRegistration(true);
  }
  // Every reason ends in Idling, including a successful one: the newly registered console has to
  // open a session like any other.
  return transit<Idling>();
}

// The display ends but the state stays; DeviceRegistrationEnded is what takes it back to Idling.
sc::result RegisteringDevice::react(const events::WillDisableWiFi&) {
  EndPinCodeDisplay(kPinEndedByNetworkOff);
  return discard_event();
}

// ConnectedByUSB

ConnectedByUSB::ConnectedByUSB(my_context ctx) : ZovState(ctx, u"ConnectedByUSB") {
  // The disconnection timer is not armed here, so the idle limit applies to network consoles and
  // not to USB ones. The caches are dropped without comparing ids, unlike on the network.
  IZovStateMachineServices& services = Services();
  services.RecordUsageConnection(kConnectionUsb, M::GetCurrentDeviceId(services));
  DropDatabaseCaches(services);
  M::QueueTask(services, TaskType::OperSendHostStatus, false, kHostStatusConnected);
  services.ResumeCancelledWork();
}

// A USB session's cached entries are not carried over. ConnectedByWiFi keeps its own on exit, so
// that a console returning from Suspended can go on using its handles.
ConnectedByUSB::~ConnectedByUSB() { DropDatabaseCaches(Services()); }

sc::result ConnectedByUSB::react(const events::Terminate&) {
  M::DisconnectDevice(Services());
  return forward_event();
}

sc::result ConnectedByUSB::react(const events::WillDeactivate&) {
  M::DisconnectDevice(Services());
  return forward_event();
}

sc::result ConnectedByUSB::react(const events::SessionClosed& event) {
  return transit<Idling>(&ZovStateMachineImpl::SessionEndAction, event);
}

// ConnectedByWiFi

ConnectedByWiFi::ConnectedByWiFi(my_context ctx) : ZovState(ctx, u"ConnectedByWiFi") {
  IZovStateMachineServices& services = Services();
  const XpString deviceId = M::GetCurrentDeviceId(services);
  services.RecordUsageConnection(kConnectionNetwork, deviceId);
  // The handles already issued stay valid for the console they were issued to.
  if (deviceId.IsEmpty() || !deviceId.Equals(services.GetHandleTableDeviceId())) DropDatabaseCaches(services);
  Connected::DisconnectionTimer& timer = *context<Connected>().timer;
  // The listener is in place before the timer is armed; in the other order, a task starting in
  // between would not stop the count.
  taskListener = std::make_unique<ZovTimerTaskListener>(services, timer);
  timer.Arm(kNetworkIdleSeconds);
  M::QueueTask(services, TaskType::OperSendHostStatus, false, kHostStatusConnected);
  // A reconnect from Suspended or a hand-over starts no update of its own: what they stopped goes on.
  services.ResumeCancelledWork();
}

// Ends the listener but leaves the timer as it is; Suspended and HandOver_WaitDisconnect arm it
// anew on entry.
ConnectedByWiFi::~ConnectedByWiFi() { taskListener.reset(); }

sc::result ConnectedByWiFi::react(const events::Terminate&) {
  M::DisconnectDevice(Services());
  return forward_event();
}

sc::result ConnectedByWiFi::react(const events::WillDeactivate&) {
  M::DisconnectDevice(Services());
  return forward_event();
}

sc::result ConnectedByWiFi::react(const events::WillDisableWiFi&) {
  M::DisconnectDevice(Services());
  M::QueueConnectAnyDevice(Services());
  return transit<Idling>();
}

sc::result ConnectedByWiFi::react(const events::WiFiErrorOccurred& event) {
  // Stored in Connected because this state is destroyed before Suspended's constructor reads the
  // number.
  context<Connected>().lostLink = event.lostLink;
  return transit<Suspended>();
}

sc::result ConnectedByWiFi::react(const events::DeviceDisconnectRequested&) { return transit<Suspended>(); }

sc::result ConnectedByWiFi::react(const events::SessionClosed& event) {
  return transit<Idling>(&ZovStateMachineImpl::SessionEndAction, event);
}

// The texts are copied into Connected, since the hand-over states need them after this event and
// this state are gone. The event must carry four texts. The counted mark is reset so that each
// hand-over can count one connection of its successor.
sc::result ConnectedByWiFi::react(const events::HandOver& event) {
  Connected& connected = context<Connected>();
  connected.requesterName = event.texts[0];
  connected.requesterId = event.texts[1];
  connected.successorId = event.texts[2];
  connected.fourthHandOverText = event.texts[3];
  connected.handOverCounted = false;
  Services().IncrementUsageCounter(kUsageHandOverRequested);
  return transit<HandOver_WaitDisconnect>();
}

// Suspended

Suspended::Suspended(my_context ctx) : ZovState(ctx, u"Suspended") {
  IZovStateMachineServices& services = Services();
  // Id and name are read before the release is queued, because the console's slot may be empty
  // afterwards. They later show whether the same console has returned and whose disconnect to
  // announce.
  suspendedId = M::GetCurrentDeviceId(services);
  suspendedName = services.GetConnectedDeviceName();
  services.SetIdle(true);
  services.CancelAllWork();
  // Read and reset to 0 in one step, so that a later suspension on the console's own request does
  // not reuse an old link number. With 0 the link the console is on is released.
  QueueDisconnectTask(services, true, std::exchange(context<Connected>().lostLink, 0));
  context<Connected>().timer->Arm(kNetworkIdleSeconds);
}

Suspended::~Suspended() {
  Services().SetIdle(false);
  context<Connected>().timer->Disarm();
}

// The disconnect was not announced when the suspension began, so each way out that gives up the
// console announces it with the saved name.
sc::result Suspended::react(const events::WillDeactivate&) {
  M::NotifyDisconnected(Services(), suspendedName);
  return forward_event();
}

sc::result Suspended::react(const events::DeviceRegistrationBegan& event) {
  return transit<RegisteringDevice>(&ZovStateMachineImpl::ShowPinCodeAction, event);
}

sc::result Suspended::react(const events::DeviceInformationUpdated& event) {
  IZovStateMachineServices& services = Services();
  if (event.connectionKind == kConnectionNetwork) {
    // The same console coming back causes no notices, so the break goes unseen by the handlers.
    // Case is ignored: ab12 and AB12 are one console. For a different one the old console is
    // announced as gone before the new one as connected.
    if (!EqualsNoCase(event.deviceId, suspendedId)) {
      M::NotifyDisconnected(services, suspendedName);
      M::NotifyConnected(services, event.deviceName);
    }
    return transit<ConnectedByWiFi>();
  }
  M::NotifyDisconnected(services, suspendedName);
  if (event.connectionKind == kConnectionUsb) {
    M::NotifyConnected(services, event.deviceName);
    return transit<ConnectedByUSB>();
  }
  M::DisconnectDevice(services);
  return transit<Idling>();
}

// The console did not return within the 120 s, so its disconnect is announced now.
sc::result Suspended::react(const events::AutoDisconnectInvoked&) {
  M::NotifyDisconnected(Services(), suspendedName);
  M::QueueConnectAnyDevice(Services());
  return transit<Idling>();
}

sc::result Suspended::react(const events::WillDisableWiFi&) {
  M::NotifyDisconnected(Services(), suspendedName);
  M::QueueConnectAnyDevice(Services());
  return transit<Idling>();
}

// Ends the suspension and lets the event be handled from Idling. The posted event waits in the
// machine's queue until the transition is complete, then Idling or Active reacts to it. Posting
// comes before the transit, which destroys this state.
template <typename Event>
sc::result Suspended::EndSuspensionAndRepost(const Event& event) {
  M::NotifyDisconnected(Services(), suspendedName);
  post_event(event);
  return transit<Idling>();
}

sc::result Suspended::react(const events::HomePathChanged& event) { return EndSuspensionAndRepost(event); }

sc::result Suspended::react(const events::EnabledWiFi& event) { return EndSuspensionAndRepost(event); }

sc::result Suspended::react(const events::BeginDatabaseConstruction& event) { return EndSuspensionAndRepost(event); }

sc::result Suspended::react(const events::SessionOpened& event) {
  // Already connected: the console came back on a new link before a late loss of its old one was
  // handled, and its session goes on there; it is told so like a console whose session opened.
  if (event.result == 0 || event.result == MTP_E_ALREADY_CONNECTED)
    M::RunInformationSequence(Services(), kNoHostStatus);
  return discard_event();
}

// Discarded so that Active does not queue its task for the unmounted device while the machine
// waits for a network console.
sc::result Suspended::react(const events::PortableDeviceUnmounted&) { return discard_event(); }

// HandOver_WaitDisconnect

HandOver_WaitDisconnect::HandOver_WaitDisconnect(my_context ctx) : ZovState(ctx, u"HandOver_WaitDisconnect") {
  disconnectRequested = false;
  // Replaces the idle count with the shorter time the requester has to disconnect.
  context<Connected>().timer->Arm(kHandOverWaitSeconds);
}

HandOver_WaitDisconnect::~HandOver_WaitDisconnect() {
  // The requester's disconnect keeps the running 15 s for the next console.
  if (!disconnectRequested) context<Connected>().timer->Disarm();
}

sc::result HandOver_WaitDisconnect::react(const events::Terminate&) {
  M::DisconnectDevice(Services());
  return forward_event();
}

sc::result HandOver_WaitDisconnect::react(const events::WillDeactivate&) {
  M::DisconnectDevice(Services());
  return forward_event();
}

// Switching off the network ends the hand-over as well, since both of its consoles are expected
// there.
sc::result HandOver_WaitDisconnect::react(const events::WillDisableWiFi&) {
  M::DisconnectDevice(Services());
  M::QueueConnectAnyDevice(Services());
  return transit<Idling>();
}

// The requester did not leave in time, so the hand-over is dropped and its connection goes on as
// an ordinary one.
sc::result HandOver_WaitDisconnect::react(const events::AutoDisconnectInvoked&) { return transit<ConnectedByWiFi>(); }

sc::result HandOver_WaitDisconnect::react(const events::WiFiErrorOccurred& event) {
  context<Connected>().lostLink = event.lostLink;
  return transit<Suspended>();
}

sc::result HandOver_WaitDisconnect::react(const events::DeviceDisconnectRequested&) {
  // Set before the transit, because the destructor reads it to decide whether the timer keeps
  // running.
  disconnectRequested = true;
  return transit<HandOver_WaitConnect>();
}

sc::result HandOver_WaitDisconnect::react(const events::SessionClosed& event) {
  return transit<Idling>(&ZovStateMachineImpl::SessionEndAction, event);
}

// HandOver_WaitConnect

HandOver_WaitConnect::HandOver_WaitConnect(my_context ctx) : ZovState(ctx, u"HandOver_WaitConnect") {
  IZovStateMachineServices& services = Services();
  services.CancelAllWork();
  QueueDisconnectTask(services, true);
  Connected::DisconnectionTimer& timer = *context<Connected>().timer;
  // Coming from HandOver_WaitDisconnect the timer still runs: if the requester left after 6 s, 9 s
  // remain for the next console. Coming from HandOver_Connectted it was disarmed, so a full 15 s
  // begin.
  if (!timer.IsArmed()) timer.Arm(kHandOverWaitSeconds);
}

HandOver_WaitConnect::~HandOver_WaitConnect() { context<Connected>().timer->Disarm(); }

// The requester is still the console last announced as connected, so it is the one reported as
// gone.
sc::result HandOver_WaitConnect::react(const events::WillDeactivate&) {
  M::NotifyDisconnected(Services(), context<Connected>().requesterName);
  return forward_event();
}

sc::result HandOver_WaitConnect::react(const events::DeviceRegistrationBegan& event) {
  return transit<RegisteringDevice>(&ZovStateMachineImpl::ShowPinCodeAction, event);
}

// The requester coming back resumes the ordinary connection, and the successor completes the
// hand-over. A USB console or another network console is disconnected and the wait goes on without
// restarting the timer. The ids are compared exactly here, and the requester first, so equal ids
// would count as the requester.
sc::result HandOver_WaitConnect::react(const events::DeviceInformationUpdated& event) {
  IZovStateMachineServices& services = Services();
  const Connected& connected = context<Connected>();
  if (event.connectionKind == kConnectionUsb) {
    M::DisconnectDevice(services);
    return discard_event();
  }
  if (event.connectionKind == kConnectionNetwork) {
    if (event.deviceId.Equals(connected.requesterId)) return transit<ConnectedByWiFi>();
    if (event.deviceId.Equals(connected.successorId)) return transit<HandOver_Connectted>();
    M::DisconnectDevice(services);
    return discard_event();
  }
  M::DisconnectDevice(services);
  return transit<Idling>();
}

// Neither console came in time: the hand-over is over, and any console may connect again.
sc::result HandOver_WaitConnect::react(const events::AutoDisconnectInvoked&) {
  M::NotifyDisconnected(Services(), context<Connected>().requesterName);
  M::QueueConnectAnyDevice(Services());
  return transit<Idling>();
}

sc::result HandOver_WaitConnect::react(const events::WillDisableWiFi&) {
  M::NotifyDisconnected(Services(), context<Connected>().requesterName);
  M::QueueConnectAnyDevice(Services());
  return transit<Idling>();
}

// Posted first and handled after the transit, when Active can start the network services if they
// are not running.
sc::result HandOver_WaitConnect::react(const events::EnabledWiFi& event) {
  M::NotifyDisconnected(Services(), context<Connected>().requesterName);
  post_event(event);
  return transit<Idling>();
}

sc::result HandOver_WaitConnect::react(const events::SessionOpened& event) {
  // A failed open does not end the wait; the timer does.
  if (event.result == 0) M::RunInformationSequence(Services(), kNoHostStatus);
  return discard_event();
}

sc::result HandOver_WaitConnect::react(const events::PortableDeviceUnmounted&) { return discard_event(); }

// HandOver_Connectted

HandOver_Connectted::HandOver_Connectted(my_context ctx) : ZovState(ctx, u"HandOver_Connectted") {
  IZovStateMachineServices& services = Services();
  Connected& connected = context<Connected>();
  // The successor may drop out and return within one hand-over, passing through
  // HandOver_WaitConnect each time. Two such returns still add one to the counter.
  if (!connected.handOverCounted) {
    connected.handOverCounted = true;
    services.IncrementUsageCounter(kUsageHandOverConnected);
  }
  // The requester remains the owner while its successor is connected; the destructor clears the id
  // again.
  services.SetHandOverOwnerId(connected.requesterId);
  taskListener = std::make_unique<ZovTimerTaskListener>(services, *connected.timer);
  connected.timer->Arm(kNetworkIdleSeconds);
  M::QueueTask(services, TaskType::OperSendHostStatus, false, kHostStatusConnected);
  services.ResumeCancelledWork();
}

HandOver_Connectted::~HandOver_Connectted() {
  Services().SetHandOverOwnerId(XpString());
  // Unregistered before the disarm: a task ending in between would arm the timer again and the
  // next state would find it running.
  taskListener.reset();
  // HandOver_WaitConnect arms only a stopped timer, so without this it would run on what is left
  // of the 120 s instead of its own 15 s.
  context<Connected>().timer->Disarm();
}

sc::result HandOver_Connectted::react(const events::Terminate&) {
  M::DisconnectDevice(Services());
  return forward_event();
}

sc::result HandOver_Connectted::react(const events::WillDeactivate&) {
  M::DisconnectDevice(Services());
  return forward_event();
}

sc::result HandOver_Connectted::react(const events::WillDisableWiFi&) {
  M::DisconnectDevice(Services());
  M::QueueConnectAnyDevice(Services());
  return transit<Idling>();
}

sc::result HandOver_Connectted::react(const events::AccountIdNotMatched&) {
  // The tasks under way are allowed to finish before the disconnect. The call blocks the reaction
  // until then; the owner's return, below, does not wait.
  Services().WaitForTaskProcessorIdle();
  M::DisconnectDevice(Services());
  return transit<HandOver_WaitConnect>();
}

// The hand-over stays open, and the requester is recognised by its id when it connects in
// HandOver_WaitConnect.
sc::result HandOver_Connectted::react(const events::HandoverOwnerWillConnect&) {
  M::DisconnectDevice(Services());
  return transit<HandOver_WaitConnect>();
}

sc::result HandOver_Connectted::react(const events::WiFiErrorOccurred& event) {
  context<Connected>().lostLink = event.lostLink;
  return transit<Suspended>();
}

// The successor leaving does not end the hand-over: it or the requester may still connect within
// the new wait.
sc::result HandOver_Connectted::react(const events::DeviceDisconnectRequested&) {
  return transit<HandOver_WaitConnect>();
}

// SessionEndAction is left out on purpose of the flow: no disconnect is announced and no general
// search is queued while the hand-over goes on.
sc::result HandOver_Connectted::react(const events::SessionClosed&) { return transit<HandOver_WaitConnect>(); }

}  // namespace states
