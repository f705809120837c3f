#include "ZovRebuildCommand.h"

#include "ZovBrowserCore.h"

ZovDBConnectionKeeperPtr ZovConstructionCommandKeeper(ZovCommand* command) {
  auto* source = dynamic_cast<IZovConstructionKeeperSource*>(command);
  return source ? source->GetConnectionKeeper() : ZovDBConnectionKeeperPtr();
}

XpResult ZovCommandRebuildDatabaseFile::Execute(IZovCommandCallback&) { return core_.ReconstructDatabase(keeper_); }
