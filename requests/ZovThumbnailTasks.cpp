/*
 * Answers a console request for the thumbnail of one content item. Execute looks up the element
 * and, by kind_, reads a stored thumbnail, reads a picture file lying beside a video, or renders a
 * new picture from a photo. Each source fills the same Picture, with the image bytes in a memory
 * file and its description in the other fields. SendPicture then packs both into one block and
 * sends it. A source that fails or yields no bytes ends in the response that no thumbnail is
 * present.
 */
#include "ZovThumbnailTasks.h"

#include <cstdlib>
#include <vector>

#include "IZovApplication.h"
#include "XpFile.h"
#include "XpFileUtil.h"
#include "XpPath.h"
#include "ZofMetadataInfo.h"
#include "ZofRegistrationContext.h"
#include "ZovBrowseCommands.h"
#include "ZovConfiguration.h"
#include "ZovDBThumbnailInfo.h"
#include "ZovMemoryStream.h"
#include "ZovSerializer.h"
#include "ZovSizeCommands.h"
#include "ZovStreamAdapters.h"
#include "ZovTarqInfo.h"
#include "ZovTaskBufferUtility.h"
#include "ZovTransferTaskHelpers.h"

namespace {

constexpr std::uint32_t kMusicFile = 0x10000100;
constexpr std::uint32_t kPhotoFile = 0x10000200;
constexpr std::uint32_t kVideoFile = 0x10000400;
// These results do not reach the console: Execute turns any failing step into the same response.
// ReadStored's failures also make Execute try another source.
constexpr XpResult kNoThumbnailFile = 0xE001;
constexpr XpResult kNoAccount = 0xE107;
constexpr XpResult kNotPhoto = 0xE106;
// Sent to the console as the codec and compared with the one it asks for. Execute compares the
// stored codec with a literal 17, which has to stay equal to this value.
constexpr std::uint32_t kCodecJpeg = 17;
constexpr std::uint32_t kCodecPng = 18;

// Decodes a picture (the whole file, or the byte range when offset is not 0), scales it into the
// box and encodes it (format 0 JPEG, 1 PNG) into the memory file with the content library's image
// command.
XpResult LibraryConverter(const XpString& path, XpMemoryFile& output, std::int32_t format, std::int64_t offset,
                          std::int64_t size, std::int32_t width, std::int32_t height, std::int32_t* outWidth,
                          std::int32_t* outHeight, IZofKeepAliveCallback* keepAlive) {
  std::uint32_t producedWidth = 0;
  std::uint32_t producedHeight = 0;
  // The memory file has to be open for writing before the command encodes into it.
  output.Open(XP_FILE_WRITE, 0);
  const XpResult result =
      ZovCommandConvertImage::Run(path, &output, format, offset, size, static_cast<std::uint32_t>(width),
                                  static_cast<std::uint32_t>(height), 0, &producedWidth, &producedHeight, keepAlive);
  *outWidth = static_cast<std::int32_t>(producedWidth);
  *outHeight = static_cast<std::int32_t>(producedHeight);
  return result;
}

// Empty when there is no application, which callers treat like a missing account.
XpString AccountId() {
  IZovApplication* application = ZovGetApplication();
  return application != nullptr ? application->GetConfiguration().GetAccountId() : XpString();
}

// Reads length bytes at offset of a file into the memory file; at most the thumbnail limit.
XpResult ReadIntoMemory(const XpString& path, std::int64_t offset, std::int64_t length, XpMemoryFile& output) {
  XpFile file;
  XpResult result = file.OpenPath(path, XP_FILE_READ, XP_FILE_SHARE_READ);
  if (result != XP_S_OK) return result;
  // A negative length means the whole file, as ReadSidecar asks with -1.
  if (length < 0) length = file.GetSize();
  // Checked before the buffer is allocated, because the length may come from a thumbnail record or
  // from a file of any size.
  if (length > ZOV_MAX_THUMBNAIL_SIZE) return XP_E_OUTOFMEMORY;
  if (length <= 0 || offset < 0) return XP_E_FILE_INVALIDARG;
  result = file.Seek(offset, XP_SEEK_BEGIN);
  if (result != XP_S_OK) return result;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  std::uint64_t got = 0;
  result = file.Read(bytes.data(), bytes.size(), &got);
  if (result != XP_S_OK) return result;
  // A record can promise more than the file holds: if 5000 bytes are expected and 3000 arrive, the
  // read fails instead of sending a picture with an empty tail. The output is opened only after
  // this point, so a failed read leaves it as it was.
  if (got != bytes.size()) return XP_E_EOF;
  output.Open(XP_FILE_WRITE, 0);
  std::uint64_t written = 0;
  return output.Write(bytes.data(), bytes.size(), &written);
}

bool IsOnlyFile(const XpString& path) { return XpPathExists(path) && !XpIsDirectory(path); }

}  // namespace

// Kind 1 takes the stored thumbnail, with a fallback; kind 2 takes the file beside a video; kinds
// 0 and 3 render, kind 0 in the format the console prefers. A failed element lookup returns its
// own result, before any thumbnail response is chosen.
XpResult ZovTaskEventSendObjectThumb::Execute() {
  XpSharedPtr<IZofDBElement> element;
  XpResult result = ZovLookUpTaskElement(*this, handle_, element);
  if (result != XP_S_OK) return result;
  Picture picture;
  picture.data.Open(XP_FILE_WRITE, 0);
  const bool video = element->GetObjectType() == kVideoFile;
  XpResult step = XP_S_OK;
  // For anything but a video, kind 2 leaves step at XP_S_OK and the picture empty, and the size
  // check below turns that into the no-thumbnail response. Unknown kinds end the same way.
  if (kind_ == 2 && video) step = ReadSidecar(element, picture);
  switch (kind_) {
    case 1: {
      XpSharedPtr<IZofDBThumbnailInfo> record;
      step = ReadStored(element, picture, record);
      if (step == XP_S_OK) {
        // A lookup that succeeds without a record leaves the picture empty; the fallbacks below
        // are for failed reads only.
        if (record) {
          picture.aspectRatio = 1.0;
          picture.codec = static_cast<std::uint32_t>(record->GetCodecType());
          picture.width = static_cast<std::uint32_t>(record->GetWidth());
          picture.height = static_cast<std::uint32_t>(record->GetHeight());
          picture.orientation = static_cast<std::uint32_t>(record->GetOrientation());
          picture.origin = element->GetObjectType() == kPhotoFile && record->GetCodecType() == 17 ? 1 : 2;
        }
      } else if (video) {
        // Videos are not rendered, since Render accepts photos only, so a file beside the video is
        // the one other source.
        step = ReadSidecar(element, picture);
      } else {
        step = Render(element, true, picture);
      }
      break;
    }
    case 0:
    case 3: step = Render(element, kind_ == 0, picture); break;
    default: break;
  }
  // The size is tested as well as the result, because several paths above succeed without
  // producing any bytes.
  if (step != XP_S_OK || picture.data.GetSize() == 0) {
    SetResponseCode(RESPONSE_CODE_NO_THUMBNAIL_PRESENT);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  return SendPicture(picture);
}

// The block is a 4-byte text length, the metadata text with its closing NUL, an 8-byte picture
// size and the picture. With 200 bytes of text and a picture of 5000 bytes it takes 4 + 200 + 8 +
// 5000 = 5212 bytes.
XpResult ZovTaskEventSendObjectThumb::SendPicture(Picture& picture) {
  ZovSerializer serializer;
  serializer.WriteThumbnailMetadata(kind_, picture.codec, picture.width, picture.height, picture.orientation,
                                    picture.aspectRatio, picture.origin);
  const std::string& text = serializer.GetText();
  const std::uint32_t textSize = serializer.GetTextSizeWithNul();
  const auto pictureSize = static_cast<std::uint64_t>(picture.data.GetSize());
  const std::uint64_t total = 4 + textSize + 8 + pictureSize;
  std::vector<std::uint8_t> phase(static_cast<std::size_t>(total));
  ZovTaskBufferUtility buffer(&phase, static_cast<std::uint32_t>(total));
  std::uint8_t length[4];
  std::uint8_t size[8];
  // Written byte by byte, lowest first, so the result does not depend on the byte order of the
  // host: a text size of 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) length[i] = static_cast<std::uint8_t>(textSize >> (8 * i));
  for (int i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(pictureSize >> (8 * i));
  if (buffer.Write(length, 4) != XP_S_OK || buffer.Write(text.c_str(), textSize) != XP_S_OK ||
      buffer.Write(size, 8) != XP_S_OK ||
      buffer.Write(picture.data.GetBuffer(), static_cast<std::uint32_t>(pictureSize)) != XP_S_OK) {
    SetResponseCode(RESPONSE_CODE_GENERAL_ERROR);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  ZovMemStreamReader reader(phase);
  return ZovSendTaskData(*this, OPERATION_CODE_SEND_OBJECT_THUMBNAIL, reader);
}

// Looks in the console's own description for the child element of that object type and reads three
// attributes from it. On failure the outputs are left untouched, so Render keeps its defaults.
XpResult ZovTaskEventSendObjectThumb::GetPreferredThumbnailFormat(std::uint32_t objectType, std::uint32_t* codec,
                                                                  std::uint32_t* width, std::uint32_t* height) {
  IZovRequestHost* host = GetRequestHost();
  XpSharedPtr<ZovTarqInfo> info = host != nullptr ? host->GetTarqInfo() : XpSharedPtr<ZovTarqInfo>();
  if (!info || !info->GetRoot()) return ZOV_E_TASK_NOT_CONNECTED;
  const char16_t* name = objectType == kPhotoFile   ? u"photoThumb"
                         : objectType == kMusicFile ? u"musicThumb"
                         : objectType == kVideoFile ? u"videoThumb"
                                                    : nullptr;
  if (name == nullptr) return ZOV_E_TASK_NOT_CONNECTED;
  XpSharedPtr<ZofXmlElement> element = info->GetRoot()->FindChild(XpString(name));
  if (!element) return ZOV_E_TASK_NOT_CONNECTED;
  auto number = [&element](const char16_t* attribute) {
    const std::string text = element->GetAttribute(XpString(attribute)).ToUtf8();
    // Text that does not start with a number gives 0, which Render takes as no size given.
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  };
  *codec = number(u"codecType");
  *width = number(u"width");
  *height = number(u"height");
  return XP_S_OK;
}

// Fetches the thumbnail record of handle_ and reads the byte range it names. XP_S_OK with a null
// record means that the lookup worked but found nothing, so the caller must test record before
// using it.
XpResult ZovTaskEventSendObjectThumb::ReadStored(const XpSharedPtr<IZofDBElement>& element, Picture& picture,
                                                 XpSharedPtr<IZofDBThumbnailInfo>& record) {
  const XpString account = AccountId();
  if (account.IsEmpty()) return kNoAccount;
  XpResult result = ZovCommandGetThumbnailInfo::Run(account, handle_, this, record);
  if (result != XP_S_OK) return result;
  if (!record) return XP_S_OK;
  const XpString path = record->GetFilePath();
  const XpString own = ZovElementFilePath(element.Get());
  // For a video whose own path is known, the record counts only if it points into the video file
  // itself. Otherwise this fails, and Execute goes on to the file beside the video.
  if (element->GetObjectType() == kVideoFile && !own.IsEmpty() && !XpPathsEqual(path, own)) return kNoThumbnailFile;
  if (path.IsEmpty()) return kNoThumbnailFile;
  result = ReadIntoMemory(path, record->GetOffset(), record->GetLength(), picture.data);
  return result;
}

// Tries the video's base path with four extensions in a fixed order: a base of clip gives
// clip.thm, clip.THM, clip.jpg and clip.JPG.
XpResult ZovTaskEventSendObjectThumb::ReadSidecar(const XpSharedPtr<IZofDBElement>& element, Picture& picture) {
  if (!element->HasMetadataInfo()) return XP_E_FILE_NOT_FOUND;
  if (element->GetObjectType() != kVideoFile) return kNotPhoto;
  const XpString path = ZovElementFilePath(element.Get());
  if (path.IsEmpty()) return XP_E_FILE_NOT_FOUND;
  const XpPath file(path, XP_PATH_KIND_FILE);
  const XpString base = file.GetParent().Append(file.GetBaseName(), XP_PATH_KIND_FILE).GetString();
  for (const char16_t* extension : {u".thm", u".THM", u".jpg", u".JPG"}) {
    XpString candidate = base;
    candidate += XpString(extension);
    if (!IsOnlyFile(candidate)) continue;
    const XpResult result = ReadIntoMemory(candidate, 0, -1, picture.data);
    if (result == XP_S_OK) picture.origin = 3;
    // The first file that exists decides, even if it cannot be read; later extensions are not
    // tried then.
    return result;
  }
  return XP_E_FILE_NOT_FOUND;
}

// Scales a photo into a box and encodes it anew. The element is taken by value because a
// collection is replaced below by one of its items, without changing the caller's pointer.
XpResult ZovTaskEventSendObjectThumb::Render(XpSharedPtr<IZofDBElement> element, bool preferred, Picture& picture) {
  IZovApplication* application = ZovGetApplication();
  if (application == nullptr) return ZOV_E_TASK_NO_DEVICE;
  const XpString account = AccountId();
  if (auto* collection = dynamic_cast<IZofDBItemCollection*>(element.Get())) {
    std::uint32_t item = 0;
    XpSharedPtr<IZofDBElement> itemElement;
    if (collection->GetItem(account, application->GetCapabilityInformation(), &item) != XP_S_OK ||
        ZovCommandGetElement::RunByHandle(item, true, this, itemElement) != XP_S_OK || !itemElement) {
      return ZOV_E_TASK_NO_DEVICE;
    }
    // From here on the type, path and orientation are those of the item, not of the collection
    // that was asked for.
    element = itemElement;
  }
  if (element->GetObjectType() != kPhotoFile || !element->HasMetadataInfo()) return ZOV_E_TASK_NO_DEVICE;
  const auto* photo = dynamic_cast<const ZofMetadataInfoPhoto*>(element->GetMetadataInfo());
  if (photo != nullptr && photo->fileFormat.HasValue() && photo->fileFormat.Value() == 1) return ZOV_E_TASK_NO_DEVICE;
  // These defaults hold when the console states no preference: JPEG within 160 by 120.
  std::uint32_t codec = kCodecJpeg;
  std::uint32_t width = 160;
  std::uint32_t height = 120;
  if (preferred) {
    std::uint32_t wantedCodec = 0;
    std::uint32_t wantedWidth = 0;
    std::uint32_t wantedHeight = 0;
    if (GetPreferredThumbnailFormat(kPhotoFile, &wantedCodec, &wantedWidth, &wantedHeight) == XP_S_OK) {
      codec = wantedCodec == kCodecPng ? kCodecPng : kCodecJpeg;
      // The size is taken only as a pair. A width of 320 with a height of 0 keeps the default 160
      // by 120, while the wanted codec still applies.
      if (wantedWidth != 0 && wantedHeight != 0) {
        width = wantedWidth;
        height = wantedHeight;
      }
    }
  } else {
    width = 320;
    height = 240;
  }
  const XpString path = ZovElementFilePath(element.Get());
  std::int64_t offset = 0;
  std::int64_t size = 0;
  // An .mpo file can record where its representative image lies, and then only that byte range is
  // decoded. If the metadata cannot be read or gives no offset, offset stays 0 and the whole file
  // is decoded.
  if (XpPathGetExtension(path).CompareNoCase(u".mpo") == 0) {
    ZofRegistrationContextPtr context;
    if (ZovCommandGetMetadata::Run(XpPath(path, XP_PATH_KIND_FILE), kPhotoFile, context) == XP_S_OK) {
      if (auto* photoContext = dynamic_cast<ZofPhotoRegistrationContext*>(context.Get())) {
        const ZofMetadataInfoPhoto& record = photoContext->record;
        if (record.repImageOffset.HasValue() && record.repImageOffset.Value() != 0) {
          offset = record.repImageOffset.Value();
          size = record.repImageSize.HasValue() ? record.repImageSize.Value() : 0;
        }
      }
    }
  }
  std::int32_t producedWidth = 0;
  std::int32_t producedHeight = 0;
  const XpResult result =
      LibraryConverter(path, picture.data, codec == kCodecPng ? 1 : 0, offset, size, static_cast<std::int32_t>(width),
                       static_cast<std::int32_t>(height), &producedWidth, &producedHeight, this);
  if (result != XP_S_OK) return result;
  // The size sent is the one the converter produced, which may be smaller than the box asked for.
  picture.width = static_cast<std::uint32_t>(producedWidth);
  picture.height = static_cast<std::uint32_t>(producedHeight);
  picture.codec = codec;
  picture.orientation = 1;
  if (account.IsEmpty()) return kNoAccount;
  XpSharedPtr<IZofDBThumbnailInfo> record;
  // Asks with the element's own handle rather than handle_, which for a collection would name the
  // collection. Without a record the orientation stays 1.
  if (ZovCommandGetThumbnailInfo::Run(account, element->GetHandle(), this, record) == XP_S_OK && record) {
    picture.orientation = static_cast<std::uint32_t>(record->GetOrientation());
  }
  picture.aspectRatio = 1.0;
  // The origin tells the sources apart: 1 and 2 come from a stored record, 3 from a file beside
  // the video, 4 and 5 from rendering with and without the console's preference.
  picture.origin = preferred ? 4 : 5;
  return XP_S_OK;
}
