/*
 * Tests the built library through its three exported functions, loaded with dlopen, against a
 * private session bus and a recording notification server. The suite shares one bus and names it
 * in the environment, where the library's own connections find it, while each test gets a new
 * server and library handle. Tests that need another bus or display change that environment and
 * put it back. The last test plays the window manager itself on a private X display.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <xcb/xcb.h>

#include <cstring>
#include <string>

#include "FakeNotificationServer.h"
#include "PrivateDisplay.h"
#include "QLNRTLib.h"

namespace {

constexpr int32_t kEPointer = static_cast<int32_t>(0x80004003);

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

// The real library, loaded the way the main program loads it.
class ToastLibraryTest : public ::testing::Test {
 protected:
  // One private session bus for the suite, named in DBUS_SESSION_BUS_ADDRESS.
  static void SetUpTestSuite() {
    bus_ = new PrivateSessionBus();
    // Has to be set before the first library call, since each call opens a new connection and
    // looks the bus address up then.
    if (bus_->running()) setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    // A failed constructor leaves the bus object in place but not running, so each test fails here
    // with a clear message instead of reaching the desktop's real bus.
    ASSERT_TRUE(bus_->running()) << "dbus-daemon did not start";
    // RTLD_NOW resolves all symbols at load, so a missing dependency fails here rather than in the
    // middle of a test.
    library_.reset(dlopen(QLN_BIN_DIR "/libQLNRTLib.so", RTLD_NOW | RTLD_LOCAL));
    ASSERT_TRUE(library_) << dlerror();
    showToast_ = reinterpret_cast<QlnRtShowToast>(dlsym(library_.get(), "ShowToast"));
    isToastEnable_ = reinterpret_cast<QlnRtIsToastEnable>(dlsym(library_.get(), "IsToastEnable"));
    setForeground_ =
        reinterpret_cast<QlnRtSetForegroundDesktopWindow>(dlsym(library_.get(), "SetForegroundDesktopWindow"));
    ASSERT_TRUE(showToast_ && isToastEnable_ && setForeground_);
    // The fixture, and with it the server, is new for each test, so the recorded list starts empty
    // and inhibition and markup start out false.
    ASSERT_TRUE(server_.Start(bus_->address()));
  }
  void TearDown() override { server_.Stop(); }

  static inline PrivateSessionBus* bus_ = nullptr;
  std::unique_ptr<void, LibraryCloser> library_;
  QlnRtShowToast showToast_ = nullptr;
  QlnRtIsToastEnable isToastEnable_ = nullptr;
  QlnRtSetForegroundDesktopWindow setForeground_ = nullptr;
  FakeNotificationServer server_;
};

// Each row gives the arguments and the fields expected on the bus. The duration 7 shows that any
// non-zero value means long. The emoji, a surrogate pair in UTF-16, must arrive as four UTF-8
// bytes, and the lone surrogate D800 as the replacement character. The angle brackets arrive
// unescaped because this server does not announce markup.
TEST_F(ToastLibraryTest, BothTemplatesAndDurationsReachTheNotificationServer) {
  struct Case {
    const char16_t* text;
    const char16_t* title;
    int32_t longDuration;
    const char* summary;
    const char* body;
    int32_t expireTimeout;
  };
  const Case cases[] = {
      {u"Copied 3 files", u"Quillon", 0, "Quillon", "Copied 3 files", -1},
      {u"Copied 3 files", u"Quillon", 1, "Quillon", "Copied 3 files", 25000},
      {u"Only text", u"", 0, "Only text", "", -1},
      {u"Only text", u"", 7, "Only text", "", 25000},
      {u"caf\u00e9 \U0001F600 <b>&", u"T\u00eftle", 0, "T\xc3\xaftle", "caf\xc3\xa9 \xf0\x9f\x98\x80 <b>&", -1},
      {u"broken \xD800 half", u"", 0, "broken \xef\xbf\xbd half", "", -1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(showToast_(cases[i].text, cases[i].title, cases[i].longDuration), 0) << "case " << i;
  }
  // No waiting is needed: the server records a call before it answers, and showToast_ returned 0
  // only after that answer.
  const std::vector<RecordedNotify> calls = server_.notifications();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const RecordedNotify& call = calls[i];
    EXPECT_EQ(call.appName, "Quillon") << "case " << i;
    EXPECT_EQ(call.replacesId, 0u) << "case " << i;
    EXPECT_EQ(call.icon, "") << "case " << i;
    EXPECT_EQ(call.summary, cases[i].summary) << "case " << i;
    EXPECT_EQ(call.body, cases[i].body) << "case " << i;
    EXPECT_TRUE(call.actions.empty()) << "case " << i;
    // Compares the whole map, so an additional hint would fail the test as well.
    EXPECT_EQ(call.hints, (std::map<std::string, std::string>{{"desktop-entry", "VornQuillon.QLNRTLib"}}))
        << "case " << i;
    EXPECT_EQ(call.expireTimeout, cases[i].expireTimeout) << "case " << i;
  }
}

TEST_F(ToastLibraryTest, ServerThatRendersMarkupGetsTheBodyEscaped) {
  server_.SetBodyMarkup(true);
  ASSERT_EQ(showToast_(u"<a href=\"x\">1 & 2</a>", u"<i>Title</i>", 0), 0);
  const std::vector<RecordedNotify> calls = server_.notifications();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "<i>Title</i>");  // summaries are never markup
  EXPECT_EQ(calls[0].body, "&lt;a href=\"x\"&gt;1 &amp; 2&lt;/a&gt;");
}

// Covers each pointer argument separately, and the empty list shows that the refusal comes before
// any message is sent.
TEST_F(ToastLibraryTest, NullPointersAreRefusedAndNothingIsShown) {
  EXPECT_EQ(showToast_(nullptr, u"Title", 0), kEPointer);
  EXPECT_EQ(showToast_(u"Text", nullptr, 0), kEPointer);
  EXPECT_EQ(isToastEnable_(nullptr), kEPointer);
  EXPECT_TRUE(server_.notifications().empty());
  EXPECT_EQ(setForeground_(nullptr), 0);
  // This id passes the test for zero, so the 0 has to come from the later checks of the display
  // and its window manager.
  EXPECT_EQ(setForeground_(reinterpret_cast<void*>(0x1234)), 0);
}

TEST_F(ToastLibraryTest, EnableFlagFollowsTheInhibitedProperty) {
  struct Case {
    FakeNotificationServer::Inhibited inhibited;
    bool succeeds;
    int32_t flag;
  };
  const Case cases[] = {
      {FakeNotificationServer::Inhibited::True, true, 0},
      {FakeNotificationServer::Inhibited::False, true, 1},
      {FakeNotificationServer::Inhibited::Unreadable, false, 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    server_.SetInhibited(cases[i].inhibited);
    // Both presets are tried so that a flag left untouched cannot pass for one that was written:
    // an expected 1 is tested from 0, and an expected 0 from 1.
    for (int32_t preset : {0, 1}) {
      int32_t flag = preset;
      const int32_t result = isToastEnable_(&flag);
      EXPECT_EQ(result == 0, cases[i].succeeds) << "case " << i << " result " << std::hex << result;
      if (!cases[i].succeeds) {
        EXPECT_LT(result, 0) << "case " << i;
      }
      EXPECT_EQ(flag, cases[i].flag) << "case " << i << " preset " << preset;
    }
  }
}

// Covers two failures: a bus on which nobody owns the notification name, and an address where no
// bus listens.
TEST_F(ToastLibraryTest, WithoutServerOrBusTheFailureComesBackAndTheFlagStays) {
  server_.Stop();
  PrivateSessionBus emptyBus;
  ASSERT_TRUE(emptyBus.running());
  const std::string original = getenv("DBUS_SESSION_BUS_ADDRESS");
  for (const std::string& address : {emptyBus.address(), std::string("unix:path=/nonexistent/quillon-bus")}) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The library writes 0 or 1, so a 7 that is still there proves the flag was not written.
    int32_t flag = 7;
    EXPECT_LT(isToastEnable_(&flag), 0) << address;
    EXPECT_EQ(flag, 7) << address;
    EXPECT_LT(showToast_(u"Text", u"Title", 0), 0) << address;
  }
  // The variable belongs to the whole process, and later tests need the suite's bus again.
  setenv("DBUS_SESSION_BUS_ADDRESS", original.c_str(), 1);
}

TEST_F(ToastLibraryTest, ABusThatStopsAnsweringGivesTheFailureBackInsteadOfHoldingTheCaller) {
  PrivateSessionBus stalled;
  ASSERT_TRUE(stalled.running());
  FakeNotificationServer server;
  // Must come before the pause, because connecting and claiming the name need a daemon that
  // answers.
  ASSERT_TRUE(server.Start(stalled.address()));
  const std::string original = getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", stalled.address().c_str(), 1);
  ASSERT_TRUE(stalled.Pause());
  // The calls run on another thread so that this one can time them and still resume the daemon if
  // they hang.
  auto answered = std::async(std::launch::async, [this] {
    int32_t flag = 7;
    const int32_t enabled = isToastEnable_(&flag);
    return std::make_tuple(enabled, flag, showToast_(u"Text", u"Title", 0));
  });
  // Far more than the calls' own bound, far less than sd-bus's wait for a connection's set-up.
  const bool inTime = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Resuming comes before get, so that a call still blocked on the bus can finish; otherwise get
  // could wait on a daemon that stays stopped.
  stalled.Resume();
  const auto [enabled, flag, shown] = answered.get();
  setenv("DBUS_SESSION_BUS_ADDRESS", original.c_str(), 1);
  EXPECT_TRUE(inTime);
  EXPECT_LT(enabled, 0);
  EXPECT_EQ(flag, 7);
  EXPECT_LT(shown, 0);
}

}  // namespace

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(reply);
  return atom;
}

// Format 32 matches what the library accepts when it reads these properties. The request is only
// queued here; a flush or a later round trip sends it.
void SetValues(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
               std::vector<uint32_t> values) {
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, 32, values.size(), values.data());
}

TEST_F(ToastLibraryTest, RaisingAWindowAsksTheWindowManagerOnlyWhenOneAnnouncesIt) {
  PrivateDisplay x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  // Restores DISPLAY in its destructor, so the variable is also put back when an ASSERT leaves the
  // test early. A variable that was unset or empty before ends up unset.
  struct RestoreDisplay {
    std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    ~RestoreDisplay() {
      if (saved.empty()) unsetenv("DISPLAY");
      else setenv("DISPLAY", saved.c_str(), 1);
    }
  } restore;
  setenv("DISPLAY", x.display().c_str(), 1);
  xcb_connection_t* connection = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(connection), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t root = screen->root;
  auto makeWindow = [&] {
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    return window;
  };
  const xcb_window_t target = makeWindow();
  const xcb_window_t check = makeWindow();
  // The library uses a connection of its own, so requests queued on this one must be sent before
  // it is called.
  xcb_flush(connection);
  void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(target));

  // No window manager.
  EXPECT_EQ(setForeground_(handle), 0);

  // The test becomes one: a check window naming itself, the hint announced, and the root's
  // redirected requests come here.
  const xcb_atom_t checkAtom = Atom(connection, "_NET_SUPPORTING_WM_CHECK");
  const xcb_atom_t active = Atom(connection, "_NET_ACTIVE_WINDOW");
  // Both properties are needed: the root names the check window, and that window must name itself,
  // or the library sees no running manager.
  SetValues(connection, root, checkAtom, XCB_ATOM_WINDOW, {check});
  SetValues(connection, check, checkAtom, XCB_ATOM_WINDOW, {check});
  SetValues(connection, root, Atom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM, {checkAtom});
  const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
  // Selecting redirection on the root makes this client the receiver of the library's message,
  // which is sent with that event mask.
  xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &redirect);
  xcb_flush(connection);
  // Running, but without the hint.
  EXPECT_EQ(setForeground_(handle), 0);
  SetValues(connection, root, Atom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM, {checkAtom, active});
  xcb_flush(connection);
  // Non-zero comes back once the X server has accepted the event. The library does not wait for
  // the manager, so one thread can play both sides.
  ASSERT_NE(setForeground_(handle), 0);
  bool asked = false;
  while (!asked) {
    xcb_generic_event_t* event = xcb_wait_for_event(connection);
    ASSERT_NE(event, nullptr);
    // The top bit marks an event sent by another client: a client message, type 33, arrives as
    // 161, and masking with 0x7F gives 33 again. Other events are freed and skipped.
    if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      EXPECT_EQ(message->window, target);
      EXPECT_EQ(message->type, active);
      EXPECT_EQ(message->data.data32[0], 1u);
      asked = true;
    }
    free(event);
  }
  xcb_disconnect(connection);
}

}  // namespace
