#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "IZovMtpDevice.h"
#include "WnDiscoveryResponder.h"
#include "WnRequestListener.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovEventArgs.h"
#include "ZovRegisteredDeviceStore.h"

// What the wireless service needs of the application object; the core supplies the real one.
class IZovWirelessCopyApplication {
 public:
  virtual ~IZovWirelessCopyApplication() = default;
  // Read under the application lock.
  virtual bool IsRegistrationInProgress() = 0;
  // Empty when no hand-over is pending.
  virtual XpString GetHandoverOwnerId() = 0;
  virtual bool CanDeviceConnect(const XpString& deviceId) = 0;
  virtual bool IsReadyForConnection() = 0;
  virtual void PostAutoUpdaterRequest(const XpString& consoleVersion) = 0;
  virtual void DispatchEvent(ZovEventId code, const ZovEventArgs* args) = 0;
  // The PC's fully qualified name.
  virtual XpString GetComputerName() = 0;
};

// The console the object-handle table issues handles to.
class IZovHandleTableOwner {
 public:
  virtual ~IZovHandleTableOwner() = default;
  virtual XpString GetOwnerDeviceId() = 0;
};

// The current console of the task processor's device slot.
class IZovDeviceSlot {
 public:
  virtual ~IZovDeviceSlot() = default;
  virtual XpSharedPtr<IZovMtpDevice> GetDevice() = 0;
};

class MtpConnectCancel;

// Opens the MTP/IP link to a console that stands by; MtpManagerOpenIpDevice by default. `cancel`
// is cancelled when the service stops meanwhile: the open is then to end at once, and nothing is
// to come of it.
using ZovOpenIpDeviceFunction = XpResult (*)(std::uint32_t address, std::uint16_t port, const XpString& deviceId,
                                             const XpString& hostGuid, MtpConnectCancel* cancel);

// The application's one wireless service: owns the discovery responder and the request server,
// keeps the PC's host id and answers their questions from the application's state and the
// registered-console store.
class ZovWirelessCopy : public IWnRequestReceiverCallback,
                        public IWnDiscoveryResponderCallback,
                        public IZovMtpDeviceManagerCallback {
 public:
  struct Options {
    WnDiscoveryResponder::Options discovery;
    WnRequestListener::Options requests;
    ZovOpenIpDeviceFunction openIpDevice;  // null: MtpManagerOpenIpDevice
  };
  static constexpr std::size_t kMaxRegisteredDevices = 8;

  ZovWirelessCopy(IZovWirelessCopyApplication* application, IZovHandleTableOwner* handleTable,
                  IZovDeviceSlot* deviceSlot, ZovRegisteredDeviceStore* store);
  ZovWirelessCopy(IZovWirelessCopyApplication* application, IZovHandleTableOwner* handleTable,
                  IZovDeviceSlot* deviceSlot, ZovRegisteredDeviceStore* store, Options options);
  ~ZovWirelessCopy() override;
  ZovWirelessCopy(const ZovWirelessCopy&) = delete;
  ZovWirelessCopy& operator=(const ZovWirelessCopy&) = delete;

  void Initialize();
  bool Start();
  void Stop();
  void SetEnabled(bool on);
  bool ArePortsAvailable();
  XpResult GetDiscoveredDeviceClass(const XpString& deviceId, std::int32_t* deviceClass);
  // Sends REGISTERCANCEL (408 when timed out, else 600) to the sessions that show a PIN.
  void CancelRegistration(bool timedOut);
  // A network console's connect (both connections and the session's opening) to `address` (IPv4,
  // host byte order; 0 when none was tried) has ended: one that failed makes that console and that
  // address wait before the next (request server); one that succeeded makes it where the console is
  // known to be. From the thread that connected.
  void OnConnectEnded(const XpString& deviceId, std::uint32_t address, bool connected);
  // False when nobody can see a PIN (no desktop session): SHOWPIN is then answered busy.
  void SetPinDisplayAvailable(bool available) { pinDisplayAvailable_ = available; }
  // The kind of the notice (event 29) that PIN requests are refused for a while after PIN requests
  // that ended without the right PIN.
  static constexpr std::int32_t kPinRequestRefusedNotice = 2;

  XpString GetHostIdText() const { return hostId_; }
  std::string GetPinCode();
  WnDiscoveryResponder* GetResponder() { return responder_.get(); }
  WnRequestListener* GetRequestListener() { return listener_.get(); }

  static XpString NewHostId();

  // IWnRequestReceiverCallback
  void OnRequestReceived(const std::string& request) override;
  bool IsDeviceRegistered(const std::string& deviceId, const std::string& deviceType,
                          std::int32_t deviceClass) override;
  void OnStandby(std::uint32_t address, std::uint16_t port, const std::string& deviceId) override;
  bool IsOtherDeviceActive(const std::string& deviceId) override;
  void OnUpdateRequested(const std::string& version) override;
  bool IsOwnHostId(const std::string& hostId) override;
  bool BeginRegistration(const std::string& deviceType, const std::string& deviceId, const std::string& deviceName,
                         const std::string& macAddress) override;
  void EndRegistration(bool succeeded) override;
  void OnWrongPinCode() override;
  bool CheckPinCode(const std::string& pin) override;
  bool RegisterDevice(const std::string& deviceId, const std::string& deviceType, const std::string& deviceName,
                      const std::string& macAddress) override;
  bool IsRegisteredMacAddress(const std::string& deviceId, const std::string& macAddress) override;
  bool IsRegistrationListFull(const std::string& deviceId) override;
  void OnServerError() override;
  std::int32_t GetAccessStatus(const std::string& deviceId) override;
  std::int32_t GetHostStatus() override;
  void OnSessionEnded(std::int32_t status, bool pinShown) override;
  bool IsReady() override;
  void OnServerStopped() override;
  void OnPinRequestRefused(const std::string& address, std::chrono::seconds wait) override;
  void OnConsoleAddressKnown(const std::string& deviceId, const std::string& address) override;
  virtual std::string GetHostType() override;

  // IWnDiscoveryResponderCallback
  std::int32_t GetDiscoveryStatus(const std::string& deviceId) override;
  std::string GetHostId() override;
  std::string GetHostName() override;
  std::string GetHostMtpProtocolVersion() override;
  bool GetRequestPort(std::uint16_t* port) override;
  std::string GetHostWirelessProtocolVersion() override;
  void OnStartFailed() override;
  void GetHostMacAddress(std::string* mac) override;
  std::string GetHostSupportedDevice() override;
  bool IsRegisteredConsole(const std::string& deviceId) override;

  // IZovMtpDeviceManagerCallback
  void OnDeviceRegistered(const XpString& deviceId) override;
  void OnRegisteredDeviceRemoved(const XpString& deviceId) override;

 private:
  void ReportError();
  void ForgetRegistration();
  // Hands the announcements on, one at a time, off the request server's thread.
  void RunStandbys();
  // Drops the announcements not yet handed on, cancels the one being handed on and waits until
  // it has ended.
  void EndStandbys();
  // The spelling a console is registered under (the one it paired with), empty when it is not
  // registered; `readAgainWhenMissing` reads the registry again before saying so.
  std::string RegisteredId(const std::string& deviceId, bool readAgainWhenMissing);

  IZovWirelessCopyApplication* application_;
  IZovHandleTableOwner* handleTable_;
  IZovDeviceSlot* deviceSlot_;
  ZovRegisteredDeviceStore* store_;
  Options options_;
  std::unique_ptr<WnDiscoveryResponder> responder_;
  std::unique_ptr<WnRequestListener> listener_;
  XpString hostId_;
  std::mutex pinLock_;
  std::string pin_;
  // The console whose registration was begun here and has not ended yet.
  std::optional<std::string> registeringId_;
  std::atomic<bool> errorReportArmed_{true};
  bool enabled_ = false;
  std::atomic<bool> pinDisplayAvailable_{true};
  // The registered ids, by their lower case, for discovery, which asks for every search: a flood
  // must not read the registry each time. Read again once the store has told of a change.
  std::mutex registeredIdsLock_;
  std::map<std::string, std::string> registeredIds_;
  std::uint64_t registeredIdsRead_ = 0;
  std::atomic<std::uint64_t> registryChanges_{1};
  // STANDBYs not yet handed on, the latest per console id (in lower case): opening a link may mean
  // a connect, which the request server never waits for. Registered consoles only get here.
  struct Standby {
    std::uint32_t address;
    std::uint16_t port;
    std::string deviceId;
  };
  std::mutex standbyLock_;
  std::condition_variable standbyCame_;
  std::map<std::string, Standby> standbys_;
  bool standbyStop_ = false;
  // The announcement being handed on, and what stops it.
  bool handingOn_ = false;
  std::shared_ptr<MtpConnectCancel> handOnCancel_;
  std::condition_variable handOnEnded_;
  // Consoles whose link an announcement from another address was refused for, said in the log.
  std::set<std::string> refusalsLogged_;
  std::thread standbyThread_;
};
