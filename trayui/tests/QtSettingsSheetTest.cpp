/*
 * Drives the Qt settings window and the folder chooser dialog through their real widgets, which
 * are looked up by object name and clicked in code. The settings tests share a fixture that puts
 * the sheet on a fake core, records the event codes the core dispatches, and counts calls to the
 * callbacks handed to the sheet. The folder chooser tests fill in a chooser object, build a dialog
 * on it and read back the result and the chosen path. No test enters an event loop, so posted
 * events and deferred deletions take effect only where a test delivers them or a destructor cleans
 * up.
 */
#include "QtSettingsSheet.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <filesystem>

#include "AppBaseTestEnv.h"
#include "FakeFolderFacts.h"
#include "QtFolderBrowser.h"
#include "QtTestApplication.h"
#include "TrayTestDoubles.h"
#include "XpTextConv.h"
#include "ZovSystemFolderFacts.h"

namespace {

// Called for its side effect; the return value is dropped. Qt widgets need an application object
// to exist first, so this has to run before a test builds one.
void EnsureApplication() { ZovTestApplication(); }

// A missing widget or one of another type gives a marker string instead of a null dereference, so
// a failed comparison shows which lookup went wrong. The casts go to base classes, so a
// QPushButton is read through QAbstractButton.
std::string TextOf(QWidget* root, const char* name) {
  QWidget* widget = root->findChild<QWidget*>(QString::fromLatin1(name));
  if (!widget) return "<missing " + std::string(name) + ">";
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text().toStdString();
  return "<no text>";
}

// Member order matters here: members are built from top to bottom and destroyed in reverse, and
// the sheet depends on several of those above it.
class QtSheetTest : public ::testing::Test {
 protected:
  // The comma expression runs EnsureApplication() and yields true, which makes the application
  // exist before the later members, the sheet among them, are constructed. Both lambdas capture
  // this and write to members declared ahead of the sheet.
  QtSheetTest()
      : applicationReady((EnsureApplication(), true)),
        sheet(
            core,
            [this](QWidget* parent) {
              ++networkWidgets;
              auto* widget = new QLabel(QStringLiteral("network"), parent);
              widget->setObjectName(QStringLiteral("networkPage"));
              return widget;
            },
            nullptr, [this](QWidget* parent) { historyParents.push_back(parent); }) {
    core.GetEventDispatcher().AddHandler(&recorder);
  }
  // The body runs before any member is destroyed, so the recorder is unregistered while it and the
  // core are both alive, and pending events are handled while the sheet still exists.
  ~QtSheetTest() override {
    core.GetEventDispatcher().RemoveHandler(&recorder);
    QApplication::processEvents();
  }

  // Keeps the codes in arrival order, so tests can check the sequence as well as the presence of
  // events.
  struct Recorder : IZovEventHandler {
    std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs*) override {
      codes.push_back(static_cast<int>(code));
      return 0;
    }
    std::vector<int> codes;
  };

  // Declared first so that its initialiser runs before the others; the value itself is not read.
  bool applicationReady;
  AppBaseTestEnv env;
  ScopedTrayFakes fakes;
  FakeTrayCore core;
  Recorder recorder;
  // Shows when the network page is built, because the factory lambda raises it once per call.
  int networkWidgets = 0;
  std::vector<QWidget*> historyParents;
  // Declared last so that it is destroyed first, while the core and the members its callbacks
  // write to are still there.
  QtSettingsSheet sheet;
};

}  // namespace

TEST_F(QtSheetTest, WindowPagesAndControlsCarryTheirTexts) {
  sheet.Show(kZovPageFolders);
  QDialog* window = sheet.GetWindowWidget();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle().toStdString(), "Quillon");
  QTabWidget* tabs = sheet.GetTabs();
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0).toStdString(), "Folders");
  EXPECT_EQ(tabs->tabText(1).toStdString(), "Network Connection Settings");
  EXPECT_EQ(tabs->tabText(2).toStdString(), "Other");
  EXPECT_EQ(TextOf(window, "ok"), "OK");
  EXPECT_EQ(TextOf(window, "cancel"), "Cancel");
  auto* banner = window->findChild<QPushButton*>(QStringLiteral("banner"));
  ASSERT_NE(banner, nullptr);
  EXPECT_FALSE(banner->icon().isNull());
  EXPECT_FALSE(ZovSettingsBannerImage().isNull());

  EXPECT_EQ(TextOf(window, "control1202"),
            "Specify the folder that the Tarq system or Tavrin system will access for each content type.");
  // The control numbers come in rows: 1220 is the label, 1221 the path field and 1222 the browse
  // button, and the rows starting at 1230, 1240 and 1250 follow the same pattern.
  const std::pair<const char*, const char*> labels[] = {{"control1220", "Photo"},
                                                        {"control1240", "Videos"},
                                                        {"control1230", "Music"},
                                                        {"control1250", "Applications/Backup Files"}};
  for (const auto& [name, text] : labels) EXPECT_EQ(TextOf(window, name), text);
  for (const char* name : {"control1222", "control1242", "control1232", "control1252"}) {
    EXPECT_EQ(TextOf(window, name), "Browse...");
    EXPECT_TRUE(window->findChild<QPushButton*>(QString::fromLatin1(name))->isEnabled());
  }
  ZovConfiguration& configuration = core.GetConfiguration();
  EXPECT_EQ(TextOf(window, "control1221"), configuration.GetPhotoHomePath().GetString().ToUtf8());
  EXPECT_EQ(TextOf(window, "control1241"), configuration.GetVideoHomePath().GetString().ToUtf8());
  EXPECT_EQ(TextOf(window, "control1231"), configuration.GetMusicHomePath().GetString().ToUtf8());
  EXPECT_EQ(TextOf(window, "control1251"), configuration.GetApplicationHomePath().GetString().ToUtf8());
  EXPECT_TRUE(window->findChild<QLineEdit*>(QStringLiteral("control1221"))->isReadOnly());
  // No saved-data folder: no notice and no frame.
  EXPECT_TRUE(window->findChild<QGroupBox*>(QStringLiteral("control1254"))->isHidden());

  // The network page is built lazily. Its tab already exists, but the factory has not run, and it
  // stays that way until that page is shown.
  EXPECT_EQ(networkWidgets, 0);
  tabs->setCurrentIndex(kZovPageOther);
  EXPECT_EQ(TextOf(window, "control1271"), "Rebuild Database");
  EXPECT_EQ(TextOf(window, "control1272"), "Connection History");
  EXPECT_TRUE(window->findChild<QPushButton*>(QStringLiteral("control1271"))->isEnabled());
  window->findChild<QPushButton*>(QStringLiteral("control1272"))->click();
  EXPECT_EQ(historyParents, (std::vector<QWidget*>{window}));
  EXPECT_EQ(networkWidgets, 0);
  sheet.Show(kZovPageNetwork);
  EXPECT_EQ(networkWidgets, 1);
  EXPECT_EQ(tabs->currentIndex(), kZovPageNetwork);
  EXPECT_NE(window->findChild<QLabel*>(QStringLiteral("networkPage")), nullptr);
}

TEST_F(QtSheetTest, ButtonsFollowTheApplicationState) {
  core.canModifySettings = false;
  core.sessionActive = true;
  sheet.Show(kZovPageOther);
  QDialog* window = sheet.GetWindowWidget();
  EXPECT_FALSE(window->findChild<QPushButton*>(QStringLiteral("control1271"))->isEnabled());
  sheet.Show(kZovPageFolders);
  EXPECT_FALSE(window->findChild<QPushButton*>(QStringLiteral("control1222"))->isEnabled());
  // The flags change while the window is open, and Refresh() is what brings the existing buttons
  // in line with them.
  core.canModifySettings = true;
  core.sessionActive = false;
  sheet.Refresh();
  EXPECT_TRUE(window->findChild<QPushButton*>(QStringLiteral("control1271"))->isEnabled());
  EXPECT_TRUE(window->findChild<QPushButton*>(QStringLiteral("control1222"))->isEnabled());
}

TEST_F(QtSheetTest, OkCancelAndCloseBoxEndTheWindowWithTheirEvents) {
  sheet.Show(kZovPageFolders);
  // A QPointer turns null when its object is deleted, so it can be tested after the window is
  // gone, where a raw pointer would dangle.
  QPointer<QDialog> first = sheet.GetWindowWidget();
  first->findChild<QPushButton*>(QStringLiteral("ok"))->click();
  EXPECT_EQ(recorder.codes, (std::vector<int>{3, 4}));
  EXPECT_FALSE(sheet.HasWindow());
  // The sheet lets go of its window at once, but the widget is deleted later. With no event loop
  // running, the deferred deletion must be delivered by hand before the pointer becomes null.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());

  recorder.codes.clear();
  sheet.Show(kZovPageOther);
  sheet.GetWindowWidget()->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
  EXPECT_EQ(recorder.codes, (std::vector<int>{4}));

  recorder.codes.clear();
  sheet.Show(kZovPageFolders);
  // close() returns false because the window does not accept the close event; the sheet ends the
  // window itself, with the same single code 4 as Cancel.
  EXPECT_FALSE(sheet.GetWindowWidget()->close());
  EXPECT_EQ(recorder.codes, (std::vector<int>{4}));
  EXPECT_FALSE(sheet.HasWindow());
}

TEST_F(QtSheetTest, SavedDataNoticeShowsThePathAsALink) {
  const std::string folder = env.Home() + "/Documents/Tarq/QSAVEDATA/acct";
  StoreSavedDataPath(core.GetConfiguration(), folder);
  sheet.Show(kZovPageFolders);
  QDialog* window = sheet.GetWindowWidget();
  EXPECT_FALSE(window->findChild<QGroupBox*>(QStringLiteral("control1254"))->isHidden());
  auto* notice = window->findChild<QTextEdit*>(QStringLiteral("control1253"));
  const ZovSavedDataNotice expected = ZovBuildSavedDataNotice(XpStringFromUtf8StdString(folder));
  EXPECT_EQ(notice->toPlainText().toStdString(), Utf8(expected.text));
  QTextCursor cursor(notice->document());
  // QTextCursor::charFormat() describes the character before the cursor, hence the added 1. With
  // linkStart 10 and linkLength 5 the link covers 10 to 14: position 11 reads character 10, the
  // first of the link, and position 16 reads character 15, the first after it.
  cursor.setPosition(expected.linkStart + 1);
  EXPECT_TRUE(cursor.charFormat().isAnchor());
  EXPECT_EQ(cursor.charFormat().anchorHref().toStdString(), folder);
  cursor.setPosition(expected.linkStart - 1);
  EXPECT_FALSE(cursor.charFormat().isAnchor());
  cursor.setPosition(expected.linkStart + expected.linkLength + 1);
  EXPECT_FALSE(cursor.charFormat().isAnchor());
}

TEST(QtFolderBrowserTest, OkFollowsTheRulesOnEverySelection) {
  EnsureApplication();
  ScopedTrayFakes fakes;
  TempFolder temp;
  std::filesystem::create_directories(temp.path + "/Music");
  ZovSystemFolderFacts facts;
  DlgSelectFolder chooser(nullptr, facts, nullptr);
  chooser.ApplyFolderPageRules(XpStringFromUtf8StdString(temp.path + "/Music"));
  QtFolderBrowserDialog dialog(chooser, nullptr);
  auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("ok"));
  EXPECT_EQ(ok->text().toStdString(), "OK");
  EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("cancel"))->text().toStdString(), "Cancel");
  EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("instruction"))->text().toStdString(), "Select Folder");
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Quillon");
  EXPECT_NE(dialog.findChild<QPushButton*>(QStringLiteral("newFolder")), nullptr);
  EXPECT_EQ(dialog.findChild<QLineEdit*>(QStringLiteral("path")), nullptr);
  EXPECT_TRUE(ok->isEnabled());
  dialog.SelectFolder(QStringLiteral("/usr"));
  EXPECT_FALSE(ok->isEnabled());
  dialog.SelectFolder(QString::fromStdString(temp.path));
  EXPECT_TRUE(ok->isEnabled());

  // The new folder is created inside the current selection, temp.path, and becomes the selection
  // itself, which is why OK returns it without another SelectFolder() call.
  dialog.findChild<QPushButton*>(QStringLiteral("newFolder"))->click();
  EXPECT_TRUE(std::filesystem::is_directory(temp.path + "/New Folder"));
  ok->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.ChosenPath().ToUtf8(), temp.path + "/New Folder");
  EXPECT_TRUE(fakes.toolkit.boxes.empty());
}

TEST(QtFolderBrowserTest, DebugPathFieldRefusesAnUnknownPathAndStaysOpen) {
  EnsureApplication();
  ScopedTrayFakes fakes;
  TempFolder temp;
  std::filesystem::create_directories(temp.path + "/Music");
  ZovSystemFolderFacts facts;
  DlgSelectFolder chooser(nullptr, facts, nullptr);
  chooser.ApplyFolderPageRules(XpStringFromUtf8StdString(temp.path));
  // These fields are set before the dialog is constructed, since its buttons, caption and path
  // field are already checked right after construction.
  chooser.debugMode = true;
  chooser.showNewFolderButton = false;
  chooser.okText = u"Choose";
  chooser.caption = u"Pick";
  QtFolderBrowserDialog dialog(chooser, nullptr);
  EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("newFolder")), nullptr);
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Pick");
  auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("ok"));
  EXPECT_EQ(ok->text().toStdString(), "Choose");
  auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("path"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text().toStdString(), temp.path);
  field->setText(QString::fromStdString(temp.path + "/Missing"));
  ok->click();
  // An assertion rather than an expectation, because the next lines index the first box.
  ASSERT_EQ(fakes.toolkit.boxes.size(), 1u);
  EXPECT_EQ(Utf8(fakes.toolkit.boxes[0].text), "You cannot use this folder.");
  EXPECT_EQ(Utf8(fakes.toolkit.boxes[0].caption), "Quillon");
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  field->setText(QString::fromStdString(temp.path + "/Music"));
  ok->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.ChosenPath().ToUtf8(), temp.path + "/Music");
}

TEST(QtSettingsSheetLifetimeTest, SheetGoingBeforeItsClosedWindowLeavesNothingBehind) {
  EnsureApplication();
  AppBaseTestEnv env;
  ScopedTrayFakes fakes;
  FakeTrayCore core;
  QPointer<QDialog> closed;
  {
    QtSettingsSheet sheet(core);
    sheet.Show(kZovPageFolders);
    sheet.Show(kZovPageOther);
    closed = sheet.GetWindowWidget();
    sheet.GetSheet().OnCancel();
    // Cancelling only schedules the deletion, so the window is still alive when the sheet's scope
    // ends.
    ASSERT_FALSE(closed.isNull());
  }
  // No events were delivered in between, so the sheet's destructor must have deleted the closed
  // window. Processing events afterwards exercises whatever is still queued once the sheet is
  // gone.
  EXPECT_TRUE(closed.isNull());
  QApplication::processEvents();
}
