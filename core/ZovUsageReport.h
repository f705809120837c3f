#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "XpResult.h"
#include "XpString.h"
#include "ZovUsageCounters.h"

class ZovApplication;

// What a report is sent with. The endpoint base and the public key are build settings, empty by
// default: without a base no report is made at all, without a key item 1 is left out.
struct ZovUsageReportSettings {
  std::string base;                      // host and path, without scheme ("CInfoURI" overrides the build setting)
  std::string publicKeyPem;              // a 2048-bit RSA SubjectPublicKeyInfo block
  std::int64_t intervalSeconds = 86400;  // "CInfoInterval"
  std::optional<std::string> qa;         // "CInfoQA"
  std::string caFile;                    // trust only this CA (tests); empty: the system store
  XpString kvLibraryPath;                // the account-ticket library (the program's own by default)
};

// The build settings with the debug library's overrides.
ZovUsageReportSettings ZovGetUsageReportSettings();

using ZovReportValue = std::variant<XpString, std::int64_t>;
using ZovReportMap = std::map<std::int32_t, ZovReportValue>;

// Due when more than the interval has passed since counter 9 (none stored: at once).
bool ZovIsUsageReportDue(std::int64_t intervalSeconds);

// Ids outside the report and the snapshot's 10 to 19 give 0x8004; 0xE406 and 0xE407 leave an
// item of the console's information out.
XpResult ZovBuildUsageReportValue(std::int32_t id, ZovUsageReportSlot& slot, const ZovUsageReportSettings& settings,
                                  ZovReportValue& value);
// The snapshot of the database and application folders (ids 10 to 19), on the command thread.
XpResult ZovCollectUsageSnapshot(ZovReportMap& map);
XpResult ZovCollectUsageReport(ZovReportMap& map, ZovUsageReportSlot& slot, const ZovUsageReportSettings& settings);

// The identity block (128 bytes) of item 1; 0x8111 for identifiers of the wrong length.
XpResult ZovMakeUsageIdentityBlock(std::int64_t stamp, const XpString& pcId, const XpString& installationId,
                                   std::vector<std::uint8_t>& block);
// RSA-OAEP (SHA-1) with the PEM key, as upper-case hex; 0x8003 for a bad key.
XpResult ZovEncryptUsageIdentity(const std::vector<std::uint8_t>& block, const std::string& publicKeyPem,
                                 std::string& hex);

// "a.b.c.d" as 3 + 3 + 5 digits; empty with fewer than three dots.
std::string ZovUsageVersionDigits(const XpString& version);
std::string ZovFormatUsageReportHeader(const std::optional<std::string>& qa, const std::string& versionDigits,
                                       const std::string& reportId, int part, int parts, int items);
// "d<id>=<value>" in table order, cut, scaled, clamped and percent-encoded.
std::vector<std::string> ZovFormatUsageReportItems(const ZovReportMap& map);
// The URLs of one report: every one at most 1017 characters long.
std::vector<std::string> ZovBuildUsageReportUrls(const std::vector<std::string>& items, const std::string& base,
                                                 const std::optional<std::string>& qa, const std::string& versionDigits,
                                                 const std::string& reportId);
// Sends every URL in turn; the first failure ends the sending.
XpResult ZovPostUsageReport(const ZovReportMap& map, const ZovUsageReportSettings& settings,
                            const std::string& versionDigits);

// The report thread's body: collect, send, and only after both succeeded reset the counters and
// store the time.
XpResult ZovSendUsageReport(ZovUsageReportSlot& slot, const ZovUsageReportSettings& settings);

// Starts a report on a thread of its own when one is due and an endpoint is configured; a
// report thread still held in the slot is joined first. 0x8200 when no thread can be made.
XpResult ZovStartUsageReportIfDue(ZovUsageReportSlot& slot);
XpResult ZovStartUsageReportIfDue(ZovUsageReportSlot& slot, const ZovUsageReportSettings& settings);
// Cancels the transfer of a running report, so that joining its thread does not wait for a
// silent server.
void ZovCancelUsageReport();
