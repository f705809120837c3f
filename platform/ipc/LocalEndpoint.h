#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qln {

// The stand-in for a hidden window that other instances find by its class name: a Unix-domain
// stream socket named after it in the user's runtime folder. A request is one 32-bit code; the
// answer one 64-bit value, sent when the handler decides (at once, or when long work ends).
// Peers of another uid are refused (SO_PEERCRED).

// Path of the socket for a name; empty for a name that cannot be one path component.
std::string LocalEndpointPath(std::string_view name);

// The answer slot of one request. Sending twice sends once; dropping the last reference without
// sending closes the connection, which the requester reads as end of file.
class LocalEndpointReply {
 public:
  explicit LocalEndpointReply(int fd) : fd_(fd) {}
  ~LocalEndpointReply();
  LocalEndpointReply(const LocalEndpointReply&) = delete;
  LocalEndpointReply& operator=(const LocalEndpointReply&) = delete;

  void Send(std::int64_t answer);

 private:
  std::mutex lock_;
  int fd_;
};

class LocalEndpointServer {
 public:
  // Runs on the server's thread; the reply may be kept and sent from any thread later.
  using Handler = std::function<void(std::uint32_t request, std::shared_ptr<LocalEndpointReply> reply)>;

  LocalEndpointServer() = default;
  ~LocalEndpointServer() { Close(); }
  LocalEndpointServer(const LocalEndpointServer&) = delete;
  LocalEndpointServer& operator=(const LocalEndpointServer&) = delete;

  // Binds the name (a file left by a dead holder is removed first: only the caller that holds
  // the single-instance lock may bind) and starts serving. 0 or an errno.
  int Bind(std::string_view name, Handler handler);
  // Stops serving and removes the socket file.
  void Close();
  bool IsBound() const { return listenFd_ >= 0; }

 private:
  void Serve();
  void ServeOne(int fd);

  int listenFd_ = -1;
  int stopFd_ = -1;
  std::string path_;
  Handler handler_;
  std::thread thread_;
};

struct LocalEndpointAnswer {
  // 0; ENOENT or ECONNREFUSED when nobody serves the name; EPIPE when the connection ended
  // before an answer; ETIMEDOUT; or another errno.
  int error = 0;
  std::int64_t value = 0;
  // The serving process, from SO_PEERCRED; 0 when unknown.
  pid_t serverPid = 0;
};

// Sends one request and waits for its answer (a negative timeout waits without limit; the wait
// still ends when the server goes away).
LocalEndpointAnswer LocalEndpointRequest(std::string_view name, std::uint32_t request,
                                         std::chrono::milliseconds timeout);

// Connects without sending anything: whether someone serves the name, and its pid.
bool LocalEndpointProbe(std::string_view name, pid_t* serverPid = nullptr);

}  // namespace qln
