#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LibraryTestSupport.h"
#include "SQLiteDB.h"
#include "ScanTestSupport.h"
#include "XpFileUtil.h"
#include "ZovDBLockWait.h"
#include "ZovFolderUpdateCommands.h"

namespace {

// Every folder update the executor runs: the command (while it runs) and each end's result.
class UpdateLog : public IZovCommandExecutorCallback {
 public:
  void OnCommandStarted(ZovCommand* command) override {
    if (ZovIsFolderUpdateType(command->GetType())) running = command;
  }
  void OnCommandProgress(ZovCommand*, const XpString& text, std::int32_t value) override {
    if (onProgress) onProgress(text.ToUtf8());
    if (onValue) onValue(value);
  }
  void OnCommandEnded(ZovCommand* command, XpResult result) override {
    if (!ZovIsFolderUpdateType(command->GetType())) return;
    running = nullptr;
    if (onEnded) onEnded(result);
    std::lock_guard<std::mutex> hold(lock_);
    results_.push_back(result);
  }
  std::vector<XpResult> Results() {
    std::lock_guard<std::mutex> hold(lock_);
    return results_;
  }
  std::atomic<ZovCommand*> running{nullptr};
  // On the command thread: each folder the update reports, each end of a run.
  std::function<void(const std::string& folder)> onProgress;
  std::function<void(std::int32_t percent)> onValue;
  std::function<void(XpResult)> onEnded;

 private:
  std::mutex lock_;
  std::vector<XpResult> results_;
};

// What a rebuild from the disk must give again: every stored path with its kind and duration.
constexpr const char* kContentSql =
    "SELECT s.path, o.objectType, ifnull(m.duration, '') FROM sources s JOIN objects o USING (objectID) "
    "LEFT JOIN music m USING (objectID) ORDER BY s.path";
// The same with every row's size and last write, and the video each licence and caption belongs to.
constexpr const char* kStoredFactsSql =
    "SELECT s.path, o.objectType, ifnull(m.duration, ''), s.size, s.dateLastModified FROM sources s "
    "JOIN objects o USING (objectID) LEFT JOIN music m USING (objectID) ORDER BY s.path; "
    "SELECT 'licence', v.path, l.path FROM licenses x JOIN sources v ON v.objectID = x.targetObjectID "
    "JOIN sources l ON l.objectID = x.objectID ORDER BY v.path; "
    "SELECT 'caption', v.path, c.path FROM videos x JOIN sources v USING (objectID) "
    "JOIN sources c ON c.objectID = x.closedCaptionID ORDER BY v.path";
constexpr const char* kIncompleteFoldersSql =
    "FROM objects WHERE (flags & 1) = 1 AND (objectType & 0xF0000000) = 0x20000000";

// The program's homes scanned once, then changed behind its back; console requests made from
// other threads.
class Rig {
 public:
  // Without the sample files, the homes start empty.
  explicit Rig(bool withSamples = true) : samples_(MediaSamples::Get()) {
    if (!samples_.Ready()) return;
    if (withSamples) {
      samples_.CopyTo(samples_.Mp3(), app.music / "a.mp3");
      samples_.CopyTo(samples_.Mp3(), app.music / "Album" / "b.mp3");
      samples_.CopyTo(samples_.Jpeg(), app.photos / "p.jpg");
    }
    Age();
    EXPECT_EQ(XP_S_OK, app.Scan());
    app.GetCommandExecutor().AddListener(&log);
  }
  ~Rig() {
    app.Faulty().afterCommit = nullptr;
    app.Faulty().afterLink = nullptr;
    app.GetCommandExecutor().RemoveListener(&log);
  }
  bool Ready() const { return samples_.Ready(); }
  // Every file and folder at one time an hour back: a song changed in place keeps its folder's
  // time, so that only an update that marks the folders finds it.
  void Age() {
    for (const auto& entry : fs::recursive_directory_iterator(app.root)) fs::last_write_time(entry.path(), aged_);
  }
  // What the program did not see: new albums, a song changed in place, a song deleted.
  void ChangeFiles(int albums = 1) {
    for (int album = 0; album < albums; ++album) {
      const fs::path folder = app.music / ("New" + std::to_string(album));
      samples_.CopyTo(samples_.Mp3(), folder / "x.mp3");
      samples_.CopyTo(samples_.Mp3(), folder / "y.mp3");
    }
    samples_.CopyTo(samples_.LongMp3(), app.music / "Album" / "b.mp3");
    fs::remove(app.music / "a.mp3");
    Age();
  }
  std::string Content() { return app.Relative(app.Sql(kContentSql)); }
  // The database as the updates left it is the one a rebuild from the disk gives.
  void ExpectEqualToTheFiles() {
    const std::string live = Content();
    EXPECT_NE(std::string::npos, live.find("Music/New0/y.mp3"));
    EXPECT_EQ(std::string::npos, live.find("Music/a.mp3"));
    ExpectSameAsARebuild();
  }
  void ExpectSameAsARebuild() {
    const std::string live = Content();
    ASSERT_EQ(XP_S_OK, app.Run(new ZovCommandReconstructDB()));
    EXPECT_EQ(Content(), live);
  }
  void Copy(const fs::path& target) { samples_.CopyTo(samples_.Mp3(), target); }
  void Rewrite(const fs::path& target) { samples_.CopyTo(samples_.LongMp3(), target); }
  void CopyVideo(const fs::path& target) { samples_.CopyTo(samples_.Mp4(), target); }
  std::string IncompleteFolders() { return app.Sql(std::string("SELECT count(*) ") + kIncompleteFoldersSql); }
  // A console request, answered by the body (command thread); returns once it has reached the
  // executor and asked the update to stop.
  void Ask(
      ZovCommand& update, std::function<void()> body = [] {}) {
    std::future<XpResult> request = std::async(std::launch::async, [this, body] {
      return app.GetCommandExecutor().ExecuteAndWait(
          nullptr, ZovCommandPtr(new TestCommand(ZovCommandTypeGetNumOfElement, nullptr, [body] {
            body();
            return XP_S_OK;
          })));
    });
    {
      std::lock_guard<std::mutex> guard(requestsLock_);
      requests_.push_back(std::move(request));
    }
    EXPECT_TRUE(WaitUntil([&] { return update.IsStopRequested(); }));
  }
  // Requests asked on the command thread: called once the executor is idle, so that all have come.
  void ExpectEveryRequestAnswered() {
    std::vector<std::future<XpResult>> requests;
    {
      std::lock_guard<std::mutex> guard(requestsLock_);
      requests.swap(requests_);
    }
    for (auto& request : requests) EXPECT_EQ(XP_S_OK, request.get());
  }

 private:
  MediaSamples& samples_;
  const fs::file_time_type aged_ = fs::file_time_type::clock::now() - std::chrono::hours(1);

 public:
  ScanTestApplication app;
  UpdateLog log;
  // The results the log held once the library was first stored.
  std::size_t scans = 0;

 private:
  std::mutex requestsLock_;
  std::vector<std::future<XpResult>> requests_;
};

// A full update, or a partial one of the folders given (as the folder watching hands them on).
ZovCommandUpdateFolder* FullOrPartialUpdate(bool full, const std::vector<fs::path>& folders) {
  if (full) return new ZovCommandUpdateFolder(true);
  auto* partial = new ZovCommandUpdateFolderPartial();
  for (const fs::path& folder : folders) partial->AddPath(Folder(folder));
  return partial;
}

// The clock of an update and its redos an hour ahead: the folders the test has just written look
// as if their last change lay long before they were listed, so that a kept listing is trusted for
// as long as they do not change.
void ClockAnHourAhead(ZovCommandUpdateFolder& update) {
  update.SetClockForTesting([] { return static_cast<std::int64_t>(std::time(nullptr)) + 3600; });
}

// The watcher's partial update and the connection's full update, each stopped by a console
// request while it waits behind other work or after its first commit: the work is done again once
// the request has been answered.
TEST(ZovFolderUpdateRedoTest, AnUpdateARequestStopsQueuedOrRunningIsDoneAgainAfterIt) {
  struct Case {
    bool full;
    bool running;
    XpResult stopped;
  };
  const Case cases[] = {
      {false, false, ZOV_E_COMMAND_ABORTED},
      {false, true, XP_E_ABORT},
      {true, false, ZOV_E_COMMAND_ABORTED},
      {true, true, XP_E_ABORT},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE("case " + std::to_string(index));
    Rig rig;
    if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    rig.ChangeFiles();
    ZovCommandUpdateFolder* update = FullOrPartialUpdate(c.full, {rig.app.music / "Album", rig.app.music});
    ZovCommandPtr posted(update);
    TestLatch hold;
    ZovCommandPtr before(new TestCommand(ZovCommandTypeGetElement, &hold));
    // Outlives every commit the hook sees.
    bool asked = false;
    if (!c.running) {
      ASSERT_EQ(XP_S_OK, rig.app.GetCommandExecutor().Post(before));
      ASSERT_TRUE(static_cast<TestCommand&>(*before).started.Wait());
    } else {
      rig.app.Faulty().afterCommit = [&] {
        if (!asked && rig.log.running.load() == update) {
          asked = true;
          rig.Ask(*update);
        }
      };
    }
    ASSERT_EQ(XP_S_OK, rig.app.GetCommandExecutor().Post(posted));
    if (!c.running) {
      rig.Ask(*update);
      hold.Open();
    }
    rig.app.GetCommandExecutor().WaitUntilIdle();
    rig.ExpectEveryRequestAnswered();
    rig.app.Faulty().afterCommit = nullptr;
    const std::vector<XpResult> results = rig.log.Results();
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ(c.stopped, results[0]);
    EXPECT_EQ(XP_S_OK, results[1]);
    rig.ExpectEqualToTheFiles();
  }
}

// A console that asks every 2 seconds while the connection's full update has many folders to
// add: each commit takes a second of the executor's clock, so every run is stopped after a commit
// or two; the update still ends with everything stored, and every request is answered.
TEST(ZovFolderUpdateRedoTest, AConsoleAskingEveryTwoSecondsDoesNotStopTheUpdateForEver) {
  Rig rig;
  if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
  rig.ChangeFiles(12);
  std::atomic<std::int64_t> now{0};
  std::int64_t nextRequest = 2000;  // command thread
  std::atomic<bool> pending{false};
  rig.app.GetCommandExecutor().SetClockForTesting([&] { return now.load(); });
  int asked = 0;
  rig.app.Faulty().afterCommit = [&] {
    ZovCommand* running = rig.log.running.load();
    if (!running) return;
    now += 1000;
    // The console asks 2 s after each answer.
    if (pending || now < nextRequest) return;
    pending = true;
    ++asked;
    rig.Ask(*running, [&] {
      nextRequest = now + 2000;
      pending = false;
    });
  };
  ASSERT_EQ(XP_S_OK, rig.app.GetCommandExecutor().Post(ZovCommandPtr(new ZovCommandUpdateFolder(true))));
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<XpResult> results = rig.log.Results();
    return !results.empty() && results.back() == XP_S_OK;
  }));
  rig.app.GetCommandExecutor().WaitUntilIdle();
  rig.app.Faulty().afterCommit = nullptr;
  rig.ExpectEveryRequestAnswered();
  const std::vector<XpResult> results = rig.log.Results();
  EXPECT_GE(asked, 3);
  EXPECT_GE(results.size(), 3u);
  EXPECT_EQ("", rig.app.Sql("SELECT count(*) FROM objects WHERE (flags & 1) = 1 AND (objectType & 0xF0000000) = "
                            "0x20000000") == "0"
                    ? ""
                    : "folders left incomplete");
  rig.ExpectEqualToTheFiles();
}

// Folders removed and renamed beside the one the update walks: a request that stops the walk
// there loses neither change, and a folder removed just before the walk reaches it does not stop
// the walk of the others. Both with the watcher's partial update and the connection's full one.
TEST(ZovFolderUpdateRedoTest, AFolderRemovedOrRenamedBesideTheWalkIsGoneWhateverStopsIt) {
  struct Case {
    bool full;
    // When the walk enters Artist/Kept: a request stops it, or Artist/Zed is removed.
    bool ask;
  };
  for (const Case& c : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(std::string(c.full ? "full" : "partial") + (c.ask ? ", stopped" : ", removed ahead"));
    Rig rig;
    if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path artist = rig.app.music / "Artist";
    for (const char* album : {"Gone", "Kept", "Old", "Zed"}) rig.Copy(artist / album / "x.mp3");
    rig.Age();
    ASSERT_EQ(XP_S_OK, rig.app.Scan());
    const std::size_t scans = rig.log.Results().size();
    fs::remove_all(artist / "Gone");
    fs::rename(artist / "Old", artist / "New");
    // Changed a while ago: the time the first run stores is the folder's final one.
    fs::last_write_time(artist, fs::file_time_type::clock::now() - std::chrono::minutes(30));
    ZovCommandUpdateFolder* update = FullOrPartialUpdate(c.full, {artist});
    ZovCommandPtr posted(update);
    bool entered = false;  // command thread
    rig.log.onProgress = [&](const std::string& folder) {
      if (entered || folder != (artist / "Kept").string()) return;
      entered = true;
      if (c.ask) {
        rig.Ask(*update);
      } else {
        fs::remove_all(artist / "Zed");
      }
    };
    ASSERT_EQ(XP_S_OK, rig.app.GetCommandExecutor().Post(posted));
    rig.app.GetCommandExecutor().WaitUntilIdle();
    rig.ExpectEveryRequestAnswered();
    rig.log.onProgress = nullptr;
    EXPECT_TRUE(entered);
    std::vector<XpResult> results = rig.log.Results();
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(scans));
    ASSERT_EQ(c.ask ? 2u : 1u, results.size());
    if (c.ask) {
      EXPECT_EQ(XP_E_ABORT, results[0]);
    }
    EXPECT_EQ(XP_S_OK, results.back());
    const std::string live = rig.app.Relative(rig.app.SourcePaths());
    for (const char* gone : {"Artist/Gone", "Artist/Old", c.ask ? "Artist/Gone" : "Artist/Zed"}) {
      EXPECT_EQ(std::string::npos, live.find(gone)) << gone;
    }
    EXPECT_NE(std::string::npos, live.find("Artist/New/x.mp3"));
    EXPECT_EQ("0", rig.IncompleteFolders());
    rig.ExpectSameAsARebuild();
  }
}

// One album folder (Music/Big) of `songs` songs, stored; then 60 songs added, 10 rewritten and 10
// removed. Gives the folder; the rig's scans count the runs that stored it.
fs::path StoreAndChangeLargeAlbum(Rig& rig, int songs) {
  const fs::path album = rig.app.music / "Big";
  const auto song = [&](int number) {
    char name[32];
    std::snprintf(name, sizeof name, "s%04d.mp3", number);
    return album / name;
  };
  for (int i = 0; i < songs; i += 2) rig.Copy(song(i));
  rig.Age();
  EXPECT_EQ(XP_S_OK, rig.app.Scan());
  rig.scans = rig.log.Results().size();
  for (int i = 1; i < 120; i += 2) rig.Copy(song(i));
  for (int i = 0; i < 40; i += 4) rig.Rewrite(song(i));
  for (int i = 200; i < 220; i += 2) fs::remove(song(i));
  rig.Age();
  return album;
}

// One large album folder with songs added, rewritten and removed, and a console that asks after
// every few songs the update stores: every run stops inside that folder's files, each one stores
// more, and the update ends with the database equal to the files.
TEST(ZovFolderUpdateRedoTest, ARedoStoppedInsideOneLargeFolderStoresMoreEachTime) {
  Rig rig;
  if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
  StoreAndChangeLargeAlbum(rig, 300);
  const std::size_t scans = rig.scans;

  std::vector<std::size_t> storedPerRun;  // command thread
  std::size_t stored = 0;
  bool pending = false;
  rig.app.Faulty().afterLink = [&] {
    ZovCommand* running = rig.log.running.load();
    if (!running || pending || ++stored % 12 != 0) return;
    pending = true;
    rig.Ask(*running, [&] { pending = false; });
  };
  rig.log.onEnded = [&](XpResult) {
    storedPerRun.push_back(stored);
    stored = 0;
  };
  ASSERT_EQ(XP_S_OK, rig.app.GetCommandExecutor().Post(ZovCommandPtr(new ZovCommandUpdateFolder(true))));
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<XpResult> results = rig.log.Results();
    return !results.empty() && results.back() == XP_S_OK;
  }));
  rig.app.GetCommandExecutor().WaitUntilIdle();
  rig.app.Faulty().afterLink = nullptr;
  rig.log.onEnded = nullptr;
  rig.ExpectEveryRequestAnswered();
  std::vector<XpResult> results = rig.log.Results();
  results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(scans));
  ASSERT_GE(results.size(), 4u);
  for (std::size_t run = 0; run + 1 < results.size(); ++run) EXPECT_EQ(XP_E_ABORT, results[run]) << "run " << run;
  // Each run went on where the last stopped: no song was read twice.
  std::size_t total = 0;
  for (const std::size_t count : storedPerRun) total += count;
  EXPECT_EQ(70u, total);
  EXPECT_EQ("0", rig.IncompleteFolders());
  const std::string live = rig.app.Relative(rig.app.SourcePaths());
  EXPECT_NE(std::string::npos, live.find("Music/Big/s0119.mp3"));
  EXPECT_EQ(std::string::npos, live.find("Music/Big/s0200.mp3"));
  rig.ExpectSameAsARebuild();
}

// The database connection held open as while a console is connected, opened on the command thread.
class HeldConnection {
 public:
  explicit HeldConnection(ScanTestApplication& app) : app_(app) {
    app_.OnCommandThread([&] { return app_.OpenDatabase(keeper_, nullptr); });
  }
  ~HeldConnection() {
    app_.OnCommandThread([&] {
      keeper_.Reset();
      return XP_S_OK;
    });
  }

 private:
  ScanTestApplication& app_;
  XpSharedPtr<ZovDBConnectionKeeper> keeper_;
};

// One large album folder with songs added, rewritten and removed, and a console that asks after
// every few songs the update stores: each redo goes on in the folder where the stopped run was, with
// the listing and the stored rows that run read, and reads the rows again only when the database
// changed meanwhile (here another program rewrote the row of a song the runs had not reached). A
// run stopped while it read the rows leaves its listing, and the redo reads the rows once more. A
// listing made within a file system's time grain of the folder's last change could miss a change
// that leaves the folder's state as it was: each redo lists the folder again.
TEST(ZovFolderUpdateRedoTest, ARedoGoesOnInALargeFolderWhereTheStoppedRunWas) {
  const struct Case {
    const char* what;
    bool written;
    bool stopInRows;
    bool changedLongBefore;
    std::size_t reads;  // of the folder's rows, in all runs; 0: once in each run
  } cases[] = {
      {"nothing written between the runs", false, false, true, 1},
      {"a row written between two runs", true, false, true, 2},
      {"the first run stopped while it read the rows", false, true, true, 2},
      {"the folder changed just before it was listed", false, false, false, 0},
  };
  for (const Case& c : cases) {
    const bool written = c.written;
    SCOPED_TRACE(c.what);
    Rig rig;
    if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    // More rows than a read gets through before it first asks whether to stop.
    const fs::path album = StoreAndChangeLargeAlbum(rig, 600);
    const std::size_t scans = rig.scans;
    std::optional<HeldConnection> connection(std::in_place, rig.app);
    rig.app.Faulty().childRowReads.clear();
    rig.app.Faulty().registered.clear();

    std::size_t stored = 0;  // command thread
    bool pending = false;
    bool wrote = false;
    bool stoppedInRows = false;
    rig.app.Faulty().beforeChildRows = [&](std::uint32_t parent) {
      ZovCommand* running = rig.log.running.load();
      XpSharedPtr<IZofDBElement> big;
      if (!c.stopInRows || stoppedInRows || !running ||
          rig.app.GetDBAccessor()->GetElementByPath(Folder(album).GetString(), big) != XP_S_OK || big.IsNull() ||
          big->GetHandle() != parent) {
        return;
      }
      stoppedInRows = pending = true;
      rig.Ask(*running, [&] { pending = false; });
    };
    rig.app.Faulty().afterLink = [&] {
      ZovCommand* running = rig.log.running.load();
      if (!running || pending || ++stored % 12 != 0) return;
      pending = true;
      rig.Ask(*running, [&] {
        pending = false;
        if (!written || wrote) return;
        wrote = true;
        sqlite3* other = nullptr;
        const std::string sql = "UPDATE sources SET size = 1 WHERE path LIKE '%/Big/s0298.mp3'";
        EXPECT_EQ(SQLITE_OK, sqlite3_open(rig.app.DatabaseFile().c_str(), &other));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr));
        sqlite3_close(other);
      });
    };
    auto* update = new ZovCommandUpdateFolder(true);
    if (c.changedLongBefore) {
      ClockAnHourAhead(*update);
    } else {
      // Every look at the folder in the second of its last change, however long the runs take.
      struct stat info {};
      ASSERT_EQ(0, stat(album.c_str(), &info));
      update->SetClockForTesting([second = static_cast<std::int64_t>(info.st_ctim.tv_sec)] { return second; });
    }
    ASSERT_EQ(XP_S_OK, rig.app.GetCommandExecutor().Post(ZovCommandPtr(update)));
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<XpResult> results = rig.log.Results();
      return !results.empty() && results.back() == XP_S_OK;
    }));
    rig.app.GetCommandExecutor().WaitUntilIdle();
    rig.app.Faulty().afterLink = nullptr;
    rig.app.Faulty().beforeChildRows = nullptr;
    rig.ExpectEveryRequestAnswered();
    connection.reset();
    EXPECT_EQ(c.stopInRows, stoppedInRows);
    std::vector<XpResult> results = rig.log.Results();
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(scans));
    ASSERT_GE(results.size(), 4u);
    std::size_t albumReads = 0;
    for (const std::size_t rows : rig.app.Faulty().childRowReads) albumReads += rows >= 100 ? 1 : 0;
    EXPECT_EQ(c.reads == 0 ? results.size() : c.reads, albumReads);
    // No song was read twice; the one whose row changed was read again.
    const std::vector<std::string>& registered = rig.app.Faulty().registered;
    EXPECT_EQ(written ? 71u : 70u, registered.size());
    const bool relooked = std::any_of(registered.begin(), registered.end(),
                                      [](const std::string& path) { return path.ends_with("/Big/s0298.mp3"); });
    EXPECT_EQ(written, relooked);
    EXPECT_EQ("0", rig.IncompleteFolders());
    rig.ExpectSameAsARebuild();
  }
}

// How an update is stopped in a folder's files: not at all, by a console request, or by AbortAll
// (as when the console ends its session) with the work held until it is resumed.
enum class Stop { kNone, kRequest, kAbortAll };

// Stops the update as the case says; with a stop the change is made and the folder watching's
// update of the folder stores it before the redo, without one the change is made as the run goes on.
void StopAndChange(Rig& rig, ZovCommandUpdateFolder& update, Stop stop, std::function<void()> change,
                   std::function<ZovCommandPtr()> watched) {
  ZovCommandExecutor& executor = rig.app.GetCommandExecutor();
  switch (stop) {
    case Stop::kNone: change(); break;
    case Stop::kRequest:
      rig.Ask(update, [&executor, change, watched] {
        change();
        EXPECT_EQ(XP_S_OK, executor.Post(watched()));
      });
      break;
    case Stop::kAbortAll: executor.AbortAll(); break;
  }
}

// Posts the update and waits until every run is over; after AbortAll the change is made and stored
// by the folder watching's update (when there is one) while the work is held, then the held work is
// resumed.
void RunStopped(Rig& rig, ZovCommandPtr posted, Stop stop, const std::function<void()>& change,
                const std::function<ZovCommandPtr()>& watched) {
  ZovCommandExecutor& executor = rig.app.GetCommandExecutor();
  ASSERT_EQ(XP_S_OK, executor.Post(posted));
  if (stop == Stop::kAbortAll) {
    posted->WaitForCompletion(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return executor.HasHeldWork(); }));
    change();
    if (watched) {
      ZovCommandPtr fresh = watched();
      ASSERT_EQ(XP_S_OK, executor.Post(fresh));
      fresh->WaitForCompletion(nullptr);
    }
    executor.ResumeHeldWork();
  }
  executor.WaitUntilIdle();
  rig.ExpectEveryRequestAnswered();
}

// An album folder's update stopped inside its files, by a console request or by AbortAll (as when
// the console ends its session); then songs of the folder are deleted (stored ones and new ones,
// before and after the place reached), added, or replaced by folders, and the folder watching's
// update stores that before the redo runs (after AbortAll, before the held work is resumed). The
// redo does not go on from the listing the stopped run made: it ends with the database equal to a
// rebuild. Without a change, the redo goes on where the run was and still walks the folder's
// subfolder, in which a song was added; a song added to that subfolder after the stop leaves the
// folder's listing true, but not the subfolder's time in it: the redo does not put back the time
// the watching's update stored.
TEST(ZovFolderUpdateRedoTest, ARedoAfterItsFolderChangedAndWasStoredAgainEndsWithWhatTheDiskHolds) {
  enum class Change { kNone, kDeleted, kAdded, kReplacedByAFolder, kSubfolder };
  const struct Case {
    Change change;
    bool abortAll;
    bool full;
  } cases[] = {
      {Change::kNone, false, false},      {Change::kNone, false, true},     {Change::kNone, true, false},
      {Change::kDeleted, false, false},   {Change::kAdded, false, true},    {Change::kReplacedByAFolder, false, false},
      {Change::kDeleted, true, true},     {Change::kAdded, true, false},    {Change::kReplacedByAFolder, true, true},
      {Change::kSubfolder, false, false}, {Change::kSubfolder, true, true},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE("case " + std::to_string(index));
    Rig rig;
    if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    ZovCommandExecutor& executor = rig.app.GetCommandExecutor();
    const fs::path album = rig.app.music / "Big";
    const auto song = [&](int number) {
      char name[32];
      std::snprintf(name, sizeof name, "s%02d.mp3", number);
      return album / name;
    };
    for (int i = 0; i < 40; i += 2) rig.Copy(song(i));
    rig.Copy(album / "Sub" / "t0.mp3");
    rig.Age();
    ASSERT_EQ(XP_S_OK, rig.app.Scan());
    const std::size_t scans = rig.log.Results().size();
    for (int i = 1; i < 40; i += 2) rig.Copy(song(i));
    rig.Copy(album / "Sub" / "t1.mp3");
    rig.Age();
    std::optional<HeldConnection> connection(std::in_place, rig.app);
    // The run is stopped once it has stored s11: s00-s11 are behind it, s12-s39 ahead.
    const auto change = [&] {
      switch (c.change) {
        case Change::kNone: break;
        case Change::kDeleted:
          for (const int number : {2, 7, 30, 31}) fs::remove(song(number));
          break;
        case Change::kAdded:
          rig.Copy(album / "s04a.mp3");
          rig.Copy(album / "s30a.mp3");
          break;
        case Change::kReplacedByAFolder:
          for (const int number : {4, 30}) {
            fs::remove(song(number));
            rig.Copy(song(number) / "x.mp3");
          }
          break;
        case Change::kSubfolder:
          rig.Copy(album / "Sub" / "t2.mp3");
          fs::last_write_time(album / "Sub", fs::file_time_type::clock::now() - std::chrono::minutes(30));
          break;
      }
    };
    // What the folder watching posts for the change.
    const auto watched = [&] {
      return ZovCommandPtr(FullOrPartialUpdate(false, {c.change == Change::kSubfolder ? album / "Sub" : album}));
    };
    ZovCommandUpdateFolder* update = FullOrPartialUpdate(c.full, {album});
    ClockAnHourAhead(*update);
    ZovCommandPtr posted(update);
    int stored = 0;  // command thread
    FaultyAccessor& faulty = rig.app.Faulty();
    faulty.afterLink = [&] {
      if (rig.log.running.load() != update || faulty.registered.back().find("/Big/s") == std::string::npos ||
          ++stored != 6) {
        return;
      }
      if (c.abortAll) {
        executor.AbortAll();
      } else {
        rig.Ask(*update, [&] {
          change();
          if (c.change != Change::kNone) {
            EXPECT_EQ(XP_S_OK, executor.Post(watched()));
          }
        });
      }
    };
    RunStopped(rig, posted, c.abortAll ? Stop::kAbortAll : Stop::kRequest, change,
               c.change == Change::kNone ? std::function<ZovCommandPtr()>() : watched);
    faulty.afterLink = nullptr;
    connection.reset();
    EXPECT_EQ(6, stored);
    std::vector<XpResult> results = rig.log.Results();
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(scans));
    ASSERT_EQ(c.change == Change::kNone ? 2u : 3u, results.size());
    EXPECT_EQ(XP_E_ABORT, results.front());
    EXPECT_EQ(XP_S_OK, results.back());
    EXPECT_EQ("0", rig.IncompleteFolders());
    const std::string live = rig.app.Relative(rig.app.SourcePaths());
    EXPECT_NE(std::string::npos, live.find("Music/Big/Sub/t1.mp3")) << live;
    // The folders' times, where no folder changed in the second they were stored.
    const std::string folderTimes =
        "SELECT s.path, s.dateLastModified FROM sources s JOIN objects o USING (objectID) "
        "WHERE (o.objectType & 0xF0000000) = 0x20000000 ORDER BY s.path";
    const std::string times = rig.app.Sql(folderTimes);
    rig.ExpectSameAsARebuild();
    if (c.change == Change::kNone || c.change == Change::kSubfolder) {
      EXPECT_EQ(rig.app.Sql(folderTimes), times);
    }
  }
}

// A console's video folder holds videos with their licences and captions (7 bytes each). While an
// update is in the folder's files, one video's licence or caption is rewritten in place (42 bytes,
// the same name: the folder shows no change). Stopped there, the folder watching's update stores the
// rewritten file before the redo, and the redo goes on from the listing the stopped run made, which
// still names every entry; not stopped, the run itself comes to the video after it listed the
// folder. The same while a folder new to the database is registered whole, and there a licence
// removed once the folder was listed (its folder's time set back) gets no row. Every row then holds
// what the disk holds: the companion's size and time are the file's, and all rows equal a rebuild's.
TEST(ZovFolderUpdateRedoTest, AVideosLicenceOrCaptionRewrittenInPlaceIsStoredAsTheDiskHoldsIt) {
  const struct Case {
    const char* companion;
    Stop stop;
    bool full;
    bool fresh;  // the folder is new to the database
    bool removed = false;
  } cases[] = {
      {"MNL", Stop::kRequest, false, false},  {"M4T", Stop::kRequest, true, false},
      {"MNL", Stop::kAbortAll, true, false},  {"M4T", Stop::kAbortAll, false, false},
      {"MNL", Stop::kNone, true, false},      {"M4T", Stop::kNone, false, false},
      {"MNL", Stop::kNone, true, true},       {"M4T", Stop::kRequest, true, true},
      {"MNL", Stop::kNone, true, true, true},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE("case " + std::to_string(index));
    Rig rig;
    if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path account = rig.app.videos / "Tarq" / "0123456789abcdef";
    const auto write = [&] {
      for (const std::string video : {"v0", "v1", "v2"}) {
        rig.CopyVideo(account / (video + ".mnv"));
        WriteBytes(account / (video + ".MNL"), "licence");
        WriteBytes(account / (video + ".M4T"), "caption");
      }
      rig.Age();
    };
    if (!c.fresh) write();
    ASSERT_EQ(XP_S_OK, rig.app.Scan());
    const std::size_t scans = rig.log.Results().size();
    if (c.fresh) write();
    const fs::path rewritten = account / (std::string("v1.") + c.companion);
    const auto change = [&c, rewritten, account] {
      if (!c.removed) return WriteBytes(rewritten, std::string(42, 'x'));
      const fs::file_time_type time = fs::last_write_time(account);
      fs::remove(rewritten);
      fs::last_write_time(account, time);
    };
    const auto watched = [account] { return ZovCommandPtr(FullOrPartialUpdate(false, {account})); };
    std::optional<HeldConnection> connection(std::in_place, rig.app);
    ZovCommandUpdateFolder* update = FullOrPartialUpdate(c.full, {account});
    ClockAnHourAhead(*update);
    bool reached = false;  // command thread
    FaultyAccessor& faulty = rig.app.Faulty();
    // Past the first video, before the second.
    faulty.afterLink = [&] {
      if (reached || rig.log.running.load() != update || !faulty.registered.back().ends_with("/v0.mnv")) return;
      reached = true;
      StopAndChange(rig, *update, c.stop, change, watched);
    };
    RunStopped(rig, ZovCommandPtr(update), c.stop, change, watched);
    faulty.afterLink = nullptr;
    connection.reset();
    EXPECT_TRUE(reached);
    std::vector<XpResult> results = rig.log.Results();
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(scans));
    const std::vector<XpResult> wanted =
        c.stop == Stop::kNone ? std::vector<XpResult>{XP_S_OK} : std::vector<XpResult>{XP_E_ABORT, XP_S_OK, XP_S_OK};
    EXPECT_EQ(wanted, results);
    EXPECT_EQ("0", rig.IncompleteFolders());
    EXPECT_EQ(c.removed ? "" : "42",
              rig.app.Sql("SELECT size FROM sources WHERE path LIKE '%/v1." + std::string(c.companion) + "'"));
    const std::string live = rig.app.Relative(rig.app.Sql(kStoredFactsSql));
    ASSERT_EQ(XP_S_OK, rig.app.Run(new ZovCommandReconstructDB()));
    EXPECT_EQ(rig.app.Relative(rig.app.Sql(kStoredFactsSql)), live);
  }
}

// An album folder gains songs after its parent listed it and before its own update looks at it,
// and its time is set back half an hour; the update is stopped inside the folder's files, and the
// folder watching's update stores the folder with that time before the redo. The redo goes on from
// the stopped run's listing, which is still true, and stores the folder's time as the disk holds it,
// never the older one its parent's listing gave: every row equals a rebuild's.
TEST(ZovFolderUpdateRedoTest, ARedoStoresTheFoldersTimeTheDiskHoldsNotTheOneItsParentListed) {
  const struct Case {
    Stop stop;
    bool full;
  } cases[] = {{Stop::kRequest, false}, {Stop::kRequest, true}, {Stop::kAbortAll, false}, {Stop::kAbortAll, true}};
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE("case " + std::to_string(index));
    Rig rig;
    if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path big = rig.app.music / "Big";
    for (const char* name : {"s0.mp3", "s1.mp3", "s2.mp3"}) rig.Copy(big / name);
    rig.Age();
    ASSERT_EQ(XP_S_OK, rig.app.Scan());
    const std::size_t scans = rig.log.Results().size();
    std::optional<HeldConnection> connection(std::in_place, rig.app);
    ZovCommandUpdateFolder* update = FullOrPartialUpdate(c.full, {rig.app.music});
    ClockAnHourAhead(*update);
    bool added = false;  // command thread
    rig.log.onProgress = [&](const std::string& folder) {
      if (added || rig.log.running.load() != update || folder != big.string()) return;
      added = true;
      for (const char* name : {"m0.mp3", "m1.mp3", "m2.mp3"}) rig.Copy(big / name);
      fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::minutes(30));
    };
    const auto watched = [big] { return ZovCommandPtr(FullOrPartialUpdate(false, {big})); };
    bool stopped = false;  // command thread
    FaultyAccessor& faulty = rig.app.Faulty();
    faulty.afterLink = [&] {
      if (stopped || rig.log.running.load() != update || !faulty.registered.back().ends_with("/Big/m0.mp3")) return;
      stopped = true;
      StopAndChange(
          rig, *update, c.stop, [] {}, watched);
    };
    RunStopped(
        rig, ZovCommandPtr(update), c.stop, [] {}, watched);
    faulty.afterLink = nullptr;
    rig.log.onProgress = nullptr;
    connection.reset();
    EXPECT_TRUE(added);
    EXPECT_TRUE(stopped);
    std::vector<XpResult> results = rig.log.Results();
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(scans));
    EXPECT_EQ((std::vector<XpResult>{XP_E_ABORT, XP_S_OK, XP_S_OK}), results);
    EXPECT_EQ("0", rig.IncompleteFolders());
    const std::string live = rig.app.Relative(rig.app.Sql(kStoredFactsSql));
    EXPECT_NE(std::string::npos, live.find("Music/Big/m2.mp3")) << live;
    ASSERT_EQ(XP_S_OK, rig.app.Run(new ZovCommandReconstructDB()));
    EXPECT_EQ(rig.app.Relative(rig.app.Sql(kStoredFactsSql)), live);
  }
}

// A request at an update's first report stops it while it counts the files: that count is not
// known, so the redo counts again and its progress rises from 0 (it showed 100 % throughout).
TEST(ZovFolderUpdateRedoTest, ACountARequestCutShortIsCountedAgainByTheRedo) {
  Rig rig;
  if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
  const auto song = [&](int album, int number) {
    return rig.app.music / ("Album" + std::to_string(album)) / ("s" + std::to_string(number) + ".mp3");
  };
  for (int album = 0; album < 6; ++album) {
    for (int i = 0; i < 20; ++i) rig.Copy(song(album, i));
  }
  rig.Age();
  ASSERT_EQ(XP_S_OK, rig.app.Scan());
  const std::size_t scans = rig.log.Results().size();
  for (int album = 0; album < 6; ++album) {
    for (int i = 20; i < 30; ++i) rig.Copy(song(album, i));
  }
  rig.Age();
  std::vector<std::vector<std::int32_t>> reports;  // command thread, one list per run
  ZovCommand* update = nullptr;
  rig.log.onValue = [&](std::int32_t value) {
    ZovCommand* running = rig.log.running.load();
    if (!running) return;
    if (reports.empty() || running != update) {
      update = running;
      reports.emplace_back();
      if (reports.size() == 1) rig.Ask(*running);
    }
    reports.back().push_back(value);
  };
  ASSERT_EQ(XP_S_OK, rig.app.GetCommandExecutor().Post(ZovCommandPtr(new ZovCommandUpdateFolder(true))));
  rig.app.GetCommandExecutor().WaitUntilIdle();
  rig.ExpectEveryRequestAnswered();
  rig.log.onValue = nullptr;
  std::vector<XpResult> results = rig.log.Results();
  results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(scans));
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(XP_S_OK, results[1]);
  ASSERT_EQ(2u, reports.size());
  const std::vector<std::int32_t>& redo = reports[1];
  ASSERT_FALSE(redo.empty());
  EXPECT_EQ(0, redo.front());
  EXPECT_TRUE(std::any_of(redo.begin(), redo.end(), [](std::int32_t value) { return value > 0 && value < 100; }))
      << ::testing::PrintToString(redo);
  EXPECT_TRUE(std::is_sorted(redo.begin(), redo.end())) << ::testing::PrintToString(redo);
  rig.ExpectSameAsARebuild();
}

// Another program that holds the database's write lock until it is released.
class OtherProgram {
 public:
  explicit OtherProgram(const fs::path& database) : database_(database) {}
  ~OtherProgram() { Release(); }
  bool Lock() {
    std::lock_guard<std::mutex> hold(lock_);
    return sqlite3_open(database_.c_str(), &other_) == SQLITE_OK &&
           sqlite3_exec(other_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    if (other_) sqlite3_close(other_);  // its transaction rolls back
    other_ = nullptr;
  }

 private:
  fs::path database_;
  std::mutex lock_;
  sqlite3* other_ = nullptr;
};

// Releases the other program's lock when the update has not given way after a minute: the update
// then goes on, and the test fails instead of waiting out the busy time.
class LockWatchdog : public IZofKeepAliveCallback {
 public:
  explicit LockWatchdog(OtherProgram& other) : other_(other) {}
  void KeepAlive() override {
    if (++slices_ == 60) {
      fired = true;
      other_.Release();
    }
  }
  bool fired = false;

 private:
  OtherProgram& other_;
  int slices_ = 0;
};

// Another program holds the database's write lock, and a folder update waits for it where it
// writes outside a transaction that read first (a write there fails at once): marking its folders,
// a folder's mark and deletions after its files. A console request made meanwhile stops the
// update, which gives the wait up (the busy time is a day: an update that waited it out would hang)
// and is done again once the lock is gone.
TEST(ZovFolderUpdateRedoTest, AnUpdateWaitingForAnotherProgramsLockGivesWayToARequest) {
  const struct Case {
    const char* what;
    bool full;
    bool lockAfterTheFirstCommit;
  } cases[] = {
      {"a partial update marking its folders", false, false},
      {"a partial update storing a folder", false, true},
      {"the full update storing a folder", true, true},
      {"the full update marking its folders", true, false},
  };
  struct Restore {
    ~Restore() {
      ZovDBSetLockWaitHookForTesting(nullptr);
      SQLiteDB::SetBusyTimeoutForTesting(0);
    }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    // The connection every command of the case uses, opened with the day-long busy time.
    SQLiteDB::SetBusyTimeoutForTesting(24 * 3600 * 1000);
    std::optional<HeldConnection> connection(std::in_place, rig.app);
    rig.ChangeFiles(3);
    const fs::path& music = rig.app.music;
    ZovCommandUpdateFolder* update =
        FullOrPartialUpdate(c.full, {music / "Album", music / "New0", music / "New1", music / "New2", music});
    ZovCommandPtr posted(update);
    // A stopped update is done again by its redo, not also reported as failed.
    RecordingWatchManager watch;
    rig.app.watchManager = &watch;
    OtherProgram other(rig.app.DatabaseFile());
    bool locked = false;
    if (c.lockAfterTheFirstCommit) {
      rig.app.Faulty().afterCommit = [&] {
        if (!locked && rig.log.running.load() == update) locked = other.Lock();
      };
    } else {
      ASSERT_TRUE(locked = other.Lock());
    }
    bool asked = false;  // command thread
    ZovDBSetLockWaitHookForTesting([&] {
      if (!asked && rig.log.running.load() == update) {
        asked = true;
        rig.Ask(*update);
      }
    });
    ASSERT_EQ(XP_S_OK, rig.app.GetCommandExecutor().Post(posted));
    LockWatchdog watchdog(other);
    posted->WaitForCompletion(&watchdog, std::chrono::seconds(1));
    EXPECT_FALSE(watchdog.fired) << "the update waited for the lock past the request";
    EXPECT_TRUE(locked);
    EXPECT_TRUE(asked);
    EXPECT_EQ(XP_E_ABORT, posted->GetResult());
    other.Release();
    rig.app.GetCommandExecutor().WaitUntilIdle();
    rig.ExpectEveryRequestAnswered();
    ZovDBSetLockWaitHookForTesting(nullptr);
    rig.app.Faulty().afterCommit = nullptr;
    rig.app.watchManager = nullptr;
    EXPECT_TRUE(watch.log.empty()) << watch.log.front();
    connection.reset();
    SQLiteDB::SetBusyTimeoutForTesting(0);
    const std::vector<XpResult> results = rig.log.Results();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(XP_S_OK, results.back());
    EXPECT_EQ("0", rig.app.Sql("SELECT count(*) FROM objects WHERE (flags & 1) = 1 AND (objectType & 0xF0000000) = "
                               "0x20000000"));
    rig.ExpectEqualToTheFiles();
  }
}

// Every entry of the homes changed half an hour back: each folder's time differs from the stored.
void AgeHalfAnHour(const fs::path& root) {
  const auto time = fs::file_time_type::clock::now() - std::chrono::minutes(30);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // A link's target is aged where the walk meets it; a dangling one has none.
    if (!entry.is_symlink()) fs::last_write_time(entry.path(), time);
  }
}

std::string IncompletePaths(ScanTestApplication& app) {
  return app.Relative(
      app.Sql("SELECT s.path FROM objects o JOIN sources s USING (objectID) WHERE (o.flags & 1) = 1 "
              "AND (o.objectType & 0xF0000000) = 0x20000000 ORDER BY s.path"));
}

// A folder that cannot be looked at for a moment (its parent made unsearchable, a failing drive, a
// network volume that does not answer) while an update walks there keeps its rows and is left
// marked for the next update, which stores it as it is; a folder really removed beside it in the
// same run goes, and the walk of its siblings goes on.
TEST(ZovFolderUpdateRedoTest, AFolderThatCannotBeLookedAtForAMomentKeepsItsRowsAndARemovalBesideItGoes) {
  struct Case {
    const char* what;
    bool full;
    // Every probe below Artist fails once the walk reports this folder; from the start when empty.
    const char* from;
    int error;
  };
  const Case cases[] = {
      {"partial, Artist's entries unsearchable as it is listed", false, "Artist", EACCES},
      {"full, Artist's entries failing as it is listed", true, "Artist", EIO},
      {"partial, failing on the way to A1", false, "Artist/A1", EIO},
      {"full, unsearchable on the way to A1", true, "Artist/A1", EACCES},
      {"partial of A1 itself, a stale network handle", false, "", ESTALE},
      {"full, a loop of links below Artist", true, "Artist/A1", ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path artist = rig.app.music / "Artist";
    const fs::path other = rig.app.music / "Other";
    rig.Copy(artist / "own.mp3");
    for (const char* album : {"A1", "A2", "A3"}) rig.Copy(artist / album / "s.mp3");
    for (const char* album : {"B1", "B2"}) rig.Copy(other / album / "s.mp3");
    rig.Age();
    ASSERT_EQ(XP_S_OK, rig.app.Scan());
    const std::size_t scans = rig.log.Results().size();
    fs::remove_all(other / "B1");
    rig.Copy(other / "B2" / "t.mp3");
    rig.Copy(artist / "A2" / "new.mp3");
    AgeHalfAnHour(rig.app.root);

    std::atomic<bool> failing{*c.from == 0};
    const std::string below = artist.string() + "/";
    XpSetPathFaultForTesting([&, error = c.error](const std::string& path) {
      return failing && path.compare(0, below.size(), below) == 0 ? error : 0;
    });
    // Before what the hook reads goes.
    struct Disarm {
      ~Disarm() { XpSetPathFaultForTesting(nullptr); }
    } disarm;
    const std::string from = (artist.parent_path() / c.from).string();
    rig.log.onProgress = [&](const std::string& folder) {
      if (folder == from) failing = true;
    };
    ZovCommandUpdateFolder* update = FullOrPartialUpdate(
        c.full, *c.from == 0 ? std::vector<fs::path>{artist / "A1", other} : std::vector<fs::path>{rig.app.music});
    EXPECT_EQ(XP_S_OK, rig.app.Run(update));
    rig.log.onProgress = nullptr;
    EXPECT_TRUE(failing);
    failing = false;
    std::string live = rig.app.Relative(rig.app.SourcePaths());
    for (const char* kept : {"Artist/own.mp3", "Artist/A1/s.mp3", "Artist/A2/s.mp3", "Artist/A3/s.mp3"}) {
      EXPECT_NE(std::string::npos, live.find(kept)) << kept;
    }
    EXPECT_EQ(std::string::npos, live.find("Other/B1"));
    EXPECT_NE(std::string::npos, live.find("Other/B2/t.mp3"));
    const std::string marked = *c.from == 0 ? "Music/Artist/A1" : "Music/" + std::string(c.from);
    EXPECT_NE(std::string::npos, IncompletePaths(rig.app).find(marked)) << IncompletePaths(rig.app);

    // Readable again: the next update stores the folders as they are.
    ASSERT_EQ(XP_S_OK, rig.app.Scan());
    std::vector<XpResult> results = rig.log.Results();
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(scans));
    EXPECT_EQ((std::vector<XpResult>{XP_S_OK, XP_S_OK}), results);
    live = rig.app.Relative(rig.app.SourcePaths());
    EXPECT_NE(std::string::npos, live.find("Artist/A2/new.mp3"));
    EXPECT_EQ("", IncompletePaths(rig.app));
    rig.ExpectSameAsARebuild();
  }
}

// A folder reached through a symbolic link whose target cannot be looked at for a moment (a folder
// on its way unsearchable, a drive that fails, a share that times out) keeps its rows and is left
// marked, however the link gets there: absolute or relative, through another link, into a folder
// reached through a link, or inside a linked folder. A link beside it whose target was removed (its
// folder answers) leads nowhere: its rows go. Once the target answers again, an update stores it
// as it is.
TEST(ZovFolderUpdateRedoTest, AFolderThroughALinkWhoseTargetCannotBeLookedAtKeepsItsRowsAndADanglingLinkGoes) {
  enum class Layout { kAbsolute, kRelative, kThroughALink, kIntoALinkedFolder, kInsideALinkedFolder };
  enum class Update { kFull, kPartialOfMusic, kPartialOfTheLink };
  struct Case {
    const char* what;
    Layout layout;
    Update update;
    int error;
  };
  const Case cases[] = {
      {"absolute, full", Layout::kAbsolute, Update::kFull, EACCES},
      {"absolute, partial of Music", Layout::kAbsolute, Update::kPartialOfMusic, EIO},
      {"absolute, partial of the link", Layout::kAbsolute, Update::kPartialOfTheLink, ETIMEDOUT},
      {"relative, full", Layout::kRelative, Update::kFull, EIO},
      {"relative, partial of the link", Layout::kRelative, Update::kPartialOfTheLink, EACCES},
      {"a link to a link, partial of Music", Layout::kThroughALink, Update::kPartialOfMusic, EACCES},
      {"a link to a link, partial of the link", Layout::kThroughALink, Update::kPartialOfTheLink, ESTALE},
      {"into a linked folder, full", Layout::kIntoALinkedFolder, Update::kFull, ETIMEDOUT},
      {"into a linked folder, partial of the link", Layout::kIntoALinkedFolder, Update::kPartialOfTheLink, EIO},
      {"inside a linked folder, full", Layout::kInsideALinkedFolder, Update::kFull, ETIMEDOUT},
      {"inside a linked folder, partial of Music", Layout::kInsideALinkedFolder, Update::kPartialOfMusic, EIO},
      {"inside a linked folder, partial of the link", Layout::kInsideALinkedFolder, Update::kPartialOfTheLink, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path home = rig.app.root;
    const fs::path music = rig.app.music;
    const fs::path albums = home / "Vault" / "Albums";
    rig.Copy(albums / "t.mp3");
    rig.Copy(albums / "A1" / "s.mp3");
    rig.Copy(home / "Vault2" / "Disc" / "d.mp3");
    fs::create_directory_symlink(home / "Vault2" / "Disc", albums / "Inner");
    switch (c.layout) {
      case Layout::kRelative: fs::create_directory_symlink("../Vault/Albums", music / "Ln"); break;
      case Layout::kThroughALink:
        fs::create_directory_symlink(albums, home / "Hop");
        fs::create_directory_symlink(home / "Hop", music / "Ln");
        break;
      case Layout::kIntoALinkedFolder:
        fs::create_directory_symlink(home / "Vault", home / "Mnt");
        fs::create_directory_symlink(home / "Mnt" / "Albums", music / "Ln");
        break;
      default: fs::create_directory_symlink(albums, music / "Ln"); break;
    }
    rig.Copy(home / "Spare" / "Albums" / "x.mp3");
    fs::create_directory_symlink(home / "Spare" / "Albums", music / "Dead");
    rig.Copy(music / "Own" / "own.mp3");
    rig.Age();
    ASSERT_EQ(XP_S_OK, rig.app.Scan());
    const std::size_t scans = rig.log.Results().size();
    const bool inner = c.layout == Layout::kInsideALinkedFolder;
    const fs::path linked = inner ? music / "Ln" / "Inner" : music / "Ln";
    const std::string kept = inner ? "Music/Ln/Inner/d.mp3" : "Music/Ln/A1/s.mp3";
    ASSERT_NE(std::string::npos, rig.app.Relative(rig.app.SourcePaths()).find(kept));
    ASSERT_NE(std::string::npos, rig.app.Relative(rig.app.SourcePaths()).find("Music/Dead/x.mp3"));
    fs::remove_all(home / "Spare" / "Albums");
    rig.Copy((inner ? home / "Vault2" / "Disc" : albums / "A1") / "new.mp3");
    AgeHalfAnHour(home);

    // Every look at the target's folder and below fails, from the moment the walk reaches the link.
    const std::string sealed = (home / (inner ? "Vault2" : "Vault")).string();
    std::atomic<bool> failing{c.update == Update::kPartialOfTheLink};
    XpSetPathFaultForTesting([&, error = c.error](const std::string& path) {
      const bool below =
          path.compare(0, sealed.size(), sealed) == 0 && (path.size() == sealed.size() || path[sealed.size()] == '/');
      return failing && below ? error : 0;
    });
    struct Disarm {
      ~Disarm() { XpSetPathFaultForTesting(nullptr); }
    } disarm;
    rig.log.onProgress = [&](const std::string& folder) {
      if (folder == linked.string()) failing = true;
    };
    ZovCommandUpdateFolder* update = FullOrPartialUpdate(
        c.update == Update::kFull, c.update == Update::kPartialOfTheLink ? std::vector<fs::path>{linked, music / "Dead"}
                                                                         : std::vector<fs::path>{music});
    EXPECT_EQ(XP_S_OK, rig.app.Run(update));
    rig.log.onProgress = nullptr;
    EXPECT_TRUE(failing);
    failing = false;
    std::string live = rig.app.Relative(rig.app.SourcePaths());
    for (const std::string& row : {kept, std::string("Music/Own/own.mp3")}) {
      EXPECT_NE(std::string::npos, live.find(row)) << row << "\n" << live;
    }
    if (!inner) {
      EXPECT_NE(std::string::npos, live.find("Music/Ln/t.mp3")) << live;
    }
    EXPECT_EQ(std::string::npos, live.find("Music/Dead")) << live;
    EXPECT_NE(std::string::npos, IncompletePaths(rig.app).find(rig.app.Relative(linked.string())))
        << IncompletePaths(rig.app);

    // The target answers again: the next update stores it as it is.
    ASSERT_EQ(XP_S_OK, rig.app.Scan());
    std::vector<XpResult> results = rig.log.Results();
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(scans));
    EXPECT_EQ((std::vector<XpResult>{XP_S_OK, XP_S_OK}), results);
    live = rig.app.Relative(rig.app.SourcePaths());
    EXPECT_NE(std::string::npos, live.find(inner ? "Music/Ln/Inner/new.mp3" : "Music/Ln/A1/new.mp3")) << live;
    EXPECT_EQ("", IncompletePaths(rig.app));
    rig.ExpectSameAsARebuild();
  }
}

// A folder replaced by a file of its name, and a file by a folder: the update stores what is on
// the disk now and nothing of what was there, also when a request stops it right after it stored
// the new one; a full update afterwards finds nothing left to change.
TEST(ZovFolderUpdateRedoTest, APathThatTurnedFromFolderToFileOrBackIsStoredAsWhatIsOnTheDisk) {
  struct Case {
    bool toFile;
    bool full;
    bool stop;
  };
  std::vector<Case> cases;
  for (const bool toFile : {true, false}) {
    for (const bool full : {false, true}) {
      for (const bool stop : {false, true}) cases.push_back({toFile, full, stop});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.toFile ? "folder to file" : "file to folder") + (c.full ? ", full" : ", partial") +
                 (c.stop ? ", stopped" : ""));
    Rig rig;
    if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path swap = rig.app.music / "Swap";
    const fs::path y = swap / "Y.mp3";
    rig.Copy(swap / "k.mp3");
    rig.Copy(c.toFile ? y / "y.mp3" : y);
    rig.Age();
    ASSERT_EQ(XP_S_OK, rig.app.Scan());
    const std::size_t scans = rig.log.Results().size();
    fs::remove_all(y);
    rig.Copy(c.toFile ? y : y / "y.mp3");
    AgeHalfAnHour(rig.app.root);

    ZovCommandUpdateFolder* update = FullOrPartialUpdate(c.full, {swap});
    ZovCommandPtr posted(update);
    const std::string stored = (c.toFile ? y : y / "y.mp3").string();
    bool asked = false;  // command thread
    FaultyAccessor& faulty = rig.app.Faulty();
    if (c.stop) {
      faulty.afterLink = [&] {
        if (asked || rig.log.running.load() != update || faulty.registered.back() != stored) return;
        asked = true;
        rig.Ask(*update);
      };
    }
    ASSERT_EQ(XP_S_OK, rig.app.GetCommandExecutor().Post(posted));
    rig.app.GetCommandExecutor().WaitUntilIdle();
    rig.ExpectEveryRequestAnswered();
    rig.app.Faulty().afterLink = nullptr;
    EXPECT_EQ(c.stop, asked);
    std::vector<XpResult> results = rig.log.Results();
    results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(scans));
    EXPECT_EQ(c.stop ? (std::vector<XpResult>{XP_E_ABORT, XP_S_OK}) : std::vector<XpResult>{XP_S_OK}, results);

    const std::string live = rig.Content();
    const std::string music = "Music/Swap/Y.mp3";
    if (c.toFile) {
      EXPECT_NE(std::string::npos, live.find(music + "|")) << live;
      EXPECT_EQ(std::string::npos, live.find(music + "/")) << live;
    } else {
      EXPECT_NE(std::string::npos, live.find(music + "/y.mp3|")) << live;
    }
    EXPECT_EQ("", IncompletePaths(rig.app));
    // An update of the swapped path alone, as the folder watching reports a change inside the old
    // folder, and a full update change nothing.
    auto* alone = new ZovCommandUpdateFolderPartial();
    alone->AddPath(Folder(y));
    ASSERT_EQ(XP_S_OK, rig.app.Run(alone));
    EXPECT_EQ(live, rig.Content());
    ASSERT_EQ(XP_S_OK, rig.app.Run(new ZovCommandUpdateFolder(true)));
    EXPECT_EQ(live, rig.Content());
    rig.ExpectSameAsARebuild();
  }
}

// An update that a console request stops at its `stopAt`-th look at whether to stop (counted on the
// command thread, where the executor's first look is; never when 0); counts its looks.
template <typename Update>
class StoppedAtLook : public Update {
 public:
  template <typename... Args>
  StoppedAtLook(int stopAt, std::function<void(ZovCommand&)> stop, Args... args)
      : Update(args...), stopAt_(stopAt), stop_(std::move(stop)) {}
  bool IsAborted() override {
    std::thread::id none;
    thread_.compare_exchange_strong(none, std::this_thread::get_id());
    if (thread_.load() == std::this_thread::get_id() && ++looks == stopAt_) stop_(*this);
    return Update::IsAborted();
  }
  std::atomic<int> looks{0};

 private:
  std::atomic<std::thread::id> thread_{};
  int stopAt_;
  std::function<void(ZovCommand&)> stop_;
};

struct SweepCase {
  bool full;
  bool change;
  // A console's video folder beside the music, whose licence and caption the request rewrites in
  // place (the folder watching's update of that folder then runs before the redo).
  bool companion = false;
};

class ZovFolderUpdateRedoSweepTest : public ::testing::TestWithParam<SweepCase> {};

// A small library changed behind the program's back (Music/Big: songs added, one rewritten, one
// deleted; a song added in Big/Sub and in Zed), and its update (the full update, or the partial
// update of Big) stopped by a console request at each of its looks at whether to stop in turn.
// With a change, the request then changes the folder the update was in (its first and last songs
// deleted, the one after the first replaced by a folder, a song added) and the folder watching's
// update of that folder runs before the redo. With a video folder, the request instead rewrites a
// video's licence and caption in place and the folder watching's update of the video folder runs
// before the redo; every row's size and time are then compared too. Each point ends equal to a
// rebuild of the same tree, no folder left incomplete.
TEST_P(ZovFolderUpdateRedoSweepTest, AStopAtEveryPointEndsEqualToARebuild) {
  const SweepCase c = GetParam();
  Rig rig(false);
  if (!rig.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
  ZovCommandExecutor& executor = rig.app.GetCommandExecutor();
  const fs::path music = rig.app.music;
  const fs::path big = music / "Big";
  const fs::path account = rig.app.videos / "Tarq" / "0123456789abcdef";
  // The rewritten companions' time, the same at every point.
  const fs::file_time_type rewrittenAt = fs::file_time_type::clock::now() - std::chrono::minutes(20);
  // The stored library, then the change the update is to store.
  const auto prepare = [&] {
    fs::remove_all(music);
    fs::create_directories(music);
    if (c.companion) {
      fs::remove_all(account);
      for (const std::string video : {"v0", "v1", "v2"}) {
        rig.CopyVideo(account / (video + ".mnv"));
        WriteBytes(account / (video + ".MNL"), "licence");
        WriteBytes(account / (video + ".M4T"), "caption");
      }
    }
    for (const char* name : {"s0", "s1", "s2", "s3", "s4", "s5"}) rig.Copy(big / (name + std::string(".mp3")));
    rig.Copy(big / "Sub" / "t0.mp3");
    rig.Copy(big / "Sub" / "t1.mp3");
    rig.Copy(music / "Zed" / "z0.mp3");
    rig.Age();
    EXPECT_EQ(XP_S_OK, rig.app.Run(new ZovCommandReconstructDB()));
    rig.Copy(big / "s2a.mp3");
    rig.Copy(big / "s5a.mp3");
    rig.Rewrite(big / "s1.mp3");
    fs::remove(big / "s3.mp3");
    rig.Copy(big / "Sub" / "t2.mp3");
    if (c.full) rig.Copy(music / "Zed" / "z1.mp3");
    if (c.companion) {
      rig.CopyVideo(account / "v3.mnv");
      WriteBytes(account / "v3.MNL", "licence");
    }
    rig.Age();
  };
  const auto rewriteCompanions = [&] {
    for (const char* name : {"v1.MNL", "v1.M4T"}) {
      WriteBytes(account / name, std::string(42, 'x'));
      fs::last_write_time(account / name, rewrittenAt);
    }
  };
  const auto changeIn = [&](const fs::path& folder) {
    std::vector<fs::path> songs;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) songs.push_back(entry.path());
    }
    std::sort(songs.begin(), songs.end());
    if (!songs.empty()) fs::remove(songs.front());
    if (songs.size() > 1) fs::remove(songs.back());
    if (songs.size() > 2) {
      fs::remove(songs[1]);
      rig.Copy(songs[1] / "x.mp3");
    }
    rig.Copy(folder / "m.mp3");
  };
  std::string walking;  // command thread: the folder the update reported last
  rig.log.onProgress = [&](const std::string& folder) { walking = folder; };
  std::string changed;  // command thread: the folder the request changes
  // The update stopped at the look given (0: not stopped); the number of its looks.
  const auto run = [&](int stopAt) {
    const auto stop = [&](ZovCommand& update) {
      fs::path folder = fs::path(walking).lexically_normal();
      if (folder.filename().empty()) folder = folder.parent_path();
      const std::string relative = folder.lexically_relative(music).string();
      if (relative.empty() || relative.rfind("..", 0) == 0) folder = big;
      if (c.change) changed = rig.app.Relative(folder.string());
      if (c.companion) changed = "companions rewritten";
      rig.Ask(update, [&, folder] {
        if (c.companion) {
          rewriteCompanions();
          EXPECT_EQ(XP_S_OK, executor.Post(ZovCommandPtr(FullOrPartialUpdate(false, {account}))));
        }
        if (!c.change) return;
        changeIn(folder);
        EXPECT_EQ(XP_S_OK, executor.Post(ZovCommandPtr(FullOrPartialUpdate(false, {folder}))));
      });
    };
    ZovCommandUpdateFolder* update = nullptr;
    std::atomic<int>* looks = nullptr;
    if (c.full) {
      auto* full = new StoppedAtLook<ZovCommandUpdateFolder>(stopAt, stop, true);
      looks = &full->looks;
      update = full;
    } else {
      auto* partial = new StoppedAtLook<ZovCommandUpdateFolderPartial>(stopAt, stop);
      partial->AddPath(Folder(big));
      if (c.companion) partial->AddPath(Folder(account));
      looks = &partial->looks;
      update = partial;
    }
    ClockAnHourAhead(*update);
    ZovCommandPtr posted(update);
    walking.clear();
    // As while a console is connected: nothing but the runs' own writes moves the data stamp.
    HeldConnection connection(rig.app);
    EXPECT_EQ(XP_S_OK, executor.Post(posted));
    executor.WaitUntilIdle();
    rig.ExpectEveryRequestAnswered();
    return looks->load();
  };
  const auto state = [&] {
    return rig.app.Relative(rig.app.Sql(std::string(c.companion ? kStoredFactsSql : kContentSql) +
                                        "; SELECT 'incomplete folders: ' || " + "count(*) " + kIncompleteFoldersSql));
  };
  // What a rebuild of the tree gives, by the folder changed ("" without a change).
  std::map<std::string, std::string> rebuilt;
  const auto expected = [&](const std::string& changed) {
    auto found = rebuilt.find(changed);
    if (found != rebuilt.end()) return found->second;
    EXPECT_EQ(XP_S_OK, rig.app.Run(new ZovCommandReconstructDB()));
    return rebuilt[changed] = state();
  };

  prepare();
  const int looks = run(0);
  ASSERT_GT(looks, 10);
  const std::string unstopped = state();
  EXPECT_EQ(expected(""), unstopped) << "not stopped";
  std::vector<std::string> unequal;
  int stops = 0;
  // The executor's first look is taken under its queue lock, where no request reaches it.
  for (int point = 2; point <= looks; ++point) {
    prepare();
    const std::size_t before = rig.log.Results().size();
    changed.clear();
    run(point);
    // Stopped, then done again (a look after the run's last write may come too late to stop it).
    if (rig.log.Results().size() - before > 1) ++stops;
    const std::string live = state();
    if (live != expected(changed)) unequal.push_back(std::to_string(point) + " " + changed);
  }
  rig.log.onProgress = nullptr;
  EXPECT_GT(stops, looks / 2);
  EXPECT_TRUE(unequal.empty()) << unequal.size() << " of " << looks
                               << " points unequal to a rebuild: " << ::testing::PrintToString(unequal);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, ZovFolderUpdateRedoSweepTest,
                         ::testing::Values(SweepCase{false, false}, SweepCase{false, true}, SweepCase{true, false},
                                           SweepCase{true, true}, SweepCase{false, false, true},
                                           SweepCase{true, false, true}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           return std::string(info.param.full ? "Full" : "Partial") +
                                  (info.param.companion ? "CompanionRewrittenAtTheStop"
                                   : info.param.change  ? "ChangedAtTheStop"
                                                        : "Unchanged");
                         });

}  // namespace

TEST(ZovFolderUpdateRedoTest, ARedoKeepsTheFoldersWhoseFilesWereReadTooSoon) {
  ScanTestApplication app;
  ZovCommandUpdateFolderPartial stopped;
  stopped.AddPath(XpPath(u"/media/Music/New", XP_PATH_KIND_DIRECTORY));
  stopped.AddReadTooSoonPath(XpPath(u"/media/Pictures/Camera", XP_PATH_KIND_DIRECTORY));
  ZovCommandPtr redo = stopped.MakeRedo();
  auto& partial = static_cast<ZovCommandUpdateFolderPartial&>(*redo);
  ASSERT_EQ(partial.GetReadTooSoonPaths().size(), 1u);
  EXPECT_TRUE(partial.GetReadTooSoonPaths()[0].GetString().Equals(u"/media/Pictures/Camera"));

  // A second waiting redo brings its own with it, a folder inside one held among them.
  ZovCommandUpdateFolderPartial other;
  other.AddReadTooSoonPath(XpPath(u"/media/Videos/Clips", XP_PATH_KIND_DIRECTORY));
  other.AddReadTooSoonPath(XpPath(u"/media/Pictures/Camera/2021", XP_PATH_KIND_DIRECTORY));
  ZovCommandPtr second = other.MakeRedo();
  ASSERT_TRUE(partial.AbsorbRedo(*second));
  EXPECT_EQ(partial.GetReadTooSoonPaths().size(), 3u);
}
