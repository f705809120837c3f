#pragma once

#include <cstdint>
#include <vector>

#include "MtpDevice.h"
#include "XpSharedPtr.h"
#include "XpString.h"

// Told about the devices of the list and the events of the current one.
class IMtpManagerCallback {
 public:
  virtual ~IMtpManagerCallback() = default;
  virtual void OnDeviceArrived(const XpString& deviceId) = 0;
  virtual void OnDeviceRemoved(const XpString& deviceId) = 0;
  // On the event thread, without the list lock.
  virtual void OnEvent(MtpAbstractDevice* device, MtpContainer& event) = 0;
  virtual void OnDeviceLost(const XpString& deviceId) = 0;
};

// The process-wide list of MTP devices, the current one, and the event thread that reads the
// current device's events. Devices are found by exact device id.
XpResult MtpManagerInitialize();
// Stops the event thread, forgets the callback and every device, and deletes every transport.
XpResult MtpManagerTerminate();
XpResult MtpManagerStartEventThread(IMtpManagerCallback* callback);
// Stops the event thread (cancelling a blocked event read); the current device stays current.
XpResult MtpManagerCloseCurrentDevice();
XpResult MtpManagerOpenIpDevice(std::uint32_t address, std::uint16_t port, const XpString& deviceId,
                                const XpString& hostGuid);
XpResult MtpManagerConnectDevice(const XpString& deviceId);
// `address` (when given) receives the IPv4 address, in host byte order, a network console's connect
// went to.
XpResult MtpManagerConnectDevice(const XpString& deviceId, std::uint32_t* address);
// The current device when it has this id, else empty.
XpSharedPtr<MtpAbstractDevice> MtpManagerGetCurrentDevice(const XpString& deviceId);
XpSharedPtr<MtpAbstractDevice> MtpManagerGetCurrent();
XpSharedPtr<MtpAbstractDevice> MtpManagerGetDevice(const XpString& deviceId);
XpResult MtpManagerCloseDeviceById(const XpString& deviceId);
XpResult MtpManagerRemoveDeviceById(const XpString& deviceId);
XpResult MtpManagerListDeviceIds(std::vector<XpString>* ids);
XpResult MtpManagerGetDeviceProperties(const XpString& deviceId, std::uint16_t* vendorId, std::uint16_t* productId,
                                       XpString* vendorExtensionDescription);
