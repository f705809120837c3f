/*
 * Runs the open, rebuild, clear-cache and end-truncate work of the library on a TestApplication
 * and checks result codes, how often the file is opened and closed, and who holds the connection
 * keeper. A listener stores the keeper of each open that ends, so the connection stays up as long
 * as a stored event or a test's own pointer holds it. Keepers are dropped on the command thread,
 * except where the hand-over from another thread is what is tested. The rebuild tests call the
 * data source directly instead of going through a command.
 */
#include "ZovDatabaseCommands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "IZofDBAccessor.h"
#include "TestApplication.h"
#include "ZovEventArgs.h"

namespace {

// Takes the keeper of every open that ends, as the application's listener does.
class KeeperListener : public IZovCommandExecutorCallback {
 public:
  void OnCommandStarted(ZovCommand*) override {}
  void OnCommandProgress(ZovCommand*, const XpString&, std::int32_t) override {}
  void OnCommandEnded(ZovCommand* command, XpResult result) override {
    // Every kind of command ends here, so this check is what makes the static_cast below valid.
    if (command->GetType() != ZovCommandTypeOpenDatabase) return;
    auto* open = static_cast<ZovCommandOpenDatabase*>(command);
    // The keeper has to be taken during this call, because the command gives up its own reference
    // once it has ended. A failed open is stored too, with a null keeper.
    events.push_back(std::make_unique<ZovDatabaseOpenEndedEventArgs>(result, open->GetConnectionKeeper()));
  }
  // Each entry holds a reference to its keeper, so clearing the list can close the connection on
  // the clearing thread.
  std::vector<std::unique_ptr<ZovDatabaseOpenEndedEventArgs>> events;
};

class DatabaseCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.executor_.AddListener(&listener_); }
  // The hook is set by a free function and not on app_, so without this reset it would outlast the
  // test that installed it.
  void TearDown() override { ZovSetConnectionKeeperReleaseHook(nullptr); }

  // Leaves the command in the caller's pointer, so that a test can still question it after it has
  // ended.
  XpResult Open(XpSharedPtr<ZovCommandOpenDatabase>& command) {
    command = XpSharedPtr<ZovCommandOpenDatabase>(new ZovCommandOpenDatabase());
    return app_.executor_.ExecuteAndWait(nullptr, command);
  }
  bool IsOpen() {
    bool open = false;
    // The lambda writes to a local variable by reference, which works because OnCommandThread
    // waits until it has run.
    app_.OnCommandThread([&] {
      open = app_.GetDBAccessor()->IsOpen();
      return XP_S_OK;
    });
    return open;
  }

  TestApplication app_;
  KeeperListener listener_;
};

TEST_F(DatabaseCommandsTest, OpeningWithoutADatabaseFileOrWithAFolderOfItsNameGivesFileMissing) {
  XpSharedPtr<ZovCommandOpenDatabase> command;
  EXPECT_EQ(DbFileMissing, Open(command));
  ASSERT_EQ(1u, listener_.events.size());
  EXPECT_TRUE(listener_.events[0]->keeper.IsNull());
  // Puts a folder at the very path of the database file: the path now exists, but not as a file.
  std::filesystem::create_directories(app_.DatabaseFile());
  EXPECT_EQ(DbFileMissing, Open(command));
  EXPECT_TRUE(command->GetConnectionKeeper().IsNull());
  EXPECT_EQ(nullptr, app_.accessor_);
}

TEST_F(DatabaseCommandsTest, TwoOpensShareOneKeeperAndOpenTheFileOnce) {
  app_.CreateDatabase();
  // Taken after CreateDatabase, so the expected counts are relative: the first open gives
  // opensBefore + 1, the second adds nothing while the keeper lives, and the open after the close
  // gives opensBefore + 2.
  const int opensBefore = app_.Accessor().opens;
  XpSharedPtr<ZovCommandOpenDatabase> first;
  XpSharedPtr<ZovCommandOpenDatabase> second;
  EXPECT_EQ(XP_S_OK, Open(first));
  EXPECT_EQ(XP_S_OK, Open(second));
  EXPECT_EQ(opensBefore + 1, app_.Accessor().opens);
  ASSERT_EQ(2u, listener_.events.size());
  EXPECT_FALSE(listener_.events[0]->keeper.IsNull());
  EXPECT_TRUE(listener_.events[0]->keeper == listener_.events[1]->keeper);
  // Once ended, the commands no longer hold the keeper.
  EXPECT_TRUE(first->GetConnectionKeeper().IsNull());
  EXPECT_TRUE(second->GetConnectionKeeper().IsNull());
  EXPECT_TRUE(IsOpen());
  // Released on the command thread (no hand-over installed): the connection closes.
  app_.OnCommandThread([&] {
    // The two events hold the last references, as both commands have let go of theirs.
    listener_.events.clear();
    return XP_S_OK;
  });
  EXPECT_FALSE(IsOpen());
  EXPECT_EQ(XP_S_OK, Open(first));
  EXPECT_EQ(opensBefore + 2, app_.Accessor().opens);
}

TEST_F(DatabaseCommandsTest, AHolderOnAnotherThreadHandsItsKeeperOverAndTheFileClosesOnTheCommandThread) {
  ZovInstallConnectionKeeperHandOver();
  app_.CreateDatabase();
  XpSharedPtr<ZovCommandOpenDatabase> command;
  ASSERT_EQ(XP_S_OK, Open(command));
  ASSERT_EQ(1u, listener_.events.size());
  const int closesBefore = app_.Accessor().closes;
  std::thread::id worker;
  app_.OnCommandThread([&] {
    // Learns the id of the command thread, to compare with the thread that closes the file.
    worker = std::this_thread::get_id();
    return XP_S_OK;
  });
  // A copy made while dispatching hands its own reference over; the connection stays open.
  auto copy = std::make_unique<ZovDatabaseOpenEndedEventArgs>(*listener_.events[0]);
  copy.reset();
  // The release may leave work queued on the executor. Waiting for it makes the next check see the
  // state after the hand-over, not before it.
  app_.executor_.WaitUntilIdle();
  EXPECT_TRUE(IsOpen());
  listener_.events.clear();  // the last holder, on the test thread
  // The close happens later on another thread, so the count is polled instead of read once.
  EXPECT_TRUE(WaitUntil([&] { return app_.Accessor().closes == closesBefore + 1; }));
  EXPECT_EQ(worker, app_.Accessor().closeThread);
  EXPECT_FALSE(IsOpen());
}

TEST_F(DatabaseCommandsTest, ARebuildUnderALivingKeeperReopensAndHandsOutThatKeeper) {
  app_.CreateDatabase();
  XpSharedPtr<ZovCommandOpenDatabase> command;
  ASSERT_EQ(XP_S_OK, Open(command));
  XpSharedPtr<ZovDBConnectionKeeper> living = listener_.events[0]->keeper;
  XpSharedPtr<ZovDBConnectionKeeper> rebuilt;
  const int opensBefore = app_.Accessor().opens;
  // The connection is reopened beneath a keeper that is still held, so the caller must get that
  // same keeper and not a second one for the same connection.
  EXPECT_EQ(XP_S_OK, app_.OnCommandThread([&] { return app_.source_.ReconstructDatabase(rebuilt); }));
  EXPECT_TRUE(rebuilt == living);
  EXPECT_EQ(opensBefore + 1, app_.Accessor().opens);
  EXPECT_TRUE(IsOpen());
  // The event, living and rebuilt each hold a reference. All go on the command thread, since this
  // test installs no hand-over.
  app_.OnCommandThread([&] {
    listener_.events.clear();
    living.Reset();
    rebuilt.Reset();
    return XP_S_OK;
  });
  EXPECT_FALSE(IsOpen());
  if (HaveSqliteTool()) {
    EXPECT_EQ("ok\n", RunSqliteTool(app_.DatabaseFile(), "PRAGMA integrity_check"));
    EXPECT_EQ("2014091000\n", RunSqliteTool(app_.DatabaseFile(), "PRAGMA user_version"));
  }
}

TEST_F(DatabaseCommandsTest, ARebuildDeletesALeftoverWriteAheadLogAndIndex) {
  if (!HaveSqliteTool()) GTEST_SKIP() << "sqlite3 tool missing";
  app_.CreateDatabase();
  // A log left by a connection that never checkpointed: it holds a table the new file must not get.
  const std::string file = app_.DatabaseFile().string();
  // With automatic checkpoints off, the new table stays in the log. The log is copied from inside
  // the session because SQLite removes it when the last connection closes normally.
  const std::string script =
      "PRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\nCREATE TABLE stale(x);\n"
      "INSERT INTO stale VALUES(1);\n.shell cp '" +
      file + "-wal' '" + file + ".saved-wal'\n";
  ASSERT_EQ(0, std::system(("printf \"" + script + "\" | sqlite3 -batch '" + file + "' >/dev/null 2>&1").c_str()));
  // Puts the saved log back under the name SQLite looks for beside the database.
  std::filesystem::copy_file(file + ".saved-wal", file + "-wal", std::filesystem::copy_options::overwrite_existing);
  std::ofstream(file + "-shm", std::ios::binary) << std::string(32768, '\0');
  // Second names keep the planted files alive, so their link counts tell whether they were deleted.
  std::filesystem::create_hard_link(file + "-wal", file + ".planted-wal");
  std::filesystem::create_hard_link(file + "-shm", file + ".planted-shm");
  XpSharedPtr<ZovDBConnectionKeeper> keeper;
  EXPECT_EQ(XP_S_OK, app_.OnCommandThread([&] { return app_.source_.ReconstructDatabase(keeper); }));
  // Each planted file had two names, so a count of 1 proves that the original name was deleted.
  // Looking for the original name would prove nothing, as a new connection may create files of the
  // same names.
  EXPECT_EQ(1u, std::filesystem::hard_link_count(file + ".planted-wal"));
  EXPECT_EQ(1u, std::filesystem::hard_link_count(file + ".planted-shm"));
  app_.OnCommandThread([&] {
    keeper.Reset();
    return XP_S_OK;
  });
  EXPECT_EQ("ok\n", RunSqliteTool(app_.DatabaseFile(), "PRAGMA integrity_check"));
  EXPECT_EQ("0\n", RunSqliteTool(app_.DatabaseFile(), "SELECT count(*) FROM sqlite_master WHERE name = 'stale'"));
}

TEST_F(DatabaseCommandsTest, ARebuildWhoseDeletionFailsLeavesTheDatabaseClosedAndStillHandsOutAKeeper) {
  // The folder at the database path is what makes the deletion fail.
  std::filesystem::create_directories(app_.DatabaseFile());
  XpSharedPtr<ZovDBConnectionKeeper> keeper;
  const XpResult result = app_.OnCommandThread([&] { return app_.source_.ReconstructDatabase(keeper); });
  EXPECT_NE(XP_S_OK, result);
  EXPECT_NE(0x8105u, result);
  // No open is tried after the failed deletion, yet the caller still receives a keeper and has to
  // release it like one from a successful rebuild.
  EXPECT_EQ(0, app_.Accessor().opens);
  EXPECT_FALSE(keeper.IsNull());
  EXPECT_FALSE(IsOpen());
  app_.OnCommandThread([&] {
    keeper.Reset();
    return XP_S_OK;
  });
}

TEST_F(DatabaseCommandsTest, ClearCacheClearsTheAccountAndEndTruncateJoinsTheLogThread) {
  // Run takes no arguments, so its effect on app_ shows that it finds the application by itself.
  EXPECT_EQ(XP_S_OK, ZovCommandClearCacheForDatabase::Run());
  EXPECT_EQ(1, app_.cacheClears);
  EXPECT_EQ(1, app_.registrations);
  EXPECT_TRUE(app_.configuration_.GetAccountId().IsEmpty());
  EXPECT_EQ(XP_S_OK, app_.executor_.ExecuteAndWait(nullptr, ZovCommandPtr(new ZovCommandEndTruncateLogFile())));
  EXPECT_EQ(1, app_.joins);
}

}  // namespace
