// The network service switched off the way the settings sheet does it while a console's connect is
// under way, at each of its steps, and the program's end while a console's handshake never comes.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>

#include "DeviceLinkTestUtil.h"
#include "E2eWorld.h"
#include "HostilePeer.h"
#include "IpDevice.h"
#include "MtpManager.h"
#include "ZovApplication.h"
#include "ZovTaskBufferUtility.h"

namespace {

using namespace e2e;

constexpr int kWait = 30000;

void SwitchWireless(Core& core, bool on) {
  ZovConfiguration& configuration = core.Application().GetConfiguration();
  configuration.SetWirelessCopyEnabled(on);
  configuration.CommitChanges(true);
}

// The request server takes no connection: the service's stop is under way.
bool RequestServerGone() {
  qlnsim::RequestClient client;
  return !client.Connect(kWirelessPort);
}

bool NoNetworkConsoleLinked(Core& core) {
  std::vector<XpString> listed;
  MtpManagerListDeviceIds(&listed);
  return !core.Application().IsConnectedByWiFi() && MtpManagerGetCurrent().IsNull() && listed.empty();
}

// Holds the first thread that reaches it until released.
class Hold {
 public:
  void Reach() {
    std::unique_lock<std::mutex> lock(lock_);
    if (released_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool WaitHeld(int timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// Holds the first connect that reaches one step of MtpManagerConnectDevice.
class ConnectStepHold {
 public:
  explicit ConnectStepHold(MtpConnectStep step) : hold_(std::make_shared<Hold>()) {
    MtpManagerSetConnectStepHookForTesting([hold = hold_, step](MtpConnectStep reached) {
      if (reached == step) hold->Reach();
    });
  }
  ~ConnectStepHold() {
    hold_->Release();
    MtpManagerSetConnectStepHookForTesting(nullptr);
  }
  Hold& Held() { return *hold_; }

 private:
  std::shared_ptr<Hold> hold_;
};

// Time-outs of the PC's own far beyond the test's waits: only a cancel ends a held handshake in time.
class LongTimeouts {
 public:
  LongTimeouts() : connect_(std::chrono::minutes(10)), unit_(IpDeviceGetTimeoutUnit()) {
    IpDeviceSetTimeoutUnitForTesting(std::chrono::seconds(60));
  }
  ~LongTimeouts() { IpDeviceSetTimeoutUnitForTesting(unit_); }
  LongTimeouts(const LongTimeouts&) = delete;
  LongTimeouts& operator=(const LongTimeouts&) = delete;

 private:
  devicelinktest::ShortConnect connect_;
  std::chrono::milliseconds unit_;
};

class E2eSwitchOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = MakeWorld("switchoff", 2, 1 << 16, &folders_, &library_);
    if (!problem.empty()) GTEST_SKIP() << problem;
  }

  std::unique_ptr<Folders> folders_;
  Library library_;
};

enum class Step { ArrivalReported, ConnectBeginning, ConnectMade, InformationAsked };

// The console asks to be linked, its connect is held at `step`, the service is switched off, and the
// connect goes on; switched on again, the console links.
void SwitchOffAt(Step step, const qlnsim::ConsoleIdentity& identity) {
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  qlnsim::WirelessConsole console(identity, ResponderOptions());
  ConsoleSide side(console.Responder());
  std::unique_ptr<ConnectStepHold> connectHold;
  auto hold = std::make_shared<Hold>();
  if (step == Step::ArrivalReported) {
    core.HoldNextArrival();
  } else if (step == Step::InformationAsked) {
    // Linked, the machine in its connecting states: the console answers the PC's first question
    // only when released.
    console.Responder().SetHandler(0x9511, [hold](qlnsim::Session& session, const qlnsim::Operation& operation) {
      hold->Reach();
      std::vector<std::uint8_t> data;
      ZovMakeDataPhaseText("<TARQInformation comVersion=\"190\" protocolVersion=\"01900010\" clusterSize=\"32\"/>",
                           &data);
      session.SendData(operation.transactionId, data);
      session.Respond(0x2001, operation.transactionId);
    });
  } else {
    connectHold = std::make_unique<ConnectStepHold>(
        step == Step::ConnectBeginning ? MtpConnectStep::Beginning : MtpConnectStep::NetworkConnectMade);
  }
  auto released = [&] {
    if (step == Step::ArrivalReported) {
      core.ReleaseArrival();
    } else if (connectHold) {
      connectHold->Held().Release();
    } else {
      hold->Release();
    }
  };
  const int negotiations = core.Events().Count(ZovEventId::NegotiationEnded);
  ASSERT_EQ(210, console.Connect(kWirelessPort));
  ASSERT_TRUE(console.Standby());
  if (step == Step::ArrivalReported) {
    ASSERT_TRUE(core.WaitArrivalHeld(kWait));
  } else {
    ASSERT_TRUE((connectHold ? connectHold->Held() : *hold).WaitHeld(kWait));
  }

  SwitchWireless(core, false);
  // The machine waits for the console's answer there: the switch-off is queued behind it.
  if (step != Step::InformationAsked) {
    ASSERT_TRUE(WaitFor(RequestServerGone, kWait));
  }
  released();
  ASSERT_TRUE(WaitFor(RequestServerGone, kWait));
  if (step != Step::InformationAsked) {
    // The connect the console asked for has ended, whichever way.
    ASSERT_TRUE(WaitFor([&] { return core.Events().Count(ZovEventId::NegotiationEnded) > negotiations; }, kWait));
    EXPECT_TRUE(NoNetworkConsoleLinked(core));
  }
  EXPECT_TRUE(core.WaitState("Idling", kWait)) << core.StateName();
  EXPECT_TRUE(NoNetworkConsoleLinked(core));
  if (step == Step::InformationAsked) {
    // Never told it is connected. It is told "disconnecting" only when no operation of the
    // information exchange was under way at the switch-off: cancelling that operation may end the
    // link before the status goes out, which the console takes as the link's loss.
    const std::vector<std::uint32_t> statuses = side.HostStatuses();
    EXPECT_EQ(statuses.end(), std::find(statuses.begin(), statuses.end(), 0u)) << statuses.size() << " host statuses";
  }
  console.Client().Close();

  SwitchWireless(core, true);
  ASSERT_TRUE(
      WaitFor([&] { return console.Connect(kWirelessPort) == 210 || (console.Client().Close(), false); }, kWait));
  ASSERT_TRUE(console.Standby());
  ASSERT_TRUE(console.Responder().WaitConnected(kWait));
  EXPECT_TRUE(side.WaitHostConnected(60000)) << core.StateName();
}

TEST_F(E2eSwitchOffTest, NoConsoleIsLinkedOnceTheServiceIsSwitchedOffWhateverStepItsConnectIsAt) {
  const qlnsim::ConsoleIdentity identity = ConsoleNamed(1);
  ASSERT_EQ("", RegisterConsole(identity));
  const struct {
    Step step;
    const char* name;
  } steps[] = {{Step::ArrivalReported, "arrival reported, its connect not yet asked for"},
               {Step::ConnectBeginning, "the connect task about to connect"},
               {Step::ConnectMade, "both channels connected and the handshake answered"},
               {Step::InformationAsked, "linked, the console's information asked for"}};
  for (const auto& at : steps) {
    SCOPED_TRACE(at.name);
    SwitchOffAt(at.step, identity);
  }
}

TEST_F(E2eSwitchOffTest, AHandshakeThatNeverComesEndsAtTheSwitchOffAndAtTheProgramsEnd) {
  const qlnsim::ConsoleIdentity identity = ConsoleNamed(1);
  ASSERT_EQ("", RegisterConsole(identity));
  LongTimeouts timeouts;
  for (const bool programEnds : {false, true}) {
    SCOPED_TRACE(programEnds ? "the program ends" : "the service is switched off");
    auto core = std::make_unique<Core>();
    ASSERT_TRUE(core->WaitReady(60000)) << core->StateName();
    // It accepts both of the PC's connections and never answers the handshake.
    devicelinktest::HostilePeer peer(devicelinktest::HostilePeer::Mode::Hold, "127.0.5.6");
    ASSERT_TRUE(peer.Listening());
    qlnsim::RequestClient asking;
    ASSERT_TRUE(asking.Connect(kWirelessPort, "127.0.5.6"));
    ASSERT_EQ(210, asking.Request(qlnsim::WriteConnect(identity, peer.Port())).status);
    ASSERT_TRUE(asking.Send(qlnsim::WriteStandby()));
    ASSERT_TRUE(peer.WaitUnderWay(kWait));

    if (!programEnds) {
      const int negotiations = core->Events().Count(ZovEventId::NegotiationEnded);
      SwitchWireless(*core, false);
      EXPECT_TRUE(peer.WaitEnded(kWait));
      EXPECT_TRUE(peer.EndedByPc());
      peer.Release();
      ASSERT_TRUE(WaitFor([&] { return core->Events().Count(ZovEventId::NegotiationEnded) > negotiations; }, kWait));
      EXPECT_TRUE(NoNetworkConsoleLinked(*core));
      continue;
    }
    auto ended = std::async(std::launch::async, [&] { core.reset(); });
    EXPECT_TRUE(peer.WaitEnded(kWait));
    EXPECT_TRUE(peer.EndedByPc());
    const bool endedInTime = ended.wait_for(std::chrono::milliseconds(kWait)) == std::future_status::ready;
    // Lets a program that still waits end, so that the test ends.
    peer.Release();
    ended.get();
    EXPECT_TRUE(endedInTime) << "the program's end waited for the console's handshake";
  }
}

}  // namespace
