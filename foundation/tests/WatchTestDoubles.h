#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "XpDeviceWatchDog.h"
#include "XpVolumeWatchDog.h"

// Device changes made by the test: every registration is recorded, Emit posts to the matching ones.
class FakeDeviceSource : public IXpDeviceEventSource {
 public:
  std::uint64_t Register(const std::shared_ptr<XpDeviceWindow>& window, const XpDeviceBroadcast& filter) override {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint64_t handle = ++next_;
    registrations_[handle] = {window, filter};
    changed_.notify_all();
    return handle;
  }
  void Unregister(std::uint64_t handle) override {
    std::lock_guard<std::mutex> hold(lock_);
    registrations_.erase(handle);
  }
  void Emit(std::uint32_t event, XpDeviceBroadcast change) {
    std::vector<std::pair<std::shared_ptr<XpDeviceWindow>, std::uint64_t>> targets;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const auto& [handle, r] : registrations_)
        if (r.filter.deviceType == change.deviceType) targets.emplace_back(r.window.lock(), handle);
    }
    for (auto& [window, handle] : targets) {
      auto data = std::make_shared<XpDeviceBroadcast>(change);
      data->notification = handle;
      if (window) window->Post(XP_WM_DEVICECHANGE, event, data);
    }
  }
  // The real-time bound only keeps a broken build from hanging.
  bool WaitCount(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return registrations_.size() == count; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return registrations_.size();
  }
  // Handles registered on a window, in the order made.
  std::vector<std::uint64_t> HandlesOn(const XpDeviceWindow* window) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::uint64_t> handles;
    for (const auto& [handle, r] : registrations_)
      if (r.window.lock().get() == window) handles.push_back(handle);
    return handles;
  }

 private:
  struct Registration {
    std::weak_ptr<XpDeviceWindow> window;
    XpDeviceBroadcast filter;
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Registration> registrations_;
  std::uint64_t next_ = 0;
};

// Time moves only when the test advances it. WaitIdle tells when every waiter has tested its
// condition since the last change and sits blocked again.
class FakeWatchClock : public IXpWatchClock {
 public:
  std::uint32_t GetTickCount() override {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<std::uint32_t>(now_);
  }
  bool WaitFor(const std::function<bool()>& ready, std::uint32_t timeoutMs) override {
    std::unique_lock<std::mutex> hold(lock_);
    const std::uint64_t deadline = timeoutMs == XP_WAIT_INFINITE ? UINT64_MAX : now_ + timeoutMs;
    for (;;) {
      if (ready()) return true;
      if (now_ >= deadline) return false;
      const std::uint64_t generation = generation_;
      ++idle_;
      idleChanged_.notify_all();
      changed_.wait(hold, [&] { return generation_ != generation; });
    }
  }
  void Wake() override {
    std::lock_guard<std::mutex> hold(lock_);
    ++wakes_;
    Changed();
  }
  std::uint64_t Wakes() {
    std::lock_guard<std::mutex> hold(lock_);
    return wakes_;
  }
  void Advance(std::uint32_t ms) {
    std::lock_guard<std::mutex> hold(lock_);
    now_ += ms;
    Changed();
  }
  // The real-time bound only keeps a broken build from hanging.
  // afterWakes: also wait until some Wake came after that count (an event made on another thread).
  bool WaitIdle(int waiters, std::uint64_t afterWakes = 0) {
    std::unique_lock<std::mutex> hold(lock_);
    return idleChanged_.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return idle_ == waiters && wakes_ >= afterWakes; });
  }

 private:
  void Changed() {
    ++generation_;
    idle_ = 0;
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::condition_variable idleChanged_;
  std::uint64_t now_ = 100000;
  std::uint64_t generation_ = 0;
  std::uint64_t wakes_ = 0;
  int idle_ = 0;
};
