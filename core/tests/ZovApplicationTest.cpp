/*
 * Checks how the application object turns task reports into events, when it admits a console, how
 * long it counts as busy and when it lets kept listings go. The fixture makes an application
 * without starting it; tests call its task and command callbacks by hand, and a recording handler
 * collects the events that result. Time comes from a fake clock that tests set directly. Two tests
 * outside the fixture inject a USB bus before creation and run the whole core with a real state
 * machine.
 */
#include "ZovApplication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreTestEnv.h"
#include "DatabaseTestFixture.h"
#include "IpDevice.h"
#include "LoopbackConsole.h"
#include "MachineTestSupport.h"
#include "MtpManager.h"
#include "SimConsole.h"
#include "XpTextConv.h"
#include "ZovBrowserCore.h"
#include "ZovCommandExecutor.h"
#include "ZovDBAbstractElement.h"
#include "ZovEventArgs.h"
#include "ZovMtpDeviceManager.h"
#include "ZovStateMachine.h"
#include "ZovStateMachineServices.h"

namespace {

// Collects events under a lock, because tests may cause them from several threads at once. Codes
// and lost links are kept apart, so taking one list leaves the other as it was.
class RecordingHandler : public IZovEventHandler {
 public:
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
    std::lock_guard<std::mutex> guard(lock_);
    codes_.push_back(static_cast<int>(code));
    // The cast gives null for null arguments and for other argument types, so only events that
    // carry a link number add to this list.
    if (const auto* lost = dynamic_cast<const ZovEventArgsLinkLost*>(args)) lostLinks_.push_back(lost->link);
    return 0;
  }
  std::vector<std::uint64_t> TakeLostLinks() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::uint64_t> links;
    // Swapping with an empty list both returns the links and forgets them, so each call reports
    // only what came since the one before.
    links.swap(lostLinks_);
    return links;
  }
  std::vector<int> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<int> codes;
    codes.swap(codes_);
    return codes;
  }

 private:
  std::mutex lock_;
  std::vector<int> codes_;
  std::vector<std::uint64_t> lostLinks_;
};

// An application object that is made but not started.
class ZovApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application_.reset(ZovApplication::Create());
    application_->AddEventHandler(&events_);
    // Tests move time by writing now_ and need no sleeping. The closure uses the fixture, which
    // outlives the application because TearDown destroys that first.
    application_->SetMonotonicClockForTesting([this] { return now_.load(); });
  }
  void TearDown() override {
    // The handler is a member of the fixture and is registered by address, so it is taken off
    // before the application is destroyed.
    application_->RemoveEventHandler(&events_);
    application_.reset();
  }

  CoreTestEnv env_;
  RecordingHandler events_;
  // In milliseconds, as the ten-second limit tested at 10000 shows; atomic so that it can be read
  // on another thread.
  std::atomic<std::uint64_t> now_{1000000};
  std::unique_ptr<ZovApplication> application_;
};

TEST_F(ZovApplicationTest, TaskReportsBecomeTheirEvents) {
  // One row is one report. The result counts only for ends, since OnTaskStarted takes the type
  // alone, and an empty list means that the report must raise nothing.
  const struct {
    bool started;
    std::uint32_t type;
    XpResult result;
    std::vector<int> events;
  } cases[] = {
      {true, 1, 0, {}},
      {false, 1, 0, {17}},
      {false, 1, 0xE314, {34, 17}},
      {false, 1, 0xE204, {34, 17}},
      {false, 1, 0xE312, {17}},
      {false, 1, 0xE316, {17}},
      {false, 2, 0, {8}},
      // A release that left the console on the link it came back on: connected, not ended.
      {false, 2, 0xE30A, {17}},
      {false, 4, 0, {}},
      {true, 7, 0, {}},
      {false, 7, 0, {28}},
      {false, 7, 0xE201, {}},
      {true, 13, 0, {26}},
      {false, 13, 0, {27}},
      {true, 26, 0, {26}},
      {false, 26, 0xE313, {34, 27}},
      {false, 30, 0, {31}},
      {true, 3, 0, {}},
      {false, 99, 0xE315, {34}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (c.started) {
      application_->OnTaskStarted(c.type);
    } else {
      application_->OnTaskEnded(c.type, c.result);
    }
    // Compares the whole list, so order matters too: a type 1 task ending with 0xE314 must raise
    // 34 before 17. Take empties the recorder, which keeps the rows independent.
    EXPECT_EQ(c.events, events_.Take()) << "case " << i;
  }
  application_->OnTaskProcessorIdle();
  EXPECT_EQ(std::vector<int>{7}, events_.Take());
}

// A request runs on the console's link; the link is lost, the console links again at once and
// the held session follows it; then the request ends as lost: the loss told is the link the
// request ran on, never the one the console came back on.
TEST_F(ZovApplicationTest, ATaskEndedByALostLinkTellsTheLinkItRanOnThoughTheConsoleCameBack) {
  IpDeviceRegistryTerminate();
  ASSERT_EQ(MtpManagerInitialize(), 0u);
  qlnsim::SimConsole::Options options = LoopbackConsoleOptions();
  // Both simulated consoles are made from these options, so the second appears at the same address
  // and under the same device id as the first.
  options.address = "127.0.6.13";
  auto first = std::make_unique<qlnsim::SimConsole>(options);
  ASSERT_EQ(MtpManagerOpenIpDevice(first->Address(), first->Port(), kLoopbackDeviceId, kLoopbackHostGuid), 0u);
  ZovMtpDeviceManager& slot = application_->GetDeviceManager();
  ASSERT_EQ(slot.SetDevice(kLoopbackDeviceId), XP_S_OK);
  // Read before the loss, because by the time the task ends the slot already names the new link.
  const std::uint64_t ranOn = slot.GetSessionLink();
  ASSERT_NE(ranOn, 0u);
  // The task starts while the first link is the session's. The expected answer therefore depends
  // on something noted no later than the loss; asking the slot at the task's end would give the
  // second link.
  application_->OnTaskStarted(26);
  first.reset();
  qlnsim::SimConsole second(options);
  ASSERT_EQ(MtpManagerOpenIpDevice(second.Address(), second.Port(), kLoopbackDeviceId, kLoopbackHostGuid), 0u);
  ASSERT_TRUE(second.WaitConnected(5000));
  // After this call the slot is on the new link, and 0xE30A is the answer for that. The table of
  // task reports has the same code for a type 2 end, where it raises 17 in place of 8.
  EXPECT_EQ(slot.SetDevice(kLoopbackDeviceId), 0xE30Au);
  ASSERT_NE(slot.GetSessionLink(), ranOn);
  // Throws away losses recorded during the reconnection, so the list compared below holds only
  // what the task's end reported.
  events_.TakeLostLinks();
  application_->OnTaskEnded(26, 0xE313);
  EXPECT_EQ(std::vector<std::uint64_t>{ranOn}, events_.TakeLostLinks());
  EXPECT_EQ(slot.ReleaseDevice(false), XP_S_OK);
  MtpManagerTerminate();
}

TEST_F(ZovApplicationTest, BusyLastsTenSecondsAfterATransferOnTheMonotonicClock) {
  EXPECT_FALSE(application_->IsProcessingConsoleRequest());  // no transfer ever ended
  application_->OnTaskStarted(20);
  EXPECT_TRUE(application_->IsProcessingConsoleRequest());
  // A minute passes with the transfer still running: the ten seconds count from its end, not from
  // its start.
  now_ += 60000;
  EXPECT_TRUE(application_->IsProcessingConsoleRequest());  // still running
  application_->OnTaskEnded(20, 0);
  const struct {
    std::uint64_t after;
    // The limit itself is outside the busy time: 9999 ms after the end is busy, 10000 ms is not.
    bool busy;
  } cases[] = {{0, true}, {9999, true}, {10000, false}, {20000, false}};
  // Each row sets the clock from this fixed point, so the offsets do not add up from row to row.
  const std::uint64_t end = now_.load();
  for (const auto& c : cases) {
    now_ = end + c.after;
    EXPECT_EQ(c.busy, application_->IsProcessingConsoleRequest()) << c.after;
  }
  // A second transfer in between keeps the core busy until its own end plus 10 s.
  now_ = end + 5000;
  // The clock has been set back from end + 20000 to end + 5000, inside the first transfer's ten
  // seconds.
  application_->OnTaskStarted(22);
  now_ = end + 8000;
  application_->OnTaskEnded(22, 0);
  // The first transfer's time ran out at end + 10000. The second ended at end + 8000, so the core
  // stays busy up to end + 17999 and is free at end + 18000.
  now_ = end + 17999;
  EXPECT_TRUE(application_->IsProcessingConsoleRequest());
  now_ = end + 18000;
  EXPECT_FALSE(application_->IsProcessingConsoleRequest());
}

TEST_F(ZovApplicationTest, AdmissionFollowsRegistrationAndNegotiation) {
  // While a registration runs, only the console whose PIN is shown gets in; while a type 1 task
  // runs, no console does, not even that one.
  const struct {
    bool registering;
    const char16_t* pinTarget;
    bool negotiating;
    const char16_t* console;
    bool admitted;
  } cases[] = {
      {false, u"", false, u"A", true},  {true, u"A", false, u"A", true},
      {true, u"A", false, u"a", true},   // the same console's id in another letter case
      {true, u"A", false, u"B", false},  // refused though no console is connected
      {false, u"", true, u"A", false},  {true, u"A", true, u"A", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    application_->ShowPinCode(ZovRegistrationEventArgs(u"", c.pinTarget, u"", u"12345678", u""));
    application_->SetRegisteringDevice(c.registering);
    if (c.negotiating) application_->OnTaskStarted(1);
    EXPECT_EQ(c.admitted, application_->CanDeviceConnect(c.console)) << "case " << i;
    // The negotiation ends before readiness is asked for, so the next check depends on the
    // registration flag alone.
    if (c.negotiating) application_->OnTaskEnded(1, 0xE203);
    EXPECT_EQ(!c.registering, application_->IsReadyForConnection()) << "case " << i;
    // Takes back the PIN target and the flag, or they would decide the next row as well.
    application_->CancelPinCodeDisplay();
    application_->SetRegisteringDevice(false);
  }
}

// The tray may let the console in from its PIN handler: the target must be the new console by then.
TEST_F(ZovApplicationTest, TheShownPinsConsoleIsAdmittedFromTheShowPinHandler) {
  // Asks the application for admission from inside its own event. The test would hang if
  // ShowPinCode raised the event while holding a non-recursive lock that CanDeviceConnect also
  // needs.
  class Admitter : public IZovEventHandler {
   public:
    explicit Admitter(ZovApplication& application) : application_(application) {}
    std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
      if (code != ZovEventId::ShowPINCode) return 0;
      const auto* shown = dynamic_cast<const ZovShowPINCodeEventArgs*>(args);
      // Arguments of another type are recorded as a refusal, so they fail the test and do not pass
      // unnoticed.
      admitted.push_back(shown && application_.CanDeviceConnect(shown->consoleId));
      return 0;
    }
    std::vector<bool> admitted;

   private:
    ZovApplication& application_;
  } admitter(*application_);
  application_->AddEventHandler(&admitter);
  application_->SetRegisteringDevice(true);
  // No cancel comes between the two PINs. If the event were raised before the target is replaced,
  // console-B would be compared with console-A and refused.
  for (const char16_t* console : {u"console-A", u"console-B"}) {
    application_->ShowPinCode(ZovRegistrationEventArgs(u"", console, u"", u"12345678", u""));
  }
  application_->RemoveEventHandler(&admitter);
  application_->SetRegisteringDevice(false);
  // Two entries also mean that each ShowPinCode raised its event exactly once.
  EXPECT_EQ((std::vector<bool>{true, true}), admitter.admitted);
}

TEST_F(ZovApplicationTest, StringMembersAreSharedSafelyBetweenThreads) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      application_->ShowPinCode(ZovRegistrationEventArgs(u"", XpString::Formatted(u"console-%d", i), u"", u"1", u""));
      application_->CancelPinCodeDisplay();
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      application_->SetHandOverOwnerId(XpString::Formatted(u"owner-%d", i));
      application_->OnTaskStarted(7);
      application_->OnTaskEnded(4, 0);
    }
  });
  // With registration on, admission has to compare against the PIN target that the first writer
  // keeps changing.
  application_->SetRegisteringDevice(true);
  for (int i = 0; i < 20000; ++i) {
    // The answer is ignored, since it depends on which target is set at that moment; the call is
    // here for its concurrent read.
    application_->CanDeviceConnect(u"console-1");
    // The calls may see different owners, so only the form is checked: empty, or starting with
    // "owner-". EXPECT is used because an ASSERT would leave the function with the threads still
    // joinable, which ends the process.
    EXPECT_TRUE(application_->GetHandoverOwnerId().IsEmpty() ||
                application_->GetHandoverOwnerId().View().substr(0, 6) == u"owner-");
    application_->GetConnectedDeviceName();
  }
  // Must come before the joins, because the writers loop until they see it.
  stop = true;
  for (std::thread& thread : writers) thread.join();
  events_.Take();
}

TEST_F(ZovApplicationTest, ACloseDatabaseCommandEndsWithoutAnEvent) {
  class CloseLike : public ZovCommand {
   public:
    std::int32_t GetType() override { return ZovCommandTypeCloseDatabase; }
    XpResult Execute(IZovCommandCallback&) override { return XP_S_OK; }
  } command;
  // The command is never executed: the two callbacks are called by hand, as a start and an end
  // reported for it.
  application_->OnCommandStarted(&command);
  application_->OnCommandEnded(&command, XP_S_OK);
  EXPECT_TRUE(events_.Take().empty());
}

// Runs its body on the executor's thread, the one that may use the database.
class BodyCommand : public ZovCommand {
 public:
  explicit BodyCommand(std::function<void()> body) : body_(std::move(body)) {}
  std::int32_t GetType() override { return ZovCommandTypeGetElement; }
  XpResult Execute(IZovCommandCallback&) override {
    // The body returns nothing, so the command succeeds whatever happens in it. An ASSERT that
    // fails inside leaves only the body; gtest still records the failure.
    body_();
    return XP_S_OK;
  }

 private:
  std::function<void()> body_;
};

TEST_F(ZovApplicationTest, ListingsKeptForAConsolesPagesGoWhenItsLinkEndsAndWhenItFallsQuiet) {
  ZovCommandExecutor& executor = application_->GetCommandExecutor();
  ASSERT_EQ(XP_S_OK, executor.Initialize());
  ZovBrowserCore& core = application_->GetBrowser();
  ZovDBConnectionKeeper::SetAccessorProvider([&core] { return core.GetDBAccessor(); });
  // Waits until the body has run, which is why bodies may capture the test's local variables by
  // reference.
  auto run = [&](std::function<void()> body) {
    ASSERT_EQ(XP_S_OK, executor.ExecuteAndWait(nullptr, ZovCommandPtr(new BodyCommand(std::move(body)))));
  };
  XpSharedPtr<ZovDBConnectionKeeper> keeper;
  std::uint32_t folder = 0;
  run([&] {
    ASSERT_EQ(XP_S_OK, core.OpenDatabase(keeper, nullptr));
    const std::string music = env_.Folder() + "/music";
    std::filesystem::create_directories(music);
    ASSERT_EQ(XP_S_OK, core.GetDBAccessor()->AddFolder(u"music", Key("f"), Key("f"),
                                                       XpPath(XpStringFromUtf8StdString(music), XP_PATH_KIND_DIRECTORY),
                                                       Date(), &folder));
    for (const char* title : {"a", "b", "c"}) {
      TestContext song(XpStringFromUtf8StdString(music + "/" + title + ".mp3"), 10, Song(title, "Ann", "First"));
      std::uint32_t handle = 0;
      ASSERT_EQ(XP_S_OK, core.GetDBAccessor()->RegisterContent(folder, song, &handle));
    }
  });
  auto keptAfterAPage = [&] {
    std::size_t kept = 0;
    run([&] {
      ZofDBElementList page;
      std::int32_t total = 0;
      // Asks for one song of three, yet the count that follows is 3: the ids of the whole folder
      // are kept, not just those of the page.
      ASSERT_EQ(XP_S_OK, core.EnumElementsRange(page, &total, folder, false, 1, 1, nullptr, {}));
      kept = ZovDBKeptWindowIds();
    });
    return kept;
  };
  auto keptNow = [&] {
    std::size_t kept = 0;
    run([&] { kept = ZovDBKeptWindowIds(); });
    return kept;
  };
  // Task types 2 and 4 ending, a type 26 task ending as lost, and the quiet-time call must each
  // empty the kept ids. The last is run as a command, on the executor's thread.
  const struct {
    const char* name;
    std::function<void()> end;
  } ends[] = {
      {"the link ended", [&] { application_->OnTaskEnded(2, XP_S_OK); }},
      {"the console's events ended", [&] { application_->OnTaskEnded(4, XP_S_OK); }},
      {"the link was lost", [&] { application_->OnTaskEnded(26, 0xE313); }},
      {"the quiet time passed", [&] { run([&] { application_->ReleaseHeldMemory(); }); }},
  };
  for (const auto& e : ends) {
    // Each row fills the kept ids again first; without that, the zero below would prove nothing
    // after the first row.
    EXPECT_EQ(3u, keptAfterAPage()) << e.name;
    e.end();
    EXPECT_EQ(0u, keptNow()) << e.name;
  }
  // A request that only ends a transfer lets nothing go.
  EXPECT_EQ(3u, keptAfterAPage());
  application_->OnTaskEnded(20, XP_S_OK);
  EXPECT_EQ(3u, keptNow());
  // Dropping the last keeper closes the database, so it is done on the executor's thread and
  // before the accessor provider is taken away.
  run([&] { keeper.Reset(); });
  ZovDBConnectionKeeper::SetAccessorProvider(nullptr);
}

// A failed transfer counts as "volume gone" only when the file's volume or the file is gone.
TEST_F(ZovApplicationTest, AFileThatIsThereIsOnAnAvailableVolume) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(env_.Folder()) / "media";
  fs::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // asked about.
  std::ofstream(folder / "song.mp3") << "bytes";
  struct Case {
    std::string path;
    bool available;
  } const cases[] = {
      {(folder / "song.mp3").string(), true},
      {folder.string(), true},
      {(folder / "gone.mp3").string(), false},
      {(fs::path(env_.Folder()) / "unplugged" / "song.mp3").string(), false},
      {"relative/song.mp3", false},
      {"", false},
  };
  IZovMtpDeviceServices* services = application_->GetDeviceServices();
  for (const Case& c : cases) {
    EXPECT_EQ(c.available, services->IsVolumeAvailable(XpUtf8ToString(c.path.c_str()))) << c.path;
  }
}

// A bus handed in before the start is the one the core lists consoles on.
TEST(ZovApplicationUsbBusTest, TheCoreListsConsolesOnTheBusItWasGiven) {
  // Counts listings through a pointer to the test's own counter, because the application owns the
  // bus and the test has no other way to reach it.
  struct ListedBus : IZovUsbBus {
    explicit ListedBus(std::atomic<int>* lists) : lists_(lists) {}
    std::vector<std::string> ListDevicePaths() override {
      ++*lists_;
      return {};
    }
    UsbResult Open(const std::string&, std::shared_ptr<IUsbMtpEndpoints>*) override { return UsbResult::NotFound; }
    std::atomic<int>* lists_;
  };
  CoreTestEnv env;
  std::atomic<int> lists{0};
  ZovSetUsbBusFactoryForTesting([&lists] { return std::unique_ptr<IZovUsbBus>(new ListedBus(&lists)); });
  std::unique_ptr<ZovApplication> application(ZovApplication::Create());
  // The factory is removed before the bus is used, so the listing counted below shows that Create
  // had already taken the bus from it.
  ZovSetUsbBusFactoryForTesting(nullptr);
  // The bus lists no paths, so there is no console to choose. The count after it shows that one
  // call lists the bus exactly once.
  EXPECT_EQ(MTP_E_NO_DEVICE, application->GetDeviceManager().SetDevice(XpString()));
  EXPECT_EQ(1, lists.load());
}

// Start and stop the core with a state machine, twice in one process.
TEST(ZovApplicationLifeTest, TheCoreStartsAndStopsTwiceWithAStateMachine) {
  CoreTestEnv env;
  for (int round = 0; round < 2; ++round) {
    ZovStartApplication();
    ZovApplication* application = ZovGetCoreApplication();
    ASSERT_NE(nullptr, application);
    {
      // The inner block destroys the machine and its services before the shutdown, since both
      // depend on the application.
      ZovStateMachineServices services(*application);
      ZovStateMachine machine(services);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // This machine is not pumped by the test, so its progress is polled. An empty name or
      // "Initializing" means that start-up is not over; the deadline turns a hang into a failure
      // that names the state.
      while (machine.GetStateName().IsEmpty() || machine.GetStateName().Equals(u"Initializing")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << machine.GetStateName().ToUtf8();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ZovShutdownApplication();
    EXPECT_EQ(nullptr, ZovGetCoreApplication());
    ZovShutdownApplication();  // a second teardown does nothing
    EXPECT_TRUE(std::filesystem::exists(env.DataFolder() + "/QLN.LOG"));
  }
  EXPECT_EQ("4 2", env.ReadUserValue("ConsoleInfo", "info_28"));
  // The application replaced the state machine tests' keeper hook: put it back.
  KeeperHookEnvironment().SetUp();
}

}  // namespace
