/*
 * Pins down the behaviour of XpString and its narrow counterpart XpStringA: shared text records,
 * editing, searching, comparing, formatting and conversion. Copies point to one reference-counted
 * record, and a change first gives the changing string a record of its own; GetData, GetBuffer and
 * GetRefCount let the tests see this. Several tests pass a string its own buffer, where the source
 * may move or be overwritten during the change. The formatting tests hold to Windows rules for
 * sizes and text arguments, whatever the platform's own printf does.
 */
#include "XpString.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <thread>
#include <vector>

TEST(XpStringTest, DefaultStringIsEmptyAndCopiesBeforeItChanges) {
  XpString a;
  XpString b;
  ASSERT_NE(a.GetBuffer(), nullptr);
  EXPECT_EQ(a.GetLength(), 0);
  EXPECT_EQ(a.GetBuffer()[0], u'\0');
  EXPECT_EQ(a.GetData(), b.GetData()) << "one empty record per thread";
  // Besides a and b there is at least one more holder of the empty record. The check is a lower
  // bound because other empty strings on the thread may share it too.
  EXPECT_GE(a.GetRefCount(), 3);
  a.AppendText(u"x");
  EXPECT_TRUE(a.Equals(u"x"));
  EXPECT_TRUE(b.Equals(u"")) << "other empty strings of the thread stay empty";
  XpString c;
  EXPECT_EQ(c.GetLength(), 0);
}

TEST(XpStringTest, NullTextGivesOwnEmptyRecord) {
  // Unlike a default string, one built from a null pointer does not join the thread's shared empty
  // record, so its count is exactly 1.
  XpString fromNull(static_cast<const char16_t*>(nullptr));
  XpString plain;
  EXPECT_EQ(fromNull.GetLength(), 0);
  EXPECT_NE(fromNull.GetData(), plain.GetData());
  EXPECT_EQ(fromNull.GetRefCount(), 1);
}

TEST(XpStringTest, CopiesShareUntilOneChanges) {
  XpString a(u"hello");
  XpString b = a;
  XpString c;
  c.Share(a);
  EXPECT_EQ(a.GetBuffer(), b.GetBuffer());
  EXPECT_EQ(a.GetRefCount(), 3);
  // The append moves b to its own record, so the count on the old one falls from 3 to 2 and a
  // keeps its text.
  b.AppendText(u"!");
  EXPECT_TRUE(a.Equals(u"hello"));
  EXPECT_TRUE(b.Equals(u"hello!"));
  EXPECT_EQ(a.GetRefCount(), 2);
  // Sharing with itself must not drop the record before taking it again.
  c.Share(c);
  EXPECT_TRUE(c.Equals(u"hello"));
}

TEST(XpStringTest, ReleasedStringTakesANewRecordOnChange) {
  XpString s(u"abc");
  // Release leaves the string without any record, so its buffer is null. Later changes must cope
  // with that: an append starts from empty text, giving "de" and not "abcde".
  s.Release();
  EXPECT_EQ(s.GetBuffer(), nullptr);
  s.AppendText(u"de");
  EXPECT_TRUE(s.Equals(u"de"));
  s.Release();
  s.SetText(u"f");
  EXPECT_TRUE(s.Equals(u"f"));
}

// Left and Right use only the first number. For Mid, a start past the end returns the whole text,
// so Mid(5, 2) of "abc" is "abc"; a negative start counts as 0, so Mid(-3, 2) of "abcdef" is "ab";
// a negative count gives empty text and a count that is too large stops at the end.
TEST(XpStringTest, ExtractionClampsAsDocumented) {
  struct Case {
    const char16_t* text;
    char op;
    int a;
    int b;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"abc", 'M', 5, 2, u"abc"},       {u"abc", 'M', 1, -1, u""},  {u"abcdef", 'M', -3, 2, u"ab"},
      {u"abcdef", 'M', 2, 100, u"cdef"}, {u"abc", 'L', -1, 0, u""},  {u"abc", 'L', 10, 0, u"abc"},
      {u"abc", 'L', 2, 0, u"ab"},        {u"abc", 'R', 2, 0, u"bc"}, {u"abc", 'R', -4, 0, u""},
      {u"abc", 'R', 3, 0, u"abc"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    XpString s(c.text);
    XpString r = c.op == 'M' ? s.Mid(c.a, c.b) : c.op == 'L' ? s.Left(c.a) : s.Right(c.a);
    EXPECT_TRUE(r.Equals(c.expected)) << "case " << i;
  }
  XpString abc(u"abc");
  EXPECT_EQ(abc.Left(10).GetData(), abc.GetData()) << "a full-length Left shares";
}

TEST(XpStringTest, SearchFindsFirstAndLastOccurrences) {
  XpString s(u"abcb");
  // The start index is itself searched, and the result counts from the beginning of the text, not
  // from the start index.
  EXPECT_EQ(s.Find(u'b', 2), 3);
  EXPECT_EQ(s.Find(u'b', 0), 1);
  EXPECT_EQ(s.ReverseFind(u'b'), 3);
  EXPECT_EQ(s.Find(u'x', 0), -1);
  // Searching for the zero character finds the terminator, at index 4 for a text of four
  // characters.
  EXPECT_EQ(s.Find(u'\0', 0), 4);
  EXPECT_EQ(s.Find(u"cb", 0), 2);
  // From index 3 only "b" is left, so the two-character text cannot match.
  EXPECT_EQ(s.Find(u"cb", 3), -1);
  EXPECT_EQ(s.Find(u"zz", 0), -1);
}

// The search goes on after each match and never looks at inserted text. In "aaaa" the pair "aa"
// matches at 0 and 2, not at 1; in "aaa" it matches once and the last "a" stays; turning "b" into
// "bbb" does not match its own output. A null replacement deletes the matches.
TEST(XpStringTest, SubstringReplacementNeverOverlaps) {
  struct Case {
    const char16_t* text;
    const char16_t* from;
    const char16_t* to;
    int count;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"aaaa", u"aa", u"b", 2, u"bb"}, {u"aaa", u"aa", u"b", 1, u"ba"},      {u"abab", u"b", u"bbb", 2, u"abbbabbb"},
      {u"xyz", u"q", u"r", 0, u"xyz"},  {u"a-b-c", u"-", nullptr, 2, u"abc"}, {u"", u"a", u"b", 0, u""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpString s(cases[i].text);
    EXPECT_EQ(s.Replace(cases[i].from, cases[i].to), cases[i].count) << "case " << i;
    EXPECT_TRUE(s.Equals(cases[i].expected)) << "case " << i;
  }
}

TEST(XpStringTest, SubstringReplacementBoundDoesNotWrapIn32Bits) {
  // 70000 characters grown by a 40000-character replacement: the bound's product exceeds 2^31.
  std::u16string text(70000, u'a');
  std::u16string replacement(40000, u'b');
  XpString s(std::u16string_view{text});
  // The product is 70000 * 40000 = 2,800,000,000, above the 32-bit limit of 2,147,483,647. The
  // pattern is 700 characters long, so it matches 70000 / 700 = 100 times and the true result is
  // 4,000,000 characters.
  EXPECT_EQ(
      s.Replace(u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                replacement.c_str()),
      100);
  EXPECT_EQ(s.GetLength(), 100 * 40000);
}

TEST(XpStringTest, SubstringReplacementSucceedsWhenOnlyTheCrudeBoundIsTooLarge) {
  // One rare match with a long replacement: the result is small, the crude bound is not.
  std::u16string text(100000, u'a');
  text += u'x';
  const std::u16string replacement(30000, u'b');
  XpString s(std::u16string_view{text});
  // The crude bound is 100001 * 30000, about three billion characters, while the result needs only
  // 100001 - 1 + 30000 = 130000. A refusal based on the bound alone would fail a harmless call.
  EXPECT_EQ(s.Replace(u"x", replacement.c_str()), 1);
  EXPECT_EQ(s.GetLength(), 130000);
  EXPECT_EQ(s.GetAt(100000), u'b');
}

TEST(XpStringTest, CharacterReplacement) {
  XpString s(u"a.b.c");
  EXPECT_EQ(s.Replace(u'.', u'/'), 2);
  EXPECT_TRUE(s.Equals(u"a/b/c"));
  // The text does contain an "a", but replacing a character by itself counts as no replacement.
  EXPECT_EQ(s.Replace(u'a', u'a'), 0);
  XpString empty;
  EXPECT_EQ(empty.Replace(u'a', u'b'), 0);
  XpString shared = s;
  // The replacement changes characters in place, so s must leave the record it shares with the
  // copy first.
  EXPECT_EQ(s.Replace(u'/', u'\\'), 2);
  EXPECT_TRUE(shared.Equals(u"a/b/c"));
}

TEST(XpStringTest, AppendingOwnTextDoublesIt) {
  XpString s(u"ab");
  // The source is the string's own buffer. Its first copied character lands on the terminator, so
  // a copy that ran until it met a zero would never find one; the length has to be taken
  // beforehand.
  s.AppendText(s.GetBuffer());
  EXPECT_TRUE(s.Equals(u"abab"));
  XpString t(u"xyz");
  t.AppendText(t.GetBuffer() + 1);
  EXPECT_TRUE(t.Equals(u"xyzyz"));
}

TEST(XpStringTest, SettingTextFromOwnBufferSurvivesReallocation) {
  std::u16string longText(300, u'q');
  longText += u"tail";
  XpString s(std::u16string_view{longText});
  // 304 characters and the terminator need 305 units, rounded up to the next multiple of 64, which
  // is 320.
  ASSERT_EQ(s.GetCapacity(), 320);
  s.SetText(s.GetBuffer() + 300);  // shrinks the buffer while reading from it
  EXPECT_TRUE(s.Equals(u"tail"));
  EXPECT_EQ(s.GetCapacity(), 64);
  XpString u(u"hello");
  // Source and target overlap by two characters' shift, so the move must not overwrite text it has
  // yet to read.
  u.AssignUtf16(u.GetBuffer() + 2);
  EXPECT_TRUE(u.Equals(u"llo"));
}

// Capacity counts the terminator: 64 characters need 65 units and get 128, 200 need 201 and get
// 256. Shrinking compares the rounded size, not the character count, with half the present
// capacity. Ten characters need 64, which is not under half of 128, so 128 stays; it is under half
// of 256, so that shrinks to 64.
TEST(XpStringTest, CapacityGrowsInStepsOf64AndShrinksUnderHalf) {
  XpString s;
  s.SetText(std::u16string(64, u'x').c_str());
  EXPECT_EQ(s.GetCapacity(), 128);
  s.SetText(std::u16string(10, u'x').c_str());
  EXPECT_EQ(s.GetCapacity(), 128);
  s.SetText(std::u16string(200, u'x').c_str());
  EXPECT_EQ(s.GetCapacity(), 256);
  s.SetText(std::u16string(10, u'x').c_str());
  EXPECT_EQ(s.GetCapacity(), 64);
  XpString t(u"");
  EXPECT_EQ(t.GetCapacity(), 64);
  // 63 characters and the terminator fill 64 units exactly; one more character forces the next
  // step.
  for (int i = 0; i < 63; ++i) t.AppendChar(u'a');
  EXPECT_EQ(t.GetCapacity(), 64);
  t.AppendChar(u'a');
  EXPECT_EQ(t.GetCapacity(), 128);
}

TEST(XpStringTest, ComparisonsAreOrdinalOrCaseFolded) {
  XpString a(u"a");
  XpString b(u"b");
  EXPECT_EQ(a.Compare(u"b"), -1);
  EXPECT_EQ(a.Compare(u"a"), 0);
  EXPECT_EQ(b.Compare(u"a"), 1);
  // As a signed 16-bit number 0xFF01 would be negative and sort before "a".
  EXPECT_EQ(XpString(u"\xFF01").Compare(u"a"), 1) << "code units compare unsigned";
  EXPECT_FALSE(XpString(u"abc").Equals(u"ABC"));
  EXPECT_EQ(XpString(u"abc").CompareNoCase(u"ABC"), 0);
  EXPECT_LT(XpString(u"abc").CompareNoCase(u"ABD"), 0);
  EXPECT_TRUE(XpString(u"x").Differs(XpString(u"y")));
}

// In a wide format %s and %c take wide arguments and %S and %C narrow ones; in a narrow format the
// roles are swapped. The prefixes in %hs and %ls fix the width whatever the format's own. Wide
// text that goes into a narrow string becomes UTF-8, so U+00E9 turns into the two bytes C3 A9.
TEST(XpStringTest, FormatFollowsWindowsWideRules) {
  XpString s;
  s.Format(u"%s|%S|%c|%C|%hs|%ls", u"wide", "narrow", u'W', 'n', "h", u"l");
  EXPECT_TRUE(s.Equals(u"wide|narrow|W|n|h|l")) << s.ToUtf8();
  XpStringA n;
  n.Format("%s|%S|%c|%C", "narrow", u"wid\u00e9", 'n', u'\u00e9');
  EXPECT_EQ(n.ToStd(), "narrow|wid\xc3\xa9|n|\xc3\xa9");
}

// Some rows combine rules. For "%5.2s" the precision first cuts "abc" to "ab", then the width pads
// it to five characters. "%-*s" takes its width from the arguments, and the minus sign puts the
// padding on the right. %p gives 16 upper-case digits without a prefix, and a null text prints as
// "(null)".
TEST(XpStringTest, FormatDirectivesTable) {
  struct Case {
    const char16_t* expected;
    XpString actual;
  };
  const Case cases[] = {
      {u"42", XpString::Formatted(u"%d", 42)},
      {u"  -42", XpString::Formatted(u"%5d", -42)},
      {u"-0042", XpString::Formatted(u"%05d", -42)},
      {u"42   |", XpString::Formatted(u"%-5d|", 42)},
      {u"+7", XpString::Formatted(u"%+d", 7)},
      {u"4294967295", XpString::Formatted(u"%u", 0xFFFFFFFFu)},
      {u"ff FF 0xff 17", XpString::Formatted(u"%x %X %#x %o", 255, 255, 255, 15)},
      {u"000a", XpString::Formatted(u"%04x", 10)},
      {u"%", XpString::Formatted(u"%%")},
      {u"9223372036854775807", XpString::Formatted(u"%I64d", 9223372036854775807LL)},
      {u"18446744073709551615", XpString::Formatted(u"%llu", 18446744073709551615ULL)},
      {u"-5", XpString::Formatted(u"%ld", -5L)},
      {u"1.500000", XpString::Formatted(u"%f", 1.5)},
      {u"1.50", XpString::Formatted(u"%.2f", 1.5)},
      {u"1e+10", XpString::Formatted(u"%g", 1e10)},
      {u"1.000000e+00", XpString::Formatted(u"%e", 1.0)},
      {u"   ab", XpString::Formatted(u"%5.2s", u"abc")},
      {u"ab   |", XpString::Formatted(u"%-*s|", 5, u"ab")},
      {u"007", XpString::Formatted(u"%.3d", 7)},
      {u"(null)", XpString::Formatted(u"%s", static_cast<const char16_t*>(nullptr))},
      {u"\U0001F600", XpString::Formatted(u"%S", "\xF0\x9F\x98\x80")},
      {u"00000000000000FF", XpString::Formatted(u"%p", reinterpret_cast<void*>(0xFF))},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(cases[i].actual.Equals(cases[i].expected)) << "case " << i << ": " << cases[i].actual.ToUtf8();
  }
}

// On Windows a long has 32 bits and a long double is a plain double, so %ld, %lu and %Lf take
// those sizes even where the platform's own types are larger. The argument after them shows that
// reading stays in step. The # flag makes sure octal output starts with 0 but adds none if it
// already does: 2 with precision 3 stays "002", 8 becomes "010", and 0 with precision 0 prints "0"
// instead of nothing.
TEST(XpStringTest, FormatTakesWindowsSizesAndTheOctalAlternateForm) {
  struct Case {
    const char16_t* expected;
    XpString actual;
  };
  const std::int32_t minusOne = -1;
  const std::uint32_t big = 4000000000u;
  const Case cases[] = {
      {u"-1 7", XpString::Formatted(u"%ld %d", minusOne, 7)},
      {u"4000000000 ffffffff", XpString::Formatted(u"%lu %lx", big, 0xFFFFFFFFu)},
      {u"-1", XpString::Formatted(u"%lld", -1LL)},
      {u"1.500000 2", XpString::Formatted(u"%Lf %d", 1.5, 2)},
      {u"002", XpString::Formatted(u"%#.3o", 2)},
      {u"0", XpString::Formatted(u"%#.0o", 0)},
      {u"0", XpString::Formatted(u"%#o", 0)},
      {u"010", XpString::Formatted(u"%#o", 8)},
      {u"  010", XpString::Formatted(u"%#5o", 8)},
      {u"", XpString::Formatted(u"%.0o", 0)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(cases[i].actual.Equals(cases[i].expected)) << "case " << i << ": " << cases[i].actual.ToUtf8();
  }
  EXPECT_EQ(XpStringA::Formatted("%lu|%#.3o", big, 2).ToStd(), "4000000000|002");
}

TEST(XpStringTest, ACharacterZeroEndsTheFormattedText) {
  XpString wide;
  // The zero character is produced by the format but ends the text there, so the "b" after it is
  // lost and the length is 1. A later append continues from that end.
  wide.Format(u"a%cb", 0);
  EXPECT_EQ(wide.GetLength(), 1);
  wide.AppendFormat(u"-%Cc", 0);
  EXPECT_TRUE(wide.Equals(u"a-")) << wide.ToUtf8();
  XpStringA narrow;
  narrow.Format("x%cy", 0);
  EXPECT_EQ(narrow.ToStd(), "x");
  narrow.AppendFormat("%Cz", 0);
  EXPECT_EQ(narrow.ToStd(), "x");
  EXPECT_EQ(narrow.GetLength(), 1);
}

TEST(XpStringTest, InvalidFormatLeavesTextUnchanged) {
  XpString s(u"before");
  s.Format(u"%y %d", 1);
  EXPECT_TRUE(s.Equals(u"before"));
  s.Format(u"trailing %");
  EXPECT_TRUE(s.Equals(u"before"));
  s.Format(u"%n", nullptr);
  EXPECT_TRUE(s.Equals(u"before"));
  // AppendFormat reports a bad format as a negative number; on success it returns the number of
  // characters added, which is 3 for " 12".
  EXPECT_LT(s.AppendFormat(u"%k"), 0);
  EXPECT_TRUE(s.Equals(u"before"));
  EXPECT_EQ(s.AppendFormat(u" %d", 12), 3);
  EXPECT_TRUE(s.Equals(u"before 12"));
}

TEST(XpStringTest, FormatRefusesWhatWouldReadMissingArgumentsOrFillGigabytes) {
  // Each format is an error: the text stays and no argument beyond those given is read.
  struct Case {
    const char16_t* format;
  };
  // The conversion character must be compared as a whole 16-bit unit. Cut to its low byte, U+0164
  // would pass as "d" and read an argument as a number.
  const Case cases[] = {
      {u"%\u0164"},   // low byte is 'd'
      {u"%\u0173"},   // low byte is 's'
      {u"%l\u0163"},  // low byte is 'c'
      {u"%99999999d"}, {u"%.99999999d"}, {u"%.99999999f"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpString s(u"before");
    s.Format(cases[i].format, u"arg", 1.0);
    EXPECT_TRUE(s.Equals(u"before")) << "case " << i << ": " << s.ToUtf8().substr(0, 40);
  }
  XpString s(u"before");
  s.Format(u"%*d", 0x7FFFFFFF, 1);
  EXPECT_TRUE(s.Equals(u"before")) << "a width taken from the arguments is capped as well";
  // The same huge number is fine here, because as a precision it is only an upper limit and the
  // text ends after three characters.
  s.Format(u"%.*s|", 0x7FFFFFFF, u"abc");
  EXPECT_TRUE(s.Equals(u"abc|")) << "a text's precision only limits what is read";
}

TEST(XpStringTest, ConcatenationAndConversions) {
  XpString a(u"ab");
  EXPECT_TRUE(XpString::Concat(a, XpString(u"cd")).Equals(u"abcd"));
  EXPECT_TRUE(XpString::Concat(a, u"x").Equals(u"abx"));
  EXPECT_TRUE(XpString::Concat(u"x", a).Equals(u"xab"));
  EXPECT_EQ(XpStringA::Concat(XpStringA("a"), "b").ToStd(), "ab");

  XpStringA narrow("caf\xc3\xa9 \xF0\x9F\x98\x80");
  XpString wide(narrow);
  EXPECT_TRUE(wide.Equals(u"caf\u00e9 \U0001F600"));
  XpStringA back(wide);
  EXPECT_EQ(back.ToStd(), narrow.ToStd());
  // The byte FF cannot occur in UTF-8, so one replacement character stands in for it instead of
  // the conversion failing.
  EXPECT_TRUE(XpNarrowToWide(XpStringA("\xff")).Equals(u"\xFFFD")) << "malformed bytes are substituted";
}

// The same text needs different bytes in each code page: U+00E9 is C3 A9 in 65001 but the single
// byte E9 in 1252, and in 932 two bytes form one character. Each call must fully replace the old
// text, and null bytes count as empty text.
TEST(XpStringTest, AssignMultiByteUsesTheCodePage) {
  struct Case {
    const char* bytes;
    unsigned codePage;
    const char16_t* expected;
  };
  const Case cases[] = {
      {"\xc3\xa9t\xc3\xa9", 65001, u"\u00e9t\u00e9"},
      {"\xe9t\xe9", 1252, u"\u00e9t\u00e9"},
      {"\x82\xa0", 932, u"\u3042"},
      {"\x80", 1252, u"\u20ac"},
      {"", 65001, u""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpString s(u"old");
    s.AssignMultiByte(cases[i].bytes, cases[i].codePage);
    EXPECT_TRUE(s.Equals(cases[i].expected)) << "case " << i << ": " << s.ToUtf8();
  }
  XpString s(u"old");
  s.AssignMultiByte(nullptr, 65001);
  EXPECT_EQ(s.GetLength(), 0);
}

TEST(XpStringTest, SharedCopiesSurviveConcurrentUseOnManyThreads) {
  XpString shared(u"shared text");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The capture is by value, so each thread owns a reference of its own and works on the common
    // record only through the count. The occasional append must detach, and each thread also
    // changes a string that began as its empty record.
    threads.emplace_back([shared] {
      for (int i = 0; i < 2000; ++i) {
        XpString copy = shared;
        XpString other(copy);
        if (i % 7 == 0) other.AppendChar(u'x');
        XpString empty;
        empty.SetText(u"e");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.GetRefCount(), 1);
  EXPECT_TRUE(shared.Equals(u"shared text"));
}

TEST(XpStringTest, DecimalsDoNotDependOnTheRoundingMode) {
  const int saved = std::fegetround();
  std::fesetround(FE_TOWARDZERO);
  // The double nearest 0.3 lies just below it, so rounding toward zero would print 0.29. 2.25 is
  // exactly halfway, and the tie goes to the even digit, giving 2.2.
  XpString s = XpString::Formatted(u"%.2f %.1f", 0.3, 2.25);
  // The mode is read before the test restores it, so the check sees what Formatted left behind.
  const int during = std::fegetround();
  std::fesetround(saved);
  EXPECT_TRUE(s.Equals(u"0.30 2.2")) << s.ToUtf8();
  EXPECT_EQ(during, FE_TOWARDZERO) << "the caller's rounding mode is restored";
}
