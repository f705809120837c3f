/*
 * Simulates an MTP device on USB in memory: the Host calls and a console thread meet at two queues
 * of bulk packets, one for each direction, and a queue of events. The thread reads a command
 * container and runs the handler for its code, which sends or reads data and then responds. One
 * mutex guards the shared state, and one condition variable wakes both sides on a change. A host
 * cancel, an unplug or the shutdown makes the console's blocked sends and reads return false;
 * after a cancel the thread clears both bulk queues.
 */
#include "SimConsoleUsb.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "SimConsole.h"

namespace qlnsim {

namespace {

// The console holds at most this much unread data for the host, as a real one would stall.
constexpr std::size_t kInQueueLimit = 1 << 20;
// As a container length this means "not announced": the reader then takes the first short packet
// as the end.
constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The 12 bytes in front of a container: length at 0, type at 4, code at 6 and transaction id at 8,
// the offsets the readers below rely on. The length counts these 12 bytes too. Types used here are
// 1 command, 2 data, 3 response and 4 event.
std::vector<std::uint8_t> Header(std::uint32_t length, std::uint16_t type, std::uint16_t code, std::uint32_t tid) {
  Bytes b;
  b.U32(length).U16(type).U16(code).U32(tid);
  return b.Get();
}

}  // namespace

UsbConsole::UsbConsole() {
  SetHandler(0x1001, [](UsbConsole& c, const Operation& op) {
    Bytes info;
    std::u16string extension;
    {
      std::lock_guard<std::mutex> hold(c.lock_);
      extension = c.vendorExtension_;
    }
    info.U16(100).U32(6).U16(100).StandardString(extension).U16(0);
    info.Array16({0x1001, 0x1002, 0x1003}).Array16({0xC101}).Array16({}).Array16({}).Array16({0x3000});
    info.StandardString(u"Qlnsim").StandardString(u"Tarq").StandardString(u"1.0").StandardString(u"USB0001");
    // When the data phase was interrupted, no response may follow; the thread's cancel handling
    // takes over.
    if (c.SendData(op, info.Get())) c.Respond(op, 0x2001);
  });
  SetHandler(0x1002, [](UsbConsole& c, const Operation& op) {
    {
      std::lock_guard<std::mutex> hold(c.lock_);
      c.sessionId_ = op.params.empty() ? 0 : op.params[0];
    }
    c.Respond(op, 0x2001);
  });
  SetHandler(0x1003, [](UsbConsole& c, const Operation& op) { c.Respond(op, 0x2001); });
  // Started last, so the thread finds the standard handlers in place.
  thread_ = std::thread([this] { Run(); });
}

UsbConsole::~UsbConsole() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock, so a thread about to wait can't miss it. The lock must be released
    // before join, since the thread needs it to wake up and leave.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void UsbConsole::SetHandler(std::uint16_t code, Handler handler) {
  std::lock_guard<std::mutex> hold(lock_);
  handlers_[code] = std::move(handler);
}

void UsbConsole::SetVendorExtension(const std::u16string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  vendorExtension_ = text;
}

// The callers hold lock_, as this is also evaluated inside waits on changed_.
bool UsbConsole::Interrupted() { return cancelPending_ || unplugged_ || stopping_; }

bool UsbConsole::PushContainer(const std::vector<std::uint8_t>& bytes, bool boundaryZlp) {
  std::size_t at = 0;
  std::unique_lock<std::mutex> hold(lock_);
  while (at < bytes.size()) {
    // The limit is checked before each packet, so the queue can pass it by less than one packet.
    // HostBulkIn frees space and wakes this wait.
    changed_.wait(hold, [&] { return Interrupted() || toHostBytes_ < kInQueueLimit; });
    if (Interrupted()) return false;
    const std::size_t n = std::min(kPacketSize, bytes.size() - at);
    toHost_.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    toHostBytes_ += n;
    at += n;
    changed_.notify_all();
  }
  // A container that fills its last packet has no short packet to mark its end, so an empty one
  // follows. Callers that push just a piece of a container pass false, or the host would see the
  // end too early.
  if (boundaryZlp && bytes.size() % kPacketSize == 0 && !omitZlp_) toHost_.emplace_back();
  changed_.notify_all();
  return true;
}

bool UsbConsole::SendData(const Operation& op, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> bytes =
      Header(static_cast<std::uint32_t>(payload.size() + 12), 2, op.code, op.transactionId);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return PushContainer(bytes, true);
}

bool UsbConsole::SendPattern(const Operation& op, std::uint64_t size, bool unknownLength) {
  return SendSource(
      op, size,
      [](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
        // Within a run of 251 the bytes step by 7: each run is one loop the compiler makes wide.
        for (std::size_t done = 0; done < count;) {
          const std::uint64_t at = offset + done;
          // A step ends at the next multiple of 251 or at the end of the buffer. Offset 250 with
          // count 10 gives a step of 1 byte, then one of 9 that starts from a new PatternByte.
          // Because positions are absolute, the bytes don't depend on how the data is cut into
          // pieces.
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(251 - at % 251, count - done));
          const std::uint8_t start = PatternByte(at);
          std::uint8_t* out = buffer + done;
          for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + 7 * i);
          done += n;
        }
        return count;
      },
      unknownLength);
}

bool UsbConsole::SendSource(const Operation& op, std::uint64_t size, const Source& source, bool unknownLength) {
  // The largest size with a real length is 4294967282: plus 12 it is one below kUnknownLength.
  // From the next size on, the length field can't hold the total or would equal the marker.
  const bool fits = size + 12 < kUnknownLength;
  const std::uint32_t length = unknownLength || !fits ? kUnknownLength : static_cast<std::uint32_t>(size + 12);
  std::vector<std::uint8_t> piece = Header(length, 2, op.code, op.transactionId);
  std::uint64_t index = 0;
  // Sent in pieces of whole packets, so only the end can be short.
  constexpr std::size_t kPiece = 64 * kPacketSize;
  while (index < size) {
    const std::size_t at = piece.size();
    // The header takes 12 bytes of the first piece, so that piece carries 12 fewer payload bytes
    // and the piece still ends on a packet boundary.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece - at, size - index));
    piece.resize(at + n);
    if (source(index, piece.data() + at, n) != n) return false;
    index += n;
    // Before the end, the piece is full and goes out completely, leaving the buffer empty. At the
    // end, it goes out here only if it fills whole packets; otherwise the push after the loop
    // sends it, with its short last packet.
    if (index < size || piece.size() % kPacketSize == 0) {
      const std::size_t whole = piece.size() - piece.size() % kPacketSize;
      std::vector<std::uint8_t> out(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(whole));
      if (!PushContainer(out, false)) return false;
      piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(whole));
    }
  }
  if (!PushContainer(piece, false)) return false;
  // The last packet is short unless the total ends on a boundary: then a zero-length packet.
  if (piece.empty() && !omitZlp_) {
    std::lock_guard<std::mutex> hold(lock_);
    toHost_.emplace_back();
    changed_.notify_all();
  }
  return true;
}

// Two parameters give a length of 12 + 8 = 20. The result of the push is ignored, as an
// interrupted response needs no further step from the handler.
void UsbConsole::Respond(const Operation& op, std::uint16_t code, const std::vector<std::uint32_t>& params) {
  std::vector<std::uint8_t> bytes =
      Header(static_cast<std::uint32_t>(12 + 4 * params.size()), 3, code, op.transactionId);
  Bytes tail;
  for (std::uint32_t p : params) tail.U32(p);
  bytes.insert(bytes.end(), tail.Get().begin(), tail.Get().end());
  PushContainer(bytes, true);
}

// Events have their own queue, so they neither wait behind bulk data nor get dropped by a cancel
// or reset. They carry transaction id 0.
void UsbConsole::SendEvent(std::uint16_t code, const std::vector<std::uint32_t>& params) {
  std::vector<std::uint8_t> bytes = Header(static_cast<std::uint32_t>(12 + 4 * params.size()), 4, code, 0);
  Bytes tail;
  for (std::uint32_t p : params) tail.U32(p);
  bytes.insert(bytes.end(), tail.Get().begin(), tail.Get().end());
  std::lock_guard<std::mutex> hold(lock_);
  events_.push_back(bytes);
  changed_.notify_all();
}

// Wakes both sides: the console thread ends, and waiting host reads return kNoDevice.
void UsbConsole::Unplug() {
  std::lock_guard<std::mutex> hold(lock_);
  unplugged_ = true;
  changed_.notify_all();
}

bool UsbConsole::PopOut(std::vector<std::uint8_t>* packet, bool* interrupted) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return Interrupted() || !fromHost_.empty(); });
  // An interruption wins over packets still queued, so a handler stops at once instead of reading
  // on through data of a cancelled transfer.
  if (Interrupted()) {
    *interrupted = true;
    return false;
  }
  *packet = std::move(fromHost_.front());
  fromHost_.pop_front();
  return true;
}

bool UsbConsole::ReadContainer(std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  return ReadContainer(
      [bytes](const std::uint8_t* data, std::size_t size) { bytes->insert(bytes->end(), data, data + size); });
}

bool UsbConsole::ReadContainer(const Sink& sink) {
  bool interrupted = false;
  std::vector<std::uint8_t> packet;
  // A stray zero-length packet before a container is skipped.
  do {
    if (!PopOut(&packet, &interrupted)) return false;
  } while (packet.empty());
  // Too short for a header, so the packet is dropped; Run then goes on with the next one.
  if (packet.size() < 12) return false;
  const std::uint32_t length = Le32(packet.data());
  std::uint64_t got = packet.size();
  sink(packet.data(), packet.size());
  bool lastShort = packet.size() < kPacketSize;
  // With a known length, short packets in the middle don't end the container, since the host may
  // send header and payload in separate calls: for length 112, packets of 12 and 100 bytes bring
  // got to 112 and end the loop. With an unknown length, only a short or empty packet ends it.
  while (length == kUnknownLength ? !lastShort : got < length) {
    if (!PopOut(&packet, &interrupted)) return false;
    got += packet.size();
    sink(packet.data(), packet.size());
    lastShort = packet.size() < kPacketSize;
  }
  if (length != kUnknownLength && length % kPacketSize == 0) {
    std::unique_lock<std::mutex> hold(lock_);
    // The host's closing empty packet may arrive a little later, so it gets 200 ms. If another
    // packet is there instead, it stays queued as the start of the next container and the absence
    // is counted.
    changed_.wait_for(hold, std::chrono::milliseconds(200), [&] { return Interrupted() || !fromHost_.empty(); });
    if (!fromHost_.empty() && fromHost_.front().empty()) {
      fromHost_.pop_front();
    } else {
      ++missingZlp_;
    }
  }
  return true;
}

bool UsbConsole::ReadData(std::vector<std::uint8_t>* payload, std::uint32_t* length) {
  std::vector<std::uint8_t> bytes;
  // ReadContainer succeeds only with 12 bytes or more, so the header can be read unchecked. A
  // container of another type is used up even though the result is false.
  if (!ReadContainer(&bytes) || Le16(bytes.data() + 4) != 2) return false;
  if (length) *length = Le32(bytes.data());
  payload->assign(bytes.begin() + 12, bytes.end());
  return true;
}

bool UsbConsole::ReadData(const Sink& sink, std::uint64_t* received) {
  bool first = true;
  bool data = false;
  std::uint64_t got = 0;
  const bool read = ReadContainer([&](const std::uint8_t* bytes, std::size_t size) {
    if (first) {
      first = false;
      data = Le16(bytes + 4) == 2;
      // The first chunk holds the header, which is neither passed on nor counted. Its size is at
      // least 12, so the subtraction can't wrap.
      bytes += 12;
      size -= 12;
    }
    // A container that isn't data is still read to its end, so the next read starts at a header.
    if (!data || size == 0) return;
    if (sink) sink(bytes, size);
    got += size;
  });
  if (received) *received = got;
  return read && data;
}

void UsbConsole::SetFallbackHandler(Handler handler) {
  std::lock_guard<std::mutex> hold(lock_);
  fallback_ = std::move(handler);
}

void UsbConsole::FinishCancel() {
  std::lock_guard<std::mutex> hold(lock_);
  toHost_.clear();
  // Must be cleared along with the queue; a stale count would keep PushContainer waiting for space
  // that no read can free.
  toHostBytes_ = 0;
  fromHost_.clear();
  // With neverReady_ set, the cancel stays pending, so status requests keep answering 0x2019 until
  // a reset.
  if (!neverReady_) cancelPending_ = false;
  changed_.notify_all();
}

void UsbConsole::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (stopping_ || unplugged_) return;
    }
    std::vector<std::uint8_t> bytes;
    if (!ReadContainer(&bytes)) {
      std::unique_lock<std::mutex> hold(lock_);
      if (stopping_ || unplugged_) return;
      if (!cancelPending_) continue;
      // FinishCancel locks the same mutex itself, so holding it here would deadlock.
      hold.unlock();
      FinishCancel();
      // A console that never gets ready waits for the reset.
      std::unique_lock<std::mutex> wait(lock_);
      changed_.wait(wait, [&] { return stopping_ || unplugged_ || !cancelPending_; });
      continue;
    }
    // Skips data containers that no handler read, for example after a command that was answered
    // without taking its data.
    if (Le16(bytes.data() + 4) != 1) continue;
    Operation op;
    op.code = Le16(bytes.data() + 6);
    op.transactionId = Le32(bytes.data() + 8);
    // A container of 20 bytes gives two parameters, at 12 and 16. Trailing bytes that don't fill
    // four are ignored.
    for (std::size_t at = 12; at + 4 <= bytes.size(); at += 4) op.params.push_back(Le32(bytes.data() + at));
    Handler handler;
    {
      std::lock_guard<std::mutex> hold(lock_);
      operations_.push_back(op);
      auto found = handlers_.find(op.code);
      // Copied so that it runs without the lock; it can then send, read or even replace handlers
      // without deadlock.
      handler = found != handlers_.end() ? found->second : fallback_;
    }
    if (handler) {
      handler(*this, op);
    } else {
      Respond(op, 0x2005);
    }
    bool cancel = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      cancel = cancelPending_;
    }
    // Covers a cancel that arrived while the handler ran. If it stays pending, the next
    // ReadContainer fails and the loop waits above for the reset.
    if (cancel) FinishCancel();
  }
}

UsbConsole::Status UsbConsole::HostBulkOut(const std::uint8_t* data, std::size_t length, unsigned) {
  std::lock_guard<std::mutex> hold(lock_);
  if (unplugged_) return kNoDevice;
  if (hostCancelled_) return kCancelled;
  // The host marks an end on a packet boundary with a call of length 0; nothing is added for it
  // here, so a forgotten one shows up in missingZlp_.
  if (length == 0) fromHost_.emplace_back();
  for (std::size_t at = 0; at < length; at += kPacketSize) {
    const std::size_t n = std::min(kPacketSize, length - at);
    fromHost_.emplace_back(data + at, data + at + n);
  }
  changed_.notify_all();
  return kOk;
}

UsbConsole::Status UsbConsole::HostBulkIn(std::uint8_t* data, std::size_t capacity, std::size_t* received,
                                          unsigned timeoutMs) {
  *received = 0;
  std::unique_lock<std::mutex> hold(lock_);
  // One deadline covers the whole call. On a timeout, received still tells how many bytes were
  // copied before it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (*received < capacity) {
    if (!changed_.wait_until(hold, deadline, [&] { return unplugged_ || hostCancelled_ || !toHost_.empty(); })) {
      return kTimedOut;
    }
    if (unplugged_) return kNoDevice;
    if (hostCancelled_) return kCancelled;
    std::vector<std::uint8_t>& packet = toHost_.front();
    const std::size_t n = std::min(packet.size(), capacity - *received);
    if (n > 0) std::memcpy(data + *received, packet.data(), n);
    *received += n;
    toHostBytes_ -= n;
    // Taken before the packet is trimmed or popped, since pop_front ends the reference. An empty
    // packet counts as short, so a call can return kOk with 0 bytes.
    const bool shortPacket = packet.size() < kPacketSize;
    if (n < packet.size()) {
      packet.erase(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      toHost_.pop_front();
    }
    changed_.notify_all();
    if (shortPacket) break;
  }
  return kOk;
}

UsbConsole::Status UsbConsole::HostInterruptIn(std::uint8_t* data, std::size_t capacity, std::size_t* received,
                                               unsigned timeoutMs) {
  *received = 0;
  std::unique_lock<std::mutex> hold(lock_);
  if (!changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                         [&] { return unplugged_ || hostCancelled_ || !events_.empty(); })) {
    return kTimedOut;
  }
  if (unplugged_) return kNoDevice;
  if (hostCancelled_) return kCancelled;
  // One event for each call; what exceeds the capacity is dropped with it.
  const std::size_t n = std::min(capacity, events_.front().size());
  std::memcpy(data, events_.front().data(), n);
  *received = n;
  events_.pop_front();
  return kOk;
}

UsbConsole::Status UsbConsole::HostClassRequest(bool in, std::uint8_t request, std::uint8_t* data, std::uint16_t length,
                                                std::size_t* transferred) {
  std::lock_guard<std::mutex> hold(lock_);
  if (unplugged_) return kNoDevice;
  *transferred = 0;
  // Cancel request: 0x4001, then the transaction id, 6 bytes in all. It only records the id and
  // raises the flag; the console thread does the clearing. The id isn't compared with the running
  // operation.
  if (!in && request == 0x64 && length >= 6 && Le16(data) == 0x4001) {
    cancelled_.push_back(Le32(data + 2));
    cancelPending_ = true;
    changed_.notify_all();
    *transferred = 6;
    return kOk;
  }
  if (in && request == 0x67 && length >= 4) {
    Bytes status;
    // Status request: 0x2019 (busy) until the console thread has finished the cancel, then 0x2001,
    // so a host can poll for readiness.
    status.U16(4).U16(cancelPending_ ? 0x2019 : 0x2001);
    std::memcpy(data, status.Get().data(), 4);
    *transferred = 4;
    return kOk;
  }
  if (!in && request == 0x66) {
    ++resets_;
    // A reset also ends the never-ready state and wakes the thread that waits in Run for the
    // cancel to clear.
    neverReady_ = false;
    cancelPending_ = false;
    toHost_.clear();
    toHostBytes_ = 0;
    fromHost_.clear();
    changed_.notify_all();
    return kOk;
  }
  return kStall;
}

// Bulk and interrupt calls return kCancelled from now on, but class requests don't check this
// flag, so the host can still send a cancel or reset.
void UsbConsole::HostCancelTransfers() {
  std::lock_guard<std::mutex> hold(lock_);
  hostCancelled_ = true;
  changed_.notify_all();
}

std::vector<UsbConsole::Operation> UsbConsole::Operations() {
  std::lock_guard<std::mutex> hold(lock_);
  return operations_;
}
std::vector<std::uint32_t> UsbConsole::CancelledTransactions() {
  std::lock_guard<std::mutex> hold(lock_);
  return cancelled_;
}
int UsbConsole::MissingZeroLengthPackets() {
  std::lock_guard<std::mutex> hold(lock_);
  return missingZlp_;
}
int UsbConsole::Resets() {
  std::lock_guard<std::mutex> hold(lock_);
  return resets_;
}
std::uint32_t UsbConsole::SessionId() {
  std::lock_guard<std::mutex> hold(lock_);
  return sessionId_;
}

}  // namespace qlnsim
