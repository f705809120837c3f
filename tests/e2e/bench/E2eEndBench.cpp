// How long the built QLN takes to end (SIGTERM) while a console's handshake never comes:
//   e2e_end_bench [rounds] [program folder]
// QLN (from the build's bin/ folder, or the one given) runs without a display, a console registered
// and the network service on. Each round starts it twice: once it is ended at rest (the anchor),
// once while a peer that asked in the registered console's name accepts both of the PC's
// connections and never answers the handshake. Printed: each round's two times from SIGTERM to the
// program's exit, then their ranges over the rounds (10 ms resolution).

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "E2eProgramBench.h"
#include "E2eWorld.h"
#include "HostilePeer.h"

namespace {

using namespace e2e;

constexpr int kWait = 120000;

// Starts QLN and waits until it answers a search; false (said on standard error) when it did not.
bool StartQln(const fs::path& programFolder, const fs::path& errors, const qlnsim::ConsoleIdentity& console,
              std::unique_ptr<QlnProgram>* program) {
  *program = std::make_unique<QlnProgram>(programFolder, errors);
  QlnProgram& running = **program;
  if (running.WaitAnswering(console, kWait)) {
    return true;
  }
  std::fprintf(stderr, "e2e_end_bench: QLN did not come up: %s\n", ReadText(errors).c_str());
  return false;
}

std::string RangeText(const std::vector<double>& values) {
  if (values.empty()) return "-";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.0f..%.0f ms", *low, *high);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 50) : 5;
  const fs::path programFolder = argc > 2 ? fs::path(argv[2]) : fs::path(QLN_BIN_DIR);
  if (!EnterBenchNetwork("e2e_end_bench")) return 1;
  Folders folders("endbench");
  Library library;
  const qlnsim::ConsoleIdentity console = ConsoleNamed(1);
  const std::string prepared = PrepareProgramWorld(folders, console, 4, 1 << 16, &library);
  if (!prepared.empty()) {
    std::fprintf(stderr, "e2e_end_bench: %s\n", prepared.c_str());
    return 1;
  }
  const fs::path errors = folders.top / "stderr.txt";
  std::printf("QLN %s; SIGTERM at rest (anchor) and during a console's handshake that never comes\n",
              (programFolder / "QLN").c_str());
  std::vector<double> atRest, duringHandshake;
  for (int round = 1; round <= rounds; ++round) {
    std::unique_ptr<QlnProgram> program;
    if (!StartQln(programFolder, errors, console, &program)) return 1;
    const double rest = program->End();

    if (!StartQln(programFolder, errors, console, &program)) return 1;
    devicelinktest::HostilePeer peer(devicelinktest::HostilePeer::Mode::Hold, "127.0.5.7");
    qlnsim::RequestClient asking;
    if (!peer.Listening() || !asking.Connect(kWirelessPort, "127.0.5.7") ||
        asking.Request(qlnsim::WriteConnect(console, peer.Port()), 10000).status != 210 ||
        !asking.Send(qlnsim::WriteStandby()) || !peer.WaitUnderWay(kWait)) {
      std::fprintf(stderr, "e2e_end_bench: the console's connect did not reach its handshake\n");
      return 1;
    }
    const double held = program->End();
    std::printf("round %d: %.0f ms at rest, %.0f ms during the handshake\n", round, rest, held);
    std::fflush(stdout);
    if (rest >= 0) atRest.push_back(rest);
    if (held >= 0) duringHandshake.push_back(held);
  }
  std::printf("over %d rounds: during the handshake %s (anchor, at rest: %s)\n", rounds,
              RangeText(duringHandshake).c_str(), RangeText(atRest).c_str());
  return 0;
}
