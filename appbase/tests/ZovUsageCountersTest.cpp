/*
 * Tests the usage counters by comparing what the functions return with what is really stored, read
 * back through the sqlite3 tool. Increments, direct sets, transfer statistics and the reset all
 * act on the same stored rows, so the order of calls within a test decides the expected numbers.
 * The tests count on starting from a store without counters.
 */
#include "ZovUsageCounters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "AppBaseTestEnv.h"

namespace {

class UsageCountersTest : public ::testing::Test {
 protected:
  // The stored value of a counter as the sqlite3 tool reads it: "<type> <value>", "" when absent.
  std::string Stored(std::int32_t id) const { return env_.ReadUserValue("ConsoleInfo", "info_" + std::to_string(id)); }
  AppBaseTestEnv env_;
};

TEST_F(UsageCountersTest, AMissingCounterReadsZeroAndItsFirstIncrementWritesOne) {
  // Starts at -1 so that the zero below must come from the call.
  std::int64_t value = -1;
  EXPECT_EQ(ZovGetUsageCounter(28, &value), XP_S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(ZovIncrementUsageCounter(28), XP_S_OK);
  EXPECT_EQ(Stored(28), "4 1");
  EXPECT_EQ(ZovIncrementUsageCounter(28), XP_S_OK);
  EXPECT_EQ(Stored(28), "4 2");
  EXPECT_EQ(ZovSetUsageCounter(37, 0x123456789), XP_S_OK);
  // The type in front follows the way of writing, not the size: increments store 4, while a set
  // stores 11, as the transfer statistics do even for 500.
  EXPECT_EQ(Stored(37), "11 4886718345");
  EXPECT_EQ(ZovGetUsageCounterRatio(37, &value, 28), XP_S_OK);
  // Whole-number division: 4886718345 / 2 gives 2443359172. Counter 29 was never written and reads
  // zero, so as a divisor it is refused.
  EXPECT_EQ(value, 0x123456789 / 2);
  EXPECT_EQ(ZovGetUsageCounterRatio(37, &value, 29), XP_E_INVALIDARG);
}

TEST_F(UsageCountersTest, ThreadsIncrementingOneCounterReachTheExactTotal) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      // An increment that read and wrote in separate steps would lose updates here; the exact
      // total is 4 * 25 = 100.
      for (int i = 0; i < kIncrements; ++i) ZovIncrementUsageCounter(34);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(Stored(34), "4 " + std::to_string(kThreads * kIncrements));
}

TEST_F(UsageCountersTest, TransferStatisticsKeepMinimaMaximaSumsAndCounts) {
  ZovUsageReportSlot usb;
  ZovRecordUsageConnection(usb, 0, XpString(u"console-1"));
  ASSERT_EQ(ZovRecordTransferStatistics(usb, 24, 500, 40, false), XP_S_OK);
  EXPECT_EQ(Stored(1008), "11 500");  // the first transfer is minimum and maximum
  EXPECT_EQ(Stored(1007), "11 500");
  // The second transfer leaves the minimum 1008 at 500, lifts the maximum 1007 to 1073741823 and
  // brings the sum 10001 to 500 + 1073741823 = 1073742323. Its size is one below 0x40000000, and
  // 1025 stays absent; the network transfer of exactly 0x40000000 does write 1026.
  ASSERT_EQ(ZovRecordTransferStatistics(usb, 25, 0x3FFFFFFF, 10, true), XP_S_OK);
  struct Case {
    std::int32_t id;
    const char* value;
  } usbCases[] = {{24, "4 1"},
                  {25, "4 1"},
                  {1008, "11 500"},
                  {1007, "11 1073741823"},
                  {10001, "11 1073742323"},
                  {10005, "11 2"},
                  {47, "11 1"},
                  {1025, ""},
                  {1013, ""},
                  {10013, ""}};
  for (const Case& c : usbCases) EXPECT_EQ(Stored(c.id), c.value) << "info_" << c.id;

  ZovUsageReportSlot network;
  ZovRecordUsageConnection(network, 1, XpString(u"console-2"));
  ASSERT_EQ(ZovRecordTransferStatistics(network, 20, 0x40000000, 70, false), XP_S_OK);
  Case networkCases[] = {
      {20, "4 1"},      {1019, "11 1073741824"}, {1020, "11 1073741824"}, {1022, "11 70"},          {1023, "11 70"},
      {10010, "11 70"}, {10012, "11 1"},         {1026, "4 1"},           {10013, "11 1073741824"}, {10014, "11 70"},
      {50, ""}};
  for (const Case& c : networkCases) EXPECT_EQ(Stored(c.id), c.value) << "info_" << c.id;

  // Kind 23 is counted elsewhere: nothing is written, not even its own counter.
  const std::string before = env_.Sqlite("SELECT count(*) FROM key_values;");
  EXPECT_EQ(ZovRecordTransferStatistics(network, 23, 1, 1, false), XP_E_NOTIMPL);
  EXPECT_EQ(env_.Sqlite("SELECT count(*) FROM key_values;"), before);
  // Two consoles were recorded, but console-2 came with connection kind 1 and is not counted.
  EXPECT_EQ(ZovCountUsbConsoles(), 1);
}

TEST_F(UsageCountersTest, ResetDeletesTheReportedCountersAndKeepsTheStatistics) {
  ZovUsageReportSlot usb;
  // Writes the statistics rows that must survive the reset; the last loop would fail if they had
  // never existed.
  ZovRecordTransferStatistics(usb, 21, 10, 1, true);
  for (std::int32_t id : {27, 28, 29, 1005, 10018, 45}) ZovIncrementUsageCounter(id);
  ZovSetUsageCounter(38, 1234);
  ZovSetUsageCounter(37, 99);
  ASSERT_EQ(ZovSetUsageInstallationId(XpString(u"install-id")), XP_S_OK);
  // The refused empty id must leave the stored one in place, which the final check confirms.
  EXPECT_EQ(ZovSetUsageInstallationId(XpString()), XP_E_INVALIDARG);
  EXPECT_EQ(ZovResetUsageCounters(), XP_S_OK);
  // Neighbouring ids do not share a fate: 28 and 37 go, 27 and 38 stay.
  for (std::int32_t id : {21, 28, 29, 37, 1005, 10018, 45}) EXPECT_EQ(Stored(id), "") << "info_" << id;
  for (std::int32_t id : {27, 38, 1016, 1017, 10007, 10011, 49, 10015}) EXPECT_NE(Stored(id), "") << "info_" << id;
  EXPECT_EQ(ZovGetUsageInstallationId().ToUtf8(), "install-id");
}

TEST_F(UsageCountersTest, TheReportTimeIsTheCurrentTime) {
  // The 60 seconds added to the limit allow for time passing between this reading and the store.
  const std::int64_t before = time(nullptr);
  ASSERT_EQ(ZovStoreUsageReportTime(), XP_S_OK);
  std::int64_t stored = 0;
  ZovGetUsageCounter(9, &stored);
  // The stored stamp is shifted by the zone's offset; in any zone it lies within a day.
  EXPECT_LT(std::llabs(stored - before), 86400 + 60);
}

}  // namespace
