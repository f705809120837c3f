/*
 * Drives the network settings page against a fake core, view, queue and message-box toolkit,
 * without a real window. PageFixture holds them together: Open attaches the view and initializes
 * the page, after which a test plays the user by calling the click handlers and reads the outcome
 * from the fakes. Notices from the device store do not change the rows at once; they wait in
 * FakeUiQueue until the test calls RunAll. The table-driven page tests build a new fixture for
 * each case, so no state carries over between cases.
 */
#include "CPropPageWLAN.h"

#include <gtest/gtest.h>

#include <thread>

#include "FakeDialogViews.h"
#include "ZovConfiguration.h"

namespace {

ZovMtpDeviceInfo Device(const char16_t* id, const char16_t* type, const char16_t* name, const char16_t* mac) {
  ZovMtpDeviceInfo device;
  device.InitWithId(id);
  device.type = type;
  device.name = name;
  device.mac = mac;
  return device;
}

struct PageFixture {
  PageFixture() {
    // The two consoles differ on purpose: one has a type and a lower-case address, the other no
    // type and an upper-case address, so both forms of label and address show up in the rows.
    core.registered.push_back(Device(u"id-a", u"tarq", u"Alice", u"0123456789ab"));
    core.registered.push_back(Device(u"id-b", u"", u"Bob", u"AABBCCDDEEFF"));
  }
  void Open() {
    page.AttachView(&view);
    page.OnInitialize();
  }
  void Select(std::size_t row) {
    // Leaves one row selected, or none when row is past the end. Setting the flags tells the page
    // nothing, so it is asked to update its controls afterwards.
    for (std::size_t i = 0; i < view.rows.size(); ++i) view.rows[i].selected = i == row;
    page.UpdateDialogControls();
  }
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const ZovMessageBoxRequest& box : fakes.toolkit.boxes) texts.push_back(Utf8(box.text));
    return texts;
  }
  ScopedTrayFakes fakes;
  FakeTrayCore core;
  FakeUiQueue queue;
  FakeNetworkPageView view;
  // Declared last because it is built from core and queue; it is therefore also destroyed before
  // them.
  CPropPageWLAN page{core, queue};
};

const char* kPortsText =
    "The network ports for connecting to the Tarq system are not available.\r\nConnect the Tarq system using a USB "
    "cable.";

TEST(ZovFormatMacAddressTest, ShowsTwelveHexDigitsAsUpperCasePairsAndAnythingElseAsStored) {
  // Length and digits are probed separately: 4, 0 and 13 characters fail by length, while
  // "0123456789zz" has the right twelve but is not all hexadecimal. The last entry already has
  // separators and also counts 13.
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"0123456789ab", "01:23:45:67:89:AB"},
      {u"aAbBcCdDeEfF", "AA:BB:CC:DD:EE:FF"},
      {u"0123", "0123"},
      {u"", ""},
      {u"0123456789zz", "0123456789zz"},
      {u"0123456789abc", "0123456789abc"},
      {u"01:23:45:67:8", "01:23:45:67:8"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Utf8(ZovFormatMacAddress(cases[i].first)), cases[i].second) << "case " << i;
}

TEST(CPropPageWLANTest, OpensWithItsTextsTheRegisteredConsolesAndTheSwitchAsConfigured) {
  PageFixture f;
  f.core.wirelessEnabled = true;
  f.Open();
  EXPECT_EQ(Utf8(f.page.Title()), "Network Connection Settings");
  EXPECT_EQ(f.view.texts[CPropPageWLAN::kControlSwitch], "Connect to Tarq System or Tavrin System Using Network");
  EXPECT_EQ(f.view.texts[CPropPageWLAN::kControlListLabel], "Registered Devices:");
  EXPECT_EQ(f.view.texts[CPropPageWLAN::kControlDelete], "Delete Selected Device");
  const std::string& description = f.view.texts[CPropPageWLAN::kControlDescription];
  // The fragment spans the blank line, so it also checks that the two paragraphs are joined as
  // expected.
  EXPECT_NE(description.find("that number on the Tarq system or Tavrin system.\r\n\r\nNotice: Make sure"),
            std::string::npos);
  EXPECT_EQ(f.view.columns, (std::vector<std::string>{"Device 260", "MAC Address 250"}));
  ASSERT_EQ(f.view.rows.size(), 2u);
  // The stored type "tarq" appears as "(Tarq)"; the second console has no type and so gets no
  // brackets.
  EXPECT_EQ(f.view.rows[0].label, "Alice(Tarq)");
  EXPECT_EQ(f.view.rows[0].mac, "01:23:45:67:89:AB");
  EXPECT_EQ(f.view.rows[1].label, "Bob");
  EXPECT_EQ(f.view.rows[1].mac, "AA:BB:CC:DD:EE:FF");
  EXPECT_TRUE(f.view.checked);
  // The page observes the store from its opening until OnWindowDestroyed, which brings the count
  // back to 0.
  EXPECT_EQ(f.core.ObserverCount(), 1u);
  // With no row selected there is nothing to delete; selecting one enables the button.
  EXPECT_TRUE(f.view.disabled.count(CPropPageWLAN::kControlDelete));
  f.Select(1);
  EXPECT_FALSE(f.view.disabled.count(CPropPageWLAN::kControlDelete));
  f.page.OnWindowDestroyed();
  EXPECT_EQ(f.core.ObserverCount(), 0u);
}

TEST(CPropPageWLANTest, AnUnreadableListLeavesItEmpty) {
  PageFixture f;
  // Two consoles are still registered, so the empty list comes from the failed read and not from
  // an empty store.
  f.core.listFails = true;
  f.Open();
  EXPECT_TRUE(f.view.rows.empty());
}

TEST(CPropPageWLANTest, PortsAreCheckedOnlyWhenSwitchedOnFromOff) {
  struct Case {
    bool initial;
    std::vector<bool> clicks;
    bool portsFree;
    bool accepted;
    bool portsChecked;
    // True only when the clicks end away from the initial state and the validation accepts them.
    // The second case ends on from off but is refused, so it counts as unchanged.
    bool changed;
  };
  const Case cases[] = {
      {false, {true}, true, true, true, true},            // on from off
      {false, {true}, false, false, true, false},         // on from off, ports taken
      {true, {false}, false, true, false, true},          // off
      {false, {true, false}, false, true, false, false},  // on then off
      {true, {false, true}, false, true, false, false},   // off then on again
      {true, {}, false, true, false, false},              // untouched
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    PageFixture f;
    f.core.wirelessEnabled = cases[i].initial;
    f.core.portsAvailable = cases[i].portsFree;
    f.Open();
    for (bool click : cases[i].clicks) f.page.OnSwitchClicked(click);
    EXPECT_EQ(f.page.ValidateChanges(), cases[i].accepted) << "case " << i;
    // The fake core logs its calls by name, so a "ports" entry shows that availability was asked
    // for at all, whatever the reply.
    const bool checked = std::count(f.core.calls.begin(), f.core.calls.end(), "ports") > 0;
    EXPECT_EQ(checked, cases[i].portsChecked) << "case " << i;
    EXPECT_EQ(f.page.IsNetworkSwitchChanged(), cases[i].changed) << "case " << i;
    const bool refused = !cases[i].accepted;
    EXPECT_EQ(f.BoxTexts(), refused ? std::vector<std::string>{kPortsText} : std::vector<std::string>{})
        << "case " << i;
    // A refusal raises counter 1006 exactly once, and an accepted validation raises none.
    EXPECT_EQ(f.core.counters, refused ? std::vector<std::int32_t>{1006} : std::vector<std::int32_t>{}) << "case " << i;
    if (refused) {
      EXPECT_EQ(f.fakes.toolkit.boxes[0].owner, &f.view.sheet) << "case " << i;
    }

    // A separate configuration starts at the initial state, so what Commit writes can be told from
    // what was there before.
    ZovConfiguration configuration;
    configuration.SetWirelessCopyEnabled(cases[i].initial);
    f.page.Commit(configuration);
    // The last click decides. For off, then on with the ports taken, final is true, but the change
    // was refused and the configuration has to stay off.
    const bool final = cases[i].clicks.empty() ? cases[i].initial : cases[i].clicks.back();
    EXPECT_EQ(configuration.IsWirelessCopyEnabled(), cases[i].changed ? final : cases[i].initial) << "case " << i;
    // Commit uses up the change, whether or not there was one.
    EXPECT_FALSE(f.page.IsNetworkSwitchChanged()) << "case " << i;
  }
}

TEST(CPropPageWLANTest, SwitchingOffDuringANetworkTransferAsksAndADeclineTurnsItBackOn) {
  struct Case {
    bool wifi;
    bool busy;
    bool tavrin;
    int answer;
    const char* asked;  // null: no question
    bool endsOn;
  };
  const Case cases[] = {
      {true, true, false, IDNO, "The Tarq system is currently connected", true},
      {true, true, true, IDNO, "The Tavrin system is currently connected", true},
      {true, true, false, IDYES, "The Tarq system is currently connected", false},
      {true, false, false, IDNO, nullptr, false},
      {false, true, false, IDNO, nullptr, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    PageFixture f;
    f.core.wirelessEnabled = true;
    f.core.connectedByWiFi = cases[i].wifi;
    f.core.busy = cases[i].busy;
    f.core.connectedId = u"id-a";
    // An entry of 1 for the connected console makes the question name the Tavrin system; without
    // an entry it names the Tarq system.
    if (cases[i].tavrin) f.core.discoveredClasses["id-a"] = 1;
    // Queued for the cases without a question too; there the answer is simply left over.
    f.fakes.toolkit.answers.push_back(cases[i].answer);
    f.Open();
    // A real check box has already changed when its handler runs. The fake is cleared by hand, so
    // a declined question has to set the mark again to pass.
    f.view.checked = false;
    f.page.OnSwitchClicked(false);
    const std::vector<std::string> boxes = f.BoxTexts();
    if (cases[i].asked) {
      ASSERT_EQ(boxes.size(), 1u) << "case " << i;
      // A search limited to position 0 makes this a test of how the text begins.
      EXPECT_EQ(boxes[0].rfind(cases[i].asked, 0), 0u) << "case " << i;
      EXPECT_EQ(f.fakes.toolkit.boxes[0].style, MB_YESNO | MB_ICONWARNING) << "case " << i;
      EXPECT_EQ(f.fakes.toolkit.boxes[0].owner, &f.view.sheet) << "case " << i;
    } else {
      EXPECT_TRUE(boxes.empty()) << "case " << i;
    }
    EXPECT_EQ(f.page.GetNetworkEnabled(), cases[i].endsOn ? 1 : 0) << "case " << i;
    EXPECT_EQ(f.view.checked, cases[i].endsOn) << "case " << i;
  }
}

// Two questions can stand before a deletion: the view's own confirmation, then a message box that
// appears only when the console is connected and a request is in progress. Either one alone, as in
// the third and fourth cases, deletes without the message box.
TEST(CPropPageWLANTest, DeleteAsksAndTheRowGoesWithTheStoresNotice) {
  struct Case {
    int confirm;
    bool connected;
    bool busy;
    int answer;  // to 9020
    bool asked;
    bool deleted;
  };
  const Case cases[] = {
      {IDCANCEL, false, false, IDYES, false, false}, {IDOK, false, false, IDYES, false, true},
      {IDOK, true, false, IDNO, false, true},  // connected, no request in progress
      {IDOK, false, true, IDNO, false, true},        {IDOK, true, true, IDNO, true, false},
      {IDOK, true, true, IDYES, true, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    PageFixture f;
    f.Open();
    f.Select(0);
    f.view.confirmAnswer = cases[i].confirm;
    if (cases[i].connected) f.core.connectedId = u"id-a";
    f.core.busy = cases[i].busy;
    f.fakes.toolkit.answers.push_back(cases[i].answer);
    f.page.OnDeleteClicked();
    // The fake notes the id when it is asked, so it is listed even when the answer is IDCANCEL.
    EXPECT_EQ(f.view.confirmed, std::vector<std::string>{"id-a"}) << "case " << i;
    EXPECT_EQ(f.BoxTexts().size(), cases[i].asked ? 1u : 0u) << "case " << i;
    if (cases[i].asked) {
      EXPECT_EQ(f.BoxTexts()[0].rfind("This device is currently connected using a network.", 0), 0u);
      EXPECT_EQ(f.fakes.toolkit.boxes[0].owner, &f.view.window) << "case " << i;
    }
    const bool unregistered = std::count(f.core.calls.begin(), f.core.calls.end(), "unregister id-a") > 0;
    EXPECT_EQ(unregistered, cases[i].deleted) << "case " << i;
    // Still two rows, even after a deletion: the page does not remove the row itself but waits for
    // the store's notice, which is in the queue.
    EXPECT_EQ(f.view.rows.size(), 2u) << "case " << i;
    f.queue.RunAll();
    const std::vector<std::string> left =
        cases[i].deleted ? std::vector<std::string>{"Bob"} : std::vector<std::string>{"Alice(Tarq)", "Bob"};
    EXPECT_EQ(f.view.Labels(), left) << "case " << i;
  }
}

TEST(CPropPageWLANTest, DeleteOfAConsoleThatCannotBeReadRefreshesTheListAndDeletesNothing) {
  PageFixture f;
  f.Open();
  f.Select(1);
  f.core.unreadable = true;
  // Changes the store without a notice, while the view still holds both rows. A list with only Bob
  // can therefore come only from reading the store again.
  f.core.registered.erase(f.core.registered.begin());
  f.page.OnDeleteClicked();
  EXPECT_TRUE(f.view.confirmed.empty());
  EXPECT_EQ(f.view.Labels(), std::vector<std::string>{"Bob"});
  f.page.OnDeleteClicked();
  EXPECT_TRUE(f.view.confirmed.empty());
}

TEST(CPropPageWLANTest, StoreNoticesFromAnotherThreadReachTheListOnlyThroughTheQueueWhileTheWindowExists) {
  PageFixture f;
  f.Open();
  std::thread worker([&f] {
    f.core.RegisterDevice(Device(u"id-c", u"tavrin", u"Carol", u"ccccccdddddd"));
    f.core.UnregisterDevice(u"id-a");
  });
  worker.join();
  // Both changes are complete after the join, yet the rows are untouched, so nothing reached the
  // view from the worker thread.
  EXPECT_EQ(f.view.rows.size(), 2u);
  // One queued task for the registration and one for the removal.
  EXPECT_EQ(f.queue.RunAll(), 2u);
  // Carol comes after Bob, and "tavrin" is shown as stored, unlike "tarq" with its capital.
  EXPECT_EQ(f.view.Labels(), (std::vector<std::string>{"Bob", "Carol(tavrin)"}));
  EXPECT_EQ(f.view.rows[1].mac, "CC:CC:CC:DD:DD:DD");

  // Removing an id no row holds exactly changes nothing.
  f.page.OnRegisteredDeviceRemoved(u"ID-B");
  f.queue.RunAll();
  EXPECT_EQ(f.view.rows.size(), 2u);

  f.core.UnregisterDevice(u"id-b");
  f.page.OnWindowDestroyed();
  // The removal was queued while the window existed. Its task still runs after the window has
  // gone, but it must leave the rows alone.
  EXPECT_EQ(f.queue.RunAll(), 1u);
  EXPECT_EQ(f.view.rows.size(), 2u);
  // No longer an observer: nothing is queued.
  f.core.RegisterDevice(Device(u"id-d", u"tarq", u"Dan", u"001122334455"));
  EXPECT_EQ(f.queue.Pending(), 0u);
}

}  // namespace
