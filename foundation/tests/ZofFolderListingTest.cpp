/*
 * Tests folder listing, single-file information, and the list, index and sorting types that hold
 * the results. Most tests build a small tree on disk, list a folder of it through a filter, and
 * compare the names found as sets, since the order of directory entries is not fixed. Failures
 * that are hard to produce for real are made by two process-wide hooks, one giving chosen paths an
 * error and one replacing the volume check. Both hooks must be taken out again before a test ends,
 * because they refer to its local variables and would affect the tests after it.
 */
#include "ZofFolderListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "XpTestTree.h"

namespace {

// Folder names carry a trailing slash, so "Sub/" and a file "Sub" stay apart in the set.
std::set<std::string> Names(const ZofFolderEntryList& list) {
  std::set<std::string> names;
  for (const ZofFolderEntry& entry : list) names.insert(entry.GetName().ToUtf8());
  return names;
}

// Excludes by the last part of the path alone, so a folder of that name is excluded wherever it
// lies.
class ExcludeNamed : public ZofExcludedFolderChecker {
 public:
  explicit ExcludeNamed(std::string name) : name_(std::move(name)) {}
  bool IsExcluded(const XpPath& folder) const override { return folder.GetFileName().ToUtf8() == name_; }

 private:
  std::string name_;
};

// Answers false the given number of times and true from then on. StopAfter(4) says false while
// left_ is 4, 3, 2 and 1, and true at the fifth call; StopAfter(0) says true at once.
class StopAfter : public IZofAborter {
 public:
  explicit StopAfter(int calls) : left_(calls) {}
  bool IsAborted() override { return left_-- <= 0; }

 private:
  int left_;
};

// An empty relative path gives the root of the tree.
XpPath Folder(const XpTestTree& tree, const std::string& relative = "") {
  return XpPath(tree.Path(relative), XP_PATH_KIND_DIRECTORY);
}

TEST(ZofFolderListingTest, ListsOnlyVisibleEntries) {
  XpTestTree tree;
  tree.Write("a.mp3", "12345");
  tree.Write(".hidden", "x");
  tree.Write("Thumbs.db", "x");
  tree.Folder("Sub");
  // The thumbnail name is left out for files, not for folders, so this one must be listed.
  tree.Folder("thumbs.db");
  tree.Folder(".git");
  // Its target is never made, so the link must appear in neither list.
  std::filesystem::create_symlink(tree.Native("gone"), tree.Native("dangling"));
  ZofFolderEntryList folders, files;
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree), {}, &folders, &files), XP_S_OK);
  EXPECT_EQ(Names(folders), (std::set<std::string>{"Sub/", "thumbs.db/"}));
  EXPECT_EQ(Names(files), (std::set<std::string>{"a.mp3"}));
  EXPECT_EQ(files[0].GetSize(), 5u);
  EXPECT_FALSE(files[0].IsFolder());
  EXPECT_TRUE(files[0].GetFirstTime().IsValid());
  EXPECT_TRUE(folders[0].IsFolder());
  // A folder has no size of its own; all bits set marks that.
  EXPECT_EQ(folders[0].GetSizeLow(), 0xFFFFFFFFu);
}

TEST(ZofFolderListingTest, LinksLeadingBackUpAreLeftOutAndOtherFolderLinksListed) {
  XpTestTree tree;
  tree.Folder("top/a/b");
  tree.Folder("elsewhere");
  tree.Folder("sibling");
  std::filesystem::create_directory_symlink(tree.Native("top"), tree.Native("top/a/b/to-top"));
  std::filesystem::create_directory_symlink(tree.Native("top/a/b"), tree.Native("top/a/b/to-self"));
  // A relative target is resolved from the folder that holds the link, so this one leads to top/a.
  std::filesystem::create_directory_symlink("..", tree.Native("top/a/b/to-parent"));
  std::filesystem::create_directory_symlink(tree.Native("elsewhere"), tree.Native("top/a/b/to-elsewhere"));
  // A loop through a sibling: top/a/b/to-sibling/back leads to top/a/b again.
  std::filesystem::create_directory_symlink(tree.Native("sibling"), tree.Native("top/a/b/to-sibling"));
  std::filesystem::create_directory_symlink(tree.Native("top/a/b"), tree.Native("sibling/back"));
  ZofFolderEntryList folders;
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree, "top/a/b"), {}, &folders, nullptr), XP_S_OK);
  // The three links to the folder itself or to a folder above it are gone. to-sibling stays,
  // because its direct target is not on the way up.
  EXPECT_EQ(Names(folders), (std::set<std::string>{"to-elsewhere/", "to-sibling/"}));
  folders.clear();
  // Here the listed path itself runs through top/a/b, so the link "back" would close the loop and
  // is left out.
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree, "top/a/b/to-sibling"), {}, &folders, nullptr), XP_S_OK);
  EXPECT_TRUE(folders.empty());
  // Listed from outside the loop, the link is an ordinary folder.
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree, "sibling"), {}, &folders, nullptr), XP_S_OK);
  EXPECT_EQ(Names(folders), (std::set<std::string>{"back/"}));
}

// Names only: what a full listing gives, without times or sizes; links still get the full check.
TEST(ZofFolderListingTest, ANamesOnlyListingNamesWhatAFullListingDoes) {
  XpTestTree tree;
  for (const char* file : {"a.mp3", ".hidden", "Thumbs.db"}) tree.Write(std::string("top/") + file, "x");
  // The folder "skip" is there for the checker, which must work in a names-only listing too.
  for (const char* folder : {"Sub", ".git", "skip"}) tree.Folder(std::string("top/") + folder);
  std::filesystem::create_symlink(tree.Native("gone"), tree.Native("top/dangling"));
  std::filesystem::create_symlink(tree.Native("top/a.mp3"), tree.Native("top/link.mp3"));
  // Leads from top/Sub up to top, so listing top/Sub has to leave it out in both modes.
  std::filesystem::create_directory_symlink(tree.Native("top"), tree.Native("top/Sub/up"));
  std::filesystem::create_directory_symlink(tree.Native("top/Sub"), tree.Native("top/to-sub"));
  const ExcludeNamed checker("skip");
  for (const char* folder : {"top", "top/Sub"}) {
    ZofFolderFilter filter{&checker, nullptr};
    ZofFolderEntryList folders, files, nameFolders, nameFiles;
    ASSERT_EQ(ZofEnumerateFolder(Folder(tree, folder), filter, &folders, &files), XP_S_OK) << folder;
    // The same filter is used again with this one switch changed, so a difference between the two
    // results can come from nothing else.
    filter.namesOnly = true;
    ASSERT_EQ(ZofEnumerateFolder(Folder(tree, folder), filter, &nameFolders, &nameFiles), XP_S_OK) << folder;
    EXPECT_EQ(Names(folders), Names(nameFolders)) << folder;
    EXPECT_EQ(Names(files), Names(nameFiles)) << folder;
  }
  // The loop shows that the two modes agree; this part fixes the names themselves, so that both
  // being wrong in the same way would be noticed.
  ZofFolderFilter filter{&checker, nullptr};
  filter.namesOnly = true;
  ZofFolderEntryList folders, files;
  ASSERT_EQ(ZofEnumerateFolder(Folder(tree, "top"), filter, &folders, &files), XP_S_OK);
  EXPECT_EQ(Names(folders), (std::set<std::string>{"Sub/", "to-sub/"}));
  EXPECT_EQ(Names(files), (std::set<std::string>{"a.mp3", "link.mp3"}));
}

// A count is the number of files the listing names, whether or not the names alone are read.
TEST(ZofFolderListingTest, AFileCountIsTheNumberOfFilesAListingNames) {
  XpTestTree tree;
  // "track.mp3" and "thumbs.dx" are as long as "thumbs.db"; a full-width letter folds to no ASCII one.
  for (const char* file : {"a.mp3", ".hidden", "Thumbs.db", "THUMBS.DB", "thumbs.db", "track.mp3", "thumbs.dx",
                           "thumbs.dbx", "\xEF\xBC\xB4humbs.db", "caf\xC3\xA9.mp3", "bad\xFF.mp3", "\xFF"}) {
    tree.Write(std::string("top/") + file, "x");
  }
  // A folder with the thumbnail name must not be taken out of the folders nor added to the count.
  for (const char* folder : {"Sub", ".git", "ThumBs.db"}) tree.Folder(std::string("top/") + folder);
  std::filesystem::create_symlink(tree.Native("gone"), tree.Native("top/dangling"));
  std::filesystem::create_symlink(tree.Native("top/a.mp3"), tree.Native("top/link.mp3"));
  std::filesystem::create_symlink(tree.Native("top/a.mp3"), tree.Native("top/.link.mp3"));
  std::filesystem::create_directory_symlink(tree.Native("top/Sub"), tree.Native("top/to-sub"));
  ZofFolderEntryList folders, files;
  ASSERT_EQ(ZofEnumerateFolder(Folder(tree, "top"), {}, &folders, &files), XP_S_OK);
  // The nine are a.mp3, track.mp3, thumbs.dx, thumbs.dbx, the full-width name, the accented name,
  // the two names with a byte that is not UTF-8, and link.mp3. Hidden names, the three spellings
  // of thumbs.db and the dangling link are not counted.
  EXPECT_EQ(files.size(), 9u);
  for (const bool namesOnly : {false, true}) {
    ZofFolderFilter filter;
    filter.namesOnly = namesOnly;
    std::size_t count = 0;
    // The count is asked for with a null file list, so it has to be kept without collecting
    // entries.
    filter.fileCount = &count;
    ZofFolderEntryList countedFolders;
    ASSERT_EQ(ZofEnumerateFolder(Folder(tree, "top"), filter, &countedFolders, nullptr), XP_S_OK) << namesOnly;
    EXPECT_EQ(count, files.size()) << namesOnly;
    EXPECT_EQ(Names(countedFolders), Names(folders)) << namesOnly;
  }
}

TEST(ZofFolderListingTest, NullListsAreNotCollectedAndExcludedFoldersAreSkipped) {
  XpTestTree tree;
  tree.Write("f.txt", "x");
  tree.Folder("keep");
  tree.Folder("skip");
  ZofFolderEntryList folders, files;
  const ExcludeNamed checker("skip");
  // The first member is the folder checker and the second the aborter, which is null here: the
  // listing cannot be interrupted.
  const ZofFolderFilter filter{&checker, nullptr};
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree), filter, &folders, nullptr), XP_S_OK);
  EXPECT_EQ(Names(folders), (std::set<std::string>{"keep/"}));
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree), filter, nullptr, &files), XP_S_OK);
  EXPECT_EQ(Names(files), (std::set<std::string>{"f.txt"}));
  // The checker also applies to the folder being listed: asking for an excluded one is an invalid
  // argument, not an empty result.
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree, "skip"), filter, &folders, &files), XP_E_INVALIDARG);
}

TEST(ZofFolderListingTest, FailuresAndAborts) {
  XpTestTree tree;
  tree.Write("f1", "x");
  tree.Write("f2", "x");
  tree.Write("f3", "x");
  ZofFolderEntryList files;
  // Aborts at the first question, so no entry may have been collected.
  StopAfter now(0);
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree), {nullptr, &now}, nullptr, &files), XP_E_ABORT);
  EXPECT_TRUE(files.empty());
  StopAfter later(4);  // four of the five entries ("." and ".." included)
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree), {nullptr, &later}, nullptr, &files), XP_E_ABORT);
  EXPECT_LT(files.size(), 3u);
  EXPECT_EQ(ZofEnumerateFolder(XpPath(u"", 1), {}, nullptr, &files), XP_E_INVALIDARG);
  // A folder that does not exist and a path that names a file give the same result.
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree, "missing"), {}, nullptr, &files), XP_E_PATH_NOT_FOUND);
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree, "f1"), {}, nullptr, &files), XP_E_PATH_NOT_FOUND);
}

// An entry that could not be read is left out of the lists and named apart when asked, so that a
// caller does not take it for removed; one that is gone is simply not listed.
TEST(ZofFolderListingTest, AnEntryThatCannotBeReadIsNamedApartFromOneThatIsGone) {
  XpTestTree tree;
  for (const char* file : {"d/a.mp3", "d/b.mp3", "d/c.mp3"}) tree.Write(file, "x");
  for (const char* folder : {"d/Sub", "d/Other"}) tree.Folder(folder);
  const std::string b = tree.Native("d/b.mp3");
  const std::string sub = tree.Native("d/Sub");
  const std::string c = tree.Native("d/c.mp3");
  // The function returns the errno that a path should fail with, or 0 to leave it alone. It gets
  // native paths, hence the comparison with tree.Native, and holds the local strings by reference.
  XpSetPathFaultForTesting([&](const std::string& path) {
    if (path == b) return EIO;
    if (path == sub) return EACCES;
    return path == c ? ENOENT : 0;
  });
  ZofFolderEntryList folders;
  ZofFolderEntryList files;
  std::vector<XpString> unread;
  ZofFolderFilter filter;
  filter.unread = &unread;
  const XpResult listed = ZofEnumerateFolder(Folder(tree, "d"), filter, &folders, &files);
  // Listing the failing folder itself turns EACCES into a result. Inside its parent's listing the
  // same error leaves out just the one entry and the listing succeeds.
  const XpResult sealed = ZofEnumerateFolder(Folder(tree, "d/Sub"), ZofFolderFilter(), &folders, &files);
  // Removed before the first assertion, which would return from the test and leave the function in
  // place.
  XpSetPathFaultForTesting(nullptr);
  ASSERT_EQ(XP_S_OK, listed);
  EXPECT_EQ(std::set<std::string>{"a.mp3"}, Names(files));
  EXPECT_EQ(std::set<std::string>{"Other/"}, Names(folders));
  std::set<std::string> names;
  for (const XpString& name : unread) names.insert(name.ToUtf8());
  // Names set apart have no trailing slash, even for a folder, as it may be unknown what the entry
  // is. c.mp3 failed with ENOENT and therefore appears nowhere.
  EXPECT_EQ((std::set<std::string>{"Sub", "b.mp3"}), names);
  EXPECT_EQ(XP_E_ACCESS_DENIED, sealed);
}

// A link whose target cannot be looked at (also a target said missing below a folder that does not
// answer) may still lead to a folder: it is named apart like any entry that could not be read. A
// link whose target is gone, where its folder answers, is not listed, as a file that vanished.
TEST(ZofFolderListingTest, ALinkWhoseTargetCannotBeLookedAtIsNamedApartFromADanglingOne) {
  XpTestTree tree;
  // The targets are spread over three parents: v answers, u fails at first and answers later, and
  // w fails all the time. What the parent does decides how a missing target is understood.
  for (const char* folder : {"d", "v/sealed", "v/moved", "v/ok", "u/vanishing", "w"}) tree.Folder(folder);
  const struct {
    const char* name;
    const char* target;
  } links[] = {{"Sealed", "v/sealed"}, {"Moved", "v/moved"},         {"Dangling", "v/none"},
               {"Ok", "v/ok"},         {"Vanishing", "u/vanishing"}, {"Dead", "w/none"}};
  for (const auto& link : links) {
    std::filesystem::create_directory_symlink(tree.Native(link.target), tree.Native(std::string("d/") + link.name));
  }
  // u/vanishing is said missing while u fails; w fails throughout.
  const std::map<std::string, int> faults = {{tree.Native("v/sealed"), EACCES},
                                             {tree.Native("v/moved"), ENOENT},
                                             {tree.Native("u/vanishing"), ENOENT},
                                             {tree.Native("w"), EIO}};
  // The fault function sees this variable by reference, so changing it between the two listings
  // changes what u answers.
  bool uFails = true;
  XpSetPathFaultForTesting([&](const std::string& path) {
    if (uFails && path == tree.Native("u")) return EIO;
    const auto found = faults.find(path);
    return found == faults.end() ? 0 : found->second;
  });
  // Lists d with a new vector for the unread names on each call, so nothing is carried over from
  // the first listing to the second.
  const auto list = [&](ZofFolderEntryList* folders, std::set<std::string>* unreadNames) {
    std::vector<XpString> unread;
    ZofFolderFilter filter;
    filter.unread = &unread;
    const XpResult result = ZofEnumerateFolder(Folder(tree, "d"), filter, folders, nullptr);
    for (const XpString& name : unread) unreadNames->insert(name.ToUtf8());
    return result;
  };
  ZofFolderEntryList folders;
  std::set<std::string> unread;
  const XpResult listed = list(&folders, &unread);
  // Once u answers, the ENOENT of u/vanishing is believed, and Vanishing moves from the unread
  // names to not being mentioned at all.
  uFails = false;
  ZofFolderEntryList again;
  std::set<std::string> unreadOnceUAnswers;
  const XpResult relisted = list(&again, &unreadOnceUAnswers);
  XpSetPathFaultForTesting(nullptr);
  ASSERT_EQ(XP_S_OK, listed);
  EXPECT_EQ(std::set<std::string>{"Ok/"}, Names(folders));
  // Sealed fails with EACCES itself. Vanishing and Dead lie below a folder that fails, so
  // "missing" proves nothing for them. Moved and Dangling are missing below v, which answers, so
  // they count as gone.
  EXPECT_EQ((std::set<std::string>{"Dead", "Sealed", "Vanishing"}), unread);
  ASSERT_EQ(XP_S_OK, relisted);
  EXPECT_EQ(std::set<std::string>{"Ok/"}, Names(again));
  EXPECT_EQ((std::set<std::string>{"Dead", "Sealed"}), unreadOnceUAnswers);
}

// The folder exists on disk, so XP_E_UNREACHABLE can come only from the volume check. The listing
// and the query for a single file must both ask it.
TEST(ZofFolderListingTest, AnUnreachableVolumeIsRefusedBeforeTouchingIt) {
  XpTestTree tree;
  XpFileAvailableChecker nothingReachable(
      false, [](const XpString&) { return false; }, [](const XpString&) { return false; });
  XpSetFileAvailableChecker(&nothingReachable);
  ZofFolderEntryList files;
  EXPECT_EQ(ZofEnumerateFolder(Folder(tree), {}, nullptr, &files), XP_E_UNREACHABLE);
  EXPECT_EQ(ZofGetFileInfo(Folder(tree), nullptr, nullptr, nullptr), XP_E_UNREACHABLE);
  // The checker is a local variable that was set by address, so it has to be taken out before it
  // goes out of scope.
  XpSetFileAvailableChecker(nullptr);
}

// The files of a folder just listed are read without a volume check each; a volume that goes away
// after the listing is still reported as unreachable, and a new checker trusts no earlier listing.
TEST(ZofFolderListingTest, FilesOfAListedFolderSkipTheVolumeCheckUntilTheirStatFails) {
  XpTestTree tree;
  tree.Write("a/one.mp3", "x");
  tree.Write("a/two.mp3", "x");
  tree.Write("b/three.mp3", "x");
  // Counts the volume checks, and reachable sets their answer; both can be changed while the
  // checker is in place.
  int probes = 0;
  bool reachable = true;
  XpFileAvailableChecker counting(
      false,
      [&](const XpString&) {
        ++probes;
        return reachable;
      },
      [](const XpString&) { return false; });
  XpSetFileAvailableChecker(&counting);
  ZofFolderEntryList files;
  ASSERT_EQ(ZofEnumerateFolder(Folder(tree, "a"), {}, nullptr, &files), XP_S_OK);
  // The listing itself needed the single check.
  EXPECT_EQ(probes, 1);
  std::uint64_t size = 0;
  EXPECT_EQ(ZofGetFileInfo(XpPath(tree.Path("a/one.mp3"), XP_PATH_KIND_FILE), nullptr, nullptr, &size), XP_S_OK);
  EXPECT_EQ(ZofGetFileInfo(XpPath(tree.Path("a/two.mp3"), XP_PATH_KIND_FILE), nullptr, nullptr, nullptr), XP_S_OK);
  EXPECT_EQ(size, 1u);
  // Both files lie in the folder just listed, so the count is still 1 after two queries.
  EXPECT_EQ(probes, 1);
  // A folder that was not listed is checked.
  EXPECT_EQ(ZofGetFileInfo(XpPath(tree.Path("b/three.mp3"), XP_PATH_KIND_FILE), nullptr, nullptr, nullptr), XP_S_OK);
  EXPECT_EQ(probes, 2);

  // The volume goes away: the vanished file is reported as unreachable, not as missing.
  reachable = false;
  std::filesystem::remove(tree.Native("a/one.mp3"));
  // The failing stat leads to a new volume check, and its answer decides the result: unreachable
  // while the volume is away, file not found three lines on, when it is back.
  EXPECT_EQ(ZofGetFileInfo(XpPath(tree.Path("a/one.mp3"), XP_PATH_KIND_FILE), nullptr, nullptr, nullptr),
            XP_E_UNREACHABLE);
  reachable = true;
  EXPECT_EQ(ZofGetFileInfo(XpPath(tree.Path("a/one.mp3"), XP_PATH_KIND_FILE), nullptr, nullptr, nullptr),
            XP_E_FILE_NOT_FOUND);

  XpFileAvailableChecker nothingReachable(
      false, [](const XpString&) { return false; }, [](const XpString&) { return false; });
  XpSetFileAvailableChecker(&nothingReachable);
  // two.mp3 still exists and its folder was listed, but under another checker, so the volume has
  // to be checked again.
  EXPECT_EQ(ZofGetFileInfo(XpPath(tree.Path("a/two.mp3"), XP_PATH_KIND_FILE), nullptr, nullptr, nullptr),
            XP_E_UNREACHABLE);
  XpSetFileAvailableChecker(nullptr);
}

TEST(ZofFolderListingTest, ADeadNetworkShareIsRefusedWithoutHanging) {
  XpTestTree tree;
  if (!tree.MountDeadNetworkShare("share")) GTEST_SKIP() << "mounting a FUSE share is not permitted here";
  ZofFolderEntryList files;
  // Starts as success, so that a call which never stores its result fails the check at the end.
  XpResult result = XP_S_OK;
  // The result alone is not enough: the call also has to come back while the share gives no
  // answer.
  EXPECT_TRUE(tree.ReturnsWhileSharesAreDead(
      [&] { result = ZofEnumerateFolder(Folder(tree, "share/Music"), {}, nullptr, &files); }));
  EXPECT_EQ(result, XP_E_UNREACHABLE);
}

TEST(ZofFolderListingTest, FileInfoOfFilesAndFolders) {
  XpTestTree tree;
  tree.Write("Music/a.mp3", "1234567");
  std::uint64_t size = 0;
  XpDateTime creation, lastWrite;
  EXPECT_EQ(ZofGetFileInfo(XpPath(tree.Path("Music/a.mp3"), 0), &creation, &lastWrite, &size), XP_S_OK);
  EXPECT_EQ(size, 7u);
  EXPECT_TRUE(creation.IsValid());
  EXPECT_TRUE(lastWrite.IsValid());
  // size still holds 7 from the file above, so 0 shows that the call wrote it. The second path
  // argument is 1 for a folder and 0 for a file.
  EXPECT_EQ(ZofGetFileInfo(XpPath(tree.Path("Music/"), 1), nullptr, nullptr, &size), XP_S_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(ZofGetFileInfo(XpPath(tree.Path("Music/none"), 0), nullptr, nullptr, nullptr), XP_E_FILE_NOT_FOUND);
}

TEST(ZofFolderListingTest, SortingAndFinding) {
  // The first time is the same in all three entries, so the date sort can go by nothing but the
  // second.
  const XpDateTime older(2010, 1, 1, 0, 0, 0), newer(2020, 1, 1, 0, 0, 0), middle(2015, 1, 1, 0, 0, 0);
  ZofFolderEntryList list = {
      ZofFolderEntry(older, middle, u"c", 0, 0),
      ZofFolderEntry(older, older, u"a", 0, 0),
      ZofFolderEntry(older, newer, u"B", 0, 0),
  };
  ZofSortFolderEntriesByName(list);
  // Case is ignored: by character code "B" would come before "a".
  EXPECT_EQ(list[0].GetName().ToUtf8() + list[1].GetName().ToUtf8() + list[2].GetName().ToUtf8(), "aBc");
  ZofSortFolderEntriesByDate(list);
  // Newest first: B is from 2020, c from 2015 and a from 2010.
  EXPECT_EQ(list[0].GetName().ToUtf8() + list[1].GetName().ToUtf8() + list[2].GetName().ToUtf8(), "Bca");

  ZofFolderEntryList folders = {ZofFolderEntry(older, older, u"Music/", 0xFFFFFFFFu, 0xFFFFFFFFu)};
  EXPECT_EQ(ZofFindFolderEntry(folders, u"MUSIC/").GetName().ToUtf8(), "Music/");
  // The trailing slash is part of a folder's name, so "Music" does not match "Music/". An entry
  // that is not found comes back empty, with no valid time and size 0, so callers have to look at
  // the name.
  const ZofFolderEntry none = ZofFindFolderEntry(folders, u"Music");
  EXPECT_TRUE(none.GetName().IsEmpty());
  EXPECT_FALSE(none.GetFirstTime().IsValid());
  EXPECT_EQ(none.GetSize(), 0u);
  EXPECT_TRUE(ZofFindFolderEntry({}, u"x").GetName().IsEmpty());
}

// The index must give the same answer as searching the list from front to back, also for names
// that occur more than once when case is ignored.
TEST(ZofFolderListingTest, TheIndexOfAListingFindsWhatTheWalkFindsForEveryName) {
  const XpDateTime time(2020, 1, 1, 0, 0, 0);
  ZofFolderEntryList list;
  for (const char16_t* name : {u"clip.mnv", u"CLIP.MNL", u"clip.mnl", u"\u00C9t\u00E9.m4t", u"x"})
    list.emplace_back(time, time, name, 1, 0);
  const ZofFolderEntryIndex index(list);
  // Tried are other spellings, an accented name in the opposite case, a mere beginning of a name,
  // an empty name and one with a space at the end.
  const char16_t* names[] = {u"CLIP.MNV", u"clip.MNL", u"\u00E9T\u00C9.M4T", u"X", u"clip", u"", u"clip.mnv "};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // Names that differ but for case tell which entry each found.
    EXPECT_EQ(ZofFindFolderEntry(list, names[i]).GetName().ToUtf8(), index.Find(names[i]).GetName().ToUtf8())
        << "case " << i;
  }
  // CLIP.MNL and clip.mnl both match; the one put in first wins.
  EXPECT_EQ(index.Find(u"clip.MNL").GetName().ToUtf8(), "CLIP.MNL");
}

// A listing keeps its entries compactly: each comes back as it was put in, whatever its name's
// characters (a byte a unit, two, a stand-in for a byte of no UTF-8 character, a long name), its
// times (valid or not) and its size (a folder's all ones, a file past 4 GiB).
TEST(ZofFolderListingTest, EveryEntryComesBackAsItWasPutIn) {
  const XpDateTime written(2024, 2, 29, 23, 59, 58);
  // The first day of the Windows file time scale, as an early but valid date.
  const XpDateTime created(1601, 1, 1, 0, 0, 0);
  // 255 is the usual Linux limit for the length of one file name, counted in bytes.
  const std::u16string longName(255, u'x');
  struct Case {
    std::u16string name;
    XpDateTime first, second;
    std::uint32_t low, high;
  } cases[] = {
      {u"01 Track.mp3", written, created, 1234, 0},
      {u"Album/", created, written, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {u"caf\u00E9 \u00FF.mp3", written, written, 7, 1},
      {u"\u65E5\u672C\u8A9E.m4a", XpDateTime(), written, 0, 0},
      {u"caf\uF7E9.mp3", written, XpDateTime(), 1, 0},
      {u"\U0001F3B5 song.mp3", written, written, 2, 0},
      {longName, written, created, 3, 0},
      {u"", XpDateTime(), XpDateTime(), 0, 0},
  };
  ZofFolderEntryList list;
  // Enough entries to fill several of the list's blocks.
  for (int round = 0; round < 300; ++round) {
    // Adding the round to the high half makes the entries of one case differ, so an entry read
    // from the wrong block is noticed. For the folder's 0xFFFFFFFF the sum wraps: round 1 gives 0,
    // and the check below wraps in the same way.
    for (const Case& c : cases) list.emplace_back(c.first, c.second, XpString(c.name), c.low, c.high + round);
  }
  ASSERT_EQ(list.size(), 300 * std::size(cases));
  // Made while the list is full, to show that a copy holds the same entries and does not depend on
  // the original.
  const ZofFolderEntryList copy = list;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Undoes the order of filling: with eight cases, entry 17 is case 17 % 8 = 1 of round 17 / 8 =
    // 2.
    const Case& c = cases[i % std::size(cases)];
    const std::uint32_t round = static_cast<std::uint32_t>(i / std::size(cases));
    const ZofFolderEntryList* lists[] = {&list, &copy};
    for (const ZofFolderEntryList* kept : lists) {
      const ZofFolderEntry entry = (*kept)[i];
      ASSERT_EQ(entry.GetName().View(), std::u16string_view(c.name)) << i;
      ASSERT_EQ(entry.GetFirstTime().IsValid(), c.first.IsValid()) << i;
      ASSERT_EQ(entry.GetSecondTime().IsValid(), c.second.IsValid()) << i;
      // A time that is not valid has no day number to compare; that it is invalid was checked just
      // above.
      if (c.first.IsValid()) {
        ASSERT_EQ(entry.GetFirstTime().GetDayNumber(), c.first.GetDayNumber()) << i;
      }
      if (c.second.IsValid()) {
        ASSERT_EQ(entry.GetSecondTime().GetDayNumber(), c.second.GetDayNumber()) << i;
      }
      ASSERT_EQ(entry.GetSizeLow(), c.low) << i;
      ASSERT_EQ(entry.GetSizeHigh(), c.high + round) << i;
    }
  }
  list.clear();
  EXPECT_TRUE(list.empty());
  // Clearing the original must leave the copy's 2400 entries alone.
  EXPECT_EQ(copy.size(), 300 * std::size(cases));
}

// Names kept a byte a unit and two bytes a unit sort together as their UTF-16 texts do.
TEST(ZofFolderListingTest, NamesSortAsTheirTextsWhateverTheirWidth) {
  const XpDateTime time(2020, 1, 1, 0, 0, 0);
  // Units up to U+00FF fit in a byte, while U+0100, U+65E5 and U+F7E9 do not, so comparisons
  // between the two widths are bound to happen. Some names differ only in case.
  const std::vector<std::u16string> names = {
      u"b",      u"\u00C9t\u00E9", u"\u0100x",      u"A", u"\u00E9t\u00E9b", u"a\u65E5", u"a",
      u"\uF7E9", u"B\u00FF",       u"\u00e9T\u00c9"};
  ZofFolderEntryList list;
  // The same names as whole entries in a plain vector, sorted with the public comparison, are the
  // measure for the list's own sort.
  std::vector<ZofFolderEntry> expected;
  for (const std::u16string& name : names) {
    list.emplace_back(time, time, XpString(name), 0, 0);
    expected.emplace_back(time, time, XpString(name), 0, 0);
  }
  list.SortByName();
  std::stable_sort(expected.begin(), expected.end(), ZofFolderEntryNameLess);
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    // No entry may be less than the one before it.
    EXPECT_FALSE(ZofFolderEntryNameLess(list[i + 1], list[i])) << i;
    // Two names agree when neither is less than the other, so names the comparison ranks as equal
    // may stand in either order.
    EXPECT_FALSE(ZofFolderEntryNameLess(list[i], expected[i]) || ZofFolderEntryNameLess(expected[i], list[i])) << i;
  }
}

TEST(ZofFolderListingTest, FileSystemInfoFromAPath) {
  XpTestTree tree;
  tree.Write(".secret", "x");
  const ZofFileSystemInfo hidden(XpPath(tree.Path(".secret"), 0));
  EXPECT_EQ(hidden.GetName().ToUtf8(), ".secret");
  EXPECT_EQ(hidden.GetFlags(), ZofFileSystemInfo::kHidden);
  EXPECT_FALSE(hidden.IsListable());
  // Photos is never created in the tree, so the folder flag comes from the path's kind and not
  // from the disk.
  const ZofFileSystemInfo folder(XpPath(tree.Path("Photos/"), 1));
  EXPECT_EQ(folder.GetName().ToUtf8(), "Photos");
  EXPECT_EQ(folder.GetFlags(), ZofFileSystemInfo::kDirectory);
  EXPECT_TRUE(folder.IsListable());
  // The thumbnail name is recognised in capitals too, but hides a file and not a folder, in line
  // with what the listings above show.
  EXPECT_FALSE(ZofFileSystemInfo(u"THUMBS.DB", 0).IsListable());
  EXPECT_TRUE(ZofFileSystemInfo(u"THUMBS.DB", ZofFileSystemInfo::kDirectory).IsListable());
}

}  // namespace
