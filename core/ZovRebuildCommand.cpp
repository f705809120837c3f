/*
 * Gets the keeper out of a construction command by testing its concrete type, and makes the
 * rebuild command for a request from another instance.
 */
#include "ZovRebuildCommand.h"

#include "ZovFolderUpdateCommands.h"

// A null command also gives an empty keeper.
ZovDBConnectionKeeperPtr ZovConstructionCommandKeeper(ZovCommand* command) {
  if (auto* rebuild = dynamic_cast<ZovCommandReconstructDB*>(command)) return rebuild->GetConnectionKeeper();
  if (auto* change = dynamic_cast<ZovCommandChangeRegistFolder*>(command)) return change->GetConnectionKeeper();
  return ZovDBConnectionKeeperPtr();
}

ZovCommand* ZovMakeRequestedRebuild() { return new ZovCommandReconstructDBWithFinishEvent(nullptr); }
