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

// File names are bytes, not text. A file name's text carries each byte that is not part of a
// well-formed UTF-8 character as one code point U+F780..U+F7FF (0xF700 + the byte): private-use
// characters, which SQLite, UTF-8 logs and the console carry like any other. A name that really
// holds a character of that range has its bytes carried the same way, so every byte string has
// exactly one text and comes back from it unchanged. Such a code point turns back into a byte of
// 0x80..0xFF only, never '/', NUL or '.'.
constexpr char16_t kXpFileNameByteFirst = 0xF780;
constexpr char16_t kXpFileNameByteLast = 0xF7FF;
std::u16string XpFileNameToUtf16(std::string_view bytes);
std::string XpUtf16ToFileName(std::u16string_view text);
