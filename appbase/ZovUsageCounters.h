#pragma once

#include <cstdint>

#include "XpResult.h"
#include "XpString.h"

class XpThread;

// Usage counters: values "info_<id>" under the user's Software\Vorn\Quillon\ConsoleInfo key,
// changed by whichever thread sees the event and sent by the usage report. Every read-modify-
// write in this process holds one lock, so concurrent increments of one id are all counted.

// Counter ids that the core itself stores or reads.
enum ZovUsageCounterId : std::int32_t {
  kZovUsageReportTime = 9,
  kZovUsageNormalStart = 28,
  kZovUsageCrashStart = 1005,
  kZovUsageUsbConsoles = 1002,
  kZovUsageNetworkSizeTotal = 10013,
  kZovUsageNetworkDurationTotal = 10014,
  kZovUsageInstallationId = 10015,
  kZovUsageLargeTransfersUsb = 1025,
  kZovUsageLargeTransfersNetwork = 1026,
};

// The running report thread and the current connection kind (-1 none, 0 USB, 1 network).
// Destroying it joins a running report thread.
struct ZovUsageReportSlot {
  ZovUsageReportSlot() = default;
  ~ZovUsageReportSlot();
  ZovUsageReportSlot(const ZovUsageReportSlot&) = delete;
  ZovUsageReportSlot& operator=(const ZovUsageReportSlot&) = delete;

  XpThread* thread = nullptr;
  std::int32_t connectionKind = -1;
};

XpString ZovUsageCounterValueName(std::int32_t id);

// Adds 1 to a 32-bit counter (a missing or empty value counts as 0).
XpResult ZovIncrementUsageCounter(std::int32_t id);
XpResult ZovSetUsageCounter(std::int32_t id, std::int64_t value);
// 64-bit read (a 32-bit value sign-extended); 0 for a missing value.
XpResult ZovGetUsageCounter(std::int32_t id, std::int64_t* value);
// 0x8004 when the denominator reads 0.
XpResult ZovGetUsageCounterRatio(std::int32_t numeratorId, std::int64_t* value, std::int32_t denominatorId);

// Statistics of one finished transfer of kind 20-22 or 24-26 (any other kind: 0x8001, nothing
// written); size in bytes, duration in milliseconds.
XpResult ZovRecordTransferStatistics(const ZovUsageReportSlot& slot, std::int32_t kind, std::int64_t size,
                                     std::int64_t duration, bool resumed);
// Stores the connection kind; a USB console's id is remembered in the sub-key of id 1002.
void ZovRecordUsageConnection(ZovUsageReportSlot& slot, std::int32_t connectionKind, const XpString& consoleId);
std::int32_t ZovCountUsbConsoles();

XpString ZovGetUsageInstallationId();
// 0x8004 for an empty id.
XpResult ZovSetUsageInstallationId(const XpString& id);

// Deletes the counters that a successful report has sent; the statistics stay.
XpResult ZovResetUsageCounters();
// Stores the current time as counter 9.
XpResult ZovStoreUsageReportTime();
