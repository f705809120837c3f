// browse_bench [items]: writes a library of that many items (default 100000: 60% songs, 40% photos
// in folders of 1,000) and times, from the console's event to the PC's report, 100-item browse
// pages over the device link (MTP/IP on loopback against the simulated console) with the real
// task processor and command executor: the first page of a listing and later pages of the kept
// listing, for the songs view and one photo folder. Beside each: the listing alone in the
// database (the anchor) and the goal for a later songs page (20 ms).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "BenchFigures.h"
#include "ConsoleWorld.h"
#include "ZovBrowseCommands.h"

namespace {

using namespace consoleworld;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One id is used both to open the connection and to build the device object, so the two refer to
// the same console.
const XpString kDeviceId(u"0123456789abcdef0123456789abcdef");
// The same sixteen bytes are repeated as expectedGuid in main; a change here needs the same change
// there.
const XpString kHostGuid(u"00112233-4455-6677-8899-aabbccddeeff");

// Carries a ready-made metadata record into RegisterContent. The benchmark creates no media files,
// so everything known about an item comes from this record and the fields Register fills in.
class Context : public ZofAbstractRegistrationContext {
 public:
  explicit Context(std::shared_ptr<ZofMetadataInfo> record) : record_(std::move(record)) {}
  bool HasMetadataInfo() override { return true; }
  ZofMetadataInfo& GetMetadataInfo() override { return *record_; }

 private:
  std::shared_ptr<ZofMetadataInfo> record_;
};

// Parent 0 means a top-level folder, which goes through a different accessor call from a nested
// one. The returned handle is the parent for whatever is added below it.
std::uint32_t AddFolder(IZofDBAccessor& accessor, std::uint32_t parent, const fs::path& path) {
  std::uint32_t handle = 0;
  const std::string name = path.filename().string();
  const XpPath folder(Text(path.string()), XP_PATH_KIND_DIRECTORY);
  if (parent == 0) {
    accessor.AddFolder(Text(name), NameKey(name), NameKey(name), folder, XpDateTime(2020, 1, 1, 0, 0, 0), &handle);
  } else {
    accessor.AddObjectUnderParent(parent, Text(name), NameKey(name), NameKey(name), folder,
                                  XpDateTime(2020, 1, 1, 0, 0, 0), &handle);
  }
  return handle;
}

// Gives songs and photos alike the same size and dates, so items differ only in their path and
// metadata record.
void Register(IZofDBAccessor& accessor, std::uint32_t parent, const std::string& path,
              std::shared_ptr<ZofMetadataInfo> record) {
  Context context(std::move(record));
  context.path = Text(path);
  context.size = 4000000;
  context.dateCreated = context.dateLastModified = XpDateTime(2020, 1, 1, 0, 0, 0);
  std::uint32_t handle = 0;
  accessor.RegisterContent(parent, context, &handle);
}

// Writes the library; returns the handle of the first photo folder.
std::uint32_t Write(ZovDBAccessorImpl& accessor, const fs::path& top, int items) {
  // The integer division rounds songs down and photos take the remainder: 7 items give 4 songs and
  // 3 photos.
  const int songs = items * 6 / 10;
  const int photos = items - songs;
  // One transaction spans all the inserts, so the database does not have to commit each item
  // separately.
  accessor.ExecuteSql("BEGIN");
  const std::uint32_t music = AddFolder(accessor, 0, top / "Music");
  for (int i = 0; i < songs; ++i) {
    auto song = std::make_shared<ZofMetadataInfoMusic>();
    // Multiplying by a prime scatters the titles, so insertion order is not title order. With
    // 60,000 songs, item 1 is "Song 7919" and item 8 is "Song 3352" (63,352 modulo 60,000), and no
    // number repeats because 7919 shares no factor with 60,000.
    const std::string title = "Song " + std::to_string(i * 7919 % songs);
    song->title = Text(title);
    song->titleForSort = NameKey(title);
    // With 60,000 songs each artist gets 30 and each album 7 or 8. As 8000 is a multiple of 2000,
    // all songs of an album have the same artist.
    song->artist = Text("Artist " + std::to_string(i % 2000));
    song->artistForSort = NameKey("Artist " + std::to_string(i % 2000));
    song->album = Text("Album " + std::to_string(i % 8000));
    song->albumForSort = NameKey("Album " + std::to_string(i % 8000));
    song->statusType = 1;
    song->audioCodec = 12;
    song->audioBitrate = 256000;
    song->duration = 180000;
    Register(accessor, music, (top / "Music" / (std::to_string(i) + ".mp3")).string(), song);
  }
  const std::uint32_t pictures = AddFolder(accessor, 0, top / "Pictures");
  std::uint32_t folder = 0;
  std::uint32_t first = 0;
  for (int i = 0; i < photos; ++i) {
    // Every thousandth photo opens a new folder: photo 999 still goes to f0 and photo 1000 starts
    // f1. The first folder's handle is kept as the browse target.
    if (i % 1000 == 0) {
      folder = AddFolder(accessor, pictures, top / "Pictures" / ("f" + std::to_string(i / 1000)));
      if (first == 0) first = folder;
    }
    auto photo = std::make_shared<ZofMetadataInfoPhoto>();
    photo->title = Text("Photo " + std::to_string(i));
    photo->titleForSort = NameKey("Photo " + std::to_string(i));
    photo->statusType = 1;
    photo->photoCodec = 1;
    photo->width = 4000;
    photo->height = 3000;
    // Days stop at 28 so that the date is valid in every month. Photo 59, for example, gets 4
    // December 2019.
    photo->dateTimeOriginal = XpDateTime(2010 + i % 10, i % 12 + 1, i % 28 + 1, 12, 0, 0);
    Register(accessor, folder,
             (top / "Pictures" / ("f" + std::to_string(i / 1000)) / ("p" + std::to_string(i) + ".jpg")).string(),
             photo);
  }
  accessor.ExecuteSql("COMMIT");
  return first;
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Event to report of one page; negative when no report came.
double Page(qlnsim::SimConsole& console, ConsoleScript& script, std::uint32_t request, std::uint32_t handle,
            std::uint32_t first) {
  // The request's parameters are handed to the script before the event goes out, so they are in
  // place when the PC side reacts to it.
  script.Serve(request, Words().U32(handle).U32(0).U32(first).U32(100).U32(0).bytes);
  const auto start = Clock::now();
  if (!console.SendEvent(0xC105, 0, {request})) return -1;
  Clock::time_point reported;
  // The end time is the one WaitReport fills in, so the delay until this thread wakes up is not
  // counted.
  if (script.WaitReport(request, 30000, &reported).empty()) return -1;
  return Milliseconds(reported - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 100000;
  // The process id keeps the folders of benchmarks running at the same time apart.
  const fs::path top = fs::temp_directory_path() / ("qln-browse-bench-" + std::to_string(getpid()));
  fs::create_directories(top);
  // Set before the application objects are built, so that configuration kept under this variable's
  // folder stays inside the temporary one.
  setenv("XDG_CONFIG_HOME", (top / "config").c_str(), 1);
  ZovDBRegisterElements();
  auto* core = new StandInCore(top);
  bool created = false;
  if (core->accessor_->Open(XpPath(Text((top / "QLN.db").string()), 0), 1033, &created) != XP_S_OK) return 1;
  std::printf("writing %d items...\n", items);
  // The library is complete before the application is registered and the executor starts, so no
  // command runs against it half written.
  const std::uint32_t photoFolder = Write(*core->accessor_, top, items);
  ZovSetApplication(core);
  core->executor_.Start();

  IpDeviceRegistryTerminate();
  MtpManagerInitialize();
  qlnsim::SimConsole::Options options;
  options.expectedGuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  qlnsim::SimConsole console(options);
  ConsoleScript script(console);
  NoServices services;
  if (MtpManagerOpenIpDevice(console.Address(), console.Port(), kDeviceId, kHostGuid) != 0 ||
      MtpManagerConnectDevice(kDeviceId) != 0 || !console.WaitConnected(5000)) {
    std::printf("the simulated console did not connect\n");
    return 1;
  }
  FakeSlot slot;
  slot.device = XpSharedPtr<IZovMtpDevice>(new ZovMtpDevice(kDeviceId, &services));
  FakeHost host;
  ZovTaskProcessor processor(&slot, &host, 3);
  // The processor runs before the event thread starts, so the first event relayed to it finds it
  // working.
  processor.Start();
  EventRelay relay(processor);
  MtpManagerStartEventThread(&relay);

  ZofDBElementList views;
  ZovCommandEnumElement::Run(1, {}, nullptr, views);
  // The songs view is taken by position, as the third child of handle 1, so a shorter list cannot
  // be measured.
  if (views.size() < 3) return 1;
  struct Target {
    const char* name;
    std::uint32_t handle;
  } targets[] = {{"songs view", views[2]->GetHandle()}, {"photo folder", photoFolder}};
  std::uint32_t request = 1;
  for (const Target& target : targets) {
    std::vector<double> firstPages, laterPages, anchors;
    // Eleven rounds give 11 first pages and 55 later ones per target; both counts are odd, so each
    // median is a measured value and not an average of two.
    for (int round = 0; round < 11; ++round) {
      // Clearing the cache makes the next page build its listing again. The five later pages
      // follow without clearing, so they can use the listing that the first one left.
      core->ClearCache();
      firstPages.push_back(Page(console, script, ++request, target.handle, 0));
      for (std::uint32_t page = 1; page <= 5; ++page) {
        // Pages 1 to 5 start at items 100 to 500. The request number rises with every page and is
        // not reset between targets, so a report cannot be mistaken for an earlier page's.
        laterPages.push_back(Page(console, script, ++request, target.handle, page * 100));
      }
      // The anchor: the same listing read straight from the database, without any request.
      core->ClearCache();
      const auto start = Clock::now();
      ZofDBElementList children;
      ZovCommandEnumElement::Run(target.handle, {0}, nullptr, children);
      anchors.push_back(Milliseconds(Clock::now() - start));
      std::printf("%s: %zu children\r", target.name, children.size());
    }
    std::printf(
        "%-12s first page %8.2f ms  later page %8.2f ms  (anchor: listing alone %8.2f ms; goal for a "
        "later songs page 20 ms)\n",
        target.name, BenchMedian(firstPages), BenchMedian(laterPages), BenchMedian(anchors));
  }
  // Taken down from the outside in: the task processor, the device link, then the executor. The
  // application pointer is cleared before the core it refers to is deleted, and the folder goes
  // last because the database lies in it.
  processor.Stop();
  MtpManagerCloseCurrentDevice();
  MtpManagerCloseDeviceById(kDeviceId);
  MtpManagerTerminate();
  core->executor_.Terminate();
  ZovSetApplication(nullptr);
  delete core;
  fs::remove_all(top);
  return 0;
}
