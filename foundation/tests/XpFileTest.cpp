/*
 * Checks XpFile and its neighbouring free functions on a real file system: what an open mode does
 * to existing bytes, how partial reads and writes are reported, where the position lands after a
 * resize, byte order, and file times. Conditions that are hard to bring about come from Linux
 * itself, through a sealed memory file, /dev/full, a file-size limit and an unprivileged user. The
 * limit and the change of user are confined to helpers that return a number: 0 for success, a
 * positive one for a failed check, and a negative one when the setup was not possible and the test
 * is skipped. The last test compares snapshots from XpGetFolderState taken before and after a
 * change.
 */
#include "XpFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <functional>

#include "XpDateTime.h"
#include "XpTestTree.h"
#include "XpTextConv.h"

namespace {

TEST(XpFileTest, OpenModesCreateEmptyOrKeepAsTheyShould) {
  // Write mode creates the file or empties it, read-write mode creates it but keeps existing
  // bytes, and read mode does not create. The mode 0x10000 is refused as an invalid argument and
  // leaves the four bytes alone.
  struct {
    bool exists;
    std::uint32_t mode;
    XpResult result;
    const char* contentAfter;  // nullptr: the file must not exist
  } cases[] = {
      {false, XP_FILE_READ, XP_E_FILE_NOT_FOUND, nullptr},
      {false, XP_FILE_WRITE, XP_S_OK, ""},
      {true, XP_FILE_WRITE, XP_S_OK, ""},
      {true, XP_FILE_READWRITE, XP_S_OK, "abcd"},
      {false, XP_FILE_READWRITE, XP_S_OK, ""},
      {true, XP_FILE_READ, XP_S_OK, "abcd"},
      {true, 0x10000, XP_E_FILE_INVALIDARG, "abcd"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpTestTree tree;
    if (cases[i].exists) tree.Write("f.bin", "abcd");
    XpFile file(tree.Path("f.bin"));
    EXPECT_EQ(file.Open(cases[i].mode, XP_FILE_SHARE_READ), cases[i].result) << "case " << i;
    if (file.IsOpen()) {
      // Reached only after a successful open, since Close on a file that is not open returns an
      // error of its own.
      EXPECT_EQ(file.Close(), XP_S_OK) << "case " << i;
    }
    if (cases[i].contentAfter) EXPECT_EQ(tree.Read("f.bin"), cases[i].contentAfter) << "case " << i;
    else EXPECT_FALSE(tree.Exists("f.bin")) << "case " << i;
  }
}

TEST(XpFileTest, AFileThatRefusesToBeEmptiedFailsToOpenForWritingAndKeepsItsBytes) {
  // A sealed memory file cannot shrink: the open must fail, not hand out a file with old bytes.
  const int fd = memfd_create("sealed", MFD_ALLOW_SEALING | MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abcd", 4), 4);
  // With this seal the kernel refuses any truncation to a smaller size, which is just what opening
  // for writing has to do to a file of 4 bytes.
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  // The entry under /proc/self/fd gives the memory file, which has no name in any folder, a path
  // that XpFile can open.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  XpFile file(XpStringFromUtf8StdString(path));
  EXPECT_NE(file.Open(XP_FILE_WRITE, XP_FILE_SHARE_READ), XP_S_OK);
  EXPECT_FALSE(file.IsOpen());
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, 4);
  close(fd);
}

TEST(XpFileTest, AFileInAMissingFolderIsPathNotFound) {
  XpTestTree tree;
  tree.Write("plain", "x");
  for (std::uint32_t mode : {XP_FILE_READ, XP_FILE_WRITE, XP_FILE_READWRITE}) {
    XpFile missingFolder(tree.Path("no/such/f.bin"));
    EXPECT_EQ(missingFolder.Open(mode, XP_FILE_SHARE_READ), XP_E_PATH_NOT_FOUND) << "mode " << mode;
    // Here the parent exists but is a plain file. The system reports that with a different errno
    // from a missing folder, and both must come out as the same result.
    XpFile throughAFile(tree.Path("plain/f.bin"));
    EXPECT_EQ(throughAFile.Open(mode, XP_FILE_SHARE_READ), XP_E_PATH_NOT_FOUND) << "mode " << mode;
  }
  // The folder exists and only the last name is missing, so the result is the one for files and
  // not the one for paths.
  XpFile missingFile(tree.Path("f.bin"));
  EXPECT_EQ(missingFile.Open(XP_FILE_READ, XP_FILE_SHARE_READ), XP_E_FILE_NOT_FOUND);
}

TEST(XpFileTest, OpenTwiceAndCloseTwiceAreRefused) {
  XpTestTree tree;
  XpFile file;
  EXPECT_EQ(file.OpenPath(tree.Path("a"), XP_FILE_WRITE, XP_FILE_SHARE_READ), XP_S_OK);
  // One object holds one open file at a time. The refusal leaves the first open intact, as the
  // successful Close that follows shows.
  EXPECT_EQ(file.Open(XP_FILE_READ, XP_FILE_SHARE_READ), XP_E_IN_USE);
  EXPECT_EQ(file.Close(), XP_S_OK);
  EXPECT_EQ(file.Close(), XP_E_CLOSE_NOT_OPEN);
  EXPECT_EQ(file.Tell(), -1);
  // A folder is not a file.
  XpFile folder(tree.Path());
  EXPECT_EQ(folder.Open(XP_FILE_READ, XP_FILE_SHARE_READ), XP_E_CANNOT_OPEN);
  EXPECT_EQ(folder.GetSize(), -1);
}

TEST(XpFileTest, ShortReadsReportEndOfFileWithTheCount) {
  XpTestTree tree;
  tree.Write("f", "1234");
  XpFile file(tree.Path("f"));
  ASSERT_EQ(file.Open(XP_FILE_READ, XP_FILE_SHARE_READ), XP_S_OK);
  char buffer[10];
  // Starts at a number that no read here can give, so a count left unwritten would show.
  std::uint64_t got = 99;
  // Asking for 10 bytes of a file of 4 delivers all 4 and reports the end of file in the same
  // call. A caller must therefore use the count before treating XP_E_EOF as having nothing to
  // process.
  EXPECT_EQ(file.Read(buffer, 10, &got), XP_E_EOF);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(file.Read(buffer, 10, &got), XP_E_EOF);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(file.Read(nullptr, 10, &got), XP_E_FILE_INVALIDARG);
  EXPECT_EQ(file.Read(buffer, 0, &got), XP_E_FILE_INVALIDARG);
  // The position is at the end by now; the size is still the whole length and not what remains to
  // be read.
  EXPECT_EQ(file.GetSize(), 4);
  EXPECT_EQ(XpGetFileSize(tree.Path("f")), 4);
  EXPECT_EQ(XpGetFileSize(tree.Path("missing")), -1);
}

TEST(XpFileTest, WriteThatCannotFinishReportsTheFailure) {
  // This device can be opened for writing, but each write to it fails as if the disk had no space
  // left.
  XpFile full(u"/dev/full");
  if (full.Open(XP_FILE_WRITE, XP_FILE_SHARE_READ) != XP_S_OK) GTEST_SKIP() << "/dev/full is not available";
  const char bytes[16] = {};
  std::uint64_t written = 99;
  EXPECT_EQ(full.Write(bytes, sizeof(bytes), &written), XP_E_DISK_FULL);
  // The count is set to 0 on failure and does not keep the 99 from before the call.
  EXPECT_EQ(written, 0u);
  XpFile closed;
  EXPECT_EQ(closed.Write(bytes, 1, nullptr), XP_E_NOT_OPEN);
}

// Runs `write` on a new file in a child under a file-size limit of 10 bytes: 0 when it failed
// after 10 bytes, < 0 when no child or no limit could be had.
int WriteUnderASizeLimitOf10(const XpString& path, const std::function<XpResult(XpFile&, std::uint64_t*)>& write) {
  // The limit and the signal setting belong to the whole process, and an ordinary process cannot
  // raise a hard limit again once it is lowered, so both are changed in a child and end with it.
  return XpRunInChild([&] {
    // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write call fails with an error that XpFile can report.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 255;
    XpFile file(path);
    if (file.Open(XP_FILE_WRITE, XP_FILE_SHARE_READ) != XP_S_OK) return 1;
    std::uint64_t written = 0;
    const XpResult result = write(file, &written);
    // Success needs both an error result and a count of exactly 10. A result of 2 means that one
    // of them was wrong, while 1 above means that the file could not be opened.
    return result != XP_S_OK && written == 10 ? 0 : 2;
  });
}

TEST(XpFileTest, AWriteCutShortIsContinuedAndItsFailureReported) {
  XpTestTree tree;
  // Under a file-size limit of 10 bytes the system writes 10 of 16 and refuses the rest.
  const int code = WriteUnderASizeLimitOf10(
      tree.Path("f"), [](XpFile& file, std::uint64_t* written) { return file.Write("0123456789abcdef", 16, written); });
  if (code < 0) GTEST_SKIP() << "cannot limit the file size";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(tree.Read("f"), "0123456789");
}

TEST(XpFileTest, PiecesGoInInOrderAndAWriteOfThemCutShortIsContinuedAndItsFailureReported) {
  XpTestTree tree;
  char a[] = "012", b[] = "3456789ab", c[] = "cdef";
  // The lengths add up to 3 + 0 + 9 + 4 = 16. The empty piece with a null pointer must be passed
  // over without ending the write or failing it.
  const struct iovec pieces[] = {{a, 3}, {nullptr, 0}, {b, 9}, {c, 4}};
  XpFile file(tree.Path("f"));
  ASSERT_EQ(file.Open(XP_FILE_WRITE, XP_FILE_SHARE_READ), XP_S_OK);
  std::uint64_t written = 0;
  EXPECT_EQ(file.WritePieces(pieces, std::size(pieces), &written), XP_S_OK);
  EXPECT_EQ(written, 16u);
  EXPECT_EQ(file.Close(), XP_S_OK);
  EXPECT_EQ(tree.Read("f"), "0123456789abcdef");
  EXPECT_EQ(file.WritePieces(pieces, 1, &written), XP_E_NOT_OPEN);

  // Under a file-size limit of 10 bytes the system writes 10 of 16, inside the second piece,
  // and refuses the rest.
  const int code = WriteUnderASizeLimitOf10(tree.Path("g"), [&](XpFile& cut, std::uint64_t* done) {
    return cut.WritePieces(pieces, std::size(pieces), done);
  });
  if (code < 0) GTEST_SKIP() << "cannot limit the file size";
  EXPECT_EQ(code, 0);
  // All 3 bytes of the first piece and 7 of the 9 in the next filled one arrive. Going on after a
  // short write means resuming inside a piece and not at its start.
  EXPECT_EQ(tree.Read("g"), "0123456789");
}

TEST(XpFileTest, SetSizeKeepsOrClampsThePosition) {
  // Growing to 100 leaves position 10 alone, shrinking below position 200 pulls it back to the new
  // end at 100, and a position equal to the new size of 50 stays where it is.
  struct {
    std::int64_t position;
    std::int64_t newSize;
    std::int64_t positionAfter;
  } cases[] = {{10, 100, 10}, {200, 100, 100}, {50, 50, 50}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpTestTree tree;
    XpFile file(tree.Path("f"));
    ASSERT_EQ(file.Open(XP_FILE_READWRITE, XP_FILE_SHARE_READ), XP_S_OK);
    // The file is new and empty, so each of these seeks goes beyond its end, which must be
    // allowed.
    ASSERT_EQ(file.Seek(cases[i].position, XP_SEEK_BEGIN), XP_S_OK);
    EXPECT_EQ(file.SetSize(cases[i].newSize), XP_S_OK) << "case " << i;
    EXPECT_EQ(file.Tell(), cases[i].positionAfter) << "case " << i;
    EXPECT_EQ(file.GetSize(), cases[i].newSize) << "case " << i;
  }
}

TEST(XpFileTest, TypedWritesFollowTheByteOrder) {
  XpTestTree tree;
  XpFile file(tree.Path("f"));
  ASSERT_EQ(file.Open(XP_FILE_READWRITE, XP_FILE_SHARE_READ), XP_S_OK);
  EXPECT_EQ(file.WriteUInt16(0x1234, XP_BYTE_ORDER_BIG), XP_S_OK);
  EXPECT_EQ(file.WriteUInt16(0x1234, XP_BYTE_ORDER_LITTLE), XP_S_OK);
  // The order given to a write stays in force for later ones: the little-endian write before this
  // makes KEEP put the value down as 04 03 02 01.
  EXPECT_EQ(file.WriteUInt32(0x01020304, XP_BYTE_ORDER_KEEP), XP_S_OK);
  EXPECT_EQ(file.WriteInt64(0x0102030405060708, XP_BYTE_ORDER_BIG), XP_S_OK);
  EXPECT_EQ(file.WriteUInt8(0xAB, XP_BYTE_ORDER_LITTLE), XP_S_OK);
  // Still big from the 64-bit write: the little-endian order passed with the single byte did not
  // change the setting.
  EXPECT_EQ(file.GetByteOrder(), XP_BYTE_ORDER_BIG);
  EXPECT_EQ(file.SetByteOrder(7), XP_E_FAIL);
  ASSERT_EQ(file.Seek(0, XP_SEEK_BEGIN), XP_S_OK);
  std::uint16_t big = 0;
  EXPECT_EQ(file.ReadUInt16(&big, XP_BYTE_ORDER_BIG), XP_S_OK);
  EXPECT_EQ(big, 0x1234);
  file.Close();
  // The explicit length is 2 + 2 + 4 + 8 + 1 = 17 bytes, one term for each write above.
  const std::string expected("\x12\x34\x34\x12\x04\x03\x02\x01\x01\x02\x03\x04\x05\x06\x07\x08\xAB", 17);
  EXPECT_EQ(tree.Read("f"), expected);
}

TEST(XpFileTest, TimesSetWhileOpenAreWrittenAtEveryClose) {
  XpTestTree tree;
  tree.Write("f", "x");
  XpFile file(tree.Path("f"));
  ASSERT_EQ(file.Open(XP_FILE_READWRITE, XP_FILE_SHARE_READ), XP_S_OK);
  const XpDateTime stamp(2014, 9, 10, 12, 34, 56);
  EXPECT_EQ(file.SetTimes(nullptr, &stamp, nullptr), XP_S_OK);
  struct stat before;
  stat(tree.Native("f").c_str(), &before);
  // The threshold lies in 2017, later than the 2014 stamp, so a greater value shows that the file
  // still carries the time it got when it was written. The stamp waits in the object until Close.
  EXPECT_GT(before.st_mtime, 1500000000) << "not applied while open";
  EXPECT_EQ(file.Close(), XP_S_OK);
  XpDateTime lastWrite;
  EXPECT_EQ(file.GetTimes(nullptr, &lastWrite, nullptr), XP_S_OK);
  EXPECT_EQ(XpDateTimeToCompactText(lastWrite).ToUtf8(), "20140910T123456");

  // Changed on disk behind the object's back, then a new open-close cycle writes them again.
  const XpDateTime other(2001, 1, 1, 0, 0, 0);
  // This second object has no open file, so its time goes to disk at once.
  XpFile(tree.Path("f")).SetTimes(nullptr, &other, nullptr);
  ASSERT_EQ(file.Open(XP_FILE_READ, XP_FILE_SHARE_READ), XP_S_OK);
  EXPECT_EQ(file.Close(), XP_S_OK);
  // Opening for reading and closing wrote no data, so the return from 2001 to 2014 comes from the
  // stamp that the object still remembered.
  EXPECT_EQ(XpDateTimeToCompactText(file.GetLastWriteTime()).ToUtf8(), "20140910T123456");
  EXPECT_TRUE(file.GetCreationTime().IsValid());
}

TEST(XpFileTest, ApplyTimesReportsAFailureToSetThem) {
  XpTestTree tree;
  const XpDateTime stamp(2014, 9, 10, 12, 34, 56);
  XpFile missing(tree.Path("missing"));
  EXPECT_EQ(missing.SetTimes(nullptr, &stamp, nullptr), XP_E_FILE_NOT_FOUND);
  XpDateTime unread;
  EXPECT_EQ(missing.GetTimes(nullptr, &unread, nullptr), XP_E_FILE_NOT_FOUND);
  const XpDateTime invalid;
  tree.Write("f", "x");
  // A default-constructed XpDateTime is not a valid time and is refused as a bad argument,
  // although the file exists.
  EXPECT_EQ(XpFile(tree.Path("f")).SetTimes(nullptr, &invalid, nullptr), XP_E_FILE_INVALIDARG);
  // Only the owner may set times: someone else's file refuses.
  chmod(tree.Native().c_str(), 0755);
  // Everyone may write to the file, so the refusal below comes from ownership and not from a
  // missing write permission.
  chmod(tree.Native("f").c_str(), 0666);
  const int code = XpRunAsNobody([&] {
    XpFile file(tree.Path("f"));
    return file.SetTimes(nullptr, &stamp, nullptr) == XP_E_ACCESS_DENIED ? 0 : 1;
  });
  if (code < 0) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(code, 0);
}

TEST(XpFileTest, TheLastSecondBefore1970IsAValidFileTime) {
  // mktime answers -1 for it too; a stale errno must not make it look refused.
  const time_t before1970 = -1;
  struct tm local;
  ASSERT_TRUE(localtime_r(&before1970, &local));
  // The stamp is in local time, which makes the test hold in any time zone. The tm fields count
  // years from 1900 and months from 0, hence the additions.
  const XpDateTime stamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec);
  // This is the error that mktime itself sets when it fails, planted here before a conversion that
  // succeeds.
  errno = EOVERFLOW;
  struct timespec fileTime = {};
  ASSERT_TRUE(XpDateTimeToFileTime(stamp, &fileTime));
  EXPECT_EQ(fileTime.tv_sec, -1);
}

TEST(XpFileTest, NamesAndAttributes) {
  XpTestTree tree;
  tree.Write("song.mp3", "x");
  tree.Write(".hidden", "x");
  XpFile song(tree.Path("song.mp3"));
  EXPECT_EQ(song.GetName().ToUtf8(), "song");
  EXPECT_FALSE(song.IsHidden());
  EXPECT_FALSE(song.IsReadOnly());
  chmod(tree.Native("song.mp3").c_str(), 0444);
  // The same object must notice the mode changed on disk, so the attribute is looked up at the
  // time of the call.
  EXPECT_TRUE(song.IsReadOnly());
  EXPECT_TRUE(XpFile(tree.Path(".hidden")).IsHidden());
  EXPECT_TRUE(song.IsFile());
  EXPECT_FALSE(song.IsDirectory());
}

// What a folder's state tells: an entry added, removed or renamed, the folder's time set back (as
// cp -a, rsync -a or touch -r do) and the folder replaced change it; a file of it rewritten in
// place, its time set back, does not. A file has no folder state.
TEST(XpFileTest, AFoldersStateChangesWithItsEntriesAndNotWithAFileRewrittenInPlace) {
  // The first element is the access time and the second the modification time, as utimensat
  // expects them.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  const struct Case {
    const char* what;
    std::function<void(const XpTestTree&)> change;
    bool changes;
  } cases[] = {
      {"nothing", [](const XpTestTree&) {}, false},
      {"a file rewritten in place, its time set back",
       [&](const XpTestTree& tree) {
         tree.Write("d/f.bin", "other bytes");
         utimensat(AT_FDCWD, tree.Native("d/f.bin").c_str(), old, 0);
       },
       false},
      {"a file added", [](const XpTestTree& tree) { tree.Write("d/g.bin", "g"); }, true},
      {"a file removed", [](const XpTestTree& tree) { unlink(tree.Native("d/f.bin").c_str()); }, true},
      {"a file renamed",
       [](const XpTestTree& tree) { rename(tree.Native("d/f.bin").c_str(), tree.Native("d/h.bin").c_str()); }, true},
      {"a file replaced by a folder",
       [](const XpTestTree& tree) {
         // The name f.bin is the same before and after, so comparing names alone would miss this
         // change.
         unlink(tree.Native("d/f.bin").c_str());
         tree.Folder("d/f.bin");
       },
       true},
      {"the folder's time set back",
       [&](const XpTestTree& tree) { utimensat(AT_FDCWD, tree.Native("d").c_str(), old, 0); }, true},
      {"the folder replaced by another of its name",
       [](const XpTestTree& tree) {
         // The new d gets an entry with the same name and the same bytes, so it is the folder
         // itself that has to be told apart from the old one.
         rename(tree.Native("d").c_str(), tree.Native("e").c_str());
         tree.Write("d/f.bin", "abcd");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XpTestTree tree;
    tree.Write("d/f.bin", "abcd");
    // The modification time starts at the old value in each case. Setting it back later therefore
    // leaves that time equal, and the difference must show in the change time, which the system
    // updates by itself.
    utimensat(AT_FDCWD, tree.Native("d").c_str(), old, 0);
    XpFolderState before;
    ASSERT_EQ(XP_S_OK, XpGetFolderState(tree.Path("d"), &before));
    // A change within the clock tick of the last one could keep its change time: the tick passes first.
    timespec now{};
    // This spins until the coarse clock is strictly later than the recorded change time, comparing
    // seconds first and nanoseconds when the seconds are equal.
    do {
      clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec < before.changed.tv_sec ||
             (now.tv_sec == before.changed.tv_sec && now.tv_nsec <= before.changed.tv_nsec));
    c.change(tree);
    XpFolderState after;
    // The second reading uses a trailing slash, which must not make the state differ; the case
    // named "nothing" would fail if it did.
    ASSERT_EQ(XP_S_OK, XpGetFolderState(tree.Path("d/"), &after));
    EXPECT_EQ(c.changes, !(after == before));
  }
  XpTestTree tree;
  tree.Write("f.bin", "abcd");
  XpFolderState state;
  EXPECT_NE(XP_S_OK, XpGetFolderState(tree.Path("f.bin"), &state));
  EXPECT_NE(XP_S_OK, XpGetFolderState(tree.Path("gone"), &state));
}

}  // namespace
