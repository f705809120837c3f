#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "XpLock.h"
#include "XpThread.h"
#include "ZovCommand.h"

// The one queue and worker thread on which every database and most file work runs, one command
// at a time in arrival order. Console requests (ExecuteAndWait) overtake folder updates and are
// refused while the database is being built. A folder update that a request (or the console's
// interruption) stopped, queued or running, is done again once no command is left queued: its
// redo (ZovCommand::MakeRedo) takes what the run left undone. A redo stopped again without
// storing anything is given a slice before the next request stops it, doubled each time (from
// kFirstRedoSliceMs up to kLongestRedoSliceMs), halved after a run that stored work, kept after a
// run stopped while it waited for another program's lock, and dropped when a redo ends: a console
// that asks at any pace cannot hold the update back for ever, and no request waits for a slice
// longer than the longest one. A redo goes on where its run stopped (a folder's listing and rows
// are kept), so each slice gets further than the last. Lock order: the queue lock
// before a command's lock; the listener lock is taken only on the worker during a callback and never with the queue
// lock.
class ZovCommandExecutor : public IZovCommandCallback {
 public:
  ZovCommandExecutor();
  // Stops the worker.
  ~ZovCommandExecutor() override;
  ZovCommandExecutor(const ZovCommandExecutor&) = delete;
  ZovCommandExecutor& operator=(const ZovCommandExecutor&) = delete;

  // IZovCommandCallback: relayed to every listener in order of registration.
  void OnCommandStarted(ZovCommand* command) override;
  void OnCommandProgress(ZovCommand* command, const XpString& text, std::int32_t value) override;
  void OnCommandEnded(ZovCommand* command, XpResult result) override;

  virtual XpResult Initialize() { return Start(); }
  // Stop, then forgets every listener.
  virtual void Terminate();
  virtual bool IsRunning();
  virtual bool IsStopping();
  virtual bool IsBusy();
  // A running (and still pending) or queued construction command (types 5 and 9).
  virtual bool IsDatabaseConstructionPending();
  // 0x8200 when the thread cannot be made or a start or stop is under way.
  virtual XpResult Start();
  // Wakes the worker, aborts the running command and waits for the thread's end. Commands still
  // queued then, or posted meanwhile, end with 0xE403 and release their waiters.
  virtual void Stop();
  virtual void AbortCurrent();

  // Aborts the running and every queued command; each still reaches the listeners (0xE403). Idle
  // work under way stops, and none follows the aborted commands. What the folder updates among them
  // and the redos waiting leave undone is held, not run, until ResumeHeldWork: the caller wants the
  // database left alone for now, not the work lost. So is what a request stopped of an update whose
  // run has just ended, whatever the moment of the call.
  void AbortAll();
  // Hands the work AbortAll held back as redos, done once no command is queued. Opening or building
  // the database, and Stop, drop it: a full update or a construction follows them.
  void ResumeHeldWork();
  bool HasHeldWork();
  void AddListener(IZovCommandExecutorCallback* listener);
  void RemoveListener(IZovCommandExecutorCallback* listener);
  // 0 when queued; 0xE401 not running, 0xE402 null command; 0xE403 when the worker has already
  // gone while stopping (the command is ended at once). Opening or building the database aborts
  // the folder updates running or queued.
  XpResult Post(const ZovCommandPtr& command);
  // Runs the command and waits for it with the caller's keep-alive (may be null): its result, or
  // 0xE404 while a construction command runs or waits (folder updates met are aborted), or Post's
  // refusal.
  XpResult ExecuteAndWait(IZofKeepAliveCallback* keepAlive, const ZovCommandPtr& command);
  // Waits without limit until no command is queued or running and no idle work runs.
  void WaitUntilIdle();

  void SetKeepAliveSliceForTesting(std::chrono::milliseconds slice) { keepAliveSlice_ = slice; }

  static constexpr std::int64_t kFirstRedoSliceMs = 250;
  // Well under the 5 s a console's request may wait.
  static constexpr std::int64_t kLongestRedoSliceMs = 2000;
  // The clock of the redo slices, in milliseconds; any thread may call it.
  using Clock = std::function<std::int64_t()>;
  void SetClockForTesting(Clock clock);
  // The slice the next redo is given before a request stops it.
  std::int64_t GetRedoSlice();

  // Work the worker does once after commands ran, when none is left queued: what the database keeps
  // for later requests is read then, not while a request waits. stop answers true once a command
  // is queued, AbortAll is called or the worker stops, and the work returns soon after. Set before
  // Start.
  using IdleWork = std::function<void(const std::function<bool()>& stop)>;
  void SetIdleWork(IdleWork work) { idleWork_ = std::move(work); }

  // Once a command ran (a folder update, a database construction, a console's request), the worker gives the
  // memory the allocator keeps back to the system (after the idle work) when no command came for
  // kGiveBackQuietSeconds: a scan of a large folder frees what it took, yet the allocator would keep
  // the pages, and a console that goes on browsing finds what its last request read. Once per
  // quiet time, not per command. The give-back itself (malloc_trim by default) is replaced by tests;
  // set before Start.
  void SetGiveBackForTesting(std::function<void()> giveBack) { giveBack_ = std::move(giveBack); }
  static constexpr std::int32_t kGiveBackQuietSeconds = 3;
  // 0: the give-back runs as soon as the worker is idle. Set before Start.
  void SetQuietTimeForTesting(std::int32_t seconds) { quietSeconds_ = seconds; }
  // What the program keeps only to be faster and can read again (the database's page cache), freed
  // on the worker just before the give-back. Set before Start.
  void SetRelease(std::function<void()> release) { release_ = std::move(release); }
  // Told on the worker before each command whether it serves a console's request (true: any command
  // but a folder update, a construction or an open), and before the idle work (false): what the
  // database keeps to be faster is sized for that. Set before Start.
  void SetCacheUse(std::function<void(bool forConsole)> use) { cacheUse_ = std::move(use); }

 private:
  static std::uint32_t WorkerMain(void* executor);
  void WorkerLoop();
  void WaitForWork();
  // Runs, aborted, whatever is queued once the loop has ended.
  void DrainQueue();
  static void AbortIfFolderUpdate(const ZovCommandPtr& command);
  // After a command ran (queue lock held): keeps its redo when a request or the interruption
  // stopped it, and sets the next redo's slice.
  void NoteRun(const ZovCommandPtr& command);
  // Queues the pending redos when nothing else is queued (queue lock held); false when none.
  bool QueueRedos();
  // Forgets the pending, queued and held redos (queue lock held): the work was cancelled.
  void DropRedos();
  // After a run (queue lock held): the redo of the update AbortAll stopped while it ran.
  void NoteHeldRun(const ZovCommandPtr& command);
  // Adds the redo to the list, or to a redo there that takes it in (queue lock held).
  static void AddRedo(std::vector<ZovCommandPtr>& redos, const ZovCommandPtr& redo);

  XpThread* thread_ = nullptr;
  bool transition_ = false;
  // Set once the stopping worker has emptied the queue for the last time.
  bool drained_ = false;
  std::vector<IZovCommandExecutorCallback*> listeners_;
  XpCriticalSection queueLock_;
  XpCriticalSection listenerLock_;
  XpManualEvent idleEvent_{true};
  XpManualEvent workEvent_{false};
  std::deque<ZovCommandPtr> queue_;
  ZovCommandPtr current_;
  std::chrono::milliseconds keepAliveSlice_ = kZovKeepAliveSlice;
  IdleWork idleWork_;
  // Set when the worker takes a command not aborted; cleared when the idle work after it ends, or
  // by AbortAll, which stops that work.
  bool idleWorkDue_ = false;
  // Set when the worker takes a command; cleared by the give-back.
  bool giveBackDue_ = false;
  std::function<void()> giveBack_;
  std::int32_t quietSeconds_ = kGiveBackQuietSeconds;
  std::function<void()> release_;
  std::function<void(bool)> cacheUse_;
  void TellCacheUse(bool forConsole);
  Clock clock_ = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // Redos waiting for the queue to empty, and those queued and not run yet.
  std::vector<ZovCommandPtr> redos_;
  std::vector<ZovCommandPtr> queuedRedos_;
  std::int64_t redoSlice_ = 0;
  // What AbortAll stopped, waiting for ResumeHeldWork; the current update among it (running, or its
  // run ended and not noted yet), whose redo is made once the worker notes its run; and whether
  // ResumeHeldWork is still to come.
  std::vector<ZovCommandPtr> heldRedos_;
  ZovCommandPtr heldRunning_;
  bool holding_ = false;
};
