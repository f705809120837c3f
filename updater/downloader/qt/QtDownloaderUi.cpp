/*
 * Shows the downloader's message box requests with QMessageBox and keeps the machine awake through
 * a logind inhibitor. A request's button ids are mapped to Qt buttons, and the clicked button is
 * mapped back to its id for the caller. The keep-awake lock lasts from Acquire until Release or
 * destruction.
 */
#include "QtDownloaderUi.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <map>

#include "Logind.h"

namespace {

QString ToQt(const std::u16string& text) {
  QString result = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  return result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

QMessageBox::ButtonRole RoleOf(int id) {
  switch (id) {
    case IDYES:
    case IDOK: return QMessageBox::AcceptRole;
    case IDRETRY: return QMessageBox::AcceptRole;
    case IDNO: return QMessageBox::RejectRole;
    default: return QMessageBox::RejectRole;
  }
}

}  // namespace

int QtDownloaderUi::ShowMessageBox(const DownloaderMessageBoxRequest& request) {
  QMessageBox box(static_cast<QWidget*>(request.owner));
  box.setWindowTitle(ToQt(request.caption));
  box.setText(ToQt(request.text));
  // The mask isolates the icon bits of the style; other icon styles leave the box without an icon.
  if ((request.style & 0xF0) == MB_ICONEXCLAMATION) box.setIcon(QMessageBox::Warning);
  // With custom buttons the result of exec() is not one of our ids, so the answer is looked up by
  // button.
  std::map<QAbstractButton*, int> ids;
  QAbstractButton* closing = nullptr;
  for (const auto& [id, caption] : request.buttons) {
    QPushButton* button = box.addButton(ToQt(caption), RoleOf(id));
    ids[button] = id;
    // Closing the box answers with its Cancel, No or only button.
    if (id == IDCANCEL || id == IDNO || request.buttons.size() == 1) closing = button;
  }
  if (closing) box.setEscapeButton(closing);
  box.exec();
  const auto found = ids.find(box.clickedButton());
  if (found != ids.end()) return found->second;
  // Reached when the box closed without a known button being clicked.
  return closing ? ids[closing] : IDCANCEL;
}

struct LogindKeepAwake::Lock {
  std::unique_ptr<qln::logind::Inhibitor> inhibitor;
};

LogindKeepAwake::LogindKeepAwake() : m_lock(new Lock) {}
LogindKeepAwake::~LogindKeepAwake() { delete m_lock; }

bool LogindKeepAwake::Acquire() {
  // A repeated Acquire takes the new inhibitor before the assignment drops the old one.
  m_lock->inhibitor = qln::logind::Inhibitor::Take("sleep:idle", "Quillon Downloader", "Downloading Quillon", "block");
  return m_lock->inhibitor != nullptr;
}

void LogindKeepAwake::Release() { m_lock->inhibitor.reset(); }
