#pragma once

#include <cstdint>

#include "IZovRequestCoreServices.h"
#include "ZovResponseCodes.h"
#include "ZovTask.h"

constexpr std::uint32_t OPERATION_CODE_GET_SEARCH_INFO = 0x953D;
constexpr std::uint32_t OPERATION_CODE_SEND_NUM_OF_FOUND_OBJECT = 0x9545;

// Prepares a word search over the music or the video library and answers the hit count with the
// handle of the result view.
class ZovTaskEventSearch : public ZovTaskEvent {
 public:
  ZovTaskEventSearch(std::uint32_t eventCode, std::uint32_t requestId, IZovRequestCoreServices* services)
      : ZovTaskEvent(eventCode, requestId), services_(services) {}
  std::uint32_t GetType() override { return 31; }
  XpResult Execute() override;

 private:
  IZovRequestCoreServices* services_;
};

// A console on the network hands its connection over to another registered console.
class ZovTaskEventHandOver : public ZovTaskEvent {
 public:
  ZovTaskEventHandOver(std::uint32_t eventCode, std::uint32_t requestId, IZovRequestCoreServices* services)
      : ZovTaskEvent(eventCode, requestId), services_(services) {}
  std::uint32_t GetType() override { return 32; }
  XpResult Execute() override;

 private:
  IZovRequestCoreServices* services_;
};
