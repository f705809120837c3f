#pragma once

// The simulated console on USB: the MTP responder behind a bulk pipe each way, an interrupt
// pipe and the still-image class requests, with 512-byte packets. The host side is called by
// an in-memory endpoint adapter in the tests; the console side runs on a thread of its own.
// Its framing is written from the USB container layout alone and shares nothing with the product.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qlnsim {

class UsbConsole {
 public:
  static constexpr std::size_t kPacketSize = 512;
  enum Status { kOk = 0, kTimedOut, kCancelled, kNoDevice, kStall };

  struct Operation {
    std::uint16_t code = 0;
    std::uint32_t transactionId = 0;
    std::vector<std::uint32_t> params;
  };
  // Runs on the console's thread; uses SendData / ReadData / Respond.
  using Handler = std::function<void(UsbConsole&, const Operation&)>;

  UsbConsole();
  ~UsbConsole();
  UsbConsole(const UsbConsole&) = delete;
  UsbConsole& operator=(const UsbConsole&) = delete;

  void SetHandler(std::uint16_t code, Handler handler);
  void SetVendorExtension(const std::u16string& text);
  // After a cancel the console stays busy for ever, so the host has to reset it.
  void SetNeverReadyAfterCancel(bool value) { neverReady_ = value; }
  // A data container on a packet boundary is sent without its zero-length packet.
  void SetOmitZeroLengthPacket(bool value) { omitZlp_ = value; }

  // Console side, from handlers. False when the host cancelled or the console was unplugged.
  bool SendData(const Operation& op, const std::vector<std::uint8_t>& payload);
  // `size` bytes of PatternByte(i); a 0xFFFFFFFF length field when `unknownLength`.
  bool SendPattern(const Operation& op, std::uint64_t size, bool unknownLength = false);
  // The host's data container; `length` is its length field.
  bool ReadData(std::vector<std::uint8_t>* payload, std::uint32_t* length);
  // Content from a source, and the host's data container piece by piece, for large objects.
  using Source = std::function<std::size_t(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>;
  using Sink = std::function<void(const std::uint8_t* data, std::size_t size)>;
  bool SendSource(const Operation& op, std::uint64_t size, const Source& source, bool unknownLength = false);
  bool ReadData(const Sink& sink, std::uint64_t* received);
  // Serves the operations that have no handler of their own (none: "operation not supported").
  void SetFallbackHandler(Handler handler);
  void Respond(const Operation& op, std::uint16_t code, const std::vector<std::uint32_t>& params = {});
  void SendEvent(std::uint16_t code, const std::vector<std::uint32_t>& params);
  // The device disappears: every host call answers kNoDevice from now on.
  void Unplug();
  static std::uint8_t PatternByte(std::uint64_t index) {
    return static_cast<std::uint8_t>((index * 7 + index / 251) & 0xFF);
  }

  // Host side.
  Status HostBulkOut(const std::uint8_t* data, std::size_t length, unsigned timeoutMs);
  Status HostBulkIn(std::uint8_t* data, std::size_t capacity, std::size_t* received, unsigned timeoutMs);
  Status HostInterruptIn(std::uint8_t* data, std::size_t capacity, std::size_t* received, unsigned timeoutMs);
  Status HostClassRequest(bool in, std::uint8_t request, std::uint8_t* data, std::uint16_t length,
                          std::size_t* transferred);
  void HostCancelTransfers();

  // What happened, for the tests.
  std::vector<Operation> Operations();
  std::vector<std::uint32_t> CancelledTransactions();
  int MissingZeroLengthPackets();
  int Resets();
  std::uint32_t SessionId();

 private:
  void Run();
  void QueueIn(std::vector<std::uint8_t> packet);
  bool PushContainer(const std::vector<std::uint8_t>& bytes, bool boundaryZlp);
  // One packet from the host; false on cancel, unplug or stop.
  bool PopOut(std::vector<std::uint8_t>* packet, bool* interrupted);
  bool ReadContainer(std::vector<std::uint8_t>* bytes);
  // The container's bytes, header first, packet by packet.
  bool ReadContainer(const Sink& sink);
  void FinishCancel();
  bool Interrupted();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> toHost_;
  std::size_t toHostBytes_ = 0;
  std::deque<std::vector<std::uint8_t>> fromHost_;
  std::deque<std::vector<std::uint8_t>> events_;
  std::map<std::uint16_t, Handler> handlers_;
  Handler fallback_;
  std::vector<Operation> operations_;
  std::vector<std::uint32_t> cancelled_;
  std::u16string vendorExtension_ = u"microsoft.com: 1.0; qlnsim.example: 1.0";
  bool cancelPending_ = false;
  bool unplugged_ = false;
  bool stopping_ = false;
  bool hostCancelled_ = false;
  bool neverReady_ = false;
  bool omitZlp_ = false;
  int missingZlp_ = 0;
  int resets_ = 0;
  std::uint32_t sessionId_ = 0;
  std::thread thread_;
};

}  // namespace qlnsim
