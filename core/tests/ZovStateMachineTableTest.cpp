// One table over the whole statechart on the synchronous scheduler: (path to a state, event)
// -> (actions in order, resulting state).

#include <gtest/gtest.h>

#include "IZofDBAccessor.h"
#include "MachineTestSupport.h"

namespace {

::testing::Environment* const keeperHook = ::testing::AddGlobalTestEnvironment(new KeeperHookEnvironment);

// Stands for the resulting state of rows whose event destroys the machine. There is no machine
// left to ask then, so the test fills in this same text itself and the ordinary state comparison
// still works.
constexpr const char* kDestroyed = "(destroyed)";

// One expectation, written as an aggregate. Trailing fields may be left out and take their
// defaults, but a row that needs only a setup must still spell out nullptr for the discard and the
// timer, because the fields are filled by position.
struct Row {
  // PathTo turns this name into the events that lead there. It is the state before setup runs, and
  // setup may move the machine on: the last row starts in HandOver_Connectted, and its setup
  // raises kDisconnectRequested first.
  const char* from;
  Ev event;
  // The complete list, compared for equality. An extra, missing or reordered action fails the row,
  // and an empty list demands that nothing happens.
  Actions actions;
  const char* to;
  // A discard does not mean that nothing was done: kWillDeactivate in PreparingDatabase expects
  // the Disconnect() actions and a discard as well. The name can also differ from the raised
  // event, as kWiFiOff in Idling is expected to discard WillDisableWiFi. Null demands an empty
  // log.
  const char* discarded = nullptr;  // the event named in the one expected discard line
  // The value follows the resulting state. Rows that check it expect "armed 120" in
  // ConnectedByWiFi, Suspended and HandOver_Connectted, "armed 15" in the two waiting hand-over
  // states, "disarmed" in ConnectedByUSB and RegisteringDevice, and "none" in Idling and
  // InformationAcquiring.
  const char* timer = nullptr;      // "armed 120", "disarmed", "none"; not checked when null
  // Runs once the machine has reached the starting state and before the event. It may change the
  // fake or raise further events; the actions and logs it causes are thrown away and need not be
  // listed in the row.
  std::function<void(SyncMachine&)> setup = nullptr;
};

// The null function is the marker the test looks for: instead of raising anything it destroys the
// machine, so these rows cover what the exits do during destruction.
const Ev kTerminate{"Terminate", nullptr};
const Ev kActivated = Code(ZovEventId::Activated, "Activated");
// Differs from kDeactivated below: its rows keep their state and expect a discard line, with any
// disconnecting or notifying done on the way, while kDeactivated takes Idling to Inactive.
const Ev kWillDeactivate = Code(ZovEventId::WillDeactivate, "WillDeactivate");
const Ev kDeactivated = Code(ZovEventId::Deactivated, "Deactivated");
const Ev kConfigurationChangeEnded = Code(ZovEventId::ConfigurationChangeEnded, "ConfigurationChangeEnded");
// An event, not the Idling state. In ConnectedByUSB it leads to "command UpdateFolder(0)" only
// after a folder update ended with 0x8002; without that setup the row expects no action.
const Ev kIdle = Code(ZovEventId::CommunicationEnteredIdle, "CommunicationEnteredIdle");
// In Suspended this first moves the machine to Idling, so the rebuild actions come after Idling's
// entry actions. In Idling and PreparingDatabase the same actions run without a change of state.
const Ev kBeginConstruction = Code(ZovEventId::BeginDatabaseConstruction, "BeginDatabaseConstruction");
const Ev kConstructionStarted = Code(ZovEventId::DatabaseConstructionStarted, "DatabaseConstructionStarted");
// The target depends on the state: ConnectedByWiFi goes to Suspended, while
// HandOver_WaitDisconnect and HandOver_Connectted go to HandOver_WaitConnect.
const Ev kDisconnectRequested = Code(ZovEventId::DeviceDisconnectRequested, "DeviceDisconnectRequested");
// Means something different in each state. ConnectedByUSB disconnects, connects again and stays;
// Suspended and HandOver_WaitConnect fall back to Idling with a new connect;
// HandOver_WaitDisconnect returns to ConnectedByWiFi.
const Ev kAutoDisconnect = Code(ZovEventId::AutoDisconnectInvoked, "AutoDisconnectInvoked");
const Ev kWiFiError = Code(ZovEventId::WiFiErrorOccurred, "WiFiErrorOccurred");
// The 7 must match the "link 7" in the expected disconnect actions. It shows that the id carried
// by the event reaches the task, where kWiFiError gives a plain "task Disconnect(1)".
const Ev kLink7Lost = LinkLost(7);
// Ends in the same state as kOwnerWillConnect below, but its row expects "wait task idle" before
// the disconnect.
const Ev kAccountMismatch = Code(ZovEventId::AccountIdNotMatched, "AccountIdNotMatched");
const Ev kOwnerWillConnect = Code(ZovEventId::HandoverOwnerWillConnect, "HandoverOwnerWillConnect");
// This and the next two are one kind of event told apart by their arguments. In Idling, (false, 0)
// gives no "count" action, (false, 1) gives "count 32", and (true, 2) gives "count 30" followed by
// the folder command.
const Ev kWiFiOff = ConfigurationChanged(false, 0);
const Ev kWiFiOn = ConfigurationChanged(false, 1);
const Ev kHomePath = ConfigurationChanged(true, 2);

// Plants the flag that an earlier missing-file answer would have left behind. With it,
// kConfigurationChangeEnded must clear the flag and then give "raise 10"; the rows without this
// setup expect no action from the same event.
auto RebuildAfterSettings = [](SyncMachine& m) { m.fake.runFlags[ZovRunFlag::RebuildAfterSettings] = true; };
// The open ended with a database that must be built again; the construction's end decides.
auto OpenUnusable = [](SyncMachine& m) { m.Raise(OpenEnded(DbSqlError)); };
// Decides what switching Wi-Fi off does while connecting. PreparingDatabase ignores kWiFiOff
// without it, and with it must disconnect, ask for a new connection and go to Idling.
auto NetworkConsole = [](SyncMachine& m) { m.fake.networkConsoleConnected = true; };
// Brings the machine to the point where wireless is already started, which changes the next event:
// a second kWiFiOn in Idling gives only "count 32", and kWiFiOff now gives "stop wireless".
auto NetworkServicesRunning = [](SyncMachine& m) {
  m.fake.wirelessEnabled = true;
  // Goes through the machine rather than the fake, so that the machine itself handles the start.
  // The actions this causes are dropped before the row's own event.
  m.Raise(kWiFiOn);
};
// The slot holds a network console whose link the switch-off cut: not connected, no current id.
auto CutConsoleHeld = [](SyncMachine& m) {
  // Clearing the id alone is also a case of its own: an Idling row does just that and expects
  // SessionOpened(0xE30A) to do nothing, where the default id leads to PreparingDatabase.
  m.fake.currentDeviceId = XpString();
  // This flag is what brings the release. With it, SessionOpened(0) in Idling must give "task
  // Disconnect(1)". It is separate from networkConsoleConnected, which stands for a link that is
  // still up.
  m.fake.networkConsoleHeld = true;
};
// The services are started while the fake still has its usual device id, and the link is cut
// afterwards. The row's kWiFiOff then finds both conditions and must give "stop wireless" before
// "task Disconnect(1)".
auto CutConsoleHeldWithServicesRunning = [](SyncMachine& m) {
  NetworkServicesRunning(m);
  CutConsoleHeld(m);
};

// Belongs to leaving Initializing: it appears in the rows that go on to another state and in the
// one that destroys the machine there, and is absent from those that stay.
const Actions kStartLogTrim{"start log trim"};
// Part of every exit from PreparingDatabase, even when the open has already ended well. A new row
// that leaves this state needs it before the entry actions of the next one.
const Actions kAbortOpen{"abort OpenDatabase"};
// What leaving ConnectedByUSB adds. Its place varies with the event: after the disconnect when the
// machine is destroyed or Wi-Fi fails, but before the switched-off notice when the session closes.
const Actions kUsbExit{"clear cache", "drop paused"};
// "idle off" comes from leaving Idling, and the other two from entering RegisteringDevice. The
// same event in HandOver_WaitConnect shows the split: it expects the last two alone.
const Actions kPinShown{"idle off", "registering on", "show PIN reg-id 12345678"};
// "idle on" here is the reason why rows that leave Suspended carry an "idle off". The disconnect
// is part of the entry, so events such as kWiFiError need no Disconnect() of their own in these
// rows.
const Actions kSuspendedEntry{"idle on", "cancel all work", "task Disconnect(1)"};
// Only the lost link goes.
const Actions kLink7SuspendedEntry{"idle on", "cancel all work", "task Disconnect(1,link 7)"};
// The same as the Suspended entry but without "idle on", so rows that leave HandOver_WaitConnect
// must not expect an "idle off".
const Actions kWaitConnectEntry{"cancel all work", "task Disconnect(1)"};
// The answer to a missing database file, both when the open ends in PreparingDatabase and when
// registration opens the database itself. The flag set to 1 puts the rebuild off until
// kConfigurationChangeEnded, which resets it to 0 and gives "raise 10". The other rebuild cases
// give "raise 10" at once and leave this flag alone.
const Actions kSettingsBeforeRebuild{"clear last save-data path", "set rebuildAfterSettings=1",
                                     "set connectHintAfterConstruction=1", "raise 20 page 0"};
// Undoes the entry of HandOver_Connectted, which names the owner and adds the listener. It comes
// before the entry actions of the next state, so the owner is already cleared when
// HandOver_WaitConnect or Suspended begins.
const Actions kHandOverExit{"owner ''", "remove task listener"};
// The first action in every row that destroys the machine, ahead of any disconnect and of what the
// states do on exit.
const Actions kStopObserving{"stop observing devices"};

// Each row gets its own machine, so rows do not depend on one another and can be added anywhere.
// Their order only sets the number shown in a failure. Expected lists are joined in the order
// things happen: handling the event, leaving the old state, entering the new one, then any work
// done there.
const std::vector<Row>& Table() {
  // Built on the first call, which comes from the running test, so the constants and lambdas above
  // are already initialized when the rows copy them.
  static const std::vector<Row> rows = {
      // Initializing
      {"Initializing", kConfigurationChangeEnded, {}, "Initializing"},
      {"Initializing",
       kConfigurationChangeEnded,
       {"set rebuildAfterSettings=0", "raise 10"},
       "Initializing",
       nullptr,
       nullptr,
       RebuildAfterSettings},
      {"Initializing",
       kBeginConstruction,
       {"clear cache", "drop paused", "command ReconstructDB", "task Connect(any,0)"},
       "Initializing"},
      {"Initializing", Mounted(true), {}, "Initializing"},
      {"Initializing", Mounted(false), {}, "Initializing"},
      {"Initializing", kConstructionStarted, {}, "Initializing"},
      {"Initializing", ConstructionEnded(0), {}, "Initializing"},
      {"Initializing", SessionOpened(0), kStartLogTrim + Actions{"command OpenDatabase"}, "PreparingDatabase"},
      {"Initializing", SessionOpened(0xE30C), kStartLogTrim + IdlingEntry(), "Idling"},
      {"Initializing", kActivated, {}, "Initializing", "Activated"},
      {"Initializing", kTerminate, kStopObserving + kStartLogTrim, kDestroyed, "Terminate"},
      // Inactive
      {"Inactive", kActivated, Actions{"task Connect(any,0)"} + IdlingEntry(), "Idling"},
      {"Inactive", kActivated, Actions{"task Connect(any,0)", "start wireless"} + IdlingEntry(), "Idling", nullptr,
       nullptr, [](SyncMachine& m) { m.fake.wirelessEnabled = true; }},
      {"Inactive", Mounted(true), {}, "Inactive"},
      {"Inactive", Mounted(false), {}, "Inactive"},
      {"Inactive", kConstructionStarted, {}, "Inactive"},
      {"Inactive", ConstructionEnded(0), {}, "Inactive"},
      {"Inactive", SessionOpened(0), {}, "Inactive"},
      {"Inactive", RegistrationEnded(0), {}, "Inactive"},
      {"Inactive", SessionClosed(0, false), NotifyOff("Tarq One"), "Inactive"},
      {"Inactive", SessionClosed(0xE313, true), {}, "Inactive"},
      {"Inactive", kWiFiError, {}, "Inactive", "WiFiErrorOccurred"},
      // Active (seen from Idling, which forwards these)
      {"Idling", kDeactivated, Actions{"idle off"} + ActiveExit(), "Inactive"},
      {"Idling", kDeactivated, Actions{"idle off", "stop wireless"} + ActiveExit(), "Inactive", nullptr, nullptr,
       NetworkServicesRunning},
      {"Idling", Mounted(true), {"task Connect(/dev/bus/usb/001/004,0)"}, "Idling"},
      {"Idling", Mounted(false), {"task EndEventRecieve(/dev/bus/usb/001/004,0)"}, "Idling"},
      {"Idling", kWiFiOn, {"count 32", "start wireless"}, "Idling"},
      {"Idling", kWiFiOn, {"count 32"}, "Idling", nullptr, nullptr, NetworkServicesRunning},
      {"Idling", kWiFiOff, {}, "Idling", "WillDisableWiFi"},
      {"Idling", kWiFiOff, {"stop wireless"}, "Idling", "WillDisableWiFi", nullptr, NetworkServicesRunning},
      // Idling
      {"Idling",
       kConfigurationChangeEnded,
       {"set rebuildAfterSettings=0", "raise 10"},
       "Idling",
       nullptr,
       nullptr,
       RebuildAfterSettings},
      {"Idling", kConfigurationChangeEnded, {}, "Idling"},
      {"Idling", RegistrationBegan(), kPinShown, "RegisteringDevice", nullptr, "disarmed"},
      {"Idling", kHomePath, {"count 30", "command ChangeRegistFolder(photo=/photos )"}, "Idling"},
      {"Idling", kBeginConstruction, {"clear cache", "drop paused", "command ReconstructDB"}, "Idling"},
      {"Idling", SessionOpened(0), {"idle off", "command OpenDatabase"}, "PreparingDatabase"},
      {"Idling", SessionOpened(0xE30A), {"idle off", "command OpenDatabase"}, "PreparingDatabase"},
      {"Idling", SessionOpened(0xE301), {}, "Idling"},
      // A connect that ended after the switch-off cut its link: its session leads nowhere, and the
      // console is released.
      {"Idling", SessionOpened(0), {"task Disconnect(1)"}, "Idling", nullptr, nullptr, CutConsoleHeld},
      {"Idling",
       SessionOpened(0xE30A),
       {},
       "Idling",
       nullptr,
       nullptr,
       [](SyncMachine& m) { m.fake.currentDeviceId = XpString(); }},
      {"Idling",
       kWiFiOff,
       {"stop wireless", "task Disconnect(1)"},
       "Idling",
       "WillDisableWiFi",
       nullptr,
       CutConsoleHeldWithServicesRunning},
      {"Idling", SessionClosed(0, true, u"Old Tarq"), NotifyOff("Old Tarq"), "Idling"},
      {"Idling", SessionClosed(0xE30C, true), {}, "Idling"},
      {"Idling", ConstructionEnded(DbSchemaVersionMismatch), {"command ReconstructDB"}, "Idling"},
      {"Idling", ConstructionEnded(DbLanguageMismatch), {"command ReconstructDB"}, "Idling"},
      {"Idling", ConstructionEnded(0), {}, "Idling"},
      {"Idling", OpenEnded(0), {}, "Idling", "DatabaseOpenEnded"},
      {"Idling", kTerminate, kStopObserving + Actions{"idle off"} + ActiveExit(), kDestroyed, "Terminate"},
      // Connecting (seen from PreparingDatabase)
      {"PreparingDatabase", kTerminate, kStopObserving + Disconnect() + kAbortOpen + ActiveExit(), kDestroyed,
       "Terminate"},
      {"PreparingDatabase", kWillDeactivate, Disconnect(), "PreparingDatabase", "WillDeactivate"},
      {"PreparingDatabase", kLink7Lost,
       Actions{"cancel all work", "task Disconnect(1,link 7)"} + kAbortOpen + IdlingEntry(), "Idling"},
      {"PreparingDatabase", kWiFiError, Actions{"cancel all work", "task Disconnect(1)"} + kAbortOpen + IdlingEntry(),
       "Idling"},
      {"PreparingDatabase", FolderUpdateEnded(0), {}, "PreparingDatabase"},
      {"PreparingDatabase", kWiFiOff, {}, "PreparingDatabase"},
      // Connected while the switch-off was queued, then cut by it.
      {"PreparingDatabase", kWiFiOff, Actions{"cancel all work", "task Disconnect(1)"} + kAbortOpen + IdlingEntry(),
       "Idling", nullptr, nullptr, CutConsoleHeld},
      {"PreparingDatabase", kWiFiOff, Disconnect() + Actions{"task Connect(any,0)"} + kAbortOpen + IdlingEntry(),
       "Idling", nullptr, nullptr, NetworkConsole},
      {"InformationAcquiring", kWiFiOff, Disconnect() + Actions{"task Connect(any,0)"} + IdlingEntry(), "Idling",
       nullptr, nullptr, NetworkConsole},
      {"PreparingDatabase", SessionClosed(0, true),
       kAbortOpen + NotifyOff("Tarq One") + Actions{"task Connect(any,0)"} + IdlingEntry(), "Idling"},
      {"PreparingDatabase", SessionClosed(0xE30C, true), kAbortOpen + Actions{"task Connect(any,0)"} + IdlingEntry(),
       "Idling"},
      {"PreparingDatabase", SessionClosed(0xE30C, false), kAbortOpen + IdlingEntry(), "Idling"},
      {"PreparingDatabase", SessionClosed(0xE313, true), kAbortOpen + IdlingEntry(), "Idling"},
      // PreparingDatabase
      {"PreparingDatabase",
       kConfigurationChangeEnded,
       {"set rebuildAfterSettings=0", "raise 10"},
       "PreparingDatabase",
       nullptr,
       nullptr,
       RebuildAfterSettings},
      {"PreparingDatabase",
       kBeginConstruction,
       {"clear cache", "drop paused", "command ReconstructDB"},
       "PreparingDatabase"},
      {"PreparingDatabase", kConstructionStarted, InfoSequence(4), "PreparingDatabase"},
      // A construction's end while the state's own open is still to end is left to the open.
      {"PreparingDatabase", ConstructionEnded(0), {}, "PreparingDatabase"},
      {"PreparingDatabase", ConstructionEnded(0, true),
       Actions{"release keeper", "start volume watch", "start folder watching", "command UpdateFolder(1)"} +
           kAbortOpen + Actions{"release keeper"},
       "InformationAcquiring", nullptr, nullptr, OpenUnusable},
      {"PreparingDatabase", ConstructionEnded(0),
       Actions{"start volume watch", "start folder watching", "command UpdateFolder(1)"} + kAbortOpen + UsbEntry(),
       "ConnectedByUSB", nullptr, "disarmed",
       [](SyncMachine& m) {
         // Needed first: until the state's own open has ended, a construction's end is ignored.
         // Raising the failed open hands the decision to ConstructionEnded(0), the row's event.
         OpenUnusable(m);
         // Arrives early and must be remembered. With it, the end of construction goes straight to
         // ConnectedByUSB instead of stopping in InformationAcquiring. The 0 selects USB, as 1
         // selects Wi-Fi. The notice it causes belongs to the setup and is not in the expected
         // list.
         m.Raise(DeviceInfo(u"console-1", 0));
       }},
      {"PreparingDatabase",
       ConstructionEnded(DbLanguageMismatch),
       {"command ReconstructDB"},
       "PreparingDatabase",
       nullptr,
       nullptr,
       OpenUnusable},
      {"PreparingDatabase", ConstructionEnded(DbCreateSchemaFailed), Disconnect() + kAbortOpen + IdlingEntry(),
       "Idling", nullptr, nullptr, OpenUnusable},
      {"PreparingDatabase", SessionOpened(0), InfoSequence(4), "PreparingDatabase"},
      {"PreparingDatabase", SessionOpened(0xE30C), kAbortOpen + IdlingEntry(), "Idling"},
      {"PreparingDatabase", SessionOpened(0xE30A), {}, "PreparingDatabase"},
      {"PreparingDatabase", OpenEnded(0, true),
       Actions{"release keeper", "start volume watch", "start folder watching", "command UpdateFolder(1)"} +
           InfoSequence(-1) + kAbortOpen + Actions{"release keeper"},
       "InformationAcquiring", nullptr, "none"},
      {"PreparingDatabase", OpenEnded(0),
       Actions{"start volume watch", "start folder watching", "command UpdateFolder(1)"} + InfoSequence(-1) +
           Actions{"raise 33"} + kAbortOpen + WiFiEntry(),
       "ConnectedByWiFi", nullptr, "armed 120",
       [](SyncMachine& m) {
         // The only row that clears this setting is also the only one that expects "raise 33",
         // placed after the information sequence and before the exit from PreparingDatabase.
         m.fake.hasWirelessSetting = false;
         // The 1 leads to ConnectedByWiFi once the open succeeds. The rows after this one repeat
         // the case with 0, which gives ConnectedByUSB, and 7, which fits neither and leaves the
         // machine in InformationAcquiring.
         m.Raise(DeviceInfo(u"console-1", 1));
       }},
      {"PreparingDatabase", OpenEnded(0),
       Actions{"start volume watch", "start folder watching", "command UpdateFolder(1)"} + InfoSequence(-1) +
           kAbortOpen + UsbEntry(),
       "ConnectedByUSB", nullptr, "disarmed", [](SyncMachine& m) { m.Raise(DeviceInfo(u"console-1", 0)); }},
      {"PreparingDatabase", OpenEnded(0),
       Actions{"start volume watch", "start folder watching", "command UpdateFolder(1)"} + InfoSequence(-1) +
           kAbortOpen,
       "InformationAcquiring", nullptr, nullptr, [](SyncMachine& m) { m.Raise(DeviceInfo(u"console-1", 7)); }},
      {"PreparingDatabase", OpenEnded(DbFileMissing), Actions{"raise 11 kind 1"} + kSettingsBeforeRebuild,
       "PreparingDatabase"},
      {"PreparingDatabase", OpenEnded(DbFileMissing),
       Actions{"raise 11 kind 1"} + Disconnect() + kAbortOpen + IdlingEntry(), "Idling", nullptr, nullptr,
       [](SyncMachine& m) { m.fake.declineDatabaseQuestion = true; }},
      {"PreparingDatabase",
       OpenEnded(DbCreateSchemaFailed),
       {"raise 11 kind 0", "set connectHintAfterConstruction=1", "raise 10"},
       "PreparingDatabase"},
      {"PreparingDatabase",
       OpenEnded(DbSqlError),
       {"raise 11 kind 0", "set connectHintAfterConstruction=1", "raise 10"},
       "PreparingDatabase"},
      {"PreparingDatabase",
       OpenEnded(DbSchemaVersionMismatch),
       {"raise 11 kind 0", "set connectHintAfterConstruction=1", "raise 10"},
       "PreparingDatabase"},
      {"PreparingDatabase",
       OpenEnded(DbLanguageMismatch),
       {"raise 11 kind 0", "set connectHintAfterConstruction=1", "raise 10"},
       "PreparingDatabase"},
      {"PreparingDatabase", OpenEnded(DbObjectNotFound), Disconnect() + kAbortOpen + IdlingEntry(), "Idling"},
      {"PreparingDatabase", DeviceInfo(u"console-1", 1), NotifyOn("Tarq One"), "PreparingDatabase"},
      {"Idling", SessionOpened(0), Actions{"idle off"} + InfoSequence(4), "PreparingDatabase", nullptr, nullptr,
       [](SyncMachine& m) { m.fake.constructionPending = true; }},
      // InformationAcquiring
      {"InformationAcquiring", SessionOpened(0), {}, "InformationAcquiring"},
      {"InformationAcquiring", DeviceInfo(u"console-1", 0), NotifyOn("Tarq One") + UsbEntry(), "ConnectedByUSB",
       nullptr, "disarmed"},
      {"InformationAcquiring", DeviceInfo(u"console-1", 1), NotifyOn("Tarq One") + WiFiEntry(), "ConnectedByWiFi",
       nullptr, "armed 120"},
      {"InformationAcquiring", DeviceInfo(u"console-1", 1),
       NotifyOn("Tarq One") + Actions{"usage connection 1 console-1", "clear cache", "drop paused", "add task listener",
                                      "task HostStatus(0)"},
       "ConnectedByWiFi", nullptr, "armed 120", [](SyncMachine& m) { m.fake.handleTableDeviceId = u"console-0"; }},
      {"InformationAcquiring", DeviceInfo(u"console-1", 2), IdlingEntry(), "Idling"},
      // Connected (seen from ConnectedByUSB)
      {"ConnectedByUSB", FolderUpdateEnded(0), {"usage report if due"}, "ConnectedByUSB"},
      {"ConnectedByUSB",
       FolderUpdateEnded(0),
       {},
       "ConnectedByUSB",
       nullptr,
       nullptr,
       [](SyncMachine& m) { m.Raise(FolderUpdateEnded(0x8000)); }},
      {"ConnectedByUSB", FolderUpdateEnded(0x8002), {}, "ConnectedByUSB"},
      {"ConnectedByUSB",
       kIdle,
       {"command UpdateFolder(0)"},
       "ConnectedByUSB",
       nullptr,
       nullptr,
       [](SyncMachine& m) { m.Raise(FolderUpdateEnded(0x8002)); }},
      {"ConnectedByUSB", kIdle, {}, "ConnectedByUSB"},
      {"ConnectedByUSB", SessionOpened(0), InfoSequence(-1) + kUsbExit, "InformationAcquiring", nullptr, "none"},
      {"ConnectedByUSB", SessionOpened(0xE30C), kUsbExit + IdlingEntry(), "Idling", nullptr, "none"},
      {"ConnectedByUSB", SessionOpened(0xE30A), InfoSequence(0), "ConnectedByUSB"},
      {"ConnectedByUSB", SessionOpened(0xE301), {}, "ConnectedByUSB"},
      {"ConnectedByUSB", kWiFiError, Actions{"cancel all work", "task Disconnect(1)"} + kUsbExit + IdlingEntry(),
       "Idling"},
      {"ConnectedByUSB", RegisteredRemoved(), Disconnect(), "ConnectedByUSB", nullptr, nullptr,
       [](SyncMachine& m) { m.fake.isConnectedDevice = true; }},
      {"ConnectedByUSB", RegisteredRemoved(), {}, "ConnectedByUSB"},
      {"ConnectedByUSB", kAutoDisconnect, {"task Disconnect(0)", "task Connect(any,0)"}, "ConnectedByUSB"},
      // RegisteringDevice
      {"RegisteringDevice", kTerminate,
       kStopObserving + Actions{"cancel registration 600", "raise 23 reason 2", "registering off", "raise 39"} +
           ActiveExit(),
       kDestroyed, "Terminate"},
      {"RegisteringDevice", Mounted(true), {}, "RegisteringDevice"},
      {"RegisteringDevice", Mounted(false), {}, "RegisteringDevice"},
      {"RegisteringDevice",
       SessionOpened(0),
       {"task Disconnect(1)"},
       "RegisteringDevice",
       nullptr,
       nullptr,
       CutConsoleHeld},
      {"RegisteringDevice",
       kWillDeactivate,
       {"cancel registration 600", "raise 23 reason 2"},
       "RegisteringDevice",
       "WillDeactivate"},
      {"RegisteringDevice", RegistrationEnded(0),
       Actions{"open database and wait", "registering off", "raise 39"} + IdlingEntry(), "Idling", nullptr, "none"},
      {"RegisteringDevice", RegistrationEnded(0),
       Actions{"open database and wait"} + kSettingsBeforeRebuild + Actions{"registering off", "raise 39"} +
           IdlingEntry(),
       "Idling", nullptr, nullptr, [](SyncMachine& m) { m.fake.openAndWaitResult = DbFileMissing; }},
      {"RegisteringDevice", RegistrationEnded(0), Actions{"registering off", "raise 39"} + IdlingEntry(), "Idling",
       nullptr, nullptr, [](SyncMachine& m) { m.fake.constructionPending = true; }},
      {"RegisteringDevice", RegistrationEnded(2),
       Actions{"cancel registration 600", "registering off", "raise 39"} + IdlingEntry(), "Idling"},
      {"RegisteringDevice", RegistrationEnded(3),
       Actions{"cancel registration 408", "registering off", "raise 39"} + IdlingEntry(), "Idling"},
      {"RegisteringDevice", RegistrationEnded(1), Actions{"registering off", "raise 39"} + IdlingEntry(), "Idling"},
      {"RegisteringDevice", kWiFiOff, {"cancel registration 600", "raise 23 reason 4"}, "RegisteringDevice"},
      // ConnectedByUSB
      {"ConnectedByUSB", kTerminate, kStopObserving + Disconnect() + kUsbExit + ActiveExit(), kDestroyed, "Terminate"},
      {"ConnectedByUSB", kWillDeactivate, Disconnect(), "ConnectedByUSB", "WillDeactivate"},
      {"ConnectedByUSB", SessionClosed(0, true),
       kUsbExit + NotifyOff("Tarq One") + Actions{"task Connect(any,0)"} + IdlingEntry(), "Idling", nullptr, "none"},
      {"ConnectedByUSB", HandOverEv(u"a", u"b"), {}, "ConnectedByUSB", "HandOver"},
      // ConnectedByWiFi
      {"ConnectedByWiFi", kTerminate, kStopObserving + Disconnect() + Actions{"remove task listener"} + ActiveExit(),
       kDestroyed, "Terminate"},
      {"ConnectedByWiFi", kWillDeactivate, Disconnect(), "ConnectedByWiFi", "WillDeactivate"},
      {"ConnectedByWiFi", kWiFiOff,
       Disconnect() + Actions{"task Connect(any,0)", "remove task listener"} + IdlingEntry(), "Idling"},
      {"ConnectedByWiFi", kWiFiError, Actions{"remove task listener"} + kSuspendedEntry, "Suspended", nullptr,
       "armed 120"},
      {"ConnectedByWiFi", kDisconnectRequested, Actions{"remove task listener"} + kSuspendedEntry, "Suspended", nullptr,
       "armed 120"},
      {"ConnectedByWiFi", kLink7Lost, Actions{"remove task listener"} + kLink7SuspendedEntry, "Suspended", nullptr,
       "armed 120"},
      {"ConnectedByWiFi", SessionClosed(0, false),
       Actions{"remove task listener"} + NotifyOff("Tarq One") + IdlingEntry(), "Idling"},
      {"ConnectedByWiFi",
       HandOverEv(u"console-1", u"console-2"),
       {"count 10018", "remove task listener"},
       "HandOver_WaitDisconnect",
       nullptr,
       "armed 15"},
      // Suspended
      {"Suspended", kWillDeactivate, NotifyOff("Tarq One"), "Suspended", "WillDeactivate"},
      {"Suspended",
       RegistrationBegan(),
       {"idle off", "registering on", "show PIN reg-id 12345678"},
       "RegisteringDevice",
       nullptr,
       "disarmed"},
      {"Suspended", DeviceInfo(u"CONSOLE-1", 1), Actions{"idle off"} + WiFiEntry(), "ConnectedByWiFi", nullptr,
       "armed 120"},
      {"Suspended", DeviceInfo(u"console-9", 1, u"Tarq Nine"),
       NotifyOff("Tarq One") + NotifyOn("Tarq Nine") + Actions{"idle off"} + WiFiEntry(), "ConnectedByWiFi"},
      {"Suspended", DeviceInfo(u"console-1", 0, u"Tarq Two"),
       NotifyOff("Tarq One") + NotifyOn("Tarq Two") + Actions{"idle off"} + UsbEntry(), "ConnectedByUSB", nullptr,
       "disarmed"},
      {"Suspended", DeviceInfo(u"console-1", 5),
       NotifyOff("Tarq One") + Disconnect() + Actions{"idle off"} + IdlingEntry(), "Idling"},
      {"Suspended", kAutoDisconnect, NotifyOff("Tarq One") + Actions{"task Connect(any,0)", "idle off"} + IdlingEntry(),
       "Idling", nullptr, "none"},
      {"Suspended", kWiFiOff, NotifyOff("Tarq One") + Actions{"task Connect(any,0)", "idle off"} + IdlingEntry(),
       "Idling"},
      {"Suspended", kHomePath,
       Actions{"count 30"} + NotifyOff("Tarq One") + Actions{"idle off"} + IdlingEntry() +
           Actions{"command ChangeRegistFolder(photo=/photos )"},
       "Idling"},
      {"Suspended", kWiFiOn,
       Actions{"count 32"} + NotifyOff("Tarq One") + Actions{"idle off"} + IdlingEntry() + Actions{"start wireless"},
       "Idling"},
      {"Suspended", kBeginConstruction,
       NotifyOff("Tarq One") + Actions{"idle off"} + IdlingEntry() +
           Actions{"clear cache", "drop paused", "command ReconstructDB"},
       "Idling"},
      {"Suspended", SessionOpened(0), InfoSequence(-1), "Suspended"},
      // Back on a new link before the late loss of its old one was handled: its session goes on there.
      {"Suspended", SessionOpened(0xE30A), InfoSequence(-1), "Suspended"},
      {"Suspended", kLink7Lost, Actions{"cancel all work", "task Disconnect(1,link 7)", "idle off"} + IdlingEntry(),
       "Idling"},
      {"Suspended", SessionOpened(0xE30C), {}, "Suspended"},
      {"Suspended", Mounted(false), {}, "Suspended"},
      // HandOver_WaitDisconnect
      {"HandOver_WaitDisconnect", kTerminate, kStopObserving + Disconnect() + ActiveExit(), kDestroyed, "Terminate"},
      {"HandOver_WaitDisconnect", kWillDeactivate, Disconnect(), "HandOver_WaitDisconnect", "WillDeactivate"},
      {"HandOver_WaitDisconnect", kWiFiOff, Disconnect() + Actions{"task Connect(any,0)"} + IdlingEntry(), "Idling"},
      {"HandOver_WaitDisconnect", kAutoDisconnect, WiFiEntry(), "ConnectedByWiFi", nullptr, "armed 120"},
      {"HandOver_WaitDisconnect", kWiFiError, kSuspendedEntry, "Suspended", nullptr, "armed 120"},
      {"HandOver_WaitDisconnect", kLink7Lost, kLink7SuspendedEntry, "Suspended", nullptr, "armed 120"},
      {"HandOver_WaitDisconnect", kDisconnectRequested, kWaitConnectEntry, "HandOver_WaitConnect", nullptr, "armed 15"},
      {"HandOver_WaitDisconnect", SessionClosed(0, false), NotifyOff("Tarq One") + IdlingEntry(), "Idling"},
      // HandOver_WaitConnect
      {"HandOver_WaitConnect", kWillDeactivate, NotifyOff("Tarq One"), "HandOver_WaitConnect", "WillDeactivate"},
      {"HandOver_WaitConnect",
       RegistrationBegan(),
       {"registering on", "show PIN reg-id 12345678"},
       "RegisteringDevice",
       nullptr,
       "disarmed"},
      {"HandOver_WaitConnect", DeviceInfo(u"console-1", 0), Disconnect(), "HandOver_WaitConnect"},
      {"HandOver_WaitConnect", DeviceInfo(u"console-1", 1), WiFiEntry(), "ConnectedByWiFi", nullptr, "armed 120"},
      {"HandOver_WaitConnect",
       DeviceInfo(u"console-2", 1, u"Tarq Two"),
       {"count 42", "owner 'console-1'", "add task listener", "task HostStatus(0)"},
       "HandOver_Connectted",
       nullptr,
       "armed 120"},
      {"HandOver_WaitConnect", DeviceInfo(u"CONSOLE-2", 1), Disconnect(), "HandOver_WaitConnect"},
      {"HandOver_WaitConnect", DeviceInfo(u"console-3", 1), Disconnect(), "HandOver_WaitConnect"},
      {"HandOver_WaitConnect", DeviceInfo(u"console-2", 9), Disconnect() + IdlingEntry(), "Idling"},
      {"HandOver_WaitConnect", kAutoDisconnect, NotifyOff("Tarq One") + Actions{"task Connect(any,0)"} + IdlingEntry(),
       "Idling"},
      {"HandOver_WaitConnect", kWiFiOff, NotifyOff("Tarq One") + Actions{"task Connect(any,0)"} + IdlingEntry(),
       "Idling"},
      {"HandOver_WaitConnect", kWiFiOn,
       Actions{"count 32"} + NotifyOff("Tarq One") + IdlingEntry() + Actions{"start wireless"}, "Idling"},
      {"HandOver_WaitConnect", SessionOpened(0), InfoSequence(-1), "HandOver_WaitConnect"},
      {"HandOver_WaitConnect", Mounted(false), {}, "HandOver_WaitConnect"},
      // HandOver_Connectted
      {"HandOver_Connectted", kTerminate, kStopObserving + Disconnect() + kHandOverExit + ActiveExit(), kDestroyed,
       "Terminate"},
      {"HandOver_Connectted", kWillDeactivate, Disconnect(), "HandOver_Connectted", "WillDeactivate"},
      {"HandOver_Connectted", kWiFiOff, Disconnect() + Actions{"task Connect(any,0)"} + kHandOverExit + IdlingEntry(),
       "Idling"},
      {"HandOver_Connectted", kAccountMismatch,
       Actions{"wait task idle"} + Disconnect() + kHandOverExit + kWaitConnectEntry, "HandOver_WaitConnect", nullptr,
       "armed 15"},
      {"HandOver_Connectted", kOwnerWillConnect, Disconnect() + kHandOverExit + kWaitConnectEntry,
       "HandOver_WaitConnect", nullptr, "armed 15"},
      {"HandOver_Connectted", kWiFiError, kHandOverExit + kSuspendedEntry, "Suspended", nullptr, "armed 120"},
      {"HandOver_Connectted", kLink7Lost, kHandOverExit + kLink7SuspendedEntry, "Suspended", nullptr, "armed 120"},
      {"HandOver_Connectted", kDisconnectRequested, kHandOverExit + kWaitConnectEntry, "HandOver_WaitConnect", nullptr,
       "armed 15"},
      {"HandOver_Connectted", SessionClosed(0, false), kHandOverExit + kWaitConnectEntry, "HandOver_WaitConnect",
       nullptr, "armed 15"},
      // A second successor connection within one hand-over request is not counted again.
      {"HandOver_Connectted",
       DeviceInfo(u"console-2", 1, u"Tarq Two"),
       {"owner 'console-1'", "add task listener", "task HostStatus(0)"},
       "HandOver_Connectted",
       nullptr,
       "armed 120",
       [](SyncMachine& m) { m.Raise(kDisconnectRequested); }},
  };
  // The rows live until the program ends, so the test can hold references into the table.
  return rows;
}

// Makes a list readable in a failure message. {"idle off", "stop wireless"} becomes two indented
// lines, and an empty list becomes an empty string, so nothing follows "got:".
std::string Join(const Actions& actions) {
  std::string text;
  // The line break goes in front of each entry, so the first one also starts on a line of its own
  // below the label.
  for (const auto& a : actions) text += "\n  " + a;
  return text;
}

// Takes each row through the same steps: reach the state, apply the setup, forget what was
// recorded, deliver the event, compare. EXPECT failures let the later rows run; the two ASSERT
// checks leave the whole test, so the rows after such a failure are not tried.
TEST(ZovStateMachineTableTest, EveryRowGivesItsActionsInOrderAndItsState) {
  const auto& rows = Table();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Adds the row to every failure reported in this pass, since the line number is the same for
    // all rows. The count starts at 0, so the first one reads "row 0: Initializing +
    // ConfigurationChangeEnded".
    SCOPED_TRACE("row " + std::to_string(i) + ": " + row.from + " + " + row.event.name);
    // A new machine and fake for each row, so flags, device ids and started services from one row
    // cannot reach the next.
    SyncMachine m;
    // The state is reached by real events rather than set directly, so the machine also holds the
    // data those events leave behind, such as the device that later rows expect to be switched
    // off.
    for (const Ev& step : PathTo(row.from)) m.Raise(step);
    // Checked before setup, because some setups change the state. If the path ends elsewhere, the
    // comparisons below would describe the wrong state, so the test stops here.
    ASSERT_EQ(m.State(), row.from);
    // The check is needed because calling an empty std::function throws.
    if (row.setup) row.setup(m);
    // Taking the list also empties it. Without this, the actions of the path and the setup, such
    // as "start wireless" from NetworkServicesRunning, would be counted as the event's own.
    m.fake.TakeActions();
    // Discard lines from the path or the setup must go too, because the check below expects
    // exactly one line or none.
    m.fake.TakeLogs();

    std::string state;
    if (row.event.raise) {
      m.Raise(row.event);
      state = m.State();
    } else {
      // Destroys only the machine. The fake belongs to m and lives on, so what is recorded during
      // destruction can still be read below.
      m.machine.reset();
      state = kDestroyed;
    }
    // Taken once and kept, because the list is needed for both the comparison and the message, and
    // a second call would no longer return these actions.
    const Actions actions = m.fake.TakeActions();
    EXPECT_EQ(actions, row.actions) << "got:" << Join(actions) << "\nexpected:" << Join(row.actions);
    // Since state is a std::string, this compares the text and not the pointers.
    EXPECT_EQ(state, row.to);
    // The timer can only be asked for while the machine exists, so rows that destroy it leave this
    // field null.
    if (row.timer && m.machine) {
      EXPECT_EQ(m.Timer(), row.timer);
    }

    const auto logs = m.fake.TakeLogs();
    if (row.discarded) {
      // Has to be an ASSERT: the next line reads logs[0], which does not exist when the log is
      // empty.
      ASSERT_EQ(logs.size(), 1u) << Join(logs);
      // Looks for a part of the line, so the text around it may change. The word "discards" and
      // the event name after it must stay as they are.
      EXPECT_NE(logs[0].find(std::string("discards ") + row.discarded), std::string::npos) << logs[0];
    } else {
      // Tells an event that is handled by doing nothing from one that no state takes. Both can
      // have an empty action list and an unchanged state, and only the log line shows the
      // difference.
      EXPECT_TRUE(logs.empty()) << Join(logs);
    }
  }
}

}  // namespace
