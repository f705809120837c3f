/*
 * Exercises the listings, counts, pages and searches of the views over one shared library and
 * holds them against whole SQL statements, run on the connection itself, by the sqlite3 tool or by
 * Python on the same file. Much of it concerns answers kept between calls: a test writes through
 * the accessor or through another connection, asks again, and compares with a fresh read, while
 * counters of whole reads and mends tell how the answer came about. The library outlives a test,
 * so the folders a test adds are deleted at its end, though some rewritten sort and search keys
 * stay behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "DatabaseTestFixture.h"
#include "IZofDBAccessor.h"
#include "ZovDBAnswerCache.h"
#include "ZovDBElementFactory.h"
#include "ZovDBElementRegistration.h"
#include "ZovDBKeptListing.h"
#include "ZovDBKeptSearchKeys.h"
#include "ZovDBMusicGroupViews.h"
#include "ZovDBMusicViews.h"
#include "ZovDBPhotoVideoViews.h"
#include "ZovDBSearchInformation.h"
#include "ZovDBSearchStatements.h"

namespace {

constexpr std::uint32_t kPlaylistFeature = 4, kVideoFolderFeature = 5, kPhotoFolderFeature = 6;

class Caps : public TestCaps {
 public:
  Caps() : TestCaps({kPlaylistFeature, kVideoFolderFeature, kPhotoFolderFeature}) {}
};

class CapsSource : public IZovDBCapabilitySource {
 public:
  // Hands out a reference to its own member, so the source has to outlive whatever uses the
  // answer: the fixture's is static, and the one local to a test is declared before the search
  // built on it.
  const IZofCapabilityInformation& GetCapabilityInformation() override { return caps; }
  Caps caps;
};

// Search keys of the fixture: five bytes per character, the last the upper-case letter.
XpMemoryFile SearchKey(const std::u16string& text) {
  std::string bytes;
  // The word "ab" becomes the ten bytes 01 02 03 04 41 01 02 03 04 42. The cast keeps one byte of
  // the upper-cased character, which is enough for the ASCII words used here; a wider character
  // would lose its upper byte and could equal another one.
  for (char16_t c : text) bytes += std::string{'\x01', '\x02', '\x03', '\x04', static_cast<char>(std::towupper(c))};
  XpMemoryFile key;
  std::uint64_t written = 0;
  key.Write(bytes.data(), bytes.size(), &written);
  return key;
}

// Makes the keys of search words the way the rows' own keys are made, so a word matches without
// regard to case. Two words are special: "nokey" fails with 0xC102 before the key is touched, and
// "hex" gives the two bytes 01 AB, less than one unit of five, to show that bytes and not their
// hexadecimal text are compared.
class KeyMaker : public IZovDBSearchKeyMaker {
 public:
  XpResult MakeSearchKey(const XpString& word, XpMemoryFile& key) override {
    if (word.ToStd() == u"nokey") return 0xC102;
    if (word.ToStd() == u"hex") {
      std::uint64_t written = 0;
      key.Write("\x01\xAB", 2, &written);
      return XP_S_OK;
    }
    key = SearchKey(word.ToStd());
    return XP_S_OK;
  }
};

// Both ways of running a statement throw, so a view given this connection meets a database error
// at its first read, without a database file having to be damaged for it.
class BrokenConnection : public IZovDBSQLiteConnection {
 public:
  SQLiteDB::SQLiteStatementRef GetCachedStatement(const char*) override { Fail(); }
  ZovDBRowCursor ExecuteSql(const char*) override { Fail(); }
  std::int64_t GetLastInsertRowId() override { return 0; }

 private:
  // Marked as not returning so that the two callers, which are declared to return a statement and
  // a cursor, may end without a return value.
  [[noreturn]] static void Fail() {
    // The exception is built from an empty handle reference and the code 1, which is SQLITE_ERROR,
    // so no open database is involved.
    throw SQLiteDB::SQLiteException(SQLiteDB::SQLiteRef<SQLiteDB::SQLiteHandleBase>(), 1);
  }
};

// Stands for one file at registration: a path, one metadata record and one date, which serves as
// the creation date and as the date of the last change. The size is 100 bytes for whatever file is
// made. There is no thumbnail, so asking for one in spite of HasThumbnailInfo ends in an
// exception.
class Context : public IZofDBRegistrationContext {
 public:
  Context(const XpString& path, std::shared_ptr<ZofMetadataInfo> record, const XpDateTime& created)
      : path_(path, XP_PATH_KIND_FILE), created_(created), record_(std::move(record)) {}
  const IZofDBFileSystemInfo& GetFileSystemInfo() override { return info_; }
  bool HasMetadataInfo() override { return true; }
  ZofMetadataInfo& GetMetadataInfo() override { return *record_; }
  bool HasThumbnailInfo() override { return false; }
  const IZofDBThumbnailInfo& GetThumbnailInfo() override { throw std::logic_error("none"); }
  void SetExtraValue(std::int64_t) override {}

 private:
  // Being nested, it may read the private members of Context. It refers back to its owner, so a
  // Context must not be copied or moved: the info_ of the copy would go on reading the path and
  // date of the first object.
  class Info : public IZofDBFileSystemInfo {
   public:
    explicit Info(Context& c) : c_(c) {}
    XpPath GetPath() const override { return c_.path_; }
    std::int64_t GetSize() const override { return 100; }
    XpDateTime GetDateCreated() const override { return c_.created_; }
    XpDateTime GetDateLastModified() const override { return c_.created_; }

   private:
    Context& c_;
  };
  XpPath path_;
  XpDateTime created_;
  std::shared_ptr<ZofMetadataInfo> record_;
  // Declared last, so the path, the date and the record are set before it. The constructor of Info
  // merely stores the reference to the owner; its members are read when the registration asks.
  Info info_{*this};
};

// A write a test makes, and whether what the views or searches keep is mended after it.
struct Write {
  const char* name;
  std::function<void()> write;
  // What true demands differs by test: the listing test wants no whole read after the write, the
  // search test wants at least one mend counted. With false nothing is demanded about the way, and
  // just the answers are compared.
  bool mended;
};

// Another connection's write that leaves the rows as they were (a write of the same value leaves
// the file as it is).
constexpr const char* kFlipTwice =
    "UPDATE objects SET flags = ~flags WHERE objectID = (SELECT min(objectID) FROM objects);"
    "UPDATE objects SET flags = ~flags WHERE objectID = (SELECT min(objectID) FROM objects);";

// Gives one title a line in list order, so that comparing two texts compares the order as well as
// the rows. An empty list gives an empty text, which tests use for a search without finds.
std::string Titles(const ZofDBElementList& list) {
  std::string titles;
  for (const auto& e : list) {
    XpString title;
    e->GetTitle(title);
    titles += title.ToUtf8() + "\n";
  }
  return titles;
}

// The helpers that build the library are static, as they run from the static BuildLibrary without
// a test object. The accessor and the handles they use are shared too: what one test leaves in the
// database, the next one finds. A test that adds a folder therefore deletes it, and its contents
// with it, before it ends.
class ViewsTest : public SuiteDatabaseTest<ViewsTest> {
 protected:
  friend class SuiteDatabaseTest<ViewsTest>;
  static void BuildLibrary() {
    ZovDBRegisterElements();
    Build();
  }
  void SetUp() override { ZovDBRegisterElements(); }
  // The folder of the songs added.
  std::uint32_t AddBigSongs(int songs);
  long long FileBytes();
  std::string BigSongAnswers();

  // Registers a folder and returns its handle. A parent of 0 means a folder without a parent and
  // takes another call of the accessor than a folder below an object. A failure marks the test as
  // failed but does not end it, so the caller goes on with the handle as it is.
  static std::uint32_t Folder(std::uint32_t parent, const std::u16string& path) {
    std::uint32_t handle = 0;
    const XpPath folder(XpString(path.c_str()), XP_PATH_KIND_DIRECTORY);
    EXPECT_EQ(XP_S_OK, parent
                           ? accessor_->AddObjectUnderParent(parent, folder.GetFileName(), Key("f"), Key("f"), folder,
                                                             Date(), &handle)
                           : accessor_->AddFolder(folder.GetFileName(), Key("f"), Key("f"), folder, Date(), &handle));
    return handle;
  }
  // Registers a file below the parent and returns its handle. The context lives on the stack for
  // the one call, and the date passed matters to the tests that sort by creation date or list
  // undated photos by month.
  static std::uint32_t Add(std::uint32_t parent, const std::u16string& path, std::shared_ptr<ZofMetadataInfo> record,
                           const XpDateTime& created = Date(1)) {
    Context context(XpString(path.c_str()), std::move(record), created);
    std::uint32_t handle = 0;
    EXPECT_EQ(XP_S_OK, accessor_->RegisterContent(parent, context, &handle));
    return handle;
  }
  // A null artist or album leaves the song without one, which is what puts it under Unknown in the
  // views: Echo has the album Lonely but no artist. With keyedAlbum false the song keeps the
  // album's name and loses its sort key, so Hotel's album Nameless does not appear in the albums
  // view.
  static void Song(std::uint32_t parent, const char* title, const char* artist, const char* album, int track,
                   const char* genre, bool keyedAlbum = true) {
    // The leading colons reach the free function of this name; without them the member being
    // defined here would be found and would call itself.
    auto song = ::Song(title, artist, album, genre);
    song->titleForSearch = SearchKey(XpStringFromUtf8StdString(title).ToStd());
    if (artist) song->artistForSearch = SearchKey(XpStringFromUtf8StdString(artist).ToStd());
    if (album) song->albumForSearch = SearchKey(XpStringFromUtf8StdString(album).ToStd());
    if (!keyedAlbum) song->albumForSort = XpMemoryFile();
    song->trackNumber = track;
    // The path is made from the title and begins with /lib whatever the parent is: Kilo, added
    // below another folder, is registered as /lib/Kilo.mp3. The parent handle and not the path
    // decides with which folder such a song is deleted. Titles have to differ for the paths to
    // differ.
    Add(parent, u"/lib/" + XpStringFromUtf8StdString(title).ToStd() + u".mp3", song);
  }
  // The title is the whole path, so a test can look for a file name in the text of a listing. An
  // empty date taken, as for undated.jpg, makes the month view go by the creation date. The codec
  // matters through the value 27, which keeps a photo out of that view.
  static void Photo(std::uint32_t parent, const std::u16string& path, const XpDateTime& taken, int codec,
                    const XpDateTime& created = Date(1)) {
    auto photo = std::make_shared<ZofMetadataInfoPhoto>();
    photo->title = XpString(path.c_str());
    photo->titleForSort = Key("p");
    photo->photoCodec = codec;
    photo->dateTimeOriginal = taken;
    Add(parent, path, photo, created);
  }
  // The title serves as the source of the sort key and the search key too. An account ties the
  // video to that account's searches: otherLicensed is found by a search of the account other and
  // not by one of the account acc.
  static std::uint32_t Video(std::uint32_t parent, const std::u16string& path, const char* title,
                             const char* account = nullptr) {
    auto video = std::make_shared<ZofMetadataInfoVideo>();
    video->title = XpStringFromUtf8StdString(title);
    video->titleForSort = Key(title);
    video->titleForSearch = SearchKey(XpStringFromUtf8StdString(title).ToStd());
    if (account) video->account = XpStringFromUtf8StdString(account);
    return Add(parent, path, video);
  }

  // The texts expected by the tests rest on these rows, so a song more or less changes several of
  // them. Ann, for example, has two songs on First, one on Second and one without an album, which
  // makes her view read All, First, Second, Unknown. The nine songs are also the whole of the
  // Songs view.
  static void Build() {
    const std::uint32_t lib = Folder(0, u"/lib");
    Song(lib, "Alpha", "Ann", "First", 2, "Pop");
    Song(lib, "Beta", "Ann", "First", 1, "Pop");
    Song(lib, "Gamma", "Ann", "Second", 1, nullptr);
    Song(lib, "Delta", "Ann", nullptr, 0, "Rock");
    Song(lib, "Echo", nullptr, "Lonely", 1, "Pop");
    Song(lib, "Foxtrot", nullptr, nullptr, 0, nullptr);
    // The album's name begins with the word that titles the All entry next to it under Bob; the
    // test of the handles needs the two to stay apart.
    Song(lib, "Golf", "Bob", "AllMusic", 1, "Rock");
    Song(lib, "Hotel", "Bob", "Nameless", 1, nullptr, false);
    Song(lib, "Hexy", "Cy", nullptr, 0, nullptr);
    // Bytes 30 1A B0: their hexadecimal text holds "01AB" across byte boundaries.
    EXPECT_EQ("", RunSqliteTool(file_, "UPDATE objects SET titleForSearch = X'301AB00000' WHERE title = 'Hexy'"));

    const std::uint32_t pictures = Folder(0, u"/home/u/Pictures");
    // Read as UTC this is half an hour before June. Nine hours on, in Asia/Tokyo, it is 08:30 on
    // the first of June, while in America/St_Johns, which is behind UTC, it is still May. This one
    // photo is what makes the two zones differ.
    Photo(pictures, u"/home/u/Pictures/late.jpg", XpDateTime(2014, 5, 31, 23, 30, 0), 1);
    // Without a date taken the photo goes by its creation date, noon in the middle of June, which
    // no zone moves into another month.
    Photo(pictures, u"/home/u/Pictures/undated.jpg", XpDateTime(), 1, XpDateTime(2014, 6, 15, 12, 0, 0));
    // The one photo of 2013. Its codec 27 keeps it out of the month view, so a bucket 2013/01 in a
    // listing would mean that the exclusion was lost.
    Photo(pictures, u"/home/u/Pictures/excluded.jpg", XpDateTime(2013, 1, 10, 12, 0, 0), 27);
    const std::uint32_t trip = Folder(pictures, u"/home/u/Pictures/2014/05");
    Photo(trip, u"/home/u/Pictures/2014/05/early.jpg", XpDateTime(2014, 5, 1, 12, 0, 0), 1);

    const std::uint32_t videos = Folder(0, u"/home/u/Videos");
    // Names that a LIKE pattern would mix up.
    for (const char16_t* name : {u"x_y", u"xAy", u"X_Y", u"p%q", u"pZq"}) {
      // In a LIKE pattern an underscore stands for one character, a percent sign for any run of
      // them, and ASCII letters match in either case. As a pattern x_y would take in xAy and X_Y,
      // and p%q would take in pZq. With one clip in each folder, a search that strays into a
      // neighbour finds more than one.
      const std::u16string path = u"/home/u/Videos/" + std::u16string(name);
      Video(Folder(videos, path), path + u"/clip.mp4", "clip");
    }
    std::u16string path = u"/home/u/Videos";
    std::uint32_t parent = videos;
    // Nine folders, one inside the other, are two more than the listing reaches: L7 is the last
    // one shown, and L8 and L9 are there to be left out. Each level holds one video, so the number
    // of videos found tells how many levels a search went down.
    for (int level = 1; level <= 9; ++level) {
      path += u"/L" + ToU16(std::to_string(level));
      parent = Folder(parent, path);
      Video(parent, path + u"/deep.mp4", "deep");
    }
    Video(videos, u"/home/u/Videos/free.mp4", "free");
    named_["accLicensed"] = Video(videos, u"/home/u/Videos/accLicensed.mp4", "accLicensed", "acc");
    Video(videos, u"/home/u/Videos/accPlain.mp4", "accPlain", "acc");
    named_["otherLicensed"] = Video(videos, u"/home/u/Videos/otherLicensed.mp4", "otherLicensed", "other");
    std::uint32_t license = 0;
    // A license names the video by its handle, which is why the handles were put aside when the
    // videos were added. The video accPlain has the account acc as well but gets no license.
    EXPECT_EQ(XP_S_OK, accessor_->AddLicense(videos, named_["accLicensed"], XpPath(u"/home/u/Videos/a.lic", 0), 5,
                                             Date(), Date(), u"acc", &license));
    EXPECT_EQ(XP_S_OK, accessor_->AddLicense(videos, named_["otherLicensed"], XpPath(u"/home/u/Videos/o.lic", 0), 5,
                                             Date(), Date(), u"other", &license));
  }

  // The handles 1, 2 and 3 open the roots of music, photos and videos; the handle of a registered
  // object opens that object the same way. A failure is reported with the handle and gives back
  // the pointer as the call left it.
  static XpSharedPtr<IZofDBElement> Root(std::uint32_t handle) {
    XpSharedPtr<IZofDBElement> element;
    EXPECT_EQ(XP_S_OK, accessor_->GetElement(handle, element)) << handle;
    return element;
  }
  // Lists the whole parent in its default order and takes the first child whose title is exactly
  // the one asked for, so each step of a path costs a listing. Without a match the test is marked
  // as failed and a null pointer returned. With an account the listing is the filtered one.
  static XpSharedPtr<IZofDBElement> Child(const XpSharedPtr<IZofDBElement>& parent, const char* title,
                                          const XpString* account = nullptr) {
    ZofDBElementList children;
    EXPECT_EQ(XP_S_OK, account ? parent->EnumerateChildrenFiltered(*account, caps_, children, nullptr, {})
                               : parent->EnumerateChildren(caps_, children, nullptr, {}));
    for (const auto& child : children) {
      XpString text;
      child->GetTitle(text);
      if (text.ToUtf8() == title) return child;
    }
    ADD_FAILURE() << "no child " << title;
    return XpSharedPtr<IZofDBElement>();
  }
  // Reads and writes as another program would: the tool opens the file on its own. It therefore
  // sees only what has been committed, and a write through it counts as another connection's for
  // what the accessor keeps. Rows come back as text, each ended by a newline.
  static std::string Sql(const std::string& sql) { return RunSqliteTool(file_, sql); }
  // Deletes the object registered under the path.
  static void DeleteFile(const std::string& path) {
    // The number is parsed up to the newline of the tool's output. If no source has the path, the
    // output is empty and stoll throws, which fails the test at this point instead of deleting
    // some other object.
    const std::int64_t id = std::stoll(Sql("SELECT objectID FROM sources WHERE path = '" + path + "'"));
    ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(handles_->GetHandleForObjectId(id)));
  }
  // Writes the objects rows of the first songs again and again (many rows, few objects): gives the
  // songs' title keys a unit more and takes it back, times times in all (an even number leaves them
  // as they were).
  static void WriteRowsOfFirstSongs(int songs, int times) {
    // The LIMIT has no order, so SQLite picks the songs. The statements write objects and not
    // music, so the take-back chooses from an unchanged table and meets the songs that were given
    // the unit.
    const std::string which = " WHERE objectID IN (SELECT objectID FROM music LIMIT " + std::to_string(songs) + ")";
    // The unit is five bytes, 01 02 03 04 41, the key maker's form of the letter A, so the key
    // stays a row of whole units and the other statement can cut it off again by length. The cast
    // is needed because || gives text in SQLite, while the keys are blobs.
    const std::string more =
        "UPDATE objects SET titleForSearch = CAST(titleForSearch || X'0102030441' AS BLOB)" + which;
    const std::string less =
        "UPDATE objects SET titleForSearch = substr(titleForSearch, 1, length(titleForSearch) - 5)" + which;
    // Even turns add the unit and odd turns take it away. Ten songs and 500 turns make 5000 row
    // writes on ten objects, and the last turn, number 499, leaves the keys as they were.
    for (int i = 0; i < times; ++i) accessor_->ExecuteSql((i % 2 == 0 ? more : less).c_str());
  }
  // Prepares a search the way a caller of the views does, with the element's handle as the
  // container. The fields are a bit set: 2 alone, for one, is an artist-only search. A failed
  // Prepare is reported, and the search is returned all the same.
  static XpSharedPtr<IZofDBSearchInformation> Search(const char16_t* text, std::uint32_t fields,
                                                     const XpSharedPtr<IZofDBElement>& element,
                                                     const char16_t* account = u"acc") {
    auto* search = new ZovDBSearchInformation(capsSource_);
    search->SetAccountId(account);
    // The key maker ends with this function while the search lives on, so the keys of the words
    // have to be made during Prepare.
    KeyMaker maker;
    EXPECT_EQ(XP_S_OK, search->Prepare(maker, capsSource_, element, text, element->GetHandle(), fields));
    return XpSharedPtr<IZofDBSearchInformation>(search);
  }

  // Every container below the element counts what it lists, down to the given depth.
  static void ExpectCountsMatchListings(const XpSharedPtr<IZofDBElement>& element, int depth, const XpString* account,
                                        const std::string& where) {
    // Starts at a value no listing can have, so a count that was never written fails the
    // comparison below. The ASSERTs leave this level of the recursion only; the siblings of a
    // failing element are still visited.
    std::int32_t count = -1;
    ZofDBElementList children;
    XpString title;
    element->GetTitle(title);
    const std::string here = where + "/" + title.ToUtf8();
    if (account) {
      ASSERT_EQ(XP_S_OK, element->CountChildrenFiltered(*account, caps_, &count, nullptr)) << here;
      ASSERT_EQ(XP_S_OK, element->EnumerateChildrenFiltered(*account, caps_, children, nullptr, {})) << here;
    } else {
      ASSERT_EQ(XP_S_OK, element->CountChildren(caps_, &count, nullptr)) << here;
      ASSERT_EQ(XP_S_OK, element->EnumerateChildren(caps_, children, nullptr, {})) << here;
    }
    // The failure message carries the path of titles walked so far and the listing itself, since
    // the same check runs for hundreds of containers and the bare numbers would not tell which one
    // is off.
    EXPECT_EQ(static_cast<std::int32_t>(children.size()), count) << here << "\n" << Titles(children);
    if (depth == 0) return;
    for (const auto& child : children) {
      // Children whose type has 1 as its highest hexadecimal digit are not opened. A view such as
      // the All entry of an artist has the type 0x40000104, whose highest digit is 4, and is
      // walked into.
      if ((child->GetObjectType() & 0xF0000000) == 0x10000000) continue;
      ExpectCountsMatchListings(child, depth - 1, account, here);
    }
  }

  // The months the photos' By Month view lists.
  static std::string KeptMonths() {
    // Goes through the view and not through a statement, so that the bucket keys the view keeps
    // are what answers. It is handed to KeptAnswers as a plain function, hence static and without
    // parameters.
    ZofDBElementList months;
    EXPECT_EQ(XP_S_OK, Child(Root(2), "By Month")->EnumerateChildren(caps_, months, nullptr, {}));
    const std::string titles = Titles(months);
    ZovDBClearVirtualObjects();
    return titles;
  }

  static inline Caps caps_;
  static inline CapsSource capsSource_;
};

TEST(SearchInformationTest, SplitsWordsAtWhiteSpaceUpToTenWordsOf254Characters) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> words;
  };
  // Longer by 46 than a word may be. The rest is cut off and does not become a second word, so the
  // list expected for it has one entry. Words past the tenth are dropped in the same silent way.
  const std::u16string long300(300, u'a');
  const Case cases[] = {
      {long300, {std::u16string(254, u'a')}},
      {u"a  b\tc", {u"a", u"b", u"c"}},
      {u"1 2 3 4 5 6 7 8 9 10 11 12", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10"}},
      {u"   ", {}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> words;
    for (const XpString& w : ZovDBSearchInformation::SplitWords(XpString(c.text.c_str()))) words.push_back(w.ToStd());
    EXPECT_EQ(c.words, words) << XpString(c.text.c_str()).ToUtf8();
  }
}

TEST(SearchInformationTest, AFailedPrepareKeepsThePreviousSearch) {
  CapsSource caps;
  KeyMaker maker;
  ZovDBSearchInformation search(caps);
  const XpSharedPtr<IZofDBElement> none;
  // This is the state that both failing calls below must leave untouched: two words, the container
  // 7 and the fields 3. The failing calls use other containers and fields, so a value taken over
  // too early would show.
  ASSERT_EQ(XP_S_OK, search.Prepare(maker, caps, none, u"one two", 7, 0x3));
  EXPECT_EQ(0xE408, search.Prepare(maker, caps, none, u"  ", 8, 0x1));
  // A word without key would match every row: the maker's failure is the result.
  EXPECT_EQ(0xC102, search.Prepare(maker, caps, none, u"three nokey", 9, 0x1));
  // In the second failing text the word "three" gets its key before "nokey" fails. A search that
  // stored its words one by one would by now have lost "one", so words and keys have to be put in
  // place after the last key is made.
  EXPECT_EQ(2, search.GetWordCount());
  EXPECT_EQ(u"two", search.GetWord(1).ToStd());
  EXPECT_EQ(7u, search.GetContainerHandle());
  EXPECT_EQ(0x3u, search.GetSearchFields());
  EXPECT_EQ(u"one two", search.GetSearchText().ToStd());
  EXPECT_THROW(search.GetWord(2), std::out_of_range);
  // The second word, "two", has three letters and so a key of three units, 15 bytes. An index
  // outside the words writes nothing and reports nothing, unlike GetWord above, which throws; that
  // the size stays at 15 shows it for 2 and for -1.
  XpMemoryFile key;
  search.WriteKey(1, key);
  EXPECT_EQ(15, key.GetSize());
  search.WriteKey(2, key);
  search.WriteKey(-1, key);
  EXPECT_EQ(15, key.GetSize());
}

TEST(SearchStatementsTest, KeysMatchOnlyAtWholeUnits) {
  struct Case {
    std::string haystack, needle;
    bool found;
  };
  // A unit is five bytes, so a find may begin at the bytes 0, 5, 10 and so on. "CDEFG" stands in
  // "ABCDEFGHIJ" from byte 2 and is no find, while "FGHIJ" begins at byte 5 and is one. A needle
  // without bytes is held by every haystack, and a needle longer than the haystack by none.
  const Case cases[] = {
      {"ABCDEFGHIJ", "FGHIJ", true},
      {"ABCDEFGHIJ", "CDEFG", false},
      {"ABCDEFGHIJ", "ABCDE", true},
      {"ABCDE", "ABCDEFGHIJ", false},
      {"ABCDE", "", true},
      {"", "ABCDE", false},
      // Needles of eight bytes and more are compared head first.
      {"ABCDEFGHIJKLMNO", "FGHIJKLMNO", true},
      {"ABCDEFGHIJKLMNO", "CDEFGHIJKL", false},
      {"ABCDEFGHIJKLMNO", "FGHIJKLMNX", false},
      {"ABCDEFGHIJKLM", "FGHIJKLMNO", false},
      {"ABCDEFGHIJKLMNO", "KLMNOKLM", false},
      {"ABCDEFGHIJKLMNO", "FGHIJKLM", true},
  };
  // Two of the longer needles test the end of the haystack: "KLMNOKLM" agrees with the last five
  // bytes and then runs past them, so it must fail without reading on. "FGHIJKLM" has eight bytes,
  // not a whole number of units, and is found: the start has to lie on a unit, the end need not.
  for (const Case& c : cases) {
    EXPECT_EQ(c.found, ZovDBKeyContains(reinterpret_cast<const std::uint8_t*>(c.haystack.data()),
                                        static_cast<std::int64_t>(c.haystack.size()),
                                        reinterpret_cast<const std::uint8_t*>(c.needle.data()),
                                        static_cast<std::int64_t>(c.needle.size())))
        << c.haystack << " / " << c.needle;
  }
}

TEST_F(ViewsTest, RootsListTheirViewsAndEveryViewCountsWhatItLists) {
  EXPECT_EQ("Artists\nAlbums\nSongs\nGenres\nPlaylists\n", [] {
    ZofDBElementList views;
    Root(1)->EnumerateChildren(caps_, views, nullptr, {});
    return Titles(views);
  }());
  // Four levels take the music root over Artists and Ann down to First, whose children are songs
  // and are not opened.
  for (std::uint32_t root : {1u, 2u}) ExpectCountsMatchListings(Root(root), 4, nullptr, "");
  // The folders of the videos nest deeper than the other views: from 10 at the root the walk has 9
  // left at Videos, 8 at L1 and 2 at L7, the last folder listed, so the depth limit of the views
  // is reached before that of the walk.
  ExpectCountsMatchListings(Root(3), 10, nullptr, "");
  const XpString account(u"acc");
  ExpectCountsMatchListings(Root(3), 10, &account, "");
}

TEST_F(ViewsTest, APageOfAViewIsTheSameWindowOfItsWholeListing) {
  const std::pair<std::uint32_t, const char*> views[] = {{1, "Songs"},  {1, "Artists"}, {1, "Albums"},
                                                         {1, "Genres"}, {2, "All"},     {3, "All"}};
  // Puts the old window back in its destructor, so that also an ASSERT that leaves the test early
  // does not hand the changed setting on to the tests after it.
  struct Restore {
    std::int32_t deep = ZovDBDeepWindow();
    ~Restore() { ZovDBSetDeepWindowForTesting(deep); }
  } restore;
  // With deep windows from the first on, every window reads the kept listing of its view.
  for (const std::int32_t deep : {restore.deep, 1}) {
    ZovDBSetDeepWindowForTesting(deep);
    // The code 20 asks for the titles in descending order, the reverse of the Songs view's own
    // order, so a kept listing of one order must not answer for the other.
    for (const ZovDBSortCodes& codes : {ZovDBSortCodes{}, ZovDBSortCodes{20}}) {
      for (const auto& [root, name] : views) {
        const std::string at = std::string(name) + " deep " + std::to_string(deep) + (codes.empty() ? "" : " sorted");
        const auto view = Child(Root(root), name);
        ZofDBElementList all;
        ASSERT_EQ(XP_S_OK, view->EnumerateChildren(caps_, all, nullptr, codes)) << at;
        ASSERT_GE(all.size(), 3u) << at;
        const std::int32_t n = static_cast<std::int32_t>(all.size());
        // For the nine songs of the library these are the first two rows, a window one row longer
        // than what is left, the last row with far too large a count, a start right at the end, a
        // start at 16, past the end, and a window of no rows. The last three have to give an empty
        // page and no error.
        const std::pair<std::int32_t, std::int32_t> windows[] = {{0, 2}, {1, n},     {n - 1, 100},
                                                                 {n, 5}, {n + 7, 1}, {0, 0}};
        for (const auto& [first, count] : windows) {
          ZofDBElementList page;
          ASSERT_EQ(XP_S_OK, ZovDBEnumerateChildrenRange(*view, caps_, first, count, page, nullptr, codes)) << at;
          // Both ends are held within the list, so the iterators stay valid. With nine rows the
          // window 8+100 becomes the rows 8 to 9, which is one row, and 16+1 becomes 9 to 9, which
          // is none.
          ZofDBElementList expected(all.begin() + std::min(first, n),
                                    all.begin() + std::min(n, std::min(first, n) + count));
          ASSERT_EQ(page.size(), expected.size()) << at << " " << first << "+" << count;
          for (size_t i = 0; i < page.size(); ++i)
            EXPECT_EQ(page[i]->GetHandle(), expected[i]->GetHandle())
                << at << " " << first << "+" << count << " #" << i;
        }
        // A start past the end is an empty page, but a negative one is refused as an invalid
        // argument and is not taken as 0.
        ZofDBElementList none;
        EXPECT_EQ(XP_E_INVALIDARG, ZovDBEnumerateChildrenRange(*view, caps_, -1, 5, none, nullptr, codes)) << at;
      }
    }
  }
}

TEST_F(ViewsTest, MusicViewsListTheRowsOfTheirStatements) {
  const auto artists = Child(Root(1), "Artists");
  ZofDBElementList list;
  ASSERT_EQ(XP_S_OK, artists->EnumerateChildren(caps_, list, nullptr, {}));
  EXPECT_EQ("Ann\nBob\nCy\nUnknown\n", Titles(list));
  const auto ann = Child(artists, "Ann");
  list.clear();
  ASSERT_EQ(XP_S_OK, ann->EnumerateChildren(caps_, list, nullptr, {}));
  EXPECT_EQ("All\nFirst\nSecond\nUnknown\n", Titles(list));
  // 1073742085 is 0x40000105, the object type of the artists' rows. It keeps a song or an album
  // that happened to have the same title from being taken for the artist.
  const std::string annId = "(SELECT objectID FROM objects WHERE title = 'Ann' AND objectType = 1073742085)";
  list.clear();
  ASSERT_EQ(XP_S_OK, Child(ann, "All")->EnumerateChildren(caps_, list, nullptr, {}));
  // The first term is 0 for a song with an album key and 1 for one without, which puts the songs
  // without an album last, where SQLite by itself would sort NULL first. For Ann this gives Beta
  // and Alpha by their track numbers, then Gamma, then Delta.
  EXPECT_EQ(Sql("SELECT title FROM v_music WHERE trackArtistID = " + annId +
                " ORDER BY (albumForSort is NULL),albumForSort, trackNumber, titleForSort"),
            Titles(list));
  list.clear();
  ASSERT_EQ(XP_S_OK, Child(ann, "First")->EnumerateChildren(caps_, list, nullptr, {20}));
  EXPECT_EQ("Beta\nAlpha\n", Titles(list));

  const auto unknownArtist = Child(artists, "Unknown");
  list.clear();
  ASSERT_EQ(XP_S_OK, unknownArtist->EnumerateChildren(caps_, list, nullptr, {}));
  EXPECT_EQ("All\nLonely\nUnknown\n", Titles(list));
  // The parents differ inside one listing: the All entry of the unknown artist names the music
  // root, handle 1, while the albums beside it name the unknown artist's view.
  EXPECT_EQ(1u, list[0]->GetParentHandle());
  EXPECT_EQ(unknownArtist->GetHandle(), list[1]->GetParentHandle());

  list.clear();
  ASSERT_EQ(XP_S_OK, Child(Root(1), "Songs")->EnumerateChildren(caps_, list, nullptr, {}));
  EXPECT_EQ(Sql("SELECT title FROM v_music ORDER BY titleForSort"), Titles(list));
  // The key-less album is listed nowhere among the albums, so it is not counted either.
  list.clear();
  ASSERT_EQ(XP_S_OK, Child(Root(1), "Albums")->EnumerateChildren(caps_, list, nullptr, {}));
  EXPECT_EQ("AllMusic\nFirst\nLonely\nSecond\nUnknown\n", Titles(list));

  XpString artist;
  auto* album = dynamic_cast<IZofDBMusicAlbum*>(Child(Child(Root(1), "Genres"), "Pop").Get());
  // A genre must not pass for an album. The element behind the pointer is a temporary that ends
  // with the statement above, so the pointer may be compared with null here but not followed.
  ASSERT_EQ(nullptr, album);
  auto first = Child(Child(Child(Root(1), "Genres"), "Pop"), "First");
  // Here the element is held in a variable first, as the pointer from the cast is called through
  // and does not keep the object alive by itself.
  ASSERT_EQ(XP_S_OK, dynamic_cast<IZofDBMusicAlbum*>(first.Get())->GetAlbumArtist(caps_, artist));
  EXPECT_EQ("Ann", artist.ToUtf8());
}

TEST_F(ViewsTest, KeysFromDataDoNotTakeOtherViewsHandles) {
  const auto bob = Child(Child(Root(1), "Artists"), "Bob");
  const auto all = Child(bob, "All");
  const auto album = Child(bob, "AllMusic");
  // Both are children of Bob and both names begin with the same letters. A handle made from the
  // name without a mark of its kind could fall together for them, and opening one by its handle
  // would then show the other.
  EXPECT_NE(all->GetHandle(), album->GetHandle());
  EXPECT_EQ(0x40000104u, all->GetObjectType());
  EXPECT_EQ(0x40000102u, album->GetObjectType());
  // Album views of the albums view and of an artist are apart too.
  EXPECT_NE(album->GetHandle(), Child(Child(Root(1), "Albums"), "AllMusic")->GetHandle());
}

TEST_F(ViewsTest, FailingAlbumCountsAreReportedNotZero) {
  BrokenConnection broken;
  ZofObjectHandleStocker handles;
  // Any number that is no plausible result will do. It has to be there still after the three
  // calls: a failing count reports DbSqlError and leaves the caller's number alone, since a 0
  // written there would read as an empty view.
  std::int32_t count = 7;
  EXPECT_EQ(DbSqlError, ZovDBMusicByAlbumView(broken, handles).CountChildren(caps_, &count, nullptr));
  EXPECT_EQ(DbSqlError, ZovDBMusicUnknownArtist(broken, handles, 1).CountChildren(caps_, &count, nullptr));
  EXPECT_EQ(DbSqlError, ZovDBAlbumCounterByArtist(broken, 5).CountAlbums(caps_, &count));
  EXPECT_EQ(7, count);
}

TEST_F(ViewsTest, MonthsFollowTheLocalZoneAndUndatedPhotosTheirCreationDate) {
  // The text is copied at once, because the pointer refers into the environment that setenv
  // changes below. Afterwards the pointer serves only to tell whether the variable was set.
  const char* previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  struct Case {
    const char* zone;
    const char* months;
  };
  for (const Case& c : {Case{"Asia/Tokyo", "2014/05\n2014/06\n"}, Case{"America/St_Johns", "2014/05\n2014/06\n"}}) {
    // The sqlite3 tool is started from this process and inherits the variable, so the word
    // 'localtime' in the statement it runs means the same zone as in the view.
    setenv("TZ", c.zone, 1);
    // Makes the C library take up the new zone; the conversion to local time may otherwise go on
    // using the one read before.
    tzset();
    const auto months = Child(Root(2), "By Month");
    ZofDBElementList buckets;
    ASSERT_EQ(XP_S_OK, months->EnumerateChildren(caps_, buckets, nullptr, {}));
    EXPECT_EQ(c.months, Titles(buckets)) << c.zone;
    EXPECT_EQ(Sql("SELECT DISTINCT strftime('%Y/%m', COALESCE(dateTimeOriginal, dateCreated), 'localtime') AS t "
                  "FROM v_photos WHERE photoCodec <> 27 ORDER BY t"),
              Titles(buckets))
        << c.zone;
    std::map<std::string, std::string> photos;
    for (const auto& bucket : buckets) {
      ZofDBElementList list;
      ASSERT_EQ(XP_S_OK, bucket->EnumerateChildren(caps_, list, nullptr, {}));
      // A photo reached through a month has that month's view as its parent, not the folder that
      // holds the file.
      for (const auto& photo : list) EXPECT_EQ(bucket->GetHandle(), photo->GetParentHandle());
      XpString key;
      bucket->GetTitle(key);
      photos[key.ToUtf8()] = Titles(list);
    }
    // Both zones list the same two months, because early.jpg holds May and undated.jpg holds June.
    // The zone shows in the place of late.jpg alone, which moves from May to June for Asia/Tokyo.
    const std::string lateMonth = std::string(c.zone) == "Asia/Tokyo" ? "2014/06" : "2014/05";
    EXPECT_NE(std::string::npos, photos[lateMonth].find("late.jpg")) << c.zone;
    EXPECT_NE(std::string::npos, photos["2014/06"].find("undated.jpg")) << c.zone;
  }
  // A variable that was not set is removed again and not set to an empty text, which would mean
  // UTC and change the local time of the tests that follow.
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ViewsTest, DeepFoldersListAndCountNoSubFoldersAtTheDepthLimit) {
  XpSharedPtr<IZofDBElement> folder = Child(Root(3), "Videos");
  // The by-folder view is depth 1, so L7 is the last level listed.
  for (int level = 1; level <= 6; ++level) folder = Child(folder, ("L" + std::to_string(level)).c_str());
  // L7 is the eighth level when the folder view itself counts as the first. In the database L8
  // lies below it with a video of its own.
  const auto eighth = Child(folder, "L7");
  ASSERT_TRUE(eighth);
  ZofDBElementList list;
  std::int32_t count = -1, folders = -1;
  ASSERT_EQ(XP_S_OK, eighth->EnumerateChildren(caps_, list, nullptr, {}));
  EXPECT_EQ("deep\n", Titles(list));
  ASSERT_EQ(XP_S_OK, eighth->CountChildren(caps_, &count, nullptr));
  // Listing and counting have to stop at the same place. L7 answers with one child, its own video,
  // and with no folders, although its row has a child folder; a count of 1 here would promise a
  // folder that the listing does not show.
  ASSERT_EQ(XP_S_OK, dynamic_cast<IZofDBFolderCollection*>(eighth.Get())->CountFolders(0, &folders));
  EXPECT_EQ(1, count);
  EXPECT_EQ(0, folders);
  EXPECT_EQ(eighth->GetHandle(), list[0]->GetParentHandle());
}

TEST_F(ViewsTest, KeptKeysFindEveryRowThatHoldsTheWordAlsoWhenAllRowsShareABeginning) {
  // Keys as the tests' key maker writes them (a unit of four fixed bytes and the upper-case
  // letter): rows that all begin alike, whose bits a word shares in part, and a few others.
  const auto key = [](const std::string& text) {
    // The four bytes are given with their length, and the letter is appended as a character of its
    // own. A unit built this way is the same as the one SearchKey writes for an ASCII letter.
    std::string bytes;
    for (char c : text) bytes += std::string("\x01\x02\x03\x04", 4) + static_cast<char>(std::toupper(c));
    return bytes;
  };
  std::vector<std::string> keys;
  // 7919 and 1000 have no common factor, so the 600 numbers are all different but come in a
  // scattered order: Album 0, Album 919, Album 838 and so on.
  for (int i = 0; i < 600; ++i) keys.push_back(key("Album " + std::to_string(i * 7919 % 1000)));
  for (const char* text : {"Kalomi Rature", "Mikalo", "kal", "Ka l", "lak", "Skalbum", "Al bum 12"})
    keys.push_back(key(text));
  std::string sql = "SELECT column1, column2 FROM (VALUES ";
  for (size_t i = 0; i < keys.size(); ++i) {
    // The row for keys[i] gets the id i + 100, so an id cannot be mistaken for a position. The
    // rows go out as a list of VALUES, which lets the test choose the keys without touching the
    // library.
    sql += (i ? ",(" : "(") + std::to_string(i + 100) + ", x'";
    for (unsigned char b : keys[i]) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      sql += hex;
    }
    sql += "')";
  }
  sql += ")";
  // The family names its statement by a bare pointer into sql, so that text has to stay as it is
  // while the keys are read.
  const ZovDBKeptSearchKeys kept(*accessor_, ZovDBSearchFamily{sql.c_str(), "", nullptr});
  const char* words[] = {"Kal", "al", "Alb", "bum", "m 1", "12", "7", "Album 99", "lbu", "Ka", "x", "Album"};
  for (size_t w = 0; w < std::size(words); ++w) {
    const std::string needle = key(words[w]);
    std::vector<std::int64_t> expected;
    // The plain matcher goes over all rows one after the other, which gives the ids in ascending
    // order; Find has to return them in that order too. For "Kal" these are 700, 701, 702 and 705,
    // from Kalomi Rature, Mikalo, kal and Skalbum, while "Ka l" and "lak" hold the letters but not
    // the word.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (ZovDBKeyContains(
              reinterpret_cast<const std::uint8_t*>(keys[i].data()), static_cast<std::int64_t>(keys[i].size()),
              reinterpret_cast<const std::uint8_t*>(needle.data()), static_cast<std::int64_t>(needle.size()))) {
        expected.push_back(static_cast<std::int64_t>(i + 100));
      }
    }
    EXPECT_EQ(expected, kept.Find(needle)) << "word " << w << " (" << words[w] << ")";
  }
}

TEST_F(ViewsTest, FolderSearchMatchesTheExactPathAndTheAccount) {
  const auto videos = Child(Root(3), "Videos");
  for (const char* name : {"x_y", "xAy", "X_Y", "p%q", "pZq"}) {
    const auto folder = Child(videos, name);
    ZofDBElementList found;
    ASSERT_EQ(XP_S_OK, folder->Search(Search(u"clip", 1, folder), found, nullptr, 1));
    ASSERT_EQ(1u, found.size()) << name;
    // The clip found has the searched folder as its parent. A find from a folder with a similar
    // name would fail here even if the number of finds were right.
    EXPECT_EQ(folder->GetHandle(), found[0]->GetParentHandle());
  }
  ZofDBElementList found;
  // The word also stands in the title of otherLicensed. That video is missing from the finds
  // because the search is made for the account acc, which Search takes when no other is named.
  ASSERT_EQ(XP_S_OK, videos->Search(Search(u"licensed", 1, videos), found, nullptr, 0));
  EXPECT_EQ("accLicensed\n", Titles(found));
  const char16_t* accounts[] = {u"acc", u"other", u"nobody"};
  const char* expected[] = {"accLicensed\n", "otherLicensed\n", ""};
  for (int i = 0; i < 3; ++i) {
    found.clear();
    // Each account looks for both titles and the finds are joined, so the text expected shows what
    // an account gets and what it does not: acc just the first, other just the second, and nobody
    // neither, though all the searches succeed.
    ASSERT_EQ(XP_S_OK, videos->Search(Search(u"accLicensed", 1, videos, accounts[i]), found, nullptr, 0));
    ZofDBElementList other;
    ASSERT_EQ(XP_S_OK, videos->Search(Search(u"otherLicensed", 1, videos, accounts[i]), other, nullptr, 0));
    found.insert(found.end(), other.begin(), other.end());
    EXPECT_EQ(expected[i], Titles(found)) << i;
  }
  // A recursive search reaches what the listing reaches: the videos of L1 to L7 (depth 8).
  found.clear();
  ASSERT_EQ(XP_S_OK, videos->Search(Search(u"deep", 1, videos), found, nullptr, 1));
  EXPECT_EQ(7u, found.size());
}

TEST_F(ViewsTest, WordSearchesFindWhatAnIndependentMatcherFinds) {
  const auto root = Root(1);
  // One run of the matcher for all words (the interpreter starts slowly): a "=" line per word.
  const char* script =
      "import sqlite3,sys\n"
      "db=sqlite3.connect(sys.argv[1])\n"
      "rows=list(db.execute('SELECT title, titleForSearch FROM v_music'))\n"
      "for w in sys.argv[2:]:\n"
      " key=b''.join(b'\\x01\\x02\\x03\\x04'+c.upper().encode() for c in w)\n"
      " has=lambda k: k is not None and any(k[i:i+len(key)]==key for i in range(0,len(k),5))\n"
      " print('='+''.join(sorted(t+'\\n' for (t,k) in rows if has(k))),end='')\n";
  const std::vector<std::u16string> words = {u"a", u"ta", u"o", u"zz"};
  // The script stands between double quotes in the shell's command, so it has to do without double
  // quotes, dollar signs and backquotes. A backslash before x or n reaches Python unchanged.
  std::string command = "python3 -c \"" + std::string(script) + "\" '" + file_.string() + "'";
  for (const auto& word : words) command += " '" + XpString(word.c_str()).ToUtf8() + "'";
  std::string oracle;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) oracle.append(buffer, n);
  pclose(pipe);
  std::string ours;
  for (const auto& word : words) {
    ZofDBElementList found;
    ASSERT_EQ(XP_S_OK, Child(root, "Songs")->Search(Search(word.c_str(), 1, root), found, nullptr, 0));
    std::vector<std::string> titles;
    // The titles are sorted here as in the script, since this test is about which rows are found
    // and not about their order. The newline is put back before sorting so that both sides sort
    // the same strings.
    std::istringstream lines(Titles(found));
    for (std::string line; std::getline(lines, line);) titles.push_back(line + "\n");
    std::sort(titles.begin(), titles.end());
    ours += "=";
    for (const auto& t : titles) ours += t;
  }
  EXPECT_EQ(oracle, ours);
  // The hexadecimal text of 30 1A B0 holds "01AB"; the key bytes 01 AB are not there.
  EXPECT_EQ("Hexy\n", Sql("SELECT title FROM objects WHERE quote(titleForSearch) LIKE '%01AB%'"));
  // The statement above shows that the digits really do occur in the key's text. That makes the
  // empty result below mean something: the search compares bytes, in which 01 is never followed by
  // AB.
  ZofDBElementList found;
  ASSERT_EQ(XP_S_OK, root->Search(Search(u"hex", 1, root), found, nullptr, 0));
  EXPECT_EQ("", Titles(found));
  // Fields that the root's song search excludes leave no word: nothing is found, without error.
  found.clear();
  // The one find is the artist Ann herself. Her songs do not appear, because the song search
  // started at the root does not look at the artist field.
  ASSERT_EQ(XP_S_OK, root->Search(Search(u"Ann", 0x2, root), found, nullptr, 0));
  EXPECT_EQ("Ann\n", Titles(found));
  // Inside an artist, an artist-only search keeps the scope: every song of the artist.
  const auto ann = Child(Child(root, "Artists"), "Ann");
  found.clear();
  ASSERT_EQ(XP_S_OK, Child(ann, "All")->Search(Search(u"zz", 0x2, ann), found, nullptr, 0));
  // No artist holds "zz". The number is that of Ann's songs, Alpha, Beta, Gamma and Delta, for a
  // search that has lost its last word still keeps to the artist it was started in.
  EXPECT_EQ(4u, found.size());
}

TEST_F(ViewsTest, SearchesFindTheRowsAndOrderOfTheirWholeStatementsAlsoAfterWrites) {
  // The searches test kept keys and then read only the rows found; Python's sqlite3 runs the whole
  // statements with a matcher of its own on the same file.
  struct Case {
    const char16_t* text;
    std::uint32_t fields;
    bool fromRoot;  // else the Songs view, which searches every field asked for
  };
  const Case cases[] = {
      {u"a", 1, true},     {u"t", 1, true},     {u"lo", 1, true},   {u"an", 1, true},
      {u"first", 1, true}, {u"o p", 1, true},   {u"e", 0, true},    {u"pop", 1, true},
      {u"ki", 1, true},    {u"alpha", 1, true}, {u"mix", 1, true},  {u"an", 7, false},
      {u"o", 2, false},    {u"fi", 4, false},   {u"e l", 6, false}, {u"alpha", 1, false},
  };
  // Writes the values to bind as text for the script: " x:" and the hexadecimal key for each word,
  // then " i:" and a number for a statement that takes one of its own. The text "o p" gives two x
  // values of ten digits each.
  const auto parameters = [](const IZofDBSearchInformation& search, const char* own) {
    std::string text;
    for (std::int32_t i = 0; i < search.GetWordCount(); ++i) {
      const std::string key = ZovDBSearchKeyBytes(search, i);
      text += " x:";
      for (const char byte : key) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(byte));
        text += hex;
      }
    }
    return own ? text + " i:" + own : text;
  };
  // Each phase keeps a copy of the file beside its statements, so one run of the interpreter (which
  // starts slowly) answers them all at the end.
  std::vector<std::string> ours;
  std::string phases;
  const auto record = [&] {
    const auto root = Root(1);
    std::string statements, titles;
    for (const Case& c : cases) {
      const auto search = Search(c.text, c.fields, root);
      statements += "=\n";
      const auto add = [&](const char* kind, const std::string& sql, const char* own) {
        // One statement a line, as kind, SQL and values with tabs between them. The script splits
        // on these marks, so a statement must hold neither a tab nor a newline.
        statements += std::string(kind) + "\t" + sql + "\t" + parameters(*search, own) + "\n";
      };
      ZofDBElementList found;
      // The statements go out in the order in which the root's search lists its finds: artists,
      // albums, songs, genres, playlists. The texts are compared line by line, so a change of that
      // order in the search needs the same change here.
      if (c.fromRoot) {
        add("object", ZovDBBuildArtistSearchSql(*search), "1073742085");
        // The album statement gives the title itself in its first column, while the others give an
        // object id that the script has to look up. The word at the start of the line tells it
        // which.
        add("album", ZovDBBuildAlbumSearchSql(*search, ""), nullptr);
        add("object",
            ZovDBBuildMusicSearchSql(*search, ZovDBSearchArtist | ZovDBSearchAlbum, ZovDBOrderByAlbum, "", "v_music"),
            nullptr);
        add("object", ZovDBBuildGenreSearchSql(*search), "1073742091");
        add("object", ZovDBBuildPlaylistSearchSql(*search), nullptr);
        EXPECT_EQ(XP_S_OK, root->Search(search, found, nullptr, 0));
      } else {
        add("object", ZovDBBuildMusicSearchSql(*search, 0, ZovDBOrderByTitleKey, "", "v_music"), nullptr);
        EXPECT_EQ(XP_S_OK, Child(root, "Songs")->Search(search, found, nullptr, 0));
      }
      titles += "=\n" + Titles(found);
      ZovDBClearVirtualObjects();
    }
    // The number of texts recorded so far names the phase, as the text of this phase is added at
    // the very end.
    const std::string name = "phase" + std::to_string(ours.size());
    const std::filesystem::path copy = folder_->File(name + ".db"), list = folder_->File(name + ".txt");
    // The copy is made by the tool and holds what is committed at this moment. Later phases write
    // to the library, and without a copy the script would answer all phases from the last state.
    EXPECT_EQ("", Sql(".backup '" + copy.string() + "'"));
    FILE* out = std::fopen(list.c_str(), "w");
    ASSERT_NE(nullptr, out);
    std::fputs(statements.c_str(), out);
    std::fclose(out);
    phases += " '" + copy.string() + "' '" + list.string() + "'";
    ours.push_back(titles);
  };
  record();

  const std::uint32_t more = Folder(0, u"/kept");
  // Gives the search for "ki" one find among the albums and one among the songs, Kite and Kilo,
  // which the last checks look for in this order.
  Song(more, "Kilo", "Ann", "Kite", 1, "Pop");
  auto list = std::make_shared<ZofMetadataInfoPlaylist>();
  list->title = XpString(u"Mix");
  list->titleForSort = Key("m");
  list->titleForSearch = SearchKey(u"Mix");
  Context holder(XpString(u"/kept/mix.m3u"), list, Date(1));
  std::uint32_t mix = 0;
  ASSERT_EQ(XP_S_OK, accessor_->RegisterFileContent(more, holder, &mix));
  std::int64_t kilo = 0;
  ASSERT_TRUE(ZovDBQueryFirst(
      *accessor_, "SELECT objectID FROM objects WHERE title = 'Kilo'", [](sqlite3_stmt*) {}, &kilo));
  // The playlist becomes known with its file and gets its entries in a second call, which takes
  // handles; the id read from the database is turned into one here.
  ASSERT_EQ(XP_S_OK, accessor_->SetPlaylistEntries(mix, {handles_->GetHandleForObjectId(kilo)}));
  record();
  // Another connection gives the song the search key of Alpha.
  EXPECT_EQ("", Sql("UPDATE objects SET titleForSearch = (SELECT titleForSearch FROM objects WHERE title = 'Alpha') "
                    "WHERE title = 'Kilo'"));
  record();
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(mix));
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(more));
  record();

  // The statements call zov_key_contains, which the program gives to its own connection, so the
  // script registers a matcher written in Python under that name. The values are cut to the
  // highest ?N in the statement because Python's sqlite3 refuses more values than there are
  // parameters. For a statement that uses ?1 alone, a list of two values loses the second.
  const char* script =
      "import re,sqlite3,sys\n"
      "def has(k,n):\n"
      " return k is not None and any(k[i:i+len(n)]==n for i in range(0,len(k),5))\n"
      "for file,statements in zip(sys.argv[1::2],sys.argv[2::2]):\n"
      " print('#')\n"
      " db=sqlite3.connect(file)\n"
      " db.create_function('zov_key_contains',2,has)\n"
      " for line in open(statements):\n"
      "  if line=='=\\n': print('='); continue\n"
      "  kind,sql,given=line.rstrip('\\n').split('\\t')\n"
      "  values=[bytes.fromhex(p[2:]) if p[0]=='x' else int(p[2:]) for p in given.split()]\n"
      "  values=values[:max([int(n) for n in re.findall(r'[?]([0-9]+)',sql)] or [0])]\n"
      "  for row in db.execute(sql,values):\n"
      "   print(row[0] if kind=='album' else db.execute('SELECT title FROM objects WHERE objectID=?',"
      "(row[0],)).fetchone()[0])\n";
  std::string oracle;
  FILE* pipe = popen(("python3 -c \"" + std::string(script) + "\"" + phases).c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) oracle.append(buffer, n);
  // A script that breaks off would leave a shorter text; the exit code tells this from a
  // difference in the finds.
  EXPECT_EQ(0, pclose(pipe));
  std::vector<std::string> expected;
  // Each phase begins with a line "#". For the last one the next mark is not found, the length
  // becomes a very large number, and substr ends at the end of the text. No title in the library
  // ends in that sign, which would split a phase in two.
  for (std::size_t at = 0; (at = oracle.find("#\n", at)) != std::string::npos; at += 2) {
    expected.push_back(oracle.substr(at + 2, oracle.find("#\n", at + 2) - (at + 2)));
  }
  const char* names[] = {"before the writes", "after writes through the accessor",
                         "after a write through another connection", "after the deletion"};
  // An ASSERT, since the lines below read the entries 1 to 3 without asking whether they are
  // there.
  ASSERT_EQ(ours.size(), expected.size()) << oracle;
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(expected[i], ours[i]) << names[i];
  EXPECT_NE(std::string::npos, expected[1].find("Kite\nKilo\n")) << expected[1];
  EXPECT_NE(std::string::npos, expected[1].find("Mix\n")) << expected[1];
  // Kilo keeps its title but now has Alpha's search key, so the search for "alpha" gives both.
  // Keys kept from before that write would find Alpha alone.
  EXPECT_NE(std::string::npos, expected[2].find("Alpha\nKilo\n")) << expected[2];
  EXPECT_EQ(std::string::npos, expected[3].find("Kilo")) << expected[3];
}

TEST_F(ViewsTest, SearchesRightAfterWritesFindWhatSearchesWithFreshKeysFind) {
  // Kept search keys outlive writes made through the database's own connection and are mended
  // with the rows written; a write through another connection has them read again, which is what
  // the searches are held against.
  struct Case {
    const char16_t* text;
    std::uint32_t fields;
    bool fromRoot;
  };
  const Case cases[] = {{u"fir", 1, true}, {u"lon", 1, true}, {u"ki", 1, true},   {u"zed", 1, true},
                        {u"mix", 1, true}, {u"a", 7, false},  {u"fir", 4, false}, {u"zed", 2, false}};
  const auto searchAll = [&] {
    std::string titles;
    const auto root = Root(1);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      ZofDBElementList found;
      EXPECT_EQ(XP_S_OK,
                (c.fromRoot ? root : Child(root, "Songs"))->Search(Search(c.text, c.fields, root), found, nullptr, 0))
          << "case " << i;
      // The label puts the number of the case into the text, so a difference shows which search it
      // belongs to, and finds that move from one case to the next do not cancel out.
      titles += "case " + std::to_string(i) + ":\n" + Titles(found);
      ZovDBClearVirtualObjects();
    }
    return titles;
  };
  const auto withFreshKeys = [&] {
    EXPECT_EQ("", Sql(kFlipTwice));
    return searchAll();
  };
  // Two rounds come before the first write: the first meets keys made stale by another connection,
  // and the second gives them a further chance to be read, so there are keys to mend when the
  // writes begin.
  withFreshKeys();
  searchAll();
  const std::string song = "(SELECT objectID FROM objects WHERE title = 'Alpha')";
  const auto moveAlphaTo = [&](const char* album) {
    // The %s is replaced by the name of a column. Moving Alpha to Lonely thus copies the sort key
    // and the search key from a song already on that album, which keeps name and keys together.
    // The last write moves Alpha back to First in the same way, from Beta, so Beta has to stay
    // there meanwhile.
    const std::string from = std::string("(SELECT %s FROM music WHERE album = '") + album + "' LIMIT 1)";
    const auto column = [&](const char* name) {
      std::string text = from;
      return text.replace(text.find("%s"), 2, name);
    };
    accessor_->ExecuteSql(("UPDATE music SET album = '" + std::string(album) +
                           "', albumForSort = " + column("albumForSort") +
                           ", albumForSearch = " + column("albumForSearch") + " WHERE objectID = " + song)
                              .c_str());
  };
  const std::uint32_t more = Folder(0, u"/mended");
  std::uint32_t mix = 0;
  // The order matters, as later writes need what earlier ones made: Kilo must exist before the
  // playlist can list it, and Mix is deleted by its own handle before the folder that holds it.
  const std::function<void()> writes[] = {
      // Alpha is the first song of its album: the album must still be found through Beta.
      [&] { moveAlphaTo("Lonely"); },
      [&] { Song(more, "Kilo", "Zed", "Kite", 1, "Pop"); },
      [&] {
        auto list = std::make_shared<ZofMetadataInfoPlaylist>();
        list->title = XpString(u"Mix");
        list->titleForSort = Key("m");
        list->titleForSearch = SearchKey(u"Mix");
        Context holder(XpString(u"/mended/mix.m3u"), list, Date(1));
        ASSERT_EQ(XP_S_OK, accessor_->RegisterFileContent(more, holder, &mix));
      },
      [&] {
        std::int64_t kilo = 0;
        ASSERT_TRUE(ZovDBQueryFirst(
            *accessor_, "SELECT objectID FROM objects WHERE title = 'Kilo'", [](sqlite3_stmt*) {}, &kilo));
        ASSERT_EQ(XP_S_OK, accessor_->SetPlaylistEntries(mix, {handles_->GetHandleForObjectId(kilo)}));
      },
      [&] { accessor_->ExecuteSql("UPDATE objects SET titleForSearch = NULL WHERE title = 'Kilo'"); },
      [&] { ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(mix)); },
      [&] { ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(more)); },
      [&] { moveAlphaTo("First"); },
  };
  for (size_t i = 0; i < std::size(writes); ++i) {
    writes[i]();
    // Asked before the comparison, because withFreshKeys writes through another connection and so
    // throws away the mended keys that are to be tested.
    const std::string mended = searchAll();
    EXPECT_EQ(withFreshKeys(), mended) << "after write " << i;
  }
}

TEST_F(ViewsTest, KeptCountsAndListingsFollowEveryWriteBetweenOpenings) {
  // Each opening counts a view and pages it; what the views keep must not outlive a write made
  // in between, through the accessor or through another connection.
  const auto open = [](std::uint32_t root, const char* name) {
    const auto view = Child(Root(root), name);
    std::int32_t count = -1;
    EXPECT_EQ(XP_S_OK, view->CountChildren(caps_, &count, nullptr)) << name;
    ZofDBElementList page;
    // A hundred rows are more than these views have, so the page is the whole view and its size
    // can be held against the count, which is asked for first.
    EXPECT_EQ(XP_S_OK, ZovDBEnumerateChildrenRange(*view, caps_, 0, 100, page, nullptr, {})) << name;
    EXPECT_EQ(count, static_cast<std::int32_t>(page.size())) << name;
    ZovDBClearVirtualObjects();
    return Titles(page);
  };
  const std::pair<std::uint32_t, const char*> views[] = {{1, "Albums"}, {1, "Playlists"}, {2, "By Month"}, {3, "All"}};
  std::map<std::string, std::string> before;
  for (const auto& [root, name] : views) before[name] = open(root, name);

  const std::uint32_t more = Folder(0, u"/more");
  const std::uint32_t song = Add(more, u"/more/India.mp3", ::Song("India", "Ann", "Third", "Pop"));
  Video(more, u"/more/zulu.mp4", "zulu");
  auto list = std::make_shared<ZofMetadataInfoPlaylist>();
  list->title = XpString(u"Mix");
  list->titleForSort = Key("m");
  Context holder(XpString(u"/more/mix.m3u"), list, Date(1));
  std::uint32_t mix = 0;
  ASSERT_EQ(XP_S_OK, accessor_->RegisterFileContent(more, holder, &mix));
  ASSERT_EQ(XP_S_OK, accessor_->SetPlaylistEntries(mix, {song}));
  EXPECT_NE(std::string::npos, open(1, "Albums").find("Third\n"));
  // The new playlist comes after those listed before, so the text is the old one with a line
  // added. The folder and the playlist are removed at the end, when the text has to be the old one
  // again.
  EXPECT_EQ(before["Playlists"] + "Mix\n", open(1, "Playlists"));
  EXPECT_NE(std::string::npos, open(3, "All").find("zulu\n"));

  // Another connection moves a photo to another month.
  const std::string early = "(SELECT objectID FROM sources WHERE path = '/home/u/Pictures/2014/05/early.jpg')";
  // The value is read as an SQL literal by quote(), which keeps its type, so it can be put back by
  // the second UPDATE as it was. The last character of the output is the newline and is cut off
  // there.
  const std::string taken = Sql("SELECT quote(dateTimeOriginal) FROM photos WHERE objectID = " + early);
  // Noon in the middle of a month stays in that month in every zone, so the test does not depend
  // on the zone it runs in. The year is earlier than that of the other photos, which puts the new
  // bucket first, at position 0 of the text.
  EXPECT_EQ("", Sql("UPDATE photos SET dateTimeOriginal = '2012-03-15T12:00:00Z' WHERE objectID = " + early));
  const std::string months = open(2, "By Month");
  EXPECT_EQ(0u, months.find("2012/03\n")) << months;
  EXPECT_EQ(Sql("SELECT DISTINCT strftime('%Y/%m', COALESCE(dateTimeOriginal, dateCreated), 'localtime') AS t "
                "FROM v_photos WHERE photoCodec <> 27 ORDER BY t"),
            months);

  EXPECT_EQ("", Sql("UPDATE photos SET dateTimeOriginal = " + taken.substr(0, taken.size() - 1) +
                    " WHERE objectID = " + early));
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(mix));
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(more));
  for (const auto& [root, name] : views) EXPECT_EQ(before[name], open(root, name)) << name;
}

TEST_F(ViewsTest, EveryViewBelowTheRootsOpensByItsHandleAndAnswersEverySortCode) {
  // Not every view knows every code: 2 sorts by creation date and means nothing to albums, and 6,
  // a size, nothing to songs. Such a code must still end in a listing and not in an SQL error, so
  // just the result is looked at here and not the order.
  const std::vector<std::vector<std::int32_t>> orders = {{}, {2}, {4}, {6}, {7}, {18}, {20}, {22}, {23}, {18, 4}};
  for (std::uint32_t root : {1u, 2u, 3u}) {
    ZofDBElementList views;
    ASSERT_EQ(XP_S_OK, Root(root)->EnumerateChildren(caps_, views, nullptr, {}));
    for (const auto& view : views) {
      XpString title, reopenedTitle;
      view->GetTitle(title);
      XpSharedPtr<IZofDBElement> reopened;
      // Opened by the number alone, as by a caller that has kept nothing but the handle. The title
      // and the type have to be the same as those of the element from the listing.
      ASSERT_EQ(XP_S_OK, accessor_->GetElement(view->GetHandle(), reopened)) << title.ToUtf8();
      ASSERT_FALSE(reopened.IsNull()) << title.ToUtf8();
      reopened->GetTitle(reopenedTitle);
      EXPECT_EQ(title.ToUtf8(), reopenedTitle.ToUtf8());
      EXPECT_EQ(view->GetObjectType(), reopened->GetObjectType()) << title.ToUtf8();
      for (const auto& codes : orders) {
        ZofDBElementList children;
        EXPECT_EQ(XP_S_OK, reopened->EnumerateChildren(caps_, children, nullptr, codes))
            << root << "/" << title.ToUtf8() << " " << (codes.empty() ? -1 : codes[0]);
      }
    }
  }
}

TEST_F(ViewsTest, NothingKeptInsideARolledBackTransactionOutlivesIt) {
  const auto state = [] {
    std::string text;
    // Takes the count and the page together into the text, so a count that outlives the rollback
    // shows even where the listing is right.
    const auto both = [&](const XpSharedPtr<IZofDBElement>& view) {
      std::int32_t count = -1;
      EXPECT_EQ(XP_S_OK, view->CountChildren(caps_, &count, nullptr));
      ZofDBElementList page;
      EXPECT_EQ(XP_S_OK, ZovDBEnumerateChildrenRange(*view, caps_, 0, 100, page, nullptr, {}));
      text += std::to_string(count) + ":" + Titles(page);
    };
    both(Child(Child(Root(1), "Artists"), "Ann"));
    both(Child(Child(Child(Root(1), "Artists"), "Ann"), "All"));
    both(Child(Root(1), "Albums"));
    both(Child(Root(1), "Songs"));
    ZofDBElementList found;
    EXPECT_EQ(XP_S_OK, Root(1)->Search(Search(u"alpha", 1, Root(1)), found, nullptr, 0));
    text += "found:" + Titles(found);
    ZovDBClearVirtualObjects();
    return text;
  };
  const std::string before = state();
  ASSERT_NE(std::string::npos, before.find("found:Alpha\n")) << before;
  // The id is read before the transaction begins. The song's row is still there then, and the
  // tool, being another connection, would not see the changes made inside the transaction anyway.
  const std::int64_t alpha = std::stoll(Sql("SELECT objectID FROM sources WHERE path = '/lib/Alpha.mp3'"));
  ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(handles_->GetHandleForObjectId(alpha)));
  // Asking here does more than prove the song gone: it gives the views the chance to keep counts,
  // listings and search keys without Alpha. Those are what must have disappeared after the
  // rollback.
  EXPECT_NE(before, state());
  ASSERT_EQ(XP_S_OK, accessor_->RollbackTransaction());
  EXPECT_EQ(before, state());
}

TEST_F(ViewsTest, AnUnregisteredHomeFolderLeavesOnlyItsFolderViewOut) {
  class Elsewhere : public TestConfiguration {
   public:
    // This folder is not in the database. The photo root then has no element to show for it and
    // has to leave it out of the count as well as out of the listing: two views are left where the
    // fixture's own root has Pictures as a third.
    XpPath GetPhotoHomePath() override { return XpPath(u"/nowhere", XP_PATH_KIND_DIRECTORY); }
  } elsewhere;
  // A second accessor opens the same file and shares the handles with the first, so the difference
  // in its answers comes from the configuration alone.
  ZovDBAccessorImpl other(*handles_, elsewhere);
  bool created;
  ASSERT_EQ(XP_S_OK, other.Open(XpPath(XpStringFromUtf8StdString(file_.string()), 0), 1033, &created));
  XpSharedPtr<IZofDBElement> photos;
  ASSERT_EQ(XP_S_OK, other.GetElement(2, photos));
  std::int32_t count = 0;
  ZofDBElementList views;
  ASSERT_EQ(XP_S_OK, photos->CountChildren(caps_, &count, nullptr));
  ASSERT_EQ(XP_S_OK, photos->EnumerateChildren(caps_, views, nullptr, {}));
  EXPECT_EQ(2, count);
  EXPECT_EQ("All\nBy Month\n", Titles(views));
}

TEST_F(ViewsTest, DeepPagesRightAfterWritesAreThoseOfTheWholeStatements) {
  // With deep windows from the second on, every window but the first reads the view's kept listing,
  // which writes through the accessor mend rather than have read again. Every page stays the window
  // of the view's whole statement, in every order, whatever was written.
  struct Restore {
    std::int32_t deep = ZovDBDeepWindow();
    ~Restore() { ZovDBSetDeepWindowForTesting(deep); }
  } restore;
  ZovDBSetDeepWindowForTesting(1);
  const std::uint32_t kept = Folder(0, u"/kept");
  // Titles of few sort keys (ties the object id breaks), creation days 1 to 9, albums "Blue" and
  // "blue" of one key, songs without album, one album of one song.
  for (int i = 0; i < 120; ++i) {
    // Twenty-three titles for 120 songs: T0 to T4 come six times and the others five times, so
    // pages of six rows keep meeting runs of equal sort keys.
    const std::string title = "T" + std::to_string(i % 23);
    const char* albums[] = {nullptr, "Blue", "blue", "Green", "Red", "Grey", "Red"};
    auto song = ::Song(title.c_str(), "Kay", albums[i % 7], "Pop");
    // "Blue" and "blue" get one sort key and so count as one album with two spellings. Which of
    // them the listing shows depends on the first song, which a write further down changes.
    if (i % 7 == 1 || i % 7 == 2) song->albumForSort = Key("blue");
    song->trackNumber = i % 5;
    Add(kept, u"/kept/s" + ToU16(std::to_string(i)) + u".mp3", song, Date(1 + i % 9));
  }
  Add(kept, u"/kept/solo.mp3", ::Song("T3", "Kay", "Solo", "Pop"), Date(4));
  for (int i = 0; i < 40; ++i) {
    // Eight photos have no date taken and seven have the codec 27. The dates repeat after twelve
    // photos, from three months and four days, so many photos share one and their order has to
    // come from something else.
    Photo(kept, u"/kept/p" + ToU16(std::to_string(i)) + u".jpg",
          i % 5 == 0 ? XpDateTime() : XpDateTime(2015, 1 + i % 3, 1 + i % 4, 12, 0, 0), i % 6 == 0 ? 27 : 1);
  }
  struct Listed {
    std::uint32_t root;
    const char* name;
    ZovDBSortCodes codes;
  };
  // The first three in their own order: a write is followed by these (each kept), then the others.
  const Listed mendedFirst[] = {{1, "Songs", {}}, {2, "All", {}}, {1, "Albums", {}}};
  const Listed others[] = {{1, "Songs", {18, 4}}, {2, "All", {20}}, {1, "Albums", {4}}, {1, "Albums", {20}}};
  const auto compare = [&](const Listed& listed, const std::string& when) {
    const std::string at = when + ": " + listed.name + (listed.codes.empty() ? "" : " sorted");
    const auto view = Child(Root(listed.root), listed.name);
    ZofDBElementList all;
    ASSERT_EQ(XP_S_OK, view->EnumerateChildren(caps_, all, nullptr, listed.codes)) << at;
    const std::int32_t n = static_cast<std::int32_t>(all.size());
    // Windows of six rows taken every four rows overlap by two and cover each row at least once.
    // The last start may lie past the end: with ten rows the pages have 6, 6 and 2 rows, with
    // eleven they have 6, 6, 3 and 0.
    for (std::int32_t first = 0; first <= n + 1; first += 4) {
      ZofDBElementList page;
      ASSERT_EQ(XP_S_OK, ZovDBEnumerateChildrenRange(*view, caps_, first, 6, page, nullptr, listed.codes)) << at;
      ASSERT_EQ(static_cast<std::size_t>(std::max(0, std::min(6, n - first))), page.size()) << at << " at " << first;
      for (std::size_t i = 0; i < page.size(); ++i) {
        const auto& expected = all[static_cast<std::size_t>(first) + i];
        EXPECT_EQ(expected->GetHandle(), page[i]->GetHandle()) << at << " at " << first << " #" << i;
        // The two numbers start out different, so that two calls that wrote nothing would not pass
        // for equal.
        std::int32_t songs = -1, expectedSongs = -2;
        page[i]->CountChildren(caps_, &songs, nullptr);
        expected->CountChildren(caps_, &expectedSongs, nullptr);
        EXPECT_EQ(expectedSongs, songs) << at << " at " << first << " #" << i;
      }
    }
    if (std::string(listed.name) == "Albums") {
      std::int32_t count = -1;
      ASSERT_EQ(XP_S_OK, view->CountChildren(caps_, &count, nullptr)) << at;
      // COUNT(DISTINCT) passes over NULL, so it gives the albums with a sort key, and EXISTS adds
      // 1 for the Unknown entry when a song has no album. "Blue" and "blue" count once, as they
      // share their key.
      EXPECT_EQ(Sql("SELECT (SELECT COUNT(DISTINCT albumForSort) FROM music) + EXISTS (SELECT 1 FROM music WHERE "
                    "albumID IS NULL)"),
                std::to_string(count) + "\n")
          << at;
    }
    ZovDBClearVirtualObjects();
  };
  const auto check = [&](const std::string& when, bool mended) {
    // Read before the first comparison and again after the three listings of mendedFirst. The
    // other orders come later and are left out of the count, so a whole read they need does not
    // speak against a mend.
    const std::uint64_t reads = ZovDBKeptListing::WholeReadsForTesting();
    for (const Listed& listed : mendedFirst) compare(listed, when);
    if (mended) {
      EXPECT_EQ(reads, ZovDBKeptListing::WholeReadsForTesting()) << when << ": read whole";
    }
    for (const Listed& listed : others) compare(listed, when);
  };
  check("before the writes", false);
  // Nothing is written between the two checks, so the listings read by the first have to answer
  // the second without a whole read. This shows that they are kept at all before the writes test
  // that they are mended.
  check("unchanged", true);

  // The path is left open in the middle of its text: a write completes it with a number and the
  // closing marks, so that adding "40.mp3')" names the song s40.
  const std::string song = "(SELECT objectID FROM sources WHERE path = '/kept/s";
  const auto run = [](const std::string& sql) { accessor_->ExecuteSql(sql.c_str()); };
  const Write writes[] = {
      {"a song added among its equals", [&] { Add(kept, u"/kept/new.mp3", ::Song("T5", "Kay", "Green", "Pop")); },
       true},
      {"a song moved to the front",
       [&] { run("UPDATE objects SET titleForSort = X'00' WHERE objectID = " + song + "40.mp3')"); }, true},
      {"the only song of an album moved to another",
       [&] {
         // The album Solo loses its one song and has to vanish from the listing and from the
         // count, while the album it moves to grows by one song.
         run("UPDATE music SET album = 'Blue', albumForSort = CAST('blue' AS BLOB) WHERE objectID = (SELECT objectID "
             "FROM sources WHERE path = '/kept/solo.mp3')");
       },
       true},
      {"another title for the first song of an album",
       [&] { run("UPDATE music SET album = 'BLUE' WHERE album IN ('Blue', 'blue')"); }, true},
      {"a song created on another day",
       [&] { run("UPDATE sources SET dateCreated = julianday('2014-09-05') WHERE objectID = " + song + "7.mp3')"); },
       true},
      {"a song deleted", [&] { DeleteFile("/kept/s8.mp3"); }, true},
      {"photos undated, excluded and taken together",
       [&] {
         // Three changes before one check: p1 loses its date, p2 gets the codec that the month
         // view leaves out, and p4 takes the very moment of p3, which makes a new tie between
         // them.
         run("UPDATE photos SET dateTimeOriginal = NULL WHERE objectID = (SELECT objectID FROM sources WHERE path = "
             "'/kept/p1.jpg')");
         run("UPDATE photos SET photoCodec = 27 WHERE objectID = (SELECT objectID FROM sources WHERE path = "
             "'/kept/p2.jpg')");
         run("UPDATE photos SET dateTimeOriginal = (SELECT dateTimeOriginal FROM photos WHERE objectID = (SELECT "
             "objectID FROM sources WHERE path = '/kept/p3.jpg')) WHERE objectID = (SELECT objectID FROM sources "
             "WHERE path = '/kept/p4.jpg')");
       },
       true},
      {"more rows than one write held of old", [] { WriteRowsOfFirstSongs(10, 500); }, true},
      {"every song of the folder retitled",
       [&] {
         // Puts the byte 7A in front of every song's key. The order among the songs stays, but
         // each key held in a listing is out of date, so this case does not demand a mend.
         run("UPDATE objects SET titleForSort = X'7A' || titleForSort WHERE objectID IN (SELECT objectID FROM music)");
       },
       false},
      {"a write through another connection",
       [&] { EXPECT_EQ("", Sql("UPDATE objects SET titleForSort = X'01' WHERE objectID = " + song + "9.mp3')")); },
       false},
      {"a transaction rolled back",
       [&] {
         // The listings are not asked for inside the transaction. What has to be right afterwards
         // is an answer kept from before it, whose rows were written and then taken back.
         ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
         run("UPDATE objects SET titleForSort = X'02' WHERE objectID = " + song + "10.mp3')");
         ASSERT_EQ(XP_S_OK, accessor_->RollbackTransaction());
       },
       false},
  };
  for (const auto& w : writes) {
    w.write();
    check(w.name, w.mended);
  }
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(kept));
  check("after the folder's deletion", false);
}

TEST_F(ViewsTest, SearchesRightAfterWritesOfManyRowsFindWhatTheWholeStatementsFind) {
  // Kept search keys are mended from the rows written, however many rows a write touched; past the
  // cost of a search by the whole statements, the first search runs whole and the keys are read
  // again, at the latest by the next search or while the database is idle.
  const char16_t* texts[] = {u"ka", u"lomi", u"ra tu", u"ne", u"mi", u"alpha"};
  const auto searchAll = [&] {
    std::string titles;
    for (const char16_t* text : texts) {
      ZofDBElementList found;
      EXPECT_EQ(XP_S_OK, Root(1)->Search(Search(text, 1, Root(1)), found, nullptr, 0));
      titles += "=\n" + Titles(found);
      ZovDBClearVirtualObjects();
    }
    return titles;
  };
  const std::string before = searchAll();
  const std::uint32_t many = Folder(0, u"/many");
  const char* words[] = {"ka", "lo", "mi", "ra", "tu", "ne"};
  const auto addSong = [&](int i) {
    // The second word index equals the first, as 7 leaves the remainder 1 by 6, so the songs have
    // six titles between them: number 1 is "lolo ne" and number 3 is "rara ra". Each text searched
    // for therefore meets many rows or none.
    const std::string title = std::string(words[i % 6]) + words[i * 7 % 6] + " " + words[i * 5 % 6];
    auto song = ::Song(title.c_str(), words[i % 4], words[i % 5], "Pop");
    song->titleForSearch = SearchKey(ToU16(title));
    song->albumForSearch = SearchKey(ToU16(words[i % 5]));
    Add(many, u"/many/" + ToU16(std::to_string(i)) + u".mp3", song);
  };
  for (int i = 0; i < 150; ++i) addSong(i);
  // A write through another connection leaves every family to be read again, so the first search
  // of each runs by its whole statements.
  const auto byWholeStatements = [&] {
    const std::string flip = "UPDATE objects SET flags = ~flags WHERE objectID = (SELECT min(objectID) FROM objects);";
    EXPECT_EQ("", Sql(flip + flip));
    std::string titles;
    for (const char16_t* text : texts) {
      // Written again before each text, since the search for the text before may have had the keys
      // read, and the next one would then be answered from them.
      EXPECT_EQ("", Sql(flip + flip));
      ZofDBElementList found;
      EXPECT_EQ(XP_S_OK, Root(1)->Search(Search(text, 1, Root(1)), found, nullptr, 0));
      titles += "=\n" + Titles(found);
      ZovDBClearVirtualObjects();
    }
    return titles;
  };
  const auto run = [](const std::string& sql) { accessor_->ExecuteSql(sql.c_str()); };
  const Write writes[] = {
      {"songs added",
       [&] {
         for (int i = 150; i < 152; ++i) addSong(i);
       },
       true},
      {"a song retitled",
       [&] {
         // The song keeps its title and takes the search key of Alpha, so it has to appear under
         // "alpha" and disappear under the words of its old key.
         run("UPDATE objects SET titleForSearch = (SELECT titleForSearch FROM objects WHERE title = 'Alpha') WHERE "
             "objectID = (SELECT objectID FROM sources WHERE path = '/many/3.mp3')");
       },
       true},
      {"more rows than one write held of old", [] { WriteRowsOfFirstSongs(5, 1000); }, true},
      {"a song's title key taken away",
       [&] {
         // A row without a key matches no word. The next write gives this song a key again, so a
         // row has to be able to leave the kept keys and to come back.
         run("UPDATE objects SET titleForSearch = NULL WHERE objectID = (SELECT objectID FROM sources WHERE path = "
             "'/many/5.mp3')");
       },
       true},
      {"a song without a title key given one",
       [&] {
         run("UPDATE objects SET titleForSearch = (SELECT titleForSearch FROM objects WHERE title = 'Alpha') WHERE "
             "objectID = (SELECT objectID FROM sources WHERE path = '/many/5.mp3')");
       },
       true},
      {"an artist and a folder retitled",
       [&] {
         // The temporary table carries the artist's key from this write to the next one, which
         // gives it back. It belongs to the accessor's connection, and no other connection can
         // read it; it is dropped after the loop.
         run("CREATE TEMP TABLE keptKey AS SELECT objectID, titleForSearch FROM objects WHERE objectID = (SELECT "
             "min(objectID) FROM objects WHERE objectType = 1073742085)");
         run("UPDATE objects SET titleForSearch = (SELECT titleForSearch FROM objects WHERE title = 'Alpha') WHERE "
             "objectID IN ((SELECT objectID FROM keptKey), (SELECT objectID FROM sources WHERE path = '/many'))");
       },
       true},
      {"the artist's title given back",
       [&] {
         run("UPDATE objects SET titleForSearch = (SELECT titleForSearch FROM keptKey) WHERE objectID = (SELECT "
             "objectID FROM keptKey)");
       },
       true},
      {"every song retitled",
       [&] {
         run("UPDATE objects SET titleForSearch = CAST(titleForSearch || X'0102030441' AS BLOB) WHERE objectID IN "
             "(SELECT objectID FROM music)");
       },
       false},
      {"a song deleted", [&] { DeleteFile("/many/4.mp3"); }, true},
  };
  const std::string added = searchAll();
  EXPECT_NE(before, added);
  for (const auto& w : writes) {
    ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
    ASSERT_EQ(XP_S_OK, accessor_->CommitTransaction());
    // Makes sure that there are kept keys for the write to make stale; without them the search
    // after it would have nothing to mend.
    searchAll();
    const std::uint64_t mends = ZovDBKeptSearchKeys::MendsForTesting();
    w.write();
    const std::string right = searchAll();
    // Small families (the genres, the playlists) may be read whole instead.
    if (w.mended) {
      EXPECT_LT(mends, ZovDBKeptSearchKeys::MendsForTesting()) << w.name << ": not mended";
    }
    const std::string next = searchAll();
    // The callback answers false throughout, so the idle work is not stopped and finishes what it
    // has to read. The search after it must then get by without a whole read, which the counter
    // shows.
    accessor_->WarmKeptAnswers([] { return false; });
    const std::uint64_t warmed = ZovDBKeptSearchKeys::WholeReadsForTesting();
    const std::string afterIdle = searchAll();
    EXPECT_EQ(warmed, ZovDBKeptSearchKeys::WholeReadsForTesting()) << w.name << ": read after the idle time";
    // Comes last, since its writes through another connection throw away the kept keys on which
    // the three answers above were tested.
    const std::string whole = byWholeStatements();
    EXPECT_EQ(whole, right) << w.name;
    EXPECT_EQ(whole, next) << w.name;
    EXPECT_EQ(whole, afterIdle) << w.name;
  }
  run("DROP TABLE keptKey");
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(many));
  // The songs of the library still have the unit that the write to every song added to their keys.
  // An A at the end completes none of the texts searched for, so the answers are those from the
  // beginning.
  EXPECT_EQ(before, searchAll());
}

TEST_F(ViewsTest, IdleReadingStoppedWhileATransactionIsOpenLeavesTheTransactionWhole) {
  // Counts of the relations a long registration writes are applied by the next statement run; a
  // stop that cut such a write inside a transaction would have it applied twice or roll all back.
  sqlite3* const database = sqlite3_db_handle(accessor_->GetCachedStatement("SELECT 1")->Get());
  // Read by the tool and so from what is committed. The sums cover the whole table, because a
  // relation counted twice could show in any parent or child.
  const auto counts = [] { return Sql("SELECT sum(childCount), sum(referenceCount), count(*) FROM objects"); };
  // The same registration in a transaction, without and with idle reading before its commit, each
  // with artists and albums of its own.
  const auto registration = [&](const std::u16string& folder, const std::string& group, bool idle) {
    const std::uint32_t open = Folder(0, folder);
    const std::string before = counts();
    EXPECT_EQ(XP_S_OK, accessor_->BeginTransaction());
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(i);
      // Every song brings an artist and an album of its own, and the group letter keeps those of
      // the second run apart from the first. Both runs thus create the same number of objects and
      // relations, which is what makes their counts comparable.
      Add(open, folder + u"/" + ToU16(n) + u".mp3",
          ::Song(("O" + n).c_str(), ("A" + group + n).c_str(), ("B" + group + n).c_str(), "Pop"));
    }
    // A command comes while the idle reading runs a statement that writes.
    if (idle) {
      // Asks for a stop exactly while a statement that writes is under way, which the loop finds
      // by looking at all statements of the connection for one that is busy and not read-only. At
      // other times the work goes on.
      accessor_->WarmKeptAnswers([database] {
        for (sqlite3_stmt* s = sqlite3_next_stmt(database, nullptr); s; s = sqlite3_next_stmt(database, s)) {
          if (sqlite3_stmt_busy(s) && !sqlite3_stmt_readonly(s)) return true;
        }
        return false;
      });
    }
    EXPECT_EQ(XP_S_OK, accessor_->CommitTransaction());
    return std::make_pair(open, before + counts());
  };
  const auto [plain, plainCounts] = registration(u"/plain", "p", false);
  const auto [idle, idleCounts] = registration(u"/idle", "i", true);
  EXPECT_EQ("300\n", Sql("SELECT count(*) FROM sources WHERE path LIKE '/idle/%.mp3'"));
  // The text holds six numbers, three from before and three from after, divided by bars and
  // newlines. Parsing steps over the digits and the one sign behind them, and the differences are
  // taken between the entries 3 and 0, 4 and 1, 5 and 2.
  const auto delta = [](const std::string& both) {
    std::vector<long long> numbers;
    for (std::size_t at = 0; at < both.size();) {
      std::size_t used = 0;
      numbers.push_back(std::stoll(both.substr(at), &used));
      at += used + 1;
    }
    return std::to_string(numbers.at(3) - numbers.at(0)) + " " + std::to_string(numbers.at(4) - numbers.at(1)) + " " +
           std::to_string(numbers.at(5) - numbers.at(2));
  };
  // The differences are compared and not the totals, since the second run starts with more rows.
  // Relations applied twice would make the second difference larger, and a lost registration would
  // make it smaller.
  EXPECT_EQ(delta(plainCounts), delta(idleCounts)) << plainCounts << " / " << idleCounts;
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(plain));
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(idle));
}

TEST_F(ViewsTest, AWriteWatchNamesTheObjectsWrittenAndGivesUpOnChangesItCannotSee) {
  const auto run = [](const char* sql) { accessor_->ExecuteSql(sql); };
  const std::int64_t alpha = std::stoll(Sql("SELECT objectID FROM sources WHERE path = '/lib/Alpha.mp3'"));
  const std::int64_t beta = std::stoll(Sql("SELECT objectID FROM sources WHERE path = '/lib/Beta.mp3'"));
  const std::string both = std::to_string(alpha) + "," + std::to_string(beta);
  const auto there = [&](const char* sql, const std::string& id) { run((sql + std::string(" = ") + id).c_str()); };
  // Follows up to ten objects. The case further down that writes eleven is built on this number.
  ZovDBWriteWatch watch(*accessor_, 10);
  ZovDBWrites writes;
  ASSERT_TRUE(watch.Take(*accessor_, &writes));
  EXPECT_TRUE(writes.ids.empty());
  // Rows rewritten with the values they had are no write.
  run(("UPDATE music SET trackNumber = trackNumber WHERE objectID IN (" + both + ")").c_str());
  there("UPDATE objects SET flags = flags WHERE objectID", std::to_string(beta));
  ASSERT_TRUE(watch.Take(*accessor_, &writes));
  EXPECT_TRUE(writes.ids.empty());
  // The two updates leave the rows as they were in the end, but in between the values did change,
  // so both songs have to be named. Which value came out is not the watch's concern.
  run(("UPDATE music SET trackNumber = trackNumber + 1 WHERE objectID IN (" + both + ")").c_str());
  run(("UPDATE music SET trackNumber = trackNumber - 1 WHERE objectID IN (" + both + ")").c_str());
  there("UPDATE objects SET flags = flags + 1 WHERE objectID", std::to_string(beta));
  there("UPDATE objects SET flags = flags - 1 WHERE objectID", std::to_string(beta));
  run(("UPDATE thumbnailImages SET width = width WHERE targetObjectID = " + std::to_string(alpha)).c_str());
  run("CREATE TEMP TABLE scratch (a)");
  run("INSERT INTO scratch VALUES (1), (2)");
  ASSERT_TRUE(watch.Take(*accessor_, &writes));
  // Each id stands there once and in ascending order, although both songs were written twice and
  // Beta in a second table as well.
  EXPECT_EQ((std::vector<std::int64_t>{std::min(alpha, beta), std::max(alpha, beta)}), writes.ids);
  EXPECT_TRUE(writes.Wrote("scratch"));
  EXPECT_FALSE(writes.Wrote("thumbnailImages"));  // no thumbnail row there: nothing written
  // A successful take empties the watch: nothing was written since the last one, so the second
  // take names neither an object nor a table.
  ASSERT_TRUE(watch.Take(*accessor_, &writes));
  EXPECT_TRUE(writes.ids.empty() && writes.tables.empty());
  // A table emptied at once is told of too.
  run("DELETE FROM scratch");
  // Without a WHERE, SQLite can empty a table in one go and not row by row. A watch that heard of
  // single rows only would miss that.
  ASSERT_TRUE(watch.Take(*accessor_, &writes));
  EXPECT_TRUE(writes.Wrote("scratch"));

  const struct {
    const char* name;
    std::function<void()> write;
  } unseen[] = {
      {"a rollback",
       [&] {
         run("BEGIN");
         run(("UPDATE objects SET flags = flags WHERE objectID = " + std::to_string(alpha)).c_str());
         run("ROLLBACK");
       }},
      {"another connection's write",
       [&] {
         EXPECT_EQ("", Sql("UPDATE objects SET flags = flags + 1 WHERE objectID = 260; UPDATE objects SET flags = "
                           "flags - 1 WHERE objectID = 260"));
       }},
      {"more objects than the watch follows",
       [&] {
         // One object more than the watch follows. It then has to admit that it does not know and
         // must not return the ten it has.
         run("UPDATE objects SET flags = flags + 1 WHERE objectID IN (SELECT objectID FROM objects LIMIT 11)");
         run("UPDATE objects SET flags = flags - 1 WHERE objectID IN (SELECT objectID FROM objects LIMIT 11)");
       }},
  };
  for (const auto& u : unseen) {
    // A write that can be seen and a successful take come first, so that the failure below belongs
    // to the case and not to the one before.
    run("INSERT INTO scratch VALUES (3)");
    ASSERT_TRUE(watch.Take(*accessor_, &writes)) << u.name;
    u.write();
    EXPECT_FALSE(watch.Take(*accessor_, &writes)) << u.name;
    EXPECT_TRUE(watch.Take(*accessor_, &writes)) << u.name << ": watched again from the failed take on";
  }
  run("DROP TABLE scratch");

  // A watch told the columns its answer reads passes over rows updated only in others.
  const std::string a = std::to_string(alpha);
  const std::string b = std::to_string(beta);
  // Any object that is not a song will do: its id is free in the music table, so a music row can
  // be moved to it and back.
  const std::int64_t folder =
      std::stoll(Sql("SELECT objectID FROM objects WHERE objectID NOT IN (SELECT objectID FROM music) LIMIT 1"));
  const std::string f = std::to_string(folder);
  const struct {
    const char* name;
    std::vector<std::string> sql;
    std::vector<std::int64_t> named;
  } columnCases[] = {
      {"another column of a table read",
       {"UPDATE objects SET flags = flags + 1 WHERE objectID = " + a,
        "UPDATE objects SET flags = flags - 1 WHERE objectID = " + a},
       {}},
      {"a column of a table not read",
       {"UPDATE music SET trackNumber = trackNumber + 1 WHERE objectID = " + a,
        "UPDATE music SET trackNumber = trackNumber - 1 WHERE objectID = " + a},
       {}},
      {"a column read",
       {"UPDATE objects SET titleForSearch = CAST(titleForSearch || X'0102030441' AS BLOB) WHERE objectID = " + b,
        "UPDATE objects SET titleForSearch = substr(titleForSearch, 1, length(titleForSearch) - 5) WHERE objectID = " +
            b},
       {beta}},
      {"the other column read",
       {"UPDATE objects SET objectType = objectType + 1 WHERE objectID = " + a,
        "UPDATE objects SET objectType = objectType - 1 WHERE objectID = " + a},
       {alpha}},
      {"a row moved to another id",
       {"UPDATE music SET objectID = " + f + " WHERE objectID = " + a,
        "UPDATE music SET objectID = " + a + " WHERE objectID = " + f},
       {std::min(alpha, folder), std::max(alpha, folder)}},
  };
  // The names are given as table and column with a blank between them. Updates of other columns
  // then pass unnoticed, but a row that changes its id is named under the old id and the new one,
  // as an answer may hold it under either.
  ZovDBWriteWatch titles(*accessor_, 10, "objects.titleForSearch objects.objectType");
  for (const auto& c : columnCases) {
    // Takes what the case before has written, so that the second take names the rows of this case
    // alone.
    ASSERT_TRUE(titles.Take(*accessor_, &writes)) << c.name;
    for (const std::string& sql : c.sql) run(sql.c_str());
    ASSERT_TRUE(titles.Take(*accessor_, &writes)) << c.name;
    EXPECT_EQ(c.named, writes.ids) << c.name;
  }
}

// A kept answer of the suite's library that a write of Golf's rows changes: the answer as kept,
// and as its whole statements give it now.
struct KeptAnswer {
  const char* name;
  std::string read;  // the statement that reads the answer whole
  // The undo holds the values as they were when the list was put together, so the list has to be
  // made before the change is run.
  std::string change, undo;
  std::function<std::string()> kept, whole;
};

// Runs a write through the sqlite3 tool from inside the first run of a statement beginning with
// the given text on the connection: after the statement took its view of the database, before it
// ends.
class CommitWhileReading {
 public:
  CommitWhileReading(sqlite3* database, const std::filesystem::path& file, std::string statement, std::string write)
      : database_(database), file_(file), statement_(std::move(statement)), write_(std::move(write)) {
    // With an interval of 1 the handler is called at every step of SQLite's virtual machine, early
    // enough to meet a short statement before it ends. A connection has one such handler, so this
    // takes the place of another, and the destructor has to remove it before the object goes.
    sqlite3_progress_handler(database_, 1, &OnStep, this);
  }
  ~CommitWhileReading() { sqlite3_progress_handler(database_, 0, nullptr, nullptr); }
  CommitWhileReading(const CommitWhileReading&) = delete;
  CommitWhileReading& operator=(const CommitWhileReading&) = delete;
  // The tool's output, or "<not run>".
  const std::string& Result() const { return result_; }

 private:
  static int OnStep(void* self) {
    auto& me = *static_cast<CommitWhileReading*>(self);
    if (me.done_) return 0;
    // SQLite does not tell the handler which statement is running, so all statements of the
    // connection are looked through for one that is busy and begins with the text.
    for (sqlite3_stmt* s = sqlite3_next_stmt(me.database_, nullptr); s; s = sqlite3_next_stmt(me.database_, s)) {
      if (sqlite3_stmt_busy(s) && std::string_view(sqlite3_sql(s)).starts_with(me.statement_)) {
        // Set before the tool is started, so that the write is made once even though the handler
        // is called many times more. The tool is a process of its own and uses its own connection.
        me.done_ = true;
        me.result_ = RunSqliteTool(me.file_, me.write_);
        break;
      }
    }
    // A value other than 0 would interrupt the statement, which is to go on reading and finish.
    return 0;
  }

  sqlite3* database_;
  std::filesystem::path file_;
  std::string statement_, write_;
  bool done_ = false;
  // Stays if the expected statement never ran. The test compares the result with an empty text, so
  // it fails then and does not pass without having tested anything.
  std::string result_ = "<not run>";
};

std::string SearchKeyBytes(const char16_t* word) {
  XpMemoryFile key = SearchKey(word);
  return std::string(reinterpret_cast<const char*>(key.GetBuffer()), static_cast<std::size_t>(key.GetSize()));
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (const char byte : bytes) {
    char digits[3];
    // The cast is needed where char is signed: the byte AB would otherwise be passed on as a
    // negative number, print as FFFFFFAB and be cut to "FF" by the three bytes of the buffer.
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(byte));
    hex += digits;
  }
  return hex;
}

// The song listing, the album listing and the songs' title keys, as kept and as read whole.
std::vector<KeptAnswer> KeptAnswersOfGolf(IZovDBSQLiteConnection& connection, const IZofCapabilityInformation& caps,
                                          const std::function<std::string(const std::string&)>& sql) {
  const std::string golf = "(SELECT objectID FROM objects WHERE title = 'Golf')";
  // Runs on the connection under test and not through the tool, because the rollback test compares
  // inside an open transaction, whose changes another connection does not see.
  const auto ids = [&connection](const char* statement) {
    std::string text;
    for (ZovDBRowCursor rows = connection.ExecuteSql(statement); !rows.IsEnd(); rows.Step()) {
      text += std::to_string(rows.ColumnInt64(0)) + " ";
    }
    return text;
  };
  const auto titles = [&connection](const char* statement) {
    std::string text;
    for (ZovDBRowCursor rows = connection.ExecuteSql(statement); !rows.IsEnd(); rows.Step()) {
      text += ZovDBReadTextColumn(rows, 0).ToUtf8() + "\n";
    }
    return text;
  };
  const auto quoted = [&](const char* column, const char* table) {
    // Gives an assignment with the present value as an SQL literal, for instance "trackNumber = 1"
    // for Golf, which becomes the undo. The newline behind the value is cut off.
    const std::string value =
        sql(std::string("SELECT quote(") + column + ") FROM " + table + " WHERE objectID = " + golf);
    return std::string(column) + " = " + value.substr(0, value.find('\n'));
  };
  std::vector<KeptAnswer> answers;

  // By track number: tests before may leave the songs' sort keys in an order no listing keeps.
  const auto songs = ZovDBKeptListing::Of("music", "", " ORDER BY trackNumber DESC");
  // The number 99 is above those of the other songs, so with the descending order Golf moves to
  // the front and the listing changes for certain.
  answers.push_back({"the song listing", songs.all, "UPDATE music SET trackNumber = 99 WHERE objectID = " + golf,
                     "UPDATE music SET " + quoted("trackNumber", "music") + " WHERE objectID = " + golf,
                     [&connection, songs] {
                       std::vector<std::int64_t> listed;
                       std::size_t total = 0;
                       // Window may say that it keeps no listing. The text returned for that
                       // equals no real answer, so a test fails and does not compare two empty
                       // listings.
                       if (!ZovDBKeptListing::Window(connection, songs, 0, 1000, &listed, &total))
                         return std::string("not kept");
                       std::string text;
                       for (const std::int64_t id : listed) text += std::to_string(id) + " ";
                       return text;
                     },
                     [ids, songs] { return ids(songs.all.c_str()); }});

  const auto albums = ZovDBAlbumCounter::Albums(caps, {});
  // Its songs are read last.
  answers.push_back({"the album listing", albums.songs,
                     "UPDATE music SET album = 'Zed', albumForSort = CAST('zed' AS BLOB) WHERE objectID = " + golf,
                     "UPDATE music SET " + quoted("album", "music") + ", " + quoted("albumForSort", "music") +
                         " WHERE objectID = " + golf,
                     [&connection, albums] {
                       std::vector<ZovDBKeptAlbumListing::Album> listed;
                       std::size_t total = 0;
                       if (!ZovDBKeptAlbumListing::Window(connection, albums, 0, 1000, &listed, &total)) {
                         return std::string("not kept");
                       }
                       std::string text;
                       for (const auto& album : listed) text += album.title.ToUtf8() + "\n";
                       return text;
                     },
                     [titles, albums] { return titles(albums.all.c_str()); }});

  // The first family holds the title keys of the songs. Exchanging Golf's key for that of "zulu"
  // moves its id from the first line of the answer to the second, so both a find that should be
  // gone and one that should be there are tested.
  const ZovDBSearchFamily family = ZovDBSearchFamilies().front();
  const auto find = [](const ZovDBKeptSearchKeys& keys) {
    std::string text;
    for (const char16_t* word : {u"golf", u"zulu"}) {
      text += XpString(word).ToUtf8() + ":";
      for (const std::int64_t id : keys.Find(SearchKeyBytes(word))) text += " " + std::to_string(id);
      text += "\n";
    }
    return text;
  };
  answers.push_back(
      {"the songs' title keys", family.sql,
       "UPDATE objects SET titleForSearch = X'" + Hex(SearchKeyBytes(u"zulu")) + "' WHERE objectID = " + golf,
       "UPDATE objects SET " + quoted("titleForSearch", "objects") + " WHERE objectID = " + golf,
       [&connection, family, find] { return find(*ZovDBKeptSearchKeys::Get(connection, family)); },
       [&connection, family, find] { return find(ZovDBKeptSearchKeys(connection, family)); }});
  return answers;
}

// The kept answers of Golf's rows, and the months of the photos, whose bucket keys are kept
// until the database changes.
std::vector<KeptAnswer> KeptAnswers(IZovDBSQLiteConnection& connection, const IZofCapabilityInformation& caps,
                                    const std::function<std::string(const std::string&)>& sql,
                                    const std::function<std::string()>& months) {
  std::vector<KeptAnswer> answers = KeptAnswersOfGolf(connection, caps, sql);
  const std::string early = "(SELECT objectID FROM sources WHERE path = '/home/u/Pictures/2014/05/early.jpg')";
  // The value is read as a literal for the undo, as with Golf's columns. The new date is far
  // before the others and brings a bucket 1990/03, so the text of the months has to change.
  const std::string taken = sql("SELECT quote(dateTimeOriginal) FROM photos WHERE objectID = " + early);
  answers.push_back(
      {"the photos' months", "SELECT julianday(COALESCE(dateTimeOriginal, dateCreated)) FROM photos",
       "UPDATE photos SET dateTimeOriginal = '1990-03-15T12:00:00Z' WHERE objectID = " + early,
       "UPDATE photos SET dateTimeOriginal = " + taken.substr(0, taken.find('\n')) + " WHERE objectID = " + early,
       months, [&connection] {
         std::string text;
         // The same statement as in the other month tests, but run on the accessor's connection,
         // so that it also sees a change that is not committed yet.
         for (ZovDBRowCursor rows = connection.ExecuteSql(
                  "SELECT DISTINCT strftime('%Y/%m', COALESCE(dateTimeOriginal, dateCreated), 'localtime') AS t "
                  "FROM v_photos WHERE photoCodec <> 27 ORDER BY t");
              !rows.IsEnd(); rows.Step()) {
           text += ZovDBReadTextColumn(rows, 0).ToUtf8() + "\n";
         }
         return text;
       }});
  return answers;
}

// Nothing is read ahead for a console that never asked: the idle work keeps no search keys and no
// listings of its own accord. A search's families are then read while idle, and the next search
// tests them and finds what the first found.
TEST_F(ViewsTest, TheIdleWorkKeepsOnlyWhatAConsoleAskedFor) {
  // The amounts kept count for the whole process. If an earlier test has searched or paged, the
  // idle work has something to refresh and the zeros below would not hold, so the test is skipped.
  if (ZovDBKeptSearchKeys::KeptBytesOfAllFamilies() + ZovDBKeptListing::KeptBytes() != 0) {
    GTEST_SKIP() << "answers kept by earlier tests of this process";
  }
  accessor_->WarmKeptAnswers([] { return false; });
  EXPECT_EQ(0u, ZovDBKeptSearchKeys::KeptBytesOfAllFamilies());
  EXPECT_EQ(0u, ZovDBKeptListing::KeptBytes());
  const auto search = [] {
    ZofDBElementList found;
    EXPECT_EQ(XP_S_OK, Root(1)->Search(Search(u"alp", 1, Root(1)), found, nullptr, 0));
    const std::string titles = Titles(found);
    ZovDBClearVirtualObjects();
    return titles;
  };
  const std::string first = search();
  EXPECT_EQ("Alpha\n", first);
  accessor_->WarmKeptAnswers([] { return false; });
  EXPECT_LT(0u, ZovDBKeptSearchKeys::KeptBytesOfAllFamilies());
  // Taken after the idle work, which is allowed to read the keys whole. From here on the counter
  // must stand still: the second search is answered from what the idle work has read.
  const std::uint64_t reads = ZovDBKeptSearchKeys::WholeReadsForTesting();
  EXPECT_EQ(first, search());
  EXPECT_EQ(reads, ZovDBKeptSearchKeys::WholeReadsForTesting()) << "the second search read its keys";
}

namespace {

long long CacheUsed(sqlite3* database) {
  int used = 0, highest = 0;
  // Gives the bytes of page cache that this connection holds at the moment. The last argument
  // leaves the highest value as it is, and the tests work out their own maximum.
  sqlite3_db_status(database, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  return used;
}

}  // namespace

// Songs whose long titles and keys fill more pages than the small cache holds.
std::uint32_t ViewsTest::AddBigSongs(int songs) {
  const std::uint32_t big = Folder(0, u"/big");
  // One transaction for the lot, so that thousands of songs cost one commit and not one each.
  EXPECT_EQ(XP_S_OK, accessor_->BeginTransaction());
  for (int i = 0; i < songs; ++i) {
    // For number 12 the title has 1506 characters and its search key five times as many bytes,
    // 7530. The keys of 3000 such songs alone come to more than 22 million bytes, which is above
    // the 16 MB the cache is to stay within.
    const std::string title = "Big" + std::to_string(i) + " " + std::string(1500, 'w');
    auto song = ::Song(title.c_str(), "Ann", "Huge", "Pop");
    song->titleForSearch = SearchKey(XpStringFromUtf8StdString(title).ToStd());
    song->albumForSearch = SearchKey(u"Huge");
    Add(big, u"/big/" + XpStringFromUtf8StdString(std::to_string(i)).ToStd() + u".mp3", song);
  }
  EXPECT_EQ(XP_S_OK, accessor_->CommitTransaction());
  return big;
}

long long ViewsTest::FileBytes() {
  return accessor_->ExecuteSql("PRAGMA page_count").ColumnInt64(0) *
         accessor_->ExecuteSql("PRAGMA page_size").ColumnInt64(0);
}

// Searches and the songs' listing over AddBigSongs' songs, as text.
std::string ViewsTest::BigSongAnswers() {
  std::string text;
  for (const char16_t* word : {u"big12", u"big2999", u"huge", u"alpha"}) {
    ZofDBElementList found;
    EXPECT_EQ(XP_S_OK, Root(1)->Search(Search(word, 1, Root(1)), found, nullptr, 0));
    std::vector<std::string> titles;
    std::istringstream lines(Titles(found));
    // Eight characters are enough to tell a title such as "Big12 ww" and keep the long rows of w
    // out of the text and of a failure message. The search for "big12" alone has 111 finds: number
    // 12, ten from 120 and a hundred from 1200.
    for (std::string line; std::getline(lines, line);) titles.push_back(line.substr(0, 8));
    std::sort(titles.begin(), titles.end());
    text += "=";
    for (const auto& title : titles) text += title + " ";
    ZovDBClearVirtualObjects();
  }
  ZofDBElementList listed;
  EXPECT_EQ(XP_S_OK, Child(Root(1), "Songs")->EnumerateChildren(caps_, listed, nullptr, {}));
  text += "=" + std::to_string(listed.size());
  // Every 97th row is a sample of the order, spread over the whole listing; the number of rows in
  // front of it catches rows that are missing in between.
  for (std::size_t i = 0; i < listed.size(); i += 97) {
    XpString title;
    listed[i]->GetTitle(title);
    text += " " + title.ToUtf8().substr(0, 8);
  }
  ZovDBClearVirtualObjects();
  return text;
}

// The idle reading passes over whole tables once: the connection's page cache stays within its
// 16 MB meanwhile. The give-back at rest empties the cache; the views answer the same after it. Rows that share an
// album key keep it once, and a listing in album order keeps equal values once, with the same answers.
TEST_F(ViewsTest, IdleReadingKeepsThePageCacheSmallAndWhatIsGivenBackChangesNoAnswer) {
  sqlite3* const database = sqlite3_db_handle(accessor_->GetCachedStatement("SELECT 1")->Get());
  const int songs = 3000;
  const std::uint32_t big = AddBigSongs(songs);
  const long long small = 16 << 20;
  // If the file were smaller than the cache, the limit could not be broken and the test would say
  // nothing.
  ASSERT_GT(FileBytes(), 2 * small);

  accessor_->GiveBackMemory();
  long long highest = 0;
  // The callback that could stop the work serves as a probe here: it notes the size of the cache
  // whenever it is asked and lets the work go on.
  accessor_->WarmKeptAnswers([&] {
    highest = std::max(highest, CacheUsed(database));
    return false;
  });
  highest = std::max(highest, CacheUsed(database));
  // A page's bookkeeping rides on its 4 KiB: a fifth more than the pages alone.
  EXPECT_LE(highest, small + small / 5) << "the idle reading's page cache";

  const auto answers = [this] { return BigSongAnswers(); };
  const std::string before = answers();
  // Shows that the cache had something to give back, without which the small size after the next
  // call would prove nothing.
  EXPECT_GT(CacheUsed(database), 1 << 20);
  accessor_->GiveBackMemory();
  EXPECT_LT(CacheUsed(database), 1 << 20) << "the page cache after the give-back";
  EXPECT_EQ(before, answers());
  // Inside a transaction the changed pages stay: the give-back waits for its end.
  ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
  // Sets the flags to what they are, so the rows keep their values while the write still goes
  // through the cache. The size has to be exactly the same before and after the call, as pages not
  // yet committed must not be dropped.
  accessor_->ExecuteSql("UPDATE objects SET flags = flags WHERE objectID IN (SELECT objectID FROM music LIMIT 500)");
  const long long dirty = CacheUsed(database);
  accessor_->GiveBackMemory();
  EXPECT_EQ(dirty, CacheUsed(database));
  ASSERT_EQ(XP_S_OK, accessor_->CommitTransaction());

  // The album family: one key for the rows near each other that share it; found as before.
  const ZovDBSearchFamily albums = ZovDBSearchFamilies().at(2);
  const ZovDBKeptSearchKeys kept(*accessor_, albums);
  const std::string rows = Sql("SELECT count(*) FROM music");
  // The key of "Huge" has four units, 20 bytes. A copy for every row could therefore not stay
  // below 16 bytes a row; the limit holds only if neighbouring rows share one.
  EXPECT_LE(kept.GetKeptBytes(), std::stoul(rows) * 16) << rows << " rows";
  std::string found;
  for (const std::int64_t id : kept.Find(ZovDBSearchKeyBytes(*Search(u"uge", 1, Root(1)), 0)))
    found += std::to_string(id) + "\n";
  EXPECT_EQ(Sql("SELECT objectID FROM music WHERE albumID IN (SELECT objectID FROM objects WHERE title = 'Huge') "
                "ORDER BY objectID"),
            found);
  // A listing in album order: equal values once, the ids in the statement's order.
  const auto byAlbum = ZovDBKeptListing::Of("music", "", " ORDER BY albumForSort");
  std::vector<std::int64_t> listed;
  std::size_t total = 0;
  // Twice the number of big songs is more than the table has, so one window brings the whole
  // listing and the total is its length.
  ASSERT_TRUE(ZovDBKeptListing::Window(*accessor_, byAlbum, 0, songs * 2, &listed, &total));
  EXPECT_LE(ZovDBKeptListing::KeptBytesOf(byAlbum), total * 14) << total << " rows";
  std::string order;
  for (const std::int64_t id : listed) order += std::to_string(id) + "\n";
  // Rows with the same album key have to come by their object id, which the statement here says in
  // words and the kept listing has to do by itself.
  EXPECT_EQ(Sql("SELECT objectID FROM music ORDER BY albumForSort, objectID"), order);
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(big));
}

// The page cache grows past the work's 16 MB only for a console's requests; work that follows them
// (an update's writes, the idle reading) neither grows it nor drops the console's pages to shrink
// it, and the give-back at rest empties it and makes it the work's again. Whatever the order, every
// use answers the same.
TEST_F(ViewsTest, ThePageCacheGrowsForAConsoleOnlyAndEveryUseAnswersTheSame) {
  sqlite3* const database = sqlite3_db_handle(accessor_->GetCachedStatement("SELECT 1")->Get());
  const std::uint32_t big = AddBigSongs(3000);
  const long long small = 16 << 20, large = 64 << 20;
  // A page's bookkeeping rides on its 4 KiB: a fifth more than the pages alone.
  ASSERT_GT(FileBytes(), 2 * small);
  accessor_->GiveBackMemory();
  const std::string expected = BigSongAnswers();
  // The same reads as in the later steps, but with the cache in its state for work. They must not
  // make it grow past 16 MB and its bookkeeping, although the file is more than twice that.
  EXPECT_LE(CacheUsed(database), small + small / 5) << "the work's reads";
  const auto write = [] {
    // The size of a file is not part of the searches or of the song listing, so the text expected
    // stays the same through all steps, while the write still changes pages.
    accessor_->ExecuteSql("UPDATE sources SET size = size + 1 WHERE objectID IN (SELECT objectID FROM music LIMIT 50)");
  };
  const auto idle = [] { accessor_->WarmKeptAnswers([] { return false; }); };
  struct Step {
    const char* what;
    std::function<void()> run;
    long long atLeast, atMost;  // the cache after it, in bytes; -1: what it held before the step
  };
  // A console browsing, an update and the idle reading between its requests, its requests during
  // an update, and the rest that follows each.
  const Step steps[] = {
      {"a console's requests", [] { accessor_->SetCacheUse(ZovDBCacheUse::Views); }, small + small / 2,
       large + large / 5},
      {"an update's write", [&] { accessor_->SetCacheUse(ZovDBCacheUse::Work), write(); }, -1, -1},
      {"the idle reading", [&] { accessor_->SetCacheUse(ZovDBCacheUse::Work), idle(); }, -1, -1},
      {"the console again", [] { accessor_->SetCacheUse(ZovDBCacheUse::Views); }, small + small / 2, large + large / 5},
      {"the give-back at rest", [] { accessor_->GiveBackMemory(); }, 0, small + small / 5},
      {"an update", [&] { accessor_->SetCacheUse(ZovDBCacheUse::Work), write(); }, 0, small + small / 5},
      {"the idle reading at rest", [&] { accessor_->SetCacheUse(ZovDBCacheUse::Work), idle(); }, 0, small + small / 5},
      {"a console during it", [] { accessor_->SetCacheUse(ZovDBCacheUse::Views); }, small + small / 2,
       large + large / 5},
      {"the update goes on", [&] { accessor_->SetCacheUse(ZovDBCacheUse::Work), write(), idle(); }, -1, -1},
      {"the give-back at rest", [] { accessor_->GiveBackMemory(); }, 0, small + small / 5},
  };
  // The steps build on each other: a step with -1 is measured against the cache that the step
  // before it left, so one cannot be moved or left out by itself.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Taken before the step, while the second value is taken after a full round of searches and
    // the listing, so the limits hold for the step and for the reads that follow it.
    const long long before = CacheUsed(database);
    step.run();
    EXPECT_EQ(expected, BigSongAnswers());
    const long long after = CacheUsed(database);
    if (step.atLeast < 0) {
      // Kept for the console's next request, within a page of slack for the statements' own.
      EXPECT_GE(after, before - before / 20);
      EXPECT_LE(after, before + before / 20);
    } else {
      EXPECT_GE(after, step.atLeast);
      EXPECT_LE(after, step.atMost);
    }
  }
  accessor_->GiveBackMemory();
  EXPECT_LT(CacheUsed(database), 1 << 20) << "the page cache after the give-back";
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(big));
}

TEST_F(ViewsTest, AKeptAnswerSeesACommitThatLandsWhileItIsReadWhole) {
  sqlite3* const database = sqlite3_db_handle(accessor_->GetCachedStatement("SELECT 1")->Get());
  for (const KeptAnswer& answer : KeptAnswers(*accessor_, caps_, &Sql, &KeptMonths)) {
    // Another connection's write, which has the next use read the answer whole.
    EXPECT_EQ("", Sql(kFlipTwice)) << answer.name;
    const std::string before = answer.whole();
    {
      // The handler is in place for this block alone. The write above made the kept answer stale,
      // so the call below reads it whole and thereby runs the statement during which the commit is
      // to land.
      CommitWhileReading commit(database, file_, answer.read, answer.change);
      EXPECT_EQ(before, answer.kept()) << answer.name << ": read before the commit took effect";
      EXPECT_EQ("", commit.Result()) << answer.name;
    }
    const std::string after = answer.whole();
    // If the write changed nothing that the answer shows, the comparison after it would hold for a
    // stale answer as well.
    EXPECT_NE(before, after) << answer.name;
    // The commit came while the answer was being read, so the answer does not hold it. Had the
    // answer been marked with the state of the database after the read, it would pass for up to
    // date and the change would stay unseen.
    EXPECT_EQ(after, answer.kept()) << answer.name;
    EXPECT_EQ("", Sql(answer.undo)) << answer.name;
    EXPECT_EQ(before, answer.kept()) << answer.name;
  }
}

TEST_F(ViewsTest, EveryRollbackLeavesNoKeptAnswerOfWhatItUndid) {
  sqlite3* const database = sqlite3_db_handle(accessor_->GetCachedStatement("SELECT 1")->Get());
  const auto run = [](const std::string& sql) { accessor_->ExecuteSql(sql.c_str()); };
  const std::uint32_t lib =
      handles_->GetHandleForObjectId(std::stoll(Sql("SELECT objectID FROM sources WHERE path = '/lib'")));
  // Each way the program rolls back undoes the change. Inside is where the kept answer is read:
  // after the change where a read can come between, else before it.
  using Inside = std::function<void()>;
  const struct {
    const char* name;
    // Each entry runs the change, calls inside at the point where a reader could come, and takes
    // the change back in its own way. The caller decides what is read there.
    std::function<void(const std::string& change, const Inside& inside)> undone;
  } rollbacks[] = {
      {"a savepoint rolled back",
       [&](const std::string& change, const Inside& inside) {
         run("SAVEPOINT mine");
         run(change);
         inside();
         // Rolling back to a savepoint undoes the changes but leaves the savepoint open, so it has
         // to be released as well. Outside a transaction that release is what ends the write.
         run("ROLLBACK TO mine");
         run("RELEASE mine");
       }},
      {"a savepoint inside a transaction rolled back by other words",
       [&](const std::string& change, const Inside& inside) {
         ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
         run("SAVEPOINT mine");
         run(change);
         inside();
         // Goes straight to SQLite, past the accessor's own calls, and in another spelling: lower
         // case, a comment in front and a tab between the words. Recognizing a rollback by its
         // usual text would fail here.
         ASSERT_EQ(SQLITE_OK, sqlite3_exec(database, "/* undo */ rollback\ttransaction to savepoint mine; release mine",
                                           nullptr, nullptr, nullptr));
         ASSERT_EQ(XP_S_OK, accessor_->CommitTransaction());
       }},
      {"a transaction rolled back",
       [&](const std::string& change, const Inside& inside) {
         ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
         run(change);
         inside();
         ASSERT_EQ(XP_S_OK, accessor_->RollbackTransaction());
       }},
      {"a statement that fails part way, inside a transaction",
       [&](const std::string& change, const Inside& inside) {
         // The trigger makes the change and then aborts, so SQLite undoes the one statement and
         // the transaction stays open and is committed. No read can come between change and
         // undoing, which is why inside is called before the insert.
         run("CREATE TEMP TRIGGER bring AFTER INSERT ON main.objects WHEN NEW.title = 'undone' BEGIN " + change +
             "; SELECT RAISE(ABORT, 'refused'); END");
         inside();
         ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
         EXPECT_ANY_THROW(run("INSERT INTO objects (objectType, title) VALUES (1, 'undone')"));
         ASSERT_EQ(XP_S_OK, accessor_->CommitTransaction());
         run("DROP TRIGGER temp.bring");
       }},
      {"a write the program's savepoint undoes",
       [&](const std::string& change, const Inside& inside) {
         // The folder's row brings the change; its relation is refused, after which the write's
         // own savepoint undoes both.
         run("CREATE TEMP TRIGGER bring AFTER INSERT ON main.objects WHEN NEW.title = 'undone' BEGIN " + change +
             "; END");
         run("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.objectRelations WHEN NEW.childObjectID IN (SELECT "
             "objectID FROM objects WHERE title = 'undone') BEGIN SELECT RAISE(ABORT, 'refused'); END");
         inside();
         std::uint32_t handle = 0;
         // The call has to fail, and the checks after it have to find no row called "undone" left.
         // The two triggers are dropped afterwards, as they would otherwise act in the cases that
         // follow.
         EXPECT_NE(XP_S_OK,
                   accessor_->AddObjectUnderParent(lib, XpString(u"undone"), Key("f"), Key("f"),
                                                   XpPath(u"/lib/undone", XP_PATH_KIND_DIRECTORY), Date(), &handle));
         run("DROP TRIGGER temp.bring");
         run("DROP TRIGGER temp.refuse");
       }},
  };
  for (const KeptAnswer& answer : KeptAnswers(*accessor_, caps_, &Sql, &KeptMonths)) {
    const std::string before = answer.whole();
    for (const auto& rollback : rollbacks) {
      const std::string at = std::string(answer.name) + ", " + rollback.name;
      // Read whole again (another connection's write), whatever a case before left, and watched.
      EXPECT_EQ("", Sql(kFlipTwice)) << at;
      EXPECT_EQ(before, answer.kept()) << at;
      // Inside, the kept answer has to be the one that the connection sees at that moment, with or
      // without the change. It is also what fills the kept answers with values that the rollback
      // makes wrong.
      rollback.undone(answer.change, [&] { EXPECT_EQ(answer.whole(), answer.kept()) << at << ": inside"; });
      EXPECT_EQ("0\n", Sql("SELECT count(*) FROM objects WHERE title = 'undone'")) << at;
      // Shows first that the rows themselves are back, so that a failure of the next line is the
      // fault of the kept answer and not of the undoing.
      EXPECT_EQ(before, answer.whole()) << at;
      EXPECT_EQ(before, answer.kept()) << at;
    }
  }
  // An answer read before a savepoint holds nothing it undoes: the rows it wrote, told keys too,
  // are read again, and the listings are not read whole (a family of keys as small as the suite's
  // costs less read whole than mended).
  for (const KeptAnswer& answer : KeptAnswers(*accessor_, caps_, &Sql, &KeptMonths)) {
    const std::string before = answer.kept();
    // Read after the answer has been brought up to date, so a whole read of a listing counted from
    // here on can come only from the savepoint.
    const std::uint64_t listingReads = ZovDBKeptListing::WholeReadsForTesting();
    run("SAVEPOINT mine");
    run(answer.change);
    run("ROLLBACK TO mine");
    run("RELEASE mine");
    EXPECT_EQ(before, answer.kept()) << answer.name;
    EXPECT_EQ(listingReads, ZovDBKeptListing::WholeReadsForTesting()) << answer.name;
  }
}

TEST_F(ViewsTest, EveryFamilyOfSearchKeysNamesTheColumnsItsStatementReads) {
  // A column a family reads but does not name would leave its keys unmended after a write to it.
  sqlite3* db = nullptr;
  // A connection of its own, opened for reading, since the authorizer stays with the connection
  // and is called for whatever statement is prepared on it.
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  std::set<std::string> read;
  sqlite3_set_authorizer(
      db,
      [](void* columns, int action, const char* table, const char* column, const char*, const char*) {
        // A statement that uses a table without naming a column is reported with an empty column
        // name, which is no column to watch. Tables other than these two are passed over.
        if (action == SQLITE_READ && column != nullptr && *column != '\0' &&
            (std::string(table) == "objects" || std::string(table) == "music")) {
          static_cast<std::set<std::string>*>(columns)->insert(std::string(table) + "." + column);
        }
        // Anything else would refuse the column or the whole statement; here the callback is meant
        // to listen and not to forbid.
        return SQLITE_OK;
      },
      &read);
  for (const ZovDBSearchFamily& family : ZovDBSearchFamilies()) {
    read.clear();
    sqlite3_stmt* statement = nullptr;
    // The callback is called while the statement is compiled, so it need not be run and can be
    // finalized at once.
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, family.sql, -1, &statement, nullptr)) << family.sql;
    sqlite3_finalize(statement);
    // The ids are read to tell whose key it is, and the families do not name them; the watch
    // reports a row that changes its id in any case.
    read.erase("objects.objectID");
    read.erase("music.objectID");
    std::set<std::string> named;
    std::istringstream columns(family.columns);
    for (std::string column; columns >> column;) named.insert(column);
    // Compared as sets, so the order of the names does not matter, but a difference in either
    // direction fails: a column read and not named, and one named and not read.
    EXPECT_EQ(read, named) << family.sql;
  }
  sqlite3_close(db);
}

TEST_F(ViewsTest, AWindowOfAFolderOrAPlaylistIsThatWindowOfItsWholeListingAndBuildsOnlyItsOwnChildren) {
  auto handleOfPath = [](const std::string& path) {
    return handles_->GetHandleForObjectId(std::stoll(Sql("SELECT objectID FROM sources WHERE path = '" + path + "'")));
  };
  auto song = [&](const char* title) { return handleOfPath("/lib/" + std::string(title) + ".mp3"); };
  // A playlist that lists a song twice.
  auto list = std::make_shared<ZofMetadataInfoPlaylist>();
  list->title = XpString(u"Loop");
  list->titleForSort = Key("l");
  Context holder(XpString(u"/lib/loop.m3u"), list, Date(1));
  std::uint32_t loop = 0;
  ASSERT_EQ(XP_S_OK, accessor_->RegisterFileContent(handleOfPath("/lib"), holder, &loop));
  // With Gamma listed twice, the window 0+2 is Gamma and Alpha and the window 2+2 is Gamma and
  // Beta. A window that went by songs and not by entries would lose or move the second Gamma.
  ASSERT_EQ(XP_S_OK, accessor_->SetPlaylistEntries(loop, {song("Gamma"), song("Alpha"), song("Gamma"), song("Beta")}));
  const XpString account(u"acc");
  const struct {
    const char* name;
    XpSharedPtr<IZofDBElement> element;
    const XpString* account;
  } kinds[] = {
      {"folder", Root(handleOfPath("/lib")), nullptr},
      {"photo folder", Child(Root(2), "Pictures"), nullptr},
      {"video folder", Child(Root(3), "Videos"), nullptr},
      {"video folder of an account", Child(Root(3), "Videos"), &account},
      {"playlist", Root(loop), nullptr},
      {"all videos of an account", Child(Root(3), "All"), &account},
  };
  for (const ZovDBSortCodes& codes : {ZovDBSortCodes{}, ZovDBSortCodes{20}}) {
    for (const auto& kind : kinds) {
      const std::string at = std::string(kind.name) + (codes.empty() ? "" : " sorted");
      ASSERT_TRUE(kind.element) << at;
      auto* ranged = dynamic_cast<IZovDBRangedListing*>(kind.element.Get());
      // Without this interface a listing could be paged just by building all of it. The element is
      // held by the table, so the pointer stays good through the loop.
      ASSERT_NE(nullptr, ranged) << at;
      EXPECT_TRUE(ranged->ReadsWindows()) << at;
      if (kind.account) {
        EXPECT_TRUE(ranged->ReadsFilteredWindows()) << at;
      }
      ZofDBElementList all;
      std::int32_t count = -1;
      if (kind.account) {
        ASSERT_EQ(XP_S_OK, kind.element->EnumerateChildrenFiltered(*kind.account, caps_, all, nullptr, codes)) << at;
        ASSERT_EQ(XP_S_OK, kind.element->CountChildrenFiltered(*kind.account, caps_, &count, nullptr)) << at;
      } else {
        ASSERT_EQ(XP_S_OK, kind.element->EnumerateChildren(caps_, all, nullptr, codes)) << at;
        ASSERT_EQ(XP_S_OK, kind.element->CountChildren(caps_, &count, nullptr)) << at;
      }
      const std::int32_t n = static_cast<std::int32_t>(all.size());
      ASSERT_GE(n, 3) << at;
      EXPECT_EQ(n, count) << at;
      const std::pair<std::int32_t, std::int32_t> windows[] = {{0, 2}, {1, n},     {n - 1, 100}, {2, 2},
                                                               {n, 5}, {n + 7, 1}, {0, 0}};
      for (const auto& [first, size] : windows) {
        const std::string window = at + " " + std::to_string(first) + "+" + std::to_string(size);
        // A counter of the elements built from stored rows. The difference after the call tells
        // whether the window built its own children or the whole listing; the pages alone would
        // look the same.
        const std::uint64_t built = ZovDBStoredElementsBuilt();
        ZofDBElementList page;
        ASSERT_EQ(XP_S_OK, kind.account ? ranged->EnumerateChildrenRangeFiltered(*kind.account, caps_, first, size,
                                                                                 page, nullptr, codes)
                                        : ranged->EnumerateChildrenRange(caps_, first, size, page, nullptr, codes))
            << window;
        // At most one element a row of the page's objects (a playlist may list a song twice).
        std::size_t rows = 0;
        // Counts the rows of the whole listing that show an object of the page. For the playlist's
        // window 0+2 this is 3, two rows of Gamma and one of Alpha, and the window may build up to
        // that many elements. An empty page allows none.
        for (const auto& child : all) {
          for (const auto& shown : page) rows += child->GetHandle() == shown->GetHandle() ? 1 : 0;
        }
        EXPECT_LE(ZovDBStoredElementsBuilt() - built, rows) << window;
        ZofDBElementList expected(all.begin() + std::min(first, n),
                                  all.begin() + std::min(n, std::min(first, n) + size));
        EXPECT_EQ(Titles(expected), Titles(page)) << window;
        ASSERT_EQ(expected.size(), page.size()) << window;
        for (size_t i = 0; i < page.size(); ++i) {
          EXPECT_EQ(expected[i]->GetHandle(), page[i]->GetHandle()) << window << " #" << i;
          // The parent is compared as well, because a child built on its own for a window has to
          // name the same container as one that came with the whole listing.
          EXPECT_EQ(expected[i]->GetParentHandle(), page[i]->GetParentHandle()) << window << " #" << i;
        }
      }
      ZofDBElementList none;
      EXPECT_EQ(XP_E_INVALIDARG, ranged->EnumerateChildrenRange(caps_, -1, 5, none, nullptr, codes)) << at;
    }
  }
  // What the windows keep is a few bytes a child, and goes on release.
  EXPECT_GT(ZovDBKeptWindowIds(), 0u);
  ZovDBReleaseKeptWindows();
  EXPECT_EQ(0u, ZovDBKeptWindowIds());
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(loop));
}

}  // namespace
