/*
 * Drives the tray's Qt dialogs and its network page against a fake core, finding each widget by
 * the object name ZovControlName gives for a control number. Every test builds a fixture holding
 * the application, the installed fakes, the core and the dialogs. A modal dialog blocks its
 * caller, so its check is armed on a timer before the dialog is run, and that check has to press a
 * button for the run to return. News from worker threads arrives through the event loop, so the
 * tests pump it until the expected state shows.
 */
#include "QtTrayDialogs.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <thread>

#include "CPropPageWLAN.h"
#include "DlgConnectTarq.h"
#include "FakeDialogViews.h"
#include "QtDialogView.h"
#include "QtNetworkPage.h"
#include "QtTestApplication.h"
#include "ZovTrayIcon.h"

namespace {

// A control that is absent, or neither label nor button, gives a marker with its number, such as
// "<missing 1064>", so a failed comparison names it instead of the test reading through a null
// pointer.
std::string Text(QWidget* window, std::int32_t control) {
  QWidget* widget = window->findChild<QWidget*>(ZovControlName(control));
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
  return "<missing " + std::to_string(control) + ">";
}

// Runs the check on the next modal window to open (bounded: gives up after 5 s).
void WhenModal(std::function<void(QDialog*)> check, int waited = 0) {
  // The timer fires inside the modal dialog's own event loop, so it must be armed before the
  // blocking call. The lambda is mutable so that check can be moved on to the next try; waited
  // counts the tries, 10 ms apart.
  QTimer::singleShot(10, [check = std::move(check), waited]() mutable {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog) return check(dialog);
    if (waited < 500) WhenModal(std::move(check), waited + 1);
  });
}

// The button's handlers run before click() returns, so their effects can be checked on the next
// line. A missing or disabled button does nothing, and a modal dialog would then stay open.
void Click(QWidget* window, std::int32_t control) {
  if (auto* button = window->findChild<QAbstractButton*>(ZovControlName(control))) button->click();
}

// Lets the event loop run until the condition holds, at most 5 s.
bool ProcessUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 5000) return false;
    // This handles pending events for up to 10 ms but does not wait for new ones, so a condition
    // that another thread makes true is noticed without an event.
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

struct QtFixture {
  // First: the dialogs' queue needs the application.
  QApplication& application = ZovTestApplication();
  // Members are built top down and destroyed in reverse: the fakes and the interface thread's id
  // are set before the dialogs are made, and the fakes and the core outlive them.
  ScopedTrayFakes fakes;
  FakeTrayCore core;
  QtTrayDialogs dialogs{core, nullptr};
};

TEST(QtTrayDialogsTest, AboutShowsTheVersionTheLegalNoticeAndTheLibrariesAndOkHidesIt) {
  QtFixture f;
  ASSERT_TRUE(f.dialogs.CreateAboutDialog());
  QWidget* about = f.dialogs.GetAboutWindow();
  EXPECT_EQ(about->windowTitle().toStdString(), "Version Information");
  EXPECT_EQ(Text(about, 1064), "Quillon Version 1.2.0.0");
  EXPECT_EQ(Text(about, 1065), "");
  EXPECT_EQ(Text(about, 1066), Utf8(DlgAbout::GetAttributionText()));
  EXPECT_EQ(Text(about, kControlOk), "OK");
  f.dialogs.ShowAboutDialog();
  EXPECT_TRUE(about->isVisible());
  Click(about, kControlOk);
  EXPECT_FALSE(about->isVisible());
  f.dialogs.DestroyAboutDialog();
  EXPECT_EQ(f.dialogs.GetAboutWindow(), nullptr);
}

TEST(QtTrayDialogsTest, ThePinDialogShowsThePinOfEvent22AndCancelEndsTheDisplay) {
  QtFixture f;
  FakeIconHost host;
  ZovTrayIcon icon(host, f.core, f.dialogs, nullptr);
  f.core.RaiseEvent(ZovEventId::ShowPINCode, ZovShowPINCodeEventArgs(u"tarq", u"id-1", u"Den", u"40712983", u""));
  // The event reaches the icon through the fake core's dispatcher; what the icon's window has
  // queued must be run before the dialog can be looked up.
  icon.GetWindow()->DispatchPending();
  QWidget* pin = f.dialogs.GetPinCodeWindow();
  ASSERT_NE(pin, nullptr);
  EXPECT_TRUE(pin->isVisible());
  EXPECT_EQ(pin->windowTitle().toStdString(), "Quillon");
  EXPECT_FALSE(pin->windowFlags().testFlag(Qt::WindowSystemMenuHint));
  EXPECT_EQ(Text(pin, 1501), "40712983");
  EXPECT_EQ(Text(pin, 1504), "An unregistered Tarq system is trying to connect to this PC using a network.");
  EXPECT_EQ(Text(pin, 1507), "Device:");
  EXPECT_EQ(Text(pin, 1506), "Den(Tarq)");
  EXPECT_EQ(Text(pin, 1509), "Enter the following number on the Tarq system to register it with this application.");
  EXPECT_EQ(Text(pin, 1503), "Remaining Time: 300 Seconds");
  EXPECT_EQ(Text(pin, kControlCancel), "Cancel");
  auto* pinLabel = pin->findChild<QLabel*>(ZovControlName(1501));
  EXPECT_GT(pinLabel->font().pointSizeF(), pin->font().pointSizeF() * 2.4);

  Click(pin, kControlCancel);
  EXPECT_EQ(std::count(f.core.calls.begin(), f.core.calls.end(), "cancel-pin"), 1);
  // Cancel went to the core, whose fake noted "cancel-pin" and raised EndShowingPINCode at once.
  // The dialog goes when the icon's window handles that, hence this second dispatch before the
  // pointer is expected to be null.
  icon.GetWindow()->DispatchPending();
  EXPECT_EQ(f.dialogs.GetPinCodeWindow(), nullptr);
  EXPECT_FALSE(icon.IsPinDialogOpen());
}

TEST(QtTrayDialogsTest, TheProgressDialogFollowsTheTraysMessages) {
  QtFixture f;
  ASSERT_TRUE(f.dialogs.CreateProgressDialog());
  QWidget* progress = f.dialogs.GetProgressWindow();
  EXPECT_EQ(progress->windowTitle().toStdString(), "Quillon");
  EXPECT_EQ(Text(progress, 1303), "Creating database...");
  EXPECT_EQ(Text(progress, 1304), "0%");
  // Each message is checked by its effect: 32775 shows the window, 32776 puts its value into both
  // the label and the bar (42 reads "42%"), and 32777 hides the window but leaves the label at
  // "100%".
  f.dialogs.PostToProgressDialog(32775, 0, XpString());
  EXPECT_TRUE(progress->isVisible());
  f.dialogs.PostToProgressDialog(32776, 42, u"/home/user/Music/a.mp3");
  EXPECT_EQ(Text(progress, 1304), "42%");
  EXPECT_EQ(progress->findChild<QProgressBar*>(ZovControlName(1302))->value(), 42);
  f.dialogs.PostToProgressDialog(32777, 0, XpString());
  EXPECT_FALSE(progress->isVisible());
  EXPECT_EQ(Text(progress, 1304), "100%");
  f.dialogs.DestroyProgressDialog();
}

TEST(QtTrayDialogsTest, TheConnectionGuideShowsItsRowsAndItsNetworkButtonOpensTheNetworkPage) {
  for (const bool network : {false, true}) {
    QtFixture f;
    std::vector<std::string> texts;
    std::vector<bool> bold;
    // References to the locals are fine here because the check runs inside RunConnectionGuide,
    // before it returns.
    WhenModal([&](QDialog* guide) {
      texts.push_back(guide->windowTitle().toStdString());
      for (const DlgConnectTarq::Row& row : DlgConnectTarq::kRows) {
        texts.push_back(Text(guide, row.control));
        bold.push_back(guide->findChild<QLabel*>(ZovControlName(row.control))->font().bold());
      }
      texts.push_back(Text(guide, 1403));
      texts.push_back(Text(guide, kControlOk));
      Click(guide, network ? 1403 : kControlOk);
    });
    EXPECT_EQ(f.dialogs.RunConnectionGuide(), IDOK);
    // One title, six rows, the network button and OK make nine. The assertion also stops the test
    // before the indexing below if the check never ran.
    ASSERT_EQ(texts.size(), 9u);
    EXPECT_EQ(texts[0], "Quillon");
    EXPECT_EQ(texts[1], "Ready to connect to the Tarq system or Tavrin system.");
    EXPECT_EQ(texts[2], "Connecting Using USB Cable (For Tarq Systems Only)");
    EXPECT_EQ(texts[3],
              "Connect the Tarq system using a USB cable.\nIf the PC is not recognized by the Tarq system, unplug the "
              "USB cable and then plug it in again.");
    EXPECT_EQ(texts[4], "Connecting Using Network");
    EXPECT_EQ(texts[5],
              "To connect to a Tarq system or Tavrin system using a network, you need to turn on [Connect to Tarq "
              "System or Tavrin System Using Network] in [Network Connection Settings].\nSelect [Network Connection "
              "Settings].");
    EXPECT_EQ(texts[6],
              "Operations such as copying or backing up content are done from the Tarq system or Tavrin system.");
    EXPECT_EQ(texts[7], "Network Connection Settings");
    EXPECT_EQ(texts[8], "OK");
    EXPECT_EQ(bold, (std::vector<bool>{false, true, false, true, false, false}));
    // Both buttons end the run with IDOK, so the core has to show the difference: the network
    // button raises the settings event for page 1, while after OK raisedPage keeps its initial -1.
    EXPECT_EQ(f.core.raisedPage, network ? 1 : -1);
    EXPECT_EQ(f.core.calls.size(), network ? 1u : 0u);
  }
}

TEST(QtTrayDialogsTest, TheWirelessIntroductionOffersTheNetworkPage) {
  for (const int press : {kControlOk, kControlCancel}) {
    QtFixture f;
    std::vector<std::string> texts;
    WhenModal([&](QDialog* dialog) {
      texts = {dialog->windowTitle().toStdString(), Text(dialog, 1508), Text(dialog, kControlOk),
               Text(dialog, kControlCancel)};
      Click(dialog, press);
    });
    // Labels and ids cross over in this dialog: kControlOk reads "Network Connection Settings" and
    // answers IDOK, while kControlCancel reads "OK" and answers IDCANCEL.
    EXPECT_EQ(f.dialogs.RunWirelessIntroduction(), press == kControlOk ? IDOK : IDCANCEL);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Quillon",
                         "To connect to a Tarq system or Tavrin system using a network, you need to turn on [Connect "
                         "to Tarq System or Tavrin System Using Network] in [Network Connection Settings].\nSelect "
                         "[Network Connection Settings].",
                         "Network Connection Settings", "OK"}));
    // The setting is saved once whichever button is pressed; the 0 comes from the fake's
    // wirelessEnabled, which is false here.
    EXPECT_EQ(f.core.calls, std::vector<std::string>{"save-wireless 0"});
  }
}

TEST(QtTrayDialogsTest, TheHistoryShowsTheLastLinesAndLinesLoggedOnAWorkerThread) {
  QtFixture f;
  for (int i = 1; i <= 22; ++i) f.core.LogLine("line " + std::to_string(i));
  std::vector<std::string> shown;
  std::string caption;
  QSize minimum;
  WhenModal([&](QDialog* dialog) {
    caption = dialog->windowTitle().toStdString();
    minimum = dialog->minimumSize();
    std::thread writer([&f] { f.core.LogLine("live line"); });
    // The interface thread blocks here, so the log listener must hand the line over without
    // waiting for that thread, or both would hang.
    writer.join();
    auto* list = dialog->findChild<QListWidget*>(ZovControlName(1063));
    // Twenty earlier lines and the live one make 21. A timeout is not checked here: the size
    // assertion after the run reports it, once the dialog has been closed.
    ProcessUntil([list] { return list->count() == 21; });
    for (int i = 0; i < list->count(); ++i) shown.push_back(list->item(i)->text().toStdString());
    Click(dialog, kControlOk);
  });
  QWidget parent;
  EXPECT_EQ(ZovRunQtConnectionHistory(&parent, f.core, f.dialogs.GetUiQueue()), IDOK);
  EXPECT_EQ(caption, "Connection History");
  ASSERT_EQ(shown.size(), 21u);
  EXPECT_EQ(shown.front(), "line 3");
  EXPECT_EQ(shown[19], "line 22");
  EXPECT_EQ(shown.back(), "live line");
  EXPECT_GT(minimum.width(), 0);
  EXPECT_EQ(f.core.counters, std::vector<std::int32_t>{31});
  // The dialog must have taken its listener out of the log by the time the run returns, or the
  // next line would call an object that is gone.
  EXPECT_EQ(f.core.logListener, nullptr);
}

ZovMtpDeviceInfo Console(const std::string& id, const char16_t* mac) {
  ZovMtpDeviceInfo device;
  device.InitWithId(XpUtf8ToString(id.c_str()));
  device.type = u"tarq";
  device.name = XpUtf8ToString(("Console " + id).c_str());
  device.mac = mac;
  return device;
}

struct PageFixture : QtFixture {
  PageFixture() {
    core.registered.push_back(Console("a", u"a0b1c2d3e4f5"));
    core.registered.push_back(Console("b", u"12ab"));
  }
  QWidget* Open() {
    // The page starts reading the store once it has a widget to fill. On a second call the new
    // widget is made before reset() deletes the old one.
    widget.reset(MakeQtNetworkPageWidget(nullptr, page));
    page.OnInitialize();
    return widget.get();
  }
  QTreeWidget* List() { return widget->findChild<QTreeWidget*>(ZovControlName(1284)); }
  // Declared before the widget so that the widget is destroyed first, while its page still exists.
  CPropPageWLAN page{core, dialogs.GetUiQueue()};
  std::unique_ptr<QWidget> widget;
};

TEST(QtNetworkPageTest, ListsTheConsolesUnderDeviceAndMacAddressColumnsWithMacPairs) {
  PageFixture f;
  QWidget* widget = f.Open();
  EXPECT_EQ(Text(widget, 1281), "Connect to Tarq System or Tavrin System Using Network");
  EXPECT_EQ(Text(widget, 1283), "Registered Devices:");
  EXPECT_EQ(Text(widget, 1285), "Delete Selected Device");
  EXPECT_NE(Text(widget, 1282).find("Tavrin system.\n\nNotice: Make sure to use this application"), std::string::npos);
  QTreeWidget* list = f.List();
  EXPECT_EQ(list->headerItem()->text(0).toStdString(), "Device");
  EXPECT_EQ(list->headerItem()->text(1).toStdString(), "MAC Address");
  EXPECT_EQ(list->columnWidth(0), 260);
  EXPECT_EQ(list->columnWidth(1), 250);
  EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0).toStdString(), "Console a(Tarq)");
  // Twelve digits are shown as upper-case pairs: "a0b1c2d3e4f5" becomes "A0:B1:C2:D3:E4:F5". The
  // four characters "12ab" of the second console are shown as stored.
  EXPECT_EQ(list->topLevelItem(0)->text(1).toStdString(), "A0:B1:C2:D3:E4:F5");
  EXPECT_EQ(list->topLevelItem(1)->text(1).toStdString(), "12ab");
  EXPECT_FALSE(widget->findChild<QWidget*>(ZovControlName(1285))->isEnabled());
}

TEST(QtNetworkPageTest, TheSwitchIsFollowedWhateverTurnsIt) {
  PageFixture f;
  QWidget* widget = f.Open();
  auto* box = widget->findChild<QCheckBox*>(ZovControlName(1281));
  ASSERT_NE(box, nullptr);
  ASSERT_FALSE(box->isChecked());
  // A screen reader's "Toggle": the box changes without a click.
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
  ASSERT_NE(accessible, nullptr);
  ASSERT_NE(accessible->actionInterface(), nullptr);
  accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  ASSERT_TRUE(box->isChecked());
  ASSERT_TRUE(f.page.ValidateChanges());
  ZovConfiguration& configuration = f.core.GetConfiguration();
  // The configuration is checked rather than the box, so a change of state that never reached the
  // page would fail the test.
  f.page.Commit(configuration);
  EXPECT_TRUE(configuration.IsWirelessCopyEnabled());
}

TEST(QtNetworkPageTest, DeletingTheSelectedConsoleAfterTheConfirmationRemovesItsRow) {
  PageFixture f;
  QWidget* widget = f.Open();
  f.List()->topLevelItem(1)->setSelected(true);
  EXPECT_TRUE(widget->findChild<QWidget*>(ZovControlName(1285))->isEnabled());
  std::vector<std::string> texts;
  WhenModal([&](QDialog* confirm) {
    texts = {confirm->windowTitle().toStdString(),
             Text(confirm, 1511),
             Text(confirm, 1512),
             Text(confirm, 1515),
             Text(confirm, 1513),
             Text(confirm, 1514),
             Text(confirm, kControlOk),
             Text(confirm, kControlCancel)};
    Click(confirm, kControlOk);
  });
  // The confirmation runs modally inside this click, so texts is filled when it returns.
  Click(widget, 1285);
  EXPECT_EQ(texts, (std::vector<std::string>{"Quillon", "The following device will be deleted.",
                                             "Device:", "Console b(Tarq)", "MAC Address:", "12ab", "OK", "Cancel"}));
  // The row goes when the store's removal notice reaches the page through the queue, not during
  // the click, so the loop has to run.
  ASSERT_TRUE(ProcessUntil([&f] { return f.List()->topLevelItemCount() == 1; }));
  EXPECT_EQ(f.List()->topLevelItem(0)->text(0).toStdString(), "Console a(Tarq)");
}

TEST(QtNetworkPageTest, AWidgetThatGoesAfterTheNextOpeningsWidgetLeavesThatOneObserving) {
  PageFixture f;
  std::unique_ptr<QWidget> closed(f.Open());
  // Ownership moves to closed by hand. Without the release, the next Open would delete the first
  // widget and closed would delete it again.
  f.widget.release();
  // The sheet closed; its window waits for its deletion while the sheet opens again.
  f.page.OnWindowDestroyed();
  f.Open();
  closed.reset();
  // The count must be exactly one: the late deletion may neither unhook the reopened page nor
  // leave a second registration behind.
  EXPECT_EQ(f.core.ObserverCount(), 1u);
  f.core.RegisterDevice(Console("c", u"001122334455"));
  EXPECT_TRUE(ProcessUntil([&f] { return f.List()->topLevelItemCount() == 3; }));
}

TEST(QtNetworkPageTest, StoreNoticesFromAWorkerThreadEndAsTheSameListAndStopWithTheWindow) {
  PageFixture f;
  f.Open();
  constexpr int kConsoles = 40;
  std::atomic<bool> done{false};
  std::thread worker([&f, &done] {
    for (int i = 0; i < kConsoles; ++i) {
      // Of the 40 consoles registered, the 20 with an even number are removed again. With "a"
      // removed too, "b" and 20 others remain, which is the 21 rows awaited below.
      f.core.RegisterDevice(Console("w" + std::to_string(i), u"00112233445566"));
      if (i % 2 == 0) f.core.UnregisterDevice(XpUtf8ToString(("w" + std::to_string(i)).c_str()));
    }
    f.core.UnregisterDevice(u"a");
    // Set last, because the list may pass through 21 rows while the worker is still changing the
    // store.
    done = true;
  });
  // The user-interface thread keeps working meanwhile.
  const bool settled = ProcessUntil([&] { return done && f.List()->topLevelItemCount() == 1 + kConsoles / 2; });
  // Join before asserting: a failed ASSERT leaves the test, and destroying a thread that is still
  // joinable ends the whole program.
  worker.join();
  ASSERT_TRUE(settled);
  QApplication::processEvents();
  // The same list as a fresh read of the store gives.
  std::vector<XpSharedPtr<ZovMtpDeviceInfo>> devices;
  f.core.ListRegisteredDevices(devices);
  ASSERT_EQ(f.List()->topLevelItemCount(), static_cast<int>(devices.size()));
  for (std::size_t i = 0; i < devices.size(); ++i)
    EXPECT_EQ(f.List()->topLevelItem(static_cast<int>(i))->data(0, Qt::UserRole).toString().toStdString(),
              Utf8(devices[i]->id))
        << i;
  EXPECT_EQ(f.List()->topLevelItem(0)->text(0).toStdString(), "Console b(Tarq)");

  // Notices queued before the window went are dropped with it; none comes after.
  std::thread late([&f] { f.core.RegisterDevice(Console("late", u"001122334455")); });
  // No events are processed between this registration and the widget's deletion, so the notice is
  // still queued when the window goes.
  late.join();
  f.widget.reset();
  EXPECT_EQ(f.core.ObserverCount(), 0u);
  QApplication::processEvents();
  f.core.RegisterDevice(Console("later", u"001122334455"));
  QApplication::processEvents();
}

}  // namespace
