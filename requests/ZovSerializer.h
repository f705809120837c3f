#pragma once

#include <cstdint>
#include <string>

#include <optional>

#include "XpDateTime.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZofXml.h"

// The account handed to the settingInfo writer; texts are UTF-8 already.
struct ZovKvAccountRecord {
  std::string signInId;
  std::string langCode;
  std::string countryCode;
  std::string accountId;
  std::string extra;
  std::uint32_t birthday = 0;
};

// Escapes a UTF-8 attribute value for XML (&, <, >, ", ') and drops the characters XML 1.0
// forbids, so one bad tag cannot break a whole listing.
std::string ZovXmlEscape(const std::string& text);
XpString ZovXmlEscape(const XpString& text);

// A stored UTC date-time as the documents carry it (local time with the zone offset).
std::string ZovFormatDocumentDateTime(const XpDateTime& utcDateTime);

// Builds one XML document for the console in UTF-8; one instance per task.
class ZovSerializer {
 public:
  bool WriteInitiatorInfo(const XpString& version, const XpString& protocolVersion, const XpString& platformType,
                          const XpString& platformSubtype, const XpString& osVersion, const XpString& name,
                          const XpString& applicationType);
  bool WriteSettingInfo(const ZovKvAccountRecord& account);
  // The thumbnail form of the objectMetadata document.
  bool WriteThumbnailMetadata(std::uint32_t index, std::optional<std::uint32_t> codec,
                              std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                              std::optional<std::uint32_t> orientation, std::optional<double> aspectRatio,
                              std::uint32_t fromType);
  const std::string& GetText() const { return text_; }
  std::uint32_t GetTextSizeWithNul() const { return static_cast<std::uint32_t>(text_.size()) + 1; }

 private:
  void Attribute(const char* name, const std::string& value);
  std::string text_;
};

// The PC's fixed capability document (1,593 bytes).
const std::string& ZovCapabilityInfoDocument();

bool ZovSettingInfoParse(const XpString& text, XpSharedPtr<ZofXmlElement>* root);
XpSharedPtr<ZofXmlElement> ZovSettingInfoGetAccounts(const XpSharedPtr<ZofXmlElement>& root);
XpSharedPtr<ZofXmlElement> ZovSettingInfoFindAccount(const XpSharedPtr<ZofXmlElement>& root, const XpString& name);
