// The sync of one large folder whose files are all stored and unchanged, as the update after a
// change marks it (every file is compared with its row, none is read again): the processor time per
// file at each folder size given. Beside it, the least any such sync does, measured on the same
// folder and database in the same run: the folder listed with each file's times and size, and its
// rows read back with one query. A sync whose cost per file grows with the folder's size shows it
// here as a rising ratio.
//
//   FolderSyncBench [files...] [--rounds N]
//
// Default sizes 1000 20000 80000, 5 rounds each (the median and the spread of the rounds are
// printed). The folder holds hard links of one short MP3 (made with ffmpeg) under Music/Album; the
// tree and the database go to a temporary folder (in $TMPDIR when set).
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchApplication.h"
#include "ZovFolderUpdateCommands.h"

namespace {

namespace fs = std::filesystem;

// The folder listed with every file's status, and its rows read back.
long LeastWork(const fs::path& folder, const fs::path& database) {
  long seen = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat status {};
    if (stat(entry.path().c_str(), &status) == 0) ++seen;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT s.path, s.size, s.dateLastModified, o.objectType, o.flags FROM objectRelations r "
        "JOIN objects o ON o.objectID = r.childObjectID JOIN sources s ON s.objectID = r.childObjectID "
        "WHERE r.parentObjectID = (SELECT objectID FROM sources WHERE path = ?1)";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      const std::string path = folder.string();
      sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        seen += sqlite3_column_bytes(statement, 0) > 0 ? 1 : 0;
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return seen;
}

struct Spread {
  double median;
  double low;
  double high;
};

Spread Of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::max(1L, std::atol(argv[i])));
    }
  }
  if (sizes.empty()) sizes = {1000, 20000, 80000};
  const char* tmp = std::getenv("TMPDIR");
  const fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / ("folder-sync-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path sample = work / "tone.mp3";
  const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=0.1 '" + sample.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the sample song\n");
    fs::remove_all(work);
    return 1;
  }
  // Written long before the scan reads it: a file read in the second it was written is read again.
  fs::last_write_time(sample, fs::file_time_type::clock::now() - std::chrono::hours(2));
  std::printf("%9s  %26s  %26s  %7s\n", "files", "sync, us per file", "least work, us per file", "ratio");
  for (const long files : sizes) {
    // Each size in a process of its own: the database connection outlives the application object.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child != 0) {
      int status = 0;
      if (child > 0) waitpid(child, &status, 0);
      continue;
    }
    const fs::path tree = work / ("tree-" + std::to_string(files));
    const fs::path folder = tree / "Music" / "Album";
    fs::create_directories(folder);
    fs::create_directories(tree / "Pictures");
    fs::create_directories(tree / "Videos");
    fs::path source;
    for (long i = 0; i < files; ++i) {
      // A file system allows so many links to one file: a copy of the song for every 60,000.
      if (i % 60000 == 0) {
        source = work / ("tone-" + std::to_string(i / 60000) + ".mp3");
        if (!fs::exists(source)) {
          fs::copy_file(sample, source);
          fs::last_write_time(source, fs::last_write_time(sample));
        }
      }
      char name[32];
      std::snprintf(name, sizeof name, "song%07ld.mp3", i);
      fs::create_hard_link(source, folder / name);
    }
    const fs::path database = tree / "bench.db";
    std::vector<double> sync;
    std::vector<double> least;
    {
      BenchApplication application(tree, database);
      if (application.Run(new ZovCommandUpdateFolder(false)) != XP_S_OK) std::fprintf(stderr, "the scan failed\n");
      for (int round = 0; round < rounds; ++round) {
        auto* update = new ZovCommandUpdateFolderPartial();
        update->AddPath(FolderOf(folder));
        double before = ProcessorMs();
        const XpResult result = application.Run(update);
        sync.push_back((ProcessorMs() - before) * 1000.0 / files);
        if (result != XP_S_OK) std::fprintf(stderr, "the sync ended with %#x\n", result);
        before = ProcessorMs();
        const long seen = LeastWork(folder, database);
        least.push_back((ProcessorMs() - before) * 1000.0 / files);
        if (seen != 2 * files) std::fprintf(stderr, "the least work saw %ld of %ld entries\n", seen, 2 * files);
      }
    }
    const Spread ours = Of(sync);
    const Spread anchor = Of(least);
    std::printf("%9ld  %8.2f (%7.2f-%7.2f)  %8.2f (%7.2f-%7.2f)  %7.1f\n", files, ours.median, ours.low, ours.high,
                anchor.median, anchor.low, anchor.high, anchor.median > 0 ? ours.median / anchor.median : 0.0);
    std::fflush(stdout);
    fs::remove_all(tree);
    _exit(0);
  }
  fs::remove_all(work);
  return 0;
}
