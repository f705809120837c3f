#pragma once

#include <string>
#include <string_view>

// Lossless-where-possible UTF-8 <-> UTF-16 conversion. Malformed input never fails: each bad
// sequence or unpaired surrogate becomes U+FFFD.
std::u16string XpUtf8ToUtf16(std::string_view utf8);
std::string XpUtf16ToUtf8Bytes(std::u16string_view utf16);
// Appends one code point in UTF-8 / UTF-16.
void XpAppendUtf8(std::string& out, char32_t cp);
void XpAppendUtf16(std::u16string& out, char32_t cp);
// True when the text has no unpaired surrogate, so UTF-8 carries it without loss.
bool XpIsWellFormedUtf16(std::u16string_view utf16);
