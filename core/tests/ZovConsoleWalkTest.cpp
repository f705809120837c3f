// A console's walk of a scanned library: from the four roots to every leaf, through the commands
// the console's requests run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CoreTestEnv.h"
#include "XpTextConv.h"
#include "ZovApplication.h"
#include "ZovBrowseCommands.h"
#include "ZovCommandRegistFolder.h"
#include "ZovDBAbstractElement.h"

namespace {

namespace fs = std::filesystem;

// A body run on the command thread, where the database is used.
class BodyCommand : public ZovCommand {
 public:
  // Closures may hold references to the caller's locals, since OnCommandThread waits for the
  // command before it returns.
  explicit BodyCommand(std::function<XpResult()> body) : body_(std::move(body)) {}
  std::int32_t GetType() override { return 10; }
  // The callback goes unused, so a body runs to its own end, and its return value becomes the
  // result of the command.
  XpResult Execute(IZovCommandCallback&) override { return body_(); }

 private:
  std::function<XpResult()> body_;
};

XpPath Folder(const fs::path& path) { return XpPath(XpStringFromUtf8StdString(path.string()), XP_PATH_KIND_DIRECTORY); }

// The redirection is appended to the text, so pass one simple command: in a compound one it would
// silence just the last part. The tool's output is dropped and a failure shows as false alone.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Single quotes keep blanks and shell characters in the path literal. The path itself must not
// contain a single quote, which would end the quoting early.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The sort codes a console sends as listing codes.
const std::vector<std::vector<std::int32_t>> kSortCodes = {{}, {2}, {4}, {6}, {7}, {18}, {20}, {22}, {23}, {18, 4}};

// The tree, the started application and the scanned database are built once and shared by the
// tests through static members. A test therefore sets the capabilities it needs itself and must
// leave the library as it found it.
class ConsoleWalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new CoreTestEnv();
    const fs::path home = fs::path(env_->Folder()) / "home";
    // The whole tree has to exist before the one scan below. When a tool fails, the application is
    // never started, and SetUp then skips each test.
    ready_ = BuildTree(home);
    if (!ready_) return;
    ZovStartApplication();
    ZovApplication* application = ZovGetCoreApplication();
    ZovConfiguration& configuration = application->GetConfiguration();
    configuration.SetMusicHomePath(Folder(home / "Music"));
    configuration.SetPhotoHomePath(Folder(home / "Pictures"));
    configuration.SetVideoHomePath(Folder(home / "Videos"));
    configuration.SetApplicationHomePath(Folder(home / "Apps"));
    // Matches one of the two save data accounts made by BuildTree, which is why the walk of
    // container 14 expects exactly one leaf.
    configuration.SetAccountId(u"ACCOUNT1");
    ZovCommandPtr scan(new ZovCommandUpdateFolder(false));
    // Post reports only whether the command was accepted. The scan's own outcome is known after
    // the wait and is checked separately.
    ASSERT_EQ(XP_S_OK, application->GetCommandExecutor().Post(scan));
    scan->WaitForCompletion(nullptr);
    ASSERT_EQ(XP_S_OK, scan->GetResult());
    // A connected console keeps the database open.
    ASSERT_EQ(XP_S_OK,
              OnCommandThread([] { return ZovGetCoreApplication()->GetBrowser().OpenDatabase(keeper_, nullptr); }));
  }
  static void TearDownTestSuite() {
    // This also runs when the setup gave up before starting the application, so there may be none
    // to ask.
    if (ZovGetCoreApplication()) {
      // The keeper is static and would otherwise outlive the application. It is released before
      // the shutdown, on the same thread that opened the database.
      OnCommandThread([] {
        keeper_.Reset();
        return XP_S_OK;
      });
    }
    ZovShutdownApplication();
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "ffmpeg or exiftool is missing";
  }

  // Music with albums, artists and genres and a playlist; real files of other projects among
  // them; photos in dated folders; videos in folders; save data of two accounts.
  static bool BuildTree(const fs::path& home) {
    const fs::path music = home / "Music", photos = home / "Pictures", videos = home / "Videos";
    const fs::path saves = home / "Apps" / "QSAVEDATA";
    // Creates missing parents too, so "Trips" comes into being with "Alps". It has to come first
    // because ffmpeg does not create the folder of its output file.
    for (const fs::path& folder :
         {music / "Band", music / "Loose", photos / "2014" / "05", photos / "2015" / "12", videos / "Trips" / "Alps",
          saves / "ACCOUNT1" / "PLAIN", saves / "ACCOUNT2" / "OTHER"})
      fs::create_directories(folder);
    // With -nostdin and -y ffmpeg neither reads the terminal nor asks before overwriting, so a run
    // cannot hang waiting for an answer.
    const std::string ffmpeg = "ffmpeg -nostdin -loglevel error -y ";
    // An empty string or track 0 means that the tag is left out. "Four" gets a title, an artist
    // and a genre but no album and no track, which gives the walk songs with gaps in their tags.
    struct Song {
      const char* file;
      const char* title;
      const char* artist;
      const char* album;
      const char* genre;
      int track;
    } const songs[] = {
        {"Band/one.mp3", "One", "Band", "First", "Pop", 1},       {"Band/two.mp3", "Two", "Band", "First", "Pop", 2},
        {"Band/three.mp3", "Three", "Band", "Second", "Rock", 1}, {"Loose/four.mp3", "Four", "Solo", "", "Rock", 0},
        {"Loose/five.mp3", "Five", "", "Lonely", "", 3},          {"Loose/six.mp3", "Six", "", "", "", 0},
    };
    for (const Song& song : songs) {
      // The values go into the shell command unquoted, so each must be a single word without shell
      // characters.
      std::string tags = std::string(" -metadata title=") + song.title;
      if (*song.artist) tags += std::string(" -metadata artist=") + song.artist;
      if (*song.album) tags += std::string(" -metadata album=") + song.album;
      if (*song.genre) tags += std::string(" -metadata genre=") + song.genre;
      if (song.track) tags += " -metadata track=" + std::to_string(song.track);
      if (!Shell(ffmpeg + "-f lavfi -i sine=duration=0.2" + tags + " " + Quoted(music / song.file))) return false;
    }
    // The entries are relative to the playlist's own folder, the music home. The temporary stream
    // closes at the end of the statement, so the file is complete before the scan.
    std::ofstream(music / "mix.m3u") << "Band/two.mp3\nLoose/four.mp3\nLoose/five.mp3\n";
    const fs::path shared = fs::path(QLN_TESTDATA_DIR) / "taglib";
    // These files are optional. Each one copied raises the number of songs WalkEverything demands,
    // from 6 up to 10 when all four are there.
    for (const char* name : {"has-tags.m4a", "id3v22-tda.mp3", "itunes10.mp3", "gnre.m4a"}) {
      if (fs::exists(shared / name)) {
        fs::copy_file(shared / name, music / "Loose" / name);
        ++realSongs_;
      }
    }
    if (fs::exists(shared / "blank_video.m4v")) {
      fs::copy_file(shared / "blank_video.m4v", videos / "blank_video.m4v");
      ++realVideos_;
    }

    // A null date leaves the picture without a DateTimeOriginal tag. The date of b.jpg lies half
    // an hour before the end of May, so shifting it one hour forward would put it in June.
    const struct {
      fs::path file;
      const char* taken;
    } pictures[] = {{photos / "2014" / "05" / "a.jpg", "2014:05:01 12:00:00"},
                    {photos / "2014" / "05" / "b.jpg", "2014:05:31 23:30:00"},
                    {photos / "2015" / "12" / "c.jpg", "2015:12:24 18:00:00"},
                    {photos / "loose.jpg", nullptr}};
    for (const auto& picture : pictures) {
      if (!Shell(ffmpeg + "-f lavfi -i color=red:s=16x16 -frames:v 1 " + Quoted(picture.file))) return false;
      // Runs after ffmpeg because it edits the finished file. Without -overwrite_original exiftool
      // would leave a backup copy beside the picture, an extra file in the scanned folder.
      if (picture.taken && !Shell("exiftool -q -overwrite_original -DateTimeOriginal='" + std::string(picture.taken) +
                                  "' " + Quoted(picture.file)))
        return false;
    }
    for (const fs::path& clip :
         {videos / "Trips" / "Alps" / "peak.mp4", videos / "Trips" / "road.mp4", videos / "home.mp4"}) {
      if (!Shell(ffmpeg + "-f lavfi -i color=blue:s=32x32:d=0.2 -pix_fmt yuv420p -metadata title=" +
                 clip.stem().string() + " " + Quoted(clip)))
        return false;
    }
    std::ofstream(saves / "ACCOUNT1" / "PLAIN" / "slot.bin") << "save one";
    std::ofstream(saves / "ACCOUNT2" / "OTHER" / "slot.bin") << "save two";
    return true;
  }

  // Blocks until the body has run and returns its result, so a body can fill the caller's
  // variables by reference, as Walk does with its count and its page.
  static XpResult OnCommandThread(std::function<XpResult()> body) {
    return ZovGetCoreApplication()->GetCommandExecutor().ExecuteAndWait(
        nullptr, ZovCommandPtr(new BodyCommand(std::move(body))));
  }
  // The result of GetTitle is not checked. The title serves for messages and for comparing a child
  // with the same child opened by its handle.
  static std::string Title(const XpSharedPtr<IZofDBElement>& element) {
    XpString title;
    element->GetTitle(title);
    return title.ToUtf8();
  }
  // Keeps the order of the listing, so comparing two results checks the sorting as well as the
  // members.
  static std::vector<std::uint32_t> Handles(const ZofDBElementList& list) {
    std::vector<std::uint32_t> handles;
    for (const auto& element : list) handles.push_back(element->GetHandle());
    return handles;
  }
  // The top four bits of the type decide: 0x10000100 gives 1 and counts as a leaf, while a type
  // beginning with 0x2 or 0x4 is descended into.
  static bool IsContainer(std::uint32_t type) { return (type >> 28) == 0x2 || (type >> 28) == 0x4; }
  // The mask drops the highest and the lowest byte, so 0x20040001 is judged by 0x40000 and
  // matches. Walk uses the answer to leave such containers out of the page checks.
  static bool IsAccountContent(std::uint32_t type) {
    const std::uint32_t kind = type & 0xFFFF00;
    return kind == 0x400 || kind == 0x10000 || kind == 0x20000 || kind == 0x40000 || kind == 0x100000 ||
           kind == 0x200000;
  }

  // Walks one container and everything below it; counts the leaves reached per root.
  void Walk(std::uint32_t handle, const std::string& where, int depth, int* leaves) {
    // Bounds the recursion in case containers keep nesting. A fatal assertion leaves just this
    // call of Walk; the callers above carry on with their remaining children.
    ASSERT_LT(depth, 16) << where;
    ZovBrowserCore& core = ZovGetCoreApplication()->GetBrowser();
    XpSharedPtr<IZofDBElement> element;
    ASSERT_EQ(XP_S_OK, ZovCommandGetElement::RunByHandle(handle, true, nullptr, element)) << where;
    ASSERT_FALSE(element.IsNull()) << where;
    const bool account = IsAccountContent(element->GetObjectType());

    ZofDBElementList children;
    // For each sort order the count command, two listings, the element's own count and, where
    // checked, its pages must all agree.
    for (const auto& codes : kSortCodes) {
      const std::string here = where + " codes " + (codes.empty() ? "none" : std::to_string(codes[0]));
      // Another parent in between, so that nothing comes from the last listing kept.
      ZofDBElementList other;
      ASSERT_EQ(XP_S_OK, ZovCommandEnumElement::Run(handle == 1 ? 2 : 1, {}, nullptr, other)) << here;
      // Starts at -1, which no list size can equal, so a command that succeeds without writing the
      // count is noticed.
      std::int32_t count = -1;
      ASSERT_EQ(XP_S_OK, ZovCommandGetNumOfElement::Run(handle, codes, nullptr, &count)) << here;
      ASSERT_EQ(XP_S_OK, ZovCommandEnumElement::Run(1, {}, nullptr, other)) << here;
      ZofDBElementList first;
      ASSERT_EQ(XP_S_OK, ZovCommandEnumElement::Run(handle, codes, nullptr, first)) << here;
      // The container in between must differ from the one tested, so root 2 is displaced by
      // listing root 3 and all others by listing root 2.
      ASSERT_EQ(XP_S_OK, ZovCommandEnumElement::Run(handle == 2 ? 3 : 2, {}, nullptr, other)) << here;
      ZofDBElementList second;
      ASSERT_EQ(XP_S_OK, ZovCommandEnumElement::Run(handle, codes, nullptr, second)) << here;
      EXPECT_EQ(static_cast<std::int32_t>(first.size()), count) << here;
      EXPECT_EQ(Handles(first), Handles(second)) << here;
      // The element's own count, and its listing in pages.
      std::int32_t own = -1;
      // Calls the browser core directly instead of through a command's Run, so it has to be moved
      // to the command thread here.
      ASSERT_EQ(XP_S_OK, OnCommandThread([&] { return core.CountChildrenOf(handle, true, &own, nullptr); })) << here;
      EXPECT_EQ(static_cast<std::int32_t>(first.size()), own) << here;
      if (!account) {
        const std::int32_t n = static_cast<std::int32_t>(first.size());
        // With three children the ranges ask for elements 0 and 1, then 1 and 2, then the last one
        // alone. The last two reach past the end, and the expected slice is cut there: 2 + 5
        // becomes 3.
        for (const auto& [start, size] : {std::pair{0, 2}, std::pair{1, 3}, std::pair{n - 1, 5}}) {
          if (start < 0) continue;
          ZofDBElementList page;
          ASSERT_EQ(XP_S_OK, OnCommandThread([&] {
                      return ZovDBEnumerateChildrenRange(*element, ZovGetCoreApplication()->GetCapabilityInformation(),
                                                         start, size, page, nullptr, codes);
                    }))
              << here;
          const auto end = first.begin() + std::min(n, start + size);
          EXPECT_EQ(Handles(ZofDBElementList(first.begin() + start, end)), Handles(page))
              << here << " page " << start << "+" << size;
        }
      }
      // The descent follows the listing without sort codes, so each child is visited once and not
      // once per sort order.
      if (codes.empty()) children = first;
    }

    for (const auto& child : children) {
      const std::uint32_t type = child->GetObjectType();
      const std::string here = where + "/" + Title(child);
      XpSharedPtr<IZofDBElement> opened;
      // A child must be the same object when opened by its handle as it was in the listing, judged
      // by type and title.
      ASSERT_EQ(XP_S_OK, ZovCommandGetElement::RunByHandle(child->GetHandle(), true, nullptr, opened)) << here;
      ASSERT_FALSE(opened.IsNull()) << here;
      EXPECT_EQ(type, opened->GetObjectType()) << here;
      EXPECT_EQ(Title(child), Title(opened)) << here;
      // A child can turn up again under another parent. It is still opened and compared above, but
      // not counted or descended into twice, so the result counts distinct handles and a cycle
      // ends here.
      if (!visited_.insert(child->GetHandle()).second) continue;
      if (IsContainer(type)) {
        Walk(child->GetHandle(), here, depth + 1, leaves);
      } else {
        ++*leaves;
      }
    }
  }

  // The minimums come from BuildTree: six made songs, four pictures and three made clips, plus the
  // shared files that were found.
  void WalkEverything(const char* console) {
    const int songs = 6 + realSongs_;
    const int videos = 3 + realVideos_;
    for (const auto& [root, least] : {std::pair{1u, songs}, std::pair{2u, 4}, std::pair{3u, videos}}) {
      // Cleared per root, because a handle left over from an earlier walk would be skipped and
      // missing from this root's count.
      visited_.clear();
      int leaves = 0;
      Walk(root, std::string(console) + " " + std::to_string(root), 0, &leaves);
      EXPECT_GE(leaves, least) << console << " root " << root;
    }
    // The save data of the console's account only.
    visited_.clear();
    int saves = 0;
    Walk(14, std::string(console) + " 14", 0, &saves);
    // An exact count, unlike the minimums above: a leaf from ACCOUNT2 would make it two.
    EXPECT_EQ(1, saves) << console;
  }

  static inline CoreTestEnv* env_ = nullptr;
  static inline bool ready_ = false;
  static inline int realSongs_ = 0;
  static inline int realVideos_ = 0;
  static inline XpSharedPtr<ZovDBConnectionKeeper> keeper_;
  std::set<std::uint32_t> visited_;
};

// The capabilities live in the shared application. Both walk tests set them first, so neither
// depends on which one ran before.
TEST_F(ConsoleWalkTest, AConsoleOfEveryCapabilityReachesEveryLeafAndEachAnswerAgrees) {
  ZovGetCoreApplication()->GetCapabilities().SetFromCapabilityDocument();
  WalkEverything("every capability");
}

TEST_F(ConsoleWalkTest, AConsoleOfNoCapabilityReachesEveryLeafAndEachAnswerAgrees) {
  ZovGetCoreApplication()->GetCapabilities().Clear();
  WalkEverything("no capability");
}

// A refused search must still name its result view and leave the earlier hits in it.
TEST_F(ConsoleWalkTest, ASearchWithoutWordsKeepsThePreviousSearchOfItsView) {
  ZovBrowserCore& core = ZovGetCoreApplication()->GetBrowser();
  std::uint32_t view = 0;
  ASSERT_EQ(XP_S_OK, core.StartSearch(&view, 1, u"o", 1));
  ASSERT_EQ(256u, view);
  ZofDBElementList found;
  ASSERT_EQ(XP_S_OK, ZovCommandEnumElement::Run(256, {}, nullptr, found));
  // With no hits the final comparison would hold for two empty lists and prove nothing.
  ASSERT_FALSE(found.empty());
  // Reset so that the 256 expected below can only have been written by the refused call.
  view = 0;
  EXPECT_EQ(0xE408, core.StartSearch(&view, 1, u"   ", 1));
  EXPECT_EQ(256u, view);
  ZofDBElementList again;
  // Lists another container in between, so the second look at view 256 is not a repeat of the last
  // listing.
  ASSERT_EQ(XP_S_OK, ZovCommandEnumElement::Run(2, {}, nullptr, again));
  ASSERT_EQ(XP_S_OK, ZovCommandEnumElement::Run(256, {}, nullptr, again));
  EXPECT_EQ(Handles(found), Handles(again));
}

}  // namespace
