// The update manifest "QLNVersion.xpd" as the updater reads it after the download: parse, choose
// the section and read the installer address from it.

#include <cstdint>
#include <memory>
#include <string>

#include "DownloaderUtil.h"
#include "XpdReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CXpdReader reader;
  if (!reader.Parse(reinterpret_cast<const char*>(data), size)) return 0;
  for (const auto& section : reader.GetSections()) {
    section->GetValue("C2_URI");
    section->GetValue("C2_ProtocolVersion");
    XpdParseVersion(section->GetValue("C2_ProductVersionMin"));
  }
  for (const XpdVersion& installed : {XpdVersion{1, 0, 0, 0}, XpdVersion{0, 0, 0, 0}, XpdVersion{9, 9, 9, 9}}) {
    std::shared_ptr<XpdUpdaterInfo> section;
    const int verdict = reader.EvaluateUpdate(installed, DownloaderGetOsVersion(), "1.00", section);
    if (verdict != 1 && section) DownloaderAnsiToWide(section->GetValue("C2_URI"));
  }
  return 0;
}
