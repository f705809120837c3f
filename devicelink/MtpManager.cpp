#include "MtpManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "MtpIpDeviceImpl.h"
#include "XpLock.h"
#include "XpThread.h"

namespace {

std::atomic<std::int64_t> probeWaitMs{MTPIP_PROBE_WAIT.count()};

constexpr std::chrono::milliseconds kIdleWait(500);

struct ManagerState {
  // Held only for the list itself: the slot's readers (discovery, the request server) look here.
  XpCriticalSection lock;
  // One connect at a time, taken outside the list lock; the network threads never wait for it.
  std::mutex connectLock;
  // Held while a lost link is told, and by an announcement while it looks the console up and marks
  // its reconnect: a loss is told before the arrival the console's return brings, or not at all.
  std::mutex lossLock;
  std::vector<XpSharedPtr<MtpAbstractDevice>> devices;
  XpSharedPtr<MtpAbstractDevice> current;
  // Devices whose connect is under way (a connect, or an announcement's reconnect): they stay listed.
  std::vector<const MtpAbstractDevice*> connecting;
  // Cleared while the network service is off: no network console is listed or linked, and no
  // network connect begins.
  bool ipLinksAllowed = true;
  // Changes each time network links are disallowed: a connect that ends under another epoch than
  // the one it began under was cut short by the service's end, whatever the gate says by then.
  std::uint64_t ipLinkEpoch = 0;
  // The cancels of the announcements' reconnects under way.
  std::vector<MtpConnectCancel*> reconnects;
  std::atomic<IMtpManagerCallback*> callback{nullptr};
  // The event thread's loop condition; cleared under waitLock and announced on stopped, so that
  // the thread's idle wait ends at the stop request instead of at its period.
  std::atomic<bool> running{false};
  std::mutex waitLock;
  std::condition_variable stopped;
  XpThread* eventThread = nullptr;
  XpCriticalSection threadLock;
};

ManagerState& State() {
  static ManagerState state;
  return state;
}

std::mutex stepHookLock;
std::function<void(MtpConnectStep)> stepHook;

// A console's id is its hexadecimal digits, whatever their case: a spelling of its own is the same
// console, never a device of its own.
bool SameId(const XpString& a, const XpString& b) { return a.CompareNoCase(b.GetBuffer()) == 0; }

// Under the list lock.
std::vector<XpSharedPtr<MtpAbstractDevice>>::iterator FindDevice(ManagerState& state, const XpString& deviceId) {
  for (auto it = state.devices.begin(); it != state.devices.end(); ++it) {
    if (SameId((*it)->GetDeviceId(), deviceId)) return it;
  }
  return state.devices.end();
}

// Under the list lock.
void SetConnecting(ManagerState& state, const MtpAbstractDevice* device, bool connecting) {
  auto found = std::find(state.connecting.begin(), state.connecting.end(), device);
  if (connecting && found == state.connecting.end()) state.connecting.push_back(device);
  if (!connecting && found != state.connecting.end()) state.connecting.erase(found);
}

bool IsConnecting(const ManagerState& state, const MtpAbstractDevice* device) {
  return std::find(state.connecting.begin(), state.connecting.end(), device) != state.connecting.end();
}

std::vector<XpSharedPtr<MtpAbstractDevice>>::iterator FindListed(ManagerState& state, const MtpAbstractDevice* device) {
  return std::find_if(state.devices.begin(), state.devices.end(),
                      [&](const auto& entry) { return entry.Get() == device; });
}

// Under the list lock: takes the device off the list, where it still is, and closes its transport.
// Transports are kept by address, so one that another listed device uses stays open.
void Forget(ManagerState& state, XpSharedPtr<MtpAbstractDevice> device) {
  auto listed = FindListed(state, device.Get());
  if (listed != state.devices.end()) state.devices.erase(listed);
  if (auto* ip = dynamic_cast<MtpIpDeviceImpl*>(device.Get())) {
    for (const auto& other : state.devices) {
      auto* otherIp = dynamic_cast<MtpIpDeviceImpl*>(other.Get());
      if (otherIp && otherIp->GetAddress() == ip->GetAddress()) return;
    }
  }
  device->Disconnect();
}

// Under the list lock: closes a listed device's link and takes it off the list.
XpResult CloseListed(ManagerState& state, XpSharedPtr<MtpAbstractDevice> device) {
  if (state.current == device) {
    if (device->GetConnectionKind() == MTP_CONNECTION_IP) device->Close();
    state.current.Reset();
  }
  const XpResult result = device->Disconnect();
  auto listed = FindListed(state, device.Get());
  if (listed != state.devices.end()) state.devices.erase(listed);
  return result;
}

// Under the list lock: forgets a listed device that is neither current nor being connected.
bool DropIfUnconnected(ManagerState& state, const MtpAbstractDevice* device) {
  if (state.current.Get() == device || IsConnecting(state, device)) return false;
  auto listed = FindListed(state, device);
  if (listed == state.devices.end()) return false;
  Forget(state, *listed);
  return true;
}

// Under the list lock.
bool LinksCutSince(const ManagerState& state, std::uint64_t epoch) {
  return !state.ipLinksAllowed || state.ipLinkEpoch != epoch;
}

// A read that failed on a link the console is making again, or has made again since, lost only that
// old link: the session goes on on the new one.
bool StillOnLink(ManagerState& state, const MtpAbstractDevice* device, std::uint64_t link) {
  XpSingleLock lock(state.lock);
  if (state.current.Get() != device) return false;
  const auto* ip = dynamic_cast<const MtpIpDeviceImpl*>(device);
  return !ip || (!IsConnecting(state, ip) && ip->GetLinkNumber() == link);
}

void SetRunning(ManagerState& state, bool running) {
  {
    std::lock_guard<std::mutex> hold(state.waitLock);
    state.running.store(running);
  }
  if (!running) state.stopped.notify_all();
}

void WaitWhileRunning(ManagerState& state, std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> hold(state.waitLock);
  state.stopped.wait_for(hold, period, [&] { return !state.running.load(); });
}

std::uint32_t MtpManagerEventThread() {
  XpSetCurrentThreadName("mtp-events");
  XpLocalAutoreleasePool pool;
  ManagerState& state = State();
  while (state.running.load()) {
    XpSharedPtr<MtpAbstractDevice> device;
    {
      XpSingleLock lock(state.lock);
      device = state.current;
    }
    if (!device) {
      WaitWhileRunning(state, kIdleWait);
      continue;
    }
    auto* ip = dynamic_cast<MtpIpDeviceImpl*>(device.Get());
    const std::uint64_t link = ip ? ip->GetLinkNumber() : 0;
    XpSharedPtr<MtpContainer> event;
    XpResult result = device->NewContainer(&event, MTP_CONTAINER_EVENT);
    if (result == XP_S_OK) result = device->ReadEvent(*event);
    IMtpManagerCallback* callback = state.callback.load();
    if (result == XP_S_OK) {
      if (callback) callback->OnEvent(device.Get(), *event, ip ? ip->GetEventLink() : 0);
      continue;
    }
    if (result == MTP_E_CONNECTION_LOST && callback) {
      MtpManagerPassConnectStep(MtpConnectStep::EventReadLost);
      std::lock_guard<std::mutex> telling(state.lossLock);
      if (StillOnLink(state, device.Get(), link)) callback->OnDeviceLost(device->GetDeviceId(), link);
    }
    WaitWhileRunning(state, kIdleWait);
  }
  return 0;
}

}  // namespace

XpResult MtpManagerInitialize() {
  ManagerState& state = State();
  const XpResult result = MtpIpResultToCode(IpDeviceRegistryInitialize());
  XpSingleLock lock(state.lock);
  state.devices.clear();
  state.current.Reset();
  state.ipLinksAllowed = true;
  return result;
}

void MtpManagerAllowIpLinks(bool allowed) {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  if (allowed) {
    state.ipLinksAllowed = true;
    return;
  }
  state.ipLinksAllowed = false;
  ++state.ipLinkEpoch;
  for (MtpConnectCancel* cancel : state.reconnects) cancel->Cancel();
  // Every network device leaves the list now, whatever step its connect is at.
  std::vector<XpSharedPtr<MtpAbstractDevice>> idle;
  for (auto it = state.devices.begin(); it != state.devices.end();) {
    auto* ip = dynamic_cast<MtpIpDeviceImpl*>(it->Get());
    if (!ip) {
      ++it;
      continue;
    }
    if (IsConnecting(state, ip)) {
      // A cancelled transport stays cancelled: a connect that has not reached its sockets yet fails
      // there too. The connect lets go of the transport when it ends.
      ip->EndLinkAsFault();
    } else {
      // The event reader of the current link ends without reporting a loss.
      if (state.current.Get() == ip) ip->Close();
      idle.push_back(*it);
    }
    if (state.current.Get() == ip) state.current.Reset();
    it = state.devices.erase(it);
  }
  for (const auto& device : idle) Forget(state, device);
}

std::uint64_t MtpManagerIpLinkEpoch() {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  return state.ipLinkEpoch;
}

bool MtpManagerIpLinksCutSince(std::uint64_t epoch) {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  return LinksCutSince(state, epoch);
}

XpResult MtpManagerTerminate() {
  // Nothing may call into a callback or a transport after shutdown.
  MtpManagerCloseCurrentDevice();
  ManagerState& state = State();
  state.callback.store(nullptr);
  {
    XpSingleLock lock(state.lock);
    state.devices.clear();
    state.current.Reset();
  }
  IpDeviceRegistryTerminate();
  return XP_S_OK;
}

XpResult MtpManagerStartEventThread(IMtpManagerCallback* callback) {
  ManagerState& state = State();
  XpSingleLock threadLock(state.threadLock);
  state.callback.store(callback);
  // Never two event threads: a running one keeps running with the new callback.
  if (state.eventThread) return XP_S_OK;
  SetRunning(state, true);
  state.eventThread = XpThread::Create([] { return MtpManagerEventThread(); });
  if (!state.eventThread) {
    SetRunning(state, false);
    return MTP_E_FAIL;
  }
  return XP_S_OK;
}

XpResult MtpManagerCloseCurrentDevice() {
  ManagerState& state = State();
  SetRunning(state, false);
  XpResult result = XP_S_OK;
  {
    XpSingleLock lock(state.lock);
    if (state.current && state.current->GetConnectionKind() == MTP_CONNECTION_IP) result = state.current->Close();
  }
  // Joined even when the close failed: the thread sees the cleared flag within one read.
  XpSingleLock threadLock(state.threadLock);
  if (state.eventThread) {
    XpThread::JoinAndDelete(state.eventThread);
    state.eventThread = nullptr;
  }
  return result;
}

XpResult MtpManagerOpenIpDevice(std::uint32_t address, std::uint16_t port, const XpString& deviceId,
                                const XpString& hostGuid, MtpConnectCancel* cancel) {
  ManagerState& state = State();
  if (cancel && cancel->Cancelled()) return MTP_E_ABORTED;
  // The switch-off ends a reconnect under way through this, whether a caller can cancel it or not.
  MtpConnectCancel own;
  MtpConnectCancel* const stop = cancel ? cancel : &own;
  XpResult result = XP_S_OK;
  XpSharedPtr<MtpAbstractDevice> listed;
  XpSharedPtr<MtpAbstractDevice> opened;
  std::unique_lock<std::mutex> connecting(state.connectLock, std::defer_lock);
  std::uint64_t epoch = 0;
  // Anyone may announce a console's id, and a console whose link dropped without a goodbye
  // announces itself again while that link still looks up: the link that is up is asked whether
  // it still answers, outside every lock, and kept when it does.
  std::uint64_t probedLink = 0;
  bool alive = false;
  {
    XpSharedPtr<MtpAbstractDevice> current = MtpManagerGetCurrent();
    auto* ip = dynamic_cast<MtpIpDeviceImpl*>(current.Get());
    if (ip && SameId(ip->GetDeviceId(), deviceId)) {
      probedLink = ip->GetLinkNumber();
      alive = ip->IsLinkAlive(std::chrono::milliseconds(probeWaitMs.load()));
    }
  }
  {
    std::lock_guard<std::mutex> losses(state.lossLock);
    XpSingleLock lock(state.lock);
    // Nothing is listed, and no transport opened, while the network service is off.
    if (!state.ipLinksAllowed) return MTP_E_ABORTED;
    epoch = state.ipLinkEpoch;
    auto found = FindDevice(state, deviceId);
    if (found != state.devices.end()) {
      listed = *found;
      // A link that is up goes on while it answers, whoever announces the console and from where;
      // one that no longer does is let go at once (its channels cancelled, so that nothing waits
      // on them), and the console is linked again where it announced itself.
      auto* ip = dynamic_cast<MtpIpDeviceImpl*>(listed.Get());
      const bool up = ip && state.current.Get() == listed.Get();
      if (up && (alive || probedLink == 0 || probedLink != ip->GetLinkNumber() || IsConnecting(state, ip))) {
        return MTP_E_ACCESS_DENIED;
      }
      // A connect of this console under way is left to end by itself (this announcement is dropped)
      // rather than waited for; trying never blocks, so the lock order does not matter here.
      if (!connecting.try_lock()) return XP_S_OK;
      if (up) ip->EndLinkAsFault();
      // Marked where it was found: a drop of unconnected devices between the two would take it off
      // the list, and the reconnect below would then link and announce a console nobody lists.
      SetConnecting(state, listed.Get(), true);
      state.reconnects.push_back(stop);
    } else {
      XpSharedPtr<MtpAbstractDevice> device(new MtpIpDeviceImpl(address, port, deviceId, hostGuid));
      result = device->Initialize();
      if (result == XP_S_OK) state.devices.push_back(device);
      opened = device;
    }
  }
  MtpManagerPassConnectStep(MtpConnectStep::AnnouncementLookedUp);
  if (listed) {
    opened = listed;
    auto* ip = dynamic_cast<MtpIpDeviceImpl*>(listed.Get());
    // Not linked, it may announce itself from a new address or port.
    if (ip) ip->SetAddress(address, port);
    if (ip) {
      ip->Reconnect(stop);
    } else {
      listed->Reconnect();
    }
    {
      XpSingleLock lock(state.lock);
      SetConnecting(state, listed.Get(), false);
      state.reconnects.erase(std::find(state.reconnects.begin(), state.reconnects.end(), stop));
    }
    connecting.unlock();
  }
  if (result == XP_S_OK) {
    XpSingleLock lock(state.lock);
    if (stop->Cancelled() || LinksCutSince(state, epoch)) {
      // Nothing comes of a cancelled announcement, nor of one the switch-off overtook: no link, no
      // listed device, no arrival.
      if (state.current.Get() != opened.Get()) Forget(state, opened);
      return MTP_E_ABORTED;
    }
  }
  IMtpManagerCallback* callback = state.callback.load();
  if (result == XP_S_OK && callback) callback->OnDeviceArrived(opened->GetDeviceId());
  return result;
}

XpResult MtpManagerConnectDevice(const XpString& deviceId) { return MtpManagerConnectDevice(deviceId, nullptr); }

XpResult MtpManagerConnectDevice(const XpString& deviceId, std::uint32_t* address) {
  return MtpManagerConnectDevice(deviceId, address, MtpManagerIpLinkEpoch());
}

void MtpManagerSetProbeWaitForTesting(std::chrono::milliseconds wait) { probeWaitMs.store(wait.count()); }

void MtpManagerSetConnectStepHookForTesting(std::function<void(MtpConnectStep)> hook) {
  std::lock_guard<std::mutex> hold(stepHookLock);
  stepHook = std::move(hook);
}

void MtpManagerPassConnectStep(MtpConnectStep step) {
  std::function<void(MtpConnectStep)> hook;
  {
    std::lock_guard<std::mutex> hold(stepHookLock);
    hook = stepHook;
  }
  if (hook) hook(step);
}

XpResult MtpManagerConnectDevice(const XpString& deviceId, std::uint32_t* address, std::uint64_t ipLinkEpoch) {
  MtpManagerPassConnectStep(MtpConnectStep::Beginning);
  ManagerState& state = State();
  std::lock_guard<std::mutex> connecting(state.connectLock);
  XpSharedPtr<MtpAbstractDevice> device;
  MtpIpDeviceImpl* ip = nullptr;
  {
    XpSingleLock lock(state.lock);
    auto found = FindDevice(state, deviceId);
    if (found == state.devices.end()) return MTP_E_NO_TRANSPORT;
    device = *found;
    ip = dynamic_cast<MtpIpDeviceImpl*>(device.Get());
    if (ip && LinksCutSince(state, ipLinkEpoch)) {
      // Announced before the service went off: nothing comes of it, not even its listing.
      DropIfUnconnected(state, device.Get());
      return MTP_E_ABORTED;
    }
    SetConnecting(state, device.Get(), true);
  }
  // Under the connect lock no announcement moves the device: this is where the connect goes.
  if (ip && address) *address = ip->GetAddress();
  // Without the list lock: a peer may take the whole connect deadline.
  XpResult result = device->Connect();
  if (ip && result == XP_S_OK) MtpManagerPassConnectStep(MtpConnectStep::NetworkConnectMade);
  XpSingleLock lock(state.lock);
  SetConnecting(state, device.Get(), false);
  const bool cut = ip && LinksCutSince(state, ipLinkEpoch);
  if (cut) result = MTP_E_ABORTED;
  auto found = FindDevice(state, deviceId);
  const bool listed = found != state.devices.end() && found->Get() == device.Get();
  if (result == XP_S_OK && listed) {
    state.current = device;
    return result;
  }
  // The switch-off took the device off the list but left its transport to this connect.
  if (listed || cut) Forget(state, device);
  // A console linked again by its announcement and then lost in this connect is current no more.
  if (state.current.Get() == device.Get()) state.current.Reset();
  return result ? result : MTP_E_NO_TRANSPORT;
}

bool MtpManagerTakeAnnouncedLink(const XpString& deviceId, std::uint32_t* address, std::uint64_t ipLinkEpoch) {
  ManagerState& state = State();
  std::lock_guard<std::mutex> connecting(state.connectLock);
  XpSingleLock lock(state.lock);
  auto found = FindDevice(state, deviceId);
  if (found == state.devices.end()) return false;
  auto* ip = dynamic_cast<MtpIpDeviceImpl*>(found->Get());
  if (!ip || LinksCutSince(state, ipLinkEpoch) || IsConnecting(state, ip) || !ip->SessionOpenOnPresentLink()) {
    return false;
  }
  if (address) *address = ip->GetAddress();
  state.current = *found;
  return true;
}

XpSharedPtr<MtpAbstractDevice> MtpManagerGetCurrentDevice(const XpString& deviceId) {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  if (state.current && SameId(state.current->GetDeviceId(), deviceId)) return state.current;
  return XpSharedPtr<MtpAbstractDevice>();
}

XpSharedPtr<MtpAbstractDevice> MtpManagerGetCurrent() {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  return state.current;
}

XpSharedPtr<MtpAbstractDevice> MtpManagerGetDevice(const XpString& deviceId) {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  auto found = FindDevice(state, deviceId);
  return found == state.devices.end() ? XpSharedPtr<MtpAbstractDevice>() : *found;
}

XpResult MtpManagerCloseDeviceById(const XpString& deviceId) {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  auto found = FindDevice(state, deviceId);
  if (found == state.devices.end()) return MTP_E_NO_TRANSPORT;
  return CloseListed(state, *found);
}

XpResult MtpManagerCloseLostLink(const XpString& deviceId, std::uint64_t linkNumber) {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  auto found = FindDevice(state, deviceId);
  if (found == state.devices.end()) return MTP_E_NO_TRANSPORT;
  auto* ip = dynamic_cast<MtpIpDeviceImpl*>(found->Get());
  if (ip && (IsConnecting(state, ip) || ip->GetLinkNumber() != linkNumber)) return XP_S_OK;
  return CloseListed(state, *found);
}

bool MtpManagerGetPresentLink(const XpString& deviceId, std::uint64_t* linkNumber) {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  auto* ip = dynamic_cast<MtpIpDeviceImpl*>(state.current.Get());
  if (!ip || !SameId(ip->GetDeviceId(), deviceId) || IsConnecting(state, ip)) return false;
  if (linkNumber) *linkNumber = ip->GetLinkNumber();
  return true;
}

XpResult MtpManagerRemoveDeviceById(const XpString& deviceId) {
  ManagerState& state = State();
  XpResult result = XP_S_OK;
  {
    XpSingleLock lock(state.lock);
    auto found = FindDevice(state, deviceId);
    if (found == state.devices.end()) return MTP_E_NO_TRANSPORT;
    XpSharedPtr<MtpAbstractDevice> device = *found;
    state.devices.erase(found);
    // The event reader may be blocked on the channel that Disconnect closes: it is stopped first,
    // or closing would wait for as long as the peer keeps that read going.
    if (state.current == device && device->GetConnectionKind() == MTP_CONNECTION_IP) device->Close();
    result = device->Disconnect();
    if (result) return result;
    if (state.current == device) state.current.Reset();
  }
  IMtpManagerCallback* callback = state.callback.load();
  if (callback) callback->OnDeviceRemoved(deviceId);
  return result;
}

XpResult MtpManagerDropUnconnectedDevice(const XpString& deviceId) {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  auto found = FindDevice(state, deviceId);
  if (found == state.devices.end()) return MTP_E_NO_TRANSPORT;
  return DropIfUnconnected(state, found->Get()) ? XP_S_OK : MTP_E_NO_TRANSPORT;
}

XpResult MtpManagerListDeviceIds(std::vector<XpString>* ids) {
  if (!ids) return MTP_E_INVALIDARG;
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  for (const auto& device : state.devices) ids->push_back(device->GetDeviceId());
  return XP_S_OK;
}

XpResult MtpManagerGetDeviceProperties(const XpString& deviceId, std::uint16_t* vendorId, std::uint16_t* productId,
                                       XpString* vendorExtensionDescription) {
  ManagerState& state = State();
  XpSingleLock lock(state.lock);
  auto found = FindDevice(state, deviceId);
  if (found == state.devices.end()) return MTP_E_NO_TRANSPORT;
  if (vendorId) *vendorId = (*found)->GetVendorId();
  if (productId) *productId = (*found)->GetProductId();
  if (vendorExtensionDescription)
    *vendorExtensionDescription = (*found)->GetDeviceInfoDataset().vendorExtensionDescription;
  return XP_S_OK;
}
