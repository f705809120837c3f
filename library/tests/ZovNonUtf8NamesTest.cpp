#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <sstream>

#include "ScanTestSupport.h"
#include "XpPath.h"
#include "ZovFolderUpdateCommands.h"

namespace {

// Names as old archives and other systems leave them: Latin-1 bytes, which are not UTF-8.
const std::string kLatinFile = "caf\xE9.mp3";
const std::string kLatinFolder = "D\xE9j\xE0 vu";
// A UTF-8 name whose character is the one that stands in for the Latin-1 byte above.
const std::string kLookAlike = "caf\xEF\x9F\xA9.mp3";
// An ordinary name beyond ASCII.
const std::string kUtf8File = "\xC3\x89t\xC3\xA9 \xF0\x9F\x8E\xB5.mp3";

XpPath NativeFolder(const fs::path& path) { return XpPath(XpPathFromNative(path.string()), XP_PATH_KIND_DIRECTORY); }

class ZovNonUtf8NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!samples_.Ready()) GTEST_SKIP() << "ffmpeg is not installed";
    samples_.CopyTo(samples_.Mp3(), app_.music / "a.mp3");
    samples_.CopyTo(samples_.Mp3(), app_.music / "Album" / "b.mp3");
    samples_.CopyTo(samples_.Mp3(), app_.music / kUtf8File);
    // A folder written in the last second is stored a second early and stored again by a later
    // update: one written long ago keeps its row however slowly the updates run.
    fs::last_write_time(app_.music / "Album", fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  void AddLatinNames() {
    samples_.CopyTo(samples_.Mp3(), app_.music / kLatinFile);
    samples_.CopyTo(samples_.Mp3(), app_.music / kLookAlike);
    samples_.CopyTo(samples_.Mp3(), app_.music / kLatinFolder / "song.mp3");
    // The folder that holds them changed an hour ago, so that no update takes it for unchanged.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::path& changed : {app_.music / kLatinFolder, app_.music}) fs::last_write_time(changed, past);
  }
  // Each stored path below Music as the bytes it names (in the order of the bytes), and whether that
  // path opens with the size and write time its row holds.
  std::string MusicRows() {
    std::istringstream rows(
        app_.Sql("SELECT path, ifnull(size, -1), ifnull((dateLastModified - 2440587.5) * 86400.0, 0) FROM sources "
                 "WHERE path LIKE '%/Music/%'"));
    std::map<std::string, std::string> found;
    for (std::string row; std::getline(rows, row);) {
      const std::size_t bar = row.find('|');
      const std::size_t second = row.find('|', bar + 1);
      const std::string bytes = XpPathToNative(Wide(row.substr(0, bar)));
      const long long size = std::stoll(row.substr(bar + 1, second - bar - 1));
      const double time = std::stod(row.substr(second + 1));
      struct stat info {};
      std::string state = "missing";
      if (stat(bytes.c_str(), &info) == 0) {
        state = S_ISDIR(info.st_mode) ? "folder"
                : size == info.st_size && std::abs(time - static_cast<double>(info.st_mtime)) < 1.0
                    ? "file"
                    : "file, wrong size or time";
      }
      found[app_.Relative(bytes)] = state;
    }
    std::string out;
    for (const auto& [path, state] : found) out += path + ": " + state + "\n";
    return out;
  }

  MediaSamples& samples_ = MediaSamples::Get();
  ScanTestApplication app_;
};

const char* kRowsBelowMusic =
    "SELECT objectID, path, size, dateLastModified FROM sources WHERE path LIKE '%/Music/%' ORDER BY path";
const std::string kOrdinaryRows =
    "Music/Album: folder\nMusic/Album/b.mp3: file\nMusic/a.mp3: file\nMusic/" + kUtf8File + ": file\n";
const std::string kEveryRow =
    "Music/Album: folder\nMusic/Album/b.mp3: file\nMusic/D\xE9j\xE0 vu: folder\n"
    "Music/D\xE9j\xE0 vu/song.mp3: file\nMusic/a.mp3: file\nMusic/caf\xE9.mp3: file\nMusic/" +
    kLookAlike + ": file\nMusic/" + kUtf8File + ": file\n";

// A file and a folder whose names are not UTF-8 are stored under paths that open them, by a full
// and by a partial update, beside ordinary names that stay as they were; a name gone from the disk
// leaves the database as any other.
TEST_F(ZovNonUtf8NamesTest, LatinOneFileAndFolderNamesAreStoredUnderPathsThatOpenThem) {
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "partial update" : "full update");
    if (partial) {
      for (const std::string& name : {kLatinFile, kLatinFolder, kLookAlike}) fs::remove_all(app_.music / name);
      ASSERT_EQ(XP_S_OK, app_.Scan());
    }
    ASSERT_EQ(XP_S_OK, app_.Scan());
    ASSERT_EQ(kOrdinaryRows, MusicRows());
    const std::string ordinary = app_.Sql(kRowsBelowMusic);

    AddLatinNames();
    if (partial) {
      auto* update = new ZovCommandUpdateFolderPartial();
      update->AddPath(NativeFolder(app_.music));
      update->AddPath(NativeFolder(app_.music / kLatinFolder));
      ASSERT_EQ(XP_S_OK, app_.Run(update));
    } else {
      ASSERT_EQ(XP_S_OK, app_.Scan());
    }
    EXPECT_EQ(kEveryRow, MusicRows());
    EXPECT_EQ("6", app_.Sql("SELECT count(*) FROM music"));
    // The ordinary rows are untouched, and an update that finds nothing new changes nothing.
    const std::string every = app_.Sql(kRowsBelowMusic);
    std::istringstream rows(ordinary);
    for (std::string row; std::getline(rows, row);)
      EXPECT_NE(std::string::npos, (every + "\n").find(row + "\n")) << row;
    ASSERT_EQ(XP_S_OK, app_.Scan());
    EXPECT_EQ(every, app_.Sql(kRowsBelowMusic));
  }
  for (const std::string& name : {kLatinFile, kLatinFolder, kLookAlike}) fs::remove_all(app_.music / name);
  fs::last_write_time(app_.music, fs::file_time_type::clock::now() - std::chrono::minutes(30));
  auto* update = new ZovCommandUpdateFolderPartial();
  update->AddPath(NativeFolder(app_.music));
  ASSERT_EQ(XP_S_OK, app_.Run(update));
  EXPECT_EQ(kOrdinaryRows, MusicRows());
}

}  // namespace
