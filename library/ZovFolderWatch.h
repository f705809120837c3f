#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "XpLock.h"
#include "XpPath.h"
#include "XpVolumeWatchDog.h"
#include "ZovFileOperations.h"
#include "ZovPathVector.h"

// What a folder watcher tells: one call per change of an item (a file or a folder) of its tree.
class IZovFileSystemEventHandler {
 public:
  virtual ~IZovFileSystemEventHandler() = default;
  virtual void OnChanged(const XpPath& item) = 0;
  virtual void OnCreated(const XpPath& item) = 0;
  virtual void OnDeleted(const XpPath& item) = 0;
  virtual void OnRenamed(const XpPath& oldItem, const XpPath& newItem) = 0;
};

// The application's folder watching as the path converter, the file operations and the scan
// reach it. Volume callbacks take the volume's mount point.
class IZovFolderWatchManager : public IXpVolumeWatchDogCallback, public IZovFolderWatchExclusion {
 public:
  virtual bool StartWatching() = 0;
  virtual void StopWatching() = 0;
  virtual bool IsRunning() = 0;
  // Folders the program writes into: their changes are ignored and the scan leaves them alone.
  virtual IZovFolderCollection& GetExcludedFolders() = 0;
  // A folder update ended (command thread): the folders whose changes the database failed to
  // store, none after a success.
  virtual void OnFolderUpdateEnded(const ZovPathVector& failed) { static_cast<void>(failed); }
  // An update read files of these folders in the second they were last written (command thread):
  // they may change again without raising an event, so the folders are updated again later.
  virtual void OnFilesReadTooSoon(const ZovFolderList& folders) { static_cast<void>(folders); }
};

class IZovEventDispatcher;

// The inotify calls a watcher makes, so that tests can lose events or run out of watches; an
// empty member makes the system call.
struct ZovInotifyCalls {
  std::function<int(int fd, const char* path, std::uint32_t mask)> addWatch;  // as inotify_add_watch
  std::function<ssize_t(int fd, char* buffer, std::size_t size)> read;        // as read
};

// Watches one folder tree with inotify on a thread of its own: one watch per folder, added as
// folders appear; a move is paired by its cookie. It ends when stopped, when its folder's file
// system is unmounted, when the folder cannot be opened, or when the folder itself vanished
// (then a partial update for it is posted).
//
// Every write to a file is told (a file written slowly is told until its last write).
//
// After lost events (a queue overflow) the tree is walked again, so that folders made meanwhile
// get their watch. Folders left without a watch because the user's watch limit is reached are
// tried again on later walks; meanwhile the watcher counts as short of watches and its whole
// folder is recorded as changed when that starts and when it ends.
class ZovFolderWatcher {
 public:
  // onFolderGone: told once when the folder itself vanished from a present volume.
  ZovFolderWatcher(const XpPath& folder, IZovFileSystemEventHandler& handler,
                   std::function<void(const XpPath&)> onFolderGone, ZovInotifyCalls calls = {});
  // Stops the thread and waits for it.
  ~ZovFolderWatcher();
  ZovFolderWatcher(const ZovFolderWatcher&) = delete;
  ZovFolderWatcher& operator=(const ZovFolderWatcher&) = delete;

  bool Start();
  const XpPath& GetFolder() const { return folder_; }
  bool IsThreadRunning() const { return running_.load(); }
  // The tree is watched (every folder present at the start has its watch).
  bool IsWatching() const { return watching_.load(); }
  // Folders of the tree that have no watch because the watch limit was reached.
  std::size_t GetUnwatchedFolderCount() const { return unwatchedCount_.load(); }
  // Those folders themselves (any thread).
  std::vector<std::string> GetUnwatchedFolders() const;
  // Folders of the tree as last seen, with a watch or without.
  std::size_t GetFolderCount() const { return folderCount_.load(); }
  // Hands one read of inotify events to the handler (watcher thread).
  void Dispatch(const char* buffer, std::size_t length);

 private:
  void Run();
  bool OpenFolder();
  void AddTree(const std::string& folder);
  // Walks the whole tree again: every folder gets its watch, watches of folders no longer in
  // the tree go, and the folder of each watch is as found now.
  void Rewatch();
  // Publishes the counts; a change between short of watches and not records the whole tree.
  void NoteCoverage();
  // True when the folder is gone: for a folder removed from a present volume a partial update is
  // posted first.
  bool CheckFolderGone();
  XpPath ItemPath(int wd, const char* name, bool directory) const;
  void RenameWatchedTree(const std::string& from, const std::string& to);
  void ForgetWatchedTree(const std::string& folder);

  XpPath folder_;
  IZovFileSystemEventHandler& handler_;
  std::function<void(const XpPath&)> onFolderGone_;
  ZovInotifyCalls calls_;
  std::thread thread_;
  int inotify_ = -1;
  int stopEvent_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<bool> watching_{false};
  bool unmounted_ = false;
  bool rootGone_ = false;
  int rootWatch_ = -1;
  std::map<int, std::string> watches_;  // watch descriptor -> folder (thread only)
  mutable std::mutex unwatchedLock_;
  std::set<std::string> unwatched_;  // folders refused a watch for the limit (changed by the thread only)
  bool short_ = false;               // unwatched_ was not empty when last noted
  std::atomic<std::size_t> unwatchedCount_{0};
  std::atomic<std::size_t> folderCount_{0};
};

// Starts one watcher per watched folder (the homes and the QSAVEDATA folder, nested ones once),
// records the folder of every relevant change, and 3 seconds after the last change posts one
// partial update with the folders collected; a change waits at most kLongestWaitMs however long
// other changes keep coming (a file written for hours). Folders an update left holding files read
// too soon go with the next flush as folders whose marked files alone are read again. Also keeps
// the excluded-folder set.
//
// Changes in folders without a watch (the watch limit was reached) raise no event: while a
// watcher is short of watches, every flush also updates its whole folder, and the user is told
// once (log and notice) that the limit is too low. Those folders are also looked at on a timer of
// their own (the manager's clock): every kUnwatchedCheckMs their entries are listed, and the ones
// whose listing changed since the last look get a partial update.
class ZovFolderWatchManager : public IZovFolderWatchManager, public IZovFileSystemEventHandler {
 public:
  static constexpr std::uint32_t kDebounceMs = 3000;
  // The longest a recorded change waits for its update while further changes push the debounce.
  static constexpr std::uint32_t kLongestWaitMs = 30000;
  static constexpr std::uint32_t kUnwatchedCheckMs = 60000;
  // The kind of the notice (event 29) that the watch limit is too low for the library.
  static constexpr std::int32_t kWatchLimitNotice = 3;
  // Folders an update failed to store are updated again after this wait, doubled after each
  // failure up to the longest, and back to the first after an update that succeeds.
  static constexpr std::uint32_t kFirstRetryMs = 5000;
  static constexpr std::uint32_t kLongestRetryMs = 120000;
  // Receives the folders of one flush (changed ones, updated with their trees, and ones whose files
  // read too soon are read again); the default posts a partial folder update.
  using FlushSink = std::function<void(const ZovPathVector& folders, const ZovFolderList& readTooSoon)>;

  // clock: null for the steady clock.
  explicit ZovFolderWatchManager(IXpWatchClock* clock = nullptr, FlushSink sink = nullptr);
  ~ZovFolderWatchManager() override;
  ZovFolderWatchManager(const ZovFolderWatchManager&) = delete;
  ZovFolderWatchManager& operator=(const ZovFolderWatchManager&) = delete;

  // IXpVolumeWatchDogCallback: a mount point arrived or went away.
  void OnVolumeArrived(const XpString& path) override;
  void OnVolumeRemoved(const XpString& path) override;
  // Linux asks nobody before a removal; kept for the interface.
  bool OnQueryRemove(char16_t letter) override;
  void OnRemoveFailed(char16_t letter) override;

  bool StartWatching() override;
  void StopWatching() override;
  bool IsRunning() override;
  void ExcludeFolder(const XpPath& folder) override;
  void IncludeFolder(const XpPath& folder) override;
  IZovFolderCollection& GetExcludedFolders() override { return excluded_; }
  void OnFolderUpdateEnded(const ZovPathVector& failed) override;
  // Their marked files are read again kDebounceMs from now, or with a flush due earlier.
  void OnFilesReadTooSoon(const ZovFolderList& folders) override;

  // IZovFileSystemEventHandler (watcher threads).
  void OnChanged(const XpPath& item) override;
  void OnCreated(const XpPath& item) override;
  void OnDeleted(const XpPath& item) override;
  void OnRenamed(const XpPath& oldItem, const XpPath& newItem) override;

  static ZovPathVector CollectWatchedFolders();
  // Changes are recorded and not flushed yet.
  bool HasPendingChanges();
  // Watchers now held (running or not), in start order.
  std::deque<XpSharedPtr<ZovFolderWatcher>> GetWatchers();
  // Where the watch-limit notice goes; null: nowhere.
  void SetEventDispatcher(IZovEventDispatcher* dispatcher) { dispatcher_ = dispatcher; }
  // The inotify calls of the watchers started from now on.
  void SetInotifyCallsForTesting(ZovInotifyCalls calls) { calls_ = std::move(calls); }

 private:
  void FlushLoop();
  // gone: the item is known not to be there (the old end of a move).
  void RecordChange(const XpPath& item, const XpPath& folder, bool gone = false);
  // The partial update waits kDebounceMs from now, yet no longer than kLongestWaitMs from the
  // first change of its batch.
  void PushDebounce();
  // The flush comes at due or earlier.
  void FlushBy(std::uint32_t due);
  // The flush loop looks at the due time set just before.
  void WakeFlush();
  // The first change of a batch sets its deadline (under bufferLock_).
  void BeginBatch(std::uint32_t now);
  // The folders join the active buffer; a flush waits delay ms unless one is due already.
  void UpdateLater(const ZovPathVector& folders, std::uint32_t delay);
  bool StartWatcher(const XpPath& folder);
  // Removes the watchers inside the mount point and those whose thread has ended.
  void StopWatchersOnVolume(const XpString& mountPoint);
  // Starts the watched folders inside the mount point that have no running watcher.
  void WatchFoldersOnVolume(const XpString& mountPoint);
  // Adds the folders of the watchers short of watches; tells the user once (flush thread).
  void CoverUnwatchedFolders(ZovPathVector& flushed);
  // A watcher that runs lacks watches.
  bool IsShortOfWatches();
  // Notes the listings of the folders without a watch; with update set, those whose listing
  // changed since the last look get a partial update (flush thread).
  void CheckUnwatchedFolders(bool update);

  std::unique_ptr<IXpWatchClock> ownClock_;
  IXpWatchClock* clock_;
  FlushSink sink_;
  ZovPathVector buffers_[2];
  int active_ = 0;
  XpCriticalSection bufferLock_;
  std::mutex watchersLock_;
  std::deque<XpSharedPtr<ZovFolderWatcher>> watchers_;
  ZovPathVectorLock excluded_;
  std::thread thread_;
  // Debounce state, read by the flush loop's wait under the clock's lock.
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<std::uint32_t> due_{0};
  std::atomic<std::uint64_t> arms_{0};
  std::atomic<IZovEventDispatcher*> dispatcher_{nullptr};
  ZovInotifyCalls calls_;
  bool watchLimitTold_ = false;  // flush thread
  // The last file recorded, so that its next writes only push the debounce (under bufferLock_).
  XpString lastItem_;
  // Folders whose files read too soon are read again with the next flush (under bufferLock_).
  ZovFolderList readTooSoon_;
  // The batch of changes to flush has begun, and the latest its flush may come (under bufferLock_).
  bool batchBegun_ = false;
  std::uint32_t batchDeadline_ = 0;
  // Listing digest of each folder without a watch, as last looked at (flush thread).
  std::map<std::string, std::uint64_t> unwatchedDigests_;
  std::uint32_t retryDelay_ = kFirstRetryMs;  // buffer lock
};
