#include "XpWebClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ScriptServer.h"
#include "XpDateTime.h"

namespace {

namespace fs = std::filesystem;

// Byte i is (i * 7) % 251, so byte 1 is 7 and byte 36 is 252 % 251 = 1. Neighbouring bytes differ
// and the pattern repeats after 251 bytes, which is no divisor of the usual buffer sizes, so a
// body that is shifted or has a block repeated does not compare equal. The server's /data must
// send exactly these 100000 bytes.
std::vector<char> ExpectedBody() {
  std::vector<char> body(100000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7) % 251);
  return body;
}

class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
  // writable buffer. On failure the path stays empty.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qln-web-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The loopback server of web_test_server.py; stopped by the destructor.
class TestServer {
 public:
  // With no TLS files the tests talk plain HTTP to it; the HTTPS test passes a certificate and its
  // key, in that order. The port is not known beforehand, so it has to be read after the launch,
  // and tests check that it is above 0 before using it.
  explicit TestServer(std::vector<std::string> tlsFiles = {}) {
    server_.Launch(std::string(QLN_SOURCE_DIR) + "/foundation/tests/web_test_server.py", tlsFiles);
    port_ = server_.ReadPort();
  }
  ~TestServer() { server_.Stop(); }
  int Port() const { return port_; }
  // The path is appended as it stands, without escaping, so a test can hand the client a raw space
  // or a ready-made percent escape.
  XpString Url(const std::string& scheme, const std::string& path) const {
    return XpStringFromUtf8(scheme + "://127.0.0.1:" + std::to_string(port_) + path);
  }
  // Static so that the file tests can build URLs without starting a server.
  static XpString XpStringFromUtf8(const std::string& text) { return XpNarrowToWide(XpStringA(text.c_str())); }

 private:
  ScriptServer server_;
  int port_ = 0;
};

// True when the shell reports exit status 0. A command that is missing or fails gives false, and
// its output is dropped.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A test CA, a server certificate for 127.0.0.1 signed by it, and an unrelated second CA.
struct TestCertificates {
  // The PEM files vanish with this member, so the object has to outlive a server or client that
  // reads them.
  TempDir dir;
  std::string ca, otherCa, cert, key;
  // Stays false unless all four openssl commands succeed.
  bool made = false;
  TestCertificates() {
    const std::string d = dir.Path();
    ca = d + "/ca.pem";
    otherCa = d + "/other-ca.pem";
    cert = d + "/server.pem";
    key = d + "/server.key";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // openssl reads it. The client connects to an IP address, and that is matched against the IP
    // entry in subjectAltName.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    // The order matters: the last command signs the server's request with the key made by the
    // first. The second CA signs nothing here, so trusting it alone must make the server's
    // certificate fail. The chain stops at the first command that fails.
    made = Run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + ca + " -days 2 -subj /CN=QlnTestCA") &&
           Run("openssl req -x509" + ec + " -keyout " + d + "/other.key -out " + otherCa +
               " -days 2 -subj /CN=QlnOtherCA") &&
           Run("openssl req" + ec + " -keyout " + key + " -out " + d + "/server.csr -subj /CN=127.0.0.1") &&
           Run("openssl x509 -req -in " + d + "/server.csr -CA " + ca + " -CAkey " + d +
               "/ca.key -CAcreateserial -out " + cert + " -days 2 -extfile " + d + "/ext.cnf");
  }
};

class XpWebClientHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback must never go through a proxy taken from the environment.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Both spellings are in use for this variable, and the last argument replaces a value already
    // set. It has to happen before a client opens its first connection.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // One server serves the whole suite, so tests must not leave it in a state that another test
    // could notice.
    server_ = new TestServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A failed assertion here makes GoogleTest skip the test body, so no test builds a URL with port
  // 0.
  void SetUp() override { ASSERT_GT(server_->Port(), 0) << "the test server did not start"; }

  // Returns a client that is not yet opened, leaving room to set a timeout or a cancel signal
  // first. With internet true a failure keeps its own code; with false the same failure is
  // expected as XP_E_WEB_NO_INTERNET.
  std::unique_ptr<XpWebClientHttp> Client(const std::string& path, bool internet = true) {
    auto client = std::make_unique<XpWebClientHttp>(server_->Url("http", path), XP_WEB_USER_AGENT);
    // Captured by value, because the client keeps the function after this method has returned.
    client->SetConnectivityTestForTesting([internet] { return internet; });
    return client;
  }

  // Reads to the end in chunks; the result of the last read.
  static XpResult ReadAll(XpWebClient& client, std::string& out, std::uint64_t chunk = 4096) {
    // A read shorter than the buffer does not mean the end; the end is a successful read of 0
    // bytes. When a read fails, the bytes of earlier reads stay in out, which lets tests check how
    // much arrived before the error.
    std::vector<char> buffer(chunk);
    for (;;) {
      std::uint64_t got = 0;
      const XpResult r = client.Read(buffer.data(), buffer.size(), &got);
      if (r != XP_S_OK) return r;
      if (got == 0) return XP_S_OK;
      out.append(buffer.data(), got);
    }
  }

  // Static because GoogleTest makes a new fixture object for each test, while the server has to
  // last for all of them.
  static TestServer* server_;
};

TestServer* XpWebClientHttpTest::server_ = nullptr;

// The scheme is matched without regard to case, and text that is no URL, or empty, falls into the
// same group as an unsupported scheme.
TEST(XpWebClientTest, UrlSchemeIsOnlyFileHttpOrHttps) {
  const struct {
    const char16_t* url;
    int scheme;
  } cases[] = {
      {u"file:///tmp/a.txt", XP_URL_SCHEME_FILE},
      {u"http://example.com/a", XP_URL_SCHEME_HTTP},
      {u"HTTPS://example.com:8443/a?b=c", XP_URL_SCHEME_HTTPS},
      {u"ftp://example.com/a", XP_URL_SCHEME_OTHER},
      {u"not a url", XP_URL_SCHEME_OTHER},
      {u"", XP_URL_SCHEME_OTHER},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(XpGetUrlScheme(cases[i].url), cases[i].scheme) << "case " << i;
}

// A refused URL leaves the client closed, and a closed client answers header, seek and read calls
// with XP_E_WEB_NOT_OPEN.
TEST(XpWebClientTest, HttpClientRefusesOtherSchemesAndIsClosedBeforeOpen) {
  XpWebClientHttp ftp(u"ftp://127.0.0.1/a", XP_WEB_USER_AGENT);
  EXPECT_FALSE(ftp.IsSchemeSupported());
  EXPECT_EQ(ftp.Open(), XP_E_WEB_BAD_URL);
  EXPECT_FALSE(ftp.IsOpen());
  EXPECT_EQ(XpWebClientHttp(u"::::", XP_WEB_USER_AGENT).Open(), XP_E_WEB_BAD_URL);

  std::int64_t length = 0;
  XpString type;
  XpDateTime modified;
  char byte = 0;
  EXPECT_EQ(ftp.GetContentLength(length), XP_E_WEB_NOT_OPEN);
  EXPECT_EQ(ftp.GetContentType(type), XP_E_WEB_NOT_OPEN);
  EXPECT_EQ(ftp.GetLastModified(modified), XP_E_WEB_NOT_OPEN);
  EXPECT_EQ(ftp.Seek(0), XP_E_WEB_NOT_OPEN);
  EXPECT_EQ(ftp.Read(&byte, 1, nullptr), XP_E_WEB_NOT_OPEN);
  // The arguments are checked before the open state: a null buffer with a size of 1 is an invalid
  // argument even on a closed client.
  EXPECT_EQ(ftp.Read(nullptr, 1, nullptr), XP_E_INVALIDARG);
  EXPECT_EQ(ftp.GetMaxReadSize(), 2147483647u);
}

TEST_F(XpWebClientHttpTest, DownloadsBodyWithHeadersAndUserAgent) {
  auto client = Client("/data");
  ASSERT_EQ(client->Open(), XP_S_OK);
  EXPECT_TRUE(client->IsOpen());
  std::int64_t length = 0;
  XpString type;
  XpDateTime modified;
  EXPECT_EQ(client->GetContentLength(length), XP_S_OK);
  EXPECT_EQ(length, 100000);
  EXPECT_EQ(client->GetContentType(type), XP_S_OK);
  EXPECT_EQ(type, XpString(u"application/octet-stream"));
  ASSERT_EQ(client->GetLastModified(modified), XP_S_OK);
  // The server's own clock reading, without a time-zone conversion.
  EXPECT_EQ(modified.GetYear(), 2014);
  EXPECT_EQ(modified.GetMonth(), 9);
  EXPECT_EQ(modified.GetDay(), 10);
  EXPECT_EQ(modified.GetHour(), 12);
  EXPECT_EQ(modified.GetMinute(), 34);
  EXPECT_EQ(modified.GetSecond(), 56);
  std::string body;
  // 100000 is 33 * 3000 + 1000, so the body cannot end on a full buffer.
  EXPECT_EQ(ReadAll(*client, body, 3000), XP_S_OK);
  const auto expected = ExpectedBody();
  EXPECT_EQ(body, std::string(expected.begin(), expected.end()));
  EXPECT_EQ(client->Close(), XP_S_OK);
  EXPECT_FALSE(client->IsOpen());

  // The client has to escape the raw space as %20 but leave existing escapes alone: %41 must
  // neither turn into "A" nor become %2541.
  auto echo = Client("/echo/a b%41?q=%C3%A9");
  ASSERT_EQ(echo->Open(), XP_S_OK);
  std::string path;
  EXPECT_EQ(ReadAll(*echo, path), XP_S_OK);
  EXPECT_EQ(path, "/echo/a%20b%41?q=%C3%A9");

  auto agent = Client("/agent");
  ASSERT_EQ(agent->Open(), XP_S_OK);
  std::string sent;
  EXPECT_EQ(ReadAll(*agent, sent), XP_S_OK);
  EXPECT_EQ(sent, "QuillonW/1.0");
}

// An HTTP error status does not make Open fail. It shows up in CheckStatus, and the three header
// getters return the same code instead of a value.
TEST_F(XpWebClientHttpTest, StatusCodesGiveTheirResults) {
  // 418 and 204 have no code of their own and share 0x8A19, so even a 2xx status other than 200
  // counts as a failure here.
  const struct {
    int status;
    XpResult result;
  } cases[] = {
      {200, XP_S_OK}, {304, 0x8A0F}, {400, 0x8A10}, {401, 0x8A11}, {402, 0x8A12}, {403, 0x8A13}, {404, 0x8A14},
      {500, 0x8A15},  {501, 0x8A16}, {502, 0x8A17}, {503, 0x8A18}, {418, 0x8A19}, {204, 0x8A19},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto client = Client("/status/" + std::to_string(cases[i].status));
    ASSERT_EQ(client->Open(), XP_S_OK) << "case " << i;
    std::int64_t length = -1;
    XpString type;
    XpDateTime modified;
    EXPECT_EQ(client->CheckStatus(), cases[i].result) << "case " << i;
    EXPECT_EQ(client->GetContentLength(length), cases[i].result) << "case " << i;
    EXPECT_EQ(client->GetContentType(type), cases[i].result) << "case " << i;
    EXPECT_EQ(client->GetLastModified(modified), cases[i].result) << "case " << i;
  }
}

TEST_F(XpWebClientHttpTest, BodyWithoutLengthReadsToTheEndButHasNoLength) {
  auto client = Client("/nolength");
  ASSERT_EQ(client->Open(), XP_S_OK);
  std::int64_t length = 0;
  EXPECT_EQ(client->GetContentLength(length), XP_E_WEB_NO_LENGTH);
  std::string body;
  // 5000 is 6 * 777 + 338, so the end comes in the middle of a buffer.
  EXPECT_EQ(ReadAll(*client, body, 777), XP_S_OK);
  EXPECT_EQ(body.size(), 5000u);
}

TEST_F(XpWebClientHttpTest, TruncatedBodyIsAReadErrorNotAnEnd) {
  for (bool internet : {true, false}) {
    auto client = Client("/truncated", internet);
    ASSERT_EQ(client->Open(), XP_S_OK);
    std::string body;
    // The 400 bytes that arrived must come from successful reads, since ReadAll keeps nothing from
    // a failing one; the error follows on a later read.
    EXPECT_EQ(ReadAll(*client, body), internet ? XP_E_WEB_READ : XP_E_WEB_NO_INTERNET) << internet;
    EXPECT_EQ(body.size(), 400u) << internet;
  }
}

TEST_F(XpWebClientHttpTest, SeekReadsFromTheOffsetWithTheOpeningHeaders) {
  const auto expected = ExpectedBody();
  // The offsets cover the start, the last byte (99999) and the very end (100000), where the seek
  // succeeds and the rest is empty. For /norange the body must still begin at byte 12345 although
  // the server does not honour the range.
  const struct {
    const char* path;
    std::int64_t offset;
  } cases[] = {
      {"/data", 0},     {"/data", 1},      {"/data", 65536},
      {"/data", 99999}, {"/data", 100000}, {"/norange", 12345},  // a server that ignores the range
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto client = Client(cases[i].path);
    ASSERT_EQ(client->Open(), XP_S_OK) << "case " << i;
    // Ten bytes are read first, so that even the seek to 0 has to move the position.
    char first[10];
    std::uint64_t got = 0;
    ASSERT_EQ(client->Read(first, sizeof first, &got), XP_S_OK) << "case " << i;
    ASSERT_EQ(client->Seek(cases[i].offset), XP_S_OK) << "case " << i;
    std::int64_t position = -1, length = 0;
    EXPECT_EQ(client->GetPosition(position), XP_S_OK);
    EXPECT_EQ(position, cases[i].offset) << "case " << i;
    // The length must stay that of the whole resource. After a seek to 65536 just 34464 bytes
    // remain, but the answer is still 100000.
    EXPECT_EQ(client->GetContentLength(length), XP_S_OK) << "case " << i;
    EXPECT_EQ(length, 100000) << "case " << i;
    std::string body;
    EXPECT_EQ(ReadAll(*client, body), XP_S_OK) << "case " << i;
    EXPECT_EQ(body, std::string(expected.begin() + cases[i].offset, expected.end())) << "case " << i;
  }
}

TEST_F(XpWebClientHttpTest, SeekOutsideTheResourceFails) {
  auto client = Client("/data");
  ASSERT_EQ(client->Open(), XP_S_OK);
  EXPECT_EQ(client->Seek(-1), XP_E_WEB_SEEK);
  EXPECT_EQ(client->Seek(100001), XP_E_WEB_SEEK);
  // 2147483648 is one more than the largest read size, and is refused as an argument rather than
  // as a position outside the resource.
  EXPECT_EQ(client->Seek(2147483648LL), XP_E_INVALIDARG);
  char byte = 0;
  EXPECT_EQ(client->Read(&byte, 2147483648ULL, nullptr), XP_E_INVALIDARG);
  // A failed seek leaves the transfer where it was.
  std::uint64_t got = 0;
  // The next byte must be byte 0 of the pattern, which is 0; had the position moved by one, it
  // would be 7.
  ASSERT_EQ(client->Read(&byte, 1, &got), XP_S_OK);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(byte, 0);
}

TEST_F(XpWebClientHttpTest, RedirectsAreFollowedToHttpOnly) {
  auto client = Client("/redirect");
  ASSERT_EQ(client->Open(), XP_S_OK);
  std::int64_t length = 0;
  EXPECT_EQ(client->GetContentLength(length), XP_S_OK);
  // The length is that of the body the redirect leads to.
  EXPECT_EQ(length, 100000);
  // The starting URL is a valid http one, so the refusal is a general failure and not
  // XP_E_WEB_BAD_URL.
  EXPECT_EQ(Client("/redirect-ftp")->Open(), XP_E_WEB_FAIL);
}

TEST_F(XpWebClientHttpTest, RefusedConnectionIsAFailureOrNoInternet) {
  // Port 1 on loopback: nothing listens there, so the connection is refused.
  for (bool internet : {true, false}) {
    XpWebClientHttp client(u"http://127.0.0.1:1/data", XP_WEB_USER_AGENT);
    client.SetConnectivityTestForTesting([internet] { return internet; });
    EXPECT_EQ(client.Open(), internet ? XP_E_WEB_FAIL : XP_E_WEB_NO_INTERNET) << internet;
    EXPECT_FALSE(client.IsOpen());
  }
}

TEST_F(XpWebClientHttpTest, FailuresReportTheirLibcurlCode) {
  XpWebClientHttp refused(u"http://127.0.0.1:1/data", XP_WEB_USER_AGENT);
  refused.SetConnectivityTestForTesting([] { return true; });
  EXPECT_NE(refused.Open(), XP_S_OK);
  EXPECT_EQ(refused.GetLastCurlCode(), 7);  // CURLE_COULDNT_CONNECT

  auto truncated = Client("/truncated");
  ASSERT_EQ(truncated->Open(), XP_S_OK);
  // A successful open leaves the code at 0, even though this body will later break off.
  EXPECT_EQ(truncated->GetLastCurlCode(), 0);
  std::string body;
  EXPECT_EQ(ReadAll(*truncated, body), XP_E_WEB_READ);
  EXPECT_EQ(truncated->GetLastCurlCode(), 18);  // CURLE_PARTIAL_FILE
}

// The same silence gives different results depending on when it starts. Before the headers, Open
// itself reports the timeout; after them, Open has succeeded and the read fails with the general
// read error, so curl code 28 is what still tells that it was a timeout.
TEST_F(XpWebClientHttpTest, ReceiveTimeoutEndsASilentServerBeforeAndAfterTheHeaders) {
  auto silent = Client("/stall-headers");
  silent->SetReceiveTimeout(300);
  EXPECT_EQ(silent->Open(), XP_E_WEB_TIMEOUT);
  EXPECT_EQ(silent->GetLastCurlCode(), 28);  // CURLE_OPERATION_TIMEDOUT

  auto stalled = Client("/stall-body");
  stalled->SetReceiveTimeout(300);
  ASSERT_EQ(stalled->Open(), XP_S_OK);
  std::string body;
  EXPECT_EQ(ReadAll(*stalled, body), XP_E_WEB_READ);
  EXPECT_EQ(body.size(), 10u);
  EXPECT_EQ(stalled->GetLastCurlCode(), 28);
}

TEST_F(XpWebClientHttpTest, CancelEndsTheWaitsAtOnce) {
  // Shared, because the client and the cancelling thread both hold it.
  auto cancel = std::make_shared<XpWebCancel>();
  auto silent = Client("/stall-headers");
  silent->SetCancel(cancel);
  std::thread canceller([cancel] {
    // The pause lets Open reach its wait, so that the signal arrives during it and not before.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->Set();
  });
  // The default receive timeout is 30 s; only the cancel can end this open early.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent->Open(), XP_S_WEB_CANCELLED);
  // Joined before the signal is used again, so that this thread's Set cannot land after the Reset
  // below.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(silent->IsOpen());

  // The signal stays set until it is reset; without this the next open would be cancelled at once.
  cancel->Reset();
  auto stalled = Client("/stall-body");
  stalled->SetCancel(cancel);
  // Asserted before the second thread starts: a failed assertion returns from the test, and
  // destroying a thread that was not joined ends the process.
  ASSERT_EQ(stalled->Open(), XP_S_OK);
  std::thread again([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->Set();
  });
  std::string body;
  // A cancelled read gives XP_E_ABORT, while a cancelled open gives XP_S_WEB_CANCELLED.
  EXPECT_EQ(ReadAll(*stalled, body), XP_E_ABORT);
  again.join();

  // A set signal ends a new open before it waits.
  auto data = Client("/data");
  data->SetCancel(cancel);
  EXPECT_EQ(data->Open(), XP_S_WEB_CANCELLED);
}

TEST(XpWebClientHttpsTest, TrustsTheGivenCaAndRefusesAnUnknownCertificate) {
  // This test does not use the fixture, so it has to keep the proxy out by itself.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  TestCertificates certificates;
  if (!certificates.made) GTEST_SKIP() << "openssl could not make test certificates";
  // Declared after the certificates and so destroyed before them: the server stops before its
  // files are removed.
  TestServer server({certificates.cert, certificates.key});
  ASSERT_GT(server.Port(), 0);

  XpWebClientHttp trusted(server.Url("https", "/data"), XP_WEB_USER_AGENT);
  trusted.SetCaFile(certificates.ca);
  trusted.SetConnectivityTestForTesting([] { return true; });
  ASSERT_EQ(trusted.Open(), XP_S_OK);
  std::int64_t length = 0;
  EXPECT_EQ(trusted.GetContentLength(length), XP_S_OK);
  EXPECT_EQ(length, 100000);
  ASSERT_EQ(trusted.Seek(50000), XP_S_OK);
  std::vector<char> buffer(60000);
  std::uint64_t got = 0;
  // After the seek 50000 bytes remain, fewer than the 60000 asked for. A single call must deliver
  // them all, so Read goes on gathering until the buffer is full or the body ends.
  EXPECT_EQ(trusted.Read(buffer.data(), buffer.size(), &got), XP_S_OK);
  EXPECT_EQ(got, 50000u);

  XpWebClientHttp refused(server.Url("https", "/data"), XP_WEB_USER_AGENT);
  // Same server and same URL as above; the CA file is the one difference, so the refusal comes
  // from the certificate.
  refused.SetCaFile(certificates.otherCa);
  refused.SetConnectivityTestForTesting([] { return true; });
  EXPECT_EQ(refused.Open(), XP_E_WEB_FAIL);
  EXPECT_FALSE(refused.IsOpen());
}

TEST(XpWebClientFileTest, ReadsSeeksAndEndsWithoutAnError) {
  TempDir dir;
  const std::string path = dir.Path() + "/a file.bin";
  const auto expected = ExpectedBody();
  // Writes the first 10000 bytes of the pattern; the temporary stream is closed before the client
  // opens the file.
  std::ofstream(path, std::ios::binary).write(expected.data(), 10000);

  XpWebClientFile client(TestServer::XpStringFromUtf8("file://" + path));
  EXPECT_TRUE(client.IsSchemeSupported());
  // Starts non-empty to show further down that the call on an open file clears it, although it
  // returns XP_E_NOTIMPL.
  XpString type = u"x";
  EXPECT_EQ(client.GetContentType(type), XP_E_WEB_NOT_OPEN);
  ASSERT_EQ(client.Open(), XP_S_OK);
  EXPECT_EQ(client.GetContentType(type), XP_E_NOTIMPL);
  EXPECT_TRUE(type.IsEmpty());
  std::int64_t length = 0;
  EXPECT_EQ(client.GetContentLength(length), XP_S_OK);
  EXPECT_EQ(length, 10000);
  XpDateTime modified;
  EXPECT_EQ(client.GetLastModified(modified), XP_S_OK);
  EXPECT_GE(modified.GetYear(), 2020);

  // From 9000 there are 1000 bytes left, so a read of 4096 comes back short but successful. The
  // read after it succeeds with 0 bytes, the same end signal that the HTTP client gives.
  ASSERT_EQ(client.Seek(9000), XP_S_OK);
  std::vector<char> buffer(4096);
  std::uint64_t got = 0;
  EXPECT_EQ(client.Read(buffer.data(), buffer.size(), &got), XP_S_OK);
  EXPECT_EQ(got, 1000u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1000, expected.begin() + 9000));
  EXPECT_EQ(client.Read(buffer.data(), buffer.size(), &got), XP_S_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(client.Seek(-1), XP_E_WEB_SEEK);
  EXPECT_EQ(client.Read(nullptr, 1, &got), XP_E_INVALIDARG);
  client.Close();
  EXPECT_FALSE(client.IsOpen());
}

TEST(XpWebClientFileTest, OnlyRegularFilesOpen) {
  TempDir dir;
  const std::string fifo = dir.Path() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so that a blocking open would not hang the test but succeed.
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // A directory, a pipe and a device: all three exist, yet opening them gives the same code as a
  // missing file.
  for (const std::string& path : {dir.Path(), fifo, std::string("/dev/null")}) {
    XpWebClientFile client(TestServer::XpStringFromUtf8("file://" + path));
    EXPECT_EQ(client.Open(), XP_E_WEB_CANNOT_OPEN) << path;
    EXPECT_FALSE(client.IsOpen()) << path;
  }
  close(writer);
}

TEST(XpWebClientFileTest, ReadFailureIsReportedAsAnError) {
  // /proc/self/mem opens but its first page is unmapped, so read(2) fails with EIO.
  XpWebClientFile unreadable(u"file:///proc/self/mem");
  ASSERT_EQ(unreadable.Open(), XP_S_OK);
  char buffer[16];
  // Starts at 99 so that the check for 0 proves the failing read wrote it.
  std::uint64_t got = 99;
  EXPECT_EQ(unreadable.Read(buffer, sizeof buffer, &got), XP_E_WEB_READ);
  EXPECT_EQ(got, 0u);
}

TEST(XpWebClientFileTest, UrlsNameOnlyAbsoluteLocalPaths) {
  const struct {
    const char16_t* url;
    const char* path;
  } cases[] = {
      {u"file:///tmp/a.txt", "/tmp/a.txt"},
      {u"file://localhost/tmp/a.txt", "/tmp/a.txt"},
      {u"FILE:///x", "/x"},
      {u"file://tmp/a.txt", ""},
      {u"http://host/a", ""},
      {u"file:", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(XpWebClientFile::PathFromUrl(cases[i].url), cases[i].path) << "case " << i;
  XpWebClientFile missing(u"file:///nonexistent/qln/file");
  EXPECT_EQ(missing.Open(), XP_E_WEB_CANNOT_OPEN);
  EXPECT_FALSE(missing.IsOpen());
}

TEST(XpWebClientTest, OnlyAUsableDefaultRouteCountsAsConnected) {
  // The texts have the layout of Linux's /proc/net/route and /proc/net/ipv6_route, where numbers
  // are in hexadecimal. In the IPv4 flags 0001 means the route is up and 0002 that it goes through
  // a gateway, so 0003 is both.
  const std::string v4Head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string v4Gateway = v4Head + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const std::string v4Local = v4Head + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  // A route to 10.0.0.0/8 through a gateway, without a default route.
  const std::string v4NetworkOnly = v4Head + "eth0\t0000000A\t0102A8C0\t0003\t0\t0\t100\t000000FF\t0\t0\t0\n";
  // A default route without a gateway address, as a point-to-point link has. Being up with
  // destination and mask 0 is enough.
  const std::string v4PointToPoint = v4Head + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::string v6Gateway =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n";
  // A default route by its destination, but its flags contain 0200, which marks a rejecting route,
  // so it must not count.
  const std::string v6Unreachable =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200 lo\n";
  // The prefix length 80 is hexadecimal for 128: a route to a single address, not a default one.
  const std::string v6Loopback =
      "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000000 00000002 00000000 80200001 lo\n";
  // One usable default route in either table is enough, as the IPv4 local network together with
  // the IPv6 gateway shows.
  const struct {
    std::string v4, v6;
    bool gateway;
  } cases[] = {
      {v4Gateway, "", true}, {v4Local, "", false},       {v4Local, v6Gateway, true}, {v4Head, v6Loopback, false},
      {"", "", false},       {v4NetworkOnly, "", false}, {v4PointToPoint, "", true}, {v4Head, v6Unreachable, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(XpRouteTablesHaveGateway(cases[i].v4, cases[i].v6), cases[i].gateway) << "case " << i;
}

}  // namespace
