/*
 * Finds MTP interfaces on the USB bus through libusb and moves bytes over a claimed one. List and
 * Open walk the device list under one mutex, choose an interface from the active configuration's
 * descriptors and identify a device by its sysfs path, so a path from List can be handed to Open.
 * Open gives the claimed handle to an endpoints object, which owns it from then on. Bulk and
 * interrupt transfers share one slicing loop that watches a cancel flag and a deadline; class
 * requests go straight to libusb.
 */
#include "UsbMtp.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace {

// Blocking transfers run in slices so that a cancel from another thread is seen quickly.
constexpr unsigned kSliceMs = 200;

// libusb reports a halted endpoint as LIBUSB_ERROR_PIPE, hence Stall. Codes without a case, such
// as LIBUSB_ERROR_IO, become Failed.
UsbResult FromLibusb(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return UsbResult::Ok;
    case LIBUSB_ERROR_TIMEOUT: return UsbResult::TimedOut;
    case LIBUSB_ERROR_NO_DEVICE: return UsbResult::NoDevice;
    case LIBUSB_ERROR_PIPE: return UsbResult::Stall;
    case LIBUSB_ERROR_ACCESS: return UsbResult::AccessDenied;
    case LIBUSB_ERROR_BUSY: return UsbResult::Busy;
    case LIBUSB_ERROR_NOT_FOUND: return UsbResult::NotFound;
    case LIBUSB_ERROR_INTERRUPTED: return UsbResult::Cancelled;
    default: return UsbResult::Failed;
  }
}

// Endpoint addresses are kept with their direction bit. Endpoint 0 is the control pipe, so 0 can
// mean "none" in these fields.
struct MtpInterface {
  int number = -1;
  std::uint8_t bulkIn = 0;
  std::uint8_t bulkOut = 0;
  std::uint8_t interruptIn = 0;
  std::size_t packetSize = 512;
  std::uint8_t nameIndex = 0;
  bool vendorSpecific = false;
};

// The first interface that looks like MTP: still image 6/1/1, or vendor-specific with bulk
// endpoints both ways (its name is checked separately).
bool FindMtpInterface(libusb_device* device, MtpInterface* found) {
  libusb_config_descriptor* config = nullptr;
  // This needs no open handle. A device without an active configuration gives an error here and is
  // passed over.
  if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) return false;
  bool ok = false;
  for (int i = 0; i < config->bNumInterfaces && !ok; ++i) {
    const libusb_interface& iface = config->interface[i];
    if (iface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& alt = iface.altsetting[0];
    const bool stillImage = alt.bInterfaceClass == 6 && alt.bInterfaceSubClass == 1 && alt.bInterfaceProtocol == 1;
    const bool vendor = alt.bInterfaceClass == 0xFF;
    if (!stillImage && !vendor) continue;
    MtpInterface candidate;
    candidate.number = alt.bInterfaceNumber;
    candidate.nameIndex = alt.iInterface;
    candidate.vendorSpecific = vendor;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      // The low two bits of bmAttributes are the transfer type and bit 7 of the address is the
      // direction: 0x81 is endpoint 1 IN, 0x02 is endpoint 2 OUT.
      const int type = ep.bmAttributes & 0x3;
      const bool in = (ep.bEndpointAddress & 0x80) != 0;
      if (type == LIBUSB_TRANSFER_TYPE_BULK && in) {
        candidate.bulkIn = ep.bEndpointAddress;
        candidate.packetSize = ep.wMaxPacketSize ? ep.wMaxPacketSize : 512;
      } else if (type == LIBUSB_TRANSFER_TYPE_BULK) {
        candidate.bulkOut = ep.bEndpointAddress;
      } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) {
        candidate.interruptIn = ep.bEndpointAddress;
      }
    }
    // Both bulk directions are required, else the search goes on with the next interface. The
    // interrupt pipe may be missing; InterruptIn then answers NotFound.
    if (candidate.bulkIn && candidate.bulkOut) {
      *found = candidate;
      ok = true;
    }
  }
  libusb_free_config_descriptor(config);
  return ok;
}

// Builds the kernel's name for the device: bus 1 with ports 2 and 4 gives
// "/sys/bus/usb/devices/1-2.4". A root hub has no port numbers and becomes "usb1".
std::string SysPathOf(libusb_device* device) {
  std::uint8_t ports[8];
  const int count = libusb_get_port_numbers(device, ports, sizeof ports);
  const std::string bus = std::to_string(libusb_get_bus_number(device));
  if (count <= 0) return "/sys/bus/usb/devices/usb" + bus;
  std::string path = "/sys/bus/usb/devices/" + bus;
  for (int i = 0; i < count; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return path;
}

// A still-image interface passes without being opened. Reading a vendor-specific interface's name
// needs an open handle, so a device that this process may not open counts as not MTP.
bool InterfaceNamedMtp(libusb_device* device, const MtpInterface& iface) {
  if (!iface.vendorSpecific) return true;
  if (!iface.nameIndex) return false;
  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) != LIBUSB_SUCCESS) return false;
  unsigned char name[64] = {};
  const int n = libusb_get_string_descriptor_ascii(handle, iface.nameIndex, name, sizeof name);
  libusb_close(handle);
  return n == 3 && std::string(reinterpret_cast<char*>(name), 3) == "MTP";
}

class LibusbEndpoints : public IUsbMtpEndpoints {
 public:
  LibusbEndpoints(libusb_device_handle* handle, const MtpInterface& iface) : handle_(handle), iface_(iface) {}
  // The interface must be released while the handle is still open, so the close comes last.
  ~LibusbEndpoints() override {
    libusb_release_interface(handle_, iface_.number);
    libusb_close(handle_);
  }

  std::size_t MaxPacketSize() override { return iface_.packetSize; }

  UsbResult BulkOut(const std::uint8_t* data, std::size_t length, unsigned timeoutMs) override {
    std::size_t done = 0;
    // The body runs once even for length 0, so that an empty write still reaches libusb as a
    // zero-length packet.
    do {
      std::size_t got = 0;
      const UsbResult r =
          Sliced(iface_.bulkOut, const_cast<std::uint8_t*>(data) + done, length - done, &got, timeoutMs, false);
      done += got;
      if (r != UsbResult::Ok) return r;
    } while (done < length);
    return UsbResult::Ok;
  }

  UsbResult BulkIn(std::uint8_t* data, std::size_t capacity, std::size_t* received, unsigned timeoutMs) override {
    return Sliced(iface_.bulkIn, data, capacity, received, timeoutMs, false);
  }

  UsbResult InterruptIn(std::uint8_t* data, std::size_t capacity, std::size_t* received, unsigned timeoutMs) override {
    if (!iface_.interruptIn) return UsbResult::NotFound;
    return Sliced(iface_.interruptIn, data, capacity, received, timeoutMs, true);
  }

  UsbResult ClassRequest(bool in, std::uint8_t request, std::uint16_t value, std::uint8_t* data, std::uint16_t length,
                         std::size_t* transferred) override {
    const int type = (in ? int{LIBUSB_ENDPOINT_IN} : int{LIBUSB_ENDPOINT_OUT}) | int{LIBUSB_REQUEST_TYPE_CLASS} |
                     int{LIBUSB_RECIPIENT_INTERFACE};
    // A class request is not sliced and does not look at cancelled_: it still goes out after
    // CancelTransfers and may block for up to 5 seconds. A negative result is an error code,
    // otherwise it is the number of bytes moved.
    const int n = libusb_control_transfer(handle_, static_cast<std::uint8_t>(type), request, value,
                                          static_cast<std::uint16_t>(iface_.number), data, length, 5000);
    if (n < 0) return FromLibusb(n);
    if (transferred) *transferred = static_cast<std::size_t>(n);
    return UsbResult::Ok;
  }

  // The flag is never cleared, so transferring again takes a new endpoints object from Open.
  void CancelTransfers() override { cancelled_ = true; }

 private:
  UsbResult Sliced(std::uint8_t endpoint, std::uint8_t* data, std::size_t length, std::size_t* done, unsigned timeoutMs,
                   bool interrupt) {
    *done = 0;
    // The deadline is checked only after a slice has timed out. A timeout of 500 ms on a silent
    // pipe therefore ends after the third slice, at about 600 ms, and a timeout of 0 still makes
    // one attempt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (cancelled_) return UsbResult::Cancelled;
      int got = 0;
      const int chunk = static_cast<int>(std::min<std::size_t>(length - *done, 0x7FFFFFFF));
      // libusb can report a timeout together with bytes already moved. They are added to *done
      // before the code is examined, so the next slice of a write continues behind them instead of
      // sending them twice.
      const int r = interrupt ? libusb_interrupt_transfer(handle_, endpoint, data + *done, chunk, &got, kSliceMs)
                              : libusb_bulk_transfer(handle_, endpoint, data + *done, chunk, &got, kSliceMs);
      *done += static_cast<std::size_t>(got);
      // Success ends the loop even when fewer bytes than asked arrived, which is how a short
      // packet ends a read.
      if (r != LIBUSB_ERROR_TIMEOUT) return FromLibusb(r);
      // A slice that moved bytes ends the read there: the device paused mid-transfer.
      if (got > 0 && (endpoint & 0x80)) return UsbResult::Ok;
      if (*done >= length) return UsbResult::Ok;
      if (std::chrono::steady_clock::now() >= deadline) return UsbResult::TimedOut;
    }
  }

  libusb_device_handle* handle_;
  MtpInterface iface_;
  // Atomic because CancelTransfers may run on another thread while Sliced polls it.
  std::atomic<bool> cancelled_{false};
};

}  // namespace

struct UsbMtpBus::State {
  std::mutex lock;
  libusb_context* context = nullptr;
};

UsbMtpBus& UsbMtpBus::Instance() {
  static UsbMtpBus bus;
  return bus;
}

UsbMtpBus::UsbMtpBus() : state_(std::make_unique<State>()) {
  // A null context marks the failed start; List and Open test it, since libusb would take null as
  // its default context.
  if (libusb_init(&state_->context) != LIBUSB_SUCCESS) state_->context = nullptr;
}

// libusb expects all handles to be closed before libusb_exit, so endpoints must be released before
// the bus goes.
UsbMtpBus::~UsbMtpBus() {
  if (state_->context) libusb_exit(state_->context);
}

std::vector<UsbMtpDeviceEntry> UsbMtpBus::List() {
  std::vector<UsbMtpDeviceEntry> entries;
  std::lock_guard<std::mutex> lock(state_->lock);
  if (!state_->context) return entries;
  libusb_device** devices = nullptr;
  // A negative count is an error: the loop is then skipped and there is no list to free.
  const ssize_t count = libusb_get_device_list(state_->context, &devices);
  for (ssize_t i = 0; i < count; ++i) {
    MtpInterface iface;
    if (!FindMtpInterface(devices[i], &iface) || !InterfaceNamedMtp(devices[i], iface)) continue;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(devices[i], &descriptor) != LIBUSB_SUCCESS) continue;
    entries.push_back({SysPathOf(devices[i]), descriptor.idVendor, descriptor.idProduct});
  }
  if (count >= 0) libusb_free_device_list(devices, 1);
  return entries;
}

UsbResult UsbMtpBus::Open(const std::string& sysPath, std::shared_ptr<IUsbMtpEndpoints>* endpoints) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (!state_->context) return UsbResult::Failed;
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(state_->context, &devices);
  // This stays the answer when no path matches, and also when the matching device has no MTP
  // interface.
  UsbResult result = UsbResult::NotFound;
  for (ssize_t i = 0; i < count; ++i) {
    if (SysPathOf(devices[i]) != sysPath) continue;
    MtpInterface iface;
    if (!FindMtpInterface(devices[i], &iface)) break;
    libusb_device_handle* handle = nullptr;
    if (int r = libusb_open(devices[i], &handle)) {
      result = FromLibusb(r);
      break;
    }
    // Must come before the claim: libusb then detaches a kernel driver while claiming and attaches
    // it again on release.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    if (int r = libusb_claim_interface(handle, iface.number)) {
      // No endpoints object owns the handle yet, so it has to be closed here.
      libusb_close(handle);
      result = FromLibusb(r);
      break;
    }
    *endpoints = std::make_shared<LibusbEndpoints>(handle, iface);
    result = UsbResult::Ok;
    break;
  }
  // The 1 also drops the list's reference to each device; an open handle holds its own, so the
  // device just opened stays valid.
  if (count >= 0) libusb_free_device_list(devices, 1);
  return result;
}
