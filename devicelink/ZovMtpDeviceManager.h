#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "IZovMtpDevice.h"
#include "XpLock.h"
#include "XpSharedPtr.h"
#include "ZovPortableDeviceManager.h"

// The slot of the one connected console, USB or network. Task threads, the GUI thread and the
// watchdog call in; every change of the current device happens under the slot lock. Readers
// (discovery and the request server among them) take only the state lock, which is never held
// across a connect: a console that is being connected is reported by IsConnecting.
class ZovMtpDeviceManager {
 public:
  // consoleVendorExtension: the text a console's vendor-extension description contains (a setting).
  ZovMtpDeviceManager(IZovUsbBus* bus, IZovMtpDeviceServices* services, ZovMtpEventObserverList* observers,
                      IZovEventDispatcher* dispatcher, const XpString& consoleVendorExtension);
  ~ZovMtpDeviceManager();

  XpSharedPtr<IZovMtpDevice> GetDevice();
  // True while SetDevice opens a console.
  bool IsConnecting() const { return connecting_.load(); }
  XpResult GetDeviceId(XpString* id);
  // The id and a number that changes whenever another device takes the slot or it is emptied.
  XpResult GetDeviceId(XpString* id, std::uint64_t* generation);
  bool IsConnectedDevice(const XpString& id);
  XpResult ConnectDevice(const XpString& id);
  XpResult SetDevice(const XpString& id);
  // `lostLink` (when not 0) is the number of the network link whose loss asks for the release: a
  // network console whose session has gone on on a link made since, or that is back on such a link
  // with its session open, keeps it there, and 0xE30A (already connected) is returned.
  XpResult ReleaseDevice(bool linkLost, std::uint64_t lostLink = 0);
  // The number of the network link the held console's session is on; 0 for none or a USB console.
  std::uint64_t GetSessionLink();
  XpResult DisconnectDevice(const XpString& id, bool force);
  bool IsConsoleVendorExtension(const ZovMtpDeviceProperty* property) const;
  // Told the end of every network console's connect (its connections, handshakes and session
  // opening) and the IPv4 address (host byte order; 0 when none was tried) it went to, on the
  // connecting thread, after the slot has taken the console or stayed empty; not told of one the
  // network service's end cut short (that says nothing about the console), which leaves the slot
  // empty whatever step it was at. Set before the slot is used.
  using NetworkConnectEnded = std::function<void(const XpString& deviceId, std::uint32_t address, bool connected)>;
  void SetNetworkConnectEnded(NetworkConnectEnded listener) { networkConnectEnded_ = std::move(listener); }

 private:
  XpCriticalSection slotLock_;
  ZovPortableDeviceManager portableDevices_;
  // Guards current_ and generation_; written only with the slot lock held as well.
  XpCriticalSection stateLock_;
  XpSharedPtr<IZovMtpDevice> current_;
  std::uint64_t generation_ = 0;
  std::atomic<bool> connecting_{false};
  XpString consoleVendorExtension_;
  NetworkConnectEnded networkConnectEnded_;
};
