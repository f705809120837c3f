#include "QtTrayIconHost.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFont>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSessionManager>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "XpThread.h"
#include "ZovTrayIcon.h"

namespace {

QString ToQt(const XpString& text) {
  return QString::fromUtf16(text.View().data(), static_cast<qsizetype>(text.GetLength()));
}

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
// A notification area answers at once; a question left without answer counts as "no host".
constexpr int kBusCallMs = 1000;

// The X screen of the display we were started on (":N.S").
int ScreenNumber() {
  const char* display = std::getenv("DISPLAY");
  const char* dot = display ? std::strrchr(display, '.') : nullptr;
  const char* colon = display ? std::strrchr(display, ':') : nullptr;
  return dot && colon && dot > colon ? std::atoi(dot + 1) : 0;
}

// Qt's connection to the X server; null when the program does not run on X.
xcb_connection_t* XConnection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// XCB_ATOM_NONE when it cannot be had.
xcb_atom_t InternAtom(xcb_connection_t* connection, const QByteArray& name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.constData()), nullptr);
  xcb_atom_t atom = XCB_ATOM_NONE;
  if (reply) atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

// The host a connection made in the background reports to, while it lives.
struct QtTrayIconHost::BusReport {
  std::mutex lock;
  QtTrayIconHost* host = nullptr;
};

QtTrayIconHost::QtTrayIconHost(IZovTrayDialogs& dialogs)
    : dialogs_(dialogs), busReport_(std::make_shared<BusReport>()) {
  busReport_->host = this;
  // Qt listens to the root window's structure events, which is where the announcement comes.
  if (xcb_connection_t* connection = XConnection()) {
    managerAtom_ = InternAtom(connection, "MANAGER");
    traySelectionAtom_ = InternAtom(connection, "_NET_SYSTEM_TRAY_S" + QByteArray::number(ScreenNumber()));
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  hostPresent_ = IsNotificationAreaPresent();
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(gui, &QGuiApplication::commitDataRequest, this, &QtTrayIconHost::OnCommitData, Qt::DirectConnection);
  }
  if (QCoreApplication* application = QCoreApplication::instance()) application->installEventFilter(this);
}

void QtTrayIconHost::ConnectToSessionBus() {
  if (busConnecting_) return;
  busConnecting_ = true;
  // Qt waits, without limit, until the connection is set up: a bus that does not answer keeps
  // this thread instead of the user-interface thread. It may outlive the host.
  std::thread([report = busReport_] {
    XpSetCurrentThreadName("bus-connect");
    const bool connected = QDBusConnection::sessionBus().isConnected();
    std::lock_guard<std::mutex> hold(report->lock);
    if (connected && report->host)
      QMetaObject::invokeMethod(report->host, "OnSessionBusConnected", Qt::QueuedConnection);
  }).detach();
}

void QtTrayIconHost::OnSessionBusConnected() {
  if (busConnected_) return;
  busConnected_ = true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  watcher_ = std::make_unique<QDBusServiceWatcher>(
      kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
  connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, &QtTrayIconHost::QueryStatusNotifierHost);
  connect(watcher_.get(), &QDBusServiceWatcher::serviceUnregistered, this, [this] {
    ++hostQuery_;
    statusNotifierHost_ = false;
    CheckNotificationArea();
  });
  // Without a sender: Qt would ask the bus, and wait, for the watcher's owner.
  bus.connect(QString(), kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
              SLOT(OnStatusNotifierHostRegistered()));
  bus.connect(QString(), kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostUnregistered"), this,
              SLOT(QueryStatusNotifierHost()));
  QueryStatusNotifierHost();
}

void QtTrayIconHost::QueryStatusNotifierHost() {
  const std::uint64_t query = ++hostQuery_;
  if (!busConnected_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage get = QDBusMessage::createMethodCall(
      kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(get, kBusCallMs), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this, query](QDBusPendingCallWatcher* answered) {
    answered->deleteLater();
    if (query != hostQuery_) return;
    const QDBusPendingReply<QDBusVariant> reply = *answered;
    statusNotifierHost_ = reply.isValid() && reply.value().variant().toBool();
    CheckNotificationArea();
  });
}

void QtTrayIconHost::OnStatusNotifierHostRegistered() {
  ++hostQuery_;
  statusNotifierHost_ = true;
  CheckNotificationArea();
}

bool QtTrayIconHost::eventFilter(QObject* object, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type == QEvent::Show || type == QEvent::Hide) && !menuCheckPending_) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->isWindow()) {
      // Looked at once the event is done, when the sheet knows whether it still has its window.
      menuCheckPending_ = true;
      QTimer::singleShot(0, this, [this] {
        menuCheckPending_ = false;
        UpdateMenuPresence();
      });
    }
  }
  return QObject::eventFilter(object, event);
}

QMenu* QtTrayIconHost::WantedMenu() {
  // A message box leaves the menu as it is; the sheet and the tray's modal dialogs take it away.
  QWidget* modal = QApplication::activeModalWidget();
  if (dialogs_.HasSettingsWindow() || (modal && !qobject_cast<QMessageBox*>(modal))) return nullptr;
  return menu_.get();
}

void QtTrayIconHost::UpdateMenuPresence() {
  if (!tray_) return;
  QMenu* wanted = WantedMenu();
  if (tray_->contextMenu() == wanted) return;
  if (wanted) {
    tray_->setContextMenu(wanted);
    return;
  }
  // Qt cannot take a menu back from an icon: the icon is made anew without one.
  const bool visible = tray_->isVisible();
  tray_.reset();
  if (visible) Tray().show();
}

bool QtTrayIconHost::IsNotificationAreaPresent() const {
  return statusNotifierHost_ || EmbeddingAreaOwner() != XCB_NONE;
}

std::uint32_t QtTrayIconHost::EmbeddingAreaOwner() const {
  xcb_connection_t* connection = XConnection();
  if (!connection || traySelectionAtom_ == XCB_ATOM_NONE) return XCB_NONE;
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, traySelectionAtom_), nullptr);
  const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
  std::free(reply);
  return owner;
}

bool QtTrayIconHost::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (managerAtom_ == XCB_ATOM_NONE || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
  const auto* announcement = static_cast<const xcb_client_message_event_t*>(message);
  if (announcement->type != managerAtom_ || announcement->format != 32 ||
      announcement->data.data32[1] != traySelectionAtom_)
    return false;
  // A notification area that embeds icons has started, first or again: whatever was there before
  // knows no icon. A StatusNotifierItem is not served by it, and keeps its place. An area the icon
  // was added to before its announcement came has it already (a new area may reuse the window
  // number of one that ended, so only the announcement awaited counts).
  if (iconKind_ != IconKind::kStatusNotifierItem) {
    const std::uint32_t owner = announcement->data.data32[2];
    if (owner == XCB_NONE || owner != unannouncedOwner_) {
      hostPresent_ = false;
      announcementPending_ = true;
    }
    unannouncedOwner_ = XCB_NONE;
  }
  QMetaObject::invokeMethod(this, &QtTrayIconHost::CheckNotificationArea, Qt::QueuedConnection);
  return false;
}

void QtTrayIconHost::CheckNotificationArea() {
  const std::uint32_t owner = EmbeddingAreaOwner();
  const bool present = statusNotifierHost_ || owner != XCB_NONE;
  if (present && !hostPresent_) {
    unannouncedOwner_ = announcementPending_ ? XCB_NONE : owner;
    Post(TrayMsgTaskbarCreated, 0);
  }
  announcementPending_ = false;
  hostPresent_ = present;
}

QSystemTrayIcon& QtTrayIconHost::Tray() {
  if (!tray_) {
    if (iconKind_ == IconKind::kNotMade)
      iconKind_ = statusNotifierHost_ ? IconKind::kStatusNotifierItem : IconKind::kXEmbed;
    tray_ = std::make_unique<QSystemTrayIcon>();
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &QtTrayIconHost::OnActivated);
    tray_->setIcon(ZovTrayIconImage(iconId_));
    tray_->setToolTip(tooltip_);
    if (QMenu* menu = WantedMenu()) tray_->setContextMenu(menu);
  }
  return *tray_;
}

QtTrayIconHost::~QtTrayIconHost() {
  if (QCoreApplication* application = QCoreApplication::instance()) application->removeNativeEventFilter(this);
  {
    std::lock_guard<std::mutex> hold(busReport_->lock);
    busReport_->host = nullptr;
  }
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
  ConnectToSessionBus();
  Pump();
  const int code = QCoreApplication::exec();
  // Takes the quit message, so that a later loop starts clean.
  XpDeviceMessage quit;
  icon.GetWindow()->PeekMessage(quit);
  return code;
}

bool QtTrayIconHost::AddIcon(std::int32_t iconId, const XpString& tooltip) {
  // Only the instance that shows an icon listens to the bus.
  ConnectToSessionBus();
  iconId_ = iconId;
  tooltip_ = ToQt(tooltip);
  // Qt is asked only once a notification area exists (see the class). Its own availability test
  // would ask the bus again, and wait for the answer.
  if (!IsNotificationAreaPresent()) return false;
  QSystemTrayIcon& tray = Tray();
  tray.setIcon(ZovTrayIconImage(iconId));
  tray.setToolTip(tooltip_);
  // A new notification area knows nothing of an icon shown before.
  if (tray.isVisible()) tray.hide();
  tray.show();
  UpdateAnimationTimer();
  return true;
}

bool QtTrayIconHost::ModifyIcon(std::int32_t iconId) {
  iconId_ = iconId;
  if (!tray_) return false;
  tray_->setIcon(ZovTrayIconImage(iconId));
  return tray_->isVisible() && IsNotificationAreaPresent();
}

bool QtTrayIconHost::SetTooltip(const XpString& tooltip) {
  tooltip_ = ToQt(tooltip);
  if (!tray_) return false;
  tray_->setToolTip(tooltip_);
  return tray_->isVisible();
}

void QtTrayIconHost::DeleteIcon() {
  if (tray_) tray_->hide();
  UpdateAnimationTimer();
}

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
  // The old menu is deleted only once the icon has let it go: Qt's StatusNotifierItem keeps a
  // pointer of its own to the menu it was given.
  const std::unique_ptr<QMenu> old = std::exchange(menu_, std::move(built));
  UpdateMenuPresence();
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
    // Only while the icon has no menu.
    case QSystemTrayIcon::Context: Post(TrayCallbackMessage, 0, WM_CONTEXTMENU); break;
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
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, id] { Post(WM_TIMER, id); });
  }
  timer->setInterval(static_cast<int>(milliseconds));
  // Other timers leave the animation's wait as it is.
  if (id != kTrayAnimationTimer) {
    timer->start();
    return;
  }
  // The animation is for the eye: with no icon on show its next frame waits until one is.
  animationWaits_ = !IsIconOnShow();
  if (animationWaits_) timer->stop();
  else timer->start();
}

void QtTrayIconHost::KillTimer(std::uint32_t id) {
  if (id == kTrayAnimationTimer) animationWaits_ = false;
  const auto found = timers_.find(id);
  if (found != timers_.end()) found->second->stop();
}

bool QtTrayIconHost::IsIconOnShow() const { return tray_ && tray_->isVisible(); }

void QtTrayIconHost::UpdateAnimationTimer() {
  const auto found = timers_.find(kTrayAnimationTimer);
  if (found == timers_.end()) return;
  QTimer& timer = *found->second;
  if (animationWaits_ && IsIconOnShow()) {
    animationWaits_ = false;
    timer.start();
  } else if (timer.isActive() && !IsIconOnShow()) {
    animationWaits_ = true;
    timer.stop();
  }
}
