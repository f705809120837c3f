#include "ZovDisconnectionTimer.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "FakeMachineServices.h"

namespace {

// A steady clock the test advances. Every wait returns after a millisecond of real time, so the
// timer thread wakes (spuriously, as far as it knows) all the time.
class FakeClock : public IZovTimerClock {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
  }
  void WaitUntil(boost::condition_variable& wake, boost::unique_lock<boost::mutex>& lock, TimePoint) override {
    wake.wait_for(lock, boost::chrono::milliseconds(1));
  }
  void Advance(int seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    now_ += boost::chrono::seconds(seconds);
  }

 private:
  std::mutex lock_;
  TimePoint now_ = boost::chrono::steady_clock::now();
};

class ZovDisconnectionTimerTest : public ::testing::Test {
 protected:
  std::size_t Expiries() { return fake.CountActions("raise 32"); }
  // Waits (bounded) until the count is reached.
  bool WaitForExpiries(std::size_t count) {
    for (int i = 0; i < 5000 && Expiries() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Expiries() >= count;
  }
  // Long enough for the polling thread to have seen the clock many times.
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  FakeMachineServices fake;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(ZovDisconnectionTimerTest, ATaskThatEndsRestartsTheWholeTimeout) {
  ZovDisconnectionTimer timer(fake, clock);
  timer.Arm(120);
  clock->Advance(100);
  timer.Disarm();  // a task starts
  timer.Arm(120);  // and ends
  clock->Advance(119);
  Settle();
  EXPECT_EQ(Expiries(), 0u);
  clock->Advance(1);
  EXPECT_TRUE(WaitForExpiries(1));
}

TEST_F(ZovDisconnectionTimerTest, WakesDoNotDelayTheDeadline) {
  ZovDisconnectionTimer timer(fake, clock);
  timer.Arm(15);
  clock->Advance(10);
  for (int i = 0; i < 50; ++i) timer.Wake();
  Settle();
  EXPECT_EQ(Expiries(), 0u);
  clock->Advance(5);
  EXPECT_TRUE(WaitForExpiries(1));
}

TEST_F(ZovDisconnectionTimerTest, ExpiryIsOneShotAndADisarmedTimerRaisesNothing) {
  ZovDisconnectionTimer timer(fake, clock);
  timer.Arm(15);
  timer.Disarm();
  clock->Advance(1000);
  Settle();
  EXPECT_EQ(Expiries(), 0u);
  EXPECT_EQ(timer.GetTimeout(), ZovDisconnectionTimer::kDisarmedSeconds);

  timer.Arm(120);
  clock->Advance(120);
  ASSERT_TRUE(WaitForExpiries(1));
  EXPECT_FALSE(timer.IsArmed());
  clock->Advance(100000);
  Settle();
  EXPECT_EQ(Expiries(), 1u);
}

TEST_F(ZovDisconnectionTimerTest, DestroyingAnArmedTimerRaisesNothing) {
  {
    ZovDisconnectionTimer timer(fake, clock);
    timer.Arm(15);
  }
  clock->Advance(1000);
  Settle();
  EXPECT_EQ(Expiries(), 0u);
}

TEST_F(ZovDisconnectionTimerTest, TheSteadyClockExpiresOnTime) {
  ZovDisconnectionTimer timer(fake, ZovSteadyTimerClock());
  timer.Arm(1);
  EXPECT_TRUE(WaitForExpiries(1));
}

}  // namespace
