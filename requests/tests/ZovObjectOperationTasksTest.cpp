/*
 * Drives the task that creates, renames and moves objects for the console, and the task that
 * answers with the size of a storage. For the first, a recording object takes the place of the
 * real operations, so a request is judged by the codes reported and by the command that arrived,
 * or by none arriving. For the second, small tmpfs mounts serve as the storages, and the answers
 * are compared with the figures a separate Python process reads from them.
 */
#include "ZovObjectOperationTasks.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>

#include "TransferTestSupport.h"
#include "ZovStreamAdapters.h"

namespace {

using namespace transfertest;

// Handed to each task and expected back as the first value of its report.
constexpr std::uint32_t kRequest = 0x71;

// Records what the commands were asked to do.
class RecordingOperations : public IZovObjectOperations {
 public:
  // The handle is set whatever the result is. This command gives 900 and AddFile gives 901, so a
  // report shows which of the two ran.
  XpResult AddDirectory(const XpString& name, std::uint32_t parent, IZofKeepAliveCallback*,
                        std::uint32_t* newHandle) override {
    calls.push_back("mkdir " + name.ToUtf8() + " in " + std::to_string(parent));
    *newHandle = 900;
    return result;
  }
  XpResult RenameObject(const XpString& name, std::uint32_t handle, IZofKeepAliveCallback*) override {
    calls.push_back("rename " + std::to_string(handle) + " to " + name.ToUtf8());
    return result;
  }
  XpResult AddFile(const XpString& name, std::uint32_t parent, IZofKeepAliveCallback*,
                   std::uint32_t* newHandle) override {
    calls.push_back("create " + name.ToUtf8() + " in " + std::to_string(parent));
    *newHandle = 901;
    return result;
  }
  XpResult MoveObject(std::uint32_t handle, std::uint32_t target, IZofKeepAliveCallback*) override {
    calls.push_back("move " + std::to_string(handle) + " to " + std::to_string(target));
    return result;
  }
  std::vector<std::string> calls;
  // Returned by all four commands; a call is recorded even when this is a failure.
  XpResult result = XP_S_OK;
};

// Four 32-bit numbers come first: the operation, two numbers whose meaning depends on it, and the
// name's length with its NUL. The name and the NUL follow, so the name "x" has length 2 and the
// request 18 bytes.
std::vector<std::uint8_t> OperateRequest(std::uint32_t operation, std::uint32_t first, std::uint32_t second,
                                         const std::string& name) {
  qlnsim::Bytes bytes;
  bytes.U32(operation).U32(first).U32(second).U32(static_cast<std::uint32_t>(name.size() + 1));
  bytes.Raw(name.data(), name.size()).U8(0);
  return bytes.Get();
}

class OperateObjectTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    ZovSetObjectOperationsForTesting(&operations_);
  }
  // Both hooks are global. The first points into this fixture and must be cleared before the
  // fixture is destroyed; the second is set by one test only but is reset for all.
  void TearDown() override {
    ZovSetObjectOperationsForTesting(nullptr);
    ZovSetFatVolumeProbeForTesting(nullptr);
    ConsoleTest::TearDown();
  }
  std::vector<std::uint32_t> Operate(std::vector<std::uint8_t> request) {
    requests_->SetRequestData(0x952E, std::move(request));
    ZovTaskEventOperateObject task(0xC117, kRequest);
    return RunTask(task);
  }
  std::vector<std::uint32_t> StorageSize(std::uint32_t root, std::vector<std::uint8_t>* answer) {
    // The answer counts only if the number of receipts grew during this run, so a refused request
    // leaves it empty instead of showing an earlier one.
    const std::size_t before = requests_->Receipts(0x9533).size();
    ZovTaskEventSendStorageSize task(0xC119, kRequest, root);
    auto report = RunTask(task);
    const auto receipts = requests_->Receipts(0x9533);
    answer->clear();
    if (receipts.size() > before) *answer = receipts.back().data;
    return report;
  }

  RecordingOperations operations_;
};

TEST_F(OperateObjectTest, TheOperationTableRunsOneCommandAndReportsItsHandle) {
  struct Case {
    std::vector<std::uint8_t> request;
    std::vector<std::uint32_t> report;
    const char* call;
  } cases[] = {
      {OperateRequest(1, 300, 0, "Holiday"), {kRequest, 0x2001, 900}, "mkdir Holiday in 300"},
      {OperateRequest(3, 301, 0, "Renamed.jpg"), {kRequest, 0x2001, 301}, "rename 301 to Renamed.jpg"},
      {OperateRequest(4, 300, 0, "new.mp4"), {kRequest, 0x2001, 901}, "create new.mp4 in 300"},
      {OperateRequest(5, 301, 302, "../ignored"), {kRequest, 0x2001, 301}, "move 301 to 302"},
      {OperateRequest(0, 300, 0, "x"), {kRequest, 0xA004}, nullptr},
      {OperateRequest(2, 300, 0, "x"), {kRequest, 0xA004}, nullptr},
      {OperateRequest(6, 300, 0, "x"), {kRequest, 0xA004}, nullptr},
      {{1, 0, 0}, {kRequest, 0xA004}, nullptr},
      {qlnsim::Bytes().U32(1).U32(300).Get(), {kRequest, 0xA004}, nullptr},
      {qlnsim::Bytes().U32(1).U32(300).U32(0).U32(40).Get(), {kRequest, 0xA004}, nullptr},
  };
  // Creating reports the new handle, while renaming and moving report the handle from the request.
  // Operations 0, 2 and 6 do not exist. The last three rows are cut short: inside the first
  // number, after the second, and with 40 name bytes announced but none sent. A move ignores the
  // name, so "../ignored" does no harm there.
  for (const Case& c : cases) {
    operations_.calls.clear();
    EXPECT_EQ(Operate(c.request), c.report);
    if (c.call != nullptr) {
      EXPECT_EQ(operations_.calls, std::vector<std::string>{c.call});
    } else {
      EXPECT_TRUE(operations_.calls.empty());
    }
  }
}

TEST_F(OperateObjectTest, NamesThatWouldLeaveTheirFolderRunNoCommand) {
  // The last name needs its explicit length, because otherwise the string would end at the NUL and
  // become a plain "a".
  const std::string crafted[] = {"..",          ".",      "../escape", "a/b",
                                 "/etc/passwd", "..\\/x", "sub/..",    std::string("a\0b", 3)};
  // Operation 5 is left out because a move does not use the name.
  for (std::uint32_t operation : {1u, 3u, 4u}) {
    for (const std::string& name : crafted) {
      SCOPED_TRACE(operation);
      SCOPED_TRACE(name);
      operations_.calls.clear();
      EXPECT_EQ(Operate(OperateRequest(operation, 300, 0, name)), (std::vector<std::uint32_t>{kRequest, 0xA004}));
      EXPECT_TRUE(operations_.calls.empty());
    }
  }
}

TEST_F(OperateObjectTest, AccessDeniedAnswersWriteProtectedForCreatesAndTheMappedCodeForMoves) {
  // The result stays in force for the requests below until it is changed. The reports carry no
  // handle, although the recording object did set one for the creates.
  operations_.result = XP_E_ACCESS_DENIED;
  EXPECT_EQ(Operate(OperateRequest(1, 300, 0, "x")), (std::vector<std::uint32_t>{kRequest, 0xA027}));
  EXPECT_EQ(Operate(OperateRequest(3, 300, 0, "x")), (std::vector<std::uint32_t>{kRequest, 0xA027}));
  EXPECT_EQ(Operate(OperateRequest(4, 300, 0, "x")), (std::vector<std::uint32_t>{kRequest, 0xA027}));
  EXPECT_EQ(Operate(OperateRequest(5, 300, 301, "x")), (std::vector<std::uint32_t>{kRequest, 0xA012}));
  operations_.result = XP_E_ALREADY_EXISTS;
  EXPECT_EQ(Operate(OperateRequest(4, 300, 0, "x")), (std::vector<std::uint32_t>{kRequest, 0xA01F}));
}

// Reads a little-endian number of up to 8 bytes, starting with the highest byte: 34 12 gives 0x12
// first, then 0x1234. The caller has to make sure that the bytes exist.
std::uint64_t Little(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// What python's os.statvfs says of folders: total and free-for-users bytes of each.
std::vector<std::pair<std::uint64_t, std::uint64_t>> PythonStatvfs(const std::vector<std::string>& folders) {
  // The Python code stands in single quotes for the shell and so must not contain any; the folder
  // names are quoted the same way. f_bavail is the space open to ordinary users, which can be less
  // than all free blocks.
  std::string command =
      "python3 -c 'import os,sys\nfor f in sys.argv[1:]:\n s=os.statvfs(f); "
      "print(s.f_blocks*s.f_frsize, s.f_bavail*s.f_frsize)'";
  for (const std::string& folder : folders) command += " '" + folder + "'";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
  FILE* pipe = ::popen(command.c_str(), "r");
  // Trouble with the pipe or with Python shows up as missing entries, so the caller checks the
  // count before it uses them.
  if (pipe == nullptr) return sizes;
  unsigned long long total = 0;
  unsigned long long free = 0;
  while (std::fscanf(pipe, "%llu %llu", &total, &free) == 2) sizes.emplace_back(total, free);
  ::pclose(pipe);
  return sizes;
}

// A tmpfs mounted for one test, so that its free space holds still while it is compared.
struct TestMount {
  // Mounting needs privileges the test may not have. A failure is only noted in mounted, and the
  // test then skips itself.
  TestMount(const std::string& where, const char* size) : path(where) {
    std::filesystem::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
  }
  // The detaching unmount works even if something still uses the mount. It runs when the test body
  // ends, before TearDown.
  ~TestMount() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  bool mounted;
};

TEST_F(OperateObjectTest, StorageSizesAreTheFileSystemsAsPythonSeesThem) {
  // The two sizes differ so that an answer for the wrong root cannot match by chance.
  TestMount musicDrive(Folder() + "/music", "size=3m");
  TestMount photoDrive(Folder() + "/photo", "size=5m");
  if (!musicDrive.mounted || !photoDrive.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string music = musicDrive.path + "/Music";
  const std::string photos = photoDrive.path + "/Photos";
  std::filesystem::create_directories(music);
  std::filesystem::create_directories(photos);
  app_.GetConfiguration().SetMusicHomePath(XpPath(Wide(music), XP_PATH_KIND_DIRECTORY));
  app_.GetConfiguration().SetPhotoHomePath(XpPath(Wide(photos), XP_PATH_KIND_DIRECTORY));
  // The figures are taken after the folders exist, so nothing changes the mounts between this and
  // the tasks' answers.
  const auto expected = PythonStatvfs({music, photos});
  ASSERT_EQ(expected.size(), 2u);

  for (bool fat : {false, true}) {
    ZovSetFatVolumeProbeForTesting([fat](const XpString&) { return fat; });
    for (std::uint32_t root : {1u, 2u}) {
      std::vector<std::uint8_t> answer;
      ASSERT_EQ(StorageSize(root, &answer), (std::vector<std::uint32_t>{kRequest, 0x2001}));
      // The answer is the total and the free bytes in 8 bytes each, the FAT flag in 4, and two
      // more 4-byte fields that are all ones: 8 + 8 + 4 + 4 + 4 = 28.
      ASSERT_EQ(answer.size(), 28u);
      // Root 1 is the music folder and root 2 the photo folder, in the order in which Python was
      // asked.
      EXPECT_EQ(Little(answer, 0, 8), expected[root - 1].first);
      EXPECT_EQ(Little(answer, 8, 8), expected[root - 1].second);
      EXPECT_EQ(Little(answer, 16, 4), fat ? 1u : 0u);
      EXPECT_EQ(Little(answer, 20, 4), 0xFFFFFFFFu);
      EXPECT_EQ(Little(answer, 24, 4), 0xFFFFFFFFu);
    }
  }
  std::vector<std::uint8_t> answer;
  EXPECT_EQ(StorageSize(260, &answer), (std::vector<std::uint32_t>{kRequest, 0xA003}));
  EXPECT_EQ(StorageSize(4, &answer), (std::vector<std::uint32_t>{kRequest, 0xA003}));
  // The Photos folder lives inside the mount and disappears with it, so root 2 now answers 0x2013.
  // Clearing the flag keeps the destructor from unmounting a second time.
  ASSERT_EQ(::umount(photoDrive.path.c_str()), 0);
  photoDrive.mounted = false;
  EXPECT_EQ(StorageSize(2, &answer), (std::vector<std::uint32_t>{kRequest, 0x2013}));
  // Two FAT settings times two roots make four answers; the three refused requests sent none.
  EXPECT_EQ(requests_->Receipts(0x9533).size(), 4u);
}

}  // namespace
