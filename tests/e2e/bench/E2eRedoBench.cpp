// Songs added while the program was down, against the real core with a console that keeps asking:
//   e2e_redo_bench [songs] [ms between requests] [seconds to wait at most]
// The program runs once with the console to build its database and stops; `songs` small songs
// are copied into Music/Bulk (400 a folder); the program starts again, the console connects and
// asks for its object count every `ms`. Printed: when every song is in the database (seconds
// from the connection), the songs there after 60 s, and the folders left incomplete at the end.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "E2eWorld.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kSongsPerFolder = 400;

long Count(const Folders& folders, const std::string& where) {
  const std::string text = Sqlite(folders.Database(), "SELECT count(*) FROM " + where);
  return text.empty() || text.find_first_not_of("0123456789") != std::string::npos ? -1 : std::stol(text);
}

}  // namespace

int main(int argc, char** argv) {
  const int songs = argc > 1 ? std::atoi(argv[1]) : 40000;
  const int pace = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int limit = argc > 3 ? std::atoi(argv[3]) : 300;
  if (!EnterBenchNetwork("e2e_redo_bench")) return 1;
  Folders folders("redo");
  Library library;
  const std::string made = MakeLibrary(folders, 1, 1 << 20, &library);
  if (!made.empty()) {
    std::fprintf(stderr, "e2e_redo_bench: %s\n", made.c_str());
    return 1;
  }
  qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
  ConsoleSide side(console.Responder());
  {
    Core core;
    if (!core.WaitReady(120000) || !PairAndConnect(core, console, side).empty() ||
        !WaitRegistered(folders, library.many / "track000.mp3", 120000)) {
      std::fprintf(stderr, "e2e_redo_bench: the first session failed\n");
      return 1;
    }
  }
  console.Client().Close();
  const fs::path bulk = folders.music / "Bulk";
  for (int song = 0; song < songs; ++song) {
    const fs::path folder = bulk / ("d" + std::to_string(song / kSongsPerFolder));
    if (song % kSongsPerFolder == 0) fs::create_directories(folder);
    fs::copy_file(library.many / "track000.mp3", folder / ("s" + std::to_string(song) + ".mp3"));
  }
  Core core;
  if (!core.WaitReady(120000)) return 1;
  const auto connected = Clock::now();
  if (console.Connect(kWirelessPort) != 210 || !console.Standby() || !side.WaitHostConnected(60000)) {
    std::fprintf(stderr, "e2e_redo_bench: the second connection failed (%s)\n", core.StateName().c_str());
    return 1;
  }
  const std::string bulkSongs = "sources WHERE path LIKE '%/Music/Bulk/%.mp3'";
  const std::string incomplete = "objects WHERE (flags & 1) = 1 AND (objectType & 0xF0000000) = 0x20000000";
  long at60 = -1;
  double allIn = -1;
  int requests = 0;
  for (auto next = Clock::now();; next += std::chrono::milliseconds(pace)) {
    std::this_thread::sleep_until(next);
    const double elapsed = std::chrono::duration<double>(Clock::now() - connected).count();
    side.Request(0xC104, {1, 0});
    ++requests;
    const long in = Count(folders, bulkSongs);
    if (at60 < 0 && elapsed >= 60) at60 = in;
    if (in == songs && Count(folders, incomplete) == 0) {
      allIn = elapsed;
      break;
    }
    if (elapsed > limit) break;
  }
  std::printf("songs added while down: %d, a count request every %d ms (%d sent)\n", songs, pace, requests);
  if (allIn >= 0) {
    std::printf("all songs in the database %.1f s after the connection\n", allIn);
  } else {
    std::printf("not all songs in the database after %d s\n", limit);
  }
  std::printf("songs in the database 60 s after the connection: %ld\n", at60 < 0 ? Count(folders, bulkSongs) : at60);
  std::printf("songs in the database at the end: %ld, folders left incomplete: %ld\n", Count(folders, bulkSongs),
              Count(folders, incomplete));
  return 0;
}
