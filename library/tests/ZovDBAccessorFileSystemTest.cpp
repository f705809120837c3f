#include "ZovDBAccessorFileSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "DatabaseTestUtil.h"
#include "XpMemoryFile.h"
#include "XpTextConv.h"
#include "ZofCapabilityInformation.h"
#include "ZovCachedFileBundle.h"
#include "ZovConfiguration.h"
#include "ZovFSElements.h"

namespace {

XpString Text(const std::filesystem::path& path) { return XpStringFromUtf8StdString(path.string()); }

void WriteFile(const std::filesystem::path& path, std::size_t size = 1) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

class AbortAfter : public IZofAborter {
 public:
  explicit AbortAfter(int calls) : left_(calls) {}
  bool IsAborted() override { return --left_ < 0; }

 private:
  int left_;
};

// A configured application home with the account "acct" and its five fixed folders registered
// the way the browser core does it.
class FileSystemAccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = folder_.Path() / "home";
    configuration_.SetApplicationHomePath(XpPath(Text(home_), XP_PATH_KIND_DIRECTORY));
    ASSERT_EQ(XP_S_OK, configuration_.SetAccountId(u"acct"));
    RegisterFixedFolders();
  }
  void RegisterFixedFolders() {
    for (const auto& [handle, name] : kFixed) {
      std::filesystem::create_directories(home_ / name / "acct");
      ASSERT_EQ(XP_S_OK,
                accessor_.RegisterFixedPathHandle(handle, XpPath(Text(home_ / name / "acct"), XP_PATH_KIND_DIRECTORY)));
    }
  }
  std::filesystem::path App() const { return home_ / "APP" / "acct"; }
  std::uint32_t HandleOf(const std::filesystem::path& path) {
    XpSharedPtr<IZofDBElement> element;
    if (accessor_.GetElementByPath(Text(path), element) != XP_S_OK || !element) return 0;
    return element->GetHandle();
  }
  XpString PathOf(std::uint32_t handle) {
    XpSharedPtr<IZofDBElement> element;
    if (accessor_.GetElement(handle, element) != XP_S_OK) return XpString();
    return element->GetFileSystemInfo()->GetPath().GetString();
  }

  static constexpr std::pair<std::uint32_t, const char*> kFixed[] = {
      {10, "APP"}, {13, "QGAME"}, {16, "HVGAME"}, {18, "QVM"}, {6, "SYSTEM"}};
  TempFolder folder_;
  std::filesystem::path home_;
  ZovConfiguration configuration_;
  ZofObjectHandleStocker handles_;
  ZovCachedFileBundle cache_;
  ZovDBAccessorFileSystem accessor_{handles_, &configuration_, cache_};
  ZofFullCapabilityInformation caps_;
  ZofNullAborter never_;
};

TEST_F(FileSystemAccessorTest, ItIsAlwaysOpenButOpensNoDatabase) {
  bool created = true;
  EXPECT_EQ(XP_E_NOTIMPL, accessor_.Open(XpPath(u"/x.db", XP_PATH_KIND_FILE), 1033, &created));
  EXPECT_FALSE(created);
  created = true;
  EXPECT_EQ(XP_E_NOTIMPL, accessor_.OpenWithoutLanguageCheck(XpPath(u"/x.db", XP_PATH_KIND_FILE), 1033, &created));
  EXPECT_FALSE(created);
  EXPECT_TRUE(accessor_.IsOpen());
  EXPECT_EQ(XP_E_NOTIMPL, accessor_.BeginTransaction());
  EXPECT_EQ(XP_E_NOTIMPL, accessor_.DeleteObjectsByType(0x10000000));
}

TEST_F(FileSystemAccessorTest, RootFoldersComeInHandleOrderAndKeepTheirFixedHandles) {
  ZofDBElementList roots;
  ASSERT_EQ(XP_S_OK, accessor_.GetRootFolders(roots));
  ASSERT_EQ(5u, roots.size());
  const std::uint32_t expected[] = {6, 10, 13, 16, 18};
  for (std::size_t i = 0; i < roots.size(); ++i) EXPECT_EQ(expected[i], roots[i]->GetHandle()) << i;
  EXPECT_EQ(10u, HandleOf(App()));
  EXPECT_EQ(6u, HandleOf(home_ / "SYSTEM" / "acct"));
  // A second registration keeps the first path.
  EXPECT_EQ(XP_E_ALREADY_EXISTS, accessor_.RegisterFixedPathHandle(10, XpPath(u"/elsewhere", XP_PATH_KIND_DIRECTORY)));
  EXPECT_EQ(Text(App()), PathOf(10));
  EXPECT_EQ(XP_E_INVALIDARG, accessor_.RegisterFixedPathHandle(260, XpPath(u"/x", XP_PATH_KIND_DIRECTORY)));
}

TEST_F(FileSystemAccessorTest, AFileDeepBelowGetsHandlesAfterEveryFolderOnTheWay) {
  WriteFile(App() / "a" / "b" / "c.sav");
  const std::uint32_t file = HandleOf(App() / "a" / "b" / "c.sav");
  EXPECT_EQ(262u, file);
  EXPECT_EQ(260u, HandleOf(App() / "a"));
  EXPECT_EQ(261u, HandleOf(App() / "a" / "b/"));
  EXPECT_EQ(file, HandleOf(App() / "a" / "b" / "c.sav"));
  XpSharedPtr<IZofDBElement> element;
  ASSERT_EQ(XP_S_OK, accessor_.GetElement(file, element));
  EXPECT_EQ(0x10000000u, element->GetObjectType());
  EXPECT_EQ(261u, element->GetParentHandle());
}

TEST_F(FileSystemAccessorTest, PathsOutsideMissingOrEscapingByDotsOrLinksGetNoHandle) {
  WriteFile(folder_.Path() / "outside" / "secret.txt");
  WriteFile(App() / "inside.txt");
  std::filesystem::create_directory_symlink(folder_.Path() / "outside", App() / "link");
  std::filesystem::create_symlink(folder_.Path() / "outside" / "secret.txt", App() / "filelink");
  const std::filesystem::path cases[] = {
      folder_.Path() / "outside" / "secret.txt",
      App() / "missing.txt",
      App() / "link",
      App() / "link" / "secret.txt",
      App() / "filelink",
      App() / ".." / ".." / ".." / "outside" / "secret.txt",
      App() / "." / "inside.txt",
      App() / ".." / "acct" / "inside.txt",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    XpSharedPtr<IZofDBElement> element;
    EXPECT_EQ(ZOV_E_PATH_OUTSIDE, accessor_.GetElementByPath(Text(cases[i]), element)) << "case " << i;
    EXPECT_TRUE(element.IsNull()) << "case " << i;
  }
  // Nothing outside entered the table on the way.
  EXPECT_EQ(260u, HandleOf(App() / "inside.txt"));
  // A link that stays inside is fine.
  std::filesystem::create_directory_symlink(App() / "real", App() / "alias");
  std::filesystem::create_directory(App() / "real");
  EXPECT_NE(0u, HandleOf(App() / "alias"));
}

TEST_F(FileSystemAccessorTest, RenamingAFolderKeepsTheHandlesOfEverythingBelowIt) {
  WriteFile(App() / "old" / "sub" / "f.dat");
  const std::uint32_t folder = HandleOf(App() / "old");
  const std::uint32_t file = HandleOf(App() / "old" / "sub" / "f.dat");
  ASSERT_EQ(XP_S_OK, accessor_.RenameObject(folder, u"new"));
  EXPECT_TRUE(std::filesystem::exists(App() / "new" / "sub" / "f.dat"));
  EXPECT_EQ(Text(App() / "new"), PathOf(folder));
  EXPECT_EQ(Text(App() / "new" / "sub" / "f.dat"), PathOf(file));
  EXPECT_EQ(ZOV_E_NOT_A_FOLDER, accessor_.RenameObject(file, u"x"));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.RenameObject(10, u"x"));
  EXPECT_EQ(ZOV_E_NO_HANDLE_ENTRY, accessor_.RenameObject(9999, u"x"));
}

TEST_F(FileSystemAccessorTest, NamesThatAreNotPlainAreRefusedByCreateAndRename) {
  std::filesystem::create_directory(App() / "dir");
  const std::uint32_t folder = HandleOf(App() / "dir");
  const XpString bad[] = {XpString(), u".", u"..", u"a/b", u"../../escape", XpString(u"nul\0x", 5)};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    std::uint32_t handle = 77;
    EXPECT_EQ(XP_E_INVALIDARG, accessor_.RenameObject(folder, bad[i])) << "case " << i;
    EXPECT_EQ(XP_E_INVALIDARG, accessor_.AddObjectUnderParent(folder, bad[i], XpMemoryFile(), XpMemoryFile(), XpPath(),
                                                              XpDateTime(), &handle))
        << "case " << i;
    EXPECT_EQ(77u, handle);
  }
  EXPECT_TRUE(std::filesystem::exists(App() / "dir"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "APP" / "escape"));
}

TEST_F(FileSystemAccessorTest, RenamingAVanishedFolderOrOneWithAFileBeingReadFails) {
  WriteFile(App() / "busy" / "f.dat");
  const std::uint32_t busy = HandleOf(App() / "busy");
  auto held = cache_.Acquire(Text(App() / "busy" / "f.dat"));
  EXPECT_EQ(XP_E_IN_USE, accessor_.RenameObject(busy, u"other"));
  EXPECT_TRUE(std::filesystem::exists(App() / "busy" / "f.dat"));
  held.Reset();

  std::filesystem::create_directory(App() / "gone");
  const std::uint32_t gone = HandleOf(App() / "gone");
  std::filesystem::remove(App() / "gone");
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, accessor_.RenameObject(gone, u"back"));
  EXPECT_FALSE(std::filesystem::exists(App() / "back"));
}

TEST_F(FileSystemAccessorTest, CreatingAnExistingFolderGivesItsHandleAndALinkOutIsRefused) {
  std::uint32_t first = 0;
  ASSERT_EQ(XP_S_OK, accessor_.AddObjectUnderParent(10, u"made", XpMemoryFile(), XpMemoryFile(), XpPath(), XpDateTime(),
                                                    &first));
  EXPECT_TRUE(std::filesystem::is_directory(App() / "made"));
  std::uint32_t again = 0;
  ASSERT_EQ(XP_S_OK, accessor_.AddObjectUnderParent(10, u"made", XpMemoryFile(), XpMemoryFile(), XpPath(), XpDateTime(),
                                                    &again));
  EXPECT_EQ(first, again);
  std::uint32_t none = 5;
  EXPECT_EQ(XP_E_PATH_NOT_FOUND,
            accessor_.AddObjectUnderParent(9999, u"x", XpMemoryFile(), XpMemoryFile(), XpPath(), XpDateTime(), &none));
  std::filesystem::create_directory(folder_.Path() / "outside");
  std::filesystem::create_directory_symlink(folder_.Path() / "outside", App() / "out");
  EXPECT_EQ(ZOV_E_PATH_OUTSIDE,
            accessor_.AddObjectUnderParent(10, u"out", XpMemoryFile(), XpMemoryFile(), XpPath(), XpDateTime(), &none));
  EXPECT_EQ(5u, none);
}

TEST_F(FileSystemAccessorTest, MovesKeepHandlesAndNeverReplaceOrMoveAFileBeingRead) {
  WriteFile(App() / "a.sav", 3);
  WriteFile(App() / "to" / "a.sav", 5);
  std::filesystem::create_directory(App() / "empty");
  const std::uint32_t file = HandleOf(App() / "a.sav");
  const std::uint32_t taken = HandleOf(App() / "to");
  const std::uint32_t empty = HandleOf(App() / "empty");
  EXPECT_EQ(XP_E_ALREADY_EXISTS, accessor_.MoveObject(file, taken));
  EXPECT_EQ(5u, std::filesystem::file_size(App() / "to" / "a.sav"));
  EXPECT_EQ(3u, std::filesystem::file_size(App() / "a.sav"));

  auto held = cache_.Acquire(Text(App() / "a.sav"));
  EXPECT_EQ(XP_E_IN_USE, accessor_.MoveObject(file, empty));
  held.Reset();
  ASSERT_EQ(XP_S_OK, accessor_.MoveObject(file, empty));
  EXPECT_EQ(Text(App() / "empty" / "a.sav"), PathOf(file));
  EXPECT_TRUE(std::filesystem::exists(App() / "empty" / "a.sav"));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.MoveObject(10, empty));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.MoveObject(file, 9999));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.MoveObject(9999, empty));
  // Into a fixed folder.
  ASSERT_EQ(XP_S_OK, accessor_.MoveObject(empty, 13));
  EXPECT_TRUE(std::filesystem::exists(home_ / "QGAME" / "acct" / "empty" / "a.sav"));
  EXPECT_EQ(Text(home_ / "QGAME" / "acct" / "empty" / "a.sav"), PathOf(file));
}

TEST_F(FileSystemAccessorTest, DeletingAFileBeingReadKeepsItOnDiskButForgetsItsHandle) {
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.DeleteObject(10));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.DeleteObject(200));
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, accessor_.DeleteObject(9999));
  WriteFile(App() / "read.sav");
  const std::uint32_t file = HandleOf(App() / "read.sav");
  auto held = cache_.Acquire(Text(App() / "read.sav"));
  EXPECT_EQ(XP_E_IN_USE, accessor_.DeleteObject(file));
  EXPECT_TRUE(std::filesystem::exists(App() / "read.sav"));
  XpSharedPtr<IZofDBElement> element;
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, accessor_.GetElement(file, element));
  held.Reset();

  WriteFile(App() / "tree" / "x" / "y.sav");
  const std::uint32_t tree = HandleOf(App() / "tree");
  const std::uint32_t inner = HandleOf(App() / "tree" / "x" / "y.sav");
  ASSERT_EQ(XP_S_OK, accessor_.DeleteObject(tree));
  EXPECT_FALSE(std::filesystem::exists(App() / "tree"));
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, accessor_.GetElement(inner, element));
}

TEST_F(FileSystemAccessorTest, AfterAResetNoFormerHandleOrPathResolves) {
  WriteFile(App() / "d" / "f.sav");
  const std::uint32_t folder = HandleOf(App() / "d");
  const std::uint32_t file = HandleOf(App() / "d" / "f.sav");
  accessor_.ResetHandles(u"console-2");
  EXPECT_EQ(XpString(u"console-2"), handles_.GetOwnerDeviceId());
  XpSharedPtr<IZofDBElement> element;
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, accessor_.GetElement(file, element));
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, accessor_.GetElement(10, element));
  EXPECT_EQ(ZOV_E_NO_HANDLE_ENTRY, accessor_.RenameObject(folder, u"e"));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.MoveObject(file, folder));
  EXPECT_EQ(ZOV_E_PATH_OUTSIDE, accessor_.GetElementByPath(Text(App() / "d"), element));
  ZofDBElementList roots;
  EXPECT_EQ(XP_S_OK, accessor_.GetRootFolders(roots));
  EXPECT_TRUE(roots.empty());
}

TEST_F(FileSystemAccessorTest, FoldersListSubFoldersFirstWithoutHiddenEntriesOrLinksOut) {
  WriteFile(App() / "list" / "b.sav");
  WriteFile(App() / "list" / ".hidden");
  WriteFile(App() / "list" / "my.folder" / "x.sav", 10);
  WriteFile(App() / "list" / "my.folder" / "deeper" / "y.sav", 20);
  WriteFile(App() / "list" / "my.folder" / ".z", 40);
  std::filesystem::create_directory(folder_.Path() / "outside");
  std::filesystem::create_directory_symlink(folder_.Path() / "outside", App() / "list" / "out");
  XpSharedPtr<IZofDBElement> list;
  ASSERT_EQ(XP_S_OK, accessor_.GetElementByPath(Text(App() / "list"), list));
  ZofDBElementList children;
  ASSERT_EQ(XP_S_OK, list->EnumerateChildren(caps_, children, &never_, {}));
  ASSERT_EQ(2u, children.size());
  EXPECT_EQ(0x20000000u, children[0]->GetObjectType());
  XpString title;
  ASSERT_EQ(XP_S_OK, children[0]->GetTitle(title));
  EXPECT_EQ(XpString(u"my"), title);
  EXPECT_EQ(list->GetHandle(), children[0]->GetParentHandle());
  EXPECT_EQ(30, children[0]->GetFileSystemInfo()->GetSize());
  EXPECT_EQ(0x10000000u, children[1]->GetObjectType());
  std::int32_t count = -1;
  EXPECT_EQ(XP_S_OK, list->CountChildren(caps_, &count, &never_));
  EXPECT_EQ(2, count);
  EXPECT_EQ(31, list->GetFileSystemInfo()->GetSize());

  EXPECT_EQ(DbInvalidArgument, list->CountChildren(caps_, &count, nullptr));
  EXPECT_EQ(XP_E_INVALIDARG, list->EnumerateChildren(caps_, children, nullptr, {}));
  AbortAfter abort(0);
  ZofDBElementList partial;
  EXPECT_EQ(XP_E_ABORT, list->EnumerateChildren(caps_, partial, &abort, {}));
  ZofDBElementList inner;
  ASSERT_EQ(XP_S_OK, children[0]->EnumerateChildren(caps_, inner, &never_, {}));
  EXPECT_EQ(2u, inner.size());
  EXPECT_THROW(list->GetMetadataInfo(), std::logic_error);
}

TEST_F(FileSystemAccessorTest, CountingAFolderThatCannotBeListedGivesTheListingsError) {
  std::filesystem::create_directory(App() / "vanishing");
  XpSharedPtr<IZofDBElement> element;
  ASSERT_EQ(XP_S_OK, accessor_.GetElementByPath(Text(App() / "vanishing"), element));
  std::filesystem::remove(App() / "vanishing");
  std::int32_t count = 9;
  const XpResult result = element->CountChildren(caps_, &count, &never_);
  EXPECT_NE(XP_S_OK, result);
  EXPECT_EQ(9, count);
}

TEST_F(FileSystemAccessorTest, FileElementsFollowThePackageAndSystemFolders) {
  XpSharedPtr<IZofDBElement> element;
  const auto make = [&](const std::filesystem::path& path) {
    element.Reset();
    ZovCreateFSElement(accessor_, XpPath(Text(path), XP_PATH_KIND_FILE), element, 300, XpDateTime(), XpDateTime(), 4);
    return element ? element->GetObjectType() : 0u;
  };
  EXPECT_EQ(0x10000801u, make(home_ / "package" / "GAME.PKG"));
  EXPECT_EQ(XpString(u"GAME.PKG"), dynamic_cast<ZovFSFileGamePackage&>(*element).GetPackageFileName());
  EXPECT_EQ(0u, make(home_ / "package" / "readme.txt"));
  EXPECT_EQ(0x10000000u, make(App() / "game.pkg"));
  EXPECT_EQ(0x10080000u, make(home_ / "SYSTEM" / "acct" / "backup.bin"));
  EXPECT_EQ(0x10000000u, make(home_ / "SYSTEM" / "other" / "backup.bin"));
  ZofDBElementList roots;
  ASSERT_EQ(XP_S_OK, accessor_.GetRootFolders(roots));
  EXPECT_FALSE(roots[1]->HasParent());
  EXPECT_EQ(0u, roots[1]->GetParentHandle());
}

}  // namespace
