/*
 * Checks how lock names map to paths, how two lock objects and a probe affect each other, and how
 * a shared-memory page behaves across two mappings. The lock tests point XDG_RUNTIME_DIR at a
 * fresh folder, so per-user locks land where the test can look at them. Two objects in one process
 * are enough to test exclusion, because each opens the file separately and flock belongs to that
 * open file.
 */
#include "NamedLock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "SharedMemory.h"

namespace {

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qln-ipc-XXXXXX";
    folder_ = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(folder_);
  }
  std::string folder_;
};

TEST_F(NamedLockTest, NamesMapToLockFilesAndUnsafeNamesAreRefused) {
  EXPECT_EQ(qln::NamedLockPath("Local\\VHT_QLN_MUTEX_LOCAL"), folder_ + "/VHT_QLN_MUTEX_LOCAL.lock");
  EXPECT_EQ(qln::NamedLockPath("QLN_SHARED_MEMORY_ACCEPTED"), folder_ + "/QLN_SHARED_MEMORY_ACCEPTED.lock");
  const std::string global = qln::NamedLockPath("Global\\VHT_QLN_MUTEX");
  // Which folder is used depends on whether this machine has /run/lock.
  EXPECT_TRUE(global == "/run/lock/VHT_QLN_MUTEX.lock" || global == "/tmp/VHT_QLN_MUTEX.lock") << global;
  // The check applies to what is left after the prefix: "Local\" leaves an empty name, "Global\.."
  // leaves "..", and "Local\../x" still holds a slash.
  for (const char* bad : {"", "Local\\", "Global\\..", ".", "a/b", "Local\\../x"}) {
    EXPECT_EQ(qln::NamedLockPath(bad), "") << bad;
    qln::NamedLock lock;
    EXPECT_NE(lock.Open(bad), 0) << bad;
  }
}

TEST_F(NamedLockTest, TwoHoldersExcludeEachOtherAndProbesNeverCreateOrTake) {
  EXPECT_FALSE(qln::IsNamedLockHeld("Local\\probe"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/probe.lock"));
  qln::NamedLock first;
  qln::NamedLock second;
  ASSERT_EQ(first.Open("Local\\probe"), 0);
  ASSERT_EQ(second.Open("Local\\probe"), 0);
  // Both objects have the file open here, yet neither has taken the lock.
  EXPECT_FALSE(qln::IsNamedLockHeld("Local\\probe"));
  ASSERT_TRUE(first.TryLock());
  EXPECT_TRUE(qln::IsNamedLockHeld("Local\\probe"));
  EXPECT_FALSE(second.TryLock());
  EXPECT_FALSE(second.TimedLock(std::chrono::milliseconds(50)));
  first.Unlock();
  EXPECT_TRUE(second.Lock());
  EXPECT_TRUE(second.IsHeld());
  // Closing without Unlock must release the lock too.
  second.Close();
  EXPECT_FALSE(qln::IsNamedLockHeld("Local\\probe"));
}

TEST_F(NamedLockTest, ALockFilePlantedAsASymbolicLinkIsNotFollowed) {
  const std::string target = folder_ + "/target";
  std::filesystem::create_directories(target);
  // The link's target is missing but its folder exists, so an open that followed the link could
  // create the file, and the last check would find it.
  std::filesystem::create_symlink(target + "/file", folder_ + "/planted.lock");
  qln::NamedLock lock;
  EXPECT_NE(lock.Open("Local\\planted"), 0);
  EXPECT_FALSE(std::filesystem::exists(target + "/file"));
}

TEST(SharedMemoryTest, APageIsCreatedZeroedSharedAndRemovedByName) {
  const std::string name = "/qln-test-page." + std::to_string(getpid());
  // Clears a page left by an earlier run with the same pid. The result is ignored because the name
  // is normally absent.
  qln::SharedMemory::Unlink(name);
  qln::SharedMemory first;
  // Starts as true so that the false expected below must have been written by Open.
  bool existed = true;
  ASSERT_EQ(first.Open(name, 4096, &existed), 0);
  EXPECT_FALSE(existed);
  struct stat info;
  ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 4096);
  static_cast<char*>(first.Data())[10] = 'x';
  qln::SharedMemory second;
  ASSERT_EQ(second.Open(name, 4096, &existed), 0);
  EXPECT_TRUE(existed);
  EXPECT_EQ(static_cast<char*>(second.Data())[10], 'x');
  EXPECT_EQ(static_cast<char*>(second.Data())[0], 0);
  EXPECT_EQ(qln::SharedMemory::Unlink(name), 0);
  EXPECT_EQ(static_cast<char*>(first.Data())[10], 'x');  // mappings outlive the name
  EXPECT_NE(second.Open("no-slash", 4096, nullptr), 0);
}

}  // namespace
