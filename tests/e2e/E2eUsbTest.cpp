// The same console session over USB: a console plugged into the in-memory bus is served by the
// real core, browsed, and copies both ways.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "E2eUsb.h"
#include "E2eWorld.h"
#include "ZovApplication.h"

namespace {

using namespace e2e;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kCopyBytes = 8u << 20;
#else
constexpr std::uint64_t kCopyBytes = 64u << 20;
#endif
constexpr int kManySongs = 12;
constexpr int kWait = 30000;

TEST(E2eUsbTest, AConsolePluggedInByUsbIsBrowsedCopiesBothWaysAndIsLetGoWhenUnplugged) {
  Folders folders("usb");
  Library library;
  const std::string made = MakeLibrary(folders, kManySongs, kCopyBytes, &library);
  if (!made.empty()) GTEST_SKIP() << made;
  UsbConsoleWorld usb(folders);
  ConsoleSide& side = usb.Side();
  Core core(false);
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();

  // The console arrives: the session opens and the PC tells its status.
  usb.Plug(core);
  ASSERT_TRUE(core.WaitState("ConnectedByUSB", kWait)) << core.StateName();
  EXPECT_NE(0u, usb.Usb().SessionId());
  ASSERT_TRUE(side.WaitHostConnected(60000));
  // The information exchange sends the same capability document as over the network.
  std::ifstream golden(std::string(QLN_E2E_GOLDEN_DIR) + "/capability.xml", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(golden), std::istreambuf_iterator<char>()),
            side.CapabilityDocument());
  ASSERT_TRUE(WaitRegistered(folders, library.big, 60000));
  ASSERT_TRUE(SetAccount(side, "0a1b2c3d4e5f6071"));

  // Browse of every root, and a folder in pages.
  for (std::uint32_t root : {1u, 2u, 3u}) {
    std::vector<std::uint32_t> responses;
    EXPECT_FALSE(BrowseAll(side, root, 50, &responses).empty()) << root;
    EXPECT_EQ(std::vector<std::uint32_t>(responses.size(), 0x2001), responses) << root;
  }
  const std::uint32_t many = HandleOf(side, 1, "Many");
  ASSERT_NE(0u, many);
  std::vector<std::uint32_t> responses;
  const auto pages = BrowseAll(side, many, 5, &responses);
  EXPECT_EQ(std::vector<std::uint32_t>(3, 0x2001), responses);
  ASSERT_EQ(static_cast<std::size_t>(kManySongs), pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(std::to_string(i), pages[i].attributes.at("index"));

  ASSERT_NO_FATAL_FAILURE(CheckCopyToConsole(side, "big.mp4", library.big));
  ASSERT_NO_FATAL_FAILURE(CheckCopyFromConsole(side, folders, kCopyBytes));
  // Everything went over the USB pipes, each data phase on a packet boundary closed as USB wants.
  EXPECT_EQ(0u, side.Responder().Connections());
  EXPECT_EQ(0, usb.Usb().MissingZeroLengthPackets());

  // The cable is pulled: the core lets the console go and waits for the next one.
  usb.Unplug(core);
  EXPECT_TRUE(core.WaitState("Idling", kWait)) << core.StateName();
}

TEST(E2eUsbTest, AConsoleUnpluggedMidReceiveLeavesNoFileAndNoRow) {
  Folders folders("usb-lost");
  Library library;
  const std::string made = MakeLibrary(folders, 0, 1 << 20, &library);
  if (!made.empty()) GTEST_SKIP() << made;
  UsbConsoleWorld usb(folders);
  Core core(false);
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  usb.Plug(core);
  ASSERT_TRUE(core.WaitState("ConnectedByUSB", kWait)) << core.StateName();
  ASSERT_TRUE(usb.Side().WaitHostConnected(60000));
  ASSERT_TRUE(WaitRegistered(folders, library.video, 60000));
  ASSERT_TRUE(SetAccount(usb.Side(), "0a1b2c3d4e5f6071"));

  // The cable is pulled when half of the photo has been sent.
  constexpr std::uint64_t kSize = 4u << 20;
  HeldContent held(kSize / 2);
  qlnsim::SimConsole& responder = usb.Side().Responder();
  responder.AddTreeObject(0x600, 0, u"LOST.JPG", false, kSize, held.Source());
  responder.SetTreatRequest(2, 0, 0x600);
  ASSERT_TRUE(responder.SendEvent(0xC122, 0, {usb.Side().NextRequestId()}));
  ASSERT_TRUE(held.WaitReached(kWait));
  usb.Unplug(core);
  held.Release();
  EXPECT_TRUE(core.WaitState("Idling", kWait)) << core.StateName();
  EXPECT_TRUE(WaitFor([&] { return !core.Application().GetTaskProcessor().IsDeviceConnected(); }, kWait));
  // Nothing under the photo's name, no row, and the transfer folder emptied.
  EXPECT_EQ(std::vector<fs::path>(), FilesNamed(folders.pictures, "LOST.JPG"));
  EXPECT_EQ("0", Sqlite(folders.Database(), "SELECT count(*) FROM sources WHERE path LIKE '%LOST.JPG'"));
  const auto noPartFile = [&] {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folders.pictures / "Tarq", error);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(noPartFile, kWait));
}

}  // namespace
