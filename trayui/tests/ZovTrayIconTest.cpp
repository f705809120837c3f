/*
 * Drives the tray icon through its two entrances: events raised at the fake core's dispatcher, and
 * messages sent to its window. Many events become posted messages, which a test either takes out
 * to inspect or lets run with Pump; SendMessage acts at once. The communication lock and the
 * database questions are dealt with during the raise itself, because the raiser reads the answer
 * from its arguments. Effects are read from the fake host, core, dialogs, toolkit and inhibitors.
 * The updater tests start real child processes and look for them in /proc.
 */
#include "ZovTrayIcon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Process.h"
#include "TrayTestDoubles.h"
#include "ZovTrayStrings.h"

namespace {

using namespace std::chrono_literals;

// A clock whose sleeps only move it on, so a 30-second wait ends at once.
class InstantClock : public IZovLockClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  // Time moves here and nowhere else, so a timed wait on this clock must sleep between its checks
  // or it would never reach its limit.
  void Sleep(std::chrono::milliseconds duration) override { now_ += duration; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

// The name depends on the process id and the word given, so two calls with the same word name the
// same lock. The lock tests use that to create a second holder, while another test process gets a
// different name.
std::string UniqueName(const char* what) { return std::string("qln-test-") + what + "-" + std::to_string(getpid()); }

class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZovSetToastLibraryPathForTesting("/nonexistent/libQLNRTLib.so");
    // Built after the toast path is set, so the icon starts out with the path that leads to no
    // library.
    icon_ = std::make_unique<ZovTrayIcon>(host_, core_, dialogs_, &lock_);
  }
  void TearDown() override {
    // Destroyed by hand while the toast path is still the test's and the fakes it refers to are
    // still alive.
    icon_.reset();
    ZovSetToastLibraryPathForTesting("");
  }

  // The messages posted so far, taken out of the window's queue.
  std::vector<XpDeviceMessage> TakePosted() {
    // The messages are removed without being dispatched, so their handlers do not run, and the
    // next check starts from an empty queue.
    std::vector<XpDeviceMessage> posted;
    XpDeviceMessage message;
    while (icon_->GetWindow()->PeekMessage(message)) posted.push_back(message);
    return posted;
  }
  void Pump() { icon_->GetWindow()->DispatchPending(); }
  std::intptr_t Notice(std::uint32_t message, const char16_t* name) {
    return icon_->SendMessage(message, 0, 0, std::make_shared<ZovTrayNoticeArgs>(ZovTrayNoticeArgs{0, XpString(name)}));
  }

  ScopedTrayFakes fakes_;
  InstantClock clock_;
  // Takes a pointer to clock_, which is therefore declared first. The icon in turn uses this lock
  // and the fakes and comes last, so it would be the first to go.
  ZovCommunicationLock lock_{UniqueName("communication"), &clock_};
  FakeIconHost host_;
  FakeTrayCore core_;
  FakeDialogs dialogs_;
  std::unique_ptr<ZovTrayIcon> icon_;
};

// Each row names an event, the messages it must post in order, and the first parameter they share.
// The end of a construction posts two, 32777 and 32780, both with the result 5. A negotiation that
// ends with 0xE30B posts 9027, while one that ends with 0 posts nothing. Notification kinds 2 and
// 3 share message 32773, and kind 5 has none.
TEST_F(TrayIconTest, EveryEventCodeIsPostedAsItsPrivateMessageOrIgnored) {
  struct Case {
    ZovEventId code;
    std::shared_ptr<ZovEventArgs> args;
    std::vector<std::uint32_t> messages;
    std::uint32_t wParam;
  };
  auto empty = std::make_shared<ZovEventArgs>();
  const std::vector<Case> cases = {
      {ZovEventId::LaunchAutoUpdater,
       std::make_shared<ZovEventArgsLaunchAutoUpdater>(u"1.0", u"2.0", false),
       {32781},
       0},
      {ZovEventId::DatabaseConstructionStarted, empty, {32775}, 0},
      {ZovEventId::DatabaseConstructionProgressed,
       std::make_shared<ZovEventArgsDatabaseConstructionProgressed>(u"x", 40),
       {32776},
       0},
      {ZovEventId::DatabaseConstructionEnded,
       std::make_shared<ZovEventArgsDatabaseConstructionEnded>(5, nullptr),
       {32777, 32780},
       5},
      {ZovEventId::NegotiationEnded, std::make_shared<ZovEventArgsNegotiationEnded>(0xE30B), {32770}, 9027},
      {ZovEventId::NegotiationEnded, std::make_shared<ZovEventArgsNegotiationEnded>(0), {}, 0},
      {ZovEventId::ShowSettings, std::make_shared<ZovEventArgsShowSettings>(2), {32783}, 2},
      {ZovEventId::ShowPINCode,
       std::make_shared<ZovShowPINCodeEventArgs>(u"tarq", u"id", u"N", u"12345678", u""),
       {32786},
       0},
      {ZovEventId::EndShowingPINCode, std::make_shared<ZovEndShowingPINCodeEventArgs>(3), {32787}, 3},
      {ZovEventId::PINCodeDisplayEnded, empty, {32787}, 0},
      {ZovEventId::PINCodeMismatched, empty, {32788}, 0},
      {ZovEventId::ShowNotification, std::make_shared<ZovShowNotificationEventArgs>(0, u"N"), {32771}, 0},
      {ZovEventId::ShowNotification, std::make_shared<ZovShowNotificationEventArgs>(1, u"N"), {32772}, 0},
      {ZovEventId::ShowNotification, std::make_shared<ZovShowNotificationEventArgs>(2, u"N"), {32773}, 0},
      {ZovEventId::ShowNotification, std::make_shared<ZovShowNotificationEventArgs>(3, u"N"), {32773}, 0},
      {ZovEventId::ShowNotification, std::make_shared<ZovShowNotificationEventArgs>(5, u"N"), {}, 0},
      {ZovEventId::NetworkPortsUnavailable, empty, {32790}, 0},
      {ZovEventId::ShowWirelessIntroduction, empty, {32791}, 0},
      {ZovEventId::AccountIdChanged, empty, {32792}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    core_.dispatcher.DispatchEvent(cases[i].code, cases[i].args.get());
    const auto posted = TakePosted();
    // An ASSERT, because the loop below indexes the expected messages by the position of the
    // posted ones.
    ASSERT_EQ(posted.size(), cases[i].messages.size()) << "case " << i;
    for (std::size_t m = 0; m < posted.size(); ++m) {
      EXPECT_EQ(posted[m].message, cases[i].messages[m]) << "case " << i;
      EXPECT_EQ(posted[m].event, cases[i].wParam) << "case " << i;
    }
  }
  // These codes must leave the queue empty, and none of the events raised in this test may open a
  // message box.
  for (int code : {0, 1, 2, 3, 4, 7, 9, 10, 15, 16, 18, 19, 21, 26, 27, 28, 32, 34, 35, 36, 38}) {
    core_.dispatcher.DispatchEvent(static_cast<ZovEventId>(code), empty.get());
    EXPECT_TRUE(TakePosted().empty()) << "code " << code;
  }
  EXPECT_TRUE(fakes_.toolkit.boxes.empty());
}

TEST_F(TrayIconTest, PostedArgumentsAreCopiesThatOutliveTheRaise) {
  {
    // The arguments end with this block, before Pump runs the handler. The text and the 40 can
    // appear in the dialog log only if the posted message carries its own copy.
    ZovEventArgsDatabaseConstructionProgressed progress(u"Photos", 40);
    core_.dispatcher.DispatchEvent(ZovEventId::DatabaseConstructionProgressed, &progress);
  }
  Pump();
  EXPECT_EQ(dialogs_.log.back(), "progress 32776 40 Photos");
}

TEST_F(TrayIconTest, CommunicationLockIsTakenAndReleasedAroundSessions) {
  ZovCommunicationLock other(UniqueName("communication"), &clock_);
  struct Step {
    ZovEventId code;
    std::shared_ptr<ZovEventArgs> args;
    bool heldAfter;
  };
  // The lock outlives some endings. CommunicationEnded keeps it when its first argument is 1 and
  // gives it up when that is 0. NegotiationEnded keeps it for 0xE203 and for 0 and gives it up for
  // 0xE30B; a disconnect request gives it up too.
  const std::vector<Step> steps = {
      {ZovEventId::CommunicationStarting, std::make_shared<ZovEventArgsCommunicationStarting>(), true},
      {ZovEventId::CommunicationEnded, std::make_shared<ZovEventArgsCommunicationEnded>(1, u"", false), true},
      {ZovEventId::CommunicationEnded, std::make_shared<ZovEventArgsCommunicationEnded>(0, u"", false), false},
      {ZovEventId::CommunicationStarting, std::make_shared<ZovEventArgsCommunicationStarting>(), true},
      {ZovEventId::NegotiationEnded, std::make_shared<ZovEventArgsNegotiationEnded>(0xE203), true},
      {ZovEventId::NegotiationEnded, std::make_shared<ZovEventArgsNegotiationEnded>(0), true},
      {ZovEventId::NegotiationEnded, std::make_shared<ZovEventArgsNegotiationEnded>(0xE30B), false},
      {ZovEventId::CommunicationStarting, std::make_shared<ZovEventArgsCommunicationStarting>(), true},
      {ZovEventId::DeviceDisconnectRequested, std::make_shared<ZovEventArgs>(), false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    core_.dispatcher.DispatchEvent(steps[i].code, steps[i].args.get());
    if (auto* starting = dynamic_cast<ZovEventArgsCommunicationStarting*>(steps[i].args.get())) {
      EXPECT_FALSE(starting->cancel) << "step " << i;
    }
    // Ownership belongs to a thread. The events are raised on the test thread, so the lock taken
    // during the raise is owned by this same thread.
    EXPECT_EQ(lock_.IsOwnedByCallingThread(), steps[i].heldAfter) << "step " << i;
  }
  // Throws away what the steps above have posted; only the lock matters here.
  TakePosted();

  // Held by another holder for the whole wait: the raiser is told to cancel.
  ASSERT_TRUE(other.Wait(0ms));
  // The other holder never lets go, so the wait runs to its limit, at once on this clock. The
  // failure comes back to the raiser through cancel, set before the dispatch returns.
  ZovEventArgsCommunicationStarting starting;
  core_.dispatcher.DispatchEvent(ZovEventId::CommunicationStarting, &starting);
  EXPECT_TRUE(starting.cancel);
  EXPECT_TRUE(other.Release());
}

// A clock that moves on by 1 ms at each (real, 1 ms) sleep, so a waiter's progress can be seen.
class SteppingClock : public IZovLockClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::time_point{} + Elapsed(); }
  void Sleep(std::chrono::milliseconds) override {
    // Counted before the real sleep, so the test thread sees the first step as soon as the waiter
    // has begun to wait.
    ++steps_;
    std::this_thread::sleep_for(1ms);
  }
  std::chrono::milliseconds Elapsed() const { return std::chrono::milliseconds(steps_.load()); }

 private:
  // Atomic because the waiting thread counts while the test thread reads.
  std::atomic<std::int64_t> steps_{0};
};

TEST_F(TrayIconTest, ClosingEndsAWaitForTheCommunicationLockThatAnotherProgramHolds) {
  SteppingClock clock;
  // A lock name of its own keeps this test apart from the fixture's lock, and the separate core
  // below keeps the fixture's icon from receiving the event.
  ZovCommunicationLock lock(UniqueName("communication-close"), &clock);
  ZovCommunicationLock other(UniqueName("communication-close"), &clock);
  ASSERT_TRUE(other.Wait(0ms));
  FakeTrayCore core;
  ZovTrayIcon icon(host_, core, dialogs_, &lock);
  ZovEventArgsCommunicationStarting starting;
  // The raise blocks in the wait for the lock, so it needs its own thread. The loop below holds
  // back the close until that thread has slept at least once; an earlier close would not show that
  // a wait already under way is ended.
  std::thread raiser([&] { core.dispatcher.DispatchEvent(ZovEventId::CommunicationStarting, &starting); });
  while (clock.Elapsed() == 0ms) std::this_thread::sleep_for(1ms);
  icon.SendMessage(XP_WM_CLOSE);
  // The join comes before cancel is read, since the other thread writes it.
  raiser.join();
  EXPECT_TRUE(starting.cancel);
  // Ended by the close, long before the wait's own 30 s.
  EXPECT_LT(clock.Elapsed(), ZovTrayIcon::kCommunicationWait);
  // Later sessions do not wait at all.
  const auto before = clock.Elapsed();
  // After the close the lock refuses new waits. The clock does not move at all, which shows that
  // the call failed without a single sleep.
  EXPECT_FALSE(lock.Wait(ZovTrayIcon::kCommunicationWait));
  EXPECT_EQ(clock.Elapsed(), before);
  EXPECT_TRUE(other.Release());
}

TEST_F(TrayIconTest, DatabaseQuestionsAreAskedOnTheRaisingThread) {
  struct Case {
    std::int32_t kind;
    std::deque<int> answers;
    bool cancel;
    const char* text;
    std::uint32_t style;
  };
  // Kind 0 only informs and never cancels. Kind 1 asks, and No sets cancel. Kind 2 shows nothing,
  // which the null text marks.
  const Case cases[] = {
      {0,
       {},
       false,
       "The database must be rebuilt.\r\nIt may take some time to rebuild the database.",
       MB_ICONINFORMATION},
      {1, {IDYES}, false, "A database has not been created", MB_YESNO | MB_ICONWARNING},
      {1, {IDNO}, true, "A database has not been created", MB_YESNO | MB_ICONWARNING},
      {2, {}, false, nullptr, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fakes_.toolkit.boxes.clear();
    fakes_.toolkit.answers = cases[i].answers;
    ZovDatabaseConstructionStartingEventArgs args(cases[i].kind);
    // The question is asked and answered inside this call, so cancel can be read right after it
    // without running the message queue.
    core_.dispatcher.DispatchEvent(ZovEventId::DatabaseConstructionStarting, &args);
    EXPECT_EQ(args.cancel, cases[i].cancel) << "case " << i;
    if (!cases[i].text) {
      EXPECT_TRUE(fakes_.toolkit.boxes.empty()) << "case " << i;
      continue;
    }
    ASSERT_EQ(fakes_.toolkit.boxes.size(), 1u) << "case " << i;
    // rfind with position 0 looks only at the start of the text, so the rows can give just the
    // opening words.
    EXPECT_EQ(Utf8(fakes_.toolkit.boxes[0].text).rfind(cases[i].text, 0), 0u) << "case " << i;
    EXPECT_EQ(Utf8(fakes_.toolkit.boxes[0].caption), "Quillon") << "case " << i;
    EXPECT_EQ(fakes_.toolkit.boxes[0].style, cases[i].style) << "case " << i;
  }
}

TEST_F(TrayIconTest, QuestionOfAnotherThreadGetsItsDefaultAnswerAtOnceWhileTheInterfaceWaits) {
  ZovDatabaseConstructionStartingEventArgs args(1);
  // This answer must stay unused. If the box were shown, No would set cancel and the check below
  // would fail.
  fakes_.toolkit.answers = {IDNO};
  {
    // While this scope lives, the interface thread counts as waiting. It is in fact blocked in the
    // join, so a question that needed it would leave both threads waiting for each other.
    const ZovUiThreadWaitScope waiting;
    std::thread raiser([&] { core_.dispatcher.DispatchEvent(ZovEventId::DatabaseConstructionStarting, &args); });
    raiser.join();
  }
  // Create the database: the question's default.
  EXPECT_FALSE(args.cancel);
  EXPECT_TRUE(fakes_.toolkit.boxes.empty());
}

TEST_F(TrayIconTest, RegisteredConsoleIsLoggedOnly) {
  ZovDeviceRegisteredEventArgs registered(u"Living room");
  core_.dispatcher.DispatchEvent(ZovEventId::DeviceRegistered, &registered);
  ASSERT_EQ(core_.log.size(), 1u);
  EXPECT_EQ(core_.log[0], "\"Living room\" was registered.");
  EXPECT_TRUE(TakePosted().empty());
}

TEST_F(TrayIconTest, RequestsOfOtherInstancesAreAnswered) {
  std::vector<std::int64_t> answers;
  auto request = [&] {
    auto payload = std::make_shared<ZovTrayRequest>();
    // Each request carries its own callback, and all of them add to one list, so the order of the
    // answers can be checked along with their values.
    payload->answer = [&answers](std::int64_t value) { answers.push_back(value); };
    return payload;
  };
  core_.busy = true;
  icon_->SendMessage(TrayMsgQueryBusy, 0, 0, request());
  core_.busy = false;
  icon_->SendMessage(TrayMsgQueryBusy, 0, 0, request());
  core_.connected = true;
  icon_->SendMessage(TrayMsgQueryDeviceConnected, 0, 0, request());
  icon_->SendMessage(TrayMsgShowSettings, 0, 0, request());
  // In order: busy, no longer busy, connected, and the 0 that confirms the request for the
  // settings.
  EXPECT_EQ(answers, (std::vector<std::int64_t>{1, 0, 1, 0}));
  EXPECT_EQ(dialogs_.log.back(), "settings 0");

  answers.clear();
  icon_->SendMessage(TrayMsgRebuildDatabase, 0, 0, request());
  // A rebuild is not answered when it is accepted but when it ends, and then with its own result,
  // 0x8001. Until then the requester is left waiting.
  EXPECT_TRUE(answers.empty());
  // The order is part of the check: the settings are reloaded before the rebuild, and the watch is
  // taken off and set again after it has been started.
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"reload", "rebuild", "unwatch", "watch", "account-folders"}));
  ASSERT_TRUE(core_.FinishRebuild(0x8001));
  EXPECT_EQ(answers, (std::vector<std::int64_t>{0x8001}));
}

// Connections and progress share one count. It goes to 1 on connecting, 2 with progress, 1 on
// disconnecting and 0 when progress ends. The idle inhibitor is taken on the first request and let
// go with the last, so it is taken once in the whole sequence.
TEST_F(TrayIconTest, KeepAwakeFollowsConnectionsAndProgress) {
  host_.shown = true;
  icon_->ShowIcon();
  const std::string idle = "idle|Content copy in progress.|block";
  Notice(TrayMsgShowConnected, u"Tarq");
  EXPECT_EQ(icon_->GetKeepAwakeCount(), 1);
  EXPECT_EQ(fakes_.inhibitors.held["idle"], 1);
  icon_->SendMessage(TrayMsgShowProgress);
  EXPECT_EQ(icon_->GetKeepAwakeCount(), 2);
  Notice(TrayMsgShowDisconnected, u"Tarq");
  EXPECT_EQ(fakes_.inhibitors.held["idle"], 1);
  icon_->SendMessage(TrayMsgHideProgress);
  EXPECT_EQ(icon_->GetKeepAwakeCount(), 0);
  EXPECT_EQ(fakes_.inhibitors.held["idle"], 0);
  // A release without a request changes nothing.
  icon_->SendMessage(TrayMsgHideProgress);
  EXPECT_EQ(icon_->GetKeepAwakeCount(), 0);
  EXPECT_EQ(fakes_.inhibitors.taken, (std::vector<std::string>{idle}));

  Notice(TrayMsgShowConnected, u"Tarq");
  // Stopping while a connection still counts must release the inhibitor, since no disconnect
  // notice will follow.
  icon_->Stop();
  EXPECT_EQ(fakes_.inhibitors.held["idle"], 0);
}

TEST_F(TrayIconTest, NoticesLogLinesAndTooltipsUseTheirTexts) {
  host_.shown = true;
  icon_->ShowIcon();
  struct Case {
    std::uint32_t message;
    const char16_t* name;
    bool connected;
    bool pending;
    const char* log;  // null: nothing logged
    const char* tooltip;
  };
  // An empty name selects the general wording. A pending database update takes the tooltip over
  // even while a device is connected, but the connection is still logged. A disconnect is not
  // logged and brings back the plain tooltip.
  const Case cases[] = {
      {TrayMsgShowConnected, u"Tarq-1", true, false, "\"Tarq-1\" was connected.", "Quillon\nConnected to \"Tarq-1\"."},
      {TrayMsgShowConnected, u"", true, false, "The Tarq system was connected.",
       "Quillon\nConnected to the Tarq system."},
      {TrayMsgShowConnected, u"Tarq-1", true, true, "\"Tarq-1\" was connected.", "Quillon\nUpdating database..."},
      {TrayMsgShowDisconnected, u"", false, false, nullptr, "Quillon"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    core_.log.clear();
    core_.connected = cases[i].connected;
    core_.pending = cases[i].pending;
    core_.deviceName = cases[i].name;
    Notice(cases[i].message, cases[i].name);
    if (cases[i].log) {
      ASSERT_EQ(core_.log.size(), 1u) << "case " << i;
      EXPECT_EQ(core_.log[0], cases[i].log) << "case " << i;
    } else {
      EXPECT_TRUE(core_.log.empty()) << "case " << i;
    }
    EXPECT_EQ(host_.tooltipShown, cases[i].tooltip) << "case " << i;
  }
  // The last row left the core neither connected nor pending, so the progress message alone
  // accounts for this tooltip.
  icon_->SendMessage(TrayMsgShowProgress);
  EXPECT_EQ(host_.tooltipShown, "Quillon\nUpdating database...");
}

TEST_F(TrayIconTest, ExitAsksAndOnlyYesCloses) {
  struct Case {
    bool busy;
    int answer;
    const char* text;
    std::uint32_t style;
    bool closed;
  };
  // The row with Yes has to be last, because it destroys the window that the rows before it still
  // need. A busy core adds the warning about copying and changes the icon; No is the default
  // button in each row.
  const Case cases[] = {
      {false, IDNO, "Quillon will close.\r\nDo you want to continue?", MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON2,
       false},
      {true, IDNO,
       "Quillon will close.\r\nIf Quillon is closed, the data might not be copied correctly.\r\nDo you want to "
       "continue?",
       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2, false},
      {true, IDYES,
       "Quillon will close.\r\nIf Quillon is closed, the data might not be copied correctly.\r\nDo you want to "
       "continue?",
       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fakes_.toolkit.boxes.clear();
    fakes_.toolkit.answers = {cases[i].answer};
    core_.busy = cases[i].busy;
    icon_->SendMessage(WM_COMMAND, ID_TRAY_EXIT);
    ASSERT_EQ(fakes_.toolkit.boxes.size(), 1u) << "case " << i;
    const ZovMessageBoxRequest& box = fakes_.toolkit.boxes[0];
    EXPECT_EQ(Utf8(box.text), cases[i].text) << "case " << i;
    EXPECT_EQ(box.style, cases[i].style) << "case " << i;
    EXPECT_EQ(box.defaultButton, IDNO) << "case " << i;
    EXPECT_EQ(icon_->GetWindow()->IsDestroyed(), cases[i].closed) << "case " << i;
    // Counter 29 must appear exactly when the exit is confirmed, so a declined exit leaves the
    // counters empty.
    EXPECT_EQ(core_.counters == std::vector<std::int32_t>{29}, cases[i].closed) << "case " << i;
  }
  EXPECT_TRUE(icon_->GetWindow()->IsQuitPosted());
}

TEST_F(TrayIconTest, MenuIsGreyedWhileTheDatabaseIsBuiltAndCommandsDoNothing) {
  auto menu = std::make_shared<ZovTrayMenu>();
  // The handler fills in the menu passed with the message before SendMessage returns, so the items
  // can be read at once.
  icon_->SendMessage(TrayMsgMenuOpening, 0, 0, menu);
  ASSERT_EQ(menu->items.size(), 3u);
  EXPECT_EQ(Utf8(menu->items[0].text), "&Settings...");
  EXPECT_EQ(Utf8(menu->items[1].text), "&Version Information");
  EXPECT_EQ(Utf8(menu->items[2].text), "E&xit");
  EXPECT_TRUE(menu->items[0].isDefault);
  for (const auto& item : menu->items) EXPECT_TRUE(item.enabled);

  core_.pending = true;
  icon_->SendMessage(TrayMsgMenuOpening, 0, 0, menu);
  for (const auto& item : menu->items) EXPECT_FALSE(item.enabled);
  // The state is checked again when a command arrives. A command or double click sent in spite of
  // the grey menu must raise nothing.
  icon_->SendMessage(WM_COMMAND, ID_TRAY_VERSION_INFORMATION);
  icon_->SendMessage(TrayCallbackMessage, 0, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(core_.raised.empty());
  core_.pending = false;

  // With the sheet open the menu brings it to the front and acts on nothing.
  dialogs_.settingsOpen = true;
  icon_->SendMessage(TrayMsgMenuOpening, 0, 0, menu);
  for (const auto& item : menu->items) EXPECT_FALSE(item.enabled);
  EXPECT_EQ(dialogs_.log.back(), "settings-front");
  dialogs_.settingsOpen = false;

  // A double click runs the default command: settings, page 0, through the dispatcher.
  icon_->SendMessage(TrayCallbackMessage, 0, WM_LBUTTONDBLCLK);
  // 20 is the code of ShowSettings. The command only raises the event; the sheet opens when Pump
  // runs the message posted for it.
  EXPECT_EQ(core_.raised, (std::vector<int>{20}));
  EXPECT_EQ(core_.raisedPage, 0);
  Pump();
  EXPECT_EQ(dialogs_.log.back(), "settings 0");
}

TEST_F(TrayIconTest, IconIsAddedWithRetriesOnATimer) {
  // Two failures give the log below. The first add fails and sets a 500 ms timer; its tick tries a
  // modify, which fails too and sets 5000 ms; the next tick adds again. The second failure goes
  // the same way, and the third add succeeds and ends the timer.
  host_.addFailures = 2;
  icon_->ShowIcon();
  EXPECT_EQ(host_.timers.at(kTrayAddIconTimer), 500u);
  icon_->SendMessage(WM_TIMER, kTrayAddIconTimer);
  EXPECT_EQ(host_.timers.at(kTrayAddIconTimer), 5000u);
  icon_->SendMessage(WM_TIMER, kTrayAddIconTimer);
  icon_->SendMessage(WM_TIMER, kTrayAddIconTimer);
  icon_->SendMessage(WM_TIMER, kTrayAddIconTimer);
  EXPECT_TRUE(host_.shown);
  EXPECT_EQ(host_.timers.count(kTrayAddIconTimer), 0u);
  EXPECT_EQ(host_.log, (std::vector<std::string>{"add 1", "modify 1", "add 1", "modify 1", "add 1"}));
  EXPECT_EQ(host_.menu.items.size(), 3u);
  // Shown already: nothing more.
  icon_->ShowIcon();
  EXPECT_EQ(host_.log.size(), 5u);

  // A notification area that gets an owner takes the icon again, with its tooltip.
  host_.shown = false;
  host_.log.clear();
  icon_->UpdateTooltip(false);
  icon_->SendMessage(TrayMsgTaskbarCreated);
  EXPECT_EQ(host_.log, (std::vector<std::string>{"add 1"}));
  EXPECT_EQ(host_.tooltipShown, "Quillon");
  // After a removal on purpose, a new notification area must not bring the icon back.
  icon_->RemoveIcon();
  host_.log.clear();
  icon_->SendMessage(TrayMsgTaskbarCreated);
  EXPECT_TRUE(host_.log.empty());
}

TEST_F(TrayIconTest, IconGivesUpAfterTenAttempts) {
  host_.addFailures = 1000;
  icon_->ShowIcon();
  // The limit of 40 ticks makes a retry that never gives up fail the checks instead of hanging the
  // test. Adds alternate with modifies, so ten attempts need about twice as many steps.
  for (int tick = 0; tick < 40 && host_.timers.count(kTrayAddIconTimer); ++tick)
    icon_->SendMessage(WM_TIMER, kTrayAddIconTimer);
  EXPECT_EQ(host_.timers.count(kTrayAddIconTimer), 0u);
  EXPECT_EQ(std::count(host_.log.begin(), host_.log.end(), "add 1"), 10);
  EXPECT_FALSE(icon_->IsAddPending());
}

TEST_F(TrayIconTest, AnimationRunsThroughEightFramesUntilStopped) {
  icon_->ShowIcon();
  Notice(TrayMsgShowConnected, u"Tarq");
  EXPECT_EQ(host_.icon, 1);
  EXPECT_EQ(host_.timers.at(kTrayAnimationTimer), 200u);
  std::vector<std::int32_t> shown;
  // Eight ticks make one full round: from icon 1 through 502 to 508 and back to 1.
  for (int tick = 0; tick < 8; ++tick) {
    icon_->SendMessage(WM_TIMER, kTrayAnimationTimer);
    shown.push_back(host_.icon);
  }
  EXPECT_EQ(shown, (std::vector<std::int32_t>{502, 503, 504, 505, 506, 507, 508, 1}));
  Notice(TrayMsgShowDisconnected, u"Tarq");
  EXPECT_EQ(host_.icon, 1);
  // The disconnect notice does not finish the animation by itself. The next tick takes the timer
  // away and sets both frame numbers to -1.
  icon_->SendMessage(WM_TIMER, kTrayAnimationTimer);
  EXPECT_EQ(host_.timers.count(kTrayAnimationTimer), 0u);
  EXPECT_EQ(icon_->GetCurrentFrame(), -1);
  EXPECT_EQ(icon_->GetStopFrame(), -1);
}

TEST_F(TrayIconTest, SessionsSleepAndTheEndOfTheSessionReachTheCore) {
  // Fixes the tray's own session, so that 7 is its own below and 8 and 9 are foreign.
  icon_->SetOwnSessionId("7");
  auto session = [&](std::uint32_t kind, const char* id) {
    icon_->SendMessage(WM_WTSSESSION_CHANGE, kind, 0, std::make_shared<std::string>(id));
  };
  session(WTS_CONSOLE_CONNECT, "8");
  EXPECT_TRUE(core_.counters.empty());
  // The first foreign connect, of 8, counts nothing; the one of 9 after it adds counter 1004. A
  // later connect of 9 adds no second entry.
  session(WTS_CONSOLE_CONNECT, "9");
  EXPECT_EQ(core_.counters, (std::vector<std::int32_t>{1004}));
  // Losing the own session raises events 1 and 2 and suspends the core; getting it back raises 0
  // and resumes it.
  session(WTS_CONSOLE_DISCONNECT, "7");
  EXPECT_EQ(core_.raised, (std::vector<int>{1, 2}));
  EXPECT_FALSE(icon_->IsSessionActive());
  session(WTS_CONSOLE_CONNECT, "9");
  EXPECT_EQ(core_.counters.size(), 1u);
  session(WTS_CONSOLE_CONNECT, "7");
  EXPECT_EQ(core_.raised, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"suspend", "resume"}));

  icon_->SendMessage(WM_POWERBROADCAST, PBT_APMSUSPEND);
  icon_->SendMessage(WM_POWERBROADCAST, 10);
  EXPECT_EQ(core_.calls.back(), "cancel");
  // The wake-up does what the sleep stopped.
  icon_->SendMessage(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND);
  EXPECT_EQ(core_.calls.back(), "resume-work");
  // The end of the session raises the same pair, 1 and 2, as losing the console does.
  icon_->SendMessage(WM_ENDSESSION, 1);
  EXPECT_EQ(core_.raised, (std::vector<int>{1, 2, 0, 1, 2}));
}

TEST_F(TrayIconTest, EndOfSessionIsBlockedOnlyWhileTheQuestionIsOpen) {
  core_.busy = true;
  // One answer for each of the first two queries. The third finds the core idle and must not ask,
  // which leaves two boxes.
  fakes_.toolkit.answers = {IDNO, IDYES};
  EXPECT_EQ(icon_->SendMessage(WM_QUERYENDSESSION), 0);
  // After No the query returns 0 and the shutdown inhibitor is still held. It is let go on the
  // second query, when Yes lets the session end.
  EXPECT_EQ(fakes_.inhibitors.held["shutdown"], 1);
  EXPECT_EQ(fakes_.inhibitors.taken.back(), "shutdown|Content copy in progress.|block");
  EXPECT_EQ(icon_->SendMessage(WM_QUERYENDSESSION), 1);
  EXPECT_EQ(fakes_.inhibitors.held["shutdown"], 0);
  core_.busy = false;
  EXPECT_EQ(icon_->SendMessage(WM_QUERYENDSESSION), 1);
  EXPECT_EQ(fakes_.toolkit.boxes.size(), 2u);
  Pump();
  // One watcher call per query, three in all, whatever the answer was. The count is taken after
  // Pump, once the posted messages have run.
  EXPECT_EQ(std::count(core_.calls.begin(), core_.calls.end(), "watcher"), 3);
}

TEST_F(TrayIconTest, PinDialogOpensOnceAndAFailedRegistrationIsShown) {
  auto pin = std::make_shared<ZovShowPINCodeEventArgs>(u"tarq", u"id", u"Den", u"12345678", u"");
  icon_->SendMessage(TrayMsgShowPinCode, 0, 0, pin);
  // A second request while the dialog is open must not open another, so the log has one entry for
  // the two messages.
  icon_->SendMessage(TrayMsgShowPinCode, 0, 0, pin);
  EXPECT_EQ(std::count(dialogs_.log.begin(), dialogs_.log.end(), "pin Den(Tarq) 12345678"), 1);
  struct Case {
    bool known;
    std::int32_t deviceClass;
    std::uint32_t reason;
    const char* text;
  };
  // Reason 4 shows the failure text and reason 3 ends the display silently. The Tavrin wording
  // needs a known target of class 1; class 1 with an unknown target gets the Tarq text.
  const Case cases[] = {
      {true, 1, 4, "Could not register the Tavrin system."},
      {false, 1, 4, "Could not register the Tarq system."},
      {true, 0, 4, "Could not register the Tarq system."},
      {true, 1, 3, nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fakes_.toolkit.boxes.clear();
    icon_->SendMessage(TrayMsgShowPinCode, 0, 0, pin);
    // Set after the dialog has been requested, so the wording follows what the core knows when the
    // display ends.
    core_.pinTargetKnown = cases[i].known;
    core_.pinTargetClass = cases[i].deviceClass;
    icon_->SendMessage(TrayMsgEndPinCode, cases[i].reason);
    EXPECT_FALSE(icon_->IsPinDialogOpen()) << "case " << i;
    if (!cases[i].text) {
      EXPECT_TRUE(fakes_.toolkit.boxes.empty()) << "case " << i;
      continue;
    }
    ASSERT_EQ(fakes_.toolkit.boxes.size(), 1u) << "case " << i;
    EXPECT_EQ(Utf8(fakes_.toolkit.boxes[0].text), cases[i].text) << "case " << i;
    EXPECT_EQ(fakes_.toolkit.boxes[0].style, MB_ICONINFORMATION) << "case " << i;
  }
}

TEST_F(TrayIconTest, ConstructionEndShowsAnErrorOrTheGuideOnce) {
  icon_->SendMessage(TrayMsgDatabaseConstructed, 1);
  ASSERT_EQ(fakes_.toolkit.boxes.size(), 1u);
  EXPECT_EQ(Utf8(fakes_.toolkit.boxes[0].text), "An error has occurred.");
  core_.connectionGuide = true;
  icon_->SendMessage(TrayMsgDatabaseConstructed, 0);
  // Sent twice on purpose: the guide may appear only for the first successful construction.
  icon_->SendMessage(TrayMsgDatabaseConstructed, 0);
  EXPECT_EQ(std::count(dialogs_.log.begin(), dialogs_.log.end(), "guide"), 1);

  fakes_.toolkit.boxes.clear();
  icon_->SendMessage(TrayMsgPortsUnavailable);
  ASSERT_EQ(fakes_.toolkit.boxes.size(), 1u);
  EXPECT_EQ(Utf8(fakes_.toolkit.boxes[0].text).rfind("The network ports for connecting", 0), 0u);
  EXPECT_EQ(core_.counters, (std::vector<std::int32_t>{1006}));
  // The first parameter is the id of the text and the second the style of the box, which must
  // arrive unchanged.
  icon_->SendMessage(TrayMsgShowMessageBox, IDS_TWO_CONSOLES, MB_ICONWARNING);
  EXPECT_EQ(fakes_.toolkit.boxes.back().style, MB_ICONWARNING);

  // Agreeing to the introduction leads straight to page 1 of the settings.
  dialogs_.introductionAnswer = IDOK;
  icon_->SendMessage(TrayMsgShowWirelessIntroduction);
  EXPECT_EQ(dialogs_.log.back(), "settings 1");
}

TEST_F(TrayIconTest, StartCreatesTheStateMachineOnTheFirstMessageAndStopDeletesIt) {
  ASSERT_EQ(icon_->Start(), 0);
  // Start only posts the message; the state machine is created when the queue runs. Stop deletes
  // it first and takes off the watches after that.
  EXPECT_TRUE(core_.calls.empty());
  Pump();
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"create-machine"}));
  icon_->Stop();
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"create-machine", "destroy-machine", "unwatch", "unwatch-volumes"}));

  FakeTrayCore failing;
  // When the callback cannot be added, Start returns that code and leaves nothing behind in the
  // queue, so running it makes no call to the core.
  failing.addCallbackResult = 0x8004;
  ZovTrayIcon other(host_, failing, dialogs_, &lock_);
  EXPECT_EQ(other.Start(), 0x8004u);
  other.GetWindow()->DispatchPending();
  EXPECT_TRUE(failing.calls.empty());
}

TEST(ZovUpdaterArgumentsTest, OneArgumentPerOptionAndOnlyPlainVersions) {
  struct Case {
    const char16_t* pc;
    const char16_t* console;
    bool force;
    std::vector<std::string> arguments;
  };
  // The two version options go together: if either text is empty or holds a space, slash, hyphen,
  // letter or line break, both are left out, though /ForceUpdate still follows its own flag. Text
  // such as "1 /ForceUpdate" therefore cannot bring in a further option.
  const Case cases[] = {
      {u"2.00", u"01.50", false, {"/ProtocolVersionOfQLN=2.00", "/ProtocolVersionOfTARQ=01.50"}},
      {u"2.00", u"01.50", true, {"/ProtocolVersionOfQLN=2.00", "/ProtocolVersionOfTARQ=01.50", "/ForceUpdate"}},
      {u"2.00", u"", false, {}},
      {u"", u"", true, {"/ForceUpdate"}},
      {u"2.00", u"1 /ForceUpdate", false, {}},
      {u"2.00", u"1-ForceUpdate", false, {}},
      {u"2.00", u"1/ForceUpdate", true, {"/ForceUpdate"}},
      {u"2.00\n", u"1.0", false, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ZovBuildUpdaterArguments(cases[i].pc, cases[i].console, cases[i].force), cases[i].arguments)
        << "case " << i;
}

// Children of this process running (or left as zombies by) a program of that name.
std::vector<pid_t> ChildrenNamed(const std::string& name) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string number = entry.path().filename().string();
    // Entries of /proc that are not plain numbers are not processes.
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read: the read then fails (ESRCH), and a
    // stream iterator would throw where getline only fails.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // A line reads like "123 (QLNDownloader) S 45 ...": id, name in parentheses, state, parent.
    // The name may itself contain spaces or parentheses, so it runs from the first opening to the
    // last closing one. Linux cuts it to 15 characters; a longer program name would not match
    // here, but this one has 13.
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && stat.substr(open + 1, close - open - 1) == name) children.push_back(std::stoi(number));
  }
  return children;
}

TEST_F(TrayIconTest, EveryStartedUpdaterIsCollectedWhenItEnds) {
  char folder[] = "/tmp/qln-updater-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/QLNDownloader";
  {
    // The stream must be closed by the end of this block. That writes out the text, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream out(script);
    out << "#!/bin/sh\nexit 0\n";
  }
  // Without the execute permission the script could not be started.
  chmod(script.c_str(), 0700);
  icon_->SetUpdaterPathForTesting(script);
  for (int start = 0; start < 3; ++start)
    icon_->SendMessage(TrayMsgLaunchUpdater, 0, 0,
                       std::make_shared<ZovEventArgsLaunchAutoUpdater>(u"1.0", u"2.0", false));
  // Neither running nor left behind: each ended updater is collected without being waited for.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Zombies count as children too, so this waits until the updaters have been collected and not
  // merely ended. The limit of 20 s turns a missed one into a failure.
  while (!ChildrenNamed("QLNDownloader").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ChildrenNamed("QLNDownloader").empty());
  EXPECT_EQ(icon_->GetUncollectedChildCount(), 0u);
  std::filesystem::remove_all(folder);
}

// Any peer that knows the host id may ask for the update as often as it likes.
TEST_F(TrayIconTest, NoUpdaterIsStartedWhileOneStartedEarlierStillRuns) {
  char folder[] = "/tmp/qln-updater-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/QLNDownloader";
  const std::string gate = std::string(folder) + "/gate";
  // The script stays in its read until something writes to this pipe, so the test decides how long
  // the updater runs.
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nread line < '" << gate << "'\n";
  }
  chmod(script.c_str(), 0700);
  // An updater left waiting on the gate would hold the test's output open, and the run with it.
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      for (pid_t child : ChildrenNamed("QLNDownloader")) kill(child, SIGKILL);
      std::filesystem::remove_all(folder);
    }
  } cleanup{folder};
  icon_->SetUpdaterPathForTesting(script);
  auto request = [&] {
    icon_->SendMessage(TrayMsgLaunchUpdater, 0, 0,
                       std::make_shared<ZovEventArgsLaunchAutoUpdater>(u"1.0", u"2.0", true));
  };
  // Lets the running updater end, and waits until it has been collected.
  auto release = [&] {
    // Opening a pipe for writing blocks until a reader has opened it, so this also waits for the
    // script to reach its read. O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    // Inside the lambda an ASSERT leaves only the lambda; the test itself goes on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\n", 1), 1);
    close(fd);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (icon_->GetUncollectedChildCount() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(icon_->GetUncollectedChildCount(), 0u);
  };
  // In both rounds 20 requests must give one process. The second round shows that an updater that
  // has ended no longer stands in the way.
  for (int round = 0; round < 2; ++round) {
    for (int requests = 0; requests < 20; ++requests) request();
    EXPECT_EQ(ChildrenNamed("QLNDownloader").size(), 1u) << "round " << round;
    // Needed because EXPECT does not stop the test: with no updater reading the pipe, the open in
    // release would block for ever.
    if (ChildrenNamed("QLNDownloader").size() != 1) break;
    // Once it has ended, the next request starts one again.
    release();
  }
}

TEST(ZovUpdaterArgumentsTest, UpdaterIsStartedWithItsArgumentVector) {
  char folder[] = "/tmp/qln-updater-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/QLNDownloader";
  const std::string out = std::string(folder) + "/args";
  {
    FILE* file = fopen(script.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The quoted "$@" keeps each argument whole, and each is written on its own line, so a split
    // or joined argument would show in the file. The doubled percent signs become single ones in
    // the script.
    fprintf(file, "#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\"; done > '%s'\n", out.c_str());
    fclose(file);
  }
  chmod(script.c_str(), 0700);
  pid_t pid = 0;
  ASSERT_EQ(ZovLaunchUpdaterProcess(script, u"2.00", u"01.50", true, &pid), 0);
  // The output is read only after the child has ended; before that the file could be absent or
  // incomplete.
  ASSERT_TRUE(qln::WaitForChild(pid, std::chrono::seconds(10)));
  FILE* file = fopen(out.c_str(), "r");
  ASSERT_NE(file, nullptr);
  char text[256] = {};
  const std::size_t read = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  EXPECT_EQ(std::string(text, read), "/ProtocolVersionOfQLN=2.00\n/ProtocolVersionOfTARQ=01.50\n/ForceUpdate\n");
  std::system((std::string("rm -rf ") + folder).c_str());
}

}  // namespace
