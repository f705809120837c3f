// Peers on the same network that copy a registered console's id, against the real core: one holds
// the PC's connect to it, one floods the event channel of its link.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "DeviceLinkTestUtil.h"
#include "E2eWorld.h"
#include "HostilePeer.h"
#include "ManualClock.h"
#include "MtpIpDeviceImpl.h"
#include "ZovApplication.h"

namespace {

using namespace e2e;

constexpr int kWait = 30000;

// Resident memory of this process (the PC's side runs here), in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class E2eHostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = MakeWorld("hostile", 4, 1 << 16, &folders_, &library_);
    if (!problem.empty()) GTEST_SKIP() << problem;
  }

  std::unique_ptr<Folders> folders_;
  Library library_;
};

TEST_F(E2eHostilePeerTest, APeerThatTricklesTheHandshakeIsCutOffAndNobodyWaitsForItsConnect) {
  // Long enough for the checks below to run while the connect is under way, on a loaded machine too.
  devicelinktest::ShortConnect connect(std::chrono::seconds(20));
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
  ConsoleSide side(console.Responder());
  ASSERT_EQ("", Pair([&] { return core.Events().WaitPin(kWait); }, console));
  console.Client().Close();

  // The peer asks, with the console's id, to be connected to, and then trickles its handshake.
  devicelinktest::HostilePeer peer(devicelinktest::HostilePeer::Mode::TrickleHandshake, "127.0.5.5");
  ASSERT_TRUE(peer.Listening());
  qlnsim::RequestClient attacker;
  ASSERT_TRUE(attacker.Connect(kWirelessPort, "127.0.5.5"));
  ASSERT_EQ(210, attacker.Request(qlnsim::WriteConnect(console.Identity(), peer.Port())).status);
  ASSERT_TRUE(attacker.Send(qlnsim::WriteStandby()));
  ASSERT_TRUE(peer.WaitUnderWay(kWait));

  // Meanwhile searches are answered, busy, and so is the console's CONNECT.
  const qlnsim::Reply search = qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(console.Identity()), 3000);
  EXPECT_TRUE(search.received) << "no discovery reply while the peer held the connect";
  EXPECT_EQ(503, search.status);
  qlnsim::RequestClient asking;
  ASSERT_TRUE(asking.Connect(kWirelessPort));
  const qlnsim::Reply busy = asking.Request(qlnsim::WriteConnect(console.Identity(), console.Responder().Port()), 5000);
  EXPECT_TRUE(busy.received) << "no answer to the console's CONNECT while the peer held the connect";
  EXPECT_EQ(503, busy.status);
  asking.Close();
  EXPECT_FALSE(peer.WaitEnded(0)) << "the checks came after the connect's deadline";

  // The PC gives up at the deadline while the peer still trickles; then the console connects.
  ASSERT_TRUE(peer.WaitEnded(60000));
  EXPECT_TRUE(peer.EndedByPc()) << peer.BytesStalled() << " bytes trickled, all of the peer's script";
  attacker.Close();
  EXPECT_TRUE(
      WaitFor([&] { return console.Connect(kWirelessPort) == 210 || (console.Client().Close(), false); }, kWait));
  ASSERT_TRUE(console.Standby());
  ASSERT_TRUE(console.Responder().WaitConnected(kWait));
  EXPECT_TRUE(side.WaitHostConnected(60000)) << core.StateName();
}

// A console's CONNECT tried again and again from an address of its own, each answer kept.
class ConnectTries {
 public:
  ConnectTries(qlnsim::WirelessConsole& console, const std::string& from)
      : request_(qlnsim::WriteConnect(console.Identity(), console.Responder().Port())), from_(from) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ConnectTries() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Tries() {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<int>(tries_.size());
  }
  // Answered 210, and the longest time from one such answer (or the start) to the next (or the end).
  int Answered(std::chrono::milliseconds* longestUnserved) {
    std::lock_guard<std::mutex> lock(lock_);
    int answered = 0;
    auto served = start_;
    *longestUnserved = std::chrono::milliseconds(0);
    for (const auto& [at, status] : tries_) {
      *longestUnserved = std::max(*longestUnserved, std::chrono::duration_cast<std::chrono::milliseconds>(at - served));
      if (status == 210) {
        ++answered;
        served = at;
      }
    }
    return answered;
  }

 private:
  void Run() {
    while (!stop_) {
      qlnsim::RequestClient client;
      const int status = client.Connect(kWirelessPort, from_) ? client.Request(request_, 5000).status : 0;
      {
        std::lock_guard<std::mutex> lock(lock_);
        tries_.emplace_back(std::chrono::steady_clock::now(), status);
      }
      // The console's pace, not a wait for the PC.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  const std::string request_;
  const std::string from_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> tries_;
  std::thread thread_;
};

// A peer that claims a registered console's id (every console broadcasts its own) and keeps asking
// to be connected to: each connect it gets it stalls in the handshake until the PC gives up, and
// asks for the next from a new address; answered busy, it asks again at once.
class ConnectingPeer {
 public:
  ConnectingPeer(Core& core, const qlnsim::ConsoleIdentity& claimed) : core_(core), claimed_(claimed) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ConnectingPeer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Connects the PC gave up, and the address that asked for the last of them.
  int Failed(std::string* lastAddress = nullptr) {
    std::lock_guard<std::mutex> lock(lock_);
    if (lastAddress) *lastAddress = lastFailed_;
    return failed_;
  }
  int Busy() {
    std::lock_guard<std::mutex> lock(lock_);
    return busy_;
  }

 private:
  void Run() {
    for (int n = 0; !stop_; ++n) {
      const std::string from = "127.0.5." + std::to_string(20 + n % 200);
      devicelinktest::HostilePeer peer(devicelinktest::HostilePeer::Mode::TrickleHandshake, from);
      int status = 503;
      qlnsim::RequestClient asking;
      int negotiations = 0;
      while (status == 503 && !stop_ && peer.Listening()) {
        negotiations = core_.Events().Count(ZovEventId::NegotiationEnded);
        status = asking.Connect(kWirelessPort, from)
                     ? asking.Request(qlnsim::WriteConnect(claimed_, peer.Port()), 5000).status
                     : 0;
        if (status != 503) break;
        {
          std::lock_guard<std::mutex> lock(lock_);
          ++busy_;
        }
        // Again at once, at a network's pace.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (status == 210 && asking.Send(qlnsim::WriteStandby()) && peer.WaitEnded(60000) && peer.EndedByPc() &&
          WaitFor([&] { return core_.Events().Count(ZovEventId::NegotiationEnded) > negotiations; }, kWait)) {
        std::lock_guard<std::mutex> lock(lock_);
        ++failed_;
        lastFailed_ = from;
      }
    }
  }
  Core& core_;
  const qlnsim::ConsoleIdentity claimed_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  int failed_ = 0;
  int busy_ = 0;
  std::string lastFailed_;
  std::thread thread_;
};

// While that peer keeps going, a connect that failed makes its console id and its address wait
// before the next (on the test's clock here), and another console, trying its CONNECT all along, is
// answered between the peer's connects and then connects.
TEST_F(E2eHostilePeerTest, APeerWhoseConnectsFailWaitsBeforeTheNextAndAnotherConsoleConnectsBetween) {
  devicelinktest::ShortConnect shortConnect(std::chrono::seconds(2));
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  WnRequestListener* listener = core.Application().GetWirelessCopy().GetRequestListener();
  ManualClock clock;
  listener->SetRetryClock(clock.Function());
  qlnsim::WirelessConsole claimed(ConsoleNamed(1), ResponderOptions());
  qlnsim::WirelessConsole other(ConsoleNamed(2), ResponderOptions());
  ConsoleSide otherSide(other.Responder());
  for (qlnsim::WirelessConsole* console : {&claimed, &other}) {
    ASSERT_EQ("", Pair([&] { return core.Events().WaitPin(kWait); }, *console));
    console->Client().Close();
    ASSERT_TRUE(core.WaitReady(kWait)) << core.StateName();
  }
  auto connectStatus = [&](const std::string& from, const qlnsim::ConsoleIdentity& console) {
    qlnsim::RequestClient client;
    return client.Connect(kWirelessPort, from) ? client.Request(qlnsim::WriteConnect(console, 15740), 5000).status : 0;
  };

  ConnectTries tries(other, "127.0.3.2");
  ConnectingPeer peer(core, claimed.Identity());
  const std::chrono::milliseconds first = listener->GetOptions().connectRetryBase;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string from;
    ASSERT_TRUE(WaitFor([&] { return peer.Failed(&from) > round; }, 60000));
    EXPECT_EQ(peer.Failed(), round + 1) << "the peer's connects followed each other";
    // Its address waits with any id, and the console whose id it claimed waits wherever it asks from.
    EXPECT_EQ(503, connectStatus(from, other.Identity()));
    EXPECT_EQ(503, connectStatus("127.0.3.1", claimed.Identity()));
    EXPECT_EQ(listener->ConnectRetryWait(from, claimed.Identity().deviceId), first * (1 << round));
    // As many of the other console's tries as the first wait would take at its pace; the peer is
    // answered busy meanwhile.
    const int busy = peer.Busy();
    const int before = tries.Tries();
    ASSERT_TRUE(WaitFor([&] { return tries.Tries() >= before + 25; }, 60000));
    EXPECT_GT(peer.Busy(), busy);
    if (round < 2) clock.Advance(listener->ConnectRetryWait(from, claimed.Identity().deviceId));
  }
  tries.Stop();
  std::chrono::milliseconds longestUnserved{0};
  const int answered = tries.Answered(&longestUnserved);
  std::printf("the other console was answered in %d of %d tries, at most %lld ms in a row unserved\n", answered,
              tries.Tries(), static_cast<long long>(longestUnserved.count()));
  EXPECT_GT(answered * 2, tries.Tries());
  EXPECT_LT(longestUnserved, std::chrono::seconds(30));

  // While the peer waits and asks, the other console connects and is served.
  ASSERT_EQ(210, other.Connect(kWirelessPort));
  ASSERT_TRUE(other.Standby());
  ASSERT_TRUE(other.Responder().WaitConnected(kWait));
  EXPECT_TRUE(otherSide.WaitHostConnected(60000)) << core.StateName();
  peer.Stop();
}

// A peer at another address speaks in a linked console's name (every console broadcasts its id):
// its CONNECT and STANDBY neither end nor move the link, and another console is answered meanwhile.
TEST_F(E2eHostilePeerTest, APeerSpeakingInALinkedConsolesNameLeavesItsLinkAndAnotherConsoleIsAnswered) {
  devicelinktest::ShortConnect shortConnect(std::chrono::seconds(20));
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
  qlnsim::WirelessConsole other(ConsoleNamed(2), ResponderOptions());
  ConsoleSide side(console.Responder());
  ASSERT_EQ("", Pair([&] { return core.Events().WaitPin(kWait); }, other));
  other.Client().Close();
  ASSERT_TRUE(core.WaitReady(kWait)) << core.StateName();
  ASSERT_EQ("", PairAndConnect(core, console, side));
  ASSERT_TRUE(WaitFor([&] { return core.StateName() == "ConnectedByWiFi"; }, kWait)) << core.StateName();
  const auto before = side.Request(0xC104, {1, 0});
  ASSERT_FALSE(before.empty());

  // Should the PC connect to the peer, it would trickle its handshake up to the connect's deadline.
  devicelinktest::HostilePeer peer(devicelinktest::HostilePeer::Mode::TrickleHandshake, "127.0.5.5");
  ASSERT_TRUE(peer.Listening());
  qlnsim::RequestClient attacker;
  ASSERT_TRUE(attacker.Connect(kWirelessPort, "127.0.5.5"));
  const qlnsim::Reply claimed = attacker.Request(qlnsim::WriteConnect(console.Identity(), peer.Port()), 5000);
  ASSERT_TRUE(claimed.received);
  ASSERT_TRUE(attacker.Send(qlnsim::WriteStandby()));

  // The other console is answered (busy: a console is linked) without waiting for any connect.
  qlnsim::RequestClient asking;
  ASSERT_TRUE(asking.Connect(kWirelessPort, "127.0.3.2"));
  const qlnsim::Reply answer = asking.Request(qlnsim::WriteConnect(other.Identity(), other.Responder().Port()), 5000);
  EXPECT_TRUE(answer.received) << "no answer to another console while a peer spoke in the linked one's name";
  EXPECT_EQ(503, answer.status);

  // The PC has taken the peer's STANDBY up and left the link as it is: the console's requests go on.
  EXPECT_TRUE(
      WaitFor([&] { return LogText(folders_->Log()).find("the link stays as it is") != std::string::npos; }, kWait))
      << LogText(folders_->Log());
  const auto after = side.Request(0xC104, {1, 0});
  ASSERT_FALSE(after.empty()) << "the console's request was not answered";
  // The same answer, its request id aside.
  EXPECT_EQ(std::vector<std::uint32_t>(before.begin() + 1, before.end()),
            std::vector<std::uint32_t>(after.begin() + 1, after.end()));
  EXPECT_EQ(0u, console.Responder().Connections()) << "the console's link ended";
  EXPECT_FALSE(peer.WaitUnderWay(0)) << "the PC connected to the peer";
  EXPECT_EQ("ConnectedByWiFi", core.StateName());
}

// A console that really moved: its old link falls silent (it sends and answers nothing), and its
// announcements from its new address are taken once the PC has found that link lost and let it go.
TEST_F(E2eHostilePeerTest, AConsoleThatMovedIsTakenAtItsNewAddressOnceItsOldLinkIsFoundSilent) {
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  qlnsim::SimConsole::Options silent = ResponderOptions();
  silent.probeIntervalMs = 0;
  qlnsim::WirelessConsole console(ConsoleNamed(1), silent);
  ConsoleSide side(console.Responder());
  ASSERT_EQ("", PairAndConnect(core, console, side));
  ASSERT_TRUE(WaitFor([&] { return core.StateName() == "ConnectedByWiFi"; }, kWait)) << core.StateName();
  console.Client().Close();
  console.Responder().GoSilent();
  const auto silentSince = std::chrono::steady_clock::now();

  qlnsim::SimConsole::Options moved = ResponderOptions();
  moved.address = "127.0.0.2";
  qlnsim::WirelessConsole elsewhere(ConsoleNamed(1), moved);
  ConsoleSide movedSide(elsewhere.Responder());
  int refused = 0;
  // The console asks again, at its pace, until the PC connects to it where it is now.
  const bool taken = WaitFor(
      [&] {
        qlnsim::RequestClient asking;
        if (asking.Connect(kWirelessPort, "127.0.0.2") &&
            asking.Request(qlnsim::WriteConnect(elsewhere.Identity(), elsewhere.Responder().Port()), 5000).received &&
            asking.Send(qlnsim::WriteStandby()) && elsewhere.Responder().WaitConnected(2000)) {
          return true;
        }
        ++refused;
        return false;
      },
      60000);
  ASSERT_TRUE(taken) << core.StateName();
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - silentSince);
  std::printf(
      "the moved console was taken at its new address %lld ms after its old link fell silent (%d tries before)\n",
      static_cast<long long>(after.count()), refused);
  EXPECT_TRUE(movedSide.WaitHostConnected(60000)) << core.StateName();
}

TEST_F(E2eHostilePeerTest, AConnectedPeerThatFloodsItsEventsLosesItsLinkAndThePcsMemoryStaysBounded) {
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
  ConsoleSide side(console.Responder());
  ASSERT_EQ("", PairAndConnect(core, console, side));
  ASSERT_TRUE(WaitFor([&] { return core.StateName() == "ConnectedByWiFi"; }, kWait)) << core.StateName();
  const long before = ResidentKiB();

  // Console requests with made-up request ids, many to a send, until the PC hangs up or a
  // safety limit; a PC that queued them all would hold hundreds of MiB.
  constexpr int kBatch = 1024;
  constexpr int kLimit = 400 * kBatch;
  int sent = 0;
  std::thread flood([&] {
    bool refused = false;
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < kLimit && !refused; i += kBatch) {
      batch.clear();
      for (int j = 0; j < kBatch; ++j) {
        const std::uint16_t code = (j & 1) ? 0xC10F : 0xC105;
        const std::uint32_t words[] = {18, MTPIP_EVENT};
        std::uint8_t packet[18];
        std::memcpy(packet, words, 8);
        packet[8] = static_cast<std::uint8_t>(code);
        packet[9] = static_cast<std::uint8_t>(code >> 8);
        const std::uint32_t transaction = 0;
        const std::uint32_t request = 0x10000u + static_cast<std::uint32_t>(i + j);
        std::memcpy(packet + 10, &transaction, 4);
        std::memcpy(packet + 14, &request, 4);
        batch.insert(batch.end(), packet, packet + sizeof packet);
      }
      if (!console.Responder().SendEventRaw(batch)) refused = true;
      if (!refused) sent += kBatch;
    }
  });
  const bool ended = WaitFor([&] { return core.StateName() != "ConnectedByWiFi"; }, 60000);
  // A PC that never hangs up leaves the flood blocked on a full socket: the console stops it.
  if (!ended) console.Responder().Stop();
  flood.join();
  EXPECT_TRUE(ended) << core.StateName() << " after " << sent << " requests";
  const long grown = ResidentKiB() - before;
  EXPECT_LT(grown, 64 * 1024) << "KiB more resident after " << sent << " requests";
  const std::string log = LogText(folders_->Log());
  EXPECT_NE(std::string::npos, log.find("the link is ended as flooding")) << log;
}

}  // namespace
