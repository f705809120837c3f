// How often the built QLN wakes up at rest:
//   e2e_idle_bench [seconds] [windows] [program folder]
// QLN (from the build's bin/ folder, or the one given) runs on a small generated library with
// logind on a private system bus, first without a display, then (when Xvfb is there) under a
// private X server and session bus without a notification area. Once it serves (with a console:
// once its scan is done) it is left to settle, and every thread's context switches (voluntary and
// involuntary: each one is a wake-up) and CPU time are read from /proc over `seconds` (60) cut into
// `windows` (6) equal windows; first with no console, then with the registered console connected
// and idle (it probes its event channel every 2 s, as a console does). The anchor is the private
// session bus's daemon, idle beside it in the same windows. Figures are per second: the mean over
// all windows and the range of the windows.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eWorld.h"
#include "FakeLogind.h"
#include "FakeNotificationServer.h"
#include "PrivateDisplay.h"

extern char** environ;

namespace {

using namespace e2e;

constexpr int kWait = 120000;
// Long enough for the start-up scan's follow-ups (the task worker's idle report after 3 s, the
// folder watch's 3 s debounce, the sessions' first probes) to be over; under a desktop also the
// icon's ten add attempts (5.5 s each) that find no notification area.
constexpr int kSettleSeconds = 15;
constexpr int kDesktopSettleSeconds = 60;

// One thread's counters at a moment.
struct ThreadSample {
  std::string name;
  std::uint64_t switches = 0;  // voluntary + involuntary
  std::uint64_t cpuTicks = 0;  // user + system, in clock ticks
};

std::uint64_t SwitchesOf(const std::string& status) {
  std::uint64_t switches = 0;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      switches += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
  }
  return switches;
}

// Every thread of a process by its id, and the process's own CPU ticks (ended threads included).
struct ProcessSample {
  std::map<pid_t, ThreadSample> threads;
  std::uint64_t cpuTicks = 0;
  std::chrono::steady_clock::time_point at;
};

ProcessSample Sample(pid_t pid) {
  ProcessSample sample;
  sample.at = std::chrono::steady_clock::now();
  const fs::path process = "/proc/" + std::to_string(pid);
  sample.cpuTicks = CpuTicksOf(ReadText(process / "stat"));
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(process / "task", error)) {
    ThreadSample thread;
    thread.name = ReadText(entry.path() / "comm");
    while (!thread.name.empty() && thread.name.back() == '\n') thread.name.pop_back();
    thread.switches = SwitchesOf(ReadText(entry.path() / "status"));
    thread.cpuTicks = CpuTicksOf(ReadText(entry.path() / "stat"));
    const pid_t tid = std::atoi(entry.path().filename().c_str());
    if (tid == pid) thread.name += " (main)";
    sample.threads[tid] = thread;
  }
  return sample;
}

// Wake-ups per second between two samples: the whole process and per thread name. A thread that
// began in between counts from zero; one that ended in between is not counted.
struct Rates {
  double process = 0;
  double cpuPercent = 0;
  std::map<std::string, double> byName;
};

Rates Between(const ProcessSample& before, const ProcessSample& after) {
  Rates rates;
  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  if (seconds <= 0) return rates;
  for (const auto& [tid, thread] : after.threads) {
    const auto earlier = before.threads.find(tid);
    const std::uint64_t start = earlier == before.threads.end() ? 0 : earlier->second.switches;
    const double rate = static_cast<double>(thread.switches - std::min(start, thread.switches)) / seconds;
    rates.process += rate;
    rates.byName[thread.name] += rate;
  }
  const double ticks = static_cast<double>(after.cpuTicks - std::min(before.cpuTicks, after.cpuTicks));
  rates.cpuPercent = ticks / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds * 100.0;
  return rates;
}

// The live children of `parent` with that program name.
std::vector<pid_t> ProcessesNamed(const std::string& name, pid_t parent) {
  std::vector<pid_t> found;
  for (const ChildProcess& child : ChildProcesses(parent)) {
    if (child.name == name && child.state != 'Z') found.push_back(child.pid);
  }
  return found;
}

struct Spread {
  std::vector<double> values;
  void Add(double value) { values.push_back(value); }
  double Mean() const {
    double sum = 0;
    for (double value : values) sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
  }
  std::string Text(const char* format) const {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, format, Mean(), *low, *high);
    return text;
  }
};

// Samples QLN, its watcher and the anchor over `windows` windows of `seconds / windows` each and
// prints the figures under `title`.
void Measure(const std::string& title, pid_t program, pid_t anchor, int seconds, int windows) {
  const pid_t watcher = [&] {
    const std::vector<pid_t> found = ProcessesNamed("QLNWatcher", program);
    return found.empty() ? pid_t(-1) : found[0];
  }();
  Spread total, cpu, watcherTotal, anchorTotal;
  std::map<std::string, Spread> byName;
  ProcessSample first = Sample(program);
  ProcessSample previous = first;
  ProcessSample watcherPrevious = watcher > 0 ? Sample(watcher) : ProcessSample();
  ProcessSample anchorPrevious = anchor > 0 ? Sample(anchor) : ProcessSample();
  const auto window = std::chrono::milliseconds(seconds * 1000 / windows);
  for (int index = 0; index < windows; ++index) {
    std::this_thread::sleep_for(window);
    const ProcessSample now = Sample(program);
    const Rates rates = Between(previous, now);
    total.Add(rates.process);
    cpu.Add(rates.cpuPercent);
    for (const auto& [name, rate] : rates.byName) byName[name].Add(rate);
    previous = now;
    if (watcher > 0) {
      const ProcessSample watcherNow = Sample(watcher);
      watcherTotal.Add(Between(watcherPrevious, watcherNow).process);
      watcherPrevious = watcherNow;
    }
    if (anchor > 0) {
      const ProcessSample anchorNow = Sample(anchor);
      anchorTotal.Add(Between(anchorPrevious, anchorNow).process);
      anchorPrevious = anchorNow;
    }
  }
  std::printf("%s: %d s in %d windows\n", title.c_str(), seconds, windows);
  std::printf("  QLN           %s wake-ups/s, CPU %s %% of a core\n", total.Text("%6.2f (%.2f..%.2f)").c_str(),
              cpu.Text("%.3f (%.3f..%.3f)").c_str());
  std::printf("  QLNWatcher    %s wake-ups/s\n", watcherTotal.Text("%6.2f (%.2f..%.2f)").c_str());
  std::printf("  anchor: idle dbus-daemon %s wake-ups/s\n", anchorTotal.Text("%6.2f (%.2f..%.2f)").c_str());
  std::printf("  QLN's threads by name (wake-ups/s):\n");
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [name, spread] : byName) order.emplace_back(-spread.Mean(), name);
  std::sort(order.begin(), order.end());
  std::map<std::string, int> counts;
  for (const auto& [tid, thread] : previous.threads) ++counts[thread.name];
  for (const auto& [negative, name] : order) {
    std::printf("    %-22s x%-2d %s\n", name.c_str(), counts[name], byName[name].Text("%6.2f (%.2f..%.2f)").c_str());
  }
  std::fflush(stdout);
}

// One run of QLN in `folders`: no console, then the registered console connected and idle.
// False when the program did not come up or the console could not connect.
bool RunCases(const std::string& how, const fs::path& programFolder, int settleSeconds, const Folders& folders,
              const Library& library, const qlnsim::ConsoleIdentity& identity, pid_t anchor, int seconds, int windows) {
  const fs::path errors = folders.top / ("stderr-" + how + ".txt");
  QlnProgram program(programFolder, errors);
  if (!program.WaitAnswering(identity, kWait)) {
    std::fprintf(stderr, "e2e_idle_bench: QLN (%s) did not come up: %s\n", how.c_str(), ReadText(errors).c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
  Measure("QLN " + how + ", no console", program.Pid(), anchor, seconds, windows);

  qlnsim::WirelessConsole console(identity, ResponderOptions());
  ConsoleSide side(console.Responder());
  if (console.Connect(kWirelessPort) != 210 || !console.Standby() || !console.Responder().WaitConnected(kWait) ||
      !side.WaitHostConnected(kWait)) {
    std::fprintf(stderr, "e2e_idle_bench: the console did not connect (%s)\n", how.c_str());
    return false;
  }
  // The database opens with the first connection, and its scan runs then.
  if (!WaitRegistered(folders, library.song, kWait)) {
    std::fprintf(stderr, "e2e_idle_bench: the scan did not reach %s\n", library.song.c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  Measure("QLN " + how + ", console connected and idle", program.Pid(), anchor, seconds, windows);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int windows = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, seconds) : 6;
  const fs::path programFolder = argc > 3 ? fs::path(argv[3]) : fs::path(QLN_BIN_DIR);
  if (!EnterBenchNetwork("e2e_idle_bench")) return 1;
  Folders folders("idle");
  Library library;
  const std::string made = MakeLibrary(folders, 20, 1 << 20, &library);
  const qlnsim::ConsoleIdentity identity = ConsoleNamed(7);
  const std::string prepared = made.empty() ? PrepareHeadlessRun(folders, identity) : made;
  if (!prepared.empty()) {
    std::fprintf(stderr, "e2e_idle_bench: %s\n", prepared.c_str());
    return 1;
  }
  // logind, whose session watcher and inhibitors the program uses, on a system bus of our own.
  logind_fake::PrivateBus systemBus;
  logind_fake::FakeLogind logind(systemBus.Address());
  if (!logind.Ready()) {
    std::fprintf(stderr, "e2e_idle_bench: no private system bus with logind\n");
    return 1;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.Address().c_str(), 1);
  setenv("XDG_SESSION_ID", "7", 1);
  // The anchor, and the desktop's bus; the program without a display is not given it.
  PrivateSessionBus bus;
  const pid_t anchor = [&] {
    const std::vector<pid_t> found = ProcessesNamed("dbus-daemon", getpid());
    return found.empty() ? pid_t(-1) : found[0];
  }();
  const std::string headlessBus = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!RunCases("without a display", programFolder, kSettleSeconds, folders, library, identity, anchor, seconds,
                windows))
    return 1;

  PrivateDisplay display;
  if (!display.running() || !bus.running()) {
    std::printf("QLN under Xvfb: skipped (Xvfb or dbus-daemon did not start)\n");
    return 0;
  }
  setenv("DISPLAY", display.display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const bool ran = RunCases("under Xvfb with a session bus", programFolder, kDesktopSettleSeconds, folders, library,
                            identity, anchor, seconds, windows);
  setenv("DBUS_SESSION_BUS_ADDRESS", headlessBus.c_str(), 1);
  unsetenv("DISPLAY");
  return ran ? 0 : 1;
}
