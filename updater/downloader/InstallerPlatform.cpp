#include "InstallerPlatform.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "BoundedCall.h"
#include "XpTextConv.h"

namespace {

// What the kernel sees of any PE program before reading more: "MZ" at offset 0.
constexpr unsigned char kPeStart[] = {'M', 'Z'};

// NetworkManager's Connectivity and State values.
constexpr std::uint32_t kConnectivityUnknown = 0;
constexpr std::uint32_t kConnectivityFull = 4;
constexpr std::uint32_t kStateConnectedGlobal = 70;
// NetworkManager answers at once; a hung bus must not hold the error prompt.
constexpr std::uint64_t kBusTimeoutUs = 2000000;

std::mutex g_folderLock;
std::string g_testFolder;

// One handler as binfmt_misc lists it.
struct BinfmtHandler {
  bool enabled = false;
  std::string interpreter;
  std::string flags;
  std::string extension;  // with its dot; empty for a handler that matches bytes
  long long offset = 0;
  std::vector<unsigned char> magic;
  std::vector<unsigned char> mask;  // empty: every bit counts
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(const std::string& text, std::vector<unsigned char>& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return true;
}

bool ReadHandler(const std::filesystem::path& file, BinfmtHandler& handler) {
  std::ifstream in(file);
  std::string line;
  bool readable = true;
  while (readable && std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    std::string value;
    std::getline(words >> std::ws, value);
    if (key == "enabled") handler.enabled = true;
    else if (key == "interpreter") handler.interpreter = value;
    else if (key == "flags:") handler.flags = value;
    else if (key == "extension") handler.extension = value;
    else if (key == "offset") readable = (std::istringstream(value) >> handler.offset) && handler.offset >= 0;
    else if (key == "magic") readable = ParseHex(value, handler.magic);
    else if (key == "mask") readable = ParseHex(value, handler.mask);
  }
  return readable && (handler.mask.empty() || handler.mask.size() == handler.magic.size());
}

// The kernel's own test: every byte of the magic, under its mask, equals the file's byte at the
// offset. Of a PE program only its first two bytes are known, so any other byte the handler looks
// at may differ.
bool MatchesEveryPeProgram(const BinfmtHandler& handler) {
  if (handler.magic.empty()) return false;
  for (std::size_t j = 0; j < handler.magic.size(); ++j) {
    const unsigned char mask = handler.mask.empty() ? 0xFF : handler.mask[j];
    const auto at = static_cast<unsigned long long>(handler.offset) + j;
    if (at >= std::size(kPeStart)) {
      if (mask != 0) return false;
    } else if ((kPeStart[at] ^ handler.magic[j]) & mask) {
      return false;
    }
  }
  return true;
}

// The kernel compares the text after the name's last dot, exactly.
bool MatchesName(const BinfmtHandler& handler, const std::string& fileName) {
  const std::size_t dot = fileName.rfind('.');
  return dot != std::string::npos && handler.extension == fileName.substr(dot);
}

// With the "F" flag the kernel opened the interpreter when the handler was registered.
bool InterpreterRuns(const BinfmtHandler& handler) {
  return handler.flags.find('F') != std::string::npos ||
         (!handler.interpreter.empty() && ::access(handler.interpreter.c_str(), X_OK) == 0);
}

}  // namespace

bool DownloaderCanRunInstaller(const std::u16string& fileName, const std::string& binfmtFolder) {
  {
    std::ifstream status(binfmtFolder + "/status");
    std::string state;
    if (!(status >> state) || state != "enabled") return false;
  }
  const std::string name = XpUtf16ToUtf8(fileName.c_str());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(binfmtFolder, error)) {
    const std::string entryName = entry.path().filename().string();
    if (entryName == "status" || entryName == "register") continue;
    BinfmtHandler handler;
    if (!ReadHandler(entry.path(), handler) || !handler.enabled || !InterpreterRuns(handler)) continue;
    if (handler.extension.empty() ? MatchesEveryPeProgram(handler) : MatchesName(handler, name)) return true;
  }
  return false;
}

std::string DownloaderBinfmtFolder() {
  {
    std::lock_guard<std::mutex> hold(g_folderLock);
    if (!g_testFolder.empty()) return g_testFolder;
  }
  const char* named = std::getenv(kBinfmtFolderVariable);
  return named && named[0] == '/' ? std::string(named) : std::string(kBinfmtFolder);
}

void DownloaderSetBinfmtFolderForTesting(std::string folder) {
  std::lock_guard<std::mutex> hold(g_folderLock);
  g_testFolder = std::move(folder);
}

bool DownloaderCheckInstallerRuns(const std::u16string& fileName) {
  return DownloaderCanRunInstaller(fileName, DownloaderBinfmtFolder());
}

int DownloaderAskNetworkManager() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  auto read = [bus](const char* property, std::uint32_t& value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = qln::bus::GetPropertyWithin(bus, kBusTimeoutUs, "org.freedesktop.NetworkManager",
                                         "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", property,
                                         &error, &reply, "u");
    if (rc >= 0) rc = sd_bus_message_read(reply, "u", &value);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return rc >= 0;
  };
  std::uint32_t connectivity = 0;
  std::uint32_t state = 0;
  const bool asked = read("Connectivity", connectivity) && read("State", state);
  qln::bus::Close(bus);
  if (!asked) return -1;
  if (connectivity == kConnectivityUnknown) return state == kStateConnectedGlobal ? 1 : 0;
  return connectivity == kConnectivityFull ? 1 : 0;
}
