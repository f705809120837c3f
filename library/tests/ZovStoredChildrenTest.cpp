#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "XpTextConv.h"
#include "ZovCommandRegistFolder.h"
#include "ZovDBAbstractElement.h"

namespace {

// A stored child that counts how often its path is read.
class CountedChild : public ZovDBElementDefault, public IZofDBFileSystemInfo {
 public:
  CountedChild(const XpPath& path, std::uint32_t handle, long& reads) : path_(path), handle_(handle), reads_(reads) {}
  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return 0; }
  XpResult GetTitle(XpString&) override { return XP_E_NOTIMPL; }
  std::uint32_t GetParentHandle() override { return 0; }
  XpResult CountChildren(const IZofCapabilityInformation&, std::int32_t*, IZofAborter*) override {
    return XP_E_NOTIMPL;
  }
  XpResult EnumerateChildren(const IZofCapabilityInformation&, ZofDBElementList&, IZofAborter*,
                             const std::vector<std::int32_t>&) override {
    return XP_E_NOTIMPL;
  }
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList&, IZofAborter*,
                  std::uint32_t) override {
    return XP_E_NOTIMPL;
  }
  bool HasFileSystemInfo() override { return true; }
  IZofDBFileSystemInfo* GetFileSystemInfo() override { return this; }
  XpPath GetPath() const override {
    ++reads_;
    return path_;
  }
  std::int64_t GetSize() const override { return 0; }
  XpDateTime GetDateCreated() const override { return XpDateTime(); }
  XpDateTime GetDateLastModified() const override { return XpDateTime(); }

 private:
  XpPath path_;
  std::uint32_t handle_;
  long& reads_;
};

XpPath Song(long number) {
  char name[64];
  std::snprintf(name, sizeof name, "/home/u/Music/Big/s%07ld.mp3", number);
  return XpPath(XpStringFromUtf8StdString(name), XP_PATH_KIND_FILE);
}

XpSharedPtr<IZofDBElement> Child(const XpPath& path, std::uint32_t handle, long& reads) {
  return XpSharedPtr<IZofDBElement>(new CountedChild(path, handle, reads));
}

}  // namespace

// Matching a folder's listing against its stored children costs the same per file in a folder of
// 80,000 as in one of 1,000: each stored path is read a bounded number of times, however the
// listing's order differs from the stored one.
TEST(ZovStoredChildrenTest, MatchingAListingReadsEachStoredPathABoundedNumberOfTimesAtAnySize) {
  for (const long files : {1000L, 80000L}) {
    SCOPED_TRACE(files);
    long reads = 0;
    ZofDBElementList stored;
    for (long i = 0; i < files; ++i) stored.push_back(Child(Song(i), static_cast<std::uint32_t>(260 + i), reads));
    ZovStoredChildren children(std::move(stored));
    // Listed in the reverse of the stored order, with a file that has no row.
    long found = 0;
    for (long i = files; i >= 0; --i) found += children.Take(Song(i)).IsNull() ? 0 : 1;
    EXPECT_EQ(files, found);
    EXPECT_LE(reads, 2 * files);
    EXPECT_TRUE(children.Left(true).empty());
  }
}

// The same rule as the list search it replaces: the path and its kind, a trailing separator
// ignored, the first stored of two rows for one path taken first, and the rest left for deletion.
TEST(ZovStoredChildrenTest, TakesThePathOfItsKindOnceAndLeavesTheRest) {
  long reads = 0;
  const XpPath folder(u"/m/Album", XP_PATH_KIND_DIRECTORY);
  const XpPath fileOfFolderName(u"/m/Album", XP_PATH_KIND_FILE);
  ZovStoredChildren children({Child(folder, 1, reads), Child(Song(1), 2, reads), Child(Song(1), 3, reads),
                              Child(XpPath(u"/m/Gone", XP_PATH_KIND_DIRECTORY), 4, reads)});
  EXPECT_TRUE(children.Take(fileOfFolderName).IsNull());
  const XpSharedPtr<IZofDBElement> album = children.Take(XpPath(u"/m/Album/", XP_PATH_KIND_DIRECTORY));
  ASSERT_FALSE(album.IsNull());
  EXPECT_EQ(1u, album->GetHandle());
  EXPECT_TRUE(children.Take(folder).IsNull());
  const XpSharedPtr<IZofDBElement> first = children.Take(Song(1));
  ASSERT_FALSE(first.IsNull());
  EXPECT_EQ(2u, first->GetHandle());
  const ZofDBElementList files = children.Left(true);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(3u, files[0]->GetHandle());
  const ZofDBElementList folders = children.Left(false);
  ASSERT_EQ(1u, folders.size());
  EXPECT_EQ(4u, folders[0]->GetHandle());
}
