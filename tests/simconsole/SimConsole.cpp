/*
 * Plays the console's end of a PC link over two TCP connections: commands on channel 0 and events
 * on channel 1. Run's thread takes one PC at a time through Handshake; then CommandLoop hands each
 * operation by way of Serve and Dispatch to a handler set from outside or to DefaultHandler, which
 * answers through Session. A second thread reads the event channel, and an optional third sends
 * probes. Traffic both ways passes through Record, so operations and packets can be read while the
 * link runs. mutex_ guards that shared state and changed_ wakes the Wait methods.
 */
#include "SimConsole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace qlnsim {

namespace {

// Largest packet the simulator takes from the PC; the PC's packets are at most 0x8000 bytes.
constexpr std::uint32_t kMaxPacket = 1u << 20;
// A channel's inbox holds the longest packet and a long read behind a short rest.
constexpr std::size_t kMinRead = 0x40000;
// 0x100000 + 0x40000 = 1,310,720 bytes: once NextPacket has moved an unfinished packet to the
// front, at least kMinRead bytes are free behind it.
constexpr std::size_t kInboxSize = kMaxPacket + kMinRead;
// Bytes of a data phase a read waits for at most.
constexpr std::size_t kPhaseRead = 0x40000;
// Holds for each wait of Handshake on its own, not for the handshake as a whole.
constexpr int kHandshakeTimeoutMs = 5000;
constexpr int kReadSliceMs = 50;

// Lowest byte first whatever the host's order: 0x1234 in two bytes is stored as 34 12. At most 8
// bytes, the width of the value.
void PutLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Overwrites four bytes in place, so SendData can rewrite the header of one reused packet buffer.
void PutLeAt(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Waits for the descriptor; false on time-out, error or stop.
bool WaitFd(int fd, short events, int timeoutMs, const std::atomic<bool>& stopping) {
  // A negative time-out waits without end; this point in time is then not looked at.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (stopping.load()) return false;
    pollfd p{fd, events, 0};
    // Waits in slices of 50 ms so that a stop is noticed. The time-out is tested only after a
    // slice, so a wait can overrun by up to one slice, and a time-out of 0 still waits for one.
    const int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end) return false;
  }
}

// Blocking reads of a channel wake at least this often to look at the stop flag.
void SetReadSlice(int fd) {
  // The field takes microseconds and must stay below a million, so kReadSliceMs has to stay below
  // 1000.
  const timeval slice{0, kReadSliceMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
}

// send may take only part of the data, so the rest is offered again until all of it is handed to
// the kernel or an error ends it.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // Without MSG_NOSIGNAL, writing to a connection the PC has closed would raise SIGPIPE and end
    // the whole process instead of returning an error.
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Bytes& Bytes::U8(std::uint8_t v) {
  PutLe(bytes_, v, 1);
  return *this;
}
Bytes& Bytes::U16(std::uint16_t v) {
  PutLe(bytes_, v, 2);
  return *this;
}
Bytes& Bytes::U32(std::uint32_t v) {
  PutLe(bytes_, v, 4);
  return *this;
}
Bytes& Bytes::U64(std::uint64_t v) {
  PutLe(bytes_, v, 8);
  return *this;
}
Bytes& Bytes::Raw(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  return *this;
}
// The count is one byte and includes the closing NUL: u"SIM" becomes 4, three units and a 0, nine
// bytes in all. An empty text is a single 0 byte with no NUL behind it. The count has room for
// texts of up to 254 units.
Bytes& Bytes::StandardString(const std::u16string& text) {
  if (text.empty()) return U8(0);
  U8(static_cast<std::uint8_t>(text.size() + 1));
  for (char16_t c : text) U16(static_cast<std::uint16_t>(c));
  return U16(0);
}
// A 32-bit count comes first, so an empty list still takes four bytes and three values take 4 + 6
// = 10.
Bytes& Bytes::Array16(const std::vector<std::uint16_t>& values) {
  U32(static_cast<std::uint32_t>(values.size()));
  for (auto v : values) U16(v);
  return *this;
}
Bytes& Bytes::Array32(const std::vector<std::uint32_t>& values) {
  U32(static_cast<std::uint32_t>(values.size()));
  for (auto v : values) U32(v);
  return *this;
}
// The length in front counts the 8 header bytes too: an empty body, as in a probe, gives 8, and a
// body of 10 bytes gives 18.
std::vector<std::uint8_t> Bytes::Packet(std::uint32_t type) const {
  std::vector<std::uint8_t> out;
  PutLe(out, bytes_.size() + 8, 4);
  PutLe(out, type, 4);
  out.insert(out.end(), bytes_.begin(), bytes_.end());
  return out;
}

// After one short read ok stays false and later reads give 0 without moving on, so a caller can
// read a whole dataset and test ok once at the end. at_ moves only after a successful Take, which
// keeps size_ - at_ from wrapping.
bool Reader::Take(std::size_t n) {
  if (!ok || size_ - at_ < n) {
    ok = false;
    return false;
  }
  return true;
}
std::uint8_t Reader::U8() { return Take(1) ? data_[at_++] : 0; }
std::uint16_t Reader::U16() {
  if (!Take(2)) return 0;
  const std::uint16_t v = static_cast<std::uint16_t>(data_[at_] | (data_[at_ + 1] << 8));
  at_ += 2;
  return v;
}
std::uint32_t Reader::U32() {
  if (!Take(4)) return 0;
  const std::uint32_t v = GetU32(data_ + at_);
  at_ += 4;
  return v;
}
std::uint64_t Reader::U64() {
  const std::uint64_t low = U32();
  return low | (static_cast<std::uint64_t>(U32()) << 32);
}
// Here the count leaves the NUL out: u"AB" is 2, two units and a 0. An empty text still has its
// NUL, so it takes three bytes, where StandardString takes one.
std::u16string Reader::PcString() {
  const std::uint8_t count = U8();
  std::u16string text;
  for (std::uint8_t i = 0; i < count && ok; ++i) text.push_back(static_cast<char16_t>(U16()));
  if (U16() != 0) ok = false;  // the NUL that the count leaves out
  return text;
}

// The count includes the NUL, so one unit fewer than the count is text. With a count of 0 nothing
// follows, and reading a NUL there would eat into the next field.
std::u16string Reader::StandardString() {
  const std::uint8_t count = U8();
  std::u16string text;
  for (std::uint8_t i = 0; i + 1 < count && ok; ++i) text.push_back(static_cast<char16_t>(U16()));
  if (count > 0 && U16() != 0) ok = false;
  return text;
}

// Goes byte by byte, so the address needs no alignment. The caller makes sure that four bytes are
// there.
std::uint32_t GetU32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// The factor 7 is odd, so 256 offsets in a row give each byte value once: offset 0 gives 3, offset
// 1 gives 10, offset 36 gives 255 and offset 37 wraps to 6.
std::uint8_t PatternByte(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 7 + 3) & 0xFF); }

Source PatternSource() {
  // The pattern repeats every 256 bytes: blocks are copied from a table that starts at every phase
  // of it, so a source costs what a memory copy costs and a transfer's figure is not the
  // generator's.
  static constexpr std::size_t kBlock = 64 * 1024;
  // Filled once, on the first call, and shared by the sources made later.
  static const std::vector<std::uint8_t> periods = [] {
    std::vector<std::uint8_t> bytes(kBlock + 256);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = PatternByte(i);
    return bytes;
  }();
  // Captures nothing: the table and kBlock have static storage, so the source stays usable after
  // this function returns.
  return [](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min(kBlock, count - done);
      // The start in the table is at most 255 and a block at most 65,536 bytes, so a copy ends by
      // byte 65,791 of 65,792. Offset 1000 starts at 232, and both give the byte 91.
      std::memcpy(buffer + done, periods.data() + ((offset + done) & 0xFF), n);
      done += n;
    }
    return count;
  };
}

bool Session::SendRaw(const std::vector<std::uint8_t>& packet) { return console_.SendOn(0, packet); }

bool Session::ReadPacket(std::vector<std::uint8_t>* packet, int timeoutMs) {
  return console_.ReadPacket(0, packet, timeoutMs);
}

// Type 7 carries the code, the transaction id and then the parameters: 14 bytes with none, 26 with
// three.
bool Session::Respond(std::uint16_t code, std::uint32_t transactionId, const std::vector<std::uint32_t>& params) {
  Bytes body;
  body.U16(code).U32(transactionId);
  for (auto p : params) body.U32(p);
  return SendRaw(body.Packet(7));
}

// The source refers to the caller's data without a copy, which holds because the phase is sent
// before this returns.
bool Session::SendData(std::uint32_t transactionId, const std::vector<std::uint8_t>& data) {
  return SendData(transactionId, data.size(), [&data](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    std::memcpy(buffer, data.data() + offset, count);
    return count;
  });
}

// A start packet (type 9) gives the length, then packets of type 10 carry the data and type 12 the
// last part: 10 bytes at a payload of 4 go as 4, 4 and 2, typed 10, 10, 12. `announced` changes
// only the length in the start packet; UINT64_MAX means the true size. packetPayload must be above
// 0, or a phase with data would never advance.
bool Session::SendData(std::uint32_t transactionId, std::uint64_t size, const Source& source, std::uint64_t announced,
                       std::size_t packetPayload) {
  Bytes start;
  start.U32(transactionId).U64(announced == UINT64_MAX ? size : announced);
  if (!SendRaw(start.Packet(9))) return false;
  // One buffer serves the whole phase; the first 12 bytes are length, type and transaction id.
  std::vector<std::uint8_t> packet(12 + packetPayload);
  std::uint64_t sent = 0;
  // The body runs once even for size 0, so an empty phase still gets its closing packet.
  do {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(packetPayload, size - sent));
    const std::size_t got = chunk ? source(sent, packet.data() + 12, chunk) : 0;
    // A source that gives less than asked breaks the phase off without a closing packet.
    if (got != chunk) return false;
    const bool last = sent + chunk == size;
    PutLeAt(packet.data(), static_cast<std::uint32_t>(12 + chunk));
    PutLeAt(packet.data() + 4, last ? 12 : 10);
    PutLeAt(packet.data() + 8, transactionId);
    // The whole chunk is sent, but only the header and the first recordedPayload bytes are kept in
    // the recording.
    if (!console_.SendOn(0, packet.data(), 12 + chunk, 12 + std::min(chunk, console_.options_.recordedPayload))) {
      return false;
    }
    sent += chunk;
  } while (sent < size);
  return true;
}

// False when a packet is late, out of order, too short or of another transaction, or when the sum
// differs from the announced length. The sink's pointer is good only during its call, since the
// next packet may overwrite the buffer. `total` is kept up to date, so it also tells how far a
// failed phase came.
bool Session::ReceiveData(std::uint32_t transactionId,
                          const std::function<void(const std::uint8_t*, std::size_t)>& sink, std::uint64_t* total) {
  std::uint64_t received = 0;
  if (total) *total = 0;
  // Packets are read in place: a data phase of 1 GiB costs no copy past the socket's.
  const std::uint8_t* packet = nullptr;
  std::uint32_t length = 0;
  // The start packet has 20 bytes: 8 of header, 4 of transaction id and 8 of length. The ten
  // seconds apply to single packets, so a long phase is not cut off for its length.
  if (!console_.NextPacket(0, 10000, &packet, &length) || GetU32(packet + 4) != 9 || length < 20) return false;
  if (GetU32(packet + 8) != transactionId) return false;
  const std::uint64_t announced = GetU32(packet + 12) | (static_cast<std::uint64_t>(GetU32(packet + 16)) << 32);
  if (announced == 0) return true;  // the PC sends no DATA packet for an empty phase
  SimConsole::Inbox& inbox = console_.inboxes_[0];
  for (;;) {
    // Lets NextPacket wait for larger pieces. The packets' headers are not in this figure, so a PC
    // that sends what it announced always sends at least this much more.
    inbox.phaseLeft = announced > received ? announced - received : 0;
    const bool got = console_.NextPacket(0, 10000, &packet, &length);
    // Cleared at once: a later read of a command would otherwise wait for data that do not come.
    inbox.phaseLeft = 0;
    if (!got || length < 12) return false;
    const std::uint32_t type = GetU32(packet + 4);
    if ((type != 10 && type != 12) || GetU32(packet + 8) != transactionId) return false;
    if (sink) sink(packet + 12, length - 12);
    received += length - 12;
    if (total) *total = received;
    if (type == 12) return received == announced;
  }
}

// The connections are only shut down here; the command loop's next read then fails, and Run closes
// them.
void Session::Drop() { console_.CloseConnections(); }

SimConsole::SimConsole() : SimConsole(Options()) {}

namespace {

// A listening socket on the address and port (0 picks one); -1 on failure.
int Listen(const std::string& host, std::uint16_t port, std::uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  // With port 0 the kernel picks one at bind, and getsockname reads it back. The queue also holds
  // the event connection until Handshake comes to accept it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The socket listens before the thread starts, so when the constructor returns the port is known
// and a PC can connect at once. After a failed Listen, Run ends immediately.
SimConsole::SimConsole(Options options) : options_(std::move(options)) {
  listener_ = Listen(options_.address, options_.port, &port_);
  thread_ = std::thread([this] { Run(); });
}

SimConsole::~SimConsole() { Stop(); }

void SimConsole::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  { std::lock_guard<std::mutex> lock(mutex_); }
  // mutex_ was taken and released just before: a waiter that had found stopping_ false is asleep
  // by now and gets this notice, which it could otherwise miss.
  changed_.notify_all();
  // Before the join, because this ends reads that Run's thread may be blocked in.
  CloseConnections();
  if (thread_.joinable()) thread_.join();
  // Only after the join, since Run's thread polls and accepts on this descriptor.
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

std::uint32_t SimConsole::Address() const {
  in_addr address{};
  ::inet_pton(AF_INET, options_.address.c_str(), &address);
  return ntohl(address.s_addr);
}

// Takes the place of the default answer for this code. Dispatch looks the handler up for each
// operation, so a change during a connection holds from the next one on.
void SimConsole::SetHandler(std::uint16_t code, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[code] = std::move(handler);
}

void SimConsole::AddObject(std::uint32_t handle, Object object) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[handle] = std::move(object);
}

// Gives a copy, which later operations do not change. An unknown handle gives an empty object, not
// an error.
SimConsole::Object SimConsole::GetObject(std::uint32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = objects_.find(handle);
  return found == objects_.end() ? Object() : found->second;
}

std::uint32_t SimConsole::LastCreatedHandle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastCreated_;
}

// Operation 0x100D takes the sink when it starts, so a change during a transfer holds from the
// next one. With a sink set, the bytes go to it and are not kept in the object.
void SimConsole::SetReceiveSink(std::function<void(const std::uint8_t*, std::size_t)> sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  receiveSink_ = std::move(sink);
}

bool SimConsole::WaitConnected(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return connected_; });
}

// The count runs over the whole recording, not from this call: to wait for two more, pass the
// present number plus two.
bool SimConsole::WaitOperations(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return operations_.size() >= count; });
}

std::vector<Operation> SimConsole::Operations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return operations_;
}

std::vector<RecordedPacket> SimConsole::Packets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

bool SimConsole::WaitProbeResponses(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return probeResponses_ >= count; });
}

// `size` is what is kept and `length` what the packet's header says; they differ where the payload
// was cut, and WritePcap refuses such packets.
void SimConsole::Record(int channel, bool fromPc, const std::uint8_t* data, std::size_t size, std::uint32_t length) {
  RecordedPacket packet;
  packet.channel = channel;
  packet.fromPc = fromPc;
  packet.length = length;
  packet.type = size >= 8 ? GetU32(data + 4) : 0;
  packet.bytes.assign(data, data + size);
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.push_back(std::move(packet));
}

bool SimConsole::SendOn(int channel, const std::vector<std::uint8_t>& packet) {
  return SendOn(channel, packet.data(), packet.size(), packet.size());
}

bool SimConsole::SendOn(int channel, const std::uint8_t* data, std::size_t size, std::size_t recordSize) {
  const int fd = fds_[channel].load();
  if (fd < 0) return false;
  // Recorded before the bytes leave, so the PC's reply cannot stand ahead of the packet it
  // answers. A packet whose sending then fails stays in the recording.
  Record(channel, false, data, std::min(size, recordSize), size >= 4 ? GetU32(data) : 0);
  return WriteAll(fd, data, size);
}

// Hands out the next whole packet as a pointer into the channel's inbox, good until the next call
// for that channel. The inbox has no lock, so one thread at a time may read a channel. False means
// closed, stopped, timed out or an impossible length.
bool SimConsole::NextPacket(int channel, int timeoutMs, const std::uint8_t** packet, std::uint32_t* length) {
  const int fd = fds_[channel].load();
  if (fd < 0) return false;
  Inbox& inbox = inboxes_[channel];
  // Made on the channel's first read and kept for later connections.
  if (!inbox.bytes) inbox.bytes.reset(new std::uint8_t[kInboxSize]);
  // Makes sure that `need` bytes stand in the inbox from begin on; what came behind them stays for
  // the next packet.
  const auto fill = [&](std::size_t need) {
    if (inbox.end - inbox.begin >= need) return true;
    // Room for the whole packet and for a long read behind it; what moves is less than a packet.
    if (inbox.begin + need > kInboxSize || kInboxSize - inbox.end < kMinRead) {
      std::memmove(inbox.bytes.get(), inbox.bytes.get() + inbox.begin, inbox.end - inbox.begin);
      inbox.end -= inbox.begin;
      inbox.begin = 0;
    }
    // A blocking read sleeps in the kernel until data come; its time-out slice lets a stop in.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (inbox.end - inbox.begin < need) {
      if (stopping_.load()) return false;
      // One wake-up for many packets of a data phase, never for more bytes than surely come.
      const std::size_t have = inbox.end - inbox.begin;
      // For a header of 8 bytes with nothing read and 1,000,000 bytes of the phase left, this
      // becomes 262,144; with 100 left it becomes 100. Without a phase it is just what is missing.
      std::size_t wanted = need - have;
      if (inbox.phaseLeft > have) {
        wanted = std::max<std::size_t>(wanted, std::min<std::uint64_t>(kPhaseRead, inbox.phaseLeft - have));
      }
      // Set only when it changes, which spares a system call for most reads of an even stream.
      if (wanted != inbox.lowWater) {
        const int lowWater = static_cast<int>(wanted);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
        inbox.lowWater = wanted;
      }
      const ssize_t n = ::recv(fd, inbox.bytes.get() + inbox.end, kInboxSize - inbox.end, 0);
      if (n > 0) {
        inbox.end += static_cast<std::size_t>(n);
        continue;
      }
      // The PC has closed its side; a packet it left unfinished is lost.
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // Reached only after a slice without data, so bytes that keep coming can carry a read past
      // its time-out.
      if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end) return false;
    }
    return true;
  };
  if (!fill(8)) return false;
  const std::uint32_t size = GetU32(inbox.bytes.get() + inbox.begin);
  // Under 8 bytes there is no room for the header itself, and a packet above kMaxPacket would not
  // fit the inbox.
  if (size < 8 || size > kMaxPacket || !fill(size)) return false;
  // Taken only now, because the second fill may have moved the bytes.
  const std::uint8_t* at = inbox.bytes.get() + inbox.begin;
  inbox.begin += size;
  // Starting again at the front spares a later move. The bytes themselves stay where they are, so
  // `at` is still good.
  if (inbox.begin == inbox.end) inbox.begin = inbox.end = 0;
  const std::uint32_t type = GetU32(at + 4);
  const bool data = type == 10 || type == 12;
  Record(channel, true, at, data ? std::min<std::size_t>(size, 12 + options_.recordedPayload) : size, size);
  *packet = at;
  *length = size;
  return true;
}

// Copies the packet out, so it outlives the next read. A packet read this way has at least 8
// bytes, which is why callers look at its type without a check of their own.
bool SimConsole::ReadPacket(int channel, std::vector<std::uint8_t>* packet, int timeoutMs) {
  const std::uint8_t* at = nullptr;
  std::uint32_t length = 0;
  if (!NextPacket(channel, timeoutMs, &at, &length)) return false;
  packet->assign(at, at + length);
  return true;
}

// Shuts down without closing: threads blocked in a read wake up, while the descriptor's number
// stays taken. Closed here, the number could go to another socket that such a thread would then
// read. Run does the closing.
void SimConsole::CloseConnections() {
  for (auto& fd : fds_) {
    const int old = fd.load();
    if (old >= 0) ::shutdown(old, SHUT_RDWR);
  }
}

void SimConsole::Run() {
  if (listener_ < 0) return;
  while (!stopping_.load()) {
    // False means a stop or a failed poll, and either ends the thread.
    if (!WaitFd(listener_, POLLIN, -1, stopping_)) break;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    SetReadSlice(fd);
    clientPorts_[0] = ntohs(peer.sin_port);
    // Drops what the last connection left unread; 1 is the low-water mark a new socket starts
    // with.
    for (Inbox& inbox : inboxes_) {
      inbox.begin = inbox.end = 0;
      inbox.phaseLeft = 0;
      inbox.lowWater = 1;
    }
    // Handshake reads and writes through this slot, and from here on Stop can shut the connection
    // down. A stop that came just before is seen at the next look at the flag.
    fds_[0].store(fd);
    if (Handshake()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set only when both channels are up, so an event can be sent once WaitConnected has
        // returned true.
        connected_ = true;
      }
      changed_.notify_all();
      // Starts after the handshake, which itself reads from channel 1.
      eventThread_ = std::thread([this] { EventLoop(fds_[1].load()); });
      std::mutex probeLock;
      std::condition_variable probeWake;
      bool ended = false;
      std::thread prober;
      if (options_.probeIntervalMs > 0) {
        prober = std::thread([&] {
          std::unique_lock<std::mutex> guard(probeLock);
          // A wait that times out gives false and sends a probe, so the first goes out one full
          // interval after the handshake. A wait that gives true ends the thread.
          while (!probeWake.wait_for(guard, std::chrono::milliseconds(options_.probeIntervalMs),
                                     [&] { return ended || stopping_.load(); })) {
            // A send can block on a full socket, so the lock is free meanwhile.
            guard.unlock();
            SendProbe();
            guard.lock();
          }
        });
      }
      CommandLoop();
      if (prober.joinable()) {
        {
          std::lock_guard<std::mutex> guard(probeLock);
          ended = true;
        }
        probeWake.notify_all();
        // The thread uses the lock, condition and flag on this stack, so it has to end before they
        // go.
        prober.join();
      }
    }
    // The event thread reads without a time-out, so its join would hang if the connection were not
    // shut down first.
    CloseConnections();
    if (eventThread_.joinable()) eventThread_.join();
    for (auto& channelFd : fds_) {
      // The slot is emptied before the close, so a send that starts later finds -1 and not a
      // number that may belong to another socket by then.
      const int old = channelFd.exchange(-1);
      if (old >= 0) ::close(old);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = false;
    }
    // Counts connections that have ended, those with a failed handshake among them.
    connections_.fetch_add(1);
    changed_.notify_all();
  }
}

// The order is fixed: type 1 on the first connection, its answer, the second connection, type 3 on
// it, and type 4 back. On false, Run closes what was opened and waits for the next PC.
bool SimConsole::Handshake() {
  std::vector<std::uint8_t> packet;
  if (!ReadPacket(0, &packet, kHandshakeTimeoutMs) || GetU32(&packet[4]) != 1) return false;
  std::array<std::uint8_t, 16> guid{};
  if (packet.size() < 24) return false;
  std::memcpy(guid.data(), &packet[8], 16);
  // Outside standard mode the packet must be exactly header and GUID, 8 + 16 = 24 bytes; standard
  // mode takes longer ones and does not compare the GUID.
  if (!options_.standardMode) {
    if (packet.size() != 24) return false;
    if (options_.checkGuid && guid != options_.expectedGuid) return false;
  }
  // A given answer is sent as it stands in place of the built one, and the handshake goes on as
  // after any other.
  if (!options_.commandAck.empty()) {
    if (!SendOn(0, options_.commandAck)) return false;
  } else {
    Bytes ack;
    ack.U32(options_.connectionNumber);
    if (options_.standardMode) {
      static const std::array<std::uint8_t, 16> consoleGuid = {0x51, 0x4c, 0x4e, 0x53, 0x49, 0x4d, 0x00, 0x01,
                                                               0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
      ack.Raw(consoleGuid.data(), consoleGuid.size());
      // The name goes without a count here, just its units and a NUL, unlike StandardString.
      for (char16_t c : std::u16string(u"SimConsole")) ack.U16(static_cast<std::uint16_t>(c));
      ack.U16(0).U32(0x00010000);
    }
    if (!SendOn(0, ack.Packet(2))) return false;
  }
  // Both connections arrive at the same listener, so whichever comes next is taken for the event
  // channel.
  if (!WaitFd(listener_, POLLIN, kHandshakeTimeoutMs, stopping_)) return false;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int eventFd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (eventFd < 0) return false;
  clientPorts_[1] = ntohs(peer.sin_port);
  SetReadSlice(eventFd);
  fds_[1].store(eventFd);
  if (!ReadPacket(1, &packet, kHandshakeTimeoutMs) || GetU32(&packet[4]) != 3 || packet.size() != 12) return false;
  // The number sent in the answer on channel 0 has to come back here; it ties the two connections
  // together.
  if (GetU32(&packet[8]) != options_.connectionNumber) return false;
  return SendOn(1, Bytes().Packet(4));
}

void SimConsole::EventLoop(int fd) {
  (void)fd;
  std::vector<std::uint8_t> packet;
  while (!silent_.load() && ReadPacket(1, &packet, -1)) {
    // Looked at again after the read: a packet that arrives once the console is silent is recorded
    // but gets no answer.
    if (silent_.load()) break;
    const std::uint32_t type = GetU32(&packet[4]);
    // Counted only when the answer went out.
    if (type == 13 && SendEventRaw(Bytes().Packet(14))) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++probesAnswered_;
    }
    if (type == 14) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++probeResponses_;
    }
    changed_.notify_all();
  }
}

std::size_t SimConsole::ProbesAnswered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return probesAnswered_;
}

// Wakes nobody: a loop blocked in a read notices at the next packet, which it then drops.
void SimConsole::GoSilent() { silent_.store(true); }

bool SimConsole::SendEventRaw(const std::vector<std::uint8_t>& packet) {
  if (silent_.load()) return false;
  // Events, probes and answers to probes come from different threads, and a packet may need
  // several sends; without this lock their bytes could mix.
  std::lock_guard<std::mutex> lock(eventSendMutex_);
  return SendOn(1, packet);
}

bool SimConsole::SendEvent(std::uint16_t code, std::uint32_t transactionId, const std::vector<std::uint32_t>& params) {
  EventRoute route;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    route = eventRoute_;
  }
  // A route takes the event in place of channel 1 and does not get the transaction id. It is
  // called on a copy with mutex_ released, so it may use methods that take it.
  if (route) return route(code, params);
  Bytes body;
  body.U16(code).U32(transactionId);
  for (auto p : params) body.U32(p);
  return SendEventRaw(body.Packet(8));
}

bool SimConsole::SendProbe() { return SendEventRaw(Bytes().Packet(13)); }

void SimConsole::CommandLoop() {
  Session session(*this);
  std::vector<std::uint8_t> packet;
  while (!silent_.load() && ReadPacket(0, &packet, -1)) {
    if (silent_.load()) break;
    if (GetU32(&packet[4]) != 6) continue;  // cancels and strays are only recorded
    Reader reader(packet.data() + 8, packet.size() - 8);
    Operation operation;
    // The fixed part takes 4 + 2 + 4 = 10 bytes; each further four are a parameter.
    operation.dataPhaseInfo = reader.U32();
    operation.code = reader.U16();
    operation.transactionId = reader.U32();
    while (reader.Left() >= 4) operation.params.push_back(reader.U32());
    // An operation too short for its fixed part ends the connection.
    if (!reader.ok) return;
    Serve(session, operation);
  }
  // A silent console keeps its connections open until it is stopped.
  std::unique_lock<std::mutex> lock(mutex_);
  // When the loop ended on a failed read and the console is not silent, this returns at once.
  changed_.wait(lock, [this] { return !silent_.load() || stopping_.load(); });
}

void SimConsole::Serve(Session& session, const Operation& operation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed before it is served, so WaitOperations can return while the answer is still under
    // way.
    operations_.push_back(operation);
  }
  changed_.notify_all();
  Dispatch(session, operation);
}

void SimConsole::SetEventRoute(EventRoute route) {
  std::lock_guard<std::mutex> lock(mutex_);
  eventRoute_ = std::move(route);
}

// Chooses how 0x100C reads an object's name: with the NUL in its count (true) or left out.
void SimConsole::SetStandardDatasetStrings(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  standardStrings_ = value;
}

void SimConsole::Dispatch(Session& session, const Operation& operation) {
  // Copied under the lock and called without it, so a handler may itself set handlers, add objects
  // or take long.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = handlers_.find(operation.code);
    if (found != handlers_.end()) handler = found->second;
  }
  if (handler) {
    handler(session, operation);
  } else {
    DefaultHandler(session, operation);
  }
}

std::vector<std::uint8_t> SimConsole::StandardDeviceInfo() {
  Bytes info;
  info.U16(100).U32(6).U16(100).StandardString(u"microsoft.com: 1.0;").U16(0);
  info.Array16({0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x100C, 0x100D, 0x101B});
  // Empty lists still send their count of 0; left out, the lists behind them would be read in the
  // wrong place.
  info.Array16({});
  info.Array16({});
  info.Array16({});
  info.Array16({0x3000, 0x3001, 0x3801});
  info.StandardString(u"Vorn").StandardString(u"Tarq").StandardString(u"1.0").StandardString(u"SIM0000000000001");
  return info.Get();
}

// Puts a file or folder where 0x1007 lists it under its parent and 0x9803 finds its properties.
// Without a source the content is the byte pattern.
void SimConsole::AddTreeObject(std::uint32_t handle, std::uint32_t parent, const std::u16string& name, bool folder,
                               std::uint64_t size, Source source, const std::u16string& modified) {
  Object object;
  object.parent = parent;
  object.format = folder ? 0x3001 : 0x3000;
  object.name = name;
  object.size = size;
  object.source = source ? source : PatternSource();
  // 0x9803 answers from these stored bytes alone, so name, size and format are held twice and must
  // agree.
  object.properties[0xDC07] = Bytes().StandardString(name).Get();
  object.properties[0xDC04] = Bytes().U64(size).Get();
  object.properties[0xDC09] = Bytes().StandardString(modified).Get();
  object.properties[0xDC02] = Bytes().U16(object.format).Get();
  AddObject(handle, object);
}

void SimConsole::SetTreatRequest(std::uint32_t target, std::uint32_t overwrite, std::uint32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  treatRequest_ = Bytes().U32(target).U32(overwrite).U32(handle).Get();
}

// Data go first and the response closes the operation. Where data from the PC fail to arrive
// whole, no response is sent.
void SimConsole::DefaultHandler(Session& session, const Operation& operation) {
  const std::uint32_t id = operation.transactionId;
  // A parameter the PC left out reads as 0.
  auto param = [&](std::size_t i) { return i < operation.params.size() ? operation.params[i] : 0u; };
  switch (operation.code) {
    case 0x1001:
      session.SendData(id, StandardDeviceInfo());
      session.Respond(0x2001, id);
      return;
    case 0x1002:
      sessionId_.store(param(0));
      session.Respond(0x2001, id);
      return;
    case 0x1003: session.Respond(0x2001, id); return;
    case 0x1004:
      session.SendData(id, Bytes().Array32({0x10001}).Get());
      session.Respond(0x2001, id);
      return;
    case 0x1005: {
      Bytes storage;
      storage.U16(4).U16(3).U16(0).U64(16ull << 30).U64(8ull << 30).U32(0xFFFFFFFF);
      storage.StandardString(u"Memory Card").StandardString(u"SIM");
      session.SendData(id, storage.Get());
      session.Respond(0x2001, id);
      return;
    }
    case 0x1007: {
      std::vector<std::uint32_t> handles;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [handle, object] : objects_) {
          // Lists direct children only; the first two parameters are not looked at, and a parent
          // without children gives an empty list.
          if (object.parent == param(2)) handles.push_back(handle);
        }
      }
      session.SendData(id, Bytes().Array32(handles).Get());
      session.Respond(0x2001, id);
      return;
    }
    case 0x1009:
    case 0x101B: {
      Object object;
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(param(0));
        if (it != objects_.end()) {
          // A copy, because sending can take long and each packet recorded on the way takes
          // mutex_.
          object = it->second;
          found = true;
        }
      }
      if (!found) {
        session.Respond(0x2009, id);
        return;
      }
      std::uint64_t offset = operation.code == 0x101B ? param(1) : 0;
      // For a size of 100, a part at 90 with 50 wanted gives 10 bytes, and one at 200 gives none
      // but still succeeds. 0x1009 starts at 0 and sends everything.
      std::uint64_t size = object.size > offset ? object.size - offset : 0;
      if (operation.code == 0x101B) size = std::min<std::uint64_t>(size, param(2));
      const Source& source = object.source;
      session.SendData(id, size, [&](std::uint64_t at, std::uint8_t* buffer, std::size_t count) {
        return source(offset + at, buffer, count);
      });
      session.Respond(0x2001, id);
      return;
    }
    case 0x100C: {
      std::vector<std::uint8_t> dataset;
      if (!session.ReceiveData(
              id, [&](const std::uint8_t* d, std::size_t n) { dataset.insert(dataset.end(), d, d + n); }, nullptr)) {
        return;
      }
      Reader reader(dataset.data(), dataset.size());
      Object object;
      object.objectInfo = dataset;
      // The fields have fixed places, so unused ones are read just to move on: the parent stands
      // at byte 38 and the name at byte 52.
      reader.U32();
      object.format = reader.U16();
      reader.U16();
      object.size = reader.U32();
      reader.U16();
      for (int i = 0; i < 6; ++i) reader.U32();
      object.parent = reader.U32();
      reader.U16();
      reader.U32();
      reader.U32();
      bool standardStrings = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        standardStrings = standardStrings_;
      }
      object.name = standardStrings ? reader.StandardString() : reader.PcString();
      // One test covers the whole dataset; nothing is created when it is short or the name lacks
      // its NUL.
      if (!reader.ok) {
        session.Respond(0xA806, id);
        return;
      }
      std::uint32_t handle = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        handle = nextHandle_++;
        objects_[handle] = object;
        lastCreated_ = handle;
        // The data that 0x100D brings carry no handle, so this is what ties them to the object
        // just created.
        pendingObject_ = handle;
      }
      session.Respond(0x2001, id, {0x10001, param(1), handle});
      return;
    }
    case 0x100D: {
      std::function<void(const std::uint8_t*, std::size_t)> sink;
      std::uint32_t handle = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = receiveSink_;
        handle = pendingObject_;
      }
      std::vector<std::uint8_t> kept;
      const std::size_t limit = keepLimit;
      std::uint64_t total = 0;
      const bool ok = session.ReceiveData(
          id,
          [&](const std::uint8_t* d, std::size_t n) {
            if (sink) sink(d, n);
            else if (kept.size() + n <= limit) kept.insert(kept.end(), d, d + n);
          },
          &total);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored even when the phase broke off. receivedSize counts the bytes that arrived, also
        // those passed to the sink or over the limit.
        objects_[handle].received = std::move(kept);
        objects_[handle].receivedSize = total;
      }
      if (ok) session.Respond(0x2001, id);
      return;
    }
    case 0x9803: {
      std::vector<std::uint8_t> value;
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(param(0));
        if (it != objects_.end()) {
          auto property = it->second.properties.find(param(1));
          if (property != it->second.properties.end()) {
            value = property->second;
            found = true;
          }
        }
      }
      // An unknown object and a missing property get the same answer.
      if (!found) {
        session.Respond(0xA80A, id);
        return;
      }
      session.SendData(id, value);
      session.Respond(0x2001, id);
      return;
    }
    case 0x9534: {
      std::vector<std::uint8_t> request;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        request = treatRequest_;
      }
      session.SendData(id, request);
      session.Respond(0x2001, id);
      return;
    }
    case 0x953F: {
      Object object;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(param(0));
        if (it == objects_.end()) {
          session.Respond(0x2009, id);
          return;
        }
        object = it->second;
      }
      // The high half comes first: parameters 1 and 0 make an offset of 4 GiB.
      const std::uint64_t offset = (std::uint64_t{param(1)} << 32) | param(2);
      const std::uint64_t wanted = (std::uint64_t{param(3)} << 32) | param(4);
      // An offset at or past the end gives 0, and then only the eight leading bytes are sent.
      const std::uint64_t size = offset < object.size ? std::min(wanted, object.size - offset) : 0;
      const Source& source = object.source;
      // Eight bytes the PC skips, then the part.
      session.SendData(id, size + 8, [&](std::uint64_t at, std::uint8_t* buffer, std::size_t count) {
        std::size_t done = 0;
        // The first request, for 20 bytes at 0, gives 8 zeros and 12 bytes from `offset`; the
        // next, at 20, goes on at offset + 12.
        for (; at + done < 8 && done < count; ++done) buffer[done] = 0;
        if (done == count) return count;
        return done + source(offset + at + done - 8, buffer + done, count - done);
      });
      session.Respond(0x2001, id);
      return;
    }
    default:
      // The PC has data to send here, which are read and dropped so that the next command is found
      // behind them. Such an operation succeeds although nothing is done; without data it gets
      // 0x2005.
      if (operation.dataPhaseInfo == 2) {
        if (!session.ReceiveData(id, nullptr, nullptr)) return;
        session.Respond(0x2001, id);
      } else {
        session.Respond(0x2005, id);
      }
      return;
  }
}

// Wraps each recorded packet in made-up IPv4 and TCP headers so that capture tools can dissect it.
// On false, a file that was begun stays behind incomplete.
bool WritePcap(const std::string& path, const std::vector<RecordedPacket>& packets, std::uint16_t consolePort,
               std::uint16_t pcCommandPort, std::uint16_t pcEventPort) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return false;
  auto le32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  le32(0xa1b2c3d4);
  le16(2);
  le16(4);
  le32(0);
  le32(0);
  le32(65535);
  le32(101);  // raw IPv4
  // Sequence numbers per direction of each connection: [channel][fromPc].
  std::uint32_t seq[2][2] = {{1000, 5000}, {9000, 13000}};
  // Stands for the time of capture: one second more per packet, which keeps the order but no real
  // times.
  std::uint32_t second = 1;
  for (const RecordedPacket& packet : packets) {
    if (packet.bytes.size() != packet.length) return false;  // the dissector needs whole packets
    const std::uint16_t pcPort = packet.channel == 0 ? pcCommandPort : pcEventPort;
    const std::uint16_t sourcePort = packet.fromPc ? pcPort : consolePort;
    const std::uint16_t destinationPort = packet.fromPc ? consolePort : pcPort;
    const std::uint32_t payload = static_cast<std::uint32_t>(packet.bytes.size());
    const std::uint32_t total = 20 + 20 + payload;
    std::vector<std::uint8_t> frame;
    auto be16 = [&](std::uint16_t v) {
      frame.push_back(static_cast<std::uint8_t>(v >> 8));
      frame.push_back(static_cast<std::uint8_t>(v));
    };
    auto be32 = [&](std::uint32_t v) {
      be16(static_cast<std::uint16_t>(v >> 16));
      be16(static_cast<std::uint16_t>(v));
    };
    // IPv4 header, loopback to loopback.
    frame.push_back(0x45);
    frame.push_back(0);
    // The field has 16 bits, so a packet of up to 65,495 bytes fits with its 40 bytes of headers.
    be16(static_cast<std::uint16_t>(total));
    be16(0);
    be16(0x4000);
    frame.push_back(64);
    frame.push_back(6);
    be16(0);
    be32(0x7F000001);
    be32(0x7F000001);
    // TCP header with PSH|ACK.
    const int direction = packet.fromPc ? 1 : 0;
    be16(sourcePort);
    be16(destinationPort);
    be32(seq[packet.channel][direction]);
    // Acknowledges all that the other side has sent: a first PC packet of 24 bytes on channel 0
    // has 5000 and 1000, and the console's answer has 1000 and 5024.
    be32(seq[packet.channel][1 - direction]);
    frame.push_back(0x50);
    frame.push_back(0x18);
    be16(65535);
    be16(0);
    be16(0);
    seq[packet.channel][direction] += payload;
    frame.insert(frame.end(), packet.bytes.begin(), packet.bytes.end());
    // Each record starts with seconds, microseconds, the length kept and the true length.
    le32(second++);
    le32(0);
    le32(static_cast<std::uint32_t>(frame.size()));
    le32(static_cast<std::uint32_t>(frame.size()));
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  // A write that failed anywhere leaves the stream in a failed state, so one look at the end is
  // enough.
  return static_cast<bool>(out);
}

}  // namespace qlnsim
