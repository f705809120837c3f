/*
 * Runs database work as commands on the application's executor. Closing works by ownership alone:
 * HandOver moves a keeper reference into a posted command, whose ReleaseResources drops it.
 * Execute methods that need the application look it up when they run, since a command may outlive
 * the moment it was made.
 */
#include "ZovDatabaseCommands.h"

#include "IZofDBAccessor.h"
#include "IZovApplication.h"
#include "XpFileUtil.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovEventArgs.h"

XpResult ZovCommandOpenDatabase::Execute(IZovCommandCallback&) {
  if (!XpIsExistingFile(ZovGetDatabaseFilePath(false).GetString())) return DbFileMissing;
  IZovApplication* application = ZovGetApplication();
  if (!application) return XP_E_WRONGSTATE;
  bool created = false;
  return application->GetBrowserCore().OpenDatabase(keeper_, &created);
}

XpResult ZovCommandCloseDatabase::HandOver(ZovCommandExecutor& executor, ZovDBConnectionKeeperPtr& keeper) {
  ZovCommandPtr command(new ZovCommandCloseDatabase(keeper));
  // Emptied before the post, so that the caller's reference cannot outlast the command's and
  // become the last one, off the command thread.
  keeper.Reset();
  return executor.Post(command);
}

XpResult ZovCommandClearCacheForDatabase::Execute(IZovCommandCallback&) {
  IZovApplication* application = ZovGetApplication();
  if (!application) return XP_E_WRONGSTATE;
  application->GetBrowserCore().ClearCache();
  return XP_S_OK;
}

XpResult ZovCommandClearCacheForDatabase::Run(IZofKeepAliveCallback* keepAlive) {
  IZovApplication* application = ZovGetApplication();
  if (!application) return ZOV_E_EXECUTOR_NOT_RUNNING;
  // These two steps run on the calling thread, with the id emptied first, so that the folders are
  // registered for no account before the handles are reset.
  application->GetConfiguration().SetAccountId(XpString());
  application->GetBrowserCore().RegisterAccountFolders();
  ZovCommandPtr command(new ZovCommandClearCacheForDatabase());
  return application->GetCommandExecutor().ExecuteAndWait(keepAlive, command);
}

XpResult ZovCommandEndTruncateLogFile::Execute(IZovCommandCallback&) {
  if (IZovApplication* application = ZovGetApplication()) application->JoinLogTruncationThread();
  return XP_S_OK;
}

void ZovInstallConnectionKeeperHandOver() {
  ZovSetConnectionKeeperReleaseHook([](ZovDBConnectionKeeperPtr& keeper) {
    IZovApplication* application = ZovGetApplication();
    // Without an application the keeper stays with its holder.
    if (application) ZovCommandCloseDatabase::HandOver(application->GetCommandExecutor(), keeper);
  });
}
