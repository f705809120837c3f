// Throughput of a console's copy from the PC: the send-object request over loopback MTP/IP to the
// simulated console, which only counts the bytes.
//   send_object_bench <input file, e.g. 512 MiB> [runs, default 5]
// The file is read once first so that it comes from the page cache. Each run times a send beside
// a raw loopback TCP copy of the same size (0x8000-byte writes from memory), the order swapping from
// one run to the next; every run's figures are printed, then the medians with their spread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "FakeElements.h"
#include "IZovApplication.h"
#include "MtpManager.h"
#include "SimConsole.h"
#include "SimConsoleRequests.h"
#include "XpTextConv.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovMtpDevice.h"
#include "ZovSendObjectTasks.h"

namespace {

// Size of both the writes and the reads of the raw copy.
constexpr std::size_t kChunk = 0x8000;
// The handle the task asks for; the lookups below must recognise the same value.
constexpr std::uint32_t kObject = 300;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The one file the console copies, as the commands and the device see it.
class BenchApplication : public IZovApplication, public IZovBrowserCore, public IZovMtpDeviceServices {
 public:
  // The application is registered before the executor starts, so a command finds it from the first
  // moment. The destructor undoes the two steps in reverse.
  explicit BenchApplication(const XpString& path) : file_(MakeFile(path)), path_(path) {
    ZovSetApplication(this);
    executor_.Start();
  }
  ~BenchApplication() override {
    executor_.Terminate();
    ZovSetApplication(nullptr);
  }
  ZovCommandExecutor& GetCommandExecutor() override { return executor_; }
  IZovBrowserCore& GetBrowserCore() override { return *this; }
  ZovConfiguration& GetConfiguration() override { return configuration_; }
  const IZofCapabilityInformation& GetCapabilityInformation() override { return caps_; }
  void JoinLogTruncationThread() override {}
  IZofDBAccessor* GetDBAccessor() override { return nullptr; }
  ZovMetadataRetriever* GetMetadataRetriever() override { return nullptr; }
  XpResult OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>&, bool*) override { return XP_E_NOTIMPL; }
  void ClearCache() override {}
  XpResult RegisterAccountFolders() override { return XP_S_OK; }
  XpResult EnumElements(ZofDBElementList&, std::uint32_t, bool, IZofAborter*,
                        const std::vector<std::int32_t>&) override {
    return XP_E_NOTIMPL;
  }
  XpResult GetNumOfElements(std::uint32_t, bool, std::int32_t*, IZofAborter*,
                            const std::vector<std::int32_t>&) override {
    return XP_E_NOTIMPL;
  }
  XpResult GetElementByPath(const XpString&, bool, XpSharedPtr<IZofDBElement>&) override { return XP_E_NOTIMPL; }
  // Another handle also returns success but leaves the element as it was. ZovLookUpTaskElement
  // treats success with a null element as an invalid object.
  XpResult GetElementByHandle(std::uint32_t handle, bool, XpSharedPtr<IZofDBElement>& element) override {
    if (handle == kObject) element = file_;
    return XP_S_OK;
  }
  XpResult GetObjectStatus(std::uint32_t, const XpString&, std::uint32_t*, std::uint32_t*) override {
    return XP_E_NOTIMPL;
  }
  // The device's own lookup. The type and path are filled in for whatever handle is asked, so only
  // the found flag tells whether they apply.
  XpResult GetElementByHandle(std::uint32_t handle, Element* element, bool* found) override {
    *found = handle == kObject;
    element->objectType = 0x10000400;
    element->path = path_;
    return XP_S_OK;
  }
  // Reports empty metadata as found for every path, without opening the file.
  XpResult GetMetadataByPath(const XpString&, FormatMetadata* metadata, bool* found) override {
    *metadata = FormatMetadata();
    *found = true;
    return XP_S_OK;
  }
  XpString GetAppFolder() override { return XpString(u"/nonexistent/APP"); }
  XpString GetQgameFolder() override { return XpString(u"/nonexistent/QGAME"); }
  XpString GetQsavedataFolder() override { return XpString(u"/nonexistent/QSAVEDATA"); }
  bool IsVolumeAvailable(const XpString&) override { return true; }
  bool IsSuspending() override { return false; }

 private:
  // Static because it runs in the initializer list, before the other members exist. The raw
  // pointer is kept for the chained setters, and the shared pointer then takes ownership of the
  // element.
  static XpSharedPtr<IZofDBElement> MakeFile(const XpString& path) {
    // The type must stay equal to the one GetElementByHandle gives the device, so that both views
    // of the file agree.
    auto* file = new FakeElement(kObject, 0x10000400);
    file->Path(path.ToStd().c_str(), 0).Title(XpPathGetFileName(path).ToStd().c_str());
    return XpSharedPtr<IZofDBElement>(file);
  }
  class NoCapabilities : public IZofCapabilityInformation {
   public:
    bool HasFeature(std::uint32_t) const override { return false; }
    bool HasTripleWithFirst(std::uint32_t) const override { return false; }
    bool HasPairWithFirst(std::uint32_t) const override { return false; }
    bool HasExtendedFeature(std::uint32_t) const override { return false; }
  };
  XpSharedPtr<IZofDBElement> file_;
  XpString path_;
  ZovConfiguration configuration_;
  NoCapabilities caps_;
  // Declared last and therefore destroyed first, while the members above it still exist.
  ZovCommandExecutor executor_;
};

// Raw loopback TCP: `total` bytes in 0x8000-byte writes from memory into a discarding reader.
double RawLoopback(std::uint64_t total) {
  // The address is zeroed, so port 0 lets the system choose a free one, and getsockname reads back
  // the port that the client must connect to. A failure during setup returns 0, which main turns
  // into a ratio of 0.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) || ::listen(listener, 1) ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length)) {
    return 0;
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Connecting before accepting works on one thread because the system completes a loopback
  // connection in the listen queue.
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address)) return 0;
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  // Started once the connection stands, so setup time is left out of the raw figure.
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([server] {
    std::vector<char> buffer(kChunk);
    // Ends when read returns 0, which happens after the sending side has been shut down and all
    // its data has been read.
    while (::read(server, buffer.data(), buffer.size()) > 0) {
    }
  });
  std::vector<char> block(kChunk, 'x');
  for (std::uint64_t sent = 0; sent < total;) {
    // The last write is cut to what is left: 100,000 bytes go out as three blocks of 32,768 and
    // one of 1,696.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - sent));
    const ssize_t written = ::write(client, block.data(), n);
    if (written <= 0) break;
    // Advances by what write accepted, which may be less than was asked for.
    sent += static_cast<std::uint64_t>(written);
  }
  ::shutdown(client, SHUT_WR);
  // Joining before the clock is read makes the time cover the arrival of the last byte, not just
  // its hand-over to the socket.
  reader.join();
  const double seconds = Seconds(start);
  ::close(client);
  ::close(server);
  return total / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <input file> [runs, default 5]\n", argv[0]);
    return 2;
  }
  const std::string input = argv[1];
  // Text that is not a number reads as 0 and is raised to one run, so the medians have at least
  // one value.
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  struct stat info {};
  if (::stat(input.c_str(), &info) != 0) {
    std::fprintf(stderr, "cannot read %s\n", input.c_str());
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  {
    // Into the page cache.
    FILE* file = std::fopen(input.c_str(), "rb");
    // The contents are thrown away; reading to the end is enough to bring the pages into memory.
    std::vector<char> buffer(1 << 20);
    while (file != nullptr && std::fread(buffer.data(), 1, buffer.size(), file) > 0) {
    }
    if (file != nullptr) std::fclose(file);
  }
  // A writable array and not a string constant, because mkdtemp replaces the X characters in place
  // with the name it creates.
  char home[] = "/tmp/qln-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", home, 1);

  const XpString deviceId(u"0123456789abcdef0123456789abcdef");
  MtpManagerInitialize();
  qlnsim::SimConsole::Options options;
  options.checkGuid = false;
  qlnsim::SimConsole console(options);
  qlnsim::RequestConsole requests(console);
  // Atomic so that the sink can add to it from a console thread while this one reads it.
  std::atomic<std::uint64_t> counted{0};
  console.SetReceiveSink([&counted](const std::uint8_t*, std::size_t n) { counted += n; });
  // Built after the configuration folder is set, since it contains the configuration object. The
  // device below keeps a pointer to it, so it has to outlive the device.
  BenchApplication application(XpStringFromUtf8StdString(input));
  if (MtpManagerOpenIpDevice(console.Address(), console.Port(), deviceId,
                             XpString(u"00112233-4455-6677-8899-aabbccddeeff")) != 0 ||
      MtpManagerConnectDevice(deviceId) != 0 || !console.WaitConnected(5000)) {
    std::fprintf(stderr, "cannot connect to the simulated console\n");
    return 1;
  }
  XpSharedPtr<IZovMtpDevice> device(new ZovMtpDevice(deviceId, &application));
  std::vector<double> ours, raws, ratios;
  bool complete = true;
  for (int run = 0; run < runs && complete; ++run) {
    double own = 0;
    double raw = 0;
    for (int side = 0; side < 2; ++side) {
      // In run 1 as printed the raw copy goes first, in run 2 the task does, and so on. Neither
      // side always gets the position after the other.
      if ((side == 0) == (run % 2 == 0)) {
        raw = RawLoopback(size);
        continue;
      }
      // The counter is shared by all runs, so each send starts it again from zero.
      counted = 0;
      // A new task for each send, while the device and its connection are reused; connecting is
      // therefore not part of the timing.
      ZovTaskEventSendObject task(0xC107, 1, kObject, 0x77);
      task.SetDevice(device);
      const auto start = std::chrono::steady_clock::now();
      const XpResult result = task.Run(nullptr);
      const double seconds = Seconds(start);
      // Based on the bytes that reached the console, not on the file's size, in units of 1,000,000
      // bytes.
      own = counted.load() / 1e6 / seconds;
      // A success code alone is not enough: the console must also have counted exactly the file's
      // size. A failed run still enters the figures, but it is the last one.
      if (result != XP_S_OK || counted.load() != size) {
        std::fprintf(stderr, "run %d: result %04X, %llu of %llu bytes\n", run + 1, result,
                     static_cast<unsigned long long>(counted.load()), static_cast<unsigned long long>(size));
        complete = false;
      }
    }
    ours.push_back(own);
    raws.push_back(raw);
    // A raw copy that could not be set up gives 0, and the test avoids dividing by it.
    ratios.push_back(raw > 0 ? own / raw : 0);
    std::printf("run %d: SendObject task %.0f MB/s, raw loopback TCP %.0f MB/s, ratio %.2f\n", run + 1, own, raw,
                ratios.back());
    std::fflush(stdout);
  }
  // Prints the runs really made, which are fewer than asked for after a failure. The size is
  // rounded down to whole MiB, while the speeds use decimal megabytes.
  std::printf("%zu run(s) of %llu MiB, medians (min-max)\n", ours.size(), static_cast<unsigned long long>(size >> 20));
  std::printf("SendObject task:                        %s MB/s\n", BenchSpread(ours, "%.0f").c_str());
  std::printf("raw loopback TCP, 0x8000-byte writes:   %s MB/s\n", BenchSpread(raws, "%.0f").c_str());
  std::printf("ratio:                                  %s\n", BenchSpread(ratios, "%.2f").c_str());
  // Drops main's reference to the device before its connection is closed; the tasks that shared it
  // are already gone with their loop scope.
  device = XpSharedPtr<IZovMtpDevice>();
  MtpManagerCloseCurrentDevice();
  MtpManagerCloseDeviceById(deviceId);
  MtpManagerTerminate();
  console.Stop();
  std::string cleanup = std::string("rm -rf '") + home + "'";
  (void)!std::system(cleanup.c_str());
  // The exit code tells only whether every send was complete; the ratio is printed but not judged.
  return complete ? 0 : 1;
}
