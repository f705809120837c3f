// Faults a console session must survive, against the real core.

#include <gtest/gtest.h>

#include <fstream>

#include "E2eWorld.h"
#include "RequestTestUtil.h"
#include "ZovApplication.h"

namespace {

using namespace e2e;

constexpr int kWait = 30000;

class E2eFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A world that cannot be made skips the test instead of failing it.
    const std::string problem = MakeWorld("fault", 30, 1 << 20, &folders_, &library_);
    if (!problem.empty()) GTEST_SKIP() << problem;
  }

  // The handle of a path below a root (object status); 0 when refused.
  static std::uint32_t HandleOf(ConsoleSide& side, std::uint32_t root, const std::string& path) {
    // Filled in by Request and needed afterwards to find the document the console received for
    // this very request.
    std::uint32_t request = 0;
    const auto report = side.Request(0xC10F, {}, Words().U32(root).Text(path).bytes, &request);
    if (report.size() < 2 || report[1] != 0x2001) return 0;
    // The first element with an ohfi attribute wins. An accepted request whose document has none
    // also gives 0, so callers check for 0 before using the handle.
    for (const DocElement& element : ParseMetadataDocument(Document(side.Script().Received(request)))) {
      if (element.attributes.count("ohfi"))
        return static_cast<std::uint32_t>(std::stoul(element.attributes.at("ohfi")));
    }
    return 0;
  }
  // A browse page's response code.
  static std::uint32_t Browse(ConsoleSide& side, std::uint32_t handle, std::uint32_t first, std::uint32_t count) {
    const auto report = side.Request(0xC105, {}, Words().U32(handle).U32(0).U32(first).U32(count).U32(0).bytes);
    // A complete answer is exactly the request id and a code; 0 therefore stands for no such
    // answer.
    return report.size() == 2 ? report[1] : 0;
  }

  // The cores are locals of the test bodies, so they are destroyed before these folders are.
  std::unique_ptr<Folders> folders_;
  Library library_;
};

TEST_F(E2eFaultTest, AConsoleThatVanishesMidReceiveLeavesNoFileAndTheNextConsoleIsServed) {
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  {
    qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
    ConsoleSide side(console.Responder());
    const std::string failed = PairAndConnect(core, console, side);
    ASSERT_EQ("", failed);
    ASSERT_TRUE(WaitRegistered(*folders_, library_.video, 60000));
    // The console goes away when half of the photo has been sent.
    console.Responder().AddTreeObject(0x600, 0, u"LOST.JPG", false, 4 << 20,
                                      [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t n) -> std::size_t {
                                        // The object is announced with 4 << 20 = 4194304 bytes,
                                        // but the source yields nothing from offset 2097152 on, so
                                        // the transfer cannot complete.
                                        if (offset >= (2u << 20)) return 0;
                                        return qlnsim::PatternSource()(offset, buffer, n);
                                      });
    // The request names object 0x600, and both are in place before the event that makes the PC act
    // on them.
    console.Responder().SetTreatRequest(2, 0, 0x600);
    ASSERT_TRUE(console.Responder().SendEvent(0xC122, 0, {side.NextRequestId()}));
    // Waits until the console has seen one of the read operations (0x1009 and 0x101B are MTP's
    // GetObject and GetPartialObject). Stopping earlier could end the link before any transfer
    // began, and a missing file would then prove nothing.
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& operation : console.Responder().Operations()) {
            if (operation.code == 0x1009 || operation.code == 0x101B || operation.code == 0x953F) return true;
          }
          return false;
        },
        kWait));
    console.Responder().Stop();
    console.Client().Close();
    // The PC has to notice the loss first; the folder and the database are looked at after that.
    EXPECT_TRUE(WaitFor([&] { return core.StateName() != "ConnectedByWiFi"; }, 60000)) << core.StateName();
  }
  for (const auto& entry : fs::recursive_directory_iterator(folders_->pictures)) {
    EXPECT_NE("LOST.JPG", entry.path().filename()) << entry.path();
  }
  // The leading % matches the name in whatever folder the PC chose, and the count comes back as
  // text.
  EXPECT_EQ("0", Sqlite(folders_->Database(), "SELECT count(*) FROM sources WHERE path LIKE '%LOST.JPG'"));

  // The same core goes on, now with a console of another identity that has to pair from the start.
  qlnsim::WirelessConsole next(ConsoleNamed(2), ResponderOptions());
  ConsoleSide side(next.Responder());
  ASSERT_EQ("", PairAndConnect(core, next, side));
  EXPECT_EQ(0x2001u, Browse(side, 1, 0, 10));
}

TEST_F(E2eFaultTest, AFolderDeletedWhileBrowsedGetsACleanError) {
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
  ConsoleSide side(console.Responder());
  ASSERT_EQ("", PairAndConnect(core, console, side));
  ASSERT_TRUE(WaitRegistered(*folders_, library_.video, 60000));
  const std::uint32_t many = HandleOf(side, 1, "Many");
  ASSERT_NE(0u, many);
  // The first page succeeds, so the handle is known to be good before its folder disappears.
  EXPECT_EQ(0x2001u, Browse(side, many, 0, 10));
  fs::remove_all(library_.many);
  // Asks for the next ten entries through the handle obtained before the deletion.
  const std::uint32_t after = Browse(side, many, 10, 10);
  EXPECT_NE(0u, after);  // answered, not left hanging
  // The session goes on.
  EXPECT_EQ(0x2001u, Browse(side, 1, 0, 10));
  EXPECT_EQ("ConnectedByWiFi", core.StateName());
}

TEST_F(E2eFaultTest, ACorruptDatabaseFileIsRebuiltWithANoticeAndTheMediaStayUntouched) {
  {
    // This core lives only in the inner block, so it is gone before the file is overwritten, and
    // the second core meets the damage when it starts.
    Core core;
    ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
    qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
    ConsoleSide side(console.Responder());
    ASSERT_EQ("", PairAndConnect(core, console, side));
    // Waits for the video to be registered, so the database that gets damaged already has content.
    ASSERT_TRUE(WaitRegistered(*folders_, library_.video, 60000));
  }
  // Taken between the two cores, so the comparison at the end covers what the second one does
  // while rebuilding.
  const std::string songBefore = FileSha256(library_.song);
  const std::string photoBefore = FileSha256(library_.photo);
  {
    // Garbage over the file's header and first pages.
    std::fstream file(folders_->Database(), std::ios::in | std::ios::out | std::ios::binary);
    // 16384 bytes cover the 100-byte SQLite header and more. The stream is opened for reading and
    // writing, which does not truncate, so the rest of the old file stays behind the garbage.
    const std::string garbage(16384, '\x5A');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();
  qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
  ConsoleSide side(console.Responder());
  // There is no pairing here: the 210 shows that the registration made with the first core
  // outlived the database.
  EXPECT_EQ(210, console.Connect(kWirelessPort));
  ASSERT_TRUE(console.Standby());
  ASSERT_TRUE(console.Responder().WaitConnected(kWait));
  ASSERT_TRUE(side.WaitHostConnected(60000)) << core.StateName();
  // The video can be found again only if the rebuilt database was filled anew from the media.
  ASSERT_TRUE(WaitRegistered(*folders_, library_.video, 60000)) << core.StateName();
  EXPECT_EQ("ok", Sqlite(folders_->Database(), "PRAGMA integrity_check"));
  // Either of the two events counts as the notice, hence the sum.
  EXPECT_GT(core.Events().Count(ZovEventId::DatabaseConstructionStarting) +
                core.Events().Count(ZovEventId::DatabaseConstructionStarted),
            0);
  EXPECT_EQ(songBefore, FileSha256(library_.song));
  EXPECT_EQ(photoBefore, FileSha256(library_.photo));
}

}  // namespace
