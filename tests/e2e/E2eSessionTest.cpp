// A whole console session against the real core, in order, each step checked by what the
// simulated console receives.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "E2eWorld.h"
#include "RequestTestUtil.h"
#include "ZovApplication.h"
#include "ZovTaskBufferUtility.h"

namespace {

using namespace e2e;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kCopyBytes = 4u << 20;
#else
constexpr std::uint64_t kCopyBytes = 20u << 20;
#endif
constexpr int kManySongs = 60;
constexpr int kWait = 30000;
constexpr char kAccount[] = "0a1b2c3d4e5f6071";

class E2eSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = MakeWorld("session", kManySongs, kCopyBytes, &folders_, &library_);
    if (!problem.empty()) GTEST_SKIP() << problem;
    // The account's save data from an earlier backup.
    savedGame_ = folders_->documents / "Tarq/QSAVEDATA" / kAccount / "GAME0001";
    const std::string saved = MakeSaveData(savedGame_, "Quest", 50000);
    ASSERT_EQ("", saved);
  }

  std::unique_ptr<Folders> folders_;
  Library library_;
  fs::path savedGame_;
};

// identify's "FORMAT WIDTH HEIGHT" of a thumbnail data phase (text, size, picture); empty when
// the picture does not decode.
std::string IdentifyThumbnail(const std::vector<std::uint8_t>& data, const fs::path& folder) {
  if (data.size() < 4) return {};
  const std::uint32_t textSize = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  const std::size_t picture = 4 + static_cast<std::size_t>(textSize) + 8;
  if (data.size() <= picture) return {};
  const fs::path file = folder / "thumbnail.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data() + picture), static_cast<std::streamsize>(data.size() - picture));
  std::string out = Capture("identify -format '%m %w %h' " + Quote(file.string()) + " 2>/dev/null");
  return out;
}

// The core's state and events, for a failure message.
std::string Trace(Core& core) {
  std::string codes;
  for (int code : core.Events().Codes()) codes += std::to_string(code) + " ";
  return "state " + core.StateName() + ", events " + codes;
}

TEST_F(E2eSessionTest, AConsoleIsServedOverTheNetworkFromDiscoveryToReconnect) {
  Core core;
  ASSERT_TRUE(core.WaitReady(60000)) << core.StateName();

  // Discovery.
  qlnsim::WirelessConsole console(ConsoleNamed(1), ResponderOptions());
  ConsoleSide side(console.Responder());
  const qlnsim::Reply found = qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(console.Identity()), 3000);
  ASSERT_TRUE(found.received);
  EXPECT_EQ(200, found.status);
  EXPECT_EQ(core.Application().ZovGetComputerName().ToUtf8(), found.headers.at("host-name"));
  const std::string hostId = found.headers.at("host-id");

  // Registration: the PIN comes from the show-PIN event, as the tray's dialog shows it.
  const auto codes = console.Register(kWirelessPort, hostId, [&] { return core.Events().WaitPin(kWait); });
  EXPECT_EQ(200, codes.showPin);
  EXPECT_EQ(200, codes.registerCode);
  EXPECT_FALSE(codes.resultAnswered);
  console.Client().Close();
  qlnsim::WirelessConsole second(ConsoleNamed(2), ResponderOptions());
  // The PC answers busy (503) while it still ends the first registration; the console asks again.
  qlnsim::WirelessConsole::RegistrationCodes secondCodes;
  for (int attempt = 0; attempt < 60; ++attempt) {
    secondCodes = second.Register(kWirelessPort, hostId, [&] { return core.Events().WaitPin(kWait); });
    second.Client().Close();
    if (secondCodes.showPin != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(200, secondCodes.registerCode) << secondCodes.showPin << ", " << Trace(core);

  // CONNECT, STANDBY, the MTP/IP handshake and the information exchange, once the PC has ended
  // the registration (until then it answers a CONNECT as busy).
  ASSERT_TRUE(core.WaitState("Idling", kWait)) << Trace(core);
  EXPECT_EQ(210, console.Connect(kWirelessPort));
  ASSERT_TRUE(console.Standby());
  ASSERT_TRUE(console.Responder().WaitConnected(kWait));
  ASSERT_TRUE(WaitFor([&] { return !side.CapabilityDocument().empty(); }, kWait));
  const std::string goldenFile = std::string(QLN_E2E_GOLDEN_DIR) + "/capability.xml";
  if (std::getenv("QLN_E2E_UPDATE_GOLDEN")) std::ofstream(goldenFile, std::ios::binary) << side.CapabilityDocument();
  std::ifstream golden(goldenFile, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
  EXPECT_EQ(expected, side.CapabilityDocument());
  ASSERT_TRUE(side.WaitHostConnected(60000));
  // The console names its account at once, while the first folder scan runs: the account's
  // folders and stored thumbnails follow it, and the scan still ends.
  ASSERT_TRUE(SetAccount(side, kAccount));
  // The folders are brought in line with the database once a console is connected.
  ASSERT_TRUE(WaitRegistered(*folders_, library_.video, 60000)) << Trace(core);

  // Browse of every root, and a folder in pages.
  for (std::uint32_t root : {1u, 2u, 3u}) {
    std::vector<std::uint32_t> responses;
    const auto elements = BrowseAll(side, root, 50, &responses);
    EXPECT_EQ(std::vector<std::uint32_t>(responses.size(), 0x2001), responses) << root;
    EXPECT_FALSE(elements.empty()) << root;
  }
  const std::uint32_t many = HandleOf(side, 1, "Many");
  ASSERT_NE(0u, many);
  std::vector<std::uint32_t> responses;
  const auto pages = BrowseAll(side, many, 25, &responses);
  EXPECT_EQ(std::vector<std::uint32_t>(3, 0x2001), responses);
  ASSERT_EQ(static_cast<std::size_t>(kManySongs), pages.size());
  std::set<std::string> handles;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    handles.insert(pages[i].attributes.at("ohfi"));
    EXPECT_EQ(std::to_string(i), pages[i].attributes.at("index"));
  }
  EXPECT_EQ(pages.size(), handles.size());
  const auto count = side.Request(0xC104, {many, 0});
  ASSERT_EQ(2u, count.size());
  EXPECT_EQ(0x2001u, count[1]);

  // Metadata and thumbnails of a song, a photo and a video.
  struct Item {
    std::uint32_t root;
    const char* path;
    const char* attribute;        // what the object's document holds
    std::uint32_t thumbnailKind;  // stored cover art, a rendered photo, the video's side-car
    const char* picture;          // identify's format and size
  } const items[] = {
      {1, "Album/01 Morning.mp3", "title=\"Morning Light\"", 1, "JPEG 96 96"},
      {2, "Trip/beach.jpg", "beach", 0, "JPEG 160 120"},
      {3, "clip.mp4", "clip", 2, "JPEG 160 120"},
  };
  for (const Item& item : items) {
    SCOPED_TRACE(item.path);
    // The scan may still be registering the item on a loaded machine.
    const std::uint32_t handle = AwaitHandleOf(side, item.root, item.path, 60000);
    ASSERT_NE(0u, handle);
    std::uint32_t request = 0;
    auto report = side.Request(0xC124, {}, Words().U32(handle).U32(0).bytes, &request);
    ASSERT_EQ(2u, report.size());
    EXPECT_EQ(0x2001u, report[1]);
    const std::string document = Document(side.Script().Received(request));
    EXPECT_NE(std::string::npos, document.find(item.attribute)) << document;
    const std::size_t before = side.Received(0x9516).size();
    report = side.Request(0xC110, {handle, item.thumbnailKind});
    ASSERT_EQ(2u, report.size());
    EXPECT_EQ(0x2001u, report[1]);
    const auto thumbnails = side.Received(0x9516);
    ASSERT_EQ(before + 1, thumbnails.size());
    EXPECT_EQ(item.picture, IdentifyThumbnail(thumbnails.back(), folders_->top));
  }

  // Search by title.
  {
    std::vector<std::uint8_t> condition = Words().U32(1).U32(1).bytes;  // the music root, by title
    std::vector<std::uint8_t> text;
    ZovMakeDataPhaseText("Morning", &text);
    condition.insert(condition.end(), text.begin(), text.end());
    side.ServeRequest(0x953D, condition);
    std::uint32_t request = 0;
    const auto report = side.Request(0xC129, {}, {}, &request);
    ASSERT_EQ(2u, report.size());
    EXPECT_EQ(0x2001u, report[1]);
    std::vector<std::uint32_t> found;
    for (const auto& operation : console.Responder().Operations()) {
      if (operation.code == 0x9545) found = operation.params;
    }
    ASSERT_EQ(3u, found.size());
    EXPECT_EQ(1u, found[1]);
    const auto hits = BrowseAll(side, found[2], 50);
    ASSERT_EQ(1u, hits.size());
    EXPECT_EQ(std::to_string(HandleOf(side, 1, "Album/01 Morning.mp3")), hits[0].attributes.at("ohfi"));
  }

  // Copy PC -> console of the big video, then console -> PC into the photo folder.
  ASSERT_NO_FATAL_FAILURE(CheckCopyToConsole(side, "big.mp4", library_.big));
  ASSERT_NO_FATAL_FAILURE(CheckCopyFromConsole(side, *folders_, kCopyBytes));

  // A download the console asks for, served by a loopback HTTP server.
  {
    std::string body(300000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(qlnsim::PatternByte(i * 13));
    HttpServer server(body);
    ASSERT_NE(0, server.Port());
    const std::string url = server.Url("/files/update.bin");
    side.ServeRequest(
        0x951F,
        qlnsim::Bytes().U64(0).U32(static_cast<std::uint32_t>(url.size() + 1)).Raw(url.data(), url.size()).U8(0).Get());
    const std::size_t before = side.Received(0x9520).size();
    const auto report = side.Request(0xC10B);
    ASSERT_EQ(2u, report.size());
    EXPECT_EQ(0x2001u, report[1]);
    const auto sent = side.Received(0x9520);
    ASSERT_EQ(before + 1, sent.size());
    ASSERT_EQ(8 + body.size(), sent.back().size());
    EXPECT_EQ(qlnsim::Bytes().U64(body.size()).Get(),
              std::vector<std::uint8_t>(sent.back().begin(), sent.back().begin() + 8));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), sent.back().begin() + 8,
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    EXPECT_GE(server.Requests(), 1);
  }

  // Backup of an application and its save data to the PC, then both restored, byte-equal.
  {
    qlnsim::SimConsole& responder = console.Responder();
    struct Node {
      std::uint32_t handle, parent;
      const char16_t* name;
      std::uint64_t size;  // 0 for a folder
      const char* path;    // below the top folder
    } const nodes[] = {
        {0x600, 0, u"PCSG00001", 0, ""},
        {0x601, 0x600, u"eboot.bin", 150001, "eboot.bin"},
        {0x602, 0x600, u"sce_sys", 0, ""},
        {0x603, 0x602, u"param.sfo", 1200, "sce_sys/param.sfo"},
        {0x604, 0x602, u"icon0.png", 0x10000, "sce_sys/icon0.png"},
        // Save data is one flat folder.
        {0x610, 0, u"PCSG00001", 0, ""},
        {0x611, 0x610, u"SLOT0.BIN", 70000, "SLOT0.BIN"},
        {0x612, 0x610, u"PARAM.SFO", 900, "PARAM.SFO"},
    };
    std::map<std::uint32_t, std::map<std::string, std::string>> consoleTrees;  // by top handle
    for (const Node& node : nodes) {
      responder.AddTreeObject(node.handle, node.parent, node.name, node.size == 0, node.size);
      if (node.size) consoleTrees[node.handle & ~0xFu][node.path] = PatternSha256(node.size);
    }
    const fs::path application = folders_->documents / "Tarq/APP" / kAccount / "PCSG00001";
    const fs::path saveData = folders_->documents / "Tarq/QSAVEDATA" / kAccount / "PCSG00001";
    const struct {
      std::uint32_t target, top;
      fs::path landed;
    } backups[] = {{10, 0x600, application}, {14, 0x610, saveData}};
    for (const auto& backup : backups) {
      SCOPED_TRACE(backup.target);
      responder.SetTreatRequest(backup.target, 1, backup.top);
      const auto report = side.Request(0xC122, {}, {}, nullptr, 60000);
      ASSERT_EQ(2u, report.size());
      EXPECT_EQ(0x2001u, report[1]);
      EXPECT_EQ(consoleTrees[backup.top], TreeSha256(backup.landed));
    }
    EXPECT_FALSE(fs::exists(saveData.parent_path() / "_temp"));

    // Restore: the console asks for each folder; what it receives equals the PC's files.
    const struct {
      std::uint32_t root;
      const char* name;
      fs::path folder;
    } restores[] = {{10, "PCSG00001", application}, {14, "PCSG00001", saveData}, {14, "GAME0001", savedGame_}};
    for (const auto& restore : restores) {
      SCOPED_TRACE(restore.folder.string());
      // The receive's own folder update registers the save data.
      const std::uint32_t handle = AwaitHandleOf(side, restore.root, restore.name, 120000);
      ASSERT_NE(0u, handle);
      const std::uint32_t before = responder.LastCreatedHandle();
      const auto report = side.Request(0xC107, {handle, 0x78}, {}, nullptr, 60000);
      ASSERT_EQ(3u, report.size());
      EXPECT_EQ(0x2001u, report[1]);
      const std::uint32_t after = responder.LastCreatedHandle();
      ASSERT_GT(after, before);
      // The console's new objects by their path below the restored folder.
      std::map<std::uint32_t, qlnsim::SimConsole::Object> created;
      for (std::uint32_t h = before + 1; h <= after; ++h) created[h] = responder.GetObject(h);
      std::map<std::string, std::string> restored;
      std::set<std::u16string> tops;
      for (const auto& [h, object] : created) {
        std::string path;
        std::uint32_t at = h;
        for (; created.count(created[at].parent); at = created[at].parent) {
          path = std::string(created[at].name.begin(), created[at].name.end()) + (path.empty() ? "" : "/" + path);
        }
        tops.insert(created[at].name);
        if (object.format == 0x3001) continue;
        ASSERT_EQ(object.size, object.received.size()) << path;
        Sha256 sum;
        sum.Add(object.received.data(), object.received.size());
        restored[path] = sum.Hex();
      }
      const std::string name = restore.name;
      EXPECT_EQ(std::set<std::u16string>{std::u16string(name.begin(), name.end())}, tops);
      EXPECT_EQ(TreeSha256(restore.folder), restored);
    }
  }

  // A second console is refused while this one is connected.
  {
    const int refused = second.Connect(kWirelessPort);
    EXPECT_NE(200, refused);
    EXPECT_NE(210, refused);
    EXPECT_FALSE(second.Responder().WaitConnected(1000));
  }

  // The console ends the session; it comes back from STANDBY with CONNECT and STANDBY again.
  const int informed = core.Events().Count(ZovEventId::DeviceInformationUpdated);
  // The PC never reports on the end of a session: the event is sent, and its effect awaited.
  ASSERT_TRUE(console.Responder().SendEvent(0xC126, 0, {side.NextRequestId()}));
  EXPECT_TRUE(WaitFor([&] { return core.StateName() != "ConnectedByWiFi"; }, kWait)) << core.StateName();
  EXPECT_TRUE(console.Client().WaitClosed(kWait));
  EXPECT_EQ(200, console.Connect(kWirelessPort));
  ASSERT_TRUE(console.Standby());
  // The first MTP/IP connection has ended and the second one is up.
  ASSERT_TRUE(WaitFor([&] { return console.Responder().Connections() >= 1; }, kWait)) << Trace(core);
  ASSERT_TRUE(console.Responder().WaitConnected(kWait));
  ASSERT_TRUE(WaitFor([&] { return core.Events().Count(ZovEventId::DeviceInformationUpdated) > informed; }, kWait))
      << Trace(core);
  ASSERT_TRUE(core.WaitState("ConnectedByWiFi", kWait)) << Trace(core);

  // The session goes on after the reconnect: browse, and a small copy to the console.
  {
    std::vector<std::uint32_t> responses;
    EXPECT_FALSE(BrowseAll(side, 1, 50, &responses).empty()) << Trace(core);
    EXPECT_EQ(std::vector<std::uint32_t>(responses.size(), 0x2001), responses);
    Sha256 received;
    console.Responder().SetReceiveSink([&](const std::uint8_t* data, std::size_t size) { received.Add(data, size); });
    const std::uint32_t song = HandleOf(side, 1, "Album/01 Morning.mp3");
    ASSERT_NE(0u, song);
    const auto report = side.Request(0xC107, {song, 0x77});
    ASSERT_EQ(3u, report.size());
    EXPECT_EQ(0x2001u, report[1]);
    EXPECT_EQ(FileSha256(library_.song), received.Hex());
    console.Responder().SetReceiveSink(nullptr);
  }
  EXPECT_EQ("ConnectedByWiFi", core.StateName()) << Trace(core);
}

}  // namespace
