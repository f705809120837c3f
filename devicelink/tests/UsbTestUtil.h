/*
 * Transfers asked of the endpoint class run directly against a console object in the same process,
 * and the console's status comes back translated into UsbResult. The two stream fakes keep their
 * bytes in public vectors, so a test can compare contents after a transfer. Both can be told to
 * deviate: the sink by a size limit, the source by a claimed length. The observer guards its list
 * with a mutex, so a test may read it while events are still arriving.
 */
#pragma once

// The in-memory USB pipes between the product and the simulated console, and small fakes of
// the request handlers' streams.

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "IZovMtpDevice.h"
#include "SimConsoleUsb.h"
#include "UsbMtp.h"
#include "ZovEventDispatcher.h"

class SimEndpoints : public IUsbMtpEndpoints {
 public:
  // The console is borrowed and has to outlive these endpoints.
  explicit SimEndpoints(qlnsim::UsbConsole* console) : console_(console) {}
  std::size_t MaxPacketSize() override { return qlnsim::UsbConsole::kPacketSize; }
  UsbResult BulkOut(const std::uint8_t* data, std::size_t length, unsigned timeoutMs) override {
    return Map(console_->HostBulkOut(data, length, timeoutMs));
  }
  UsbResult BulkIn(std::uint8_t* data, std::size_t capacity, std::size_t* received, unsigned timeoutMs) override {
    return Map(console_->HostBulkIn(data, capacity, received, timeoutMs));
  }
  UsbResult InterruptIn(std::uint8_t* data, std::size_t capacity, std::size_t* received, unsigned timeoutMs) override {
    return Map(console_->HostInterruptIn(data, capacity, received, timeoutMs));
  }
  UsbResult ClassRequest(bool in, std::uint8_t request, std::uint16_t, std::uint8_t* data, std::uint16_t length,
                         std::size_t* transferred) override {
    return Map(console_->HostClassRequest(in, request, data, length, transferred));
  }
  void CancelTransfers() override { console_->HostCancelTransfers(); }

 private:
  // A status without a case of its own comes out as Stall, so one added to the console is reported
  // as a stall until it gets a line here.
  static UsbResult Map(qlnsim::UsbConsole::Status status) {
    switch (status) {
      case qlnsim::UsbConsole::kOk: return UsbResult::Ok;
      case qlnsim::UsbConsole::kTimedOut: return UsbResult::TimedOut;
      case qlnsim::UsbConsole::kCancelled: return UsbResult::Cancelled;
      case qlnsim::UsbConsole::kNoDevice: return UsbResult::NoDevice;
      default: return UsbResult::Stall;
    }
  }
  qlnsim::UsbConsole* console_;
};

class MemorySink : public IZovStream {
 public:
  bool CanWrite() override { return true; }
  bool CanSeek() override { return true; }
  // The origin is ignored: the offset counts from the start of the data.
  XpResult Seek(std::int64_t offset, int) override {
    position = static_cast<std::size_t>(offset);
    return XP_S_OK;
  }
  XpResult Close() override { return XP_S_OK; }
  XpResult Finish() override {
    ++finished;
    return XP_S_OK;
  }
  XpResult SetSize(std::uint64_t size) override {
    announced = size;
    return XP_S_OK;
  }
  std::uint64_t GetSize() override { return data.size(); }
  XpResult Write(const void* bytes, std::uint32_t count) override {
    // The limit is tested against the bytes already stored, before anything is copied, so a
    // refused write leaves the data as it was. With failAfter 10 and 8 bytes stored, 2 more pass
    // and 3 more fail; a negative value turns the limit off.
    if (failAfter >= 0 && static_cast<std::int64_t>(data.size()) + count > failAfter) return 0x8109;
    // Grows but doesn't shrink, so writing again after a seek back keeps the tail.
    if (data.size() < position + count) data.resize(position + count);
    std::memcpy(data.data() + position, bytes, count);
    position += count;
    return XP_S_OK;
  }
  std::vector<std::uint8_t> data;
  std::size_t position = 0;
  std::uint64_t announced = 0;
  int finished = 0;
  std::int64_t failAfter = -1;
};

class MemorySource : public IZovStreamReader {
 public:
  // The member data is declared before claimed_ and is therefore filled first, which lets the
  // default read data.size() after the move. UINT64_MAX means the true length; another value makes
  // the source announce a size that differs from what it holds.
  explicit MemorySource(std::vector<std::uint8_t> bytes, std::uint64_t claimed = UINT64_MAX)
      : data(std::move(bytes)), claimed_(claimed == UINT64_MAX ? data.size() : claimed) {}
  std::uint64_t GetSize() override { return claimed_ - at_; }
  XpResult Read(void* buffer, std::uint32_t count, std::uint32_t* countRead) override {
    // At the end of the data n is 0 and the read still succeeds, so a caller recognises the end by
    // the count.
    const std::size_t n = std::min<std::size_t>(count, data.size() - at_);
    std::memcpy(buffer, data.data() + at_, n);
    at_ += n;
    *countRead = static_cast<std::uint32_t>(n);
    return XP_S_OK;
  }
  std::vector<std::uint8_t> data;

 private:
  std::uint64_t claimed_;
  std::size_t at_ = 0;
};

// Asks to stop from the n-th question on (0: never).
class AbortAfter : public IZovMtpCommandCallback {
 public:
  explicit AbortAfter(int n) : n_(n) {}
  // n_ is tested first, so with 0 the counter doesn't move.
  bool IsAborted() override { return n_ > 0 && ++asked_ >= n_; }
  bool IsPaused() override { return false; }

 private:
  int n_;
  int asked_ = 0;
};

class RecordingObserver : public IZovMtpEventObserverCallback {
 public:
  void OnMtpEvent(std::uint16_t code, const std::vector<std::uint32_t>& parameters, std::uint64_t) override {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back({code, parameters});
  }
  void OnDeviceReset() override { ++resets; }
  // Returns a copy made under the lock, so the caller can walk it while further events are added.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> Events() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  std::mutex lock;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> events;
  std::atomic<int> resets{0};
};

inline std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = qlnsim::UsbConsole::PatternByte(i);
  return bytes;
}
