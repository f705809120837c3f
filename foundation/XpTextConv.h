#pragma once

#include <string>

#include "XpString.h"

// UTF-8 <-> UTF-16. Malformed input never fails: unconvertible sequences become U+FFFD.
std::string XpUtf16ToUtf8(const char16_t* text);
XpString XpUtf8ToString(const char* bytes);
XpString XpStringFromUtf8StdString(const std::string& bytes);
// Convenience overloads over the string types.
inline std::string XpUtf16ToUtf8(const XpString& text) { return text.ToUtf8(); }

// Fills "%1", "%2", ... of a template with the texts, in one pass: an argument is never searched
// again, and a placeholder beyond the texts given stays as it is. "%%" stays "%%".
XpString XpFormatPositional(const XpString& templateText, std::initializer_list<XpString> texts);
template <typename... Texts>
XpString XpFormatPositional(const XpString& templateText, const Texts&... texts) {
  return XpFormatPositional(templateText, {XpString(texts)...});
}

// A copy without leading and trailing white space.
XpString XpTrim(const XpString& text);

// Full path of the running program file; "" when it cannot be read.
XpString XpGetModulePath();
// Folder of the running program, with a trailing '/'.
XpString XpGetModuleFolder();

// Version strings. ELF files carry no version resource: the program file's own values are
// compiled in, every other file gives "".
XpString XpGetVersionString(const XpString& path, const XpString& valueName);
XpString XpGetFileVersion(const XpString& path);
XpString XpGetLegalCopyright(const XpString& path);
