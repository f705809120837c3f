// A console paging one big folder of the built QLN, builds side by side in one run:
//   e2e_browse_bench [--kind songs|photos|videos|search|account] [--items N,N,...] [--runs N]
//                    [program folder[:most items]...]
// Each program folder (the build's bin/ folder when none is given) holds a built QLN; they are
// measured in turn, each on a new world: a folder ":N" measures only up to N items (the build
// before, which keeps every listed element, at ":200000"). Every item count of --items (2,000,
// 20,000 and 200,000) is measured --runs times (3) for each program folder, the folders interleaved.
// The whole folder is paged for at most --whole-for seconds (900): the build before lists all of an
// account folder on the disk for every page, which would take hours at 200,000 files.
// The kinds and the folder the console pages:
//   songs    hard links of one song in Music/Big, the folder's handle asked by path (0xC10F);
//   photos   hard links of one photo in Pictures/Big, likewise;
//   videos   hard links of one video in Videos/Big, likewise;
//   search   hard links of one song titled "Morning Light" in Music/Big, beside the library's own
//            song of that title: a title search of the music root for "Morning" finds every song
//            (a search returns every hit; only its words are limited), and the console pages the
//            result view it is given;
//   account  plain files in the console's application folder on the disk (APP/<account> below the
//            application home), paged through its fixed handle 10.
// QLN runs without a display on a new database, the console registered in an earlier run: the
// items are there before it starts; the console links, names its account, and the connection's
// update stores them. Once QLN has been quiet for 15 s the console asks the folder's handle, its
// count, the first page of 50, a page at the start, one in the middle and the last, then pages the
// whole folder 50 at a time; then it is quiet for 20 s and its link ends without a goodbye. Each
// request is timed from the console's event to the PC's report. Memory is QLN's resident memory
// (VmRSS, MB): at rest before the console linked, at rest before the paging, the peak while it
// paged (VmHWM, started again as the console asks the handle), 20 s after the last page, and 30 s
// after QLN let the link go (closed its connections to the console). MiniDLNA's peak while it scans
// the same folder, QLN gone, is the memory anchor. Printed per run, then per item count and program
// folder the median with the lowest and highest of the runs.
// Pin it and keep other benches off: taskset -c 2,3 flock /tmp/qln-bench.lock e2e_browse_bench ...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eProgramBench.h"
#include "E2eWorld.h"
#include "MiniDlnaAnchor.h"
#include "RequestTestUtil.h"
#include "ZovTaskBufferUtility.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kWait = 120000;
// A request the build before answers after listing a million items.
constexpr int kRequestWait = 600000;
constexpr std::uint32_t kPage = 50;
constexpr char kAccount[] = "0a1b2c3d4e5f6071";
// The console asks for a count this often while the update stores the items: a linked console
// that asks nothing for 120 s is let go.
constexpr auto kAskEvery = std::chrono::seconds(10);
constexpr auto kStoreWait = std::chrono::minutes(90);
constexpr auto kQuietAfterPaging = std::chrono::seconds(20);
constexpr auto kAfterLink = std::chrono::seconds(30);
constexpr auto kLetGoWait = std::chrono::seconds(120);

enum class Kind { kSongs, kPhotos, kVideos, kSearch, kAccount };

struct KindInfo {
  Kind kind;
  const char* name;
  const char* what;
  // The folder paged (below one of the homes) and the file linked into it.
  fs::path Folders::*home;
  const char* below;
  fs::path (*original)(const Library&);
  const char* prefix;
  const char* extension;
};

constexpr KindInfo kKinds[] = {
    {Kind::kSongs, "songs", "hard links of one song in Music/Big, paged by the folder's handle", &Folders::music, "Big",
     [](const Library& library) { return library.many / "track000.mp3"; }, "s", ".mp3"},
    {Kind::kPhotos, "photos", "hard links of one photo in Pictures/Big, paged by the folder's handle",
     &Folders::pictures, "Big", [](const Library& library) { return library.photo; }, "p", ".jpg"},
    {Kind::kVideos, "videos", "hard links of one video in Videos/Big, paged by the folder's handle", &Folders::videos,
     "Big", [](const Library& library) { return library.video; }, "v", ".mp4"},
    {Kind::kSearch, "search",
     "hard links of one song titled \"Morning Light\" in Music/Big (+1: the library's own), paged as the hits of "
     "the music root's title search for \"Morning\" (the handle's time is the search's)",
     &Folders::music, "Big", [](const Library& library) { return library.song; }, "s", ".mp3"},
    {Kind::kAccount, "account", "files in the account's application folder on the disk, paged by its handle 10",
     &Folders::documents, "Tarq/APP", [](const Library& library) { return library.song; }, "f", ".dat"},
};

struct Run {
  Reading idle, before, afterPaging, afterLink;
  double peak = -1, storedS = -1, letGoS = -1, anchorPeak = -1;
  // Milliseconds from the console's event to the PC's report.
  double handleMs = -1, countMs = -1, firstMs = -1, startMs = -1, middleMs = -1, endMs = -1;
  // The whole folder paged 50 at a time: seconds, milliseconds a page (median and slowest).
  double wholeS = -1, pageMs = -1, slowestMs = -1;
  // Pages asked in the whole folder's paging and its pages: fewer once the time for it ran out.
  std::size_t pagesPaged = 0, pages = 0;
  // The count's response when the PC refused it (the pages go on as a console's would): 0 when none.
  std::uint32_t countRefused = 0;
  // What the console waits for before it shows the folder: the count and the first page.
  double AnswerMs() const { return countMs < 0 ? firstMs : countMs + firstMs; }
  bool ok = false;
};

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One page of the browse request: its time, and whether it held the items from `first` on.
struct Page {
  double ms = -1;
  bool ok = false;
  std::string problem;  // why not ok
};

Page AskPage(ConsoleSide& side, std::uint32_t handle, std::uint32_t first, long total) {
  Page page;
  std::uint32_t request = 0;
  Clock::time_point reported;
  const auto asked = Clock::now();
  const auto report = side.Request(0xC105, {}, Words().U32(handle).U32(0).U32(first).U32(kPage).U32(0).bytes, &request,
                                   kRequestWait, &reported);
  if (report.size() < 2) {
    page.problem = "no report within " + std::to_string(kRequestWait / 1000) + " s";
    return page;
  }
  if (report[1] != 0x2001) {
    char text[48];
    std::snprintf(text, sizeof text, "refused (0x%04X)", report[1]);
    page.problem = text;
    return page;
  }
  page.ms = Ms(asked, reported);
  std::vector<DocElement> items;
  for (DocElement& element : ParseMetadataDocument(Document(side.Script().Take(request)))) {
    if (element.attributes.count("ohfi")) items.push_back(std::move(element));
  }
  const long wanted = std::min<long>(kPage, total - first);
  page.ok = static_cast<long>(items.size()) == wanted &&
            (items.empty() || items.front().attributes["index"] == std::to_string(first));
  if (!page.ok) page.problem = std::to_string(items.size()) + " items, not the " + std::to_string(wanted) + " asked";
  return page;
}

// The count request on a handle: its time and the count the PC sent; -1 when refused, with the response.
long AskCount(ConsoleSide& side, std::uint32_t handle, double* ms, std::uint32_t* refused) {
  std::uint32_t request = 0;
  Clock::time_point reported;
  const auto asked = Clock::now();
  const auto report = side.Request(0xC104, {handle, 0}, {}, &request, kRequestWait, &reported);
  if (report.size() < 2 || report[1] != 0x2001) {
    *refused = report.size() < 2 ? 0xFFFFFFFF : report[1];
    return -1;
  }
  *ms = Ms(asked, reported);
  const auto sent = side.Script().Operations(0x9513, request);
  return sent.empty() || sent.back().params.size() < 2 ? -1 : static_cast<long>(sent.back().params[1]);
}

// The title search of the music root: its time, the hits the PC counted and the result view's handle.
long AskSearch(ConsoleSide& side, const std::string& text, double* ms, std::uint32_t* view) {
  std::vector<std::uint8_t> condition = Words().U32(1).U32(1).bytes;
  std::vector<std::uint8_t> words;
  ZovMakeDataPhaseText(text, &words);
  condition.insert(condition.end(), words.begin(), words.end());
  side.ServeRequest(0x953D, condition);
  std::uint32_t request = 0;
  Clock::time_point reported;
  const auto asked = Clock::now();
  const auto report = side.Request(0xC129, {}, {}, &request, kRequestWait, &reported);
  if (report.size() < 2 || report[1] != 0x2001) return -1;
  *ms = Ms(asked, reported);
  const auto found = side.Script().Operations(0x9545, request);
  if (found.empty() || found.back().params.size() < 3) return -1;
  *view = found.back().params[2];
  return static_cast<long>(found.back().params[1]);
}

// True while a socket of this network is connected to `port`, the console's responder: the PC's
// side of the link, there until the PC lets the link go.
bool PcConnectedTo(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = remote.find(':');
    // TIME_WAIT (06) is a closed connection's remains.
    if (colon != std::string::npos && std::strtoul(remote.c_str() + colon + 1, nullptr, 16) == port && state != "06") {
      return true;
    }
  }
  return false;
}

bool Fail(const char* what) {
  std::fprintf(stderr, "e2e_browse_bench: %s\n", what);
  return false;
}

// The console's part of one run, from its link to its end; false (said) when a step failed.
bool Browse(const KindInfo& kind, std::chrono::seconds wholeLimit, int items, QlnProgram& program,
            const Folders& folders, const Library& library, const fs::path& folder,
            const qlnsim::ConsoleIdentity& identity, Run* run) {
  qlnsim::WirelessConsole console(identity, ResponderOptions());
  ConsoleSide side(console.Responder());
  const auto linked = Clock::now();
  if (const std::string failed = LinkConsole(console, side, kWait); !failed.empty()) {
    std::fprintf(stderr, "e2e_browse_bench: the console did not link: %s\n", failed.c_str());
    return false;
  }
  if (!SetAccount(side, kAccount)) return Fail("the console's account was refused");
  // The update has stored the items once they are all there and no folder is left incomplete.
  const long stored = kind.kind == Kind::kAccount ? 0 : items;
  const fs::path storedFolder = kind.kind == Kind::kAccount ? library.song.parent_path() : folder;
  for (auto next = Clock::now();; next += kAskEvery) {
    while (Clock::now() < next) {
      if (StoredBelow(folders, storedFolder) >= std::max(stored, 1L) && NoFolderIncomplete(folders)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (StoredBelow(folders, storedFolder) >= std::max(stored, 1L) && NoFolderIncomplete(folders)) break;
    if (Clock::now() - linked > kStoreWait) return Fail("the update did not store every item");
    side.Request(0xC104, {1, 0}, {}, nullptr, kRequestWait);
  }
  run->storedS = Ms(linked, Clock::now()) / 1000;
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  run->before = Read(program.Pid());
  if (!RestartPeak(program.Pid())) std::fprintf(stderr, "e2e_browse_bench: the peak counts from QLN's start\n");

  // The folder's handle as the console learns it; the search's result view and hits.
  std::uint32_t handle = 0;
  long total = -1;
  if (kind.kind == Kind::kSearch) {
    total = AskSearch(side, "Morning", &run->handleMs, &handle);
    if (total < 0) return Fail("the search was refused");
  } else if (kind.kind == Kind::kAccount) {
    handle = 10;
  } else {
    const std::uint32_t root = kind.kind == Kind::kSongs ? 1 : kind.kind == Kind::kPhotos ? 2 : 3;
    const auto asked = Clock::now();
    handle = HandleOf(side, root, "Big");
    run->handleMs = Ms(asked, Clock::now());
    if (handle == 0) return Fail("the folder's handle was refused");
  }
  const long expected = kind.kind == Kind::kSearch ? items + 1 : items;
  long count = AskCount(side, handle, &run->countMs, &run->countRefused);
  if (count < 0 && run->countRefused != 0xFFFFFFFF) count = expected;
  if (count != expected || (kind.kind == Kind::kSearch && total != expected)) {
    std::fprintf(stderr, "e2e_browse_bench: %ld items counted (the search %ld), %ld expected\n", count, total,
                 expected);
    return false;
  }
  const std::uint32_t last = static_cast<std::uint32_t>((count - 1) / kPage * kPage);
  const std::uint32_t middle = static_cast<std::uint32_t>(count / 2 / kPage * kPage);
  const struct {
    std::uint32_t first;
    double* ms;
  } pages[] = {{0, &run->firstMs}, {kPage, &run->startMs}, {middle, &run->middleMs}, {last, &run->endMs}};
  for (const auto& page : pages) {
    if (page.first >= count) continue;
    const Page asked = AskPage(side, handle, page.first, count);
    if (!asked.ok) {
      std::fprintf(stderr, "e2e_browse_bench: the page from %u: %s\n", page.first, asked.problem.c_str());
      return false;
    }
    *page.ms = asked.ms;
  }
  std::vector<double> times;
  const auto whole = Clock::now();
  run->pages = static_cast<std::size_t>((count + kPage - 1) / kPage);
  for (std::uint32_t first = 0; first < count && Clock::now() - whole < wholeLimit; first += kPage) {
    const Page asked = AskPage(side, handle, first, count);
    if (!asked.ok) {
      std::fprintf(stderr, "e2e_browse_bench: the page from %u of the whole folder: %s\n", first,
                   asked.problem.c_str());
      return false;
    }
    times.push_back(asked.ms);
  }
  run->pagesPaged = times.size();
  if (run->pagesPaged == run->pages) run->wholeS = Ms(whole, Clock::now()) / 1000;
  std::sort(times.begin(), times.end());
  run->pageMs = times[times.size() / 2];
  run->slowestMs = times.back();
  run->peak = Mb(StatusKb(program.Pid(), "VmHWM"));

  std::this_thread::sleep_for(kQuietAfterPaging);
  run->afterPaging = Read(program.Pid());
  // The link ends without a goodbye: both of the console's connections closed at once.
  const auto ended = Clock::now();
  console.Responder().Stop();
  console.Client().Close();
  while (PcConnectedTo(console.Responder().Port())) {
    if (Clock::now() - ended > kLetGoWait) return Fail("QLN kept its connections to the console");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run->letGoS = Ms(ended, Clock::now()) / 1000;
  std::this_thread::sleep_for(kAfterLink);
  run->afterLink = Read(program.Pid());
  return true;
}

Run MeasureOnce(const KindInfo& kind, std::chrono::seconds wholeLimit, const fs::path& programFolder, int items,
                bool anchor) {
  Run run;
  Folders folders("browse");
  Library library;
  const qlnsim::ConsoleIdentity identity = ConsoleNamed(3);
  const std::string prepared = PrepareProgramWorld(folders, identity, 1, 1 << 16, &library);
  if (!prepared.empty()) {
    std::fprintf(stderr, "e2e_browse_bench: %s\n", prepared.c_str());
    return run;
  }
  fs::path folder = folders.*kind.home / kind.below;
  if (kind.kind == Kind::kAccount) folder /= kAccount;
  LinkCopies(kind.original(library), folders.top / "copies", folder, items, kind.prefix, kind.extension);
  const fs::path errors = folders.top / "stderr.txt";
  {
    QlnProgram program(programFolder, errors);
    if (!program.WaitAnswering(identity, kWait)) {
      std::fprintf(stderr, "e2e_browse_bench: QLN did not come up: %s\n", ReadText(errors).c_str());
      return run;
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    run.idle = Read(program.Pid());
    if (!Browse(kind, wholeLimit, items, program, folders, library, folder, identity, &run)) {
      const std::string log = LogText(folders.Log());
      std::fprintf(stderr, "e2e_browse_bench: the end of QLN's log:\n%s\n",
                   log.substr(log.size() - std::min<std::size_t>(log.size(), 3000)).c_str());
      return run;
    }
    run.ok = program.Running();
    if (!run.ok) std::fprintf(stderr, "e2e_browse_bench: QLN ended: %s\n", ReadText(errors).c_str());
  }
  // The anchor on the same folder, with QLN gone.
  if (run.ok && anchor) run.anchorPeak = qlnbench::RunMiniDlna(folder, folders.top / "anchor").peakMb;
  return run;
}

std::string Figure(double value, const char* format) {
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string CountText(const Run& run) {
  if (run.countRefused == 0) return Figure(run.countMs, "%.1f") + " ms";
  char text[48];
  std::snprintf(text, sizeof text, "refused (0x%04X)", run.countRefused);
  return text;
}

// The whole folder's paging: its seconds, or how far it came in the time it had.
std::string WholeText(const Run& run) {
  if (run.wholeS >= 0) return Figure(run.wholeS, "%.2f") + " s";
  return "cut after " + std::to_string(run.pagesPaged) + " of " + std::to_string(run.pages) + " pages";
}

void PrintRun(int round, const fs::path& program, int items, const Run& run) {
  std::printf(
      "run %d, %s, %d items (%.0f s to store): handle %s ms, count %s, first page %s ms (with the count %s ms), "
      "at the start %s ms, in the middle %s ms, the last %s ms; the whole folder %s (%s ms a page, slowest %s ms)\n"
      "  MB resident (anonymous): at rest before the console %.1f (%.1f), before paging %.1f (%.1f), peak while "
      "paging %s, %lld s after the last page %.1f (%.1f), %lld s after the link ended %.1f (%.1f) (let go after "
      "%.2f s); MiniDLNA's peak %s\n",
      round, program.c_str(), items, run.storedS, Figure(run.handleMs, "%.1f").c_str(), CountText(run).c_str(),
      Figure(run.firstMs, "%.1f").c_str(), Figure(run.AnswerMs(), "%.1f").c_str(), Figure(run.startMs, "%.1f").c_str(),
      Figure(run.middleMs, "%.1f").c_str(), Figure(run.endMs, "%.1f").c_str(), WholeText(run).c_str(),
      Figure(run.pageMs, "%.2f").c_str(), Figure(run.slowestMs, "%.1f").c_str(), run.idle.rss, run.idle.anon,
      run.before.rss, run.before.anon, Figure(run.peak, "%.1f").c_str(),
      static_cast<long long>(kQuietAfterPaging.count()), run.afterPaging.rss, run.afterPaging.anon,
      static_cast<long long>(kAfterLink.count()), run.afterLink.rss, run.afterLink.anon, run.letGoS,
      Figure(run.anchorPeak, "%.1f").c_str());
  std::fflush(stdout);
}

void PrintSummary(const fs::path& program, int items, const std::vector<Run>& runs) {
  std::map<std::string, std::vector<double>> figures;
  for (const Run& run : runs) {
    const std::pair<const char*, double> values[] = {
        {"handle", run.handleMs},       {"count", run.countMs},       {"first", run.firstMs},
        {"start", run.startMs},         {"middle", run.middleMs},     {"end", run.endMs},
        {"whole", run.wholeS},          {"page", run.pageMs},         {"slowest", run.slowestMs},
        {"idle", run.idle.rss},         {"before", run.before.rss},   {"peak", run.peak},
        {"quiet", run.afterPaging.rss}, {"after", run.afterLink.rss}, {"afterAnon", run.afterLink.anon},
        {"stored", run.storedS},        {"letGo", run.letGoS},
    };
    // A page that a small folder does not have stays out.
    for (const auto& [name, value] : values) {
      if (value >= 0) figures[name].push_back(value);
    }
    figures["answer"].push_back(run.AnswerMs());
    if (run.wholeS < 0) figures["cut"].push_back(static_cast<double>(run.pagesPaged));
    figures["job"].push_back(run.peak - run.before.rss);
    figures["kept"].push_back(run.afterLink.rss - run.before.rss);
  }
  const auto spread = [&](const char* name, const char* format = "%.1f") { return Spread(figures[name], format); };
  std::printf(
      "%s, %d items (stored %s s after the console linked):\n"
      "  ms: handle %s, count %s, first page %s (with the count %s), at the start %s, in the middle %s, the last %s\n"
      "  the whole folder 50 at a time: %s s, %s ms a page (slowest %s ms)%s\n"
      "  MB: at rest before the console %s, before paging %s, peak while paging %s (the paging's share: %s), "
      "%lld s after the last page %s, %lld s after the link ended %s (anonymous %s; less before paging: %s; "
      "let go after %s s)\n",
      program.c_str(), items, spread("stored", "%.0f").c_str(), spread("handle").c_str(),
      runs.front().countRefused ? CountText(runs.front()).c_str() : spread("count").c_str(), spread("first").c_str(),
      spread("answer").c_str(), spread("start").c_str(), spread("middle").c_str(), spread("end").c_str(),
      spread("whole", "%.2f").c_str(), spread("page", "%.2f").c_str(), spread("slowest").c_str(),
      figures["cut"].empty() ? ""
                             : (" cut in " + std::to_string(figures["cut"].size()) + " run(s), after " +
                                Spread(figures["cut"], "%.0f") + " pages; a page's figures are those paged")
                                   .c_str(),
      spread("idle").c_str(), spread("before").c_str(), spread("peak").c_str(), spread("job").c_str(),
      static_cast<long long>(kQuietAfterPaging.count()), spread("quiet").c_str(),
      static_cast<long long>(kAfterLink.count()), spread("after").c_str(), spread("afterAnon").c_str(),
      spread("kept").c_str(), spread("letGo", "%.2f").c_str());
}

int Usage() {
  std::fprintf(stderr,
               "usage: e2e_browse_bench [--kind songs|photos|videos|search|account] [--items N,N,...] [--runs N]\n"
               "                        [--whole-for S] [program folder[:most items]...]\n"
               "  A console pages one folder of N items (--items, 2000,20000,200000) 50 at a time; each program\n"
               "  folder (default: this build's bin/) is measured in turn, --runs (3) times; a folder ending in :N\n"
               "  is measured only up to N items (the build before: /work/base-bin:200000); the whole folder is\n"
               "  paged for at most --whole-for (900) s (the build before lists all of an account folder for\n"
               "  each page).\n"
               "  Pin it and keep other benches off:\n"
               "    taskset -c 2,3 flock /tmp/qln-bench.lock e2e_browse_bench --kind songs /work/base-bin:200000 "
               "build/bin\n");
  return 2;
}

struct Program {
  fs::path folder;
  long mostItems = 0;  // 0: any
};

}  // namespace

int main(int argc, char** argv) {
  const KindInfo* kind = &kKinds[0];
  std::vector<int> sizes{2000, 20000, 200000};
  int runs = 3;
  std::chrono::seconds wholeLimit(900);
  std::vector<Program> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--kind" && i + 1 < argc) {
      const std::string name = argv[++i];
      kind = nullptr;
      for (const KindInfo& known : kKinds) {
        if (name == known.name) kind = &known;
      }
      if (!kind) return Usage();
    } else if (argument == "--items" && i + 1 < argc) {
      sizes.clear();
      std::istringstream list(argv[++i]);
      for (std::string size; std::getline(list, size, ',');) {
        const int n = std::atoi(size.c_str());
        if (n < 1) return Usage();
        sizes.push_back(n);
      }
    } else if (argument == "--whole-for" && i + 1 < argc) {
      wholeLimit = std::chrono::seconds(std::atoi(argv[++i]));
      if (wholeLimit.count() < 1) return Usage();
    } else if (argument == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (runs < 1) return Usage();
    } else if (argument.empty() || argument[0] == '-') {
      return Usage();
    } else {
      Program program{argument, 0};
      const std::size_t colon = argument.rfind(':');
      if (colon != std::string::npos && colon + 1 < argument.size() &&
          argument.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        program = {argument.substr(0, colon), std::atol(argument.c_str() + colon + 1)};
      }
      if (!fs::exists(program.folder / "QLN")) {
        std::fprintf(stderr, "e2e_browse_bench: no QLN in %s\n", program.folder.c_str());
        return Usage();
      }
      programs.push_back(program);
    }
  }
  if (programs.empty()) programs.push_back({QLN_BIN_DIR, 0});
  if (!EnterBenchNetwork("e2e_browse_bench")) return 1;
  std::printf("kind %s: %s; pages of %u; %d run(s); times from the console's event to the PC's report\n", kind->name,
              kind->what, kPage, runs);
  std::map<std::pair<int, std::size_t>, std::vector<Run>> results;
  std::map<int, std::vector<double>> anchors;
  for (int round = 1; round <= runs; ++round) {
    for (const int items : sizes) {
      bool anchored = false;
      for (std::size_t p = 0; p < programs.size(); ++p) {
        if (programs[p].mostItems > 0 && items > programs[p].mostItems) continue;
        const Run run = MeasureOnce(*kind, wholeLimit, programs[p].folder, items, !anchored);
        if (!run.ok) return 1;
        if (!anchored && run.anchorPeak >= 0) anchors[items].push_back(run.anchorPeak);
        anchored = true;
        results[{items, p}].push_back(run);
        PrintRun(round, programs[p].folder, items, run);
      }
    }
  }
  std::printf("\nkind %s; median (lowest-highest) over %d run(s):\n", kind->name, runs);
  for (const int items : sizes) {
    std::printf("%d items: MiniDLNA's peak on the same folder %s MB\n", items, Spread(anchors[items]).c_str());
    for (std::size_t p = 0; p < programs.size(); ++p) {
      if (results.count({items, p})) PrintSummary(programs[p].folder, items, results[{items, p}]);
    }
  }
  return 0;
}
