#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "XpSharedPtr.h"
#include "ZofXml.h"
#include "ZovCommand.h"

// The account service's answer as the console reads it.
struct ZovKvAccountResult {
  std::int32_t status = 0;  // response code: 0x2001 ticket obtained, 0x2002 library not ready, 0xA004 bad ticket
  std::int32_t value = 0;
  std::string message;
};

// The caller's account record: the sign-in id, and what the ticket parser reads from a ticket.
class IZovKvAccountRecord {
 public:
  virtual ~IZovKvAccountRecord() = default;
  virtual void SetSignInId(const std::string& signInId) = 0;
  // Non-zero for a malformed ticket.
  virtual XpResult ParseTicket(const std::vector<std::uint8_t>& ticket) = 0;
};

// One use of the account-ticket library; unloads it when destroyed.
class IZovKvLibBinder {
 public:
  virtual ~IZovKvLibBinder() = default;
  // 0x8105 when the library is missing.
  virtual XpResult Load() = 0;
  virtual XpResult Initialize(const std::string& environment, bool navigationOnly) = 0;
  // Fills status (0x2001 for a non-negative library result), value and message, and copies the
  // ticket; 0x8000 for a negative result or an empty ticket.
  virtual XpResult GetTicket(const std::string& signInId, const std::string& password, const std::string& languages,
                             ZovKvAccountResult& result, std::vector<std::uint8_t>& ticket) = 0;
};

// Makes a binder for each account command; the application installs it. Without one the library
// counts as missing.
using ZovKvLibBinderFactory = std::function<std::unique_ptr<IZovKvLibBinder>()>;
void ZovSetKvLibBinderFactory(ZovKvLibBinderFactory factory);

// Turns the console's account sign-in data into an account ticket and record. The caller finds
// the "kvAccount" element of the setting document (null when it has none) and owns the records.
// No runner: the account request runs it and reads the records.
class ZovCommandKvAccountInfo : public ZovCommand {
 public:
  ZovCommandKvAccountInfo(const XpSharedPtr<ZofXmlElement>& account, IZovKvAccountRecord& record,
                          ZovKvAccountResult& result)
      : account_(account), record_(record), result_(result) {}
  std::int32_t GetType() override { return ZovCommandTypeKvAccountInfo; }
  // 0x8000 without an account element (status 0x2002), for a failed or refused ticket request
  // and for an unreadable ticket (status 0xA004); 0x8105 library missing (status 0x2002); a failed
  // Initialize's code (status 0x2002).
  XpResult Execute(IZovCommandCallback& callback) override;

  // The languages sent to the account service.
  static std::string LanguageList(bool withTurkish);

 private:
  XpSharedPtr<ZofXmlElement> account_;
  IZovKvAccountRecord& record_;
  ZovKvAccountResult& result_;
};
