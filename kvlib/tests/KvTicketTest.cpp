/*
 * Runs the ticket request against a loopback HTTPS server and tests its text helpers on their own.
 * TicketServer makes two certificate authorities and a server certificate with openssl, starts a
 * Python server and shares a folder with it: a plan file tells the server how to answer, and it
 * leaves each request there as numbered files. TicketExchangeTest holds one such server for its
 * whole suite; a test writes the plan, calls GetTicket or RequestTicket, and then looks at the
 * outputs and the recorded requests. The KvTicketTest cases need no server.
 */
#include "KvTicketRequest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace KvLib;

// The identifier that FixedSources produces: its adapter address follows 8800, and its account
// numbers 1, 2 and 3 fill the groups after that.
constexpr const char* kDeviceId = "0000000100400002880000112233445500000001000000020000000300000000";

// Starts a program found through PATH and returns its pid, or -1. The argument pointers borrow
// from args, which outlives the call. The caller has to wait for the child.
pid_t Spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // A failed spawn leaves pid unspecified, so it is set back to -1 for the callers' "> 0" tests.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool Run(const std::vector<std::string>& args) {
  const pid_t pid = Spawn(args, true);
  int status = 0;
  // The pid test must come first: waitpid(-1) would wait for any child, the server included. A
  // child ended by a signal counts as failure.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A missing file gives an empty text, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The pattern 3, 10, 17 and so on takes in all 256 byte values before it repeats. Byte 219 is 0
// (219 * 7 + 3 = 1536), so code that treats a longer ticket as a C string would cut it short. The
// server has to send the same pattern.
std::string TicketBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  return bytes;
}

// Reads two digits per byte and drops an odd last digit. stoi throws when a pair does not start
// with a hex digit.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

ConsoleIdSources FixedSources() {
  ConsoleIdSources sources;
  sources.adapters = [] {
    return std::vector<AdapterRow>{{2, "eth0", true, 1, "up", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}};
  };
  // The adapter above already fills the address group, so no serial is needed.
  sources.volumeSerial = [] { return std::nullopt; };
  sources.subAuthorities = [] { return std::vector<uint32_t>{21, 1, 2, 3}; };
  return sources;
}

// A loopback HTTPS server with a certificate from a CA made for it, and a second CA that did not
// sign it.
class TicketServer {
 public:
  TicketServer() {
    // libcurl takes proxies from the environment, and one set there could draw the loopback
    // requests away from this server.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    // The name carries only the process id, so two servers alive in one process would share a
    // folder.
    dir_ = fs::temp_directory_path() / ("kvlib-ticket-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The middle label has to equal the environment word that Initialize sets, or the certificate
    // would not match the host name in the URL.
    host_ = TicketEndpoint().hostLabel + ".kv." + TicketEndpoint().domain;
    const std::string d = dir_.string() + "/";
    std::ofstream(d + "ext.cnf") << "subjectAltName=DNS:" << host_ << "\nbasicConstraints=CA:FALSE\n"
                                 << "extendedKeyUsage=serverAuth\n";
    // -nodes leaves the keys without a passphrase, so neither openssl nor the server stops to ask
    // for one.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto makeCa = [&](const std::string& name) {
      std::vector<std::string> args = {"openssl", "req", "-x509"};
      args.insert(args.end(), ec.begin(), ec.end());
      args.insert(args.end(), {"-keyout", d + name + ".key", "-out", d + name + ".pem", "-days", "2", "-subj",
                               "/CN=Quillon " + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                               "keyUsage=critical,keyCertSign,cRLSign"});
      return Run(args);
    };
    std::vector<std::string> request = {"openssl", "req"};
    request.insert(request.end(), ec.begin(), ec.end());
    request.insert(request.end(), {"-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=" + host_});
    // The chain stops at the first command that fails. The request and the "ca" files must exist
    // before the last step can sign; "otherca" signs nothing and serves as the wrong trust anchor.
    ready_ = makeCa("ca") && makeCa("otherca") && Run(request) &&
             Run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                  "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "ext.cnf"});
    // Leaves server_ at -1, so the destructor kills nothing and only removes the folder.
    if (!ready_) return;
    server_ = Spawn({"python3", std::string(QLN_SOURCE_DIR) + "/kvlib/tests/ticket_server.py", dir_.string(),
                     d + "server.pem", d + "server.key"},
                    false);
    // From here on the flag means that the server has announced its port. The loop sleeps at most
    // 200 times 50 ms, about ten seconds, and does not run at all if the spawn failed.
    ready_ = false;
    for (int i = 0; i < 200 && server_ > 0 && !ready_; ++i) {
      ready_ = fs::exists(dir_ / "port");
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ready_) port_ = std::stoi(ReadFile(dir_ / "port"));
  }

  // The server is stopped and reaped before its folder goes, so it cannot write into a folder that
  // is being deleted.
  ~TicketServer() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    std::error_code error;
    fs::remove_all(dir_, error);
  }

  bool ready() const { return ready_; }

  // Host label and domain keep their defaults, so URL and certificate check use the real name
  // while the connection goes to loopback. The argument picks the authority to trust; "otherca"
  // makes the handshake fail.
  TicketEndpoint Endpoint(const std::string& ca = "ca") const {
    TicketEndpoint endpoint;
    endpoint.port = port_;
    endpoint.caFile = (dir_ / (ca + ".pem")).string();
    endpoint.connectAddress = "127.0.0.1";
    endpoint.receiveTimeoutMs = 10000;
    return endpoint;
  }

  // Replaces the previous plan. The stream closes within the statement, so the plan is on disk
  // before the next request is sent.
  void Plan(const std::string& plan) const { std::ofstream(dir_ / "plan") << plan; }

  // Requests are numbered from 1 without gaps, so counting stops at the first missing file. After
  // one more call, the newest request has the number before + 1.
  int RequestCount() const {
    int count = 0;
    while (fs::exists(dir_ / ("request-" + std::to_string(count + 1) + ".bin"))) ++count;
    return count;
  }
  std::string RequestBytes(int n) const { return ReadFile(dir_ / ("request-" + std::to_string(n) + ".bin")); }
  // Each line holds a name, a space and the value in hex. Hex keeps line breaks and other raw
  // bytes out of the line format.
  std::map<std::string, std::string> RequestFields(int n) const {
    std::map<std::string, std::string> fields;
    std::istringstream lines(ReadFile(dir_ / ("request-" + std::to_string(n) + ".fields")));
    std::string name, hex;
    while (lines >> name) {
      hex.clear();
      // An empty value may leave no space after the name; getline then reads an empty rest and the
      // field becomes "".
      if (lines.peek() == ' ') lines.get();
      std::getline(lines, hex);
      fields[name] = FromHex(hex);
    }
    return fields;
  }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  fs::path dir_;
  std::string host_;
  pid_t server_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

// The suite shares one server, so recorded requests pile up from test to test. Tests therefore
// compare with a count taken beforehand, not with fixed numbers.
class TicketExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TicketServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a server that is not there.
    ASSERT_TRUE(server_->ready()) << "the loopback TLS server (openssl, python3) did not start";
    // Sets the environment word anew for each test, since one of them clears it.
    Initialize();
  }
  const TicketServer& server() const { return *server_; }
  static inline TicketServer* server_ = nullptr;

  // Outputs start as sentinels so a failure can be seen to leave them alone.
  struct Outputs {
    uint8_t* block = reinterpret_cast<uint8_t*>(1);
    int32_t length = -7;
    char* word = reinterpret_cast<char*>(1);
    int32_t code = -7;
  };
  int32_t Call(Outputs& out, const char* login = "user", const char* password = "pw", const char* language = "en-US",
               const std::string& ca = "ca") {
    return GetTicket(server().Endpoint(ca), FixedSources(), login, password, language, &out.block, &out.length,
                     &out.word, &out.code);
  }
  static bool Untouched(const Outputs& out) {
    return out.block == reinterpret_cast<uint8_t*>(1) && out.length == -7 && out.word == reinterpret_cast<char*>(1) &&
           out.code == -7;
  }
};

// Compares the request byte for byte. Form fields and header lines stand in byte order of their
// names, which puts Content-Type before Content-length. The login and password are
// percent-encoded, while the colons of the service entity go out as they are.
TEST_F(TicketExchangeTest, SignInSendsTheExactFormAndHeadersAndReturnsTheTicketBlock) {
  server().Plan("status=200\nkvstatus=OK\nbody=300\n");
  const int before = server().RequestCount();
  const std::string login = "a b@c-_.!~*'()\xc3\xa9";
  const std::string password = "p&=+%\xc3\xbc/?";
  Outputs out;
  ASSERT_EQ(Call(out, login.c_str(), password.c_str(), "ja-JP,en;q=0.5"), 0);
  // Exactly one request may arrive, so a silent retry would fail here.
  ASSERT_EQ(server().RequestCount(), before + 1);

  const std::string form = std::string("deviceid=") + kDeviceId +
                           "&first=true&loginid=a%20b%40c-_.!~*'()%C3%A9&maxsize=65536"
                           "&password=p%26%3D%2B%25%C3%BC%2F%3F&serviceentity=urn:service-entity:orbinet"
                           "&serviceid=" +
                           kServiceId + "&type=0";
  const std::string expected =
      "POST /kv/auth HTTP/1.1\r\nHost: " + server().host() + ":" + std::to_string(server().port()) +
      "\r\nAccept-Language:ja-JP,en;q=0.5\r\n"
      "Content-Type:application/x-www-form-urlencoded\r\n"
      "Content-length:" +
      std::to_string(form.size()) + "\r\nUser-Agent:QuillonW/1.0\r\nX-Kv-Version:4.0\r\n\r\n" + form;
  EXPECT_EQ(server().RequestBytes(before + 1), expected);

  const auto fields = server().RequestFields(before + 1);
  EXPECT_EQ(fields.at("loginid"), login);
  EXPECT_EQ(fields.at("password"), password);
  EXPECT_EQ(fields.at("deviceid"), kDeviceId);

  ASSERT_EQ(out.length, 300);
  // 300 ticket bytes, a NUL, the two letters "OK" and a NUL make 304 bytes, with the status word
  // at offset 301.
  const std::string block(reinterpret_cast<char*>(out.block), 304);
  EXPECT_EQ(block, TicketBytes(300) + std::string("\0OK\0", 4));
  EXPECT_EQ(out.word, reinterpret_cast<char*>(out.block) + 301);
  // The planned status carries no code, and a missing code reads as 1.
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(FreeTicket(out.block), 0);
}

// "NG" is a successful call with its own code, but its body is dropped and the length is 0. A
// ticket of exactly 65536 bytes passes, while 70000 fails. Known HTTP errors keep their own
// result, such as 503 giving 0x80048253; 418 has no mapping and 510 lies above the accepted range,
// so both end as E_FAIL.
TEST_F(TicketExchangeTest, AnswersGiveTheirResultsAndFailuresWriteNoOutput) {
  struct Case {
    const char* plan;
    int32_t result;
    int32_t length = 0;  // the ticket bytes expected on success
    const char* word = "";
    int32_t code = 0;
  };
  const Case cases[] = {
      {"status=200\nkvstatus=NG;code=1A\nbody=20\n", 0, 0, "NG", 0x1A},
      {"status=200\nkvstatus=OK\nbody=1500\nchunk=200\n", 0, 1500, "OK", 1},  // several TLS records
      {"status=200\nkvstatus=OK\nbody=65536\n", 0, 65536, "OK", 1},
      {"status=200\nkvstatus=OK\nbody=70000\n", kEFail},
      {"status=200\nkvstatus=OK\nbody=10\npadding=20\n", 0, 10, "OK", 1},  // 20 KB of headers, read whole
      {"status=200\nkvstatus=OK\nbody=10\npadding=70\n", static_cast<int32_t>(0x8007007A)},
      {"status=200\nkvstatus=-\nbody=10\n", kEFail},
      {"status=200\nkvstatus=MAYBE;code=1\nbody=10\n", kEFail},
      {"status=503\nkvstatus=OK\n", static_cast<int32_t>(0x80048253)},
      {"status=404\nkvstatus=OK\n", static_cast<int32_t>(0x80048244)},
      {"status=418\nkvstatus=OK\n", kEFail},
      {"status=510\nkvstatus=OK\n", kEFail},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    server().Plan(c.plan);
    Outputs out;
    // Must be fatal: after an unexpected failure the pointers still hold the sentinel 1, and the
    // checks below would read through it.
    ASSERT_EQ(Call(out), c.result) << "case " << i;
    if (c.result != 0) {
      EXPECT_TRUE(Untouched(out)) << "case " << i;
      continue;
    }
    ASSERT_EQ(out.length, c.length) << "case " << i;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.block), c.length), TicketBytes(c.length)) << "case " << i;
    EXPECT_STREQ(out.word, c.word) << "case " << i;
    EXPECT_EQ(out.code, c.code) << "case " << i;
    // A successful call hands its block to the caller, so each such case has to release it.
    FreeTicket(out.block);
  }
}

TEST_F(TicketExchangeTest, ServerSignedByAnotherAuthorityIsRefused) {
  server().Plan("status=200\nkvstatus=OK\nbody=10\n");
  const int before = server().RequestCount();
  Outputs out;
  EXPECT_EQ(Call(out, "user", "pw", "en", "otherca"), static_cast<int32_t>(0x80072F0D));  // ERROR_INTERNET_INVALID_CA
  EXPECT_TRUE(Untouched(out));
  // The certificate is rejected during the TLS handshake, before the form with the password could
  // be sent.
  EXPECT_EQ(server().RequestCount(), before);
}

// The result is HResultFromWin32 of 0x2EE2, that is 12002, WinINet's time-out error. The 300 ms
// limit replaces the endpoint's usual ten seconds.
TEST_F(TicketExchangeTest, SilentServerEndsInTheReceiveTimeOut) {
  server().Plan("silent=1\n");
  TicketEndpoint endpoint = server().Endpoint();
  endpoint.receiveTimeoutMs = 300;
  std::string ticket, word;
  int32_t code = 0;
  EXPECT_EQ(RequestTicket(endpoint, "user", "pw", kServiceEntity, kDeviceId, kServiceId, "en", ticket, word, code),
            static_cast<int32_t>(0x80072EE2));
}

TEST_F(TicketExchangeTest, NothingIsSentBeforeInitializeOrWithALineBreakInTheLanguage) {
  server().Plan("status=200\nkvstatus=OK\nbody=10\n");
  const int before = server().RequestCount();
  Outputs out;
  // An empty word leaves no host to address, so the call must fail without sending. Initialize
  // below restores the word; otherwise the language cases would fail for this reason instead of
  // their own.
  SetEnvironmentWord("");
  EXPECT_EQ(Call(out), kEFail);
  Initialize();
  for (const char* language : {"en\r\nX-Evil: 1", "en\nX", "en\r"}) EXPECT_EQ(Call(out, "u", "p", language), kEFail);
  // The same outputs went through all the calls above, so this one check covers them together.
  EXPECT_TRUE(Untouched(out));
  EXPECT_EQ(server().RequestCount(), before);
  try {
    // GetTicket takes a C string, which would end at the NUL, so this case goes straight to
    // BuildHeaders. The explicit length of 4 keeps the X behind the NUL.
    BuildHeaders(10, std::string("en\0X", 4));
    ADD_FAILURE() << "a NUL in the language was accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), Error::HeaderBuild);
  }
}

// Each round leaves out one of the seven pointers. The endpoint is the default one, the real
// service, so the null check has to come before any sending.
TEST(KvTicketTest, NullTextsOrOutputsGiveEPointer) {
  uint8_t* block = nullptr;
  int32_t length = 0, code = 0;
  char* word = nullptr;
  const ConsoleIdSources sources = FixedSources();
  const TicketEndpoint endpoint;
  for (int missing = 0; missing < 7; ++missing) {
    EXPECT_EQ(
        GetTicket(endpoint, sources, missing == 0 ? nullptr : "u", missing == 1 ? nullptr : "p",
                  missing == 2 ? nullptr : "en", missing == 3 ? nullptr : &block, missing == 4 ? nullptr : &length,
                  missing == 5 ? nullptr : &word, missing == 6 ? nullptr : &code),
        kEPointer)
        << "argument " << missing;
  }
}

// A space becomes %20 and not a plus sign, and the hex digits are upper case. Encoding goes byte
// by byte: the two UTF-8 bytes of one letter give %C3%A9, and a NUL inside the text gives %00.
TEST(KvTicketTest, UrlEncodeKeepsOnlyLettersDigitsAndTheNineMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"azAZ09-_.!~*'()", "azAZ09-_.!~*'()"},
      {"a b@c", "a%20b%40c"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\x7f\xff+&=%/", 8), "%00%7F%FF%2B%26%3D%25%2F"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlEncode(in), out) << in;
}

// The code is read as hex, with leading blanks, a sign and 0x allowed: " -0x10" gives -16. Too
// large a value stops at 0x7FFFFFFF, text without digits gives 0, and no code at all gives 1.
// Unknown words such as "BAD" pass here; the request itself refuses them.
TEST(KvTicketTest, StatusHeaderGivesWordAndHexCode) {
  struct Case {
    const char* value;
    const char* word;
    int32_t code;
  };
  const Case cases[] = {
      {"NG;code=1A\r", "NG", 0x1A},
      {"OK\r", "OK", 1},
      {"", "", 1},
      {"OK;code=FFFFFFFFFF", "OK", 0x7FFFFFFF},
      {"NG;code= -0x10", "NG", -16},
      {"NG;code=zz", "NG", 0},
      {"BAD;code=2", "BAD", 2},
  };
  for (const Case& c : cases) {
    std::string word;
    int32_t code = 0;
    ParseStatusHeader(c.value, word, code);
    EXPECT_EQ(word, c.word) << c.value;
    EXPECT_EQ(code, c.code) << c.value;
  }
}

// Lines are split at the line feed alone, so the carriage return stays in the value. Names
// differing in case are separate keys, and a repeated name keeps its first value. A line without a
// separator becomes a key with an empty value, as the status line and the blank line show.
TEST(KvTicketTest, RawHeadersKeepTheFirstOccurrenceAndTheCarriageReturn) {
  TextMap fields;
  ASSERT_EQ(ParseRawHeaders("HTTP/1.1 200 OK\r\nX-Kv-Status:   OK\r\nx-kv-status: NG\r\nX-Kv-Status: NG\r\n\r\n", ":",
                            fields),
            0);
  EXPECT_EQ(fields.at("X-Kv-Status"), "OK\r");
  EXPECT_EQ(fields.at("x-kv-status"), "NG\r");
  EXPECT_EQ(fields.at("HTTP/1.1 200 OK\r"), "");
  EXPECT_EQ(fields.count("\r"), 1u);
}

TEST(KvTicketTest, StatusLinesAndTheirResults) {
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 200 OK\r\n"), 200);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 505\r\n"), 505);
  for (const char* bad :
       {"HTTP/1.1 510 Not Extended\r\n", "HTTP/1.1 99 x\r\n", "HTTP/1.1 0\r\n", "garbage", "", "HTTP/1.1 2OO OK\r\n"}) {
    EXPECT_THROW(ParseStatusLine(bad), Failure) << bad;
  }
  // The hundreds digit gives the upper hex digit and the rest the lower: 415 becomes 0x40 + 15 =
  // 0x4F. A 416 would run into 0x50, the place of 500.
  const std::pair<int, uint32_t> mapped[] = {{100, 0x80048210}, {102, 0x80048212}, {201, 0x80048221}, {206, 0x80048226},
                                             {300, 0x80048230}, {305, 0x80048235}, {400, 0x80048240}, {415, 0x8004824F},
                                             {500, 0x80048250}, {505, 0x80048255}};
  for (const auto& [status, result] : mapped) EXPECT_EQ(MapHttpStatus(status), static_cast<int32_t>(result)) << status;
  // Most of these lie just past the end of a known range. 200 is refused too, because it means
  // success and has no error result.
  for (int status : {103, 200, 207, 306, 416, 418})
    EXPECT_THROW(MapHttpStatus(status), std::invalid_argument) << status;
}

// Port 443 is left out of the URL, any other is written. The header block joins its lines with a
// bare line feed and has none at the end; an empty language still keeps its line.
TEST(KvTicketTest, UrlAndHeaderBlockReadInByteOrder) {
  TicketEndpoint endpoint;
  EXPECT_EQ(BuildAuthUrl(endpoint, "kv"), "https://" + endpoint.hostLabel + ".kv." + endpoint.domain + "/kv/auth");
  endpoint.port = 8443;
  EXPECT_EQ(BuildAuthUrl(endpoint, "kv"), "https://" + endpoint.hostLabel + ".kv." + endpoint.domain + ":8443/kv/auth");
  EXPECT_EQ(BuildHeaders(42, ""),
            "Accept-Language:\nContent-Type:application/x-www-form-urlencoded\nContent-length:42\n"
            "User-Agent:QuillonW/1.0\nX-Kv-Version:4.0");
  EXPECT_THROW(BuildHeaders(-1, "en"), Failure);
  EXPECT_THROW(BuildHeaders(1, "\xff"), Failure);  // not UTF-8
}

// The good text has one, two and four-byte forms, the last becoming a surrogate pair. The bad ones
// are a cut sequence, an overlong NUL, an encoded surrogate, a value above U+10FFFF and a lone
// continuation byte.
TEST(KvTicketTest, StrictUtfConversionsRefuseMalformedText) {
  std::u16string wide;
  EXPECT_EQ(Utf8ToUtf16("a\xc3\xa9\xf0\x9f\x98\x80", wide), 0);
  EXPECT_EQ(wide, u"a\u00e9\U0001F600");
  std::string narrow;
  EXPECT_EQ(Utf16ToUtf8(wide, narrow), 0);
  EXPECT_EQ(narrow, "a\xc3\xa9\xf0\x9f\x98\x80");
  for (const char* bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"})
    EXPECT_NE(Utf8ToUtf16(bad, wide), 0) << bad;
  // A high surrogate without its partner has no UTF-8 form, so the way back must refuse it as
  // well.
  EXPECT_NE(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)), narrow), 0);
}

}  // namespace
