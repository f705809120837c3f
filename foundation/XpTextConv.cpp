/*
 * Converts text between UTF-8 and UTF-16, fills numbered templates, trims, and answers questions
 * about the running program's path and version. The conversions check for null here and leave the
 * decoding to XpUtf. The module functions build on each other: the folder is cut from the path,
 * and the version lookup compares its argument with that same path. Nothing is cached, so each
 * path query reads the /proc link again.
 */
#include "XpTextConv.h"

#include <unistd.h>
#include <climits>
#include <cwctype>

#include "XpPath.h"
#include "XpUtf.h"

#ifndef QLN_VERSION_TEXT
#define QLN_VERSION_TEXT "1.0.0.0"
#endif

std::string XpUtf16ToUtf8(const char16_t* text) {
  if (!text) return std::string();
  return XpUtf16ToUtf8Bytes(std::u16string_view(text));
}

XpString XpUtf8ToString(const char* bytes) {
  if (!bytes || !*bytes) return XpString();
  const std::u16string wide = XpUtf8ToUtf16(std::string_view(bytes));
  return XpString(std::u16string_view(wide));
}

// Goes through c_str(), so text after an embedded zero byte is dropped.
XpString XpStringFromUtf8StdString(const std::string& bytes) { return XpUtf8ToString(bytes.c_str()); }

XpString XpFormatPositional(const XpString& templateText, std::initializer_list<XpString> texts) {
  // One pass over the template: substituted text is never searched again, and only the
  // arguments actually passed are read.
  const std::u16string_view in = templateText.View();
  std::u16string out;
  out.reserve(in.size());
  const XpString* args = texts.begin();
  const size_t count = texts.size();
  for (size_t i = 0; i < in.size(); ++i) {
    const char16_t c = in[i];
    if (c != u'%' || i + 1 >= in.size()) {
      out.push_back(c);
      continue;
    }
    const char16_t next = in[i + 1];
    // Both signs are consumed together, so in "%%1" the second one cannot start a placeholder.
    if (next == u'%') {
      out.append(u"%%");
      ++i;
      continue;
    }
    // Only one digit is read: "%12" is the first text followed by "2". With two texts given, "%3"
    // fails the count test and its "%" is copied as plain text.
    if (next >= u'1' && next <= u'9' && static_cast<size_t>(next - u'0') <= count) {
      out.append(args[next - u'1'].View());
      ++i;
      continue;
    }
    out.push_back(c);
  }
  return XpString(std::u16string_view(out));
}

XpString XpTrim(const XpString& text) {
  std::u16string_view view = text.View();
  while (!view.empty() && std::iswspace(static_cast<wint_t>(view.front()))) view.remove_prefix(1);
  while (!view.empty() && std::iswspace(static_cast<wint_t>(view.back()))) view.remove_suffix(1);
  return XpString(view);
}

XpString XpGetModulePath() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so one byte of the buffer is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return XpString(u"");
  buffer[n] = 0;
  return XpPathFromNative(buffer);
}

XpString XpGetModuleFolder() {
  const XpString path = XpGetModulePath();
  const std::int32_t slash = path.ReverseFind(u'/');
  if (slash < 0) return XpString(u"");
  // Keeps the slash, so a file name can be appended directly.
  return path.Left(slash + 1);
}

XpString XpGetVersionString(const XpString& path, const XpString& valueName) {
  // Only the program's own file has version values; they are compiled in.
  if (!path.IsEmpty() && !path.Equals(XpGetModulePath())) return XpString(u"");
  if (valueName.Equals(u"FileVersion") || valueName.Equals(u"ProductVersion")) {
    return XpUtf8ToString(QLN_VERSION_TEXT);
  }
  if (valueName.Equals(u"LegalCopyright")) return XpUtf8ToString(QLN_LEGAL_COPYRIGHT_TEXT);
  return XpString(u"");
}

XpString XpGetFileVersion(const XpString& path) { return XpGetVersionString(path, XpString(u"FileVersion")); }

XpString XpGetLegalCopyright(const XpString& path) { return XpGetVersionString(path, XpString(u"LegalCopyright")); }
