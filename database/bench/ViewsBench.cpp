// ViewsBench [items] [--keep] [--library=FILE] [--metagen=PATH] [--first-runs=N]: writes a library of
// that many items (default 100000: 60% songs by artists of 30 songs on albums of 7.5 songs in 100
// genres, 200 playlists of 50 songs, 30% photos over ten years, 10% videos in folder trees)
// through the accessor, with keys from libQLNMetaGen.so's GetSortKey (or opens one kept before),
// then times opening each top-level view (element, count, first 50 children), warm and right after
// a write (goal 20 ms), the console's pages of 50 of each view (count and window: the first right
// after a write, goal 20 ms; later ones, goal 5 ms; the middle and the last right after a write of
// one row of an item, goal 20 ms), and a three-letter title search from the music root beside the
// same search made by the whole statements alone: warm, right after writes of 1 to 20,000 songs
// (their files' sizes, or their title keys too) and after the idle time that follows them (the time the program's
// command executor reads or mends what the database keeps). Searches keep no answers: each runs its statements; what
// they keep while the database changes are the search keys, which "InTurn" searches with eight
// prefixes. Last, each in processes of its own (N, default 11, of each, in turn): the first search
// of a process (ours, by the whole statements, and ours after the idle time that follows the
// opening) and the first middle page of the songs, the albums and all photos; and the size of the
// search keys and listings kept. The page cache serves the console's requests and the work between
// them (the writes, the idle time) as the program's command executor tells it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "QLNMetaGen.h"
#include "XpTextConv.h"
#include "XpThread.h"
#include "ZofObjectHandleStocker.h"
#include "ZovDBAbstractElement.h"
#include "ZovDBAccessorImpl.h"
#include "ZovDBElementFactory.h"
#include "ZovDBElementRegistration.h"
#include "ZovDBKeptListing.h"
#include "ZovDBKeptSearchKeys.h"
#include "ZovDBSearchInformation.h"
#include "ZovDBSearchStatements.h"
#include "ZovDBStatementRoutines.h"
#include "ZovDBThumbnailInfo.h"
#include "ZovDBViewFactories.h"

namespace {

class Configuration : public IZofConfiguration {
 public:
  XpPath GetPhotoHomePath() override { return XpPath(u"/bench/Pictures", XP_PATH_KIND_DIRECTORY); }
  XpPath GetMusicHomePath() override { return XpPath(u"/bench/Music", XP_PATH_KIND_DIRECTORY); }
  XpPath GetVideoHomePath() override { return XpPath(u"/bench/Videos", XP_PATH_KIND_DIRECTORY); }
  void SetPhotoHomePath(const XpPath&) override {}
  void SetMusicHomePath(const XpPath&) override {}
  void SetVideoHomePath(const XpPath&) override {}
};

class Caps : public IZofCapabilityInformation, public IZovDBCapabilitySource {
 public:
  bool HasFeature(std::uint32_t) const override { return true; }
  bool HasTripleWithFirst(std::uint32_t) const override { return false; }
  bool HasPairWithFirst(std::uint32_t) const override { return false; }
  bool HasExtendedFeature(std::uint32_t) const override { return false; }
  const IZofCapabilityInformation& GetCapabilityInformation() override { return *this; }
};

// The metadata library's key exports, bound as the program binds them.
struct MetaGen {
  void* module = nullptr;
  QlnMetaGenInitialize initialize = nullptr;
  QlnMetaGenUninitialize uninitialize = nullptr;
  QlnMetaGenGetSortKey getSortKey = nullptr;
  QlnMetaGenReleaseSortKey releaseSortKey = nullptr;
};
MetaGen g_metaGen;

bool LoadMetaGen(const std::string& path) {
  g_metaGen.module = XpLoadLibraryBesideModule(XpStringFromUtf8StdString(path));
  if (!g_metaGen.module) return false;
  g_metaGen.initialize = reinterpret_cast<QlnMetaGenInitialize>(XpGetProcAddress(g_metaGen.module, "Initialize"));
  g_metaGen.uninitialize = reinterpret_cast<QlnMetaGenUninitialize>(XpGetProcAddress(g_metaGen.module, "Uninitialize"));
  g_metaGen.getSortKey = reinterpret_cast<QlnMetaGenGetSortKey>(XpGetProcAddress(g_metaGen.module, "GetSortKey"));
  g_metaGen.releaseSortKey =
      reinterpret_cast<QlnMetaGenReleaseSortKey>(XpGetProcAddress(g_metaGen.module, "ReleaseSortKey"));
  return g_metaGen.initialize && g_metaGen.uninitialize && g_metaGen.getSortKey && g_metaGen.releaseSortKey;
}

// Keys of the metadata library: option 1 for sort keys, 0 for search keys.
XpMemoryFile MakeKey(const XpString& text, bool sort) {
  const std::string utf8 = text.ToUtf8();
  std::uint8_t* bytes = nullptr;
  int length = 0;
  XpMemoryFile key;
  if (g_metaGen.getSortKey(utf8.data(), static_cast<int>(utf8.size()), &bytes, &length, sort ? 1 : 0) == 0) {
    std::uint64_t written = 0;
    key.Write(bytes, static_cast<std::uint64_t>(length), &written);
    g_metaGen.releaseSortKey(bytes);
  }
  return key;
}

class KeyMaker : public IZovDBSearchKeyMaker {
 public:
  XpResult MakeSearchKey(const XpString& word, XpMemoryFile& key) override {
    key = MakeKey(word, false);
    return key.GetSize() > 0 ? XP_S_OK : XP_E_FAIL;
  }
};

class Context : public IZofDBRegistrationContext, public IZofDBFileSystemInfo {
 public:
  Context(const XpString& path, std::shared_ptr<ZofMetadataInfo> record, const XpDateTime& created)
      : path_(path, XP_PATH_KIND_FILE), record_(std::move(record)), created_(created) {}
  const IZofDBFileSystemInfo& GetFileSystemInfo() override { return *this; }
  bool HasMetadataInfo() override { return true; }
  ZofMetadataInfo& GetMetadataInfo() override { return *record_; }
  bool HasThumbnailInfo() override { return false; }
  const IZofDBThumbnailInfo& GetThumbnailInfo() override { std::abort(); }
  void SetExtraValue(std::int64_t) override {}
  XpPath GetPath() const override { return path_; }
  std::int64_t GetSize() const override { return 1000; }
  XpDateTime GetDateCreated() const override { return created_; }
  XpDateTime GetDateLastModified() const override { return created_; }

 private:
  XpPath path_;
  std::shared_ptr<ZofMetadataInfo> record_;
  XpDateTime created_;
};

struct Library {
  std::filesystem::path folder;
  Configuration configuration;
  ZofObjectHandleStocker handles;
  std::unique_ptr<ZovDBAccessorImpl> accessor;
  Caps caps;
};
Library* g_library = nullptr;

XpString Text(const std::string& text) { return XpStringFromUtf8StdString(text); }

void Title(ZofMetadataInfo& record, const std::string& title) {
  record.title = Text(title);
  record.titleForSort = MakeKey(record.title.Value(), true);
  record.titleForSearch = MakeKey(record.title.Value(), false);
}

std::uint32_t AddFolder(Library& l, std::uint32_t parent, const std::string& path) {
  std::uint32_t handle = 0;
  const XpPath folder(Text(path), XP_PATH_KIND_DIRECTORY);
  const XpMemoryFile key = MakeKey(folder.GetFileName(), true);
  if (parent == 0) {
    l.accessor->AddFolder(folder.GetFileName(), key, key, folder, XpDateTime(2020, 1, 1, 0, 0, 0), &handle);
  } else {
    l.accessor->AddObjectUnderParent(parent, folder.GetFileName(), key, key, folder, XpDateTime(2020, 1, 1, 0, 0, 0),
                                     &handle);
  }
  return handle;
}

// Song titles are two made-up words of three syllables, so a three-letter prefix finds a few
// percent of the songs, as a word of a real collection does.
std::string Word(int n) {
  static const char* const syllables[] = {"ka", "lo", "mi", "ra", "tu", "ne", "so", "vi",
                                          "de", "pa", "li", "go", "ba", "re", "fo", "zu"};
  std::string word = std::string(syllables[n % 16]) + syllables[n / 16 % 16] + syllables[n / 256 % 16];
  word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

void AddPlaylists(Library& l, std::uint32_t folder, const std::vector<std::uint32_t>& songs, int playlists) {
  for (int i = 0; i < playlists && !songs.empty(); ++i) {
    auto playlist = std::make_shared<ZofMetadataInfoPlaylist>();
    Title(*playlist, "Playlist " + Word(i * 37));
    Context context(Text("/bench/Music/list" + std::to_string(i) + ".m3u"), playlist, XpDateTime(2020, 1, 1, 0, 0, 0));
    std::uint32_t handle = 0;
    l.accessor->RegisterFileContent(folder, context, &handle);
    std::vector<std::uint32_t> entries;
    for (int k = 0; k < 50; ++k) entries.push_back(songs[static_cast<size_t>(i * 293 + k * 31) % songs.size()]);
    l.accessor->SetPlaylistEntries(handle, entries);
  }
}

void Write(Library& l, int items) {
  const int songs = items * 6 / 10, photos = items * 3 / 10, videos = items - songs - photos;
  const int artists = std::max(1, songs / 30), albums = std::max(1, songs * 2 / 15);
  l.accessor->ExecuteSql("BEGIN");
  const std::uint32_t music = AddFolder(l, 0, "/bench/Music");
  std::vector<std::uint32_t> written;
  for (int i = 0; i < songs; ++i) {
    auto song = std::make_shared<ZofMetadataInfoMusic>();
    Title(*song, Word(i * 7919 % 4096) + " " + Word(i * 104729 % 4093));
    const std::string artist = "Artist " + std::to_string(i % artists);
    const std::string album = "Album " + std::to_string(i % albums);
    const std::string genre = "Genre " + std::to_string(i % 100);
    song->artist = Text(artist);
    song->artistForSort = MakeKey(song->artist.Value(), true);
    song->artistForSearch = MakeKey(song->artist.Value(), false);
    song->album = Text(album);
    song->albumForSort = MakeKey(song->album.Value(), true);
    song->albumForSearch = MakeKey(song->album.Value(), false);
    song->genre = Text(genre);
    song->genreForSort = MakeKey(song->genre.Value(), true);
    song->trackNumber = i % 12 + 1;
    Context context(Text("/bench/Music/" + std::to_string(i) + ".mp3"), song, XpDateTime(2020, 1, 1, 0, 0, 0));
    std::uint32_t handle = 0;
    l.accessor->RegisterContent(music, context, &handle);
    written.push_back(handle);
    if (i % 1000 == 999) {
      l.accessor->ExecuteSql("COMMIT");
      l.accessor->ExecuteSql("BEGIN");
    }
  }
  AddPlaylists(l, music, written, 200);
  const std::uint32_t pictures = AddFolder(l, 0, "/bench/Pictures");
  std::uint32_t year = 0;
  for (int i = 0; i < photos; ++i) {
    if (i % (std::max(1, photos / 10)) == 0) year = AddFolder(l, pictures, "/bench/Pictures/" + std::to_string(i));
    auto photo = std::make_shared<ZofMetadataInfoPhoto>();
    Title(*photo, "Photo " + std::to_string(i));
    photo->photoCodec = 1;
    photo->dateTimeOriginal = XpDateTime(2010 + i * 10 / std::max(1, photos), i % 12 + 1, i % 28 + 1, 12, 0, 0);
    Context context(Text("/bench/Pictures/p" + std::to_string(i) + ".jpg"), photo, XpDateTime(2020, 1, 1, 0, 0, 0));
    std::uint32_t handle = 0;
    l.accessor->RegisterContent(year, context, &handle);
    if (i % 1000 == 999) {
      l.accessor->ExecuteSql("COMMIT");
      l.accessor->ExecuteSql("BEGIN");
    }
  }
  const std::uint32_t movies = AddFolder(l, 0, "/bench/Videos");
  std::uint32_t folder = movies;
  std::string path = "/bench/Videos";
  for (int i = 0; i < videos; ++i) {
    if (i % 100 == 0) {
      path = "/bench/Videos/t" + std::to_string(i / 500) + (i % 500 ? "/s" + std::to_string(i) : "");
      folder = AddFolder(l, i % 500 ? folder : movies, path);
    }
    auto video = std::make_shared<ZofMetadataInfoVideo>();
    Title(*video, "Video " + std::to_string(i));
    Context context(Text(path + "/v" + std::to_string(i) + ".mp4"), video, XpDateTime(2020, 1, 1, 0, 0, 0));
    std::uint32_t handle = 0;
    l.accessor->RegisterContent(folder, context, &handle);
  }
  l.accessor->ExecuteSql("COMMIT");
}

// Whom the page cache serves, as the program's command executor tells it: the console's requests,
// or the work between them (the writes of an update, the idle time).
void ServeConsole(Library& l) { l.accessor->SetCacheUse(ZovDBCacheUse::Views); }
void ServeWork(Library& l) { l.accessor->SetCacheUse(ZovDBCacheUse::Work); }

// "+ 1" and "- 1" in turn: a value written forth and back leaves the library as it was.
const char* NextStep() {
  static bool forth = false;
  forth = !forth;
  return forth ? " + 1" : " - 1";
}

// A write the views' kept answers must not outlive: every kept count and listing is read again.
void Change(Library& l) {
  ServeWork(l);
  l.accessor->ExecuteSql((std::string("UPDATE objects SET referenceCount = referenceCount") + NextStep() +
                          " WHERE objectID = (SELECT min(objectID) FROM objects)")
                             .c_str());
  ServeConsole(l);
}

// A write of one row of an item of the root's views: a song's music row, a photo's or a video's
// row, the one in the middle of their ids.
void ChangeItem(Library& l, std::uint32_t root) {
  const char* table = root == 1 ? "music" : root == 2 ? "photos" : "videos";
  const char* column = root == 1 ? "trackNumber" : root == 2 ? "dateTimeOriginal" : "duration";
  const std::string middle = std::string("(SELECT objectID FROM ") + table +
                             " ORDER BY objectID LIMIT 1 OFFSET (SELECT count(*) / 2 FROM " + table + "))";
  ServeWork(l);
  l.accessor->ExecuteSql(
      (std::string("UPDATE ") + table + " SET " + column + " = " + column + NextStep() + " WHERE objectID = " + middle)
          .c_str());
  ServeConsole(l);
}

XpSharedPtr<IZofDBElement> View(Library& l, std::uint32_t root, int index) {
  XpSharedPtr<IZofDBElement> element;
  l.accessor->GetElement(root, element);
  ZofDBElementList views;
  element->EnumerateChildren(l.caps, views, nullptr, {});
  return views.at(static_cast<size_t>(index));
}

// With afterAChange, every open follows a write, so nothing kept serves it.
void OpenView(benchmark::State& state, std::uint32_t root, int index, bool afterAChange) {
  Library& l = *g_library;
  for (auto _ : state) {
    if (afterAChange) {
      state.PauseTiming();
      Change(l);
      state.ResumeTiming();
    }
    const XpSharedPtr<IZofDBElement> view = View(l, root, index);
    std::int32_t count = 0;
    view->CountChildren(l.caps, &count, nullptr);
    ZofDBElementList children;
    ZovDBEnumerateChildrenRange(*view, l.caps, 0, 50, children, nullptr, {});
    benchmark::DoNotOptimize(children);
    ZovDBClearVirtualObjects();
  }
  state.SetLabel(afterAChange ? "goal 20 ms" : "goal 5 ms");
}

// Which of the console's pages of a view: the first right after a write; the later ones (the 2nd,
// the middle and the last in turn) with no write before them; the middle or the last one right
// after a write of one row of an item (ChangeItem).
enum class Page { First, Later, MiddleAfterAChange, LastAfterAChange };

// The console's pages of 50, as the browser core reads them: the count, then the window.
void ConsolePages(benchmark::State& state, std::uint32_t root, int index, Page which) {
  Library& l = *g_library;
  std::int32_t count = 0;
  std::size_t next = 0;
  const bool afterAChange = which != Page::Later;
  for (auto _ : state) {
    state.PauseTiming();
    if (which == Page::First) Change(l);
    if (which == Page::MiddleAfterAChange || which == Page::LastAfterAChange) ChangeItem(l, root);
    const XpSharedPtr<IZofDBElement> view = View(l, root, index);
    state.ResumeTiming();
    view->CountChildren(l.caps, &count, nullptr);
    const std::int32_t pages = std::max(1, (count + 49) / 50);
    const std::int32_t at[] = {1, pages / 2, pages - 1};
    std::int32_t page = 0;
    if (which == Page::Later) page = std::min(at[next++ % 3], pages - 1);
    if (which == Page::MiddleAfterAChange) page = pages / 2;
    if (which == Page::LastAfterAChange) page = pages - 1;
    ZofDBElementList children;
    ZovDBEnumerateChildrenRange(*view, l.caps, page * 50, 50, children, nullptr, {});
    benchmark::DoNotOptimize(children);
    state.PauseTiming();
    ZovDBClearVirtualObjects();
    state.ResumeTiming();
  }
  state.SetLabel(std::string(afterAChange ? "goal 20 ms, " : "goal 5 ms, ") + std::to_string(count) + " children");
}

// The music root and a search for the text from it, prepared as the console asks for it.
struct RootSearch {
  XpSharedPtr<IZofDBElement> root;
  XpSharedPtr<IZofDBSearchInformation> search;
};
RootSearch PrepareRootSearch(Library& l, const char16_t* text) {
  KeyMaker maker;
  RootSearch prepared;
  l.accessor->GetElement(1, prepared.root);
  auto* search = new ZovDBSearchInformation(l.caps);
  prepared.search = XpSharedPtr<IZofDBSearchInformation>(search);
  search->Prepare(maker, l.caps, prepared.root, text, 1, 1);
  return prepared;
}

// One search for the text from the music root; the number of hits.
std::size_t SearchOnce(Library& l, const char16_t* text) {
  const RootSearch prepared = PrepareRootSearch(l, text);
  ZofDBElementList found;
  prepared.root->Search(prepared.search, found, nullptr, 0);
  benchmark::DoNotOptimize(found);
  ZovDBClearVirtualObjects();
  return found.size();
}

// The anchor: the root's five statements whole, each testing every row's key, with the same
// elements built from their rows.
std::size_t SearchWholeOnce(Library& l, const char16_t* text) {
  const RootSearch prepared = PrepareRootSearch(l, text);
  const IZofDBSearchInformation* search = prepared.search.Get();
  ZofDBElementList found;
  const auto withType = [](std::int32_t type) {
    return [type](sqlite3_stmt* s, std::int32_t first) { SQLiteDB::BindInt(s, first, type); };
  };
  const auto objects = [&](ZovDBRowCursor rows) {
    for (; !rows.IsEnd(); rows.Step()) {
      found.push_back(ZovDBAsElement(ZovDBCreateElementFromRowWithParent(l.handles, rows, *l.accessor, 1)));
    }
  };
  objects(ZovDBRunSearch(*l.accessor, ZovDBBuildArtistSearchSql(*search), *search, withType(0x40000105)));
  for (ZovDBRowCursor rows = ZovDBRunSearch(*l.accessor, ZovDBBuildAlbumSearchSql(*search, ""), *search); !rows.IsEnd();
       rows.Step()) {
    found.push_back(ZovDBCreateAlbumInAlbumView(ZovDBReadTextColumn(rows, 0), ZovDBReadKeyColumn(rows, 1), 1,
                                                *l.accessor, l.handles));
  }
  objects(ZovDBRunSearch(
      *l.accessor,
      ZovDBBuildMusicSearchSql(*search, ZovDBSearchArtist | ZovDBSearchAlbum, ZovDBOrderByAlbum, "", "v_music"),
      *search));
  objects(ZovDBRunSearch(*l.accessor, ZovDBBuildGenreSearchSql(*search), *search, withType(0x4000010B)));
  objects(ZovDBRunSearch(*l.accessor, ZovDBBuildPlaylistSearchSql(*search), *search));
  benchmark::DoNotOptimize(found);
  ZovDBClearVirtualObjects();
  return found.size();
}

// With afterAChange, every search follows a write. Each search takes the next of the texts.
void SearchRoot(benchmark::State& state, std::vector<const char16_t*> texts, bool afterAChange) {
  Library& l = *g_library;
  size_t hits = 0, next = 0;
  for (auto _ : state) {
    const char16_t* text = texts[next++ % texts.size()];
    if (afterAChange) {
      state.PauseTiming();
      Change(l);
      state.ResumeTiming();
    }
    hits = SearchOnce(l, text);
  }
  state.SetLabel("goal 20 ms, " + std::string(texts.size() > 1 ? "last " : "") + std::to_string(hits) + " hits");
}

void SearchRootWithWholeStatements(benchmark::State& state, const char16_t* text) {
  Library& l = *g_library;
  size_t hits = 0;
  for (auto _ : state) hits = SearchWholeOnce(l, text);
  state.SetLabel("anchor, " + std::to_string(hits) + " hits");
}

// What a write of songs' rows changes: their files' sizes (as a scan writes the songs whose files
// changed), or their title keys as well (as when their tags changed: each gets a unit more, or
// loses the one it got, so the hits stay the same).
enum class SongWrite { Files, Titles };

// Writes the rows of that many songs, the next ones each time.
void WriteSongRows(Library& l, int rows, SongWrite write) {
  static int next = 0;
  const int songs = static_cast<int>(l.accessor->ExecuteSql("SELECT count(*) FROM music").ColumnInt64(0));
  const int offset = songs > rows ? (next++ * rows) % (songs - rows) : 0;
  const std::string which = " WHERE objectID IN (SELECT objectID FROM music ORDER BY objectID LIMIT " +
                            std::to_string(rows) + " OFFSET " + std::to_string(offset) + ")";
  ServeWork(l);
  l.accessor->ExecuteSql("BEGIN");
  l.accessor->ExecuteSql(("UPDATE sources SET size = size + 1 - 2 * (size & 1)" + which).c_str());
  if (write == SongWrite::Titles) {
    l.accessor->ExecuteSql(("UPDATE objects SET titleForSearch = CASE WHEN substr(titleForSearch, -5) = "
                            "zeroblob(5) THEN substr(titleForSearch, 1, length(titleForSearch) - 5) ELSE "
                            "CAST(titleForSearch || zeroblob(5) AS BLOB) END" +
                            which)
                               .c_str());
  }
  l.accessor->ExecuteSql("COMMIT");
  ServeConsole(l);
}

// The idle time between two requests, in which the program's command executor reads or mends
// what the views and searches keep.
void Idle(Library& l) {
  ServeWork(l);
  l.accessor->WarmKeptAnswers([] { return false; });
  ServeConsole(l);
}

// The search after a write of that many rows (with the search keys kept before it): right after
// it, by the whole statements right after it, or after the idle time that follows it.
enum class AfterWriting { Search, WholeStatements, IdleThenSearch };

void SearchAfterWriting(benchmark::State& state, int rows, SongWrite write, AfterWriting which) {
  Library& l = *g_library;
  size_t hits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Idle(l);
    WriteSongRows(l, rows, write);
    if (which == AfterWriting::IdleThenSearch) Idle(l);
    state.ResumeTiming();
    hits = which == AfterWriting::WholeStatements ? SearchWholeOnce(l, u"Kal") : SearchOnce(l, u"Kal");
  }
  state.SetLabel(std::string(which == AfterWriting::WholeStatements ? "anchor, " : "goal: below the anchor, ") +
                 std::to_string(hits) + " hits");
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// What a process started with --first=KIND times as the first thing it asks of the library after
// opening it: the three-letter search (ours or by the whole statements), or the console's middle
// page (count and window) of the songs, the albums or all photos; "idle-" first lets the idle time
// that follows the opening pass.
struct FirstKind {
  const char* kind;
  const char* name;
};
constexpr FirstKind kFirstKinds[] = {{"search", "FirstOfAProcess/Search"},
                                     {"whole", "FirstOfAProcess/SearchWholeStatements"},
                                     {"idle-search", "FirstOfAProcess/IdleThenSearch"},
                                     {"songs", "FirstOfAProcess/Music/Songs/MiddlePage"},
                                     {"idle-songs", "FirstOfAProcess/IdleThenMusic/Songs/MiddlePage"},
                                     {"albums", "FirstOfAProcess/Music/Albums/MiddlePage"},
                                     {"idle-albums", "FirstOfAProcess/IdleThenMusic/Albums/MiddlePage"},
                                     {"photos", "FirstOfAProcess/Photo/All/MiddlePage"}};

// The time of the first thing asked, and of the idle time before it (0 when none).
struct FirstTimes {
  double idle = 0;
  double first = 0;
};

FirstTimes TimeFirst(Library& l, std::string kind) {
  FirstTimes times;
  if (kind.rfind("idle-", 0) == 0) {
    const auto idling = std::chrono::steady_clock::now();
    Idle(l);
    times.idle = MillisecondsSince(idling);
    kind = kind.substr(5);
  }
  ServeConsole(l);
  const auto start = std::chrono::steady_clock::now();
  if (kind == "search") {
    SearchOnce(l, u"Kal");
  } else if (kind == "whole") {
    SearchWholeOnce(l, u"Kal");
  } else {
    const XpSharedPtr<IZofDBElement> view = kind == "songs"    ? View(l, 1, 2)
                                            : kind == "albums" ? View(l, 1, 1)
                                                               : View(l, 2, 0);
    std::int32_t count = 0;
    view->CountChildren(l.caps, &count, nullptr);
    ZofDBElementList children;
    ZovDBEnumerateChildrenRange(*view, l.caps, std::max(1, (count + 49) / 50) / 2 * 50, 50, children, nullptr, {});
  }
  times.first = MillisecondsSince(start);
  return times;
}

// Runs each kind the filter names in processes of its own, runs times in turn; prints the median
// with the lowest and highest, and the median time of the open (and of the idle time) before it.
void RunFirsts(const std::string& self, const std::string& file, const std::string& metaGen, const std::string& filter,
               int runs) {
  std::vector<FirstKind> kinds;
  for (const FirstKind& kind : kFirstKinds) {
    if (filter.empty() || std::regex_search(kind.name, std::regex(filter))) kinds.push_back(kind);
  }
  std::map<std::string, std::vector<double>> opens, idles, firsts;
  for (int run = 0; run < runs && !kinds.empty(); ++run) {
    for (const FirstKind& kind : kinds) {
      const std::string command =
          "'" + self + "' --library='" + file + "' --metagen='" + metaGen + "' --first=" + kind.kind;
      FILE* child = popen(command.c_str(), "r");
      double open = 0, idle = 0, first = 0;
      if (!child || std::fscanf(child, "open %lf idle %lf first %lf", &open, &idle, &first) != 3) {
        std::fprintf(stderr, "%s: no figure from %s\n", kind.name, command.c_str());
        if (child) pclose(child);
        return;
      }
      pclose(child);
      opens[kind.name].push_back(open);
      idles[kind.name].push_back(idle);
      firsts[kind.name].push_back(first);
    }
  }
  for (const FirstKind& kind : kinds) {
    const std::vector<double>& v = firsts[kind.name];
    std::printf("%-48s %8.2f ms [%.2f, %.2f] in %zu processes, after an open of %.2f ms", kind.name, Median(v), Min(v),
                Max(v), v.size(), Median(opens[kind.name]));
    if (Max(idles[kind.name]) > 0) std::printf(" and an idle time of %.2f ms", Median(idles[kind.name]));
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 && argv[1][0] != '-' ? std::atoi(argv[1]) : 100000;
  bool keep = false;  // --keep leaves the written library for a look with sqlite3
  std::string metaGen = QLN_METAGEN_LIBRARY;
  std::string existing;  // --library=FILE times a library written before (and kept) instead of writing one
  std::string first;     // --first=KIND: what a process of RunFirsts times
  std::string filter;    // --benchmark_filter, which also picks the first-of-a-process figures
  int firstRuns = 11;    // --first-runs=N: processes for each first-of-a-process figure (0: none)
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    keep = keep || argument == "--keep";
    if (argument.rfind("--metagen=", 0) == 0) metaGen = argument.substr(10);
    if (argument.rfind("--library=", 0) == 0) existing = argument.substr(10);
    if (argument.rfind("--first=", 0) == 0) first = argument.substr(8);
    if (argument.rfind("--first-runs=", 0) == 0) firstRuns = std::atoi(argument.c_str() + 13);
    if (argument.rfind("--benchmark_filter=", 0) == 0) filter = argument.substr(19);
  }
  if (!LoadMetaGen(metaGen)) {
    std::fprintf(stderr, "cannot load the metadata library %s\n", metaGen.c_str());
    return 1;
  }
  g_metaGen.initialize(1033);
  ZovDBRegisterElements();
  Library library;
  library.folder = std::filesystem::temp_directory_path() / ("qln-views-bench-" + std::to_string(getpid()));
  if (existing.empty()) std::filesystem::create_directories(library.folder);
  library.accessor = std::make_unique<ZovDBAccessorImpl>(library.handles, library.configuration);
  bool created = false;
  const std::string file = existing.empty() ? (library.folder / "QLN.db").string() : existing;
  const auto opening = std::chrono::steady_clock::now();
  if (library.accessor->Open(XpPath(XpStringFromUtf8StdString(file), 0), 1033, &created) != XP_S_OK) return 1;
  if (!first.empty()) {
    const double open = MillisecondsSince(opening);
    g_library = &library;
    const FirstTimes times = TimeFirst(library, first);
    std::printf("open %.3f idle %.3f first %.3f\n", open, times.idle, times.first);
    library.accessor.reset();
    return 0;
  }
  if (existing.empty()) {
    std::printf("writing %d items...\n", items);
    Write(library, items);
  } else {
    std::printf("timing %s\n", file.c_str());
  }
  g_library = &library;
  ServeConsole(library);

  const char* names[] = {"Artists", "Albums", "Songs", "Genres", "Playlists"};
  const char* photoNames[] = {"All", "ByMonth", "ByFolder"};
  const char* videoNames[] = {"All", "ByFolder"};

  benchmark::Initialize(&argc, argv);
  // The median of 11 runs after the warm-up, with their minimum and maximum.
  struct Named {
    std::string name;
    std::uint32_t root;
    int index;
  };
  std::vector<Named> views;
  for (int i = 0; i < 5; ++i) views.push_back({std::string("Music/") + names[i], 1u, i});
  for (int i = 0; i < 3; ++i) views.push_back({std::string("Photo/") + photoNames[i], 2u, i});
  for (int i = 0; i < 2; ++i) views.push_back({std::string("Video/") + videoNames[i], 3u, i});
  // With iterations, each repetition runs that many and no warm-up (a write precedes each).
  const auto timed = [](benchmark::internal::Benchmark* b, int iterations = 0) {
    (iterations ? b->Iterations(iterations) : b->MinWarmUpTime(0.2))
        ->Repetitions(11)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Min)
        ->ComputeStatistics("max", Max);
  };
  for (const Named& v : views) timed(benchmark::RegisterBenchmark(v.name.c_str(), OpenView, v.root, v.index, false));
  for (const Named& v : views) {
    timed(benchmark::RegisterBenchmark((v.name + "/AfterAChange").c_str(), OpenView, v.root, v.index, true));
  }
  for (const Named& v : views) {
    timed(benchmark::RegisterBenchmark((v.name + "/ConsoleFirstPage").c_str(), ConsolePages, v.root, v.index,
                                       Page::First));
    timed(benchmark::RegisterBenchmark((v.name + "/ConsoleLaterPage").c_str(), ConsolePages, v.root, v.index,
                                       Page::Later));
    timed(benchmark::RegisterBenchmark((v.name + "/ConsoleMiddlePageAfterAChange").c_str(), ConsolePages, v.root,
                                       v.index, Page::MiddleAfterAChange));
    timed(benchmark::RegisterBenchmark((v.name + "/ConsoleLastPageAfterAChange").c_str(), ConsolePages, v.root, v.index,
                                       Page::LastAfterAChange));
  }
  // The first three letters of a word, as a user types them.
  const std::vector<const char16_t*> kal{u"Kal"};
  timed(benchmark::RegisterBenchmark("Search/MusicRootThreeLetters", SearchRoot, kal, false));
  // Nothing of one search's answer serves the next: eight prefixes in turn.
  const std::vector<const char16_t*> prefixes{u"Kal", u"Mir", u"Tun", u"Sov", u"Deb", u"Gom", u"Fok", u"Zur"};
  timed(benchmark::RegisterBenchmark("Search/MusicRootThreeLettersInTurn", SearchRoot, prefixes, false));
  timed(benchmark::RegisterBenchmark("Search/MusicRootThreeLettersWholeStatements", SearchRootWithWholeStatements,
                                     u"Kal"));
  // Right after a write of one row, which the kept search keys are mended from.
  timed(benchmark::RegisterBenchmark("Search/MusicRootThreeLettersAfterAChange", SearchRoot, kal, true));
  // The first search after writes of rows of songs, beside the whole statements after the same
  // writes, and the search after the idle time that follows the writes.
  for (const auto& [kind, write] : {std::pair{"Files", SongWrite::Files}, std::pair{"Titles", SongWrite::Titles}}) {
    for (int rows : {1, 1000, 5000, 20000}) {
      const std::string name = std::string("Search/AfterWriting") + kind + "/" + std::to_string(rows);
      for (const auto& [suffix, which] :
           {std::pair{"", AfterWriting::Search}, std::pair{"/WholeStatements", AfterWriting::WholeStatements},
            std::pair{"/IdleThenSearch", AfterWriting::IdleThenSearch}}) {
        timed(benchmark::RegisterBenchmark((name + suffix).c_str(), SearchAfterWriting, rows, write, which), 3);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("search keys kept: %.2f MB, listings kept: %.2f MB\n",
              static_cast<double>(ZovDBKeptSearchKeys::KeptBytesOfAllFamilies()) / 1e6,
              static_cast<double>(ZovDBKeptListing::KeptBytes()) / 1e6);
  RunFirsts(std::filesystem::read_symlink("/proc/self/exe").string(), file, metaGen, filter, firstRuns);
  benchmark::Shutdown();
  library.accessor.reset();
  if (keep && existing.empty()) {
    std::printf("library kept in %s\n", file.c_str());
  } else if (existing.empty()) {
    std::filesystem::remove_all(library.folder);
  }
  g_metaGen.uninitialize();
  XpFreeLibrary(g_metaGen.module);
  return 0;
}
