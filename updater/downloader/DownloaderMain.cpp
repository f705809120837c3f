/*
 * Runs the updater from its command line to the progress dialog, under a lock that admits one
 * instance at a time. DownloaderWinMain takes the lock and DownloaderRun does the work: it starts
 * the UI, reads the language and version from the registry, parses the options, and then either
 * checks for an update and asks the user or, with an empty command line, goes towards the dialog
 * directly. In that second case a program on a drive that is not fixed first tries to copy itself
 * to the temp folder and hand over. The language must be set before any message box, since the
 * texts depend on it.
 */
#include "DownloaderMain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>

#include "DownloaderStrings.h"
#include "DownloaderUi.h"
#include "MainProcess.h"
#include "NetworkUtil.h"
#include "XpRegistry.h"
#include "XpTextConv.h"
#include "XpUiLanguage.h"
#include "XpVolume.h"

namespace {

constexpr const char16_t* kProductKey = u"SOFTWARE\\Vorn\\Quillon";

std::string Utf8(const std::u16string& text) { return XpUtf16ToUtf8(text.c_str()); }

// O_EXCL and O_NOFOLLOW make the open fail if anything, even a symbolic link, already stands at
// the target. Mode 0700 lets the owner execute the copy. On a read, write or close error the
// partial target is deleted, so a true result means a complete file.
bool CopyProgram(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // write may take fewer bytes than asked. If 65536 were read and 40000 written, the next pass
    // writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(target.c_str());
  return ok;
}

}  // namespace

int DownloaderWinMain(const std::u16string& commandLine, DownloaderHost& host) {
  QLNMutex mutex(host.instanceLock);
  // Another instance, in any session, keeps this one from doing anything.
  if (mutex.Create()) DownloaderRun(commandLine, host, mutex);
  // Relocation may have closed the mutex already, so this can be a second Close.
  mutex.Close();
  return 0;
}

void DownloaderParseOptions(const std::u16string& commandLine, DownloaderOptions& options) {
  CImitateString text(commandLine);
  text.Trim();
  int position = 0;
  CImitateString token;
  while (position >= 0 && text.NextToken(position, token)) {
    if (token.empty()) break;
    // Splitting at the first equals sign keeps later ones in the value: "a=b=c" gives key "a" and
    // value "b=c". Tokens with an unknown key are ignored.
    const std::size_t equals = token.find(u'=');
    if (equals == std::u16string::npos) {
      // A switch before other tokens carries the blank that separates them.
      token.Trim();
      if (token.CompareNoCase(u"ForceUpdate") == 0) options.force = true;
      continue;
    }
    CImitateString key(token.substr(0, equals));
    CImitateString value(token.substr(equals + 1));
    key.Trim();
    value.Trim();
    if (key.CompareNoCase(u"ProtocolVersionOfQLN") == 0) options.qlnProtocol = DownloaderWideToAnsi(value);
    else if (key.CompareNoCase(u"ProtocolVersionOfTARQ") == 0) options.tarqProtocol = DownloaderWideToAnsi(value);
  }
}

bool DownloaderReadRegistryString(const XpRegistry& key, const std::u16string& name, std::u16string& text) {
  const XpString valueName{std::u16string_view(name)};
  if (!key.IsOpen() || !key.HasValue(valueName)) return false;
  const XpString value = key.ReadString(valueName, XpString());
  if (value.IsEmpty()) return false;
  const std::u16string whole = value.ToStd();
  // Text after the first NUL is dropped. Without a NUL, find gives npos and substr keeps the whole
  // string.
  text = whole.substr(0, whole.find(u'\0'));
  return true;
}

std::uint16_t DownloaderGetUiLanguage(const std::u16string& langIdText) {
  if (langIdText.empty()) return XpUserDefaultUiLanguage();
  std::uint32_t value = 0;
  // Reading stops at the first character that is not a digit: "1036x" gives 1036, and "x" gives 0
  // rather than the user's default, which only empty text selects.
  for (char16_t c : langIdText) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + static_cast<std::uint32_t>(c - u'0');
  }
  return static_cast<std::uint16_t>(value);
}

DownloaderDriveKind DownloaderGetDriveKind(const std::u16string& path) {
  XpVolume volume{XpString(std::u16string_view(path))};
  if (volume.IsRemote()) return DownloaderDriveKind::Remote;
  // Tested before removable media, so a CD drive is reported as Other even if its medium also
  // counts as removable.
  if (volume.IsCdRom()) return DownloaderDriveKind::Other;
  if (volume.IsRemovableMedia()) return DownloaderDriveKind::Removable;
  return DownloaderDriveKind::Fixed;
}

bool DownloaderRelocateToTemp(const std::u16string& commandLine, DownloaderHost& host, QLNMutex& mutex) {
  const std::u16string modulePath = host.modulePath ? host.modulePath() : std::u16string();
  if (modulePath.empty()) return false;
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the file name.
  const std::u16string fileName = modulePath.substr(modulePath.rfind(u'/') + 1);
  const DownloaderDriveKind kind = host.driveKind ? host.driveKind(modulePath) : DownloaderDriveKind::Fixed;
  if (kind == DownloaderDriveKind::Fixed) return false;

  const std::u16string temp = DownloaderGetTempPath();
  if (temp.empty()) return false;
  const std::u16string folder = temp + kDownloaderTempFolderName;
  const std::u16string target = folder + u"/" + fileName;
  if (modulePath == target) return false;  // this is the relocated copy

  // Only a fresh folder of our own may hold the copy we start.
  if (!DownloaderMakePrivateFolder(folder)) return false;
  if (!CopyProgram(Utf8(modulePath), Utf8(target))) return false;

  mutex.Close();  // the copy takes the lock anew
  std::vector<std::u16string> arguments;
  if (!commandLine.empty()) arguments.push_back(commandLine);
  // If the lock can be taken again, the result is false and the caller goes on in this process. If
  // not, true makes the caller end.
  if (host.launcher && host.launcher->Launch(target, arguments)) return true;
  // The copy did not start: run here, unless another instance took the lock meanwhile.
  return !mutex.Create();
}

void DownloaderRun(const std::u16string& commandLine, DownloaderHost& host, QLNMutex& mutex) {
  if (host.startUi && !host.startUi()) return;

  std::u16string langId, version;
  {
    XpRegistry key;
    if (key.Open(XpString(kProductKey), XpRegistry::kRootLocalMachine, XpRegistry::kAccessRead) == XP_S_OK) {
      DownloaderReadRegistryString(key, u"LangID", langId);
      DownloaderReadRegistryString(key, u"Version", version);
    }
  }
  DownloaderSetUiLanguage(DownloaderGetUiLanguage(langId));

  DownloaderOptions options;
  DownloaderParseOptions(commandLine, options);
  const bool webInstaller = commandLine.empty();
  if (webInstaller && DownloaderRelocateToTemp(commandLine, host, mutex)) return;

  DownloaderCreateCancelEvent();
  // The destructor closes the cancel event on each of the return paths below.
  struct CancelEventCloser {
    ~CancelEventCloser() { DownloaderCloseCancelEvent(); }
  } closer;

  // Without the force switch, a comparison result of 0 ends the run, and 1 makes the update
  // mandatory.
  if (!options.force) {
    const int order = DownloaderCompareProtocolVersions(options.qlnProtocol, options.tarqProtocol);
    if (order == 0) return;
    if (order == 1) options.force = true;
  }
  // Quiet affects only a failed check, which then ends without a prompt. A found update still asks
  // its question.
  options.quiet = !webInstaller && DownloaderCompareProtocolVersions(options.qlnProtocol, options.tarqProtocol) != 1;

  UpdateInfo info(version, options.qlnProtocol, options.tarqProtocol, options.force);
  if (!webInstaller) {
    // Repeats only while the check fails and the user chooses to retry. A successful check leaves
    // the loop or ends the run.
    for (;;) {
      const HRESULT checked = DownloaderCheckUpdate(info);
      if (checked >= 0) {
        if (!options.force && info.IsInstallerUrlEmpty()) return;
        const int question = options.force ? IDS_MANDATORY_UPDATE : IDS_OPTIONAL_UPDATE;
        if (DownloaderMessageBoxById(nullptr, question, kStyleQuestion) != IDYES) return;
        break;
      }
      if (options.quiet) return;
      if (DownloaderPromptError(checked, nullptr) != 1) return;
    }
  }
  if (host.showProgressDialog) host.showProgressDialog(info);
}
