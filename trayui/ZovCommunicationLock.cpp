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

ZovCommunicationLock::~ZovCommunicationLock() = default;

bool ZovCommunicationLock::TryTake() {
  std::lock_guard<std::mutex> hold(stateLock_);
  const std::thread::id self = std::this_thread::get_id();
  if (count_ > 0) {
    if (owner_ != self) return false;
    ++count_;
    return true;
  }
  if (!lock_.IsOpen() && lock_.Open(name_) != 0) return false;
  if (!lock_.TryLock()) return false;
  owner_ = self;
  count_ = 1;
  return true;
}

bool ZovCommunicationLock::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = clock_->Now() + timeout;
  for (;;) {
    if (TryTake()) return true;
    if (timeout.count() >= 0 && clock_->Now() >= deadline) return false;
    clock_->Sleep(kPollInterval);
  }
}

bool ZovCommunicationLock::Release() {
  std::lock_guard<std::mutex> hold(stateLock_);
  if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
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
