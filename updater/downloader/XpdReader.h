#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DownloaderErrors.h"
#include "DownloaderUtil.h"

using XpdVersion = std::array<std::int32_t, 4>;

// HRESULT of the installed version text: E_POINTER for none, E_FAIL for fewer than four numbers.
HRESULT DownloaderReadInstalledVersion(const std::u16string* text, XpdVersion& version);

// What the check needs and what it found; lives for the whole run.
class UpdateInfo {
 public:
  UpdateInfo(const std::u16string& versionText, const std::string& qlnProtocol, const std::string& tarqProtocol,
             bool force);

  const XpdVersion& GetInstalledVersion() const { return m_installed; }
  const std::string& GetQlnProtocol() const { return m_qlnProtocol; }
  const std::string& GetTarqProtocol() const { return m_tarqProtocol; }
  bool IsForce() const { return m_force; }
  bool IsInstallerUrlEmpty() const { return m_installerUrl.empty(); }
  const std::u16string& GetInstallerUrl() const { return m_installerUrl; }
  void SetInstallerUrl(const std::u16string& url) { m_installerUrl = url; }

 private:
  XpdVersion m_installed{};
  std::string m_qlnProtocol;
  std::string m_tarqProtocol;
  bool m_force;
  std::u16string m_installerUrl;
};

// One manifest section.
class XpdUpdaterInfo {
 public:
  explicit XpdUpdaterInfo(const XpdVersion& version) : m_version(version) {}

  const XpdVersion& GetVersion() const { return m_version; }
  // A missing key is added with an empty value.
  const std::string& GetValue(const std::string& key) { return m_values[key]; }
  void SetValue(const std::string& key, const std::string& value);

 private:
  XpdVersion m_version;
  std::map<std::string, std::string> m_values;
};

// The version manifest "QLNVersion.xpd".
class CXpdReader {
 public:
  CXpdReader() = default;
  virtual ~CXpdReader() = default;

  bool Parse(const char* data, std::size_t length);
  bool FindSection(const std::string& osVersion, std::shared_ptr<XpdUpdaterInfo>& section) const;
  // 0 update, 1 no section, 2 no update.
  int EvaluateUpdate(const XpdVersion& installed, const std::string& osVersion, const std::string& tarq,
                     std::shared_ptr<XpdUpdaterInfo>& section) const;

  const std::vector<std::shared_ptr<XpdUpdaterInfo>>& GetSections() const { return m_sections; }

 private:
  std::string m_line;
  std::vector<std::shared_ptr<XpdUpdaterInfo>> m_sections;
};

XpdVersion XpdParseVersion(const std::string& text);
// 1 when a > b, -1 when a < b, 0 when equal.
int XpdCompareVersions(const XpdVersion& a, const XpdVersion& b);
// Byte-wise as unsigned bytes, a prefix first: 0 when a > b, 1 when a < b, 2 when equal.
int DownloaderCompareProtocolVersions(const std::string& a, const std::string& b);

// The Windows version the manifest sections are chosen for: always "6.3" here.
std::string DownloaderGetOsVersion();
// "$XDG_DATA_HOME/Vorn/Quillon/{9C050A39-A96B-4f3f-B880-41DD07C43F6B}.qlns".
std::u16string DownloaderGetSettingsPath();
std::u16string DownloaderReadSettingsBase();
std::u16string DownloaderGetManifestUrl();
// The temporary folder with a trailing '/'; empty when there is none.
std::u16string DownloaderGetTempPath();

// 0 = proceed with the installer URL now in the info; E_FAIL = nothing to install or an unusable
// manifest; 0x80048006 = no temporary file; a download code = the manifest could not be fetched.
HRESULT DownloaderCheckUpdate(UpdateInfo& info);
