#include "InstallerPlatform.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "DownloaderTestSupport.h"
#include "FakeNotificationServer.h"

namespace {

TEST(InstallerPlatformTest, AnInstallerRunsOnlyWhereAnEnabledHandlerTakesEveryPeProgram) {
  struct Case {
    const char* entry;  // one handler's file, or none
    bool runs;
  };
  const Case cases[] = {
      {nullptr, false},
      {BinfmtFolder::kPeHandler, true},
      {"disabled\ninterpreter /bin/sh\nflags: \noffset 0\nmagic 4d5a\n", false},
      // The interpreter must be there, unless the kernel opened it when the handler was registered.
      {"enabled\ninterpreter /nonexistent/wine\nflags: \noffset 0\nmagic 4d5a\n", false},
      {"enabled\ninterpreter /nonexistent/wine\nflags: F\noffset 0\nmagic 4d5a\n", true},
      // Fewer bytes than "MZ" still take every PE program; more need bytes no PE program promises.
      {"enabled\ninterpreter /bin/sh\nflags: \noffset 0\nmagic 4d\n", true},
      {"enabled\ninterpreter /bin/sh\nflags: \noffset 0\nmagic 4d5a90\n", false},
      {"enabled\ninterpreter /bin/sh\nflags: \noffset 0\nmagic 4d5a90\nmask ffff00\n", true},
      {"enabled\ninterpreter /bin/sh\nflags: \noffset 0\nmagic 6d7a\nmask dfdf\n", true},  // "mz" in any case
      {"enabled\ninterpreter /bin/sh\nflags: \noffset 2\nmagic 4d5a\n", false},
      {"enabled\ninterpreter /bin/sh\nflags: \noffset 0\nmagic 7f454c46\n", false},  // ELF, as qemu registers
      {"enabled\ninterpreter /bin/sh\nflags: \noffset 0\nmagic 4d5\n", false},
      // By name: the installer is saved as "QLNSetup.exe", and the kernel compares exactly.
      {"enabled\ninterpreter /bin/sh\nflags: \nextension .exe\n", true},
      {"enabled\ninterpreter /bin/sh\nflags: \nextension .EXE\n", false},
      {"enabled\ninterpreter /bin/sh\nflags: \nextension .msi\n", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    BinfmtFolder folder;
    if (cases[i].entry) folder.Write("handler", cases[i].entry);
    EXPECT_EQ(DownloaderCanRunInstaller(u"QLNSetup.exe", folder.path()), cases[i].runs) << i;
  }
  // Handlers switched off as a whole, or binfmt_misc not mounted at all.
  BinfmtFolder off;
  off.Write("status", "disabled\n");
  off.Write("wine", BinfmtFolder::kPeHandler);
  EXPECT_FALSE(DownloaderCanRunInstaller(u"QLNSetup.exe", off.path()));
  EXPECT_FALSE(DownloaderCanRunInstaller(u"QLNSetup.exe", off.path() + "/missing"));
}

TEST(InstallerPlatformTest, TheFolderAskedIsTheTestsThenTheNamedOneThenTheKernels) {
  unsetenv(kBinfmtFolderVariable);
  EXPECT_EQ(DownloaderBinfmtFolder(), kBinfmtFolder);
  setenv(kBinfmtFolderVariable, "relative/folder", 1);
  EXPECT_EQ(DownloaderBinfmtFolder(), kBinfmtFolder);
  setenv(kBinfmtFolderVariable, "/srv/binfmt", 1);
  EXPECT_EQ(DownloaderBinfmtFolder(), "/srv/binfmt");
  DownloaderSetBinfmtFolderForTesting("/test/binfmt");
  EXPECT_EQ(DownloaderBinfmtFolder(), "/test/binfmt");
  DownloaderSetBinfmtFolderForTesting("");
  unsetenv(kBinfmtFolderVariable);
}

// NetworkManager's two properties on a bus of the test's own, named as the system bus.
class FakeNetworkManager {
 public:
  FakeNetworkManager(const std::string& address, std::uint32_t connectivity, std::uint32_t state)
      : connectivity_(connectivity), state_(state) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Connectivity", "u", &FakeNetworkManager::OnConnectivity, 0, 0),
        SD_BUS_PROPERTY("State", "u", &FakeNetworkManager::OnState, 0, 0), SD_BUS_VTABLE_END};
    started_ = sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
               sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0 &&
               sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/NetworkManager",
                                        "org.freedesktop.NetworkManager", vtable, this) >= 0 &&
               sd_bus_request_name(bus_, "org.freedesktop.NetworkManager", 0) >= 0;
    if (started_)
      thread_ = std::thread([this] {
        while (!stop_) {
          if (sd_bus_process(bus_, nullptr) > 0) continue;
          sd_bus_wait(bus_, 20000);
        }
      });
  }
  ~FakeNetworkManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool started() const { return started_; }

 private:
  static int OnConnectivity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                            sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<FakeNetworkManager*>(self)->connectivity_);
  }
  static int OnState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<FakeNetworkManager*>(self)->state_);
  }

  std::uint32_t connectivity_;
  std::uint32_t state_;
  sd_bus* bus_ = nullptr;
  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(InstallerPlatformTest, NetworkManagerIsAskedWhenItRuns) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.running());
  const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  // Nobody owns the name: the caller falls back to its own test.
  EXPECT_EQ(DownloaderAskNetworkManager(), -1);
  const struct {
    std::uint32_t connectivity;
    std::uint32_t state;
    int answer;
  } cases[] = {
      {4, 70, 1},  // full
      {1, 20, 0},  // none, disconnected
      {2, 70, 0},  // behind a portal
      {3, 60, 0},  // limited
      {0, 70, 1},  // connectivity not checked, globally connected
      {0, 50, 0},  // not checked, local only
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    FakeNetworkManager manager(bus.address(), cases[i].connectivity, cases[i].state);
    ASSERT_TRUE(manager.started()) << i;
    EXPECT_EQ(DownloaderAskNetworkManager(), cases[i].answer) << i;
  }
  if (saved.empty()) unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  else setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
}

TEST(InstallerPlatformTest, ASystemBusThatStopsAnsweringCountsAsNoNetworkManagerInsteadOfHoldingTheCaller) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.running());
  FakeNetworkManager manager(bus.address(), 4, 70);
  ASSERT_TRUE(manager.started());
  const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  ASSERT_TRUE(bus.Pause());
  auto answered = std::async(std::launch::async, [] { return DownloaderAskNetworkManager(); });
  // Far more than the calls' own bound, far less than sd-bus's wait for a connection's set-up.
  const bool inTime = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  bus.Resume();
  const int answer = answered.get();
  if (saved.empty()) unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  else setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_TRUE(inTime);
  EXPECT_EQ(answer, -1);
}

}  // namespace
