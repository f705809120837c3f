/*
 * Checks path text functions, mount lookups and special folders, mostly through tables of inputs
 * and expected results. Roots come from the mounts of the running system, so some tests mount a
 * tmpfs inside a temporary tree and skip themselves where that is not permitted; the parser test
 * uses fixed text instead. The special folder tests replace environment variables, which belong to
 * the whole process, and put them back afterwards.
 */
#include "XpPath.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "XpMountTable.h"
#include "XpTestTree.h"

namespace {

struct TextCase {
  const char16_t* input;
  const char16_t* expected;
};

std::string Utf8(const XpString& s) { return s.ToUtf8(); }

TEST(XpPathTest, RootIsTheMountPointHoldingTheAbsolutePath) {
  // Needs /proc to be mounted. Mount points match by whole components, so /procx/a belongs to "/".
  // Doubled separators and ".." are resolved before the lookup: /proc/../etc is /etc, hence "/".
  // Relative and empty paths have no root.
  const TextCase cases[] = {
      {u"/home/x/y", u"/"},
      {u"/", u"/"},
      {u"/proc", u"/proc/"},
      {u"/proc/self/status", u"/proc/"},
      {u"/procx/a", u"/"},
      {u"./x", u""},
      {u"file.txt", u""},
      {u"ab", u""},
      {u"", u""},
      {u"//proc//1", u"/proc/"},
      {u"/proc/../etc", u"/"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Utf8(XpPathGetRoot(cases[i].input)), Utf8(cases[i].expected)) << "case " << i;
}

TEST(XpPathTest, VolumeRootsAreTheirOwnRoots) {
  EXPECT_TRUE(XpPathIsVolumeRoot(u"/"));
  EXPECT_TRUE(XpPathIsVolumeRoot(u"/proc"));
  EXPECT_TRUE(XpPathIsVolumeRoot(u"/proc/"));
  EXPECT_FALSE(XpPathIsVolumeRoot(u"/proc/self"));
  EXPECT_FALSE(XpPathIsVolumeRoot(u"relative"));
  // The root of an empty path is empty too, so merely comparing a path with its root would wrongly
  // say yes here.
  EXPECT_FALSE(XpPathIsVolumeRoot(u""));
}

TEST(XpPathTest, RootOfAFolderOnAMountedVolumeIsItsMountPoint) {
  XpTestTree tree;
  if (!tree.MountTmpfs("vol")) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(Utf8(XpPathGetRoot(tree.Path("vol/Music/a.mp3"))), tree.Native("vol/"));
  // "volume" begins with the letters of "vol" but is another folder, so the new mount must not
  // claim it.
  EXPECT_EQ(Utf8(XpPathGetRoot(tree.Path("volume/a"))), "/");
  EXPECT_TRUE(XpPathIsVolumeRoot(tree.Path("vol")));
  EXPECT_EQ(Utf8(XpPath(tree.Path("vol/x"), XP_PATH_KIND_FILE).GetRoot().GetString()), tree.Native("vol/"));
}

TEST(XpPathTest, MountInfoFieldsAreDecodedAndTheLongestMountWins) {
  // The C++ literal \\040 reaches the parser as \040, the octal escape for a space. The number of
  // fields before the lone "-" varies, as shared:5 shows, so the type and source have to be
  // located from that dash.
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 27 0:50 / /mnt/my\\040share rw,relatime shared:5 - cifs //srv/music rw\n"
      "41 27 0:51 / /media/usb ro,nosuid - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "42 41 0:52 / /media/usb/inner rw - nfs4 srv:/x rw\n";
  const auto table = XpParseMountInfo(text);
  // Five lines give four entries: the garbage line is dropped and parsing goes on, which puts
  // /media/usb at index 2.
  ASSERT_EQ(table.size(), 4u);
  // /media/usb/inner/deep lies below "/", /media/usb and /media/usb/inner, and the longest one is
  // chosen. "/mnt/my sharex" only shares letters with a mount point and falls back to "/".
  struct {
    const char* path;
    const char* mountPoint;
    const char* type;
  } cases[] = {
      {"/mnt/my share/a.mp3", "/mnt/my share", "cifs"},
      {"/mnt/my sharex", "/", "ext4"},
      {"/media/usb", "/media/usb", "vfat"},
      {"/media/usb/inner/deep", "/media/usb/inner", "nfs4"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpMountEntry entry;
    ASSERT_TRUE(XpFindMountIn(table, cases[i].path, &entry)) << "case " << i;
    EXPECT_EQ(entry.mountPoint, cases[i].mountPoint) << "case " << i;
    EXPECT_EQ(entry.fsType, cases[i].type) << "case " << i;
  }
  // The mount options say ro while the last field says rw; the entry must still count as
  // read-only.
  EXPECT_TRUE(table[2].readOnly);
  EXPECT_EQ(table[2].source, "/dev/sdb1");
  EXPECT_TRUE(XpIsNetworkFileSystemType("cifs"));
  EXPECT_TRUE(XpIsNetworkFileSystemType("nfs4"));
  EXPECT_FALSE(XpIsNetworkFileSystemType("ext4"));
  // Even the "/" entry does not cover a relative path.
  EXPECT_FALSE(XpFindMountIn(table, "relative/path", nullptr));
}

// The table is kept between lookups: a mount or an unmount must still show in the very next one.
TEST(XpPathTest, AMountAndAnUnmountShowInTheNextLookup) {
  XpTestTree tree;
  tree.Folder("m");
  // Remembers which mount held the folder at first, so the check after the unmount need not assume
  // what the temporary tree lies on.
  XpMountEntry before;
  ASSERT_TRUE(XpFindMount(tree.Native("m/x"), &before));
  if (!tree.MountTmpfs("m")) GTEST_SKIP() << "mounting is not permitted here";
  XpMountEntry entry;
  ASSERT_TRUE(XpFindMount(tree.Native("m/x"), &entry));
  EXPECT_EQ(entry.mountPoint, tree.Native("m"));
  EXPECT_EQ(entry.fsType, "tmpfs");
  // MNT_DETACH takes the mount out of the tree at once, even if something still uses it.
  ASSERT_EQ(umount2(tree.Native("m").c_str(), MNT_DETACH), 0);
  ASSERT_TRUE(XpFindMount(tree.Native("m/x"), &entry));
  EXPECT_EQ(entry.mountPoint, before.mountPoint);
}

TEST(XpPathTest, RelationsCompareExactlyWithATrailingSeparator) {
  // With a separator added to both sides, "/m/Music/" is no prefix of "/m/MusicBox/", while
  // "/m/music/" and "/m/music" become equal. Letter case counts.
  struct {
    const char16_t* a;
    const char16_t* b;
    int relation;
  } cases[] = {
      {u"/m/Music", u"/m/Music/Rock", XP_PATH_CONTAINS}, {u"/m/Music/Rock", u"/m/Music", XP_PATH_INSIDE},
      {u"/m/music/", u"/m/music", XP_PATH_SAME},         {u"/m/Music", u"/m/MusicBox", XP_PATH_UNRELATED},
      {u"/m/music", u"/m/MUSIC", XP_PATH_UNRELATED},     {u"/", u"/a", XP_PATH_CONTAINS},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(XpComparePaths(cases[i].a, cases[i].b), cases[i].relation) << "case " << i;
    EXPECT_EQ(XpPath(cases[i].a, 1).Compare(XpPath(cases[i].b, 1)), cases[i].relation) << "case " << i;
  }
  EXPECT_TRUE(XpPathsEqual(u"/a/b/", u"/a/b"));
  EXPECT_TRUE(XpPath(u"/a", 0).Equals(XpPath(u"/a/", 0)));
  // Equal text is not enough: the kinds, 0 and 1, must match as well.
  EXPECT_FALSE(XpPath(u"/a", 0).Equals(XpPath(u"/a", 1)));
}

TEST(XpPathTest, CombineKeepsExactlyOneSeparator) {
  // Only the joint is adjusted. "/" and "/a" share one separator, the second slash of "//a" stays,
  // and an empty directory adds nothing, so the name remains relative.
  struct {
    const char16_t* directory;
    const char16_t* name;
    const char16_t* expected;
  } cases[] = {
      {u"", u"a", u"a"}, {u"/x", u"", u"/x/"}, {u"/", u"/a", u"/a"}, {u"/x", u"//a", u"/x//a"}, {u"/x/", u"a", u"/x/a"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Utf8(XpPathCombine(cases[i].directory, cases[i].name)), Utf8(cases[i].expected)) << "case " << i;
  EXPECT_EQ(Utf8(XpPath(u"/m", 1).Append(u"a.mp3", 0).GetString()), "/m/a.mp3");
}

TEST(XpPathTest, OnlyPlainNamesMayBecomeOnePathComponent) {
  // The length 3 keeps the embedded NUL; built from the bare literal, the string would end after
  // "a".
  const std::u16string withNul(u"a\0b", 3);
  // What is refused could leave the folder or cut the name short: empty, ".", "..", a slash or a
  // NUL. Backslash and colon are ordinary characters in Linux file names.
  struct {
    std::u16string name;
    bool plain;
  } cases[] = {
      {u"a", true},  {u".hidden", true}, {u"...", true},  {u"a\\b", true}, {u"C:", true},    {u"", false},
      {u".", false}, {u"..", false},     {u"a/b", false}, {u"/", false},   {withNul, false}, {u"../x", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const XpString name(cases[i].name.data(), static_cast<std::int32_t>(cases[i].name.size()));
    EXPECT_EQ(XpIsPlainName(name), cases[i].plain) << "case " << i;
  }
}

TEST(XpPathTest, PartsOfAPathFollowTheLastSeparatorAndDot) {
  // Directory and base name ignore one trailing separator: "/a/b/" reads as "/a/b", but "/dir//"
  // as "/dir/", whose base name is empty. The file name skips both and gives "dir". A dot counts
  // only after the last separator, so "/a.b/file" has no extension, while ".hidden" is all
  // extension.
  struct {
    const char16_t* path;
    const char16_t* directory;
    const char16_t* baseName;
    const char16_t* fileName;
    const char16_t* extension;
  } cases[] = {
      {u"/a/song.mp3", u"/a/", u"song", u"song.mp3", u".mp3"},
      {u"/a.b/file", u"/a.b/", u"file", u"file", u""},
      {u"/a/.hidden", u"/a/", u"", u".hidden", u".hidden"},
      {u"/dir//", u"/dir/", u"", u"dir", u""},
      {u"/a/b/", u"/a/", u"b", u"b", u""},
      {u"x.tar.gz", u"", u"x.tar", u"x.tar.gz", u".gz"},
      {u"/", u"/", u"", u"", u""},
      {u"/A/Photo.JPG", u"/A/", u"Photo", u"Photo.JPG", u".JPG"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Utf8(XpPathGetDirectory(cases[i].path)), Utf8(cases[i].directory)) << "case " << i;
    EXPECT_EQ(Utf8(XpPathGetBaseName(cases[i].path)), Utf8(cases[i].baseName)) << "case " << i;
    EXPECT_EQ(Utf8(XpPathGetFileName(cases[i].path)), Utf8(cases[i].fileName)) << "case " << i;
    EXPECT_EQ(Utf8(XpPathGetExtension(cases[i].path)), Utf8(cases[i].extension)) << "case " << i;
  }
  EXPECT_EQ(Utf8(XpPath(u"/a/b/c.txt", 0).GetParent().GetString()), "/a/b/");
}

TEST(XpPathTest, TrailingSeparatorsAndNormalizing) {
  // At most one separator is removed, so "/a//" keeps one, and "/" is left alone because it would
  // become empty.
  const TextCase normalized[] = {{u"/", u"/"}, {u"/a/", u"/a"}, {u"/a//", u"/a/"}, {u"/a", u"/a"}, {u"", u""}};
  for (size_t i = 0; i < std::size(normalized); ++i)
    EXPECT_EQ(Utf8(XpPathNormalizeDirectory(normalized[i].input)), Utf8(normalized[i].expected)) << "case " << i;
  XpString path = u"";
  // An empty path turns into "/", the root, unlike in XpPathCombine, where an empty directory adds
  // no separator.
  XpPathAddTrailingSeparator(path);
  EXPECT_EQ(Utf8(path), "/");
  path = u"/a//";
  XpPathRemoveTrailingSeparator(path);
  EXPECT_EQ(Utf8(path), "/a/");
  EXPECT_EQ(Utf8(XpPathGetDisplayName(u"/media/usb/Music/")), "Music");
  EXPECT_EQ(Utf8(XpPathGetDisplayName(u"/")), "/");
  // The second argument is the index where the search starts: from 1 it passes the leading slash
  // and finds index 3. Starting at 5, the length, finds nothing.
  EXPECT_EQ(XpPathFindSeparator(u"/ab/c", 1), 3);
  EXPECT_EQ(XpPathFindSeparator(u"/ab/c", 5), -1);
  EXPECT_EQ(XpPathFindSeparator(u"/ab", 1), -1);
  EXPECT_TRUE(XpIsAsciiLetter(u'z'));
  EXPECT_FALSE(XpIsAsciiLetter(u'\u00e9'));
}

// Runs each test with HOME inside a temporary tree and the other three variables unset, so the
// built-in defaults apply.
class XpSpecialFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"}) {
      const char* value = std::getenv(name);
      // Saved before anything is changed. nullopt marks a variable that was not set, which differs
      // from one set to an empty string.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", tree_.Native("home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("TMPDIR");
    tree_.Folder("home");
  }
  // Runs after a failed test too, so later tests see the original environment.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  XpTestTree tree_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(XpSpecialFolderTest, FoldersComeFromTheXdgUserDirectories) {
  tree_.Write("home/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_PICTURES_DIR=\"$HOME/\"\n"
              "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  const std::string home = tree_.Native("home");
  // The music entry has $HOME expanded, videos is absent from the file and falls back to its
  // default, and kinds without a folder, including 16 and -1, give an empty string. The temporary
  // folder alone ends in a separator.
  struct {
    int kind;
    std::string expected;
  } cases[] = {
      {XP_FOLDER_TEMP, "/tmp/"},
      {XP_FOLDER_MUSIC, home + "/Musik"},
      {XP_FOLDER_PICTURES, home + "/Pictures"},  // set to the home folder itself: switched off
      {XP_FOLDER_VIDEOS, home + "/Videos"},
      {XP_FOLDER_DOCUMENTS, "/srv/docs"},
      {XP_FOLDER_APPDATA, home + "/.local/share"},
      {XP_FOLDER_PROFILE, home},
      {XP_FOLDER_NONE, ""},
      {XP_FOLDER_COMMON_MUSIC, ""},
      {16, ""},
      {-1, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Utf8(XpGetSpecialFolderPath(cases[i].kind)), cases[i].expected) << "case " << i;
  // The media folders are created when missing.
  EXPECT_TRUE(std::filesystem::is_directory(home + "/Musik"));
  // Nothing in the test made this folder; the lookup in the loop above did.
  EXPECT_TRUE(std::filesystem::is_directory(home + "/Videos"));
  EXPECT_FALSE(Utf8(XpGetSpecialFolderPath(XP_FOLDER_PROGRAM_FILE)).empty());

  // Changed in mid-test on purpose: the lookups must follow the current environment and not a
  // value kept from the loop.
  setenv("TMPDIR", "/var/tmp", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(Utf8(XpGetSpecialFolderPath(XP_FOLDER_TEMP)), "/var/tmp/");
  EXPECT_EQ(Utf8(XpGetSpecialFolderPath(XP_FOLDER_APPDATA)), "/data");
  // A default-constructed path is the temporary folder, so it follows TMPDIR as well.
  EXPECT_EQ(Utf8(XpPath().GetString()), "/var/tmp/");
  EXPECT_EQ(XpPath().GetKind(), XP_PATH_KIND_DIRECTORY);
}

}  // namespace
