/*
 * Runs a one-shot countdown on a thread of its own and raises AutoDisconnectInvoked when it
 * passes. Arm, Disarm and Stop only change the shared state under the lock and notify; the loop in
 * Run reads that state again after each wake and alone decides whether to fire, wait or end. Time
 * comes from the clock passed in, so the same loop runs on real or test time.
 */
#include "ZovDisconnectionTimer.h"

#include "IZovStateMachineServices.h"
#include "XpThread.h"

namespace {

class SteadyTimerClock : public IZovTimerClock {
 public:
  TimePoint Now() override { return boost::chrono::steady_clock::now(); }
  void WaitUntil(boost::condition_variable& wake, boost::unique_lock<boost::mutex>& lock, TimePoint deadline) override {
    wake.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<IZovTimerClock> ZovSteadyTimerClock() {
  static const std::shared_ptr<IZovTimerClock> clock = std::make_shared<SteadyTimerClock>();
  return clock;
}

ZovDisconnectionTimer::ZovDisconnectionTimer(IZovStateMachineServices& services, std::shared_ptr<IZovTimerClock> clock)
    : services_(services), clock_(clock ? std::move(clock) : ZovSteadyTimerClock()) {
  // Started in the body, once the lock, the condition and the state that Run reads are
  // constructed.
  thread_ = boost::thread([this] { Run(); });
}

ZovDisconnectionTimer::~ZovDisconnectionTimer() {
  Stop();
  // Run uses the members until it returns, so they may not be destroyed before the join.
  if (thread_.joinable()) thread_.join();
}

void ZovDisconnectionTimer::Arm(std::int32_t seconds) {
  boost::unique_lock<boost::mutex> guard(lock_);
  timeout_ = seconds;
  armed_ = true;
  // Arming again replaces the earlier deadline: Arm(60), then Arm(60) 50 seconds later, fires 110
  // seconds after the first call.
  deadline_ = clock_->Now() + boost::chrono::seconds(seconds);
  wake_.notify_all();
}

void ZovDisconnectionTimer::Disarm() {
  boost::unique_lock<boost::mutex> guard(lock_);
  timeout_ = kDisarmedSeconds;
  armed_ = false;
  wake_.notify_all();
}

void ZovDisconnectionTimer::Stop() {
  boost::unique_lock<boost::mutex> guard(lock_);
  stop_ = true;
  wake_.notify_all();
}

bool ZovDisconnectionTimer::IsArmed() {
  boost::unique_lock<boost::mutex> guard(lock_);
  return armed_;
}

std::int32_t ZovDisconnectionTimer::GetTimeout() {
  boost::unique_lock<boost::mutex> guard(lock_);
  return timeout_;
}

void ZovDisconnectionTimer::Wake() {
  boost::unique_lock<boost::mutex> guard(lock_);
  wake_.notify_all();
}

void ZovDisconnectionTimer::Run() {
  XpSetCurrentThreadName("auto-disconnect");
  boost::unique_lock<boost::mutex> guard(lock_);
  while (!stop_) {
    if (armed_ && clock_->Now() >= deadline_) {
      timeout_ = kDisarmedSeconds;
      armed_ = false;
      // Raised under the lock, so an Arm or Disarm racing with the expiry is ordered with it;
      // the machine's handler only queues.
      ZovEventArgs args;
      // An exception leaving a thread function would end the process. The handler must not call
      // Arm or Disarm on this thread, as the mutex is not recursive.
      try {
        services_.RaiseEvent(ZovEventId::AutoDisconnectInvoked, args);
      } catch (...) {
      }
      continue;
    }
    // Disarmed, the thread sleeps towards a far deadline; reaching it only goes round the loop
    // again. The lock is held from the checks until the wait releases it, so no notification is
    // lost in between.
    const IZovTimerClock::TimePoint deadline =
        armed_ ? deadline_ : clock_->Now() + boost::chrono::seconds(kDisarmedSeconds);
    clock_->WaitUntil(wake_, guard, deadline);
  }
}
