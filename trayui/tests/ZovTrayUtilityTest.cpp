/*
 * Tests the tray's small helpers: text tables, message boxes, toasts, command line switches, exit
 * codes, the communication lock and the desktop entry. Much of it is table driven, with the case
 * number printed on failure. The language source, the toast library path and the tray fakes are
 * settings shared by the process, so a test that changes them puts them back before it ends.
 */
#include "ZovTrayUtility.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TrayTestDoubles.h"
#include "ZovCommandLine.h"
#include "ZovCommunicationLock.h"
#include "ZovTrayStrings.h"

namespace {

using namespace std::chrono_literals;

TEST(ZovTrayStringsTest, EveryLanguageMapsAndShowsTheEnglishTexts) {
  // Some languages are looked up by the low ten bits of the LCID: 1031 is 0x407 and gives 7, 1053
  // is 0x41D and gives 29. 1041 and 2070 keep their full value. 3082 would give 10 but is expected
  // to fall back to 9, the English entry, as 0 does.
  const std::pair<std::int32_t, std::int32_t> languages[] = {{1031, 7},  {1036, 12}, {1041, 1041}, {2070, 2070},
                                                             {1053, 29}, {3082, 9},  {1033, 9},    {0, 9}};
  for (const auto& [lcid, language] : languages) {
    EXPECT_EQ(ZovGetResourceLanguage(lcid), language) << "LCID " << lcid;
    ZovSetLcidSource([lcid = lcid] { return lcid; });
    EXPECT_EQ(Utf8(ZovLoadString(IDS_APP_NAME)), "Quillon") << "LCID " << lcid;
  }
  ZovSetLcidSource(nullptr);
  EXPECT_EQ(Utf8(ZovLoadString(IDS_STARTED)), "Quillon has started.");
  EXPECT_EQ(Utf8(ZovLoadString(9053)), "Saved Data (Zrn\xE2\x84\xA2/Halvane\xC2\xAE)");
  XpString text(u"kept");
  // A failed load must leave the caller's text as it was, so "kept" has to survive each of these
  // ids.
  for (std::int32_t missing : {9009, 9049, 8999, 9081}) {
    EXPECT_FALSE(ZovLoadString(missing, text)) << missing;
    EXPECT_EQ(Utf8(text), "kept");
  }
}

TEST(ZovTrayUtilityTest, MessageBoxesCarryRelabelledButtons) {
  struct Case {
    std::uint32_t style;
    std::vector<std::pair<int, std::string>> buttons;
    int defaultButton;
    int closeAnswer;
  };
  // Closing a box gives the negative answer where there is one: No for yes/no, Cancel for the
  // pairs with Cancel, and OK where that is the only button. MB_DEFBUTTON2 moves the default
  // button but not the close answer.
  const Case cases[] = {
      {MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2, {{IDYES, "&Yes"}, {IDNO, "&No"}}, IDNO, IDNO},
      {MB_YESNO, {{IDYES, "&Yes"}, {IDNO, "&No"}}, IDYES, IDNO},
      {MB_OK | MB_ICONINFORMATION, {{IDOK, "OK"}}, IDOK, IDOK},
      {MB_OKCANCEL, {{IDOK, "OK"}, {IDCANCEL, "Cancel"}}, IDOK, IDCANCEL},
      {MB_RETRYCANCEL, {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}}, IDRETRY, IDCANCEL},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ZovMessageBoxRequest request = ZovBuildMessageBox(nullptr, u"text", u"Quillon", cases[i].style);
    std::vector<std::pair<int, std::string>> buttons;
    for (const auto& [id, label] : request.buttons) buttons.emplace_back(id, Utf8(label));
    EXPECT_EQ(buttons, cases[i].buttons) << "case " << i;
    EXPECT_EQ(request.defaultButton, cases[i].defaultButton) << "case " << i;
    EXPECT_EQ(request.closeAnswer, cases[i].closeAnswer) << "case " << i;
  }
}

TEST(ZovTrayUtilityTest, BoxThatCannotBeShownGetsItsDefaultAnswer) {
  // Asked before the fakes exist, then again below with a toolkit that cannot show boxes; both
  // must give the default button.
  EXPECT_EQ(ZovShowMessage(IDS_EXIT_QUESTION, MB_YESNO | MB_DEFBUTTON2), IDNO);
  ScopedTrayFakes fakes;
  fakes.toolkit.canShow = false;
  // These queued answers tell the two paths apart. While nothing can be shown, the plain yes/no
  // question returns IDYES, its default, so the queue was not used; once boxes can be shown, the
  // same style returns the queued IDNO.
  fakes.toolkit.answers = {IDNO, IDNO};
  EXPECT_EQ(ZovShowMessage(IDS_EXIT_QUESTION, MB_YESNO | MB_DEFBUTTON2), IDNO);
  EXPECT_EQ(ZovShowMessage(IDS_CREATE_DATABASE_QUESTION, MB_YESNO), IDYES);
  EXPECT_EQ(ZovShowMessage(IDS_ERROR, MB_OK), IDOK);
  fakes.toolkit.canShow = true;
  EXPECT_EQ(ZovShowMessage(IDS_EXIT_QUESTION, MB_YESNO), IDNO);
  EXPECT_EQ(fakes.toolkit.boxes.size(), 1u);
}

TEST(ZovTrayUtilityTest, ToastLibraryMissingShowsNothing) {
  ZovSetToastLibraryPathForTesting("/nonexistent/libQLNRTLib.so");
  EXPECT_FALSE(ZovShowToast(u"text", u"Quillon", false));
  EXPECT_FALSE(ZovSetForegroundDesktopWindow(nullptr));
  ZovSetToastLibraryPathForTesting("relative/libQLNRTLib.so");
  EXPECT_EQ(ZovLoadToastLibrary(), nullptr);
  ZovSetToastLibraryPathForTesting("");
}

TEST(ZovCommandLineTest, SwitchesNeedAPrefixAndIgnoreCase) {
  struct Case {
    std::vector<std::string> arguments;
    bool startup, settings, exit, exitAll, exitAsk, rebuild, check;
  };
  // Exit sets the question flag and exitall does not. ReconstructDatabase counts as a start
  // request, and only its force form asks for a rebuild. In the last row a missing prefix, a
  // double dash, an unknown word and a lone slash change nothing.
  const Case cases[] = {
      {{"/exit"}, false, false, true, false, true, false, false},
      {{"-EXITALL"}, false, false, true, true, false, false, false},
      {{"/ReconstructDatabase"}, true, false, false, false, false, false, false},
      {{"-showsettings"}, true, true, false, false, false, false, false},
      {{"/forceReconstructDatabase"}, false, false, false, false, false, true, false},
      {{"-checkDeviceConnection", "/exit"}, false, false, true, false, true, false, true},
      {{"exit", "checkDeviceConnection", "/unknown", "--exit", "/"}, false, false, false, false, false, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ZovCommandLine line;
    line.ParseArguments(cases[i].arguments);
    EXPECT_EQ(line.startupRequest, cases[i].startup) << "case " << i;
    EXPECT_EQ(line.showSettings, cases[i].settings) << "case " << i;
    EXPECT_EQ(line.exitRequest, cases[i].exit) << "case " << i;
    EXPECT_EQ(line.exitAll, cases[i].exitAll) << "case " << i;
    EXPECT_EQ(line.exitWithQuestion, cases[i].exitAsk) << "case " << i;
    EXPECT_EQ(line.forceRebuild, cases[i].rebuild) << "case " << i;
    EXPECT_EQ(line.checkDeviceConnection, cases[i].check) << "case " << i;
  }
  // A process status keeps eight bits, so 1602 becomes 1602 - 6 * 256 = 66 and -1 becomes 255.
  EXPECT_EQ(ZovProcessExitStatus(1602), 66);
  EXPECT_EQ(ZovProcessExitStatus(-1), 255);
  EXPECT_EQ(ZovProcessExitStatus(1), 1);
  EXPECT_EQ(ZovProcessExitStatus(0), 0);
}

// The process id keeps test programs that run at the same time from sharing a lock.
std::string LockName() { return "qln-test-lock-" + std::to_string(getpid()); }

TEST(ZovCommunicationLockTest, OwnerNestsAndOnlyTheOwnerReleases) {
  ZovCommunicationLock lock(LockName());
  ASSERT_TRUE(lock.IsOpen());
  ASSERT_TRUE(lock.Wait(0ms));
  ASSERT_TRUE(lock.Wait(0ms));
  // Both start as true, so the checks for false pass only if the thread really stored its results.
  bool otherTook = true;
  bool otherReleased = true;
  std::thread other([&] {
    otherTook = lock.Wait(120ms);
    otherReleased = lock.Release();
  });
  other.join();
  EXPECT_FALSE(otherTook);
  EXPECT_FALSE(otherReleased);
  // Two waits need two releases: after the first the thread still owns the lock, after the second
  // it does not, and a third fails.
  EXPECT_TRUE(lock.Release());
  EXPECT_TRUE(lock.IsOwnedByCallingThread());
  EXPECT_TRUE(lock.Release());
  EXPECT_FALSE(lock.Release());
  std::thread later([&] {
    otherTook = lock.Wait(0ms);
    otherReleased = lock.Release();
  });
  later.join();
  EXPECT_TRUE(otherTook);
  EXPECT_TRUE(otherReleased);
}

TEST(ZovCommunicationLockTest, AnotherProcessHoldsItUntilItEnds) {
  const std::string name = LockName() + "-process";
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports over one pipe that it has the lock and then blocks on the other. It leaves
  // through _exit, which runs no destructors, so the lock is given up by the end of the process
  // and not by a Release.
  if (child == 0) {
    ZovCommunicationLock held(name);
    const char taken = held.Wait(0ms) ? 1 : 0;
    [[maybe_unused]] ssize_t n = write(ready[1], &taken, 1);
    char c = 0;
    n = read(release[0], &c, 1);
    _exit(0);
  }
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  ASSERT_EQ(taken, 1);
  ZovCommunicationLock lock(name);
  EXPECT_FALSE(lock.Wait(150ms));
  const char go = 1;
  ASSERT_EQ(write(release[1], &go, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(lock.Wait(5000ms));
  EXPECT_TRUE(lock.Release());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace

namespace {

TEST(ZovDesktopEntryTest, LauncherAndAutostartEntryPassValidation) {
  if (system("command -v desktop-file-validate > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
  const std::string entry = QLN_SOURCE_DIR "/trayui/VornQuillon.QLNRTLib.desktop";
  EXPECT_EQ(system(("desktop-file-validate '" + entry + "'").c_str()), 0);
}

}  // namespace
