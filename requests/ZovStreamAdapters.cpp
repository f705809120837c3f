/*
 * Connects PC files to the streams of the device link, in both directions. The reader serves a
 * checked range of an open file: Attach must succeed first, then bytes leave through Read, or
 * through GetFileRange with SkipRead counting them. The part stream works the other way: its first
 * Write must hold the whole header, which selects the element, has its file checked and opened,
 * and sets where the payload goes; later writes continue from there. Refusals the console must
 * learn about are kept as a response code for the task to read.
 */
#include "ZovStreamAdapters.h"

#include <functional>

#include "XpFileUtil.h"
#include "ZovBrowseCommands.h"
#include "ZovMemoryStream.h"
#include "ZovTask.h"

namespace {

// The highest end offset allowed: at offset 0xFFFFFFF0 a part of 15 bytes still fits, while 16
// bytes are too many.
constexpr std::uint64_t kFatFileLimit = 0xFFFFFFFFull;

std::function<bool(const XpString&)>& FatProbe() {
  static std::function<bool(const XpString&)> probe;
  return probe;
}

}  // namespace

void ZovSetFatVolumeProbeForTesting(std::function<bool(const XpString&)> probe) { FatProbe() = std::move(probe); }

bool ZovIsFatVolume(const XpString& path) {
  if (FatProbe()) return FatProbe()(path);
  return XpIsFatVolumePath(path);
}

bool ZovPartTooLargeForVolume(const XpString& path, std::uint64_t offset, std::uint64_t size) {
  // The arithmetic comes first, so the volume is looked up only for ranges that pass the limit.
  return ZovRangeExceeds(offset, size, kFatFileLimit) && ZovIsFatVolume(path);
}

XpString ZovElementFilePath(IZofDBElement* element) {
  if (element == nullptr || !element->HasFileSystemInfo()) return XpString();
  IZofDBFileSystemInfo* info = element->GetFileSystemInfo();
  return info != nullptr ? info->GetPath().GetString() : XpString();
}

XpResult ZovFileStreamReader::Attach(XpAbstractFile* file, std::uint64_t length) {
  if (file == nullptr || length == 0) return XP_E_FILE_INVALIDARG;
  // The range starts where the file stands, so the caller seeks before attaching and must not move
  // the file between reads. With position 40 in a file of 100 bytes, a length of 60 is accepted
  // and 61 refused.
  const std::int64_t position = file->Tell();
  const std::int64_t size = file->GetSize();
  if (position < 0 || size < 0) return XP_E_FILE_INVALIDARG;
  // The console chooses offset and length; their sum must not wrap past the end check.
  if (ZovRangeExceeds(static_cast<std::uint64_t>(position), length, static_cast<std::uint64_t>(size))) {
    return XP_E_FILE_INVALIDARG;
  }
  file_ = file;
  length_ = length;
  read_ = 0;
  return XP_S_OK;
}

XpResult ZovFileStreamReader::Read(void* buffer, std::uint32_t count, std::uint32_t* countRead) {
  if (countRead != nullptr) *countRead = 0;
  if (buffer == nullptr || countRead == nullptr || count > 0x7FFFFFFF) return XP_E_INVALIDARG;
  if (file_ == nullptr) return XP_E_NOT_OPEN;
  const std::uint64_t left = length_ - read_;
  // Clips the request to the range: with 100 bytes attached and 90 read, a request for 32 gets 10.
  // At the end, the caller sees XP_S_OK with a count of 0.
  const std::uint64_t wanted = count < left ? count : left;
  if (wanted == 0) return XP_S_OK;
  std::uint64_t got = 0;
  const XpResult result = file_->Read(buffer, wanted, &got);
  if (result != XP_S_OK) return result;
  // The file shrank under us: the console must not get a range shorter than announced.
  if (got < wanted) return XP_E_EOF;
  read_ += got;
  *countRead = static_cast<std::uint32_t>(got);
  return XP_S_OK;
}

bool ZovFileStreamReader::GetFileRange(XpFileRange* range) {
  // Describes the rest of the range without advancing read_; SkipRead does that.
  return file_ != nullptr && XpGetFileRange(*file_, length_ - read_, range);
}

XpResult ZovFileStreamReader::SkipRead(std::uint64_t count) {
  if (XpResult r = XpSkipFileRange(file_, length_ - read_, count)) return r;
  read_ += count;
  return XP_S_OK;
}

ZovGetPartOfObjectStream::~ZovGetPartOfObjectStream() { file_.Close(); }

XpResult ZovGetPartOfObjectStream::SetSize(std::uint64_t size) {
  // Holds only until the header arrives, since WriteFirst replaces it with the declared part size.
  size_ = size;
  return XP_S_OK;
}

XpResult ZovGetPartOfObjectStream::Seek(std::int64_t offset, int origin) {
  if (origin != XP_SEEK_BEGIN) return XP_E_NOTIMPL;
  if (offset < 0) return XP_E_INVALIDARG;
  const auto position = static_cast<std::uint64_t>(offset);
  if (headerPending_) {
    written_ = position;
    return XP_S_OK;
  }
  // The device link counts data-phase bytes, header included; the file takes the payload at the
  // part's offset.
  if (position < kHeaderSize) return XP_E_INVALIDARG;
  // Position 120 means payload byte 100, so a part at offset 1000 continues at file position 1100.
  written_ = position - kHeaderSize;
  if (ZovRangeExceeds(partOffset_, written_, INT64_MAX)) return XP_E_INVALIDARG;
  file_.Seek(static_cast<std::int64_t>(partOffset_ + written_), XP_SEEK_BEGIN);
  return XP_S_OK;
}

XpResult ZovGetPartOfObjectStream::Write(const void* data, std::uint32_t count) {
  if (data == nullptr || count > 0x7FFFFFFF) return XP_E_INVALIDARG;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (headerPending_) return WriteFirst(bytes, count);
  return WritePayload(bytes, count);
}

XpResult ZovGetPartOfObjectStream::WritePayload(const std::uint8_t* data, std::uint32_t count) {
  // A first chunk of exactly 20 bytes is valid and leaves no payload to write.
  if (count == 0) return XP_S_OK;
  std::uint64_t done = 0;
  const XpResult result = file_.Write(data, count, &done);
  if (result != XP_S_OK) {
    file_.Close();
    return result;
  }
  written_ += done;
  // A short write without an error still fails the part, through the response code.
  if (done < count) {
    file_.Close();
    response_ = RESPONSE_CODE_TARQ_FAILED_OPERATE_OBJECT;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  return XP_S_OK;
}

XpResult ZovGetPartOfObjectStream::WriteFirst(const std::uint8_t* data, std::uint32_t count) {
  // The header is not gathered over several writes, so a shorter first chunk is refused.
  if (count < kHeaderSize) {
    response_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  const std::vector<std::uint8_t> header(data, data + kHeaderSize);
  ZovMtpBufferParser parser(&header);
  std::uint64_t offset = 0;
  std::uint64_t partSize = 0;
  XpResult result = parser.ReadUInt32(&handle_);
  if (result != XP_S_OK) {
    response_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return result;
  }
  if (parser.ReadUInt64(&offset) != XP_S_OK || parser.ReadUInt64(&partSize) != XP_S_OK) {
    response_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  XpSharedPtr<IZofDBElement> element;
  result = ZovCommandGetElement::RunByHandle(handle_, true, nullptr, element);
  if (result == ZOV_E_NO_COMMAND || (result == XP_S_OK && !element)) {
    response_ = RESPONSE_CODE_TARQ_INVALID_OHFI;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  if (result != XP_S_OK) return result;
  // Stored before the remaining checks, so the task can take the element even when the part is
  // refused below.
  element_ = element;
  if ((element->GetObjectType() >> 24) != 0x10) {
    response_ = RESPONSE_CODE_TARQ_INVALID_OHFI;
    return 0xE103;
  }
  const XpString path = ZovElementFilePath(element.Get());
  if (path.IsEmpty() || !XpIsExistingFile(path)) {
    response_ = RESPONSE_CODE_TARQ_NOT_EXIST_OBJECT;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // The whole declared part must fit, not only the bytes of this first chunk.
  if (ZovPartTooLargeForVolume(path, offset, partSize) || offset > INT64_MAX) {
    // Offsets above INT64_MAX also end here, because Seek takes a signed position.
    response_ = RESPONSE_CODE_TARQ_TOO_LARGE_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  result = file_.OpenPath(path, XP_FILE_READWRITE, XP_FILE_SHARE_READ);
  if (result == XP_S_OK) result = file_.Seek(static_cast<std::int64_t>(offset), XP_SEEK_BEGIN);
  if (result != XP_S_OK) {
    file_.Close();
    return result;
  }
  partOffset_ = offset;
  size_ = partSize;
  written_ = 0;
  // The rest of the first chunk is already payload: 1044 bytes leave 1024 to write.
  result = WritePayload(data + kHeaderSize, count - kHeaderSize);
  if (result != XP_S_OK) return result;
  headerPending_ = false;
  return XP_S_OK;
}
