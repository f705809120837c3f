#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IpDevice.h"
#include "ManualClock.h"
#include "MtpIpDeviceImpl.h"
#include "MtpManager.h"
#include "SilentPeers.h"
#include "SimConsoleDiscovery.h"
#include "WirelessTestEnv.h"
#include "XpTextConv.h"
#include "ZofRegistry.h"
#include "ZovMtpDeviceManager.h"
#include "ZovRegisteredDeviceStore.h"
#include "ZovWirelessCopy.h"

namespace {

using qlnsim::ConsoleIdentity;
using qlnsim::Reply;
using qlnsim::RequestClient;

const std::string kHostId = "00112233-4455-6677-8899-aabbccddeeff";
const std::array<std::uint8_t, 16> kHostGuidBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

ConsoleIdentity Console(int n) {
  ConsoleIdentity console;
  char id[33];
  std::snprintf(id, sizeof id, "%032x", 0xa0 + n);
  console.deviceId = id;
  console.name = "Player-" + std::to_string(n);
  return console;
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The application as the wireless service sees it: it enters and leaves the registration state on
// events 21 and 23 as the real one does, dropping a 21 while it registers; while held it takes them
// up only at TakeUp, as its statechart does some time after they were raised.
class FakeApplication : public IZovWirelessCopyApplication {
 public:
  bool IsRegistrationInProgress() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return registering_;
  }
  XpString GetHandoverOwnerId() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return handoverOwner;
  }
  bool CanDeviceConnect(const XpString& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (registering_) return id.CompareNoCase(registeringId_.GetBuffer()) == 0;
    if (!handoverOwner.IsEmpty()) return id.CompareNoCase(handoverOwner.GetBuffer()) == 0;
    return true;
  }
  bool IsReadyForConnection() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready && !registering_;
  }
  void PostAutoUpdaterRequest(const XpString& version) override {
    std::lock_guard<std::mutex> lock(mutex_);
    updates.push_back(version.ToUtf8());
  }
  void DispatchEvent(ZovEventId code, const ZovEventArgs* args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string entry = std::to_string(static_cast<int>(code));
    if (code == ZovEventId::BeginDeviceRegistration) {
      auto* registration = static_cast<const ZovBeginDeviceRegistrationEventArgs*>(args);
      taken_.push_back({registration->consoleId, registration->pin.ToUtf8()});
      entry +=
          " " + registration->first.ToUtf8() + " " + registration->third.ToUtf8() + " " + registration->fifth.ToUtf8();
    } else if (code == ZovEventId::EndShowingPINCode) {
      taken_.push_back({});
      entry += " reason " + std::to_string(static_cast<const ZovEndShowingPINCodeEventArgs*>(args)->reason);
    }
    if (!held_) TakeUpLocked();
    events.push_back(entry);
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void TakeUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    TakeUpLocked();
  }
  XpString GetComputerName() override { return u"pc.example"; }

  std::string Pin() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pin_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events;
  }
  std::size_t Count(const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& entry : Events()) count += entry.rfind(prefix, 0) == 0;
    return count;
  }

  // The service's threads read these: the test changes them under the lock.
  void SetHandoverOwner(const XpString& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    handoverOwner = owner;
  }
  void SetReady(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready = value;
  }

  XpString handoverOwner;
  bool ready = true;
  std::vector<std::string> updates;
  std::vector<std::string> events;

 private:
  struct Taken {
    XpString consoleId;  // empty: an end
    std::string pin;
  };
  void TakeUpLocked() {
    for (const Taken& event : taken_) {
      if (event.consoleId.IsEmpty()) {
        registering_ = false;
      } else if (!registering_) {
        registering_ = true;
        registeringId_ = event.consoleId;
        pin_ = event.pin;
      }
    }
    taken_.clear();
  }

  std::mutex mutex_;
  std::vector<Taken> taken_;
  bool held_ = false;
  bool registering_ = false;
  XpString registeringId_;
  std::string pin_;
};

class FakeHandleTable : public IZovHandleTableOwner {
 public:
  XpString GetOwnerDeviceId() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return owner_;
  }
  void Set(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = XpStringFromUtf8StdString(id);
  }

 private:
  std::mutex mutex_;
  XpString owner_;
};

class EmptySlot : public IZovDeviceSlot {
 public:
  XpSharedPtr<IZovMtpDevice> GetDevice() override { return XpSharedPtr<IZovMtpDevice>(); }
};

// The wireless service, counting the complete requests that the request server has read.
class CountingWirelessCopy : public ZovWirelessCopy {
 public:
  using ZovWirelessCopy::ZovWirelessCopy;
  void OnRequestReceived(const std::string& request) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++requests_;
      if (hold_) {
        held_ = true;
        read_.notify_all();
        read_.wait(lock, [&] { return !hold_; });
        held_ = false;
      }
    }
    read_.notify_all();
    ZovWirelessCopy::OnRequestReceived(request);
  }
  // The next request read stops the request server's network thread until Release: what comes in
  // meanwhile, connections and requests, waits for it. True once it has stopped.
  bool HoldNextRequest(const std::function<void()>& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    hold_ = true;
    lock.unlock();
    request();
    lock.lock();
    return read_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_ = false;
    }
    read_.notify_all();
  }
  std::size_t Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // True once `count` requests have been read or `stop` holds; false when neither came in time.
  bool WaitRequests(std::size_t count, const std::function<bool()>& stop, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A short slice: `stop` is asked outside the lock.
        read_.wait_for(lock, std::chrono::milliseconds(1), [&] { return requests_ >= count; });
        if (requests_ >= count) return true;
      }
      if (stop()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  std::size_t requests_ = 0;
  bool hold_ = false;
  bool held_ = false;
};

class ZovWirelessCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IpDeviceRegistryTerminate();
    ASSERT_EQ(MtpManagerInitialize(), 0u);
  }
  void TearDown() override {
    if (wireless_) wireless_->Release();
    if (wireless_) wireless_->Stop();
    wireless_.reset();
    std::vector<XpString> ids;
    MtpManagerListDeviceIds(&ids);
    for (const auto& id : ids) MtpManagerCloseDeviceById(id);
    MtpManagerTerminate();
  }

  ZovWirelessCopy::Options Options() {
    ZovWirelessCopy::Options options{{}, {}, nullptr};
    options.discovery.address = "127.0.0.1";
    options.discovery.port = 0;
    options.discovery.maxDelayMs = 5;
    options.requests.address = "127.0.0.1";
    options.requests.port = 0;
    options.requests.readyRetryDelay = std::chrono::milliseconds(1);
    return options;
  }
  void StartService(ZovWirelessCopy::Options options, bool knownHostId = true) {
    if (knownHostId) {
      auto settings = ZofOpenUserKeyReadWrite(u"Quillon", u"Settings");
      ASSERT_TRUE(settings);
      settings->WriteString(XpStringFromUtf8StdString(kHostId), u"WirelessHostId");
    }
    wireless_ = std::make_unique<CountingWirelessCopy>(&app_, &handles_, &slot_, &store_, options);
    wireless_->Initialize();
    ASSERT_TRUE(wireless_->Start());
    requestPort_ = 0;
    ASSERT_TRUE(wireless_->GetRequestListener()->GetLocalPort(&requestPort_));
    discoveryPort_ = wireless_->GetResponder()->GetLocalPort();
    ASSERT_NE(discoveryPort_, 0);
  }
  void StartService() { StartService(Options()); }
  // A restart: the service stopped and made anew over the same registry.
  void RestartService(const ZovWirelessCopy::Options& options) {
    wireless_->Stop();
    wireless_.reset();
    StartService(options);
  }
  // The console pairs with the PIN shown, from 127.0.0.1.
  void PairConsole(const ConsoleIdentity& console) {
    qlnsim::WirelessConsole pairing(console, {});
    ASSERT_EQ(pairing.Register(requestPort_, kHostId, [&] { return app_.Pin(); }).registerCode, 200);
  }

  void RegisterDirectly(const ConsoleIdentity& console) {
    ZovMtpDeviceInfo info;
    info.InitWithId(XpStringFromUtf8StdString(console.deviceId));
    info.type = u"tarq";
    info.name = XpStringFromUtf8StdString(console.name);
    info.mac = XpStringFromUtf8StdString(console.mac);
    ASSERT_EQ(ZovRegisterDevice(info, &store_), 0u);
  }

  std::string DiscoveryReply(int status) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " NG") + "\r\nhost-id:" + kHostId +
           "\r\nhost-type:win\r\nhost-name:pc.example\r\nhost-mtp-protocol-version:01900010\r\nhost-request-port:" +
           std::to_string(requestPort_) +
           "\r\nhost-wireless-protocol-version:01000000\r\nhost-supported-device:Tarq, Tavrin\r\n" +
           std::string(1, '\0');
  }

  WirelessTestEnv env_;
  FakeApplication app_;
  FakeHandleTable handles_;
  EmptySlot slot_;
  ZovRegisteredDeviceStore store_;
  std::unique_ptr<CountingWirelessCopy> wireless_;
  std::uint16_t requestPort_ = 0;
  std::uint16_t discoveryPort_ = 0;
};

TEST_F(ZovWirelessCopyTest, DiscoveryRepliesCarryTheStatusWithTheirExactBytes) {
  StartService();
  const ConsoleIdentity console = Console(1);
  Reply ready = qlnsim::Search(discoveryPort_, qlnsim::WriteSrch3(console), 2000);
  EXPECT_EQ(ready.raw, DiscoveryReply(200));
  EXPECT_EQ(ready.lineCount, 8);

  std::string upper = console.deviceId;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  app_.SetHandoverOwner(XpStringFromUtf8StdString(upper));
  EXPECT_EQ(qlnsim::Search(discoveryPort_, qlnsim::WriteSrch3(console), 2000).raw, DiscoveryReply(211));
  EXPECT_EQ(qlnsim::Search(discoveryPort_, qlnsim::WriteSrch3(Console(2)), 2000).raw, DiscoveryReply(503));
  // A plain search names no console: with an owner set it is another one.
  EXPECT_EQ(qlnsim::Search(discoveryPort_, qlnsim::WriteSrch(), 2000).raw, DiscoveryReply(503));
  app_.SetHandoverOwner(XpString());
  app_.SetReady(false);
  EXPECT_EQ(qlnsim::Search(discoveryPort_, qlnsim::WriteSrch(), 2000).raw, DiscoveryReply(503));

  for (const char* header :
       {"device-id", "device-type", "device-class", "device-mac-address", "device-wireless-protocol-version"}) {
    EXPECT_FALSE(qlnsim::Search(discoveryPort_, qlnsim::WriteSrch3(Console(3), header), 300).received) << header;
  }
  std::int32_t deviceClass = 0;
  EXPECT_EQ(wireless_->GetDiscoveredDeviceClass(XpStringFromUtf8StdString(console.deviceId), &deviceClass), 0u);
  EXPECT_EQ(deviceClass, 0);
  EXPECT_EQ(wireless_->GetDiscoveredDeviceClass(XpStringFromUtf8StdString(Console(3).deviceId), &deviceClass), 0u);
  EXPECT_EQ(deviceClass, -1);
  EXPECT_EQ(wireless_->GetDiscoveredDeviceClass(XpString(), &deviceClass), 0x8004u);
}

// A responder callback whose first reply waits until a gate opens; it notes whom each reply answers.
class GatedCallback : public IWnDiscoveryResponderCallback {
 public:
  std::int32_t GetDiscoveryStatus(const std::string& deviceId) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answered_.push_back(deviceId);
    }
    return deviceId == owner ? 211 : 503;
  }
  std::string GetHostId() override { return kHostId; }
  std::string GetHostType() override { return "win"; }
  std::string GetHostName() override { return "pc"; }
  std::string GetHostMtpProtocolVersion() override { return "01900010"; }
  bool GetRequestPort(std::uint16_t* port) override {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
    *port = 9309;
    return true;
  }
  std::string GetHostWirelessProtocolVersion() override { return "01000000"; }
  void OnStartFailed() override {}
  void GetHostMacAddress(std::string* mac) override { mac->clear(); }
  std::string GetHostSupportedDevice() override { return "Tarq, Tavrin"; }
  // As the service does: an id in any letter case.
  bool IsRegisteredConsole(const std::string& deviceId) override {
    return registered.count(WnLowerAscii(deviceId)) > 0;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // The device ids of the replies built so far, in order ("" for a plain search).
  std::vector<std::string> Answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }
  std::string owner;
  std::set<std::string> registered;

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::vector<std::string> answered_;
};

// Every spelling of `id` with its letters in either case, its own among them.
std::vector<std::string> LetterCases(const std::string& id) {
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(id[i]))) letters.push_back(i);
  }
  std::vector<std::string> spellings;
  for (std::uint32_t mask = 0; mask < (1u << letters.size()); ++mask) {
    std::string spelled = id;
    for (std::size_t bit = 0; bit < letters.size(); ++bit) {
      char& c = spelled[letters[bit]];
      c = static_cast<char>((mask >> bit) & 1 ? std::toupper(static_cast<unsigned char>(c))
                                              : std::tolower(static_cast<unsigned char>(c)));
    }
    spellings.push_back(spelled);
  }
  return spellings;
}

// `from`: a loopback address of its own, so that the sender is another host to the responder.
int UdpSocket(const char* from = nullptr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  return fd;
}

// The datagrams already waiting on the socket.
std::size_t Waiting(int fd) {
  std::size_t count = 0;
  pollfd entry{fd, POLLIN, 0};
  char buffer[2048];
  while (poll(&entry, 1, 0) > 0 && recv(fd, buffer, sizeof buffer, 0) > 0) ++count;
  return count;
}

void SendTo(int fd, std::uint16_t port, const std::string& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Waits up to 2 s for the first reply, then until `quietMs` pass without one.
std::vector<std::string> Receive(int fd, int quietMs) {
  std::vector<std::string> replies;
  pollfd entry{fd, POLLIN, 0};
  for (int wait = 2000; poll(&entry, 1, wait) > 0; wait = quietMs) {
    char buffer[2048];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    replies.emplace_back(buffer, static_cast<std::size_t>(got));
  }
  return replies;
}

TEST(WnDiscoveryResponderTest, EachReplyAnswersItsOwnSearcherNotTheLatest) {
  GatedCallback callback;
  const ConsoleIdentity first = Console(1);
  const ConsoleIdentity second = Console(2);
  callback.owner = first.deviceId;
  WnDiscoveryResponder responder(&callback, {"127.0.0.1", 0, 0});
  ASSERT_TRUE(responder.Start());
  int a = UdpSocket();
  int b = UdpSocket();
  SendTo(a, responder.GetLocalPort(), qlnsim::WriteSrch3(first));
  SendTo(b, responder.GetLocalPort(), qlnsim::WriteSrch3(second));
  // The second search is in before the first reply is built.
  ASSERT_TRUE(WaitFor([&] { return responder.GetDiscoveredDeviceClass(second.deviceId) == 0; }));
  callback.Open();
  auto toFirst = Receive(a, 200);
  auto toSecond = Receive(b, 200);
  ASSERT_EQ(toFirst.size(), 1u);
  ASSERT_EQ(toSecond.size(), 1u);
  EXPECT_EQ(qlnsim::ParseReply(toFirst[0]).status, 211);
  EXPECT_EQ(qlnsim::ParseReply(toSecond[0]).status, 503);
  close(a);
  close(b);
}

TEST(WnDiscoveryResponderTest, AFloodHoldsAFewPlacesInTheQueueAndTheConsoleIsAnswered) {
  GatedCallback callback;
  WnDiscoveryResponder responder(&callback, {"127.0.0.1", 0, 0});
  ASSERT_TRUE(responder.Start());
  // One socket floods; more sockets of the same address flood as well.
  std::vector<int> flood;
  for (std::size_t i = 0; i < WnDiscoveryResponder::kMaxQueuedPerAddress + 4; ++i)
    flood.push_back(UdpSocket("127.0.0.2"));
  for (int round = 0; round < 20; ++round) {
    for (int fd : flood) SendTo(fd, responder.GetLocalPort(), qlnsim::WriteSrch());
  }
  int console = UdpSocket();
  const ConsoleIdentity marker = Console(9);
  SendTo(console, responder.GetLocalPort(), qlnsim::WriteSrch3(marker));
  ASSERT_TRUE(WaitFor([&] { return responder.GetDiscoveredDeviceClass(marker.deviceId) == 0; }));
  callback.Open();
  ASSERT_EQ(Receive(console, 200).size(), 1u);
  // Replies go out in the order of the queue: the flood's were sent before the console's.
  std::size_t floodReplies = 0;
  for (int fd : flood) {
    const std::size_t replies = Waiting(fd);
    EXPECT_LE(replies, 2u);  // the one on its way when the flood began, and one queued
    floodReplies += replies;
    close(fd);
  }
  EXPECT_LE(floodReplies, WnDiscoveryResponder::kMaxQueuedPerAddress + 1);
  close(console);
}

TEST_F(ZovWirelessCopyTest, AConsoleSearchingThroughAFloodOfSearchesIsAnswered) {
  auto options = Options();
  options.discovery.maxDelayMs = 100;
  StartService(options);
  int flood = UdpSocket("127.0.0.2");
  for (int i = 0; i < 200; ++i) SendTo(flood, discoveryPort_, qlnsim::WriteSrch());
  Reply reply = qlnsim::Search(discoveryPort_, qlnsim::WriteSrch3(Console(1)), 10000);
  EXPECT_TRUE(reply.received);
  EXPECT_EQ(reply.status, 200);
  close(flood);
}

// Senders of a flood from many addresses: 127.0.1.x, then 127.0.2.x.
std::string FloodHost(std::size_t n) {
  return "127.0." + std::to_string(1 + n / 200) + "." + std::to_string(1 + n % 200);
}

TEST(WnDiscoveryResponderTest, RegisteredConsolesAreAnsweredAheadOfAFloodFromManyAddresses) {
  GatedCallback callback;
  const ConsoleIdentity console = Console(1);
  ConsoleIdentity other = Console(2);
  other.deviceId = "00000000000000000000000000000abc";
  callback.registered = {console.deviceId, other.deviceId};
  WnDiscoveryResponder responder(&callback, {"127.0.0.1", 0, 0});
  ASSERT_TRUE(responder.Start());
  // The id of another registered console from several addresses, each in a letter case of its own,
  // then strangers from many more.
  const std::vector<std::string> spellings = LetterCases(other.deviceId);
  const std::size_t spoofers = spellings.size();
  std::vector<int> senders;
  for (std::size_t i = 0; i < spoofers + WnDiscoveryResponder::kMaxQueuedReplies + 20; ++i) {
    senders.push_back(UdpSocket(FloodHost(i).c_str()));
    ConsoleIdentity spelled = other;
    if (i < spoofers) spelled.deviceId = spellings[i];
    SendTo(senders.back(), responder.GetLocalPort(), i < spoofers ? qlnsim::WriteSrch3(spelled) : qlnsim::WriteSrch());
  }
  int searcher = UdpSocket();
  SendTo(searcher, responder.GetLocalPort(), qlnsim::WriteSrch3(console));
  ASSERT_TRUE(WaitFor([&] { return responder.GetDiscoveredDeviceClass(console.deviceId) == 0; }));
  callback.Open();
  ASSERT_EQ(Receive(searcher, 0).size(), 1u);
  // Ahead of it only the reply the worker held when the flood began and the places one id may take.
  const std::vector<std::string> answered = callback.Answered();
  const auto position = std::find(answered.begin(), answered.end(), console.deviceId) - answered.begin();
  EXPECT_LE(static_cast<std::size_t>(position), 1 + WnDiscoveryResponder::kMaxQueuedPerRegisteredConsole);
  for (int fd : senders) close(fd);
  close(searcher);
}

TEST_F(ZovWirelessCopyTest,
       ARegisteredConsoleSearchingThroughAFloodFromManyAddressesIsAnsweredWithinAFewStrangersReplies) {
  auto options = Options();
  options.discovery.maxDelayMs = 100;
  StartService(options);
  RegisterDirectly(Console(1));
  std::vector<int> flood;
  for (std::size_t i = 0; i < 300; ++i) flood.push_back(UdpSocket(FloodHost(i).c_str()));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  // About 3,000 searches a second, for 30 s at most: far more than the replies can keep up with.
  std::thread flooder([&] {
    const std::string search = qlnsim::WriteSrch();
    for (std::size_t n = 0; n < 90000 && !stop; ++n) {
      SendTo(flood[n % flood.size()], discoveryPort_, search);
      sent = n + 1;
      if (n % 30 == 29) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Every stranger has searched: their replies fill the queue.
  const bool flooding = WaitFor([&] { return sent >= flood.size(); });
  // The console repeats its search while it looks for the PC.
  int console = UdpSocket();
  const std::string search = qlnsim::WriteSrch3(Console(1));
  std::vector<std::string> replies;
  // Measured in the flood's own datagrams, not in wall time: behind the strangers' queue the
  // console waited for dozens of replies (more than 9,000 datagrams of this flood); served first it
  // waits for at most the reply in hand. A loaded machine slows the flood, never the bound.
  const std::size_t sentAtFirstSearch = sent;
  const auto started = std::chrono::steady_clock::now();
  while (flooding && replies.empty() && sent < 90000) {
    SendTo(console, discoveryPort_, search);
    pollfd entry{console, POLLIN, 0};
    char buffer[2048];
    if (poll(&entry, 1, 100) > 0) {
      const ssize_t got = recv(console, buffer, sizeof buffer, 0);
      if (got > 0) replies.emplace_back(buffer, static_cast<std::size_t>(got));
    }
  }
  const std::size_t sentMeanwhile = sent - sentAtFirstSearch;
  const auto waited = std::chrono::steady_clock::now() - started;
  stop = true;
  flooder.join();
  EXPECT_TRUE(flooding);
  ASSERT_EQ(replies.size(), 1u);
  std::printf("answered after %lld ms, %zu flood datagrams\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
              sentMeanwhile);
  EXPECT_LT(sentMeanwhile, 3000u);
  EXPECT_EQ(qlnsim::ParseReply(replies[0]).status, 200);
  close(console);
  for (int fd : flood) close(fd);
}

TEST_F(ZovWirelessCopyTest, DiscoveryPutsFirstTheConsolesRegisteredNowWhateverTheCaseOfTheirIds) {
  StartService();
  const std::string id = Console(1).deviceId;
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_FALSE(wireless_->IsRegisteredConsole(id));
  RegisterDirectly(Console(1));
  EXPECT_TRUE(wireless_->IsRegisteredConsole(id));
  EXPECT_TRUE(wireless_->IsRegisteredConsole(upper));
  EXPECT_FALSE(wireless_->IsRegisteredConsole(Console(2).deviceId));
  ASSERT_EQ(ZovUnregisterDevice(&store_, XpStringFromUtf8StdString(id)), 0u);
  EXPECT_FALSE(wireless_->IsRegisteredConsole(id));
}

TEST(WnDiscoveryResponderTest, TheTwentyFirstConsolePushesTheFirstOut) {
  GatedCallback callback;
  callback.Open();
  WnDiscoveryResponder responder(&callback, {"127.0.0.1", 0, 0});
  ASSERT_TRUE(responder.Start());
  int fd = UdpSocket();
  for (int i = 0; i < 21; ++i) {
    ConsoleIdentity console = Console(i);
    console.deviceClass = i == 20 ? 7 : 1;
    SendTo(fd, responder.GetLocalPort(), qlnsim::WriteSrch3(console));
  }
  ASSERT_TRUE(WaitFor([&] { return responder.GetDiscoveredDeviceClass(Console(20).deviceId) == 7; }));
  EXPECT_EQ(responder.GetDiscoveredDeviceClass(Console(0).deviceId), -1);
  EXPECT_EQ(responder.GetDiscoveredDeviceClass(Console(1).deviceId), 1);
  close(fd);
}

using devicelinktest::ConnectFrom;

// A peer that sends requests and never reads the answers. Its receive buffer, made small before it
// connects, is full after a few answers; it sends without waiting.
class UnreadingPeer {
 public:
  UnreadingPeer() = default;
  ~UnreadingPeer() {
    if (fd_ >= 0) close(fd_);
  }
  UnreadingPeer(const UnreadingPeer&) = delete;
  UnreadingPeer& operator=(const UnreadingPeer&) = delete;

  bool Connect(std::uint16_t port, const std::string& from) {
    fd_ = ConnectFrom(port, from, 4096);
    return fd_ >= 0 && fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0;
  }
  // All of it, waiting for room while the server reads; false when none came within the bound.
  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd entry{fd_, POLLOUT, 0};
        if (poll(&entry, 1, 10000) != 1) return false;
      } else {
        return false;
      }
    }
    return true;
  }
  // Sends the request again and again until the system takes no more of it: true then, false when
  // it still took them after `most` or the connection failed.
  bool SendUntilFull(const std::string& request, std::size_t most) {
    for (std::size_t i = 0; i < most; ++i) {
      const ssize_t n = send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN;
      if (static_cast<std::size_t>(n) < request.size()) return true;
    }
    return false;
  }
  // Reads what the server sent until it ended the connection; false when still open after the bound.
  bool ReadToEnd(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      if (n > 0) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) != 1) return false;
    }
  }
  std::uint16_t LocalPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
  }

 private:
  int fd_ = -1;
};

// The peer of these tests, on an address of its own.
const char* const kUnreadingPeerHost = "127.0.5.5";

// The bytes that the system holds unsent or unacknowledged for the server's end of the connection
// from the peer, as /proc/net/tcp lists them; -1 when it is not listed.
long ServerSendQueue(std::uint16_t serverPort, const std::string& peerHost, std::uint16_t peerPort) {
  in_addr peer{};
  if (inet_pton(AF_INET, peerHost.c_str(), &peer) != 1) return -1;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
    unsigned long sendQueue = 0, receiveQueue = 0;
    // Addresses are listed as the 32-bit value in memory, in network byte order.
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localAddress, &localPort, &remoteAddress,
                    &remotePort, &state, &sendQueue, &receiveQueue) != 7)
      continue;
    if (localPort == serverPort && remotePort == peerPort && remoteAddress == peer.s_addr)
      return static_cast<long>(sendQueue);
  }
  return -1;
}

// Sends the request one at a time, each once the server has read the one before, until the
// server's answers to the peer wait (or the session has ended); false when that never came.
bool SendUntilAnswersWait(UnreadingPeer& peer, CountingWirelessCopy& wireless, const std::string& request) {
  WnRequestListener* listener = wireless.GetRequestListener();
  auto waiting = [&] { return listener->WaitingSessionCount() > 0 || listener->SessionCount() == 0; };
  // Far more than the old blocking write needed (about 43,000 with the system's own buffers).
  for (std::size_t sent = 0; sent < 200000; ++sent) {
    if (waiting()) return true;
    const std::size_t read = wireless.Requests();
    if (!peer.Send(request) || !wireless.WaitRequests(read + 1, waiting)) return false;
  }
  return false;
}

// A peer that sends requests any peer can make (UPDATE with the host id that discovery gives out,
// CONNECT with the id the console broadcasts) and never reads the answers: once its answers wait,
// the server reads no more of its requests, holds a few answers for it, and serves the console.
TEST_F(ZovWirelessCopyTest, APeerThatNeverReadsItsAnswersStopsOnlyItsOwnRequests) {
  auto options = Options();
  // The peer stays while the console is served; its end is the next test's.
  options.requests.replyTimeout = std::chrono::minutes(10);
  StartService(options);
  RegisterDirectly(Console(1));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string connect = qlnsim::WriteConnect(Console(1), 15740);
  const std::string attacks[] = {qlnsim::WriteUpdate(kHostId), connect};
  for (const std::string& attack : attacks) {
    SCOPED_TRACE(attack);
    // The last peer's session ended with its connection.
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0; }));
    const std::size_t before = wireless_->Requests();
    UnreadingPeer peer;
    ASSERT_TRUE(peer.Connect(requestPort_, kUnreadingPeerHost));
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 1; }));
    ASSERT_TRUE(SendUntilAnswersWait(peer, *wireless_, attack));
    ASSERT_EQ(listener->WaitingSessionCount(), 1u);
    // Nothing more of the peer's is read: its requests fill the buffers until its send blocks.
    const std::size_t read = wireless_->Requests();
    EXPECT_TRUE(peer.SendUntilFull(attack, 10000000));

    // The console is served while the peer holds its connection.
    RequestClient console;
    ASSERT_TRUE(console.Connect(requestPort_));
    EXPECT_EQ(console.Request(connect, 5000).status, 210);
    EXPECT_EQ(wireless_->Requests(), read + 1);
    EXPECT_EQ(listener->SessionCount(), 2u);
    EXPECT_EQ(listener->WaitingSessionCount(), 1u);
    // What the server keeps for the peer is the session's small send buffer, not the system's
    // usual hundreds of KiB.
    const long held = ServerSendQueue(requestPort_, kUnreadingPeerHost, peer.LocalPort());
    std::printf("answers waited after %zu requests; the server holds %ld bytes for the peer\n", read - before, held);
    EXPECT_GE(held, 0);
    EXPECT_LE(held, 64 * 1024);
  }
  ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0; }));
}

TEST_F(ZovWirelessCopyTest, ASessionWhoseAnswersWaitUnreadIsEndedAfterTheReplyTime) {
  auto options = Options();
  options.requests.replyTimeout = std::chrono::milliseconds(300);
  // Only the reply time can end it: the read time is far off.
  options.requests.readTimeout = std::chrono::minutes(10);
  StartService(options);
  WnRequestListener* listener = wireless_->GetRequestListener();
  UnreadingPeer peer;
  ASSERT_TRUE(peer.Connect(requestPort_, kUnreadingPeerHost));
  ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 1; }));
  ASSERT_TRUE(SendUntilAnswersWait(peer, *wireless_, qlnsim::WriteUpdate(kHostId)));
  EXPECT_TRUE(WaitFor([&] { return listener->SessionCount() == 0; }, 20000));
  EXPECT_EQ(listener->WaitingSessionCount(), 0u);
  // The peer gets the answers that were handed over, then the end of the connection.
  EXPECT_TRUE(peer.ReadToEnd(20000));
}

std::string WrongPin(std::string pin) {
  pin[0] = pin[0] == '9' ? '0' : static_cast<char>(pin[0] + 1);
  return pin;
}

// The PIN back-off on the test's clock; its first wait, a minute.
std::chrono::milliseconds UsePinClock(ZovWirelessCopy::Options& options, ManualClock& clock) {
  options.requests.clock = clock.Function();
  options.requests.pinRetryBase = std::chrono::minutes(1);
  return options.requests.pinRetryBase;
}

TEST_F(ZovWirelessCopyTest, AConsoleRegistersWithThePinShownAndTheRecordReachesTheRegistryFile) {
  StartService();
  qlnsim::WirelessConsole console(Console(1), {});
  auto codes = console.Register(requestPort_, kHostId, [&] { return app_.Pin(); });
  EXPECT_EQ(codes.showPin, 200);
  EXPECT_EQ(codes.registerCode, 200);
  EXPECT_FALSE(codes.resultAnswered);
  ASSERT_TRUE(WaitFor([&] { return app_.Count("23") == 1; }));
  EXPECT_EQ(app_.Events(), (std::vector<std::string>{"21 tarq Player-1 0a1b2c3d4e5f", "23 reason 0"}));

  const std::string query =
      "sqlite3 -readonly " + env_.UserHive() +
      " \"SELECT v.name || '=' || CASE WHEN v.type = 4 THEN 'dword' ELSE CAST(v.data AS TEXT) END FROM key_values v"
      " JOIN keys k ON k.id = v.key WHERE k.name = '" +
      Console(1).deviceId + "' ORDER BY v.name\"";
  FILE* pipe = popen(query.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ASSERT_EQ(pclose(pipe), 0) << output;
  // Where it paired from is kept beside the record's own values.
  EXPECT_EQ(output, "Address=127.0.0.1\nClass=dword\nMAC=0a1b2c3d4e5f\nName=Player-1\nRegister=dword\nType=tarq\n");
}

TEST_F(ZovWirelessCopyTest, FourWrongPinsKeepTheSessionAndTheFifthEndsIt) {
  StartService();
  RequestClient client;
  ASSERT_TRUE(client.Connect(requestPort_));
  ASSERT_EQ(client.Request(qlnsim::WriteShowPin(Console(1), kHostId)).status, 200);
  std::string wrong = app_.Pin();
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    Reply reply = client.Request(qlnsim::WriteRegister(wrong));
    EXPECT_EQ(reply.raw, std::string("HTTP/1.1 610 NG\r\n\0", 18)) << attempt;
  }
  EXPECT_EQ(app_.Count("24"), 4u);
  EXPECT_EQ(client.Request(qlnsim::WriteRegister(wrong)).status, 610);
  EXPECT_TRUE(client.WaitClosed(2000));
  ASSERT_TRUE(WaitFor([&] { return app_.Count("23 reason 5") == 1; }));
  EXPECT_FALSE(ZovIsDeviceRegistered(XpStringFromUtf8StdString(Console(1).deviceId)));
}

TEST_F(ZovWirelessCopyTest, RegisterCancelGoesOnlyToSessionsShowingAPin) {
  ManualClock clock;
  auto options = Options();
  UsePinClock(options, clock);
  StartService(options);
  WnRequestListener* listener = wireless_->GetRequestListener();
  RequestClient showing;
  RequestClient other;
  ASSERT_TRUE(showing.Connect(requestPort_));
  ASSERT_TRUE(other.Connect(requestPort_));
  ASSERT_EQ(showing.Request(qlnsim::WriteShowPin(Console(1), kHostId)).status, 200);
  ASSERT_TRUE(WaitFor([&] { return wireless_->GetRequestListener()->SessionCount() == 2; }));
  wireless_->CancelRegistration(true);
  EXPECT_EQ(showing.Read(2000).raw, std::string("REGISTERCANCEL * HTTP/1.1\r\nerrorcode:408\r\n\0", 43));
  EXPECT_FALSE(other.Read(200).received);

  // The registering console may ask again once the cancelled request's wait is over; the first
  // display ends as replaced.
  clock.Advance(listener->PinRetryWait("127.0.0.1"));
  ASSERT_EQ(showing.Request(qlnsim::WriteShowPin(Console(1), kHostId)).status, 200);
  EXPECT_EQ(app_.Count("23 reason 1"), 1u);
  wireless_->CancelRegistration(false);
  Reply cancelled = showing.Read(2000);
  EXPECT_TRUE(cancelled.registerCancel);
  EXPECT_EQ(cancelled.status, 600);
  EXPECT_FALSE(other.Read(200).received);
  // Another console gets 503 while a registration is in progress.
  clock.Advance(listener->PinRetryWait("127.0.0.1"));
  EXPECT_EQ(other.Request(qlnsim::WriteShowPin(Console(2), kHostId)).status, 503);
}

TEST_F(ZovWirelessCopyTest, ANinthConsoleIsRefusedWhileOneOfTheEightMayRegisterAgain) {
  StartService();
  for (int i = 1; i <= 8; ++i) RegisterDirectly(Console(i));
  RequestClient ninth;
  ASSERT_TRUE(ninth.Connect(requestPort_));
  EXPECT_EQ(ninth.Request(qlnsim::WriteShowPin(Console(9), kHostId)).raw, std::string("HTTP/1.1 604 NG\r\n\0", 18));
  EXPECT_TRUE(ninth.WaitClosed(2000));
  EXPECT_EQ(app_.Count("21"), 0u);

  qlnsim::WirelessConsole again(Console(3), {});
  auto codes = again.Register(requestPort_, kHostId, [&] { return app_.Pin(); });
  EXPECT_EQ(codes.showPin, 200);
  EXPECT_EQ(codes.registerCode, 200);
}

TEST_F(ZovWirelessCopyTest, ConnectAnswersByRegistrationAndTheActiveConsole) {
  StartService();
  RegisterDirectly(Console(1));
  qlnsim::WirelessConsole registered(Console(1), {});
  handles_.Set(Console(1).deviceId);
  EXPECT_EQ(registered.Connect(requestPort_), 200);
  handles_.Set(Console(2).deviceId);
  EXPECT_EQ(registered.Connect(requestPort_), 210);

  qlnsim::WirelessConsole unregistered(Console(2), {});
  EXPECT_EQ(unregistered.Connect(requestPort_), 605);
  EXPECT_TRUE(unregistered.Client().WaitClosed(2000));

  // A console that now announces class 1 has its record rewritten.
  ConsoleIdentity box = Console(1);
  box.deviceClass = 1;
  qlnsim::WirelessConsole tvBox(box, {});
  EXPECT_EQ(tvBox.Connect(requestPort_), 210);
  ZovMtpDeviceInfo info;
  info.InitWithId(XpStringFromUtf8StdString(box.deviceId));
  ASSERT_EQ(ZovFindRegisteredDevice(&info), 0u);
  EXPECT_EQ(info.deviceClass, 1u);
}

TEST_F(ZovWirelessCopyTest, ConnectThenStandbyEndsInTheMtpIpHandshakeWithTheConsole) {
  StartService();
  RegisterDirectly(Console(1));
  qlnsim::SimConsole::Options responder;
  responder.expectedGuid = kHostGuidBytes;
  qlnsim::WirelessConsole console(Console(1), responder);
  ASSERT_NE(console.Responder().Port(), 0);
  ASSERT_EQ(console.Connect(requestPort_), 210);
  ASSERT_TRUE(console.Standby());
  const XpString id = XpStringFromUtf8StdString(Console(1).deviceId);
  ASSERT_TRUE(WaitFor([&] { return MtpManagerGetDevice(id).Get() != nullptr; }));
  ASSERT_EQ(MtpManagerConnectDevice(id), 0u);
  EXPECT_TRUE(console.Responder().WaitConnected(5000));
  // The request session goes on after STANDBY.
  EXPECT_EQ(console.Client().Request(qlnsim::WriteConnect(Console(1), console.Responder().Port())).status, 210);
}

// An IPv4 address in host byte order, as the device list's connect reports it.
std::uint32_t HostOrder(const std::string& address) { return ntohl(inet_addr(address.c_str())); }

// The consoles that STANDBY handed on, in place of the device list's connect.
std::mutex handedOnLock;
std::vector<std::string> handedOn;
XpResult RecordHandedOn(std::uint32_t, std::uint16_t, const XpString& deviceId, const XpString&, MtpConnectCancel*) {
  std::lock_guard<std::mutex> lock(handedOnLock);
  handedOn.push_back(deviceId.ToUtf8());
  return 0;
}
std::size_t HandedOn() {
  std::lock_guard<std::mutex> lock(handedOnLock);
  return handedOn.size();
}

// On the test's clock, STANDBYs recorded in place of the device list's connect.
ZovWirelessCopy::Options RecordingOnClock(ZovWirelessCopy::Options options, ManualClock& clock) {
  options.requests.clock = clock.Function();
  options.openIpDevice = &RecordHandedOn;
  return options;
}

// A CONNECT from `from` answered 210, then a STANDBY that is handed on.
bool StandbyHandedOn(RequestClient& asking, std::uint16_t port, const std::string& from,
                     const ConsoleIdentity& console) {
  const std::size_t handed = HandedOn();
  return asking.Connect(port, from) && asking.Request(qlnsim::WriteConnect(console, 15740), 2000).status == 210 &&
         asking.Send(qlnsim::WriteStandby()) && WaitFor([&] { return HandedOn() == handed + 1; });
}

// A STANDBY from `from` in `console`'s name handed on, and the PC's connect to that address failing.
bool FailedConnect(ZovWirelessCopy& wireless, std::uint16_t port, const std::string& from,
                   const ConsoleIdentity& console) {
  RequestClient peer;
  if (!StandbyHandedOn(peer, port, from, console)) return false;
  wireless.OnConnectEnded(XpStringFromUtf8StdString(console.deviceId), HostOrder(from), false);
  return true;
}

// The answer to a CONNECT in `console`'s name from `from`.
int ConnectStatus(std::uint16_t port, const std::string& from, const ConsoleIdentity& console) {
  RequestClient client;
  return client.Connect(port, from) ? client.Request(qlnsim::WriteConnect(console, 15740), 2000).status : 0;
}

// A peer that claims a registered console's id asks for connects that fail. Each failure makes that
// id and the address that asked wait before the next connect, longer each time; other consoles and
// addresses are answered meanwhile, and a connect that succeeds clears the waits.
TEST_F(ZovWirelessCopyTest, AFailedConnectMakesItsConsoleAndItsAddressWaitBeforeTheNext) {
  ManualClock clock;
  auto options = Options();
  options.requests.clock = clock.Function();
  options.openIpDevice = &RecordHandedOn;
  const std::chrono::milliseconds base = options.requests.connectRetryBase;
  StartService(options);
  RegisterDirectly(Console(1));
  RegisterDirectly(Console(2));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string peer = "127.0.5.30";
  const std::string other = "127.0.5.31";
  const std::string claimed = Console(1).deviceId;
  const std::size_t before = HandedOn();
  // The peer asks for a connect with the console's id; the PC's connect to it fails.
  auto failedConnect = [&](RequestClient& asking) {
    if (!StandbyHandedOn(asking, requestPort_, peer, Console(1))) return false;
    wireless_->OnConnectEnded(XpStringFromUtf8StdString(claimed), HostOrder(peer), false);
    return true;
  };
  RequestClient asking;
  RequestClient early;
  ASSERT_TRUE(early.Connect(requestPort_, peer));
  ASSERT_EQ(early.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
  ASSERT_TRUE(failedConnect(asking));

  ConsoleIdentity upper = Console(1);
  std::transform(upper.deviceId.begin(), upper.deviceId.end(), upper.deviceId.begin(), ::toupper);
  const struct {
    std::string from;
    ConsoleIdentity console;
    int code;
  } cases[] = {
      {peer, Console(1), 503}, {peer, Console(2), 503},  {other, Console(1), 503},
      {other, upper, 503},     {other, Console(2), 210}, {"127.0.0.1", Console(2), 210},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    RequestClient client;
    ASSERT_TRUE(client.Connect(requestPort_, cases[i].from));
    EXPECT_EQ(client.Request(qlnsim::WriteConnect(cases[i].console, 15740), 2000).status, cases[i].code)
        << "case " << i;
  }
  // A STANDBY on a session whose CONNECT was answered before the failure is not handed on either.
  ASSERT_TRUE(early.Send(qlnsim::WriteStandby()));
  EXPECT_TRUE(early.WaitClosed(2000));
  EXPECT_EQ(HandedOn(), before + 1);
  EXPECT_EQ(listener->ConnectRetryWait(peer, claimed), base);

  // Once the wait is over the next connect may start; failing, it makes them wait twice as long.
  clock.Advance(base);
  RequestClient second;
  ASSERT_TRUE(failedConnect(second));
  EXPECT_EQ(listener->ConnectRetryWait(peer, Console(2).deviceId), base * 2);
  EXPECT_EQ(listener->ConnectRetryWait(other, claimed), base * 2);

  // A connect of that console that succeeds clears both waits: the next failure waits the first
  // wait again. It also makes its address the one the console is known at, where a failure holds
  // that address only.
  clock.Advance(base * 2);
  RequestClient third;
  ASSERT_TRUE(third.Connect(requestPort_, peer));
  ASSERT_EQ(third.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
  ASSERT_TRUE(third.Send(qlnsim::WriteStandby()));
  ASSERT_TRUE(WaitFor([&] { return HandedOn() == before + 3; }));
  wireless_->OnConnectEnded(XpStringFromUtf8StdString(claimed), HostOrder(peer), true);
  RequestClient fourth;
  ASSERT_TRUE(failedConnect(fourth));
  EXPECT_EQ(listener->ConnectRetryWait(peer, Console(2).deviceId), base);
  EXPECT_EQ(listener->ConnectRetryWait(other, claimed), std::chrono::milliseconds(0));
  ASSERT_TRUE(FailedConnect(*wireless_, requestPort_, other, Console(1)));
  EXPECT_EQ(listener->ConnectRetryWait("127.0.5.35", claimed), base);
}

// Failed connects in a console's name do not hold that console where it is known to be: where it
// paired from, then where it asked for its last connect that succeeded. A STANDBY in its name while
// its connect is under way does not move that place.
TEST_F(ZovWirelessCopyTest, FailedConnectsInAConsolesNameDoNotHoldItWhereItIsKnownToBe) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  qlnsim::WirelessConsole pairing(Console(1), {});
  ASSERT_EQ(pairing.Register(requestPort_, kHostId, [&] { return app_.Pin(); }).registerCode, 200);
  const std::string paired = "127.0.0.1";
  const std::string id = Console(1).deviceId;
  WnRequestListener* listener = wireless_->GetRequestListener();
  auto fail = [&](const std::string& from) { return FailedConnect(*wireless_, requestPort_, from, Console(1)); };
  auto expectStatuses = [&](const std::vector<std::pair<std::string, int>>& cases, const char* when) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(ConnectStatus(requestPort_, cases[i].first, Console(1)), cases[i].second) << when << ", case " << i;
    }
  };
  ASSERT_TRUE(fail("127.0.5.30"));
  expectStatuses({{paired, 210}, {"127.0.5.32", 503}, {"127.0.5.40", 503}}, "after pairing");

  // The console connects from a new address; a peer's STANDBY in its name comes in meanwhile.
  clock.Advance(listener->ConnectRetryWait("127.0.5.40", id));
  RequestClient held;
  ASSERT_TRUE(held.Connect(requestPort_, "127.0.5.31"));
  ASSERT_EQ(held.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
  RequestClient console;
  ASSERT_TRUE(StandbyHandedOn(console, requestPort_, "127.0.5.40", Console(1)));
  const std::size_t handed = HandedOn();
  ASSERT_TRUE(held.Send(qlnsim::WriteStandby()));
  ASSERT_TRUE(WaitFor([&] { return HandedOn() == handed + 1; }));
  wireless_->OnConnectEnded(XpStringFromUtf8StdString(id), HostOrder("127.0.5.40"), true);

  ASSERT_TRUE(fail("127.0.5.33"));
  expectStatuses({{"127.0.5.40", 210}, {paired, 503}, {"127.0.5.31", 503}}, "after its connect");
}

// A STANDBY in a console's name that leads to no connect (another console is connected, the
// announcement was dropped) settles nothing: the console's own connect that succeeds makes its own
// address the one it is known at, and failures in its name from elsewhere then hold everyone else.
TEST_F(ZovWirelessCopyTest, OnlyTheConnectAStandbyLedToSettlesIt) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  RegisterDirectly(Console(1));
  const XpString id = XpStringFromUtf8StdString(Console(1).deviceId);
  const std::string own = "127.0.0.1";
  const std::string peer = "127.0.5.30";
  const std::string failing = "127.0.5.33";
  RequestClient first;
  ASSERT_TRUE(StandbyHandedOn(first, requestPort_, peer, Console(1)));
  RequestClient console;
  ASSERT_TRUE(StandbyHandedOn(console, requestPort_, own, Console(1)));
  wireless_->OnConnectEnded(id, HostOrder(own), true);
  ASSERT_TRUE(FailedConnect(*wireless_, requestPort_, failing, Console(1)));
  const std::pair<std::string, int> cases[] = {{own, 210}, {peer, 503}, {failing, 503}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ConnectStatus(requestPort_, cases[i].first, Console(1)), cases[i].second) << "case " << i;
  }
}

// Where a console paired from, and where its last connect that succeeded went, are kept with its
// registration: after a restart, failures in its name from elsewhere do not hold it there.
TEST_F(ZovWirelessCopyTest, WhereAConsoleIsKnownToBeOutlivesARestart) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  PairConsole(Console(1));
  const XpString id = XpStringFromUtf8StdString(Console(1).deviceId);
  const struct {
    std::string connectedFrom;  // empty: none since pairing
    std::string known;
    std::string elsewhere;
  } rounds[] = {{"", "127.0.0.1", "127.0.5.32"}, {"127.0.5.40", "127.0.5.40", "127.0.0.1"}};
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    if (!rounds[i].connectedFrom.empty()) {
      clock.Advance(wireless_->GetRequestListener()->ConnectRetryWait(rounds[i].connectedFrom, Console(1).deviceId));
      RequestClient console;
      ASSERT_TRUE(StandbyHandedOn(console, requestPort_, rounds[i].connectedFrom, Console(1)));
      wireless_->OnConnectEnded(id, HostOrder(rounds[i].connectedFrom), true);
    }
    RestartService(options);
    ASSERT_TRUE(FailedConnect(*wireless_, requestPort_, "127.0.5.30", Console(1)));
    EXPECT_EQ(ConnectStatus(requestPort_, rounds[i].known, Console(1)), 210);
    EXPECT_EQ(ConnectStatus(requestPort_, rounds[i].elsewhere, Console(1)), 503);
    ZovMtpDeviceInfo stored;
    stored.InitWithId(id);
    ASSERT_EQ(ZovFindRegisteredDevice(&stored), 0u);
    EXPECT_EQ(stored.address.ToUtf8(), rounds[i].known);
  }
}

// A console removed and registered again is stored with where it is known to be now: paired again
// from the same address, or registered again and connected from there. Also when its key went
// without the service hearing of it. After a restart, a failure in its name from elsewhere does not
// hold it there.
TEST_F(ZovWirelessCopyTest, AConsoleRemovedAndRegisteredAgainIsStoredWithItsAddress) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  const XpString id = XpStringFromUtf8StdString(Console(1).deviceId);
  const std::string own = "127.0.0.1";
  const struct {
    bool removalSeen;
    bool paired;  // else registered without a PIN, then connected
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    PairConsole(Console(1));
    ASSERT_EQ(ZovUnregisterDevice(cases[i].removalSeen ? &store_ : nullptr, id), 0u);
    if (cases[i].paired) {
      PairConsole(Console(1));
    } else {
      RegisterDirectly(Console(1));
      RequestClient console;
      ASSERT_TRUE(StandbyHandedOn(console, requestPort_, own, Console(1)));
      wireless_->OnConnectEnded(id, HostOrder(own), true);
    }
    RestartService(options);
    ZovMtpDeviceInfo stored;
    stored.InitWithId(id);
    ASSERT_EQ(ZovFindRegisteredDevice(&stored), 0u);
    EXPECT_EQ(stored.address.ToUtf8(), own);
    ASSERT_TRUE(FailedConnect(*wireless_, requestPort_, "127.0.5.30", Console(1)));
    EXPECT_EQ(ConnectStatus(requestPort_, own, Console(1)), 210);
    // That failure's wait is over before the next case.
    clock.Advance(options.requests.connectRetryMost);
  }
}

// After a restart the console has moved (a new lease), and whoever now holds the address it is known
// at fails connects in its name each time its own wait ends: that holds the address it fails at, not
// the console where it is now.
TEST_F(ZovWirelessCopyTest, FailuresWhereAConsoleIsKnownHoldOnlyThatAddress) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  PairConsole(Console(1));
  RestartService(options);
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string stored = "127.0.0.1";
  const std::string now = "127.0.0.2";
  // Half an hour on the test's clock: the console asks every 2 s.
  constexpr std::chrono::milliseconds kPace{2000};
  constexpr int kTries = 900;
  std::chrono::milliseconds at{0};
  std::chrono::milliseconds peerNext{0};
  int served = 0;
  int peerFailures = 0;
  for (int i = 0; i < kTries; ++i) {
    const std::chrono::milliseconds due = kPace * i;
    while (peerNext <= due) {
      clock.Advance(peerNext - at);
      at = peerNext;
      ASSERT_TRUE(FailedConnect(*wireless_, requestPort_, stored, Console(1))) << "failure " << peerFailures;
      ++peerFailures;
      peerNext = at + listener->ConnectRetryWait(stored, Console(1).deviceId);
    }
    clock.Advance(due - at);
    at = due;
    served += ConnectStatus(requestPort_, now, Console(1)) == 210;
  }
  std::printf("the moved console was answered in %d of %d tries; %d failures at its stored address\n", served, kTries,
              peerFailures);
  EXPECT_EQ(served, kTries);
}

// A STANDBY hands the console on without the request server waiting for the link to open (a
// connect may take its whole deadline): other requests are answered meanwhile.
std::mutex heldOpenLock;
std::condition_variable heldOpenChanged;
int heldOpens = 0;
bool heldOpenReleased = false;
XpResult HeldOpen(std::uint32_t, std::uint16_t, const XpString&, const XpString&, MtpConnectCancel*) {
  std::unique_lock<std::mutex> lock(heldOpenLock);
  ++heldOpens;
  heldOpenChanged.notify_all();
  heldOpenChanged.wait(lock, [] { return heldOpenReleased; });
  return 0;
}

TEST_F(ZovWirelessCopyTest, TheRequestServerDoesNotWaitForTheLinkAStandbyOpens) {
  auto options = Options();
  options.openIpDevice = &HeldOpen;
  struct Release {
    ~Release() {
      std::lock_guard<std::mutex> lock(heldOpenLock);
      heldOpenReleased = true;
      heldOpenChanged.notify_all();
    }
  } release;
  StartService(options);
  RegisterDirectly(Console(1));
  RegisterDirectly(Console(2));
  RequestClient console;
  ASSERT_TRUE(console.Connect(requestPort_));
  ASSERT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
  ASSERT_TRUE(console.Send(qlnsim::WriteStandby()));
  {
    std::unique_lock<std::mutex> lock(heldOpenLock);
    ASSERT_TRUE(heldOpenChanged.wait_for(lock, std::chrono::seconds(5), [] { return heldOpens == 1; }));
  }
  EXPECT_EQ(ConnectStatus(requestPort_, "127.0.5.50", Console(2)), 210);
  EXPECT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += !entry.path().empty();
  return count;
}

// The device list's own open, counted, so that a test can wait until a STANDBY has been handed on.
std::mutex openedLock;
std::condition_variable openedChanged;
std::size_t opened = 0;
XpResult CountedOpen(std::uint32_t address, std::uint16_t port, const XpString& deviceId, const XpString& hostGuid,
                     MtpConnectCancel* cancel) {
  const XpResult result = MtpManagerOpenIpDevice(address, port, deviceId, hostGuid, cancel);
  std::lock_guard<std::mutex> lock(openedLock);
  ++opened;
  openedChanged.notify_all();
  return result;
}
std::size_t Opened() {
  std::lock_guard<std::mutex> lock(openedLock);
  return opened;
}
bool WaitOpened(std::size_t count) {
  std::unique_lock<std::mutex> lock(openedLock);
  return openedChanged.wait_for(lock, std::chrono::seconds(10), [&] { return opened >= count; });
}

// The application's side of an arrival, as its watchdog, statechart and connect task do it: the
// slot is asked to connect the console that arrived (when there is a slot).
class ArrivalsToSlot : public IMtpManagerCallback {
 public:
  void OnDeviceArrived(const XpString& deviceId) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrived_.push_back(deviceId.ToUtf8());
    }
    if (slot) slot->ConnectDevice(deviceId);
  }
  void OnDeviceRemoved(const XpString&) override {}
  void OnEvent(MtpAbstractDevice*, MtpContainer&, std::uint64_t) override {}
  void OnDeviceLost(const XpString&, std::uint64_t) override {}
  std::vector<std::string> Arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_;
  }
  ZovMtpDeviceManager* slot = nullptr;

 private:
  std::mutex mutex_;
  std::vector<std::string> arrived_;
};

// A linked console's id and an unlinked one's in every letter case, CONNECT and STANDBY from another
// address, through the request server, the device list and the slot: each spelling is that console,
// answered as its own id is, and leaves no device listed and no descriptor open.
TEST_F(ZovWirelessCopyTest, AConsolesIdInEveryLetterCaseIsThatConsoleAndHoldsNothingMore) {
  // The link answers every probe; a loaded sanitized run must not take a late answer for none.
  MtpManagerSetProbeWaitForTesting(std::chrono::seconds(20));
  struct RestoreProbeWait {
    ~RestoreProbeWait() { MtpManagerSetProbeWaitForTesting(MTPIP_PROBE_WAIT); }
  } restore;
  // The slot makes the device list its own.
  MtpManagerTerminate();
  ArrivalsToSlot arrivals;
  ZovMtpEventObserverList observers;
  ZovMtpDeviceManager slot(nullptr, nullptr, &observers, nullptr, u"qlnsim.example: 1.0");
  arrivals.slot = &slot;
  ASSERT_EQ(MtpManagerStartEventThread(&arrivals), 0u);
  auto options = Options();
  options.openIpDevice = &CountedOpen;
  StartService(options);
  ConsoleIdentity linked = Console(1);
  linked.deviceId = "00000000000000000000000000abcdef";
  ConsoleIdentity unlinked = Console(2);
  unlinked.deviceId = "0000000000000000000000000fedcba9";
  RegisterDirectly(linked);
  RegisterDirectly(unlinked);
  qlnsim::SimConsole::Options responder;
  responder.expectedGuid = kHostGuidBytes;
  // As a console does, it probes within the PC's event deadline, however long the test runs.
  responder.probeIntervalMs = 2000;
  qlnsim::WirelessConsole console(linked, responder);
  ASSERT_EQ(console.Connect(requestPort_), 210);
  ASSERT_TRUE(console.Standby());
  ASSERT_TRUE(WaitFor([&] { return !slot.GetDevice().IsNull(); }));
  handles_.Set(linked.deviceId);
  WnRequestListener* listener = wireless_->GetRequestListener();
  // CONNECT and STANDBY in a console's name, spelled so, from another address.
  auto standby = [&](const ConsoleIdentity& console, const std::string& spelling, int status) {
    ConsoleIdentity spelled = console;
    spelled.deviceId = spelling;
    RequestClient peer;
    ASSERT_TRUE(peer.Connect(requestPort_, "127.0.5.60"));
    EXPECT_EQ(peer.Request(qlnsim::WriteConnect(spelled, 15740), 2000).status, status) << spelling;
    const std::size_t handed = Opened();
    ASSERT_TRUE(peer.Send(qlnsim::WriteStandby()));
    ASSERT_TRUE(WaitOpened(handed + 1)) << spelling;
  };
  // The linked console's own spelling first, as any peer that heard it may send it (the refusal
  // is logged once).
  standby(linked, linked.deviceId, 200);
  ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 1; }));
  const std::size_t descriptors = OpenDescriptors();

  const struct {
    const ConsoleIdentity& console;
    int status;
  } consoles[] = {{linked, 200}, {unlinked, 210}};
  for (const auto& each : consoles) {
    for (const std::string& spelling : LetterCases(each.console.deviceId)) standby(each.console, spelling, each.status);
  }
  ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 1; }));
  std::vector<XpString> listed;
  MtpManagerListDeviceIds(&listed);
  EXPECT_EQ(listed.size(), 1u);
  if (!listed.empty()) {
    EXPECT_EQ(listed[0].ToUtf8(), linked.deviceId);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // The linked console keeps its link; the unlinked one arrived under the spelling it paired with,
  // once per STANDBY, and its connect was not made while the other is linked.
  EXPECT_TRUE(slot.IsConnectedDevice(XpStringFromUtf8StdString(linked.deviceId)));
  std::vector<std::string> expected(1, linked.deviceId);
  expected.resize(1 + LetterCases(unlinked.deviceId).size(), unlinked.deviceId);
  EXPECT_EQ(arrivals.Arrived(), expected);
  wireless_->Stop();
  wireless_.reset();
  MtpManagerCloseCurrentDevice();
}

// The descriptors of the process, all but a few taken, for as long as it lives.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    const int copied = open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit lower = saved_;
    lower.rlim_cur = static_cast<rlim_t>(highest + 16);
    setrlimit(RLIMIT_NOFILE, &lower);
    if (copied >= 0) fillers_.push_back(copied);
    for (int fd; copied >= 0 && (fd = fcntl(copied, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers_.push_back(fd);
    short_ = copied >= 0 && errno == EMFILE;
  }
  ~DescriptorShortage() { End(); }
  bool Short() const { return short_; }
  void End() {
    for (int fd : fillers_) close(fd);
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool short_ = false;
};

// A connection that comes while the process has no descriptor left waits in the system's queue:
// the server does not try to accept it over and over, but again once a session of its own has
// ended, and the connection is then served.
TEST_F(ZovWirelessCopyTest, AnAcceptThatFindsNoDescriptorWaitsForOneInsteadOfTryingAgainAtOnce) {
  auto options = Options();
  // Only a session's end, never the delay, ends the wait here.
  options.requests.acceptRetryDelay = std::chrono::hours(1);
  StartService(options);
  WnRequestListener* listener = wireless_->GetRequestListener();
  RequestClient first;
  ASSERT_TRUE(first.Connect(requestPort_));
  ASSERT_EQ(first.Request(qlnsim::WriteUpdate(kHostId)).status, 200);
  const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(requestPort_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.Short());
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(WaitFor([&] { return listener->AcceptsFailed() >= 1; }));
    // The server's thread has gone round since (it answered): it tried no second accept.
    EXPECT_EQ(first.Request(qlnsim::WriteUpdate(kHostId)).status, 200);
    EXPECT_EQ(listener->AcceptsFailed(), 1u);
  }
  // Descriptors are free again, yet only a session's end says so to the server.
  EXPECT_EQ(first.Request(qlnsim::WriteUpdate(kHostId)).status, 200);
  EXPECT_EQ(listener->SessionCount(), 1u);
  first.Close();
  const std::string update = qlnsim::WriteUpdate(kHostId);
  ASSERT_EQ(send(waiting, update.data(), update.size(), MSG_NOSIGNAL), static_cast<ssize_t>(update.size()));
  std::string reply;
  char byte = 1;
  pollfd entry{waiting, POLLIN, 0};
  while (byte != 0 && poll(&entry, 1, 10000) == 1 && recv(waiting, &byte, 1, 0) == 1) reply += byte;
  EXPECT_EQ(qlnsim::ParseReply(reply).status, 200);
  EXPECT_EQ(listener->AcceptsFailed(), 1u);
  close(waiting);
}

// What the console's side of the link does when the PC opens its session, held until the test says.
class HeldSessionOpening {
 public:
  explicit HeldSessionOpening(qlnsim::SimConsole& console) {
    console.SetHandler(0x1002, [this](qlnsim::Session& session, const qlnsim::Operation& operation) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++asked_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      lock.unlock();
      session.Respond(0x2001, operation.transactionId);
    });
  }
  ~HeldSessionOpening() { Release(); }
  bool WaitAsked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return asked_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool released_ = false;
};

// A listed console announces itself again and the PC's connect to it is under way when the service
// is switched off: once Stop has returned, that connect makes no link and no arrival is reported,
// whatever the console does afterwards.
TEST_F(ZovWirelessCopyTest, AfterStopNoAnnouncementHandedOnBeforeLinksAConsoleOrReportsItArrived) {
  ArrivalsToSlot arrivals;
  ASSERT_EQ(MtpManagerStartEventThread(&arrivals), 0u);
  StartService();
  RegisterDirectly(Console(1));
  qlnsim::SimConsole::Options responder;
  responder.expectedGuid = kHostGuidBytes;
  qlnsim::WirelessConsole console(Console(1), responder);
  HeldSessionOpening opening(console.Responder());
  // The first STANDBY lists the console (nobody connects it here); the next one reconnects it.
  ASSERT_EQ(console.Connect(requestPort_), 210);
  ASSERT_TRUE(console.Standby());
  ASSERT_TRUE(WaitFor([&] { return arrivals.Arrived().size() == 1; }));
  ASSERT_EQ(console.Connect(requestPort_), 210);
  ASSERT_TRUE(console.Standby());
  ASSERT_TRUE(opening.WaitAsked());
  wireless_->Stop();
  const std::size_t arrivedAtStop = arrivals.Arrived().size();
  opening.Release();
  // Its worker has ended with it: whatever the announcement was to do is done.
  wireless_.reset();
  EXPECT_EQ(arrivedAtStop, 1u);
  EXPECT_EQ(arrivals.Arrived().size(), arrivedAtStop);
  EXPECT_TRUE(MtpManagerGetDevice(XpStringFromUtf8StdString(Console(1).deviceId)).IsNull());
  EXPECT_TRUE(MtpManagerGetCurrent().IsNull());
  MtpManagerCloseCurrentDevice();
}

TEST_F(ZovWirelessCopyTest, RequestsAreAnsweredByTheirTextAndMalformedOnesEndTheSession) {
  StartService();
  RegisterDirectly(Console(1));
  handles_.Set(Console(1).deviceId);
  const std::string id = Console(1).deviceId;
  const std::string connect = qlnsim::WriteConnect(Console(1), 15740);
  struct Case {
    std::vector<std::string> segments;
    int code;  // 0: no reply
    bool closed;
  } cases[] = {
      {{connect}, 200, false},
      {{"CONN", "ECT * HTTP/1.1\r\ndevice-id:" + id, "\r\ndevice-port:15740\r\n"}, 200, false},
      {{connect.substr(0, connect.size() - 2) + std::string(1, '\0')}, 200, false},
      {{"CONNECT * HTTP/1.1\r\ndevice-port:15740\r\n"}, 500, true},
      {{"CONNECT * HTTP/1.1\r\ndevice-id:" + id + "\r\n"}, 500, true},
      {{"CONNECT * HTTP/1.1\r\ndevice-id:" + id + "\r\ndevice-port:000\r\n"}, 500, true},
      {{"CONNECT * HTTP/1.1\r\ndevice-id:" + id + "\r\ndevice-port:65536\r\n"}, 500, true},
      {{"CONNECT * HTTP/1.1\r\ndevice-id:" + id + "\r\ndevice-port:99999\r\n"}, 500, true},
      {{"HELLO * HTTP/1.1\r\n"}, 500, true},
      {{"UPDATE * HTTP/1.1\r\n"}, 500, true},
      {{qlnsim::WriteUpdate("99999999-4455-6677-8899-aabbccddeeff")}, 601, true},
      {{qlnsim::WriteUpdate(kHostId)}, 200, false},
      {{"SHOWPIN * HTTP/1.1\r\ndevice-id:" + id + "\r\n"}, 601, true},
      {{"SHOWPIN * HTTP/1.1\r\nhost-id:" + kHostId + "\r\n"}, 602, true},
      {{"SHOWPIN * HTTP/1.1\r\nhost-id:" + kHostId + "\r\ndevice-id:" + id + "\r\ndevice-type:tarq\r\n"}, 603, true},
      {{qlnsim::WriteShowPin(Console(1), "99999999-4455-6677-8899-aabbccddeeff")}, 601, true},
      {{qlnsim::WriteRegister("12345678")}, 500, true},
      {{qlnsim::WriteRegisterResult(200)}, 0, true},
      {{qlnsim::WriteStandby()}, 0, true},
      {{std::string(kWnMaxRequestSize + 10, 'a')}, 500, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    RequestClient client;
    ASSERT_TRUE(client.Connect(requestPort_));
    for (const auto& segment : cases[i].segments) {
      ASSERT_TRUE(client.Send(segment));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Reply reply = client.Read(cases[i].code ? 2000 : 200);
    EXPECT_EQ(reply.status, cases[i].code) << "case " << i;
    if (cases[i].code) {
      EXPECT_TRUE(reply.endsWithCrLfNul) << "case " << i;
      EXPECT_EQ(reply.word, cases[i].code < 300 ? "OK" : "NG") << "case " << i;
    }
    EXPECT_EQ(client.WaitClosed(cases[i].closed ? 2000 : 100), cases[i].closed) << "case " << i;
  }
  EXPECT_EQ(app_.updates, std::vector<std::string>{"99990990"});
  // STANDBY without an accepted CONNECT handed nothing on.
  std::vector<XpString> ids;
  MtpManagerListDeviceIds(&ids);
  EXPECT_TRUE(ids.empty());
}

TEST_F(ZovWirelessCopyTest, SilentConnectionsAreClosedWhenTheirReadTimeRunsOut) {
  auto options = Options();
  options.requests.readTimeout = std::chrono::milliseconds(1500);
  StartService(options);
  RequestClient silent;
  ASSERT_TRUE(silent.Connect(requestPort_));
  ASSERT_TRUE(WaitFor([&] { return wireless_->GetRequestListener()->SessionCount() == 1; }));
  EXPECT_TRUE(silent.WaitClosed(5000));
  EXPECT_TRUE(WaitFor([&] { return wireless_->GetRequestListener()->SessionCount() == 0; }));
}

// Loopback addresses 127.0.0.x stand for other hosts on the network.
std::string Host(std::size_t n) { return "127.0.0." + std::to_string(n); }

TEST_F(ZovWirelessCopyTest, SilentConnectionsMakeRoomForARegisteredConsole) {
  StartService();
  RegisterDirectly(Console(1));
  handles_.Set(Console(1).deviceId);
  std::vector<std::unique_ptr<RequestClient>> idle;
  for (std::size_t i = 0; i < WnRequestListener::kMaxSessions; ++i) {
    idle.push_back(std::make_unique<RequestClient>());
    ASSERT_TRUE(idle.back()->Connect(requestPort_, Host(10 + i / WnRequestListener::kMaxSessionsPerAddress)));
    // One at a time, so that the order of acceptance is the order of the list.
    ASSERT_TRUE(WaitFor([&] { return wireless_->GetRequestListener()->SessionCount() == i + 1; }));
  }
  qlnsim::WirelessConsole console(Console(1), {});
  EXPECT_EQ(console.Connect(requestPort_), 200);
  EXPECT_TRUE(idle[0]->WaitClosed(2000));
  EXPECT_FALSE(idle[1]->WaitClosed(100));
  EXPECT_EQ(wireless_->GetRequestListener()->SessionCount(), WnRequestListener::kMaxSessions);
}

TEST_F(ZovWirelessCopyTest, OneAddressHoldsAFewSessionsAndANewcomerFromThereReplacesItsOldest) {
  StartService();
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::size_t perAddress = WnRequestListener::kMaxSessionsPerAddress;
  std::vector<std::unique_ptr<RequestClient>> clients;
  auto connect = [&](const std::string& from) {
    clients.push_back(std::make_unique<RequestClient>());
    return clients.back()->Connect(requestPort_, from);
  };
  for (std::size_t i = 0; i < perAddress; ++i) {
    ASSERT_TRUE(connect(Host(2)));
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == i + 1; }));
  }
  // One more from that address pushes its oldest silent one out.
  ASSERT_TRUE(connect(Host(2)));
  EXPECT_TRUE(clients[0]->WaitClosed(2000));
  for (std::size_t i = 1; i <= perAddress; ++i)
    EXPECT_EQ(clients[i]->Request(qlnsim::WriteUpdate(kHostId)).status, 200);
  // With all of them busy the newcomer still gets in, in place of the oldest that spoke.
  ASSERT_TRUE(connect(Host(2)));
  EXPECT_EQ(clients.back()->Request(qlnsim::WriteUpdate(kHostId)).status, 200);
  EXPECT_TRUE(clients[1]->WaitClosed(2000));
  EXPECT_FALSE(clients[2]->WaitClosed(100));
  EXPECT_EQ(listener->SessionCount(), perAddress);
}

// Addresses 127.0.9.x: hosts of a peer that fills the server.
std::string PeerHost(std::size_t n) { return "127.0.9." + std::to_string(n); }

// The console's id is in every search it broadcasts and the host id in every discovery reply: a
// session that repeats either must not hold its place against the console.
TEST_F(ZovWirelessCopyTest, SessionsThatRepeatTheConsolesIdOrTheHostIdMakeRoomForTheConsole) {
  ManualClock clock;
  auto options = Options();
  options.requests.clock = clock.Function();
  StartService(options);
  RegisterDirectly(Console(1));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string connect = qlnsim::WriteConnect(Console(1), 15740);
  const struct {
    std::string request;
    int code;
  } attacks[] = {{connect, 210}, {qlnsim::WriteUpdate(kHostId), 200}};
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.request);
    std::vector<std::unique_ptr<RequestClient>> peers;
    // Each a round trip before the next: its grace is over when the next comes.
    auto join = [&](std::size_t host) {
      peers.push_back(std::make_unique<RequestClient>());
      const bool answered = peers.back()->Connect(requestPort_, PeerHost(host)) &&
                            peers.back()->Request(attack.request, 2000).status == attack.code;
      clock.Advance(options.requests.newcomerGrace);
      return answered;
    };
    // Four addresses fill every place with sessions that have spoken.
    for (std::size_t i = 0; i < WnRequestListener::kMaxSessions; ++i)
      ASSERT_TRUE(join(10 + i / WnRequestListener::kMaxSessionsPerAddress)) << i;
    ASSERT_EQ(listener->SessionCount(), WnRequestListener::kMaxSessions);

    RequestClient console;
    ASSERT_TRUE(console.Connect(requestPort_, PeerHost(100)));
    EXPECT_EQ(console.Request(connect, 2000).status, 210);
    EXPECT_TRUE(peers[0]->WaitClosed(2000));
    // No STANDBY follows: the console's session, and those of the peers, no longer wait for one.
    clock.Advance(options.requests.standbyHold);

    // Every newcomer that speaks is answered. The four first addresses lose what they hold beyond
    // one session first (11 sessions), then, as everyone else, the sessions heard from least
    // recently go: their last ones (4), the console's, which spoke before all newcomers, and the
    // first four newcomers.
    const std::size_t first = peers.size();
    for (std::size_t host = 20; host < 40; ++host) ASSERT_TRUE(join(host)) << host;
    for (std::size_t i = 0; i < first + 4; ++i) EXPECT_TRUE(peers[i]->WaitClosed(2000)) << i;
    EXPECT_TRUE(console.WaitClosed(2000));
    for (std::size_t i = first + 4; i < peers.size(); ++i) EXPECT_FALSE(peers[i]->WaitClosed(0)) << i;
    EXPECT_EQ(listener->SessionCount(), WnRequestListener::kMaxSessions);
    // Asking again, the console is answered.
    ASSERT_TRUE(console.Connect(requestPort_, PeerHost(100)));
    EXPECT_EQ(console.Request(connect, 2000).status, 210);

    peers.clear();
    console.Close();
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0; }));
  }
}

// Peers on many addresses that each hold one request connection: each sends its request as soon
// as it is connected, again every 20 s, and connects anew as soon as the server cuts it. Answers
// are read or left unread. Threads share the addresses; each thread connects one peer at a time.
class Crowd {
 public:
  Crowd(std::uint16_t port, std::vector<std::string> addresses, std::string request, bool readAnswers)
      : port_(port), request_(std::move(request)), readAnswers_(readAnswers) {
    constexpr std::size_t kThreads = 4;
    for (std::size_t t = 0; t < kThreads; ++t) {
      std::vector<std::string> share;
      for (std::size_t i = t; i < addresses.size(); i += kThreads) share.push_back(addresses[i]);
      threads_.emplace_back([this, share] { Run(share); });
    }
  }
  ~Crowd() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  std::size_t Connections() const { return connections_.load(); }

 private:
  struct Peer {
    std::string address;
    int fd = -1;
    std::chrono::steady_clock::time_point sent;
  };
  bool Join(Peer& peer) {
    peer.fd = ConnectFrom(port_, peer.address);
    if (peer.fd < 0 || !Say(peer)) {
      Drop(peer);
      return false;
    }
    ++connections_;
    return true;
  }
  bool Say(Peer& peer) {
    peer.sent = std::chrono::steady_clock::now();
    return send(peer.fd, request_.data(), request_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(request_.size());
  }
  static void Drop(Peer& peer) {
    if (peer.fd >= 0) close(peer.fd);
    peer.fd = -1;
  }
  void Run(const std::vector<std::string>& addresses) {
    std::vector<Peer> peers;
    for (const auto& address : addresses) peers.push_back({address, -1, {}});
    std::vector<pollfd> waits;
    while (!stop_) {
      waits.clear();
      for (Peer& peer : peers) {
        if (peer.fd < 0) Join(peer);
        if (peer.fd >= 0 && std::chrono::steady_clock::now() - peer.sent >= std::chrono::seconds(20)) Say(peer);
        // Left unread, answers only show the end of the connection.
        waits.push_back({peer.fd, static_cast<short>(POLLRDHUP | (readAnswers_ ? POLLIN : 0)), 0});
      }
      if (poll(waits.data(), waits.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (waits[i].fd < 0 || !waits[i].revents) continue;
        char buffer[512];
        const bool ended = (waits[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) ||
                           recv(peers[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
        if (ended) Drop(peers[i]);
      }
    }
    for (Peer& peer : peers) Drop(peer);
  }

  std::uint16_t port_;
  std::string request_;
  bool readAnswers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::vector<std::thread> threads_;
};

// A console's CONNECT tried again and again while a crowd holds the server: how many tries were
// answered 210 and the longest time without an answer.
struct ConsoleTries {
  int tries = 0;
  int answered = 0;
  std::chrono::milliseconds longestUnserved{0};
};
ConsoleTries TryConnects(std::uint16_t port, const std::string& connect, int tries) {
  ConsoleTries result;
  auto served = std::chrono::steady_clock::now();
  for (int i = 0; i < tries; ++i) {
    RequestClient console;
    const bool answered = console.Connect(port, "127.0.3.1") && console.Request(connect, 5000).status == 210;
    const auto now = std::chrono::steady_clock::now();
    result.longestUnserved =
        std::max(result.longestUnserved, std::chrono::duration_cast<std::chrono::milliseconds>(now - served));
    if (answered) {
      ++result.answered;
      served = now;
    }
    ++result.tries;
    // The console's pace, not a wait for the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return result;
}

// Each address of a crowd holds one session answered with success, a request any peer can make; the
// crowd reconnects as soon as it is cut. A console that connects and speaks at once is answered.
TEST_F(ZovWirelessCopyTest, AConsoleIsAnsweredWhileACrowdOfAddressesHoldsEveryPlace) {
  StartService();
  RegisterDirectly(Console(1));
  RegisterDirectly(Console(2));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const struct {
    std::size_t addresses;
    std::string request;
    bool readAnswers;
  } cases[] = {
      {WnRequestListener::kMaxSessions, qlnsim::WriteConnect(Console(2), 15740), true},
      {WnRequestListener::kMaxSessions, qlnsim::WriteUpdate(kHostId), false},
      {200, qlnsim::WriteConnect(Console(2), 15740), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> addresses;
    for (std::size_t n = 1; n <= cases[i].addresses; ++n) addresses.push_back("127.0.7." + std::to_string(n));
    const auto start = std::chrono::steady_clock::now();
    ConsoleTries result;
    std::size_t connections = 0;
    const std::size_t read = wireless_->Requests();
    {
      Crowd crowd(requestPort_, addresses, cases[i].request, cases[i].readAnswers);
      // Every place holds a session that has spoken.
      ASSERT_TRUE(wireless_->WaitRequests(read + WnRequestListener::kMaxSessions, [] { return false; }))
          << "case " << i;
      ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == WnRequestListener::kMaxSessions; })) << "case " << i;
      result = TryConnects(requestPort_, qlnsim::WriteConnect(Console(1), 15740), 20);
      connections = crowd.Connections();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "case %zu: %zu addresses, the console answered in %d of %d tries, longest unserved %lld ms; the crowd "
        "connected %zu times (%.0f a second)\n",
        i, cases[i].addresses, result.answered, result.tries, static_cast<long long>(result.longestUnserved.count()),
        connections, connections / seconds);
    EXPECT_GE(result.answered * 4, result.tries * 3) << "case " << i;
    EXPECT_LT(result.longestUnserved, std::chrono::seconds(30)) << "case " << i;
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0; }, 20000)) << "case " << i;
  }
}

// A CONNECT with a registered console's id padded to one read of the server, so that requests sent
// back to back are read one at a time.
std::string PaddedConnect(const ConsoleIdentity& console) {
  std::string request = qlnsim::WriteConnect(console, 15740);
  const std::size_t size = 1024;
  request += "x-pad:" + std::string(size - request.size() - 8, 'p') + "\r\n";
  return request;
}

// Peers on sixteen addresses send requests back to back, so that every session has one waiting
// whenever a newcomer is accepted. A console that connects and speaks takes the place of a session
// of the address answered most lately, and is answered; a peer that reconnects from that address
// gains nothing by its new connection's count.
TEST_F(ZovWirelessCopyTest, AConsoleIsAnsweredWhenEverySessionHasARequestWaiting) {
  // The peers' answered CONNECTs wait for their STANDBYs all along: only the clock ends that.
  ManualClock clock;
  auto options = Options();
  options.requests.clock = clock.Function();
  StartService(options);
  RegisterDirectly(Console(1));
  RegisterDirectly(Console(2));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string request = PaddedConnect(Console(2));
  auto host = [](std::size_t n) { return "127.0.10." + std::to_string(10 + n); };
  std::vector<std::unique_ptr<RequestClient>> peers;
  auto join = [&](std::size_t n) {
    auto peer = std::make_unique<RequestClient>();
    const bool answered = peer->Connect(requestPort_, host(n)) && peer->Request(request, 2000).status == 210;
    peers.push_back(std::move(peer));
    return answered;
  };
  for (std::size_t n = 0; n < WnRequestListener::kMaxSessions; ++n) ASSERT_TRUE(join(n)) << n;
  // The peer at address 5 has been answered most.
  constexpr std::size_t kBusiest = 5;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(peers[kBusiest]->Request(request, 2000).status, 210);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Stopped in peer 0's request, the server reads nothing while each peer sends three more and the
    // console connects and sends its CONNECT.
    ASSERT_TRUE(wireless_->HoldNextRequest([&] { ASSERT_TRUE(peers[0]->Send(request)); }));
    for (auto& peer : peers) ASSERT_TRUE(peer->Send(request + request + request));
    RequestClient console;
    ASSERT_TRUE(console.Connect(requestPort_, "127.0.3.1"));
    ASSERT_TRUE(console.Send(qlnsim::WriteConnect(Console(1), 15740)));
    wireless_->Release();
    EXPECT_EQ(console.Read(5000).status, 210);
    EXPECT_TRUE(peers[kBusiest]->WaitClosed(5000));
    // No other went: the fifteen peers and the console.
    EXPECT_EQ(listener->SessionCount(), WnRequestListener::kMaxSessions);
    console.Close();
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == WnRequestListener::kMaxSessions - 1; }));
    // The busiest reconnects: its new connection has been answered once.
    peers[kBusiest] = std::make_unique<RequestClient>();
    ASSERT_TRUE(peers[kBusiest]->Connect(requestPort_, host(kBusiest)));
    ASSERT_EQ(peers[kBusiest]->Request(request, 2000).status, 210);
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == WnRequestListener::kMaxSessions; }));
  }
}

// Sixteen addresses hold every place and send back to back. A console's CONNECT is answered; a peer
// connecting before the console's STANDBY has come, when every other session has a request waiting,
// takes a peer's place and not the console's: the STANDBY is handed on. A console silent for its
// whole hold after the answer is not waited for.
TEST_F(ZovWirelessCopyTest, AConsolesStandbyAfterItsConnectIsHandedOnWhileEveryPlaceIsHeld) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  RegisterDirectly(Console(1));
  RegisterDirectly(Console(2));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string request = PaddedConnect(Console(2));
  const struct {
    std::chrono::milliseconds silent;
    bool handedOn;
  } cases[] = {{std::chrono::milliseconds(0), true}, {options.requests.standbyHold, false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string net = "127.0." + std::to_string(11 + i) + ".";
    // Each peer has been answered twice: more than the console.
    std::vector<std::unique_ptr<RequestClient>> peers;
    for (std::size_t n = 0; n < WnRequestListener::kMaxSessions; ++n) {
      peers.push_back(std::make_unique<RequestClient>());
      ASSERT_TRUE(peers.back()->Connect(requestPort_, net + std::to_string(10 + n)));
      for (int k = 0; k < 2; ++k) ASSERT_EQ(peers.back()->Request(request, 2000).status, 210) << n;
    }
    // The console takes the place of the peer heard from least recently.
    RequestClient console;
    ASSERT_TRUE(console.Connect(requestPort_, net + "200"));
    ASSERT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
    ASSERT_TRUE(peers[0]->WaitClosed(2000));
    clock.Advance(cases[i].silent);
    // Stopped in a peer's request, the server reads nothing while every peer sends three more and a
    // newcomer connects and sends its CONNECT.
    ASSERT_TRUE(wireless_->HoldNextRequest([&] { ASSERT_TRUE(peers[1]->Send(request)); }));
    for (std::size_t n = 1; n < peers.size(); ++n) ASSERT_TRUE(peers[n]->Send(request + request + request));
    RequestClient newcomer;
    ASSERT_TRUE(newcomer.Connect(requestPort_, net + "201"));
    ASSERT_TRUE(newcomer.Send(request));
    wireless_->Release();
    ASSERT_EQ(newcomer.Read(5000).status, 210);
    if (cases[i].handedOn) {
      const std::size_t handed = HandedOn();
      ASSERT_TRUE(console.Send(qlnsim::WriteStandby()));
      EXPECT_TRUE(WaitFor([&] { return HandedOn() == handed + 1; }));
    } else {
      EXPECT_TRUE(console.WaitClosed(5000));
    }
    peers.clear();
    console.Close();
    newcomer.Close();
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0; }));
  }
}

bool Answered(int status) { return status >= 200 && status <= 299; }

// Sixteen peers on as many addresses hold every place with CONNECTs in the name of one or two paired
// consoles, a new letter case each time, repeated within the hold and never followed by a STANDBY.
// A console whose address has been answered more than any peer's connects; a peer cut for it comes
// back from a new address before the console has spoken and again between its CONNECT and its
// STANDBY: the console is answered and its STANDBY handed on. Newcomers that speak then take every
// peer's place but one per console id.
TEST_F(ZovWirelessCopyTest, PeersRepeatingPairedConsolesIdsHoldOnePlacePerIdAndTheConsoleLinks) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  RegisterDirectly(Console(1));
  std::vector<ConsoleIdentity> paired;
  for (int n = 2; n <= 3; ++n) {
    paired.push_back(Console(n));
    paired.back().deviceId = "0000000000000000000000000abcdef" + std::to_string(n);
    RegisterDirectly(paired.back());
  }
  WnRequestListener* listener = wireless_->GetRequestListener();
  for (std::size_t ids = 1; ids <= paired.size(); ++ids) {
    SCOPED_TRACE(std::to_string(ids) + " ids");
    const std::string net = "127.0." + std::to_string(40 + ids) + ".";
    const std::string home = net + "200";
    // The console has linked from its address three times: six requests answered there.
    for (int k = 0; k < 3; ++k) {
      RequestClient earlier;
      ASSERT_TRUE(StandbyHandedOn(earlier, requestPort_, home, Console(1))) << k;
    }
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0; }));
    std::size_t spelled = 0;
    auto claim = [&](std::size_t n) {
      ConsoleIdentity claimed = paired[n % ids];
      claimed.deviceId = LetterCases(claimed.deviceId)[++spelled % 64];
      return qlnsim::WriteConnect(claimed, 15740);
    };
    std::vector<std::unique_ptr<RequestClient>> peers;
    auto join = [&](std::size_t n, const std::string& from) {
      peers.push_back(std::make_unique<RequestClient>());
      return peers.back()->Connect(requestPort_, from) && Answered(peers.back()->Request(claim(n), 2000).status);
    };
    for (std::size_t n = 0; n < WnRequestListener::kMaxSessions; ++n) ASSERT_TRUE(join(n, net + std::to_string(n)));
    // Every 4.5 s each repeats its CONNECT, so that no hold runs out: four answered from each address.
    for (int round = 0; round < 3; ++round) {
      clock.Advance(std::chrono::milliseconds(4500));
      for (std::size_t n = 0; n < peers.size(); ++n) ASSERT_TRUE(Answered(peers[n]->Request(claim(n), 2000).status));
    }

    RequestClient console;
    ASSERT_TRUE(console.Connect(requestPort_, home));
    ASSERT_TRUE(join(0, net + "100")) << "a peer back before the console has spoken";
    ASSERT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
    ASSERT_TRUE(join(1, net + "101")) << "a peer back before the console's STANDBY";
    const std::size_t handed = HandedOn();
    ASSERT_TRUE(console.Send(qlnsim::WriteStandby()));
    EXPECT_TRUE(WaitFor([&] { return HandedOn() == handed + 1; })) << "the console's STANDBY was not handed on";

    // Newcomers that make no claim, a round trip later (the peers that came back are past their
    // grace), one for each place that no STANDBY holds: of the peers only those that hold a STANDBY
    // stay, one per id.
    clock.Advance(options.requests.newcomerGrace);
    std::vector<std::unique_ptr<RequestClient>> newcomers;
    for (std::size_t n = 0; n < WnRequestListener::kMaxSessions - ids; ++n) {
      newcomers.push_back(std::make_unique<RequestClient>());
      ASSERT_TRUE(newcomers.back()->Connect(requestPort_, net + std::to_string(120 + n)));
      ASSERT_EQ(newcomers.back()->Request(qlnsim::WriteUpdate(kHostId), 2000).status, 200) << n;
    }
    std::size_t stayed = 0;
    for (auto& peer : peers) stayed += Answered(peer->Request(qlnsim::WriteUpdate(kHostId), 2000).status);
    EXPECT_EQ(stayed, ids);
    newcomers.clear();

    peers.clear();
    console.Close();
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0; }));
  }
}

// Peers on sixteen addresses send back to back. A console connects and, before its CONNECT comes,
// another newcomer connects and speaks: the console's connection stays through its grace and its
// CONNECT is answered; silent past the grace it is idle and makes room, as any idle one.
TEST_F(ZovWirelessCopyTest, ANewConnectionIsNotIdleBeforeItsGraceHasPassed) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  RegisterDirectly(Console(1));
  RegisterDirectly(Console(2));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string request = PaddedConnect(Console(2));
  const std::chrono::milliseconds grace = options.requests.newcomerGrace;
  const struct {
    std::chrono::milliseconds silent;
    bool stays;
  } cases[] = {{std::chrono::milliseconds(0), true}, {grace - std::chrono::milliseconds(1), true}, {grace, false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string net = "127.0." + std::to_string(50 + i) + ".";
    std::vector<std::unique_ptr<RequestClient>> peers;
    for (std::size_t n = 0; n < WnRequestListener::kMaxSessions; ++n) {
      peers.push_back(std::make_unique<RequestClient>());
      ASSERT_TRUE(peers.back()->Connect(requestPort_, net + std::to_string(10 + n)));
      for (int k = 0; k < 2; ++k) ASSERT_EQ(peers.back()->Request(request, 2000).status, 210) << n;
    }
    // The console takes the place of the peer heard from least recently, and says nothing yet.
    RequestClient console;
    ASSERT_TRUE(console.Connect(requestPort_, net + "200"));
    ASSERT_TRUE(peers[0]->WaitClosed(2000));
    clock.Advance(cases[i].silent);
    // Stopped in a peer's request, the server reads nothing while every peer sends three more and a
    // newcomer connects and sends its CONNECT.
    ASSERT_TRUE(wireless_->HoldNextRequest([&] { ASSERT_TRUE(peers[1]->Send(request)); }));
    for (std::size_t n = 1; n < peers.size(); ++n) ASSERT_TRUE(peers[n]->Send(request + request + request));
    RequestClient newcomer;
    ASSERT_TRUE(newcomer.Connect(requestPort_, net + "201"));
    ASSERT_TRUE(newcomer.Send(request));
    wireless_->Release();
    ASSERT_EQ(newcomer.Read(5000).status, 210);
    if (cases[i].stays) {
      EXPECT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
    } else {
      EXPECT_TRUE(console.WaitClosed(5000));
    }
    peers.clear();
    console.Close();
    newcomer.Close();
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0; }));
  }
}

// Sixteen peers send back to back, one of them CONNECTs in the name of a console that is known at its
// address. The console's CONNECT is answered, the peer's CONNECT in its name after it as well; when
// a newcomer then comes, the console's wait for its STANDBY is still its own, and its STANDBY is
// handed on.
TEST_F(ZovWirelessCopyTest, APeerRepeatingAConsolesIdDoesNotTakeItsStandbyHoldWhereItIsKnown) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  RegisterDirectly(Console(1));
  RegisterDirectly(Console(2));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string net = "127.0.60.";
  const std::string home = net + "200";
  listener->RememberConsoleAddress(Console(1).deviceId, home);
  constexpr std::size_t kClaimer = 1;
  auto requestOf = [&](std::size_t n) { return PaddedConnect(Console(n == kClaimer ? 1 : 2)); };
  std::vector<std::unique_ptr<RequestClient>> peers;
  for (std::size_t n = 0; n < WnRequestListener::kMaxSessions; ++n) {
    peers.push_back(std::make_unique<RequestClient>());
    ASSERT_TRUE(peers.back()->Connect(requestPort_, net + std::to_string(10 + n)));
    for (int k = 0; k < 2; ++k) ASSERT_EQ(peers.back()->Request(requestOf(n), 2000).status, 210) << n;
  }
  RequestClient console;
  ASSERT_TRUE(console.Connect(requestPort_, home));
  ASSERT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
  ASSERT_TRUE(peers[0]->WaitClosed(2000));
  ASSERT_EQ(peers[kClaimer]->Request(requestOf(kClaimer), 2000).status, 210);
  // Stopped in a peer's request, the server reads nothing while every peer sends three more and a
  // newcomer connects and sends its CONNECT.
  ASSERT_TRUE(wireless_->HoldNextRequest([&] { ASSERT_TRUE(peers[2]->Send(requestOf(2))); }));
  for (std::size_t n = 1; n < peers.size(); ++n)
    ASSERT_TRUE(peers[n]->Send(requestOf(n) + requestOf(n) + requestOf(n)));
  RequestClient newcomer;
  ASSERT_TRUE(newcomer.Connect(requestPort_, net + "201"));
  ASSERT_TRUE(newcomer.Send(requestOf(2)));
  wireless_->Release();
  ASSERT_EQ(newcomer.Read(5000).status, 210);
  const std::size_t handed = HandedOn();
  ASSERT_TRUE(console.Send(qlnsim::WriteStandby()));
  EXPECT_TRUE(WaitFor([&] { return HandedOn() == handed + 1; })) << "the console's STANDBY was not handed on";
}

using devicelinktest::SilentPeers;

std::vector<std::string> Addresses(const std::string& net, std::size_t count) {
  std::vector<std::string> addresses;
  for (std::size_t n = 0; n < count; ++n) addresses.push_back(net + std::to_string(10 + n));
  return addresses;
}

// Sixteen silent peers that come back as soon as they are ended. A console connects: it takes an
// idle peer's place, that peer comes back and takes the next one's, and so on until every place is
// new. The console's connection is not ended for any of them: its CONNECT, within its grace, is
// answered and its STANDBY handed on.
TEST_F(ZovWirelessCopyTest, SilentPeersThatComeBackWhenEndedLeaveAConsoleItsConnectionUntilItSpeaks) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  RegisterDirectly(Console(1));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::chrono::milliseconds grace = options.requests.newcomerGrace;
  const std::chrono::milliseconds silences[] = {std::chrono::milliseconds(0), grace - std::chrono::milliseconds(1)};
  for (std::size_t i = 0; i < std::size(silences); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string net = "127.0." + std::to_string(70 + i) + ".";
    {
      SilentPeers peers(requestPort_, Addresses(net, WnRequestListener::kMaxSessions));
      ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == WnRequestListener::kMaxSessions; }));
      const std::uint64_t accepted = listener->Accepts();
      // The peers are idle.
      clock.Advance(grace);
      RequestClient console;
      ASSERT_TRUE(console.Connect(requestPort_, net + "200"));
      // The console, then each peer once more.
      ASSERT_TRUE(WaitFor([&] { return listener->Accepts() == accepted + 1 + WnRequestListener::kMaxSessions; }));
      clock.Advance(silences[i]);
      ASSERT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
      const std::size_t handed = HandedOn();
      ASSERT_TRUE(console.Send(qlnsim::WriteStandby()));
      EXPECT_TRUE(WaitFor([&] { return HandedOn() == handed + 1; })) << "the console's STANDBY was not handed on";
    }
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0 && !listener->ArrivalWaiting(); }));
  }
}

// Silent peers that come back as soon as they are ended, and no console: seventeen addresses for
// sixteen places, or five connections from one address that may hold four. One is always left
// over; it waits for a place instead of ending a new connection, and so does every peer behind it:
// the peers come back once each time their grace runs out, never one after another.
TEST_F(ZovWirelessCopyTest, SilentPeersThatComeBackWhenEndedAreAcceptedOnlyAsOftenAsTheirGraceRunsOut) {
  ManualClock clock;
  auto options = Options();
  options.requests.clock = clock.Function();
  StartService(options);
  WnRequestListener* listener = wireless_->GetRequestListener();
  const struct {
    std::vector<std::string> addresses;
    std::size_t places;
  } cases[] = {
      {Addresses("127.0.80.", WnRequestListener::kMaxSessions + 1), WnRequestListener::kMaxSessions},
      {std::vector<std::string>(WnRequestListener::kMaxSessionsPerAddress + 1, "127.0.81.10"),
       WnRequestListener::kMaxSessionsPerAddress},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::size_t peerCount = cases[i].addresses.size();
    {
      const std::uint64_t before = listener->Accepts();
      SilentPeers peers(requestPort_, cases[i].addresses);
      ASSERT_TRUE(WaitFor([&] { return listener->ArrivalWaiting() && listener->Accepts() == before + peerCount; }));
      // A second of the server's clock, in steps shorter than the grace.
      const std::chrono::milliseconds step(50);
      const std::chrono::seconds second(1);
      for (auto moved = std::chrono::milliseconds(0); moved < second; moved += step) {
        clock.Advance(step);
        listener->RetryWaitingArrival();
        ASSERT_TRUE(WaitFor([&] { return listener->ArrivalWaiting(); }))
            << "the peers never stopped at " << moved.count();
      }
      const std::uint64_t accepts = listener->Accepts() - before - peerCount;
      const std::uint64_t graces = second / options.requests.newcomerGrace;
      std::printf("case %zu: %llu accepts in a second of the server's clock\n", i,
                  static_cast<unsigned long long>(accepts));
      EXPECT_GT(accepts, 0u);
      EXPECT_LE(accepts, graces * peerCount);
      EXPECT_EQ(listener->SessionCount(), cases[i].places);
    }
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0 && !listener->ArrivalWaiting(); }));
  }
}

// Addresses that each hold their four places with new connections, in their grace, and have many
// more connections behind them that never speak and come back when ended. A console from another
// address that connects and speaks is placed at once where places are free, and ahead of all those
// waiting where none is, as soon as a grace runs out. Waiting costs the peers no accept loop.
TEST_F(ZovWirelessCopyTest, ConnectionsWaitingForAPlaceNeverHoldBackAnotherAddressesConsole) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  RegisterDirectly(Console(1));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const struct {
    std::size_t addresses;
    std::size_t each;
  } cases[] = {{1, 60}, {2, 30}, {WnRequestListener::kMaxSessions / WnRequestListener::kMaxSessionsPerAddress, 20}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string net = "127.0." + std::to_string(110 + i) + ".";
    std::vector<std::string> from;
    for (std::size_t a = 0; a < cases[i].addresses; ++a)
      from.resize(from.size() + cases[i].each, net + std::to_string(10 + a));
    const std::size_t held = cases[i].addresses * WnRequestListener::kMaxSessionsPerAddress;
    const bool full = held == WnRequestListener::kMaxSessions;
    {
      const std::uint64_t before = listener->Accepts();
      SilentPeers peers(requestPort_, from);
      ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == held && listener->ArrivalWaiting(); }));
      RequestClient console;
      ASSERT_TRUE(console.Connect(requestPort_, net + "200"));
      ASSERT_TRUE(console.Send(qlnsim::WriteConnect(Console(1), 15740)));
      if (full) {
        ASSERT_TRUE(WaitFor([&] { return listener->SpokenWaiting() == 1; }));
        clock.Advance(options.requests.newcomerGrace);
        listener->RetryWaitingArrival();
      }
      ASSERT_EQ(console.Read(2000).status, 210);
      const std::size_t handed = HandedOn();
      ASSERT_TRUE(console.Send(qlnsim::WriteStandby()));
      EXPECT_TRUE(WaitFor([&] { return HandedOn() == handed + 1; })) << "the console's STANDBY was not handed on";
      // Each connection accepted once, but those its place and the rotation after the grace ended.
      if (full) {
        EXPECT_LE(listener->Accepts(), before + from.size() + 1 + 2 * WnRequestListener::kMaxSessions);
      } else {
        EXPECT_EQ(listener->Accepts(), before + from.size() + 1);
      }
    }
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0 && !listener->ArrivalWaiting(); }));
    clock.Advance(options.requests.standbyHold);
  }
}

// A raw connection's peer has closed it (the server ended it).
bool EndedByServer(int fd, int timeoutMs) {
  pollfd entry{fd, POLLRDHUP, 0};
  return poll(&entry, 1, timeoutMs) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Past the budget of waiting connections, the oldest silent one of the address with the most
// waiting is closed, and no other address's.
TEST_F(ZovWirelessCopyTest, PastTheirBudgetTheOldestWaitingConnectionOfTheAddressWithMostWaitingGoes) {
  auto options = Options();
  options.requests.waitingBudget = 8;
  StartService(options);
  WnRequestListener* listener = wireless_->GetRequestListener();
  EXPECT_EQ(listener->WaitingBudget(), 8u);
  std::vector<int> fds;
  auto open = [&](const std::string& from) {
    fds.push_back(ConnectFrom(requestPort_, from));
    return fds.back() >= 0;
  };
  const std::string net = "127.0.120.";
  for (std::size_t n = 0; n < WnRequestListener::kMaxSessions; ++n)
    ASSERT_TRUE(open(net + std::to_string(10 + n / WnRequestListener::kMaxSessionsPerAddress)));
  ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == WnRequestListener::kMaxSessions; }));
  const std::size_t firstWaiting = fds.size();
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(open(net + "10"));
  ASSERT_TRUE(WaitFor([&] { return listener->WaitingConnections() == 8; }));
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(open(net + "11"));
  EXPECT_TRUE(EndedByServer(fds[firstWaiting], 5000));
  EXPECT_TRUE(EndedByServer(fds[firstWaiting + 1], 5000));
  ASSERT_TRUE(WaitFor([&] { return listener->Accepts() == fds.size(); }));
  EXPECT_EQ(listener->WaitingConnections(), 8u);
  for (std::size_t n = firstWaiting + 2; n < fds.size(); ++n) EXPECT_FALSE(EndedByServer(fds[n], 0)) << n;
  for (int fd : fds) close(fd);
  ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0 && !listener->ArrivalWaiting(); }));
}

// A console whose CONNECT waits for a place: once the grace of the places has run out on the
// server's clock it is placed, answered and its STANDBY handed on.
::testing::AssertionResult LinkedOncePlaced(RequestClient& console, WnRequestListener& listener, ManualClock& clock,
                                            std::chrono::milliseconds grace) {
  clock.Advance(grace);
  listener.RetryWaitingArrival();
  const int status = console.Read(2000).status;
  if (status != 210) return ::testing::AssertionFailure() << "the CONNECT was answered " << status;
  const std::size_t handed = HandedOn();
  if (!console.Send(qlnsim::WriteStandby()) || !WaitFor([&] { return HandedOn() == handed + 1; }))
    return ::testing::AssertionFailure() << "the console's STANDBY was not handed on";
  return ::testing::AssertionSuccess();
}

// Connections that wait for a place hold no receiver of their own, only a socket: the receivers
// alive are those placed. One that sent its request while it waited has it read once it is placed.
TEST_F(ZovWirelessCopyTest, AConnectionWaitingForAPlaceHoldsNoReceiverAndWhatItSentIsReadOncePlaced) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  RegisterDirectly(Console(1));
  WnRequestListener* listener = wireless_->GetRequestListener();
  SilentPeers holders(requestPort_, Addresses("127.0.140.", WnRequestListener::kMaxSessions));
  ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == WnRequestListener::kMaxSessions; }));
  std::vector<int> fds;
  for (int n = 0; n < 64; ++n) {
    fds.push_back(ConnectFrom(requestPort_, "127.0.141.10"));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return listener->WaitingConnections() == fds.size(); }));
  EXPECT_LE(WnRequestReceiver::Alive(), WnRequestListener::kMaxSessions);
  RequestClient console;
  ASSERT_TRUE(console.Connect(requestPort_, "127.0.142.10"));
  ASSERT_TRUE(console.Send(qlnsim::WriteConnect(Console(1), 15740)));
  ASSERT_TRUE(WaitFor([&] { return listener->SpokenWaiting() == 1; }));
  EXPECT_LE(WnRequestReceiver::Alive(), WnRequestListener::kMaxSessions);
  EXPECT_TRUE(LinkedOncePlaced(console, *listener, clock, options.requests.newcomerGrace));
  for (int fd : fds) close(fd);
  ASSERT_TRUE(WaitFor([&] { return listener->WaitingConnections() == 0; }));
}

// Past the budget, peers that open again at once each connection the server closes: while the
// server's clock stands still it accepts one round (kLeastRound past the budget, each closing a
// waiting one) and then leaves the rest queued in the system, however fast the peers come back; each
// interval of its clock costs one round more. Every connection the peers made is accepted once or
// queued. A console that connects meanwhile is accepted with the next round, and placed and linked
// once a place's grace has run out (the places are held by silent peers, in their grace throughout).
TEST_F(ZovWirelessCopyTest, PastTheBudgetPeersThatComeBackAtOnceCostARoundOfAcceptsPerIntervalNotALoop) {
  ManualClock clock;
  auto options = RecordingOnClock(Options(), clock);
  const std::size_t budget = 8;
  const std::size_t excess = 4;
  options.requests.waitingBudget = budget;
  options.requests.newcomerGrace = std::chrono::hours(1);
  StartService(options);
  RegisterDirectly(Console(1));
  WnRequestListener* listener = wireless_->GetRequestListener();
  SilentPeers holders(requestPort_, Addresses("127.0.150.", WnRequestListener::kMaxSessions));
  ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == WnRequestListener::kMaxSessions; }));
  const std::uint64_t before = listener->Accepts();
  SilentPeers crowd(requestPort_, std::vector<std::string>(budget + excess, "127.0.151.10"));
  for (std::uint64_t round = 1;; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t shed = round * WnRequestListener::kLeastRound;
    ASSERT_TRUE(WaitFor([&] {
      return listener->WaitingShed() == shed && listener->ConnectionsQueued() == excess &&
             listener->Accepts() == before + budget + shed;
    })) << listener->WaitingShed()
        << " closed, " << listener->ConnectionsQueued() << " queued, " << listener->Accepts() - before << " accepted";
    EXPECT_EQ(listener->WaitingConnections(), budget);
    EXPECT_EQ(crowd.Connections(), listener->Accepts() - before + listener->ConnectionsQueued());
    if (round == 3) break;
    clock.Advance(options.requests.overBudgetAcceptInterval);
    listener->RetryWaitingArrival();
  }
  RequestClient console;
  ASSERT_TRUE(console.Connect(requestPort_, "127.0.152.10"));
  ASSERT_TRUE(console.Send(qlnsim::WriteConnect(Console(1), 15740)));
  EXPECT_EQ(listener->ConnectionsQueued(), excess + 1);
  clock.Advance(options.requests.overBudgetAcceptInterval);
  listener->RetryWaitingArrival();
  ASSERT_TRUE(WaitFor([&] { return listener->SpokenWaiting() == 1; }));
  EXPECT_TRUE(LinkedOncePlaced(console, *listener, clock, options.requests.newcomerGrace));
}

// A paired console at an address not known yet; new silent connections that come back when ended
// fill every other place, and a peer repeats the console's id in another letter case, never sending
// a STANDBY. Whether the peer's CONNECT comes before the console's or in the moment between its
// CONNECT and its STANDBY, and whatever the console's round trip, its session is not ended for a
// newcomer, silent or speaking at once, and its STANDBY is handed on. Silent for the whole hold
// after its answer, the console's session makes room like any idle one.
TEST_F(ZovWirelessCopyTest, APeerRepeatingAConsolesIdAtAnotherAddressDoesNotCostTheConsoleItsStandby) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  RegisterDirectly(Console(1));
  WnRequestListener* listener = wireless_->GetRequestListener();
  ConsoleIdentity claimed = Console(1);
  claimed.deviceId = LetterCases(claimed.deviceId)[1];
  const std::string claim = qlnsim::WriteConnect(claimed, 15740);
  const std::chrono::milliseconds silences[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(250),
                                                std::chrono::milliseconds(1000), options.requests.standbyHold};
  for (int i = 0; i < 2 * static_cast<int>(std::size(silences)); ++i) {
    const bool peerFirst = i % 2 == 0;
    const std::chrono::milliseconds silence = silences[i / 2];
    const bool held = silence < options.requests.standbyHold;
    const bool newcomerSpeaks = (i / 2) % 2 == 1;
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string net = "127.0." + std::to_string(90 + i) + ".";
    // Where the console paired; it now comes from .200.
    listener->RememberConsoleAddress(Console(1).deviceId, net + "250");
    {
      const std::size_t silentCount = WnRequestListener::kMaxSessions - 2;
      SilentPeers peers(requestPort_, Addresses(net, silentCount));
      ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == silentCount; }));
      RequestClient repeating;
      ASSERT_TRUE(repeating.Connect(requestPort_, net + "100"));
      ASSERT_EQ(repeating.Request(claim, 2000).status, 210);
      RequestClient console;
      ASSERT_TRUE(console.Connect(requestPort_, net + "200"));
      if (peerFirst) {
        ASSERT_EQ(repeating.Request(claim, 2000).status, 210);
      }
      ASSERT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
      if (!peerFirst) {
        ASSERT_EQ(repeating.Request(claim, 2000).status, 210);
      }
      clock.Advance(silence);
      // Every place is taken.
      RequestClient newcomer;
      ASSERT_TRUE(newcomer.Connect(requestPort_, net + "201"));
      if (newcomerSpeaks) {
        ASSERT_TRUE(newcomer.Send(qlnsim::WriteUpdate(kHostId)));
      }
      if (!held) {
        // Idle as the peer's, it goes with it.
        RequestClient second;
        ASSERT_TRUE(second.Connect(requestPort_, net + "202"));
        EXPECT_TRUE(console.WaitClosed(5000));
      } else {
        // The peer's session, answered and holding nothing, makes room (after the silent peers
        // past their grace, which come back).
        EXPECT_TRUE(repeating.WaitClosed(5000));
        const std::size_t handed = HandedOn();
        ASSERT_TRUE(console.Send(qlnsim::WriteStandby()));
        EXPECT_TRUE(WaitFor([&] { return HandedOn() == handed + 1; })) << "the console's STANDBY was not handed on";
      }
    }
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0 && !listener->ArrivalWaiting(); }));
    // Each case on a clock past the waits of the one before.
    clock.Advance(options.requests.standbyHold);
  }
}

// A peer repeats a console's id at one address, then thousands of other addresses ask once each in
// a paired console's name (this console's or another's), more than the table of ask counts holds;
// the console comes from an address not known yet, and the peer, holding the wait for its STANDBY
// or not, may ask again after the console. The peer's count is not lowered by the others: it
// neither keeps the hold nor takes it from the console, and the console's STANDBY is handed on.
TEST_F(ZovWirelessCopyTest, AsksFromThousandsOfOtherAddressesDoNotLowerAPeersCountAgainstTheConsole) {
  ManualClock clock;
  const auto options = RecordingOnClock(Options(), clock);
  StartService(options);
  RegisterDirectly(Console(1));
  RegisterDirectly(Console(2));
  WnRequestListener* listener = wireless_->GetRequestListener();
  ConsoleIdentity claimed = Console(1);
  claimed.deviceId = LetterCases(claimed.deviceId)[1];
  const std::string claim = qlnsim::WriteConnect(claimed, 15740);
  const struct {
    int floodName;
    bool peerAgain;
  } cases[] = {{1, true}, {2, true}, {2, false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string net = "127.0." + std::to_string(130 + i) + ".";
    listener->RememberConsoleAddress(Console(1).deviceId, net + "250");
    {
      RequestClient repeating;
      ASSERT_TRUE(repeating.Connect(requestPort_, net + "100"));
      for (int n = 0; n < 3; ++n) ASSERT_EQ(repeating.Request(claim, 2000).status, 210);
      const std::string flood = qlnsim::WriteConnect(Console(cases[i].floodName), 15740);
      for (std::size_t n = 0; n < WnRequestListener::kMostAsksKept; ++n) {
        const std::string from =
            "127." + std::to_string(20 + i) + "." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
        RequestClient asking;
        ASSERT_TRUE(asking.Connect(requestPort_, from)) << from;
        ASSERT_EQ(asking.Request(flood, 2000).status, 210) << from;
      }
      ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 1; }));
      const std::size_t silentCount = WnRequestListener::kMaxSessions - 2;
      SilentPeers peers(requestPort_, Addresses(net, silentCount));
      ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == silentCount + 1; }));
      RequestClient console;
      ASSERT_TRUE(console.Connect(requestPort_, net + "200"));
      ASSERT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
      if (cases[i].peerAgain) {
        ASSERT_EQ(repeating.Request(claim, 2000).status, 210);
      }
      clock.Advance(options.requests.newcomerGrace + std::chrono::milliseconds(50));
      // Every place is taken: the peer's session, holding nothing, makes room after the silent
      // peers past their grace, which come back.
      RequestClient newcomer;
      ASSERT_TRUE(newcomer.Connect(requestPort_, net + "201"));
      EXPECT_TRUE(repeating.WaitClosed(5000));
      const std::size_t handed = HandedOn();
      ASSERT_TRUE(console.Send(qlnsim::WriteStandby()));
      EXPECT_TRUE(WaitFor([&] { return HandedOn() == handed + 1; })) << "the console's STANDBY was not handed on";
    }
    ASSERT_TRUE(WaitFor([&] { return listener->SessionCount() == 0 && !listener->ArrivalWaiting(); }));
    // Each case past every run of asks of the one before.
    clock.Advance(WnRequestListener::kAsksKept + options.requests.standbyHold);
  }
}

// A PIN request while its address must wait is answered busy at once and ends its session.
void ExpectBusyPinRequest(std::uint16_t port, const std::string& from, const ConsoleIdentity& console) {
  RequestClient client;
  ASSERT_TRUE(client.Connect(port, from));
  EXPECT_EQ(client.Request(qlnsim::WriteShowPin(console, kHostId), 2000).status, 503);
  EXPECT_TRUE(client.WaitClosed(2000));
}

TEST_F(ZovWirelessCopyTest, WrongPinsMakePinRequestsFromThatAddressBusyForLongerEachTime) {
  ManualClock clock;
  auto options = Options();
  const std::chrono::milliseconds base = UsePinClock(options, clock);
  options.requests.pinRetryMost = std::chrono::hours(1);
  StartService(options);
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string self = "127.0.0.1";
  for (int session = 1; session <= 5; ++session) {
    if (session > 1) {
      const auto wait = base * (1 << (session - 2));
      EXPECT_EQ(listener->PinRetryWait(self), wait) << session;
      clock.Advance(wait - std::chrono::milliseconds(1));
      ExpectBusyPinRequest(requestPort_, self, Console(1));
      clock.Advance(std::chrono::milliseconds(1));
    }
    RequestClient client;
    ASSERT_TRUE(client.Connect(requestPort_));
    ASSERT_EQ(client.Request(qlnsim::WriteShowPin(Console(1), kHostId)).status, 200) << session;
    const std::string wrong = WrongPin(app_.Pin());
    for (int attempt = 0; attempt < 5; ++attempt) ASSERT_EQ(client.Request(qlnsim::WriteRegister(wrong)).status, 610);
    ASSERT_TRUE(client.WaitClosed(2000)) << session;
  }
  EXPECT_EQ(listener->PinRetryWait(self), base * 16);
  // One address's failures make no other wait.
  EXPECT_EQ(listener->PinRetryWait("127.0.0.2").count(), 0);
  // The user is told once per wait, through the application's notice event.
  EXPECT_EQ(app_.Count("29"), 4u);

  // The right PIN clears the wait.
  clock.Advance(base * 16);
  qlnsim::WirelessConsole console(Console(1), {});
  auto codes = console.Register(requestPort_, kHostId, [&] { return app_.Pin(); });
  EXPECT_EQ(codes.registerCode, 200);
  EXPECT_EQ(listener->PinRetryWait(self).count(), 0);
  EXPECT_EQ(listener->PinRetryWait("127.0.0.2").count(), 0);

  // Fewer wrong PINs count too, when the console hangs up or asks for another PIN instead.
  RequestClient quitter;
  ASSERT_TRUE(quitter.Connect(requestPort_));
  ASSERT_EQ(quitter.Request(qlnsim::WriteShowPin(Console(2), kHostId)).status, 200);
  ASSERT_EQ(quitter.Request(qlnsim::WriteRegister(WrongPin(app_.Pin()))).status, 610);
  quitter.Close();
  ASSERT_TRUE(WaitFor([&] { return listener->PinRetryWait(self) == base; }));
  clock.Advance(base);
  RequestClient asker;
  ASSERT_TRUE(asker.Connect(requestPort_));
  ASSERT_EQ(asker.Request(qlnsim::WriteShowPin(Console(2), kHostId)).status, 200);
  ASSERT_EQ(asker.Request(qlnsim::WriteRegister(WrongPin(app_.Pin()))).status, 610);
  const std::size_t shown = app_.Count("21");
  const std::size_t ended = app_.Count("23 reason 5");
  EXPECT_EQ(asker.Request(qlnsim::WriteShowPin(Console(2), kHostId)).status, 503);
  EXPECT_TRUE(asker.WaitClosed(2000));
  EXPECT_EQ(listener->PinRetryWait(self), base * 2);
  // Its display ended with the session, and no other began.
  EXPECT_TRUE(WaitFor([&] { return app_.Count("23 reason 5") == ended + 1; }));
  EXPECT_EQ(app_.Count("21"), shown);
}

// Wrong PINs from a few addresses, then PIN requests from each of them: none waits in the server,
// the registered console is served, and no PIN is shown for them when their waits end.
TEST_F(ZovWirelessCopyTest, PinRequestsThatMustWaitAreAnsweredBusyAndHoldNoPlace) {
  ManualClock clock;
  auto options = Options();
  const std::chrono::milliseconds base = UsePinClock(options, clock);
  StartService(options);
  RegisterDirectly(Console(1));
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::size_t addresses = WnRequestListener::kMaxSessions / WnRequestListener::kMaxSessionsPerAddress;
  for (std::size_t a = 0; a < addresses; ++a) {
    // Each asks once the wait that the failures before it left is over.
    clock.Advance(listener->PinRetryWait(PeerHost(10 + a)));
    RequestClient round;
    ASSERT_TRUE(round.Connect(requestPort_, PeerHost(10 + a)));
    ASSERT_EQ(round.Request(qlnsim::WriteShowPin(Console(10), kHostId)).status, 200);
    ASSERT_EQ(round.Request(qlnsim::WriteRegister(WrongPin(app_.Pin()))).status, 610);
    round.Close();
    // Its own first wait, or the one of all: a base for each address that failed but one.
    ASSERT_TRUE(WaitFor([&] { return listener->PinRetryWait(PeerHost(10 + a)) == base * std::max<int>(1, a); }));
  }
  const std::size_t shown = app_.Count("21");
  std::vector<std::unique_ptr<RequestClient>> askers;
  for (std::size_t i = 0; i < WnRequestListener::kMaxSessions; ++i) {
    askers.push_back(std::make_unique<RequestClient>());
    ASSERT_TRUE(askers.back()->Connect(requestPort_, PeerHost(10 + i % addresses)));
    ASSERT_TRUE(askers.back()->Send(qlnsim::WriteShowPin(Console(10), kHostId)));
  }
  for (std::size_t i = 0; i < askers.size(); ++i) {
    EXPECT_EQ(askers[i]->Read(2000).status, 503) << i;
    EXPECT_TRUE(askers[i]->WaitClosed(2000)) << i;
  }
  RequestClient console;
  ASSERT_TRUE(console.Connect(requestPort_, PeerHost(100)));
  EXPECT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);

  clock.Advance(listener->PinRetryWait(PeerHost(10)));
  // Nothing was kept to begin a registration with once the waits ended.
  EXPECT_EQ(console.Request(qlnsim::WriteConnect(Console(1), 15740), 2000).status, 210);
  EXPECT_EQ(app_.Count("21"), shown);
  // Asked again after its wait, a peer's registration is an ordinary one.
  RequestClient again;
  ASSERT_TRUE(again.Connect(requestPort_, PeerHost(10)));
  EXPECT_EQ(again.Request(qlnsim::WriteShowPin(Console(10), kHostId)).status, 200);
  EXPECT_EQ(app_.Count("21"), shown + 1);
}

// A peer that asks for a PIN and never gives one holds the PIN display, and with it every other
// console's CONNECT. However its request ends, that counts as a failed attempt of its address: asked
// again, it is answered busy for the back-off, longer each time, and the console is served.
TEST_F(ZovWirelessCopyTest, APinRequestThatEndsWithoutTheRightPinMakesItsAddressWait) {
  RegisterDirectly(Console(1));
  enum class Ending { kDialogClosed, kDialogTimedOut, kConnectionClosed, kReadTimedOut, kAskedAgain };
  const Ending endings[] = {Ending::kDialogClosed, Ending::kDialogTimedOut, Ending::kConnectionClosed,
                            Ending::kReadTimedOut, Ending::kAskedAgain};
  for (std::size_t i = 0; i < std::size(endings); ++i) {
    const Ending ending = endings[i];
    SCOPED_TRACE("case " + std::to_string(i));
    ManualClock clock;
    auto options = Options();
    const std::chrono::milliseconds base = UsePinClock(options, clock);
    if (ending == Ending::kReadTimedOut) options.requests.pinReadTimeout = std::chrono::milliseconds(300);
    if (wireless_) wireless_->Stop();
    StartService(options);
    WnRequestListener* listener = wireless_->GetRequestListener();
    const std::string peerHost = "127.0.6." + std::to_string(10 + i);
    auto consoleStatus = [&] {
      RequestClient console;
      return console.Connect(requestPort_) ? console.Request(qlnsim::WriteConnect(Console(1), 15740), 5000).status : 0;
    };
    const std::string showPin = qlnsim::WriteShowPin(Console(10), kHostId);

    RequestClient peer;
    ASSERT_TRUE(peer.Connect(requestPort_, peerHost));
    ASSERT_EQ(peer.Request(showPin).status, 200);
    if (ending != Ending::kReadTimedOut) {
      EXPECT_EQ(consoleStatus(), 503);
    }
    switch (ending) {
      case Ending::kDialogClosed:
      case Ending::kDialogTimedOut: {
        // What the application does when its dialog ends.
        const bool timedOut = ending == Ending::kDialogTimedOut;
        ZovEndShowingPINCodeEventArgs ended(timedOut ? 3 : 2);
        app_.DispatchEvent(ZovEventId::EndShowingPINCode, &ended);
        wireless_->CancelRegistration(timedOut);
        EXPECT_EQ(peer.Read(2000).status, timedOut ? 408 : 600);
        break;
      }
      case Ending::kConnectionClosed: peer.Close(); break;
      case Ending::kReadTimedOut: EXPECT_TRUE(peer.WaitClosed(20000)); break;
      case Ending::kAskedAgain:
        EXPECT_EQ(peer.Request(showPin).status, 503);
        EXPECT_TRUE(peer.WaitClosed(2000));
        break;
    }
    ASSERT_TRUE(WaitFor([&] { return listener->PinRetryWait(peerHost) == base; }));
    EXPECT_EQ(consoleStatus(), 210);
    ExpectBusyPinRequest(requestPort_, peerHost, Console(10));
    EXPECT_EQ(consoleStatus(), 210);

    // After the wait its next request is shown; left unanswered, it makes the peer wait twice as long.
    clock.Advance(base);
    RequestClient again;
    ASSERT_TRUE(again.Connect(requestPort_, peerHost));
    ASSERT_EQ(again.Request(showPin).status, 200);
    again.Close();
    ASSERT_TRUE(WaitFor([&] { return listener->PinRetryWait(peerHost) == base * 2; }));
    EXPECT_EQ(consoleStatus(), 210);
  }
}

// Twelve addresses in turn ask for a PIN (a made-up console with the host id of discovery), keep it
// on the screen for 5 s, give up, and the next asks at once, again as soon as it is answered busy;
// two rounds. While a PIN is shown every other console is busy. On the test's clock, a second a
// step, the registered console tries its CONNECT at every step.
TEST_F(ZovWirelessCopyTest, AddressesTakingTurnsAtThePinLeaveTheConsoleMostOfTheTime) {
  ManualClock clock;
  auto options = Options();
  options.requests.clock = clock.Function();
  StartService(options);
  RegisterDirectly(Console(1));
  WnRequestListener* listener = wireless_->GetRequestListener();
  constexpr int kAddresses = 12;
  constexpr int kTurns = 2 * kAddresses;
  constexpr int kShownSteps = 5;
  constexpr int kSteps = 300;
  const std::string connect = qlnsim::WriteConnect(Console(1), 15740);
  int turn = 0;
  std::unique_ptr<RequestClient> showing;
  int shownFor = 0;
  int answered = 0;
  int unserved = 0;
  int longestUnserved = 0;
  int step = 0;
  for (; step < kSteps && turn < kTurns; ++step) {
    if (showing && shownFor == kShownSteps) {
      const std::size_t ended = app_.Count("23");
      showing.reset();
      ASSERT_TRUE(WaitFor([&] { return app_.Count("23") > ended; })) << step;
      ++turn;
    }
    if (!showing && turn < kTurns) {
      auto asking = std::make_unique<RequestClient>();
      ASSERT_TRUE(asking->Connect(requestPort_, "127.0.4." + std::to_string(10 + turn % kAddresses)));
      const int status = asking->Request(qlnsim::WriteShowPin(Console(20 + turn % kAddresses), kHostId), 2000).status;
      ASSERT_TRUE(status == 200 || status == 503) << status << " at step " << step;
      if (status == 200) {
        showing = std::move(asking);
        shownFor = 0;
      }
    }
    RequestClient console;
    ASSERT_TRUE(console.Connect(requestPort_));
    if (console.Request(connect, 2000).status == 210) {
      ++answered;
      unserved = 0;
    } else {
      longestUnserved = std::max(longestUnserved, ++unserved);
    }
    if (showing) ++shownFor;
    clock.Advance(std::chrono::seconds(1));
  }
  std::printf("the console was answered in %d of %d tries, at most %d s in a row unserved; %d PINs shown\n", answered,
              step, longestUnserved, turn + (showing ? 1 : 0));
  EXPECT_GE(answered * 2, step);
  EXPECT_LE(longestUnserved, 30);

  // A right PIN ends the wait of all that is in force; the addresses that failed lately still
  // count: the next failure makes every address wait a base for each of them but one.
  if (showing) {
    const std::size_t ended = app_.Count("23");
    showing.reset();
    ASSERT_TRUE(WaitFor([&] { return app_.Count("23") > ended; }));
    ++turn;
  }
  clock.Advance(listener->PinRetryWait("127.0.0.1"));
  qlnsim::WirelessConsole pairing(Console(2), {});
  EXPECT_EQ(pairing.Register(requestPort_, kHostId, [&] { return app_.Pin(); }).registerCode, 200);
  EXPECT_EQ(listener->PinRetryWait("127.0.0.2").count(), 0);
  clock.Advance(listener->PinRetryWait("127.0.4.10"));
  RequestClient giving;
  ASSERT_TRUE(giving.Connect(requestPort_, "127.0.4.10"));
  ASSERT_EQ(giving.Request(qlnsim::WriteShowPin(Console(20), kHostId)).status, 200);
  giving.Close();
  const int failed = std::min(turn, kAddresses);
  EXPECT_TRUE(
      WaitFor([&] { return listener->PinRetryWait("127.0.0.2") == options.requests.pinRetryBase * (failed - 1); }));
}

// A peer at one address asks for a PIN, gives up, and asks again as soon as its wait is over:
// only its own wait grows, and a console at another address is shown its PIN at once and pairs.
// Failures of several addresses within an hour make every address wait, a base (or the time the
// failed PIN was shown, if longer) for each of them but one; an older failure no longer counts.
TEST_F(ZovWirelessCopyTest, OneAddressesFailedPinRequestsMakeOnlyItWaitAndSeveralMakeAllWait) {
  ManualClock clock;
  auto options = Options();
  const std::chrono::milliseconds base = UsePinClock(options, clock);
  StartService(options);
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string peer = "127.0.11.1";
  auto giveUp = [&](const std::string& from, std::chrono::milliseconds shown = {}) {
    clock.Advance(listener->PinRetryWait(from));
    const std::size_t ended = app_.Count("23");
    RequestClient asking;
    ASSERT_TRUE(asking.Connect(requestPort_, from));
    ASSERT_EQ(asking.Request(qlnsim::WriteShowPin(Console(10), kHostId)).status, 200) << from;
    clock.Advance(shown);
    asking.Close();
    ASSERT_TRUE(WaitFor([&] { return app_.Count("23") > ended; })) << from;
  };
  for (int failure = 1; failure <= 4; ++failure) {
    giveUp(peer);
    ASSERT_TRUE(WaitFor([&] { return listener->PinRetryWait(peer) == base * (1 << (failure - 1)); })) << failure;
    EXPECT_EQ(listener->PinRetryWait("127.0.11.2").count(), 0) << failure;
    ExpectBusyPinRequest(requestPort_, peer, Console(10));
  }
  qlnsim::WirelessConsole newcomer(Console(2), {});
  const auto codes = newcomer.Register(requestPort_, kHostId, [&] { return app_.Pin(); });
  EXPECT_EQ(codes.showPin, 200);
  EXPECT_EQ(codes.registerCode, 200);

  // The peer's last failure is still recent: a second address makes all wait one base, a third two.
  giveUp("127.0.11.2");
  EXPECT_TRUE(WaitFor([&] { return listener->PinRetryWait("127.0.11.9") == base; }));
  giveUp("127.0.11.3");
  EXPECT_TRUE(WaitFor([&] { return listener->PinRetryWait("127.0.11.9") == base * 2; }));
  ExpectBusyPinRequest(requestPort_, "127.0.11.9", Console(11));
  // A PIN held longer than the base makes each of those addresses count as long as it was held.
  giveUp("127.0.11.4", base * 3);
  EXPECT_TRUE(WaitFor([&] { return listener->PinRetryWait("127.0.11.9") == base * 9; }));
  // An hour after the others' last failures only the address that fails counts again.
  clock.Advance(listener->PinRetryWait("127.0.11.9") + WnRequestListener::kPinFailuresLately);
  giveUp("127.0.11.3");
  EXPECT_TRUE(WaitFor([&] { return listener->PinRetryWait("127.0.11.3") == base * 2; }));
  EXPECT_EQ(listener->PinRetryWait("127.0.11.9").count(), 0);
}

// A peer that has heard a new console's searches asks for a PIN in its name, from its own address,
// while the console's PIN is shown: it is answered busy, the console's PIN stays, nothing counts
// against the console's address, and the console pairs with the PIN it was shown.
TEST_F(ZovWirelessCopyTest, APinRequestInAShownConsolesNameFromElsewhereLeavesItsPin) {
  ManualClock clock;
  auto options = Options();
  UsePinClock(options, clock);
  StartService(options);
  WnRequestListener* listener = wireless_->GetRequestListener();
  const std::string consoleHost = "127.0.12.1";
  RequestClient console;
  ASSERT_TRUE(console.Connect(requestPort_, consoleHost));
  ASSERT_EQ(console.Request(qlnsim::WriteShowPin(Console(2), kHostId)).status, 200);
  const std::string pin = app_.Pin();
  const std::size_t shown = app_.Count("21");
  for (int attempt = 0; attempt < 3; ++attempt) {
    RequestClient peer;
    ASSERT_TRUE(peer.Connect(requestPort_, "127.0.12.2"));
    EXPECT_EQ(peer.Request(qlnsim::WriteShowPin(Console(2), kHostId)).status, 503) << attempt;
  }
  EXPECT_EQ(app_.Count("21"), shown);
  EXPECT_EQ(listener->PinRetryWait(consoleHost).count(), 0);
  EXPECT_EQ(console.Request(qlnsim::WriteRegister(pin)).status, 200);
}

TEST_F(ZovWirelessCopyTest, WithoutAnyoneToSeeThePinAPinRequestIsAnsweredBusy) {
  StartService();
  wireless_->SetPinDisplayAvailable(false);
  RequestClient client;
  ASSERT_TRUE(client.Connect(requestPort_));
  EXPECT_EQ(client.Request(qlnsim::WriteShowPin(Console(1), kHostId)).status, 503);
  EXPECT_EQ(app_.Count("21"), 0u);
}

TEST_F(ZovWirelessCopyTest, APinDisplayTakenOverByAnotherSessionIsNotEndedByTheFirst) {
  ManualClock clock;
  auto options = Options();
  UsePinClock(options, clock);
  StartService(options);
  WnRequestListener* listener = wireless_->GetRequestListener();
  RequestClient first;
  RequestClient second;
  ASSERT_TRUE(first.Connect(requestPort_));
  ASSERT_TRUE(second.Connect(requestPort_));
  for (int round = 0; round < 2; ++round) {
    // A request taken over ended unanswered: the console asks again once that wait is over.
    for (RequestClient* client : {&first, &second}) {
      clock.Advance(listener->PinRetryWait("127.0.0.1"));
      ASSERT_EQ(client->Request(qlnsim::WriteShowPin(Console(1), kHostId)).status, 200) << round;
    }
  }
  // The console gives up its first connection; the PIN the second one asked for is still shown.
  first.Close();
  ASSERT_TRUE(WaitFor([&] { return wireless_->GetRequestListener()->SessionCount() == 1; }));
  EXPECT_EQ(second.Request(qlnsim::WriteRegister(app_.Pin())).status, 200);
  ASSERT_TRUE(second.Send(qlnsim::WriteRegisterResult(200)));
  ASSERT_TRUE(WaitFor([&] { return app_.Count("23 reason 0") == 1; }));
  // Each display began and ended once, in turn.
  std::string order;
  for (const auto& entry : app_.Events()) {
    if (entry.rfind("21", 0) == 0) order += 'B';
    if (entry.rfind("23", 0) == 0) order += 'E';
  }
  EXPECT_EQ(order, "BEBEBEBE");
}

// Two PIN requests of one console before the application took up the first: the PIN it shows
// last is the one checked; another console waits its turn.
TEST_F(ZovWirelessCopyTest, PinRequestsBeforeTheApplicationTookUpTheFirstEndWithTheShownPinChecked) {
  ManualClock clock;
  auto options = Options();
  UsePinClock(options, clock);
  StartService(options);
  RequestClient first;
  RequestClient second;
  RequestClient other;
  ASSERT_TRUE(first.Connect(requestPort_));
  ASSERT_TRUE(second.Connect(requestPort_));
  ASSERT_TRUE(other.Connect(requestPort_));
  app_.Hold();
  ASSERT_EQ(first.Request(qlnsim::WriteShowPin(Console(1), kHostId)).status, 200);
  ASSERT_EQ(second.Request(qlnsim::WriteShowPin(Console(1), kHostId)).status, 200);
  // Busy for the registration, not for the wait that the replaced request left.
  clock.Advance(wireless_->GetRequestListener()->PinRetryWait("127.0.0.1"));
  EXPECT_EQ(other.Request(qlnsim::WriteShowPin(Console(2), kHostId)).status, 503);
  app_.TakeUp();
  EXPECT_EQ(second.Request(qlnsim::WriteRegister(app_.Pin())).status, 200);
}

TEST_F(ZovWirelessCopyTest, TheHostIdIsMadeOnceAndKept) {
  StartService(Options(), false);
  const std::string made = wireless_->GetHostIdText().ToUtf8();
  ASSERT_EQ(made.size(), 36u);
  EXPECT_EQ(made[14], '4');
  auto settings = ZofOpenUserKeyReadOnly(u"Quillon", u"Settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->ReadString(u"WirelessHostId", XpString()).ToUtf8(), made);
  wireless_->Stop();
  wireless_.reset();
  StartService(Options(), false);
  EXPECT_EQ(wireless_->GetHostIdText().ToUtf8(), made);
}

TEST_F(ZovWirelessCopyTest, PortsInUseReportEvent30OncePerStart) {
  // A listening socket on the port the server wants.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto options = Options();
  options.requests.port = blocker.local_endpoint().port();
  wireless_ = std::make_unique<CountingWirelessCopy>(&app_, &handles_, &slot_, &store_, options);
  wireless_->Initialize();
  EXPECT_FALSE(wireless_->Start());
  wireless_->OnServerError();
  EXPECT_EQ(app_.Count("30"), 1u);
  EXPECT_FALSE(wireless_->Start());
  EXPECT_EQ(app_.Count("30"), 2u);
  EXPECT_FALSE(wireless_->ArePortsAvailable());
}

}  // namespace
