#include "ZovCopyConfirmationTask.h"

#include "IZofDBAccessor.h"
#include "ZovMemoryStream.h"

namespace {

void PutLittleEndian(std::vector<std::uint8_t>& buffer, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) buffer[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

XpResult ZovTaskEventSendCopyConfirmationInfo::Execute() {
  if (services_ == nullptr) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_NO_DEVICE;
  }
  std::vector<std::uint8_t> data;
  XpResult result = ReadConsoleData(OPERATION_CODE_GET_COPY_CONFIRMATION_INFO_REQUEST, &data, nullptr);
  if (result != XP_S_OK) return result;
  ZovMtpBufferParser parser(&data);
  std::uint32_t count = 0;
  if (parser.ReadUInt32(&count) != XP_S_OK || count == 0) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // The count is checked against the data before anything is reserved for it.
  if (count > (data.size() - 4) / 4) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  std::vector<std::uint32_t> handles(count);
  for (std::uint32_t& handle : handles) {
    parser.ReadUInt32(&handle);
    if (services_->GetHandleKind(handle) != 1) {
      responseCode_ = 0xA003;
      return ZOV_E_TASK_RESPONSE_SET;
    }
  }
  std::uint64_t totalSize = 0;
  std::vector<std::uint32_t> files;
  result = services_->GetObjectCollection(handles, this, &totalSize, &files);
  bool someUnknown = false;
  if (result == DbCollectionIncomplete) {
    someUnknown = true;
  } else if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  std::vector<std::uint8_t> answer(12 + 4 * files.size());
  PutLittleEndian(answer, 0, totalSize, 8);
  PutLittleEndian(answer, 8, files.size(), 4);
  for (std::size_t i = 0; i < files.size(); ++i) PutLittleEndian(answer, 12 + 4 * i, files[i], 4);
  ZovMemStreamReader reader(answer);
  std::uint32_t response = 0;
  result = device_->ExecuteDataOut(OPERATION_CODE_SEND_COPY_CONFIRMATION_INFO, {requestId_}, &reader, &response, this);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  responseCode_ = someUnknown ? RESPONSE_CODE_TARQ_UNKNOWN_OHFI_IN_ARRAY : RESPONSE_CODE_OK;
  return XP_S_OK;
}
