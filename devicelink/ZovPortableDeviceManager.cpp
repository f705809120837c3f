/*
 * Lists, describes, opens and closes consoles on two transports, USB through bus_ and network
 * through the MtpManager functions, behind one device type. A property's kind chooses the path: 0
 * is USB, 1 is network. GetDeviceInfo and EnumerateDevices make properties, OpenDevice turns one
 * into a device and CloseDevice ends it. USB engines in use are kept in open_, so describing such
 * a console reuses its engine. A network device carries the number of its link, which
 * FollowOpenedLink changes and CloseDevice uses to decide which lost link goes.
 */
#include "ZovPortableDeviceManager.h"

#include "MtpIpDeviceImpl.h"
#include "MtpManager.h"
#include "XpTextConv.h"
#include "ZovEventArgs.h"
#include "ZovMtpDeviceWpd.h"
#include "ZovUsbIds.h"

namespace {

constexpr XpResult kNotInitialized = 0xE311;
constexpr XpResult kCannotOpen = 0xE303;

}  // namespace

std::vector<std::string> ZovSystemUsbBus::ListDevicePaths() {
  std::vector<std::string> paths;
  for (const UsbMtpDeviceEntry& entry : UsbMtpBus::Instance().List()) paths.push_back(entry.sysPath);
  return paths;
}

UsbResult ZovSystemUsbBus::Open(const std::string& path, std::shared_ptr<IUsbMtpEndpoints>* endpoints) {
  return UsbMtpBus::Instance().Open(path, endpoints);
}

// Reads the device information before handing the engine out, so DescribeUsb can use it without
// opening a session. The output is set only when both steps succeed.
XpResult ZovOpenPortableDevice(IZovUsbBus& bus, const XpString& path, XpSharedPtr<MtpUsbDeviceImpl>* device) {
  if (path.IsEmpty()) return MTP_E_INVALIDARG;
  std::shared_ptr<IUsbMtpEndpoints> endpoints;
  if (bus.Open(path.ToUtf8(), &endpoints) != UsbResult::Ok || !endpoints) return kCannotOpen;
  XpSharedPtr<MtpUsbDeviceImpl> opened(new MtpUsbDeviceImpl(path, endpoints));
  // A link lost during this first read counts as a console that could not be opened; other errors
  // are passed on.
  if (XpResult r = opened->GetDeviceInfo()) return r == MTP_E_CONNECTION_LOST ? kCannotOpen : r;
  *device = opened;
  return XP_S_OK;
}

ZovPortableDeviceManager::ZovPortableDeviceManager(IZovUsbBus* bus, IZovMtpDeviceServices* services,
                                                   ZovMtpEventObserverList* observers, IZovEventDispatcher* dispatcher,
                                                   const XpString& consoleVendorExtension)
    : bus_(bus),
      services_(services),
      observers_(observers),
      dispatcher_(dispatcher),
      consoleVendorExtension_(consoleVendorExtension) {
  // A failure is only remembered here: later calls then return kNotInitialized, skip the network
  // list or do nothing.
  initialized_ = MtpManagerInitialize() == XP_S_OK;
}

ZovPortableDeviceManager::~ZovPortableDeviceManager() {
  // Pairs with a successful initialization only.
  if (initialized_) MtpManagerTerminate();
}

XpResult ZovPortableDeviceManager::DescribeUsb(const XpString& path, XpSharedPtr<ZovMtpDeviceProperty>* property) {
  XpSharedPtr<MtpUsbDeviceImpl> device;
  // A console in use is described through its own engine instead of being opened a second time. An
  // entry whose engine has closed is passed over, and a temporary engine is opened for the length
  // of this call.
  auto shared = open_.find(path.ToStd());
  if (shared != open_.end() && !shared->second->IsClosed()) {
    device = shared->second;
  } else if (XpResult r = ZovOpenPortableDevice(*bus_, path, &device)) {
    return r;
  }
  std::uint32_t vendorId = 0;
  std::uint32_t productId = 0;
  if (XpResult r = ZovGetUsbIdsOfDevicePath(path, &vendorId, &productId)) return r;
  auto* record = new ZovMtpDeviceProperty;
  record->deviceId = path;
  record->vendorId = vendorId;
  record->productId = productId;
  record->vendorExtensionDescription = device->GetDeviceInfoDataset().vendorExtensionDescription;
  record->kind = 0;
  *property = XpSharedPtr<ZovMtpDeviceProperty>(record);
  return XP_S_OK;
}

// Looks in the manager's list first and treats the id as a USB path only when it is not there.
XpResult ZovPortableDeviceManager::GetDeviceInfo(const XpString& deviceId,
                                                 XpSharedPtr<ZovMtpDeviceProperty>* property) {
  if (!initialized_) return kNotInitialized;
  if (XpSharedPtr<MtpAbstractDevice> listed = MtpManagerGetDevice(deviceId)) {
    // Success without a record: the caller's property stays as it was, so it must be tested for
    // null, as EnumerateDevices does.
    if (listed->GetConnectionKind() != MTP_CONNECTION_IP) return XP_S_OK;
    auto* record = new ZovMtpDeviceProperty;
    // The list's spelling of the console's id, the one everything else knows it by.
    record->deviceId = listed->GetDeviceId();
    // Filled from the setting, not read from the console, so a network console matches the same
    // vendor-extension test that USB consoles go through.
    record->vendorExtensionDescription = consoleVendorExtension_;
    record->kind = 1;
    *property = XpSharedPtr<ZovMtpDeviceProperty>(record);
    return XP_S_OK;
  }
  return DescribeUsb(deviceId, property);
}

// Appends to the list without clearing it, network consoles first and USB consoles after them.
XpResult ZovPortableDeviceManager::EnumerateDevices(std::vector<XpSharedPtr<ZovMtpDeviceProperty>>* devices) {
  if (!devices) return XP_E_INVALIDARG;
  bool anyNetwork = false;
  std::vector<XpString> ids;
  if (initialized_ && MtpManagerListDeviceIds(&ids) == XP_S_OK) {
    for (const XpString& id : ids) {
      XpSharedPtr<ZovMtpDeviceProperty> record;
      // One failure ends the network part; records already added stay, and the USB consoles are
      // still listed.
      if (GetDeviceInfo(id, &record)) break;
      if (!record) continue;
      devices->push_back(record);
      anyNetwork = true;
    }
  }
  const std::vector<std::string> paths = bus_ ? bus_->ListDevicePaths() : std::vector<std::string>();
  // Without USB paths the result depends on the network part alone. With at least one path the
  // call succeeds even if no device could be described, so the list itself must be checked for
  // being empty.
  if (paths.empty()) return anyNetwork ? XP_S_OK : MTP_E_NO_DEVICE;
  for (const std::string& path : paths) {
    // A device that cannot be described is left out.
    XpSharedPtr<ZovMtpDeviceProperty> record;
    if (DescribeUsb(XpUtf8ToString(path.c_str()), &record) == XP_S_OK) devices->push_back(record);
  }
  return XP_S_OK;
}

XpResult ZovPortableDeviceManager::OpenDevice(const XpSharedPtr<ZovMtpDeviceProperty>& property,
                                              XpSharedPtr<IZovMtpDevice>* device, std::uint64_t ipLinkEpoch) {
  if (!initialized_) return kNotInitialized;
  if (!property || !device) return MTP_E_FAIL;
  if (property->kind == 0) {
    XpSharedPtr<MtpUsbDeviceImpl> engine;
    if (ZovOpenPortableDevice(*bus_, property->deviceId, &engine)) return MTP_E_FAIL;
    // The engine enters open_ only after this succeeds, so a failed one is closed here and leaves
    // no entry behind.
    if (engine->Initialize()) {
      engine->Close();
      return MTP_E_FAIL;
    }
    // From here on DescribeUsb shares this engine, until CloseDevice erases the entry under the
    // same id.
    open_[property->deviceId.ToStd()] = engine;
    *device = XpSharedPtr<IZovMtpDevice>(new ZovMtpDeviceWpd(property->deviceId, engine, services_, observers_));
    return XP_S_OK;
  }
  if (property->kind == 1) {
    // The console came back before its lost link was let go: the link its announcement made is
    // taken as it is.
    const bool announced = MtpManagerTakeAnnouncedLink(property->deviceId, &property->address, ipLinkEpoch);
    if (!announced) {
      if (XpResult r = MtpManagerConnectDevice(property->deviceId, &property->address, ipLinkEpoch)) return r;
    }
    XpSharedPtr<MtpAbstractDevice> current = MtpManagerGetCurrentDevice(property->deviceId);
    // The console may be gone again between the connect and this look.
    if (!current) return XP_E_FAIL;
    if (!announced) MtpManagerPassConnectStep(MtpConnectStep::SessionOpening);
    // OpenSession is called only on a link connected just above; an announced link skips it, along
    // with the step before it.
    if (XpResult r = announced ? XP_S_OK : current->OpenSession()) {
      // Without a session the new link is of no use: the console is taken out of the manager and
      // its unmounting is told before the error is returned.
      MtpManagerRemoveDeviceById(property->deviceId);
      if (dispatcher_) {
        ZovPortableDeviceNotificationEventArgs args(property->deviceId);
        dispatcher_->DispatchEvent(ZovEventId::PortableDeviceUnmounted, &args);
      }
      return r;
    }
    // The cast serves only to get the link number; an engine of another type leaves it at 0.
    auto* ip = dynamic_cast<MtpIpDeviceImpl*>(current.Get());
    *device = XpSharedPtr<IZovMtpDevice>(new ZovMtpDevice(property->deviceId, services_, ip ? ip->GetLinkNumber() : 0));
    return XP_S_OK;
  }
  return MTP_E_FAIL;
}

XpResult ZovPortableDeviceManager::CloseDevice(bool linkLost, const XpSharedPtr<IZovMtpDevice>& device,
                                               std::uint64_t lostLink) {
  if (!initialized_) return kNotInitialized;
  if (!device) return XP_S_OK;
  if (auto* usb = dynamic_cast<ZovMtpDeviceWpd*>(device.Get())) {
    // A session is closed only on a link that still works. The transaction lock makes this wait
    // for a running operation, and it is released before MarkDisconnected closes the engine.
    if (!linkLost && usb->IsConnected()) {
      std::lock_guard<std::mutex> lock(usb->Engine()->TransactionLock());
      usb->Engine()->CloseSession();
    }
    usb->MarkDisconnected();
    open_.erase(usb->GetDeviceId().ToStd());
    return XP_S_OK;
  }
  const XpString id = device->GetDeviceId();
  // A console already gone from the manager counts as closed.
  if (!MtpManagerGetDevice(id)) return XP_S_OK;
  XpSharedPtr<MtpAbstractDevice> current = MtpManagerGetCurrentDevice(id);
  if (!current) return XP_S_OK;
  // On a wanted release the session ends first, while the link can still carry the command, and
  // the console then goes by id, whatever its link number.
  if (!linkLost) {
    current->CloseSession();
    return MtpManagerCloseDeviceById(id);
  }
  // Released late, the lost link may have been made again by the console meanwhile: only the link
  // this slot was opened on goes.
  const auto* network = dynamic_cast<const ZovMtpDevice*>(device.Get());
  if (!network) return MtpManagerCloseDeviceById(id);
  // A lostLink of 0 means the device's own link. For a device on link 4, 0 drops link 4, while 6
  // drops link 6.
  return MtpManagerCloseLostLink(id, lostLink ? lostLink : network->GetLinkNumber());
}

// True only when the device has moved to another link. If it is on link 4 and the present link is
// 5 with a session open, it is set to 5; if the present link is still 4, nothing changes and false
// is returned.
bool ZovPortableDeviceManager::FollowOpenedLink(const XpSharedPtr<IZovMtpDevice>& device) {
  auto* network = dynamic_cast<ZovMtpDevice*>(device.Get());
  std::uint64_t link = 0;
  if (!initialized_ || !network || !MtpManagerGetPresentLink(network->GetDeviceId(), &link)) return false;
  if (link == network->GetLinkNumber()) return false;
  const auto* ip = dynamic_cast<const MtpIpDeviceImpl*>(MtpManagerGetCurrentDevice(network->GetDeviceId()).Get());
  // The link can change between the two lookups, so the engine must report the same number as well
  // as an open session.
  if (!ip || ip->GetLinkNumber() != link || !ip->SessionOpenOnPresentLink()) return false;
  network->FollowLink(link);
  return true;
}

// An empty pointer gives 0, since casting null yields null, so callers may pass an empty slot
// without testing it.
std::uint64_t ZovPortableDeviceManager::SessionLink(const XpSharedPtr<IZovMtpDevice>& device) const {
  const auto* network = dynamic_cast<const ZovMtpDevice*>(device.Get());
  return network ? network->GetLinkNumber() : 0;
}

void ZovPortableDeviceManager::DropUnconnectedDevice(const XpString& deviceId) {
  if (initialized_) MtpManagerDropUnconnectedDevice(deviceId);
}
