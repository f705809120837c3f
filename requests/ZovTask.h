#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "IZofAborter.h"
#include "IZovMtpDevice.h"
#include "IZovRequestHost.h"
#include "MtpDevice.h"
#include "XpLock.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "ZovCommand.h"
#include "ZovResponseCodes.h"

// Results of the task layer.
constexpr XpResult ZOV_E_TASK_NOT_CONNECTED = 0xE201;
// A request task that failed after choosing its response code (the console learns why from that
// code alone). It keeps the value that callers outside the task layer have always seen for it.
constexpr XpResult ZOV_E_TASK_RESPONSE_SET = ZOV_E_TASK_NOT_CONNECTED;
constexpr XpResult ZOV_E_TASK_NO_DEVICE = 0xE202;
constexpr XpResult ZOV_E_TASK_CANCELLED = 0xE203;
constexpr XpResult ZOV_E_TASK_CONNECTION_LOST = 0xE204;
constexpr XpResult ZOV_E_TASK_PAUSED = 0xE205;

// MTP response codes the task layer sets itself.

constexpr std::uint32_t OPERATION_CODE_REPORT_RESULT = 0x9518;
constexpr std::uint32_t OPERATION_CODE_KEEP_ALIVE = 0x9538;

class IZovTaskCallback {
 public:
  virtual ~IZovTaskCallback() = default;
  virtual void OnTaskStarted(std::uint32_t type) = 0;
  virtual void OnTaskFinished(std::uint32_t type, XpResult result) = 0;
};

class IZovTask {
 public:
  virtual ~IZovTask() = default;
  virtual std::uint32_t GetType() = 0;
  virtual XpResult Run(IZovTaskCallback* callback) = 0;
  virtual void WaitForCompletion() = 0;
  virtual XpResult GetResult() = 0;
  virtual XpResult Abort() = 0;
  virtual XpResult RequestPause() = 0;
};

// Base of every task. The flags are atomic because the event threads set them while the worker
// reads them.
class ZovTask : public IZovTask, public IZovMtpCommandCallback, public IZofAborter {
 public:
  ZovTask() = default;
  ZovTask(const ZovTask&) = delete;
  ZovTask& operator=(const ZovTask&) = delete;

  XpResult Run(IZovTaskCallback* callback) override;
  void WaitForCompletion() override;
  XpResult GetResult() override;
  XpResult Abort() override;
  XpResult RequestPause() override;
  bool IsAborted() override;
  bool IsPaused() override;
  virtual XpResult Execute() = 0;

  // Ends a task that will never run (dropped from a queue, or its run threw): sets the result
  // and the completion so that a waiter returns.
  void EndWithoutRun(XpResult result);

 protected:
  // Sets the result under the lock and then the completion.
  void Complete(XpResult result);
  // For the tasks that can pause: sets both flags.
  void MarkPaused();

  XpCriticalSection lock_;
  XpResult result_ = 0;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> paused_{false};
  XpManualEvent completion_{false};
};

class IZovRequestHost;

class ZovDeviceTask : public ZovTask {
 public:
  void SetDevice(XpSharedPtr<IZovMtpDevice> device);
  XpSharedPtr<IZovMtpDevice> GetDevice();
  // The application the processor runs the task for (null when none).
  void SetHost(IZovRequestHost* host) { requestHost_ = host; }
  IZovRequestHost* GetRequestHost() const { return requestHost_; }
  // The network link the console's request came on (0: none, or a task the PC starts itself).
  void SetLink(std::uint64_t link) { link_ = link; }
  std::uint64_t GetLink() const { return link_; }

 protected:
  XpSharedPtr<IZovMtpDevice> device_;
  std::uint64_t link_ = 0;
  IZovRequestHost* requestHost_ = nullptr;
};

// Base of the tasks that answer a console request; ends with the report to the console.
class ZovTaskEvent : public ZovDeviceTask, public IZofKeepAliveCallback {
 public:
  ZovTaskEvent(std::uint32_t eventCode, std::uint32_t requestId) : eventCode_(eventCode), requestId_(requestId) {}

  XpResult Run(IZovTaskCallback* callback) override;
  void KeepAlive() override;
  virtual void OnRemovedFromQueue() {}
  virtual void OnAborted();
  XpResult ReportResult();

  std::uint32_t GetEventCode() const { return eventCode_; }
  std::uint32_t GetRequestId() const { return requestId_; }
  std::uint32_t GetResponseCode() const { return responseCode_; }
  void SetResponseCode(std::uint32_t code) { responseCode_ = code; }
  void AddResultParameter(std::uint32_t value) { resultParameters_.push_back(value); }

  // Data-phase helpers shared by the request tasks.
  XpResult SendPartOfObjectData(IZovStreamReader* data, std::uint64_t length);
  XpResult CheckObjectExistence(std::uint32_t parentHandle, const MtpObjectInfo* info);
  XpResult ReadUrlRequest(XpString& url, std::uint64_t& value);
  XpResult ReadHandOverInfo(XpString& id);
  // Sends a document as a data-phase text with the request id as the only parameter.
  XpResult SendDocument(std::uint32_t operationCode, const std::string& text);
  // Fetches size bytes of a console object from offset on into the existing file at path.
  XpResult ReceiveHostChosenPart(std::uint32_t consoleHandle, const XpString& path, std::uint64_t offset,
                                 std::uint64_t size);
  // Runs a console-to-PC data phase with [request id] into memory. On failure the response is
  // set; consoleResponse (may be null) gets the console's own response code either way.
  XpResult ReadConsoleData(std::uint32_t operationCode, std::vector<std::uint8_t>* data,
                           std::uint32_t* consoleResponse);

 protected:
  std::uint32_t eventCode_;
  std::uint32_t requestId_;
  std::uint32_t responseCode_ = RESPONSE_CODE_OK;
  std::vector<std::uint32_t> resultParameters_;

  // Runs a console-to-PC data phase with [request id] into a memory stream (0x8000-free results:
  // a response other than OK gives 0xE306, and the response code is mapped on failure).
  XpResult ReadRequestData(std::uint32_t operationCode, std::vector<std::uint8_t>* data);
};

// The response code the console receives for an internal result.
std::uint16_t ZovErrorToResponseCode(XpResult result);

inline bool ZovIsConnectionLost(XpResult result) { return result >= 0xE313 && result <= 0xE315; }
