/*
 * Checks how paths are classed by their extension: the class bits, the file format and codec
 * codes, and the yes-or-no extension predicates. The paths are literals that need not name real
 * files, so the answers rest on the text and on the kind given to XpPath. The location of the
 * iTunes library is process-wide state, taken from a provider or from the environment, and one
 * test switches both while it runs.
 */
#include "ZofFileClassification.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "DatabaseTestUtil.h"

#include "ZovBrowseCommands.h"

namespace {

// The kind matters as much as the text: the same .mp3 name marked as a directory gets a different
// answer in the tests below.
XpPath File(const char16_t* path) { return XpPath(path, XP_PATH_KIND_FILE); }

TEST(ZofFileClassificationTest, ClassifyFileByExtensionFollowsTheTableAndTheRequestBits) {
  struct Case {
    const char16_t* path;
    // The request bits choose among the classes an .mp4 can have. With two bits set, 0x500 gives
    // 0x400 and 0x300 gives 0x100, so 0x400 goes before 0x100 and 0x100 before 0x200. A .3gp stays
    // at 0x100 even when 0x400 is asked for.
    std::uint32_t flags;
    // Zero and 1 are different answers: an .xml that is not the iTunes library gives 0, an unknown
    // or absent extension gives 1. In /m/a.mp3/b the dot belongs to a folder, so the file has no
    // extension.
    std::uint32_t expected;
  } cases[] = {
      {u"/m/a.MP3", 0, 0x10000100},
      {u"/m/a.mp4", 0x200, 0x10000200},
      {u"/m/a.mp4", 0, 0x10000400},
      {u"/m/a.mp4", 0x500, 0x10000400},
      {u"/m/a.mp4", 0x300, 0x10000100},
      {u"/m/a.3gp", 0x400, 0x10000100},
      {u"/m/a.m4v", 0, 0x10000400},
      {u"/m/a.Mnv", 0, 0x10000400},
      {u"/m/a.tif", 0, 0x10000200},
      {u"/m/a.m4t", 0, 0x10000401},
      {u"/m/a.mnl", 0, 0x10004000},
      {u"/m/a.m3u8", 0, 0x10000101},
      {u"/m/a.xml", 0, 0},
      {u"/m/README", 0, 1},
      {u"/m/a.txt", 0, 1},
      {u"/m/a.mp3/b", 0, 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].expected, ZofClassifyFileByExtension(cases[i].flags, File(cases[i].path))) << "case " << i;
  }
  EXPECT_EQ(0x20000000u, ZofClassifyFileByExtension(0, XpPath(u"/m/album.mp3", XP_PATH_KIND_DIRECTORY)));
}

TEST(ZofFileClassificationTest, TheItunesLibraryFileIsAPlaylistAndPathsCompareExactly) {
  ZofSetItunesLibraryPathProviderForTesting([] { return File(u"/home/u/Music/iTunes/iTunes Music Library.xml"); });
  EXPECT_EQ(0x10000101u, ZofClassifyFileByExtension(0, File(u"/home/u/Music/iTunes/iTunes Music Library.xml")));
  // Differs from the provided path only in case, so unlike extensions the library path is matched
  // case by case.
  EXPECT_EQ(0u, ZofClassifyFileByExtension(0, File(u"/home/u/Music/iTunes/itunes music library.xml")));
  EXPECT_EQ(0u, ZofClassifyFileByExtension(0, File(u"/home/u/other.xml")));
  ZofSetItunesLibraryPathProviderForTesting(nullptr);
  // Without iTunes' preferences the library is looked for in the music folder.
  TempFolder home;
  const char* savedHome = std::getenv("HOME");
  // Copied before setenv, which may invalidate the string getenv returned.
  const std::string previousHome = savedHome ? savedHome : "";
  setenv("HOME", home.Path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.Path() / "data").c_str(), 1);
  // Worked out after the environment is switched, so that both sides of the comparison see the
  // same home.
  const XpString expected = XpPathCombine(XpGetSpecialFolderPath(XP_FOLDER_MUSIC), u"iTunes/iTunes Music Library.xml");
  EXPECT_EQ(expected.ToUtf8(), ZofGetItunesLibraryPath().GetString().ToUtf8());
  EXPECT_EQ(0x10000101u, ZofClassifyFileByExtension(0, XpPath(expected, XP_PATH_KIND_FILE)));
  if (savedHome) setenv("HOME", previousHome.c_str(), 1);
}

TEST(ZofFileClassificationTest, FileFormatAndCodecCodesFollowTheirTables) {
  struct Case {
    const char16_t* path;
    std::uint32_t format;
    // Zero means no code, which an .m4t gets in both columns although the classifier knows it.
    std::uint32_t codec;
  } cases[] = {
      {u"/a.MP4", 1, 2},  {u"/a.m4b", 1, 2},   {u"/a.3gp2", 1, 2}, {u"/a.mnv", 11, 7}, {u"/a.mp3", 3, 12},
      {u"/a.wav", 2, 15}, {u"/a.JPEG", 4, 17}, {u"/a.mpo", 9, 27}, {u"/a.tif", 8, 19}, {u"/a.gif", 6, 21},
      {u"/a.png", 5, 18}, {u"/a.bmp", 7, 20},  {u"/a.m4t", 0, 0},  {u"/a", 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].format, ZofGetFileFormatCode(File(cases[i].path))) << "case " << i;
    EXPECT_EQ(cases[i].codec, ZofGetCodecCode(File(cases[i].path))) << "case " << i;
  }
  EXPECT_EQ(0u, ZofGetFileFormatCode(XpPath(u"/a.mp3", XP_PATH_KIND_DIRECTORY)));
  EXPECT_EQ(0u, ZofGetCodecCode(XpPath(u"/a.mp3", XP_PATH_KIND_DIRECTORY)));
}

TEST(ZofFileClassificationTest, MusicExtensionsAndTheSharedPredicatesIgnoreCase) {
  struct Case {
    const char16_t* path;
    bool music;
  } music[] = {{u"/a.MP4", true},  {u"/a.m4a", true},  {u"/a.3g2", true}, {u"/a.wav", true},
               {u"/a.m4v", false}, {u"/a.png", false}, {u"/a", false}};
  for (size_t i = 0; i < std::size(music); ++i) {
    EXPECT_EQ(music[i].music, ZofIsMusicExtension(File(music[i].path))) << "case " << i;
  }
  EXPECT_TRUE(ZovIsMp4Extension(u"/x/A.Mp4"));
  EXPECT_FALSE(ZovIsMp4Extension(u"/x.mp4/a"));
  EXPECT_TRUE(ZovIsM4tExtension(u"/a.M4T"));
  EXPECT_TRUE(ZovIsMnlExtension(u"/a.MNL"));
  EXPECT_TRUE(ZovIsMnvExtension(u"/a.mnV"));
  EXPECT_TRUE(ZovIsXmlExtension(u"/a.XML"));
  EXPECT_TRUE(ZovIsPlaylistExtension(u"/a.M3U"));
  EXPECT_TRUE(ZovIsPlaylistExtension(u"/a.m3u8"));
  EXPECT_FALSE(ZovIsPlaylistExtension(u"/a.m3"));
  EXPECT_TRUE(ZovIsJpgOrThmExtension(u"/a.THM"));
  EXPECT_TRUE(ZovIsJpgOrThmExtension(u"/a.jpg"));
  // Narrower than the format table above, which does give .JPEG a code.
  EXPECT_FALSE(ZovIsJpgOrThmExtension(u"/a.jpeg"));
}

}  // namespace
