/*
 * Feeds raw bytes to the playlist reader and checks each stage: telling the encoding, splitting
 * into lines and resolving entries to full paths. Lines stops at the text reader, while Entries
 * runs the whole way through ZovReadPlaylistBytes. Both return UTF-8, so that narrow and UTF-16
 * input can be compared with the same kind of literal.
 */
#include "ZovPlaylistFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XpTextConv.h"
#include "ZovTransferFolders.h"

namespace {

// The detected encoding decides which of the two readers applies, and each line is copied out
// before the next read. A text that fails to open gives an empty list, the same result as a text
// without lines.
std::vector<std::string> Lines(const std::string& bytes) {
  ZovTextFile text;
  std::vector<std::string> lines;
  if (text.OpenBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) != XP_S_OK) return lines;
  if (text.GetEncoding() == ZovTextEncodingUtf16) {
    const char16_t* line = nullptr;
    while (text.ReadLineWide(&line) == XP_S_OK) lines.push_back(XpString(line).ToUtf8());
  } else {
    const char* line = nullptr;
    while (text.ReadLineNarrow(&line) == XP_S_OK) lines.emplace_back(line);
  }
  return lines;
}

// Each caller also asserts that the read succeeds: entries that are dropped, or bytes that make no
// sense, are no error for the playlist as a whole.
std::vector<std::string> Entries(const std::string& bytes, const char16_t* folder = u"/home/u/Music/Lists") {
  std::vector<XpString> entries;
  EXPECT_EQ(XP_S_OK,
            ZovReadPlaylistBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), folder, entries));
  std::vector<std::string> out;
  for (const XpString& entry : entries) out.push_back(entry.ToUtf8());
  return out;
}

// Writes the low byte of each unit first, so that U+00E9 becomes E9 00 on a host of either byte
// order.
std::string Utf16Le(const std::u16string& text, bool mark) {
  std::string bytes = mark ? std::string("\xFF\xFE") : std::string();
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

TEST(ZovPlaylistFileTest, EncodingsAreToldByMarkOrByWellFormedUtf8) {
  struct Case {
    std::string bytes;
    bool whole;
    XpResult result;
    int encoding;
    std::uint32_t mark;
  };
  const Case cases[] = {
      {"plain ascii\n", true, XP_S_OK, ZovTextEncodingUtf8, 0},
      {"caf\xC3\xA9\n", true, XP_S_OK, ZovTextEncodingUtf8, 0},
      {"caf\xE9\n", true, XP_S_OK, ZovTextEncodingAnsi, 0},
      {"\xEF\xBB\xBFx", true, XP_S_OK, ZovTextEncodingUtf8, 3},
      {"\xFF\xFEx\0", true, XP_S_OK, ZovTextEncodingUtf16, 2},
      {std::string("\xFE\xFF\0x", 4), true, XP_E_INVALID_FILE, 0, 0},
      {std::string("\xFF\xFE\0\0", 4), true, XP_E_INVALID_FILE, 0, 0},
      {std::string("\0\0\xFE\xFF", 4), true, XP_E_INVALID_FILE, 0, 0},
      {"\xED\xA0\x80", true, XP_S_OK, ZovTextEncodingAnsi, 0},  // a surrogate is no UTF-8
      {"ab\xE2\x82", false, XP_S_OK, ZovTextEncodingUtf8, 0},   // cut by the end of the first block
      {"ab\xE2\x82", true, XP_S_OK, ZovTextEncodingAnsi, 0},    // cut by the end of the text
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    int encoding = 0;
    // Starts at a value no case expects, which proves that a text without a mark gets 0 written.
    std::uint32_t mark = 99;
    EXPECT_EQ(c.result, ZovDetectTextEncodingOfBytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                                     c.bytes.size(), c.whole, &encoding, &mark))
        << "case " << i;
    // The outputs count only on success; the zeros in the failing rows are fillers, not
    // expectations.
    if (c.result == XP_S_OK) {
      EXPECT_EQ(c.encoding, encoding) << "case " << i;
      EXPECT_EQ(c.mark, mark) << "case " << i;
    }
  }
}

TEST(ZovPlaylistFileTest, LinesSplitAtEveryBreakWithoutBlankLines) {
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three", "last"}),
            Lines("\xEF\xBB\xBFone\r\ntwo\n\n\rthree\r\nlast"));
  EXPECT_EQ((std::vector<std::string>{"wide", "text"}), Lines(Utf16Le(u"wide\r\ntext", true)));
}

TEST(ZovPlaylistFileTest, ALineCutByTheBlockEndIsReadWhole) {
  // With its line feed the first line takes kBlockSize - 2 bytes, so "bc" still falls into the
  // first block and "def" into the next.
  const std::string first(ZovTextFile::kBlockSize - 3, 'a');
  EXPECT_EQ((std::vector<std::string>{first, "bcdef", "g"}), Lines(first + "\nbcdef\ng"));
}

TEST(ZovPlaylistFileTest, ALineLongerThanTheBlockIsSkippedAndReadingGoesOn) {
  // Longer than two blocks, so skipping has to go on over more than one refill before the line's
  // end turns up. The second check puts such a line at the very start, with nothing read before
  // it.
  const std::string huge(ZovTextFile::kBlockSize * 2 + 17, 'x');
  EXPECT_EQ((std::vector<std::string>{"before", "after", "end"}), Lines("before\n" + huge + "\nafter\nend\n"));
  EXPECT_EQ((std::vector<std::string>{"after"}), Lines(huge + "\r\nafter"));
}

TEST(ZovPlaylistFileTest, EntriesResolveAgainstThePlaylistFolderAndCommentsAreSkipped) {
  // The drive path is well-formed text but does not resolve, so it is left out and the entries
  // before it stay.
  const std::string playlist =
      "#EXTM3U\n"
      "#EXTINF:123,Band - Song\n"
      "song.mp3\n"
      "  ../Album/other.mp3  \n"
      "/home/u/Music/abs.mp3\n"
      "\n"
      "C:\\Music\\drive.mp3\n";
  EXPECT_EQ((std::vector<std::string>{"/home/u/Music/Lists/song.mp3", "/home/u/Music/Album/other.mp3",
                                      "/home/u/Music/abs.mp3"}),
            Entries(playlist));
}

TEST(ZovPlaylistFileTest, AnsiPlaylistsAreReadInTheLanguagesCodePage) {
  // A lone E9 followed by a dot is not valid UTF-8, so the line is read as ANSI and comes back as
  // the two bytes C3 A9.
  EXPECT_EQ((std::vector<std::string>{"/m/caf\xC3\xA9.mp3"}), Entries("caf\xE9.mp3\n", u"/m"));
  EXPECT_EQ((std::vector<std::string>{"/m/wide \xC3\xA9.mp3"}), Entries(Utf16Le(u"wide \u00E9.mp3", true), u"/m"));
  EXPECT_EQ(932u, ZovCodePageOfLanguage(1041));
  EXPECT_EQ(1252u, ZovCodePageOfLanguage(1033));
}

TEST(ZovPlaylistFileTest, EmptyAndGarbageBytesGiveOnlyTheTextBeforeEachNul) {
  EXPECT_EQ(std::vector<std::string>(), Entries(""));
  // All three lines start with a NUL, so their text is empty and the FF behind the second NUL is
  // never seen.
  EXPECT_EQ(std::vector<std::string>(), Entries(std::string("\0\x01\x02\n\0\xFF\r\0", 8), u"/m"));
  // A NUL ends a line's text: what stands before it is a name (read in the ANSI code page here).
  const std::string garbage("\x00\x01\r\xFF\x00\n\x80", 7);
  // The first line is empty before its NUL; FF and 80 then stand alone on theirs and become U+00FF
  // and U+20AC.
  EXPECT_EQ((std::vector<std::string>{"/m/\xC3\xBF", "/m/\xE2\x82\xAC"}), Entries(garbage, u"/m"));
}

}  // namespace
