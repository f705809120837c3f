/*
 * Exercises the table that gives 32-bit handles to 64-bit object ids and to paths, and turns them
 * back. Both kinds draw on one rising counter that starts at 260, while lower numbers are answered
 * by fixed rules or bound to fixed paths. A lookup by id or path makes an entry on first use, so
 * the tests call it both to fill the table and to read it. Removals, renames and resets change
 * entries but do not turn the counter back, so a forgotten id or path returns under a higher
 * handle.
 */
#include "ZofObjectHandleStocker.h"

#include "XpTextConv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

XpPath Dir(const char16_t* text) { return XpPath(text, XP_PATH_KIND_DIRECTORY); }
XpPath File(const char16_t* text) { return XpPath(text, XP_PATH_KIND_FILE); }

}  // namespace

TEST(ZofObjectHandleStockerTest, IssuesHandlesFrom260InOrderOfFirstUseAcrossKinds) {
  ZofObjectHandleStocker table;
  EXPECT_EQ(260u, table.GetHandleForObjectId(500));
  EXPECT_EQ(261u, table.GetHandleForPath(Dir(u"/m/a")));
  EXPECT_EQ(262u, table.GetHandleForObjectId(-1));
  EXPECT_EQ(260u, table.GetHandleForObjectId(500));
  EXPECT_EQ(261u, table.GetHandleForPath(Dir(u"/m/a")));
  EXPECT_EQ(263u, table.GetHandleForPath(File(u"/m/a")));  // the other path kind is another entry
  EXPECT_EQ(264u, table.GetHandleForPath(Dir(u"/m/A")));   // paths compare exactly
  EXPECT_EQ(500, table.GetObjectIdForHandle(260));
  EXPECT_EQ(-1, table.GetObjectIdForHandle(262));
  // A handle that names a path has the id 0. That differs from 4294967295, the answer for a handle
  // that has no id or path bound to it.
  EXPECT_EQ(0, table.GetObjectIdForHandle(261));
  EXPECT_EQ(u"/m/a", table.GetPathForHandle(261)->GetString());
  EXPECT_FALSE(table.GetPathForHandle(260).has_value());
}

TEST(ZofObjectHandleStockerTest, ReservedHandlesAndIdsAnswerByRule) {
  ZofObjectHandleStocker table;
  // Of the small ids, 1, 2, 3 and 14 are their own handles, while 0, 5 and 259 are refused with
  // 0xFFFFFFFF. Negative ids are not refused: the test above gets a normal handle for -1.
  struct IdCase {
    std::int64_t id;
    std::uint32_t handle;
  } ids[] = {{1, 1}, {2, 2}, {3, 3}, {14, 14}, {0, 0xFFFFFFFF}, {5, 0xFFFFFFFF}, {259, 0xFFFFFFFF}};
  for (size_t i = 0; i < std::size(ids); ++i)
    EXPECT_EQ(ids[i].handle, table.GetHandleForObjectId(ids[i].id)) << "case " << i;

  // Kind 2 marks a path handle and kind 0 an unknown one. Handles 6 and 18 report kind 2 with no
  // path bound yet, and 256 and 258 report kind 1 without a usable id, so the kind alone does not
  // prove that a lookup will succeed.
  struct HandleCase {
    std::uint32_t handle;
    std::int32_t kind;
    std::int64_t id;
  } handles[] = {{1, 1, 1},
                 {14, 1, 14},
                 {256, 1, 4294967295LL},
                 {258, 1, 4294967295LL},
                 {6, 2, 4294967295LL},
                 {18, 2, 4294967295LL},
                 {5, 0, 4294967295LL},
                 {999, 0, 4294967295LL}};
  for (size_t i = 0; i < std::size(handles); ++i) {
    EXPECT_EQ(handles[i].kind, table.GetHandleKind(handles[i].handle)) << "case " << i;
    EXPECT_EQ(handles[i].id, table.GetObjectIdForHandle(handles[i].handle)) << "case " << i;
  }
}

TEST(ZofObjectHandleStockerTest, FixedPathHandlesBindOnceAndOnlyBelow260) {
  ZofObjectHandleStocker table;
  // 260 is the first number the counter issues, so a fixed path there would collide with an issued
  // handle.
  EXPECT_EQ(XP_E_INVALIDARG, table.RegisterFixedPathHandle(260, Dir(u"/a")));
  EXPECT_EQ(XP_S_OK, table.RegisterFixedPathHandle(10, Dir(u"/home/u/APP/acc")));
  EXPECT_EQ(XP_E_ALREADY_EXISTS, table.RegisterFixedPathHandle(10, Dir(u"/other")));
  // A fixed binding also serves the lookup by path: the answer is 10, and no new handle is issued.
  // It is still the first path, because the refused second call changed nothing.
  EXPECT_EQ(10u, table.GetHandleForPath(Dir(u"/home/u/APP/acc")));
  EXPECT_EQ(u"/home/u/APP/acc", table.GetPathForHandle(10)->GetString());
}

TEST(ZofObjectHandleStockerTest, ResetsForgetOnlyTheirKindAndNeverReuseNumbers) {
  ZofObjectHandleStocker table;
  const std::uint32_t object = table.GetHandleForObjectId(300);
  const std::uint32_t path = table.GetHandleForPath(Dir(u"/x"));

  // A path reset keeps the object entries and their index: the id keeps its handle.
  table.Reset(u"console-1", ZovObjectHandleKindPath);
  EXPECT_EQ(u"console-1", table.GetOwnerDeviceId());
  EXPECT_EQ(0, table.GetHandleKind(path));
  EXPECT_EQ(300, table.GetObjectIdForHandle(object));
  EXPECT_EQ(object, table.GetHandleForObjectId(300));

  // An object reset issues a new, higher handle for the same id.
  table.Reset(u"console-2", ZovObjectHandleKindObject);
  EXPECT_EQ(4294967295LL, table.GetObjectIdForHandle(object));
  const std::uint32_t again = table.GetHandleForObjectId(300);
  // Compared with the path handle, not just with the old object handle: the object had 260 and the
  // path 261, and the shared counter goes on from there.
  EXPECT_GT(again, path);
  table.Reset(u"", 0);
  EXPECT_EQ(0, table.GetHandleKind(again));
}

TEST(ZofObjectHandleStockerTest, RemovePathTreeTakesTheFolderAndWhatLiesBelowOnly) {
  ZofObjectHandleStocker table;
  const auto a = table.GetHandleForPath(Dir(u"/d/a"));
  const auto b = table.GetHandleForPath(File(u"/d/a/b.jpg"));
  // This name starts with the text "/d/a" but is no child of that folder. A plain prefix
  // comparison would remove it too.
  const auto ab = table.GetHandleForPath(Dir(u"/d/ab"));
  // The folder is named with a closing slash here and was entered without one; both forms mean the
  // same folder.
  EXPECT_EQ(XP_S_OK, table.RemovePathTree(Dir(u"/d/a/")));
  EXPECT_EQ(0, table.GetHandleKind(a));
  EXPECT_EQ(0, table.GetHandleKind(b));
  EXPECT_EQ(2, table.GetHandleKind(ab));
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, table.RemovePathTree(Dir(u"/d/a")));
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, table.RemovePath(File(u"/d/ab")));  // same text, other kind
  EXPECT_EQ(XP_S_OK, table.RemovePath(Dir(u"/d/ab")));
}

TEST(ZofObjectHandleStockerTest, RenamePathPrefixRewritesOnlyTheLeadingFolder) {
  ZofObjectHandleStocker table;
  struct Case {
    const char16_t* before;
    const char16_t* after;
  } cases[] = {
      {u"/d/a", u"/e/x"},
      {u"/d/a/b/c.mp4", u"/e/x/b/c.mp4"},
      {u"/d/a/sub/d/a/f.mp3", u"/e/x/sub/d/a/f.mp3"},  // the old text again further down stays
      {u"/d/ab/c.mp4", u"/d/ab/c.mp4"},                // a sibling whose name starts alike
      {u"/D/a/c.mp4", u"/D/a/c.mp4"},                  // another folder on Linux
  };
  std::vector<std::uint32_t> handles;
  // All entries are files, also "/d/a" itself, while the rename below names directories. The
  // rename therefore goes by the path text, and the entry keeps its own kind.
  for (const auto& c : cases) handles.push_back(table.GetHandleForPath(File(c.before)));
  EXPECT_EQ(XP_S_OK, table.RenamePathPrefix(Dir(u"/d/a/"), Dir(u"/e/x/")));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto path = table.GetPathForHandle(handles[i]);
    ASSERT_TRUE(path.has_value()) << "case " << i;
    EXPECT_EQ(XpString(cases[i].after), path->GetString()) << "case " << i;
    EXPECT_EQ(XP_PATH_KIND_FILE, path->GetKind()) << "case " << i;
  }
}

TEST(ZofObjectHandleStockerTest, PathLookupsFollowRenamesRemovalsAndResets) {
  ZofObjectHandleStocker table;
  // The three handles are 260, 261 and 262. After the rename 260 and 262 both name "/e/x/x.dat",
  // so 260 answers. The old path has no entry any more and gets 263, and the lookups after the
  // removals and the reset go on with 264, 265 and 266.
  const auto moved = table.GetHandleForPath(File(u"/d/a/x.dat"));
  const auto removed = table.GetHandleForPath(File(u"/d/b/y.dat"));
  const auto kept = table.GetHandleForPath(File(u"/e/x/x.dat"));
  ASSERT_EQ(XP_S_OK, table.RenamePathPrefix(Dir(u"/d/a"), Dir(u"/e/x")));
  // Two entries now name one path: the lower handle answers, as in handle order.
  EXPECT_EQ(std::min(moved, kept), table.GetHandleForPath(File(u"/e/x/x.dat")));
  const auto fresh = table.GetHandleForPath(File(u"/d/a/x.dat"));
  EXPECT_GT(fresh, kept);
  ASSERT_EQ(XP_S_OK, table.RemovePathTree(Dir(u"/d/b")));
  EXPECT_GT(table.GetHandleForPath(File(u"/d/b/y.dat")), removed);
  ASSERT_EQ(XP_S_OK, table.RemovePath(File(u"/d/a/x.dat")));
  EXPECT_GT(table.GetHandleForPath(File(u"/d/a/x.dat")), fresh);
  table.Reset(u"", ZovObjectHandleKindPath);
  EXPECT_GT(table.GetHandleForPath(File(u"/e/x/x.dat")), fresh);
}

TEST(ZofObjectHandleStockerTest, ManyPathsKeepTheirHandles) {
  ZofObjectHandleStocker table;
  std::vector<std::uint32_t> handles;
  for (int i = 0; i < 20000; ++i) {
    handles.push_back(
        table.GetHandleForPath(XpPath(XpStringFromUtf8StdString("/acc/save-" + std::to_string(i)), XP_PATH_KIND_FILE)));
  }
  for (int i = 0; i < 20000; i += 997) {
    EXPECT_EQ(handles[i], table.GetHandleForPath(
                              XpPath(XpStringFromUtf8StdString("/acc/save-" + std::to_string(i)), XP_PATH_KIND_FILE)));
  }
}

TEST(ZofObjectHandleStockerTest, ConcurrentLookupsOfOneIdAgreeOnOneHandle) {
  ZofObjectHandleStocker table;
  constexpr int kThreads = 8;
  std::vector<std::uint32_t> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while threads start.
    // Each thread writes its own element of a vector sized beforehand, so the results need no
    // lock.
    threads.emplace_back([&, t] {
      for (int id = 1000; id < 1200; ++id) table.GetHandleForObjectId(id);
      seen[t] = table.GetHandleForObjectId(1100);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[0], seen[t]) << "thread " << t;
  EXPECT_EQ(1100, table.GetObjectIdForHandle(seen[0]));
}

// A scan's worth of ids, in runs and scattered, virtual views' negative ids and paths between
// them: each id keeps its one handle and each handle its id while the table grows many times.
TEST(ZofObjectHandleStockerTest, ManyIdsKeepTheirHandlesAsTheTableGrows) {
  ZofObjectHandleStocker table;
  std::vector<std::pair<std::int64_t, std::uint32_t>> issued;
  for (std::int64_t i = 0; i < 60000; ++i) {
    // The three formulas give, for i = 0, 1 and 2, the ids 300, -2 and 16607346688. They cannot
    // meet each other, and none falls in the reserved range from 0 to 259, so each call issues a
    // handle of its own.
    const std::int64_t id = i % 3 == 0 ? 300 + i : (i % 3 == 1 ? -1 - i : (i * 7919) << 20);
    issued.emplace_back(id, table.GetHandleForObjectId(id));
    if (i % 1000 == 0)
      table.GetHandleForPath(File(XpString::Formatted(u"/p/%lld", static_cast<long long>(i)).GetBuffer()));
  }
  for (std::size_t i = 0; i < issued.size(); ++i) {
    const auto [id, handle] = issued[i];
    ASSERT_EQ(handle, table.GetHandleForObjectId(id)) << i;
    ASSERT_EQ(id, table.GetObjectIdForHandle(handle)) << i;
    ASSERT_EQ(ZovObjectHandleKindObject, table.GetHandleKind(handle)) << i;
  }
  // For i = 0 the object takes 260 and the path added right after it takes 261. The id of i = 1
  // gets 262, so one less is that path's handle.
  EXPECT_EQ(ZovObjectHandleKindPath, table.GetHandleKind(issued[1].second - 1));
}
