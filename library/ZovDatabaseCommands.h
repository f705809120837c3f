#pragma once

#include "XpSharedPtr.h"
#include "ZovCommand.h"
#include "ZovDBConnectionKeeper.h"

class ZovCommandExecutor;

using ZovDBConnectionKeeperPtr = XpSharedPtr<ZovDBConnectionKeeper>;

// Opens the database (when its file exists) and holds the keeper the browser core hands out.
class ZovCommandOpenDatabase : public ZovCommand {
 public:
  std::int32_t GetType() override { return ZovCommandTypeOpenDatabase; }
  // DbFileMissing when the database file is missing or is a folder; else the browser core's open.
  XpResult Execute(IZovCommandCallback& callback) override;
  void ReleaseResources() override { keeper_.Reset(); }
  // A new reference to the keeper; the listener takes it while the command ends.
  ZovDBConnectionKeeperPtr GetConnectionKeeper() const { return keeper_; }

 private:
  ZovDBConnectionKeeperPtr keeper_;
};

// Drops a keeper reference on the command thread, so that the last release closes the database
// there.
class ZovCommandCloseDatabase : public ZovCommand {
 public:
  explicit ZovCommandCloseDatabase(const ZovDBConnectionKeeperPtr& keeper) : keeper_(keeper) {}
  std::int32_t GetType() override { return ZovCommandTypeCloseDatabase; }
  XpResult Execute(IZovCommandCallback&) override { return XP_S_OK; }
  void ReleaseResources() override { keeper_.Reset(); }

  // How a holder off the command thread lets its keeper go: the command takes a copy, the
  // holder's reference is emptied, then the command is posted. The result of the post.
  static XpResult HandOver(ZovCommandExecutor& executor, ZovDBConnectionKeeperPtr& keeper);

 private:
  ZovDBConnectionKeeperPtr keeper_;
};

// Has the browser core forget its enumeration cache and reset the object handles.
class ZovCommandClearCacheForDatabase : public ZovCommand {
 public:
  std::int32_t GetType() override { return ZovCommandTypeClearCacheForDatabase; }
  XpResult Execute(IZovCommandCallback& callback) override;

  // Clears the configured account id, re-registers the per-account folders (result ignored) and
  // runs the command, waiting with the keep-alive; its result or the executor's refusal.
  static XpResult Run(IZofKeepAliveCallback* keepAlive = nullptr);
};

// Joins the application's finished log-truncation thread on the command thread.
class ZovCommandEndTruncateLogFile : public ZovCommand {
 public:
  std::int32_t GetType() override { return ZovCommandTypeEndTruncateLogFile; }
  XpResult Execute(IZovCommandCallback& callback) override;
};

// Makes the keeper-carrying event arguments hand their keeper to a close-database command on the
// application's executor.
void ZovInstallConnectionKeeperHandOver();
