#pragma once

#include "ZovCommand.h"
#include "ZovDatabaseCommands.h"

// The keeper a construction command holds (the rebuild or a change of homes); empty for a
// command that holds none.
ZovDBConnectionKeeperPtr ZovConstructionCommandKeeper(ZovCommand* command);

// The rebuild another instance asks for: the database file made anew and the homes registered
// again, so that the library is full once it has ended.
ZovCommand* ZovMakeRequestedRebuild();
