/*
 * Checks the settings sheet by the exact order of its steps. The fake core, event handler, network
 * page and window append to one shared Steps list, so a single comparison covers validation,
 * commits, events and the window's life. SheetTest wires these around a real CPropSheetSettings; a
 * test opens it with Show, acts through the sheet or its pages and compares the list. Message
 * boxes take their replies from fakes.toolkit.answers, and a posted close waits in FakeSheetView
 * until RunPosted. The folder and other pages are real, so their effects are read from the
 * configuration and the boxes instead.
 */
#include "CPropSheetSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AppBaseTestEnv.h"
#include "FakeFolderFacts.h"
#include "TrayTestDoubles.h"
#include "XpTextConv.h"

namespace {

// Copies the characters, because the view refers to a temporary string that is gone after the
// statement.
std::u16string Wide(const std::string& text) { return std::u16string(XpStringFromUtf8StdString(text).View()); }

// Every step the sheet takes, in order: events, counters, commits, the window's life.
using Steps = std::vector<std::string>;

class StepHandler : public IZovEventHandler {
 public:
  explicit StepHandler(Steps& steps) : steps_(steps) {}
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
    steps_.push_back("event " + std::to_string(static_cast<int>(code)));
    if (code == ZovEventId::DatabaseConstructionStarting) {
      // The arguments arrive as const, but this event carries a reply back in cancel, hence the
      // cast. Arguments of another type give null, and the step is then logged without a kind.
      auto* starting = dynamic_cast<ZovDatabaseConstructionStartingEventArgs*>(const_cast<ZovEventArgs*>(args));
      if (starting) {
        steps_.back() += " kind " + std::to_string(starting->kind);
        starting->cancel = cancelConstruction;
      }
    }
    return 0;
  }
  // Lets a test veto a rebuild. It is written into the event at each start, so false also clears a
  // cancel set before.
  bool cancelConstruction = false;

 private:
  Steps& steps_;
};

class SheetCore : public FakeTrayCore {
 public:
  explicit SheetCore(Steps& steps) : steps_(steps) {}
  void IncrementUsageCounter(std::int32_t id) override {
    // Logged before the base call, so the entry stands ahead of any step that call causes; the
    // same holds for the commit below.
    steps_.push_back("counter " + std::to_string(id));
    FakeTrayCore::IncrementUsageCounter(id);
  }
  XpResult CommitConfiguration(bool postEvent) override {
    steps_.push_back(postEvent ? "commit notify" : "commit quiet");
    return FakeTrayCore::CommitConfiguration(postEvent);
  }

 private:
  Steps& steps_;
};

// The network page as the sheet sees it: it validates, commits only what it validated.
class FakePage : public IZovSettingsPage {
 public:
  explicit FakePage(Steps& steps) : steps_(steps) {}
  XpString Title() const override { return XpString(u"Network Connection Settings"); }
  void OnInitialize() override { steps_.push_back("network init"); }
  // The hook is emptied before it runs, so a nested validation does not start it again. Whatever
  // it does is logged ahead of this page's own verdict, and a refusal also takes back an earlier
  // approval.
  bool ValidateChanges() override {
    // The page's message is open: whatever the user reaches meanwhile runs now.
    if (whileValidating) std::exchange(whileValidating, nullptr)();
    steps_.push_back(refuses ? "network refuses" : "network validates");
    validated = !refuses;
    return !refuses;
  }
  // Uses up the approval: a commit without a validation before it, or a second one after it,
  // leaves no step.
  void Commit(ZovConfiguration&) override {
    if (validated) steps_.push_back("network commit");
    validated = false;
  }
  void OnReset() override { steps_.push_back("network reset"); }
  void OnWindowDestroyed() override { steps_.push_back("network gone"); }
  bool refuses = false;
  bool validated = false;
  std::function<void()> whileValidating;

 private:
  Steps& steps_;
};

// The window: shows the page it is created with, keeps posted closes until the test runs them.
class FakeSheetView : public IZovSettingsSheetView, public IZovFolderPageView, public IZovOtherPageView {
 public:
  FakeSheetView(Steps& steps, CPropSheetSettings& sheet, IZovFolderBrowser& browser)
      : steps_(steps), sheet_(sheet), browser_(browser) {}
  // Both pages receive their view before OnPageShown reports the first page as shown.
  void CreateSheetWindow(std::int32_t page) override {
    steps_.push_back("window " + std::to_string(page));
    sheet_.GetFolderPage().SetView(this);
    sheet_.GetOtherPage().SetView(this);
    sheet_.OnPageShown(page);
  }
  void DestroySheetWindow() override { steps_.push_back("window gone"); }
  // Leaves no step of its own, so moving to another page of an open sheet shows up only through
  // what that page does.
  void SelectPage(std::int32_t page) override { sheet_.OnPageShown(page); }
  void ActivateSheetWindow() override {}
  void RefreshPages() override { steps_.push_back("refresh"); }
  void PostClose(std::function<void()> closed) override {
    steps_.push_back("close posted");
    posted.push_back(std::move(closed));
  }
  ZovWindow GetSheetWindow() override { return this; }
  void RunPosted() {
    // The list is taken over before anything runs, so a close posted by one of the callbacks waits
    // for the next RunPosted instead of changing the list being walked.
    auto pending = std::move(posted);
    posted.clear();
    for (auto& closed : pending) closed();
  }

  void Update() override { ++updates; }
  // The address of updates serves as a handle different from the sheet's, so tests can tell
  // whether a box belongs to the page or to the sheet.
  ZovWindow GetWindow() override { return &updates; }
  IZovFolderBrowser& GetFolderBrowser() override { return browser_; }
  void OpenFolder(const XpString& path) override { opened.push_back(Utf8(path)); }

  std::vector<std::function<void()>> posted;
  std::vector<std::string> opened;
  int updates = 0;

 private:
  Steps& steps_;
  CPropSheetSettings& sheet_;
  IZovFolderBrowser& browser_;
};

class ScriptedBrowser : public IZovFolderBrowser {
 public:
  bool Browse(DlgSelectFolder& chooser, XpString& path) override {
    initialPaths.push_back(Utf8(chooser.initialPath));
    // An empty answer plays a cancelled choice and leaves path as it was.
    if (answer.IsEmpty()) return false;
    path = answer;
    return true;
  }
  XpString answer;
  std::vector<std::string> initialPaths;
};

class SheetTest : public ::testing::Test {
 protected:
  SheetTest()
      : core(steps),
        network(steps),
        handler(steps),
        sheet(core, facts, &network, [this](ZovWindow) { steps.push_back("history"); }),
        view(steps, sheet, browser) {
    // The dispatcher gets a pointer to a member of the fixture, so the destructor has to take it
    // back.
    core.GetEventDispatcher().AddHandler(&handler);
    sheet.SetView(&view);
    for (const char* folder : {"Pictures", "Music", "Videos", "Documents/Tarq", "Data/Photos"})
      facts.AddFolder(Wide(Home(folder)));
    facts.special[XP_FOLDER_PROFILE] = Wide(env.Home());
  }
  // handler is declared after core and so is destroyed first; without the removal the dispatcher
  // would be left with a pointer to a dead object.
  ~SheetTest() override { core.GetEventDispatcher().RemoveHandler(&handler); }

  std::string Home(const std::string& folder) const { return env.Home() + "/" + folder; }
  // Reads the configuration and not the page's text, so a folder that was only browsed to does not
  // show here.
  std::string Photo() { return core.GetConfiguration().GetPhotoHomePath().GetString().ToUtf8(); }
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const ZovMessageBoxRequest& box : fakes.toolkit.boxes) texts.push_back(Utf8(box.text));
    return texts;
  }
  // Browses the row to a folder, answering the boxes with the script.
  void BrowseTo(int row, const std::string& folder) {
    browser.answer = XpStringFromUtf8StdString(folder);
    sheet.GetFolderPage().Browse(row);
  }

  // Members are built in the order of declaration, whatever the initializer list says. steps has
  // to come before the fakes that keep a reference to it, and sheet before the view that refers to
  // it.
  AppBaseTestEnv env;
  ScopedTrayFakes fakes;
  Steps steps;
  SheetCore core;
  FakePage network;
  StepHandler handler;
  FakeFolderFacts facts;
  ScriptedBrowser browser;
  CPropSheetSettings sheet;
  FakeSheetView view;
};

}  // namespace

TEST_F(SheetTest, UnchangedOkStillCommitsAndRaisesChangedAndEnded) {
  sheet.Show(kZovPageFolders);
  ASSERT_TRUE(sheet.HasWindow());
  const std::string photo = Photo();
  sheet.OnOK();
  // Event 3 comes while the window still exists, event 4 only when it is gone. No network step
  // appears, because that page was not shown.
  EXPECT_EQ(steps, (Steps{"window 0", "commit notify", "event 3", "window gone", "event 4"}));
  EXPECT_EQ(Photo(), photo);
  EXPECT_FALSE(sheet.HasWindow());
  EXPECT_TRUE(fakes.toolkit.boxes.empty());
}

TEST_F(SheetTest, NeverShownPagesAreNeitherValidatedNorCommitted) {
  sheet.Show(kZovPageOther);
  sheet.OnOK();
  EXPECT_EQ(steps, (Steps{"window 2", "commit notify", "event 3", "window gone", "event 4"}));
  // Shown in a second opening, it counts again from its start.
  steps.clear();
  sheet.Show(kZovPageNetwork);
  sheet.OnOK();
  // The page is initialized when it is first shown. It hands its values to the configuration
  // before the one commit that stores them, so "network commit" has to precede "commit notify".
  EXPECT_EQ(steps, (Steps{"window 1", "network init", "network validates", "network commit", "commit notify", "event 3",
                          "network gone", "window gone", "event 4"}));
}

TEST_F(SheetTest, ChangedFolderIsCommittedOnOk) {
  sheet.Show(kZovPageFolders);
  BrowseTo(ZOV_ROW_PHOTO, Home("Data/Photos"));
  EXPECT_EQ(Utf8(sheet.GetFolderPage().GetFolderText(ZOV_ROW_PHOTO)), Home("Data/Photos"));
  // The chooser starts in the folder the row shows at that moment.
  EXPECT_EQ(browser.initialPaths, (std::vector<std::string>{Home("Pictures")}));
  // Until OK the choice lives only in the page.
  EXPECT_NE(Photo(), Home("Data/Photos"));
  sheet.OnOK();
  EXPECT_EQ(Photo(), Home("Data/Photos"));
  // Looks at the stored user value too, not just at the configuration in memory.
  EXPECT_EQ(env.ReadUserValue("Settings", "PhotoHomePath"), "1 " + Home("Data/Photos"));
}

TEST_F(SheetTest, RefusingFolderPageIsDroppedAndTheOthersCommitted) {
  sheet.Show(kZovPageFolders);
  sheet.Show(kZovPageNetwork);
  BrowseTo(ZOV_ROW_PHOTO, Home("Data/Photos"));
  // A validation that passed earlier (a rebuild that was declined) is dropped by the refusal.
  EXPECT_TRUE(sheet.QuerySiblings());
  // The passed check leaves the folder page ready to commit. If OnOK kept that readiness after the
  // refusal below, the new folder would be stored in spite of the message.
  EXPECT_TRUE(sheet.GetFolderPage().IsReadyToCommit());
  // From here on the folder page refuses, while the network page still accepts.
  core.canModifySettings = false;
  steps.clear();
  sheet.OnOK();
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"You cannot change settings while connected to the Tarq system or "
                                                  "Tavrin system."}));
  EXPECT_EQ(fakes.toolkit.boxes[0].owner, static_cast<ZovWindow>(&view));
  // The refusal does not hold the sheet open: the network page is committed and the window closes
  // as after any other OK.
  EXPECT_EQ(steps, (Steps{"network validates", "network commit", "commit notify", "event 3", "network gone",
                          "window gone", "event 4"}));
  EXPECT_EQ(Photo(), Home("Pictures"));
  EXPECT_FALSE(sheet.GetFolderPage().IsReadyToCommit());
}

TEST_F(SheetTest, RefusingNetworkPageIsDroppedAndTheFolderCommitted) {
  sheet.Show(kZovPageNetwork);
  sheet.Show(kZovPageFolders);
  BrowseTo(ZOV_ROW_PHOTO, Home("Data/Photos"));
  // The refusal concerns this page alone; the chosen photo folder still has to be stored.
  network.refuses = true;
  sheet.OnOK();
  EXPECT_EQ(Photo(), Home("Data/Photos"));
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "network commit"), 0);
}

TEST_F(SheetTest, CloseBoxIsCancelAndCommitsNothing) {
  sheet.Show(kZovPageNetwork);
  sheet.Show(kZovPageFolders);
  BrowseTo(ZOV_ROW_PHOTO, Home("Data/Photos"));
  steps.clear();
  sheet.OnCloseBox();
  // A cancel resets the pages and raises event 4, but neither validates, commits nor raises event
  // 3.
  EXPECT_EQ(steps, (Steps{"network reset", "network gone", "window gone", "event 4"}));
  EXPECT_EQ(Photo(), Home("Pictures"));
  // The next opening starts from the configuration again.
  sheet.Show(kZovPageFolders);
  // The abandoned choice must not survive in the page object, which outlives the window.
  EXPECT_EQ(Utf8(sheet.GetFolderPage().GetFolderText(ZOV_ROW_PHOTO)), Home("Pictures"));
  EXPECT_FALSE(sheet.GetFolderPage().IsFolderChanged());
}

TEST_F(SheetTest, RebuildRunsItsStepsInOrder) {
  sheet.Show(kZovPageNetwork);
  sheet.Show(kZovPageFolders);
  // An unsaved folder change is pending, so the test also shows that a rebuild stores the settings
  // first.
  BrowseTo(ZOV_ROW_PHOTO, Home("Data/Photos"));
  sheet.Show(kZovPageOther);
  ASSERT_TRUE(sheet.GetOtherPage().CanRebuild());
  steps.clear();
  fakes.toolkit.answers = {IDYES};
  sheet.GetOtherPage().Rebuild();
  // Event 11 gives handlers the chance to cancel. The question comes after it, then the pages
  // commit and event 10 follows. The final commit is the quiet one, so no event 3 appears, and the
  // window's close is only posted, because Rebuild is still running inside one of its pages.
  EXPECT_EQ(steps, (Steps{"network validates", "event 11 kind 2", "network commit", "event 10", "counter 1003",
                          "close posted", "commit quiet"}));
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"It may take some time to rebuild the database.\r\nDo you want to "
                                                  "continue?"}));
  EXPECT_EQ(fakes.toolkit.boxes[0].style, MB_YESNO | MB_ICONWARNING);
  EXPECT_EQ(Photo(), Home("Data/Photos"));
  EXPECT_EQ(env.ReadUserValue("Settings", "PhotoHomePath"), "1 " + Home("Data/Photos"));
  // The window stays until the posted close is run.
  ASSERT_TRUE(sheet.HasWindow());
  steps.clear();
  view.RunPosted();
  // No "network reset" here: the settings were committed, so this close is not a cancel.
  EXPECT_EQ(steps, (Steps{"network gone", "window gone", "event 4"}));
}

TEST_F(SheetTest, RebuildStopsAtARefusalACancelANoOrAConnection) {
  sheet.Show(kZovPageNetwork);
  sheet.Show(kZovPageOther);
  network.refuses = true;
  steps.clear();
  sheet.GetOtherPage().Rebuild();
  // A refusing page ends the attempt before event 11, so handlers do not hear of it.
  EXPECT_EQ(steps, (Steps{"network refuses"}));

  network.refuses = false;
  handler.cancelConstruction = true;
  steps.clear();
  sheet.GetOtherPage().Rebuild();
  EXPECT_EQ(steps, (Steps{"network validates", "event 11 kind 2"}));
  // A handler's cancel comes before the question, so the user is not asked.
  EXPECT_TRUE(fakes.toolkit.boxes.empty());

  handler.cancelConstruction = false;
  fakes.toolkit.answers = {IDNO};
  steps.clear();
  sheet.GetOtherPage().Rebuild();
  // The same steps as after a handler's cancel: the No falls between event 11 and the page
  // commits, and nothing is stored.
  EXPECT_EQ(steps, (Steps{"network validates", "event 11 kind 2"}));

  // A console connected while the question was open: no rebuild, the sheet closes.
  fakes.toolkit.answers = {IDYES, IDOK};
  // Two answers are scripted for this run: IDYES for the rebuild question and IDOK for the message
  // that follows it.
  core.sessionActive = true;
  steps.clear();
  sheet.GetOtherPage().Rebuild();
  // Neither a page commit nor event 10 appears, yet the sheet still posts its close.
  EXPECT_EQ(steps, (Steps{"network validates", "event 11 kind 2", "close posted"}));
  EXPECT_EQ(BoxTexts().back(), "You cannot change settings while connected to the Tarq system or Tavrin system.");
  view.RunPosted();
  EXPECT_FALSE(sheet.HasWindow());
  EXPECT_EQ(steps.back(), "event 4");
}

TEST_F(SheetTest, OkCommitsNothingWhenTheWindowClosedWhileAPageValidated) {
  sheet.Show(kZovPageNetwork);
  sheet.Show(kZovPageFolders);
  BrowseTo(ZOV_ROW_PHOTO, Home("Data/Photos"));
  network.refuses = true;
  // Closes the sheet from inside the validation, as a user could while the page's message is open.
  network.whileValidating = [this] { sheet.OnCancel(); };
  steps.clear();
  sheet.OnOK();
  // The refusal stands last because the hook runs before the page logs its verdict. When control
  // returns to OnOK the window is gone, so there is no commit, no event 3 and no second event 4.
  EXPECT_EQ(steps, (Steps{"network reset", "network gone", "window gone", "event 4", "network refuses"}));
  EXPECT_EQ(Photo(), Home("Pictures"));
  EXPECT_FALSE(sheet.HasWindow());
}

// OnCancelAsked differs from OnCancel in that it takes effect within OnOK. Asked during a
// validation, it lets the page finish and then closes the sheet as cancelled; asked before OK, it
// keeps the pages from being validated at all.
TEST_F(SheetTest, CancelAskedWhileOkWaitsInAPageMessageStoresNothing) {
  struct Case {
    const char* name;
    // Cancel is asked before OK (both pressed past another box), or while the page's message is open.
    bool askedBeforeOk;
    Steps expected;
  };
  const Case cases[] = {
      {"while the message is open",
       false,
       {"network refuses", "network reset", "network gone", "window gone", "event 4"}},
      {"before OK", true, {"network reset", "network gone", "window gone", "event 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sheet.Show(kZovPageNetwork);
    sheet.Show(kZovPageFolders);
    BrowseTo(ZOV_ROW_PHOTO, Home("Data/Photos"));
    network.refuses = true;
    // OK pressed again past the message is the same OK.
    network.whileValidating = [this] {
      sheet.OnOK();
      sheet.OnCancelAsked();
    };
    if (c.askedBeforeOk) sheet.OnCancelAsked();
    // Cleared after the early cancel request, so the closing steps that are compared come from
    // OnOK itself.
    steps.clear();
    sheet.OnOK();
    EXPECT_EQ(steps, c.expected);
    EXPECT_FALSE(sheet.HasWindow());
    // Stores whatever the configuration still holds, so a folder change left there unsaved would
    // come to light in the two checks below.
    ASSERT_EQ(core.GetConfiguration().CommitChanges(false), XP_S_OK);
    EXPECT_EQ(Photo(), Home("Pictures"));
    EXPECT_EQ(env.ReadUserValue("Settings", "PhotoHomePath"), "");
    // When the cancel came before OK no validation ran, and the hook is still set.
    network.whileValidating = nullptr;
  }
  // The next opening's OK is not cancelled.
  sheet.Show(kZovPageFolders);
  // network.refuses is still true, but this opening does not show the network page, so it has no
  // say.
  BrowseTo(ZOV_ROW_PHOTO, Home("Data/Photos"));
  sheet.OnOK();
  EXPECT_EQ(Photo(), Home("Data/Photos"));
}

TEST_F(SheetTest, PostedCloseLeavesALaterOpeningAlone) {
  sheet.Show(kZovPageOther);
  fakes.toolkit.answers = {IDYES};
  sheet.GetOtherPage().Rebuild();
  // Closes the window while the close posted by the rebuild is still waiting.
  sheet.OnCancel();
  sheet.Show(kZovPageFolders);
  view.RunPosted();
  // The waiting close belongs to the earlier opening and must not take down the new window.
  EXPECT_TRUE(sheet.HasWindow());
}

TEST_F(SheetTest, RebuildButtonFollowsTheSessionAndAPendingRebuild) {
  const struct {
    bool active;
    bool pending;
    bool enabled;
  } cases[] = {{false, false, true}, {true, false, false}, {false, true, false}, {true, true, false}};
  for (const auto& row : cases) {
    core.sessionActive = row.active;
    core.rebuildPending = row.pending;
    // Either condition alone is enough to disable the button.
    EXPECT_EQ(sheet.GetOtherPage().CanRebuild(), row.enabled) << row.active << row.pending;
  }
  // Browsing depends on canModifySettings alone here: sessionActive and rebuildPending are still
  // true from the last row, and CanBrowse nevertheless follows this flag.
  core.canModifySettings = false;
  EXPECT_FALSE(sheet.GetFolderPage().CanBrowse());
  core.canModifySettings = true;
  EXPECT_TRUE(sheet.GetFolderPage().CanBrowse());
}

TEST_F(SheetTest, HistoryRunsOverTheSheet) {
  sheet.Show(kZovPageOther);
  sheet.GetOtherPage().ShowHistory();
  // The step comes from the callback the fixture passed to the sheet's constructor.
  EXPECT_EQ(steps.back(), "history");
}

TEST_F(SheetTest, BrowseAsksOnlyWhenReceivedContentCouldBeLost) {
  // Of the media folders only Music gets a Tarq subfolder. The photo row, whose folder has none,
  // can change without a question.
  facts.AddFolder(Wide(Home("Music/Tarq")));
  const struct {
    int row;
    const char* folder;
    int answer;
    bool asks;
    bool changes;
  } cases[] = {
      {ZOV_ROW_PHOTO, "Data/Photos", IDYES, false, true},
      {ZOV_ROW_MUSIC, "Data/Photos", IDNO, true, false},
      {ZOV_ROW_MUSIC, "Data/Photos", IDYES, true, true},
      {ZOV_ROW_APPLICATIONS, "Data/Photos", IDNO, true, false},
      {ZOV_ROW_APPLICATIONS, "Data/Photos", IDYES, true, true},
      {ZOV_ROW_VIDEOS, "Videos", IDYES, false, false},
  };
  for (const auto& row : cases) {
    // Drops the opening of the previous row together with its change, so each row starts from the
    // configured folders. On the first pass no window is open yet.
    sheet.OnCancel();
    sheet.Show(kZovPageFolders);
    fakes.toolkit.boxes.clear();
    fakes.toolkit.answers = {row.answer};
    const std::string before = Utf8(sheet.GetFolderPage().GetFolderText(row.row));
    BrowseTo(row.row, Home(row.folder));
    EXPECT_EQ(fakes.toolkit.boxes.size(), row.asks ? 1u : 0u) << row.row << row.folder;
    if (row.asks) {
      EXPECT_EQ(Utf8(fakes.toolkit.boxes[0].text),
                "If you change folders, the Tarq system or Tavrin system may not be able to find content previously "
                "copied from the Tarq system or Tavrin system to your PC.\r\nDo you want to continue?");
      // The question belongs to the page's window, unlike the refusal on OK, which belongs to the
      // sheet's.
      EXPECT_EQ(fakes.toolkit.boxes[0].owner, static_cast<ZovWindow>(&view.updates));
    }
    // A declined question keeps the old text. The last row picks the folder it already has, which
    // neither asks nor counts as a change.
    EXPECT_EQ(Utf8(sheet.GetFolderPage().GetFolderText(row.row)), row.changes ? Home(row.folder) : before);
    EXPECT_EQ(sheet.GetFolderPage().IsFolderChanged(), row.changes);
  }
}

TEST_F(SheetTest, SameFolderReachedAnotherWayAsksNothingAndChangesNothing) {
  sheet.Show(kZovPageFolders);
  const std::u16string current(sheet.GetFolderPage().GetFolderText(ZOV_ROW_APPLICATIONS).View());
  // Swaps the last four characters, so ".../Tarq" becomes ".../TARQ".
  const std::u16string otherCase = current.substr(0, current.size() - 4) + u"TARQ";
  facts.AddFolder(otherCase);
  // Declares both spellings to be one folder, as on a file system that ignores case. Comparing the
  // texts alone would see a change.
  facts.sameFolders.insert({otherCase, current});
  BrowseTo(ZOV_ROW_APPLICATIONS, XpString(otherCase).ToUtf8());
  EXPECT_TRUE(fakes.toolkit.boxes.empty());
  EXPECT_FALSE(sheet.GetFolderPage().IsFolderChanged());
  // The old spelling stays, too.
  EXPECT_EQ(std::u16string(sheet.GetFolderPage().GetFolderText(ZOV_ROW_APPLICATIONS).View()), current);
}

TEST_F(SheetTest, RefusedBrowseKeepsTheFolder) {
  sheet.Show(kZovPageFolders);
  // Declared as existing, so the refusal cannot be due to a missing folder.
  facts.AddFolder(u"/usr/share/music");
  BrowseTo(ZOV_ROW_MUSIC, "/usr/share/music");
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"You cannot use this folder."}));
  EXPECT_EQ(Utf8(sheet.GetFolderPage().GetFolderText(ZOV_ROW_MUSIC)), Home("Music"));
}

TEST_F(SheetTest, SavedDataNoticeLinksThePathAndOpensOnlyAFolder) {
  // Without a path there is nothing to link, and the notice stays hidden.
  EXPECT_FALSE(ZovBuildSavedDataNotice(XpString()).visible);
  const std::string folder = Home("Documents/Tarq/QSAVEDATA/acct");
  const ZovSavedDataNotice notice = ZovBuildSavedDataNotice(XpStringFromUtf8StdString(folder));
  ASSERT_TRUE(notice.visible);
  EXPECT_EQ(Utf8(notice.text),
            "Saved Data (Zrn™/Halvane®)\n" + folder +
                "\n\n* To use the saved data from a Zrn™ system on a Tarq system or Tavrin system, copy the folders "
                "under /Zrn/SAVEDATA on the Flashmoor™ to this folder. Then connect the Tarq system or Tavrin system "
                "to your PC and copy the saved data using [Kestrane].\n* When you are using multiple Orbinet "
                "accounts, a folder is created for each account. The folder displayed is the folder for the account "
                "linked with the most recently connected Tarq system or Tavrin system.");
  // The link range has to cut out exactly the path, without the line breaks around it.
  EXPECT_EQ(Utf8(notice.text.Mid(notice.linkStart, notice.linkLength)), folder);

  StoreSavedDataPath(core.GetConfiguration(), folder);
  sheet.Show(kZovPageFolders);
  // The page builds the same notice from the path in the configuration.
  EXPECT_EQ(Utf8(sheet.GetFolderPage().GetSavedDataNotice().text), Utf8(notice.text));

  CPropPageFolder& page = sheet.GetFolderPage();
  const XpString link = XpStringFromUtf8StdString(folder);
  facts.AddFolder(std::u16string(link.View()));
  page.OnLinkPress(100, 100);
  // Moved by 3 and 2, within the allowed 4 in each direction, so the release still counts as a
  // click.
  page.OnLinkMove(103, 98, 4, 4);
  page.OnLinkRelease(link);
  EXPECT_EQ(view.opened, (std::vector<std::string>{folder}));
  page.OnLinkPress(100, 100);
  // 5 exceeds the allowed 4 and turns the press into a drag. Moving back to the start does not
  // make it a click again.
  page.OnLinkMove(105, 100, 4, 4);
  page.OnLinkMove(100, 100, 4, 4);
  page.OnLinkRelease(link);
  // A release without a press of its own opens nothing either.
  page.OnLinkRelease(link);
  EXPECT_EQ(view.opened.size(), 1u);
  EXPECT_TRUE(fakes.toolkit.boxes.empty());

  // A file or a missing path is never handed to the desktop.
  facts.AddFile(Wide(Home("notes.desktop")));
  for (const std::string& path : {Home("notes.desktop"), Home("gone")}) {
    // Each release uses up its press, so both paths need a new one.
    page.OnLinkPress(1, 1);
    page.OnLinkRelease(XpStringFromUtf8StdString(path));
  }
  EXPECT_EQ(view.opened.size(), 1u);
  // One message for each path: the first is a file, the second was not declared at all.
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Could not connect to the storage media of the PC.",
                                                  "Could not connect to the storage media of the PC."}));
}

TEST_F(SheetTest, PagesShowTheirTitlesAndTheSheetItsCaption) {
  ZovPlaceholderSettingsPage placeholder(9070);
  EXPECT_EQ(Utf8(sheet.Caption()), "Quillon");
  EXPECT_EQ(Utf8(sheet.GetPage(kZovPageFolders).Title()), "Folders");
  EXPECT_EQ(Utf8(placeholder.Title()), "Network Connection Settings");
  EXPECT_EQ(Utf8(sheet.GetPage(kZovPageOther).Title()), "Other");
  // Without a network page the sheet still has a page in that place, with the same title. It
  // accepts validation, so it does not stand in the way of an OK or a rebuild.
  CPropSheetSettings withoutNetwork(core, facts, nullptr, {});
  EXPECT_EQ(Utf8(withoutNetwork.GetPage(kZovPageNetwork).Title()), "Network Connection Settings");
  EXPECT_TRUE(withoutNetwork.GetPage(kZovPageNetwork).ValidateChanges());
}
