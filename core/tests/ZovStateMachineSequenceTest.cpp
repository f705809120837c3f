// The connection sequences end to end on the synchronous scheduler, with the events the
// actions raise coming back to the machine as the application's dispatcher delivers them.

#include <gtest/gtest.h>

#include "IZofDBAccessor.h"
#include "MachineTestSupport.h"

namespace {

::testing::Environment* const keeperHook = ::testing::AddGlobalTestEnvironment(new KeeperHookEnvironment);

// Raised when the settings sheet is closed. Until then a rebuild ordered with the sheet stays
// parked in the rebuildAfterSettings flag.
const Ev kConfigurationChangeEnded = Code(ZovEventId::ConfigurationChangeEnded, "ConfigurationChangeEnded");

// Each case sets the start-up switches and compares the whole action list, so the order matters as
// much as the content. With loopBack on, event 10 comes back to the machine but is handled only
// after the start-up actions have finished. The rebuild-only case therefore lists Connect and
// count 28 before "clear cache", and a second Connect after ReconstructDB.
TEST(ZovStateMachineSequenceTest, StartUpHonoursTheRebuildAndSettingsSwitchesAndACrash) {
  struct Case {
    bool rebuild, settings, crashed;
    Actions expected;
  };
  const std::vector<Case> cases = {
      {false, false, false, {"observe devices", "empty transfer temp", "task Connect(any,0)", "count 28"}},
      {false,
       false,
       true,
       {"observe devices", "empty transfer temp", "command UpdateFolder(0)", "task Connect(any,1)", "count 1005"}},
      {true,
       false,
       false,
       {"observe devices", "empty transfer temp", "set rebuildRequested=0", "set connectHintAfterConstruction=1",
        "raise 10", "task Connect(any,0)", "count 28", "clear cache", "drop paused", "command ReconstructDB",
        "task Connect(any,0)"}},
      // Only the settings: the rebuild waits for the sheet, and no connection is attempted.
      {true,
       true,
       false,
       {"observe devices", "empty transfer temp", "set rebuildRequested=0", "set showSettingsRequested=0",
        "clear last save-data path", "set rebuildAfterSettings=1", "set connectHintAfterConstruction=1",
        "raise 20 page 0"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& c = cases[i];
    // The switches belong in this setup callback because the start-up actions are already recorded
    // when the constructor returns; setting them afterwards would be too late.
    SyncMachine m([&](FakeMachineServices& fake) {
      fake.loopBack = true;
      fake.runFlags[ZovRunFlag::RebuildRequested] = c.rebuild;
      fake.runFlags[ZovRunFlag::ShowSettingsRequested] = c.settings;
      fake.crashed = c.crashed;
      if (c.crashed) fake.crashedFile = u"/music/broken.mp3";
    });
    EXPECT_EQ(m.fake.TakeActions(), c.expected);
    EXPECT_EQ(m.State(), "Initializing");
    if (c.settings) {
      // Closing the sheet starts the rebuild and the deferred connection.
      m.Raise(kConfigurationChangeEnded);
      // TakeActions empties the record, so this list holds only what closing the sheet caused. The
      // flag is cleared before event 10 is raised, and the one Connect here is the one start-up
      // held back.
      EXPECT_EQ(m.fake.TakeActions(), (Actions{"set rebuildAfterSettings=0", "raise 10", "clear cache", "drop paused",
                                               "command ReconstructDB", "task Connect(any,0)"}));
    }
  }
}

TEST(ZovStateMachineSequenceTest, NetworkConsoleWithoutDatabaseAsksThenRebuildsAndConnects) {
  SyncMachine m([](FakeMachineServices& fake) { fake.loopBack = true; });
  // The open that fails with 0xE30C moves the machine from Initializing to Idling. Its actions are
  // thrown away so that the expected list starts at the successful open.
  m.Raise(SessionOpened(0xE30C));
  m.fake.TakeActions();

  m.Raise(SessionOpened(0));
  m.Raise(OpenEnded(DbFileMissing));
  m.Raise(kConfigurationChangeEnded);
  m.Raise(Code(ZovEventId::DatabaseConstructionStarted, "DatabaseConstructionStarted"));
  m.Raise(DeviceInfo(u"console-1", 1));
  // The end of the construction comes after the console's information here, so NotifyOn stands
  // before the volume watch, folder watching and UpdateFolder(1) in the expected list. When the
  // information arrives last, as in the next test, that order is reversed.
  m.Raise(ConstructionEnded(0, true));
  // One unbroken list covers all six events, so an action that moves from one step to another
  // fails the test even if it still happens.
  const Actions expected = Actions{"idle off",
                                   "command OpenDatabase",
                                   "raise 11 kind 1",
                                   "clear last save-data path",
                                   "set rebuildAfterSettings=1",
                                   "set connectHintAfterConstruction=1",
                                   "raise 20 page 0",
                                   "set rebuildAfterSettings=0",
                                   "raise 10",
                                   "clear cache",
                                   "drop paused",
                                   "command ReconstructDB"} +
                           InfoSequence(4) + NotifyOn("Tarq One") +
                           Actions{"release keeper", "start volume watch", "start folder watching",
                                   "command UpdateFolder(1)", "abort OpenDatabase"} +
                           WiFiEntry() + Actions{"release keeper"};
  EXPECT_EQ(m.fake.TakeActions(), expected);
  EXPECT_EQ(m.State(), "ConnectedByWiFi");

  // The keeper stays with the connection and is handed over when the machine goes idle.
  m.Raise(SessionClosed(0, false));
  const Actions closed = m.fake.TakeActions();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), "release keeper"), 1);
  EXPECT_EQ(m.State(), "Idling");
}

// The two cases differ in what the machine finds when the session opens. With a construction
// pending it posts no OpenDatabase and runs the information sequence with host status 4. Otherwise
// it posts OpenDatabase first, and the sequence runs later with -1, which sends no HostStatus
// task.
TEST(ZovStateMachineSequenceTest, AConsoleConnectingAsAConstructionEndsIsAskedForItsInformationAndServed) {
  const Actions ready{"start volume watch", "start folder watching", "command UpdateFolder(1)"};
  struct Case {
    const char* name;
    bool pendingAtConnect;  // else the construction was over, its end event queued behind the console's
    std::vector<Ev> after;
    Actions expected;
  };
  const std::vector<Case> cases = {
      {"still running",
       true,
       {ConstructionEnded(0)},
       Actions{"idle off"} + InfoSequence(4) + ready + NotifyOn("Tarq One") + WiFiEntry()},
      {"over, its end late",
       false,
       {ConstructionEnded(0), OpenEnded(0)},
       Actions{"idle off", "command OpenDatabase"} + ready + InfoSequence(-1) + Actions{"abort OpenDatabase"} +
           NotifyOn("Tarq One") + WiFiEntry()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncMachine m([](FakeMachineServices& fake) { fake.loopBack = true; });
    for (const Ev& step : PathTo("Idling")) m.Raise(step);
    m.fake.TakeActions();
    // The flag must be set before SessionOpened, since the choice between the two paths depends on
    // it, and it is cleared before the end event is raised, when the construction is over.
    m.fake.constructionPending = c.pendingAtConnect;
    m.Raise(SessionOpened(0));
    m.fake.constructionPending = false;
    for (const Ev& event : c.after) m.Raise(event);
    m.Raise(DeviceInfo(u"console-1", 1));
    EXPECT_EQ(m.fake.TakeActions(), c.expected);
    EXPECT_EQ(m.State(), "ConnectedByWiFi");
  }
}

// The record is taken only once, after the activation, so the list proves the order across both
// halves: disconnect, exit actions, a new Connect, the entry to Idling, and only then the
// OpenDatabase of the session that opened while the machine was Inactive.
TEST(ZovStateMachineSequenceTest, SuspendDisconnectsAndResumeConnectsAgainWithTheDeferredSession) {
  SyncMachine m([](FakeMachineServices& fake) { fake.loopBack = true; });
  for (const Ev& step : PathTo("ConnectedByUSB")) m.Raise(step);
  m.fake.TakeActions();

  m.Raise(Code(ZovEventId::WillDeactivate, "WillDeactivate"));
  m.Raise(Code(ZovEventId::Deactivated, "Deactivated"));
  EXPECT_EQ(m.State(), "Inactive");
  m.Raise(SessionOpened(0));  // a connection that ends while deactivated waits for the activation
  EXPECT_EQ(m.State(), "Inactive");
  m.Raise(Code(ZovEventId::Activated, "Activated"));
  const Actions expected = Disconnect() + Actions{"clear cache", "drop paused"} + ActiveExit() +
                           Actions{"task Connect(any,0)"} + IdlingEntry() + Actions{"idle off", "command OpenDatabase"};
  EXPECT_EQ(m.fake.TakeActions(), expected);
  EXPECT_EQ(m.State(), "PreparingDatabase");
}

// A loss handled after the console came back on a new link: the release is for the lost link only,
// the console is served on the new one, and a later disconnect request lets go of the link it is on.
TEST(ZovStateMachineSequenceTest, ALateLossReleasesOnlyItsLinkAndTheConsoleBackOnANewOneIsServed) {
  SyncMachine m([](FakeMachineServices& fake) { fake.loopBack = true; });
  for (const Ev& step : PathTo("ConnectedByWiFi")) m.Raise(step);
  m.fake.TakeActions();

  m.Raise(LinkLost(3));
  // This non-zero code does not end the attempt as 0xE30C does in the other tests: the information
  // tasks still run, and the console is served once its information arrives.
  m.Raise(SessionOpened(0xE30A));
  m.Raise(DeviceInfo(u"console-1", 1));
  EXPECT_EQ(m.State(), "ConnectedByWiFi");
  // The Disconnect task names link 3, the number carried by the loss, so it cannot let go of the
  // link the console has come back on. The later request carries no link, and its task is a plain
  // Disconnect(1).
  const Actions released{"remove task listener", "idle on", "cancel all work", "task Disconnect(1,link 3)"};
  EXPECT_EQ(m.fake.TakeActions(), released + InfoSequence(-1) + Actions{"idle off"} + WiFiEntry());
  m.Raise(Code(ZovEventId::DeviceDisconnectRequested, "DeviceDisconnectRequested"));
  EXPECT_EQ(m.State(), "Suspended");
  EXPECT_EQ(m.fake.TakeActions(),
            (Actions{"remove task listener", "idle on", "cancel all work", "task Disconnect(1)"}));
}

// Follows the states from the owner's connection to the successor and back. The timer is checked
// at both ends: 15 while the owner is expected to leave, and 120 once it is served again, so the
// short limit must not outlive the hand-over.
TEST(ZovStateMachineSequenceTest, HandOverToTheSuccessorAndBackToTheOwner) {
  SyncMachine m([](FakeMachineServices& fake) { fake.loopBack = true; });
  for (const Ev& step : PathTo("ConnectedByWiFi")) m.Raise(step);
  m.fake.TakeActions();

  m.Raise(HandOverEv(u"console-1", u"console-2"));
  EXPECT_EQ(m.Timer(), "armed 15");
  m.Raise(Code(ZovEventId::DeviceDisconnectRequested, "DeviceDisconnectRequested"));
  m.Raise(SessionOpened(0));
  m.Raise(DeviceInfo(u"console-2", 1, u"Tarq Two"));
  EXPECT_EQ(m.State(), "HandOver_Connectted");
  m.Raise(Code(ZovEventId::HandoverOwnerWillConnect, "HandoverOwnerWillConnect"));
  EXPECT_EQ(m.State(), "HandOver_WaitConnect");
  m.Raise(SessionOpened(0));
  m.Raise(DeviceInfo(u"console-1", 1));
  EXPECT_EQ(m.State(), "ConnectedByWiFi");

  // Both information sequences run with -1 and send no HostStatus of their own; the HostStatus(0)
  // in the middle belongs to serving the successor. The owner id is recorded only after the
  // successor's sequence, and the list ends with the same entry actions as an ordinary Wi-Fi
  // connection.
  const Actions expected =
      Actions{"count 10018", "remove task listener", "cancel all work", "task Disconnect(1)"} + InfoSequence(-1) +
      Actions{"count 42", "owner 'console-1'", "add task listener", "task HostStatus(0)"} + Disconnect() +
      Actions{"owner ''", "remove task listener", "cancel all work", "task Disconnect(1)"} + InfoSequence(-1) +
      WiFiEntry();
  EXPECT_EQ(m.fake.TakeActions(), expected);
  EXPECT_EQ(m.Timer(), "armed 120");
}

// Calls the static sequence directly on the fake, with no machine or events involved, so the list
// shows just the tasks it posts and their order.
TEST(ZovStateMachineSequenceTest, InformationSequenceOrdersTasksByConsoleVersion) {
  struct Case {
    const char16_t* version;
    bool refused, dropped, hasInfo;
    int hostStatus;
    Actions expected;
  };
  const Actions start{"task GetTarqInfo", "task SendInitiatorInfo", "read console information"};
  const Actions capabilities{"task GetDeviceCapability", "task SendInitiatorCapability"};
  // The first two rows sit on either side of the boundary: 01500009 gets no capability tasks and
  // records "capabilities from 150", while 01500010 exchanges them. Host status -1 leaves out the
  // last task. Without console information the sequence stops after the read, even though the host
  // status is 0.
  const std::vector<Case> cases = {
      {u"01500009", false, false, true, 0, start + Actions{"capabilities from 150", "task HostStatus(0)"}},
      {u"01500010", false, false, true, 4, start + capabilities + Actions{"task HostStatus(4)"}},
      {u"01900010", false, false, true, 3, start + capabilities + Actions{"task HostStatus(3)"}},
      {u"01500010", false, false, true, -1, start + capabilities},
      {u"01500010", false, false, false, 0, start},
      // A refused or dropped information task ends the sequence without reading stale information.
      {u"01500010", true, false, true, 4, {"refused GetTarqInfo"}},
      {u"01500010", false, true, true, 4, {"task GetTarqInfo", "task SendInitiatorInfo"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& c = cases[i];
    FakeMachineServices fake;
    fake.tarqInfo.version = c.version;
    fake.refuseInformationTask = c.refused;
    fake.dropInformationTask = c.dropped;
    fake.hasTarqInfo = c.hasInfo;
    ZovStateMachine::RunInformationSequence(fake, c.hostStatus);
    EXPECT_EQ(fake.TakeActions(), c.expected);
  }
}

TEST(ZovStateMachineSequenceTest, HandOverKeepsTheConsoleNameOfTheMomentItWasRaised) {
  SyncMachine m;
  for (const Ev& step : PathTo("ConnectedByWiFi")) m.Raise(step);
  m.fake.connectedName = u"Tarq Before";
  // Raising straight on the machine only queues the event, and Pump below handles it. The name
  // changes in between, so the test can tell a name taken at the raise from one read during
  // handling.
  HandOverEv(u"console-1", u"console-2").raise(*m.machine);
  m.fake.connectedName = u"Tarq After";
  m.machine->Pump();
  m.Raise(Code(ZovEventId::DeviceDisconnectRequested, "DeviceDisconnectRequested"));
  m.fake.TakeActions();
  m.Raise(Code(ZovEventId::AutoDisconnectInvoked, "AutoDisconnectInvoked"));
  const Actions actions = m.fake.TakeActions();
  // Stops the test here if nothing was recorded, because the next line indexes the first element.
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions[0], "raise 29 kind 1 'Tarq Before'");
}

TEST(ZovStateMachineSequenceTest, ConfigurationChangeQueuesAndCountsOnlyWhatChanged) {
  struct Case {
    bool photo;
    // 0 turns the network off, 1 turns it on and 2 leaves it unchanged, so {false, 2} expects no
    // action at all. With both changes, {true, 1}, the two counts come before the folder command
    // and the start of the services.
    std::int32_t wireless;
    Actions expected;
  };
  // From Idling: a home path change posts the folder change, network on starts the services.
  const std::vector<Case> cases = {
      {false, 2, {}},
      {true, 0, {"count 30", "command ChangeRegistFolder(photo=/photos )"}},
      {true, 1, {"count 30", "count 32", "command ChangeRegistFolder(photo=/photos )", "start wireless"}},
      {false, 1, {"count 32", "start wireless"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    SyncMachine m;
    m.Raise(SessionOpened(0xE30C));
    m.fake.TakeActions();
    // Earlier log lines have to go as well, since the check at the end of the loop compares the
    // exact number of lines.
    m.fake.TakeLogs();
    m.Raise(ConfigurationChanged(cases[i].photo, cases[i].wireless));
    EXPECT_EQ(m.fake.TakeActions(), cases[i].expected);
    // Network off reaches Idling as WillDisableWiFi (no row: one discard) and DisabledWiFi.
    EXPECT_EQ(m.fake.TakeLogs().size(), cases[i].wireless == 0 ? 1u : 0u);
  }
}

}  // namespace
