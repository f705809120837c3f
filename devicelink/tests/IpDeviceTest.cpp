/*
 * Checks the IP transport over real loopback sockets: how socket errors fold into result codes,
 * how bytes are sent, peeked, consumed and received, and what a channel does once it has failed or
 * been cancelled. A Peer plays the far end: the device connects to it, and the test then works the
 * accepted socket directly while it calls the device. After a failure the channel must answer
 * IP_CLOSED from then on. The last test covers the registry that keeps transports by address.
 */
#include "IpDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLinkTestUtil.h"

namespace {

using namespace devicelinktest;
namespace asio = boost::asio;

constexpr std::uint32_t kLoopback = 0x7F000001;

// Returns once the thread waits in the kernel for its socket, that is, once its receive has found
// nothing to read and is waiting. Without the thread's system-call record it can only give the
// thread time to get there.
void AwaitWaitingInTheKernel(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (;;) {
    std::ifstream record(path);
    if (!record) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return;
    }
    long number = -1;
    // The record starts with the number of the system call the thread is blocked in. For a running
    // thread it holds the word "running", which does not parse as a number, so the loop looks
    // again.
    if (record >> number && (number == SYS_epoll_wait || number == SYS_epoll_pwait)) return;
    std::this_thread::yield();
  }
}

// A loopback listener that hands out the accepted peer.
class Peer {
 public:
  Peer() {
    // The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back.
    // Listening starts here, so a connect can complete before Accept is called.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
    ::close(listener_);
  }
  void Accept() { fd = ::accept(listener_, nullptr, nullptr); }
  // Connects the device's channel to this peer, accepted on a thread of its own; a failed
  // connect ends the wait for it.
  std::uint32_t Connect(IpDeviceImpl& device, std::uint32_t channel = 0) {
    // The accepting thread writes fd, so the join below must come before the test uses peer.fd.
    std::thread accept([this] { Accept(); });
    const std::uint32_t result = device.Connect(channel, port);
    // On Linux this wakes an accept that is blocked on the listener; without it the join would
    // wait for a connection that never comes. The peer can't accept again afterwards.
    if (result != IP_OK) ::shutdown(listener_, SHUT_RDWR);
    accept.join();
    return result;
  }
  void Reset() {
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    linger option{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(fd);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another socket.
    fd = -1;
  }
  std::uint16_t port = 0;
  int fd = -1;

 private:
  int listener_ = -1;
};

class IpDeviceTest : public RegistryTest {};

TEST_F(IpDeviceTest, SocketErrorsFoldByMeaning) {
  using boost::system::error_code;
  // Several errors share one result: an end of stream and an aborted operation both count as
  // interrupted, and would_block counts as a time-out. The last row is an error without a meaning
  // of its own here, which must fall through to IP_OTHER.
  struct {
    error_code error;
    std::uint32_t expected;
  } cases[] = {
      {error_code(), IP_OK},
      {asio::error::eof, IP_INTERRUPTED},
      {asio::error::operation_aborted, IP_INTERRUPTED},
      {asio::error::connection_reset, IP_CLOSED},
      {asio::error::broken_pipe, IP_CLOSED},
      {asio::error::bad_descriptor, IP_CLOSED},
      {asio::error::network_unreachable, IP_UNREACHABLE},
      {asio::error::connection_refused, IP_REFUSED},
      {asio::error::access_denied, IP_ACCESS_DENIED},
      {asio::error::no_descriptors, IP_NO_RESOURCES},
      {asio::error::timed_out, IP_TIMED_OUT},
      {asio::error::would_block, IP_TIMED_OUT},
      {asio::error::invalid_argument, IP_INVALID},
      {asio::error::address_in_use, IP_INVALID},
      {asio::error::not_connected, IP_WRONG_STATE},
      {asio::error::host_not_found, IP_OTHER},
      {error_code(EIO, boost::system::system_category()), IP_OTHER},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(IpMapSocketError(cases[i].error), cases[i].expected) << "case " << i << " " << cases[i].error.message();
  }
}

TEST_F(IpDeviceTest, ChannelsWithoutAConnectionRefuseWork) {
  IpDeviceImpl device(kLoopback);
  std::uint8_t buffer[8];
  std::size_t count = 0;
  // The size is checked before the connection: 9 bytes into a buffer of 8 is too large even on a
  // channel that was never opened, while 8 gets as far as IP_CLOSED.
  EXPECT_EQ(device.Receive(0, buffer, sizeof buffer, 9), IP_TOO_LARGE);
  EXPECT_EQ(device.Receive(0, buffer, sizeof buffer, 8), IP_CLOSED);
  EXPECT_EQ(device.Send(1, buffer, 8), IP_CLOSED);
  EXPECT_EQ(device.Available(0, &count), IP_CLOSED);
  EXPECT_EQ(device.Close(0), IP_OK);
  // A port that is bound but not listening.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopback);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  // The probe stays bound until after the connect, so no other program can start listening on that
  // port meanwhile.
  EXPECT_EQ(device.Connect(0, ntohs(address.sin_port)), IP_REFUSED);
  ::close(probe);
}

TEST_F(IpDeviceTest, BytesMoveBothWaysAndAvailableCountsThem) {
  Peer peer;
  IpDeviceImpl device(kLoopback);
  ASSERT_EQ(peer.Connect(device), IP_OK);
  ASSERT_EQ(device.Send(0, "hello", 5), IP_OK);
  char received[5];
  ASSERT_EQ(::recv(peer.fd, received, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(received, 5), "hello");
  ASSERT_EQ(::send(peer.fd, "abcdef", 6, 0), 6);
  std::size_t count = 0;
  // Bytes may take a moment to arrive, so the count is polled for up to about half a second.
  // Asking for it takes nothing: the receive below still gets all six.
  for (int i = 0; i < 100 && count < 6; ++i) {
    ASSERT_EQ(device.Available(0, &count), IP_OK);
    if (count < 6) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(count, 6u);
  char buffer[8] = {};
  ASSERT_EQ(device.Receive(0, buffer, sizeof buffer, 6), IP_OK);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

TEST_F(IpDeviceTest, ReceiveEndsOnTimeoutCloseResetAndCancel) {
  ShortTimeouts shortTimeouts(std::chrono::milliseconds(20));
  struct {
    const char* name;
    std::function<void(Peer&, IpDeviceImpl&)> act;
    std::uint32_t expected;
  } cases[] = {
      {"silence", [](Peer&, IpDeviceImpl&) {}, IP_TIMED_OUT},
      {"orderly close", [](Peer& peer, IpDeviceImpl&) { ::shutdown(peer.fd, SHUT_WR); }, IP_INTERRUPTED},
      {"reset", [](Peer& peer, IpDeviceImpl&) { peer.Reset(); }, IP_CLOSED},
      {"cancel", [](Peer&, IpDeviceImpl& device) { device.Cancel(0); }, IP_TIMED_OUT},
  };
  for (const auto& c : cases) {
    Peer peer;
    IpDeviceImpl device(kLoopback);
    // A cancel must not wait for the deadline.
    if (std::string(c.name) == "cancel") device.SetReceiveTimeout(0, 1000);
    ASSERT_EQ(peer.Connect(device), IP_OK) << c.name;
    // Receive runs on the test's own thread, so this is the thread the actor has to watch.
    const pid_t receiver = static_cast<pid_t>(::syscall(SYS_gettid));
    std::thread actor([&] {
      // The act must hit a receive that is already waiting. A cancel that came first would have
      // the receive turned away with IP_CLOSED instead of ending it with IP_TIMED_OUT.
      AwaitWaitingInTheKernel(receiver);
      c.act(peer, device);
    });
    std::uint8_t buffer[4];
    EXPECT_EQ(device.Receive(0, buffer, sizeof buffer, 4), c.expected) << c.name;
    actor.join();
    // The socket is closed (or the channel cancelled) after a failure.
    std::size_t count = 0;
    EXPECT_EQ(device.Receive(0, buffer, sizeof buffer, 4), IP_CLOSED) << c.name;
    EXPECT_EQ(device.Send(0, buffer, 4), IP_CLOSED) << c.name;
    EXPECT_EQ(device.Available(0, &count), IP_CLOSED) << c.name;
  }
}

TEST_F(IpDeviceTest, PeekShowsTheHeldBytesInPlaceAndConsumeAndReceiveTakeThemInOrder) {
  Peer peer;
  IpDeviceImpl device(kLoopback);
  ASSERT_EQ(peer.Connect(device), IP_OK);
  const std::uint8_t* view = nullptr;
  std::size_t held = 0;
  ASSERT_EQ(::send(peer.fd, "abcde", 5, 0), 5);
  ASSERT_EQ(device.Peek(0, 5, &view, &held), IP_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), held), "abcde");
  // Consume and Receive take from the same held bytes: dropping "ab" leaves "cde", and receiving
  // two leaves "e".
  ASSERT_EQ(device.Consume(0, 2), IP_OK);
  char two[2];
  ASSERT_EQ(device.Receive(0, two, sizeof two, 2), IP_OK);
  EXPECT_EQ(std::string(two, 2), "cd");
  ASSERT_EQ(device.Peek(0, 1, &view, &held), IP_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), held), "e");
  // Consuming more than is held is refused and takes nothing, so the one byte is still there for
  // the next call.
  EXPECT_EQ(device.Consume(0, 2), IP_INVALID);
  ASSERT_EQ(device.Consume(0, 1), IP_OK);

  // A window's worth and a few bytes more: the few left at the window's end move to its front
  // when more is asked for than they are.
  const std::size_t window = device.ReceiveWindow();
  std::vector<std::uint8_t> bytes(window + 7);
  // The step of 7 alone would repeat every 256 bytes and hide a shift of that size. The slow
  // second term breaks this: index 0 gives 0, index 256 gives 1792 + 1, which is 1 as a byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  // The kernel's buffers may not hold a whole window, so a blocking send on the test's thread
  // could wait forever for a reader.
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(peer.fd, bytes.data() + sent, bytes.size() - sent, 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  ASSERT_EQ(device.Peek(0, window, &view, &held), IP_OK);
  ASSERT_EQ(held, window);
  EXPECT_EQ(std::memcmp(view, bytes.data(), window), 0);
  ASSERT_EQ(device.Consume(0, window - 3), IP_OK);
  ASSERT_EQ(device.Peek(0, 8, &view, &held), IP_OK);
  // Three bytes were left and seven more were sent, so at least the 8 asked for and at most 10 can
  // be held, depending on how many have arrived.
  ASSERT_GE(held, 8u);
  ASSERT_LE(held, 10u);
  EXPECT_EQ(std::memcmp(view, bytes.data() + window - 3, held), 0);
  sender.join();
  // More than a window can never be held at once, so this is refused instead of waited for.
  EXPECT_EQ(device.Peek(0, window + 1, &view, &held), IP_TOO_LARGE);
}

TEST_F(IpDeviceTest, PeekEndsOnTimeoutCloseAndResetAndClosesTheChannel) {
  ShortTimeouts shortTimeouts(std::chrono::milliseconds(20));
  struct {
    const char* name;
    std::function<void(Peer&)> act;
    std::uint32_t expected;
  } cases[] = {
      {"silence", [](Peer&) {}, IP_TIMED_OUT},
      // A piece of what was asked for, then the end: the piece is no packet.
      {"close within the bytes asked for",
       [](Peer& peer) {
         ASSERT_EQ(::send(peer.fd, "xyz", 3, 0), 3);
         ::shutdown(peer.fd, SHUT_WR);
       },
       IP_INTERRUPTED},
      {"reset", [](Peer& peer) { peer.Reset(); }, IP_CLOSED},
  };
  for (const auto& c : cases) {
    Peer peer;
    IpDeviceImpl device(kLoopback);
    ASSERT_EQ(peer.Connect(device), IP_OK) << c.name;
    // The peer acts before the peek begins, so no second thread is needed; the peek finds the end
    // or the reset already there.
    c.act(peer);
    const std::uint8_t* view = nullptr;
    std::size_t held = 0;
    EXPECT_EQ(device.Peek(0, 4, &view, &held), c.expected) << c.name;
    std::uint8_t buffer[4];
    std::size_t count = 0;
    // In the second case three bytes had arrived, yet not even one is handed out once the channel
    // has failed.
    EXPECT_EQ(device.Peek(0, 1, &view, &held), IP_CLOSED) << c.name;
    EXPECT_EQ(device.Receive(0, buffer, sizeof buffer, 1), IP_CLOSED) << c.name;
    EXPECT_EQ(device.Available(0, &count), IP_CLOSED) << c.name;
  }
}

TEST_F(IpDeviceTest, ACancelledChannelStillConnectsButRefusesTransfers) {
  Peer peer;
  IpDeviceImpl device(kLoopback);
  // The cancel comes before the channel has a socket, and must still hold after the connect.
  device.Cancel(1);
  peer.Connect(device, 1);  // runs and returns
  std::uint8_t buffer[4];
  EXPECT_EQ(device.Send(1, buffer, 4), IP_CLOSED);
}

TEST_F(IpDeviceTest, FilePiecesGoOutBehindTheirHeadersAndAFileEndingFirstClosesTheChannel) {
  constexpr std::size_t kSize = 100000;
  PatternFile pattern(kSize);
  const int fd = ::open(pattern.FsPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An odd starting position, so that the check at the end can tell whether sending moved it.
  ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
  struct Range {
    std::int64_t offset;
    std::size_t count;
  };
  // The good rows cover no pieces, a header with an empty range, the whole file, and ranges out of
  // order up to the last byte. The failing rows ask for one byte past the end, and for a range
  // that starts at the end.
  struct {
    std::vector<Range> ranges;
    std::uint32_t expected;
  } cases[] = {
      {{}, IP_OK},
      {{{0, 0}}, IP_OK},
      {{{0, kSize}}, IP_OK},
      {{{0, 10}, {kSize - 1, 1}, {5, 40000}}, IP_OK},
      {{{0, 10}, {60000, 40001}, {0, 10}}, IP_SOURCE_FAILED},
      {{{kSize, 5}}, IP_SOURCE_FAILED},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Peer peer;
    IpDeviceImpl device(kLoopback);
    ASSERT_EQ(peer.Connect(device), IP_OK);
    std::string received;
    // Draining the socket on another thread lets sends larger than the kernel's buffers finish.
    // The loop ends when the device's side closes.
    std::thread reader([&] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::recv(peer.fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    });
    std::vector<IpFilePiece> pieces;
    std::string expected;
    for (const Range& range : c.ranges) pieces.push_back({"head", 4, range.offset, range.count});
    // What arrives: each header and as much of its range as the file holds, up to the first short one.
    for (const Range& range : c.ranges) {
      expected += "head";
      // For the range at 60000 with 40001 bytes, the file holds 40000, so the piece falls short by
      // one. That row delivers 4 + 10 + 4 + 40000 = 40018 bytes and its third piece never starts.
      // A range at kSize delivers its header alone.
      const std::size_t held = std::min<std::size_t>(range.count, kSize - static_cast<std::size_t>(range.offset));
      for (std::size_t at = 0; at < held; ++at) {
        expected += static_cast<char>(qlnsim::PatternByte(static_cast<std::uint64_t>(range.offset) + at));
      }
      if (held < range.count) break;
    }
    EXPECT_EQ(device.SendFilePieces(0, fd, pieces.data(), pieces.size()), c.expected) << i;
    if (c.expected == IP_OK) {
      ASSERT_EQ(device.Send(0, "tail", 4), IP_OK);
      expected += "tail";
      // Ends the reader's loop; with the channel left open the join below would hang. In the
      // failing rows the transport has closed it already.
      device.Close(0);
    } else {
      // What went out is incomplete: nothing may follow it.
      EXPECT_EQ(device.Send(0, "tail", 4), IP_CLOSED) << i;
    }
    reader.join();
    EXPECT_EQ(received.size(), expected.size()) << i;
    // Compared as a bool so that a mismatch does not print both long strings.
    EXPECT_TRUE(received == expected) << i;
  }
  // The file's own position is left alone.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);
  ::close(fd);
}

TEST_F(IpDeviceTest, RegistryKeepsOneTransportPerAddress) {
  // The fixture has already initialized the registry, and a second start is refused.
  EXPECT_EQ(IpDeviceRegistryInitialize(), IP_WRONG_STATE);
  EXPECT_EQ(IpDeviceRegistryDestroy(kLoopback), IP_NO_TRANSPORT);
  EXPECT_TRUE(IpDeviceRegistryFind(kLoopback).IsNull());
  ASSERT_EQ(IpDeviceRegistryCreate(kLoopback), IP_OK);
  XpSharedPtr<IIpDevice> first = IpDeviceRegistryFind(kLoopback);
  ASSERT_TRUE(first);
  ASSERT_EQ(IpDeviceRegistryCreate(kLoopback), IP_OK);
  XpSharedPtr<IIpDevice> second = IpDeviceRegistryFind(kLoopback);
  // Creating again for the same address replaces the transport. The first is still held here, so
  // its memory can't have been reused and different pointers mean different objects.
  EXPECT_NE(first.Get(), second.Get());
  ASSERT_EQ(IpDeviceRegistryDestroy(kLoopback), IP_OK);
  // Replaced and destroyed transports live on for whoever still holds them.
  std::uint8_t buffer[4];
  EXPECT_EQ(first->Receive(0, buffer, sizeof buffer, 4), IP_CLOSED);
  EXPECT_EQ(second->Receive(0, buffer, sizeof buffer, 4), IP_CLOSED);
  // From here on create and destroy report the wrong state, while find gives null just as for an
  // unknown address. TearDown terminates once more, so a repeated call must do no harm.
  IpDeviceRegistryTerminate();
  EXPECT_EQ(IpDeviceRegistryDestroy(kLoopback), IP_WRONG_STATE);
  EXPECT_EQ(IpDeviceRegistryCreate(kLoopback), IP_WRONG_STATE);
  EXPECT_TRUE(IpDeviceRegistryFind(kLoopback).IsNull());
}

}  // namespace
