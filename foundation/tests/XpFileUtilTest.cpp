/*
 * Tests the free functions that look up, create, move, exchange and delete files and folders, on
 * real entries in an XpTestTree. Lookups that fail are played by a hook that ExpectProbes
 * installs, which makes chosen paths fail with a chosen errno while XpProbePath runs. Permission
 * tests go through XpRunAsNobody, because root is not held back by permission bits. Many checks
 * look at what has to survive a call, such as a move's existing target, files behind links and the
 * entries of a locked folder. Where the system does not permit a setup, the test is skipped.
 */
#include "XpFileUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "XpTestTree.h"

namespace {

TEST(XpFileUtilTest, ProbesTellFilesFoldersLinksAndHiddenNames) {
  XpTestTree tree;
  tree.Write("a/song.mp3", "x");
  tree.Write("a/.hidden", "x");
  tree.Folder("a/sub");
  std::filesystem::create_directory_symlink(tree.Native("a/sub"), tree.Native("a/link"));
  std::filesystem::create_symlink(tree.Native("a/gone"), tree.Native("a/dangling"));
  struct {
    const char* path;
    bool exists, isDirectory, isFile, isHidden, isLink;
  } cases[] = {
      {"a/song.mp3", true, false, true, false, false}, {"a/.hidden", true, false, true, true, false},
      {"a/sub", true, true, false, false, false},      {"a/link", true, true, false, false, true},
      {"a/dangling", true, false, true, false, true},  {"a/missing", false, false, false, false, false},
      {"a/*", false, false, false, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const XpString path = tree.Path(cases[i].path);
    // Starts as the opposite of the expected value, so XpPathExists has to write it in each case,
    // also for a path that is missing.
    bool isDirectory = !cases[i].isDirectory;
    EXPECT_EQ(XpPathExists(path, &isDirectory), cases[i].exists) << "case " << i;
    EXPECT_EQ(isDirectory, cases[i].isDirectory) << "case " << i;
    EXPECT_EQ(XpIsDirectory(path), cases[i].isDirectory) << "case " << i;
    EXPECT_EQ(XpIsExistingFile(path), cases[i].isFile) << "case " << i;
    EXPECT_EQ(XpIsHidden(path), cases[i].isHidden) << "case " << i;
    EXPECT_EQ(XpIsSymbolicLink(path), cases[i].isLink) << "case " << i;
  }
  // The extension is left out of the comparison: song.wav asks for the base name song, which
  // song.mp3 has.
  EXPECT_TRUE(XpBaseNameExists(tree.Path("a/song.wav")));
  // Folders count as well, so sub.x finds the folder sub.
  EXPECT_TRUE(XpBaseNameExists(tree.Path("a/sub.x")));
  // Base names are compared whole; son is just the beginning of song.
  EXPECT_FALSE(XpBaseNameExists(tree.Path("a/son.mp3")));
  // A name is hidden by its leading dot. One that has it already needs no work, and one without it
  // is refused and not renamed.
  EXPECT_EQ(XpSetHidden(tree.Path("a/.hidden")), XP_S_OK);
  EXPECT_EQ(XpSetHidden(tree.Path("a/song.mp3")), XP_E_ACCESS_DENIED);
  EXPECT_EQ(XpSetHidden(tree.Path("a/missing")), XP_E_FILE_NOT_FOUND);
}

struct ProbeCase {
  const char* path;
  // The errno the probes of a path below the tree fail with.
  std::map<std::string, int> faults;
  XpPathProbe expected;
};

// Each case's path probed while its faults are armed.
void ExpectProbes(const XpTestTree& tree, const std::vector<ProbeCase>& cases) {
  std::map<std::string, int> faults;
  // The hook returns the errno that a path should fail with, or 0 to let the real lookup go ahead.
  // It refers to the map above, so refilling the map is enough to arm it for the next case.
  XpSetPathFaultForTesting([&](const std::string& path) {
    const auto found = faults.find(path);
    return found == faults.end() ? 0 : found->second;
  });
  for (const ProbeCase& c : cases) {
    faults.clear();
    // The hook compares native paths, so the short names in the table are completed with the
    // tree's own location first.
    for (const auto& [path, error] : c.faults) faults[tree.Native(path)] = error;
    EXPECT_EQ(c.expected, XpProbePath(tree.Path(c.path))) << c.path << " " << c.faults.size();
  }
  // The hook refers to a local map and must be removed before that map is destroyed.
  XpSetPathFaultForTesting(nullptr);
}

// Only a name the system says is not there, below a folder that answers, is gone: a failure to
// look (no search permission on the way, a failing drive, a stale network handle, a loop of
// links) proves nothing.
TEST(XpFileUtilTest, AProbeTellsAGoneNameFromOneThatCannotBeLookedAt) {
  XpTestTree tree;
  tree.Write("a/song.mp3", "x");
  tree.Folder("a/sub");
  // A missing name needs a folder above it that answers. With ENOENT planted on a/sub the result
  // is kGone, but with EIO on a as well it becomes kUnknown. For a/missing/deeper the search
  // climbs past a/missing to a, so EACCES there also gives kUnknown. A name below a plain file
  // cannot exist and is gone.
  ExpectProbes(tree, {
                         {"a/sub", {}, XpPathProbe::kFolder},
                         {"a/song.mp3", {}, XpPathProbe::kOther},
                         {"a/missing", {}, XpPathProbe::kGone},
                         {"a/missing/deeper", {}, XpPathProbe::kGone},
                         {"a/song.mp3/inside", {}, XpPathProbe::kGone},
                         {"a/sub", {{"a/sub", EACCES}}, XpPathProbe::kUnknown},
                         {"a/sub", {{"a/sub", EIO}}, XpPathProbe::kUnknown},
                         {"a/sub", {{"a/sub", ESTALE}}, XpPathProbe::kUnknown},
                         {"a/sub", {{"a/sub", ELOOP}}, XpPathProbe::kUnknown},
                         {"a/sub", {{"a/sub", ENOENT}}, XpPathProbe::kGone},
                         {"a/sub", {{"a/sub", ENOENT}, {"a", EIO}}, XpPathProbe::kUnknown},
                         {"a/missing/deeper", {{"a", EACCES}}, XpPathProbe::kUnknown},
                     });
  // The hook is off again, so the path that failed in many ways above gives its real answer.
  EXPECT_EQ(XpPathProbe::kFolder, XpProbePath(tree.Path("a/sub")));
}

// Through a symbolic link only a target that is gone where its own folder answers makes the link
// no folder; a target that cannot be looked at (its folder unsearchable, a drive that fails, a share
// that times out) may still be one. The same through links to links, relative links, links into a
// folder reached through a link, and a link inside a linked folder.
TEST(XpFileUtilTest, ALinkIsNoFolderOnlyWhenItsTargetIsGone) {
  XpTestTree tree;
  tree.Write("a/song.mp3", "x");
  tree.Folder("v/target/inner");
  tree.Folder("w");
  // The target is stored as it is given, which lets a test make absolute and relative links alike.
  const auto link = [&](const char* name, const std::string& target) {
    std::filesystem::create_symlink(target, tree.Native(name));
  };
  link("a/ln", tree.Native("v/target"));
  link("a/dangling", tree.Native("v/gone"));
  link("a/hop", tree.Native("a/ln"));
  link("a/chain", tree.Native("a/dangling"));
  // A relative target starts from the folder that holds the link: from a, this leads to v/target.
  link("a/rel", "../v/target");
  link("a/reldangling", "../v/gone");
  link("a/p", tree.Native("v"));
  // The way to the target runs through a/p, itself a link to v. The faults for this case are
  // therefore planted on v/target, the path that is left once the links are resolved.
  link("a/deep", tree.Native("a/p/target"));
  link("a/deepgone", tree.Native("a/p/gone"));
  // From v/target this climbs to the top of the tree and down into w, which is why a fault on w
  // must show when a/ln/nested is probed.
  link("v/target/nested", "../../w");
  link("a/file", tree.Native("a/song.mp3"));
  link("a/notdir", tree.Native("a/song.mp3/x"));
  // Two links that point at each other never lead to a target, so the result is kUnknown and not
  // kOther.
  link("a/loop1", tree.Native("a/loop2"));
  link("a/loop2", tree.Native("a/loop1"));
  // A link whose target is gone still exists itself and gives kOther; kGone is left for a link
  // whose own name is missing. For a/ln, ENOENT on v/target gives kOther, and EIO on v in addition
  // turns it into kUnknown, because the absence is no longer confirmed.
  ExpectProbes(tree, {
                         {"a/ln", {}, XpPathProbe::kFolder},
                         {"a/ln", {{"v/target", EACCES}}, XpPathProbe::kUnknown},
                         {"a/ln", {{"v/target", EIO}}, XpPathProbe::kUnknown},
                         {"a/ln", {{"v/target", ETIMEDOUT}}, XpPathProbe::kUnknown},
                         {"a/ln", {{"v/target", ESTALE}}, XpPathProbe::kUnknown},
                         {"a/ln", {{"v/target", ENOENT}}, XpPathProbe::kOther},
                         {"a/ln", {{"v/target", ENOENT}, {"v", EIO}}, XpPathProbe::kUnknown},
                         {"a/ln", {{"a/ln", ENOENT}}, XpPathProbe::kGone},
                         {"a/dangling", {}, XpPathProbe::kOther},
                         {"a/dangling", {{"v", EACCES}}, XpPathProbe::kUnknown},
                         {"a/hop", {}, XpPathProbe::kFolder},
                         {"a/hop", {{"v/target", EIO}}, XpPathProbe::kUnknown},
                         {"a/chain", {}, XpPathProbe::kOther},
                         {"a/chain", {{"v", ETIMEDOUT}}, XpPathProbe::kUnknown},
                         {"a/rel", {{"v/target", EACCES}}, XpPathProbe::kUnknown},
                         {"a/reldangling", {}, XpPathProbe::kOther},
                         {"a/reldangling", {{"v", EACCES}}, XpPathProbe::kUnknown},
                         {"a/deep", {}, XpPathProbe::kFolder},
                         {"a/deep", {{"v/target", EIO}}, XpPathProbe::kUnknown},
                         {"a/deepgone", {}, XpPathProbe::kOther},
                         {"a/deepgone", {{"v", EIO}}, XpPathProbe::kUnknown},
                         {"a/ln/nested", {}, XpPathProbe::kFolder},
                         {"a/ln/nested", {{"w", EACCES}}, XpPathProbe::kUnknown},
                         {"a/ln/inner", {{"v/target/inner", EIO}}, XpPathProbe::kUnknown},
                         {"a/file", {}, XpPathProbe::kOther},
                         {"a/notdir", {}, XpPathProbe::kOther},
                         {"a/loop1", {}, XpPathProbe::kUnknown},
                     });
}

TEST(XpFileUtilTest, CreateDirectoriesMakesTheMissingChain) {
  XpTestTree tree;
  tree.Folder("a");
  EXPECT_EQ(XpCreateDirectories(tree.Path("a/b/c")), XP_S_OK);
  EXPECT_TRUE(std::filesystem::is_directory(tree.Native("a/b/c")));
  EXPECT_EQ(XpCreateDirectories(tree.Path("a/b/c")), XP_E_ALREADY_EXISTS);
  // Doubled and trailing separators are accepted. This call makes x and y and still answers
  // XP_E_ALREADY_EXISTS, so that result does not prove that the folder was there before.
  EXPECT_EQ(XpCreateDirectories(tree.Path("x//y/")), XP_E_ALREADY_EXISTS);
  EXPECT_TRUE(std::filesystem::is_directory(tree.Native("x/y")));
  // A path must be absolute; a relative one and an empty one are refused alike.
  EXPECT_EQ(XpCreateDirectories(u"relative/dir"), XP_E_CANNOT_CREATE_DIR);
  EXPECT_EQ(XpCreateDirectories(u""), XP_E_CANNOT_CREATE_DIR);
  tree.Write("file", "x");
  EXPECT_EQ(XpCreateDirectories(tree.Path("file/sub")), XP_E_PATH_NOT_FOUND);
  // This function makes a single level and does not add the missing parent, unlike
  // XpCreateDirectories.
  EXPECT_EQ(XpCreateDirectory(tree.Path("none/sub")), XP_E_PATH_NOT_FOUND);
}

TEST(XpFileUtilTest, UniqueFilesTakeTheNextFreeNumber) {
  XpTestTree tree;
  EXPECT_EQ(XpCreateUniqueFile(tree.Path()).ToUtf8(), tree.Native("00000000.tmp"));
  // The first file stays on disk, so the same search now finds number 0 taken and goes one
  // further.
  EXPECT_EQ(XpCreateUniqueFile(tree.Path()).ToUtf8(), tree.Native("00000001.tmp"));
  EXPECT_EQ(XpCreateNewFile(tree.Path("00000001.tmp")), XP_E_ALREADY_EXISTS);
  // A missing folder stops the search at once instead of trying every number.
  EXPECT_TRUE(XpCreateUniqueFile(tree.Path("missing")).IsEmpty());
}

TEST(XpFileUtilTest, WritableFolderProbeLeavesNothingBehind) {
  XpTestTree tree;
  EXPECT_TRUE(XpIsDirectoryWritable(tree.Path()));
  // The check tries out a file name in the folder, so it has to clean up after itself.
  EXPECT_TRUE(std::filesystem::is_empty(tree.Native()));
  EXPECT_FALSE(XpIsDirectoryWritable(tree.Path("missing")));
  // A probe name that is taken by a read-only file moves on to the next name.
  tree.Write(".00000000.tmp", "x");
  chmod(tree.Native(".00000000.tmp").c_str(), 0444);
  EXPECT_TRUE(XpIsDirectoryWritable(tree.Path()));
  // The file that held the first name must survive, and the one made under the next name must be
  // gone.
  EXPECT_TRUE(tree.Exists(".00000000.tmp"));
  EXPECT_FALSE(tree.Exists(".00000001.tmp"));
  EXPECT_FALSE(XpIsWritableFile(tree.Path(".00000000.tmp")));
}

TEST(XpFileUtilTest, ReadOnlyFolderIsNotWritableForAnOrdinaryUser) {
  XpTestTree tree;
  tree.Folder("ro");
  tree.Folder("rw");
  // The other user must be able to pass through the top of the tree; otherwise the calls would
  // fail on the way and say nothing about ro and rw.
  chmod(tree.Native().c_str(), 0755);
  chmod(tree.Native("ro").c_str(), 0555);
  chmod(tree.Native("rw").c_str(), 0777);
  const int code = XpRunAsNobody([&] {
    // Each failed check adds its own power of two, so the sum tells which ones failed: 5 = 1 + 4
    // means that ro passed for writable and that making a folder in it gave the wrong result.
    int failures = 0;
    failures += XpIsDirectoryWritable(tree.Path("ro")) ? 1 : 0;
    failures += XpIsDirectoryWritable(tree.Path("rw")) ? 0 : 2;
    failures += XpCreateDirectory(tree.Path("ro/x")) == XP_E_ACCESS_DENIED ? 0 : 4;
    failures += XpCreateNewFile(tree.Path("ro/f")) == XP_E_ACCESS_DENIED ? 0 : 8;
    return failures;
  });
  if (code < 0) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(code, 0);
}

TEST(XpFileUtilTest, MovesStayOnOneVolumeAndNeverReplace) {
  XpTestTree tree;
  tree.Write("a", "first");
  tree.Write("b", "second");
  // /proc is a file system of its own, so a rename cannot reach it. The move is refused and does
  // not fall back to copying.
  EXPECT_EQ(XpMoveFile(tree.Path("a"), u"/proc/a"), XP_E_FILE_INVALIDARG);
  // A plain rename would replace b without a word. Here b keeps its bytes, and a is still there
  // for the next move.
  EXPECT_EQ(XpMoveFile(tree.Path("a"), tree.Path("b")), XP_E_ALREADY_EXISTS);
  EXPECT_EQ(tree.Read("b"), "second");
  EXPECT_EQ(XpMoveFile(tree.Path("a"), tree.Path("c")), XP_S_OK);
  EXPECT_EQ(tree.Read("c"), "first");
  EXPECT_FALSE(tree.Exists("a"));
  EXPECT_EQ(XpMoveFile(tree.Path("a"), tree.Path("d")), XP_E_FILE_NOT_FOUND);
}

TEST(XpFileUtilTest, ExchangeSwapsFoldersAndReplacingMoveKeepsFoldersApart) {
  XpTestTree tree;
  tree.Write("old/f", "old");
  tree.Write("new/g", "new");
  const XpResult exchanged = XpExchangePaths(tree.Path("old"), tree.Path("new"));
  if (exchanged == XP_E_NOTIMPL) GTEST_SKIP() << "the file system cannot exchange";
  ASSERT_EQ(exchanged, XP_S_OK);
  // The names stay and the contents change places, so g is now found under old.
  EXPECT_EQ(tree.Read("old/g"), "new");
  EXPECT_EQ(tree.Read("new/f"), "old");
  EXPECT_EQ(XpExchangePaths(tree.Path("old"), tree.Path("missing")), XP_E_FILE_NOT_FOUND);
  EXPECT_EQ(XpExchangePaths(tree.Path("old"), u"/proc/x"), XP_E_FILE_INVALIDARG);

  tree.Write("a", "first");
  tree.Write("b", "second");
  EXPECT_EQ(XpMoveFileReplacing(tree.Path("a"), tree.Path("b")), XP_S_OK);
  EXPECT_EQ(tree.Read("b"), "first");
  EXPECT_FALSE(tree.Exists("a"));
  // Even the replacing move does not put a file in the place of a folder, and the read after it
  // shows that the folder kept its content.
  EXPECT_EQ(XpMoveFileReplacing(tree.Path("b"), tree.Path("old")), XP_E_ACCESS_DENIED);
  EXPECT_EQ(tree.Read("old/g"), "new");
}

TEST(XpFileUtilTest, DeletingFilesAndFolders) {
  XpTestTree tree;
  tree.Write("ro.txt", "x");
  // On Linux, removing a name needs write permission on its folder and not on the file, so this
  // mode must not stop the deletion.
  chmod(tree.Native("ro.txt").c_str(), 0444);
  EXPECT_EQ(XpDeleteFile(tree.Path("ro.txt")), XP_S_OK);
  EXPECT_EQ(XpDeleteFile(tree.Path("ro.txt")), XP_E_FILE_NOT_FOUND);
  tree.Write("full/f", "x");
  // A folder is refused here and left in place, which the two XpDeleteTree calls rely on.
  EXPECT_EQ(XpDeleteFile(tree.Path("full")), XP_E_CANNOT_DELETE);
  EXPECT_EQ(XpDeleteTree(tree.Path("full"), false), XP_E_NOT_EMPTY);
  EXPECT_EQ(XpDeleteTree(tree.Path("full"), true), XP_S_OK);
  EXPECT_FALSE(tree.Exists("full"));
}

TEST(XpFileUtilTest, DeleteTreeRemovesLinksButNeverWhatTheyPointAt) {
  XpTestTree tree;
  tree.Write("keep/precious.txt", "x");
  tree.Write("doomed/a/b/c.txt", "x");
  tree.Write("doomed/.hidden", "x");
  // If deletion entered this link, it would empty keep, and the read of precious.txt near the end
  // would fail.
  std::filesystem::create_directory_symlink(tree.Native("keep"), tree.Native("doomed/a/to-keep"));
  std::filesystem::create_symlink(tree.Native("keep/precious.txt"), tree.Native("doomed/file-link"));
  std::filesystem::create_directory_symlink(tree.Native("keep"), tree.Native("top-link"));
  std::filesystem::create_directory_symlink(tree.Native("keep"), tree.Native("slash-link"));
  EXPECT_EQ(XpDeleteTree(tree.Path("doomed"), true), XP_S_OK);
  EXPECT_EQ(XpDeleteTree(tree.Path("top-link"), true), XP_S_OK);
  // A trailing separator must not turn the link into the folder it points at.
  EXPECT_EQ(XpDeleteTree(tree.Path("slash-link//"), true), XP_S_OK);
  EXPECT_FALSE(tree.Exists("doomed"));
  EXPECT_FALSE(tree.Exists("top-link"));
  EXPECT_FALSE(tree.Exists("slash-link"));
  EXPECT_EQ(tree.Read("keep/precious.txt"), "x");
  // The function takes folders; a plain file gets the same answer as a path that is missing, and
  // is not deleted.
  EXPECT_EQ(XpDeleteTree(tree.Path("keep/precious.txt"), true), XP_E_PATH_NOT_FOUND);
  EXPECT_EQ(XpDeleteTree(tree.Path("missing"), true), XP_E_PATH_NOT_FOUND);
}

TEST(XpFileUtilTest, DeleteTreeStopsAtTheFirstFailure) {
  XpTestTree tree;
  tree.Write("t/locked/f", "x");
  chmod(tree.Native().c_str(), 0755);
  // Anyone may remove entries from t, so the refusal comes from locked alone, whose mode keeps the
  // other user from removing f.
  chmod(tree.Native("t").c_str(), 0777);
  chmod(tree.Native("t/locked").c_str(), 0555);
  const int code = XpRunAsNobody([&] { return XpDeleteTree(tree.Path("t"), true) == XP_E_ACCESS_DENIED ? 0 : 1; });
  if (code < 0) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(tree.Exists("t/locked/f"));
}

TEST(XpFileUtilTest, ADeadNetworkShareIsUnreachableWithoutHangingTheCaller) {
  XpTestTree tree;
  if (!tree.MountDeadNetworkShare("share")) GTEST_SKIP() << "mounting a FUSE share is not permitted here";
  // Starts as true, so the false expected at the end has to come from the call itself.
  bool reachable = true;
  // The first check asks whether the call came back at all while the share gives no answer, and
  // the second one what it reported.
  EXPECT_TRUE(tree.ReturnsWhileSharesAreDead([&] { reachable = XpIsVolumeReachable(tree.Path("share/Music")); }));
  EXPECT_FALSE(reachable);
}

TEST(XpFileUtilTest, LocalVolumesAreReachableAndOsVersionIsRead) {
  XpTestTree tree;
  // The name does not exist, and the answer is still true: the question is about the volume and
  // not about the path.
  EXPECT_TRUE(XpIsVolumeReachable(tree.Path("anything")));
  EXPECT_FALSE(XpIsFatVolumePath(tree.Path()));
  std::uint32_t minor = 9, platform = 9, major = 9;
  // The order is minor, platform, major. All three pointers have the same type, so the compiler
  // would not notice a swap.
  EXPECT_EQ(XpGetOsVersion(&minor, &platform, &major), XP_S_OK);
  EXPECT_EQ(platform, 2u);
  EXPECT_GT(major, 2u);
  // A caller passes null for the parts it does not want.
  EXPECT_EQ(XpGetOsVersion(nullptr, &platform, nullptr), XP_S_OK);
}

}  // namespace
