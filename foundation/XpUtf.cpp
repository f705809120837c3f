/*
 * Converts between UTF-8 and UTF-16 by way of single code points. Each direction decodes one code
 * point from its input and passes it to the append function of the other encoding, except that
 * ASCII and replacement characters are written directly when decoding UTF-8. Surrogates and values
 * above 0x10FFFF become U+FFFD in both append functions, so the output is well formed whatever the
 * input.
 */
#include "XpUtf.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

void XpAppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC3 0xA9: the upper bits 0x03 go into the lead byte, the lower six, 0x29, into
    // the next.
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
    // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

std::u16string XpUtf8ToUtf16(std::string_view in) {
  std::u16string out;
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
  out.reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    const unsigned char b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    char32_t minimum;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1; cp = b0 & 0x1F; minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2; cp = b0 & 0x0F; minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3; cp = b0 & 0x07; minimum = 0x10000;
    } else {
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < extra && j < n && (static_cast<unsigned char>(in[j]) & 0xC0) == 0x80) {
      cp = (cp << 6) | (static_cast<unsigned char>(in[j]) & 0x3F);
      ++j;
      ++got;
    }
    // The minimum rejects overlong forms: 0xE0 0x80 0x80 decodes to 0, below 0x800.
    if (got < extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(static_cast<char16_t>(kReplacement));
      // The byte that broke the sequence is not skipped: 0xE2 0x82 0x41 gives one U+FFFD and then
      // "A".
      i = j;
      continue;
    }
    XpAppendUtf16(out, cp);
    i = j;
  }
  return out;
}

std::string XpUtf16ToUtf8Bytes(std::u16string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 2 + 1);
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t c = in[i];
    // A surrogate without its partner fails this test and becomes U+FFFD in XpAppendUtf8.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    }
    XpAppendUtf8(out, c);
  }
  return out;
}
