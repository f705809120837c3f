// A console whose link ends without a goodbye and that links again at once, against the built QLN:
//   e2e_relink_bench [relinks] [runs] [program folder]
// QLN (from the build's bin/ folder, or the one given) runs without a display, one console paired.
// Each link: CONNECT, STANDBY, the PC's MTP/IP link up to its "connected" host status, three
// requests; then the console closes both of its connections and its request session, no goodbye.
// A try that fails is tried again 2 s later, up to three tries. Each run, with the same console:
// - the anchor: `relinks` (20) links, each once QLN has let the one before go (its open descriptors
//   back to their count before the run);
// - at once: `relinks` links, each begun as soon as the one before was closed;
// then the console stays away until QLN's open descriptors are back to their count before the run
// (waited for up to 30 s), and links once more. A link counts as made at the first try when its first
// try linked and the PC did not close the channels the console had accepted to connect again (a
// console takes that for a failed connect). Per run and kind: the links made at the first try, the
// links whose channels the PC made again, each link's time from CONNECT to "connected", QLN's open
// descriptors once the last link ended against their count before the run, and the later link.
// Over the `runs` (3): the ranges.

//
// A console whose link drops silently (its channels stay open, nothing more comes, no goodbye):
//   e2e_relink_bench silent [runs] [program folder] [anchor program folder]
// For each wait of 0, 100 and 1,000 ms: one link; then three times in a row the console's link falls
// silent and, after the wait, the console starts again from the same address (CONNECT, STANDBY). Per
// relink: the time from the console's start (its CONNECT) to the PC's channels up, and to its
// "connected" host status (up to 12 s each); the relinks up within 2 s. Songs are written into the
// music folder meanwhile, 1 every 20 ms, so that the folder watching's updates run. With an anchor
// folder (the build before) both programs are measured in turn, `runs` (2) times each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "E2eWorld.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kWait = 120000;
constexpr int kTryWaitMs = 10000;
constexpr int kTries = 3;
// A console tries again this long after a failed try.
constexpr auto kRetryAfter = std::chrono::seconds(2);
constexpr auto kLetGoWait = std::chrono::seconds(30);

int Descriptors(pid_t pid) { return static_cast<int>(OpenDescriptors(pid)); }

// Waits until QLN holds at most `count` descriptors; the time it took, or a negative time.
double WaitDescriptorsBackTo(pid_t pid, int count) {
  const auto start = Clock::now();
  while (Descriptors(pid) > count) {
    if (Clock::now() - start > kLetGoWait) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Try {
  bool linked = false;
  // The PC closed the channels the console had accepted and connected again.
  bool remade = false;
  double ms = 0;
};

// One try: CONNECT answered, STANDBY, the link up to "connected", three requests; then the console
// closes everything at once.
Try LinkOnce(const qlnsim::ConsoleIdentity& console) {
  Try result;
  qlnsim::WirelessConsole a(console, ResponderOptions());
  ConsoleSide side(a.Responder());
  const auto start = Clock::now();
  const int status = a.Connect(kWirelessPort);
  if ((status == 200 || status == 210) && a.Standby() && a.Responder().WaitConnected(kTryWaitMs) &&
      side.WaitHostConnected(kTryWaitMs)) {
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    result.linked = true;
    for (int i = 0; i < 3 && result.linked; ++i) result.linked = !side.Request(0xC104, {1, 0}).empty();
    result.remade = a.Responder().Connections() > 0;
  }
  a.Responder().Stop();
  a.Client().Close();
  return result;
}

struct Figures {
  int firstTry = 0;
  int linked = 0;
  int remade = 0;
  std::vector<double> linkMs;
  int descriptorsBefore = 0;
  int descriptorsAfter = 0;
  double letGoMs = 0;
  bool laterFirstTry = false;
};

Figures Measure(const qlnsim::ConsoleIdentity& console, pid_t pid, int relinks, bool atOnce) {
  Figures figures;
  figures.descriptorsBefore = Descriptors(pid);
  for (int link = 0; link < relinks; ++link) {
    if (!atOnce) WaitDescriptorsBackTo(pid, figures.descriptorsBefore);
    for (int attempt = 1; attempt <= kTries; ++attempt) {
      const Try made = LinkOnce(console);
      figures.remade += made.remade;
      if (made.linked) {
        ++figures.linked;
        figures.firstTry += attempt == 1 && !made.remade;
        figures.linkMs.push_back(made.ms);
        break;
      }
      std::this_thread::sleep_for(kRetryAfter);
    }
  }
  figures.letGoMs = WaitDescriptorsBackTo(pid, figures.descriptorsBefore);
  figures.descriptorsAfter = Descriptors(pid);
  const Try later = LinkOnce(console);
  figures.laterFirstTry = later.linked && !later.remade;
  WaitDescriptorsBackTo(pid, figures.descriptorsBefore);
  return figures;
}

std::string RangeText(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, format, values.front(), values[values.size() / 2], values.back());
  return text;
}

void Print(const char* what, int run, int relinks, const Figures& figures) {
  std::printf("run %d, %s: linked at the first try %d of %d (%d linked), channels closed and made again %d;", run, what,
              figures.firstTry, relinks, figures.linked, figures.remade);
  std::printf(" CONNECT to connected %s;", RangeText(figures.linkMs, "%.0f/%.0f/%.0f ms (least/median/most)").c_str());
  std::printf(" QLN's descriptors %d before, %d after", figures.descriptorsBefore, figures.descriptorsAfter);
  if (figures.letGoMs < 0) {
    std::printf(" (not back within %lld s)\n", static_cast<long long>(kLetGoWait.count()));
  } else {
    std::printf(" (back %.0f ms after the last link ended)", figures.letGoMs);
  }
  std::printf("; the later link %s\n", figures.laterFirstTry ? "at the first try" : "not at the first try");
  std::fflush(stdout);
}

std::string IntRange(std::vector<int> values) {
  if (values.empty()) return "-";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *low == *high ? std::to_string(*low) : std::to_string(*low) + ".." + std::to_string(*high);
}

struct Relink {
  double upMs = -1;         // CONNECT to the PC's channels, -1 when not within the wait
  double connectedMs = -1;  // CONNECT to "connected"
};

// Writes small songs into a folder of the music folder, one every 20 ms, while it lives.
class SongWriter {
 public:
  SongWriter(const fs::path& song, const fs::path& folder) {
    fs::create_directories(folder);
    thread_ = std::thread([this, song, folder] {
      std::unique_lock<std::mutex> guard(lock_);
      for (int n = 0; !stop_.wait_for(guard, std::chrono::milliseconds(20), [this] { return stopped_; }); ++n) {
        std::error_code ignored;
        fs::copy_file(song, folder / ("s" + std::to_string(n) + ".mp3"), fs::copy_options::overwrite_existing, ignored);
      }
    });
  }
  ~SongWriter() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable stop_;
  bool stopped_ = false;
  std::thread thread_;
};

// A console with its side, which stops the console's responder when it goes.
struct Held {
  std::unique_ptr<qlnsim::WirelessConsole> console;
  std::unique_ptr<ConsoleSide> side;
};

// One link of the console; up to "connected" and one request answered, or nothing.
Held Link(const qlnsim::ConsoleIdentity& console, Relink* relink) {
  Held made;
  made.console = std::make_unique<qlnsim::WirelessConsole>(console, ResponderOptions());
  made.side = std::make_unique<ConsoleSide>(made.console->Responder());
  const auto start = Clock::now();
  const int status = made.console->Connect(kWirelessPort);
  if ((status != 200 && status != 210) || !made.console->Standby()) return Held{};
  if (!made.console->Responder().WaitConnected(12000)) return Held{};
  relink->upMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!made.side->WaitHostConnected(12000)) return Held{};
  relink->connectedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (made.side->Request(0xC104, {1, 0}).empty()) return Held{};
  return made;
}

// Per wait: the three relinks after a silent drop.
std::vector<std::vector<Relink>> MeasureSilent(const fs::path& programFolder, const Folders& folders,
                                               const qlnsim::ConsoleIdentity& console, const fs::path& song) {
  std::vector<std::vector<Relink>> figures;
  const fs::path errors = folders.top / "stderr.txt";
  QlnProgram program(programFolder, errors);
  if (!program.WaitAnswering(console, kWait)) {
    std::fprintf(stderr, "e2e_relink_bench: QLN did not come up: %s\n", ReadText(errors).c_str());
    return figures;
  }
  SongWriter writer(song, folders.music / "Churn");
  for (const int waitMs : {0, 100, 1000}) {
    std::vector<Relink> relinks;
    std::vector<Held> silent;
    // The first link, not counted, is tried again as a console would, once the PC has let the last
    // wait's links go.
    Relink first;
    Held up = Link(console, &first);
    for (int attempt = 1; attempt < kTries && !up.console; ++attempt) {
      std::this_thread::sleep_for(kRetryAfter);
      up = Link(console, &first);
    }
    for (int round = 0; round < 3 && up.console; ++round) {
      // Its channels stay open; nothing more comes on them, nor on its request connection.
      up.console->Responder().GoSilent();
      silent.push_back(std::move(up));
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      Relink relink;
      up = Link(console, &relink);
      relinks.push_back(relink);
    }
    while (relinks.size() < 3) relinks.push_back(Relink{});
    figures.push_back(relinks);
    // The last link ends with a close, no goodbye; the PC lets it go before the next wait's link.
    up = Held{};
    silent.clear();
    std::this_thread::sleep_for(kRetryAfter);
  }
  return figures;
}

std::string Ms(double ms) {
  if (ms < 0) return "not up";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", ms);
  return text;
}

int RunSilent(int argc, char** argv) {
  const int runs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 20) : 2;
  const fs::path ours = argc > 3 ? fs::path(argv[3]) : fs::path(QLN_BIN_DIR);
  const fs::path anchor = argc > 4 ? fs::path(argv[4]) : fs::path();
  if (!EnterBenchNetwork("e2e_relink_bench")) return 1;
  Folders folders("relink-silent");
  Library library;
  const std::string made = MakeLibrary(folders, 0, 1 << 16, &library);
  const qlnsim::ConsoleIdentity console = ConsoleNamed(1);
  const std::string prepared = made.empty() ? PrepareHeadlessRun(folders, console) : made;
  if (!prepared.empty()) {
    std::fprintf(stderr, "e2e_relink_bench: %s\n", prepared.c_str());
    return 1;
  }
  std::vector<std::pair<std::string, fs::path>> programs{{"ours", ours}};
  if (!anchor.empty()) programs.emplace_back("anchor", anchor);
  std::map<std::string, std::vector<double>> within;  // per program: every relink's time to up
  for (int run = 1; run <= runs; ++run) {
    for (const auto& [name, folder] : programs) {
      const auto figures = MeasureSilent(folder, folders, console, library.song);
      const int waits[] = {0, 100, 1000};
      for (std::size_t wait = 0; wait < figures.size(); ++wait) {
        std::printf("run %d, %s (%s), silent drop then back after %d ms:", run, name.c_str(), folder.c_str(),
                    waits[wait]);
        for (const Relink& relink : figures[wait]) {
          std::printf(" up %s ms, connected %s ms;", Ms(relink.upMs).c_str(), Ms(relink.connectedMs).c_str());
          within[name].push_back(relink.upMs);
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  for (const auto& [name, times] : within) {
    const auto upIn2s = std::count_if(times.begin(), times.end(), [](double ms) { return ms >= 0 && ms <= 2000; });
    std::vector<double> up;
    for (double ms : times) {
      if (ms >= 0) up.push_back(ms);
    }
    std::printf("%s: up within 2 s in %ld of %zu relinks; CONNECT to channels up %s\n", name.c_str(),
                static_cast<long>(upIn2s), times.size(),
                RangeText(up, "%.0f/%.0f/%.0f ms (least/median/most)").c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "silent") return RunSilent(argc, argv);
  const int relinks = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 200) : 20;
  const int runs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 20) : 3;
  const fs::path programFolder = argc > 3 ? fs::path(argv[3]) : fs::path(QLN_BIN_DIR);
  if (!EnterBenchNetwork("e2e_relink_bench")) return 1;
  Folders folders("relink");
  const qlnsim::ConsoleIdentity console = ConsoleNamed(1);
  const std::string prepared = PrepareHeadlessRun(folders, console);
  if (!prepared.empty()) {
    std::fprintf(stderr, "e2e_relink_bench: %s\n", prepared.c_str());
    return 1;
  }
  const fs::path errors = folders.top / "stderr.txt";
  QlnProgram program(programFolder, errors);
  if (!program.WaitAnswering(console, kWait)) {
    std::fprintf(stderr, "e2e_relink_bench: QLN did not come up: %s\n", ReadText(errors).c_str());
    return 1;
  }
  // One link first, let go: what the first link opens for good (the database) is open before the runs.
  const int atRest = Descriptors(program.Pid());
  LinkOnce(console);
  std::this_thread::sleep_for(kRetryAfter);
  std::printf("QLN %s; %d links a run, %d runs; QLN's descriptors %d at rest, %d after a first link\n",
              (programFolder / "QLN").c_str(), relinks, runs, atRest, Descriptors(program.Pid()));
  std::vector<int> anchorFirst, atOnceFirst, anchorSurplus, atOnceSurplus, anchorRemade, atOnceRemade, anchorLater,
      atOnceLater;
  std::vector<double> anchorMs, atOnceMs;
  for (int run = 1; run <= runs && program.Running(); ++run) {
    const Figures anchor = Measure(console, program.Pid(), relinks, false);
    Print("each link once the one before was let go (anchor)", run, relinks, anchor);
    const Figures atOnce = Measure(console, program.Pid(), relinks, true);
    Print("each link at once", run, relinks, atOnce);
    anchorFirst.push_back(anchor.firstTry);
    atOnceFirst.push_back(atOnce.firstTry);
    anchorRemade.push_back(anchor.remade);
    atOnceRemade.push_back(atOnce.remade);
    anchorSurplus.push_back(anchor.descriptorsAfter - anchor.descriptorsBefore);
    atOnceSurplus.push_back(atOnce.descriptorsAfter - atOnce.descriptorsBefore);
    anchorLater.push_back(anchor.laterFirstTry);
    atOnceLater.push_back(atOnce.laterFirstTry);
    anchorMs.insert(anchorMs.end(), anchor.linkMs.begin(), anchor.linkMs.end());
    atOnceMs.insert(atOnceMs.end(), atOnce.linkMs.begin(), atOnce.linkMs.end());
  }
  std::printf(
      "over the runs: linked at the first try %s of %d at once (anchor %s); channels made again %s (anchor %s); "
      "descriptors left over once the console stayed away %s (anchor %s); the later link at the first try in %s of "
      "%zu runs (anchor %s); CONNECT to connected %s at once, %s anchor\n",
      IntRange(atOnceFirst).c_str(), relinks, IntRange(anchorFirst).c_str(), IntRange(atOnceRemade).c_str(),
      IntRange(anchorRemade).c_str(), IntRange(atOnceSurplus).c_str(), IntRange(anchorSurplus).c_str(),
      std::to_string(std::count(atOnceLater.begin(), atOnceLater.end(), 1)).c_str(), atOnceLater.size(),
      std::to_string(std::count(anchorLater.begin(), anchorLater.end(), 1)).c_str(),
      RangeText(atOnceMs, "%.0f/%.0f/%.0f ms").c_str(), RangeText(anchorMs, "%.0f/%.0f/%.0f ms").c_str());
  return 0;
}
