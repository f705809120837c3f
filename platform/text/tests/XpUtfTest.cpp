#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "XpUtf.h"

// The two ways of counting U+FFFD differ only on a complete sequence that decodes to a value
// UTF-8 may not carry; the strict check refuses exactly the inputs either mode repairs.
TEST(XpUtfTest, DecodingModesDifferOnlyOnCompleteForbiddenSequences) {
  struct Case {
    std::string utf8;
    std::u16string maximalSubpart;
    std::u16string wholeSequence;
    bool wellFormed;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xF0\x9F\x8E\xB5", u"a\u00E9\U0001F3B5", u"a\u00E9\U0001F3B5", true},
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD", u"\uFFFD", false},            // overlong
      {"\xED\xA0\x80z", u"\uFFFD\uFFFD\uFFFDz", u"\uFFFDz", false},         // surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", u"\uFFFD", false},  // above U+10FFFF
      {"\xE2\x82z", u"\uFFFDz", u"\uFFFDz", false},                         // cut short
      {"\xC0\xAF\xFF", u"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD", false},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::u16string(u"a\0b", 3), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(XpUtf8ToUtf16(c.utf8), c.maximalSubpart) << "case " << i;
    EXPECT_EQ(XpUtf8ToUtf16(c.utf8, XpUtf8Errors::kWholeSequence), c.wholeSequence) << "case " << i;
    EXPECT_EQ(XpIsWellFormedUtf8(c.utf8), c.wellFormed) << "case " << i;
  }
}

// A file name's text: well-formed UTF-8 reads as it always did; every other byte, and every byte
// of a character that is itself one of the stand-ins, becomes its stand-in.
TEST(XpUtfTest, AFileNameKeepsItsCharactersAndCarriesEveryOtherByteAsAStandIn) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {"Song 01.mp3", u"Song 01.mp3"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xB5 \xEF\xBF\xBD", u"caf\u00E9 \U0001F3B5 \uFFFD"},
      {"caf\xE9.mp3", u"caf\uF7E9.mp3"},                                      // Latin-1
      {"\xE2\x82z", u"\uF7E2\uF782z"},                                        // cut short
      {"\xC0\xAF", u"\uF7C0\uF7AF"},                                          // an overlong '/' stays two bytes
      {"\xED\xA0\x80", u"\uF7ED\uF7A0\uF780"},                                // a surrogate's bytes
      {"\xEF\x9E\x80\xEF\x9F\xBF", u"\uF7EF\uF79E\uF780\uF7EF\uF79F\uF7BF"},  // stand-ins themselves
      {"\xEF\x9D\xBF", u"\uF77F"},                                            // the character just below them
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(XpFileNameToUtf16(c.bytes), c.text) << "case " << i;
    EXPECT_EQ(XpUtf16ToFileName(c.text), c.bytes) << "case " << i;
  }
}

// Any bytes come back unchanged through a text with no unpaired surrogate, which UTF-8 storage
// and the console carry as it is.
TEST(XpUtfTest, EveryByteStringComesBackFromItsFileNameText) {
  auto check = [](const std::string& bytes) {
    const std::u16string text = XpFileNameToUtf16(bytes);
    ASSERT_TRUE(XpIsWellFormedUtf16(text)) << testing::PrintToString(bytes);
    ASSERT_EQ(XpUtf16ToFileName(text), bytes) << testing::PrintToString(bytes);
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  // Longer strings from a fixed sequence, weighted towards bytes that start or continue sequences.
  std::uint32_t state = 12345;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (int n = 0; n < 20000; ++n) {
    std::string bytes(1 + next() % 12, '\0');
    for (char& byte : bytes) {
      const std::uint32_t r = next() >> 8;
      byte = static_cast<char>(r % 4 == 0 ? r >> 8 : 0x80 + ((r >> 8) % 0x80));
    }
    check(bytes);
  }
}

// A name from outside turns into bytes: only '/' and NUL themselves give those bytes, so no
// stand-in can add a component or cut the path short.
TEST(XpUtfTest, NoCodeUnitButSlashAndNulTurnsIntoTheirBytes) {
  for (char32_t unit = 0; unit <= 0xFFFF; ++unit) {
    const std::string bytes = XpUtf16ToFileName(std::u16string(1, static_cast<char16_t>(unit)));
    if (unit == u'/' || unit == 0) {
      EXPECT_EQ(std::string(1, static_cast<char>(unit)), bytes);
    } else {
      EXPECT_EQ(std::string::npos, bytes.find_first_of(std::string("/\0", 2)))
          << std::hex << static_cast<unsigned>(unit);
    }
    if (unit >= kXpFileNameByteFirst && unit <= kXpFileNameByteLast) {
      EXPECT_EQ(std::string(1, static_cast<char>(unit - 0xF700)), bytes);
    }
  }
}
