// What a console and a user do more than once: a link lost and found again, save data backed up
// and restored whole, a rebuild asked for by a second QLN while a console is served.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "E2eWorld.h"
#include "IpDevice.h"
#include "MtpManager.h"
#include "RequestTestUtil.h"
#include "ZovApplication.h"
#include "ZovCommandExecutor.h"
#include "ZovMtpDeviceManager.h"

extern char** environ;

namespace {

using namespace e2e;

constexpr int kWait = 30000;
constexpr char kAccount[] = "0a1b2c3d4e5f6071";

// The music root's first page; busy answers (a scan still running) are asked again.
std::uint32_t BrowseMusicRoot(ConsoleSide& side) {
  std::vector<std::uint32_t> report;
  for (int attempt = 0; attempt < 120; ++attempt) {
    report = side.Request(0xC105, {}, Words().U32(1).U32(0).U32(0).U32(10).U32(0).bytes);
    if (report.size() != 2 || report[1] != 0xA01Cu) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return report.size() == 2 ? report[1] : 0;
}

// A command that holds the command executor until it is let go.
class Gate : public ZovCommand {
 public:
  std::int32_t GetType() override { return ZovCommandTypeGetMetadata; }
  XpResult Execute(IZovCommandCallback&) override {
    std::unique_lock<std::mutex> guard(lock_);
    running_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
    return XP_S_OK;
  }
  bool WaitRunning(int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return running_; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool running_ = false;
  bool open_ = false;
};

class E2eLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = MakeWorld("lifecycle", 3, 1 << 20, &folders_, &library_);
    if (!problem.empty()) GTEST_SKIP() << problem;
  }

  std::unique_ptr<Folders> folders_;
  Library library_;
};

TEST_F(E2eLifecycleTest, AConsoleThatLosesItsLinkTwiceIsServedEachTimeItComesBack) {
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round));
    // The same console (same id) each time; paired in the first round.
    qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
    ConsoleSide side(console.Responder());
    if (round == 1) {
      ASSERT_EQ("", PairAndConnect(core, console, side));
    } else {
      // Accepted (200, or 210 while the PC still holds the lost session).
      int answer = 0;
      ASSERT_TRUE(WaitFor(
          [&] {
            answer = console.Connect(kWirelessPort);
            return answer == 200 || answer == 210;
          },
          kWait))
          << core.StateName() << ", CONNECT answered " << answer;
      ASSERT_TRUE(console.Standby());
      ASSERT_TRUE(console.Responder().WaitConnected(kWait));
      ASSERT_TRUE(side.WaitHostConnected(60000)) << core.StateName();
    }
    EXPECT_EQ(0x2001u, BrowseMusicRoot(side));
    if (round == 3) break;
    // The link goes: no goodbye, both connections closed at once.
    const int lostBefore = core.Events().Count(ZovEventId::WiFiErrorOccurred);
    console.Responder().Stop();
    console.Client().Close();
    EXPECT_TRUE(WaitFor([&] { return core.Events().Count(ZovEventId::WiFiErrorOccurred) == lostBefore + 1; }, 60000))
        << "the lost link of connection " << round << " was not reported";
    // The PC keeps the session's place for the console to come back.
    EXPECT_TRUE(core.WaitState("Suspended", 60000)) << core.StateName();
  }
  EXPECT_EQ(2, core.Events().Count(ZovEventId::WiFiErrorOccurred));
}

TEST_F(E2eLifecycleTest, SaveDataWithTwoLevelsOfSubfoldersComesBackByteForByte) {
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
  ConsoleSide side(console.Responder());
  ASSERT_EQ("", PairAndConnect(core, console, side));
  ASSERT_TRUE(SetAccount(side, kAccount));
  ASSERT_TRUE(WaitRegistered(*folders_, library_.video, 60000));

  qlnsim::SimConsole& responder = console.Responder();
  struct Node {
    std::uint32_t handle, parent;
    const char16_t* name;
    bool folder;
    std::uint64_t size;
    const char* path;  // below the item
  } const nodes[] = {
      {0x610, 0, u"PCSG00002", true, 0, ""},
      {0x611, 0x610, u"SLOT0.BIN", false, 70000, "SLOT0.BIN"},
      {0x612, 0x610, u"L1", true, 0, ""},
      {0x613, 0x612, u"one.bin", false, 5000, "L1/one.bin"},
      {0x614, 0x612, u"L2", true, 0, ""},
      {0x615, 0x614, u"two.bin", false, 3001, "L1/L2/two.bin"},
      {0x616, 0x614, u"zero.bin", false, 0, "L1/L2/zero.bin"},
      {0x617, 0x612, u"Empty", true, 0, ""},
  };
  std::map<std::string, std::string> backedUp;
  for (const Node& node : nodes) {
    responder.AddTreeObject(node.handle, node.parent, node.name, node.folder, node.size);
    if (!node.folder) backedUp[node.path] = PatternSha256(node.size);
  }
  const fs::path item = folders_->documents / "Tarq/QSAVEDATA" / kAccount / "PCSG00002";
  responder.SetTreatRequest(14, 1, 0x610);
  const auto report = side.Request(0xC122, {}, {}, nullptr, 60000);
  ASSERT_EQ(2u, report.size());
  ASSERT_EQ(0x2001u, report[1]);
  ASSERT_EQ(backedUp, TreeSha256(item));
  EXPECT_TRUE(fs::is_directory(item / "L1/Empty"));

  // Restore: the console asks for the item and receives every file, at its place.
  const std::uint32_t handle = AwaitHandleOf(side, 14, "PCSG00002", 120000);
  ASSERT_NE(0u, handle);
  const std::uint32_t before = responder.LastCreatedHandle();
  const auto restore = side.Request(0xC107, {handle, 0x78}, {}, nullptr, 60000);
  ASSERT_EQ(3u, restore.size());
  EXPECT_EQ(0x2001u, restore[1]);
  const std::uint32_t after = responder.LastCreatedHandle();
  std::map<std::uint32_t, qlnsim::SimConsole::Object> created;
  // Handles the console never gave out read back as nameless objects; the backed-up tree's own
  // objects are not new.
  for (std::uint32_t h = before + 1; h <= after; ++h) {
    qlnsim::SimConsole::Object object = responder.GetObject(h);
    const bool backedUpObject =
        std::any_of(std::begin(nodes), std::end(nodes), [h](const Node& n) { return n.handle == h; });
    if (!object.name.empty() && !backedUpObject) created[h] = object;
  }
  std::map<std::string, std::string> restored;
  std::set<std::string> folders;
  for (const auto& [h, object] : created) {
    std::string path;
    for (std::uint32_t at = h; created.count(created[at].parent); at = created[at].parent) {
      path = std::string(created[at].name.begin(), created[at].name.end()) + (path.empty() ? "" : "/" + path);
    }
    if (object.format == 0x3001) {
      folders.insert(path);
      continue;
    }
    ASSERT_EQ(object.size, object.received.size()) << path;
    Sha256 sum;
    sum.Add(object.received.data(), object.received.size());
    restored[path] = sum.Hex();
  }
  EXPECT_EQ(backedUp, restored);
  EXPECT_EQ((std::set<std::string>{"", "L1", "L1/L2", "L1/Empty"}), folders);
}

// The built QLN as a process, asked by a second QLN for a rebuild while a registered console is
// connected.
class E2eRebuildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetwork()) GTEST_SKIP() << "the program's own run needs a network namespace of its own";
    folders_ = std::make_unique<Folders>("rebuild");
    const std::string made = MakeLibrary(*folders_, 3, 1 << 20, &library_);
    if (!made.empty()) GTEST_SKIP() << made;
    ASSERT_EQ("", PrepareHeadlessRun(*folders_, console_));
  }
  void TearDown() override {
    for (pid_t pid : {second_, program_}) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t Spawn(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {std::string(QLN_BIN_DIR) + "/QLN"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::unique_ptr<Folders> folders_;
  Library library_;
  qlnsim::ConsoleIdentity console_ = ConsoleNamed(7);
  pid_t program_ = -1;
  pid_t second_ = -1;
};

TEST_F(E2eRebuildProcessTest, ASecondQLNAskingForARebuildReturnsWithTheLibraryFullAndTheConsoleServed) {
  program_ = Spawn({});
  ASSERT_GT(program_, 0);
  qlnsim::WirelessConsole console(console_, ResponderOptions());
  ConsoleSide side(console.Responder());
  // A loaded machine may take a while to start the program.
  ASSERT_TRUE(
      WaitFor([&] { return qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(console_), 500).received; }, 4 * kWait));
  ASSERT_EQ(210, console.Connect(kWirelessPort));
  ASSERT_TRUE(console.Standby());
  ASSERT_TRUE(console.Responder().WaitConnected(kWait));
  ASSERT_TRUE(side.WaitHostConnected(60000));
  ASSERT_TRUE(WaitRegistered(*folders_, library_.song, 60000));
  ASSERT_TRUE(WaitRegistered(*folders_, library_.video, 60000));
  ASSERT_EQ(0x2001u, BrowseMusicRoot(side));
  const std::string files =
      "SELECT count(*) FROM sources WHERE path LIKE '%.mp3' OR path LIKE '%.jpg' OR "
      "path LIKE '%.mp4'";
  const std::string registered = Sqlite(folders_->Database(), files);
  ASSERT_NE("0", registered);
  // A row only a rebuild removes: no folder holds it.
  ASSERT_EQ("", Sqlite(folders_->Database(), "INSERT INTO objects (objectType, title) VALUES (268435456, 'ghost')"));
  ASSERT_EQ("1", Sqlite(folders_->Database(), "SELECT count(*) FROM objects WHERE title = 'ghost'"));

  second_ = Spawn({"-forceReconstructDatabase"});
  ASSERT_GT(second_, 0);
  int status = -1;
  ASSERT_TRUE(WaitFor([&] { return waitpid(second_, &status, WNOHANG) == second_; }, 300000));
  second_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // Right when the request returned: the database was made anew and holds the homes again.
  EXPECT_EQ("0", Sqlite(folders_->Database(), "SELECT count(*) FROM objects WHERE title = 'ghost'"));
  EXPECT_EQ(registered, Sqlite(folders_->Database(), files));
  EXPECT_EQ("1", Sqlite(folders_->Database(),
                        "SELECT count(*) FROM music m JOIN objects o USING (objectID) "
                        "WHERE o.title = 'Morning Light'"));
  EXPECT_EQ("ok", Sqlite(folders_->Database(), "PRAGMA integrity_check"));
  // The console is still served.
  EXPECT_EQ(0x2001u, BrowseMusicRoot(side));
  EXPECT_EQ(0, kill(program_, 0));
}

}  // namespace

// A console whose link ends without a goodbye links again at once, before the PC has let the ended
// link go, and again, and then stays away: every ended link is let go (nothing current, listed or
// open), and its next link is made at its first try.
TEST_F(E2eLifecycleTest, AConsoleBackAtOnceAfterEachLostLinkIsLetGoAndLinksAtItsNextFirstTry) {
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  constexpr int kAtOnce = 3;
  std::uint32_t address = 0;
  for (int round = 0; round <= kAtOnce + 1; ++round) {
    SCOPED_TRACE("link " + std::to_string(round));
    qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
    ConsoleSide side(console.Responder());
    address = console.Responder().Address();
    if (round == 0) {
      ASSERT_EQ("", PairAndConnect(core, console, side));
    } else {
      // One CONNECT and one STANDBY: the first try.
      const int answer = console.Connect(kWirelessPort);
      ASSERT_TRUE(answer == 200 || answer == 210) << core.StateName() << ", CONNECT answered " << answer;
      ASSERT_TRUE(console.Standby());
      ASSERT_TRUE(console.Responder().WaitConnected(kWait)) << core.StateName();
      ASSERT_TRUE(side.WaitHostConnected(60000)) << core.StateName();
    }
    EXPECT_EQ(0x2001u, BrowseMusicRoot(side));
    EXPECT_EQ(0u, console.Responder().Connections()) << "the PC closed the link and made it again";
    if (round == kAtOnce + 1) break;
    // Lost: no goodbye, both connections closed at once.
    console.Responder().Stop();
    console.Client().Close();
    if (round < kAtOnce) continue;
    // The last loss: the console stays away until the PC has let its link go.
    std::vector<XpString> listed;
    EXPECT_TRUE(WaitFor(
        [&] {
          listed.clear();
          MtpManagerListDeviceIds(&listed);
          return listed.empty() && MtpManagerGetCurrent().IsNull() && IpDeviceRegistryFind(address).IsNull() &&
                 core.Application().GetDeviceManager().GetDevice().IsNull();
        },
        kWait))
        << core.StateName() << ": " << listed.size() << " listed, current " << !MtpManagerGetCurrent().IsNull()
        << ", channels " << !IpDeviceRegistryFind(address).IsNull();
  }
}

// A console's browse waits for the command executor, which another command holds; its link drops
// without a goodbye (its channels stay open, nothing more comes) and it is back at once from the
// same address, linked again before the old link's event deadline. It numbers its requests anew on
// the new link and asks with the numbers of the old link's requests: it receives only its new
// session's answers, one report each, and the old browse ends with its link.
TEST_F(E2eLifecycleTest, ARequestOfALinkThatFellSilentNeverAnswersItsConsoleOnTheLinkItCameBackOn) {
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  const std::vector<std::uint8_t> browse = Words().U32(1).U32(0).U32(0).U32(10).U32(0).bytes;
  qlnsim::WirelessConsole old(ConsoleNamed(1), ResponderOptions());
  auto oldSide = std::make_unique<ConsoleSide>(old.Responder());
  ASSERT_EQ("", PairAndConnect(core, old, *oldSide));
  std::uint32_t first = 0;
  const auto answered = oldSide->Request(0xC105, {}, browse, &first, kWait);
  ASSERT_EQ(2u, answered.size());
  XpSharedPtr<Gate> gate(new Gate);
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{*gate};
  ASSERT_EQ(XP_S_OK, core.Application().GetCommandExecutor().Post(ZovCommandPtr(gate)));
  ASSERT_TRUE(gate->WaitRunning(kWait));
  const std::uint32_t held = oldSide->NextRequestId();
  oldSide->Script().Serve(held, browse);
  ASSERT_TRUE(old.Responder().SendEvent(0xC105, 0, {held}));
  ASSERT_TRUE(WaitFor([&] { return !oldSide->Script().Operations(0x9514, held).empty(); }, kWait));

  old.Responder().GoSilent();
  qlnsim::WirelessConsole back(ConsoleNamed(1), ResponderOptions());
  ConsoleSide side(back.Responder());
  const int answer = back.Connect(kWirelessPort);
  ASSERT_TRUE(answer == 200 || answer == 210) << core.StateName() << ", CONNECT answered " << answer;
  ASSERT_TRUE(back.Standby());
  // Bounded by half the old link's ten-second event deadline, which used to let it go.
  ASSERT_TRUE(back.Responder().WaitConnected(5000)) << "not linked again before the old link's event deadline";
  // The held browse goes on once the executor is free, after the console is back.
  gate->Open();
  ASSERT_TRUE(side.WaitHostConnected(kWait)) << core.StateName();
  EXPECT_EQ(0u, back.Responder().Connections()) << "the PC closed the link and made it again";

  // Requests numbered as the old link's were; the last one's report comes after theirs.
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(side.NextRequestId());
    side.Script().Serve(ids.back(), browse);
    ASSERT_TRUE(back.Responder().SendEvent(0xC105, 0, {ids.back()}));
  }
  ASSERT_EQ(first, ids[0]);
  ASSERT_EQ(held, ids[1]);
  ASSERT_EQ(2u, side.Script().WaitReport(ids[2], kWait).size()) << "no report on the new link";
  for (const std::uint32_t id : ids) {
    SCOPED_TRACE(id);
    const auto report = side.Script().WaitReport(id, kWait);
    ASSERT_EQ(2u, report.size()) << "no report on the new link";
    EXPECT_EQ(0x2001u, report[1]);
    EXPECT_EQ(1u, side.Script().Operations(0x9518, id).size()) << "another link's report reached the console";
    EXPECT_EQ(1u, side.Script().Operations(0x9514, id).size()) << "another link's request read the console's data";
  }
  EXPECT_TRUE(oldSide->Script().Operations(0x9518, held).empty());
  EXPECT_EQ("ConnectedByWiFi", core.StateName());
  old.Responder().Stop();
}
