/*
 * Gathers usage figures, turns them into query strings and sends them by HTTPS to a configured
 * address. ZovStartUsageReportIfDue checks the interval and starts a thread for
 * ZovSendUsageReport. That takes the item counts on the command thread, builds the values of
 * kItemList, formats them in table order, splits them over as many URLs as needed and requests
 * these one after another. The counters are reset and the report time stored only when every part
 * got through, so a failed attempt leaves the figures for the next one. A cancel object shared
 * under cancelLock lets another thread stop the sending.
 */
#include "ZovUsageReport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/random.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include "WnProtocol.h"
#include "XpDateTime.h"
#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "XpTextConv.h"
#include "XpThread.h"
#include "XpWebClient.h"
#include "ZovApplication.h"
#include "ZovCommand.h"
#include "ZovCountFolder.h"
#include "ZovDebugSettings.h"
#include "ZovKvLibBinder.h"
#include "ZovRegisteredDeviceStore.h"
#include "ZovTarqInfo.h"

#ifndef QLN_USAGE_REPORT_BASE
// The build can define the address; at run time the debug setting CInfoURI replaces it.
#define QLN_USAGE_REPORT_BASE ""
#endif
#ifndef QLN_USAGE_REPORT_KEY
// PEM text of an RSA public key. ZovGetUsageReportSettings offers no debug setting that replaces
// it.
#define QLN_USAGE_REPORT_KEY ""
#endif

namespace {

constexpr std::size_t kMaxUrlLength = 1017;
constexpr char16_t kUserAgent[] = u"QuillonW/1.0";
// The payload takes 8 + 32 + 16 = 56 bytes and the rest is zero. OAEP with SHA-1 adds 42 bytes, so
// the key needs a modulus of at least 170 bytes: 2048 bits (256 bytes) are enough, 1024 bits are
// not.
constexpr std::size_t kIdentityBlockSize = 128;
// Counted in bytes, so the text must hold 64 hexadecimal digits; the installation id below needs
// 32.
constexpr std::size_t kPcIdBytes = 32;
constexpr std::size_t kInstallationIdBytes = 16;

// The items built for every report, in this order.
constexpr std::int32_t kItemList[] = {
    1,    2,    3,    4,    5,    6,    7,    8,    9,    20,   21,   22,   23,   24,   25,   26,   27,
    28,   29,   30,   31,   32,   33,   34,   35,   36,   37,   38,   39,   1001, 1003, 1004, 1002, 1005,
    1006, 1007, 1008, 1010, 1011, 1016, 1017, 1019, 1020, 1025, 1026, 1013, 1014, 1022, 1023, 1009, 1012,
    1015, 1018, 1021, 1024, 1027, 40,   41,   42,   43,   45,   46,   1028, 47,   48,   49,   50};

// How one item is written. An item whose stored value is of the other type than its row says is
// left out of the report.
struct FormatRow {
  std::int32_t id;
  bool text;
  // For text the greatest number of characters before percent-encoding; for a number the upper
  // limit after the division.
  std::int64_t maximum;
  // Applied to numbers only and must not be zero.
  std::int64_t divisor;
};

// The id groups do not overlap, so the order of the tests does not matter. An id that no test
// names, such as 20 or 1027, gets the last row with the limit 999990.
FormatRow RowFor(std::int32_t id) {
  auto in = [id](std::int32_t low, std::int32_t high) { return id >= low && id <= high; };
  if (id == 1) return {id, true, 512, 1};
  if (id == 2 || id == 3) return {id, false, 99, 1};
  if (id == 4) return {id, true, 99, 1};
  if (in(5, 8) || id == 33) return {id, false, 1, 1};
  if (id == 9) return {id, false, INT64_MAX, 1};
  if (id == 27) return {id, false, 2, 1};
  if (id == 35) return {id, true, 20, 1};
  if (id == 36) return {id, true, 4, 1};
  if (id == 37 || id == 38 || id == 1013 || id == 1014 || id == 1015 || in(1022, 1024) || id == 1028) {
    return {id, false, 99999990, 1};
  }
  if (id == 39 || in(1002, 1006) || id == 1025 || id == 1026) return {id, false, 9990, 1};
  if (id == 1001) return {id, false, 8, 1};
  // The value is divided by 1024 before the limit applies: 5,000,000 is sent as 4882.
  if (in(1007, 1012) || in(1016, 1021)) return {id, false, 99999990, 1024};
  return {id, false, 999990, 1};
}

// The table order: 1 to 50, then 1001 to 1028.
std::vector<FormatRow> FormatTable() {
  std::vector<FormatRow> rows;
  // Rows may exist for ids that have no value; ZovFormatUsageReportItems skips those.
  for (std::int32_t id = 1; id <= 50; ++id) rows.push_back(RowFor(id));
  for (std::int32_t id = 1001; id <= 1028; ++id) rows.push_back(RowFor(id));
  return rows;
}

bool IsUnreservedChar(char c) {
  // The cast is needed because UTF-8 bytes above 0x7F are negative where char is signed, and
  // isalnum is undefined for such values.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
}

// Works byte by byte, so a character of two UTF-8 bytes becomes two escapes: é turns into %C3%A9,
// and a space into %20.
std::string PercentEncode(const std::string& utf8) {
  std::string out;
  for (char c : utf8) {
    if (IsUnreservedChar(c)) {
      out.push_back(c);
    } else {
      // Room for the percent sign, two digits and the terminating zero.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

// Only 32 hexadecimal digits of a version-4 UUID from getrandom.
std::string NewReportId() {
  std::string id;
  for (char c : WnNewUuid()) {
    if (c != '-') id.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return id;
}

// The result code is ignored; if nothing is written to value, the counter reads as 0.
std::int64_t Counter(std::int32_t id) {
  std::int64_t value = 0;
  ZovGetUsageCounter(id, &value);
  return value;
}

// Gives 0 to bound - 1; bound must not be 0, since it is the divisor of the remainder.
std::uint32_t RandomBelow(std::uint32_t bound) {
  std::uint32_t value = 0;
  // A signal can interrupt getrandom, so the call is repeated until all four bytes have arrived.
  while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
  }
  return value % bound;
}

// 0xE406 says that there is no application, information or root element to ask, 0xE407 that the
// attribute is empty. In both cases ZovCollectUsageReport just leaves the item out.
XpResult TarqAttribute(const char16_t* name, XpString& text) {
  ZovApplication* application = ZovGetCoreApplication();
  XpSharedPtr<ZovTarqInfo> info = application ? application->GetTarqInfo() : XpSharedPtr<ZovTarqInfo>();
  if (info.IsNull() || info->GetRoot().IsNull()) return 0xE406;
  text = info->GetRoot()->GetAttribute(name);
  return text.IsEmpty() ? 0xE407 : XP_S_OK;
}

// Guards the pointer runningCancel, which the sending thread replaces while another thread may be
// cancelling.
std::mutex cancelLock;
std::shared_ptr<XpWebCancel> runningCancel;

// Each sending gets a new object, so a cancel meant for an earlier report cannot stop this one.
// The caller keeps its own reference and can test it without the lock.
std::shared_ptr<XpWebCancel> BeginCancellable() {
  std::lock_guard<std::mutex> guard(cancelLock);
  runningCancel = std::make_shared<XpWebCancel>();
  return runningCancel;
}

XpResult PcIdentifier(const ZovUsageReportSettings& settings, XpString& id) {
  // A configured path wins over the default library name. The binder lives for this call only, so
  // the library is bound again each time the id is needed.
  ZovKvLibBinder binder(settings.kvLibraryPath.IsEmpty() ? XpString(ZovKvLibBinder::kLibraryName)
                                                         : settings.kvLibraryPath);
  const XpResult initialized = binder.Initialize(XpString(), false);
  if (initialized != XP_S_OK) return initialized;
  return binder.GetConsoleId(id);
}

// The last three digits are random, not measured: a time of 1,700,000,000 gives a value from
// 1,700,000,000,000 to 1,700,000,000,999.
std::int64_t Stamp() { return XpDateTime::Now().ToTime64() * 1000 + RandomBelow(1000); }

// A backup folder that is not there has no items, as long as the application home that holds it
// is there: without the home (a volume not mounted leaves an empty mount point) the backups are
// out of sight, not gone. A folder that was made or removed while it was walked is counted once
// more. Any other failed count is returned: a total cut short by an unreadable or unreachable
// folder is not sent as complete.
XpResult CountBackupItems(const XpPath& home, const XpPath& folder, XpResult (*count)(const XpPath&, std::int32_t*),
                          std::int32_t* items) {
  *items = 0;
  // A folder that is not configured counts as zero items, not as an error.
  if (folder.GetString().IsEmpty()) return XP_S_OK;
  const XpResult counted = count(folder, items);
  // Success leaves here too; only a missing path needs the closer look below.
  if (counted != XP_E_PATH_NOT_FOUND) return counted;
  *items = 0;
  if (!XpPathExists(folder.GetString())) {
    const bool homeThere = !home.GetString().IsEmpty() && XpGetFileAvailableChecker().IsAvailable(home.GetString());
    return homeThere ? XP_S_OK : counted;
  }
  // The folder exists after all, so it appeared or changed during the first walk. The outcome of
  // this second count stands, whatever it is; there is no third try.
  return count(folder, items);
}

// The snapshot's counts, on the command thread.
class SnapshotCommand : public ZovCommand {
 public:
  // Writes straight into the caller's map, which must therefore stay alive until the command has
  // run.
  explicit SnapshotCommand(ZovReportMap& map) : map_(map) {}
  std::int32_t GetType() override { return ZovCommandTypeConsoleInfoSnapshot; }
  XpResult Execute(IZovCommandCallback&) override;

 private:
  XpResult Store(std::int32_t id, std::int64_t count) {
    // Accepts 0 to 0x7FFFFFFE. A count outside that range ends the snapshot instead of being
    // clipped.
    if (count < 0 || count >= 0x7FFFFFFF) return XP_E_OPERATION;
    map_[id] = count;
    return XP_S_OK;
  }

  ZovReportMap& map_;
};

// Stops at the first failure. The map may then hold some of the ids 10 to 19 already, but the
// error makes ZovCollectUsageReport give up, so a partial snapshot is not sent.
XpResult SnapshotCommand::Execute(IZovCommandCallback&) {
  ZovApplication* application = ZovGetCoreApplication();
  if (!application) return XP_E_WRONGSTATE;
  IZofDBAccessor* accessor = application->GetBrowser().GetDBAccessor();
  const struct {
    std::int32_t id;
    std::uint32_t type;
  } types[] = {{11, 0x10000100}, {12, 0x10000400}, {10, 0x10000200}};
  for (const auto& row : types) {
    std::int32_t count = 0;
    const XpResult counted = accessor->CountObjectsByType(row.type, &count);
    if (counted != XP_S_OK) return counted;
    if (XpResult stored = Store(row.id, count); stored != XP_S_OK) return stored;
  }
  std::int32_t folders = 0;
  std::int32_t playlists = 0;
  if (XpResult counted = accessor->CountPlaylistFolders(&folders); counted != XP_S_OK) return counted;
  if (XpResult counted = accessor->CountPlaylists(&playlists); counted != XP_S_OK) return counted;
  if (XpResult stored = Store(19, folders); stored != XP_S_OK) return stored;
  // The playlist count includes the folders, so they are taken off: 12 playlists with 3 folders
  // give 9. Should the folders outnumber the playlists, the negative result is refused by Store.
  if (XpResult stored = Store(18, static_cast<std::int64_t>(playlists) - folders); stored != XP_S_OK) return stored;
  ZovConfiguration& configuration = application->GetConfiguration();
  // Passed along with each folder so that CountBackupItems can tell a missing backup folder from
  // an unreachable home.
  const XpPath home = configuration.GetApplicationHomePath();
  const struct {
    std::int32_t id;
    XpPath folder;
  } trees[] = {{13, configuration.GetAppFolder()},
               {14, configuration.GetQgameFolder()},
               {15, configuration.GetQvmFolder()},
               {16, configuration.GetHvgameFolder()}};
  // The items of each backup kind, two levels down (account, item).
  for (const auto& tree : trees) {
    std::int32_t items = 0;
    if (XpResult counted = CountBackupItems(home, tree.folder, ZovCountFolderEntries, &items); counted != XP_S_OK)
      return counted;
    if (XpResult stored = Store(tree.id, items); stored != XP_S_OK) return stored;
  }
  std::int32_t saveData = 0;
  if (XpResult counted = CountBackupItems(home, configuration.GetQsavedataFolder(), ZovCountSaveDataFolders, &saveData);
      counted != XP_S_OK)
    return counted;
  return Store(17, saveData);
}

}  // namespace

// Build values come first and debug settings replace them one by one. A setting that is not
// present leaves the earlier value, and for qa leaves the field as constructed.
ZovUsageReportSettings ZovGetUsageReportSettings() {
  ZovUsageReportSettings settings;
  settings.base = QLN_USAGE_REPORT_BASE;
  settings.publicKeyPem = QLN_USAGE_REPORT_KEY;
  ZovDebugSettings& debug = ZovDebugSettings::Instance();
  std::string text;
  if (debug.GetSetting("CInfoURI", text)) settings.base = text;
  std::int64_t interval = 0;
  if (debug.GetConsoleInfoInterval(&interval)) settings.intervalSeconds = interval;
  if (debug.GetSetting("CInfoQA", text)) settings.qa = text;
  return settings;
}

// The report time is kept as a usage counter. A counter of 0 lies so far back that a report is due
// at once for any ordinary interval. The comparison is strict: with an interval of 86400 a report
// is due after 86401 seconds, not after 86400.
bool ZovIsUsageReportDue(std::int64_t intervalSeconds) {
  XpDateTime last = XpDateTime::FromTime64(Counter(kZovUsageReportTime));
  // The stored time is brought to local time before it is compared with Now(); without this the
  // difference would be off by the time zone's offset.
  last.UtcToLocal();
  std::int64_t seconds = 0;
  XpDateTime::DiffSeconds(XpDateTime::Now(), last, seconds);
  return seconds > intervalSeconds;
}

// Lays out the stamp in bytes 0 to 7, the first id in bytes 8 to 39, the second in bytes 40 to 55,
// then zeros up to 128. On failure the block may be partly filled and must not be used.
XpResult ZovMakeUsageIdentityBlock(std::int64_t stamp, const XpString& pcId, const XpString& installationId,
                                   std::vector<std::uint8_t>& block) {
  block.clear();
  // Lowest byte first, whatever the machine's byte order: 0x0102 becomes 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) block.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(stamp) >> (8 * i)));
  auto appendHex = [&block](const XpString& text, std::size_t expected) {
    std::size_t added = 0;
    int high = -1;
    for (char16_t c : text.View()) {
      int digit;
      if (c >= u'0' && c <= u'9') {
        digit = c - u'0';
      } else if (c >= u'a' && c <= u'f') {
        digit = c - u'a' + 10;
      } else if (c >= u'A' && c <= u'F') {
        digit = c - u'A' + 10;
      } else {
        // Other characters are skipped, so a UUID's dashes do no harm: its 36 characters hold 32
        // digits and give 16 bytes.
        continue;
      }
      if (high < 0) {
        high = digit;
      } else {
        block.push_back(static_cast<std::uint8_t>(high * 16 + digit));
        high = -1;
        ++added;
      }
    }
    // A digit left without a partner fails as well as a wrong number of bytes.
    return added == expected && high < 0;
  };
  if (!appendHex(pcId, kPcIdBytes) || !appendHex(installationId, kInstallationIdBytes)) return XP_E_WRITE;
  block.resize(kIdentityBlockSize, 0);
  return XP_S_OK;
}

// Encrypts with RSA-OAEP and returns upper-case hexadecimal text. OAEP mixes in random data, so
// the same block gives a different text each time. A 2048-bit key yields 256 bytes, hence 512
// digits, exactly the limit RowFor sets for id 1.
XpResult ZovEncryptUsageIdentity(const std::vector<std::uint8_t>& block, const std::string& publicKeyPem,
                                 std::string& hex) {
  // The BIO reads from publicKeyPem without copying it, so the string must not change while the
  // BIO exists.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), BIO_free);
  if (!bio) return XP_E_OPERATION;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  // Another key type could be parsed too, but the OAEP settings below apply to RSA only.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return XP_E_OPERATION;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                      EVP_PKEY_CTX_free);
  // The order matters: the context must be initialised for encryption before padding can be set,
  // and OAEP must be chosen before its digest. These calls report failure by zero or a negative
  // value, hence the <= 0.
  if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) <= 0) {
    return XP_E_OPERATION;
  }
  std::size_t size = 0;
  // With a null output the call only reports how large the buffer must be; the second call then
  // writes the real length to size, which the loop below uses.
  if (EVP_PKEY_encrypt(context.get(), nullptr, &size, block.data(), block.size()) <= 0) return XP_E_OPERATION;
  std::vector<std::uint8_t> output(size);
  if (EVP_PKEY_encrypt(context.get(), output.data(), &size, block.data(), block.size()) <= 0) return XP_E_OPERATION;
  hex.clear();
  for (std::size_t i = 0; i < size; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", output[i]);
    hex += digits;
  }
  return XP_S_OK;
}

// Builds one item. Ids 10 to 19 are refused because SnapshotCommand counts them. Ids 10015 to
// 10018 are not in kItemList; two of them are the inputs of id 1.
XpResult ZovBuildUsageReportValue(std::int32_t id, ZovUsageReportSlot& slot, const ZovUsageReportSettings& settings,
                                  ZovReportValue& value) {
  const bool reportable = (id >= 1 && id <= 50) || (id >= 1001 && id <= 1028) || (id >= 10015 && id <= 10018);
  if (!reportable || (id >= 10 && id <= 19)) return XP_E_INVALIDARG;
  ZovApplication* application = ZovGetCoreApplication();
  switch (id) {
    case 1: {
      // Without a key the item is dropped before any identifier is read.
      if (settings.publicKeyPem.empty()) return XP_E_NOTIMPL;
      ZovReportValue pcId;
      ZovReportValue installationId;
      // This id is read first, so if it cannot be had, no installation id is created and stored
      // for nothing.
      if (XpResult made = ZovBuildUsageReportValue(10016, slot, settings, pcId); made != XP_S_OK) return made;
      if (XpResult made = ZovBuildUsageReportValue(10015, slot, settings, installationId); made != XP_S_OK) return made;
      std::vector<std::uint8_t> block;
      XpResult made =
          ZovMakeUsageIdentityBlock(Stamp(), std::get<XpString>(pcId), std::get<XpString>(installationId), block);
      if (made != XP_S_OK) return made;
      std::string hex;
      made = ZovEncryptUsageIdentity(block, settings.publicKeyPem, hex);
      if (made != XP_S_OK) return made;
      value = XpStringFromUtf8StdString(hex);
      return XP_S_OK;
    }
    // The kernel's version is no Windows version; the network category and the maker's
    // installer products have no counterpart here.
    case 2:
    case 6:
    case 7:
    case 8: value = std::int64_t{0}; return XP_S_OK;
    case 3: value = std::int64_t{application ? application->GetConfiguration().GetLanguageIndex() : 0}; return XP_S_OK;
    case 4:
    case 35: {
      XpString text;
      const XpResult read = TarqAttribute(id == 4 ? u"timezone" : u"modelinfo", text);
      if (read != XP_S_OK) return read;
      value = text;
      return XP_S_OK;
    }
    case 36: {
      if (!application || application->GetTarqInfo().IsNull()) return 0xE406;
      const std::uint32_t version = application->GetBrowser().GetResponderVersion();
      // Version 0 means that none is known. Otherwise the number is padded to four digits, so 210
      // becomes 0210.
      if (version == 0) return 0xE407;
      value = XpString::Formatted(u"%04d", static_cast<int>(version));
      return XP_S_OK;
    }
    case 5: value = std::int64_t{slot.connectionKind == 1 ? 1 : 0}; return XP_S_OK;
    case 33:
      value = std::int64_t{application && application->GetConfiguration().IsWirelessCopyEnabled() ? 1 : 0};
      return XP_S_OK;
    // Can become negative; the formatter then writes 0.
    case 43: value = Counter(10018) - Counter(42); return XP_S_OK;
    case 1001: {
      std::vector<XpSharedPtr<ZovMtpDeviceInfo>> devices;
      value =
          std::int64_t{ZovListRegisteredDevices(&devices) == XP_S_OK ? static_cast<std::int64_t>(devices.size()) : 0};
      return XP_S_OK;
    }
    case 1002: value = std::int64_t{ZovCountUsbConsoles()}; return XP_S_OK;
    case 1009:
    case 1012:
    case 1015:
    case 1018:
    case 1021:
    case 1024: {
      // The keys must match the case labels above, because at() throws for an id that is missing
      // here. Each pair holds the numerator first and the denominator second.
      static const std::map<std::int32_t, std::pair<std::int32_t, std::int32_t>> kRatios = {
          {1009, {10001, 10005}}, {1012, {10002, 10006}}, {1015, {10004, 10005}},
          {1018, {10007, 10011}}, {1021, {10008, 10012}}, {1024, {10010, 10011}}};
      const auto& [numerator, denominator] = kRatios.at(id);
      std::int64_t ratio = 0;
      // A ratio that cannot be formed is reported as 0 and not left out.
      if (ZovGetUsageCounterRatio(numerator, &ratio, denominator) != XP_S_OK) ratio = 0;
      value = ratio;
      return XP_S_OK;
    }
    case 1027: {
      const std::int64_t milliseconds = Counter(10014);
      // The factor 0.001 turns milliseconds into seconds: 6,000,000 over 1500 ms gives 4,000,000
      // per second. Zero time is caught first to avoid a division by zero.
      value = milliseconds == 0 ? std::int64_t{0}
                                : static_cast<std::int64_t>(static_cast<long double>(Counter(10013)) /
                                                            (static_cast<long double>(milliseconds) * 0.001L));
      return XP_S_OK;
    }
    case 1028: {
      const std::int64_t searches = Counter(45) + Counter(46);
      // Integer division: counts of 3 and 4 with a total of 30 give 30 / 7 = 4.
      value = searches == 0 ? std::int64_t{0} : Counter(10019) / searches;
      return XP_S_OK;
    }
    case 10015: {
      XpString id15 = ZovGetUsageInstallationId();
      // Created on first use and stored at once, so later reports carry the same id.
      if (id15.IsEmpty()) {
        id15 = XpStringFromUtf8StdString(WnNewUuid());
        ZovSetUsageInstallationId(id15);
      }
      value = id15;
      return XP_S_OK;
    }
    case 10016: {
      XpString pcId;
      const XpResult read = PcIdentifier(settings, pcId);
      if (read != XP_S_OK) return read;
      value = pcId;
      return XP_S_OK;
    }
    case 10017: value = Stamp(); return XP_S_OK;
    // Accepted ids without a case of their own, such as 9 or 1003, are plain counters.
    default: value = Counter(id); return XP_S_OK;
  }
}

XpResult ZovCollectUsageSnapshot(ZovReportMap& map) {
  ZovApplication* application = ZovGetCoreApplication();
  if (!application) return XP_E_WRONGSTATE;
  XpSharedPtr<SnapshotCommand> command(new SnapshotCommand(map));
  return application->GetCommandExecutor().ExecuteAndWait(nullptr, command);
}

// A failed snapshot ends the whole report, whereas a single value that cannot be built is merely
// left out.
XpResult ZovCollectUsageReport(ZovReportMap& map, ZovUsageReportSlot& slot, const ZovUsageReportSettings& settings) {
  const XpResult snapshot = ZovCollectUsageSnapshot(map);
  if (snapshot != XP_S_OK) return snapshot;
  for (std::int32_t id : kItemList) {
    ZovReportValue value;
    if (ZovBuildUsageReportValue(id, slot, settings, value) != XP_S_OK) continue;
    map[id] = value;
  }
  return XP_S_OK;
}

std::string ZovUsageVersionDigits(const XpString& version) {
  std::vector<std::string> parts(1);
  for (char c : version.ToUtf8()) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  if (parts.size() < 4) return std::string();
  // Keeps the end of the text, which drops surplus padding: 000 followed by 12 gives 012. A part
  // longer than its field loses its leading digits.
  auto last = [](const std::string& text, std::size_t count) {
    return text.size() <= count ? text : text.substr(text.size() - count);
  };
  return last("000" + parts[0], 3) + last("000" + parts[1], 3) + last("00000" + parts[2], 5);
}

std::string ZovFormatUsageReportHeader(const std::optional<std::string>& qa, const std::string& versionDigits,
                                       const std::string& reportId, int part, int parts, int items) {
  std::string prefix;
  if (qa) {
    // A qa value with any character that would need escaping is replaced as a whole, so it cannot
    // add parameters to the query.
    bool plain = true;
    for (char c : *qa) plain = plain && IsUnreservedChar(c);
    prefix = "qa=" + (plain ? *qa : std::string("unavailable")) + "&";
  }
  char tail[64];
  // The item count is cut to one byte and written as two hexadecimal digits. Part 1 of 2 with 20
  // items gives &pn=1,2&nd=14.
  std::snprintf(tail, sizeof tail, "&pn=%d,%d&nd=%02X", part, parts, items & 0xFF);
  return prefix + "c=1&e=2&h=" + versionDigits + "," + reportId + tail;
}

// The output follows the table, not the order in which the values were built.
std::vector<std::string> ZovFormatUsageReportItems(const ZovReportMap& map) {
  std::vector<std::string> items;
  for (const FormatRow& row : FormatTable()) {
    auto found = map.find(row.id);
    if (found == map.end()) continue;
    std::string text;
    if (row.text) {
      const XpString* value = std::get_if<XpString>(&found->second);
      if (!value) continue;
      XpString cut = *value;
      // Cut before encoding, so an escape is never split; the encoded text may be longer than the
      // limit.
      if (cut.GetLength() > row.maximum) cut = cut.Left(static_cast<std::int32_t>(row.maximum));
      text = PercentEncode(cut.ToUtf8());
    } else {
      const std::int64_t* value = std::get_if<std::int64_t>(&found->second);
      if (!value) continue;
      // Division first, then the limits, so the maximum applies to the number as it is sent.
      std::int64_t number = *value / row.divisor;
      if (number > row.maximum) number = row.maximum;
      if (number < 0) number = 0;
      text = std::to_string(number);
    }
    items.push_back("d" + std::to_string(row.id) + "=" + text);
  }
  return items;
}

std::vector<std::string> ZovBuildUsageReportUrls(const std::vector<std::string>& items, const std::string& base,
                                                 const std::optional<std::string>& qa, const std::string& versionDigits,
                                                 const std::string& reportId) {
  const std::size_t reserved =
      reportId.size() + base.size() + ZovFormatUsageReportHeader(qa, versionDigits, reportId, 99, 99, 255).size();
  // The test prevents an unsigned wrap-around when the fixed text alone exceeds the limit. With a
  // budget of 0 each item gets its own URL.
  const std::size_t budget = reserved < kMaxUrlLength ? kMaxUrlLength - reserved : 0;
  struct Part {
    std::string text;
    int count = 0;
  };
  // One part exists from the start, so an empty item list still gives one URL with a count of 0.
  std::vector<Part> parts(1);
  for (const std::string& item : items) {
    Part& current = parts.back();
    // The 1 stands for the joining &. With a budget of 100 and 90 characters present, an item of 9
    // still fits and one of 10 opens a new part. An item is never divided: one that is too long by
    // itself goes alone into a part.
    if (current.count > 0 && budget < current.text.size() + item.size() + 1) parts.emplace_back();
    // Fetched anew because emplace_back may move the vector's elements and leave current dangling.
    Part& target = parts.back();
    if (target.count > 0) target.text += "&";
    target.text += item;
    ++target.count;
  }
  std::vector<std::string> urls;
  const int total = static_cast<int>(parts.size());
  for (int m = 0; m < total; ++m) {
    urls.push_back("https://" + base + "?" +
                   ZovFormatUsageReportHeader(qa, versionDigits, reportId, m + 1, total, parts[m].count) + "&" +
                   parts[m].text);
  }
  return urls;
}

// Sends the parts in order and stops at the first failure. Parts already sent are not taken back;
// a later attempt sends everything again under a new report id.
XpResult ZovPostUsageReport(const ZovReportMap& map, const ZovUsageReportSettings& settings,
                            const std::string& versionDigits) {
  if (settings.base.empty()) return XP_E_WRONGSTATE;
  const std::vector<std::string> urls =
      ZovBuildUsageReportUrls(ZovFormatUsageReportItems(map), settings.base, settings.qa, versionDigits, NewReportId());
  std::shared_ptr<XpWebCancel> cancel = BeginCancellable();
  for (const std::string& url : urls) {
    // Tested before each request, so a cancel between two parts prevents the next connection.
    if (cancel->IsSet()) return XP_E_ABORT;
    XpWebClientHttp client(XpStringFromUtf8StdString(url), kUserAgent);
    client.SetCancel(cancel);
    if (!settings.caFile.empty()) client.SetCaFile(settings.caFile);
    if (!client.IsSchemeSupported()) return XP_E_WEB_CANNOT_OPEN;
    XpResult result = client.Open();
    // Cancelling has its own result code and is turned into XP_E_ABORT before the general test
    // would pass it on unchanged.
    if (result == XP_S_WEB_CANCELLED) return XP_E_ABORT;
    if (result != XP_S_OK) return result;
    // A refusal by the server is no delivered report.
    if (XpResult status = client.CheckStatus(); status != XP_S_OK) return status;
    std::int64_t length = 0;
    // The length itself is not used; the call serves to learn whether the response is in order,
    // and a 304 is accepted.
    result = client.GetContentLength(length);
    if (result != XP_S_OK && result != XP_E_WEB_HTTP_304) return result;
  }
  return XP_S_OK;
}

// Returns XP_S_OK even when collecting or sending failed. Success shows only in the reset counters
// and the new report time.
XpResult ZovSendUsageReport(ZovUsageReportSlot& slot, const ZovUsageReportSettings& settings) {
  ZovReportMap map;
  ZovApplication* application = ZovGetCoreApplication();
  const std::string digits = application ? ZovUsageVersionDigits(application->GetConfiguration().GetVersion()) : "";
  if (ZovCollectUsageReport(map, slot, settings) != XP_S_OK) return XP_S_OK;
  if (ZovPostUsageReport(map, settings, digits) != XP_S_OK) return XP_S_OK;
  ZovResetUsageCounters();
  // Comes after the reset because the report time is itself read as a usage counter.
  ZovStoreUsageReportTime();
  return XP_S_OK;
}

XpResult ZovStartUsageReportIfDue(ZovUsageReportSlot& slot) {
  return ZovStartUsageReportIfDue(slot, ZovGetUsageReportSettings());
}

XpResult ZovStartUsageReportIfDue(ZovUsageReportSlot& slot, const ZovUsageReportSettings& settings) {
  // Without an endpoint nothing is collected, sent or reset.
  if (settings.base.empty() || !ZovIsUsageReportDue(settings.intervalSeconds)) return XP_S_OK;
  // Waits for the previous sending to end, so a slot never has two threads at once; the caller may
  // block here for that long.
  if (slot.thread) {
    XpThread::JoinAndDelete(slot.thread);
    slot.thread = nullptr;
  }
  // The slot is captured by reference and must outlive the thread. The settings are copied, since
  // the overload above passes a temporary that is gone before the thread finishes.
  slot.thread = XpThread::Create([&slot, settings]() -> std::uint32_t {
    XpSetCurrentThreadName("usage-report");
    ZovSendUsageReport(slot, settings);
    return 0;
  });
  return slot.thread ? XP_S_OK : XP_E_THREAD;
}

// Only sets the flag and does not wait; the thread is joined elsewhere. If the last sending is
// already over, this has no effect on the next one, which gets its own cancel object.
void ZovCancelUsageReport() {
  std::lock_guard<std::mutex> guard(cancelLock);
  if (runningCancel) runningCancel->Set();
}
