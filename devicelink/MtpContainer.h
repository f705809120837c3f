#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpStream.h"
#include "XpString.h"

// Result codes of the device link (the 0xE3xx family and its neighbours).
constexpr XpResult MTP_E_ABORTED = 0xE203;
constexpr XpResult MTP_E_FAIL = 0xE301;
constexpr XpResult MTP_E_INVALIDARG = 0xE302;
constexpr XpResult MTP_E_SEND_COMMAND = 0xE304;
constexpr XpResult MTP_E_RESPONSE = 0xE306;
constexpr XpResult MTP_E_SHORT = 0xE308;
// The console asked for is connected already (its session goes on).
constexpr XpResult MTP_E_ALREADY_CONNECTED = 0xE30A;
constexpr XpResult MTP_E_NO_DEVICE = 0xE30C;
constexpr XpResult MTP_E_NOT_CONNECTED = 0xE30D;
constexpr XpResult MTP_E_CONNECTION_LOST = 0xE313;
constexpr XpResult MTP_E_UNREACHABLE = 0xE314;
constexpr XpResult MTP_E_REFUSED = 0xE315;
constexpr XpResult MTP_E_ACCESS_DENIED = 0xE316;
constexpr XpResult MTP_E_TOO_LARGE = 0xE317;
constexpr XpResult MTP_E_NO_TRANSPORT = 0xE318;
constexpr XpResult MTP_E_WRONG_CONTAINER = 0xE319;
constexpr XpResult MTP_E_BAD_PACKET = 0xE31B;

// Container types.
constexpr std::uint32_t MTP_CONTAINER_COMMAND = 1;
constexpr std::uint32_t MTP_CONTAINER_DATA = 2;
constexpr std::uint32_t MTP_CONTAINER_RESPONSE = 3;
constexpr std::uint32_t MTP_CONTAINER_EVENT = 4;

// MTP/IP packet types.
enum MtpIpPacketType : std::uint32_t {
  MTPIP_INIT_COMMAND_REQUEST = 1,
  MTPIP_INIT_COMMAND_ACK = 2,
  MTPIP_INIT_EVENT_REQUEST = 3,
  MTPIP_INIT_EVENT_ACK = 4,
  MTPIP_INIT_FAIL = 5,
  MTPIP_OPERATION_REQUEST = 6,
  MTPIP_OPERATION_RESPONSE = 7,
  MTPIP_EVENT = 8,
  MTPIP_START_DATA = 9,
  MTPIP_DATA = 10,
  MTPIP_CANCEL = 11,
  MTPIP_END_DATA = 12,
  MTPIP_PROBE_REQUEST = 13,
  MTPIP_PROBE_RESPONSE = 14,
};

constexpr std::uint32_t MTP_MAX_PARAMS = 5;
constexpr std::uint32_t MTP_MAX_EVENT_PARAMS = 3;
constexpr std::uint16_t MTP_RESPONSE_UNDEFINED = 0x2000;
constexpr std::uint16_t MTP_RESPONSE_OK = 0x2001;

// One MTP container as the engine holds it: command, data, response or event.
class MtpContainer {
 public:
  MtpContainer() = default;
  // Takes over the other container's fields, its stream included; the other keeps no stream.
  explicit MtpContainer(MtpContainer& other);
  MtpContainer& operator=(const MtpContainer&) = delete;
  virtual ~MtpContainer() = default;

  virtual void Reset();
  virtual std::uint32_t GetParamCount() const;
  virtual void AttachStream(IXpStream* stream) = 0;
  virtual void SetDataOutPhase(bool dataOut) { dataOut_ = dataOut; }
  virtual std::uint32_t GetHeaderLength() const = 0;
  // The trace line of the container as sent or received.
  virtual XpStringA Describe(bool received) const = 0;

  std::uint32_t GetType() const { return type_; }
  void SetType(std::uint32_t type) { type_ = type; }
  std::uint32_t GetLength() const { return length_; }
  void SetLength(std::uint32_t length) { length_ = length; }
  std::uint16_t GetCode() const { return code_; }
  void SetCode(std::uint16_t code) { code_ = code; }
  std::uint32_t GetTransactionId() const { return transactionId_; }
  void SetTransactionId(std::uint32_t id) { transactionId_ = id; }
  IXpStream* GetStream() const { return stream_; }
  bool IsDataOut() const { return dataOut_; }
  XpResult GetParam(std::uint32_t index, std::uint32_t* value) const;
  XpResult AddParam(std::uint32_t value);
  void ClearParams() { paramCount_ = 0; }

 protected:
  MtpContainer(const MtpContainer& other) = default;

  std::uint32_t type_ = 0;
  std::uint32_t length_ = 0;
  std::uint16_t code_ = 0;
  std::uint32_t transactionId_ = 0;
  std::uint32_t params_[MTP_MAX_PARAMS] = {};
  std::uint32_t paramCount_ = 0;
  IXpStream* stream_ = nullptr;
  bool dataOut_ = false;
};

// The MTP/IP framing of a container.
class MtpIpContainer : public MtpContainer {
 public:
  struct FromPacketType {};
  // From a container type: command 6, data 9, response 7, event 8.
  explicit MtpIpContainer(std::uint32_t containerType);
  // A command container carrying the given packet type.
  MtpIpContainer(FromPacketType, std::uint32_t packetType);
  MtpIpContainer(const MtpIpContainer& other) = default;

  void Reset() override;
  std::uint32_t GetParamCount() const override;
  void AttachStream(IXpStream* stream) override;
  void SetDataOutPhase(bool dataOut) override;
  std::uint32_t GetHeaderLength() const override;
  XpStringA Describe(bool received) const override;

  std::uint32_t GetPacketType() const { return packetType_; }
  void SetPacketType(std::uint32_t packetType);
  std::uint64_t GetTotalDataLength() const { return totalDataLength_; }
  void SetTotalDataLength(std::uint64_t length) { totalDataLength_ = length; }
  std::uint32_t GetDataPhaseInfo() const { return dataPhaseInfo_; }
  void SetDataPhaseInfo(std::uint32_t info) { dataPhaseInfo_ = info; }
  std::uint32_t GetConnectionNumber() const { return connectionNumber_; }
  void SetConnectionNumber(std::uint32_t number) { connectionNumber_ = number; }
  const XpString& GetGuid() const { return guid_; }
  void SetGuid(const XpString& guid) { guid_ = guid; }
  const XpString& GetFriendlyName() const { return friendlyName_; }
  std::uint32_t GetProtocolVersion() const { return protocolVersion_; }
  std::uint32_t GetReason() const { return reason_; }
  void SetReason(std::uint32_t reason) { reason_ = reason; }

 private:
  std::uint64_t totalDataLength_ = 0;
  std::uint32_t packetType_ = 0;
  std::uint32_t dataPhaseInfo_ = 0;
  std::uint32_t connectionNumber_ = 0;
  XpString guid_;
  XpString friendlyName_;
  std::uint32_t protocolVersion_ = 0x00010000;
  std::uint32_t reason_ = 0;
};

// The USB bulk framing (12-byte header: length, type, code, transaction id).
class MtpUsbContainer : public MtpContainer {
 public:
  explicit MtpUsbContainer(std::uint32_t containerType);
  void AttachStream(IXpStream* stream) override;
  std::uint32_t GetHeaderLength() const override { return 12 + 4 * GetParamCount(); }
  XpStringA Describe(bool received) const override;
};

// Little-endian dataset fields over a cursor that never moves past its end; every call fails
// with 0xE308 when the next field does not fit.
struct MtpReadCursor {
  const std::uint8_t* data;
  std::size_t remaining;
};
struct MtpWriteCursor {
  std::uint8_t* data;
  std::size_t remaining;
};

XpResult MtpReadU8(MtpReadCursor& cursor, std::uint8_t* value);
XpResult MtpReadU16(MtpReadCursor& cursor, std::uint16_t* value);
XpResult MtpReadU32(MtpReadCursor& cursor, std::uint32_t* value);
XpResult MtpReadU64(MtpReadCursor& cursor, std::uint64_t* value);
// The standard MTP string: a count that includes the NUL, then the code units.
XpResult MtpReadString(MtpReadCursor& cursor, XpString* value);
XpResult MtpReadArray16(MtpReadCursor& cursor, std::vector<std::uint16_t>* values);
XpResult MtpReadArray32(MtpReadCursor& cursor, std::vector<std::uint32_t>* values);

XpResult MtpWriteU8(MtpWriteCursor& cursor, std::uint8_t value);
XpResult MtpWriteU16(MtpWriteCursor& cursor, std::uint16_t value);
XpResult MtpWriteU32(MtpWriteCursor& cursor, std::uint32_t value);
XpResult MtpWriteU64(MtpWriteCursor& cursor, std::uint64_t value);
// The console's form: the count leaves out the NUL that follows the characters. Texts of 255
// characters or more are refused with 0xE302.
XpResult MtpWriteString(MtpWriteCursor& cursor, const XpString& value);
XpResult MtpWriteArray16(MtpWriteCursor& cursor, const std::vector<std::uint16_t>& values);
XpResult MtpWriteArray32(MtpWriteCursor& cursor, const std::vector<std::uint32_t>& values);

// Text name of an MTP operation, response or event code; "Unknown Operation Code" otherwise.
const char* MtpCodeName(std::uint16_t code);

// Packet framing of MTP/IP. The writer writes GetHeaderLength bytes and reports the count.
XpResult MtpIpWritePacket(MtpIpContainer& container, std::uint8_t* buffer, std::size_t capacity, std::size_t* written);
XpResult MtpIpReadPacketHeader(MtpIpContainer& container, const std::uint8_t* bytes, std::size_t size);
XpResult MtpIpReadPacketBody(MtpIpContainer& container, const std::uint8_t* bytes, std::size_t size);
