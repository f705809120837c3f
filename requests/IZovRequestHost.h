#pragma once

#include <cstdint>

#include "IZovMtpDevice.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovEventDispatcher.h"

class ZovTarqInfo;
struct ZovUsageReportSlot;

// The device slot: the current console and the operations that change it.
class IZovMtpDeviceSlot {
 public:
  virtual ~IZovMtpDeviceSlot() = default;
  virtual XpSharedPtr<IZovMtpDevice> GetDevice() = 0;
  // An empty id connects the only console present.
  virtual XpResult ConnectById(const XpString& deviceId) = 0;
  // Looks the device up and checks that it is a console before connecting it.
  virtual XpResult ConnectDevice(const XpString& deviceId) = 0;
  // `lostLink`: the number of the lost network link the release is for (0: the link the console is
  // on); a console whose session went on on a newer link keeps it (0xE30A).
  virtual XpResult ReleaseDevice(bool connectionLost, std::uint64_t lostLink) = 0;
  virtual XpResult DisconnectDevice(const XpString& deviceId) = 0;
};

// What the request tasks need of the browser core and the application object.
class IZovRequestHost {
 public:
  virtual ~IZovRequestHost() = default;
  // Parses the console's information document and makes it current only when it parses.
  virtual bool SetTarqInfo(const XpString& text) = 0;
  virtual XpSharedPtr<ZovTarqInfo> GetTarqInfo() = 0;
  virtual std::uint64_t RoundUpToClusterSize(std::uint64_t size) = 0;
  virtual XpString GetConnectedDeviceName() = 0;
  // Names the connected console to the updater with the protocol version sent to it.
  virtual void PostAutoUpdaterRequestForDevice(const XpString& protocolVersion) = 0;
  // The capability sets of a console that sent its capability document (9 in the second set;
  // 4, 5 and 6 in the first).
  virtual void SetFullCapabilities() = 0;
  virtual XpString ZovGetComputerName() = 0;
  // The transfer-suspend flag that device transfers read.
  virtual void SetTransferSuspend(bool suspend) = 0;
  // Where the connection tasks raise their application events (synchronously).
  virtual IZovEventDispatcher* GetEventDispatcher() = 0;

  // Object transfers, downloads and thumbnails.
  // The slot that transfer statistics are recorded with; null records none.
  virtual const ZovUsageReportSlot* GetUsageReportSlot() { return nullptr; }
  // The extension of the console's system-update files (".PUP"-like, with the dot); empty counts
  // no download.
  virtual XpString GetSystemUpdateExtension() { return XpString(); }
  // What the object-format choice of a sent file reads; null sends the generic format.
  virtual IZovMtpDeviceServices* GetDeviceServices() { return nullptr; }
};
