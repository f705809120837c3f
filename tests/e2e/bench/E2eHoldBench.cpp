// What peers that repeat paired consoles' CONNECTs leave to a console that links, against the built QLN:
//   e2e_hold_bench [rounds] [peers] [ids] [runs] [same|new] [program folder]
// QLN (from the build's bin/ folder, or the one given) runs without a display. Consoles A and B1..B2
// are paired, none linked. `peers` (16) loopback addresses hold a request session each and send
// CONNECT in the name of one of `ids` (2) of the Bs, a new letter case each time, never a STANDBY,
// again every 4.5 s, so that the wait for a STANDBY never runs out; a peer cut by the PC connects
// again at once, from its address or (`new`) from one never used. Each run: A links in `rounds` (5)
// rounds of up to three tries (CONNECT, STANDBY, the PC's MTP/IP link up to its "connected" host
// status), then 8 raw CONNECTs of A's are sent 1, 10 and 50 ms after their connection is made;
// first without the peers (the anchor), then with them. Per run: the rounds linked at the first try,
// the tries, the raw CONNECTs answered, and the peers' CONNECTs answered a second; over the `runs`
// (3): the range.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "E2eWorld.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kWait = 120000;
constexpr auto kRepeat = std::chrono::milliseconds(4500);
// Each try's CONNECT answer and link.
constexpr int kTryWaitMs = 10000;
constexpr int kTries = 3;
// After a console's request session and link closed, for the PC to see it.
constexpr auto kSettle = std::chrono::seconds(2);
constexpr int kProbes = 8;
constexpr int kProbeDelaysMs[] = {1, 10, 50};

// The peers, one thread each.
class Peers {
 public:
  Peers(int count, std::vector<qlnsim::ConsoleIdentity> claimed, bool moving)
      : claimed_(std::move(claimed)), moving_(moving) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Run(i); });
  }
  ~Peers() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;
  std::size_t Answered() const { return answered_.load(); }
  std::size_t Connections() const { return connections_.load(); }
  // CONNECTs answered with a failure (busy while another console is linked, ...).
  std::size_t Refused() const { return refused_.load(); }

 private:
  void Run(int index) {
    qlnsim::RequestClient client;
    bool open = false;
    std::uint32_t spelled = static_cast<std::uint32_t>(index) << 8;
    std::uint32_t moved = 0;
    while (!stop_) {
      if (!open) {
        const std::string from = moving_ ? "127.3." + std::to_string(index) + "." + std::to_string(1 + moved++ % 250)
                                         : "127.2.0." + std::to_string(1 + index);
        open = client.Connect(kWirelessPort, from);
        if (!open) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        ++connections_;
      }
      qlnsim::ConsoleIdentity claim = claimed_[static_cast<std::size_t>(index) % claimed_.size()];
      claim.deviceId = Spelling(claim.deviceId, ++spelled);
      const auto sent = Clock::now();
      const int status = client.Request(qlnsim::WriteConnect(claim, 15740), 2000).status;
      if (status == 0) {
        client.Close();
        open = false;
        continue;
      }
      ++answered_;
      if (status < 200 || status > 299) ++refused_;
      // The next CONNECT in 4.5 s; when the PC cuts a session it had answered with success, a new
      // connection at once (one it refused ends there, and is tried again at the next turn).
      bool cut = false;
      while (!stop_ && !cut && Clock::now() - sent < kRepeat) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kRepeat - (Clock::now() - sent));
        if (open && client.WaitClosed(static_cast<int>(std::clamp<long long>(left.count(), 1, 100)))) {
          client.Close();
          open = false;
          cut = status >= 200 && status <= 299;
        } else if (!open) {
          std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
        }
      }
    }
  }

  std::vector<qlnsim::ConsoleIdentity> claimed_;
  bool moving_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> refused_{0};
  std::vector<std::thread> threads_;
};

// One try of A's link: CONNECT answered, STANDBY sent, the PC's link up to "connected".
bool Link(const qlnsim::ConsoleIdentity& console) {
  bool linked = false;
  {
    qlnsim::WirelessConsole a(console, ResponderOptions());
    ConsoleSide side(a.Responder());
    linked = a.Connect(kWirelessPort) != 0 && a.Standby() && a.Responder().WaitConnected(kTryWaitMs) &&
             side.WaitHostConnected(kTryWaitMs);
  }
  std::this_thread::sleep_for(kSettle);
  return linked;
}

// A raw CONNECT of A's sent `delayMs` after its connection was made: answered or not.
bool Probe(const qlnsim::ConsoleIdentity& console, int delayMs) {
  qlnsim::RequestClient client;
  if (!client.Connect(kWirelessPort, "127.0.0.1")) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  return client.Request(qlnsim::WriteConnect(console, 15740), kTryWaitMs).status != 0;
}

struct Figures {
  int firstTry = 0;
  int tries = 0;
  int linked = 0;
  int probes[std::size(kProbeDelaysMs)] = {};
  double peerAnswersPerSecond = 0;
  std::size_t peerConnections = 0;
  std::size_t peerRefused = 0;
};

Figures Measure(const qlnsim::ConsoleIdentity& console, int rounds) {
  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    for (int attempt = 1; attempt <= kTries; ++attempt) {
      ++figures.tries;
      if (Link(console)) {
        ++figures.linked;
        figures.firstTry += attempt == 1;
        break;
      }
    }
  }
  for (std::size_t d = 0; d < std::size(kProbeDelaysMs); ++d) {
    for (int k = 0; k < kProbes; ++k) {
      figures.probes[d] += Probe(console, kProbeDelaysMs[d]);
      // The next one once the PC has seen this one close.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return figures;
}

void Print(const char* what, int run, int rounds, const Figures& figures) {
  std::printf("run %d, %s: linked at the first try in %d of %d rounds (%d of %d rounds in %d tries); raw CONNECTs", run,
              what, figures.firstTry, rounds, figures.linked, rounds, figures.tries);
  for (std::size_t d = 0; d < std::size(kProbeDelaysMs); ++d)
    std::printf(" %d ms after: %d of %d;", kProbeDelaysMs[d], figures.probes[d], kProbes);
  if (figures.peerConnections)
    std::printf(" peers' CONNECTs answered %.1f a second (%zu with a failure), %zu connections",
                figures.peerAnswersPerSecond, figures.peerRefused, figures.peerConnections);
  std::printf("\n");
  std::fflush(stdout);
}

struct Range {
  std::vector<int> values;
  std::string Text() const {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return *low == *high ? std::to_string(*low) : std::to_string(*low) + ".." + std::to_string(*high);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100) : 5;
  const int peerCount = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, 64) : 16;
  const int ids = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 2) : 2;
  const int runs = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, 20) : 3;
  const bool moving = argc > 5 && std::string(argv[5]) == "new";
  const fs::path programFolder = argc > 6 ? fs::path(argv[6]) : fs::path(QLN_BIN_DIR);
  if (!EnterBenchNetwork("e2e_hold_bench")) return 1;
  Folders folders("hold");
  const qlnsim::ConsoleIdentity a = ConsoleWithId("0123456789abcdef0123456789abcdef", "Player-1", "0a1b2c3d4e51");
  const std::vector<qlnsim::ConsoleIdentity> bs = {
      ConsoleWithId("fedcba9876543210fedcba9876543210", "Player-2", "0a1b2c3d4e52"),
      ConsoleWithId("abcdef0123456789abcdef0123456789", "Player-3", "0a1b2c3d4e53")};
  std::string prepared = PrepareHeadlessRun(folders, a);
  for (const auto& b : bs) {
    if (prepared.empty()) prepared = RegisterConsole(b);
  }
  if (!prepared.empty()) {
    std::fprintf(stderr, "e2e_hold_bench: %s\n", prepared.c_str());
    return 1;
  }
  const fs::path errors = folders.top / "stderr.txt";
  QlnProgram program(programFolder, errors);
  if (!program.WaitAnswering(a, kWait)) {
    std::fprintf(stderr, "e2e_hold_bench: QLN did not come up: %s\n", ReadText(errors).c_str());
    return 1;
  }
  std::printf("QLN %s; %d peers %s, CONNECTs for %d paired ids every %lld ms; %d rounds, %d runs\n",
              (programFolder / "QLN").c_str(), peerCount, moving ? "coming back from new addresses" : "", ids,
              static_cast<long long>(kRepeat.count()), rounds, runs);
  Range anchorFirst, peersFirst;
  Range anchorProbes[std::size(kProbeDelaysMs)], peersProbes[std::size(kProbeDelaysMs)];
  for (int run = 1; run <= runs && program.Running(); ++run) {
    const Figures anchor = Measure(a, rounds);
    Print("no peers (anchor)", run, rounds, anchor);
    Figures withPeers;
    {
      Peers peers(peerCount, std::vector<qlnsim::ConsoleIdentity>(bs.begin(), bs.begin() + ids), moving);
      // Every place held before the console comes.
      WaitFor([&] { return peers.Answered() >= static_cast<std::size_t>(peerCount); }, kWait);
      const auto started = Clock::now();
      const std::size_t answered = peers.Answered();
      const std::size_t connections = peers.Connections();
      const std::size_t refused = peers.Refused();
      withPeers = Measure(a, rounds);
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      withPeers.peerAnswersPerSecond = static_cast<double>(peers.Answered() - answered) / seconds;
      withPeers.peerConnections = peers.Connections() - connections;
      withPeers.peerRefused = peers.Refused() - refused;
    }
    Print("with the peers", run, rounds, withPeers);
    std::this_thread::sleep_for(kSettle);
    anchorFirst.values.push_back(anchor.firstTry);
    peersFirst.values.push_back(withPeers.firstTry);
    for (std::size_t d = 0; d < std::size(kProbeDelaysMs); ++d) {
      anchorProbes[d].values.push_back(anchor.probes[d]);
      peersProbes[d].values.push_back(withPeers.probes[d]);
    }
  }
  std::printf("over the runs: linked at the first try in %s of %d rounds with the peers (anchor %s);",
              peersFirst.Text().c_str(), rounds, anchorFirst.Text().c_str());
  for (std::size_t d = 0; d < std::size(kProbeDelaysMs); ++d)
    std::printf(" raw CONNECTs %d ms after answered %s of %d (anchor %s);", kProbeDelaysMs[d],
                peersProbes[d].Text().c_str(), kProbes, anchorProbes[d].Text().c_str());
  std::printf("\n");
  return 0;
}
