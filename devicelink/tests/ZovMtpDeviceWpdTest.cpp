#include "ZovMtpDeviceWpd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "UsbTestUtil.h"

namespace {

constexpr std::uint16_t kDataIn = 0x9101;
constexpr std::uint16_t kDataOut = 0x9102;
constexpr std::uint16_t kEcho = 0x9103;
constexpr std::uint16_t kSilent = 0x9104;

class UsbConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_.SetHandler(kDataIn, [](qlnsim::UsbConsole& c, const qlnsim::UsbConsole::Operation& op) {
      const std::uint64_t size = op.params.size() > 0 ? op.params[0] : 0;
      if (c.SendPattern(op, size, op.params.size() > 1 && op.params[1] == 1)) c.Respond(op, 0x2001, {op.params[0]});
    });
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
    console_.SetHandler(kSilent, [](qlnsim::UsbConsole&, const qlnsim::UsbConsole::Operation&) {});
    engine_ = XpSharedPtr<MtpUsbDeviceImpl>(new MtpUsbDeviceImpl(u"/sys/bus/usb/devices/1-1", endpoints_));
    ASSERT_EQ(engine_->Initialize(), XP_S_OK);
    observers_.Add(&observer_);
    device_ = std::make_unique<ZovMtpDeviceWpd>(u"/sys/bus/usb/devices/1-1", engine_, nullptr, &observers_);
  }
  void TearDown() override { device_.reset(); }

  void ExpectCleanEcho() {
    std::uint32_t response = 0;
    EXPECT_EQ(device_->Execute(kEcho, {7, 8, 9}, &response, nullptr), XP_S_OK);
    EXPECT_EQ(response, 0x2001u);
    std::vector<std::uint32_t> params;
    device_->GetResponseParams(&params);
    EXPECT_EQ(params, (std::vector<std::uint32_t>{7, 8, 9}));
  }
  std::vector<std::uint8_t> Received() {
    std::lock_guard<std::mutex> hold(receivedLock_);
    return received_;
  }

  // Declared before the console, whose thread writes them until it is joined.
  std::mutex receivedLock_;
  std::vector<std::uint8_t> received_;
  qlnsim::UsbConsole console_;
  std::shared_ptr<SimEndpoints> endpoints_ = std::make_shared<SimEndpoints>(&console_);
  XpSharedPtr<MtpUsbDeviceImpl> engine_;
  ZovMtpEventObserverList observers_;
  RecordingObserver observer_;
  std::unique_ptr<ZovMtpDeviceWpd> device_;
};

const std::uint32_t kSizes[] = {0, 1, 500, 511, 512, 513, 0x40000 - 12, 0x40000 - 1, 0x40000, 0x40001, 3 * 1024 * 1024 + 5};

TEST_F(UsbConsoleTest, OpeningReadsTheDeviceInfoInsideASession) {
  EXPECT_EQ(console_.SessionId(), 1u);
  EXPECT_EQ(engine_->GetDeviceInfoDataset().vendorExtensionDescription, XpString(u"microsoft.com: 1.0; qlnsim.example: 1.0"));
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
    EXPECT_EQ(sink.finished, size ? 1 : 0) << size;
    std::vector<std::uint32_t> params;
    device_->GetResponseParams(&params);
    EXPECT_EQ(params, std::vector<std::uint32_t>{size}) << size;
  }
}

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
  EXPECT_EQ(console_.MissingZeroLengthPackets(), 0);
}

TEST_F(UsbConsoleTest, AnEmptySourceStillSendsTheOperationAndReturnsItsResponse) {
  MemorySource source({});
  std::uint32_t response = 0;
  EXPECT_EQ(device_->ExecuteDataOut(kDataOut, {}, &source, &response, nullptr), XP_S_OK);
  EXPECT_EQ(response, 0x2001u);
  EXPECT_EQ(console_.Operations().back().code, kDataOut);
}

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

TEST_F(UsbConsoleTest, AnAbortMidReadCancelsTheTransactionAndTheNextOneIsClean) {
  MemorySink sink;
  AbortAfter abort(4);
  std::uint32_t response = 0;
  EXPECT_EQ(device_->ExecuteDataIn(kDataIn, {3 * 1024 * 1024}, &sink, &response, &abort), 0xE203u);
  EXPECT_EQ(response, 0xA020u);
  EXPECT_EQ(console_.CancelledTransactions().size(), 1u);
  ExpectCleanEcho();
}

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
  MemorySource source(Pattern(1000), 0x50000);
  std::uint32_t response = 0;
  EXPECT_EQ(device_->ExecuteDataOut(kDataOut, {}, &source, &response, nullptr), 0x8104u);
  EXPECT_EQ(console_.CancelledTransactions().size(), 1u);
  ExpectCleanEcho();
}

TEST_F(UsbConsoleTest, AFailingSinkReturnsItsCodeAndTheNextTransactionIsClean) {
  MemorySink sink;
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
  EXPECT_EQ(device_->ExecuteDataIn(kDataIn, {3 * 1024 * 1024}, &sink, &response, &abort), 0xE203u);
  EXPECT_EQ(console_.Resets(), 1);
  EXPECT_EQ(observer_.resets.load(), 1);
  ExpectCleanEcho();
}

TEST_F(UsbConsoleTest, VendorEventsWithUpToThreeParametersReachTheObservers) {
  const std::vector<std::vector<std::uint32_t>> cases = {{}, {1}, {1, 2}, {1, 2, 3}};
  console_.SendEvent(0x4002, {5});  // a standard event is not passed on
  for (const auto& params : cases) console_.SendEvent(0xC105, params);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
  EXPECT_EQ(device_->Execute(kEcho, {}, &response, nullptr), 0xE30Du);
}

TEST_F(UsbConsoleTest, MarkDisconnectedEndsARunningTransferAndStopsTheReader) {
  std::uint32_t response = 0;
  XpResult result = 0;
  std::thread task([&] { result = device_->Execute(kSilent, {}, &response, nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (console_.Operations().back().code != kSilent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  device_->MarkDisconnected();
  task.join();
  EXPECT_EQ(result, 0xE304u);
  EXPECT_EQ(response, 0x2000u);
}

TEST_F(UsbConsoleTest, AnAbortedCallbackStopsEveryShapeBeforeAnyTraffic) {
  const std::size_t before = console_.Operations().size();
  AbortAfter abort(1);
  std::uint32_t response = 0;
  EXPECT_EQ(device_->Execute(kEcho, {}, &response, &abort), 0xE203u);
  EXPECT_EQ(response, 0xA020u);
  EXPECT_EQ(console_.Operations().size(), before);
}

}  // namespace
