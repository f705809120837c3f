// The network service switched off the way the settings sheet does it while a console's connect is
// under way, at each of its steps, and the program's end while a console's handshake never comes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "DeviceLinkTestUtil.h"
#include "E2eWorld.h"
#include "HostilePeer.h"
#include "IpDevice.h"
#include "MtpManager.h"
#include "WnRequestListener.h"
#include "ZovApplication.h"
#include "ZovTaskBufferUtility.h"

namespace {

using namespace e2e;

constexpr int kWait = 30000;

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

const char* StepName(MtpConnectStep step) {
  switch (step) {
    case MtpConnectStep::AnnouncementLookedUp: return "announcement looked up";
    case MtpConnectStep::SlotConnectBeginning: return "slot's connect beginning";
    case MtpConnectStep::Beginning: return "connect beginning";
    case MtpConnectStep::ChannelsConnected: return "channels connected";
    case MtpConnectStep::NetworkConnectMade: return "handshake answered";
    case MtpConnectStep::SessionOpening: return "session opening";
    case MtpConnectStep::SessionOpened: return "session open";
    case MtpConnectStep::SlotTaken: return "slot taken";
    case MtpConnectStep::EventReadLost: return "event read lost";
  }
  return "?";
}

// Holds the next connect that reaches an armed step until released; in the off phase, notes each
// step a connect passes while a network console is linked or listed.
class ConnectWatch {
 public:
  explicit ConnectWatch(Core* core = nullptr) : state_(std::make_shared<State>()) {
    state_->core = core;
    MtpManagerSetConnectStepHookForTesting([state = state_](MtpConnectStep step) { state->Reached(step); });
  }
  ~ConnectWatch() {
    MtpManagerSetConnectStepHookForTesting(nullptr);
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->hold) state_->hold->Release();
  }
  ConnectWatch(const ConnectWatch&) = delete;
  ConnectWatch& operator=(const ConnectWatch&) = delete;
  Hold& HoldAt(MtpConnectStep step) {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->hold) state_->hold->Release();
    state_->armed = step;
    state_->hold = std::make_shared<Hold>();
    return *state_->hold;
  }
  void SetOffPhase(bool off) { state_->off = off; }
  std::vector<std::string> LinkedInOffPhase() {
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->linked;
  }

 private:
  struct State {
    void Reached(MtpConnectStep step) {
      if (off && core && core->NetworkConsoleLinked()) {
        const std::string seen = std::string(StepName(step)) + " (" + core->StateName() + ")";
        std::lock_guard<std::mutex> guard(lock);
        linked.push_back(seen);
      }
      std::shared_ptr<Hold> held;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (armed && *armed == step) {
          armed.reset();
          held = hold;
        }
      }
      if (held) held->Reach();
    }
    std::mutex lock;
    std::optional<MtpConnectStep> armed;
    std::shared_ptr<Hold> hold;
    Core* core = nullptr;
    std::atomic<bool> off{false};
    std::vector<std::string> linked;
  };
  std::shared_ptr<State> state_;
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
  ConnectWatch watch;
  Hold* connectHold = nullptr;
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
    connectHold =
        &watch.HoldAt(step == Step::ConnectBeginning ? MtpConnectStep::Beginning : MtpConnectStep::NetworkConnectMade);
  }
  auto released = [&] {
    if (step == Step::ArrivalReported) {
      core.ReleaseArrival();
    } else if (connectHold) {
      connectHold->Release();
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
    ASSERT_TRUE((connectHold ? *connectHold : *hold).WaitHeld(kWait));
  }

  core.SwitchWireless(false);
  // The machine waits for the console's answer there: the switch-off is queued behind it.
  if (step != Step::InformationAsked) {
    ASSERT_TRUE(WaitFor(RequestServerGone, kWait));
  }
  released();
  ASSERT_TRUE(WaitFor(RequestServerGone, kWait));
  if (step != Step::InformationAsked) {
    // The connect the console asked for has ended, whichever way.
    ASSERT_TRUE(WaitFor([&] { return core.Events().Count(ZovEventId::NegotiationEnded) > negotiations; }, kWait));
    EXPECT_FALSE(core.NetworkConsoleLinked());
  }
  EXPECT_TRUE(core.WaitState("Idling", kWait)) << core.StateName();
  EXPECT_FALSE(core.NetworkConsoleLinked());
  if (step == Step::InformationAsked) {
    // Never told it is connected. It is told "disconnecting" only when no operation of the
    // information exchange was under way at the switch-off: cancelling that operation may end the
    // link before the status goes out, which the console takes as the link's loss.
    const std::vector<std::uint32_t> statuses = side.HostStatuses();
    EXPECT_EQ(statuses.end(), std::find(statuses.begin(), statuses.end(), 0u)) << statuses.size() << " host statuses";
  }
  console.Client().Close();

  core.SwitchWireless(true);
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
      core->SwitchWireless(false);
      EXPECT_TRUE(peer.WaitEnded(kWait));
      EXPECT_TRUE(peer.EndedByPc());
      peer.Release();
      ASSERT_TRUE(WaitFor([&] { return core->Events().Count(ZovEventId::NegotiationEnded) > negotiations; }, kWait));
      EXPECT_FALSE(core->NetworkConsoleLinked());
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

// The steps of a console's connect, in the order it passes them: the arrival reported (the connect
// task not yet asked for), the steps the device list and the slot pass, and linked with the
// machine in its connecting states (the console's information asked for).
struct ConnectStage {
  const char* name;
  std::optional<MtpConnectStep> step;  // none: the arrival, or the information exchange
  bool information = false;
};

const ConnectStage kStages[] = {
    {"the arrival reported", std::nullopt},
    {"the connect task begun", MtpConnectStep::SlotConnectBeginning},
    {"the device list's connect begun", MtpConnectStep::Beginning},
    {"both channels connected", MtpConnectStep::ChannelsConnected},
    {"the handshake answered", MtpConnectStep::NetworkConnectMade},
    {"the session being opened", MtpConnectStep::SessionOpening},
    {"the session open", MtpConnectStep::SessionOpened},
    {"the slot holding the console", MtpConnectStep::SlotTaken},
    {"linked, its information asked for", std::nullopt, true},
};

bool Answered(int status) { return status == 200 || status == 210; }

// At every step of a console's connect, the switch-off, and on again at once or once the connect has
// ended: a connect the switch-off ended never counts as the console's failure (its next CONNECT is
// answered, no wait put on it), nothing is linked or listed at the commit or at any step a connect
// passes in the off phase, and the console is never told it is connected.
TEST_F(E2eSwitchOffTest, ASwitchOffAtAnyStepOfAConnectIsNeverTheConsolesFailureAndLeavesNothingLinked) {
  constexpr int kRounds = 300;
  const qlnsim::ConsoleIdentity identity = ConsoleNamed(1);
  ASSERT_EQ("", RegisterConsole(identity));
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  WnRequestListener* listener = core.Application().GetWirelessCopy().GetRequestListener();
  qlnsim::WirelessConsole console(identity, ResponderOptions());
  ConsoleSide side(console.Responder());
  ConnectWatch watch(&core);
  // The console answers the PC's first question once the round's hold, if any, is released.
  std::mutex informationLock;
  std::shared_ptr<Hold> informationHold;
  console.Responder().SetHandler(0x9511, [&](qlnsim::Session& session, const qlnsim::Operation& operation) {
    std::shared_ptr<Hold> held;
    {
      std::lock_guard<std::mutex> lock(informationLock);
      held.swap(informationHold);
    }
    if (held) held->Reach();
    std::vector<std::uint8_t> data;
    ZovMakeDataPhaseText("<TARQInformation comVersion=\"190\" protocolVersion=\"01900010\" clusterSize=\"32\"/>",
                         &data);
    session.SendData(operation.transactionId, data);
    session.Respond(0x2001, operation.transactionId);
  });

  for (int round = 0; round < kRounds; ++round) {
    const ConnectStage& stage = kStages[round / 2 % std::size(kStages)];
    const bool onAtOnce = round % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + ": " + stage.name + (onAtOnce ? ", on at once" : ", on later"));
    const int negotiations = core.Events().Count(ZovEventId::NegotiationEnded);
    const std::size_t statuses = side.HostStatuses().size();
    Hold* hold = nullptr;
    auto information = std::make_shared<Hold>();
    if (stage.step) {
      hold = &watch.HoldAt(*stage.step);
    } else if (stage.information) {
      std::lock_guard<std::mutex> lock(informationLock);
      informationHold = information;
      hold = information.get();
    } else {
      core.HoldNextArrival();
    }
    auto release = [&] { hold ? hold->Release() : core.ReleaseArrival(); };
    ASSERT_TRUE(Answered(console.Connect(kWirelessPort)));
    ASSERT_TRUE(console.Standby());
    ASSERT_TRUE(hold ? hold->WaitHeld(kWait) : core.WaitArrivalHeld(kWait));

    core.SwitchWireless(false);
    if (stage.information) {
      // The machine waits for the console's answer: the switch-off is queued behind it.
      release();
      ASSERT_TRUE(WaitFor(RequestServerGone, kWait));
      ASSERT_TRUE(core.WaitState("Idling", kWait)) << core.StateName();
    } else {
      ASSERT_TRUE(WaitFor(RequestServerGone, kWait));
    }
    // Committed: the request server is gone, and so is every link.
    EXPECT_FALSE(core.NetworkConsoleLinked()) << "at the commit";
    const std::size_t eventsAtCommit = core.Events().Codes().size();
    watch.SetOffPhase(true);
    if (onAtOnce) {
      watch.SetOffPhase(false);
      core.SwitchWireless(true);
    }
    if (!stage.information) release();
    // The connect the console asked for has ended, whichever way; the linked one's end was followed
    // by the connect of any console the switch-off asks for.
    const int ended = negotiations + (stage.information ? 2 : 1);
    ASSERT_TRUE(WaitFor([&] { return core.Events().Count(ZovEventId::NegotiationEnded) >= ended; }, kWait));
    if (!onAtOnce) {
      ASSERT_TRUE(
          WaitFor([&] { return core.StateName() == "Idling" && core.Application().IsReadyForConnection(); }, kWait))
          << core.StateName();
      EXPECT_FALSE(core.NetworkConsoleLinked()) << "once the connect has ended";
      watch.SetOffPhase(false);
      core.SwitchWireless(true);
    }
    ASSERT_TRUE(WaitFor([] { return !RequestServerGone(); }, kWait));
    ASSERT_TRUE(
        WaitFor([&] { return core.StateName() == "Idling" && core.Application().IsReadyForConnection(); }, kWait))
        << core.StateName();
    EXPECT_EQ(listener->ConnectRetryWait("127.0.0.1", identity.deviceId).count(), 0) << "counted as a failure";
    console.Client().Close();
    EXPECT_TRUE(Answered(console.Connect(kWirelessPort))) << "the console's next CONNECT";
    console.Client().Close();
    const std::vector<std::uint32_t> told = side.HostStatuses();
    EXPECT_EQ(told.end(), std::find(told.begin() + static_cast<std::ptrdiff_t>(statuses), told.end(), 0u))
        << "the console was told it is connected";
    // The machine opens the database only as it enters its connecting states.
    const std::vector<int> events = core.Events().Codes();
    EXPECT_EQ(events.end(), std::find(events.begin() + static_cast<std::ptrdiff_t>(eventsAtCommit), events.end(),
                                      static_cast<int>(ZovEventId::DatabaseOpenEnded)))
        << "the machine went on connecting after the commit";
    const std::vector<std::string> linked = watch.LinkedInOffPhase();
    ASSERT_TRUE(linked.empty()) << "linked or listed in the off phase at: " << linked.front();
    if (HasFailure()) break;
  }

  // The console links once it asks again.
  ASSERT_TRUE(WaitFor([&] { return core.Application().IsReadyForConnection(); }, kWait));
  ASSERT_TRUE(Answered(console.Connect(kWirelessPort)));
  ASSERT_TRUE(console.Standby());
  ASSERT_TRUE(console.Responder().WaitConnected(kWait));
  EXPECT_TRUE(side.WaitHostConnected(60000)) << core.StateName();
}

}  // namespace
