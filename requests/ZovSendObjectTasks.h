#pragma once

#include <cstdint>

#include "IZofDBElement.h"
#include "XpSharedPtr.h"
#include "ZovResponseCodes.h"
#include "ZovTask.h"

// When the transfer of one object of a content kind started; unstarted records nothing.
struct ZovTransferTimer {
  bool started = false;
  std::uint64_t startTick = 0;
};

// Copies a PC object (a file or a whole folder tree) onto the console.
class ZovTaskEventSendObjectBase : public ZovTaskEvent {
 public:
  ZovTaskEventSendObjectBase(std::uint32_t code, std::uint32_t requestId, std::uint32_t handle,
                             std::uint32_t parentHandle)
      : ZovTaskEvent(code, requestId), handle_(handle), parentHandle_(parentHandle) {}
  std::uint32_t GetType() override { return 13; }
  XpResult Execute() override;

  // One object, or a folder and everything below it, depth-first.
  virtual XpResult SendTree(std::uint32_t handle, std::uint32_t parentHandle, std::uint32_t* newHandle);
  virtual XpResult SendFile(const XpSharedPtr<IZofDBElement>& element, std::uint32_t handle, std::uint32_t parentHandle,
                            std::uint32_t* newHandle, std::uint64_t* bytesSent) = 0;
  virtual void RecordTransferStatistics(const ZovTransferTimer& timer, bool succeeded, std::int32_t kind,
                                        std::uint64_t bytesSent);

 protected:
  // 0 for a plain send, 1 for a resumed one.
  virtual bool IsResumed() const { return false; }
  // The device's whole-object send.
  XpResult SendWholeObject(std::uint32_t handle, std::uint32_t parentHandle, std::uint32_t* newHandle,
                           std::uint64_t* bytesSent);

  std::uint32_t handle_;
  std::uint32_t parentHandle_;
};

class ZovTaskEventSendObject : public ZovTaskEventSendObjectBase {
 public:
  using ZovTaskEventSendObjectBase::ZovTaskEventSendObjectBase;
  XpResult SendFile(const XpSharedPtr<IZofDBElement>& element, std::uint32_t handle, std::uint32_t parentHandle,
                    std::uint32_t* newHandle, std::uint64_t* bytesSent) override;
};

// Sends what the console lacks of an object whose earlier send was interrupted.
class ZovTaskEventResumeSendObject : public ZovTaskEventSendObjectBase {
 public:
  using ZovTaskEventSendObjectBase::ZovTaskEventSendObjectBase;
  XpResult SendFile(const XpSharedPtr<IZofDBElement>& element, std::uint32_t handle, std::uint32_t parentHandle,
                    std::uint32_t* newHandle, std::uint64_t* bytesSent) override;
  void RecordTransferStatistics(const ZovTransferTimer& timer, bool succeeded, std::int32_t kind,
                                std::uint64_t bytesSent) override;

 protected:
  bool IsResumed() const override { return true; }
};
