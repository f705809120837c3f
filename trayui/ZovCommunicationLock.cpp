/*
 * Gives a named file lock thread ownership and nesting, and adds a wait that polls. The state
 * mutex guards owner, count and waiter number, and is not held while a waiter sleeps, so other
 * threads can release or abandon meanwhile.
 */
#include "ZovCommunicationLock.h"

namespace {

class SteadyLockClock : public IZovLockClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

SteadyLockClock g_steadyClock;

}  // namespace

ZovCommunicationLock::ZovCommunicationLock(std::string name, IZovLockClock* clock)
    : name_(std::move(name)), clock_(clock ? clock : &g_steadyClock) {
  lock_.Open(name_);
}

ZovCommunicationLock::~ZovCommunicationLock() {
  // Waits must be abandoned first, or a waiter without a time limit could keep the destructor
  // blocked.
  AbandonWaits();
  std::unique_lock<std::mutex> hold(stateLock_);
  waitersLeft_.wait(hold, [this] { return waiters_ == 0; });
}

void ZovCommunicationLock::AbandonWaits() {
  std::lock_guard<std::mutex> hold(stateLock_);
  abandoned_ = true;
}

bool ZovCommunicationLock::TryTake() {
  std::lock_guard<std::mutex> hold(stateLock_);
  const std::thread::id self = std::this_thread::get_id();
  if (count_ > 0) {
    if (owner_ != self) return false;
    ++count_;
    return true;
  }
  // An open that failed earlier is tried again on each attempt.
  if (!lock_.IsOpen() && lock_.Open(name_) != 0) return false;
  if (!lock_.TryLock()) return false;
  owner_ = self;
  count_ = 1;
  return true;
}

bool ZovCommunicationLock::Wait(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (abandoned_) return false;
    ++waiters_;
  }
  const auto deadline = clock_->Now() + timeout;
  bool taken = false;
  for (;;) {
    taken = TryTake();
    // The deadline is checked after the attempt, so a timeout of 0 still tries once.
    if (taken || (timeout.count() >= 0 && clock_->Now() >= deadline)) break;
    clock_->Sleep(kPollInterval);
    std::lock_guard<std::mutex> hold(stateLock_);
    if (abandoned_) break;
  }
  std::lock_guard<std::mutex> hold(stateLock_);
  --waiters_;
  // Notifying under the mutex keeps the destructor from going on before this call is done.
  waitersLeft_.notify_all();
  return taken;
}

bool ZovCommunicationLock::Release() {
  std::lock_guard<std::mutex> hold(stateLock_);
  if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
  // Two takes need two releases; only the second unlocks the file.
  if (--count_ == 0) {
    lock_.Unlock();
    owner_ = std::thread::id();
  }
  return true;
}

bool ZovCommunicationLock::IsOwnedByCallingThread() {
  std::lock_guard<std::mutex> hold(stateLock_);
  return count_ > 0 && owner_ == std::this_thread::get_id();
}
