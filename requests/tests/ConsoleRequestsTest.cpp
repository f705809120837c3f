// The console's browse, metadata-item, object-status, existence and delete requests end to end:
// events from the simulated console over MTP/IP, the real task processor, command executor and
// media database on a small temporary tree of media made with ffmpeg and mutagen.

#include <gtest/gtest.h>

#include <unistd.h>

#include "ConsoleWorld.h"
#include "RequestTestUtil.h"
#include "ZovBrowseCommands.h"
#include "ZovBrowseTasks.h"
#include "ZovInformationTasks.h"
#include "ZovSerializer.h"
#include "ZovUsageCounters.h"

namespace {

using namespace consoleworld;
namespace fs = std::filesystem;

// Opening, connecting and closing the link and the slot's device object use this one id, so they
// refer to the same connection.
const XpString kDeviceId(u"0123456789abcdef0123456789abcdef");
const XpString kHostGuid(u"00112233-4455-6677-8899-aabbccddeeff");
// The same GUID as kHostGuid, byte by byte in the order the text is read, with no swapping in the
// first groups. The PC side is given the text and the simulated console expects these bytes, so
// the two constants must change together.
constexpr std::array<std::uint8_t, 16> kHostGuidBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The paging cases rely on this staying above 5, so that their windows start inside the listing,
// and at most 100, so that one page of 100 holds the folder.
constexpr int kManySongs = 12;
// How long a wait for something that comes at once may last before it fails: generous, as it is
// there to name a hang, not to time anything.
constexpr std::chrono::seconds kBound(60);

// The pattern the simulated console serves as object content.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  // Each byte depends on its offset alone, so Pattern(100) equals the first 100 bytes of
  // Pattern(2000).
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = qlnsim::PatternByte(i);
  return bytes;
}

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  // Opening the stream creates the file, so an empty vector still leaves a file of zero bytes,
  // which the zero.bin case needs.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Deletes a file or folder from the disk and its entry from the database, as the content
// library's delete command does.
class StandInDeleteCommand : public ZovCommand {
 public:
  // Keeps a reference to the core, so the core must outlive the command. The tear-down therefore
  // ends the executor before it deletes the core.
  StandInDeleteCommand(StandInCore& core, std::uint32_t handle) : core_(core), handle_(handle) {}
  std::int32_t GetType() override { return ZovCommandTypeDeleteObject; }
  XpResult Execute(IZovCommandCallback&) override {
    // Low handles are refused before any lookup, so nothing on disk or in the database is touched
    // for them. Handle 2 of the delete test would end here if it got this far.
    if (handle_ < 260) return 0xE103;
    XpSharedPtr<IZofDBElement> element;
    // A failed lookup, a null element and an element with no file behind it end with the same
    // code. The order matters, as the null test guards the call after it.
    if (core_.accessor_->GetElement(handle_, element) != XP_S_OK || !element || !element->HasFileSystemInfo()) {
      return 0xE103;
    }
    std::error_code error;
    // Takes a single file or a whole folder tree alike. With an error code passed in, a failure is
    // reported rather than thrown, and a path that is already gone counts as no error, so its
    // database entry is still removed.
    fs::remove_all(element->GetFileSystemInfo()->GetPath().GetString().ToUtf8(), error);
    // Leaving here keeps the database entry when the disk removal failed, so the object can still
    // be found.
    if (error) return 0x8108;
    core_.ForgetListing();
    return core_.accessor_->DeleteObject(handle_);
  }

 private:
  StandInCore& core_;
  std::uint32_t handle_;
};

// The world is built once and shared by the tests through static members. An event leaves the
// simulated console, reaches the processor through the relay, and runs as a task that sends its
// operations back to the console, where the script is asked for them by request id. Handlers,
// console objects and deletions outlast the test that made them, so a new test must not rely on
// files that another one removes.
class ConsoleRequestsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves before anything is built, so the pointers stay null and the path empty. SetUp then
    // skips each test, and the tear-down has to cope with that state.
    if (!Shell("command -v ffmpeg") || !Shell("/usr/bin/python3 -c 'import mutagen'")) {
      skipReason_ = "ffmpeg or python3-mutagen is missing";
      return;
    }
    // The process id keeps runs that go on at the same time out of each other's tree.
    top_ = fs::temp_directory_path() / ("qln-requests-e2e-" + std::to_string(getpid()));
    fs::create_directories(top_);
    // Set before the core is built, so that code following these variables keeps its settings and
    // data inside the temporary tree and away from the user's own.
    setenv("XDG_CONFIG_HOME", (top_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (top_ / "data").c_str(), 1);
    MakeTree();
    ZovDBRegisterElements();
    core_ = new StandInCore(top_);
    bool created = false;
    // Sqlite() opens this same file by name from another process, so the name must match there.
    ASSERT_EQ(XP_S_OK, core_->accessor_->Open(XpPath(Text((top_ / "QLN.db").string()), 0), 1033, &created));
    // Has to come after MakeTree, since it walks the files on disk, and after the database is
    // open, since it writes to it.
    RegisterTree();
    ZovSetApplication(core_);
    // The lambda reads core_ when a delete command is made, not now. The factory must therefore be
    // cleared before the core is deleted, as the tear-down does.
    ZovTaskEventDeleteObject::SetCommandFactoryForTesting(
        [](std::uint32_t handle) { return ZovCommandPtr(new StandInDeleteCommand(*core_, handle)); });
    // Short slices keep the cancel test quick: the three keep-alives it waits for take about 300
    // ms.
    core_->executor_.SetKeepAliveSliceForTesting(std::chrono::milliseconds(100));
    ASSERT_EQ(XP_S_OK, core_->executor_.Start());

    IpDeviceRegistryTerminate();
    ASSERT_EQ(0u, MtpManagerInitialize());
    qlnsim::SimConsole::Options options;
    options.expectedGuid = kHostGuidBytes;
    console_ = new qlnsim::SimConsole(options);
    script_ = new ConsoleScript(*console_);
    // The address and port come from the running simulated console, so it must exist before the
    // device is opened, and the device must be open before it is connected.
    ASSERT_EQ(0u, MtpManagerOpenIpDevice(console_->Address(), console_->Port(), kDeviceId, kHostGuid));
    ASSERT_EQ(0u, MtpManagerConnectDevice(kDeviceId));
    ASSERT_TRUE(console_->WaitConnected(static_cast<int>(kBound.count() * 1000)))
        << "the simulated console saw no connection within " << kBound.count() << " s";
    slot_ = new FakeSlot();
    slot_->device = XpSharedPtr<IZovMtpDevice>(new ZovMtpDevice(kDeviceId, &services_));
    host_ = new FakeHost();
    processor_ = new ZovTaskProcessor(slot_, host_, 3);
    ASSERT_EQ(XP_S_OK, processor_->Start());
    // Events are let in last, once the slot has its device and the processor has started, so the
    // first one already finds something to run it.
    relay_ = new EventRelay(*processor_);
    ASSERT_EQ(0u, MtpManagerStartEventThread(relay_));
  }

  // Stops activity before freeing what it uses: the processor and the link end before the relay,
  // processor, host and slot are deleted, and the executor ends before the core goes. It also runs
  // after a skipped or failed set-up, hence the null checks; deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    // A step that does not end leaves a thread that uses what the later steps delete: the process
    // ends there, after the failure that names the step.
    const auto step = [](const char* what, std::function<void()> call) {
      if (EndsWithin(what, kBound, std::move(call))) return;
      // _Exit does not flush the standard streams, so without this the failure naming the stuck
      // step could be lost. It also runs no destructors, which could otherwise pull objects from
      // under the stuck thread.
      std::fflush(stdout);
      std::_Exit(1);
    };
    if (processor_) step("the task processor's stop", [] { processor_->Stop(); });
    step("closing the console link", [] {
      MtpManagerCloseCurrentDevice();
      MtpManagerCloseDeviceById(kDeviceId);
      MtpManagerTerminate();
    });
    delete relay_;
    delete processor_;
    delete host_;
    delete slot_;
    delete script_;
    step("the simulated console's stop", [] { delete console_; });
    if (core_) step("the command executor's end", [] { core_->executor_.Terminate(); });
    ZovTaskEventDeleteObject::SetCommandFactoryForTesting(nullptr);
    // The global pointer is cleared while the core still exists, so it is not left pointing at
    // freed memory.
    ZovSetApplication(nullptr);
    delete core_;
    if (!top_.empty()) fs::remove_all(top_);
  }

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no test meets the null pointers of a
    // set-up that left early.
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  // Builds the files that the cases below depend on; names, sizes and single bytes are chosen for
  // particular cases. Apps is created but not walked by RegisterTree.
  static void MakeTree() {
    const fs::path music = top_ / "Music";
    fs::create_directories(music / "Sub/Deeper");
    fs::create_directories(music / "Many");
    fs::create_directories(music / "Empty");
    fs::create_directories(top_ / "Videos");
    fs::create_directories(top_ / "Pictures");
    fs::create_directories(top_ / "Apps/APP");
    ASSERT_TRUE(Shell("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:duration=0.2 -q:a 9 " +
                      Quote((music / "a.mp3").string())));
    // The ampersand in the title is deliberate test data: a document that carries this title must
    // escape it, or the XML checks fail.
    ASSERT_TRUE(Shell("/usr/bin/python3 -c " +
                      Quote("import sys\nfrom mutagen.easyid3 import EasyID3\nt = EasyID3()\nt['title'] = 'Tagged & "
                            "Sung'\nt['artist'] = 'Kai'\nt['album'] = 'First'\nt.save(sys.argv[1])") +
                      " " + Quote((music / "a.mp3").string())));
    // Dropping the metadata gives a song without tags, beside the tagged a.mp3.
    ASSERT_TRUE(Shell("ffmpeg -nostdin -y -f lavfi -i sine=frequency=660:duration=0.2 -q:a 9 -map_metadata -1 " +
                      Quote((music / "Sub/Deeper/b.mp3").string())));
    // Two digits keep name order equal to number order, from s00.mp3 to s11.mp3. With a.mp3 and
    // b.mp3 the tree holds 14 songs.
    for (int i = 0; i < kManySongs; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "s%02d.mp3", i);
      fs::copy_file(music / "Sub/Deeper/b.mp3", music / "Many" / name);
    }
    std::ofstream(music / "mix.m3u") << "a.mp3\nSub/Deeper/b.mp3\n";
    // RegisterTree passes over this file, so it is on disk without a database entry. The status
    // test expects 0xA00A for it.
    std::ofstream(music / "unregistered.txt") << "not in the database";
    ASSERT_TRUE(Shell("ffmpeg -nostdin -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 " +
                      Quote((top_ / "Pictures/p.jpg").string())));
    // Two files of the console's name and size; only the second starts as the console's does.
    std::vector<std::uint8_t> other = Pattern(2000);
    // The early difference rules this copy out by content although its name and size fit. It is
    // registered before x2, so a check that stopped at name and size could report the wrong file.
    other[10] ^= 0xFF;
    WriteFile(top_ / "Pictures/Same/x1/same.bin", other);
    std::vector<std::uint8_t> late = Pattern(2000);
    late[1500] ^= 0xFF;  // differs only after the compared bytes
    WriteFile(top_ / "Pictures/Same/x2/same.bin", late);
    WriteFile(top_ / "Pictures/Zero/zero.bin", {});
    // The console's object is called .hidden.bin; the existence check is expected to find it under
    // this name, with an underscore in place of the leading dot.
    WriteFile(top_ / "Pictures/Dot/_hidden.bin", Pattern(100));
    // In an SQL LIKE pattern an underscore matches any one character, so a_%b.bin used unescaped
    // would match this name too. Both files have the same bytes, which leaves the name as the one
    // thing that tells them apart.
    WriteFile(top_ / "Pictures/Wild/aX%b.bin", Pattern(100));
    WriteFile(top_ / "Pictures/Wild/a_%b.bin", Pattern(100));
    // Kept apart for the delete test, which removes both entries; no other test should use them.
    WriteFile(top_ / "Pictures/Trash/del.bin", Pattern(10));
    WriteFile(top_ / "Pictures/Trash/DelFolder/inner.bin", Pattern(10));
  }

  // Registers the tree as the folder scan would: folders, songs and photos with their metadata,
  // other files plain, the playlist with its entries.
  static void RegisterTree() {
    ZovMetadataRetriever retriever(1, Text(QLN_METAGEN_LIBRARY));
    IZofDBAccessor& accessor = *core_->accessor_;
    // Maps full paths to handles. It finds the parent of each entry during the walk and becomes
    // paths_ at the end.
    std::map<std::string, std::uint32_t> handles;
    for (const char* root : {"Music", "Pictures", "Videos"}) {
      const fs::path folder = top_ / root;
      std::uint32_t handle = 0;
      ASSERT_EQ(XP_S_OK, accessor.AddFolder(Text(root), NameKey(root), NameKey(root),
                                            XpPath(Text(folder.string()), XP_PATH_KIND_DIRECTORY),
                                            XpDateTime(2020, 1, 1, 0, 0, 0), &handle));
      handles[folder.string()] = handle;
      std::vector<fs::path> entries;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) entries.push_back(entry.path());
      // The iterator gives no fixed order. Sorted, a folder comes before what it holds, such as
      // Sub, Sub/Deeper, then Sub/Deeper/b.mp3, so the parent's handle is known when a child is
      // reached; without this the at() below could throw.
      std::sort(entries.begin(), entries.end());
      for (const fs::path& path : entries) {
        const std::uint32_t parent = handles.at(path.parent_path().string());
        const XpString name = Text(path.filename().string());
        if (fs::is_directory(path)) {
          ASSERT_EQ(XP_S_OK, accessor.AddObjectUnderParent(parent, name, NameKey(path.filename().string()),
                                                           NameKey(path.filename().string()),
                                                           XpPath(Text(path.string()), XP_PATH_KIND_DIRECTORY),
                                                           XpDateTime(2020, 1, 1, 0, 0, 0), &handles[path.string()]));
          continue;
        }
        const XpPath file(Text(path.string()), XP_PATH_KIND_FILE);
        const std::string extension = path.extension().string();
        ZofRegistrationContextPtr context;
        std::uint32_t handle = 0;
        if (extension == ".txt") continue;
        if (extension == ".m3u") {
          auto* playlist = new ZofPlaylistRegistrationContext();
          // Ownership passes to the smart pointer at once, so a failed assertion below does not
          // leak the context. The raw pointer is kept to reach the playlist's own fields.
          ZofRegistrationContextPtr held(playlist);
          playlist->path = file.GetString();
          playlist->size = fs::file_size(path);
          playlist->record.title = Text(path.stem().string());
          playlist->record.titleForSort = NameKey(path.stem().string());
          ASSERT_EQ(XP_S_OK, accessor.RegisterFileContent(parent, *playlist, &handle));
          // The playlist's handle is kept here and not in the map, so HandleOf("Music/mix.m3u")
          // would throw.
          playlist_ = handle;
          continue;
        }
        if (extension == ".mp3" || extension == ".jpg") {
          ASSERT_EQ(XP_S_OK, retriever.CreateRegistrationContext(file, extension == ".mp3" ? 0x100 : 0x200, context))
              << path;
        } else {
          ASSERT_EQ(XP_S_OK, ZofCreateRegistrationWithoutMetadataContext(file, context)) << path;
        }
        ASSERT_EQ(XP_S_OK, accessor.RegisterContent(parent, *context, &handle)) << path;
        handles[path.string()] = handle;
      }
    }
    // Done after the walk, when both songs have handles whatever the order they were met in.
    ASSERT_EQ(XP_S_OK,
              accessor.SetPlaylistEntries(playlist_, {handles.at((top_ / "Music/a.mp3").string()),
                                                      handles.at((top_ / "Music/Sub/Deeper/b.mp3").string())}));
    paths_ = handles;
  }

  // Takes a path relative to the temporary tree, such as "Music/Many". A path that was not
  // registered throws instead of giving handle 0, so a mistyped name cannot pass as a valid
  // request.
  static std::uint32_t HandleOf(const std::string& relative) { return paths_.at((top_ / relative).string()); }

  // The children the executor lists for a handle.
  static ZofDBElementList Listing(std::uint32_t handle, std::int32_t code = 0) {
    ZofDBElementList children;
    EXPECT_EQ(XP_S_OK, ZovCommandEnumElement::Run(handle, {code}, nullptr, children));
    return children;
  }

  // "ohfi:index" of each element, as python3's xml.etree reads the document.
  static std::vector<std::string> ReadWithElementTree(const std::string& document) {
    const fs::path file = top_ / "document.xml";
    std::ofstream(file, std::ios::binary) << document;
    const std::string out =
        Capture("/usr/bin/python3 -c " +
                Quote("import sys, xml.etree.ElementTree as ET\nfor e in ET.parse(sys.argv[1]).getroot():\n    "
                      "print(e.get('ohfi') + ':' + e.get('index'))") +
                " " + Quote(file.string()));
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Takes only text that ends in a newline: "300:0\n301:1\n" gives two entries, and empty output
    // gives none.
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(out.substr(start, end - start));
    }
    return lines;
  }

  // A separate process reads the database file, so it sees what has been committed, independently
  // of the accessor under test. Results are text without the final newline, which is why counts
  // are compared as strings.
  static std::string Sqlite(const std::string& sql) {
    std::string out = Capture("sqlite3 " + Quote((top_ / "QLN.db").string()) + " " + Quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Raises an event and returns its report.
  std::vector<std::uint32_t> Request(std::uint16_t event, std::uint32_t requestId,
                                     std::vector<std::uint32_t> extra = {}, std::vector<std::uint8_t> data = {}) {
    // The data must be ready before the event goes out, as the PC may ask for it as soon as the
    // event arrives.
    script_->Serve(requestId, std::move(data));
    // The request id is the first parameter; a delete of one object thus sends the id and then the
    // handle.
    std::vector<std::uint32_t> params{requestId};
    params.insert(params.end(), extra.begin(), extra.end());
    EXPECT_TRUE(console_->SendEvent(event, 0, params));
    return AwaitReport(requestId);
  }

  // The report of a request; empty, and a failure that names the request, when none came.
  static std::vector<std::uint32_t> AwaitReport(std::uint32_t requestId) {
    const auto report = script_->WaitReport(requestId, static_cast<int>(kBound.count() * 1000));
    // The failure is not fatal and an empty report is returned, so callers must check the size
    // before they read the result code at index 1.
    if (report.empty()) ADD_FAILURE() << "no report of request " << requestId << " within " << kBound.count() << " s";
    return report;
  }

  // Runs a task on the processor and returns its result; a failure that names the task when it
  // has not ended within the bound.
  static XpResult RunTask(const std::string& what, IZovTask* task) {
    // Takes ownership of the task. The task and the result are held by shared pointers copied into
    // the call, so a run that outlasts the bound still writes to live memory after this method has
    // returned.
    XpSharedPtr<IZovTask> held(task);
    auto result = std::make_shared<std::atomic<XpResult>>(XP_E_FAIL);
    if (!EndsWithin(what, kBound, [held, result] { *result = processor_->RunAndWait(held); })) return XP_E_FAIL;
    return *result;
  }

  // The script is shared and keeps its records by request id, so ids must not repeat between
  // tests. The first one given out is 101.
  static std::uint32_t NextRequestId() { return ++requestIds_; }

  static inline std::string skipReason_;
  static inline fs::path top_;
  // Plain pointers, so that TearDownTestSuite decides when and in what order these objects end;
  // left to static destruction, they would end after main with threads possibly still running.
  static inline StandInCore* core_ = nullptr;
  // The slot's device is given a pointer to this object, so it must outlive the device.
  static inline NoServices services_;
  static inline qlnsim::SimConsole* console_ = nullptr;
  static inline ConsoleScript* script_ = nullptr;
  static inline FakeSlot* slot_ = nullptr;
  static inline FakeHost* host_ = nullptr;
  static inline ZovTaskProcessor* processor_ = nullptr;
  static inline EventRelay* relay_ = nullptr;
  static inline std::uint32_t playlist_ = 0;
  static inline std::map<std::string, std::uint32_t> paths_;
  static inline std::uint32_t requestIds_ = 100;
};

// The request data is five words: handle, a word that must be zero, first index, count and listing
// code. The page must equal the same stretch of the executor's own listing, by handle and by
// index.
TEST_F(ConsoleRequestsTest, BrowsePagesAreTheWindowOfTheListing) {
  const std::uint32_t many = HandleOf("Music/Many");
  const std::uint32_t empty = HandleOf("Music/Empty");
  const std::uint32_t n = kManySongs;
  // Confirms the child count from the database itself, so the windows below do not rest on the
  // executor being right.
  ASSERT_EQ(std::to_string(n), Sqlite("SELECT count(*) FROM objectRelations WHERE parentObjectID = (SELECT objectID "
                                      "FROM sources WHERE path = '" +
                                      (top_ / "Music/Many").string() + "')"));
  // The window is cut at the end of the listing: first 11 with count 100 gives the one element 11.
  // Starting at 12, the end, is refused, but an empty folder answers with an empty page even for
  // first 7. For first 5 and count 0xFFFFFFFF a 32-bit sum would wrap to 4; the expected page is 5
  // to 11.
  struct {
    const char* name;
    std::uint32_t handle;
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t response;
    std::uint32_t from;  // the window expected, [from, to)
    std::uint32_t to;
  } cases[] = {
      {"no children", empty, 7, 3, 0x2001, 0, 0}, {"all", many, 0, 100, 0x2001, 0, n},
      {"first = n", many, n, 1, 0xA004, 0, 0},    {"first = n - 1, count 100", many, n - 1, 100, 0x2001, n - 1, n},
      {"count 0", many, 3, 0, 0x2001, 0, 0},      {"count 0xFFFFFFFF", many, 5, 0xFFFFFFFF, 0x2001, 5, n},
  };
  for (const auto& c : cases) {
    const std::uint32_t request = NextRequestId();
    const auto report =
        Request(0xC105, request, {}, Words().U32(c.handle).U32(0).U32(c.first).U32(c.count).U32(0).bytes);
    ASSERT_EQ(2u, report.size()) << c.name;
    EXPECT_EQ(c.response, report[1]) << c.name;
    const std::vector<std::uint8_t> phase = script_->Received(request);
    // A refused request sends no document at all, whereas count 0 succeeds and still sends one,
    // with no elements.
    if (c.response != 0x2001) {
      EXPECT_TRUE(phase.empty()) << c.name;
      continue;
    }
    const std::string document = Document(phase);
    EXPECT_TRUE(XmllintAccepts(document)) << c.name;
    const ZofDBElementList listing = Listing(c.handle);
    std::vector<std::string> expected;
    // The index is the place in the whole listing, not on the page, so the page that starts at 11
    // shows 11 and not 0.
    for (std::uint32_t i = c.from; i < c.to; ++i) {
      expected.push_back(std::to_string(listing[i]->GetHandle()) + ":" + std::to_string(i));
    }
    EXPECT_EQ(expected, ReadWithElementTree(document)) << c.name;
  }
}

TEST_F(ConsoleRequestsTest, MalformedBrowseRequestsAreInvalidDataAndTheListingCodeKeepsNineBits) {
  const std::uint32_t many = HandleOf("Music/Many");
  struct {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint32_t response;
  } cases[] = {
      {"reserved word 1", Words().U32(many).U32(1).U32(0).U32(10).U32(0).bytes, 0xA004},
      {"19 bytes", Words().U32(many).U32(0).U32(0).U32(10).U32(0).bytes, 0xA004},
      {"3 bytes", {1, 2, 3}, 0xA004},
      {"listing code 0x3FF", Words().U32(many).U32(0).U32(0).U32(10).U32(0x3FF).bytes, 0x2001},
  };
  // Cuts the full 20 bytes to 19, one short of the five words.
  cases[1].data.pop_back();
  for (const auto& c : cases) {
    const std::uint32_t request = NextRequestId();
    // Comparing the number of listings before and after shows that a malformed request is refused
    // before any listing is run.
    const std::size_t listingsBefore = core_->ListingCodes().size();
    const auto report = Request(0xC105, request, {}, c.data);
    ASSERT_EQ(2u, report.size()) << c.name;
    EXPECT_EQ(c.response, report[1]) << c.name;
    const auto listings = core_->ListingCodes();
    if (c.response == 0x2001) {
      ASSERT_EQ(listingsBefore + 1, listings.size());
      // 0x3FF has ten bits set; the low nine that are kept make 0x1FF, passed on as a single code.
      EXPECT_EQ(std::vector<std::int32_t>{0x1FF}, listings.back());
    } else {
      EXPECT_EQ(listingsBefore, listings.size()) << c.name << ": listed though refused";
    }
  }
}

TEST_F(ConsoleRequestsTest, TheSongsViewAndAPlaylistBrowseAndThePlaylistIsCounted) {
  const ZofDBElementList views = Listing(1);
  ASSERT_EQ(5u, views.size());
  // The songs view is taken by position, as the third child of handle 1, so the size check above
  // has to pass first.
  const std::uint32_t songs = views[2]->GetHandle();
  std::uint32_t request = NextRequestId();
  auto report = Request(0xC105, request, {}, Words().U32(songs).U32(0).U32(0).U32(100).U32(0).bytes);
  ASSERT_EQ(2u, report.size());
  EXPECT_EQ(0x2001u, report[1]);
  std::string document = Document(script_->Received(request));
  EXPECT_TRUE(XmllintAccepts(document));
  // The query and the page should both give the 14 songs of the tree. More than 100 songs would
  // overrun the page asked for, and the two would no longer agree.
  EXPECT_EQ(Sqlite("SELECT count(*) FROM objects WHERE objectType = 268435712"),
            std::to_string(ReadWithElementTree(document).size()));
  // The number of children agrees with the page.
  request = NextRequestId();
  // This event carries the handle and code as parameters instead of a data phase, and the count
  // comes back as the second parameter of operation 0x9513.
  report = Request(0xC104, request, {songs, 0x200});
  ASSERT_EQ(2u, report.size());
  EXPECT_EQ(0x2001u, report[1]);
  const auto counts = script_->Operations(0x9513, request);
  ASSERT_EQ(1u, counts.size());
  EXPECT_EQ(ReadWithElementTree(document).size(), counts[0].params.at(1));

  std::int64_t before = 0;
  // Only the difference between the two readings is checked, so the counter need not start at
  // zero.
  ZovGetUsageCounter(kZovUsageBrowsePlaylist, &before);
  request = NextRequestId();
  report = Request(0xC105, request, {}, Words().U32(playlist_).U32(0).U32(0).U32(100).U32(0).bytes);
  ASSERT_EQ(2u, report.size());
  EXPECT_EQ(0x2001u, report[1]);
  document = Document(script_->Received(request));
  EXPECT_TRUE(XmllintAccepts(document));
  EXPECT_EQ(2u, ReadWithElementTree(document).size());
  std::int64_t after = 0;
  ZovGetUsageCounter(kZovUsageBrowsePlaylist, &after);
  EXPECT_EQ(before + 1, after);
}

TEST_F(ConsoleRequestsTest, ACancelledBrowseGetsKeepAlivesThenEndsWithoutADocument) {
  const std::uint32_t request = NextRequestId();
  const std::uint32_t cancel = NextRequestId();
  // Set before the event is sent, so the listing cannot finish before the cancel arrives.
  core_->holdListing = true;
  // Let go however the test ends, or the next listing would wait for a cancel.
  const std::unique_ptr<void, void (*)(void*)> release(core_, [](void*) { core_->holdListing = false; });
  // Serves and sends by hand because Request() would wait for a report, which is not due until the
  // cancel has been sent.
  script_->Serve(request, Words().U32(HandleOf("Music/Many")).U32(0).U32(0).U32(10).U32(0).bytes);
  ASSERT_TRUE(console_->SendEvent(0xC105, 0, {request}));
  // Held for several slices of 100 ms.
  const auto end = std::chrono::steady_clock::now() + kBound;
  // Stops as soon as three keep-alives are seen; the time limit turns a missing keep-alive into
  // the failed check below instead of an endless loop.
  while (script_->Operations(0x9538, request).size() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(script_->Operations(0x9538, request).size(), 3u);
  // The cancel is a request of its own, with its own id first and the id of the browse to end
  // second. Each of the two gets a report.
  ASSERT_TRUE(console_->SendEvent(0xC108, 0, {cancel, request}));
  const auto report = AwaitReport(request);
  // The browse's report arrived while the hold was still on, so it was the cancel that ended it
  // and not a finished listing.
  core_->holdListing = false;
  ASSERT_EQ(2u, report.size());
  EXPECT_EQ(0xA020u, report[1]);
  const auto cancelReport = AwaitReport(cancel);
  ASSERT_EQ(2u, cancelReport.size());
  EXPECT_EQ(0x2001u, cancelReport[1]);
  EXPECT_TRUE(script_->Received(request).empty());
  for (const auto& keepAlive : script_->Operations(0x9538, request)) {
    EXPECT_EQ(std::vector<std::uint32_t>{request}, keepAlive.params);
  }
}

TEST_F(ConsoleRequestsTest, MetadataItemsOfOneObject) {
  // The data is a handle, a count and that many item words. 0x11E and 0x21E share the low byte
  // 0x1E, which is 30. For the count 0xFFFFFFFF, 8 + 4 * count wraps to 4 in 32 bits, which would
  // seem to fit the 16 bytes sent; the request must be refused.
  struct {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint32_t response;
    const char* present;  // text the document holds
    const char* absent;   // text it must not hold
  } cases[] = {
      {"0x11E asks for item 30", Words().U32(HandleOf("Music/Many")).U32(2).U32(0x11E).U32(0x21E).bytes, 0x2001,
       " numOfItems=\"", "ohfiParent=\"4294967295\""},
      {"a root folder has no parent", Words().U32(HandleOf("Music")).U32(0).bytes, 0x2001, " ohfi=\"", "ohfiParent"},
      {"unknown handle", Words().U32(0x7FFFFFF0).U32(1).U32(5).bytes, 0xA003, nullptr, nullptr},
      {"a count beyond the data", Words().U32(HandleOf("Music")).U32(0xFFFFFFFF).U32(1).U32(2).bytes, 0xA004, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    const std::uint32_t request = NextRequestId();
    const auto report = Request(0xC124, request, {}, c.data);
    ASSERT_EQ(2u, report.size()) << c.name;
    EXPECT_EQ(c.response, report[1]) << c.name;
    if (c.present == nullptr) {
      EXPECT_TRUE(script_->Received(request).empty()) << c.name;
      continue;
    }
    const std::string document = Document(script_->Received(request));
    EXPECT_TRUE(XmllintAccepts(document)) << c.name;
    EXPECT_NE(std::string::npos, document.find(c.present)) << c.name << "\n" << document;
    EXPECT_EQ(std::string::npos, document.find(c.absent)) << c.name << "\n" << document;
    // One numOfItems, though two words ask for item 30.
    EXPECT_EQ(document.find(" numOfItems=\""), document.rfind(" numOfItems=\"")) << c.name;
  }
}

TEST_F(ConsoleRequestsTest, ObjectStatusPaths) {
  // Empty, "." and ".." parts between slashes are refused before any lookup. A backslash is not a
  // separator, so "a\..\b" is looked up as a plain name and not found. The path with a zero byte
  // is built with its length, 4, as a plain literal would end at "..". Root 4 is refused only
  // after a lookup.
  struct {
    std::uint32_t root;
    std::string path;
    std::uint32_t response;
    bool lookedUp;
  } cases[] = {
      {1, "a.mp3", 0x2001, true},
      {1, "Sub/Deeper/b.mp3", 0x2001, true},
      {1, "/a.mp3", 0xA004, false},
      {1, "a.mp3/", 0xA004, false},
      {1, "Sub//Deeper/b.mp3", 0xA004, false},
      {1, ".", 0xA004, false},
      {1, "..", 0xA004, false},
      {1, "Sub/../a.mp3", 0xA004, false},
      {1, std::string("..\0x", 4), 0xA004, false},
      {1, "a\\..\\b", 0xA00A, true},
      {1, "C:", 0xA00A, true},
      {4, "a.mp3", 0xA004, true},
      {1, "unregistered.txt", 0xA00A, true},
  };
  for (const auto& c : cases) {
    const std::uint32_t request = NextRequestId();
    // The lookups are counted around each request to tell a path refused by its form from one that
    // was looked up in vain; the response code alone does not show it.
    const std::size_t lookupsBefore = core_->StatusLookups().size();
    const auto report = Request(0xC10F, request, {}, Words().U32(c.root).Text(c.path).bytes);
    ASSERT_EQ(2u, report.size()) << c.path;
    EXPECT_EQ(c.response, report[1]) << c.path;
    EXPECT_EQ(c.lookedUp, core_->StatusLookups().size() > lookupsBefore) << c.path;
    if (c.response != 0x2001) {
      EXPECT_TRUE(script_->Received(request).empty()) << c.path;
      continue;
    }
    const std::string document = Document(script_->Received(request));
    EXPECT_TRUE(XmllintAccepts(document));
    const auto elements = ReadWithElementTree(document);
    ASSERT_EQ(1u, elements.size());
    // Paths under root 1 are relative to the Music folder, and the one element of a status
    // document has index 0.
    EXPECT_EQ(std::to_string(HandleOf("Music/" + c.path)) + ":0", elements[0]);
  }
}

TEST_F(ConsoleRequestsTest, ExistenceCheck) {
  struct ConsoleObject {
    std::uint32_t handle;
    std::u16string name;
    std::vector<std::uint8_t> content;
  } objects[] = {
      {0x50, u"same.bin", Pattern(2000)},   {0x51, u"zero.bin", {}},
      {0x52, u".hidden.bin", Pattern(100)}, {0x53, u"a_%b.bin", Pattern(100)},
      {0x54, u"nowhere.bin", Pattern(100)},
  };
  for (const ConsoleObject& object : objects) {
    qlnsim::SimConsole::Object entry;
    entry.name = object.name;
    entry.size = object.content.size();
    // The console serves the same pattern that Pattern() wrote to disk, so the content vectors
    // above matter only for their size.
    entry.source = qlnsim::PatternSource();
    // The name and size are given again as object properties and must agree with the entry's own
    // fields, whichever way they are read.
    entry.properties[0xDC07] = qlnsim::Bytes().StandardString(object.name).Get();
    entry.properties[0xDC04] = qlnsim::Bytes().U64(object.content.size()).Get();
    console_->AddObject(object.handle, entry);
  }
  struct {
    std::uint32_t consoleHandle;
    std::uint32_t response;
    const char* match;  // the PC file reported, or null
  } cases[] = {
      {0x50, 0xA022, "Pictures/Same/x2/same.bin"},
      {0x51, 0xA022, "Pictures/Zero/zero.bin"},
      {0x52, 0xA022, "Pictures/Dot/_hidden.bin"},
      {0x53, 0xA022, "Pictures/Wild/a_%b.bin"},
      {0x54, 0xA023, nullptr},
  };
  for (const auto& c : cases) {
    const std::uint32_t request = NextRequestId();
    const auto report = Request(0xC120, request, {c.consoleHandle});
    ASSERT_GE(report.size(), 2u) << c.consoleHandle;
    EXPECT_EQ(c.response, report[1]) << c.consoleHandle;
    if (c.match) {
      ASSERT_EQ(3u, report.size()) << c.consoleHandle;
      // On a match the report has a third value, the handle of the PC file. For 0x50 that must be
      // the x2 copy, as x1 differs at byte 10 while x2 first differs at byte 1500.
      EXPECT_EQ(HandleOf(c.match), report[2]) << c.consoleHandle;
    } else {
      EXPECT_EQ(2u, report.size());
    }
  }
  // Handle 0 is refused before the console is asked anything.
  const std::size_t operationsBefore = console_->Operations().size();
  const std::uint32_t request = NextRequestId();
  const auto report = Request(0xC120, request, {0});
  ASSERT_EQ(2u, report.size());
  EXPECT_EQ(0x2009u, report[1]);
  EXPECT_EQ(operationsBefore + 1, console_->Operations().size());  // the report alone
}

TEST_F(ConsoleRequestsTest, DeleteRemovesFilesAndFoldersFromDiskAndDatabase) {
  const std::string trash = (top_ / "Pictures/Trash").string();
  // Counts the path itself and all that lies below it, so DelFolder with inner.bin gives 2. The
  // slash before the wildcard keeps out neighbours whose names merely begin the same way.
  const auto count = [&](const std::string& path) {
    return Sqlite("SELECT count(*) FROM sources WHERE path = '" + path + "' OR path LIKE '" + path + "/%'");
  };
  // Shows that the entries exist beforehand; otherwise a count of 0 after the delete would prove
  // nothing.
  ASSERT_EQ("1", count(trash + "/del.bin"));
  ASSERT_EQ("2", count(trash + "/DelFolder"));
  for (const char* relative : {"Pictures/Trash/del.bin", "Pictures/Trash/DelFolder"}) {
    const std::uint32_t request = NextRequestId();
    const auto report = Request(0xC111, request, {HandleOf(relative)});
    ASSERT_EQ(2u, report.size()) << relative;
    EXPECT_EQ(0x2001u, report[1]) << relative;
    EXPECT_FALSE(fs::exists(top_ / relative)) << relative;
    EXPECT_EQ("0", count((top_ / relative).string())) << relative;
  }
  const std::uint32_t request = NextRequestId();
  // Handle 2 must be refused, and the check after it makes sure that the Pictures folder is still
  // on disk.
  const auto report = Request(0xC111, request, {2});
  ASSERT_EQ(2u, report.size());
  EXPECT_EQ(0xA003u, report[1]);
  EXPECT_TRUE(fs::exists(top_ / "Pictures"));
}

TEST_F(ConsoleRequestsTest, TheInformationExchangeForEachConsoleVersionAndHostStatus) {
  // The PC repeats 01400010 and 01500010 as they are, but answers 01900010 both to the older
  // 01000010 and to the newer 01950010.
  struct {
    const char* version;
    const char* sent;  // the protocol version the PC answers with
  } cases[] = {{"01000010", "01900010"}, {"01400010", "01400010"}, {"01500010", "01500010"}, {"01950010", "01900010"}};
  // Shared with the handlers, which may outlive a test that failed early.
  struct Exchange {
    std::mutex lock;
    std::vector<std::uint8_t> consoleDocument;
    std::vector<std::uint8_t> initiatorInfo;
  };
  const auto exchange = std::make_shared<Exchange>();
  console_->SetHandler(0x9511, [exchange](qlnsim::Session& session, const qlnsim::Operation& operation) {
    std::lock_guard<std::mutex> guard(exchange->lock);
    session.SendData(operation.transactionId, exchange->consoleDocument);
    session.Respond(0x2001, operation.transactionId);
  });
  console_->SetHandler(0x951C, [exchange](qlnsim::Session& session, const qlnsim::Operation& operation) {
    std::vector<std::uint8_t> data;
    session.ReceiveData(
        operation.transactionId,
        [&](const std::uint8_t* bytes, std::size_t size) { data.insert(data.end(), bytes, bytes + size); }, nullptr);
    {
      // The lock is taken only to store the finished data, so it is not held while the handler
      // waits for bytes from the PC.
      std::lock_guard<std::mutex> guard(exchange->lock);
      exchange->initiatorInfo = data;
    }
    session.Respond(0x2001, operation.transactionId);
  });
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> guard(exchange->lock);
      exchange->consoleDocument =
          Words().Text(std::string("<TARQInformation protocolVersion=\"") + c.version + "\"/>").bytes;
      // Cleared so that a document left from the previous version cannot satisfy the checks of
      // this one.
      exchange->initiatorInfo.clear();
    }
    // The console's version has to be read first, as the document sent next depends on it. Both
    // tasks are given the same host.
    ASSERT_EQ(XP_S_OK, RunTask("reading the console's information", new ZovTaskOperGetTarqInfo(host_))) << c.version;
    ASSERT_EQ(XP_S_OK, RunTask("sending the PC's information", new ZovTaskOperSendInitiatorInfo(host_))) << c.version;
    std::lock_guard<std::mutex> guard(exchange->lock);
    const std::string document = Document(exchange->initiatorInfo);
    EXPECT_NE(std::string::npos, document.find(std::string(" protocolVersion=\"") + c.sent + "\" ")) << document;
    EXPECT_TRUE(XmllintAccepts(document)) << c.version;
  }
  // The console outlives this test, so the handlers are replaced by ones that answer 0x2005 and
  // send no data; later tests then do not meet the documents set up here.
  for (std::uint16_t code : {0x9511, 0x951C}) {
    console_->SetHandler(code, [](qlnsim::Session& session, const qlnsim::Operation& operation) {
      session.Respond(0x2005, operation.transactionId);
    });
  }
  for (std::uint32_t status : {0u, 3u, 4u}) {
    // Taken just before the task runs, so the check below shows that one status costs exactly one
    // operation, with the status as its sole parameter.
    const std::size_t before = console_->Operations().size();
    ASSERT_EQ(XP_S_OK, RunTask("sending the host status", new ZovTaskOperSendHostStatus(status))) << status;
    const auto operations = console_->Operations();
    ASSERT_EQ(before + 1, operations.size());
    EXPECT_EQ(0x952A, operations.back().code);
    EXPECT_EQ(std::vector<std::uint32_t>{status}, operations.back().params);
  }
}

}  // namespace
