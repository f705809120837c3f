/*
 * Runs the wireless side of the host: it owns the discovery responder and the request listener,
 * and answers their callbacks from the application, the handle table and the registry. Initialize
 * must come before Start, since it creates the listener and loads the host id. A console's STANDBY
 * is only queued by its callback; a thread of this object makes the connect. Pairing runs from
 * BeginRegistration, which makes the PIN, through CheckPinCode and RegisterDevice to
 * EndRegistration. The PIN, the queued standbys and the cached registered ids each have their own
 * lock, and the application is called with none of them held.
 */
#include "ZovWirelessCopy.h"

#include <vector>

#include "MtpIpDeviceImpl.h"
#include "MtpManager.h"
#include "XpTempLog.h"
#include "XpTextConv.h"
#include "ZofRegistry.h"
#include "ZovRegisteredDeviceStore.h"

namespace {

constexpr const char16_t* kProduct = u"Quillon";
constexpr const char16_t* kSettingsKey = u"Settings";
constexpr const char16_t* kHostIdValue = u"WirelessHostId";
constexpr const char* kHostMtpProtocolVersion = "01900010";

XpString Wide(const std::string& utf8) { return XpStringFromUtf8StdString(utf8); }

}  // namespace

ZovWirelessCopy::ZovWirelessCopy(IZovWirelessCopyApplication* application, IZovHandleTableOwner* handleTable,
                                 IZovDeviceSlot* deviceSlot, ZovRegisteredDeviceStore* store)
    : ZovWirelessCopy(application, handleTable, deviceSlot, store, Options{{}, {}, nullptr}) {}

ZovWirelessCopy::ZovWirelessCopy(IZovWirelessCopyApplication* application, IZovHandleTableOwner* handleTable,
                                 IZovDeviceSlot* deviceSlot, ZovRegisteredDeviceStore* store, Options options)
    : application_(application),
      handleTable_(handleTable),
      deviceSlot_(deviceSlot),
      store_(store),
      options_(std::move(options)),
      responder_(std::make_unique<WnDiscoveryResponder>(this, options_.discovery)) {
  if (!options_.openIpDevice) options_.openIpDevice = &MtpManagerOpenIpDevice;
  if (store_) store_->AddCallback(this);
  // Started last, in the body, when the members the thread uses have been constructed.
  standbyThread_ = std::thread([this] { RunStandbys(); });
}

ZovWirelessCopy::~ZovWirelessCopy() {
  // Leaves the store first, so that no removal notice reaches listener_ while it is being
  // destroyed.
  if (store_) store_->RemoveCallback(this);
  listener_.reset();
  responder_.reset();
  // Comes after both servers are gone, as their callbacks could queue another standby, and before
  // the join, which would otherwise wait for a connect to run its course.
  EndStandbys();
  {
    std::lock_guard<std::mutex> lock(standbyLock_);
    standbyStop_ = true;
  }
  standbyCame_.notify_all();
  standbyThread_.join();
}

void ZovWirelessCopy::RunStandbys() {
  std::unique_lock<std::mutex> lock(standbyLock_);
  while (true) {
    standbyCame_.wait(lock, [this] { return standbyStop_ || !standbys_.empty(); });
    // Stopping wins over waiting entries: what is still queued is dropped.
    if (standbyStop_) return;
    const Standby next = standbys_.begin()->second;
    // Taken out before the connect, so a STANDBY that arrives from the same console meanwhile
    // makes a new entry and gets its own turn.
    standbys_.erase(standbys_.begin());
    const auto cancel = std::make_shared<MtpConnectCancel>();
    handOnCancel_ = cancel;
    // The token and the flag are set under the lock that took the entry out. EndStandbys therefore
    // finds a standby either still queued or cancellable, not in between.
    handingOn_ = true;
    // Unlocked for the connect, so that OnStandby can queue and EndStandbys can cancel while it
    // runs.
    lock.unlock();
    // The device list, the slot and the handle table know a console by the spelling it paired
    // with, whatever the case of the id its requests carry. One removed since its CONNECT is
    // not handed on.
    const std::string registered = RegisteredId(next.deviceId, true);
    const XpString id = Wide(registered);
    // An empty registered id skips the connect and does not count as refused.
    const bool refused = !registered.empty() && options_.openIpDevice(next.address, next.port, id, hostId_,
                                                                      cancel.get()) == MTP_E_ACCESS_DENIED;
    lock.lock();
    handingOn_ = false;
    handOnCancel_.reset();
    handOnEnded_.notify_all();
    // Said once until the console's own announcement is taken again: a peer may repeat its own.
    const std::string key = WnLowerAscii(next.deviceId);
    if (!refused) {
      refusalsLogged_.erase(key);
    } else if (refusalsLogged_.insert(key).second) {
      const XpString from = Wide(boost::asio::ip::address_v4(next.address).to_string());
      XpTempLog::Printf(u"A STANDBY in the name of the linked console %s came from %s: the link stays as it is.",
                        id.GetBuffer(), from.GetBuffer());
    }
  }
}

// Clears the queue, cancels the connect under way and waits until it has returned; the wait frees
// the lock so that the thread can report its end. Must not be called from within openIpDevice on
// the standby thread, which would then wait for itself.
void ZovWirelessCopy::EndStandbys() {
  std::unique_lock<std::mutex> lock(standbyLock_);
  standbys_.clear();
  if (handOnCancel_) handOnCancel_->Cancel();
  handOnEnded_.wait(lock, [this] { return !handingOn_; });
}

XpString ZovWirelessCopy::NewHostId() { return Wide(WnNewUuid()); }

void ZovWirelessCopy::Initialize() {
  if (!responder_) return;
  XpSharedPtr<ZofRegistry> settings = ZofOpenUserKeyReadWrite(XpString(kProduct), XpString(kSettingsKey));
  if (settings) hostId_ = settings->ReadString(kHostIdValue, XpString());
  // GetHostId gives this id out and IsOwnHostId compares with it, so it has to outlast a restart.
  // When the settings key does not open, a new id lasts no longer than this object.
  if (hostId_.IsEmpty()) {
    hostId_ = NewHostId();
    if (settings) settings->WriteString(hostId_, kHostIdValue);
  }
  // The old listener goes before the new one is built; the assignment alone would have both alive
  // for a moment. The new one is not running until Start.
  listener_.reset();
  listener_ = std::make_unique<WnRequestListener>(this, options_.requests);
  // Where each console was known to be lives on with its registration, so that a restart does not
  // hand its place to whoever speaks first in its name.
  std::vector<XpSharedPtr<ZovMtpDeviceInfo>> devices;
  ZovListRegisteredDevices(&devices);
  for (const auto& device : devices) {
    if (!device->address.IsEmpty()) listener_->RememberConsoleAddress(device->id.ToUtf8(), device->address.ToUtf8());
  }
}

bool ZovWirelessCopy::Start() {
  errorReportArmed_ = true;
  // Open before the first STANDBY can come; shut again when the service does not start.
  MtpManagerAllowIpLinks(true);
  // The listener starts before the responder, which can ask for its port through GetRequestPort.
  if (!listener_ || !listener_->Start()) {
    MtpManagerAllowIpLinks(false);
    return false;
  }
  if (!responder_->Start()) {
    listener_->Stop();
    MtpManagerAllowIpLinks(false);
    return false;
  }
  return true;
}

void ZovWirelessCopy::Stop() {
  // Whatever step a console's connect is at (arrival reported, connect queued, handshake under
  // way), it ends here and none begins.
  MtpManagerAllowIpLinks(false);
  // Discovery ends first, so that no answer invites a console to a listener already stopped.
  if (responder_) responder_->Stop();
  if (listener_) listener_->Stop();
  // Once stopped, no announcement links a console or reports one arrived.
  EndStandbys();
}

void ZovWirelessCopy::SetEnabled(bool on) {
  if (on == enabled_) return;
  // Records what was asked for, not whether Start succeeded: after a failed start a second
  // SetEnabled(true) does nothing, and a retry through here means off, then on.
  enabled_ = on;
  if (on) {
    Start();
  } else {
    Stop();
  }
}

bool ZovWirelessCopy::ArePortsAvailable() {
  return responder_ && listener_ && responder_->IsPortAvailable() && listener_->IsPortAvailable();
}

XpResult ZovWirelessCopy::GetDiscoveredDeviceClass(const XpString& deviceId, std::int32_t* deviceClass) {
  *deviceClass = -1;
  XpSharedPtr<IZovMtpDevice> device = deviceSlot_ ? deviceSlot_->GetDevice() : XpSharedPtr<IZovMtpDevice>();
  // A device of connection kind 0 in the slot settles the answer whatever id was asked for, even
  // an empty one.
  if (device && device->GetConnectionKind() == 0) {
    *deviceClass = 0;
    return 0;
  }
  if (deviceId.IsEmpty()) return 0x8004;
  std::int32_t known = responder_->GetDiscoveredDeviceClass(deviceId.ToUtf8());
  // Any other value leaves -1, so a result of 0 with class -1 means the class is not known.
  if (known == 0 || known == 1) *deviceClass = known;
  return 0;
}

void ZovWirelessCopy::CancelRegistration(bool timedOut) {
  // The PIN goes first, so that none can match any more while the listener cancels.
  ForgetRegistration();
  if (listener_) listener_->CancelRegistration(timedOut);
}

void ZovWirelessCopy::OnConnectEnded(const XpString& deviceId, std::uint32_t address, bool connected) {
  const std::string to = address ? boost::asio::ip::address_v4(address).to_string() : std::string();
  if (listener_) listener_->ConnectEnded(deviceId.ToUtf8(), to, connected);
}

void ZovWirelessCopy::ForgetRegistration() {
  std::lock_guard<std::mutex> lock(pinLock_);
  pin_.clear();
  registeringId_.reset();
}

std::string ZovWirelessCopy::GetPinCode() {
  std::lock_guard<std::mutex> lock(pinLock_);
  return pin_;
}

void ZovWirelessCopy::ReportError() {
  // The exchange lets one report through for each Start, even when both servers fail.
  if (errorReportArmed_.exchange(false))
    application_->DispatchEvent(ZovEventId::NetworkPortsUnavailable, &ZovEmptyEventArgs());
}

void ZovWirelessCopy::OnRequestReceived(const std::string&) {}

bool ZovWirelessCopy::IsDeviceRegistered(const std::string& deviceId, const std::string& deviceType,
                                         std::int32_t deviceClass) {
  XpString id = Wide(deviceId);
  if (!ZovIsDeviceRegistered(id)) return false;
  ZovMtpDeviceInfo info;
  info.InitWithId(id);
  if (ZovFindRegisteredDevice(&info) == 0) {
    bool changed = false;
    XpString type = Wide(deviceType);
    // An empty type counts as not reported and leaves the stored one.
    if (!type.IsEmpty() && !type.Equals(info.type)) {
      info.type = type;
      changed = true;
    }
    if (info.deviceClass != static_cast<std::uint32_t>(deviceClass)) {
      info.deviceClass = static_cast<std::uint32_t>(deviceClass);
      changed = true;
    }
    // This is a full registration: the register time becomes now, the console moves to the end of
    // the list, and observers and the event hear of it. Hence it runs only on a real change; name
    // and MAC are written back as read.
    if (changed) ZovRegisterDevice(info, store_);
  }
  return true;
}

void ZovWirelessCopy::OnStandby(std::uint32_t address, std::uint16_t port, const std::string& deviceId) {
  {
    std::lock_guard<std::mutex> lock(standbyLock_);
    // Keyed by the lower-cased id, so "AB01" and "ab01" share one entry and the latest address and
    // port replace those still waiting.
    standbys_[WnLowerAscii(deviceId)] = Standby{address, port, deviceId};
  }
  standbyCame_.notify_one();
}

bool ZovWirelessCopy::IsOtherDeviceActive(const std::string& deviceId) {
  // Decided before the comparison, so that an empty id cannot match an empty owner.
  if (deviceId.empty()) return true;
  XpString owner = handleTable_ ? handleTable_->GetOwnerDeviceId() : XpString();
  return !WnSameConsoleId(deviceId, owner.ToUtf8());
}

void ZovWirelessCopy::OnUpdateRequested(const std::string& version) {
  application_->PostAutoUpdaterRequest(Wide(version));
}

bool ZovWirelessCopy::IsOwnHostId(const std::string& hostId) { return Wide(hostId).Equals(hostId_); }

bool ZovWirelessCopy::BeginRegistration(const std::string& deviceType, const std::string& deviceId,
                                        const std::string& deviceName, const std::string& macAddress) {
  if (!pinDisplayAvailable_) return false;
  XpString id = Wide(deviceId);
  // The application takes up a registration begun here only later; until then its state does not
  // show it, and a second one begun meanwhile would be dropped there while its PIN is checked here.
  std::optional<std::string> pending;
  {
    // Held just for the copy: the application is called below, and EndRegistration takes this lock
    // itself.
    std::lock_guard<std::mutex> lock(pinLock_);
    pending = registeringId_;
  }
  if (pending || application_->IsRegistrationInProgress()) {
    if (!application_->CanDeviceConnect(id)) return false;
    // While one console's PIN is pending, another console is turned away; the same console asking
    // again gets past here and receives a new PIN.
    if (pending && !WnSameConsoleId(*pending, deviceId)) return false;
    // Ends the earlier PIN display as not succeeded before the new one begins.
    EndRegistration(false);
  }
  std::string pin = WnGeneratePinCode();
  {
    // Stored before the event goes out, so the PIN can already be checked when the application
    // shows it.
    std::lock_guard<std::mutex> lock(pinLock_);
    pin_ = pin;
    registeringId_ = deviceId;
  }
  // The application reads the second string as the console's id and the fourth as its PIN.
  ZovBeginDeviceRegistrationEventArgs args(Wide(deviceType), id, Wide(deviceName), Wide(pin), Wide(macAddress));
  application_->DispatchEvent(ZovEventId::BeginDeviceRegistration, &args);
  return true;
}

void ZovWirelessCopy::EndRegistration(bool succeeded) {
  ForgetRegistration();
  ZovEndShowingPINCodeEventArgs args(succeeded ? 0 : 1);
  application_->DispatchEvent(ZovEventId::EndShowingPINCode, &args);
}

void ZovWirelessCopy::OnWrongPinCode() {
  application_->DispatchEvent(ZovEventId::PINCodeMismatched, &ZovEmptyEventArgs());
}

bool ZovWirelessCopy::CheckPinCode(const std::string& pin) {
  if (!application_->IsRegistrationInProgress()) return false;
  std::lock_guard<std::mutex> lock(pinLock_);
  // After ForgetRegistration pin_ is empty, and an empty PIN in a request must not match it.
  return !pin_.empty() && pin == pin_;
}

bool ZovWirelessCopy::RegisterDevice(const std::string& deviceId, const std::string& deviceType,
                                     const std::string& deviceName, const std::string& macAddress) {
  ZovMtpDeviceInfo info;
  info.InitWithId(Wide(deviceId));
  // The class is not set and stays 0 here; IsDeviceRegistered corrects it when the console reports
  // another.
  info.type = Wide(deviceType);
  info.name = Wide(deviceName);
  info.mac = Wide(macAddress);
  return ZovRegisterDevice(info, store_) == 0;
}

bool ZovWirelessCopy::IsRegisteredMacAddress(const std::string& deviceId, const std::string& macAddress) {
  ZovMtpDeviceInfo info;
  info.InitWithId(Wide(deviceId));
  // Compared exactly, so letter case and separators have to be those of the stored text.
  return ZovFindRegisteredDevice(&info) == 0 && info.mac.ToUtf8() == macAddress;
}

bool ZovWirelessCopy::IsRegistrationListFull(const std::string& deviceId) {
  std::vector<XpSharedPtr<ZovMtpDeviceInfo>> devices;
  ZovListRegisteredDevices(&devices);
  if (devices.size() < kMaxRegisteredDevices) return false;
  // At exactly the limit a console already registered may register again, as that rewrites its key
  // and adds none; beyond the limit everyone is refused.
  if (devices.size() == kMaxRegisteredDevices) return !ZovIsDeviceRegistered(Wide(deviceId));
  return true;
}

void ZovWirelessCopy::OnServerError() { ReportError(); }

std::int32_t ZovWirelessCopy::GetAccessStatus(const std::string& deviceId) {
  // The refusal comes before the handover: a console that may not connect gets 503 even while a
  // handover has an owner, and 211 is for those that may.
  if (!application_->CanDeviceConnect(Wide(deviceId))) return 503;
  return application_->GetHandoverOwnerId().IsEmpty() ? 200 : 211;
}

std::int32_t ZovWirelessCopy::GetHostStatus() { return application_->IsReadyForConnection() ? 200 : 503; }

void ZovWirelessCopy::OnSessionEnded(std::int32_t, bool pinShown) {
  // A session that showed no PIN must leave the PIN of another console's registration alone.
  if (!pinShown) return;
  ForgetRegistration();
  ZovEndShowingPINCodeEventArgs args(5);
  application_->DispatchEvent(ZovEventId::EndShowingPINCode, &args);
}

bool ZovWirelessCopy::IsReady() { return true; }

void ZovWirelessCopy::OnServerStopped() {}

void ZovWirelessCopy::OnPinRequestRefused(const std::string& address, std::chrono::seconds wait) {
  const std::string seconds = std::to_string(wait.count()) + " s.";
  const std::string text = address.empty()
                               ? "PIN requests ended without the right PIN: every PIN request is refused for " + seconds
                               : "PIN requests from " + address +
                                     " ended without the right PIN: its PIN requests are refused for " + seconds;
  ZovShowNotificationEventArgs args(kPinRequestRefusedNotice, Wide(text));
  application_->DispatchEvent(ZovEventId::ShowNotification, &args);
}

void ZovWirelessCopy::OnConsoleAddressKnown(const std::string& deviceId, const std::string& address) {
  // For a console that is not registered this stores nothing and makes no key; the result is not
  // needed here.
  ZovSetRegisteredDeviceAddress(Wide(deviceId), Wide(address));
}

std::string ZovWirelessCopy::GetHostType() { return "win"; }

std::int32_t ZovWirelessCopy::GetDiscoveryStatus(const std::string& deviceId) {
  XpString owner = application_->GetHandoverOwnerId();
  // During a handover its owner, compared without regard to case, gets 211 and the others 503,
  // whether or not the application is ready.
  if (!owner.IsEmpty()) return owner.CompareNoCase(Wide(deviceId).GetBuffer()) == 0 ? 211 : 503;
  return application_->IsReadyForConnection() ? 200 : 503;
}

std::string ZovWirelessCopy::GetHostId() { return hostId_.ToUtf8(); }

std::string ZovWirelessCopy::GetHostName() { return application_->GetComputerName().ToUtf8(); }

std::string ZovWirelessCopy::GetHostMtpProtocolVersion() { return kHostMtpProtocolVersion; }

bool ZovWirelessCopy::GetRequestPort(std::uint16_t* port) { return listener_ && listener_->GetLocalPort(port); }

std::string ZovWirelessCopy::GetHostWirelessProtocolVersion() { return "01000000"; }

void ZovWirelessCopy::OnStartFailed() { ReportError(); }

void ZovWirelessCopy::GetHostMacAddress(std::string* mac) { mac->clear(); }

std::string ZovWirelessCopy::GetHostSupportedDevice() { return "Tarq, Tavrin"; }

bool ZovWirelessCopy::IsRegisteredConsole(const std::string& deviceId) {
  // Passes false so that an unknown id asked for again and again does not read the registry each
  // time.
  return !RegisteredId(deviceId, false).empty();
}

// Returns the stored spelling of an id given in any case, or an empty string. The first pass reads
// the registry only when the change count has moved; with readAgainWhenMissing a miss leads to a
// second pass that always reads.
std::string ZovWirelessCopy::RegisteredId(const std::string& deviceId, bool readAgainWhenMissing) {
  std::lock_guard<std::mutex> lock(registeredIdsLock_);
  const std::string key = WnLowerAscii(deviceId);
  for (int pass = 0; pass < 2; ++pass) {
    // Taken before the registry is read: a change that comes during the reading leaves the stored
    // count behind, and the next call reads again.
    const std::uint64_t changes = registryChanges_;
    if (registeredIdsRead_ != changes || pass == 1) {
      std::vector<XpSharedPtr<ZovMtpDeviceInfo>> devices;
      ZovListRegisteredDevices(&devices);
      registeredIds_.clear();
      // emplace keeps the first of two ids that differ only in case, and as the list is oldest
      // first, that is the earlier registration.
      for (const auto& device : devices) registeredIds_.emplace(WnLowerAscii(device->id.ToUtf8()), device->id.ToUtf8());
      registeredIdsRead_ = changes;
    }
    auto found = registeredIds_.find(key);
    if (found != registeredIds_.end()) return found->second;
    if (!readAgainWhenMissing) break;
  }
  return std::string();
}

// Runs under the store's observer lock, so it only counts; the reading is left to the next
// RegisteredId.
void ZovWirelessCopy::OnDeviceRegistered(const XpString&) { ++registryChanges_; }

void ZovWirelessCopy::OnRegisteredDeviceRemoved(const XpString& deviceId) {
  ++registryChanges_;
  // Its address went with its key: a registration made anew must store it again.
  if (listener_) listener_->ForgetConsoleAddress(deviceId.ToUtf8());
}
