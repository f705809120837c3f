#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IZofDBElement.h"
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

class IZovRequestHost;
class IZofKeepAliveCallback;

// Builds one XML document for the console in UTF-8; one instance per task. The host gives the
// console's information record and cluster size (null: none held).
class ZovSerializer {
 public:
  explicit ZovSerializer(IZovRequestHost* host = nullptr) : host_(host) {}
  virtual ~ZovSerializer() = default;

  // The objectMetadata listing: one element per entry, at its position. False when the vectors
  // differ in length (text untouched) or when the aborter stops it (the text must not be sent).
  bool WriteObjectMetadataList(std::uint32_t parent, const std::vector<std::uint32_t>& positions,
                               const ZofDBElementList& elements, IZofAborter* aborter,
                               IZofKeepAliveCallback* keepAlive);
  // One element at position 0; with requested items (even none) it carries its details.
  bool WriteObjectMetadata(std::uint32_t parent, const XpSharedPtr<IZofDBElement>& element,
                           const std::optional<std::vector<std::uint32_t>>& items, IZofAborter* aborter,
                           IZofKeepAliveCallback* keepAlive);

  // The element writers: each appends one element, or its empty form and false.
  bool WriteFileElement(std::uint32_t parent, std::uint32_t position, const XpSharedPtr<IZofDBElement>& element,
                        const std::vector<std::uint32_t>* items, IZofAborter* aborter,
                        IZofKeepAliveCallback* keepAlive);
  bool WriteMusicElement(std::uint32_t parent, std::uint32_t position, const XpSharedPtr<IZofDBElement>& element,
                         const std::vector<std::uint32_t>* items, IZofAborter* aborter,
                         IZofKeepAliveCallback* keepAlive);
  bool WritePhotoElement(std::uint32_t parent, std::uint32_t position, const XpSharedPtr<IZofDBElement>& element,
                         const std::vector<std::uint32_t>* items, IZofAborter* aborter,
                         IZofKeepAliveCallback* keepAlive);
  bool WriteVideoElement(std::uint32_t parent, std::uint32_t position, const XpSharedPtr<IZofDBElement>& element,
                         const std::vector<std::uint32_t>* items, IZofAborter* aborter,
                         IZofKeepAliveCallback* keepAlive);
  bool WriteGameElement(std::uint32_t parent, std::uint32_t position, const XpSharedPtr<IZofDBElement>& element,
                        const std::vector<std::uint32_t>* items, IZofAborter* aborter,
                        IZofKeepAliveCallback* keepAlive);
  bool WriteSaveDataElement(std::uint32_t parent, std::uint32_t position, const XpSharedPtr<IZofDBElement>& element,
                            const std::vector<std::uint32_t>* items, IZofAborter* aborter,
                            IZofKeepAliveCallback* keepAlive);
  bool WriteFolderElement(std::uint32_t parent, std::uint32_t position, const XpSharedPtr<IZofDBElement>& element,
                          const std::vector<std::uint32_t>* items, IZofAborter* aborter,
                          IZofKeepAliveCallback* keepAlive);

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
  using ElementWriter = bool (ZovSerializer::*)(std::uint32_t, std::uint32_t, const XpSharedPtr<IZofDBElement>&,
                                                const std::vector<std::uint32_t>*, IZofAborter*,
                                                IZofKeepAliveCallback*);
  static ElementWriter WriterForType(std::uint32_t objectType);
  void Attribute(const char* name, const std::string& value);
  void Attribute(const char* name, const XpString& value);
  void Number(const char* name, std::uint64_t value);
  void SignedNumber(const char* name, std::int64_t value);
  void Date(const char* name, const XpDateTime& utc);
  void OpenElement(const char* name, std::uint32_t parent);
  void EmptyElement(const char* name);
  void StatusType(const Nullable<std::int32_t>& status);
  void FileFormat(const Nullable<std::int32_t>& format);
  void FileSystemDates(IZofDBFileSystemInfo* info);
  void ContentSizes(IZofDBFileSystemInfo* info);
  void PackageSizes(const XpSharedPtr<IZofDBElement>& element, IZofDBFileSystemInfo* info, IZofAborter* aborter,
                    IZofKeepAliveCallback* keepAlive);
  void RequestedFolderItem(std::uint32_t item, const XpSharedPtr<IZofDBElement>& element, IZofAborter* aborter,
                           IZofKeepAliveCallback* keepAlive);

  IZovRequestHost* host_;
  std::string text_;
};

// The PC's fixed capability document (1,593 bytes).
const std::string& ZovCapabilityInfoDocument();

bool ZovSettingInfoParse(const XpString& text, XpSharedPtr<ZofXmlElement>* root);
XpSharedPtr<ZofXmlElement> ZovSettingInfoGetAccounts(const XpSharedPtr<ZofXmlElement>& root);
XpSharedPtr<ZofXmlElement> ZovSettingInfoFindAccount(const XpSharedPtr<ZofXmlElement>& root, const XpString& name);
