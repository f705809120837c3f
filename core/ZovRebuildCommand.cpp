#include "ZovRebuildCommand.h"

#include "ZovBrowserCore.h"
#include "ZovFolderUpdateCommands.h"

ZovDBConnectionKeeperPtr ZovConstructionCommandKeeper(ZovCommand* command) {
  if (auto* source = dynamic_cast<IZovConstructionKeeperSource*>(command)) return source->GetConnectionKeeper();
  if (auto* rebuild = dynamic_cast<ZovCommandReconstructDB*>(command)) return rebuild->GetConnectionKeeper();
  if (auto* change = dynamic_cast<ZovCommandChangeRegistFolder*>(command)) return change->GetConnectionKeeper();
  return ZovDBConnectionKeeperPtr();
}

XpResult ZovCommandRebuildDatabaseFile::Execute(IZovCommandCallback&) { return core_.ReconstructDatabase(keeper_); }
