/*
 * Checks how login manager signals on a private system bus turn into messages in the tray window's
 * queue. A fake logind emits the signals, ZovTraySession listens and posts to the icon, and Take
 * collects the posted messages by polling. The fake must be ready before the session starts,
 * because starting already sends it the inhibitor request. The messages are compared in order, so
 * the order of the emitted signals matters.
 */
#include "ZovTraySession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeLogind.h"
#include "TrayTestDoubles.h"
#include "ZovTrayIcon.h"

namespace {

using logind_fake::FakeLogind;

struct Seen {
  std::uint32_t message;
  std::uint32_t wParam;
  std::string session;
};

class TraySessionTest : public logind_fake::PrivateSystemBusTest {
 protected:
  // Waits for count messages on the window and takes them.
  std::vector<Seen> Take(ZovTrayIcon& icon, std::size_t count) {
    std::vector<Seen> seen;
    // After ten seconds Take returns what it has, so a lost message shows up as a wrong count and
    // not as a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    XpDeviceMessage message;
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (!icon.GetWindow()->PeekMessage(message)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // The payload is read as a string for session changes alone; the cast from an untyped
      // pointer would be wrong for a message that carries something else.
      const auto* session =
          message.message == WM_WTSSESSION_CHANGE ? static_cast<const std::string*>(message.payload.get()) : nullptr;
      seen.push_back({message.message, message.event, session ? *session : std::string()});
    }
    return seen;
  }
};

TEST_F(TraySessionTest, LogindSignalsBecomeTheWindowsSessionAndPowerMessages) {
  FakeLogind logind(bus_.Address());
  ASSERT_TRUE(logind.Ready());
  FakeIconHost host;
  FakeTrayCore core;
  FakeDialogs dialogs;
  ZovTrayIcon icon(host, core, dialogs, nullptr);
  ZovTraySession session(icon);
  std::string error;
  ASSERT_TRUE(session.Start(&error)) << error;
  // The delay inhibitors of sleep and shutdown are held from the start.
  EXPECT_EQ(logind.request, "shutdown|Quillon|Quillon|delay");

  const char* manager = "org.freedesktop.login1.Manager";
  logind.Emit("/org/freedesktop/login1", manager, "PrepareForSleep", "b", 1);
  logind.Emit("/org/freedesktop/login1", manager, "PrepareForSleep", "b", 0);
  logind.EmitChangedBool(FakeLogind::kSessionPath, "org.freedesktop.login1.Session", "Active", false);
  // The seat goes to session 9 and then back to 7. In the object path the leading digit is escaped
  // as its hex code, so "9" becomes "_39".
  logind.EmitChangedPair(FakeLogind::kSeatPath, "org.freedesktop.login1.Seat", "ActiveSession", "9",
                         "/org/freedesktop/login1/session/_39");
  logind.EmitChangedPair(FakeLogind::kSeatPath, "org.freedesktop.login1.Seat", "ActiveSession", "7",
                         FakeLogind::kSessionPath);
  logind.EmitChangedBool(FakeLogind::kSessionPath, "org.freedesktop.login1.Session", "Active", true);
  logind.Emit("/org/freedesktop/login1", manager, "PrepareForShutdown", "b", 1);
  logind.Emit("/org/freedesktop/login1", manager, "SessionRemoved", "so", "7", FakeLogind::kSessionPath);
  // Eight signals give six messages: the return to session 7 is told by the seat and by the
  // session itself but yields one connect, and the removal after the shutdown adds nothing.
  const std::vector<Seen> seen = Take(icon, 6);
  session.Stop();
  struct Expected {
    std::uint32_t message;
    std::uint32_t wParam;
    const char* session;
  };
  const Expected expected[] = {
      {WM_POWERBROADCAST, PBT_APMSUSPEND, ""},
      {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, ""},
      {WM_WTSSESSION_CHANGE, WTS_CONSOLE_DISCONNECT, "7"},
      {WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, "9"},
      {WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, "7"},
      {WM_ENDSESSION, 1, ""},
  };
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].message, expected[i].message) << "message " << i;
    EXPECT_EQ(seen[i].wParam, expected[i].wParam) << "message " << i;
    EXPECT_EQ(seen[i].session, expected[i].session) << "message " << i;
  }
  // The end of the session after the shutdown is not a second end.
  XpDeviceMessage more;
  EXPECT_FALSE(icon.GetWindow()->PeekMessage(more));
}

}  // namespace
