/*
 * Runs the two tasks that fetch a URL on the console's behalf, one sending the object and one its
 * properties, against loopback web servers speaking HTTP and HTTPS. The suite setup makes a
 * throwaway certificate authority and an application folder with one file, then starts both
 * servers. Before each test the configuration is pointed at that folder and the web client is told
 * to trust that authority. A test puts a URL request into the console's data, runs a task, and
 * compares both the codes it reports and the data phase it sent, if it sent one.
 */
#include "ZovDownloadTasks.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstdlib>
#include <ctime>

#include "ScriptServer.h"
#include "TransferTestSupport.h"
#include "ZovUsageCounters.h"

namespace {

using namespace transfertest;

constexpr std::uint32_t kRequest = 0x81;
const std::string kServerScript = std::string(QLN_SOURCE_DIR) + "/requests/tests/data/download_server.py";

// The loopback web server, running while this lives.
class ServerProcess {
 public:
  // The port is known only after ReadPort, so the constructor does both steps; the tests take port
  // 0 to mean that the server did not start.
  explicit ServerProcess(const std::vector<std::string>& args) {
    server_.Launch(kServerScript, args);
    server_.ReadPort();
  }
  ~ServerProcess() { server_.Stop(); }
  int Port() const { return server_.port; }

 private:
  ScriptServer server_;
};

class DownloadTest : public ConsoleTest {
 protected:
  // The time zone is fixed before anything else, and tzset makes the C library notice it, because
  // the properties test compares a literal date that must not shift with the machine's zone.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    pki_ = new TempFolder();
    const std::string d = pki_->Path();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Quillon Test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf";
    // The parentheses make the redirection cover the whole chain, not just its last command. A
    // failure is only recorded here; the test that uses HTTPS asserts on the flag.
    certificates_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    std::filesystem::create_directories(d + "/apphome");
    WriteFile(d + "/apphome/canary.txt", {'s', 'e', 'c', 'r', 'e', 't'});
    const std::string canaryUrl = "file://" + d + "/apphome/canary.txt";
    // With the URL alone the script serves plain HTTP; the certificate and key as further
    // arguments turn it into the HTTPS server.
    http_ = new ServerProcess({canaryUrl});
    https_ = new ServerProcess({canaryUrl, d + "/server.pem", d + "/server.key"});
  }
  // The servers go first, since the HTTPS one was given key files that live in the folder deleted
  // last.
  static void TearDownTestSuite() {
    delete http_;
    delete https_;
    delete pki_;
    http_ = https_ = nullptr;
    pki_ = nullptr;
  }
  void SetUp() override {
    ConsoleTest::SetUp();
    home_ = pki_->Path() + "/apphome";
    canary_ = home_ + "/canary.txt";
    app_.GetConfiguration().SetApplicationHomePath(XpPath(Wide(home_), XP_PATH_KIND_DIRECTORY));
    const std::string ca = pki_->Path() + "/ca.pem";
    // The hook outlives this function, so the lambda captures the path by value, and TearDown must
    // clear it. The connectivity test is replaced by one that always says yes, so the results do
    // not depend on the machine's network.
    ZovSetDownloadClientSetupForTesting([ca](XpWebClientHttp& client) {
      client.SetCaFile(ca);
      client.SetReceiveTimeout(5000);
      client.SetConnectivityTestForTesting([] { return true; });
    });
  }
  void TearDown() override {
    ZovSetDownloadClientSetupForTesting(nullptr);
    ConsoleTest::TearDown();
  }
  // The request is a 64-bit offset, a 32-bit length that counts the closing NUL, the URL and the
  // NUL. For "canary.txt" the length is 11.
  void UrlRequest(const std::string& url, std::uint64_t offset = 0) {
    qlnsim::Bytes bytes;
    bytes.U64(offset).U32(static_cast<std::uint32_t>(url.size() + 1)).Raw(url.data(), url.size()).U8(0);
    requests_->SetRequestData(0x951F, bytes.Get());
  }
  std::vector<std::uint32_t> Download(const std::string& url, std::vector<std::uint8_t>* sent,
                                      std::uint64_t offset = 0) {
    UrlRequest(url, offset);
    // Receipts pile up over a test. Only a count that grew during this run means that the task
    // sent data; otherwise the previous download's bytes would pass for the answer to a refused
    // one.
    const std::size_t before = requests_->Receipts(0x9520).size();
    ZovTaskEventSendHttpObjectFromURL task(0xC10B, kRequest);
    auto report = RunTask(task);
    const auto receipts = requests_->Receipts(0x9520);
    sent->clear();
    if (receipts.size() > before) *sent = receipts.back().data;
    return report;
  }
  std::vector<std::uint32_t> Properties(const std::string& url, std::vector<std::uint8_t>* sent) {
    UrlRequest(url);
    const std::size_t before = requests_->Receipts(0x9529).size();
    ZovTaskEventSendHttpObjectPropFromURL task(0xC113, kRequest);
    auto report = RunTask(task);
    const auto receipts = requests_->Receipts(0x9529);
    sent->clear();
    if (receipts.size() > before) *sent = receipts.back().data;
    return report;
  }
  // Builds the expected object data phase, a 64-bit length and then the body, so "hello" becomes
  // 13 bytes.
  static std::vector<std::uint8_t> WithLength(const std::string& body) {
    std::vector<std::uint8_t> out = qlnsim::Bytes().U64(body.size()).Get();
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  static TempFolder* pki_;
  static bool certificates_;
  static ServerProcess* http_;
  static ServerProcess* https_;
  std::string home_;
  std::string canary_;
};

TempFolder* DownloadTest::pki_ = nullptr;
bool DownloadTest::certificates_ = false;
ServerProcess* DownloadTest::http_ = nullptr;
ServerProcess* DownloadTest::https_ = nullptr;

TEST_F(DownloadTest, ObjectsAreStreamedWithTheirLengthOverHttpAndHttps) {
  ASSERT_TRUE(certificates_);
  const ServerProcess& http = *http_;
  const ServerProcess& https = *https_;
  ASSERT_NE(http.Port(), 0);
  ASSERT_NE(https.Port(), 0);
  std::string big;
  // The pattern starts 3, 10, 17 and, 7 being odd, passes through all 256 byte values before it
  // repeats, so zero bytes inside a body are covered too.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>((i * 7 + 3) & 0xFF);
  for (const auto& base :
       {"http://127.0.0.1:" + std::to_string(http.Port()), "https://127.0.0.1:" + std::to_string(https.Port())}) {
    SCOPED_TRACE(base);
    // In this table 0x2001 is the one code that comes with data. The rows with another code expect
    // no data phase at all, not an empty one with a length of zero.
    struct Case {
      std::string path;
      std::uint32_t response;
      std::string body;
    } cases[] = {
        {"/five.bin", 0x2001, "hello"},  {"/big.bin", 0x2001, big}, {"/nodate", 0x2001, "abc"},
        {"/long", 0x2001, "abcdefghij"}, {"/missing", 0xA008, ""},  {"/busy", 0xA017, ""},
        {"/empty", 0xA018, ""},          {"/huge", 0xA018, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      std::vector<std::uint8_t> sent;
      EXPECT_EQ(Download(base + c.path, &sent), (std::vector<std::uint32_t>{kRequest, c.response}));
      if (c.response == 0x2001) {
        EXPECT_EQ(sent, WithLength(c.body));
      } else {
        EXPECT_TRUE(sent.empty());
      }
    }
    // A body cut short fails, and the console never gets the announced length filled in.
    std::vector<std::uint8_t> sent;
    const auto report = Download(base + "/short", &sent);
    ASSERT_EQ(report.size(), 2u);
    // Which failure code comes back is left open; only success is ruled out.
    EXPECT_NE(report[1], 0x2001u);
    EXPECT_LT(sent.size(), 108u);
  }
}

TEST_F(DownloadTest, PropertiesCarryTheLengthAndTheCompactDate) {
  const ServerProcess& http = *http_;
  ASSERT_NE(http.Port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(http.Port());
  std::vector<std::uint8_t> sent;
  ASSERT_EQ(Properties(base + "/five.bin", &sent), (std::vector<std::uint32_t>{kRequest, 0x2001}));
  // After the 64-bit length 5 comes one byte with the size of the date text: 15 characters and a
  // terminator, two bytes each, make 32. The low byte of each character comes first.
  std::vector<std::uint8_t> expected = qlnsim::Bytes().U64(5).U8(32).Get();
  for (char c : std::string("20151021T072800")) {
    expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(0);
  }
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(sent, expected);
  // The object at /nodate downloads without trouble, yet its properties are refused with 0xA018.
  EXPECT_EQ(Properties(base + "/nodate", &sent), (std::vector<std::uint32_t>{kRequest, 0xA018}));
  EXPECT_EQ(Properties(base + "/empty", &sent), (std::vector<std::uint32_t>{kRequest, 0xA018}));
  EXPECT_EQ(Properties(base + "/missing", &sent), (std::vector<std::uint32_t>{kRequest, 0xA008}));
  // Just the first request may have sent data; this total covers the three refusals at once.
  EXPECT_EQ(requests_->Receipts(0x9529).size(), 1u);
}

TEST_F(DownloadTest, LocalFilesAreServedOnlyFromTheApplicationFolder) {
  const ServerProcess& http = *http_;
  ASSERT_NE(http.Port(), 0);
  const std::string outside = pki_->Path() + "/outside.txt";
  WriteFile(outside, {'p', 'r', 'i', 'v'});
  // Creating a symlink throws if the name is taken, while removing a name that does not exist is
  // harmless.
  std::filesystem::remove(home_ + "/link.txt");
  std::filesystem::create_symlink(outside, home_ + "/link.txt");
  // The watch notices an open of the outside file even if its content is never sent, also through
  // the symlink. It is added after WriteFile, whose own open would count otherwise, and it is
  // non-blocking so that the read below cannot hang.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_OPEN), 0);
  // What the PC does not fetch is an invalid argument for the console, whatever the file.
  const std::string refused[] = {
      "file:///../outside.txt",
      "file:///%2e%2e/outside.txt",
      "file:///sub/%2E%2E/%2e%2e/outside.txt",
      "file:///..%2Foutside.txt",
      "file:///sub/..%2Fcanary.txt",
      "file:///link.txt",
      "file://canary.txt",
      "file:///canary.txt%00.jpg",
      "file:///canary.txt%2",
      "ftp://127.0.0.1:" + std::to_string(http.Port()) + "/canary.txt",
      "gopher://127.0.0.1/",
      "canary.txt",
  };
  // The list covers plain and percent-encoded dots, encoded slashes, a link leading outside, a
  // host part, an encoded NUL, a cut-off escape and other or absent schemes. An encoded slash is
  // refused even where the decoded path, sub/../canary.txt, would stay inside the folder.
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    std::vector<std::uint8_t> sent;
    EXPECT_EQ(Download(url, &sent), (std::vector<std::uint32_t>{kRequest, 0x2002}));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Properties(url, &sent), (std::vector<std::uint32_t>{kRequest, 0x2002}));
  }
  // A web server cannot send the PC to a local file either.
  std::vector<std::uint8_t> sent;
  const auto report = Download("http://127.0.0.1:" + std::to_string(http.Port()) + "/to-file", &sent);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_NE(report[1], 0x2001u);
  EXPECT_TRUE(sent.empty());
  // With no event queued the read returns a negative value, so this has to follow all the refused
  // requests.
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the file outside was opened";
  ::close(watch);

  // The scheme matches in either case and escapes are decoded: %61 is "a", so the third URL names
  // the same file.
  for (const std::string url : {"file:///canary.txt", "FILE:///canary.txt", "file:///can%61ry.txt"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Download(url, &sent), (std::vector<std::uint32_t>{kRequest, 0x2001}));
    EXPECT_EQ(sent, WithLength("secret"));
    EXPECT_EQ(Properties(url, &sent), (std::vector<std::uint32_t>{kRequest, 0x2001}));
    ASSERT_GE(sent.size(), 9u);
    // This is the low byte of the length, 6 for "secret". The date behind it depends on when the
    // file was written and is not compared.
    EXPECT_EQ(sent[0], 6u);
  }
}

TEST_F(DownloadTest, AStartOffsetIsRefusedAndUpdateFilesAreCounted) {
  const ServerProcess& http = *http_;
  ASSERT_NE(http.Port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(http.Port());
  std::vector<std::uint8_t> sent;
  EXPECT_EQ(Download(base + "/five.bin", &sent, 1), (std::vector<std::uint32_t>{kRequest, 0x2006}));
  EXPECT_TRUE(sent.empty());
  std::int64_t before = 0;
  // The counter may already hold a value, so only the difference counts: of the two downloads that
  // follow, the .PUP one adds 1 despite its query string, and /five.bin adds nothing.
  ZovGetUsageCounter(39, &before);
  ASSERT_EQ(Download(base + "/system/update.PUP?country=de", &sent), (std::vector<std::uint32_t>{kRequest, 0x2001}));
  ASSERT_EQ(Download(base + "/five.bin", &sent), (std::vector<std::uint32_t>{kRequest, 0x2001}));
  std::int64_t after = 0;
  ZovGetUsageCounter(39, &after);
  EXPECT_EQ(after, before + 1);
}

}  // namespace
