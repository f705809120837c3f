// What a linked console's id in other letter cases does to the built QLN under a desktop session's
// limit of open files:
//   e2e_spellings_bench [spellings] [idle connections] [rounds] [file limit] [peer addresses]
//                       [program folder]
// QLN (from the build's bin/ folder, or the one given) runs without a display, its open-file limits
// (soft and hard: QLN raises its soft limit to the hard one) set to `file limit` (1024). Console A links over the
// network; console B, registered as well, is not linked. Each round a peer sends CONNECT and STANDBY with A's id in
// `spellings` (300) letter cases not sent before, each from the next of `peer addresses` (300) loopback addresses of
// its own, then `idle connections` (16) connections from addresses of their own say nothing while A and B each send a
// CONNECT (answered within 10 s or not), and close. Beside each round's figures, their anchors from the same run before
// the first round: QLN's descriptors (after the peer, with the idle connections, once they closed, against those it had
// with A linked), its CPU while the idle connections are held (against a window at rest) and A's and B's answers. Over
// the rounds: the range.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eProgramBench.h"
#include "E2eWorld.h"
#include "XpTextConv.h"

extern char** environ;

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kWait = 120000;
constexpr int kAnswerWaitMs = 10000;
// A peer whose CONNECTs go unanswered this many times in a row has the rest of its round skipped.
constexpr int kUnansweredInARow = 5;

// The time for the hand-ons of a round's STANDBYs and for sessions to end on their peers' close.
constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kCpuWindow = std::chrono::seconds(3);

// Resident memory of the process, in MiB.
double ResidentMiB(pid_t pid) {
  std::istringstream lines(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.substr(6).c_str(), nullptr) / 1024.0;
  }
  return 0;
}

// utime + stime of the process, in clock ticks.
std::uint64_t CpuTicks(pid_t pid) { return CpuTicksOf(ReadText("/proc/" + std::to_string(pid) + "/stat")); }

// Percent of one core the process used over the next window.
double CpuPercent(pid_t pid) {
  const std::uint64_t before = CpuTicks(pid);
  const auto started = Clock::now();
  std::this_thread::sleep_for(kCpuWindow);
  const std::uint64_t after = CpuTicks(pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double ticks = static_cast<double>(after - std::min(before, after));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds * 100.0;
}

// A console's CONNECT from `from`: its status (0: unanswered) and how long the answer took.
struct Answer {
  int status = 0;
  double ms = 0;
};
Answer Connect(const qlnsim::ConsoleIdentity& console, const std::string& from, int timeoutMs) {
  Answer answer;
  const auto started = Clock::now();
  qlnsim::RequestClient client;
  if (client.Connect(kWirelessPort, from)) {
    answer.status = client.Request(qlnsim::WriteConnect(console, 15740), timeoutMs).status;
  }
  answer.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  return answer;
}

std::string Said(const Answer& answer) {
  char text[48];
  if (answer.status == 0) {
    std::snprintf(text, sizeof text, "unanswered after %.0f ms", answer.ms);
  } else {
    std::snprintf(text, sizeof text, "%d in %.1f ms", answer.status, answer.ms);
  }
  return text;
}

struct Range {
  std::vector<double> values;
  std::string Text(const char* format) const {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, format, *low, *high);
    return text;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int spellings = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 1000) : 300;
  const int idle = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, 200) : 16;
  const int rounds = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 4095 / spellings) : 3;
  const rlim_t fileLimit = argc > 4 ? static_cast<rlim_t>(std::max(64, std::atoi(argv[4]))) : 1024;
  const int peers = argc > 5 ? std::clamp(std::atoi(argv[5]), 1, 60000) : 300;
  const fs::path programFolder = argc > 6 ? fs::path(argv[6]) : fs::path(QLN_BIN_DIR);
  if (!EnterBenchNetwork("e2e_spellings_bench")) return 1;
  Folders folders("spellings");
  Library library;
  // Twelve letters: 4,096 spellings of each id.
  const qlnsim::ConsoleIdentity linked = ConsoleWithId("0123456789abcdef0123456789abcdef", "Player-1", "0a1b2c3d4e51");
  const qlnsim::ConsoleIdentity other = ConsoleWithId("fedcba9876543210fedcba9876543210", "Player-2", "0a1b2c3d4e52");
  std::string prepared = PrepareProgramWorld(folders, linked, 20, 1 << 20, &library);
  if (prepared.empty()) prepared = RegisterConsole(other);
  if (!prepared.empty()) {
    std::fprintf(stderr, "e2e_spellings_bench: %s\n", prepared.c_str());
    return 1;
  }
  const fs::path errors = folders.top / "stderr.txt";
  QlnProgram program(programFolder, errors, fileLimit);
  if (!program.WaitAnswering(linked, kWait)) {
    std::fprintf(stderr, "e2e_spellings_bench: QLN did not come up: %s\n", ReadText(errors).c_str());
    return 1;
  }
  qlnsim::WirelessConsole console(linked, ResponderOptions());
  ConsoleSide side(console.Responder());
  if (console.Connect(kWirelessPort) != 210 || !console.Standby() || !console.Responder().WaitConnected(kWait) ||
      !side.WaitHostConnected(kWait) || !WaitRegistered(folders, library.song, kWait)) {
    std::fprintf(stderr, "e2e_spellings_bench: console A did not link\n");
    return 1;
  }
  std::this_thread::sleep_for(kSettle);
  const pid_t pid = program.Pid();
  const std::size_t startDescriptors = OpenDescriptors(pid);
  const double startMiB = ResidentMiB(pid);
  const double restCpu = CpuPercent(pid);
  const Answer restA = Connect(linked, "127.0.0.1", kAnswerWaitMs);
  const Answer restB = Connect(other, "127.0.0.2", kAnswerWaitMs);
  std::printf(
      "QLN %s, open-file limit %llu; %d spellings of A's id from %d peer addresses and %d idle connections a "
      "round\n",
      (programFolder / "QLN").c_str(), static_cast<unsigned long long>(fileLimit), spellings, peers, idle);
  std::printf(
      "anchor, A linked, before any peer: %zu descriptors, %.1f MiB resident, CPU %.1f %% of a core; A's CONNECT "
      "%s, B's %s\n",
      startDescriptors, startMiB, restCpu, Said(restA).c_str(), Said(restB).c_str());

  Range afterPeer, withIdle, afterIdle, resident, cpu, answerA, answerB;
  int answeredBoth = 0;
  std::uint32_t next = 1;  // the linked console's own spelling is 0
  for (int round = 1; round <= rounds; ++round) {
    int answered = 0;
    int unansweredInARow = 0;
    int sent = 0;
    for (; sent < spellings && unansweredInARow < kUnansweredInARow; ++sent) {
      qlnsim::ConsoleIdentity spelled = linked;
      spelled.deviceId = Spelling(linked.deviceId, next++);
      qlnsim::RequestClient peer;
      const int from = static_cast<int>(next % static_cast<std::uint32_t>(peers));
      const bool connected =
          peer.Connect(kWirelessPort, "127.1." + std::to_string(from / 250) + "." + std::to_string(1 + from % 250));
      const int status = connected ? peer.Request(qlnsim::WriteConnect(spelled, 15740), 2000).status : 0;
      if (status) {
        peer.Send(qlnsim::WriteStandby());
        ++answered;
        unansweredInARow = 0;
      } else {
        ++unansweredInARow;
      }
    }
    std::this_thread::sleep_for(kSettle);
    const std::size_t peerDescriptors = OpenDescriptors(pid);
    std::vector<std::unique_ptr<qlnsim::RequestClient>> quiet;
    for (int i = 0; i < idle; ++i) {
      quiet.push_back(std::make_unique<qlnsim::RequestClient>());
      quiet.back()->Connect(kWirelessPort, "127.0.7." + std::to_string(1 + i));
    }
    std::this_thread::sleep_for(kSettle);
    const std::size_t idleDescriptors = OpenDescriptors(pid);
    const double idleCpu = CpuPercent(pid);
    const Answer a = Connect(linked, "127.0.0.1", kAnswerWaitMs);
    const Answer b = Connect(other, "127.0.0.2", kAnswerWaitMs);
    quiet.clear();
    std::this_thread::sleep_for(kSettle);
    const std::size_t endDescriptors = OpenDescriptors(pid);
    const double endMiB = ResidentMiB(pid);
    std::printf(
        "round %d: peer's CONNECTs answered %d of %d sent; descriptors %zu after the peer, %zu with the idle "
        "connections, %zu once they closed; %.1f MiB resident; CPU %.1f %% with them held; A's CONNECT %s, B's %s\n",
        round, answered, sent, peerDescriptors, idleDescriptors, endDescriptors, endMiB, idleCpu, Said(a).c_str(),
        Said(b).c_str());
    std::fflush(stdout);
    afterPeer.values.push_back(static_cast<double>(peerDescriptors));
    withIdle.values.push_back(static_cast<double>(idleDescriptors));
    afterIdle.values.push_back(static_cast<double>(endDescriptors));
    resident.values.push_back(endMiB);
    cpu.values.push_back(idleCpu);
    if (a.status) answerA.values.push_back(a.ms);
    if (b.status) answerB.values.push_back(b.ms);
    answeredBoth += a.status != 0 && b.status != 0;
    if (!program.Running()) break;
  }
  std::printf(
      "over %d rounds: descriptors %s after the peer, %s with the idle connections, %s once they closed "
      "(anchor %zu); %s MiB resident (anchor %.1f); CPU %s %% with them held (anchor %.1f); both consoles "
      "answered in %d of %d rounds, A in %s ms (anchor %.1f), B in %s ms (anchor %.1f)\n",
      rounds, afterPeer.Text("%.0f..%.0f").c_str(), withIdle.Text("%.0f..%.0f").c_str(),
      afterIdle.Text("%.0f..%.0f").c_str(), startDescriptors, resident.Text("%.1f..%.1f").c_str(), startMiB,
      cpu.Text("%.1f..%.1f").c_str(), restCpu, answeredBoth, rounds, answerA.Text("%.1f..%.1f").c_str(), restA.ms,
      answerB.Text("%.1f..%.1f").c_str(), restB.ms);
  return 0;
}
