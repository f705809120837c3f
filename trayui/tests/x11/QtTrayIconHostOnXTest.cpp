// The tray icon's host on an X server of our own, where notification areas start while the program
// runs, as they do on a desktop.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "FakeStatusNotifierWatcher.h"
#include "QtTrayIconHost.h"
#include "TrayTestDoubles.h"
#include "XServerEnvironment.h"

namespace {

// Bounds each wait only so that a failure shows; the awaited event ends it.
constexpr int kWaitBoundMs = 60000;
// Posted to the icon's window behind whatever the host posted while handling an announcement.
constexpr std::uint32_t kCheckpoint = WM_NULL;

// What reached the icon's window and the bus, counted on the user-interface thread.
class Seen {
 public:
  int taskbarCreated = 0;
  int animationTicks = 0;
  int checkpoints = 0;
  int itemsRegistered = 0;

  // Runs the event loop until done() holds after something came; false when the bound passed
  // first.
  bool WaitUntil(const std::function<bool()>& done) {
    if (done()) return true;
    QEventLoop loop;
    QTimer::singleShot(kWaitBoundMs, &loop, &QEventLoop::quit);
    loop_ = &loop;
    done_ = done;
    loop.exec();
    loop_ = nullptr;
    done_ = nullptr;
    return done();
  }
  void Came() {
    if (loop_ && done_()) loop_->quit();
  }

 private:
  QEventLoop* loop_ = nullptr;
  std::function<bool()> done_;
};

// An icon with a two-frame animation whose window reports to the test.
class WatchedIcon : public ZovAbstractTrayIcon {
 public:
  WatchedIcon(IZovNotifyIconHost& host, Seen& seen) : ZovAbstractTrayIcon(host, kTrayIdleIcon), seen_(seen) {
    SetAnimationFrames({{502, 10}, {503, 10}});
  }

 protected:
  std::intptr_t WindowProc(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam,
                           const std::shared_ptr<void>& payload) override {
    const std::intptr_t result = ZovAbstractTrayIcon::WindowProc(message, wParam, lParam, payload);
    if (message == TrayMsgTaskbarCreated) ++seen_.taskbarCreated;
    else if (message == WM_TIMER && wParam == kTrayAnimationTimer) ++seen_.animationTicks;
    else if (message == kCheckpoint) ++seen_.checkpoints;
    else return result;
    seen_.Came();
    return result;
  }

 private:
  Seen& seen_;
};

// The waits between the icon's add attempts pass at once: with no notification area every attempt
// has failed when ShowIcon returns, and only the host's watch of the notification area can add the
// icon.
struct AddRetriesAtOnce {
  AddRetriesAtOnce() { ZovAbstractTrayIcon::SetAddRetriesAtOnceForTesting(true); }
  ~AddRetriesAtOnce() { ZovAbstractTrayIcon::SetAddRetriesAtOnceForTesting(false); }
};

// A notification area that embeds icons (XEmbed), as a panel starts one: on a connection of its
// own it takes the manager selection of screen 0 and announces that to every client with a MANAGER
// message on the root window. The selection goes with the object.
class XEmbedArea {
 public:
  XEmbedArea()
      : connection_(xcb_connect(nullptr, nullptr)),
        manager_(Atom("MANAGER")),
        selection_(Atom("_NET_SYSTEM_TRAY_S0")) {}
  ~XEmbedArea() { xcb_disconnect(connection_); }
  XEmbedArea(const XEmbedArea&) = delete;
  XEmbedArea& operator=(const XEmbedArea&) = delete;

  xcb_atom_t Manager() const { return manager_; }
  // False when the selection could not be taken.
  bool Start() { return TakeSelection() && Announce(); }

  // The two steps of a start, which others may see between. A start after End() makes its window
  // under the number of the one that ended, as a new area may.
  bool TakeSelection() {
    if (xcb_connection_has_error(connection_) || manager_ == XCB_ATOM_NONE || selection_ == XCB_ATOM_NONE) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    if (owner_ == XCB_NONE) owner_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, owner_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(connection_, owner_, selection_, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
    const bool owned = reply && reply->owner == owner_;
    std::free(reply);
    return owned;
  }

  bool Announce() {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_client_message_event_t announcement;
    std::memset(&announcement, 0, sizeof announcement);
    announcement.response_type = XCB_CLIENT_MESSAGE;
    announcement.format = 32;
    announcement.window = root;
    announcement.type = manager_;
    announcement.data.data32[0] = XCB_CURRENT_TIME;
    announcement.data.data32[1] = selection_;
    announcement.data.data32[2] = owner_;
    xcb_send_event(connection_, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&announcement));
    return xcb_flush(connection_) > 0;
  }

  // Its window goes, and the selection with it.
  void End() {
    xcb_destroy_window(connection_, owner_);
    xcb_flush(connection_);
  }

 private:
  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (reply) atom = reply->atom;
    std::free(reply);
    return atom;
  }

  xcb_connection_t* connection_;
  xcb_atom_t manager_;
  xcb_atom_t selection_;
  xcb_window_t owner_ = XCB_NONE;
};

// Once Qt has passed a MANAGER announcement to the native event filters and run what they queued,
// posts a checkpoint to the icon's window, behind whatever the host posted to it meanwhile.
class AnnouncementCheckpoint : public QAbstractNativeEventFilter {
 public:
  AnnouncementCheckpoint(ZovAbstractTrayIcon& icon, xcb_atom_t manager) : icon_(icon), manager_(manager) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~AnnouncementCheckpoint() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE ||
        static_cast<const xcb_client_message_event_t*>(message)->type != manager_)
      return false;
    // Two turns of the queue: the host's queued look at the notification area runs before the
    // second, whichever filter saw the message first.
    Later([this] { Later([this] { icon_.PostMessage(kCheckpoint); }); });
    return false;
  }

 private:
  void Later(std::function<void()> step) {
    QMetaObject::invokeMethod(&context_, std::move(step), Qt::QueuedConnection);
  }

  ZovAbstractTrayIcon& icon_;
  xcb_atom_t manager_;
  QObject context_;
};

// A host on the X server and its icon, which no notification area has taken yet.
class QtTrayIconHostOnXTest : public ::testing::Test {
 protected:
  QtTrayIconHostOnXTest() { host.Attach(&icon); }
  void SetUp() override { ASSERT_TRUE(XServerEnvironment::Ready()) << "Xvfb did not start"; }

  Seen seen;
  FakeDialogs dialogs;
  QtTrayIconHost host{dialogs};
  WatchedIcon icon{host, seen};
  AddRetriesAtOnce retries;

  // A StatusNotifierWatcher with a host whose registered items the test counts.
  std::unique_ptr<FakeStatusNotifierWatcher> StartStatusNotifierWatcher() {
    auto watcher = std::make_unique<FakeStatusNotifierWatcher>([this] {
      QMetaObject::invokeMethod(
          &host,
          [this] {
            ++seen.itemsRegistered;
            seen.Came();
          },
          Qt::QueuedConnection);
    });
    if (!watcher->Start(XServerEnvironment::BusAddress())) return nullptr;
    return watcher;
  }
};

// Qt makes every icon of the process of the kind of its first one (a StatusNotifierItem when a host
// is registered): the tests with a StatusNotifierHost come first, so that their icons are such items.
TEST_F(QtTrayIconHostOnXTest, ANotificationAreaThatEmbedsIconsStartingBesideAStatusNotifierHostLeavesTheIconAsItIs) {
  ASSERT_FALSE(XServerEnvironment::BusAddress().empty()) << "dbus-daemon did not start";
  const std::unique_ptr<FakeStatusNotifierWatcher> watcher = StartStatusNotifierWatcher();
  ASSERT_NE(watcher, nullptr);
  icon.ShowIcon();
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.itemsRegistered == 1; }))
      << "the icon was not registered as a StatusNotifierItem (is it the first icon of this process?)";
  EXPECT_EQ(seen.taskbarCreated, 1);

  XEmbedArea area;
  AnnouncementCheckpoint checkpoint(icon, area.Manager());
  ASSERT_TRUE(area.Start());
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.checkpoints == 1; })) << "the announcement was not heard";
  EXPECT_EQ(seen.taskbarCreated, 1) << "the StatusNotifierItem was taken for lost";
  EXPECT_EQ(seen.itemsRegistered, 1);
}

// A panel that starts again offers a new StatusNotifierHost, and the icon is added to it again with
// a new menu. Qt's StatusNotifierItem keeps its own pointer to the menu it was given: the old menu
// lives until the icon has the new one (a sanitized build catches the use of a deleted menu).
TEST_F(QtTrayIconHostOnXTest, AStatusNotifierItemAddedAgainToANewHostTakesItsNewMenu) {
  ASSERT_FALSE(XServerEnvironment::BusAddress().empty()) << "dbus-daemon did not start";
  std::unique_ptr<FakeStatusNotifierWatcher> watcher = StartStatusNotifierWatcher();
  ASSERT_NE(watcher, nullptr);
  icon.ShowIcon();
  ASSERT_TRUE(seen.WaitUntil([&] { return seen.itemsRegistered == 1; }))
      << "the icon was not registered as a StatusNotifierItem (is it the first icon of this process?)";
  ASSERT_EQ(seen.taskbarCreated, 1);

  watcher.reset();
  watcher = StartStatusNotifierWatcher();
  ASSERT_NE(watcher, nullptr);
  EXPECT_TRUE(seen.WaitUntil([&] { return seen.taskbarCreated == 2 && seen.itemsRegistered >= 2; }))
      << "the icon was not added to the new host";
}

// With no notification area the animation's frames wait for one. The icon's other timers leave
// that wait alone: when a notification area starts and takes the icon, the animation goes on.
TEST_F(QtTrayIconHostOnXTest, TheAnimationGoesOnWhenANotificationAreaStartsAfterAnotherTimerWasSet) {
  icon.ShowIcon();
  ASSERT_FALSE(host.IsNotificationAreaPresent());
  icon.StartAnimation();
  // Long enough never to tick here: the icon would take its tick for a frame.
  constexpr std::uint32_t kOtherTimer = 7;
  host.SetTimer(kOtherTimer, 3600 * 1000);

  XEmbedArea area;
  ASSERT_TRUE(area.Start());
  EXPECT_TRUE(seen.WaitUntil([&] { return seen.animationTicks > 0; }))
      << "no frame came within " << kWaitBoundMs / 1000 << " s of the notification area's start";
  EXPECT_EQ(seen.taskbarCreated, 1);
  EXPECT_NE(icon.GetCurrentFrame(), 0) << "the frame did not change";
}

// A notification area that embeds icons and starts again (a panel restarted) knows no icon: the
// icon is added to it again.
TEST_F(QtTrayIconHostOnXTest, ANotificationAreaThatEmbedsIconsAndStartsAgainGetsTheIconAgain) {
  icon.ShowIcon();
  for (int start = 1; start <= 2; ++start) {
    XEmbedArea area;
    AnnouncementCheckpoint checkpoint(icon, area.Manager());
    ASSERT_TRUE(area.Start()) << "start " << start;
    ASSERT_TRUE(seen.WaitUntil([&] { return seen.checkpoints == start; })) << "start " << start << " was not heard";
    EXPECT_EQ(seen.taskbarCreated, start) << "start " << start;
  }
}

// Something else may look at the notification area (the session bus answering, say) after a new
// area took its selection and before its announcement is heard: the icon is still added once to
// each start, also when the area starting again has the window number of the one before.
TEST_F(QtTrayIconHostOnXTest, ANotificationAreaLookedAtBeforeItsAnnouncementIsHeardGetsTheIconOnceEachStart) {
  icon.ShowIcon();
  XEmbedArea area;
  AnnouncementCheckpoint checkpoint(icon, area.Manager());
  for (int start = 1; start <= 2; ++start) {
    if (start > 1) area.End();
    ASSERT_TRUE(area.TakeSelection()) << "start " << start;
    ASSERT_TRUE(QMetaObject::invokeMethod(&host, "CheckNotificationArea", Qt::DirectConnection));
    ASSERT_TRUE(area.Announce()) << "start " << start;
    ASSERT_TRUE(seen.WaitUntil([&] { return seen.checkpoints == start; })) << "start " << start << " was not heard";
    EXPECT_EQ(seen.taskbarCreated, start) << "start " << start;
  }
}

}  // namespace
