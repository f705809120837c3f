// The network service switched off while a paired console connects, in-process:
//   e2e_switchoff_bench [rounds] [runs]
// The real core (a fresh one per run) and one registered console. Each round, twice, interleaved:
// the anchor switches the service off and on with no connect under way; ours sends the console's
// CONNECT and STANDBY and switches off 0-20 ms after the STANDBY (1 ms more each round). The off
// phase begins once the request server is gone; 300 ms into it the program is looked at (a network
// console linked, listed, or the state machine connecting or serving one) and the operations the
// PC sent the console since it began are counted. Once the connect has ended the service is
// switched on, and the wait the request server puts on the console's next CONNECT is read; then the
// console sends CONNECTs until one is answered (a try every 20 ms). Printed per run: the rounds
// whose connect counted as the console's failure (a wait put on it) with the longest wait, the
// longest time CONNECTs were answered 503, and the rounds linked in the off phase; ours beside the
// anchor's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "E2eWorld.h"
#include "WnRequestListener.h"
#include "ZovApplication.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kWait = 60000;
constexpr auto kLook = std::chrono::milliseconds(300);
constexpr auto kTryPace = std::chrono::milliseconds(20);

struct Figures {
  int rounds = 0;
  int counted = 0;         // rounds whose connect put a wait on the console
  long longestWaitMs = 0;  // the longest such wait
  long longest503Ms = 0;   // the longest time from the switch-on to an answered CONNECT
  int linkedOff = 0;       // rounds linked, listed or connecting 300 ms into the off phase
  int talkedOff = 0;       // rounds in whose off phase the PC sent the console operations
  int unanswered = 0;      // rounds whose console was not answered within the limit
};

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One round; false when the world went wrong (said on standard error).
bool Round(Core& core, qlnsim::WirelessConsole& console, bool connect, int delayMs, Figures* figures) {
  ++figures->rounds;
  if (connect) {
    const int status = console.Connect(kWirelessPort);
    if (status != 200 && status != 210) {
      std::fprintf(stderr, "e2e_switchoff_bench: CONNECT answered %d before the switch-off\n", status);
      return false;
    }
    console.Standby();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  core.SwitchWireless(false);
  if (!WaitFor(RequestServerGone, kWait)) {
    std::fprintf(stderr, "e2e_switchoff_bench: the request server did not stop\n");
    return false;
  }
  const Clock::time_point off = Clock::now();
  const std::size_t operations = console.Responder().Operations().size();
  std::this_thread::sleep_until(off + kLook);
  if (core.NetworkConsoleLinked()) ++figures->linkedOff;
  // The connect has ended, whichever way.
  if (!WaitFor([&] { return core.Application().IsReadyForConnection() && !core.NetworkConsoleLinked(); }, kWait)) {
    std::fprintf(stderr, "e2e_switchoff_bench: still linked or connecting in the off phase (%s)\n",
                 core.StateName().c_str());
    return false;
  }
  const std::vector<qlnsim::Operation> talked = console.Responder().Operations();
  if (talked.size() > operations) {
    ++figures->talkedOff;
    // An operation the PC sent just before the commit may be read by the console just after it.
    std::fprintf(stderr, "e2e_switchoff_bench: operations read by the console in the off phase:");
    for (std::size_t i = operations; i < talked.size(); ++i) std::fprintf(stderr, " 0x%04X", talked[i].code);
    std::fprintf(stderr, "\n");
  }
  console.Client().Close();

  core.SwitchWireless(true);
  if (!WaitFor([] { return !RequestServerGone(); }, kWait)) {
    std::fprintf(stderr, "e2e_switchoff_bench: the request server did not start\n");
    return false;
  }
  const Clock::time_point on = Clock::now();
  WnRequestListener* listener = core.Application().GetWirelessCopy().GetRequestListener();
  const long wait = static_cast<long>(listener->ConnectRetryWait("127.0.0.1", console.Identity().deviceId).count());
  if (wait > 0) {
    ++figures->counted;
    figures->longestWaitMs = std::max(figures->longestWaitMs, wait);
  }
  bool answered = false;
  while (Clock::now() - on < std::chrono::milliseconds(kWait)) {
    const int status = console.Connect(kWirelessPort);
    console.Client().Close();
    if (status == 200 || status == 210) {
      answered = true;
      break;
    }
    std::this_thread::sleep_for(kTryPace);
  }
  if (!answered) ++figures->unanswered;
  figures->longest503Ms = std::max(figures->longest503Ms, Ms(Clock::now() - on));
  // The answered CONNECT's session, closed without a STANDBY, ends on the PC's side.
  if (!WaitFor([&] { return core.Application().IsReadyForConnection(); }, kWait)) {
    std::fprintf(stderr, "e2e_switchoff_bench: not ready after the round (%s)\n", core.StateName().c_str());
    return false;
  }
  return true;
}

void Print(const char* name, const Figures& f) {
  std::printf(
      "  %-7s %2d of %2d rounds counted (longest wait %ld ms), longest 503 time %ld ms, linked 300 ms into "
      "the off phase %d, PC talked in the off phase %d, unanswered %d\n",
      name, f.counted, f.rounds, f.longestWaitMs, f.longest503Ms, f.linkedOff, f.talkedOff, f.unanswered);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 1000) : 30;
  const int runs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 50) : 1;
  if (!EnterBenchNetwork("e2e_switchoff_bench")) return 1;
  Folders folders("switchoffbench");
  Library library;
  const qlnsim::ConsoleIdentity identity = ConsoleNamed(1);
  std::string prepared = MakeLibrary(folders, 4, 1 << 16, &library);
  if (prepared.empty()) prepared = RegisterConsole(identity);
  if (!prepared.empty()) {
    std::fprintf(stderr, "e2e_switchoff_bench: %s\n", prepared.c_str());
    return 1;
  }
  std::printf(
      "switch-off 0-20 ms after a paired console's STANDBY (ours) and with no connect under way (anchor), "
      "%d rounds a run\n",
      rounds);
  for (int run = 1; run <= runs; ++run) {
    Core core;
    if (!core.WaitReady(kWait)) {
      std::fprintf(stderr, "e2e_switchoff_bench: the core did not come up (%s)\n", core.StateName().c_str());
      return 1;
    }
    qlnsim::WirelessConsole console(identity, ResponderOptions());
    ConsoleSide side(console.Responder());
    Figures ours, anchor;
    for (int round = 0; round < rounds; ++round) {
      if (!Round(core, console, false, 0, &anchor) || !Round(core, console, true, round % 21, &ours)) return 1;
    }
    std::printf("run %d\n", run);
    Print("ours", ours);
    Print("anchor", anchor);
    std::fflush(stdout);
  }
  return 0;
}
