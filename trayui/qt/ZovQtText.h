#pragma once

#include <QString>
#include <string_view>

#include "XpString.h"

// Text between our UTF-16 strings and Qt's; line breaks of the string tables become Qt's.
inline QString ZovToQString(const XpString& text) {
  QString result = QString::fromUtf16(text.View().data(), static_cast<qsizetype>(text.GetLength()));
  return result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

inline XpString ZovFromQString(const QString& text) {
  return XpString(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())));
}
