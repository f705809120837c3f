// The read buffers a retriever keeps between files: what a reader hands back serves the next
// reader, the set stays bounded, and a buffer is never in two readers' hands at once.

#include "SysIoKeptBuffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(SysIoKeptBuffers, ABufferHandedBackServesTheNextReaderThatFitsInIt) {
  SysIoKeptBuffers kept;
  size_t capacity = 0;
  uint8_t* first = kept.Take(4096, &capacity);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(capacity, 4096u);
  kept.Give(first, capacity);
  EXPECT_EQ(kept.KeptCount(), 1u);

  // Take reports the whole size of the buffer it lends, so a request for 1000 bytes gets the
  // 4096-byte one. The count falls to 0 because a lent buffer leaves the set.
  size_t again = 0;
  EXPECT_EQ(kept.Take(1000, &again), first);
  EXPECT_EQ(again, 4096u);
  EXPECT_EQ(kept.KeptCount(), 0u);
  kept.Give(first, again);

  // Too small for the request: a new buffer, and the kept one waits on.
  size_t larger = 0;
  uint8_t* other = kept.Take(8192, &larger);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  EXPECT_EQ(larger, 8192u);
  EXPECT_EQ(kept.KeptCount(), 1u);
  kept.Give(other, larger);
}

TEST(SysIoKeptBuffers, TheSmallestBufferThatFitsIsTaken) {
  SysIoKeptBuffers kept;
  size_t capacities[3] = {};
  // All three are taken before any goes back. Had the 64 KiB buffer been returned first, it would
  // have served the two smaller requests as well.
  uint8_t* buffers[3] = {kept.Take(64 * 1024, &capacities[0]), kept.Take(8 * 1024, &capacities[1]),
                         kept.Take(16 * 1024, &capacities[2])};
  for (int i = 0; i < 3; ++i) kept.Give(buffers[i], capacities[i]);
  size_t capacity = 0;
  // 8 KiB is too small for 10 KiB, while 16 and 64 KiB both fit. The 64 KiB buffer went back
  // first, so taking the first fit in that order would fail here.
  EXPECT_EQ(kept.Take(10 * 1024, &capacity), buffers[2]);
  EXPECT_EQ(capacity, 16u * 1024);
  kept.Give(buffers[2], capacity);
}

TEST(SysIoKeptBuffers, TheSetKeepsNoMoreThanItsLimit) {
  SysIoKeptBuffers kept;
  const size_t size = SysIoKeptBuffers::kKeptLimit / 4;
  std::vector<std::pair<uint8_t*, size_t>> taken(6);
  // Six quarters of the limit are out at once, so handing them back offers one and a half times
  // the limit. Four fill it and the other two are not kept.
  for (auto& buffer : taken) buffer.first = kept.Take(size, &buffer.second);
  for (auto& buffer : taken) kept.Give(buffer.first, buffer.second);
  EXPECT_EQ(kept.KeptCount(), 4u);
}

TEST(SysIoReadBuffer, ReadersOutsideAScopeUseTheHeapAndKeepNothing) {
  SysIoKeptBuffers kept;
  {
    SysIoReadBuffer buffer;
    ASSERT_TRUE(buffer.Acquire(1024));
    EXPECT_GE(buffer.capacity(), 1024u);
    std::memset(buffer.data(), 1, buffer.capacity());
  }
  EXPECT_EQ(kept.KeptCount(), 0u);
}

TEST(SysIoReadBuffer, AScopeLendsItsSetToTheReadersOfItsThreadUntilItEnds) {
  SysIoKeptBuffers outer;
  SysIoKeptBuffers inner;
  uint8_t* first = nullptr;
  {
    SysIoKeptBuffersScope lending(&outer);
    {
      SysIoReadBuffer buffer;
      ASSERT_TRUE(buffer.Acquire(2048));
      first = buffer.data();
    }
    EXPECT_EQ(outer.KeptCount(), 1u);
    {
      SysIoKeptBuffersScope nested(&inner);
      SysIoReadBuffer buffer;
      ASSERT_TRUE(buffer.Acquire(2048));
      // The inner set is empty and the outer one still holds the first buffer, so a different
      // address shows that the innermost scope decides.
      EXPECT_NE(buffer.data(), first);
    }
    EXPECT_EQ(inner.KeptCount(), 1u);
    // Back to the outer set once the nested scope ended.
    SysIoReadBuffer buffer;
    ASSERT_TRUE(buffer.Acquire(1024));
    EXPECT_EQ(buffer.data(), first);
    EXPECT_EQ(outer.KeptCount(), 0u);
  }
  EXPECT_EQ(outer.KeptCount(), 1u);
  // A buffer goes back to the set it came from, even when released outside any scope.
  SysIoReadBuffer late;
  {
    SysIoKeptBuffersScope lending(&outer);
    // This takes the only kept buffer out of the set, so the count of 1 after the release means
    // that it came back.
    ASSERT_TRUE(late.Acquire(1024));
  }
  late.Release();
  EXPECT_EQ(outer.KeptCount(), 1u);
}

TEST(SysIoReadBuffer, ThreadsSharingOneSetNeverHoldTheSameBuffer) {
  SysIoKeptBuffers kept;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<int> clashes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&kept, &clashes, t] {
      SysIoKeptBuffersScope lending(&kept);
      for (int round = 0; round < kRounds; ++round) {
        SysIoReadBuffer a;
        SysIoReadBuffer b;
        // The second reader asks for 1024, 3072 or 5120 bytes in turn: a 4096-byte buffer can
        // serve the first two, but not the third. A failed Acquire counts as a clash.
        if (!a.Acquire(4096) || !b.Acquire(1024 + static_cast<size_t>(round % 3) * 2048)) {
          ++clashes[t];
          continue;
        }
        // The threads' readers write eight different values, 1 to 4 and 101 to 104, so a buffer in
        // two hands shows as a foreign byte after the yield.
        std::memset(a.data(), t + 1, 4096);
        std::memset(b.data(), t + 101, 1024);
        std::this_thread::yield();
        for (size_t i = 0; i < 4096; ++i) clashes[t] += a.data()[i] != t + 1;
        for (size_t i = 0; i < 1024; ++i) clashes[t] += b.data()[i] != t + 101;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(clashes[t], 0) << "thread " << t;
  EXPECT_GT(kept.KeptCount(), 0u);
}

}  // namespace
