#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "MtpUsbDeviceImpl.h"
#include "ZovEventDispatcher.h"
#include "ZovMtpDevice.h"
#include "ZovWpdCommands.h"

// The console attached by USB. Its content calls are the network device's MTP operations over
// the USB engine, with this device's own format table; its vendor events (0xC000-0xC7FF) are read
// from the interrupt pipe on a thread of its own and passed to the MTP event observer list.
// Operations run on the task thread; IsConnected, GetDeviceId and MarkDisconnected on any.
class ZovMtpDeviceWpd : public ZovMtpDevice {
 public:
  ZovMtpDeviceWpd(const XpString& deviceId, XpSharedPtr<MtpUsbDeviceImpl> engine, IZovMtpDeviceServices* services,
                  ZovMtpEventObserverList* observers);
  ~ZovMtpDeviceWpd() override;

  bool IsConnected() override;
  std::uint32_t GetConnectionKind() override { return 0; }
  XpResult ExecuteDataOut(std::uint32_t code, const std::vector<std::uint32_t>& params, IZovStreamReader* source,
                          std::uint32_t* responseCode, IZovMtpCommandCallback* callback) override;
  XpResult Execute(std::uint32_t code, const std::vector<std::uint32_t>& params, std::uint32_t* responseCode,
                   IZovMtpCommandCallback* callback) override;
  XpResult ExecuteDataIn(std::uint32_t code, const std::vector<std::uint32_t>& params, IZovStream* sink,
                         std::uint32_t* responseCode, IZovMtpCommandCallback* callback) override;
  XpResult GetResponseParams(std::vector<std::uint32_t>* params) override;

  // Cancels the running transfer, stops the event reader, then lets the link go.
  void MarkDisconnected();
  XpSharedPtr<MtpUsbDeviceImpl> Engine() { return engine_; }

 protected:
  XpSharedPtr<MtpAbstractDevice> CurrentEngine() override;
  XpResult ChooseObjectFormat(const XpString& path, std::uint32_t* format) override;

 private:
  void ReadEvents();
  XpResult CheckBeforeOperation(std::uint32_t* responseCode, IZovMtpCommandCallback* callback);

  XpCriticalSection objectLock_;
  std::atomic<bool> connected_{true};
  XpSharedPtr<MtpUsbDeviceImpl> engine_;
  ZovMtpEventObserverList* observers_;
  ZovWpdResponseBlock responseBlock_;
  std::atomic<bool> stopReader_{false};
  std::thread reader_;
};

// The object format the USB console device announces for a file; 0xE301 when the application
// folders are not set or the file has no database element.
XpResult ZovWpdObjectFormatOf(IZovMtpDeviceServices* services, const XpString& path, std::uint32_t* format);

// Vendor events that reach the observers.
bool ZovIsVendorEvent(std::uint16_t code);
