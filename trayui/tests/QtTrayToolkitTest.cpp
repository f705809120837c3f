/*
 * Runs real Qt message boxes on the offscreen platform and checks their buttons, texts and
 * answers. A box blocks its caller, so BoxPresser is armed first; it fires inside the box's event
 * loop, records what the box shows and clicks a button. The second test raises boxes from other
 * threads, once with the interface thread running its loop and once with it declared as waiting.
 */
#include "QtTrayToolkit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <thread>

#include "TrayTestDoubles.h"
#include "ZovTrayStrings.h"

namespace {

QApplication& Application() {
  // QApplication keeps references to argc and argv for its whole life, so they are static. The
  // platform variable must be set before the application is constructed.
  static int argc = 1;
  static char name[] = "trayui_tests";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // One application per process: another test may have made it already.
  if (!QApplication::instance()) new QApplication(argc, argv);
  return *qApp;
}

// Presses the button with the id in the next box to open, recording the box's buttons.
struct BoxPresser {
  void PressLater(int id) {
    QTimer::singleShot(0, [this, id] { Press(id); });
  }
  void Press(int id) {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      // The box may not be open yet, so the try is repeated every 10 ms. The presser must outlive
      // these timers, which hold its address.
      QTimer::singleShot(10, [this, id] { Press(id); });
      return;
    }
    for (QAbstractButton* button : box->buttons()) labels.push_back(button->text().toStdString());
    if (box->defaultButton()) defaultLabel = box->defaultButton()->text().toStdString();
    systemMenu = box->windowFlags().testFlag(Qt::WindowSystemMenuHint);
    title = box->windowTitle().toStdString();
    text = box->text().toStdString();
    // Everything is recorded before the click, since the click closes the box.
    if (auto* button = box->findChild<QPushButton*>(QStringLiteral("button%1").arg(id))) button->click();
  }
  std::vector<std::string> labels;
  std::string defaultLabel;
  std::string title;
  std::string text;
  // Starts as true so that a box the presser never saw fails the check for false.
  bool systemMenu = true;
};

TEST(QtTrayToolkitTest, BoxShowsTheRelabelledButtonsAndAnswersWithThePressedOne) {
  Application();
  struct Case {
    std::uint32_t style;
    int press;
    std::vector<std::string> labels;
    const char* defaultLabel;
  };
  const Case cases[] = {
      {MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2, IDNO, {"&Yes", "&No"}, "&No"},
      {MB_YESNO | MB_ICONINFORMATION, IDYES, {"&Yes", "&No"}, "&Yes"},
      {MB_OK, IDOK, {"OK"}, "OK"},
      {MB_RETRYCANCEL, IDRETRY, {"&Retry", "Cancel"}, "&Retry"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    BoxPresser presser;
    presser.PressLater(cases[i].press);
    const int answer =
        ZovRunQtMessageBox(ZovBuildMessageBox(nullptr, ZovLoadString(IDS_EXIT_QUESTION), u"Quillon", cases[i].style));
    EXPECT_EQ(answer, cases[i].press) << "case " << i;
    std::vector<std::string> labels = presser.labels;
    // The order of the buttons depends on the platform's layout, so both lists are sorted before
    // comparing.
    std::sort(labels.begin(), labels.end());
    std::vector<std::string> expected = cases[i].labels;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels, expected) << "case " << i;
    EXPECT_EQ(presser.defaultLabel, cases[i].defaultLabel) << "case " << i;
    EXPECT_FALSE(presser.systemMenu) << "case " << i;
    EXPECT_EQ(presser.title, "Quillon") << "case " << i;
    EXPECT_EQ(presser.text, "Quillon will close.\nDo you want to continue?") << "case " << i;
  }
}

TEST(QtTrayToolkitTest, BoxOfAnotherThreadRunsOnTheInterfaceThreadOrIsGivenUpWhileItWaits) {
  Application();
  ZovSetUiThread(std::this_thread::get_id());
  QtTrayToolkit toolkit;
  BoxPresser presser;
  presser.PressLater(IDYES);
  // Zero stands for no answer yet, as the ids of the buttons are not zero.
  std::atomic<int> answer{0};
  std::thread raiser([&] { answer = toolkit.ShowMessageBox(ZovBuildMessageBox(nullptr, u"q", u"Quillon", MB_YESNO)); });
  QEventLoop loop;
  while (answer == 0) loop.processEvents(QEventLoop::AllEvents, 50);
  raiser.join();
  EXPECT_EQ(answer, IDYES);

  // The interface thread waits for another thread: the box is not shown, its default answers.
  answer = 0;
  {
    // The scope must cover the join: that blocks the interface thread, and a box waiting to be
    // shown there would never be answered. MB_DEFBUTTON2 makes No the default, hence IDNO below.
    const ZovUiThreadWaitScope waiting;
    std::thread other([&] {
      answer = toolkit.ShowMessageBox(ZovBuildMessageBox(nullptr, u"q", u"Quillon", MB_YESNO | MB_DEFBUTTON2));
    });
    other.join();
  }
  EXPECT_EQ(answer, IDNO);
  // The abandoned box never opens.
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
