// Songs added while the program was down, against the real core with a console that keeps asking:
//   e2e_redo_bench [songs] [ms between requests] [seconds to wait at most]
//                  [--one-folder | --remove-folders | --lock seconds | --grow-folder]
// The program runs once with the console to build its database and stops; `songs` small songs
// are copied into Music/Bulk (400 a folder); the program starts again, the console connects and
// asks for its object count every `ms`. Printed: when every song is in the database (seconds
// from the connection), the songs there after 60 s, the folders left incomplete at the end, and the
// longest a request waited for its answer.
// With --one-folder the `songs` are one album folder (Music/Big) the first session stores; while
// the program is down 30 songs are added to it, 10 rewritten with another song, 10 deleted, and an
// album of 5 songs added elsewhere (Music/Late); the end is when the database holds exactly that.
// With --remove-folders the `songs` are folders of 2 songs (Music/Bulk) the first session stores;
// once the second session's update has ended, 12 of them are removed one by one, 4 s apart (more than the watching's
// 3-s settling time), the console asking every `ms`; printed is how long each removed folder stayed in the database.
// The last two shapes change the folders while the program runs, once the connection's own update
// has ended, the console asking every `ms` throughout. With --lock another process (the sqlite3
// tool) holds the database's write lock (BEGIN IMMEDIATE) for `seconds` while `songs` are copied
// into Music/Bulk (400 a folder). With --grow-folder `songs` are written into one new folder,
// Music/Big. Printed: the longest wait for an answer (after the release too), the requests that
// waited over 5 s, and when every song was in the database.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "E2eWorld.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kSongsPerFolder = 400;

long Count(const Folders& folders, const std::string& where) {
  const std::string text = Sqlite(folders.Database(), "SELECT count(*) FROM " + where);
  return text.empty() || text.find_first_not_of("0123456789") != std::string::npos ? -1 : std::stol(text);
}

// Another process that holds the database's write lock until Release.
class LockHolder {
 public:
  LockHolder(const fs::path& database, const fs::path& marker) : marker_(marker) {
    const std::string command = "sqlite3 '" + database.string() + "' > /dev/null";
    tool_ = popen(command.c_str(), "w");
    if (!tool_) return;
    std::fprintf(tool_, ".timeout 600000\nBEGIN IMMEDIATE;\n.output '%s'\nSELECT 'locked';\n.output stdout\n",
                 marker.c_str());
    std::fflush(tool_);
  }
  ~LockHolder() { Release(); }
  bool WaitLocked(int timeoutMs) {
    return tool_ && WaitFor(
                        [&] {
                          std::ifstream in(marker_);
                          std::string word;
                          return static_cast<bool>(in >> word) && word == "locked";
                        },
                        timeoutMs);
  }
  void Release() {
    if (!tool_) return;
    std::fputs("ROLLBACK;\n.quit\n", tool_);
    pclose(tool_);
    tool_ = nullptr;
  }

 private:
  fs::path marker_;
  FILE* tool_ = nullptr;
};

// Changes the folders while the program runs (--lock, --grow-folder), the console asking every
// `pace` ms.
int ChangeWhileRunning(Folders& folders, const Library& library, qlnsim::WirelessConsole& console, ConsoleSide& side,
                       int songs, int pace, int limit, int lockSeconds) {
  const bool lock = lockSeconds > 0;
  Core core;
  if (!core.WaitReady(120000)) return 1;
  if (console.Connect(kWirelessPort) != 210 || !console.Standby() || !side.WaitHostConnected(60000)) {
    std::fprintf(stderr, "e2e_redo_bench: the second connection failed (%s)\n", core.StateName().c_str());
    return 1;
  }
  const std::string incomplete = "objects WHERE (flags & 1) = 1 AND (objectType & 0xF0000000) = 0x20000000";
  double longestWait = 0;
  int requests = 0;
  int overFive = 0;
  const auto ask = [&](const Clock::time_point start) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto asked = Clock::now();
    side.Request(0xC104, {1, 0}, {}, nullptr, 600000);
    const double wait = std::chrono::duration<double>(Clock::now() - asked).count();
    longestWait = std::max(longestWait, wait);
    ++requests;
    if (wait > 5) ++overFive;
    if (wait > 1) std::printf("request at %.1f s waited %.2f s\n", elapsed, wait);
    return wait;
  };
  // The connection's own update first.
  const auto connected = Clock::now();
  for (auto next = connected;; next += std::chrono::milliseconds(pace)) {
    std::this_thread::sleep_until(next);
    ask(connected);
    if (Count(folders, incomplete) == 0 && Clock::now() - connected > std::chrono::seconds(5)) break;
    if (Clock::now() - connected > std::chrono::seconds(limit)) {
      std::fprintf(stderr, "e2e_redo_bench: the connection's update did not end\n");
      return 1;
    }
  }
  longestWait = 0;
  requests = 0;
  overFive = 0;
  const fs::path target = folders.music / (lock ? "Bulk" : "Big");
  const std::string where = "sources WHERE path LIKE '%/Music/" + std::string(lock ? "Bulk" : "Big") + "/%.mp3'";
  std::unique_ptr<LockHolder> holder;
  if (lock) {
    holder = std::make_unique<LockHolder>(folders.Database(), folders.top / "locked");
    if (!holder->WaitLocked(60000)) {
      std::fprintf(stderr, "e2e_redo_bench: the other process did not get the lock\n");
      return 1;
    }
  }
  const auto start = Clock::now();
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int song = 0; song < songs; ++song) {
      const fs::path folder = lock ? target / ("d" + std::to_string(song / kSongsPerFolder)) : target;
      if (song == 0 || (lock && song % kSongsPerFolder == 0)) fs::create_directories(folder);
      fs::copy_file(library.many / "track000.mp3", folder / ("s" + std::to_string(100000 + song) + ".mp3"));
      written = song + 1;
    }
  });
  double writtenAt = -1;
  double releasedAt = -1;
  double longestAfterRelease = 0;
  double allIn = -1;
  for (auto next = start;; next += std::chrono::milliseconds(pace)) {
    std::this_thread::sleep_until(next);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (holder && elapsed >= lockSeconds) {
      holder->Release();
      holder.reset();
      releasedAt = elapsed;
    }
    if (writtenAt < 0 && written == songs) writtenAt = elapsed;
    const double wait = ask(start);
    if (releasedAt >= 0) longestAfterRelease = std::max(longestAfterRelease, wait);
    if (written == songs && !holder && Count(folders, where) == songs && Count(folders, incomplete) == 0) {
      allIn = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    if (elapsed > limit) break;
  }
  writer.join();
  holder.reset();
  if (lock) {
    std::printf("another process held the write lock for %d s while %d songs were copied into Music (%d a folder)\n",
                lockSeconds, songs, kSongsPerFolder);
  } else {
    std::printf("%d songs written into one new folder while the program ran\n", songs);
  }
  std::printf("songs written %.1f s after the start; a count request every %d ms (%d sent)\n", writtenAt, pace,
              requests);
  std::printf("longest wait %.2f s, %d requests waited over 5 s", longestWait, overFive);
  if (lock) std::printf(", longest wait after the release %.2f s", longestAfterRelease);
  std::printf("\n");
  if (allIn >= 0) {
    std::printf("all songs in the database %.1f s after the start (%.1f s after the %s)\n", allIn,
                allIn - (lock ? releasedAt : writtenAt), lock ? "release" : "last was written");
  } else {
    std::printf("not all songs in the database after %d s: %ld, folders left incomplete: %ld\n", limit,
                Count(folders, where), Count(folders, incomplete));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int songs = argc > 1 ? std::atoi(argv[1]) : 40000;
  const int pace = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int limit = argc > 3 ? std::atoi(argv[3]) : 300;
  const bool oneFolder = argc > 4 && std::strcmp(argv[4], "--one-folder") == 0;
  const bool removeFolders = argc > 4 && std::strcmp(argv[4], "--remove-folders") == 0;
  const int lockSeconds = argc > 5 && std::strcmp(argv[4], "--lock") == 0 ? std::atoi(argv[5]) : 0;
  const bool growFolder = argc > 4 && std::strcmp(argv[4], "--grow-folder") == 0;
  if (!EnterBenchNetwork("e2e_redo_bench")) return 1;
  Folders folders("redo");
  Library library;
  const std::string made = MakeLibrary(folders, 1, 1 << 20, &library);
  if (!made.empty()) {
    std::fprintf(stderr, "e2e_redo_bench: %s\n", made.c_str());
    return 1;
  }
  const fs::path big = folders.music / "Big";
  const auto bigSong = [&](int song) { return big / ("s" + std::to_string(100000 + song) + ".mp3"); };
  if (oneFolder) {
    fs::create_directories(big);
    for (int song = 0; song < songs; ++song) fs::copy_file(library.many / "track000.mp3", bigSong(song));
  }
  const auto pairFolder = [&](int folder) { return folders.music / "Bulk" / ("p" + std::to_string(folder)); };
  if (removeFolders) {
    for (int song = 0; song < songs; ++song) {
      if (song % 2 == 0) fs::create_directories(pairFolder(song / 2));
      fs::copy_file(library.many / "track000.mp3", pairFolder(song / 2) / ("s" + std::to_string(song) + ".mp3"));
    }
  }
  qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
  ConsoleSide side(console.Responder());
  {
    Core core;
    if (!core.WaitReady(120000) || !PairAndConnect(core, console, side).empty() ||
        !WaitRegistered(folders, library.many / "track000.mp3", 120000) ||
        (oneFolder && !WaitRegistered(folders, bigSong(songs - 1), 1800000)) ||
        (removeFolders &&
         !WaitRegistered(folders, pairFolder((songs - 1) / 2) / ("s" + std::to_string(songs - 1) + ".mp3"), 1800000))) {
      std::fprintf(stderr, "e2e_redo_bench: the first session failed\n");
      return 1;
    }
  }
  console.Client().Close();
  if (lockSeconds > 0 || growFolder) {
    return ChangeWhileRunning(folders, library, console, side, songs, pace, limit, lockSeconds);
  }
  std::string bulkSongs = "sources WHERE path LIKE '%/Music/Bulk/%.mp3'";
  long expected = songs;
  std::string rewritten;
  if (oneFolder) {
    const fs::path late = folders.music / "Late";
    fs::create_directories(late);
    for (int song = 0; song < 5; ++song) {
      fs::copy_file(library.many / "track000.mp3", late / ("l" + std::to_string(song) + ".mp3"));
    }
    for (int song = songs; song < songs + 30; ++song) fs::copy_file(library.many / "track000.mp3", bigSong(song));
    for (int song = 0; song < 10; ++song) {
      fs::copy_file(library.song, bigSong(song * (songs / 10) + 1), fs::copy_options::overwrite_existing);
    }
    for (int song = 0; song < 10; ++song) fs::remove(bigSong(song * (songs / 10) + 2));
    bulkSongs = "sources WHERE path LIKE '%/Music/Big/%.mp3' OR path LIKE '%/Music/Late/%.mp3'";
    expected = songs + 30 - 10 + 5;
    rewritten = "sources WHERE path LIKE '%/Music/Big/%.mp3' AND size = " + std::to_string(fs::file_size(library.song));
  } else if (!removeFolders) {
    const fs::path bulk = folders.music / "Bulk";
    for (int song = 0; song < songs; ++song) {
      const fs::path folder = bulk / ("d" + std::to_string(song / kSongsPerFolder));
      if (song % kSongsPerFolder == 0) fs::create_directories(folder);
      fs::copy_file(library.many / "track000.mp3", folder / ("s" + std::to_string(song) + ".mp3"));
    }
  }
  Core core;
  if (!core.WaitReady(120000)) return 1;
  const auto connected = Clock::now();
  if (console.Connect(kWirelessPort) != 210 || !console.Standby() || !side.WaitHostConnected(60000)) {
    std::fprintf(stderr, "e2e_redo_bench: the second connection failed (%s)\n", core.StateName().c_str());
    return 1;
  }
  const std::string incomplete = "objects WHERE (flags & 1) = 1 AND (objectType & 0xF0000000) = 0x20000000";
  long at60 = -1;
  double allIn = -1;
  int requests = 0;
  double longestWait = 0;
  for (auto next = Clock::now();; next += std::chrono::milliseconds(pace)) {
    std::this_thread::sleep_until(next);
    const double elapsed = std::chrono::duration<double>(Clock::now() - connected).count();
    const auto asked = Clock::now();
    side.Request(0xC104, {1, 0}, {}, nullptr, 600000);
    const double wait = std::chrono::duration<double>(Clock::now() - asked).count();
    longestWait = std::max(longestWait, wait);
    if (wait > 1) std::printf("request at %.1f s waited %.2f s\n", elapsed, wait);
    ++requests;
    const long in = Count(folders, bulkSongs);
    if (at60 < 0 && elapsed >= 60) at60 = in;
    if (in == expected && Count(folders, incomplete) == 0 && (rewritten.empty() || Count(folders, rewritten) == 10)) {
      allIn = elapsed;
      break;
    }
    if (elapsed > limit) break;
  }
  if (oneFolder) {
    std::printf("one folder of %d songs, 30 added, 10 rewritten, 10 deleted and an album of 5 added while down\n",
                songs);
  }
  std::printf("songs added while down: %d, a count request every %d ms (%d sent), longest wait %.2f s\n",
              oneFolder ? 35 : songs, pace, requests, longestWait);
  if (allIn >= 0) {
    std::printf("all songs in the database %.1f s after the connection\n", allIn);
  } else {
    std::printf("not all songs in the database after %d s\n", limit);
  }
  std::printf("songs in the database 60 s after the connection: %ld\n", at60 < 0 ? Count(folders, bulkSongs) : at60);
  std::printf("songs in the database at the end: %ld, folders left incomplete: %ld\n", Count(folders, bulkSongs),
              Count(folders, incomplete));
  if (!removeFolders || allIn < 0) return 0;
  // Folders removed one by one while the console keeps asking.
  const int folderCount = songs / 2;
  std::vector<int> removed;
  std::vector<double> removedAt;
  std::vector<double> goneAfter;
  const auto start = Clock::now();
  auto nextRemoval = start;
  for (auto next = start;; next += std::chrono::milliseconds(pace)) {
    const auto now = std::min(next, nextRemoval);
    std::this_thread::sleep_until(now);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (now == nextRemoval && removed.size() < 12) {
      const int folder = static_cast<int>((removed.size() * 7919 + 11) % static_cast<std::size_t>(folderCount));
      fs::remove_all(pairFolder(folder));
      removed.push_back(folder);
      removedAt.push_back(elapsed);
      goneAfter.push_back(-1);
      nextRemoval += std::chrono::milliseconds(4000);
      next -= std::chrono::milliseconds(pace);
      continue;
    }
    const auto asked = Clock::now();
    side.Request(0xC104, {1, 0}, {}, nullptr, 600000);
    longestWait = std::max(longestWait, std::chrono::duration<double>(Clock::now() - asked).count());
    bool all = removed.size() == 12;
    for (std::size_t i = 0; i < removed.size(); ++i) {
      if (goneAfter[i] >= 0) continue;
      const std::string where = "sources WHERE path LIKE '%/Music/Bulk/p" + std::to_string(removed[i]) +
                                "/%' OR path " + "LIKE '%/Music/Bulk/p" + std::to_string(removed[i]) + "'";
      if (Count(folders, where) == 0) {
        goneAfter[i] = elapsed - removedAt[i];
      } else {
        all = false;
      }
    }
    if (all || elapsed > limit) break;
  }
  double longestGone = 0;
  int left = 0;
  for (const double after : goneAfter) {
    if (after < 0) ++left;
    longestGone = std::max(longestGone, after);
  }
  std::printf(
      "%zu of %d folders of 2 songs removed 4 s apart, the console asking every %d ms: %d still listed, "
      "the longest listed %.1f s after its removal (longest wait for an answer %.2f s)\n",
      removed.size(), folderCount, pace, left, longestGone, longestWait);
  return 0;
}
