/*
 * Checks how the capability sets are filled and asked: plain features, extended features, pairs
 * and triples. A firmware version or a capability document fills them, and both replace entries
 * added by hand before. The last test runs a writer thread against a reader, so that a rewrite
 * caught halfway would show up as a miss.
 */
#include "ZofCapabilityInformation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(ZofCapabilityInformationTest, FirmwareVersionsChooseTheSets) {
  struct Case {
    // The versions stand on both sides of the two thresholds: 179 gives nothing, 180 to 199 give 4
    // and extended 9, and from 200 on 5 and 6 join them.
    std::uint32_t version;
    bool four, five, six, nine;
  } cases[] = {{0, false, false, false, false}, {179, false, false, false, false}, {180, true, false, false, true},
               {199, true, false, false, true}, {200, true, true, true, true},     {350, true, true, true, true}};
  ZofCapabilityInformation caps;
  for (const Case& c : cases) {
    caps.AddTriple(1, 2, 3);
    EXPECT_EQ(caps.SetFromFirmwareVersion(c.version), XP_S_OK);
    EXPECT_EQ(caps.HasFeature(4), c.four) << c.version;
    EXPECT_EQ(caps.HasFeature(5), c.five) << c.version;
    EXPECT_EQ(caps.HasFeature(6), c.six) << c.version;
    EXPECT_EQ(caps.HasExtendedFeature(9), c.nine) << c.version;
    EXPECT_FALSE(caps.HasFeature(9)) << c.version;
    EXPECT_FALSE(caps.HasTripleWithFirst(1)) << "every set is emptied first";
  }
}

TEST(ZofCapabilityInformationTest, TriplesAndPairsAnswerExactlyAndByTheirFirstNumber) {
  ZofCapabilityInformation caps;
  caps.AddTriple(7, 1, 2);
  caps.AddPair(3, 4);
  EXPECT_TRUE(caps.HasTriple(7, 1, 2));
  EXPECT_FALSE(caps.HasTriple(7, 1, 3));
  EXPECT_TRUE(caps.HasTripleWithFirst(7));
  EXPECT_FALSE(caps.HasTripleWithFirst(6));
  EXPECT_TRUE(caps.HasPair(3, 4));
  EXPECT_FALSE(caps.HasPair(3, 5));
  EXPECT_TRUE(caps.HasPairWithFirst(3));
  EXPECT_FALSE(caps.HasPairWithFirst(4));
  caps.SetFromCapabilityDocument();
  EXPECT_TRUE(caps.HasFeature(4) && caps.HasFeature(5) && caps.HasFeature(6) && caps.HasExtendedFeature(9));
  EXPECT_FALSE(caps.HasPairWithFirst(3));
  ZofFullCapabilityInformation full;
  EXPECT_TRUE(full.HasFeature(12345) && full.HasPair(1, 2) && full.HasTriple(1, 2, 3) && full.HasExtendedFeature(0));
}

TEST(ZofCapabilityInformationTest, ReadersMeetConsistentSetsWhileTheyAreRewritten) {
  // Every set the writer makes holds feature 4 and extended feature 9; a rewrite empties the sets
  // first, so a reader that met the sets half made would miss one of them.
  ZofCapabilityInformation caps;
  // Filled before the writer starts; otherwise the first reads could meet empty sets and count as
  // misses.
  caps.SetFromFirmwareVersion(180);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // The last round is i = 1999, and 1999 % 3 is 1, so version 200 is written last. That is why
      // features 5 and 6 are expected after the join.
      if (i % 3 == 0) caps.SetFromCapabilityDocument();
      else caps.SetFromFirmwareVersion(i % 3 == 1 ? 200 : 180);
    }
    done = true;
  });
  int reads = 0;
  int misses = 0;
  do {
    ++reads;
    if (!caps.HasFeature(4) || !caps.HasExtendedFeature(9)) ++misses;
  } while (!done);
  writer.join();
  EXPECT_EQ(0, misses) << "of " << reads << " reads";
  EXPECT_TRUE(caps.HasFeature(4) && caps.HasFeature(5) && caps.HasFeature(6) && caps.HasExtendedFeature(9));
}

}  // namespace
