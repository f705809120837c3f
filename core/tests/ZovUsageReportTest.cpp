/*
 * Checks the usage report from its formatting up to the sending, against a local HTTPS endpoint
 * that logs what it receives. The tests put values in a report map or let the application collect
 * them, send the report, then read the server's log and the stored user values to see what arrived
 * and which counters were reset. A server has to be running before the settings are made, because
 * its port is part of the report address. The plain fixture needs only the keys; the second one
 * also starts the application and its database.
 */
#include "ZovUsageReport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
// GCC 12 warns inside std::regex's own function objects when built with the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <sstream>
#include <thread>

#include "CoreTestEnv.h"
#include "ParameterFileWriter.h"
#include "Process.h"
#include "XpFileAvailableChecker.h"
#include "XpTextConv.h"
#include "XpThread.h"
#include "ZovApplication.h"
#include "ZovCommand.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a server log that does not exist yet
// gives no lines instead of an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A test CA, a server certificate for 127.0.0.1 signed by it, and the report key pair, made once
// with the openssl tool.
class ReportKeys {
 public:
  static const ReportKeys& Get() {
    // Made on the first call and shared by every test in the process, so openssl runs once.
    static ReportKeys keys;
    return keys;
  }
  fs::path folder;
  std::string publicKey;
  bool ok = false;

 private:
  ReportKeys() {
    char pattern[] = "/tmp/qln-report-keys-XXXXXX";
    folder = mkdtemp(pattern);
    const std::string f = folder.string();
    const std::string script =
        "cd '" + f +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=QlnTestCA && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf && "
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out report.key && "
        "openssl pkey -in report.key -pubout -out report.pub";
    // The parentheses let the redirection silence all the commands, not just the last one.
    ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    publicKey = ReadFile(folder / "report.pub");
  }
};

// The python report endpoint in one mode, stopped with the object.
class ReportServer {
 public:
  // The log and port files are named after the mode, so servers of different modes can share a
  // folder: "fail" and "ok" do so in one test.
  ReportServer(const std::string& mode, const fs::path& folder) : log_(folder / (mode + ".log")) {
    const fs::path portFile = folder / (mode + ".port");
    const fs::path& keys = ReportKeys::Get().folder;
    qln::SpawnProcess(
        "/usr/bin/python3",
        {std::string(QLN_SOURCE_DIR) + "/core/tests/report_server.py", mode, (keys / "server.pem").string(),
         (keys / "server.key").string(), log_.string(), portFile.string()},
        qln::SpawnOptions{}, &pid_);
    // The port is known only once the server has written its port file. After 20 s the wait ends
    // anyway, and a file still missing leaves the port empty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(portFile) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = ReadFile(portFile);
  }
  ~ReportServer() {
    // A pid of 0 would make kill signal the test's own process group, hence the check.
    if (pid_ > 0) kill(pid_, SIGKILL);
    qln::WaitForChild(pid_, std::chrono::seconds(5));
  }
  const std::string& Port() const { return port_; }
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> lines;
    // The log is read anew on each call, so a test can ask while the server is still running.
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);) {
      // Finding the prefix at position 0 means the line starts with it. The prefix is cut off:
      // "RAW /report?c=1" gives "/report?c=1".
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

 private:
  fs::path log_;
  pid_t pid_ = 0;
  std::string port_;
};

class ZovUsageReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this function only; a derived SetUp has to ask IsSkipped() itself
    // before it goes on.
    if (!ReportKeys::Get().ok) GTEST_SKIP() << "openssl could not make the test keys";
  }
  ZovUsageReportSettings Settings(const ReportServer& server) const {
    ZovUsageReportSettings settings;
    // The base carries no scheme; the report is sent over https, which is why the test CA is set
    // below.
    settings.base = "127.0.0.1:" + server.Port() + "/report";
    settings.publicKeyPem = ReportKeys::Get().publicKey;
    settings.caFile = (ReportKeys::Get().folder / "ca.pem").string();
    // The empty u"" literal joined to the macro's narrow literal makes the whole path a UTF-16
    // literal.
    settings.kvLibraryPath = XpString(u"" QLN_KVLIB);
    return settings;
  }

  CoreTestEnv env_;
};

TEST_F(ZovUsageReportTest, AReportIsSplitIntoUrlsThatTheServerReadsBack) {
  ReportServer server("ok", env_.Folder());
  const ZovUsageReportSettings settings = Settings(server);
  ZovUsageReportSlot slot;
  ZovReportMap map;
  ZovReportValue identity;
  ASSERT_EQ(XP_S_OK, ZovBuildUsageReportValue(1, slot, settings, identity));
  map[1] = identity;
  // Ids 35 and 36 lie in this range, so their own values have to be set after the loop or it would
  // overwrite them.
  for (std::int32_t id = 20; id <= 50; ++id) map[id] = std::int64_t{123456789};
  // The non-ASCII letter, the spaces and the ampersand would damage a query string if they were
  // not escaped.
  map[4] = XpStringFromUtf8StdString("Europe/Zürich & more");
  map[35] = XpString(u"model one (x)");
  map[36] = std::int64_t{1};  // a number where a text belongs is left out
  for (std::int32_t id = 1001; id <= 1028; ++id) map[id] = std::int64_t{123456789012};
  ASSERT_EQ(XP_S_OK, ZovPostUsageReport(map, settings, "00100200003"));

  const std::vector<std::string> paths = server.Lines("RAW ");
  // A single URL would leave the splitting untested.
  ASSERT_GE(paths.size(), 2u);
  // The groups are the report id, the part's number, the number of parts, the item count in
  // hexadecimal and the items themselves.
  const std::regex header("/report\\?c=1&e=2&h=00100200003,([0-9A-F]{32})&pn=(\\d+),(\\d+)&nd=([0-9A-F]{2})&(.*)");
  std::string reportId;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string url = "https://127.0.0.1:" + server.Port() + paths[i];
    // The limit holds for the whole URL, so the scheme, host and port that the log lacks are put
    // back before measuring.
    EXPECT_LE(url.size(), 1017u) << url;
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(paths[i], parts, header)) << paths[i];
    if (i == 0) reportId = parts[1];
    // All parts carry the id of the first, which ties them together; they are numbered from 1 in
    // the order they arrive.
    EXPECT_EQ(reportId, parts[1]);
    EXPECT_EQ(std::to_string(i + 1), parts[2].str());
    EXPECT_EQ(std::to_string(paths.size()), parts[3].str());
    const std::string items = parts[5];
    // Items are joined by ampersands, so there is one more item than separators: nd=0A stands for
    // ten items and nine ampersands.
    EXPECT_EQ(static_cast<long>(std::count(items.begin(), items.end(), '&') + 1), std::stol(parts[4], nullptr, 16));
  }
  std::map<std::string, std::string> items;
  // Each line is cut at its first equals sign, so a value may contain further ones.
  for (const std::string& item : server.Lines("ITEM d"))
    items[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
  EXPECT_EQ("Europe/Zürich & more", items["4"]);
  EXPECT_EQ("model one (x)", items["35"]);
  // Asked with count, because items["36"] would itself insert an empty entry.
  EXPECT_EQ(0u, items.count("36"));
  EXPECT_EQ("999990", items["20"]);      // clamped to the maximum
  // 123456789012 / 1024 is 120563270, above the limit, so 99999990 is sent. The same input ends as
  // 9990 for item 1003 and 8 for item 1001: the treatment depends on the id.
  EXPECT_EQ("99999990", items["1007"]);  // divided by 1024, then clamped
  EXPECT_EQ("9990", items["1003"]);
  EXPECT_EQ("8", items["1001"]);
  // Two hex digits a byte: 512 digits are the 256 bytes of one block under a 2048-bit RSA key.
  ASSERT_EQ(512u, items["1"].size());

  // Item 1 decrypts with the private key (OAEP, SHA-1) into the 128-byte identity block.
  std::string encrypted;
  for (std::size_t i = 0; i < items["1"].size(); i += 2) {
    encrypted.push_back(static_cast<char>(std::stoi(items["1"].substr(i, 2), nullptr, 16)));
  }
  const fs::path in = env_.Folder() + "/item1.bin";
  const fs::path out = env_.Folder() + "/item1.dec";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(in, std::ios::binary) << encrypted;
  ASSERT_EQ(0, std::system(("openssl pkeyutl -decrypt -inkey '" + (ReportKeys::Get().folder / "report.key").string() +
                            "' -pkeyopt rsa_padding_mode:oaep -in '" + in.string() + "' -out '" + out.string() + "'")
                               .c_str()));
  const std::string block = ReadFile(out);
  ASSERT_EQ(128u, block.size());
  // The block's content ends at byte 56; the remaining 72 of its 128 bytes are zero.
  EXPECT_EQ(std::string(72, '\0'), block.substr(56));
  const std::string installation = ZovGetUsageInstallationId().ToUtf8();
  std::string installationBytes;
  for (std::size_t i = 0; i < installation.size(); ++i) {
    // Dashes are stepped over alone and hex digits in pairs, the second step being the extra
    // increment below. "4f-1a" gives the bytes 4f and 1a.
    if (installation[i] == '-') continue;
    installationBytes.push_back(static_cast<char>(std::stoi(installation.substr(i, 2), nullptr, 16)));
    ++i;
  }
  EXPECT_EQ(installationBytes, block.substr(40, 16));
}

TEST_F(ZovUsageReportTest, HeaderAndVersionFollowTheirRules) {
  // Three, three and five digits from the first three numbers, padded with zeros or cut to their
  // last digits: 1234.4567.123456.0 gives 234, 567 and 23456. The fourth number is left out but
  // must be there.
  EXPECT_EQ("00100200003", ZovUsageVersionDigits(u"1.2.3.4"));
  EXPECT_EQ("", ZovUsageVersionDigits(u"1.2.3"));
  EXPECT_EQ("23456723456", ZovUsageVersionDigits(u"1234.4567.123456.0"));
  // A qa value with a space is replaced by "unavailable", while a missing one drops the field
  // altogether. The item count is two hex digits, so 10 becomes 0A.
  EXPECT_EQ("qa=unavailable&c=1&e=2&h=1,ID&pn=1,2&nd=0A",
            ZovFormatUsageReportHeader(std::string("a b"), "1", "ID", 1, 2, 10));
  EXPECT_EQ("qa=t-1&c=1&e=2&h=1,ID&pn=1,1&nd=FF", ZovFormatUsageReportHeader(std::string("t-1"), "1", "ID", 1, 1, 255));
  EXPECT_EQ("c=1&e=2&h=,ID&pn=3,4&nd=00", ZovFormatUsageReportHeader(std::nullopt, "", "ID", 3, 4, 0));
}

// With the application running: the snapshot needs the database.
class ZovUsageReportRunTest : public ZovUsageReportTest {
 protected:
  void SetUp() override {
    ZovUsageReportTest::SetUp();
    // Without this check the application would start although the test is skipped.
    if (IsSkipped()) return;
    ZovStartApplication();
    application_ = ZovGetCoreApplication();
    // The database is opened on the command thread, and the reference kept in keeper_ is dropped
    // there again before the shutdown.
    RunOnCommandThread([this] {
      XpSharedPtr<ZovDBConnectionKeeper> created;
      application_->GetBrowser().ReconstructDatabase(created);
      keeper_ = created;
      return XP_S_OK;
    });
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no application was started.
    if (application_) {
      RunOnCommandThread([this] {
        keeper_.Reset();
        return XP_S_OK;
      });
      ZovShutdownApplication();
    }
  }
  // Wraps the function in a command and waits until the executor has run it, so the function may
  // use the caller's state. Its result is not passed back.
  void RunOnCommandThread(std::function<XpResult()> body) {
    class Body : public ZovCommand {
     public:
      explicit Body(std::function<XpResult()> body) : body_(std::move(body)) {}
      std::int32_t GetType() override { return 99; }
      XpResult Execute(IZovCommandCallback&) override { return body_(); }

     private:
      std::function<XpResult()> body_;
    };
    application_->GetCommandExecutor().ExecuteAndWait(nullptr, ZovCommandPtr(new Body(std::move(body))));
  }

  ZovApplication* application_ = nullptr;
  XpSharedPtr<ZovDBConnectionKeeper> keeper_;
};

TEST_F(ZovUsageReportRunTest, ASuccessfulReportResetsTheCountersAndAFailedOneKeepsThem) {
  ZovIncrementUsageCounter(20);
  ZovIncrementUsageCounter(27);
  {
    ReportServer failing("fail", env_.Folder());
    // A refused report still returns XP_S_OK; only the stored values show that it failed. The
    // counter stays and info_9 is not written.
    EXPECT_EQ(XP_S_OK, ZovSendUsageReport(application_->UsageReportSlot(), Settings(failing)));
    EXPECT_EQ(1u, failing.Lines("RAW ").size());
    EXPECT_EQ("4 1", env_.ReadUserValue("ConsoleInfo", "info_20"));
    EXPECT_EQ("", env_.ReadUserValue("ConsoleInfo", "info_9"));
  }
  ReportServer server("ok", env_.Folder());
  EXPECT_EQ(XP_S_OK, ZovSendUsageReport(application_->UsageReportSlot(), Settings(server)));
  EXPECT_FALSE(server.Lines("RAW ").empty());
  EXPECT_EQ("", env_.ReadUserValue("ConsoleInfo", "info_20"));
  // Counter 27 keeps its value even after a successful report, unlike counter 20.
  EXPECT_EQ("4 1", env_.ReadUserValue("ConsoleInfo", "info_27"));
  EXPECT_NE("", env_.ReadUserValue("ConsoleInfo", "info_9"));
  EXPECT_FALSE(ZovIsUsageReportDue(86400));
  // The snapshot's database counts went out with it.
  std::map<std::string, std::string> items;
  for (const std::string& item : server.Lines("ITEM d"))
    items[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
  // An item that was not sent would read as an empty string here, so "0" shows that the count was
  // really in the report.
  EXPECT_EQ("0", items["11"]);
  EXPECT_EQ("0", items["18"]);
}

TEST_F(ZovUsageReportRunTest, WithoutAnEndpointNothingIsSentOrReset) {
  ZovIncrementUsageCounter(20);
  // The server runs although no address points to it, so that its empty log means something.
  ReportServer server("ok", env_.Folder());
  ZovUsageReportSettings settings = Settings(server);
  settings.base.clear();
  ZovUsageReportSlot& slot = application_->UsageReportSlot();
  EXPECT_EQ(XP_S_OK, ZovStartUsageReportIfDue(slot, settings));
  EXPECT_EQ(nullptr, slot.thread);
  EXPECT_TRUE(server.Lines("RAW ").empty());
  EXPECT_EQ("4 1", env_.ReadUserValue("ConsoleInfo", "info_20"));
}

TEST_F(ZovUsageReportRunTest, TeardownCancelsAReportStuckOnASilentServer) {
  ZovIncrementUsageCounter(20);
  ReportServer silent("silent", env_.Folder());
  ZovUsageReportSlot& slot = application_->UsageReportSlot();
  ASSERT_EQ(XP_S_OK, ZovStartUsageReportIfDue(slot, Settings(silent)));
  ASSERT_NE(nullptr, slot.thread);
  // Gives the report thread time to reach the server, so that the cancel meets a request already
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  ZovCancelUsageReport();
  XpThread::JoinAndDelete(slot.thread);
  // The slot belongs to the application and must not keep a pointer to the deleted thread.
  slot.thread = nullptr;
  // Without the cancel the client would wait its full 30 s for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ("4 1", env_.ReadUserValue("ConsoleInfo", "info_20"));
}

TEST_F(ZovUsageReportRunTest, BackupItemsAreCountedPerKindWithoutTempFoldersFilesOrWhatIsNotSaveData) {
  ZovConfiguration& configuration = application_->GetConfiguration();
  const auto folder = [](const XpPath& path) { return fs::path(path.GetString().ToUtf8()); };
  const fs::path app = folder(configuration.GetAppFolder());
  const fs::path qgame = folder(configuration.GetQgameFolder());
  const fs::path qvm = folder(configuration.GetQvmFolder());
  const fs::path hvgame = folder(configuration.GetHvgameFolder());
  const fs::path saves = folder(configuration.GetQsavedataFolder());
  ASSERT_FALSE(app.empty());
  ASSERT_FALSE(saves.empty());
  // Items are the folders directly below an account folder. Names with "temp" in them do not
  // count, whatever the case, nor do deeper folders; an account folder alone, as in hvgame, adds
  // nothing.
  const fs::path made[] = {app / "ACC1" / "GAMEA",
                           app / "ACC1" / "GAMEB" / "deep" / "deeper",
                           app / "ACC1" / "TEMP",
                           app / "ACC2" / "GAMEC",
                           qvm / "ACC1" / "temp.old",
                           qvm / "ACC1" / "VM1",
                           hvgame / "ACC1"};
  for (const fs::path& item : made) fs::create_directories(item);
  std::ofstream(app / "ACC1" / "file.bin") << "not an item";
  std::ofstream(app / "ACC1" / "GAMEA" / "file.bin") << "inside an item";
  fs::create_directories(qgame);
  const std::vector<std::pair<std::string, std::string>> parameters = {{"CATEGORY", "FM"}, {"TITLE", "Quest"}};
  WriteParameterFile(saves / "ACC1" / "GAME0001", parameters);
  WriteParameterFile(saves / "ACC1" / "_temp", parameters);
  WriteParameterFile(saves / "ACC2" / "GAME0002", parameters);
  // A save data folder counts only with a parameter file, so the PLAIN folders are left out.
  fs::create_directories(saves / "ACC2" / "PLAIN" / "Sub");
  fs::create_directories(saves / "ACC3" / "PLAIN");
  ZovReportMap map;
  ASSERT_EQ(XP_S_OK, ZovCollectUsageSnapshot(map));
  const std::map<std::int32_t, std::int64_t> expected = {{13, 3}, {14, 0}, {15, 1}, {16, 0}, {17, 2}};
  for (const auto& [id, count] : expected) {
    // Checked first, because map[id] would insert a missing entry.
    ASSERT_TRUE(map.count(id)) << id;
    EXPECT_EQ(count, std::get<std::int64_t>(map[id])) << id;
  }
}

TEST_F(ZovUsageReportRunTest, ABackupCountCutShortEndsTheSnapshotAndNoReportGoesOut) {
  ZovConfiguration& configuration = application_->GetConfiguration();
  const auto folder = [](const XpPath& path) { return fs::path(path.GetString().ToUtf8()); };
  const fs::path backups[] = {folder(configuration.GetAppFolder()), folder(configuration.GetQgameFolder()),
                              folder(configuration.GetQvmFolder()), folder(configuration.GetHvgameFolder()),
                              folder(configuration.GetQsavedataFolder())};
  // Every kind gets one item, so a count of 0 could not pass for a true result.
  for (const fs::path& backup : backups) fs::create_directories(backup / "ACC1" / "ITEM");
  ZovIncrementUsageCounter(20);
  ReportServer server("ok", env_.Folder());

  // The application home's volume cannot be reached while the report runs.
  XpFileAvailableChecker& running = XpGetFileAvailableChecker();
  XpFileAvailableChecker unreachable(
      false, [](const XpString&) { return false; }, [](const XpString&) { return false; });
  XpSetFileAvailableChecker(&unreachable);
  ZovReportMap map;
  const XpResult snapshot = ZovCollectUsageSnapshot(map);
  ZovSendUsageReport(application_->UsageReportSlot(), Settings(server));
  XpSetFileAvailableChecker(&running);
  EXPECT_EQ(XP_E_UNREACHABLE, snapshot);
  // No count at all is left in the map, so an incomplete snapshot cannot be taken for one with
  // zeros.
  for (std::int32_t id = 13; id <= 17; ++id) EXPECT_EQ(0u, map.count(id)) << id;
  EXPECT_TRUE(server.Lines("RAW ").empty());
  EXPECT_EQ("4 1", env_.ReadUserValue("ConsoleInfo", "info_20"));

  // A backup folder that is not there holds no items; the snapshot is complete without it.
  for (const fs::path& backup : backups) fs::remove_all(backup);
  map.clear();
  ASSERT_EQ(XP_S_OK, ZovCollectUsageSnapshot(map));
  for (std::int32_t id = 13; id <= 17; ++id) {
    ASSERT_TRUE(map.count(id)) << id;
    EXPECT_EQ(0, std::get<std::int64_t>(map[id])) << id;
  }
}

TEST_F(ZovUsageReportRunTest, BackupsOutOfSightWithTheApplicationHomeEndTheSnapshotAndNoReportGoesOut) {
  ZovConfiguration& configuration = application_->GetConfiguration();
  const fs::path home = configuration.GetApplicationHomePath().GetString().ToUtf8();
  const fs::path app = configuration.GetAppFolder().GetString().ToUtf8();
  ASSERT_FALSE(home.empty());
  fs::create_directories(app / "ACC1" / "ITEM");
  ZovIncrementUsageCounter(20);
  ReportServer server("ok", env_.Folder());

  // The home's volume is taken away: what was mounted there moves aside, as an unmount leaves it.
  const fs::path aside = fs::path(env_.Folder()) / "unmounted";
  // Only EXPECT checks follow until the home is moved back, so a failing one cannot end the test
  // with the home still aside.
  fs::rename(home, aside);
  ZovReportMap map;
  // A missing backup folder counts as empty only while the home itself is there; with the home
  // gone the snapshot fails.
  EXPECT_EQ(XP_E_PATH_NOT_FOUND, ZovCollectUsageSnapshot(map));
  for (std::int32_t id = 13; id <= 17; ++id) EXPECT_EQ(0u, map.count(id)) << id;
  ZovSendUsageReport(application_->UsageReportSlot(), Settings(server));
  EXPECT_TRUE(server.Lines("RAW ").empty());
  EXPECT_EQ("4 1", env_.ReadUserValue("ConsoleInfo", "info_20"));

  // Back in place, the items are counted and the report goes out.
  fs::rename(aside, home);
  map.clear();
  ASSERT_EQ(XP_S_OK, ZovCollectUsageSnapshot(map));
  EXPECT_EQ(1, std::get<std::int64_t>(map[13]));
  EXPECT_EQ(XP_S_OK, ZovSendUsageReport(application_->UsageReportSlot(), Settings(server)));
  EXPECT_FALSE(server.Lines("RAW ").empty());
}

}  // namespace
