/*
 * Checks the byte-level helpers behind the data phases: framed text and its parser, the growing
 * memory stream, counted strings, a reader that puts a header before a body, and the object info
 * dataset built from a file on disk. Sizes, positions and result codes are compared exactly,
 * because the console reads these layouts byte by byte.
 */
#include "ZovMemoryStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "XpPath.h"
#include "XpTextConv.h"
#include "ZovTaskBufferUtility.h"

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ZovMemoryStreamTest, DocumentTextIsFramedWithLengthPlusOneAndNul) {
  std::vector<std::uint8_t> data;
  ASSERT_EQ(ZovMakeDataPhaseText("abc", &data), 0u);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00}));
  // And the parser reads it back.
  ZovMtpBufferParser parser(&data);
  XpString text;
  ASSERT_EQ(parser.ReadText(&text), 0u);
  EXPECT_EQ(text.ToUtf8(), "abc");
}

TEST(ZovMemoryStreamTest, ReadTextFollowsTheLengthRules) {
  struct Case {
    const char* name;
    std::string bytes;
    XpResult result;
    std::string text;
    std::uint32_t position;
  };
  // The literals contain NUL bytes, so each string is given its length. Data shorter than the
  // announced length leaves the position at 0, but an inner NUL is found after the length was
  // consumed and leaves it at 4. The last announced byte is always taken for the terminator, so
  // "abX" with length 3 gives "ab" and still consumes all 7 bytes.
  const Case cases[] = {
      {"zero length is empty", std::string("\0\0\0\0", 4), 0, "", 4},
      {"lone NUL is empty", std::string("\1\0\0\0\0", 5), 0, "", 5},
      {"runs past the end", std::string("\x09\0\0\0abc", 7), 0xE307, "", 0},
      {"last byte not NUL is dropped", std::string("\3\0\0\0abX", 7), 0, "ab", 7},
      {"inner NUL is refused", std::string("\5\0\0\0..\0x\0", 9), 0xE309, "", 4},
      {"short length field", std::string("\3\0", 2), 0xE307, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> data = Bytes(c.bytes);
    ZovMtpBufferParser parser(&data);
    XpString text;
    EXPECT_EQ(parser.ReadText(&text), c.result) << c.name;
    EXPECT_EQ(text.ToUtf8(), c.text) << c.name;
    EXPECT_EQ(parser.GetPosition(), c.position) << c.name;
  }
}

TEST(ZovMemoryStreamTest, NumbersAreLittleEndianAndShortReadsConsumeNothing) {
  std::vector<std::uint8_t> data{1, 0, 0, 0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 7};
  ZovMtpBufferParser parser(&data);
  std::uint32_t small = 0;
  std::uint64_t large = 0;
  ASSERT_EQ(parser.ReadUInt32(&small), 0u);
  ASSERT_EQ(parser.ReadUInt64(&large), 0u);
  EXPECT_EQ(small, 1u);
  EXPECT_EQ(large, 0xFEDCBA9876543210ull);
  // Twelve of the thirteen bytes are consumed by now. The failed read must not use up the last
  // one, which ReadBytes fetches afterwards.
  EXPECT_EQ(parser.ReadUInt32(&small), 0xE307u);
  EXPECT_EQ(parser.GetPosition(), 12u);
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(parser.ReadBytes(1, &bytes), 0u);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>{7});
}

TEST(ZovMemoryStreamTest, WritingPastTheEndZeroFillsAndTheCapRefusesHugePhases) {
  ZovMemoryStream stream;
  const std::uint8_t ten[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // Seeking past the end does not grow the stream; the write does. It fills bytes 0 to 99 with
  // zeros and ends at 110.
  ASSERT_EQ(stream.Seek(100, 0), 0u);
  ASSERT_EQ(stream.Write(ten, 10), 0u);
  EXPECT_EQ(stream.GetSize(), 110u);
  EXPECT_EQ(stream.GetData()[99], 0);
  // Any bad seek is refused by its own code: a second argument of 1 gives 0x8001 and a negative
  // offset 0x8004.
  EXPECT_EQ(stream.Seek(0, 1), 0x8001u);
  EXPECT_EQ(stream.Seek(-1, 0), 0x8004u);

  // Seeking close to the cap is allowed because nothing is allocated yet. Ten bytes from there
  // would end 5 past the cap, so the write is refused as a whole and the size stays 110.
  ASSERT_EQ(stream.Seek(ZOV_MAX_MEMORY_STREAM_SIZE - 5, 0), 0u);
  EXPECT_EQ(stream.Write(ten, 10), ZOV_E_DATA_TOO_LARGE);
  EXPECT_EQ(stream.GetSize(), 110u);
  EXPECT_EQ(stream.SetSize(ZOV_MAX_MEMORY_STREAM_SIZE + 1), ZOV_E_DATA_TOO_LARGE);
}

TEST(ZovMemoryStreamTest, DatasetStringsCountUnitsWithoutTheTerminator) {
  ZovMemoryStream empty;
  // The count leaves out the terminator, but the terminator is written: an empty string is the
  // count 0 and one zero unit, three bytes. For 254 characters that makes 1 + 2 * 255 = 511 bytes.
  ASSERT_EQ(ZovWriteMtpString(XpString(), &empty), 0u);
  EXPECT_EQ(empty.GetData(), (std::vector<std::uint8_t>{0, 0, 0}));

  ZovMemoryStream longest;
  ASSERT_EQ(ZovWriteMtpString(XpStringFromUtf8StdString(std::string(254, 'a')), &longest), 0u);
  ASSERT_EQ(longest.GetSize(), 511u);
  EXPECT_EQ(longest.GetData()[0], 254);
  EXPECT_EQ(longest.GetData()[1], 'a');
  EXPECT_EQ(longest.GetData()[2], 0);

  ZovMemoryStream tooLong;
  // One more character is refused before anything is written, so the stream stays empty.
  EXPECT_EQ(ZovWriteMtpString(XpStringFromUtf8StdString(std::string(255, 'a')), &tooLong), 0xE302u);
  EXPECT_EQ(tooLong.GetSize(), 0u);
}

TEST(ZovMemoryStreamTest, HeaderReaderDeliversTheHeaderThenTheBody) {
  std::vector<std::uint8_t> body{9, 8, 7};
  std::vector<std::uint8_t> header{1, 2};
  ZovMemStreamReader bodyReader(body);
  ZovAppendHeaderStreamReader reader(bodyReader, header);
  EXPECT_EQ(reader.GetSize(), 5u);
  std::uint8_t buffer[8];
  std::uint32_t read = 0;
  // A buffer too small for the two header bytes is refused and consumes nothing. The next read
  // therefore still starts with the header and adds the first body byte.
  EXPECT_EQ(reader.Read(buffer, 1, &read), 0x8003u);
  ASSERT_EQ(reader.Read(buffer, 3, &read), 0u);
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[2], 9);
  ASSERT_EQ(reader.Read(buffer, 8, &read), 0u);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(reader.Read(buffer, 8, &read), 0x8104u);
}

TEST(ZovMemoryStreamTest, ObjectInfoOfASparseFiveGiBFileCapsTheCompressedSize) {
  char path[] = "/tmp/qln-objinfo-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file is only extended, not written, so it takes up hardly any disk space.
  ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
  close(fd);
  MtpObjectInfo info;
  std::uint64_t size = 0;
  const XpResult made = ZovMakeMtpObjectInfo(XpStringFromUtf8StdString(path), info, 0x1234, &size, nullptr);
  std::vector<std::uint8_t> dataset;
  const XpResult written = ZovWriteMtpObjectInfo(&info, dataset);
  // The file is removed before the assertions, so that a failing one does not leave it behind.
  unlink(path);
  ASSERT_EQ(made, 0u);
  ASSERT_EQ(written, 0u);
  // The caller gets the full 64-bit size, while the dataset has only 32 bits for it and holds
  // 0xFFFFFFFF.
  EXPECT_EQ(size, 5ull << 30);
  // StorageID, ObjectFormat, ProtectionStatus, ObjectCompressedSize.
  EXPECT_EQ(std::vector<std::uint8_t>(dataset.begin(), dataset.begin() + 12),
            (std::vector<std::uint8_t>{0x01, 0x00, 0x01, 0x00, 0x00, 0x30, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
  // ParentObject at offset 38.
  EXPECT_EQ(dataset[38], 0x34);
  EXPECT_EQ(dataset[39], 0x12);
  // Filename: the last path component.
  const std::size_t nameOffset = 52;
  EXPECT_EQ(dataset[nameOffset], XpPathGetFileName(XpStringFromUtf8StdString(path)).GetLength());
  // Two 15-unit dates and an empty keyword string follow the name.
  const std::size_t nameBytes = 1 + 2 * (dataset[nameOffset] + 1);
  EXPECT_EQ(dataset[nameOffset + nameBytes], 15);
  // A 15-unit date takes 1 + 2 * 16 = 33 bytes and the empty string 3. With the 18-character file
  // name, 39 bytes, the dataset has 52 + 39 + 66 + 3 = 160 bytes.
  EXPECT_EQ(dataset.size(), nameOffset + nameBytes + 2 * 33 + 3);
}

}  // namespace
