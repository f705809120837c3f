/*
 * Decodes a binary account ticket into an AccountRecord. ParseTicket checks the four header bytes,
 * unwraps two nested levels of items with six-byte headers, then reads the fields inside, which
 * have four-byte headers. An ItemReader finds items by tag and hands each out as a TLV copy, whose
 * typed getters check tag and size. Failures travel as exceptions until ParseTicket turns them
 * into a code.
 */
#include "KvLibTicket.h"

#include <cstdio>

namespace KvLib {

namespace {

constexpr std::size_t kHeaderSize = 4;
// Two tag bytes and a four-byte length; at the innermost level the length shrinks to two bytes.
constexpr std::size_t kOuterItemHeader = 6;
constexpr std::size_t kInnerItemHeader = 4;

// The caller guarantees that count bytes are readable. More than four would push the first ones
// out of the 32-bit result; the bytes 01 02 give 0x0102.
std::uint32_t ReadBigEndian(const std::uint8_t* bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Walks a sequence of items from a shared position; each item's length is checked against the
// bytes left before the position moves (a length near 2^32 must not wrap the sum).
class ItemReader {
 public:
  ItemReader(const Bytes& data, bool innermost) : data_(data), innermost_(innermost) {
    if (data_.size() < HeaderSize()) throw Error(kErrorMissingItem);
  }

  // The next item with the tag and a non-zero length, from the current position on; the
  // position ends after it. Missing: Error 0x80048304.
  TLV Find(std::uint16_t tag) {
    // The position never passes the end of the data, so this unsigned subtraction cannot wrap. A
    // tail shorter than a header ends the search as a missing item.
    while (data_.size() - position_ >= HeaderSize()) {
      const std::uint8_t* item = data_.data() + position_;
      const std::uint16_t itemTag = static_cast<std::uint16_t>(ReadBigEndian(item, 2));
      const std::size_t length = innermost_ ? ReadBigEndian(item + 2, 2) : ReadBigEndian(item + 2, 4);
      // With 10 bytes left at the innermost level the header takes 4, so a length of 6 is accepted
      // and 7 is refused.
      if (length > data_.size() - position_ - HeaderSize()) throw Error(kErrorMissingItem);
      const std::size_t size = HeaderSize() + length;
      Bytes raw(item, item + size);
      // The position moves before the tag is compared, so skipped items are used up as well.
      // Successive searches must therefore ask for tags in the order the ticket stores them.
      position_ += size;
      if (itemTag == tag && length != 0) {
        // A short innermost item is padded to a readable header; its lengths stay its own.
        if (raw.size() < kOuterItemHeader) raw.resize(kOuterItemHeader, 0);
        return TLV(raw);
      }
    }
    throw Error(kErrorMissingItem);
  }

 private:
  std::size_t HeaderSize() const { return innermost_ ? kInnerItemHeader : kOuterItemHeader; }

  // A reference, not a copy: the buffer has to outlive the reader and keep its size.
  const Bytes& data_;
  bool innermost_;
  std::size_t position_ = 0;
};

}  // namespace

I5Header::I5Header(const Bytes& ticket) {
  if (ticket.size() < kHeaderSize) throw Error(kErrorShortTicket);
  for (std::size_t i = 0; i < kHeaderSize; ++i) bytes_[i] = ticket[i];
}

// The low half of the first byte and the last two bytes are not examined, so 41 00 passes as well
// as 40 00.
bool I5Header::IsValid() const { return (bytes_[0] >> 4) == 4 && bytes_[1] == 0; }

// The raw bytes do not tell their level, so both readings of the length are kept and the getters
// choose. For an innermost item length32_ is meaningless, as its lower half holds the first two
// value bytes.
TLV::TLV(const Bytes& raw) : raw_(raw) {
  if (raw_.size() < kOuterItemHeader) throw Error(kErrorMissingItem);
  tag_ = static_cast<std::uint16_t>(ReadBigEndian(raw_.data(), 2));
  length32_ = ReadBigEndian(raw_.data() + 2, 4);
  length16_ = static_cast<std::uint16_t>(ReadBigEndian(raw_.data() + 2, 2));
}

// Clamping to the available bytes keeps the copy inside raw_. For an innermost item with a
// one-byte value, padded from 5 to 6 bytes, the length of 1 keeps the padding out of the result.
Bytes TLV::Value(std::size_t headerSize, std::size_t length) const {
  if (headerSize > raw_.size()) return Bytes();
  const std::size_t available = raw_.size() - headerSize;
  if (length > available) length = available;
  return Bytes(raw_.begin() + static_cast<std::ptrdiff_t>(headerSize),
               raw_.begin() + static_cast<std::ptrdiff_t>(headerSize + length));
}

std::string TLV::GetIA5String() const {
  if (tag_ != 4) throw std::domain_error("Not IA5STRING");
  const Bytes value = Value(kInnerItemHeader, length16_);
  return std::string(value.begin(), value.end());
}

Bytes TLV::GetBinary(bool shortLength) const {
  if (tag_ != 0 && tag_ != 8 && tag_ != 0x3000 && tag_ != 0x3002 && tag_ != 0x3010) {
    throw std::domain_error("Not BINARY");
  }
  return shortLength ? Value(kInnerItemHeader, length16_) : Value(kOuterItemHeader, length32_);
}

Bytes TLV::GetValue(bool shortLength) const {
  return shortLength ? Value(kInnerItemHeader, length16_) : Value(kOuterItemHeader, length32_);
}

// The value must be 8 bytes long, and its top bit becomes the sign.
std::int64_t TLV::GetLong() const {
  if (tag_ != 2) throw std::domain_error("Not LONG");
  return static_cast<std::int64_t>(ReadUInt64(Value(kInnerItemHeader, length16_)));
}

std::int32_t TLV::GetInteger() const {
  if (tag_ != 1) throw std::domain_error("Not INTEGER");
  return static_cast<std::int32_t>(ReadUInt32(Value(kInnerItemHeader, length16_)));
}

double TLV::GetTimeInMillis() const {
  if (tag_ != 7) throw std::domain_error("Not TIME IN MILLIS");
  return static_cast<double>(ReadUInt64(Value(kInnerItemHeader, length16_)));
}

std::uint16_t ReadUInt16(const Bytes& bytes) {
  if (bytes.size() != 2) throw std::invalid_argument("Invalid binary data.");
  return static_cast<std::uint16_t>(ReadBigEndian(bytes.data(), 2));
}

std::uint32_t ReadUInt32(const Bytes& bytes) {
  if (bytes.size() != 4) throw std::invalid_argument("Invalid binary data.");
  return ReadBigEndian(bytes.data(), 4);
}

std::uint64_t ReadUInt64(const Bytes& bytes) {
  if (bytes.size() != 8) throw std::invalid_argument("Invalid binary data.");
  // The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(ReadBigEndian(bytes.data(), 4)) << 32) | ReadBigEndian(bytes.data() + 4, 4);
}

// The position in the table is the ticket's number, so entries must not be reordered or merged: 7
// and 17 both give "pt", 1 and 18 both give "en".
XpString LanguageCode(std::uint32_t number) {
  static const char16_t* const kCodes[] = {u"ja", u"en", u"fr", u"es", u"de", u"it", u"nl", u"pt", u"ru", u"ko",
                                           u"ch", u"zh", u"fi", u"sv", u"da", u"no", u"pl", u"pt", u"en", u"tr"};
  return number < sizeof(kCodes) / sizeof(kCodes[0]) ? XpString(kCodes[number]) : XpString(u"en");
}

// An Error keeps its own code, while any other exception, such as a getter's wrong tag or size,
// becomes kErrorMissingItem. The record is written after the last read, so a malformed ticket
// leaves it as it was.
std::uint32_t ParseTicket(const Bytes& ticket, AccountRecord& record) {
  try {
    if (!I5Header(ticket).IsValid()) throw Error(kErrorBadHeader);
    const Bytes body(ticket.begin() + kHeaderSize, ticket.end());
    const Bytes ticketBody = ItemReader(body, false).Find(0).GetBinary(false);
    const Bytes fields = ItemReader(ticketBody, false).Find(0x3000).GetBinary(false);

    ItemReader reader(fields, true);
    // The values of items 1 and 7 are dropped, but both must be present with the right size, and
    // reading them moves the reader on to the account id.
    reader.Find(1).GetInteger();
    reader.Find(7).GetTimeInMillis();
    const std::int64_t accountId = reader.Find(2).GetLong();
    if (accountId == 0) throw Error(kErrorMissingItem);
    char digits[17];
    std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(accountId));
    std::u16string reversed;
    // Walks the digit pairs from the last to the first, which reverses the bytes but not the
    // digits within a byte: 0x0123456789abcdef becomes "efcdab8967452301".
    for (int group = 7; group >= 0; --group) {
      reversed.push_back(static_cast<char16_t>(digits[group * 2]));
      reversed.push_back(static_cast<char16_t>(digits[group * 2 + 1]));
    }

    const std::string onlineId = reader.Find(4).GetIA5String();
    if (onlineId.empty()) throw Error(kErrorMissingItem);
    TLV region = reader.Find(8);
    const Bytes regionBytes = region.GetBinary(true);
    if (regionBytes.size() < 4) throw Error(kErrorMissingItem);
    // Bytes 0 and 1 are the country and bytes 2 and 3 the language number: 'G', 'B', 0, 1 gives
    // country "GB" and language "en".
    const std::uint32_t language = ReadUInt16(Bytes(regionBytes.begin() + 2, regionBytes.begin() + 4));
    std::uint32_t value = 0;
    // Just the reader's Error is forgiven here. An item that is present but not 4 bytes long
    // raises std::invalid_argument and fails the whole ticket.
    try {
      value = ReadUInt32(reader.Find(0x3011).GetValue(true));
    } catch (const Error&) {
      value = 0;  // the item is optional
    }

    record.language = LanguageCode(language);
    record.country =
        XpString(std::u16string{static_cast<char16_t>(regionBytes[0]), static_cast<char16_t>(regionBytes[1])});
    record.onlineId = XpString(std::u16string(onlineId.begin(), onlineId.end()));
    record.value = value;
    record.accountId = XpString(reversed);
    return 0;
  } catch (const Error& error) {
    return error.GetCode();
  } catch (...) {
    return kErrorMissingItem;
  }
}

}  // namespace KvLib
