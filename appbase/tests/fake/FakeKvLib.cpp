// An account-ticket library that lacks GetConsoleID: the binder must not use it at all.

#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) int32_t Initialize(const char*, int32_t) { return 0; }
__attribute__((visibility("default"))) int32_t GetTicket(const char*, const char*, const char*, uint8_t**, int32_t*,
                                                         char**, int32_t*) {
  return -1;
}
__attribute__((visibility("default"))) int32_t FreeTicket(void*) { return 0; }
}
