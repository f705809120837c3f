/*
 * Speaks just enough of the X11 connection setup to accept one client and refuse the rest. The
 * constructor claims a display number by binding its abstract socket, then starts a thread in
 * Serve, which answers one connection at a time and closes it. The stop_ pipe carries no data:
 * closing its write end wakes the thread so the destructor can join it.
 */
#include "FakeXServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = read(fd, bytes, size);
    // End of file counts as failure too: a client that leaves early gets no answer.
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Rounds up to the protocol's four-byte units: 15 becomes 16, and 16 stays 16.
std::size_t Padded(std::size_t size) { return (size + 3) & ~std::size_t(3); }

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value));
  Put16(out, static_cast<std::uint16_t>(value >> 16));
}

// Reads the client's connection setup (little-endian clients only) and answers it.
void Answer(int fd, bool accept) {
  std::uint8_t head[12];
  if (!ReadAll(fd, head, sizeof head) || head[0] != 'l') return;
  const std::size_t nameLength = head[6] | (head[7] << 8);
  const std::size_t dataLength = head[8] | (head[9] << 8);
  // The authorization name and data are each padded separately. They are read but not checked.
  std::vector<std::uint8_t> rest(Padded(nameLength) + Padded(dataLength));
  if (!rest.empty() && !ReadAll(fd, rest.data(), rest.size())) return;
  std::vector<std::uint8_t> reply;
  if (accept) {
    // Success: protocol 11.0, no vendor, no formats, no screens.
    reply = {1, 0};
    Put16(reply, 11);
    Put16(reply, 0);
    // Length of what follows the 8-byte header, in four-byte units: 8 * 4 = 32 bytes. Adding or
    // removing a field below must change it.
    Put16(reply, 8);
    Put32(reply, 0);           // release
    Put32(reply, 0x00200000);  // resource id base
    Put32(reply, 0x001FFFFF);  // resource id mask
    Put32(reply, 0);           // motion buffer
    Put16(reply, 0);           // vendor length
    Put16(reply, 0xFFFF);      // maximum request length
    for (std::uint8_t byte : {0, 0, 0, 0, 32, 32, 8, 255}) reply.push_back(byte);
    Put32(reply, 0);
  } else {
    static const char kReason[] = "no more clients";
    const std::size_t length = sizeof kReason - 1;
    reply = {0, static_cast<std::uint8_t>(length)};
    Put16(reply, 11);
    Put16(reply, 0);
    // The 15 characters of the reason pad to 16 bytes, so this is 4 and the whole reply has 24
    // bytes.
    Put16(reply, static_cast<std::uint16_t>(Padded(length) / 4));
    reply.insert(reply.end(), kReason, kReason + length);
    reply.resize(8 + Padded(length), 0);
  }
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t put = write(fd, reply.data() + sent, reply.size() - sent);
    if (put <= 0) return;
    sent += static_cast<std::size_t>(put);
  }
}

}  // namespace

FakeXServer::FakeXServer() {
  if (pipe2(stop_, O_CLOEXEC) != 0) return;
  // Taking the abstract name is the reservation: a number in use fails to bind.
  for (int number = 600; number < 1600 && listen_ < 0; ++number) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    // Copying from the second byte leaves a leading zero, which makes the name abstract: no file
    // is created or left behind.
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    // The length ends the name, so it must be exact; trailing zeros would count as part of it.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 8) == 0) {
      listen_ = fd;
      display_ = ":" + std::to_string(number);
    } else {
      close(fd);
    }
  }
  if (listen_ >= 0) thread_ = std::thread([this] { Serve(); });
}

FakeXServer::~FakeXServer() {
  // The order matters: the hang-up ends Serve, and the descriptors it polls are closed only after
  // the join.
  if (stop_[1] >= 0) close(stop_[1]);
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) close(listen_);
  if (stop_[0] >= 0) close(stop_[0]);
}

void FakeXServer::Serve() {
  for (;;) {
    pollfd watched[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;
    // A hang-up is reported even though only POLLIN was asked for.
    if (watched[1].revents) return;
    const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The old count decides: the first client sees 0 and is accepted, the second sees 1 and is
    // refused. A client counts even if its setup then fails.
    Answer(client, connections_++ == 0);
    close(client);
  }
}
