/*
 * Joins two simulated consoles by callbacks: the constructor installs a fallback handler on the
 * USB side and an event route on the responder, and the destructor takes both out. Each USB
 * operation that reaches the fallback gets a session of its own, whose data and reply calls go
 * back through the USB console under that same operation.
 */
#include "SimConsoleUsbBridge.h"

namespace qlnsim {

namespace {

// The responder's session calls, carried by USB containers of the operation being served.
class UsbSession : public Session {
 public:
  UsbSession(SimConsole& responder, UsbConsole& usb, const UsbConsole::Operation& operation)
      : Session(responder), usb_(usb), operation_(operation) {}
  using Session::SendData;
  bool SendData(std::uint32_t, std::uint64_t size, const Source& source, std::uint64_t, std::size_t) override {
    return usb_.SendSource(operation_, size, source);
  }
  bool Respond(std::uint16_t code, std::uint32_t, const std::vector<std::uint32_t>& params) override {
    usb_.Respond(operation_, code, params);
    // The USB reply call returns nothing, so there is no failure to pass on.
    return true;
  }
  bool ReceiveData(std::uint32_t, const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                   std::uint64_t* total) override {
    return usb_.ReadData(sink, total);
  }

 private:
  UsbConsole& usb_;
  // Refers to the handler's argument, so a session must not outlive the handler call that made it.
  const UsbConsole::Operation& operation_;
};

}  // namespace

UsbBridge::UsbBridge(UsbConsole& usb, SimConsole& responder) : usb_(usb), responder_(responder) {
  usb_.SetFallbackHandler([&responder](UsbConsole& console, const UsbConsole::Operation& op) {
    Operation operation;
    operation.code = op.code;
    operation.transactionId = op.transactionId;
    operation.params = op.params;
    UsbSession session(responder, console, op);
    responder.Serve(session, operation);
  });
  responder_.SetStandardDatasetStrings(true);
  responder_.SetEventRoute([&usb](std::uint16_t code, const std::vector<std::uint32_t>& params) {
    usb.SendEvent(code, params);
    return true;
  });
}

UsbBridge::~UsbBridge() {
  // The route holds the USB console by reference, so the bridge must go while both consoles still
  // exist.
  responder_.SetEventRoute(nullptr);
  responder_.SetStandardDatasetStrings(false);
  usb_.SetFallbackHandler(nullptr);
}

}  // namespace qlnsim
