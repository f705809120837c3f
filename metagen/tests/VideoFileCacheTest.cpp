// The demuxer's block cache over one file, read directly: its edge cases and a file that
// changes size after the cache was opened.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "MetaGenTestSupport.h"
#include "video_parser/VideoFileCache.h"
#include "video_parser/VideoParserCodes.h"

namespace {

using metagen_test::TempFolder;
using namespace video_parser;

// Byte i of a pattern file; never periodic at block sizes, so a misplaced copy shows.
uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9) ^ (i >> 17)); }

// Builds the contents of a test file, so that a byte read back can be checked from its file offset
// alone.
std::string Pattern(uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(PatternByte(i));
  return bytes;
}

// The first element of bytes is compared with the file's byte at from. The count must not exceed
// the vector's size, and a count of 0 always matches.
bool MatchesPattern(const std::vector<uint8_t>& bytes, uint64_t from, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes[i] != PatternByte(from + i)) return false;
  }
  return true;
}

TEST(VideoFileCache, ShortFileReadPastTheEndDeliversWhatExists) {
  TempFolder folder;
  const uint64_t size = 5000;
  std::string path = folder.Make("short.mp4", Pattern(size));
  cVpFileCache cache;
  ASSERT_EQ(cache.Open(path.c_str()), 0u);
  // Opening alone has already filled the first block, cut to the 5000 bytes there are.
  EXPECT_EQ(cache.Blocks()[0].length, size);
  ASSERT_EQ(cache.Seek(static_cast<int64_t>(size - 4), 0), 0u);
  std::vector<uint8_t> out(8);
  uint32_t delivered = 99;
  // A short read reports an error and still delivers: from offset 4996 only 4 of the 8 bytes
  // exist. The caller has to look at the delivered count as well as the code.
  EXPECT_EQ(cache.Read(out.data(), 8, &delivered), VP_E_FILE);
  EXPECT_EQ(delivered, 4u);
  EXPECT_TRUE(MatchesPattern(out, size - 4, 4));
}

TEST(VideoFileCache, SeekIsClampedToTheFile) {
  TempFolder folder;
  const uint64_t size = 300000;
  std::string path = folder.Make("clamp.mp4", Pattern(size));
  cVpFileCache cache;
  ASSERT_EQ(cache.Open(path.c_str()), 0u);
  EXPECT_EQ(cache.Size(), size);
  // The second argument picks the origin: 0 the start, 1 the current position, 2 the end. A target
  // outside the file is moved to the nearest end and still counts as success.
  ASSERT_EQ(cache.Seek(0, 2), 0u);
  EXPECT_EQ(cache.Tell(), size);
  ASSERT_EQ(cache.Seek(-5, 0), 0u);
  EXPECT_EQ(cache.Tell(), 0u);
  ASSERT_EQ(cache.Seek(static_cast<int64_t>(size) + 1000, 0), 0u);
  EXPECT_EQ(cache.Tell(), size);
  ASSERT_EQ(cache.Seek(100, 0), 0u);
  ASSERT_EQ(cache.Seek(-40, 1), 0u);
  EXPECT_EQ(cache.Tell(), 60u);
}

TEST(VideoFileCache, LongReadCrossesIntoACentredBlock) {
  TempFolder folder;
  std::string path = folder.Make("long.mp4", Pattern(0x80000));
  cVpFileCache cache;
  ASSERT_EQ(cache.Open(path.c_str()), 0u);
  const uint32_t want = 200 * 1024;
  std::vector<uint8_t> out(want);
  uint32_t delivered = 0;
  ASSERT_EQ(cache.Read(out.data(), want, &delivered), 0u);
  EXPECT_EQ(delivered, want);
  EXPECT_TRUE(MatchesPattern(out, 0, want));
  // The second block starts 0x10000 before 0x20000, the position it is centred on, and ends at
  // 0x30000. The read ends at 0x32000, so its last 8192 bytes have to come from beyond this block.
  EXPECT_EQ(cache.Blocks()[1].offset, 0x10000u);
  EXPECT_EQ(cache.Blocks()[1].length, 0x20000u);
  EXPECT_EQ(cache.Tell(), want);
}

TEST(VideoFileCache, FarSeeksReuseTheBlockWithFewestHits) {
  TempFolder folder;
  // The stride is twice the block length of 0x20000, so blocks centred on neighbouring places
  // never overlap and each place needs a block of its own.
  const uint64_t stride = 0x40000;
  std::string path = folder.Make("far.mp4", Pattern(stride * 10));
  cVpFileCache cache;
  ASSERT_EQ(cache.Open(path.c_str()), 0u);
  std::vector<uint8_t> out(16);
  uint32_t delivered = 0;
  // Eight distinct places fill the eight blocks; each gets a hit count of its own.
  for (uint64_t n = 0; n < 8; ++n) {
    ASSERT_EQ(cache.Seek(static_cast<int64_t>(n * stride + 0x30000), 0), 0u);
    // The sixth place is read once and the others nine times, which makes its block the one to
    // give up.
    const uint64_t reads = n == 5 ? 1 : 9;
    for (uint64_t r = 0; r < reads; ++r) {
      ASSERT_EQ(cache.Read(out.data(), 1, &delivered), 0u);
    }
  }
  const cVpFileCache::Block* blocks = cache.Blocks();
  const cVpFileCache::Block* fewest = &blocks[0];
  for (uint32_t i = 0; i < kVpBlockCount; ++i) {
    if (blocks[i].hits < fewest->hits) fewest = &blocks[i];
  }
  // Place 5 lies at 0x170000 and its centred block starts 0x10000 earlier, at 0x160000.
  ASSERT_EQ(fewest->offset, 5 * stride + 0x20000);
  // A ninth place lands in that block.
  const uint64_t ninth = 9 * stride + 0x30000;
  ASSERT_EQ(cache.Seek(static_cast<int64_t>(ninth), 0), 0u);
  // Seek alone has already switched blocks; no read has happened at the new place yet.
  EXPECT_EQ(cache.CurrentBlock(), fewest);
  ASSERT_EQ(cache.Read(out.data(), 16, &delivered), 0u);
  EXPECT_TRUE(MatchesPattern(out, ninth, 16));
}

TEST(VideoFileCache, WriteEntryIsRefused) {
  const Mp4DemuxCallbacks& callbacks = VideoDemuxCallbacks();
  uint8_t byte = 0;
  EXPECT_EQ(callbacks.write(nullptr, &byte, 1), VP_E_WRITE);
}

// The file is cut or grown between open and read; each read returns with the bytes that
// exist (a hang here shows as the test's timeout).
TEST(VideoFileCache, FileChangedAfterOpenStillAnswers) {
  struct Case {
    uint64_t original;
    uint64_t changed;
    int64_t seek;
    uint32_t count;
    uint32_t expectCode;
    uint32_t expectDelivered;
  };
  // In the first case the file is cut to 307200 bytes, so a read from 262144 gets 45056. In the
  // last it grows, yet the read from 0x40000 stops at 0x60000, the size when it was opened: the
  // cache does not follow growth.
  const Case cases[] = {
      {0x100000, 300 * 1024, 0x40000, 0x20000, VP_E_FILE, 300 * 1024 - 0x40000},
      {0x100000, 300 * 1024, 0x10000, 0x60000, VP_E_FILE, 300 * 1024 - 0x10000},
      {0x100000, 0x30000, 0x40000, 0x20000, VP_E_FILE, 0},
      {0x100000, 0x20000, 0, 0x100000, VP_E_FILE, 0x20000},
      {0x100000, 0, 0x50000, 0x1000, VP_E_FILE, 0},
      {0x60000, 0x90000, 0x40000, 0x40000, VP_E_FILE, 0x20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.changed) + " " + std::to_string(c.seek));
    TempFolder folder;
    std::string path = folder.Make("changing.mp4", Pattern(c.original));
    cVpFileCache cache;
    ASSERT_EQ(cache.Open(path.c_str()), 0u);
    if (c.changed > c.original) {
      folder.Make("changing.mp4", Pattern(c.changed));  // rewritten in place, the open file sees it
    } else {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.changed)), 0);
    }
    uint32_t seekCode = cache.Seek(c.seek, 0);
    std::vector<uint8_t> out(c.count);
    uint32_t delivered = 0;
    uint32_t code = cache.Read(out.data(), c.count, &delivered);
    // The cut may already show in Seek, when it has to load a block that is gone. That is accepted
    // only for the cases that expect no bytes; the result of the read is then ignored.
    if (seekCode == 0) {
      EXPECT_EQ(code, c.expectCode);
      EXPECT_EQ(delivered, c.expectDelivered);
      EXPECT_TRUE(MatchesPattern(out, static_cast<uint64_t>(c.seek), delivered));
    } else {
      EXPECT_EQ(seekCode, VP_E_FILE);
      EXPECT_EQ(c.expectDelivered, 0u);
    }
    // The cache still serves what the file holds.
    ASSERT_EQ(cache.Seek(0, 0), 0u);
    // This must succeed even after the cut to 0 bytes, where the file itself has nothing left to
    // give.
    EXPECT_EQ(cache.Read(out.data(), 1, &delivered), 0u);
  }
}

}  // namespace
