#pragma once

#include <string>
#include <string_view>

// How a decoder counts U+FFFD for malformed UTF-8.
enum class XpUtf8Errors {
  // One per maximal ill-formed subpart (the Unicode recommendation).
  kMaximalSubpart,
  // One per whole sequence: a valid lead byte with all its continuation bytes that still decodes
  // to an overlong form, a surrogate or a value above U+10FFFF is one U+FFFD, not one per byte.
  kWholeSequence,
};

// Lossless-where-possible UTF-8 <-> UTF-16 conversion. Malformed input never fails: each bad
// sequence or unpaired surrogate becomes U+FFFD.
std::u16string XpUtf8ToUtf16(std::string_view utf8, XpUtf8Errors errors = XpUtf8Errors::kMaximalSubpart);
std::string XpUtf16ToUtf8Bytes(std::u16string_view utf16);
// Appends one code point in UTF-8 / UTF-16.
void XpAppendUtf8(std::string& out, char32_t cp);
void XpAppendUtf16(std::u16string& out, char32_t cp);
// True when the text has no unpaired surrogate, so UTF-8 carries it without loss.
bool XpIsWellFormedUtf16(std::u16string_view utf16);
// True when the bytes are well-formed UTF-8 (no overlong form, surrogate, value above U+10FFFF
// or cut sequence), so every decoder reads them alike.
bool XpIsWellFormedUtf8(std::string_view utf8);
