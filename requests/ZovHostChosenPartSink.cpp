/*
 * Receives a part of an object over the device link and writes it into a file that already exists.
 * The receiving task builds the sink, runs one data-in operation into it and then compares the
 * bytes written with the size asked for. Inside the sink, the leading bytes are dropped first, the
 * file is opened by the first chunk that arrives, and the rest goes to the file in strict order.
 * When the sink itself refuses the data, it keeps a response code that the task prefers to the one
 * from the device.
 */
#include "ZovHostChosenPartSink.h"

#include <algorithm>

#include "XpFileUtil.h"
#include "ZovMemoryStream.h"
#include "ZovTask.h"

XpResult ZovGetPartOfObjectSpecifiedByHostStream::Seek(std::int64_t offset, int origin) {
  // The device link seeks to the data phase's running count before every chunk: only that
  // position (header bytes included) is accepted, so the part is written strictly in order.
  if (origin != 0 || offset < 0) return XP_E_WRONGSTATE;
  // After the 8 header bytes and 100 bytes of content only offset 108 passes.
  if (static_cast<std::uint64_t>(offset) != skipped_ + written_) return XP_E_WRONGSTATE;
  return XP_S_OK;
}

// Both refusals come before the file is opened, so a refused part leaves the file as it was.
XpResult ZovGetPartOfObjectSpecifiedByHostStream::OpenAtOffset() {
  if (!XpIsExistingFile(path_)) {
    response_ = 0xA00A;
    file_.Close();
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // A FAT file ends at 4 GiB minus 1 byte: offset 0xFFFFFF00 with size 0xFF just fits, size 0x100
  // does not. The second test catches a sum that wraps around 64 bits and would look small.
  const bool endsPast4GiB = offset_ + partSize_ > 0xFFFFFFFFull || offset_ + partSize_ < offset_;
  if (endsPast4GiB && XpIsFatVolumePath(path_)) {
    response_ = 0xA005;
    file_.Close();
    return ZOV_E_TASK_RESPONSE_SET;
  }
  XpResult result = file_.Open(XP_FILE_READWRITE, XP_FILE_SHARE_READ);
  if (result == XP_S_OK) result = file_.Seek(static_cast<std::int64_t>(offset_), 0);
  if (result != XP_S_OK) {
    file_.Close();
    return result;
  }
  opened_ = true;
  return XP_S_OK;
}

XpResult ZovGetPartOfObjectSpecifiedByHostStream::Write(const void* data, std::uint32_t count) {
  if (data == nullptr) return XP_E_INVALIDARG;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (skipped_ < kSkippedBytes) {
    // The header may be split over chunks: after a chunk of 5 bytes, a chunk of 10 loses its first
    // 3 and leaves 7 to write.
    const std::uint32_t skip = std::min(count, kSkippedBytes - skipped_);
    skipped_ += skip;
    bytes += skip;
    count -= skip;
  }
  if (!opened_) {
    const XpResult result = OpenAtOffset();
    if (result != XP_S_OK) return result;
  }
  if (count == 0) return XP_S_OK;
  // Bytes past the part asked for would leave the file longer than the object.
  if (count > partSize_ - written_) {
    // The whole chunk is refused, not cut to fit. written_ never passes partSize_, so the
    // subtraction in the test cannot wrap.
    response_ = 0xA004;
    file_.Close();
    return ZOV_E_TASK_RESPONSE_SET;
  }
  std::uint64_t done = 0;
  const XpResult result = file_.Write(bytes, count, &done);
  if (result != XP_S_OK) {
    file_.Close();
    return result;
  }
  // Counts what the file took, so a short write shows up as a short part at the end.
  written_ += done;
  return XP_S_OK;
}

XpResult ZovTaskEvent::ReceiveHostChosenPart(std::uint32_t consoleHandle, const XpString& path, std::uint64_t offset,
                                             std::uint64_t size) {
  ZovGetPartOfObjectSpecifiedByHostStream sink(path, offset, size);
  std::uint32_t response = 0;
  // 64-bit values travel as two 32-bit parameters, high half first: offset 0x100000010 becomes 1
  // and 0x10.
  const std::vector<std::uint32_t> parameters{consoleHandle, static_cast<std::uint32_t>(offset >> 32),
                                              static_cast<std::uint32_t>(offset),
                                              static_cast<std::uint32_t>(size >> 32), static_cast<std::uint32_t>(size)};
  XpResult result =
      device_->ExecuteDataIn(OPERATION_CODE_GET_PART_OF_OBJECT_SPECIFIED_BY_HOST, parameters, &sink, &response, this);
  responseCode_ = response;
  if (sink.GetResponse() != RESPONSE_CODE_OK) responseCode_ = sink.GetResponse();
  sink.Close();
  // A part that came short is not the object.
  if (result == XP_S_OK && sink.GetWritten() != size) result = ZOV_E_DATA_TOO_SHORT;
  return result;
}
