#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeConsole.h"
#include "ZovTaskProcessor.h"

namespace {

using namespace std::chrono_literals;

// The console's transfer events become their tasks, bound to the console and the host; a wrong
// parameter count is dropped unanswered.
TEST(ZovTransferDispatchTest, TransferEventsBecomeTasksThatAnswerTheConsole) {
  FakeConsole* console = new FakeConsole();
  FakeSlot slot;
  slot.device = XpSharedPtr<IZovMtpDevice>(console);
  FakeHost host;
  ZovTaskProcessor processor(&slot, &host, 1);
  ASSERT_EQ(processor.Start(), 0u);
  processor.OnMtpEvent(0xC119, {0x11, 260});  // storage size of no root
  processor.OnMtpEvent(0xC119, {0x12});       // dropped
  processor.OnMtpEvent(0xC110, {0x13, 5});    // dropped
  processor.OnMtpEvent(0xC10B, {0x14, 1});    // dropped
  processor.OnMtpEvent(0xC117, {0x15});       // operate object: the request is not readable
  for (int i = 0; i < 500 && console->Reports().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  processor.WaitUntilIdle();
  processor.Stop();
  const auto reports = console->Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::vector<std::uint32_t>{0x11, 0xA003}));
  EXPECT_EQ(reports[1][0], 0x15u);
  EXPECT_EQ(reports[1][1], 0xA004u);
}

}  // namespace
