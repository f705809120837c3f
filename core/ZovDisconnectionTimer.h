#pragma once

#include <cstdint>
#include <memory>

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

class IZovStateMachineServices;

// The steady clock the auto-disconnect timer waits on; tests replace it with one they advance.
class IZovTimerClock {
 public:
  using TimePoint = boost::chrono::steady_clock::time_point;
  virtual ~IZovTimerClock() = default;
  virtual TimePoint Now() = 0;
  // Waits on the wake until the deadline, a notification or a spurious wake.
  virtual void WaitUntil(boost::condition_variable& wake, boost::unique_lock<boost::mutex>& lock,
                         TimePoint deadline) = 0;
};

std::shared_ptr<IZovTimerClock> ZovSteadyTimerClock();

// The one auto-disconnect timer of a connection (states::Connected::DisconnectionTimer), with a
// thread of its own: one-shot, raises event 32 when an armed timeout passes. Arm sets an
// absolute deadline that only Arm and Disarm change, so no wake of any kind delays it.
class ZovDisconnectionTimer {
 public:
  static constexpr std::int32_t kDisarmedSeconds = 31536000;  // 365 days

  ZovDisconnectionTimer(IZovStateMachineServices& services, std::shared_ptr<IZovTimerClock> clock);
  // Stops and joins the thread; an armed wait raises nothing.
  virtual ~ZovDisconnectionTimer();
  ZovDisconnectionTimer(const ZovDisconnectionTimer&) = delete;
  ZovDisconnectionTimer& operator=(const ZovDisconnectionTimer&) = delete;

  void Arm(std::int32_t seconds);
  void Disarm();
  void Stop();
  bool IsArmed();
  std::int32_t GetTimeout();
  // Wakes the thread without a change.
  void Wake();

 private:
  void Run();

  IZovStateMachineServices& services_;
  std::shared_ptr<IZovTimerClock> clock_;
  bool stop_ = false;
  bool armed_ = false;
  std::int32_t timeout_ = kDisarmedSeconds;
  IZovTimerClock::TimePoint deadline_;
  boost::mutex lock_;
  boost::condition_variable wake_;
  boost::thread thread_;
};
