#include "XpUtf.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A Unicode scalar value that needs exactly extra + 1 bytes in UTF-8.
bool IsScalarOfLength(char32_t cp, int extra) {
  constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  return cp >= kMinimum[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// What TakeSequence gives for bytes that are no character.
constexpr char32_t kIllFormed = 0xFFFFFFFF;

// Decodes the sequence that starts at in[i] and moves i past what it took. Each maximal ill-formed
// subpart is one kIllFormed (the Unicode recommendation, also what Python and ICU do): decoding
// stops at the first byte that cannot continue the sequence, so overlong forms, surrogates and
// values above U+10FFFF are refused at their second byte. Whole-sequence mode takes any
// continuation byte there and refuses the decoded value instead.
char32_t TakeSequence(std::string_view in, size_t& i, bool wholeSequence) {
  const size_t n = in.size();
  const unsigned char b0 = static_cast<unsigned char>(in[i++]);
  if (b0 < 0x80) return b0;
  int extra;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return kIllFormed;
  }
  if (wholeSequence) {
    low = 0x80;
    high = 0xBF;
  }
  char32_t cp = b0 & (0x7F >> (extra + 1));
  int got = 0;
  while (got < extra && i < n) {
    const unsigned char b = static_cast<unsigned char>(in[i]);
    if (got == 0 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
    ++got;
  }
  return got == extra && IsScalarOfLength(cp, extra) ? cp : kIllFormed;
}

}  // namespace

void XpAppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void XpAppendUtf16(std::u16string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

std::u16string XpUtf8ToUtf16(std::string_view in, XpUtf8Errors errors) {
  const bool wholeSequence = errors == XpUtf8Errors::kWholeSequence;
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char32_t cp = TakeSequence(in, i, wholeSequence);
    XpAppendUtf16(out, cp == kIllFormed ? kReplacement : cp);
  }
  return out;
}

namespace {

// UTF-16 to UTF-8; with fileNameBytes a code point U+F780..U+F7FF turns back into its byte.
std::string Utf16ToBytes(std::u16string_view in, bool fileNameBytes) {
  std::string out;
  out.reserve(in.size() * 3 / 2 + 1);
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t c = in[i];
    if (fileNameBytes && c >= kXpFileNameByteFirst && c <= kXpFileNameByteLast) {
      out.push_back(static_cast<char>(c - 0xF700));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    }
    XpAppendUtf8(out, c);
  }
  return out;
}

}  // namespace

std::string XpUtf16ToUtf8Bytes(std::u16string_view in) { return Utf16ToBytes(in, false); }

bool XpIsWellFormedUtf16(std::u16string_view in) {
  for (size_t i = 0; i < in.size(); ++i) {
    const char16_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool XpIsWellFormedUtf8(std::string_view in) {
  size_t i = 0;
  while (i < in.size()) {
    if (TakeSequence(in, i, false) == kIllFormed) return false;
  }
  return true;
}

std::u16string XpFileNameToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const size_t start = i;
    const char32_t cp = TakeSequence(in, i, false);
    if (cp != kIllFormed && !(cp >= kXpFileNameByteFirst && cp <= kXpFileNameByteLast)) {
      XpAppendUtf16(out, cp);
      continue;
    }
    for (size_t b = start; b < i; ++b) {
      out.push_back(static_cast<char16_t>(0xF700 + static_cast<unsigned char>(in[b])));
    }
  }
  return out;
}

std::string XpUtf16ToFileName(std::u16string_view in) { return Utf16ToBytes(in, true); }
