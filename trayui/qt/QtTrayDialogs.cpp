/*
 * Implements the tray's own windows and the queue that brings work to the user-interface thread.
 * The dialog classes build controls, bind them to ids and leave texts and decisions to separate
 * logic objects. QtTrayDialogs owns the progress, About and PIN windows, which stay open beside
 * other work, and runs the guide and the introduction modally on the stack of the call. A logic
 * object has to outlive the window made for it, which sets the order of declarations and resets.
 * The connection history is run by a free function over a given parent.
 */
#include "QtTrayDialogs.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QVBoxLayout>

#include "CDlgPinCode.h"
#include "CPropPageWLAN.h"
#include "DlgConnectTarq.h"
#include "DlgEventRecieve.h"
#include "QtDialogView.h"
#include "QtModalBox.h"
#include "QtTrayIconHost.h"
#include "XpTempLog.h"

namespace {

// Title bar without system menu or close box.
constexpr Qt::WindowFlags kNoCloseBox = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

// Push buttons in a QDialog are auto-default unless told otherwise, so both properties are set; a
// button made with false does not become the one Enter presses merely by taking the focus.
QPushButton* MakeButton(QWidget* parent, bool isDefault) {
  auto* button = new QPushButton(parent);
  button->setAutoDefault(isDefault);
  button->setDefault(isDefault);
  return button;
}

// A line that shows a long path with an ellipsis in its middle; text() keeps the whole path.
class PathLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Shortened at each paint for the present width, so a resized line shows as much of the path
    // as fits.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
    painter.drawText(contentsRect(), static_cast<int>(alignment()), shown);
  }
  // A plain label asks for the width of its whole text, and a long path would then widen the
  // dialog. The minimum is therefore no width, with the usual height.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
};

// The guide's picture (bitmap 171): a pale sky with the console and the network's arcs.
class GuidePicture : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    QLinearGradient sky(area.topLeft(), area.bottomLeft());
    sky.setColorAt(0, QColor(0xE8, 0xF1, 0xFB));
    sky.setColorAt(1, QColor(0xFF, 0xFF, 0xFF));
    painter.fillRect(area, sky);
    // The console and the arcs are placed from this point near the bottom right, so they keep to
    // that corner when the picture grows.
    const QPointF corner(area.right() - 70, area.bottom() - 44);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xC9, 0xDA, 0xEE));
    painter.drawRoundedRect(QRectF(corner.x() - 46, corner.y() - 18, 92, 40), 16, 16);
    painter.setBrush(QColor(0xE8, 0xF1, 0xFB));
    painter.drawRoundedRect(QRectF(corner.x() - 22, corner.y() - 10, 44, 24), 3, 3);
    QPen arc(QColor(0xC9, 0xDA, 0xEE), 5, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    painter.setBrush(Qt::NoBrush);
    // Three arcs share a centre 34 above the corner point, with radii 14, 28 and 42. drawArc()
    // counts in sixteenths of a degree, so each runs from 45 to 135 degrees, the top quarter of
    // its circle.
    for (int ring = 1; ring <= 3; ++ring) {
      const double radius = 14.0 * ring;
      painter.drawArc(QRectF(corner.x() - radius, corner.y() - 34 - radius, 2 * radius, 2 * radius), 45 * 16, 90 * 16);
    }
  }
};

}  // namespace

// The progress of a database construction.
class QtProgressDialog : public QtDialogView<QDialog, IZovProgressView> {
 public:
  explicit QtProgressDialog(DlgProgress& logic) {
    ZovNameWindow(this, QStringLiteral("DlgProgress"));
    setWindowFlags(kNoCloseBox);
    ZovSetProgramIcon(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Bind(DlgProgress::kControlHeadline, new QLabel(this)));
    auto* item = Bind(DlgProgress::kControlItem, new PathLabel(this));
    // A fixed minimum in average characters keeps the dialog's width from following the length of
    // the item being shown.
    item->setMinimumWidth(fontMetrics().averageCharWidth() * 72);
    layout->addWidget(item);
    bar_ = Bind(DlgProgress::kControlBar, new QProgressBar(this));
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    layout->addWidget(bar_);
    auto* percentage = Bind(DlgProgress::kControlPercentage, new QLabel(this));
    percentage->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(percentage);
    // The logic keeps working on this view after the constructor; DestroyProgressDialog() tells it
    // before the window goes.
    logic.OnInitDialog(this);
  }

  // QProgressBar ignores a value outside the range 0 to 100 set above, and the bar then stays
  // where it was.
  void SetProgressPosition(std::int32_t position) override { bar_->setValue(position); }
  void ShowCentred() override {
    // The size must be settled first, since the position is worked out from it: a dialog 400 wide
    // in an area 1920 wide from 0 starts at 960 - 200 = 760.
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect work = screen->availableGeometry();
      move(work.left() + work.width() / 2 - width() / 2, work.top() + work.height() / 2 - height() / 2);
    }
    // Set just around show(), so that the progress appears without taking the focus from the
    // window the user is in, and later activation behaves normally.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    show();
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    raise();
  }
  void Hide() override { hide(); }

 protected:
  // Enter does nothing; Esc hides, as the dialog's cancel does.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;
    QDialog::keyPressEvent(event);
  }

 private:
  QProgressBar* bar_ = nullptr;
};

// The version information.
class QtAboutDialog : public QtDialogView<QDialog, IZovDialogView> {
 public:
  explicit QtAboutDialog(DlgAbout& logic) {
    ZovNameWindow(this, QStringLiteral("DlgAbout"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    auto* layout = new QGridLayout(this);
    auto* icon = new QLabel(this);
    icon->setPixmap(ZovTrayIconImage(1).pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon, 0, 0, 3, 1);
    layout->addWidget(Bind(DlgAbout::kControlVersion, new QLabel(this)), 0, 1, 1, 2);
    layout->addWidget(Bind(DlgAbout::kControlLegal, new QLabel(this)), 1, 1, 1, 2);
    auto* attribution = Bind(DlgAbout::kControlAttribution, new QLabel(this));
    attribution->setWordWrap(true);
    attribution->setMinimumWidth(fontMetrics().averageCharWidth() * 60);
    layout->addWidget(attribution, 2, 1, 1, 2);
    auto* ok = Bind(kControlOk, MakeButton(this, true));
    layout->addWidget(ok, 3, 2, Qt::AlignRight);
    layout->setColumnStretch(1, 1);
    // Accepting only hides the window. QtTrayDialogs keeps it, and ShowAboutDialog() can show the
    // same one again.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    logic.OnInitDialog(*this);
    adjustSize();
  }
};

// The PIN a registering console must enter, with its countdown.
class QtPinCodeDialog : public QtDialogView<QDialog, IZovDialogView> {
 public:
  // Unlike the other dialogs here, this one does not call its logic's OnInitDialog();
  // ShowPinCodeDialog() does so once the window has been constructed.
  explicit QtPinCodeDialog(CDlgPinCode& logic) : logic_(logic) {
    ZovNameWindow(this, QStringLiteral("CDlgPinCode"));
    setWindowFlags(kNoCloseBox);
    auto* layout = new QGridLayout(this);
    auto* icon = new QLabel(this);
    const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, this).pixmap(side, side));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon, 0, 0, 2, 1);
    auto* notice = Bind(CDlgPinCode::kControlNotice, new QLabel(this));
    notice->setWordWrap(true);
    layout->addWidget(notice, 0, 1, 1, 2);
    auto* deviceLabel = Bind(CDlgPinCode::kControlDeviceLabel, new QLabel(this));
    deviceLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(deviceLabel, 1, 1);
    layout->addWidget(Bind(CDlgPinCode::kControlConsole, new QLabel(this)), 1, 2);
    auto* instruction = Bind(CDlgPinCode::kControlInstruction, new QLabel(this));
    instruction->setWordWrap(true);
    layout->addWidget(instruction, 2, 1, 1, 2);
    auto* pin = Bind(CDlgPinCode::kControlPin, new QLabel(this));
    QFont pinFont = pin->font();
    // A font is sized either in pixels or in points, and pixelSize() is -1 when points were used.
    // Both branches enlarge it two and a half times: 12 pixels become 30, and 9 points become
    // 22.5.
    if (pinFont.pixelSize() > 0) pinFont.setPixelSize(pinFont.pixelSize() * 5 / 2);
    else pinFont.setPointSizeF(pinFont.pointSizeF() * 2.5);
    pin->setFont(pinFont);
    pin->setAlignment(Qt::AlignCenter);
    pin->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(pin, 3, 0, 1, 3);
    auto* remaining = Bind(CDlgPinCode::kControlRemaining, new QLabel(this));
    remaining->setAlignment(Qt::AlignCenter);
    layout->addWidget(remaining, 4, 0, 1, 3);
    auto* cancel = Bind(kControlCancel, MakeButton(this, false));
    layout->addWidget(cancel, 5, 0, 1, 3, Qt::AlignHCenter);
    layout->setColumnStretch(2, 1);
    notice->setMinimumWidth(fontMetrics().averageCharWidth() * 60);
    // The button tells the logic and leaves the window up; it goes when ClosePinCodeDialog() is
    // called.
    connect(cancel, &QPushButton::clicked, this, [this] { logic_.OnCancel(); });
    // Timer calls of the view are passed on with their id, which is how the logic gets to update
    // the countdown.
    OnTimerCall([this](std::uint32_t id) { logic_.OnTimer(id); });
  }

 protected:
  // Esc cancels the display; the tray closes the window. Enter does nothing.
  void reject() override { logic_.OnCancel(); }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;
    QDialog::keyPressEvent(event);
  }

 private:
  CDlgPinCode& logic_;
};

namespace {

// The connection guide over its picture.
class QtConnectionGuide : public QtDialogView<QDialog, IZovDialogView> {
 public:
  static constexpr int kPictureWidth = 480;
  static constexpr int kPictureHeight = 300;

  explicit QtConnectionGuide(DlgConnectTarq& logic) : logic_(logic) {
    ZovNameWindow(this, QStringLiteral("DlgConnectTarq"));
    ZovSetProgramIcon(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The labels are children of the picture and are laid out inside it, so the painting serves as
    // their background.
    auto* picture = Bind(DlgConnectTarq::kControlPicture, new GuidePicture(this));
    picture->setFixedWidth(kPictureWidth);
    picture->setMinimumHeight(kPictureHeight);
    auto* rows = new QVBoxLayout(picture);
    rows->setContentsMargins(26, 16, 26, 0);
    rows->setSpacing(0);
    QFont normal = font();
    // A size in pixels keeps the text in proportion to the picture, whose width is also fixed: 480
    // less the two margins of 26 leaves 428 for a line.
    normal.setPixelSize(12);
    QFont bold = normal;
    bold.setBold(true);
    QPalette textColours = palette();
    // QLabel draws its text in the WindowText colour, so changing that role in a copied palette is
    // enough.
    textColours.setColor(QPalette::WindowText, QColor::fromRgb(DlgConnectTarq::kTextColour));
    for (const DlgConnectTarq::Row& row : DlgConnectTarq::kRows) {
      auto* label = Bind(row.control, new QLabel(picture));
      label->setFont(row.bold ? bold : normal);
      label->setPalette(textColours);
      label->setWordWrap(true);
      label->setTextFormat(Qt::PlainText);
      rows->addWidget(label);
      rows->addSpacing(row.extraHeight);
    }
    rows->addStretch(1);
    layout->addWidget(picture);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(9, 12, 9, 9);
    buttons->setSpacing(9);
    buttons->addStretch(1);
    auto* network = Bind(DlgConnectTarq::kControlNetworkSettings, MakeButton(this, false));
    auto* ok = Bind(kControlOk, MakeButton(this, true));
    network->setFont(normal);
    ok->setFont(normal);
    buttons->addWidget(network);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    // Holds the dialog at the size its layout asks for, so the user cannot resize it and it
    // follows the wrapped text.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(network, &QPushButton::clicked, this, [this] {
      // The guide is accepted before the logic goes on to the network settings, so it is already
      // hidden by then. Its modal run ends only after this handler returns, which keeps logic_
      // alive for the call. Both buttons thus give the answer IDOK.
      accept();
      logic_.OnNetworkSettings();
    });
    logic.OnInitDialog(*this);
  }

 private:
  DlgConnectTarq& logic_;
};

// The introduction to network connections.
class QtWirelessIntroduction : public QtDialogView<QDialog, IZovDialogView> {
 public:
  explicit QtWirelessIntroduction(CDlgWirelessIntroduction& logic) {
    ZovNameWindow(this, QStringLiteral("CDlgWirelessIntroduction"));
    ZovSetProgramIcon(this);
    auto* layout = new QVBoxLayout(this);
    auto* text = Bind(CDlgWirelessIntroduction::kControlText, new QLabel(this));
    text->setWordWrap(true);
    text->setMinimumWidth(fontMetrics().averageCharWidth() * 60);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = Bind(kControlOk, MakeButton(this, true));
    auto* cancel = Bind(kControlCancel, MakeButton(this, false));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    logic.OnInitDialog(*this);
  }
};

// The connection history.
class QtConnectionHistory : public QtDialogView<QDialog, IZovHistoryView> {
 public:
  QtConnectionHistory(QWidget* parent, DlgEventRecieve& logic) : QtDialogView(parent), logic_(logic) {
    ZovNameWindow(this, QStringLiteral("DlgEventRecieve"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    ZovSetProgramIcon(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 10);
    list_ = Bind(DlgEventRecieve::kControlList, new QListWidget(this));
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(list_);
    auto* ok = Bind(kControlOk, MakeButton(this, true));
    layout->addWidget(ok, 0, Qt::AlignRight);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    // 100 x 70 dialog units at the dialog's font.
    const QFontMetrics metrics = fontMetrics();
    // A dialog unit is a quarter of the average character width across and an eighth of the
    // character height down. The product is formed before the division to keep precision: at 7
    // pixels a character, 7 * 100 / 4 is 175, while dividing first would give 100.
    setMinimumSize(metrics.averageCharWidth() * DlgEventRecieve::kMinWidthUnits / 4,
                   metrics.height() * DlgEventRecieve::kMinHeightUnits / 8);
    // The opening size uses the same units: with characters 7 wide and 16 high it comes to 623 by
    // 384.
    resize(metrics.averageCharWidth() * 356 / 4, metrics.height() * 192 / 8);
    list_->setFocus();
    logic.OnInitDialog(*this);
  }
  // The logic is told while the list still exists, since the child widgets are deleted after this
  // body.
  ~QtConnectionHistory() override { logic_.OnDestroy(); }

  void AddLine(const XpString& line) override { list_->addItem(ZovToQt(line)); }
  std::int32_t GetLineCount() override { return list_->count(); }
  void SetTopIndex(std::int32_t index) override {
    // An index outside the list has no item, and the list then stays where it is.
    if (QListWidgetItem* item = list_->item(index)) list_->scrollToItem(item, QAbstractItemView::PositionAtTop);
  }

 private:
  DlgEventRecieve& logic_;
  QListWidget* list_ = nullptr;
};

// Whatever is not an acceptance becomes IDCANCEL, including a box that was ended because a window
// under it closed.
int DialogAnswer(int code) { return code == QDialog::Accepted ? IDOK : IDCANCEL; }

}  // namespace

// Other threads wake the event loop through an eventfd, a kernel counter that becomes readable
// once it is above zero. The notifier belongs to the thread that creates it, so the queue must be
// made on the user-interface thread for its jobs to run there.
QtUiQueue::QtUiQueue() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(wake_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { RunPending(); });
}

QtUiQueue::~QtUiQueue() {
  // The notifier goes before the descriptor is closed, so it does not watch a number that the
  // system may already have given to something else.
  notifier_.reset();
  if (wake_ >= 0) close(wake_);
}

// May be called from another thread. The job is in the queue before the counter is raised, so the
// wake-up finds it there, and the lock is released before the write.
void QtUiQueue::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(std::move(job));
  }
  const std::uint64_t one = 1;
  if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
    // The counter is full: the loop has wake-ups enough pending.
  }
}

void QtUiQueue::RunPending() {
  std::uint64_t count = 0;
  // One read takes the whole count and sets it to zero: three posts leave 3, and a single pass
  // runs all three jobs. The read has to come before the jobs are taken. A job posted in between
  // is then run now and costs one empty pass later; the other way round, its wake-up could be used
  // up while the job stayed behind.
  if (read(wake_, &count, sizeof count) < 0) {
    // Nothing to reset: another wake-up already took the count.
  }
  // The jobs are moved out and run without the lock, so a job may call Post() without blocking
  // itself. What it posts waits for the next wake-up, which can also come from a modal loop that
  // the job starts.
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard<std::mutex> hold(lock_);
    jobs.swap(jobs_);
  }
  for (std::function<void()>& job : jobs) job();
}

QtTrayDialogs::QtTrayDialogs(IZovTrayCore& core, IZovSettingsWindow* settings, std::function<void()> settingsClosed)
    : core_(core), settings_(settings), settingsClosed_(std::move(settingsClosed)), about_(core) {}

QtTrayDialogs::~QtTrayDialogs() {
  ClosePinCodeDialog();
  DestroyAboutDialog();
  DestroyProgressDialog();
}

bool QtTrayDialogs::CreateProgressDialog() {
  // An existing window is kept, so a repeated call changes nothing.
  if (!progressWindow_) progressWindow_ = std::make_unique<QtProgressDialog>(progress_);
  return true;
}

void QtTrayDialogs::DestroyProgressDialog() {
  // The logic is told first, while the view it was given still exists.
  progress_.OnDestroy();
  progressWindow_.reset();
}

void QtTrayDialogs::PostToProgressDialog(std::uint32_t message, std::int32_t value, const XpString& text) {
  // The text goes along with the progress message alone; other messages get null. The pointer
  // refers to the caller's string, so it holds for the duration of this call.
  progress_.OnMessage(message, value, message == DlgProgress::kMsgProgress ? &text : nullptr);
}

// Makes and centres the window without showing it; ShowAboutDialog() does that and does nothing
// until the window has been made.
bool QtTrayDialogs::CreateAboutDialog() {
  if (!aboutWindow_) {
    aboutWindow_ = std::make_unique<QtAboutDialog>(about_);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect work = screen->availableGeometry();
      aboutWindow_->move(work.center() - aboutWindow_->rect().center());
    }
  }
  return true;
}

void QtTrayDialogs::DestroyAboutDialog() { aboutWindow_.reset(); }

void QtTrayDialogs::ShowAboutDialog() {
  if (!aboutWindow_) return;
  aboutWindow_->show();
  aboutWindow_->raise();
  aboutWindow_->activateWindow();
}

void QtTrayDialogs::ShowPinCodeDialog(const XpString& label, const XpString& pin) {
  // One PIN is shown at a time, so a display still open is closed before its logic is replaced.
  ClosePinCodeDialog();
  pin_ = std::make_unique<CDlgPinCode>(core_, label, pin);
  pinWindow_ = std::make_unique<QtPinCodeDialog>(*pin_);
  // Fills in the texts before the size is adjusted; the centring below then uses the final size.
  pin_->OnInitDialog(*pinWindow_);
  pinWindow_->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    pinWindow_->move(screen->availableGeometry().center() - pinWindow_->rect().center());
  pinWindow_->show();
  // Brought to the front once it is shown.
  ZovForceForegroundWindow(pinWindow_->GetWindow());
}

void QtTrayDialogs::ClosePinCodeDialog() {
  // The order matters: the logic is told while its window exists, and the window is destroyed
  // before the logic it refers to. With no PIN on display nothing happens.
  if (pin_) pin_->OnDestroy();
  pinWindow_.reset();
  pin_.reset();
}

// Centres the box on the primary screen, runs it and turns the result into IDOK or IDCANCEL. The
// box may have been deleted by the time the run returns, so it is not touched after that.
int QtTrayDialogs::RunModal(QDialog* dialog) {
  // Remembered for the length of the run so that ActivateProgramWindow() can bring the box to the
  // front.
  modal_ = dialog;
  dialog->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    dialog->move(screen->availableGeometry().center() - dialog->rect().center());
  const int answer = DialogAnswer(ZovExecModalBox(dialog));
  modal_ = nullptr;
  return answer;
}

int QtTrayDialogs::RunConnectionGuide() {
  // Declared before the dialog, so that it is destroyed after the dialog that holds a reference to
  // it.
  DlgConnectTarq logic(core_);
  QtModalBox<QtConnectionGuide> dialog(logic);
  return RunModal(dialog.Get());
}

int QtTrayDialogs::RunWirelessIntroduction() {
  CDlgWirelessIntroduction logic(core_);
  QtModalBox<QtWirelessIntroduction> dialog(logic);
  return RunModal(dialog.Get());
}

bool QtTrayDialogs::HasSettingsWindow() { return settings_ && settings_->HasWindow(); }

void QtTrayDialogs::ShowSettings(std::int32_t page) {
  if (settings_) {
    settings_->Show(page);
    return;
  }
  // With no settings window the request is logged and reported as closed straight away, so whoever
  // waits for the closing is still called.
  XpTempLog::Printf(u"Tray: settings page %d", page);
  if (settingsClosed_) settingsClosed_();
}

void QtTrayDialogs::ActivateSettings() {
  if (settings_) settings_->Activate();
}

void QtTrayDialogs::RefreshSettings() {
  if (settings_) settings_->Refresh();
}

void QtTrayDialogs::ActivateProgramWindow() {
  // Outside a modal run there is nothing to bring forward.
  if (!modal_) return;
  modal_->raise();
  modal_->activateWindow();
}

// These three answer null while their window does not exist, and the windows remain owned by this
// object.
QWidget* QtTrayDialogs::GetProgressWindow() { return progressWindow_.get(); }
QWidget* QtTrayDialogs::GetAboutWindow() { return aboutWindow_.get(); }
QWidget* QtTrayDialogs::GetPinCodeWindow() { return pinWindow_.get(); }

// Runs apart from RunModal(): the box is not centred here and does not become the one
// ActivateProgramWindow() raises. The parent places it over that window, whose closing then ends
// the box first.
int ZovRunQtConnectionHistory(QWidget* parent, IZovTrayCore& core, IZovUiQueue& queue) {
  DlgEventRecieve logic(core, queue);
  QtModalBox<QtConnectionHistory> dialog(parent, logic);
  return DialogAnswer(dialog.Exec());
}
