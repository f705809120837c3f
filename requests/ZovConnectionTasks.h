#pragma once

#include <cstdint>

#include "XpString.h"
#include "ZovEventArgs.h"
#include "ZovTask.h"

class ZovTaskProcessor;

// Connects a console and makes it current.
class ZovTaskConnectDevice : public ZovTask {
 public:
  ZovTaskConnectDevice(ZovTaskProcessor* processor, const XpString& deviceId, bool knownConsole)
      : processor_(processor), deviceId_(deviceId), knownConsole_(knownConsole) {}
  static ZovTaskConnectDevice* InitForAnyDevice(ZovTaskProcessor* processor, bool sendHostStatus);
  std::uint32_t GetType() override { return 1; }
  XpResult Execute() override;

 private:
  ZovTaskProcessor* processor_;
  XpString deviceId_;
  bool knownConsole_;
  bool sendHostStatus_ = false;
};

class ZovTaskDisconnectDevice : public ZovTask {
 public:
  // `lostLink`: the number of the lost network link this release is for; 0 for the link the console
  // is on.
  ZovTaskDisconnectDevice(ZovTaskProcessor* processor, bool connectionLost, std::uint64_t lostLink = 0)
      : processor_(processor), connectionLost_(connectionLost), lostLink_(lostLink) {}
  std::uint32_t GetType() override { return 2; }
  XpResult Execute() override;

 private:
  ZovTaskProcessor* processor_;
  bool connectionLost_;
  std::uint64_t lostLink_;
};

// Ends the connection with a console that announced its end, then tells the application.
class ZovTaskEndEventRecieve : public ZovTask {
 public:
  ZovTaskEndEventRecieve(ZovTaskProcessor* processor, const XpString& deviceId, bool reconnecting);
  std::uint32_t GetType() override { return 4; }
  XpResult Execute() override;

 private:
  ZovTaskProcessor* processor_;
  XpString deviceId_;
  bool reconnecting_;
  XpString deviceName_;
};

class ZovTaskReconnectDevice : public ZovTask {
 public:
  explicit ZovTaskReconnectDevice(ZovTaskProcessor* processor) : processor_(processor) {}
  std::uint32_t GetType() override { return 5; }
  XpResult Execute() override;

 private:
  ZovTaskProcessor* processor_;
};
