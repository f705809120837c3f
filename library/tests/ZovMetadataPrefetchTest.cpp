/*
 * Checks that files queued for reading ahead are read in the background, once and in order, and
 * handed over with the answer that belongs to them. A scripted reader stands in for real metadata
 * reading: its answer is computed from the file's number and the flags, so a mixed-up result shows
 * at once. Tests queue paths with Add, then ask for them with Take, and where timing matters hold
 * the reader at one file until they let it go. The reader's state is shared between the test and
 * the reading thread under one mutex. Whatever the reader function uses is declared before the
 * prefetch, so that it outlives it.
 */
#include "ZovMetadataPrefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "XpTextConv.h"

namespace {

XpPath File(int i) { return XpPath(XpStringFromUtf8StdString("/m/" + std::to_string(i) + ".mp3"), XP_PATH_KIND_FILE); }

// The number in a file's name, as the reader's answer.
XpResult AnswerOf(const XpPath& path) {
  // stoi stops at the dot, so "7.mp3" gives 7 and the answer 0x1007.
  const std::string name = path.GetFileName().ToUtf8();
  return 0x1000u + static_cast<XpResult>(std::stoi(name));
}

// A reader that records what it read, and can be held at one file until the test lets it go.
struct Reader {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> read;
  // File numbers start at 0, so -1 matches none and nothing is held.
  int holdAt = -1;
  bool entered = false;
  bool released = false;

  ZovMetadataPrefetch::Reader Function() {
    // The function keeps a pointer to this Reader, which must therefore outlive the prefetch that
    // calls it.
    return [this](const XpPath& path, std::uint32_t flags, ZofRegistrationContextPtr&) -> XpResult {
      std::unique_lock<std::mutex> hold(lock);
      read.push_back(path.GetFileName().ToUtf8());
      if (AnswerOf(path) == 0x1000u + static_cast<XpResult>(holdAt)) {
        entered = true;
        changed.notify_all();
        // Waiting gives up the mutex, so Release and Read can run meanwhile; the predicate also
        // covers a Release that came before the wait.
        changed.wait(hold, [&] { return released; });
      }
      // The flags go above the file's number: file 7 read with flags 2 answers 0x21007.
      return AnswerOf(path) + (flags << 16);
    };
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
    changed.notify_all();
  }
  std::vector<std::string> Read() {
    std::lock_guard<std::mutex> hold(lock);
    return read;
  }
};

TEST(ZovMetadataPrefetchTest, EachQueuedFileIsReadOnceAndTakenWithItsOwnAnswer) {
  Reader reader;
  ZovMetadataPrefetch prefetch(reader.Function(), 4);
  // Fifty files against a lookahead of 4: the queue can only be finished if takes keep making room
  // for further reads.
  for (int i = 0; i < 50; ++i) prefetch.Add(File(i), 2);
  for (int i = 0; i < 50; ++i) {
    XpResult read = 0;
    ZofRegistrationContextPtr context;
    ASSERT_TRUE(prefetch.Take(File(i), &read, context)) << i;
    EXPECT_EQ(0x1000u + static_cast<XpResult>(i) + (2u << 16), read) << i;
  }
  const std::vector<std::string> read = reader.Read();
  EXPECT_EQ(50u, read.size());
  // A set drops duplicates, so an equal size proves that no file was read twice.
  EXPECT_EQ(50u, std::set<std::string>(read.begin(), read.end()).size());
}

// A file read ahead is taken later: what it was read after is the moment its read began.
TEST(ZovMetadataPrefetchTest, EachFileIsTakenWithTheSecondItsReadBeganNotTheSecondOfItsTake) {
  Reader reader;
  reader.holdAt = 2;
  std::atomic<std::int64_t> now{100};
  ZovMetadataPrefetch prefetch(reader.Function(), 8, [&] { return now.load(); });
  for (int i = 0; i < 3; ++i) prefetch.Add(File(i), 0);
  reader.WaitEntered();  // 0 and 1 are read
  // The clock moves while file 2 is still being read, so a time noted at the end of the read or at
  // the take would be 200.
  now = 200;
  reader.Release();
  for (int i = 0; i < 3; ++i) {
    XpResult read = 0;
    ZofRegistrationContextPtr context;
    std::int64_t began = 0;
    ASSERT_TRUE(prefetch.Take(File(i), &read, context, &began)) << i;
    EXPECT_EQ(100, began) << i;
  }
}

TEST(ZovMetadataPrefetchTest, APathNotQueuedOrTakenOutOfTurnLeavesTheEarlierOnesToTheCaller) {
  Reader reader;
  ZovMetadataPrefetch prefetch(reader.Function(), 8);
  for (int i = 0; i < 4; ++i) prefetch.Add(File(i), 1);
  XpResult read = 0;
  ZofRegistrationContextPtr context;
  EXPECT_FALSE(prefetch.Take(File(9), &read, context));  // never queued
  // The failed take above left the queue alone, or file 2 would be gone as well.
  ASSERT_TRUE(prefetch.Take(File(2), &read, context));
  EXPECT_EQ(AnswerOf(File(2)) + (1u << 16), read);
  EXPECT_FALSE(prefetch.Take(File(0), &read, context));  // dropped by the take of a later one
  EXPECT_FALSE(prefetch.Take(File(2), &read, context));  // taken once only
  ASSERT_TRUE(prefetch.Take(File(3), &read, context));
  EXPECT_EQ(AnswerOf(File(3)) + (1u << 16), read);
}

TEST(ZovMetadataPrefetchTest, ResultsAheadOfTheTakerNeverExceedTheLookahead) {
  constexpr int kLookahead = 3;
  std::atomic<int> takesBegun{0};
  std::atomic<int> worst{0};
  std::atomic<int> started{0};
  ZovMetadataPrefetch prefetch(
      [&](const XpPath& path, std::uint32_t, ZofRegistrationContextPtr&) -> XpResult {
        // Files read before this one and not yet asked for are the results held ahead.
        const int ahead = started++ - takesBegun.load();
        int seen = worst.load();
        // Keeps the maximum without a lock; a failed exchange reloads seen, and the loop ends once
        // another thread has stored a value at least as high.
        while (ahead > seen && !worst.compare_exchange_weak(seen, ahead)) {
        }
        return AnswerOf(path);
      },
      kLookahead);
  for (int i = 0; i < 40; ++i) prefetch.Add(File(i), 0);
  for (int i = 0; i < 40; ++i) {
    // Counted before Take, because Take may itself wait for a read that must already see this file
    // as asked for.
    ++takesBegun;
    XpResult read = 0;
    ZofRegistrationContextPtr context;
    ASSERT_TRUE(prefetch.Take(File(i), &read, context));
  }
  EXPECT_LE(worst.load(), kLookahead);
  EXPECT_EQ(40, started.load());
}

TEST(ZovMetadataPrefetchTest, DroppedFilesAreNeverReadAndTheFileBeingReadEndsFirst) {
  Reader reader;
  reader.holdAt = 0;
  ZovMetadataPrefetch prefetch(reader.Function(), 8);
  for (int i = 0; i < 4; ++i) prefetch.Add(File(i), 0);
  reader.WaitEntered();
  // Drop has to return while file 0 is still held, since the release comes only after it on this
  // same thread.
  prefetch.Drop();
  reader.Release();
  prefetch.Add(File(7), 0);
  XpResult read = 0;
  ZofRegistrationContextPtr context;
  ASSERT_TRUE(prefetch.Take(File(7), &read, context));
  EXPECT_EQ(AnswerOf(File(7)), read);
  EXPECT_FALSE(prefetch.Take(File(0), &read, context));
  EXPECT_EQ((std::vector<std::string>{"0.mp3", "7.mp3"}), reader.Read());
}

TEST(ZovMetadataPrefetchTest, EndingWhileAFileIsReadWaitsForTheRead) {
  Reader reader;
  reader.holdAt = 1;
  std::atomic<int> inRead{0};
  std::thread release;
  {
    auto read = reader.Function();
    ZovMetadataPrefetch prefetch(
        [&](const XpPath& path, std::uint32_t flags, ZofRegistrationContextPtr& context) -> XpResult {
          ++inRead;
          const XpResult answer = read(path, flags, context);
          --inRead;
          return answer;
        },
        8);
    for (int i = 0; i < 5; ++i) prefetch.Add(File(i), 0);
    reader.WaitEntered();
    // Released from another thread because the end of this block destroys the prefetch, which
    // waits for the held read.
    release = std::thread([&] { reader.Release(); });
  }
  // No read runs on after the end, and those done were the queue's first, in order.
  EXPECT_EQ(0, inRead.load());
  const std::vector<std::string> done = reader.Read();
  // File 0 was read and file 1 recorded before the hold; how many follow depends on timing.
  ASSERT_GE(done.size(), 2u);
  for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(std::to_string(i) + ".mp3", done[i]);
  release.join();
}

}  // namespace
