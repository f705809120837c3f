#pragma once

// Peers that hold request connections and never send a byte: one connection from each of their
// loopback addresses, made again as soon as the server ends it and, with a cycle, also closed and
// made again that often. One thread for all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devicelinktest {

// A TCP connection from a loopback address of the caller's choosing to a port on 127.0.0.1; -1 when
// it failed. A `receiveBuffer` other than 0 is set before the connection is made.
inline int ConnectFrom(std::uint16_t port, const std::string& from, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if ((receiveBuffer && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) ||
      inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class SilentPeers {
 public:
  using Clock = std::chrono::steady_clock;
  SilentPeers(std::uint16_t port, const std::vector<std::string>& addresses,
              std::optional<std::chrono::milliseconds> cycle = std::nullopt)
      : port_(port), cycle_(cycle) {
    for (const auto& address : addresses) peers_.push_back({address, -1, {}});
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentPeers() {
    stop_ = true;
    thread_.join();
    for (Peer& peer : peers_) {
      if (peer.fd >= 0) close(peer.fd);
    }
  }
  SilentPeers(const SilentPeers&) = delete;
  SilentPeers& operator=(const SilentPeers&) = delete;
  // Connections made so far.
  std::size_t Connections() const { return connections_.load(); }

 private:
  struct Peer {
    std::string from;
    int fd;
    Clock::time_point opened;
  };
  void Open(Peer& peer) {
    if (peer.fd >= 0) close(peer.fd);
    peer.fd = ConnectFrom(port_, peer.from);
    peer.opened = Clock::now();
    if (peer.fd >= 0) ++connections_;
  }
  void Run() {
    std::vector<pollfd> waits;
    while (!stop_) {
      auto wait = std::chrono::milliseconds(20);
      waits.clear();
      for (Peer& peer : peers_) {
        if (peer.fd < 0 || (cycle_ && Clock::now() - peer.opened >= *cycle_)) Open(peer);
        if (cycle_) {
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(peer.opened + *cycle_ - Clock::now()));
        }
        waits.push_back({peer.fd, POLLRDHUP, 0});
      }
      if (poll(waits.data(), waits.size(), static_cast<int>(std::max<long long>(wait.count(), 0))) <= 0) continue;
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (waits[i].fd < 0 || !waits[i].revents) continue;
        close(peers_[i].fd);
        peers_[i].fd = -1;
      }
    }
  }

  std::uint16_t port_;
  std::optional<std::chrono::milliseconds> cycle_;
  std::vector<Peer> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace devicelinktest
