/*
 * Runs the tasks that send part of a file to the console and write a received part into one, and
 * checks the answers, the bytes sent and the file left on disk. SetUp registers a 1000-byte file
 * as handle 500 and its folder as 501. AskFor and Send set the console's request data first, then
 * run one task and return its report, which the tests compare with the request id and a response
 * code. A refused read must also leave nothing sent.
 */
#include "ZovPartOfObjectTasks.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "TransferTestSupport.h"
#include "ZovStreamAdapters.h"

namespace {

using namespace transfertest;

constexpr std::uint32_t kRequest = 0x61;
constexpr std::uint64_t kAll = UINT64_MAX;

class PartOfObjectTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    path_ = Folder() + "/song.mp3";
    content_ = Pattern(1000, 5);
    WriteFile(path_, content_);
    app_.Add(500, 0x10000100, path_);
    app_.Add(501, 0x20000000, Folder());
  }
  // The probe is set through a free function, not held by the fixture, so it is cleared here, also
  // after a failed test, before another test can meet it.
  void TearDown() override {
    ZovSetFatVolumeProbeForTesting(nullptr);
    ConsoleTest::TearDown();
  }
  // Asks for a range and gives the report and what the console received (empty: nothing sent).
  std::vector<std::uint32_t> AskFor(std::vector<std::uint8_t> request, std::vector<std::uint8_t>* sent) {
    requests_->SetRequestData(0x952B, std::move(request));
    // Receipts pile up within a test. The count taken before the run tells a new send from an old
    // one; without it a refused request would return the data of the case before.
    const std::size_t before = requests_->Receipts(0x952C).size();
    ZovTaskEventSendPartOfObject task(0xC115, kRequest);
    auto report = RunTask(task);
    const auto receipts = requests_->Receipts(0x952C);
    sent->clear();
    if (receipts.size() > before) *sent = receipts.back().data;
    return report;
  }
  std::vector<std::uint32_t> Send(std::vector<std::uint8_t> phase) {
    requests_->SetRequestData(0x952F, std::move(phase));
    ZovTaskEventGetPartOfObject task(0xC118, kRequest);
    return RunTask(task);
  }
  // A sent range is a 64-bit byte count followed by the bytes, so 300 bytes of the file arrive as
  // 308.
  static std::vector<std::uint8_t> WithLength(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out = qlnsim::Bytes().U64(bytes.size()).Get();
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  }
  // The iterators are not checked: offset plus size must stay within the 1000 bytes of content_.
  std::vector<std::uint8_t> Range(std::size_t offset, std::size_t size) const {
    return std::vector<std::uint8_t>(content_.begin() + static_cast<std::ptrdiff_t>(offset),
                                     content_.begin() + static_cast<std::ptrdiff_t>(offset + size));
  }

  std::string path_;
  std::vector<std::uint8_t> content_;
};

// With 1000 bytes in the file, 100 + 900 just fits and 100 + 901 is refused. A size of all ones
// stands for the whole file at offset 0 only. In the wrapping cases 2 + (2^64 - 2) comes to 0 and
// (2^64 - 1) + 2 to 1, sums that would look in range if they were simply added and compared.
TEST_F(PartOfObjectTest, RangesAreSentWithTheirLengthOrRefusedWithoutSendingAnything) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> request;
    std::uint32_t response;
    std::size_t offset;
    std::size_t size;
  } cases[] = {
      {"whole file", qlnsim::PartRequest(500, 0, kAll), 0x2001, 0, 1000},
      {"a middle range", qlnsim::PartRequest(500, 100, 300), 0x2001, 100, 300},
      {"a range ending at the end", qlnsim::PartRequest(500, 100, 900), 0x2001, 100, 900},
      {"one byte past the end", qlnsim::PartRequest(500, 100, 901), 0xA01A, 0, 0},
      {"all ones from an offset", qlnsim::PartRequest(500, 100, kAll), 0xA004, 0, 0},
      {"an offset past the end", qlnsim::PartRequest(500, 1001, 1), 0xA01A, 0, 0},
      // Pairs whose sum wraps past 2^64 must meet the end check.
      {"wrapping size", qlnsim::PartRequest(500, 2, kAll - 1), 0xA01A, 0, 0},
      {"wrapping offset", qlnsim::PartRequest(500, kAll, 2), 0xA01A, 0, 0},
      {"an empty range", qlnsim::PartRequest(500, 0, 0), 0xA004, 0, 0},
      {"a folder", qlnsim::PartRequest(501, 0, 10), 0xA00A, 0, 0},
      {"an unknown handle", qlnsim::PartRequest(999, 0, 10), 0xA003, 0, 0},
      {"a short request", qlnsim::Bytes().U32(500).U64(0).U32(10).Get(), 0xA004, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> sent;
    const auto report = AskFor(c.request, &sent);
    EXPECT_EQ(report, (std::vector<std::uint32_t>{kRequest, c.response}));
    if (c.response == 0x2001) {
      EXPECT_EQ(sent, WithLength(Range(c.offset, c.size)));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST_F(PartOfObjectTest, AFileThatIsGoneAnswersStoreNotAvailable) {
  std::filesystem::remove(path_);
  std::vector<std::uint8_t> sent;
  EXPECT_EQ(AskFor(qlnsim::PartRequest(500, 0, 10), &sent), (std::vector<std::uint32_t>{kRequest, 0x2013}));
  // The phase promises one byte and carries none, yet the missing file decides the answer.
  EXPECT_EQ(Send(qlnsim::PartRequest(500, 0, 1)), (std::vector<std::uint32_t>{kRequest, 0x2013}));
}

TEST_F(PartOfObjectTest, AFileOnAnUnmountedFileSystemAnswersStoreNotAvailable) {
  const std::string mountPoint = Folder() + "/drive";
  std::filesystem::create_directories(mountPoint);
  // Mounting needs privileges that a test run may lack, so a refusal skips the test instead of
  // failing it.
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Nothing stays mounted, whatever fails below.
  struct Unmount {
    std::string path;
    // MNT_DETACH works even while a file on the mount is open. After the test's own unmount this
    // second call fails, and its result is ignored.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  const std::string file = mountPoint + "/clip.mp3";
  WriteFile(file, content_);
  app_.Add(502, 0x10000100, file);
  std::vector<std::uint8_t> sent;
  // This read has to succeed: it gets the file opened, without which the refusal below would prove
  // nothing about a file already in use.
  ASSERT_EQ(AskFor(qlnsim::PartRequest(502, 0, 10), &sent), (std::vector<std::uint32_t>{kRequest, 0x2001}));
  // The cache still holds the file open, as a pulled drive would leave it.
  ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(AskFor(qlnsim::PartRequest(502, 0, 10), &sent), (std::vector<std::uint32_t>{kRequest, 0x2013}));
  EXPECT_TRUE(sent.empty());
}

TEST_F(PartOfObjectTest, ReceivedPartsAreWrittenAtTheirOffsetOrRefusedWithTheSinksAnswer) {
  std::vector<std::uint8_t> phase = qlnsim::PartRequest(500, 200, 100000);
  const std::vector<std::uint8_t> payload = Pattern(100000, 42);
  phase.insert(phase.end(), payload.begin(), payload.end());
  EXPECT_EQ(Send(phase), (std::vector<std::uint32_t>{kRequest, 0x2001}));
  // The part starts at 200 and runs past the old end at 1000, so the first 200 bytes stay and the
  // file grows to 100200.
  std::vector<std::uint8_t> expected = Range(0, 200);
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(ReadFile(path_), expected);

  // The original content is put back so that the last comparison shows that none of the refused
  // writes below changed the file.
  WriteFile(path_, content_);
  EXPECT_EQ(Send(qlnsim::PartRequest(501, 0, 1)), (std::vector<std::uint32_t>{kRequest, 0xA003}));
  // Each volume now counts as FAT, where a file must stay below 4 GiB. 0xFFFFFFF0 + 0x20 is
  // 0x100000010, just past that limit.
  ZovSetFatVolumeProbeForTesting([](const XpString&) { return true; });
  EXPECT_EQ(Send(qlnsim::PartRequest(500, 0xFFFFFFF0, 0x20)), (std::vector<std::uint32_t>{kRequest, 0xA005}));
  // A 32-bit handle with a 64-bit offset and size takes 20 bytes, one more than a packet can now
  // carry.
  requests_->SetPacketPayload(19);
  EXPECT_EQ(Send(qlnsim::PartRequest(500, 0, 1)), (std::vector<std::uint32_t>{kRequest, 0xA004}));
  EXPECT_EQ(ReadFile(path_), content_);
}

}  // namespace
