/*
 * Runs the engine on small files in a temporary folder, with fake promoters in place of the real
 * parsers. A fake logs its init, run and term calls and returns the codes set through Behaviour,
 * so a test compares the call log with the outcome of the run. Rows that the engine emits go to
 * the result builder, or to Captured() when a test swaps the engine's emit function. The log, the
 * behaviours and the captured rows outlive a single run, which is why tests clear or set them
 * before the next one.
 */
#include "MetaGenEngine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "MetaGenTestSupport.h"
#include "MetadataResultBuilder.h"

using namespace metagen_test;

namespace {

// One emitted row. The bytes are copied into data because the columns' own data pointers are not
// relied on after the callback; the column names are read later through their pointers, so they
// have to outlive the run.
struct CapturedRow {
  std::string table;
  std::vector<MetaGenColumn> columns;
  std::vector<std::string> data;
};

// Shared storage, as CaptureRow is a plain function with no object to write to. SetUp empties it
// for each test.
std::vector<CapturedRow>& Captured() {
  static std::vector<CapturedRow> rows;
  return rows;
}

uint32_t CaptureRow(MetaGenContext*, const char* table, const MetaGenColumn* columns, uint32_t count, uint32_t*) {
  CapturedRow row;
  row.table = table;
  for (uint32_t i = 0; i < count; ++i) {
    row.columns.push_back(columns[i]);
    // Copied by size, not as text, so binary numbers and bytes after a NUL are kept.
    row.data.emplace_back(static_cast<const char*>(columns[i].data), columns[i].dataSize);
  }
  Captured().push_back(row);
  return 0;
}

class MetaGenEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so tests can use engine_ without
    // checking it.
    ASSERT_EQ(MetaGenCreateEngine(&list_, settings_, &flag_, &engine_), 0u);
    Captured().clear();
  }
  void TearDown() override {
    // Engines are destroyed while the promoters and settings they were created with still exist.
    // The result is freed as well because the builder keeps it between calls, and the next test
    // would find it.
    MetaGenDestroyAllEngines(&list_);
    MetadataFreeResult();
  }
  // A cleared request for the path and kinds.
  static MetaGenRequest Request(const std::string& path, uint32_t kindMask = METAGEN_KIND_ALL) {
    MetaGenRequest request;
    MetaGenInitRequest(&request);
    request.path = path;
    request.kindMask = kindMask;
    return request;
  }
  // promoterId 0 lets the extension and the kind mask choose; any other value asks for that one
  // promoter.
  uint32_t Run(const std::string& path, uint32_t kindMask, uint32_t promoterId = 0) {
    MetaGenRequest request = Request(path, kindMask);
    request.promoterId = promoterId;
    return MetaGenRunEngine(engine_, &request, &list_);
  }

  // Declared first and so destroyed last, after the folder and the engine list.
  FakePromoters promoters_;
  TempFolder folder_;
  MetaGenEngineList list_;
  // Written to as well as read: creating an engine turns the zero at index 1 into 100.
  uint32_t settings_[4] = {};
  uint8_t flag_ = 0;
  // Borrowed. The list owns the engine, so this dangles once the list's engines are destroyed.
  MetaGenEngine* engine_ = nullptr;
};

}  // namespace

TEST_F(MetaGenEngineTest, ExtensionAndKindChooseThePromoters) {
  struct Case {
    const char* name;
    // The extension is matched without regard to case, and only the last one counts:
    // picture.jpeg.png goes to 7, not 6. The mask then narrows the rows, so clip.mp4 runs 3 for
    // video, 10 for music, and both in that order for all kinds.
    uint32_t kindMask;
    std::vector<std::string> calls;
    uint32_t outcome;
  } cases[] = {
      {"song.MP3", METAGEN_KIND_MUSIC, {"init 9", "run 9", "term 9"}, 0},
      {"clip.mp4", METAGEN_KIND_VIDEO, {"init 3", "run 3", "term 3"}, 0},
      {"clip.mp4", METAGEN_KIND_MUSIC, {"init 10", "run 10", "term 10"}, 0},
      {"track.3gp2", METAGEN_KIND_MUSIC, {"init 10", "run 10", "term 10"}, 0},
      {"picture.jpeg.png", METAGEN_KIND_PHOTO, {"init 7", "run 7", "term 7"}, 0},
      {"Photo.JPEG", METAGEN_KIND_PHOTO, {"init 6", "run 6", "term 6"}, 0},
      {"song.mp3", METAGEN_KIND_PHOTO, {}, METAGEN_E_NOPROMOTER},
      {"song.ogg", METAGEN_KIND_MUSIC, {}, METAGEN_E_NOPROMOTER},
      {"clip.mp4", METAGEN_KIND_ALL, {"init 3", "run 3", "term 3", "init 10", "run 10", "term 10"}, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string path = folder_.Make(cases[i].name);
    // The log spans the whole test, so without this a case would also see the calls of the cases
    // before it.
    Log().calls.clear();
    EXPECT_EQ(Run(path, cases[i].kindMask), cases[i].outcome) << "case " << i;
    EXPECT_EQ(Log().calls, cases[i].calls) << "case " << i;
  }
  EXPECT_TRUE(Captured().empty());
}

TEST_F(MetaGenEngineTest, PathsWithoutAnExtensionAreRefusedBeforeOpening) {
  // Only the text of the path is examined; these files need not exist. A dot in a folder name does
  // not count, nor does one that starts the file name, so .mp3 has no extension. A trailing dot
  // passes, as in /music/x.
  struct Case {
    const char* path;
    uint32_t code;
  } cases[] = {
      {"/music/folder.d/readme", METAGEN_E_BADPATH},
      {"/music/.hidden", METAGEN_E_BADPATH},
      {"/music/noext", METAGEN_E_BADPATH},
      {".mp3", METAGEN_E_BADPATH},
      {"song.mp3", 0},
      {"/a/b.c", 0},
      {"/music/x.", 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(MetaGenCheckPath(cases[i].path), cases[i].code) << "case " << i;
  }
  Log().calls.clear();
  EXPECT_EQ(Run(folder_.path() + "/folder.d/readme", METAGEN_KIND_ALL), METAGEN_E_BADPATH);
  // These paths have an extension and get as far as opening. A missing file and a directory named
  // like a song give the same code, and in neither case is a promoter called.
  EXPECT_EQ(Run(folder_.path() + "/missing.mp3", METAGEN_KIND_MUSIC), METAGEN_E_OPEN);
  EXPECT_EQ(Run(folder_.path() + "/dir.mp3", METAGEN_KIND_MUSIC), METAGEN_E_OPEN);
  std::filesystem::create_directory(folder_.path() + "/dir.mp3");
  EXPECT_EQ(Run(folder_.path() + "/dir.mp3", METAGEN_KIND_MUSIC), METAGEN_E_OPEN);
  EXPECT_TRUE(Log().calls.empty());
}

TEST_F(MetaGenEngineTest, InitRunAndTermCodesDecideTheOutcome) {
  struct Case {
    // A failing init skips run but not term, and its code is the outcome. A failing run outranks a
    // failing term: the third case returns the run code, not 5. The term code shows only when init
    // and run both succeed, as in the last case.
    uint32_t init, run, term;
    std::vector<std::string> calls;
    uint32_t outcome;
  } cases[] = {
      {0, 0, 0, {"init 9", "run 9", "term 9"}, 0},
      {0x80103F02, 0, 0, {"init 9", "term 9"}, 0x80103F02},
      {0, METAGEN_E_UNSUPPORTED, 5, {"init 9", "run 9", "term 9"}, METAGEN_E_UNSUPPORTED},
      {0, 0, 5, {"init 9", "run 9", "term 9"}, 5},
  };
  std::string path = folder_.Make("song.mp3");
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The three codes are set anew for each case because behaviours persist between runs.
    Behaviour(9).initCode = cases[i].init;
    Behaviour(9).runCode = cases[i].run;
    Behaviour(9).termCode = cases[i].term;
    Log().calls.clear();
    EXPECT_EQ(Run(path, METAGEN_KIND_MUSIC), cases[i].outcome) << "case " << i;
    EXPECT_EQ(Log().calls, cases[i].calls) << "case " << i;
  }
}

TEST_F(MetaGenEngineTest, PromotersSeeTheOpenFileAndTheRequestOptions) {
  std::string path = folder_.Make("clip.mp4", "MAGIC");
  uint32_t value = 3, id = 3;
  // Holds pointers to the two locals, which therefore have to live until the run has ended.
  MetaGenOptions options{&value, 4, &id, 1};
  std::vector<std::string> seen;
  // Both promoters share this lambda and it captures by reference, so seen collects one entry per
  // promoter.
  auto onRun = [&](MetaGenContext*, MetaGenEmitRow, MetaGenFileRecord* file) -> uint32_t {
    char head[5] = {};
    // pread takes its own offset and leaves the file position alone, so the second promoter reads
    // the same first five bytes.
    EXPECT_EQ(::pread(file->descriptor, head, 5, 0), 5);
    seen.emplace_back(head, 5);
    uint32_t option = 0;
    EXPECT_TRUE(MetaGenFindOption(file->optionHolder->options, 3, &option));
    EXPECT_EQ(option, 3u);
    EXPECT_FALSE(MetaGenFindOption(file->optionHolder->options, 4, &option));
    EXPECT_STREQ(file->path, path.c_str());
    return 0;
  };
  Behaviour(3).onRun = onRun;
  Behaviour(10).onRun = onRun;
  // The default mask covers all kinds, which is what makes both 3 and 10 run for an mp4.
  MetaGenRequest request = Request(path);
  request.options = &options;
  EXPECT_EQ(MetaGenRunEngine(engine_, &request, &list_), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"MAGIC", "MAGIC"}));
}

TEST_F(MetaGenEngineTest, ACancelledRequestRunsNoPromoter) {
  std::string path = folder_.Make("song.mp3");
  MetaGenRequest request = Request(path, METAGEN_KIND_MUSIC);
  request.userData = 42;
  // Cancels only when it receives the request's own userData, so the test also proves that 42 is
  // handed through. The request is cancelled from the start, and not even init is called.
  request.cancelCallback = [](uint32_t userData) { return userData == 42; };
  Log().calls.clear();
  EXPECT_EQ(MetaGenRunEngine(engine_, &request, &list_), METAGEN_E_CANCELLED);
  EXPECT_TRUE(Log().calls.empty());
  EXPECT_FALSE(MetaGenIsCancelled(nullptr));
}

TEST_F(MetaGenEngineTest, PromoterIdRunsOnlyThatRowAndOnlyForItsFirstExtension) {
  std::string mp4 = folder_.Make("clip.mp4");
  std::string m4a = folder_.Make("song.m4a");
  Log().calls.clear();
  // By extension and kind this file would run 3 and then 10; naming 10 leaves 3 out.
  EXPECT_EQ(Run(mp4, METAGEN_KIND_ALL, 10), 0u);
  EXPECT_EQ(Log().calls, (std::vector<std::string>{"init 10", "run 10", "term 10"}));
  Log().calls.clear();
  // A file with another extension is passed over with outcome 0, so a success from a run by id
  // does not prove that the promoter ran.
  EXPECT_EQ(Run(m4a, METAGEN_KIND_ALL, 10), 0u);
  EXPECT_TRUE(Log().calls.empty());
  // The mask still applies to a run by id: 10 exists but is not a photo promoter, and the code is
  // the same as for an unknown id.
  EXPECT_EQ(Run(mp4, METAGEN_KIND_PHOTO, 10), METAGEN_E_NOPROMOTERID);
  EXPECT_EQ(Run(mp4, METAGEN_KIND_ALL, 99), METAGEN_E_NOPROMOTERID);
}

TEST_F(MetaGenEngineTest, AFailingInitEndsARunByIdWithoutTerm) {
  std::string path = folder_.Make("song.mp3");
  Behaviour(9).initCode = METAGEN_E_INVALIDDATA;
  Log().calls.clear();
  // A run by id stops right after the failed init. The same failure in a run by extension, below,
  // is still followed by term, so a promoter cannot count on term after its init has failed.
  EXPECT_EQ(Run(path, METAGEN_KIND_MUSIC, 9), METAGEN_E_INVALIDDATA);
  EXPECT_EQ(Log().calls, (std::vector<std::string>{"init 9"}));
  Log().calls.clear();
  EXPECT_EQ(Run(path, METAGEN_KIND_MUSIC), METAGEN_E_INVALIDDATA);
  EXPECT_EQ(Log().calls, (std::vector<std::string>{"init 9", "term 9"}));
}

TEST_F(MetaGenEngineTest, UnregisteredPromotersLeaveTheFileUnhandled) {
  // Registering null removes the entry and returns the one that was there. An id with no row, such
  // as 77, returns null.
  const MetaGenPromoterEntry* previous = MetaGenRegisterPromoter(9, nullptr);
  EXPECT_NE(previous, nullptr);
  EXPECT_EQ(MetaGenRegisterPromoter(77, nullptr), nullptr);
  std::string path = folder_.Make("song.mp3");
  // The two ways of choosing report the missing promoter with different codes.
  EXPECT_EQ(Run(path, METAGEN_KIND_MUSIC), METAGEN_E_NOPROMOTER);
  EXPECT_EQ(Run(path, METAGEN_KIND_MUSIC, 9), METAGEN_E_NOPROMOTERID);
}

TEST_F(MetaGenEngineTest, AnUnhandledFileGivesTheGenericRecord) {
  std::string path = folder_.Make("Some Song.ogg", "0123456789");
  // Replaces the function that feeds the result builder, so the raw columns can be examined. It
  // has to be set before the run.
  engine_->emit = CaptureRow;
  MetaGenRequest request = Request(path, METAGEN_KIND_MUSIC);
  // A table name turns an unhandled file into a success: the engine emits one row itself and
  // returns 0, where it would otherwise return METAGEN_E_NOPROMOTER.
  request.genericTableName = "tbl_Music";
  ASSERT_EQ(MetaGenRunEngine(engine_, &request, &list_), 0u);
  ASSERT_EQ(Captured().size(), 1u);
  const CapturedRow& row = Captured()[0];
  EXPECT_EQ(row.table, "tbl_Music");
  const char* names[] = {"content_path",      "title",         "size",           "created_time",
                         "last_updated_time", "imported_time", "container_type", "status"};
  const int32_t types[] = {2, 2, 1, 4, 4, 4, 1, 1};
  ASSERT_EQ(row.columns.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_STREQ(row.columns[i].name, names[i]) << "column " << i;
    EXPECT_EQ(row.columns[i].valueType, types[i]) << "column " << i;
    // Only content_path carries the flag.
    EXPECT_EQ(row.columns[i].flag, i == 0 ? 1 : 0) << "column " << i;
  }
  EXPECT_EQ(row.data[0], path);
  // The title is the file name without folder and extension; the space is kept.
  EXPECT_EQ(row.data[1], "Some Song");
  int64_t size = 0;
  // The size travels as the eight raw bytes of an int64_t, here 10 for the ten characters written.
  ASSERT_EQ(row.data[2].size(), 8u);
  std::memcpy(&size, row.data[2].data(), 8);
  EXPECT_EQ(size, 10);
  for (size_t i = 3; i < 6; ++i) {
    // The times have a fixed width of 25 bytes, but the text ends at a NUL after 19 characters,
    // with the T between date and time at index 10.
    ASSERT_EQ(row.data[i].size(), 25u) << "column " << i;
    EXPECT_EQ(std::strlen(row.data[i].c_str()), 19u) << "column " << i;
    EXPECT_EQ(row.data[i][10], 'T') << "column " << i;
  }
  int32_t status = 0;
  std::memcpy(&status, row.data[7].data(), 4);
  EXPECT_EQ(status, 7);

  // Without a generic table nothing is emitted.
  Captured().clear();
  // The same request is used again, so the missing table name is the only difference.
  request.genericTableName.clear();
  EXPECT_EQ(MetaGenRunEngine(engine_, &request, &list_), METAGEN_E_NOPROMOTER);
  EXPECT_TRUE(Captured().empty());
}

TEST_F(MetaGenEngineTest, GenericRecordReachesTheResultBuilder) {
  std::string path = folder_.Make("tune.ogg", "0123456789");
  MetaGenRequest request = Request(path, METAGEN_KIND_MUSIC);
  request.genericTableName = "tbl_Music";
  // The engine's own emit function is left in place here, so the row takes the normal path into
  // the builder.
  ASSERT_EQ(MetaGenRunEngine(engine_, &request, &list_), 0u);
  MetadataResult* result = MetadataGetResult();
  ASSERT_NE(result, nullptr);
  ASSERT_NE(result->music, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(result->title.data)), "tune");
  EXPECT_EQ(result->size.value, 10);
  // The row itself carries status 7, as the previous test shows, yet the result reads 0 while
  // marked present. The builder does not pass the number through unchanged.
  EXPECT_EQ(result->status.value, 0);
  EXPECT_EQ(result->status.present, 1);
  EXPECT_EQ(result->created_time.present, 1);
  EXPECT_EQ(result->music->container_type.present, 1);
}

TEST_F(MetaGenEngineTest, CallbacksHearTheOutcomeAndCountRuns) {
  struct Heard {
    std::vector<std::string> events;
  };
  // Static, because the callbacks are lambdas without captures and could not reach an ordinary
  // local. It would survive a repeated test in the same process, hence the clear.
  static Heard heard;
  heard.events.clear();
  std::string path = folder_.Make("song.mp3");
  MetaGenRequest request = Request(path, METAGEN_KIND_MUSIC);
  request.userData = 7;
  request.itemCallback = [](uint32_t user, uint32_t item, MetaGenItemList* items, uint32_t) {
    heard.events.push_back("item " + std::to_string(user) + " " + std::to_string(item) + " " +
                           std::to_string(items->size()));
  };
  request.itemResultCallback = [](uint32_t, uint32_t item, MetaGenItemList*, uint32_t outcome, uint32_t) {
    heard.events.push_back("result " + std::to_string(item) + " " + std::to_string(outcome));
  };
  request.completionCallback = [](uint32_t, uint8_t success, uint32_t) {
    heard.events.push_back("done " + std::to_string(success));
  };
  EXPECT_EQ(MetaGenRunEngine(engine_, &request, &list_), 0u);
  Behaviour(9).runCode = METAGEN_E_UNSUPPORTED;
  EXPECT_EQ(MetaGenRunEngine(engine_, &request, &list_), METAGEN_E_UNSUPPORTED);
  // For each run the order is item, result, done. The item number rises with the runs, 1 then 2,
  // and the failed run hands its code to the result callback and 0 as success to the completion
  // callback.
  EXPECT_EQ(heard.events, (std::vector<std::string>{"item 7 1 0", "result 1 0", "done 1", "item 7 2 0",
                                                    "result 2 " + std::to_string(METAGEN_E_UNSUPPORTED), "done 0"}));
  EXPECT_EQ(engine_->context->runCount, 2u);
}

TEST_F(MetaGenEngineTest, TheListRefusesASecondOperationWhileOneRuns) {
  std::string path = folder_.Make("song.mp3");
  uint32_t nested = 0;
  Behaviour(9).onRun = [&](MetaGenContext*, MetaGenEmitRow, MetaGenFileRecord*) -> uint32_t {
    EXPECT_EQ(list_.state, static_cast<uint32_t>(METAGEN_LIST_RUNNING));
    MetaGenEngine* other = nullptr;
    // Called from inside a run, while the list is marked as running. The creation must be refused
    // with METAGEN_E_BUSY rather than change the list under the run that is using it.
    nested = MetaGenCreateEngine(&list_, settings_, &flag_, &other);
    return 0;
  };
  EXPECT_EQ(Run(path, METAGEN_KIND_MUSIC), 0u);
  EXPECT_EQ(nested, METAGEN_E_BUSY);
  // The state returns to idle after the run, and the refused creation has added no engine.
  EXPECT_EQ(list_.state, static_cast<uint32_t>(METAGEN_LIST_IDLE));
  EXPECT_EQ(list_.engines.size(), 1u);
}

TEST_F(MetaGenEngineTest, CreateAndDestroyKeepTheListConsistent) {
  EXPECT_EQ(settings_[1], 100u);
  EXPECT_EQ(engine_->language, 1);
  EXPECT_EQ(engine_->context->kindMask, METAGEN_KIND_ALL);
  EXPECT_EQ(engine_->registrations.size(), kMetaGenPromoterCount);
  // The context points into its own engine, so an engine must not move in memory. The list holds
  // pointers to engines, and its growth leaves their addresses unchanged.
  EXPECT_EQ(engine_->context->counter, &engine_->counter);
  MetaGenEngine* second = nullptr;
  EXPECT_EQ(MetaGenCreateEngine(&list_, nullptr, &flag_, &second), METAGEN_E_INVALIDARG);
  ASSERT_EQ(MetaGenCreateEngine(&list_, settings_, &flag_, &second), 0u);
  EXPECT_EQ(list_.engines.size(), 2u);
  MetaGenEngine stranger;
  // An engine that is not in the list is ignored with code 0 and nothing is removed; a null engine
  // is an argument error.
  EXPECT_EQ(MetaGenDestroyEngine(&list_, &stranger), 0u);
  EXPECT_EQ(list_.engines.size(), 2u);
  EXPECT_EQ(MetaGenDestroyEngine(&list_, nullptr), METAGEN_E_INVALIDARG);
  EXPECT_EQ(MetaGenDestroyEngine(&list_, second), 0u);
  ASSERT_EQ(list_.engines.size(), 1u);
  // Removing the second engine must leave the first at the same address, since callers keep raw
  // pointers. From here on second dangles.
  EXPECT_EQ(list_.engines[0].get(), engine_);
  EXPECT_EQ(MetaGenRunEngine(nullptr, nullptr, &list_), METAGEN_E_INVALIDARG);
}
