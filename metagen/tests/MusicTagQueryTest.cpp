// The queries parse a file once and answer every later query from that pass; each answer must be
// the one a pass of its own, stopped at the wanted item, gives.

#include <gtest/gtest.h>

#include <algorithm>

#include "MusicTagTestSupport.h"
#include "parsers/id3v2/MusicTagReaderId3.h"
#include "parsers/mp4tag/MusicTagReaderMp4.h"

using namespace musictag_test;

namespace {

// One query's outcome: result code and what it found.
struct Outcome {
  int32_t result = 0;
  std::string bytes;
  int64_t offset = 0;
  int64_t size = 0;
  int32_t encoding = 0;
  uint32_t kind = 0;
  uint32_t format = 0;
  // Equality covers all seven fields, so a failed query only equals a failed pass when everything
  // but the result code is at its default.
  bool operator==(const Outcome&) const = default;
};

// Builds a fresh outcome that carries the code alone, which drops whatever a call may have written
// to its output arguments before it failed.
Outcome Failure(int32_t result) {
  Outcome outcome;
  outcome.result = result;
  return outcome;
}

// gtest prints both sides of a failed comparison with this. The text appears only as its length,
// so two different texts of equal length print alike.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{result " << o.result << ", " << o.bytes.size() << " bytes, offset " << o.offset << ", size " << o.size
             << ", encoding " << o.encoding << ", kind " << o.kind << ", format " << o.format << "}";
}

// A pass of its own, with one callback installed that stops at the wanted item.
struct Wanted {
  int32_t field = -1;  // text query
  int32_t kind = -1;   // picture query (255 any)
  int32_t index = 0;   // picture and analysis queries
  // Starts at -1 because the callbacks increment before they compare: the first match makes it 0,
  // which is index 0.
  int32_t counter = -1;
  bool found = false;
  Outcome outcome;
};

Wanted Want(int32_t field, int32_t kind, int32_t index) {
  Wanted wanted;
  wanted.field = field;
  wanted.kind = kind;
  wanted.index = index;
  return wanted;
}

// Takes the wanted item by value and gives the callbacks a pointer to this local copy. A field of
// 0 or more selects a text pass, otherwise the flag decides between an analysis pass and a picture
// pass, so exactly one slot is filled.
Outcome OwnPass(MusicTagReader* reader, Wanted wanted, bool analysis) {
  if (wanted.field >= 0) {
    reader->SetTextFieldCallback(
        [](void* user, const uint8_t* bytes, uint32_t count, int32_t field, int32_t encoding) {
          auto* w = static_cast<Wanted*>(user);
          // Returning 0 lets the pass go on to the next text; the 2 below ends it at the first
          // text of the wanted field.
          if (field != w->field) return 0;
          w->outcome.bytes.assign(reinterpret_cast<const char*>(bytes), count);
          w->outcome.encoding = encoding;
          w->found = true;
          return 2;
        },
        &wanted);
  } else if (analysis) {
    reader->SetAnalysisObjectCallback(
        [](void* user, int64_t offset, int64_t size) {
          auto* w = static_cast<Wanted*>(user);
          if (++w->counter != w->index) return 0;
          w->outcome.offset = offset;
          w->outcome.size = size;
          w->found = true;
          return 2;
        },
        &wanted);
  } else {
    reader->SetPictureCallback(
        [](void* user, int64_t offset, int64_t size, uint8_t kind, uint32_t format) {
          auto* w = static_cast<Wanted*>(user);
          // The kind is checked before the counter moves, so the index counts matching pictures
          // only. With pictures of kinds 0, 3, 3 and a query for kind 3, index 1, the first is
          // passed over uncounted, the second makes the counter 0 and the third makes it 1, which
          // is the match.
          if (w->kind != 255 && w->kind != kind) return 0;
          if (++w->counter != w->index) return 0;
          w->outcome.offset = offset;
          w->outcome.size = size;
          w->outcome.kind = kind;
          w->outcome.format = format;
          w->found = true;
          return 2;
        },
        &wanted);
  }
  const int32_t pass = reader->Parse();
  // The slots must be emptied before returning: they point at the local copy, and the same reader
  // runs the next pass with perhaps another slot filled.
  reader->SetTextFieldCallback(nullptr, nullptr);
  reader->SetPictureCallback(nullptr, nullptr);
  reader->SetAnalysisObjectCallback(nullptr, nullptr);
  // A negative pass result wins even if an item was found. A pass that ends without an error and
  // without the item becomes MUSICTAG_E_NOTFOUND, the code the query must give too.
  wanted.outcome.result = pass < 0 ? pass : wanted.found ? MUSICTAG_OK : MUSICTAG_E_NOTFOUND;
  if (wanted.outcome.result != MUSICTAG_OK) wanted.outcome = Failure(wanted.outcome.result);
  return wanted.outcome;
}

// Asks twice: once without a buffer to learn the length, then with a string of exactly that
// length. The second call has to succeed, since the first one just did.
Outcome TextQuery(MusicTagHandle* handle, int32_t field) {
  Outcome outcome;
  uint32_t length = 0;
  outcome.result = MusicTagGetTextField(handle, field, nullptr, &length, &outcome.encoding);
  if (outcome.result != MUSICTAG_OK) return Failure(outcome.result);
  outcome.bytes.assign(length, '\0');
  EXPECT_EQ(MusicTagGetTextField(handle, field, outcome.bytes.data(), &length, &outcome.encoding), MUSICTAG_OK);
  return outcome;
}

// The query hands out 32-bit offsets and sizes and an 8-bit kind. They are widened here so that
// they compare with the 64-bit values a callback receives.
Outcome PictureQuery(MusicTagHandle* handle, int32_t kind, int32_t index) {
  Outcome outcome;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t pictureKind = 0;
  outcome.result = MusicTagGetPicture(handle, kind, index, &offset, &size, &pictureKind, &outcome.format);
  if (outcome.result != MUSICTAG_OK) return Failure(outcome.result);
  outcome.offset = offset;
  outcome.size = size;
  outcome.kind = pictureKind;
  return outcome;
}

Outcome AnalysisQuery(MusicTagHandle* handle, int32_t index) {
  Outcome outcome;
  uint32_t offset = 0;
  uint32_t size = 0;
  outcome.result = MusicTagFindAnalysisObject(handle, index, &offset, &size);
  if (outcome.result != MUSICTAG_OK) return Failure(outcome.result);
  outcome.offset = offset;
  outcome.size = size;
  return outcome;
}

// Every query against a pass of its own on a second reader of the same file; the number of
// queries that found something.
int CompareEveryQuery(const std::string& path) {
  // Two handles on one file: the queries run on the first and may keep what they learned, while
  // the second lends its bare reader to the comparison passes. Sharing one reader would let the
  // passes disturb the answers under test.
  OpenedFile cached(path);
  OpenedFile reference(path);
  // A path that does not open counts as nothing found, not as a failure, because the folders also
  // hold files that are no music, such as the stamp and expect.tsv.
  if (!cached.IsOpen() || !reference.IsOpen()) return 0;
  MusicTagReader* own = reference.Handle()->reader;
  int found = 0;
  for (int32_t field = 0; field <= 7; ++field) {
    const Outcome outcome = TextQuery(cached.Handle(), field);
    EXPECT_EQ(outcome, OwnPass(own, Want(field, -1, 0), false)) << path << " field " << field;
    found += outcome.result == MUSICTAG_OK;
  }
  for (int32_t kind : {255, 3, 0, 4}) {
    // Three indexes per kind also ask beyond the last picture of files with fewer than three, so
    // that the not-found answer is compared as well.
    for (int32_t index = 0; index < 3; ++index) {
      const Outcome outcome = PictureQuery(cached.Handle(), kind, index);
      EXPECT_EQ(outcome, OwnPass(own, Want(-1, kind, index), false)) << path << " picture " << kind << "/" << index;
      found += outcome.result == MUSICTAG_OK;
    }
  }
  for (int32_t index = 0; index < 3; ++index) {
    const Outcome outcome = AnalysisQuery(cached.Handle(), index);
    // The field stays -1 here, since a field of 0 or more would send the pass into the text branch
    // whatever the flag says.
    EXPECT_EQ(outcome, OwnPass(own, Want(-1, -1, index), true)) << path << " analysis " << index;
    found += outcome.result == MUSICTAG_OK;
  }
  return found;
}

// The body of a GEOB frame: encoding byte, MIME type, file name, description, then 300 bytes of
// object, 335 bytes in all. Each piece states its length because a string built from a plain
// literal would end at the first NUL and lose the terminators.
const std::string kKrmdfObject = std::string("\x00", 1) + std::string("application/krmdf\0", 18) +
                                 std::string("f.krm\0", 6) + std::string("USR_KRMDF\0", 10) + std::string(300, 'k');

}  // namespace

TEST(MusicTagQueryTest, EveryAnswerIsTheAnswerOfItsOwnPass) {
  std::vector<std::string> paths;
  const GeneratedMedia& media = GeneratedMedia::Get();
  if (media.Ok()) {
    // Takes whatever the folder holds, so media added to the script are compared without a change
    // here.
    for (const auto& entry : fs::directory_iterator(media.Path(""))) paths.push_back(entry.path().string());
  }
  const fs::path shared = fs::path(QLN_TESTDATA_DIR) / "taglib";
  std::error_code error;
  // With the error code, a missing folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(shared, error)) paths.push_back(entry.path().string());
  // Damage that only one kind of handler meets: a picture frame whose MIME type runs out ends
  // a picture pass, while a text pass walks past it to the artist.
  const std::string brokenPicture = Frame23("APIC", std::string("\x00image/jpeg", 11));
  // The order of the frames matters: the artist and the second object stand behind the damaged
  // picture, and the checks at the end ask for exactly these two.
  paths.push_back(Scratch().Write(
      "broken-picture.mp3", Id3Tag(Frame23("TIT2", TextBody("Title")) + Frame23("GEOB", kKrmdfObject) + brokenPicture +
                                   Frame23("TPE1", TextBody("Artist")) + Frame23("GEOB", kKrmdfObject))));
  // A text frame without a body ends a text pass; the pictures and objects after it still count.
  paths.push_back(Scratch().Write(
      "empty-text.mp3",
      Id3Tag(Frame23("TALB", TextBody("Album")) + Frame23("TIT2", "") +
             Frame23("APIC", std::string("\x00image/png\0\x03\0", 13) + "png") + Frame23("GEOB", kKrmdfObject))));
  // A title box whose data holds no value bytes. No result is fixed for it; the query and the pass
  // only have to agree.
  paths.push_back(Scratch().Write("empty-title.m4a", IlstFile(Box("\xA9nam", DataBox(1, "")))));
  // Directory order is unspecified, so sorting keeps the order of failure messages the same from
  // run to run.
  std::sort(paths.begin(), paths.end());
  int found = 0;
  for (const std::string& path : paths) found += CompareEveryQuery(path);
  // Keeps the test from passing emptily: files that do not open are passed over, so without this a
  // run that opened nothing would succeed.
  EXPECT_GT(found, 20);

  OpenedFile broken(Scratch().Path() / "broken-picture.mp3");
  EXPECT_EQ(broken.DecodedText(MUSICTAG_FIELD_ARTIST), "Artist");
  // The same file that just gave its artist fails here, as the error belongs to the picture pass
  // alone. Index 1 below is the object behind the damage.
  EXPECT_EQ(PictureQuery(broken.Handle(), 255, 0).result, MUSICTAG_E_MALFORMED);
  EXPECT_EQ(AnalysisQuery(broken.Handle(), 1).result, MUSICTAG_OK);
  OpenedFile empty(Scratch().Path() / "empty-text.mp3");
  EXPECT_EQ(empty.DecodedText(MUSICTAG_FIELD_ALBUM), "Album");
  // The file has no artist, yet the answer is not MUSICTAG_E_NOTFOUND: the empty title frame ends
  // the text pass before the end of the tag is reached. The album stands before that frame and is
  // still found.
  EXPECT_EQ(TextQuery(empty.Handle(), MUSICTAG_FIELD_ARTIST).result, MUSICTAG_E_MALFORMED);
  EXPECT_EQ(PictureQuery(empty.Handle(), 3, 0).result, MUSICTAG_OK);
}

// The queries the metadata engine makes of one file read no byte of it twice, also when the
// tag is larger than the read buffer and the tags of an M4A file sit behind its audio.
TEST(MusicTagQueryTest, TheEnginesQueriesReadEachByteOnce) {
  // At 150004 bytes the cover is larger than a full 65536-byte fill, so a reader has to jump over
  // it to keep its bytes unread.
  const std::string cover = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(150000, 'c');
  const std::string mp3 =
      Id3Tag(Frame23("TIT2", TextBody("Title")) + Frame23("TPE1", TextBody("Artist")) +
             Frame23("APIC", std::string("\x00image/jpeg\0\x03\0", 14) + cover) + Frame23("TALB", TextBody("Album")) +
             Frame23("GEOB", kKrmdfObject) + std::string(2000, '\0')) +
      std::string(300000, '\xAA');
  // The literals are split after \xA9 where the next letter is a hex digit. In one piece, the A of
  // ART would be taken as part of the escape; the n of nam cannot be.
  const std::string ilst = Box("\xA9nam", DataBox(1, "Title")) +
                           Box("\xA9"
                               "ART",
                               DataBox(1, "Artist")) +
                           Box("covr", DataBox(13, cover)) +
                           Box("\xA9"
                               "alb",
                               DataBox(1, "Album")) +
                           Box("trkn", DataBox(0, Be16(0) + Be16(3) + Be16(12) + Be16(0)));
  // The audio comes before moov, and a 90000-byte trak stands between moov's start and the tags,
  // so two large boxes have to be jumped over on the way.
  const std::string m4a =
      Box("ftyp", "M4A " + Be32(0)) + Box("mdat", std::string(400000, '\x55')) +
      Box("moov", Box("mvhd", std::string(100, '\0')) + Box("trak", std::string(90000, '\0')) +
                      Box("udta", FullBox("meta", FullBox("hdlr", Be32(0) + "mdirappl" + std::string(9, '\0')) +
                                                      Box("ilst", ilst))));
  const struct {
    const char* name;
    const std::string* bytes;
    bool mp4;
  } files[] = {{"big-tag.mp3", &mp3, false}, {"tags-last.m4a", &m4a, true}};
  for (const auto& file : files) {
    // The raw pointer is kept to look at the recorded reads later. They are copied out before
    // MusicTagClose, and the source is not touched after it.
    auto* source = new MemorySource(*file.bytes);
    MusicTagReader* reader = nullptr;
    ASSERT_EQ(
        file.mp4 ? MusicTagCreateMp4Reader(source, &reader, 1, true) : MusicTagCreateId3Reader(source, &reader, true),
        MUSICTAG_OK)
        << file.name;
    MusicTagHandle handle;
    MusicTagInitHandle(&handle, reader, 1);
    // Asks for the fields out of order and ignores the results, because only the reads they cause
    // matter here. The album is then asked a second time and its text checked.
    for (int32_t field : {1, 0, 3, 2, 6, 4, 5, 7}) TextQuery(&handle, field);
    EXPECT_EQ(TextQuery(&handle, MUSICTAG_FIELD_ALBUM).bytes, "Album") << file.name;
    EXPECT_EQ(PictureQuery(&handle, 255, 0).size, static_cast<int64_t>(cover.size())) << file.name;
    AnalysisQuery(&handle, 0);

    std::vector<std::pair<int64_t, int64_t>> ranges = source->ranges;
    // Once sorted by offset, any overlap shows between two neighbours. {0, 4096} followed by
    // {4096, 65536} only touch, as 0 + 4096 is not above 4096; a second range starting at 4000
    // would be reported.
    std::sort(ranges.begin(), ranges.end());
    int64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      total += ranges[i].second;
      if (i > 0 && ranges[i - 1].first + ranges[i - 1].second > ranges[i].first) {
        ADD_FAILURE() << file.name << ": bytes at " << ranges[i].first << " read twice";
        break;
      }
    }
    // The limit lies below the size of the cover and of either audio block, so reading through any
    // one of them breaks it.
    EXPECT_LT(total, 100000) << file.name;  // the picture and the audio stay unread
    MusicTagClose(&handle);
  }
}

// A caller that installed callbacks of its own sees the query's pass as before.
TEST(MusicTagQueryTest, CallbacksOfTheCallerSeeEveryQuerysPass) {
  OpenedFile file(Scratch().Write("own-callbacks.mp3",
                                  Id3Tag(Frame23("TIT2", TextBody("Title")) + Frame23("TPE1", TextBody("Artist")))));
  ASSERT_TRUE(file.IsOpen());
  Recorder recorder;
  recorder.Install(*file.Handle()->reader);
  // Empties the picture slot only; the recorder's other callbacks stay installed during the
  // queries.
  file.Handle()->reader->SetPictureCallback(nullptr, nullptr);
  EXPECT_EQ(PictureQuery(file.Handle(), 255, 0).result, MUSICTAG_E_NOTFOUND);
  // The same question again must run a new pass. Answered from the first one, it would leave the
  // recorder with two texts instead of four.
  EXPECT_EQ(PictureQuery(file.Handle(), 255, 0).result, MUSICTAG_E_NOTFOUND);
  EXPECT_EQ(recorder.texts.size(), 4u);  // two passes, two texts each
  // The query must also leave the caller's text callback in its slot when it is done.
  EXPECT_TRUE(file.Handle()->reader->HasTextCallback());
}
