/*
 * Exercises the commands that measure files and folders, convert images and ask a web server about
 * an object, together with the function that picks a web client for a URL. Folder elements come
 * from a real accessor over a temporary tree, while most file elements are fakes whose type, size
 * and metadata each test sets. SizeApplication supplies the cluster size that the expected sizes
 * on disk are rounded to. The HTTP cases talk to a small server thread on the loopback interface,
 * which hands out its responses in the order the cases are run.
 */
#include "ZovSizeCommands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ImageFixtures.h"
#include "TestApplication.h"
#include "XpMemoryFile.h"
#include "XpTextConv.h"
#include "ZofImageIoPicture.h"
#include "ZofMetadataInfo.h"
#include "ZovCachedFileBundle.h"
#include "ZovDBAccessorFileSystem.h"
#include "ZovDBPhotoVideoViews.h"
#include "ZovFSElements.h"

namespace {

XpString Text(const std::filesystem::path& path) { return XpStringFromUtf8StdString(path.string()); }

void WriteFile(const std::filesystem::path& path, std::size_t size) {
  // An output stream creates no folders, so the parents have to exist before the file is opened.
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the full
  // size is on disk when the function returns.
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A file element of any type with a path and a size; a video may name a licence.
class FakeFile : public IZofDBContent, public IZofDBFileSystemInfo {
 public:
  FakeFile(std::uint32_t type, const XpString& path, std::int64_t size) : type_(type), path_(path), size_(size) {}
  std::uint32_t GetHandle() override { return 900; }
  std::uint32_t GetObjectType() override { return type_; }
  XpResult GetTitle(XpString& title) override {
    title = u"fake";
    return XP_S_OK;
  }
  // Independent of GetFileSystemInfo, which still returns the object when this says false. A
  // command therefore has to ask here first.
  bool HasFileSystemInfo() override { return hasInfo_; }
  IZofDBFileSystemInfo* GetFileSystemInfo() override { return this; }
  bool HasParent() override { return false; }
  std::uint32_t GetParentHandle() override { return 0; }
  XpResult CountChildrenFiltered(const XpString&, const IZofCapabilityInformation&, std::int32_t*,
                                 IZofAborter*) override {
    return XP_S_OK;
  }
  XpResult CountChildren(const IZofCapabilityInformation&, std::int32_t*, IZofAborter*) override { return XP_S_OK; }
  XpResult EnumerateChildrenFiltered(const XpString&, const IZofCapabilityInformation&, ZofDBElementList&, IZofAborter*,
                                     const std::vector<std::int32_t>&) override {
    return XP_S_OK;
  }
  XpResult EnumerateChildren(const IZofCapabilityInformation&, ZofDBElementList&, IZofAborter*,
                             const std::vector<std::int32_t>&) override {
    return XP_S_OK;
  }
  // A fake has metadata only once a test has assigned photo_; until then both this and the pointer
  // below report none.
  bool HasMetadataInfo() override { return photo_ != nullptr; }
  ZofMetadataInfo* GetMetadataInfo() override { return photo_.get(); }
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList&, IZofAborter*,
                  std::uint32_t) override {
    return XP_E_NOTIMPL;
  }
  // Handle 0 stands for no licence. Any other value is what a command passes to GetElementByHandle
  // to find the licence element.
  bool HasLicense() override { return license_ != 0; }
  std::uint32_t GetLicenseHandle() override { return license_; }
  bool HasClosedCaption() override { return false; }
  std::uint32_t GetClosedCaptionHandle() override { return 0; }
  XpPath GetPath() const override { return XpPath(path_, XP_PATH_KIND_FILE); }
  // A negative size plays an element that cannot tell its size; it throws instead of returning the
  // number.
  std::int64_t GetSize() const override {
    if (size_ < 0) throw ZofNotImplementedException();
    return size_;
  }
  XpDateTime GetDateCreated() const override { return XpDateTime(); }
  XpDateTime GetDateLastModified() const override { return XpDateTime(); }

  std::uint32_t type_;
  XpString path_;
  std::int64_t size_;
  bool hasInfo_ = true;
  std::uint32_t license_ = 0;
  std::unique_ptr<ZofMetadataInfoPhoto> photo_;
};

// A console with 32 KiB clusters, the file-system accessor over a temporary tree, and one
// licence element of 5 bytes under handle 5000.
class SizeApplication : public TestApplication {
 public:
  // Sizes on disk are multiples of this: 1 byte takes 32768, and 40000 bytes take two clusters,
  // 65536.
  std::int64_t GetClusterSize() override { return 32768; }
  ZofObjectHandleStocker* GetHandleStocker() override { return &handles_; }
  IZofDBAccessor* GetFileSystemAccessor() override { return &fileSystem_; }
  // Only the licence handle is answered here, with a new element on each call; other handles go to
  // the base class. Its 5 bytes still fill a whole cluster.
  XpResult GetElementByHandle(std::uint32_t handle, bool check, XpSharedPtr<IZofDBElement>& element) override {
    if (handle != 5000) return TestApplication::GetElementByHandle(handle, check, element);
    element = XpSharedPtr<IZofDBElement>(new FakeFile(0x10004000, u"/licence", 5));
    return XP_S_OK;
  }
  // Has to stay declared before fileSystem_, whose initialiser uses it; members are built in
  // declaration order and destroyed in reverse.
  ZovCachedFileBundle cache_;
  ZovDBAccessorFileSystem fileSystem_{handles_, nullptr, cache_};
};

class SizeCommandsTest : public ::testing::Test {
 protected:
  // The accessor finds elements by path below a registered folder, so Root has to exist and be
  // registered before ElementOf is used. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    std::filesystem::create_directories(Root());
    ASSERT_EQ(XP_S_OK, app_.fileSystem_.RegisterFixedPathHandle(10, XpPath(Text(Root()), XP_PATH_KIND_DIRECTORY)));
  }
  std::filesystem::path Root() const { return tree_.Path() / "APP"; }
  // A failed lookup is recorded but does not stop the test; the caller then goes on with whatever
  // the accessor left in the element.
  XpSharedPtr<IZofDBElement> ElementOf(const std::filesystem::path& path) {
    XpSharedPtr<IZofDBElement> element;
    EXPECT_EQ(XP_S_OK, app_.fileSystem_.GetElementByPath(Text(path), element));
    return element;
  }

  SizeApplication app_;
  TempFolder tree_;
  ZofNullAborter never_;
};

TEST_F(SizeCommandsTest, FolderSizesOnDiskCountOneClusterPerFolderAndRoundEveryFile) {
  std::filesystem::create_directories(Root() / "empty");
  WriteFile(Root() / "one" / "byte", 1);
  WriteFile(Root() / "nested" / "inner" / "big", 40000);
  WriteFile(Root() / "nested" / "small", 10);
  // For "nested" the sum on disk is one cluster for the folder itself, one for "inner", two for
  // the 40000 bytes of "big" and one for the 10 bytes of "small", 163840 in all. The plain size
  // counts file bytes only, 40010.
  const struct {
    const char* folder;
    std::int64_t size, onDisk;
  } cases[] = {
      {"empty", 0, 32768},
      {"one", 1, 65536},
      {"nested", 40010, 32768 + 32768 + 65536 + 32768},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Both start at -1, so that the empty folder's size of 0 has to be written by the command.
    std::int64_t size = -1;
    std::int64_t onDisk = -1;
    EXPECT_EQ(XP_S_OK,
              ZovCommandGetFolderSizeOnDisk::Run(&never_, &size, nullptr, ElementOf(Root() / cases[i].folder), &onDisk))
        << "case " << i;
    EXPECT_EQ(cases[i].size, size) << "case " << i;
    EXPECT_EQ(cases[i].onDisk, onDisk) << "case " << i;
  }
  std::int64_t size = -1;
  std::int64_t onDisk = -1;
  EXPECT_EQ(ZOV_E_NO_COMMAND,
            ZovCommandGetFolderSizeOnDisk::Run(&never_, &size, nullptr, ElementOf(Root() / "one" / "byte"), &onDisk));
  // The size was -1 before the call: it is reset even when the element is no folder and the
  // command does not apply.
  EXPECT_EQ(0, size);
  EXPECT_EQ(ZOV_E_NO_COMMAND, ZovCommandGetFolderSizeOnDisk::Run(&never_, &size, nullptr, nullptr, &onDisk));
  EXPECT_EQ(DbInvalidArgument,
            ZovCommandGetFolderSizeOnDisk::Run(nullptr, &size, nullptr, ElementOf(Root() / "empty"), &onDisk));
  // A game package is accepted although it is a single file. Nothing is written at /p/a.pkg, so
  // the size has to come from the 40000 given to the element, and no cluster is added for a
  // folder: 40000 rounds to 65536.
  XpSharedPtr<IZofDBElement> package(new ZovFSFileGamePackage(
      app_.fileSystem_, 300, XpPath(u"/p/a.pkg", XP_PATH_KIND_FILE), XpDateTime(), XpDateTime(), 40000));
  EXPECT_EQ(XP_S_OK, ZovCommandGetFolderSizeOnDisk::Run(&never_, &size, nullptr, package, &onDisk));
  EXPECT_EQ(40000, size);
  EXPECT_EQ(65536, onDisk);
}

TEST_F(SizeCommandsTest, FileSizesOnDiskAddThumbnailCompanionsAndRelatedObjects) {
  // These files lie outside Root, since the fakes carry their own paths and need no lookup. The
  // companions have to exist on disk, though, and their extension is written once as THM and once
  // as thm to cover both spellings.
  WriteFile(tree_.Path() / "v" / "movie.mp4", 100);
  WriteFile(tree_.Path() / "v" / "movie.THM", 10);
  WriteFile(tree_.Path() / "v" / "shot.jpg", 100);
  WriteFile(tree_.Path() / "v" / "shot.thm", 10);
  WriteFile(tree_.Path() / "v" / "song.mp3", 100);
  WriteFile(tree_.Path() / "v" / "song.jpg", 40000);
  const XpString movie = Text(tree_.Path() / "v" / "movie.mp4");
  const XpString shot = Text(tree_.Path() / "v" / "shot.jpg");
  const XpString song = Text(tree_.Path() / "v" / "song.mp3");

  auto video = XpSharedPtr<FakeFile>(new FakeFile(0x10000400, movie, 100));
  auto plainPhoto = XpSharedPtr<FakeFile>(new FakeFile(0x10000200, shot, 100));
  plainPhoto->photo_ = std::make_unique<ZofMetadataInfoPhoto>();
  auto moviePhoto = XpSharedPtr<FakeFile>(new FakeFile(0x10000200, shot, 100));
  moviePhoto->photo_ = std::make_unique<ZofMetadataInfoPhoto>();
  // The movie profile version is the only difference from plainPhoto, and it alone makes shot.thm
  // count for the photo.
  moviePhoto->photo_->movieProfileVersion = XpString(u"1.0");
  auto licensed = XpSharedPtr<FakeFile>(new FakeFile(0x10000400, movie, 100));
  licensed->license_ = 5000;
  // A 100-byte file takes one cluster, and each companion or related object is rounded on its own.
  // The licensed video thus has movie.mp4, movie.THM and the 5-byte licence, three clusters or
  // 98304. The two songs share one path, yet song.jpg with its two clusters is added only for type
  // 0x10000100.
  const struct {
    XpSharedPtr<FakeFile> element;
    std::int64_t onDisk;
  } cases[] = {
      {video, 65536},
      {plainPhoto, 32768},
      {moviePhoto, 65536},
      {XpSharedPtr<FakeFile>(new FakeFile(0x10000100, song, 100)), 32768 + 65536},
      {XpSharedPtr<FakeFile>(new FakeFile(0x10000000, song, 100)), 32768},
      {licensed, 98304},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::int64_t onDisk = -1;
    // The file's own size is passed in as 100; the command has to find only the additions by
    // itself.
    EXPECT_EQ(XP_S_OK, ZovCommandGetFileSizeOnDisk::Run(&onDisk, nullptr, cases[i].element, 100)) << "case " << i;
    EXPECT_EQ(cases[i].onDisk, onDisk) << "case " << i;
  }
  std::int64_t onDisk = -1;
  EXPECT_EQ(ZOV_E_NO_COMMAND, ZovCommandGetFileSizeOnDisk::Run(&onDisk, nullptr, nullptr, 1));
}

TEST_F(SizeCommandsTest, FileSizesComeFromTheFileSystemInformation) {
  auto file = XpSharedPtr<FakeFile>(new FakeFile(0x10000000, u"/f", 1234));
  std::int64_t size = -1;
  EXPECT_EQ(XP_S_OK, ZovCommandGetFileSize::Run(nullptr, &size, nullptr, file));
  EXPECT_EQ(1234, size);
  // The pointer shares the element with the test, so the next run sees the change. GetSize now
  // throws, and the command has to turn the exception into a result code.
  file->size_ = -1;
  EXPECT_EQ(XP_E_NOTIMPL, ZovCommandGetFileSize::Run(nullptr, &size, nullptr, file));
  // The size is still negative. Getting ZOV_E_NO_COMMAND instead of XP_E_NOTIMPL shows that the
  // missing information is noticed before the size is asked for.
  file->hasInfo_ = false;
  EXPECT_EQ(ZOV_E_NO_COMMAND, ZovCommandGetFileSize::Run(nullptr, &size, nullptr, file));
  EXPECT_EQ(ZOV_E_NO_COMMAND, ZovCommandGetFileSize::Run(nullptr, &size, nullptr, nullptr));
}

TEST_F(SizeCommandsTest, AConversionRangeMustLieInsideTheFileAndIsReadInFull) {
  QLN_REQUIRE_IMAGES();
  std::ifstream in(ImageFixtures::Get().Path("photo.jpg"), std::ios::binary);
  const std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::filesystem::path padded = tree_.Path() / "padded.bin";
  // The picture starts at byte 1000 and 50 bytes follow it, so decoding works only if the range is
  // honoured at both ends.
  std::ofstream(padded, std::ios::binary) << std::string(1000, 'p') << picture << std::string(50, 'q');
  const XpString source = Text(padded);
  const std::int64_t length = static_cast<std::int64_t>(picture.size());
  // The file is 1000 + length + 50 bytes long. A range of length + 51 from 1000 ends one byte too
  // far, and a start equal to the file size leaves no byte to read. The range of 4 GiB also passes
  // the end but reports XP_E_OUTOFMEMORY, so the limit on its length is tested before its
  // position. Twenty bytes of padding are a valid range but no image.
  const struct {
    std::int64_t start, length;
    std::uint32_t boxWidth;
    XpResult result;
    std::uint32_t width;
  } cases[] = {
      {1000, length, 160, XP_S_OK, 160},
      {1000, length + 51, 160, XP_E_OUT_OF_RANGE, 0},
      {1000 + length + 50, 1, 160, XP_E_OUT_OF_RANGE, 0},
      {-5, 10, 160, XP_E_OUT_OF_RANGE, 0},
      {1000, 1LL << 32, 160, XP_E_OUTOFMEMORY, 0},
      {1, 20, 160, ZOF_E_IMAGE_UNREADABLE, 0},
      {0, 0, 0, ZOF_E_IMAGE_ARGUMENT, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    XpMemoryFile destination;
    // Neither 0 nor an expected width, so the last case shows that a refused argument still sets
    // the width to 0.
    std::uint32_t width = 77;
    std::uint32_t height = 77;
    EXPECT_EQ(cases[i].result,
              ZovCommandConvertImage::Run(source, &destination, ZofImageFormatJpeg, cases[i].start, cases[i].length,
                                          cases[i].boxWidth, 120, ZofImageFitInside, &width, &height, nullptr))
        << "case " << i;
    // The width is compared on success and in the zero-width case, the only row starting at 0; the
    // other failures promise nothing about it.
    if (cases[i].result == XP_S_OK || cases[i].start == 0) {
      EXPECT_EQ(cases[i].width, width) << "case " << i;
    }
  }
  XpMemoryFile destination;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, ZovCommandConvertImage::Run(Text(tree_.Path() / "none.jpg"), &destination, 0, 0, 0,
                                                             160, 120, 0, &width, &height, nullptr));
}

TEST_F(SizeCommandsTest, AResultAboveTenMebibytesLeavesAnEmptyDestination) {
  QLN_REQUIRE_IMAGES();
  const std::string target = (tree_.Path() / "big.png").string();
  XpFile destination(XpStringFromUtf8StdString(target));
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  EXPECT_EQ(XP_E_OUTOFMEMORY, ZovCommandConvertImage::Run(
                                  XpStringFromUtf8StdString(ImageFixtures::Get().Path("noise.png")), &destination,
                                  ZofImageFormatPng, 0, 0, 2000, 2000, ZofImageFitInside, &width, &height, nullptr));
  // file_size throws for a missing file, so this also requires that the destination still exists,
  // with no partial image in it.
  EXPECT_EQ(0u, std::filesystem::file_size(target));
}

TEST(ZovOpenWebClientForUrlTest, LocalUrlsStayInsideTheApplicationHome) {
  TempFolder folder;
  const std::filesystem::path home = folder.Path() / "home";
  WriteFile(home / "sub" / "a.txt", 3);
  WriteFile(folder.Path() / "outside" / "secret.txt", 3);
  // One link leads to a folder and the other, below, to a file. Both have names inside the home
  // but targets outside it, so comparing the text of the paths would not be enough.
  std::filesystem::create_directory_symlink(folder.Path() / "outside", home / "out");
  std::filesystem::create_symlink(folder.Path() / "outside" / "secret.txt", home / "sub" / "leak.txt");
  const XpString base = Text(home);
  // The path of a file URL is taken relative to the home. A ".." part is refused even where it
  // would stay inside, as in /sub/../sub/a.txt. The row with "missing" climbs from
  // home/sub/missing to the folder above the home, where outside/secret.txt does exist.
  const struct {
    const char16_t* url;
    const char* opens;  // null: no client
  } cases[] = {
      {u"file:///sub/a.txt", "sub/a.txt"},
      {u"file:///sub/nested/../a.txt", nullptr},
      {u"file:///sub/../sub/a.txt", nullptr},
      {u"file:///sub/..", nullptr},
      {u"file:///..", nullptr},
      {u"file:///out/secret.txt", nullptr},
      {u"file:///sub/leak.txt", nullptr},
      {u"file:///sub/missing/../../../outside/secret.txt", nullptr},
      {u"ftp://host/a.txt", nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto client = ZovOpenWebClientForUrl(cases[i].url, base);
    if (!cases[i].opens) {
      EXPECT_EQ(nullptr, client) << "case " << i;
      continue;
    }
    ASSERT_NE(nullptr, client) << "case " << i;
    // The client reports the absolute path, with the home put in front of the path from the URL.
    EXPECT_EQ(XpString(u"file://") + Text(home / cases[i].opens), client->GetUrl()) << "case " << i;
    EXPECT_EQ(XP_S_OK, client->Open()) << "case " << i;
  }
  // Without a home no local URL resolves.
  EXPECT_EQ(nullptr, ZovOpenWebClientForUrl(u"file:///sub/a.txt", XpString()));
  const auto http = ZovOpenWebClientForUrl(u"http://127.0.0.1/x", base);
  ASSERT_NE(nullptr, http);
  // The test of HTTP properties further down casts to this type without a check and relies on
  // this.
  EXPECT_NE(nullptr, dynamic_cast<XpWebClientHttp*>(http.get()));
}

// Answers each of a fixed number of connections on 127.0.0.1 with one canned response.
class LoopbackServer {
 public:
  // Port 0 lets the system choose a free port, which getsockname then reads back for Url. The
  // socket is already listening when the constructor returns, so a client may connect at once,
  // even before the thread reaches accept.
  explicit LoopbackServer(std::vector<std::string> responses) : responses_(std::move(responses)) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(socket_, 4);
    // Started last, because Serve uses the responses and the socket from its first step.
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread uses the socket until Serve returns, so it is joined before the socket is closed.
  // If fewer clients come than there are responses, this waits until the poll in Serve times out.
  ~LoopbackServer() {
    thread_.join();
    ::close(socket_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file.bin"; }

 private:
  // Serves one connection at a time, one response each and in order. The ten-second limits keep a
  // client that never connects or never sends from hanging the test run.
  void Serve() {
    for (const std::string& response : responses_) {
      pollfd waiting{socket_, POLLIN, 0};
      if (::poll(&waiting, 1, 10000) != 1) return;
      const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[4096];
      pollfd readable{client, POLLIN, 0};
      // The request is read although its content does not matter: closing a socket with unread
      // input can reset the connection and lose the response. The negation is there because a
      // plain cast to void does not silence GCC's warning about an unused result.
      if (::poll(&readable, 1, 10000) == 1) (void)!::recv(client, buffer, sizeof buffer, 0);
      (void)!::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_RDWR);
      ::close(client);
    }
  }

  std::vector<std::string> responses_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ZovCommandGetHttpObjectPropTest, LengthsAndDatesComeFromTheServersHeaders) {
  TestApplication app;
  const std::string dated = "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n";
  // A length of 0 counts as no length, and so does 3000000000, which is above the largest signed
  // 32-bit value, 2147483647. If only the date is missing, the length already read stays
  // available.
  const struct {
    std::string headers;
    XpResult result;
    std::int64_t length;
  } cases[] = {
      {"Content-Length: 4\r\n" + dated, XP_S_OK, 4},
      {"Content-Length: 0\r\n" + dated, XP_E_WEB_NO_LENGTH, 0},
      {"Content-Length: 4\r\n", XP_E_WEB_NO_MODIFIED, 4},
      {"Content-Length: 3000000000\r\n" + dated, XP_E_WEB_NO_LENGTH, 0},
  };
  std::vector<std::string> responses;
  // The same four-byte body follows every header block, even where the stated length differs,
  // since the results depend on the headers alone. Closing each connection makes the next case
  // open a new one and so get the next response.
  for (const auto& c : cases) responses.push_back("HTTP/1.1 200 OK\r\n" + c.headers + "Connection: close\r\n\r\nbody");
  LoopbackServer server(responses);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto client = ZovOpenWebClientForUrl(XpStringFromUtf8StdString(server.Url()), u"/unused");
    ASSERT_NE(nullptr, client);
    static_cast<XpWebClientHttp&>(*client).SetReceiveTimeout(5000);
    // The command is given a bare pointer. The client is declared first and therefore outlives the
    // command in each round.
    XpSharedPtr<ZovCommandGetHttpObjectProp> command(new ZovCommandGetHttpObjectProp(client.get()));
    EXPECT_EQ(cases[i].result, app.GetCommandExecutor().ExecuteAndWait(nullptr, command)) << "case " << i;
    EXPECT_EQ(cases[i].length, command->GetContentLength()) << "case " << i;
    if (cases[i].result == XP_S_OK) {
      EXPECT_TRUE(command->GetLastModified().IsValid()) << "case " << i;
    }
  }
  // Without a client the command still goes through the executor and fails there, not at
  // construction.
  XpSharedPtr<ZovCommandGetHttpObjectProp> none(new ZovCommandGetHttpObjectProp(nullptr));
  EXPECT_EQ(XP_E_INVALIDARG, app.GetCommandExecutor().ExecuteAndWait(nullptr, none));
}

}  // namespace
