// What the waits after failed PIN requests leave to consoles, on the request server's own clock:
//   request_server_bench
// The real wireless service and request server on loopback, with an application that shows one
// PIN at a time as the real one does (every other console is busy meanwhile) and ends a PIN
// display when its 300 s countdown runs out. The clock moves only between steps, so the figures are
// the rules' and not the machine's. Side by side:
// - peers at one or more addresses that ask for a PIN, give up after 0.5 s (or hold the dialog for
//   its whole countdown) and ask again as soon as they are answered busy, from whichever of their
//   addresses may ask; a new console at an address of its own that asks every 2 s from a given
//   time on: the time from its first try to its PIN;
// - twelve addresses taking turns at the PIN (each shows it 5 s, or its whole countdown, then
//   gives up; the next asks at once and again every second while answered busy; two rounds) while
//   a paired console tries its CONNECT every second: its tries answered and its longest time out.
// Then, in real time, a full request server: peers that send a console's CONNECT back to back
// (each answer read before the next) and reconnect at once when cut, with or without a churn of
// new connections from other addresses; the console connects and sends its CONNECT 20 times: the
// tries answered, and the requests the peers had answered meanwhile. Last, the same peers (none, 8
// or 16 addresses) while a console links: it connects, sends its CONNECT (at once, or 1, 10 or 50 ms
// later against 16 addresses) and, once answered, its STANDBY: the rounds in which the STANDBY was
// handed on, per run, with the spread over runs.
//   request_server_bench link [rounds] [runs]
// runs only that part (5 rounds, 5 runs by default).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ManualClock.h"
#include "MtpManager.h"
#include "SimConsoleDiscovery.h"
#include "WirelessTestEnv.h"
#include "XpTextConv.h"
#include "ZofRegistry.h"
#include "ZovRegisteredDeviceStore.h"
#include "ZovWirelessCopy.h"

namespace {

using namespace std::chrono_literals;
using qlnsim::ConsoleIdentity;
using qlnsim::RequestClient;

const std::string kHostId = "00112233-4455-6677-8899-aabbccddeeff";
// The PIN dialog's countdown.
constexpr auto kCountdown = 300s;

ConsoleIdentity Console(int n) {
  ConsoleIdentity console;
  char id[33];
  std::snprintf(id, sizeof id, "%032x", 0xb0 + n);
  console.deviceId = id;
  console.name = "Player-" + std::to_string(n);
  return console;
}

// The application's side of a registration: one PIN on the screen at a time, every other console
// busy meanwhile.
class Application : public IZovWirelessCopyApplication {
 public:
  bool IsRegistrationInProgress() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return registering_.has_value();
  }
  XpString GetHandoverOwnerId() override { return XpString(); }
  bool CanDeviceConnect(const XpString& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !registering_ || id.CompareNoCase(registering_->GetBuffer()) == 0;
  }
  bool IsReadyForConnection() override { return !IsRegistrationInProgress(); }
  void PostAutoUpdaterRequest(const XpString&) override {}
  void DispatchEvent(ZovEventId code, const ZovEventArgs* args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == ZovEventId::BeginDeviceRegistration) {
      const auto* registration = static_cast<const ZovBeginDeviceRegistrationEventArgs*>(args);
      if (!registering_) registering_ = registration->consoleId;
      pin_ = registration->pin.ToUtf8();
    } else if (code == ZovEventId::EndShowingPINCode) {
      registering_.reset();
      ++ended_;
    }
  }
  XpString GetComputerName() override { return u"pc.example"; }
  std::string Pin() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pin_;
  }
  std::size_t Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::optional<XpString> registering_;
  std::string pin_;
  std::size_t ended_ = 0;
};

class NoOwner : public IZovHandleTableOwner {
 public:
  XpString GetOwnerDeviceId() override { return XpString(); }
};

class NoSlot : public IZovDeviceSlot {
 public:
  XpSharedPtr<IZovMtpDevice> GetDevice() override { return XpSharedPtr<IZovMtpDevice>(); }
};

bool WaitFor(const std::function<bool()>& condition) {
  for (int waited = 0; waited < 5000; ++waited) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// The STANDBYs of the linking console (Console(2)) handed on, in place of the device list's connect.
std::atomic<int> linksHandedOn{0};
XpResult CountLink(std::uint32_t, std::uint16_t, const XpString& deviceId, const XpString&, MtpConnectCancel*) {
  if (deviceId.ToUtf8() == Console(2).deviceId) ++linksHandedOn;
  return 0;
}

// One run: the service on the manual clock (or in real time), with registered consoles.
class World {
 public:
  explicit World(bool manualClock = true) {
    auto settings = ZofOpenUserKeyReadWrite(u"Quillon", u"Settings");
    settings->WriteString(XpStringFromUtf8StdString(kHostId), u"WirelessHostId");
    ZovWirelessCopy::Options options{{}, {}, nullptr};
    options.discovery.address = "127.0.0.1";
    options.discovery.port = 0;
    options.requests.address = "127.0.0.1";
    options.requests.port = 0;
    options.requests.readyRetryDelay = 1ms;
    if (manualClock) options.requests.clock = clock.Function();
    options.openIpDevice = &CountLink;
    wireless_ = std::make_unique<ZovWirelessCopy>(&app, &owner_, &slot_, &store_, options);
    wireless_->Initialize();
    wireless_->Start();
    wireless_->GetRequestListener()->GetLocalPort(&port);
    for (int n : {1, 2}) {
      ZovMtpDeviceInfo info;
      info.InitWithId(XpStringFromUtf8StdString(Console(n).deviceId));
      info.type = u"tarq";
      info.name = XpStringFromUtf8StdString(Console(n).name);
      info.mac = XpStringFromUtf8StdString(Console(n).mac);
      if (ZovRegisterDevice(info, &store_) != 0) std::fprintf(stderr, "console %d could not be registered\n", n);
    }
  }
  ~World() { wireless_->Stop(); }

  // A SHOWPIN from `from`; the session when a PIN is shown, else null.
  std::unique_ptr<RequestClient> AskPin(const std::string& from, const ConsoleIdentity& console) {
    auto client = std::make_unique<RequestClient>();
    if (!client->Connect(port, from)) return nullptr;
    if (client->Request(qlnsim::WriteShowPin(console, kHostId), 5000).status != 200) return nullptr;
    return client;
  }
  // The PIN request of `session` ends without the right PIN.
  void GiveUp(std::unique_ptr<RequestClient>& session, bool countdownEnded) {
    const std::size_t ended = app.Ended();
    if (countdownEnded) {
      ZovEndShowingPINCodeEventArgs args(3);
      app.DispatchEvent(ZovEventId::EndShowingPINCode, &args);
      wireless_->CancelRegistration(true);
      // Settled on the server's thread before CancelRegistration returns.
      session->Read(5000);
      session.reset();
      return;
    }
    session.reset();
    WaitFor([&] { return app.Ended() > ended; });
  }
  bool ConsoleServed() {
    RequestClient console;
    return console.Connect(port, "127.0.30.1") &&
           console.Request(qlnsim::WriteConnect(Console(1), 15740), 5000).status == 210;
  }
  // Console 2 connects, sends its CONNECT `delay` later (a round trip over Wi-Fi) and, once answered,
  // its STANDBY: true when that was handed on, false when the session ended first or nothing came
  // within 2 s.
  bool ConsoleLinked(std::chrono::milliseconds delay = 0ms) {
    RequestClient console;
    if (!console.Connect(port, "127.0.30.2")) return false;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (console.Request(qlnsim::WriteConnect(Console(2), 15740), 5000).status != 210) return false;
    const int before = linksHandedOn;
    if (!console.Send(qlnsim::WriteStandby())) return false;
    for (int waited = 0; waited < 2000 && linksHandedOn == before; waited += 10) {
      if (console.WaitClosed(10)) break;
    }
    // The STANDBY may have been read just before the session ended.
    for (int waited = 0; waited < 100 && linksHandedOn == before; ++waited) std::this_thread::sleep_for(1ms);
    return linksHandedOn > before;
  }
  WnRequestListener* Listener() { return wireless_->GetRequestListener(); }

  ManualClock clock;
  Application app;
  std::uint16_t port = 0;

 private:
  NoOwner owner_;
  NoSlot slot_;
  ZovRegisteredDeviceStore store_;
  std::unique_ptr<ZovWirelessCopy> wireless_;
};

std::string Seconds(std::chrono::milliseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", time.count() / 1000.0);
  return text;
}

// What became of the new console: the time from its first try to its PIN, and whether the PIN it
// was shown, typed in 20 s later, paired it.
struct NewConsoleResult {
  std::optional<std::chrono::milliseconds> shownAfter;
  bool paired = false;
};

// Peers at `addresses` addresses (asking in their own names, or in the new console's) against a new
// console whose first try comes at `arrival`; nothing shown within `bound` leaves no time.
NewConsoleResult NewConsole(int addresses, std::chrono::milliseconds hold, bool inItsName,
                            std::chrono::milliseconds arrival, std::chrono::milliseconds bound) {
  World world;
  constexpr auto kStep = 100ms;
  constexpr auto kTyping = 20s;
  const bool countdown = hold >= kCountdown;
  NewConsoleResult result;
  std::unique_ptr<RequestClient> showing;
  std::unique_ptr<RequestClient> console;
  std::string pin;
  std::chrono::milliseconds shownFor{0};
  std::chrono::milliseconds nextTry = arrival;
  for (std::chrono::milliseconds now{0}; now < arrival + bound; now += kStep) {
    if (showing && shownFor >= hold) world.GiveUp(showing, countdown);
    for (int a = 0; !showing && a < addresses; ++a) {
      const std::string from = "127.0.20." + std::to_string(10 + a);
      if (world.Listener()->PinRetryWait(from).count() > 0) continue;
      showing = world.AskPin(from, Console(inItsName ? 2 : 20 + a));
      shownFor = 0ms;
    }
    if (console && now >= arrival + *result.shownAfter + kTyping) {
      result.paired = console->Request(qlnsim::WriteRegister(pin), 5000).status == 200;
      return result;
    }
    if (!console && now >= nextTry) {
      nextTry += 2s;
      console = world.AskPin("127.0.20.200", Console(2));
      if (console) {
        result.shownAfter = now - arrival;
        pin = world.app.Pin();
      }
    }
    world.clock.Advance(kStep);
    shownFor += kStep;
  }
  return result;
}

struct Turns {
  int tries = 0;
  int answered = 0;
  int longestOut = 0;
  int shown = 0;
};

// Twelve addresses taking turns, each holding its PIN `hold` steps of a second; two rounds.
Turns TakingTurns(int hold) {
  World world;
  constexpr int kAddresses = 12;
  Turns result;
  int turn = 0;
  int shownFor = 0;
  int out = 0;
  std::unique_ptr<RequestClient> showing;
  while (turn < 2 * kAddresses) {
    if (showing && shownFor == hold) {
      world.GiveUp(showing, std::chrono::seconds(hold) >= kCountdown);
      ++turn;
    }
    if (!showing && turn < 2 * kAddresses) {
      showing = world.AskPin("127.0.4." + std::to_string(10 + turn % kAddresses), Console(20 + turn % kAddresses));
      shownFor = 0;
      if (showing) ++result.shown;
    }
    ++result.tries;
    if (world.ConsoleServed()) {
      ++result.answered;
      out = 0;
    } else {
      result.longestOut = std::max(result.longestOut, ++out);
    }
    if (showing) ++shownFor;
    world.clock.Advance(1s);
  }
  return result;
}

struct Flood {
  int addresses = 16;
  int connectionsPerAddress = 1;
  int requestsPerConnection = 0;  // 0: as many as the server answers
  int churnPerSecond = 0;
};

struct FloodResult {
  int tries = 0;
  int answered = 0;
  double requestsPerSecond = 0;
  std::size_t reconnects = 0;
};

// The flood in real time while the console tries `tries` times (`consoleTry`), at its pace.
FloodResult RunFlood(const Flood& flood, int tries, const std::function<bool(World&)>& consoleTry) {
  World world(false);
  const std::string connect = qlnsim::WriteConnect(Console(1), 15740);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> requests{0};
  std::atomic<std::size_t> reconnects{0};
  std::vector<std::thread> threads;
  for (int a = 0; a < flood.addresses; ++a) {
    for (int c = 0; c < flood.connectionsPerAddress; ++c) {
      threads.emplace_back([&, a] {
        const std::string from = "127.0.13." + std::to_string(10 + a);
        while (!stop) {
          RequestClient peer;
          const bool connected = peer.Connect(world.port, from);
          for (int n = 0; connected && !stop && peer.Request(connect, 1000).status != 0; ++n) {
            ++requests;
            if (flood.requestsPerConnection && n + 1 >= flood.requestsPerConnection) break;
          }
          ++reconnects;
        }
      });
    }
  }
  if (flood.churnPerSecond) {
    threads.emplace_back([&] {
      for (std::size_t n = 0; !stop; ++n) {
        RequestClient newcomer;
        if (newcomer.Connect(world.port, "127.0.14." + std::to_string(1 + n % 200))) newcomer.Request(connect, 1000);
        std::this_thread::sleep_for(std::chrono::microseconds(1000000 / flood.churnPerSecond));
      }
    });
  }
  // The flood settles first.
  std::this_thread::sleep_for(1s);
  const std::size_t before = requests;
  const auto start = std::chrono::steady_clock::now();
  FloodResult result;
  for (int i = 0; i < tries; ++i) {
    ++result.tries;
    if (consoleTry(world)) ++result.answered;
    std::this_thread::sleep_for(100ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.requestsPerSecond = (requests - before) / seconds;
  stop = true;
  for (auto& thread : threads) thread.join();
  result.reconnects = reconnects;
  return result;
}

}  // namespace

// Console 2 linking `rounds` times in each of `runs` runs, against none, 8 and 16 addresses, and
// against 16 with its CONNECT sent 1, 10 and 50 ms after it connected.
void LinkRounds(int rounds, int runs) {
  std::printf("A console linking (CONNECT, then STANDBY) in %d rounds, %d runs, while peers send back to back:\n",
              rounds, runs);
  const struct {
    int addresses;
    std::chrono::milliseconds delay;
  } cases[] = {{0, 0ms}, {8, 0ms}, {16, 0ms}, {16, 1ms}, {16, 10ms}, {16, 50ms}};
  for (const auto& [addresses, delay] : cases) {
    std::string each;
    int fewest = rounds;
    int most = 0;
    int all = 0;
    double requestsPerSecond = 0;
    for (int run = 0; run < runs; ++run) {
      const FloodResult result =
          RunFlood({addresses, 1, 0, 0}, rounds, [delay = delay](World& world) { return world.ConsoleLinked(delay); });
      each += (run ? " " : "") + std::to_string(result.answered);
      fewest = std::min(fewest, result.answered);
      most = std::max(most, result.answered);
      all += result.answered;
      requestsPerSecond += result.requestsPerSecond / runs;
    }
    std::printf(
        "  %2d addresses, CONNECT %2lld ms after connecting: linked in %d of %d rounds (per run: %s; %d-%d of %d); the "
        "peers had %.0f requests a second answered\n",
        addresses, static_cast<long long>(delay.count()), all, rounds * runs, each.c_str(), fewest, most, rounds,
        requestsPerSecond);
  }
}

int main(int argc, char** argv) {
  WirelessTestEnv env;
  MtpManagerInitialize();
  if (argc > 1 && std::string(argv[1]) == "link") {
    LinkRounds(argc > 2 ? std::atoi(argv[2]) : 5, argc > 3 ? std::atoi(argv[3]) : 5);
    MtpManagerTerminate();
    return 0;
  }
  std::printf("A new console asking every 2 s for its PIN, against peers that ask as soon as they may:\n");
  const struct {
    int addresses;
    std::chrono::milliseconds hold;
    bool inItsName;
  } peers[] = {{1, 500ms, false},      {1, 500ms, true},       {2, 500ms, false},
               {3, 500ms, false},      {4, 500ms, false},      {6, 500ms, false},
               {1, kCountdown, false}, {2, kCountdown, false}, {3, kCountdown, false}};
  const std::chrono::milliseconds arrivals[] = {0s, 60s, 600s};
  constexpr auto kBound = 3600s;
  for (const auto& peer : peers) {
    std::printf("  %d address%s, each PIN held %s%s:\n", peer.addresses, peer.addresses == 1 ? "" : "es",
                Seconds(peer.hold).c_str(), peer.inItsName ? ", asking in the new console's name" : "");
    for (const auto arrival : arrivals) {
      const NewConsoleResult result = NewConsole(peer.addresses, peer.hold, peer.inItsName, arrival, kBound);
      std::printf("    first try at %s: %s\n", Seconds(arrival).c_str(),
                  result.shownAfter ? ("PIN after " + Seconds(*result.shownAfter) +
                                       (result.paired ? ", paired with it" : ", NOT paired with it"))
                                          .c_str()
                                    : "no PIN within 3600 s");
    }
  }
  std::printf("A paired console trying its CONNECT every second while twelve addresses take turns at the PIN:\n");
  for (const int hold : {5, static_cast<int>(kCountdown.count())}) {
    const Turns turns = TakingTurns(hold);
    std::printf("  each PIN held %d s: answered %d of %d tries (%.0f %%), at most %d s in a row unserved; %d PINs\n",
                hold, turns.answered, turns.tries, 100.0 * turns.answered / turns.tries, turns.longestOut, turns.shown);
  }
  std::printf("A console connecting 20 times to a full server whose peers send back to back:\n");
  const struct {
    const char* name;
    Flood flood;
  } floods[] = {
      {"16 addresses, one connection each", {16, 1, 0, 0}},
      {"16 addresses, one connection each, 200 new connections a second besides", {16, 1, 0, 200}},
      {"4 addresses, four connections each", {4, 4, 0, 0}},
      {"16 addresses reconnecting after each answer", {16, 1, 1, 0}},
      {"16 addresses reconnecting after every 10 answers", {16, 1, 10, 0}},
  };
  for (const auto& flood : floods) {
    const FloodResult result = RunFlood(flood.flood, 20, [](World& world) { return world.ConsoleServed(); });
    std::printf("  %s: answered %d of %d tries; the peers had %.0f requests a second answered, %zu reconnects\n",
                flood.name, result.answered, result.tries, result.requestsPerSecond, result.reconnects);
  }
  LinkRounds(5, 5);
  MtpManagerTerminate();
  return 0;
}
