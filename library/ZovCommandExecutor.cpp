#include "ZovCommandExecutor.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "XpThread.h"

ZovCommandExecutor::ZovCommandExecutor() : giveBack_([] { malloc_trim(0); }) {}

ZovCommandExecutor::~ZovCommandExecutor() { Stop(); }

void ZovCommandExecutor::OnCommandStarted(ZovCommand* command) {
  XpSingleLock guard(listenerLock_);
  for (IZovCommandExecutorCallback* listener : listeners_) {
    if (listener) listener->OnCommandStarted(command);
  }
}

void ZovCommandExecutor::OnCommandProgress(ZovCommand* command, const XpString& text, std::int32_t value) {
  XpSingleLock guard(listenerLock_);
  for (IZovCommandExecutorCallback* listener : listeners_) {
    if (listener) listener->OnCommandProgress(command, text, value);
  }
}

void ZovCommandExecutor::OnCommandEnded(ZovCommand* command, XpResult result) {
  XpSingleLock guard(listenerLock_);
  for (IZovCommandExecutorCallback* listener : listeners_) {
    if (listener) listener->OnCommandEnded(command, result);
  }
}

void ZovCommandExecutor::Terminate() {
  Stop();
  XpSingleLock guard(listenerLock_);
  listeners_.clear();
}

bool ZovCommandExecutor::IsRunning() {
  XpSingleLock guard(queueLock_);
  return thread_ && !transition_;
}

bool ZovCommandExecutor::IsStopping() {
  XpSingleLock guard(queueLock_);
  return thread_ && transition_;
}

bool ZovCommandExecutor::IsBusy() {
  XpSingleLock guard(queueLock_);
  return thread_ && (!queue_.empty() || !current_.IsNull());
}

bool ZovCommandExecutor::IsDatabaseConstructionPending() {
  XpSingleLock guard(queueLock_);
  if (!current_.IsNull() && ZovIsDatabaseConstructionType(current_->GetType()) && current_->IsPending()) return true;
  return std::any_of(queue_.begin(), queue_.end(),
                     [](const ZovCommandPtr& command) { return ZovIsDatabaseConstructionType(command->GetType()); });
}

XpResult ZovCommandExecutor::Start() {
  queueLock_.Lock();
  if (thread_) {
    const XpResult result = transition_ ? XP_E_THREAD : XP_S_OK;
    queueLock_.Unlock();
    return result;
  }
  if (transition_) {
    queueLock_.Unlock();
    return XP_E_THREAD;
  }
  transition_ = true;
  queueLock_.Unlock();
  XpThread* thread = XpThread::Create(&ZovCommandExecutor::WorkerMain, this);
  XpSingleLock guard(queueLock_);
  transition_ = false;
  if (!thread) return XP_E_THREAD;
  thread_ = thread;
  drained_ = false;
  return XP_S_OK;
}

void ZovCommandExecutor::Stop() {
  XpThread* thread = nullptr;
  {
    XpSingleLock guard(queueLock_);
    if (!thread_ || transition_) return;
    transition_ = true;
    thread = thread_;
  }
  AbortCurrent();
  XpThread::JoinAndDelete(thread);
  XpSingleLock guard(queueLock_);
  thread_ = nullptr;
  transition_ = false;
  drained_ = false;
  DropRedos();
}

void ZovCommandExecutor::AbortCurrent() {
  XpSingleLock guard(queueLock_);
  if (!current_.IsNull()) current_->Abort();
  workEvent_.SetState(true);
}

namespace {

// A folder update whose cancellation leaves work to do: neither cancelled already (an open or a
// construction follows) nor ended.
bool LeavesWorkWhenCancelled(const ZovCommandPtr& command) {
  return ZovIsFolderUpdateType(command->GetType()) && !command->IsCancelled() && !command->HasEnded();
}

// A run a request or the interruption stopped, as opposed to one cancelled or done. A run stopped
// at a folder the database failed on reports that failure, not the stop.
bool StoppedRun(ZovCommand& command) {
  const XpResult result = command.GetResult();
  return ZovIsFolderUpdateType(command.GetType()) && !command.IsCancelled() &&
         (result == ZOV_E_COMMAND_ABORTED || result == XP_E_ABORT || (result != XP_S_OK && command.IsAborted()));
}

}  // namespace

void ZovCommandExecutor::AbortAll() {
  XpSingleLock guard(queueLock_);
  holding_ = true;
  if (!current_.IsNull()) {
    if (LeavesWorkWhenCancelled(current_)) {
      heldRunning_ = current_;
      current_->Abort();
    } else if (ZovIsFolderUpdateType(current_->GetType()) && !current_->IsCancelled()) {
      // Its run has ended and the worker has not noted it yet: left alone, so that a stop is still
      // told from a finished run when its redo is held.
      heldRunning_ = current_;
    } else {
      current_->Abort();
    }
  }
  for (const ZovCommandPtr& command : queue_) {
    // Not run yet: its redo is the whole of it.
    if (LeavesWorkWhenCancelled(command)) AddRedo(heldRedos_, command->MakeRedo());
    command->Abort();
  }
  for (const ZovCommandPtr& redo : redos_) AddRedo(heldRedos_, redo);
  redos_.clear();
  // Queued ones are in the queue, held above.
  queuedRedos_.clear();
  // Cancelled commands earn no idle work, and idle work under way stops.
  idleWorkDue_ = false;
}

void ZovCommandExecutor::ResumeHeldWork() {
  XpSingleLock guard(queueLock_);
  holding_ = false;
  for (const ZovCommandPtr& redo : heldRedos_) AddRedo(redos_, redo);
  heldRedos_.clear();
  if (redos_.empty()) return;
  // Not idle until the redos are queued: whoever waits for idle then finds them done.
  idleEvent_.SetState(false);
  workEvent_.SetState(true);
}

bool ZovCommandExecutor::HasHeldWork() {
  XpSingleLock guard(queueLock_);
  if (!heldRedos_.empty()) return true;
  // A run that had ended before the abort holds work only if it was stopped.
  return !heldRunning_.IsNull() && (heldRunning_->IsCancelled() || StoppedRun(*heldRunning_));
}

void ZovCommandExecutor::AddListener(IZovCommandExecutorCallback* listener) {
  XpSingleLock guard(listenerLock_);
  listeners_.push_back(listener);
}

void ZovCommandExecutor::RemoveListener(IZovCommandExecutorCallback* listener) {
  XpSingleLock guard(listenerLock_);
  auto found = std::find(listeners_.begin(), listeners_.end(), listener);
  if (found != listeners_.end()) listeners_.erase(found);
}

void ZovCommandExecutor::AbortIfFolderUpdate(const ZovCommandPtr& command) {
  if (!command.IsNull() && ZovIsFolderUpdateType(command->GetType())) command->Abort();
}

XpResult ZovCommandExecutor::Post(const ZovCommandPtr& command) {
  XpSingleLock guard(queueLock_);
  // The running test and the append are one step: a command must never land in a queue that
  // nobody empties any more.
  if (!thread_) return ZOV_E_EXECUTOR_NOT_RUNNING;
  if (command.IsNull()) return ZOV_E_NO_COMMAND;
  if (transition_) {
    if (drained_) {
      command->Discard();
      return ZOV_E_COMMAND_ABORTED;
    }
    command->Abort();
  }
  const std::int32_t type = command->GetType();
  if (type == ZovCommandTypeOpenDatabase || ZovIsDatabaseConstructionType(type)) {
    AbortIfFolderUpdate(current_);
    for (const ZovCommandPtr& queued : queue_) AbortIfFolderUpdate(queued);
    // The open is followed by a full update, a construction scans everything itself.
    DropRedos();
  }
  queue_.push_back(command);
  idleEvent_.SetState(false);
  workEvent_.SetState(true);
  return XP_S_OK;
}

XpResult ZovCommandExecutor::ExecuteAndWait(IZofKeepAliveCallback* keepAlive, const ZovCommandPtr& command) {
  const auto stopIfFolderUpdate = [](const ZovCommandPtr& met) {
    if (ZovIsFolderUpdateType(met->GetType())) met->StopForRequest();
  };
  {
    XpSingleLock guard(queueLock_);
    if (!current_.IsNull()) {
      // A construction that has ended but not yet been let go by the worker no longer counts.
      if (ZovIsDatabaseConstructionType(current_->GetType()) && !current_->HasEnded())
        return ZOV_E_DATABASE_CONSTRUCTION;
      stopIfFolderUpdate(current_);
    }
    for (const ZovCommandPtr& queued : queue_) {
      if (ZovIsDatabaseConstructionType(queued->GetType())) return ZOV_E_DATABASE_CONSTRUCTION;
      stopIfFolderUpdate(queued);
    }
  }
  const XpResult posted = Post(command);
  if (posted != XP_S_OK) return posted;
  command->WaitForCompletion(keepAlive, keepAliveSlice_);
  return command->GetResult();
}

void ZovCommandExecutor::WaitUntilIdle() {
  idleEvent_.Lock();
  idleEvent_.SetState(true);
}

std::uint32_t ZovCommandExecutor::WorkerMain(void* executor) {
  XpSetCurrentThreadName("commands");
  static_cast<ZovCommandExecutor*>(executor)->WorkerLoop();
  return 0;
}

void ZovCommandExecutor::WaitForWork() {
  bool idleWork = false;
  bool interrupted = false;
  bool giveBack = false;
  bool quiet = false;
  {
    XpSingleLock guard(queueLock_);
    if (!queue_.empty()) {
      workEvent_.SetState(true);
      return;
    }
    // A stop that began after the loop's test must not be missed by clearing its wake-up.
    if (thread_ && transition_) return;
    if (QueueRedos()) return;
    // Redos wait for the console's interruption to end, which nothing tells the executor.
    interrupted = !redos_.empty();
    idleWork = !interrupted && idleWork_ && idleWorkDue_;
    // The last thing before going idle: the idle work's own memory is freed by then.
    giveBack = !interrupted && !idleWork && giveBackDue_;
    quiet = giveBack && quietSeconds_ > 0;
    if (giveBack && !quiet) giveBackDue_ = false;
    // Idle only once the idle work and an immediate give-back have ended: whoever waits for idle
    // after AbortAll finds the database left alone.
    if (!idleWork && (!giveBack || quiet)) {
      idleEvent_.SetState(true);
      workEvent_.SetState(false);
    }
  }
  if (interrupted) {
    workEvent_.TimedLock(1);
    return;
  }
  if (quiet) {
    // Work posted, a stop or held work resumed within the quiet time ends the wait; the give-back
    // stays due.
    if (workEvent_.TimedLock(quietSeconds_) == XP_S_OK) return;
    XpSingleLock guard(queueLock_);
    if (!queue_.empty() || transition_ || !giveBackDue_ || !redos_.empty()) return;
    giveBackDue_ = false;
    idleEvent_.SetState(false);
  }
  if (idleWork) {
    TellCacheUse(false);
    try {
      idleWork_([this] {
        XpSingleLock guard(queueLock_);
        return !queue_.empty() || transition_ || !idleWorkDue_;
      });
    } catch (...) {
      // Idle work only reads ahead: a failure leaves it to the request that needs it.
    }
    XpSingleLock guard(queueLock_);
    idleWorkDue_ = false;
    // A command posted meanwhile finds the worker back at the test above.
    return;
  }
  if (giveBack) {
    try {
      if (release_) release_();
    } catch (...) {
      // What could not be freed stays; the give-back still runs.
    }
    if (giveBack_) giveBack_();
    return;
  }
  workEvent_.Lock();
}

void ZovCommandExecutor::WorkerLoop() {
  XpLocalAutoreleasePool pool;
  while (!IsStopping()) {
    WaitForWork();
    if (IsStopping()) break;
    ZovCommandPtr command;
    bool forConsole = false;
    {
      XpSingleLock guard(queueLock_);
      if (queue_.empty()) continue;
      command = queue_.front();
      current_ = command;
      queue_.pop_front();
      if (!command->IsAborted()) idleWorkDue_ = true;
      const std::int32_t type = command->GetType();
      forConsole =
          !ZovIsFolderUpdateType(type) && !ZovIsDatabaseConstructionType(type) && type != ZovCommandTypeOpenDatabase;
      giveBackDue_ = true;
    }
    TellCacheUse(forConsole);
    try {
      command->Run(*this);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ZovCommandExecutor: command %d failed: %s\n", command->GetType(), e.what());
      command->Discard();
    } catch (...) {
      command->Discard();
    }
    ZovCommandPtr finished;
    {
      // The last reference goes outside the lock: a command may close the database as it dies.
      XpSingleLock guard(queueLock_);
      // Under the lock that AbortAll takes: a redo is kept only for work not cancelled.
      NoteRun(command);
      NoteHeldRun(command);
      finished = current_;
      current_.Reset();
    }
    command.Reset();
  }
  DrainQueue();
  idleEvent_.SetState(true);
}

void ZovCommandExecutor::TellCacheUse(bool forConsole) {
  if (!cacheUse_) return;
  try {
    cacheUse_(forConsole);
  } catch (...) {
    // The cache keeps the size it had; answers do not depend on it.
  }
}

void ZovCommandExecutor::SetClockForTesting(Clock clock) {
  XpSingleLock guard(queueLock_);
  clock_ = std::move(clock);
}

std::int64_t ZovCommandExecutor::GetRedoSlice() {
  XpSingleLock guard(queueLock_);
  return redoSlice_;
}

void ZovCommandExecutor::NoteRun(const ZovCommandPtr& command) {
  const auto queued = std::find(queuedRedos_.begin(), queuedRedos_.end(), command);
  const bool redo = queued != queuedRedos_.end();
  if (redo) queuedRedos_.erase(queued);
  const bool stopped = StoppedRun(*command);
  if (redo) {
    if (!stopped) {
      redoSlice_ = 0;
    } else if (command->MadeProgress()) {
      redoSlice_ = redoSlice_ / 2 < kFirstRedoSliceMs ? 0 : redoSlice_ / 2;
    } else if (command->GaveWayAtLockWait()) {
      // It waited for another program's lock: more time would have stored nothing either.
    } else {
      redoSlice_ = redoSlice_ == 0 ? kFirstRedoSliceMs : std::min(redoSlice_ * 2, kLongestRedoSliceMs);
    }
  }
  // A run AbortAll found has its redo made as held work.
  if (!stopped || transition_ || command == heldRunning_) return;
  ZovCommandPtr again = command->MakeRedo();
  if (again.IsNull()) return;
  for (const ZovCommandPtr& pending : redos_) {
    if (pending->AbsorbRedo(*again)) return;
  }
  redos_.push_back(again);
}

bool ZovCommandExecutor::QueueRedos() {
  if (redos_.empty() || ZovInterruptionFlag.load()) return false;
  // Counted from now: the queue is empty, so the first redo starts at once.
  const std::int64_t until = clock_() + redoSlice_;
  for (const ZovCommandPtr& redo : redos_) {
    if (redoSlice_ > 0) redo->DeferStopUntil(clock_, until);
    queue_.push_back(redo);
    queuedRedos_.push_back(redo);
  }
  redos_.clear();
  idleEvent_.SetState(false);
  workEvent_.SetState(true);
  return true;
}

void ZovCommandExecutor::NoteHeldRun(const ZovCommandPtr& command) {
  if (command != heldRunning_) return;
  heldRunning_.Reset();
  // Ended before the abort took effect: nothing left to do. Any other end of an aborted run is a
  // stop; a run that had ended before the abort (not aborted then) left work only if it was stopped.
  if (command->IsCancelled() ? command->GetResult() == XP_S_OK : !StoppedRun(*command)) return;
  // Resumed while it still ran: the worker queues the redo before it waits again.
  AddRedo(holding_ ? heldRedos_ : redos_, command->MakeRedo());
}

void ZovCommandExecutor::AddRedo(std::vector<ZovCommandPtr>& redos, const ZovCommandPtr& redo) {
  if (redo.IsNull()) return;
  for (const ZovCommandPtr& pending : redos) {
    if (pending->AbsorbRedo(*redo)) return;
  }
  redos.push_back(redo);
}

void ZovCommandExecutor::DropRedos() {
  redos_.clear();
  heldRedos_.clear();
  heldRunning_.Reset();
  for (const ZovCommandPtr& redo : queuedRedos_) redo->Abort();
  queuedRedos_.clear();
}

void ZovCommandExecutor::DrainQueue() {
  for (;;) {
    ZovCommandPtr command;
    {
      XpSingleLock guard(queueLock_);
      if (queue_.empty()) {
        drained_ = true;
        return;
      }
      command = queue_.front();
      queue_.pop_front();
    }
    command->Abort();
    command->Run(*this);
  }
}
