#include "ZovSerializer.h"

#include <clocale>
#include <cstdio>
#include <locale.h>

#include "XpTextConv.h"

namespace {
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
}  // namespace

namespace {

// XML 1.0 allows tab, LF and CR of the C0 controls, and no U+FFFE or U+FFFF.
bool IsXmlCharacter(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

// UTF-8 without the characters XML forbids (a lone surrogate as text stays as the converter made it).
std::string DropForbidden(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (IsXmlCharacter(lead)) out += text[i];
      ++i;
      continue;
    }
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) length = text.size() - i;
    if (length == 3 && lead == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      i += length;  // U+FFFE, U+FFFF
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

}  // namespace

XpString ZovXmlEscape(const XpString& text) { return XpStringFromUtf8StdString(ZovXmlEscape(text.ToUtf8())); }

std::string ZovFormatDocumentDateTime(const XpDateTime& utcDateTime) {
  return XpDateTimeToIso8601(utcDateTime).ToUtf8();
}

bool ZovSerializer::WriteThumbnailMetadata(std::uint32_t index, std::optional<std::uint32_t> codec,
                                           std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                                           std::optional<std::uint32_t> orientation,
                                           std::optional<double> aspectRatio, std::uint32_t fromType) {
  auto number = [](std::uint32_t value) { return std::to_string(value); };
  text_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<objectMetadata>\n\t<thumbnail ";
  Attribute("index", number(index));
  if (codec && *codec <= 27) Attribute("codecType", number(*codec));
  if (width) Attribute("width", number(*width));
  if (height) Attribute("height", number(*height));
  Attribute("type", "0");
  if (orientation && *orientation >= 1 && *orientation <= 8) Attribute("orientationType", number(*orientation));
  if (aspectRatio) {
    // The console reads '.' whatever the PC's locale.
    char ratio[64];
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    locale_t previous = uselocale(c);
    std::snprintf(ratio, sizeof ratio, "%f", *aspectRatio);
    uselocale(previous);
    freelocale(c);
    Attribute("aspectRatio", ratio);
  }
  Attribute("fromType", number(fromType));
  text_ += ">\n\t</thumbnail>\n</objectMetadata>\n";
  return true;
}

std::string ZovXmlEscape(const std::string& raw) {
  const std::string text = DropForbidden(raw);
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
