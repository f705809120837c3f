/*
 * Moves request data between byte vectors and the device link in both directions. Incoming data
 * phases grow a capped buffer, which the parser then reads front to back with a bounds check
 * before each field. Outgoing data is served from a vector the caller keeps alive, if needed
 * behind a header that goes out with the first read. Integers are little-endian throughout.
 */
#include "ZovMemoryStream.h"

#include <cstring>
#include <new>

#include "XpTextConv.h"

// Seeking past the end is allowed and allocates nothing; the next write fills the gap with zeros.
XpResult ZovMemoryStream::Seek(std::int64_t offset, int origin) {
  if (origin != 0) return XP_E_NOTIMPL;
  if (offset < 0) return XP_E_INVALIDARG;
  position_ = static_cast<std::uint64_t>(offset);
  return XP_S_OK;
}

// Shrinks as well as grows, and leaves the write position alone.
XpResult ZovMemoryStream::SetSize(std::uint64_t size) {
  if (size > maximumSize_) return ZOV_E_DATA_TOO_LARGE;
  try {
    data_.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return 0x8401;
  }
  return XP_S_OK;
}

XpResult ZovMemoryStream::Write(const void* data, std::uint32_t count) {
  if (data == nullptr) return XP_E_INVALIDARG;
  // The sum cannot wrap, as Seek admits no position above the signed 64-bit range. With 10 bytes
  // held, 4 bytes at position 8 end at 12 and grow the buffer by 2; a write that ends earlier
  // keeps the tail.
  const std::uint64_t end = position_ + count;
  if (end > data_.size()) {
    const XpResult result = SetSize(end);
    if (result != XP_S_OK) return result;
  }
  if (count > 0) std::memcpy(data_.data() + position_, data, count);
  position_ = end;
  return XP_S_OK;
}

XpResult ZovMtpBufferParser::ReadUInt32(std::uint32_t* value) {
  if (!Has(4)) return ZOV_E_DATA_TOO_SHORT;
  const std::uint8_t* p = data_->data() + position_;
  *value = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  position_ += 4;
  return XP_S_OK;
}

XpResult ZovMtpBufferParser::ReadUInt64(std::uint64_t* value) {
  // Checking all 8 bytes first means neither half can fail, so a short buffer never loses its low
  // half.
  if (!Has(8)) return ZOV_E_DATA_TOO_SHORT;
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  ReadUInt32(&low);
  ReadUInt32(&high);
  *value = static_cast<std::uint64_t>(high) << 32 | low;
  return XP_S_OK;
}

XpResult ZovMtpBufferParser::ReadText(XpString* text) {
  const std::uint32_t start = position_;
  std::uint32_t length = 0;
  const XpResult result = ReadUInt32(&length);
  if (result != XP_S_OK) return result;
  *text = XpString();
  if (length == 0) return XP_S_OK;
  if (!Has(length)) {
    // Gives the length word back, so the position is again where the text began.
    position_ = start;
    return ZOV_E_DATA_TOO_SHORT;
  }
  // The console frames the empty text also as its NUL alone.
  if (length == 1) {
    position_ += length;
    return XP_S_OK;
  }
  const char* bytes = reinterpret_cast<const char*>(data_->data() + position_);
  // Leaves out the terminator: "ab" arrives with length 3, yields 2 characters and takes 7 bytes
  // in all.
  const std::string utf8(bytes, length - 1);
  if (utf8.find('\0') != std::string::npos) return ZOV_E_BAD_TEXT;
  XpString converted = XpStringFromUtf8StdString(utf8);
  // The input has at least one byte here, so an empty result means the conversion failed.
  if (converted.IsEmpty()) return ZOV_E_BAD_TEXT;
  *text = converted;
  position_ += length;
  return XP_S_OK;
}

XpResult ZovMtpBufferParser::ReadBytes(std::uint32_t count, std::vector<std::uint8_t>* bytes) {
  if (!Has(count)) return ZOV_E_DATA_TOO_SHORT;
  bytes->assign(data_->begin() + position_, data_->begin() + position_ + count);
  position_ += count;
  return XP_S_OK;
}

XpResult ZovWriteMtpString(const XpString& text, IZovStream* stream) {
  const std::int32_t length = text.GetLength();
  // The count must fit one byte, so 254 units is the limit. Units are UTF-16, so a character
  // outside the basic plane uses two.
  if (length >= 255) return ZOV_E_STRING_TOO_LONG;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(1 + 2 * (length + 1));
  // "Hi" becomes 02 48 00 69 00 00 00, and the empty text three zero bytes.
  bytes.push_back(static_cast<std::uint8_t>(length));
  for (char16_t unit : text.View()) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return stream->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

XpResult ZovMemStreamReader::Read(void* buffer, std::uint32_t count, std::uint32_t* countRead) {
  *countRead = 0;
  // The end is an error code, not a read of 0 bytes: 10 bytes read by fours give 4, 4, 2 and then
  // 0x8104.
  if (position_ >= data_.size()) return 0x8104;
  const std::uint64_t left = data_.size() - position_;
  const std::uint32_t n = static_cast<std::uint32_t>(count < left ? count : left);
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  *countRead = n;
  return XP_S_OK;
}

XpResult ZovAppendHeaderStreamReader::Read(void* buffer, std::uint32_t count, std::uint32_t* countRead) {
  *countRead = 0;
  if (buffer == nullptr || count == 0 || count > 0x7FFFFFFF) return XP_E_INVALIDARG;
  if (headerDelivered_) return body_.Read(buffer, count, countRead);
  // The flag is still unset here, so the caller can try again with a larger buffer.
  if (count < header_.size()) return XP_E_OPERATION;
  headerDelivered_ = true;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::memcpy(out, header_.data(), header_.size());
  // The rest of the buffer is filled from the body at once: a 12-byte header in a 512-byte read
  // leaves room for 500 body bytes.
  const std::uint32_t rest = count - static_cast<std::uint32_t>(header_.size());
  XpResult result = XP_S_OK;
  std::uint32_t bodyRead = 0;
  if (rest > 0) result = body_.Read(out + header_.size(), rest, &bodyRead);
  *countRead = bodyRead + static_cast<std::uint32_t>(header_.size());
  return result;
}
