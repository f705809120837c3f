/*
 * Checks a bundle that keeps files open between partial reads: which open slot serves an offset,
 * when idle entries go, and what may be removed while in use. Acquire gives a handle on a path's
 * entry, AcquireSlot then positions one of the entry's files for a ZovCachedFile, and dropping the
 * last handle makes the entry idle. Idle entries are erased by a background sweep that measures
 * age on the fixture's now_, so tests move the clock by hand and wait in real time only for the
 * sweep to act.
 */
#include "ZovCachedFileBundle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <vector>

#include "DatabaseTestUtil.h"
#include "FakeDebugSettings.h"
#include "LibraryTestSupport.h"
#include "XpTextConv.h"

namespace {

class CachedFileBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<char> bytes(200000);
    // Because 7 is odd, 256 neighbouring bytes all differ, so a read from a slightly wrong offset
    // shows. Byte 50 is 350 modulo 256, which is 94.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a test opens it.
    std::ofstream(folder_.File("big.bin"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    path_ = XpStringFromUtf8StdString(folder_.File("big.bin").string());
  }
  XpString PathOf(const char* name) { return XpStringFromUtf8StdString(folder_.File(name).string()); }

  TempFolder folder_;
  XpString path_;
  // Atomic because the sweep can read the clock while the test changes it.
  std::atomic<std::int64_t> now_{1000};
  // Declared last and so destroyed first: its clock reads now_, which must still exist until the
  // bundle is gone.
  ZovCachedFileBundle bundle_{[this] { return now_.load(); }, std::chrono::milliseconds(2)};
};

TEST_F(CachedFileBundleTest, ASequentialReaderKeepsItsSlotAndTheNearestSlotBelowIsMoved) {
  auto handle = bundle_.Acquire(path_);
  ZovCachedFile first;
  ASSERT_EQ(XP_S_OK, bundle_.AcquireSlot(handle->GetEntry(), first, 0));
  std::vector<char> buffer(65536);
  std::uint64_t read = 0;
  ASSERT_EQ(XP_S_OK, first.Read(buffer.data(), buffer.size(), &read));
  ASSERT_EQ(65536u, read);
  ZovCachedFile second;
  ASSERT_EQ(XP_S_OK, bundle_.AcquireSlot(handle->GetEntry(), second, 65536));
  // The read left the slot at 65536, exactly where the second request starts, so the same open
  // file goes on although first still refers to it.
  EXPECT_EQ(first.GetFile(), second.GetFile());
  EXPECT_EQ(65536, second.Tell());
  EXPECT_EQ(200000, second.GetSize());

  // Five slots at 100 ... 500 (the first slot moves from 65536 to 100).
  std::vector<const XpFile*> slots;
  for (std::int64_t offset = 100; offset <= 500; offset += 100) {
    ZovCachedFile file;
    ASSERT_EQ(XP_S_OK, bundle_.AcquireSlot(handle->GetEntry(), file, offset));
    slots.push_back(file.GetFile());
  }
  ZovCachedFile picked;
  ASSERT_EQ(XP_S_OK, bundle_.AcquireSlot(handle->GetEntry(), picked, 250));
  // The slot at 200 is the nearest one below 250, so it is chosen over the one at 300.
  EXPECT_EQ(slots[1], picked.GetFile());
  EXPECT_EQ(250, picked.Tell());
  ASSERT_EQ(XP_S_OK, bundle_.AcquireSlot(handle->GetEntry(), picked, 50));
  // None of the five offsets lies below 50, so the lowest slot, at 100, is moved back.
  EXPECT_EQ(slots[0], picked.GetFile());
  char byte = 0;
  ASSERT_EQ(XP_S_OK, picked.Read(&byte, 1, &read));
  EXPECT_EQ(static_cast<char>(50 * 7), byte);
}

TEST_F(CachedFileBundleTest, AMissingFileLeavesTheSlotEmptyAndAHolderCanOnlyRead) {
  // Acquiring an entry does not need the file to exist; the error appears only when a slot has to
  // open it.
  auto handle = bundle_.Acquire(PathOf("missing.bin"));
  ZovCachedFile file;
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, bundle_.AcquireSlot(handle->GetEntry(), file, 0));
  EXPECT_FALSE(file.HasFile());
  EXPECT_EQ(-1, file.GetSize());
  EXPECT_EQ(0, file.Tell());

  auto real = bundle_.Acquire(path_);
  ASSERT_EQ(XP_S_OK, bundle_.AcquireSlot(real->GetEntry(), file, 10));
  std::uint64_t written = 0;
  EXPECT_EQ(XP_E_NOTIMPL, file.Write("x", 1, &written));
  EXPECT_EQ(XP_E_NOTIMPL, file.SetSize(0));
  EXPECT_EQ(XP_E_NOTIMPL, file.Open(XP_FILE_WRITE, 0));
  EXPECT_EQ(XP_E_NOTIMPL, file.Close());
  EXPECT_EQ(XP_E_NOTIMPL, file.Flush());
  EXPECT_EQ(XP_E_FS_NOT_SUPPORTED, file.SetTimes(nullptr, nullptr, nullptr));
  // The size on disk shows that neither Write nor SetSize(0) touched the file.
  EXPECT_EQ(200000, std::filesystem::file_size(folder_.File("big.bin")));
}

TEST_F(CachedFileBundleTest, AnIdleEntryOutlivesTenSecondsAndIsThenSweptAndTheSweepEnds) {
  { auto handle = bundle_.Acquire(path_); }
  EXPECT_TRUE(WaitUntil([&] { return bundle_.IsSweepRunning(); }));
  // Released at 1000, the entry is exactly 10 old here and must stay; at 1011 it is 11 old and may
  // go. The sleep gives a sweep that erased too early time to show itself.
  now_ = 1010;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(bundle_.HasEntry(path_));
  now_ = 1011;
  EXPECT_TRUE(WaitUntil([&] { return bundle_.GetEntryCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return !bundle_.IsSweepRunning(); }));
  // The next release starts a new sweep.
  { auto handle = bundle_.Acquire(path_); }
  // Checked without waiting: the sweep must already count as running when the release returns.
  EXPECT_TRUE(bundle_.IsSweepRunning());
  now_ = 1100;
  EXPECT_TRUE(WaitUntil([&] { return bundle_.GetEntryCount() == 0; }));
}

TEST_F(CachedFileBundleTest, EntriesInUseAreNeitherRemovedNorSweptWhileAnyHandleIsHeld) {
  auto one = bundle_.Acquire(path_);
  auto two = bundle_.Acquire(path_);
  EXPECT_EQ(XP_E_IN_USE, bundle_.Remove(path_));
  one.Reset();
  EXPECT_EQ(XP_E_IN_USE, bundle_.Remove(path_));
  // Far beyond the idle limit, but the handle still held keeps the entry.
  now_ = 5000;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(bundle_.HasEntry(path_));
  two.Reset();
  EXPECT_EQ(XP_S_OK, bundle_.Remove(path_));
  EXPECT_FALSE(bundle_.HasEntry(path_));
  // Removing a path that was never cached counts as success.
  EXPECT_EQ(XP_S_OK, bundle_.Remove(PathOf("never.bin")));
}

TEST_F(CachedFileBundleTest, RemovingUnderAFolderErasesIdleEntriesAndStopsAtTheFirstBusyOne) {
  { auto idle = bundle_.Acquire(u"/d/a/1.bin"); }
  { auto idle = bundle_.Acquire(u"/d/a/sub/3.bin"); }
  { auto idle = bundle_.Acquire(u"/d/ab/4.bin"); }
  auto busy = bundle_.Acquire(u"/d/a/2.bin");
  // Entries are visited in path order, not in the order they were acquired: 1.bin is erased, 2.bin
  // is busy and ends the walk, and sub/3.bin after it stays. The clock stands still in this test,
  // so the sweep erases nothing itself.
  EXPECT_EQ(XP_E_IN_USE, bundle_.RemoveUnder(u"/d/a"));
  EXPECT_FALSE(bundle_.HasEntry(u"/d/a/1.bin"));
  EXPECT_TRUE(bundle_.HasEntry(u"/d/a/2.bin"));
  EXPECT_TRUE(bundle_.HasEntry(u"/d/a/sub/3.bin"));
  busy.Reset();
  EXPECT_EQ(XP_S_OK, bundle_.RemoveUnder(u"/d/a/"));
  EXPECT_EQ(1u, bundle_.GetEntryCount());
  // "/d/ab" merely begins with the same letters as "/d/a" and is not under it.
  EXPECT_TRUE(bundle_.HasEntry(u"/d/ab/4.bin"));
  // A folder above the cached file's folder is related as well.
  EXPECT_EQ(XP_S_OK, bundle_.RemoveUnder(u"/d/ab/4.bin/"));
  EXPECT_EQ(0u, bundle_.GetEntryCount());
}

TEST_F(CachedFileBundleTest, ReleasesRacingTheSweepsEndAreAlwaysSwept) {
  for (int round = 0; round < 300; ++round) {
    { auto handle = bundle_.Acquire(path_); }
    // Each step makes the entry 11 old at once, so the next release often falls just as the sweep
    // is ending. A release that relied on a sweep already on its way out would leave its entry
    // behind and time out here.
    now_ += 11;
    ASSERT_TRUE(WaitUntil([&] { return bundle_.GetEntryCount() == 0; })) << "round " << round;
  }
}

TEST_F(CachedFileBundleTest, TheDebugSettingChoosesOneToThirtySlots) {
  EXPECT_EQ(30, ZovCachedFileBundle::ClampSlotCount(50));
  EXPECT_EQ(1, ZovCachedFileBundle::ClampSlotCount(-3));
  EXPECT_EQ(1, ZovCachedFileBundle::ClampSlotCount(0));
  EXPECT_EQ(7, ZovCachedFileBundle::ClampSlotCount(7));
  auto setting = std::make_unique<FakeDebugSettings>("MaxFilesPerSessionForSendPartOfObject=0\n");
  ZovCachedFileBundle bundle;
  auto handle = bundle.Acquire(path_);
  // The setting is gone before the first slot is asked for, so the limit must have been read by
  // then.
  setting.reset();
  ZovCachedFile a;
  ZovCachedFile b;
  ASSERT_EQ(XP_S_OK, bundle.AcquireSlot(handle->GetEntry(), a, 10));
  ASSERT_EQ(XP_S_OK, bundle.AcquireSlot(handle->GetEntry(), b, 5000));
  // The setting of 0 is raised to one slot, so the request for 5000 has to move the file that was
  // at 10.
  EXPECT_EQ(a.GetFile(), b.GetFile());
}

}  // namespace
