#pragma once

// A console on an in-memory USB bus that the core takes in place of the machine's: the network
// responder's script served over USB containers, plugged at a folder that holds its device ids as
// sysfs does.

#include <atomic>
#include <memory>
#include <string>

#include "E2eWorld.h"
#include "SimConsoleUsb.h"
#include "SimConsoleUsbBridge.h"

namespace e2e {

class UsbConsoleWorld {
 public:
  // Installs the bus for the next core: construct before the Core, destroy after it.
  explicit UsbConsoleWorld(const Folders& folders);
  ~UsbConsoleWorld();
  UsbConsoleWorld(const UsbConsoleWorld&) = delete;
  UsbConsoleWorld& operator=(const UsbConsoleWorld&) = delete;

  qlnsim::UsbConsole& Usb() { return usb_; }
  ConsoleSide& Side() { return *side_; }
  const std::string& DevicePath() const { return path_; }
  // The console is on the bus and the device watch reports its arrival.
  void Plug(Core& core);
  // The cable is pulled: the pipes fail and the device watch reports the removal.
  void Unplug(Core& core);

 private:
  class Bus;
  std::string path_;
  qlnsim::UsbConsole usb_;
  qlnsim::SimConsole responder_;
  std::unique_ptr<ConsoleSide> side_;
  std::unique_ptr<qlnsim::UsbBridge> bridge_;
  std::shared_ptr<std::atomic<bool>> plugged_;
};

}  // namespace e2e
