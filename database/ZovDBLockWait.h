#pragma once

#include <functional>

// A statement that meets another connection's lock on the database waits for it, up to the busy
// time (SQLiteDB::kBusyTimeoutMs), and then fails as busy. Whoever runs work on a thread can end
// that thread's waits sooner: the work it runs may have to give way to more urgent work.
class IZovDBLockWaitBreaker {
 public:
  virtual ~IZovDBLockWaitBreaker() = default;
  // Asked on the waiting thread at every turn of a wait; true ends the wait.
  virtual bool GiveUpLockWait() = 0;
};

// Until the scope ends, the calling thread's lock waits ask this breaker (not owned; null: none).
// Scopes nest: the outer one's breaker is asked again once the inner one ends.
class ZovDBLockWaitScope {
 public:
  explicit ZovDBLockWaitScope(IZovDBLockWaitBreaker* breaker);
  ~ZovDBLockWaitScope();
  ZovDBLockWaitScope(const ZovDBLockWaitScope&) = delete;
  ZovDBLockWaitScope& operator=(const ZovDBLockWaitScope&) = delete;

 private:
  IZovDBLockWaitBreaker* outer_;
};

// Called on the waiting thread at every turn of every lock wait, before the breaker is asked
// (tests); null: nothing.
void ZovDBSetLockWaitHookForTesting(std::function<void()> hook);
