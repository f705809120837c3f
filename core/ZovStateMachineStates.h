/*
 * Lays out the nested states of a Boost.Statechart machine that starts in Initializing. Entering
 * Active leads on to Idling; Connecting leads on to PreparingDatabase and Connected to
 * ConnectedByUSB, unless a transition names another child. An event is offered to the innermost
 * state first and climbs to the enclosing ones while no table on the way names it, or while a
 * reaction forwards it. Data that must survive a change of child sits in the parent: Active holds
 * the database reference, Connected holds the hand-over texts and the disconnection timer. The
 * states reach the rest of the program through the owner kept by the machine.
 */
#pragma once

#include <cstdint>
#include <memory>

#include <boost/mpl/list.hpp>
#include <boost/statechart/asynchronous_state_machine.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/deferral.hpp>
#include <boost/statechart/fifo_scheduler.hpp>
#include <boost/statechart/state.hpp>

#include "IZovStateMachineServices.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovDisconnectionTimer.h"
#include "ZovStateMachine.h"
#include "ZovStateMachineEvents.h"

class ZovDBConnectionKeeper;

namespace states {
// Statechart accepts an incomplete type as an initial state, so a parent can name a child that is
// defined further down. The other direction does not work: a context must be complete before its
// child is defined, which fixes the order of the definitions below.
struct Initializing;
struct Inactive;
struct Active;
struct Idling;
struct Connecting;
struct PreparingDatabase;
struct InformationAcquiring;
struct Connected;
struct ConnectedByUSB;
struct ConnectedByWiFi;
struct RegisteringDevice;
struct Suspended;
struct HandOver_WaitDisconnect;
struct HandOver_WaitConnect;
struct HandOver_Connectted;
}  // namespace states

// The connection life cycle as one statechart, run by the FIFO scheduler of ZovStateMachine.
class ZovStateMachineImpl
    : public boost::statechart::asynchronous_state_machine<ZovStateMachineImpl, states::Initializing,
                                                           boost::statechart::fifo_scheduler<>> {
 public:
  // The scheduler builds the machine and supplies ctx; owner is passed through it. Each Owner()
  // and Services() call goes through that pointer, so the owner must outlive the machine, the exit
  // of its states included.
  ZovStateMachineImpl(my_context ctx, ZovStateMachine* owner);
  // Leaves the active states (their exit actions) while this object is still whole.
  ~ZovStateMachineImpl();

  ZovStateMachine& Owner() { return *owner_; }
  IZovStateMachineServices& Services() { return owner_->Services(); }

  // One logged discard for a (state, event) pair that no table names.
  void unconsumed_event(const boost::statechart::event_base& event);

  // Transition actions.
  void SessionEndAction(const events::SessionClosed& event);
  // Has the shape transit<>() takes for an action: a member of a context common to source and
  // target that receives the event. Statechart runs it after the source states are left and before
  // the target states are entered, so no state that is being left can be used in it.
  void ShowPinCodeAction(const events::DeviceRegistrationBegan& event);

  // The network services (request server and discovery responder) are running.
  bool networkServicesRunning = false;

 private:
  // Not owned; it is set once by the constructor and read without a null check.
  ZovStateMachine* owner_;
};

namespace states {

namespace sc = boost::statechart;

// A state whose entry and exit reach the program through the machine's services.
template <typename MostDerived, typename Context, typename InnerInitial = boost::mpl::list<>>
struct ZovState : sc::state<MostDerived, Context, InnerInitial> {
  using Base = sc::state<MostDerived, Context, InnerInitial>;
  using my_context = typename Base::my_context;
  // A leaf state records its name on entry.
  ZovState(my_context ctx, const char16_t* leafName) : Base(ctx) {
    // The outermost context can be used inside a constructor because sc::state, unlike
    // sc::simple_state, is handed its context through ctx. A state with children passes nullptr,
    // as Connecting does, and the name then comes from the leaf entered after it.
    if (leafName) this->outermost_context().Owner().SetStateName(leafName);
  }
  IZovStateMachineServices& Services() { return this->outermost_context().Services(); }
};

// Mount, unmount and database construction events are deferred: Statechart keeps them aside and
// puts them back into the queue when this state is left, so nothing that happens during start-up
// is lost. SessionOpened has a reaction of its own instead, so it is decided at once what becomes
// of it.
struct Initializing : ZovState<Initializing, ZovStateMachineImpl> {
  using reactions =
      boost::mpl::list<sc::custom_reaction<events::ConfigurationChangeEnded>,
                       sc::custom_reaction<events::BeginDatabaseConstruction>,
                       sc::deferral<events::PortableDeviceMounted>, sc::deferral<events::PortableDeviceUnmounted>,
                       sc::deferral<events::DatabaseConstructionStarted>,
                       sc::deferral<events::DatabaseConstructionEnded>, sc::custom_reaction<events::SessionOpened>>;
  explicit Initializing(my_context ctx);
  ~Initializing();
  // Like each react() in these states, this must return what transit, terminate, discard_event,
  // forward_event or defer_event gives back. After transit or terminate the state object is
  // already destroyed, so no member may be touched between that call and the return.
  sc::result react(const events::ConfigurationChangeEnded& event);
  sc::result react(const events::BeginDatabaseConstruction& event);
  sc::result react(const events::SessionOpened& event);
};

// SessionOpened is deferred while SessionClosed is handled at once. A session that opens and
// closes during inactivity is therefore seen here as closed first, with its opening still waiting
// in the deferred queue for the next state.
struct Inactive : ZovState<Inactive, ZovStateMachineImpl> {
  using reactions =
      boost::mpl::list<sc::custom_reaction<events::Activated>, sc::deferral<events::PortableDeviceMounted>,
                       sc::deferral<events::PortableDeviceUnmounted>, sc::deferral<events::DatabaseConstructionStarted>,
                       sc::deferral<events::DatabaseConstructionEnded>, sc::deferral<events::SessionOpened>,
                       sc::custom_reaction<events::SessionClosed>, sc::deferral<events::DeviceRegistrationEnded>>;
  explicit Inactive(my_context ctx) : ZovState(ctx, u"Inactive") {}
  sc::result react(const events::Activated& event);
  sc::result react(const events::SessionClosed& event);
};

// Serves as the fallback for Idling, Connecting and Connected. Mount and unmount events get here
// unless a child takes them first: RegisteringDevice defers both, while Suspended and
// HandOver_WaitConnect have their own reaction to an unmount. DisabledWiFi is likewise taken by
// Connecting before it can climb this far.
struct Active : ZovState<Active, ZovStateMachineImpl, Idling> {
  using reactions =
      boost::mpl::list<sc::custom_reaction<events::Deactivated>, sc::custom_reaction<events::PortableDeviceMounted>,
                       sc::custom_reaction<events::PortableDeviceUnmounted>, sc::custom_reaction<events::EnabledWiFi>,
                       sc::custom_reaction<events::DisabledWiFi>>;
  explicit Active(my_context ctx);
  // Statechart leaves the innermost states first, so by now the children are gone, and
  // databaseKeeper is still valid in this body. The children may use this state's members in their
  // own exit code for the same reason.
  ~Active();
  sc::result react(const events::Deactivated& event);
  sc::result react(const events::PortableDeviceMounted& event);
  sc::result react(const events::PortableDeviceUnmounted& event);
  sc::result react(const events::EnabledWiFi& event);
  sc::result react(const events::DisabledWiFi& event);

  // The request server and the discovery responder stop (every network link with them), when they run.
  void StopNetworkServices();
  // Replaces the held reference; the old one goes to a close-database command.
  void KeepDatabase(const XpSharedPtr<ZovDBConnectionKeeper>& keeper);
  // Kept here so that moving between Idling, Connecting and Connected does not drop the reference.
  // Change it through KeepDatabase: a plain assignment would release the old keeper without giving
  // it to the close-database command.
  XpSharedPtr<ZovDBConnectionKeeper> databaseKeeper;
};

// The initial child of Active. Session, registration, home path and database events are named here
// because Active names none of them; without these entries they would climb past it and end in
// unconsumed_event.
struct Idling : ZovState<Idling, Active> {
  using reactions = boost::mpl::list<
      sc::custom_reaction<events::ConfigurationChangeEnded>, sc::custom_reaction<events::DeviceRegistrationBegan>,
      sc::custom_reaction<events::HomePathChanged>, sc::custom_reaction<events::BeginDatabaseConstruction>,
      sc::custom_reaction<events::SessionOpened>, sc::custom_reaction<events::SessionClosed>,
      sc::custom_reaction<events::DatabaseConstructionEnded>>;
  explicit Idling(my_context ctx);
  ~Idling();
  sc::result react(const events::ConfigurationChangeEnded& event);
  sc::result react(const events::DeviceRegistrationBegan& event);
  sc::result react(const events::HomePathChanged& event);
  sc::result react(const events::BeginDatabaseConstruction& event);
  sc::result react(const events::SessionOpened& event);
  sc::result react(const events::SessionClosed& event);
  sc::result react(const events::DatabaseConstructionEnded& event);
};

// FolderUpdateEnded is deferred for both children, since the reaction to it belongs to Connected.
// An update that ends while the connection is still being set up is thus delivered after this
// state is left. Terminate, the shutdown warnings and SessionClosed are handled here once for both
// children.
struct Connecting : ZovState<Connecting, Active, PreparingDatabase> {
  using reactions =
      boost::mpl::list<sc::custom_reaction<events::Terminate>, sc::custom_reaction<events::WillDeactivate>,
                       sc::custom_reaction<events::WillDisableWiFi>, sc::custom_reaction<events::DisabledWiFi>,
                       sc::custom_reaction<events::WiFiErrorOccurred>, sc::deferral<events::FolderUpdateEnded>,
                       sc::custom_reaction<events::SessionClosed>>;
  // No name is recorded for this state; PreparingDatabase or InformationAcquiring is the leaf that
  // counts.
  explicit Connecting(my_context ctx) : ZovState(ctx, nullptr) {}
  sc::result react(const events::Terminate& event);
  sc::result react(const events::WillDeactivate& event);
  sc::result react(const events::WillDisableWiFi& event);
  sc::result react(const events::DisabledWiFi& event);
  sc::result react(const events::WiFiErrorOccurred& event);
  sc::result react(const events::SessionClosed& event);
};

// The first step of Connecting. The members below belong to one attempt: each entry builds a new
// object, so they start again from their initial values and nothing carries over from an earlier
// connection.
struct PreparingDatabase : ZovState<PreparingDatabase, Connecting> {
  using reactions = boost::mpl::list<
      sc::custom_reaction<events::ConfigurationChangeEnded>, sc::custom_reaction<events::BeginDatabaseConstruction>,
      sc::custom_reaction<events::DatabaseConstructionStarted>, sc::custom_reaction<events::DatabaseConstructionEnded>,
      sc::custom_reaction<events::SessionOpened>, sc::custom_reaction<events::DatabaseOpenEnded>,
      sc::custom_reaction<events::DeviceInformationUpdated>>;
  explicit PreparingDatabase(my_context ctx);
  ~PreparingDatabase();
  sc::result react(const events::ConfigurationChangeEnded& event);
  sc::result react(const events::BeginDatabaseConstruction& event);
  sc::result react(const events::DatabaseConstructionStarted& event);
  sc::result react(const events::DatabaseConstructionEnded& event);
  sc::result react(const events::SessionOpened& event);
  sc::result react(const events::DatabaseOpenEnded& event);
  sc::result react(const events::DeviceInformationUpdated& event);

  // The result belongs to the calling react(), which must return it directly. Going on after the
  // call would work on a destroyed object if a transition took place.
  sc::result TransitByConnectionKind();

  // Shared ownership lets the command outlive this state while someone else still holds it, and
  // lets this state refer to it after it was posted.
  std::shared_ptr<IZovPostedCommand> openCommand;
  bool awaitingOpen = false;
  // Null means that no kind is known yet, which keeps that case apart from every integer a kind
  // could have.
  Nullable<std::int32_t> connectionKind;
};

// A SessionOpened that arrives too early waits in the deferred queue until this state is left.
// SessionClosed is not deferred; it climbs to Connecting and is handled there immediately, so it
// can overtake the waiting event.
struct InformationAcquiring : ZovState<InformationAcquiring, Connecting> {
  using reactions =
      boost::mpl::list<sc::deferral<events::SessionOpened>, sc::custom_reaction<events::DeviceInformationUpdated>>;
  explicit InformationAcquiring(my_context ctx) : ZovState(ctx, u"InformationAcquiring") {}
  sc::result react(const events::DeviceInformationUpdated& event);
};

// Holds what the connected, suspended and hand-over children share, and reacts for those that do
// not name an event themselves. AutoDisconnectInvoked, for example, is taken by Suspended and the
// two waiting hand-over states, but climbs to here from ConnectedByWiFi. SessionClosed is named
// neither here nor in Active, so a child that needs it must list it.
struct Connected : ZovState<Connected, Active, ConnectedByUSB> {
  using DisconnectionTimer = ZovDisconnectionTimer;

  using reactions = boost::mpl::list<
      sc::custom_reaction<events::FolderUpdateEnded>, sc::custom_reaction<events::CommunicationEnteredIdle>,
      sc::custom_reaction<events::SessionOpened>, sc::custom_reaction<events::WiFiErrorOccurred>,
      sc::custom_reaction<events::RegisteredDeviceRemoved>, sc::custom_reaction<events::AutoDisconnectInvoked>>;
  explicit Connected(my_context ctx);
  ~Connected();
  sc::result react(const events::FolderUpdateEnded& event);
  sc::result react(const events::CommunicationEnteredIdle& event);
  sc::result react(const events::SessionOpened& event);
  sc::result react(const events::WiFiErrorOccurred& event);
  sc::result react(const events::RegisteredDeviceRemoved& event);
  sc::result react(const events::AutoDisconnectInvoked& event);

  // These texts are members of the parent so that they stay readable after a move from one child
  // to another, such as from ConnectedByWiFi to a hand-over state. They end when Connected itself
  // is left.
  XpString requesterName;
  XpString requesterId;
  XpString successorId;
  XpString fourthHandOverText;
  bool lastFolderUpdateAborted = false;
  bool handOverCounted = false;
  // True again for each entry into Connected, because entering builds a new object; a change of
  // child leaves it as it is.
  bool usageReportPending = true;
  // The lost link that takes the connection to Suspended, whose entry lets that link go; 0 when
  // Suspended is entered for another reason.
  std::uint64_t lostLink = 0;
  // The task listeners of ConnectedByWiFi and HandOver_Connectted hold a plain reference to this
  // object. Those children and their listeners are destroyed before Connected, so the timer must
  // stay a member here and must not be replaced while a listener exists.
  std::unique_ptr<DisconnectionTimer> timer;
};

// Follows the task processor for the timer while a network console is connected: a task
// start disarms, a task end arms 120 s.
class ZovTimerTaskListener : public IZovMachineTaskListener {
 public:
  // Both arguments are kept as references, so the services and the timer must outlive the
  // listener.
  ZovTimerTaskListener(IZovStateMachineServices& services, Connected::DisconnectionTimer& timer);
  ~ZovTimerTaskListener() override;
  void OnTaskStarted() override;
  void OnTaskEnded() override;

 private:
  IZovStateMachineServices& services_;
  Connected::DisconnectionTimer& timer_;
};

// Mounting and unmounting are deferred so that Active does not act on them in the middle of a
// registration; they are delivered once this state is left. Terminate, WillDeactivate and
// WillDisableWiFi stay immediate.
struct RegisteringDevice : ZovState<RegisteringDevice, Connected> {
  using reactions =
      boost::mpl::list<sc::custom_reaction<events::Terminate>, sc::deferral<events::PortableDeviceMounted>,
                       sc::deferral<events::PortableDeviceUnmounted>, sc::custom_reaction<events::WillDeactivate>,
                       sc::custom_reaction<events::DeviceRegistrationEnded>,
                       sc::custom_reaction<events::WillDisableWiFi>>;
  explicit RegisteringDevice(my_context ctx);
  ~RegisteringDevice();
  sc::result react(const events::Terminate& event);
  sc::result react(const events::WillDeactivate& event);
  sc::result react(const events::DeviceRegistrationEnded& event);
  sc::result react(const events::WillDisableWiFi& event);
  void EndPinCodeDisplay(std::int32_t reason);
};

// WillDisableWiFi is missing on purpose of the table's reach: neither this state nor Connected nor
// Active names it, so it ends in unconsumed_event and leaves a USB connection alone. A
// WiFiErrorOccurred climbs to Connected.
struct ConnectedByUSB : ZovState<ConnectedByUSB, Connected> {
  using reactions =
      boost::mpl::list<sc::custom_reaction<events::Terminate>, sc::custom_reaction<events::WillDeactivate>,
                       sc::custom_reaction<events::SessionClosed>>;
  explicit ConnectedByUSB(my_context ctx);
  ~ConnectedByUSB();
  sc::result react(const events::Terminate& event);
  sc::result react(const events::WillDeactivate& event);
  sc::result react(const events::SessionClosed& event);
};

// The one state with a reaction to HandOver, so a hand-over can begin only from here. Its own
// WiFiErrorOccurred entry takes precedence over the one in Connected.
struct ConnectedByWiFi : ZovState<ConnectedByWiFi, Connected> {
  using reactions =
      boost::mpl::list<sc::custom_reaction<events::Terminate>, sc::custom_reaction<events::WillDeactivate>,
                       sc::custom_reaction<events::WillDisableWiFi>, sc::custom_reaction<events::WiFiErrorOccurred>,
                       sc::custom_reaction<events::DeviceDisconnectRequested>,
                       sc::custom_reaction<events::SessionClosed>, sc::custom_reaction<events::HandOver>>;
  explicit ConnectedByWiFi(my_context ctx);
  ~ConnectedByWiFi();
  sc::result react(const events::Terminate& event);
  sc::result react(const events::WillDeactivate& event);
  sc::result react(const events::WillDisableWiFi& event);
  sc::result react(const events::WiFiErrorOccurred& event);
  sc::result react(const events::DeviceDisconnectRequested& event);
  sc::result react(const events::SessionClosed& event);
  sc::result react(const events::HandOver& event);

  // Destroyed together with this state, before the timer in Connected to which it refers.
  std::unique_ptr<ZovTimerTaskListener> taskListener;
};

// Still a child of Connected, so its members, lostLink among them, can be read on entry. It names
// several events that Idling names too, such as HomePathChanged, BeginDatabaseConstruction and
// SessionOpened, because they can arrive while the machine is not idle but has no running session.
struct Suspended : ZovState<Suspended, Connected> {
  using reactions = boost::mpl::list<
      sc::custom_reaction<events::WillDeactivate>, sc::custom_reaction<events::DeviceRegistrationBegan>,
      sc::custom_reaction<events::DeviceInformationUpdated>, sc::custom_reaction<events::AutoDisconnectInvoked>,
      sc::custom_reaction<events::WillDisableWiFi>, sc::custom_reaction<events::HomePathChanged>,
      sc::custom_reaction<events::EnabledWiFi>, sc::custom_reaction<events::BeginDatabaseConstruction>,
      sc::custom_reaction<events::SessionOpened>, sc::custom_reaction<events::PortableDeviceUnmounted>>;
  explicit Suspended(my_context ctx);
  ~Suspended();
  // EndSuspensionAndRepost is a template that is only declared in this class. Its body must be
  // visible wherever one of these reactions instantiates it.
  sc::result react(const events::WillDeactivate& event);
  sc::result react(const events::DeviceRegistrationBegan& event);
  sc::result react(const events::DeviceInformationUpdated& event);
  sc::result react(const events::AutoDisconnectInvoked& event);
  sc::result react(const events::WillDisableWiFi& event);
  sc::result react(const events::HomePathChanged& event);
  sc::result react(const events::EnabledWiFi& event);
  sc::result react(const events::BeginDatabaseConstruction& event);
  sc::result react(const events::SessionOpened& event);
  sc::result react(const events::PortableDeviceUnmounted& event);
  // Reports the suspended console gone and hands the event on to the idle state.
  template <typename Event>
  sc::result EndSuspensionAndRepost(const Event& event);

  // These end with the suspension, whereas requesterId and requesterName in Connected live on
  // across a change of child.
  XpString suspendedId;
  XpString suspendedName;
};

struct HandOver_WaitDisconnect : ZovState<HandOver_WaitDisconnect, Connected> {
  using reactions =
      boost::mpl::list<sc::custom_reaction<events::Terminate>, sc::custom_reaction<events::WillDeactivate>,
                       sc::custom_reaction<events::WillDisableWiFi>, sc::custom_reaction<events::AutoDisconnectInvoked>,
                       sc::custom_reaction<events::WiFiErrorOccurred>,
                       sc::custom_reaction<events::DeviceDisconnectRequested>,
                       sc::custom_reaction<events::SessionClosed>>;
  explicit HandOver_WaitDisconnect(my_context ctx);
  ~HandOver_WaitDisconnect();
  sc::result react(const events::Terminate& event);
  sc::result react(const events::WillDeactivate& event);
  sc::result react(const events::WillDisableWiFi& event);
  sc::result react(const events::AutoDisconnectInvoked& event);
  sc::result react(const events::WiFiErrorOccurred& event);
  sc::result react(const events::DeviceDisconnectRequested& event);
  sc::result react(const events::SessionClosed& event);

  // False at each entry, as every entry builds a new object; it cannot carry a request over from
  // an earlier hand-over.
  bool disconnectRequested = false;
};

// Like Suspended, it lists neither Terminate nor SessionClosed, and the enclosing states do not
// either. Its own SessionOpened entry comes before the one in Connected, so a session that arrives
// during the wait is judged here.
struct HandOver_WaitConnect : ZovState<HandOver_WaitConnect, Connected> {
  using reactions = boost::mpl::list<
      sc::custom_reaction<events::WillDeactivate>, sc::custom_reaction<events::DeviceRegistrationBegan>,
      sc::custom_reaction<events::DeviceInformationUpdated>, sc::custom_reaction<events::AutoDisconnectInvoked>,
      sc::custom_reaction<events::WillDisableWiFi>, sc::custom_reaction<events::EnabledWiFi>,
      sc::custom_reaction<events::SessionOpened>, sc::custom_reaction<events::PortableDeviceUnmounted>>;
  explicit HandOver_WaitConnect(my_context ctx);
  ~HandOver_WaitConnect();
  sc::result react(const events::WillDeactivate& event);
  sc::result react(const events::DeviceRegistrationBegan& event);
  sc::result react(const events::DeviceInformationUpdated& event);
  sc::result react(const events::AutoDisconnectInvoked& event);
  sc::result react(const events::WillDisableWiFi& event);
  sc::result react(const events::EnabledWiFi& event);
  sc::result react(const events::SessionOpened& event);
  sc::result react(const events::PortableDeviceUnmounted& event);
};

// AccountIdNotMatched and HandoverOwnerWillConnect are named in this table alone, so in any other
// state they end in unconsumed_event. AutoDisconnectInvoked is not listed and climbs to Connected.
struct HandOver_Connectted : ZovState<HandOver_Connectted, Connected> {
  using reactions = boost::mpl::list<
      sc::custom_reaction<events::Terminate>, sc::custom_reaction<events::WillDeactivate>,
      sc::custom_reaction<events::WillDisableWiFi>, sc::custom_reaction<events::AccountIdNotMatched>,
      sc::custom_reaction<events::HandoverOwnerWillConnect>, sc::custom_reaction<events::WiFiErrorOccurred>,
      sc::custom_reaction<events::DeviceDisconnectRequested>, sc::custom_reaction<events::SessionClosed>>;
  explicit HandOver_Connectted(my_context ctx);
  ~HandOver_Connectted();
  sc::result react(const events::Terminate& event);
  sc::result react(const events::WillDeactivate& event);
  sc::result react(const events::WillDisableWiFi& event);
  sc::result react(const events::AccountIdNotMatched& event);
  sc::result react(const events::HandoverOwnerWillConnect& event);
  sc::result react(const events::WiFiErrorOccurred& event);
  sc::result react(const events::DeviceDisconnectRequested& event);
  sc::result react(const events::SessionClosed& event);

  // Refers to the timer in Connected and is destroyed before it, as in ConnectedByWiFi.
  std::unique_ptr<ZovTimerTaskListener> taskListener;
};

}  // namespace states
