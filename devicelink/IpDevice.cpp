/*
 * Moves bytes between the application and a console over two TCP sockets per transport, and keeps
 * a process-wide map from address to transport. A blocking call takes its channel's lock and runs
 * that channel's own I/O context on the calling thread until the socket, the timer or a posted
 * cancel ends the wait. Sends, receives and peeks share the loop in Transfer, which tries the
 * socket first and waits only when it would block; small operation structs make the actual system
 * call. Received bytes may sit in a read-ahead buffer that the reading calls share. The registry
 * accepts transports only after it is initialized.
 */
#include "IpDevice.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Milliseconds per time-out second: with 1000, a channel's default of 10 gives waits of 10,000 ms.
std::atomic<std::int64_t> timeoutUnitMs{1000};

// The flag changes under the same lock as the map, so a create can't add a transport between a
// terminate's swap and its clearing of the flag.
struct Registry {
  XpCriticalSection lock;
  std::map<std::uint32_t, XpSharedPtr<IIpDevice>> devices;
  std::atomic<bool> initialized{false};
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

// The product is taken in 64 bits: 5,000,000 seconds make 5,000,000,000 ms, which would wrap in
// 32.
std::chrono::milliseconds Deadline(std::uint32_t seconds) {
  return std::chrono::milliseconds(timeoutUnitMs.load() * static_cast<std::int64_t>(seconds));
}

// The end of one wait: its time-out, cut short by the channel's deadline.
std::chrono::steady_clock::time_point WaitEnd(std::uint32_t seconds,
                                              const std::atomic<std::chrono::steady_clock::time_point>& deadline) {
  // A time-out ending in 10 s with a deadline 3 s away gives 3 s; kNoDeadline is the largest time
  // point, so the time-out then wins.
  return std::min(std::chrono::steady_clock::now() + Deadline(seconds), deadline.load());
}

}  // namespace

// Transport callers see only these results. A cancelled call ends with would_block, which is
// EAGAIN here, and so comes back as IP_TIMED_OUT.
std::uint32_t IpMapSocketError(const error_code& error) {
  if (!error) return IP_OK;
  // Must come before the category test: eof belongs to a category of Asio's own and would
  // otherwise end as IP_OTHER.
  if (error == asio::error::eof) return IP_INTERRUPTED;
  // Only these two categories carry errno values; a number from another one could match a case
  // below by chance.
  if (error.category() != boost::system::system_category() && error.category() != boost::system::generic_category()) {
    return IP_OTHER;
  }
  switch (error.value()) {
    case EALREADY:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EISCONN:
    case ENOTCONN: return IP_WRONG_STATE;
    case EBADF:
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE:
    case ESHUTDOWN: return IP_CLOSED;
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH: return IP_UNREACHABLE;
    case ECONNREFUSED: return IP_REFUSED;
    case EACCES:
    case EPERM: return IP_ACCESS_DENIED;
    case EINTR:
    case ECANCELED: return IP_INTERRUPTED;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE: return IP_NO_RESOURCES;
    case EAGAIN:
    case ETIMEDOUT: return IP_TIMED_OUT;
    case EFAULT:
    case EINVAL:
    case ENOPROTOOPT:
    case EAFNOSUPPORT:
    case EADDRINUSE: return IP_INVALID;
    default: return IP_OTHER;
  }
}

void IpDeviceSetTimeoutUnitForTesting(std::chrono::milliseconds unit) { timeoutUnitMs.store(unit.count()); }
std::chrono::milliseconds IpDeviceGetTimeoutUnit() { return std::chrono::milliseconds(timeoutUnitMs.load()); }

// Both channels exist for the transport's whole life, so an index check is all a method needs
// before it uses one, even ahead of Connect.
IpDeviceImpl::IpDeviceImpl(std::uint32_t address) : address_(address) {
  channels_[0] = std::make_unique<Channel>();
  channels_[1] = std::make_unique<Channel>();
}

// The overload with an error argument is used because a destructor must not throw.
IpDeviceImpl::~IpDeviceImpl() {
  for (auto& channel : channels_) {
    error_code ignored;
    channel->socket.close(ignored);
  }
}

// Starts a timer and an asynchronous connect on the same context and lets whichever finishes first
// end the other. The handlers capture locals by reference, which holds because run returns only
// after both have run.
std::uint32_t IpDeviceImpl::Connect(std::uint32_t index, std::uint16_t port) {
  if (index > 1) return IP_INVALID;
  Channel& channel = *channels_[index];
  XpSingleLock lock(channel.lock);
  // A cancelled transport opens no socket again.
  if (channel.cancelled.load()) return IP_INTERRUPTED;
  // Stands for "not decided yet". A cancel leaves it in place, since neither handler then sets a
  // result.
  error_code result = asio::error::would_block;
  // Bytes left from an earlier connection must not be read as the start of the new one.
  channel.aheadBegin = channel.aheadEnd = 0;
  try {
    if (channel.socket.is_open()) channel.socket.close();
    channel.socket.open(asio::ip::tcp::v4());
    channel.socket.set_option(asio::socket_base::reuse_address(true));
  } catch (const boost::system::system_error& e) {
    return IpMapSocketError(e.code());
  }
  // Connecting has no time-out of its own; it uses the receive time-out, capped by the deadline.
  channel.timer.expires_at(WaitEnd(channel.receiveTimeout.load(), channel.deadline));
  channel.timer.async_wait([&](const error_code& error) {
    // No error means that the timer really ran out. Closing the socket makes the pending connect
    // complete with an error, so that run can return.
    if (!error) {
      result = asio::error::timed_out;
      error_code ignored;
      channel.socket.close(ignored);
    } else if (channel.cancelled.load()) {
      error_code ignored;
      channel.socket.close(ignored);
    }
  });
  // The address is a number in host byte order, with the first octet in its highest byte.
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(address_), port);
  channel.socket.async_connect(endpoint, [&](const error_code& error) {
    // A deadline that fired first keeps its time-out.
    if (!channel.cancelled.load() && result != asio::error::timed_out) result = error;
    channel.timer.cancel();
  });
  // A context that ran out of work stays stopped; without restart, run would return at once and no
  // handler would be called.
  channel.io.restart();
  channel.io.run();
  if (!result) {
    try {
      // Without no_delay, small packets could be held back until earlier ones are acknowledged.
      // Non-blocking mode is what lets Transfer's first try come back with would_block instead of
      // hanging beyond the reach of timer and cancel.
      channel.socket.set_option(asio::ip::tcp::no_delay(true));
      channel.socket.non_blocking(true);
    } catch (const boost::system::system_error& e) {
      result = e.code();
    }
  }
  return IpMapSocketError(result);
}

// Waits for the lock, so it doesn't cut short a call blocked on the channel; Cancel does that.
// Closing a closed channel succeeds, and the cancelled flag stays as it was.
std::uint32_t IpDeviceImpl::Close(std::uint32_t index) {
  if (index > 1) return IP_INVALID;
  Channel& channel = *channels_[index];
  XpSingleLock lock(channel.lock);
  channel.aheadBegin = channel.aheadEnd = 0;
  if (!channel.socket.is_open()) return IP_OK;
  error_code error;
  channel.socket.close(error);
  return IpMapSocketError(error);
}

// The caller holds the channel lock. The operation gets the count moved so far and returns how
// many more it moved, so partial reads and writes simply continue. The time-out starts anew with
// each wait, and a total of 0 succeeds without touching the socket.
template <typename Operation>
error_code IpDeviceImpl::Transfer(Channel& channel, std::uint32_t timeoutSeconds, std::size_t total,
                                  Operation operation) {
  std::size_t done = 0;
  while (done < total) {
    // A cancel is seen here too, not only in a wait, which a peer that keeps bytes coming never
    // lets this loop reach. It ends as a cancelled wait does.
    if (channel.cancelled.load()) return asio::error::would_block;
    // Nor does such a peer let a wait time out; only the deadline ends it.
    const std::chrono::steady_clock::time_point deadline = channel.deadline.load();
    if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) return asio::error::timed_out;
    // Try without waiting first; only an empty (or full) socket pays for the deadline.
    error_code error;
    // Zero bytes without an error means try again, as after an interrupted system call. An
    // operation may also move more than was asked, which ends the loop just the same.
    const std::size_t moved = operation(done, error);
    if (!error) {
      done += moved;
      continue;
    }
    if (error != asio::error::would_block && error != asio::error::try_again) return error;
    error_code result = asio::error::would_block;
    channel.timer.expires_at(WaitEnd(timeoutSeconds, channel.deadline));
    channel.timer.async_wait([&](const error_code& timerError) {
      // On a cancel the result stays would_block, which still counts as an error below, and the
      // calling method closes the socket.
      if (!timerError && !channel.cancelled.load()) {
        result = asio::error::timed_out;
        error_code ignored;
        channel.socket.close(ignored);
      }
    });
    channel.socket.async_wait(operation.waitType, [&](const error_code& waitError) {
      // The first outcome stands: when the timer closes the socket, this wait ends as aborted, and
      // storing that would turn a time-out into IP_INTERRUPTED.
      if (!channel.cancelled.load() && result == asio::error::would_block) result = waitError;
      channel.timer.cancel();
    });
    channel.io.restart();
    channel.io.run();
    // A clean wait only says that the socket is ready; the next round makes the actual transfer.
    if (result) return result;
  }
  return {};
}

namespace {

// Serves reads from the read-ahead or directly from the socket. The capacity is 1,048,576 bytes,
// so with nothing held a 12-byte read fetches up to that much at once and the following small
// reads are plain copies; from 524,288 bytes on, the socket fills the caller's buffer itself.
struct ReadSome {
  asio::ip::tcp::socket& socket;
  std::uint8_t* bytes;
  std::size_t total;
  std::uint8_t* ahead;
  std::size_t& aheadBegin;
  std::size_t& aheadEnd;
  std::size_t aheadCapacity;
  static constexpr auto waitType = asio::socket_base::wait_read;
  std::size_t operator()(std::size_t done, error_code& error) {
    const std::size_t wanted = total - done;
    // Refills only when nothing is held, since the read starts at the front and would overwrite
    // unread bytes.
    if (aheadBegin == aheadEnd && wanted < aheadCapacity / 2) {
      aheadBegin = 0;
      aheadEnd = socket.read_some(asio::buffer(ahead, aheadCapacity), error);
      if (error) aheadEnd = 0;
    }
    // Held bytes go first whatever the size of the read, which keeps the stream in order. With
    // 1,000 held and 600,000 wanted, this round gives 1,000 and the next reads 599,000 directly.
    if (aheadBegin < aheadEnd) {
      const std::size_t n = std::min(wanted, aheadEnd - aheadBegin);
      std::memcpy(bytes + done, ahead + aheadBegin, n);
      aheadBegin += n;
      return n;
    }
    // A failed refill, would_block included, goes back to Transfer, which waits or gives up.
    if (error) return 0;
    // Large reads go straight into the caller's buffer.
    return socket.read_some(asio::buffer(bytes + done, wanted), error);
  }
};

// Fills the read-ahead behind what it holds with whatever the socket has.
struct FillAhead {
  asio::ip::tcp::socket& socket;
  std::uint8_t* ahead;
  std::size_t& aheadEnd;
  std::size_t aheadCapacity;
  static constexpr auto waitType = asio::socket_base::wait_read;
  std::size_t operator()(std::size_t, error_code& error) {
    // There is room here as long as Peek moves held bytes to the front first and asks for no more
    // than the capacity; a full buffer would make this a read of zero bytes and the loop would not
    // advance.
    const std::size_t n = socket.read_some(asio::buffer(ahead + aheadEnd, aheadCapacity - aheadEnd), error);
    if (error) return 0;
    aheadEnd += n;
    return n;
  }
};

// The header with MSG_MORE, so that it leaves in one segment with the file's first bytes; then
// the file range straight from the page cache.
struct WriteHeaderAndFile {
  asio::ip::tcp::socket& socket;
  const std::uint8_t* header;
  std::size_t headerLength;
  int descriptor;
  std::int64_t offset;
  std::size_t total;
  bool& fileFailed;
  static constexpr auto waitType = asio::socket_base::wait_write;
  // Counts header and file range as one run of bytes. With a 12-byte header and 4,108 bytes done,
  // the next call starts 4,096 bytes into the range.
  std::size_t operator()(std::size_t done, error_code& error) {
    const int fd = socket.native_handle();
    ssize_t moved = 0;
    if (done < headerLength) {
      moved = ::send(fd, header + done, headerLength - done, MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      // Worked out afresh from the progress on each call, so a partial sendfile resumes at the
      // right byte; passing its address also leaves the descriptor's own position alone.
      off_t at = static_cast<off_t>(offset + static_cast<std::int64_t>(done - headerLength));
      moved = ::sendfile(fd, descriptor, &at, total - done);
      // Errors of the file's side (a read error, a file sendfile cannot take) are the source's.
      if (moved == 0 || (moved < 0 && (errno == EIO || errno == EINVAL || errno == EOVERFLOW || errno == ESPIPE))) {
        // The eof only serves to stop Transfer; this flag makes the caller report IP_SOURCE_FAILED
        // rather than a fault of the connection.
        fileFailed = true;
        error = asio::error::eof;
        return 0;
      }
    }
    if (moved < 0) {
      // An interrupted call leaves the error clear, so Transfer repeats it. EAGAIN passes on as
      // would_block and leads to a wait.
      if (errno != EINTR) error = error_code(errno, boost::system::system_category());
      return 0;
    }
    return static_cast<std::size_t>(moved);
  }
};

struct WriteSome {
  asio::ip::tcp::socket& socket;
  const std::uint8_t* bytes;
  std::size_t total;
  static constexpr auto waitType = asio::socket_base::wait_write;
  std::size_t operator()(std::size_t done, error_code& error) {
    return socket.write_some(asio::buffer(bytes + done, total - done), error);
  }
};

}  // namespace

// Any failure closes the socket: part of the data may already be out, and a later send would
// continue in the middle of a message. Calls after that get IP_CLOSED until a new Connect.
std::uint32_t IpDeviceImpl::Send(std::uint32_t index, const void* buffer, std::size_t length) {
  if (index > 1) return IP_INVALID;
  Channel& channel = *channels_[index];
  XpSingleLock lock(channel.lock);
  if (channel.cancelled.load() || !channel.socket.is_open()) return IP_CLOSED;
  const error_code error = Transfer(channel, channel.sendTimeout.load(), length,
                                    WriteSome{channel.socket, static_cast<const std::uint8_t*>(buffer), length});
  if (error) {
    error_code ignored;
    channel.socket.close(ignored);
  }
  return IpMapSocketError(error);
}

std::uint32_t IIpDevice::SendFilePieces(std::uint32_t, int, const IpFilePiece*, std::size_t) {
  return IP_NOT_IMPLEMENTED;
}

std::uint32_t IpDeviceImpl::SendFilePieces(std::uint32_t index, int descriptor, const IpFilePiece* pieces,
                                           std::size_t count) {
  if (index > 1) return IP_INVALID;
  if (descriptor < 0 || (count > 0 && pieces == nullptr)) return IP_INVALID;
  // All pieces are checked before the first byte leaves, so a bad one can't break off a message
  // halfway.
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].offset < 0 || (pieces[i].headerLength > 0 && pieces[i].header == nullptr)) return IP_INVALID;
  }
  Channel& channel = *channels_[index];
  XpSingleLock lock(channel.lock);
  if (channel.cancelled.load() || !channel.socket.is_open()) return IP_CLOSED;
  // sendfile has no MSG_NOSIGNAL: a peer that went away would raise SIGPIPE.
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // Blocks the signal for this thread only and keeps the old mask for the end; every path from
  // here must reach the restore.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  bool fileFailed = false;
  error_code error;
  for (std::size_t i = 0; i < count && !error; ++i) {
    const IpFilePiece& piece = pieces[i];
    // Each piece is a transfer of its own, header plus range, and the loop stops at the first that
    // fails.
    error =
        Transfer(channel, channel.sendTimeout.load(), piece.headerLength + piece.count,
                 WriteHeaderAndFile{channel.socket, static_cast<const std::uint8_t*>(piece.header), piece.headerLength,
                                    descriptor, piece.offset, piece.headerLength + piece.count, fileFailed});
  }
  // A broken pipe leaves SIGPIPE pending on this thread, and restoring the mask would deliver it,
  // which by default ends the process. The zero time-out takes it without waiting. If the caller
  // already had it blocked, it is left alone.
  if (error == boost::system::errc::broken_pipe && !sigismember(&previous, SIGPIPE)) {
    const timespec none{};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error) {
    error_code ignored;
    channel.socket.close(ignored);
  }
  return fileFailed ? IP_SOURCE_FAILED : IpMapSocketError(error);
}

// Succeeds only with the full count. After a failure the buffer may hold part of the data, and the
// channel is closed with its read-ahead dropped, as the position in the stream is lost.
std::uint32_t IpDeviceImpl::Receive(std::uint32_t index, void* buffer, std::size_t capacity, std::size_t count) {
  if (count > capacity) return IP_TOO_LARGE;
  if (index > 1) return IP_INVALID;
  Channel& channel = *channels_[index];
  XpSingleLock lock(channel.lock);
  if (channel.cancelled.load() || !channel.socket.is_open()) return IP_CLOSED;
  const error_code error = Transfer(channel, channel.receiveTimeout.load(), count,
                                    ReadSome{channel.socket, static_cast<std::uint8_t*>(buffer), count,
                                             channel.ahead.get(), channel.aheadBegin, channel.aheadEnd, kReadAhead});
  if (error) {
    error_code ignored;
    channel.socket.close(ignored);
    channel.aheadBegin = channel.aheadEnd = 0;
  }
  return IpMapSocketError(error);
}

std::uint32_t IIpDevice::Peek(std::uint32_t, std::size_t, const std::uint8_t**, std::size_t*) {
  return IP_NOT_IMPLEMENTED;
}

std::uint32_t IIpDevice::Consume(std::uint32_t, std::size_t) { return IP_NOT_IMPLEMENTED; }

// Reads from the socket only when fewer than the minimum are held; a minimum of 0 counts as 1, so
// success always shows at least one byte. The pointer leads into the read-ahead, which later calls
// move or overwrite.
std::uint32_t IpDeviceImpl::Peek(std::uint32_t index, std::size_t minimum, const std::uint8_t** bytes,
                                 std::size_t* count) {
  if (minimum > kReadAhead) return IP_TOO_LARGE;
  if (index > 1 || !bytes || !count) return IP_INVALID;
  Channel& channel = *channels_[index];
  XpSingleLock lock(channel.lock);
  if (channel.cancelled.load() || !channel.socket.is_open()) return IP_CLOSED;
  std::size_t held = channel.aheadEnd - channel.aheadBegin;
  if (held < std::max<std::size_t>(minimum, 1)) {
    // What is left (a piece of a header) moves to the front, so that the read behind it is long.
    if (channel.aheadBegin > 0) {
      std::memmove(channel.ahead.get(), channel.ahead.get() + channel.aheadBegin, held);
      channel.aheadBegin = 0;
      channel.aheadEnd = held;
    }
    // Asks only for what is missing but takes whatever has arrived: with 5 held and a minimum of
    // 12 it needs 7 more, yet one read may bring thousands.
    const error_code error = Transfer(channel, channel.receiveTimeout.load(), std::max<std::size_t>(minimum, 1) - held,
                                      FillAhead{channel.socket, channel.ahead.get(), channel.aheadEnd, kReadAhead});
    if (error) {
      error_code ignored;
      channel.socket.close(ignored);
      channel.aheadBegin = channel.aheadEnd = 0;
      return IpMapSocketError(error);
    }
  }
  *bytes = channel.ahead.get() + channel.aheadBegin;
  *count = channel.aheadEnd - channel.aheadBegin;
  return IP_OK;
}

// Only moves the start of the held bytes and never reads the socket. Asking for more than is held
// takes nothing and returns IP_INVALID.
std::uint32_t IpDeviceImpl::Consume(std::uint32_t index, std::size_t count) {
  if (index > 1) return IP_INVALID;
  Channel& channel = *channels_[index];
  XpSingleLock lock(channel.lock);
  if (count > channel.aheadEnd - channel.aheadBegin) return IP_INVALID;
  channel.aheadBegin += count;
  // Going back to the front when empty gives the next fill the whole buffer and spares Peek a
  // move.
  if (channel.aheadBegin == channel.aheadEnd) channel.aheadBegin = channel.aheadEnd = 0;
  return IP_OK;
}

std::uint32_t IpDeviceImpl::Available(std::uint32_t index, std::size_t* count) {
  if (index > 1 || !count) return IP_INVALID;
  Channel& channel = *channels_[index];
  XpSingleLock lock(channel.lock);
  if (channel.cancelled.load() || !channel.socket.is_open()) return IP_CLOSED;
  channel.io.restart();
  // Runs handlers that are already queued, such as a posted cancel, without blocking.
  channel.io.poll();
  error_code error;
  *count = channel.socket.available(error) + (channel.aheadEnd - channel.aheadBegin);
  if (error) {
    error_code ignored;
    channel.socket.close(ignored);
  }
  return IpMapSocketError(error);
}

std::uint32_t IIpDevice::WaitReadable(std::uint32_t, std::chrono::steady_clock::time_point) {
  return IP_NOT_IMPLEMENTED;
}

// The time-out counts from the given moment: with 10 s and a start 4 s ago, at most 6 s remain.
// Callers can thus resume a wait after IP_WOKEN without extending it.
std::uint32_t IpDeviceImpl::WaitReadable(std::uint32_t index, std::chrono::steady_clock::time_point since) {
  if (index > 1) return IP_INVALID;
  Channel& channel = *channels_[index];
  XpSingleLock lock(channel.lock);
  if (channel.cancelled.load() || !channel.socket.is_open()) return IP_CLOSED;
  // Bytes already read ahead no longer show on the socket, so waiting there could time out with
  // data at hand.
  if (channel.aheadBegin < channel.aheadEnd) return IP_OK;
  bool woken = false;
  error_code result = asio::error::would_block;
  channel.timer.expires_at(std::min(since + Deadline(channel.receiveTimeout.load()), channel.deadline.load()));
  channel.timer.async_wait([&](const error_code& timerError) {
    if (!timerError && !channel.cancelled.load() && !woken) {
      result = asio::error::timed_out;
      error_code ignored;
      channel.socket.close(ignored);
    }
  });
  channel.socket.async_wait(asio::socket_base::wait_read, [&](const error_code& waitError) {
    if (!channel.cancelled.load() && !woken && result == asio::error::would_block) result = waitError;
    channel.timer.cancel();
  });
  // Points at a local, so it must be cleared before this method returns.
  channel.woken = &woken;
  channel.io.restart();
  channel.io.run();
  channel.woken = nullptr;
  // A cancel outranks a wake-up, and so does a result reached first: if bytes arrived before the
  // interrupt, the call returns IP_OK. Only this path leaves the socket open after a wait that
  // brought nothing.
  if (woken && !channel.cancelled.load() && result == asio::error::would_block) return IP_WOKEN;
  if (result) {
    error_code ignored;
    channel.socket.close(ignored);
  }
  return IpMapSocketError(result);
}

void IpDeviceImpl::Interrupt(std::uint32_t index) {
  if (index > 1) return;
  Channel& channel = *channels_[index];
  // Run where the context runs; one that finds no wait (it came between two) leaves the channel be.
  asio::post(channel.io, [&channel] {
    if (!channel.woken) return;
    *channel.woken = true;
    error_code ignored;
    // Ends the pending wait as aborted but keeps the socket open; the handlers see the mark and
    // leave the result alone.
    channel.socket.cancel(ignored);
    channel.timer.cancel();
  });
}

// Takes no lock, because a blocked call holds it. The flag is set before the post, so the handlers
// that the cancel sets off already see it. Nothing clears it again: a later Connect returns
// IP_INTERRUPTED.
std::uint32_t IpDeviceImpl::Cancel(std::uint32_t index) {
  if (index > 1) return IP_INVALID;
  Channel& channel = *channels_[index];
  channel.cancelled.store(true);
  // Runs on the thread that runs the channel's I/O context, so the socket is never touched by
  // two threads; a call blocked there returns at once.
  asio::post(channel.io, [&channel] {
    error_code ignored;
    channel.socket.cancel(ignored);
    channel.timer.cancel();
  });
  return IP_OK;
}

// Needs no lock, as the value is atomic. Calls read it when they start, so a change applies from
// the next one; an index above 1 is ignored.
void IpDeviceImpl::SetReceiveTimeout(std::uint32_t index, std::uint32_t seconds) {
  if (index <= 1) channels_[index]->receiveTimeout.store(seconds);
}

void IpDeviceImpl::SetSendTimeout(std::uint32_t index, std::uint32_t seconds) {
  if (index <= 1) channels_[index]->sendTimeout.store(seconds);
}

// Transfer loads this on every round, so a new deadline reaches a transfer under way, though a
// wait already begun keeps its end.
void IpDeviceImpl::SetDeadline(std::uint32_t index, std::chrono::steady_clock::time_point deadline) {
  if (index <= 1) channels_[index]->deadline.store(deadline);
}

// A second call without a terminate in between returns IP_WRONG_STATE and leaves the registered
// transports in place.
std::uint32_t IpDeviceRegistryInitialize() {
  Registry& registry = GetRegistry();
  XpSingleLock lock(registry.lock);
  if (registry.initialized.load()) return IP_WRONG_STATE;
  registry.devices.clear();
  registry.initialized.store(true);
  return IP_OK;
}

std::uint32_t IpDeviceRegistryTerminate() {
  Registry& registry = GetRegistry();
  // Declared outside the locked block, so that transports whose last reference this is close their
  // sockets after the lock is released.
  std::map<std::uint32_t, XpSharedPtr<IIpDevice>> dropped;
  {
    XpSingleLock lock(registry.lock);
    dropped.swap(registry.devices);
    registry.initialized.store(false);
  }
  return IP_OK;
}

namespace {
// Null means that IpDeviceRegistryCreate builds the socket transport.
std::atomic<IpDeviceFactory> g_factory{nullptr};
}  // namespace

void IpDeviceRegistrySetFactoryForTesting(IpDeviceFactory factory) { g_factory.store(factory); }

// Builds the transport before taking the lock, so that the allocation, 1 MiB of read-ahead per
// channel, doesn't hold up lookups. A failure to build it returns IP_NO_RESOURCES and leaves the
// map unchanged.
std::uint32_t IpDeviceRegistryCreate(std::uint32_t address) {
  Registry& registry = GetRegistry();
  XpSharedPtr<IIpDevice> device;
  try {
    const IpDeviceFactory factory = g_factory.load();
    device = factory != nullptr ? factory(address) : XpSharedPtr<IIpDevice>(new IpDeviceImpl(address));
  } catch (const std::exception&) {
    return IP_NO_RESOURCES;
  }
  // Declared before the lock and therefore destroyed after it, so the old transport's sockets
  // don't close under the registry lock.
  XpSharedPtr<IIpDevice> replaced;
  XpSingleLock lock(registry.lock);
  if (!registry.initialized.load()) return IP_WRONG_STATE;
  // A replaced transport lives on while a caller still holds it.
  replaced = registry.devices[address];
  registry.devices[address] = device;
  return IP_OK;
}

std::uint32_t IpDeviceRegistryDestroy(std::uint32_t address) {
  Registry& registry = GetRegistry();
  // Outlives the lock as in IpDeviceRegistryCreate; a transport that someone else still holds
  // isn't closed by this.
  XpSharedPtr<IIpDevice> removed;
  XpSingleLock lock(registry.lock);
  if (!registry.initialized.load()) return IP_WRONG_STATE;
  auto found = registry.devices.find(address);
  if (found == registry.devices.end()) return IP_NO_TRANSPORT;
  removed = found->second;
  registry.devices.erase(found);
  return IP_OK;
}

// The reference is copied under the lock, so a destroy right afterwards can't free the transport.
// An unknown address, or a registry that was terminated, gives an empty pointer.
XpSharedPtr<IIpDevice> IpDeviceRegistryFind(std::uint32_t address) {
  Registry& registry = GetRegistry();
  XpSingleLock lock(registry.lock);
  auto found = registry.devices.find(address);
  return found == registry.devices.end() ? XpSharedPtr<IIpDevice>() : found->second;
}
