/*
 * Runs a file system accessor against a real temporary folder tree and checks the result both
 * through its answers and on disk. Each test starts with five registered fixed folders; a path
 * below one of them is turned into a handle, the handle into an element, and a folder element into
 * a whole listing, a count or a page. The handle table and the file cache are shared between the
 * accessor and the tests, so a test can hold a file open or read the table directly. Handles are
 * given out on first lookup, so the order of lookups decides their numbers. Later tests compare
 * pages with the whole listing while the clock, the folder or its links are changed.
 */
#include "ZovDBAccessorFileSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "DatabaseTestUtil.h"
#include "XpMemoryFile.h"
#include "XpTextConv.h"
#include "ZofCapabilityInformation.h"
#include "ZovCachedFileBundle.h"
#include "ZovConfiguration.h"
#include "ZovFSElements.h"

namespace {

// Takes the path's bytes as UTF-8. For names that may hold other bytes, Folder() goes through
// XpPathFromNative instead.
XpString Text(const std::filesystem::path& path) { return XpStringFromUtf8StdString(path.string()); }

// Makes the missing parent folders first, so one call can build a whole branch. An existing file
// is replaced, and the size given here is what the size totals in the listing tests add up.
void WriteFile(const std::filesystem::path& path, std::size_t size = 1) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// What a console is told of each child: handle, kind, path, dates and size.
std::vector<std::string> Described(const ZofDBElementList& children) {
  std::vector<std::string> described;
  for (const auto& child : children) {
    IZofDBFileSystemInfo* info = child->GetFileSystemInfo();
    std::ostringstream line;
    // Seventeen significant digits tell any two doubles apart, so two dates that differ only
    // slightly do not print as the same text.
    line.precision(17);
    // The handle is part of the line, so two listings compare equal only if a child got the same
    // handle both times. The path is printed in its native bytes, which keeps names that are not
    // UTF-8 distinct.
    line << child->GetHandle() << ' ' << std::hex << child->GetObjectType() << std::dec << ' '
         << XpPathToNative(info->GetPath().GetString()) << ' ' << info->GetPath().GetKind() << ' '
         << info->GetDateCreated().GetDayNumber() << ' ' << info->GetDateLastModified().GetDayNumber();
    // A folder's line carries no size, so comparing listings says nothing about folder totals;
    // FoldersListSubFoldersFirstWithoutHiddenEntriesOrLinksOut checks those.
    if (child->GetObjectType() != 0x20000000u) line << ' ' << info->GetSize();
    described.push_back(line.str());
  }
  return described;
}

// A folder last written long ago, so that a later change gives it another write time however soon
// it comes (its change time may stay within the clock's tick).
void SetWrittenLongAgo(const std::filesystem::path& folder) {
  std::filesystem::last_write_time(folder, std::filesystem::file_time_type::clock::now() - std::chrono::hours(3));
}

// Answers false for the given number of questions and true from then on. With 2, left_ goes 1, 0,
// -1 and the third question aborts; with 0 the very first one does.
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
  // A failed ASSERT here or in RegisterFixedFolders makes the test framework skip the test body,
  // so the tests can rely on all five handles being registered.
  void SetUp() override {
    home_ = folder_.Path() / "home";
    configuration_.SetApplicationHomePath(XpPath(Text(home_), XP_PATH_KIND_DIRECTORY));
    ASSERT_EQ(XP_S_OK, configuration_.SetAccountId(u"acct"));
    RegisterFixedFolders();
  }
  void RegisterFixedFolders() {
    for (const auto& [handle, name] : kFixed) {
      // Made on disk as well as registered, because many tests add direct children with
      // create_directory, which does not make missing parents.
      std::filesystem::create_directories(home_ / name / "acct");
      ASSERT_EQ(XP_S_OK,
                accessor_.RegisterFixedPathHandle(handle, XpPath(Text(home_ / name / "acct"), XP_PATH_KIND_DIRECTORY)));
    }
  }
  std::filesystem::path App() const { return home_ / "APP" / "acct"; }
  // Returns 0 when the path gets no element. The lookup itself gives new paths a handle, so
  // calling this in another order changes the numbers that tests expect.
  std::uint32_t HandleOf(const std::filesystem::path& path) {
    XpSharedPtr<IZofDBElement> element;
    if (accessor_.GetElementByPath(Text(path), element) != XP_S_OK || !element) return 0;
    return element->GetHandle();
  }
  // An unknown handle gives an empty string, which differs from every path the tests compare it
  // with.
  XpString PathOf(std::uint32_t handle) {
    XpSharedPtr<IZofDBElement> element;
    if (accessor_.GetElement(handle, element) != XP_S_OK) return XpString();
    return element->GetFileSystemInfo()->GetPath().GetString();
  }

  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failure
  // the caller may get a null pointer.
  XpSharedPtr<IZofDBElement> Folder(const std::filesystem::path& path) {
    XpSharedPtr<IZofDBElement> element;
    EXPECT_EQ(XP_S_OK, accessor_.GetElementByPath(XpPathFromNative(path.string()), element));
    return element;
  }
  std::vector<std::string> Whole(IZofDBElement& folder) {
    ZofDBElementList children;
    EXPECT_EQ(XP_S_OK, folder.EnumerateChildren(caps_, children, &never_, {}));
    return Described(children);
  }
  // The count is an upper limit: a page that reaches past the end is shorter, and one that starts
  // there is empty.
  std::vector<std::string> Page(IZofDBElement& folder, std::int32_t first, std::int32_t count) {
    ZofDBElementList children;
    EXPECT_EQ(XP_S_OK, ZovDBEnumerateChildrenRange(folder, caps_, first, count, children, &never_, {}));
    return Described(children);
  }
  static std::vector<std::string> Slice(const std::vector<std::string>& whole, std::size_t first, std::size_t count) {
    const std::size_t begin = std::min(whole.size(), first);
    return {whole.begin() + static_cast<std::ptrdiff_t>(begin),
            whole.begin() + static_cast<std::ptrdiff_t>(std::min(whole.size(), begin + count))};
  }
  // Listings are kept only for folders whose times lie beyond the file system's time grain.
  void ClockAhead() {
    // A clock 100 seconds ahead makes a folder written just now look old enough for its listing to
    // be kept. Tests that count kept listings need this before their first page.
    accessor_.SetClockForTesting([] { return static_cast<std::int64_t>(std::time(nullptr)) + 100; });
  }

  // Handle 6 is registered last, so the order of registration differs from the handle order that
  // GetRootFolders has to give.
  static constexpr std::pair<std::uint32_t, const char*> kFixed[] = {
      {10, "APP"}, {13, "QGAME"}, {16, "HVGAME"}, {18, "QVM"}, {6, "SYSTEM"}};
  TempFolder folder_;
  std::filesystem::path home_;
  ZovConfiguration configuration_;
  ZofObjectHandleStocker handles_;
  ZovCachedFileBundle cache_;
  // Built from the three members above it, so it has to be declared after them: members are built
  // in this order and destroyed in reverse, which lets the accessor go first.
  ZovDBAccessorFileSystem accessor_{handles_, &configuration_, cache_};
  ZofFullCapabilityInformation caps_;
  ZofNullAborter never_;
};

TEST_F(FileSystemAccessorTest, ItIsAlwaysOpenButOpensNoDatabase) {
  // Preset to true, and again before the second call, so that false shows that the refused call
  // wrote the flag.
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
  // 260 is the first number given to an ordinary path, so a fixed handle has to lie below it.
  EXPECT_EQ(XP_E_INVALIDARG, accessor_.RegisterFixedPathHandle(260, XpPath(u"/x", XP_PATH_KIND_DIRECTORY)));
}

TEST_F(FileSystemAccessorTest, AFileDeepBelowGetsHandlesAfterEveryFolderOnTheWay) {
  WriteFile(App() / "a" / "b" / "c.sav");
  // The deepest path is asked for first. The folders on the way are entered before the file, so a
  // gets 260, b gets 261 and the file 262; the lookups after it only find what is there.
  const std::uint32_t file = HandleOf(App() / "a" / "b" / "c.sav");
  EXPECT_EQ(262u, file);
  EXPECT_EQ(260u, HandleOf(App() / "a"));
  // A slash at the end names the same folder and does not lead to a second entry.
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
  // The last two cases end at a file that is inside: a "." or ".." part is refused wherever it
  // leads. A missing file gives the same error as one outside.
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
  // The link was made before its target and dangles until this line, so the folder has to exist
  // before the lookup.
  std::filesystem::create_directory(App() / "real");
  EXPECT_NE(0u, HandleOf(App() / "alias"));
}

TEST_F(FileSystemAccessorTest, RenamingAFolderKeepsTheHandlesOfEverythingBelowIt) {
  WriteFile(App() / "old" / "sub" / "f.dat");
  // Both handles are taken before the rename. Afterwards the file's handle has to give the new
  // path although only the folder above it was renamed.
  const std::uint32_t folder = HandleOf(App() / "old");
  const std::uint32_t file = HandleOf(App() / "old" / "sub" / "f.dat");
  ASSERT_EQ(XP_S_OK, accessor_.RenameObject(folder, u"new"));
  EXPECT_TRUE(std::filesystem::exists(App() / "new" / "sub" / "f.dat"));
  EXPECT_EQ(Text(App() / "new"), PathOf(folder));
  EXPECT_EQ(Text(App() / "new" / "sub" / "f.dat"), PathOf(file));
  // Three refusals with three codes: a handle of a file, a fixed handle and a handle that is not
  // in the table.
  EXPECT_EQ(ZOV_E_NOT_A_FOLDER, accessor_.RenameObject(file, u"x"));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.RenameObject(10, u"x"));
  EXPECT_EQ(ZOV_E_NO_HANDLE_ENTRY, accessor_.RenameObject(9999, u"x"));
}

TEST_F(FileSystemAccessorTest, NamesThatAreNotPlainAreRefusedByCreateAndRename) {
  std::filesystem::create_directory(App() / "dir");
  const std::uint32_t folder = HandleOf(App() / "dir");
  // The length 5 counts n, u, l, the null character and x, so the null lies within the name
  // instead of ending it.
  const XpString bad[] = {XpString(), u".", u"..", u"a/b", u"../../escape", XpString(u"nul\0x", 5)};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    std::uint32_t handle = 77;
    EXPECT_EQ(XP_E_INVALIDARG, accessor_.RenameObject(folder, bad[i])) << "case " << i;
    EXPECT_EQ(XP_E_INVALIDARG, accessor_.AddObjectUnderParent(folder, bad[i], XpMemoryFile(), XpMemoryFile(), XpPath(),
                                                              XpDateTime(), &handle))
        << "case " << i;
    // The preset 77 shows that a refused call leaves the caller's handle alone.
    EXPECT_EQ(77u, handle);
  }
  EXPECT_TRUE(std::filesystem::exists(App() / "dir"));
  // Created under dir, the name ../../escape would land here: one step up from dir to acct, a
  // second one to APP.
  EXPECT_FALSE(std::filesystem::exists(home_ / "APP" / "escape"));
}

TEST_F(FileSystemAccessorTest, RenamingAVanishedFolderOrOneWithAFileBeingReadFails) {
  WriteFile(App() / "busy" / "f.dat");
  const std::uint32_t busy = HandleOf(App() / "busy");
  // Holding one file from the cache blocks the rename of the folder above it, and nothing may have
  // moved on disk. The hold has to be released before the file counts as free again.
  auto held = cache_.Acquire(Text(App() / "busy" / "f.dat"));
  EXPECT_EQ(XP_E_IN_USE, accessor_.RenameObject(busy, u"other"));
  EXPECT_TRUE(std::filesystem::exists(App() / "busy" / "f.dat"));
  held.Reset();

  std::filesystem::create_directory(App() / "gone");
  // The handle is taken while the folder exists, and the folder is then removed without the
  // accessor. The table still knows it, so the error has to come from the disk.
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
  // Asking for a folder that is already there counts as success and gives the handle from the
  // first call, so callers need not check beforehand.
  std::uint32_t again = 0;
  ASSERT_EQ(XP_S_OK, accessor_.AddObjectUnderParent(10, u"made", XpMemoryFile(), XpMemoryFile(), XpPath(), XpDateTime(),
                                                    &again));
  EXPECT_EQ(first, again);
  std::uint32_t none = 5;
  EXPECT_EQ(XP_E_PATH_NOT_FOUND,
            accessor_.AddObjectUnderParent(9999, u"x", XpMemoryFile(), XpMemoryFile(), XpPath(), XpDateTime(), &none));
  std::filesystem::create_directory(folder_.Path() / "outside");
  std::filesystem::create_directory_symlink(folder_.Path() / "outside", App() / "out");
  // The name exists and leads to a folder, but one outside, so it is not taken for an existing
  // folder. The 5 in none outlasts both failed calls.
  EXPECT_EQ(ZOV_E_PATH_OUTSIDE,
            accessor_.AddObjectUnderParent(10, u"out", XpMemoryFile(), XpMemoryFile(), XpPath(), XpDateTime(), &none));
  EXPECT_EQ(5u, none);
}

TEST_F(FileSystemAccessorTest, MovesKeepHandlesAndNeverReplaceOrMoveAFileBeingRead) {
  // The sizes 3 and 5 tell the two files of the same name apart, so the checks after the refused
  // move show that neither replaced the other.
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
  // An unknown target and an unknown source give the same code as an attempt to move a fixed
  // folder. A fixed folder is still allowed as the target, as the move to 13 below shows.
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.MoveObject(file, 9999));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.MoveObject(9999, empty));
  // Into a fixed folder.
  ASSERT_EQ(XP_S_OK, accessor_.MoveObject(empty, 13));
  EXPECT_TRUE(std::filesystem::exists(home_ / "QGAME" / "acct" / "empty" / "a.sav"));
  // The file's handle has followed two moves by now, its own into empty and that of empty into
  // QGAME.
  EXPECT_EQ(Text(home_ / "QGAME" / "acct" / "empty" / "a.sav"), PathOf(file));
}

TEST_F(FileSystemAccessorTest, DeletingAFileBeingReadKeepsItOnDiskButForgetsItsHandle) {
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.DeleteObject(10));
  // 200 was not registered, but it is below 260 and so is refused as fixed. 9999 is above and
  // merely not found.
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.DeleteObject(200));
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, accessor_.DeleteObject(9999));
  WriteFile(App() / "read.sav");
  const std::uint32_t file = HandleOf(App() / "read.sav");
  auto held = cache_.Acquire(Text(App() / "read.sav"));
  // The error does not mean that nothing happened: the file stays on disk, yet its handle is gone.
  // A caller must not go on using the handle after XP_E_IN_USE.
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
  // Deleting a folder also drops the handles of what lay below it, here a file two levels down.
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
  // The reset drops the fixed handles too, not just those given out by lookups.
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, accessor_.GetElement(10, element));
  EXPECT_EQ(ZOV_E_NO_HANDLE_ENTRY, accessor_.RenameObject(folder, u"e"));
  EXPECT_EQ(ZOV_E_FIXED_HANDLE, accessor_.MoveObject(file, folder));
  // The folder d is still on disk, but with no fixed folder left there is nothing it could be
  // inside of.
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
  // Only my.folder and b.sav are left; .hidden and the link out are dropped.
  ASSERT_EQ(2u, children.size());
  EXPECT_EQ(0x20000000u, children[0]->GetObjectType());
  XpString title;
  ASSERT_EQ(XP_S_OK, children[0]->GetTitle(title));
  // A folder's title ends at the dot, as a file name does before its extension; the path keeps the
  // full name.
  EXPECT_EQ(XpString(u"my"), title);
  EXPECT_EQ(list->GetHandle(), children[0]->GetParentHandle());
  // 10 for x.sav and 20 for y.sav one level deeper. The 40 bytes of the hidden .z are left out.
  // The parent's 31 further down is this 30 and the one byte of b.sav.
  EXPECT_EQ(30, children[0]->GetFileSystemInfo()->GetSize());
  EXPECT_EQ(0x10000000u, children[1]->GetObjectType());
  std::int32_t count = -1;
  EXPECT_EQ(XP_S_OK, list->CountChildren(caps_, &count, &never_));
  EXPECT_EQ(2, count);
  EXPECT_EQ(31, list->GetFileSystemInfo()->GetSize());

  // Both calls refuse a null aborter, but with different codes.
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
  // The preset 9 shows that a failed count does not write a number, so a caller cannot take a
  // failure for an empty folder.
  std::int32_t count = 9;
  const XpResult result = element->CountChildren(caps_, &count, &never_);
  EXPECT_NE(XP_S_OK, result);
  EXPECT_EQ(9, count);
}

TEST_F(FileSystemAccessorTest, FileElementsFollowThePackageAndSystemFolders) {
  XpSharedPtr<IZofDBElement> element;
  const auto make = [&](const std::filesystem::path& path) {
    // Cleared before each call, because a file that is not shown leaves the pointer null, and an
    // element from the call before would otherwise pass as the result.
    element.Reset();
    ZovCreateFSElement(accessor_, XpPath(Text(path), XP_PATH_KIND_FILE), element, 300, XpDateTime(), XpDateTime(), 4);
    return element ? element->GetObjectType() : 0u;
  };
  // None of these files is on disk, so the type comes from the path alone. A .PKG is a package
  // only below package, where readme.txt gives no element; game.pkg elsewhere is a plain file.
  // Below SYSTEM, the folder of the configured account gives another type than that of another
  // account.
  EXPECT_EQ(0x10000801u, make(home_ / "package" / "GAME.PKG"));
  EXPECT_EQ(XpString(u"GAME.PKG"), dynamic_cast<ZovFSFileGamePackage&>(*element).GetPackageFileName());
  EXPECT_EQ(0u, make(home_ / "package" / "readme.txt"));
  EXPECT_EQ(0x10000000u, make(App() / "game.pkg"));
  EXPECT_EQ(0x10080000u, make(home_ / "SYSTEM" / "acct" / "backup.bin"));
  EXPECT_EQ(0x10000000u, make(home_ / "SYSTEM" / "other" / "backup.bin"));
  ZofDBElementList roots;
  ASSERT_EQ(XP_S_OK, accessor_.GetRootFolders(roots));
  // roots[1] is handle 10, since the roots come in handle order with 6 in front.
  EXPECT_FALSE(roots[1]->HasParent());
  EXPECT_EQ(0u, roots[1]->GetParentHandle());
}

TEST_F(FileSystemAccessorTest, APageAnywhereIsTheSliceOfTheWholeListingAndCountsAgree) {
  for (const bool kept : {false, true}) {
    if (kept) ClockAhead();
    // The sizes lie around the page length 50, with 137 for several pages and a short last one.
    // The second round uses folders of its own, named with a k.
    for (const int size : {0, 1, 49, 50, 51, 137}) {
      SCOPED_TRACE(testing::Message() << "size " << size << (kept ? " kept" : " listed each time"));
      const std::filesystem::path folder = App() / ("f" + std::to_string(size) + (kept ? "k" : ""));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < size; ++i) {
        // Entries 3, 10, 17 and so on are folders, so pages have to keep the order of folders
        // before files across their edges.
        if (i % 7 == 3) {
          std::filesystem::create_directory(folder / ("sub" + std::to_string(i)));
        } else {
          WriteFile(folder / ("file" + std::to_string(i) + ".sav"), static_cast<std::size_t>(i));
        }
      }
      WriteFile(folder / ".hidden");
      // Neither this file nor .hidden is part of size, so the checks below fail if one of them is
      // listed or counted.
      WriteFile(folder / "Thumbs.db");
      XpSharedPtr<IZofDBElement> element = Folder(folder);
      ASSERT_TRUE(element);
      std::int32_t count = -1;
      ASSERT_EQ(XP_S_OK, element->CountChildren(caps_, &count, &never_));
      const std::vector<std::string> whole = Whole(*element);
      EXPECT_EQ(static_cast<std::size_t>(size), whole.size());
      EXPECT_EQ(size, count);
      // The start of the last page: 137 gives 136 / 50 * 50 = 100, 51 gives 50, and 50 gives 0
      // because the first page holds everything.
      const int last = size == 0 ? 0 : (size - 1) / 50 * 50;
      for (const int first : {0, 1, 49, 50, size / 2, last, size - 1, size, size + 5}) {
        // Size 0 makes size - 1 negative, and a negative start is refused as an invalid argument
        // rather than giving an empty page.
        if (first < 0) continue;
        for (const int length : {1, 50}) {
          EXPECT_EQ(Slice(whole, first, length), Page(*element, first, length)) << first << "+" << length;
        }
      }
      std::vector<std::string> paged;
      for (int first = 0; first < size; first += 50) {
        const std::vector<std::string> page = Page(*element, first, 50);
        paged.insert(paged.end(), page.begin(), page.end());
      }
      EXPECT_EQ(whole, paged);
    }
  }
}

TEST_F(FileSystemAccessorTest, APageBuildsTheElementsOfThePageAloneAndCountingBuildsNone) {
  ClockAhead();
  for (int i = 0; i < 1000; ++i) WriteFile(App() / "big" / ("song" + std::to_string(i) + ".sav"));
  XpSharedPtr<IZofDBElement> folder = Folder(App() / "big");
  // The counters belong to the class and not to this folder, so only differences from the values
  // read here mean anything.
  const std::uint64_t listings = ZovFSFolder::PageListingsForTesting();
  std::uint64_t made = ZovFSFolder::ElementsMadeForTesting();
  std::int32_t count = 0;
  ASSERT_EQ(XP_S_OK, folder->CountChildren(caps_, &count, &never_));
  EXPECT_EQ(1000, count);
  EXPECT_EQ(made, ZovFSFolder::ElementsMadeForTesting());
  // The starts jump about, so a page cannot rely on the one before it. Each builds its 10 elements
  // and no more, even the one at 500.
  for (const std::int32_t first : {500, 0, 990}) {
    made = ZovFSFolder::ElementsMadeForTesting();
    EXPECT_EQ(10u, Page(*folder, first, 10).size());
    EXPECT_EQ(made + 10, ZovFSFolder::ElementsMadeForTesting()) << first;
  }
  // The count's listing served every page.
  EXPECT_EQ(listings + 1, ZovFSFolder::PageListingsForTesting());
  EXPECT_EQ(1u, accessor_.KeptListingCount());

  accessor_.ReleaseKeptListings();
  EXPECT_EQ(0u, accessor_.KeptListingCount());
  EXPECT_EQ(10u, Page(*folder, 20, 10).size());
  // Once the kept listing is released, the next page has to read the folder again: one listing for
  // the count and one for this page.
  EXPECT_EQ(listings + 2, ZovFSFolder::PageListingsForTesting());

  // A few folders are kept, however many are paged.
  for (int i = 0; i < 6; ++i) {
    WriteFile(App() / ("other" + std::to_string(i)) / "x.sav");
    EXPECT_EQ(1u, Page(*Folder(App() / ("other" + std::to_string(i))), 0, 50).size());
  }
  // Seven folders have been paged by now, big and the six others, and three listings remain.
  EXPECT_EQ(3u, accessor_.KeptListingCount());
  accessor_.ResetHandles(u"console");
  EXPECT_EQ(0u, accessor_.KeptListingCount());
}

TEST_F(FileSystemAccessorTest, AFolderChangedBetweenTwoPagesIsPagedAsTheDiskHoldsIt) {
  ClockAhead();
  const std::filesystem::path folder = App() / "changing";
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // After the rename and after the file became a folder there are still 9 entries, so comparing
  // the number of entries would not reveal a stale listing.
  const Change changes[] = {
      {"added", [&] { WriteFile(folder / "new.sav"); }},
      {"removed", [&] { std::filesystem::remove(folder / "f3.sav"); }},
      {"renamed", [&] { std::filesystem::rename(folder / "f3.sav", folder / "g3.sav"); }},
      {"file became folder",
       [&] {
         std::filesystem::remove(folder / "f3.sav");
         std::filesystem::create_directory(folder / "f3.sav");
       }},
      {"folder removed", [&] { std::filesystem::remove(folder / "sub"); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    std::filesystem::remove_all(folder);
    for (int i = 0; i < 8; ++i) WriteFile(folder / ("f" + std::to_string(i) + ".sav"));
    std::filesystem::create_directory(folder / "sub");
    // Has to come after the folder is filled, because each new entry sets the write time again.
    SetWrittenLongAgo(folder);
    XpSharedPtr<IZofDBElement> element = Folder(folder);
    // Two pages, 4 and 5 entries long. The check after it makes sure a listing is kept at this
    // point; otherwise the change would not put a stale one to the test.
    ASSERT_EQ(9u, Page(*element, 0, 4).size() + Page(*element, 4, 50).size());
    ASSERT_EQ(1u, accessor_.KeptListingCount());
    change.apply();
    const std::vector<std::string> paged = Page(*element, 0, 50);
    EXPECT_EQ(Whole(*element), paged);
    std::int32_t count = 0;
    ASSERT_EQ(XP_S_OK, element->CountChildren(caps_, &count, &never_));
    EXPECT_EQ(static_cast<std::int32_t>(paged.size()), count);
  }
}

TEST_F(FileSystemAccessorTest, AListingOfAFolderChangedWithinTheTimeGrainIsNotKept) {
  // The clock reads the folder's times as a moment ago.
  accessor_.SetClockForTesting([] { return static_cast<std::int64_t>(std::time(nullptr)) - 100; });
  for (int i = 0; i < 5; ++i) WriteFile(App() / "recent" / ("f" + std::to_string(i) + ".sav"));
  XpSharedPtr<IZofDBElement> folder = Folder(App() / "recent");
  EXPECT_EQ(5u, Page(*folder, 0, 50).size());
  EXPECT_EQ(0u, accessor_.KeptListingCount());
  // This may fall within the same clock tick as the writes before it, so the folder's times need
  // not show it. Since no listing was kept, the page has all six files.
  WriteFile(App() / "recent" / "f5.sav");
  EXPECT_EQ(Whole(*folder), Page(*folder, 0, 50));
}

TEST_F(FileSystemAccessorTest, PagesKeepTheFiltersOfTheWholeListingInEveryKindOfFolder) {
  ClockAhead();
  const std::filesystem::path package = home_ / "package";
  WriteFile(package / "a.pkg");
  WriteFile(package / "B.PKG", 3);
  WriteFile(package / "readme.txt");
  std::filesystem::create_directory(package / "inner");
  WriteFile(home_ / "SYSTEM" / "acct" / "backup.bin");
  WriteFile(App() / "mixed" / "in.sav");
  WriteFile(App() / "mixed" / ".dot");
  std::filesystem::create_directory(App() / "mixed" / ".hiddenfolder");
  WriteFile(folder_.Path() / "outside" / "secret");
  std::filesystem::create_directory_symlink(folder_.Path() / "outside", App() / "mixed" / "outfolder");
  std::filesystem::create_symlink(folder_.Path() / "outside" / "secret", App() / "mixed" / "outfile");
  std::filesystem::create_symlink(App() / "mixed" / "in.sav", App() / "mixed" / "infile");
  std::filesystem::create_symlink(folder_.Path() / "nowhere", App() / "mixed" / "dangling");
  // The package folder lies below none of the fixed folders, so a lookup by path would refuse it.
  // Its handle is taken straight from the table and its element is built by hand below.
  const std::uint32_t packageHandle = handles_.GetHandleForPath(XpPath(Text(package), XP_PATH_KIND_DIRECTORY));
  struct Case {
    XpSharedPtr<IZofDBElement> folder;
    // The two numbers may differ: in package, readme.txt is counted but gets no element, so 4 are
    // counted and 3 listed. In mixed only in.sav and infile, the link that stays inside, are left.
    std::int32_t count;
    std::size_t listed;
  };
  const Case cases[] = {
      {ZovFSFolder::CreateShared(accessor_, packageHandle, XpPath(Text(package), XP_PATH_KIND_DIRECTORY), XpDateTime(),
                                 XpDateTime()),
       4, 3},
      {Folder(home_ / "SYSTEM" / "acct"), 1, 1},
      {Folder(App() / "mixed"), 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(XpPathToNative(c.folder->GetFileSystemInfo()->GetPath().GetString()));
    const std::vector<std::string> whole = Whole(*c.folder);
    EXPECT_EQ(c.listed, whole.size());
    EXPECT_EQ(whole, Page(*c.folder, 0, 50));
    // Positions count listed elements, not entries on disk, so an entry that is left out leaves no
    // gap between pages.
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(Slice(whole, i, 1), Page(*c.folder, i, 1));
    std::int32_t count = -1;
    ASSERT_EQ(XP_S_OK, c.folder->CountChildren(caps_, &count, &never_));
    EXPECT_EQ(c.count, count);
  }
}

TEST_F(FileSystemAccessorTest, AKeptListingNeverLeadsOutOfTheFixedFolders) {
  ClockAhead();
  WriteFile(App() / "target" / "inside.sav");
  WriteFile(folder_.Path() / "outside" / "inside.sav");
  WriteFile(App() / "list" / "plain.sav");
  // Inside when listed; what it goes through is switched outside without touching the folder.
  std::filesystem::create_symlink("../target/inside.sav", App() / "list" / "through");
  SetWrittenLongAgo(App() / "list");
  XpSharedPtr<IZofDBElement> list = Folder(App() / "list");
  ASSERT_EQ(2u, Page(*list, 0, 50).size());
  ASSERT_EQ(1u, accessor_.KeptListingCount());
  // Moving target away and putting a link in its place changes the parent folder, not list, so the
  // kept listing still looks current. The link through now reaches the outside file of the same
  // name, so each link has to be checked again when a page is built.
  std::filesystem::rename(App() / "target", App() / "moved");
  std::filesystem::create_directory_symlink(folder_.Path() / "outside", App() / "target");
  const std::vector<std::string> paged = Page(*list, 0, 50);
  ASSERT_EQ(1u, paged.size());
  EXPECT_NE(std::string::npos, paged[0].find("plain.sav"));
  EXPECT_EQ(Whole(*list), paged);
}

TEST_F(FileSystemAccessorTest, NamesThatAreNotUtf8PageAsTheWholeListingDoes) {
  ClockAhead();
  const std::filesystem::path folder = App() / "latin";
  // The bytes E9, E0, FF and FE stand here where UTF-8 does not allow them, so a lossy conversion
  // would change the names or make two of them alike.
  for (const std::string name : {"caf\xE9.sav", "D\xE9j\xE0", "plain.sav", "\xFF\xFE.sav"}) {
    if (name == "D\xE9j\xE0") {
      std::filesystem::create_directories(folder / name);
    } else {
      WriteFile(folder / name);
    }
  }
  XpSharedPtr<IZofDBElement> element = Folder(folder);
  const std::vector<std::string> whole = Whole(*element);
  ASSERT_EQ(4u, whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(Slice(whole, i, 1), Page(*element, i, 1));
  ZofDBElementList children;
  ASSERT_EQ(XP_S_OK, ZovDBEnumerateChildrenRange(*element, caps_, 0, 50, children, &never_, {}));
  for (const auto& child : children) {
    // The path has to survive the way to XpString and back byte for byte, or it would no longer
    // name the file on disk. The lookup by handle below checks the same for the path kept in the
    // table.
    const std::string native = XpPathToNative(child->GetFileSystemInfo()->GetPath().GetString());
    EXPECT_TRUE(std::filesystem::exists(native)) << native;
    XpSharedPtr<IZofDBElement> again;
    ASSERT_EQ(XP_S_OK, accessor_.GetElement(child->GetHandle(), again));
    EXPECT_EQ(native, XpPathToNative(again->GetFileSystemInfo()->GetPath().GetString()));
  }
}

TEST_F(FileSystemAccessorTest, APageRefusesWhatTheWholeListingRefuses) {
  WriteFile(App() / "list" / "a.sav");
  XpSharedPtr<IZofDBElement> list = Folder(App() / "list");
  ZofDBElementList children;
  EXPECT_EQ(XP_E_INVALIDARG, ZovDBEnumerateChildrenRange(*list, caps_, 0, 5, children, nullptr, {}));
  EXPECT_EQ(XP_E_INVALIDARG, ZovDBEnumerateChildrenRange(*list, caps_, -1, 5, children, &never_, {}));
  AbortAfter abort(0);
  EXPECT_EQ(XP_E_ABORT, ZovDBEnumerateChildrenRange(*list, caps_, 0, 5, children, &abort, {}));
  // Neither the refused arguments nor the abort put anything into the list, so a caller does not
  // see part of a page.
  EXPECT_TRUE(children.empty());
  std::filesystem::remove_all(App() / "list");
  // The element outlives its folder, so the page fails on reading the disk instead of coming back
  // empty with success.
  EXPECT_NE(XP_S_OK, ZovDBEnumerateChildrenRange(*list, caps_, 0, 5, children, &never_, {}));
  EXPECT_TRUE(children.empty());
}

}  // namespace
