/*
 * Runs the browser core against a real SQLite file and real folders below the test environment's
 * directory. Tests write rows and files, then read them back through the core's listing, paging,
 * counting and deleting calls. The database stays open only while a keeper is held, so most tests
 * keep one in a local variable to the end. Some tests replace parts first: the core itself, its
 * file system accessor or the process's availability checker.
 */
#include "ZovBrowserCore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "CoreTestEnv.h"
#include "DatabaseTestFixture.h"
#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "ZofCapabilityInformation.h"
#include "ZovCachedFileBundle.h"
#include "ZovDBAccessorFileSystem.h"
#include "ZovDBElementFactory.h"

namespace {

namespace fs = std::filesystem;

class ZovBrowserCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<ZovBrowserCore>(configuration_, capabilities_);
    // Every path counts as available here, so no test depends on a volume probe unless it builds a
    // core without this line.
    core_->SetAvailabilityTestForTesting([](const XpString&) { return true; });
    // Reads core_ at each call, so the provider also follows a test that puts another core in its
    // place.
    ZovDBConnectionKeeper::SetAccessorProvider([this] { return core_->GetDBAccessor(); });
    databaseFile_ = ZovGetDatabaseFilePath(true).GetString().ToUtf8();
  }
  void TearDown() override {
    core_.reset();
    ZovDBConnectionKeeper::SetAccessorProvider(nullptr);
  }
  std::string Sqlite(const std::string& sql) { return RunSqliteTool(databaseFile_, sql); }
  // Opens (creating) the database and hands out its keeper.
  XpSharedPtr<ZovDBConnectionKeeper> Open() {
    // The caller has to keep the result: dropping the last reference closes the database.
    // Open().Reset() therefore creates the file and closes it again at once.
    XpSharedPtr<ZovDBConnectionKeeper> keeper;
    EXPECT_EQ(XP_S_OK, core_->OpenDatabase(keeper, nullptr));
    return keeper;
  }
  std::uint32_t AddFolder(const fs::path& path) {
    // The directory is made on disk as well as in the database, because some tests go on to put
    // files in it or delete it through the core.
    fs::create_directories(path);
    // Stays 0 when the call below fails; the test then goes on with a handle that the core
    // refuses.
    std::uint32_t handle = 0;
    EXPECT_EQ(XP_S_OK, core_->GetDBAccessor()->AddFolder(
                           XpStringFromUtf8StdString(path.filename().string()), Key("f"), Key("f"),
                           XpPath(XpStringFromUtf8StdString(path.string()), XP_PATH_KIND_DIRECTORY), Date(), &handle));
    return handle;
  }
  std::uint32_t AddSubFolder(std::uint32_t parent, const fs::path& path) {
    fs::create_directories(path);
    std::uint32_t handle = 0;
    EXPECT_EQ(XP_S_OK, core_->GetDBAccessor()->AddObjectUnderParent(
                           parent, XpStringFromUtf8StdString(path.filename().string()), Key("f"), Key("f"),
                           XpPath(XpStringFromUtf8StdString(path.string()), XP_PATH_KIND_DIRECTORY), Date(), &handle));
    return handle;
  }

  CoreTestEnv env_;
  ZovConfiguration configuration_;
  ZofCapabilityInformation capabilities_;
  std::unique_ptr<ZovBrowserCore> core_;
  std::string databaseFile_;
};

TEST_F(ZovBrowserCoreTest, ConsolePathsWithDotComponentsAreNotFound) {
  const char16_t* paths[] = {u"..", u"../etc/passwd", u"/a/../../x", u"./a", u"a/.", u"a/./b", u"/.."};
  for (const char16_t* path : paths) {
    // Starting from 7 shows that the call itself writes 0 to both results and does not just leave
    // them alone.
    std::uint32_t handle = 7;
    std::uint32_t parent = 7;
    EXPECT_EQ(ZOV_E_OBJECT_NOT_FOUND, core_->GetObjectStatus(1, path, &handle, &parent)) << XpString(path).ToUtf8();
    EXPECT_EQ(0u, handle);
    EXPECT_EQ(0u, parent);
  }
  std::uint32_t handle = 0;
  std::uint32_t parent = 0;
  // Two dots inside a name are not a dot component. This path passes that check and fails later,
  // with the error for a kind that has no folder.
  EXPECT_EQ(ZOV_E_NO_FOLDER_FOR_KIND, core_->GetObjectStatus(99, u"a..b", &handle, &parent));
}

TEST_F(ZovBrowserCoreTest, SizesRoundUpOnlyWithConsoleInformation) {
  // Without console information there is no cluster size, and a size comes back unchanged.
  EXPECT_EQ(1000, core_->RoundUpToClusterSize(1000));
  EXPECT_FALSE(core_->CheckResponderVersion());
  ASSERT_TRUE(core_->SetTarqInfo(u"<TARQInformation clusterSize=\"32\" responderVersion=\"2.00\"/>"));
  // The attribute counts units of 1024 bytes: 32 gives 32768. One byte more than a cluster takes a
  // second one, so 32769 becomes 65536, while 0 stays 0.
  EXPECT_EQ(32768, core_->GetClusterSize());
  EXPECT_EQ(32768, core_->RoundUpToClusterSize(1));
  EXPECT_EQ(32768, core_->RoundUpToClusterSize(32768));
  EXPECT_EQ(65536, core_->RoundUpToClusterSize(32769));
  EXPECT_EQ(0, core_->RoundUpToClusterSize(0));
  EXPECT_TRUE(core_->CheckResponderVersion());
  // A document with another root element is refused and leaves the earlier values standing: the
  // version is still 200, read from "2.00".
  EXPECT_FALSE(core_->SetTarqInfo(u"<other/>"));
  EXPECT_EQ(200u, core_->GetResponderVersion());
  // Clearing ends the rounding again, so 5 stays 5 and does not become a whole cluster.
  core_->ClearTarqInfo();
  EXPECT_EQ(5, core_->RoundUpToClusterSize(5));
}

TEST_F(ZovBrowserCoreTest, AFailedOpenLeavesNoCurrentKeeperUntilTheFileIsMended) {
  { std::ofstream(databaseFile_) << "this is not a database, only some text that fills a page or two"; }
  XpSharedPtr<ZovDBConnectionKeeper> first;
  EXPECT_NE(XP_S_OK, core_->OpenDatabase(first, nullptr));
  // The first keeper is still held here. If a failed open left it as the current one, this call
  // could hand it out and report success.
  XpSharedPtr<ZovDBConnectionKeeper> second;
  EXPECT_NE(XP_S_OK, core_->OpenDatabase(second, nullptr));
  EXPECT_FALSE(core_->GetDBAccessor()->IsOpen());

  fs::remove(databaseFile_);
  XpSharedPtr<ZovDBConnectionKeeper> good = Open();
  EXPECT_TRUE(core_->GetDBAccessor()->IsOpen());
  // The keepers of the failed opens close nothing when they go.
  first.Reset();
  second.Reset();
  EXPECT_TRUE(core_->GetDBAccessor()->IsOpen());
  XpSharedPtr<ZovDBConnectionKeeper> again;
  EXPECT_EQ(XP_S_OK, core_->OpenDatabase(again, nullptr));
  // While a keeper is held, another open gives out the same one. Both references must go before
  // the database closes, as the last lines show.
  EXPECT_EQ(good.Get(), again.Get());
  again.Reset();
  good.Reset();
  EXPECT_FALSE(core_->GetDBAccessor()->IsOpen());
}

TEST_F(ZovBrowserCoreTest, ARebuildDropsTheLogOfAChildKilledMidWrite) {
  // Creates the database and closes it, so the child below starts from a complete file that this
  // process no longer has open.
  Open().Reset();
  // The child uses SQLite directly and never returns to the test framework, so only the parent
  // goes on to the checks.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(databaseFile_.c_str(), &db);
    // With automatic checkpoints off, the committed rows stay in the log beside the database and
    // are not moved into the main file.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=0; CREATE TABLE junk(x);",
                 nullptr, nullptr, nullptr);
    for (int i = 0; i < 200; ++i)
      sqlite3_exec(db, "INSERT INTO junk VALUES(randomblob(1000));", nullptr, nullptr, nullptr);
    // This transaction is never committed, so the child dies with a write under way on top of its
    // 200 committed rows.
    sqlite3_exec(db, "BEGIN; INSERT INTO junk VALUES(randomblob(100000));", nullptr, nullptr, nullptr);
    // The signal cannot be caught: no destructor or sqlite3_close runs, and the log file is left
    // behind.
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The child must have died by the signal and its log must exist; otherwise the rebuild would
  // have nothing to drop and the test would pass for no reason.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(databaseFile_ + "-wal"));

  XpSharedPtr<ZovDBConnectionKeeper> keeper;
  ASSERT_EQ(XP_S_OK, core_->ReconstructDatabase(keeper));
  EXPECT_TRUE(core_->GetDBAccessor()->IsOpen());
  // The core's connection is closed before the command-line tool opens the same file.
  keeper.Reset();
  EXPECT_FALSE(core_->GetDBAccessor()->IsOpen());
  // Only the tool's checks are skipped; those above have already run.
  if (!HaveSqliteTool()) GTEST_SKIP() << "no sqlite3 tool";
  EXPECT_EQ("ok\n", Sqlite("PRAGMA integrity_check"));
  // If the old log were applied to the new file, the child's table would show up here.
  EXPECT_EQ("0\n", Sqlite("SELECT count(*) FROM sqlite_master WHERE name = 'junk'"));
}

TEST_F(ZovBrowserCoreTest, AFailedDeleteKeepsItsRow) {
  XpSharedPtr<ZovDBConnectionKeeper> keeper = Open();
  const fs::path folder = fs::path(env_.Folder()) / "music" / "album";
  const std::uint32_t handle = AddFolder(folder);
  std::ofstream(folder / "song.mp3") << "x";

  {
    // The console still reads a file of the folder.
    const auto reading =
        ZovCachedFileBundle::Global().Acquire(XpStringFromUtf8StdString((folder / "song.mp3").string()));
    // The acquired bundle lives until the end of this block and keeps the song in use, so the
    // deletion has to fail as a whole: both the row and the file are checked afterwards.
    EXPECT_NE(XP_S_OK, core_->DeleteObject(handle));
  }
  XpSharedPtr<IZofDBElement> element;
  EXPECT_EQ(XP_S_OK, core_->GetElementByHandle(handle, false, element));
  EXPECT_FALSE(element.IsNull());
  EXPECT_TRUE(fs::exists(folder / "song.mp3"));

  // The same call succeeds once the reader is gone, and it removes the folder together with the
  // song in it.
  EXPECT_EQ(XP_S_OK, core_->DeleteObject(handle));
  EXPECT_FALSE(fs::exists(folder));
  // Emptied first, so that the null below comes from the new lookup and is not left over from the
  // earlier one.
  element.Reset();
  core_->GetElementByHandle(handle, false, element);
  EXPECT_TRUE(element.IsNull());

  const struct {
    // Handles of this kind name no deletable object. Handle 1, for one, is the parent whose
    // children are the built-in views in the paging test.
    std::uint32_t handle;
    XpResult expected;
  } refused[] = {{0, ZOV_E_UNSUITABLE_HANDLE}, {1, ZOV_E_UNSUITABLE_HANDLE}, {259, ZOV_E_UNSUITABLE_HANDLE}};
  for (const auto& c : refused) EXPECT_EQ(c.expected, core_->DeleteObject(c.handle)) << c.handle;
}

TEST_F(ZovBrowserCoreTest, TheEnumerationCacheIsKeyedOnTheFilters) {
  XpSharedPtr<ZovDBConnectionKeeper> keeper = Open();
  const fs::path root = fs::path(env_.Folder()) / "videos";
  const std::uint32_t parent = AddFolder(root);
  AddSubFolder(parent, root / "a");
  AddSubFolder(parent, root / "b");
  ZofDBElementList children;
  ASSERT_EQ(XP_S_OK, core_->EnumElements(children, parent, false, nullptr, {}));
  EXPECT_EQ(2u, children.size());
  // Added straight through the accessor, without telling the core, so the list cached for these
  // arguments still has two entries.
  AddSubFolder(parent, root / "c");
  ASSERT_EQ(XP_S_OK, core_->EnumElements(children, parent, false, nullptr, {}));
  EXPECT_EQ(2u, children.size());  // served from the cache
  ASSERT_EQ(XP_S_OK, core_->EnumElements(children, parent, false, nullptr, {12345}));
  EXPECT_EQ(3u, children.size());  // other filters: enumerated anew
  std::int32_t count = 0;
  // Counts with the filter that was just enumerated, so it must agree with the fresh list of three
  // and not with the older list of two.
  ASSERT_EQ(XP_S_OK, core_->GetNumOfElements(parent, false, &count, nullptr, {12345}));
  EXPECT_EQ(3, count);
  // Clearing drops the cache and the handles given out so far.
  core_->ClearCache();
  EXPECT_EQ(ZOV_E_UNSUITABLE_HANDLE, core_->EnumElements(children, parent, false, nullptr, {}));
}

TEST_F(ZovBrowserCoreTest, APageIsTheWindowOfTheListingAndItsTotalTheListingsLength) {
  XpSharedPtr<ZovDBConnectionKeeper> keeper = Open();
  const fs::path music = fs::path(env_.Folder()) / "music";
  const std::uint32_t folder = AddFolder(music);
  // Registered out of alphabetical order. The expected order is never written down; pages are
  // compared with the full listing of the same parent.
  for (const char* title : {"e", "a", "d", "b", "c"}) {
    TestContext song(XpStringFromUtf8StdString((music / (std::string(title) + ".mp3")).string()), 10,
                     Song(title, "Ann", "First"));
    std::uint32_t handle = 0;
    ASSERT_EQ(XP_S_OK, core_->GetDBAccessor()->RegisterContent(folder, song, &handle));
  }
  ZofDBElementList views;
  // The children of handle 1 are the views, and the third is used as the songs view below. The
  // size check guards that index.
  ASSERT_EQ(XP_S_OK, core_->EnumElements(views, 1, false, nullptr, {}));
  ASSERT_GE(views.size(), 3u);
  // The songs view is read by window; the folder's listing is cut from the whole and kept.
  for (const std::uint32_t parent : {views[2]->GetHandle(), folder}) {
    // For five songs these windows give 2, 2, 1, 0 and 0 entries: one runs past the end, one
    // starts exactly at it and one asks for nothing.
    const std::pair<std::uint32_t, std::uint32_t> windows[] = {{0, 2}, {3, 100}, {4, 1}, {5, 3}, {0, 0}};
    std::vector<ZofDBElementList> pages;
    for (const auto& [first, count] : windows) {
      ZofDBElementList page;
      std::int32_t total = -1;
      ASSERT_EQ(XP_S_OK, core_->EnumElementsRange(page, &total, parent, false, first, count, nullptr, {}));
      EXPECT_EQ(5, total) << parent;
      pages.push_back(page);
    }
    std::int32_t count = -1;
    ASSERT_EQ(XP_S_OK, core_->GetNumOfElements(parent, false, &count, nullptr, {}));
    EXPECT_EQ(5, count);
    ZofDBElementList all;
    // The full list is read after the pages, so within a round the pages cannot have been cut from
    // this call's result.
    ASSERT_EQ(XP_S_OK, core_->EnumElements(all, parent, false, nullptr, {}));
    ASSERT_EQ(5u, all.size());
    for (std::size_t w = 0; w < pages.size(); ++w) {
      const auto [first, size] = windows[w];
      // Computed in size_t and cut to the list's length. For {3, 100} the end is 5 and the size 5
      // - 3 = 2; for {5, 3} it is 5 - 5 = 0.
      const std::size_t end = std::min<std::size_t>(all.size(), std::size_t{first} + size);
      ASSERT_EQ(end - std::min<std::size_t>(first, end), pages[w].size()) << parent << " " << first << "+" << size;
      for (std::size_t i = 0; i < pages[w].size(); ++i)
        EXPECT_EQ(all[first + i]->GetHandle(), pages[w][i]->GetHandle());
    }
  }
  // A page after a write lists the folder as it is now, also when its whole listing was just read.
  AddSubFolder(folder, music / "more");
  ZofDBElementList page;
  std::int32_t total = -1;
  ASSERT_EQ(XP_S_OK, core_->EnumElementsRange(page, &total, folder, false, 0, 100, nullptr, {}));
  // Five songs and the new sub-folder.
  EXPECT_EQ(6, total);
  EXPECT_EQ(6u, page.size());
  EXPECT_EQ(ZOV_E_UNSUITABLE_HANDLE, core_->EnumElementsRange(page, &total, 0, false, 0, 10, nullptr, {}));
}

TEST_F(ZovBrowserCoreTest, PagingAFolderBuildsTheElementsOfItsPagesOnlyAndCountingBuildsNone) {
  XpSharedPtr<ZovDBConnectionKeeper> keeper = Open();
  const fs::path music = fs::path(env_.Folder()) / "music";
  const std::uint32_t folder = AddFolder(music);
  constexpr int kSongs = 120;
  for (int i = 0; i < kSongs; ++i) {
    const std::string title = "s" + std::to_string(i);
    TestContext song(XpStringFromUtf8StdString((music / (title + ".mp3")).string()), 10,
                     Song(title.c_str(), "Ann", "First"));
    std::uint32_t handle = 0;
    ASSERT_EQ(XP_S_OK, core_->GetDBAccessor()->RegisterContent(folder, song, &handle));
  }
  // The folder's own element is built for each request; none for a child outside the page.
  std::uint64_t built = ZovDBStoredElementsBuilt();
  std::int32_t count = -1;
  ASSERT_EQ(XP_S_OK, core_->GetNumOfElements(folder, false, &count, nullptr, {}));
  EXPECT_EQ(kSongs, count);
  // The counter only ever grows, so the difference from the value taken before the call is what
  // matters: at most the folder's own element, none of its 120 songs.
  EXPECT_LE(ZovDBStoredElementsBuilt() - built, 1u);
  std::vector<std::uint32_t> paged;
  // Starts at 0, 50, 100 and 150, giving 50, 50, 20 and 0 entries. The last round checks that a
  // page past the end still reports the total and builds no song.
  for (std::uint32_t first = 0; first < kSongs + 50; first += 50) {
    built = ZovDBStoredElementsBuilt();
    ZofDBElementList page;
    std::int32_t total = -1;
    ASSERT_EQ(XP_S_OK, core_->EnumElementsRange(page, &total, folder, false, first, 50, nullptr, {}));
    EXPECT_EQ(kSongs, total);
    // One more than the page's size allows for the folder's own element.
    EXPECT_LE(ZovDBStoredElementsBuilt() - built, page.size() + 1) << first;
    for (const auto& element : page) paged.push_back(element->GetHandle());
  }
  // What the kept ids hold is a few bytes a child, let go on release.
  EXPECT_EQ(static_cast<std::size_t>(kSongs), ZovDBKeptWindowIds());
  core_->ReleaseKeptListings();
  EXPECT_EQ(0u, ZovDBKeptWindowIds());
  ZofDBElementList all;
  // Read after the release and compared with the joined pages, so a song skipped, repeated or out
  // of order at a page border shows up.
  ASSERT_EQ(XP_S_OK, core_->EnumerateChildrenOf(folder, false, all, nullptr, {}));
  std::vector<std::uint32_t> whole;
  for (const auto& element : all) whole.push_back(element->GetHandle());
  EXPECT_EQ(whole, paged);
  // A page asked for after the release reads the listing again.
  ZofDBElementList page;
  std::int32_t total = -1;
  // Starts at the last song, index 119, so one entry remains of the 50 asked for.
  ASSERT_EQ(XP_S_OK, core_->EnumElementsRange(page, &total, folder, false, kSongs - 1, 50, nullptr, {}));
  ASSERT_EQ(1u, page.size());
  EXPECT_EQ(whole.back(), page[0]->GetHandle());
  // Clearing the cache lets the kept ids go too.
  EXPECT_EQ(static_cast<std::size_t>(kSongs), ZovDBKeptWindowIds());
  core_->ClearCache();
  EXPECT_EQ(0u, ZovDBKeptWindowIds());
}

TEST_F(ZovBrowserCoreTest, PagesAroundWritesAgreeWithTheListingAsItIsNow) {
  XpSharedPtr<ZovDBConnectionKeeper> keeper = Open();
  const fs::path music = fs::path(env_.Folder()) / "music";
  const std::uint32_t folder = AddFolder(music);
  auto add = [&](const std::string& title) {
    TestContext song(XpStringFromUtf8StdString((music / (title + ".mp3")).string()), 10,
                     Song(title.c_str(), "Ann", "First"));
    std::uint32_t handle = 0;
    EXPECT_EQ(XP_S_OK, core_->GetDBAccessor()->RegisterContent(folder, song, &handle));
    return handle;
  };
  std::vector<std::uint32_t> songs;
  for (int i = 0; i < 8; ++i) songs.push_back(add("s" + std::to_string(i)));
  // The reference for the pages: enumerates the folder directly and returns only the handles, in
  // order.
  auto listing = [&] {
    ZofDBElementList all;
    EXPECT_EQ(XP_S_OK, core_->EnumerateChildrenOf(folder, false, all, nullptr, {}));
    std::vector<std::uint32_t> handles;
    for (const auto& element : all) handles.push_back(element->GetHandle());
    return handles;
  };
  auto page = [&](std::uint32_t first, std::uint32_t count, std::int32_t* total) {
    ZofDBElementList elements;
    EXPECT_EQ(XP_S_OK, core_->EnumElementsRange(elements, total, folder, false, first, count, nullptr, {}));
    std::vector<std::uint32_t> handles;
    for (const auto& element : elements) handles.push_back(element->GetHandle());
    return handles;
  };
  const struct {
    const char* name;
    std::function<void()> write;
  } writes[] = {
      {"a song added", [&] { songs.push_back(add("late")); }},
      {"a song deleted", [&] { ASSERT_EQ(XP_S_OK, core_->GetDBAccessor()->DeleteObject(songs[1])); }},
      {"a sub-folder added", [&] { AddSubFolder(folder, music / "more"); }},
  };
  for (const auto& w : writes) {
    std::int32_t total = -1;
    // Read before the write so that a listing is already kept. Without this page, the ones after
    // the write could not be out of date.
    page(0, 3, &total);
    w.write();
    const std::vector<std::uint32_t> now = listing();
    std::vector<std::uint32_t> paged;
    // Walks the folder in steps of three. With eight entries the pages hold 3, 3 and 2, and each
    // must report the new total.
    for (std::uint32_t first = 0; first < now.size(); first += 3) {
      const std::vector<std::uint32_t> handles = page(first, 3, &total);
      EXPECT_EQ(static_cast<std::int32_t>(now.size()), total) << w.name;
      paged.insert(paged.end(), handles.begin(), handles.end());
    }
    EXPECT_EQ(now, paged) << w.name;
  }
}

TEST_F(ZovBrowserCoreTest, NothingIsAddedUnderAParentWhoseVolumeCannotBeReached) {
  // The process's availability checker decides, as in the running program.
  core_ = std::make_unique<ZovBrowserCore>(configuration_, capabilities_);
  auto owned = std::make_unique<ZovDBAccessorFileSystem>(core_->GetHandleTable(), &configuration_);
  // The core takes ownership of the accessor; this reference stays usable for registering paths as
  // long as the core keeps it.
  ZovDBAccessorFileSystem& fileSystem = *owned;
  core_->SetFileSystemAccessor(std::move(owned));
  const fs::path app = fs::path(env_.Folder()) / "APP";
  fs::create_directories(app);
  ASSERT_EQ(XP_S_OK, fileSystem.RegisterFixedPathHandle(
                         10, XpPath(XpStringFromUtf8StdString(app.string()), XP_PATH_KIND_DIRECTORY)));
  std::uint32_t saves = 0;
  // Made while the folder can still be reached, so the refusals below are tried under a fixed
  // folder and under an ordinary one.
  ASSERT_EQ(XP_S_OK, core_->AddDirectory(10, u"Saves", XpDateTime::Now(), &saves));

  // A local root that is not there, and a network root whose probe (on the checker's worker)
  // finds nothing.
  XpFileAvailableChecker unmounted(
      false, [](const XpString&) { return false; }, [](const XpString&) { return false; });
  // Differs from the checker above only in the last callback, whose true makes the root count as a
  // network path.
  XpFileAvailableChecker shareDown(
      false, [](const XpString&) { return false; }, [](const XpString&) { return true; });
  // Declared after the checkers and so destroyed before them: the process never keeps a pointer to
  // a dead checker, even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { XpSetFileAvailableChecker(nullptr); }
  } restore;
  const struct {
    const char* name;
    XpFileAvailableChecker* checker;
  } volumes[] = {{"unmounted volume", &unmounted}, {"network share that is down", &shareDown}};
  for (const auto& volume : volumes) {
    XpSetFileAvailableChecker(volume.checker);
    for (const std::uint32_t parent : {10u, saves}) {
      std::uint32_t handle = 0;
      EXPECT_EQ(XP_E_UNREACHABLE, core_->AddFile(parent, u"slot.bin", &handle)) << volume.name << " " << parent;
      EXPECT_EQ(XP_E_UNREACHABLE, core_->AddDirectory(parent, u"New", XpDateTime::Now(), &handle))
          << volume.name << " " << parent;
    }
  }
  XpSetFileAvailableChecker(nullptr);
  // A refused call must leave nothing behind, neither the entry nor an empty file in its place.
  for (const fs::path& made : {app / "slot.bin", app / "New", app / "Saves" / "slot.bin", app / "Saves" / "New"})
    EXPECT_FALSE(fs::exists(made)) << made;

  std::uint32_t handle = 0;
  // The same call works once the default checker is back, so the refusals came from the checkers
  // and not from the arguments.
  EXPECT_EQ(XP_S_OK, core_->AddFile(saves, u"slot.bin", &handle));
  EXPECT_TRUE(fs::is_regular_file(app / "Saves" / "slot.bin"));
}

TEST_F(ZovBrowserCoreTest, AnAccountFolderOnTheDiskIsCountedAndPagedAsItsWholeListing) {
  core_->SetFileSystemAccessor(std::make_unique<ZovDBAccessorFileSystem>(core_->GetHandleTable(), &configuration_));
  const fs::path apps = fs::path(env_.Folder()) / "Apps";
  // The home path and the account id are set before the folders are registered, since the
  // registered paths are made from both.
  configuration_.SetApplicationHomePath(XpPath(XpStringFromUtf8StdString(apps.string()), XP_PATH_KIND_DIRECTORY));
  ASSERT_EQ(XP_S_OK, configuration_.SetAccountId(u"ACCOUNT1"));
  ASSERT_EQ(XP_S_OK, core_->RegisterAccountFolders());
  // The directory behind handle 10, which the calls below list, count and page.
  const fs::path folder = apps / "APP" / "ACCOUNT1";
  fs::create_directories(folder);
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; ++i) std::ofstream(folder / ("save-" + std::to_string(i) + ".dat")) << i;
  // A request passes its command as the aborter.
  ZofNullAborter request;
  ZofDBElementList all;
  ASSERT_EQ(XP_S_OK, core_->EnumElements(all, 10, true, &request, {}));
  ASSERT_EQ(static_cast<std::size_t>(kFiles), all.size());
  std::int32_t count = -1;
  ASSERT_EQ(XP_S_OK, core_->GetNumOfElements(10, true, &count, &request, {}));
  EXPECT_EQ(kFiles, count);
  // The pages hold 50, 50, 20, 1 and 0 files; the last one starts exactly at the end.
  for (const std::uint32_t first : {0u, 50u, 100u, 119u, 120u}) {
    ZofDBElementList page;
    std::int32_t total = -1;
    ASSERT_EQ(XP_S_OK, core_->EnumElementsRange(page, &total, 10, true, first, 50, &request, {})) << first;
    EXPECT_EQ(kFiles, total) << first;
    // The subtraction is unsigned, so a start above 120 would wrap round to a huge number. The
    // starts in the list stop at 120.
    ASSERT_EQ(std::min<std::size_t>(50, kFiles - first), page.size()) << first;
    for (std::size_t i = 0; i < page.size(); ++i) {
      EXPECT_EQ(all[first + i]->GetHandle(), page[i]->GetHandle()) << first << " " << i;
    }
  }
}

TEST_F(ZovBrowserCoreTest, AFixedAccountFolderTheUserRemovedIsMadeAgainWithTheNewEntryInIt) {
  core_->SetFileSystemAccessor(std::make_unique<ZovDBAccessorFileSystem>(core_->GetHandleTable(), &configuration_));
  const fs::path apps = fs::path(env_.Folder()) / "Apps";
  configuration_.SetApplicationHomePath(XpPath(XpStringFromUtf8StdString(apps.string()), XP_PATH_KIND_DIRECTORY));
  ASSERT_EQ(XP_S_OK, configuration_.SetAccountId(u"ACCOUNT1"));
  ASSERT_EQ(XP_S_OK, core_->RegisterAccountFolders());
  const fs::path account[] = {apps / "SYSTEM" / "ACCOUNT1", apps / "APP" / "ACCOUNT1", apps / "QGAME" / "ACCOUNT1",
                              apps / "HVGAME" / "ACCOUNT1", apps / "QVM" / "ACCOUNT1"};
  // Parallel to the account array: 6 is SYSTEM, 10 APP, 13 QGAME, 16 HVGAME and 18 QVM. A change
  // in one array needs the same change in the other.
  const std::uint32_t handles[] = {6, 10, 13, 16, 18};
  for (std::size_t i = 0; i < std::size(handles); ++i) {
    for (const bool folder : {true, false}) {
      const std::string name = folder ? "d" : "f.bin";
      // All five folders are removed before each of the ten attempts, so every call starts without
      // its parent directory and none profits from an earlier one.
      for (const fs::path& removed : account) fs::remove_all(removed);
      std::uint32_t handle = 0;
      const XpResult result = folder ? core_->AddDirectory(handles[i], u"d", XpDateTime::Now(), &handle)
                                     : core_->AddFile(handles[i], u"f.bin", &handle);
      EXPECT_EQ(XP_S_OK, result) << "case " << i << " " << name;
      EXPECT_TRUE(folder ? fs::is_directory(account[i] / name) : fs::is_regular_file(account[i] / name))
          << "case " << i << " " << name;
      EXPECT_NE(0u, handle) << "case " << i << " " << name;
      // The other folders of the account are back too, as after any lookup of a fixed folder.
      for (const fs::path& made : account) EXPECT_TRUE(fs::is_directory(made)) << "case " << i << " " << made;
    }
  }
}

}  // namespace
