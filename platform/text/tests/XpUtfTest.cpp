#include <gtest/gtest.h>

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
