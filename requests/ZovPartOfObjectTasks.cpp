/*
 * Transfers a byte range of a PC file in either direction and answers the console with one
 * response code. Each Execute runs its worker, SendPart or ReceivePart, and passes the outcome
 * through ZovApplyVolumeRule. The worker leaves the element it dealt with in element_, which is
 * how the rule finds the file path after a failure.
 */
#include "ZovPartOfObjectTasks.h"

#include "XpFile.h"
#include "XpFileUtil.h"
#include "ZovBrowseCommands.h"
#include "ZovMemoryStream.h"
#include "ZovStreamAdapters.h"
#include "ZovTransferFiles.h"
#include "ZovTransferTaskHelpers.h"

namespace {

constexpr std::uint64_t kWholeFile = UINT64_MAX;
constexpr std::uint32_t OPERATION_CODE_GET_PART_OF_OBJECT_REQUEST = 0x952B;
constexpr std::uint32_t OPERATION_CODE_GET_PART_OF_OBJECT = 0x952F;

}  // namespace

XpResult ZovApplyVolumeRule(ZovTaskEvent& task, const XpSharedPtr<IZofDBElement>& element, XpResult result) {
  if (result == XP_S_OK || !element || task.GetResponseCode() == RESPONSE_CODE_STORE_NOT_AVAILABLE) return result;
  const XpString path = ZovElementFilePath(element.Get());
  // An element without a path, or one whose path is still reachable, keeps the more specific error
  // the step reported.
  if (path.IsEmpty() || ZovIsPathAvailable(path)) return result;
  task.SetResponseCode(RESPONSE_CODE_STORE_NOT_AVAILABLE);
  return XP_E_UNREACHABLE;
}

// The rule takes element_ by reference, so it sees the element SendPart stores there whichever
// argument is evaluated first. Passed by value, the pointer could be copied while still empty.
XpResult ZovTaskEventSendPartOfObject::Execute() { return ZovApplyVolumeRule(*this, element_, SendPart()); }

XpResult ZovTaskEventSendPartOfObject::SendPart() {
  std::vector<std::uint8_t> request;
  XpResult result = ReadRequestData(OPERATION_CODE_GET_PART_OF_OBJECT_REQUEST, &request);
  if (result != XP_S_OK) return result;
  ZovMtpBufferParser parser(&request);
  std::uint32_t handle = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // The fields must be read in the order handle, offset, size, because each read continues where
  // the previous one stopped.
  if (parser.ReadUInt32(&handle) != XP_S_OK || parser.ReadUInt64(&offset) != XP_S_OK ||
      parser.ReadUInt64(&size) != XP_S_OK) {
    SetResponseCode(RESPONSE_CODE_TARQ_INVALID_DATA);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  result = ZovLookUpTaskElement(*this, handle, element_);
  if (result != XP_S_OK) return result;
  const XpString path = ZovElementFilePath(element_.Get());
  if (path.IsEmpty() || !XpIsExistingFile(path)) {
    SetResponseCode(RESPONSE_CODE_TARQ_NOT_EXIST_OBJECT);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  ZovRangeFile range;
  result = range.Acquire(path, offset);
  if (result != XP_S_OK) {
    SetResponseCode(result == XP_E_EOF ? RESPONSE_CODE_TARQ_OVER_END : ZovErrorToResponseCode(result));
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // The size is signed and negative on failure, so it is tested before the casts below would turn
  // -1 into a huge length.
  const std::int64_t fileSize = range.File()->GetSize();
  if (fileSize < 0) {
    SetResponseCode(RESPONSE_CODE_TARQ_CANT_READ_INFO);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  const std::uint64_t length = size == kWholeFile ? static_cast<std::uint64_t>(fileSize) : size;
  // Compared without a sum, so that a console's offset and size cannot wrap past the check.
  if (size != kWholeFile && ZovRangeExceeds(offset, size, static_cast<std::uint64_t>(fileSize))) {
    SetResponseCode(RESPONSE_CODE_TARQ_OVER_END);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  ZovFileStreamReader reader;
  result = reader.Attach(range.File(), length);
  if (result != XP_S_OK) {
    SetResponseCode(RESPONSE_CODE_TARQ_INVALID_DATA);
    return result;
  }
  result = SendPartOfObjectData(&reader, length);
  if (result != XP_S_OK) SetResponseCode(ZovErrorToResponseCode(result));
  return result;
}

XpResult ZovTaskEventGetPartOfObject::Execute() { return ZovApplyVolumeRule(*this, element_, ReceivePart()); }

XpResult ZovTaskEventGetPartOfObject::ReceivePart() {
  if (IsAborted()) {
    SetResponseCode(RESPONSE_CODE_TARQ_CANCELED);
    return ZOV_E_TASK_CANCELLED;
  }
  ZovGetPartOfObjectStream sink;
  std::uint32_t response = 0;
  const XpResult result =
      device_->ExecuteDataIn(OPERATION_CODE_GET_PART_OF_OBJECT, {requestId_}, &sink, &response, this);
  // Taken before the result is looked at, since the volume rule needs the element in the failure
  // case.
  element_ = sink.GetElement();
  if (result == XP_S_OK) return XP_S_OK;
  // A response chosen by the sink while it handled the data wins over the one the device call
  // returned.
  SetResponseCode(sink.GetResponse() != RESPONSE_CODE_OK ? sink.GetResponse() : response);
  return result;
}
