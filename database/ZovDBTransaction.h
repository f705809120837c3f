#pragma once

#include "IZofDBAccessor.h"
#include "XpResult.h"

// One transaction on an accessor, begun on construction. Leaving the scope without a successful
// Commit() rolls it back, so an early return or a failure never leaves it open or half-written.
// A transaction that failed to begin is never committed or rolled back: it may be someone else's.
class ZovDBTransaction {
 public:
  explicit ZovDBTransaction(IZofDBAccessor& accessor) : accessor_(accessor), begun_(accessor.BeginTransaction()) {
    open_ = begun_ == XP_S_OK;
  }
  ~ZovDBTransaction() {
    if (open_) accessor_.RollbackTransaction();
  }
  ZovDBTransaction(const ZovDBTransaction&) = delete;
  ZovDBTransaction& operator=(const ZovDBTransaction&) = delete;

  bool IsOpen() const { return open_; }

  // The begin's failure when there was none to commit. A commit that fails rolls back at once:
  // nothing written after it may land in a transaction that no one commits.
  XpResult Commit() {
    if (!open_) return begun_ != XP_S_OK ? begun_ : DbCommitFailed;
    open_ = false;
    const XpResult result = accessor_.CommitTransaction();
    if (result != XP_S_OK) accessor_.RollbackTransaction();
    return result;
  }

 private:
  IZofDBAccessor& accessor_;
  XpResult begun_;
  bool open_ = false;
};
