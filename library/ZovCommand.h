#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "IZofAborter.h"
#include "XpLock.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"

// Results of the command executor and its commands.
constexpr XpResult ZOV_E_EXECUTOR_NOT_RUNNING = 0xE401;
constexpr XpResult ZOV_E_NO_COMMAND = 0xE402;  // also a missing input of a runner
constexpr XpResult ZOV_E_COMMAND_ABORTED = 0xE403;
constexpr XpResult ZOV_E_DATABASE_CONSTRUCTION = 0xE404;

// Type codes of the commands.
enum ZovCommandType : std::int32_t {
  ZovCommandTypeOpenDatabase = 1,
  ZovCommandTypeCloseDatabase = 2,
  ZovCommandTypeChangeRegistFolder = 5,
  ZovCommandTypeUpdateFolder = 6,
  ZovCommandTypeUpdateFolderPartial = 7,
  ZovCommandTypeUpdateFolderMountedDrive = 8,
  ZovCommandTypeReconstructDB = 9,
  ZovCommandTypeEnumElement = 10,
  ZovCommandTypeGetNumOfElement = 11,
  ZovCommandTypeGetElement = 12,
  ZovCommandTypeAddDirectory = 13,
  ZovCommandTypeDeleteObject = 14,
  ZovCommandTypeRenameDirectory = 15,
  ZovCommandTypeAddFile = 16,
  ZovCommandTypeMoveObject = 17,
  ZovCommandTypeGetObjectStatus = 18,
  ZovCommandTypeGetThumbnailInfo = 19,
  ZovCommandTypeGetObjectCollection = 20,
  ZovCommandTypeEnumSameFile = 21,
  ZovCommandTypeGetFileSize = 22,
  ZovCommandTypeInitHttpClient = 23,
  ZovCommandTypeGetHttpObjectProp = 24,
  ZovCommandTypeKvAccountInfo = 26,
  ZovCommandTypeGetMetadata = 27,
  ZovCommandTypeClearCacheForDatabase = 28,
  ZovCommandTypeEndTruncateLogFile = 29,
  ZovCommandTypeConvertImage = 30,
  ZovCommandTypeConsoleInfoSnapshot = 31,
  ZovCommandTypeGetFolderSizeOnDisk = 32,
  ZovCommandTypeGetFileSizeOnDisk = 33,
  ZovCommandTypeReleaseKeptListings = 34,
};

// The database construction commands (the registered folders change or the database is rebuilt).
inline bool ZovIsDatabaseConstructionType(std::int32_t type) {
  return type == ZovCommandTypeChangeRegistFolder || type == ZovCommandTypeReconstructDB;
}
inline bool ZovIsFolderUpdateType(std::int32_t type) {
  return type >= ZovCommandTypeUpdateFolder && type <= ZovCommandTypeUpdateFolderMountedDrive;
}

// Set while the console's cancel or pause request is handled: every command that starts then
// ends with 0xE403, and the folder scans stop at their next test.
extern std::atomic<bool> ZovInterruptionFlag;

// The waiting caller's keep-alive, called once per elapsed slice of a wait.
class IZofKeepAliveCallback {
 public:
  virtual ~IZofKeepAliveCallback() = default;
  virtual void KeepAlive() = 0;
};

class ZovCommand;
using ZovCommandPtr = XpSharedPtr<ZovCommand>;

// How a running command reports to the one that runs it (the executor).
class IZovCommandCallback {
 public:
  virtual ~IZovCommandCallback() = default;
  virtual void OnCommandStarted(ZovCommand* command) = 0;
  virtual void OnCommandProgress(ZovCommand* command, const XpString& text, std::int32_t value) = 0;
  virtual void OnCommandEnded(ZovCommand* command, XpResult result) = 0;
};

// The executor's listeners (the application object, the event-log dialog).
class IZovCommandExecutorCallback {
 public:
  virtual ~IZovCommandExecutorCallback() = default;
  virtual void OnCommandStarted(ZovCommand* command) = 0;
  virtual void OnCommandProgress(ZovCommand* command, const XpString& text, std::int32_t value) = 0;
  virtual void OnCommandEnded(ZovCommand* command, XpResult result) = 0;
};

// How long a waiter waits between two keep-alives.
constexpr std::chrono::milliseconds kZovKeepAliveSlice{5000};

// One piece of database or file work, run once on the executor's thread. Inputs come through the
// constructor, outputs are read after completion. Held by XpSharedPtr.
class ZovCommand : public IZofAborter {
 public:
  ZovCommand() = default;
  ~ZovCommand() override = default;
  ZovCommand(const ZovCommand&) = delete;
  ZovCommand& operator=(const ZovCommand&) = delete;

  // The interruption flag or the command's own aborted flag.
  bool IsAborted() override;
  virtual std::int32_t GetType() = 0;
  virtual XpResult Execute(IZovCommandCallback& callback) = 0;
  // Called once after Execute (or instead of it), whatever the result.
  virtual void ReleaseResources() {}

  // Reports start and end to the callback; an aborted command ends with 0xE403 without Execute.
  XpResult Run(IZovCommandCallback& callback);
  XpResult GetResult();
  // Cancels the command: it is not done again.
  void Abort();
  // A console request overtakes the command: it stops as Abort makes it, but once the stop takes
  // effect and is not deferred (see DeferStopUntil); what it leaves undone is done again
  // (MakeRedo). A command cancelled already stays cancelled; one whose run ended is left alone.
  void StopForRequest();
  // A request asked the command to stop.
  bool IsStopRequested();
  // Asked while the running command waits for another program's lock on the database (its
  // thread): true gives the wait up. A request's stop takes effect at once then, deferred or not:
  // the wait stores nothing, and may last as long as the other program likes.
  bool GivesWayAtLockWait();
  // A request's stop took effect at a lock wait: the run ended waiting for another program, not
  // short of time.
  bool GaveWayAtLockWait();
  // Cancelled by Abort (or Discard), as opposed to stopped for a request or interrupted.
  bool IsCancelled();
  // A request's stop takes effect only once the clock (milliseconds) reaches the time given, or
  // when the command waits for a database lock. Set before the command runs.
  void DeferStopUntil(std::function<std::int64_t()> clock, std::int64_t until);
  // After a run that a request or the interruption flag stopped (worker thread): a command that
  // does what this run left undone, or null when there is nothing to do again.
  virtual ZovCommandPtr MakeRedo() { return ZovCommandPtr(); }
  // Takes the work of another redo into this one, so that both cost one run; false when it
  // cannot (both not yet posted).
  virtual bool AbsorbRedo(ZovCommand& other) {
    static_cast<void>(other);
    return false;
  }
  // The run stored part of its work for good (a stopped redo that did not is given more time).
  virtual bool MadeProgress() { return false; }
  // Neither aborted nor interrupted, and its end not yet reported.
  bool IsPending();
  // Its end reported to the callback (or discarded); its resources may not be released yet.
  bool HasEnded();
  bool IsDone();
  // Waits until done, calling the keep-alive (when not null) after every slice that passes.
  void WaitForCompletion(IZofKeepAliveCallback* keepAlive, std::chrono::milliseconds slice = kZovKeepAliveSlice);
  // Ends a command that will never run with 0xE403 and releases its waiter.
  void Discard();

 private:
  void SetDone();

  XpCriticalSection lock_;
  XpResult result_ = XP_S_OK;
  bool aborted_ = false;
  bool stopRequested_ = false;
  bool gaveWayAtLockWait_ = false;
  std::function<std::int64_t()> deferClock_;
  std::int64_t deferUntil_ = 0;
  bool ended_ = false;
  // The done event; a condition variable so that waits can be sliced finer than a second.
  std::mutex doneLock_;
  std::condition_variable doneEvent_;
  bool done_ = false;
};
