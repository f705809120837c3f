#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DownloaderPlatform.h"
#include "DownloaderUi.h"

// The updater tests' world, made once per test program: a private HOME, temporary folder and
// registry, a test CA (named by SSL_CERT_FILE) with code signers, signed tiny PE files, and a
// loopback HTTP and HTTPS server over a folder of served files.
struct DownloaderTestWorld {
  std::string root;
  std::string served;  // served under /files/
  std::string temp;    // $TMPDIR
  std::string pki;
  std::string caFile;
  bool pkiMade = false;
  int httpPort = 0;
  int httpsPort = 0;

  // Installers: good (signer of exactly the expected name), long and short names, signed under
  // another CA, one byte changed after signing, unsigned.
  std::string good, longName, shortName, otherCa, tampered, unsignedPe;

  static DownloaderTestWorld& Get();
  std::string Url(const std::string& path, bool https = false) const;
  std::u16string WideUrl(const std::string& path, bool https = false) const;
  // Writes a file under the served folder (made as needed).
  void Serve(const std::string& relative, const std::string& bytes) const;
  void ServeFile(const std::string& relative, const std::string& source) const;
  // The settings file naming the manifest base.
  void SetManifestBase(const std::string& base) const;
  void RemoveSettings() const;
};

// A binfmt_misc folder of the test's own, its handlers switched on as a whole; gone with the object.
class BinfmtFolder {
 public:
  // A handler as Wine registers one: PE programs by their "MZ", with an interpreter that is there.
  static constexpr const char* kPeHandler = "enabled\ninterpreter /bin/sh\nflags: \noffset 0\nmagic 4d5a\n";

  BinfmtFolder();
  ~BinfmtFolder();
  BinfmtFolder(const BinfmtFolder&) = delete;
  BinfmtFolder& operator=(const BinfmtFolder&) = delete;
  void Write(const std::string& name, const std::string& text) const;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

std::string ReadWholeFile(const std::string& path);
bool PathExists(const std::string& path);
// Exit status of a shell command (output dropped).
int RunCommand(const std::string& command);
std::u16string Wide(const std::string& text);
std::string Narrow(const std::u16string& text);

// Message boxes recorded with their texts and styles, answered from a script (else as closed).
class RecordingUi : public IDownloaderUi {
 public:
  struct Box {
    std::u16string text;
    unsigned style;
    DownloaderWindow owner;
  };
  int ShowMessageBox(const DownloaderMessageBoxRequest& request) override;
  void Answer(std::vector<int> answers);
  std::vector<Box> Boxes();
  // The string ids of the boxes shown, in order (0 for a text of no id).
  std::vector<int> TextIds();

 private:
  std::mutex m_lock;
  std::deque<int> m_answers;
  std::vector<Box> m_boxes;
};

// Installs a recording UI for one test and removes it again.
class ScopedUi {
 public:
  ScopedUi();
  ~ScopedUi();
  RecordingUi ui;
};

// Records every start and answers with a set result.
class RecordingLauncher : public IDownloaderLauncher {
 public:
  explicit RecordingLauncher(bool succeed = true) : m_succeed(succeed) {}
  bool Launch(const std::u16string& path, const std::vector<std::u16string>& arguments) override;
  std::vector<std::u16string> Starts();
  std::function<void()> onLaunch;

 private:
  bool m_succeed;
  std::mutex m_lock;
  std::vector<std::u16string> m_starts;
};

// A lock that is free or taken by someone else, counting its use.
class FakeInstanceLock : public IDownloaderInstanceLock {
 public:
  bool Acquire() override;
  void Release() override { held = false; }
  bool takenElsewhere = false;
  bool held = false;
  int acquisitions = 0;
};
