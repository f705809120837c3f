/*
 * Plays the console's half of the exchange with the PC over loopback sockets: request texts are
 * built here, sent by UDP or TCP, and what comes back goes through one parser. A UDP search lives
 * in a single call, while a TCP client keeps its socket and unread bytes between calls, since one
 * read may bring part of a reply or more than one. Registration and connection each start a fresh
 * TCP connection; standby goes out on the one already open.
 */
#include "SimConsoleDiscovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qlnsim {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// poll also returns above 0 when the peer hung up or the socket failed, so callers must still
// check what recv returns.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeoutMs) > 0;
}

std::string Line(const std::string& name, const std::string& value) { return name + ":" + value + "\r\n"; }

}  // namespace

Reply ParseReply(const std::string& raw) {
  Reply reply;
  reply.raw = raw;
  reply.received = !raw.empty();
  // The explicit length 3 keeps the NUL in the compared string; built from the literal alone, it
  // would end after CR LF.
  reply.endsWithCrLfNul = raw.size() >= 3 && raw.compare(raw.size() - 3, 3, std::string("\r\n\0", 3)) == 0;
  std::string text = raw.substr(0, raw.find('\0'));
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (reply.lineCount == 0) {
      reply.firstLine = line;
    } else {
      std::size_t colon = line.find(':');
      // The value is everything after the first colon, untrimmed, so "a: b" stores " b". A
      // repeated name keeps its last value, and a line without a colon is only counted.
      if (colon != std::string::npos) reply.headers[line.substr(0, colon)] = line.substr(colon + 1);
    }
    ++reply.lineCount;
    start = end + 2;
  }
  // "HTTP/1.1 200 OK" has its code at positions 9 to 11 and its word from 13. The size check
  // ensures three characters for the code; a line that ends there leaves the word empty.
  if (reply.firstLine.rfind("HTTP/1.1 ", 0) == 0 && reply.firstLine.size() >= 12) {
    reply.status = std::atoi(reply.firstLine.substr(9, 3).c_str());
    reply.word = reply.firstLine.size() > 13 ? reply.firstLine.substr(13) : "";
  } else if (reply.firstLine == "REGISTERCANCEL * HTTP/1.1") {
    reply.registerCancel = true;
    // A missing errorcode reads as an empty string, which atoi turns into status 0.
    reply.status = std::atoi(reply.headers["errorcode"].c_str());
  }
  return reply;
}

std::string WriteSrch() { return "SRCH * HTTP/1.1\r\n"; }

std::string WriteSrch3(const ConsoleIdentity& console, const std::string& omit) {
  std::string text = "SRCH3 * HTTP/1.1\r\n";
  auto add = [&](const std::string& name, const std::string& value) {
    if (name != omit) text += Line(name, value);
  };
  add("device-id", console.deviceId);
  add("device-type", console.type);
  add("device-class", std::to_string(console.deviceClass));
  add("device-mac-address", console.mac);
  add("device-wireless-protocol-version", console.wirelessVersion);
  return text;
}

std::string WriteConnect(const ConsoleIdentity& console, std::uint16_t devicePort) {
  return "CONNECT * HTTP/1.1\r\n" + Line("device-id", console.deviceId) +
         Line("device-port", std::to_string(devicePort)) + Line("device-type", console.type) +
         Line("device-class", std::to_string(console.deviceClass));
}

std::string WriteStandby() { return "STANDBY * HTTP/1.1\r\n"; }

std::string WriteUpdate(const std::string& hostId) {
  return "UPDATE * HTTP/1.1\r\n" + Line("host-id", hostId) + Line("device-type", "tarq");
}

std::string WriteShowPin(const ConsoleIdentity& console, const std::string& hostId) {
  return "SHOWPIN * HTTP/1.1\r\n" + Line("host-id", hostId) + Line("device-id", console.deviceId) +
         Line("device-type", console.type) + Line("device-mac-address", console.mac) +
         Line("device-name", console.name);
}

std::string WriteRegister(const std::string& pin) { return "REGISTER * HTTP/1.1\r\n" + Line("pin-code", pin); }

std::string WriteRegisterResult(int result) {
  return "REGISTERRESULT * HTTP/1.1\r\n" + Line("result", std::to_string(result));
}

// A failed socket, a failed send and a timeout all give a Reply with received false. Only the
// first datagram is read, and its bytes past 2048 are lost.
Reply Search(std::uint16_t port, const std::string& datagram, int timeoutMs) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reply();
  sockaddr_in to = Loopback(port);
  std::string raw;
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(datagram.size()) &&
      WaitReadable(fd, timeoutMs)) {
    char buffer[2048];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) raw.assign(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return ParseReply(raw);
}

RequestClient::~RequestClient() { Close(); }

bool RequestClient::Connect(std::uint16_t port, const std::string& from) {
  // Drops an earlier connection with its unread bytes, so an old reply can't be taken for one on
  // the new connection.
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return false;
    }
  }
  sockaddr_in to = Loopback(port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Close();
    return false;
  }
  return true;
}

bool RequestClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write to a closed
    // connection return an error instead of raising SIGPIPE, which would end the process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

Reply RequestClient::Read(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::size_t nul = pending_.find('\0');
    if (nul != std::string::npos) {
      std::string raw = pending_.substr(0, nul + 1);
      pending_.erase(0, nul + 1);
      return ParseReply(raw);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each wait gets only what is left of the timeout, so a reply that trickles in can't extend
    // it. On a timeout, a partial reply stays in pending_ for the next Read.
    if (fd_ < 0 || left.count() <= 0 || !WaitReadable(fd_, static_cast<int>(left.count()))) return Reply();
    char buffer[1024];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return Reply();
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

// Replies are matched to requests by order alone: Read returns the oldest one not yet taken, so
// earlier replies must be read first.
Reply RequestClient::Request(const std::string& request, int timeoutMs) {
  if (!Send(request)) return Reply();
  return Read(timeoutMs);
}

bool RequestClient::WaitClosed(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd_, static_cast<int>(left.count()))) return false;
    char buffer[256];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    // An orderly close (0) and a socket error (-1) both count as closed. The descriptor itself
    // stays open until Close.
    if (got <= 0) return true;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

void RequestClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

std::uint16_t RequestClient::LocalPort() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

WirelessConsole::WirelessConsole(ConsoleIdentity identity, SimConsole::Options responder)
    : identity_(std::move(identity)), responder_(std::make_unique<SimConsole>(std::move(responder))) {}

WirelessConsole::RegistrationCodes WirelessConsole::Register(std::uint16_t requestPort, const std::string& hostId,
                                                             const std::function<std::string()>& pinShown) {
  RegistrationCodes codes;
  if (!client_.Connect(requestPort)) return codes;
  // A failed connection or a missing reply leaves the code at 0, and a code other than 200 ends
  // the sequence. pinShown is called only after SHOWPIN got its 200.
  codes.showPin = client_.Request(WriteShowPin(identity_, hostId)).status;
  if (codes.showPin != 200) return codes;
  codes.registerCode = client_.Request(WriteRegister(pinShown())).status;
  if (codes.registerCode != 200) return codes;
  client_.Send(WriteRegisterResult(200));
  // Silence is the expected outcome, so a normal run waits out the full 300 ms unless the PC
  // closes the connection first.
  codes.resultAnswered = client_.Read(300).received;
  return codes;
}

int WirelessConsole::Connect(std::uint16_t requestPort) {
  if (!client_.Connect(requestPort)) return 0;
  return client_.Request(WriteConnect(identity_, responder_->Port())).status;
}

// Needs a connection that is still open; without one, Send returns false.
bool WirelessConsole::Standby() { return client_.Send(WriteStandby()); }

}  // namespace qlnsim
