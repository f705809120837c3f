/*
 * Runs the add, rename, move and delete commands on real files in a temporary folder and compares
 * the result code with what is left on disk and in the database. Handles come from two places that
 * share one stocker: the file-system accessor gives path handles below fixed handle 10, and the
 * media database gives handles for its objects. Which kind a command receives decides what it may
 * do. Setup opens the database and registers one media file, and the keeper it obtains holds the
 * connection open until TearDown. Rows are counted by the separate sqlite3 tool, so the checks do
 * not depend on the accessor under test.
 */
#include "ZovFileOperations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ImageFixtures.h"
#include "TestApplication.h"
#include "TestElements.h"
#include "XpMemoryFile.h"
#include "XpTextConv.h"
#include "ZovCachedFileBundle.h"
#include "ZovDBAccessorFileSystem.h"
#include "ZovDBElementRegistration.h"

namespace {

XpString Text(const std::filesystem::path& path) { return XpStringFromUtf8StdString(path.string()); }

void WriteFile(const std::filesystem::path& path, const std::string& bytes = "data") {
  // An ofstream does not create missing folders, so they are made first.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Keeps the calls as text in the order they came, so a test can check that an exclusion is
// followed by its include.
class RecordingWatch : public IZovFolderWatchExclusion {
 public:
  void ExcludeFolder(const XpPath& folder) override { calls.push_back("exclude " + folder.GetString().ToUtf8()); }
  void IncludeFolder(const XpPath& folder) override { calls.push_back("include " + folder.GetString().ToUtf8()); }
  std::vector<std::string> calls;
};

class FileOperationsApplication : public TestApplication {
 public:
  ZofObjectHandleStocker* GetHandleStocker() override { return &handles_; }
  IZofDBAccessor* GetFileSystemAccessor() override { return &fileSystem_; }
  IZovFolderWatchExclusion* GetFolderWatchExclusion() override { return &watch_; }
  // Built from the stocker inherited from the base class, the same one GetHandleStocker returns,
  // so handles of both accessors can be looked up in handles_.
  ZovDBAccessorFileSystem fileSystem_{handles_, nullptr};
  RecordingWatch watch_;
};

// An open media database, the file-system accessor with APP under fixed handle 10, and a
// registered file of the media database on disk.
class FileOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestElements();
    app_.CreateDatabase();
    std::filesystem::create_directories(App());
    // From here on, 10 can be passed as a parent handle that means the APP folder.
    ASSERT_EQ(XP_S_OK, app_.fileSystem_.RegisterFixedPathHandle(10, XpPath(Text(App()), XP_PATH_KIND_DIRECTORY)));
    WriteFile(Media());
    // Opening and adding share one lambda because AddObject needs the open connection. A failed
    // open returns early, and the assertion then stops the test before media_ is used.
    ASSERT_EQ(XP_S_OK, app_.OnCommandThread([&] {
      XpResult result = app_.source_.OpenDatabase(keeper_, nullptr);
      if (result != XP_S_OK) return result;
      return app_.GetDBAccessor()->AddObject(XpPath(Text(Media()), XP_PATH_KIND_FILE), &media_);
    }));
  }
  void TearDown() override {
    // Dropping the keeper can close the connection, and with no hand-over installed that happens
    // on the thread that drops it.
    app_.OnCommandThread([&] {
      keeper_.Reset();
      return XP_S_OK;
    });
  }
  std::filesystem::path App() const { return tree_.Path() / "APP"; }
  std::filesystem::path Media() const { return tree_.Path() / "Music" / "song.dat"; }
  // Takes over the raw command, which may be gone when this returns. A test that needs the
  // command's new handle afterwards keeps its own ZovCommandPtr instead of calling this.
  XpResult Run(ZovCommand* command) {
    return app_.GetCommandExecutor().ExecuteAndWait(nullptr, ZovCommandPtr(command));
  }
  // Rows of the media object, read by the sqlite3 tool.
  std::string RowsOfMedia() {
    // The table is keyed by object id, not by handle, so the handle is translated first.
    const std::int64_t id = app_.handles_.GetObjectIdForHandle(media_);
    return ImageFixtures::Output("sqlite3 '" + app_.DatabaseFile().string() +
                                 "' 'SELECT count(*) FROM objects WHERE objectID = " + std::to_string(id) + "'");
  }

  FileOperationsApplication app_;
  TempFolder tree_;
  // Holds the connection open between the commands of a test.
  XpSharedPtr<ZovDBConnectionKeeper> keeper_;
  std::uint32_t media_ = 0;
};

TEST_F(FileOperationsTest, FoldersAndFilesAreAddedOnlyUnderFileSystemParentsWithPlainNames) {
  // A bad name is refused before the parent's kind is looked at, under a database object too.
  const XpString bad[] = {u".", u"..", u"a/b", u"a\\b", u"../x", u"..\\x", XpString(u"a\0b", 3)};
  // Seven names, two parents and two commands give 28 refusals. The last name is built with its
  // length of 3, since from the pointer alone it would end at the zero character and become the
  // valid name "a".
  for (const std::uint32_t parent : {10u, media_}) {
    for (std::size_t i = 0; i < std::size(bad); ++i) {
      EXPECT_EQ(XP_E_INVALIDARG, Run(new ZovCommandAddDirectory(parent, bad[i], XpDateTime::Now())))
          << parent << " case " << i;
      EXPECT_EQ(XP_E_INVALIDARG, Run(new ZovCommandAddFile(parent, bad[i]))) << parent << " case " << i;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(App() / "a\\b"));
  // An empty name or a zero parent is an invalid argument, while a good name under a database
  // object gets as far as the parent's kind and fails with ZOV_E_FIXED_HANDLE.
  EXPECT_EQ(XP_E_INVALIDARG, Run(new ZovCommandAddDirectory(10, XpString(), XpDateTime::Now())));
  EXPECT_EQ(XP_E_INVALIDARG, Run(new ZovCommandAddDirectory(0, u"x", XpDateTime::Now())));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, Run(new ZovCommandAddDirectory(media_, u"x", XpDateTime::Now())));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, Run(new ZovCommandAddFile(media_, u"x")));

  auto* folder = new ZovCommandAddDirectory(10, u"Saves", XpDateTime::Now());
  // Keeps the command alive after its run, because its handle is read several times below.
  ZovCommandPtr keepFolder(folder);
  ASSERT_EQ(XP_S_OK, app_.GetCommandExecutor().ExecuteAndWait(nullptr, keepFolder));
  EXPECT_TRUE(std::filesystem::is_directory(App() / "Saves"));
  EXPECT_EQ(ZovObjectHandleKindPath, app_.handles_.GetHandleKind(folder->GetHandle()));

  auto* file = new ZovCommandAddFile(folder->GetHandle(), u"slot.bin");
  ZovCommandPtr keepFile(file);
  ASSERT_EQ(XP_S_OK, app_.GetCommandExecutor().ExecuteAndWait(nullptr, keepFile));
  EXPECT_EQ(0u, std::filesystem::file_size(App() / "Saves" / "slot.bin"));
  EXPECT_EQ(ZovObjectHandleKindPath, app_.handles_.GetHandleKind(file->GetHandle()));
  // An existing file is never replaced.
  WriteFile(App() / "Saves" / "kept.bin", "keep");
  EXPECT_EQ(XP_E_ALREADY_EXISTS, Run(new ZovCommandAddFile(folder->GetHandle(), u"kept.bin")));
  // Still the 4 bytes of "keep". Opening the file for writing before noticing that it exists would
  // have left 0.
  EXPECT_EQ(4u, std::filesystem::file_size(App() / "Saves" / "kept.bin"));
}

TEST_F(FileOperationsTest, ARemovedAccountFolderIsMadeAgainButARemovedSubfolderIsNot) {
  auto* saves = new ZovCommandAddDirectory(10, u"Saves", XpDateTime::Now());
  ZovCommandPtr keepSaves(saves);
  ASSERT_EQ(XP_S_OK, app_.GetCommandExecutor().ExecuteAndWait(nullptr, keepSaves));
  // Deletes the folder directly on disk, without telling the library, while the command still
  // holds the folder's handle.
  std::filesystem::remove_all(App() / "Saves");
  // The subfolder's handle went with it: nothing is made under its old path.
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, Run(new ZovCommandAddFile(saves->GetHandle(), u"slot.bin")));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, Run(new ZovCommandAddDirectory(saves->GetHandle(), u"Sub", XpDateTime::Now())));
  EXPECT_FALSE(std::filesystem::exists(App() / "Saves"));

  // Handle 10 was registered as a fixed path and does not vanish with its folder, so adding a file
  // below it first makes APP again.
  std::filesystem::remove_all(App());
  auto* file = new ZovCommandAddFile(10, u"first.bin");
  ZovCommandPtr keep(file);
  ASSERT_EQ(XP_S_OK, app_.GetCommandExecutor().ExecuteAndWait(nullptr, keep));
  EXPECT_TRUE(std::filesystem::is_regular_file(App() / "first.bin"));
  EXPECT_EQ(ZovObjectHandleKindPath, app_.handles_.GetHandleKind(file->GetHandle()));
  // No account is signed in, so the game folder has no path.
  EXPECT_EQ(0xE107, Run(new ZovCommandAddFile(13, u"x.bin")));
}

TEST_F(FileOperationsTest, DatabaseObjectsAreNeitherRenamedNorMoved) {
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, Run(new ZovCommandRenameDirectory(media_, u"other")));
  // The source is what is refused here: 10 is a folder that accepts new files in other tests.
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, Run(new ZovCommandMoveObject(media_, 10)));
  EXPECT_TRUE(std::filesystem::exists(Media()));
  // The target is checked before the kind of the source. Otherwise media_, being a database
  // object, would give ZOV_E_FIXED_HANDLE as above.
  EXPECT_EQ(XP_E_INVALIDARG, Run(new ZovCommandMoveObject(media_, 0)));
  EXPECT_EQ(XP_E_INVALIDARG, Run(new ZovCommandRenameDirectory(0, u"x")));
  EXPECT_EQ(XP_E_INVALIDARG, Run(new ZovCommandRenameDirectory(10, XpString())));
  std::filesystem::create_directory(App() / "dir");
  XpSharedPtr<IZofDBElement> element;
  // A folder made directly on disk has no handle known to the test, so it is looked up by path to
  // get one.
  ASSERT_EQ(XP_S_OK, app_.fileSystem_.GetElementByPath(Text(App() / "dir"), element));
  // Renaming refuses the same kind of name as adding does; with ".." the folder would leave its
  // place in the tree.
  EXPECT_EQ(XP_E_INVALIDARG, Run(new ZovCommandRenameDirectory(element->GetHandle(), u"..")));
  EXPECT_EQ(XP_S_OK, Run(new ZovCommandRenameDirectory(element->GetHandle(), u"renamed")));
  EXPECT_TRUE(std::filesystem::is_directory(App() / "renamed"));
}

TEST_F(FileOperationsTest, AFileBeingReadKeepsItsDatabaseRowAndAFinishedDeletionRemovesIt) {
  // As long as held lives, the file counts as in use and its deletion is refused.
  auto held = ZovCachedFileBundle::Global().Acquire(Text(Media()));
  EXPECT_EQ(XP_E_IN_USE, Run(new ZovCommandDeleteObject(media_)));
  EXPECT_TRUE(std::filesystem::exists(Media()));
  EXPECT_EQ("1", RowsOfMedia());
  const std::string folder = (tree_.Path() / "Music").string() + "/";
  // The folder is included again even though the deletion failed, so a refusal does not leave it
  // excluded from the watch. The paths end in a slash because they name directories.
  EXPECT_EQ((std::vector<std::string>{"exclude " + folder, "include " + folder}), app_.watch_.calls);
  held.Reset();
  // Giving up the reference is followed by an explicit removal from the bundle, which is global
  // and not tied to this test's application.
  EXPECT_EQ(XP_S_OK, ZovCachedFileBundle::Global().Remove(Text(Media())));

  EXPECT_EQ(XP_S_OK, Run(new ZovCommandDeleteObject(media_)));
  EXPECT_FALSE(std::filesystem::exists(Media()));
  EXPECT_EQ("0", RowsOfMedia());
}

TEST_F(FileOperationsTest, AFileAlreadyGoneLeavesTheDatabaseAndAFailedDeletionKeepsTheRow) {
  // With the file already gone there is nothing left to delete on disk, so the command succeeds
  // and still takes the row out.
  std::filesystem::remove(Media());
  EXPECT_EQ(XP_S_OK, Run(new ZovCommandDeleteObject(media_)));
  EXPECT_EQ("0", RowsOfMedia());

  // A file object whose path now names a folder cannot be deleted as a file.
  WriteFile(tree_.Path() / "swapped" / "inner.dat");
  std::uint32_t swapped = 0;
  ASSERT_EQ(XP_S_OK, app_.OnCommandThread([&] {
    // The path is registered with the file kind although a folder stands there, which is how the
    // object and the disk come to disagree.
    return app_.GetDBAccessor()->AddObject(XpPath(Text(tree_.Path() / "swapped"), XP_PATH_KIND_FILE), &swapped);
  }));
  EXPECT_NE(XP_S_OK, Run(new ZovCommandDeleteObject(swapped)));
  // The inner file shows that the failed deletion did not empty the folder on its way.
  EXPECT_TRUE(std::filesystem::exists(tree_.Path() / "swapped" / "inner.dat"));
  const std::int64_t id = app_.handles_.GetObjectIdForHandle(swapped);
  EXPECT_EQ("1", ImageFixtures::Output("sqlite3 '" + app_.DatabaseFile().string() +
                                       "' 'SELECT count(*) FROM objects WHERE objectID = " + std::to_string(id) + "'"));
}

TEST_F(FileOperationsTest, OnlyPlainFilesFoldersAndSaveDataMayBeDeletedByTheirDatabaseHandle) {
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, Run(new ZovCommandDeleteObject(0)));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, Run(new ZovCommandDeleteObject(1)));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, Run(new ZovCommandDeleteObject(0x7FFFFFF0)));
  const std::int64_t id = app_.handles_.GetObjectIdForHandle(media_);
  for (const char* type : {"268435712", "268435968"}) {  // 0x10000100 music, 0x10000200 photo
    // Changes the type directly in the table while the application has the database open. The
    // refusal below therefore depends on the stored type, not on how the object was first added.
    ASSERT_TRUE(ImageFixtures::Run("sqlite3 '" + app_.DatabaseFile().string() + "' 'UPDATE objects SET objectType = " +
                                   type + " WHERE objectID = " + std::to_string(id) + "'"));
    EXPECT_EQ(ZOV_E_NOT_DELETABLE, Run(new ZovCommandDeleteObject(media_))) << type;
    EXPECT_TRUE(std::filesystem::exists(Media()));
  }
  // A video goes, file and row; so does save data, a whole item and a file inside one (read by
  // the real save-data classes, the stand-ins serving the rest).
  ZovDBRegisterElements();
  RegisterTestElements();
  const std::filesystem::path saves = tree_.Path() / "QSAVEDATA";
  WriteFile(saves / "GAME0001" / "DATA.BIN");
  WriteFile(saves / "GAME0002" / "DATA.BIN");
  std::uint32_t video = 0;
  std::uint32_t saveItem = 0;
  std::uint32_t saveFile = 0;
  ASSERT_EQ(XP_S_OK, app_.OnCommandThread([&] {
    IZofDBAccessor& database = *app_.GetDBAccessor();
    XpSharedPtr<IZofDBElement> element;
    XpResult result = database.GetElementByPath(Text(Media()), element);
    // A lookup can succeed and still give no element. That case becomes XP_E_FAIL, so GetHandle is
    // not called on a null pointer.
    if (result != XP_S_OK || !element) return result == XP_S_OK ? XP_E_FAIL : result;
    video = element->GetHandle();
    std::uint32_t root = 0;
    result = database.AddFolder(u"QSAVEDATA", XpMemoryFile(), XpMemoryFile(),
                                XpPath(Text(saves), XP_PATH_KIND_DIRECTORY), XpDateTime::Now(), &root);
    if (result != XP_S_OK) return result;
    std::uint32_t other = 0;
    // The two items serve different cases: GAME0001 is deleted as a whole, while GAME0002 is only
    // the parent of the single file that is deleted. Its handle is therefore needed just inside
    // this lambda.
    for (const auto& [name, handle] : {std::pair{"GAME0001", &saveItem}, std::pair{"GAME0002", &other}}) {
      auto record = std::make_shared<ZofMetadataInfoSaveData>();
      record->title = XpStringFromUtf8StdString(name);
      TestContext item(Text(saves / name), -1, record);
      result = database.AddSaveData(root, item, handle);
      if (result != XP_S_OK) return result;
    }
    return database.AddObjectReplacingSource(other, XpPath(Text(saves / "GAME0002" / "DATA.BIN"), XP_PATH_KIND_FILE), 4,
                                             XpDateTime::Now(), XpDateTime::Now(), &saveFile);
  }));
  // The loop above left this row as a photo, 268435968, which may not be deleted. Making it a
  // video lets the same file go.
  ASSERT_TRUE(ImageFixtures::Run("sqlite3 '" + app_.DatabaseFile().string() +
                                 "' 'UPDATE objects SET objectType = 268436480 WHERE objectID = " +
                                 std::to_string(app_.handles_.GetObjectIdForHandle(video)) + "'"));  // 0x10000400
  const struct {
    std::uint32_t handle;
    std::filesystem::path path;
  } deletable[] = {{video, Media()}, {saveItem, saves / "GAME0001"}, {saveFile, saves / "GAME0002" / "DATA.BIN"}};
  for (const auto& row : deletable) {
    // The id is read before the deletion, because the handle need not lead to it once the object
    // is gone.
    const std::int64_t object = app_.handles_.GetObjectIdForHandle(row.handle);
    EXPECT_EQ(XP_S_OK, Run(new ZovCommandDeleteObject(row.handle))) << row.path;
    // For the whole item this path is a folder with DATA.BIN in it, so its contents must have gone
    // as well.
    EXPECT_FALSE(std::filesystem::exists(row.path)) << row.path;
    EXPECT_EQ("0",
              ImageFixtures::Output("sqlite3 '" + app_.DatabaseFile().string() +
                                    "' 'SELECT count(*) FROM objects WHERE objectID = " + std::to_string(object) + "'"))
        << row.path;
  }
  // Deleting a file inside an item leaves the item's own folder in place.
  EXPECT_TRUE(std::filesystem::exists(saves / "GAME0002"));
  // A file-system object goes through the file-system accessor.
  WriteFile(App() / "old.sav");
  XpSharedPtr<IZofDBElement> element;
  ASSERT_EQ(XP_S_OK, app_.fileSystem_.GetElementByPath(Text(App() / "old.sav"), element));
  EXPECT_EQ(XP_S_OK, Run(new ZovCommandDeleteObject(element->GetHandle())));
  EXPECT_FALSE(std::filesystem::exists(App() / "old.sav"));
  // The fixed folder itself is refused, although the file below it could be deleted.
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, Run(new ZovCommandDeleteObject(10)));
}

}  // namespace
