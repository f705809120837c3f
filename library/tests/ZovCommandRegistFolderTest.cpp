#include "ZovCommandRegistFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "SQLiteDB.h"
#include "ScanTestSupport.h"
#include "WatchTestDoubles.h"
#include "XpScopedTimeZone.h"
#include "ZovFilePathConverter.h"
#include "ZovFolderUpdateCommands.h"
#include "ZovFolderWatch.h"

namespace {

// The folders an update left incomplete and the results of the updates, in order.
struct LockedUpdate {
  std::string incomplete;
  std::vector<XpResult> results;
};

class ZovCommandRegistFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!samples_.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    samples_.CopyTo(samples_.Mp3(), app_.music / "a.mp3");
    samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "b.mp3");
    WriteBytes(app_.music / "notes.txt", "not music");
    samples_.CopyTo(samples_.Jpeg(), app_.photos / "p.jpg");
    samples_.CopyTo(samples_.Jpeg(), app_.photos / "2020" / "q.jpg");
    samples_.CopyTo(samples_.Mp4(), app_.videos / "v.mp4");
    AgeFiles();
    Age();
  }
  // Every folder's time an hour back, so that a change now is seen even within the same second.
  void Age() {
    const auto past = aged_;
    for (const auto& entry : fs::recursive_directory_iterator(app_.root)) {
      if (entry.is_directory()) fs::last_write_time(entry.path(), past);
    }
    fs::last_write_time(app_.music, past);
  }
  // Every file's time an hour back: a file read in the second it was written is read again by the
  // next update, as if it had changed.
  void AgeFiles() {
    for (const auto& entry : fs::recursive_directory_iterator(app_.root)) {
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), aged_);
    }
  }
  std::string Paths() { return app_.Relative(app_.SourcePaths()); }
  std::string Incomplete() {
    return app_.Relative(
        app_.Sql("SELECT s.path FROM objects o JOIN sources s USING (objectID) WHERE (o.flags & 1) = 1 "
                 "AND (o.objectType & 0xF0000000) = 0x20000000 ORDER BY s.path"));
  }
  std::uint32_t HandleOf(const fs::path& path) {
    std::uint32_t handle = 0;
    app_.OnCommandThread([&] {
      XpSharedPtr<ZovDBConnectionKeeper> keeper;
      app_.OpenDatabase(keeper, nullptr);
      return ZovGetHandleOfPath(*app_.GetDBAccessor(), Wide(path.string()), &handle);
    });
    EXPECT_NE(0u, handle);
    return handle;
  }

  // The watcher's update of the changes `tell` reports, while another program takes the database's
  // write lock as soon as the update's first commit is done; then the lock goes and the retry runs.
  // Nothing of the refusal may stay behind on the connection, which the program keeps open, to fail
  // the retry.
  LockedUpdate UpdateLockedAfterTheFirstCommit(const std::function<void(ZovFolderWatchManager&)>& tell);
  // A photo filled through a memory mapping is read too soon: a partial update of `folder` runs in
  // the second the photo was last written (two hours back) while its first bytes are missing; they
  // land later in that second, which raises no event.
  void ReadTooSoonThenFill(const fs::path& file, const fs::path& folder);

  // Listings give times in UTC and the clock gives seconds: a user's zone is seldom UTC, and a
  // comparison that mixes in local time shows only off it.
  ScopedTimeZone zone_{"Asia/Tokyo"};
  MediaSamples& samples_ = MediaSamples::Get();
  const fs::file_time_type aged_ = fs::file_time_type::clock::now() - std::chrono::hours(1);
  ScanTestApplication app_;
};

const char* kFirstTree =
    "Apps/QSAVEDATA\nMusic\nMusic/Album\nMusic/Album/b.mp3\nMusic/a.mp3\nPictures\nPictures/2020\n"
    "Pictures/2020/q.jpg\nPictures/p.jpg\nVideos\nVideos/v.mp4";

TEST_F(ZovCommandRegistFolderTest, AFirstScanRegistersTheHomesAndARescanOfNothingChangedKeepsEveryRow) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(kFirstTree, Paths());
  EXPECT_EQ("2|2|1", app_.Sql("SELECT (SELECT count(*) FROM music), (SELECT count(*) FROM photos), "
                              "(SELECT count(*) FROM videos)"));
  EXPECT_EQ("Tone|Band", app_.Sql("SELECT o.title, m.artist FROM objects o JOIN music m USING (objectID) LIMIT 1"));
  EXPECT_EQ("", Incomplete());
  const std::string rows = app_.Sql("SELECT objectID, path, dateLastModified FROM sources ORDER BY objectID");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(rows, app_.Sql("SELECT objectID, path, dateLastModified FROM sources ORDER BY objectID"));
}

TEST_F(ZovCommandRegistFolderTest, EveryFileOfADeepTreeIsRegisteredWithItsMetadataInTheOrderOfTheWalk) {
  // Files are read ahead across folder ends: into a first subfolder, a next sibling, and up and
  // over to the sibling of a parent; a playlist and a folder of no files sit on the way.
  for (const char* file : {"A/x.mp3", "A/B/y.mp3", "A/B/C/z.mp3", "A/D/w.mp3", "E/v.mp3", "E/F/G/u.mp3"}) {
    samples_.CopyTo(samples_.Mp3(), app_.music / file);
  }
  WriteBytes(app_.music / "A" / "B" / "list.m3u", "y.mp3\n");
  fs::create_directories(app_.music / "A" / "Empty");
  Age();
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(
      "Music/A/B/C/z.mp3\nMusic/A/B/y.mp3\nMusic/A/D/w.mp3\nMusic/A/x.mp3\nMusic/Album/b.mp3\nMusic/E/F/G/u.mp3\n"
      "Music/E/v.mp3\nMusic/a.mp3",
      app_.Relative(app_.Sql("SELECT s.path FROM music m JOIN sources s USING (objectID) ORDER BY s.path")));
  // Ids follow the walk: a folder's files, then its subfolders in name order.
  EXPECT_EQ(
      "Music/a.mp3\nMusic/A/x.mp3\nMusic/A/B/y.mp3\nMusic/A/B/C/z.mp3\nMusic/A/D/w.mp3\nMusic/Album/b.mp3\n"
      "Music/E/v.mp3\nMusic/E/F/G/u.mp3",
      app_.Relative(app_.Sql("SELECT s.path FROM music m JOIN sources s USING (objectID) ORDER BY m.objectID")));
  EXPECT_EQ("1", app_.Sql("SELECT count(*) FROM playlistEntries"));
  EXPECT_EQ("", Incomplete());
}

// A new tree's files are read ahead of their registration, yet only a window of them is queued at
// any time (each queued file holds its whole path), and the window runs on from a large folder into
// the folder the walk reaches next.
TEST_F(ZovCommandRegistFolderTest, FilesAreQueuedForReadingAheadAWindowAtATimeFromOneFolderIntoTheNext) {
  const fs::path big = app_.music / "Big";
  samples_.CopyTo(samples_.Mp3(), big / "f000.mp3");
  fs::create_directories(big / "Sub");
  for (int i = 1; i < 300; ++i) fs::create_hard_link(big / "f000.mp3", big / ("f" + std::to_string(1000 + i) + ".mp3"));
  for (int i = 0; i < 100; ++i)
    fs::create_hard_link(big / "f000.mp3", big / "Sub" / ("g" + std::to_string(i) + ".mp3"));
  AgeFiles();
  Age();
  auto* update = new ZovCommandUpdateFolder(false);
  std::size_t most = 0;
  std::size_t atLastOfBig = 0;
  std::size_t registered = 0;
  FaultyAccessor& accessor = app_.Faulty();
  accessor.afterLink = [&] {
    const std::size_t queued = update->PrefetchQueuedForTesting();
    most = std::max(most, queued);
    if (accessor.registered.back() == (big / "f1299.mp3").string()) atLastOfBig = queued;
    ++registered;
  };
  ASSERT_EQ(XP_S_OK, app_.Run(update));
  accessor.afterLink = nullptr;
  EXPECT_EQ(405u, registered);  // with the fixture's two songs, two photos and a video
  EXPECT_GT(most, 0u) << "nothing was read ahead";
  EXPECT_LE(most, ZovCommandRegistFolder::kPrefetchWindow);
  EXPECT_GT(atLastOfBig, 0u) << "the reading ahead stopped at the end of the large folder";
  EXPECT_EQ("402", app_.Sql("SELECT count(*) FROM music"));
  EXPECT_EQ("", Incomplete());
}

TEST_F(ZovCommandRegistFolderTest, FilesAndFoldersAddedOrDeletedReachTheDatabaseOnTheNextScan) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  samples_.CopyTo(samples_.Mp3(), app_.music / "c.mp3");
  fs::remove(app_.music / "a.mp3");
  samples_.CopyTo(samples_.Mp3(), app_.music / "New" / "Deeper" / "d.mp3");
  fs::remove_all(app_.photos / "2020");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(
      "Apps/QSAVEDATA\nMusic\nMusic/Album\nMusic/Album/b.mp3\nMusic/New\nMusic/New/Deeper\n"
      "Music/New/Deeper/d.mp3\nMusic/c.mp3\nPictures\nPictures/p.jpg\nVideos\nVideos/v.mp4",
      Paths());
  EXPECT_EQ("3|1", app_.Sql("SELECT (SELECT count(*) FROM music), (SELECT count(*) FROM photos)"));
}

TEST_F(ZovCommandRegistFolderTest, AFullUpdateFindsAFileChangedInPlace) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  samples_.CopyTo(samples_.Jpeg(), app_.music / "Album" / "b.mp3");  // same folder time, new content
  fs::last_write_time(app_.music / "Album" / "b.mp3", fs::file_time_type::clock::now() + std::chrono::hours(2));
  Age();
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ("2", app_.Sql("SELECT count(*) FROM music WHERE duration > 0"));
  ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandUpdateFolder(true)));
  EXPECT_EQ("1", app_.Sql("SELECT count(*) FROM music WHERE duration > 0"));
}

// A song written slowly (a download, a slow copy) is read by an update while half of it is there;
// the rest lands and the file is closed within the same second of its write time.
TEST_F(ZovCommandRegistFolderTest, AFileReadWhileBeingWrittenIsReadAgainWhenItsLastBytesLandWithinTheSameSecond) {
  std::ifstream in(samples_.LongMp3(), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 9000u);
  samples_.CopyTo(samples_.LongMp3(), app_.music / "Album" / "whole.mp3");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const fs::path song = app_.music / "Album" / "slow.mp3";
  const int fd = open(song.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_LE(0, fd);
  const auto second =
      std::chrono::time_point_cast<std::chrono::seconds>(fs::file_time_type::clock::now()) - std::chrono::hours(2);
  std::size_t written = 0;
  // The writer: bytes up to `end`, the file's time `at` into the same second.
  const auto writeUpTo = [&](std::size_t end, std::chrono::milliseconds at) {
    ASSERT_EQ(static_cast<ssize_t>(end - written), write(fd, whole.data() + written, end - written));
    written = end;
    fs::last_write_time(song, second + at);
  };
  const auto update = [&] {
    auto* partial = new ZovCommandUpdateFolderPartial();  // what the watcher posts
    partial->AddPath(Folder(app_.music / "Album"));
    return app_.Run(partial);
  };
  const auto row = [&](const char* name) {
    return app_.Sql(std::string("SELECT s.size || ' ' || m.duration FROM music m JOIN sources s USING (objectID) "
                                "WHERE s.path LIKE '%/Album/") +
                    name + "'");
  };
  writeUpTo(whole.size() / 3, std::chrono::milliseconds(100));
  ASSERT_EQ(XP_S_OK, update());
  const std::string half = row("slow.mp3");
  ASSERT_EQ(std::to_string(whole.size() / 3), half.substr(0, half.find(' ')));
  writeUpTo(whole.size(), std::chrono::milliseconds(800));
  ASSERT_EQ(0, close(fd));
  ASSERT_EQ(XP_S_OK, update());
  // As the same song registered whole.
  EXPECT_EQ(row("whole.mp3"), row("slow.mp3"));
  EXPECT_NE(half, row("slow.mp3"));
  EXPECT_EQ(std::to_string(whole.size()), app_.Sql("SELECT size FROM sources WHERE path LIKE '%/Album/slow.mp3'"));
}

// A writer that sets a file's size first and fills it through a memory mapping, as download clients
// do: its writes raise no inotify event.
class MappedWriter {
 public:
  MappedWriter(const fs::path& file, std::size_t size) : size_(size) {
    fs::create_directories(file.parent_path());
    fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (data != MAP_FAILED) data_ = static_cast<char*>(data);
  }
  ~MappedWriter() { Close(); }
  bool Ready() const { return data_ != nullptr; }
  void Write(std::size_t offset, const std::string& bytes) { std::memcpy(data_ + offset, bytes.data(), bytes.size()); }
  void Close() {
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
    data_ = nullptr;
    fd_ = -1;
  }

 private:
  std::size_t size_;
  int fd_ = -1;
  char* data_ = nullptr;
};

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file's write time, `ms` into second `second`.
void SetWriteTime(const fs::path& file, std::time_t second, long ms) {
  const timespec times[2] = {{0, UTIME_OMIT}, {second, ms * 1000000}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
}

void ZovCommandRegistFolderTest::ReadTooSoonThenFill(const fs::path& file, const fs::path& folder) {
  const std::string photo = ReadAll(samples_.Jpeg());
  MappedWriter mapped(file, photo.size());
  ASSERT_TRUE(mapped.Ready());
  mapped.Write(64, photo.substr(64));
  const std::time_t second = std::time(nullptr) - 7200;
  SetWriteTime(file, second, 100);
  auto* partial = new ZovCommandUpdateFolderPartial();
  partial->AddPath(Folder(folder));
  partial->SetClockForTesting([second] { return static_cast<std::int64_t>(second); });
  ASSERT_EQ(XP_S_OK, app_.Run(partial));
  mapped.Write(0, photo.substr(0, 64));
  mapped.Close();
  SetWriteTime(file, second, 900);
}

// A file is read by an update in the second it was last written and changes again within that
// second, its size the same: a writer that fills a file through a memory mapping, its header last,
// or a song retagged in place twice. The next update reads it again whatever its size, and the
// database settles as a fresh scan has it.
TEST_F(ZovCommandRegistFolderTest, AFileChangedAgainWithinTheSecondAnUpdateReadItInIsReadAgainByTheNextUpdate) {
  const std::string song = ReadAll(samples_.Mp3());
  const std::string photo = ReadAll(samples_.Jpeg());
  const std::size_t title = song.find("Tone");
  ASSERT_NE(std::string::npos, title);
  const std::size_t tagEnd = title + 100;  // the ID3 tag and its frames, not the first audio frame
  const struct Case {
    const char* what;
    fs::path file;
    std::string whole;
    std::size_t header;  // bytes the first read misses; 0: a retag of the title
  } cases[] = {
      {"a song filled through a mapping", app_.music / "Album" / "mapped.mp3", song, tagEnd},
      {"a song of a new folder filled through a mapping", app_.music / "New" / "mapped.mp3", song, tagEnd},
      {"a photo filled through a mapping", app_.photos / "2020" / "mapped.jpg", photo, 64},
      {"a song retagged in place twice", app_.music / "Album" / "b.mp3", song, 0},
  };
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const std::time_t second = std::time(nullptr) - 7200;
  const auto row = [&](const fs::path& file) {
    return app_.Sql(
        "SELECT s.size, o.title, m.artist, m.album, m.duration, p.width, p.height FROM sources s JOIN "
        "objects o USING (objectID) LEFT JOIN music m USING (objectID) LEFT JOIN photos p USING "
        "(objectID) WHERE s.path = '" +
        file.string() + "'");
  };
  const auto update = [&](const fs::path& file, bool inTheSecond) {
    auto* partial = new ZovCommandUpdateFolderPartial();  // what the watcher posts
    partial->AddPath(Folder(file.parent_path()));
    if (inTheSecond) partial->SetClockForTesting([second] { return static_cast<std::int64_t>(second); });
    return app_.Run(partial);
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::string first = c.whole;
    std::string last = c.whole;
    std::optional<MappedWriter> mapped;
    if (c.header != 0) {
      mapped.emplace(c.file, c.whole.size());
      ASSERT_TRUE(mapped->Ready());
      mapped->Write(c.header, c.whole.substr(c.header));
    } else {
      first.replace(title, 4, "One1");
      last.replace(title, 4, "Two2");
      WriteBytes(c.file, first);
    }
    SetWriteTime(c.file, second, 100);
    ASSERT_EQ(XP_S_OK, update(c.file, true)) << i;
    const std::string read = row(c.file);
    if (mapped) {
      mapped->Write(0, c.whole.substr(0, c.header));
      mapped->Close();
    } else {
      std::fstream retag(c.file, std::ios::binary | std::ios::in | std::ios::out);
      retag.seekp(static_cast<std::streamoff>(title));
      retag.write(last.data() + title, 4);
    }
    SetWriteTime(c.file, second, 900);
    ASSERT_EQ(last, ReadAll(c.file));
    app_.Faulty().registered.clear();
    ASSERT_EQ(XP_S_OK, update(c.file, false)) << i;
    EXPECT_EQ(std::vector<std::string>{c.file.string()}, app_.Faulty().registered) << i;
    const std::string live = row(c.file);
    EXPECT_EQ("0", app_.Sql("SELECT count(*) FROM objects WHERE flags & 4")) << i;
    // Settled: nothing is read again.
    app_.Faulty().registered.clear();
    ASSERT_EQ(XP_S_OK, update(c.file, false)) << i;
    EXPECT_EQ(std::vector<std::string>(), app_.Faulty().registered) << i;
    ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandReconstructDB()));
    EXPECT_EQ(row(c.file), live) << i;
    EXPECT_NE(read, live) << i;
  }
}

// touch -m: only the file's write time changes.
TEST_F(ZovCommandRegistFolderTest, AChangeOfAFilesTimeAloneIsStoredByTheUpdatesAsAFreshScanStoresIt) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const auto files = [&] {
    return app_.Relative(app_.Sql("SELECT path, size, dateLastModified FROM sources ORDER BY path"));
  };
  const auto touch = [&](const fs::path& file, std::time_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
  };
  const std::time_t now = std::time(nullptr);
  const struct Case {
    const char* what;
    fs::path file;
    std::time_t time;
    bool full;
  } cases[] = {
      {"partial, a day back", app_.music / "a.mp3", now - 86400, false},
      {"partial, a week back", app_.photos / "2020" / "q.jpg", now - 7 * 86400, false},
      {"full, an hour on", app_.music / "Album" / "b.mp3", now + 3600, true},
      {"full, a year back", app_.videos / "v.mp4", now - 365 * 86400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = files();
    touch(c.file, c.time);
    Age();
    if (c.full) {
      ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandUpdateFolder(true)));
    } else {
      auto* partial = new ZovCommandUpdateFolderPartial();
      partial->AddPath(Folder(c.file.parent_path()));
      ASSERT_EQ(XP_S_OK, app_.Run(partial));
    }
    const std::string updated = files();
    EXPECT_NE(before, updated);
    ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandReconstructDB()));
    EXPECT_EQ(files(), updated);
  }
}

// Times are kept to the second and sizes as the disk gave them, so an update that looks at every
// file of an unchanged tree, written before the second it was scanned in, reads none of them again.
TEST_F(ZovCommandRegistFolderTest, AnUpdateOfAnUnchangedTreeReadsNoFileAgain) {
  WriteBytes(app_.music / "list.m3u", "a.mp3\nAlbum/b.mp3\n");
  samples_.CopyTo(samples_.LongMp3(), app_.music / "long.mp3");
  WriteBytes(app_.qsavedata / "acct" / "GAME0001" / "DATA.BIN", std::string(5000, 'd'));
  WriteBytes(app_.music / "empty.mp3", "");
  const fs::path taglib = fs::path(QLN_TESTDATA_DIR) / "taglib";
  std::size_t copied = 0;
  if (fs::is_directory(taglib)) {
    for (const auto& entry : fs::directory_iterator(taglib)) {
      const std::string extension = entry.path().extension().string();
      if (extension == ".md" || extension == ".id3") continue;
      const fs::path home = extension == ".m4v" || extension == ".3g2" ? app_.videos : app_.music;
      samples_.CopyTo(entry.path(), home / "TagLib" / entry.path().filename());
      ++copied;
    }
  }
  AgeFiles();
  Age();
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_LE(9u + copied / 2, app_.Faulty().registered.size());  // some of the broken files are no content
  app_.Faulty().registered.clear();
  ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandUpdateFolder(true)));
  EXPECT_EQ(std::vector<std::string>(), app_.Faulty().registered);
  auto* partial = new ZovCommandUpdateFolderPartial();
  partial->AddPath(Folder(app_.music));
  partial->AddPath(Folder(app_.qsavedata));
  ASSERT_EQ(XP_S_OK, app_.Run(partial));
  EXPECT_EQ(std::vector<std::string>(), app_.Faulty().registered);
  if (copied == 0) GTEST_SKIP() << "the shared test data is missing: " << taglib;
}

// The console names a video's licence and caption in a case of its own; a companion copied after
// its video is joined to it by the next update, and one without a video stays alone.
TEST_F(ZovCommandRegistFolderTest, AConsoleVideosLicenceAndCaptionAreJoinedToItWhateverTheCaseOfTheirNames) {
  const fs::path account = app_.videos / "Tarq" / "0123456789abcDEF";
  samples_.CopyTo(samples_.Mp4(), account / "clip.mnv");
  WriteBytes(account / "CLIP.MNL", "licence");
  WriteBytes(account / "Clip.m4t", "caption");
  samples_.CopyTo(samples_.Mp4(), account / "Late.MNV");
  WriteBytes(account / "alone.mnl", "licence");
  Age();
  const std::string licences =
      "SELECT v.path || ' ' || l.path FROM licenses x JOIN sources v ON v.objectID = x.targetObjectID "
      "JOIN sources l ON l.objectID = x.objectID ORDER BY v.path";
  const std::string captions =
      "SELECT v.path || ' ' || c.path FROM videos x JOIN sources v USING (objectID) "
      "JOIN sources c ON c.objectID = x.closedCaptionID ORDER BY v.path";
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const std::string folder = "Videos/Tarq/0123456789abcDEF/";
  EXPECT_EQ(folder + "clip.mnv " + folder + "CLIP.MNL", app_.Relative(app_.Sql(licences)));
  EXPECT_EQ(folder + "clip.mnv " + folder + "Clip.m4t", app_.Relative(app_.Sql(captions)));
  WriteBytes(account / "late.mnl", "licence");
  WriteBytes(account / "LATE.M4T", "caption");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(folder + "Late.MNV " + folder + "late.mnl\n" + folder + "clip.mnv " + folder + "CLIP.MNL",
            app_.Relative(app_.Sql(licences)));
  EXPECT_EQ(folder + "Late.MNV " + folder + "LATE.M4T\n" + folder + "clip.mnv " + folder + "Clip.m4t",
            app_.Relative(app_.Sql(captions)));
}

TEST_F(ZovCommandRegistFolderTest, SaveDataKeepsItsSubfoldersAndTheirFilesThroughEveryScan) {
  const fs::path item = app_.qsavedata / "acct" / "GAME0001";
  WriteBytes(item / "top.bin", "top");
  WriteBytes(item / "L1" / "one.bin", "one");
  WriteBytes(item / "L1" / "L2" / "two.bin", "two");
  fs::create_directories(item / "L1" / "Empty");
  Age();
  const char* tree =
      "Apps/QSAVEDATA\nApps/QSAVEDATA/acct\nApps/QSAVEDATA/acct/GAME0001\nApps/QSAVEDATA/acct/GAME0001/L1\n"
      "Apps/QSAVEDATA/acct/GAME0001/L1/Empty\nApps/QSAVEDATA/acct/GAME0001/L1/L2\n"
      "Apps/QSAVEDATA/acct/GAME0001/L1/L2/two.bin\nApps/QSAVEDATA/acct/GAME0001/L1/one.bin\n"
      "Apps/QSAVEDATA/acct/GAME0001/top.bin";
  const auto saveRows = [&] {
    return app_.Relative(app_.Sql("SELECT s.path FROM sources s WHERE s.path LIKE '%QSAVEDATA%' ORDER BY s.path"));
  };
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(tree, saveRows());
  // Each level hangs below the one above it.
  EXPECT_EQ("1", app_.Sql("SELECT count(*) FROM objectRelations r JOIN sources p ON p.objectID = r.parentObjectID "
                          "JOIN sources c ON c.objectID = r.childObjectID WHERE p.path LIKE '%/GAME0001/L1' "
                          "AND c.path LIKE '%/GAME0001/L1/L2'"));
  // A change deep inside, and one of the item itself: synced without a second copy of anything.
  WriteBytes(item / "L1" / "L2" / "three.bin", "three");
  WriteBytes(item / "top2.bin", "top2");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(
      "Apps/QSAVEDATA\nApps/QSAVEDATA/acct\nApps/QSAVEDATA/acct/GAME0001\nApps/QSAVEDATA/acct/GAME0001/L1\n"
      "Apps/QSAVEDATA/acct/GAME0001/L1/Empty\nApps/QSAVEDATA/acct/GAME0001/L1/L2\n"
      "Apps/QSAVEDATA/acct/GAME0001/L1/L2/three.bin\nApps/QSAVEDATA/acct/GAME0001/L1/L2/two.bin\n"
      "Apps/QSAVEDATA/acct/GAME0001/L1/one.bin\nApps/QSAVEDATA/acct/GAME0001/top.bin\n"
      "Apps/QSAVEDATA/acct/GAME0001/top2.bin",
      saveRows());
  ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandUpdateFolder(true)));
  EXPECT_EQ("0", app_.Sql("SELECT count(*) FROM (SELECT path FROM sources GROUP BY path HAVING count(*) > 1)"));
}

// Folder times are kept to the second: a folder changed again within the second that the scan saw
// shows no new time, so a folder that was that fresh at the scan is looked into again next time.
TEST_F(ZovCommandRegistFolderTest, ASubfolderRemovedWithinTheSecondOfTheLastScanIsNoticedByTheNext) {
  samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "Disc2" / "c.mp3");
  // A time the scan cannot trust to tell later changes from this one: not before its own second.
  const auto fresh =
      std::chrono::time_point_cast<std::chrono::seconds>(fs::file_time_type::clock::now() + std::chrono::hours(1));
  fs::last_write_time(app_.music / "Album", fresh + std::chrono::milliseconds(100));
  ASSERT_EQ(XP_S_OK, app_.Scan());
  ASSERT_NE(std::string::npos, Paths().find("Music/Album/Disc2/c.mp3"));
  fs::remove_all(app_.music / "Album" / "Disc2");
  fs::last_write_time(app_.music / "Album", fresh + std::chrono::milliseconds(600));
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(kFirstTree, Paths());
  EXPECT_EQ("", Incomplete());
  // Once the folder's time is older than the scan, it is stored as it is.
  Age();
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const std::string stored = app_.Sql("SELECT dateLastModified FROM sources WHERE path LIKE '%/Music/Album'");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(stored, app_.Sql("SELECT dateLastModified FROM sources WHERE path LIKE '%/Music/Album'"));
}

TEST_F(ZovCommandRegistFolderTest, AnErrorOtherThanAnAbortKeepsTheFoldersIncompleteMark) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const std::uint32_t album = HandleOf(app_.music / "Album");
  app_.Faulty().failDateUpdate = [album](std::uint32_t handle) { return handle == album ? DbSqlError : XP_S_OK; };
  samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "new.mp3");
  auto* partial = new ZovCommandUpdateFolderPartial();  // marks the folder incomplete, then syncs it
  partial->AddPath(Folder(app_.music / "Album"));
  EXPECT_EQ(DbSqlError, app_.Run(partial));
  EXPECT_EQ("Music/Album", Incomplete());
  app_.Faulty().failDateUpdate = nullptr;
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ("", Incomplete());
}

// A folder's time says its files are stored: stored while they were not, the next sync would pass
// them over for good.
TEST_F(ZovCommandRegistFolderTest, AFolderWhoseFilesWereNotCommittedKeepsItsTimeAndIsMarkedUntilTheyAre) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const auto albumTime = [&] {
    return app_.Sql("SELECT dateLastModified FROM sources WHERE path LIKE '%/Music/Album'");
  };
  const std::string before = albumTime();
  samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "new.mp3");
  samples_.CopyTo(samples_.Jpeg(), app_.music / "Album" / "b.mp3");  // no longer a song
  fs::last_write_time(app_.music / "Album" / "b.mp3", fs::file_time_type::clock::now() + std::chrono::hours(2));
  app_.Faulty().failCommit = [] { return true; };
  EXPECT_EQ(DbCommitFailed, app_.Scan());
  app_.Faulty().failCommit = nullptr;
  EXPECT_EQ(before, albumTime());
  EXPECT_EQ("Music/Album", Incomplete());
  EXPECT_EQ(std::string::npos, Paths().find("Music/Album/new.mp3"));
  // Nothing changed since: the mark alone brings the files in.
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_NE(std::string::npos, Paths().find("Music/Album/new.mp3"));
  EXPECT_EQ("0", app_.Sql("SELECT count(*) FROM music m JOIN sources s USING (objectID) WHERE s.path LIKE "
                          "'%/b.mp3' AND m.duration > 0"));
  EXPECT_EQ("", Incomplete());
  // A later file of the same folder joins them.
  samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "later.mp3");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ("Music/Album/b.mp3\nMusic/Album/later.mp3\nMusic/Album/new.mp3",
            app_.Relative(app_.Sql("SELECT s.path FROM music m JOIN sources s USING (objectID) WHERE s.path LIKE "
                                   "'%/Album/%' ORDER BY s.path")));
}

// The results of the partial updates that ended, in order.
class PartialUpdateEnds : public IZovCommandExecutorCallback {
 public:
  void OnCommandStarted(ZovCommand*) override {}
  void OnCommandProgress(ZovCommand*, const XpString&, std::int32_t) override {}
  void OnCommandEnded(ZovCommand* command, XpResult result) override {
    if (command->GetType() != ZovCommandTypeUpdateFolderPartial) return;
    std::lock_guard<std::mutex> hold(lock_);
    results_.push_back(result);
    ended_.notify_all();
  }
  std::vector<XpResult> Wait(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    ended_.wait_for(hold, std::chrono::seconds(30), [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  std::vector<XpResult> results_;
};

// The folder watching as the program has it (its flushes post partial updates), told the changes
// by the test instead of inotify, and another program that holds the database's write lock past
// the (shortened) busy wait until it is released.
class BusyDatabaseRig {
 public:
  explicit BusyDatabaseRig(ScanTestApplication& app) : app_(app), watch(&clock) {
    watch.SetInotifyCallsForTesting({[](int, const char*, std::uint32_t) {
                                       errno = EACCES;
                                       return -1;
                                     },
                                     nullptr});
    app_.watchManager = &watch;
    app_.GetCommandExecutor().AddListener(&ends);
    SQLiteDB::SetBusyTimeoutForTesting(50);
  }
  ~BusyDatabaseRig() { Stop(); }
  bool Lock() {
    return sqlite3_open(app_.DatabaseFile().c_str(), &other_) == SQLITE_OK &&
           sqlite3_exec(other_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  void Release() {
    if (other_) sqlite3_close(other_);  // its transaction rolls back
    other_ = nullptr;
  }
  // Once the flush timer waits again, lets the clock run on.
  bool Advance(std::uint32_t ms) {
    if (!clock.WaitIdle(1)) return false;
    clock.Advance(ms);
    return true;
  }
  void Stop() {
    Release();
    app_.GetCommandExecutor().RemoveListener(&ends);
    watch.StopWatching();
    app_.watchManager = nullptr;
    SQLiteDB::SetBusyTimeoutForTesting(0);
  }

 private:
  ScanTestApplication& app_;
  sqlite3* other_ = nullptr;

 public:
  FakeWatchClock clock;
  ZovFolderWatchManager watch;
  PartialUpdateEnds ends;
};

LockedUpdate ZovCommandRegistFolderTest::UpdateLockedAfterTheFirstCommit(
    const std::function<void(ZovFolderWatchManager&)>& tell) {
  LockedUpdate update;
  EXPECT_EQ(XP_S_OK, app_.Scan());
  BusyDatabaseRig rig(app_);
  XpSharedPtr<ZovDBConnectionKeeper> keeper;
  EXPECT_EQ(XP_S_OK, app_.OnCommandThread([&] { return app_.OpenDatabase(keeper, nullptr); }));
  EXPECT_TRUE(rig.watch.StartWatching());
  bool locked = false;
  app_.Faulty().afterCommit = [&] {
    if (!locked) locked = rig.Lock();
  };
  tell(rig.watch);
  EXPECT_TRUE(rig.Advance(ZovFolderWatchManager::kDebounceMs));
  update.results = rig.ends.Wait(1);
  EXPECT_TRUE(locked);
  update.incomplete = Incomplete();
  app_.Faulty().afterCommit = nullptr;
  rig.Release();
  // A failed update is done again after the retry's wait; one that succeeded is not.
  if (!update.results.empty() && update.results[0] != XP_S_OK) {
    EXPECT_TRUE(rig.Advance(ZovFolderWatchManager::kFirstRetryMs));
    update.results = rig.ends.Wait(2);
  }
  rig.Stop();
  app_.OnCommandThread([&] {
    keeper.Reset();
    return XP_S_OK;
  });
  return update;
}

// Another program holds the database's write lock while the watcher's update runs: nothing of it
// is stored, and it is done again once the lock is gone.
TEST_F(ZovCommandRegistFolderTest, ChangesAnUpdateCouldNotStoreOnABusyDatabaseAreUpdatedAgainOnceItIsFree) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  BusyDatabaseRig rig(app_);
  ZovFolderWatchManager& watch = rig.watch;
  PartialUpdateEnds& ends = rig.ends;
  ASSERT_TRUE(watch.StartWatching());
  ASSERT_TRUE(rig.Lock());

  // A new album, a song changed in place (its folder's time stays), a deletion.
  samples_.CopyTo(samples_.Mp3(), app_.music / "New" / "x.mp3");
  samples_.CopyTo(samples_.Mp3(), app_.music / "New" / "y.mp3");
  samples_.CopyTo(samples_.Jpeg(), app_.music / "Album" / "b.mp3");
  fs::last_write_time(app_.music / "Album" / "b.mp3", fs::file_time_type::clock::now() + std::chrono::hours(2));
  fs::remove(app_.music / "a.mp3");
  Age();
  watch.OnCreated(Folder(app_.music / "New"));
  watch.OnChanged(File(app_.music / "Album" / "b.mp3"));
  watch.OnDeleted(File(app_.music / "a.mp3"));
  ASSERT_TRUE(rig.Advance(ZovFolderWatchManager::kDebounceMs));
  std::vector<XpResult> results = ends.Wait(1);
  ASSERT_EQ(1u, results.size());
  EXPECT_TRUE(ZovIsDatabaseWriteFailure(results[0])) << std::hex << results[0];
  EXPECT_EQ(kFirstTree, Paths());

  rig.Release();
  // Nothing else changes: the folders come back on their own, after the retry's wait.
  ASSERT_TRUE(rig.Advance(ZovFolderWatchManager::kFirstRetryMs - 1));
  ASSERT_TRUE(rig.clock.WaitIdle(1));
  EXPECT_TRUE(watch.HasPendingChanges());
  rig.clock.Advance(1);
  results = ends.Wait(2);
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(XP_S_OK, results[1]);
  EXPECT_EQ(
      "Apps/QSAVEDATA\nMusic\nMusic/Album\nMusic/Album/b.mp3\nMusic/New\nMusic/New/x.mp3\nMusic/New/y.mp3\nPictures\n"
      "Pictures/2020\nPictures/2020/q.jpg\nPictures/p.jpg\nVideos\nVideos/v.mp4",
      Paths());
  EXPECT_EQ("0", app_.Sql("SELECT count(*) FROM music m JOIN sources s USING (objectID) WHERE s.path LIKE "
                          "'%/b.mp3' AND m.duration > 0"));
  EXPECT_EQ("", Incomplete());

  // A later file of the same folder.
  samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "later.mp3");
  watch.OnCreated(File(app_.music / "Album" / "later.mp3"));
  ASSERT_TRUE(rig.Advance(ZovFolderWatchManager::kDebounceMs));
  results = ends.Wait(3);
  ASSERT_EQ(3u, results.size());
  EXPECT_EQ(XP_S_OK, results[2]);
  rig.Stop();

  // A full update finds nothing to add, and a rebuild from the disk gives the same database.
  const auto content = [&] {
    return app_.Relative(
        app_.Sql("SELECT s.path, o.objectType, ifnull(o.title, ''), ifnull(m.duration, '') FROM sources s JOIN "
                 "objects o USING (objectID) LEFT JOIN music m USING (objectID) ORDER BY s.path"));
  };
  EXPECT_NE(std::string::npos, content().find("Music/Album/later.mp3"));
  ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandUpdateFolder(true)));
  const std::string live = content();
  ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandReconstructDB()));
  EXPECT_EQ(content(), live);
}

// The lock is taken while the update runs, after the folder's files were committed: the deletion
// that follows is refused, and it is stored by the retry.
TEST_F(ZovCommandRegistFolderTest, ADeletionRefusedByADatabaseBusySinceTheFilesCommitIsStoredByTheRetry) {
  samples_.CopyTo(samples_.Mp3(), app_.music / "c.mp3");
  fs::remove(app_.music / "a.mp3");
  const LockedUpdate update = UpdateLockedAfterTheFirstCommit([&](ZovFolderWatchManager& watch) {
    watch.OnCreated(File(app_.music / "c.mp3"));
    watch.OnDeleted(File(app_.music / "a.mp3"));
  });
  ASSERT_EQ(2u, update.results.size());
  EXPECT_TRUE(ZovIsDatabaseWriteFailure(update.results[0])) << std::hex << update.results[0];
  EXPECT_EQ(XP_S_OK, update.results[1]) << std::hex << update.results[1];
  EXPECT_EQ(
      "Apps/QSAVEDATA\nMusic\nMusic/Album\nMusic/Album/b.mp3\nMusic/c.mp3\nPictures\nPictures/2020\n"
      "Pictures/2020/q.jpg\nPictures/p.jpg\nVideos\nVideos/v.mp4",
      Paths());
  EXPECT_EQ("", Incomplete());
}

// The same when the update has nothing to store but the marks: it cannot clear a folder's
// incomplete mark, which fails it, and its retry clears the mark.
TEST_F(ZovCommandRegistFolderTest, AnIncompleteMarkTheDatabaseKeptFailsTheUpdateAndItsRetryClearsIt) {
  const LockedUpdate update = UpdateLockedAfterTheFirstCommit(
      [&](ZovFolderWatchManager& watch) { watch.OnChanged(File(app_.music / "Album" / "b.mp3")); });
  ASSERT_EQ(2u, update.results.size());
  EXPECT_TRUE(ZovIsDatabaseWriteFailure(update.results[0])) << std::hex << update.results[0];
  EXPECT_NE("", update.incomplete);
  EXPECT_EQ(XP_S_OK, update.results[1]) << std::hex << update.results[1];
  EXPECT_EQ(kFirstTree, Paths());
  EXPECT_EQ("", Incomplete());
}

// Every write of an update that the database could not store fails the update, whichever write it
// is, so that the update is done again; done again once the database takes writes, it stores what a
// fresh scan stores.
TEST_F(ZovCommandRegistFolderTest, AnyWriteOfAnUpdateTheDatabaseCouldNotStoreFailsItAndTheUpdateDoneAgainStoresIt) {
  const auto partial = [](const fs::path& folder) {
    return [folder]() -> ZovCommand* {
      auto* update = new ZovCommandUpdateFolderPartial();
      update->AddPath(Folder(folder));
      return update;
    };
  };
  const fs::path account = app_.videos / "Tarq" / "0123456789abcdef";
  const fs::path music2 = app_.root / "Music2";
  const struct Case {
    const char* what;
    const char* write;
    std::function<void()> change;
    std::function<ZovCommand*()> update;
  } cases[] = {
      {"a new folder", "AddObjectUnderParent", [&] { samples_.CopyTo(samples_.Mp3(), app_.music / "New" / "x.mp3"); },
       partial(app_.music)},
      {"a folder's incomplete mark", "ClearFlags",
       [&] { samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "c.mp3"); }, partial(app_.music / "Album")},
      {"a console video's licence", "AddLicense",
       [&] {
         samples_.CopyTo(samples_.Mp4(), account / "clip.mnv");
         WriteBytes(account / "clip.MNL", "licence");
       },
       partial(app_.videos)},
      {"a console video's caption", "SetClosedCaption",
       [&] {
         samples_.CopyTo(samples_.Mp4(), account / "talk.mnv");
         WriteBytes(account / "talk.M4T", "caption");
       },
       partial(app_.videos)},
      {"a playlist's entry not registered yet", "AddObject",
       [&] {
         WriteBytes(app_.music / "list.m3u", "Later/z.mp3\n");
         samples_.CopyTo(samples_.Mp3(), app_.music / "Later" / "z.mp3");
       },
       partial(app_.music)},
      {"a save-data item", "AddSaveData",
       [&] { WriteBytes(app_.qsavedata / "acct" / "GAME0001" / "DATA.BIN", std::string(5000, 'd')); },
       partial(app_.qsavedata)},
      {"the marks of a drive mounted again", "SetFlagsRecursive",
       [&] { samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "late.mp3"); },
       [&]() -> ZovCommand* { return new ZovCommandUpdateFolderMountedDrive(Wide(app_.root.string())); }},
      // Last: the music home stays moved.
      {"the deletion of a moved home's content", "DeleteObjectsByType",
       [&] {
         samples_.CopyTo(samples_.Mp3(), music2 / "moved.mp3");
         app_.configuration_.SetMusicHomePath(Folder(music2));
       },
       [&]() -> ZovCommand* {
         auto* change = new ZovCommandChangeRegistFolder();
         change->previousMusicHome = Folder(app_.music);
         change->musicHomeChanged = true;
         return change;
       }},
  };
  const auto content = [&] {
    return app_.Relative(app_.Sql(
        "SELECT s.path, o.objectType, ifnull(o.title, ''), ifnull(s.size, ''), strftime('%s', s.dateLastModified), "
        "CASE WHEN o.objectType & 0x20000000 THEN o.flags & 1 ELSE '' END, (SELECT count(*) FROM licenses l WHERE "
        "l.targetObjectID = o.objectID), ifnull((SELECT v.closedCaptionID IS NOT NULL FROM videos v WHERE v.objectID "
        "= o.objectID), ''), (SELECT count(*) FROM playlistEntries e WHERE e.parentObjectID = o.objectID) FROM sources "
        "s JOIN objects o USING (objectID) ORDER BY s.path"));
  };
  ASSERT_EQ(XP_S_OK, app_.Scan());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    c.change();
    AgeFiles();
    Age();
    const std::string before = content();
    const XpResult failed = app_.RunFailing(c.write, c.update());
    EXPECT_TRUE(ZovIsDatabaseWriteFailure(failed)) << i << std::hex << " " << failed;
    ASSERT_EQ(XP_S_OK, app_.Run(c.update())) << i;
    const std::string live = content();
    EXPECT_NE(before, live) << i;
    ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandReconstructDB()));
    EXPECT_EQ(content(), live) << i;
  }
}

// A file filled through a memory mapping raises no event when its last bytes land: the update that
// read it in the second it was last written has its folder updated again without one.
TEST_F(ZovCommandRegistFolderTest, AFolderWhoseFileWasReadTooSoonIsUpdatedAgainWithoutAnEvent) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  BusyDatabaseRig rig(app_);
  ASSERT_TRUE(rig.watch.StartWatching());
  const fs::path file = app_.photos / "2020" / "mapped.jpg";
  ASSERT_NO_FATAL_FAILURE(ReadTooSoonThenFill(file, file.parent_path()));
  const auto size = [&] {
    return app_.Sql(
        "SELECT ifnull(p.width, '') || 'x' || ifnull(p.height, '') FROM photos p JOIN sources s USING (objectID) WHERE "
        "s.path = '" +
        file.string() + "'");
  };
  EXPECT_EQ("x", size());

  ASSERT_TRUE(rig.clock.WaitIdle(1));
  ASSERT_TRUE(rig.watch.HasPendingChanges());
  ASSERT_TRUE(rig.Advance(ZovFolderWatchManager::kDebounceMs));
  ASSERT_EQ(std::vector<XpResult>({XP_S_OK, XP_S_OK}), rig.ends.Wait(2));
  rig.Stop();
  EXPECT_EQ("16x16", size());
  EXPECT_EQ("0", app_.Sql("SELECT count(*) FROM objects WHERE flags & 4"));
}

// The full update after the database opened looks at files changed in place while the program
// was not running; one the database could not store is done again, as an update of every root.
TEST_F(ZovCommandRegistFolderTest, AFullUpdateThatFailsOnABusyDatabaseIsDoneAgainOnceItIsFree) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  samples_.CopyTo(samples_.Jpeg(), app_.music / "Album" / "b.mp3");
  fs::last_write_time(app_.music / "Album" / "b.mp3", fs::file_time_type::clock::now() + std::chrono::hours(2));
  Age();
  BusyDatabaseRig rig(app_);
  ASSERT_TRUE(rig.watch.StartWatching());
  ASSERT_TRUE(rig.Lock());
  const XpResult result = app_.Run(new ZovCommandUpdateFolder(true));
  EXPECT_TRUE(ZovIsDatabaseWriteFailure(result)) << std::hex << result;
  rig.Release();
  ASSERT_TRUE(rig.Advance(ZovFolderWatchManager::kFirstRetryMs));
  ASSERT_EQ(std::vector<XpResult>{XP_S_OK}, rig.ends.Wait(1));
  EXPECT_EQ("0", app_.Sql("SELECT count(*) FROM music m JOIN sources s USING (objectID) WHERE s.path LIKE "
                          "'%/b.mp3' AND m.duration > 0"));
  EXPECT_EQ(kFirstTree, Paths());
  EXPECT_EQ("", Incomplete());
}

TEST_F(ZovCommandRegistFolderTest, AFolderTheDatabaseRefusesIsSkippedWithItsTreeAndItsSiblingsGoOn) {
  // A row the database refuses (a constraint it holds), as opposed to a write it cannot store.
  app_.Faulty().failFolderInsert = [](const XpPath& path) {
    return path.GetString().ToUtf8().find("/Bad") != std::string::npos ? DbInvalidArgument : XP_S_OK;
  };
  samples_.CopyTo(samples_.Mp3(), app_.music / "Bad" / "Inner" / "x.mp3");
  samples_.CopyTo(samples_.Mp3(), app_.music / "Good" / "y.mp3");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const std::string paths = Paths();
  EXPECT_EQ(std::string::npos, paths.find("Bad"));
  EXPECT_NE(std::string::npos, paths.find("Music/Good/y.mp3"));
  EXPECT_EQ("0", app_.Sql("SELECT count(*) FROM objectRelations r WHERE NOT EXISTS (SELECT 1 FROM objects o WHERE "
                          "o.objectID = r.parentObjectID)"));
}

// What a scan killed between two writes of a new folder leaves behind; the next scan registers
// exactly the tree.
TEST_F(ZovCommandRegistFolderTest, AScanStoppedWhileAddingAFolderLeavesWhatTheNextScanCompletes) {
  // The folder's object row without its path (killed between the two inserts).
  ASSERT_EQ(XP_S_OK, app_.Scan());
  ASSERT_EQ("",
            RunCommand("sqlite3 '" + app_.DatabaseFile().string() +
                       "' \"INSERT INTO objects (objectType, title, childCount) VALUES (536870912, 'Lost', 1)\" 2>&1"));
  EXPECT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(kFirstTree, Paths());

  // The folder stored but its incomplete mark not (the scan ends at the mark): the first folder is
  // the music home, the second one below it.
  for (const int failing : {1, 2}) {
    ScanTestApplication app;
    samples_.CopyTo(samples_.Mp3(), app.music / "a.mp3");
    samples_.CopyTo(samples_.Mp3(), app.music / "Album" / "b.mp3");
    auto* scan = new ZovCommandUpdateFolder(false);
    int marks = 0;
    app.Faulty().failSetFlags = [&](std::uint32_t, std::uint32_t bits) {
      if (bits != kZovFlagIncomplete || ++marks != failing) return XP_S_OK;
      scan->Abort();
      return DbSqlError;
    };
    EXPECT_NE(XP_S_OK, app.Run(scan)) << failing;
    app.Faulty().failSetFlags = nullptr;
    ASSERT_EQ(XP_S_OK, app.Scan()) << failing;
    EXPECT_EQ("Apps/QSAVEDATA\nMusic\nMusic/Album\nMusic/Album/b.mp3\nMusic/a.mp3\nPictures\nVideos",
              app.Relative(app.SourcePaths()))
        << failing;
  }
}

TEST_F(ZovCommandRegistFolderTest, AnUnreadableSubfolderDoesNotStopItsSiblingsDuringTheSync) {
  samples_.CopyTo(samples_.Mp3(), app_.music / "B" / "one.mp3");
  Age();
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const std::uint32_t album = HandleOf(app_.music / "Album");
  app_.Faulty().failDateUpdate = [album](std::uint32_t handle) {
    return handle == album ? XP_E_ACCESS_DENIED : XP_S_OK;
  };
  samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "late.mp3");
  samples_.CopyTo(samples_.Mp3(), app_.music / "B" / "two.mp3");
  EXPECT_EQ(XP_S_OK, app_.Scan());
  EXPECT_NE(std::string::npos, Paths().find("Music/B/two.mp3"));
}

TEST_F(ZovCommandRegistFolderTest, APartialUpdateRegistersANewFolderBelowTheNearestRegisteredOne) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "Disc" / "Extra" / "e.mp3");
  auto* partial = new ZovCommandUpdateFolderPartial();
  partial->AddPath(Folder(app_.music / "Album" / "Disc" / "Extra"));
  ASSERT_EQ(XP_S_OK, app_.Run(partial));
  EXPECT_NE(std::string::npos, Paths().find("Music/Album/Disc\nMusic/Album/Disc/Extra\nMusic/Album/Disc/Extra/e.mp3"));
  // A folder that is gone loses its objects.
  fs::remove_all(app_.music / "Album");
  partial = new ZovCommandUpdateFolderPartial();
  partial->AddPath(Folder(app_.music / "Album"));
  ASSERT_EQ(XP_S_OK, app_.Run(partial));
  EXPECT_EQ(std::string::npos, Paths().find("Album"));
}

TEST_F(ZovCommandRegistFolderTest, APathOutsideEveryRootEndsThePartialUpdateAtOnce) {
  fs::create_directories(app_.root / "Elsewhere" / "deep");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  XpResult result = XP_S_OK;
  app_.OnCommandThread([&] {
    ZovCommandUpdateFolderPartial partial;
    result = partial.UpdatePath(Folder(app_.root / "Elsewhere" / "deep"));
    return XP_S_OK;
  });
  EXPECT_EQ(ZOV_E_FOLDER_NOT_REGISTRABLE, result);
}

TEST_F(ZovCommandRegistFolderTest, ProgressStartsAtZeroAndEndsAtAHundred) {
  struct Recorder : IZovCommandExecutorCallback {
    void OnCommandStarted(ZovCommand*) override {}
    void OnCommandProgress(ZovCommand*, const XpString& text, std::int32_t value) override {
      std::lock_guard<std::mutex> guard(lock);
      reports.emplace_back(text.ToUtf8(), value);
    }
    void OnCommandEnded(ZovCommand*, XpResult) override {}
    std::mutex lock;
    std::vector<std::pair<std::string, std::int32_t>> reports;
  } recorder;
  app_.GetCommandExecutor().AddListener(&recorder);
  ASSERT_EQ(XP_S_OK, app_.Scan());
  app_.GetCommandExecutor().RemoveListener(&recorder);
  ASSERT_FALSE(recorder.reports.empty());
  EXPECT_EQ(std::make_pair(std::string(), 0), recorder.reports.front());
  EXPECT_EQ(100, recorder.reports.back().second);
  for (const auto& report : recorder.reports) {
    EXPECT_TRUE(report.first.empty() || report.first.back() != '/') << report.first;
  }
}

TEST_F(ZovCommandRegistFolderTest, PlaylistsOfEveryEncodingKeepTheirEntriesInOrder) {
  const std::string music = app_.music.string();
  WriteBytes(app_.music / "utf8.m3u", "#EXTM3U\nAlbum/b.mp3\n" + music + "/a.mp3\nmissing.mp3\n/srv/outside.mp3\n");
  WriteBytes(app_.music / "ansi.m3u", "caf\xE9.mp3\r\n");
  std::string utf16("\xFF\xFE", 2);
  for (char c : std::string("a.mp3\r\n")) utf16 += std::string(1, c) + std::string(1, '\0');
  WriteBytes(app_.music / "wide.m3u8", utf16);
  WriteBytes(app_.music / "big.m3u", std::string("\xFE\xFF\0a", 4));
  samples_.CopyTo(samples_.Mp3(), app_.music / "caf\xC3\xA9.mp3");
  ASSERT_EQ(XP_S_OK, app_.Scan());
  const std::string entries = app_.Relative(app_.Sql(
      "SELECT o.title || ':' || ifnull((SELECT group_concat(s.path, ',') FROM (SELECT childObjectID AS c FROM "
      "playlistEntries WHERE parentObjectID = o.objectID ORDER BY objectIndex) JOIN sources s ON s.objectID = c),'') "
      "FROM objects o WHERE o.objectType = 0x10000101 ORDER BY o.title"));
  EXPECT_EQ("ansi:Music/caf\xC3\xA9.mp3\nbig:\nutf8:Music/Album/b.mp3,Music/a.mp3,Music/missing.mp3\nwide:Music/a.mp3",
            entries);
  // An unreadable playlist keeps what it had.
  WriteBytes(app_.music / "utf8.m3u", std::string("\xFE\xFF\0a", 4));
  fs::last_write_time(app_.music / "utf8.m3u", fs::file_time_type::clock::now() + std::chrono::hours(1));
  ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandUpdateFolder(true)));
  EXPECT_NE(std::string::npos,
            app_.Relative(app_.Sql("SELECT count(*) FROM playlistEntries e JOIN objects o ON o.objectID = "
                                   "e.parentObjectID WHERE o.title = 'utf8'"))
                .find("3"));
}

TEST_F(ZovCommandRegistFolderTest, APlaylistEntryNeverActsAsALikePattern) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  XpResult result = XP_S_OK;
  std::vector<XpString> paths = {Wide((app_.music / "_.mp3").string()), Wide((app_.music / "A.MP3").string())};
  app_.OnCommandThread([&] {
    XpSharedPtr<ZovDBConnectionKeeper> keeper;
    app_.OpenDatabase(keeper, nullptr);
    IZofDBAccessor& accessor = *app_.GetDBAccessor();
    std::uint32_t folder = 0;
    ZovGetHandleOfPath(accessor, Wide(app_.music.string()), &folder);
    ZofMetadataInfoPlaylist record;
    record.title = XpString(u"list");
    ZofRegistrationContextPtr context;
    ZovCreatePlaylistContext(record, File(app_.music / "list.m3u"), context);
    std::uint32_t playlist = 0;
    accessor.RegisterFileContent(folder, *context, &playlist);
    result = ZovRegisterPlaylistEntries(nullptr, playlist, paths);
    return XP_S_OK;
  });
  ASSERT_EQ(XP_S_OK, result);
  // "_" is a placeholder of its own, not a.mp3; "A.MP3" finds a.mp3 ignoring case.
  EXPECT_EQ("Music/_.mp3\nMusic/a.mp3",
            app_.Relative(app_.Sql("SELECT s.path FROM playlistEntries e JOIN sources s ON s.objectID = "
                                   "e.childObjectID ORDER BY e.objectIndex")));
}

// Counts the mounted-drive updates that ended.
class MountedDriveUpdates : public IZovCommandExecutorCallback {
 public:
  void OnCommandStarted(ZovCommand*) override {}
  void OnCommandProgress(ZovCommand*, const XpString&, std::int32_t) override {}
  void OnCommandEnded(ZovCommand* command, XpResult result) override {
    if (!dynamic_cast<ZovCommandUpdateFolderMountedDrive*>(command)) return;
    std::lock_guard<std::mutex> hold(lock_);
    results_.push_back(result);
    ended_.notify_all();
  }
  std::vector<XpResult> Wait(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    ended_.wait_for(hold, std::chrono::seconds(60), [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  std::vector<XpResult> results_;
};

TEST_F(ZovCommandRegistFolderTest, ThePathConverterPassesVolumeEventsOnAndUpdatesAnArrivingDriveOnlyWithAConsole) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  // A file that arrived with the drive: its folder's time says nothing changed, so only the
  // update of the mounted drive finds it.
  samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "late.mp3");
  Age();
  MountedDriveUpdates updates;
  app_.GetCommandExecutor().AddListener(&updates);
  RecordingWatchManager watch;
  bool connected = false;
  ZovFilePathConverter converter(watch, app_.GetCommandExecutor(), [&] { return connected; });
  const std::string drive = app_.root.string();
  const XpString driveText = Wide(drive);
  const struct Case {
    bool connected;
    const char* event;  // arrive, remove, query, fail
    bool allow;
    std::vector<std::string> log;
    bool answer;
    std::size_t updates;
  } cases[] = {
      {false, "arrive", true, {}, true, 0},
      {true, "arrive", true, {"arrived " + drive}, true, 1},
      {true, "remove", true, {"removed " + drive}, true, 1},
      {false, "remove", true, {"removed " + drive}, true, 1},
      {true, "query", false, {"query E"}, false, 1},
      {false, "query", true, {"query E"}, true, 1},
      {true, "fail", true, {"failed E"}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + (c.connected ? " connected" : " alone"));
    connected = c.connected;
    watch.allowRemoval = c.allow;
    watch.log.clear();
    bool answer = true;
    const std::string event = c.event;
    if (event == "arrive") converter.OnVolumeArrived(driveText);
    if (event == "remove") converter.OnVolumeRemoved(driveText);
    if (event == "query") answer = converter.OnQueryRemove(u'E');
    if (event == "fail") converter.OnRemoveFailed(u'E');
    EXPECT_EQ(c.log, watch.log);
    EXPECT_EQ(c.answer, answer);
    EXPECT_EQ(std::vector<XpResult>(c.updates, XP_S_OK), updates.Wait(c.updates));
  }
  // Commands run in order: once this scan ended, every queued update had ended too.
  ASSERT_EQ(XP_S_OK, app_.Scan());
  EXPECT_EQ(1u, updates.Wait(1).size());
  app_.GetCommandExecutor().RemoveListener(&updates);
  EXPECT_EQ("1", app_.Sql("SELECT count(*) FROM sources WHERE path LIKE '%/Album/late.mp3'"));
  EXPECT_EQ("", Incomplete());
}

// What the scans tell the folder watching, in order.
class ScanReports : public RecordingWatchManager {
 public:
  explicit ScanReports(ScanTestApplication& app) : app_(app) {}
  void OnFolderUpdateEnded(const ZovPathVector& failed) override { log.push_back("failed " + Names(failed)); }
  void OnFilesReadTooSoon(const ZovFolderList& folders) override {
    log.push_back("too soon " + Names(folders));
    for (const XpPath& folder : folders) readTooSoon.Add(folder);
  }
  // Every folder told to hold files read too soon.
  ZovFolderList readTooSoon;

 private:
  template <typename Folders>
  std::string Names(const Folders& folders) {
    std::vector<std::string> names;
    for (const XpPath& folder : folders) {
      std::string name = app_.Relative(folder.GetString().ToUtf8());
      if (!name.empty() && name.back() == '/') name.pop_back();
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
    return joined;
  }
  ScanTestApplication& app_;
};

// Every command that scans the roots tells the folder watching what it read too soon (looked at
// again 3 seconds later) and, when the database failed it, that every root is to be updated again.
TEST_F(ZovCommandRegistFolderTest, EveryScanOfTheRootsReportsWhatItReadTooSoonAndWhatTheDatabaseFailed) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  ScanReports reports(app_);
  app_.watchManager = &reports;
  const std::time_t second = std::time(nullptr) - 7200;
  const struct Case {
    const char* what;
    std::function<ZovCommandRegistFolder*()> make;
  } cases[] = {
      {"the full update", [] { return new ZovCommandUpdateFolder(true); }},
      {"a drive mounted", [&] { return new ZovCommandUpdateFolderMountedDrive(Wide(app_.root.string())); }},
      {"a home chosen",
       [&] {
         auto* change = new ZovCommandChangeRegistFolder();
         change->previousPhotoHome = Folder(app_.photos);
         change->photoHomeChanged = true;
         return change;
       }},
      {"the rebuild", [] { return new ZovCommandReconstructDB(); }},
      {"the rebuild another instance asks for", [] { return new ZovCommandReconstructDBWithFinishEvent(nullptr); }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // A photo that arrived in the second the scan reads it.
    const fs::path photo = app_.photos / ("new" + std::to_string(i) + ".jpg");
    samples_.CopyTo(samples_.Jpeg(), photo);
    SetWriteTime(photo, second, 500);
    ZovCommandRegistFolder* scan = cases[i].make();
    scan->SetClockForTesting([second] { return static_cast<std::int64_t>(second); });
    reports.log.clear();
    ASSERT_EQ(XP_S_OK, app_.Run(scan));
    EXPECT_EQ((std::vector<std::string>{"failed ", "too soon Pictures"}), reports.log);

    // A new album the database cannot store.
    samples_.CopyTo(samples_.Mp3(), app_.music / ("New" + std::to_string(i)) / "x.mp3");
    reports.log.clear();
    const XpResult failed = app_.RunFailing("AddObjectUnderParent", cases[i].make());
    EXPECT_TRUE(ZovIsDatabaseWriteFailure(failed)) << std::hex << failed;
    ASSERT_FALSE(reports.log.empty());
    EXPECT_EQ("failed Apps/QSAVEDATA,Music,Pictures,Videos", reports.log[0]);
    ASSERT_EQ(XP_S_OK, app_.Scan());
  }
  app_.watchManager = nullptr;
}

// The look again after files were read too soon reads those files alone: a file of the same folder
// and one of its subfolder that changed in place (their folders' times unchanged) are not read by it.
TEST_F(ZovCommandRegistFolderTest, TheLookAgainAfterFilesReadTooSoonReadsTheMarkedFilesAlone) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  ScanReports reports(app_);
  app_.watchManager = &reports;
  ASSERT_NO_FATAL_FAILURE(ReadTooSoonThenFill(app_.photos / "mapped.jpg", app_.photos));
  EXPECT_EQ((std::vector<std::string>{"failed ", "too soon Pictures"}), reports.log);
  const std::string photo = ReadAll(samples_.Jpeg());
  // Changed in place: the same time, another size.
  for (const fs::path& other : {app_.photos / "p.jpg", app_.photos / "2020" / "q.jpg"}) {
    const auto time = fs::last_write_time(other);
    WriteBytes(other, photo + "tail");
    fs::last_write_time(other, time);
  }
  Age();
  const auto rows = [&] {
    return app_.Relative(
        app_.Sql("SELECT s.path, s.size, ifnull(p.width, '') || 'x' || ifnull(p.height, ''), o.flags & 4 FROM sources "
                 "s JOIN objects o USING (objectID) LEFT JOIN photos p USING (objectID) WHERE s.path LIKE '" +
                 app_.photos.string() + "%' ORDER BY s.path"));
  };
  const std::string size = std::to_string(photo.size());
  EXPECT_EQ("Pictures||x|4\nPictures/2020||x|0\nPictures/2020/q.jpg|" + size + "|16x16|0\nPictures/mapped.jpg|" + size +
                "|x|4\nPictures/p.jpg|" + size + "|16x16|0",
            rows());

  reports.log.clear();
  auto* again = new ZovCommandUpdateFolderPartial();
  again->AddReadTooSoonPath(Folder(app_.photos));
  ASSERT_EQ(XP_S_OK, app_.Run(again));
  EXPECT_EQ((std::vector<std::string>{"failed "}), reports.log);
  EXPECT_EQ("Pictures||x|0\nPictures/2020||x|0\nPictures/2020/q.jpg|" + size + "|16x16|0\nPictures/mapped.jpg|" + size +
                "|16x16|0\nPictures/p.jpg|" + size + "|16x16|0",
            rows());
  EXPECT_EQ("", Incomplete());
  app_.watchManager = nullptr;
}

// Files read in the second they were written in a folder and in folders below it, one of them
// named like a photo or a video, then filled within that second: the look again the update's
// report brings reads each of them whole and leaves every folder a folder; no mark stays, and the
// database is what a rebuild from the files gives.
TEST_F(ZovCommandRegistFolderTest, TheLookAgainReadsFilesReadTooSoonInNestedFoldersAndLeavesFoldersFolders) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  ScanReports reports(app_);
  app_.watchManager = &reports;
  const struct Case {
    const char* what;
    fs::path home;
    std::vector<std::string> files;
    fs::path sample;
  } cases[] = {
      {"a folder and its subfolder", app_.photos, {"m1.jpg", "2020/m2.jpg"}, samples_.Jpeg()},
      {"a folder and one two levels below", app_.photos, {"m3.jpg", "2021/05/m4.jpg"}, samples_.Jpeg()},
      {"a folder named like a photo", app_.photos, {"m5.jpg", "Trip.jpg/m6.jpg"}, samples_.Jpeg()},
      {"a folder named like a video", app_.videos, {"m7.mp4", "Clip.mp4/m8.mp4"}, samples_.Mp4()},
  };
  const auto rows = [&](const fs::path& home) {
    return app_.Relative(app_.Sql(
        "SELECT s.path, o.objectType, s.size, o.flags & 4, ifnull(p.width, '') || 'x' || ifnull(p.height, ''), "
        "ifnull(v.width, '') || 'x' || ifnull(v.height, '') FROM sources s JOIN objects o USING (objectID) LEFT JOIN "
        "photos p USING (objectID) LEFT JOIN videos v USING (objectID) WHERE s.path LIKE '" +
        home.string() + "%' ORDER BY s.path"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string whole = ReadAll(c.sample);
    const std::time_t second = std::time(nullptr) - 7200;
    std::vector<std::unique_ptr<MappedWriter>> writers;
    for (const std::string& name : c.files) {
      writers.push_back(std::make_unique<MappedWriter>(c.home / name, whole.size()));
      ASSERT_TRUE(writers.back()->Ready());
      writers.back()->Write(64, whole.substr(64));
      SetWriteTime(c.home / name, second, 100);
    }
    auto* update = new ZovCommandUpdateFolderPartial();
    update->AddPath(Folder(c.home));
    update->SetClockForTesting([second] { return static_cast<std::int64_t>(second); });
    reports.readTooSoon.clear();
    ASSERT_EQ(XP_S_OK, app_.Run(update));
    ASSERT_EQ(
        std::to_string(c.files.size()),
        app_.Sql("SELECT count(*) FROM objects WHERE (flags & 4) = 4 AND (objectType & 0xF0000000) = 0x10000000"));
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      writers[i]->Write(0, whole.substr(0, 64));
      writers[i]->Close();
      SetWriteTime(c.home / c.files[i], second, 900);
    }
    // What the folder watching posts after the report.
    auto* again = new ZovCommandUpdateFolderPartial();
    for (const XpPath& folder : reports.readTooSoon) again->AddReadTooSoonPath(folder);
    ASSERT_EQ(XP_S_OK, app_.Run(again));
    const std::string relooked = rows(c.home);
    EXPECT_EQ("0", app_.Sql("SELECT count(*) FROM objects WHERE (flags & 4) = 4"));
    ASSERT_EQ(XP_S_OK, app_.Run(new ZovCommandReconstructDB()));
    EXPECT_EQ(rows(c.home), relooked);
  }
  app_.watchManager = nullptr;
}

// The console's cancel stops a partial update in its first folder and ends before the update goes
// on: the run keeps its stop (a later folder, or the look again at files read too soon, does not
// make it a success), and its redo stores what it left.
TEST_F(ZovCommandRegistFolderTest, AnUpdateTheConsolesCancelStoppedKeepsItsStopAndIsDoneAgain) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  ASSERT_NO_FATAL_FAILURE(ReadTooSoonThenFill(app_.photos / "mapped.jpg", app_.photos));
  samples_.CopyTo(samples_.Mp3(), app_.music / "New" / "x.mp3");
  // The cancel begins at the update's first commit and ends once the update reports another folder
  // than the one it was in then, or its end (command thread).
  struct Cancel : IZovCommandExecutorCallback {
    void OnCommandStarted(ZovCommand*) override {}
    void OnCommandProgress(ZovCommand*, const XpString& text, std::int32_t) override {
      if (ZovInterruptionFlag && !text.Equals(cancelledIn)) ZovInterruptionFlag = false;
      reported = text;
    }
    void OnCommandEnded(ZovCommand*, XpResult) override { ZovInterruptionFlag = false; }
    ~Cancel() override { ZovInterruptionFlag = false; }
    XpString reported;
    XpString cancelledIn;
  } cancel;
  bool armed = true;
  app_.Faulty().afterCommit = [&] {
    if (!armed) return;
    armed = false;
    cancel.cancelledIn = cancel.reported;
    ZovInterruptionFlag = true;
  };
  app_.GetCommandExecutor().AddListener(&cancel);
  auto* update = new ZovCommandUpdateFolderPartial();
  update->AddPath(Folder(app_.music / "Album"));
  update->AddPath(Folder(app_.music / "New"));
  update->AddReadTooSoonPath(Folder(app_.photos));
  EXPECT_EQ(XP_E_ABORT, app_.Run(update));
  app_.GetCommandExecutor().WaitUntilIdle();
  app_.GetCommandExecutor().RemoveListener(&cancel);
  app_.Faulty().afterCommit = nullptr;
  EXPECT_FALSE(armed);
  EXPECT_EQ("", Incomplete());
  EXPECT_NE(std::string::npos, Paths().find("Music/New/x.mp3"));
  const std::string size = std::to_string(ReadAll(samples_.Jpeg()).size());
  EXPECT_EQ(size + "|16x16|0",
            app_.Sql("SELECT s.size, p.width || 'x' || p.height, o.flags & 4 FROM sources s JOIN objects o USING "
                     "(objectID) JOIN photos p USING (objectID) WHERE s.path LIKE '%/mapped.jpg'"));
}

// A look again whose folder the database could not look up is not passed over: the folder is
// updated again by the retry of failed folders.
TEST_F(ZovCommandRegistFolderTest, ALookAgainTheDatabaseFailedIsLeftForTheRetry) {
  ASSERT_EQ(XP_S_OK, app_.Scan());
  ScanReports reports(app_);
  app_.watchManager = &reports;
  ASSERT_NO_FATAL_FAILURE(ReadTooSoonThenFill(app_.photos / "mapped.jpg", app_.photos));
  reports.log.clear();
  auto* again = new ZovCommandUpdateFolderPartial();
  again->AddReadTooSoonPath(Folder(app_.photos));
  EXPECT_EQ(DbSqlError, app_.RunFailing("GetElementByPath", again));
  EXPECT_EQ((std::vector<std::string>{"failed Pictures"}), reports.log);
  app_.watchManager = nullptr;
}

}  // namespace
