/*
 * Puts a simulated console on an in-memory USB bus that the core opens through its bus factory.
 * Plug and Unplug flip one shared flag, which each Bus reads when it lists or opens devices, and
 * then report the change to the core's device watch. Opened endpoints lead to usb_, which bridge_
 * joins to the scripted responder.
 */
#include "E2eUsb.h"

#include <fstream>

#include "UsbTestUtil.h"
#include "XpTextConv.h"
#include "ZovApplication.h"

namespace e2e {

class UsbConsoleWorld::Bus : public IZovUsbBus {
 public:
  Bus(std::string path, qlnsim::UsbConsole* console, std::shared_ptr<std::atomic<bool>> plugged)
      : path_(std::move(path)), console_(console), plugged_(std::move(plugged)) {}
  std::vector<std::string> ListDevicePaths() override {
    return *plugged_ ? std::vector<std::string>{path_} : std::vector<std::string>();
  }
  UsbResult Open(const std::string& path, std::shared_ptr<IUsbMtpEndpoints>* endpoints) override {
    if (!*plugged_ || path != path_) return UsbResult::NotFound;
    *endpoints = std::make_shared<SimEndpoints>(console_);
    return UsbResult::Ok;
  }

 private:
  std::string path_;
  qlnsim::UsbConsole* console_;
  std::shared_ptr<std::atomic<bool>> plugged_;
};

UsbConsoleWorld::UsbConsoleWorld(const Folders& folders)
    : responder_(ResponderOptions()), plugged_(std::make_shared<std::atomic<bool>>(false)) {
  const fs::path node = folders.top / "sys/bus/usb/devices/1-1";
  fs::create_directories(node);
  std::ofstream(node / "idVendor") << "054c\n";
  std::ofstream(node / "idProduct") << "0b01\n";
  path_ = node.string();
  side_ = std::make_unique<ConsoleSide>(responder_);
  bridge_ = std::make_unique<qlnsim::UsbBridge>(usb_, responder_);
  // The lambda shares ownership of the flag but holds only a bare pointer to usb_, so no bus may
  // outlive this object.
  ZovSetUsbBusFactoryForTesting([path = path_, console = &usb_, plugged = plugged_] {
    return std::unique_ptr<IZovUsbBus>(new Bus(path, console, plugged));
  });
}

UsbConsoleWorld::~UsbConsoleWorld() {
  // The factory goes first, as it points at usb_.
  ZovSetUsbBusFactoryForTesting(nullptr);
  bridge_.reset();
}

void UsbConsoleWorld::Plug(Core& core) {
  *plugged_ = true;
  core.Application().GetWpdWatchDog().OnDeviceArrived(XpUtf8ToString(path_.c_str()));
}

void UsbConsoleWorld::Unplug(Core& core) {
  *plugged_ = false;
  usb_.Unplug();
  core.Application().GetWpdWatchDog().OnDeviceRemoved(XpUtf8ToString(path_.c_str()));
}

}  // namespace e2e
