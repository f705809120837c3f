/*
 * Implements the life of a command: Run reports the start, calls Execute unless the command is
 * already aborted, records the result, reports the end and only then wakes the waiters. The abort,
 * stop and result fields share lock_, while the done flag has its own mutex for the condition
 * variable.
 */
#include "ZovCommand.h"

#include "ZovDBLockWait.h"

std::atomic<bool> ZovInterruptionFlag{false};

namespace {

// The running command decides whether its thread's waits for a database lock go on.
class CommandLockWait : public IZovDBLockWaitBreaker {
 public:
  explicit CommandLockWait(ZovCommand& command) : command_(command) {}
  bool GiveUpLockWait() override { return command_.GivesWayAtLockWait(); }

 private:
  ZovCommand& command_;
};

}  // namespace

bool ZovCommand::IsAborted() {
  if (ZovInterruptionFlag.load()) return true;
  XpSingleLock guard(lock_);
  if (aborted_) return true;
  if (!stopRequested_) return false;
  // A deferred stop counts from the moment the clock reaches the limit: with 5000 set, 4999
  // continues and 5000 stops. The clock is called with lock_ held.
  return !deferClock_ || deferClock_() >= deferUntil_;
}

XpResult ZovCommand::Run(IZovCommandCallback& callback) {
  {
    XpSingleLock guard(lock_);
    result_ = XP_S_OK;
  }
  callback.OnCommandStarted(this);
  XpResult result = ZOV_E_COMMAND_ABORTED;
  if (!IsAborted()) {
    CommandLockWait wait(*this);
    ZovDBLockWaitScope scope(&wait);
    result = Execute(callback);
  }
  {
    // Ended before the end is reported: a listener that hears it must not find it pending.
    XpSingleLock guard(lock_);
    result_ = result;
    ended_ = true;
  }
  callback.OnCommandEnded(this, result);
  // Released before SetDone, so a caller back from WaitForCompletion finds the resources already
  // let go.
  ReleaseResources();
  SetDone();
  return result;
}

XpResult ZovCommand::GetResult() {
  XpSingleLock guard(lock_);
  return result_;
}

void ZovCommand::Abort() {
  XpSingleLock guard(lock_);
  aborted_ = true;
}

void ZovCommand::StopForRequest() {
  XpSingleLock guard(lock_);
  // A run that has ended, whatever its result, was not stopped: nothing of it is done again.
  if (!ended_) stopRequested_ = true;
}

bool ZovCommand::IsStopRequested() {
  XpSingleLock guard(lock_);
  return stopRequested_;
}

bool ZovCommand::GivesWayAtLockWait() {
  bool requested = false;
  {
    XpSingleLock guard(lock_);
    requested = stopRequested_;
    // Dropping the clock ends the deferral for good, so IsAborted below reports the requested stop
    // at once.
    if (requested) deferClock_ = nullptr;
  }
  const bool giveWay = IsAborted();
  if (giveWay && requested) {
    XpSingleLock guard(lock_);
    gaveWayAtLockWait_ = true;
  }
  return giveWay;
}

bool ZovCommand::GaveWayAtLockWait() {
  XpSingleLock guard(lock_);
  return gaveWayAtLockWait_;
}

bool ZovCommand::IsCancelled() {
  XpSingleLock guard(lock_);
  return aborted_;
}

void ZovCommand::DeferStopUntil(std::function<std::int64_t()> clock, std::int64_t until) {
  XpSingleLock guard(lock_);
  deferClock_ = std::move(clock);
  deferUntil_ = until;
}

bool ZovCommand::IsPending() { return !IsAborted() && !HasEnded(); }

bool ZovCommand::HasEnded() {
  {
    XpSingleLock guard(lock_);
    if (ended_) return true;
  }
  return IsDone();
}

bool ZovCommand::IsDone() {
  std::lock_guard<std::mutex> guard(doneLock_);
  return done_;
}

void ZovCommand::WaitForCompletion(IZofKeepAliveCallback* keepAlive, std::chrono::milliseconds slice) {
  std::unique_lock<std::mutex> guard(doneLock_);
  while (!done_) {
    if (doneEvent_.wait_for(guard, slice, [this] { return done_; })) break;
    if (keepAlive) {
      // Unlocked so that SetDone is not blocked by a slow keep-alive; the loop tests done_ again
      // afterwards.
      guard.unlock();
      keepAlive->KeepAlive();
      guard.lock();
    }
  }
}

// Leaves ended_ false; HasEnded still answers true through done_.
void ZovCommand::Discard() {
  {
    XpSingleLock guard(lock_);
    aborted_ = true;
    result_ = ZOV_E_COMMAND_ABORTED;
  }
  SetDone();
}

void ZovCommand::SetDone() {
  std::lock_guard<std::mutex> guard(doneLock_);
  done_ = true;
  doneEvent_.notify_all();
}
