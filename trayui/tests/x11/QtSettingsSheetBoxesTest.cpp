// The settings sheet closed from code while one of its boxes is open, on an X server of our own.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppBaseTestEnv.h"
#include "CPropPageWLAN.h"
#include "FakeFolderFacts.h"
#include "QtDialogView.h"
#include "QtFolderBrowser.h"
#include "QtNetworkPage.h"
#include "QtSettingsSheet.h"
#include "QtTrayDialogs.h"
#include "QtTrayToolkit.h"
#include "TrayTestDoubles.h"
#include "XServerEnvironment.h"
#include "XpRegistry.h"

namespace {

// The id must stay "console-1", because the tests count calls of "unregister console-1".
ZovMtpDeviceInfo Console() {
  ZovMtpDeviceInfo device;
  device.InitWithId(u"console-1");
  device.type = u"tarq";
  device.name = u"Player";
  device.mac = u"a0b1c2d3e4f5";
  return device;
}

// A sheet as QLN builds it: the real network page, the real connection history and Qt's boxes.
struct SheetFixture : IZovEventHandler {
  SheetFixture()
      : sheet(
            core, [this](QWidget* parent) { return MakeQtNetworkPageWidget(parent, networkPage); }, &networkPage,
            [this](QWidget* parent) { ZovRunQtConnectionHistory(parent, core, uiQueue); }) {
    // Runs after the member fakes has been built, so Qt's real boxes take the place of the fake
    // toolkit and open on the X server.
    ZovSetTrayToolkit(&toolkit);
    core.GetEventDispatcher().AddHandler(this);
  }
  ~SheetFixture() override {
    core.GetEventDispatcher().RemoveHandler(this);
    ZovSetTrayToolkit(nullptr);
  }
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs*) override {
    dispatched.push_back(static_cast<int>(code));
    if (code == ZovEventId::ConfigurationChangeEnded && onClosed) {
      // The callback is moved out and cleared before it runs. Otherwise the cancel at the end of a
      // reopening case would raise the same event and open the sheet yet again.
      auto once = std::move(onClosed);
      onClosed = nullptr;
      once();
    }
    return 0;
  }
  QDialog* Window() { return sheet.GetWindowWidget(); }
  // Looks in the window the sheet has now, so after a reopening it finds the new controls. Null
  // when there is no window or no child of that name and type.
  template <typename Widget = QWidget>
  Widget* InWindow(const QString& name) {
    return Window() ? Window()->findChild<Widget*>(name) : nullptr;
  }

  AppBaseTestEnv env;
  TempFolder temp;
  ScopedTrayFakes fakes;
  QtTrayToolkit toolkit;
  FakeTrayCore core;
  QtUiQueue uiQueue;
  // Member order matters: the page refers to core and uiQueue, and the sheet gets the page's
  // address, so the sheet must be built after them and destroyed before them.
  CPropPageWLAN networkPage{core, uiQueue};
  QtSettingsSheet sheet;
  // Runs once when the sheet has closed (event 4).
  std::function<void()> onClosed;
  // Every event the dispatcher delivered, also those the configuration raises itself.
  std::vector<int> dispatched;
};

// A box on the way, recognised when it is shown, and what is done to it then.
struct Step {
  std::function<bool(QWidget*)> is;
  // May be null in the last step of a table, since the test replaces that action with the closing
  // of the sheet.
  std::function<void(SheetFixture&, QWidget*)> act;
};

// When the next step's box is shown, the step acts on it: later, from the event loop, so that the
// box's own loop runs the action as it runs a screen reader's request.
class BoxWatcher : public QObject {
 public:
  BoxWatcher(SheetFixture& f, std::vector<Step> steps) : f_(f), steps_(std::move(steps)) {
    qApp->installEventFilter(this);
  }
  ~BoxWatcher() override { qApp->removeEventFilter(this); }
  // Counts the steps whose box was shown; it goes up before the action of the step has run.
  std::size_t Taken() const { return next_; }
  // Guarded pointers, which turn null when a box is deleted, so a test can tell whether one
  // outlived its call.
  const std::vector<QPointer<QWidget>>& Seen() const { return seen_; }
  // The texts of message boxes shown after the last step; each was answered as closed.
  const std::vector<std::string>& Unexpected() const { return unexpected_; }

 protected:
  // Installed on the application object, so it sees the events of all its widgets. It returns
  // false on each path and so never holds an event back.
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Show || !object->isWidgetType()) return false;
    // With the steps used up, a further message box is noted and dismissed from the event loop;
    // left open, its modal loop would keep the test waiting.
    if (next_ >= steps_.size()) {
      if (auto* box = qobject_cast<QMessageBox*>(object); box && box->isWindow()) {
        unexpected_.push_back(box->text().toStdString());
        QMetaObject::invokeMethod(
            box, [box] { box->done(QDialog::Rejected); }, Qt::QueuedConnection);
      }
      return false;
    }
    auto* widget = static_cast<QWidget*>(object);
    // Steps match strictly in order. A window that does not fit the current step is passed over
    // and the step goes on waiting.
    if (!widget->isWindow() || !steps_[next_].is(widget)) return false;
    // The box can be deleted between its showing and the queued call, which then finds a null
    // pointer and does nothing.
    const QPointer<QWidget> box = widget;
    seen_.push_back(box);
    QMetaObject::invokeMethod(
        qApp,
        [this, act = steps_[next_].act, box] {
          if (box) act(f_, box);
        },
        Qt::QueuedConnection);
    // Moves on at once, so a box opened by this step's action is compared with the next step.
    ++next_;
    return false;
  }

 private:
  SheetFixture& f_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::vector<QPointer<QWidget>> seen_;
  std::vector<std::string> unexpected_;
};

// Recognising boxes.
std::function<bool(QWidget*)> MessageBoxSaying(const char* start) {
  // Compares the beginning of the text, so a table needs only enough words to tell the messages
  // apart. The pointer is kept, not the characters, so callers pass string literals.
  return [start](QWidget* window) {
    auto* box = qobject_cast<QMessageBox*>(window);
    return box && box->text().startsWith(QString::fromUtf8(start));
  };
}
std::function<bool(QWidget*)> WindowNamed(const char* name) {
  return [name](QWidget* window) { return window->objectName() == QLatin1String(name); };
}
bool IsFolderBrowser(QWidget* window) { return qobject_cast<QtFolderBrowserDialog*>(window) != nullptr; }

// Does nothing if the button is missing; the mistake then shows in the checks on the boxes and
// calls.
void ClickIn(QWidget* window, const QString& name) {
  if (auto* button = window->findChild<QPushButton*>(name)) button->click();
}
// The browser's own path field (debug mode), then its OK.
void TypeInBrowser(QWidget* browser, const std::string& path) {
  if (auto* field = browser->findChild<QLineEdit*>(QStringLiteral("path")))
    field->setText(QString::fromStdString(path));
  ClickIn(browser, QStringLiteral("ok"));
}

// Two buttons, the window's own close and a close posted from code. Of the four, only kOk is
// expected to commit the configuration.
enum class Closing { kOk, kCancel, kCloseBox, kPostedClose };

void CloseSheet(SheetFixture& f, Closing how) {
  switch (how) {
    case Closing::kOk: ClickIn(f.Window(), QStringLiteral("ok")); break;
    case Closing::kCancel: ClickIn(f.Window(), QStringLiteral("cancel")); break;
    case Closing::kCloseBox: f.Window()->close(); break;
    case Closing::kPostedClose: f.sheet.GetSheet().PostClose(); break;
  }
}

void UseDebugMode(SheetFixture& f) {
  XpRegistry settings;
  settings.Open(XpString(u"Software\\Vorn\\Quillon\\Settings"), XpRegistry::kRootCurrentUser, XpRegistry::kAccessWrite);
  settings.WriteDword(9382, XpString(u"Debug"));
  // The configuration is already in memory, so it has to load again to take up the value just
  // written.
  f.core.GetConfiguration().Load();
}

void Click(SheetFixture& f, const char* name) {
  if (auto* button = f.InWindow<QPushButton>(QString::fromLatin1(name))) button->click();
}

// Needs a row in the list, which PrepareRegisteredConsole provides. The selection comes first
// because the delete button acts on the selected console.
void SelectConsoleAndDelete(SheetFixture& f) {
  if (auto* list = f.InWindow<QTreeWidget>(ZovControlName(CPropPageWLAN::kControlList)))
    if (QTreeWidgetItem* row = list->topLevelItem(0)) row->setSelected(true);
  Click(f, "control1285");
}

void PrepareRegisteredConsole(SheetFixture& f) { f.core.registered.push_back(Console()); }

// One way to have a box open while the sheet closes. The test calls prepare before the sheet is
// shown and open from the event loop, lets the steps lead to the last box, and then closes the
// sheet as closing says.
struct BoxCase {
  const char* box;
  std::int32_t page;
  void (*prepare)(SheetFixture&);
  // What the user does on the page to open the first box.
  void (*open)(SheetFixture&);
  // The boxes on the way; the last one is the box open when the sheet closes.
  std::vector<Step> steps;
  Closing closing;
  // The sheet is opened again as soon as it has closed, while the box still stands.
  bool reopen = false;
};

// The page's buttons that open the first box.
void PressRebuild(SheetFixture& f) { Click(f, "control1271"); }
void PressHistory(SheetFixture& f) { Click(f, "control1272"); }
void PressBrowse(SheetFixture& f) { Click(f, "control1222"); }

// Works on its own copy, so one description of a box can serve several ways of closing.
BoxCase ClosedWith(BoxCase c, Closing closing, bool reopen = false) {
  c.closing = closing;
  c.reopen = reopen;
  return c;
}

// A folder typed into the chooser (debug mode) and refused with a message.
BoxCase TypedFolderRefused(const char* box, std::string folder, Closing closing) {
  // Two boxes in a row: the chooser gets the path and its OK, then the refusal appears. The test
  // creates "/.cache" but not "/Missing", so both an existing and an absent folder are covered.
  return {
      box,
      kZovPageFolders,
      UseDebugMode,
      PressBrowse,
      {{IsFolderBrowser, [folder](SheetFixture& f, QWidget* chooser) { TypeInBrowser(chooser, f.temp.path + folder); }},
       {MessageBoxSaying("You cannot use this folder."), nullptr}},
      closing};
}

// Built anew on each call, while the tests and their names pick a case by its index, so the order
// must be the same each time. The suite takes its range from the size, so a new entry is run
// without further changes.
std::vector<BoxCase> Cases() {
  const auto none = [](SheetFixture&) {};
  const Step rebuildQuestion{MessageBoxSaying("It may take some time to rebuild"), nullptr};
  const Step browser{IsFolderBrowser, nullptr};
  const Step confirm{WindowNamed("CDlgUnregistConfirm"), nullptr};
  const BoxCase history{
      "connection history", kZovPageOther, none, PressHistory, {{WindowNamed("DlgEventRecieve"), nullptr}},
      Closing::kOk};
  const BoxCase deleteConfirmation{"delete-device confirmation", kZovPageNetwork, PrepareRegisteredConsole,
                                   SelectConsoleAndDelete,       {confirm},       Closing::kOk};
  return {
      {"rebuild question", kZovPageOther, none, PressRebuild, {rebuildQuestion}, Closing::kOk},
      {"rebuild refused after the question",
       kZovPageOther,
       none,
       PressRebuild,
       {{rebuildQuestion.is,
         [](SheetFixture& f, QWidget* box) {
           // A console connects while the question is open.
           f.core.sessionActive = true;
           // Message box buttons are named after their answer id. The session flag is set before
           // this click, so the page has to look at it again after the answer to refuse.
           ClickIn(box, QStringLiteral("button%1").arg(IDYES));
         }},
        {MessageBoxSaying("You cannot change settings"), nullptr}},
       Closing::kOk},
      history,
      ClosedWith(history, Closing::kPostedClose),
      {"folder chooser", kZovPageFolders, none, PressBrowse, {browser}, Closing::kCancel},
      TypedFolderRefused("chooser refusing a typed path", "/Missing", Closing::kCloseBox),
      TypedFolderRefused("folder refused after the chooser", "/.cache", Closing::kOk),
      {"folder change question",
       kZovPageFolders,
       none,
       [](SheetFixture& f) { Click(f, "control1252"); },
       {{IsFolderBrowser,
         [](SheetFixture& f, QWidget* box) {
           // The test creates "/Apps" beforehand, so the choice is accepted and the page goes on
           // to its question.
           static_cast<QtFolderBrowserDialog*>(box)->SelectFolder(QString::fromStdString(f.temp.path + "/Apps"));
           ClickIn(box, QStringLiteral("ok"));
         }},
        {MessageBoxSaying("If you change folders"), nullptr}},
       Closing::kCancel},
      {"saved-data folder out of reach",
       kZovPageFolders,
       none,
       [](SheetFixture& f) {
         // Calls the page directly in place of mouse events: the release completes the press as a
         // click on the link. "/Gone" is never created, hence the message.
         CPropPageFolder& page = f.sheet.GetSheet().GetFolderPage();
         page.OnLinkPress(10, 10);
         page.OnLinkRelease(XpStringFromUtf8StdString(f.temp.path + "/Gone"));
       },
       {{MessageBoxSaying("Could not connect to the storage media"), nullptr}},
       Closing::kOk},
      deleteConfirmation,
      ClosedWith(deleteConfirmation, Closing::kPostedClose),
      ClosedWith(deleteConfirmation, Closing::kPostedClose, true),
      {"deleting the connected console",
       kZovPageNetwork,
       [](SheetFixture& f) {
         PrepareRegisteredConsole(f);
         // The same id as the registered console, so the one being deleted is also the connected
         // one and confirming leads to the refusal.
         f.core.connectedId = Console().id;
         f.core.busy = true;
       },
       SelectConsoleAndDelete,
       {{confirm.is, [](SheetFixture&, QWidget* box) { ClickIn(box, ZovControlName(kControlOk)); }},
        {MessageBoxSaying("This device is currently connected"), nullptr}},
       Closing::kCancel},
      {"switching the network off during a copy",
       kZovPageNetwork,
       [](SheetFixture& f) {
         // The test copies this flag into the configuration after prepare, so the switch starts as
         // on and the click turns it off.
         f.core.wirelessEnabled = true;
         f.core.connectedByWiFi = true;
         f.core.busy = true;
       },
       [](SheetFixture& f) { f.InWindow<QCheckBox>(ZovControlName(CPropPageWLAN::kControlSwitch))->click(); },
       {{MessageBoxSaying("The Tarq system is currently connected"), nullptr}},
       Closing::kOk},
      {"network ports taken on OK",
       kZovPageNetwork,
       [](SheetFixture& f) { f.core.portsAvailable = false; },
       [](SheetFixture& f) {
         // Turning the switch on opens no box here; it is the sheet's OK that finds the ports
         // taken, so the sheet is closed from inside its own OK.
         f.InWindow<QCheckBox>(ZovControlName(CPropPageWLAN::kControlSwitch))->click();
         Click(f, "ok");
       },
       {{MessageBoxSaying("The network ports"), nullptr}},
       Closing::kPostedClose},
  };
}

const char* ClosingName(Closing how) {
  switch (how) {
    case Closing::kOk: return "Ok";
    case Closing::kCancel: return "Cancel";
    case Closing::kCloseBox: return "CloseBox";
    case Closing::kPostedClose: return "PostedClose";
  }
  return "Unknown";
}

// "rebuild question" closed with OK: "RebuildQuestion_Ok".
// "rebuild question": "RebuildQuestion".
std::string CamelName(const char* words) {
  // googletest accepts only letters, digits and underscores in a test name. Other characters are
  // dropped and the next letter is raised: "saved-data folder" becomes "SavedDataFolder".
  std::string name;
  bool upper = true;
  for (const char* p = words; *p; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    upper = false;
  }
  return name;
}

std::string CaseName(const ::testing::TestParamInfo<std::size_t>& info) {
  const BoxCase c = Cases()[info.param];
  std::string name = CamelName(c.box) + "_" + ClosingName(c.closing);
  // Keeps the names unique, as googletest demands: the delete confirmation appears twice with a
  // posted close, once with a reopening.
  if (c.reopen) name += "_ThenOpenedAgain";
  return name;
}

long CountOf(const std::vector<std::string>& calls, const std::string& call) {
  return std::count(calls.begin(), calls.end(), call);
}

long CountOf(const std::vector<int>& raised, ZovEventId code) {
  return std::count(raised.begin(), raised.end(), static_cast<int>(code));
}

// Runs open() from the event loop until the window is deleted; whether open() came back.
bool RunUntilDeleted(QDialog* window, const std::function<void()>& open) {
  QEventLoop loop;
  bool returned = false;
  QObject::connect(window, &QObject::destroyed, &loop, [&loop] { loop.quit(); });
  // Queued so that open() runs inside loop.exec(). Called directly, it would sit in the box's
  // modal loop before this loop had started.
  QMetaObject::invokeMethod(
      &loop,
      [&] {
        open();
        returned = true;
      },
      Qt::QueuedConnection);
  // A bound only for a sheet that never goes: the loop ends when the window is deleted.
  QTimer::singleShot(30000, &loop, [&loop] { loop.quit(); });
  loop.exec();
  return returned;
}

class QtSettingsSheetBoxesTest : public ::testing::TestWithParam<std::size_t> {};

}  // namespace

TEST_P(QtSettingsSheetBoxesTest, ClosingTheSheetWhileTheBoxIsOpenEndsTheBoxFirstAndKeepsWhatItAsked) {
  ASSERT_TRUE(XServerEnvironment::Ready()) << "Xvfb did not start";
  // Held in a local because Cases() returns by value and c refers into it.
  const std::vector<BoxCase> cases = Cases();
  const BoxCase& c = cases[GetParam()];
  SCOPED_TRACE("case " + std::to_string(GetParam()) + ": " + c.box + ", closed with " + ClosingName(c.closing));
  SheetFixture f;
  std::filesystem::create_directories(f.temp.path + "/Apps");
  std::filesystem::create_directories(f.temp.path + "/.cache");
  ZovConfiguration& configuration = f.core.GetConfiguration();
  c.prepare(f);
  // Set before the sheet is shown, so the network page starts from the state the case prepared.
  configuration.SetWirelessCopyEnabled(f.core.wirelessEnabled);
  const XpString folders[] = {configuration.GetPhotoHomePath().GetString(),
                              configuration.GetApplicationHomePath().GetString()};
  const bool wireless = configuration.IsWirelessCopyEnabled();

  f.sheet.Show(c.page);
  const QPointer<QDialog> window = f.Window();
  ASSERT_NE(window, nullptr);
  std::vector<Step> steps = c.steps;
  const Closing closing = c.closing;
  const bool reopen = c.reopen;
  const std::int32_t page = c.page;
  // Closes the sheet from within the open box's own event loop, which is the situation under test.
  // The reopening is set up first, because the closing itself raises the event that triggers it.
  steps.back().act = [closing, reopen, page](SheetFixture& fixture, QWidget*) {
    if (reopen) fixture.onClosed = [&fixture, page] { fixture.sheet.Show(page); };
    CloseSheet(fixture, closing);
  };
  // Must be in place before open() runs, or the first box would be missed.
  BoxWatcher watcher(f, steps);

  const bool returned = RunUntilDeleted(window, [&] { c.open(f); });

  EXPECT_EQ(watcher.Taken(), steps.size()) << "boxes seen";
  EXPECT_TRUE(returned) << "the page's call came back";
  EXPECT_TRUE(window.isNull()) << "the closed window is deleted";
  for (const QPointer<QWidget>& box : watcher.Seen()) EXPECT_TRUE(box.isNull()) << "a box outlived its call";
  EXPECT_EQ(CountOf(f.core.raised, ZovEventId::ConfigurationChangeEnded), 1);
  // No case gets past its last box, so nothing that box asked about may happen: no rebuild, no
  // deletion, no new folder and no changed wireless setting, even when the sheet was closed with
  // OK.
  EXPECT_EQ(CountOf(f.core.raised, ZovEventId::BeginDatabaseConstruction), 0);
  EXPECT_EQ(CountOf(f.core.calls, "commit-config notify"), closing == Closing::kOk ? 1 : 0);
  EXPECT_EQ(CountOf(f.core.calls, "commit-config quiet"), 0);
  EXPECT_EQ(CountOf(f.core.calls, "unregister console-1"), 0);
  EXPECT_EQ(Utf8(configuration.GetPhotoHomePath().GetString()), Utf8(folders[0]));
  EXPECT_EQ(Utf8(configuration.GetApplicationHomePath().GetString()), Utf8(folders[1]));
  EXPECT_EQ(configuration.IsWirelessCopyEnabled(), wireless);
  // The connection history listens to the log while it is open and must have let go of it.
  EXPECT_EQ(f.core.logListener, nullptr);

  // Open again: the page that is shown is the one that works.
  if (reopen) {
    ASSERT_TRUE(f.sheet.HasWindow());
    // Exactly one: the old page has stopped observing and the new one has begun.
    EXPECT_EQ(f.core.ObserverCount(), 1u) << "the new network page observes the store";
    auto* list = f.InWindow<QTreeWidget>(ZovControlName(CPropPageWLAN::kControlList));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->topLevelItemCount(), 1);
    QEventLoop removed;
    // Connected before the device is removed, so the signal is not missed. The five-second timer
    // ends the wait if the row never goes, and the count below then fails.
    QObject::connect(list->model(), &QAbstractItemModel::rowsRemoved, &removed, &QEventLoop::quit);
    QTimer::singleShot(5000, &removed, &QEventLoop::quit);
    f.core.UnregisterDevice(Console().id);
    removed.exec();
    EXPECT_EQ(list->topLevelItemCount(), 0) << "the new page follows the store";
  } else {
    EXPECT_FALSE(f.sheet.HasWindow());
    EXPECT_EQ(f.core.ObserverCount(), 0u);
    // A sheet whose box was ended from outside must still open normally afterwards.
    f.sheet.Show(c.page);
    ASSERT_TRUE(f.sheet.HasWindow());
  }
  const QPointer<QDialog> last = f.Window();
  ClickIn(last, QStringLiteral("cancel"));
  EXPECT_FALSE(f.sheet.HasWindow());
  EXPECT_EQ(f.core.ObserverCount(), 0u);
  // The sheet gives up its window at once, but the deletion is deferred. No event loop is running
  // here, so the pending deletion is carried out by hand.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(last.isNull());
}

INSTANTIATE_TEST_SUITE_P(EveryBoxOfTheSheet, QtSettingsSheetBoxesTest, ::testing::Range<std::size_t>(0, Cases().size()),
                         CaseName);

namespace {

// Every value of the user's registry store, one a line, as the sqlite3 tool reads it.
std::string StoredValues(const AppBaseTestEnv& env) {
  // Reads the stored data itself and not the configuration's copy in memory. The fixed order and
  // the hex form make two snapshots comparable as plain strings.
  return env.Sqlite(
      "SELECT k.id, k.name, v.name, v.type, hex(v.data) FROM key_values v JOIN keys k ON k.id = v.key"
      " ORDER BY k.id, v.folded;");
}

bool StoredWireless() {
  XpRegistry settings;
  settings.Open(XpString(u"Software\\Vorn\\Quillon\\Settings"), XpRegistry::kRootCurrentUser, XpRegistry::kAccessRead);
  return settings.ReadBool(XpString(u"EnabledWirelessCopy"));
}

// A box that OK opens, and what the user did before pressing OK.
struct OkBoxCase {
  const char* box;
  // Before OK: the photo folder is chosen, then a console connects (the folder page refuses).
  bool folderRefused;
  // Before OK: the network is switched on with its ports taken (the network page refuses).
  bool portsTaken;
  // The text that starts the box open when the sheet closes.
  const char* open;
  // The boxes OK goes on to show when the sheet's OK is pressed past the first one.
  std::vector<const char*> laterOnOk;
};

// Static, so the references stay valid. The parameters, the names, the printing and the test refer
// to a case by its index here.
const std::vector<OkBoxCase>& OkBoxCases() {
  static const std::vector<OkBoxCase> cases = {
      {"network ports taken", false, true, "The network ports", {}},
      {"folders refused", true, false, "You cannot change settings", {}},
      {"folders refused then network ports taken", true, true, "You cannot change settings", {"The network ports"}},
  };
  return cases;
}

constexpr Closing kClosings[] = {Closing::kCancel, Closing::kCloseBox, Closing::kPostedClose, Closing::kOk};

struct OkBoxParam {
  std::size_t box;
  Closing closing;
};

// googletest finds this through the parameter's namespace and prints readable words for a failed
// case instead of raw bytes.
void PrintTo(const OkBoxParam& param, std::ostream* out) {
  *out << OkBoxCases()[param.box].box << ", " << ClosingName(param.closing);
}

// Pairs each box with each way of closing: three boxes and four closings give twelve tests.
std::vector<OkBoxParam> OkBoxParams() {
  std::vector<OkBoxParam> params;
  for (std::size_t box = 0; box < OkBoxCases().size(); ++box)
    for (Closing closing : kClosings) params.push_back({box, closing});
  return params;
}

std::string OkBoxCaseName(const ::testing::TestParamInfo<OkBoxParam>& info) {
  return CamelName(OkBoxCases()[info.param.box].box) + "_" + ClosingName(info.param.closing);
}

class QtSettingsSheetOkBoxesTest : public ::testing::TestWithParam<OkBoxParam> {};

}  // namespace

TEST_P(QtSettingsSheetOkBoxesTest, OnlyOkStoresWhatTheSheetValidatedWhileItsMessageWasOpen) {
  ASSERT_TRUE(XServerEnvironment::Ready()) << "Xvfb did not start";
  const OkBoxCase& c = OkBoxCases()[GetParam().box];
  const Closing closing = GetParam().closing;
  SCOPED_TRACE(std::string("case: ") + c.box + ", closed with " + ClosingName(closing));
  SheetFixture f;
  const std::string chosen = f.temp.path + "/Photos";
  std::filesystem::create_directories(chosen);
  ZovConfiguration& configuration = f.core.GetConfiguration();
  // Commits a known value first, so the snapshot has something to compare. The check on its text
  // guards against an empty snapshot, which would equal another empty one.
  configuration.SaveWirelessCopySetting(false);
  ASSERT_EQ(configuration.CommitChanges(false), XP_S_OK);
  const std::string before = StoredValues(f.env);
  ASSERT_NE(before.find("EnabledWirelessCopy"), std::string::npos) << before;
  const XpString photoBefore = configuration.GetPhotoHomePath().GetString();

  f.sheet.Show(kZovPageFolders);
  const QPointer<QDialog> window = f.Window();
  ASSERT_NE(window, nullptr);
  std::vector<Step> steps = {
      {IsFolderBrowser,
       [chosen](SheetFixture&, QWidget* box) {
         static_cast<QtFolderBrowserDialog*>(box)->SelectFolder(QString::fromStdString(chosen));
         ClickIn(box, QStringLiteral("ok"));
       }},
      {MessageBoxSaying(c.open), [closing](SheetFixture& fixture, QWidget*) { CloseSheet(fixture, closing); }}};
  // Only OK goes on to the other pages' messages. With folders refused and ports taken that makes
  // three steps, but two for the other closings, where a further message would land in
  // Unexpected().
  if (closing == Closing::kOk)
    for (const char* later : c.laterOnOk)
      steps.push_back({MessageBoxSaying(later),
                       [](SheetFixture&, QWidget* box) { ClickIn(box, QStringLiteral("button%1").arg(IDOK)); }});
  BoxWatcher watcher(f, steps);

  const bool returned = RunUntilDeleted(window, [&] {
    Click(f, "control1222");
    // The refusal is switched on only after the chooser has returned, so the folder is really
    // chosen and is turned down later, at OK.
    if (c.folderRefused) f.core.canModifySettings = false;
    f.core.portsAvailable = !c.portsTaken;
    f.sheet.Show(kZovPageNetwork);
    if (auto* network = f.InWindow<QCheckBox>(ZovControlName(CPropPageWLAN::kControlSwitch))) network->click();
    // Comes back only after the message has ended, and by then the sheet has been closed from
    // inside it.
    Click(f, "ok");
  });

  EXPECT_EQ(watcher.Taken(), steps.size()) << "boxes seen";
  EXPECT_EQ(watcher.Unexpected(), std::vector<std::string>{}) << "boxes after the sheet was closed";
  EXPECT_TRUE(returned) << "OK came back";
  EXPECT_TRUE(window.isNull()) << "the closed window is deleted";
  EXPECT_FALSE(f.sheet.HasWindow());
  EXPECT_EQ(CountOf(f.core.raised, ZovEventId::ConfigurationChangeEnded), 1);
  const bool ok = closing == Closing::kOk;
  EXPECT_EQ(CountOf(f.core.calls, "commit-config notify"), ok ? 1 : 0);
  // Counted in what the dispatcher delivered, because the configuration raises this event itself.
  EXPECT_EQ(CountOf(f.dispatched, ZovEventId::ConfigurationChanged), ok ? 1 : 0);
  EXPECT_EQ(CountOf(f.core.calls, "commit-config quiet"), 0);

  // Whatever commits next stores nothing of a sheet that was not confirmed.
  ASSERT_EQ(configuration.CommitChanges(false), XP_S_OK);
  if (!ok) {
    EXPECT_EQ(StoredValues(f.env), before);
    EXPECT_EQ(Utf8(configuration.GetPhotoHomePath().GetString()), Utf8(photoBefore));
    EXPECT_FALSE(configuration.IsWirelessCopyEnabled());
  } else {
    // OK keeps what validated and drops what a page refused.
    const std::string photo = f.env.ReadUserValue("Settings", "PhotoHomePath");
    // Pages are judged one by one. With folders refused, the chosen path is absent but wireless is
    // stored as on; with ports taken, the path is stored and wireless stays off. Searching
    // backwards from position 0 tests for a prefix.
    if (c.folderRefused) EXPECT_EQ(photo.find(chosen), std::string::npos) << photo;
    else EXPECT_EQ(photo.rfind("1 " + chosen, 0), 0u) << photo;
    EXPECT_EQ(StoredWireless(), !c.portsTaken);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryBoxOfOk, QtSettingsSheetOkBoxesTest, ::testing::ValuesIn(OkBoxParams()), OkBoxCaseName);
