#pragma once

#include "ZovCommand.h"
#include "ZovDatabaseCommands.h"

class ZovBrowserCore;

// A database construction command that holds the keeper of the database it built.
class IZovConstructionKeeperSource {
 public:
  virtual ~IZovConstructionKeeperSource() = default;
  virtual ZovDBConnectionKeeperPtr GetConnectionKeeper() const = 0;
};

// The keeper a construction command holds (the rebuild, a change of homes, or a command built on
// the interface above); empty for a command that holds none.
ZovDBConnectionKeeperPtr ZovConstructionCommandKeeper(ZovCommand* command);

// The rebuild's database step alone: deletes the database file with its companions and creates
// it anew, empty, without scanning the homes again.
class ZovCommandRebuildDatabaseFile : public ZovCommand, public IZovConstructionKeeperSource {
 public:
  explicit ZovCommandRebuildDatabaseFile(ZovBrowserCore& core) : core_(core) {}
  std::int32_t GetType() override { return ZovCommandTypeReconstructDB; }
  XpResult Execute(IZovCommandCallback& callback) override;
  void ReleaseResources() override { keeper_.Reset(); }
  ZovDBConnectionKeeperPtr GetConnectionKeeper() const override { return keeper_; }

 private:
  ZovBrowserCore& core_;
  ZovDBConnectionKeeperPtr keeper_;
};
