/*
 * Turns the application's events into statechart events and runs them one at a time through a FIFO
 * scheduler, either on a thread of its own or inside Pump. HandleEvent and
 * OnRegisteredDeviceRemoved only queue, except that WillDeactivate may wait until it has been
 * handled. The state name and the active timer can be read from other threads and are kept under
 * lock_. The static helpers towards the end hold no machine state: they queue tasks, post commands
 * and raise events through the services they are given.
 */
#include "ZovStateMachine.h"

#include <boost/intrusive_ptr.hpp>

#include "XpLock.h"
#include "XpThread.h"
#include "ZovDBConnectionKeeper.h"
#include "ZovDisconnectionTimer.h"
#include "ZovStateMachineEvents.h"
#include "ZovStateMachineStates.h"

namespace {

// The machine whose scheduler runs on this thread, if any.
thread_local const ZovStateMachine* schedulerOwner = nullptr;

constexpr XpResult kWaitTimedOut = 0x8201;
constexpr std::int32_t kUsageHomePathChanged = 30;
constexpr std::int32_t kUsageWirelessEnabled = 32;
constexpr std::int32_t kUsageConnectedNotice = 34;
constexpr std::int32_t kShowNotificationConnected = 0;
constexpr std::int32_t kShowNotificationDisconnected = 1;
constexpr std::int32_t kHostStatusDisconnecting = 3;
// The first console protocol version that exchanges capability documents.
constexpr std::u16string_view kCapabilityExchangeVersion = u"01500010";

// Gives null for missing arguments as well as for arguments of another type. Most cases in
// HandleEvent then drop the event instead of queueing it with made-up values.
template <typename Args>
const Args* ArgsAs(const ZovEventArgs* args) {
  return dynamic_cast<const Args*>(args);
}

}  // namespace

ZovStateMachine::ZovStateMachine(IZovStateMachineServices& services, bool ownThread,
                                 std::int32_t willDeactivateWaitSeconds)
    : services_(services), ownThread_(ownThread), willDeactivateWaitSeconds_(willDeactivateWaitSeconds) {
  // Without an own thread the scheduler must return on an empty queue, so Pump() ends.
  scheduler_ = std::make_unique<boost::statechart::fifo_scheduler<>>(ownThread);
  // The processor must exist before the handlers are added, since an event may arrive on another
  // thread at once and Queue needs the handle. Initiation is itself a queued item: the first state
  // is entered when the queue is run, not here.
  processor_ = scheduler_->create_processor<ZovStateMachineImpl>(this);
  services_.AddEventHandler(this);
  services_.AddDeviceManagerObserver(this);
  scheduler_->initiate_processor(processor_);
  if (ownThread_) {
    // Started last, when the scheduler and the processor are ready for use.
    thread_ = boost::thread([this] {
      XpSetCurrentThreadName("statechart");
      // Marks this thread so that HandleEvent can tell when an event is raised from inside the
      // machine, where waiting for the queue would block the only thread that empties it.
      schedulerOwner = this;
      // An exception leaving the thread function would end the process. After this one the queue
      // is no longer run.
      try {
        (*scheduler_)(0);
      } catch (...) {
        services_.Log(u"state machine: the scheduler thread ended by an exception");
      }
      schedulerOwner = nullptr;
    });
  }
}

ZovStateMachine::~ZovStateMachine() {
  try {
    // Queued behind the events already waiting, so those are handled before the machine is told to
    // end.
    Queue<events::Terminate>();
  } catch (...) {
  }
  // Both removals wait for calls running on other threads, so nothing reaches this object, and
  // nothing is queued behind the termination, once they return.
  services_.RemoveDeviceManagerObserver(this);
  services_.RemoveEventHandler(this);
  // Termination is a work item as well: the loop returns when it reaches it, after the items
  // queued earlier. It must come before the join, which would otherwise wait forever on an empty
  // queue.
  scheduler_->terminate();
  if (ownThread_) {
    if (thread_.joinable()) thread_.join();
  } else {
    try {
      // With no thread to do it, the remaining items and the termination are run here.
      Pump();
    } catch (...) {
    }
  }
  // The handle refers to a processor that the scheduler owns, so it is let go of first.
  processor_ = boost::statechart::fifo_scheduler<>::processor_handle();
  // Destroying the scheduler destroys the machine here: the exit actions run on this thread.
  scheduler_.reset();
}

// The scheduler guards its queue with a mutex, so callers may be on different threads. The
// intrusive pointer owns the new event from the start and frees it after its last use.
template <typename Event, typename... Args>
void ZovStateMachine::Queue(Args&&... args) {
  scheduler_->queue_event(
      processor_, boost::intrusive_ptr<const boost::statechart::event_base>(new Event(std::forward<Args>(args)...)));
}

std::int32_t ZovStateMachine::HandleEvent(ZovEventId code, const ZovEventArgs* args) {
  switch (code) {
    case ZovEventId::Activated: Queue<events::Activated>(); break;
    case ZovEventId::WillDeactivate: {
      // Shared between this call and the queued event: the wait may give up at the limit while the
      // event is still in the queue, and whichever holds it last frees it.
      auto done = std::make_shared<XpManualEvent>(false);
      Queue<events::WillDeactivate>(done);
      // On the scheduler's own thread (or with nobody running the queue) a wait could only
      // end by the limit.
      if (!ownThread_ || schedulerOwner == this) break;
      // Holds up the thread that raised the event until the machine has dealt with it, so its work
      // is done before deactivation proceeds. Running into the limit is only logged.
      if (done->TimedLock(willDeactivateWaitSeconds_) == kWaitTimedOut) {
        services_.Log(u"state machine: WillDeactivate not handled within the limit; going on");
      }
      break;
    }
    case ZovEventId::Deactivated: Queue<events::Deactivated>(); break;
    case ZovEventId::ConfigurationChanged:
      if (const auto* change = ArgsAs<ZovConfigurationChangedEventArgs>(args)) {
        // Home folders and wireless copying are tested separately: one configuration change can
        // queue events for both, the homes first.
        if (change->HasAnyHomePathChange()) {
          Queue<events::HomePathChanged>(*change);
          services_.IncrementUsageCounter(kUsageHomePathChanged);
        }
        if (change->wirelessCopyChange == ZovConfigurationChangedEventArgs::kWirelessOn) {
          Queue<events::EnabledWiFi>();
          services_.IncrementUsageCounter(kUsageWirelessEnabled);
        } else if (change->wirelessCopyChange == ZovConfigurationChangedEventArgs::kWirelessOff) {
          // Switching off takes two events, and the queue keeps their order, so the machine can
          // act on WillDisableWiFi before it sees DisabledWiFi.
          Queue<events::WillDisableWiFi>();
          Queue<events::DisabledWiFi>();
        }
      }
      break;
    case ZovEventId::ConfigurationChangeEnded: Queue<events::ConfigurationChangeEnded>(); break;
    case ZovEventId::CommunicationEnteredIdle: Queue<events::CommunicationEnteredIdle>(); break;
    case ZovEventId::CommunicationEnded:
      if (const auto* ended = ArgsAs<ZovEventArgsCommunicationEnded>(args)) {
        Queue<events::SessionClosed>(ended->result, ended->deviceName, ended->flag);
      }
      break;
    case ZovEventId::BeginDatabaseConstruction: Queue<events::BeginDatabaseConstruction>(); break;
    case ZovEventId::DatabaseConstructionStarted: Queue<events::DatabaseConstructionStarted>(); break;
    case ZovEventId::DatabaseConstructionEnded:
      if (const auto* ended = ArgsAs<ZovEventArgsDatabaseConstructionEnded>(args)) {
        Queue<events::DatabaseConstructionEnded>(ended->result, ended->keeper);
      }
      break;
    case ZovEventId::DatabaseOpenEnded:
      if (const auto* ended = ArgsAs<ZovDatabaseOpenEndedEventArgs>(args)) {
        Queue<events::DatabaseOpenEnded>(ended->result, ended->keeper);
      }
      break;
    case ZovEventId::FolderUpdateEnded:
      if (const auto* ended = ArgsAs<ZovEventArgsFolderUpdateEnded>(args)) {
        // Only an abort is told apart; any other failure reaches the machine like a finished
        // update.
        Queue<events::FolderUpdateEnded>(ended->result == XP_E_ABORT);
      }
      break;
    case ZovEventId::NegotiationEnded:
      if (const auto* ended = ArgsAs<ZovEventArgsNegotiationEnded>(args)) {
        Queue<events::SessionOpened>(ended->result);
      }
      break;
    case ZovEventId::PortableDeviceMounted:
      if (const auto* device = ArgsAs<ZovPortableDeviceNotificationEventArgs>(args)) {
        Queue<events::PortableDeviceMounted>(device->devicePath);
      }
      break;
    case ZovEventId::PortableDeviceUnmounted:
      if (const auto* device = ArgsAs<ZovPortableDeviceNotificationEventArgs>(args)) {
        Queue<events::PortableDeviceUnmounted>(device->devicePath);
      }
      break;
    case ZovEventId::BeginDeviceRegistration:
      if (const auto* strings = ArgsAs<ZovBeginDeviceRegistrationEventArgs>(args)) {
        Queue<events::DeviceRegistrationBegan>(*strings);
      }
      break;
    case ZovEventId::EndShowingPINCode:
      if (const auto* ended = ArgsAs<ZovEndShowingPINCodeEventArgs>(args)) {
        Queue<events::DeviceRegistrationEnded>(ended->reason);
      }
      break;
    case ZovEventId::DeviceInformationUpdated:
      if (const auto* info = ArgsAs<ZovDeviceInformationUpdatedEventArgs>(args)) {
        Queue<events::DeviceInformationUpdated>(info->deviceId, info->connectionKind, info->deviceName);
      }
      break;
    case ZovEventId::DeviceDisconnectRequested: Queue<events::DeviceDisconnectRequested>(); break;
    case ZovEventId::AutoDisconnectInvoked: Queue<events::AutoDisconnectInvoked>(); break;
    case ZovEventId::WiFiErrorOccurred: {
      // Unlike the cases above, this one is queued even without arguments, with 0 as the link, so
      // a lost connection is not missed.
      const auto* lost = ArgsAs<ZovEventArgsLinkLost>(args);
      Queue<events::WiFiErrorOccurred>(lost ? lost->link : 0);
      break;
    }
    case ZovEventId::HandOver:
      if (const auto* handOver = ArgsAs<ZovEventArgsHandOver>(args)) {
        // The name now, not when the statechart gets to the event.
        Queue<events::HandOver>(services_.GetConnectedDeviceName(), handOver->first, handOver->second, handOver->third);
      }
      break;
    case ZovEventId::AccountIdNotMatched: Queue<events::AccountIdNotMatched>(); break;
    case ZovEventId::HandoverOwnerWillConnect: Queue<events::HandoverOwnerWillConnect>(); break;
    // Codes without a case are ignored, and the return value is 0 for handled and ignored codes
    // alike.
    default: break;
  }
  return 0;
}

void ZovStateMachine::OnRegisteredDeviceRemoved(const XpString& deviceId) {
  Queue<events::RegisteredDeviceRemoved>(deviceId);
}

void ZovStateMachine::Pump() {
  // With an own thread the queue belongs to that thread; running it here too would have two
  // threads inside the machine.
  if (ownThread_) return;
  (*scheduler_)(0);
}

XpString ZovStateMachine::GetStateName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stateName_;
}

void ZovStateMachine::SetStateName(const char16_t* name) {
  std::lock_guard<std::mutex> guard(lock_);
  stateName_ = name;
}

std::shared_ptr<IZovTimerClock> ZovStateMachine::GetTimerClock() const { return ZovSteadyTimerClock(); }

void ZovStateMachine::SetActiveTimer(ZovDisconnectionTimer* timer) {
  // The timer is not owned. Whoever destroys it must first set null here; taking the lock makes
  // that call wait for a GetTimerState still using the pointer.
  std::lock_guard<std::mutex> guard(lock_);
  activeTimer_ = timer;
}

bool ZovStateMachine::GetTimerState(bool& armed, std::int32_t& timeoutSeconds) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Without a timer both outputs are left as the caller passed them.
  if (!activeTimer_) return false;
  // Takes the timer's own lock while lock_ is held. The timer raises its expiry event under its
  // lock, so HandleEvent must not take lock_, or the two threads could deadlock.
  armed = activeTimer_->IsArmed();
  timeoutSeconds = activeTimer_->GetTimeout();
  return true;
}

// The result is null when the services refuse the task, so a caller that wants to wait on it must
// test it first.
std::shared_ptr<IZovQueuedTask> ZovStateMachine::QueueTask(IZovStateMachineServices& services, ZovMachineTaskType type,
                                                           bool flag, std::int32_t hostStatus,
                                                           const XpString& devicePath) {
  ZovMachineTask task{type, devicePath, flag, hostStatus, 0};
  return services.EnqueueTask(task);
}

std::shared_ptr<IZovPostedCommand> ZovStateMachine::PostCommand(IZovStateMachineServices& services,
                                                                ZovMachineCommandType type, bool flag) {
  ZovMachineCommand command;
  command.type = type;
  command.flag = flag;
  return services.PostCommand(command);
}

void ZovStateMachine::RunInformationSequence(IZovStateMachineServices& services, std::int32_t hostStatus) {
  std::shared_ptr<IZovQueuedTask> information = QueueTask(services, ZovMachineTaskType::OperGetTarqInfo);
  if (!information) {
    // Refused: it would never complete, and whatever information is held is stale.
    services.Log(u"state machine: console information task refused; information sequence ended");
    return;
  }
  // Queued before the wait, so it follows the information request directly.
  QueueTask(services, ZovMachineTaskType::OperSendInitiatorInfo);
  // Blocks the calling thread: the version that decides the next step is known only once the task
  // has completed.
  if (!information->WaitForCompletion()) {
    services.Log(u"state machine: console information task dropped; information sequence ended");
    return;
  }
  ZovMachineTarqInfo info;
  if (!services.GetTarqInfo(info)) return;
  // Compares text, which agrees with the numeric order as long as versions have eight digits:
  // "01500010" itself qualifies, while "01490000" is lower at the third character. An empty
  // version counts as older.
  if (info.version.View() >= kCapabilityExchangeVersion) {
    QueueTask(services, ZovMachineTaskType::OperGetDeviceCapability);
    QueueTask(services, ZovMachineTaskType::OperSendInitiatorCapability);
  } else {
    services.SetCapabilitiesFromFirmwareVersion(info.responderVersion);
  }
  // -1 means that no host status is wanted. Otherwise it is queued last, behind the capability
  // tasks.
  if (hostStatus != -1) QueueTask(services, ZovMachineTaskType::OperSendHostStatus, false, hostStatus);
}

void ZovStateMachine::DisconnectDevice(IZovStateMachineServices& services) {
  // Must come first: cancelling later would also hit the two tasks queued below. The status goes
  // ahead of the disconnection because it needs the connection, and the final wait lets both get
  // through before the caller goes on.
  services.CancelAllWork();
  QueueTask(services, ZovMachineTaskType::OperSendHostStatus, false, kHostStatusDisconnecting);
  QueueTask(services, ZovMachineTaskType::DisconnectDevice, false);
  services.WaitForTaskProcessorIdle();
}

void ZovStateMachine::QueueConnectAnyDevice(IZovStateMachineServices& services) {
  QueueTask(services, ZovMachineTaskType::ConnectDevice, false);
}

void ZovStateMachine::QueueReconstructDatabase(IZovStateMachineServices& services) {
  PostCommand(services, ZovMachineCommandType::ReconstructDB);
}

void ZovStateMachine::RequestSettingsBeforeRebuild(IZovStateMachineServices& services) {
  services.ClearLastAccessSavedataPath();
  // The flags are set before the event is raised, because its handlers may act at once and
  // StartPendingRebuild looks at the first flag.
  services.SetRunFlag(ZovRunFlag::RebuildAfterSettings, true);
  services.SetRunFlag(ZovRunFlag::ConnectHintAfterConstruction, true);
  ZovEventArgsShowSettings args(0);
  services.RaiseEvent(ZovEventId::ShowSettings, args);
}

void ZovStateMachine::StartPendingRebuild(IZovStateMachineServices& services) {
  if (!services.GetRunFlag(ZovRunFlag::RebuildAfterSettings)) return;
  // Cleared before the event is raised, so one request gives one rebuild: a second call finds the
  // flag false and returns.
  services.SetRunFlag(ZovRunFlag::RebuildAfterSettings, false);
  ZovEventArgs args;
  // This machine is itself a handler of the services' events, so the event comes back through
  // HandleEvent and is queued like any other.
  services.RaiseEvent(ZovEventId::BeginDatabaseConstruction, args);
}

void ZovStateMachine::NotifyConnected(IZovStateMachineServices& services, const XpString& name) {
  services.IncrementUsageCounter(kUsageConnectedNotice);
  ZovShowNotificationEventArgs args(kShowNotificationConnected, name);
  services.RaiseEvent(ZovEventId::ShowNotification, args);
}

void ZovStateMachine::NotifyDisconnected(IZovStateMachineServices& services, const XpString& name) {
  // Only connections are counted in the usage counters; this notice is raised without counting.
  ZovShowNotificationEventArgs args(kShowNotificationDisconnected, name);
  services.RaiseEvent(ZovEventId::ShowNotification, args);
}

XpString ZovStateMachine::GetCurrentDeviceId(IZovStateMachineServices& services) {
  return services.GetCurrentDeviceId();
}

void ZovStateMachine::ReleaseConnectionKeeper(XpSharedPtr<ZovDBConnectionKeeper>& keeper) {
  ZovHandOverConnectionKeeper(keeper);
}
