/*
 * Builds the UTF-8 XML documents exchanged with the console and reads settingInfo documents back.
 * A document method of the serializer fills one shared text buffer, which the caller then fetches.
 * For objectMetadata, the object type of a database element selects an element writer, which reads
 * the element's metadata record, file system information or counts and appends attributes through
 * small helpers. Attribute values pass through one escaping routine that also drops forbidden
 * characters. A start tag stays open while attributes are added, so the order of calls inside a
 * writer decides whether the result is well formed.
 */
#include "ZovSerializer.h"

#include <locale.h>
#include <algorithm>
#include <clocale>
#include <cstdio>

#include "IZovApplication.h"
#include "IZovRequestHost.h"
#include "XpTextConv.h"
#include "ZofCapabilityInformation.h"
#include "ZofMetadataInfo.h"
#include "ZovBrowseCommands.h"
#include "ZovConfiguration.h"
#include "ZovDBObjectCollection.h"
#include "ZovDBPhotoVideoViews.h"
#include "ZovSizeCommands.h"
#include "ZovTarqInfo.h"

namespace {
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
}  // namespace

namespace {

// XML 1.0 allows tab, LF and CR of the C0 controls, and no U+FFFE or U+FFFF.
bool IsXmlCharacter(char32_t c) {
  // Of the controls below 0x20 these three pass; DropForbidden calls this for single-byte
  // characters only and matches the two noncharacters by their bytes.
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

// UTF-8 without the characters XML forbids (a lone surrogate as text stays as the converter made it).
std::string DropForbidden(const std::string& text) {
  // The input is walked one UTF-8 sequence at a time, so a multi-byte character is either copied
  // whole or dropped whole.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (IsXmlCharacter(lead)) out += text[i];
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: 0xE2 means 3 bytes, 0xC3 means 2. A stray
    // continuation byte such as 0x85 counts as 1, so the loop still moves forward.
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is shortened to the bytes that remain. This also
    // protects the next test, which reads two bytes ahead only when the length is still 3.
    if (i + length > text.size()) length = text.size() - i;
    // U+FFFE is EF BF BE in UTF-8 and U+FFFF is EF BF BF, so the first two bytes are shared and
    // the third decides.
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

// Converts to UTF-8, runs the std::string overload and converts back, so both overloads follow the
// same rules.
XpString ZovXmlEscape(const XpString& text) { return XpStringFromUtf8StdString(ZovXmlEscape(text.ToUtf8())); }

std::string ZovFormatDocumentDateTime(const XpDateTime& utcDateTime) {
  return XpDateTimeToIso8601(utcDateTime).ToUtf8();
}

// Unlike the other metadata documents this one needs no database element: the caller passes the
// values, and an absent optional leaves its attribute out.
bool ZovSerializer::WriteThumbnailMetadata(std::uint32_t index, std::optional<std::uint32_t> codec,
                                           std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                                           std::optional<std::uint32_t> orientation, std::optional<double> aspectRatio,
                                           std::uint32_t fromType) {
  auto number = [](std::uint32_t value) { return std::to_string(value); };
  // Assignment replaces whatever the buffer held, whereas WriteInitiatorInfo and WriteSettingInfo
  // append to it.
  text_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<objectMetadata>\n\t<thumbnail ";
  Attribute("index", number(index));
  // A codec above 27 is left out rather than sent; the element writers apply the same limit
  // through InRange.
  if (codec && *codec <= 27) Attribute("codecType", number(*codec));
  if (width) Attribute("width", number(*width));
  if (height) Attribute("height", number(*height));
  Attribute("type", "0");
  // Orientation counts from 1, so 0 is dropped just like 9 or more.
  if (orientation && *orientation >= 1 && *orientation <= 8) Attribute("orientationType", number(*orientation));
  if (aspectRatio) {
    // The console reads '.' whatever the PC's locale.
    char ratio[64];
    // uselocale switches the calling thread alone, so other threads keep their number format.
    // Without the switch a locale with a decimal comma would print 1.5 as "1,500000" instead of
    // "1.500000".
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    locale_t previous = uselocale(c);
    std::snprintf(ratio, sizeof ratio, "%f", *aspectRatio);
    // The previous locale goes back before the temporary one is freed, because a locale object
    // must not be freed while a thread still uses it.
    uselocale(previous);
    freelocale(c);
    Attribute("aspectRatio", ratio);
  }
  Attribute("fromType", number(fromType));
  text_ += ">\n\t</thumbnail>\n</objectMetadata>\n";
  return true;
}

// Forbidden characters go first, then each remaining byte is looked at once, so the ampersand of
// an entity just written is not escaped again: a<b&c becomes a&lt;b&amp;c. Bytes of multi-byte
// characters are 0x80 or higher and cannot match a case, so working byte by byte keeps them
// intact. Text that is already escaped would be escaped a second time, so callers must pass raw
// values.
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

// Appends name="value" and a trailing space, which lets calls follow each other without a
// separator. The value is escaped here but the name is not, so names must be valid XML names. It
// may be called only while a start tag is open.
void ZovSerializer::Attribute(const char* name, const std::string& value) {
  text_ += name;
  text_ += "=\"";
  text_ += ZovXmlEscape(value);
  text_ += "\" ";
}

// Appends a whole document, declaration included, so the buffer must be empty beforehand; a second
// call on the same instance would put two documents in one text.
bool ZovSerializer::WriteInitiatorInfo(const XpString& version, const XpString& protocolVersion,
                                       const XpString& platformType, const XpString& platformSubtype,
                                       const XpString& osVersion, const XpString& name,
                                       const XpString& applicationType) {
  text_ += kDeclaration;
  text_ += "<initiatorInfo ";
  Attribute("platformType", platformType.ToUtf8());
  Attribute("platformSubtype", platformSubtype.ToUtf8());
  // Only the operating system version is optional; the other attributes are written even when
  // their value is empty.
  if (!osVersion.IsEmpty()) Attribute("osVersion", osVersion.ToUtf8());
  Attribute("version", version.ToUtf8());
  Attribute("protocolVersion", protocolVersion.ToUtf8());
  Attribute("name", name.ToUtf8());
  Attribute("applicationType", applicationType.ToUtf8());
  text_ += "/>\n";
  return true;
}

// Appends a complete document with one kvAccount element inside accounts, the nesting that the
// ZovSettingInfo functions walk when reading. As with WriteInitiatorInfo, the buffer must be empty
// at the start.
bool ZovSerializer::WriteSettingInfo(const ZovKvAccountRecord& account) {
  text_ += kDeclaration;
  text_ += "<settingInfo>\n<accounts>\n<kvAccount ";
  Attribute("userName", "");
  Attribute("signInId", account.signInId);
  Attribute("accountId", account.accountId);
  Attribute("countryCode", account.countryCode);
  Attribute("langCode", account.langCode);
  // A 32-bit value has at most 10 digits (4294967295), so 16 bytes hold it with its terminating
  // NUL.
  char birthday[16];
  std::snprintf(birthday, sizeof birthday, "%lu", static_cast<unsigned long>(account.birthday));
  Attribute("birthday", birthday);
  Attribute("onlineUser", "1");
  text_ += "/>\n</accounts>\n</settingInfo>\n";
  return true;
}

const std::string& ZovCapabilityInfoDocument() {
  // The string is built on the first call and lives until the program ends, so the returned
  // reference stays valid and later calls cost nothing. The byte count noted at the declaration
  // has to follow any edit here.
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

// The parsed tree is stored before its name is checked, so a well-formed document with another
// root returns false and still leaves a non-null root. Callers must go by the return value, not by
// the pointer. The name is compared without regard to case.
bool ZovSettingInfoParse(const XpString& text, XpSharedPtr<ZofXmlElement>* root) {
  ZofXmlParser parser(text);
  *root = parser.ParseElement();
  return *root && (*root)->GetName().CompareNoCase(u"settingInfo") == 0;
}

// A null root gives a null result, so the outcome of a failed parse can be passed on without a
// check.
XpSharedPtr<ZofXmlElement> ZovSettingInfoGetAccounts(const XpSharedPtr<ZofXmlElement>& root) {
  if (!root) return XpSharedPtr<ZofXmlElement>();
  return root->FindChild(u"accounts");
}

// The name is that of the child element, not of a user: "kvAccount" finds the element that
// WriteSettingInfo writes. Null comes back when the root or its accounts element is absent.
XpSharedPtr<ZofXmlElement> ZovSettingInfoFindAccount(const XpSharedPtr<ZofXmlElement>& root, const XpString& name) {
  XpSharedPtr<ZofXmlElement> accounts = ZovSettingInfoGetAccounts(root);
  if (!accounts) return XpSharedPtr<ZofXmlElement>();
  return accounts->FindChild(name);
}

// ---- objectMetadata elements ----

namespace {

// Holds the declaration and the opening root tag; kMetadataTrailer closes that root, so the two
// must be used as a pair.
const char kMetadataHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<objectMetadata>\n";
const char kMetadataTrailer[] = "</objectMetadata>\n";
// Passing this value as the parent makes OpenElement leave out ohfiParent; any other value, 0
// included, is written.
constexpr std::uint32_t kNoParent = 0xFFFFFFFF;

// The record of a content element when it is of the wanted kind (null otherwise).
template <typename Record>
Record* RecordOf(const XpSharedPtr<IZofDBElement>& element) {
  // Handles a null element as well, so writers may call this before any other check. A record of
  // another kind fails the dynamic_cast and also gives null, which the writers answer with the
  // empty form of their element.
  if (!element || !element->HasMetadataInfo()) return nullptr;
  return dynamic_cast<Record*>(element->GetMetadataInfo());
}

// The element is dereferenced without a test, so callers must rule out null first; the writers do
// that through their record or an early return.
IZofDBFileSystemInfo* FileSystemInfoOf(const XpSharedPtr<IZofDBElement>& element) {
  return element->HasFileSystemInfo() ? element->GetFileSystemInfo() : nullptr;
}

// Without file system information the result is an empty string, so the name attribute is still
// written, with no content.
XpString LastComponent(IZofDBFileSystemInfo* info) {
  return info != nullptr ? info->GetPath().GetFileName() : XpString();
}

// The console's folder type codes by object type; 0 when the type has none.
std::uint32_t FolderTypeCode(std::uint32_t objectType) {
  // A linear search over object type and code pairs: 0x40000203 gives 0x200000A, and several types
  // may share one code, as 0x4000011A to 0x4000011E do. Since 0 reports a type without a row, no
  // row may use 0 as its code.
  struct Row {
    std::uint32_t objectType;
    std::uint32_t code;
  };
  static constexpr Row kRows[] = {
      {0x20000000, 1},         {0x20000200, 1},         {0x20000400, 1},         {0x10000101, 0x1000007},
      {0x40000102, 0x1000005}, {0x40000103, 0x1000105}, {0x40000104, 0x1000205}, {0x40000105, 0x1000004},
      {0x40000108, 0x1000004}, {0x40000106, 0x1000104}, {0x4000010B, 0x1000006}, {0x4000010C, 0x1000106},
      {0x40000114, 0x1010007}, {0x40000115, 0x1010005}, {0x40000116, 0x1010004}, {0x40000117, 0x1010008},
      {0x4000011A, 0x1010008}, {0x4000011B, 0x1010008}, {0x4000011C, 0x1010008}, {0x4000011D, 0x1010008},
      {0x4000011E, 0x1010008}, {0x40000118, 0x1010006}, {0x40000119, 0x1010001}, {0x40000203, 0x200000A},
      {0x40000204, 0x200000B}, {0x40000208, 0x201000A}, {0x40000209, 0x201000B}, {0x4000020A, 0x2010200},
      {0x4000020B, 0x2010001}, {0x40000401, 0x4010200}, {0x40000403, 0x4010001}, {0x40000404, 0x4010000},
  };
  for (const Row& row : kRows) {
    if (row.objectType == objectType) return row.code;
  }
  return 0;
}

// The connected console's capabilities and account, as the application holds them.
const IZofCapabilityInformation& ZovRequestCapabilities() {
  // The static object lets the function return a reference even when there is no application; a
  // local one would be gone by the time the caller used it.
  static const ZofCapabilityInformation none;
  IZovApplication* application = ZovGetApplication();
  return application != nullptr ? application->GetCapabilityInformation() : none;
}

// Empty when there is no application; the only use is the item count in RequestedFolderItem.
XpString ZovRequestAccountId() {
  IZovApplication* application = ZovGetApplication();
  return application != nullptr ? application->GetConfiguration().GetAccountId() : XpString();
}

// The top byte tells folders on disk from database groupings: 0x20000200 gives 0x20 and passes,
// 0x40000203 gives 0x40 and does not. The folder type 0x10000101 fails as well, so it gets neither
// path name nor dates.
bool IsRealFolder(std::uint32_t objectType) { return (objectType >> 24) == 0x20; }

// A code the console knows for its range, or nothing.
std::optional<std::uint32_t> InRange(const Nullable<std::int32_t>& value, std::int32_t low, std::int32_t high) {
  // The bounds are tested on the signed value before the cast, because -1 would otherwise turn
  // into 4294967295.
  if (!value.HasValue() || value.Value() < low || value.Value() > high) return std::nullopt;
  return static_cast<std::uint32_t>(value.Value());
}

}  // namespace

// Converts to UTF-8 and hands over to the other overload, which does the escaping.
void ZovSerializer::Attribute(const char* name, const XpString& value) { Attribute(name, value.ToUtf8()); }

// For unsigned values such as handles, positions and counts; file sizes go through SignedNumber
// because their type is signed.
void ZovSerializer::Number(const char* name, std::uint64_t value) { Attribute(name, std::to_string(value)); }

void ZovSerializer::SignedNumber(const char* name, std::int64_t value) { Attribute(name, std::to_string(value)); }

// An invalid date leaves the attribute out instead of sending an empty or invented time.
void ZovSerializer::Date(const char* name, const XpDateTime& utc) {
  if (utc.IsValid()) Attribute(name, ZovFormatDocumentDateTime(utc));
}

// Leaves the start tag open so that the writer can add attributes; the writer must then append the
// closing bracket and the end tag itself, using the same name.
void ZovSerializer::OpenElement(const char* name, std::uint32_t parent) {
  text_ += "\t<";
  text_ += name;
  text_ += ' ';
  if (parent != kNoParent) Number("ohfiParent", parent);
}

// The form used when a writer has no usable record. It carries no attributes, so not even handle
// or index, but keeps the document well formed.
void ZovSerializer::EmptyElement(const char* name) {
  text_ += "\t<";
  text_ += name;
  text_ += "></";
  text_ += name;
  text_ += ">\n";
}

// Three outcomes: no value leaves the attribute out, 1 gives "1", and any other value gives "0".
void ZovSerializer::StatusType(const Nullable<std::int32_t>& status) {
  if (status.HasValue()) Attribute("statusType", status.Value() == 1 ? "1" : "0");
}

// Stored formats count from 1 and the table from 0, hence the minus one: format 3 reads entry 2
// and gives 20, format 11 gives 50. Formats 0 and 12 write nothing. The upper bound must stay
// equal to the number of entries, or the index would run past the table.
void ZovSerializer::FileFormat(const Nullable<std::int32_t>& format) {
  static constexpr std::uint32_t kConsoleFormats[] = {1, 22, 20, 28, 29, 30, 31, 32, 52, 53, 50};
  if (const auto code = InRange(format, 1, 11)) Number("fileFormatType", kConsoleFormats[*code - 1]);
}

// Accepts null and then writes nothing, so writers can pass on the result of FileSystemInfoOf as
// it is.
void ZovSerializer::FileSystemDates(IZofDBFileSystemInfo* info) {
  if (info == nullptr) return;
  Date("dateTimeCreated", info->GetDateCreated());
  Date("dateTimeUpdated", info->GetDateLastModified());
}

// The size attribute is written in every case, as 0 when there is no file system information. With
// clusters of 32,768 bytes, for example, a size of 40,000 takes two clusters and is reported as
// 65,536 on disk.
void ZovSerializer::ContentSizes(IZofDBFileSystemInfo* info) {
  const std::int64_t size = info != nullptr ? info->GetSize() : 0;
  SignedNumber("size", size);
  // The size on the console's disk: whole clusters of the console's cluster size.
  if (host_ != nullptr && size >= 0) {
    SignedNumber("sizeOnDisk",
                 static_cast<std::int64_t>(host_->RoundUpToClusterSize(static_cast<std::uint64_t>(size))));
  }
}

// For elements whose size comes from a folder size command rather than from a single file. The
// aborter and the keep-alive callback are handed to that command.
void ZovSerializer::PackageSizes(const XpSharedPtr<IZofDBElement>& element, IZofDBFileSystemInfo* info,
                                 IZofAborter* aborter, IZofKeepAliveCallback* keepAlive) {
  std::int64_t size = 0;
  std::int64_t sizeOnDisk = 0;
  if (ZovCommandGetFolderSizeOnDisk::Run(aborter, &size, keepAlive, element, &sizeOnDisk) == 0) {
    SignedNumber("size", size);
    SignedNumber("sizeOnDisk", sizeOnDisk);
  } else {
    // On failure the command's own result is ignored, so no partial total is written. The stored
    // size, or 0, takes its place, and sizeOnDisk is missing from the element.
    SignedNumber("size", info != nullptr ? info->GetSize() : 0);
  }
}

// Returns a member function pointer so that the list and the single-object method share one choice
// of writer. Null means the type has no element in the document, and both callers then skip it.
ZovSerializer::ElementWriter ZovSerializer::WriterForType(std::uint32_t objectType) {
  switch (objectType) {
    case 0x10000000:
    case 0x10080000: return &ZovSerializer::WriteFileElement;
    case 0x10000100: return &ZovSerializer::WriteMusicElement;
    case 0x10000200: return &ZovSerializer::WritePhotoElement;
    case 0x10000400: return &ZovSerializer::WriteVideoElement;
    case 0x10000801: return &ZovSerializer::WriteGameElement;
    case 0x20040000: return &ZovSerializer::WriteSaveDataElement;
    case 0x20000000:
    case 0x20000200:
    case 0x20000400:
    case 0x10000101: return &ZovSerializer::WriteFolderElement;
    // Every type with top byte 0x40 is written as a folder, even one that FolderTypeCode does not
    // know; such a folder just lacks its type attribute.
    default: return (objectType >> 24) == 0x40 ? &ZovSerializer::WriteFolderElement : nullptr;
  }
}

// Entry i of the positions belongs to entry i of the elements, which is why unequal lengths are
// refused before the buffer is changed. Writers receive null for the requested items, so a listing
// carries no detail attributes.
bool ZovSerializer::WriteObjectMetadataList(std::uint32_t parent, const std::vector<std::uint32_t>& positions,
                                            const ZofDBElementList& elements, IZofAborter* aborter,
                                            IZofKeepAliveCallback* keepAlive) {
  if (positions.size() != elements.size()) return false;
  text_ = kMetadataHeader;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Checked before each element. On an abort the buffer is left without its closing tag, so it
    // is not a complete document.
    if (aborter != nullptr && aborter->IsAborted()) return false;
    // Null entries and types without a writer are left out, while the others keep their given
    // positions, so the index values in the text may have gaps.
    if (!elements[i]) continue;
    // The writer's result is not looked at: when it returns false it has already appended the
    // empty form, and the listing goes on.
    if (const ElementWriter writer = WriterForType(elements[i]->GetObjectType())) {
      (this->*writer)(parent, positions[i], elements[i], nullptr, aborter, keepAlive);
    }
  }
  text_ += kMetadataTrailer;
  return true;
}

// A type without a writer still gives true and an objectMetadata document with nothing inside. The
// optional is turned into a pointer: null asks for the plain element, while an empty vector
// already asks for the detail attributes.
bool ZovSerializer::WriteObjectMetadata(std::uint32_t parent, const XpSharedPtr<IZofDBElement>& element,
                                        const std::optional<std::vector<std::uint32_t>>& items, IZofAborter* aborter,
                                        IZofKeepAliveCallback* keepAlive) {
  if (!element) return false;
  text_ = kMetadataHeader;
  if (const ElementWriter writer = WriterForType(element->GetObjectType())) {
    (this->*writer)(parent, 0, element, items ? &*items : nullptr, aborter, keepAlive);
  }
  text_ += kMetadataTrailer;
  return true;
}

// Needs no metadata record: title and name both come from the path, and statusType is fixed at 1
// because there is no stored status to report.
bool ZovSerializer::WriteFileElement(std::uint32_t parent, std::uint32_t position,
                                     const XpSharedPtr<IZofDBElement>& element, const std::vector<std::uint32_t>*,
                                     IZofAborter*, IZofKeepAliveCallback*) {
  if (!element) {
    EmptyElement("file");
    return false;
  }
  IZofDBFileSystemInfo* info = FileSystemInfoOf(element);
  OpenElement("file", parent);
  Number("ohfi", element->GetHandle());
  Attribute("title", info != nullptr ? info->GetPath().GetBaseName() : XpString());
  ContentSizes(info);
  FileSystemDates(info);
  Attribute("name", LastComponent(info));
  Attribute("statusType", "1");
  Number("index", position);
  text_ += ">\n\t</file>\n";
  return true;
}

// The element must be both database content and hold a music record; otherwise the empty form is
// written. Text attributes without a value are left out rather than sent empty.
bool ZovSerializer::WriteMusicElement(std::uint32_t parent, std::uint32_t position,
                                      const XpSharedPtr<IZofDBElement>& element,
                                      const std::vector<std::uint32_t>* items, IZofAborter*, IZofKeepAliveCallback*) {
  auto* record = XpSharedPtr<IZofDBContent>::DynamicCast(element) ? RecordOf<ZofMetadataInfoMusic>(element) : nullptr;
  if (record == nullptr) {
    EmptyElement("music");
    return false;
  }
  IZofDBFileSystemInfo* info = FileSystemInfoOf(element);
  OpenElement("music", parent);
  Number("ohfi", element->GetHandle());
  if (record->title.HasValue()) Attribute("title", record->title.Value());
  ContentSizes(info);
  if (record->album.HasValue()) Attribute("album", record->album.Value());
  if (record->artist.HasValue()) Attribute("artist", record->artist.Value());
  Number("index", position);
  StatusType(record->statusType);
  FileSystemDates(info);
  FileFormat(record->fileFormat);
  Attribute("fileName", LastComponent(info));
  // The items only serve as a flag here: their presence adds the subtitle, and the codes
  // themselves are not read.
  if (items != nullptr && record->subTitle.HasValue()) Attribute("subtitle", record->subTitle.Value());
  text_ += ">\n";
  // The track is written only for status 1 and only if bitrate or codec is non-zero, where a
  // missing value counts as zero. With a bitrate of 128 and codec 0 the track appears and carries
  // codecType 0, because the accepted range starts at 0.
  const bool readable = record->statusType.HasValue() && record->statusType.Value() == 1;
  if (readable && (record->audioBitrate.ValueOr(0) != 0 || record->audioCodec.ValueOr(0) != 0)) {
    text_ += "\t\t<track ";
    Attribute("index", "1");
    Attribute("type", "1");
    if (record->audioBitrate.HasValue()) Number("bitrate", static_cast<std::uint32_t>(record->audioBitrate.Value()));
    if (const auto codec = InRange(record->audioCodec, 0, 27)) Number("codecType", *codec);
    if (record->duration.HasValue()) Number("duration", static_cast<std::uint64_t>(record->duration.Value()));
    text_ += "/>\n";
  }
  text_ += "\t</music>\n";
  return true;
}

// Serves still pictures and movies that are stored with a photo record; the two differ in element
// name and in where the orientation goes.
bool ZovSerializer::WritePhotoElement(std::uint32_t parent, std::uint32_t position,
                                      const XpSharedPtr<IZofDBElement>& element,
                                      const std::vector<std::uint32_t>* items, IZofAborter*, IZofKeepAliveCallback*) {
  auto* record = XpSharedPtr<IZofDBContent>::DynamicCast(element) ? RecordOf<ZofMetadataInfoPhoto>(element) : nullptr;
  if (record == nullptr) {
    EmptyElement("photo");
    return false;
  }
  // The presence of a movie profile version decides the kind. The chosen name is used for both the
  // start and the end tag, so the two cannot differ.
  const bool movie = record->movieProfileVersion.HasValue();
  const char* name = movie ? "video" : "photo";
  IZofDBFileSystemInfo* info = FileSystemInfoOf(element);
  OpenElement(name, parent);
  Number("ohfi", element->GetHandle());
  if (record->title.HasValue()) Attribute("title", record->title.Value());
  ContentSizes(info);
  Number("index", position);
  Date("dateTimeOriginal", record->dateTimeOriginal);
  FileFormat(record->fileFormat);
  FileSystemDates(info);
  Attribute("fileName", LastComponent(info));
  StatusType(record->statusType);
  // Computed once and used in one of two places: on the element itself for a photo, on the track
  // for a movie. A value outside 1 to 8 appears in neither.
  const auto orientation = InRange(record->orientation, 1, 8);
  if (!movie && orientation) Number("orientationType", *orientation);
  if (items != nullptr && record->subTitle.HasValue()) Attribute("subtitle", record->subTitle.Value());
  if (movie) Attribute("tarqMovieProfile", record->movieProfileVersion.Value());
  text_ += ">\n";
  // Width, height and codec are reported only for status 1; otherwise the element has no track
  // child.
  if (record->statusType.HasValue() && record->statusType.Value() == 1) {
    text_ += "\t\t<track ";
    Attribute("index", "1");
    if (record->width.HasValue()) Number("width", static_cast<std::uint32_t>(record->width.Value()));
    if (record->height.HasValue()) Number("height", static_cast<std::uint32_t>(record->height.Value()));
    Attribute("type", "3");
    if (const auto codec = InRange(record->photoCodec, 0, 27)) Number("codecType", *codec);
    if (movie) {
      if (record->duration.HasValue()) Number("duration", static_cast<std::uint64_t>(record->duration.Value()));
      if (orientation) Number("orientationType", *orientation);
    }
    text_ += "/>\n";
  }
  text_ += "\t</";
  text_ += name;
  text_ += ">\n";
  return true;
}

// Works like the music writer but keeps the content pointer, because the licence and caption
// handles are read from it rather than from the record.
bool ZovSerializer::WriteVideoElement(std::uint32_t parent, std::uint32_t position,
                                      const XpSharedPtr<IZofDBElement>& element,
                                      const std::vector<std::uint32_t>* items, IZofAborter*, IZofKeepAliveCallback*) {
  const auto content = XpSharedPtr<IZofDBContent>::DynamicCast(element);
  auto* record = content ? RecordOf<ZofMetadataInfoVideo>(element) : nullptr;
  if (record == nullptr) {
    EmptyElement("video");
    return false;
  }
  const bool detail = items != nullptr;
  IZofDBFileSystemInfo* info = FileSystemInfoOf(element);
  OpenElement("video", parent);
  Number("ohfi", element->GetHandle());
  if (record->title.HasValue()) Attribute("title", record->title.Value());
  ContentSizes(info);
  // Written in listings as well, whereas music and photo add the subtitle only when items were
  // requested.
  if (record->subTitle.HasValue()) Attribute("subtitle", record->subTitle.Value());
  Number("index", position);
  FileSystemDates(info);
  FileFormat(record->fileFormat);
  Attribute("fileName", LastComponent(info));
  if (record->parentalLevel.HasValue()) {
    Number("parentalLevel", static_cast<std::uint32_t>(record->parentalLevel.Value()));
  }
  StatusType(record->statusType);
  // These longer texts and the release date are added only when items were requested, which keeps
  // listings short.
  if (detail) {
    if (record->explanation.HasValue()) Attribute("explanation", record->explanation.Value());
    Date("dateTimeReleased", record->dateReleased);
    if (record->copyright.HasValue()) Attribute("copyright", record->copyright.Value());
  }
  text_ += ">\n";
  const bool readable = record->statusType.HasValue() && record->statusType.Value() == 1;
  // The picture track takes index 1 and type 2, the sound track below index 2 and type 1. Duration
  // is given on the picture track only.
  if (readable) {
    text_ += "\t\t<track ";
    Attribute("index", "1");
    Attribute("type", "2");
    if (record->width.HasValue()) Number("width", static_cast<std::uint32_t>(record->width.Value()));
    if (record->height.HasValue()) Number("height", static_cast<std::uint32_t>(record->height.Value()));
    if (record->videoBitrate.HasValue()) Number("bitrate", static_cast<std::uint32_t>(record->videoBitrate.Value()));
    if (const auto codec = InRange(record->videoCodec, 0, 27)) Number("codecType", *codec);
    if (record->duration.HasValue()) Number("duration", static_cast<std::uint64_t>(record->duration.Value()));
    text_ += "/>\n";
  }
  // Same condition as for music: a video with neither audio bitrate nor audio codec gets no second
  // track.
  if (readable && (record->audioBitrate.ValueOr(0) != 0 || record->audioCodec.ValueOr(0) != 0)) {
    text_ += "\t\t<track ";
    Attribute("index", "2");
    Attribute("type", "1");
    if (record->audioBitrate.HasValue()) Number("bitrate", static_cast<std::uint32_t>(record->audioBitrate.Value()));
    if (const auto codec = InRange(record->audioCodec, 0, 27)) Number("codecType", *codec);
    text_ += "/>\n";
  }
  // Both conditions are needed: a non-empty account in the record and a licence on the content.
  // Neither this child nor the caption below depends on the status, so they can appear without any
  // track.
  if (record->account.HasValue() && !record->account.Value().IsEmpty() && content->HasLicense()) {
    text_ += "\t\t<drm ";
    Number("ohfiLicense", content->GetLicenseHandle());
    text_ += "/>\n";
  }
  if (content->HasClosedCaption()) {
    text_ += "\t\t<cc ";
    Number("ohfi", content->GetClosedCaptionHandle());
    text_ += "/>\n";
  }
  text_ += "\t</video>\n";
  return true;
}

// Takes title and name from the path, as the file writer does, but gets its sizes through
// PackageSizes, so a large package can make this call slow.
bool ZovSerializer::WriteGameElement(std::uint32_t parent, std::uint32_t position,
                                     const XpSharedPtr<IZofDBElement>& element, const std::vector<std::uint32_t>*,
                                     IZofAborter* aborter, IZofKeepAliveCallback* keepAlive) {
  if (!element) {
    EmptyElement("game");
    return false;
  }
  IZofDBFileSystemInfo* info = FileSystemInfoOf(element);
  OpenElement("game", parent);
  Number("ohfi", element->GetHandle());
  Attribute("title", info != nullptr ? info->GetPath().GetBaseName() : XpString());
  Attribute("name", LastComponent(info));
  PackageSizes(element, info, aborter, keepAlive);
  Number("index", position);
  FileSystemDates(info);
  text_ += ">\n\t</game>\n";
  return true;
}

// RecordOf also catches a null element, which must happen before FileSystemInfoOf dereferences it.
bool ZovSerializer::WriteSaveDataElement(std::uint32_t parent, std::uint32_t position,
                                         const XpSharedPtr<IZofDBElement>& element, const std::vector<std::uint32_t>*,
                                         IZofAborter* aborter, IZofKeepAliveCallback* keepAlive) {
  auto* record = RecordOf<ZofMetadataInfoSaveData>(element);
  if (record == nullptr) {
    EmptyElement("saveData");
    return false;
  }
  IZofDBFileSystemInfo* info = FileSystemInfoOf(element);
  OpenElement("saveData", parent);
  Number("ohfi", element->GetHandle());
  if (record->title.HasValue()) Attribute("title", record->title.Value());
  PackageSizes(element, info, aborter, keepAlive);
  Number("index", position);
  // Only the creation date is taken from the file system. The update date comes from the record
  // further down, so FileSystemDates must not be used here: it would write dateTimeUpdated twice,
  // and a repeated attribute is not well-formed XML.
  if (info != nullptr) Date("dateTimeCreated", info->GetDateCreated());
  if (record->detail.HasValue()) Attribute("detail", record->detail.Value());
  if (record->dirName.HasValue()) Attribute("dirName", record->dirName.Value());
  if (record->saveDataTitle.HasValue()) Attribute("savedataTitle", record->saveDataTitle.Value());
  Date("dateTimeUpdated", record->dateUpdated);
  StatusType(record->statusType);
  text_ += ">\n\t</saveData>\n";
  return true;
}

// Covers folders on disk and database groupings alike. Which counts appear depends on the
// collection interfaces the element implements, found by dynamic_cast; a count that fails is left
// out and the element is still written.
bool ZovSerializer::WriteFolderElement(std::uint32_t parent, std::uint32_t position,
                                       const XpSharedPtr<IZofDBElement>& element,
                                       const std::vector<std::uint32_t>* items, IZofAborter* aborter,
                                       IZofKeepAliveCallback* keepAlive) {
  if (!element) {
    EmptyElement("folder");
    return false;
  }
  const std::uint32_t type = element->GetObjectType();
  OpenElement("folder", parent);
  Number("ohfi", element->GetHandle());
  if (const std::uint32_t code = FolderTypeCode(type)) Number("type", code);
  XpString title;
  // The result is kept because the month handling below needs a title that was really read.
  const bool titled = element->GetTitle(title) == XP_S_OK;
  if (titled) Attribute("title", title);
  Number("index", position);
  if (IsRealFolder(type)) {
    IZofDBFileSystemInfo* info = FileSystemInfoOf(element);
    FileSystemDates(info);
    Attribute("name", LastComponent(info));
  }
  // These two types get their creation date from the title, read as year and month. "2013/07"
  // gives 2013 and 7; "2013" alone is enough too, since the month then stays at its preset 1. A
  // title that does not start with a number matches nothing, and no date is written.
  if ((type == 0x40000203 || type == 0x40000204) && titled) {
    int year = 0;
    int month = 1;
    if (std::sscanf(title.ToUtf8().c_str(), "%d/%d", &year, &month) >= 1) {
      const XpString created = XpMonthStartIso8601(month, year);
      if (!created.IsEmpty()) Attribute("dateTimeCreated", created);
    }
  }
  const IZofCapabilityInformation& caps = ZovRequestCapabilities();
  // Shared by the three counts below; each one writes it only after its own call has succeeded, so
  // an old value is not sent.
  std::int32_t count = 0;
  if (auto* albums = dynamic_cast<IZofDBAlbumCollection*>(element.Get());
      albums && albums->CountAlbums(caps, &count) == 0) {
    Number("numOfAlbums", static_cast<std::uint32_t>(count));
  }
  if (auto* folders = dynamic_cast<IZofDBFolderCollection*>(element.Get());
      folders && folders->CountFolders(0, &count) == 0) {
    // Consoles before 01800010 read the number of folders under the albums' name.
    const XpSharedPtr<ZovTarqInfo> info = host_ != nullptr ? host_->GetTarqInfo() : XpSharedPtr<ZovTarqInfo>();
    // The versions are compared as text, which gives the numeric order only while they have the
    // same number of digits: "01700000" sorts before "01800010". Without an information record the
    // older name is used.
    const bool folderName = info && info->GetVersion().ToUtf8() >= std::string("01800010");
    Number(folderName ? "numOfFolders" : "numOfAlbums", static_cast<std::uint32_t>(count));
  }
  if (auto* contents = dynamic_cast<IZofDBContentCounter*>(element.Get());
      contents && contents->CountContents(caps, &count) == 0) {
    Number("numOfContents", static_cast<std::uint32_t>(count));
  }
  // Must run before the start tag is closed below, because RequestedFolderItem adds attributes to
  // this element.
  if (items != nullptr) {
    // A code the console repeats is answered once: a repeated attribute is not well-formed XML.
    std::vector<std::uint32_t> done;
    for (std::uint32_t item : *items) {
      if (std::find(done.begin(), done.end(), item) != done.end()) continue;
      done.push_back(item);
      RequestedFolderItem(item, element, aborter, keepAlive);
    }
  }
  text_ += ">\n\t</folder>\n";
  return true;
}

// Answers one requested code by adding attributes to the folder's open start tag. Unknown codes
// and failed queries add nothing, so the console may get fewer answers than it asked for.
void ZovSerializer::RequestedFolderItem(std::uint32_t item, const XpSharedPtr<IZofDBElement>& element,
                                        IZofAborter* aborter, IZofKeepAliveCallback* keepAlive) {
  const IZofCapabilityInformation& caps = ZovRequestCapabilities();
  switch (item) {
    case 2:
      if (auto* album = dynamic_cast<IZofDBMusicAlbum*>(element.Get())) {
        XpString artist;
        // The artist is written only when the call reports success, so a failed lookup does not
        // turn into an empty name.
        if (album->GetAlbumArtist(caps, artist) == 0) Attribute("artist", artist);
      }
      return;
    case 30: {
      std::int32_t count = 0;
      // An element that can count its own items is the final word: even when that count fails the
      // method returns here, without trying the collection command below.
      if (auto* collection = dynamic_cast<IZofDBItemCollection*>(element.Get())) {
        if (collection->CountItems(ZovRequestAccountId(), caps, &count) == 0) {
          Number("numOfItems", static_cast<std::uint32_t>(count));
        }
        return;
      }
      // Other database objects count the files below them; a path object has no such count.
      XpSharedPtr<IZofDBObjectCollection> files;
      // The collection is requested by the element's handle and the number of handles in it is
      // reported. The pointer is tested as well as the result code, before it is used.
      if (ZovCommandGetObjectCollection::Run(files, keepAlive, {element->GetHandle()}) == 0 && files) {
        Number("numOfItems", files->GetHandles().size());
      }
      return;
    }
    case 37: {
      // Sizes are answered only for types whose top byte is 0x20, so a database grouping gets no
      // size attributes.
      if (!IsRealFolder(element->GetObjectType())) return;
      std::int64_t size = 0;
      std::int64_t sizeOnDisk = 0;
      // The folder command supplies both sizes. If it fails, the file size command is tried, which
      // gives only the plain size, so sizeOnDisk is then missing; if both fail, nothing is
      // written.
      if (ZovCommandGetFolderSizeOnDisk::Run(aborter, &size, keepAlive, element, &sizeOnDisk) == 0) {
        SignedNumber("size", size);
        SignedNumber("sizeOnDisk", sizeOnDisk);
      } else if (ZovCommandGetFileSize::Run(aborter, &size, keepAlive, element) == 0) {
        SignedNumber("size", size);
      }
      return;
    }
    default: return;
  }
}
