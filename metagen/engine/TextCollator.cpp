/*
 * Turns UTF-8 text into byte keys that memcmp puts in a language's order, and finds the index
 * bucket of a text's first letter. MakeKey skips a byte order mark and, when asked, a leading
 * article, then decodes, splits ligatures, normalizes, classifies and weighs one character after
 * another. Each step is a Collator method, and the language classes replace the ones where their
 * alphabet differs. TextCollatorCreate picks the class for a language id, and MetaGenMakeSortKey
 * wraps the whole path for callers that want one allocated key.
 */
#include "TextCollator.h"

#include <iconv.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

namespace text_collator {
namespace {

// One class byte, then a 32-bit weight with its high byte first. Both the fixed width and the byte
// order are needed for memcmp to compare keys unit by unit.
constexpr uint32_t kKeyUnitSize = 5;
// An empty text's whole key is this one byte. The class bytes in the tables below go no higher
// than 7, so an empty text sorts after the others.
constexpr uint8_t kEmptyKey = 0xFF;
// The length of each GetClassByte table; a new class needs an entry in all of them.
constexpr int kClassCount = 9;
constexpr int kLatinBuckets = 45;  // a-z and the non-letter bucket 44
// The key size is an int; a longer text keeps the key of its first part.
constexpr size_t kMaxKeyUnits = INT_MAX / kKeyUnitSize;

// U+00C0-U+017F: the base letter of the canonical decomposition, plus the
// letters that have none but read as a plain letter (Ð Ø Ħ ı ĸ Ŀ Ł ŉ Ŋ Ŧ).
constexpr uint16_t kAccentFold[0x180 - 0xC0] = {
    0x0041, 0x0041, 0x0041, 0x0041, 0x0041, 0x0041, 0x00C6, 0x0043, 0x0045, 0x0045, 0x0045, 0x0045, 0x0049, 0x0049,
    0x0049, 0x0049, 0x0044, 0x004E, 0x004F, 0x004F, 0x004F, 0x004F, 0x004F, 0x00D7, 0x004F, 0x0055, 0x0055, 0x0055,
    0x0055, 0x0059, 0x00DE, 0x00DF, 0x0061, 0x0061, 0x0061, 0x0061, 0x0061, 0x0061, 0x00E6, 0x0063, 0x0065, 0x0065,
    0x0065, 0x0065, 0x0069, 0x0069, 0x0069, 0x0069, 0x0064, 0x006E, 0x006F, 0x006F, 0x006F, 0x006F, 0x006F, 0x00F7,
    0x006F, 0x0075, 0x0075, 0x0075, 0x0075, 0x0079, 0x00FE, 0x0079, 0x0041, 0x0061, 0x0041, 0x0061, 0x0041, 0x0061,
    0x0043, 0x0063, 0x0043, 0x0063, 0x0043, 0x0063, 0x0043, 0x0063, 0x0044, 0x0064, 0x0044, 0x0064, 0x0045, 0x0065,
    0x0045, 0x0065, 0x0045, 0x0065, 0x0045, 0x0065, 0x0045, 0x0065, 0x0047, 0x0067, 0x0047, 0x0067, 0x0047, 0x0067,
    0x0047, 0x0067, 0x0048, 0x0068, 0x0048, 0x0068, 0x0049, 0x0069, 0x0049, 0x0069, 0x0049, 0x0069, 0x0049, 0x0069,
    0x0049, 0x0069, 0x0132, 0x0133, 0x004A, 0x006A, 0x004B, 0x006B, 0x006B, 0x004C, 0x006C, 0x004C, 0x006C, 0x004C,
    0x006C, 0x004C, 0x006C, 0x004C, 0x006C, 0x004E, 0x006E, 0x004E, 0x006E, 0x004E, 0x006E, 0x006E, 0x004E, 0x014B,
    0x004F, 0x006F, 0x004F, 0x006F, 0x004F, 0x006F, 0x0152, 0x0153, 0x0052, 0x0072, 0x0052, 0x0072, 0x0052, 0x0072,
    0x0053, 0x0073, 0x0053, 0x0073, 0x0053, 0x0073, 0x0053, 0x0073, 0x0054, 0x0074, 0x0054, 0x0074, 0x0054, 0x0074,
    0x0055, 0x0075, 0x0055, 0x0075, 0x0055, 0x0075, 0x0055, 0x0075, 0x0055, 0x0075, 0x0055, 0x0075, 0x0057, 0x0077,
    0x0059, 0x0079, 0x0059, 0x005A, 0x007A, 0x005A, 0x007A, 0x005A, 0x007A, 0x017F,
};

// U+3040-U+309F: every hiragana letter to the plain (large, unvoiced) katakana of
// its sound; all forms of ya to the small ャ. The katakana U+30A0-U+30F6 stand
// 0x60 above their hiragana and fold alike.
constexpr uint16_t kKanaFold[0x30A0 - 0x3040] = {
    0x30A0, 0x30A2, 0x30A2, 0x30A4, 0x30A4, 0x30A6, 0x30A6, 0x30A8, 0x30A8, 0x30AA, 0x30AA, 0x30AB, 0x30AB, 0x30AD,
    0x30AD, 0x30AF, 0x30AF, 0x30B1, 0x30B1, 0x30B3, 0x30B3, 0x30B5, 0x30B5, 0x30B7, 0x30B7, 0x30B9, 0x30B9, 0x30BB,
    0x30BB, 0x30BD, 0x30BD, 0x30BF, 0x30BF, 0x30C1, 0x30C1, 0x30C4, 0x30C4, 0x30C4, 0x30C6, 0x30C6, 0x30C8, 0x30C8,
    0x30CA, 0x30CB, 0x30CC, 0x30CD, 0x30CE, 0x30CF, 0x30CF, 0x30CF, 0x30D2, 0x30D2, 0x30D2, 0x30D5, 0x30D5, 0x30D5,
    0x30D8, 0x30D8, 0x30D8, 0x30DB, 0x30DB, 0x30DB, 0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2, 0x30E3, 0x30E3, 0x30E6,
    0x30E6, 0x30E8, 0x30E8, 0x30E9, 0x30EA, 0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30EF, 0x30F0, 0x30F1, 0x30F2, 0x30F3,
    0x30A6, 0x30AB, 0x30B1, 0x3097, 0x3098, 0x3099, 0x309A, 0x309B, 0x309C, 0x30FD, 0x30FE, 0x309F,
};

// U+30F7-U+30FF: ヷ ヸ ヹ ヺ to ワ ヰ ヱ ヲ; the rest stay.
constexpr uint16_t kKatakanaTailFold[0x3100 - 0x30F7] = {
    0x30EF, 0x30F0, 0x30F1, 0x30F2, 0x30FB, 0x30FC, 0x30FD, 0x30FE, 0x30FF,
};

// U+FF66-U+FF9D: half-width katakana to the full-width katakana of the same
// sound, small forms made large.
constexpr uint16_t kHalfWidthKatakana[0xFF9E - 0xFF66] = {
    0x30F2, 0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30E4, 0x30E6, 0x30E8, 0x30C4, 0x30FC, 0x30A2, 0x30A4, 0x30A6,
    0x30A8, 0x30AA, 0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3, 0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD, 0x30BF, 0x30C1,
    0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC, 0x30CD, 0x30CE, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB, 0x30DE,
    0x30DF, 0x30E0, 0x30E1, 0x30E2, 0x30E4, 0x30E6, 0x30E8, 0x30E9, 0x30EA, 0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3,
};

// Both ends belong to the range.
struct Range {
  uint32_t first;
  uint32_t last;
};

// U+00D7 and U+00F7 stand here because IsLatin leaves them out of its block. The plain space
// U+0020 is in no range, so it falls to kClassOther.
constexpr Range kSymbolRanges[] = {
    {0x0021, 0x002F}, {0x003A, 0x0040}, {0x005B, 0x0060}, {0x007B, 0x007E}, {0x00D7, 0x00D7}, {0x00F7, 0x00F7},
    {0x2018, 0x201F}, {0x2039, 0x203A}, {0x2116, 0x2116}, {0x20A0, 0x20B1}, {0x3001, 0x3002}, {0x300C, 0x300D},
    {0x30FB, 0x30FC}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFFE0, 0xFFE6}, {0xFFE8, 0xFFEC},
};

constexpr Range kHangulRanges[] = {
    {0x1100, 0x11FF}, {0x3130, 0x318F}, {0xA960, 0xA97F}, {0xAC00, 0xD7AF}, {0xD7B0, 0xD7FF},
};

constexpr Range kIdeographRanges[] = {
    {0x4E00, 0x9FCB}, {0x3400, 0x4DB5}, {0x20000, 0x2A6D6}, {0x2A700, 0x2B734}, {0xF900, 0xFAFF}, {0x2F800, 0x2FA1F},
};

template <size_t N>
bool InRanges(uint32_t c, const Range (&ranges)[N]) {
  for (const Range& range : ranges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

// Full-width digits count too, for callers that classify a character before its width is folded.
bool IsDigit(uint32_t c) { return (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19); }

bool IsLatin(uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7) ||
         (c >= 0x100 && c <= 0x17F);
}

bool IsCyrillic(uint32_t c) { return c >= 0x410 && c <= 0x44F; }
bool IsKana(uint32_t c) { return (c >= 0x3041 && c <= 0x3094) || (c >= 0x30A1 && c <= 0x30FA); }

// Classes 2, 0, 1 come first in every collator.
int CommonCharClass(uint32_t c) {
  if (IsLatin(c)) return kClassLatin;
  if (IsDigit(c)) return kClassDigit;
  if (InRanges(c, kSymbolRanges)) return kClassSymbol;
  return kClassOther;
}

// A class number outside the table is treated as kClassOther, so the lookup stays within bounds.
uint8_t ClassByteFrom(const uint8_t (&table)[kClassCount], int charClass) {
  if (charClass < 0 || charClass >= kClassCount) charClass = kClassOther;
  return table[charClass];
}

// Position of value in list, or the list's length when absent.
template <size_t N>
int PositionIn(const int (&list)[N], int value) {
  for (size_t i = 0; i < N; ++i) {
    if (list[i] == value) return static_cast<int>(i);
  }
  return static_cast<int>(N);
}

bool HasUtf8Bom(const uint8_t* text, size_t length) {
  return text && length >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF;
}

// One converter per thread: iconv descriptors are not safe to share.
class Cp932Converter {
 public:
  // The source order is named because Convert lays out the unit low byte first.
  Cp932Converter() : m_cd(iconv_open("CP932", "UTF-16LE")) {}
  ~Cp932Converter() {
    if (Valid()) iconv_close(m_cd);
  }
  Cp932Converter(const Cp932Converter&) = delete;
  Cp932Converter& operator=(const Cp932Converter&) = delete;

  bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

  // Bytes of the character followed by its terminating zero; -1 on failure.
  int Convert(uint16_t unit, char* out, size_t outSize) {
    if (!Valid()) return -1;
    // Puts the descriptor back in its initial state, so a failed conversion cannot affect the next
    // character.
    iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    // The unit is followed by a zero unit, which is converted along with it. U+3042 therefore
    // yields 0x82 0xA0 0x00, three bytes, while 'A' yields two.
    char in[4] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8), 0, 0};
    char* inPtr = in;
    size_t inLeft = sizeof in;
    char* outPtr = out;
    size_t outLeft = outSize;
    if (iconv(m_cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) return -1;
    return static_cast<int>(outSize - outLeft);
  }

 private:
  iconv_t m_cd;
};

}  // namespace

// The full-width forms stand 0xFEE0 above ASCII: U+FF21 becomes 'A', and U+FF00 becomes a space.
// U+FF20 and U+FF40 are left as they are and still count as symbols through kSymbolRanges.
uint32_t FullWidthFold(uint32_t c) {
  if ((c >= 0xFF00 && c <= 0xFF1F) || (c >= 0xFF21 && c <= 0xFF3F) || (c >= 0xFF41 && c <= 0xFF5E)) return c - 0xFEE0;
  if (c >= 0xFF66 && c <= 0xFF9D) return kHalfWidthKatakana[c - 0xFF66];
  return c;
}

// One table serves both scripts: hiragana U+304C and katakana U+30AC both use entry 0x0C and
// become U+30AB. Script, voicing and, for nearly all letters, size thus make no difference to a
// key.
uint32_t KanaFold(uint32_t c) {
  if (c >= 0x3040 && c < 0x30A0) return kKanaFold[c - 0x3040];
  if (c >= 0x30A0 && c < 0x30F7) return kKanaFold[c - 0x30A0];
  if (c >= 0x30F7 && c <= 0x30FF) return kKatakanaTailFold[c - 0x30F7];
  return c;
}

// U+00E9 becomes 'e'. Letters without a plain base, such as U+00DE, and the ligatures map to
// themselves in the table.
uint32_t BaseAccentFold(uint32_t c) {
  if (c >= 0xC0 && c <= 0x17F) return kAccentFold[c - 0xC0];
  return c;
}

// Decodes the character at *position and moves past it; *position must be below length. The lead
// byte alone decides how many bytes are used, and at least one always is, so loops over a text
// end. For E3 81 82 the value grows from 0x03 to 0xC1 to 0x3042.
uint32_t Utf8DecodeChar(const uint8_t* text, size_t length, size_t* position) {
  size_t pos = *position;
  const uint8_t lead = text[pos];
  size_t count;
  uint32_t value;
  // ASCII, a continuation byte with no lead, and 0xFE or 0xFF each stand for themselves as one
  // byte.
  if (lead <= 0xBF || lead >= 0xFE) {
    count = 1;
    value = lead;
  } else if (lead <= 0xDF) {
    count = 2;
    value = lead & 0x1F;
  } else if (lead <= 0xEF) {
    count = 3;
    value = lead & 0x0F;
  } else if (lead <= 0xF7) {
    count = 4;
    value = lead & 0x07;
  } else if (lead <= 0xFB) {
    count = 5;
    value = lead & 0x03;
  } else {
    count = 6;
    value = lead & 0x01;
  }
  // A sequence cut off by the end of the text uses up what is left and yields its lead byte.
  // Subtracting on the right cannot wrap, since pos is below length.
  if (count > length - pos) {
    *position = length;
    return lead;
  }
  for (size_t i = 1; i < count; ++i) value = (value << 6) | (text[pos + i] & 0x3F);
  *position = pos + count;
  return value;
}

// Returns the position after a leading article and its space, or start when there is none. "The
// Wall" gives 4: three letters, a space, and a match with "the". A text that ends before any
// space, such as "The", is left whole.
size_t CollatorSkipArticle(Collator& collator, const uint8_t* text, size_t start, size_t length) {
  static constexpr const char* kArticles[] = {"the", "a", "an"};
  constexpr int kMaxDecoded = 8;
  uint32_t word[kMaxDecoded];
  int letters = 0;
  size_t pos = start;
  bool spaceFound = false;
  // Eight characters are more than the longest article and its space need, so a long first word is
  // given up early.
  for (int decoded = 0; decoded < kMaxDecoded; ++decoded) {
    if (pos >= length) return start;
    const uint32_t c = collator.NormalizeWidthAndCase(Utf8DecodeChar(text, length, &pos));
    if (c == 0x20) {
      spaceFound = true;
      break;
    }
    word[letters++] = c;
  }
  if (!spaceFound || letters == 0) return start;
  for (const char* article : kArticles) {
    // The articles are ASCII, so their byte length can be compared with the count of decoded
    // characters.
    if (static_cast<int>(std::strlen(article)) != letters) continue;
    bool same = true;
    for (int i = 0; i < letters && same; ++i)
      same = collator.NormalizeWidthAndCase(static_cast<uint8_t>(article[i])) == word[i];
    if (same) return pos;
  }
  return start;
}

// Reads the run of digits at start as one number and returns the position after it. Leading zeros
// vanish, so "007" and "7" both give 7. With no digit at start, the number is 0 and the position
// does not move.
size_t CollatorParseDigits(Collator& collator, const uint8_t* text, size_t start, size_t length, uint32_t* number) {
  uint32_t value = 0;
  size_t pos = start;
  while (pos < length) {
    size_t next = pos;
    const uint32_t c = collator.Normalize(Utf8DecodeChar(text, length, &next));
    if (collator.GetCharClass(c) != kClassDigit) break;
    const uint32_t digit = c >= 0xFF10 ? c - 0xFF10 : c - '0';
    // Tests for overflow before multiplying. 4294967295 still fits; 4294967296 is held at
    // 0xFFFFFFFF, and so is the number through any further digits, while the whole run is still
    // consumed.
    if (value > (0xFFFFFFFFu - digit) / 10) value = 0xFFFFFFFFu;
    else value = value * 10 + digit;
    pos = next;
  }
  *number = value;
  return pos;
}

// True when CP932 encodes the character in two bytes, which *code then receives with the lead byte
// high. code may be null when only the answer matters.
bool CollatorOemDoubleByte(uint32_t c, uint16_t* code) {
  // The converter takes a single UTF-16 unit, so characters above U+FFFF and lone surrogates are
  // turned away first.
  if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  thread_local Cp932Converter converter;
  char out[8];
  const int produced = converter.Convert(static_cast<uint16_t>(c), out, sizeof out);
  // Three bytes are a double-byte character and the terminator; a single-byte character produces
  // two.
  if (produced != 3 || out[2] != 0) return false;
  if (code) *code = static_cast<uint16_t>((static_cast<uint8_t>(out[0]) << 8) | static_cast<uint8_t>(out[1]));
  return true;
}

// Sends a character to the weight method of its class. kClassOther has no method and is weighed by
// its code point.
uint32_t CollatorWeight(Collator& collator, int charClass, uint32_t c) {
  switch (charClass) {
    case kClassDigit: return collator.WeightDigit(c);
    case kClassSymbol: return collator.WeightSymbol(c);
    case kClassLatin: return collator.WeightLatin(c);
    case kClassCyrillic: return collator.WeightCyrillic(c);
    case kClassKana: return collator.WeightKana(c);
    case kClassHangul: return collator.WeightHangul(c);
    case kClassIdeograph: return collator.WeightIdeograph(c);
    case kClassCodePageIdeograph: return collator.WeightCodePageIdeograph(c);
    default: return c;
  }
}

// Builds both keys with this collator's settings and compares them as bytes, returning -1, 0 or 1.
// When one key is the start of the other, the shorter comes first, so "ab" precedes "abc".
int Collator::Compare(const char* textA, int lengthA, const char* textB, int lengthB) {
  auto makeKey = [this](const char* text, int length) {
    int size = 0;
    // With no buffer, MakeKey only measures; the second call fills a vector of exactly that size.
    MakeKey(text, length, nullptr, 0, &size);
    std::vector<uint8_t> key(static_cast<size_t>(size));
    MakeKey(text, length, key.data(), size, &size);
    return key;
  };
  const std::vector<uint8_t> a = makeKey(textA, lengthA);
  const std::vector<uint8_t> b = makeKey(textB, lengthB);
  const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (order != 0) return order < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Writes one unit per character and puts the full key size in *keySize, even when the buffer is
// too small or null. A caller can thus measure, allocate and call again with the same settings. In
// English, "Ab" gives 01 00000000 01 00000001 in hex. keySize must not be null, and the result is
// always 0.
int Collator::MakeKey(const char* text, int length, uint8_t* buffer, int bufferSize, int* keySize) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  // A null text or a length of zero or less counts as empty.
  const size_t end = (bytes && length > 0) ? static_cast<size_t>(length) : 0;
  if (!buffer || bufferSize < 0) bufferSize = 0;
  const size_t room = static_cast<size_t>(bufferSize);

  // The mark is skipped before the article check, which would otherwise take it for the first
  // letter.
  size_t pos = HasUtf8Bom(bytes, end) ? 3 : 0;
  if (end > 0 && m_skipArticle) pos = CollatorSkipArticle(*this, bytes, pos, end);

  size_t units = 0;
  uint32_t pending = 0;
  bool hasPending = false;
  // A ligature at the very end leaves its second letter pending after the text is used up, so the
  // loop must run once more.
  while ((pos < end || hasPending) && units < kMaxKeyUnits) {
    // Kept because CollatorParseDigits decodes the first digit again from its own position.
    const size_t charStart = pos;
    uint32_t c;
    if (hasPending) {
      c = pending;
      hasPending = false;
    } else {
      c = Utf8DecodeChar(bytes, end, &pos);
    }
    uint32_t second = 0;
    // Splitting comes before Normalize, so both halves are folded and lowered like typed letters.
    // U+00C6 becomes 'A' and then a pending 'E', which gives it the key of "AE".
    c = SplitLigature(c, &second);
    if (second != 0) {
      pending = second;
      hasPending = true;
    }
    c = Normalize(c);
    const int charClass = GetCharClass(c);
    uint32_t weight;
    // A whole run of digits becomes one unit, so "Track 9" precedes "Track 10" by 9 against 10.
    // Without the numeric setting each digit is its own unit, and '1' puts "Track 10" first.
    if (charClass == kClassDigit && m_numeric) pos = CollatorParseDigits(*this, bytes, charStart, end, &weight);
    else weight = CollatorWeight(*this, charClass, c);

    const size_t offset = units * kKeyUnitSize;
    // A unit is written whole or not at all; units that do not fit are still counted.
    if (offset + kKeyUnitSize <= room) {
      buffer[offset] = GetClassByte(charClass);
      buffer[offset + 1] = static_cast<uint8_t>(weight >> 24);
      buffer[offset + 2] = static_cast<uint8_t>(weight >> 16);
      buffer[offset + 3] = static_cast<uint8_t>(weight >> 8);
      buffer[offset + 4] = static_cast<uint8_t>(weight);
    }
    ++units;
  }
  if (units == 0) {
    if (room >= 1) buffer[0] = kEmptyKey;
    *keySize = 1;
  } else {
    *keySize = static_cast<int>(units * kKeyUnitSize);
  }
  return 0;
}

// Finds the bucket of the first letter that MakeKey would sort by, after the same mark and article
// skipping. Of a split ligature only the first letter counts. A text with nothing left gives
// kNoLetterIndex.
int Collator::GetIndexCharacter(const char* text, int length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  const size_t end = (bytes && length > 0) ? static_cast<size_t>(length) : 0;
  size_t pos = HasUtf8Bom(bytes, end) ? 3 : 0;
  if (pos < end && m_skipArticle) pos = CollatorSkipArticle(*this, bytes, pos, end);
  if (pos >= end) return kNoLetterIndex;
  uint32_t second = 0;
  const uint32_t c = Normalize(SplitLigature(Utf8DecodeChar(bytes, end, &pos), &second));
  return GetLetterIndex(c);
}

// Turns a bucket from GetLetterIndex into its place in the language's index and gives the number
// of places. Here the two are the same; collators with their own order search a list.
int Collator::MapIndex(int bucket, int* count) {
  if (count) *count = kLatinBuckets;
  return bucket;
}

int Collator::GetCharClass(uint32_t c) { return CommonCharClass(c); }

// ASCII is enough here, since Normalize folds accented letters to their base first. Letters that a
// language keeps stay in their case, which is why the alphabet tables list both forms.
uint32_t Collator::ToLower(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }

uint32_t Collator::FoldAccent(uint32_t c) { return BaseAccentFold(c); }

// *second is zero when the character is not split, and MakeKey relies on that to tell whether a
// letter is pending.
uint32_t Collator::SplitLigature(uint32_t c, uint32_t* second) {
  *second = 0;
  switch (c) {
    case 0xC6: *second = 'E'; return 'A';
    case 0xE6: *second = 'e'; return 'a';
    case 0xDF: *second = 's'; return 's';
    case 0x132: *second = 'J'; return 'I';
    case 0x133: *second = 'j'; return 'i';
    case 0x152: *second = 'E'; return 'O';
    case 0x153: *second = 'e'; return 'o';
    default: return c;
  }
}

int Collator::GetLetterIndex(uint32_t c) { return (c >= 'a' && c <= 'z') ? static_cast<int>(c - 'a') : kNoLetterIndex; }

// Width goes first, since the later steps know only the ordinary forms: a half-width katakana
// letter must be widened before KanaFold. Accents go before case, so U+00C9 becomes 'E' and then
// 'e'. FoldAccent and ToLower can be replaced by a language, and its letters pass through here
// too.
uint32_t Collator::Normalize(uint32_t c) {
  if (c >= 0xFF00 && c <= 0xFFEF) c = FullWidthFold(c);
  // The ideographic space counts as a plain space.
  if (c == 0x3000) c = 0x20;
  c = FoldAccent(c);
  c = KanaFold(c);
  c = ToLower(c);
  // Lowers U+0410 to U+042F, so U+0410 becomes U+0430.
  if (c >= 0x410 && c <= 0x42F) c += 0x20;
  return c;
}

// Used for articles, where accents must count: U+00E0 followed by a space must not pass for the
// article "a".
uint32_t Collator::NormalizeWidthAndCase(uint32_t c) {
  c = FullWidthFold(c);
  if (c == 0x3000) c = 0x20;
  return ToLower(c);
}

uint32_t Collator::WeightDigit(uint32_t c) { return c; }
uint32_t Collator::WeightSymbol(uint32_t c) { return c; }
// a to z weigh 0 to 25. Any other Latin letter keeps its code point, which is above 25, and so
// follows z.
uint32_t Collator::WeightLatin(uint32_t c) { return (c >= 'a' && c <= 'z') ? c - 'a' : c; }
uint32_t Collator::WeightCyrillic(uint32_t c) { return c; }
uint32_t Collator::WeightKana(uint32_t c) { return c; }
// Code points serve as weights because Unicode lists the precomposed syllables in dictionary
// order.
uint32_t Collator::WeightHangul(uint32_t c) { return c; }
uint32_t Collator::WeightIdeograph(uint32_t c) { return c; }
uint32_t Collator::WeightCodePageIdeograph(uint32_t c) { return c; }

// The table is indexed by class, and lower bytes sort first: Latin letters, then digits, then
// symbols. The remaining classes share 4 and are ordered by weight alone.
uint8_t EnglishCollator::GetClassByte(int charClass) {
  static constexpr uint8_t kBytes[kClassCount] = {2, 3, 1, 4, 4, 4, 4, 4, 4};
  return ClassByteFrom(kBytes, charClass);
}

namespace {

// U+00F1 has a weight of its own between n and o, which moves every later letter up by one.
constexpr LetterValue kSpanishWeights[] = {
    {'A', 'a', 0},    {'B', 'b', 1},  {'C', 'c', 2},  {'D', 'd', 3},  {'E', 'e', 4},  {'F', 'f', 5},  {'G', 'g', 6},
    {'H', 'h', 7},    {'I', 'i', 8},  {'J', 'j', 9},  {'K', 'k', 10}, {'L', 'l', 11}, {'M', 'm', 12}, {'N', 'n', 13},
    {0xD1, 0xF1, 14}, {'O', 'o', 15}, {'P', 'p', 16}, {'Q', 'q', 17}, {'R', 'r', 18}, {'S', 's', 19}, {'T', 't', 20},
    {'U', 'u', 21},   {'V', 'v', 22}, {'W', 'w', 23}, {'X', 'x', 24}, {'Y', 'y', 25}, {'Z', 'z', 26},
};
// The index has no separate place for U+00F1; 13 is the bucket of n.
constexpr LetterValue kSpanishIndexes[] = {{0xD1, 0xF1, 13}};
constexpr uint32_t kSpanishKept[] = {0xD1, 0xF1};

// Letters in alphabet order with their weights.
constexpr LetterValue kPolishWeights[] = {
    {'A', 'a', 1},      {0x104, 0x105, 2},  {'B', 'b', 3},    {'C', 'c', 4},      {0x106, 0x107, 5},  {'D', 'd', 6},
    {'E', 'e', 7},      {0x118, 0x119, 8},  {'F', 'f', 9},    {'G', 'g', 10},     {'H', 'h', 11},     {'I', 'i', 12},
    {'J', 'j', 13},     {'K', 'k', 14},     {'L', 'l', 15},   {0x141, 0x142, 16}, {'M', 'm', 17},     {'N', 'n', 18},
    {0x143, 0x144, 19}, {'O', 'o', 20},     {0xD3, 0xF3, 21}, {'P', 'p', 22},     {'Q', 'q', 23},     {'R', 'r', 24},
    {'S', 's', 25},     {0x15A, 0x15B, 26}, {'T', 't', 27},   {'U', 'u', 28},     {'V', 'v', 29},     {'W', 'w', 30},
    {'X', 'x', 31},     {'Y', 'y', 32},     {'Z', 'z', 33},   {0x179, 0x17A, 34}, {0x17B, 0x17C, 35},
};
constexpr LetterValue kPolishIndexes[] = {
    {0xD3, 0xF3, 14},   {0x104, 0x105, 0},  {0x106, 0x107, 2},  {0x118, 0x119, 4},  {0x141, 0x142, 11},
    {0x143, 0x144, 13}, {0x15A, 0x15B, 18}, {0x179, 0x17A, 25}, {0x17B, 0x17C, 25},
};
// Every accented letter with its own weight must be listed here too, or FoldAccent would turn it
// into its base letter before the weight is looked up.
constexpr uint32_t kPolishKept[] = {0xD3,  0xF3,  0x104, 0x105, 0x106, 0x107, 0x118, 0x119, 0x141,
                                    0x142, 0x143, 0x144, 0x15A, 0x15B, 0x179, 0x17A, 0x17B, 0x17C};

// Only the letters after z are listed; a to z take their weights 0 to 25 from the base class. All
// three share bucket 25 with z.
constexpr LetterValue kFinnishWeights[] = {{0xC5, 0xE5, 26}, {0xC4, 0xE4, 27}, {0xD6, 0xF6, 28}};
constexpr LetterValue kFinnishIndexes[] = {{0xC5, 0xE5, 25}, {0xC4, 0xE4, 25}, {0xD6, 0xF6, 25}};
constexpr uint32_t kFinnishKept[] = {0xC4, 0xC5, 0xD6, 0xE4, 0xE5, 0xF6};

constexpr LetterValue kDanishWeights[] = {{0xC6, 0xE6, 26}, {0xD8, 0xF8, 27}, {0xC5, 0xE5, 28}};
constexpr LetterValue kDanishIndexes[] = {{0xC6, 0xE6, 25}, {0xD8, 0xF8, 25}, {0xC5, 0xE5, 25}};
constexpr uint32_t kDanishKept[] = {0xC5, 0xC6, 0xD8, 0xE5, 0xE6, 0xF8};

// 'I' is paired with dotless U+0131 and dotted U+0130 with 'i', so the two are separate letters
// with weights 11 and 12. Q, W and X come after Z.
constexpr LetterValue kTurkishWeights[] = {
    {'A', 'a', 1},    {'B', 'b', 2},    {'C', 'c', 3},     {0xC7, 0xE7, 4}, {'D', 'd', 5},      {'E', 'e', 6},
    {'F', 'f', 7},    {'G', 'g', 8},    {0x11E, 0x11F, 9}, {'H', 'h', 10},  {'I', 0x131, 11},   {0x130, 'i', 12},
    {'J', 'j', 13},   {'K', 'k', 14},   {'L', 'l', 15},    {'M', 'm', 16},  {'N', 'n', 17},     {'O', 'o', 18},
    {0xD6, 0xF6, 19}, {'P', 'p', 20},   {'R', 'r', 22},    {'S', 's', 23},  {0x15E, 0x15F, 24}, {'T', 't', 25},
    {'U', 'u', 26},   {0xDC, 0xFC, 27}, {'V', 'v', 28},    {'Y', 'y', 31},  {'Z', 'z', 32},     {'Q', 'q', 33},
    {'W', 'w', 34},   {'X', 'x', 35},
};
// 41, 42 and 43 lie outside the a to z buckets and give U+00E7, 'i' and U+015F places of their
// own. The others share the bucket of their base letter.
constexpr LetterValue kTurkishIndexes[] = {
    {'I', 0x131, 8},  {0x130, 'i', 42},  {0xC7, 0xE7, 41},   {0xD6, 0xF6, 14},
    {0xDC, 0xFC, 20}, {0x11E, 0x11F, 6}, {0x15E, 0x15F, 43},
};
constexpr uint32_t kTurkishKept[] = {0xC7, 0xD6, 0xDC, 0xE7, 0xF6, 0xFC, 0x11E, 0x11F, 0x130, 0x131, 0x15E, 0x15F};

// The last member decides the weight of a Latin letter missing from the table. Finnish and Danish
// need kBaseWeight, since their tables leave out a to z. With kZeroWeight such a letter sorts
// before 'a', whose weight is 1.
constexpr Alphabet kSpanish{kSpanishKept, kSpanishIndexes, kSpanishWeights, Alphabet::kCodePointWeight};
constexpr Alphabet kPolish{kPolishKept, kPolishIndexes, kPolishWeights, Alphabet::kZeroWeight};
constexpr Alphabet kFinnish{kFinnishKept, kFinnishIndexes, kFinnishWeights, Alphabet::kBaseWeight};
constexpr Alphabet kDanish{kDanishKept, kDanishIndexes, kDanishWeights, Alphabet::kBaseWeight};
constexpr Alphabet kTurkish{kTurkishKept, kTurkishIndexes, kTurkishWeights, Alphabet::kZeroWeight};

// Either case matches, so a kept capital that was never lowered still finds its entry.
const LetterValue* Find(std::span<const LetterValue> table, uint32_t c) {
  for (const LetterValue& letter : table) {
    if (c == letter.upper || c == letter.lower) return &letter;
  }
  return nullptr;
}

}  // namespace

// Letters of the language's own alphabet survive and the rest lose their accent: in Polish, U+00D3
// stays while U+00C9 becomes 'E'.
uint32_t AlphabetCollator::FoldAccent(uint32_t c) {
  const std::span<const uint32_t> kept = Letters().kept;
  return std::find(kept.begin(), kept.end(), c) != kept.end() ? c : BaseAccentFold(c);
}

// The language's table is asked first so that it can override a plain letter: Turkish 'i' gives
// 42, not 8.
int AlphabetCollator::GetLetterIndex(uint32_t c) {
  const LetterValue* letter = Find(Letters().indexes, c);
  return letter ? letter->value : Collator::GetLetterIndex(c);
}

// Receives letters after Normalize. The table wins, and the alphabet's own rule covers what it
// lacks.
uint32_t AlphabetCollator::WeightLatin(uint32_t c) {
  const Alphabet& alphabet = Letters();
  if (const LetterValue* letter = Find(alphabet.weights, c)) return static_cast<uint32_t>(letter->value);
  switch (alphabet.others) {
    case Alphabet::kZeroWeight: return 0;
    case Alphabet::kCodePointWeight: return c;
    default: return Collator::WeightLatin(c);
  }
}

const Alphabet& SpanishCollator::Letters() const { return kSpanish; }
const Alphabet& PolishCollator::Letters() const { return kPolish; }
const Alphabet& FinnishCollator::Letters() const { return kFinnish; }
const Alphabet& DanishCollator::Letters() const { return kDanish; }
const Alphabet& TurkishCollator::Letters() const { return kTurkish; }

// Splitting would turn U+00C6 and U+00E6 into two letters near the start of the alphabet; kept
// whole, they reach their weight 26 after z.
uint32_t DanishCollator::SplitLigature(uint32_t c, uint32_t* second) {
  if (c == 0xC6 || c == 0xE6) {
    *second = 0;
    return c;
  }
  return Collator::SplitLigature(c, second);
}

// Lists the buckets in alphabet order: 41 comes after c at place 3, and 42 after bucket 8 at place
// 10. Buckets not listed, such as 16 for q and the one for non-letters, give 26, which is also the
// count.
int TurkishCollator::MapIndex(int bucket, int* count) {
  static constexpr int kOrder[] = {0,  1,  2,  41, 3,  4,  5,  6,  7,  8,  42, 9,  10,
                                   11, 12, 13, 14, 15, 17, 18, 43, 19, 20, 21, 24, 25};
  if (count) *count = static_cast<int>(std::size(kOrder));
  return PositionIn(kOrder, bucket);
}

// 'I' must become dotless U+0131 and U+0130 the plain 'i', or the two letters would merge.
// FoldAccent keeps the accented letters handled here, so they arrive unchanged.
uint32_t TurkishCollator::ToLower(uint32_t c) {
  switch (c) {
    case 'I': return 0x131;
    case 0x130: return 'i';
    case 0xC7: return 0xE7;
    case 0x11E: return 0x11F;
    case 0xD6: return 0xF6;
    case 0x15E: return 0x15F;
    case 0xDC: return 0xFC;
    default: return Collator::ToLower(c);
  }
}

int RussianCollator::GetCharClass(uint32_t c) {
  const int common = CommonCharClass(c);
  // The common classes are settled first, so a language adds its own script only among characters
  // that would otherwise be kClassOther.
  if (common != kClassOther) return common;
  return IsCyrillic(c) ? kClassCyrillic : kClassOther;
}

uint8_t RussianCollator::GetClassByte(int charClass) {
  static constexpr uint8_t kBytes[kClassCount] = {2, 3, 1, 4, 5, 5, 5, 5, 5};
  return ClassByteFrom(kBytes, charClass);
}

// Both cases count from zero, so U+0410 and U+0430 give 0, and U+042F and U+044F give 31.
uint32_t RussianCollator::WeightCyrillic(uint32_t c) {
  if (c >= 0x410 && c <= 0x42F) return c - 0x410;
  if (c >= 0x430 && c <= 0x44F) return c - 0x430;
  return c;
}

int KoreanCollator::GetCharClass(uint32_t c) {
  const int common = CommonCharClass(c);
  if (common != kClassOther) return common;
  return InRanges(c, kHangulRanges) ? kClassHangul : kClassOther;
}

uint8_t KoreanCollator::GetClassByte(int charClass) {
  static constexpr uint8_t kBytes[kClassCount] = {2, 3, 1, 5, 5, 4, 5, 5, 5};
  return ClassByteFrom(kBytes, charClass);
}

int SimplifiedChineseCollator::GetCharClass(uint32_t c) {
  const int common = CommonCharClass(c);
  if (common != kClassOther) return common;
  // Ideographs form a class of their own here, apart from other scripts, and the base weight
  // orders them by code point.
  return InRanges(c, kIdeographRanges) ? kClassIdeograph : kClassOther;
}

uint8_t SimplifiedChineseCollator::GetClassByte(int charClass) {
  static constexpr uint8_t kBytes[kClassCount] = {2, 3, 1, 5, 5, 5, 4, 5, 5};
  return ClassByteFrom(kBytes, charClass);
}

// The ten kana rows, buckets 31 to 40, come first and the Latin groups follow: 31 gives place 0,
// bucket 0 gives 10, and 25 gives 18. Any other bucket gives 19, the count.
int JapaneseCollator::MapIndex(int bucket, int* count) {
  static constexpr int kOrder[] = {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 0, 3, 6, 9, 12, 15, 18, 21, 25};
  if (count) *count = static_cast<int>(std::size(kOrder));
  return PositionIn(kOrder, bucket);
}

int JapaneseCollator::GetCharClass(uint32_t c) {
  const int common = CommonCharClass(c);
  if (common != kClassOther) return common;
  if (IsCyrillic(c)) return kClassCyrillic;
  if (IsKana(c)) return kClassKana;
  // Ideographs that CP932 can encode are told apart from the rest, because only they have a CP932
  // code to be ordered by.
  if (InRanges(c, kIdeographRanges))
    return CollatorOemDoubleByte(c & 0xFFFF, nullptr) ? kClassCodePageIdeograph : kClassIdeograph;
  return kClassOther;
}

uint8_t JapaneseCollator::GetClassByte(int charClass) {
  // Latin letters get 2 here rather than 1, so one class sorts ahead of them. Three classes share
  // 7 and are ordered by weight alone.
  static constexpr uint8_t kBytes[kClassCount] = {3, 4, 2, 7, 1, 7, 6, 5, 7};
  return ClassByteFrom(kBytes, charClass);
}

// Latin letters are grouped in threes under the first of each group: 'e' is 4, and 4 / 3 * 3 gives
// 3, the bucket of d. The groups from v on are uneven: v to y give 21, and z alone gives 25.
int JapaneseCollator::GetLetterIndex(uint32_t c) {
  if (c >= 'a' && c <= 'z') {
    if (c == 'z') return 25;
    if (c >= 'v') return 21;
    return static_cast<int>((c - 'a') / 3 * 3);
  }
  // Rows of the folded katakana: a, ka, sa, ta, na, ha, ma, ya, ra, wa and n.
  static constexpr Range kRows[] = {
      {0x30A1, 0x30AA}, {0x30AB, 0x30B4}, {0x30B5, 0x30BE}, {0x30BF, 0x30C9}, {0x30CA, 0x30CE},
      {0x30CF, 0x30DD}, {0x30DE, 0x30E2}, {0x30E3, 0x30E8}, {0x30E9, 0x30ED}, {0x30EE, 0x30F3},
  };
  for (size_t row = 0; row < std::size(kRows); ++row) {
    // Rows are numbered from 31, past the Latin buckets: U+30AB is in the second row and gives 32.
    if (c >= kRows[row].first && c <= kRows[row].last) return 31 + static_cast<int>(row);
  }
  return kNoLetterIndex;
}

// The weight is the CP932 code, so U+4E9C weighs 0x889F. That follows the JIS order, in which the
// common kanji are arranged by reading rather than by code point.
uint32_t JapaneseCollator::WeightCodePageIdeograph(uint32_t c) {
  uint16_t code = 0;
  if (c >= 0xFFFF || !CollatorOemDoubleByte(c, &code)) return 0;
  return code;
}

}  // namespace text_collator

// The caller owns the collator and must delete it. An id without a case gets the English rules, so
// null means only that memory ran out.
text_collator::Collator* TextCollatorCreate(int languageId) {
  using namespace text_collator;
  switch (languageId) {
    case 0: return new (std::nothrow) JapaneseCollator;
    case 2: return new (std::nothrow) FrenchCollator;
    case 3: return new (std::nothrow) SpanishCollator;
    case 4: return new (std::nothrow) GermanCollator;
    case 5: return new (std::nothrow) ItalianCollator;
    case 6: return new (std::nothrow) DutchCollator;
    case 7:
    case 17: return new (std::nothrow) PortugueseCollator;
    case 8: return new (std::nothrow) RussianCollator;
    case 9: return new (std::nothrow) KoreanCollator;
    case 10: return new (std::nothrow) TraditionalChineseCollator;
    case 11: return new (std::nothrow) SimplifiedChineseCollator;
    case 12: return new (std::nothrow) FinnishCollator;
    case 13: return new (std::nothrow) SwedishCollator;
    case 14: return new (std::nothrow) DanishCollator;
    case 15: return new (std::nothrow) NorwegianCollator;
    case 16: return new (std::nothrow) PolishCollator;
    case 19: return new (std::nothrow) TurkishCollator;
    default: return new (std::nothrow) EnglishCollator;
  }
}

// Allocates the key and hands it to the caller, who frees it with MetaGenFreeSortKey. Returns 0,
// or -1 for a null out pointer or a lack of memory; *key is then null if key was given, and
// *keyLength is untouched. An empty text succeeds with a key of one byte.
int MetaGenMakeSortKey(int languageId, const char* text, int length, uint8_t** key, int* keyLength, bool skipArticle,
                       bool numeric) {
  if (key) *key = nullptr;
  if (!key || !keyLength) return -1;
  text_collator::Collator* collator = TextCollatorCreate(languageId);
  if (!collator) return -1;
  collator->SetSkipArticle(skipArticle);
  collator->SetNumeric(numeric);
  int size = 0;
  // Measures first. The article and numeric settings must already be in place, since both change
  // the size.
  collator->MakeKey(text, length, nullptr, 0, &size);
  auto* block = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
  if (!block) {
    delete collator;
    return -1;
  }
  collator->MakeKey(text, length, block, size, &size);
  delete collator;
  *key = block;
  *keyLength = size;
  return 0;
}

// Matches the new[] in MetaGenMakeSortKey; a null key is accepted and does nothing.
void MetaGenFreeSortKey(uint8_t* key) { delete[] key; }
