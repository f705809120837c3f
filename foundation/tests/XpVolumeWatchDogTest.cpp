/*
 * Drives the volume watchdog with a fake device source and a fake clock, so that waits of many
 * seconds take no real time. A change enters through OnDeviceChange directly or, once the watch is
 * started, through the fake source. It is held by a notifier for its volume until the clock has
 * moved far enough, and then reaches the recording callback as one short string. After each step
 * the tests wait for the notifier threads to become idle; without that, assertions would race with
 * deliveries.
 */
#include "XpVolumeWatchDog.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <mutex>
#include <string>
#include <vector>

#include "WatchTestDoubles.h"

namespace {

// Logs each call as a sign and its subject: "+" arrived, "-" removed, "?" removal asked, "!"
// removal failed. Notifier threads write while the test thread reads, so the log is locked and
// handed out as a copy.
class RecordingCallback : public IXpVolumeWatchDogCallback {
 public:
  explicit RecordingCallback(bool allowRemoval = true) : allow_(allowRemoval) {}
  void OnVolumeArrived(const XpString& path) override { Add("+" + path.ToUtf8(), true); }
  void OnVolumeRemoved(const XpString& path) override { Add("-" + path.ToUtf8(), true); }
  bool OnQueryRemove(char16_t letter) override {
    Add("?" + std::string(1, static_cast<char>(letter)));
    return allow_;
  }
  void OnRemoveFailed(char16_t letter) override { Add("!" + std::string(1, static_cast<char>(letter))); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  // Deliveries that ran without the library's rounding toward zero.
  int RoundingFaults() {
    std::lock_guard<std::mutex> hold(lock_);
    return roundingFaults_;
  }

 private:
  void Add(std::string call, bool onNotifier = false) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
    // Only arrivals and removals are checked, as they come from notifier threads. The drive
    // queries run on the test's own thread, whose rounding mode is not set by the library.
    if (onNotifier && std::fegetround() != FE_TOWARDZERO) ++roundingFaults_;
  }
  bool allow_;
  std::mutex lock_;
  std::vector<std::string> calls_;
  int roundingFaults_ = 0;
};

XpDeviceBroadcast Volumes(std::vector<std::string> mountPoints) {
  XpDeviceBroadcast change;
  change.deviceType = XP_DBT_DEVTYP_VOLUME;
  change.mountPoints = std::move(mountPoints);
  return change;
}

class XpVolumeWatchDogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(watch_.AddCallback(&callback_), XP_S_OK); }
  // A change as the watcher's window thread hands it on; returns once the notifiers took it.
  void Change(std::uint32_t event, const std::vector<std::string>& mountPoints) {
    const XpDeviceBroadcast change = Volumes(mountPoints);
    watch_.OnDeviceChange(event, &change);
    // A failed assertion here leaves only this helper; the calling test is marked as failed but
    // continues.
    ASSERT_TRUE(clock_.WaitIdle(static_cast<int>(mountPoints.size())));
  }
  // Moves the clock and lets the notifier threads act on it.
  void Advance(std::uint32_t ms, int notifiers = 1) {
    clock_.Advance(ms);
    ASSERT_TRUE(clock_.WaitIdle(notifiers));
  }

  FakeDeviceSource source_;
  FakeWatchClock clock_;
  RecordingCallback callback_;
  // Declared last, so it is destroyed first, while the source, clock and callback it points to
  // still exist.
  XpVolumeWatchDogEx watch_{&source_, &clock_};
};

TEST_F(XpVolumeWatchDogTest, RepeatedArrivalsWithinFifteenSecondsAreDropped) {
  // Below 1000 ms a repeat still belongs to the running quiet second and is accepted. From 1000
  // through 15000 it is dropped, both ends included, and 15001 is new again.
  const struct {
    std::uint32_t gap;
    bool queued;
  } cases[] = {
      {500, true}, {999, true}, {1000, false}, {3000, false}, {15000, false}, {15001, true}, {20000, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh notifier per case keeps the previous arrival's time out of the next one, as the
    // clock is never set back.
    _XpVolumeNotifier notifier(&watch_, u"/media/case/", clock_);
    EXPECT_TRUE(notifier.pushNotify(true)) << "case " << i;
    clock_.Advance(cases[i].gap);
    EXPECT_EQ(notifier.pushNotify(true), cases[i].queued) << "case " << i;
  }
  // A removal in between makes the next arrival new.
  _XpVolumeNotifier notifier(&watch_, u"/media/other/", clock_);
  EXPECT_TRUE(notifier.pushNotify(true));
  EXPECT_TRUE(notifier.pushNotify(false));
  clock_.Advance(3000);
  EXPECT_TRUE(notifier.pushNotify(true));
}

TEST_F(XpVolumeWatchDogTest, ArrivalIsDeliveredOnceAfterAQuietSecond) {
  Change(XP_DBT_DEVICEARRIVAL, {"/media/u/CARD"});
  Advance(999);
  EXPECT_TRUE(callback_.Calls().empty());
  Advance(1);
  EXPECT_EQ(callback_.Calls(), std::vector<std::string>{"+/media/u/CARD/"});
  // The same arrival reported again 3 s after the first is dropped.
  Advance(2000);
  // The trailing slash makes no difference: both spellings must lead to the same volume, or this
  // would be delivered as a second arrival.
  Change(XP_DBT_DEVICEARRIVAL, {"/media/u/CARD/"});
  Advance(5000);
  EXPECT_EQ(callback_.Calls().size(), 1u);
  // 20 s later it is a new arrival.
  Advance(15000);
  // The clock stands 23 s after the first arrival and 20 s after the dropped one, so the fifteen
  // seconds are over whichever of them counts.
  Change(XP_DBT_DEVICEARRIVAL, {"/media/u/CARD"});
  Advance(1000);
  EXPECT_EQ(callback_.Calls(), (std::vector<std::string>{"+/media/u/CARD/", "+/media/u/CARD/"}));
  EXPECT_EQ(callback_.RoundingFaults(), 0) << "notifier threads are worker threads of the library";
}

TEST_F(XpVolumeWatchDogTest, EachNewEventRestartsTheQuietSecond) {
  Change(XP_DBT_DEVICEARRIVAL, {"/mnt/a"});
  Advance(500);
  Change(XP_DBT_DEVICEARRIVAL, {"/mnt/a"});
  // This is 1499 ms after the first event but only 999 after the second, so nothing may have been
  // delivered yet.
  Advance(999);
  EXPECT_TRUE(callback_.Calls().empty());
  Advance(1);
  EXPECT_EQ(callback_.Calls(), std::vector<std::string>{"+/mnt/a/"});
}

TEST_F(XpVolumeWatchDogTest, ArrivalAndRemovalWithinTheQuietSecondCancelOut) {
  Change(XP_DBT_DEVICEARRIVAL, {"/mnt/a"});
  Advance(300);
  Change(XP_DBT_DEVICEREMOVECOMPLETE, {"/mnt/a"});
  Advance(5000);
  EXPECT_TRUE(callback_.Calls().empty());
  // A later removal on its own is delivered, which shows that the cancelled pair left nothing
  // pending.
  Change(XP_DBT_DEVICEREMOVECOMPLETE, {"/mnt/a"});
  Advance(1000);
  EXPECT_EQ(callback_.Calls(), std::vector<std::string>{"-/mnt/a/"});
}

TEST_F(XpVolumeWatchDogTest, OneChangeOfTwoVolumesGivesTwoArrivals) {
  Change(XP_DBT_DEVICEARRIVAL, {"/media/d", "/media/f"});
  Advance(1000, 2);
  auto calls = callback_.Calls();
  // Two notifier threads deliver independently, so the order of the calls is not fixed.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"+/media/d/", "+/media/f/"}));
}

TEST_F(XpVolumeWatchDogTest, ChangesReachTheCallbacksThroughTheOwnThread) {
  ASSERT_EQ(watch_.Start(), XP_S_OK);
  ASSERT_TRUE(source_.WaitCount(1));  // the volume registration
  // Counted before the event is sent, so the wait below asks for a further wake and does not
  // mistake the idle state before the event for its completion.
  const std::uint64_t wakes = clock_.Wakes();
  source_.Emit(XP_DBT_DEVICEARRIVAL, Volumes({"/media/usb"}));
  ASSERT_TRUE(clock_.WaitIdle(1, wakes + 1));
  Advance(1000);
  EXPECT_EQ(callback_.Calls(), std::vector<std::string>{"+/media/usb/"});
  EXPECT_EQ(watch_.Stop(), XP_S_OK);
  EXPECT_EQ(source_.Count(), 0u);
}

TEST_F(XpVolumeWatchDogTest, RemovalRequestIsGrantedAndAFailedOneEndsTheWatch) {
  RecordingCallback refusing(false);
  watch_.AddCallback(&refusing);
  EXPECT_EQ(watch_.AddCallback(nullptr), XP_E_FILE_INVALIDARG);
  watch_.WatchDrive(u'E');
  watch_.SetAttachedMode(true);
  ASSERT_EQ(watch_.Start(), XP_S_OK);
  const auto handles = source_.HandlesOn(watch_.GetWindowHandle().get());
  ASSERT_EQ(handles.size(), 2u);  // the drive and the volumes

  XpDeviceBroadcast request;
  request.deviceType = XP_DBT_DEVTYP_HANDLE;
  request.notification = handles[0];
  // The result is 1 although one callback refused: both are asked, but their answers do not change
  // the grant.
  EXPECT_EQ(watch_.OnDeviceChange(XP_DBT_DEVICEQUERYREMOVE, &request), 1);
  EXPECT_EQ(refusing.Calls(), std::vector<std::string>{"?E"});
  EXPECT_EQ(callback_.Calls(), std::vector<std::string>{"?E"});
  EXPECT_TRUE(watch_.HasFilter('E'));

  // The failure is reported for the drive and ends its watch, leaving only the volume
  // registration.
  EXPECT_EQ(watch_.OnDeviceChange(XP_DBT_DEVICEQUERYREMOVEFAILED, &request), 0);
  EXPECT_EQ(callback_.Calls(), (std::vector<std::string>{"?E", "!E"}));
  EXPECT_FALSE(watch_.HasFilter('E'));
  EXPECT_EQ(source_.Count(), 1u);
  // An unknown notification is still granted, and a failure of it names no drive.
  request.notification = 9999;
  EXPECT_EQ(watch_.OnDeviceChange(XP_DBT_DEVICEQUERYREMOVE, &request), 1);
  EXPECT_EQ(watch_.OnDeviceChange(XP_DBT_DEVICEQUERYREMOVEFAILED, &request), 0);
  // The letter is zero here; appending it as a character keeps it, whereas inside a literal it
  // would end the string.
  EXPECT_EQ(callback_.Calls().back(), std::string("!") + '\0');
  EXPECT_EQ(watch_.Stop(), XP_S_OK);
  // This callback is local to the test while the watch lives as long as the fixture, so it must be
  // taken out before it goes.
  watch_.RemoveCallback(&refusing);
}

}  // namespace
