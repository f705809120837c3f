#pragma once

// An MTP/IP responder that a hostile peer would run: it takes the PC's connections on a loopback
// address of its own and holds the PC's connect as long as it can, in one of three ways.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devicelinktest {

class HostilePeer {
 public:
  enum class Mode {
    // Acknowledges the command channel with a packet announced at 0x8000 bytes, one byte at a time.
    TrickleHandshake,
    // Completes both handshakes and answers OpenSession with DATA packets without end.
    EndlessData,
    // Reads the PC's first request and says nothing until released or the PC hangs up.
    Hold,
  };
  // Safety limits of the peer's script; the PC is expected to end it long before.
  static constexpr int kTrickleBytes = 2000;
  static constexpr std::uint64_t kDataBytes = 512ull << 20;

  explicit HostilePeer(Mode mode, const std::string& address = "127.0.0.1", int paceMs = 20)
      : mode_(mode), paceMs_(paceMs) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    address_ = ntohl(bound.sin_addr.s_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(listener_, 4) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    socklen_t length = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HostilePeer() {
    Release();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  bool Listening() const { return listener_ >= 0; }
  std::uint16_t Port() const { return port_; }
  std::uint32_t Address() const { return address_; }
  // The PC's connect reached the peer's stalling step.
  bool WaitUnderWay(int timeoutMs) { return WaitFlag(underWay_, timeoutMs); }
  // The script ended, by the PC or by its own limit.
  bool WaitEnded(int timeoutMs) { return WaitFlag(ended_, timeoutMs); }
  // True when the PC hung up while the script still went on.
  bool EndedByPc() const { return endedByPc_.load(); }
  std::uint64_t BytesStalled() const { return stalled_.load(); }
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  bool WaitFlag(bool& flag, int timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return flag; });
  }
  void Set(bool& flag) {
    std::lock_guard<std::mutex> lock(lock_);
    flag = true;
    changed_.notify_all();
  }
  bool Released() {
    std::lock_guard<std::mutex> lock(lock_);
    return released_;
  }
  int Accept() {
    while (!Released()) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 50) == 1) return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
  }
  static bool ReadAll(int fd, void* buffer, std::size_t count) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
      const ssize_t n = ::recv(fd, bytes, count, 0);
      if (n <= 0) return false;
      bytes += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One packet from the PC; its type and the rest of its bytes.
  static bool ReadPacket(int fd, std::uint32_t* type, std::vector<std::uint8_t>* body) {
    std::uint32_t header[2];
    if (!ReadAll(fd, header, sizeof header) || header[0] < 8 || header[0] > 0x10000) return false;
    *type = header[1];
    body->resize(header[0] - 8);
    return body->empty() || ReadAll(fd, body->data(), body->size());
  }
  static std::vector<std::uint8_t> Packet(std::uint32_t type, std::vector<std::uint32_t> words) {
    words.insert(words.begin(), {static_cast<std::uint32_t>(8 + 4 * words.size()), type});
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t word : words) {
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    return bytes;
  }
  // True when the PC has closed its side (or reset it); waits at most `ms` for that.
  static bool PcHungUp(int fd, int ms) {
    pollfd wait{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&wait, 1, ms) != 1) return false;
    if (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    std::uint8_t byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  void Run() {
    std::vector<int> open;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> body;
    const int command = Accept();
    if (command >= 0) open.push_back(command);
    if (command >= 0 && ReadPacket(command, &type, &body)) {
      if (mode_ == Mode::TrickleHandshake) {
        Set(underWay_);
        std::vector<std::uint8_t> ack = Packet(2, {1});
        const std::uint32_t announced = 0x8000;
        std::memcpy(ack.data(), &announced, 4);
        ack.resize(kTrickleBytes, 0);
        for (std::size_t i = 0; i < ack.size() && !Released(); ++i) {
          if (PcHungUp(command, paceMs_) || ::send(command, &ack[i], 1, MSG_NOSIGNAL) != 1) {
            endedByPc_ = true;
            break;
          }
          ++stalled_;
        }
      } else if (mode_ == Mode::Hold) {
        Set(underWay_);
        while (!Released()) {
          if (PcHungUp(command, paceMs_)) {
            endedByPc_ = true;
            break;
          }
        }
      } else if (SendAll(command, Packet(2, {1}))) {
        const int event = Accept();
        if (event >= 0) open.push_back(event);
        if (event >= 0 && ReadPacket(event, &type, &body) && SendAll(event, Packet(4, {})) &&
            ReadPacket(command, &type, &body) && body.size() >= 6) {
          Set(underWay_);
          std::uint32_t transaction = 0;
          std::memcpy(&transaction, body.data() + 2, 4);
          std::vector<std::uint8_t> data = Packet(10, {transaction});
          const std::uint32_t length = 0x8000;
          std::memcpy(data.data(), &length, 4);
          data.resize(length, 0x5A);
          while (stalled_ < kDataBytes && !Released()) {
            if (!SendAll(command, data)) {
              endedByPc_ = true;
              break;
            }
            stalled_ += data.size();
          }
        }
      }
    }
    for (int fd : open) ::close(fd);
    Set(ended_);
  }

  Mode mode_;
  int paceMs_;
  int listener_ = -1;
  std::uint32_t address_ = 0;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  bool underWay_ = false;
  bool ended_ = false;
  bool released_ = false;
  std::atomic<bool> endedByPc_{false};
  std::atomic<std::uint64_t> stalled_{0};
  std::thread thread_;
};

}  // namespace devicelinktest
