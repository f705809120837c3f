/*
 * Checks what the accessor's write methods leave in the database. WritesTest adds a root folder
 * "/m", lets a test write through the accessor, and reads the rows back with the sqlite3 tool
 * while the accessor is closed. Tests of long transactions use a ZovDBAccessorImpl of their own,
 * because they must look at the data from inside the open transaction. Their main concern is the
 * stored childCount and referenceCount, which are compared with a recount of the relations and
 * playlist entries. KeptCountsTest also makes the update of those counts fail, to show how a
 * transaction or savepoint ends then.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "DatabaseTestFixture.h"
#include "IZofDBAccessor.h"
#include "TestElements.h"
#include "ZovDBTransaction.h"

namespace {

class WritesTest : public AccessorTest {
 protected:
  // The base class comes first, as it provides the open accessor that adds the root folder. The
  // element classes are registered here because several tests ask the accessor for elements.
  void SetUp() override {
    AccessorTest::SetUp();
    RegisterTestElements();
    root_ = AddRootFolder(u"/m");
  }

  // A parent of 0 stands for the root folder, and null metadata registers a plain file. The
  // default size of 1000 is the one the search for duplicates asks for later. The method returns a
  // value, so it must use EXPECT: a failed ASSERT returns without one and does not compile here.
  std::uint32_t Register(const char16_t* path, std::shared_ptr<ZofMetadataInfo> metadata, std::uint32_t parent = 0,
                         std::int64_t size = 1000) {
    TestContext context(path, size, std::move(metadata));
    std::uint32_t handle = 0;
    EXPECT_EQ(XP_S_OK, accessor_->LinkSourceToParent(parent ? parent : root_, context, &handle));
    return handle;
  }
  // Runs one query through the sqlite3 tool (the accessor is closed first, then reopened).
  std::string Query(const std::string& sql) {
    // Closing ends an open transaction without a commit, so this helper belongs outside
    // transactions. Handles stay usable across it: tests go on using root_ and others after a
    // query.
    accessor_->Close();
    std::string out = Sql(sql);
    bool created;
    EXPECT_EQ(XP_S_OK, accessor_->Open(DbPath(), 1033, &created));
    return out;
  }
  // Runs body on a connection of our own (with its pragmas), the accessor closed meanwhile.
  void WithOwnConnection(const std::function<void(ZovDBAccessorImpl&)>& body) {
    accessor_->Close();
    {
      // The inner block ends this connection before the accessor opens the file again. Handles
      // issued here come from the local table, so they mean nothing to the fixture's accessor, and
      // the fixture's handles mean nothing in body.
      TestConfiguration configuration;
      ZofObjectHandleStocker handles;
      ZovDBAccessorImpl impl(handles, configuration);
      bool created;
      ASSERT_EQ(XP_S_OK, impl.Open(DbPath(), 1033, &created));
      body(impl);
    }
    bool created;
    ASSERT_EQ(XP_S_OK, accessor_->Open(DbPath(), 1033, &created));
  }
  // Runs one statement on a connection of our own.
  void Exec(const char* sql) {
    WithOwnConnection([&](ZovDBAccessorImpl& impl) { impl.ExecuteSql(sql); });
  }
  // Handles are not stored in the database, so SQL text needs the object id behind the handle.
  std::string Id(std::uint32_t handle) { return std::to_string(IdOf(handle)); }
  // Registrations, deletes and rollbacks in long transactions, with the counts checked throughout.
  void LongTransactions(ZovDBAccessorImpl& impl);

  std::uint32_t root_ = 0;
};

}  // namespace

TEST_F(WritesTest, ArgumentAndConstraintFailuresWriteNothingAndGiveD004) {
  // Starts with a value of its own, so the check below shows that a failed call overwrites it with
  // the invalid handle.
  std::uint32_t handle = 7;
  // The first three calls each break one rule: a folder needs a directory path, a folder needs a
  // valid date, and a single object needs a file path.
  EXPECT_EQ(DbInvalidArgument, accessor_->AddFolder(u"x", Key("x"), Key("x"), XpPath(u"/f.txt", 0), Date(), &handle));
  EXPECT_EQ(0xFFFFFFFFu, handle);
  EXPECT_EQ(DbInvalidArgument, accessor_->AddFolder(u"x", Key("x"), Key("x"), XpPath(u"/d", 1), XpDateTime(), &handle));
  EXPECT_EQ(DbInvalidArgument, accessor_->AddObject(XpPath(u"/d", 1), &handle));
  EXPECT_EQ(DbInvalidArgument, accessor_->AddObject(XpPath(u"/", 0), &handle));  // nothing left of the path
  EXPECT_EQ("1\n", Query("SELECT count(*) FROM objects"));                       // the root folder only

  // Constraint violations: rows written before the failure go with the caller's rollback.
  std::uint32_t file;
  EXPECT_EQ(XP_S_OK, accessor_->AddObject(XpPath(u"/m/a.txt", 0), &file));
  ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
  EXPECT_EQ(DbInvalidArgument, accessor_->AddObject(XpPath(u"/m/a.txt", 0), &handle));  // duplicate path
  // Registering content, a license or a save-data file never takes another object's path.
  TestContext song(u"/m/a.txt", 5, Song("a", nullptr, nullptr));
  EXPECT_EQ(DbInvalidArgument, accessor_->RegisterContent(root_, song, &handle));
  EXPECT_EQ(DbInvalidArgument,
            accessor_->AddLicense(root_, file, XpPath(u"/m/a.txt", 0), 5, Date(), Date(), u"acc", &handle));
  EXPECT_EQ(DbInvalidArgument,
            accessor_->AddObjectReplacingSource(root_, XpPath(u"/m/a.txt", 0), 5, Date(), Date(), &handle));
  TestContext plain(u"/m/b.txt", 5);
  EXPECT_EQ(DbInvalidArgument, accessor_->RegisterContent(12345, plain, &handle));  // unknown parent: foreign key
  ASSERT_EQ(XP_S_OK, accessor_->RollbackTransaction());
  EXPECT_EQ(Id(file) + "|268435456\n", Query("SELECT objectID, objectType FROM v_sources WHERE path = '/m/a.txt'"));
  EXPECT_EQ("2\n", Query("SELECT count(*) FROM objects"));
}

TEST_F(WritesTest, FoldersStartWithChildCountOneAndDeleteTheirSubtree) {
  const std::uint32_t sub = AddSubFolder(root_, u"/m/sub/");
  const std::uint32_t song = Register(u"/m/sub/s.mp3", Song("s", "artist", "album"), sub);
  // The child count is 2 because a folder starts at 1 and the song adds one. The reference count
  // is 1 for the relation to the root folder.
  EXPECT_EQ("536870912|2|1\n",
            Query("SELECT objectType, childCount, referenceCount FROM objects WHERE objectID = " + Id(sub)));
  // The closing slash given above is not stored. The date is stored as a number of days with the
  // time as its fraction; 8 decimal places are about a millisecond, so rounding hides the noise of
  // the floating point value without hiding a wrong second.
  EXPECT_EQ("/m/sub|2456911.02425926\n",
            Query("SELECT path, round(dateLastModified, 8) FROM sources WHERE objectID = " + Id(sub)));
  EXPECT_EQ(XP_S_OK, accessor_->DeleteObject(root_));
  // Zero counts more than the folders and the song: the artist and the album made for the song
  // must be gone as well.
  EXPECT_EQ("0\n", Query("SELECT count(*) FROM objects"));
  std::uint32_t flags;
  EXPECT_EQ(DbObjectNotFound, accessor_->GetFlags(song, &flags));
}

TEST_F(WritesTest, MusicGroupsAreSharedByKeyAndGoWithTheirLastTrack) {
  const std::uint32_t one = Register(u"/m/1.mp3", Song("one", "Artist", "Album", "Rock"));
  auto variant = Song("two", "Artist", "Album", "Rock");
  // Only the display text changes; the sort key made by Song stays. The tracks share one artist
  // because grouping goes by the key and not by the text.
  variant->artist = XpString(u"ARTIST");  // another text with the same sort key
  const std::uint32_t two = Register(u"/m/2.mp3", variant);
  // The three numbers are the object types of artists, albums and genres, in that order. Two
  // tracks by one artist, on one album and in one genre, must give one object of each.
  EXPECT_EQ("1|1|1\n", Query("SELECT (SELECT count(*) FROM objects WHERE objectType = 1073742085), (SELECT count(*) "
                             "FROM objects WHERE objectType = 1073742082), (SELECT count(*) FROM objects WHERE "
                             "objectType = 1073742091)"));
  // Same title without any artist is another album.
  Register(u"/m/3.mp3", Song("three", nullptr, "Album"));
  EXPECT_EQ("2\n", Query("SELECT count(*) FROM objects WHERE objectType = 1073742082"));

  // Changing a track's genre removes the old genre once it has no member left.
  TestContext jazz(u"/m/2.mp3", 1000, Song("two", "Artist", "Album", "Jazz"));
  // After this update the old genre still has the first track. The update of that track below
  // takes its last member, and then Jazz alone is left.
  EXPECT_EQ(XP_S_OK, accessor_->UpdateContent(two, jazz));
  TestContext jazzToo(u"/m/1.mp3", 1000, Song("one", "Artist", "Album", "Jazz"));
  EXPECT_EQ(XP_S_OK, accessor_->UpdateContent(one, jazzToo));
  EXPECT_EQ("Jazz\n", Query("SELECT title FROM objects WHERE objectType = 1073742091"));

  EXPECT_EQ(XP_S_OK, accessor_->DeleteObject(one));
  EXPECT_EQ(XP_S_OK, accessor_->DeleteObject(two));
  // No artist is left, since the third track has none. Its album stays, because that track was not
  // deleted.
  EXPECT_EQ("0|1\n", Query("SELECT (SELECT count(*) FROM objects WHERE objectType = 1073742085), (SELECT count(*) "
                           "FROM objects WHERE objectType = 1073742082)"));
}

TEST_F(WritesTest, LinkingTheSameFileTwiceKeepsOneObjectAndOneRelationPerParent) {
  const std::uint32_t other = AddRootFolder(u"/n");
  const std::uint32_t first = Register(u"/m/s.mp3", Song("s", "a", "b"));
  EXPECT_EQ(first, Register(u"/m/s.mp3", Song("s", "a", "b")));
  // The third registration names another parent, so it adds a relation but no object. The three
  // calls end with one song, one music row and two relations, where the repeated call under the
  // first parent added nothing.
  EXPECT_EQ(first, Register(u"/m/s.mp3", Song("s", "a", "b"), other));
  EXPECT_EQ("1|1|2\n", Query("SELECT (SELECT count(*) FROM objects WHERE objectType = 268435712), (SELECT count(*) "
                             "FROM music), (SELECT count(*) FROM objectRelations WHERE childObjectID = " +
                             Id(first) + " AND parentObjectID IN (" + Id(root_) + ", " + Id(other) + "))"));
}

TEST_F(WritesTest, DeletedPlaylistEntriesComeBackAsPlainFilesCountedByTheirEntries) {
  const std::uint32_t sub = AddSubFolder(root_, u"/m/sub");
  const std::uint32_t song = Register(u"/m/sub/s.mp3", Song("s", nullptr, nullptr), sub);
  const std::uint32_t list = Register(u"/n/l.m3u", nullptr, AddRootFolder(u"/n"));
  ASSERT_EQ(XP_S_OK, accessor_->SetPlaylistEntries(list, {song, song}));
  // One relation to the folder and two playlist entries for the same song make 3.
  EXPECT_EQ("3\n", Query("SELECT referenceCount FROM objects WHERE objectID = " + Id(song)));

  for (int round = 0; round < 2; ++round) {  // the bracket runs again; the restored file has no parent
    // The first round deletes the song's folder. The song comes back as a plain file titled by its
    // file name, with a count of 2 for its entries alone. The second round deletes the root
    // folder, which the restored file no longer belongs to, so the same row must be found again.
    ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(round == 0 ? sub : root_)) << "round " << round;
    EXPECT_EQ("268435456|s.mp3|2|/m/sub/s.mp3\n",
              Query("SELECT objectType, title, referenceCount, path FROM v_sources WHERE objectID = " + Id(song)))
        << "round " << round;
  }
  // Entries that name a restored file keep it until the last one goes.
  Exec("DELETE FROM playlistEntries WHERE rowid = (SELECT min(rowid) FROM playlistEntries)");
  EXPECT_EQ("1|1\n", Query("SELECT count(*), referenceCount FROM objects WHERE objectID = " + Id(song)));
  Exec("DELETE FROM playlistEntries");
  EXPECT_EQ("0\n", Query("SELECT count(*) FROM objects WHERE objectID = " + Id(song)));
}

TEST_F(WritesTest, RecursiveFlagsReachEveryDescendant) {
  const std::uint32_t a = AddSubFolder(root_, u"/m/a");
  const std::uint32_t b = AddSubFolder(a, u"/m/a/b");
  const std::uint32_t file = Register(u"/m/a/b/f.txt", nullptr, b);
  ASSERT_EQ(XP_S_OK, accessor_->SetFlags(a, 1));  // a middle node already holds the bit
  // The folder a already has bit 1 from the line above. If the walk stopped at nodes that hold one
  // of the bits, b and the file below it would be left out.
  ASSERT_EQ(XP_S_OK, accessor_->SetFlagsRecursive(root_, 1 | 2));
  struct Case {
    std::uint32_t handle;
    std::uint32_t flags;
  } set[] = {{root_, 3}, {a, 3}, {b, 3}, {file, 3}};
  for (size_t i = 0; i < std::size(set); ++i) {
    std::uint32_t flags = 0;
    ASSERT_EQ(XP_S_OK, accessor_->GetFlags(set[i].handle, &flags)) << "case " << i;
    EXPECT_EQ(set[i].flags, flags) << "case " << i;
  }
  ASSERT_EQ(XP_S_OK, accessor_->ClearFlagsRecursive(a, 1));
  ASSERT_EQ(XP_S_OK, accessor_->ClearFlags(root_, 2));
  ASSERT_EQ(XP_S_OK, accessor_->SetFlags(root_, 4));
  // From 3 everywhere, clearing bit 1 below and including a leaves 2 for a, b and the file. The
  // root loses bit 2 and gains bit 4, so 3 becomes 1 and then 5. The two plain calls on the root
  // must not reach its children.
  const std::uint32_t expected[] = {5, 2, 2, 2};
  for (size_t i = 0; i < std::size(set); ++i) {
    std::uint32_t flags = 0;
    ASSERT_EQ(XP_S_OK, accessor_->GetFlags(set[i].handle, &flags)) << "case " << i;
    EXPECT_EQ(expected[i], flags) << "case " << i;
  }
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObjectsByFlags(2));
  std::int32_t count = -1;
  ASSERT_EQ(XP_S_OK, accessor_->CountObjectsByType(ZovDBTypeFolder, &count));
  // The root has the flags 5, which do not contain bit 2, so it alone survives. The two subfolders
  // and the file held that bit.
  EXPECT_EQ(1, count);
}

TEST_F(WritesTest, ChildrenWithFlagsAreTheDirectChildrenCarryingAnyOfTheBits) {
  const std::uint32_t a = AddSubFolder(root_, u"/m/a");
  const std::uint32_t x = Register(u"/m/a/x.txt", nullptr, a);
  const std::uint32_t y = Register(u"/m/a/y.txt", nullptr, a);
  const std::uint32_t z = Register(u"/m/a/z.txt", nullptr, a);
  const std::uint32_t b = AddSubFolder(a, u"/m/a/b");
  const std::uint32_t deeper = Register(u"/m/a/b/d.txt", nullptr, b);
  // The file in the deeper folder is marked too, to show that a question about a does not reach
  // it. It is found when its own folder is asked.
  for (const std::uint32_t marked : {x, z, deeper}) ASSERT_EQ(XP_S_OK, accessor_->SetFlags(marked, 4));
  ASSERT_EQ(XP_S_OK, accessor_->SetFlags(y, 1));
  const struct Case {
    std::uint32_t parent;
    std::uint32_t bits;
    std::vector<std::uint32_t> children;
  } cases[] = {{a, 4, {x, z}}, {a, 1 | 4, {x, y, z}}, {a, 2, {}}, {b, 4, {deeper}}, {root_, 4, {}}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Filled with a value that is no expected answer, so the comparison shows that the call
    // replaces the list and does not add to it, also when nothing is found.
    std::vector<std::uint32_t> children{99};
    ASSERT_EQ(XP_S_OK, accessor_->GetChildrenWithFlags(cases[i].parent, cases[i].bits, children)) << "case " << i;
    EXPECT_EQ(cases[i].children, children) << "case " << i;
  }
  std::vector<std::uint32_t> children;
  EXPECT_EQ(DbInvalidArgument, accessor_->GetChildrenWithFlags(0xFFFFFFFF, 4, children));
}

// The rows a folder's sync compares with the disk: each direct child with a path, as stored.
TEST_F(WritesTest, ChildSourcesAreTheDirectChildrenWithTheirStoredRows) {
  const std::uint32_t a = AddSubFolder(root_, u"/m/a");
  const std::uint32_t x = Register(u"/m/a/x.txt", nullptr, a, 1234);
  const std::uint32_t b = AddSubFolder(a, u"/m/a/b");
  Register(u"/m/a/b/deeper.txt", nullptr, b);
  ASSERT_EQ(XP_S_OK, accessor_->SetFlags(x, 4));
  std::vector<ZofDBChildSource> children;
  const auto collect = [&](const ZofDBChildSource& child) { children.push_back(child); };
  ASSERT_EQ(XP_S_OK, accessor_->GetChildSources(a, collect, nullptr));
  // The file and the subfolder of a. The file inside that subfolder belongs to another parent and
  // must not be listed.
  ASSERT_EQ(2u, children.size());
  EXPECT_EQ(x, children[0].handle);
  EXPECT_TRUE(children[0].path.GetString().Equals(u"/m/a/x.txt"));
  EXPECT_EQ(XP_PATH_KIND_FILE, children[0].path.GetKind());
  EXPECT_EQ(1234, children[0].size);
  EXPECT_EQ(4u, children[0].flags);
  EXPECT_TRUE(children[0].dateLastModified.IsValid());
  EXPECT_EQ(b, children[1].handle);
  EXPECT_EQ(static_cast<std::uint32_t>(ZovDBTypeFolder), children[1].objectType);
  EXPECT_EQ(XP_PATH_KIND_DIRECTORY, children[1].path.GetKind());
  EXPECT_EQ(DbInvalidArgument, accessor_->GetChildSources(0xFFFFFFFF, collect, nullptr));
}

// A console's request stops the read of a large folder's rows within a few hundred of them.
TEST_F(WritesTest, ChildSourcesStopWhenTheAborterSays) {
  class StopAt : public IZofAborter {
   public:
    // Says yes at the first question. Together with the count of 1 checked below, this shows that
    // the read stops at once and does not ask again.
    bool IsAborted() override { return ++asked > 0; }
    int asked = 0;
  } stop;
  const std::uint32_t a = AddSubFolder(root_, u"/m/a");
  {
    // One transaction around the 1000 registrations saves a commit for each of them. It has to be
    // committed before the rows are read below.
    ZovDBTransaction transaction(*accessor_);
    for (int i = 0; i < 1000; ++i) Register(XpString::Formatted(u"/m/a/%04d.txt", i).GetBuffer(), nullptr, a);
    ASSERT_EQ(XP_S_OK, transaction.Commit());
  }
  std::size_t rows = 0;
  const auto count = [&](const ZofDBChildSource&) { ++rows; };
  EXPECT_EQ(XP_E_ABORT, accessor_->GetChildSources(a, count, &stop));
  EXPECT_EQ(1, stop.asked);
  // The read may deliver some rows before it first asks, but the limit of 300 out of 1000 shows
  // that it asks while reading and not at the end.
  EXPECT_LT(rows, 300u);
  rows = 0;
  ASSERT_EQ(XP_S_OK, accessor_->GetChildSources(a, count, nullptr));
  EXPECT_EQ(1000u, rows);
}

TEST_F(WritesTest, UnknownAndInvalidHandlesAreReported) {
  std::uint32_t flags;
  // The calls run while this array is built, in the order of the list, and the loop afterwards
  // only compares. Setting flags on an unknown object is no error, unlike reading or deleting it.
  struct Case {
    XpResult result;
    XpResult expected;
  } cases[] = {
      {accessor_->DeleteObject(0xFFFFFFFF), DbInvalidArgument},
      {accessor_->DeleteObject(99999), DbObjectNotFound},
      {accessor_->GetFlags(0xFFFFFFFF, &flags), DbInvalidArgument},
      {accessor_->GetFlags(99999, &flags), DbObjectNotFound},
      {accessor_->SetFlags(99999, 1), XP_S_OK},
      {accessor_->SetDateLastModified(root_, XpDateTime()), DbInvalidArgument},
      {accessor_->SetDateLastModified(root_, Date(20)), XP_S_OK},
      {accessor_->DeleteObjectByPath(XpPath(u"", 0)), XP_E_INVALIDARG},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].expected, cases[i].result) << "case " << i;
}

TEST_F(WritesTest, ThumbnailsReplaceEachOtherAndVideosKeepTheirClosedCaption) {
  auto video = std::make_shared<ZofMetadataInfoVideo>();
  video->title = XpString(u"v");
  video->width = 640;
  TestContext first(u"/m/v.mp4", 1000, video);
  first.SetThumbnail(10, 160);
  std::uint32_t handle;
  ASSERT_EQ(XP_S_OK, accessor_->RegisterContent(root_, first, &handle));
  std::uint32_t caption;
  ASSERT_EQ(XP_S_OK, accessor_->SetClosedCaption(root_, handle, XpPath(u"/m/v.m4t", 0), 10, Date(), Date(), &caption));

  // The metadata object is shared with the first context and is changed after that context has
  // been stored, so the update below brings a new width for the same video.
  video->width = 1280;
  TestContext second(u"/m/v.mp4", 1000, video);
  second.SetThumbnail(20, 320);
  ASSERT_EQ(XP_S_OK, accessor_->UpdateContent(handle, second));
  // The width is the new one while the caption's id is still there. The context for the update
  // carries no caption, so writing the row anew from it would lose the link.
  EXPECT_EQ("1280|" + Id(caption) + "\n", Query("SELECT width, closedCaptionID FROM videos"));
  EXPECT_EQ("1\n", Query("SELECT count(*) FROM thumbnailImages"));
  XpSharedPtr<IZofDBThumbnailInfo> thumbnail;
  TestCaps caps;
  ASSERT_EQ(XP_S_OK, accessor_->GetThumbnailInfo(u"", handle, caps, thumbnail));
  // The second thumbnail was set with offset 20 and width 320; the first had 10 and 160. One
  // stored row with these values means that it was replaced and not joined by another.
  EXPECT_EQ(20, thumbnail->GetOffset());
  EXPECT_EQ(320, thumbnail->GetWidth());
  EXPECT_EQ(u"/t/thumbs.bin", thumbnail->GetPath().GetString());
  EXPECT_EQ(DbObjectNotFound, accessor_->GetThumbnailInfo(u"", root_, caps, thumbnail));
}

TEST_F(WritesTest, LicensesReplaceEachOtherAndListEachVideoOnce) {
  auto video = std::make_shared<ZofMetadataInfoVideo>();
  video->title = XpString(u"v");
  const std::uint32_t handle = Register(u"/m/v.mp4", video);
  std::uint32_t first, second;
  ASSERT_EQ(XP_S_OK, accessor_->AddLicense(root_, handle, XpPath(u"/m/a.lic", 0), 5, Date(), Date(), u"acc", &first));
  ASSERT_EQ(XP_S_OK, accessor_->AddLicense(root_, handle, XpPath(u"/m/b.lic", 0), 5, Date(), Date(), u"acc", &second));
  std::uint32_t refused;
  EXPECT_EQ(DbInvalidArgument,
            accessor_->AddLicense(root_, handle, XpPath(u"/m/c.lic", 0), 5, Date(), Date(), u"", &refused));
  // A license over another object's file is refused whole: no license object is left behind and
  // the old license stays.
  EXPECT_EQ(DbInvalidArgument,
            accessor_->AddLicense(root_, handle, XpPath(u"/m/v.mp4", 0), 5, Date(), Date(), u"acc", &refused));
  EXPECT_EQ(Id(second) + "|/m/b.lic\n", Query("SELECT objectID, path FROM licenses JOIN sources USING (objectID)"));
  // A rescan stores the same file again: it replaces the old license.
  std::uint32_t again;
  ASSERT_EQ(XP_S_OK, accessor_->AddLicense(root_, handle, XpPath(u"/m/b.lic", 0), 7, Date(), Date(), u"acc", &again));
  // The same file again gives a new object rather than an update of the old one, so callers must
  // go on with the new handle. The new size of 7 is checked below.
  EXPECT_NE(second, again);
  second = again;
  EXPECT_EQ(Id(second) + "|7\n", Query("SELECT objectID, size FROM licenses JOIN sources USING (objectID)"));
  EXPECT_EQ("1\n", Query("SELECT count(*) FROM objects WHERE objectType = 268451840"));
  EXPECT_EQ("1\n", Query("SELECT count(*) FROM objects WHERE objectType = 1073774592"));
  // The temporary view of videos names the license's account once per video.
  accessor_->Close();
  bool created;
  TestConfiguration configuration;
  ZofObjectHandleStocker handles;
  ZovDBAccessorImpl impl(handles, configuration);
  ASSERT_EQ(XP_S_OK, impl.Open(DbPath(), 1033, &created));
  // A temporary view exists only on the connection that created it, so the sqlite3 tool cannot
  // read it. This is why the test opens a connection of its own here.
  ZovDBRowCursor rows = impl.ExecuteSql("SELECT account, licenseID FROM tv_videos");
  ASSERT_FALSE(rows.IsEnd());
  EXPECT_EQ(u"acc", ZovDBReadTextColumn(rows, 0));
  // The handle comes from the fixture's table and not from the local one, so the two sides are
  // compared by object id.
  EXPECT_EQ(IdOf(second), rows.ColumnInt64(1));
  EXPECT_FALSE(rows.Step());
}

TEST_F(WritesTest, SaveDataWithoutAnAccountIsListed) {
  auto save = std::make_shared<ZofMetadataInfoSaveData>();
  save->title = XpString(u"game");
  save->dirName = XpString(u"DIR0001");
  TestContext context(u"/m/save1", -1, save);
  std::uint32_t handle;
  ASSERT_EQ(XP_S_OK, accessor_->AddSaveData(root_, context, &handle));
  // A copy, so that giving the second save data an account does not change the first one.
  auto owned = std::make_shared<ZofMetadataInfoSaveData>(*save);
  owned->account = XpString(u"acc");
  TestContext second(u"/m/save2", -1, owned);
  ASSERT_EQ(XP_S_OK, accessor_->AddSaveData(root_, second, &handle));
  ASSERT_EQ(XP_S_OK, accessor_->AddSaveData(root_, second, &handle));  // registered again: replaced
  // The first row has no account and prints an empty field after the bar, but it is still listed.
  // The second save data was registered twice and appears once.
  EXPECT_EQ("/m/save1|\n/m/save2|acc\n", Query("SELECT path, account FROM v_saveData ORDER BY path"));
  TestContext notSave(u"/m/save3", -1, Song("s", nullptr, nullptr));
  EXPECT_EQ(DbInvalidArgument, accessor_->AddSaveData(root_, notSave, &handle));
}

TEST_F(WritesTest, FileContentAtAnIndexIsUpdatedInPlace) {
  auto list = std::make_shared<ZofMetadataInfoPlaylist>();
  list->title = XpString(u"first");
  TestContext context(u"/m/lib.xml", 10, list);
  std::uint32_t a, b, c;
  ASSERT_EQ(XP_S_OK, accessor_->RegisterFileContentAtIndex(root_, 3, context, &a));
  // The context shares this metadata object, so the new title reaches the next call. Index 3 under
  // the same parent finds the first object and updates it, while the call without an index makes a
  // separate object.
  list->title = XpString(u"renamed");
  ASSERT_EQ(XP_S_OK, accessor_->RegisterFileContentAtIndex(root_, 3, context, &b));
  ASSERT_EQ(XP_S_OK, accessor_->RegisterFileContent(root_, context, &c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ("renamed|1\n", Query("SELECT title, childCount FROM objects WHERE objectID = " + Id(a)));
}

TEST_F(WritesTest, LookupsCountsAndDuplicates) {
  const char16_t* files[] = {u"/m/song_1.mp3", u"/m/x/song_1 (3).mp3", u"/m/song_10.mp3", u"/m/songX1.mp3",
                             u"/m/song_1.wav", u"/m/a\\b.mp3",         u"/m/clip.m_v",    u"/m/clip.mxv"};
  std::vector<std::uint32_t> handles;
  for (const char16_t* path : files) handles.push_back(Register(path, nullptr));
  XpSharedPtr<IZofDBObjectCollection> found;
  // The numbers are positions in the list of files. The first name finds itself, its numbered copy
  // and "song_10.mp3", but not "songX1.mp3", because the underscore is taken as text. The wav file
  // is left out by its extension. A name with "(2)" finds the copy with "(3)" but not the name
  // without a number.
  struct Case {
    const char16_t* path;
    std::vector<size_t> matches;
  } cases[] = {
      {u"/d/song_1.mp3", {0, 1, 2}},
      {u"/d/song_1 (2).mp3", {1}},
      {u"/d/a\\b.mp3", {5}},
      {u"/d/clip.m_v", {6}},  // wildcards of the extension are escaped too
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(XP_S_OK, accessor_->FindDuplicates(1000, XpPath(cases[i].path, 0), found)) << "case " << i;
    std::vector<std::uint32_t> expected;
    for (size_t m : cases[i].matches) expected.push_back(handles[m]);
    EXPECT_EQ(expected, found->GetHandles()) << "case " << i;
  }
  // All files were registered with a size of 1000. With 999 the same name finds nothing, so the
  // size must match as well.
  EXPECT_EQ(DbObjectNotFound, accessor_->FindDuplicates(999, XpPath(u"/d/song_1.mp3", 0), found));

  XpSharedPtr<IZofDBElement> element;
  EXPECT_EQ(XP_S_OK, accessor_->GetElementByPath(u"/m/song_10.mp3", element));
  EXPECT_EQ(handles[2], element->GetHandle());
  EXPECT_EQ(DbObjectNotFound, accessor_->GetElementByPath(u"/m/none.mp3", element));
  EXPECT_EQ(DbInvalidArgument, accessor_->GetElementByPath(u"/", element));
  // This pattern fits three files, the two mp3 files and the wav file whose names start with
  // "song_1", and more than one match is an error. The pattern below fits one file and succeeds.
  EXPECT_EQ(DbPathQueryFailed, accessor_->GetElementByPathPattern(u"/m/song_1%", element));
  EXPECT_EQ(XP_S_OK, accessor_->GetElementByPathPattern(u"%.wav", element));
  // An escaped name matches only itself.
  ASSERT_EQ(XP_S_OK, accessor_->GetElementByPathPattern(XpString(u"%/") + ZovDBEscapeLike(u"song_1.mp3"), element));
  EXPECT_EQ(handles[0], element->GetHandle());
  EXPECT_EQ(DbInvalidArgument, accessor_->GetElement(5, element));
  EXPECT_EQ(DbInvalidArgument, accessor_->GetElement(99999, element));
  EXPECT_EQ(XP_S_OK, accessor_->GetSearchView(300, XpSharedPtr<IZofDBSearchInformation>(), element));

  // A suffix is text: its wildcards match only themselves.
  struct SuffixCase {
    const char16_t* suffix;
    // Five paths end in ".mp3", among them the one with a backslash. "_1.mp3" finds "song_1.mp3"
    // and not "songX1.mp3", and "%" finds nothing because no path ends in a percent sign.
    std::int32_t count;
  } suffixes[] = {{u".mp3", 5}, {u"_1.mp3", 1}, {u"\\b.mp3", 1}, {u"%", 0}, {u".m_v", 1}};
  std::int32_t count = 0;
  for (size_t i = 0; i < std::size(suffixes); ++i) {
    EXPECT_EQ(XP_S_OK, accessor_->CountSourcesByPathSuffix(suffixes[i].suffix, &count)) << "case " << i;
    EXPECT_EQ(suffixes[i].count, count) << "case " << i;
  }
  const std::uint32_t song = Register(u"/m/s.mp3", Song("s", nullptr, nullptr));
  const std::uint32_t m3u = Register(u"/m/l.m3u", nullptr);
  std::uint32_t list;
  auto playlist = std::make_shared<ZofMetadataInfoPlaylist>();
  TestContext holder(u"/m/l.m3u", 10, playlist);
  ASSERT_EQ(XP_S_OK, accessor_->RegisterFileContent(root_, holder, &list));
  ASSERT_EQ(XP_S_OK, accessor_->SetPlaylistEntries(list, {song, handles[0]}));
  EXPECT_EQ(XP_S_OK, accessor_->CountPlaylists(&count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(XP_S_OK, accessor_->CountPlaylistFolders(&count));
  EXPECT_EQ(1, count);
  (void)m3u;

  ZofDBElementList roots;
  EXPECT_EQ(XP_S_OK, accessor_->GetRootFolders(roots));
  ASSERT_EQ(1u, roots.size());
  EXPECT_EQ(root_, roots[0]->GetHandle());
}

TEST_F(WritesTest, ObjectCollectionsListEachFileOnceAndReportGaps) {
  const std::uint32_t sub = AddSubFolder(root_, u"/m/sub");
  const std::uint32_t a = Register(u"/m/sub/a.mp3", nullptr, sub, 100);
  const std::uint32_t b = Register(u"/m/b.mp3", nullptr, root_, 20);
  TestCaps caps;
  XpSharedPtr<IZofDBObjectCollection> collection;
  // The file a is named itself and also lies below the root folder, yet it appears once. The total
  // size is 100 + 20, so it is not counted twice either.
  ASSERT_EQ(XP_S_OK, accessor_->BuildObjectCollection({root_, a}, caps, collection, nullptr));
  EXPECT_EQ((std::vector<std::uint32_t>{a, b}), collection->GetHandles());
  EXPECT_EQ(120, collection->GetTotalSize());

  // The unknown handle is reported, but the collection is still filled with what was found. A
  // caller may use it after this result, unlike after the abort below.
  ASSERT_EQ(DbCollectionIncomplete, accessor_->BuildObjectCollection({99999, b}, caps, collection, nullptr));
  EXPECT_EQ((std::vector<std::uint32_t>{b}), collection->GetHandles());

  struct StopAfter : IZofAborter {
    explicit StopAfter(int n) : left(n) {}
    int left;
    // With 2 it says no twice, as the counter goes from 2 to 1 to 0, and yes at the third
    // question. The walk is then already under way.
    bool IsAborted() override { return left-- <= 0; }
  } stop(2);
  XpSharedPtr<IZofDBObjectCollection> none;
  EXPECT_EQ(XP_E_ABORT, accessor_->BuildObjectCollection({root_}, caps, none, &stop));
  EXPECT_FALSE(none);
}

TEST_F(WritesTest, ObjectIdsBeyond32BitsWorkEverywhere) {
  // The next object gets an id above 5000000000, which does not fit into 32 bits. Handles remain
  // 32 bits wide, so code that mixes up the two or cuts an id short fails in this test.
  Exec("UPDATE sqlite_sequence SET seq = 5000000000 WHERE name = 'objects'");
  const std::uint32_t sub = AddSubFolder(root_, u"/m/big");
  const std::uint32_t song = Register(u"/m/big/s.mp3", Song("s", "a", "b"), sub);
  EXPECT_EQ(song, Register(u"/m/big/s.mp3", Song("s", "a", "b"), sub));  // found again by its path
  EXPECT_GT(IdOf(song), 5000000000LL);
  XpSharedPtr<IZofDBElement> element;
  ASSERT_EQ(XP_S_OK, accessor_->GetElementByPath(u"/m/big/s.mp3", element));
  EXPECT_EQ(song, element->GetHandle());
  TestCaps caps;
  XpSharedPtr<IZofDBObjectCollection> collection;
  ASSERT_EQ(XP_S_OK, accessor_->BuildObjectCollection({sub}, caps, collection, nullptr));
  EXPECT_EQ((std::vector<std::uint32_t>{song}), collection->GetHandles());
  ASSERT_EQ(XP_S_OK, accessor_->SetFlagsRecursive(sub, 8));
  std::uint32_t flags = 0;
  ASSERT_EQ(XP_S_OK, accessor_->GetFlags(song, &flags));
  EXPECT_EQ(8u, flags);
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(sub));
  // Everything added after the change above has such a large id, so zero covers the folder, the
  // song, and its artist and album.
  EXPECT_EQ("0\n", Query("SELECT count(*) FROM objects WHERE objectID > 5000000000"));
}

// Objects whose counts differ from a recount of their relations and playlist entries (a folder
// starts with one child of its own).
constexpr const char* kMiscounted =
    "SELECT count(*) FROM objects o WHERE childCount != (objectType = 536870912) + (SELECT count(*) FROM "
    "objectRelations WHERE parentObjectID = o.objectID) OR referenceCount != (SELECT count(*) FROM objectRelations "
    "WHERE childObjectID = o.objectID) + (SELECT count(*) FROM playlistEntries WHERE childObjectID = o.objectID)";

// A long transaction of registrations has its counts right for every read, delete, savepoint
// rollback, commit and rollback inside it, and stores them right.
TEST_F(WritesTest, CountsOfALongTransactionEqualARecountThroughoutIt) {
  WithOwnConnection([&](ZovDBAccessorImpl& impl) { LongTransactions(impl); });
  // Read by the sqlite3 tool from the file, which shows the counts that were stored. Inside the
  // transactions the same query runs on the writing connection.
  EXPECT_EQ("0\n", Sql(kMiscounted));
  EXPECT_EQ("4\n", Sql("SELECT count(*) FROM objects WHERE objectType = 1073742085"));  // A0-A2, New
}

// Runs three transactions on one connection: the first is committed, the second rolled back, the
// third deletes a whole folder before its commit. Between the steps it recounts on the same
// connection, which sees rows not yet committed, so a wrong count shows up near the step that
// caused it.
void WritesTest::LongTransactions(ZovDBAccessorImpl& impl) {
  auto miscounted = [&] { return impl.ExecuteSql(kMiscounted).ColumnInt(0); };
  auto count = [&](const std::string& sql) { return impl.ExecuteSql(sql.c_str()).ColumnInt(0); };
  auto folder = [&](std::uint32_t parent, const char16_t* path) {
    std::uint32_t handle = 0;
    const XpResult result = impl.AddObjectUnderParent(parent, XpPathGetFileName(path), Key("f"), Key("f"),
                                                      XpPath(path, XP_PATH_KIND_DIRECTORY), Date(), &handle);
    // A refused folder gives 0, which is checked further down for a path that is already taken.
    return result == XP_S_OK ? handle : 0;
  };
  auto song = [&](std::uint32_t parent, const std::string& name, const char* artist, const char* album) {
    // The path does not depend on the parent, so each name must be used once. The genre follows
    // the length of the name: "s7" has two letters and is Jazz, "s10" has three and is Rock.
    TestContext context(XpStringFromUtf8StdString("/p/" + name + ".mp3"), 10,
                        Song(name.c_str(), artist, album, name.size() % 2 ? "Rock" : "Jazz"));
    std::uint32_t handle = 0;
    EXPECT_EQ(XP_S_OK, impl.LinkSourceToParent(parent, context, &handle)) << name;
    return handle;
  };
  const char* artists[] = {"A0", "A1", "A2"};
  std::uint32_t root = 0;
  ASSERT_EQ(XP_S_OK, impl.AddFolder(u"p", Key("p"), Key("p"), XpPath(u"/p", XP_PATH_KIND_DIRECTORY), Date(), &root));

  ASSERT_EQ(XP_S_OK, impl.BeginTransaction());
  const std::uint32_t one = folder(root, u"/p/one");
  const std::uint32_t two = folder(root, u"/p/two");
  // Odd numbers go to the first folder and even ones to the second, 20 songs each. The artist
  // repeats after three songs and the album title after four, so the groups are shared across both
  // folders.
  for (int i = 0; i < 40; ++i) song(i % 2 ? one : two, "s" + std::to_string(i), artists[i % 3], i % 4 ? "B" : "C");
  EXPECT_EQ(0, miscounted());
  // Two songs of an artist and album first seen now, then one of them deleted.
  const std::uint32_t late = song(one, "late1", "Late", "Late album");
  song(two, "late2", "Late", "Late album");
  ASSERT_EQ(XP_S_OK, impl.DeleteObject(late));
  // The second song still holds the artist and the album, so both must stay although they were
  // made in this same transaction.
  EXPECT_EQ(2, count("SELECT count(*) FROM objects WHERE title IN ('Late', 'Late album')"));
  EXPECT_EQ(1, count("SELECT count(*) FROM objects WHERE title = 'late2'"));
  EXPECT_EQ(0, miscounted());
  // A folder refused for its taken path rolls back its savepoint only.
  for (int i = 40; i < 60; ++i) song(one, "s" + std::to_string(i), "New", "New album");
  // The songs registered just before and after this refusal belong to the outer transaction. Their
  // counts must survive the rollback of the folder's own savepoint.
  EXPECT_EQ(0u, folder(root, u"/p/one"));
  for (int i = 60; i < 80; ++i) song(two, "s" + std::to_string(i), "Newer", "Newer album");
  // A plain file registered again under the same parent adds no relation, under another one does.
  for (std::uint32_t parent : {one, one, two}) {
    TestContext plain(u"/p/plain.txt", 5);
    std::uint32_t handle = 0;
    EXPECT_EQ(XP_S_OK, impl.RegisterContent(parent, plain, &handle));
  }
  EXPECT_EQ(0, miscounted());
  // Three registrations but two parents, so two relations and a count of 2.
  EXPECT_EQ(2, count("SELECT referenceCount FROM objects WHERE title = 'plain.txt'"));
  ASSERT_EQ(XP_S_OK, impl.CommitTransaction());
  EXPECT_EQ(0, miscounted());
  // 1 for the folder itself, 20 songs from the first loop, 20 from the numbers 40 to 59 and the
  // plain file make 42. The deleted song "late1" must not be counted.
  EXPECT_EQ(42, count("SELECT childCount FROM objects WHERE title = 'one'"));

  // A rolled back transaction takes its counts with its rows.
  ASSERT_EQ(XP_S_OK, impl.BeginTransaction());
  for (int i = 80; i < 120; ++i) song(one, "s" + std::to_string(i), "Gone", "Gone album");
  ASSERT_EQ(XP_S_OK, impl.RollbackTransaction());
  EXPECT_EQ(0, miscounted());
  EXPECT_EQ(42, count("SELECT childCount FROM objects WHERE title = 'one'"));
  // The last song of an artist takes the artist and its album with it.
  ASSERT_EQ(XP_S_OK, impl.BeginTransaction());
  // An id remembered from the transaction rolled back would point to a row that no longer exists,
  // so the artist and the album have to be made anew.
  song(two, "again", "Gone", "Gone album");  // its artist and album went with the rollback
  for (int i = 120; i < 150; ++i) song(two, "s" + std::to_string(i), "Short", "Short album");
  // The other folder holds no song by these artists, so they go with the songs. The plain file
  // stays, as it still has its relation to the first folder.
  ASSERT_EQ(XP_S_OK, impl.DeleteObject(two));
  ASSERT_EQ(XP_S_OK, impl.CommitTransaction());
  EXPECT_EQ(0, count("SELECT count(*) FROM objects WHERE title IN ('Short', 'Short album', 'Gone', 'Newer', 'two')"));
}

// Artists first seen in a long transaction find their albums as artists stored before do: an
// album found through its album artist is not the track artist's own.
TEST_F(WritesTest, AlbumsOfNewArtistsInALongTransactionAreThoseOfStoredArtists) {
  struct Track {
    const char* artist;
    const char* albumArtist;
  };
  // The first track makes an album with A as artist and B as album artist. The second finds it
  // through A, the third and the fifth through B. The fourth, by C alone, does not find it,
  // although C has a track on it, and gets its own album; so does D.
  const Track tracks[] = {{"A", "B"}, {"A", nullptr}, {"C", "B"}, {"C", nullptr}, {"A", "B"}, {"D", nullptr}};
  // Each track's album as the number of the first track of that album, for one naming of the artists.
  auto albums = [&](ZovDBAccessorImpl& impl, std::uint32_t root, const std::string& suffix, bool oneTransaction) {
    if (oneTransaction) {
      EXPECT_EQ(XP_S_OK, impl.BeginTransaction());
    }
    for (std::size_t i = 0; i < std::size(tracks); ++i) {
      if (!oneTransaction) {
        EXPECT_EQ(XP_S_OK, impl.BeginTransaction());
      }
      // The suffix gives each run its own titles and artists. The second run therefore cannot find
      // albums of the first, although the album title is the same.
      const std::string title = "t" + suffix + std::to_string(i);
      auto song = Song(title.c_str(), (tracks[i].artist + suffix).c_str(), "X");
      if (tracks[i].albumArtist) {
        song->albumArtist = XpStringFromUtf8StdString(tracks[i].albumArtist + suffix);
        // The sort key is set along with the text, because artists are told apart by their key.
        song->albumArtistForSort = Key((tracks[i].albumArtist + suffix).c_str());
      }
      TestContext context(XpStringFromUtf8StdString("/p/" + title + ".mp3"), 10, song);
      std::uint32_t handle = 0;
      EXPECT_EQ(XP_S_OK, impl.LinkSourceToParent(root, context, &handle));
      if (!oneTransaction) {
        EXPECT_EQ(XP_S_OK, impl.CommitTransaction());
      }
    }
    if (oneTransaction) {
      EXPECT_EQ(XP_S_OK, impl.CommitTransaction());
    }
    std::vector<std::int64_t> ids;
    std::string pattern;
    for (std::size_t i = 0; i < std::size(tracks); ++i) {
      const std::string sql =
          "SELECT albumID FROM music JOIN objects USING (objectID) WHERE title = 't" + suffix + std::to_string(i) + "'";
      const std::int64_t album = impl.ExecuteSql(sql.c_str()).ColumnInt64(0);
      // Gives the position of the first track with the same album. For a new album the search ends
      // at the end of the list, which is the track's own number: the fourth track finds no equal
      // id among three and yields 3.
      pattern += std::to_string(std::find(ids.begin(), ids.end(), album) - ids.begin()) + " ";
      ids.push_back(album);
    }
    return pattern;
  };
  WithOwnConnection([&](ZovDBAccessorImpl& impl) {
    std::uint32_t root = 0;
    ASSERT_EQ(XP_S_OK, impl.AddFolder(u"p", Key("p"), Key("p"), XpPath(u"/p", XP_PATH_KIND_DIRECTORY), Date(), &root));
    // Here each track is committed before the next, so each one meets artists already stored. The
    // run in one transaction must give the same pattern with artists it has just made.
    const std::string stored = albums(impl, root, "1", false);
    EXPECT_EQ("0 0 0 3 0 5 ", stored);
    EXPECT_EQ(stored, albums(impl, root, "2", true));
  });
}

// A long registration transaction writes with a small page cache; the cache its use had comes back
// at its end, whether committed or rolled back, and a savepoint rolled back inside it does not end it.
TEST_F(WritesTest, ALongRegistrationTransactionWritesWithASmallCacheUntilItEnds) {
  WithOwnConnection([&](ZovDBAccessorImpl& impl) {
    // SQLite reads a negative cache size as an amount in KiB, so -16384 is 16 MiB and -65536 is 64
    // MiB.
    auto cacheSize = [&] { return impl.ExecuteSql("PRAGMA cache_size").ColumnInt(0); };
    std::uint32_t root = 0;
    ASSERT_EQ(XP_S_OK, impl.AddFolder(u"p", Key("p"), Key("p"), XpPath(u"/p", XP_PATH_KIND_DIRECTORY), Date(), &root));
    // Counts on over all rounds, so no path is used twice, whether its round was committed or
    // rolled back.
    int next = 0;
    auto songs = [&](int count) {
      for (int i = 0; i < count; ++i, ++next) {
        const std::string name = "s" + std::to_string(next);
        TestContext context(XpStringFromUtf8StdString("/p/" + name + ".mp3"), 10,
                            Song(name.c_str(), "Artist", "Album", "Rock"));
        std::uint32_t handle = 0;
        EXPECT_EQ(XP_S_OK, impl.LinkSourceToParent(root, context, &handle));
      }
    };
    // Whom the cache serves: the size it has outside the transaction.
    for (const auto& [use, size] : {std::pair{ZovDBCacheUse::Work, -16384}, std::pair{ZovDBCacheUse::Views, -65536}}) {
      // For the first use both sizes are the same, so the change within the transaction shows only
      // with the second one, whose cache falls from 64 to 16 MiB and has to come back.
      impl.SetCacheUse(use);
      EXPECT_EQ(size, cacheSize());
      for (const char* end : {"commit", "rollback"}) {
        ASSERT_EQ(XP_S_OK, impl.BeginTransaction());
        songs(5);
        EXPECT_EQ(size, cacheSize()) << end;  // a few writes keep the cache they found
        songs(40);
        EXPECT_EQ(-16384, cacheSize()) << end;
        std::uint32_t refused = 0;  // its path is taken: its savepoint is rolled back
        EXPECT_NE(XP_S_OK, impl.AddObjectUnderParent(root, u"p", Key("p"), Key("p"),
                                                     XpPath(u"/p", XP_PATH_KIND_DIRECTORY), Date(), &refused));
        EXPECT_EQ(-16384, cacheSize()) << end;
        ASSERT_EQ(XP_S_OK, std::string(end) == "commit" ? impl.CommitTransaction() : impl.RollbackTransaction());
        EXPECT_EQ(size, cacheSize()) << end;
      }
    }
  });
  // Each round registers 45 songs, and of the four rounds two are committed: 2 * 45 = 90.
  EXPECT_EQ("90\n", Sql("SELECT count(*) FROM music"));
}

namespace {

// Refuses the accessor's own update of kept counts (the count trigger's updates stay allowed), as a
// full disk or an I/O error would fail it.
int RefuseCountUpdates(void*, int action, const char* table, const char* column, const char*, const char* trigger) {
  // SQLite passes the name of the innermost trigger, or null for a statement run directly, which
  // tells the two kinds of update apart. The action is tested first because the other arguments
  // may be null for other actions, and a string_view must not be made from null.
  const bool countUpdate = action == SQLITE_UPDATE && trigger == nullptr && std::string_view(table) == "objects" &&
                           std::string_view(column) == "childCount";
  return countUpdate ? SQLITE_DENY : SQLITE_OK;
}

// Long registration transactions: enough songs ("<prefix><n>") that their counts are kept, not applied.
class KeptCountsTest : public WritesTest {
 protected:
  void Songs(ZovDBAccessorImpl& impl, std::uint32_t root, const std::string& prefix, int count = 50) {
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + std::to_string(i);
      // Each prefix has its own artist, so a batch that is rolled back also takes an artist with
      // it and not just songs.
      TestContext context(XpStringFromUtf8StdString("/p/" + name + ".mp3"), 10,
                          Song(name.c_str(), ("Artist " + prefix).c_str(), "Album", "Rock"));
      std::uint32_t handle = 0;
      EXPECT_EQ(XP_S_OK, impl.LinkSourceToParent(root, context, &handle)) << name;
    }
  }
  static int Count(ZovDBAccessorImpl& impl, const std::string& sql) {
    return impl.ExecuteSql(sql.c_str()).ColumnInt(0);
  }
  static int Stored(ZovDBAccessorImpl& impl, const std::string& prefix) {
    // The join with music leaves out artists, albums and folders, so the result is the number of
    // songs stored under this prefix.
    return Count(impl, "SELECT count(*) FROM music JOIN objects USING (objectID) WHERE title LIKE '" + prefix + "%'");
  }
  static std::uint32_t Root(ZovDBAccessorImpl& impl) {
    std::uint32_t root = 0;
    EXPECT_EQ(XP_S_OK, impl.AddFolder(u"p", Key("p"), Key("p"), XpPath(u"/p", XP_PATH_KIND_DIRECTORY), Date(), &root));
    return root;
  }
};

}  // namespace

// Ending a long transaction never leaves it open, also when its kept counts cannot be written: a
// rollback drops them with their rows, a commit that cannot store them rolls back and says so.
TEST_F(KeptCountsTest, ATransactionEndsWhenItsKeptCountsCannotBeWritten) {
  // The first three cases refuse the counts: a rollback still succeeds, while a commit fails and
  // stores no song, called directly or through the guard. The last one shows that the same steps
  // store all 50 songs when nothing is refused.
  struct Case {
    const char* end;
    bool refused;
    XpResult result;
    int stored;
  } cases[] = {
      {"rollback", true, XP_S_OK, 0},
      {"commit", true, DbCommitFailed, 0},
      {"guard", true, DbCommitFailed, 0},
      {"commit", false, XP_S_OK, 50},
  };
  WithOwnConnection([&](ZovDBAccessorImpl& impl) {
    // The connection is reached through one of its statements, as the authorizer has to be set on
    // the very connection that writes the counts.
    sqlite3* db = sqlite3_db_handle(impl.GetCachedStatement("SELECT 1")->Get());
    const std::uint32_t root = Root(impl);
    int run = 0;
    for (const Case& c : cases) {
      const std::string what = std::string(c.end) + (c.refused ? ", refused" : "");
      const std::string prefix = "t" + std::to_string(run++) + "s";
      XpResult result = XP_S_OK;
      if (std::string(c.end) == "guard") {
        ZovDBTransaction transaction(impl);
        Songs(impl, root, prefix);
        // Set after the songs are registered, so their own writes are not touched and the refusal
        // meets the counts written at the end of the transaction.
        if (c.refused) sqlite3_set_authorizer(db, RefuseCountUpdates, nullptr);
        result = transaction.Commit();
      } else {
        ASSERT_EQ(XP_S_OK, impl.BeginTransaction()) << what;
        Songs(impl, root, prefix);
        if (c.refused) sqlite3_set_authorizer(db, RefuseCountUpdates, nullptr);
        result = std::string(c.end) == "rollback" ? impl.RollbackTransaction() : impl.CommitTransaction();
      }
      EXPECT_EQ(c.result, result) << what;
      // A value other than zero means that no transaction is open. The begin below would fail too
      // if the commit had left one behind.
      EXPECT_NE(0, sqlite3_get_autocommit(db)) << what;
      // The authorizer is taken away before the checks, since their queries may themselves cause
      // kept counts to be written.
      sqlite3_set_authorizer(db, nullptr, nullptr);
      EXPECT_EQ(XP_S_OK, impl.BeginTransaction()) << what;
      EXPECT_EQ(XP_S_OK, impl.RollbackTransaction()) << what;
      EXPECT_EQ(c.stored, Stored(impl, prefix)) << what;
      EXPECT_EQ(0, Count(impl, kMiscounted)) << what;
    }
  });
  EXPECT_EQ("0\n", Sql(kMiscounted));
  EXPECT_EQ("50\n", Sql("SELECT count(*) FROM music"));
}

// A rollback to a savepoint, the caller's or a write's own, drops the counts kept since it even
// when they cannot be written, and the transaction goes on with what came before it.
TEST_F(KeptCountsTest, ASavepointRolledBackDropsTheCountsKeptSinceIt) {
  WithOwnConnection([&](ZovDBAccessorImpl& impl) {
    sqlite3* db = sqlite3_db_handle(impl.GetCachedStatement("SELECT 1")->Get());
    const std::uint32_t root = Root(impl);
    ASSERT_EQ(XP_S_OK, impl.BeginTransaction());
    Songs(impl, root, "kept");
    impl.ExecuteSql("SAVEPOINT mine");
    Songs(impl, root, "undone");
    sqlite3_set_authorizer(db, RefuseCountUpdates, nullptr);
    // The refusal is active here, so this succeeds only if the rollback drops the counts kept
    // since the savepoint without trying to write them first.
    EXPECT_NO_THROW(impl.ExecuteSql("ROLLBACK TO mine"));
    EXPECT_NO_THROW(impl.ExecuteSql("RELEASE mine"));
    // Zero means that the transaction is still open: rolling back and releasing a savepoint must
    // not end it.
    EXPECT_EQ(0, sqlite3_get_autocommit(db));
    sqlite3_set_authorizer(db, nullptr, nullptr);
    // The songs from before the savepoint are still there with right counts, and those after it
    // are gone. This is read with the refusal lifted, so the counts kept earlier can be written
    // now.
    EXPECT_EQ(50, Stored(impl, "kept"));
    EXPECT_EQ(0, Stored(impl, "undone"));
    EXPECT_EQ(0, Count(impl, kMiscounted));

    // A folder whose write cannot store its count fails whole: nothing of it is left to commit.
    Songs(impl, root, "more");
    EXPECT_EQ(0, Count(impl, kMiscounted));  // applies what is kept, the count trigger still off
    sqlite3_set_authorizer(db, RefuseCountUpdates, nullptr);
    std::uint32_t folder = 0;
    // The new folder is a child of the root, whose count therefore has to change. As that update
    // is refused, the call must take its own rows back and leave the songs of the transaction
    // alone.
    EXPECT_NE(XP_S_OK, impl.AddObjectUnderParent(root, u"late", Key("late"), Key("late"),
                                                 XpPath(u"/p/late", XP_PATH_KIND_DIRECTORY), Date(), &folder));
    sqlite3_set_authorizer(db, nullptr, nullptr);
    EXPECT_EQ(0, Count(impl, "SELECT count(*) FROM objects WHERE title = 'late'"));
    EXPECT_EQ(0, sqlite3_get_autocommit(db));
    ASSERT_EQ(XP_S_OK, impl.CommitTransaction());
  });
  EXPECT_EQ("0\n", Sql(kMiscounted));
  // The 50 songs from before the savepoint and the 50 registered after it was rolled back.
  EXPECT_EQ("100\n", Sql("SELECT count(*) FROM music"));
  EXPECT_EQ("0\n", Sql("SELECT count(*) FROM objects WHERE title IN ('late', 'undone0')"));
}
