/*
 * Exercises file access at several levels: plain opens, path status, folder listing, the driver's
 * function table, SysIoLockedFile with its synchronous and asynchronous calls, and files shared
 * within a request. The fixture gives each of its tests a new temporary folder and removes it
 * afterwards. For sharing, SysIoRequestFile::Open opens the path once and a SysIoRequestScope
 * lends it out; while that scope lives, SysIoStatPath and SysIoOpenShared on the same thread and
 * path are answered from the lent file. The lookup and listing counters keep running between
 * tests, so the tests compare differences.
 */
#include "SysIoFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

class SysIoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters with the name it chose, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/sysiofile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Deleting entries needs write and search permission on the folder, so the owner's rights are
    // restored first. Errors are ignored so that cleanup cannot fail a test.
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
  }
  // The content may hold zero bytes, since the string carries its own length. The temporary stream
  // closes at the end of its statement, so the file is complete when the path is returned.
  std::string Make(const std::string& name, const std::string& content) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string folder_;
};

// The request is given path.c_str(), so the string passed in should outlive the request; the tests
// pass named strings that do. Kind 1 is the kind SysIoLockedFile reports, and its Open refuses
// kind 2.
SysIoOpenRequest Request(const std::string& path, uint32_t access, uint32_t kind = 1) {
  SysIoOpenRequest request;
  request.kind = kind;
  request.path = path.c_str();
  request.access = access;
  return request;
}

}  // namespace

TEST_F(SysIoFileTest, OpenUtf8ReadsBinaryAndRefusesFoldersAndNulls) {
  // The explicit length 6 keeps the bytes after the embedded zero. Reading back 6 bytes shows that
  // neither the line ending nor the zero is altered or cuts the data short.
  std::string path = Make("a.bin", std::string("x\r\ny\0z", 6));
  for (const char* mode : {"r", "rb", "rB"}) {
    FILE* file = SysIoOpenUtf8(path.c_str(), mode);
    ASSERT_NE(file, nullptr) << mode;
    char buffer[8];
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, file), 6u) << mode;
    std::fclose(file);
  }
  // On Linux a plain fopen of a folder for reading succeeds and only the later read fails, so the
  // refusal has to come from a check in the opener.
  EXPECT_EQ(SysIoOpenUtf8(folder_.c_str(), "r"), nullptr);
  EXPECT_EQ(SysIoOpenUtf8(nullptr, "r"), nullptr);
  EXPECT_EQ(SysIoOpenUtf8(path.c_str(), nullptr), nullptr);
  EXPECT_EQ(SysIoOpenUtf8((folder_ + "/missing").c_str(), "r"), nullptr);
  // A pipe without a writer would block the open for ever.
  std::string pipe = folder_ + "/song.mp3";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Opening for writing would wait in the same way for a reader, so both directions must return at
  // once.
  for (const char* mode : {"r", "w"}) EXPECT_EQ(SysIoOpenUtf8(pipe.c_str(), mode), nullptr) << mode;
}

TEST_F(SysIoFileTest, StatPathReportsKindReadOnlyAndMissing) {
  std::string path = Make("ro.bin", "12345");
  SysIoStatRecord record;
  ASSERT_EQ(SysIoStatPath(path.c_str(), &record), 0);
  // 0x1FF is octal 0777 and 0x2000 marks a regular file, where the folder below has 0x1000. The
  // permission part reflects just whether the file is writable: after chmod 0444 it becomes 0x16D,
  // octal 0555, which keeps the execute bits that the file itself lacks.
  EXPECT_EQ(record.mode, 0x21FF);
  EXPECT_EQ(record.size, 5u);
  EXPECT_EQ(SysIoCheckDateTime(record.lastWriteTime), 0u);
  EXPECT_EQ(SysIoCheckDateTime(record.creationTime), 0u);
  chmod(path.c_str(), 0444);
  ASSERT_EQ(SysIoStatPath(path.c_str(), &record), 0);
  EXPECT_EQ(record.mode, 0x216D);
  ASSERT_EQ(SysIoStatPath(folder_.c_str(), &record), 0);
  EXPECT_EQ(record.mode, 0x11FF);
  EXPECT_EQ(SysIoStatPath((folder_ + "/missing").c_str(), &record), SYSIO_E_NOTFOUND);
  // A path that goes on below a regular file fails with ENOTDIR, which is reported like a missing
  // file.
  EXPECT_EQ(SysIoStatPath((path + "/below").c_str(), &record), SYSIO_E_NOTFOUND);
  EXPECT_EQ(SysIoStatPath(nullptr, &record), SYSIO_E_INVALIDARG);
  EXPECT_EQ(SysIoStatPath(path.c_str(), nullptr), SYSIO_E_INVALIDARG);
}

TEST_F(SysIoFileTest, StatPathCountsTheLookupsOfItsThread) {
  const std::string path = Make("a.bin", "1");
  SysIoStatRecord record;
  const uint64_t before = SysIoPathStatCountOnThisThread();
  EXPECT_EQ(SysIoStatPath(path.c_str(), &record), 0);
  EXPECT_EQ(SysIoStatPath((folder_ + "/missing").c_str(), &record), SYSIO_E_NOTFOUND);
  // Joining makes sure the other thread's lookup has happened before the counter is read. The
  // expected 2 is the successful and the failed lookup of this thread.
  std::thread([&] { SysIoStatPath(path.c_str(), &record); }).join();
  EXPECT_EQ(SysIoPathStatCountOnThisThread() - before, 2u);
}

TEST_F(SysIoFileTest, ListFolderHandsOutEveryNameButTheDotsAndCountsItsListings) {
  // The name ..b starts like the parent entry, so a filter that looked at the leading dots alone
  // would lose it.
  for (const char* name : {"a.mp4", ".hidden", "..b"}) Make(name, "");
  ASSERT_EQ(mkdir((folder_ + "/sub").c_str(), 0700), 0);
  const uint64_t before = SysIoFolderListingCount();
  // A multiset keeps duplicates, so a name handed out twice would fail the comparison where a set
  // would hide it.
  std::multiset<std::string> names;
  ASSERT_TRUE(SysIoListFolder(folder_.c_str(), [&](const char* name, size_t size) {
    names.emplace(name, size);
    return true;
  }));
  EXPECT_EQ(names, (std::multiset<std::string>{"a.mp4", ".hidden", "..b", "sub"}));
  int visited = 0;
  // Returning false on the second name stops the walk, yet the call still returns true: a listing
  // ended by the visitor is no failure.
  EXPECT_TRUE(SysIoListFolder(folder_.c_str(), [&](const char*, size_t) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2);  // visit ends the listing
  EXPECT_EQ(SysIoFolderListingCount() - before, 2u);
  EXPECT_FALSE(SysIoListFolder((folder_ + "/missing").c_str(), [](const char*, size_t) { return true; }));
  EXPECT_FALSE(SysIoListFolder((folder_ + "/a.mp4").c_str(), [](const char*, size_t) { return true; }));
  EXPECT_FALSE(SysIoListFolder(nullptr, [](const char*, size_t) { return true; }));
}

TEST_F(SysIoFileTest, DriverReadsSeeksAndStats) {
  const SysIoFileDriver& driver = SysIoGetFileDriver();
  std::string path = Make("d.bin", "0123456789");
  SysIoHandle handle = nullptr;
  ASSERT_EQ(driver.open(path.c_str(), "rb", &handle), 0u);
  ASSERT_NE(handle, nullptr);
  char buffer[16] = {};
  uint32_t got = 0;
  ASSERT_EQ(driver.read(handle, buffer, 4, &got), 0u);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  uint64_t position = 0;
  ASSERT_EQ(driver.tell(handle, &position), 0u);
  EXPECT_EQ(position, 4u);
  // A target before the start is refused and the position stays at 4, which the tell below
  // confirms.
  EXPECT_EQ(driver.seek(handle, -1, 0, &position), SYSIO_DRIVER_E_FILE);
  ASSERT_EQ(driver.tell(handle, &position), 0u);
  EXPECT_EQ(position, 4u);
  // Origin 2 counts from the end, so -3 in a file of ten bytes gives 7. The read of 16 then yields
  // the 3 bytes left, and the next one yields 0 bytes with a success code: the end of the file is
  // not an error.
  ASSERT_EQ(driver.seek(handle, -3, 2, &position), 0u);
  EXPECT_EQ(position, 7u);
  ASSERT_EQ(driver.read(handle, buffer, 16, &got), 0u);
  EXPECT_EQ(got, 3u);
  ASSERT_EQ(driver.read(handle, buffer, 16, &got), 0u);
  EXPECT_EQ(got, 0u);
  // Seeking past the end is allowed; the position becomes 20 although the file has 10 bytes.
  ASSERT_EQ(driver.seek(handle, 20, 0, &position), 0u);
  EXPECT_EQ(position, 20u);
  EXPECT_EQ(driver.seek(handle, 0, 3, &position), SYSIO_DRIVER_E_INVALIDARG);
  EXPECT_EQ(driver.read(handle, nullptr, 1, &got), SYSIO_DRIVER_E_INVALIDARG);
  EXPECT_EQ(driver.close(handle), 0u);
  EXPECT_EQ(driver.close(nullptr), SYSIO_DRIVER_E_INVALIDARG);

  // The handle starts as a value that is not null, so the check below proves that a failed open
  // clears it.
  handle = reinterpret_cast<SysIoHandle>(1);
  EXPECT_EQ(driver.open((folder_ + "/missing").c_str(), "r", &handle), SYSIO_DRIVER_E_FILE);
  EXPECT_EQ(handle, nullptr);

  SysIoFileInfo info;
  ASSERT_EQ(driver.stat(path.c_str(), &info), 0u);
  EXPECT_EQ(info.type, 0x2000u);
  EXPECT_EQ(info.access, 3u);
  EXPECT_EQ(info.size, 10u);
  ASSERT_EQ(driver.stat(folder_.c_str(), &info), 0u);
  EXPECT_EQ(info.type, 0x1000u);
  EXPECT_EQ(driver.stat((folder_ + "/missing").c_str(), &info), SYSIO_DRIVER_E_FILE);
}

TEST_F(SysIoFileTest, DriverCreatesFilesThatOthersCannotWrite) {
  const SysIoFileDriver& driver = SysIoGetFileDriver();
  std::string path = folder_ + "/new.bin";
  // With the umask cleared, the permission bits found at the end come from the driver's own
  // choice. The umask belongs to the whole process, so it is restored before the first assertion
  // that could leave the test.
  mode_t saved = umask(0);
  SysIoHandle handle = nullptr;
  uint32_t opened = driver.open(path.c_str(), "w+", &handle);
  umask(saved);
  ASSERT_EQ(opened, 0u);
  // A driver handle is a pointer to a SysIoLockedFile, which lets the test write through the class
  // and read the bytes back through the driver.
  auto* file = static_cast<SysIoLockedFile*>(handle);
  EXPECT_EQ(file->Write("hello", 5), 5);
  uint64_t position = 0;
  ASSERT_EQ(driver.seek(handle, 0, 0, &position), 0u);
  char buffer[8] = {};
  uint32_t got = 0;
  ASSERT_EQ(driver.read(handle, buffer, 8, &got), 0u);
  EXPECT_EQ(std::string(buffer, got), "hello");
  EXPECT_EQ(driver.close(handle), 0u);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// CREATE has no effect together with READ, and APPEND or TRUNCATE without WRITE is refused and
// leaves the content alone. EXCLUSIVE matters only next to CREATE: it then fails on an existing
// file, while without CREATE a missing file is simply not found.
TEST_F(SysIoFileTest, AccessFlagsChooseHowTheFileIsOpened) {
  std::string existing = Make("e.bin", "abc");
  std::string missing = folder_ + "/m.bin";
  struct Case {
    bool exists;
    uint32_t access;
    int32_t code;       // result of the synchronous open
    int64_t sizeAfter;  // -1: file must not exist afterwards
  } cases[] = {
      {true, SYSIO_ACCESS_READ, 0, 3},
      {false, SYSIO_ACCESS_READ, SYSIO_E_NOTFOUND, -1},
      {false, SYSIO_ACCESS_READ | SYSIO_ACCESS_CREATE, SYSIO_E_NOTFOUND, -1},
      {true, SYSIO_ACCESS_READ | SYSIO_ACCESS_APPEND, SYSIO_E_INVALIDARG, 3},
      {true, SYSIO_ACCESS_READ | SYSIO_ACCESS_TRUNCATE, SYSIO_E_INVALIDARG, 3},
      {true, 0, SYSIO_E_INVALIDARG, 3},
      {false, SYSIO_ACCESS_WRITE | SYSIO_ACCESS_CREATE, 0, 0},
      {true, SYSIO_ACCESS_WRITE | SYSIO_ACCESS_CREATE, 0, 3},
      {true, SYSIO_ACCESS_WRITE | SYSIO_ACCESS_CREATE | SYSIO_ACCESS_TRUNCATE, 0, 0},
      {true, SYSIO_ACCESS_WRITE | SYSIO_ACCESS_TRUNCATE, 0, 0},
      {false, SYSIO_ACCESS_WRITE | SYSIO_ACCESS_TRUNCATE, SYSIO_E_NOTFOUND, -1},
      {true, SYSIO_ACCESS_WRITE | SYSIO_ACCESS_CREATE | SYSIO_ACCESS_EXCLUSIVE, SYSIO_E_FAIL, 3},
      {false, SYSIO_ACCESS_WRITE | SYSIO_ACCESS_CREATE | SYSIO_ACCESS_EXCLUSIVE, 0, 0},
      {false, SYSIO_ACCESS_WRITE | SYSIO_ACCESS_EXCLUSIVE, SYSIO_E_NOTFOUND, -1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& path = cases[i].exists ? existing : missing;
    // Both paths are reset for each row, because earlier rows may have created the missing file or
    // emptied the existing one.
    fs::remove(missing);
    std::ofstream(existing, std::ios::binary | std::ios::trunc) << "abc";
    SysIoLockedFile file;
    EXPECT_EQ(file.Open(Request(path, cases[i].access)), cases[i].code) << "case " << i;
    EXPECT_EQ(file.IsOpen(), cases[i].code == 0) << "case " << i;
    if (file.IsOpen()) file.Close();
    std::error_code error;
    auto size = fs::file_size(path, error);
    if (cases[i].sizeAfter < 0) {
      // file_size reports an error when the path does not exist, which is how a row with -1 shows
      // that no file was created.
      EXPECT_TRUE(error) << "case " << i;
    } else {
      EXPECT_EQ(static_cast<int64_t>(size), cases[i].sizeAfter) << "case " << i;
    }
  }
}

TEST_F(SysIoFileTest, AppendStartsAtTheEnd) {
  std::string path = Make("app.bin", "abc");
  SysIoLockedFile file;
  ASSERT_EQ(file.Open(Request(path, SYSIO_ACCESS_WRITE | SYSIO_ACCESS_APPEND)), 0);
  // Seeking by 0 from the current position reads the position without moving it; it is 3 before
  // anything has been written.
  EXPECT_EQ(file.Seek(0, 1), 3);
  EXPECT_EQ(file.Write("de", 2), 2);
  EXPECT_TRUE(file.AtEndOfFile());
  file.Close();
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "abcde");
}

// An operation holds the single slot until Poll or Wait collects its result, so the FlushAsync
// straight after OpenAsync is refused however quickly the open finishes. The return value of Poll
// and Wait tells whether a result was collected; the operation's own outcome goes into result.
TEST_F(SysIoFileTest, OneOperationMayBePendingAtATime) {
  std::string path = Make("p.bin", "0123456789");
  SysIoLockedFile file;
  int64_t result = 0;
  EXPECT_EQ(file.Wait(&result), SYSIO_E_NOTPENDING);
  ASSERT_EQ(file.OpenAsync(Request(path, SYSIO_ACCESS_READ)), 0);
  EXPECT_EQ(file.FlushAsync(), SYSIO_E_PENDING);
  ASSERT_EQ(file.Poll(&result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(file.OpenAsync(Request(path, SYSIO_ACCESS_READ)), SYSIO_E_ALREADYOPEN);
  char a[4], b[4];
  ASSERT_EQ(file.ReadAsync(a, 4), 0);
  EXPECT_EQ(file.ReadAsync(b, 4), SYSIO_E_PENDING);
  // A synchronous call is refused as well while a result is outstanding. The refused reads do not
  // move the position: the next successful read returns 4567, right after the four bytes of the
  // first.
  EXPECT_EQ(file.Read(b, 4), SYSIO_E_PENDING);
  ASSERT_EQ(file.Wait(&result), 0);
  EXPECT_EQ(result, 4);
  EXPECT_EQ(file.Wait(&result), SYSIO_E_NOTPENDING);
  EXPECT_EQ(file.Read(b, 4), 4);
  EXPECT_EQ(std::string(b, 4), "4567");
  EXPECT_EQ(file.Read(b, 4), 2);
  EXPECT_TRUE(file.AtEndOfFile());
  EXPECT_EQ(file.Read(b, 4), 0);
  // A pending operation is collected by the destructor.
  EXPECT_EQ(file.SeekAsync(0, 0), 0);
}

TEST_F(SysIoFileTest, LockedFileChecksKindStateAndUnsupportedSlots) {
  std::string path = Make("k.bin", "abc");
  SysIoLockedFile file;
  EXPECT_EQ(file.Kind(), 1);
  EXPECT_EQ(file.Capabilities(), 0x7FFFu);
  EXPECT_EQ(file.Unsupported20(), SYSIO_E_UNSUPPORTED);
  EXPECT_EQ(file.Unsupported21(), SYSIO_E_UNSUPPORTED);
  EXPECT_EQ(file.Open(Request(path, SYSIO_ACCESS_READ, 2)), SYSIO_E_INVALIDARG);
  EXPECT_EQ(file.OpenAsync(Request(path, SYSIO_ACCESS_READ, 2)), SYSIO_E_INVALIDARG);
  EXPECT_EQ(file.Close(), SYSIO_E_NOTOPEN);
  EXPECT_EQ(file.Size(), SYSIO_E_BADHANDLE);
  // Closed files give different codes by call: Close reports NOTOPEN, Size BADHANDLE and Seek
  // FAIL.
  EXPECT_EQ(file.Seek(0, 0), SYSIO_E_FAIL);  // the size of a closed file cannot be read
  ASSERT_EQ(file.Open(Request(path, SYSIO_ACCESS_READ)), 0);
  EXPECT_EQ(file.Size(), 3);
  EXPECT_EQ(file.Seek(2, 0), 2);
  // Five back from position 2 would be -3, so the call is refused and the position stays at 2.
  EXPECT_EQ(file.Seek(-5, 1), SYSIO_E_INVALIDARG);
  EXPECT_EQ(file.Seek(0, 1), 2);
  EXPECT_EQ(file.Seek(0, 7), SYSIO_E_FAIL);
  EXPECT_EQ(file.Write("x", 1), -1);  // opened for reading only
  SysIoStatRecord record;
  EXPECT_EQ(file.Stat(nullptr), SYSIO_E_INVALIDARG);
  ASSERT_EQ(file.Stat(&record), 0);
  EXPECT_EQ(record.size, 3u);
  EXPECT_EQ(record.mode, 0x21FF);
  EXPECT_EQ(file.Close(), 0);
  // Starting to close a file that is already closed succeeds; the error arrives with the result
  // and is BADHANDLE, not the NOTOPEN of the synchronous Close.
  EXPECT_EQ(file.CloseAsync(), 0);
  int64_t result = 0;
  ASSERT_EQ(file.Wait(&result), 0);
  EXPECT_EQ(result, SYSIO_E_BADHANDLE);

  // An object built from a null pointer has no file behind it, so even Open answers NOFILE.
  SysIoLockedFile empty(nullptr);
  EXPECT_EQ(empty.Read(&result, 1), SYSIO_E_NOFILE);
  EXPECT_EQ(empty.Open(Request(path, SYSIO_ACCESS_READ)), SYSIO_E_NOFILE);
  EXPECT_FALSE(empty.IsOpen());
  EXPECT_FALSE(empty.AtEndOfFile());
}

TEST_F(SysIoFileTest, SharedOpenGivesAHandleOnlyForAnOpenFile) {
  std::string path = Make("s.bin", "abc");
  // Starting at 1 shows that a successful open writes 0 to the code.
  int32_t code = 1;
  SysIoSharedFile file = SysIoOpenShared(path.c_str(), &code);
  ASSERT_TRUE(file);
  EXPECT_EQ(code, 0);
  // A count of 1 means the caller holds the sole reference, so dropping it releases the file.
  EXPECT_EQ(file.use_count(), 1);
  EXPECT_TRUE(file->IsOpen());
  SysIoSharedFile missing = SysIoOpenShared((folder_ + "/none").c_str(), &code);
  EXPECT_FALSE(missing);
  EXPECT_EQ(code, SYSIO_E_NOTFOUND);
  EXPECT_FALSE(SysIoOpenShared(folder_.c_str(), &code));
  EXPECT_EQ(code, SYSIO_E_FAIL);
}

TEST(SysIoErrorTest, SystemErrorsMapToLayerCodes) {
  // Despite its name, the function is given errno values here.
  EXPECT_EQ(SysIoMapWin32Error(ENOENT), SYSIO_E_NOTFOUND);
  EXPECT_EQ(SysIoMapWin32Error(ENOTDIR), SYSIO_E_NOTFOUND);
  EXPECT_EQ(SysIoMapWin32Error(EBADF), SYSIO_E_BADHANDLE);
  EXPECT_EQ(SysIoMapWin32Error(ENOMEM), SYSIO_E_NOFILE);
  EXPECT_EQ(SysIoMapWin32Error(EACCES), SYSIO_E_FAIL);
}

// The readers of one request share the file it opened: once it is open, the path is neither opened
// nor stat-ed again (so a file unlinked meanwhile is still read whole), only on its own thread and
// while it is lent; a reader that outlives the lending keeps the file open.
TEST_F(SysIoFileTest, ARequestFileLendsItsDescriptorAndStatusToReadersOfTheSamePath) {
  std::string path = Make("song.mp3", "0123456789");
  std::string other = Make("other.mp3", "abc");
  // Declared outside the block so that this reader is still alive after the lending has ended.
  SysIoSharedFile outliving;
  {
    std::shared_ptr<SysIoRequestFile> opened = SysIoRequestFile::Open(path.c_str());
    ASSERT_TRUE(opened);
    EXPECT_EQ(SysIoFindRequestFile(path.c_str()), nullptr);  // not lent yet
    SysIoRequestScope lending(opened);
    // From here on the lending scope keeps the request file alive, not the test's own pointer.
    opened.reset();
    // With the name gone, a new open or stat of the path would fail, so each success below must
    // come from the lent file.
    ASSERT_EQ(::unlink(path.c_str()), 0);

    SysIoStatRecord record;
    ASSERT_EQ(SysIoStatPath(path.c_str(), &record), 0);
    EXPECT_EQ(record.size, 10u);
    EXPECT_EQ(record.mode, 0x21FF);
    for (int round = 0; round < 2; ++round) {  // a borrower's close leaves the descriptor open
      int32_t code = -1;
      SysIoSharedFile shared = SysIoOpenShared(path.c_str(), &code);
      ASSERT_TRUE(shared) << round;
      EXPECT_EQ(code, 0);
      EXPECT_EQ(shared->Size(), 10);
      EXPECT_EQ(shared->Seek(-4, 2), 6);
      // Eight zeroed bytes for four read ones leave a terminator for the string built from the
      // array.
      char tail[8] = {};
      EXPECT_EQ(shared->Read(tail, sizeof tail), 4);
      EXPECT_EQ(std::string(tail), "6789");
      EXPECT_EQ(shared->Close(), 0);
    }
    int32_t code = -1;
    outliving = SysIoOpenShared(path.c_str(), &code);
    ASSERT_TRUE(outliving);
    // Writers, other paths and other threads open for themselves.
    SysIoLockedFile writer;
    // The path no longer exists and CREATE is not set, so opening it anew must fail; a success
    // would mean that a writer had been given the readers' descriptor.
    EXPECT_LT(writer.Open(Request(path, SYSIO_ACCESS_WRITE)), 0);
    EXPECT_EQ(SysIoStatPath(other.c_str(), &record), 0);
    EXPECT_EQ(record.size, 3u);
    // Starts as true so that the check passes only if the other thread really looked and found
    // nothing.
    bool seenElsewhere = true;
    std::thread([&] { seenElsewhere = SysIoFindRequestFile(path.c_str()) != nullptr; }).join();
    EXPECT_FALSE(seenElsewhere);
  }
  SysIoStatRecord record;
  EXPECT_EQ(SysIoStatPath(path.c_str(), &record), SYSIO_E_NOTFOUND);
  EXPECT_EQ(SysIoFindRequestFile(path.c_str()), nullptr);
  char head[4] = {};
  // The path can no longer be found, but this reader still holds the open file and can read it
  // from the start.
  EXPECT_EQ(outliving->Seek(0, 0), 0);
  EXPECT_EQ(outliving->Read(head, sizeof head), 4);
  EXPECT_EQ(std::string(head, 4), "0123");
}

// Small reads are kept: the same bytes asked again (or a part of them, or what lies before the
// end of the file) come without reading the file, which the test rewrites underneath to tell.
TEST_F(SysIoFileTest, ARequestFileServesRepeatedSmallReadsFromWhatItRead) {
  std::string path = Make("song.mp3", "0123456789");
  std::shared_ptr<SysIoRequestFile> request = SysIoRequestFile::Open(path.c_str());
  ASSERT_TRUE(request);
  char buffer[32] = {};
  // The arguments are buffer, length and offset: 4 bytes from offset 2. With the next read, bytes
  // 2 to 5 and 6 to 9 are kept.
  EXPECT_EQ(request->ReadAt(buffer, 4, 2), 4);
  EXPECT_EQ(std::string(buffer, 4), "2345");
  EXPECT_EQ(request->ReadAt(buffer, 20, 6), 4);  // the end of the file
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // The same inode rewritten in place: kept bytes still answer, others are read anew.
  { std::ofstream(path, std::ios::binary | std::ios::in) << "abcdefghij"; }
  // Offsets 3 and 4 lie within the kept bytes 2 to 5, so the old 34 comes back where the file now
  // holds de.
  EXPECT_EQ(request->ReadAt(buffer, 2, 3), 2);
  EXPECT_EQ(std::string(buffer, 2), "34");
  EXPECT_EQ(request->ReadAt(buffer, 3, 7), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(request->ReadAt(buffer, 5, 10), 0);
  // Offsets 0 and 1 were not read before, so these come from the rewritten file.
  EXPECT_EQ(request->ReadAt(buffer, 2, 0), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  // Offsets 1 to 6 do not fit in one kept piece, so the whole range is read from the file and old
  // bytes are not mixed with new ones.
  EXPECT_EQ(request->ReadAt(buffer, 6, 1), 6);  // reaches past what was kept at 2
  EXPECT_EQ(std::string(buffer, 6), "bcdefg");
  // A borrower reads through the same blocks.
  SysIoRequestScope lending(request);
  int32_t code = -1;
  SysIoSharedFile shared = SysIoOpenShared(path.c_str(), &code);
  ASSERT_TRUE(shared);
  // The old 2345 shows that the borrower is served from the kept bytes too; the file itself now
  // has cdef there.
  EXPECT_EQ(shared->Seek(2, 0), 2);
  EXPECT_EQ(shared->Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "2345");
}

TEST_F(SysIoFileTest, ARequestFileRefusesFoldersPipesAndMissingPaths) {
  std::string pipe = folder_ + "/song.mp3";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The pipe has no other end open, so Open must return null without waiting for one.
  for (const std::string& path : {folder_, pipe, folder_ + "/missing.mp3"}) {
    EXPECT_EQ(SysIoRequestFile::Open(path.c_str()), nullptr) << path;
  }
  EXPECT_EQ(SysIoRequestFile::Open(nullptr), nullptr);
}
