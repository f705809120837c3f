#include "ZovMtpDeviceManager.h"

#include "MtpContainer.h"
#include "MtpManager.h"

namespace {

constexpr XpResult kOtherConnected = 0xE30B;
constexpr XpResult kNotCurrent = 0xE310;
constexpr XpResult kNotConsole = 0xE312;

}  // namespace

ZovMtpDeviceManager::ZovMtpDeviceManager(IZovUsbBus* bus, IZovMtpDeviceServices* services,
                                         ZovMtpEventObserverList* observers, IZovEventDispatcher* dispatcher,
                                         const XpString& consoleVendorExtension)
    : portableDevices_(bus, services, observers, dispatcher, consoleVendorExtension),
      consoleVendorExtension_(consoleVendorExtension) {}

ZovMtpDeviceManager::~ZovMtpDeviceManager() {
  // A USB console's reader must stop before the device is dropped.
  if (current_) portableDevices_.CloseDevice(true, current_);
  current_ = XpSharedPtr<IZovMtpDevice>();
}

bool ZovMtpDeviceManager::IsConsoleVendorExtension(const ZovMtpDeviceProperty* property) const {
  if (!property || consoleVendorExtension_.IsEmpty()) return false;
  return property->vendorExtensionDescription.View().find(consoleVendorExtension_.View()) != std::u16string_view::npos;
}

XpSharedPtr<IZovMtpDevice> ZovMtpDeviceManager::GetDevice() {
  XpSingleLock lock(stateLock_);
  return current_;
}

XpResult ZovMtpDeviceManager::GetDeviceId(XpString* id) { return GetDeviceId(id, nullptr); }

XpResult ZovMtpDeviceManager::GetDeviceId(XpString* id, std::uint64_t* generation) {
  XpSharedPtr<IZovMtpDevice> device;
  {
    XpSingleLock lock(stateLock_);
    device = current_;
    if (generation) *generation = generation_;
  }
  if (!device || !device->IsConnected()) return MTP_E_NO_DEVICE;
  if (id) *id = device->GetDeviceId();
  return XP_S_OK;
}

bool ZovMtpDeviceManager::IsConnectedDevice(const XpString& id) {
  XpString current;
  return GetDeviceId(&current) == XP_S_OK && current.CompareNoCase(id.GetBuffer()) == 0;
}

XpResult ZovMtpDeviceManager::ConnectDevice(const XpString& id) {
  if (!id.IsEmpty()) {
    XpSharedPtr<ZovMtpDeviceProperty> property;
    if (portableDevices_.GetDeviceInfo(id, &property) != XP_S_OK) return MTP_E_FAIL;
    if (!IsConsoleVendorExtension(property.Get())) {
      portableDevices_.DropUnconnectedDevice(id);
      return kNotConsole;
    }
  }
  return SetDevice(id);
}

XpResult ZovMtpDeviceManager::SetDevice(const XpString& id) {
  XpSingleLock lock(slotLock_);
  MtpManagerPassConnectStep(MtpConnectStep::SlotConnectBeginning);
  if (XpSharedPtr<IZovMtpDevice> current = GetDevice()) {
    // A network console announced meanwhile is not connected: listed, it would keep its transport
    // until it announced itself again. The one connected stays.
    if (!id.IsEmpty()) portableDevices_.DropUnconnectedDevice(id);
    if (!id.IsEmpty() && current->GetDeviceId().CompareNoCase(id.GetBuffer()) != 0) return kOtherConnected;
    // The console came back before its lost link was let go, and its announcement linked it again
    // under the held session: the session goes on on that link, which a later release lets go. A
    // link made again with no session open is never followed: the lost link's release ends it.
    portableDevices_.FollowOpenedLink(current);
    return MTP_E_ALREADY_CONNECTED;
  }
  // Taken before the consoles are listed: a network console's connect that ends under another epoch
  // was cut short by the service's end, even where the service is on again by then.
  const std::uint64_t epoch = MtpManagerIpLinkEpoch();
  std::vector<XpSharedPtr<ZovMtpDeviceProperty>> all;
  const XpResult listed = portableDevices_.EnumerateDevices(&all);
  std::vector<XpSharedPtr<ZovMtpDeviceProperty>> consoles;
  int requested = -1;
  for (const XpSharedPtr<ZovMtpDeviceProperty>& property : all) {
    if (!IsConsoleVendorExtension(property.Get())) continue;
    if (!id.IsEmpty() && property->deviceId.CompareNoCase(id.GetBuffer()) == 0)
      requested = static_cast<int>(consoles.size());
    consoles.push_back(property);
  }
  if (requested < 0) {
    if (consoles.empty()) return listed == XP_S_OK || listed == MTP_E_NO_DEVICE ? MTP_E_NO_DEVICE : listed;
    if (consoles.size() > 1) return kOtherConnected;
    requested = 0;
  }
  const XpSharedPtr<ZovMtpDeviceProperty>& chosen = consoles[static_cast<std::size_t>(requested)];
  const bool network = chosen->kind == 1;
  XpSharedPtr<IZovMtpDevice> opened;
  connecting_.store(true);
  const XpResult result = portableDevices_.OpenDevice(chosen, &opened, epoch);
  bool connected = result == XP_S_OK && opened;
  if (connected && network) MtpManagerPassConnectStep(MtpConnectStep::SessionOpened);
  {
    XpSingleLock state(stateLock_);
    if (connected) {
      current_ = opened;
      ++generation_;
    }
    connecting_.store(false);
  }
  if (connected && network) MtpManagerPassConnectStep(MtpConnectStep::SlotTaken);
  // Looked at once the slot holds the console: a switch-off after the look finds it there.
  const bool cutShort = network && MtpManagerIpLinksCutSince(epoch);
  if (connected && cutShort) {
    {
      XpSingleLock state(stateLock_);
      current_ = XpSharedPtr<IZovMtpDevice>();
      ++generation_;
    }
    portableDevices_.CloseDevice(true, opened);
    connected = false;
  }
  // A connect the service's end cut short says nothing about the console.
  if (network && networkConnectEnded_ && !cutShort) networkConnectEnded_(chosen->deviceId, chosen->address, connected);
  return connected ? XP_S_OK : MTP_E_FAIL;
}

XpResult ZovMtpDeviceManager::ReleaseDevice(bool linkLost, std::uint64_t lostLink) {
  XpSingleLock lock(slotLock_);
  XpSharedPtr<IZovMtpDevice> current = GetDevice();
  if (!current) return MTP_E_NO_DEVICE;
  // A loss told late: the console came back and its session went on on the link it came back on,
  // which this loss never ended (that link's own loss is told for it).
  const std::uint64_t sessionLink = portableDevices_.SessionLink(current);
  if (linkLost && lostLink != 0 && sessionLink != 0) {
    if (sessionLink > lostLink) return MTP_E_ALREADY_CONNECTED;
    // Back already on a link of its own with its session open (the connect its arrival asked for
    // may have been cancelled with the lost session's work): the session goes on there.
    if (sessionLink == lostLink && portableDevices_.FollowOpenedLink(current)) return MTP_E_ALREADY_CONNECTED;
  }
  // The link the console came back on, lost before the session followed it, goes as well.
  portableDevices_.CloseDevice(linkLost, current, linkLost && lostLink > sessionLink ? lostLink : sessionLink);
  XpSingleLock state(stateLock_);
  current_ = XpSharedPtr<IZovMtpDevice>();
  ++generation_;
  return XP_S_OK;
}

std::uint64_t ZovMtpDeviceManager::GetSessionLink() { return portableDevices_.SessionLink(GetDevice()); }

XpResult ZovMtpDeviceManager::DisconnectDevice(const XpString& id, bool force) {
  if (!force) {
    if (id.IsEmpty()) return MTP_E_INVALIDARG;
    XpSharedPtr<IZovMtpDevice> current = GetDevice();
    if (!current) return MTP_E_NO_DEVICE;
    if (current->GetDeviceId().CompareNoCase(id.GetBuffer()) != 0) return kNotCurrent;
  }
  return ReleaseDevice(false);
}
