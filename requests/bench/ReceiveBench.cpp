// Receives one object from the simulated console over loopback MTP/IP into a PC folder, and in the
// same run copies a file of the same size through a loopback socket into another file (the
// anchor). Prints both in MB/s. Usage: receive_bench <folder> [MiB, default 1024]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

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

double PlainCopy(const std::string& folder, std::uint64_t size) {
  const std::string source = folder + "/plain-source.bin";
  const std::string target = folder + "/plain-target.bin";
  std::vector<char> buffer(1 << 20);
  {
    const int out = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::uint64_t done = 0; done < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
      for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(qlnsim::PatternByte(done + i));
      if (write(out, buffer.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
      done += n;
    }
    // The source's own write-back must not slow the timed copy down.
    fsync(out);
    close(out);
  }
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
    const int in = open(source.c_str(), O_RDONLY);
    std::vector<char> chunk(1 << 20);
    for (ssize_t n; (n = read(in, chunk.data(), chunk.size())) > 0;) {
      for (ssize_t sent = 0; sent < n;) sent += std::max<ssize_t>(0, write(socketFd, chunk.data() + sent, n - sent));
    }
    close(in);
    close(socketFd);
  });
  const int connection = accept(listener, nullptr, nullptr);
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (ssize_t n; (n = read(connection, buffer.data(), buffer.size())) > 0;) {
    if (write(out, buffer.data(), n) != n) std::exit(1);
  }
  close(out);
  sender.join();
  const double seconds = Seconds(start);
  close(connection);
  close(listener);
  std::filesystem::remove(source);
  std::filesystem::remove(target);
  return size / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [MiB]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  const double plain = PlainCopy(folder, size);
  // Both start with nothing of the other waiting to be written back.
  ::sync();
  const double ours = OurReceive(folder, size);
  std::filesystem::remove_all(folder + "/ours");
  std::printf("receive over MTP/IP: %.1f MB/s\nplain socket copy:   %.1f MB/s\nratio: %.2f (goal >= 0.70)\n", ours,
              plain, ours / plain);
  return 0;
}
