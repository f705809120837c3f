/*
 * Creates the program's single QApplication on demand and shows message boxes through it,
 * whichever thread asks. A request made on the application's own thread runs the box directly. One
 * from another thread is queued there as a shared job, and the caller sleeps until the job is
 * finished or given up. A failed or forbidden start is remembered in g_displayRefused, which both
 * the creation and CanShowWindows consult. A gate has effect only when it is set before the
 * application is created, because it is asked there.
 */
#include "QtTrayToolkit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "QtDialogView.h"
#include "QtModalBox.h"
#include "ZovQtText.h"
#include "ZovTrayStrings.h"

namespace {

// How often a waiting caller looks whether the user-interface thread has started to wait.
constexpr auto kWaitStep = std::chrono::milliseconds(100);

// A box handed to the user-interface thread.
struct BoxJob {
  // Guards the flags and the answer, which the waiting caller and the user-interface thread both
  // touch.
  std::mutex lock;
  std::condition_variable done;
  bool started = false;
  bool finished = false;
  // Set by a caller that gives up. As started and abandoned are each set under the lock and only
  // while the other is false, a box is either shown or given up, not both.
  bool abandoned = false;
  int answer = 0;
};

// A display that Qt could not open (or none) stays unused for the run.
bool g_displayRefused = false;
std::function<bool()> g_qtApplicationGate;

}  // namespace

bool ZovEnsureQtApplication() {
  if (QApplication::instance()) return true;
  if (g_displayRefused || !ZovHasDisplay()) return false;
  // The exchange empties the gate before calling it, so a gate that leads back into this function
  // is not asked a second time. No gate counts as consent.
  if (g_qtApplicationGate && !std::exchange(g_qtApplicationGate, nullptr)()) {
    g_displayRefused = true;
    return false;
  }
  std::unique_ptr<QApplication> application = ZovCreateQtApplication("QLN");
  if (!application) {
    g_displayRefused = true;
    return false;
  }
  // Deleted by the program's end, as the instance it is.
  application.release();
  // The program outlives its windows: otherwise closing the last dialog would end the event loop.
  QApplication::setQuitOnLastWindowClosed(false);
  // The name the notification area and the windows show.
  QApplication::setApplicationName(QStringLiteral("Quillon"));
  QApplication::setApplicationDisplayName(QStringLiteral("Quillon"));
  // Has to follow the creation, since without an application instance it returns at once.
  ZovInstallQtTranslations();
  return true;
}

void ZovSetQtApplicationGate(std::function<bool()> gate) { g_qtApplicationGate = std::move(gate); }

bool ZovInstallQtTranslations() {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return false;
  static QPointer<QTranslator> installed;
  // The QPointer turns null if the translator is destroyed along with the application, its parent.
  // The old translator goes before the language is looked up, so a change to a language without a
  // translation does not leave the previous texts behind.
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed.data();
  }
  const XpStringTableLanguage* language = XpFindStringLanguage(
      ZovTrayStringTables(), static_cast<std::uint16_t>(ZovGetResourceLanguage(ZovGetConfiguredLcid())));
  if (!language || language->resourceLanguage == 9) return false;
  // "pt-BR" -> qtbase_pt_BR.qm, falling back to qtbase_pt.qm; "nb" has none in Debian.
  auto* translator = new QTranslator(application);
  const QLocale locale(QString::fromLatin1(language->tag).replace(u'-', u'_'));
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
  return true;
}

int ZovRunQtMessageBox(const ZovMessageBoxRequest& request) {
  QtModalBox<QMessageBox> box(static_cast<QWidget*>(request.owner));
  box->setWindowTitle(ZovToQString(request.caption));
  box->setText(ZovToQString(request.text));
  switch (request.style & MB_ICONMASK) {
    case MB_ICONWARNING: box->setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box->setIcon(QMessageBox::Information); break;
    default: break;
  }
  // Leads from the clicked button object back to the id in the request.
  std::map<QAbstractButton*, int> ids;
  QPushButton* closing = nullptr;
  for (const auto& [id, caption] : request.buttons) {
    // The role guides how Qt arranges the buttons; the answer itself is taken from ids.
    const bool accepts = id == IDOK || id == IDYES || id == IDRETRY;
    QPushButton* button =
        box->addButton(ZovToQString(caption), accepts ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    button->setObjectName(QStringLiteral("button%1").arg(id));
    ids[button] = id;
    // If no button carries closeAnswer, closing stays null and the choice for Escape is left to
    // Qt.
    if (id == request.closeAnswer) closing = button;
    if (id == request.defaultButton) box->setDefaultButton(button);
  }
  if (closing) box->setEscapeButton(closing);
  // No system menu: the box is closed only by its buttons or Escape.
  box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  ZovSetProgramIcon(box.Get());
  // Over whatever has the focus, once it is shown.
  QTimer::singleShot(0, box.Get(), [shown = box.Get()] { ZovForceForegroundWindow(shown); });
  box.Exec();
  // A box that went with its window answers as closed.
  const auto found = box.Get() ? ids.find(box->clickedButton()) : ids.end();
  return found != ids.end() ? found->second : request.closeAnswer;
}

bool QtTrayToolkit::CanShowWindows() {
  // An application that already runs is proof enough; otherwise an earlier refusal outweighs a
  // display that can be reached.
  return QApplication::instance() != nullptr || (!g_displayRefused && ZovHasDisplay());
}

int QtTrayToolkit::ShowMessageBox(const ZovMessageBoxRequest& request) {
  QCoreApplication* application = QApplication::instance();
  // Without an application the calling thread creates it and so becomes Qt's user-interface
  // thread.
  if (!application || QThread::currentThread() == application->thread()) {
    if (!application && !ZovEnsureQtApplication()) return request.defaultButton;
    return ZovRunQtMessageBox(request);
  }
  auto job = std::make_shared<BoxJob>();
  // The lambda holds its own copies of the job pointer and the request, because a caller that
  // gives up returns while the call is still in the queue.
  QMetaObject::invokeMethod(
      application,
      [job, request] {
        {
          std::lock_guard<std::mutex> hold(job->lock);
          if (job->abandoned) return;
          job->started = true;
        }
        // Runs without the lock, so the caller can keep waking and checking while the box is open.
        const int answer = ZovRunQtMessageBox(request);
        std::lock_guard<std::mutex> hold(job->lock);
        job->answer = answer;
        job->finished = true;
        job->done.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> hold(job->lock);
  while (!job->finished) {
    // If the user-interface thread waits for another thread, the queued box may not start and both
    // could wait forever. Nothing signals done at that moment, hence the timed wait. Once the box
    // has started, only its answer ends the loop.
    if (!job->started && ZovIsUiThreadWaiting()) {
      job->abandoned = true;
      return request.defaultButton;
    }
    job->done.wait_for(hold, kWaitStep);
  }
  return job->answer;
}

void QtTrayToolkit::ForceForegroundWindow(ZovWindow window) {
  if (auto* widget = static_cast<QWidget*>(window)) {
    widget->raise();
    widget->activateWindow();
  }
}

void* QtTrayToolkit::GetDesktopWindowHandle(ZovWindow window) {
  auto* widget = static_cast<QWidget*>(window);
  // Only on xcb is winId an X11 window id; other platforms get null.
  if (!widget || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(widget->winId()));
}
