#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QSystemTrayIcon>
#include <cstdint>
#include <map>
#include <memory>

#include "ZovAbstractTrayIcon.h"
#include "ZovProgramIcon.h"
#include "ZovTrayApplication.h"

class QDBusServiceWatcher;
class QMenu;
class QSessionManager;
class QTimer;

// The notification area through QSystemTrayIcon (a StatusNotifierItem, else XEmbed) and the
// Qt event loop that pumps the hidden window. A notification area appearing at any time of the run
// (a StatusNotifierWatcher with a host on the session bus, a new owner of the XEmbed manager
// selection, which announces itself to every client of the display with a MANAGER message) stands
// for "TaskbarCreated"; the session manager's commit-data request for
// WM_QUERYENDSESSION. The QSystemTrayIcon is made only once a notification area exists: Qt picks
// its kind of icon for the whole run when the first one is made. What the session bus says is kept
// from its signals and asynchronous answers: a bus that stops answering never holds the
// user-interface thread.
class QtTrayIconHost : public QObject,
                       public QAbstractNativeEventFilter,
                       public IZovNotifyIconHost,
                       public IZovTrayRunHost {
  Q_OBJECT

 public:
  // dialogs: not owned.
  explicit QtTrayIconHost(IZovTrayDialogs& dialogs);
  ~QtTrayIconHost() override;

  bool AddIcon(std::int32_t iconId, const XpString& tooltip) override;
  bool ModifyIcon(std::int32_t iconId) override;
  bool SetTooltip(const XpString& tooltip) override;
  void DeleteIcon() override;
  void SetMenu(const ZovTrayMenu& menu) override;
  void SetTimer(std::uint32_t id, std::uint32_t milliseconds) override;
  void KillTimer(std::uint32_t id) override;

  IZovNotifyIconHost& GetIconHost() override { return *this; }
  IZovTrayDialogs& GetDialogs() override { return dialogs_; }
  int RunMessageLoop(ZovTrayIcon& icon) override;

  // Binds the icon whose window the host posts to (before its icon is shown).
  void Attach(ZovAbstractTrayIcon* icon);

  // Whether a notification area can take an icon now, as last heard from the bus and the X server.
  bool IsNotificationAreaPresent() const;

 protected:
  // Windows coming and going: while the settings sheet or a modal dialog is open the icon has no
  // menu, so that a right click only brings that window to the front.
  bool eventFilter(QObject* object, QEvent* event) override;
  // The X server's events: an XEmbed notification area that starts announces itself.
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private slots:
  void Pump();
  void CheckNotificationArea();
  // Asks the StatusNotifierWatcher, without waiting for the answer, whether a host is registered.
  void QueryStatusNotifierHost();
  void OnStatusNotifierHostRegistered();
  // The session bus answered the connection made in the background.
  void OnSessionBusConnected();

 private:
  void Post(std::uint32_t message, std::uint32_t wParam, std::intptr_t lParam = 0);
  void OnActivated(QSystemTrayIcon::ActivationReason reason);
  void OnMenuAboutToShow();
  void OnCommitData(QSessionManager& manager);
  // Creates the QSystemTrayIcon with what it should show.
  QSystemTrayIcon& Tray();
  // The menu the icon should offer now: none while the sheet or a modal dialog is open.
  QMenu* WantedMenu();
  void UpdateMenuPresence();
  // Connects to the session bus on a thread of its own, once; the bus is listened to when it answers.
  void ConnectToSessionBus();
  bool IsIconOnShow() const;
  // The window holding the XEmbed manager selection of our screen now; XCB_NONE without one.
  std::uint32_t EmbeddingAreaOwner() const;
  // The animation's timer runs only while the icon is on show; a frame that came due meanwhile
  // waits for it.
  void UpdateAnimationTimer();
  struct BusReport;

  IZovTrayDialogs& dialogs_;
  ZovAbstractTrayIcon* icon_ = nullptr;
  // Outlives the icon, which may keep a pointer to it.
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  // The atoms of the XEmbed manager's announcement and of its selection on our screen; 0 without X.
  std::uint32_t managerAtom_ = 0;
  std::uint32_t traySelectionAtom_ = 0;
  std::shared_ptr<BusReport> busReport_;
  bool busConnecting_ = false;
  bool busConnected_ = false;
  bool hostPresent_ = false;
  // The XEmbed area the icon was added to before its announcement was heard (0: none); whether an
  // announcement asked for the look that is due.
  std::uint32_t unannouncedOwner_ = 0;
  bool announcementPending_ = false;
  // A StatusNotifierWatcher with a host, as last heard; answers to older questions are dropped.
  bool statusNotifierHost_ = false;
  std::uint64_t hostQuery_ = 0;
  // The kind of notification area that serves Qt's icon, as last heard when Qt's first icon was
  // made: Qt asks for a StatusNotifierHost then and keeps that kind for the run.
  enum class IconKind { kNotMade, kStatusNotifierItem, kXEmbed };
  IconKind iconKind_ = IconKind::kNotMade;
  bool menuCheckPending_ = false;
  std::int32_t iconId_ = kTrayIdleIcon;
  QString tooltip_;
  // Owned by the host (its children).
  std::map<std::uint32_t, QTimer*> timers_;
  bool animationWaits_ = false;
};
