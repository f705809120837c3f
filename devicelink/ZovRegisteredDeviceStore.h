#pragma once

#include <cstdint>
#include <vector>

#include "XpLock.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"

class IZovEventDispatcher;

// One console registered for network connections, as kept under "Devices\<id>".
class ZovMtpDeviceInfo {
 public:
  ZovMtpDeviceInfo() = default;
  virtual ~ZovMtpDeviceInfo() = default;
  void InitWithId(const XpString& deviceId) { id = deviceId; }

  XpString id;
  XpString type;
  XpString name;
  XpString mac;
  std::uint32_t registerTime = 0;  // seconds since 1970
  std::uint32_t deviceClass = 0;   // 0 the handheld, 1 the TV-box variant
  // Where the console is known to be on the network (value "Address"): the IPv4 address it paired
  // from, or its last connect that succeeded went to; empty when none. Not written by
  // ZovRegisterDevice: ZovSetRegisteredDeviceAddress keeps it.
  XpString address;
};

// Observers of registrations and removals.
class IZovMtpDeviceManagerCallback {
 public:
  virtual ~IZovMtpDeviceManagerCallback() = default;
  virtual void OnDeviceRegistered(const XpString& deviceId) = 0;
  virtual void OnRegisteredDeviceRemoved(const XpString& deviceId) = 0;
};

// The registered consoles live in the registry only; the store keeps its observers and the
// dispatcher that hears of each registration (event 25).
class ZovRegisteredDeviceStore {
 public:
  explicit ZovRegisteredDeviceStore(IZovEventDispatcher* dispatcher = nullptr) : dispatcher_(dispatcher) {}
  ZovRegisteredDeviceStore(const ZovRegisteredDeviceStore&) = delete;
  ZovRegisteredDeviceStore& operator=(const ZovRegisteredDeviceStore&) = delete;

  void SetEventDispatcher(IZovEventDispatcher* dispatcher) { dispatcher_ = dispatcher; }
  void AddCallback(IZovMtpDeviceManagerCallback* observer);
  void RemoveCallback(IZovMtpDeviceManagerCallback* observer);

  // Under the observer lock: observers must not add or remove observers from a notification.
  void NotifyRegistered(const XpString& deviceId);
  void NotifyRemoved(const XpString& deviceId);
  IZovEventDispatcher* GetEventDispatcher() const { return dispatcher_; }

 private:
  XpCriticalSection lock_;
  std::vector<IZovMtpDeviceManagerCallback*> observers_;
  IZovEventDispatcher* dispatcher_;
};

// 0x8000 when the console's key does not open, 0x8007 when "Type", "Name" or "MAC" is missing.
XpResult ZovFindRegisteredDevice(ZovMtpDeviceInfo* info);
bool ZovIsDeviceRegistered(const XpString& deviceId);
// Writes the record with the current time as its register time; a failed write leaves no key.
XpResult ZovRegisterDevice(const ZovMtpDeviceInfo& info, ZovRegisteredDeviceStore* store);
// Stores where a registered console is known to be; 0x8000 when it is not registered or the write
// fails. Neither the register time nor the observers hear of it.
XpResult ZovSetRegisteredDeviceAddress(const XpString& deviceId, const XpString& address);
// 0x8000 when the key does not exist or has sub-keys of its own.
XpResult ZovUnregisterDevice(ZovRegisteredDeviceStore* store, const XpString& deviceId);
// Appends every complete registration, oldest first.
XpResult ZovListRegisteredDevices(std::vector<XpSharedPtr<ZovMtpDeviceInfo>>* devices);
