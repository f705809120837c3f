/*
 * Runs the USB side of the device manager against a fake bus whose device paths are real folders,
 * because ids are read from files while transfers go to simulated consoles. The slot holds at most
 * one current console, chosen by its vendor extension text and, if needed, by path; the tests take
 * it through connecting, refusing, disconnecting and destruction. The watchdog tests feed it
 * device changes and lost links by hand and compare what it passes on. Buses, consoles and
 * dispatchers are handed over as plain pointers, so they have to outlive the slot.
 */
#include "ZovMtpDeviceManager.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include "UsbTestUtil.h"
#include "XpTextConv.h"
#include "ZovUsbIds.h"
#include "ZovWpdWatchDog.h"

namespace {

namespace fs = std::filesystem;

// The simulated consoles keep their default description, which has to match this text for the slot
// to accept them; a device meant as an unrelated player gets another one.
const XpString kConsoleExtension = u"qlnsim.example: 1.0";

class TempTree {
 public:
  TempTree() {
    // The process id keeps parallel test runs apart, and the counter keeps apart several trees
    // within one process.
    root = fs::temp_directory_path() / ("qln-usb-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root);
  }
  ~TempTree() {
    // Taking the error code instead of letting remove_all throw keeps the destructor from ending
    // the test run.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // Creates the folder and one file per map entry, with a line end as in sysfs. An empty map still
  // makes the folder, which is how a device without ids is built.
  std::string Node(const std::string& relative, const std::map<std::string, std::string>& files) {
    const fs::path dir = root / relative;
    fs::create_directories(dir);
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the code under test reads it.
    for (const auto& [name, text] : files) std::ofstream(dir / name) << text << "\n";
    return dir.string();
  }
  fs::path root;
  static inline int counter = 0;
};

// The interface folder 1-1:1.0 has no id files, so the search climbs to 1-1. In b the vendor "zz"
// isn't hex and the PRODUCT line of uevent steps in: 54c/abd gives 0x054C and 0x0ABD. In c that
// line is bad as well, which is a different error from finding no ids. In d there is a uevent but
// no id file, and the search from a path doesn't fall back to it.
TEST(ZovUsbIdsTest, IdsComeFromTheNearestNodeThatHasThemOrFromItsUevent) {
  TempTree tree;
  tree.Node("a/1-1", {{"idVendor", "054c"}, {"idProduct", "0abc"}});
  tree.Node("a/1-1/1-1:1.0", {{"bInterfaceClass", "06"}});
  tree.Node("b/1-2",
            {{"idVendor", "zz"}, {"idProduct", "0001"}, {"uevent", "DEVTYPE=usb_device\nPRODUCT=54c/abd/100"}});
  tree.Node("c/1-3", {{"idVendor", "zz"}, {"idProduct", "0001"}, {"uevent", "PRODUCT=54c/xyz/100"}});
  tree.Node("d/1-4", {{"uevent", "PRODUCT=54c/abc/100"}});
  struct Case {
    std::string path;
    XpResult result;
    std::uint32_t vendor, product;
  } const cases[] = {
      {"a/1-1", XP_S_OK, 0x054C, 0x0ABC}, {"a/1-1/1-1:1.0", XP_S_OK, 0x054C, 0x0ABC},
      {"b/1-2", XP_S_OK, 0x054C, 0x0ABD}, {"c/1-3", ZOV_E_BAD_USB_IDS, 0, 0},
      {"d/1-4", ZOV_E_NO_USB_IDS, 0, 0},  {"missing/1-9", ZOV_E_NO_USB_IDS, 0, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    const XpString path = XpUtf8ToString((tree.root / c.path).string().c_str());
    EXPECT_EQ(ZovGetUsbIdsOfDevicePath(path, &vendor, &product), c.result) << c.path;
    // The outputs must read zero after a failure too.
    EXPECT_EQ(vendor, c.vendor) << c.path;
    EXPECT_EQ(product, c.product) << c.path;
  }
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  // The same node d succeeds here, because this function does accept a uevent without id files
  // beside it.
  EXPECT_EQ(ZovParseUsbIds(XpUtf8ToString((tree.root / "d/1-4").string().c_str()), &vendor, &product), XP_S_OK);
  EXPECT_EQ(vendor, 0x54Cu);
}

// A bus of simulated devices by sys path.
class FakeBus : public IZovUsbBus {
 public:
  std::vector<std::string> ListDevicePaths() override { return paths; }
  // Each opening makes new endpoints over the same console, so the console's state carries on from
  // one connection to the next.
  UsbResult Open(const std::string& path, std::shared_ptr<IUsbMtpEndpoints>* endpoints) override {
    auto found = consoles.find(path);
    if (found == consoles.end()) return UsbResult::NotFound;
    *endpoints = std::make_shared<SimEndpoints>(found->second);
    return UsbResult::Ok;
  }
  std::vector<std::string> paths;
  std::map<std::string, qlnsim::UsbConsole*> consoles;
};

class RecordingDispatcher : public IZovEventDispatcher {
 public:
  void AddHandler(IZovEventHandler*) override {}
  void RemoveHandler(IZovEventHandler*) override {}
  void DispatchEvent(ZovEventId code, const ZovEventArgs* args) override {
    codes.push_back(static_cast<int>(code));
    // The cast gives null for null arguments and for other argument types, so such events add a
    // code but no link. The two lists can therefore differ in length.
    if (const auto* lost = dynamic_cast<const ZovEventArgsLinkLost*>(args)) lostLinks.push_back(lost->link);
  }
  std::vector<int> codes;
  std::vector<std::uint64_t> lostLinks;
};

// The bus: a console, an unrelated MTP player, a device without ids, and optionally a second
// console.
class SlotTest : public ::testing::Test {
 protected:
  // The slot is made last, after the bus is filled. The player's extension has to change before
  // that too, or it would pass for a second console.
  void Build(bool secondConsole) {
    player_.SetVendorExtension(u"microsoft.com: 1.0");
    Add("1-1", &console_, true);
    Add("1-2", &player_, true);
    Add("1-3", &noIds_, false);
    if (secondConsole) Add("1-4", &console2_, true);
    slot_ = std::make_unique<ZovMtpDeviceManager>(&bus_, nullptr, &observers_, &dispatcher_, kConsoleExtension);
  }
  // The path returned by the tree serves as the key on the bus, so opening a listed path reaches
  // the console given here.
  void Add(const std::string& name, qlnsim::UsbConsole* console, bool ids) {
    std::map<std::string, std::string> files;
    if (ids) files = {{"idVendor", "054c"}, {"idProduct", "0abc"}};
    const std::string path = tree_.Node(name, files);
    bus_.paths.push_back(path);
    bus_.consoles[path] = console;
  }
  XpString PathOf(const std::string& name) { return XpUtf8ToString((tree_.root / name).string().c_str()); }

  TempTree tree_;
  qlnsim::UsbConsole console_, player_, noIds_, console2_;
  FakeBus bus_;
  ZovMtpEventObserverList observers_;
  RecordingDispatcher dispatcher_;
  // Declared last and so destroyed first, while the bus, observers and dispatcher it points to
  // still exist.
  std::unique_ptr<ZovMtpDeviceManager> slot_;
};

TEST_F(SlotTest, EnumerationDescribesEveryDeviceWithIdsAndLeavesTheRestOut) {
  Build(false);
  ZovPortableDeviceManager manager(&bus_, nullptr, &observers_, &dispatcher_, kConsoleExtension);
  std::vector<XpSharedPtr<ZovMtpDeviceProperty>> devices;
  ASSERT_EQ(manager.EnumerateDevices(&devices), XP_S_OK);
  // Three devices are on the bus; 1-3 has no id files and is skipped without failing the
  // enumeration.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->deviceId, PathOf("1-1"));
  EXPECT_EQ(devices[0]->vendorId, 0x054Cu);
  EXPECT_EQ(devices[0]->kind, 0);
  EXPECT_EQ(devices[1]->vendorExtensionDescription, XpString(u"microsoft.com: 1.0"));
  EXPECT_TRUE(slot_->IsConsoleVendorExtension(devices[0].Get()));
  EXPECT_FALSE(slot_->IsConsoleVendorExtension(devices[1].Get()));
  XpSharedPtr<IZovMtpDevice> none;
  // An empty id is refused with its own code, even with a null output pointer; a path the bus
  // doesn't know gets a different code.
  EXPECT_EQ(ZovOpenPortableDevice(bus_, XpString(), nullptr), 0xE302u);
  XpSharedPtr<MtpUsbDeviceImpl> engine;
  EXPECT_EQ(ZovOpenPortableDevice(bus_, u"/nowhere", &engine), 0xE303u);
}

// With a single console the id hardly matters: an empty or unknown one still leads to it. With
// two, the id has to decide, otherwise the call fails and nothing becomes current. Once connected,
// asking for the same device gives 0xE30A and for another 0xE30B, and the first stays current.
TEST_F(SlotTest, SetDeviceCases) {
  struct Case {
    const char* name;
    bool secondConsole;
    const char* first;   // id of a first SetDevice, or null
    const char* second;  // id of the SetDevice checked
    XpResult result;
    const char* current;  // expected current device's node
  } const cases[] = {
      {"empty id takes the one console", false, nullptr, "", XP_S_OK, "1-1"},
      {"unknown id with one console takes it", false, nullptr, "/elsewhere", XP_S_OK, "1-1"},
      {"empty id while connected", false, "", "", 0xE30A, "1-1"},
      {"same id in another case while connected", false, "", "@1-1", 0xE30A, "1-1"},
      {"another id while connected", false, "", "@1-2", 0xE30B, "1-1"},
      {"two consoles and no id", true, nullptr, "", 0xE30B, nullptr},
      {"two consoles and the second's id", true, nullptr, "@1-4", XP_S_OK, "1-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qlnsim::UsbConsole a, b, p, n;
    FakeBus bus;
    TempTree tree;
    p.SetVendorExtension(u"microsoft.com: 1.0");
    auto add = [&](const std::string& name, qlnsim::UsbConsole* console) {
      const std::string path = tree.Node(name, {{"idVendor", "054c"}, {"idProduct", "0abc"}});
      bus.paths.push_back(path);
      bus.consoles[path] = console;
    };
    add("1-1", &a);
    add("1-2", &p);
    if (c.secondConsole) add("1-4", &b);
    ZovMtpDeviceManager slot(&bus, nullptr, nullptr, nullptr, kConsoleExtension);
    // An id starting with "@" names a node of this case's tree, since the real path isn't known
    // when the table is written; other text is passed on as it stands.
    auto id = [&](const char* text) {
      std::string s(text);
      if (!s.empty() && s[0] == '@') s = (tree.root / s.substr(1)).string();
      // The case is picked out by the words in its name, so keep "another case" there when
      // renaming it. Upper-casing the whole path shows that ids are compared without regard to
      // case.
      if (std::string(c.name).find("another case") != std::string::npos) {
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      return XpUtf8ToString(s.c_str());
    };
    if (c.first) {
      ASSERT_EQ(slot.SetDevice(id(c.first)), XP_S_OK);
    }
    EXPECT_EQ(slot.SetDevice(id(c.second)), c.result);
    XpString current;
    if (c.current) {
      ASSERT_EQ(slot.GetDeviceId(&current), XP_S_OK);
      EXPECT_EQ(current, XpUtf8ToString((tree.root / c.current).string().c_str()));
    } else {
      EXPECT_EQ(slot.GetDeviceId(&current), 0xE30Cu);
    }
  }
}

// Searching for a console passes over the player and reports 0xE30C, while connecting to the
// player by its own path is refused with 0xE312.
TEST_F(SlotTest, OnlyAnUnrelatedPlayerMeansNoConsole) {
  player_.SetVendorExtension(u"microsoft.com: 1.0");
  Add("1-2", &player_, true);
  slot_ = std::make_unique<ZovMtpDeviceManager>(&bus_, nullptr, &observers_, &dispatcher_, kConsoleExtension);
  EXPECT_EQ(slot_->SetDevice(XpString()), 0xE30Cu);
  EXPECT_EQ(slot_->ConnectDevice(PathOf("1-2")), 0xE312u);
}

// Without force, the id has to name the current device. With true as the second argument the
// current device is closed although the id names another one. The held reference stays usable and
// reports the lost connection, and a release after that finds nothing current.
TEST_F(SlotTest, DisconnectAndReleaseFollowTheCurrentDevice) {
  Build(false);
  ASSERT_EQ(slot_->ConnectDevice(PathOf("1-1")), XP_S_OK);
  EXPECT_TRUE(slot_->IsConnectedDevice(PathOf("1-1")));
  EXPECT_EQ(slot_->DisconnectDevice(XpString(), false), 0xE302u);
  EXPECT_EQ(slot_->DisconnectDevice(PathOf("1-2"), false), 0xE310u);
  XpSharedPtr<IZovMtpDevice> held = slot_->GetDevice();
  EXPECT_EQ(slot_->DisconnectDevice(PathOf("1-2"), true), XP_S_OK);
  EXPECT_FALSE(held->IsConnected());
  EXPECT_EQ(slot_->ReleaseDevice(false), 0xE30Cu);
  EXPECT_EQ(console_.Operations().back().code, 0x1003);
}

// A reference held elsewhere keeps the device object alive past the slot, so the slot's destructor
// has to disconnect it explicitly rather than count on the last reference going away.
TEST_F(SlotTest, TheSlotsDestructorStopsTheEventReaderOfAHeldConsole) {
  Build(false);
  ASSERT_EQ(slot_->SetDevice(XpString()), XP_S_OK);
  XpSharedPtr<IZovMtpDevice> held = slot_->GetDevice();
  slot_.reset();
  EXPECT_FALSE(held->IsConnected());
}

// Watchers write into one shared log with their name in front, so the order between watchers can
// be checked as well as the content.
class RecordingWatcher : public IZovWpdWatchDogCallback {
 public:
  RecordingWatcher(std::vector<std::string>* log, const char* name) : log_(log), name_(name) {}
  void OnDeviceArrived(const XpString& device) override { log_->push_back(name_ + "+" + device.ToUtf8()); }
  void OnDeviceRemoved(const XpString& device) override { log_->push_back(name_ + "-" + device.ToUtf8()); }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// Delivers nothing; the tests call OnDeviceChange or OnDeviceLost themselves and so control the
// order.
class NoSource : public IXpDeviceEventSource {
 public:
  std::uint64_t Register(const std::shared_ptr<XpDeviceWindow>&, const XpDeviceBroadcast&) override { return 0; }
  void Unregister(std::uint64_t) override {}
};

TEST_F(SlotTest, TheWatchdogReportsMtpInterfacesOnceAndRemovalsOnlyOfDevicesItKnows) {
  NoSource source;
  // The first function decides whether an interface speaks MTP, here by ":1.0" in its path; the
  // second lists the devices already present when the watchdog starts.
  ZovWpdWatchDog watchdog(
      &source, [](const std::string& path) { return path.find(":1.0") != std::string::npos; },
      [] { return std::vector<std::string>{"/sys/bus/usb/devices/3-1"}; });
  std::vector<std::string> log;
  RecordingWatcher a(&log, "A");
  RecordingWatcher b(&log, "B");
  EXPECT_EQ(watchdog.AddCallback(nullptr), 0x8102u);
  watchdog.AddCallback(&a);
  watchdog.AddCallback(&b);
  watchdog.Start();
  auto change = [&](std::uint32_t event, const char* path, const char* devType = "usb_interface") {
    XpDeviceBroadcast data;
    data.deviceType = XP_DBT_DEVTYP_DEVICEINTERFACE;
    data.subsystem = "usb";
    data.devType = devType;
    data.sysPath = path;
    return watchdog.OnDeviceChange(event, &data);
  };
  // Events carry interface paths, but watchers are told the device's folder: 1-1/1-1:1.0 is
  // reported as /sys/x/1-1.
  EXPECT_EQ(change(XP_DBT_DEVICEARRIVAL, "/sys/x/1-1/1-1:1.0"), 1);
  EXPECT_EQ(change(XP_DBT_DEVICEARRIVAL, "/sys/x/1-1/1-1:1.1"), 1);  // not MTP
  EXPECT_EQ(change(XP_DBT_DEVICEARRIVAL, "/sys/x/1-5/1-5:1.2"), 1);  // not MTP
  // 1-5 never counted as an MTP device, so its removal isn't reported.
  EXPECT_EQ(change(XP_DBT_DEVICEREMOVECOMPLETE, "/sys/x/1-5/1-5:1.2"), 1);
  // Known at Start as /sys/bus/usb/devices/3-1 but removed under /sys/x, so a device must be
  // recognised without its full path being equal. Watchers receive the path from the event.
  EXPECT_EQ(change(XP_DBT_DEVICEREMOVECOMPLETE, "/sys/x/3-1/3-1:1.0"), 1);  // found at Start
  EXPECT_EQ(change(XP_DBT_DEVICEREMOVECOMPLETE, "/sys/x/1-1/1-1:1.0"), 1);
  XpDeviceBroadcast volume;
  volume.deviceType = XP_DBT_DEVTYP_VOLUME;
  EXPECT_EQ(watchdog.OnDeviceChange(XP_DBT_DEVICEARRIVAL, &volume), 1);
  watchdog.Stop();
  EXPECT_EQ(log, (std::vector<std::string>{"A+/sys/x/1-1", "B+/sys/x/1-1", "A-/sys/x/3-1", "B-/sys/x/3-1",
                                           "A-/sys/x/1-1", "B-/sys/x/1-1"}));
}

TEST_F(SlotTest, TheWatchdogPostsALostConnectionOncePerConnectionAndOnlyWithAConsole) {
  Build(false);
  NoSource source;
  ZovWpdWatchDog watchdog(
      &source, [](const std::string&) { return false; }, [] { return std::vector<std::string>(); });
  watchdog.SetDeviceSlot(slot_.get());
  watchdog.SetEventDispatcher(&dispatcher_);
  // The slot has no current device yet, so the loss is dropped.
  watchdog.OnDeviceLost(u"0123", 1);
  EXPECT_TRUE(dispatcher_.codes.empty());
  ASSERT_EQ(slot_->SetDevice(XpString()), XP_S_OK);
  // Three reports of the same link during one connection must produce a single event, with code
  // 34.
  for (int i = 0; i < 3; ++i) watchdog.OnDeviceLost(u"0123", 1);
  EXPECT_EQ(dispatcher_.codes, std::vector<int>{34});
  // The console back on a link its announcement made (the slot's session goes on there) loses that
  // link: the loss is of another link, and told with its number.
  for (int i = 0; i < 2; ++i) watchdog.OnDeviceLost(u"0123", 2);
  EXPECT_EQ(dispatcher_.codes, (std::vector<int>{34, 34}));
  EXPECT_EQ(dispatcher_.lostLinks, (std::vector<std::uint64_t>{1, 2}));
  // Keeps one entry, so the final comparison shows that exactly one more event was added.
  dispatcher_.codes = {34};
  // The same console released and connected again, with no loss reported in between, loses
  // its link a second time: that is news again.
  ASSERT_EQ(slot_->ReleaseDevice(true), XP_S_OK);
  bus_.consoles[PathOf("1-1").ToUtf8()] = &console2_;  // plugged in again on the same port
  ASSERT_EQ(slot_->SetDevice(XpString()), XP_S_OK);
  // Link 1 was reported before, so releasing the device must also clear the memory of links
  // already told.
  for (int i = 0; i < 2; ++i) watchdog.OnDeviceLost(u"0123", 1);
  EXPECT_EQ(dispatcher_.codes, (std::vector<int>{34, 34}));
}

// Uses the system's own bus instead of FakeBus, so the lookup runs over whatever is plugged into
// the machine; the test expects no device there to count as a console.
TEST(UsbMtpBusLookupTest, WithNoConsolePluggedInTheSlotFindsNone) {
  ZovSystemUsbBus bus;
  ZovMtpDeviceManager slot(&bus, nullptr, nullptr, nullptr, kConsoleExtension);
  EXPECT_EQ(slot.SetDevice(XpString()), 0xE30Cu);
}

}  // namespace
