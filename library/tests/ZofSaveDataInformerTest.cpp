/*
 * Checks save-data folders on their way from disk to library: reading one folder into a context,
 * scanning the whole tree into the database, and counting items. Each test starts from the same
 * small account tree, which holds a full item, an underscore item and a folder with no parameter
 * file. The contexts come straight from the retriever, while the scan is judged by SQL on what it
 * stored.
 */
#include "ZofSaveDataInformer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ParameterFileWriter.h"
#include "ScanTestSupport.h"
#include "ZovCountFolder.h"

namespace {

class SaveDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = app_.qsavedata / "ACCOUNT1";
    WriteParameterFile(account_ / "GAME0001", {{"CATEGORY", "FM"},
                                               {"TITLE", "Quest"},
                                               {"SAVEDATA_TITLE", "Slot 1"},
                                               {"SAVEDATA_DETAIL", "Level 3"},
                                               {"SAVEDATA_DIRECTORY", "GAME0001"}});
    WriteBytes(account_ / "GAME0001" / "DATA.BIN", std::string(100, 'd'));
    // Has a valid parameter file, so only its name can be the reason for leaving it out.
    WriteParameterFile(account_ / "_temp", {{"CATEGORY", "FM"}, {"TITLE", "Scratch"}});
    WriteBytes(account_ / "PLAIN" / "x.bin", std::string(7, 'x'));
    // Lies one level down, so a size that wrongly included subfolders would be 57 instead of 7.
    WriteBytes(account_ / "PLAIN" / "Sub" / "deeper.bin", std::string(50, 'y'));
  }
  void WriteIcon() {
    // The shell prints ffmpeg's exit status after any error text, so the output is exactly 0 only
    // when the command succeeded without messages.
    if (RunCommand("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=green:s=24x16 -frames:v 1 '" +
                   (account_ / "GAME0001" / "ICON0.PNG").string() + "' 2>&1; echo $?") != "0") {
      GTEST_SKIP() << "ffmpeg is not installed";
    }
  }

  ScanTestApplication app_;
  fs::path account_;
};

TEST_F(SaveDataTest, AContextReadThroughTheLibraryCarriesTitlesIconAndSize) {
  WriteIcon();
  ZofRegistrationContextPtr context;
  ASSERT_EQ(XP_S_OK, app_.retriever_->CreateSaveDataContext(Folder(account_ / "GAME0001"),
                                                            ZofExcludedFolderCheckerNull(), context));
  // Casting to a reference throws if the context is of another type, so a wrong type cannot go
  // unnoticed.
  auto& saveData = dynamic_cast<ZofSaveDataRegistrationContext&>(*context);
  EXPECT_EQ("Quest", saveData.record.title.Value().ToUtf8());
  EXPECT_EQ("Slot 1", saveData.record.saveDataTitle.Value().ToUtf8());
  EXPECT_EQ("Level 3", saveData.record.detail.Value().ToUtf8());
  // Not in the parameter file: the account is the name of the folder above the item.
  EXPECT_EQ("ACCOUNT1", saveData.record.account.Value().ToUtf8());
  EXPECT_EQ(1, saveData.record.statusType.Value());
  EXPECT_GT(saveData.record.titleForSort.GetSize(), 0);
  ASSERT_TRUE(saveData.HasThumbnailInfo());
  EXPECT_EQ(24, saveData.thumbnail.width);
  EXPECT_EQ(16, saveData.thumbnail.height);
  // The same code that ZofGetCodecCode gives for .png.
  EXPECT_EQ(18, saveData.thumbnail.codecType);
  EXPECT_EQ(1, saveData.thumbnail.orientation);
  // The size covers the parameter file and the icon as well as the 100 bytes of DATA.BIN.
  EXPECT_EQ(
      100u + fs::file_size(account_ / "GAME0001" / "PARAM.SFO") + fs::file_size(account_ / "GAME0001" / "ICON0.PNG"),
      saveData.size);
}

TEST_F(SaveDataTest, FolderAloneContextsCountOnlyTheirOwnFilesAndStayInsideQsavedata) {
  ZofRegistrationContextPtr context;
  ASSERT_EQ(XP_S_OK, app_.retriever_->CreateSaveDataFolderContext(Folder(account_ / "PLAIN"),
                                                                  ZofExcludedFolderCheckerNull(), context, true));
  auto& saveData = dynamic_cast<ZofSaveDataRegistrationContext&>(*context);
  EXPECT_EQ(7u, saveData.size);
  // Without a parameter file the folder's own name serves as the title.
  EXPECT_EQ("PLAIN", saveData.record.title.Value().ToUtf8());
  EXPECT_EQ(1, saveData.record.titleForSort.GetSize());
  EXPECT_FALSE(saveData.HasThumbnailInfo());
  // The save-data root itself is refused, and so is a folder outside it.
  EXPECT_EQ(XP_E_FAIL, app_.retriever_->CreateSaveDataFolderContext(Folder(app_.qsavedata),
                                                                    ZofExcludedFolderCheckerNull(), context, false));
  EXPECT_EQ(XP_E_FAIL, app_.retriever_->CreateSaveDataFolderContext(Folder(app_.music), ZofExcludedFolderCheckerNull(),
                                                                    context, false));
  // Reading a full item needs the parameter file, so PLAIN fails here although the folder-only
  // call accepted it. A path that is a file fails earlier, as a bad argument.
  EXPECT_EQ(XP_E_OPERATION, app_.retriever_->CreateSaveDataContext(Folder(account_ / "PLAIN"),
                                                                   ZofExcludedFolderCheckerNull(), context));
  EXPECT_EQ(XP_E_INVALIDARG, app_.retriever_->CreateSaveDataContext(File(account_ / "PLAIN" / "x.bin"),
                                                                    ZofExcludedFolderCheckerNull(), context));
}

TEST_F(SaveDataTest, TheScanRegistersEachItemOnceAndLeavesUnderscoreItemsOut) {
  WriteIcon();
  ASSERT_EQ(XP_S_OK, app_.Scan());
  // PLAIN is registered too, with status 0 and no save-data title, which ifnull turns into an
  // empty field. Its subfolder Sub gets no row of its own.
  EXPECT_EQ("PLAIN|0|\nQuest|1|Slot 1",
            app_.Sql("SELECT o.title, d.statusType, ifnull(d.saveDataTitle, '') FROM objects o JOIN saveData d USING "
                     "(objectID) ORDER BY o.title"));
  EXPECT_EQ("24|16|18", app_.Sql("SELECT width, height, codecType FROM thumbnailImages t JOIN objects o ON o.objectID "
                                 "= t.targetObjectID WHERE o.title = 'Quest'"));
  EXPECT_EQ(std::string::npos, app_.SourcePaths().find("_temp"));
}

TEST_F(SaveDataTest, ItemCountsSkipTempFoldersAndWhatIsNotSaveData) {
  std::int32_t count = -1;
  EXPECT_EQ(XP_S_OK, ZovCountSaveDataFolders(Folder(app_.qsavedata), &count));
  // Only GAME0001 counts: _temp is skipped by name, and PLAIN has no parameter file.
  EXPECT_EQ(1, count);
  fs::create_directories(app_.apps / "APP" / "ACC" / "GAMEA");
  fs::create_directories(app_.apps / "APP" / "ACC" / "temp");
  fs::create_directories(app_.apps / "APP" / "ACC2" / "GAMEB");
  WriteBytes(app_.apps / "APP" / "ACC2" / "file.bin", "f");
  EXPECT_EQ(XP_S_OK, ZovCountFolderEntries(Folder(app_.apps / "APP"), &count));
  // Counts the folders below each account, GAMEA and GAMEB, without asking for parameter files.
  // The temp folder and the loose file.bin are left out.
  EXPECT_EQ(2, count);
  EXPECT_NE(XP_S_OK, ZovCountFolderEntries(Folder(app_.apps / "missing"), &count));
  // A failed count resets the output, so the 2 from the call before does not survive.
  EXPECT_EQ(0, count);
}

}  // namespace
