#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "IZovMtpDevice.h"
#include "MtpContainer.h"
#include "XpLock.h"
#include "XpSharedPtr.h"
#include "XpStream.h"
#include "XpString.h"

// A sink that also takes many pieces of a data phase with one call (a file: one vectored
// write), so that a transport holding many packets hands over their payloads where they lie,
// without gathering them first. The pieces are valid during the call only; all of them are
// taken, or the call fails.
class IMtpPieceSink {
 public:
  virtual ~IMtpPieceSink() = default;
  virtual XpResult WritePieces(const iovec* pieces, std::size_t count) = 0;
};

// The ObjectInfo dataset, fields in wire order.
struct MtpObjectInfo {
  std::uint32_t storageId = 0;
  std::uint16_t objectFormat = 0;
  std::uint16_t protectionStatus = 0;
  std::uint32_t compressedSize = 0;
  std::uint16_t thumbFormat = 0;
  std::uint32_t thumbCompressedSize = 0;
  std::uint32_t thumbWidth = 0;
  std::uint32_t thumbHeight = 0;
  std::uint32_t imageWidth = 0;
  std::uint32_t imageHeight = 0;
  std::uint32_t imageBitDepth = 0;
  std::uint32_t parentObject = 0;
  std::uint16_t associationType = 0;
  std::uint32_t associationDescription = 0;
  std::uint32_t sequenceNumber = 0;
  XpString fileName;
  XpString captureDate;
  XpString modificationDate;
  XpString keywords;
};

struct MtpObjectPropValue {
  std::uint32_t propertyCode = 0;
  std::uint16_t dataType = 0;
  std::uint64_t integerValue = 0;
  XpString textValue;
  std::vector<std::uint16_t> array16;
  std::vector<std::uint32_t> array32;
};

struct MtpDeviceInfoDataset {
  std::uint16_t standardVersion = 0;
  std::uint32_t vendorExtensionId = 0;
  std::uint16_t vendorExtensionVersion = 0;
  XpString vendorExtensionDescription;
  std::uint16_t functionalMode = 0;
  XpString manufacturer;
  XpString model;
  XpString deviceVersion;
  XpString serialNumber;
};

// Phase flag bits.
constexpr std::uint32_t MTP_PHASE_COMMAND = 1;
constexpr std::uint32_t MTP_PHASE_DATA_OUT = 2;
constexpr std::uint32_t MTP_PHASE_DATA_IN = 4;
constexpr std::uint32_t MTP_PHASE_RESPONSE = 8;
constexpr std::uint32_t MTP_FLAG_CANCELLED = 16;
constexpr std::uint32_t MTP_FLAG_ABORTED = 32;
constexpr std::uint32_t MTP_FLAG_SHORT = 128;

constexpr std::uint32_t MTP_CONNECTION_USB = 0;
constexpr std::uint32_t MTP_CONNECTION_IP = 1;

// Size of the memory sinks of datasets read from the console.
constexpr std::uint32_t MTP_DATASET_SINK_SIZE = 10240;

// The initiator as the rest of the device link sees it.
class MtpDevice {
 public:
  virtual ~MtpDevice() = default;
  virtual XpResult SendCommand(MtpContainer& command) = 0;
  virtual XpResult SendData(std::uint16_t code, std::uint32_t transactionId, IXpStream* source,
                            IMtpFuncCallback* callback) = 0;
  // An expected length of 0 takes the length the console announces.
  virtual XpResult ReceiveData(std::uint16_t code, IXpStream* sink, IMtpFuncCallback* callback,
                               std::uint64_t expected) = 0;
  virtual XpResult WaitResponse(std::uint32_t transactionId) = 0;
  virtual XpResult OpenSession() = 0;
  virtual XpResult CloseSession() = 0;
  virtual XpResult GetObjectInfo(std::uint32_t handle, MtpObjectInfo* info) = 0;
  virtual XpResult GetObject(IXpStream* sink, std::uint32_t handle, IMtpFuncCallback* callback,
                             std::uint64_t expected) = 0;
  virtual XpResult GetPartialObject(IXpStream* sink, std::uint32_t handle, std::uint32_t offset, std::uint32_t maxCount,
                                    IMtpFuncCallback* callback) = 0;
  virtual XpResult GetObjectHandles(std::uint32_t storageId, std::uint32_t format, std::uint32_t parent,
                                    std::vector<std::uint32_t>* handles) = 0;
  virtual XpResult GetObjectPropValue(std::uint32_t handle, std::uint32_t propertyCode, MtpObjectPropValue* value) = 0;
  virtual XpResult WriteObjectInfo(const MtpObjectInfo* info, std::uint8_t* buffer, std::uint32_t capacity,
                                   std::uint32_t* written) = 0;
  virtual XpResult SendObjectInfo(std::uint32_t storageId, std::uint32_t parent, const MtpObjectInfo& info,
                                  std::uint32_t responseParams[5]) = 0;
  virtual XpResult SendObject(IXpStream* source, IMtpFuncCallback* callback) = 0;
  virtual XpString GetDeviceId() = 0;
  virtual XpSharedPtr<MtpContainer> GetLastResponse() = 0;
  virtual std::uint32_t GetConnectionKind() = 0;
  virtual XpResult NewContainer(XpSharedPtr<MtpContainer>* container, std::uint32_t containerType) = 0;
};

// Everything of an initiator that does not depend on the wire: numbering, the command / data /
// response sequence, the session and the standard operations. A concrete device supplies the
// wire through the pure operations (MTP/IP, USB, or an in-memory fake in tests).
// Transactions run on one thread at a time; the event thread uses only ReadEvent.
class MtpAbstractDevice : public MtpDevice {
 public:
  explicit MtpAbstractDevice(const XpString& deviceId);

  XpResult SendCommand(MtpContainer& command) override;
  XpResult SendData(std::uint16_t code, std::uint32_t transactionId, IXpStream* source,
                    IMtpFuncCallback* callback) override;
  XpResult ReceiveData(std::uint16_t code, IXpStream* sink, IMtpFuncCallback* callback,
                       std::uint64_t expected) override;
  XpResult WaitResponse(std::uint32_t transactionId) override;
  XpResult OpenSession() override;
  XpResult CloseSession() override;
  XpResult GetObjectInfo(std::uint32_t handle, MtpObjectInfo* info) override;
  XpResult GetObject(IXpStream* sink, std::uint32_t handle, IMtpFuncCallback* callback,
                     std::uint64_t expected) override;
  XpResult GetPartialObject(IXpStream* sink, std::uint32_t handle, std::uint32_t offset, std::uint32_t maxCount,
                            IMtpFuncCallback* callback) override;
  XpResult GetObjectHandles(std::uint32_t storageId, std::uint32_t format, std::uint32_t parent,
                            std::vector<std::uint32_t>* handles) override;
  XpResult GetObjectPropValue(std::uint32_t handle, std::uint32_t propertyCode, MtpObjectPropValue* value) override;
  XpResult WriteObjectInfo(const MtpObjectInfo* info, std::uint8_t* buffer, std::uint32_t capacity,
                           std::uint32_t* written) override;
  XpResult SendObjectInfo(std::uint32_t storageId, std::uint32_t parent, const MtpObjectInfo& info,
                          std::uint32_t responseParams[5]) override;
  XpResult SendObject(IXpStream* source, IMtpFuncCallback* callback) override;
  XpString GetDeviceId() override { return deviceInfo_.serialNumber; }
  XpSharedPtr<MtpContainer> GetLastResponse() override { return GetResponseContainer(); }

  virtual XpResult Initialize() = 0;
  const MtpDeviceInfoDataset& GetDeviceInfoDataset() const { return deviceInfo_; }
  virtual std::uint16_t GetVendorId() { return vendorId_; }
  virtual std::uint16_t GetProductId() { return productId_; }
  virtual XpResult ReadEvent(MtpContainer& event) = 0;
  virtual XpResult Connect() = 0;
  virtual XpResult Disconnect() = 0;
  virtual XpResult Reconnect() = 0;
  virtual void SetReadTimeout(std::uint32_t) {}
  virtual void SetWriteTimeout(std::uint32_t) {}
  virtual XpSharedPtr<MtpContainer> GetResponseContainer() = 0;
  // Makes a response that arrived outside the response wait the last response.
  virtual void KeepAsLastResponse(const MtpContainer& response) = 0;
  virtual XpResult GetDeviceInfo();
  virtual XpResult Send(MtpContainer& container, IMtpFuncCallback* callback) = 0;
  virtual XpResult Receive(MtpContainer& container, IMtpFuncCallback* callback, std::uint64_t expected) = 0;
  virtual XpResult Cancel(std::uint32_t transactionId) = 0;
  // Stops the device from another thread; only network devices do something.
  virtual XpResult Close() { return XP_S_OK; }

  void SetPhase(std::uint32_t bits);
  void AddFlags(std::uint32_t bits);
  bool HasFlag(std::uint32_t bits);
  std::uint32_t GetPhase();

 protected:
  XpResult Transact(MtpContainer& command);
  XpResult TransactDataIn(MtpContainer& command, IXpStream* sink, IMtpFuncCallback* callback, std::uint64_t expected);
  XpResult TransactDataOut(MtpContainer& command, IXpStream* source, IMtpFuncCallback* callback);
  XpResult NewCommand(XpSharedPtr<MtpContainer>* command, std::uint16_t code,
                      std::initializer_list<std::uint32_t> params);
  // Data in to a 10240-byte memory sink; the bytes received go to `data`.
  XpResult TransactDatasetIn(MtpContainer& command, std::vector<std::uint8_t>* data);
  // Checks the callback between packets; sets the flag it answers and returns 0xE203.
  XpResult CheckCallback(IMtpFuncCallback* callback, std::uint64_t done, std::uint64_t total);

  std::uint32_t sessionCounter_ = 0;
  std::uint32_t transactionCounter_ = 0;
  std::unique_ptr<std::uint8_t[]> commandBuffer_;
  std::unique_ptr<std::uint8_t[]> eventBuffer_;
  std::uint16_t vendorId_ = 0;
  std::uint16_t productId_ = 0;
  MtpDeviceInfoDataset deviceInfo_;

 private:
  std::uint32_t phase_ = 0;
  XpCriticalSection deviceLock_;
};

// True for the operations whose data phases run with the long time-outs.
bool MtpIsLongTransferOperation(std::uint16_t code);
// The MTP data type of an object property; 0 when unknown.
std::uint16_t MtpPropertyDataType(std::uint32_t propertyCode);

// Raise the command channel's time-out to 55 seconds for their lifetime, then set 10 again.
class SetReadTimeoutLong {
 public:
  explicit SetReadTimeoutLong(MtpAbstractDevice* device);
  ~SetReadTimeoutLong();
  SetReadTimeoutLong(const SetReadTimeoutLong&) = delete;
  SetReadTimeoutLong& operator=(const SetReadTimeoutLong&) = delete;

 private:
  MtpAbstractDevice* device_;
};
class SetWriteTimeoutLong {
 public:
  explicit SetWriteTimeoutLong(MtpAbstractDevice* device);
  ~SetWriteTimeoutLong();
  SetWriteTimeoutLong(const SetWriteTimeoutLong&) = delete;
  SetWriteTimeoutLong& operator=(const SetWriteTimeoutLong&) = delete;

 private:
  MtpAbstractDevice* device_;
};

constexpr std::uint32_t MTP_TIMEOUT_NORMAL = 10;
constexpr std::uint32_t MTP_TIMEOUT_LONG = 55;
