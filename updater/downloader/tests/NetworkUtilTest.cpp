/*
 * Checks the download layer against local server routes that deliver, stall, break off or refuse,
 * and checks the mapping of platform errors to the updater's codes. The fixture serves one
 * patterned payload and gives each test an empty target path. Its Download helper converts URL and
 * path to wide strings and hands them to a CFileDownloader. Cancelling is tested in two ways:
 * through a flag that another thread sets between reads, and through the process-wide event that
 * ends a waiting open. The receive timeout is shared by the whole process, so TearDown sets it
 * again after every test.
 */
#include "NetworkUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "DownloaderTestSupport.h"

namespace {

struct DownloadCase {
  std::string url;
  HRESULT result;
  std::string expectedBody;  // compared with cmp when the download succeeds
};

class CFileDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = &DownloaderTestWorld::Get();
    ASSERT_GT(world_->httpPort, 0);
    target_ = world_->root + "/downloads/target.bin";
    std::filesystem::create_directories(world_->root + "/downloads");
    std::filesystem::remove(target_);
    payload_.resize(200000);
    // The pattern repeats every 253 bytes, not at a power of two, so a block that is lost, doubled
    // or shifted shows up in the comparison. For example, byte 20 is 260 % 253 = 7.
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>((i * 13) % 253);
    world_->Serve("payload.bin", payload_);
  }
  void TearDown() override { CNetworkUtilHTTP::SetReceiveTimeoutForTesting(60000); }

  HRESULT Download(const std::string& url, CFileDownloader& downloader) {
    const std::u16string wideUrl = Wide(url), path = Wide(target_);
    return downloader.Download(&wideUrl, &path);
  }

  const DownloaderTestWorld* world_ = nullptr;
  std::string target_;
  std::string payload_;
};

TEST_F(CFileDownloaderTest, DownloadsSucceedOrFailWithTheirCodesAndLeaveNoFileBehind) {
  // Short enough that the two stalling routes fail quickly instead of holding the test for the
  // full timeout.
  CNetworkUtilHTTP::SetReceiveTimeoutForTesting(400);
  const std::string missing = world_->root + "/no-such-file.bin";
  const DownloadCase cases[] = {
      {world_->Url("/files/payload.bin"), S_OK, world_->served + "/payload.bin"},
      {world_->Url("/nolength/payload.bin"), S_OK, world_->served + "/payload.bin"},
      {"file://" + world_->served + "/payload.bin", S_OK, world_->served + "/payload.bin"},
      {world_->Url("/status/403"), DL_E_HTTP_STATUS, ""},
      {world_->Url("/status/404"), DL_E_HTTP_404, ""},
      {world_->Url("/status/500"), DL_E_HTTP_500, ""},
      {world_->Url("/huge"), DL_E_TOO_LARGE, ""},
      {world_->Url("/short/payload.bin"), DL_E_HTTP_READ, ""},
      {world_->Url("/stall-body"), DL_E_HTTP_READ, ""},
      {world_->Url("/stall-headers"), DL_E_INTERNET_TIMEOUT, ""},
      {"http://127.0.0.1:1/refused", DownloaderMapWinInetError(12029), ""},
      {"file://" + missing, DL_E_FILE_OPEN, ""},
      {"ftp://127.0.0.1/payload.bin", DL_E_BAD_URL, ""},
      {"not a url", DL_E_BAD_URL, ""},
  };
  for (const DownloadCase& c : cases) {
    CFileDownloader downloader(false);
    EXPECT_EQ(Download(c.url, downloader), c.result) << c.url;
    if (c.result == S_OK) {
      EXPECT_EQ(RunCommand("cmp '" + c.expectedBody + "' '" + target_ + "'"), 0) << c.url;
      EXPECT_EQ(downloader.GetBytesDone(), payload_.size()) << c.url;
      // The next case must start without a target, or the check that a failure leaves no file
      // would find this one.
      std::filesystem::remove(target_);
    } else {
      EXPECT_FALSE(PathExists(target_)) << c.url;
    }
  }
}

TEST_F(CFileDownloaderTest, PositionMovesFromItsBaseBySpan) {
  for (const char* route : {"/files/payload.bin", "/nolength/payload.bin"}) {
    std::atomic<std::int32_t> position{10};
    CFileDownloader downloader(false);
    ASSERT_EQ(downloader.SetProgress(&position, 90), S_OK);
    EXPECT_EQ(Download(world_->Url(route), downloader), S_OK) << route;
    // The base of 10 plus the span of 90 gives 100. The route without a length offers no total to
    // take a share of, yet it must end at the same position.
    EXPECT_EQ(position.load(), 100) << route;
  }
  CFileDownloader downloader(false);
  EXPECT_EQ(downloader.SetProgress(nullptr, 90), E_POINTER);
  EXPECT_EQ(downloader.SetCancelFlag(nullptr), E_POINTER);
  EXPECT_EQ(downloader.Download(nullptr, nullptr), E_POINTER);
}

TEST_F(CFileDownloaderTest, CancelBetweenReadsEndsTheDownloadWithoutAFile) {
  std::atomic<bool> cancel{false};
  std::atomic<std::int32_t> position{0};
  CFileDownloader downloader(false);
  downloader.SetCancelFlag(&cancel);
  downloader.SetProgress(&position, 100);
  std::thread canceller([&] {
    // Once a part has arrived, between two reads.
    while (position.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  EXPECT_EQ(Download(world_->Url("/slow/payload.bin"), downloader), DL_E_CANCELLED);
  // The thread uses cancel and position by reference, so it has to finish before they go out of
  // scope.
  canceller.join();
  EXPECT_FALSE(PathExists(target_));
}

TEST_F(CFileDownloaderTest, CancelEventEndsAWaitingOpenAtOnce) {
  auto cancel = DownloaderCreateCancelEvent();
  std::thread canceller([cancel] {
    // Gives Open time to reach its wait for headers, so that the event interrupts a wait already
    // in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->Set();
  });
  CNetworkUtilHTTP source(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(source.Open(Wide(world_->Url("/stall-headers"))), S_FALSE);
  canceller.join();
  // Half of the 60000 ms receive timeout that TearDown sets: finishing earlier shows that the
  // event ended the wait, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  std::uint64_t size = 0;
  EXPECT_EQ(source.GetSize(size), E_INVALIDARG);
  DownloaderCloseCancelEvent();
}

TEST(NetworkUtilTest, PlatformErrorsMapToTheUpdatersCodes) {
  EXPECT_EQ(DownloaderMapWinInetError(12001), MakeHresult(0x80048B01));
  EXPECT_EQ(DownloaderMapWinInetError(12002), MakeHresult(0x80048B02));
  // Codes in the mapped range keep their distance from 12000: 12175 - 12000 = 175 = 0xAF, which
  // gives 0x80048BAF. The two values after it, 12176 and 0, lie outside and share one general
  // code.
  EXPECT_EQ(DownloaderMapWinInetError(12175), MakeHresult(0x80048BAF));
  EXPECT_EQ(DownloaderMapWinInetError(12176), MakeHresult(0x80048101));
  EXPECT_EQ(DownloaderMapWinInetError(0), MakeHresult(0x80048101));
  EXPECT_EQ(DownloaderCurlToWinInet(28), 12002u);  // timeout
  EXPECT_EQ(DownloaderCurlToWinInet(6), 12007u);   // name not resolved
  EXPECT_EQ(DownloaderCurlToWinInet(0), 0u);
}

TEST(NetworkUtilTest, SourcesAreChosenByScheme) {
  CNetworkUtil util(false);
  EXPECT_EQ(util.Open(nullptr), E_POINTER);
  std::uint64_t size = 0;
  // No source is open yet, so there is no size to report.
  EXPECT_EQ(util.GetSize(size), E_INVALIDARG);
  const std::u16string ftp = u"ftp://127.0.0.1/x";
  EXPECT_EQ(util.Open(&ftp), DL_E_BAD_URL);
  std::u16string scheme;
  EXPECT_TRUE(DownloaderGetUrlScheme(u"HTTPS://h/x", scheme));
  EXPECT_EQ(scheme, u"https");
  // Splitting off the scheme accepts ftp; refusing it is left to Open, as the check above shows.
  EXPECT_TRUE(DownloaderGetUrlScheme(u"ftp://h/x", scheme));
  EXPECT_EQ(scheme, u"ftp");
  EXPECT_FALSE(DownloaderGetUrlScheme(u"/QLNVersion.xpd", scheme));
}

}  // namespace
