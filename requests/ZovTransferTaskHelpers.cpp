/*
 * Gives request tasks their two common steps: finding the element behind a handle, and streaming
 * data to the task's device. Failures are returned to the caller and, except for a missing device,
 * also recorded as the task's response code.
 */
#include "ZovTransferTaskHelpers.h"

#include "ZovBrowseCommands.h"
#include "ZovStreamAdapters.h"

XpResult ZovLookUpTaskElement(ZovTaskEvent& task, std::uint32_t handle, XpSharedPtr<IZofDBElement>& element) {
  const XpResult result = ZovCommandGetElement::RunByHandle(handle, true, &task, element);
  // A missing object can arrive as an error or as success with a null element; both get the same
  // answer.
  if (result == ZOV_E_NO_COMMAND || (result == XP_S_OK && !element)) {
    task.SetResponseCode(RESPONSE_CODE_TARQ_INVALID_OHFI);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  if (result != XP_S_OK) task.SetResponseCode(ZovErrorToResponseCode(result));
  return result;
}

XpResult ZovSendTaskData(ZovTaskEvent& task, std::uint32_t operationCode, IZovStreamReader& reader) {
  XpSharedPtr<IZovMtpDevice> device = task.GetDevice();
  if (!device) return ZOV_E_TASK_NO_DEVICE;
  std::uint32_t response = 0;
  const XpResult result = device->ExecuteDataOut(operationCode, {task.GetRequestId()}, &reader, &response, &task);
  if (result != XP_S_OK) task.SetResponseCode(ZovErrorToResponseCode(result));
  return result;
}
