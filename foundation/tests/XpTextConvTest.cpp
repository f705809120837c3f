/*
 * Checks conversion between UTF-16 and UTF-8, positional placeholder formatting, trimming, and the
 * path and version lookups for the running module. Expected values are written out as literals,
 * except in the malformed-input test, which gets them from a Python child process and skips when
 * that process gives no complete answer. In that test bytes travel as hex in both directions, so
 * neither the shell nor the pipe's text encoding can alter them.
 */
#include "XpTextConv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[3];
  // The unsigned type matters: a signed char holding 0xC3 would be promoted to a negative int, and
  // the three-byte buffer would cut "ffffffc3" to "ff".
  for (unsigned char b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

}  // namespace

TEST(XpTextConvTest, Utf8RoundTrips) {
  EXPECT_EQ(XpUtf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(XpUtf16ToUtf8(u""), "");
  // U+1F600 takes two UTF-16 units, and the pair must come out as one four-byte sequence.
  EXPECT_EQ(XpUtf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(XpUtf16ToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz") << "an unpaired surrogate is substituted";
  EXPECT_TRUE(XpUtf8ToString("\xC3\xA9").Equals(u"\u00e9"));
  EXPECT_EQ(XpUtf8ToString(nullptr).GetLength(), 0);
  EXPECT_EQ(XpUtf8ToString("").GetLength(), 0);
  // The explicit length 5 puts a NUL at index 2; the conversion ends there and drops "cd".
  EXPECT_TRUE(XpStringFromUtf8StdString(std::string("ab\0cd", 5)).Equals(u"ab"));
  EXPECT_EQ(XpString(u"\u65e5\u672c").ToUtf8(), "\xE6\x97\xA5\xE6\x9C\xAC");
}

TEST(XpTextConvTest, PositionalPlaceholders) {
  struct Case {
    const char16_t* templ;
    std::initializer_list<XpString> args;
    const char16_t* expected;
  };
  // A number without an argument stays as written. A placeholder takes one digit, so "%10" is "%1"
  // followed by "0".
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
  // Rescanning the output would turn the inserted "%2" into "B" and give "B / B".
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

TEST(XpTextConvTest, MalformedUtf8IsReplacedAsPythonDoes) {
  // Python substitutes one U+FFFD per maximal ill-formed subpart; it checks us independently.
  const std::vector<std::string> inputs = {
      "\xE2\x82",
      "\xE2\x82"
      "A",
      "\xC0\xAF",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF0\x9F\x98",
      "\xF0\x9F\x98\x80"
      "\x80",
      "\xFF\xFE"
      "a",
      "\xC3",
      "a\xE1\x80\xE2\xF0\x91\x92\xF1\xBF"
      "b",
      "\xF8\x88\x80\x80\x80",
      "\xEF\xBF\xBF",
      "\xED\x9F\xBF\xEE\x80\x80",
  };
  std::string script =
      "import sys\nfor h in sys.argv[1:]:\n"
      "    print(bytes.fromhex(h).decode('utf-8', 'replace').encode('utf-8').hex())\n";
  std::string command = "python3 -c \"" + script + "\"";
  for (const std::string& input : inputs) command += " " + Hex(input);
  command += " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> expected;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    expected.push_back(text);
  }
  // The loop below indexes expected by input number, so a short list must end the test here.
  if (pclose(pipe) != 0 || expected.size() != inputs.size()) GTEST_SKIP() << "python3 is not available";
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Passing c_str() loses nothing, because no input contains a NUL byte.
    EXPECT_EQ(Hex(XpUtf8ToString(inputs[i].c_str()).ToUtf8()), expected[i]) << "case " << i;
  }
}
