#pragma once

#include <functional>
#include <string>

// Where the kernel lists the handlers of foreign program formats (binfmt_misc).
constexpr const char* kBinfmtFolder = "/proc/sys/fs/binfmt_misc";

// Whether the installer a URL names can be started on this system, judged before anything is
// downloaded: a Windows program (".exe") or package (".msi") only where the kernel has an
// enabled handler for its format (as Wine registers one); any other name is taken as runnable.
bool DownloaderCanRunInstaller(const std::u16string& url, const std::string& binfmtFolder = kBinfmtFolder);
// The check the install job uses (tests put their own); none restores DownloaderCanRunInstaller.
void DownloaderSetInstallerCheckForTesting(std::function<bool(const std::u16string&)> check);
bool DownloaderCheckInstallerRuns(const std::u16string& url);

// NetworkManager's answer when it runs on the system bus: 1 when it reports full connectivity
// (or, not knowing that, a globally connected state), 0 when it reports less; -1 when it does not
// run or cannot be asked.
int DownloaderAskNetworkManager();
