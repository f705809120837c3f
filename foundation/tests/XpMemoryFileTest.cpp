/*
 * Drives an in-memory file through its public calls and checks results, sizes, positions and
 * buffers. The first Write makes an owned buffer without any Open; later calls work at a position
 * that reads and writes advance, so the tests seek before reading data back. Ownership decides the
 * rest: an owned buffer is copied along with the file, while a caller's buffer is shared until a
 * write no longer fits. Each test builds its own files, so their order does not matter.
 */
#include "XpMemoryFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

TEST(XpMemoryFileTest, GrowsInStepsOf64KiB) {
  XpMemoryFile file;
  std::vector<char> bytes(65536, 'z');
  std::uint64_t written = 0;
  EXPECT_EQ(file.Write(bytes.data(), 10, &written), XP_S_OK);
  EXPECT_EQ(file.GetSize(), 10);
  EXPECT_EQ(file.GetCapacity(), 65536);
  EXPECT_EQ(file.Tell(), 10);
  // 10 + 65526 fills the step exactly, so the capacity must stay at 65536; the single byte after
  // it forces the next step, 131072.
  EXPECT_EQ(file.Write(bytes.data(), 65536 - 10, &written), XP_S_OK);
  EXPECT_EQ(file.GetCapacity(), 65536);
  EXPECT_EQ(file.Write(bytes.data(), 1, &written), XP_S_OK);
  EXPECT_EQ(file.GetCapacity(), 131072);
  // The writes left the position at 65537, the end of the content, so reading needs a seek back
  // first.
  EXPECT_EQ(file.Seek(0, XP_SEEK_BEGIN), XP_S_OK);
  std::uint64_t got = 0;
  EXPECT_EQ(file.Read(bytes.data(), 100, &got), XP_S_OK);
  EXPECT_EQ(got, 100u);
  // An exact multiple yields the next step up, which is why 0 gives 65536 and not 0.
  EXPECT_EQ(XpMemoryFile::CapacityFor(65536), 131072);
  EXPECT_EQ(XpMemoryFile::CapacityFor(0), 65536);
}

TEST(XpMemoryFileTest, ReadAtTheEndAndShortReads) {
  XpMemoryFile file;
  char out[8];
  // Starts at 9 so that the zero below proves a failed read resets the count.
  std::uint64_t got = 9;
  EXPECT_EQ(file.Read(out, 4, &got), XP_E_EOF);
  EXPECT_EQ(got, 0u);
  file.Write("abc", 3, nullptr);
  file.Seek(1, XP_SEEK_BEGIN);
  // Eight bytes are asked for and two remain after position 1: a short read still succeeds, and
  // end of file is reported when nothing is left.
  EXPECT_EQ(file.Read(out, 8, &got), XP_S_OK);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(file.Read(out, 8, &got), XP_E_EOF);
}

TEST(XpMemoryFileTest, PositionsOutsideTheContentAreRefused) {
  XpMemoryFile file;
  file.Write("abcdef", 6, nullptr);
  // Targets from 0 to 6 are accepted, the end included. A refused seek leaves the position at 6,
  // and INT64_MAX from position 6 would overflow a plain addition.
  struct {
    std::int64_t offset;
    int origin;
    XpResult result;
    std::int64_t position;
  } cases[] = {
      {2, XP_SEEK_BEGIN, XP_S_OK, 2},
      {-1, XP_SEEK_BEGIN, XP_E_FILE_INVALIDARG, 6},
      {7, XP_SEEK_BEGIN, XP_E_FILE_INVALIDARG, 6},
      {-2, XP_SEEK_END, XP_S_OK, 4},
      {1, XP_SEEK_END, XP_E_FILE_INVALIDARG, 6},
      {-7, XP_SEEK_CURRENT, XP_E_FILE_INVALIDARG, 6},
      {INT64_MAX, XP_SEEK_CURRENT, XP_E_FILE_INVALIDARG, 6},
      {6, XP_SEEK_BEGIN, XP_S_OK, 6},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    file.Seek(6, XP_SEEK_BEGIN);
    EXPECT_EQ(file.Seek(cases[i].offset, cases[i].origin), cases[i].result) << "case " << i;
    EXPECT_EQ(file.Tell(), cases[i].position) << "case " << i;
  }
}

TEST(XpMemoryFileTest, OpenForWritingEmptiesAndOpenForReadingKeeps) {
  XpMemoryFile file;
  file.Write("abc", 3, nullptr);
  EXPECT_EQ(file.Open(XP_FILE_READ, 0), XP_S_OK);
  EXPECT_EQ(file.GetSize(), 3);
  EXPECT_EQ(file.Open(XP_FILE_WRITE, 0), XP_S_OK);
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_EQ(file.Tell(), 0);
  // With no buffer at all, SetSize is refused, although Write in the same state creates one.
  EXPECT_EQ(XpMemoryFile().SetSize(10), XP_E_NOT_OPEN);
}

TEST(XpMemoryFileTest, CopiesNeverShareAnOwnedBuffer) {
  XpMemoryFile original;
  original.Write("hello", 5, nullptr);
  XpMemoryFile copy(original);
  EXPECT_NE(copy.GetBuffer(), original.GetBuffer());
  EXPECT_EQ(copy.GetSize(), 5);
  EXPECT_EQ(copy.Tell(), 5);
  EXPECT_EQ(std::memcmp(copy.GetBuffer(), "hello", 5), 0);
  copy.Seek(0, XP_SEEK_BEGIN);
  copy.Write("J", 1, nullptr);
  EXPECT_EQ(original.GetBuffer()[0], 'h');
  XpMemoryFile assigned;
  // Gives the target a buffer of its own, so the assignment also has to dispose of that one.
  assigned.Write("x", 1, nullptr);
  assigned = original;
  EXPECT_NE(assigned.GetBuffer(), original.GetBuffer());
  EXPECT_EQ(assigned.GetOwnership(), XpMemoryFile::kOwned);
  // Each destructor frees its own buffer exactly once (the sanitizer build checks it).
}

TEST(XpMemoryFileTest, ACallersBufferIsNeverFreedNorWrittenPastItsEnd) {
  char callers[4] = {'a', 'b', 'c', 'd'};
  {
    XpMemoryFile file(callers, 4);
    EXPECT_EQ(file.GetOwnership(), XpMemoryFile::kCallers);
    // Copying a file on a caller's buffer copies the pointer, not the bytes.
    XpMemoryFile copy(file);
    EXPECT_EQ(copy.GetBuffer(), reinterpret_cast<unsigned char*>(callers));
    char out[4];
    std::uint64_t got = 0;
    EXPECT_EQ(file.Read(out, 4, &got), XP_S_OK);
    EXPECT_EQ(got, 4u);
    // The read left the position at 4, so two more bytes need 6 and the caller's array holds 4.
    // The file moves the content to an owned buffer and appends there.
    EXPECT_EQ(file.Write("ef", 2, nullptr), XP_S_OK);
    EXPECT_EQ(file.GetOwnership(), XpMemoryFile::kOwned);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(file.GetBuffer()), 6), "abcdef");
    EXPECT_EQ(copy.Detach(), callers);
    EXPECT_EQ(copy.GetBuffer(), nullptr);
  }
  // Checked after both files are destroyed, so neither the write nor a destructor may have touched
  // the array.
  EXPECT_EQ(std::string(callers, 4), "abcd");
}

TEST(XpMemoryFileTest, AttachDetachAndReset) {
  XpMemoryFile file;
  auto* owned = static_cast<unsigned char*>(std::malloc(8));
  std::memcpy(owned, "12345678", 8);
  // Passing true hands the malloc block to the file, so the test does not free it.
  file.Attach(owned, 8, true);
  EXPECT_EQ(file.GetSize(), 8);
  EXPECT_EQ(file.GetCapacity(), 8);
  EXPECT_EQ(file.SetSize(3), XP_S_OK);
  // Shrinking to 3 still replaces the attached 8 bytes with a full step.
  EXPECT_EQ(file.GetCapacity(), 65536);
  EXPECT_EQ(file.SetSize(5), XP_S_OK);
  // Growing from 3 to 5 must show zeros, not the old '4' and '5'. The explicit length keeps those
  // zeros in the comparison.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file.GetBuffer()), 5), std::string("123\0\0", 5));
  // An owned buffer is not given out: Detach returns null and leaves the file empty.
  EXPECT_EQ(file.Detach(), nullptr);
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_EQ(file.GetOwnership(), XpMemoryFile::kNoBuffer);
}

TEST(XpMemoryFileTest, AFailedGrowthWritesNothing) {
  XpMemoryFile file;
  file.Write("ab", 2, nullptr);
  std::uint64_t written = 99;
  // The length is far beyond the one-letter source, so the growth must fail before any byte is
  // copied.
  EXPECT_EQ(file.Write("x", UINT64_MAX / 2, &written), XP_E_DISK_FULL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(file.GetSize(), 2);
  EXPECT_EQ(file.Write(nullptr, 1, &written), XP_E_FILE_INVALIDARG);
}

TEST(XpMemoryFileTest, TimesNameAndTypedValues) {
  XpMemoryFile file;
  XpDateTime creation, lastWrite, lastAccess;
  EXPECT_EQ(file.GetTimes(&creation, &lastWrite, &lastAccess), XP_S_OK);
  EXPECT_TRUE(creation.IsValid());
  EXPECT_TRUE(lastAccess.IsValid());
  // rfind with position 0 matches at the start of the text and nowhere else, which makes it a
  // prefix test.
  EXPECT_EQ(file.GetName().ToUtf8().rfind("Memory File(", 0), 0u);
  EXPECT_EQ(file.WriteUInt32(0x01020304, XP_BYTE_ORDER_BIG), XP_S_OK);
  EXPECT_EQ(std::memcmp(file.GetBuffer(), "\x01\x02\x03\x04", 4), 0);
  file.Seek(0, XP_SEEK_BEGIN);
  std::uint32_t value = 0;
  EXPECT_EQ(file.ReadUInt32(&value, XP_BYTE_ORDER_BIG), XP_S_OK);
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_FALSE(file.IsReadOnly());
  EXPECT_EQ(file.Close(), XP_S_OK);
}

}  // namespace
