// A peer that holds the PC's connect to it: the connect has a deadline of its own, and the slot
// answers its readers while the connect runs. A lost link released late leaves alone the link the
// console has made again since.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <tuple>

#include "DeviceLinkTestUtil.h"
#include "HostilePeer.h"
#include "MtpIpDeviceImpl.h"
#include "MtpManager.h"
#include "ZovMtpDeviceManager.h"

namespace {

using namespace devicelinktest;

class ConnectDeadlineTest : public RegistryTest {};

// Holds the next reconnect once its new channels are connected, before their handshake, until Release.
class HandshakeGate {
 public:
  explicit HandshakeGate(bool armed = true) : once_(armed), going_(goOn_.get_future().share()) {
    MtpManagerSetConnectStepHookForTesting([this](MtpConnectStep step) {
      if (step != MtpConnectStep::ChannelsConnected || !once_.exchange(false)) return;
      reached_.set_value();
      going_.wait();
    });
  }
  ~HandshakeGate() { MtpManagerSetConnectStepHookForTesting(nullptr); }
  void WaitReached() { reached_.get_future().wait(); }
  void Release() { goOn_.set_value(); }

 private:
  std::atomic<bool> once_;
  std::promise<void> reached_;
  std::promise<void> goOn_;
  std::shared_future<void> going_;
};

TEST_F(ConnectDeadlineTest, AHandshakeTrickledByteByByteEndsAtTheConnectsDeadline) {
  ShortConnect connect(std::chrono::milliseconds(300));
  HostilePeer peer(HostilePeer::Mode::TrickleHandshake);
  ASSERT_TRUE(peer.Listening());
  MtpIpDeviceImpl device(peer.Address(), peer.Port(), kDeviceId, kHostGuid);
  ASSERT_EQ(device.Initialize(), 0u);
  // Each byte comes well within the 10 s that one wait may take; only the whole connect's
  // deadline ends the handshake.
  EXPECT_EQ(device.Connect(), MTP_E_CONNECTION_LOST);
  ASSERT_TRUE(peer.WaitEnded(60000));
  EXPECT_TRUE(peer.EndedByPc()) << peer.BytesStalled() << " bytes trickled, all of the peer's script";
}

TEST_F(ConnectDeadlineTest, OpenSessionAnsweredWithEndlessDataFailsWithoutReadingOn) {
  HostilePeer peer(HostilePeer::Mode::EndlessData);
  ASSERT_TRUE(peer.Listening());
  auto device = std::make_unique<MtpIpDeviceImpl>(peer.Address(), peer.Port(), kDeviceId, kHostGuid);
  ASSERT_EQ(device->Initialize(), 0u);
  ASSERT_EQ(device->Connect(), 0u);
  EXPECT_EQ(device->OpenSession(), MTP_E_BAD_PACKET);
  device->Disconnect();
  device.reset();
  ASSERT_TRUE(peer.WaitEnded(60000));
  EXPECT_TRUE(peer.EndedByPc()) << peer.BytesStalled() << " bytes of data taken, all the peer had";
}

// A console whose connect a peer holds: the slot's readers are answered meanwhile.
TEST(SlotWhileConnectingTest, TheSlotIsReadWithoutWaitingForAConnectUnderWay) {
  ZovMtpEventObserverList observers;
  ZovMtpDeviceManager slot(nullptr, nullptr, &observers, nullptr, u"qlnsim.example: 1.0");
  HostilePeer peer(HostilePeer::Mode::Hold, "127.0.6.6");
  ASSERT_TRUE(peer.Listening());
  ASSERT_EQ(MtpManagerOpenIpDevice(peer.Address(), peer.Port(), kDeviceId, kHostGuid), 0u);
  auto connecting = std::async(std::launch::async, [&] { return slot.SetDevice(kDeviceId); });
  ASSERT_TRUE(peer.WaitUnderWay(10000));
  // Each read on a thread of its own, so that one that waits fails the test instead of hanging it.
  auto reads = std::async(std::launch::async, [&] {
    XpString id;
    const bool empty = slot.GetDevice().IsNull() && slot.GetDeviceId(&id) == MTP_E_NO_DEVICE &&
                       !slot.IsConnectedDevice(kDeviceId) && MtpManagerGetCurrentDevice(kDeviceId).IsNull();
    return empty && slot.IsConnecting();
  });
  const bool answered = reads.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  peer.Release();
  EXPECT_TRUE(answered) << "a read of the slot waited for the connect";
  EXPECT_TRUE(reads.get());
  EXPECT_EQ(connecting.get(), MTP_E_FAIL);
  EXPECT_FALSE(slot.IsConnecting());
}

TEST(SlotWhileConnectingTest, AConsoleThatAnnouncesItselfAgainDuringItsConnectIsNotWaitedFor) {
  ZovMtpEventObserverList observers;
  ZovMtpDeviceManager slot(nullptr, nullptr, &observers, nullptr, u"qlnsim.example: 1.0");
  HostilePeer peer(HostilePeer::Mode::Hold, "127.0.6.7");
  ASSERT_TRUE(peer.Listening());
  ASSERT_EQ(MtpManagerOpenIpDevice(peer.Address(), peer.Port(), kDeviceId, kHostGuid), 0u);
  auto connecting = std::async(std::launch::async, [&] { return slot.SetDevice(kDeviceId); });
  ASSERT_TRUE(peer.WaitUnderWay(10000));
  // STANDBY again (the request server's thread): the connect under way is left alone.
  auto announced = std::async(
      std::launch::async, [&] { return MtpManagerOpenIpDevice(peer.Address(), peer.Port(), kDeviceId, kHostGuid); });
  const bool answered = announced.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  peer.Release();
  EXPECT_TRUE(answered) << "the announcement waited for the connect";
  EXPECT_EQ(announced.get(), 0u);
  EXPECT_EQ(connecting.get(), MTP_E_FAIL);
}

// The slot tells the end of every network console's connect: refused or held by a peer, it failed;
// a console that answers is connected. A connect the network service's end cut short tells nothing
// about the console, at whatever step, even where the service is on again before the connect ends.
TEST(SlotWhileConnectingTest, TheSlotTellsWhetherANetworkConsolesConnectSucceeded) {
  ShortConnect connect(std::chrono::milliseconds(300));
  // kCloses: a peer that hangs up in the handshake. kServiceOff: it would answer, but the network
  // service is off (its listing went with the switch-off). kOffAndOn: it answers; the service goes
  // off and on again at `step`.
  enum class Other { kRefuses, kHolds, kCloses, kAnswers, kServiceOff, kOffAndOn };
  const struct {
    Other other;
    XpResult result;
    bool told;
    MtpConnectStep step;
  } cases[] = {{Other::kRefuses, MTP_E_FAIL, true, {}},
               {Other::kHolds, MTP_E_FAIL, true, {}},
               {Other::kCloses, MTP_E_FAIL, true, {}},
               {Other::kAnswers, XP_S_OK, true, {}},
               {Other::kServiceOff, MTP_E_NO_DEVICE, false, {}},
               {Other::kOffAndOn, MTP_E_FAIL, false, MtpConnectStep::Beginning},
               {Other::kOffAndOn, MTP_E_FAIL, false, MtpConnectStep::ChannelsConnected},
               {Other::kOffAndOn, MTP_E_FAIL, false, MtpConnectStep::NetworkConnectMade},
               {Other::kOffAndOn, MTP_E_FAIL, false, MtpConnectStep::SessionOpening},
               {Other::kOffAndOn, MTP_E_FAIL, false, MtpConnectStep::SessionOpened},
               {Other::kOffAndOn, MTP_E_FAIL, false, MtpConnectStep::SlotTaken}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    ZovMtpEventObserverList observers;
    ZovMtpDeviceManager slot(nullptr, nullptr, &observers, nullptr, u"qlnsim.example: 1.0");
    std::vector<std::tuple<std::string, std::uint32_t, bool>> told;
    slot.SetNetworkConnectEnded([&](const XpString& id, std::uint32_t address, bool connected) {
      told.emplace_back(id.ToUtf8(), address, connected);
    });
    qlnsim::SimConsole console(ConsoleOptions());
    HostilePeer peer(HostilePeer::Mode::Hold, "127.0.6.8");
    if (cases[i].other == Other::kRefuses) console.Stop();
    const bool held = cases[i].other == Other::kHolds || cases[i].other == Other::kCloses;
    ASSERT_EQ(MtpManagerOpenIpDevice(held ? peer.Address() : console.Address(), held ? peer.Port() : console.Port(),
                                     kDeviceId, kHostGuid),
              0u);
    if (cases[i].other == Other::kServiceOff) MtpManagerAllowIpLinks(false);
    if (cases[i].other == Other::kOffAndOn) {
      MtpManagerSetConnectStepHookForTesting([step = cases[i].step](MtpConnectStep reached) {
        if (reached != step) return;
        MtpManagerAllowIpLinks(false);
        MtpManagerAllowIpLinks(true);
      });
    }
    if (cases[i].other == Other::kCloses) {
      auto connecting = std::async(std::launch::async, [&] { return slot.SetDevice(kDeviceId); });
      EXPECT_TRUE(peer.WaitUnderWay(10000));
      peer.Release();
      EXPECT_EQ(connecting.get(), cases[i].result);
    } else {
      EXPECT_EQ(slot.SetDevice(kDeviceId), cases[i].result);
    }
    MtpManagerSetConnectStepHookForTesting(nullptr);
    MtpManagerAllowIpLinks(true);
    const std::uint32_t asked = held ? peer.Address() : console.Address();
    std::vector<std::tuple<std::string, std::uint32_t, bool>> expected;
    if (cases[i].told) expected.emplace_back(kDeviceId.ToUtf8(), asked, cases[i].result == XP_S_OK);
    EXPECT_EQ(told, expected);
    // Listed and held only while linked.
    EXPECT_EQ(MtpManagerGetDevice(kDeviceId).IsNull(), cases[i].result != XP_S_OK);
    EXPECT_EQ(slot.GetDevice().IsNull(), cases[i].result != XP_S_OK);
  }
}

// The console, lost, links again at once while the event reader still reads for the lost link:
// a read in the middle of the new link's handshake finds nothing to read and leaves the new
// channels to the handshake.
TEST_F(ConnectDeadlineTest, AnEventReadWhileTheLinkIsMadeAgainLeavesTheNewLinkToItsHandshake) {
  qlnsim::SimConsole::Options options = ConsoleOptions();
  options.address = "127.0.6.11";
  auto first = std::make_unique<qlnsim::SimConsole>(options);
  MtpIpDeviceImpl device(first->Address(), first->Port(), kDeviceId, kHostGuid);
  ASSERT_EQ(device.Initialize(), 0u);
  ASSERT_EQ(device.Connect(), 0u);
  ASSERT_EQ(device.OpenSession(), 0u);
  first.reset();

  qlnsim::SimConsole second(options);
  HandshakeGate gate;
  device.SetAddress(second.Address(), second.Port());
  auto reconnect = std::async(std::launch::async, [&] { return device.Reconnect(); });
  gate.WaitReached();
  // The new link's channels are connected, its handshake not begun: the reader's read comes now.
  // On a thread of its own, so that a read that waits on the new channels fails the test instead
  // of hanging it.
  auto reading = std::async(std::launch::async, [&] {
    XpSharedPtr<MtpContainer> event;
    if (device.NewContainer(&event, MTP_CONTAINER_EVENT) != XP_S_OK) return XP_E_FAIL;
    return device.ReadEvent(*event);
  });
  const bool answered = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the read waited on the channels of the link being made";
  gate.Release();
  if (!answered) device.Close();
  const XpResult linked = reconnect.get();
  const XpResult read = reading.get();
  EXPECT_NE(read, XP_S_OK);
  EXPECT_NE(read, MTP_E_CONNECTION_LOST) << "the link being made was taken for lost";
  EXPECT_EQ(linked, XP_S_OK) << "the read spoilt the new link's handshake";
  EXPECT_TRUE(second.WaitConnected(5000));
  device.Disconnect();
}

// A request was under way when the console's link was lost, and the console links again at once:
// the request's next step, taken while the new link is made or after it, ends as lost at once and
// never reads the new link's channels, whose handshake and session they belong to.
TEST_F(ConnectDeadlineTest, ARequestOfTheLostLinkNeverTakesAStepOnTheNewLink) {
  for (const bool whileMade : {true, false}) {
    SCOPED_TRACE(whileMade ? "while the new link is made" : "after the new link is made");
    qlnsim::SimConsole::Options options = ConsoleOptions();
    options.address = "127.0.6.12";
    auto first = std::make_unique<qlnsim::SimConsole>(options);
    MtpIpDeviceImpl device(first->Address(), first->Port(), kDeviceId, kHostGuid);
    ASSERT_EQ(device.Initialize(), 0u);
    ASSERT_EQ(device.Connect(), 0u);
    ASSERT_EQ(device.OpenSession(), 0u);
    // The request's thread: its command goes out on the first link, its next step waits for the
    // test's word.
    std::promise<void> sent;
    std::promise<void> stepOn;
    std::shared_future<void> stepping = stepOn.get_future().share();
    auto request = std::async(std::launch::async, [&] {
      XpSharedPtr<MtpContainer> command;
      if (device.NewContainer(&command, MTP_CONTAINER_COMMAND) != XP_S_OK) return XP_E_FAIL;
      command->SetCode(0x1001);
      const XpResult result = device.SendCommand(*command);
      sent.set_value();
      if (result != XP_S_OK) return result;
      stepping.wait();
      return device.WaitResponse(command->GetTransactionId());
    });
    sent.get_future().wait();
    first.reset();

    qlnsim::SimConsole second(options);
    HandshakeGate gate(whileMade);
    device.SetAddress(second.Address(), second.Port());
    auto reconnect = std::async(std::launch::async, [&] { return device.Reconnect(); });
    if (whileMade) {
      gate.WaitReached();
    } else {
      ASSERT_EQ(reconnect.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    stepOn.set_value();
    const bool answered = request.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the lost link's request waited on the new link's channels";
    gate.Release();
    if (!answered) device.Close();
    const XpResult linked = reconnect.get();
    EXPECT_NE(request.get(), XP_S_OK);
    EXPECT_EQ(linked, XP_S_OK) << "the request spoilt the new link's handshake";
    EXPECT_TRUE(device.SessionOpenOnPresentLink());
    device.Disconnect();
  }
}

// The console comes back (its announcement links it again) before the slot lets its lost link go:
// the release, after the new link or while it is being made, leaves that link to the connect the
// arrival asks for. With no new link, the lost one goes.
TEST(SlotAfterALostLinkTest, ALostLinkReleasedLateLeavesTheConsolesNewLinkAlone) {
  enum class Release { kAfterTheNewLink, kAtTheAnnouncement, kInTheNewLinksConnect, kWithNoNewLink };
  const Release cases[] = {Release::kAfterTheNewLink, Release::kAtTheAnnouncement, Release::kInTheNewLinksConnect,
                           Release::kWithNoNewLink};
  for (const Release release : cases) {
    SCOPED_TRACE("case " + std::to_string(static_cast<int>(release)));
    ZovMtpEventObserverList observers;
    ZovMtpDeviceManager slot(nullptr, nullptr, &observers, nullptr, u"qlnsim.example: 1.0");
    qlnsim::SimConsole::Options options = ConsoleOptions();
    options.address = "127.0.6.9";
    auto first = std::make_unique<qlnsim::SimConsole>(options);
    ASSERT_EQ(MtpManagerOpenIpDevice(first->Address(), first->Port(), kDeviceId, kHostGuid), 0u);
    ASSERT_EQ(slot.SetDevice(kDeviceId), XP_S_OK);
    first.reset();
    if (release == Release::kWithNoNewLink) {
      EXPECT_EQ(slot.ReleaseDevice(true), XP_S_OK);
      EXPECT_TRUE(MtpManagerGetDevice(kDeviceId).IsNull());
      continue;
    }
    qlnsim::SimConsole second(options);
    std::atomic<bool> announcing{true};
    const MtpConnectStep at = release == Release::kAtTheAnnouncement ? MtpConnectStep::AnnouncementLookedUp
                                                                     : MtpConnectStep::ChannelsConnected;
    if (release != Release::kAfterTheNewLink) {
      MtpManagerSetConnectStepHookForTesting([&](MtpConnectStep reached) {
        if (reached == at && announcing.exchange(false)) {
          EXPECT_EQ(slot.ReleaseDevice(true), XP_S_OK);
        }
      });
    }
    ASSERT_EQ(MtpManagerOpenIpDevice(second.Address(), second.Port(), kDeviceId, kHostGuid), 0u);
    MtpManagerSetConnectStepHookForTesting(nullptr);
    ASSERT_TRUE(second.WaitConnected(5000));
    if (release == Release::kAfterTheNewLink) {
      EXPECT_EQ(slot.ReleaseDevice(true), XP_S_OK);
    }
    EXPECT_TRUE(slot.GetDevice().IsNull());
    if (MtpManagerGetDevice(kDeviceId).IsNull()) {
      ADD_FAILURE() << "the console's new link was taken off the list";
      continue;
    }
    // The arrival's connect.
    EXPECT_EQ(slot.SetDevice(kDeviceId), XP_S_OK);
    ASSERT_FALSE(slot.GetDevice().IsNull());
    EXPECT_TRUE(slot.GetDevice()->IsConnected());
    EXPECT_EQ(slot.ReleaseDevice(false), XP_S_OK);
  }
}

}  // namespace

// The console's link is lost and its announcement's new link fails before a session is opened on
// it: the held session never follows that link, so the lost link's release lets the console go.
TEST(SlotAfterALostLinkTest, AHeldConsoleNeverFollowsALinkWithNoSessionOpen) {
  ZovMtpEventObserverList observers;
  ZovMtpDeviceManager slot(nullptr, nullptr, &observers, nullptr, u"qlnsim.example: 1.0");
  qlnsim::SimConsole::Options options = ConsoleOptions();
  options.address = "127.0.6.14";
  auto first = std::make_unique<qlnsim::SimConsole>(options);
  const std::uint32_t address = first->Address();
  ASSERT_EQ(MtpManagerOpenIpDevice(address, first->Port(), kDeviceId, kHostGuid), 0u);
  ASSERT_EQ(slot.SetDevice(kDeviceId), XP_S_OK);
  const std::uint64_t lost = slot.GetSessionLink();
  first.reset();
  // The console is gone again once the new link's channels are connected: its handshake fails.
  auto second = std::make_unique<qlnsim::SimConsole>(options);
  const std::uint16_t port = second->Port();
  std::atomic<bool> once{true};
  MtpManagerSetConnectStepHookForTesting([&](MtpConnectStep step) {
    if (step == MtpConnectStep::ChannelsConnected && once.exchange(false)) second.reset();
  });
  MtpManagerOpenIpDevice(address, port, kDeviceId, kHostGuid);
  MtpManagerSetConnectStepHookForTesting(nullptr);
  EXPECT_EQ(slot.SetDevice(kDeviceId), 0xE30Au);
  EXPECT_EQ(slot.GetSessionLink(), lost) << "the session followed a link with no session open";
  EXPECT_EQ(slot.ReleaseDevice(true, lost), XP_S_OK);
  EXPECT_TRUE(slot.GetDevice().IsNull()) << "the console is held on a link with no session";
  MtpManagerCloseDeviceById(kDeviceId);
}

// A console lost without a goodbye comes back at once, before the slot lets its lost link go, and
// is lost again. Whatever the order of the late release and the connect its arrival asks for, the
// link it came back on is the one served (never closed and made again), every ended link is let
// go, and its next link is made at the first try. A release is for the link whose loss was told
// (by the event reader, or by a task that ran on the slot's session), or for none when no loss
// was told.
TEST(SlotAfterALostLinkTest, AConsoleBackAtOnceAndLostAgainLeavesNothingAndLinksAtItsNextFirstTry) {
  enum class Order {
    kConnectFindsItHeld,
    kReleaseThenConnect,
    kReleaseInTheNewLinksConnect,
    kReleaseAtTheAnnouncement,
    kReleaseBeforeItComesBack,
    // The loss was told before the console came back, its release comes after the connect.
    kReadersLossReleasedAfterTheConnect,
    kTasksLossReleasedAfterTheConnect,
    // The connect the arrival asked for was cancelled with the lost session's work.
    kReleaseWithNoConnect,
    // The link it came back on is lost too before its connect: that loss lets both links go.
    kItsNewLinkLostBeforeItsConnect
  };
  const Order orders[] = {Order::kConnectFindsItHeld,
                          Order::kReleaseThenConnect,
                          Order::kReleaseInTheNewLinksConnect,
                          Order::kReleaseAtTheAnnouncement,
                          Order::kReleaseBeforeItComesBack,
                          Order::kReadersLossReleasedAfterTheConnect,
                          Order::kTasksLossReleasedAfterTheConnect,
                          Order::kReleaseWithNoConnect,
                          Order::kItsNewLinkLostBeforeItsConnect};
  for (const Order order : orders) {
    SCOPED_TRACE("order " + std::to_string(static_cast<int>(order)));
    ZovMtpEventObserverList observers;
    ZovMtpDeviceManager slot(nullptr, nullptr, &observers, nullptr, u"qlnsim.example: 1.0");
    qlnsim::SimConsole::Options options = ConsoleOptions();
    options.address = "127.0.6.10";
    auto first = std::make_unique<qlnsim::SimConsole>(options);
    const std::uint32_t address = first->Address();
    ASSERT_EQ(MtpManagerOpenIpDevice(address, first->Port(), kDeviceId, kHostGuid), 0u);
    ASSERT_EQ(slot.SetDevice(kDeviceId), XP_S_OK);
    // The number the loss is told with: the event reader's link, or the session's for a task.
    std::uint64_t lost = 0;
    if (order == Order::kTasksLossReleasedAfterTheConnect) {
      lost = slot.GetSessionLink();
    } else {
      ASSERT_TRUE(MtpManagerGetPresentLink(kDeviceId, &lost));
    }
    ASSERT_NE(lost, 0u);
    first.reset();
    if (order == Order::kReleaseBeforeItComesBack) {
      EXPECT_EQ(slot.ReleaseDevice(true, lost), XP_S_OK);
    }

    auto second = std::make_unique<qlnsim::SimConsole>(options);
    std::atomic<bool> once{true};
    const MtpConnectStep at = order == Order::kReleaseAtTheAnnouncement ? MtpConnectStep::AnnouncementLookedUp
                                                                        : MtpConnectStep::ChannelsConnected;
    if (order == Order::kReleaseInTheNewLinksConnect || order == Order::kReleaseAtTheAnnouncement) {
      MtpManagerSetConnectStepHookForTesting([&](MtpConnectStep reached) {
        if (reached == at && once.exchange(false)) {
          EXPECT_EQ(slot.ReleaseDevice(true, lost), XP_S_OK);
        }
      });
    }
    ASSERT_EQ(MtpManagerOpenIpDevice(address, second->Port(), kDeviceId, kHostGuid), 0u);
    MtpManagerSetConnectStepHookForTesting(nullptr);
    // Still listed, the console is linked again by its announcement; let go, it is listed anew.
    if (order != Order::kReleaseBeforeItComesBack) {
      ASSERT_TRUE(second->WaitConnected(5000));
    }
    if (order == Order::kReleaseThenConnect || order == Order::kReleaseWithNoConnect) {
      // Back on a link of its own: the session goes on there, and the console is connected.
      EXPECT_EQ(slot.ReleaseDevice(true, lost), 0xE30Au);
    }
    if (order == Order::kItsNewLinkLostBeforeItsConnect) {
      ASSERT_TRUE(MtpManagerGetPresentLink(kDeviceId, &lost));
      second.reset();
      EXPECT_EQ(slot.ReleaseDevice(true, lost), XP_S_OK);
    } else {
      const bool heldAtTheConnect = order == Order::kConnectFindsItHeld || order == Order::kReleaseThenConnect ||
                                    order == Order::kReadersLossReleasedAfterTheConnect ||
                                    order == Order::kTasksLossReleasedAfterTheConnect;
      // The connect the arrival asks for.
      if (order != Order::kReleaseWithNoConnect) {
        EXPECT_EQ(slot.SetDevice(kDeviceId), heldAtTheConnect ? 0xE30Au : XP_S_OK);
      }
      if (order == Order::kReadersLossReleasedAfterTheConnect || order == Order::kTasksLossReleasedAfterTheConnect) {
        // The late release of the old link leaves the session on the link the console came back on.
        EXPECT_EQ(slot.ReleaseDevice(true, lost), 0xE30Au);
        EXPECT_FALSE(MtpManagerGetCurrentDevice(kDeviceId).IsNull()) << "the console's new link is current no more";
      }
      ASSERT_FALSE(slot.GetDevice().IsNull()) << "the slot let go of the console on the link it came back on";
      EXPECT_TRUE(slot.GetDevice()->IsConnected());
      EXPECT_EQ(second->Connections(), 0u) << "the link the console came back on was closed and made again";

      // Lost again, and let go.
      lost = slot.GetSessionLink();
      second.reset();
      EXPECT_EQ(slot.ReleaseDevice(true, lost), XP_S_OK);
    }
    EXPECT_TRUE(slot.GetDevice().IsNull());
    EXPECT_TRUE(MtpManagerGetCurrent().IsNull()) << "the ended link is still current";
    EXPECT_TRUE(MtpManagerGetDevice(kDeviceId).IsNull()) << "the console is still listed";
    EXPECT_TRUE(IpDeviceRegistryFind(address).IsNull()) << "the ended link's channels are still open";

    // The next link: at the first try, one pair of connections.
    qlnsim::SimConsole third(options);
    ASSERT_EQ(MtpManagerOpenIpDevice(address, third.Port(), kDeviceId, kHostGuid), 0u);
    EXPECT_EQ(slot.SetDevice(kDeviceId), XP_S_OK);
    ASSERT_FALSE(slot.GetDevice().IsNull());
    EXPECT_TRUE(slot.GetDevice()->IsConnected());
    EXPECT_EQ(third.Connections(), 0u);
    EXPECT_EQ(slot.ReleaseDevice(false), XP_S_OK);
    EXPECT_TRUE(MtpManagerGetDevice(kDeviceId).IsNull());
  }
}
