#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Results of the endpoint operations.
enum class UsbResult {
  Ok = 0,
  TimedOut,
  Cancelled,
  NoDevice,
  Stall,
  AccessDenied,
  Busy,
  NotFound,
  Failed,
};

// The USB class requests of still-image devices that the MTP stack uses.
constexpr std::uint8_t USB_MTP_CANCEL_REQUEST = 0x64;
constexpr std::uint8_t USB_MTP_GET_DEVICE_STATUS = 0x67;
constexpr std::uint8_t USB_MTP_DEVICE_RESET = 0x66;

// One claimed MTP interface: a bulk pipe each way, the interrupt pipe for events and the class
// requests. Bulk calls may come from one transaction thread, InterruptIn from one event thread,
// CancelTransfers from any thread.
class IUsbMtpEndpoints {
 public:
  virtual ~IUsbMtpEndpoints() = default;
  virtual std::size_t MaxPacketSize() = 0;
  // Writes all bytes as one transfer; an empty write is a zero-length packet.
  virtual UsbResult BulkOut(const std::uint8_t* data, std::size_t length, unsigned timeoutMs) = 0;
  // One transfer: up to `capacity` bytes; it ends early at a short or zero-length packet.
  virtual UsbResult BulkIn(std::uint8_t* data, std::size_t capacity, std::size_t* received, unsigned timeoutMs) = 0;
  virtual UsbResult InterruptIn(std::uint8_t* data, std::size_t capacity, std::size_t* received,
                                unsigned timeoutMs) = 0;
  // Class request to the interface; `in` reads into data, else writes it.
  virtual UsbResult ClassRequest(bool in, std::uint8_t request, std::uint16_t value, std::uint8_t* data,
                                 std::uint16_t length, std::size_t* transferred) = 0;
  // Ends every running and later transfer with Cancelled until the endpoints are released.
  virtual void CancelTransfers() = 0;
};

// An attached device with an MTP interface, as the bus lists it.
struct UsbMtpDeviceEntry {
  std::string sysPath;  // "/sys/bus/usb/devices/<bus>-<port>[.<port>...]"
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

// The machine's USB devices through libusb. Every device with an MTP interface counts: class
// 6/1/1, or a vendor-specific interface named "MTP".
class UsbMtpBus {
 public:
  static UsbMtpBus& Instance();
  ~UsbMtpBus();
  UsbMtpBus(const UsbMtpBus&) = delete;
  UsbMtpBus& operator=(const UsbMtpBus&) = delete;

  // An empty list when libusb cannot start.
  std::vector<UsbMtpDeviceEntry> List();
  // Opens the device at the sys path and claims its MTP interface.
  UsbResult Open(const std::string& sysPath, std::shared_ptr<IUsbMtpEndpoints>* endpoints);

 private:
  UsbMtpBus();
  struct State;
  std::unique_ptr<State> state_;
};
