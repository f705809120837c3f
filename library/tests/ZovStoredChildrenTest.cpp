#include <gtest/gtest.h>

#include <vector>

#include "ZovCommandRegistFolder.h"

namespace {

ZofDBChildSource Child(const XpPath& path, std::uint32_t handle) {
  ZofDBChildSource child;
  child.handle = handle;
  child.path = path;
  return child;
}

XpPath Song(int number) { return XpPath(XpString::Formatted(u"/m/Album/s%d.mp3", number), XP_PATH_KIND_FILE); }

}  // namespace

// The rule of the list search it replaces: the path and its kind, a trailing separator ignored,
// the first stored of two rows for one path taken first, and the rest left for deletion.
TEST(ZovStoredChildrenTest, TakesThePathOfItsKindOnceAndLeavesTheRest) {
  const XpPath folder(u"/m/Album", XP_PATH_KIND_DIRECTORY);
  const XpPath fileOfFolderName(u"/m/Album", XP_PATH_KIND_FILE);
  ZovStoredChildren children({Child(folder, 1), Child(Song(1), 2), Child(Song(1), 3),
                              Child(XpPath(u"/m/Gone", XP_PATH_KIND_DIRECTORY), 4),
                              Child(XpPath(XpString(), XP_PATH_KIND_FILE), 5)});
  EXPECT_EQ(nullptr, children.Take(fileOfFolderName));
  const ZofDBChildSource* album = children.Take(XpPath(u"/m/Album/", XP_PATH_KIND_DIRECTORY));
  ASSERT_NE(nullptr, album);
  EXPECT_EQ(1u, album->handle);
  EXPECT_EQ(nullptr, children.Take(folder));
  const ZofDBChildSource* first = children.Take(Song(1));
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(2u, first->handle);
  EXPECT_EQ(nullptr, children.Take(XpPath(XpString(), XP_PATH_KIND_FILE)));
  const std::vector<ZofDBChildSource> files = children.Left(true);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(3u, files[0].handle);
  const std::vector<ZofDBChildSource> folders = children.Left(false);
  ASSERT_EQ(1u, folders.size());
  EXPECT_EQ(4u, folders[0].handle);
}
