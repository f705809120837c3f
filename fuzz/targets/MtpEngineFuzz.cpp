// The MTP/IP initiator and the transaction engine fed by the input as the console's side of both
// channels (an in-memory transport): the handshake, then a sequence of transactions chosen by
// the input, whose packets, data phases and datasets (DeviceInfo, ObjectInfo, object handles,
// property values) come from the input too, and events.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "IpDevice.h"
#include "MtpContainer.h"
#include "MtpIpDeviceImpl.h"

namespace {

struct Feed {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  size_t Left() const { return size - position; }
};
Feed g_feed;

// Both channels read from the one input, in the order the engine asks.
class FeedTransport : public IIpDevice {
 public:
  std::uint32_t Connect(std::uint32_t, std::uint16_t) override { return IP_OK; }
  std::uint32_t Close(std::uint32_t) override { return IP_OK; }
  std::uint32_t Send(std::uint32_t channel, const void* buffer, std::size_t length) override {
    if (channel > 1 || cancelled_[channel]) return IP_CLOSED;
    // Touch what the engine sends so a write past its buffer shows.
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (std::size_t i = 0; i < length; ++i) sent_ += bytes[i];
    return IP_OK;
  }
  std::uint32_t Receive(std::uint32_t channel, void* buffer, std::size_t capacity, std::size_t count) override {
    if (channel > 1 || cancelled_[channel]) return IP_CLOSED;
    if (count > capacity) return IP_INVALID;
    if (g_feed.Left() < count) {
      g_feed.position = g_feed.size;
      return IP_CLOSED;
    }
    std::memcpy(buffer, g_feed.data + g_feed.position, count);
    g_feed.position += count;
    return IP_OK;
  }
  std::uint32_t Available(std::uint32_t, std::size_t* count) override {
    *count = 0;
    return IP_OK;
  }
  std::uint32_t Cancel(std::uint32_t channel) override {
    if (channel <= 1) cancelled_[channel] = true;
    return IP_OK;
  }
  void SetReceiveTimeout(std::uint32_t, std::uint32_t) override {}
  void SetSendTimeout(std::uint32_t, std::uint32_t) override {}

 private:
  bool cancelled_[2] = {false, false};
  std::uint8_t sent_ = 0;
};

XpSharedPtr<IIpDevice> MakeTransport(std::uint32_t) { return XpSharedPtr<IIpDevice>(new FeedTransport()); }

// A sink of fixed room that keeps nothing.
class CountingSink : public IXpStream {
 public:
  explicit CountingSink(std::int64_t room) : room_(room) {}
  std::int64_t GetSize() override { return room_; }
  XpResult Write(const void*, std::uint64_t count, std::uint64_t* countWritten) override {
    const std::uint64_t n = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(room_ - position_));
    position_ += static_cast<std::int64_t>(n);
    *countWritten = n;
    return XP_S_OK;
  }

 private:
  std::int64_t room_;
};

class Callback : public IMtpFuncCallback {
 public:
  XpResult OnProgress(MtpDevice*, std::uint64_t, std::uint64_t) override { return XP_S_OK; }
  bool IsCancelled() override { return false; }
  bool IsSuspended() override { return false; }
};

uint8_t NextChoice() { return g_feed.Left() > 0 ? g_feed.data[g_feed.position++] : 0xFF; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IpDeviceRegistryInitialize();
  IpDeviceRegistrySetFactoryForTesting(MakeTransport);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_feed = Feed{data, size, 0};
  constexpr std::uint32_t kAddress = 0x7F000001;
  MtpIpDeviceImpl device(kAddress, 9740, u"console", u"00000000-0000-0000-0000-000000000000");
  if (device.Initialize() != XP_S_OK) return 0;
  XpResult connected = device.Connect();
  Callback callback;
  for (int step = 0; step < 32 && g_feed.Left() > 0; ++step) {
    if (connected != XP_S_OK) {
      connected = device.Reconnect();
      continue;
    }
    XpResult result = XP_S_OK;
    switch (NextChoice() % 10) {
      case 0: result = device.OpenSession(); break;
      case 1: result = device.GetDeviceInfo(); break;
      case 2: {
        std::vector<std::uint32_t> handles;
        result = device.GetObjectHandles(0xFFFFFFFF, 0, 0xFFFFFFFF, &handles);
        break;
      }
      case 3: {
        MtpObjectInfo info;
        result = device.GetObjectInfo(1, &info);
        break;
      }
      case 4: {
        for (std::uint32_t property : {0xDC07u, 0xDC44u, 0xDC09u, 0xDC0Bu, 0xDC03u}) {
          MtpObjectPropValue value;
          result = device.GetObjectPropValue(1, property, &value);
          if (result != XP_S_OK) break;
        }
        break;
      }
      case 5: {
        CountingSink sink(1 << 20);
        result = device.GetObject(&sink, 1, &callback, 0);
        break;
      }
      case 6: {
        CountingSink sink(4096);
        result = device.GetPartialObject(&sink, 1, 0, 4096, &callback);
        break;
      }
      case 7: {
        MtpIpContainer event(MTP_CONTAINER_EVENT);
        result = device.ReadEvent(event);
        break;
      }
      case 8: {
        MtpObjectInfo info;
        info.fileName = u"a.jpg";
        std::uint32_t params[5] = {};
        result = device.SendObjectInfo(0x00010001, 0, info, params);
        break;
      }
      default: result = device.CloseSession(); break;
    }
    // A failed transaction leaves the channel unusable; the engine's owner reconnects.
    if (result != XP_S_OK) connected = device.Reconnect();
  }
  device.Disconnect();
  return 0;
}
