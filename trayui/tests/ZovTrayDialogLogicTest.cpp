/*
 * Drives the logic of the tray's dialogs without a window. Each dialog writes texts, timers and
 * positions into a fake view, mostly under control ids, and the tests read them back from there.
 * Time moves only when a test calls OnTimer or changes the tick value a dialog reads, and work
 * from other threads waits in a fake queue until the test runs it. Settings, log lines, counters
 * and raised events go through FakeTrayCore, which records them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "CDlgPinCode.h"
#include "CPropPageWLAN.h"
#include "DlgAbout.h"
#include "DlgConnectTarq.h"
#include "DlgEventRecieve.h"
#include "DlgProgress.h"
#include "FakeDialogViews.h"
#include "ZovEventArgs.h"

namespace {

// Records the reasons of event 23.
struct PinEndRecorder : IZovEventHandler {
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
    // Both the code and the type of the arguments must match; a null or differently typed argument
    // makes the cast give null, and nothing is recorded.
    if (code == ZovEventId::EndShowingPINCode)
      if (const auto* end = dynamic_cast<const ZovEndShowingPINCodeEventArgs*>(args)) reasons.push_back(end->reason);
    return 0;
  }
  std::vector<std::int32_t> reasons;
};

struct PinFixture {
  // The dispatcher is given a pointer to a member, so the destructor takes it out again before the
  // members are destroyed.
  PinFixture() { core.dispatcher.AddHandler(&ends); }
  ~PinFixture() { core.dispatcher.RemoveHandler(&ends); }
  ScopedTrayFakes fakes;
  FakeTrayCore core;
  PinEndRecorder ends;
  FakeDialogView view;
};

TEST(CDlgPinCodeTest, CountsDownFrom300To0ThenDisablesItselfAndEndsTheDisplayWithReason3) {
  PinFixture f;
  CDlgPinCode dialog(f.core, u"Alice(Tarq)", u"12345678");
  dialog.OnInitDialog(f.view);
  EXPECT_EQ(f.view.texts[CDlgPinCode::kControlRemaining], "Remaining Time: 300 Seconds");
  EXPECT_EQ(f.view.timers[CDlgPinCode::kTimerCountdown], 1000u);
  EXPECT_EQ(f.view.texts[CDlgPinCode::kControlPin], "12345678");
  EXPECT_EQ(f.view.texts[CDlgPinCode::kControlConsole], "Alice(Tarq)");
  // The dialog opens at 300, so these 300 ticks show 299 down to 0. Reaching 0 does not end the
  // display yet; that takes one more tick, the 301st.
  for (int shown = 299; shown >= 0; --shown) {
    dialog.OnTimer(CDlgPinCode::kTimerCountdown);
    ASSERT_EQ(f.view.texts[CDlgPinCode::kControlRemaining], "Remaining Time: " + std::to_string(shown) + " Seconds");
  }
  EXPECT_TRUE(f.view.windowEnabled);
  EXPECT_TRUE(f.ends.reasons.empty());
  dialog.OnTimer(CDlgPinCode::kTimerCountdown);
  EXPECT_FALSE(f.view.windowEnabled);
  // Reason 3 stands for the expired countdown, where Cancel gives 2. It must be raised once,
  // however many ticks follow.
  EXPECT_EQ(f.ends.reasons, std::vector<std::int32_t>{3});
  EXPECT_EQ(f.view.texts[CDlgPinCode::kControlRemaining], "Remaining Time: 0 Seconds");
  // Later ticks (the tray closes the dialog for the event) raise nothing more.
  dialog.OnTimer(CDlgPinCode::kTimerCountdown);
  EXPECT_EQ(f.ends.reasons.size(), 1u);
  dialog.OnDestroy();
  EXPECT_TRUE(f.view.timers.empty());
}

TEST(CDlgPinCodeTest, CancelEndsTheDisplayWithReason2AndOtherTimersDoNothing) {
  PinFixture f;
  CDlgPinCode dialog(f.core, u"Alice", u"87654321");
  dialog.OnInitDialog(f.view);
  // Any id other than the countdown's must leave the remaining time alone, so it is still 300
  // here.
  dialog.OnTimer(7);
  EXPECT_EQ(dialog.GetSecondsLeft(), 300);
  dialog.OnCancel();
  EXPECT_EQ(f.ends.reasons, std::vector<std::int32_t>{2});
}

TEST(CDlgPinCodeTest, ShowsTheTvBoxTextsOnlyForAConsoleOfClass1) {
  struct Case {
    bool known;
    std::int32_t deviceClass;
    const char* notice;
  };
  // The first row has class 1 but an unknown target and still expects the Tarq texts: the class
  // counts only when the target is known.
  const Case cases[] = {
      {false, 1, "An unregistered Tarq system is trying to connect to this PC using a network."},
      {true, 0, "An unregistered Tarq system is trying to connect to this PC using a network."},
      {true, 1, "An unregistered Tavrin system is trying to connect to this PC using a network."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    PinFixture f;
    f.core.pinTargetKnown = cases[i].known;
    f.core.pinTargetClass = cases[i].deviceClass;
    CDlgPinCode dialog(f.core, u"Alice", u"12345678");
    dialog.OnInitDialog(f.view);
    EXPECT_EQ(f.view.texts[CDlgPinCode::kControlNotice], cases[i].notice) << "case " << i;
    const bool tavrin = cases[i].known && cases[i].deviceClass == 1;
    EXPECT_EQ(f.view.texts[CDlgPinCode::kControlInstruction],
              tavrin ? "Enter the following number on the Tavrin system to register it with this application."
                     : "Enter the following number on the Tarq system to register it with this application.")
        << "case " << i;
  }
}

struct ProgressFixture {
  std::uint32_t now = 1000;
  // The dialog reads its tick count through this pointer to the fixture, so a test moves time by
  // writing now. A copied fixture would go on reading the original's value.
  DlgProgress dialog{[this] { return now; }};
  FakeProgressView view;
  ProgressFixture() { dialog.OnInitDialog(&view); }
  // Sets the tick before sending, since the dialog reads it while handling the message. The item
  // string lives only for this call, so the dialog must not keep the pointer.
  void Progress(std::uint32_t at, std::int32_t value, const char16_t* text) {
    now = at;
    const XpString item(text);
    dialog.OnMessage(DlgProgress::kMsgProgress, value, &item);
  }
};

TEST(DlgProgressTest, StartsAtZeroAndShowsFromTheStart) {
  ProgressFixture f;
  EXPECT_EQ(f.view.caption, "Quillon");
  EXPECT_EQ(f.view.texts[DlgProgress::kControlHeadline], "Creating database...");
  EXPECT_EQ(f.view.texts[DlgProgress::kControlPercentage], "0%");
  EXPECT_EQ(f.view.position, 0);
  // An update that arrives before the dialog is shown must leave no trace: showing starts again at
  // 0% with an empty item line.
  f.Progress(2000, 40, u"a");
  f.dialog.OnMessage(DlgProgress::kMsgShow, 0, nullptr);
  EXPECT_TRUE(f.view.visible);
  EXPECT_EQ(f.view.texts[DlgProgress::kControlItem], "");
  EXPECT_EQ(f.view.texts[DlgProgress::kControlPercentage], "0%");
  EXPECT_EQ(f.view.position, 0);
}

// The item line changes when more than 400 ticks have passed since it last changed or since the
// dialog was shown. Shown at 1000, an update at 1400 is still too early and one at 1401 gets
// through. After the change at 1500, 1900 is too early and 1901 passes. In the wrapping row the
// text at 0x10, a tick below that of showing, is expected at a distance of 272.
TEST(DlgProgressTest, TheItemLineChangesAtMostOnceIn400MsWhilePositionAndPercentageFollowEveryUpdate) {
  struct Step {
    std::uint32_t at;
    std::int32_t value;
    const char16_t* text;
    const char* itemShown;
  };
  // Shown at tick 1000 (and at 0xFFFFFF00 for the wrapping counter).
  const std::vector<std::pair<std::uint32_t, std::vector<Step>>> cases = {
      {1000, {{1500, 10, u"a", "a"}, {1600, 11, u"b", "a"}, {1900, 12, u"c", "a"}, {1901, 13, u"d", "d"}}},
      {1000, {{1400, 5, u"a", ""}, {1401, 6, u"b", "b"}}},
      {0xFFFFFF00u, {{0xFFFFFFF0u, 7, u"a", ""}, {0x10, 8, u"b", "b"}, {0x20, 9, u"c", "b"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ProgressFixture f;
    // Set before the show message, because the tick at showing is the starting point of the first
    // 400 ms.
    f.now = cases[i].first;
    f.dialog.OnMessage(DlgProgress::kMsgShow, 0, nullptr);
    for (const Step& step : cases[i].second) {
      f.Progress(step.at, step.value, step.text);
      EXPECT_EQ(f.view.texts[DlgProgress::kControlItem], step.itemShown) << "case " << i << " at " << step.at;
      EXPECT_EQ(f.view.position, step.value) << "case " << i;
      EXPECT_EQ(f.view.texts[DlgProgress::kControlPercentage], std::to_string(step.value) + "%") << "case " << i;
    }
  }
}

TEST(DlgProgressTest, OnlyASuccessfulConstructionFillsTheBarBeforeHiding) {
  // Both results hide the dialog. Only 0 moves the bar to 100% and clears the item; 0x8000 leaves
  // 37% and the last file as they were.
  for (const std::int32_t result : {0, 0x8000}) {
    ProgressFixture f;
    f.dialog.OnMessage(DlgProgress::kMsgShow, 0, nullptr);
    f.Progress(2000, 37, u"/music/a.mp3");
    f.dialog.OnMessage(DlgProgress::kMsgDone, result, nullptr);
    EXPECT_FALSE(f.view.visible) << result;
    EXPECT_EQ(f.view.position, result == 0 ? 100 : 37) << result;
    EXPECT_EQ(f.view.texts[DlgProgress::kControlPercentage], result == 0 ? "100%" : "37%") << result;
    EXPECT_EQ(f.view.texts[DlgProgress::kControlItem], result == 0 ? "" : "/music/a.mp3") << result;
  }
}

struct HistoryFixture {
  FakeTrayCore core;
  FakeUiQueue queue;
  FakeHistoryView view;
};

TEST(DlgEventRecieveTest, ShowsTheLast20LinesThenEachNewLineAtTheBottomAndCounts31) {
  HistoryFixture f;
  for (int i = 1; i <= 25; ++i) f.core.LogLine("line " + std::to_string(i));
  DlgEventRecieve dialog(f.core, f.queue);
  dialog.OnInitDialog(f.view);
  EXPECT_EQ(f.core.counters, std::vector<std::int32_t>{31});
  EXPECT_EQ(f.view.caption, "Connection History");
  EXPECT_EQ(f.view.texts[kControlOk], "OK");
  ASSERT_EQ(f.view.lines.size(), 20u);
  EXPECT_EQ(f.view.lines.front(), "line 6");
  EXPECT_EQ(f.view.lines.back(), "line 25");
  EXPECT_EQ(f.view.top, 19);

  // A line logged on another thread must not touch the list from there. It waits in the queue, so
  // the count stays 20 until RunAll, then becomes 21 with index 20 at the top.
  std::thread writer([&f] { f.core.LogLine("from a worker"); });
  writer.join();
  EXPECT_EQ(f.view.lines.size(), 20u);
  f.queue.RunAll();
  EXPECT_EQ(f.view.lines.back(), "from a worker");
  EXPECT_EQ(f.view.top, 20);

  f.core.LogLine("queued before the window went");
  // Destroying the dialog removes its log listener, but the line queued before is still in the
  // queue. That task runs, hence the 1 from RunAll, and must add nothing to the view.
  dialog.OnDestroy();
  EXPECT_EQ(f.core.logListener, nullptr);
  EXPECT_EQ(f.queue.RunAll(), 1u);
  EXPECT_EQ(f.view.lines.size(), 21u);
}

TEST(DlgEventRecieveTest, AnUnreadableLogLeavesTheListEmptyButNewLinesArrive) {
  HistoryFixture f;
  f.core.logUnreadable = true;
  DlgEventRecieve dialog(f.core, f.queue);
  dialog.OnInitDialog(f.view);
  EXPECT_TRUE(f.view.lines.empty());
  f.core.LogLine("new");
  // A null message is ignored: after the queue has run, the list holds just the one real line.
  dialog.OnLogMessage(nullptr);
  f.queue.RunAll();
  EXPECT_EQ(f.view.lines, std::vector<std::string>{"new"});
}

TEST(DlgAboutTest, ShowsTheVersionAndTheBuildsLegalNotice) {
  FakeTrayCore core;
  FakeDialogView view;
  DlgAbout(core).OnInitDialog(view);
  EXPECT_EQ(view.caption, "Version Information");
  EXPECT_EQ(view.texts[DlgAbout::kControlVersion], "Quillon Version 1.2.0.0");
  EXPECT_EQ(view.texts[DlgAbout::kControlLegal], "");
  EXPECT_NE(view.texts[DlgAbout::kControlAttribution].find("Qt 6 (LGPL-3.0)"), std::string::npos);
  EXPECT_EQ(view.texts[kControlOk], "OK");
}

TEST(DlgConnectTarqTest, TheNetworkButtonStoresTheSettingAndOpensTheNetworkPage) {
  FakeTrayCore core;
  FakeDialogView view;
  DlgConnectTarq dialog(core);
  dialog.OnInitDialog(view);
  EXPECT_EQ(view.caption, "Quillon");
  EXPECT_EQ(view.texts[1401], "Ready to connect to the Tarq system or Tavrin system.");
  EXPECT_EQ(view.texts[1406], "Connecting Using Network");
  EXPECT_EQ(view.texts[DlgConnectTarq::kControlNetworkSettings], "Network Connection Settings");
  EXPECT_TRUE(core.calls.empty());
  dialog.OnNetworkSettings();
  // The setting is stored as it stands, here 0, when the button is pressed and not on opening. The
  // page is opened by raising ShowSettings with page 1.
  EXPECT_EQ(core.calls, std::vector<std::string>{"save-wireless 0"});
  EXPECT_EQ(core.raised, std::vector<int>{static_cast<int>(ZovEventId::ShowSettings)});
  EXPECT_EQ(core.raisedPage, 1);
}

TEST(CDlgWirelessIntroductionTest, OffersTheNetworkPageAndStoresTheSettingOnOpening) {
  FakeTrayCore core;
  core.wirelessEnabled = true;
  FakeDialogView view;
  CDlgWirelessIntroduction(core).OnInitDialog(view);
  // The captions are swapped against their ids: the OK control leads to the network page, and the
  // Cancel control is the one labelled OK.
  EXPECT_EQ(view.texts[kControlOk], "Network Connection Settings");
  EXPECT_EQ(view.texts[kControlCancel], "OK");
  EXPECT_EQ(view.texts[CDlgWirelessIntroduction::kControlText].substr(0, 30), "To connect to a Tarq system or");
  EXPECT_EQ(core.calls, std::vector<std::string>{"save-wireless 1"});
}

TEST(ZovFormatNumberTemplateTest, FillsTheNumberAndHalvesPercentSigns) {
  EXPECT_EQ(Utf8(ZovFormatNumberTemplate(u"%1%%", 42)), "42%");
  EXPECT_EQ(Utf8(ZovFormatNumberTemplate(u"Remaining Time: %1 Seconds", -1)), "Remaining Time: -1 Seconds");
  // Only %1 and %% are replaced; another number or a single percent sign stays as written.
  EXPECT_EQ(Utf8(ZovFormatNumberTemplate(u"%2 and %", 1)), "%2 and %");
}

}  // namespace
