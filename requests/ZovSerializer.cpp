#include "ZovSerializer.h"

#include <cstdio>

namespace {
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
}  // namespace

std::string ZovXmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void ZovSerializer::Attribute(const char* name, const std::string& value) {
  text_ += name;
  text_ += "=\"";
  text_ += ZovXmlEscape(value);
  text_ += "\" ";
}

bool ZovSerializer::WriteInitiatorInfo(const XpString& version, const XpString& protocolVersion,
                                       const XpString& platformType, const XpString& platformSubtype,
                                       const XpString& osVersion, const XpString& name,
                                       const XpString& applicationType) {
  text_ += kDeclaration;
  text_ += "<initiatorInfo ";
  Attribute("platformType", platformType.ToUtf8());
  Attribute("platformSubtype", platformSubtype.ToUtf8());
  if (!osVersion.IsEmpty()) Attribute("osVersion", osVersion.ToUtf8());
  Attribute("version", version.ToUtf8());
  Attribute("protocolVersion", protocolVersion.ToUtf8());
  Attribute("name", name.ToUtf8());
  Attribute("applicationType", applicationType.ToUtf8());
  text_ += "/>\n";
  return true;
}

bool ZovSerializer::WriteSettingInfo(const ZovKvAccountRecord& account) {
  text_ += kDeclaration;
  text_ += "<settingInfo>\n<accounts>\n<kvAccount ";
  Attribute("userName", "");
  Attribute("signInId", account.signInId);
  Attribute("accountId", account.accountId);
  Attribute("countryCode", account.countryCode);
  Attribute("langCode", account.langCode);
  char birthday[16];
  std::snprintf(birthday, sizeof birthday, "%lu", static_cast<unsigned long>(account.birthday));
  Attribute("birthday", birthday);
  Attribute("onlineUser", "1");
  text_ += "/>\n</accounts>\n</settingInfo>\n";
  return true;
}

const std::string& ZovCapabilityInfoDocument() {
  static const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<capabilityInfo version=\"1.0\">\n"
      "<function type=\"photo\">\n"
      "<format contentType=\"image/jpeg\" />\n"
      "<format contentType=\"image/png\" />\n"
      "<format contentType=\"image/tiff\" />\n"
      "<format contentType=\"image/bmp\" />\n"
      "<format contentType=\"image/gif\" />\n"
      "<format contentType=\"image/x-mpo\" />\n"
      "<format contentType=\"video/x-photocam-movie\" />\n"
      "<option name=\"physicalView\" />\n"
      "<option name=\"viewRefresh\" />\n"
      "<option name=\"copyResume\" />\n"
      "</function>\n"
      "<function type=\"music\">\n"
      "<format contentType=\"audio/mp3\" />\n"
      "<format contentType=\"audio/mp4\" codec=\"AAC\" />\n"
      "<format contentType=\"audio/wav\" codec=\"LPCM\" />\n"
      "<option name=\"playlist\" />\n"
      "<option name=\"viewRefresh\" />\n"
      "<option name=\"contentsSearch\" />\n"
      "<option name=\"copyResume\" />\n"
      "</function>\n"
      "<function type=\"video\">\n"
      "<format contentType=\"video/mp4\" videoCodec=\"MPEG4\" audioCodec=\"AAC\" />\n"
      "<format contentType=\"video/mp4\" videoCodec=\"AVC\" audioCodec=\"AAC\" />\n"
      "<format contentType=\"video/x-marlin-est\" />\n"
      "<option name=\"physicalView\" />\n"
      "<option name=\"viewRefresh\" />\n"
      "<option name=\"contentsSearch\" />\n"
      "<option name=\"copyResume\" />\n"
      "<option name=\"contentsSort\" type=\"32895\" />\n"
      "</function>\n"
      "<function type=\"game\">\n"
      "<format contentType=\"tarqApp\" />\n"
      "<format contentType=\"ZrnGame\" />\n"
      "<format contentType=\"ZrnSaveData\" />\n"
      "<format contentType=\"HVGame\" />\n"
      "<format contentType=\"QVMApp\" />\n"
      "<option name=\"copyResume\" />\n"
      "</function>\n"
      "<function type=\"backup\">\n"
      "<format type=\"systemBackup\" />\n"
      "</function>\n"
      "<function type=\"accountLink\" interface=\"1\" />\n"
      "<function type=\"systemUpdate\" interface=\"1\" />\n"
      "<function type=\"connectionHandover\" interface=\"2\" />\n"
      "</capabilityInfo>\n";
  return document;
}

bool ZovSettingInfoParse(const XpString& text, XpSharedPtr<ZofXmlElement>* root) {
  ZofXmlParser parser(text);
  *root = parser.ParseElement();
  return *root && (*root)->GetName().CompareNoCase(u"settingInfo") == 0;
}

XpSharedPtr<ZofXmlElement> ZovSettingInfoGetAccounts(const XpSharedPtr<ZofXmlElement>& root) {
  if (!root) return XpSharedPtr<ZofXmlElement>();
  return root->FindChild(u"accounts");
}

XpSharedPtr<ZofXmlElement> ZovSettingInfoFindAccount(const XpSharedPtr<ZofXmlElement>& root, const XpString& name) {
  XpSharedPtr<ZofXmlElement> accounts = ZovSettingInfoGetAccounts(root);
  if (!accounts) return XpSharedPtr<ZofXmlElement>();
  return accounts->FindChild(name);
}
