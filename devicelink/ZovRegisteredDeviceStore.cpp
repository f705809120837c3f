/*
 * Keeps each registered console as a sub-key of "Devices" in the user's registry and tells
 * observers when one is added or removed. The free functions open the registry anew on every call
 * and hold nothing between calls; the store object only carries the observer list and the
 * dispatcher. An id is screened before it becomes part of a key path. Registering and
 * unregistering finish their registry work first and notify only when it succeeded, so an observer
 * that reads the registry finds the new state.
 */
#include "ZovRegisteredDeviceStore.h"

#include <algorithm>

#include "XpDateTime.h"
#include "ZofRegistry.h"
#include "ZovEventArgs.h"
#include "ZovEventDispatcher.h"
#include "ZovFormatDeviceLabel.h"

namespace {

constexpr XpResult kFailed = 0x8000;
constexpr XpResult kIncomplete = 0x8007;
constexpr const char16_t* kProduct = u"Quillon";
constexpr const char16_t* kDevicesKey = u"Devices";
constexpr const char16_t* kAddressValue = u"Address";

// Device ids become key names: one that could reach another key is never opened.
bool IsUsableId(const XpString& deviceId) {
  if (deviceId.IsEmpty()) return false;
  for (char16_t c : deviceId.View()) {
    // With the id "a\b" DeviceKey would give "Devices\a\b", a key below that of console "a".
    if (c == u'\\' || c == u'/' || c == 0) return false;
  }
  return true;
}

XpString DeviceKey(const XpString& deviceId) { return XpString(kDevicesKey) + u"\\" + deviceId; }

}  // namespace

void ZovRegisteredDeviceStore::AddCallback(IZovMtpDeviceManagerCallback* observer) {
  XpSingleLock lock(lock_);
  observers_.push_back(observer);
}

void ZovRegisteredDeviceStore::RemoveCallback(IZovMtpDeviceManagerCallback* observer) {
  // Waits for a notification under way on another thread, so an observer added once is not called
  // any more when this returns and may then be destroyed.
  XpSingleLock lock(lock_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

void ZovRegisteredDeviceStore::NotifyRegistered(const XpString& deviceId) {
  XpSingleLock lock(lock_);
  for (auto* observer : observers_) observer->OnDeviceRegistered(deviceId);
}

void ZovRegisteredDeviceStore::NotifyRemoved(const XpString& deviceId) {
  XpSingleLock lock(lock_);
  for (auto* observer : observers_) observer->OnRegisteredDeviceRemoved(deviceId);
}

XpResult ZovFindRegisteredDevice(ZovMtpDeviceInfo* info) {
  if (!info || !IsUsableId(info->id)) return kFailed;
  XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadOnly(XpString(kProduct), DeviceKey(info->id));
  if (!key) return kFailed;
  XpString type = key->ReadString(u"Type", XpString());
  XpString name = key->ReadString(u"Name", XpString());
  XpString mac = key->ReadString(u"MAC", XpString());
  // Checked before anything is copied, so an incomplete record leaves the caller's info as it was.
  if (type.IsEmpty() || name.IsEmpty() || mac.IsEmpty()) return kIncomplete;
  info->type = type;
  info->name = name;
  info->mac = mac;
  // These two fall back to 0 and do not make a record incomplete; one without "Register" sorts as
  // the oldest.
  info->registerTime = key->ReadDword(u"Register", 0);
  info->deviceClass = key->ReadDword(u"Class", 0);
  info->address = key->ReadString(kAddressValue, XpString());
  return 0;
}

bool ZovIsDeviceRegistered(const XpString& deviceId) {
  if (!IsUsableId(deviceId)) return false;
  XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadOnly(XpString(kProduct), DeviceKey(deviceId));
  // An empty text counts as missing, as it does for the lookup.
  return key && !key->ReadString(u"Type", XpString()).IsEmpty() && !key->ReadString(u"Name", XpString()).IsEmpty() &&
         !key->ReadString(u"MAC", XpString()).IsEmpty();
}

XpResult ZovRegisterDevice(const ZovMtpDeviceInfo& info, ZovRegisteredDeviceStore* store) {
  if (!IsUsableId(info.id)) return kFailed;
  XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadWrite(XpString(kProduct), DeviceKey(info.id));
  if (!key) return kFailed;
  const auto now = static_cast<std::uint32_t>(XpDateTime::Now().ToTime64());
  // Each write runs only while the ones before it succeeded, so result holds the first failure.
  XpResult result = key->WriteString(info.type, u"Type");
  if (result == 0) result = key->WriteString(info.name, u"Name");
  if (result == 0) result = key->WriteString(info.mac, u"MAC");
  if (result == 0) result = key->WriteDword(now, u"Register");
  if (result == 0) result = key->WriteDword(info.deviceClass, u"Class");
  // The handle is let go before the failure path deletes this key through its parent.
  key.Reset();
  if (result != 0) {
    XpSharedPtr<ZofRegistry> devices = ZofOpenUserKeyReadWrite(XpString(kProduct), XpString(kDevicesKey));
    if (devices) devices->DeleteSubKey(info.id);
    return kFailed;
  }
  if (store) {
    // Observers hear before the event goes out, so whoever handles the event finds their state
    // already up to date.
    store->NotifyRegistered(info.id);
    if (IZovEventDispatcher* dispatcher = store->GetEventDispatcher()) {
      ZovDeviceRegisteredEventArgs args(ZovFormatDeviceLabel(info.type, info.name));
      dispatcher->DispatchEvent(ZovEventId::DeviceRegistered, &args);
    }
  }
  return 0;
}

XpResult ZovSetRegisteredDeviceAddress(const XpString& deviceId, const XpString& address) {
  // Opening for writing would make the key of a console that is not registered.
  if (!ZovIsDeviceRegistered(deviceId)) return kFailed;
  XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadWrite(XpString(kProduct), DeviceKey(deviceId));
  if (!key || key->WriteString(address, kAddressValue) != 0) return kFailed;
  return 0;
}

XpResult ZovUnregisterDevice(ZovRegisteredDeviceStore* store, const XpString& deviceId) {
  if (!IsUsableId(deviceId)) return kFailed;
  XpSharedPtr<ZofRegistry> devices = ZofOpenUserKeyReadWrite(XpString(kProduct), XpString(kDevicesKey));
  if (!devices) return kFailed;
  // Deleting goes through the parent key, and a failed delete, such as for an id without a key,
  // notifies nobody.
  if (devices->DeleteSubKey(deviceId) != 0) return kFailed;
  if (store) store->NotifyRemoved(deviceId);
  return 0;
}

XpResult ZovListRegisteredDevices(std::vector<XpSharedPtr<ZovMtpDeviceInfo>>* devices) {
  XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadOnly(XpString(kProduct), XpString(kDevicesKey));
  if (!key) return kFailed;
  std::vector<XpSharedPtr<ZovMtpDeviceInfo>> found;
  for (const XpString& name : key->EnumerateSubKeys()) {
    XpSharedPtr<ZovMtpDeviceInfo> info(new ZovMtpDeviceInfo());
    info->InitWithId(name);
    // Sub-keys that are incomplete are left out without failing the whole list.
    if (ZovFindRegisteredDevice(info.Get()) == 0) found.push_back(info);
  }
  // Stable, so consoles registered within the same second keep the order of the enumeration: times
  // 30, 10, 10 become 10, 10, 30 with the two tens as they were.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a->registerTime < b->registerTime; });
  // Only the new entries are sorted; whatever the caller's vector already held stays in front.
  devices->insert(devices->end(), found.begin(), found.end());
  return 0;
}
