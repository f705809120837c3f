// Every window of the tray in every language shows each label, button and check box whole.
// With QLN_TRAY_PICTURES=<folder> set, the PIN dialog and the settings sheet in German and in
// Japanese are also saved there (pin-de.png, settings-ja.png...), for a person to look at.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <string>
#include <vector>

#include "AppBaseTestEnv.h"
#include "CPropPageWLAN.h"
#include "DlgSelectFolder.h"
#include "QtDialogView.h"
#include "QtFolderBrowser.h"
#include "QtNetworkPage.h"
#include "QtSettingsSheet.h"
#include "QtTestApplication.h"
#include "QtTrayDialogs.h"
#include "QtTrayToolkit.h"
#include "TrayTestDoubles.h"
#include "XpTextConv.h"
#include "ZovSystemFolderFacts.h"
#include "ZovTrayStrings.h"

namespace {

// One LCID for each language of the tables.
constexpr std::int32_t kLanguages[] = {1033, 1028, 1030, 1031, 1034, 1035, 1036, 1040, 1041, 1042,
                                       1043, 1044, 1045, 1046, 1049, 1053, 1055, 2052, 2070};

// What is cut off in a window: a label whose text needs more room than it has, a button or check
// box smaller than its text asks for, a tab bar that cannot show all its tabs.
std::vector<std::string> CutTexts(QWidget* window) {
  std::vector<std::string> cut;
  const std::string where = window->objectName().toStdString();
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(window)) continue;
    const std::string name = where + "/" + widget->objectName().toStdString() + " ";
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      if (label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
      // A wrapped label needs the height of its lines at its width, and no word wider than it; any
      // other the size of its text.
      QSize needed = label->sizeHint();
      if (label->wordWrap()) {
        const QRect room = label->contentsRect();
        const QRect lines =
            label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap, label->text());
        needed = QSize(lines.width() + label->width() - room.width(), label->heightForWidth(label->width()));
      }
      if (needed.width() > label->width() || needed.height() > label->height())
        cut.push_back(name + "label \"" + label->text().toStdString() + "\" needs " + std::to_string(needed.width()) +
                      "x" + std::to_string(needed.height()) + ", has " + std::to_string(label->width()) + "x" +
                      std::to_string(label->height()));
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      if (button->text().isEmpty() || qobject_cast<QTabBar*>(button->parentWidget())) continue;
      const QSize hint = button->sizeHint();
      if (button->width() < hint.width() || button->height() < hint.height())
        cut.push_back(name + "button \"" + button->text().toStdString() + "\" needs " + std::to_string(hint.width()) +
                      "x" + std::to_string(hint.height()) + ", has " + std::to_string(button->width()) + "x" +
                      std::to_string(button->height()));
    } else if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
      if (tabs->width() < tabs->sizeHint().width())
        cut.push_back(name + "tab bar needs " + std::to_string(tabs->sizeHint().width()) + ", has " +
                      std::to_string(tabs->width()));
    }
  }
  return cut;
}

// Runs the look on the next modal window, then closes it (a safety limit of 1000 rounds).
void OnNextModal(std::function<void(QWidget*)> look, int round = 0) {
  QTimer::singleShot(0, [look = std::move(look), round]() mutable {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) {
      if (round < 1000) OnNextModal(std::move(look), round + 1);
      return;
    }
    look(modal);
    if (auto* box = qobject_cast<QMessageBox*>(modal)) box->buttons().back()->click();
    else if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
  });
}

// The window laid out as it is shown.
void Settle(QWidget* window) {
  QApplication::processEvents();
  if (window->layout()) window->layout()->activate();
  QApplication::processEvents();
}

void SavePicture(QWidget* window, const std::string& name) {
  const char* folder = std::getenv("QLN_TRAY_PICTURES");
  if (!folder || !*folder) return;
  QDir().mkpath(QString::fromLocal8Bit(folder));
  window->grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + QString::fromStdString(name) + ".png");
}

std::string TagOf(std::int32_t lcid) {
  const XpStringTableLanguage* language =
      XpFindStringLanguage(ZovTrayStringTables(), static_cast<std::uint16_t>(ZovGetResourceLanguage(lcid)));
  return language ? language->tag : "?";
}

ZovMtpDeviceInfo Console(const char16_t* id, const char16_t* name) {
  ZovMtpDeviceInfo device;
  device.InitWithId(id);
  device.type = u"tarq";
  device.name = name;
  device.mac = u"a0b1c2d3e4f5";
  return device;
}

class TrayTextFitTest : public ::testing::TestWithParam<std::int32_t> {
 protected:
  TrayTextFitTest() : application_(ZovTestApplication()) {
    // A fixed font, so that the result does not hang on the machine's settings; CJK letters come
    // from the font the system falls back on.
    savedFont_ = QApplication::font();
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);
    ZovSetLcidSource([lcid = GetParam()] { return lcid; });
    ZovInstallQtTranslations();
    core_.registered.push_back(Console(u"a", u"Den"));
  }
  ~TrayTextFitTest() override {
    ZovSetLcidSource(nullptr);
    ZovInstallQtTranslations();
    QApplication::setFont(savedFont_);
    QApplication::processEvents();
  }

  void Expect(QWidget* window, const char* what) {
    Settle(window);
    for (const std::string& cut : CutTexts(window)) ADD_FAILURE() << TagOf(GetParam()) << " " << what << ": " << cut;
  }

  QApplication& application_;
  QFont savedFont_;
  AppBaseTestEnv env_;
  ScopedTrayFakes fakes_;
  FakeTrayCore core_;
};

TEST_P(TrayTextFitTest, EveryDialogShowsEveryTextWhole) {
  QtTrayDialogs dialogs(core_, nullptr);
  for (const std::int32_t deviceClass : {0, 1}) {
    core_.pinTargetClass = deviceClass;
    dialogs.ShowPinCodeDialog(XpString(u"Den(Tarq)"), XpString(u"40712983"));
    Expect(dialogs.GetPinCodeWindow(), deviceClass ? "PIN dialog (Tavrin)" : "PIN dialog");
    if (deviceClass == 0 && (GetParam() == 1031 || GetParam() == 1041))
      SavePicture(dialogs.GetPinCodeWindow(), "pin-" + TagOf(GetParam()));
    dialogs.ClosePinCodeDialog();
  }
  ASSERT_TRUE(dialogs.CreateAboutDialog());
  dialogs.GetAboutWindow()->show();
  Expect(dialogs.GetAboutWindow(), "version information");
  dialogs.DestroyAboutDialog();
  ASSERT_TRUE(dialogs.CreateProgressDialog());
  dialogs.PostToProgressDialog(DlgProgress::kMsgShow, 0, XpString());
  dialogs.PostToProgressDialog(DlgProgress::kMsgProgress, 42, XpString(u"/home/user/Music/album"));
  Expect(dialogs.GetProgressWindow(), "progress");
  dialogs.DestroyProgressDialog();

  OnNextModal([this](QWidget* window) { Expect(window, "connection guide"); });
  dialogs.RunConnectionGuide();
  OnNextModal([this](QWidget* window) { Expect(window, "network introduction"); });
  dialogs.RunWirelessIntroduction();
  OnNextModal([this](QWidget* window) { Expect(window, "connection history"); });
  ZovRunQtConnectionHistory(nullptr, core_, dialogs.GetUiQueue());
}

TEST_P(TrayTextFitTest, TheSettingsSheetAndEachOfItsPagesShowEveryTextWhole) {
  QtUiQueue queue;
  CPropPageWLAN networkPage(core_, queue);
  QtSettingsSheet sheet(core_, [&networkPage](QWidget* parent) { return MakeQtNetworkPageWidget(parent, networkPage); },
                        &networkPage, {});
  sheet.Show(kZovPageFolders);
  QDialog* window = sheet.GetWindowWidget();
  ASSERT_NE(window, nullptr);
  for (const int page : {kZovPageFolders, kZovPageNetwork, kZovPageOther}) {
    sheet.GetTabs()->setCurrentIndex(page);
    Expect(window, page == kZovPageFolders ? "folder page" : page == kZovPageNetwork ? "network page" : "other page");
    if (page == kZovPageFolders && (GetParam() == 1031 || GetParam() == 1041))
      SavePicture(window, "settings-" + TagOf(GetParam()));
  }
  // The confirmation of a console's deletion, from the network page.
  sheet.GetTabs()->setCurrentIndex(kZovPageNetwork);
  auto* list = window->findChild<QTreeWidget*>(ZovControlName(1284));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->topLevelItemCount(), 1);
  list->topLevelItem(0)->setSelected(true);
  OnNextModal([this](QWidget* confirm) { Expect(confirm, "deletion confirmation"); });
  window->findChild<QPushButton*>(ZovControlName(1285))->click();
}

TEST_P(TrayTextFitTest, TheFolderChooserAndEveryMessageBoxShowEveryTextWhole) {
  ZovSystemFolderFacts facts;
  DlgSelectFolder chooser(nullptr, facts, nullptr);
  chooser.ApplyFolderPageRules(XpStringFromUtf8StdString(env_.Home()));
  QtFolderBrowserDialog browser(chooser, nullptr);
  browser.show();
  Expect(&browser, "folder chooser");
  browser.hide();

  // The texts the tray shows in boxes, each in a box of the kind it comes in.
  const std::pair<std::int32_t, std::uint32_t> boxes[] = {
      {9002, MB_YESNO}, {9003, MB_YESNO}, {9005, MB_YESNO}, {9006, MB_YESNO | MB_DEFBUTTON2},
      {9020, MB_YESNO}, {9026, MB_OK},    {9027, MB_OK},    {9028, MB_OK},
      {9031, MB_OK},    {9032, MB_OK},    {9033, MB_OK},    {9042, MB_YESNO},
      {9048, MB_OK},    {9050, MB_YESNO}, {9077, MB_YESNO}, {9080, MB_RETRYCANCEL}};
  for (const auto& [text, style] : boxes) {
    const std::string what = "message box " + std::to_string(text);
    OnNextModal([this, what](QWidget* box) { Expect(box, what.c_str()); });
    ZovRunQtMessageBox(
        ZovBuildMessageBox(nullptr, ZovLoadString(text), ZovLoadString(IDS_APP_NAME), style | MB_ICONWARNING));
  }
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, TrayTextFitTest, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<std::int32_t>& info) {
                           std::string tag = TagOf(info.param);
                           std::replace(tag.begin(), tag.end(), '-', '_');
                           return tag;
                         });

}  // namespace
