/*
 * Answers two console requests: a library search and a hand-over to another console. The search
 * reads its parameters from the console, lets the services build a result view, counts it and
 * sends back the count with the view's handle. The hand-over checks the connection and the other
 * console's registration, then raises an event for the rest of the program. Both need the services
 * pointer and give up with a general error without it.
 */
#include "ZovSearchTasks.h"

#include "XpThread.h"
#include "ZovEventArgs.h"
#include "ZovMemoryStream.h"

XpResult ZovTaskEventSearch::Execute() {
  if (services_ == nullptr) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_NO_DEVICE;
  }
  std::vector<std::uint8_t> data;
  std::uint32_t consoleResponse = 0;
  XpResult result = ReadConsoleData(OPERATION_CODE_GET_SEARCH_INFO, &data, &consoleResponse);
  // These two console answers are passed on unchanged, so they are tested before the general
  // result, which would otherwise end the task without them.
  if (consoleResponse == RESPONSE_CODE_TARQ_INVALID_CONTEXT || consoleResponse == 0xA002) {
    responseCode_ = consoleResponse;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  if (result != XP_S_OK) return result;
  ZovMtpBufferParser parser(&data);
  std::uint32_t target = 0, flags = 0;
  XpString text;
  if (parser.ReadUInt32(&target) != XP_S_OK || parser.ReadUInt32(&flags) != XP_S_OK ||
      parser.ReadText(&text) != XP_S_OK) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // Timing starts after the request has been read, so the counter covers the search, the count and
  // the answer.
  const std::uint64_t start = XpGetTickCount();
  std::uint32_t resultHandle = 0;
  result = services_->StartSearch(target, text, flags, &resultHandle);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  // A target that is neither music nor video has no result view to count.
  if (resultHandle == 0) {
    responseCode_ = 0xA003;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  std::int32_t hits = 0;
  result = services_->GetNumOfElements(resultHandle, this, &hits);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  std::uint32_t response = 0;
  result = device_->Execute(OPERATION_CODE_SEND_NUM_OF_FOUND_OBJECT,
                            {requestId_, static_cast<std::uint32_t>(hits), resultHandle}, &response, this);
  // The call can succeed while the console refuses the count; that refusal becomes an error here
  // and shares the branch below.
  if (result == XP_S_OK && response != RESPONSE_CODE_OK) result = 0xE306;
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  services_->SetUsageCounter(10019, XpGetElapsedTicks(start));
  return XP_S_OK;
}

XpResult ZovTaskEventHandOver::Execute() {
  if (services_ == nullptr || !services_->IsConnectedByWiFi()) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  XpString id;
  XpResult result = ReadHandOverInfo(id);
  if (result != XP_S_OK) return result;
  if (!services_->IsDeviceRegistered(id)) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  XpSharedPtr<IZovMtpDevice> device = GetDevice();
  if (!device) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return XP_E_FAIL;
  }
  const ZovEventArgsHandOver arguments(device->GetDeviceId(), id, services_->GetAccountId());
  // Without a dispatcher the task still succeeds. The arguments live on this stack frame, so they
  // are valid only until Execute returns.
  if (IZovEventDispatcher* dispatcher = services_->GetEventDispatcher()) {
    dispatcher->DispatchEvent(ZovEventId::HandOver, &arguments);
  }
  return XP_S_OK;
}
