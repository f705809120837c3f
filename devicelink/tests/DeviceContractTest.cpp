// The console device interface's contract as one table over both implementations: the network
// device with the simulated console over loopback, and the USB device over in-memory endpoints
// joined to the simulated console's USB responder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "DeviceLinkTestUtil.h"
#include "MtpManager.h"
#include "UsbTestUtil.h"
#include "ZovMtpDevice.h"
#include "ZovMtpDeviceWpd.h"
#include "ZovWpdWatchDog.h"

namespace {

using namespace devicelinktest;

constexpr std::uint16_t kDataIn = 0x9101;   // sends params[0] pattern bytes, answers {size}
constexpr std::uint16_t kDataOut = 0x9102;  // takes the data, answers {size}
constexpr std::uint16_t kEcho = 0x9103;     // answers its parameters
constexpr std::uint16_t kEvent = 0xC105;

// One connected console and the device object standing for it.
class Harness {
 public:
  virtual ~Harness() = default;
  virtual IZovMtpDevice& Device() = 0;
  // The bytes the console sends for kDataIn of a size.
  virtual std::vector<std::uint8_t> ConsolePattern(std::size_t size) = 0;
  virtual void SendEvent(std::uint16_t code, const std::vector<std::uint32_t>& params) = 0;
  // The console goes away without a word once that many bytes of the next data phase (either
  // way) have passed, so the cut falls inside the transfer on every run.
  void VanishAfter(std::uint64_t bytes) { vanishAfter_ = bytes; }
  // What the device slot does once the link is gone.
  virtual void Disconnect() = 0;
  // The transfer is being given up: what the console does about it on this link.
  virtual void ConsoleCancels() = 0;
  // The response code an abort in the middle of a data phase leaves.
  virtual std::uint32_t MidTransferAbortResponse() = 0;

  // Returns a copy made under the lock, so a test can compare it while a console handler may be
  // storing the next payload through Keep.
  std::vector<std::uint8_t> Received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }
  RecordingObserver observer;

 protected:
  // Replaces the previous payload instead of appending to it, so Received gives just the last
  // data-out transfer that ran to its end. The data-out handlers call it before they respond, so
  // the bytes are in place once the host sees the response.
  void Keep(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    received_ = std::move(bytes);
  }
  // Both links deliver events through this list: the network harness hands it to the watchdog, the
  // USB harness to the device itself.
  ZovMtpEventObserverList observers_;
  // 0: the console stays.
  std::atomic<std::uint64_t> vanishAfter_{0};

 private:
  std::mutex lock_;
  std::vector<std::uint8_t> received_;
};

// Runs a real session against the simulated console. The MtpManager calls work on state outside
// this object, so two of these must not overlap: the destructor of one would shut down the manager
// under the other.
class NetworkHarness : public Harness {
 public:
  NetworkHarness() {
    IpDeviceRegistryTerminate();
    EXPECT_EQ(MtpManagerInitialize(), 0u);
    console_ = std::make_unique<qlnsim::SimConsole>(ConsoleOptions());
    console_->SetHandler(kDataIn, [this](qlnsim::Session& session, const qlnsim::Operation& op) {
      const std::uint32_t size = op.params.empty() ? 0 : op.params[0];
      // Read once per operation, so one cut point holds for the whole data phase.
      const std::uint64_t vanishAt = vanishAfter_;
      const auto source = [&session, vanishAt](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
        // The check comes before a chunk is produced. With a cut at 1048576 of 3145728 bytes,
        // chunks that start below 1048576 still go out, and the first one at or beyond it drops
        // the session instead.
        if (vanishAt != 0 && offset >= vanishAt) {
          session.Drop();
          return std::size_t{0};
        }
        return qlnsim::PatternSource()(offset, buffer, count);
      };
      if (!session.SendData(op.transactionId, size, source)) return;
      // Covers a cut equal to the size: offsets inside the data stay below the size, so the source
      // above does not trip and the drop has to happen here, in place of the response.
      if (vanishAt != 0 && vanishAt >= size) {
        session.Drop();  // all data sent, and no response
        return;
      }
      session.Respond(0x2001, op.transactionId, {size});
    });
    // Data out, packet by packet: a console that cancels stops taking data and answers at once
    // (an abort on the network starts at the console; the PC sends no cancel of its own).
    console_->SetHandler(kDataOut, [this](qlnsim::Session& session, const qlnsim::Operation& op) {
      std::vector<std::uint8_t> packet;
      // The data phase must open with a packet of type 9, at least 20 bytes long, because the
      // 64-bit length is read from bytes 12 to 19, low word first.
      if (!session.ReadPacket(&packet) || packet.size() < 20 || qlnsim::GetU32(&packet[4]) != 9) return;
      const std::uint64_t announced =
          qlnsim::GetU32(&packet[12]) | (static_cast<std::uint64_t>(qlnsim::GetU32(&packet[16])) << 32);
      std::vector<std::uint8_t> bytes;
      // An announced length of zero skips the loop, so no further packet is awaited and an empty
      // payload is kept and answered with size 0.
      bool ended = announced == 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!ended && std::chrono::steady_clock::now() < deadline) {
        // Taking the flag and clearing it are one step, so a single cancel request ends at most
        // one transfer.
        if (consoleCancels_.exchange(false)) {
          session.Respond(0x201F, op.transactionId);
          return;
        }
        // A read that brings nothing goes round again, which is what lets the cancel flag and the
        // deadline be looked at while the host is silent.
        if (!session.ReadPacket(&packet, 50)) continue;
        // A packet too short for its 12-byte header gets type 0 and ends the handler, which also
        // keeps the begin() + 12 below within the buffer.
        const std::uint32_t type = packet.size() >= 12 ? qlnsim::GetU32(&packet[4]) : 0;
        if (type != 10 && type != 12) return;
        bytes.insert(bytes.end(), packet.begin() + 12, packet.end());
        // Type 10 and type 12 both carry payload; type 12 is the last one.
        ended = type == 12;
        // Tested after the payload is added and even when the last packet has just come in, so a
        // cut equal to the full size still drops the session before any response.
        if (vanishAfter_ != 0 && bytes.size() >= vanishAfter_) {
          session.Drop();
          return;
        }
      }
      // Reached without the last packet only when the deadline ran out; nothing is kept and no
      // response is sent.
      if (!ended) return;
      // The size has to be taken before the move below empties the vector.
      const auto size = static_cast<std::uint32_t>(bytes.size());
      Keep(std::move(bytes));
      session.Respond(0x2001, op.transactionId, {size});
    });
    console_->SetHandler(kEcho, [](qlnsim::Session& session, const qlnsim::Operation& op) {
      session.Respond(0x2001, op.transactionId, op.params);
    });
    // Events reach the observers as the application routes them: the device list's event
    // thread calls the watchdog, which dispatches them.
    watchdog_ = std::make_unique<ZovWpdWatchDog>(
        nullptr, [](const std::string&) { return false; }, [] { return std::vector<std::string>(); });
    // The list and its observer are set up before the event thread starts further down, so the
    // first event already has somewhere to go.
    watchdog_->SetMtpEventObserverList(&observers_);
    observers_.Add(&observer);
    // The order matters: the device is opened under its id, then connected by that id, and the
    // console must report the connection before the event thread and the device object are put on
    // top of it.
    EXPECT_EQ(MtpManagerOpenIpDevice(console_->Address(), console_->Port(), kDeviceId, kHostGuid), 0u);
    EXPECT_EQ(MtpManagerConnectDevice(kDeviceId), 0u);
    EXPECT_TRUE(console_->WaitConnected(5000));
    EXPECT_EQ(MtpManagerStartEventThread(watchdog_.get()), 0u);
    device_ = std::make_unique<ZovMtpDevice>(kDeviceId, nullptr);
  }
  // Takes things down from the top: the device object goes first, then the manager's connection,
  // then the console. The watchdog is a member and so outlives this body, which keeps it valid
  // until the manager that was given its raw pointer has terminated.
  ~NetworkHarness() override {
    device_.reset();
    MtpManagerCloseCurrentDevice();
    MtpManagerCloseDeviceById(kDeviceId);
    MtpManagerTerminate();
    console_->Stop();
    observers_.Remove(&observer);
  }
  IZovMtpDevice& Device() override { return *device_; }
  std::vector<std::uint8_t> ConsolePattern(std::size_t size) override {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = qlnsim::PatternByte(i);
    return bytes;
  }
  void SendEvent(std::uint16_t code, const std::vector<std::uint32_t>& params) override {
    EXPECT_TRUE(console_->SendEvent(code, 0, params));
  }
  // Closes the connection in the manager but leaves device_ alive, so a test can go on calling the
  // object and see how it answers without a link.
  void Disconnect() override { MtpManagerCloseDeviceById(kDeviceId); }
  // The data-out handler picks this up on its next pass through the loop; the data-in handler does
  // not look at it.
  void ConsoleCancels() override { consoleCancels_ = true; }
  std::uint32_t MidTransferAbortResponse() override { return 0x2000; }

 private:
  std::atomic<bool> consoleCancels_{false};
  std::unique_ptr<qlnsim::SimConsole> console_;
  std::unique_ptr<ZovWpdWatchDog> watchdog_;
  std::unique_ptr<ZovMtpDevice> device_;
};

class UsbHarness : public Harness {
 public:
  UsbHarness() {
    console_.SetHandler(kDataIn, [this](qlnsim::UsbConsole& c, const qlnsim::UsbConsole::Operation& op) {
      const std::uint32_t size = op.params.empty() ? 0 : op.params[0];
      const std::uint64_t vanishAt = vanishAfter_;
      const auto source = [&c, vanishAt](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
        if (vanishAt != 0 && offset >= vanishAt) {
          c.Unplug();
          return std::size_t{0};
        }
        // Each byte depends on its absolute offset, so the pattern comes out the same however the
        // transfer is split into chunks.
        for (std::size_t i = 0; i < count; ++i) buffer[i] = qlnsim::UsbConsole::PatternByte(offset + i);
        return count;
      };
      if (!c.SendSource(op, size, source)) return;
      if (vanishAt != 0 && vanishAt >= size) {
        c.Unplug();  // all data sent, and no response
        return;
      }
      c.Respond(op, 0x2001, {size});
    });
    console_.SetHandler(kDataOut, [this](qlnsim::UsbConsole& c, const qlnsim::UsbConsole::Operation& op) {
      std::vector<std::uint8_t> payload;
      const std::uint64_t vanishAt = vanishAfter_;
      std::uint64_t received = 0;
      const bool read = c.ReadData(
          [&](const std::uint8_t* data, std::size_t size) {
            payload.insert(payload.end(), data, data + size);
            // Runs inside the read, after the chunk is added, so the console leaves while the data
            // phase is still being handled.
            if (vanishAt != 0 && payload.size() >= vanishAt) c.Unplug();
          },
          &received);
      if (!read) return;
      const auto size = static_cast<std::uint32_t>(payload.size());
      Keep(std::move(payload));
      c.Respond(op, 0x2001, {size});
    });
    console_.SetHandler(kEcho, [](qlnsim::UsbConsole& c, const qlnsim::UsbConsole::Operation& op) {
      c.Respond(op, 0x2001, op.params);
    });
    // The engine is shared with the device object made below. It talks to the console through
    // endpoints_ and must initialize before the device is built on it.
    engine_ = XpSharedPtr<MtpUsbDeviceImpl>(new MtpUsbDeviceImpl(u"/sys/bus/usb/devices/1-1", endpoints_));
    EXPECT_EQ(engine_->Initialize(), XP_S_OK);
    observers_.Add(&observer);
    device_ = std::make_unique<ZovMtpDeviceWpd>(u"/sys/bus/usb/devices/1-1", engine_, nullptr, &observers_);
  }
  // The device is destroyed while the observer is still registered; the observer is taken off the
  // list only after nothing can report through that device.
  ~UsbHarness() override {
    device_.reset();
    observers_.Remove(&observer);
  }
  IZovMtpDevice& Device() override { return *device_; }
  std::vector<std::uint8_t> ConsolePattern(std::size_t size) override { return Pattern(size); }
  void SendEvent(std::uint16_t code, const std::vector<std::uint32_t>& params) override {
    console_.SendEvent(code, params);
  }
  void Disconnect() override { device_->MarkDisconnected(); }
  // The PC's class Cancel request tells the console.
  void ConsoleCancels() override {}
  std::uint32_t MidTransferAbortResponse() override { return 0xA020; }

 private:
  // Must stay declared before endpoints_, whose initializer takes its address. Members are
  // destroyed in reverse order, so the console also outlives the endpoints that point to it.
  qlnsim::UsbConsole console_;
  std::shared_ptr<SimEndpoints> endpoints_ = std::make_shared<SimEndpoints>(&console_);
  XpSharedPtr<MtpUsbDeviceImpl> engine_;
  std::unique_ptr<ZovMtpDeviceWpd> device_;
};

// Holds a factory rather than a harness, so every test builds its own console and connection and
// none is made while the tests are being registered.
struct Link {
  const char* name;
  std::function<std::unique_ptr<Harness>()> make;
};

// GoogleTest finds this by argument lookup and prints the link's name as the parameter instead of
// its raw bytes.
void PrintTo(const Link& link, std::ostream* out) { *out << link.name; }

const Link kLinks[] = {
    {"Network", [] { return std::unique_ptr<Harness>(new NetworkHarness()); }},
    {"Usb", [] { return std::unique_ptr<Harness>(new UsbHarness()); }},
};

class DeviceContractTest : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    harness_ = GetParam().make();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a link
    // that never came up.
    ASSERT_TRUE(harness_->Device().IsConnected());
  }
  void TearDown() override { harness_.reset(); }

  IZovMtpDevice& Device() { return harness_->Device(); }
  // Shows that the link is still in step after a disturbed transaction: leftover data or a late
  // response would spoil the result, the response code or the three echoed parameters.
  void ExpectCleanEcho() {
    std::uint32_t response = 0;
    EXPECT_EQ(Device().Execute(kEcho, {7, 8, 9}, &response, nullptr), XP_S_OK);
    EXPECT_EQ(response, 0x2001u);
    std::vector<std::uint32_t> params;
    EXPECT_EQ(Device().GetResponseParams(&params), XP_S_OK);
    EXPECT_EQ(params, (std::vector<std::uint32_t>{7, 8, 9}));
  }

  std::unique_ptr<Harness> harness_;
};

// Covers the empty transfer, one byte, and the values just below, on and just above 512 and
// 0x40000. The last size is 12 times 0x40000 plus 5, so it spans many blocks and ends in a partial
// one.
const std::uint32_t kSizes[] = {0, 1, 511, 512, 513, 0x40000 - 1, 0x40000, 0x40001, 3 * 1024 * 1024 + 5};

TEST_P(DeviceContractTest, DataBothWaysArrivesIntactForEverySize) {
  for (std::uint32_t size : kSizes) {
    SCOPED_TRACE(size);
    MemorySink sink;
    std::uint32_t response = 0;
    ASSERT_EQ(Device().ExecuteDataIn(kDataIn, {size}, &sink, &response, nullptr), XP_S_OK);
    EXPECT_EQ(response, 0x2001u);
    EXPECT_TRUE(sink.data == harness_->ConsolePattern(size));
    std::vector<std::uint32_t> params;
    Device().GetResponseParams(&params);
    // The braces make a list of one element holding the size, not a list of that many zeros.
    EXPECT_EQ(params, std::vector<std::uint32_t>{size});

    MemorySource source(Pattern(size));
    ASSERT_EQ(Device().ExecuteDataOut(kDataOut, {}, &source, &response, nullptr), XP_S_OK);
    EXPECT_EQ(response, 0x2001u);
    EXPECT_TRUE(harness_->Received() == Pattern(size));
    Device().GetResponseParams(&params);
    EXPECT_EQ(params, std::vector<std::uint32_t>{size});
  }
}

TEST_P(DeviceContractTest, ParametersBeyondFiveAndAnEarlyAbortFollowTheContract) {
  struct Case {
    std::vector<std::uint32_t> params;
    int abortAfter;  // 0: never
    std::uint32_t result;
    std::uint32_t response;
    std::vector<std::uint32_t> echoed;
  } cases[] = {
      {{}, 0, XP_S_OK, 0x2001, {}},
      {{1, 2, 3, 4, 5}, 0, XP_S_OK, 0x2001, {1, 2, 3, 4, 5}},
      {{1}, 1, 0xE203, 0xA020, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.size());
    AbortAfter abort(c.abortAfter);
    std::uint32_t response = 0;
    EXPECT_EQ(Device().Execute(kEcho, c.params, &response, c.abortAfter ? &abort : nullptr), c.result);
    EXPECT_EQ(response, c.response);
    // The echoed column means nothing for a row that is expected to fail, so its parameters are
    // not asked for.
    if (c.result != XP_S_OK) continue;
    // Starts with a stray value so that the row without parameters proves the call replaces the
    // contents: {99} must become {}.
    std::vector<std::uint32_t> params{99};
    EXPECT_EQ(Device().GetResponseParams(&params), XP_S_OK);
    EXPECT_EQ(params, c.echoed);
  }
}

TEST_P(DeviceContractTest, AnAbortMidTransferIsFollowedByACleanTransaction) {
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "mid-read" : "mid-write");
    // Asks to stop from the fourth question on, as a console's cancel request makes it.
    class CancelAfter : public IZovMtpCommandCallback {
     public:
      explicit CancelAfter(Harness* h) : harness(h) {}
      bool IsAborted() override {
        // Questions one to three are answered no. The fourth tells the console once and answers
        // yes, and later ones keep answering yes without telling it again.
        if (++asked < 4) return false;
        if (asked == 4) harness->ConsoleCancels();
        return true;
      }
      bool IsPaused() override { return false; }
      Harness* harness;
      int asked = 0;
    } abort(harness_.get());
    std::uint32_t response = 0;
    MemorySink sink;
    MemorySource source(Pattern(3 * 1024 * 1024));
    const XpResult result = reading ? Device().ExecuteDataIn(kDataIn, {3 * 1024 * 1024}, &sink, &response, &abort)
                                    : Device().ExecuteDataOut(kDataOut, {}, &source, &response, &abort);
    EXPECT_EQ(result, 0xE203u);
    EXPECT_EQ(response, harness_->MidTransferAbortResponse());
    if (reading) {
      // Fewer than 3145728 bytes in the sink shows that the abort cut the read short and did not
      // just relabel a finished one.
      EXPECT_LT(sink.data.size(), 3u * 1024 * 1024);
    }
    // Runs on the same connection, without reconnecting, so whatever the aborted data phase left
    // behind would surface here.
    ExpectCleanEcho();
  }
}

TEST_P(DeviceContractTest, VendorEventsWithUpToThreeParametersReachTheObservers) {
  const std::vector<std::vector<std::uint32_t>> cases = {{}, {1}, {1, 2}, {1, 2, 3}};
  for (const auto& params : cases) harness_->SendEvent(kEvent, params);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Events arrive apart from the calls that sent them, so the test polls for up to five seconds
  // and stops as soon as enough are there.
  while (harness_->observer.Events().size() < cases.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto events = harness_->observer.Events();
  // Fatal on a mismatch, because the loop below indexes events by the positions in cases. It also
  // relies on events arriving in the order they were sent.
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i].first, kEvent) << i;
    EXPECT_EQ(events[i].second, cases[i]) << i;
  }
}

TEST_P(DeviceContractTest, AConsoleVanishingMidTransferFailsItAndLaterCallsSendNothing) {
  constexpr std::uint32_t kSize = 3 * 1024 * 1024;
  bool first = true;
  // Cut after a third of the data, and after all of it but before the response.
  for (std::uint64_t cut : {std::uint64_t{1024 * 1024}, std::uint64_t{kSize}}) {
    for (bool reading : {true, false}) {
      SCOPED_TRACE(std::string(reading ? "mid-read" : "mid-write") + " cut after " + std::to_string(cut));
      if (!first) {
        // The old harness must be gone before the new one is made. A plain assignment would build
        // the new one first, and the old network harness would then terminate the manager the new
        // one had just initialized.
        harness_.reset();
        harness_ = GetParam().make();
        ASSERT_TRUE(Device().IsConnected());
      }
      first = false;
      // Set before the transfer starts, since the handlers read the cut point during the
      // operation; the new harness made for each run starts again at 0.
      harness_->VanishAfter(cut);
      MemorySink sink;
      MemorySource source(Pattern(kSize));
      std::uint32_t response = 0;
      const XpResult result = reading ? Device().ExecuteDataIn(kDataIn, {kSize}, &sink, &response, nullptr)
                                      : Device().ExecuteDataOut(kDataOut, {}, &source, &response, nullptr);
      // Just not success: the exact failure codes are left open here, unlike the fixed 0xE30D
      // required once the device is disconnected.
      EXPECT_NE(result, XP_S_OK);
      EXPECT_NE(response, 0x2001u);
      // With the cut at the full size all the data may have arrived before the console left, so
      // only the earlier cut must leave the sink short.
      if (reading && cut < kSize) {
        EXPECT_LT(sink.data.size(), kSize);
      }
      harness_->Disconnect();
      EXPECT_FALSE(Device().IsConnected());
      EXPECT_EQ(Device().Execute(kEcho, {}, &response, nullptr), 0xE30Du);
      MemorySource small(Pattern(10));
      EXPECT_EQ(Device().ExecuteDataOut(kDataOut, {}, &small, &response, nullptr), 0xE30Du);
      EXPECT_EQ(Device().ExecuteDataIn(kDataIn, {10}, &sink, &response, nullptr), 0xE30Du);
    }
  }
}

// Runs each test above once per link and ends its name with Network or Usb. GoogleTest needs these
// names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(BothLinks, DeviceContractTest, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

}  // namespace
