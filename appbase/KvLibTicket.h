#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "XpString.h"

// The account service's binary ticket. All numbers are big-endian; every length is checked
// against the bytes left before it is used.
namespace KvLib {

constexpr std::uint32_t kErrorBadHeader = 0x80048301;
constexpr std::uint32_t kErrorShortTicket = 0x80048303;
constexpr std::uint32_t kErrorMissingItem = 0x80048304;

class Error : public std::runtime_error {
 public:
  explicit Error(std::uint32_t code) : std::runtime_error("KvLib::Error"), code_(code) {}
  std::uint32_t GetCode() const { return code_; }

 private:
  std::uint32_t code_;
};

using Bytes = std::vector<std::uint8_t>;

// The first four bytes: version nibble 4 and a zero second byte.
class I5Header {
 public:
  // Fewer than 4 bytes: Error 0x80048303.
  explicit I5Header(const Bytes& ticket);
  bool IsValid() const;

 private:
  std::uint8_t bytes_[4] = {0, 0, 0, 0};
};

// One item: a 16-bit tag, a 32-bit (outer levels) or 16-bit (innermost level) length, the value.
class TLV {
 public:
  // Fewer than 6 bytes: Error 0x80048304.
  explicit TLV(const Bytes& raw);
  std::uint16_t GetTag() const { return tag_; }
  std::uint32_t GetLength32() const { return length32_; }
  std::uint16_t GetLength16() const { return length16_; }

  // Getters of the typed values; std::domain_error when the tag does not fit, and
  // std::invalid_argument when the value has the wrong size.
  std::string GetIA5String() const;
  Bytes GetBinary(bool shortLength) const;
  std::int64_t GetLong() const;
  std::int32_t GetInteger() const;
  double GetTimeInMillis() const;
  // The value whatever the tag.
  Bytes GetValue(bool shortLength) const;

 private:
  // The value after a header of the given size, as far as the raw bytes hold it.
  Bytes Value(std::size_t headerSize, std::size_t length) const;

  Bytes raw_;
  std::uint16_t tag_ = 0;
  std::uint32_t length32_ = 0;
  std::uint16_t length16_ = 0;
};

// Big-endian readers of exactly 2, 4 or 8 bytes (else std::invalid_argument
// "Invalid binary data.").
std::uint16_t ReadUInt16(const Bytes& bytes);
std::uint32_t ReadUInt32(const Bytes& bytes);
std::uint64_t ReadUInt64(const Bytes& bytes);

// What a ticket says about the account.
struct AccountRecord {
  XpString untouched;
  XpString language;   // two letters
  XpString country;    // the two country bytes as text
  XpString accountId;  // 16 lower-case hex digits, least significant byte first
  XpString onlineId;
  std::uint32_t value = 0;  // item 0x3011
};

// The language code of a ticket's language number ("en" above 19).
XpString LanguageCode(std::uint32_t number);

// 0 when the record was filled; otherwise the failure's code (non-zero), the record partly
// filled. Never throws.
std::uint32_t ParseTicket(const Bytes& ticket, AccountRecord& record);

}  // namespace KvLib
