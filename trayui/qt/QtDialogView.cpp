/*
 * Carries text, names and the program icon from the toolkit-free dialogs to Qt's widgets, and text
 * back.
 */
#include "QtDialogView.h"

#include "QtTrayIconHost.h"

QString ZovToQt(const XpString& text) {
  QString result = QString::fromUtf16(text.View().data(), static_cast<qsizetype>(text.GetLength()));
  return result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Line feeds stay as they are, so text that came through ZovToQt does not get its CR LF line ends
// back.
XpString ZovFromQt(const QString& text) {
  return XpString(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
}

QString ZovControlName(std::int32_t control) { return QStringLiteral("control%1").arg(control); }

void ZovNameWindow(QWidget* window, const QString& name) {
  window->setObjectName(name);
  window->setWindowRole(name);
}

void ZovSetProgramIcon(QWidget* window) { window->setWindowIcon(ZovTrayIconImage(1)); }
