/*
 * Sends the tray icon its notice messages and checks what arrives at a notification server on a
 * private D-Bus session bus. The fixture points DBUS_SESSION_BUS_ADDRESS at that bus and names the
 * toast library before the test builds its icon, so the real library talks to the fake server. The
 * server records the notifications it gets, and the test compares their texts and timeouts with a
 * table in the order of sending.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "FakeNotificationServer.h"
#include "TrayTestDoubles.h"
#include "ZovTrayIcon.h"

namespace {

// Notices through the real toast library and a notification server on a private session bus.
class TrayNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.running()) GTEST_SKIP() << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ASSERT_TRUE(server_.Start(bus_.address()));
    ZovSetToastLibraryPathForTesting(QLN_BIN_DIR "/libQLNRTLib.so");
  }
  // googletest runs this after a skipped SetUp too, so Stop is then called on a server that was
  // never started.
  void TearDown() override {
    ZovSetToastLibraryPathForTesting("");
    server_.Stop();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  PrivateSessionBus bus_;
  FakeNotificationServer server_;
};

TEST_F(TrayNoticeTest, NoticesAreShortToastsAndThePinRequestALongOne) {
  FakeIconHost host;
  FakeTrayCore core;
  FakeDialogs dialogs;
  ZovTrayIcon icon(host, core, dialogs, nullptr);
  icon.ShowIcon();
  auto notice = [&](std::uint32_t message, const char16_t* name) {
    icon.SendMessage(message, 0, 0, std::make_shared<ZovTrayNoticeArgs>(ZovTrayNoticeArgs{0, XpString(name)}));
  };
  notice(TrayMsgShowConnected, u"Tarq-1");
  notice(TrayMsgShowDisconnected, u"Tarq-1");
  notice(TrayMsgShowConnected, u"");
  notice(TrayMsgShowDisconnected, u"");
  icon.SendMessage(TrayMsgShowPinCode, 0, 0, std::make_shared<ZovShowPINCodeEventArgs>(u"tarq", u"", u"N", u"1", u""));
  const std::vector<RecordedNotify> shown = server_.notifications();
  // An empty name selects the general wording, "The Tarq system", instead of a quoted name. A
  // timeout of -1 leaves the duration to the server, while the PIN request asks for 25000 ms.
  const std::pair<const char*, std::int32_t> expected[] = {
      {"\"Tarq-1\" is now connected.", -1},
      {"\"Tarq-1\" has been disconnected.", -1},
      {"The Tarq system is now connected.", -1},
      {"The Tarq system has been disconnected.", -1},
      {"To register the Tarq system or Tavrin system, click or tap here.", 25000},
  };
  ASSERT_EQ(shown.size(), std::size(expected));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].summary, "Quillon") << "notice " << i;
    EXPECT_EQ(shown[i].body, expected[i].first) << "notice " << i;
    EXPECT_EQ(shown[i].expireTimeout, expected[i].second) << "notice " << i;
  }

  // Switched off for the program: nothing at all.
  server_.SetInhibited(FakeNotificationServer::Inhibited::True);
  notice(TrayMsgShowConnected, u"Tarq-1");
  // The count stays at the five from before.
  EXPECT_EQ(server_.notifications().size(), std::size(expected));
}

}  // namespace
