#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IZovMtpDevice.h"
#include "MtpUsbDeviceImpl.h"
#include "XpLock.h"
#include "XpSharedPtr.h"
#include "ZovEventDispatcher.h"

// Description of one portable device.
struct ZovMtpDeviceProperty {
  XpString deviceId;  // udev sys path (USB) or the console id (network)
  std::uint32_t vendorId = 0;
  std::uint32_t productId = 0;
  XpString vendorExtensionDescription;
  std::int32_t kind = 0;  // 0 USB, 1 network
  // Network: the IPv4 address (host byte order) that OpenDevice's connect went to; 0 before.
  std::uint32_t address = 0;
  const XpString& DeviceId() const { return deviceId; }
};

// Where USB devices with an MTP interface come from; the machine's bus or a fake.
class IZovUsbBus {
 public:
  virtual ~IZovUsbBus() = default;
  virtual std::vector<std::string> ListDevicePaths() = 0;
  virtual UsbResult Open(const std::string& path, std::shared_ptr<IUsbMtpEndpoints>* endpoints) = 0;
};

// The machine's bus through libusb.
class ZovSystemUsbBus : public IZovUsbBus {
 public:
  std::vector<std::string> ListDevicePaths() override;
  UsbResult Open(const std::string& path, std::shared_ptr<IUsbMtpEndpoints>* endpoints) override;
};

// Opens the USB device at a path and reads its DeviceInfo (no session): 0xE302 for an empty
// path, 0xE303 when it cannot be opened or claimed.
XpResult ZovOpenPortableDevice(IZovUsbBus& bus, const XpString& path, XpSharedPtr<MtpUsbDeviceImpl>* device);

// Lists, describes, opens and closes consoles, USB and network. Called under the device slot's
// lock. The bus, services, observers and dispatcher are not owned and outlive the manager.
class ZovPortableDeviceManager {
 public:
  ZovPortableDeviceManager(IZovUsbBus* bus, IZovMtpDeviceServices* services, ZovMtpEventObserverList* observers,
                           IZovEventDispatcher* dispatcher, const XpString& consoleVendorExtension);
  ~ZovPortableDeviceManager();
  ZovPortableDeviceManager(const ZovPortableDeviceManager&) = delete;
  ZovPortableDeviceManager& operator=(const ZovPortableDeviceManager&) = delete;

  XpResult EnumerateDevices(std::vector<XpSharedPtr<ZovMtpDeviceProperty>>* devices);
  XpResult GetDeviceInfo(const XpString& deviceId, XpSharedPtr<ZovMtpDeviceProperty>* property);
  // A network console's connect goes on only while network links have stayed allowed since
  // `ipLinkEpoch` (MtpManagerIpLinkEpoch) was taken.
  XpResult OpenDevice(const XpSharedPtr<ZovMtpDeviceProperty>& property, XpSharedPtr<IZovMtpDevice>* device,
                      std::uint64_t ipLinkEpoch);
  // `lostLink`: for a lost network link, the number of the link to close (0: the session's).
  XpResult CloseDevice(bool linkLost, const XpSharedPtr<IZovMtpDevice>& device, std::uint64_t lostLink = 0);
  // A held network console goes on on its present link when that is another than the one the
  // session is on and a session is open on it (the console announced itself again): a later
  // release of a lost link then closes the link the console is on. False, and nothing changed, else.
  bool FollowOpenedLink(const XpSharedPtr<IZovMtpDevice>& device);
  // The number of the link a network console's session is on; 0 for a USB console or none.
  std::uint64_t SessionLink(const XpSharedPtr<IZovMtpDevice>& device) const;
  // A network console that announced itself and is not connected now leaves the device list.
  void DropUnconnectedDevice(const XpString& deviceId);

 private:
  XpResult DescribeUsb(const XpString& path, XpSharedPtr<ZovMtpDeviceProperty>* property);

  IZovUsbBus* bus_;
  IZovMtpDeviceServices* services_;
  ZovMtpEventObserverList* observers_;
  IZovEventDispatcher* dispatcher_;
  XpString consoleVendorExtension_;
  bool initialized_ = false;
  // Opened USB consoles by path: describing one again shares its handle.
  std::map<std::u16string, XpSharedPtr<MtpUsbDeviceImpl>> open_;
};
