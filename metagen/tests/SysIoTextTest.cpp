/*
 * Checks text conversion between UTF-8, UTF-16 and the ANSI code pages, and the small types that
 * own the converted text. The plain UTF conversions replace bad input with U+FFFD, while the code
 * page conversions answer it with an empty text. The code page is a setting that outlasts the call
 * that makes it, so it is set before each conversion that depends on it, and the tests that change
 * it put 0 back at their end.
 */
#include "SysIoText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

TEST(SysIoTextTest, Utf8AndUtf16ConvertBothWays) {
  struct Case {
    const char* utf8;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"Caf\xC3\xA9", u"Caf\u00E9"},
      {"\xE3\x81\x82\xE3\x82\xA2", u"\u3042\u30A2"},
      {"\xF0\x9F\x8E\xB5!", u"\U0001F3B5!"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::u16string wide;
    // The result counts code units without a terminating zero: the last case is 3 in UTF-16, a
    // surrogate pair and the exclamation mark, but 5 bytes in UTF-8.
    EXPECT_EQ(SysIoUtf8ToWide(cases[i].utf8, wide), static_cast<int>(cases[i].wide.size())) << "case " << i;
    EXPECT_EQ(wide, cases[i].wide) << "case " << i;
    std::string narrow;
    EXPECT_EQ(SysIoWideToUtf8(cases[i].wide.c_str(), narrow), static_cast<int>(std::strlen(cases[i].utf8)))
        << "case " << i;
    EXPECT_EQ(narrow, cases[i].utf8) << "case " << i;
  }
}

TEST(SysIoTextTest, IllFormedInputBecomesReplacementCharacters) {
  std::u16string wide = u"old";
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // The cut-off pair E3 81 becomes a single replacement, which makes 4 units.
  EXPECT_EQ(SysIoUtf8ToWide("a\xFF"
                            "b\xE3\x81",
                            wide),
            4);
  EXPECT_EQ(wide, u"a\uFFFDb\uFFFD");
  EXPECT_EQ(SysIoUtf8ToWide("\xC0\xAF\xED\xA0\x80", wide), 3);  // overlong, lone continuation, surrogate
  EXPECT_EQ(SysIoUtf8ToWide(nullptr, wide), -1);
  EXPECT_TRUE(wide.empty());
  std::string narrow = "old";
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  // The unpaired surrogate becomes the 3 bytes of U+FFFD, so with x and y the length is 5.
  EXPECT_EQ(SysIoWideToUtf8(lone, narrow), 5);
  EXPECT_EQ(narrow, "x\xEF\xBF\xBDy");
  EXPECT_EQ(SysIoWideToUtf8(nullptr, narrow), -1);
  EXPECT_TRUE(narrow.empty());
}

TEST(SysIoTextTest, AnsiTextUsesTheChosenCodePage) {
  struct Case {
    int32_t codePage;
    const char* bytes;
    std::u16string wide;
  } cases[] = {
      {0, "Caf\xC3\xA9", u"Caf\u00E9"},
      {1, "Caf\xC3\xA9", u"Caf\u00E9"},
      {1, "Caf\xE9", u""},  // not UTF-8: refused
      {1252, "Caf\xE9 \x80", u"Caf\u00E9 \u20AC"},
      {932, "\x82\xA0\x83\x41\x88\x9F", u"\u3042\u30A2\u4E9C"},
      {932, "\x82", u""},  // cut-off double-byte character
      {1251, "\xC0\xE1", u"\u0410\u0431"},
      {949, "\xB0\xA1", u"\uAC00"},
      {936, "\xC4\xE3", u"\u4F60"},
      {950, "\xA7\x41", u"\u4F60"},
      {1250, "\xA5", u"\u0104"},
      {1254, "\xDD", u"\u0130"},
      {99999, "abc", u""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SysIoSetAnsiCodePage(cases[i].codePage);
    std::unique_ptr<std::u16string> wide(SysIoAnsiToWide(nullptr, cases[i].bytes));
    // A refused text still yields a string object, an empty one, which the caller owns because no
    // target was passed.
    ASSERT_TRUE(wide) << "case " << i;
    EXPECT_EQ(*wide, cases[i].wide) << "case " << i;
  }
  std::u16string reused = u"old";
  // With a target given, the same pointer comes back and nothing new is to be freed; a null text
  // empties the target.
  EXPECT_EQ(SysIoAnsiToWide(&reused, nullptr), &reused);
  EXPECT_TRUE(reused.empty());
  SysIoSetAnsiCodePage(0);
}

TEST(SysIoTextTest, TagTextsInUtf8StandAndOthersComeFromTheCodePage) {
  struct Case {
    int32_t codePage;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {1252, "Caf\xC3\xA9", "Caf\xC3\xA9"},                // what Linux tools write
      {1252, "Caf\xE9", "Caf\xC3\xA9"},                    // the code page's own byte
      {1252, "\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},  // not valid UTF-8 as a whole
      {1252, "plain", "plain"},
      {1252, std::string("ab\0\xE9", 4), "ab"},  // up to the first NUL
      {932, "\xE6\x97\xA5", "\xE6\x97\xA5"},
      {932, "\x93\xFA", "\xE6\x97\xA5"},
      {932, "\x82", ""},   // invalid in the code page
      {1, "Caf\xE9", ""},  // the UTF-8 code page refuses it
      {1, "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {1252, "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // a surrogate is no UTF-8
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SysIoSetAnsiCodePage(cases[i].codePage);
    // The choice is made for the text as a whole. C3 A9 E9 starts with a valid UTF-8 pair but ends
    // in a stray byte, so under 1252 each byte is converted alone and three bytes become six.
    EXPECT_EQ(SysIoTagTextToUtf8(cases[i].bytes.data(), cases[i].bytes.size()), cases[i].utf8) << "case " << i;
  }
  EXPECT_EQ(SysIoTagTextToUtf8(nullptr, 3), "");
  SysIoSetAnsiCodePage(0);
}

TEST(SysIoTextTest, HoldersKeepOneFormAtATime) {
  std::unique_ptr<std::string> narrow(SysIoWideToUtf8String(nullptr, u"\u00E9"));
  EXPECT_EQ(*narrow, "\xC3\xA9");
  SysIoTextPair pair(std::string("abc"));
  EXPECT_EQ(*pair.narrow, "abc");
  // Only the form that was passed in is held; the other pointer stays null.
  EXPECT_FALSE(pair.wide);
  SysIoTextHolder holder;
  holder.SetWideForTesting(u"x");
  EXPECT_EQ(holder.kind, SysIoTextHolder::kWide);
  EXPECT_EQ(*holder.wide, u"x");
  holder.Clear();
  EXPECT_EQ(holder.kind, SysIoTextHolder::kEmpty);
  EXPECT_FALSE(holder.wide);
}
