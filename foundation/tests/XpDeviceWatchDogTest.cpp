/*
 * Tests a device watcher against a fake event source, so that no hardware is needed. Filters added
 * to the watcher become registrations on its window, the fake posts changes to the matching
 * windows, and dispatching a message ends in OnDeviceChange, where the test class records it. The
 * same path is run with the watcher's own thread, with the caller pumping the messages, and with a
 * window supplied by the caller. With the own thread a test has to wait for registrations and
 * events, while in attached mode things happen at the calls themselves. The last two tests cover
 * the mount table parser and the system source.
 */
#include "XpDeviceWatchDog.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "WatchTestDoubles.h"

namespace {

// Records the device changes it is handed and the thread they arrive on.
class RecordingWatchDog : public _XpDeviceWatchDog {
 public:
  explicit RecordingWatchDog(IXpDeviceEventSource* source) : _XpDeviceWatchDog(u"TestWatchDog", source) {}
  // Stopping has to happen here and not in the base class: the own thread may still call
  // OnDeviceChange, which uses members that are gone once this destructor has finished. The check
  // covers tests that leave early on a failed assertion.
  ~RecordingWatchDog() override {
    if (IsRunning()) Stop();
  }
  // Runs on whichever thread dispatches the window's messages, hence the lock. Data may be null
  // and is then recorded as an empty path. The returned 0 is what HandleWindowMessage passes back
  // for a handled message.
  std::intptr_t OnDeviceChange(std::uint32_t event, const XpDeviceBroadcast* data) override {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back({event, data ? data->sysPath : std::string()});
    thread_ = std::this_thread::get_id();
    // The rounding mode belongs to the thread, so it has to be read during the callback; the test
    // thread could not ask for it later.
    roundsTowardZero_ = std::fegetround() == FE_TOWARDZERO;
    changed_.notify_all();
    return 0;
  }
  // Waits for at least this many events and returns false after 30 seconds, so a lost event fails
  // the test instead of hanging it.
  bool WaitEvents(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return events_.size() >= count; });
  }
  // Returns a copy, so the caller can look through it while further events arrive.
  std::vector<std::pair<std::uint32_t, std::string>> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  std::thread::id Thread() {
    std::lock_guard<std::mutex> hold(lock_);
    return thread_;
  }
  bool RoundsTowardZero() {
    std::lock_guard<std::mutex> hold(lock_);
    return roundsTowardZero_;
  }

 private:
  // Guards the fields below, which the dispatching thread writes and the test thread reads.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::uint32_t, std::string>> events_;
  std::thread::id thread_;
  bool roundsTowardZero_ = false;
};

XpDeviceBroadcast UsbFilter() {
  XpDeviceBroadcast filter;
  filter.deviceType = XP_DBT_DEVTYP_DEVICEINTERFACE;
  filter.subsystem = "usb";
  // Matches whole USB devices and not the separate interfaces each of them reports.
  filter.devType = "usb_device";
  return filter;
}

TEST(XpDeviceWatchDogTest, DriveWatchesUseTheUpperCaseLetterOnce) {
  // Declared before the watcher so that it is destroyed after it, as stopping the watcher still
  // unregisters here.
  FakeDeviceSource source;
  RecordingWatchDog watch(&source);
  EXPECT_EQ(watch.WatchDrive(u'e'), XP_S_OK);
  // The id of a drive watch is the code of its upper-case letter, so 'e' and 'E' share id 69 and
  // asking twice is no error.
  EXPECT_TRUE(watch.HasFilter('E'));
  EXPECT_FALSE(watch.HasFilter('e'));
  ASSERT_EQ(watch.Start(), XP_S_OK);
  EXPECT_EQ(watch.WatchDrive(u'E'), XP_S_OK);
  EXPECT_EQ(watch.WatchDrive(u'1'), XP_E_INVALIDARG);
  EXPECT_FALSE(watch.HasFilter('1'));
  EXPECT_EQ(watch.Stop(), XP_S_OK);
  EXPECT_EQ(source.Count(), 0u);
}

TEST(XpDeviceWatchDogTest, AutomaticIdsFollowOneCounterAboveTheDriveLetters) {
  FakeDeviceSource source;
  RecordingWatchDog first(&source), second(&source);
  const XpDeviceBroadcast filter = UsbFilter();
  const std::uint16_t a = first.AddNotificationFilter(&filter, 0);
  const std::uint16_t b = second.AddNotificationFilter(&filter, 0);
  const std::uint16_t c = first.AddNotificationFilter(&filter, 0);
  // 90 is 'Z', the highest id a drive letter can take. The rest is compared relative to the first
  // id, because the counter is shared by the watchers and may have been moved on by earlier tests.
  // If a is 91, b is 92 and c is 93.
  EXPECT_GT(a, 90);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  EXPECT_TRUE(first.HasFilter(a) && first.HasFilter(c) && !first.HasFilter(b));
  // 0 as an argument asks for an automatic id; as a result it means that no filter was added.
  EXPECT_EQ(first.AddNotificationFilter(nullptr, 0), 0);
}

TEST(XpDeviceWatchDogTest, OwnThreadDeliversChangesUntilStopped) {
  FakeDeviceSource source;
  RecordingWatchDog watch(&source);
  const XpDeviceBroadcast usb = UsbFilter();
  watch.AddNotificationFilter(&usb, 0);
  EXPECT_EQ(watch.Stop(), XP_E_WRONGSTATE);
  ASSERT_EQ(watch.Start(), XP_S_OK);
  EXPECT_EQ(watch.Start(), XP_E_WRONGSTATE);
  // A filter added while running is registered at once (once the window exists).
  watch.WatchDrive(u'F');

  XpDeviceBroadcast change = UsbFilter();
  change.sysPath = "/sys/devices/usb1/1-1";
  // The own thread registers when its window exists; wait for that through the source.
  ASSERT_TRUE(source.WaitCount(2));
  // Emit reaches just the registrations that exist at that moment, so without the wait for both,
  // the USB filter and drive F, the arrival could be lost.
  source.Emit(XP_DBT_DEVICEARRIVAL, change);
  source.Emit(XP_DBT_DEVICEREMOVECOMPLETE, change);
  ASSERT_TRUE(watch.WaitEvents(2));
  const auto events = watch.Events();
  EXPECT_EQ(events[0], std::make_pair(XP_DBT_DEVICEARRIVAL, change.sysPath));
  EXPECT_EQ(events[1], std::make_pair(XP_DBT_DEVICEREMOVECOMPLETE, change.sysPath));
  EXPECT_NE(watch.Thread(), std::this_thread::get_id());
  EXPECT_TRUE(watch.RoundsTowardZero()) << "the own thread is a worker thread of the library";

  // Stop returns with the registrations removed and the window gone, which is why the checks below
  // need no waiting.
  EXPECT_EQ(watch.Stop(), XP_S_OK);
  EXPECT_EQ(watch.Stop(), XP_E_WRONGSTATE);
  EXPECT_EQ(source.Count(), 0u);
  EXPECT_FALSE(watch.GetWindowHandle());
  // It starts again after a stop.
  ASSERT_EQ(watch.Start(), XP_S_OK);
  EXPECT_EQ(watch.Stop(), XP_S_OK);
}

TEST(XpDeviceWatchDogTest, AttachedModeRunsOnTheOwnersPump) {
  FakeDeviceSource source;
  RecordingWatchDog watch(&source);
  const XpDeviceBroadcast usb = UsbFilter();
  watch.AddNotificationFilter(&usb, 0);
  watch.SetAttachedMode(true);
  ASSERT_EQ(watch.Start(), XP_S_OK);
  auto window = watch.GetWindowHandle();
  ASSERT_TRUE(window);
  // In attached mode the window and its registration exist as soon as Start returns.
  EXPECT_EQ(source.HandlesOn(window.get()).size(), 1u);
  source.Emit(XP_DBT_DEVICEARRIVAL, UsbFilter());
  // The change is merely queued; it reaches the watcher when the owner dispatches, on the owner's
  // thread.
  EXPECT_TRUE(watch.Events().empty());
  EXPECT_EQ(window->DispatchPending(), 1);
  EXPECT_EQ(watch.Events().size(), 1u);
  EXPECT_EQ(watch.Events()[0].second, "");
  EXPECT_EQ(watch.Thread(), std::this_thread::get_id());
  // -1 says the message was not for this watcher's window, so the caller can handle it elsewhere.
  EXPECT_EQ(watch.HandleWindowMessage(nullptr, XP_WM_DEVICECHANGE, XP_DBT_DEVICEARRIVAL, nullptr), -1);

  // Stop posts a close and does not destroy the window itself, so one more dispatch is needed. The
  // shared pointer held here keeps the object alive for the check after it.
  EXPECT_EQ(watch.Stop(), XP_S_OK);
  EXPECT_EQ(window->DispatchPending(), 1);  // the close the stop posted
  EXPECT_TRUE(window->IsDestroyed());
  EXPECT_FALSE(watch.GetWindowHandle());
}

TEST(XpDeviceWatchDogTest, ExternalWindowTakesTheRegistrationsAndIsNotClosed) {
  FakeDeviceSource source;
  RecordingWatchDog watch(&source);
  const XpDeviceBroadcast usb = UsbFilter();
  watch.AddNotificationFilter(&usb, 0);
  watch.WatchDrive(u'G');
  auto noop = [](XpDeviceWindow*, std::uint32_t, std::uint32_t, const XpDeviceBroadcast*) -> std::intptr_t {
    return 0;
  };
  auto first = std::make_shared<XpDeviceWindow>(noop);
  auto second = std::make_shared<XpDeviceWindow>(noop);
  watch.SetAttachedMode(true);
  EXPECT_EQ(watch.SetExternalWindow(first), XP_S_OK);
  ASSERT_EQ(watch.Start(), XP_S_OK);
  EXPECT_EQ(source.HandlesOn(first.get()).size(), 2u);
  // Changing the window while running moves both registrations: the first window drops from 2 to 0
  // and the second goes from 0 to 2.
  EXPECT_EQ(watch.SetExternalWindow(second), XP_S_OK);
  EXPECT_EQ(source.HandlesOn(first.get()).size(), 0u);
  EXPECT_EQ(source.HandlesOn(second.get()).size(), 2u);
  // The owner's procedure hands messages of its window to the watcher.
  EXPECT_EQ(watch.HandleWindowMessage(second.get(), XP_WM_DEVICECHANGE, XP_DBT_DEVICEARRIVAL, nullptr), 0);
  EXPECT_EQ(watch.Events().size(), 1u);
  // The first window is no longer the watched one, so its messages are turned away.
  EXPECT_EQ(watch.HandleWindowMessage(first.get(), XP_WM_DEVICECHANGE, XP_DBT_DEVICEARRIVAL, nullptr), -1);

  EXPECT_EQ(watch.Stop(), XP_S_OK);
  // Nothing was queued, because a window supplied by the caller stays the caller's to close.
  EXPECT_EQ(second->DispatchPending(), 0);
  EXPECT_FALSE(second->IsDestroyed());
  EXPECT_EQ(watch.SetExternalWindow(nullptr), XP_E_FILE_INVALIDARG);
}

TEST(XpDeviceWatchDogTest, MountTableVolumesAreBlockDevicesAndNetworkShares) {
  // The mount point is the fifth field, while the file system type and source follow the lone
  // dash. The number of fields before the dash varies, as "shared:" may be absent. In the table a
  // blank within a path is written as \040.
  const char* table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
      "40 22 8:17 / /media/u/MY\\040CARD rw shared:5 - vfat /dev/sdb1 rw,uid=1000\n"
      "41 22 0:45 / /mnt/share rw - cifs //server/share rw\n"
      "42 22 0:46 / /run/user/1000 rw - tmpfs tmpfs rw\n"
      "broken line\n";
  // The proc and tmpfs mounts and the malformed line are left out. Being a set, the result does
  // not depend on the order of the table.
  const std::set<std::string> expected = {"/", "/media/u/MY CARD", "/mnt/share"};
  EXPECT_EQ(XpMountInfoVolumes(table), expected);
}

TEST(XpDeviceWatchDogTest, SystemSourceStartsAndStopsItsLoops) {
  auto window = std::make_shared<XpDeviceWindow>(
      [](XpDeviceWindow*, std::uint32_t, std::uint32_t, const XpDeviceBroadcast*) -> std::intptr_t { return 0; });
  XpDeviceBroadcast volumes;
  volumes.deviceType = XP_DBT_DEVTYP_VOLUME;
  // This is the real source of the system, so the test expects no events, which would depend on
  // the machine. It checks that both kinds of filter get a handle other than 0, that a null window
  // gets 0, and that both can be unregistered.
  auto& source = XpSystemDeviceSource::Instance();
  const std::uint64_t a = source.Register(window, volumes);
  const std::uint64_t b = source.Register(window, UsbFilter());
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_EQ(source.Register(nullptr, volumes), 0u);
  source.Unregister(a);
  source.Unregister(b);
}

}  // namespace
