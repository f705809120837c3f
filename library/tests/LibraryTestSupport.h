#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ZovCommand.h"
#include "ZovCommandExecutor.h"

// A gate a test opens once; waiting on it is bounded so nothing can hang.
class TestLatch {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Polls a condition for up to ten seconds.
inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A command of any type whose Execute optionally blocks on a latch and then runs a body.
class TestCommand : public ZovCommand {
 public:
  explicit TestCommand(std::int32_t type, TestLatch* latch = nullptr, std::function<XpResult()> body = nullptr)
      : type_(type), latch_(latch), body_(std::move(body)) {}
  std::int32_t GetType() override { return type_; }
  XpResult Execute(IZovCommandCallback&) override {
    executed = true;
    started.Open();
    if (latch_) latch_->Wait();
    return body_ ? body_() : XP_S_OK;
  }
  std::atomic<bool> executed{false};
  TestLatch started;

 private:
  std::int32_t type_;
  TestLatch* latch_;
  std::function<XpResult()> body_;
};

// Remembers every command end the executor reports.
class TestListener : public IZovCommandExecutorCallback {
 public:
  struct End {
    ZovCommand* command;
    XpResult result;
  };
  void OnCommandStarted(ZovCommand*) override { ++starts; }
  void OnCommandProgress(ZovCommand*, const XpString&, std::int32_t) override {}
  void OnCommandEnded(ZovCommand* command, XpResult result) override {
    std::lock_guard<std::mutex> guard(lock);
    ends.push_back({command, result});
  }
  XpResult ResultOf(ZovCommand* command) {
    std::lock_guard<std::mutex> guard(lock);
    for (const End& end : ends) {
      if (end.command == command) return end.result;
    }
    return 0xFFFFFFFF;
  }
  std::atomic<int> starts{0};
  std::mutex lock;
  std::vector<End> ends;
};
