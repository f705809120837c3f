#include "ZovDBTransaction.h"

#include <gtest/gtest.h>

#include "DatabaseTestFixture.h"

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

}  // namespace
