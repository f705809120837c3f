// The demuxer's context, pools and wide arithmetic.

#include "Mp4DemuxTestSupport.h"

using namespace mp4demux_test;

namespace {

// Owns one demuxer context and the counting allocator behind it, so a test can leave early through
// an ASSERT and still release everything. The destructor body destroys the context first and then
// expects no live allocations, which makes a block left unfreed fail the test that left it. The
// pool tests read the context's limits and used counters directly, and set a budget before they
// allocate.
class Context {
 public:
  Context() {
    Mp4DemuxCallbacks callbacks = MakeCallbacks(&allocator);
    EXPECT_EQ(Mp4DemuxCreateContext(&callbacks, &context), MP4DEMUX_OK);
  }
  ~Context() {
    Mp4DemuxDestroyContext(context);
    EXPECT_EQ(allocator.live, 0);
  }
  Allocator allocator;
  Mp4DemuxContext* context = nullptr;
};

}  // namespace

// The percent goes to pool 2, rounded down, and pool 1 gets the rest, so no byte of the budget is
// lost: 60 percent of 0x360000 (3538944) is 2123366.4, giving 2123366 and 1415578. The UINT64_MAX
// row would overflow if multiplied by 99 first, so its expected value takes 99 percent of the
// quotient by 100 and of the remainder 15 separately, and the latter adds 14.
TEST(Mp4DemuxPoolTest, BudgetSplitsBetweenThePoolsAsTheVideoParserExpects) {
  struct Case {
    uint32_t defaultPool;
    uint64_t budget;
    uint32_t percent;
    uint64_t minimum;
    uint32_t result;
    uint32_t enabled;
    uint64_t pool1;
    uint64_t pool2;
  } cases[] = {
      {1, 0x360000, 60, 0, MP4DEMUX_OK, 1, 1415578, 2123366},
      {1, 0x100000, 60, 0, MP4DEMUX_OK, 1, 419431, 629145},
      {1, 0, 60, 0, MP4DEMUX_OK, 0, 0, 131072},
      {0, 0, 60, 0, MP4DEMUX_OK, 0, 0, 0},
      {1, 1000, 0, 0, MP4DEMUX_OK, 1, 1000, 0},
      {1, 1000, 101, 0, MP4DEMUX_ERR_ARG, 0, 0, 0},
      {1, 1000, 100, 8, MP4DEMUX_ERR_ARG, 0, 0, 0},
      {1, UINT64_MAX, 99, 0, MP4DEMUX_OK, 1, UINT64_MAX - (UINT64_MAX / 100 * 99 + UINT64_MAX % 100 * 99 / 100),
       UINT64_MAX / 100 * 99 + UINT64_MAX % 100 * 99 / 100},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A fresh context for each row keeps limits set by one row from showing up in the next.
    Context context;
    ASSERT_EQ(Mp4DemuxSetBudget(context.context, c.defaultPool, c.budget, c.percent, c.minimum), c.result)
        << "case " << i;
    // Rows that expect an error hold zeros in the remaining columns, and those are placeholders,
    // not limits to compare.
    if (c.result != MP4DEMUX_OK) continue;
    EXPECT_EQ(context.context->budgetEnabled, c.enabled) << "case " << i;
    EXPECT_EQ(context.context->pool1Limit, c.pool1) << "case " << i;
    EXPECT_EQ(context.context->pool2Limit, c.pool2) << "case " << i;
  }
  EXPECT_EQ(Mp4DemuxSetBudget(nullptr, 1, 0, 0, 0), MP4DEMUX_ERR_ARG);
}

TEST(Mp4DemuxPoolTest, AllocationsReachTheLimitExactlyAndNotOneByteMore) {
  Context context;
  ASSERT_EQ(Mp4DemuxSetBudget(context.context, 1, 1000, 50, 0), MP4DEMUX_OK);
  // The 8-byte block header counts against the pool, so a request of 492 bytes fills the 500-byte
  // half exactly.
  void* block = Mp4DemuxPoolAlloc(context.context, 2, 500 - 8);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(context.context->pool2Used, 500u);
  uint8_t header[8];
  ASSERT_EQ(Mp4DemuxPoolCheckHeader(context.context, block, header), MP4DEMUX_OK);
  // The header holds a three-byte mark, the pool number, then the charged size as a big-endian
  // 32-bit number: 0x01F4 is 500, header included.
  EXPECT_EQ(std::vector<uint8_t>(header, header + 8), (std::vector<uint8_t>{'F', 'F', '4', 2, 0, 0, 0x01, 0xF4}));
  EXPECT_EQ(Mp4DemuxPoolAlloc(context.context, 2, 1), nullptr);
  // Only pools 1 and 2 are accepted here; another number yields null.
  EXPECT_EQ(Mp4DemuxPoolAlloc(context.context, 3, 1), nullptr);
  auto* zeroed = static_cast<uint8_t*>(Mp4DemuxPoolAlloc(context.context, 1, 16));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::count(zeroed, zeroed + 16, 0), 16);
  Mp4DemuxPoolFree(context.context, zeroed);
  Mp4DemuxPoolFree(context.context, block);
  EXPECT_EQ(context.context->pool1Used, 0u);
  EXPECT_EQ(context.context->pool2Used, 0u);
}

TEST(Mp4DemuxPoolTest, OversizedRequestsNeverReachTheAllocator) {
  Context context;
  ASSERT_EQ(Mp4DemuxSetBudget(context.context, 1, 0, 0, 0), MP4DEMUX_OK);
  context.allocator.failAfter = 0;  // any call would show as a failure count change
  // The request is 0xFFFFFFF8 bytes; with the 8-byte header it comes to 0x100000000, one more than
  // the header's 32-bit size field can hold.
  EXPECT_EQ(Mp4DemuxPoolAlloc(context.context, 1, 0xFFFFFFFFull - 7), nullptr);
  EXPECT_EQ(context.allocator.failAfter, 0);
  EXPECT_EQ(context.allocator.live, 1);  // only the context
}

TEST(Mp4DemuxPoolTest, ABlockWithADamagedHeaderIsNeverReleased) {
  Context context;
  ASSERT_EQ(Mp4DemuxSetBudget(context.context, 1, 1000, 50, 0), MP4DEMUX_OK);
  auto* block = static_cast<uint8_t*>(Mp4DemuxPoolAlloc(context.context, 1, 32));
  ASSERT_NE(block, nullptr);
  const uint64_t used = context.context->pool1Used;
  // The header sits directly before the returned pointer, so index -8 is the first byte of its
  // mark.
  block[-8] = 'X';
  uint8_t header[8];
  EXPECT_EQ(Mp4DemuxPoolCheckHeader(context.context, block, header), MP4DEMUX_ERR_INTERNAL);
  Mp4DemuxPoolFree(context.context, block);
  EXPECT_EQ(context.context->pool1Used, used);
  // The context and the block are both still live, so the refused free changed neither the pool
  // count nor the allocator.
  EXPECT_EQ(context.allocator.live, 2);
  // Restoring the mark lets the block be freed, which the fixture's final count of 0 depends on.
  block[-8] = 'F';
  Mp4DemuxPoolFree(context.context, block);
  EXPECT_EQ(context.context->pool1Used, 0u);
}

// A file too short for a single box header still opens with flags 0, which gives the test a usable
// context and file. Reading four bytes at offset 0 then finds only three.
TEST(Mp4DemuxPoolTest, AShortReadOfANumberIsAReadFailure) {
  std::string path = WriteFile("three-bytes.bin", {1, 2, 3});
  Demuxer demuxer(path);
  ASSERT_EQ(demuxer.openResult(), MP4DEMUX_OK);
  EXPECT_EQ(demuxer.flags(), 0u);
  uint32_t value = 0;
  ASSERT_EQ(Mp4DemuxSeek(demuxer.context(), &demuxer.file(), 0), MP4DEMUX_OK);
  EXPECT_EQ(Mp4DemuxReadU32BE(demuxer.context(), &demuxer.file(), &value), MP4DEMUX_ERR_IO);
}

TEST(Mp4DemuxPoolTest, WideArithmeticMatchesNativeWideIntegers) {
  Mp4DemuxU128 product{};
  // The square of 2^64 - 1 is 2^128 - 2^65 + 1, so the high half is 2^64 - 2 and the low half is
  // 1.
  ASSERT_EQ(Mp4DemuxMul64(UINT64_MAX, UINT64_MAX, &product), 0u);
  EXPECT_EQ(product.high, UINT64_MAX - 1);
  EXPECT_EQ(product.low, 1u);
  Mp4DemuxU128 quotient{};
  uint64_t remainder = 0;
  ASSERT_EQ(Mp4DemuxDiv128(product, 100, &quotient, &remainder), 0u);
  unsigned __int128 wide = (unsigned __int128)UINT64_MAX * UINT64_MAX;
  EXPECT_EQ(quotient.high, uint64_t((wide / 100) >> 64));
  EXPECT_EQ(quotient.low, uint64_t(wide / 100));
  EXPECT_EQ(remainder, uint64_t(wide % 100));
  EXPECT_EQ(Mp4DemuxDiv128(product, 0, &quotient, &remainder), 1u);
  Mp4DemuxU128 sum{};
  uint32_t carry = 0;
  // Operands are written high half first. All ones plus one wraps to zero and reports the lost bit
  // as a carry.
  ASSERT_EQ(Mp4DemuxAdd128({UINT64_MAX, UINT64_MAX}, {0, 1}, &sum, &carry), 0u);
  EXPECT_EQ(carry, 1u);
  EXPECT_EQ(sum.high, 0u);
  EXPECT_EQ(sum.low, 0u);
  uint32_t borrow = 0;
  // This is 2^64 - 1: the low half borrows from the high half, but the whole result does not go
  // below zero, so the borrow out is 0.
  ASSERT_EQ(Mp4DemuxSub128({1, 0}, {0, 1}, &sum, &borrow), 0u);
  EXPECT_EQ(borrow, 0u);
  EXPECT_EQ(sum.high, 0u);
  EXPECT_EQ(sum.low, UINT64_MAX);
  Mp4DemuxU128 shifted{};
  // Of the two set bits in 3, one lands on bit 127 and the other is shifted out, and the call
  // still returns 0. A shift of 128 returns 1.
  ASSERT_EQ(Mp4DemuxShl128(3, 127, &shifted), 0u);
  EXPECT_EQ(shifted.high, 1ull << 63);
  EXPECT_EQ(Mp4DemuxShl128(3, 128, &shifted), 1u);
}
