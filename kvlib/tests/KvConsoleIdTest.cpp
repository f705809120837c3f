/*
 * Checks the 64-digit machine identifier and the readers that feed it. The early tests pass
 * made-up adapter rows, volume serials and account numbers through Sources and Format, so each
 * expected text follows from the values in the test. The adapter test then swaps in the real
 * folder reader over a temporary tree shaped like /sys/class/net. The last tests load the built
 * library with dlopen and compare its identifier, the root volume's serial and the exported names
 * with what ip, blkid and nm print; they skip checks whose tools or files are absent.
 */
#include "KvConsoleId.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "QLNKvLib.h"

namespace {

namespace fs = std::filesystem;
using namespace KvLib;

// The lambdas capture copies, so the returned sources stay valid after the arguments are gone. The
// default account numbers 21, 1, 2, 3 yield the groups 1, 2, 3 and 0, because the first number is
// dropped.
ConsoleIdSources Sources(std::vector<AdapterRow> rows, std::optional<uint32_t> serial,
                         std::optional<std::vector<uint32_t>> subAuthorities = std::vector<uint32_t>{21, 1, 2, 3}) {
  ConsoleIdSources sources;
  sources.adapters = [rows] { return rows; };
  sources.volumeSerial = [serial] { return serial; };
  sources.subAuthorities = [subAuthorities] { return subAuthorities; };
  return sources;
}

// Returns the text up to its first NUL. The default 256 bytes is exactly the 128 units of the
// buffer; a larger sizeBytes would claim space that is not there.
std::u16string Format(const ConsoleIdSources& sources, int* result = nullptr, uint32_t sizeBytes = 256) {
  char16_t buffer[128] = {};
  const int r = FormatConsoleId(sizeBytes, buffer, sources);
  if (result) *result = r;
  return buffer;
}

// Cuts each unit down to one char, which is right for the identifier's hex digits but not for text
// beyond ASCII.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(KvConsoleIdTest, KnownAdapterAndAccountGiveTheKnownIdentifier) {
  int result = 0;
  const auto id =
      Format(Sources({{2, "eth0", true, 1, "up", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}}, 0x99999999), &result);
  EXPECT_EQ(result, 64);
  EXPECT_EQ(Narrow(id), "0000000100400002880000112233445500000001000000020000000300000000");
}

// Digits 16 to 31 are 8800 and six address bytes. A serial goes in lowest byte first and is padded
// with two zero bytes: 0x1234ABCD becomes cd ab 34 12 00 00.
TEST(KvConsoleIdTest, WithoutAnAdapterTheVolumeSerialFillsTheAddressGroup) {
  EXPECT_EQ(Narrow(Format(Sources({}, 0x1234ABCD))).substr(16, 16), "8800cdab34120000");
  EXPECT_EQ(Narrow(Format(Sources({}, std::nullopt))).substr(16, 16), "8800000000000000");
}

// The first number is skipped and up to three more fill groups of eight digits, with zeros for
// those left over: {21, 7} gives 00000007 and three zero groups. A fifth number, or no account at
// all, gives -1.
TEST(KvConsoleIdTest, SubAuthorityCountsDecideTheAccountGroups) {
  struct Case {
    std::optional<std::vector<uint32_t>> subAuthorities;
    int result;
    const char* accountGroups;
  };
  const Case cases[] = {
      {std::vector<uint32_t>{21, 0xA1, 0xA2, 0xA3}, 64, "000000a1000000a2000000a300000000"},
      {std::vector<uint32_t>{21, 7}, 64, "00000007000000000000000000000000"},
      {std::vector<uint32_t>{21}, 64, "00000000000000000000000000000000"},
      {std::vector<uint32_t>{}, 64, "00000000000000000000000000000000"},  // nothing to copy, no underflow
      {std::vector<uint32_t>{21, 1, 2, 3, 4}, -1, ""},
      {std::nullopt, -1, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    int result = 0;
    const std::string id = Narrow(Format(Sources({}, std::nullopt, cases[i].subAuthorities), &result));
    EXPECT_EQ(result, cases[i].result) << "case " << i;
    // substr throws std::out_of_range when the text is shorter than 32 characters, so a failed
    // case must not get here.
    if (result == 64) {
      EXPECT_EQ(id.substr(32, 32), cases[i].accountGroups) << "case " << i;
    }
  }
}

// The size counts bytes: 64 digits and a terminator take 65 units, or 130 bytes. With 128 the text
// is cut to 63 digits and a terminator, and the result is -80.
TEST(KvConsoleIdTest, BufferMustHoldTheDigitsAndTheTerminator) {
  const ConsoleIdSources sources = Sources({}, 1);
  int result = 0;
  const std::u16string cut = Format(sources, &result, 128);
  EXPECT_EQ(result, -80);
  EXPECT_EQ(cut.size(), 63u);
  EXPECT_EQ(Format(sources, &result, 130).size(), 64u);
  EXPECT_EQ(result, 64);
  char16_t buffer[4];
  EXPECT_EQ(FormatConsoleId(0, buffer, sources), -22);
  EXPECT_EQ(FormatConsoleId(256, nullptr, sources), -22);
  // One byte cannot hold even the terminator, yet it counts as a short buffer (-80), not as a bad
  // argument (-22) like a size of zero.
  EXPECT_EQ(FormatConsoleId(1, buffer, sources), -80);
}

// One interface folder as the kernel lays it out below /sys/class/net.
struct FakeInterface {
  const char* name;
  int index;
  unsigned type;
  const char* operState;
  const char* address;
  // Decides whether the folder gets a "device" link, the mark that tells hardware from bridges and
  // tunnels.
  bool physical;
};

// Builds a throwaway tree and deletes it again when destroyed. The process id and a counter in its
// name keep parallel runs and several instances in one test apart.
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::vector<FakeInterface>& interfaces)
      : dir_(fs::temp_directory_path() / ("kvlib-sysfs-" + std::to_string(getpid()) + "-" + std::to_string(count_++))) {
    fs::create_directories(dir_);
    fs::create_directories(dir_ / "devices");
    for (const FakeInterface& i : interfaces) {
      // The "net" folder comes into being only along with an interface folder, so an empty list
      // leaves netDir() naming a path that does not exist.
      const fs::path folder = dir_ / "net" / i.name;
      fs::create_directories(folder);
      std::ofstream(folder / "ifindex") << i.index << "\n";
      std::ofstream(folder / "type") << i.type << "\n";
      std::ofstream(folder / "operstate") << i.operState << "\n";
      std::ofstream(folder / "address") << i.address << "\n";
      if (i.physical) {
        fs::create_directories(dir_ / "devices" / i.name);
        // The link's target is created just before, so the link resolves as it would in the real
        // tree.
        fs::create_directory_symlink(dir_ / "devices" / i.name, folder / "device");
      }
    }
  }
  ~FakeSysfs() {
    std::error_code error;
    fs::remove_all(dir_, error);
  }
  std::string netDir() const { return (dir_ / "net").string(); }

 private:
  static inline int count_ = 0;
  fs::path dir_;
};

// The winner is the adapter with the lowest ifindex that is up, has a device and has a six-byte
// address. So fw0 with eight bytes loses to fw1, and sit0 fails on its four bytes although it is
// up and has a device. Where nothing qualifies, the serial 0x1234ABCD fills the group.
TEST(KvConsoleIdTest, FirstConnectedPhysicalAdapterIsChosenFromSysfs) {
  struct Case {
    const char* what;
    std::vector<FakeInterface> interfaces;
    const char* addressGroup;
  };
  const FakeInterface loopback{"lo", 1, 772, "unknown", "00:00:00:00:00:00", false};
  const Case cases[] = {
      {"a down wireless before an up wired one",
       {loopback, {"wlan0", 2, 1, "down", "aa:aa:aa:aa:aa:aa", true}, {"eth0", 3, 1, "up", "00:11:22:33:44:55", true}},
       "8800001122334455"},
      {"an up wireless before an up wired one",
       {loopback, {"wlan0", 2, 1, "up", "aa:bb:cc:dd:ee:ff", true}, {"eth0", 3, 1, "up", "00:11:22:33:44:55", true}},
       "8800aabbccddeeff"},
      {"index order, not name order",
       {{"eth9", 5, 1, "up", "00:00:00:00:00:09", true}, {"eth1", 4, 1, "up", "00:00:00:00:00:01", true}},
       "8800000000000001"},
      {"loopback only", {loopback}, "8800cdab34120000"},
      {"a bridge has no device", {{"br0", 2, 1, "up", "02:42:00:00:00:01", false}}, "8800cdab34120000"},
      {"a tunnel",
       {{"tun0", 2, 65534, "unknown", "", false}, {"sit0", 3, 776, "up", "00:00:00:00", true}},
       "8800cdab34120000"},
      {"an 8-byte address",
       {{"fw0", 2, 24, "up", "00:11:22:33:44:55:66:77", true}, {"fw1", 3, 24, "up", "01:02:03:04:05:06", true}},
       "8800010203040506"},
      {"none", {}, "8800cdab34120000"},
  };
  for (const Case& c : cases) {
    FakeSysfs sysfs(c.interfaces);
    ConsoleIdSources sources = Sources({}, 0x1234ABCD);
    // The folder is read when Format calls this source, so sysfs must still be alive at that
    // point.
    sources.adapters = [dir = sysfs.netDir()] { return ReadAdapterRows(dir); };
    EXPECT_EQ(Narrow(Format(sources)).substr(16, 16), c.addressGroup) << c.what;
  }
  FakeSysfs empty({});
  ConsoleIdSources noSerial = Sources({}, std::nullopt);
  noSerial.adapters = [dir = empty.netDir()] { return ReadAdapterRows(dir); };
  EXPECT_EQ(Narrow(Format(noSerial)).substr(16, 16), "8800000000000000");
}

// The file system type decides which digits count: ntfs takes the last eight (4E5F6071), ext4 the
// first eight, and vfat all eight without the dash. A serial of zero counts as none, as does a
// text with too few digits.
TEST(KvConsoleIdTest, VolumeSerialComesFromTheFileSystemUuid) {
  struct Case {
    const char* uuid;
    const char* type;
    std::optional<uint32_t> serial;
  };
  const Case cases[] = {
      {"1234-ABCD", "vfat", 0x1234ABCD},
      {"0A1B2C3D4E5F6071", "ntfs", 0x4E5F6071},
      {"3f2a9c1e-77d0-4b3e-9a8b-0c1d2e3f4a5b", "ext4", 0x3f2a9c1e},
      {"0000-0000", "vfat", std::nullopt},
      {"12AB", "vfat", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(VolumeSerialFromUuid(c.uuid, c.type), c.serial) << c.uuid;
}

// Returns standard output and drops the exit status. A command that cannot run looks the same as
// one that prints nothing, so callers take an empty text to mean that the tool is unavailable.
std::string CommandOutput(const char* command) {
  std::string output;
  if (FILE* pipe = popen(command, "r")) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
  }
  return output;
}

// unique_ptr does not call its deleter for null, so a failed dlopen never reaches dlclose.
struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

TEST(KvConsoleIdTest, TheLibraryGivesThisMachineAStableIdentifierFromItsAdapter) {
  std::unique_ptr<void, LibraryCloser> library(dlopen(QLN_BIN_DIR "/libQLNKvLib.so", RTLD_NOW | RTLD_LOCAL));
  ASSERT_TRUE(library) << dlerror();
  auto getConsoleId = reinterpret_cast<QlnKvGetConsoleID>(dlsym(library.get(), "GetConsoleID"));
  auto initialize = reinterpret_cast<QlnKvInitialize>(dlsym(library.get(), "Initialize"));
  auto freeTicket = reinterpret_cast<QlnKvFreeTicket>(dlsym(library.get(), "FreeTicket"));
  auto getTicket = reinterpret_cast<QlnKvGetTicket>(dlsym(library.get(), "GetTicket"));
  ASSERT_TRUE(getConsoleId && initialize && freeTicket && getTicket);
  EXPECT_EQ(initialize("", 1), 0);
  EXPECT_EQ(freeTicket(nullptr), 0);
  EXPECT_EQ(getTicket(nullptr, "p", "en", nullptr, nullptr, nullptr, nullptr), static_cast<int32_t>(0x80004003));

  // The checks above need no machine identity, so they have already run when the rest is skipped.
  if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "no machine id here";
  char16_t first[128] = {}, second[128] = {};
  ASSERT_EQ(getConsoleId(first, 256), 0);
  ASSERT_EQ(getConsoleId(second, 256), 0);
  EXPECT_EQ(std::u16string(first), std::u16string(second));
  // This call reuses the first buffer; the second keeps the full identifier for the checks below.
  EXPECT_EQ(getConsoleId(first, 128), static_cast<int32_t>(0x80004005));
  const std::string id = Narrow(second);
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.substr(0, 20), "00000001004000028800");
  // An account supplies at most three groups, so the fourth stays zero on any machine.
  EXPECT_EQ(id.substr(56), "00000000");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  uint8_t mac[6];
  if (FindAdapterMac(ReadAdapterRows("/sys/class/net"), mac) == 0) {
    // ip shows the same adapter up, with the address our identifier carries.
    char address[18], digits[13];
    std::snprintf(address, sizeof(address), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    std::snprintf(digits, sizeof(digits), "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    EXPECT_EQ(id.substr(20, 12), digits);
    // With -o, ip prints each interface on one line, so address and state can be looked for in the
    // same line.
    std::istringstream links(CommandOutput("ip -o link 2>/dev/null"));
    bool listedUp = false;
    for (std::string line; std::getline(links, line);) {
      if (line.find(std::string("link/ether ") + address) != std::string::npos)
        listedUp = line.find("state UP") != std::string::npos;
    }
    // Without output from ip there is nothing to compare, and the check is left out.
    if (!links.str().empty()) {
      EXPECT_TRUE(listedUp) << links.str();
    }
  } else {
    // With no usable adapter the library must have fallen back to the volume serial, so the
    // expected group is rebuilt from it, lowest byte first, or as zeros when there is none.
    const std::optional<uint32_t> serial = SystemConsoleIdSources().volumeSerial();
    char group[17];
    std::snprintf(group, sizeof(group), "8800%02x%02x%02x%02x0000", serial ? *serial & 0xFF : 0,
                  serial ? (*serial >> 8) & 0xFF : 0, serial ? (*serial >> 16) & 0xFF : 0, serial ? *serial >> 24 : 0);
    EXPECT_EQ(id.substr(16, 16), group);
  }
}

TEST(KvConsoleIdTest, RootVolumeSerialAgreesWithBlkid) {
  const std::string device = CommandOutput("findmnt -n -o SOURCE / 2>/dev/null");
  const std::string uuid = CommandOutput("blkid -o value -s UUID \"$(findmnt -n -o SOURCE /)\" 2>/dev/null");
  const std::string type = CommandOutput("blkid -o value -s TYPE \"$(findmnt -n -o SOURCE /)\" 2>/dev/null");
  if (uuid.empty()) GTEST_SKIP() << "blkid reads no UUID for " << device;
  // blkid ends its value with a line break, which would otherwise become part of the UUID and
  // type. Without one, find gives npos and the whole text is kept.
  EXPECT_EQ(SystemConsoleIdSources().volumeSerial(),
            VolumeSerialFromUuid(uuid.substr(0, uuid.find('\n')), type.substr(0, type.find('\n'))));
}

// A helper that becomes visible by accident shows up here as an additional name and fails the
// comparison.
TEST(KvConsoleIdTest, TheLibraryExportsOnlyItsFourFunctions) {
  const std::string symbols = CommandOutput("nm -D --defined-only " QLN_BIN_DIR "/libQLNKvLib.so 2>/dev/null");
  if (symbols.empty()) GTEST_SKIP() << "nm unavailable";
  std::vector<std::string> names;
  std::istringstream lines(symbols);
  std::string address, kind, name;
  while (lines >> address >> kind >> name) names.push_back(name);
  // Sorting makes the comparison independent of the order in which nm lists the symbols.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FreeTicket", "GetConsoleID", "GetTicket", "Initialize"}));
}

}  // namespace
