/*
 * Wraps a ticket library loaded at run time, converting strings, results and buffers between it
 * and the program. Load, called directly or through Initialize, must succeed before the other
 * calls, which test only module_. Ticket bytes are copied into ticket_ and the library's block is
 * released at once, so callers receive a pointer into the binder that holds until the next
 * successful GetTicket or the binder's end.
 */
#include "ZovKvLibBinder.h"

#include <string>
#include <type_traits>

#include "QLNKvLib.h"

#include "XpTextConv.h"
#include "XpThread.h"
#include "XpWebClient.h"

// Exports are looked up as untyped pointers, so a changed signature would otherwise go unnoticed
// until the call.
static_assert(std::is_same_v<ZovKvLibBinder::InitializeFunction, QlnKvInitialize>);
static_assert(std::is_same_v<ZovKvLibBinder::GetTicketFunction, QlnKvGetTicket>);
static_assert(std::is_same_v<ZovKvLibBinder::FreeTicketFunction, QlnKvFreeTicket>);
static_assert(std::is_same_v<ZovKvLibBinder::GetConsoleIdFunction, QlnKvGetConsoleID>);

namespace {

// The size of the identifier buffer, in UTF-16 units.
constexpr std::uint32_t kConsoleIdUnits = 256;

}  // namespace

std::uint32_t ZovMapKvResult(std::int32_t result, const std::function<bool()>& isInternetAvailable) {
  const std::uint32_t code = static_cast<std::uint32_t>(result);
  // Both ends are included, and this range skips the Internet test: 0x80048253 gives 0xA017,
  // 0x80048254 gives 0xA008.
  if (code >= 0x80048200u && code <= 0x80048300u) return code == 0x80048253u ? 0xA017 : 0xA008;
  std::uint32_t mapped;
  // Only the low word counts: 0x80072EE7 ends in 0x2EE7, which is 12007, and maps to 0xA008.
  switch (code & 0xFFFF) {
    case 12002: mapped = 0xA010; break;
    case 12007:
    case 12029:
    case 12169: mapped = 0xA008; break;
    case 12031: mapped = 0xA00D; break;
    default: mapped = 0x2002; break;
  }
  // Runs for every code that gets past the range above; being offline replaces even a code the
  // switch matched.
  const bool online = isInternetAvailable ? isInternetAvailable() : XpIsInternetAvailable();
  return online ? mapped : 0xA00D;
}

ZovKvLibBinder::ZovKvLibBinder(const XpString& libraryPath) : libraryPath_(libraryPath) {}

ZovKvLibBinder::~ZovKvLibBinder() {
  if (module_) XpFreeLibrary(module_);
}

XpResult ZovKvLibBinder::Load() {
  if (module_) return XP_S_OK;
  void* module = XpLoadLibraryBesideModule(libraryPath_);
  if (!module) return XP_E_FILE_NOT_FOUND;
  initialize_ = reinterpret_cast<InitializeFunction>(XpGetProcAddress(module, "Initialize"));
  getTicket_ = reinterpret_cast<GetTicketFunction>(XpGetProcAddress(module, "GetTicket"));
  freeTicket_ = reinterpret_cast<FreeTicketFunction>(XpGetProcAddress(module, "FreeTicket"));
  getConsoleId_ = reinterpret_cast<GetConsoleIdFunction>(XpGetProcAddress(module, "GetConsoleID"));
  if (!initialize_ || !getTicket_ || !freeTicket_ || !getConsoleId_) {
    // A library without its full contract is not used at all.
    initialize_ = nullptr;
    getTicket_ = nullptr;
    freeTicket_ = nullptr;
    getConsoleId_ = nullptr;
    XpFreeLibrary(module);
    return XP_E_FILE_NOT_FOUND;
  }
  // Set last, so a failed load leaves it null and a later Load starts again.
  module_ = module;
  return XP_S_OK;
}

XpResult ZovKvLibBinder::Initialize(const XpString& environment, bool flag) {
  const XpResult loaded = Load();
  if (loaded != XP_S_OK) return loaded;
  return static_cast<XpResult>(initialize_(environment.ToUtf8().c_str(), flag ? 1 : 0));
}

XpResult ZovKvLibBinder::GetTicket(const XpString& loginId, const XpString& password, const XpString& acceptLanguage,
                                   const std::uint8_t** ticket, std::uint32_t* ticketSize, XpString* statusWord,
                                   std::int32_t* statusCode, std::uint32_t* responseCode) {
  if (!module_) return XP_E_FAIL;
  std::uint8_t* block = nullptr;
  std::int32_t length = 0;
  char* status = nullptr;
  std::int32_t code = 0;
  // The UTF-8 temporaries live until this statement ends, so their pointers are good only during
  // the call.
  const std::int32_t result = getTicket_(loginId.ToUtf8().c_str(), password.ToUtf8().c_str(),
                                         acceptLanguage.ToUtf8().c_str(), &block, &length, &status, &code);
  // The response code, status word and status code are set before the failure check, so a refused
  // request still reports them. A result of 0 with no ticket gives 0x2001 here, yet XP_E_FAIL
  // below.
  if (responseCode) *responseCode = result >= 0 ? 0x2001u : ZovMapKvResult(result);
  if (statusWord && status) *statusWord = XpStringFromUtf8StdString(std::string(status));
  if (statusCode) *statusCode = code;
  if (result < 0 || length <= 0 || !block) {
    // The library allocated the block, so its own function must release it on this path too.
    if (block) freeTicket_(block);
    return XP_E_FAIL;
  }
  // May reallocate, which makes a pointer from an earlier call stale.
  ticket_.assign(block, block + length);
  freeTicket_(block);
  if (ticket) *ticket = ticket_.data();
  if (ticketSize) *ticketSize = static_cast<std::uint32_t>(ticket_.size());
  return XP_S_OK;
}

XpResult ZovKvLibBinder::GetConsoleId(XpString& id) {
  if (!module_) return XP_E_FAIL;
  char16_t buffer[kConsoleIdUnits] = {};
  // The library takes the size in bytes: 256 units of 2 bytes are 512.
  if (getConsoleId_(buffer, sizeof(buffer)) < 0) return XP_E_OPERATION;
  // Ends the string even if the library filled the whole buffer.
  buffer[kConsoleIdUnits - 1] = u'\0';
  id = XpString(buffer);
  return XP_S_OK;
}
