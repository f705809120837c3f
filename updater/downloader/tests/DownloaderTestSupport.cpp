/*
 * Builds the private world the downloader tests run in: temporary folders, environment variables,
 * test certificates, signed installers and loopback HTTP and HTTPS servers. The first call of
 * DownloaderTestWorld::Get() makes it all, and a global test environment stops the servers and
 * deletes the folders after the last test. The certificates live outside that root, so several
 * test programs can share them. The rest are fakes that record message boxes and program starts,
 * and small helpers for files, commands and text.
 */
#include "DownloaderTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DownloaderStrings.h"
#include "ScriptServer.h"
#include "XpTextConv.h"

namespace {

namespace fs = std::filesystem;

const std::string kServerScript = std::string(QLN_SOURCE_DIR) + "/updater/downloader/tests/downloader_test_server.py";

// A PE32 image with headers and one section holding a single "ret".
std::string TinyPe() {
  // 0x400 bytes: 0x200 for the headers and 0x200 for the section's data. The headers follow each
  // other at 64 (signature), 68 (coff), 88 (opt) and 312 (section), well below 0x200.
  std::string pe(0x400, '\0');
  // Copies the value in the host's byte order, which has to be little-endian as the PE format is.
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&pe[at], &v, 2); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&pe[at], &v, 4); };
  pe[0] = 'M';
  pe[1] = 'Z';
  // Points to the PE signature, which is placed at offset 64 below.
  put32(0x3C, 64);
  std::memcpy(&pe[64], "PE\0\0", 4);
  const std::size_t coff = 68;
  put16(coff, 0x14C);
  put16(coff + 2, 1);
  put16(coff + 16, 224);
  put16(coff + 18, 0x0102);
  const std::size_t opt = coff + 20;
  put16(opt, 0x10B);
  pe[opt + 2] = 14;
  put32(opt + 4, 0x200);
  put32(opt + 16, 0x1000);
  put32(opt + 20, 0x1000);
  put32(opt + 24, 0x1000);
  put32(opt + 28, 0x400000);
  put32(opt + 32, 0x1000);
  put32(opt + 36, 0x200);
  put16(opt + 40, 6);
  put16(opt + 48, 6);
  put32(opt + 56, 0x2000);
  put32(opt + 60, 0x200);
  put16(opt + 68, 2);
  put32(opt + 72, 0x100000);
  put32(opt + 76, 0x1000);
  put32(opt + 80, 0x100000);
  put32(opt + 84, 0x1000);
  put32(opt + 92, 16);
  const std::size_t section = opt + 224;
  std::memcpy(&pe[section], ".text", 5);
  put32(section + 8, 0x1000);
  put32(section + 12, 0x1000);
  put32(section + 16, 0x200);
  put32(section + 20, 0x200);
  put32(section + 36, 0x60000020);
  pe[0x200] = static_cast<char>(0xC3);
  return pe;
}

// Makes the parent folders as needed and replaces the old content, so a test can serve the same
// path again.
void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Owned and torn down by GoogleTest once all tests have run.
class WorldEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    // Without a world there is nothing to clean up, and calling Get() here would build one just to
    // delete it.
    if (!made) return;
    http.Stop();
    https.Stop();
    std::error_code ignored;
    const std::string root = DownloaderTestWorld::Get().root;
    if (!root.empty()) {
      // Folders the tests handed to another owner come back first, so that all can go.
      RunCommand("chown -R " + std::to_string(getuid()) + " '" + root + "'");
      fs::remove_all(root, ignored);
    }
  }
  ScriptServer http, https;
  bool made = false;
};

// Registered during static initialisation, so it is in place before the tests start.
WorldEnvironment* g_environment =
    static_cast<WorldEnvironment*>(::testing::AddGlobalTestEnvironment(new WorldEnvironment));

// Keys, certificates and signed files, made by one script whose independent steps run side by
// side; kept in the build folder for a day so that every test program of a run shares them.
bool MakePki(const std::string& d) {
  const std::string expected = QLN_UPDATE_SIGNER_NAME;
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  WriteFile(d + "/code.cnf",
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
  WriteFile(d + "/server.cnf", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n");
  WriteFile(d + "/unsigned.exe", TinyPe());
  auto ca = [&](const std::string& name, const std::string& cn) {
    return "openssl req -x509" + ec + " -keyout " + name + ".key -out " + name + ".pem -days 2 -subj '/CN=" + cn +
           "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  };
  // Makes a key and request, then has the issuer sign it. The serial is a hash of the name below
  // 1000000; its decimal digits are read as hex, which still gives a valid number.
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& issuer, const std::string& ext) {
    return "(openssl req" + ec + " -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + cn +
           "' && openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
           ".key -set_serial 0x" + std::to_string(std::hash<std::string>()(name) % 1000000) + " -out " + name +
           ".pem -days 2 -extfile " + ext + ")";
  };
  auto sign = [&](const std::string& signer, const std::string& out) {
    return "osslsigncode sign -certs " + signer + ".pem -key " + signer + ".key -h sha256 -in unsigned.exe -out " + out;
  };
  // Three waves, each ended by a wait: the CAs, the certificates they sign, then the signed
  // programs. A later wave reads files of the one before, so the waits can't be dropped.
  const std::string script =
      "cd '" + d + "' || exit 1; (" + ca("ca", "Quillon Test CA") + ") & (" + ca("other-ca", "Another Test CA") +
      ") & wait; " + leaf("signer", expected, "ca", "code.cnf") + " & " +
      leaf("signer-long", expected + " Europe", "ca", "code.cnf") + " & " +
      leaf("signer-short", expected.substr(0, expected.size() - 1), "ca", "code.cnf") + " & " +
      leaf("signer-other", expected, "other-ca", "code.cnf") + " & " + leaf("server", "127.0.0.1", "ca", "server.cnf") +
      " & wait; (" + sign("signer", "good.exe") + ") & (" + sign("signer-long", "long.exe") + ") & (" +
      sign("signer-short", "short.exe") + ") & (" + sign("signer-other", "other.exe") + ") & wait";
  // The script stands inside double quotes, so it must not contain any itself, nor a '$' or a
  // backquote. A plain wait returns 0 even if a background job failed, which is why the expected
  // files are looked for next.
  if (RunCommand("sh -c \"" + script + "\"") != 0) return false;
  for (const char* file : {"ca.pem", "other-ca.pem", "server.pem", "good.exe", "long.exe", "short.exe", "other.exe"})
    if (!PathExists(d + "/" + file)) return false;
  // Changes the first byte of the section's data after signing, so the signature is still there
  // but the hash no longer fits.
  std::string bytes = ReadWholeFile(d + "/good.exe");
  bytes[0x200] = static_cast<char>(0xC2);  // the code, inside the hashed image
  WriteFile(d + "/tampered.exe", bytes);
  // Written last, so its presence means the whole set was made; SharedPki also takes the age of
  // the set from it.
  WriteFile(d + "/complete", "");
  return true;
}

// Several test programs may get here at once. The file lock lets one of them make the set while
// the others wait and then find it ready.
bool SharedPki(const std::string& d) {
  fs::create_directories(d);
  const int lock = open((d + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return false;
  bool ready = false;
  struct stat info {};
  // Certificates live two days; a set older than one is made anew.
  if (stat((d + "/complete").c_str(), &info) == 0 && time(nullptr) - info.st_mtime < 86400) ready = true;
  if (!ready) {
    std::error_code ignored;
    // The lock file stays: if it were deleted, another program could create and lock a new one
    // while this one still works.
    for (const auto& entry : fs::directory_iterator(d))
      if (entry.path().filename() != ".lock") fs::remove_all(entry.path(), ignored);
    ready = MakePki(d);
  }
  // Closing the descriptor releases the lock.
  close(lock);
  return ready;
}

// Changes the environment of the whole process, so the code under test and the programs it starts
// see the same folders and trust store.
DownloaderTestWorld MakeWorld() {
  DownloaderTestWorld w;
  std::string pattern = (fs::temp_directory_path() / "qln-downloader-XXXXXX").string();
  // On failure the root stays empty and the environment is not marked as made, so TearDown does
  // nothing.
  if (!mkdtemp(pattern.data())) return w;
  w.root = pattern;
  w.served = w.root + "/www";
  w.temp = w.root + "/tmp";
  // Next to the binaries and not below the root, so it outlives this run.
  w.pki = std::string(QLN_BIN_DIR) + "/../downloader-test-pki";
  w.caFile = w.pki + "/ca.pem";
  for (const char* folder : {"/www", "/tmp", "/home", "/config", "/data", "/etc", "/no-certificates"})
    fs::create_directories(w.root + folder);
  setenv("HOME", (w.root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (w.root + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (w.root + "/data").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (w.root + "/etc").c_str(), 1);
  setenv("TMPDIR", w.temp.c_str(), 1);
  setenv("SSL_CERT_FILE", w.caFile.c_str(), 1);
  // An empty folder, so the system's certificates do not count and the test CA is the one trusted.
  setenv("SSL_CERT_DIR", (w.root + "/no-certificates").c_str(), 1);
  // Loopback requests must not go to a proxy; programs differ in which spelling they read.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  unsetenv("LANG");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  // No system bus: the keep-awake lock is simply not had.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + w.root + "/no-bus").c_str(), 1);

  w.unsignedPe = w.pki + "/unsigned.exe";
  w.good = w.pki + "/good.exe";
  w.longName = w.pki + "/long.exe";
  w.shortName = w.pki + "/short.exe";
  w.otherCa = w.pki + "/other.exe";
  w.tampered = w.pki + "/tampered.exe";
  // Set before the servers are launched, so that TearDown stops them.
  g_environment->made = true;
  // Launched before the certificates are made, so it can start up in the meantime. The HTTPS
  // server has to wait for its certificate and key.
  g_environment->http.Launch(kServerScript, {w.served});
  const bool pki = SharedPki(w.pki);
  if (pki) g_environment->https.Launch(kServerScript, {w.served, w.pki + "/server.pem", w.pki + "/server.key"});
  w.httpPort = g_environment->http.ReadPort();
  // Port 0 stands for no HTTPS server; pkiMade is then false and the signature tests skip
  // themselves.
  w.httpsPort = pki ? g_environment->https.ReadPort() : 0;
  w.pkiMade = pki && w.httpsPort > 0;
  return w;
}

}  // namespace

// The static local is built on the first call and shared by all later ones in the process.
DownloaderTestWorld& DownloaderTestWorld::Get() {
  static DownloaderTestWorld world = MakeWorld();
  return world;
}

std::string DownloaderTestWorld::Url(const std::string& path, bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(https ? httpsPort : httpPort) + path;
}

std::u16string DownloaderTestWorld::WideUrl(const std::string& path, bool https) const {
  return Wide(Url(path, https));
}

void DownloaderTestWorld::Serve(const std::string& relative, const std::string& bytes) const {
  WriteFile(served + "/" + relative, bytes);
}

void DownloaderTestWorld::ServeFile(const std::string& relative, const std::string& source) const {
  Serve(relative, ReadWholeFile(source));
}

// Writes the settings file in which the downloader looks up its manifest folder. The base ends in
// '/': "/files/flow/update/" leads to the served flow/update/QLNVersion.xpd.
void DownloaderTestWorld::SetManifestBase(const std::string& base) const {
  WriteFile(root + "/data/Vorn/Quillon/{9C050A39-A96B-4f3f-B880-41DD07C43F6B}.qlns", "Update=" + base + "\r\n");
}

// A missing file is no error, so a test may call this without having set a base.
void DownloaderTestWorld::RemoveSettings() const {
  std::error_code ignored;
  fs::remove(root + "/data/Vorn/Quillon/{9C050A39-A96B-4f3f-B880-41DD07C43F6B}.qlns", ignored);
}

// Imitates the kernel's binfmt_misc folder with its status and register entries; tests add
// handlers with Write.
BinfmtFolder::BinfmtFolder() {
  std::string pattern = (fs::temp_directory_path() / "qln-binfmt-XXXXXX").string();
  if (mkdtemp(pattern.data())) m_path = pattern;
  Write("status", "enabled\n");
  Write("register", "");
}

BinfmtFolder::~BinfmtFolder() {
  std::error_code ignored;
  if (!m_path.empty()) fs::remove_all(m_path, ignored);
}

void BinfmtFolder::Write(const std::string& name, const std::string& text) const {
  std::ofstream(m_path + "/" + name) << text;
}

// Gives an empty string for a missing file as well as for an empty one.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Returns the exit code, or -1 if the shell was ended by a signal. The redirection binds to the
// last command of the text, so a longer script needs its own sh -c, as in MakePki.
int RunCommand(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::u16string Wide(const std::string& text) { return XpStringFromUtf8StdString(text).ToStd(); }
std::string Narrow(const std::u16string& text) { return XpUtf16ToUtf8(text.c_str()); }

// Scripted answers are used up in order. After that the button bits of the style choose a
// declining default, No or Cancel, so an unexpected retry prompt is not retried; other boxes get
// OK.
int RecordingUi::ShowMessageBox(const DownloaderMessageBoxRequest& request) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_boxes.push_back({request.text, request.style, request.owner});
  if (!m_answers.empty()) {
    const int answer = m_answers.front();
    m_answers.pop_front();
    return answer;
  }
  switch (request.style & 0xF) {
    case MB_YESNO: return IDNO;
    case MB_RETRYCANCEL: return IDCANCEL;
    default: return IDOK;
  }
}

// Replaces answers that are still left over instead of adding to them.
void RecordingUi::Answer(std::vector<int> answers) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_answers.assign(answers.begin(), answers.end());
}

std::vector<RecordingUi::Box> RecordingUi::Boxes() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_boxes;
}

// Turns the recorded texts back into string ids by loading each id in the range and comparing. The
// first match wins, and a text that matches none gives 0. It works on the copy from Boxes(), so
// the lock is not held meanwhile.
std::vector<int> RecordingUi::TextIds() {
  std::vector<int> ids;
  for (const Box& box : Boxes()) {
    int found = 0;
    for (int id = IDS_CANCEL_QUESTION; id <= IDS_INSTALLER_FOREIGN && !found; ++id) {
      if (DownloaderLoadString(id) == box.text) found = id;
    }
    ids.push_back(found);
  }
  return ids;
}

ScopedUi::ScopedUi() { DownloaderSetUi(&ui); }
ScopedUi::~ScopedUi() { DownloaderSetUi(nullptr); }

// Records the path even when the start is to fail, so a test can count refused attempts.
bool RecordingLauncher::Launch(const std::u16string& path, const std::vector<std::u16string>& /*arguments*/) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_starts.push_back(path);
  }
  // Called after the lock is released, so the callback may itself call Starts().
  if (onLaunch) onLaunch();
  return m_succeed;
}

std::vector<std::u16string> RecordingLauncher::Starts() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_starts;
}

// Refused attempts are counted too, and they leave held as it was.
bool FakeInstanceLock::Acquire() {
  ++acquisitions;
  if (takenElsewhere) return false;
  held = true;
  return true;
}
