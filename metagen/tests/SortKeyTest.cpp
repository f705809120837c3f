/*
 * Checks the binary sort keys that let texts of different languages be ordered by comparing bytes.
 * Two helpers send a text through MetaGenMakeSortKey, copy the key and free it: one gives hex for
 * tests of the exact format, the other gives bytes for tests of order and equality. Further tests
 * use the collators directly for buffer limits, language choice and index buckets, and compare the
 * fold tables with Python's Unicode data. The last test repeats a few keys through the shared
 * library, where the language is set once by Initialize.
 */
#include "TextCollator.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using text_collator::Collator;

// Puts a space after five bytes because a key element is five bytes long: a class byte and a
// four-byte weight, highest byte first. An English "c" reads 0100000002.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i > 0 && i % 5 == 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The key through the library's entry point; the text sits in a block of its
// exact size so that any read past its end is caught by the sanitizer.
std::string KeyHex(int language, const std::string& text, bool skipArticle = false, bool numeric = false) {
  // The copy has no terminator, so the length passed along is the sole limit of the text. An empty
  // text still gets a block of one byte, and its length stays 0.
  std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
  std::memcpy(exact.get(), text.data(), text.size());
  uint8_t* key = nullptr;
  int size = 0;
  EXPECT_EQ(
      0, MetaGenMakeSortKey(language, exact.get(), static_cast<int>(text.size()), &key, &size, skipArticle, numeric));
  // The hex text has to be made before the key is freed.
  std::string hex = Hex(key, static_cast<size_t>(size));
  MetaGenFreeSortKey(key);
  return hex;
}

// Vectors of uint8_t compare byte by byte as unsigned values, with a prefix before the longer key.
// This is the order that the sorting tests rely on.
std::vector<uint8_t> Key(int language, const std::string& text, bool numeric = false) {
  uint8_t* key = nullptr;
  int size = 0;
  MetaGenMakeSortKey(language, text.data(), static_cast<int>(text.size()), &key, &size, false, numeric);
  std::vector<uint8_t> out(key, key + size);
  MetaGenFreeSortKey(key);
  return out;
}

// These ids belong to MetaGenMakeSortKey and TextCollatorCreate. The library's Initialize counts
// differently: Turkish is 19 here and 18 there.
constexpr int kJapanese = 0, kEnglish = 1, kSpanish = 3, kGerman = 4, kRussian = 8, kKorean = 9,
              kTraditionalChinese = 10, kSimplifiedChinese = 11, kFinnish = 12, kSwedish = 13, kDanish = 14,
              kNorwegian = 15, kPolish = 16, kTurkish = 19;

// The class byte comes first and so outranks the weight. In the English cases 01 marks letters, 02
// digits, 03 symbols and 04 the rest, with the space among them; Japanese puts kana at 01 and
// moves Latin letters to 02, digits to 03 and symbols to 04. An empty text is the single byte ff.
TEST(SortKeyTest, KeysHaveTheExactBytesOfTheFormat) {
  struct Case {
    int language;
    std::string text;
    // Drops a leading article together with the space behind it: "An a" gives the key of "a", and
    // "the " leaves nothing and gives ff. "The" with no space is kept as a word.
    bool skipArticle;
    // Turns a run of digits into one element holding its value: "10" becomes 020000000a instead of
    // one element for '1' and one for '0'. Values above 4294967295 stay at ffffffff.
    bool numeric;
    std::string expected;
  };
  // Weights follow the alphabet of the language. English o weighs 14, as the first half of Œ
  // shows, while in Spanish ñ takes 14 and o moves to 15. Letters such as ß and Œ give two
  // elements, so they sort as "ss" and "oe". A leading byte order mark adds nothing to the key.
  const Case cases[] = {
      {kEnglish, "", false, false, "ff"},
      {kEnglish, "\xEF\xBB\xBF", false, false, "ff"},
      {kEnglish, "abc", false, false, "0100000000 0100000001 0100000002"},
      {kEnglish, "ABC", false, false, "0100000000 0100000001 0100000002"},
      {kEnglish,
       "\xEF\xBB\xBF"
       "a",
       false, false, "0100000000"},
      {kEnglish, "the ", true, false, "ff"},
      {kEnglish, "The", true, false, "0100000013 0100000007 0100000004"},
      {kEnglish, "An a", true, false, "0100000000"},
      {kEnglish, "a 1!", false, false, "0100000000 0400000020 0200000031 0300000021"},
      {kEnglish, "k 10", false, true, "010000000a 0400000020 020000000a"},
      {kEnglish, "k 10", false, false, "010000000a 0400000020 0200000031 0200000030"},
      {kEnglish, "4294967295", false, true, "02ffffffff"},
      {kEnglish, "99999999999x", false, true, "02ffffffff 0100000017"},
      {kEnglish, "\xEF\xBC\x91\xEF\xBC\x92", false, true, "020000000c"},              // full-width 12
      {kEnglish, "\xC3\x9F", false, false, "0100000012 0100000012"},                  // ß
      {kEnglish, "\xC5\x92", false, false, "010000000e 0100000004"},                  // Œ
      {kEnglish, "\xC3\xBE\xE2\x82\xAC", false, false, "01000000fe 03000020ac"},      // þ, € a symbol
      {kEnglish, "\xEF\xBC\xA1\xE3\x80\x80", false, false, "0100000000 0400000020"},  // Ａ, ideographic space
      {kEnglish, "a\xE3\x81", false, false, "0100000000 0100000000"},                 // cut-off sequence: its lead byte
      {kEnglish, "\x80\xFF", false, false, "0400000080 0100000018"},  // stray bytes count as themselves (ÿ)
      {kSpanish, "\xC3\xB1o", false, false, "010000000e 010000000f"},
      {kPolish, "\xC5\x82\xC3\xA9", false, false, "0100000010 0100000007"},  // łé
      {kPolish, "\xC3\xBE", false, false, "0100000000"},                     // other letters weigh 0
      {kSwedish, "\xC3\x85\xC3\xA4\xC3\xB6", false, false, "010000001a 010000001b 010000001c"},
      {kDanish, "\xC3\x86\xC3\xB8\xC3\xA5", false, false, "010000001a 010000001b 010000001c"},
      {kTurkish, "I\xC4\xB1\xC4\xB0i", false, false, "010000000b 010000000b 010000000c 010000000c"},
      {kTurkish, "q\xC3\xA7", false, false, "0100000021 0100000004"},
      {kRussian, "\xD0\x96\xD0\xB6\xD0\x81", false, false, "0400000006 0400000006 0500000401"},  // Жж Ё
      {kKorean, "\xED\x95\x9C", false, false, "040000d55c"},
      {kSimplifiedChinese, "\xE4\xB8\xAD", false, false, "0400004e2d"},
      {kTraditionalChinese, "\xE4\xB8\xAD", false, false, "0400004e2d"},
      {kJapanese, "\xE3\x81\x82\xE3\x82\xA2", false, false, "01000030a2 01000030a2"},  // あア
      {kJapanese, "\xE3\x82\xAC\xEF\xBD\xB6", false, false, "01000030ab 01000030ab"},  // ガ half-width ka
      {kJapanese, "\xE3\x82\x84\xE3\x83\xA3", false, false, "01000030e3 01000030e3"},  // や ャ
      {kJapanese, "a1!", false, false, "0200000000 0300000031 0400000021"},
      {kJapanese, "\xE6\xBC\xA2", false, false, "0500008abf"},      // 漢, code 8ABF in code page 932
      {kJapanese, "\xF0\xA0\x80\x80", false, false, "0600020000"},  // U+20000: no code
      {kJapanese, "\xF0\xA4\xB8\x80", false, false, "0500000000"},  // U+24E00: code of its low 16 bits, weight 0
      {kJapanese, "\xD0\x96\xED\x95\x9C", false, false, "0700000436 070000d55c"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.expected, KeyHex(c.language, c.text, c.skipArticle, c.numeric)) << "case " << i;
  }
}

TEST(SortKeyTest, NullTextGivesTheEmptyKey) {
  uint8_t* key = nullptr;
  int size = 0;
  // A null text counts as empty even though the length says 5. The one-byte key is still allocated
  // and has to be freed by the caller.
  ASSERT_EQ(0, MetaGenMakeSortKey(kEnglish, nullptr, 5, &key, &size, true, true));
  ASSERT_EQ(1, size);
  EXPECT_EQ(0xFF, key[0]);
  MetaGenFreeSortKey(key);
}

TEST(SortKeyTest, TextsOfEachLanguageSortInTheExpectedOrder) {
  struct Case {
    int language;
    bool numeric;
    std::vector<std::string> ascending;
  };
  // The class decides first, so "1999" follows "zebra" and "!bang" comes before " space". Without
  // number handling "Track 10" precedes "Track 9", because '1' is below '9'; with it the values 9
  // and 10 are compared. "banana split" follows "Banana" because a prefix sorts first.
  const Case cases[] = {
      {kEnglish,
       false,
       {"apple", "Banana", "banana split", "cherry", "Track 10", "Track 9", "zebra", "1999", "2", "!bang", " space"}},
      {kEnglish, true, {"Track 1", "Track 2", "Track 9", "Track 10", "Track 100", "Track 4294967295"}},
      {kGerman,
       false,
       {"Ol", "\xC3\x96lfarbe",
        "Stra\xC3\x9F"
        "e",
        "Strasse!"}},
      {kSpanish, false, {"nz", "\xC3\xB1u", "oa"}},
      {kSwedish, false, {"zon", "\xC3\xA5l", "\xC3\xA4pple", "\xC3\xB6l"}},
      {kFinnish, false, {"zon", "\xC3\xA5l", "\xC3\xA4pple", "\xC3\xB6l"}},
      {kDanish,
       false,
       {"zulu",
        "\xC3\xA6"
        "ble",
        "\xC3\xB8l", "\xC3\xA5r"}},
      {kNorwegian,
       false,
       {"zulu",
        "\xC3\xA6"
        "ble",
        "\xC3\xB8l", "\xC3\xA5r"}},
      {kPolish, false, {"a", "\xC4\x85", "b", "c", "\xC4\x87", "l", "\xC5\x82", "z", "\xC5\xBA", "\xC5\xBC"}},
      {kTurkish,
       false,
       {"\xC4\xB1l\xC4\xB1k", "i\xC3\xA7", "kuzu", "\xC3\xB6rnek", "su",
        "\xC5\x9F"
        "eker",
        "zaman", "quiz", "wolf", "xenon"}},
      {kRussian, false, {"zoo", "1", "\xD0\xB0\xD0\xB1", "\xD0\x91\xD0\xB0", "\xD1\x8F", "\xD0\x81"}},
      {kKorean, false, {"abc", "9", "#", "\xEA\xB0\x80", "\xED\x95\x9C", "\xE4\xB8\xAD"}},
      {kSimplifiedChinese, false, {"abc", "9", "#", "\xE4\xB8\x80", "\xE4\xB8\xAD", "\xED\x95\x9C"}},
      // kana, Latin, digits, symbols, code-page ideographs, other ideographs, the rest
      {kJapanese,
       false,
       {"\xE3\x81\x82", "\xE3\x82\xAB", "\xE3\x83\xB3", "abc", "9", "#", "\xE4\xB8\x80", "\xE6\xBC\xA2",
        "\xF0\xA0\x80\x80", "\xD0\x96"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Comparing neighbours is enough, since the order of byte strings is transitive. The
    // comparison is strict, so two equal keys fail as well.
    for (size_t j = 1; j < c.ascending.size(); ++j) {
      EXPECT_LT(Key(c.language, c.ascending[j - 1], c.numeric), Key(c.language, c.ascending[j], c.numeric))
          << "case " << i << ": \"" << c.ascending[j - 1] << "\" before \"" << c.ascending[j] << "\"";
    }
  }
}

TEST(SortKeyTest, VariantsOfOneWordGiveOneKey) {
  struct Case {
    int language;
    std::string a;
    std::string b;
    // False marks letters that a language counts as its own. Danish Æ is one element with a weight
    // behind z, so it differs from "ae", while English splits it into a and e and gets the same
    // key.
    bool same;
  };
  const Case cases[] = {
      {kEnglish, "Caf\xC3\xA9", "cafe", true},
      {kEnglish,
       "Stra\xC3\x9F"
       "e",
       "strasse", true},
      {kGerman, "\xC3\x96l", "Ol", true},
      {kEnglish, "\xC3\x86sir", "aesir", true},
      {kDanish,
       "\xC3\x86"
       "ble",
       "aeble", false},
      {kSpanish, "\xC3\xB1u", "nu", false},
      {kSpanish, "\xC3\x91U", "\xC3\xB1u", true},
      {kPolish, "\xC4\x84", "\xC4\x85", true},
      {kPolish, "\xC4\x85", "a", false},
      {kTurkish, "I", "\xC4\xB1", true},
      {kTurkish, "\xC4\xB0", "i", true},
      {kTurkish, "I", "i", false},
      {kTurkish, "\xC3\x82", "a", true},
      {kJapanese, "\xE3\x81\x8C\xE3\x81\xA3", "\xE3\x82\xAB\xE3\x83\x84", true},  // がっ カツ
      {kJapanese, "\xEF\xBE\x8A", "\xE3\x83\x91", true},                          // half-width ha, pa
      {kRussian, "\xD0\x96", "\xD0\xB6", true},
      {kEnglish, "\xEF\xBD\x81\xEF\xBD\x82", "AB", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.same, Key(c.language, c.a) == Key(c.language, c.b)) << "case " << i;
  }
}

TEST(SortKeyTest, LeadingArticleIsSkippedOnlyAsAWholeWord) {
  struct Case {
    std::string text;
    // This text is keyed without article skipping and must equal the other one keyed with it.
    // Where both are the same, nothing may be skipped.
    std::string sameAs;
  };
  // An article needs a space behind it and must stand at the very start. "Theatre", "Then" and
  // "anthem" merely begin with the same letters, and " The x" starts with a space. Full-width
  // letters and the ideographic space count like their plain forms.
  const Case cases[] = {
      {"The Beatles", "Beatles"},
      {"THE Who", "Who"},
      {"a Song", "Song"},
      {"An Apple", "Apple"},
      {"\xEF\xBC\xB4he\xE3\x80\x80"
       "End",
       "End"},
      {"Theatre", "Theatre"},
      {"The", "The"},
      {"Then Again", "Then Again"},
      {" The x", " The x"},
      {"anthem x", "anthem x"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(KeyHex(kEnglish, cases[i].sameAs), KeyHex(kEnglish, cases[i].text, true)) << "case " << i;
  }
  EXPECT_EQ(KeyHex(kEnglish, "Theatre"), KeyHex(kEnglish, "Theatre", true));
}

TEST(SortKeyTest, MakeKeyNeverWritesPastTheBuffer) {
  std::unique_ptr<Collator> collator(TextCollatorCreate(kEnglish));
  const char text[] = "abcd";
  int size = 0;
  // Without a buffer the call just reports the size, so a caller can measure first and allocate
  // afterwards. Four letters of five bytes need 20.
  EXPECT_EQ(0, collator->MakeKey(text, 4, nullptr, 0, &size));
  EXPECT_EQ(20, size);
  for (int room : {0, 1, 4, 5, 12, 20}) {
    std::vector<uint8_t> buffer(32, 0xEE);
    collator->MakeKey(text, 4, buffer.data(), room, &size);
    // The size is the full need and doesn't depend on the room, which is how a short buffer is
    // noticed.
    EXPECT_EQ(20, size) << "room " << room;
    // Elements are written whole or not at all: room for 12 bytes takes two elements, 10 bytes,
    // and the other 2 stay untouched. Room for 4 takes none.
    const int written = room / 5 * 5;
    for (int i = written; i < 32; ++i) ASSERT_EQ(0xEE, buffer[i]) << "room " << room << " byte " << i;
  }
  // The empty key is the exception to the five-byte step: one byte of room is enough for it.
  std::vector<uint8_t> one(2, 0xEE);
  collator->MakeKey("", 0, one.data(), 1, &size);
  EXPECT_EQ(1, size);
  EXPECT_EQ(0xFF, one[0]);
  EXPECT_EQ(0xEE, one[1]);
  // Compare gives exactly -1, 0 or 1. A longer text follows its own prefix, and case makes no
  // difference.
  EXPECT_EQ(-1, collator->Compare("a", 1, "b", 1));
  EXPECT_EQ(1, collator->Compare("ab", 2, "a", 1));
  EXPECT_EQ(0, collator->Compare("A", 1, "a", 1));
}

TEST(SortKeyTest, LanguageIdsSelectTheirCollators) {
  struct Case {
    int id;
    // A reference, because type_info can't be copied; the objects that typeid refers to live until
    // the program ends.
    const std::type_info& type;
  };
  using namespace text_collator;
  // Two ids may share a collator, as 7 and 17 do with Portuguese. Ids outside 0 to 19 fall back to
  // English instead of giving null.
  const Case cases[] = {
      {0, typeid(JapaneseCollator)},
      {1, typeid(EnglishCollator)},
      {2, typeid(FrenchCollator)},
      {3, typeid(SpanishCollator)},
      {4, typeid(GermanCollator)},
      {5, typeid(ItalianCollator)},
      {6, typeid(DutchCollator)},
      {7, typeid(PortugueseCollator)},
      {8, typeid(RussianCollator)},
      {9, typeid(KoreanCollator)},
      {10, typeid(TraditionalChineseCollator)},
      {11, typeid(SimplifiedChineseCollator)},
      {12, typeid(FinnishCollator)},
      {13, typeid(SwedishCollator)},
      {14, typeid(DanishCollator)},
      {15, typeid(NorwegianCollator)},
      {16, typeid(PolishCollator)},
      {17, typeid(PortugueseCollator)},
      {18, typeid(EnglishCollator)},
      {19, typeid(TurkishCollator)},
      {-1, typeid(EnglishCollator)},
      {20, typeid(EnglishCollator)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::unique_ptr<Collator> collator(TextCollatorCreate(cases[i].id));
    // Must stop the test on null, because typeid of a dereferenced null pointer throws. With a
    // real object it gives the class that was created, not the base class.
    ASSERT_TRUE(collator) << "case " << i;
    EXPECT_EQ(cases[i].type, typeid(*collator)) << "case " << i;
    // Both options start switched off, so a caller who wants them has to set them on the new
    // collator.
    EXPECT_FALSE(collator->SkipArticle());
    EXPECT_FALSE(collator->Numeric());
  }
}

TEST(SortKeyTest, IndexBucketsFollowEachAlphabet) {
  struct Case {
    int language;
    std::string text;
    bool skipArticle;
    // The bucket number is on one scale for all languages, with A at 0, Z at 25 and 44 for
    // whatever has no letter.
    int bucket;
    int position;
  };
  // Spanish Ñ goes into N's bucket 13 and Polish Ł into L's 11. Swedish Ö and Danish Æ sort behind
  // z and land in Z's 25. The Turkish Ç, İ and Ş have buckets of their own, 41 to 43.
  const Case cases[] = {
      {kEnglish, "", false, 44, 44},
      {kEnglish, "Zoo", false, 25, 25},
      {kEnglish, "\xC3\x89t\xC3\xA9", false, 4, 4},
      {kEnglish, "The Who", true, 22, 22},
      {kEnglish, "9 lives", false, 44, 44},
      {kSpanish, "\xC3\x91u", false, 13, 13},
      {kPolish,
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       false, 11, 11},
      {kSwedish, "\xC3\x96l", false, 25, 25},
      {kDanish,
       "\xC3\x86"
       "ble",
       false, 25, 25},
      {kTurkish, "\xC4\xB0stanbul", false, 42, 10},
      {kTurkish, "Irmak", false, 8, 9},
      {kTurkish,
       "\xC3\x87"
       "ay",
       false, 41, 3},
      {kTurkish,
       "\xC5\x9E"
       "eker",
       false, 43, 20},
      {kTurkish, "#", false, 44, 26},
      {kJapanese, "\xE3\x81\x8C", false, 32, 1},
      {kJapanese, "\xE3\x82\x93", false, 40, 9},
      {kJapanese, "Hello", false, 6, 12},
      {kJapanese, "zen", false, 25, 18},
      {kJapanese, "\xE6\xBC\xA2", false, 44, 19},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::unique_ptr<Collator> collator(TextCollatorCreate(c.language));
    // The option has to be set before the question: "The Who" is then filed under W, 22.
    collator->SetSkipArticle(c.skipArticle);
    const int bucket = collator->GetIndexCharacter(c.text.data(), static_cast<int>(c.text.size()));
    EXPECT_EQ(c.bucket, bucket) << "case " << i;
    int count = 0;
    EXPECT_EQ(c.position, collator->MapIndex(bucket, &count)) << "case " << i;
  }
}

// The fold tables against Python's copy of the character database.
TEST(SortKeyTest, FoldTablesAgreeWithTheUnicodeDatabase) {
  // Prints a table letter, a code point and the expected fold on each line. Kana move from
  // hiragana to katakana by adding 0x60, lose their voicing mark through NFD and become large:
  // U+304C goes to 30AC and then 30AB. Full-width forms lose 0xFEE0, so U+FF21 becomes 0x41. The
  // extra list holds letters that canonical decomposition would leave unchanged. The doubled
  // backslash leaves the escape for Python to read.
  const char* script =
      "import unicodedata as u\n"
      "extra={0xD0:'D',0xF0:'d',0x110:'D',0x111:'d',0xD8:'O',0xF8:'o',0x126:'H',0x127:'h',0x131:'i',"
      "0x138:'k',0x13F:'L',0x140:'l',0x141:'L',0x142:'l',0x149:'n',0x14A:'N',0x166:'T',0x167:'t'}\n"
      "def accent(c):\n"
      "  if c in extra: return ord(extra[c])\n"
      "  d=u.decomposition(chr(c))\n"
      "  return ord(u.normalize('NFD',chr(c))[0]) if d and not d.startswith('<') else c\n"
      "def large(ch):\n"
      "  n=u.name(ch)\n"
      "  return u.lookup(n.replace('SMALL ','')) if 'SMALL ' in n else ch\n"
      "def kana(c):\n"
      "  if c==0x3040: return 0x30A0\n"
      "  if c in (0x309D,0x309E): return c+0x60\n"
      "  n=u.name(chr(c),'')\n"
      "  if 'LETTER' not in n: return c\n"
      "  ch=chr(c+0x60) if c<=0x3096 else chr(c)\n"
      "  ch=large(u.normalize('NFD',ch)[0])\n"
      "  return 0x30E3 if ch=='\\u30e4' else ord(ch)\n"
      "def width(c):\n"
      "  if 0xFF66<=c<=0xFF9D: return ord(large(u.normalize('NFKC',chr(c))))\n"
      "  if 0xFF00<=c<=0xFF1F or 0xFF21<=c<=0xFF3F or 0xFF41<=c<=0xFF5E: return c-0xFEE0\n"
      "  return c\n"
      "for c in range(0xC0,0x180): print('A',c,accent(c))\n"
      "for c in range(0x3040,0x3100): print('K',c,kana(c))\n"
      "for c in range(0xFF00,0xFFF0): print('W',c,width(c))\n";
  // The process id keeps test runs at the same time from overwriting each other's script.
  const std::string path = testing::TempDir() + "fold_tables_" + std::to_string(getpid()) + ".py";
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(file);
  std::fputs(script, file);
  std::fclose(file);
  // A missing python3 doesn't make popen fail, since the shell itself starts; it shows up later in
  // the exit status.
  FILE* pipe = popen(("python3 " + path + " 2>/dev/null").c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string output;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  // Waits for the script to end, so its file can be removed afterwards.
  const int status = pclose(pipe);
  std::remove(path.c_str());
  // Without Python there is nothing to compare with, so the test is skipped and not failed.
  if (status != 0 || output.empty()) GTEST_SKIP() << "python3 with unicodedata is not available";

  std::istringstream lines(output);
  char table;
  uint32_t c, expected;
  int checked = 0;
  while (lines >> table >> c >> expected) {
    // The letter at the start of the line selects the function: A for accents, K for kana, and
    // otherwise width.
    uint32_t actual = table == 'A'   ? text_collator::BaseAccentFold(c)
                      : table == 'K' ? text_collator::KanaFold(c)
                                     : text_collator::FullWidthFold(c);
    EXPECT_EQ(expected, actual) << table << " U+" << std::hex << c;
    ++checked;
  }
  // The loop ends at the first line it can't read, so the count proves that all three ranges were
  // covered: 0xC0 to 0x17F, 0x3040 to 0x30FF and 0xFF00 to 0xFFEF, 624 code points in all.
  EXPECT_EQ(192 + 192 + 240, checked);
}

TEST(SortKeyTest, CodePageLookUpTakesOnlyDoubleByteCodes) {
  struct Case {
    uint32_t c;
    bool found;
    uint16_t code;
  };
  // 'A' and the half-width ka U+FF76 have one-byte codes and are refused. U+24E00 is refused too,
  // although its low 16 bits, 4E00, have a code.
  const Case cases[] = {
      {0x6F22, true, 0x8ABF}, {0x4E00, true, 0x88EA}, {0x3042, true, 0x82A0}, {'A', false, 0},     {0xFF76, false, 0},
      {0x4E02, false, 0},     {0, false, 0},          {0xD800, false, 0},     {0x24E00, false, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    uint16_t code = 0;
    EXPECT_EQ(cases[i].found, text_collator::CollatorOemDoubleByte(cases[i].c, &code)) << "case " << i;
    // The code is compared just for characters that were found; after a refusal its content is
    // left open.
    if (cases[i].found) {
      EXPECT_EQ(cases[i].code, code) << "case " << i;
    }
  }
}

}  // namespace

namespace {

TEST(SortKeyTest, SharedLibraryMakesTheKeysOfItsLanguage) {
  void* library = dlopen(QLN_BIN_DIR "/libQLNMetaGen.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(library) << dlerror();
  auto initialize = reinterpret_cast<int (*)(int)>(dlsym(library, "Initialize"));
  auto uninitialize = reinterpret_cast<void (*)()>(dlsym(library, "Uninitialize"));
  // This export takes no language and no article option; the language comes from the earlier call
  // of initialize.
  auto getSortKey = reinterpret_cast<int (*)(const char*, int, uint8_t**, int*, uint8_t)>(dlsym(library, "GetSortKey"));
  auto releaseSortKey = reinterpret_cast<void (*)(uint8_t*)>(dlsym(library, "ReleaseSortKey"));
  ASSERT_TRUE(initialize && uninitialize && getSortKey && releaseSortKey);
  ASSERT_NE(0, initialize(18));  // Turkish

  struct Case {
    std::string text;
    uint8_t numeric;
    std::string expected;
  };
  const Case cases[] = {
      {"I\xC4\xB0", 0, "010000000b 010000000c"},
      {"k 10", 1, "010000000e 0400000020 020000000a"},
      {"k 10", 0, "010000000e 0400000020 0200000031 0200000030"},
      {"", 0, "ff"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    uint8_t* key = nullptr;
    int size = 0;
    ASSERT_EQ(0,
              getSortKey(cases[i].text.data(), static_cast<int>(cases[i].text.size()), &key, &size, cases[i].numeric))
        << "case " << i;
    EXPECT_EQ(cases[i].expected, Hex(key, static_cast<size_t>(size))) << "case " << i;
    // The key was allocated inside the library, so it goes back through the library's own release
    // function, after its bytes have been compared.
    releaseSortKey(key);
  }
  // Has to come before dlclose, which may unmap the code behind the function pointers fetched
  // above.
  uninitialize();
  dlclose(library);
}

}  // namespace
