#include "ZovFolderWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "ScanTestSupport.h"
#include "WatchTestDoubles.h"
#include "XpFileUtil.h"
#include "XpMountTable.h"
#include "XpTempLog.h"
#include "ZovEventDispatcher.h"
#include "ZovFolderUpdateCommands.h"

namespace {

class ZovFolderWatchTest : public ::testing::Test {
 protected:
  ZovFolderWatchTest()
      : manager_(&clock_, [this](const ZovPathVector& folders, const ZovFolderList& readTooSoon) {
          std::lock_guard<std::mutex> guard(lock_);
          const auto relative = [&](const auto& paths) {
            std::vector<std::string> flushed;
            for (const XpPath& folder : paths) flushed.push_back(app_.Relative(XpPathToNative(folder.GetString())));
            return flushed;
          };
          flushes_.push_back(relative(folders));
          readTooSoonFlushes_.push_back(relative(readTooSoon));
        }) {}
  ~ZovFolderWatchTest() override { manager_.StopWatching(); }

  void Start() {
    ASSERT_TRUE(manager_.StartWatching());
    ASSERT_TRUE(WaitUntil([&] {
      auto watchers = manager_.GetWatchers();
      for (const auto& watcher : watchers) {
        if (!watcher->IsWatching()) return false;
      }
      return !watchers.empty();
    }));
  }
  // Waits for the changes to be recorded, then lets the debounce run out.
  std::vector<std::vector<std::string>> Settle() {
    EXPECT_TRUE(WaitUntil([&] { return manager_.HasPendingChanges(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // late events of the same burst
    EXPECT_TRUE(clock_.WaitIdle(1));
    clock_.Advance(ZovFolderWatchManager::kDebounceMs - 1);
    EXPECT_TRUE(clock_.WaitIdle(1));
    EXPECT_TRUE(Flushes().empty());
    clock_.Advance(1);
    EXPECT_TRUE(WaitUntil([&] { return !Flushes().empty(); }));
    auto flushed = Flushes();
    for (auto& folders : flushed) std::sort(folders.begin(), folders.end());
    std::lock_guard<std::mutex> guard(lock_);
    flushes_.clear();
    return flushed;
  }
  using Flushed = std::vector<std::vector<std::string>>;
  // The clock runs ms on: nothing is flushed before, then the flushes so far (the changed folders,
  // and the folders whose files read too soon are read again).
  std::pair<Flushed, Flushed> FlushAfter(std::uint32_t ms) {
    EXPECT_TRUE(clock_.WaitIdle(1));
    clock_.Advance(ms - 1);
    EXPECT_TRUE(clock_.WaitIdle(1));
    EXPECT_TRUE(Flushes().empty());
    clock_.Advance(1);
    EXPECT_TRUE(clock_.WaitIdle(1));
    std::lock_guard<std::mutex> guard(lock_);
    return {flushes_, readTooSoonFlushes_};
  }
  std::vector<std::vector<std::string>> Flushes() {
    std::lock_guard<std::mutex> guard(lock_);
    return flushes_;
  }

  ScanTestApplication app_;
  FakeWatchClock clock_;
  std::mutex lock_;
  std::vector<std::vector<std::string>> flushes_;
  // The folders of each flush whose files read too soon are read again alone.
  std::vector<std::vector<std::string>> readTooSoonFlushes_;
  ZovFolderWatchManager manager_;
};

TEST_F(ZovFolderWatchTest, ABurstOfChangesBecomesOnePartialUpdateThreeSecondsAfterTheLast) {
  fs::create_directories(app_.photos / "Inner");
  fs::create_directories(app_.music / "Album");
  Start();
  EXPECT_EQ(4u, manager_.GetWatchers().size());
  for (int i = 0; i < 50; ++i) WriteBytes(app_.music / "Album" / ("song" + std::to_string(i) + ".mp3"), "x");
  WriteBytes(app_.photos / "Inner" / "p.jpg", "x");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music/Album", "Pictures/Inner"}}), Settle());
}

// A song written slowly: every write pushes the update, which comes 3 seconds after the last one.
TEST_F(ZovFolderWatchTest, EveryWriteToAFilePushesTheUpdateUntilThreeSecondsAfterTheLast) {
  fs::create_directories(app_.music / "Album");
  // The writes the watcher read, and the clock's wakes just before it told them.
  std::atomic<int> writes{0};
  std::atomic<std::uint64_t> wakesBefore{0};
  ZovInotifyCalls calls;
  calls.read = [&](int fd, char* buffer, std::size_t size) -> ssize_t {
    const ssize_t got = ::read(fd, buffer, size);
    for (ssize_t at = 0; got > 0 && at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      if ((event.mask & IN_MODIFY) && event.len && std::strcmp(buffer + at + sizeof event, "slow.mp3") == 0) {
        wakesBefore = clock_.Wakes();
        ++writes;
      }
      at += sizeof event + event.len;
    }
    return got;
  };
  manager_.SetInotifyCallsForTesting(calls);
  Start();
  const int fd = open((app_.music / "Album" / "slow.mp3").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_LE(0, fd);
  const char bytes[64] = {};
  // One write, and the wait until the manager was told of it.
  const auto writeAndWait = [&] {
    const int before = writes;
    ASSERT_EQ(static_cast<ssize_t>(sizeof bytes), write(fd, bytes, sizeof bytes));
    ASSERT_TRUE(WaitUntil([&] { return writes > before; }));
    ASSERT_TRUE(clock_.WaitIdle(1, wakesBefore + 1));
  };
  ASSERT_NO_FATAL_FAILURE(writeAndWait());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    clock_.Advance(ZovFolderWatchManager::kDebounceMs - 1);
    ASSERT_TRUE(clock_.WaitIdle(1));
    EXPECT_TRUE(Flushes().empty());
    ASSERT_NO_FATAL_FAILURE(writeAndWait());
  }
  clock_.Advance(ZovFolderWatchManager::kDebounceMs - 1);
  ASSERT_TRUE(clock_.WaitIdle(1));
  EXPECT_TRUE(Flushes().empty());
  clock_.Advance(1);
  ASSERT_TRUE(clock_.WaitIdle(1));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music/Album"}}), Flushes());
  EXPECT_EQ(0, close(fd));
}

// A download written for minutes pushes the debounce with every write: a photo added meanwhile,
// and the download's folder itself, still reach the database within the longest wait of the first
// change of their batch, and so on for as long as the download goes.
TEST_F(ZovFolderWatchTest, ChangesWaitNoLongerThanTheLongestWaitWhileAnotherFileIsWrittenOnAndOn) {
  Start();
  const XpPath download = File(app_.music / "Album" / "download.mp3");
  const XpPath photo = File(app_.photos / "new.jpg");
  constexpr std::uint32_t step = ZovFolderWatchManager::kDebounceMs - 1;
  const std::vector<std::vector<std::string>> expected[] = {{{"Music/Album", "Pictures"}}, {{"Music/Album"}}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The batch's first change: a write of the download.
    manager_.OnChanged(download);
    ASSERT_TRUE(clock_.WaitIdle(1));
    std::uint32_t elapsed = 0;
    for (int write = 1; elapsed + step < ZovFolderWatchManager::kLongestWaitMs; ++write) {
      clock_.Advance(step);
      elapsed += step;
      ASSERT_TRUE(clock_.WaitIdle(1));
      ASSERT_TRUE(Flushes().empty()) << elapsed;
      manager_.OnChanged(download);
      if (round == 0 && write == 3) manager_.OnCreated(photo);
      ASSERT_TRUE(clock_.WaitIdle(1));
    }
    clock_.Advance(ZovFolderWatchManager::kLongestWaitMs - 1 - elapsed);
    ASSERT_TRUE(clock_.WaitIdle(1));
    EXPECT_TRUE(Flushes().empty());
    clock_.Advance(1);
    ASSERT_TRUE(clock_.WaitIdle(1));
    auto flushed = Flushes();
    for (auto& folders : flushed) std::sort(folders.begin(), folders.end());
    EXPECT_EQ(expected[round], flushed);
    std::lock_guard<std::mutex> guard(lock_);
    flushes_.clear();
  }
}

// Folders an update left holding files read too soon go with the next flush apart from the
// changed folders, a folder and one inside it each on its own: only their marked files are read
// again.
TEST_F(ZovFolderWatchTest, FoldersWithFilesReadTooSoonGoWithTheNextFlushApartFromTheChangedOnes) {
  Start();
  ZovFolderList marked;
  marked.Add(Folder(app_.photos / "2020"));
  marked.Add(Folder(app_.photos));
  manager_.OnFilesReadTooSoon(marked);
  ASSERT_TRUE(clock_.WaitIdle(1));
  EXPECT_TRUE(manager_.HasPendingChanges());
  clock_.Advance(ZovFolderWatchManager::kDebounceMs - 1);
  ASSERT_TRUE(clock_.WaitIdle(1));
  EXPECT_TRUE(Flushes().empty());
  // A change meanwhile pushes the flush, and both go with it.
  manager_.OnChanged(File(app_.music / "Album" / "song.mp3"));
  EXPECT_EQ(std::make_pair(Flushed{{"Music/Album"}}, Flushed{{"Pictures/2020", "Pictures"}}),
            FlushAfter(ZovFolderWatchManager::kDebounceMs));
}

// A rebuild reports before the watching starts: what it told is flushed once the watching runs.
TEST_F(ZovFolderWatchTest, WhatAScanToldBeforeTheWatchingStartedIsFlushedOnceItRuns) {
  ZovFolderList marked;
  marked.Add(Folder(app_.photos));
  manager_.OnFilesReadTooSoon(marked);
  ZovPathVector failed;
  failed.Add(Folder(app_.music));
  manager_.OnFolderUpdateEnded(failed);
  Start();
  EXPECT_EQ(std::make_pair(Flushed{{"Music"}}, Flushed{{"Pictures"}}), FlushAfter(ZovFolderWatchManager::kDebounceMs));
}

// touch -m: the kernel tells a change of the write time alone as a write.
TEST_F(ZovFolderWatchTest, AChangeOfAFilesTimeAloneIsRecorded) {
  WriteBytes(app_.music / "Album" / "song.mp3", "x");
  Start();
  const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 86400, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (app_.music / "Album" / "song.mp3").c_str(), times, 0));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music/Album"}}), Settle());
}

// An update the database did not store is flushed again on its own, later each time the database
// fails again, and soon again once an update went through.
TEST_F(ZovFolderWatchTest, FoldersAnUpdateFailedToStoreAreFlushedAgainAfterAWaitThatGrowsUntilOneSucceeds) {
  Start();
  ZovPathVector album;
  album.Add(Folder(app_.music / "Album"));
  constexpr std::uint32_t first = ZovFolderWatchManager::kFirstRetryMs;
  constexpr std::uint32_t longest = ZovFolderWatchManager::kLongestRetryMs;
  // The wait before the flush, 0 for an update that succeeded.
  const std::uint32_t waits[] = {first, 2 * first, 4 * first, 8 * first, 16 * first, longest, longest, 0, first};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    if (waits[i] == 0) {
      manager_.OnFolderUpdateEnded(ZovPathVector());
      continue;
    }
    manager_.OnFolderUpdateEnded(album);
    ASSERT_TRUE(clock_.WaitIdle(1)) << i;
    clock_.Advance(waits[i] - 1);
    ASSERT_TRUE(clock_.WaitIdle(1)) << i;
    EXPECT_TRUE(Flushes().empty()) << i;
    clock_.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return !Flushes().empty(); })) << i;
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music/Album"}}), Flushes()) << i;
    std::lock_guard<std::mutex> guard(lock_);
    flushes_.clear();
  }
}

TEST_F(ZovFolderWatchTest, UnknownKindsAreIgnoredWhileDeletionsAndFilesWithoutExtensionCount) {
  WriteBytes(app_.music / "A" / "notes.txt", "x");
  WriteBytes(app_.music / "B" / "gone.mp3", "x");
  fs::create_directories(app_.music / "C");
  Start();
  WriteBytes(app_.music / "A" / "notes.txt", "changed");
  WriteBytes(app_.music / "C" / "README", "x");
  fs::remove(app_.music / "B" / "gone.mp3");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music/B", "Music/C"}}), Settle());
}

TEST_F(ZovFolderWatchTest, AMoveRecordsTheFolderItLeftAndTheFolderItReached) {
  WriteBytes(app_.music / "A" / "x.mp3", "x");
  fs::create_directories(app_.music / "B");
  Start();
  fs::rename(app_.music / "A" / "x.mp3", app_.music / "B" / "x.mp3");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music/A", "Music/B"}}), Settle());
}

TEST_F(ZovFolderWatchTest, LongPathsAreKeptWhole) {
  const fs::path deep = app_.music / std::string(200, 'a') / std::string(200, 'b');
  fs::create_directories(deep);
  Start();
  WriteBytes(deep / "x.mp3", "x");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{app_.Relative(deep.string())}}), Settle());
}

// Folder names that are not UTF-8 (Latin-1 here), one there before the watching starts and one made
// while it runs: both are watched, and their changes name them by the bytes they have.
TEST_F(ZovFolderWatchTest, FoldersWhoseNamesAreNotUtf8AreWatchedAndTheirChangesNameThem) {
  const std::string before = "Caf\xE9", made = "D\xE9j\xE0 vu";
  fs::create_directories(app_.music / before);
  Start();
  fs::create_directories(app_.music / made);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music"}}), Settle());
  WriteBytes(app_.music / before / "a.mp3", "x");
  WriteBytes(app_.music / made / "b.mp3", "x");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music/" + before, "Music/" + made}}), Settle());
}

TEST_F(ZovFolderWatchTest, ExcludedFoldersAreNotRecordedAndAVanishedHomeIsUpdatedAtOnce) {
  fs::create_directories(app_.music / "Busy" / "Deeper");
  Start();
  manager_.ExcludeFolder(Folder(app_.music / "Busy"));
  EXPECT_TRUE(manager_.GetExcludedFolders().Contains(Folder(app_.music / "Busy" / "Deeper")));
  WriteBytes(app_.music / "Busy" / "Deeper" / "x.mp3", "x");
  WriteBytes(app_.videos / "v.mp4", "x");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Videos"}}), Settle());
  manager_.IncludeFolder(Folder(app_.music / "Busy"));
  EXPECT_FALSE(manager_.GetExcludedFolders().Contains(Folder(app_.music / "Busy")));

  fs::remove_all(app_.videos);
  ASSERT_TRUE(WaitUntil([&] { return !Flushes().empty(); }));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Videos"}}), Flushes());
}

TEST_F(ZovFolderWatchTest, AnOverflowedQueueRecordsTheWatchedRoot) {
  struct Recorder : IZovFileSystemEventHandler {
    void OnChanged(const XpPath& item) override { changed.push_back(item); }
    void OnCreated(const XpPath&) override {}
    void OnDeleted(const XpPath&) override {}
    void OnRenamed(const XpPath&, const XpPath&) override {}
    std::vector<XpPath> changed;
  } recorder;
  ZovFolderWatcher watcher(Folder(app_.music), recorder, nullptr);
  inotify_event event{};
  event.wd = -1;
  event.mask = IN_Q_OVERFLOW;
  char buffer[sizeof event];
  std::memcpy(buffer, &event, sizeof event);
  watcher.Dispatch(buffer, sizeof buffer);
  ASSERT_EQ(1u, recorder.changed.size());
  EXPECT_EQ(XP_PATH_KIND_DIRECTORY, recorder.changed[0].GetKind());
  EXPECT_EQ(app_.music.string(), recorder.changed[0].GetString().ToUtf8());
  // The manager records a changed folder itself.
  Start();
  manager_.OnChanged(Folder(app_.music));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music"}}), Settle());
}

// The kernel's queue overflows while a folder with songs is made behind the watcher: what was
// queued is lost and only the overflow is read. The new folder is watched all the same.
TEST_F(ZovFolderWatchTest, AFolderMadeWhileEventsWereLostIsWatchedAfterTheOverflow) {
  WriteBytes(app_.music / "Old" / "a.mp3", "x");
  const fs::path album = app_.music / "Flood 1" / "Album";
  std::atomic<bool> flooded{false};
  ZovInotifyCalls calls;
  calls.read = [&](int fd, char* buffer, std::size_t size) -> ssize_t {
    const ssize_t got = ::read(fd, buffer, size);
    if (got <= 0 || flooded.exchange(true)) return got;
    WriteBytes(album / "01.mp3", "x");
    WriteBytes(album / "02.mp3", "x");
    char lost[4096];
    while (::read(fd, lost, sizeof lost) > 0) {
    }
    inotify_event overflow{};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    std::memcpy(buffer, &overflow, sizeof overflow);
    return sizeof overflow;
  };
  manager_.SetInotifyCallsForTesting(calls);
  Start();
  ASSERT_EQ(0, utimensat(AT_FDCWD, (app_.music / "Old" / "a.mp3").c_str(), nullptr, 0));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music"}}), Settle());
  ASSERT_TRUE(flooded);
  WriteBytes(album / "03.mp3", "x");         // a song added
  WriteBytes(album / "01.mp3", "retagged");  // and one changed in place
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music/Flood 1/Album"}}), Settle());
}

// The user's watch limit leaves the music folder's subfolders without a watch: their changes
// raise no event, so every flush updates the whole music folder, and the user is told once.
TEST_F(ZovFolderWatchTest, FoldersLeftWithoutAWatchAreUpdatedWithTheirHomeAndTheUserIsToldOnce) {
  for (const char* name : {"A", "B", "C"}) WriteBytes(app_.music / name / "song.mp3", "x");
  std::mutex lock;
  std::set<int> musicWatches;
  ZovInotifyCalls calls;
  // The music tree gets one watch, its first (the music folder's own).
  calls.addWatch = [&](int fd, const char* path, std::uint32_t mask) {
    const int wd = inotify_add_watch(fd, path, mask);
    if (wd < 0 || std::string(path).rfind(app_.music.string(), 0) != 0) return wd;
    std::lock_guard<std::mutex> guard(lock);
    if (musicWatches.empty() || musicWatches.count(wd)) {
      musicWatches.insert(wd);
      return wd;
    }
    inotify_rm_watch(fd, wd);
    errno = ENOSPC;
    return -1;
  };
  struct NoticeLog : IZovEventHandler, IZofLoggerCallback {
    std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
      const auto* notice = dynamic_cast<const ZovShowNotificationEventArgs*>(args);
      std::lock_guard<std::mutex> guard(lock);
      if (code == ZovEventId::ShowNotification && notice) notices.emplace_back(notice->kind, notice->text.ToUtf8());
      return 0;
    }
    void OnLogMessage(std::unique_ptr<XpString> message) override {
      std::lock_guard<std::mutex> guard(lock);
      if (message->ToUtf8().find("max_user_watches") != std::string::npos) ++logLines;
    }
    std::vector<std::pair<std::int32_t, std::string>> Notices() {
      std::lock_guard<std::mutex> guard(lock);
      return notices;
    }
    std::mutex lock;
    std::vector<std::pair<std::int32_t, std::string>> notices;
    int logLines = 0;
  } told;
  ZovEventDispatcher dispatcher;
  dispatcher.AddHandler(&told);
  XpTempLog::SetListener(&told);
  manager_.SetEventDispatcher(&dispatcher);
  manager_.SetInotifyCallsForTesting(calls);
  Start();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music"}}), Settle());
  auto notices = told.Notices();
  ASSERT_EQ(1u, notices.size());
  EXPECT_EQ(ZovFolderWatchManager::kWatchLimitNotice, notices[0].first);
  // Music with A, B and C, the photo and video homes and the QSAVEDATA folder.
  EXPECT_NE(std::string::npos, notices[0].second.find("fs.inotify.max_user_watches is too low for the library's 7 "
                                                      "folders"))
      << notices[0].second;

  WriteBytes(app_.music / "A" / "song.mp3", "retagged");
  WriteBytes(app_.music / "C" / "new.mp3", "x");
  WriteBytes(app_.videos / "v.mp4", "x");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music", "Videos"}}), Settle());
  EXPECT_EQ(1u, told.Notices().size());
  manager_.StopWatching();
  XpTempLog::SetListener(nullptr);
  EXPECT_EQ(1, told.logLines);
}

// A folder without a watch, a change in it and nothing else: its timer brings the change in.
TEST_F(ZovFolderWatchTest, AChangeInAFolderWithoutAWatchArrivesWhenItsTimerFires) {
  WriteBytes(app_.music / "A" / "song.mp3", "x");
  WriteBytes(app_.music / "A" / "old.mp3", "old");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  ZovInotifyCalls calls;
  // Every music folder but the music folder itself is refused a watch.
  calls.addWatch = [&](int fd, const char* path, std::uint32_t mask) {
    if (std::string(path).rfind(app_.music.string() + "/", 0) == 0) {
      errno = ENOSPC;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  };
  manager_.SetInotifyCallsForTesting(calls);
  Start();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music"}}), Settle());

  WriteBytes(app_.music / "A" / "new.mp3", "new");     // a song added
  WriteBytes(app_.music / "A" / "song.mp3", "retag");  // one changed in place
  fs::remove(app_.music / "A" / "old.mp3");            // one deleted
  // The timer started when the manager first saw the watcher short: at its start or at the flush.
  clock_.Advance(ZovFolderWatchManager::kUnwatchedCheckMs - ZovFolderWatchManager::kDebounceMs - 1);
  ASSERT_TRUE(clock_.WaitIdle(1));
  EXPECT_TRUE(Flushes().empty());
  clock_.Advance(ZovFolderWatchManager::kDebounceMs + 1);
  ASSERT_TRUE(clock_.WaitIdle(1));
  ASSERT_EQ((std::vector<std::vector<std::string>>{{"Music/A"}}), Flushes());
  auto* partial = new ZovCommandUpdateFolderPartial();
  partial->AddPath(Folder(app_.music / "A"));
  ASSERT_EQ(XP_S_OK, app_.Run(partial));
  EXPECT_EQ("Music/A/new.mp3|3\nMusic/A/song.mp3|5",
            app_.Relative(app_.Sql("SELECT path, size FROM sources WHERE path LIKE '%.mp3' ORDER BY path")));

  // Nothing changed: the next look posts nothing.
  clock_.Advance(ZovFolderWatchManager::kUnwatchedCheckMs);
  ASSERT_TRUE(clock_.WaitIdle(1));
  EXPECT_EQ(1u, Flushes().size());
}

// A home that cannot be looked at for a moment (a drive that fails, a share that times out) is not
// gone: its watcher goes on. A link made in it whose target does not answer may lead to a folder:
// it is recorded, whatever its name.
TEST_F(ZovFolderWatchTest, AHomeThatCannotBeLookedAtForAMomentIsStillWatchedAndALinkIntoTheUnknownIsRecorded) {
  WriteBytes(app_.music / "A" / "song.mp3", "x");
  const fs::path box = app_.root / "Elsewhere" / "Box";
  fs::create_directories(box);
  Start();
  std::atomic<int> looks{0};
  const std::string home = app_.music.string();
  const std::string elsewhere = box.parent_path().string();
  XpSetPathFaultForTesting([&](const std::string& path) {
    if (path == home) {
      ++looks;
      return EIO;
    }
    return path.compare(0, elsewhere.size(), elsewhere) == 0 ? EIO : 0;
  });
  struct Disarm {
    ~Disarm() { XpSetPathFaultForTesting(nullptr); }
  } disarm;
  // The watcher looks at its home after a quiet spell.
  ASSERT_TRUE(WaitUntil([&] { return looks.load() > 0; }));
  fs::create_directory_symlink(box, app_.music / "Old.bak");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music"}}), Settle());
  WriteBytes(app_.music / "A" / "new.mp3", "x");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"Music/A"}}), Settle());
}

// A home on a tmpfs: unmounting it ends its watcher and leaves its rows alone; mounting it again
// starts the watcher again.
TEST_F(ZovFolderWatchTest, AnUnmountedVolumeEndsItsWatcherAndItsArrivalStartsItAgain) {
  const fs::path volume = app_.root / "vol";
  fs::create_directories(volume);
  // The mount table the program sees is the test's own: mounts other programs make meanwhile are
  // not in it. The volume is really mounted too, for the watcher's kernel events.
  std::atomic<bool> mounted{false};
  XpSetMountTableSourceForTesting([&] {
    std::string table = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
    if (mounted) table += "2 1 0:99 / " + volume.string() + " rw - tmpfs tmpfs rw\n";
    return table;
  });
  struct Restore {
    ~Restore() { XpSetMountTableSourceForTesting(nullptr); }
  } restore;
  if (mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
  mounted = true;
  const fs::path videos = volume / "Videos";
  WriteBytes(videos / "v.mp4", "not really a video");
  app_.configuration_.SetVideoHomePath(Folder(videos));
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_NE(std::string::npos, app_.SourcePaths().find("vol/Videos/v.mp4"));
  Start();
  auto videoWatcher = [&]() -> XpSharedPtr<ZovFolderWatcher> {
    for (const auto& watcher : manager_.GetWatchers()) {
      if (watcher->GetFolder().GetString().ToUtf8() == videos.string()) return watcher;
    }
    return XpSharedPtr<ZovFolderWatcher>();
  };
  ASSERT_FALSE(videoWatcher().IsNull());
  ASSERT_EQ(0, umount2(volume.c_str(), MNT_DETACH));
  mounted = false;
  EXPECT_TRUE(WaitUntil([&] { return !videoWatcher()->IsThreadRunning(); }));
  manager_.OnVolumeRemoved(Wide(volume.string() + "/"));
  EXPECT_TRUE(videoWatcher().IsNull());
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_TRUE(Flushes().empty());

  ASSERT_EQ(0, mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m"));
  mounted = true;
  fs::create_directories(videos);
  manager_.OnVolumeArrived(Wide(volume.string() + "/"));
  ASSERT_FALSE(videoWatcher().IsNull());
  ASSERT_TRUE(WaitUntil([&] { return videoWatcher()->IsWatching(); }));
  WriteBytes(videos / "w.mp4", "x");
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"vol/Videos"}}), Settle());
  manager_.StopWatching();
  umount2(volume.c_str(), MNT_DETACH);
}

}  // namespace
