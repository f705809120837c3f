#pragma once

#include <cstdint>
#include <string>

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

// Escapes a UTF-8 attribute value for XML (&, <, >, ", ').
std::string ZovXmlEscape(const std::string& text);

// Builds one XML document for the console in UTF-8; one instance per task.
class ZovSerializer {
 public:
  bool WriteInitiatorInfo(const XpString& version, const XpString& protocolVersion, const XpString& platformType,
                          const XpString& platformSubtype, const XpString& osVersion, const XpString& name,
                          const XpString& applicationType);
  bool WriteSettingInfo(const ZovKvAccountRecord& account);
  const std::string& GetText() const { return text_; }

 private:
  void Attribute(const char* name, const std::string& value);
  std::string text_;
};

// The PC's fixed capability document (1,593 bytes).
const std::string& ZovCapabilityInfoDocument();

bool ZovSettingInfoParse(const XpString& text, XpSharedPtr<ZofXmlElement>* root);
XpSharedPtr<ZofXmlElement> ZovSettingInfoGetAccounts(const XpSharedPtr<ZofXmlElement>& root);
XpSharedPtr<ZofXmlElement> ZovSettingInfoFindAccount(const XpSharedPtr<ZofXmlElement>& root, const XpString& name);
