/*
 * Runs tasks and turns their outcome into a result for waiters and, for console requests, a report
 * to the console. Run calls Execute unless the task was aborted beforehand, then stores the result
 * and releases the waiters. ZovTaskEvent adds device checks, sorts out pause, cancel and lost
 * connection, and sends responseCode_ with the request id. The data-phase helpers work inside
 * Execute and leave in responseCode_ what that report will carry. Stopping is cooperative: other
 * threads set flags, and the running code has to notice them.
 */
#include "ZovTask.h"

#include <cstdio>

#include "IZofDBAccessor.h"
#include "ZovMemoryStream.h"
#include "ZovTaskBufferUtility.h"

XpResult ZovTask::Run(IZovTaskCallback* callback) {
  if (callback != nullptr) callback->OnTaskStarted(GetType());
  XpResult result;
  if (aborted_) {
    result = paused_ ? ZOV_E_TASK_PAUSED : ZOV_E_TASK_CANCELLED;
  } else {
    result = Execute();
  }
  // Waiters may wake before OnTaskFinished is called, so they must not rely on the callback having
  // run.
  Complete(result);
  if (callback != nullptr) callback->OnTaskFinished(GetType(), result);
  return result;
}

// Blocks until Complete has run, so a task that is dropped needs EndWithoutRun or its waiters
// hang.
void ZovTask::WaitForCompletion() { completion_.Lock(); }

XpResult ZovTask::GetResult() {
  XpSingleLock guard(lock_);
  return result_;
}

XpResult ZovTask::Abort() {
  XpSingleLock guard(lock_);
  // Only raises the flag; a running Execute goes on until it or its data phase checks it.
  aborted_ = true;
  return XP_S_OK;
}

// The base refuses to pause; a task that supports it overrides this and uses MarkPaused.
XpResult ZovTask::RequestPause() { return XP_E_WRONGSTATE; }

bool ZovTask::IsAborted() { return aborted_; }

bool ZovTask::IsPaused() { return paused_; }

void ZovTask::MarkPaused() {
  XpSingleLock guard(lock_);
  // Set before aborted_, because Run tests aborted_ first: in the other order the worker could see
  // the abort without the pause and end the task as cancelled.
  paused_ = true;
  aborted_ = true;
}

void ZovTask::Complete(XpResult result) {
  {
    XpSingleLock guard(lock_);
    result_ = result;
  }
  // Signalled after the result is stored, so a woken waiter that calls GetResult reads the final
  // value.
  completion_.SetState(true);
}

// Calls no callback, and a ZovTaskEvent ended this way sends no report.
void ZovTask::EndWithoutRun(XpResult result) { Complete(result); }

void ZovDeviceTask::SetDevice(XpSharedPtr<IZovMtpDevice> device) {
  XpSingleLock guard(lock_);
  device_ = device;
}

XpSharedPtr<IZovMtpDevice> ZovDeviceTask::GetDevice() {
  XpSingleLock guard(lock_);
  return device_;
}

XpResult ZovTaskEvent::Run(IZovTaskCallback* callback) {
  if (callback != nullptr) callback->OnTaskStarted(GetType());
  XpResult result = XP_S_OK;
  if (!device_) {
    result = ZOV_E_TASK_NO_DEVICE;
  } else if (!device_->IsConnected()) {
    result = ZOV_E_TASK_NOT_CONNECTED;
  } else {
    if (aborted_) {
      // Chooses the response code before ReportResult sends it below, so an override must set
      // responseCode_ here.
      OnAborted();
      result = paused_ ? ZOV_E_TASK_PAUSED : ZOV_E_TASK_CANCELLED;
    } else {
      result = Execute();
      // A pause raises the abort flag too, so interrupted work comes back as cancelled and is
      // renamed here. A task that still finished with XP_S_OK keeps that result.
      if (IsPaused() && result == ZOV_E_TASK_CANCELLED) {
        result = ZOV_E_TASK_PAUSED;
        responseCode_ = RESPONSE_CODE_TARQ_NO_OPERATION;
      } else if (result != XP_S_OK && aborted_ && !paused_ && !ZovIsConnectionLost(result)) {
        // A cancel that stopped the task while it waited elsewhere (a command, a document) still
        // reads as a cancel, so the console and the cancel request agree.
        result = ZOV_E_TASK_CANCELLED;
        responseCode_ = RESPONSE_CODE_TARQ_CANCELED;
      }
    }
    // A lost link (0xE313 to 0xE315) becomes one task result and skips the report. Otherwise the
    // report goes out even after a failure or cancel, and only a link lost while sending it
    // changes the result.
    if (ZovIsConnectionLost(result)) {
      result = ZOV_E_TASK_CONNECTION_LOST;
    } else if (ZovIsConnectionLost(ReportResult())) {
      result = ZOV_E_TASK_CONNECTION_LOST;
    }
  }
  Complete(result);
  if (callback != nullptr) callback->OnTaskFinished(GetType(), result);
  return result;
}

void ZovTaskEvent::OnAborted() {
  responseCode_ = paused_ ? RESPONSE_CODE_TARQ_NO_OPERATION : RESPONSE_CODE_TARQ_CANCELED;
}

XpResult ZovTaskEvent::ReportResult() {
  // Tasks of type 30 end without a report, and XP_S_OK leaves their result as it is.
  if (GetType() == 30) return XP_S_OK;
  std::vector<std::uint32_t> parameters{requestId_, responseCode_};
  // Extra parameters follow the request id and response code in the order they were added, so the
  // first one is the third parameter.
  parameters.insert(parameters.end(), resultParameters_.begin(), resultParameters_.end());
  std::uint32_t response = 0;
  return device_->Execute(OPERATION_CODE_REPORT_RESULT, parameters, &response, nullptr);
}

void ZovTaskEvent::KeepAlive() {
  // The local reference keeps the device alive during the command even if SetDevice replaces it
  // meanwhile.
  XpSharedPtr<IZovMtpDevice> device = GetDevice();
  if (!device || !device->IsConnected()) return;
  std::uint32_t response = 0;
  device->Execute(OPERATION_CODE_KEEP_ALIVE, {requestId_}, &response, nullptr);
}

XpResult ZovTaskEvent::SendDocument(std::uint32_t operationCode, const std::string& text) {
  std::vector<std::uint8_t> data;
  const XpResult result = ZovMakeDataPhaseText(text, &data);
  if (result != XP_S_OK) return result;
  ZovMemStreamReader reader(data);
  std::uint32_t response = 0;
  const XpResult sent = device_->ExecuteDataOut(operationCode, {requestId_}, &reader, &response, this);
  // The response to the data phase becomes the code that the final report repeats.
  responseCode_ = response;
  return sent;
}

XpResult ZovTaskEvent::SendPartOfObjectData(IZovStreamReader* data, std::uint64_t length) {
  std::vector<std::uint8_t> header(8);
  // Writes the length as eight bytes, lowest first: 300 (0x012C) gives 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(length >> (8 * i));
  ZovAppendHeaderStreamReader reader(*data, header);
  std::uint32_t response = 0;
  const XpResult result = device_->ExecuteDataOut(0x952C, {requestId_}, &reader, &response, this);
  responseCode_ = response;
  return result;
}

XpResult ZovTaskEvent::CheckObjectExistence(std::uint32_t parentHandle, const MtpObjectInfo* info) {
  if (parentHandle == 0 || info == nullptr) return ZOV_E_STRING_TOO_LONG;
  std::vector<std::uint8_t> dataset;
  const XpResult written = ZovWriteMtpObjectInfo(info, dataset);
  if (written != XP_S_OK) return written;
  ZovMemStreamReader reader(dataset);
  std::uint32_t response = 0;
  const XpResult result = device_->ExecuteDataOut(0x9540, {0x10001, parentHandle}, &reader, &response, this);
  responseCode_ = response;
  return result;
}

XpResult ZovTaskEvent::ReadRequestData(std::uint32_t operationCode, std::vector<std::uint8_t>* data) {
  return ReadConsoleData(operationCode, data, nullptr);
}

XpResult ZovTaskEvent::ReadConsoleData(std::uint32_t operationCode, std::vector<std::uint8_t>* data,
                                       std::uint32_t* consoleResponse) {
  // Cleared first, so the caller reads 0 when a cancel stops the call before the console is asked.
  if (consoleResponse != nullptr) *consoleResponse = 0;
  if (IsAborted()) {
    responseCode_ = RESPONSE_CODE_TARQ_CANCELED;
    return ZOV_E_TASK_CANCELLED;
  }
  ZovMemoryStream stream;
  std::uint32_t response = 0;
  XpResult result = device_->ExecuteDataIn(operationCode, {requestId_}, &stream, &response, this);
  if (consoleResponse != nullptr) *consoleResponse = response;
  // A completed transfer with a refusing response counts as a failure, so callers never parse its
  // data; *data is left untouched on every failure.
  if (result == XP_S_OK && response != RESPONSE_CODE_OK) result = 0xE306;
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  *data = stream.GetData();
  return XP_S_OK;
}

XpResult ZovTaskEvent::ReadUrlRequest(XpString& url, std::uint64_t& value) {
  std::vector<std::uint8_t> data;
  XpResult result = ReadRequestData(0x951F, &data);
  if (result != XP_S_OK) return result;
  ZovMtpBufferParser parser(&data);
  // The number comes before the text in the data. If the text is bad, value may already be
  // overwritten, so use both outputs only on XP_S_OK.
  result = parser.ReadUInt64(&value);
  if (result == XP_S_OK) result = parser.ReadText(&url);
  if (result != XP_S_OK) responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
  return result;
}

XpResult ZovTaskEvent::ReadHandOverInfo(XpString& id) {
  std::vector<std::uint8_t> data;
  XpResult result = ReadRequestData(0x953E, &data);
  if (result != XP_S_OK) return result;
  ZovMtpBufferParser parser(&data);
  std::vector<std::uint8_t> bytes;
  result = parser.ReadBytes(16, &bytes);
  if (result != XP_S_OK) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return result;
  }
  char hex[33] = {};
  // Each call writes two digits and a terminator that the next call overwrites; the last one lands
  // in hex[32], hence 33 characters. Byte 1 with value 0x0A puts "0a" at positions 2 and 3.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  id = XpString(u"");
  for (int i = 0; i < 32; ++i) id += static_cast<char16_t>(hex[i]);
  return XP_S_OK;
}

std::uint16_t ZovErrorToResponseCode(XpResult result) {
  struct Range {
    XpResult first;
    XpResult last;
    std::uint16_t response;
  };
  static constexpr Range kTable[] = {
      {0, 0, 0x2001},
      {0x8A0E, 0x8A0E, 0x2006},
      {0xE304, 0xE305, 0x2007},
      {0x8109, 0x8109, 0x200C},
      {0x8111, 0x8111, 0x200D},
      {0x811A, 0x811A, 0x2013},
      {0x8A02, 0x8A02, 0x201D},
      {0xE107, 0xE107, 0xA002},
      {0xE30E, 0xE30E, 0xA002},
      {0xE103, 0xE103, 0xA003},
      {0xE106, 0xE106, 0xA003},
      {0xE102, 0xE102, 0xA004},
      {0xE104, 0xE104, 0xA004},
      {0xE308, 0xE308, 0xA005},
      {0x8A00, 0x8A01, 0xA008},
      {0x8A05, 0x8A06, 0xA008},
      {0x8A08, 0x8A08, 0xA008},
      {0x8A10, 0x8A17, 0xA008},
      {0x8A19, 0x8A19, 0xA008},
      {0x8105, 0x8106, 0xA00A},
      {DbObjectNotFound, DbObjectNotFound, 0xA00A},
      {0xE105, 0xE105, 0xA00A},
      {0x8A04, 0x8A04, 0xA00D},
      {0x8A07, 0x8A07, 0xA010},
      {0x8108, 0x8108, 0xA012},
      {0x8A18, 0x8A18, 0xA017},
      {0x8A03, 0x8A03, 0xA018},
      {0x8A09, 0x8A0D, 0xA018},
      {DbCreateSchemaFailed, DbCreateSchemaFailed, 0xA01B},
      {DbNotOpen, DbInvalidArgument, 0xA01B},
      {DbSqlError, DbSqlError, 0xA01B},
      {0xE404, 0xE404, 0xA01C},
      {0x8100, 0x8100, 0xA01F},
      {0x8102, 0x8102, 0xA01F},
      {0x810A, 0x810B, 0xA01F},
      {0x810E, 0x810F, 0xA01F},
      {0x8112, 0x8114, 0xA01F},
      {0x8119, 0x8119, 0xA01F},
      {0xE108, 0xE108, 0xA01F},
      {0xE203, 0xE203, 0xA020},
      {0x810C, 0x810C, 0xA027},
      {0xE205, 0xE205, 0xA02C},
      {0xE408, 0xE408, 0xA02D},
  };
  // Both ends of a range are included and the first matching row wins, so a new row must not be
  // hidden by an earlier one. 0x8A15 falls in 0x8A10 to 0x8A17 and gives 0xA008; a result in no
  // row gives the general error.
  for (const Range& range : kTable) {
    if (result >= range.first && result <= range.last) return range.response;
  }
  return RESPONSE_CODE_GENERAL_ERROR;
}
