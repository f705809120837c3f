// Peers on the same network that copy a registered console's id, against the real core: one holds
// the PC's connect to it, one floods the event channel of its link.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "DeviceLinkTestUtil.h"
#include "E2eWorld.h"
#include "HostilePeer.h"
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
