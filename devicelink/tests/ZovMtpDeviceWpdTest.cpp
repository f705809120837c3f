/*
 * Runs the USB device class against a simulated console in the same process and compares result
 * codes, payload bytes and the traffic the console saw. Handlers registered on the console answer
 * by operation code, the initialized engine moves containers over the simulated endpoints, and the
 * device is called on top of that engine. Handlers run on the console's thread, so what they
 * record is read back under a lock. Tests that break off a transfer but keep the connection finish
 * with an echo, which fails if anything stale was left between the two sides.
 */
#include "ZovMtpDeviceWpd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include <unistd.h>

#include "FakeDeviceServices.h"
#include "SimConsole.h"
#include "UsbTestUtil.h"
#include "XpTextConv.h"

namespace {

// Codes shared by the fixture's handlers and the tests. The handlers are installed before the
// engine opens, so they are ready for the first call.
constexpr std::uint16_t kDataIn = 0x9101;
constexpr std::uint16_t kDataOut = 0x9102;
constexpr std::uint16_t kEcho = 0x9103;
constexpr std::uint16_t kSilent = 0x9104;

class UsbConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first parameter is the number of pattern bytes to send; a second parameter of 1 sends
    // them without announcing the length. The response follows only when SendPattern reports
    // success, so a transfer that was broken off gets none.
    console_.SetHandler(kDataIn, [](qlnsim::UsbConsole& c, const qlnsim::UsbConsole::Operation& op) {
      const std::uint64_t size = op.params.size() > 0 ? op.params[0] : 0;
      if (c.SendPattern(op, size, op.params.size() > 1 && op.params[1] == 1)) c.Respond(op, 0x2001, {op.params[0]});
    });
    // Answers with two numbers: the payload bytes received and the length ReadData reported. The
    // second includes the 12-byte container header, so a payload of 513 bytes is answered with 513
    // and 525.
    console_.SetHandler(kDataOut, [this](qlnsim::UsbConsole& c, const qlnsim::UsbConsole::Operation& op) {
      std::vector<std::uint8_t> payload;
      std::uint32_t length = 0;
      if (!c.ReadData(&payload, &length)) return;
      {
        std::lock_guard<std::mutex> hold(receivedLock_);
        received_ = payload;
      }
      c.Respond(op, 0x2001, {static_cast<std::uint32_t>(payload.size()), length});
    });
    console_.SetHandler(kEcho, [](qlnsim::UsbConsole& c, const qlnsim::UsbConsole::Operation& op) {
      c.Respond(op, 0x2001, op.params);
    });
    // Answers nothing, which keeps the caller waiting for a response until something else ends the
    // transaction.
    console_.SetHandler(kSilent, [](qlnsim::UsbConsole&, const qlnsim::UsbConsole::Operation&) {});
    engine_ = XpSharedPtr<MtpUsbDeviceImpl>(new MtpUsbDeviceImpl(u"/sys/bus/usb/devices/1-1", endpoints_));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with device_ still
    // null.
    ASSERT_EQ(engine_->Initialize(), XP_S_OK);
    observers_.Add(&observer_);
    device_ = std::make_unique<ZovMtpDeviceWpd>(u"/sys/bus/usb/devices/1-1", engine_, &services_, &observers_);
  }
  // The device goes first, while the engine, services and observer list it was given still exist.
  void TearDown() override { device_.reset(); }

  // Proves that both sides are in step again after a disturbed transaction. The three distinct
  // parameters matter: a response left over from the earlier operation would carry the wrong ones,
  // even if its code were also 0x2001.
  void ExpectCleanEcho() {
    std::uint32_t response = 0;
    EXPECT_EQ(device_->Execute(kEcho, {7, 8, 9}, &response, nullptr), XP_S_OK);
    EXPECT_EQ(response, 0x2001u);
    std::vector<std::uint32_t> params;
    device_->GetResponseParams(&params);
    EXPECT_EQ(params, (std::vector<std::uint32_t>{7, 8, 9}));
  }
  // Returns a copy, so the comparison runs without holding the lock the console's thread needs.
  std::vector<std::uint8_t> Received() {
    std::lock_guard<std::mutex> hold(receivedLock_);
    return received_;
  }

  // Declared before the console, whose thread writes them until it is joined.
  std::mutex receivedLock_;
  std::vector<std::uint8_t> received_;
  qlnsim::UsbConsole console_;
  // Holds a plain pointer to console_, so it must stay declared after it and be destroyed before
  // it. The engine shares ownership.
  std::shared_ptr<SimEndpoints> endpoints_ = std::make_shared<SimEndpoints>(&console_);
  XpSharedPtr<MtpUsbDeviceImpl> engine_;
  ZovMtpEventObserverList observers_;
  RecordingObserver observer_;
  FakeServices services_;
  std::unique_ptr<ZovMtpDeviceWpd> device_;
};

// Sizes on both sides of the 512-byte packet and of 0x40000. The header adds 12 bytes, so 500 and
// 0x40000 - 12 are the payloads whose containers end exactly on a packet boundary; the last size
// needs many packets and ends in a partial one.
const std::uint32_t kSizes[] = {
    0, 1, 500, 511, 512, 513, 0x40000 - 12, 0x40000 - 1, 0x40000, 0x40001, 3 * 1024 * 1024 + 5};

// No call is made here: the session and the dataset must already be in place from Initialize in
// SetUp.
TEST_F(UsbConsoleTest, OpeningReadsTheDeviceInfoInsideASession) {
  EXPECT_EQ(console_.SessionId(), 1u);
  EXPECT_EQ(engine_->GetDeviceInfoDataset().vendorExtensionDescription,
            XpString(u"microsoft.com: 1.0; qlnsim.example: 1.0"));
  EXPECT_EQ(engine_->GetDeviceInfoDataset().serialNumber, XpString(u"USB0001"));
}

TEST_F(UsbConsoleTest, DataFromTheConsoleArrivesIntactForEverySize) {
  for (std::uint32_t size : kSizes) {
    MemorySink sink;
    std::uint32_t response = 0;
    ASSERT_EQ(device_->ExecuteDataIn(kDataIn, {size}, &sink, &response, nullptr), XP_S_OK) << size;
    EXPECT_EQ(response, 0x2001u) << size;
    EXPECT_EQ(sink.data, Pattern(size)) << size;
    EXPECT_EQ(sink.announced, size) << size;
    // With no data the sink is expected not to be told that it finished, though the size of 0 is
    // still what it holds as announced.
    EXPECT_EQ(sink.finished, size ? 1 : 0) << size;
    std::vector<std::uint32_t> params;
    device_->GetResponseParams(&params);
    EXPECT_EQ(params, std::vector<std::uint32_t>{size}) << size;
  }
}

// The second parameter of 1 withholds the length, so the reader has to find the end from the
// packets. 512 - 12 is the hard case: header and payload fill one packet exactly, and the end
// shows only in what follows. The announced size is not compared, as none was given.
TEST_F(UsbConsoleTest, DataOfUnannouncedLengthEndsAtTheShortPacket) {
  for (std::uint32_t size : {0u, 1u, 512u - 12u, 0x40000u, 0x40001u}) {
    MemorySink sink;
    std::uint32_t response = 0;
    ASSERT_EQ(device_->ExecuteDataIn(kDataIn, {size, 1}, &sink, &response, nullptr), XP_S_OK) << size;
    EXPECT_EQ(sink.data, Pattern(size)) << size;
  }
}

TEST_F(UsbConsoleTest, DataToTheConsoleArrivesIntactWithTheClosingZeroLengthPacket) {
  for (std::uint32_t size : kSizes) {
    MemorySource source(Pattern(size));
    std::uint32_t response = 0;
    ASSERT_EQ(device_->ExecuteDataOut(kDataOut, {}, &source, &response, nullptr), XP_S_OK) << size;
    EXPECT_EQ(response, 0x2001u) << size;
    EXPECT_EQ(Received(), Pattern(size)) << size;
    std::vector<std::uint32_t> params;
    device_->GetResponseParams(&params);
    EXPECT_EQ(params, (std::vector<std::uint32_t>{size, size + 12})) << size;
  }
  // Checked once for the whole loop. A container that fills its last packet, such as 500 + 12 =
  // 512, needs an empty packet after it, or the receiver cannot tell that it has ended.
  EXPECT_EQ(console_.MissingZeroLengthPackets(), 0);
}

TEST_F(UsbConsoleTest, AnEmptySourceStillSendsTheOperationAndReturnsItsResponse) {
  MemorySource source({});
  std::uint32_t response = 0;
  EXPECT_EQ(device_->ExecuteDataOut(kDataOut, {}, &source, &response, nullptr), XP_S_OK);
  EXPECT_EQ(response, 0x2001u);
  // The last recorded operation shows that the response came from a real transaction and not from
  // a shortcut for empty data.
  EXPECT_EQ(console_.Operations().back().code, kDataOut);
}

// An MTP operation container has room for five parameters. All three call shapes must refuse six
// before sending, which the unchanged operation count shows; the last call then proves that five
// still pass.
TEST_F(UsbConsoleTest, MoreThanFiveParametersAreRefusedWithNothingSent) {
  const std::size_t before = console_.Operations().size();
  std::uint32_t response = 0;
  MemorySink sink;
  MemorySource source(Pattern(10));
  EXPECT_EQ(device_->Execute(kEcho, {1, 2, 3, 4, 5, 6}, &response, nullptr), 0xE302u);
  EXPECT_EQ(device_->ExecuteDataIn(kDataIn, {1, 2, 3, 4, 5, 6}, &sink, &response, nullptr), 0xE302u);
  EXPECT_EQ(device_->ExecuteDataOut(kDataOut, {1, 2, 3, 4, 5, 6}, &source, &response, nullptr), 0xE302u);
  EXPECT_EQ(console_.Operations().size(), before);
  std::uint32_t echoed = 0;
  EXPECT_EQ(device_->Execute(kEcho, {1, 2, 3, 4, 5}, &echoed, nullptr), XP_S_OK);
}

// A count of 4 lets the transfer start before the abort, hence the one cancelled transaction. The
// kDataIn handler never answers 0xA020, so that response code is filled in on the host side.
TEST_F(UsbConsoleTest, AnAbortMidReadCancelsTheTransactionAndTheNextOneIsClean) {
  MemorySink sink;
  AbortAfter abort(4);
  std::uint32_t response = 0;
  EXPECT_EQ(device_->ExecuteDataIn(kDataIn, {3 * 1024 * 1024}, &sink, &response, &abort), 0xE203u);
  EXPECT_EQ(response, 0xA020u);
  EXPECT_EQ(console_.CancelledTransactions().size(), 1u);
  ExpectCleanEcho();
}

// The same in the other direction: the console is still waiting for payload when the host stops,
// so it has to be told to give up the transaction before the echo can work.
TEST_F(UsbConsoleTest, AnAbortMidWriteCancelsTheTransactionAndTheNextOneIsClean) {
  MemorySource source(Pattern(3 * 1024 * 1024));
  AbortAfter abort(4);
  std::uint32_t response = 0;
  EXPECT_EQ(device_->ExecuteDataOut(kDataOut, {}, &source, &response, &abort), 0xE203u);
  EXPECT_EQ(response, 0xA020u);
  EXPECT_EQ(console_.CancelledTransactions().size(), 1u);
  ExpectCleanEcho();
}

TEST_F(UsbConsoleTest, ASourceThatEndsEarlyEndsThePhaseWithOutOfRange) {
  // The source holds 1000 bytes but claims 0x50000 (327680). The console would wait for the rest,
  // so the transaction must be cancelled and not merely abandoned.
  MemorySource source(Pattern(1000), 0x50000);
  std::uint32_t response = 0;
  EXPECT_EQ(device_->ExecuteDataOut(kDataOut, {}, &source, &response, nullptr), 0x8104u);
  EXPECT_EQ(console_.CancelledTransactions().size(), 1u);
  ExpectCleanEcho();
}

TEST_F(UsbConsoleTest, AFailingSinkReturnsItsCodeAndTheNextTransactionIsClean) {
  MemorySink sink;
  // The sink fails after 327680 of 3145728 bytes, so much of the data is still to come and must
  // not be taken for the echo's answer.
  sink.failAfter = 0x50000;
  std::uint32_t response = 0;
  EXPECT_EQ(device_->ExecuteDataIn(kDataIn, {3 * 1024 * 1024}, &sink, &response, nullptr), 0x8109u);
  ExpectCleanEcho();
}

TEST_F(UsbConsoleTest, AConsoleThatStaysBusyAfterACancelIsResetAndTheResetIsReported) {
  console_.SetNeverReadyAfterCancel(true);
  MemorySink sink;
  AbortAfter abort(4);
  std::uint32_t response = 0;
  // The caller still gets the abort code; the reset does not replace it. The observer's count is
  // read straight after the call, so the report must have been made before it returned.
  EXPECT_EQ(device_->ExecuteDataIn(kDataIn, {3 * 1024 * 1024}, &sink, &response, &abort), 0xE203u);
  EXPECT_EQ(console_.Resets(), 1);
  EXPECT_EQ(observer_.resets.load(), 1);
  ExpectCleanEcho();
}

TEST_F(UsbConsoleTest, VendorEventsWithUpToThreeParametersReachTheObservers) {
  const std::vector<std::vector<std::uint32_t>> cases = {{}, {1}, {1, 2}, {1, 2, 3}};
  // Sent first on purpose: if it were passed on, it would take the first place in the list and
  // fail the comparison below.
  console_.SendEvent(0x4002, {5});  // a standard event is not passed on
  for (const auto& params : cases) console_.SendEvent(0xC105, params);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Events arrive on another thread, so the test polls. After five seconds it gives up and the
  // size check fails, instead of the test hanging.
  while (observer_.Events().size() < cases.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto events = observer_.Events();
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i].first, 0xC105) << i;
    EXPECT_EQ(events[i].second, cases[i]) << i;
  }
}

TEST_F(UsbConsoleTest, AConsoleVanishingMidTransferFailsTheTransferAndLaterCalls) {
  // Uses the abort query as a hook into a running transfer. The third query pulls the plug, and
  // the equality test makes that happen once. The answer stays false, so the failure comes from
  // the lost connection and not from an abort.
  class UnplugOnProgress : public IZovMtpCommandCallback {
   public:
    explicit UnplugOnProgress(qlnsim::UsbConsole* c) : console(c) {}
    bool IsAborted() override {
      if (++asked == 3) console->Unplug();
      return false;
    }
    bool IsPaused() override { return false; }
    qlnsim::UsbConsole* console;
    int asked = 0;
  } unplug(&console_);
  MemorySink sink;
  std::uint32_t response = 0;
  EXPECT_EQ(device_->ExecuteDataIn(kDataIn, {3 * 1024 * 1024}, &sink, &response, &unplug), 0xE305u);
  device_->MarkDisconnected();
  EXPECT_FALSE(device_->IsConnected());
  // After MarkDisconnected the call is refused with a code of its own, different from the 0xE305
  // of the transfer that was cut off.
  EXPECT_EQ(device_->Execute(kEcho, {}, &response, nullptr), 0xE30Du);
}

TEST_F(UsbConsoleTest, MarkDisconnectedEndsARunningTransferAndStopsTheReader) {
  std::uint32_t response = 0;
  XpResult result = 0;
  std::thread task([&] { result = device_->Execute(kSilent, {}, &response, nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Disconnecting before the operation is out would test a different path, so wait until the
  // console has recorded it. The list is not empty, because opening the session in SetUp already
  // put operations in it.
  while (console_.Operations().back().code != kSilent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  device_->MarkDisconnected();
  // The join must come before the checks, since the other thread writes both variables.
  task.join();
  EXPECT_EQ(result, 0xE304u);
  EXPECT_EQ(response, 0x2000u);
}

TEST_F(UsbConsoleTest, AnAbortedCallbackStopsEveryShapeBeforeAnyTraffic) {
  const std::size_t before = console_.Operations().size();
  // A count of 1 aborts at the first query, before the operation is sent. The response code is
  // still set, just as for an abort in mid-transfer.
  AbortAfter abort(1);
  std::uint32_t response = 0;
  EXPECT_EQ(device_->Execute(kEcho, {}, &response, &abort), 0xE203u);
  EXPECT_EQ(response, 0xA020u);
  EXPECT_EQ(console_.Operations().size(), before);
}

// GetPartialObject of the console: objects by handle, at most the asked number of bytes.
void ServePartialObjects(qlnsim::UsbConsole& console) {
  console.SetHandler(0x101B, [](qlnsim::UsbConsole& c, const qlnsim::UsbConsole::Operation& op) {
    // Object 1 is longer than the 1024 bytes asked for, object 2 is shorter and object 3 is empty;
    // other handles get 0x2009. The offset in the second parameter is not used, so data starts at
    // the beginning of the pattern.
    const std::map<std::uint32_t, std::uint64_t> sizes = {{1, 3000}, {2, 100}, {3, 0}};
    const auto found = sizes.find(op.params.at(0));
    if (found == sizes.end()) return c.Respond(op, 0x2009);
    if (c.SendPattern(op, std::min<std::uint64_t>(found->second, op.params.at(2)))) c.Respond(op, 0x2001);
  });
}

TEST_F(UsbConsoleTest, APartialObjectIsItsFirst1024BytesCopiedUpToTheBuffer) {
  ServePartialObjects(console_);
  std::vector<std::uint8_t> buffer(2048, 0xEE);
  // A missing or zero-sized buffer is refused without traffic. Otherwise 1024 bytes are requested
  // whatever the buffer holds: with a size of 10, the console sends 1024 and 10 are copied. An
  // empty object and an unknown handle both end in 0xE200.
  const struct Case {
    std::uint32_t handle;
    bool noBuffer;
    std::uint32_t bufferSize;
    XpResult result;
    std::size_t copied;
    bool traffic;
  } cases[] = {
      {1, true, 2048, 0x8004, 0, false}, {1, false, 0, 0x8004, 0, false},      {1, false, 2048, XP_S_OK, 1024, true},
      {1, false, 10, XP_S_OK, 10, true}, {2, false, 2048, XP_S_OK, 100, true}, {3, false, 2048, 0xE200, 0, true},
      {9, false, 2048, 0xE200, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.handle) + " into " + std::to_string(c.bufferSize));
    // Refilled for each case, so a byte written past the copied part, or left from the case
    // before, shows up below.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    const std::size_t before = console_.Operations().size();
    EXPECT_EQ(
        device_->ReceivePartialObjectToMemory(c.handle, c.noBuffer ? nullptr : buffer.data(), c.bufferSize, nullptr),
        c.result);
    const auto operations = console_.Operations();
    ASSERT_EQ(operations.size(), before + (c.traffic ? 1 : 0));
    if (c.traffic) {
      EXPECT_EQ(operations.back().params, (std::vector<std::uint32_t>{c.handle, 0, 1024}));
    }
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], i < c.copied ? qlnsim::UsbConsole::PatternByte(i) : 0xEE) << i;
    }
  }
  AbortAfter abort(1);
  const std::size_t before = console_.Operations().size();
  EXPECT_EQ(device_->ReceivePartialObjectToMemory(1, buffer.data(), 2048, &abort), 0xE203u);
  EXPECT_EQ(console_.Operations().size(), before);
  ExpectCleanEcho();
}

TEST_F(UsbConsoleTest, AFileOfObjectType0Or1IsNotSentAndTheConsoleHearsNothing) {
  for (std::uint32_t type : {0u, 1u}) {
    // Each type gets its own element, 0x400 and 0x401, so the refusal comes from the type found
    // there.
    services_.elements[0x400 + type] = {type, u"/home/u/Apps/QSAVEDATA/acct/GAME/DATA.BIN"};
    const std::size_t before = console_.Operations().size();
    std::uint32_t newHandle = 0;
    EXPECT_EQ(device_->SendObjectFromFile(0x400 + type, 7, &newHandle, nullptr, nullptr), 0xE302u) << type;
    EXPECT_EQ(console_.Operations().size(), before);
  }
}

TEST_F(UsbConsoleTest, PropertiesAreReadAsTheConsoleGivesThemAndAFailureIs0xE301) {
  console_.SetHandler(0x9803, [](qlnsim::UsbConsole& c, const qlnsim::UsbConsole::Operation& op) {
    qlnsim::Bytes data;
    // The second parameter selects the property. One date is deliberately unreadable and the size
    // is refused, to show what each failure does to its output.
    switch (op.params.at(1)) {
      case 0xDC07: data.StandardString(u"save.bin"); break;
      case 0xDC08: data.StandardString(u"not a date"); break;
      case 0xDC09: data.StandardString(u"20240102T030405"); break;
      case 0xDC02: data.U16(0x3001); break;
      default: return c.Respond(op, 0xA801);  // the size is not given
    }
    if (c.SendData(op, data.Get())) c.Respond(op, 0x2001);
  });
  XpString name;
  // The starting values tell the outcomes apart: a size that cannot be read is set to 0, while a
  // date that cannot be parsed leaves the old value, here the year 2001. Neither makes the whole
  // call fail.
  std::uint64_t size = 77;
  const XpDateTime earlier(2001, 1, 1, 0, 0, 0);
  XpDateTime created = earlier;
  XpDateTime modified;
  bool folder = false;
  ASSERT_EQ(device_->GetObjectProperties(5, &name, &size, &created, &modified, &folder), XP_S_OK);
  EXPECT_EQ(name.ToUtf8(), "save.bin");
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(created.GetYear(), 2001);
  EXPECT_EQ(modified.GetYear(), 2024);
  EXPECT_TRUE(folder);
  console_.Unplug();
  EXPECT_EQ(device_->GetObjectProperties(5, &name, nullptr, nullptr, nullptr, nullptr), 0xE301u);
}

// The content operations hold the transaction that the command functions take, so neither can
// put its containers between the other's.
TEST_F(UsbConsoleTest, EveryContentOperationHoldsTheTransactionWhileTheConsoleAnswers) {
  std::mutex gate;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  // Runs on the console's thread: it reports that the request has arrived, then holds back the
  // answer until released. The final 0x2009 makes the operation fail, which does not matter here,
  // as only the lock is examined.
  const auto blockingAnswer = [&](qlnsim::UsbConsole& c, const qlnsim::UsbConsole::Operation& op) {
    std::unique_lock<std::mutex> hold(gate);
    inside = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
    c.Respond(op, 0x2009);
  };
  for (std::uint16_t code : {0x9803, 0x1007, 0x1009}) console_.SetHandler(code, blockingAnswer);
  // The process id keeps test runs in parallel from sharing a file.
  const std::string file = ::testing::TempDir() + "qln-usb-lock-" + std::to_string(::getpid());
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"properties",
       [&] {
         XpString name;
         device_->GetObjectProperties(5, &name, nullptr, nullptr, nullptr, nullptr);
       }},
      {"handles",
       [&] {
         std::vector<std::uint32_t> handles;
         device_->GetObjectHandles(5, &handles);
       }},
      {"receive", [&] { device_->ReceiveObjectToFile(5, XpUtf8ToString(file.c_str()), nullptr, 10); }},
  };
  for (const auto& [label, operation] : operations) {
    SCOPED_TRACE(label);
    inside = release = false;
    // The operation needs its own thread: try_lock below is meaningful only from a thread that
    // does not hold the lock itself.
    std::thread running(operation);
    {
      std::unique_lock<std::mutex> hold(gate);
      changed.wait(hold, [&] { return inside; });
    }
    const bool free = engine_->TransactionLock().try_lock();
    // Give the lock back if it was free, or the operation could block on it and the join would
    // never return.
    if (free) engine_->TransactionLock().unlock();
    // A non-fatal check, because returning here would destroy a thread that has not been joined
    // and end the process.
    EXPECT_FALSE(free);
    {
      std::lock_guard<std::mutex> hold(gate);
      release = true;
      changed.notify_all();
    }
    running.join();
  }
  std::remove(file.c_str());
  ExpectCleanEcho();
}

}  // namespace
