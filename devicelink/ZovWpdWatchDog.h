#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MtpManager.h"
#include "XpDeviceWatchDog.h"
#include "ZovEventDispatcher.h"
#include "ZovMtpDeviceManager.h"

// Told of portable devices coming and going: a udev sys path for USB, the console id for the
// network.
class IZovWpdWatchDogCallback {
 public:
  virtual ~IZovWpdWatchDogCallback() = default;
  virtual void OnDeviceArrived(const XpString& device) = 0;
  virtual void OnDeviceRemoved(const XpString& device) = 0;
};

// Watches USB devices with an MTP interface and listens to the MTP device list's event thread.
// Observers are added before the watch runs and removed after it has stopped.
class ZovWpdWatchDog : public _XpDeviceWatchDog, public IMtpManagerCallback {
 public:
  // Is the USB interface at a sys path an MTP interface; the sys paths of the MTP devices
  // attached now. Both default to the machine's.
  using InterfaceJudge = std::function<bool(const std::string& interfacePath)>;
  using DeviceLister = std::function<std::vector<std::string>()>;

  explicit ZovWpdWatchDog(IXpDeviceEventSource* source = nullptr, InterfaceJudge judge = {}, DeviceLister lister = {});
  ~ZovWpdWatchDog() override;

  XpResult Start() override;
  XpResult Stop() override;
  std::intptr_t OnDeviceChange(std::uint32_t event, const XpDeviceBroadcast* data) override;
  XpResult AddCallback(IZovWpdWatchDogCallback* observer);
  XpResult RemoveCallback(IZovWpdWatchDogCallback* observer);

  // Set by the application core at start-up; not owned.
  void SetMtpEventObserverList(ZovMtpEventObserverList* observers) { mtpObservers_ = observers; }
  void SetDeviceSlot(ZovMtpDeviceManager* slot) { slot_ = slot; }
  void SetEventDispatcher(IZovEventDispatcher* dispatcher) { dispatcher_ = dispatcher; }

  void OnDeviceArrived(const XpString& deviceId) override;
  void OnDeviceRemoved(const XpString& deviceId) override;
  void OnEvent(MtpAbstractDevice* device, MtpContainer& event, std::uint64_t link) override;
  void OnDeviceLost(const XpString& deviceId, std::uint64_t link) override;

 private:
  std::vector<IZovWpdWatchDogCallback*> observers_;
  ZovMtpEventObserverList* mtpObservers_ = nullptr;
  ZovMtpDeviceManager* slot_ = nullptr;
  IZovEventDispatcher* dispatcher_ = nullptr;
  InterfaceJudge judge_;
  DeviceLister lister_;
  std::mutex knownLock_;
  // Port names ("1-2.3") of the MTP devices reported or found at Start.
  std::set<std::string> known_;
  // The slot's device (by its generation) and the link whose loss was posted already.
  bool lostPosted_ = false;
  std::uint64_t lostGeneration_ = 0;
  std::uint64_t lostLink_ = 0;
};

// The machine's judgement: class 6/1/1, or vendor-specific named "MTP".
bool ZovIsMtpInterface(const std::string& interfacePath);
