#include "ZovDBTransaction.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "DatabaseTestFixture.h"
#include "SQLiteDB.h"
#include "ZovDBLockWait.h"

namespace {

class TransactionGuardTest : public AccessorTest {
 protected:
  bool Stored(std::uint32_t handle) {
    std::uint32_t flags = 0;
    return accessor_->GetFlags(handle, &flags) == XP_S_OK;
  }
};

TEST_F(TransactionGuardTest, LeavingTheScopeWithoutCommitRollsBack) {
  std::uint32_t dropped = 0;
  {
    ZovDBTransaction transaction(*accessor_);
    ASSERT_TRUE(transaction.IsOpen());
    dropped = AddRootFolder(u"/m/dropped");
    ASSERT_TRUE(Stored(dropped));
  }
  EXPECT_FALSE(Stored(dropped));
  // No transaction is left open.
  EXPECT_EQ(XP_S_OK, accessor_->BeginTransaction());
  EXPECT_EQ(XP_S_OK, accessor_->RollbackTransaction());
}

TEST_F(TransactionGuardTest, CommitKeepsTheRowsAndEndsTheTransaction) {
  std::uint32_t kept = 0;
  {
    ZovDBTransaction transaction(*accessor_);
    kept = AddRootFolder(u"/m/kept");
    EXPECT_EQ(XP_S_OK, transaction.Commit());
    EXPECT_FALSE(transaction.IsOpen());
    EXPECT_EQ(DbCommitFailed, transaction.Commit());
  }
  EXPECT_TRUE(Stored(kept));
  EXPECT_EQ(XP_S_OK, accessor_->BeginTransaction());
  EXPECT_EQ(XP_S_OK, accessor_->RollbackTransaction());
}

TEST_F(TransactionGuardTest, AFailedBeginMakesCommitFailAndLeavesAnOpenTransactionAlone) {
  ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
  const std::uint32_t outer = AddRootFolder(u"/m/outer");
  {
    ZovDBTransaction inner(*accessor_);
    EXPECT_FALSE(inner.IsOpen());
    EXPECT_EQ(DbBeginFailed, inner.Commit());
  }
  // Neither committed nor rolled back by the guard that did not begin it.
  EXPECT_EQ(XP_S_OK, accessor_->RollbackTransaction());
  EXPECT_FALSE(Stored(outer));

  accessor_->Close();
  ZovDBTransaction closed(*accessor_);
  EXPECT_EQ(DbNotOpen, closed.Commit());
}

// Another program holds the write lock past the busy wait: a write refused then leaves nothing
// running on the connection, so the commits after the lock is gone go through.
TEST_F(TransactionGuardTest, AWriteRefusedByABusyDatabaseLeavesLaterCommitsPossible) {
  const std::uint32_t a = AddRootFolder(u"/m/a");
  const std::uint32_t b = AddRootFolder(u"/m/b");
  accessor_->Close();
  SQLiteDB::SetBusyTimeoutForTesting(50);
  bool created = false;
  ASSERT_EQ(XP_S_OK, accessor_->Open(DbPath(), 1033, &created));
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file_.string().c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  EXPECT_EQ(DbSqlError, accessor_->DeleteObject(a));
  {
    ZovDBTransaction refused(*accessor_);
    EXPECT_EQ(DbSqlError, accessor_->DeleteObject(b));
  }
  sqlite3_close(other);
  SQLiteDB::SetBusyTimeoutForTesting(0);

  ZovDBTransaction transaction(*accessor_);
  ASSERT_TRUE(transaction.IsOpen());
  const std::uint32_t c = AddRootFolder(u"/m/c");
  EXPECT_EQ(XP_S_OK, transaction.Commit());
  EXPECT_TRUE(Stored(c));
  EXPECT_EQ(XP_S_OK, accessor_->DeleteObject(a));
  EXPECT_FALSE(Stored(a));
}

// Another program holds the write lock past the busy wait: a write waits for it only as long as
// the waiting thread's breaker lets it, asked at every turn; the inner of two scopes is asked, and
// the outer one again once the inner has ended.
TEST_F(TransactionGuardTest, AWaitForAnotherProgramsLockEndsWhenTheThreadsBreakerSaysSo) {
  struct Breaker : IZovDBLockWaitBreaker {
    explicit Breaker(int giveUpAt) : giveUpAt(giveUpAt) {}
    bool GiveUpLockWait() override { return ++asked >= giveUpAt; }
    int giveUpAt;
    int asked = 0;
  };
  const std::uint32_t a = AddRootFolder(u"/m/a");
  accessor_->Close();
  SQLiteDB::SetBusyTimeoutForTesting(60000);
  bool created = false;
  ASSERT_EQ(XP_S_OK, accessor_->Open(DbPath(), 1033, &created));
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file_.string().c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  Breaker outer(1);
  Breaker inner(3);
  {
    ZovDBLockWaitScope outerScope(&outer);
    {
      ZovDBLockWaitScope innerScope(&inner);
      EXPECT_EQ(DbSqlError, accessor_->DeleteObject(a));
    }
    EXPECT_EQ(3, inner.asked);
    EXPECT_EQ(0, outer.asked);
    EXPECT_EQ(DbSqlError, accessor_->DeleteObject(a));
    EXPECT_EQ(1, outer.asked);
  }
  sqlite3_close(other);
  SQLiteDB::SetBusyTimeoutForTesting(0);
  EXPECT_EQ(3, inner.asked);
  EXPECT_EQ(XP_S_OK, accessor_->DeleteObject(a));
  EXPECT_FALSE(Stored(a));
}

}  // namespace
