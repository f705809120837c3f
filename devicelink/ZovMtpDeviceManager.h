#pragma once

#include <cstdint>

#include "IZovMtpDevice.h"
#include "XpLock.h"
#include "XpSharedPtr.h"
#include "ZovPortableDeviceManager.h"

// The slot of the one connected console, USB or network. Task threads, the GUI thread and the
// watchdog call in; every change of the current device happens under the slot lock.
class ZovMtpDeviceManager {
 public:
  // consoleVendorExtension: the text a console's vendor-extension description contains (a setting).
  ZovMtpDeviceManager(IZovUsbBus* bus, IZovMtpDeviceServices* services, ZovMtpEventObserverList* observers,
                      IZovEventDispatcher* dispatcher, const XpString& consoleVendorExtension);
  ~ZovMtpDeviceManager();

  XpSharedPtr<IZovMtpDevice> GetDevice();
  XpResult GetDeviceId(XpString* id);
  // The id and a number that changes whenever another device takes the slot or it is emptied.
  XpResult GetDeviceId(XpString* id, std::uint64_t* generation);
  bool IsConnectedDevice(const XpString& id);
  XpResult ConnectDevice(const XpString& id);
  XpResult SetDevice(const XpString& id);
  XpResult ReleaseDevice(bool linkLost);
  XpResult DisconnectDevice(const XpString& id, bool force);
  bool IsConsoleVendorExtension(const ZovMtpDeviceProperty* property) const;

 private:
  XpCriticalSection slotLock_;
  ZovPortableDeviceManager portableDevices_;
  XpSharedPtr<IZovMtpDevice> current_;
  std::uint64_t generation_ = 0;
  XpString consoleVendorExtension_;
};
