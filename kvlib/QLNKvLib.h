#pragma once

// The exports of libQLNKvLib.so as the main program binds them with dlsym. Narrow texts are UTF-8.

#include <cstdint>

extern "C" {
// Sets the ticket host's environment word; the two arguments are accepted and ignored. Returns 0.
using QlnKvInitialize = int32_t (*)(const char* environment, int32_t flag);
// 0 with the ticket block (ticket, NUL, status word, NUL), the ticket length, a pointer to the
// block's status word and the service's status code; on failure no output is written.
using QlnKvGetTicket = int32_t (*)(const char* loginId, const char* password, const char* acceptLanguage,
                                   uint8_t** block, int32_t* ticketLength, char** statusWord, int32_t* statusCode);
using QlnKvFreeTicket = int32_t (*)(void* block);
// The PC identifier (64 hex digits and a terminator) into a buffer of sizeBytes bytes; 0 or E_FAIL.
using QlnKvGetConsoleID = int32_t (*)(char16_t* buffer, uint32_t sizeBytes);
}
