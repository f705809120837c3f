/*
 * Decides whether an update is offered. DownloaderCheckUpdate builds the manifest URL from the
 * settings file or the built-in base, downloads the manifest to a temporary file and loads it into
 * memory. CXpdReader::Parse splits it into sections, one per minimum system version and sorted
 * newest first, and EvaluateUpdate picks the section for this system and compares its protocol and
 * product versions with the installed ones. The installer URL ends up in the UpdateInfo passed in.
 */
#include "XpdReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "DownloaderSettings.h"
#include "NetworkUtil.h"
#include "XpTextConv.h"

namespace {

constexpr const char* kMagicLine = "[QLNINST2]";
constexpr const char* kSectionPrefix = "[QLNINST2/win";
constexpr const char* kManifestName = "QLNVersion.xpd";
constexpr const char* kSettingsKey = "Update";
// Longest settings line the reader takes; a longer one ends the reading.
constexpr std::size_t kSettingsLineLimit = 1023;
// The manifest is small; a larger download is no manifest of ours.
constexpr std::uint64_t kLargestManifest = 16u << 20;

// Decimal value of the leading digits, after white space and a sign; 0 without digits.
std::int32_t LeadingNumber(const std::string& text) {
  errno = 0;
  // strtoll stops at the first character that is no digit and saturates on overflow, so the two
  // clamps below also cover numbers too long for 64 bits: "7b" gives 7, "99999999999" gives
  // INT32_MAX.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

bool IsTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void CleanLine(std::string& line) {
  // The comment is cut before the blanks are trimmed, so "a=1  # x" ends as "a=1". A '#' inside a
  // value cuts it as well. Leading blanks stay, and an indented '[' therefore opens no block.
  const std::size_t hash = line.find('#');
  if (hash != std::string::npos) line.erase(hash);
  if (std::all_of(line.begin(), line.end(), IsTrailingBlank)) return;
  while (!line.empty() && IsTrailingBlank(line.back())) line.pop_back();
}

// A variable that is set but empty counts as missing, so a non-empty fallback guarantees a
// non-empty result.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return (value && *value) ? std::string(value) : fallback;
}

}  // namespace

HRESULT DownloaderReadInstalledVersion(const std::u16string* text, XpdVersion& version) {
  if (!text) return E_POINTER;
  const std::string bytes = DownloaderWideToAnsi(*text);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t dot = bytes.find('.', start);
    if (dot == std::string::npos) dot = bytes.size();
    if (dot > start) pieces.push_back(bytes.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() < 4) return E_FAIL;
  for (std::size_t i = 0; i < 4; ++i) version[i] = LeadingNumber(pieces[i]);
  return S_OK;
}

UpdateInfo::UpdateInfo(const std::u16string& versionText, const std::string& qlnProtocol,
                       const std::string& tarqProtocol, bool force)
    : m_qlnProtocol(qlnProtocol), m_tarqProtocol(tarqProtocol), m_force(force) {
  if (DownloaderReadInstalledVersion(&versionText, m_installed) != S_OK) m_installed = {};
}

void XpdUpdaterInfo::SetValue(const std::string& key, const std::string& value) {
  // An empty value removes the key, so a later "key=" line in a section cancels an earlier one.
  // Otherwise the last line for a key wins.
  if (value.empty()) m_values.erase(key);
  else m_values[key] = value;
}

XpdVersion XpdParseVersion(const std::string& text) {
  XpdVersion version{};
  if (!text.empty() && text.front() == '.') return version;
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4 && start <= text.size(); ++i) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    version[i] = LeadingNumber(text.substr(start, dot - start));
    start = dot + 1;
  }
  return version;
}

int XpdCompareVersions(const XpdVersion& a, const XpdVersion& b) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

// Returns 0 when a sorts after b, 1 when it sorts before and 2 when they are equal. The order is
// that of the text, byte by byte, not of the numbers in it.
int DownloaderCompareProtocolVersions(const std::string& a, const std::string& b) {
  const int order = a.compare(b);  // char_traits<char> compares as unsigned bytes
  if (order > 0) return 0;
  if (order < 0) return 1;
  return 2;
}

// Skips everything up to the magic line and returns false without one. After that it returns true
// even when no section follows; such a manifest fails later, in FindSection. Sections from an
// earlier call are dropped first.
bool CXpdReader::Parse(const char* data, std::size_t length) {
  m_sections.clear();
  if (!data) return false;
  std::size_t position = 0;
  bool atEnd = false;  // the last line read ended the data without a line feed
  auto readLine = [&]() {
    if (position >= length) {
      atEnd = true;
      return false;
    }
    const char* begin = data + position;
    const void* feed = std::memchr(begin, '\n', length - position);
    if (feed) {
      const std::size_t size = static_cast<const char*>(feed) - begin;
      m_line.assign(begin, size);
      position += size + 1;
    } else {
      m_line.assign(begin, length - position);
      position = length;
      atEnd = true;
    }
    CleanLine(m_line);
    return true;
  };
  auto startsBlock = [&] { return !m_line.empty() && m_line.front() == '['; };

  bool magic = false;
  while (readLine()) {
    if (m_line == kMagicLine) {
      magic = true;
      break;
    }
  }
  if (!magic) return false;

  bool haveLine = readLine();
  while (haveLine) {
    // A line such as "[QLNINST2/win6.1]" opens a section for version 6.1.0.0. Any other line that
    // starts with '[' opens a foreign block, whose body is read and ignored.
    const bool header = m_line.rfind(kSectionPrefix, 0) == 0 && m_line.find(']') != std::string::npos;
    if (!header && !startsBlock()) {
      haveLine = readLine();
      continue;
    }
    std::shared_ptr<XpdUpdaterInfo> section;
    if (header) {
      const std::size_t from = std::string(kSectionPrefix).size();
      const std::size_t close = m_line.find(']');
      const std::string versionText = close > from ? m_line.substr(from, close - from) : std::string();
      section = std::make_shared<XpdUpdaterInfo>(XpdParseVersion(versionText));
      m_sections.push_back(section);
    }
    // The body (or a foreign block) runs to the next line that opens a block.
    haveLine = false;
    while (readLine()) {
      if (startsBlock()) {
        // A block line that ends the data without a line feed is not read.
        haveLine = !atEnd;
        break;
      }
      // Without a section this is the body of a foreign block, and its keys must not end up in the
      // section before it.
      if (!section) continue;
      const std::size_t equals = m_line.find('=');
      // Splits at the first '=', so a value may contain more of them, as a URL with a query does.
      // Lines without a key are ignored.
      if (equals == std::string::npos || equals == 0) continue;
      section->SetValue(m_line.substr(0, equals), m_line.substr(equals + 1));
    }
  }
  // Newest first, because FindSection takes the first match. The sort is stable, so of two
  // sections with the same version the one earlier in the manifest wins.
  std::stable_sort(m_sections.begin(), m_sections.end(), [](const auto& a, const auto& b) {
    return XpdCompareVersions(a->GetVersion(), b->GetVersion()) > 0;
  });
  return true;
}

// Finds the newest section that is not above the system's version. With sections 10.0, 6.1 and
// 5.1, a 6.3 system gets 6.1. On false, section is not set.
bool CXpdReader::FindSection(const std::string& osVersion, std::shared_ptr<XpdUpdaterInfo>& section) const {
  const XpdVersion os = XpdParseVersion(osVersion);
  for (const auto& candidate : m_sections) {
    if (XpdCompareVersions(candidate->GetVersion(), os) <= 0) {
      section = candidate;
      return true;
    }
  }
  return false;
}

int CXpdReader::EvaluateUpdate(const XpdVersion& installed, const std::string& osVersion, const std::string& tarq,
                               std::shared_ptr<XpdUpdaterInfo>& section) const {
  if (!FindSection(osVersion, section)) return 1;
  if (tarq.empty()) return 0;
  if (DownloaderCompareProtocolVersions(section->GetValue("C2_ProtocolVersion"), tarq) == 0) return 2;
  if (XpdCompareVersions(installed, XpdParseVersion(section->GetValue("C2_ProductVersionMin"))) < 0) return 0;
  return 2;
}

std::string DownloaderGetOsVersion() { return "6.3"; }

std::u16string DownloaderGetSettingsPath() {
  const std::string home = EnvOr("HOME", "");
  const std::string dataHome = EnvOr("XDG_DATA_HOME", home + "/.local/share");
  return XpStringFromUtf8StdString(dataHome + "/Vorn/Quillon/{9C050A39-A96B-4f3f-B880-41DD07C43F6B}.qlns").ToStd();
}

// Returns the value of the first "Update=" line. A missing file, no such line, or an overlong line
// ahead of it gives the built-in base. The key must match exactly, so "Update =" is passed over.
std::u16string DownloaderReadSettingsBase() {
  const std::u16string fallback = XpStringFromUtf8StdString(QLN_UPDATE_BASE_URL).ToStd();
  std::ifstream file(XpUtf16ToUtf8(DownloaderGetSettingsPath().c_str()), std::ios::binary);
  if (!file) return fallback;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kSettingsLineLimit) return fallback;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || line.compare(0, equals, kSettingsKey) != 0 ||
        equals != std::string(kSettingsKey).size())
      continue;
    // Every byte is one character, widened without a code page.
    std::u16string base;
    for (std::size_t i = equals + 1; i < line.size(); ++i)
      base += static_cast<char16_t>(static_cast<unsigned char>(line[i]));
    return base;
  }
  return fallback;
}

std::u16string DownloaderGetManifestUrl() {
  std::u16string url = DownloaderReadSettingsBase();
  // The base may come with or without its final slash; both give the same URL.
  if (url.empty() || url.back() != u'/') url += u'/';
  for (const char* c = kManifestName; *c; ++c) url += static_cast<char16_t>(*c);
  return url;
}

std::u16string DownloaderGetTempPath() {
  std::string folder = EnvOr("TMPDIR", "/tmp");
  if (folder.back() != '/') folder += '/';
  return XpStringFromUtf8StdString(folder).ToStd();
}

// S_OK means an installer should be offered. A download error keeps its own code, while an
// unusable manifest, no fitting section and no update due all return E_FAIL.
HRESULT DownloaderCheckUpdate(UpdateInfo& info) {
  const std::u16string temp = DownloaderGetTempPath();
  if (temp.empty()) return DL_E_NO_TEMP;
  std::string pattern = XpUtf16ToUtf8(temp.c_str()) + "QLNXXXXXX";
  // Creates the file to claim a unique name; the downloader then opens that name again and
  // truncates it. From here on each way out removes the file.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return DL_E_NO_TEMP;
  ::close(fd);
  const std::u16string file = XpStringFromUtf8StdString(pattern).ToStd();

  CFileDownloader downloader(true);
  const std::u16string url = DownloaderGetManifestUrl();
  const HRESULT downloaded = downloader.Download(&url, &file);
  if (downloaded < 0) {
    ::unlink(pattern.c_str());
    return downloaded;
  }
  const std::uint64_t written = downloader.GetBytesDone() & 0xFFFFFFFFu;
  std::string bytes;
  // An empty download or one above 16 MiB is refused before memory is set aside for it.
  bool readOk = written > 0 && written <= kLargestManifest;
  if (readOk) {
    std::ifstream in(pattern, std::ios::binary);
    bytes.resize(static_cast<std::size_t>(written));
    readOk = in && in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) &&
             in.gcount() == static_cast<std::streamsize>(bytes.size());
  }
  ::unlink(pattern.c_str());
  if (!readOk) return E_FAIL;

  CXpdReader reader;
  if (!reader.Parse(bytes.data(), bytes.size())) return E_FAIL;
  std::shared_ptr<XpdUpdaterInfo> section;
  const int verdict =
      reader.EvaluateUpdate(info.GetInstalledVersion(), DownloaderGetOsVersion(), info.GetTarqProtocol(), section);
  if (verdict == 1) return E_FAIL;
  // Stored before the verdict is looked at, so the URL is set even when the result is E_FAIL
  // because no update is due.
  info.SetInstallerUrl(DownloaderAnsiToWide(section->GetValue("C2_URI")));
  // Force overrides only the version comparison; a fitting section is still required.
  if (info.IsForce()) return S_OK;
  return verdict == 0 ? S_OK : E_FAIL;
}
