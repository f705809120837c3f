/*
 * Draws the updater's progress dialog with Qt and passes what the user and the session do on to
 * ProgressDlg. The button, Esc, the close box and the timer call the logic directly, while logind
 * events are queued to the UI thread first. The logic answers through the IProgressView setters
 * and closes the dialog with EndDialog.
 */
#include "ProgressDlgWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QVBoxLayout>

#include "ZovProgramIcon.h"

namespace {

QString ToQt(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Makes right and bottom exclusive. QRect::right() would be one short: left 0 and width 380 give
// 380 here, not 379.
DownloaderRect RectOf(const QRect& r) { return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }

}  // namespace

ProgressDlgWindow::ProgressDlgWindow(ProgressDlg& logic)
    : m_logic(logic), m_status(new QLabel(this)), m_bar(new QProgressBar(this)), m_cancel(new QPushButton(this)) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  m_status->setTextFormat(Qt::PlainText);
  m_bar->setTextVisible(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_status);
  layout->addWidget(m_bar);
  layout->addWidget(m_cancel, 0, Qt::AlignHCenter);
  m_cancel->setDefault(true);
  setFixedWidth(380);
  connect(m_cancel, &QPushButton::clicked, this, [this] { m_logic.OnCancel(); });
  connect(&m_timer, &QTimer::timeout, this, [this] { m_logic.OnTimer(kProgressTimerId); });
  // The session manager asks before a logout, and a refusal from the logic cancels it.
  connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
    if (!m_logic.OnQueryEndSession()) manager.cancel();
  });
  qln::logind::SessionEvents events;
  events.sessionEnded = [this] { PostToUiThread([this] { m_logic.OnEndSession(true); }); };
  // logind sends false once a shutdown is over or called off, and that must not end the dialog.
  events.prepareForShutdown = [this](bool starting) {
    if (starting) PostToUiThread([this] { m_logic.OnEndSession(true); });
  };
  m_session.Start(std::move(events));
}

// The callbacks hold this pointer, so the watcher stops while the window is still whole.
ProgressDlgWindow::~ProgressDlgWindow() { m_session.Stop(); }

void ProgressDlgWindow::SetTitle(const std::u16string& text) { setWindowTitle(ToQt(text)); }
void ProgressDlgWindow::SetIcon(int iconId) { setWindowIcon(DownloaderIconImage(iconId)); }

QIcon DownloaderIconImage(int iconId) { return iconId == kDialogIcon ? ZovTrayIconImage(kZovProgramIcon) : QIcon(); }
void ProgressDlgWindow::SetStatusText(const std::u16string& text) { m_status->setText(ToQt(text)); }
void ProgressDlgWindow::SetCancelText(const std::u16string& text) { m_cancel->setText(ToQt(text)); }

void ProgressDlgWindow::SetProgress(std::int32_t range, std::int32_t position) {
  m_bar->setRange(0, range);
  m_bar->setValue(position);
}

void ProgressDlgWindow::Centre() {
  // The size has to be settled first, because the corner is worked out from it.
  adjustSize();
  QRect reference;
  if (parentWidget()) reference = parentWidget()->frameGeometry();
  else if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
    reference = screen->availableGeometry();
  const DownloaderPoint corner = DownloaderCentreWindow(RectOf(frameGeometry()), RectOf(reference));
  move(corner.x, corner.y);
}

void ProgressDlgWindow::StartTimer(int milliseconds) { m_timer.start(milliseconds); }
void ProgressDlgWindow::StopTimer() { m_timer.stop(); }
void ProgressDlgWindow::EndDialog(int result) { done(result); }

// Queued even when called on the UI thread: the task runs in a later turn of the event loop and is
// dropped if the window is destroyed before that.
void ProgressDlgWindow::PostToUiThread(std::function<void()> task) {
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

// The base reject() is not called, so the dialog stays open until the logic calls EndDialog.
void ProgressDlgWindow::reject() { m_logic.OnCancel(); }

void ProgressDlgWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  m_logic.OnCancel();
}

void DownloaderShowProgressDialog(UpdateInfo& info, IDownloaderLauncher* launcher, IKeepAwake* keepAwake) {
  ProgressDlg logic(&info, launcher, keepAwake);
  {
    // The window keeps a reference to the logic, so it is destroyed first, at the end of this
    // inner scope.
    ProgressDlgWindow window(logic);
    logic.OnInitDialog(&window);
    window.exec();
    logic.OnDestroy();
  }
}
