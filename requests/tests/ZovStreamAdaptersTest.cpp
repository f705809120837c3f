/*
 * Exercises the adapters that turn files and memory into streams for the device link, and the sink
 * that writes a received part into a file. Readers are drained and the sink is fed through the
 * link's own wrappers, in chunk sizes that split the data at awkward places. The fixture makes a
 * 1000-byte file with known content, so ranges and untouched bytes can be compared exactly. The
 * part sink takes its target from the first 20 bytes it receives, so what arrives in the first
 * chunk decides whether anything is written.
 */
#include "ZovStreamAdapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "TransferTestSupport.h"
#include "ZovMemoryStream.h"
#include "ZovMtpDevice.h"

namespace {

using namespace transfertest;

// Covers single bytes, both sides of the 20-byte part header, and sizes that take the 1000-byte
// file in one read.
constexpr std::size_t kChunks[] = {1, 19, 20, 0x8000, 0x40000};

// Reads a whole reader through the device link's own wrapper in chunks of one size.
XpResult Drain(IZovStreamReader& reader, std::size_t chunk, std::vector<std::uint8_t>* out) {
  StreamReader wrapper(&reader);
  const std::int64_t size = wrapper.GetSize();
  std::vector<std::uint8_t> buffer(chunk);
  // Appends until the announced size is reached, so the caller passes an empty vector.
  while (static_cast<std::int64_t>(out->size()) < size) {
    std::uint64_t got = 0;
    const XpResult result = wrapper.Read(buffer.data(), chunk, &got);
    if (result != XP_S_OK) return result;
    // A successful read of no bytes before the end would repeat forever, so it counts as a
    // failure.
    if (got == 0) return XP_E_FAIL;
    out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
  return XP_S_OK;
}

// Writes a data phase through the device link's own wrapper, as the transport does: one chunk
// after the other, seeking to each chunk's place first.
XpResult Feed(IZovStream& sink, const std::vector<std::uint8_t>& phase, std::size_t chunk) {
  StreamWriter wrapper(&sink);
  for (std::size_t at = 0; at < phase.size(); at += chunk) {
    // The last chunk is cut to what remains: 0x50014 bytes in chunks of 0x40000 go out as 0x40000
    // and then 0x10014. An empty phase makes no write.
    const std::size_t n = std::min(chunk, phase.size() - at);
    std::uint64_t written = 0;
    const XpResult result = wrapper.Write(phase.data() + at, n, &written);
    if (result != XP_S_OK) return result;
  }
  return XP_S_OK;
}

class StreamAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_.Path() + "/data.bin";
    content_ = Pattern(1000);
    WriteFile(path_, content_);
  }
  // The probe is global and a test installs one that refers to its loop variable, so it must not
  // outlive the test.
  void TearDown() override { ZovSetFatVolumeProbeForTesting(nullptr); }

  TempFolder folder_;
  std::string path_;
  std::vector<std::uint8_t> content_;
};

TEST_F(StreamAdaptersTest, AFileReaderDeliversExactlyItsRangeOrRefusesOneOutsideTheFile) {
  // A range must be non-empty and end within the 1000 bytes. In the wrapping rows a plain 64-bit
  // sum would look small enough: 10 + UINT64_MAX gives 9, 999 + (UINT64_MAX - 500) gives 498, and
  // 2 + (UINT64_MAX - 1) gives 0.
  struct Case {
    std::uint64_t position;
    std::uint64_t length;
    XpResult attach;
  } cases[] = {
      {0, 1000, XP_S_OK},
      {100, 900, XP_S_OK},
      {999, 1, XP_S_OK},
      {0, 1001, 0x8102},
      {100, 901, 0x8102},
      {1000, 1, 0x8102},
      {0, 0, 0x8102},
      // Sums that wrap past 2^64 must not slip under the end check.
      {10, UINT64_MAX, 0x8102},
      {999, UINT64_MAX - 500, 0x8102},
      {2, UINT64_MAX - 1, 0x8102},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : kChunks) {
      SCOPED_TRACE(testing::Message() << c.position << "+" << c.length << " chunk " << chunk);
      XpFile file(Wide(path_));
      ASSERT_EQ(file.Open(XP_FILE_READ, XP_FILE_SHARE_READ), 0u);
      // The reader's range starts at the file's current position, so the seek has to come before
      // Attach.
      ASSERT_EQ(file.Seek(static_cast<std::int64_t>(c.position), XP_SEEK_BEGIN), 0u);
      ZovFileStreamReader reader;
      ASSERT_EQ(reader.Attach(&file, c.length), c.attach);
      if (c.attach != XP_S_OK) continue;
      EXPECT_EQ(reader.GetSize(), c.length);
      std::vector<std::uint8_t> out;
      ASSERT_EQ(Drain(reader, chunk, &out), 0u);
      EXPECT_EQ(out, std::vector<std::uint8_t>(content_.begin() + static_cast<std::ptrdiff_t>(c.position),
                                               content_.begin() + static_cast<std::ptrdiff_t>(c.position + c.length)));
      // Starts at 7 so that a read at the end that leaves the count unset is noticed; the end
      // itself is a success with 0 bytes.
      std::uint32_t got = 7;
      std::uint8_t byte = 0;
      EXPECT_EQ(reader.Read(&byte, 1, &got), 0u);
      EXPECT_EQ(got, 0u);
    }
  }
}

TEST_F(StreamAdaptersTest, AFileReaderRefusesBadArgumentsAndAFileThatShrankUnderIt) {
  ZovFileStreamReader unattached;
  std::uint8_t buffer[16];
  std::uint32_t got = 0;
  EXPECT_EQ(unattached.Read(buffer, 16, &got), 0x8101u);
  EXPECT_EQ(unattached.Attach(nullptr, 10), 0x8102u);

  XpFile file(Wide(path_));
  ASSERT_EQ(file.Open(XP_FILE_READ, XP_FILE_SHARE_READ), 0u);
  ZovFileStreamReader reader;
  ASSERT_EQ(reader.Attach(&file, 1000), 0u);
  EXPECT_EQ(reader.Read(nullptr, 16, &got), 0x8004u);
  // One more than the largest signed 32-bit value. It must be refused before any copying, as the
  // buffer holds 16 bytes.
  EXPECT_EQ(reader.Read(buffer, 0x80000000u, &got), 0x8004u);
  ::truncate(path_.c_str(), 10);
  // The reader was attached for 1000 bytes and 10 are left. Its own error 0x8103 has to come
  // through, not the XP_E_FAIL that Drain gives for an empty read.
  std::vector<std::uint8_t> out;
  EXPECT_EQ(Drain(reader, 0x8000, &out), 0x8103u);
}

TEST_F(StreamAdaptersTest, AFileRangeSkippedBySendfileLeavesTheReadersWhereAReadWouldHave) {
  XpFile file(Wide(path_));
  ASSERT_EQ(file.Open(XP_FILE_READ, XP_FILE_SHARE_READ), 0u);
  ASSERT_EQ(file.Seek(100, XP_SEEK_BEGIN), 0u);
  ZovFileStreamReader body;
  ASSERT_EQ(body.Attach(&file, 900), 0u);
  const std::vector<std::uint8_t> header = {1, 2, 3, 4};
  ZovAppendHeaderStreamReader withHeader(body, header);
  StreamReader wrapper(&withHeader);
  XpFileRange range;
  // The header lies in no file: it is read first.
  EXPECT_FALSE(wrapper.GetFileRange(&range));
  std::uint8_t buffer[0x8000];
  std::uint64_t got = 0;
  // 14 bytes are the 4 of the header and 10 of the file, which moves the file part from offset 100
  // to 110 and leaves 890 of its 900 bytes.
  ASSERT_EQ(wrapper.Read(buffer, 14, &got), 0u);
  ASSERT_EQ(got, 14u);
  ASSERT_TRUE(wrapper.GetFileRange(&range));
  EXPECT_EQ(range.descriptor, file.GetDescriptor());
  EXPECT_EQ(range.offset, 110);
  EXPECT_EQ(range.length, 890u);
  // One byte more than is left is refused and must move nothing, or the numbers below would be
  // off.
  EXPECT_EQ(wrapper.SkipRead(891), XP_E_INVALIDARG);
  ASSERT_EQ(wrapper.SkipRead(300), 0u);
  // After the skip of 300 the next byte is 110 + 300 = 410 and 890 - 300 = 590 remain, although
  // the buffer could take more.
  ASSERT_EQ(wrapper.Read(buffer, sizeof buffer, &got), 0u);
  ASSERT_EQ(got, 590u);
  EXPECT_TRUE(std::equal(buffer, buffer + got, content_.begin() + 410));
  // At the end the range is still reported, with length 0, so a false answer means no file rather
  // than no data.
  ASSERT_TRUE(wrapper.GetFileRange(&range));
  EXPECT_EQ(range.length, 0u);

  const std::vector<std::uint8_t> bytes(10, 7);
  ZovMemStreamReader memory(bytes);
  EXPECT_FALSE(StreamReader(&memory).GetFileRange(&range));
}

TEST(MemoryReadersTest, EmptyVectorsHeadersAndUnknownSizesBehaveAsTheDeviceLinkExpects) {
  const std::vector<std::uint8_t> empty;
  ZovMemStreamReader none(empty);
  std::uint8_t buffer[64];
  std::uint32_t got = 5;
  EXPECT_EQ(none.GetSize(), 0u);
  // Unlike a file reader at its end, an empty memory reader answers with an error, but it still
  // resets the count from 5 to 0.
  EXPECT_EQ(none.Read(buffer, sizeof buffer, &got), 0x8104u);
  EXPECT_EQ(got, 0u);

  const std::vector<std::uint8_t> header{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> body{9, 10, 11};
  {
    ZovMemStreamReader bodyReader(body);
    ZovAppendHeaderStreamReader reader(bodyReader, header);
    EXPECT_EQ(reader.GetSize(), 11u);
    // The header is handed out whole or not at all: 7 bytes cannot hold its 8.
    EXPECT_EQ(reader.Read(buffer, 7, &got), 0x8003u);
  }
  {
    ZovMemStreamReader bodyReader(body);
    ZovAppendHeaderStreamReader reader(bodyReader, header);
    ASSERT_EQ(reader.Read(buffer, 8, &got), 0u);
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(std::memcmp(buffer, header.data(), 8), 0);
    ASSERT_EQ(reader.Read(buffer, 3, &got), 0u);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 3), body);
  }
  for (std::size_t chunk : kChunks) {
    // A chunk shorter than the header is refused, as shown above, so it cannot drain this reader.
    if (chunk < header.size()) continue;
    ZovMemStreamReader bodyReader(body);
    ZovAppendHeaderStreamReader reader(bodyReader, header);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(Drain(reader, chunk, &out), 0u);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  }
  class Unknown : public IZovStreamReader {
   public:
    std::uint64_t GetSize() override { return ZOV_STREAM_SIZE_UNKNOWN; }
    XpResult Read(void*, std::uint32_t, std::uint32_t* read) override {
      *read = 0;
      return XP_S_OK;
    }
  } unknown;
  ZovAppendHeaderStreamReader reader(unknown, header);
  // The marker for an unknown size must pass through unchanged; adding the 8 header bytes would
  // turn it into a different number.
  EXPECT_EQ(reader.GetSize(), ZOV_STREAM_SIZE_UNKNOWN);
}

// The part sink: the header names the object, the payload lands at the header's offset.
class PartSinkTest : public StreamAdaptersTest {
 protected:
  void SetUp() override {
    // Has to run first, because it sets path_ and writes the file that handle 300 stands for.
    StreamAdaptersTest::SetUp();
    app_.Add(300, 0x10000200, path_);
    app_.Add(301, 0x20000000, folder_.Path());
    // Registered but never created, for the case where the handle is known and the file is gone.
    app_.Add(302, 0x10000100, folder_.Path() + "/gone.mp3");
  }
  // The declared size is separate from the payload, so a case can announce more than it sends.
  static std::vector<std::uint8_t> Phase(std::uint32_t handle, std::uint64_t offset, std::uint64_t size,
                                         const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> phase = qlnsim::PartRequest(handle, offset, size);
    phase.insert(phase.end(), payload.begin(), payload.end());
    return phase;
  }

  TransferApplication app_;
};

TEST_F(PartSinkTest, PayloadLandsAtTheHeadersOffsetWhateverTheChunkSize) {
  const std::vector<std::uint8_t> payload = Pattern(0x50000, 77);
  // 20 sends the header alone first, 0x8000 puts header and payload into one chunk, and 0x50014 is
  // the whole phase at once.
  for (std::size_t chunk : {std::size_t{20}, std::size_t{0x8000}, std::size_t{0x40000}, std::size_t{0x50014}}) {
    SCOPED_TRACE(chunk);
    // Earlier rounds lengthen the file, so it is reset to its 1000 bytes each time.
    WriteFile(path_, content_);
    ZovGetPartOfObjectStream sink;
    ASSERT_EQ(Feed(sink, Phase(300, 500, payload.size(), payload), chunk), 0u);
    EXPECT_EQ(sink.GetResponse(), 0x2001u);
    EXPECT_EQ(sink.GetSize(), payload.size());
    ASSERT_TRUE(sink.GetElement());
    sink.Close();
    // The 500 bytes before the offset survive, and the payload overwrites the rest and extends the
    // file.
    std::vector<std::uint8_t> expected(content_.begin(), content_.begin() + 500);
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(ReadFile(path_), expected);
  }
}

TEST_F(PartSinkTest, FirstChunksAndHeadersThatCannotBeWrittenSetTheConsolesAnswer) {
  // The FAT rows turn on the declared end: 0xFFFFFF00 + 0x200 is past 4 GiB and refused, while
  // 0xFFFFFF00 + 0xFF is 0xFFFFFFFF, the largest FAT32 file size, and passes. The handle errors
  // differ as well: an unknown one gives 0xA003, a known one with no file 0xA00A.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> phase;
    std::size_t chunk;
    bool fat;
    XpResult result;
    std::uint32_t response;
  } cases[] = {
      {"one byte first", Phase(300, 0, 4, {1, 2, 3, 4}), 1, false, 0xE201, 0xA004},
      {"19 bytes first", Phase(300, 0, 4, {1, 2, 3, 4}), 19, false, 0xE201, 0xA004},
      {"a folder", Phase(301, 0, 4, {1, 2, 3, 4}), 0x8000, false, 0xE103, 0xA003},
      {"no such handle", Phase(999, 0, 4, {1, 2, 3, 4}), 0x8000, false, 0xE201, 0xA003},
      {"a file that is gone", Phase(302, 0, 4, {1, 2, 3, 4}), 0x8000, false, 0xE201, 0xA00A},
      // The declared part decides, not the bytes of the first chunk.
      {"FAT part past 4 GiB", Phase(300, 0xFFFFFF00, 0x200, {1, 2, 3, 4}), 0x8000, true, 0xE201, 0xA005},
      {"FAT wrapping part", Phase(300, 2, UINT64_MAX, {1}), 0x8000, true, 0xE201, 0xA005},
      {"FAT part ending at the limit", Phase(300, 0xFFFFFF00, 0xFF, {1}), 0x8000, true, 0, 0x2001},
      {"other part past 4 GiB", Phase(300, 0xFFFFFF00, 0x200, {1, 2, 3, 4}), 0x8000, false, 0, 0x2001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path_, content_);
    ZovSetFatVolumeProbeForTesting([&c](const XpString&) { return c.fat; });
    ZovGetPartOfObjectStream sink;
    EXPECT_EQ(Feed(sink, c.phase, c.chunk), c.result);
    EXPECT_EQ(sink.GetResponse(), c.response);
    sink.Close();
    // A refusal must leave the file untouched. Accepted rows are not read back, since their few
    // bytes land just below 4 GiB.
    if (c.result != XP_S_OK) {
      EXPECT_EQ(ReadFile(path_), content_);
    }
  }
}

TEST_F(PartSinkTest, AHeaderAloneOpensAndPositionsTheFileAndWritesNothing) {
  ZovGetPartOfObjectStream sink;
  // The declared size is 0 and the chunk is exactly the header, so the sink opens its file without
  // any payload following.
  ASSERT_EQ(Feed(sink, Phase(300, 10, 0, {}), 20), 0u);
  EXPECT_EQ(sink.GetResponse(), 0x2001u);
  EXPECT_EQ(sink.Seek(0, 1), 0x8001u);
  EXPECT_EQ(sink.Seek(-1, 0), 0x8004u);
  sink.Close();
  EXPECT_EQ(ReadFile(path_), content_);
}

}  // namespace
