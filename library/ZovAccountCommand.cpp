/*
 * Gets an account ticket for the sign-in data of a setting document. Execute takes the id and
 * password from the account element, has a newly made binder load, initialize and query the ticket
 * library, and lets the caller's record parse the ticket. The outcome is told twice, by the return
 * code and by the status in the shared result. A factory must be installed beforehand.
 */
#include "ZovAccountCommand.h"

#include <string.h>

#include <mutex>

#include "IZovApplication.h"
#include "ZovDebugSettings.h"

namespace {

constexpr std::int32_t kStatusLibraryNotReady = 0x2002;
constexpr std::int32_t kStatusTicketObtained = 0x2001;
constexpr std::int32_t kStatusBadTicket = 0xA004;

std::mutex factoryLock;
ZovKvLibBinderFactory installedFactory;

std::unique_ptr<IZovKvLibBinder> MakeBinder() {
  // The factory runs with the lock held, so it must not call ZovSetKvLibBinderFactory itself: the
  // mutex is not recursive.
  std::lock_guard<std::mutex> guard(factoryLock);
  return installedFactory ? installedFactory() : nullptr;
}

// The password leaves no copy behind in freed memory.
class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  ~SecretText() { explicit_bzero(text_.data(), text_.size()); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  const std::string& Get() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

void ZovSetKvLibBinderFactory(ZovKvLibBinderFactory factory) {
  std::lock_guard<std::mutex> guard(factoryLock);
  installedFactory = std::move(factory);
}

std::string ZovCommandKvAccountInfo::LanguageList(bool withTurkish) {
  std::string languages = "ja, en, fr, es, de, it, nl, pt, ru, ko, zh, ch, fi, sv, da, no, pl";
  if (withTurkish) languages += ", tr";
  return languages;
}

XpResult ZovCommandKvAccountInfo::Execute(IZovCommandCallback&) {
  // A setting document without the account: nothing to ask the library.
  if (!account_) {
    result_.status = kStatusLibraryNotReady;
    return XP_E_FAIL;
  }
  const std::string signInId = account_->GetAttribute(u"signInId").ToUtf8();
  // Set before the library is tried, so the record holds the id even when no ticket comes.
  record_.SetSignInId(signInId);
  const SecretText password(account_->GetAttribute(u"passwd").ToUtf8());

  IZovBrowserCore* core = ZovGetBrowserCore();
  const bool withTurkish = core && core->CheckResponderVersion();
  const std::string languages = LanguageList(withTurkish);

  ZovDebugSettings& debugSettings = ZovDebugSettings::Instance();
  const std::string environment = debugSettings.GetKvEnvironment().ToUtf8();
  const bool navigationOnly = debugSettings.GetNavOnly();

  std::unique_ptr<IZovKvLibBinder> binder = MakeBinder();
  // Having no binder gives the same code as a missing library.
  XpResult result = binder ? binder->Load() : XP_E_FILE_NOT_FOUND;
  if (result == XP_S_OK) result = binder->Initialize(environment, navigationOnly);
  if (result != XP_S_OK) {
    result_.status = kStatusLibraryNotReady;
    return result;
  }
  std::vector<std::uint8_t> ticket;
  result = binder->GetTicket(signInId, password.Get(), languages, result_, ticket);
  if (result == XP_S_OK) {
    // A successful call is not yet a ticket: both the status and the message must agree. On a
    // mismatch the status is left as the service gave it.
    if (result_.status != kStatusTicketObtained || result_.message != "OK") {
      result = XP_E_FAIL;
    } else if (record_.ParseTicket(ticket) != XP_S_OK) {
      result_.status = kStatusBadTicket;
      result = XP_E_FAIL;
    }
  }
  // Wiped on success and failure alike, after the record has parsed it.
  if (!ticket.empty()) explicit_bzero(ticket.data(), ticket.size());
  binder.reset();
  return result;
}
