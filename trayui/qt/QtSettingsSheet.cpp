/*
 * Shows the settings sheet and carries out what its logic, CPropSheetSettings, asks of a window.
 * The logic creates, selects, refreshes and destroys through the private view methods, and the
 * window's buttons, close box and Escape come back to it as actions. An action waits while modal
 * boxes stand over the window. A closed window may outlive its closing until those boxes return,
 * so it moves to a waiting list and the members that point into it are cleared.
 */
#include "QtSettingsSheet.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "QtModalBox.h"
#include "QtSettingsPages.h"
#include "QtTrayIconHost.h"
#include "ZovConfiguration.h"
#include "ZovQtText.h"
#include "ZovSystemFolderFacts.h"
#include "ZovTrayStrings.h"

namespace {

// How often the enable states follow the application's state while the window is open.
constexpr int kIdleUpdateMs = 500;

// The window: its close box and Escape are the sheet's Cancel.
class SheetWindow : public QDialog {
 public:
  explicit SheetWindow(std::function<void(QtSettingsSheet::SheetAction)> act) : act_(std::move(act)) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    // The event is refused so that Qt does not hide the window itself; the logic decides whether
    // it goes.
    event->ignore();
    act_(&CPropSheetSettings::OnCloseBox);
  }
  // QDialog's own reject() is not called, so Escape leaves the window up until the logic has it
  // destroyed.
  void reject() override { act_(&CPropSheetSettings::OnCancel); }

 private:
  std::function<void(QtSettingsSheet::SheetAction)> act_;
};

}  // namespace

QPixmap ZovSettingsBannerImage() {
  QPixmap banner(QStringLiteral(":/trayui/banner178.png"));
  return banner;
}

QtSettingsSheet::QtSettingsSheet(IZovTrayCore& core, PageFactory makeNetworkPage, IZovSettingsPage* networkPage,
                                 HistoryRunner showHistory, IZovFolderFacts* facts)
    : core_(core), makeNetworkPage_(std::move(makeNetworkPage)) {
  // With no facts given, the system's own are made here. They are declared before sheet_, so they
  // are destroyed after the logic that refers to them.
  if (!facts) {
    systemFacts_ = std::make_unique<ZovSystemFolderFacts>();
    facts = systemFacts_.get();
  }
  auto history = [runner = std::move(showHistory)](ZovWindow parent) {
    if (runner) runner(static_cast<QWidget*>(parent));
  };
  sheet_ = std::make_unique<CPropSheetSettings>(core, *facts, networkPage, history);
  sheet_->SetView(this);
}

QtSettingsSheet::~QtSettingsSheet() {
  // The view is withdrawn first so that the logic does not call into a sheet being torn down. The
  // windows go while sheet_ still exists, because the page widgets detach from its pages in their
  // destructors.
  sheet_->SetView(nullptr);
  delete window_.data();
  for (const QPointer<QDialog>& closing : closingWindows_) delete closing.data();
}

void QtSettingsSheet::CreateSheetWindow(std::int32_t page) {
  auto* window = new SheetWindow([this](SheetAction action) { ActWhenBoxesEnd(action); });
  window_ = window;
  window->setObjectName(QStringLiteral("settingsSheet"));
  window->setWindowRole(QStringLiteral("CPropSheetSettings"));
  window->setWindowTitle(ZovToQString(sheet_->Caption()));
  window->setWindowIcon(ZovTrayIconImage(1));
  auto* layout = new QVBoxLayout(window);
  tabs_ = new QTabWidget(window);
  tabs_->setObjectName(QStringLiteral("pages"));
  for (int index = 0; index < kZovSettingsPageCount; ++index) {
    // Tabs start as empty containers; EnsurePage() puts the content in when a tab is first shown.
    containers_[index] = new QWidget(tabs_);
    auto* pageLayout = new QVBoxLayout(containers_[index]);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    tabs_->addTab(containers_[index], ZovToQString(sheet_->GetPage(index).Title()));
  }
  tabs_->setMinimumSize(560, 440);
  layout->addWidget(tabs_, 1);

  auto* buttons = new QHBoxLayout;
  auto* banner = new QPushButton(window);
  banner->setObjectName(QStringLiteral("banner"));
  banner->setFlat(true);
  const QPixmap image = ZovSettingsBannerImage();
  banner->setIcon(QIcon(image));
  banner->setIconSize(image.size());
  banner->setFixedSize(image.size() + QSize(4, 4));
  banner->setCursor(Qt::PointingHandCursor);
  banner->setFocusPolicy(Qt::NoFocus);
  connect(banner, &QPushButton::clicked, this, &QtSettingsSheet::OpenManual);
  buttons->addWidget(banner);
  buttons->addStretch(1);
  auto* ok = new QPushButton(ZovToQString(ZovLoadString(IDS_BUTTON_OK)), window);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(ZovToQString(ZovLoadString(IDS_BUTTON_CANCEL)), window);
  cancel->setObjectName(QStringLiteral("cancel"));
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, [this] { ActWhenBoxesEnd(&CPropSheetSettings::OnOK); });
  connect(cancel, &QPushButton::clicked, this, [this] { ActWhenBoxesEnd(&CPropSheetSettings::OnCancel); });

  tabs_->setCurrentIndex(page);
  // Called by hand because currentChanged is connected only on the next line, so the first page
  // would otherwise stay empty.
  EnsurePage(page);
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { EnsurePage(index); });
  idleUpdate_ = new QTimer(window);
  connect(idleUpdate_, &QTimer::timeout, this, [this] { UpdateEnableStates(); });
  idleUpdate_->start(kIdleUpdateMs);

  window->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Centres by subtracting half the size: in an area 1920 wide starting at 0, the centre is 959,
    // so a window 600 wide starts at 659.
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
  }
  window->show();
}

// Fills a tab once per window; the logic keeps which pages have been shown. An index outside the
// pages is ignored, such as the -1 that a tab widget reports when it has no current tab.
void QtSettingsSheet::EnsurePage(int index) {
  if (index < 0 || index >= kZovSettingsPageCount || !window_ || sheet_->IsPageShown(index)) return;
  QWidget* container = containers_[index];
  QWidget* content = nullptr;
  switch (index) {
    case kZovPageFolders: content = folderWidget_ = new QtFolderPageWidget(sheet_->GetFolderPage(), container); break;
    case kZovPageOther: content = otherWidget_ = new QtOtherPageWidget(sheet_->GetOtherPage(), container); break;
    // Without a factory the network tab gets an empty widget.
    default: content = makeNetworkPage_ ? makeNetworkPage_(container) : new QWidget(container); break;
  }
  if (content) container->layout()->addWidget(content);
  sheet_->OnPageShown(index);
}

// Acts at once when no box is open. Otherwise the boxes are ended, their callers run on, and the
// action follows from the event loop.
void QtSettingsSheet::ActWhenBoxesEnd(SheetAction action) {
  if (!ZovHasBoxesOver(window_)) {
    (sheet_.get()->*action)();
    return;
  }
  // A screen reader reaches the window's buttons past a modal box: the box is answered as closed
  // and its caller goes on first, then the button acts on the window it was pressed in. A caller
  // that is OK must know before it goes on that the user cancelled.
  if (action != &CPropSheetSettings::OnOK) sheet_->OnCancelAsked();
  ZovEndBoxesOver(window_, [this, window = window_, action] {
    // The callback comes before the last box's caller goes on, so the action is queued to let that
    // caller finish first.
    QMetaObject::invokeMethod(
        this,
        [this, window, action] {
          // The caller may have closed the window meanwhile, or a new one may have been opened.
          // The press is then dropped, so it cannot act on a window it was not made in.
          if (window && window == window_) (sheet_.get()->*action)();
        },
        Qt::QueuedConnection);
  });
}

void QtSettingsSheet::DestroySheetWindow() {
  if (!window_) return;
  // Stopped here because the timer belongs to the window, which may live on until its boxes
  // return.
  idleUpdate_->stop();
  // Deleted once the boxes over it have returned and the event that closed it is done; at the
  // latest with the sheet.
  ZovCloseWindowAfterBoxes(window_);
  // Forgets windows that have been deleted since the last close, so the list does not grow with
  // each opening.
  std::erase_if(closingWindows_, [](const QPointer<QDialog>& closing) { return closing.isNull(); });
  closingWindows_.emplace_back(window_);
  window_ = nullptr;
  tabs_ = nullptr;
  idleUpdate_ = nullptr;
  containers_.fill(nullptr);
  folderWidget_ = nullptr;
  otherWidget_ = nullptr;
}

void QtSettingsSheet::SelectPage(std::int32_t page) {
  if (tabs_) tabs_->setCurrentIndex(page);
  // setCurrentIndex() signals nothing when the tab is already current, so the page is also ensured
  // here.
  EnsurePage(page);
}

void QtSettingsSheet::ActivateSheetWindow() {
  if (!window_) return;
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

void QtSettingsSheet::RefreshPages() {
  if (folderWidget_) folderWidget_->Update();
  if (otherWidget_) otherWidget_->Update();
}

// Runs on the timer and leaves the folder page's texts alone: a full Update() would refill the
// notice and lose a selection the user is making there.
void QtSettingsSheet::UpdateEnableStates() {
  if (folderWidget_) folderWidget_->UpdateEnableStates();
  if (otherWidget_) otherWidget_->Update();
}

void QtSettingsSheet::PostClose(std::function<void()> closed) {
  // Queued, so it runs after the current event; it is discarded if this object is destroyed first.
  QMetaObject::invokeMethod(this, std::move(closed), Qt::QueuedConnection);
}

void QtSettingsSheet::OpenManual() {
  QDesktopServices::openUrl(QUrl(ZovToQString(core_.GetConfiguration().GetManualUrl())));
}
