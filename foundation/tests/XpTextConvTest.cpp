#include "XpTextConv.h"

#include <gtest/gtest.h>

TEST(XpTextConvTest, Utf8RoundTrips) {
  EXPECT_EQ(XpUtf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(XpUtf16ToUtf8(u""), "");
  EXPECT_EQ(XpUtf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(XpUtf16ToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz") << "an unpaired surrogate is substituted";
  EXPECT_TRUE(XpUtf8ToString("\xC3\xA9").Equals(u"\u00e9"));
  EXPECT_EQ(XpUtf8ToString(nullptr).GetLength(), 0);
  EXPECT_EQ(XpUtf8ToString("").GetLength(), 0);
  EXPECT_TRUE(XpUtf8ToString("\xE2\x82").Equals(u"\xFFFD")) << "a truncated sequence is substituted";
  EXPECT_TRUE(XpUtf8ToString("\xC0\xAF").Equals(u"\xFFFD\xFFFD")) << "an overlong form is refused";
  EXPECT_TRUE(XpStringFromUtf8StdString(std::string("ab\0cd", 5)).Equals(u"ab"));
  EXPECT_EQ(XpString(u"\u65e5\u672c").ToUtf8(), "\xE6\x97\xA5\xE6\x9C\xAC");
}

TEST(XpTextConvTest, PositionalPlaceholders) {
  struct Case { const char16_t* templ; std::initializer_list<XpString> args; const char16_t* expected; };
  const Case cases[] = {
      {u"Copy %1 to %2", {XpString(u"A"), XpString(u"B")}, u"Copy A to B"},
      {u"%2 only", {XpString(u"A")}, u"%2 only"},
      {u"100%% %1", {XpString(u"A")}, u"100%% A"},
      {u"%1 and %1", {XpString(u"x")}, u"x and x"},
      {u"%2 before %1", {XpString(u"a"), XpString(u"b")}, u"b before a"},
      {u"%10", {XpString(u"A")}, u"A0"},
      {u"end %", {XpString(u"A")}, u"end %"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpString result = XpFormatPositional(XpString(cases[i].templ), cases[i].args);
    EXPECT_TRUE(result.Equals(cases[i].expected)) << "case " << i << ": " << result.ToUtf8();
  }
}

TEST(XpTextConvTest, PositionalArgumentsAreNeverExpandedAgain) {
  // A "%2" inside the first text stays literal, and no missing argument is ever read.
  XpString result = XpFormatPositional(XpString(u"%1"), XpString(u"50%2 off"));
  EXPECT_TRUE(result.Equals(u"50%2 off"));
  result = XpFormatPositional(XpString(u"%1 / %2"), XpString(u"%2"), XpString(u"B"));
  EXPECT_TRUE(result.Equals(u"%2 / B"));
}

TEST(XpTextConvTest, TrimDropsOuterWhiteSpaceOnly) {
  EXPECT_TRUE(XpTrim(XpString(u" \t  \t")).Equals(u""));
  EXPECT_TRUE(XpTrim(XpString(u"\r\n a  b \v\f")).Equals(u"a  b"));
  EXPECT_TRUE(XpTrim(XpString(u"x")).Equals(u"x"));
}

TEST(XpTextConvTest, ModulePathAndVersion) {
  XpString path = XpGetModulePath();
  ASSERT_GT(path.GetLength(), 0);
  EXPECT_EQ(path.GetAt(0), u'/');
  EXPECT_TRUE(XpGetModuleFolder().Equals(path.Left(path.ReverseFind(u'/') + 1)));
  EXPECT_GT(XpGetFileVersion(XpString(u"")).GetLength(), 0);
  EXPECT_EQ(XpGetFileVersion(XpString(u"/etc/hostname")).GetLength(), 0) << "files without version values give nothing";
}
