#pragma once

#include <string>

// Where the kernel lists the handlers of foreign program formats (binfmt_misc).
constexpr const char* kBinfmtFolder = "/proc/sys/fs/binfmt_misc";
// Names another binfmt_misc folder for this process (tests of the program use it).
constexpr const char* kBinfmtFolderVariable = "QLN_BINFMT_MISC_DIR";

// Whether the installer can be started on this system, judged before anything is downloaded.
// DownloaderVerifyInstaller accepts Authenticode-signed PE programs only, whatever the URL calls
// them, so this asks one thing: would the kernel start a PE program (a file that begins with "MZ")
// saved under the file name? It does so only through an enabled binfmt_misc handler (as Wine
// registers one) that takes such a file by its first bytes or by the name's extension, and whose
// interpreter is there to run.
bool DownloaderCanRunInstaller(const std::u16string& fileName, const std::string& binfmtFolder);
// The folder the install job asks: the one a test set, else $QLN_BINFMT_MISC_DIR when it names a
// folder, else kBinfmtFolder.
std::string DownloaderBinfmtFolder();
// An empty folder restores the default.
void DownloaderSetBinfmtFolderForTesting(std::string folder);
bool DownloaderCheckInstallerRuns(const std::u16string& fileName);

// NetworkManager's answer when it runs on the system bus: 1 when it reports full connectivity
// (or, not knowing that, a globally connected state), 0 when it reports less; -1 when it does not
// run or cannot be asked.
int DownloaderAskNetworkManager();
