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
  // The content operations run one transaction at a time with the commands above.
  XpResult ReceiveObjectToFile(std::uint32_t handle, const XpString& path, IZovMtpCommandCallback* callback,
                               std::uint64_t expectedSize) override;
  // Only what the console gives is set; a size it does not give is 0; a failure is 0xE301.
  XpResult GetObjectProperties(std::uint32_t handle, XpString* name, std::uint64_t* size, XpDateTime* created,
                               XpDateTime* modified, bool* isFolder) override;
  // Object types 0 and 1 are no content to send (0xE302).
  XpResult SendObjectFromFile(std::uint32_t objectHandle, std::uint32_t parentHandle, std::uint32_t* newHandle,
                              IZovMtpCommandCallback* callback, std::uint64_t* fileSize) override;
  XpResult SendObjectInfo(std::uint32_t objectHandle, std::uint32_t parentHandle, std::uint32_t* newHandle) override;
  XpResult GetObjectHandles(std::uint32_t parentHandle, std::vector<std::uint32_t>* handles) override;
  // The object's first 1,024 bytes, at most bufferSize of them copied: 0x8004 for no buffer,
  // 0xE200 for any failure of the transfer (an empty object included).
  XpResult ReceivePartialObjectToMemory(std::uint32_t handle, void* buffer, std::uint32_t bufferSize,
                                        IZovMtpCommandCallback* callback) override;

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
