/*
 * Registers, finds, lists and removes devices through the free functions and checks both the
 * stored records and who is told about them. Records live in the user registry under Devices, one
 * key for each id. The store passed to the calls carries the news to its callbacks and, through
 * the dispatcher, to event handlers. Where a test needs a state that registering does not give,
 * such as a chosen time or a partial record, it writes the key directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WirelessTestEnv.h"
#include "ZofRegistry.h"
#include "ZovEventDispatcher.h"
#include "ZovRegisteredDeviceStore.h"

namespace {

// Both kinds of call go into one list, so a test can also check their order.
class RecordingObserver : public IZovMtpDeviceManagerCallback {
 public:
  void OnDeviceRegistered(const XpString& id) override { calls.push_back("registered " + id.ToUtf8()); }
  void OnRegisteredDeviceRemoved(const XpString& id) override { calls.push_back("removed " + id.ToUtf8()); }
  std::vector<std::string> calls;
};

class RecordingHandler : public IZovEventHandler {
 public:
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
    // The cast is valid only for this event code, so the code is tested first and other events are
    // ignored.
    if (code == ZovEventId::DeviceRegistered) {
      labels.push_back(static_cast<const ZovDeviceRegisteredEventArgs*>(args)->deviceName.ToUtf8());
    }
    return 0;
  }
  std::vector<std::string> labels;
};

// The registration time is left alone, since registering is expected to supply it.
ZovMtpDeviceInfo Record(const char16_t* id, const char16_t* type, const char16_t* name, std::uint32_t deviceClass = 0) {
  ZovMtpDeviceInfo info;
  info.InitWithId(id);
  info.type = type;
  info.name = name;
  info.mac = u"0a1b2c3d4e5f";
  info.deviceClass = deviceClass;
  return info;
}

// Registrations in one test can fall within the same second, so ordering tests set the times
// themselves. A failed assertion here ends only this helper, not the calling test.
void SetRegisterTime(const char16_t* id, std::uint32_t time) {
  auto key = ZofOpenUserKeyReadWrite(u"Quillon", XpString(u"Devices\\") + id);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->WriteDword(time, u"Register"), 0u);
}

class ZovRegisteredDeviceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_.AddHandler(&handler_);
    store_.AddCallback(&observer_);
  }
  WirelessTestEnv env_;
  ZovEventDispatcher dispatcher_;
  RecordingHandler handler_;
  RecordingObserver observer_;
  // Declared last and so destroyed first, before the dispatcher it points to and the observer
  // added to it.
  ZovRegisteredDeviceStore store_{&dispatcher_};
};

TEST_F(ZovRegisteredDeviceStoreTest, ARegistrationIsFoundAndTellsObserversAndTheApplication) {
  ASSERT_EQ(ZovRegisterDevice(Record(u"aa", u"tarq", u"Player", 1), &store_), 0u);
  ZovMtpDeviceInfo found;
  found.InitWithId(u"aa");
  ASSERT_EQ(ZovFindRegisteredDevice(&found), 0u);
  EXPECT_EQ(found.type.ToUtf8(), "tarq");
  EXPECT_EQ(found.name.ToUtf8(), "Player");
  EXPECT_EQ(found.mac.ToUtf8(), "0a1b2c3d4e5f");
  EXPECT_EQ(found.deviceClass, 1u);
  // Record sets no time, so a value this large shows that registering stamped the current one.
  EXPECT_GT(found.registerTime, 1600000000u);
  EXPECT_TRUE(ZovIsDeviceRegistered(u"aa"));
  EXPECT_EQ(observer_.calls, std::vector<std::string>{"registered aa"});
  // The label is the name with the type in brackets, its first letter raised: tarq becomes Tarq.
  // The stored type keeps its spelling.
  EXPECT_EQ(handler_.labels, std::vector<std::string>{"Player(Tarq)"});
}

TEST_F(ZovRegisteredDeviceStoreTest, TheListIsOldestFirstAndRegisteringAgainOverwrites) {
  ASSERT_EQ(ZovRegisterDevice(Record(u"ten", u"tarq", u"A"), &store_), 0u);
  ASSERT_EQ(ZovRegisterDevice(Record(u"nine", u"tarq", u"B"), &store_), 0u);
  ASSERT_EQ(ZovRegisterDevice(Record(u"eleven", u"tarq", u"C"), &store_), 0u);
  // Nine, ten and eleven hours in seconds. The expected order differs both from the order of
  // registration and from the alphabetical one, so neither can pass by chance.
  SetRegisterTime(u"ten", 36000);
  SetRegisterTime(u"nine", 32400);
  SetRegisterTime(u"eleven", 39600);
  std::vector<XpSharedPtr<ZovMtpDeviceInfo>> devices;
  ASSERT_EQ(ZovListRegisteredDevices(&devices), 0u);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]->id.ToUtf8(), "nine");
  EXPECT_EQ(devices[1]->id.ToUtf8(), "ten");
  EXPECT_EQ(devices[2]->id.ToUtf8(), "eleven");

  // Registering again stamps the current time, far above 39600, so nine moves from first to last
  // while the count stays at three.
  ASSERT_EQ(ZovRegisterDevice(Record(u"nine", u"Tavrin box", u"D"), &store_), 0u);
  devices.clear();
  ASSERT_EQ(ZovListRegisteredDevices(&devices), 0u);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[2]->id.ToUtf8(), "nine");
  EXPECT_EQ(devices[2]->name.ToUtf8(), "D");
  // The space inside the type comes out as a no-break space in the label.
  EXPECT_EQ(handler_.labels.back(), "D(Tavrin\u00A0box)");
}

TEST_F(ZovRegisteredDeviceStoreTest, IncompleteKeysAreNeitherFoundNorListed) {
  auto key = ZofOpenUserKeyReadWrite(u"Quillon", u"Devices\\half");
  ASSERT_TRUE(key);
  key->WriteString(u"tarq", u"Type");
  key->WriteString(u"Name", u"Name");
  key->WriteString(u"", u"MAC");
  // Closes the key before the lookups open it again.
  key.Reset();
  ZovMtpDeviceInfo found;
  found.InitWithId(u"half");
  EXPECT_EQ(ZovFindRegisteredDevice(&found), 0x8007u);
  EXPECT_FALSE(ZovIsDeviceRegistered(u"half"));
  found.InitWithId(u"nobody");
  // An id without a key gives 0x8000, so callers can tell it from the incomplete key's 0x8007.
  EXPECT_EQ(ZovFindRegisteredDevice(&found), 0x8000u);
  std::vector<XpSharedPtr<ZovMtpDeviceInfo>> devices;
  ASSERT_EQ(ZovListRegisteredDevices(&devices), 0u);
  EXPECT_TRUE(devices.empty());
}

TEST_F(ZovRegisteredDeviceStoreTest, UnregisteringRemovesTheKeyAndAnUnknownIdNotifiesNobody) {
  ASSERT_EQ(ZovRegisterDevice(Record(u"aa", u"tarq", u"Player"), &store_), 0u);
  // Tried before the real removal; the exact list at the end shows that it added no call.
  EXPECT_EQ(ZovUnregisterDevice(&store_, u"unknown"), 0x8000u);
  ASSERT_EQ(ZovUnregisterDevice(&store_, u"aa"), 0u);
  EXPECT_FALSE(ZovIsDeviceRegistered(u"aa"));
  EXPECT_EQ(observer_.calls, (std::vector<std::string>{"registered aa", "removed aa"}));
}

TEST_F(ZovRegisteredDeviceStoreTest, IdsThatWouldReachAnotherKeyAreRefused) {
  // The id is appended to the Devices path, so a separator inside it would lead elsewhere:
  // ..\Settings would give Devices\..\Settings. Such ids are refused before anyone is notified.
  for (const char16_t* id : {u"", u"..\\Settings", u"a/b"}) {
    EXPECT_EQ(ZovRegisterDevice(Record(id, u"tarq", u"X"), &store_), 0x8000u);
    EXPECT_FALSE(ZovIsDeviceRegistered(id));
  }
  EXPECT_TRUE(observer_.calls.empty());
}

}  // namespace
