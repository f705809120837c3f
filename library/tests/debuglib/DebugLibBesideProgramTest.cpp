// This program is built into the fake debug library's folder, where the library has the file name
// the application loads: the process's own debug settings come from it, as in a program that is
// installed beside the debug library.

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "DatabaseTestUtil.h"
#include "FakeDebugSettings.h"
#include "XpTextConv.h"
#include "ZovCachedFileBundle.h"

namespace {

TEST(DebugLibBesideProgramTest, TheDebugLibrarysSlotCountReachesTheOpenFileCache) {
  TempFolder folder;
  std::vector<char> bytes(20000, 'x');
  std::ofstream(folder.File("big.bin"), std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FakeDebugLibValues values;
  values.Write("MaxFilesPerSessionForSendPartOfObject=1\n");

  ZovCachedFileBundle bundle;
  auto handle = bundle.Acquire(XpStringFromUtf8StdString(folder.File("big.bin").string()));
  ZovCachedFile first;
  ZovCachedFile second;
  ASSERT_EQ(XP_S_OK, bundle.AcquireSlot(handle->GetEntry(), first, 10));
  ASSERT_EQ(XP_S_OK, bundle.AcquireSlot(handle->GetEntry(), second, 5000));
  // One slot: the second read reuses the first one's open file instead of opening another.
  EXPECT_EQ(first.GetFile(), second.GetFile());
}

}  // namespace
