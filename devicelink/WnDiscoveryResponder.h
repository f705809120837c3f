#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

// Boost 1.74's Asio uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>

#include "WnProtocol.h"

// What the host says about itself in a discovery reply; every text is 8-bit.
class IWnDiscoveryResponderCallback {
 public:
  virtual ~IWnDiscoveryResponderCallback() = default;
  virtual std::int32_t GetDiscoveryStatus(const std::string& deviceId) = 0;
  virtual std::string GetHostId() = 0;
  virtual std::string GetHostType() = 0;
  virtual std::string GetHostName() = 0;
  virtual std::string GetHostMtpProtocolVersion() = 0;
  // False: no reply is sent.
  virtual bool GetRequestPort(std::uint16_t* port) = 0;
  virtual std::string GetHostWirelessProtocolVersion() = 0;
  virtual void OnStartFailed() = 0;
  // Empty leaves the "host-mac-address:" line out.
  virtual void GetHostMacAddress(std::string* mac) = 0;
  virtual std::string GetHostSupportedDevice() = 0;
  // A registered console's searches are answered ahead of everybody else's. Asked on the network
  // thread for every search that names a console.
  virtual bool IsRegisteredConsole(const std::string& deviceId) {
    (void)deviceId;
    return false;
  }
};

// Answers UDP searches after a short random delay and remembers the last consoles that searched.
// Threads: the caller's (start, stop, class query), the network thread (receive, parse, queue) and
// the reply worker (delay, build, send).
class WnDiscoveryResponder {
 public:
  struct Options {
    std::string address = "0.0.0.0";
    std::uint16_t port = 9309;  // 0 picks a free port (tests)
    int maxDelayMs = 100;
  };
  // Consoles remembered for the class query.
  static constexpr std::size_t kMaxDiscoveredDevices = 20;
  // Replies waiting for their delay; past this a flood of searches gets no reply.
  static constexpr std::size_t kMaxQueuedReplies = 64;
  // A sender with a reply queued gets no second one: a flood from one socket holds one place, and
  // one from many sockets of one address a few.
  static constexpr std::size_t kMaxQueuedPerAddress = 4;
  // Replies to registered consoles wait apart and go first, so that a flood from many addresses
  // delays only strangers. A console's id is no secret (it is in every search it broadcasts): one
  // id, in whatever letter case, holds only two places, the console's own socket and one spare, so
  // that a peer that sends it cannot push the other consoles back; what does not fit waits with the
  // strangers.
  static constexpr std::size_t kMaxQueuedRegistered = 16;
  static constexpr std::size_t kMaxQueuedPerRegisteredConsole = 2;

  explicit WnDiscoveryResponder(IWnDiscoveryResponderCallback* callback);
  WnDiscoveryResponder(IWnDiscoveryResponderCallback* callback, Options options);
  ~WnDiscoveryResponder();
  WnDiscoveryResponder(const WnDiscoveryResponder&) = delete;
  WnDiscoveryResponder& operator=(const WnDiscoveryResponder&) = delete;

  bool Start();
  void Stop();
  bool IsPortAvailable();
  // -1 when the console is not remembered.
  std::int32_t GetDiscoveredDeviceClass(const std::string& deviceId);
  // The bound port while running, else 0.
  std::uint16_t GetLocalPort();
  std::string GetLastReply();

 private:
  using Socket = boost::asio::ip::udp::socket;
  struct ReplyJob {
    boost::asio::ip::udp::endpoint sender;
    int delayMs = 0;
    std::shared_ptr<Socket> socket;
    std::string deviceId;  // the searcher this reply answers
  };

  bool OpenSocket(Socket& socket);
  void ArmReceive();
  void OnDatagram(const boost::system::error_code& error, std::size_t size);
  void RememberDevice(const RegisterDevice& device);
  // Under the queue lock.
  void QueueReply(const boost::asio::ip::udp::endpoint& sender, const std::string& deviceId, bool registered);
  ReplyJob MakeJob(const boost::asio::ip::udp::endpoint& sender, const std::string& deviceId);
  void WorkerLoop();
  void SendDelayedReply(const ReplyJob& job);

  IWnDiscoveryResponderCallback* callback_;
  Options options_;
  boost::asio::io_context io_;
  std::thread networkThread_;
  std::mutex socketLock_;
  std::shared_ptr<Socket> socket_;
  std::array<char, 1024> buffer_{};
  boost::asio::ip::udp::endpoint sender_;
  std::string lastReply_;
  std::mutex queueLock_;
  std::condition_variable queueChanged_;
  std::deque<ReplyJob> queue_;
  std::deque<ReplyJob> registeredQueue_;
  // The reply that waits out its delay on the worker.
  std::optional<ReplyJob> waiting_;
  bool stopped_ = true;
  std::thread worker_;
  std::mt19937 delays_;
  std::mutex devicesLock_;
  std::list<std::shared_ptr<RegisterDevice>> devices_;
};
