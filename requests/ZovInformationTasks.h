/*
 * Declares the device tasks that exchange identity, capabilities and status between PC and
 * console, one operation per task. Tasks that change or need shared connection state get the
 * request host; the others carry all they need themselves. The console's information has to be
 * read before the PC introduces itself.
 */
#pragma once

#include <cstdint>

#include "IZovRequestHost.h"
#include "ZovTask.h"

constexpr std::uint32_t OPERATION_CODE_GET_TARQ_INFORMATION = 0x9511;
constexpr std::uint32_t OPERATION_CODE_SEND_INITIATOR_INFO = 0x951C;
constexpr std::uint32_t OPERATION_CODE_SEND_HOST_STATUS = 0x952A;
constexpr std::uint32_t OPERATION_CODE_GET_CAPABILITY_INFO = 0x953B;
constexpr std::uint32_t OPERATION_CODE_SEND_CAPABILItY_INFO = 0x953C;

// The PC's own protocol version.
extern const char16_t kZovHostProtocolVersion[];

// The protocol version the PC speaks with a console of this version.
XpString ZovChooseProtocolVersion(const XpString& consoleVersion);

// Reads the console's information document and makes it current.
class ZovTaskOperGetTarqInfo : public ZovDeviceTask {
 public:
  explicit ZovTaskOperGetTarqInfo(IZovRequestHost* host) : host_(host) {}
  std::uint32_t GetType() override { return 7; }
  XpResult Execute() override;

 private:
  // Not owned; the host must outlive the task.
  IZovRequestHost* host_;
};

// Introduces the PC.
class ZovTaskOperSendInitiatorInfo : public ZovDeviceTask {
 public:
  explicit ZovTaskOperSendInitiatorInfo(IZovRequestHost* host) : host_(host) {}
  // Type numbers are no running order: type 7 has to succeed before this one.
  std::uint32_t GetType() override { return 6; }
  XpResult Execute() override;

 private:
  IZovRequestHost* host_;
};

// Reads the console's capability document and, on success, has the host take on full capabilities.
class ZovTaskOperGetDeviceCapability : public ZovDeviceTask {
 public:
  explicit ZovTaskOperGetDeviceCapability(IZovRequestHost* host) : host_(host) {}
  std::uint32_t GetType() override { return 9; }
  XpResult Execute() override;

 private:
  IZovRequestHost* host_;
};

// Needs no host, since the document it sends depends on no connection state.
class ZovTaskOperSendInitiatorCapability : public ZovDeviceTask {
 public:
  std::uint32_t GetType() override { return 10; }
  XpResult Execute() override;
};

class ZovTaskOperSendHostStatus : public ZovDeviceTask {
 public:
  explicit ZovTaskOperSendHostStatus(std::uint32_t status) : status_(status) {}
  std::uint32_t GetType() override { return 8; }
  XpResult Execute() override;

 private:
  // Fixed at construction, so a new status needs a new task.
  std::uint32_t status_;
};
