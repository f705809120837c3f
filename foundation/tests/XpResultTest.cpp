/*
 * Checks, table by table, how Win32 codes and errno values turn into XpResult codes. Two functions
 * take an errno value and disagree on purpose-built tables: ENOENT gives 0x8111 through
 * XpErrnoValueToResult but 0x8105 through XpSystemErrorToResult. Zero is success (0) for the Win32
 * and system mappings, yet 0x8100 for the errno one.
 */
#include "XpResult.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(XpResultTest, Win32MapTable) {
  const std::pair<std::uint32_t, XpResult> cases[] = {
      {0, 0},        {2, 0x8105},   {3, 0x8106},    {4, 0x810B},    {5, 0x8108},     {8, 0x8401},
      {14, 0x8401},  {15, 0x8106},  {19, 0x8108},   {21, 0x811A},   {32, 0x8108},    {38, 0x8103},
      {39, 0x8109},  {55, 0x811A},  {65, 0x8108},   {80, 0x810A},   {110, 0x810D},   {112, 0x8109},
      {145, 0x8117}, {183, 0x810A}, {1006, 0x8119}, {4307, 0x8117}, {10066, 0x8117}, {87, 0x8000},
  };
  for (const auto& [win32, expected] : cases) {
    EXPECT_EQ(XpWin32ErrorToResult(win32), expected) << "win32 " << win32;
  }
}

TEST(XpResultTest, ErrnoMapTable) {
  const std::pair<int, XpResult> cases[] = {
      {ENOENT, 0x8111},       {EBADF, 0x8108},  {EACCES, 0x8108}, {EEXIST, 0x810A}, {ENOTDIR, 0x8101},
      {EISDIR, 0x8101},       {EINVAL, 0x8102}, {EMFILE, 0x810B}, {ENOSPC, 0x8109}, {EROFS, 0x8108},
      {ENAMETOOLONG, 0x8101}, {0, 0x8100},      {EPIPE, 0x8100},
  };
  for (const auto& [err, expected] : cases) {
    EXPECT_EQ(XpErrnoValueToResult(err), expected) << "errno " << err;
  }
  // XpErrnoToResult takes no argument and reads the thread's errno, so the value is set right
  // before the call; EEXIST must give the same 0x810A as in the table.
  errno = EEXIST;
  EXPECT_EQ(XpErrnoToResult(), 0x810Au);
}

TEST(XpResultTest, LinuxErrorsMapByMeaning) {
  const std::pair<int, XpResult> cases[] = {
      {0, 0},           {ENOENT, 0x8105}, {ENOTDIR, 0x8106}, {EACCES, 0x8108},    {EPERM, 0x8108},     {EEXIST, 0x810A},
      {ENOSPC, 0x8109}, {EMFILE, 0x810B}, {ENOMEM, 0x8401},  {ENOTEMPTY, 0x8117}, {ENOMEDIUM, 0x811A}, {ESTALE, 0x811A},
      {EROFS, 0x8108},  {EBUSY, 0x8108},  {EPIPE, 0x8000},
  };
  for (const auto& [err, expected] : cases) {
    EXPECT_EQ(XpSystemErrorToResult(err), expected) << "errno " << err;
  }
}
