#include "MtpManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "DeviceLinkTestUtil.h"

namespace {

using namespace devicelinktest;
using qlnsim::SimConsole;

// Every time the calling thread has blocked (slept, waited) so far, as the kernel counts it.
std::uint64_t VoluntarySwitchesOfThisThread() {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(line.find(':') + 1));
  }
  return 0;
}

class RecordingCallback : public IMtpManagerCallback {
 public:
  void OnDeviceArrived(const XpString& id) override { Add("arrived", id); }
  void OnDeviceRemoved(const XpString& id) override { Add("removed", id); }
  void OnEvent(MtpAbstractDevice*, MtpContainer& event, std::uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::uint32_t> params;
    for (std::uint32_t i = 0; i < event.GetParamCount(); ++i) {
      std::uint32_t value = 0;
      event.GetParam(i, &value);
      params.push_back(value);
    }
    events.emplace_back(event.GetCode(), params);
  }
  void OnDeviceLost(const XpString& id, std::uint64_t) override {
    const std::uint64_t sleeps = VoluntarySwitchesOfThisThread();
    std::lock_guard<std::mutex> lock(mutex);
    sleepsAtLoss.push_back(sleeps);
    EXPECT_TRUE(id.Equals(kDeviceId));
    calls.emplace_back("lost");
  }
  std::size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (auto& entry : calls) n += entry == what;
    return n;
  }
  std::size_t EventCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
  bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }
  std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> events;
  std::vector<std::string> calls;
  // How often the event thread had gone to sleep when it reported each loss.
  std::vector<std::uint64_t> sleepsAtLoss;
  std::mutex mutex;

 private:
  void Add(const char* what, const XpString& id) {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(id.Equals(kDeviceId));
    calls.emplace_back(what);
  }
};

class MtpManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IpDeviceRegistryTerminate();
    ASSERT_EQ(MtpManagerInitialize(), 0u);
  }
  void TearDown() override {
    MtpManagerCloseCurrentDevice();
    MtpManagerCloseDeviceById(kDeviceId);
    MtpManagerTerminate();
  }
  void OpenAndConnect(SimConsole& console) {
    ASSERT_EQ(MtpManagerOpenIpDevice(console.Address(), console.Port(), kDeviceId, kHostGuid), 0u);
    ASSERT_EQ(MtpManagerConnectDevice(kDeviceId), 0u);
    ASSERT_TRUE(console.WaitConnected(5000));
  }
  // The event thread reads from a console that vanishes, until it has reported the loss `rounds`
  // times; then the thread is stopped.
  void LoseConsole(SimConsole& console, std::size_t rounds) {
    ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
    OpenAndConnect(console);
    console.Stop();
    ASSERT_TRUE(callback_.WaitFor([&] { return callback_.Count("lost") >= rounds; }, 20000));
    MtpManagerCloseCurrentDevice();
  }
  RecordingCallback callback_;
};

TEST_F(MtpManagerTest, UnknownIdsAreRefused) {
  EXPECT_EQ(MtpManagerInitialize(), MTP_E_FAIL);
  EXPECT_EQ(MtpManagerConnectDevice(kDeviceId), MTP_E_NO_TRANSPORT);
  EXPECT_EQ(MtpManagerCloseDeviceById(kDeviceId), MTP_E_NO_TRANSPORT);
  EXPECT_EQ(MtpManagerRemoveDeviceById(kDeviceId), MTP_E_NO_TRANSPORT);
  EXPECT_EQ(MtpManagerGetDeviceProperties(kDeviceId, nullptr, nullptr, nullptr), MTP_E_NO_TRANSPORT);
  EXPECT_TRUE(MtpManagerGetCurrentDevice(kDeviceId).IsNull());
}

TEST_F(MtpManagerTest, ADeviceThatCannotConnectLeavesTheList) {
  SimConsole console;
  console.Stop();
  ASSERT_EQ(MtpManagerOpenIpDevice(console.Address(), console.Port(), kDeviceId, kHostGuid), 0u);
  std::vector<XpString> ids;
  MtpManagerListDeviceIds(&ids);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(MtpManagerConnectDevice(kDeviceId), MTP_E_REFUSED);
  ids.clear();
  MtpManagerListDeviceIds(&ids);
  EXPECT_TRUE(ids.empty());
}

TEST_F(MtpManagerTest, TheEventThreadDeliversEventsOfTheCurrentDevice) {
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  SimConsole console(ConsoleOptions());
  // Nothing is current yet: the thread only polls.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(callback_.EventCount(), 0u);
  OpenAndConnect(console);
  EXPECT_EQ(callback_.Count("arrived"), 1u);
  ASSERT_TRUE(MtpManagerGetCurrentDevice(kDeviceId));
  ASSERT_TRUE(console.SendEvent(0xC104, 0, {}));
  ASSERT_TRUE(console.SendEvent(0xC109, 0, {1, 2, 3}));
  ASSERT_TRUE(console.SendProbe());
  ASSERT_TRUE(callback_.WaitFor([&] { return callback_.EventCount() >= 3; }, 5000));
  EXPECT_TRUE(console.WaitProbeResponses(1, 5000));
  EXPECT_EQ(callback_.events[0].first, 0xC104);
  EXPECT_EQ(callback_.events[1].second, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(callback_.events[2].first, 0);  // the probe, answered
}

TEST_F(MtpManagerTest, ClosingTheCurrentDeviceStopsABlockedEventRead) {
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  SimConsole console(ConsoleOptions());
  OpenAndConnect(console);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the thread waits in its read
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MtpManagerCloseCurrentDevice(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(MtpManagerGetCurrent());  // still current
  EXPECT_EQ(callback_.Count("lost"), 0u);
  // A second stop and a restart are harmless.
  EXPECT_EQ(MtpManagerCloseCurrentDevice(), 0u);
  EXPECT_EQ(MtpManagerCloseDeviceById(kDeviceId), 0u);
  EXPECT_TRUE(MtpManagerGetCurrent().IsNull());
}

TEST_F(MtpManagerTest, AVanishedConsoleIsReportedLostUntilClosed) {
  SimConsole console(ConsoleOptions());
  ASSERT_NO_FATAL_FAILURE(LoseConsole(console, 2));
  EXPECT_EQ(MtpManagerRemoveDeviceById(kDeviceId), 0u);
  EXPECT_EQ(callback_.Count("removed"), 1u);
  EXPECT_TRUE(MtpManagerGetCurrent().IsNull());
}

// The lost console comes round every 500 ms; in between the event thread sleeps in one wait that a
// stop request ends, instead of waking every few milliseconds to look at the stop flag.
TEST_F(MtpManagerTest, BetweenTwoRoundsTheEventThreadSleepsInOneWait) {
  SimConsole console(ConsoleOptions());
  ASSERT_NO_FATAL_FAILURE(LoseConsole(console, 4));
  std::lock_guard<std::mutex> lock(callback_.mutex);
  // The first round may still meet the closing connection.
  for (std::size_t round = 2; round < 4; ++round) {
    EXPECT_LE(callback_.sleepsAtLoss[round] - callback_.sleepsAtLoss[round - 1], 3u) << "round " << round;
  }
}

// The event read has the transport's deadline: a console keeps a quiet link alive with probes,
// and only one that stays silent past the deadline is reported lost.
TEST_F(MtpManagerTest, OnlyAConsoleSilentPastTheEventDeadlineIsReportedLost) {
  ShortTimeouts shorter(std::chrono::milliseconds(100));  // a one-second event deadline
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  for (const int probeIntervalMs : {50, 0}) {
    SCOPED_TRACE(probeIntervalMs);
    SimConsole::Options options = ConsoleOptions();
    options.probeIntervalMs = probeIntervalMs;
    SimConsole console(options);
    OpenAndConnect(console);
    if (probeIntervalMs > 0) {
      // Three deadlines' worth of answered probes, and no loss.
      ASSERT_TRUE(console.WaitProbeResponses(60, 20000));
      EXPECT_EQ(callback_.Count("lost"), 0u);
    } else {
      EXPECT_TRUE(callback_.WaitFor([&] { return callback_.Count("lost") >= 1; }, 20000));
    }
    MtpManagerCloseCurrentDevice();
    MtpManagerCloseDeviceById(kDeviceId);
    ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  }
}

TEST_F(MtpManagerTest, AListedConsoleReconnectsAtItsNewPortWithTheNextSession) {
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  auto first = std::make_unique<SimConsole>(ConsoleOptions());
  OpenAndConnect(*first);
  XpSharedPtr<MtpAbstractDevice> device = MtpManagerGetCurrentDevice(kDeviceId);
  ASSERT_EQ(device->OpenSession(), 0u);
  EXPECT_EQ(first->SessionId(), 1u);
  MtpManagerCloseCurrentDevice();
  first.reset();

  SimConsole second(ConsoleOptions());
  ASSERT_EQ(MtpManagerOpenIpDevice(second.Address(), second.Port(), kDeviceId, kHostGuid), 0u);
  EXPECT_EQ(callback_.Count("arrived"), 2u);
  ASSERT_TRUE(second.WaitConnected(5000));
  EXPECT_EQ(second.SessionId(), 2u);
  // Events flow again once the thread runs.
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  ASSERT_TRUE(second.SendEvent(0xC10A, 0, {7}));
  ASSERT_TRUE(callback_.WaitFor([&] { return callback_.EventCount() >= 1; }, 5000));
}

// Anyone may announce a console's id: a linked console keeps its link when the announcement comes
// from another address, while one that is listed but not linked follows it there.
TEST_F(MtpManagerTest, ALinkThatIsUpIsNotMovedByAnAnnouncementFromAnotherAddress) {
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "linked" : "listed");
    SimConsole console(ConsoleOptions());
    SimConsole::Options elsewhere = ConsoleOptions();
    elsewhere.address = "127.0.6.9";
    SimConsole peer(elsewhere);
    if (linked) {
      OpenAndConnect(console);
    } else {
      ASSERT_EQ(MtpManagerOpenIpDevice(console.Address(), console.Port(), kDeviceId, kHostGuid), 0u);
    }
    const std::size_t arrived = callback_.Count("arrived");
    EXPECT_EQ(MtpManagerOpenIpDevice(peer.Address(), peer.Port(), kDeviceId, kHostGuid),
              linked ? MTP_E_ACCESS_DENIED : 0u);
    EXPECT_EQ(callback_.Count("arrived"), arrived + (linked ? 0 : 1));
    if (linked) {
      // The link goes on: the console's events still come, and the peer was never connected to.
      ASSERT_TRUE(console.SendEvent(0xC10A, 0, {7}));
      ASSERT_TRUE(callback_.WaitFor([&] { return callback_.EventCount() >= 1; }, 5000));
      EXPECT_EQ(console.Connections(), 0u) << "the console's link ended";
      EXPECT_FALSE(peer.WaitConnected(0));
    } else {
      EXPECT_TRUE(peer.WaitConnected(5000));
      EXPECT_FALSE(console.WaitConnected(0));
    }
    MtpManagerCloseCurrentDevice();
    MtpManagerCloseDeviceById(kDeviceId);
    ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  }
}

// A console whose link dropped without a goodbye (its channels stay open, nothing comes) and that
// announces itself again at once, from its address or from a new one, is linked again at once: its
// old link does not answer the probe and is let go, well before the event read's deadline.
TEST_F(MtpManagerTest, AConsoleWhoseLinkFellSilentIsLinkedAgainAtOnceWhereItAnnouncesItself) {
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  for (const char* back : {"127.0.6.21", "127.0.6.22"}) {
    SCOPED_TRACE(back);
    SimConsole::Options options = ConsoleOptions();
    options.address = "127.0.6.21";
    SimConsole old(options);
    OpenAndConnect(old);
    old.GoSilent();
    options.address = back;
    SimConsole again(options);
    const auto asked = std::chrono::steady_clock::now();
    auto announced = std::async(std::launch::async, [&] {
      return MtpManagerOpenIpDevice(again.Address(), again.Port(), kDeviceId, kHostGuid);
    });
    // Bounded by half the old link's ten-second event deadline, which used to let it go.
    EXPECT_TRUE(again.WaitConnected(5000)) << "not linked again before the old link's event deadline";
    EXPECT_EQ(announced.get(), 0u);
    std::printf(
        "linked again %lld ms after the announcement\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
    EXPECT_NE(again.SessionId(), 0u) << "no session was opened on the new link";
    ASSERT_TRUE(again.SendEvent(0xC10A, 0, {7}));
    EXPECT_TRUE(callback_.WaitFor([&] { return callback_.EventCount() >= 1; }, 5000));
    EXPECT_EQ(callback_.Count("lost"), 0u) << "the silent link's end was told as a loss";
    MtpManagerCloseCurrentDevice();
    MtpManagerCloseDeviceById(kDeviceId);
    {
      std::lock_guard<std::mutex> lock(callback_.mutex);
      callback_.events.clear();
    }
    ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  }
}

// A link that answers its probe is kept whoever announces its console and from where, and however
// often: each announcement costs at most one probe, none is sent while one is in flight, and the
// link, its session and its events go on.
TEST_F(MtpManagerTest, ALinkThatAnswersItsProbeIsKeptAgainstAnnouncementsInItsConsolesName) {
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  SimConsole::Options options = ConsoleOptions();
  options.address = "127.0.6.23";
  SimConsole console(options);
  OpenAndConnect(console);
  constexpr int kAsks = 6;
  std::vector<std::unique_ptr<SimConsole>> peers;
  for (int ask = 0; ask < kAsks; ++ask) {
    SimConsole::Options peer = ConsoleOptions();
    peer.address = ask % 2 == 0 ? "127.0.6.23" : "127.0.6.24";
    peers.push_back(std::make_unique<SimConsole>(peer));
  }
  // Two at a time: the second waits for the probe the first sent.
  for (int ask = 0; ask < kAsks; ask += 2) {
    auto first = std::async(std::launch::async, [&] {
      return MtpManagerOpenIpDevice(peers[ask]->Address(), peers[ask]->Port(), kDeviceId, kHostGuid);
    });
    EXPECT_EQ(MtpManagerOpenIpDevice(peers[ask + 1]->Address(), peers[ask + 1]->Port(), kDeviceId, kHostGuid),
              MTP_E_ACCESS_DENIED);
    EXPECT_EQ(first.get(), MTP_E_ACCESS_DENIED);
  }
  EXPECT_GE(console.ProbesAnswered(), 1u);
  EXPECT_LE(console.ProbesAnswered(), static_cast<std::size_t>(kAsks));
  for (const auto& peer : peers) EXPECT_FALSE(peer->WaitConnected(0)) << "the PC connected to a peer";
  EXPECT_EQ(console.Connections(), 0u) << "the console's link ended";
  ASSERT_TRUE(console.SendEvent(0xC10A, 0, {7}));
  EXPECT_TRUE(callback_.WaitFor([&] { return callback_.EventCount() >= 1; }, 5000));
  EXPECT_EQ(callback_.Count("arrived"), 1u);
}

// The slot drops a listed console it refused while that console's next announcement is handed on:
// the drop must not slip in between the announcement's lookup and its reconnect.
TEST_F(MtpManagerTest, AListedConsoleIsNotDroppedBetweenItsAnnouncementsLookupAndItsReconnect) {
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  SimConsole console(ConsoleOptions());
  ASSERT_EQ(MtpManagerOpenIpDevice(console.Address(), console.Port(), kDeviceId, kHostGuid), 0u);
  XpResult dropped = XP_S_OK;
  int pauses = 0;
  MtpManagerSetConnectStepHookForTesting([&](MtpConnectStep step) {
    if (step != MtpConnectStep::AnnouncementLookedUp) return;
    ++pauses;
    dropped = MtpManagerDropUnconnectedDevice(kDeviceId);
  });
  const XpResult announced = MtpManagerOpenIpDevice(console.Address(), console.Port(), kDeviceId, kHostGuid);
  MtpManagerSetConnectStepHookForTesting(nullptr);
  ASSERT_EQ(pauses, 1);
  EXPECT_EQ(announced, 0u);
  EXPECT_EQ(dropped, MTP_E_NO_TRANSPORT) << "a console being reconnected was dropped";
  EXPECT_EQ(callback_.Count("arrived"), 2u);
  // The console reported arrived is the one listed, and the slot's connect reaches it.
  EXPECT_FALSE(MtpManagerGetDevice(kDeviceId).IsNull());
  EXPECT_EQ(MtpManagerConnectDevice(kDeviceId), 0u);
  EXPECT_TRUE(console.WaitConnected(5000));
}

// Closing the gate of network links (the network service's end) takes every network device off the
// list at once, whatever it was doing, and an announcement that the closing overtakes, or that comes
// while it is closed, lists, links and reports nothing.
// The console's link ends and the console is linked again by its announcement while the event
// reader holds the old link's failure: the reader, looking at it only then, tells no loss (the
// session goes on on the new link), and never one after the console's arrival.
TEST_F(MtpManagerTest, ALinkLostAsItsConsoleComesBackIsNotToldAfterItsArrival) {
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  SimConsole::Options options = ConsoleOptions();
  options.address = "127.0.6.11";
  auto first = std::make_unique<SimConsole>(options);
  OpenAndConnect(*first);
  SimConsole second(options);
  std::atomic<bool> once{true};
  XpResult announced = MTP_E_FAIL;
  MtpManagerSetConnectStepHookForTesting([&](MtpConnectStep step) {
    if (step != MtpConnectStep::EventReadLost || !once.exchange(false)) return;
    // On another thread: an announcement under way waits for a loss being told.
    std::thread back(
        [&] { announced = MtpManagerOpenIpDevice(second.Address(), second.Port(), kDeviceId, kHostGuid); });
    back.join();
  });
  first.reset();
  ASSERT_TRUE(callback_.WaitFor([&] { return callback_.Count("arrived") == 2; }, 10000));
  ASSERT_TRUE(second.WaitConnected(5000));
  // The reader is on the new link once the new link's event comes through.
  ASSERT_TRUE(second.SendEvent(0xC104, 0, {}));
  ASSERT_TRUE(callback_.WaitFor([&] { return callback_.EventCount() == 1; }, 5000));
  MtpManagerSetConnectStepHookForTesting(nullptr);
  EXPECT_EQ(announced, 0u);
  EXPECT_EQ(callback_.Count("lost"), 0u) << "the old link's loss was told after the console's arrival";
}

TEST_F(MtpManagerTest, ClosingTheGateLeavesNoNetworkDeviceListedOrLinkedAndNothingAnnounced) {
  ASSERT_EQ(MtpManagerStartEventThread(&callback_), 0u);
  enum class At { kListed, kLinked, kNewAnnouncement, kAnnouncementOfAListedConsole, kClosedBefore };
  const struct {
    At at;
    const char* name;
  } cases[] = {{At::kListed, "announced, not connected"},
               {At::kLinked, "linked"},
               {At::kNewAnnouncement, "an announcement, looked up"},
               {At::kAnnouncementOfAListedConsole, "an announcement of a listed console, looked up"},
               {At::kClosedBefore, "an announcement while closed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimConsole console(ConsoleOptions());
    const bool announces = c.at == At::kNewAnnouncement || c.at == At::kAnnouncementOfAListedConsole;
    if (c.at == At::kListed || c.at == At::kAnnouncementOfAListedConsole) {
      ASSERT_EQ(MtpManagerOpenIpDevice(console.Address(), console.Port(), kDeviceId, kHostGuid), 0u);
    }
    if (c.at == At::kLinked) OpenAndConnect(console);
    const std::size_t arrived = callback_.Count("arrived");
    XpResult announced = XP_S_OK;
    if (announces) {
      MtpManagerSetConnectStepHookForTesting([](MtpConnectStep step) {
        if (step == MtpConnectStep::AnnouncementLookedUp) MtpManagerAllowIpLinks(false);
      });
      announced = MtpManagerOpenIpDevice(console.Address(), console.Port(), kDeviceId, kHostGuid);
      MtpManagerSetConnectStepHookForTesting(nullptr);
    } else {
      MtpManagerAllowIpLinks(false);
      if (c.at == At::kClosedBefore) {
        announced = MtpManagerOpenIpDevice(console.Address(), console.Port(), kDeviceId, kHostGuid);
      }
    }
    if (announces || c.at == At::kClosedBefore) {
      EXPECT_EQ(announced, MTP_E_ABORTED);
      EXPECT_EQ(callback_.Count("arrived"), arrived);
    }
    std::vector<XpString> ids;
    MtpManagerListDeviceIds(&ids);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(MtpManagerGetCurrent().IsNull());
    EXPECT_TRUE(IpDeviceRegistryFind(console.Address()).IsNull()) << "a transport was left open";
    if (c.at != At::kLinked) {
      EXPECT_EQ(console.Connections(), 0u) << "the console was reached";
    }
    MtpManagerAllowIpLinks(true);
  }
  MtpManagerCloseCurrentDevice();
  EXPECT_EQ(callback_.Count("lost"), 0u) << "the end of a link by the gate was reported as its loss";
}

}  // namespace
