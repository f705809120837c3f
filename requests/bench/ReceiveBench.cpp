// Receives one object from the simulated console over loopback MTP/IP into a PC folder, and in the
// same run sends the same bytes from the same source through a loopback socket into another file
// (the anchor), several times interleaved. Prints every run's figures, then the medians in MB/s with
// their spread; exits 1 when the ratio misses its goal. Both sides write a new file, so the figures
// move with how fast the system takes new pages into its page cache (and writes them back), which
// varies from run to run. Usage: receive_bench <folder> [MiB, default 1024] [runs, default 5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "FakeRequestServices.h"
#include "IpDevice.h"
#include "LoopbackConsole.h"
#include "MtpManager.h"
#include "SimConsole.h"
#include "ZovMtpDevice.h"
#include "ZovTaskEventGetTreatObject.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double OurReceive(const std::string& folder, std::uint64_t size) {
  qlnsim::SimConsole console(LoopbackConsoleOptions());
  console.AddTreeObject(1, 0, u"object.bin", false, size);
  console.SetTreatRequest(300, 1, 1);
  FakeRequestServices services(folder);
  services.elementPaths[300] = folder + "/ours";
  IpDeviceRegistryTerminate();
  if (MtpManagerInitialize() != 0 ||
      MtpManagerOpenIpDevice(console.Address(), console.Port(), kLoopbackDeviceId, kLoopbackHostGuid) ||
      MtpManagerConnectDevice(kLoopbackDeviceId)) {
    std::fprintf(stderr, "cannot connect to the simulated console\n");
    std::exit(1);
  }
  NoDeviceServices deviceServices;
  const auto start = std::chrono::steady_clock::now();
  ZovTaskEventGetTreatObject task(0xC122, 1, &services);
  task.SetDevice(XpSharedPtr<IZovMtpDevice>(new ZovMtpDevice(kLoopbackDeviceId, &deviceServices)));
  task.Run(nullptr);
  const double seconds = Seconds(start);
  if (task.GetResponseCode() != 0x2001 || std::filesystem::file_size(folder + "/ours/object.bin") != size) {
    std::fprintf(stderr, "the receive failed: 0x%x\n", task.GetResponseCode());
    std::exit(1);
  }
  MtpManagerCloseCurrentDevice();
  MtpManagerCloseDeviceById(kLoopbackDeviceId);
  MtpManagerTerminate();
  console.Stop();
  return size / seconds / 1e6;
}

// The anchor: the same bytes, made by the same source in the same blocks, through one loopback
// socket into a file of the same folder.
double PlainCopy(const std::string& folder, std::uint64_t size) {
  const std::string target = folder + "/plain-target.bin";
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    const int socketFd = socket(AF_INET, SOCK_STREAM, 0);
    connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const qlnsim::Source source = qlnsim::PatternSource();
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::uint64_t done = 0; done < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
      source(done, chunk.data(), n);
      for (std::size_t sent = 0; sent < n;) {
        const ssize_t wrote = write(socketFd, chunk.data() + sent, n - sent);
        if (wrote <= 0) std::exit(1);
        sent += static_cast<std::size_t>(wrote);
      }
      done += n;
    }
    close(socketFd);
  });
  const int connection = accept(listener, nullptr, nullptr);
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; (n = read(connection, buffer.data(), buffer.size())) > 0;) {
    if (write(out, buffer.data(), n) != n) std::exit(1);
  }
  close(out);
  sender.join();
  const double seconds = Seconds(start);
  close(connection);
  close(listener);
  if (std::filesystem::file_size(target) != size) std::exit(1);
  std::filesystem::remove(target);
  return size / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: %s <folder> [MiB, default 1024] [runs, default 5]\n", argv[0]);
    return argc < 2 ? 2 : 0;
  }
  const std::string folder = argv[1];
  const std::uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
  std::vector<double> ours, plain, ratios;
  // Interleaved, the order swapping each run; each starts with nothing of the other left to write back.
  for (int run = 0; run < runs; ++run) {
    double our = 0, anchor = 0;
    for (int side = 0; side < 2; ++side) {
      ::sync();
      if ((side == 0) == (run % 2 == 0)) {
        our = OurReceive(folder, size);
        std::filesystem::remove_all(folder + "/ours");
      } else {
        anchor = PlainCopy(folder, size);
      }
    }
    ours.push_back(our);
    plain.push_back(anchor);
    ratios.push_back(our / anchor);
    std::printf("run %d: receive %.1f MB/s, plain %.1f MB/s, ratio %.2f\n", run + 1, our, anchor, our / anchor);
    std::fflush(stdout);
  }
  std::printf("%d interleaved runs of %llu MiB, medians (min-max)\n", runs,
              static_cast<unsigned long long>(size >> 20));
  std::printf("receive over MTP/IP: %s MB/s\n", BenchSpread(ours, "%.1f").c_str());
  std::printf("plain socket copy:   %s MB/s\n", BenchSpread(plain, "%.1f").c_str());
  std::printf("ratio: %s (goal >= 0.70)\n", BenchSpread(ratios, "%.2f").c_str());
  // As every benchmark: 0 goal met, 1 goal missed, 2 nothing measured.
  return BenchMedian(ratios) >= 0.70 ? 0 : 1;
}
