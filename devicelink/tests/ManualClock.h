#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// A clock for the request server's waits that moves only when the test moves it.
class ManualClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> Function() {
    return [now = now_] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load())); };
  }
  void Advance(std::chrono::milliseconds by) { now_->fetch_add(by.count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(1000000000);
};
