/*
 * Checks how an iTunes library property list is read and how its playlists end up in the database.
 * The plain tests call the reader and its helpers directly and compare the playlists, paths and
 * bytes that come back. The fixture tests put a library inside a scanned music folder, scan,
 * change or move the file, update, and query the database for what remains. Both kinds mostly use
 * one helper that lets python3 write the library, so the input comes from an independent writer.
 */
#include "ZoviTunesLibrary.h"

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "XpIni.h"

namespace {

// A library written by Python's plistlib: tracks 1-3 and playlists given as Python literals.
void WriteLibrary(const fs::path& path, const std::string& playlists, const std::string& music) {
  // The script is stored beside the library and Python's open creates no folders, so the parent
  // has to exist first.
  fs::create_directories(path.parent_path());
  // Locations are built from the second argument, the music folder. Track 3 points outside that
  // folder and track 4 has no location, which gives the tests two kinds of odd track. The
  // playlists text is pasted in as Python source, so it must be a valid literal.
  const std::string script =
      "import plistlib,sys\n"
      "m='file://localhost'+sys.argv[2]\n"
      "tracks={'1':{'Track ID':1,'Name':'One','Location':m+'/One%20Song.mp3'},"
      "'2':{'Track ID':2,'Name':'Two','Location':m+'/Album/two.mp3'},"
      "'3':{'Track ID':3,'Name':'Elsewhere','Location':'file://localhost/srv/other.mp3'},"
      "'4':{'Track ID':4,'Name':'No location'}}\n"
      "lib={'Major Version':1,'Tracks':tracks,'Playlists':" +
      playlists +
      "}\n"
      "open(sys.argv[1],'wb').write(plistlib.dumps(lib))\n";
  WriteBytes(path.parent_path() / "make.py", script);
  // The 2>&1 brings Python's error text into the compared output, so a broken script shows its
  // traceback in the failure message.
  ASSERT_EQ("", RunCommand("python3 '" + (path.parent_path() / "make.py").string() + "' '" + path.string() + "' '" +
                           music + "' 2>&1"));
}

// Four playlists, of which the tests expect only the last two back: the first carries the Master
// mark and the second the Music mark. Mix names a track 9 that does not exist, and Empty has no
// items key at all.
const char* kPlaylists =
    "[{'Name':'Library','Master':True,'Playlist Persistent ID':'00000000000000AA','Playlist Items':[{'Track ID':1}]},"
    "{'Name':'Music','Music':True,'Playlist Persistent ID':'00000000000000AB','Playlist Items':[]},"
    "{'Name':'Mix','Playlist Persistent ID':'1F2E3D4C5B6A7988','Parent Persistent ID':'00000000000000FF',"
    "'Playlist Items':[{'Track ID':2},{'Track ID':1},{'Track ID':9},{'Track ID':4},{'Track ID':3}]},"
    "{'Name':'Empty','Playlist Persistent ID':'0000000000000010'}]";

// The persistent IDs are hexadecimal text in the file and 64-bit numbers after reading, so
// '00000000000000FF' becomes 0xFF.
TEST(ZoviTunesLibraryTest, UserPlaylistsAreReadInOrderWithTheirKnownTracks) {
  TempFolder folder;
  const fs::path library = folder.Path() / "lib.xml";
  WriteLibrary(library, kPlaylists, "/home/u/Music");
  ZoviTunesPlaylistList playlists;
  ASSERT_EQ(XP_S_OK, ZoviTunesLibraryReader::Read(File(library), playlists));
  ASSERT_EQ(2u, playlists.size());
  EXPECT_EQ("Mix", playlists[0]->name.ToUtf8());
  EXPECT_EQ(0x1F2E3D4C5B6A7988ull, playlists[0]->playlistPersistentId);
  EXPECT_EQ(0xFFull, playlists[0]->parentPersistentId);
  // Mix lists 2, 1, 9, 4, 3. Track 9 is unknown and track 4 has no location, so three tracks are
  // left, in the order of the list and not of their IDs.
  ASSERT_EQ(3u, playlists[0]->tracks.size());
  EXPECT_EQ("/home/u/Music/Album/two.mp3", playlists[0]->tracks[0]->GetLocationPath().GetString().ToUtf8());
  EXPECT_EQ("/home/u/Music/One Song.mp3", playlists[0]->tracks[1]->GetLocationPath().GetString().ToUtf8());
  EXPECT_EQ("Empty", playlists[1]->name.ToUtf8());
  EXPECT_TRUE(playlists[1]->tracks.empty());
}

// An empty array is well-formed XML but the wrong type for Tracks, so it must give the invalid
// file error and not an empty library.
TEST(ZoviTunesLibraryTest, TracksThatAreNotADictionaryMakeTheLibraryUnreadable) {
  const std::string bytes =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Tracks</key><array/></dict></plist>";
  ZoviTunesPlaylistList playlists;
  EXPECT_EQ(XP_E_INVALID_FILE, ZoviTunesLibraryReader::ReadBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                                 bytes.size(), playlists));
  // The length 6 counts the characters of "<plist" without the closing zero. For this cut-off
  // document just a failure is required, not a particular code.
  EXPECT_NE(XP_S_OK, ZoviTunesLibraryReader::ReadBytes(reinterpret_cast<const std::uint8_t*>("<plist"), 6, playlists));
}

// Escapes stand for bytes, so %C3%A9 yields the two UTF-8 bytes of one letter. A broken escape
// ends the path: "100%zz/a.mp3" becomes "100" and "end%4" becomes "end". A location without the
// prefix is decoded too, so "%41b" becomes "Ab".
TEST(ZoviTunesLibraryTest, LocationsArePercentDecodedUtf8WithoutTheLocalhostPrefix) {
  const struct {
    const char16_t* location;
    const char* path;
  } cases[] = {
      {u"file://localhost/home/u/My%20Music/a.mp3", "/home/u/My Music/a.mp3"},
      {u"file://localhost/m/caf%C3%A9.mp3", "/m/caf\xC3\xA9.mp3"},
      {u"file://localhost/m/100%zz/a.mp3", "/m/100"},
      {u"file://localhost/m/end%4", "/m/end"},
      {u"/plain/%41b.mp3", "/plain/Ab.mp3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path, ZoviTunesTrack(u"t", c.location).GetLocationPath().GetString().ToUtf8()) << c.path;
  }
}

TEST(ZoviTunesLibraryTest, PreferencesNameTheLibraryAndALongLocationIsCutTo256Units) {
  TempFolder folder;
  const fs::path prefs = folder.Path() / "iTunesPrefs.xml";
  auto writePrefs = [&](const std::u16string& location) {
    std::string utf16;
    // Each unit is written low byte first, with no byte order mark and no terminator.
    for (char16_t unit : location) {
      utf16.push_back(static_cast<char>(unit & 0xFF));
      utf16.push_back(static_cast<char>(unit >> 8));
    }
    WriteBytes(folder.Path() / "loc.bin", utf16);
    // The data element's text is the Base64 of the UTF-16 path.
    ASSERT_EQ("", RunCommand("python3 -c \"import plistlib,sys; d=open(sys.argv[1],'rb').read(); "
                             "open(sys.argv[2],'wb').write(plistlib.dumps({'User Preferences':"
                             "{'iTunes Library XML Location:1':d}}))\" '" +
                             (folder.Path() / "loc.bin").string() + "' '" + prefs.string() + "' 2>&1"));
  };
  writePrefs(u"/data/iTunes/Library.xml");
  EXPECT_EQ("/data/iTunes/Library.xml",
            ZoviTunesLibraryReader::FindLibraryFileFromPreferences(File(prefs), u"/home/u/Music").GetString().ToUtf8());
  // The slash and 300 letters make 301 units, so the expected result is the slash and the first
  // 255 letters.
  const std::u16string longPath = u"/" + std::u16string(300, u'x');
  writePrefs(longPath);
  EXPECT_EQ(longPath.substr(0, 256),
            ZoviTunesLibraryReader::FindLibraryFileFromPreferences(File(prefs), u"/m").GetString().ToStd());
  // With no preferences file the answer is a default path below the given music folder. The calls
  // above pass a music folder as well, but there the stored location wins.
  EXPECT_EQ("/home/u/Music/iTunes/iTunes Music Library.xml",
            ZoviTunesLibraryReader::FindLibraryFileFromPreferences(File(folder.Path() / "none.xml"), u"/home/u/Music")
                .GetString()
                .ToUtf8());
}

// The line break inside the first text is skipped, and the padded text gives five bytes. With room
// for four, the decoder returns false but keeps the four bytes it already wrote.
TEST(ZoviTunesLibraryTest, Base64SkipsForeignCharactersAndStopsWhenFull) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(ZovDecodeBase64(u"SGVs\nbG8=", out, 16));
  EXPECT_EQ("Hello", std::string(out.begin(), out.end()));
  out.clear();
  EXPECT_FALSE(ZovDecodeBase64(u"SGVsbG8=", out, 4));
  EXPECT_EQ("Hell", std::string(out.begin(), out.end()));
}

// Prepares a scan application whose music folder holds real files for tracks 1 and 2, and points
// the library path provider at a file in that folder. Each test writes that library itself before
// it scans.
class ZoviTunesRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = app_.music / "iTunes" / "iTunes Music Library.xml";
    MediaSamples& samples = MediaSamples::Get();
    // A skip in SetUp also keeps the test body from running, so no test meets a music folder
    // without its samples.
    if (!samples.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    // The names match the decoded locations of tracks 1 and 2; "One%20Song.mp3" in the library is
    // "One Song.mp3" on disk.
    samples.CopyTo(samples.Mp3(), app_.music / "One Song.mp3");
    samples.CopyTo(samples.Mp3(), app_.music / "Album" / "two.mp3");
    const XpPath library = File(library_);
    // The lambda holds its own copy of the path, since it is called long after SetUp has returned.
    ZofSetItunesLibraryPathProviderForTesting([library] { return library; });
  }
  // Title of each playlist with the file names of its entries.
  std::string Playlists() {
    // The entries are sorted by objectIndex in the inner query so that the joined paths follow the
    // playlist order. A playlist without entries would give NULL, which ifnull turns into empty
    // text, hence the row "Empty:".
    return app_.Sql(
        "SELECT o.title || ':' || ifnull((SELECT group_concat(s.path, ',') FROM (SELECT e.childObjectID AS c FROM "
        "playlistEntries e WHERE e.parentObjectID = o.objectID ORDER BY e.objectIndex) JOIN sources s ON s.objectID = "
        "c),"
        "'') FROM objects o WHERE o.objectType = 0x10000101 ORDER BY o.title");
  }

  ScanTestApplication app_;
  fs::path library_;
};

TEST_F(ZoviTunesRegisterTest, TheLibrarysPlaylistsAreRegisteredOnceAndDroppedWhenGoneFromIt) {
  WriteLibrary(library_, kPlaylists, app_.music.string());
  ASSERT_EQ(XP_S_OK, app_.Scan());
  // Track 3 of Mix is missing here because its file lies outside the scanned folder and has no
  // source row to join.
  EXPECT_EQ("Empty:\nMix:Music/Album/two.mp3,Music/One Song.mp3", app_.Relative(Playlists()));
  EXPECT_EQ("2", app_.Sql("SELECT count(*) FROM objects WHERE objectType = 0x10000101 AND (flags & 2) = 2"));

  // Read again: still one object per playlist; "Empty" left the library.
  WriteLibrary(library_,
               "[{'Name':'Mix','Playlist Persistent ID':'1F2E3D4C5B6A7988','Playlist Items':[{'Track ID':1}]}]",
               app_.music.string());
  // The two writes can fall within one tick of the file clock, so the time is moved an hour ahead
  // to make the change visible to the update.
  fs::last_write_time(library_, fs::file_time_type::clock::now() + std::chrono::hours(1));
  app_.Run(new ZovCommandUpdateFolder(true));
  EXPECT_EQ("Mix:Music/One Song.mp3", app_.Relative(Playlists()));
}

TEST_F(ZoviTunesRegisterTest, AFailedReadKeepsThePlaylistsInsteadOfDeletingThemAsStale) {
  WriteLibrary(library_, kPlaylists, app_.music.string());
  ASSERT_EQ(XP_S_OK, app_.Scan());
  // Tracks is a string here, so the read fails although the file's time is new.
  WriteBytes(library_, "<?xml version=\"1.0\"?><plist><dict><key>Tracks</key><string/></dict></plist>");
  fs::last_write_time(library_, fs::file_time_type::clock::now() + std::chrono::hours(1));
  app_.Run(new ZovCommandUpdateFolder(true));
  EXPECT_EQ("Empty:\nMix:Music/Album/two.mp3,Music/One Song.mp3", app_.Relative(Playlists()));
  // A negative value means the top bit of flags is set; no object may be left in that state after
  // the failed read.
  EXPECT_EQ("0", app_.Sql("SELECT count(*) FROM objects WHERE flags < 0"));
}

// Deleting the playlists gone from the library is a write like any other: when the database could
// not store it, the update fails, and the update done again deletes them.
TEST_F(ZoviTunesRegisterTest, APlaylistGoneFromTheLibraryIsDeletedByTheUpdateDoneAgainAfterTheDatabaseFailedIt) {
  WriteLibrary(library_, kPlaylists, app_.music.string());
  ASSERT_EQ(XP_S_OK, app_.Scan());
  WriteLibrary(library_,
               "[{'Name':'Mix','Playlist Persistent ID':'1F2E3D4C5B6A7988','Playlist Items':[{'Track ID':1}]}]",
               app_.music.string());
  fs::last_write_time(library_, fs::file_time_type::clock::now() + std::chrono::hours(1));
  const XpResult failed = app_.RunFailing("DeleteObjectsByFlags", new ZovCommandUpdateFolder(true));
  EXPECT_TRUE(ZovIsDatabaseWriteFailure(failed)) << std::hex << failed;
  // The library is not touched between the two updates, so the second must find the unfinished
  // deletion without a new file time to prompt it.
  ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandUpdateFolder(true)));
  EXPECT_EQ("Mix:Music/One Song.mp3", app_.Relative(Playlists()));
}

// The library moved: the object of its old file goes with its playlists. The new place is kept
// only once the database took that deletion, so that the update done again does it.
TEST_F(ZoviTunesRegisterTest, TheOldLibrarysFileIsDeletedByTheUpdateDoneAgainAfterTheDatabaseFailedIt) {
  WriteLibrary(library_, kPlaylists, app_.music.string());
  // Written long before, so that no sync reads it again.
  fs::last_write_time(library_, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const fs::path moved = app_.music / "Moved" / "iTunes Music Library.xml";
  WriteLibrary(moved, kPlaylists, app_.music.string());
  const XpPath library = File(moved);
  // From here the provider names the new place, while the database still holds the old file from
  // the first scan.
  ZofSetItunesLibraryPathProviderForTesting([library] { return library; });
  const XpResult failed = app_.RunFailing("DeleteObjectByPath", new ZovCommandUpdateFolder(true));
  EXPECT_TRUE(ZovIsDatabaseWriteFailure(failed)) << std::hex << failed;
  ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandUpdateFolder(true)));
  const auto stored = [&](const fs::path& file) {
    return app_.Sql("SELECT count(*) FROM sources WHERE path = '" + file.string() + "'");
  };
  EXPECT_EQ("0", stored(library_));
  EXPECT_EQ("1", stored(moved));
  // Both files list the same persistent IDs, yet each playlist must appear once.
  EXPECT_EQ("Empty:\nMix:Music/Album/two.mp3,Music/One Song.mp3", app_.Relative(Playlists()));
}

}  // namespace
