#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ZovCommandRegistFolder.h"

namespace {

// Object ids as stored: rows come in no order, the id tells which of two was stored first.
ZofDBChildSource Child(const XpPath& path, std::uint32_t handle, std::int64_t objectId = 0) {
  ZofDBChildSource child;
  child.objectId = objectId;
  child.handle = handle;
  child.path = path;
  return child;
}

XpPath Song(const char16_t* name) { return XpPath(XpString(u"/m/Album/") + name, XP_PATH_KIND_FILE); }

ZovStoredChildren Children(const std::vector<ZofDBChildSource>& rows) {
  ZovStoredChildren children(XpPath(u"/m/Album", XP_PATH_KIND_DIRECTORY));
  for (const ZofDBChildSource& row : rows) children.Add(row);
  return children;
}

}  // namespace

// The rule of the list search it replaces: the path and its kind, a trailing separator ignored,
// the first stored of two rows for one path (the lower id) taken first, and the rest left for
// deletion. A row
// whose path is no name in the folder (the folder itself, a deeper path, another folder's) is
// never taken, only left.
TEST(ZovStoredChildrenTest, TakesThePathOfItsKindOnceAndLeavesTheRest) {
  ZovStoredChildren children = Children({
      Child(XpPath(u"/m/Album/Disc", XP_PATH_KIND_DIRECTORY), 1),
      Child(Song(u"s1.mp3"), 3, 900),
      Child(Song(u"s1.mp3"), 2, 800),
      Child(XpPath(u"/m/Album/Gone/", XP_PATH_KIND_DIRECTORY), 4),
      Child(XpPath(XpString(), XP_PATH_KIND_FILE), 5),
      Child(XpPath(u"/m/Album", XP_PATH_KIND_FILE), 6),
      Child(XpPath(u"/m/Album/Disc/deeper.mp3", XP_PATH_KIND_FILE), 7),
      Child(XpPath(u"/m/Other/s1.mp3", XP_PATH_KIND_FILE), 8),
      Child(Song(u"\u00E9t\u00E9 \u65E5\u672C.mp3"), 9),
      Child(Song(u"caf\uF7E9.mp3"), 10),
  });
  EXPECT_EQ(nullptr, children.Take(XpPath(u"/m/Album/Disc", XP_PATH_KIND_FILE)));
  const ZovStoredChild* disc = children.Take(XpPath(u"/m/Album/Disc/", XP_PATH_KIND_DIRECTORY));
  ASSERT_NE(nullptr, disc);
  EXPECT_EQ(1u, disc->handle);
  EXPECT_EQ(nullptr, children.Take(XpPath(u"/m/Album/Disc", XP_PATH_KIND_DIRECTORY)));
  const ZovStoredChild* first = children.Take(Song(u"s1.mp3"));
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(2u, first->handle);
  EXPECT_EQ(nullptr, children.Take(XpPath(XpString(), XP_PATH_KIND_FILE)));
  EXPECT_EQ(nullptr, children.Take(XpPath(u"/m/Album", XP_PATH_KIND_FILE)));
  EXPECT_EQ(nullptr, children.Take(XpPath(u"/m/Other/s1.mp3", XP_PATH_KIND_FILE)));
  EXPECT_EQ(nullptr, children.Take(Song(u"S1.MP3")));
  // Names beyond a byte a unit, and a name that carries a byte of no UTF-8 character.
  const ZovStoredChild* wide = children.Take(Song(u"\u00E9t\u00E9 \u65E5\u672C.mp3"));
  ASSERT_NE(nullptr, wide);
  EXPECT_EQ(9u, wide->handle);
  const ZovStoredChild* stand = children.Take(Song(u"caf\uF7E9.mp3"));
  ASSERT_NE(nullptr, stand);
  EXPECT_EQ(10u, stand->handle);
  EXPECT_EQ(std::vector<std::uint32_t>({3, 6, 7, 8}), children.Left(true));
  EXPECT_EQ(std::vector<std::uint32_t>({4}), children.Left(false));
}

// What a file's row says is kept as it was read: its size, type, flags and time, or no time.
TEST(ZovStoredChildrenTest, ARowKeepsWhatTheSyncComparesWithTheDisk) {
  ZofDBChildSource dated = Child(Song(u"a.mp3"), 260);
  dated.objectType = 0x10000100;
  dated.flags = 4;
  dated.size = 0x123456789LL;
  dated.dateLastModified = XpDateTime(2024, 2, 29, 23, 59, 58);
  ZofDBChildSource undated = Child(Song(u"b.mp3"), 261);
  ZovStoredChildren children = Children({dated, undated});
  const ZovStoredChild* a = children.Take(Song(u"a.mp3"));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0x10000100u, a->objectType);
  EXPECT_EQ(4u, a->flags);
  EXPECT_EQ(0x123456789LL, a->size);
  EXPECT_TRUE(a->DateLastModified().IsValid());
  EXPECT_EQ(dated.dateLastModified.GetDayNumber(), a->DateLastModified().GetDayNumber());
  const ZovStoredChild* b = children.Take(Song(u"b.mp3"));
  ASSERT_NE(nullptr, b);
  EXPECT_FALSE(b->DateLastModified().IsValid());
}
