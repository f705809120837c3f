/*
 * Checks the Wqk functions against images made by Build, comparing both result codes and exact
 * bytes. Most tests turn an image into a WqkFile, through a descriptor or a memory buffer, then
 * find an entry by key, read or change its value, and close the handle. The fixture owns the temp
 * files and the descriptors registered with it, while the tests close their own WqkFile handles.
 * Writing tests then read the file or buffer again, so that a change seen only through the old
 * handle does not pass.
 */
#include "WqkFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "WqkImage.h"

namespace {

using wqk_test::Build;
using wqk_test::Int32;
using wqk_test::Item;

// Keys must stay in ascending order, or validated opens refuse the image. The explicit string
// sizes keep the final zero, which counts towards the length. With four entries the key table
// starts at 20 + 16 * 4 = 84, its 45 bytes are padded to 48, the data table starts at 132, and its
// 264 bytes bring the file to 396. The byte patches in the refusal test depend on this layout.
const std::vector<Item> kSample = {
    {"CATEGORY", WQK_TYPE_TEXT, std::string("FM\0", 3), 4},
    {"PARENTAL_LEVEL", WQK_TYPE_INT32, Int32(5), 4},
    {"SAVEDATA_TITLE", WQK_TYPE_TEXT, std::string("Slot 1\0", 7), 128},
    {"TITLE", WQK_TYPE_TEXT, std::string("Game\0", 5), 128},
};

class WqkTest : public ::testing::Test {
 protected:
  // Writes the bytes to a file of the temp folder and opens it for reading.
  int OpenBytes(const std::vector<uint8_t>& bytes, int flags = O_RDONLY) {
    const std::string path = m_folder.Path() + "/PARAM" + std::to_string(m_files++) + ".SFO";
    EXPECT_TRUE(wqk_test::WriteFile(path, bytes));
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // Registered here so that TearDown closes it even when a fatal assertion ends the test early;
    // callers must not close it themselves.
    m_fds.push_back(fd);
    return fd;
  }
  // Only makes up a name, without creating the file. It shares the counter with OpenBytes, so no
  // number is used twice within a test.
  std::string NewPath() { return m_folder.Path() + "/out" + std::to_string(m_files++) + ".SFO"; }

  // Runs before the fixture's members are destroyed, so the descriptors are closed before m_folder
  // deletes the files.
  void TearDown() override {
    for (int fd : m_fds) close(fd);
  }

  wqk_test::TempFolder m_folder;
  std::vector<int> m_fds;
  int m_files = 0;
};

// Returns exactly the stored length, including a text's final zero, so expected strings need
// explicit sizes. Failures come back as marker texts, which make a failed comparison show which
// step went wrong; any error from the look-up counts as absent.
std::string ReadText(WqkFile* file, const char* key) {
  WqkEntry* entry = nullptr;
  if (WqkFindKey(file, key, &entry) != 0) return "<absent>";
  uint32_t length = 0;
  WqkGetEntryInfo(file, entry, nullptr, &length, nullptr);
  std::string value(length, '\0');
  if (WqkReadValue(file, entry, value.data(), length) != 0) return "<unreadable>";
  return value;
}

TEST_F(WqkTest, WriterProducesTheFormatByteForByte) {
  WqkFile* file = nullptr;
  ASSERT_EQ(0u, WqkCreate(&file));
  // Added out of order, with capacities that are not multiples of 4.
  char title[128] = "Game";
  char savedataTitle[128] = "Slot 1";
  char category[4] = "FM";
  uint8_t level[4] = {5, 0, 0, 0};
  // The last two arguments are length and capacity. To match kSample, the writer has to sort the
  // keys and round 127 up to 128 and, for CATEGORY, 3 up to 4. The arrays already have the rounded
  // sizes, and they must outlive the write because an entry uses the caller's buffer.
  ASSERT_EQ(0u, WqkAddEntry(file, "TITLE", title, WQK_TYPE_TEXT, 5, 127));
  ASSERT_EQ(0u, WqkAddEntry(file, "SAVEDATA_TITLE", savedataTitle, WQK_TYPE_TEXT, 7, 128));
  ASSERT_EQ(0u, WqkAddEntry(file, "PARENTAL_LEVEL", level, WQK_TYPE_INT32, 4, 4));
  ASSERT_EQ(0u, WqkAddEntry(file, "CATEGORY", category, WQK_TYPE_TEXT, 3, 3));

  const std::string path = NewPath();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0u, WqkWriteFile(file, fd));
  close(fd);
  EXPECT_EQ(0u, WqkClose(file));
  EXPECT_EQ(Build(kSample), wqk_test::ReadFile(path));

  // Opening the result with validation also shows that the writer's output meets the strict rules
  // on order, types and spacing.
  const int readFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readFd, 0);
  m_fds.push_back(readFd);
  ASSERT_EQ(0u, WqkOpenValidated(readFd, &file));
  EXPECT_EQ(std::string("Game\0", 5), ReadText(file, "TITLE"));
  EXPECT_EQ(Int32(5), ReadText(file, "PARENTAL_LEVEL"));
  EXPECT_EQ(std::string("FM\0", 3), ReadText(file, "CATEGORY"));
  WqkEntry* entry = nullptr;
  EXPECT_EQ(WQK_E_NOTFOUND, WqkFindKey(file, "DETAIL", &entry));
  WqkClose(file);
}

// Each case starts from a built image, breaks one aspect of it and tries three ways of opening it.
// The last rows mark the difference between them: the plain open accepts unsorted keys, gaps
// between values, unknown types, lengths over capacity and trailing bytes, while both validated
// forms refuse them.
TEST_F(WqkTest, OpensAreRefusedWithTheCodeOfWhatIsBroken) {
  using Change = std::function<void(std::vector<uint8_t>&)>;
  auto set32 = [](size_t at, uint32_t v) {
    // Captures by copy because the returned function runs later, when at and v no longer exist.
    return Change([=](std::vector<uint8_t>& b) { wqk_test::Put32(b, at, v); });
  };
  auto set16 = [](size_t at, uint32_t v) {
    return Change([=](std::vector<uint8_t>& b) { wqk_test::Put16(b, at, v); });
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    // A null change leaves the image as built, for cases where the items alone decide the result.
    Change change;
    uint32_t plain;      // WqkOpen
    uint32_t validated;  // WqkOpenValidated
    uint32_t memory;     // WqkOpenMemoryValidated
  };
  // 31 characters and the final zero fill 32 bytes; the case with 32 characters shows that one
  // more is refused.
  const std::vector<Item> kLong = {{std::string(31, 'K'), WQK_TYPE_INT32, Int32(1), 4}};
  const uint32_t ok = 0;
  // Patches address header fields at 4 (version), 8 (key table), 12 (data table) and 16 (count).
  // Entry i starts at 20 + 16 * i, with its key offset at +0, type at +2, length at +4, capacity
  // at +8 and data offset at +12. So 20 + 16 * 3 + 12 = 80 is the data offset of TITLE. Images
  // that end before the header or index does give WQK_E_IO through a descriptor but WQK_E_INVALID
  // from memory.
  const Case cases[] = {
      {"sound", kSample, nullptr, ok, ok, ok},
      {"header only", {}, nullptr, ok, ok, ok},
      {"longest key", kLong, nullptr, ok, ok, ok},
      {"short header", kSample, [](auto& b) { b.resize(12); }, WQK_E_IO, WQK_E_IO, WQK_E_INVALID},
      {"magic", kSample, [](auto& b) { b[1] = 'X'; }, WQK_E_MAGIC, WQK_E_MAGIC, WQK_E_MAGIC},
      {"version 1.2", kSample, set32(4, 0x0102), WQK_E_VERSION, WQK_E_VERSION, WQK_E_VERSION},
      {"too many entries", kSample, set32(16, 262145), WQK_E_NOMEM, WQK_E_NOMEM, WQK_E_NOMEM},
      {"data table before key table", kSample, set32(12, 20), WQK_E_INVALID, WQK_E_INVALID, WQK_E_INVALID},
      {"index past the end", kSample, set32(16, 4000), WQK_E_IO, WQK_E_IO, WQK_E_INVALID},
      {"key table inside the index", kSample, set32(8, 40), WQK_E_INVALID, WQK_E_INVALID, WQK_E_INVALID},
      {"data table past the end", kSample, set32(12, 0x10000), WQK_E_INVALID, WQK_E_INVALID, WQK_E_INVALID},
      {"key table over 32 bytes a key",
       {{"A", WQK_TYPE_INT32, Int32(1), 4}},
       set32(12, 20 + 16 + 36),
       WQK_E_INVALID,
       WQK_E_INVALID,
       WQK_E_INVALID},
      {"key offset past the key table", kSample, set16(20 + 16, 0x7000), WQK_E_INVALID, WQK_E_INVALID, WQK_E_INVALID},
      {"key of 32 characters",
       {{std::string(32, 'K'), WQK_TYPE_INT32, Int32(1), 4}},
       nullptr,
       WQK_E_INVALID,
       WQK_E_INVALID,
       WQK_E_INVALID},
      {"key without its end", kLong,
       [](auto& b) {
         // With one item the key table starts at 20 + 16 = 36, so the key's only zero is byte 67.
         // Overwriting it leaves the table without a terminator.
         b[36 + 31] = 'K';
         b[36 + 32 - 1] = 'K';
       },
       WQK_E_INVALID, WQK_E_INVALID, WQK_E_INVALID},
      {"value past the end", kSample, set32(20 + 16 * 3 + 12, 0x1000), WQK_E_INVALID, WQK_E_INVALID, WQK_E_INVALID},
      {"length past the end", kSample, set32(20 + 16 * 3 + 4, 0x1000), WQK_E_INVALID, WQK_E_INVALID, WQK_E_INVALID},
      {"file cut inside the last value", kSample, [](auto& b) { b.erase(b.end() - 200, b.end()); }, WQK_E_INVALID,
       WQK_E_INVALID, WQK_E_INVALID},
      {"keys out of order", {kSample[3], kSample[0]}, nullptr, ok, WQK_E_INVALID, WQK_E_INVALID},
      {"value areas out of step", kSample, set32(20 + 16 + 12, 6), ok, WQK_E_INVALID, WQK_E_INVALID},
      {"unknown type", kSample, set16(20 + 2, 0x0604), ok, WQK_E_INVALID, WQK_E_INVALID},
      {"length over capacity", kSample, set32(20 + 4, 5), ok, WQK_E_INVALID, WQK_E_INVALID},
      {"bytes after the last value", kSample, [](auto& b) { b.push_back(0); }, ok, WQK_E_INVALID, WQK_E_INVALID},
      {"number sign in a key", {{"A#B", WQK_TYPE_INT32, Int32(1), 4}}, nullptr, ok, WQK_E_INVALID, WQK_E_INVALID},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Build(c.items);
    if (c.change) c.change(bytes);
    // A non-null start value proves that a failed open resets the pointer. The closes below rely
    // on that too, since a stale handle would be closed twice.
    WqkFile* file = reinterpret_cast<WqkFile*>(1);
    const int fd = OpenBytes(bytes);
    EXPECT_EQ(c.plain, WqkOpen(fd, &file)) << c.name;
    EXPECT_EQ(c.plain == 0, file != nullptr) << c.name;
    if (file) WqkClose(file);
    // Uses the same descriptor again, so WqkClose is expected to leave it open, and the open must
    // not depend on where the previous one left the file position.
    EXPECT_EQ(c.validated, WqkOpenValidated(fd, &file)) << c.name;
    if (file) WqkClose(file);
    EXPECT_EQ(c.memory, WqkOpenMemoryValidated(bytes.data(), bytes.size(), &file)) << c.name;
    if (file) WqkClose(file);
  }
}

// Build({}) gives just the 20-byte header, so this covers a count of zero, with the empty key
// among those looked up.
TEST_F(WqkTest, EveryLookUpInAnEmptyFileReportsNotFound) {
  WqkFile* file = nullptr;
  ASSERT_EQ(0u, WqkOpen(OpenBytes(Build({})), &file));
  WqkEntry* entry = nullptr;
  for (const char* key : {"TITLE", "", "A"}) EXPECT_EQ(WQK_E_NOTFOUND, WqkFindKey(file, key, &entry)) << key;
  WqkClose(file);
}

// The expected results are those of a search that halves the index. CATEGORY is the middle of the
// three entries and is met at once; TITLE sorts after it but is stored before it, so the search
// goes the wrong way.
TEST_F(WqkTest, KeysOutOfOrderMayBeMissed) {
  WqkFile* file = nullptr;
  ASSERT_EQ(0u, WqkOpen(OpenBytes(Build({kSample[3], kSample[0], kSample[1]})), &file));
  WqkEntry* entry = nullptr;
  EXPECT_EQ(WQK_E_NOTFOUND, WqkFindKey(file, "TITLE", &entry));
  EXPECT_EQ(0u, WqkFindKey(file, "CATEGORY", &entry));
  WqkClose(file);
}

TEST_F(WqkTest, ValueLongerThanTheDestinationIsNotCopied) {
  WqkFile* file = nullptr;
  ASSERT_EQ(0u, WqkOpen(OpenBytes(Build(kSample)), &file));
  WqkEntry* entry = nullptr;
  ASSERT_EQ(0u, WqkFindKey(file, "PARENTAL_LEVEL", &entry));
  // The filler reveals a partial copy: with room for 3 of the 4 bytes, the read must fail without
  // touching the first one.
  uint8_t destination[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(WQK_E_TOOSMALL, WqkReadValue(file, entry, destination, 3));
  EXPECT_EQ(0xEE, destination[0]);
  EXPECT_EQ(0u, WqkReadValue(file, entry, destination, 4));
  EXPECT_EQ(5, destination[0]);
  uint16_t type = 0;
  EXPECT_EQ(0u, WqkGetEntryType(file, entry, &type));
  EXPECT_EQ(WQK_TYPE_INT32, type);
  WqkClose(file);
}

TEST_F(WqkTest, ValuesWrittenIntoAnOpenFileReadBack) {
  const std::string path = NewPath();
  ASSERT_TRUE(wqk_test::WriteFile(path, Build(kSample)));
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  m_fds.push_back(fd);
  WqkFile* file = nullptr;
  ASSERT_EQ(0u, WqkOpenValidated(fd, &file));
  WqkEntry* entry = nullptr;
  ASSERT_EQ(0u, WqkFindKey(file, "TITLE", &entry));
  const std::string longer(200, 'x');
  // 129 is one more than the capacity of TITLE; the source is longer still, so the call never has
  // too few bytes to read.
  EXPECT_EQ(WQK_E_INVALID, WqkWriteValue(file, entry, longer.data(), 129));
  // One byte would fit, so the refusal is about the handle: WqkSetValue works on entries held in
  // memory, and a file opened from a descriptor takes WqkWriteValue instead.
  EXPECT_EQ(WQK_E_INVALID, WqkSetValue(file, entry, "x", 1));
  EXPECT_EQ(0u, WqkWriteValue(file, entry, "New title", 10));
  // The title's length grows from 5 to 10, and this call stores the new length in the file's
  // index. The reopen below reads it from there.
  EXPECT_EQ(0u, WqkFlushLengths(file));
  WqkClose(file);

  ASSERT_EQ(0u, WqkOpenValidated(fd, &file));
  EXPECT_EQ(std::string("New title\0", 10), ReadText(file, "TITLE"));
  // The neighbouring value must be unchanged by the write to TITLE.
  EXPECT_EQ(std::string("Slot 1\0", 7), ReadText(file, "SAVEDATA_TITLE"));
  // Once keys are added or removed, lengths cannot be written in place.
  EXPECT_EQ(0u, WqkRemoveEntry(file, "CATEGORY"));
  EXPECT_EQ(WQK_E_INVALID, WqkFlushLengths(file));
  WqkClose(file);
}

TEST_F(WqkTest, KeysAreAddedAndRemovedOnlyAsTheRulesAllow) {
  WqkFile* file = nullptr;
  ASSERT_EQ(0u, WqkCreate(&file));
  char value[8] = "v";
  EXPECT_EQ(WQK_E_INVALID, WqkAddEntry(file, "", value, WQK_TYPE_TEXT, 2, 4));
  EXPECT_EQ(WQK_E_INVALID, WqkAddEntry(file, std::string(32, 'K').c_str(), value, WQK_TYPE_TEXT, 2, 4));
  // Length 9 exceeds capacity 8 and is refused.
  EXPECT_EQ(WQK_E_INVALID, WqkAddEntry(file, "LONG", value, WQK_TYPE_TEXT, 9, 8));
  EXPECT_EQ(0u, WqkAddEntry(file, "A", value, WQK_TYPE_TEXT, 2, 4));
  EXPECT_EQ(WQK_E_EXISTS, WqkAddEntry(file, "A", value, WQK_TYPE_TEXT, 2, 4));
  EXPECT_EQ(WQK_E_NOTFOUND, WqkRemoveEntry(file, "B"));

  // A key added into the slot of a removed one is stored whole.
  ASSERT_EQ(0u, WqkAddEntry(file, std::string(31, 'Z').c_str(), value, WQK_TYPE_TEXT, 2, 4));
  ASSERT_EQ(0u, WqkRemoveEntry(file, std::string(31, 'Z').c_str()));
  ASSERT_EQ(0u, WqkAddEntry(file, "BB", value, WQK_TYPE_TEXT, 2, 4));
  WqkEntry* entry = nullptr;
  ASSERT_EQ(0u, WqkFindKey(file, "BB", &entry));
  const char* key = nullptr;
  uint32_t capacity = 0;
  ASSERT_EQ(0u, WqkGetEntryInfo(file, entry, &key, nullptr, &capacity));
  EXPECT_STREQ("BB", key);
  EXPECT_EQ(4u, capacity);
  EXPECT_EQ(0u, WqkSetValue(file, entry, "w", 2));
  // The new text shows up in the local array, so the entry refers to the caller's buffer and holds
  // no copy. That buffer must live as long as the entry is used.
  EXPECT_STREQ("w", value);

  // A and BB are already present, and the loop adds 510 more, K2 to K511, for 512 in total. The
  // next key must therefore fail with WQK_E_NOMEM.
  for (int i = 2; i < 512; ++i) {
    ASSERT_EQ(0u, WqkAddEntry(file, ("K" + std::to_string(i)).c_str(), value, WQK_TYPE_TEXT, 2, 4)) << i;
  }
  EXPECT_EQ(WQK_E_NOMEM, WqkAddEntry(file, "FULL", value, WQK_TYPE_TEXT, 2, 4));
  ASSERT_EQ(0u, WqkFindKey(file, "K300", &entry));
  EXPECT_EQ(0u, WqkRemoveEntry(file, "K300"));
  // The entry pointer found before the removal must now be refused. This is checked before FULL is
  // added, because a new key may take over the freed slot.
  EXPECT_EQ(WQK_E_INVALID, WqkGetEntryInfo(file, entry, &key, nullptr, nullptr));
  EXPECT_EQ(0u, WqkAddEntry(file, "FULL", value, WQK_TYPE_TEXT, 2, 4));
  // The last key added must still be found after one entry has been removed and another put in.
  EXPECT_EQ(0u, WqkFindKey(file, "K511", &entry));
  WqkClose(file);
}

// WqkSetValue writes the value and its length straight into bytes with no flush, so the vector
// must outlive the handle and must not be resized meanwhile. Comparing the whole buffer also shows
// that nothing else changed.
TEST_F(WqkTest, MemoryFormChangesTheCallersBuffer) {
  std::vector<uint8_t> bytes = Build(kSample);
  WqkFile* file = nullptr;
  ASSERT_EQ(0u, WqkOpenMemoryValidated(bytes.data(), bytes.size(), &file));
  WqkEntry* entry = nullptr;
  ASSERT_EQ(0u, WqkFindKey(file, "TITLE", &entry));
  EXPECT_EQ(0u, WqkSetValue(file, entry, "Other", 6));
  // The buffer has a fixed layout and size, so a handle opened from memory refuses new keys.
  EXPECT_EQ(WQK_E_INVALID, WqkAddEntry(file, "NEW", nullptr, WQK_TYPE_TEXT, 0, 4));
  WqkClose(file);
  std::vector<uint8_t> expected =
      Build({kSample[0], kSample[1], kSample[2], {"TITLE", WQK_TYPE_TEXT, std::string("Other\0", 6), 128}});
  expected[expected.size() - 128 + 5] = 0;  // the old title's last byte stays behind the new one
  EXPECT_EQ(expected, bytes);
}

TEST(WqkTypeNameTest, NamesAndTypesTranslateBothWays) {
  struct Case {
    uint16_t type;
    const char* name;
  };
  // For F and R names the low byte holds the size written in decimal: 0x0120 is F with 0x20 = 32,
  // and 0x0010 is R with 16.
  const Case cases[] = {{0x0204, "Vs"},  {0x0404, "Vi"}, {0x0504, "Vf"}, {0x0104, "F4"},
                        {0x0120, "F32"}, {0x0008, "R8"}, {0x0010, "R16"}};
  for (const Case& c : cases) {
    // Four bytes are just enough for the longest names here, such as F32 with its final zero.
    char name[4] = {};
    EXPECT_EQ(0u, WqkTypeName(c.type, name, sizeof name)) << c.name;
    EXPECT_STREQ(c.name, name);
    uint16_t type = 0;
    EXPECT_EQ(0u, WqkParseTypeName(c.name, &type)) << c.name;
    EXPECT_EQ(c.type, type) << c.name;
  }
  char name[4];
  // This one translates in one direction only: 0x0304 also gives Vs, but parsing Vs yields 0x0204.
  EXPECT_EQ(0u, WqkTypeName(0x0304, name, sizeof name));
  EXPECT_STREQ("Vs", name);
  for (uint16_t type : {0x0000, 0x0100, 0x0012, 0x0604}) EXPECT_EQ(WQK_E_INVALID, WqkTypeName(type, name, 4)) << type;
  uint16_t type = 0;
  // Text after a complete F size is ignored, so F16x parses as 0x0110, whereas the list below
  // shows that Vsx is refused.
  EXPECT_EQ(0u, WqkParseTypeName("F16x", &type));
  EXPECT_EQ(0x0110, type);
  for (const char* bad : {"", "V", "Vsx", "Vq", "F", "F3", "R64", "X4"})
    EXPECT_EQ(WQK_E_INVALID, WqkParseTypeName(bad, &type)) << bad;
}

}  // namespace
