#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "DownloaderPlatform.h"
#include "DownloaderUtil.h"
#include "XpdReader.h"

class XpRegistry;

constexpr const char16_t* kDownloaderMutexName = u"Global\\QuillonDownloader2Mutex";

struct DownloaderOptions {
  std::string qlnProtocol;
  std::string tarqProtocol;
  bool force = false;
  bool quiet = false;
};

// Kinds of the drive the program runs from; only a fixed drive runs in place.
enum class DownloaderDriveKind { Fixed, Removable, Remote, Other };

// What the main flow needs of its surroundings; tests put recording stand-ins in.
struct DownloaderHost {
  IDownloaderInstanceLock* instanceLock = nullptr;
  IDownloaderLauncher* launcher = nullptr;
  // Brings the user interface up before anything is shown (the toolkit, the boxes' UI).
  std::function<bool()> startUi;
  std::function<std::u16string()> modulePath;
  std::function<DownloaderDriveKind(const std::u16string&)> driveKind;
  // Shows the progress dialog modally.
  std::function<void(UpdateInfo&)> showProgressDialog;
};

// The entry: runs DownloaderRun unless another instance holds the lock; always 0.
int DownloaderWinMain(const std::u16string& commandLine, DownloaderHost& host);
void DownloaderRun(const std::u16string& commandLine, DownloaderHost& host, QLNMutex& mutex);
void DownloaderParseOptions(const std::u16string& commandLine, DownloaderOptions& options);
// True when a relocated copy was started and this instance must end.
bool DownloaderRelocateToTemp(const std::u16string& commandLine, DownloaderHost& host, QLNMutex& mutex);
bool DownloaderReadRegistryString(const XpRegistry& key, const std::u16string& name, std::u16string& text);
std::uint16_t DownloaderGetUiLanguage(const std::u16string& langIdText);
// The drive kind of the volume holding a path, from the mount table.
DownloaderDriveKind DownloaderGetDriveKind(const std::u16string& path);
