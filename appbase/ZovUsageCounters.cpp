/*
 * Keeps usage counters, transfer statistics and an installation id as values in the user's
 * registry. Each access runs under one process-wide mutex and opens the key anew, then goes
 * through helpers that take the open key and no lock. A finished transfer selects a row of ids by
 * kind and connection, reads the old figures and writes the merged ones. USB consoles are values
 * in a sub-key, so counting them means enumerating it.
 */
#include "ZovUsageCounters.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "XpDateTime.h"
#include "XpThread.h"
#include "ZofRegistry.h"

namespace {

constexpr const char16_t* kProduct = u"Quillon";
constexpr const char16_t* kCountersKey = u"ConsoleInfo";

// Deleted by a reset, in this order.
constexpr std::int32_t kResetIds[] = {20,   21,    22,    23, 24, 25,   26,    28,   29,   30,
                                      31,   32,    34,    37, 39, 1003, 1004,  1005, 1006, 1025,
                                      1026, 10013, 10014, 40, 41, 42,   10018, 45,   46,   10019};

// Ids of one row of the statistics table; 0 where the row has none.
struct StatisticsIds {
  std::int32_t maxSize, minSize, sizeSum, count, maxDuration, minDuration, durationSum, resumed;
};

// USB rows keep no durations: their zero ids let the shared code below read defaults and write
// nothing.
constexpr StatisticsIds kMusicUsb = {1007, 1008, 10001, 10005, 0, 0, 0, 47};
constexpr StatisticsIds kMusicNetwork = {1010, 1011, 10002, 10006, 1013, 1014, 10004, 48};
constexpr StatisticsIds kOtherUsb = {1016, 1017, 10007, 10011, 0, 0, 0, 49};
constexpr StatisticsIds kOtherNetwork = {1019, 1020, 10008, 10012, 1022, 1023, 10010, 50};

// Transfers larger than this count as large.
constexpr std::int64_t kLargeTransferSize = 0x3FFFFFFF;

// Sums wrap instead of overflowing, as the 64-bit registry values they land in would.
std::int64_t Add(std::int64_t a, std::int64_t b) {
  // Signed overflow is undefined, hence the detour through unsigned: INT64_MAX plus 1 gives
  // INT64_MIN.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Not recursive: code holding it must use the key-passing helpers, because calling a public
// function that locks would deadlock. The local static is ready at first use, even during static
// initialization.
std::mutex& CountersLock() {
  static std::mutex lock;
  return lock;
}

XpSharedPtr<ZofRegistry> OpenCounters() { return ZofOpenUserKeyReadWrite(XpString(kProduct), XpString(kCountersKey)); }

// The key-passing forms: id 0 writes nothing and reads the default.
XpResult SetQword(ZofRegistry& key, std::int32_t id, std::int64_t value) {
  return id == 0 ? XP_S_OK : key.WriteQword(value, ZovUsageCounterValueName(id));
}
XpResult SetDword(ZofRegistry& key, std::int32_t id, std::uint32_t value) {
  return id == 0 ? XP_S_OK : key.WriteDword(value, ZovUsageCounterValueName(id));
}
std::int64_t GetQword(const ZofRegistry& key, std::int32_t id, std::int64_t defaultValue) {
  return id == 0 ? defaultValue : key.ReadQword(ZovUsageCounterValueName(id), defaultValue);
}
std::uint32_t GetDword(const ZofRegistry& key, std::int32_t id, std::uint32_t defaultValue) {
  return id == 0 ? defaultValue : key.ReadDword(ZovUsageCounterValueName(id), defaultValue);
}

XpResult Increment(ZofRegistry& key, std::int32_t id) {
  const XpString name = ZovUsageCounterValueName(id);
  // The arithmetic is unsigned, so a counter at 0xFFFFFFFF goes on to 0.
  const std::uint32_t value = key.HasValue(name) ? GetDword(key, id, 0) + 1 : 1;
  return SetDword(key, id, value);
}

}  // namespace

ZovUsageReportSlot::~ZovUsageReportSlot() {
  // Blocks until the report thread ends, so that thread must not be the one destroying the slot.
  if (thread) XpThread::JoinAndDelete(thread);
}

XpString ZovUsageCounterValueName(std::int32_t id) { return XpString::Formatted(u"info_%d", id); }

XpResult ZovIncrementUsageCounter(std::int32_t id) {
  std::lock_guard<std::mutex> guard(CountersLock());
  XpSharedPtr<ZofRegistry> key = OpenCounters();
  if (!key) return XP_E_FAIL;
  return Increment(*key, id);
}

XpResult ZovSetUsageCounter(std::int32_t id, std::int64_t value) {
  std::lock_guard<std::mutex> guard(CountersLock());
  XpSharedPtr<ZofRegistry> key = OpenCounters();
  if (!key) return XP_E_FAIL;
  return SetQword(*key, id, value);
}

XpResult ZovGetUsageCounter(std::int32_t id, std::int64_t* value) {
  if (!value) return XP_E_INVALIDARG;
  std::lock_guard<std::mutex> guard(CountersLock());
  // A key that cannot be opened is no error here: the caller gets 0 and XP_S_OK, just as for a
  // missing value.
  XpSharedPtr<ZofRegistry> key = OpenCounters();
  *value = key ? GetQword(*key, id, 0) : 0;
  return XP_S_OK;
}

XpResult ZovGetUsageCounterRatio(std::int32_t numeratorId, std::int64_t* value, std::int32_t denominatorId) {
  if (!value) return XP_E_INVALIDARG;
  std::int64_t numerator = 0;
  std::int64_t denominator = 0;
  // The results need no check, since both pointers are valid and a missing counter reads 0. Each
  // call takes the lock itself, so a counter may change between the two reads. The quotient drops
  // its fraction: 7 over 2 gives 3.
  ZovGetUsageCounter(numeratorId, &numerator);
  ZovGetUsageCounter(denominatorId, &denominator);
  if (denominator == 0) return XP_E_INVALIDARG;
  // The one quotient that overflows.
  *value = (numerator == INT64_MIN && denominator == -1) ? INT64_MIN : numerator / denominator;
  return XP_S_OK;
}

XpResult ZovRecordTransferStatistics(const ZovUsageReportSlot& slot, std::int32_t kind, std::int64_t size,
                                     std::int64_t duration, bool resumed) {
  std::lock_guard<std::mutex> guard(CountersLock());
  XpSharedPtr<ZofRegistry> key = OpenCounters();
  if (!key) return XP_E_FAIL;
  const bool music = kind >= 24 && kind <= 26;
  const bool other = kind >= 20 && kind <= 22;
  // Kind 23 lies between the two ranges and is refused as well.
  if (!music && !other) return XP_E_NOTIMPL;
  // Only 1 selects the network rows; both 0 and the initial -1 use the USB rows.
  const bool network = slot.connectionKind == 1;
  const StatisticsIds& ids = music ? (network ? kMusicNetwork : kMusicUsb) : (network ? kOtherNetwork : kOtherUsb);

  // This counter, the network totals and the large-transfer counts are in kResetIds. The row
  // figures are not, so they carry on across resets.
  Increment(*key, kind);
  // The new value is also the default, so a first transfer of 700 becomes both minimum and
  // maximum. A default of 0 would pin the minimum at 0. With 500 and 900 stored, 700 changes
  // neither.
  const std::int64_t minSize = std::min(GetQword(*key, ids.minSize, size), size);
  const std::int64_t maxSize = std::max(GetQword(*key, ids.maxSize, size), size);
  const std::int64_t sizeSum = Add(GetQword(*key, ids.sizeSum, 0), size);
  const std::int64_t minDuration = std::min(GetQword(*key, ids.minDuration, duration), duration);
  const std::int64_t maxDuration = std::max(GetQword(*key, ids.maxDuration, duration), duration);
  const std::int64_t durationSum = Add(GetQword(*key, ids.durationSum, 0), duration);
  const std::int64_t count = Add(GetQword(*key, ids.count, 0), 1);
  SetQword(*key, ids.minSize, minSize);
  SetQword(*key, ids.maxSize, maxSize);
  SetQword(*key, ids.sizeSum, sizeSum);
  SetQword(*key, ids.minDuration, minDuration);
  SetQword(*key, ids.maxDuration, maxDuration);
  SetQword(*key, ids.durationSum, durationSum);
  SetQword(*key, ids.count, count);
  if (resumed) SetQword(*key, ids.resumed, Add(GetQword(*key, ids.resumed, 0), 1));
  if (network) {
    SetQword(*key, kZovUsageNetworkSizeTotal, Add(GetQword(*key, kZovUsageNetworkSizeTotal, 0), size));
    SetQword(*key, kZovUsageNetworkDurationTotal, Add(GetQword(*key, kZovUsageNetworkDurationTotal, 0), duration));
  }
  // The comparison is strict: 0x3FFFFFFF bytes is not large, while 0x40000000, exactly 1 GiB, is.
  if (size > kLargeTransferSize) Increment(*key, network ? kZovUsageLargeTransfersNetwork : kZovUsageLargeTransfersUsb);
  return XP_S_OK;
}

void ZovRecordUsageConnection(ZovUsageReportSlot& slot, std::int32_t connectionKind, const XpString& consoleId) {
  // Stored before the early return, so network connections and consoles without an id still update
  // the slot.
  slot.connectionKind = connectionKind;
  if (connectionKind != 0 || consoleId.IsEmpty()) return;
  std::lock_guard<std::mutex> guard(CountersLock());
  XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadWrite(
      XpString(kProduct), XpString(kCountersKey) + u"\\" + ZovUsageCounterValueName(kZovUsageUsbConsoles));
  // The console id is the value's name and 0 its data, so reconnecting the same console rewrites
  // one value and does not raise the count.
  if (key) key->WriteDword(0, consoleId);
}

std::int32_t ZovCountUsbConsoles() {
  std::lock_guard<std::mutex> guard(CountersLock());
  XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadOnly(
      XpString(kProduct), XpString(kCountersKey) + u"\\" + ZovUsageCounterValueName(kZovUsageUsbConsoles));
  if (!key) return 0;
  std::int32_t count = 0;
  // Only values holding 0 count; the non-zero default keeps out a value that cannot be read as a
  // number.
  for (const XpString& name : key->EnumerateValues())
    if (key->ReadDword(name, 0xFFFFFFFF) == 0) ++count;
  return count;
}

XpString ZovGetUsageInstallationId() {
  std::lock_guard<std::mutex> guard(CountersLock());
  XpSharedPtr<ZofRegistry> key = OpenCounters();
  // An empty result means either that no id is stored or that the key could not be opened.
  return key ? key->ReadString(ZovUsageCounterValueName(kZovUsageInstallationId), XpString()) : XpString();
}

XpResult ZovSetUsageInstallationId(const XpString& id) {
  if (id.IsEmpty()) return XP_E_INVALIDARG;
  std::lock_guard<std::mutex> guard(CountersLock());
  XpSharedPtr<ZofRegistry> key = OpenCounters();
  if (!key) return XP_E_FAIL;
  return key->WriteString(id, ZovUsageCounterValueName(kZovUsageInstallationId));
}

XpResult ZovResetUsageCounters() {
  std::lock_guard<std::mutex> guard(CountersLock());
  XpSharedPtr<ZofRegistry> key = OpenCounters();
  // With no key there is nothing to delete, so this counts as success.
  if (!key) return XP_S_OK;
  for (std::int32_t id : kResetIds) key->DeleteValue(ZovUsageCounterValueName(id));
  return XP_S_OK;
}

XpResult ZovStoreUsageReportTime() {
  // Finds the zone offset by treating local time as if it were UTC and converting it again. Two
  // hours ahead of UTC, 14:00 becomes 16:00, a difference of 7200 seconds.
  const XpDateTime local = XpDateTime::Now();
  XpDateTime shifted = local;
  shifted.UtcToLocal();
  std::int64_t seconds = 0;
  XpDateTime::DiffSeconds(local, shifted, seconds);
  // The span is in days, so 7200 seconds become 7200 / 86400, about 0.083.
  const XpDateTime utc = XpDateTime::AddSpan(local, static_cast<double>(seconds) / 86400.0);
  // This call takes the lock, so it must not be held here.
  return ZovSetUsageCounter(kZovUsageReportTime, utc.ToTime64());
}
