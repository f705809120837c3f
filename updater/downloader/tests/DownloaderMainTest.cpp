/*
 * Tests the downloader's command line, its main decision flow, its move to a temporary folder and
 * the built program itself. The flow tests call DownloaderWinMain with a host made of fakes, so
 * starts and dialogs are recorded instead of happening, while manifests come from the loopback
 * server. The relocation tests build on the same fixture and call DownloaderRelocateToTemp
 * directly. The last test runs the real executable, which finds its folders through the
 * environment that DownloaderTestWorld has set.
 */
#include "DownloaderMain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "DownloaderStrings.h"
#include "DownloaderTestSupport.h"
#include "InstallerPlatform.h"
#include "MainProcess.h"

namespace {

namespace fs = std::filesystem;

// The fourth row covers the odd spellings: blanks around '=' are skipped, the value "1-2" ends at
// the dash and gives "1", and of two values for the same option the later one, "4", wins.
TEST(DownloaderMainTest, OptionsAreReadWithoutRegardToCase) {
  const struct {
    const char16_t* line;
    const char* qln;
    const char* tarq;
    bool force;
  } cases[] = {
      {u"/ProtocolVersionOfQLN=01900010 /ProtocolVersionOfTARQ=01900010", "01900010", "01900010", false},
      {u"  /forceupdate ", "", "", true},
      {u"ForceUpdate", "", "", true},
      {u"/protocolversionofqln = 1-2 /ProtocolVersionOfTARQ=3/ProtocolVersionOfTARQ=4", "1", "4", false},
      {u"/Execute /Other=1", "", "", false},
      {u" ", "", "", false},
  };
  for (const auto& c : cases) {
    DownloaderOptions options;
    DownloaderParseOptions(c.line, options);
    EXPECT_EQ(options.qlnProtocol, c.qln) << Narrow(c.line);
    EXPECT_EQ(options.tarqProtocol, c.tarq) << Narrow(c.line);
    EXPECT_EQ(options.force, c.force) << Narrow(c.line);
  }
}

// Only an empty text asks for the locale; "x" has no leading digits and gives 0. The truncated
// case is 66572 - 65536 = 1036.
TEST(DownloaderMainTest, UiLanguageComesFromItsLeadingDigitsOrTheLocale) {
  EXPECT_EQ(DownloaderGetUiLanguage(u"1036"), 1036);
  EXPECT_EQ(DownloaderGetUiLanguage(u"1041x"), 1041);
  EXPECT_EQ(DownloaderGetUiLanguage(u"x"), 0);
  EXPECT_EQ(DownloaderGetUiLanguage(u"66572"), 1036);  // truncated to 16 bits
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(DownloaderGetUiLanguage(u""), 1031);
  // Also keeps the German setting from the tests that run later in this process.
  unsetenv("LANG");
  EXPECT_EQ(DownloaderGetUiLanguage(u""), 1033);
}

// Serves one manifest for each outcome of the check and fills the host with fakes. The manifests
// are chosen for Windows 6.3, so a win6.1 section applies while a win10.0 section counts as none.
// "update" and "noupdate" differ only in C2_ProductVersionMin. The installer URLs are not fetched,
// because the dialog is replaced by a counter that notes the URL.
class DownloaderFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = &DownloaderTestWorld::Get();
    const std::string head = "[QLNINST2]\n[QLNINST2/win6.1]\n";
    world_->Serve(
        "flow/update/QLNVersion.xpd",
        head + "C2_URI=http://127.0.0.1:1/setup.exe\nC2_ProtocolVersion=01900010\nC2_ProductVersionMin=9.0\n");
    world_->Serve("flow/noupdate/QLNVersion.xpd",
                  head + "C2_URI=http://127.0.0.1:1/setup.exe\nC2_ProtocolVersion=01900010\n");
    world_->Serve("flow/nosection/QLNVersion.xpd", "[QLNINST2]\n[QLNINST2/win10.0]\nC2_URI=x\n");
    world_->Serve("flow/emptyuri/QLNVersion.xpd", head + "C2_ProductVersionMin=9.0\n");
    // Reports a connection without probing the network, so the result does not depend on the
    // machine. TearDown removes the replacement.
    DownloaderSetConnectivityTestForTesting([](bool& connected) {
      connected = true;
      return S_OK;
    });
    host_.instanceLock = &lock_;
    host_.launcher = &launcher_;
    host_.modulePath = [] { return std::u16string(u"/opt/quillon/QLNDownloader"); };
    host_.driveKind = [](const std::u16string&) { return DownloaderDriveKind::Fixed; };
    host_.showProgressDialog = [this](UpdateInfo& info) {
      ++dialogs_;
      shownUrl_ = info.GetInstallerUrl();
    };
  }
  void TearDown() override {
    DownloaderSetConnectivityTestForTesting(nullptr);
    world_->RemoveSettings();
  }

  const DownloaderTestWorld* world_ = nullptr;
  FakeInstanceLock lock_;
  RecordingLauncher launcher_;
  DownloaderHost host_;
  int dialogs_ = 0;
  std::u16string shownUrl_;
};

// Equal protocol versions make the update optional, and a higher TARQ version makes it mandatory.
// A forced update with equal versions uses the mandatory text but stays silent when the manifest
// has no section or can't be fetched. In the last two rows a single blank still leads to the
// optional question, whereas an empty line opens the dialog without asking, even with no section.
TEST_F(DownloaderFlowTest, DecisionTableOfTheMainFlow) {
  const std::u16string optional = u"/ProtocolVersionOfQLN=01900010 /ProtocolVersionOfTARQ=01900010";
  const std::u16string mandatory = u"/ProtocolVersionOfQLN=01900010 /ProtocolVersionOfTARQ=99990990";
  const std::u16string forced = u"/ForceUpdate /ProtocolVersionOfQLN=01900010 /ProtocolVersionOfTARQ=01900010";
  const std::u16string forcedMandatory = u"-forceupdate -ProtocolVersionOfQLN=01900010 -ProtocolVersionOfTARQ=99990990";
  // Protocol versions compare byte by byte, not as numbers: '9' is above '1', so "9" is newer than
  // "10" and there is nothing to do.
  const std::u16string newer = u"/ProtocolVersionOfQLN=9 /ProtocolVersionOfTARQ=10";
  const struct {
    std::u16string line;
    const char* manifest;  // "fetch" is a manifest that cannot be fetched
    std::vector<int> texts;
    int dialogs;
  } cases[] = {
      {optional, "update", {IDS_OPTIONAL_UPDATE}, 1},
      {optional, "noupdate", {}, 0},
      {optional, "nosection", {}, 0},
      {optional, "fetch", {}, 0},
      {optional, "emptyuri", {}, 0},
      {mandatory, "update", {IDS_MANDATORY_UPDATE}, 1},
      {mandatory, "noupdate", {IDS_MANDATORY_UPDATE}, 1},
      {mandatory, "nosection", {IDS_ERROR}, 0},
      {mandatory, "fetch", {IDS_NO_SERVER, IDS_CANCEL_QUESTION}, 0},
      {mandatory, "emptyuri", {IDS_MANDATORY_UPDATE}, 1},
      {forced, "update", {IDS_MANDATORY_UPDATE}, 1},
      {forced, "noupdate", {IDS_MANDATORY_UPDATE}, 1},
      {forced, "nosection", {}, 0},
      {forced, "fetch", {}, 0},
      {forcedMandatory, "nosection", {IDS_ERROR}, 0},
      {newer, "update", {}, 0},
      {u" ", "update", {IDS_OPTIONAL_UPDATE}, 1},
      {u"", "nosection", {}, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // A new recorder for each row, so that TextIds() holds the boxes of this row alone.
    ScopedUi scoped;
    // Yes to every question; Cancel and then Yes to a failure prompt.
    scoped.ui.Answer(std::string(c.manifest) == "fetch" ? std::vector<int>{IDCANCEL, IDYES} : std::vector<int>{IDYES});
    // The 404 address makes the manifest download fail. In the mandatory case the failure prompt
    // is then cancelled and the cancel question answered with Yes.
    world_->SetManifestBase(std::string(c.manifest) == "fetch"
                                ? world_->Url("/status/404/")
                                : world_->Url(std::string("/files/flow/") + c.manifest + "/"));
    dialogs_ = 0;
    EXPECT_EQ(DownloaderWinMain(c.line, host_), 0) << i;
    EXPECT_EQ(scoped.ui.TextIds(), c.texts) << i;
    EXPECT_EQ(dialogs_, c.dialogs) << i;
    // The lock has to be free again on each path, including those that end early.
    EXPECT_FALSE(lock_.held) << i;
  }
}

// The empty command line opened the dialog in the decision table, so a count of 0 here comes from
// the lock.
TEST_F(DownloaderFlowTest, ASecondInstanceDoesNothing) {
  ScopedUi scoped;
  lock_.takenElsewhere = true;
  EXPECT_EQ(DownloaderWinMain(u"", host_), 0);
  EXPECT_EQ(dialogs_, 0);
  EXPECT_TRUE(scoped.ui.Boxes().empty());
}

// Puts a stand-alone program file on a pretended removable drive. The host's lambdas read program_
// and kind_ when they are called, so a test can still change both after SetUp.
class RelocationTest : public DownloaderFlowTest {
 protected:
  void SetUp() override {
    DownloaderFlowTest::SetUp();
    program_ = world_->root + "/usb/QLNDownloader";
    fs::create_directories(world_->root + "/usb");
    std::ofstream(program_, std::ios::binary) << "program bytes";
    folder_ = world_->temp + "/{EA73FE24-9ED9-4327-84AF-2E29115E6077}";
    std::error_code ignored;
    // A copy left by an earlier test would otherwise decide the outcome of this one.
    fs::remove_all(folder_, ignored);
    host_.modulePath = [this] { return Wide(program_); };
    host_.driveKind = [this](const std::u16string&) { return kind_; };
  }
  // Relocation starts from a held lock, as in the real flow, so the mutex is created first.
  bool Relocate(QLNMutex& mutex) {
    EXPECT_TRUE(mutex.Create());
    return DownloaderRelocateToTemp(u"", host_, mutex);
  }

  std::string program_, folder_;
  DownloaderDriveKind kind_ = DownloaderDriveKind::Removable;
};

TEST_F(RelocationTest, AProgramOnARemovableDriveStartsItsCopyFromAPrivateFolder) {
  QLNMutex mutex(&lock_);
  EXPECT_TRUE(Relocate(mutex));
  ASSERT_EQ(launcher_.Starts().size(), 1u);
  EXPECT_EQ(Narrow(launcher_.Starts()[0]), folder_ + "/QLNDownloader");
  EXPECT_EQ(RunCommand("cmp '" + program_ + "' '" + folder_ + "/QLNDownloader'"), 0);
  // The copy needs the instance lock for itself, so this process must have let it go.
  EXPECT_FALSE(lock_.held);
  struct stat info {};
  ASSERT_EQ(stat(folder_.c_str(), &info), 0);
  // Only the owner may enter the folder that the copy is started from.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RelocationTest, RunsInPlaceWhenItNeedNotOrCannotMove) {
  {
    kind_ = DownloaderDriveKind::Fixed;
    QLNMutex mutex(&lock_);
    EXPECT_FALSE(Relocate(mutex));
    EXPECT_FALSE(PathExists(folder_));
  }
  {
    kind_ = DownloaderDriveKind::Removable;
    // Without this check the copy would find itself on a removable drive as well and start another
    // copy, over and over.
    program_ = folder_ + "/QLNDownloader";  // already the relocated copy
    QLNMutex mutex(&lock_);
    EXPECT_FALSE(Relocate(mutex));
  }
  EXPECT_TRUE(launcher_.Starts().empty());
}

// After a refused start this process carries on with the update itself, so it must hold the lock
// again.
TEST_F(RelocationTest, ACopyThatDidNotStartTakesTheLockBackAndRunsInPlace) {
  RecordingLauncher refusing(false);
  host_.launcher = &refusing;
  QLNMutex mutex(&lock_);
  EXPECT_FALSE(Relocate(mutex));
  EXPECT_EQ(refusing.Starts().size(), 1u);
  EXPECT_TRUE(lock_.held);
  EXPECT_TRUE(mutex.IsHeld());
}

// Root could write into the foreign folder without an error, so only a look at its owner can stop
// the move. No copy may be started and the lock stays held.
TEST_F(RelocationTest, AFolderPlantedByAnotherUserKeepsTheProgramInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  fs::create_directories(folder_);
  ASSERT_EQ(chown(folder_.c_str(), 54321, 54321), 0);
  QLNMutex mutex(&lock_);
  EXPECT_FALSE(Relocate(mutex));
  EXPECT_TRUE(launcher_.Starts().empty());
  EXPECT_TRUE(lock_.held);
  // Gives the folder back to root, the user this test runs as.
  ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
}

// The program itself, offscreen, against the loopback HTTPS server.
TEST(DownloaderProgramTest, RunsOnceAndInstallsAsAWebInstaller) {
  // Get() also sets HOME, the XDG folders and the certificate file in this process, and the
  // program started below inherits them.
  const DownloaderTestWorld& world = DownloaderTestWorld::Get();
  if (!world.pkiMade) GTEST_SKIP() << "openssl or osslsigncode could not make the test signatures";
  const std::string program = std::string(QLN_BIN_DIR) + "/QLNDownloader";
  const std::string temp = world.root + "/program-tmp";
  const std::string folder = temp + "/{EA73FE24-9ED9-4327-84AF-2E29115E6077}";
  fs::create_directories(temp);
  // A web installer's URL without an extension; the program is told of a PE handler, so it fetches.
  world.ServeFile("program/QLNSetup", world.good);
  world.Serve("program/QLNVersion.xpd",
              "[QLNINST2]\n[QLNINST2/win6.1]\nC2_URI=" + world.Url("/files/program/QLNSetup", true) + "\n");
  world.SetManifestBase(world.Url("/files/program/", true));
  BinfmtFolder binfmt;
  binfmt.Write("wine", BinfmtFolder::kPeHandler);
  // The own TMPDIR keeps this folder apart from the one the relocation tests use. Offscreen, no
  // one can press a button, so a run stuck at a question is ended by timeout with 124 instead of
  // 0.
  const std::string run = "env QT_QPA_PLATFORM=offscreen TMPDIR='" + temp + "' " + kBinfmtFolderVariable + "='" +
                          binfmt.path() + "' timeout 60 '" + program + "'";

  // Another instance holds the lock: this start ends at once and does nothing.
  {
    // A real named lock held by this process. The scope ends before the second run, so the lock is
    // free by then.
    auto other = DownloaderCreateNamedLock(kDownloaderMutexName);
    ASSERT_TRUE(other->Acquire());
    EXPECT_EQ(RunCommand(run), 0);
    EXPECT_FALSE(PathExists(folder));
  }
  // Without parameters the command line is empty, so the program installs without a question. The
  // saved file gets the name QLNSetup.exe although the URL has no extension.
  EXPECT_EQ(RunCommand(run), 0);
  // The installer was saved and passed its check; the kernel's own binfmt_misc has no handler for
  // it, so its start fails here and the folder stays.
  EXPECT_EQ(RunCommand("cmp '" + world.good + "' '" + folder + "/QLNSetup.exe'"), 0);
  world.RemoveSettings();
}

}  // namespace
