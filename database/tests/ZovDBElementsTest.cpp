/*
 * Writes one library through the accessor and compares what the elements built from it report with
 * what the sqlite3 tool reads from the same file. Build stores the handle of each object under a
 * short name in named_; tests turn names into elements, and elements back into object ids, because
 * the tool knows only ids. Views that the elements need but do not define are replaced by doubles,
 * which are registered again before each test since a test may swap them. The library is shared,
 * so a test that writes rows has to remove them again.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "DatabaseTestFixture.h"
#include "IZofDBAccessor.h"
#include "ZovDBAbstractContent.h"
#include "ZovDBElementRegistration.h"
#include "ZovDBFile.h"
#include "ZovDBFileSystemObject.h"
#include "ZovDBMusicArtist.h"
#include "ZovDBMusicPlaylist.h"
#include "ZovDBSearchResultView.h"
#include "ZovDBViewFactories.h"
#include "ZovDBVirtualViewId.h"
#include "ZovDBZrnSaveData.h"

namespace {

// Asks to stop from the very first question, so a call that takes it is expected to end with
// XP_E_ABORT and to leave its outputs as they were.
class StoppedAborter : public IZofAborter {
 public:
  bool IsAborted() override { return true; }
};

// A file with chosen dates; an invalid date is stored as NULL.
class FileInfo : public IZofDBFileSystemInfo {
 public:
  FileInfo(const XpString& path, std::int64_t size, const XpDateTime& created, const XpDateTime& modified)
      : path_(path, XP_PATH_KIND_FILE), size_(size), created_(created), modified_(modified) {}
  XpPath GetPath() const override { return path_; }
  std::int64_t GetSize() const override { return size_; }
  XpDateTime GetDateCreated() const override { return created_; }
  XpDateTime GetDateLastModified() const override { return modified_; }

 private:
  XpPath path_;
  std::int64_t size_;
  XpDateTime created_, modified_;
};

class Context : public IZofDBRegistrationContext {
 public:
  // The record may be null, which makes a plain file without metadata. The thumbnail offset
  // doubles as the switch for having a thumbnail at all, so the default of 0 means none.
  Context(const XpString& path, std::int64_t size, std::shared_ptr<ZofMetadataInfo> record,
          const XpDateTime& created = Date(1), const XpDateTime& modified = Date(2), std::int64_t thumbnailOffset = 0)
      : info_(path, size, created, modified),
        record_(std::move(record)),
        thumbnail_(XpPath(u"/t/thumbs.bin", XP_PATH_KIND_FILE), thumbnailOffset, 10, 160, 120, 1, 2) {}
  const IZofDBFileSystemInfo& GetFileSystemInfo() override { return info_; }
  bool HasMetadataInfo() override { return record_ != nullptr; }
  // Dereferences the record without a check, so a caller has to ask HasMetadataInfo first; for the
  // plain files of the library the pointer is null.
  ZofMetadataInfo& GetMetadataInfo() override { return *record_; }
  bool HasThumbnailInfo() override { return thumbnail_.GetOffset() != 0; }
  const IZofDBThumbnailInfo& GetThumbnailInfo() override { return thumbnail_; }
  void SetExtraValue(std::int64_t) override {}

 private:
  FileInfo info_;
  std::shared_ptr<ZofMetadataInfo> record_;
  ZovDBThumbnailInfo thumbnail_;
};

// Stand-in for the views of the view module: a fixed type and title, a count from an optional
// query of the group's id, and a record of the searches it received.
class TestView : public ZovDBAbstractElement {
 public:
  // The object id is derived from the title and groupId, not from the type. Views that share a
  // title are therefore told apart in the tests by GetObjectType.
  TestView(std::uint32_t type, const XpString& title, IZovDBSQLiteConnection& connection,
           ZofObjectHandleStocker& handles, std::int64_t groupId = 0, const char* countSql = nullptr)
      : ZovDBAbstractElement(ZovDBVirtualViewIdOfChild(title, groupId), title, connection, handles),
        type_(type),
        groupId_(groupId),
        countSql_(countSql) {}
  std::uint32_t GetObjectType() override { return type_; }
  // Ignores the query and appends exactly one view titled "found" without clearing the list, so
  // the size of the list shows how often a search was passed on.
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList& results, IZofAborter*,
                  std::uint32_t flags) override {
    // Flags are kept per instance. A test can read them only from the very object that was
    // searched, not from another view of the same type.
    searchFlags.push_back(flags);
    results.push_back(XpSharedPtr<IZofDBElement>(new TestView(type_, u"found", connection_, handles_)));
    return XP_S_OK;
  }
  XpPath homeFolder;
  std::vector<std::uint32_t> searchFlags;

 protected:
  // Without a query the view counts as empty. With one, groupId is bound as ?1; this is how the
  // unknown-album view of an artist or genre says whether it holds songs.
  std::int32_t QueryChildCount(std::int64_t, const IZofCapabilityInformation&, IZovDBSQLiteConnection& c) override {
    return countSql_ ? ZovDBRunWithId(c, countSql_, groupId_).ColumnInt(0) : 0;
  }
  ZovDBRowCursor QueryChildren(std::int64_t, const IZofCapabilityInformation&, IZovDBSQLiteConnection&, bool&,
                               const ZovDBSortCodes&) override {
    return ZovDBRowCursor(SQLiteDB::SQLiteStatementRef());
  }

 private:
  std::uint32_t type_;
  std::int64_t groupId_;
  // Not owned: the text has to outlive the view, which is why the queries passed in are kept in
  // static storage.
  const char* countSql_;
};

class TestAlbumCounter : public IZofDBAlbumCollection {
 public:
  TestAlbumCounter(IZovDBSQLiteConnection& connection, std::int64_t groupId, const char* sql)
      : connection_(connection), groupId_(groupId), sql_(sql) {}
  XpResult CountAlbums(const IZofCapabilityInformation&, std::int32_t* count) override {
    // Returns before *count is written, so a test can check that the caller's own count also stays
    // untouched when the counter fails.
    if (failing) return DbSqlError;
    *count = ZovDBRunWithId(connection_, sql_, groupId_).ColumnInt(0);
    return XP_S_OK;
  }
  // One switch for all counters, including those an element already holds. SetUp turns it off, so
  // a test that sets it does not affect the next one.
  static inline bool failing = false;

 private:
  IZovDBSQLiteConnection& connection_;
  std::int64_t groupId_;
  const char* sql_;
};

// Serves the artist and genre groups only and leaves the out pointer alone. The thumbnail checks
// use the playlist and the album, which find theirs through their songs.
class TestThumbnails : public IZovDBThumbnailExtractor {
 public:
  XpResult ExtractThumbnail(const XpString&, const IZofCapabilityInformation&,
                            XpSharedPtr<IZofDBThumbnailInfo>&) override {
    return DbObjectNotFound;
  }
};

class TestSearch : public IZofDBSearchInformation {
 public:
  TestSearch(std::uint32_t kind, XpSharedPtr<IZofDBElement> element) : kind_(kind), element_(std::move(element)) {}
  std::uint32_t GetSearchKind() const override { return kind_; }
  const IZofCapabilityInformation& GetCapabilityInformation() const override { return caps_; }
  std::uint32_t GetSearchFields() const override { return 1; }
  const XpString& GetAccountId() const override { return text_; }
  const XpSharedPtr<IZofDBElement>& GetRequestingElement() const override { return element_; }
  std::int32_t GetWordCount() const override { return 0; }
  // The word count is 0, so asking for a word at any index is a mistake of the caller and throws.
  const XpString& GetWord(std::int32_t) const override { throw std::out_of_range("word"); }
  const XpString& GetSearchText() const override { return text_; }
  void WriteKey(std::int32_t, XpAbstractFile&) const override {}
  std::uint32_t GetContainerHandle() const override { return 0; }
  // Drops this object's reference to the requesting element. After it, the element lives on only
  // if someone else took a reference of their own.
  void Forget() { element_.Reset(); }

 private:
  std::uint32_t kind_;
  XpSharedPtr<IZofDBElement> element_;
  TestCaps caps_;
  XpString text_;
};

// Types that set the two extra views of an artist or genre apart from ordinary albums, so a
// listing can be checked by its sequence of types.
constexpr std::uint32_t kAllSongsType = 0x40000119;
constexpr std::uint32_t kUnknownAlbumType = 0x4000011F;

struct TopLevelViewCase {
  ZovDBTopLevelView view;
  std::uint32_t type;
  const char16_t* title;
};
// One row per view a root can hold. Three rows share the title "All", so the types are what
// identifies a view in the checks of the roots.
const TopLevelViewCase kTopLevelViews[] = {
    {ZovDBTopLevelView::MusicByArtist, 0x40000116, u"Artists"},
    {ZovDBTopLevelView::MusicByAlbum, 0x40000115, u"Albums"},
    {ZovDBTopLevelView::AllMusic, 0x40000117, u"All"},
    {ZovDBTopLevelView::MusicByGenre, 0x40000118, u"Genres"},
    {ZovDBTopLevelView::MusicByPlayList, 0x40000114, u"Playlists"},
    {ZovDBTopLevelView::AllPhoto, 0x4000020A, u"All"},
    {ZovDBTopLevelView::PhotoByMonthly, 0x40000208, u"By Month"},
    {ZovDBTopLevelView::PhotoByFolder, 0x4000020B, u"Pictures"},
    {ZovDBTopLevelView::AllVideo, 0x40000401, u"All"},
    {ZovDBTopLevelView::VideoByFolder, 0x40000403, u"Videos"},
};

// Registering for a key that is already taken replaces the earlier factory. Running this before
// each test therefore also puts back the factories that the test of missing views exchanges.
void RegisterViewDoubles() {
  for (const TopLevelViewCase& view : kTopLevelViews) {
    const TopLevelViewCase c = view;
    ZovDBRegisterTopLevelViewFactory(
        c.view, [c](const XpPath& home, IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles) {
          // The raw pointer is needed to note the home folder on the concrete type before the view
          // is handed over as a plain element; the roots test reads that folder back.
          auto* created = new TestView(c.type, c.title, connection, handles);
          created->homeFolder = home;
          return XpSharedPtr<IZofDBElement>(created);
        });
  }
  ZovDBRegisterAlbumInAlbumViewFactory([](const XpString& title, const XpMemoryFile&, std::uint32_t parent,
                                          IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles) {
    XpSharedPtr<IZofDBElement> album(new TestView(ZovDBTypeAlbum, title, connection, handles));
    // The constructor of the base class takes no parent, so it is set afterwards, and on the
    // concrete type.
    dynamic_cast<TestView*>(album.Get())->SetParentHandle(parent);
    return album;
  });
  struct Group {
    ZovDBMusicGroupKind kind;
    const char* column;
  };
  for (Group group :
       {Group{ZovDBMusicGroupKind::Artist, "trackArtistID"}, Group{ZovDBMusicGroupKind::Genre, "genreID"}}) {
    // Views and counters keep bare pointers into these strings, so the strings must outlive this
    // call. Adding further entries to a map does not move the existing ones, which lets the texts
    // of both groups sit side by side under keys such as "unknowngenreID".
    static std::map<std::string, std::string> texts;
    const std::string column = group.column;
    texts["unknown" + column] = "SELECT count(*) FROM music WHERE " + column + " = ?1 AND albumForSort IS NULL";
    // Counting the rows of a DISTINCT subquery includes NULL as one value, unlike COUNT(DISTINCT
    // ...). For Ann the values are First, Second and NULL, which gives 3: the songs without an
    // album count as one more album.
    texts["albums" + column] =
        "SELECT COUNT(*) FROM (SELECT DISTINCT albumForSort FROM music WHERE " + column + " = ?1)";
    // The pointers are taken after both assignments, because assigning to a string may replace the
    // buffer that c_str points into.
    const char* unknownSql = texts["unknown" + column].c_str();
    const char* albumsSql = texts["albums" + column].c_str();
    ZovDBMusicGroupParts parts;
    parts.allSongsView = [](std::int64_t id, IZovDBSQLiteConnection& c, ZofObjectHandleStocker& h) {
      return XpSharedPtr<IZofDBElement>(new TestView(kAllSongsType, u"All", c, h, id));
    };
    // Of the views registered here only this one gets a count query, since a group lists it only
    // when it holds songs. For Ann the query counts delta and gives 1; for Pop it gives 0.
    parts.unknownAlbumView = [unknownSql](std::int64_t id, IZovDBSQLiteConnection& c, ZofObjectHandleStocker& h) {
      return XpSharedPtr<IZofDBElement>(new TestView(kUnknownAlbumType, u"Unknown", c, h, id, unknownSql));
    };
    parts.albumView = [](std::int64_t id, const XpString&, const XpString& album, const XpMemoryFile&,
                         IZovDBSQLiteConnection& c, ZofObjectHandleStocker& h) {
      return XpSharedPtr<IZofDBElement>(new TestView(ZovDBTypeAlbum, album, c, h, id));
    };
    parts.albumCounter = [albumsSql](IZovDBSQLiteConnection& c, std::int64_t id) {
      return XpSharedPtr<IZofDBAlbumCollection>(new TestAlbumCounter(c, id, albumsSql));
    };
    parts.thumbnailExtractor = [](IZovDBSQLiteConnection&, std::int64_t) {
      return XpSharedPtr<IZovDBThumbnailExtractor>(new TestThumbnails());
    };
    ZovDBRegisterMusicGroupParts(group.kind, parts);
  }
  // Each statement answers with the matching objects of its kind, whatever the words.
  struct Statement {
    ZovDBSearchStatement statement;
    const char* sql;
  };
  // The decimal types are those of the element classes: 1073742085 is 0x40000105 (artist),
  // 1073742091 is 0x4000010B (genre) and 268435713 is 0x10000101 (playlist). The NULLs in the song
  // query hold the places of columns it does not supply, so that the later columns, such as artist
  // and trackNumber, stay at the positions of the music row layout.
  static const Statement statements[] = {
      {ZovDBSearchStatement::Artists, "SELECT objectID, objectType FROM objects WHERE objectType = 1073742085"},
      {ZovDBSearchStatement::Albums,
       "SELECT album, albumForSort FROM music WHERE albumForSort IS NOT NULL GROUP BY albumForSort"},
      {ZovDBSearchStatement::RootSongs,
       "SELECT objectID, objectType, title, subTitle, path, size, NULL, NULL, NULL, artist, album, NULL, fileFormat, "
       "audioCodec, audioBitrate, duration, statusType, trackNumber FROM v_music ORDER BY objectID"},
      {ZovDBSearchStatement::Genres, "SELECT objectID, objectType FROM objects WHERE objectType = 1073742091"},
      {ZovDBSearchStatement::Playlists, "SELECT objectID, objectType FROM objects WHERE objectType = 268435713"},
      {ZovDBSearchStatement::AlbumsOfArtist,
       "SELECT album, albumForSort FROM music WHERE trackArtistID = ?1 AND albumForSort IS NOT NULL GROUP BY "
       "albumForSort"},
  };
  for (const Statement& s : statements) {
    const char* sql = s.sql;
    ZovDBRegisterSearchStatement(s.statement, [sql](const XpSharedPtr<IZofDBSearchInformation>&, std::int64_t scope,
                                                    IZovDBSQLiteConnection& connection) {
      auto statement = connection.GetCachedStatement(sql);
      // Only the query for the albums of one artist has a parameter, and it receives the artist's
      // id as scope. SQLite refuses to bind an index that a statement does not have, so the others
      // are left alone.
      if (sqlite3_bind_parameter_count(statement->Get()) > 0) SQLiteDB::BindInt64(statement->Get(), 1, scope);
      return ZovDBRowCursor(statement);
    });
  }
}

std::shared_ptr<ZofMetadataInfoMusic> Track(const char* title, const char* artist, const char* album, int track,
                                            const char* genre = nullptr) {
  auto song = Song(title ? title : "", artist, album, genre);
  // Song is given an empty text for a null title, and clearing it afterwards turns that into no
  // value at all. The difference matters: the tests expect DbContentWithoutTitle for this song,
  // not an empty title.
  if (!title) song->title.Clear();
  song->trackNumber = track;
  return song;
}

// One library written through the accessor's writes, shared by every test of the suite.
class ElementsTest : public SuiteDatabaseTest<ElementsTest> {
 protected:
  // Gives the base template access to BuildLibrary, which is protected here.
  friend class SuiteDatabaseTest<ElementsTest>;
  static void BuildLibrary() {
    if (HaveSqliteTool()) Build();
  }
  void SetUp() override {
    // Without the tool there is neither a library nor anything to compare with. The skip also
    // leaves SetUp, so nothing is registered in that case.
    if (!HaveSqliteTool()) GTEST_SKIP() << "the sqlite3 tool is missing";
    ZovDBRegisterElements();
    RegisterViewDoubles();
    TestAlbumCounter::failing = false;
  }

  static std::uint32_t Add(std::uint32_t parent, const XpString& path, std::shared_ptr<ZofMetadataInfo> record,
                           const XpDateTime& created = Date(1), const XpDateTime& modified = Date(2),
                           std::int64_t thumbnailOffset = 0) {
    // The size grows with the number of names stored so far, so each file added this way gets a
    // size of its own as long as its handle is stored under a new name. With only lib, three and
    // empty named, a.dat gets 1003 and b.dat 1004. A row matched to the wrong source then shows up
    // in its size.
    Context context(path, 1000 + static_cast<std::int64_t>(named_.size()), std::move(record), created, modified,
                    thumbnailOffset);
    std::uint32_t handle = 0;
    EXPECT_EQ(XP_S_OK, accessor_->RegisterContent(parent, context, &handle)) << path.ToUtf8();
    return handle;
  }
  static std::uint32_t Folder(std::uint32_t parent, const char16_t* path) {
    std::uint32_t handle = 0;
    const XpPath folder(path, XP_PATH_KIND_DIRECTORY);
    // A parent of 0 stands for a folder at the top, which goes through a different write than a
    // folder below another one.
    EXPECT_EQ(XP_S_OK, parent
                           ? accessor_->AddObjectUnderParent(parent, folder.GetFileName(), Key("f"), Key("f"), folder,
                                                             Date(), &handle)
                           : accessor_->AddFolder(folder.GetFileName(), Key("f"), Key("f"), folder, Date(), &handle));
    return handle;
  }
  // The day goes into the record and into the file's modification date, and so decides the place
  // in the saved-data listings. A null account leaves the field of the record without a value.
  static std::uint32_t SaveData(const char* title, const char* account, int day) {
    auto record = std::make_shared<ZofMetadataInfoSaveData>();
    record->title = XpStringFromUtf8StdString(title);
    if (account) record->account = XpStringFromUtf8StdString(account);
    record->dateUpdated = Date(day);
    Context context(XpString(u"/save/") + XpStringFromUtf8StdString(title), -1, record, Date(1), Date(day));
    std::uint32_t handle = 0;
    // The "saves" folder must have been stored before this runs: looking up a missing name with []
    // would quietly insert it with handle 0.
    EXPECT_EQ(XP_S_OK, accessor_->AddSaveData(named_["saves"], context, &handle));
    return handle;
  }

  // The order matters: folders come before their contents, and songs and videos before the
  // playlist, license and caption that refer to their handles.
  static void Build() {
    auto& n = named_;
    n["lib"] = Folder(0, u"/lib");
    n["three"] = Folder(n["lib"], u"/lib/three");
    n["empty"] = Folder(n["lib"], u"/lib/empty");
    // No record is passed, so these are registered as plain files.
    for (const char16_t* path : {u"/lib/three/a.dat", u"/lib/three/b.dat", u"/lib/three/c.dat"}) {
      n[XpString(path).ToUtf8()] = Add(n["three"], path, nullptr);
    }
    // Alpha is added before beta but carries track 2 against beta's track 1, so ordering by track
    // number differs from the order of insertion. The thumbnail offsets 33, 22 and 11 differ to
    // show which song a group took its thumbnail from.
    n["alpha"] = Add(n["lib"], u"/lib/alpha.mp3", Track("Alpha", "Ann", "First", 2, "Pop"), Date(1), Date(2), 33);
    n["beta"] = Add(n["lib"], u"/lib/beta.mp3", Track("Beta", "Ann", "First", 1, "Pop"), Date(1), Date(2), 22);
    n["gamma"] = Add(n["lib"], u"/lib/gamma.mp3", Track("Gamma", "Ann", "Second", 1), Date(1), Date(2), 11);
    // The only song of Ann without an album; it makes the unknown-album view appear in her
    // listing.
    n["delta"] = Add(n["lib"], u"/lib/delta.mp3", Track("Delta", "Ann", nullptr, 0));
    // Has neither title nor artist nor creation date. It is also the only track of its album, so
    // that album has no artist to name.
    n["untitled"] = Add(n["lib"], u"/lib/untitled.mp3", Track(nullptr, nullptr, "Lonely", 1), XpDateTime(), Date(3));
    auto photo = std::make_shared<ZofMetadataInfoPhoto>();
    photo->title = XpString(u"Pic");
    photo->photoCodec = 27;
    photo->movieProfileVersion = XpString();
    n["photo"] = Add(n["lib"], u"/lib/pic.jpg", photo, XpDateTime(), XpDateTime());
    for (const char* name : {"licensed", "captioned", "plain"}) {
      auto video = std::make_shared<ZofMetadataInfoVideo>();
      video->title = XpStringFromUtf8StdString(name);
      n[name] = Add(n["lib"], XpString(u"/lib/") + XpStringFromUtf8StdString(name) + u".mp4", video);
    }
    // Taking the address creates the map entry first and lets the accessor write the new handle
    // straight into it.
    EXPECT_EQ(XP_S_OK, accessor_->AddLicense(n["lib"], n["licensed"], XpPath(u"/lib/licensed.lic", 0), 5, Date(),
                                             Date(), u"acc", &n["license"]));
    EXPECT_EQ(XP_S_OK, accessor_->SetClosedCaption(n["lib"], n["captioned"], XpPath(u"/lib/captioned.srt", 0), 6,
                                                   Date(), Date(), &n["caption"]));
    auto list = std::make_shared<ZofMetadataInfoPlaylist>();
    list->title = XpString(u"Mix");
    Context listContext(u"/lib/mix.m3u", 10, list);
    EXPECT_EQ(XP_S_OK, accessor_->RegisterFileContent(n["lib"], listContext, &n["playlist"]));
    // The middle entry is a plain file, not a song. Three entries are stored, but only gamma and
    // alpha count as items, and their order here is the reverse of their titles.
    EXPECT_EQ(XP_S_OK, accessor_->SetPlaylistEntries(n["playlist"], {n["gamma"], n["/lib/three/a.dat"], n["alpha"]}));

    n["saves"] = Folder(0, u"/save");
    // The days 3, 5 and 4 differ from the order of insertion, so a listing by date cannot pass by
    // accident. Sorted by date the order is one, three, two.
    n["save1"] = SaveData("one", "acc", 3);
    n["save2"] = SaveData("two", "acc", 5);
    n["save3"] = SaveData("three", nullptr, 4);
    for (const char16_t* path : {u"/save/one/a.bin", u"/save/one/b.bin", u"/save/one/c.bin"}) {
      EXPECT_EQ(XP_S_OK, accessor_->AddObjectReplacingSource(n["save1"], XpPath(path, 0), 100, Date(), Date(),
                                                             &n[XpString(path).ToUtf8()]));
    }
    n["saveFolder"] = Folder(n["save2"], u"/save/two/sub");
    // Inner folders of save data count their children as they stand.
    accessor_->ExecuteSql(("UPDATE objects SET objectType = 537133057, childCount = 0 WHERE objectID = " +
                           std::to_string(handles_->GetObjectIdForHandle(n["saveFolder"])))
                              .c_str());
    EXPECT_EQ(XP_S_OK, accessor_->AddObjectReplacingSource(n["saveFolder"], XpPath(u"/save/two/sub/x.bin", 0), 50,
                                                           Date(), Date(), &n["saveFolderFile"]));
    // The groups the music writes made.
    for (const auto& [name, type, title] :
         std::vector<std::tuple<std::string, std::uint32_t, std::string>>{{"ann", ZovDBTypeArtist, "Ann"},
                                                                          {"pop", ZovDBTypeGenre, "Pop"},
                                                                          {"first", ZovDBTypeAlbum, "First"},
                                                                          {"lonely", ZovDBTypeAlbum, "Lonely"}}) {
      // No write returned handles for the groups, so they are found by type and title. stoll reads
      // the first number of the output, which requires the pair to be unique, and it throws when
      // no row matches.
      n[name] = handles_->GetHandleForObjectId(std::stoll(Tool(
          "SELECT objectID FROM objects WHERE objectType = " + std::to_string(type) + " AND title = '" + title + "'")));
    }
  }

  // The output of the sqlite3 tool for a question, one value per line.
  static std::string Tool(const std::string& sql) { return RunSqliteTool(file_, sql); }
  // No output gives an empty list. A line that is not a number, such as the blank line printed for
  // NULL, makes stoll throw.
  static std::vector<std::int64_t> ToolIds(const std::string& sql) {
    std::vector<std::int64_t> ids;
    std::istringstream lines(Tool(sql));
    for (std::string line; std::getline(lines, line);) ids.push_back(std::stoll(line));
    return ids;
  }
  // Uses at, so a misspelt name throws instead of adding an entry with handle 0.
  static std::int64_t Id(const std::string& name) { return handles_->GetObjectIdForHandle(named_.at(name)); }
  static std::string IdText(const std::string& name) { return std::to_string(Id(name)); }
  static std::vector<std::int64_t> IdsOf(const ZofDBElementList& list) {
    std::vector<std::int64_t> ids;
    for (const auto& element : list) ids.push_back(handles_->GetObjectIdForHandle(element->GetHandle()));
    return ids;
  }
  // The result of GetTitle is not checked here, so an element without a title is listed with
  // whatever text the fresh string holds.
  static std::vector<std::string> TitlesOf(const ZofDBElementList& list) {
    std::vector<std::string> titles;
    for (const auto& element : list) {
      XpString title;
      element->GetTitle(title);
      titles.push_back(title.ToUtf8());
    }
    return titles;
  }
  static XpSharedPtr<IZofDBElement> Element(const std::string& name) {
    XpSharedPtr<IZofDBElement> element;
    EXPECT_EQ(XP_S_OK, accessor_->GetElement(named_.at(name), element)) << name;
    return element;
  }
  // For the fixed handles of the roots (1, 2, 3 and 14), which have no entry in named_.
  static XpSharedPtr<IZofDBElement> Root(std::uint32_t handle) {
    XpSharedPtr<IZofDBElement> element;
    EXPECT_EQ(XP_S_OK, accessor_->GetElement(handle, element)) << handle;
    return element;
  }
  static std::vector<std::uint32_t> TypesOf(const ZofDBElementList& list) {
    std::vector<std::uint32_t> types;
    for (const auto& element : list) types.push_back(element->GetObjectType());
    return types;
  }

  TestCaps caps_;
};

// Each stored type is built twice, once by handle through GetElement and once from the row of a
// query, and the two must agree on handle, type, title and file information.
TEST_F(ElementsTest, EveryStoredTypeIsBuiltByIdAndFromARowAlike) {
  struct Case {
    const char* name;
    std::uint32_t type;
    const char* title;  // nullptr: no title (DbContentWithoutTitle)
  } cases[] = {
      {"three", 0x20000000, "three"},      {"/lib/three/a.dat", 0x10000000, "a.dat"},
      {"alpha", 0x10000100, "Alpha"},      {"untitled", 0x10000100, nullptr},
      {"photo", 0x10000200, "Pic"},        {"licensed", 0x10000400, "licensed"},
      {"license", 0x10004000, nullptr},    {"caption", 0x10000401, nullptr},
      {"playlist", 0x10000101, "Mix"},     {"first", 0x40000102, "First"},
      {"ann", 0x40000105, "Ann"},          {"pop", 0x4000010B, "Pop"},
      {"save1", 0x20040000, "one"},        {"saveFolder", 0x20040001, "sub"},
      {"/save/one/a.bin", 0x10040002, ""},  // the writer gives inner files no title
  };
  // Rows with the columns the row readers take: content from its own layout, the rest by id.
  const std::map<std::uint32_t, std::string> rowQueries = {
      {0x10000100,
       "SELECT objectID, objectType, title, subTitle, path, size, strftime('%Y-%m-%dT%H:%M:%S', dateCreated), "
       "strftime('%Y-%m-%dT%H:%M:%S', dateLastModified), NULL, artist, album, NULL, fileFormat, audioCodec, "
       "audioBitrate, duration, statusType, trackNumber FROM v_music WHERE objectID = ?1"},
      {0x10000200,
       "SELECT objectID, objectType, title, subTitle, path, size, NULL, NULL, fileFormat, photoCodec, width, height, "
       "orientation, statusType, NULL, movieProfileVersion, duration FROM v_photos WHERE objectID = ?1"},
      {0x10000400, "SELECT * FROM tv_videos WHERE objectID = ?1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto byId = Element(c.name);
    ASSERT_TRUE(byId) << "case " << i;
    EXPECT_EQ(named_[c.name], byId->GetHandle()) << "case " << i;
    EXPECT_EQ(c.type, byId->GetObjectType()) << "case " << i;
    XpString title;
    // The result is kept because the element built from the row has to return the same one, also
    // in the cases where there is no title.
    const XpResult titled = byId->GetTitle(title);
    if (c.title) {
      EXPECT_EQ(XP_S_OK, titled) << "case " << i;
      EXPECT_EQ(c.title, title.ToUtf8()) << "case " << i;
    } else {
      EXPECT_EQ(DbContentWithoutTitle, titled) << "case " << i;
    }
    // Only music, photos and videos are read from a row layout of their own. For the other types a
    // row of id and type is enough to build the element.
    auto found = rowQueries.find(c.type);
    const std::string sql =
        found != rowQueries.end() ? found->second : "SELECT objectID, objectType FROM objects WHERE objectID = ?1";
    ZovDBRowCursor row = ZovDBRunWithId(*accessor_, sql.c_str(), Id(c.name));
    // 77 is an arbitrary parent handle; none of the checks below reads it back.
    const auto fromRow = ZovDBAsElement(ZovDBCreateElementFromRowWithParent(*handles_, row, *accessor_, 77));
    EXPECT_EQ(byId->GetHandle(), fromRow->GetHandle()) << "case " << i;
    EXPECT_EQ(c.type, fromRow->GetObjectType()) << "case " << i;
    XpString rowTitle;
    EXPECT_EQ(titled, fromRow->GetTitle(rowTitle)) << "case " << i;
    EXPECT_EQ(title, rowTitle) << "case " << i;
    EXPECT_EQ(byId->HasFileSystemInfo(), fromRow->HasFileSystemInfo()) << "case " << i;
    if (byId->HasFileSystemInfo()) {
      // The tool prints one line such as "/lib/three/a.dat|1003", so the text built from the
      // element needs the line break too. A NULL size is expected to read as 0.
      EXPECT_EQ(Tool("SELECT path || '|' || ifnull(size, 0) FROM sources WHERE objectID = " + IdText(c.name)),
                fromRow->GetFileSystemInfo()->GetPath().GetString().ToUtf8() + "|" +
                    std::to_string(fromRow->GetFileSystemInfo()->GetSize()) + "\n")
          << "case " << i;
    }
  }
}

// One query per element answers for both calls: its number of rows is the expected count, and its
// rows in order are the expected listing.
TEST_F(ElementsTest, CountsAndListingsAnswerWhatTheFileHolds) {
  struct Case {
    const char* name;
    std::string question;  // the children as the sqlite3 tool finds them, in listing order
  } cases[] = {
      {"three",
       "SELECT childObjectID FROM objectRelations WHERE parentObjectID = " + IdText("three") + " ORDER BY rowid"},
      {"empty", "SELECT childObjectID FROM objectRelations WHERE parentObjectID = " + IdText("empty")},
      {"save1",
       "SELECT childObjectID FROM objectRelations WHERE parentObjectID = " + IdText("save1") + " ORDER BY rowid"},
      {"saveFolder", "SELECT childObjectID FROM objectRelations WHERE parentObjectID = " + IdText("saveFolder")},
      {"playlist",
       "SELECT p.childObjectID FROM playlistEntries p JOIN music m ON m.objectID = p.childObjectID WHERE "
       "p.parentObjectID = " +
           IdText("playlist") + " ORDER BY p.objectIndex"},
      {"first", "SELECT objectID FROM music WHERE albumID = " + IdText("first") + " ORDER BY trackNumber"},
      {"alpha", "SELECT 1 WHERE 0"},
      {"/save/one/a.bin", "SELECT 1 WHERE 0"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto element = Element(cases[i].name);
    // For the playlist the join with music drops the plain file, which leaves gamma and alpha. For
    // the album First the track numbers put beta before alpha.
    const std::vector<std::int64_t> expected = ToolIds(cases[i].question);
    // Starting at -1 catches a call that reports success without writing a count, which a start
    // value of 0 would hide for the empty elements.
    std::int32_t count = -1;
    EXPECT_EQ(XP_S_OK, element->CountChildren(caps_, &count, nullptr)) << "case " << i;
    EXPECT_EQ(static_cast<std::int32_t>(expected.size()), count) << "case " << i;
    ZofDBElementList children;
    const XpResult listed = element->EnumerateChildren(caps_, children, nullptr, {});
    // Counting has already succeeded with 0 at this point; only the listing is refused. The loop
    // moves on because there are no children to compare.
    if (std::string(cases[i].name) == "/save/one/a.bin") {
      EXPECT_EQ(DbCreateSchemaFailed, listed) << "case " << i;  // a save-data file refuses to list
      continue;
    }
    EXPECT_EQ(XP_S_OK, listed) << "case " << i;
    EXPECT_EQ(expected, IdsOf(children)) << "case " << i;
    for (const auto& child : children) {
      // Plain files name themselves as parent; everything else knows where it was listed.
      const bool ownParent = child->GetObjectType() == ZovDBTypeFile;
      EXPECT_EQ(ownParent ? child->GetHandle() : element->GetHandle(), child->GetParentHandle()) << "case " << i;
    }
  }
  // The same listing twice gives the same handles.
  ZofDBElementList first, second;
  ASSERT_EQ(XP_S_OK, Element("three")->EnumerateChildren(caps_, first, nullptr, {}));
  ASSERT_EQ(XP_S_OK, Element("three")->EnumerateChildren(caps_, second, nullptr, {}));
  EXPECT_EQ(IdsOf(first), IdsOf(second));
  // A listing appends to what the list holds.
  EXPECT_EQ(XP_S_OK, Element("three")->EnumerateChildren(caps_, first, nullptr, {}));
  // The folder holds three files, and the list already held the same three: 3 + 3 = 6.
  EXPECT_EQ(6u, first.size());
}

TEST_F(ElementsTest, PlaylistAndAlbumOrderByCodesAndNameTheirRepresentatives) {
  struct Case {
    const char* name;
    // Code 4 sorts by title ascending and code 20 descending, as the questions show. For the
    // playlist, 4 gives alpha, gamma and so differs from the stored order gamma, alpha.
    std::vector<std::int32_t> codes;
    std::string question;
  } cases[] = {
      {"playlist",
       {4},
       "SELECT o.objectID FROM objects o JOIN playlistEntries p ON o.objectID = p.childObjectID "
       "WHERE o.objectType = 268435712 ORDER BY o.titleForSort"},
      {"playlist",
       {20},
       "SELECT o.objectID FROM objects o JOIN playlistEntries p ON o.objectID = p.childObjectID "
       "WHERE o.objectType = 268435712 ORDER BY o.titleForSort DESC"},
      {"first",
       {20},
       "SELECT m.objectID FROM music m JOIN objects o USING (objectID) WHERE m.albumID = " + IdText("first") +
           " ORDER BY o.titleForSort DESC"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ZofDBElementList children;
    ASSERT_EQ(XP_S_OK, Element(cases[i].name)->EnumerateChildren(caps_, children, nullptr, cases[i].codes));
    EXPECT_EQ(ToolIds(cases[i].question), IdsOf(children)) << "case " << i;
  }
  // Representatives: the first entry of the playlist, the lowest-numbered track of the album.
  struct Representative {
    const char* group;
    const char* song;
  } representatives[] = {{"playlist", "gamma"}, {"first", "beta"}};
  for (const Representative& r : representatives) {
    XpSharedPtr<IZofDBThumbnailInfo> thumbnail;
    // The playlist and the album elements are thumbnail extractors themselves, so the cast gives
    // another interface of the same object.
    auto extractor = XpSharedPtr<IZovDBThumbnailExtractor>::DynamicCast(Element(r.group));
    ASSERT_EQ(XP_S_OK, extractor->ExtractThumbnail(u"", caps_, thumbnail)) << r.group;
    // gamma was added with offset 11 and beta with 22, so taking the wrong song, for instance
    // alpha with 33, is noticed.
    EXPECT_EQ(Tool("SELECT offset FROM thumbnailImages WHERE targetObjectID = " + IdText(r.song)),
              std::to_string(thumbnail->GetOffset()) + "\n")
        << r.group;
  }
  auto playlist = XpSharedPtr<ZovDBMusicPlaylist>::DynamicCast(Element("playlist"));
  std::int32_t items = 0;
  EXPECT_EQ(XP_S_OK, playlist->CountItems(u"acc", caps_, &items));
  // Three entries are stored, but the plain file among them is no item.
  EXPECT_EQ(2, items);
  std::uint32_t item;
  EXPECT_EQ(XP_E_NOTIMPL, playlist->GetItem(u"", caps_, &item));

  struct ArtistCase {
    const char* album;
    XpResult result;
    const char* artist;
  } artists[] = {{"first", XP_S_OK, "Ann"}, {"lonely", DbObjectNotFound, ""}};
  // Both tracks of First are by Ann. The only track of Lonely has no artist, which is reported as
  // not found with the text left empty.
  for (const ArtistCase& c : artists) {
    XpString artist;
    auto album = XpSharedPtr<IZofDBMusicAlbum>::DynamicCast(Element(c.album));
    EXPECT_EQ(c.result, album->GetAlbumArtist(caps_, artist)) << c.album;
    EXPECT_EQ(c.artist, artist.ToUtf8()) << c.album;
  }
}

TEST_F(ElementsTest, ArtistListsAllSongsItsAlbumsAndTheUnknownAlbumWhenItHoldsSongs) {
  const auto artist = Element("ann");
  std::int32_t count = 0;
  // The question below wraps album in ifnull because count(DISTINCT ...) skips NULL. First, Second
  // and the empty text make 3, and the all-songs view brings the count to 4.
  ASSERT_EQ(XP_S_OK, artist->CountChildren(caps_, &count, nullptr));
  // Two albums, the songs without album, and all songs.
  EXPECT_EQ(
      std::stoi(Tool("SELECT count(DISTINCT ifnull(album, '')) + 1 FROM music WHERE trackArtistID = " + IdText("ann"))),
      count);
  ZofDBElementList children;
  // Code 20 turns only the albums around, so Second comes before First. The all-songs view stays
  // in front and the unknown-album view at the end.
  ASSERT_EQ(XP_S_OK, artist->EnumerateChildren(caps_, children, nullptr, {20}));
  EXPECT_EQ((std::vector<std::uint32_t>{kAllSongsType, ZovDBTypeAlbum, ZovDBTypeAlbum, kUnknownAlbumType}),
            TypesOf(children));
  EXPECT_EQ((std::vector<std::string>{"All", "Second", "First", "Unknown"}), TitlesOf(children));

  // A genre whose songs all have an album lists no unknown-album view.
  ZofDBElementList genre;
  // alpha and beta are the songs of this genre and both belong to First, so the count of the
  // unknown-album view is 0 and it is left out.
  ASSERT_EQ(XP_S_OK, Element("pop")->EnumerateChildren(caps_, genre, nullptr, {}));
  EXPECT_EQ((std::vector<std::string>{"All", "First"}), TitlesOf(genre));

  // The search finds the artist's albums.
  ZofDBElementList found;
  // A null search object is enough here: the registered statement looks only at its scope, the id
  // of the artist.
  ASSERT_EQ(XP_S_OK, artist->Search(XpSharedPtr<IZofDBSearchInformation>(), found, nullptr, 0));
  EXPECT_EQ((std::vector<std::string>{"First", "Second"}), TitlesOf(found));

  // A failing album counter is reported, not counted as no albums.
  TestAlbumCounter::failing = true;
  count = 42;
  // 42 is a value no count here could give, so finding it again proves that the failed call wrote
  // nothing.
  EXPECT_EQ(DbSqlError, Element("ann")->CountChildren(caps_, &count, nullptr));
  EXPECT_EQ(42, count);
  StoppedAborter stop;
  EXPECT_EQ(XP_E_ABORT, artist->EnumerateChildren(caps_, children, &stop, {}));
  EXPECT_FALSE(artist->HasParent());
  EXPECT_THROW(artist->GetParentHandle(), std::logic_error);
}

TEST_F(ElementsTest, ContentCarriesItsRecordDatesLicenseAndCaption) {
  // NULL title and creation date: no title, an invalid date, the row still builds.
  const auto untitled = Element("untitled");
  EXPECT_FALSE(untitled->GetFileSystemInfo()->GetDateCreated().IsValid());
  EXPECT_TRUE(untitled->GetFileSystemInfo()->GetDateLastModified().IsValid());
  const auto photo = Element("photo");
  // The record comes as a bare pointer, so the element is kept in a variable for as long as the
  // record is read.
  auto* photoRecord = dynamic_cast<ZofMetadataInfoPhoto*>(photo->GetMetadataInfo());
  EXPECT_FALSE(photoRecord->movieProfileVersion.HasValue());
  EXPECT_EQ(27, photoRecord->photoCodec.Value());
  EXPECT_FALSE(photo->GetFileSystemInfo()->GetDateLastModified().IsValid());

  struct Case {
    const char* video;
    const char* license;  // nullptr: none
    const char* caption;
  } cases[] = {{"licensed", "license", nullptr}, {"captioned", nullptr, "caption"}, {"plain", nullptr, nullptr}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto video = XpSharedPtr<IZofDBContent>::DynamicCast(Element(cases[i].video));
    ASSERT_TRUE(video) << "case " << i;
    EXPECT_EQ(cases[i].license != nullptr, video->HasLicense()) << "case " << i;
    EXPECT_EQ(cases[i].caption != nullptr, video->HasClosedCaption()) << "case " << i;
    if (cases[i].license) {
      EXPECT_EQ(named_[cases[i].license], video->GetLicenseHandle()) << "case " << i;
    } else {
      // Asking for a handle that does not exist throws instead of returning 0, so callers have to
      // ask HasLicense or HasClosedCaption first.
      EXPECT_THROW(video->GetLicenseHandle(), std::logic_error) << "case " << i;
    }
    if (cases[i].caption) {
      EXPECT_EQ(named_[cases[i].caption], video->GetClosedCaptionHandle()) << "case " << i;
    } else {
      EXPECT_THROW(video->GetClosedCaptionHandle(), std::logic_error) << "case " << i;
    }
  }
  // Content has no children and answers a search with an emptied list.
  ZofDBElementList list{Element("alpha")};
  EXPECT_EQ(XP_S_OK, Element("beta")->EnumerateChildren(caps_, list, nullptr, {}));
  EXPECT_EQ(1u, list.size());
  EXPECT_EQ(XP_S_OK, Element("beta")->Search(XpSharedPtr<IZofDBSearchInformation>(), list, nullptr, 0));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(Element("beta")->HasParent());

  // A plain file is its own parent and has no children; the license's date comes from its source.
  const auto file = Element("/lib/three/a.dat");
  EXPECT_EQ(file->GetHandle(), file->GetParentHandle());
  EXPECT_FALSE(file->GetFileSystemInfo()->GetDateCreated().IsValid());
  EXPECT_EQ(XP_E_NOTIMPL, file->Search(XpSharedPtr<IZofDBSearchInformation>(), list, nullptr, 0));
  // Compares whole days only; the license was added with Date() as its date.
  EXPECT_EQ(Date().GetDayNumber(), Element("license")->GetFileSystemInfo()->GetDateLastModified().GetDayNumber());

  // The save-data record, with the account of its group.
  const auto withoutAccount = Element("save3");
  auto* save = dynamic_cast<ZofMetadataInfoSaveData*>(withoutAccount->GetMetadataInfo());
  // The record was written without an account, yet reading it back gives a value that is empty,
  // not a missing one. Calling Value without a check relies on this.
  EXPECT_EQ("", save->account.Value().ToUtf8());
  EXPECT_EQ("acc",
            dynamic_cast<ZofMetadataInfoSaveData*>(Element("save1")->GetMetadataInfo())->account.Value().ToUtf8());
  // A folder inside save data has no record of its own, unlike the save-data folder above it, and
  // asking for one throws.
  EXPECT_THROW(Element("saveFolder")->GetMetadataInfo(), std::logic_error);
}

TEST_F(ElementsTest, RootsCountAndListTheirViewsByCapability) {
  struct Case {
    std::uint32_t root;
    std::vector<std::uint32_t> features;
    // The expected types are also in the expected order. With no features the playlist view and
    // both folder views are missing, and the other views remain.
    std::vector<std::uint32_t> types;
  } cases[] = {
      {1, {4, 5, 6}, {0x40000116, 0x40000115, 0x40000117, 0x40000118, 0x40000114}},
      {1, {}, {0x40000116, 0x40000115, 0x40000117, 0x40000118}},
      {2, {4, 5, 6}, {0x4000020A, 0x40000208, 0x4000020B}},
      {2, {}, {0x4000020A, 0x40000208}},
      {3, {4, 5, 6}, {0x40000401, 0x40000403}},
      {3, {}, {0x40000401}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The capabilities belong to the call and not to the root: they are passed to each count and
    // listing.
    const TestCaps caps(cases[i].features);
    const auto root = Root(cases[i].root);
    std::int32_t count = 0;
    EXPECT_EQ(XP_S_OK, root->CountChildren(caps, &count, nullptr)) << "case " << i;
    EXPECT_EQ(static_cast<std::int32_t>(cases[i].types.size()), count) << "case " << i;
    ZofDBElementList children;
    // The account does not narrow the views of these roots, so the filtered listing must match the
    // unfiltered count above.
    EXPECT_EQ(XP_S_OK, root->EnumerateChildrenFiltered(u"acc", caps, children, nullptr, {})) << "case " << i;
    EXPECT_EQ(cases[i].types, TypesOf(children)) << "case " << i;
    // A stopped aborter: nothing counted or listed.
    StoppedAborter stop;
    // 9 is more than any root's number of views, so a count written in spite of the abort would
    // show. The list still holds the views of the listing before and must keep that size.
    count = 9;
    EXPECT_EQ(XP_E_ABORT, root->CountChildren(caps, &count, &stop)) << "case " << i;
    EXPECT_EQ(XP_E_ABORT, root->EnumerateChildren(caps, children, &stop, {})) << "case " << i;
    EXPECT_EQ(9, count) << "case " << i;
    EXPECT_EQ(cases[i].types.size(), children.size()) << "case " << i;
  }
  // The folder views are made of the configured home folders.
  ZofDBElementList photoViews, videoViews;
  // Feature 6 alone is enough for the photo folder view, and feature 5 alone for the video folder
  // view.
  Root(2)->EnumerateChildren(TestCaps({6}), photoViews, nullptr, {});
  Root(3)->EnumerateChildren(TestCaps({5}), videoViews, nullptr, {});
  // Relies on the folder view being the last one listed, as the cases above require.
  EXPECT_EQ(u"/home/u/Pictures", dynamic_cast<TestView*>(photoViews.back().Get())->homeFolder.GetString());
  EXPECT_EQ(u"/home/u/Videos", dynamic_cast<TestView*>(videoViews.back().Get())->homeFolder.GetString());

  struct TitleCase {
    std::uint32_t root;
    std::uint32_t type;
    const char* title;
  } titles[] = {
      {1, 0x400001FF, "Music"}, {2, 0x400002FF, "Photos"}, {3, 0x400004FF, "Videos"}, {14, 0x20040003, "Saved Data"}};
  for (const TitleCase& c : titles) {
    const auto root = Root(c.root);
    XpString title;
    EXPECT_EQ(XP_S_OK, root->GetTitle(title));
    EXPECT_EQ(c.title, title.ToUtf8());
    EXPECT_EQ(c.root, root->GetHandle());
    EXPECT_EQ(c.type, root->GetObjectType());
    EXPECT_FALSE(root->HasParent());
    EXPECT_THROW(root->GetParentHandle(), std::logic_error);
    EXPECT_THROW(root->GetMetadataInfo(), std::logic_error);
  }
  // Photos and saved data are not searched; the video root asks its folder view with flag 1.
  ZofDBElementList results{Root(1)};
  for (std::uint32_t handle : {2u, 14u}) {
    EXPECT_EQ(XP_E_NOTIMPL, Root(handle)->Search(XpSharedPtr<IZofDBSearchInformation>(), results, nullptr, 0));
    EXPECT_TRUE(results.empty());
  }
  const auto videoRoot = Root(3);
  ZofDBElementList held;
  // Listing and searching must use the same root object: the flags are recorded in the view that
  // this root holds, and held gives access to that view.
  videoRoot->EnumerateChildren(TestCaps({5}), held, nullptr, {});
  EXPECT_EQ(XP_S_OK, videoRoot->Search(XpSharedPtr<IZofDBSearchInformation>(), results, nullptr, 0));
  EXPECT_EQ(1u, results.size());
  // The root was called with flags 0 but passes on 1, and it does so exactly once. The one result
  // is the "found" view the double appends.
  EXPECT_EQ(std::vector<std::uint32_t>{1}, dynamic_cast<TestView*>(held.back().Get())->searchFlags);
}

// With the days 3, 4 and 5, all save data is listed as one, three, two. For account acc the order
// is two, one, since three has no account, and an unknown account gives an empty list rather than
// an error.
TEST_F(ElementsTest, SaveDataRootListsOneAccountNewestFirstAndAllOldestFirst) {
  const auto root = Root(14);
  struct Case {
    const char16_t* account;  // nullptr: every account
    std::string question;
  } cases[] = {
      {nullptr, "SELECT objectID FROM saveData JOIN sources USING (objectID) ORDER BY dateLastModified"},
      {u"acc",
       "SELECT s.objectID FROM saveData s JOIN sources USING (objectID) JOIN objectRelations r ON "
       "r.childObjectID = s.objectID JOIN objects a ON a.objectID = r.parentObjectID WHERE a.objectType = "
       "1073774592 AND a.title = 'acc' ORDER BY dateLastModified DESC"},
      {u"nobody", "SELECT 1 WHERE 0"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::int32_t count = -1;
    ZofDBElementList children;
    if (cases[i].account) {
      EXPECT_EQ(XP_S_OK, root->CountChildrenFiltered(cases[i].account, caps_, &count, nullptr)) << "case " << i;
      EXPECT_EQ(XP_S_OK, root->EnumerateChildrenFiltered(cases[i].account, caps_, children, nullptr, {}))
          << "case " << i;
    } else {
      EXPECT_EQ(XP_S_OK, root->CountChildren(caps_, &count, nullptr)) << "case " << i;
      EXPECT_EQ(XP_S_OK, root->EnumerateChildren(caps_, children, nullptr, {})) << "case " << i;
    }
    const auto expected = ToolIds(cases[i].question);
    EXPECT_EQ(static_cast<std::int32_t>(expected.size()), count) << "case " << i;
    EXPECT_EQ(expected, IdsOf(children)) << "case " << i;
    // Unlike the children of a folder, save data listed by this root names no parent, whether or
    // not an account was given.
    for (const auto& child : children) EXPECT_FALSE(child->HasParent()) << "case " << i;
  }
  // Makes sure that the comparison above was not between two empty lists.
  EXPECT_EQ(3u, ToolIds(cases[0].question).size());
}

TEST_F(ElementsTest, MusicRootSearchesArtistsAlbumsSongsGenresAndPlaylistsInThisOrder) {
  ZofDBElementList results;
  auto search = XpSharedPtr<IZofDBSearchInformation>(new TestSearch(0x100, Root(1)));
  ASSERT_EQ(XP_S_OK, Root(1)->Search(search, results, nullptr, 0));
  std::vector<std::uint32_t> expected;
  // Each pair gives the number of results of a kind, and the order of the pairs is the order in
  // which the kinds must appear.
  for (const auto& [sql, type] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"SELECT count(*) FROM objects WHERE objectType = 1073742085", ZovDBTypeArtist},
           {"SELECT count(DISTINCT albumForSort) FROM music", ZovDBTypeAlbum},
           {"SELECT count(*) FROM music", ZovDBTypeMusic},
           {"SELECT count(*) FROM objects WHERE objectType = 1073742091", ZovDBTypeGenre},
           {"SELECT count(*) FROM objects WHERE objectType = 268435713", ZovDBTypePlaylist}}) {
    // Adds the type once per expected result. The albums First, Second and Lonely, for example,
    // give three album types in a row; the song without an album adds none, because count(DISTINCT
    // ...) skips NULL.
    expected.insert(expected.end(), std::stoi(Tool(sql)), type);
  }
  EXPECT_EQ(expected, TypesOf(results));
  // Results found from the root name the root, handle 1, as their parent, whatever group or folder
  // they are stored in.
  for (const auto& result : results) EXPECT_EQ(1u, result->GetParentHandle());
  StoppedAborter stop;
  EXPECT_EQ(XP_E_ABORT, Root(1)->Search(search, results, &stop, 0));
}

TEST_F(ElementsTest, SearchViewFollowsTheSearchedElementAndOutlivesTheSearch) {
  struct Case {
    // Several searched types share one view type: 0x40000105, 0x4000010B, 0x4000010C and
    // 0x40000115, for example, all lead to 0x4000011C.
    std::uint32_t searchedType;
    std::uint32_t viewType;
  } cases[] = {
      {0x40000403, 0x40000404}, {0x400004FF, 0x40000404}, {0x40000116, 0x4000011B}, {0x40000118, 0x4000011D},
      {0x40000114, 0x4000011E}, {0x40000105, 0x4000011C}, {0x4000010B, 0x4000011C}, {0x4000010C, 0x4000011C},
      {0x40000115, 0x4000011C}, {0x400001FF, 0x4000011A}, {0x40000102, 0x4000011A}, {0x40000109, 0x4000011A},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].viewType, ZovDBSearchResultView::ObjectTypeFor(cases[i].searchedType)) << "case " << i;
  }

  // The raw pointers serve to look into the doubles later; they own nothing. The search owns the
  // element at first, and shared owns the search.
  auto* searched = new TestView(0x40000403, u"Videos", *accessor_, *handles_);
  auto* search = new TestSearch(0x400, XpSharedPtr<IZofDBElement>(searched));
  XpSharedPtr<IZofDBSearchInformation> shared(search);
  XpSharedPtr<IZofDBElement> view;
  ASSERT_EQ(XP_S_OK, accessor_->GetSearchView(258, shared, view));
  EXPECT_EQ(0x40000404u, view->GetObjectType());
  EXPECT_EQ(searched->GetHandle(), view->GetParentHandle());
  // The id comes from a fixed name, so the handle of the view does not depend on which element was
  // searched.
  EXPECT_EQ(handles_->GetHandleForObjectId(ZovDBVirtualViewIdOfName(u"SearchResultView")), view->GetHandle());
  // The search slot moves on: the view still reaches the element it was made for.
  search->Forget();
  XpSharedPtr<IZofDBElement> registered;
  // Fetching the view by its handle shows that the accessor has registered it, so a client needs
  // nothing but the handle.
  ASSERT_EQ(XP_S_OK, accessor_->GetElement(view->GetHandle(), registered));
  ZofDBElementList results;
  EXPECT_EQ(XP_S_OK, registered->Search(shared, results, nullptr, 7));
  // The view passes the flags on unchanged, and the recorded 7 proves that the original element
  // was reached.
  EXPECT_EQ(std::vector<std::uint32_t>{7}, searched->searchFlags);
  // Its count comes from the results, so its own count refuses and leaves the count alone.
  std::int32_t count = 5;
  EXPECT_EQ(XP_E_WRONGSTATE, view->CountChildren(caps_, &count, nullptr));
  EXPECT_EQ(XP_E_WRONGSTATE, view->CountChildrenFiltered(u"acc", caps_, &count, nullptr));
  EXPECT_EQ(5, count);
  // Listing the view succeeds but adds nothing: the one result comes from the search before.
  EXPECT_EQ(XP_S_OK, view->EnumerateChildren(caps_, results, nullptr, {}));
  EXPECT_EQ(1u, results.size());
  // A search without its element is refused.
  XpSharedPtr<IZofDBElement> none;
  // The search has forgotten its element by now, which is what makes this request invalid. The
  // order of the steps in this test therefore matters.
  EXPECT_EQ(DbInvalidArgument, accessor_->GetSearchView(256, shared, none));
  EXPECT_FALSE(none);
}

TEST_F(ElementsTest, ObjectCollectionOfFoldersAndSavedDataHoldsEveryFileOnce) {
  XpSharedPtr<IZofDBObjectCollection> collection;
  // The library folder twice and a folder inside it: each file once.
  ASSERT_EQ(XP_S_OK, accessor_->BuildObjectCollection({named_["lib"], named_["three"], named_["lib"], 14}, caps_,
                                                      collection, nullptr));
  std::vector<std::int64_t> collected;
  for (std::uint32_t handle : collection->GetHandles()) collected.push_back(handles_->GetObjectIdForHandle(handle));
  // The collection's own order is not part of the check. Sorting keeps duplicates, so a file
  // collected twice would still make the comparison fail.
  std::sort(collected.begin(), collected.end());
  // Every object with a file below the two folders and the save data: the files' own rows, not
  // folders or groups.
  const std::string files =
      "SELECT objectID FROM objects JOIN sources USING (objectID) WHERE objectType >= 268435456 AND objectType < "
      "536870912 AND objectType <> 268435713";
  // The range runs from 0x10000000 up to, but not including, 0x20000000. It covers plain files,
  // content, licenses, captions and the files inside save data, while folders and groups lie above
  // it; the playlist, 0x10000101, falls inside and is taken out by name.
  EXPECT_EQ(ToolIds(files + " ORDER BY objectID"), collected);
  // The sizes are summed over the same rows, so a file counted twice would also make the total too
  // large.
  EXPECT_EQ(std::stoll(Tool("SELECT sum(size) FROM (" + files + ") JOIN sources USING (objectID)")),
            collection->GetTotalSize());
}

TEST_F(ElementsTest, MissingRowsAndMissingViewsGiveTheirResults) {
  XpSharedPtr<IZofDBElement> element;
  struct Case {
    std::int64_t id;
    std::uint32_t type;
    // The result depends on the type: photos and videos without their rows are reported as an
    // invalid argument, the other three as not found.
    XpResult result;
  } cases[] = {{900000, ZovDBTypeMusic, DbObjectNotFound},
               {900001, ZovDBTypePhoto, DbInvalidArgument},
               {900002, ZovDBTypeVideo, DbInvalidArgument},
               {900003, ZovDBTypeFolder, DbObjectNotFound},
               {900004, ZovDBTypeSaveData, DbObjectNotFound}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    // An objects row of the type without the rows its class reads.
    accessor_->ExecuteSql(("INSERT INTO objects (objectID, objectType) VALUES (" + std::to_string(cases[i].id) + ", " +
                           std::to_string(cases[i].type) + ")")
                              .c_str());
    const std::uint32_t handle = handles_->GetHandleForObjectId(cases[i].id);
    EXPECT_EQ(cases[i].result, accessor_->GetElement(handle, element)) << "case " << i;
    // Removed at once because the other tests read the same library.
    accessor_->ExecuteSql(("DELETE FROM objects WHERE objectID = " + std::to_string(cases[i].id)).c_str());
  }
  // Calling Create directly shows the exceptions themselves, without the accessor turning them
  // into results. The playlist throws a different type than the artist and the album.
  EXPECT_THROW(ZovDBMusicArtist::Create(*accessor_, 900009, *handles_), std::invalid_argument);
  EXPECT_THROW(ZovDBMusicAlbum::Create(*accessor_, 900009, *handles_), std::invalid_argument);
  EXPECT_THROW(ZovDBMusicPlaylist::Create(*accessor_, 900009, *handles_), ZovDBObjectNotFoundException);
  // Failures while a root builds its views are mapped like every other lookup.
  ZovDBRegisterTopLevelViewFactory(
      ZovDBTopLevelView::AllPhoto,
      [](const XpPath&, IZovDBSQLiteConnection&, ZofObjectHandleStocker&) -> XpSharedPtr<IZofDBElement> {
        throw std::invalid_argument("InvalidArgumentException");
      });
  // The exception thrown while root 2 builds its photo view comes back as a result code and does
  // not reach the caller.
  EXPECT_EQ(DbInvalidArgument, accessor_->GetElement(2, element));
  ZovDBRegisterTopLevelViewFactory(
      ZovDBTopLevelView::AllPhoto,
      [](const XpPath&, IZovDBSQLiteConnection& c, ZofObjectHandleStocker&) -> XpSharedPtr<IZofDBElement> {
        c.ExecuteSql("SELECT * FROM no_such_table");
        return {};
      });
  // The factory registered last is the one that ran, so the earlier failure was not remembered.
  // The failing statement now gives the result for SQL errors.
  EXPECT_EQ(DbSqlError, accessor_->GetElement(2, element));
  // A root whose views nobody registered is not available.
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::AllVideo, {});
  // An empty factory counts as not registered. The logic_error leaves GetElement as an exception
  // here, while the failures above became result codes.
  EXPECT_THROW(accessor_->GetElement(3, element), std::logic_error);
}

}  // namespace
