/*
 * Carries one 32-bit request and one 64-bit answer per connection over a Unix socket in the user's
 * runtime folder, both in the machine's own byte order. The server accepts on its own thread,
 * checks that the peer has the same user id, reads the request and passes it to the handler with a
 * reply object that owns the connection. The client side connects, makes the same user check and
 * waits for the answer. An eventfd wakes the server thread when it has to stop.
 */
#include "LocalEndpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "NamedLock.h"

namespace qln {
namespace {

// A requester that connects and says nothing is dropped after this long.
constexpr int kRequestReadTimeoutMs = 2000;

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly size bytes: 0, EPIPE at end of file, ETIMEDOUT, or an errno.
int ReadAll(int fd, void* data, std::size_t size, int timeoutMs) {
  char* bytes = static_cast<char*>(data);
  // The deadline covers the whole read, so a peer that sends byte by byte cannot stretch it. A
  // negative timeout waits without limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (size > 0) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      wait = static_cast<int>(left.count());
    }
    pollfd waiter{fd, POLLIN, 0};
    const int ready = ::poll(&waiter, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Keeps a byte for the terminating NUL, and also refuses the empty path that LocalEndpointPath
  // gives for a bad name.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

bool PeerCredentials(int fd, ucred& credentials) {
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
}

// Connected socket or -1 with errno set.
int Connect(std::string_view name) {
  sockaddr_un address;
  if (!FillAddress(LocalEndpointPath(name), address)) {
    errno = ENOENT;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved because close may overwrite errno, which the callers read.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

// The name must be a single path component, so that the socket stays directly inside the folder.
// The explicit length 2 makes the NUL part of the searched set.
std::string LocalEndpointPath(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return {};
  const std::string folder = UserRuntimeFolder();
  if (folder.empty()) return {};
  return folder + "/" + std::string(name);
}

// A reply dropped without an answer closes the connection, and the requester's read then ends with
// EPIPE.
LocalEndpointReply::~LocalEndpointReply() {
  if (fd_ >= 0) ::close(fd_);
}

// Only the first call answers; it closes the descriptor, and later calls find -1 and do nothing.
// The lock keeps two threads from both sending.
void LocalEndpointReply::Send(std::int64_t answer) {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0) return;
  WriteAll(fd_, &answer, sizeof answer);
  ::close(fd_);
  fd_ = -1;
}

int LocalEndpointServer::Bind(std::string_view name, Handler handler) {
  Close();
  const std::string path = LocalEndpointPath(name);
  sockaddr_un address;
  if (!FillAddress(path, address)) return EINVAL;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // Only a socket may be replaced: a stale one is left by a holder that died.
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      ::close(fd);
      return EEXIST;
    }
    ::unlink(path.c_str());
  }
  // The mask gives the socket file no access for group or others. It belongs to the whole process,
  // so it is put back right after bind.
  const mode_t old = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return error;
  }
  listenFd_ = fd;
  path_ = path;
  handler_ = std::move(handler);
  // Started last, because Serve reads the descriptors and the handler set above.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "local-endpoint");
    Serve();
  });
  return 0;
}

// The order matters: wake the thread, join it, and only then close the descriptors it polls. It
// must not be called from the handler, which runs on that same thread and would be joining itself.
// Calling it when nothing is bound does nothing.
void LocalEndpointServer::Close() {
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
  if (stopFd_ >= 0) ::close(stopFd_);
  listenFd_ = stopFd_ = -1;
  path_.clear();
}

void LocalEndpointServer::Serve() {
  for (;;) {
    pollfd waiters[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int ready = ::poll(waiters, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The eventfd is never read, so once written it stays readable and the stop cannot be missed.
    if (ready < 0 || waiters[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one after another, so a silent requester or a slow handler holds up
    // the next ones.
    ServeOne(fd);
  }
}

void LocalEndpointServer::ServeOne(int fd) {
  ucred peer{};
  std::uint32_t request = 0;
  if (!PeerCredentials(fd, peer) || peer.uid != ::getuid() ||
      ReadAll(fd, &request, sizeof request, kRequestReadTimeoutMs) != 0) {
    ::close(fd);
    return;
  }
  // From here the reply owns the descriptor. Being shared, it lets the handler keep it and answer
  // later, from another thread if need be.
  auto reply = std::make_shared<LocalEndpointReply>(fd);
  if (handler_) handler_(request, std::move(reply));
}

LocalEndpointAnswer LocalEndpointRequest(std::string_view name, std::uint32_t request,
                                         std::chrono::milliseconds timeout) {
  LocalEndpointAnswer answer;
  const int fd = Connect(name);
  if (fd < 0) {
    answer.error = errno;
    return answer;
  }
  ucred peer{};
  if (PeerCredentials(fd, peer)) {
    // Filled in before the user check, so the caller learns the process id even when the result is
    // EACCES.
    answer.serverPid = peer.pid;
    if (peer.uid != ::getuid()) {
      ::close(fd);
      answer.error = EACCES;
      return answer;
    }
  }
  if (!WriteAll(fd, &request, sizeof request)) {
    answer.error = EPIPE;
  } else {
    // The timeout bounds only this wait for the answer, not the connect or the send.
    answer.error = ReadAll(fd, &answer.value, sizeof answer.value, static_cast<int>(timeout.count()));
  }
  ::close(fd);
  return answer;
}

// Connects and hangs up without sending a request; the server's read then meets end of file and
// drops the connection without calling its handler. When nothing accepts the connection,
// *serverPid is left untouched.
bool LocalEndpointProbe(std::string_view name, pid_t* serverPid) {
  const int fd = Connect(name);
  if (fd < 0) return false;
  ucred peer{};
  const bool ours = PeerCredentials(fd, peer) && peer.uid == ::getuid();
  if (serverPid) *serverPid = ours ? peer.pid : 0;
  ::close(fd);
  return ours;
}

}  // namespace qln
