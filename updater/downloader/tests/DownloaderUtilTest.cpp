/*
 * Checks the downloader's helpers for strings, folders and the single-instance lock, which follow
 * Windows conventions on a POSIX system. The string tests are self-contained, while the folder
 * tests build real trees, each in its own subfolder of the shared test root. Folder calls return 0
 * for success and an error number otherwise.
 */
#include "DownloaderUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "DownloaderTestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(DownloaderUtilTest, NextTokenSplitsAtRunsOfSlashesAndDashes) {
  const CImitateString text(u"/a-b//c");
  std::vector<std::u16string> tokens;
  int position = 0;
  CImitateString token;
  while (position >= 0) {
    // Fatal, since a failed call that left position unchanged would loop forever. After "c" one
    // more call succeeds with an empty token and turns position negative, so callers must expect
    // that trailing empty token.
    ASSERT_TRUE(text.NextToken(position, token));
    tokens.push_back(token);
  }
  EXPECT_EQ(tokens, (std::vector<std::u16string>{u"a", u"b", u"c", u""}));
  position = -3;
  EXPECT_FALSE(text.NextToken(position, token));
}

TEST(DownloaderUtilTest, TrimRemovesOnlySpaces) {
  CImitateString text(u"  \tkey = value\t  ");
  text.Trim();
  // Tabs are not trimmed, and spaces inside the text stay.
  EXPECT_EQ(text, u"\tkey = value\t");
  CImitateString blanks(u"   ");
  blanks.Trim();
  EXPECT_TRUE(blanks.empty());
}

TEST(DownloaderUtilTest, FormatFollowsTheWindowsRulesAndKeepsAtMost4095Characters) {
  CImitateString text;
  // In a wide format under Windows rules %s takes a wide string and %S a narrow one, the reverse
  // of POSIX.
  text.Format(u"%s=%S/%d", u"wide", "narrow", 42);
  EXPECT_EQ(text, u"wide=narrow/42");
  text.Format(u"%5000d", 1);
  EXPECT_EQ(text.size(), 4095u);
  EXPECT_EQ(CImitateString(u"ForceUPDATE").CompareNoCase(u"forceupdate"), 0);
}

TEST(DownloaderUtilTest, DeleteTreeRemovesReadOnlyFilesAndLinksAsLinks) {
  const fs::path root = fs::path(DownloaderTestWorld::Get().root) / "delete-tree";
  const fs::path outside = fs::path(DownloaderTestWorld::Get().root) / "delete-tree-outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  std::ofstream(root / "sub" / "ro.txt") << "x";
  chmod((root / "sub" / "ro.txt").c_str(), 0444);
  // The link leads to a folder outside the tree. Following it would delete keep.txt, so that
  // file's survival shows that only the link was removed.
  fs::create_directory_symlink(outside, root / "link");
  EXPECT_EQ(DownloaderDeleteTree(Wide(root.string()), true), 0u);
  EXPECT_FALSE(PathExists(root.string()));
  EXPECT_TRUE(PathExists((outside / "keep.txt").string()));
}

TEST(DownloaderUtilTest, EnumeratorListsEntriesAndReportsMissingFolders) {
  const fs::path root = fs::path(DownloaderTestWorld::Get().root) / "enumerate";
  fs::create_directories(root / "empty");
  std::ofstream(root / "file.txt") << "x";
  FileEnumerator empty(Wide((root / "empty").string()));
  ASSERT_EQ(empty.First(), 0u);
  FileSystemObject entry;
  // An empty entry marks the end of the listing, so an empty folder ends at once, without "." or
  // "..".
  empty.Next(entry);
  EXPECT_TRUE(entry.IsEmpty());
  EXPECT_EQ(empty.Close(), 0u);
  // The first Close gave up the search, so a second one reports an error instead of success.
  EXPECT_EQ(empty.Close(), 6u);

  FileEnumerator full(Wide(root.string()));
  ASSERT_EQ(full.First(), 0u);
  std::vector<std::pair<std::u16string, bool>> seen;
  for (full.Next(entry); !entry.IsEmpty(); full.Next(entry)) seen.emplace_back(entry.GetPath(), entry.IsDirectory());
  // Folder order is unspecified, so sorting by path gives the two entries fixed places.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(Wide((root / "empty").string()), true));
  EXPECT_EQ(seen[1], std::make_pair(Wide((root / "file.txt").string()), false));

  FileEnumerator missing(Wide((root / "nothing").string()));
  const std::uint32_t error = missing.First();
  EXPECT_TRUE(error == 2 || error == 3) << error;
}

TEST(DownloaderUtilTest, ConversionsAreUtf8AndStopAtNul) {
  EXPECT_EQ(DownloaderWideToAnsi(u"caf\u00e9"), "caf\xc3\xa9");
  // The explicit length 5 puts the NUL and "cd" into the string; a plain literal would already end
  // at "ab" and prove nothing.
  EXPECT_EQ(DownloaderAnsiToWide(std::string("ab\0cd", 5)), u"ab");
}

TEST(DownloaderUtilTest, MutexHolderReleasesWhatItHolds) {
  FakeInstanceLock lock;
  {
    // The inner block ends the holder's life, and its destructor must release the lock.
    QLNMutex holder(&lock);
    EXPECT_TRUE(holder.Create());
    EXPECT_TRUE(lock.held);
  }
  EXPECT_FALSE(lock.held);
  lock.takenElsewhere = true;
  QLNMutex second(&lock);
  EXPECT_FALSE(second.Create());
}

}  // namespace
