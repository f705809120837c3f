// The built QLN's memory while a large album folder is stored, and at rest afterwards:
//   e2e_memory_bench [songs] [--grow] [--runs N] [--pace ms] [program folder...]
// QLN (from the build's bin/ folder, or each folder given, run in turn: the same bench measures a
// build before and after a change interleaved) runs without a display on a new database, a console
// registered and the network service on. Without --grow, `songs` (200,000) hard links of one small
// song are put into Music/Big before QLN starts: its resident memory is read once it has settled
// with no database open (at rest before the scan), then the console connects and the connection's
// update stores them. With --grow the console connects first and the update stores the small
// library; once settled (at rest before), `songs` are linked into the new folder Music/Big while
// QLN runs, the console asking for its object count every `pace` ms (2000; 0 asks nothing).
// Printed per run: the resident memory at rest before, the peak (VmHWM) while the songs were
// stored, the seconds until every song was in the database, and the resident memory at rest
// afterwards, each with its anonymous share (heap and stacks: RssAnon), 5, 30 and 120 s after the
// last song was stored; the resident memory every 200 ms from QLN's start (the timeline); and at
// 120 s an account of its heap read through gdb (malloc_stats' bytes in use, what SQLite holds,
// what the views' kept search keys and listings hold, the rest). Then MiniDLNA's peak while it
// scans the same folder (the job's anchor: QLN's peak less its rest before should not pass it),
// and per program folder the medians over the runs with their spread.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eProgramBench.h"
#include "E2eWorld.h"
#include "MiniDlnaAnchor.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kWait = 120000;
// What the heap holds, in MB: malloc's bytes in use, SQLite's, the views' kept keys and listings.
struct HeapAccount {
  double inUse = -1, sqlite = -1, views = -1, keys = -1;
};

struct Run {
  Reading before, after5, after30, after120;
  double peak = 0, seconds = -1, anchorPeak = -1;
  HeapAccount heap;
  // VmRSS every 200 ms from QLN's start; where the console connected and where all was stored.
  std::vector<double> timeline;
  std::size_t connectedAt = 0, storedAt = 0;
  bool ok = false;
};

constexpr int kTimelineMs = 200;

// Reads the resident memory every 200 ms until stopped.
class Timeline {
 public:
  explicit Timeline(pid_t pid)
      : thread_([this, pid] {
          for (auto next = Clock::now(); !Stopped();) {
            const long kb = StatusKb(pid, "VmRSS");
            {
              std::lock_guard<std::mutex> hold(lock_);
              values_.push_back(Mb(kb));
            }
            next += std::chrono::milliseconds(kTimelineMs);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Timeline() { Stop(); }
  std::size_t Now() {
    std::lock_guard<std::mutex> hold(lock_);
    return values_.size();
  }
  std::vector<double> Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    return values_;
  }

 private:
  bool Stopped() {
    std::lock_guard<std::mutex> hold(lock_);
    return stop_;
  }
  std::mutex lock_;
  bool stop_ = false;
  std::vector<double> values_;
  std::thread thread_;
};

// The first number after key (and any blanks or "=") at or after from in text; -1 when none.
double NumberAfter(const std::string& text, const std::string& key, std::size_t from = 0) {
  std::size_t at = text.find(key, from);
  if (at == std::string::npos) return -1;
  at = text.find_first_not_of(" =", at + key.size());
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at);
}

// Asks the running QLN through gdb (by the functions' names: the builds keep no types):
// malloc_stats() writes to its stderr (the errors file), the views' byte counts answer on gdb's
// output. What SQLite holds (the program turns SQLite's own counting off) comes from the account
// QLN writes to its log when it gives memory back at rest; a build without it shows -1.
HeapAccount AccountHeap(pid_t pid, const fs::path& errors, const fs::path& log, const fs::path& work) {
  HeapAccount account;
  const std::size_t before = ReadText(errors).size();
  const fs::path out = work / "gdb.txt";
  const std::string command = "timeout 60 gdb -p " + std::to_string(pid) +
                              " -batch -nx"
                              " -ex \"print ((unsigned long(*)())'ZovDBKeptSearchKeys::KeptBytesOfAllFamilies()')()\""
                              " -ex \"print ((unsigned long(*)())'ZovDBKeptListing::KeptBytes()')()\""
                              " -ex 'call (void)malloc_stats()' > '" +
                              out.string() + "' 2>&1";
  if (qlnbench::RunProgram({"sh", "-c", command}) != 0) return account;
  const std::string answers = ReadText(out);
  const double keys = NumberAfter(answers, "$1");
  const double listings = NumberAfter(answers, "$2");
  if (keys >= 0 && listings >= 0) {
    account.views = (keys + listings) / (1 << 20);
    account.keys = keys / (1 << 20);
  }
  const std::string stats = ReadText(errors);
  const std::size_t total = stats.find("Total (incl. mmap):", before);
  if (total != std::string::npos) account.inUse = NumberAfter(stats, "in use bytes", total) / (1 << 20);
  const std::string said = ReadText(log);
  const std::size_t line = said.rfind("Memory at rest:");
  if (line != std::string::npos) account.sqlite = NumberAfter(said, "SQLite holds", line);
  return account;
}

std::string TimelineText(const Run& run) {
  std::ostringstream text;
  for (std::size_t i = 0; i < run.timeline.size(); ++i) {
    if (i % 25 == 0) text << "\n    " << (i * kTimelineMs) / 1000 << " s:";
    text << ' ' << static_cast<long>(run.timeline[i] + 0.5);
    if (i + 1 == run.connectedAt) text << " [the console connects]";
    if (i + 1 == run.storedAt) text << " [stored]";
  }
  return text.str();
}

Run MeasureOnce(const fs::path& programFolder, int songs, bool grow, int pace) {
  Run run;
  Folders folders("memory");
  Library library;
  const qlnsim::ConsoleIdentity identity = ConsoleNamed(3);
  const std::string prepared = PrepareProgramWorld(folders, identity, 1, 1 << 16, &library);
  if (!prepared.empty()) {
    std::fprintf(stderr, "e2e_memory_bench: %s\n", prepared.c_str());
    return run;
  }
  const fs::path big = folders.music / "Big";
  const auto link = [&] {
    LinkCopies(library.many / "track000.mp3", folders.top / "sources", big, songs, "s", ".mp3");
  };
  if (!grow) link();
  const fs::path errors = folders.top / "stderr.txt";
  QlnProgram program(programFolder, errors);
  Timeline timeline(program.Pid());
  if (!program.WaitAnswering(identity, kWait)) {
    std::fprintf(stderr, "e2e_memory_bench: QLN did not come up: %s\n", ReadText(errors).c_str());
    return run;
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  if (!grow) run.before = Read(program.Pid());
  qlnsim::WirelessConsole console(identity, ResponderOptions());
  ConsoleSide side(console.Responder());
  const auto connected = Clock::now();
  run.connectedAt = timeline.Now();
  if (const std::string failed = LinkConsole(console, side, kWait); !failed.empty()) {
    std::fprintf(stderr, "e2e_memory_bench: the console did not connect: %s\n", failed.c_str());
    return run;
  }
  auto start = connected;
  if (grow) {
    if (!WaitRegistered(folders, library.song, kWait)) {
      std::fprintf(stderr, "e2e_memory_bench: the first update did not store the library\n");
      return run;
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    run.before = Read(program.Pid());
    start = Clock::now();
    std::thread writer(link);
    writer.detach();
  }
  // Done once every song is stored and no folder is left incomplete.
  for (auto next = Clock::now(); Clock::now() - start < std::chrono::minutes(20);) {
    if (pace > 0) {
      next += std::chrono::milliseconds(pace);
      side.Request(0xC104, {1, 0}, {}, nullptr, 600000);
      std::this_thread::sleep_until(next);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (StoredBelow(folders, big) == songs && NoFolderIncomplete(folders)) {
      run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      run.storedAt = timeline.Now();
      break;
    }
  }
  if (run.seconds < 0) {
    std::fprintf(stderr, "e2e_memory_bench: not every song was stored (%ld)\n", StoredBelow(folders, big));
    return run;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  run.after5 = Read(program.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(25));
  run.after30 = Read(program.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(90));
  run.after120 = Read(program.Pid());
  run.peak = Mb(StatusKb(program.Pid(), "VmHWM"));
  run.heap = AccountHeap(program.Pid(), errors, folders.Log(), folders.top);
  run.timeline = timeline.Stop();
  run.ok = program.Running();
  program.End();
  // The anchor on the same folder, with QLN gone.
  if (!grow) run.anchorPeak = qlnbench::RunMiniDlna(big, folders.top / "anchor").peakMb;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int songs = 200000;
  int runs = 1;
  int pace = 2000;
  bool grow = false;
  std::vector<fs::path> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--grow") {
      grow = true;
    } else if (argument == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--pace" && i + 1 < argc) {
      pace = std::max(0, std::atoi(argv[++i]));
    } else if (!argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos) {
      songs = std::max(1, std::atoi(argument.c_str()));
    } else {
      programs.emplace_back(argument);
    }
  }
  if (programs.empty()) programs.emplace_back(QLN_BIN_DIR);
  if (!EnterBenchNetwork("e2e_memory_bench")) return 1;
  std::printf("%d songs %s; MB resident (anonymous)\n", songs,
              grow ? "linked into Music/Big while QLN runs" : "in Music/Big before QLN starts on a new database");
  std::map<std::size_t, std::vector<Run>> results;
  for (int round = 1; round <= runs; ++round) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      const Run run = MeasureOnce(programs[p], songs, grow, pace);
      if (!run.ok) return 1;
      results[p].push_back(run);
      std::printf(
          "run %d, %s: at rest before %.1f (%.1f), peak %.1f, stored in %.1f s, at rest after 5 s %.1f (%.1f), "
          "after 30 s %.1f (%.1f), after 120 s %.1f (%.1f)\n"
          "  heap at 120 s: in use %.1f, SQLite %.1f (-1: not said by this build), views' kept keys and listings %.1f "
          "(keys %.1f), the rest %.1f; "
          "MiniDLNA's peak on the folder %.1f\n  timeline (MB every %d ms from QLN's start):%s\n",
          round, programs[p].c_str(), run.before.rss, run.before.anon, run.peak, run.seconds, run.after5.rss,
          run.after5.anon, run.after30.rss, run.after30.anon, run.after120.rss, run.after120.anon, run.heap.inUse,
          run.heap.sqlite, run.heap.views, run.heap.keys,
          run.heap.inUse - std::max(run.heap.sqlite, 0.0) - run.heap.views, run.anchorPeak, kTimelineMs,
          TimelineText(run).c_str());
      std::fflush(stdout);
    }
  }
  std::printf("\nmedians (lowest-highest) over %d run(s):\n", runs);
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::vector<double> before, peak, job, seconds, after5, after30, after120, afterAnon, inUse, sqlite, views, anchor;
    for (const Run& run : results[p]) {
      before.push_back(run.before.rss);
      peak.push_back(run.peak);
      job.push_back(run.peak - run.before.rss);
      seconds.push_back(run.seconds);
      after5.push_back(run.after5.rss);
      after30.push_back(run.after30.rss);
      after120.push_back(run.after120.rss);
      afterAnon.push_back(run.after120.anon);
      inUse.push_back(run.heap.inUse);
      if (run.heap.sqlite >= 0) sqlite.push_back(run.heap.sqlite);
      views.push_back(run.heap.views);
      if (run.anchorPeak > 0) anchor.push_back(run.anchorPeak);
    }
    std::printf(
        "%s:\n  at rest before %s MB, peak %s MB (the job: peak less rest before %s MB), stored in %s s\n"
        "  at rest after 5 s %s, 30 s %s, 120 s %s MB (anonymous %s MB)\n"
        "  heap at 120 s: in use %s MB, SQLite %s MB, views %s MB; MiniDLNA's peak %s MB\n",
        programs[p].c_str(), Spread(before).c_str(), Spread(peak).c_str(), Spread(job).c_str(), Spread(seconds).c_str(),
        Spread(after5).c_str(), Spread(after30).c_str(), Spread(after120).c_str(), Spread(afterAnon).c_str(),
        Spread(inUse).c_str(), Spread(sqlite).c_str(), Spread(views).c_str(), Spread(anchor).c_str());
  }
  return 0;
}
