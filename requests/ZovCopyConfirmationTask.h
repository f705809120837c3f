#pragma once

#include <cstdint>

#include "IZovRequestCoreServices.h"
#include "ZovResponseCodes.h"
#include "ZovTask.h"

constexpr std::uint32_t OPERATION_CODE_SEND_COPY_CONFIRMATION_INFO = 0x9535;
constexpr std::uint32_t OPERATION_CODE_GET_COPY_CONFIRMATION_INFO_REQUEST = 0x9537;

// Answers what a selection of the PC's objects amounts to: its distinct files and their size.
class ZovTaskEventSendCopyConfirmationInfo : public ZovTaskEvent {
 public:
  ZovTaskEventSendCopyConfirmationInfo(std::uint32_t eventCode, std::uint32_t requestId,
                                       IZovRequestCoreServices* services)
      : ZovTaskEvent(eventCode, requestId), services_(services) {}
  std::uint32_t GetType() override { return 24; }
  XpResult Execute() override;

 private:
  IZovRequestCoreServices* services_;
};
