/*
 * Checks how names and paths for transferred files are built, and how temporary transfer folders
 * are remembered and cleaned up. The first tests call free functions that sanitise names, avoid
 * collisions, resolve playlist entries and derive folders from the configured homes. The fixture
 * tests work on ZovTempPathManager, which keeps folder paths in numbered registry slots and purges
 * them when it is constructed and destroyed. They plant slot values directly and then look at both
 * the slots and the disk.
 */
#include "ZovTransferFolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "DatabaseTestUtil.h"
#include "XpTextConv.h"
#include "ZofRegistry.h"

namespace {

XpString Text(const std::filesystem::path& path) { return XpStringFromUtf8StdString(path.string()); }

void WriteFile(const std::filesystem::path& path, const std::string& bytes = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << bytes;
}

TEST(ZovTransferFoldersTest, NamesAreTrimmedAndSanitised) {
  // Each forbidden character becomes one underscore, so eleven of them give eleven. Of leading
  // dots only the first is replaced, which turns ".." into "_.", and blanks inside a name stay.
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u".hidden", u"_hidden"},           {u"a:b?c", u"a_b_c"}, {u"  spaced name  ", u"spaced name"},
      {u"\\/:,;*?\"<>|", u"___________"}, {u"..", u"_."},       {u"plain.jpg", u"plain.jpg"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(XpString(cases[i].out), ZovMakeSafeFileName(cases[i].in)) << "case " << i;
  }
}

TEST(ZovTransferFoldersTest, ACollidingBaseNameGetsTheFirstFreeSuffixOnlyWhenAsked) {
  TempFolder folder;
  WriteFile(folder.File("song.mp3"));
  // Together with song.mp3 this takes the base names "song" and "song (1)". The extension does not
  // matter for a collision, so a new .m4a gets (2).
  WriteFile(folder.File("song (1).wav"));
  const XpString base = Text(folder.Path());
  EXPECT_EQ(base + u"/song (2).m4a", ZovMakeDestinationPath(base, u" song ", u".m4a", true));
  EXPECT_EQ(base + u"/song.m4a", ZovMakeDestinationPath(base, u"song", u".m4a", false));
  EXPECT_EQ(base + u"/new.m4a", ZovMakeDestinationPath(base, u"new", u".m4a", true));
  // An extension from outside cannot carry a separator out of the folder.
  EXPECT_EQ(base + u"/a._.._x", ZovMakeDestinationPath(base, u"a", u"./../x", false));
}

TEST(ZovTransferFoldersTest, PlaylistEntriesResolveInsideTheTreeOrAreRejected) {
  // Backslashes count as separators, and ".." may climb up to the root but not above it: from
  // /music/list two steps are possible and the third is refused. Empty parts, as in "a//b.mp3" or
  // after "dir/", are refused rather than collapsed, and so is a drive letter with or without a
  // separator.
  const struct {
    const char16_t* entry;
    const char16_t* resolved;  // null: rejected with 0x8004
  } cases[] = {
      {u"a.mp3", u"/music/list/a.mp3"},
      {u"sub\\b.mp3", u"/music/list/sub/b.mp3"},
      {u"..\\other/c.mp3", u"/music/other/c.mp3"},
      {u"./d.mp3", u"/music/list/d.mp3"},
      {u"\\abs\\e.mp3", u"/abs/e.mp3"},
      {u"/abs/../f.mp3", u"/f.mp3"},
      {u"/..", nullptr},
      {u"../../../g.mp3", nullptr},
      {u"a//b.mp3", nullptr},
      {u"dir/", nullptr},
      {u"\\\\server\\share\\h.mp3", nullptr},
      {u"C:\\music\\i.mp3", nullptr},
      {u"c:j.mp3", nullptr},
      {u"", nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Holds a marker in case a resolved row is not written; after a rejection its content is not
    // checked.
    XpString out(u"unchanged");
    const XpResult result = ZovResolvePlaylistEntryPath(cases[i].entry, u"/music/list", out);
    if (cases[i].resolved) {
      EXPECT_EQ(XP_S_OK, result) << "case " << i;
      EXPECT_EQ(XpString(cases[i].resolved), out) << "case " << i;
    } else {
      EXPECT_EQ(XP_E_INVALIDARG, result) << "case " << i;
    }
  }
}

TEST(ZovTransferFoldersTest, TransferRootsAndScratchFoldersLieBelowTheHomes) {
  class Homes : public IZofConfiguration {
   public:
    XpPath GetPhotoHomePath() override { return XpPath(u"/h/Pictures", XP_PATH_KIND_DIRECTORY); }
    // The trailing separator must not be doubled in the transfer root built from it.
    XpPath GetMusicHomePath() override { return XpPath(u"/h/Music/", XP_PATH_KIND_DIRECTORY); }
    XpPath GetVideoHomePath() override { return XpPath(u"/h/Videos", XP_PATH_KIND_DIRECTORY); }
    void SetPhotoHomePath(const XpPath&) override {}
    void SetMusicHomePath(const XpPath&) override {}
    void SetVideoHomePath(const XpPath&) override {}
  } homes;
  EXPECT_EQ(XpString(u"/h/Music/Tarq"), ZovGetMusicTransferRoot(homes).GetString());
  EXPECT_EQ(XpString(u"/h/Pictures/Tarq/_QLNTransferTemp"), ZovGetPhotoTransferTemp(homes).GetString());
  EXPECT_EQ(XpString(u"/h/Videos/Tarq/_QLNTransferTemp"), ZovGetVideoTransferTemp(homes).GetString());
}

TEST(ZovTransferFoldersTest, VolumeAvailabilityNeedsAMountedVolume) {
  TempFolder folder;
  EXPECT_TRUE(ZovIsVolumeAvailable(Text(folder.Path())));
  // A path that is not absolute names no volume, whatever the working directory is.
  EXPECT_FALSE(ZovIsVolumeAvailable(u"relative/path"));
  EXPECT_FALSE(ZovIsVolumeAvailable(XpString()));
}

// The registry store in a temporary $XDG_CONFIG_HOME.
class TempPathManagerTest : public ::testing::Test {
 protected:
  // Has to happen before a key is opened. Otherwise the tests would plant values in the user's own
  // store, and the purge would act on what it finds there.
  void SetUp() override { setenv("XDG_CONFIG_HOME", (config_.Path() / "config").c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  // Writes the slot directly instead of through RememberFolder, so that a test can choose the slot
  // and store values a manager did not put there. A failed ASSERT leaves only this helper, not the
  // test.
  void Plant(int slot, const XpString& value) {
    ASSERT_EQ(XP_S_OK,
              ZovTempPathManager::OpenTempPathKey()->WriteString(value, ZovTempPathManager::FormatSlotName(slot)));
  }

  TempFolder config_;
  TempFolder data_;
};

TEST_F(TempPathManagerTest, APurgeDeletesParkedDataAndForgetsAForeignValueWithoutTouchingIt) {
  WriteFile(data_.File("precious/keep.txt"));
  WriteFile(data_.File(".QLN_Transfer0000abcd/part.bin"));
  WriteFile(data_.File(".QLN_Transfer5f3e9a01"));
  WriteFile(data_.File(".QLN_Transfer5f3e9a0"));  // one digit short
  // The used slots have gaps between them, so a purge that stopped at the first empty slot would
  // miss the later ones. Only a last path part of .QLN_Transfer and eight hexadecimal digits is
  // deleted, whether it is a folder or a file.
  Plant(0, Text(data_.File("precious")));
  Plant(2, Text(data_.File(".QLN_Transfer0000abcd")));
  Plant(5, Text(data_.File(".QLN_Transfer5f3e9a01")));
  Plant(7, Text(data_.File(".QLN_Transfer5f3e9a0")));
  // Nothing exists at this path; the value must be dropped all the same.
  Plant(9, Text(data_.File(".QLN_Transfer00000000")));  // already gone
  { ZovTempPathManager manager; }
  EXPECT_TRUE(std::filesystem::exists(data_.File("precious/keep.txt")));
  EXPECT_TRUE(std::filesystem::exists(data_.File(".QLN_Transfer5f3e9a0")));
  EXPECT_FALSE(std::filesystem::exists(data_.File(".QLN_Transfer0000abcd")));
  EXPECT_FALSE(std::filesystem::exists(data_.File(".QLN_Transfer5f3e9a01")));
  // All values are gone, including the two whose targets were left on disk.
  EXPECT_TRUE(ZovTempPathManager::OpenTempPathKey()->EnumerateValues().empty());
}

TEST_F(TempPathManagerTest, FoldersAreRememberedInTheFirstFreeSlotAndForgottenOnlyByExactPath) {
  Plant(0, u"/a/.QLN_Transfer00000001");
  Plant(2, u"/a/.QLN_Transfer00000002");
  ZovTempPathManager* manager = nullptr;
  // The constructor purges; plant after it.
  std::unique_ptr<ZovTempPathManager> owner(manager = new ZovTempPathManager());
  // The purge in the constructor has emptied both slots. Filling 0 and 2 again leaves 1 as the
  // first free one, where the next folder has to go.
  Plant(0, u"/a/.QLN_Transfer00000001");
  Plant(2, u"/a/.QLN_Transfer00000002");
  EXPECT_EQ(XP_S_OK, manager->RememberFolder(u"/a/.QLN_Transfer00000003"));
  EXPECT_EQ(XpString(u"/a/.QLN_Transfer00000003"), ZovTempPathManager::ReadSlot(1));
  // The paths differ only in the case of one letter, which is enough for no match; the slot stays
  // filled for the next call.
  EXPECT_EQ(XP_E_OPERATION, manager->ForgetFolder(u"/A/.QLN_Transfer00000003", false));
  EXPECT_EQ(XP_S_OK, manager->ForgetFolder(u"/a/.QLN_Transfer00000003", false));
  EXPECT_TRUE(ZovTempPathManager::ReadSlot(1).IsEmpty());
  // With every slot taken, RememberFolder has to fail instead of overwriting an older entry, which
  // would then never be cleaned up.
  for (int slot = 0; slot < ZovTempPathManager::kSlotCount; ++slot) Plant(slot, u"/a/x");
  EXPECT_EQ(XP_E_OPERATION, manager->RememberFolder(u"/a/y"));
  EXPECT_EQ(XpString(u"/a/x"), ZovTempPathManager::ReadSlot(99));
  // Leaves nothing for the destructor's purge to act on.
  for (int slot = 0; slot < ZovTempPathManager::kSlotCount; ++slot) ZovTempPathManager::DeleteSlot(slot);
}

}  // namespace
