/*
 * Runs the memory and file stream readers and writers up to and past their limits. A transfer that
 * fits only in part succeeds and reports the smaller count, and the next one on a used-up stream
 * gives XP_E_OUT_OF_RANGE. The memory writer differs once it has data: a write larger than the
 * room left is refused. File streams work from the current position of an open XpFile given to
 * Attach.
 */
#include "XpStream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "XpFile.h"
#include "XpTestTree.h"

namespace {

TEST(XpStreamTest, MemoryReaderDeliversWhatIsLeftThenEndOfStream) {
  const char bytes[5] = {'a', 'b', 'c', 'd', 'e'};
  XpMemStreamReader reader(bytes, 5);
  char out[3];
  std::uint64_t got = 0;
  EXPECT_EQ(reader.Read(out, 3, &got), XP_S_OK);
  EXPECT_EQ(got, 3u);
  // Two of the five bytes are left, so a request for three succeeds with a count of 2; only a read
  // that finds nothing reports the end.
  EXPECT_EQ(reader.Read(out, 3, &got), XP_S_OK);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(std::string(out, 2), "de");
  EXPECT_EQ(reader.Read(out, 3, &got), XP_E_OUT_OF_RANGE);
  EXPECT_EQ(reader.GetPosition(), 5);
  EXPECT_EQ(reader.Write(out, 1, nullptr), XP_E_NOTIMPL);
  EXPECT_EQ(reader.Attach(nullptr, 0), XP_E_NOTIMPL);
}

TEST(XpStreamTest, MemoryWriterFillsItsCapacityAndRefusesOverflow) {
  struct {
    std::uint64_t firstCount;
    std::uint64_t secondCount;
    XpResult secondResult;
    const char* stored;
  } cases[] = {
      {6, 0, XP_S_OK, "abcd"},  // longer than the capacity at 0: the first bytes
      {2, 2, XP_S_OK, "abab"},
      {2, 3, XP_E_OUTOFMEMORY, "ab\0\0"},  // past the room left: refused, room cleared
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    XpMemStreamWriter writer(buffer, 4);
    std::uint64_t written = 0;
    EXPECT_EQ(writer.Write("abcdef", cases[i].firstCount, &written), XP_S_OK) << "case " << i;
    if (cases[i].secondCount) {
      EXPECT_EQ(writer.Write("abc", cases[i].secondCount, &written), cases[i].secondResult) << "case " << i;
    }
    // The explicit length of 4 makes the comparison include the zero bytes of the refused case.
    EXPECT_EQ(std::string(buffer, 4), std::string(cases[i].stored, 4)) << "case " << i;
  }
  XpMemStreamWriter empty(nullptr, 0);
  EXPECT_EQ(empty.Write("a", 1, nullptr), XP_E_OUT_OF_RANGE);
}

TEST(XpStreamTest, FileReaderDeliversTheRestOfTheFileFromItsPosition) {
  XpTestTree tree;
  std::string content(100, '\0');
  for (int i = 0; i < 100; ++i) content[i] = static_cast<char>(i);
  tree.Write("f", content);
  XpFile file(tree.Path("f"));
  ASSERT_EQ(file.Open(XP_FILE_READ, XP_FILE_SHARE_READ), XP_S_OK);
  ASSERT_EQ(file.Seek(40, XP_SEEK_BEGIN), XP_S_OK);
  XpFileStreamReader reader;
  EXPECT_EQ(reader.Attach(nullptr, 0), XP_E_FILE_INVALIDARG);
  char out[256];
  EXPECT_EQ(reader.Read(out, 10, nullptr), XP_E_NOT_OPEN);
  // The file has 100 bytes and stands at 40, so 60 remain: a size of 61 is refused, and 0 means
  // all that remains.
  EXPECT_EQ(reader.Attach(&file, 61), XP_E_FILE_INVALIDARG);
  ASSERT_EQ(reader.Attach(&file, 0), XP_S_OK);
  EXPECT_EQ(reader.GetSize(), 60);
  // Reads of 25 deliver 25, 25 and 10 bytes; the fourth fails and ends the loop.
  std::uint64_t got = 0, total = 0;
  while (reader.Read(out + total, 25, &got) == XP_S_OK) total += got;
  EXPECT_EQ(total, 60u);
  EXPECT_EQ(std::string(out, 60), content.substr(40));
  EXPECT_EQ(reader.Read(nullptr, 1, &got), XP_E_INVALIDARG);
  // The stream is already at its end here, yet bad arguments still give XP_E_INVALIDARG, so they
  // are checked first. The count is one more than a signed 32-bit integer holds.
  EXPECT_EQ(reader.Read(out, 0x80000000ull, &got), XP_E_INVALIDARG);
}

TEST(XpStreamTest, FileWriterStopsAtItsLimit) {
  XpTestTree tree;
  XpFile file(tree.Path("f"));
  ASSERT_EQ(file.Open(XP_FILE_WRITE, XP_FILE_SHARE_READ), XP_S_OK);
  XpFileStreamWriter writer;
  ASSERT_EQ(writer.Attach(&file, 5), XP_S_OK);
  std::uint64_t written = 0;
  EXPECT_EQ(writer.Write("abc", 3, &written), XP_S_OK);
  // Three of the five allowed bytes are used, so only "de" is written and the call still succeeds.
  EXPECT_EQ(writer.Write("defg", 4, &written), XP_S_OK);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(writer.Write("h", 1, &written), XP_E_OUT_OF_RANGE);
  EXPECT_EQ(writer.Read(nullptr, 1, nullptr), XP_E_NOTIMPL);
  file.Close();
  EXPECT_EQ(tree.Read("f"), "abcde");
}

}  // namespace
