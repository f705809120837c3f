// Songs added while the program was down, against the real core with a console that keeps asking:
//   e2e_redo_bench [songs] [ms between requests] [seconds to wait at most]
//                  [--one-folder | --remove-folders | --reconnect-running | --reconnect-full |
//                   --lock seconds | --grow-folder | --away-added | --away-deleted]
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
// With --reconnect-running the `songs` are written into one folder (Music/Big) while the program runs and
// the console is connected; with --reconnect-full they are written while it is down, so that the
// connection's own full update stores them. The console, asking every `ms`, ends its session and
// connects again at once: once half are stored and the folder watching has had the last write (4 s
// after it), or as soon as it is served while the full update runs. Printed is how long after the
// reconnect the database holds every song with no folder left incomplete.
// With --lock and --grow-folder the folders change while the program runs, once the connection's own update
// has ended, the console asking every `ms` throughout. With --lock another process (the sqlite3
// tool) holds the database's write lock (BEGIN IMMEDIATE) for `seconds` while `songs` are copied
// into Music/Bulk (400 a folder). With --grow-folder `songs` are written into one new folder,
// Music/Big. Printed: the longest wait for an answer (after the release too), the requests that
// waited over 5 s, when every song was in the database, and the process's peak memory meanwhile.
// With --away-added and --away-deleted the songs are written into Music/Big while the console is
// connected; once half are stored it ends its session, and while it is away 200 songs are added
// to that folder, or 400 of its songs deleted (200 stored, 200 not yet); once the program has stored
// that, the console connects again. Printed 30 s after the reconnect: the songs missing from the
// database and the rows naming files that do not exist.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "E2eWorld.h"
#include "ZovApplication.h"
#include "ZovCommandExecutor.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kSongsPerFolder = 400;

long Count(const Folders& folders, const std::string& where) {
  const std::string text = Sqlite(folders.Database(), "SELECT count(*) FROM " + where);
  return text.empty() || text.find_first_not_of("0123456789") != std::string::npos ? -1 : std::stol(text);
}

// The same without waiting for the program's lock: -1 while it writes.
long CountNow(const Folders& folders, const std::string& where) {
  const std::string text = Capture("sqlite3 -cmd '.timeout 20' " + Quote(folders.Database().string()) + " " +
                                   Quote("SELECT count(*) FROM " + where) + " 2>&1");
  return text.empty() || text.find_first_not_of("0123456789\n") != std::string::npos ? -1 : std::stol(text);
}

const std::string kIncomplete = "objects WHERE (flags & 1) = 1 AND (objectType & 0xF0000000) = 0x20000000";

// Each step of a reconnect, with its time since `begun`, to standard error.
class Steps {
 public:
  bool operator()(const char* what, bool ok) const {
    std::fprintf(stderr, "reconnect: %s %s at %.2f s\n", what, ok ? "done" : "FAILED",
                 std::chrono::duration<double>(Clock::now() - begun_).count());
    return ok;
  }

 private:
  Clock::time_point begun_ = Clock::now();
};

// The console ends its session; true once the program has left ConnectedByWiFi and closed the link.
bool EndSession(Core& core, qlnsim::WirelessConsole& console, ConsoleSide& side, const Steps& step) {
  return step("end of session sent", console.Responder().SendEvent(0xC126, 0, {side.NextRequestId()})) &&
         step("left ConnectedByWiFi", WaitFor([&] { return core.StateName() != "ConnectedByWiFi"; }, 60000)) &&
         step("closed", console.Client().WaitClosed(60000));
}

// The console connects again; true once the program serves it.
bool ConnectAgain(Core& core, qlnsim::WirelessConsole& console, const Steps& step) {
  const int informed = core.Events().Count(ZovEventId::DeviceInformationUpdated);
  return step("CONNECT", console.Connect(kWirelessPort) == 200) && step("STANDBY", console.Standby()) &&
         step("MTP/IP up", WaitFor([&] { return console.Responder().Connections() >= 1; }, 60000) &&
                               console.Responder().WaitConnected(60000)) &&
         step("informed",
              WaitFor([&] { return core.Events().Count(ZovEventId::DeviceInformationUpdated) > informed; }, 60000)) &&
         step("served", core.WaitState("ConnectedByWiFi", 60000));
}

// The console ends its session and connects again at once; true once the program serves it again.
bool EndSessionAndReconnect(Core& core, qlnsim::WirelessConsole& console, ConsoleSide& side) {
  const Steps step;
  return EndSession(core, console, side, step) && ConnectAgain(core, console, step);
}

int ReconnectOnceHalfAreStored(const Folders& folders, const Library& library, qlnsim::WirelessConsole& console,
                               ConsoleSide& side, int songs, int pace, int limit, bool whileRunning) {
  const fs::path big = folders.music / "Big";
  std::atomic<bool> written{false};
  Clock::time_point writtenAt;
  const auto write = [&] {
    fs::create_directories(big);
    for (int song = 0; song < songs; ++song) {
      fs::copy_file(library.many / "track000.mp3", big / ("s" + std::to_string(100000 + song) + ".mp3"));
    }
    writtenAt = Clock::now();
    written = true;
  };
  auto core = std::make_unique<Core>();
  if (!core->WaitReady(120000) || !PairAndConnect(*core, console, side).empty() ||
      !WaitRegistered(folders, library.many / "track000.mp3", 120000)) {
    std::fprintf(stderr, "e2e_redo_bench: the first session failed\n");
    return 1;
  }
  std::thread writer;
  if (whileRunning) {
    writer = std::thread(write);
  } else {
    console.Client().Close();
    core.reset();
    write();
    core = std::make_unique<Core>();
    if (!core->WaitReady(120000) || console.Connect(kWirelessPort) != 210 || !console.Standby() ||
        !side.WaitHostConnected(60000)) {
      std::fprintf(stderr, "e2e_redo_bench: the second connection failed (%s)\n", core->StateName().c_str());
      return 1;
    }
  }
  const std::string stored = "sources WHERE path LIKE '%/Music/Big/%.mp3'";
  const auto start = Clock::now();
  Clock::time_point reconnected;
  long atReconnect = -1;
  double equalAfter = -1;
  double longestWait = 0;
  int requests = 0;
  // The database is looked at every 100 ms, so that the moment is not missed when the update is fast.
  auto nextRequest = start;
  for (auto next = start;; next += std::chrono::milliseconds(100)) {
    std::this_thread::sleep_until(next);
    if (Clock::now() >= nextRequest) {
      const auto asked = Clock::now();
      side.Request(0xC104, {1, 0}, {}, nullptr, 600000);
      longestWait = std::max(longestWait, std::chrono::duration<double>(Clock::now() - asked).count());
      ++requests;
      nextRequest = asked + std::chrono::milliseconds(pace);
    }
    const long in = CountNow(folders, stored);
    // The full update stores fast: it is caught at the first look, with whatever it has stored by then.
    const bool moment = whileRunning ? in >= songs / 2 && written && Clock::now() - writtenAt >= std::chrono::seconds(4)
                                     : in >= 0 && in < songs;
    if (atReconnect < 0 && moment) {
      atReconnect = in;
      if (!EndSessionAndReconnect(*core, console, side)) {
        std::fprintf(stderr, "e2e_redo_bench: the reconnect failed (%s)\n", core->StateName().c_str());
        if (writer.joinable()) writer.join();
        return 1;
      }
      reconnected = Clock::now();
      next = reconnected;
      nextRequest = reconnected;
      continue;
    }
    // Stored whole before the moment came: nothing to measure.
    if (atReconnect < 0 && in == songs && written) break;
    if (atReconnect >= 0 && in == songs && CountNow(folders, kIncomplete) == 0) {
      equalAfter = std::chrono::duration<double>(Clock::now() - reconnected).count();
      break;
    }
    if (std::chrono::duration<double>(Clock::now() - start).count() > limit) break;
  }
  if (writer.joinable()) writer.join();
  std::printf("%d songs written into one folder %s, a count request every %d ms (%d sent), longest wait %.2f s\n",
              songs, whileRunning ? "while the program runs" : "while the program is down", pace, requests,
              longestWait);
  if (atReconnect < 0) {
    std::printf("no reconnect: %ld stored at the end\n", Count(folders, stored));
    return 0;
  }
  if (whileRunning) {
    std::printf("the last song written %.1f s after the start\n",
                std::chrono::duration<double>(writtenAt - start).count());
  }
  std::printf("the console ended its session and connected again %.1f s after the start, with %ld stored\n",
              std::chrono::duration<double>(reconnected - start).count(), atReconnect);
  if (equalAfter >= 0) {
    std::printf("the database equal to the files %.1f s after the reconnect\n", equalAfter);
  } else {
    std::printf("the database not equal to the files after %d s\n", limit);
  }
  std::printf("songs in the database at the end: %ld of %d, folders left incomplete: %ld\n", Count(folders, stored),
              songs, Count(folders, kIncomplete));
  return 0;
}

// The songs of a folder as the database holds them (paths as stored), and as the disk does.
std::set<std::string> StoredSongs(const Folders& folders, const fs::path& folder) {
  const std::string text =
      Capture("sqlite3 -cmd '.timeout 20000' " + Quote(folders.Database().string()) + " " +
              Quote("SELECT path FROM sources WHERE path LIKE '" + folder.string() + "/%.mp3'") + " 2>&1");
  std::set<std::string> paths;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    if (end > begin) paths.insert(text.substr(begin, end - begin));
  }
  if (begin < text.size()) paths.insert(text.substr(begin));
  return paths;
}

std::set<std::string> SongFiles(const fs::path& folder) {
  std::set<std::string> paths;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".mp3") paths.insert(entry.path().string());
  }
  return paths;
}

std::size_t CountMissing(const std::set<std::string>& from, const std::set<std::string>& in) {
  std::size_t missing = 0;
  for (const std::string& path : from) missing += in.count(path) == 0 ? 1 : 0;
  return missing;
}

std::vector<std::string> LogLines(const Folders& folders) {
  std::ifstream in(folders.Log());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The process's peak resident memory in MB since it was last reset (ResetPeakMemory).
double PeakMemoryMb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The folder update the program runs and the folder it last reported, as its executor tells them.
class RunningUpdate : public IZovCommandExecutorCallback {
 public:
  void OnCommandStarted(ZovCommand* command) override {
    std::lock_guard<std::mutex> hold(lock_);
    type_ = command->GetType();
    folder_.clear();
  }
  void OnCommandProgress(ZovCommand*, const XpString& text, std::int32_t) override {
    std::lock_guard<std::mutex> hold(lock_);
    folder_ = text.ToUtf8();
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  }
  void OnCommandEnded(ZovCommand*, XpResult) override {
    std::lock_guard<std::mutex> hold(lock_);
    type_ = 0;
  }
  // The folder watching's update of the folder runs there.
  bool WatchingsUpdateIn(const fs::path& folder) {
    std::lock_guard<std::mutex> hold(lock_);
    return type_ == ZovCommandTypeUpdateFolderPartial && fs::path(folder_) == folder;
  }

 private:
  std::mutex lock_;
  std::int32_t type_ = 0;
  std::string folder_;
};

// --away-added / --away-deleted: `songs` are written into one folder (Music/Big) while the console is
// connected, asking every `pace` ms; once half are stored (the last written 4 s before) the console
// ends its session, while the folder watching's update of that folder runs there (another update's
// redo waiting could take in that of a full update stopped then); while it is away 200 songs are added to the folder,
// or 400 of its songs deleted (200 stored, 200 not yet); once the program has stored that (the database equal to the
// files) the console connects again and asks every `pace` ms. Printed 30 s after the reconnect: the songs missing from
// the database and the rows naming files that do not exist.
int ChangeWhileAway(const Folders& folders, const Library& library, qlnsim::WirelessConsole& console, ConsoleSide& side,
                    int songs, int pace, int limit, bool deleted) {
  const fs::path big = folders.music / "Big";
  const auto song = [&](int number) { return big / ("s" + std::to_string(100000 + number) + ".mp3"); };
  Core core;
  if (!core.WaitReady(120000) || !PairAndConnect(core, console, side).empty() ||
      !WaitRegistered(folders, library.many / "track000.mp3", 120000)) {
    std::fprintf(stderr, "e2e_redo_bench: the first session failed\n");
    return 1;
  }
  std::atomic<bool> written{false};
  Clock::time_point writtenAt;
  std::thread writer([&] {
    fs::create_directories(big);
    for (int number = 0; number < songs; ++number) fs::copy_file(library.many / "track000.mp3", song(number));
    writtenAt = Clock::now();
    written = true;
  });
  double longestWait = 0;
  int requests = 0;
  const auto ask = [&] {
    const auto asked = Clock::now();
    side.Request(0xC104, {1, 0}, {}, nullptr, 600000);
    longestWait = std::max(longestWait, std::chrono::duration<double>(Clock::now() - asked).count());
    ++requests;
    return asked + std::chrono::milliseconds(pace);
  };
  const std::string stored = "sources WHERE path LIKE '%/Music/Big/%.mp3'";
  RunningUpdate running;
  ZovCommandExecutor& executor = core.Application().GetCommandExecutor();
  executor.AddListener(&running);
  struct Unlisten {
    ~Unlisten() { executor.RemoveListener(&listener); }
    ZovCommandExecutor& executor;
    IZovCommandExecutorCallback& listener;
  } unlisten{executor, running};
  const auto start = Clock::now();
  long atEnd = -1;
  // The database is looked at every 10 ms, the console asks at its pace.
  auto nextRequest = start;
  for (auto next = start;; next += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(next);
    if (Clock::now() >= nextRequest) nextRequest = ask();
    const long in = CountNow(folders, stored);
    if (in >= songs / 2 && in < songs && written && Clock::now() - writtenAt >= std::chrono::seconds(4) &&
        running.WatchingsUpdateIn(big)) {
      atEnd = in;
      break;
    }
    if ((in == songs && written) || std::chrono::duration<double>(Clock::now() - start).count() > limit) break;
  }
  writer.join();
  std::printf("%d songs written into one folder while the console was connected, a count request every %d ms\n", songs,
              pace);
  if (atEnd < 0) {
    std::printf("no session end: %ld stored\n", Count(folders, stored));
    return 0;
  }
  // What the update held at the session's end had stored.
  const std::set<std::string> storedThen = StoredSongs(folders, big);
  const std::size_t loggedAtTheEnd = LogLines(folders).size();
  const Steps step;
  if (!EndSession(core, console, side, step)) {
    std::fprintf(stderr, "e2e_redo_bench: the session did not end (%s)\n", core.StateName().c_str());
    return 1;
  }
  const bool held = core.Application().GetCommandExecutor().HasHeldWork();
  const std::size_t storedAtClose = StoredSongs(folders, big).size();
  int storedGone = 0;
  int newGone = 0;
  if (deleted) {
    for (int number = 0; number < songs && (storedGone < 200 || newGone < 200); number += 7) {
      int& gone = storedThen.count(song(number).string()) ? storedGone : newGone;
      if (gone == 200) continue;
      fs::remove(song(number));
      ++gone;
    }
  } else {
    for (int i = 0; i < 200; ++i) {
      fs::copy_file(library.many / "track000.mp3", big / ("s" + std::to_string(100000 + i * (songs / 200)) + "a.mp3"));
    }
  }
  const auto changed = Clock::now();
  const bool equal = WaitFor([&] { return StoredSongs(folders, big) == SongFiles(big); }, limit * 1000);
  const double storedAfter = std::chrono::duration<double>(Clock::now() - changed).count();
  std::printf("the console ended its session with %zu of %d stored (%zu once the link was closed), work %s held\n",
              storedThen.size(), songs, storedAtClose, held ? "was" : "was NOT");
  if (deleted) {
    std::printf("while it was away %d songs stored at the session's end and %d not stored then were deleted\n",
                storedGone, newGone);
  } else {
    std::printf("while it was away 200 songs were added to the folder\n");
  }
  if (!equal) {
    std::printf("the program did not store the change within %d s: no reconnect\n", limit);
    return 0;
  }
  std::printf("the database equal to the files %.1f s after the change\n", storedAfter);
  const std::size_t logged = LogLines(folders).size();
  if (!ConnectAgain(core, console, step)) {
    std::fprintf(stderr, "e2e_redo_bench: the reconnect failed (%s)\n", core.StateName().c_str());
    return 1;
  }
  const auto reconnected = Clock::now();
  nextRequest = reconnected;
  for (auto next = reconnected; Clock::now() - reconnected < std::chrono::seconds(30);
       next += std::chrono::milliseconds(100)) {
    std::this_thread::sleep_until(next);
    if (Clock::now() >= nextRequest) nextRequest = ask();
  }
  const std::set<std::string> files = SongFiles(big);
  const std::set<std::string> rows = StoredSongs(folders, big);
  std::printf(
      "30 s after the reconnect: %zu songs missing from the database, %zu rows naming files that do not "
      "exist (%zu files, %zu rows); folders left incomplete: %ld; longest wait %.2f s of %d requests\n",
      CountMissing(files, rows), CountMissing(rows, files), files.size(), rows.size(), Count(folders, kIncomplete),
      longestWait, requests);
  // Where the updates since the session's end went on in a folder, or read or listed it again.
  const std::vector<std::string> log = LogLines(folders);
  for (std::size_t line = loggedAtTheEnd; line < log.size(); ++line) {
    if (log[line].find("Folder update:") != std::string::npos) {
      std::printf("log%s: %s\n", line < logged ? " (away)" : "", log[line].c_str());
    }
  }
  return 0;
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
  ResetPeakMemory();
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
  std::printf("\npeak memory of the process since the first song was written (VmHWM): %.0f MB\n", PeakMemoryMb());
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
  const bool reconnectRunning = argc > 4 && std::strcmp(argv[4], "--reconnect-running") == 0;
  const bool reconnectFull = argc > 4 && std::strcmp(argv[4], "--reconnect-full") == 0;
  const int lockSeconds = argc > 5 && std::strcmp(argv[4], "--lock") == 0 ? std::atoi(argv[5]) : 0;
  const bool growFolder = argc > 4 && std::strcmp(argv[4], "--grow-folder") == 0;
  const bool awayAdded = argc > 4 && std::strcmp(argv[4], "--away-added") == 0;
  const bool awayDeleted = argc > 4 && std::strcmp(argv[4], "--away-deleted") == 0;
  if (!EnterBenchNetwork("e2e_redo_bench")) return 1;
  Folders folders("redo");
  Library library;
  const std::string made = MakeLibrary(folders, 1, 1 << 20, &library);
  if (!made.empty()) {
    std::fprintf(stderr, "e2e_redo_bench: %s\n", made.c_str());
    return 1;
  }
  if (reconnectRunning || reconnectFull) {
    qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
    ConsoleSide side(console.Responder());
    return ReconnectOnceHalfAreStored(folders, library, console, side, songs, pace, limit, reconnectRunning);
  }
  if (awayAdded || awayDeleted) {
    qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
    ConsoleSide side(console.Responder());
    return ChangeWhileAway(folders, library, console, side, songs, pace, limit, awayDeleted);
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
  const std::string& incomplete = kIncomplete;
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
