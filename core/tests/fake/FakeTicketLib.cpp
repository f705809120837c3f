// An account-ticket library that answers from memory: a well-formed ticket for the password
// "open-sesame", the status word "NG" with the code 77 for any other.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Writes the lowest size bytes of the value, highest byte first: 0x3011 in two bytes is 30 11.
void Put(std::string& out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A tag of two bytes, the length, then the value. Item(1, Number(7, 4), 2) gives 00 01 00 04 00 00
// 00 07.
std::string Item(std::uint16_t tag, const std::string& value, int lengthSize) {
  std::string out;
  Put(out, tag, 2);
  Put(out, value.size(), lengthSize);
  return out + value;
}

std::string Number(std::uint64_t value, int size) {
  std::string out;
  Put(out, value, size);
  return out;
}

std::string Ticket() {
  const std::string fields = Item(1, Number(7, 4), 2) + Item(7, Number(1400000000000ULL, 8), 2) +
                             Item(2, Number(0x0102030405060708ULL, 8), 2) + Item(4, "player", 2) +
                             Item(8, std::string("us\0\1", 4), 2) + Item(0x3011, Number(42, 4), 2);
  // The explicit length keeps the zero bytes, at which a plain literal would end. The two outer
  // items have four-byte lengths, the fields inside two-byte ones.
  return std::string("\x41\0\0\0", 4) + Item(0, Item(0x3000, fields, 4), 4);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int32_t Initialize(const char*, int32_t) { return 0; }

__attribute__((visibility("default"))) int32_t GetTicket(const char*, const char* password, const char*,
                                                         uint8_t** block, int32_t* ticketLength, char** statusWord,
                                                         int32_t* statusCode) {
  // A wrong password still returns 0; the caller learns of it from the status word and code.
  const bool right = password != nullptr && std::strcmp(password, "open-sesame") == 0;
  const std::string ticket = right ? Ticket() : std::string("x");
  const std::string word = right ? "OK" : "NG";
  // One zeroed block holds the ticket and the word, each followed by a zero byte. For "x" and "NG"
  // that is 5 bytes, with the word at offset 2.
  auto* bytes = static_cast<uint8_t*>(std::calloc(ticket.size() + word.size() + 2, 1));
  if (bytes == nullptr) return -1;
  std::memcpy(bytes, ticket.data(), ticket.size());
  std::memcpy(bytes + ticket.size() + 1, word.data(), word.size());
  *block = bytes;
  *ticketLength = static_cast<int32_t>(ticket.size());
  *statusWord = reinterpret_cast<char*>(bytes + ticket.size() + 1);
  *statusCode = right ? 0 : 77;
  return 0;
}

// Releases the status word too, since it lies in the same block.
__attribute__((visibility("default"))) int32_t FreeTicket(void* block) {
  std::free(block);
  return 0;
}

__attribute__((visibility("default"))) int32_t GetConsoleID(char16_t* buffer, uint32_t sizeBytes) {
  // The size is in bytes, and the terminator alone takes two.
  if (sizeBytes < 2) return -1;
  buffer[0] = u'\0';
  return 0;
}
}
