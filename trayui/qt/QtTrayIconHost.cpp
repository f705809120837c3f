#include "QtTrayIconHost.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QFont>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSessionManager>
#include <QTimer>

#include "ZovTrayIcon.h"

namespace {

QString ToQt(const XpString& text) {
  return QString::fromUtf16(text.View().data(), static_cast<qsizetype>(text.GetLength()));
}

constexpr int kIconSize = 64;
constexpr std::int32_t kFirstFrameIcon = 502;

}  // namespace

QIcon ZovTrayIconImage(std::int32_t iconId) {
  QPixmap pixmap(kIconSize, kIconSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x2B, 0x4C, 0x7E));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(4, 4, kIconSize - 8, kIconSize - 8, 12, 12);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(36);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("Q"));
  // A frame of the connected animation: a dot walking round the edge.
  if (iconId >= kFirstFrameIcon && iconId < kFirstFrameIcon + 7) {
    painter.translate(kIconSize / 2.0, kIconSize / 2.0);
    painter.rotate(45.0 * (iconId - kFirstFrameIcon + 1));
    painter.setBrush(QColor(0x7F, 0xD1, 0x5A));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(0, -kIconSize / 2.0 + 9), 6, 6);
  }
  painter.end();
  return QIcon(pixmap);
}

QtTrayIconHost::QtTrayIconHost(IZovTrayDialogs& dialogs) : dialogs_(dialogs) {
  tray_ = std::make_unique<QSystemTrayIcon>();
  connect(tray_.get(), &QSystemTrayIcon::activated, this, &QtTrayIconHost::OnActivated);
  watcher_ = std::make_unique<QDBusServiceWatcher>(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                   QDBusConnection::sessionBus(),
                                                   QDBusServiceWatcher::WatchForRegistration);
  connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this,
          [this] { Post(TrayMsgTaskbarCreated, 0); });
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(gui, &QGuiApplication::commitDataRequest, this, &QtTrayIconHost::OnCommitData, Qt::DirectConnection);
  }
}

QtTrayIconHost::~QtTrayIconHost() {
  for (auto& [id, timer] : timers_) delete timer;
}

void QtTrayIconHost::Attach(ZovAbstractTrayIcon* icon) {
  icon_ = icon;
  if (icon_) icon_->GetWindow()->SetWakeUp([this] { QMetaObject::invokeMethod(this, "Pump", Qt::QueuedConnection); });
}

void QtTrayIconHost::Post(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam) {
  if (icon_) icon_->PostMessage(message, wParam, lParam);
}

void QtTrayIconHost::Pump() {
  if (!icon_) return;
  XpDeviceWindow& window = *icon_->GetWindow();
  window.DispatchPending();
  if (window.IsQuitPosted()) QCoreApplication::exit(0);
}

int QtTrayIconHost::RunMessageLoop(ZovTrayIcon& icon) {
  if (icon_ != &icon) Attach(&icon);
  Pump();
  const int code = QCoreApplication::exec();
  // Takes the quit message, so that a later loop starts clean.
  XpDeviceMessage quit;
  icon.GetWindow()->PeekMessage(quit);
  return code;
}

bool QtTrayIconHost::AddIcon(std::int32_t iconId, const XpString& tooltip) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  tray_->setIcon(ZovTrayIconImage(iconId));
  tray_->setToolTip(ToQt(tooltip));
  tray_->show();
  return true;
}

bool QtTrayIconHost::ModifyIcon(std::int32_t iconId) {
  tray_->setIcon(ZovTrayIconImage(iconId));
  return tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

bool QtTrayIconHost::SetTooltip(const XpString& tooltip) {
  tray_->setToolTip(ToQt(tooltip));
  return tray_->isVisible();
}

void QtTrayIconHost::DeleteIcon() { tray_->hide(); }

void QtTrayIconHost::SetMenu(const ZovTrayMenu& menu) {
  auto built = std::make_unique<QMenu>();
  for (const ZovTrayMenuItem& item : menu.items) {
    // A separator between each two items.
    if (!built->isEmpty()) built->addSeparator();
    QAction* action = built->addAction(ToQt(item.text));
    action->setData(static_cast<uint>(item.command));
    action->setEnabled(item.enabled);
    const std::uint32_t command = item.command;
    connect(action, &QAction::triggered, this, [this, command] { Post(WM_COMMAND, command); });
  }
  connect(built.get(), &QMenu::aboutToShow, this, &QtTrayIconHost::OnMenuAboutToShow);
  tray_->setContextMenu(built.get());
  menu_ = std::move(built);
}

void QtTrayIconHost::OnMenuAboutToShow() {
  if (!icon_ || !menu_) return;
  auto filled = std::make_shared<ZovTrayMenu>();
  icon_->SendMessage(TrayMsgMenuOpening, 0, 0, filled);
  for (QAction* action : menu_->actions()) {
    if (action->isSeparator()) continue;
    const std::uint32_t command = action->data().toUInt();
    const ZovTrayMenuItem* item = filled->Find(command);
    action->setEnabled(item && item->enabled);
    if (item) {
      QFont font = action->font();
      font.setBold(item->isDefault);
      action->setFont(font);
    }
  }
}

void QtTrayIconHost::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger: Post(TrayCallbackMessage, 0, NIN_SELECT); break;
    case QSystemTrayIcon::DoubleClick: Post(TrayCallbackMessage, 0, WM_LBUTTONDBLCLK); break;
    case QSystemTrayIcon::MiddleClick: Post(TrayCallbackMessage, 0, WM_RBUTTONDBLCLK); break;
    default: break;
  }
}

void QtTrayIconHost::OnCommitData(QSessionManager& manager) {
  if (!icon_) return;
  if (icon_->SendMessage(WM_QUERYENDSESSION) == 0 && manager.allowsInteraction()) manager.cancel();
}

void QtTrayIconHost::SetTimer(std::uint32_t id, std::uint32_t milliseconds) {
  QTimer*& timer = timers_[id];
  if (!timer) {
    timer = new QTimer;
    connect(timer, &QTimer::timeout, this, [this, id] { Post(WM_TIMER, id); });
  }
  timer->start(static_cast<int>(milliseconds));
}

void QtTrayIconHost::KillTimer(std::uint32_t id) {
  const auto found = timers_.find(id);
  if (found != timers_.end()) found->second->stop();
}
