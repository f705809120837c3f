/*
 * Runs receive requests against a fake console and checks where the files end up, what is
 * answered, and what is left on disk after a failure, a pause or a crash. The console serves a
 * request's words and a tree of objects; a task runs to its end within the call, and its answer is
 * read from the console's last report. Data is staged first and moved to its place afterwards, so
 * a target should change completely or not at all. Pausing parks the staged data under the
 * request's id, which a resume task takes as its key.
 */
#include "ZovTaskEventGetTreatObject.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include "CrashGuardNames.h"
#include "FakeRequestServices.h"
#include "SharedMemory.h"
#include "TreeConsole.h"
#include "ZovCrashGuard.h"
#include "ZovHostChosenPartSink.h"

namespace {

namespace fs = std::filesystem;

// Without the hidden folders of receives in progress.
std::map<std::string, std::string> Visible(std::map<std::string, std::string> entries) {
  // Erasing returns the next entry, so the iterator advances in just one of the two branches and
  // is never used after its entry is gone.
  for (auto it = entries.begin(); it != entries.end();) it = it->first[0] == '.' ? entries.erase(it) : std::next(it);
  return entries;
}

class TreatObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services.accountId = "acct";
    // The shared pointer takes the console over from here; the raw pointer stays for the tests to
    // set it up and read it.
    device = XpSharedPtr<IZovMtpDevice>(console);
  }

  // Runs one receive request; the report's response code.
  std::uint32_t Receive(std::uint32_t target, std::uint32_t overwrite, std::uint32_t handle,
                        std::uint32_t requestId = 7) {
    // The request's three words, in the order the task reads them: target, overwrite flag, object
    // handle.
    console->requestData[0x9534] = Words({target, overwrite, handle});
    ZovTaskEventGetTreatObject task(0xC122, requestId, &services);
    task.SetDevice(device);
    lastResult = task.Run(nullptr);
    return LastResponse();
  }
  // A receive that the console pauses after `cut` bytes of the next file; the run's result.
  XpResult ReceivePaused(std::uint32_t target, std::uint32_t overwrite, std::uint32_t handle, std::uint32_t requestId,
                         int cut) {
    ZovTaskEventGetTreatObject task(0xC122, requestId, &services);
    // The task has to exist before onCut is set, because the pause is requested from inside its
    // own transfer, once `cut` bytes have gone through.
    console->cutAt = cut;
    console->onCut = [&task] {
      task.RequestPause();
      return static_cast<XpResult>(0xE203);
    };
    console->requestData[0x9534] = Words({target, overwrite, handle});
    task.SetDevice(device);
    lastResult = task.Run(nullptr);
    // The callback refers to the local task, so it must be gone before this method returns.
    console->onCut = nullptr;
    return lastResult;
  }
  std::uint32_t Resume(std::uint32_t key, std::uint32_t requestId) {
    // The key is the id of the request that was paused; requestId is the resume's own.
    ZovTaskEventResumeGetObject task(0xC12C, requestId, key, &services);
    task.SetDevice(device);
    lastResult = task.Run(nullptr);
    return LastResponse();
  }
  std::uint32_t LastResponse() {
    const auto reports = console->Reports();
    // No report at all gives 0, which differs from the answers the tests expect.
    return reports.empty() ? 0 : reports.back()[1];
  }
  std::string Home(const std::string& relative) { return temp.Path() + "/" + relative; }

  TempFolder temp;
  // Built from the temporary folder's path, so temp must stay declared above it.
  FakeRequestServices services{temp.Path()};
  TreeConsole* console = new TreeConsole();
  XpSharedPtr<IZovMtpDevice> device;
  XpResult lastResult = 0;
};

TEST_F(TreatObjectTest, RequestWordsAndTargetsAreCheckedBeforeAnythingMoves) {
  const std::uint32_t file = console->Add(0, u"a.bin", false, "x");
  // Handle 300 is known but has an empty path, while 301 is not registered at all; the two must
  // give different answers.
  services.elementPaths[300] = "";
  // The first four rows are malformed: a missing word, target 0, an overwrite flag of 2, and
  // handle 0. Targets 6 and 259 are well formed but refused with another code.
  struct Case {
    std::vector<std::uint8_t> data;
    std::uint32_t response;
  } const cases[] = {
      {Words({10, 0}), 0xA004},        {Words({0, 0, file}), 0xA004},   {Words({10, 2, file}), 0xA004},
      {Words({10, 0, 0}), 0xA004},     {Words({6, 0, file}), 0x2005},   {Words({259, 0, file}), 0x2005},
      {Words({300, 0, file}), 0xA003}, {Words({301, 0, file}), 0x2002},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    console->requestData[0x9534] = cases[i].data;
    // Built by hand because Receive sends three words each time and the first row needs two.
    ZovTaskEventGetTreatObject task(0xC122, 7, &services);
    task.SetDevice(device);
    task.Run(nullptr);
    EXPECT_EQ(LastResponse(), cases[i].response) << i;
  }
  // A refused request must neither fetch data nor create the target's folders.
  EXPECT_EQ(console->receives, 0);
  EXPECT_FALSE(fs::exists(Home("Apps")));
}

TEST_F(TreatObjectTest, PhotosLandUnderTheLocalDateWithSuffixOrReplacement) {
  // The zone is process-wide and tzset makes the C library reread it; both are undone at the end
  // of the test.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  services.now = XpDateTime(2014, 9, 10, 8, 30, 0);
  const std::uint32_t first = console->Add(0, u"IMG.JPG", false, "one");
  const std::uint32_t second = console->Add(0, u"IMG.JPG", false, "two");
  const std::uint32_t third = console->Add(0, u"IMG.JPG", false, "three");
  EXPECT_EQ(Receive(2, 0, first), 0x2001u);
  EXPECT_EQ(Receive(2, 0, second), 0x2001u);
  // The same name three times: the first takes IMG.JPG, the second may not overwrite and becomes
  // IMG (1).JPG, and the third overwrites IMG.JPG and leaves the numbered file alone.
  EXPECT_EQ(Receive(2, 1, third), 0x2001u);
  const std::string day = Home("Pictures/Tarq/2014-09-10/");
  EXPECT_EQ(ReadFileText(day + "IMG.JPG"), "three");
  EXPECT_EQ(ReadFileText(day + "IMG (1).JPG"), "two");
  // The staging folder must go once the file is placed.
  EXPECT_FALSE(fs::exists(Home("Pictures/Tarq/_QLNTransferTemp")));
  ASSERT_EQ(services.statistics.size(), 3u);
  EXPECT_EQ(services.statistics[0].kind, 24);
  EXPECT_FALSE(services.statistics[0].resumed);
  // The file keeps the console's date: 10:11:12 UTC is 19:11:12 in Tokyo.
  struct stat info {};
  ASSERT_EQ(stat((day + "IMG.JPG").c_str(), &info), 0);
  std::tm local{};
  localtime_r(&info.st_mtime, &local);
  EXPECT_EQ(local.tm_hour, 19);
  // The reported folder is the root for received pictures, not the folder of the day, once for
  // each receive.
  EXPECT_EQ(services.updated, std::vector<std::string>(3, Home("Pictures/Tarq")));
  unsetenv("TZ");
  tzset();
}

TEST_F(TreatObjectTest, AVideoAndItsThumbnailStayTogether) {
  services.now = XpDateTime(2020, 1, 2, 3, 4, 5);
  // Takes the name clip.mp4 in advance, so that the received video must become clip (1).mp4.
  WriteFileText(Home("Videos/Tarq/2020-01-02/clip.mp4"), "older");
  const std::uint32_t video = console->Add(0, u"clip.mp4", false, "video");
  const std::uint32_t thumb = console->Add(0, u"clip.THM", false, "thumb");
  const std::uint32_t other = console->Add(0, u"other.jpg", false, "jpg");
  const std::uint32_t noVideo = console->Add(0, u"notes.txt", false, "txt");
  EXPECT_EQ(Receive(3, 0, video), 0x2001u);
  // clip.THM itself is free, but the thumbnail must follow its video's new name. That works
  // because the video was received just before it.
  EXPECT_EQ(Receive(3, 0, thumb), 0x2001u);
  EXPECT_EQ(Receive(3, 0, other), 0x2001u);
  EXPECT_EQ(Receive(3, 0, noVideo), 0x2001u);
  const std::string day = Home("Videos/Tarq/2020-01-02/");
  EXPECT_EQ(ReadFileText(day + "clip (1).mp4"), "video");
  EXPECT_EQ(ReadFileText(day + "clip (1).THM"), "thumb");
  EXPECT_EQ(ReadFileText(day + "other.jpg"), "jpg");
  EXPECT_EQ(ReadFileText(day + "older"), "");
  // Only the video counts as a received video.
  ASSERT_EQ(services.statistics.size(), 1u);
  EXPECT_EQ(services.statistics[0].kind, 26);

  // This kind goes under the account's folder instead of the date, so without an account it has no
  // place and the receive fails.
  const std::uint32_t account = console->Add(0, u"movie.mnv", false, "mnv");
  EXPECT_EQ(Receive(3, 0, account), 0x2001u);
  EXPECT_EQ(ReadFileText(Home("Videos/Tarq/acct/movie.mnv")), "mnv");
  services.accountId.clear();
  EXPECT_EQ(Receive(3, 0, account), 0xA002u);
}

TEST_F(TreatObjectTest, MusicWithoutTagsGoesUnderUnknownAndUnsafeTagsAreMadeSafe) {
  const std::uint32_t song = console->Add(0, u"song.mp3", false, "mp3");
  EXPECT_EQ(Receive(1, 0, song), 0x2001u);
  EXPECT_EQ(ReadFileText(Home("Music/Tarq/Unknown/Unknown/song.mp3")), "mp3");
  // A tag must become one folder name. In ../AC/DC the leading dot and each slash turn into
  // underscores, which gives _._AC_DC; the album .. becomes _. in the same way.
  services.musicArtist = "../AC/DC";
  services.musicAlbum = "..";
  EXPECT_EQ(Receive(1, 0, song), 0x2001u);
  EXPECT_EQ(ReadFileText(Home("Music/Tarq/_._AC_DC/_./song.mp3")), "mp3");
  EXPECT_EQ(services.statistics.size(), 2u);
}

// The program dies while a received song is placed (its tags are read): the crash page names the
// file, so the watcher starts the program again and the next run skips that file.
TEST_F(TreatObjectTest, AProgramKilledWhilePlacingAReceivedFileLeavesItsNameForTheNextRun) {
  // The process id in the scope keeps test runs at the same time from sharing one crash page.
  setenv("QLN_IPC_SCOPE", ("place" + std::to_string(getpid())).c_str(), 1);
  const std::uint32_t song = console->Add(0, u"song.mp3", false, "mp3");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZovCrashGuard guard;
    if (!guard.Start()) _exit(2);
    ZovSetCurrentCrashGuard(&guard);
    // SIGKILL cannot be caught, so no cleanup runs and the page keeps what it held while the tags
    // were being read. The hook is set in the child's copy of services, so the parent is not
    // affected.
    services.onMusicTags = [] { raise(SIGKILL); };
    Receive(1, 0, song);
    // Leaves without running the parent's destructors, which would delete the temporary folder the
    // parent still needs. Code 3 means the receive came back, code 2 that the guard did not start.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // Tags are read while the song is still staged, so the page names the staged path and not the
  // final one.
  const std::string placed = Home("Music/Tarq/_QLNTransferTemp/song.mp3");
  // What the watcher reads after the program ended.
  {
    qln::SharedMemory page;
    ASSERT_EQ(0, page.Open(qln::CrashGuardPageName(), qln::kCrashGuardPageSize, nullptr));
    std::u16string text;
    // The page holds UTF-16 units up to a zero unit.
    for (const char16_t* unit = static_cast<const char16_t*>(page.Data()); *unit; ++unit) text.push_back(*unit);
    EXPECT_EQ(placed, XpString(text.c_str(), static_cast<std::int32_t>(text.size())).ToUtf8());
  }
  // The next run takes the name over.
  ZovCrashGuard next;
  ASSERT_TRUE(next.Start());
  EXPECT_TRUE(next.HasCrashed());
  EXPECT_TRUE(next.IsCrashedFile(XpPath(XpStringFromUtf8StdString(placed), XP_PATH_KIND_FILE)));
  next.Stop();
  // Shared memory outlives its processes, so the page is removed by name, while QLN_IPC_SCOPE
  // still has the value it was made under.
  qln::SharedMemory::Unlink(qln::CrashGuardPageName());
  unsetenv("QLN_IPC_SCOPE");
}

TEST_F(TreatObjectTest, AMoveThatFailsKeepsTheFileAsTempWithANumber) {
  services.now = XpDateTime(2020, 1, 2, 3, 4, 5);
  // A folder with the photo's name stands in the way; a file cannot be renamed over a folder, even
  // with overwriting asked for.
  fs::create_directories(Home("Pictures/Tarq/2020-01-02/a.png"));
  // TEMP is taken too, so the rescued file has to go to TEMP (1).
  fs::create_directories(Home("Pictures/Tarq/TEMP"));
  const std::uint32_t photo = console->Add(0, u"a.png", false, "png");
  EXPECT_EQ(Receive(2, 1, photo), 0xA027u);
  EXPECT_EQ(ReadFileText(Home("Pictures/Tarq/TEMP (1)/a.png")), "png");
  EXPECT_TRUE(services.statistics.empty());
}

TEST_F(TreatObjectTest, SavedDataIsReplacedOnlyWithOverwrite) {
  const std::string saves = Home("Apps/QSAVEDATA/acct/");
  WriteFileText(saves + "GAME01/old.dat", "old");
  const std::uint32_t root = console->Add(0, u"GAME01", true);
  console->Add(root, u"new.dat", false, "new");
  const std::uint32_t sub = console->Add(root, u"sub", true);
  console->Add(sub, u"deep.dat", false, "deep");
  // The conflict is found before the transfer starts: no data is fetched and the old save stays.
  EXPECT_EQ(Receive(14, 0, root), 0x2005u);
  EXPECT_EQ(console->receives, 0);
  EXPECT_EQ(Snapshot(saves + "GAME01"), (std::map<std::string, std::string>{{"old.dat", "old"}}));
  // Replaces the save once with the exchange step available and once without it; both ways must
  // give the same tree. The second round overwrites what the first one left.
  for (bool exchange : {true, false}) {
    ZovSetExchangeDisabledForTesting(!exchange);
    EXPECT_EQ(Receive(14, 1, root), 0x2001u) << exchange;
    // The folder is replaced, not merged: old.dat must be gone.
    EXPECT_EQ(Snapshot(saves + "GAME01"),
              (std::map<std::string, std::string>{{"new.dat", "new"}, {"sub", "d"}, {"sub/deep.dat", "deep"}}));
    // The four entries are GAME01, new.dat, sub and sub/deep.dat, so no staging folder or
    // set-aside old copy remains.
    EXPECT_EQ(Snapshot(saves).size(), 4u) << "only GAME01 is left";
  }
  ZovSetExchangeDisabledForTesting(false);
}

TEST_F(TreatObjectTest, ATreeCutOffMidwayLeavesTheTargetAsItWas) {
  const std::string apps = Home("Apps/APP/acct/");
  WriteFileText(apps + "TITLE/keep.txt", "keep");
  WriteFileText(apps + "other.txt", "other");
  const auto before = Snapshot(apps);
  const std::uint32_t root = console->Add(0, u"TITLE", true);
  console->Add(root, u"a.bin", false, "aaaa");
  console->Add(root, u"b.bin", false, "bbbbbbbb");
  // Cuts a.bin after 3 of its 4 bytes, inside the staged copy.
  console->cutAt = 3;
  console->receives = 0;
  console->onCut = [] { return static_cast<XpResult>(0xE30D); };
  Receive(10, 1, root);
  // Compares hidden entries as well, so a forgotten staging folder would be noticed.
  EXPECT_EQ(Snapshot(apps), before);
  EXPECT_TRUE(services.tempFolders.empty());
  // The second file breaks off; nothing of the request stays.
  console->cutAt = -1;
  // The same request succeeds once nothing is cut, which shows the failed attempt left no obstacle
  // behind.
  EXPECT_EQ(Receive(10, 1, root), 0x2001u);
  EXPECT_EQ(ReadFileText(apps + "TITLE/b.bin"), "bbbbbbbb");
  EXPECT_FALSE(fs::exists(apps + "TITLE/keep.txt"));
  EXPECT_EQ(ReadFileText(apps + "other.txt"), "other");
}

// A paused receive parks only its own staged data and a resume fetches only what is missing.
TEST_F(TreatObjectTest, PausesAtSeveralOffsetsThenResumeEqualsAnUninterruptedCopy) {
  const std::string apps = Home("Apps/APP/acct/");
  WriteFileText(apps + "earlier.txt", "earlier");
  std::string big(5000, '\0');
  // Neighbouring bytes differ, with a period of 256, so a resume that joins the halves a few bytes
  // off does not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  const std::uint32_t root = console->Add(0, u"TITLE", true);
  console->Add(root, u"big.bin", false, big);
  console->Add(root, u"small.bin", false, "small");
  // The edges matter: nothing received yet, a single byte, the middle, and all but the last byte.
  for (int offset : {0, 1, 2500, 4999}) {
    const auto visibleBefore = Visible(Snapshot(apps));
    EXPECT_EQ(ReceivePaused(10, 1, root, 40 + offset, offset), ZOV_E_TASK_PAUSED) << offset;
    EXPECT_EQ(LastResponse(), 0xA02Cu) << offset;
    // Parked data lies under a name beginning with a dot, so the visible tree must look as it did
    // before the request.
    EXPECT_EQ(Visible(Snapshot(apps)), visibleBefore) << offset;
    console->partReads = 0;
    EXPECT_EQ(Resume(40 + offset, 90 + offset), 0x2001u) << offset;
    // One part read fetches the rest of big.bin, even when 0 bytes had arrived; small.bin had not
    // begun and does not count as one.
    EXPECT_EQ(console->partReads, 1) << offset;
    EXPECT_EQ(ReadFileText(apps + "TITLE/big.bin"), big) << offset;
    EXPECT_EQ(ReadFileText(apps + "TITLE/small.bin"), "small");
    // earlier.txt, TITLE and its two files; the parked folder is gone after the resume.
    EXPECT_EQ(Snapshot(apps).size(), 4u) << offset;
  }
  EXPECT_EQ(services.GetPausedGetObjects().Count(), 0u);
}

TEST_F(TreatObjectTest, TheSixteenthPauseDropsOnlyTheOldestParkedData) {
  const std::string apps = Home("Apps/APP/acct/");
  WriteFileText(apps + "earlier.txt", "earlier");
  // Pauses the requests 100 to 115, each with a folder of its own, Ta to Tp. Fifteen are kept, so
  // the last pause pushes out request 100.
  for (std::uint32_t i = 0; i < 16; ++i) {
    const std::uint32_t root = console->Add(0, u"T" + std::u16string(1, u'a' + i), true);
    console->Add(root, u"f.bin", false, "content");
    ReceivePaused(10, 0, root, 100 + i, 2);
  }
  EXPECT_EQ(services.GetPausedGetObjects().Count(), 15u);
  std::size_t parked = 0;
  for (const auto& entry : fs::directory_iterator(apps)) {
    // rfind with position 0 can match just at the start, so this counts names with that prefix.
    parked += entry.path().filename().string().rfind(".QLN_Transfer", 0) == 0;
  }
  EXPECT_EQ(parked, 15u);
  EXPECT_EQ(ReadFileText(apps + "earlier.txt"), "earlier");
  // The oldest is gone: its key answers a failure; a resume of a later one works.
  EXPECT_EQ(Resume(100, 200), 0x2002u);
  EXPECT_EQ(lastResult, XP_E_NOTFOUND);
  EXPECT_EQ(Resume(101, 201), 0x2001u);
  EXPECT_EQ(ReadFileText(apps + "Tb/f.bin"), "content");
  // The console gone: every parked folder goes and leaves the start-up list.
  services.GetPausedGetObjects().DropAll();
  EXPECT_EQ(services.GetPausedGetObjects().Count(), 0u);
  for (const auto& entry : fs::directory_iterator(apps)) {
    EXPECT_NE(entry.path().filename().string().rfind(".QLN_Transfer", 0), 0u) << entry.path();
  }
  EXPECT_TRUE(services.tempFolders.empty());
  EXPECT_EQ(ReadFileText(apps + "earlier.txt"), "earlier");
}

TEST_F(TreatObjectTest, ACancelledQueuedResumeDropsItsParkedData) {
  const std::uint32_t photo = console->Add(0, u"p.png", false, "0123456789");
  ReceivePaused(2, 0, photo, 5, 4);
  ASSERT_EQ(services.GetPausedGetObjects().Count(), 1u);
  // The task is never run; leaving the queue is enough to release what request 5 had parked.
  ZovTaskEventResumeGetObject resume(0xC12C, 6, 5, &services);
  resume.OnRemovedFromQueue();
  EXPECT_EQ(services.GetPausedGetObjects().Count(), 0u);
  // Neither the staged file nor its folder may remain.
  EXPECT_TRUE(Snapshot(Home("Pictures/Tarq")).empty());
}

TEST_F(TreatObjectTest, AResumedMediaFileOfFullLengthGoesStraightToPlacing) {
  services.now = XpDateTime(2020, 1, 2, 3, 4, 5);
  const std::uint32_t photo = console->Add(0, u"p.png", false, "0123456789");
  // Pauses after all 10 bytes, when the file is complete but not yet placed.
  ReceivePaused(2, 0, photo, 5, 10);
  console->receives = 0;
  EXPECT_EQ(Resume(5, 6), 0x2001u);
  // Nothing is missing, so the resume must not ask the console for data, neither whole nor in
  // part.
  EXPECT_EQ(console->receives + console->partReads, 0);
  EXPECT_EQ(ReadFileText(Home("Pictures/Tarq/2020-01-02/p.png")), "0123456789");
  // One entry for both runs: the paused one is not counted, and the finished one is marked as
  // resumed.
  ASSERT_EQ(services.statistics.size(), 1u);
  EXPECT_TRUE(services.statistics[0].resumed);
}

// The entries except those under the given prefix.
std::map<std::string, std::string> SnapshotWithout(std::map<std::string, std::string> entries,
                                                   const std::string& prefix) {
  for (auto it = entries.begin(); it != entries.end();) {
    // The added slash limits the match to the folder and what lies in it, so a neighbour whose
    // name merely starts the same is kept.
    it = it->first == prefix || it->first.rfind(prefix + "/", 0) == 0 ? entries.erase(it) : std::next(it);
  }
  return entries;
}

// Names that could leave the destination are refused at any depth; the trees around the targets
// stay byte-equal and see no change event.
TEST_F(TreatObjectTest, CraftedConsoleNamesNeverLeaveTheTarget) {
  const std::string apps = Home("Apps/APP/acct/");
  WriteFileText(Home("Apps/APP/canary.txt"), "canary");
  WriteFileText(Home("Apps/QSAVEDATA/canary.txt"), "canary");
  WriteFileText(Home("Pictures/canary.txt"), "canary");
  WriteFileText(Home("outside/secret.txt"), "secret");
  fs::create_directories(apps);
  fs::create_directories(Home("Apps/QSAVEDATA/acct"));
  // A plain name that leads out of the target: a receive called link must not write through it
  // into outside.
  fs::create_directory_symlink(Home("outside"), apps + "link");
  // Takes a snapshot of what surrounds the targets and leaves out the folders where receives may
  // write: acct in both places, and Tarq.
  const auto canaries = [&] {
    return std::vector<std::map<std::string, std::string>>{
        SnapshotWithout(Snapshot(Home("Apps/APP")), "acct"), SnapshotWithout(Snapshot(Home("Apps/QSAVEDATA")), "acct"),
        SnapshotWithout(Snapshot(Home("Pictures")), "Tarq"), Snapshot(Home("outside")),
        SnapshotWithout(SnapshotWithout(Snapshot(temp.Path()), "Apps"), "Pictures")};
  };
  const auto before = canaries();
  // Non-blocking, so that the read at the end returns at once when there are no events.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
  // A watch covers a folder's direct entries and not its subfolders, so each folder is named. They
  // are added after the setup, whose own writes would otherwise count.
  for (const char* folder : {"Apps/APP", "Apps/QSAVEDATA", "outside", "Apps", ""}) {
    ASSERT_GE(inotify_add_watch(watch, Home(folder).c_str(), kChanges), 0) << folder;
  }
  // The zero character is built with a length, since a literal would end at it. The 300 letters
  // exceed the 255 bytes Linux file systems commonly allow for a name.
  const std::u16string pieces[] = {u"..",
                                   u".",
                                   u"/",
                                   u"a/../../x",
                                   std::u16string(1, u'\0'),
                                   u"",
                                   u"%2e%2e",
                                   u"%2F",
                                   u"\u2215",
                                   u"\uFF0E\uFF0E",
                                   u"\u2025",
                                   u"link",
                                   std::u16string(300, u'n'),
                                   u"\\..\\",
                                   u"ok",
                                   u"...",
                                   u" ",
                                   u"..%00"};
  // The fixed seed gives the same sequence of names on each run, so a failing index can be
  // reproduced.
  std::mt19937 random(31);
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    std::u16string name;
    const int parts = 1 + static_cast<int>(random() % 3);
    for (int p = 0; p < parts; ++p) name += pieces[random() % std::size(pieces)];
    // The view carries the length, so a zero character inside the name is part of what gets
    // judged.
    const bool plain = XpIsPlainName(XpString(std::u16string_view(name)));
    const int depth = static_cast<int>(random() % 3);
    const std::uint32_t target = std::array<std::uint32_t, 3>{10, 14, 2}[random() % 3];
    std::uint32_t top;
    // Target 2 gets a single file, so the crafted name is at the top. Otherwise depth 1 puts it in
    // top and depth 2 in top/mid.
    if (target == 2 || depth == 0) {
      top = console->Add(0, name, target != 2 && random() % 2 == 0, "data");
    } else {
      top = console->Add(0, u"top", true);
      std::uint32_t parent = top;
      for (int d = 1; d < depth; ++d) parent = console->Add(parent, u"mid", true);
      console->Add(parent, name, false, "data");
    }
    const std::uint32_t response = Receive(target, 1, top);
    // A plain name may still fail for other reasons, so its answer is left open; the snapshots
    // cover those receives too.
    if (!plain) {
      ++refused;
      EXPECT_EQ(response, 0xA004u) << i;
    }
  }
  // Guards against a generator that hardly produces bad names, which would let the loop pass
  // without testing much.
  EXPECT_GT(refused, 300);
  EXPECT_EQ(canaries(), before);
  char events[4096];
  // With no event pending, a non-blocking read returns -1, so both -1 and 0 mean silence.
  EXPECT_LE(read(watch, events, sizeof events), 0) << "a change event outside the targets";
  close(watch);
  // Only the receives' own folders are left in the targets' parents.
  EXPECT_TRUE(services.tempFolders.empty());
}

TEST(HostChosenPartSinkTest, SkipsTheHeaderAndRefusesWhatItCannotPlace) {
  TempFolder temp;
  const std::string path = temp.Path() + "/part.bin";
  ZovGetPartOfObjectSpecifiedByHostStream missing(temp.X("part.bin"), 0, 4);
  EXPECT_EQ(missing.Seek(0, 0), 0u);
  // Nothing has been written yet, so the running count is 0 and a seek to 1 does not match it.
  EXPECT_EQ(missing.Seek(1, 0), XP_E_WRONGSTATE);
  // Eight header bytes and four of payload; the file does not exist, and the answer for the
  // console is set by the sink.
  EXPECT_EQ(missing.Write("12345678abcd", 12), ZOV_E_TASK_RESPONSE_SET);
  EXPECT_EQ(missing.GetResponse(), 0xA00Au);

  WriteFileText(path, "0123");
  // Writes 4 bytes at offset 4. Both numbers come from the constructor, and the 8 header bytes in
  // the data are just skipped.
  ZovGetPartOfObjectSpecifiedByHostStream sink(temp.X("part.bin"), 4, 4);
  // As the device link writes: a seek to the data phase's running count before every chunk.
  EXPECT_EQ(sink.Seek(0, 0), 0u);
  EXPECT_EQ(sink.Write("12345", 5), 0u);
  EXPECT_EQ(sink.Seek(5, 0), 0u);
  // The header ends inside this chunk: 678 completes its 8 bytes and ab is the first payload.
  EXPECT_EQ(sink.Write("678ab", 5), 0u);
  EXPECT_EQ(sink.Seek(10, 0), 0u);
  EXPECT_EQ(sink.Write("cd", 2), 0u);
  // 12 bytes have passed, so a seek back to 0 is refused, and so is one to 13.
  EXPECT_EQ(sink.Seek(0, 0), XP_E_WRONGSTATE);
  EXPECT_EQ(sink.Seek(13, 0), XP_E_WRONGSTATE);
  // The four announced bytes are used up, so one more is refused and must not reach the file.
  EXPECT_EQ(sink.Write("e", 1), ZOV_E_TASK_RESPONSE_SET);
  EXPECT_EQ(sink.GetResponse(), 0xA004u);
  sink.Close();
  EXPECT_EQ(ReadFileText(path), "0123abcd");
}

}  // namespace
