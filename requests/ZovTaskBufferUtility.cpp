/*
 * Serialises data for an MTP device and describes PC files in MTP terms. A bounded writer copies
 * bytes into a vector that was sized beforehand, and the data-phase text is framed through it.
 * ObjectInfo datasets take another path: ZovMakeMtpObjectInfo fills the record from the file
 * system, with ZovGetMtpObjectFormat choosing the format code, and ZovWriteMtpObjectInfo turns the
 * record into bytes through a memory stream. Failures come back as XpResult codes.
 */
#include "ZovTaskBufferUtility.h"

#include <cstdio>
#include <cstring>

#include "XpDateTime.h"
#include "XpFile.h"
#include "XpPath.h"
#include "XpTextConv.h"
#include "ZovMemoryStream.h"

XpResult ZovTaskBufferUtility::Write(const void* source, std::uint32_t count) {
  if (source == nullptr || count == 0) return 0xE202;
  // Subtracting keeps the test from wrapping, as position_ + count could in 32 bits; position_
  // never passes capacity_. With capacity 8 and position 4, a count of 5 is refused because 4 < 5.
  // The second test covers a vector that is smaller than the stated capacity.
  if (capacity_ - position_ < count || target_->size() < static_cast<size_t>(position_) + count) return 0x8401;
  std::memcpy(target_->data() + position_, source, count);
  position_ += count;
  return XP_S_OK;
}

XpResult ZovMakeDataPhaseText(const std::string& text, std::vector<std::uint8_t>* out) {
  // The limit keeps n + 5 within 32 bits and above n.
  if (text.size() > 0x7FFFFFF0u) return 0x8401;
  const std::uint32_t n = static_cast<std::uint32_t>(text.size());
  // Five extra bytes: four for the length prefix and one for the NUL. "abc" gives n = 3, a vector
  // of 8 bytes, the prefix 04 00 00 00, then the three letters and the NUL.
  out->assign(static_cast<size_t>(n) + 5, 0);
  ZovTaskBufferUtility writer(out, n + 5);
  const std::uint32_t length = n + 1;
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  XpResult result = writer.Write(prefix, 4);
  // c_str() guarantees the terminating NUL, so n + 1 bytes can be read from it.
  if (result == XP_S_OK) result = writer.Write(text.c_str(), n + 1);
  return result;
}

namespace {

// Shifting makes the byte order independent of the host: 0xB014 as 16 bits becomes 14 B0. The
// width written is that of T, so changing a field's type in MtpObjectInfo changes the layout of
// the dataset.
template <typename T>
XpResult WriteLittleEndian(ZovMemoryStream& stream, T value) {
  std::uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return stream.Write(bytes, sizeof(T));
}

bool HasExtension(const XpString& path, const char16_t* extension) {
  return XpPathGetExtension(path).CompareNoCase(extension) == 0;
}

}  // namespace

XpResult ZovWriteMtpObjectInfo(const MtpObjectInfo* info, std::vector<std::uint8_t>& out) {
  if (info == nullptr) return ZOV_E_STRING_TOO_LONG;
  ZovMemoryStream stream;
  XpResult r = XP_S_OK;
  // Keeps the first failure. The argument is evaluated before the call, so later writes still run
  // after an error, but their results are dropped and the local stream is discarded.
  auto step = [&r](XpResult next) {
    if (r == XP_S_OK) r = next;
  };
  // The dataset carries no field tags, so the order and widths of these writes are the format
  // itself.
  step(WriteLittleEndian(stream, info->storageId));
  step(WriteLittleEndian(stream, info->objectFormat));
  step(WriteLittleEndian(stream, info->protectionStatus));
  step(WriteLittleEndian(stream, info->compressedSize));
  step(WriteLittleEndian(stream, info->thumbFormat));
  step(WriteLittleEndian(stream, info->thumbCompressedSize));
  step(WriteLittleEndian(stream, info->thumbWidth));
  step(WriteLittleEndian(stream, info->thumbHeight));
  step(WriteLittleEndian(stream, info->imageWidth));
  step(WriteLittleEndian(stream, info->imageHeight));
  step(WriteLittleEndian(stream, info->imageBitDepth));
  step(WriteLittleEndian(stream, info->parentObject));
  step(WriteLittleEndian(stream, info->associationType));
  step(WriteLittleEndian(stream, info->associationDescription));
  step(WriteLittleEndian(stream, info->sequenceNumber));
  if (r == XP_S_OK) r = ZovWriteMtpString(info->fileName, &stream);
  if (r == XP_S_OK) r = ZovWriteMtpString(info->captureDate, &stream);
  if (r == XP_S_OK) r = ZovWriteMtpString(info->modificationDate, &stream);
  if (r == XP_S_OK) r = ZovWriteMtpString(info->keywords, &stream);
  if (r != XP_S_OK) return r;
  // The caller's vector is touched only here, after every write has succeeded.
  out.insert(out.end(), stream.GetData().begin(), stream.GetData().end());
  return XP_S_OK;
}

// Tries the console content folders first, then the account file extensions, then the media
// metadata. On a failure return format is left untouched, so the caller's preset value survives.
XpResult ZovGetMtpObjectFormat(const XpString& path, std::uint16_t& format, IZovMtpDeviceServices* services) {
  if (path.IsEmpty()) return ZOV_E_STRING_TOO_LONG;
  if (services == nullptr) return 0xE301;
  const struct {
    XpString folder;
    std::uint16_t format;
  } folders[] = {{services->GetAppFolder(), 0xB014},
                 {services->GetQgameFolder(), 0xB007},
                 {services->GetQsavedataFolder(), 0xB00A}};
  // Location beats extension: an ".mnl" file inside the app folder gets 0xB014, not 0xB400.
  for (const auto& entry : folders) {
    if (entry.folder.IsEmpty()) return 0xE301;
    if (XpComparePaths(path, entry.folder) == XP_PATH_INSIDE) {
      format = entry.format;
      return XP_S_OK;
    }
  }
  if (HasExtension(path, u".mnl")) {
    format = 0xB400;
    return XP_S_OK;
  }
  if (HasExtension(path, u".m4t")) {
    format = 0xB402;
    return XP_S_OK;
  }
  IZovMtpDeviceServices::FormatMetadata metadata;
  bool found = false;
  const XpResult result = services->GetMetadataByPath(path, &metadata, &found);
  if (result != XP_S_OK) return result;
  if (!found) return 0xE102;
  switch (metadata.kind) {
    case 0x100:
      format = metadata.audioCodec == 12                                  ? 0x3009
               : (metadata.audioCodec == 13 || metadata.audioCodec == 15) ? 0x3008
                                                                          : 0x3000;
      break;
    case 0x200:
      switch (metadata.photoCodec) {
        case 17:
        case 27: format = 0x3801; break;
        case 18: format = 0x380A; break;
        case 19: format = 0x380B; break;
        case 20: format = 0x3804; break;
        case 21: format = 0x3806; break;
        default: format = 0x3000;
      }
      break;
    case 0x400:
      // The ".mnv" extension decides before the codec is looked at; otherwise codec 2 gives
      // 0xB982, codec 3 gives 0xB984 and other codecs fall back to 0x3000.
      if (HasExtension(path, u".mnv")) format = 0xB411;
      else format = metadata.videoCodec == 2 ? 0xB982 : metadata.videoCodec == 3 ? 0xB984 : 0x3000;
      break;
    case 0: break;  // no metadata record keeps the format
    case 6: break;  // a playlist keeps it too
    default: format = 0x3000;
  }
  return XP_S_OK;
}

XpResult ZovMakeMtpObjectInfo(const XpString& path, MtpObjectInfo& info, std::uint32_t parentHandle,
                              std::uint64_t* size, IZovMtpDeviceServices* services) {
  std::uint16_t format = 0x3000;
  // The result is not examined: when the lookup fails, format still holds the 0x3000 set above.
  ZovGetMtpObjectFormat(path, format, services);
  XpFile file(path);
  const XpResult opened = file.Open(XP_FILE_READ, XP_FILE_SHARE_READ);
  if (opened != XP_S_OK) return opened;
  const std::int64_t fileSize = file.GetSize();
  if (fileSize < 0) return XP_E_FAIL;
  // The full 64-bit size is handed out separately because the dataset field below has only 32
  // bits.
  if (size != nullptr) *size = static_cast<std::uint64_t>(fileSize);
  info.objectFormat = format;
  info.storageId = 0x10001;
  info.parentObject = parentHandle;
  // Saturates from 4 GiB upwards: a file of 5 GiB reports 0xFFFFFFFF here and 5368709120 through
  // size.
  info.compressedSize = fileSize >= 0x100000000LL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(fileSize);
  info.fileName = XpPathGetFileName(path);
  XpDateTime created;
  XpDateTime modified;
  const XpResult times = file.GetTimes(&created, &modified, nullptr);
  // On this return info and size have already been partly filled, so a caller should use them only
  // after XP_S_OK.
  if (times != XP_S_OK) return times;
  info.captureDate = XpDateTimeToCompactText(created);
  info.modificationDate = XpDateTimeToCompactText(modified);
  return XP_S_OK;
}
