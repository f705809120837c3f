/*
 * Checks two folder collections that treat nesting differently. ZovPathVector keeps no folder that
 * lies below another it holds, and ZovFolderList keeps nested folders but no folder twice. The
 * tests fill a collection through Add and then compare its paths, in iteration order, as text. The
 * locked variant is also queried through its IZovFolderCollection interface.
 */
#include "ZovPathVector.h"

#include <gtest/gtest.h>

namespace {

XpPath Folder(const char16_t* text) { return XpPath(text, XP_PATH_KIND_DIRECTORY); }

template <typename Folders>
std::vector<XpString> Texts(const Folders& paths) {
  std::vector<XpString> texts;
  for (const XpPath& path : paths) texts.push_back(path.GetString());
  return texts;
}

TEST(ZovPathVectorTest, AFolderBelowAHeldOneIsNotAddedAndAnEnclosingOneReplacesItsDescendants) {
  ZovPathVector paths;
  paths.Add(Folder(u"/m/a/x"));
  paths.Add(Folder(u"/m/b"));
  // The trailing separator plays no part in comparing folders, yet the stored text keeps it, as
  // the expected list shows.
  paths.Add(Folder(u"/m/a/y/"));
  paths.Add(Folder(u"/m/b/deep"));
  paths.Add(Folder(u"/m/b"));
  EXPECT_EQ((std::vector<XpString>{u"/m/a/x", u"/m/b", u"/m/a/y/"}), Texts(paths));
  // Both entries below /m/a go, /m/b keeps its place, and the newcomer is appended after it.
  paths.Add(Folder(u"/m/a"));
  EXPECT_EQ((std::vector<XpString>{u"/m/b", u"/m/a"}), Texts(paths));
  // "/m/ab" is not below "/m/a".
  paths.Add(Folder(u"/m/ab"));
  EXPECT_EQ(3u, paths.size());
}

TEST(ZovPathVectorTest, AFolderListHoldsNestedFoldersSideBySideAndEachFolderOnce) {
  ZovFolderList folders;
  EXPECT_TRUE(folders.Add(Folder(u"/m/a/x")));
  EXPECT_TRUE(folders.Add(Folder(u"/m/a")));
  EXPECT_TRUE(folders.Add(Folder(u"/m/a/x/deep/")));
  EXPECT_FALSE(folders.Add(Folder(u"/m/a/")));
  EXPECT_FALSE(folders.Add(Folder(u"/m/a/x/deep")));
  EXPECT_EQ((std::vector<XpString>{u"/m/a/x", u"/m/a", u"/m/a/x/deep/"}), Texts(folders));
  EXPECT_TRUE(folders.Contains(Folder(u"/m/a/x/")));
  EXPECT_FALSE(folders.Contains(Folder(u"/m/a/x/other")));
  ZovFolderList other;
  // The swap has to carry over whatever Contains consults as well as the list; otherwise the
  // emptied object would still claim /m/a.
  other.swap(folders);
  EXPECT_TRUE(folders.empty());
  EXPECT_FALSE(folders.Contains(Folder(u"/m/a")));
  EXPECT_EQ(3u, other.size());
}

TEST(ZovPathVectorTest, RemovingAFolderBelowAHeldOneRemovesNothing) {
  ZovPathVector paths;
  paths.Add(Folder(u"/m/a"));
  paths.Add(Folder(u"/m/c"));
  // Remove takes out held folders only; /m/a goes on covering /m/a/x.
  paths.Remove(Folder(u"/m/a/x"));
  EXPECT_EQ(2u, paths.size());
  paths.Remove(Folder(u"/m/a/"));
  EXPECT_EQ((std::vector<XpString>{u"/m/c"}), Texts(paths));
}

TEST(ZovPathVectorTest, TheLockedVectorContainsItsFoldersAndEverythingBelowButNotTheirParents) {
  ZovPathVectorLock paths;
  paths.Add(Folder(u"/m/a"));
  IZovFolderCollection& collection = paths;
  EXPECT_TRUE(collection.Contains(Folder(u"/m/a")));
  EXPECT_TRUE(collection.Contains(Folder(u"/m/a/")));
  EXPECT_TRUE(collection.Contains(XpPath(u"/m/a/b/c.jpg", XP_PATH_KIND_FILE)));
  EXPECT_FALSE(collection.Contains(Folder(u"/m")));
  EXPECT_FALSE(collection.Contains(Folder(u"/m/ab")));
  paths.Remove(Folder(u"/m/a"));
  EXPECT_FALSE(collection.Contains(Folder(u"/m/a")));
}

}  // namespace
