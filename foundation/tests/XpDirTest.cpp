/*
 * Exercises XpDir on real folders that an XpTestTree builds for each test. An enumeration runs
 * from BeginEnumeration through NextEntry until that gives an empty pointer, and is closed by
 * EndEnumeration; Listed wraps this cycle so that a table of modes and patterns can be compared as
 * plain sets of names. The remaining tests cover empty and absent folders, recursive counts and
 * sizes where links are present, and names and times.
 */
#include "XpDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "XpDateTime.h"
#include "XpPath.h"
#include "XpTestTree.h"

namespace {

// Gathering into a set makes the result independent of the order in which entries arrive. The
// slash added to folders lets an expected name state the kind of entry too.
std::set<std::string> Listed(XpDir& dir, std::uint32_t mode, const XpString& pattern) {
  std::set<std::string> names;
  EXPECT_EQ(dir.BeginEnumeration(mode, pattern), XP_S_OK);
  while (XpSharedPtr<XpAbstractFSObj> entry = dir.NextEntry()) {
    std::string name = XpPathGetFileName(entry->GetPath()).ToUtf8();
    names.insert(entry->IsDirectory() ? name + "/" : name);
  }
  EXPECT_EQ(dir.EndEnumeration(), XP_S_OK);
  return names;
}

TEST(XpDirTest, EnumerationAdmitsByModeAndPattern) {
  XpTestTree tree;
  tree.Write("IMG_1.jpg", "x");
  tree.Write("img_2.jpg", "x");
  tree.Write("a.IMG", "x");
  tree.Folder("IMGdir");
  std::filesystem::create_directory_symlink(tree.Native("IMGdir"), tree.Native("linkdir"));
  // Patterns are case sensitive: the prefix IMG admits IMG_1.jpg and IMGdir but not img_2.jpg. A
  // link to a folder is listed among the folders, not the files.
  struct {
    std::uint32_t mode;
    const char16_t* pattern;
    std::set<std::string> expected;
  } cases[] = {
      {XP_DIR_DIRECTORIES, u"", {"IMGdir/", "linkdir/"}},
      {XP_DIR_FILES, u"", {"IMG_1.jpg", "img_2.jpg", "a.IMG"}},
      {XP_DIR_ALL, u"", {"IMG_1.jpg", "img_2.jpg", "a.IMG", "IMGdir/", "linkdir/"}},
      {XP_DIR_FILES | XP_DIR_MATCH_PREFIX, u"IMG", {"IMG_1.jpg"}},
      {XP_DIR_ALL | XP_DIR_MATCH_PREFIX, u"IMG", {"IMG_1.jpg", "IMGdir/"}},
      {XP_DIR_FILES | XP_DIR_MATCH_SUFFIX, u".IMG", {"a.IMG"}},
      {XP_DIR_ALL | XP_DIR_MATCH_EXACT, u"img_2.jpg", {"img_2.jpg"}},
      {XP_DIR_ALL | XP_DIR_MATCH_EXACT | XP_DIR_MATCH_PREFIX, u"a.IMG", {"a.IMG"}},
  };
  XpDir dir(tree.Path());
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Listed(dir, cases[i].mode, cases[i].pattern), cases[i].expected) << "case " << i;
}

TEST(XpDirTest, EmptyAndMissingFolders) {
  XpTestTree tree;
  XpDir empty(tree.Path());
  EXPECT_EQ(empty.BeginEnumeration(XP_DIR_ALL, u""), XP_S_OK);
  EXPECT_FALSE(empty.NextEntry());
  // Asking again past the end must stay harmless and give an empty pointer once more.
  EXPECT_FALSE(empty.NextEntry());
  XpDir missing(tree.Path("missing"));
  EXPECT_EQ(missing.BeginEnumeration(XP_DIR_ALL, u""), XP_E_PATH_NOT_FOUND);
  EXPECT_FALSE(missing.NextEntry());
  // The failed BeginEnumeration left nothing open, so there is no enumeration to end.
  EXPECT_EQ(missing.EndEnumeration(), XP_E_NOT_OPEN);
  EXPECT_EQ(missing.GetSize(), -1);
  EXPECT_EQ(missing.CountEntries(true), 0);
}

TEST(XpDirTest, CountsAndSizesRecurseWithoutFollowingLinks) {
  XpTestTree tree;
  tree.Write("d/f1", "12");
  tree.Write("d/f2", "345");
  for (int i = 0; i < 5; ++i) tree.Write("d/sub/g" + std::to_string(i), "1234");
  // A link back to the top would loop for ever if it were entered.
  std::filesystem::create_directory_symlink(tree.Native("d"), tree.Native("d/sub/loop"));
  std::filesystem::create_symlink(tree.Native("d/f2"), tree.Native("d/sub/file-link"));
  XpDir dir(tree.Path("d"));
  EXPECT_EQ(dir.CountEntries(false), 3);
  // Three entries in d plus seven in d/sub: g0 to g4 and the two links, which count as entries but
  // are not entered.
  EXPECT_EQ(dir.CountEntries(true), 10);
  // The link to f2 adds nothing; following it would count those 3 bytes twice.
  EXPECT_EQ(dir.GetSize(), 2 + 3 + 5 * 4);
}

TEST(XpDirTest, NamesTimesAndAttributes) {
  XpTestTree tree;
  tree.Folder("Album.2014");
  tree.Folder(".cache");
  XpDir dir(tree.Path("Album.2014"));
  EXPECT_EQ(dir.GetName().ToUtf8(), "Album");
  EXPECT_TRUE(dir.IsDirectory());
  EXPECT_FALSE(dir.IsHidden());
  EXPECT_TRUE(XpDir(tree.Path(".cache")).IsHidden());
  const XpDateTime stamp(2010, 5, 6, 7, 8, 9);
  EXPECT_EQ(dir.SetTimes(nullptr, &stamp, &stamp), XP_S_OK);
  XpDateTime lastWrite, lastAccess, creation;
  EXPECT_EQ(dir.GetTimes(&creation, &lastWrite, &lastAccess), XP_S_OK);
  EXPECT_EQ(XpDateTimeToCompactText(lastWrite).ToUtf8(), "20100506T070809");
  EXPECT_EQ(XpDateTimeToCompactText(lastAccess).ToUtf8(), "20100506T070809");
  EXPECT_TRUE(creation.IsValid());
  EXPECT_EQ(XpDir(tree.Path("missing")).GetTimes(&creation, nullptr, nullptr), XP_E_FILE_NOT_FOUND);
  EXPECT_EQ(XpDir(tree.Path("missing")).SetTimes(nullptr, &stamp, nullptr), XP_E_FILE_NOT_FOUND);
}

}  // namespace
