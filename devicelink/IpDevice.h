#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "XpLock.h"
#include "XpSharedPtr.h"

// Transport results.
enum IpResult : std::uint32_t {
  IP_OK = 0,
  IP_WRONG_STATE = 1,
  IP_NO_TRANSPORT = 2,
  IP_CLOSED = 3,
  IP_UNREACHABLE = 4,
  IP_REFUSED = 5,
  IP_ACCESS_DENIED = 6,
  IP_INTERRUPTED = 7,
  IP_TOO_LARGE = 8,
  IP_NO_RESOURCES = 9,
  IP_NOT_IMPLEMENTED = 10,
  IP_TIMED_OUT = 12,
  IP_INVALID = 13,
  IP_OTHER = 14,
  // A file being sent ended, or could not be read, before the bytes asked for.
  IP_SOURCE_FAILED = 15,
  // A wait for bytes that Interrupt ended; nothing was taken from the channel.
  IP_WOKEN = 16,
};

constexpr std::uint32_t IP_CHANNEL_COMMAND = 0;
constexpr std::uint32_t IP_CHANNEL_EVENT = 1;

// A header and the range of a file that follows it on the wire.
struct IpFilePiece {
  const void* header = nullptr;
  std::size_t headerLength = 0;
  std::int64_t offset = 0;
  std::size_t count = 0;
};

// Folds a socket error into a transport result by its meaning.
std::uint32_t IpMapSocketError(const boost::system::error_code& error);

// Two blocking, time-limited byte pipes to one console: channel 0 (commands) and 1 (events).
class IIpDevice {
 public:
  virtual ~IIpDevice() = default;
  virtual std::uint32_t Connect(std::uint32_t channel, std::uint16_t port) = 0;
  virtual std::uint32_t Close(std::uint32_t channel) = 0;
  virtual std::uint32_t Send(std::uint32_t channel, const void* buffer, std::size_t length) = 0;
  // Sends each piece's header and then its range of the open file `descriptor` (whose own
  // position stays) without copying the file's bytes through user memory, where
  // SendsFileRanges (IP_NOT_IMPLEMENTED elsewhere). IP_SOURCE_FAILED when the file ended or
  // failed first; the channel is then closed, as what went out is incomplete.
  virtual bool SendsFileRanges() const { return false; }
  virtual std::uint32_t SendFilePieces(std::uint32_t channel, int descriptor, const IpFilePiece* pieces,
                                       std::size_t count);
  // Reads exactly `count` bytes.
  virtual std::uint32_t Receive(std::uint32_t channel, void* buffer, std::size_t capacity, std::size_t count) = 0;
  // Where ReceivesInPlace (IP_NOT_IMPLEMENTED elsewhere): waits, as Receive does, until at least
  // `minimum` bytes (at most ReceiveWindow) have arrived and shows every byte held without taking
  // it, so that a caller parses and copies straight from the transport's buffer; Consume takes the
  // first `count` of them. The view stays valid until the channel's next call.
  virtual bool ReceivesInPlace() const { return false; }
  virtual std::size_t ReceiveWindow() const { return 0; }
  virtual std::uint32_t Peek(std::uint32_t channel, std::size_t minimum, const std::uint8_t** bytes,
                             std::size_t* count);
  virtual std::uint32_t Consume(std::uint32_t channel, std::size_t count);
  virtual std::uint32_t Available(std::uint32_t channel, std::size_t* count) = 0;
  // Where implemented (IP_NOT_IMPLEMENTED elsewhere): waits until bytes can be read (or the peer has
  // ended the connection) without taking any, until the receive time-out counted from `since` (a
  // time-out closes the channel's socket, as Receive's does), or until Interrupt: IP_WOKEN then.
  virtual std::uint32_t WaitReadable(std::uint32_t channel, std::chrono::steady_clock::time_point since);
  // Ends a WaitReadable blocked on the channel, from another thread; the channel stays usable.
  // Nothing when no WaitReadable waits then.
  virtual void Interrupt(std::uint32_t channel) { (void)channel; }
  // Interrupts a call blocked on the channel from another thread and ends the channel's use.
  virtual std::uint32_t Cancel(std::uint32_t channel) = 0;
  virtual void SetReceiveTimeout(std::uint32_t channel, std::uint32_t seconds) = 0;
  virtual void SetSendTimeout(std::uint32_t channel, std::uint32_t seconds) = 0;
  // A moment after which every call on the channel fails as timed out, however steadily bytes
  // arrive: the time-outs above only bound each wait. kNoDeadline lifts it.
  static constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();
  virtual void SetDeadline(std::uint32_t channel, std::chrono::steady_clock::time_point deadline) {
    (void)channel;
    (void)deadline;
  }
};

// IIpDevice over Boost.Asio: one socket, deadline timer and I/O context per channel, run by the
// calling thread. Each channel serialises its own calls; Cancel may come from any thread.
class IpDeviceImpl : public IIpDevice {
 public:
  explicit IpDeviceImpl(std::uint32_t address);
  ~IpDeviceImpl() override;

  std::uint32_t Connect(std::uint32_t channel, std::uint16_t port) override;
  std::uint32_t Close(std::uint32_t channel) override;
  std::uint32_t Send(std::uint32_t channel, const void* buffer, std::size_t length) override;
  bool SendsFileRanges() const override { return true; }
  std::uint32_t SendFilePieces(std::uint32_t channel, int descriptor, const IpFilePiece* pieces,
                               std::size_t count) override;
  std::uint32_t Receive(std::uint32_t channel, void* buffer, std::size_t capacity, std::size_t count) override;
  bool ReceivesInPlace() const override { return true; }
  std::size_t ReceiveWindow() const override { return kReadAhead; }
  std::uint32_t Peek(std::uint32_t channel, std::size_t minimum, const std::uint8_t** bytes,
                     std::size_t* count) override;
  std::uint32_t Consume(std::uint32_t channel, std::size_t count) override;
  std::uint32_t Available(std::uint32_t channel, std::size_t* count) override;
  std::uint32_t WaitReadable(std::uint32_t channel, std::chrono::steady_clock::time_point since) override;
  void Interrupt(std::uint32_t channel) override;
  std::uint32_t Cancel(std::uint32_t channel) override;
  void SetReceiveTimeout(std::uint32_t channel, std::uint32_t seconds) override;
  void SetSendTimeout(std::uint32_t channel, std::uint32_t seconds) override;
  void SetDeadline(std::uint32_t channel, std::chrono::steady_clock::time_point deadline) override;

 private:
  struct Channel {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
    boost::asio::steady_timer timer{io};
    XpCriticalSection lock;
    std::atomic<std::uint32_t> receiveTimeout{10};
    std::atomic<std::uint32_t> sendTimeout{10};
    std::atomic<bool> cancelled{false};
    std::atomic<std::chrono::steady_clock::time_point> deadline{kNoDeadline};
    // Bytes read ahead of the caller: small reads (packet headers) and Peek take a whole socket
    // read at a time, so that a data phase costs one system call per many packets.
    std::unique_ptr<std::uint8_t[]> ahead{new std::uint8_t[kReadAhead]};
    std::size_t aheadBegin = 0;
    std::size_t aheadEnd = 0;
    // Set while WaitReadable waits: what an Interrupt marks. Read and written only on the thread
    // that runs the I/O context, under the channel lock.
    bool* woken = nullptr;
  };
  // As large as a plain copy's reads: fewer, longer socket reads per data phase.
  static constexpr std::size_t kReadAhead = 0x100000;
  // Moves bytes in or out until done, an error, a deadline or a cancel.
  template <typename Operation>
  boost::system::error_code Transfer(Channel& channel, std::uint32_t timeoutSeconds, std::size_t total,
                                     Operation operation);

  std::uint32_t address_;
  std::unique_ptr<Channel> channels_[2];
};

// Length of one time-out "second"; tests shorten it (the default is one real second).
void IpDeviceSetTimeoutUnitForTesting(std::chrono::milliseconds unit);
std::chrono::milliseconds IpDeviceGetTimeoutUnit();

// Process-wide registry: one transport per console address. A transport found here stays
// alive while its finder holds it, even when the registry destroys or replaces it.
std::uint32_t IpDeviceRegistryInitialize();
std::uint32_t IpDeviceRegistryTerminate();
std::uint32_t IpDeviceRegistryCreate(std::uint32_t address);
std::uint32_t IpDeviceRegistryDestroy(std::uint32_t address);
XpSharedPtr<IIpDevice> IpDeviceRegistryFind(std::uint32_t address);

// Builds the transports that IpDeviceRegistryCreate registers: fuzz targets put in one that
// serves bytes from memory. Null restores the socket transport.
using IpDeviceFactory = XpSharedPtr<IIpDevice> (*)(std::uint32_t address);
void IpDeviceRegistrySetFactoryForTesting(IpDeviceFactory factory);
