/*
 * Drives ZovMtpDevice over a real IP connection to a simulated console, which answers with
 * scripted handlers and records the operations it receives. The fixture opens and connects the
 * device through the MtpManager functions, and the device object finds that connection by its id.
 * Tests then look at both ends: result and response code on the caller's side, operations and
 * stored objects on the console's. An empty operation list is the proof that a call was refused
 * before sending. The last test needs no connection and checks the choice of object format alone.
 */
#include "ZovMtpDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "DeviceLinkTestUtil.h"
#include "FakeDeviceServices.h"
#include "MtpManager.h"
#include "XpFile.h"

namespace {

using namespace devicelinktest;
using qlnsim::Bytes;
using qlnsim::Operation;
using qlnsim::Session;
using qlnsim::SimConsole;

// Asks to stop at the first question, so a call given this callback should end before it sends
// anything.
class Aborted : public IZovMtpCommandCallback {
 public:
  bool IsAborted() override { return true; }
  bool IsPaused() override { return false; }
};

class MemoryReader : public IZovStreamReader {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t GetSize() override { return bytes_.size() - at_; }
  XpResult Read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
    // At the end this reader fails and leaves the count unset, rather than succeeding with zero
    // bytes. A caller has to stop by GetSize, which counts down to 0.
    if (at_ == bytes_.size()) return XP_E_OUT_OF_RANGE;
    const std::size_t n = std::min<std::size_t>(count, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    *read = static_cast<std::uint32_t>(n);
    return 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

class MemorySink : public IZovStream {
 public:
  bool CanWrite() override { return true; }
  bool CanSeek() override { return true; }
  XpResult Seek(std::int64_t offset, int) override {
    at_ = static_cast<std::size_t>(offset);
    return 0;
  }
  XpResult Close() override { return 0; }
  // Reports that finishing isn't implemented; the successful data-in case uses this sink, so a
  // receive has to cope with such a stream.
  XpResult Finish() override { return XP_E_NOTIMPL; }
  XpResult SetSize(std::uint64_t) override { return 0; }
  std::uint64_t GetSize() override { return bytes.size(); }
  XpResult Write(const void* data, std::uint32_t count) override {
    // Grows but doesn't shrink, so a write after a seek back replaces bytes and keeps the tail.
    if (bytes.size() < at_ + count) bytes.resize(at_ + count);
    std::memcpy(bytes.data() + at_, data, count);
    at_ += count;
    return 0;
  }
  std::vector<std::uint8_t> bytes;

 private:
  std::size_t at_ = 0;
};

class ZovMtpDeviceTest : public ::testing::Test {
 protected:
  // The order matters: the console has to exist before its address and port can be opened, and the
  // device has to be opened under its id before it can be connected. Waiting up to 5 seconds for
  // the console's side to see the connection keeps a test from starting too early.
  void SetUp() override {
    IpDeviceRegistryTerminate();
    ASSERT_EQ(MtpManagerInitialize(), 0u);
    console_ = std::make_unique<SimConsole>(ConsoleOptions());
    ASSERT_EQ(MtpManagerOpenIpDevice(console_->Address(), console_->Port(), kDeviceId, kHostGuid), 0u);
    ASSERT_EQ(MtpManagerConnectDevice(kDeviceId), 0u);
    ASSERT_TRUE(console_->WaitConnected(5000));
    // The process id keeps parallel runs out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() / ("zovmtpdevice-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // The connection is closed and the manager ended before the console goes away, so nothing is
    // left talking to a destroyed console.
    MtpManagerCloseCurrentDevice();
    MtpManagerCloseDeviceById(kDeviceId);
    MtpManagerTerminate();
    console_.reset();
    std::filesystem::remove_all(folder_);
  }
  XpString PathOf(const std::string& name) { return XpNarrowToWide(XpStringA((folder_ / name).string().c_str())); }

  FakeServices services_;
  // Constructed before SetUp opens the connection, so it must look the device up by id when it is
  // used and not when it is made.
  ZovMtpDevice device_{kDeviceId, &services_};
  std::unique_ptr<SimConsole> console_;
  std::filesystem::path folder_;
};

// Installs a handler for one operation code. Data has to be dealt with before the response: a
// phase value of 2 means the host is sending, and those bytes are read off first so the response
// isn't mixed up with them. The parameter 0x55 lets a test see that response parameters arrive.
void RespondWith(SimConsole& console, std::uint16_t code, std::uint16_t response, bool dataIn = false) {
  console.SetHandler(code, [response, dataIn](Session& session, const Operation& operation) {
    if (operation.dataPhaseInfo == 2) session.ReceiveData(operation.transactionId, nullptr, nullptr);
    if (dataIn) session.SendData(operation.transactionId, {1, 2, 3});
    session.Respond(response, operation.transactionId, {0x55});
  });
}

// A refusal shows up differently by direction. Plain and data-in operations return MTP_E_RESPONSE,
// but a data-out operation refused after its data returns 0 and tells the refusal by the response
// code alone, so callers must look at both. The last two cases show that a refusal reads the same
// whether or not data came before it.
TEST_F(ZovMtpDeviceTest, ExecuteVariantsCombineResultAndResponseCode) {
  struct {
    const char* name;
    int variant;  // 0 Execute, 1 data out, 2 data in
    std::uint16_t consoleResponse;
    bool consoleSendsData;
    XpResult result;
    std::uint32_t responseCode;
  } cases[] = {
      {"execute ok", 0, 0x2001, false, 0, 0x2001},
      {"execute refused", 0, 0xA00A, false, MTP_E_RESPONSE, 0xA00A},
      {"data out ok", 1, 0x2001, false, 0, 0x2001},
      {"data out refused after the data", 1, 0xA00A, false, 0, 0xA00A},
      {"data in ok", 2, 0x2001, true, 0, 0x2001},
      {"data in refused after the data", 2, 0xA00A, true, MTP_E_RESPONSE, 0xA00A},
      {"data in refused without data", 2, 0xA00A, false, MTP_E_RESPONSE, 0xA00A},
  };
  for (const auto& c : cases) {
    RespondWith(*console_, 0x9524, c.consoleResponse, c.consoleSendsData);
    std::uint32_t responseCode = 0;
    XpResult result = 0;
    MemoryReader source({9, 8, 7});
    MemorySink sink;
    switch (c.variant) {
      case 0: result = device_.Execute(0x9524, {1}, &responseCode, nullptr); break;
      case 1: result = device_.ExecuteDataOut(0x9524, {1}, &source, &responseCode, nullptr); break;
      default: result = device_.ExecuteDataIn(0x9524, {1}, &sink, &responseCode, nullptr); break;
    }
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(responseCode, c.responseCode) << c.name;
    // The sink is compared after a success; its content after a refusal isn't part of the contract
    // tested here.
    if (c.variant == 2 && c.result == 0) {
      EXPECT_EQ(sink.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    }
    std::vector<std::uint32_t> params;
    // The response's parameters must be readable after a refusal as well.
    ASSERT_EQ(device_.GetResponseParams(&params), 0u) << c.name;
    EXPECT_EQ(params, std::vector<std::uint32_t>{0x55}) << c.name;
  }
}

// The console takes the data and then drops the connection. Unlike a refusal after the data, this
// has to be an error, and the response code must be set to the undefined value instead of keeping
// the 0 it started with.
TEST_F(ZovMtpDeviceTest, DataOutWithoutAResponseIsAFailure) {
  console_->SetHandler(0x952C, [](Session& session, const Operation& operation) {
    session.ReceiveData(operation.transactionId, nullptr, nullptr);
    session.Drop();
  });
  MemoryReader source(std::vector<std::uint8_t>(1000, 1));
  std::uint32_t responseCode = 0;
  EXPECT_NE(device_.ExecuteDataOut(0x952C, {}, &source, &responseCode, nullptr), 0u);
  EXPECT_EQ(responseCode, MTP_RESPONSE_UNDEFINED);
}

TEST_F(ZovMtpDeviceTest, ParametersAndAbortsAreCheckedBeforeAnythingIsSent) {
  std::uint32_t responseCode = 0;
  // Five parameters are the most an operation can carry, so six are rejected locally.
  EXPECT_EQ(device_.Execute(0x9511, {1, 2, 3, 4, 5, 6}, &responseCode, nullptr), MTP_E_INVALIDARG);
  Aborted aborted;
  EXPECT_EQ(device_.Execute(0x9511, {}, &responseCode, &aborted), MTP_E_ABORTED);
  // An abort before sending still fills in a response code, so the caller doesn't read an old one.
  EXPECT_EQ(responseCode, 0xA020u);
  MemorySink sink;
  EXPECT_EQ(device_.ExecuteDataIn(0x9511, {}, &sink, &responseCode, &aborted), MTP_E_ABORTED);
  std::uint8_t buffer[4];
  EXPECT_EQ(device_.ReceivePartialObjectToMemory(1, buffer, 4, &aborted), MTP_E_ABORTED);
  EXPECT_EQ(device_.ReceiveObjectToFile(1, PathOf("x"), &aborted, 0), MTP_E_ABORTED);
  // None of the five refused calls may have reached the console.
  EXPECT_TRUE(console_->Operations().empty());

  RespondWith(*console_, 0x9511, 0x2001);
  // The limits from the other side: five parameters and none at all both go through unchanged.
  ASSERT_EQ(device_.Execute(0x9511, {1, 2, 3, 4, 5}, &responseCode, nullptr), 0u);
  ASSERT_EQ(device_.Execute(0x9511, {}, &responseCode, nullptr), 0u);
  auto operations = console_->Operations();
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(operations[0].params.size(), 5u);
  EXPECT_TRUE(operations[1].params.empty());
}

// The second device has an id that was never opened while device_ is connected, so a call that
// fell back to the current connection would show up in the console's list. Asking for response
// parameters gives MTP_E_NO_DEVICE instead, as there is no device to have kept them.
TEST_F(ZovMtpDeviceTest, ADisconnectedConsoleGetsNoTraffic) {
  ZovMtpDevice other(u"another-console", &services_);
  std::uint32_t responseCode = 0;
  std::vector<std::uint32_t> params;
  MemorySink sink;
  MemoryReader source({1});
  std::uint8_t buffer[4];
  EXPECT_FALSE(other.IsConnected());
  EXPECT_EQ(other.Execute(1, {}, &responseCode, nullptr), MTP_E_NOT_CONNECTED);
  EXPECT_EQ(other.ExecuteDataIn(1, {}, &sink, &responseCode, nullptr), MTP_E_NOT_CONNECTED);
  EXPECT_EQ(other.ExecuteDataOut(1, {}, &source, &responseCode, nullptr), MTP_E_NOT_CONNECTED);
  EXPECT_EQ(other.GetObjectHandles(0, &params), MTP_E_NOT_CONNECTED);
  // With null outputs the call succeeds on a connected device, so the error here comes from the
  // connection check.
  EXPECT_EQ(other.GetObjectProperties(1, nullptr, nullptr, nullptr, nullptr, nullptr), MTP_E_NOT_CONNECTED);
  EXPECT_EQ(other.ReceivePartialObjectToMemory(1, buffer, 4, nullptr), MTP_E_NOT_CONNECTED);
  EXPECT_EQ(other.GetResponseParams(&params), MTP_E_NO_DEVICE);
  EXPECT_TRUE(console_->Operations().empty());
  EXPECT_EQ(other.GetConnectionKind(), 1u);
  EXPECT_TRUE(device_.IsConnected());
  // Closes the connection device_ uses, to show that the same object then behaves like one that
  // was never opened.
  MtpManagerCloseCurrentDevice();
  MtpManagerCloseDeviceById(kDeviceId);
  EXPECT_EQ(device_.GetResponseParams(&params), MTP_E_NO_DEVICE);
}

// The console holds a name, a size, a modification date and a format, but no creation date. That
// missing property leaves its output invalid without failing the call, and the properties after it
// are still read. The format 0x3001 is what makes the object a folder.
TEST_F(ZovMtpDeviceTest, ObjectPropertiesSkipWhatTheConsoleRefuses) {
  SimConsole::Object object;
  object.properties[0xDC07] = Bytes().StandardString(u"clip.mp4").Get();
  object.properties[0xDC04] = Bytes().U64(123456).Get();
  object.properties[0xDC09] = Bytes().StandardString(u"20240229T235958").Get();
  object.properties[0xDC02] = Bytes().U16(0x3001).Get();
  console_->AddObject(4, object);
  XpString name;
  std::uint64_t size = 0;
  XpDateTime created;
  XpDateTime modified;
  bool folder = false;
  ASSERT_EQ(device_.GetObjectProperties(4, &name, &size, &created, &modified, &folder), 0u);
  EXPECT_TRUE(name.Equals(u"clip.mp4"));
  EXPECT_EQ(size, 123456u);
  EXPECT_FALSE(created.IsValid());
  EXPECT_EQ(modified.GetYear(), 2024);
  EXPECT_EQ(modified.GetSecond(), 58);
  EXPECT_TRUE(folder);
  const std::size_t asked = console_->Operations().size();
  // With no outputs wanted, nothing may be asked: the number of operations stays the same.
  EXPECT_EQ(device_.GetObjectProperties(4, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(console_->Operations().size(), asked);
}

// The data phase reaches the file in pieces of whatever size arrived, through several blocks
// (of 1 MiB less a page) written while the next fills; a disk failing under it fails the receive,
// whether the failure is found at the next block, at the last piece, or only by waiting for the
// block written last (a size of exactly one block); and the next receive starts in step.
TEST_F(ZovMtpDeviceTest, ReceivesOfManyBlocksReachTheFileWholeAndAFailingDiskFailsOnlyItsOwn) {
  // A block is 1,048,576 - 4,096 = 1,044,480 bytes. 2 MiB is therefore two blocks and 8,192 bytes,
  // and 1 MiB is one block and 4,096 bytes. Failing cases are followed by good ones on the same
  // connection, so a failed receive has to take the rest of its data off the line.
  const struct {
    std::uint64_t size;
    bool diskFull;
  } cases[] = {{2u << 20, false},       {(3u << 20) + 5, false},         {3u << 20, true},
               {(2u << 20) + 7, false}, {(1u << 20) + (1u << 19), true}, {(1u << 20) - 4096, true},
               {1u << 20, false}};
  std::uint32_t handle = 10;
  for (const auto& c : cases) {
    SimConsole::Object object;
    object.size = c.size;
    object.source = qlnsim::PatternSource();
    // A new handle per case keeps an earlier, larger object from being served again.
    console_->AddObject(++handle, object);
    if (c.diskFull) {
      // Linux lets /dev/full be opened but fails writes to it with "no space left", which gives a
      // disk error without filling a disk.
      EXPECT_NE(device_.ReceiveObjectToFile(handle, XpString(u"/dev/full"), nullptr, c.size), 0u) << c.size;
      continue;
    }
    ASSERT_EQ(device_.ReceiveObjectToFile(handle, PathOf("large.bin"), nullptr, c.size), 0u) << c.size;
    std::ifstream in((folder_ / "large.bin").string(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file name is reused and sizes go down as well as up: 2 MiB + 7 follows 3 MiB + 5, so an
    // old file that wasn't cut to length would fail here.
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_TRUE(IsPattern(bytes)) << c.size;
  }
}

// Receives an object into a file and then sends that same file back under a new handle, so the
// second half depends on the first. The console's record shows the name, format, parent and size
// announced before the data, next to the bytes that really arrived.
TEST_F(ZovMtpDeviceTest, ObjectsMoveBetweenFilesAndTheConsole) {
  SimConsole::Object object;
  object.size = 100000;
  object.source = qlnsim::PatternSource();
  console_->AddObject(7, object);
  const XpString target = PathOf("received.bin");
  ASSERT_EQ(device_.ReceiveObjectToFile(7, target, nullptr, 100000), 0u);
  std::ifstream in((folder_ / "received.bin").string(), std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), 100000u);
  EXPECT_TRUE(IsPattern(bytes));

  std::uint8_t head[16] = {};
  // The buffer's size sets how much is fetched: the first 16 bytes of the object's 100,000.
  ASSERT_EQ(device_.ReceivePartialObjectToMemory(7, head, sizeof head, nullptr), 0u);
  EXPECT_TRUE(IsPattern(std::vector<std::uint8_t>(head, head + 16)));

  // Up to the console: the name, the format and the data.
  services_.elements[30] = {0x10000200, PathOf("received.bin")};
  // The format sent is 0x380B although the file is called .bin, so it comes from the metadata and
  // not from the file's name.
  services_.SetMetadata((folder_ / "received.bin").string(), {0x200, -1, 19, -1});
  std::uint32_t created = 0;
  std::uint64_t fileSize = 0;
  ASSERT_EQ(device_.SendObjectFromFile(30, 0x20, &created, nullptr, &fileSize), 0u);
  EXPECT_EQ(fileSize, 100000u);
  EXPECT_EQ(created, console_->LastCreatedHandle());
  auto sent = console_->GetObject(created);
  EXPECT_EQ(sent.name, u"received.bin");
  EXPECT_EQ(sent.format, 0x380B);
  EXPECT_EQ(sent.parent, 0x20u);
  EXPECT_EQ(sent.size, 100000u);
  EXPECT_EQ(sent.receivedSize, 100000u);
  EXPECT_TRUE(IsPattern(sent.received));

  // A folder is created by its object info alone, without a file to send; the console should see
  // format 0x3001 and the last part of the path as its name.
  services_.elements[31] = {0x20000000, PathOf("Holiday")};
  std::uint32_t folderHandle = 0;
  ASSERT_EQ(device_.SendObjectInfo(31, 0x20, &folderHandle), 0u);
  auto folder = console_->GetObject(folderHandle);
  EXPECT_EQ(folder.format, 0x3001);
  EXPECT_EQ(folder.name, u"Holiday");

  // The 99 put in beforehand must survive: handles are appended to the caller's list, not written
  // over it.
  std::vector<std::uint32_t> handles{99};
  ASSERT_EQ(device_.GetObjectHandles(0x20, &handles), 0u);
  EXPECT_EQ(handles, (std::vector<std::uint32_t>{99, created, folderHandle}));

  services_.elements[40] = {0x40000105, PathOf("view")};
  services_.elements[41] = {0x10000000, XpString()};
  // Element 40 has a path but an unsuitable type and 42 doesn't exist, and both give 0xE103; 41
  // has a suitable type but an empty path and gives 0xE105.
  EXPECT_EQ(device_.SendObjectFromFile(40, 0, &created, nullptr, nullptr), 0xE103u);
  EXPECT_EQ(device_.SendObjectFromFile(41, 0, &created, nullptr, nullptr), 0xE105u);
  EXPECT_EQ(device_.SendObjectFromFile(42, 0, &created, nullptr, nullptr), 0xE103u);
}

// The object info has 32 bits for the size and the start of the data phase has 64. A file of
// 5,000,000,000 bytes must therefore announce 0xFFFFFFFF in the first and its true size in the
// second.
TEST_F(ZovMtpDeviceTest, AFileOver4GiBIsAnnouncedWithTheLargestCompressedSize) {
  const std::string path = (folder_ / "huge.bin").string();
  { std::ofstream create(path, std::ios::binary); }
  // Extending an empty file leaves a hole on common Linux file systems, so the test needs neither
  // the space nor the time for 5 GB.
  std::filesystem::resize_file(path, 5000000000ull);
  services_.elements[50] = {0x10000000, PathOf("huge.bin")};
  services_.SetMetadata(path, {0, -1, -1, -1});
  std::atomic<std::uint64_t> announced{0};
  console_->SetHandler(0x100D, [&announced](Session& session, const Operation&) {
    std::vector<std::uint8_t> start;
    if (session.ReadPacket(&start) && start.size() == 20) {
      // The length stands in two 32-bit halves, low one first: 705,032,704 + 1 * 4,294,967,296 =
      // 5,000,000,000.
      announced = qlnsim::GetU32(&start[12]) | (static_cast<std::uint64_t>(qlnsim::GetU32(&start[16])) << 32);
    }
    // Dropping the connection once the size is known saves sending the data, and is why the send
    // is expected to fail.
    session.Drop();
  });
  std::uint32_t created = 0;
  EXPECT_NE(device_.SendObjectFromFile(50, 0, &created, nullptr, nullptr), 0u);
  EXPECT_EQ(announced.load(), 5000000000ull);
  const auto dataset = console_->GetObject(console_->LastCreatedHandle()).objectInfo;
  ASSERT_GE(dataset.size(), 12u);
  qlnsim::Reader info(dataset.data(), 12);
  // Two 32-bit reads skip the 8 bytes before the size field.
  info.U32();
  info.U32();
  EXPECT_EQ(info.U32(), 0xFFFFFFFFu);
}

// The target folder doesn't exist, so the receive fails locally. With the volume marked as gone,
// the caller must get XP_E_UNREACHABLE instead of the plain file error.
TEST_F(ZovMtpDeviceTest, AFailureOnAVanishedVolumeReportsTheVolume) {
  services_.volumeAvailable = false;
  EXPECT_EQ(device_.ReceiveObjectToFile(7, PathOf("missing/dir/file.bin"), nullptr, 0), XP_E_UNREACHABLE);
}

// The table shows the order of the rules. The folder comes first: manual.mnl under APP gives
// 0xB014, while guide.MNL elsewhere gives 0xB400. Extensions come next, in either case: a.MNV and
// b.mp4 have the same metadata but different formats. These rules need no metadata, as the APP and
// docs paths have none, whereas unknown.jpg fails for lack of it. After that the codec decides,
// and a codec that fits no rule gives 0x3000 rather than an error.
TEST(ZovChooseObjectFormatTest, FoldersExtensionsAndCodecsPickTheFormat) {
  FakeServices services;
  services.SetMetadata("/m/a.mp3", {0x100, 12, -1, -1});
  services.SetMetadata("/m/b.m4a", {0x100, 13, -1, -1});
  services.SetMetadata("/m/c.aac", {0x100, 15, -1, -1});
  services.SetMetadata("/m/d.ogg", {0x100, 99, -1, -1});
  services.SetMetadata("/p/a.jpg", {0x200, -1, 17, -1});
  services.SetMetadata("/p/b.jpg", {0x200, -1, 27, -1});
  services.SetMetadata("/p/c.tif", {0x200, -1, 18, -1});
  services.SetMetadata("/p/d.png", {0x200, -1, 19, -1});
  services.SetMetadata("/p/e.bmp", {0x200, -1, 20, -1});
  services.SetMetadata("/p/f.gif", {0x200, -1, 21, -1});
  services.SetMetadata("/p/g.heic", {0x200, -1, -1, -1});
  services.SetMetadata("/v/a.MNV", {0x400, -1, -1, 2});
  services.SetMetadata("/v/b.mp4", {0x400, -1, -1, 2});
  services.SetMetadata("/v/c.mp4", {0x400, -1, -1, 3});
  services.SetMetadata("/v/d.avi", {0x400, -1, -1, -1});
  services.SetMetadata("/x/other.bin", {0x40000, -1, -1, -1});
  struct {
    const char16_t* path;
    XpResult result;
    std::uint32_t format;
  } cases[] = {
      {u"", MTP_E_INVALIDARG, 0},
      {u"/home/u/Apps/APP/acct/game/manual.mnl", 0, 0xB014},
      {u"/home/u/Apps/QGAME/acct/x.bin", 0, 0xB007},
      {u"/home/u/Apps/QSAVEDATA/acct/s.bin", 0, 0xB00A},
      {u"/docs/guide.MNL", 0, 0xB400},
      {u"/docs/theme.m4t", 0, 0xB402},
      {u"/unknown.jpg", 0xE102, 0},
      {u"/m/a.mp3", 0, 0x3009},
      {u"/m/b.m4a", 0, 0x3008},
      {u"/m/c.aac", 0, 0x3008},
      {u"/m/d.ogg", 0, 0x3000},
      {u"/p/a.jpg", 0, 0x3801},
      {u"/p/b.jpg", 0, 0x3801},
      {u"/p/c.tif", 0, 0x380A},
      {u"/p/d.png", 0, 0x380B},
      {u"/p/e.bmp", 0, 0x3804},
      {u"/p/f.gif", 0, 0x3806},
      {u"/p/g.heic", 0, 0x3000},
      {u"/v/a.MNV", 0, 0xB411},
      {u"/v/b.mp4", 0, 0xB982},
      {u"/v/c.mp4", 0, 0xB984},
      {u"/v/d.avi", 0, 0x3000},
      {u"/x/other.bin", 0, 0x3000},
  };
  for (const auto& c : cases) {
    std::uint32_t format = 0;
    const XpString path(c.path);
    EXPECT_EQ(ZovChooseObjectFormat(&services, path, &format), c.result) << path.ToUtf8();
    // The format is compared after a success; a failed call promises nothing about it here.
    if (c.result == 0) {
      EXPECT_EQ(format, c.format) << path.ToUtf8();
    }
  }
  // With qgame empty, a path under APP still gets its format, so that folder is tested earlier.
  // The music file that passed in the table now fails, because folders are settled before metadata
  // is looked at.
  services.qgame = XpString();
  std::uint32_t format = 0;
  EXPECT_EQ(ZovChooseObjectFormat(&services, u"/home/u/Apps/APP/acct/a", &format), 0u);
  EXPECT_EQ(ZovChooseObjectFormat(&services, u"/m/a.mp3", &format), MTP_E_FAIL);
}

}  // namespace
