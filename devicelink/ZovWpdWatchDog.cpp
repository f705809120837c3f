/*
 * Turns USB interface events into one arrival and one removal per MTP device, and passes on what
 * the MTP device list's event thread reports. The set of known ports decides what is news: Start
 * fills it before the watch begins, and OnDeviceChange tells the observers just when an event
 * changes it. Arrivals and removals from the device list reach the same observers without that
 * check. MTP events go to their own observer list, and a lost link is posted once per connection
 * through the dispatcher.
 */
#include "ZovWpdWatchDog.h"

#include <algorithm>
#include <fstream>

#include "UsbMtp.h"
#include "XpTextConv.h"
#include "ZovEventArgs.h"

namespace {

// A file that cannot be opened gives an empty line, so a missing attribute simply fails the
// comparison. The line end is dropped, which lets the callers compare with plain text.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "/sys/.../1-2.3/1-2.3:1.0" -> "1-2.3": the device an interface belongs to.
std::string PortName(const std::string& path) {
  // Without a slash, npos + 1 wraps to 0 and the whole text is kept. A device path has no colon in
  // its last part, so the lister's ".../1-2.3" and an event's ".../1-2.3:1.0" give the same key.
  std::string name = path.substr(path.find_last_of('/') + 1);
  const std::size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(0, colon);
}

std::string DevicePathOf(const std::string& interfacePath) {
  const std::size_t slash = interfacePath.find_last_of('/');
  return slash == std::string::npos ? interfacePath : interfacePath.substr(0, slash);
}

}  // namespace

bool ZovIsMtpInterface(const std::string& interfacePath) {
  const std::string cls = ReadFirstLine(interfacePath + "/bInterfaceClass");
  if (cls == "06") {
    return ReadFirstLine(interfacePath + "/bInterfaceSubClass") == "01" &&
           ReadFirstLine(interfacePath + "/bInterfaceProtocol") == "01";
  }
  return cls == "ff" && ReadFirstLine(interfacePath + "/interface") == "MTP";
}

ZovWpdWatchDog::ZovWpdWatchDog(IXpDeviceEventSource* source, InterfaceJudge judge, DeviceLister lister)
    : _XpDeviceWatchDog(u"VHT_ZovWpdWatchDogDummyWindow", source),
      judge_(judge ? std::move(judge) : InterfaceJudge(ZovIsMtpInterface)),
      lister_(lister ? std::move(lister) : DeviceLister([] {
        std::vector<std::string> paths;
        for (const UsbMtpDeviceEntry& entry : UsbMtpBus::Instance().List()) paths.push_back(entry.sysPath);
        return paths;
      })) {
  // OnDeviceChange tests the same three values again, so a change here must be made there too.
  XpDeviceBroadcast filter;
  filter.deviceType = XP_DBT_DEVTYP_DEVICEINTERFACE;
  filter.subsystem = "usb";
  filter.devType = "usb_interface";
  AddNotificationFilter(&filter, 0);
}

ZovWpdWatchDog::~ZovWpdWatchDog() = default;

XpResult ZovWpdWatchDog::Start() {
  {
    // Devices attached already are entered before the watch starts, so they are not announced as
    // arrivals, yet their removal is.
    std::lock_guard<std::mutex> hold(knownLock_);
    known_.clear();
    for (const std::string& path : lister_()) known_.insert(PortName(path));
  }
  _XpDeviceWatchDog::Start();
  return MtpManagerStartEventThread(this);
}

XpResult ZovWpdWatchDog::Stop() {
  _XpDeviceWatchDog::Stop();
  return MtpManagerCloseCurrentDevice();
}

XpResult ZovWpdWatchDog::AddCallback(IZovWpdWatchDogCallback* observer) {
  if (!observer) return XP_E_FILE_INVALIDARG;
  observers_.push_back(observer);
  return XP_S_OK;
}

XpResult ZovWpdWatchDog::RemoveCallback(IZovWpdWatchDogCallback* observer) {
  // An observer added twice is called twice, but one removal drops all its entries; removing an
  // unknown one succeeds.
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
  return XP_S_OK;
}

std::intptr_t ZovWpdWatchDog::OnDeviceChange(std::uint32_t event, const XpDeviceBroadcast* data) {
  if (!data || data->deviceType != XP_DBT_DEVTYP_DEVICEINTERFACE || data->subsystem != "usb" ||
      data->devType != "usb_interface") {
    return 1;
  }
  const std::string port = PortName(data->sysPath);
  const XpString device = XpString(XpUtf8ToString(DevicePathOf(data->sysPath).c_str()));
  if (event == XP_DBT_DEVICEARRIVAL) {
    // The interface is judged while it exists; a device's second MTP interface is not news.
    if (!judge_(data->sysPath)) return 1;
    {
      std::lock_guard<std::mutex> hold(knownLock_);
      // Interfaces 1-2.3:1.0 and 1-2.3:1.1 share the key 1-2.3, so the second insert fails and
      // stays silent. The lock is released before the observers run.
      if (!known_.insert(port).second) return 1;
    }
    for (IZovWpdWatchDogCallback* observer : observers_) observer->OnDeviceArrived(device);
  } else if (event == XP_DBT_DEVICEREMOVECOMPLETE) {
    {
      std::lock_guard<std::mutex> hold(knownLock_);
      // The interface is not judged on removal, since its attributes may be gone; the set
      // remembers instead. The first interface of a known port to go reports the device, and later
      // ones find nothing to erase.
      if (known_.erase(port) == 0) return 1;
    }
    for (IZovWpdWatchDogCallback* observer : observers_) observer->OnDeviceRemoved(device);
  }
  return 1;
}

void ZovWpdWatchDog::OnDeviceArrived(const XpString& deviceId) {
  for (IZovWpdWatchDogCallback* observer : observers_) observer->OnDeviceArrived(deviceId);
}

void ZovWpdWatchDog::OnDeviceRemoved(const XpString& deviceId) {
  for (IZovWpdWatchDogCallback* observer : observers_) observer->OnDeviceRemoved(deviceId);
}

void ZovWpdWatchDog::OnEvent(MtpAbstractDevice*, MtpContainer& event, std::uint64_t link) {
  if (!mtpObservers_) return;
  std::vector<std::uint32_t> params;
  for (std::uint32_t i = 0; i < event.GetParamCount(); ++i) {
    std::uint32_t value = 0;
    event.GetParam(i, &value);
    params.push_back(value);
  }
  mtpObservers_->DispatchMtpEvent(event.GetCode(), params, link);
}

void ZovWpdWatchDog::OnDeviceLost(const XpString&, std::uint64_t link) {
  XpString current;
  std::uint64_t generation = 0;
  // With no console in the slot there is no link to lose. Clearing the flag lets the next loss be
  // posted even if its generation and link equal the last ones.
  if (!slot_ || slot_->GetDeviceId(&current, &generation) != XP_S_OK || current.IsEmpty()) {
    lostPosted_ = false;
    return;
  }
  // The event thread repeats the loss every 500 ms; one event per lost link. The same console
  // connected again, or back on a link its announcement made, is another connection.
  if (lostPosted_ && lostGeneration_ == generation && lostLink_ == link) return;
  // After a loss posted for generation 4 and link 7, another 4/7 is dropped, while 4/8 or 5/7 is
  // posted.
  lostPosted_ = true;
  lostGeneration_ = generation;
  lostLink_ = link;
  if (dispatcher_) {
    ZovEventArgsLinkLost lost(link);
    dispatcher_->DispatchEvent(ZovEventId::WiFiErrorOccurred, &lost);
  }
}
