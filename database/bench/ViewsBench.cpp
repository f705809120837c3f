// ViewsBench [items] [--keep]: writes a library of that many items (default 100000: 60% songs by artists of
// 30 songs on albums of 7.5 songs in 100 genres, 30% photos over ten years, 10% videos in folder
// trees) through the accessor, then times opening each top-level view (element, count, first 50
// children) and a three-letter title search from the music root, beside the goals (5 ms per view,
// 20 ms for the search).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "MetadataAnalyzer.h"
#include "XpTextConv.h"
#include "ZofObjectHandleStocker.h"
#include "ZovDBAbstractElement.h"
#include "ZovDBAccessorImpl.h"
#include "ZovDBElementFactory.h"
#include "ZovDBElementRegistration.h"
#include "ZovDBSearchInformation.h"
#include "ZovDBThumbnailInfo.h"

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

// Keys of the metadata library: option 1 for sort keys, 0 for search keys.
XpMemoryFile MakeKey(const XpString& text, bool sort) {
  const std::string utf8 = text.ToUtf8();
  std::uint8_t* bytes = nullptr;
  int length = 0;
  XpMemoryFile key;
  if (MetaGenExportGetSortKey(utf8.data(), static_cast<int>(utf8.size()), &bytes, &length, sort ? 1 : 0) == 0) {
    std::uint64_t written = 0;
    key.Write(bytes, static_cast<std::uint64_t>(length), &written);
    MetaGenExportReleaseSortKey(bytes);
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

void Write(Library& l, int items) {
  const int songs = items * 6 / 10, photos = items * 3 / 10, videos = items - songs - photos;
  const int artists = std::max(1, songs / 30), albums = std::max(1, songs * 2 / 15);
  l.accessor->ExecuteSql("BEGIN");
  const std::uint32_t music = AddFolder(l, 0, "/bench/Music");
  for (int i = 0; i < songs; ++i) {
    auto song = std::make_shared<ZofMetadataInfoMusic>();
    Title(*song, "Song " + std::to_string(i * 7919 % songs));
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
    if (i % 1000 == 999) {
      l.accessor->ExecuteSql("COMMIT");
      l.accessor->ExecuteSql("BEGIN");
    }
  }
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

void OpenView(benchmark::State& state, std::uint32_t root, int index) {
  Library& l = *g_library;
  for (auto _ : state) {
    XpSharedPtr<IZofDBElement> element;
    l.accessor->GetElement(root, element);
    ZofDBElementList views;
    element->EnumerateChildren(l.caps, views, nullptr, {});
    std::int32_t count = 0;
    views.at(static_cast<size_t>(index))->CountChildren(l.caps, &count, nullptr);
    ZofDBElementList children;
    ZovDBEnumerateChildrenRange(*views.at(static_cast<size_t>(index)), l.caps, 0, 50, children, nullptr, {});
    benchmark::DoNotOptimize(children);
    ZovDBClearVirtualObjects();
  }
  state.SetLabel("goal 5 ms");
}

void SearchRoot(benchmark::State& state) {
  Library& l = *g_library;
  KeyMaker maker;
  for (auto _ : state) {
    XpSharedPtr<IZofDBElement> root;
    l.accessor->GetElement(1, root);
    auto* search = new ZovDBSearchInformation(l.caps);
    XpSharedPtr<IZofDBSearchInformation> shared(search);
    search->Prepare(maker, l.caps, root, u"Son", 1, 1);
    ZofDBElementList found;
    root->Search(shared, found, nullptr, 0);
    benchmark::DoNotOptimize(found);
    ZovDBClearVirtualObjects();
  }
  state.SetLabel("goal 20 ms");
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 && argv[1][0] != '-' ? std::atoi(argv[1]) : 100000;
  bool keep = false;  // --keep leaves the written library for a look with sqlite3
  for (int i = 1; i < argc; ++i) keep = keep || std::string(argv[i]) == "--keep";
  MetaGenExportInitialize(1033);
  ZovDBRegisterElements();
  Library library;
  library.folder = std::filesystem::temp_directory_path() / ("qln-views-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(library.folder);
  library.accessor = std::make_unique<ZovDBAccessorImpl>(library.handles, library.configuration);
  bool created = false;
  const std::string file = (library.folder / "QLN.db").string();
  if (library.accessor->Open(XpPath(XpStringFromUtf8StdString(file), 0), 1033, &created) != XP_S_OK) return 1;
  std::printf("writing %d items...\n", items);
  Write(library, items);
  g_library = &library;

  const char* names[] = {"Artists", "Albums", "Songs", "Genres", "Playlists"};
  const char* photoNames[] = {"All", "ByMonth", "ByFolder"};
  const char* videoNames[] = {"All", "ByFolder"};

  benchmark::Initialize(&argc, argv);
  // The median of 11 runs after the warm-up, with their minimum and maximum.
  for (int i = 0; i < 5; ++i) {
    benchmark::RegisterBenchmark((std::string("Music/") + names[i]).c_str(), OpenView, 1u, i)
        ->MinWarmUpTime(0.2)->Repetitions(11)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
  }
  for (int i = 0; i < 3; ++i) {
    benchmark::RegisterBenchmark((std::string("Photo/") + photoNames[i]).c_str(), OpenView, 2u, i)
        ->MinWarmUpTime(0.2)->Repetitions(11)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
  }
  for (int i = 0; i < 2; ++i) {
    benchmark::RegisterBenchmark((std::string("Video/") + videoNames[i]).c_str(), OpenView, 3u, i)
        ->MinWarmUpTime(0.2)->Repetitions(11)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
  }
  benchmark::RegisterBenchmark("Search/MusicRootThreeLetters", SearchRoot)
      ->MinWarmUpTime(0.2)->Repetitions(11)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  library.accessor.reset();
  if (keep) {
    std::printf("library kept in %s\n", file.c_str());
  } else {
    std::filesystem::remove_all(library.folder);
  }
  MetaGenExportUninitialize();
  return 0;
}
