#pragma once

// One console on USB with the network responder's script: the USB console's operations that
// have no handler of their own are served by the responder's handlers and objects, and the
// responder's events go out on the interrupt pipe. The responder's socket stays unused.

#include "SimConsole.h"
#include "SimConsoleUsb.h"

namespace qlnsim {

class UsbBridge {
 public:
  UsbBridge(UsbConsole& usb, SimConsole& responder);
  ~UsbBridge();
  UsbBridge(const UsbBridge&) = delete;
  UsbBridge& operator=(const UsbBridge&) = delete;

 private:
  UsbConsole& usb_;
  SimConsole& responder_;
};

}  // namespace qlnsim
