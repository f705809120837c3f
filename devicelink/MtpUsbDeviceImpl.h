#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "MtpDevice.h"
#include "UsbMtp.h"

// Data phases move in transfers of this size.
constexpr std::uint32_t MTPUSB_CHUNK_SIZE = 0x40000;
// ReadEvent found the interrupt pipe idle for its wait; not a failure.
constexpr XpResult MTPUSB_E_NO_EVENT = 0xE31C;
// A source that ended before the size it announced.
constexpr XpResult MTPUSB_E_SOURCE_ENDED = 0x8104;

// The MTP-over-USB initiator: the engine over a claimed interface's bulk and interrupt pipes.
// One transaction at a time (TransactionLock), ReadEvent on the event reader's thread, Close
// from any thread.
class MtpUsbDeviceImpl : public MtpAbstractDevice {
 public:
  MtpUsbDeviceImpl(const XpString& deviceId, std::shared_ptr<IUsbMtpEndpoints> endpoints);

  std::uint32_t GetConnectionKind() override { return MTP_CONNECTION_USB; }
  XpString GetDeviceId() override { return path_; }
  XpResult NewContainer(XpSharedPtr<MtpContainer>* container, std::uint32_t containerType) override;
  // Opens the session and reads DeviceInfo once.
  XpResult Initialize() override;
  XpResult ReadEvent(MtpContainer& event) override;
  XpResult Connect() override { return Initialize(); }
  XpResult Disconnect() override { return CloseSession(); }
  XpResult Reconnect() override { return Initialize(); }
  XpSharedPtr<MtpContainer> GetResponseContainer() override { return response_; }
  void KeepAsLastResponse(const MtpContainer& response) override;
  XpResult Send(MtpContainer& container, IMtpFuncCallback* callback) override;
  XpResult Receive(MtpContainer& container, IMtpFuncCallback* callback, std::uint64_t expected) override;
  // Ends the transaction's open phase with the class Cancel request, then waits for the device
  // to report OK; a device that never does is reset.
  XpResult Cancel(std::uint32_t transactionId) override;
  // Ends running and later transfers: the device is going away.
  XpResult Close() override;
  // Standard MTP strings on USB: the count includes the NUL.
  XpResult WriteObjectInfo(const MtpObjectInfo* info, std::uint8_t* buffer, std::uint32_t capacity,
                           std::uint32_t* written) override;

  std::mutex& TransactionLock() { return transactionLock_; }
  // Told the total of each data phase from the console before its first byte is written.
  void SetDataTotalHandler(std::function<XpResult(std::uint64_t)> handler) { dataTotalHandler_ = std::move(handler); }
  // Told when a reset was needed to recover the device.
  void SetResetHandler(std::function<void()> handler) { resetHandler_ = std::move(handler); }
  bool IsClosed() const { return closed_.load(); }

 private:
  XpResult SendDataPhase(MtpUsbContainer& data, IMtpFuncCallback* callback);
  XpResult ReceiveDataPhase(MtpUsbContainer& data, std::size_t firstLength, IMtpFuncCallback* callback,
                            std::uint64_t expected);
  XpResult BulkOut(const std::uint8_t* data, std::size_t length);
  XpResult BulkIn(std::uint8_t* data, std::size_t capacity, std::size_t* received);
  XpResult FromUsb(UsbResult result);

  XpString path_;
  std::shared_ptr<IUsbMtpEndpoints> endpoints_;
  std::vector<std::uint8_t> buffer_;
  // A container read while looking for a data phase's closing zero-length packet.
  std::vector<std::uint8_t> pending_;
  XpSharedPtr<MtpContainer> response_;
  std::mutex transactionLock_;
  std::function<XpResult(std::uint64_t)> dataTotalHandler_;
  std::function<void()> resetHandler_;
  std::atomic<bool> closed_{false};
  unsigned timeoutMs_ = 10000;
};
