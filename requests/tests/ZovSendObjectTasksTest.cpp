/*
 * Sends files and folder trees to a simulated console with the send and resume tasks, and checks
 * the objects created there, the order of operations and the report. A test puts files on disk,
 * registers them under handles in app_, links children to their folder and then runs a task. New
 * objects on the console are numbered upwards from 0x1000, so handle order is creation order.
 * Usage counters are compared before and after a run, not by value.
 */
#include "ZovSendObjectTasks.h"

#include <gtest/gtest.h>

#include "TransferTestSupport.h"

namespace {

using namespace transfertest;

constexpr std::uint32_t kRequest = 0x51;
constexpr std::uint32_t kConsoleParent = 0x77;

class SendObjectTest : public ConsoleTest {
 protected:
  // The content follows from size and seed alone, so a test can build it again for comparison
  // instead of keeping it.
  std::string MakeFile(const std::string& name, std::size_t size, std::uint8_t seed) {
    const std::string path = Folder() + "/" + name;
    WriteFile(path, Pattern(size, seed));
    return path;
  }
  // The names the console was given, in order (SendObjectInfo datasets).
  std::vector<std::u16string> CreatedNames() {
    std::vector<std::u16string> names;
    // With nothing created the last handle lies below 0x1000 and the loop does not start. The test
    // for 0 ends it if the 32-bit handle should wrap.
    for (std::uint32_t handle = 0x1000; handle <= console_->LastCreatedHandle() && handle != 0; ++handle) {
      names.push_back(console_->GetObject(handle).name);
    }
    return names;
  }
  // The counters are read by id through a free function and may already hold counts from other
  // tests, so only a difference between two readings means anything.
  static std::int64_t Counter(std::int32_t id) {
    std::int64_t value = 0;
    ZovGetUsageCounter(id, &value);
    return value;
  }
  std::vector<std::uint16_t> Codes() {
    std::vector<std::uint16_t> codes;
    for (const auto& operation : console_->Operations()) {
      // These two operations are left out so that the lists compared below hold only what a send
      // itself does.
      if (operation.code != 0x9518 && operation.code != 0x9538) codes.push_back(operation.code);
    }
    return codes;
  }
};

TEST_F(SendObjectTest, AFolderTreeGoesDepthFirstWithEachFolderBeforeItsChildren) {
  std::filesystem::create_directories(Folder() + "/top/empty");
  app_.Add(400, 0x20000000, Folder() + "/top");
  app_.Add(401, 0x10000200, MakeFile("top/a.jpg", 3000, 1));
  app_.Add(402, 0x20000000, Folder() + "/top/empty");
  app_.Add(403, 0x10000100, MakeFile("top/c.mp3", 70000, 3));
  // The walk follows this order. Folder 402 gets no children, so it is created and the walk goes
  // on to 403.
  app_.SetChildren(400, {401, 402, 403});

  const std::int64_t photos = Counter(20);
  const std::int64_t music = Counter(21);
  const std::int64_t videos = Counter(22);
  ZovTaskEventSendObject task(0xC107, kRequest, 400, kConsoleParent);
  const auto report = RunTask(task);
  // Each file records its own transfer; the folders record nothing.
  EXPECT_EQ(Counter(20), photos + 1);
  EXPECT_EQ(Counter(21), music + 1);
  EXPECT_EQ(Counter(22), videos);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0], kRequest);
  EXPECT_EQ(report[1], 0x2001u);
  // A report for a successful send ends with the handle of the top object, not with that of the
  // last file sent.
  const std::uint32_t top = report[2];
  EXPECT_EQ(console_->GetObject(top).name, u"top");
  EXPECT_EQ(console_->GetObject(top).parent, kConsoleParent);
  EXPECT_EQ(CreatedNames(), (std::vector<std::u16string>{u"top", u"a.jpg", u"empty", u"c.mp3"}));
  // A folder takes one operation, 0x100C, and a file takes 0x100C followed by 0x100D with its
  // data. The six codes are thus top, a.jpg with its data, empty, and c.mp3 with its data.
  EXPECT_EQ(Codes(), (std::vector<std::uint16_t>{0x100C, 0x100C, 0x100D, 0x100C, 0x100C, 0x100D}));
  // All three children lie directly in top: a.jpg is top + 1, empty is top + 2 and c.mp3 is top +
  // 3.
  for (std::uint32_t handle = top + 1; handle <= console_->LastCreatedHandle(); ++handle) {
    EXPECT_EQ(console_->GetObject(handle).parent, top);
  }
  EXPECT_EQ(console_->GetObject(top + 1).received, Pattern(3000, 1));
  EXPECT_EQ(console_->GetObject(top + 3).receivedSize, 70000u);
}

TEST_F(SendObjectTest, AnEmptyFolderIsCreatedAndItsNewHandleReported) {
  std::filesystem::create_directories(Folder() + "/lonely");
  app_.Add(410, 0x20000000, Folder() + "/lonely");
  const std::int64_t photos = Counter(20);
  ZovTaskEventSendObject task(0xC107, kRequest, 410, kConsoleParent);
  const auto report = RunTask(task);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[1], 0x2001u);
  EXPECT_EQ(console_->GetObject(report[2]).name, u"lonely");
  EXPECT_EQ(Counter(20), photos);
}

// The two folders differ only in the type they are registered with. The work log keeps growing, so
// the second comparison repeats the plain folder's entry. The update must come before the listing,
// or the children sent would be those known before the disk was read.
TEST_F(SendObjectTest, LegacySaveDataIsUpdatedFromDiskBeforeItIsSentAndOtherFoldersAreNot) {
  std::filesystem::create_directories(Folder() + "/legacy");
  std::filesystem::create_directories(Folder() + "/plain");
  app_.Add(430, 0x20040000, Folder() + "/legacy");
  app_.Add(431, 0x20000000, Folder() + "/plain");
  ZovTaskEventSendObject plain(0xC107, kRequest, 431, kConsoleParent);
  EXPECT_EQ(RunTask(plain)[1], 0x2001u);
  EXPECT_EQ(app_.Work(), (std::vector<std::string>{"list 431"}));
  ZovTaskEventSendObject legacy(0xC107, kRequest, 430, kConsoleParent);
  EXPECT_EQ(RunTask(legacy)[1], 0x2001u);
  EXPECT_EQ(app_.Work(), (std::vector<std::string>{"list 431", "update " + Folder() + "/legacy", "open", "list 430"}));
}

TEST_F(SendObjectTest, AFailureInTheMiddleStopsTheWalkWithThatFilesAnswer) {
  std::filesystem::create_directories(Folder() + "/three");
  app_.Add(420, 0x20000000, Folder() + "/three");
  app_.Add(421, 0x10000200, MakeFile("three/1.jpg", 100, 1));
  // This one is registered but has no file on disk, so the walk fails on its second child.
  app_.Add(422, 0x10000200, Folder() + "/three/missing.jpg");
  app_.Add(423, 0x10000200, MakeFile("three/3.jpg", 100, 3));
  app_.SetChildren(420, {421, 422, 423});
  ZovTaskEventSendObject task(0xC107, kRequest, 420, kConsoleParent);
  const auto report = RunTask(task);
  // A failed send reports no handle, even though the top folder was created.
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[1], 0xA00Au);
  // What was made before the failure stays on the console. The missing file was never announced
  // there, and the third was not tried.
  EXPECT_EQ(CreatedNames(), (std::vector<std::u16string>{u"three", u"1.jpg"}));
}

TEST_F(SendObjectTest, ViewsAndUnknownHandlesAreRefusedWithoutTouchingTheConsole) {
  app_.Add(430, 0x40000100, "");
  for (std::uint32_t handle : {430u, 999u}) {
    ZovTaskEventSendObject task(0xC107, kRequest, handle, kConsoleParent);
    const auto report = RunTask(task);
    EXPECT_EQ(report, (std::vector<std::uint32_t>{kRequest, 0xA003}));
  }
  EXPECT_TRUE(Codes().empty());
}

// A console that finds nothing gets the whole file as a new object. One that holds a part answers
// 0xA02C with an offset, and only the rest is sent. The offset comes as two words, high then low:
// 0, 40000 is byte 40000, while 1, 0 is 4 GiB and lies beyond this file of 100000 bytes. An offset
// equal to the size leaves nothing to send and still succeeds.
TEST_F(SendObjectTest, ResumeFollowsTheConsolesAnswerToTheExistenceCheck) {
  const std::vector<std::uint8_t> content = Pattern(100000, 9);
  const std::string path = Folder() + "/movie.mp4";
  WriteFile(path, content);
  app_.Add(440, 0x10000400, path);
  struct Case {
    const char* what;
    std::uint16_t answer;
    std::vector<std::uint32_t> params;
    std::uint32_t response;
    bool whole;
    std::int64_t partFrom;  // -1: no part sent
  } cases[] = {
      {"nothing there", 0x2001, {}, 0x2001, true, -1},
      {"already finished", 0xA011, {}, 0x2001, false, -1},
      {"resume at 0", 0xA02C, {0x10001, 0, 0}, 0x2001, false, 0},
      {"resume mid-file", 0xA02C, {0x10001, 0, 40000}, 0x2001, false, 40000},
      {"resume at the size", 0xA02C, {0x10001, 0, 100000}, 0x2001, false, -1},
      // The console would otherwise keep a truncated object as if complete.
      {"resume past the size", 0xA02C, {0x10001, 0, 100001}, 0xA01F, false, -1},
      {"resume past 4 GiB", 0xA02C, {0x10001, 1, 0}, 0xA01F, false, -1},
      {"resume without an offset", 0xA02C, {0x10001}, 0xA004, false, -1},
      {"another answer", 0xA00C, {}, 0xA00C, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    requests_->SetAnswer(0x9540, {c.answer, c.params});
    // Both readings are taken before the run, because parts and created objects of earlier cases
    // remain on the console.
    const std::size_t parts = requests_->Receipts(0x952C).size();
    const std::uint32_t created = console_->LastCreatedHandle();
    ZovTaskEventResumeSendObject task(0xC12D, kRequest, 440, kConsoleParent);
    const auto report = RunTask(task);
    ASSERT_GE(report.size(), 2u);
    EXPECT_EQ(report[1], c.response);
    const auto check = requests_->Receipts(0x9540);
    ASSERT_FALSE(check.empty());
    // The check names the storage and the parent in each case, whatever the console then answers.
    EXPECT_EQ(check.back().params, (std::vector<std::uint32_t>{0x10001, kConsoleParent}));
    // Only a whole send may create an object; a resumed one adds to what the console already has.
    EXPECT_EQ(console_->LastCreatedHandle() != created, c.whole);
    if (c.whole) {
      EXPECT_EQ(console_->GetObject(console_->LastCreatedHandle()).received, content);
    }
    const auto sent = requests_->Receipts(0x952C);
    if (c.partFrom < 0) {
      EXPECT_EQ(sent.size(), parts);
      continue;
    }
    ASSERT_EQ(sent.size(), parts + 1);
    const auto& data = sent.back().data;
    // The announced length is that of the rest, not of the file: from 40000 it is 60000, and the
    // data phase has 60008 bytes with the count in front.
    const std::uint64_t length = content.size() - static_cast<std::uint64_t>(c.partFrom);
    ASSERT_EQ(data.size(), 8 + length);
    std::uint64_t announced = 0;
    // The count is stored low byte first, so it is put together from byte 7 down to byte 0.
    for (int i = 7; i >= 0; --i) announced = announced << 8 | data[i];
    EXPECT_EQ(announced, length);
    EXPECT_TRUE(std::equal(data.begin() + 8, data.end(), content.begin() + c.partFrom));
    EXPECT_EQ(report.size(), 3u);
    // EXPECT does not stop the test, so the size is tested again before the third word is read.
    // That word is 0 because a resume creates no new handle.
    if (report.size() == 3) {
      EXPECT_EQ(report[2], 0u);
    }
  }
}

}  // namespace
