#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "XpResult.h"
#include "XpString.h"

// Maps a result of the account-ticket library to the MTP response code the console receives.
// The Internet test runs only for the network failures that are not mapped otherwise.
std::uint32_t ZovMapKvResult(std::int32_t result, const std::function<bool()>& isInternetAvailable = {});

// Loads libQLNKvLib.so (by full path from the program's own folder, or a path given for tests),
// binds its four exports and converts the calls. One binder per use, on one thread; the library
// is unloaded when the binder goes.
class ZovKvLibBinder {
 public:
  static constexpr char16_t kLibraryName[] = u"libQLNKvLib.so";

  explicit ZovKvLibBinder(const XpString& libraryPath = XpString(kLibraryName));
  ~ZovKvLibBinder();
  ZovKvLibBinder(const ZovKvLibBinder&) = delete;
  ZovKvLibBinder& operator=(const ZovKvLibBinder&) = delete;

  // 0x8105 when the library or one of its exports is missing (nothing stays loaded then).
  XpResult Load();
  // Load, then the library's Initialize with the environment name (UTF-8) and the flag.
  XpResult Initialize(const XpString& environment, bool flag);
  // 0x8000 when not loaded, on a negative result or an empty ticket; otherwise the ticket is
  // copied into the binder (replacing an earlier copy) and handed out. responseCode (optional)
  // gets 0x2001 for a non-negative result, else ZovMapKvResult of it.
  XpResult GetTicket(const XpString& loginId, const XpString& password, const XpString& acceptLanguage,
                     const std::uint8_t** ticket, std::uint32_t* ticketSize, XpString* statusWord,
                     std::int32_t* statusCode, std::uint32_t* responseCode);
  // The PC identifier; 0x8003 when the library fails, 0x8000 when not loaded.
  XpResult GetConsoleId(XpString& id);

  // The exports as the library declares them (checked against its header).
  using InitializeFunction = std::int32_t (*)(const char* environment, std::int32_t flag);
  using GetTicketFunction = std::int32_t (*)(const char* loginId, const char* password, const char* acceptLanguage,
                                             std::uint8_t** block, std::int32_t* ticketLength, char** statusWord,
                                             std::int32_t* statusCode);
  using FreeTicketFunction = std::int32_t (*)(void* block);
  using GetConsoleIdFunction = std::int32_t (*)(char16_t* buffer, std::uint32_t sizeBytes);

 private:
  XpString libraryPath_;
  void* module_ = nullptr;
  std::vector<std::uint8_t> ticket_;
  InitializeFunction initialize_ = nullptr;
  GetTicketFunction getTicket_ = nullptr;
  FreeTicketFunction freeTicket_ = nullptr;
  GetConsoleIdFunction getConsoleId_ = nullptr;
};
