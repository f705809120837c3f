/*
 * Checks how the retriever turns the records of a metadata library into registration contexts,
 * sort keys and result codes. Most tests run against a fake library: a test builds a record,
 * stores it in the global script under the kind it answers for, and the responder returns it when
 * the retriever asks. The test then looks at the context made, the kinds asked and the fake's call
 * counters. Script and counters are shared by the whole process, so the fixture resets both for
 * each test. One test compares keys with those of the real library instead.
 */
#include "ZovMetadataRetriever.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "DatabaseTestUtil.h"
#include "XpTextConv.h"
#include "ZofFileClassification.h"
#include "fake/FakeMetaGen.h"

namespace {

// The fake's own controls, reached through a second dlopen of the same file.
class FakeLibrary {
 public:
  explicit FakeLibrary(const char* path) : module_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    setResponder_ = reinterpret_cast<FakeMetaGenSetResponderFn>(dlsym(module_, "FakeMetaGenSetResponder"));
    getCounters_ = reinterpret_cast<FakeMetaGenGetCountersFn>(dlsym(module_, "FakeMetaGenGetCounters"));
    reset_ = reinterpret_cast<FakeMetaGenResetFn>(dlsym(module_, "FakeMetaGenReset"));
    // In the fixture this runs before the retriever is constructed, so the retriever's own
    // initialise call is part of the counts a test reads.
    reset_();
  }
  ~FakeLibrary() {
    // Has to come before dlclose, as the pointer leads into the module being closed.
    setResponder_(nullptr);
    dlclose(module_);
  }
  void SetResponder(FakeMetaGenResponder responder) { setResponder_(responder); }
  FakeMetaGenCounters Counters() {
    FakeMetaGenCounters counters{};
    getCounters_(&counters);
    return counters;
  }

 private:
  void* module_;
  FakeMetaGenSetResponderFn setResponder_;
  FakeMetaGenGetCountersFn getCounters_;
  FakeMetaGenResetFn reset_;
};

// One hand-made record of the library's layout; texts live as long as the builder.
struct Record {
  MetadataText Text(const std::string& text) {
    // A deque does not move its elements on push_back, so pointers given out earlier stay valid.
    // In a vector, growth would move short strings together with their characters.
    texts.push_back(text);
    // The length includes the closing zero: "AKEY" is handed over as 5 bytes.
    return MetadataText{reinterpret_cast<uint8_t*>(texts.back().data()), static_cast<int32_t>(text.size() + 1), 1};
  }
  static MetadataInt32 Int(int32_t value) { return MetadataInt32{value, 1}; }
  static MetadataInt64 Int64(int64_t value) { return MetadataInt64{value, 1}; }
  Record() {
    root.date_format = Text("%04d-%02d-%02dT%02d:%02d:%02d");
    // The format text is filled in but marked as not present.
    root.date_format.present = 0;
  }

  std::deque<std::string> texts;
  // Tests point root at the sibling records below and store its address in the script, so a Record
  // must stay in place, uncopied, while the script can still answer with it.
  MetadataResult root{};
  MetadataMusicRecord music{};
  MetadataPhotoRecord photo{};
  MetadataVideoRecord video{};
  MetadataIconRecord icon{};
};

// The script the responder answers from: per kind, a return value and a record.
struct Answer {
  // By default a kind fails with code 2 and no record, so a test only scripts the kinds that
  // should be readable.
  int code = 2;
  MetadataResult* record = nullptr;
};
// Indexed by the kind the library is asked for, 0 to 4.
Answer answers[5];
// Has no lock of its own: with several threads it relies on the retriever letting one call at a
// time into the library.
std::vector<int> kindsAsked;

int Respond(const char*, int kind, MetadataResult** result) {
  // Noted before the range check, so a kind outside the script shows up in the list too.
  kindsAsked.push_back(kind);
  if (kind < 0 || kind > 4) return 2;
  *result = answers[kind].record;
  return answers[kind].code;
}

void ClearScript() {
  for (Answer& answer : answers) answer = Answer();
  kindsAsked.clear();
}

XpString Text(const std::string& utf8) { return XpStringFromUtf8StdString(utf8); }
// Built from pointer and size because keys may hold zero bytes, even as their first byte.
std::string Bytes(XpMemoryFile& key) {
  return std::string(reinterpret_cast<const char*>(key.GetBuffer()), static_cast<size_t>(key.GetSize()));
}

class RetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearScript();
    fake_.SetResponder(&Respond);
    // Each file holds the 7 bytes of "content", which is the size on disk that later checks
    // compare with.
    for (const char* name : {"song.mp3", "clip.mp4", "movie.m4v", "shot.jpg", "take.mnv"}) {
      std::ofstream(folder_.File(name)) << "content";
    }
  }
  XpPath File(const char* name) { return XpPath(Text(folder_.File(name).string()), XP_PATH_KIND_FILE); }

  // The order of these three matters: the fake is opened and reset before the retriever starts to
  // use it, and on the way out the retriever goes first, while the fake is still loaded.
  TempFolder folder_;
  FakeLibrary fake_{QLN_METAGEN_FAKE};
  ZovMetadataRetriever retriever_{25, XpString(Text(QLN_METAGEN_FAKE))};
};

TEST(ZovMetadataRetrieverRealLibraryTest, KeysEqualThoseOfTheLibrarysOwnExport) {
  ZovMetadataRetriever retriever(1, Text(QLN_METAGEN_LIBRARY));
  // Opening the same path again gives the module already loaded, so the exports called below run
  // in the library the retriever has set up; the test does not initialise it itself.
  void* module = dlopen(QLN_METAGEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module);
  auto getSortKey = reinterpret_cast<int (*)(const char*, int, uint8_t**, int*, uint8_t)>(dlsym(module, "GetSortKey"));
  auto releaseSortKey = reinterpret_cast<void (*)(uint8_t*)>(dlsym(module, "ReleaseSortKey"));
  for (const std::string text : {"Hello World", "Ærø 東京 The Beatles", "a"}) {
    // Option 0 must match GetSortKey and option 1 GetSortKeyFlagged.
    for (uint8_t option : {0, 1}) {
      uint8_t* key = nullptr;
      int length = 0;
      getSortKey(text.data(), static_cast<int>(text.size()), &key, &length, option);
      ASSERT_NE(nullptr, key);
      // Copied out first, because the next line gives the key back to the library.
      const std::string expected(reinterpret_cast<const char*>(key), static_cast<size_t>(length));
      releaseSortKey(key);
      XpMemoryFile made;
      EXPECT_EQ(XP_S_OK,
                option ? retriever.GetSortKeyFlagged(Text(text), made) : retriever.GetSortKey(Text(text), made));
      EXPECT_EQ(expected, Bytes(made)) << text << " option " << int(option);
    }
  }
  XpMemoryFile empty;
  // An empty text is refused with a result of its own rather than given an empty key.
  EXPECT_EQ(0x8004u, retriever.GetSortKey(XpString(), empty));
  dlclose(module);
}

TEST(ZovMetadataRetrieverUnusableLibraryTest, ALibraryMissingAnExportOrMissingAltogetherIsNotUsed) {
  // One library lacks a single export, the other does not exist; both must leave the retriever
  // answering in the same way.
  for (const char* path : {QLN_METAGEN_FAKE_NO_CANCEL, "/nonexistent/libQLNMetaGen.so"}) {
    ZovMetadataRetriever retriever(1, Text(path));
    XpMemoryFile key;
    EXPECT_EQ(0x8000u, retriever.GetSortKeyFlagged(u"title", key)) << path;
    ZofRegistrationContextPtr context;
    EXPECT_EQ(0x8000u, retriever.CreateRegistrationContext(XpPath(u"/m/a.mp3", XP_PATH_KIND_FILE), 0x100, context));
    EXPECT_EQ(0u, retriever.DetectMp4Kind(XpPath(u"/m/a.mp4", XP_PATH_KIND_FILE)));
    // The name alone decides this: a path that is not an .mp4 gives 1 even without a library,
    // while an .mp4 that cannot be read gives 0.
    EXPECT_EQ(1u, retriever.DetectMp4Kind(XpPath(u"/m/a.mp3", XP_PATH_KIND_FILE)));
    EXPECT_TRUE(context.IsNull());
  }
  FakeLibrary noCancel(QLN_METAGEN_FAKE_NO_CANCEL);
  ZovMetadataRetriever retriever(1, Text(QLN_METAGEN_FAKE_NO_CANCEL));
  XpMemoryFile key;
  retriever.GetSortKey(u"title", key);
  // Zero calls show that the missing export is noticed before anything in the library is called,
  // not at the first use of that export.
  EXPECT_EQ(0, noCancel.Counters().initializeCalls);
  EXPECT_EQ(0, noCancel.Counters().sortKeyCalls);
}

// Keys 0 to 18 are kept, both ends included; anything outside, such as -1 or 25, becomes 1.
TEST_F(RetrieverTest, TheLanguageKeyFallsBackToOneOutsideTheTable) {
  EXPECT_EQ(1, fake_.Counters().lastLanguageKey);  // 25 is outside 0 to 18
  EXPECT_EQ(1, ZovMetadataRetriever::GetLanguageKey(-1));
  EXPECT_EQ(18, ZovMetadataRetriever::GetLanguageKey(18));
  EXPECT_EQ(0, ZovMetadataRetriever::GetLanguageKey(0));
}

TEST_F(RetrieverTest, AMusicRecordWithoutTitleOrSizeTakesTheFileNameAndKeepsSizeZero) {
  Record record;
  record.root.music = &record.music;
  record.music.artist = record.Text("Artist");
  record.music.artist_key1 = record.Text("AKEY");
  record.music.bitrate = Record::Int(320);
  record.music.codec_type = Record::Int(12);
  record.music.duration = Record::Int64(180000);
  record.root.created_time = record.Text("2014-09-10T12:34:56");
  // Code 0 with a record is a successful read; kind 1 is the one asked for with an .mp3.
  answers[1] = {0, &record.root};
  ZofRegistrationContextPtr context;
  ASSERT_EQ(XP_S_OK, retriever_.CreateRegistrationContext(File("song.mp3"), 0x100, context));
  auto& music = dynamic_cast<ZofMusicRegistrationContext&>(*context);
  // The record has no title, so the file name without its extension is used, for the keys as well.
  EXPECT_EQ(Text("song"), music.record.title.Value());
  EXPECT_EQ(std::string("\x01") + "song", Bytes(music.record.titleForSort));
  // The explicit length is needed: without it the string would end at its zero byte and be empty.
  // The leading byte tells the two keys apart, 1 for sorting and 0 for searching.
  EXPECT_EQ(std::string("\x00", 1) + "song", Bytes(music.record.titleForSearch));
  // The file has 7 bytes on disk, but a size absent from the record stays 0 and is not looked up.
  EXPECT_EQ(0, context->GetFileSystemInfo().GetSize());
  EXPECT_EQ(1, music.record.statusType.Value());
  EXPECT_EQ(3, music.record.fileFormat.Value());
  EXPECT_EQ(320, music.record.audioBitrate.Value());  // unchanged, unlike a video's
  EXPECT_EQ(12, music.record.audioCodec.Value());
  // The record brought its own sort key, which is taken byte for byte with its closing zero; the
  // search key on the next line is made from the artist's text.
  EXPECT_EQ(std::string("AKEY\0", 5), Bytes(music.record.artistForSort));
  EXPECT_EQ(std::string("\x00", 1) + "Artist", Bytes(music.record.artistForSearch));
  EXPECT_FALSE(music.record.album.HasValue());
  EXPECT_EQ(XpDateTime(2014, 9, 10, 12, 34, 56).GetDayNumber(), music.GetDateCreated().GetDayNumber());
  EXPECT_FALSE(context->HasThumbnailInfo());
}

TEST_F(RetrieverTest, AVideoWithAMovieProfileIsAPhotoWithAPngThumbnail) {
  Record record;
  record.root.video = &record.video;
  record.root.icon = &record.icon;
  record.root.title = record.Text("Movie photo");
  record.root.size = Record::Int64(4096);
  // This text is what turns a video record into a photo context; there is no photo record here at
  // all.
  record.video.tarq_movie_profile = record.Text("1.0");
  record.video.video_codec_type = Record::Int(40);
  record.video.width = Record::Int(640);
  record.video.height = Record::Int(480);
  record.icon.offset = Record::Int64(100);
  record.icon.size = Record::Int64(2000);
  record.icon.codec_type = Record::Int(17);
  answers[2] = {0, &record.root};
  ZofRegistrationContextPtr context;
  ASSERT_EQ(XP_S_OK, retriever_.CreateRegistrationContext(File("shot.jpg"), 0x200, context));
  auto& photo = dynamic_cast<ZofPhotoRegistrationContext&>(*context);
  EXPECT_TRUE(photo.record.fromMovie);
  EXPECT_EQ(40, photo.record.photoCodec.Value());
  EXPECT_EQ(Text("1.0"), photo.record.movieProfileVersion.Value());
  // The record's size wins over the 7 bytes on disk.
  EXPECT_EQ(4096, context->GetFileSystemInfo().GetSize());
  ASSERT_TRUE(context->HasThumbnailInfo());
  // The icon's codec 17 comes out as 18 in the thumbnail.
  EXPECT_EQ(18, context->GetThumbnailInfo().GetCodecType());
  // The thumbnail lies inside the media file, at the icon's offset and size, so its path is the
  // file's own.
  EXPECT_EQ(File("shot.jpg").GetString(), context->GetThumbnailInfo().GetFilePath());
  // Without a creation text the original date stays invalid; the file's own date is still set.
  EXPECT_FALSE(photo.record.dateTimeOriginal.IsValid());
  EXPECT_TRUE(photo.GetDateCreated().IsValid());
}

TEST_F(RetrieverTest, VideoBitratesAreMultipliedBy1000AndSaturate) {
  Record record;
  record.root.video = &record.video;
  record.video.video_bitrate = Record::Int(3000000);  // crafted: 3e9 bits/s does not fit
  record.video.audio_bitrate = Record::Int(128);
  record.video.description = record.Text("About");
  record.root.released_date = record.Text("2001-02-03T04:05:06");
  answers[3] = {0, &record.root};
  ZofRegistrationContextPtr context;
  ASSERT_EQ(XP_S_OK, retriever_.CreateRegistrationContextWithFolderName(File("movie.m4v"), 0x400, context));
  auto& video = dynamic_cast<ZofVideoRegistrationContext&>(*context);
  EXPECT_EQ(std::numeric_limits<std::int32_t>::max(), video.record.videoBitrate.Value());
  // 128 times 1000 fits and is kept exactly, while the video bitrate above stops at the largest
  // 32-bit value, 2147483647.
  EXPECT_EQ(128000, video.record.audioBitrate.Value());
  EXPECT_EQ(Text("About"), video.record.explanation.Value());
  EXPECT_TRUE(video.record.dateReleased.IsValid());
  // Only the folder's last name is stored, not its full path.
  EXPECT_EQ(Text(folder_.Path().filename().string()), video.record.account.Value());
}

TEST_F(RetrieverTest, FailuresMapToTheirResultsAndEveryGetMetadataIsReleasedOnce) {
  Record dead;
  // A status that is present and 0 makes the read fail although a music record is attached.
  dead.root.status = Record::Int(0);
  dead.root.music = &dead.music;
  // Neither a music, a video nor a photo record is attached, which counts as a failure even with
  // code 0.
  Record empty;
  struct Case {
    Answer answer;
    XpResult expected;
  } cases[] = {
      {{2, nullptr}, 0xC105},    {{1, nullptr}, 0xC101},     {{0, nullptr}, 0xC101},
      {{0, &dead.root}, 0xC101}, {{0, &empty.root}, 0xC101},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    answers[1] = cases[i].answer;
    ZofRegistrationContextPtr context;
    EXPECT_EQ(cases[i].expected, retriever_.CreateRegistrationContext(File("song.mp3"), 0x100, context)) << i;
    EXPECT_TRUE(context.IsNull()) << i;
  }
  // A kind that is not asked for never reaches the library.
  ZofRegistrationContextPtr context;
  // An .mp3 is music (0x100), so asking for photos only (0x200) is turned down by the name.
  EXPECT_EQ(0xC104u, retriever_.CreateRegistrationContext(File("song.mp3"), 0x200, context));
  // Here all three kinds are allowed, but the extension belongs to none of them.
  EXPECT_EQ(0xC104u, retriever_.CreateRegistrationContext(XpPath(u"/m/notes.txt", XP_PATH_KIND_FILE), 0x700, context));
  EXPECT_EQ(0x8004u, retriever_.CreateRegistrationContext(XpPath(u"/m", XP_PATH_KIND_DIRECTORY), 0x700, context));
  const FakeMetaGenCounters counters = fake_.Counters();
  // Five calls are the five cases of the loop, so the three refusals above added none.
  EXPECT_EQ(5, counters.getMetadataCalls);
  // Every call is paired with a release, including those that failed or returned no record.
  EXPECT_EQ(counters.getMetadataCalls, counters.releaseMetadataCalls);
  EXPECT_EQ(0, counters.outstandingKeys);
}

TEST_F(RetrieverTest, AnMp4IsReadAsTheRequestedKindsAllow) {
  Record photoRecord;
  photoRecord.root.video = &photoRecord.video;
  photoRecord.video.tarq_movie_profile = photoRecord.Text("1.0");
  Record videoRecord;
  videoRecord.root.video = &videoRecord.video;
  Record musicRecord;
  musicRecord.root.music = &musicRecord.music;
  // Indexed by kind: 1 answers as music, 3 as video, and 4 as a video with a movie profile, which
  // becomes a photo.
  MetadataResult* records[5] = {nullptr, &musicRecord.root, nullptr, &videoRecord.root, &photoRecord.root};
  // kBare is a success whose context carries no metadata; kFail is an error result.
  enum Outcome { kPhoto, kVideo, kMusic, kBare, kFail };
  // For an .mp4 the name does not settle the kind, so the library is asked kind after kind. With
  // flags 0x500 and only kind 1 readable, 3 is tried first and fails, then 1 answers and a music
  // context results. With 0x400 the same file ends bare, since it is readable but music was not
  // requested. With flags 0 nothing is asked, however readable the file is.
  struct Case {
    std::uint32_t flags;
    std::vector<int> readable;
    Outcome outcome;
    std::vector<int> asked;
  } cases[] = {
      {0x200, {4}, kPhoto, {4}},    {0x200, {}, kBare, {4}},       {0x400, {3}, kVideo, {3}},
      {0x400, {1}, kBare, {3, 1}},  {0x400, {}, kFail, {3, 1}},    {0x100, {1}, kMusic, {1}},
      {0x100, {3}, kBare, {1, 3}},  {0x100, {}, kFail, {1, 3}},    {0x600, {3}, kVideo, {4, 3}},
      {0x500, {1}, kMusic, {3, 1}}, {0x500, {}, kFail, {3, 1, 3}}, {0, {1, 3, 4}, kFail, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Needed for each case, or the kinds readable in the previous one would still answer.
    ClearScript();
    for (int kind : cases[i].readable) answers[kind] = {0, records[kind]};
    ZofRegistrationContextPtr context;
    const XpResult result = retriever_.CreateRegistrationContext(File("clip.mp4"), cases[i].flags, context);
    EXPECT_EQ(cases[i].asked, kindsAsked) << "case " << i;
    if (cases[i].outcome == kFail) {
      EXPECT_EQ(0x8000u, result) << "case " << i;
      // A failed case has no context to look into.
      continue;
    }
    ASSERT_EQ(XP_S_OK, result) << "case " << i;
    IZofDBRegistrationContext* made = context.Get();
    switch (cases[i].outcome) {
      case kPhoto: EXPECT_NE(nullptr, dynamic_cast<ZofPhotoRegistrationContext*>(made)) << i; break;
      case kVideo: EXPECT_NE(nullptr, dynamic_cast<ZofVideoRegistrationContext*>(made)) << i; break;
      case kMusic: EXPECT_NE(nullptr, dynamic_cast<ZofMusicRegistrationContext*>(made)) << i; break;
      default: EXPECT_FALSE(made->HasMetadataInfo()) << i; break;
    }
  }
  ClearScript();
  answers[3] = {0, &videoRecord.root};
  // The kind's flag, 0x400 for video, comes back with the bit 0x10000000 added.
  EXPECT_EQ(0x10000400u, retriever_.DetectMp4Kind(File("clip.mp4")));
  ClearScript();
  answers[1] = {0, &musicRecord.root};
  EXPECT_EQ(0x10000100u, retriever_.DetectMp4Kind(File("clip.mp4")));
  // The list was cleared just before the second detection, so it shows one full search: 4, then 3,
  // then 1.
  EXPECT_EQ((std::vector<int>{4, 3, 1}), kindsAsked);
  ClearScript();
  EXPECT_EQ(0u, retriever_.DetectMp4Kind(File("clip.mp4")));
}

TEST_F(RetrieverTest, FileSystemContextsTakeTheirTitleFromTheNameAndABlankKeySortsLast) {
  ZofRegistrationContextPtr context;
  // The last argument asks for a blank key. The sort key is then the single byte 0xFF, which sorts
  // after keys that start with 1, and the search key stays empty.
  ASSERT_EQ(XP_S_OK, retriever_.CreateFileSystemContext(File("take.mnv"), 0x400, context, true));
  auto& video = dynamic_cast<ZofVideoRegistrationContext&>(*context);
  EXPECT_EQ(Text("take"), video.record.title.Value());
  EXPECT_EQ(std::string("\xFF"), Bytes(video.record.titleForSort));
  EXPECT_EQ(0, video.record.titleForSearch.GetSize());
  // 0 here, against 1 for a context filled from a record that was read.
  EXPECT_EQ(0, video.record.statusType.Value());
  EXPECT_EQ(7, video.record.videoCodec.Value());
  // Without a record the size comes from the disk: the 7 bytes written by SetUp.
  EXPECT_EQ(7, context->GetFileSystemInfo().GetSize());
  // A file whose times cannot be read still gets a context, with invalid dates and size 0.
  ASSERT_EQ(XP_S_OK,
            retriever_.CreateFileSystemContext(XpPath(u"/gone/x.jpg", XP_PATH_KIND_FILE), 0x200, context, false));
  auto& photo = dynamic_cast<ZofPhotoRegistrationContext&>(*context);
  EXPECT_FALSE(photo.GetDateCreated().IsValid());
  EXPECT_FALSE(photo.record.dateTimeOriginal.IsValid());
  EXPECT_EQ(0, photo.GetSize());
  // With the last argument false, the key is made from the name as usual.
  EXPECT_EQ(std::string("\x01") + "x", Bytes(photo.record.titleForSort));
  EXPECT_EQ(17, photo.record.photoCodec.Value());
  // The name is known but its kind is not among those requested; the .txt on the next line has no
  // kind at all and gets a different result.
  EXPECT_EQ(0xC101u, retriever_.CreateFileSystemContext(File("take.mnv"), 0x100, context, false));
  EXPECT_EQ(0xC103u, retriever_.CreateFileSystemContext(XpPath(u"/m/a.txt", XP_PATH_KIND_FILE), 0x700, context, false));
  ASSERT_EQ(XP_S_OK, retriever_.CreateFileSystemContext(File("clip.mp4"), 0x200, context, false));
  // An .mp4 asked for as a photo succeeds, but only as a context without metadata.
  EXPECT_FALSE(context->HasMetadataInfo());
}

TEST_F(RetrieverTest, NoTwoCallsEnterTheLibraryAtOnceFromSeveralThreads) {
  Record record;
  record.root.music = &record.music;
  answers[1] = {0, &record.root};
  answers[3] = {0, &record.root};
  // The holder gets its language from a function; the 3 it returns is checked below as the last
  // key to reach the library.
  ZovMetadataRetrieverHolder holder([] { return 3; }, Text(QLN_METAGEN_FAKE));
  std::vector<std::thread> threads;
  std::vector<ZovMetadataRetriever*> seen(6, nullptr);
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference.
    threads.emplace_back([&, t] {
      ZovMetadataRetriever& retriever = holder.Get();
      // Each thread writes its own slot of a vector already at full size, so no lock is needed.
      seen[t] = &retriever;
      for (int i = 0; i < 15; ++i) {
        XpMemoryFile key;
        retriever.GetSortKeyFlagged(u"text", key);
        ZofRegistrationContextPtr context;
        retriever.CreateRegistrationContext(File("song.mp3"), 0x100, context);
        retriever.DetectMp4Kind(File("clip.mp4"));
        auto informer = ZofMetaGenWrapper::GetLibrarySaveDataInformer(retriever.GetWrapper(), u"/save/folder");
        std::vector<char16_t> title;
        // The informer goes at the end of each round, and its release also enters the library, so
        // it has to keep to one call at a time too.
        if (informer && informer->IsSaveData()) informer->GetTitle(title);
      }
    });
  }
  // All threads must be done before the slots and counters are read.
  for (std::thread& thread : threads) thread.join();
  for (ZovMetadataRetriever* retriever : seen) EXPECT_EQ(seen[0], retriever);
  const FakeMetaGenCounters counters = fake_.Counters();
  // The fake counts calls that enter while another is still inside; this covers keys, metadata,
  // detection and informers mixed together.
  EXPECT_EQ(0, counters.overlaps);
  EXPECT_EQ(2, counters.initializeCalls);  // the fixture's retriever and the holder's one
  EXPECT_EQ(3, counters.lastLanguageKey);
  EXPECT_EQ(0, counters.informersAlive);
  EXPECT_EQ(counters.getMetadataCalls, counters.releaseMetadataCalls);
}

TEST_F(RetrieverTest, TheLibrarysInformerTextsComeBackWithoutTheirEnd) {
  auto informer = ZofMetaGenWrapper::GetLibrarySaveDataInformer(retriever_.GetWrapper(), u"/save/folder");
  ASSERT_FALSE(informer.IsNull());
  std::vector<char16_t> text;
  EXPECT_EQ(0, informer->GetSavedataDirectory(text));
  // Three characters exactly: the closing zero is cut off, or the two strings would differ in
  // length.
  EXPECT_EQ(std::u16string(u"DIR"), std::u16string(text.begin(), text.end()));
  std::uint32_t level = 0;
  EXPECT_EQ(0, informer->GetParentalLevel(&level));
  EXPECT_EQ(3u, level);
  // An empty folder path gives no informer, so callers have to check for null before using it.
  EXPECT_TRUE(ZofMetaGenWrapper::GetLibrarySaveDataInformer(retriever_.GetWrapper(), XpString()).IsNull());
}

}  // namespace
