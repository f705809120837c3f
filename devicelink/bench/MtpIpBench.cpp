// Throughput of the MTP/IP initiator on loopback against the simulated console.
//   mtpip_bench <input file, e.g. 1 GiB> [<output file>]
// GetObject streams the input (cached, read by the console) into a counting sink on the PC;
// SendObject streams it from the PC into the output file on the console's side. Each figure is
// printed beside its anchor measured in the same run: raw loopback TCP with 0x8000-byte writes,
// and a plain file-to-socket-to-file copy.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "IpDevice.h"
#include "MtpIpDeviceImpl.h"
#include "SimConsole.h"
#include "XpFile.h"

namespace {

// 32768 bytes, both the largest write and the size of the reader's buffer in SocketCopy.
constexpr std::size_t kChunk = 0x8000;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Megabytes are decimal: 1 GiB in 2 seconds is 1073741824 / 1e6 / 2, about 537 MB/s.
double MegabytesPerSecond(std::uint64_t bytes, double seconds) { return bytes / 1e6 / seconds; }

// Discards the data and counts it, so the GetObject figure contains no disk writes on the PC's
// side.
class CountingSink : public IXpStream {
 public:
  std::int64_t GetSize() override { return static_cast<std::int64_t>(count); }
  XpResult Write(const void*, std::uint64_t n, std::uint64_t* written) override {
    count += n;
    *written = n;
    return 0;
  }
  std::uint64_t count = 0;
};

// A connected loopback pair: {client, server}.
bool SocketPair(int fds[2]) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so bind picks a free one; getsockname reads it back into the address
  // that connect uses below.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) || ::listen(listener, 1) ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length)) {
    return false;
  }
  fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection into the listen backlog, so one thread can connect first
  // and accept afterwards without blocking itself.
  if (::connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address)) return false;
  fds[1] = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return fds[1] >= 0;
}

// Bytes from `produce` through a loopback socket into `consume`, in 0x8000-byte writes.
template <typename Produce, typename Consume>
double SocketCopy(std::uint64_t total, Produce produce, Consume consume) {
  int fds[2];
  if (!SocketPair(fds)) return 0;
  const auto start = std::chrono::steady_clock::now();
  // Reading needs its own thread: with nobody draining the socket, write would block as soon as
  // the socket buffers were full.
  std::thread reader([&] {
    std::vector<char> buffer(kChunk);
    ssize_t n;
    while ((n = ::read(fds[1], buffer.data(), buffer.size())) > 0) consume(buffer.data(), static_cast<std::size_t>(n));
  });
  std::vector<char> buffer(kChunk);
  for (std::uint64_t sent = 0; sent < total;) {
    // The last request is cut to what remains: for a total of 100000 there are three of 32768 and
    // one of 1696. A producer that returns 0 ends the copy early.
    const std::size_t n =
        produce(sent, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - sent)));
    if (n == 0) break;
    // write may take less than it was offered, so the rest is sent from where it stopped.
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(fds[0], buffer.data() + done, n - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    sent += n;
  }
  ::shutdown(fds[0], SHUT_WR);
  // The shutdown above makes the reader's read return 0 once all data is drained; without it this
  // join would wait forever. Joining before the clock is read counts the consumer's work too.
  reader.join();
  const double seconds = Seconds(start);
  ::close(fds[0]);
  ::close(fds[1]);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <input file> [<output file>]\n", argv[0]);
    return 2;
  }
  const std::string input = argv[1];
  // This file is truncated for each of the two copies and deleted at the end, so it must be
  // neither the input nor anything worth keeping.
  const std::string output = argc > 2 ? argv[2] : input + ".received";
  const int in = ::open(input.c_str(), O_RDONLY);
  struct stat info {};
  if (in < 0 || ::fstat(in, &info) != 0) {
    std::fprintf(stderr, "cannot read %s\n", input.c_str());
    return 1;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // pread leaves the descriptor's position alone, so every pass can start at offset 0 without a
  // seek. An error and the end of the file both give 0.
  auto readInput = [in](std::uint64_t offset, void* buffer, std::size_t count) {
    const ssize_t n = ::pread(in, buffer, count, static_cast<off_t>(offset));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  };
  // Warm the page cache so that both sides read memory.
  {
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = 0; at < size; at += buffer.size()) readInput(at, buffer.data(), buffer.size());
  }

  // Anchor 1: raw loopback TCP, 0x8000-byte writes from memory into a discarding reader.
  std::vector<char> block(kChunk, 'x');
  const double rawSeconds = SocketCopy(
      size,
      [&](std::uint64_t, char* buffer, std::size_t n) {
        std::memcpy(buffer, block.data(), n);
        return n;
      },
      [](const char*, std::size_t) {});
  const double raw = MegabytesPerSecond(size, rawSeconds);

  IpDeviceRegistryInitialize();
  qlnsim::SimConsole::Options options;
  options.checkGuid = false;
  qlnsim::SimConsole console(options);
  qlnsim::SimConsole::Object object;
  object.size = size;
  // The console reads the object through this callback, so the input descriptor must stay open
  // until the console has stopped.
  object.source = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    return readInput(offset, buffer, count);
  };
  console.AddObject(1, object);
  MtpIpDeviceImpl device(console.Address(), console.Port(), u"bench", u"00112233-4455-6677-8899-aabbccddeeff");
  if (device.Initialize() || device.Connect() || device.OpenSession()) {
    std::fprintf(stderr, "cannot connect to the simulated console\n");
    return 1;
  }

  CountingSink sink;
  // Started after the session is open, so connecting is not part of the figure.
  auto start = std::chrono::steady_clock::now();
  const XpResult got = device.GetObject(&sink, 1, nullptr, size);
  // Worked out from the bytes that arrived, not from the file's size, so a transfer that breaks
  // off is not credited with the rest.
  const double getObject = MegabytesPerSecond(sink.count, Seconds(start));
  // The ratio is the engine's rate over the anchor's: 1500 MB/s against 2000 MB/s prints 0.75.
  std::printf(
      "GetObject  %10.0f MB/s (result %04X, %llu bytes)   raw loopback TCP, 0x8000-byte writes: %.0f MB/s"
      " (ratio %.2f)\n",
      getObject, got, static_cast<unsigned long long>(sink.count), raw, getObject / raw);

  // Anchor 2: plain file -> socket -> file.
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const double plainSeconds = SocketCopy(
      size, [&](std::uint64_t offset, char* buffer, std::size_t n) { return readInput(offset, buffer, n); },
      [out](const char* data, std::size_t n) { (void)!::write(out, data, n); });
  ::close(out);
  const double plain = MegabytesPerSecond(size, plainSeconds);

  // Truncated again, so SendObject starts from an empty file just as the plain copy did.
  out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  console.SetReceiveSink([out](const std::uint8_t* data, std::size_t n) { (void)!::write(out, data, n); });
  XpFile file(XpNarrowToWide(XpStringA(input.c_str())));
  file.Open(XP_FILE_READ, 0);
  XpFileStreamReader reader;
  reader.Attach(&file, 0);
  start = std::chrono::steady_clock::now();
  const XpResult sent = device.SendObject(&reader, nullptr);
  // This rate assumes that the whole file was sent, so it means something only when the result
  // printed beside it is 0000.
  const double sendObject = MegabytesPerSecond(size, Seconds(start));
  ::close(out);
  std::printf("SendObject %10.0f MB/s (result %04X)   plain file-to-socket-to-file copy: %.0f MB/s (ratio %.2f)\n",
              sendObject, sent, plain, sendObject / plain);
  file.Close();
  device.Disconnect();
  // Stopped before the input is closed, because its object source still reads from that
  // descriptor.
  console.Stop();
  IpDeviceRegistryTerminate();
  ::close(in);
  ::unlink(output.c_str());
  // The exit code is 0 only if both transfers returned 0; slow figures do not change it.
  return got || sent ? 1 : 0;
}
