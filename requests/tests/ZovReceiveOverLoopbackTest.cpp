// Receives from the simulated console over loopback MTP/IP, with the PC side killed at seeded
// points in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <sstream>

#include "FakeRequestServices.h"
#include "IpDevice.h"
#include "LoopbackConsole.h"
#include "MtpManager.h"
#include "SimConsole.h"
#include "ZovMtpDevice.h"
#include "ZovSearchTasks.h"
#include "ZovTaskEventGetTreatObject.h"

namespace {

namespace fs = std::filesystem;
using qlnsim::SimConsole;

// The PC side: connects to the console and runs one receive request; the report's response.
std::uint32_t RunReceive(SimConsole& console, IZovRequestCoreServices& services, bool* connected) {
  *connected = false;
  // Each run uses the same device id, so the registry is emptied first and no entry of an earlier
  // run is left under it.
  IpDeviceRegistryTerminate();
  if (MtpManagerInitialize() != 0) return 0;
  if (MtpManagerOpenIpDevice(console.Address(), console.Port(), kLoopbackDeviceId, kLoopbackHostGuid) != 0 ||
      MtpManagerConnectDevice(kLoopbackDeviceId) != 0) {
    // A 0 returned from here is not an answer to the request; callers tell the two apart by
    // connected, which is still false.
    MtpManagerTerminate();
    return 0;
  }
  *connected = true;
  NoDeviceServices deviceServices;
  // The shared pointer below takes over this object. deviceServices is declared before it and so
  // outlives it.
  auto* device = new ZovMtpDevice(kLoopbackDeviceId, &deviceServices);
  std::uint32_t response = 0;
  {
    // The block ends the task, and with it the task's hold on the device, before the connection
    // underneath is closed.
    ZovTaskEventGetTreatObject task(0xC122, 9, &services);
    task.SetDevice(XpSharedPtr<IZovMtpDevice>(device));
    task.Run(nullptr);
    response = task.GetResponseCode();
  }
  MtpManagerCloseCurrentDevice();
  MtpManagerCloseDeviceById(kLoopbackDeviceId);
  MtpManagerTerminate();
  return response;
}

// A tree: folder name with files of the given sizes (pattern content, shifted by seed).
struct Tree {
  std::u16string name;
  // The index of a size decides the file's place: even ones go into the top folder, odd ones into
  // sub.
  std::vector<std::uint64_t> sizes;
};

// The offset counts through all files of a tree in a row, so a file's bytes depend on its place in
// the tree as well as on the seed.
std::uint8_t Byte(std::uint32_t seed, std::uint64_t offset) { return qlnsim::PatternByte(offset * 3 + seed); }

// Handle 1 is the top folder, 2 is sub and files start at 10. onByte may be empty; otherwise it
// gets offsets counted over the whole tree. For sizes 70000, 1 and 40000, the start of the third
// file is reported as 70001.
void ServeTree(SimConsole& console, const Tree& tree, std::uint32_t seed, std::function<void(std::uint64_t)> onByte) {
  console.AddTreeObject(1, 0, tree.name, true);
  const std::uint32_t sub = 2;
  console.AddTreeObject(sub, 1, u"sub", true);
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < tree.sizes.size(); ++i) {
    const std::uint64_t base = before;
    // The console calls this after the loop has moved on, so the seed, the base and the callback
    // are captured by value.
    auto source = [seed, base, onByte](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
      // Called before the buffer is filled, so a kill at this offset comes before the chunk is
      // handed over.
      if (onByte) onByte(base + offset);
      for (std::size_t k = 0; k < count; ++k) buffer[k] = Byte(seed, base + offset + k);
      return count;
    };
    console.AddTreeObject(10 + static_cast<std::uint32_t>(i), i % 2 ? sub : 1,
                          u"f" + std::u16string(1, u'0' + static_cast<char16_t>(i)) + u".bin", false, tree.sizes[i],
                          source);
    before += tree.sizes[i];
  }
}

// The same tree as files, for comparing.
std::map<std::string, std::string> ExpectedTree(const Tree& tree, std::uint32_t seed) {
  // The content "d" marks a folder, here and in WriteTree, so no file in these trees may consist
  // of that single letter.
  std::map<std::string, std::string> entries{{"sub", "d"}};
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < tree.sizes.size(); ++i) {
    std::string content(tree.sizes[i], '\0');
    for (std::uint64_t k = 0; k < tree.sizes[i]; ++k) content[k] = static_cast<char>(Byte(seed, before + k));
    // The names must match those of ServeTree, which makes one digit from the index; the two agree
    // for indexes 0 to 9.
    entries[std::string(i % 2 ? "sub/" : "") + "f" + std::to_string(i) + ".bin"] = content;
    before += tree.sizes[i];
  }
  return entries;
}

void WriteTree(const std::string& root, const std::map<std::string, std::string>& entries) {
  std::error_code error;
  fs::remove_all(root, error);
  fs::create_directories(root);
  // The map is sorted, so "sub" comes before "sub/x" and the folder exists when its file is
  // written.
  for (const auto& [path, content] : entries) {
    if (content == "d") {
      fs::create_directories(root + "/" + path);
    } else {
      WriteFileText(root + "/" + path, content);
    }
  }
}

// Kill points: a byte offset of the data, or a swap step.
struct KillPoint {
  std::uint32_t target;  // 10 tree, 14 saved data
  // False makes the child install without the exchange, which has steps of its own: 11 and 12 with
  // it, 1 to 3 without.
  bool exchange;
  int step;  // 0: at a byte offset
  std::uint64_t offset;
};

// Each round puts the old tree in place, forks a child that receives the new one, and kills it at
// one point. The parent then recovers as a restarted program would, and must find exactly one of
// the two trees with nothing beside it.
TEST(ReceiveOverLoopbackTest, AKilledBackupLeavesTheOldOrTheNewTreeExactly) {
  TempFolder temp;
  const Tree tree{u"TITLE", {70000, 1, 40000, 0, 90000}};
  // The sum of the five sizes: 70000 + 1 + 40000 + 0 + 90000. It has to change with them, or
  // offsets would miss part of the data.
  const std::uint64_t total = 200001;
  // Apart from the folder sub, the old tree shares no entry with the new one, so a mixture equals
  // neither.
  const auto oldTree = std::map<std::string, std::string>{{"keep.txt", "old"}, {"sub", "d"}, {"sub/x", "xx"}};
  const auto newTree = ExpectedTree(tree, 5);
  // The fixed seed gives the same kill points in each run, so a failing index can be repeated.
  std::mt19937 random(200);
  std::vector<KillPoint> points;
  // Every fork of a sanitized process copies its shadow memory: fewer points there, each kind kept.
#ifdef __SANITIZE_ADDRESS__
  constexpr int kPoints = 10;
#else
  constexpr int kPoints = 200;
#endif
  for (int i = 0; i < kPoints; ++i) {
    // The target alternates and the exchange flag changes after every second point, so four points
    // in a row cover all four pairs.
    KillPoint point{i % 2 ? 14u : 10u, (i / 2) % 2 == 0, 0, 0};
    // One kind in four is a kill at a swap step; the others fall at an offset in the data.
    const int kind = static_cast<int>(random() % 4);
    if (kind == 0) {
      const int steps = point.exchange ? 2 : 3;
      point.step = (point.exchange ? 11 : 1) + static_cast<int>(random() % steps);
    } else {
      point.offset = random() % total;
    }
    points.push_back(point);
  }
  int oldSeen = 0, newSeen = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const KillPoint& point = points[i];
    const std::string account = temp.Path() + (point.target == 10 ? "/Apps/APP/acct" : "/Apps/QSAVEDATA/acct");
    WriteTree(account + "/TITLE", oldTree);
    const std::string listFile = temp.Path() + "/listed.txt";
    // A list left by the last child would have its folders purged again in this round.
    fs::remove(listFile);
    // The console serves data while this thread waits for the child, hence the atomic. It stays 0
    // until the pid is known, and the source checks for that, because kill with pid 0 would signal
    // the whole process group of the test.
    std::atomic<pid_t> child{0};
    SimConsole console(LoopbackConsoleOptions());
    ServeTree(console, tree, 5, [&child, &point](std::uint64_t offset) {
      // The data source runs ahead of the PC by at most a packet.
      if (point.step == 0 && offset >= point.offset && child.load() > 0) kill(child.load(), SIGKILL);
    });
    console.SetTreatRequest(point.target, 1, 1);
    // The console is already listening in the parent, and the child reaches it over loopback. Only
    // the forking thread exists in the child, so its copy of the console serves nothing.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child that hangs is ended by SIGALRM after 30 seconds, so the parent's waitpid returns.
      alarm(30);
      FakeRequestServices services(temp.Path());
      services.accountId = "acct";
      services.tempListFile = listFile;
      // This switch and the hook below are set in the child only, so the parent's recovery runs
      // without them.
      ZovSetExchangeDisabledForTesting(!point.exchange);
      ZovSetInstallStepHookForTesting([&point](int step) {
        if (step == point.step) raise(SIGKILL);
      });
      bool connected = false;
      const std::uint32_t response = RunReceive(console, services, &connected);
      // _exit skips the destructors and exit handlers that the child has copied from the test
      // program.
      _exit(connected && response == 0x2001 ? 0 : 3);
    }
    child = pid;
    int status = 0;
    waitpid(pid, &status, 0);
    console.Stop();
    // What the restarted program does: held copies back, listed folders purged.
    ZovRecoverHeldCopies(XpStringFromUtf8StdString(account));
    // The child lists one folder on each line; a missing list simply has to read as no lines.
    std::istringstream listed(ReadFileText(listFile));
    for (std::string line; std::getline(listed, line);) fs::remove_all(line);
    const auto after = Snapshot(account + "/TITLE");
    const bool isOld = after == oldTree;
    const bool isNew = after == newTree;
    EXPECT_TRUE(isOld || isNew) << i << " step " << point.step << " offset " << point.offset;
    oldSeen += isOld;
    newSeen += isNew;
    // The account folder holds one entry more than the tree, TITLE itself: 4 for the old tree, 7
    // for the new.
    EXPECT_EQ(Snapshot(account).size(), after.size() + 1) << i << ": something besides the tree was left";
    // A killed child has no exit code. One whose point never came, such as an offset inside the
    // last chunk served, must have finished with 0x2001.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << i;
    }
  }
  // Both outcomes have to occur, or the points would have tested only one side of the swap.
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
}

TEST(ReceiveOverLoopbackTest, AConsoleThatVanishesLeavesNoFileUnderItsFinalName) {
  TempFolder temp;
  for (std::uint32_t target : {2u, 10u, 14u}) {
    SimConsole console(LoopbackConsoleOptions());
    ServeTree(console, Tree{u"TITLE", {50000, 60000}}, 1, nullptr);
    console.AddTreeObject(20, 0, u"photo.png", false, 100000);
    // Whatever object is asked for, 100000 bytes are announced and the connection drops at the
    // first chunk starting beyond 30000. The PC has then received a beginning and no end.
    console.SetHandler(0x1009, [](qlnsim::Session& session, const qlnsim::Operation& operation) {
      session.SendData(operation.transactionId, 100000,
                       [&session](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) -> std::size_t {
                         if (offset > 30000) {
                           session.Drop();
                           return 0;
                         }
                         std::memset(buffer, 1, count);
                         return count;
                       });
    });
    // Target 2 asks for the single photo, the other two for the folder tree.
    console.SetTreatRequest(target, 1, target == 2 ? 20 : 1);
    FakeRequestServices services(temp.Path());
    services.accountId = "acct";
    std::map<std::string, std::string> atUpdate;
    // The folder is captured at the moment of the update, because a later cleanup could hide a
    // partial copy that had been visible then.
    services.onUpdate = [&](const std::string& folder) { atUpdate = Snapshot(folder); };
    bool connected = false;
    const std::uint32_t response = RunReceive(console, services, &connected);
    // Without a connection the response would be 0 and no file would exist, so the checks below
    // would pass for nothing.
    ASSERT_TRUE(connected) << target;
    EXPECT_NE(response, 0x2001u) << target;
    EXPECT_FALSE(fs::exists(temp.Path() + "/Apps/APP/acct/TITLE")) << target;
    EXPECT_FALSE(fs::exists(temp.Path() + "/Apps/QSAVEDATA/acct/TITLE")) << target;
    EXPECT_FALSE(fs::exists(temp.Path() + "/Pictures/Tarq/_QLNTransferTemp")) << target;
    // The folder update saw nothing of the cut-off copy.
    for (const auto& [path, content] : atUpdate) {
      EXPECT_EQ(path.find("photo"), std::string::npos) << target << " " << path;
      EXPECT_EQ(path.find("TITLE"), std::string::npos) << target << " " << path;
    }
    console.Stop();
  }
}

TEST(ReceiveOverLoopbackTest, AConsoleAnsweringNotReadyGetsItsOwnCodeBack) {
  TempFolder temp;
  SimConsole console(LoopbackConsoleOptions());
  // The console refuses the read of the search condition itself, so the task has no text to search
  // for and must pass the refusal on.
  console.SetHandler(0x953D, [](qlnsim::Session& session, const qlnsim::Operation& operation) {
    session.Respond(0xA002, operation.transactionId);
  });
  IpDeviceRegistryTerminate();
  ASSERT_EQ(MtpManagerInitialize(), 0u);
  ASSERT_EQ(MtpManagerOpenIpDevice(console.Address(), console.Port(), kLoopbackDeviceId, kLoopbackHostGuid), 0u);
  ASSERT_EQ(MtpManagerConnectDevice(kLoopbackDeviceId), 0u);
  NoDeviceServices deviceServices;
  FakeRequestServices services(temp.Path());
  {
    // The task and its device go at the end of this block, before the connection is closed, as in
    // RunReceive.
    ZovTaskEventSearch task(0xC129, 4, &services);
    task.SetDevice(XpSharedPtr<IZovMtpDevice>(new ZovMtpDevice(kLoopbackDeviceId, &deviceServices)));
    task.Run(nullptr);
    EXPECT_EQ(task.GetResponseCode(), 0xA002u);
  }
  EXPECT_TRUE(services.searches.empty());
  MtpManagerCloseCurrentDevice();
  MtpManagerCloseDeviceById(kLoopbackDeviceId);
  MtpManagerTerminate();
  console.Stop();
}

}  // namespace
