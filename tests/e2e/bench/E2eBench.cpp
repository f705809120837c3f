// The console session's figures on a generated library, against the real core:
//   e2e_bench [items] [copy MiB]
// time from CONNECT to the end of the information exchange, the median browse page of 50, and
// MB/s of both copy directions beside a plain loopback TCP copy measured in the same run, and the
// same copies with the console on the in-memory USB bus.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "E2eUsb.h"
#include "E2eWorld.h"
#include "RequestTestUtil.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// MB/s of `bytes` sent over one loopback TCP connection.
double LoopbackRate(std::uint64_t bytes) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(listener);
    return 0;
  }
  std::thread reader([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(1 << 16);
    while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const auto start = Clock::now();
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::vector<char> block(1 << 16, 'x');
    for (std::uint64_t sent = 0; sent < bytes;) {
      const ssize_t n = send(fd, block.data(), std::min<std::uint64_t>(block.size(), bytes - sent), 0);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
  }
  close(fd);
  reader.join();
  close(listener);
  return static_cast<double>(bytes) / 1e6 / Seconds(start);
}

constexpr char kAccount[] = "0a1b2c3d4e5f6071";

struct Rates {
  double toConsole = 0;
  double toPc = 0;
};

// MB/s of the copy of big.mp4 to the console and of `copyBytes` from it into the photo folder;
// 0 for a copy that failed.
Rates CopyRates(ConsoleSide& side, const Library& library, std::uint64_t copyBytes) {
  Rates rates;
  std::uint32_t request = 0;
  auto report = side.Request(0xC10F, {}, Words().U32(3).Text("big.mp4").bytes, &request);
  std::uint32_t big = 0;
  for (const DocElement& element : ParseMetadataDocument(Document(side.Script().Received(request)))) {
    if (element.attributes.count("ohfi")) big = static_cast<std::uint32_t>(std::stoul(element.attributes.at("ohfi")));
  }
  side.Responder().SetReceiveSink([](const std::uint8_t*, std::size_t) {});
  auto start = Clock::now();
  report = side.Request(0xC107, {big, 0x77}, {}, nullptr, 600000);
  if (report.size() >= 2 && report[1] == 0x2001) {
    rates.toConsole = static_cast<double>(fs::file_size(library.big)) / 1e6 / Seconds(start);
  }
  side.Responder().SetReceiveSink(nullptr);
  static std::uint32_t next = 0x500;
  const std::uint32_t handle = next++;
  side.Responder().AddTreeObject(
      handle, 0, u"BENCH" + std::u16string(1, static_cast<char16_t>(u'A' + handle % 26)) + u".JPG", false, copyBytes);
  side.Responder().SetTreatRequest(2, 0, handle);
  start = Clock::now();
  report = side.Request(0xC122, {}, {}, nullptr, 600000);
  if (report.size() >= 2 && report[1] == 0x2001) rates.toPc = static_cast<double>(copyBytes) / 1e6 / Seconds(start);
  return rates;
}

// The same copies with the console on the in-memory USB bus, after the network session's core
// has gone: a core of its own on the same folders.
Rates UsbCopyRates(const Folders& folders, const Library& library, std::uint64_t copyBytes) {
  UsbConsoleWorld usb(folders);
  Core core(false);
  if (!core.WaitReady(600000)) return {};
  usb.Plug(core);
  if (!core.WaitState("ConnectedByUSB", 60000) || !WaitRegistered(folders, library.big, 600000) ||
      !SetAccount(usb.Side(), kAccount)) {
    std::fprintf(stderr, "e2e_bench: the USB session failed (%s)\n", core.StateName().c_str());
    return {};
  }
  return CopyRates(usb.Side(), library, copyBytes);
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::uint64_t copyBytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200) << 20;
  if (!EnterBenchNetwork("e2e_bench")) return 1;
  Folders folders("bench");
  Library library;
  const std::string made = MakeLibrary(folders, items, copyBytes, &library);
  if (!made.empty()) {
    std::fprintf(stderr, "e2e_bench: %s\n", made.c_str());
    return 1;
  }
  auto core = std::make_unique<Core>();
  if (!core->WaitReady(120000)) return 1;
  qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
  ConsoleSide side(console.Responder());
  const qlnsim::Reply found = qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(console.Identity()), 3000);
  if (!found.received || found.headers.count("host-id") == 0 ||
      console.Register(kWirelessPort, found.headers.at("host-id"), [&] { return core->Events().WaitPin(30000); })
              .registerCode != 200) {
    std::fprintf(stderr, "e2e_bench: registration failed\n");
    return 1;
  }
  console.Client().Close();
  const auto connectStart = Clock::now();
  // Timed to the moment the host status came in, not to when a waiter noticed it.
  Clock::time_point exchangeEnd;
  if (console.Connect(kWirelessPort) != 210 || !console.Standby() || !side.WaitFirstHostStatus(60000, &exchangeEnd)) {
    std::fprintf(stderr, "e2e_bench: the connection failed\n");
    return 1;
  }
  const double exchange = std::chrono::duration<double>(exchangeEnd - connectStart).count();
  // A request now and then keeps the PC from ending an idle session while its scan runs.
  const auto registered = [&](const fs::path& file) {
    for (int round = 0; round < 60; ++round) {
      if (WaitRegistered(folders, file, 10000)) return true;
      side.Request(0xC104, {1, 0});
    }
    return false;
  };
  if (!registered(library.many / "track000.mp3") || !registered(library.big)) {
    std::fprintf(stderr, "e2e_bench: the folder scan did not end\n");
    return 1;
  }
  // The handle of Music/Many, then its pages of 50.
  std::uint32_t request = 0;
  auto report = side.Request(0xC10F, {}, Words().U32(1).Text("Many").bytes, &request);
  if (report.size() != 2 || report[1] != 0x2001) {
    std::fprintf(stderr, "e2e_bench: the folder's handle was refused (%s)\n", core->StateName().c_str());
    return 1;
  }
  std::uint32_t many = 0;
  for (const DocElement& element : ParseMetadataDocument(Document(side.Script().Received(request)))) {
    if (element.attributes.count("ohfi")) many = static_cast<std::uint32_t>(std::stoul(element.attributes.at("ohfi")));
  }
  std::vector<double> pages;
  for (int first = 0; first < items && pages.size() < 200; first += 50) {
    const auto start = Clock::now();
    Clock::time_point reported;
    report =
        side.Request(0xC105, {}, Words().U32(many).U32(0).U32(static_cast<std::uint32_t>(first)).U32(50).U32(0).bytes,
                     nullptr, 20000, &reported);
    if (report.size() != 2 || report[1] != 0x2001) break;
    pages.push_back(std::chrono::duration<double, std::milli>(reported - start).count());
  }
  std::sort(pages.begin(), pages.end());
  // The account first: the video root's objects are the account's to see.
  if (!SetAccount(side, kAccount)) std::fprintf(stderr, "e2e_bench: the account was refused\n");
  const Rates network = CopyRates(side, library, copyBytes);
  core.reset();
  const Rates usb = UsbCopyRates(folders, library, copyBytes);
  const double loopback = LoopbackRate(copyBytes);

  std::printf("library: %d items, copies of %llu MiB\n", items, static_cast<unsigned long long>(copyBytes >> 20));
  std::printf("CONNECT to end of information exchange: %.1f ms\n", exchange * 1000);
  std::printf("browse page of 50: median %.2f ms over %zu pages\n", pages.empty() ? 0 : pages[pages.size() / 2],
              pages.size());
  std::printf("copy PC -> console: %.1f MB/s, console -> PC: %.1f MB/s, loopback TCP: %.1f MB/s\n", network.toConsole,
              network.toPc, loopback);
  std::printf("copy over the in-memory USB bus: PC -> console: %.1f MB/s, console -> PC: %.1f MB/s\n", usb.toConsole,
              usb.toPc);
  return 0;
}
