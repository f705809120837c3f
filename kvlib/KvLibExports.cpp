// The four functions libQLNKvLib.so exports; everything else in the library stays hidden.

#include "KvConsoleId.h"
#include "KvTicketRequest.h"
#include "QLNKvLib.h"

// C linkage keeps the names unmangled, so a loader can find them by their plain names.
#define KVLIB_EXPORT extern "C" __attribute__((visibility("default")))

// Both arguments are ignored.
KVLIB_EXPORT int32_t Initialize(const char* /*environment*/, int32_t /*flag*/) { return KvLib::Initialize(); }

KVLIB_EXPORT int32_t GetTicket(const char* loginId, const char* password, const char* acceptLanguage, uint8_t** block,
                               int32_t* ticketLength, char** statusWord, int32_t* statusCode) {
  return KvLib::GetTicket(KvLib::TicketEndpoint(), KvLib::SystemConsoleIdSources(), loginId, password, acceptLanguage,
                          block, ticketLength, statusWord, statusCode);
}

KVLIB_EXPORT int32_t FreeTicket(void* block) { return KvLib::FreeTicket(block); }

// The arguments come in the opposite order to FormatConsoleId. Only a complete text counts as
// success, so a cut one also returns kEFail; pass at least 130 bytes.
KVLIB_EXPORT int32_t GetConsoleID(char16_t* buffer, uint32_t sizeBytes) {
  return KvLib::FormatConsoleId(sizeBytes, buffer) == 64 ? KvLib::kResultOk : KvLib::kEFail;
}
