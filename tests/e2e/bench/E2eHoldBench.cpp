// What peers on other loopback addresses leave to a console that links, against the built QLN:
//   e2e_hold_bench [rounds] [peers] [ids] [runs]
//                  [same|new|silent|cycle|moving[:ms]|cpu|flood:N:A|speak:N|memory:N:A]
//                  [program folder] [folder of the build before, or -] [open-file limit]
// QLN (from the build's bin/ folder, or the one given) runs without a display; with a build before
// given, that one's QLN first, then this one, each with the same preparation, their figures side by
// side; with an open-file limit, QLN runs with it as both its soft and hard limit. Consoles A and B1..B2
// are paired, none linked. The peers, by kind:
// - same, new: `peers` (16) addresses hold a request session each and send CONNECT in the name of
//   one of `ids` (2) of the Bs, a new letter case each time, never a STANDBY, again every 4.5 s, so
//   that the wait for a STANDBY never runs out; a peer cut by the PC connects again at once, from its
//   address or (`new`) from one never used;
// - silent: `peers` addresses hold one request connection each, never send a byte, and connect
//   again at once when the PC ends it; cycle: the same, and each also closes and reopens its
//   connection every 150 ms;
// - moving: `peers` silent peers, and one more address that sends CONNECTs in A's name back to back
//   (a new letter case each, never a STANDBY); A comes from an address QLN has not seen yet each
//   round; `moving:250` sends A's STANDBY 250 ms after the answer (else 5 ms);
// - flood:N:A: N connections from A addresses (127.5.x.y, taking turns) that never send a byte and
//   are opened again at once when QLN ends them; A's CONNECT goes 10 ms after its connection, and
//   how long its answer took is measured (answered within 1 s), with QLN's CPU over the rounds and
//   its most descriptors;
// - speak:N: N addresses (127.6.x.y) with one connection each that waits for a place, silent until all
//   are made, then each sends one byte (never a whole request); one QLN ends is opened again and sends
//   its byte at once. QLN's CPU while they connect and, as in flood, over the console's rounds, which
//   begin as the bytes are sent;
// - cpu: `peers` silent peers and no console: QLN's CPU over 10 s and the peers' connections;
// - memory:N:A: QLN's resident memory before N connections from A addresses (as in flood) that never
//   send a byte, once QLN holds them all, and 30 s after they ended and A linked once.
// Each run: A links in `rounds` (5) rounds of up to three tries (CONNECT, STANDBY, the PC's MTP/IP
// link up to its "connected" host status; against silent peers its CONNECT goes 10 ms after its
// connection is made and, `moving`, its STANDBY 5 ms after the answer), then (but `moving`, `flood`) 8 raw
// CONNECTs of A's are sent 1, 10 and 50 ms after their connection is made; first without the peers
// (the anchor), then with them. Per run: the rounds linked at the first try, the tries, the raw
// CONNECTs answered, and what the peers did; over the `runs` (3): the range.

#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eWorld.h"
#include "SilentPeers.h"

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

// Silent peers, one address each (127.2.0.x), that come back as soon as they are cut; with a
// cycle, they also close and reopen their connection that often.
std::unique_ptr<devicelinktest::SilentPeers> MakeSilentPeers(int count,
                                                             std::optional<std::chrono::milliseconds> cycle) {
  std::vector<std::string> addresses;
  for (int i = 0; i < count; ++i) addresses.push_back("127.2.0." + std::to_string(1 + i));
  return std::make_unique<devicelinktest::SilentPeers>(kWirelessPort, addresses, cycle);
}

// One address (127.2.1.1) sending CONNECTs in a console's name back to back, each answer read, a new
// letter case each time, never a STANDBY; it connects again when cut.
class Repeater {
 public:
  explicit Repeater(qlnsim::ConsoleIdentity claimed) : claimed_(std::move(claimed)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Repeater() {
    stop_ = true;
    thread_.join();
  }
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;
  std::size_t Answered() const { return answered_.load(); }

 private:
  void Run() {
    qlnsim::RequestClient client;
    bool open = false;
    for (std::uint32_t spelled = 1; !stop_; ++spelled) {
      if (!open && !(open = client.Connect(kWirelessPort, "127.2.1.1"))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      qlnsim::ConsoleIdentity claim = claimed_;
      claim.deviceId = Spelling(claim.deviceId, spelled);
      if (client.Request(qlnsim::WriteConnect(claim, 15740), 2000).status == 0) {
        client.Close();
        open = false;
        continue;
      }
      ++answered_;
    }
  }

  qlnsim::ConsoleIdentity claimed_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  std::thread thread_;
};

// How A tries to link: from where, and how long after its connection its CONNECT goes and after the
// answer its STANDBY.
struct Approach {
  std::string from = "127.0.0.1";
  std::chrono::milliseconds connectAfter{0};
  std::chrono::milliseconds standbyAfter{0};
};

// One try of A's link: CONNECT answered, STANDBY sent, the PC's link up to "connected"; how long the
// CONNECT's answer took (negative: none came).
bool Link(const qlnsim::ConsoleIdentity& console, const Approach& approach, double* answerSeconds = nullptr) {
  bool linked = false;
  if (answerSeconds) *answerSeconds = -1;
  {
    qlnsim::SimConsole::Options options = ResponderOptions();
    options.address = approach.from;
    qlnsim::WirelessConsole a(console, options);
    ConsoleSide side(a.Responder());
    if (a.Client().Connect(kWirelessPort, approach.from)) {
      std::this_thread::sleep_for(approach.connectAfter);
      const auto sent = Clock::now();
      const int status = a.Client().Request(qlnsim::WriteConnect(console, a.Responder().Port()), kTryWaitMs).status;
      if (answerSeconds && status != 0) *answerSeconds = std::chrono::duration<double>(Clock::now() - sent).count();
      std::this_thread::sleep_for(approach.standbyAfter);
      linked =
          status != 0 && a.Standby() && a.Responder().WaitConnected(kTryWaitMs) && side.WaitHostConnected(kTryWaitMs);
    }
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

enum class Kind { kSame, kNew, kSilent, kCycle, kMoving, kCpu, kFlood, kSpeak, kMemory };
// Connections that wait for a place, and a console's first CONNECT timed against them.
bool Flooding(Kind kind) { return kind == Kind::kFlood || kind == Kind::kSpeak; }

// The figures after the kind's name: `moving:250`, `flood:1000:16`.
int gStandbyAfterMs = 5;
int gFloodConnections = 0;
int gFloodAddresses = 1;

std::optional<Kind> KindNamed(const std::string& text) {
  const std::string name = text.substr(0, text.find(':'));
  std::vector<int> figures;
  for (std::size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1))
    figures.push_back(std::atoi(text.c_str() + at + 1));
  const std::pair<const char*, Kind> kinds[] = {
      {"same", Kind::kSame},   {"new", Kind::kNew},       {"silent", Kind::kSilent},
      {"cycle", Kind::kCycle}, {"moving", Kind::kMoving}, {"cpu", Kind::kCpu},
      {"flood", Kind::kFlood}, {"speak", Kind::kSpeak},   {"memory", Kind::kMemory}};
  for (const auto& [known, kind] : kinds) {
    if (name != known) continue;
    if (kind == Kind::kMoving && !figures.empty()) gStandbyAfterMs = std::clamp(figures[0], 0, 4000);
    if (kind == Kind::kFlood || kind == Kind::kMemory) {
      if (figures.empty()) return std::nullopt;
      gFloodConnections = std::clamp(figures[0], 1, 20000);
      gFloodAddresses = figures.size() > 1 ? std::clamp(figures[1], 1, 1000) : 1;
    }
    if (kind == Kind::kSpeak) {
      if (figures.empty()) return std::nullopt;
      gFloodConnections = std::clamp(figures[0], 1, 20000);
      gFloodAddresses = gFloodConnections;
    }
    return kind;
  }
  return std::nullopt;
}

std::uint64_t CpuTicksNow(pid_t pid) { return CpuTicksOf(ReadText("/proc/" + std::to_string(pid) + "/stat")); }

// A's approach against that kind of peers; `moving` gives it an address QLN has not seen yet.
Approach ApproachFor(Kind kind) {
  Approach approach;
  if (kind == Kind::kSilent || kind == Kind::kCycle || kind == Kind::kMoving || kind == Kind::kFlood ||
      kind == Kind::kSpeak)
    approach.connectAfter = std::chrono::milliseconds(10);
  if (kind == Kind::kMoving) {
    static int fresh = 0;
    ++fresh;
    approach.from = "127.4." + std::to_string(fresh / 250) + "." + std::to_string(1 + fresh % 250);
    approach.standbyAfter = std::chrono::milliseconds(gStandbyAfterMs);
  }
  return approach;
}

struct Figures {
  int firstTry = 0;
  int tries = 0;
  int linked = 0;
  bool probed = false;
  int probes[std::size(kProbeDelaysMs)] = {};
  double seconds = 0;
  double cpuPercent = 0;
  // Flood: the CONNECTs of the first tries answered within 1 s, the longest wait for an answer (a
  // try with none counts its whole wait), QLN's most descriptors.
  int answeredInASecond = 0;
  double longestAnswer = 0;
  std::size_t descriptors = 0;
  // Speak: QLN's CPU-seconds while the peers connected (and how long that took), and over the rounds.
  double connectCpuSeconds = 0;
  double connectSeconds = 0;
  double roundsCpuSeconds = 0;
  // What the peers did meanwhile.
  std::size_t peerConnections = 0;
  std::size_t peerAnswers = 0;
  std::size_t peerRefused = 0;
};

Figures Measure(const qlnsim::ConsoleIdentity& console, int rounds, Kind kind, pid_t qln) {
  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    const Approach approach = ApproachFor(kind);
    for (int attempt = 1; attempt <= kTries; ++attempt) {
      ++figures.tries;
      double answered = -1;
      const bool linked = Link(console, approach, &answered);
      if (attempt == 1) {
        figures.answeredInASecond += answered >= 0 && answered <= 1.0;
        figures.longestAnswer = std::max(figures.longestAnswer, answered < 0 ? kTryWaitMs / 1000.0 : answered);
      }
      figures.descriptors = std::max(figures.descriptors, OpenDescriptors(qln));
      if (linked) {
        ++figures.linked;
        figures.firstTry += attempt == 1;
        break;
      }
    }
  }
  if (kind == Kind::kMoving || kind == Kind::kFlood || kind == Kind::kSpeak) return figures;
  figures.probed = true;
  for (std::size_t d = 0; d < std::size(kProbeDelaysMs); ++d) {
    for (int k = 0; k < kProbes; ++k) {
      figures.probes[d] += Probe(console, kProbeDelaysMs[d]);
      // The next one once the PC has seen this one close.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return figures;
}

// QLN's CPU over the window, in percent of a core.
constexpr auto kCpuWindow = std::chrono::seconds(10);
double CpuPercent(pid_t pid) {
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  const std::uint64_t before = CpuTicksOf(ReadText(stat));
  std::this_thread::sleep_for(kCpuWindow);
  const std::uint64_t after = CpuTicksOf(ReadText(stat));
  const double seconds = std::chrono::duration<double>(kCpuWindow).count();
  return static_cast<double>(after - std::min(before, after)) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds *
         100.0;
}

void Print(const char* what, int run, int rounds, Kind kind, const Figures& figures) {
  std::printf("run %d, %s:", run, what);
  if (kind == Kind::kCpu) {
    std::printf(" QLN at %.1f %% of a core over %lld s", figures.cpuPercent,
                static_cast<long long>(kCpuWindow.count()));
  } else {
    std::printf(" linked at the first try in %d of %d rounds (%d of %d rounds in %d tries);", figures.firstTry, rounds,
                figures.linked, rounds, figures.tries);
  }
  if (Flooding(kind)) {
    std::printf(
        " first CONNECTs answered within 1 s %d of %d, the longest wait %.2f s; QLN at %.1f %% of a core, at most"
        " %zu descriptors;",
        figures.answeredInASecond, rounds, figures.longestAnswer, figures.cpuPercent, figures.descriptors);
  }
  if (kind == Kind::kSpeak && figures.connectSeconds > 0) {
    std::printf(" QLN used %.2f CPU-s while the peers connected (%.1f s), %.2f CPU-s over the rounds;",
                figures.connectCpuSeconds, figures.connectSeconds, figures.roundsCpuSeconds);
  }
  if (figures.probed) {
    std::printf(" raw CONNECTs");
    for (std::size_t d = 0; d < std::size(kProbeDelaysMs); ++d)
      std::printf(" %d ms after: %d of %d;", kProbeDelaysMs[d], figures.probes[d], kProbes);
  }
  if (figures.seconds > 0) {
    std::printf(" the peers: %.1f connections a second",
                static_cast<double>(figures.peerConnections) / figures.seconds);
    if (figures.peerAnswers)
      std::printf(", CONNECTs answered %.1f a second (%zu with a failure)",
                  static_cast<double>(figures.peerAnswers) / figures.seconds, figures.peerRefused);
  }
  std::printf("\n");
  std::fflush(stdout);
}

template <typename T>
struct Range {
  std::vector<T> values;
  std::string Text(int decimals = 1) const {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    if constexpr (std::is_integral_v<T>) {
      std::snprintf(text, sizeof text, *low == *high ? "%lld" : "%lld..%lld", static_cast<long long>(*low),
                    static_cast<long long>(*high));
    } else {
      std::snprintf(text, sizeof text, "%.*f..%.*f", decimals, static_cast<double>(*low), decimals,
                    static_cast<double>(*high));
    }
    return text;
  }
};

// One connection from each address, silent until Speak, then one byte each; one that QLN ends is
// opened again and sends its byte at once. One thread for all.
class Speakers {
 public:
  explicit Speakers(int count) {
    // A descriptor for each, beside the console's and QLN's own.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int n = 0; n < count; ++n)
      peers_.push_back({"127.6." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250), -1});
    thread_ = std::thread([this] { Run(); });
  }
  ~Speakers() {
    stop_ = true;
    thread_.join();
    for (Peer& peer : peers_) {
      if (peer.fd >= 0) close(peer.fd);
    }
  }
  Speakers(const Speakers&) = delete;
  Speakers& operator=(const Speakers&) = delete;
  std::size_t Connections() const { return connections_.load(); }
  void Speak() { speak_ = true; }

 private:
  struct Peer {
    std::string from;
    int fd;
    bool spoke = false;
  };
  void Run() {
    std::vector<pollfd> waits;
    while (!stop_) {
      waits.clear();
      for (Peer& peer : peers_) {
        if (peer.fd < 0) {
          peer.fd = devicelinktest::ConnectFrom(kWirelessPort, peer.from);
          peer.spoke = false;
          if (peer.fd >= 0) ++connections_;
        }
        if (peer.fd >= 0 && speak_ && !peer.spoke) {
          peer.spoke = send(peer.fd, "C", 1, MSG_NOSIGNAL) == 1;
        }
        waits.push_back({peer.fd, POLLRDHUP, 0});
      }
      if (poll(waits.data(), waits.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (waits[i].fd < 0 || !waits[i].revents) continue;
        close(peers_[i].fd);
        peers_[i].fd = -1;
      }
    }
  }

  std::vector<Peer> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> speak_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

std::vector<std::string> FloodAddresses();

// Silent peers held by a child process, for more connections than one process may open; its count
// of connections made is shared.
class ForkedSilentPeers {
 public:
  explicit ForkedSilentPeers(const std::vector<std::string>& addresses) {
    void* shared =
        mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    connections_ = new (shared) std::atomic<std::size_t>(0);
    int ends[2];
    if (pipe(ends) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ends[1]);
      {
        devicelinktest::SilentPeers peers(kWirelessPort, addresses);
        pollfd parent{ends[0], POLLIN, 0};
        // Until the parent closes its end.
        while (poll(&parent, 1, 50) == 0) connections_->store(peers.Connections());
      }
      _exit(0);
    }
    close(ends[0]);
    stop_ = ends[1];
  }
  ~ForkedSilentPeers() {
    if (stop_ >= 0) close(stop_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
    if (connections_) munmap(connections_, sizeof *connections_);
  }
  ForkedSilentPeers(const ForkedSilentPeers&) = delete;
  ForkedSilentPeers& operator=(const ForkedSilentPeers&) = delete;
  std::size_t Connections() const { return connections_ ? connections_->load() : 0; }

 private:
  std::atomic<std::size_t>* connections_ = nullptr;
  pid_t child_ = -1;
  int stop_ = -1;
};

// Connections one process holds at most; more go to a child.
constexpr std::size_t kPeersInProcess = 12000;

// The peers of a kind, and their counts so far.
class AnyPeers {
 public:
  AnyPeers(Kind kind, int count, const qlnsim::ConsoleIdentity& a, const std::vector<qlnsim::ConsoleIdentity>& bs) {
    switch (kind) {
      case Kind::kSame:
      case Kind::kNew: repeating_ = std::make_unique<Peers>(count, bs, kind == Kind::kNew); break;
      case Kind::kSilent:
      case Kind::kCpu: silent_ = MakeSilentPeers(count, std::nullopt); break;
      case Kind::kCycle: silent_ = MakeSilentPeers(count, std::chrono::milliseconds(150)); break;
      case Kind::kMoving:
        silent_ = MakeSilentPeers(count, std::nullopt);
        repeater_ = std::make_unique<Repeater>(a);
        break;
      case Kind::kFlood: {
        std::vector<std::string> from = FloodAddresses();
        const std::size_t all = from.size();
        if (from.size() > kPeersInProcess) {
          forked_ = std::make_unique<ForkedSilentPeers>(
              std::vector<std::string>(from.begin() + kPeersInProcess / 2, from.end()));
          from.resize(kPeersInProcess / 2);
        }
        silent_ = std::make_unique<devicelinktest::SilentPeers>(kWirelessPort, from);
        // As many as the PC takes in (before, it stopped accepting: its queue holds the rest).
        WaitFor([&] { return Connections() >= all; }, 30000);
        return;
      }
      case Kind::kMemory: return;
      case Kind::kSpeak:
        speakers_ = std::make_unique<Speakers>(gFloodConnections);
        WaitFor([&] { return Connections() >= static_cast<std::size_t>(gFloodConnections); }, kWait);
        return;
    }
    // Every place held before the console comes.
    const auto held = static_cast<std::size_t>(count);
    WaitFor([&] { return repeating_ ? repeating_->Answered() >= held : Connections() >= held; }, kWait);
    if (repeater_) WaitFor([&] { return repeater_->Answered() > 0; }, kWait);
  }
  std::size_t Connections() const {
    return (repeating_ ? repeating_->Connections() : 0) + (silent_ ? silent_->Connections() : 0) +
           (forked_ ? forked_->Connections() : 0) + (speakers_ ? speakers_->Connections() : 0);
  }
  void Speak() {
    if (speakers_) speakers_->Speak();
  }
  std::size_t Answers() const {
    return (repeating_ ? repeating_->Answered() : 0) + (repeater_ ? repeater_->Answered() : 0);
  }
  std::size_t Refused() const { return repeating_ ? repeating_->Refused() : 0; }

 private:
  std::unique_ptr<Peers> repeating_;
  std::unique_ptr<devicelinktest::SilentPeers> silent_;
  std::unique_ptr<ForkedSilentPeers> forked_;
  std::unique_ptr<Repeater> repeater_;
  std::unique_ptr<Speakers> speakers_;
};

// Flood's and memory's connections: N from A addresses (127.5.x.y), taking turns.
std::vector<std::string> FloodAddresses() {
  std::vector<std::string> from;
  for (int n = 0; n < gFloodConnections; ++n) {
    const int address = n % gFloodAddresses;
    from.push_back("127.5." + std::to_string(address / 250) + "." + std::to_string(1 + address % 250));
  }
  return from;
}

double ResidentMb(pid_t pid) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

struct Memory {
  double before = 0;
  double during = 0;
  double after = 0;
  bool linked = false;
};

// QLN's resident memory before the connections, once it holds them all, and 30 s after they ended
// and A linked once.
Memory MeasureMemory(const qlnsim::ConsoleIdentity& a, pid_t qln) {
  Memory memory;
  memory.before = ResidentMb(qln);
  const std::size_t descriptors = OpenDescriptors(qln);
  {
    const std::vector<std::string> from = FloodAddresses();
    devicelinktest::SilentPeers peers(kWirelessPort, from);
    WaitFor([&] { return peers.Connections() >= from.size() && OpenDescriptors(qln) >= descriptors + from.size(); },
            kWait);
    memory.during = ResidentMb(qln);
  }
  WaitFor([&] { return OpenDescriptors(qln) <= descriptors; }, kWait);
  memory.linked = Link(a, ApproachFor(Kind::kFlood));
  std::this_thread::sleep_for(std::chrono::seconds(30));
  memory.after = ResidentMb(qln);
  return memory;
}

}  // namespace

struct Setup {
  int rounds = 5;
  int peerCount = 16;
  int ids = 2;
  int runs = 3;
  Kind kind = Kind::kSame;
  std::string kindText = "same";
  rlim_t fileLimit = 0;
};

// One build's QLN, prepared afresh: its runs, then the figures over them.
int RunBuild(const Setup& setup, const fs::path& programFolder) {
  const int rounds = setup.rounds;
  const int peerCount = setup.peerCount;
  const int ids = setup.ids;
  const int runs = setup.runs;
  const std::optional<Kind> kind = setup.kind;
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
  QlnProgram program(programFolder, errors, setup.fileLimit);
  if (!program.WaitAnswering(a, kWait)) {
    std::fprintf(stderr, "e2e_hold_bench: QLN did not come up: %s\n", ReadText(errors).c_str());
    return 1;
  }
  std::printf("QLN %s; %d peers (%s", (programFolder / "QLN").c_str(), peerCount, setup.kindText.c_str());
  if (setup.fileLimit) std::printf(", open files at most %llu", static_cast<unsigned long long>(setup.fileLimit));
  if (*kind == Kind::kSame || *kind == Kind::kNew)
    std::printf(", CONNECTs for %d paired ids every %lld ms", ids, static_cast<long long>(kRepeat.count()));
  std::printf("); %d rounds, %d runs\n", rounds, runs);
  Range<int> anchorFirst, peersFirst;
  Range<int> anchorProbes[std::size(kProbeDelaysMs)], peersProbes[std::size(kProbeDelaysMs)];
  Range<double> anchorCpu, peersCpu, peersConnections, anchorLongest, peersLongest, connectCpu, roundsCpu;
  Range<int> anchorInASecond, peersInASecond;
  Range<std::size_t> anchorDescriptors, peersDescriptors;
  const std::vector<qlnsim::ConsoleIdentity> claimed(bs.begin(), bs.begin() + ids);
  Range<double> before, during, after;
  Range<int> memoryLinked;
  for (int run = 1; run <= runs && program.Running(); ++run) {
    if (*kind == Kind::kMemory) {
      const Memory memory = MeasureMemory(a, program.Pid());
      std::printf(
          "run %d: QLN resident %.1f MB before, %.1f MB holding %d idle connections from %d addresses, %.1f MB 30 s"
          " after they ended (%+.1f MB); A linked after them: %s\n",
          run, memory.before, memory.during, gFloodConnections, gFloodAddresses, memory.after,
          memory.after - memory.before, memory.linked ? "yes" : "no");
      std::fflush(stdout);
      before.values.push_back(memory.before);
      during.values.push_back(memory.during);
      after.values.push_back(memory.after - memory.before);
      memoryLinked.values.push_back(memory.linked);
      continue;
    }
    Figures anchor;
    if (*kind == Kind::kCpu) {
      anchor.cpuPercent = CpuPercent(program.Pid());
    } else {
      const std::uint64_t ticks = CpuTicksNow(program.Pid());
      const auto started = Clock::now();
      anchor = Measure(a, rounds, *kind, program.Pid());
      if (Flooding(*kind)) {
        anchor.cpuPercent = static_cast<double>(CpuTicksNow(program.Pid()) - ticks) /
                            static_cast<double>(sysconf(_SC_CLK_TCK)) /
                            std::chrono::duration<double>(Clock::now() - started).count() * 100.0;
      }
    }
    Print("no peers (anchor)", run, rounds, *kind, anchor);
    Figures withPeers;
    {
      const std::uint64_t beforePeers = CpuTicksNow(program.Pid());
      const auto connecting = Clock::now();
      AnyPeers peers(*kind, peerCount, a, claimed);
      withPeers.connectSeconds = std::chrono::duration<double>(Clock::now() - connecting).count();
      const auto started = Clock::now();
      const std::size_t connections = peers.Connections();
      const std::size_t answers = peers.Answers();
      const std::size_t refused = peers.Refused();
      const std::uint64_t ticks = CpuTicksNow(program.Pid());
      const double connectCpuSeconds =
          static_cast<double>(ticks - beforePeers) / static_cast<double>(sysconf(_SC_CLK_TCK));
      const double connectSeconds = withPeers.connectSeconds;
      if (*kind == Kind::kCpu) {
        withPeers.cpuPercent = CpuPercent(program.Pid());
      } else {
        peers.Speak();
        withPeers = Measure(a, rounds, *kind, program.Pid());
      }
      withPeers.seconds = std::chrono::duration<double>(Clock::now() - started).count();
      withPeers.connectCpuSeconds = connectCpuSeconds;
      withPeers.connectSeconds = connectSeconds;
      if (Flooding(*kind)) {
        withPeers.roundsCpuSeconds =
            static_cast<double>(CpuTicksNow(program.Pid()) - ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
        withPeers.cpuPercent = withPeers.roundsCpuSeconds / withPeers.seconds * 100.0;
      }
      withPeers.peerConnections = peers.Connections() - connections;
      withPeers.peerAnswers = peers.Answers() - answers;
      withPeers.peerRefused = peers.Refused() - refused;
    }
    Print("with the peers", run, rounds, *kind, withPeers);
    std::this_thread::sleep_for(kSettle);
    anchorFirst.values.push_back(anchor.firstTry);
    peersFirst.values.push_back(withPeers.firstTry);
    anchorCpu.values.push_back(anchor.cpuPercent);
    peersCpu.values.push_back(withPeers.cpuPercent);
    peersConnections.values.push_back(static_cast<double>(withPeers.peerConnections) / withPeers.seconds);
    anchorLongest.values.push_back(anchor.longestAnswer);
    peersLongest.values.push_back(withPeers.longestAnswer);
    anchorInASecond.values.push_back(anchor.answeredInASecond);
    peersInASecond.values.push_back(withPeers.answeredInASecond);
    anchorDescriptors.values.push_back(anchor.descriptors);
    peersDescriptors.values.push_back(withPeers.descriptors);
    connectCpu.values.push_back(withPeers.connectCpuSeconds);
    roundsCpu.values.push_back(withPeers.roundsCpuSeconds);
    for (std::size_t d = 0; d < std::size(kProbeDelaysMs); ++d) {
      anchorProbes[d].values.push_back(anchor.probes[d]);
      peersProbes[d].values.push_back(withPeers.probes[d]);
    }
  }
  if (*kind == Kind::kMemory) {
    std::printf(
        "over the runs: QLN resident %s MB before, %s MB holding them, 30 s after they ended %s MB more than"
        " before; A linked after them in %s of 1\n",
        before.Text().c_str(), during.Text().c_str(), after.Text().c_str(), memoryLinked.Text().c_str());
    return 0;
  }
  std::printf("over the runs:");
  if (*kind == Kind::kCpu) {
    std::printf(" QLN at %s %% of a core with the peers (anchor %s);", peersCpu.Text().c_str(),
                anchorCpu.Text().c_str());
  } else {
    std::printf(" linked at the first try in %s of %d rounds with the peers (anchor %s);", peersFirst.Text().c_str(),
                rounds, anchorFirst.Text().c_str());
  }
  if (Flooding(*kind)) {
    std::printf(
        " first CONNECTs answered within 1 s %s of %d (anchor %s), the longest wait %s s (anchor %s); QLN at %s %%"
        " of a core (anchor %s), at most %s descriptors (anchor %s);",
        peersInASecond.Text().c_str(), rounds, anchorInASecond.Text().c_str(), peersLongest.Text().c_str(),
        anchorLongest.Text().c_str(), peersCpu.Text().c_str(), anchorCpu.Text().c_str(),
        peersDescriptors.Text().c_str(), anchorDescriptors.Text().c_str());
  }
  if (*kind == Kind::kSpeak) {
    std::printf(" QLN's CPU-s while the peers connected %s, over the rounds %s;", connectCpu.Text(2).c_str(),
                roundsCpu.Text(2).c_str());
  }
  if (*kind != Kind::kCpu && *kind != Kind::kMoving && !Flooding(*kind)) {
    for (std::size_t d = 0; d < std::size(kProbeDelaysMs); ++d)
      std::printf(" raw CONNECTs %d ms after answered %s of %d (anchor %s);", kProbeDelaysMs[d],
                  peersProbes[d].Text().c_str(), kProbes, anchorProbes[d].Text().c_str());
  }
  std::printf(" the peers' connections a second %s\n", peersConnections.Text().c_str());
  return 0;
}

int main(int argc, char** argv) {
  Setup setup;
  setup.rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100) : 5;
  setup.peerCount = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, 64) : 16;
  setup.ids = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 2) : 2;
  setup.runs = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, 20) : 3;
  setup.kindText = argc > 5 ? argv[5] : "same";
  const std::optional<Kind> kind = KindNamed(setup.kindText);
  const fs::path programFolder = argc > 6 ? fs::path(argv[6]) : fs::path(QLN_BIN_DIR);
  const std::string beforeFolder = argc > 7 ? argv[7] : "-";
  setup.fileLimit = argc > 8 ? std::strtoull(argv[8], nullptr, 10) : 0;
  if (!kind) {
    std::fprintf(stderr,
                 "e2e_hold_bench: peers are same, new, silent, cycle, moving, cpu, flood:N:A, speak:N or memory:N:A\n");
    return 1;
  }
  setup.kind = *kind;
  if (!EnterBenchNetwork("e2e_hold_bench")) return 1;
  // A descriptor for each of the peers' connections, beside QLN's own (inherited, unless limited).
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlimit wanted{131072, 131072};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  if (beforeFolder != "-") {
    std::printf("the build before:\n");
    if (const int failed = RunBuild(setup, beforeFolder)) return failed;
    std::printf("this build:\n");
  }
  return RunBuild(setup, programFolder);
}
