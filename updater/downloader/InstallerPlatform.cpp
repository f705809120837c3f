#include "InstallerPlatform.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "XpTextConv.h"

namespace {

// The format a file name stands for: its extension and the leading bytes a handler matches.
struct ForeignFormat {
  const char* extension;
  const char* magic;
};
constexpr ForeignFormat kForeignFormats[] = {{"exe", "4d5a"}, {"msi", "d0cf11e0a1b11ae1"}};

// NetworkManager's Connectivity and State values.
constexpr std::uint32_t kConnectivityUnknown = 0;
constexpr std::uint32_t kConnectivityFull = 4;
constexpr std::uint32_t kStateConnectedGlobal = 70;
// NetworkManager answers at once; a hung bus must not hold the error prompt.
constexpr std::uint64_t kBusTimeoutUs = 2000000;

std::mutex g_checkLock;
std::function<bool(const std::u16string&)> g_check;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The extension of the URL's last path segment (query and fragment left out), in lower case.
std::string ExtensionOf(const std::u16string& url) {
  std::string text = XpUtf16ToUtf8(url.c_str());
  text = text.substr(0, text.find_first_of("?#"));
  const std::size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : Lower(name.substr(dot + 1));
}

// Whether an enabled handler of binfmt_misc takes the format, by extension or by its magic bytes
// at offset 0.
bool HasHandler(const std::string& folder, const ForeignFormat& format) {
  std::error_code error;
  {
    std::ifstream status(folder + "/status");
    std::string state;
    if (!(status >> state) || state != "enabled") return false;
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name == "status" || name == "register") continue;
    std::ifstream in(entry.path());
    std::string line;
    bool enabled = false;
    std::string offset = "0";
    std::string magic;
    std::string extension;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      std::string value;
      words >> key >> value;
      if (key == "enabled") enabled = true;
      else if (key == "offset") offset = value;
      else if (key == "magic") magic = Lower(value);
      else if (key == "extension") extension = Lower(value);
    }
    if (!enabled) continue;
    if (extension == std::string(".") + format.extension) return true;
    if (offset == "0" && !magic.empty() && std::string(format.magic).rfind(magic, 0) == 0) return true;
  }
  return false;
}

}  // namespace

bool DownloaderCanRunInstaller(const std::u16string& url, const std::string& binfmtFolder) {
  const std::string extension = ExtensionOf(url);
  for (const ForeignFormat& format : kForeignFormats)
    if (extension == format.extension) return HasHandler(binfmtFolder, format);
  return true;
}

void DownloaderSetInstallerCheckForTesting(std::function<bool(const std::u16string&)> check) {
  std::lock_guard<std::mutex> hold(g_checkLock);
  g_check = std::move(check);
}

bool DownloaderCheckInstallerRuns(const std::u16string& url) {
  std::function<bool(const std::u16string&)> check;
  {
    std::lock_guard<std::mutex> hold(g_checkLock);
    check = g_check;
  }
  return check ? check(url) : DownloaderCanRunInstaller(url);
}

int DownloaderAskNetworkManager() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  sd_bus_set_method_call_timeout(bus, kBusTimeoutUs);
  auto read = [bus](const char* property, std::uint32_t& value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int rc = sd_bus_get_property_trivial(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                                               "org.freedesktop.NetworkManager", property, &error, 'u', &value);
    sd_bus_error_free(&error);
    return rc >= 0;
  };
  std::uint32_t connectivity = 0;
  std::uint32_t state = 0;
  const bool asked = read("Connectivity", connectivity) && read("State", state);
  sd_bus_flush_close_unref(bus);
  if (!asked) return -1;
  if (connectivity == kConnectivityUnknown) return state == kStateConnectedGlobal ? 1 : 0;
  return connectivity == kConnectivityFull ? 1 : 0;
}
