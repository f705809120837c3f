// The console's search, receive and account requests against the started core: real folders, a
// real database built by the content library, the simulated console over loopback MTP/IP.
#include "ZovRequestCoreServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "CoreTestEnv.h"
#include "DatabaseTestUtil.h"
#include "IpDevice.h"
#include "LoopbackConsole.h"
#include "MachineTestSupport.h"
#include "MtpManager.h"
#include "SimConsole.h"
#include "SimConsoleRequests.h"
#include "TreeConsole.h"
#include "XpTempLog.h"
#include "XpTextConv.h"
#include "ZovAccountTasks.h"
#include "ZovApplication.h"
#include "ZovBrowseTasks.h"
#include "ZovDatabaseCommands.h"
#include "ZovEventArgs.h"
#include "ZovFolderUpdateCommands.h"
#include "ZovMtpDevice.h"
#include "ZovReceiveStaging.h"
#include "ZovSearchTasks.h"
#include "ZovStateMachineServices.h"
#include "ZovTaskBufferUtility.h"
#include "ZovTaskEventGetTreatObject.h"
#include "ZovTransferFolders.h"

namespace {

namespace fs = std::filesystem;
using qlnsim::SimConsole;

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string, so
// comparing with known content also shows that the file exists.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

XpString X(const fs::path& path) { return XpStringFromUtf8StdString(path.string()); }

// Small media made once per test program with ffmpeg.
class Media {
 public:
  // The function's static object is built on the first call and destroyed at program exit, so all
  // tests share one set of files and ffmpeg runs for it once.
  static Media& Get() {
    static Media media;
    return media;
  }
  // False when ffmpeg is absent and also when one of its runs failed. Tests that need media skip
  // themselves in both cases.
  bool Ready() const { return ready_; }
  // Only builds the path. A file is behind it for the three titles made in the constructor.
  fs::path Song(const std::string& title) const { return folder_ / (title + ".mp3"); }
  fs::path Clip() const { return folder_ / "clip.mp4"; }
  fs::path Photo() const { return folder_ / "photo.jpg"; }

 private:
  Media() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qln-coremedia-XXXXXX";
    folder_ = mkdtemp(pattern);
    const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
    ready_ = RunCommand("command -v ffmpeg >/dev/null && echo yes") == "yes";
    for (const char* title : {"Blue Moon", "Blue Sky", "Red Sun"}) {
      // After the first failure the && stops further runs. The titles contain blanks and are
      // quoted for the shell. All songs share the artist Band, which the artist search must report
      // as one hit.
      ready_ = ready_ && std::system((ff + "-f lavfi -i sine=duration=0.2 -metadata 'title=" + title +
                                      "' -metadata artist=Band '" + Song(title).string() + "'")
                                         .c_str()) == 0;
    }
    // The clip is titled "Blue Clip", so a music search for "blue" that strayed into the videos
    // would count three hits instead of two.
    ready_ = ready_ &&
             std::system((ff + "-f lavfi -i color=blue:s=32x32:d=0.2 -pix_fmt yuv420p -metadata 'title=Blue Clip' '" +
                          Clip().string() + "'")
                             .c_str()) == 0 &&
             std::system((ff + "-f lavfi -i color=red:s=64x48 -frames:v 1 '" + Photo().string() + "'").c_str()) == 0;
  }
  ~Media() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
  bool ready_ = false;
};

// Keeps the keeper of the database the core opened, as the state machine does.
class KeeperTaker : public IZovEventHandler {
 public:
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(static_cast<int>(code));
    // The type of args depends on the event, so the cast is made only after the code has been
    // compared. A later open replaces the keeper held before.
    if (code == ZovEventId::DatabaseOpenEnded) keeper = static_cast<const ZovDatabaseOpenEndedEventArgs*>(args)->keeper;
    return 0;
  }
  // Public because the fixture takes it as well when it reads the keeper or hands it over.
  std::mutex lock;
  std::vector<int> events;
  XpSharedPtr<ZovDBConnectionKeeper> keeper;
};

// The core started on temporary XDG folders with the user's media homes in them.
class StartedCore : public ::testing::Test {
 protected:
  // Makes the folders but does not start the core, so a test can first place media or leftovers
  // that the start or the rebuild should meet.
  void SetUp() override {
    home = fs::path(env.Home());
    music = home / "Music";
    photos = home / "Pictures";
    videos = home / "Videos";
    for (const fs::path& folder : {music, photos, videos, home / "Documents" / "Tarq"}) fs::create_directories(folder);
  }
  // Stop returns at once when there is no application, so a test may start nothing or stop the
  // core itself.
  void TearDown() override { Stop(); }

  // Its assertions return from this function alone. Callers wrap it in ASSERT_NO_FATAL_FAILURE so
  // that the test ends too.
  void Start() {
    ZovStartApplication();
    application = ZovGetCoreApplication();
    ASSERT_NE(application, nullptr);
    // Registered before a database is opened, because the keeper reaches the fixture only through
    // the event handler.
    application->AddEventHandler(&taker);
    services = ZovGetRequestCoreServices();
    ASSERT_EQ(services, &application->GetRequestCoreServices());
  }
  void Stop() {
    if (!application) return;
    {
      std::lock_guard<std::mutex> guard(taker.lock);
      // The held keeper goes to a command of the executor, which must happen while the application
      // still runs. The handler is removed next, and the shutdown comes last.
      if (taker.keeper) ZovCommandCloseDatabase::HandOver(application->GetCommandExecutor(), taker.keeper);
    }
    application->RemoveEventHandler(&taker);
    ZovShutdownApplication();
    // Marks the core as stopped, which turns the later call from TearDown into a no-op.
    application = nullptr;
    EXPECT_EQ(ZovGetRequestCoreServices(), nullptr);
    // The application replaced the state machine tests' keeper hook: put it back.
    KeeperHookEnvironment().SetUp();
  }
  // The full rebuild of the homes, then the database opened and held.
  void BuildDatabase() {
    // The open follows the finished rebuild. Its keeper is not returned by the command but arrives
    // at the taker with the DatabaseOpenEnded event, which is why the taker is checked at the end.
    ZovCommandPtr rebuild(new ZovCommandReconstructDB());
    ASSERT_EQ(ZovExecuteAndWait(nullptr, rebuild), XP_S_OK);
    ZovCommandPtr open(new ZovCommandOpenDatabase());
    ASSERT_EQ(ZovExecuteAndWait(nullptr, open), XP_S_OK);
    std::lock_guard<std::mutex> guard(taker.lock);
    ASSERT_FALSE(taker.keeper.IsNull());
  }
  // The query stands in double quotes inside a shell command, so it may use single quotes but no
  // double quote, dollar sign or backquote. Error output is merged into the result, so a failing
  // query shows up in the comparison.
  std::string Sql(const std::string& query) {
    // The core may be closing its connection (a checkpoint) right then: wait for its lock.
    return RunCommand("sqlite3 -readonly -cmd '.timeout 10000' '" + ZovGetDatabaseFilePath(false).GetString().ToUtf8() +
                      "' \"" + query + "\" 2>&1");
  }

  // Declared first and therefore destroyed last, after the other members.
  CoreTestEnv env;
  fs::path home, music, photos, videos;
  KeeperTaker taker;
  ZovApplication* application = nullptr;
  IZovRequestCoreServices* services = nullptr;
};

// The PC's side of one loopback session with the simulated console.
class LoopbackSession {
 public:
  explicit LoopbackSession(SimConsole& console) {
    IpDeviceRegistryTerminate();
    // The steps build on each other and stop at the first failure: the manager, the device opened
    // by address, then the connection. Tests check Connected before running a task.
    connected_ = MtpManagerInitialize() == 0 &&
                 MtpManagerOpenIpDevice(console.Address(), console.Port(), kLoopbackDeviceId, kLoopbackHostGuid) == 0 &&
                 MtpManagerConnectDevice(kLoopbackDeviceId) == 0;
  }
  // Closes in the opposite order of the constructor. The tests end the session's scope before they
  // stop the console.
  ~LoopbackSession() {
    MtpManagerCloseCurrentDevice();
    MtpManagerCloseDeviceById(kLoopbackDeviceId);
    MtpManagerTerminate();
  }
  bool Connected() const { return connected_; }
  // Runs the task against the console; its response code.
  std::uint32_t Run(ZovTaskEvent& task) {
    // Each task gets its own device object on the one connection. It points at deviceServices_, so
    // a task should be declared after the session and thus be destroyed before it.
    task.SetDevice(XpSharedPtr<IZovMtpDevice>(new ZovMtpDevice(kLoopbackDeviceId, &deviceServices_)));
    task.Run(nullptr);
    return task.GetResponseCode();
  }

 private:
  NoDeviceServices deviceServices_;
  bool connected_ = false;
};

// Records the parameters of the operations the PC sends without data, answering 0x2001.
class OperationLog {
 public:
  // The handler keeps a pointer to this log, so the log must exist as long as the console may
  // still call it.
  void Install(SimConsole& console, std::uint16_t code) {
    console.SetHandler(code, [this](qlnsim::Session& session, const qlnsim::Operation& operation) {
      {
        // Recorded before the answer goes out, so a task that has received its response finds the
        // operation in the log. The lock is released before responding.
        std::lock_guard<std::mutex> guard(lock_);
        params_[operation.code].push_back(operation.params);
      }
      session.Respond(0x2001, operation.transactionId);
    });
  }
  // Returns a copy taken under the lock. A code that was never received gives an empty list.
  std::vector<std::vector<std::uint32_t>> Of(std::uint16_t code) {
    std::lock_guard<std::mutex> guard(lock_);
    return params_[code];
  }

 private:
  std::mutex lock_;
  std::map<std::uint16_t, std::vector<std::vector<std::uint32_t>>> params_;
};

void ServeRequestData(SimConsole& console, std::uint16_t code, std::vector<std::uint8_t> data) {
  // The handler owns a copy of the data, so the caller's vector may go away. A response follows
  // only if the data phase succeeded.
  console.SetHandler(code, [data](qlnsim::Session& session, const qlnsim::Operation& operation) {
    if (session.SendData(operation.transactionId, data)) session.Respond(0x2001, operation.transactionId);
  });
}

// Flags: the fields searched (1 title, 2 artist, 4 album).
std::vector<std::uint8_t> SearchCondition(std::uint32_t target, std::uint32_t flags, const std::string& text) {
  // The length counts the terminating zero: "blue" is sent as length 5, its four letters and a
  // zero byte, 17 bytes in all with the three 32-bit fields.
  return qlnsim::Bytes()
      .U32(target)
      .U32(flags)
      .U32(static_cast<std::uint32_t>(text.size() + 1))
      .Raw(text.data(), text.size())
      .U8(0)
      .Get();
}

// Each case runs a search, checks the count sent to the console, then requests the count of the
// result view as a browse would and expects the same number.
TEST_F(StartedCore, ASearchAnswersAsManyHitsAsTheLaterBrowseCounts) {
  if (!Media::Get().Ready()) GTEST_SKIP() << "ffmpeg missing";
  // Copied before the core starts and builds its database, so the rebuild finds them.
  for (const char* title : {"Blue Moon", "Blue Sky", "Red Sun"}) {
    fs::copy_file(Media::Get().Song(title), music / (std::string(title) + ".mp3"));
  }
  fs::copy_file(Media::Get().Clip(), videos / "clip.mp4");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(BuildDatabase());

  // The rows fix the matching rules: case does not matter, and "sky blue" finds "Blue Sky", so
  // word order does not either. No hits is still a success with a count of 0, while an unsupported
  // target or a blank text is answered by an error and no count.
  struct Case {
    std::uint32_t target;
    std::uint32_t flags;
    std::string text;
    std::uint32_t response;  // of the search's report
    std::uint32_t handle;    // the result view; 0: no count sent
    std::uint32_t hits;
  } const cases[] = {
      {1, 1, "blue", 0x2001, 256, 2}, {1, 1, "sky blue", 0x2001, 256, 1}, {1, 1, "green", 0x2001, 256, 0},
      {1, 2, "band", 0x2001, 256, 1},  // the one artist, not its songs
      {3, 1, "clip", 0x2001, 258, 1}, {2, 1, "blue", 0xA003, 0, 0},       {1, 1, "   ", 0xA02D, 0, 0},
  };
  for (const Case& c : cases) {
    // A new console and log per case, so the checks on the number of recorded operations start
    // from nothing.
    SimConsole console(LoopbackConsoleOptions());
    OperationLog log;
    log.Install(console, 0x9545);
    log.Install(console, 0x9513);
    log.Install(console, 0x9518);
    ServeRequestData(console, 0x953D, SearchCondition(c.target, c.flags, c.text));
    {
      LoopbackSession session(console);
      ASSERT_TRUE(session.Connected());
      // The 4 passed here comes back as the first parameter of the count operation, as the 5 does
      // for the browse request below.
      ZovTaskEventSearch search(0xC129, 4, services);
      EXPECT_EQ(session.Run(search), c.response) << c.text;
      const auto counts = log.Of(0x9545);
      if (c.handle == 0) {
        EXPECT_TRUE(counts.empty()) << c.text;
      } else {
        // Fatal, because the next line reads the first entry.
        ASSERT_EQ(counts.size(), 1u) << c.text;
        EXPECT_EQ(counts[0], (std::vector<std::uint32_t>{4, c.hits, c.handle})) << c.text;
        // The console pages the view with the browse requests: their count is the same.
        ZovTaskEventSendNumOfObject browse(0xC10A, 5, c.handle, 0);
        EXPECT_EQ(session.Run(browse), 0x2001u) << c.text;
        ASSERT_EQ(log.Of(0x9513).size(), 1u) << c.text;
        EXPECT_EQ(log.Of(0x9513)[0], (std::vector<std::uint32_t>{5, c.hits})) << c.text;
      }
    }
    console.Stop();
  }
}

TEST_F(StartedCore, AConsoleVanishingMidReceiveLeavesNoFileAndNoRowWhileAFullReceiveLeavesBoth) {
  if (!Media::Get().Ready()) GTEST_SKIP() << "ffmpeg missing";
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(BuildDatabase());
  const std::string jpeg = ReadAll(Media::Get().Photo());
  // Serves the picture piecewise: a read past the end gives 0 bytes and the last piece is
  // shortened to what is left. The picture is captured by value, so the source does not depend on
  // the test's own string.
  const auto source = [jpeg](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    if (offset >= jpeg.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(count, jpeg.size() - offset);
    std::memcpy(buffer, jpeg.data() + offset, n);
    return n;
  };
  // The cut file is large enough to take many data packets, and the console goes away after the
  // first of them.
  constexpr std::uint64_t kCutSize = 1 << 20;
  // 65536 of the 1048576 announced bytes, so the connection breaks well before the file is
  // complete.
  constexpr std::uint64_t kCutAfter = 64 << 10;
  // The cut run has to come first: it expects no file in the photo folder at all, and the complete
  // run leaves whole.jpg there. The second run also shows that a receive still works after a
  // broken one.
  for (bool vanish : {true, false}) {
    SimConsole console(LoopbackConsoleOptions());
    qlnsim::RequestConsole requests(console);
    console.AddTreeObject(20, 0, vanish ? u"cut.jpg" : u"whole.jpg", false, vanish ? kCutSize : jpeg.size(), source);
    // Atomic because the console's handler writes it while the test's task is running.
    std::atomic<std::uint64_t> sentBeforeVanishing{0};
    if (vanish) {
      // Replaces the answer to the data request for the cut run. It sends no response code, since
      // the session is dropped during the data.
      console.SetHandler(0x1009, [&](qlnsim::Session& session, const qlnsim::Operation& operation) {
        session.SendData(operation.transactionId, kCutSize,
                         [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) -> std::size_t {
                           // The first request for data at or beyond the limit notes the offset,
                           // drops the session and supplies nothing more.
                           if (offset >= kCutAfter) {
                             sentBeforeVanishing = offset;
                             session.Drop();
                             return 0;
                           }
                           // Each piece begins with the picture's bytes and is padded with ones,
                           // so the buffer is filled completely whatever size is asked for.
                           std::memcpy(buffer, jpeg.data(), std::min(count, jpeg.size()));
                           if (count > jpeg.size()) std::memset(buffer + jpeg.size(), 1, count - jpeg.size());
                           return count;
                         });
      });
    }
    // The last number is the handle of the object added to the tree above, the one the task is to
    // fetch.
    console.SetTreatRequest(2, 0, 20);
    // Declared outside the block so that the task and the session are gone before files and rows
    // are examined.
    std::uint32_t response = 0;
    {
      LoopbackSession session(console);
      ASSERT_TRUE(session.Connected());
      ZovTaskEventGetTreatObject receive(0xC122, 9, services);
      response = session.Run(receive);
    }
    console.Stop();
    // The request's own folder update has run; nothing is left to a later one.
    std::vector<std::string> placed;
    // Searches all levels, so a partial file left in a subfolder or a transfer folder would be
    // found as well.
    for (const auto& entry : fs::recursive_directory_iterator(photos)) {
      if (entry.is_regular_file()) placed.push_back(entry.path().lexically_relative(photos).string());
    }
    const std::string rows = Sql("SELECT path FROM sources WHERE path LIKE '%.jpg'");
    if (vanish) {
      // The console really went away in the middle of the file.
      EXPECT_GE(sentBeforeVanishing.load(), kCutAfter);
      // Together with the check above this proves that the break came inside the file, not before
      // its data or after its end.
      EXPECT_LT(sentBeforeVanishing.load(), kCutSize);
      EXPECT_NE(response, 0x2001u);
      EXPECT_TRUE(placed.empty()) << placed.front();
      EXPECT_EQ(rows, "");
    } else {
      EXPECT_EQ(response, 0x2001u);
      ASSERT_EQ(placed.size(), 1u);
      EXPECT_EQ(fs::path(placed[0]).filename(), "whole.jpg");
      EXPECT_EQ(ReadAll(photos / placed[0]), jpeg);
      // The one row must be the full path of the file on disk. A further .jpg row would add a line
      // and fail the comparison.
      EXPECT_EQ(rows, (photos / placed[0]).string());
    }
    // Holds for both runs: the transfer folder itself is gone, not merely empty.
    EXPECT_FALSE(fs::exists(photos / "Tarq" / "_QLNTransferTemp"));
  }
  // Every folder the receives listed for the start-up purge was forgotten again.
  for (int slot = 0; slot < ZovTempPathManager::kSlotCount; ++slot) {
    EXPECT_TRUE(ZovTempPathManager::ReadSlot(slot).IsEmpty()) << slot;
  }
}

TEST_F(StartedCore, ANewMusicHomeReplacesTheOldOnesContentInTheDatabase) {
  if (!Media::Get().Ready()) GTEST_SKIP() << "ffmpeg missing";
  fs::copy_file(Media::Get().Song("Blue Moon"), music / "Blue Moon.mp3");
  // Lies beside Music and not in it, so the first rebuild must not pick up its song.
  const fs::path moved = home / "Sounds";
  fs::create_directories(moved);
  fs::copy_file(Media::Get().Song("Red Sun"), moved / "Red Sun.mp3");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(BuildDatabase());
  // 268435712 is 0x10000100, the type of the song rows here. Comparing the whole output also
  // proves that there is just one such row.
  EXPECT_EQ(Sql("SELECT title FROM objects WHERE objectType = 268435712"), "Blue Moon");

  // As the settings sheet commits it and the idle state machine hands it on.
  ZovConfiguration& configuration = application->GetConfiguration();
  // A copy taken before the setter runs, because the command needs the old path as well as the new
  // one.
  const XpPath previous = configuration.GetMusicHomePath();
  configuration.SetMusicHomePath(XpPath(X(moved), XP_PATH_KIND_DIRECTORY));
  // The new path is committed before the command that acts on it is made.
  ASSERT_EQ(configuration.CommitChanges(false), XP_S_OK);
  ZovMachineCommand change;
  change.type = ZovMachineCommandType::ChangeRegistFolder;
  change.musicPath = configuration.GetMusicHomePath();
  change.previousMusicPath = previous;
  EXPECT_EQ(ZovExecuteAndWait(nullptr, ZovMakeChangeRegistFolderCommand(change)), XP_S_OK);
  EXPECT_EQ(Sql("SELECT title FROM objects WHERE objectType = 268435712"), "Red Sun");
  // The title check above covers the objects; this one shows that no source path below the old
  // home remains either.
  EXPECT_EQ(Sql("SELECT count(*) FROM sources WHERE path LIKE '" + music.string() + "/%'"), "0");
}

// The end of a database construction as the state machine sees it.
class ConstructionEnd : public IZovEventHandler {
 public:
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
    // Other events pass by before args is cast, since their arguments have other types.
    if (code != ZovEventId::DatabaseConstructionEnded) return 0;
    const auto* ended = static_cast<const ZovEventArgsDatabaseConstructionEnded*>(args);
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;
    result = ended->result;
    // Notes only whether a keeper was handed on. The handler does not hold it itself.
    keeperHeld = !ended->keeper.IsNull();
    changed_.notify_all();
    return 0;
  }
  bool Wait(int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate also covers an event raised before the wait began, and wakes without an event.
    // The result is false when the time runs out.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return ended_; });
  }
  // Read without the lock once Wait has returned true: Wait took the same lock after the handler
  // had written both values.
  XpResult result = 0xFFFFFFFF;
  bool keeperHeld = false;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// The machine's rebuild registers the homes again before its end is raised, and hands on its database.
TEST_F(StartedCore, TheMachinesRebuildEndsWithTheHomesRegisteredAndItsDatabaseHeld) {
  if (!Media::Get().Ready()) GTEST_SKIP() << "ffmpeg missing";
  fs::copy_file(Media::Get().Song("Blue Moon"), music / "Blue Moon.mp3");
  ASSERT_NO_FATAL_FAILURE(Start());
  ConstructionEnd end;
  // Added before the command is posted, so a quick rebuild cannot end unnoticed.
  application->AddEventHandler(&end);
  ZovStateMachineServices machineServices(*application);
  ZovMachineCommand rebuild;
  rebuild.type = ZovMachineCommandType::ReconstructDB;
  // Posting does not wait for the rebuild. Its end is learned from the event, with a limit of two
  // minutes.
  ASSERT_NE(machineServices.PostCommand(rebuild), nullptr);
  const bool ended = end.Wait(120000);
  // Removed before the assertion, which could return from the test and destroy the handler while
  // it was still registered.
  application->RemoveEventHandler(&end);
  ASSERT_TRUE(ended);
  EXPECT_EQ(end.result, XP_S_OK);
  EXPECT_TRUE(end.keeperHeld);
  EXPECT_EQ(Sql("SELECT title FROM objects WHERE objectType = 268435712"), "Blue Moon");
}

class UsbConsole : public TreeConsole {
 public:
  std::uint32_t GetConnectionKind() override { return 0; }
};

// The attributes are pasted into the XML as they are, so the caller supplies the quotes around the
// values and must not pass characters that need escaping.
std::vector<std::uint8_t> Settings(const std::string& attributes) {
  std::vector<std::uint8_t> data;
  ZovMakeDataPhaseText(
      "<?xml version=\"1.0\"?><settingInfo><accounts><kvAccount " + attributes + "/></accounts></settingInfo>", &data);
  return data;
}

class LogCollector : public IZofLoggerCallback {
 public:
  // Takes over the message and appends its text as one line under the lock, as messages may come
  // from several threads.
  void OnLogMessage(std::unique_ptr<XpString> message) override {
    std::lock_guard<std::mutex> guard(lock);
    text += message->ToUtf8() + "\n";
  }
  std::mutex lock;
  std::string text;
};

// The sign-in task runs three times, with an accepted password, a refused one and a library that
// cannot be loaded. The settings task follows, and last the collected messages and the log file
// are searched for secrets.
TEST_F(StartedCore, AccountInformationMakesTheRoundTripAndTheLogHoldsNoSecret) {
  ASSERT_NO_FATAL_FAILURE(Start());
  LogCollector collector;
  // The listener is global and points at a local object, so it must be cleared before the test
  // returns.
  XpTempLog::SetListener(&collector);
  ZovSetKvLibBinderFactory([] { return ZovMakeKvLibBinder(XpString(u"" QLN_KVLIB_FAKE_TICKET)); });
  auto* console = new UsbConsole();
  // The shared pointer owns the console; the raw pointer beside it is for access to its recorded
  // calls and stays valid as long as the device does.
  const XpSharedPtr<IZovMtpDevice> device(console);
  // Puts the credentials where the console serves them, runs a new task and returns the last
  // report without its first value: the response code followed by any detail, such as 0xA029 and
  // 77.
  const auto ask = [&](const std::string& password) {
    console->requestData[0x9524] = Settings("signInId=\"me@example.com\" passwd=\"" + password + "\"");
    ZovTaskEventSendKvAccountInfo task(0xC125, 4, services);
    task.SetDevice(device);
    task.Run(nullptr);
    const auto report = console->Reports().back();
    return std::vector<std::uint32_t>(report.begin() + 1, report.end());
  };
  EXPECT_EQ(ask("open-sesame"), std::vector<std::uint32_t>{0x2001});
  std::string sent;
  for (const auto& call : console->Calls()) {
    // Cuts off the four bytes before the text and the one after it, leaving the XML that the
    // console received.
    if (call.code == 0x9523) sent = std::string(call.data.begin() + 4, call.data.end() - 1);
  }
  // What the ticket says about the account reaches the console.
  EXPECT_NE(sent.find("0807060504030201"), std::string::npos) << sent;
  EXPECT_NE(sent.find("me@example.com"), std::string::npos) << sent;
  // The account name may be sent back to the console, but the password must not be.
  EXPECT_EQ(sent.find("open-sesame"), std::string::npos);
  // A refused sign-in answers the service's detail.
  EXPECT_EQ(ask("wrong-horse"), (std::vector<std::uint32_t>{0xA029, 77}));
  // Replaces the factory with one for a library path that does not exist, so the password accepted
  // before now fails, with the general code 0x2002.
  ZovSetKvLibBinderFactory([] { return ZovMakeKvLibBinder(XpString(u"/nonexistent/libQLNKvLib.so")); });
  EXPECT_EQ(ask("open-sesame").front(), 0x2002u);

  // The settings request binds the per-account folders to the console's account.
  console->requestData[0x9524] = Settings("accountId=\"0807060504030201\"");
  ZovTaskEventGetSettingInfo settings(0xC112, 5, 3, services);
  settings.SetDevice(device);
  settings.Run(nullptr);
  EXPECT_EQ(console->Reports().back()[1], 0x2001u);
  // The account id came from the settings the console served, so this shows that the task stored
  // it in the configuration.
  EXPECT_EQ(application->GetConfiguration().GetAccountId().ToUtf8(), "0807060504030201");

  // Stopped before the listener is cleared, so messages from the shutdown are searched too.
  // TearDown then finds nothing left to stop.
  Stop();
  XpTempLog::SetListener(nullptr);
  // What was logged, and what the log file holds.
  EXPECT_NE(collector.text.find("Account information failed"), std::string::npos) << collector.text;
  for (const std::string& log : {collector.text, ReadAll(env.DataFolder() + "/QLN.LOG")}) {
    for (const char* secret : {"open-sesame", "wrong-horse", "player"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
  }
}

// Folders are recorded as if an earlier run had been cut off, then the core is started. Only
// folders with a matching name inside a home may go, and a held copy must return first.
TEST_F(StartedCore, StartUpRemovesOnlyTheStagingFoldersItMadeAfterPuttingHeldCopiesBack) {
  // A backup with overwrite cut off between its moves: the old copy held, the new one staged.
  const fs::path apps = home / "Documents" / "Tarq" / "APP" / "acct";
  const fs::path staging = apps / ".QLN_Receive0000abcd";
  fs::create_directories(staging / "TITLE");
  std::ofstream(staging / "TITLE" / "new.bin") << "new";
  // The held folder's name is ".QLN_Held_" followed by the staging folder's name. That ties the
  // old copy to its staging folder, and its content belongs one level up, in acct/TITLE.
  fs::create_directories(apps / ".QLN_Held_.QLN_Receive0000abcd" / "TITLE");
  std::ofstream(apps / ".QLN_Held_.QLN_Receive0000abcd" / "TITLE" / "old.bin") << "old";
  const fs::path parked = photos / "Tarq" / ".QLN_Transfer12345678";
  fs::create_directories(parked);
  // Records the purge must leave alone: other names, and folders the program does not own.
  const fs::path otherName = photos / ".QLN_Receive0000abcdX";
  // The name fits, but the folder lies outside the homes.
  const fs::path outside = fs::path(env.Folder()) / "elsewhere" / ".QLN_Receive00001234";
  const fs::path mediaTemp = music / "Tarq" / "_QLNTransferTemp";
  // Inside the music folder by its text only.
  const fs::path climbing = music / ".." / ".." / "elsewhere" / ".QLN_Receive00005678";
  for (const fs::path& folder : {otherName, outside, mediaTemp, climbing}) fs::create_directories(folder);
  for (const fs::path& folder : {staging, parked, otherName, outside, mediaTemp, climbing}) {
    // Recorded before the start, because the purge under test runs as part of it.
    ASSERT_EQ(ZovTempPathManager::RememberFolder(X(folder)), XP_S_OK);
  }

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(parked));
  // The interrupted overwrite is undone: the old copy is back in its place, and the staged new one
  // went with its folder.
  EXPECT_EQ(ReadAll(apps / "TITLE" / "old.bin"), "old");
  EXPECT_FALSE(fs::exists(apps / ".QLN_Held_.QLN_Receive0000abcd"));
  for (const fs::path& folder : {otherName, outside, mediaTemp, climbing}) EXPECT_TRUE(fs::exists(folder)) << folder;
  for (int slot = 0; slot < ZovTempPathManager::kSlotCount; ++slot) {
    // Records of the folders left alone are dropped as well, so a later start does not try them
    // again.
    EXPECT_TRUE(ZovTempPathManager::ReadSlot(slot).IsEmpty()) << slot;
  }
}

TEST_F(StartedCore, TheMachinesStartEmptiesTheMediaTransferFoldersButFollowsNoLink) {
  const fs::path photoTemp = photos / "Tarq" / "_QLNTransferTemp";
  // A file inside a subfolder, so emptying has to work through all levels.
  fs::create_directories(photoTemp / "half");
  std::ofstream(photoTemp / "half" / "left.jpg") << "partial";
  // The music transfer folder is a link to the user's own files.
  const fs::path own = home / "own";
  fs::create_directories(own);
  std::ofstream(own / "keep.txt") << "mine";
  // The link's parent folder must exist first, as create_directory_symlink does not create it.
  fs::create_directories(music / "Tarq");
  fs::create_directory_symlink(own, music / "Tarq" / "_QLNTransferTemp");
  ASSERT_NO_FATAL_FAILURE(Start());
  ZovStateMachineServices(*application).EmptyTransferTempFolders();
  EXPECT_TRUE(fs::is_directory(photoTemp));
  // The content is gone while the folder itself stays, as the line above checks.
  EXPECT_TRUE(fs::is_empty(photoTemp));
  // Had the link been followed, keep.txt would be deleted and this would read an empty string.
  EXPECT_EQ(ReadAll(own / "keep.txt"), "mine");
}

}  // namespace
