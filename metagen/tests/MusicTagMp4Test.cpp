/*
 * Checks how the tag reader handles MP4 files, from single boxes up to whole files. The lower
 * tests lay out box bytes in memory, read a header, build one atom over it and check the byte
 * range, number or status it gives. The upper tests open built, generated or shared files and
 * query them by field or picture index. Pictures and embedded objects come back as a position and
 * size, so those tests read the bytes back from the file to compare. Statuses count as much as
 * values: skipped, malformed and not found are different answers and must stay so.
 */
#include <gtest/gtest.h>

#include "MusicTagTestSupport.h"
#include "parsers/mp4tag/MusicTagMp4Atom.h"
#include "parsers/mp4tag/MusicTagReaderMp4.h"

using namespace musictag_test;

namespace {

// The two ids nest: in the maker test a top-level box with the first id holds boxes with the
// second, and each of those holds one frame.
constexpr uint8_t kOuterUuid[16] = {0xba, 0x91, 0x54, 0x7a, 0xd2, 0x33, 0x47, 0x74,
                                    0xac, 0x94, 0x9b, 0x6c, 0x0f, 0x04, 0x59, 0x5c};
constexpr uint8_t kInnerUuid[16] = {0xa0, 0x5b, 0x10, 0xe2, 0x4e, 0xa6, 0x47, 0x19,
                                    0x9d, 0x69, 0x08, 0x61, 0xe6, 0x10, 0xff, 0x2d};

const std::string kNam = "\xA9nam";
// The literal is split because a hex escape takes in every hex digit that follows it. Written in
// one piece, the "A" of "ART" would become part of the escape. The "n" after the escape in kNam is
// no hex digit, so that literal needs no split.
const std::string kArt =
    "\xA9"
    "ART";

// The value range of an atom class over an item box at the start of bytes.
template <class Atom>
int32_t AtomRange(const std::string& bytes, std::string* value, Atom** out = nullptr) {
  // Static, so that the pointer handed out through out still works after the return. Each atom
  // class has its own pair, and the next call with the same class destroys the earlier atom, so
  // use such a pointer before calling again.
  static std::unique_ptr<MemoryStream> stream;
  static std::unique_ptr<Atom> atom;
  stream = std::make_unique<MemoryStream>(bytes);
  // The item header serves for asset and data boxes too. Reading succeeds even for a type that the
  // item header does not know, such as "titl", whose TypeCode() is 0.
  auto header = std::make_unique<MusicTagItemBoxHeader>();
  EXPECT_EQ(header->Read(stream->Get()), MUSICTAG_OK);
  // release() stops the unique_ptr from deleting the header when this function returns, while the
  // static atom built from the holder lives on.
  MusicTagOwned<MusicTagBoxHeader> holder(header.release(), true);
  atom = std::make_unique<Atom>(holder);
  if (out != nullptr) *out = atom.get();
  int64_t offset = 0;
  int64_t size = 0;
  const int32_t result = atom->BodyRange(stream->Get(), &offset, &size);
  if (result == MUSICTAG_OK) *value = bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
  return result;
}

std::string Freeform(const std::string& name, const std::string& data) {
  return Box("----", FullBox("mean", "com.apple.iTunes") + FullBox("name", name) + DataBox(1, data));
}

std::string TextOf(OpenedFile& file, int32_t field, uint32_t* length) {
  std::string bytes;
  int32_t encoding = 0;
  if (file.Text(field, &bytes, &encoding) != MUSICTAG_OK) return "<none>";
  *length = static_cast<uint32_t>(bytes.size());
  return bytes;
}

}  // namespace

TEST(MusicTagMp4Test, BoxHeadersReadSizesAndKnowTheirTypes) {
  const std::string tail = "body-bytes";
  // A failing case lists 0 for both sizes, and these are not compared. The sizes follow from the
  // layout: "moov" is 8 header bytes plus 10 of body, 18 in all, while a "uuid" box adds its
  // 16-byte id to the header, giving 24 + 10 = 34. Declared sizes of 7, or of 20 for a "uuid" box,
  // are smaller than the header itself and so malformed.
  const struct {
    std::string bytes;
    int32_t result;
    int64_t size;
    int32_t headerSize;
  } cases[] = {
      {Box("moov", tail), MUSICTAG_OK, 18, 8},
      {Be32(0) + "mdat" + tail, MUSICTAG_OK, 18, 8},  // runs to the end of the file
      {Be32(1) + "mdat" + Be32(0) + Be32(30) + tail, MUSICTAG_E_MALFORMED, 0, 0},
      {Be32(7) + "free" + tail, MUSICTAG_E_MALFORMED, 0, 0},
      {UuidBox(kOuterUuid, tail), MUSICTAG_OK, 34, 24},
      {Be32(20) + "uuid" + std::string(16, 'u'), MUSICTAG_E_MALFORMED, 0, 0},
      {"\x00\x00", MUSICTAG_E_SHORTREAD, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    MemoryStream stream(cases[i].bytes);
    MusicTagBoxHeader header;
    ASSERT_EQ(header.Read(stream.Get()), cases[i].result) << "case " << i;
    if (cases[i].result != MUSICTAG_OK) continue;
    EXPECT_EQ(header.size, cases[i].size) << "case " << i;
    EXPECT_EQ(header.HeaderSize(), cases[i].headerSize) << "case " << i;
    EXPECT_EQ(header.BodySize(), cases[i].size - cases[i].headerSize) << "case " << i;
    EXPECT_EQ(header.BodyPosition(), cases[i].headerSize) << "case " << i;
    StringOutput out;
    ASSERT_EQ(header.Write(&out), MUSICTAG_OK);
    // Write() puts out the resolved size, not the stored one: the "mdat" box that was read with
    // size 0 is written with 18. The rest of the header is copied, 4 bytes of type for a plain box
    // and 20 of type and id for "uuid".
    EXPECT_EQ(out.data, Be32(static_cast<uint32_t>(cases[i].size)) + cases[i].bytes.substr(4, cases[i].headerSize - 4));
  }

  // The numbers are factors for the type code: 1 means that the header class reports the code, 0
  // that it reports 0 for a type outside its own set. "gnre" is known to both items and assets,
  // "moov" to all four classes and "cpil" to none.
  const struct {
    std::string type;
    uint32_t base;
    uint32_t id32;
    uint32_t item;
    uint32_t asset;
  } types[] = {
      {"moov", 1, 1, 1, 1}, {"ID32", 0, 1, 0, 0}, {kNam, 0, 0, 1, 0},
      {"titl", 0, 0, 0, 1}, {"gnre", 0, 0, 1, 1}, {"cpil", 0, 0, 0, 0},
  };
  for (const auto& type : types) {
    const std::string bytes = Box(type.type.c_str(), "");
    // The cast to uint8_t comes before widening because 0xA9 is negative where char is signed.
    // Sign extension would then set bits above the character's own eight.
    const uint32_t code = uint32_t{static_cast<uint8_t>(type.type[0])} << 24 |
                          uint32_t{static_cast<uint8_t>(type.type[1])} << 16 |
                          uint32_t{static_cast<uint8_t>(type.type[2])} << 8 | static_cast<uint8_t>(type.type[3]);
    MemoryStream a(bytes), b(bytes), c(bytes), d(bytes);
    MusicTagBoxHeader base;
    MusicTagId32BoxHeader id32;
    MusicTagItemBoxHeader item;
    MusicTagAssetBoxHeader asset;
    base.Read(a.Get());
    id32.Read(b.Get());
    item.Read(c.Get());
    asset.Read(d.Get());
    EXPECT_EQ(base.TypeCode(), type.base * code) << type.type;
    EXPECT_EQ(id32.TypeCode(), type.id32 * code) << type.type;
    EXPECT_EQ(item.TypeCode(), type.item * code) << type.type;
    EXPECT_EQ(asset.TypeCode(), type.asset * code) << type.type;
  }
}

TEST(MusicTagMp4Test, AtomsLocateTheirValues) {
  std::string value;
  MusicTagGenreIndexAtom* genre = nullptr;
  // The stored genre counts from 1 and the index from 0, so 18 gives 17.
  ASSERT_EQ(AtomRange(Box("gnre", DataBox(0, Be16(18))), &value, &genre), MUSICTAG_OK);
  EXPECT_EQ(genre->GenreIndex(), 17);
  MusicTagTrackAtom* track = nullptr;
  // The explicit length keeps the NUL bytes in the string. Track and total are big-endian pairs at
  // bytes 2-3 and 4-5, here 5 and 12. The four-byte value further down does hold a track number
  // but ends before the total, and the atom refuses it as a whole.
  ASSERT_EQ(AtomRange(Box("trkn", DataBox(0, std::string("\0\0\0\x05\0\x0c\0\0", 8))), &value, &track), MUSICTAG_OK);
  EXPECT_EQ(track->Value(), 5);
  EXPECT_EQ(track->Total(), 12);
  EXPECT_EQ(AtomRange<MusicTagTrackAtom>(Box("trkn", DataBox(0, std::string("\0\0\0\x05", 4))), &value),
            MUSICTAG_E_MALFORMED);
  MusicTagDataAtom* data = nullptr;
  ASSERT_EQ(AtomRange(DataBox(13, "jpeg"), &value, &data), MUSICTAG_OK);
  EXPECT_EQ(value, "jpeg");
  EXPECT_EQ(data->DataType(), 13);
  // A data box has 8 bytes of type and locale ahead of its value. The 5 bytes here cannot hold
  // them, so the box is malformed rather than empty.
  EXPECT_EQ(AtomRange<MusicTagDataAtom>(Box("data", "short"), &value), MUSICTAG_E_MALFORMED);
  ASSERT_EQ(AtomRange<MusicTagTextItemAtom>(Box(kNam.c_str(), DataBox(1, "Title")), &value), MUSICTAG_OK);
  EXPECT_EQ(value, "Title");
  // The value begins after the 4 bytes of version and flags and a 2-byte field, so neither shows
  // up in the text.
  ASSERT_EQ(AtomRange<MusicTagAssetTextAtom>(FullBox("titl", Be16(0x15C7) + "Asset"), &value), MUSICTAG_OK);
  EXPECT_EQ(value, "Asset");
  MusicTagAssetYearAtom* year = nullptr;
  ASSERT_EQ(AtomRange(FullBox("yrrc", Be16(2018)), &value, &year), MUSICTAG_OK);
  EXPECT_EQ(year->Value(), 2018);
  ASSERT_EQ(AtomRange<MusicTagNameAtom>(FullBox("name", "gnid"), &value), MUSICTAG_OK);
  EXPECT_EQ(value, "gnid");

  // The base atom writes itself back unchanged.
  MusicTagAtomBody* body = nullptr;
  const std::string item = Box(kArt.c_str(), DataBox(1, "Artist"));
  ASSERT_EQ(AtomRange(item, &value, &body), MUSICTAG_OK);
  // Write() copies from the stream it is given, so it gets a fresh one over the same bytes as the
  // atom was read from.
  MemoryStream source(item);
  StringOutput out;
  ASSERT_EQ(body->Write(source.Get(), &out), MUSICTAG_OK);
  EXPECT_EQ(out.data, item);
  EXPECT_EQ(body->TotalSize(), static_cast<int64_t>(item.size()));
}

TEST(MusicTagMp4Test, FreeformItemsAreAcceptedOnlyByName) {
  // The owners are set through a free function, not on an atom, and must be in place before the
  // loop: the "UFID" case is accepted because the rest of its name is the first owner given here.
  MusicTagSetUfidOwnersForTesting("http://tags.example/info1", "tags.example/info");
  const struct {
    std::string item;
    int32_t result;
    std::string value;
  } cases[] = {
      {Freeform("gnid", "gnid-data"), MUSICTAG_OK, "gnid-data"},
      {Freeform("UFIDhttp://tags.example/info1", "ufid-data"), MUSICTAG_OK, "ufid-data"},
      {Freeform("gnidx", "data"), MUSICTAG_SKIP, ""},
      {Freeform("iTunNORM", "data"), MUSICTAG_SKIP, ""},
      {Freeform(std::string(100000, 'n'), "data"), MUSICTAG_SKIP, ""},  // refused before it is read
      {Box("----", FullBox("name", "gnid")), MUSICTAG_OK, ""},
      {Box("----", FullBox("mean", "x")), MUSICTAG_SKIP, ""},
      {Box("----", Be32(500) + "name" + "gnid"), MUSICTAG_E_MALFORMED, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Fresh for each case, because a skipped or malformed item leaves it untouched and must
    // compare equal to "". The item with a name but no data box also gives "", yet with
    // MUSICTAG_OK: the name alone decides acceptance, and a missing value is an empty range.
    std::string value;
    EXPECT_EQ(AtomRange<MusicTagFreeformAtom>(cases[i].item, &value), cases[i].result) << "case " << i;
    EXPECT_EQ(value, cases[i].value) << "case " << i;
  }
  MusicTagSetUfidOwnersForTesting("", "");
  std::string value;
  // The prefix with no owner after it is not enough for an item to be accepted.
  EXPECT_EQ(AtomRange<MusicTagFreeformAtom>(Freeform("UFID", "data"), &value), MUSICTAG_SKIP);
}

TEST(MusicTagMp4Test, FieldTablesOfItemsAndAssets) {
  // The tables give -1 for a type that has no text field, such as "cpil" among items and "auth"
  // among assets. Note that "wrt" maps to the album artist.
  EXPECT_EQ(MusicTagItemFieldId(MusicTagCopyrightFourCC("nam")), MUSICTAG_FIELD_TITLE);
  EXPECT_EQ(MusicTagItemFieldId(MusicTagCopyrightFourCC("art")), MUSICTAG_FIELD_ARTIST);
  EXPECT_EQ(MusicTagItemFieldId(MusicTagCopyrightFourCC("wrt")), MUSICTAG_FIELD_ALBUM_ARTIST);
  EXPECT_EQ(MusicTagItemFieldId(MusicTagFourCC("trkn")), MUSICTAG_FIELD_TRACK);
  EXPECT_EQ(MusicTagItemFieldId(MusicTagFourCC("cpil")), -1);
  EXPECT_EQ(MusicTagAssetFieldId(MusicTagFourCC("perf")), MUSICTAG_FIELD_ARTIST);
  EXPECT_EQ(MusicTagAssetFieldId(MusicTagFourCC("yrrc")), MUSICTAG_FIELD_YEAR);
  EXPECT_EQ(MusicTagAssetFieldId(MusicTagFourCC("auth")), -1);
}

TEST(MusicTagMp4Test, MutagenItemsReadAsMutagenReadsThem) {
  const GeneratedMedia& media = GeneratedMedia::Get();
  ASSERT_TRUE(media.Ok()) << media.Bytes("log.txt");
  OpenedFile file(media.Path("items.m4a").string());
  ASSERT_TRUE(file.IsOpen());
  // The expectations are keyed by file name, one entry for each value. Entries of another kind,
  // such as the covers, are passed over here and checked by other means below.
  auto [first, last] = media.Expected().equal_range("items.m4a");
  int texts = 0;
  for (auto it = first; it != last; ++it) {
    if (it->second.kind != "text") continue;
    const std::string expected = ExpectedText(it->second, true);
    EXPECT_EQ(file.DecodedText(std::stoi(it->second.fields[0])), expected) << "field " << it->second.fields[0];
    ++texts;
  }
  // Guards against a false pass: with no expectations for this file the loop would run zero times
  // and compare nothing.
  EXPECT_EQ(texts, 7);
  const struct {
    uint32_t format;
    const char* sidecar;
  } covers[] = {{0, "cover.jpg"}, {1, "cover.png"}, {255, "cover.bmp"}};
  for (int32_t i = 0; i < 3; ++i) {
    uint32_t offset = 0;
    uint32_t size = 0;
    // Starts at a value other than the expected 0, so the check below shows that the call really
    // wrote it.
    uint8_t kind = 9;
    uint32_t format = 0;
    // Asking for kind 255 matches a picture whatever its own kind is: these covers report kind 0,
    // and the maker test gets a picture of kind 3 the same way. The index then picks among the
    // matches in file order.
    ASSERT_EQ(MusicTagGetPicture(file.Handle(), 255, i, &offset, &size, &kind, &format), MUSICTAG_OK) << i;
    EXPECT_EQ(kind, 0) << i;
    EXPECT_EQ(format, covers[i].format) << i;
    EXPECT_EQ(file.ReadRange(offset, size), media.Bytes(covers[i].sidecar)) << i;
  }
  // The "----" gnid item is no text field, and the reader reports its value as a unique file id.
  Recorder recorder;
  // The recorder has to be installed before Parse(), since it collects what the reader reports
  // during that pass.
  recorder.Install(*file.Handle()->reader);
  EXPECT_EQ(file.Handle()->reader->Parse(), MUSICTAG_OK);
  ASSERT_EQ(recorder.ufids.size(), 1u);
  EXPECT_EQ(
      file.ReadRange(static_cast<uint32_t>(recorder.ufids[0].first), static_cast<uint32_t>(recorder.ufids[0].second)),
      "gnid-data");
}

TEST(MusicTagMp4Test, NumbersAreReportedAsTextWithTheirNul) {
  // The texts are built with explicit lengths so that the final NUL is part of the comparison. A
  // total of 0 means that none is known, so track 3 of 0 reads "3" and not "3/0". Genre 18 reads
  // "17", one less than stored.
  const struct {
    std::string items;
    int32_t field;
    std::string text;
  } cases[] = {
      {Box("trkn", DataBox(0, std::string("\0\0\0\x03\0\x0c\0\0", 8))), 7, std::string("3/12\0", 5)},
      {Box("trkn", DataBox(0, std::string("\0\0\0\x03\0\0\0\0", 8))), 7, std::string("3\0", 2)},
      {Box("gnre", DataBox(0, Be16(18))), 2, std::string("17\0", 3)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    OpenedFile file(Scratch().Write("numbers.m4a", IlstFile(cases[i].items)));
    ASSERT_TRUE(file.IsOpen()) << "case " << i;
    uint32_t length = 0;
    EXPECT_EQ(TextOf(file, cases[i].field, &length), cases[i].text) << "case " << i;
    EXPECT_EQ(length, cases[i].text.size()) << "case " << i;
  }
  // gnre.m4a of the shared test data: ffprobe reads the genre "Ska", ID3v1 genre 21.
  const std::string shared = std::string(QLN_TESTDATA_DIR) + "/taglib/gnre.m4a";
  // GTEST_SKIP() leaves the test function at once, so the cases that need no shared data must come
  // before it.
  if (!fs::exists(shared)) GTEST_SKIP() << "no shared test data at " << shared;
  OpenedFile file(shared);
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(file.DecodedText(MUSICTAG_FIELD_GENRE), "21");
}

TEST(MusicTagMp4Test, ContainerChecksAndMissingItems) {
  // No "mdat": no reader. No "ilst": a reader that answers every query with -5.
  EXPECT_EQ(MusicTagOpen(Scratch().Write("nomdat.m4a", Box("ftyp", "M4A ") + Box("moov", "")).c_str()), nullptr);
  OpenedFile file(Scratch().Write("noilst.m4a", Mp4File(Box("udta", ""))));
  ASSERT_TRUE(file.IsOpen());
  for (int32_t field : {0, 1, 2, 3, 4, 6, 7}) EXPECT_EQ(file.DecodedText(field), "<none>");
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t kind = 0;
  uint32_t format = 0;
  EXPECT_EQ(MusicTagGetPicture(file.Handle(), 255, 0, &offset, &size, &kind, &format), MUSICTAG_E_NOTFOUND);
  // A child box that runs past the end of the file is malformed, not followed.
  OpenedFile past(
      Scratch().Write("past.m4a", Box("ftyp", "M4A ") + Box("mdat", "a") + Be32(9000) + "moov" + Box("udta", "")));
  // Opening succeeds although "moov" claims 9000 bytes, because the "mdat" box is there. The
  // damage shows up in the query that follows.
  ASSERT_TRUE(past.IsOpen());
  uint32_t length = 0;
  int32_t encoding = 0;
  EXPECT_EQ(MusicTagGetTextField(past.Handle(), 1, nullptr, &length, &encoding), MUSICTAG_E_MALFORMED);
}

TEST(MusicTagMp4Test, MetaWithoutVersionAndFlagsKeepsItsTags) {
  // non-full-meta.m4a: "meta" holds its "hdlr" at once, without the 4 bytes of a full box.
  const std::string hdlr = FullBox("hdlr", Be32(0) + "mdirappl" + std::string(9, '\0'));
  const std::string ilst = Box("ilst", Box(kNam.c_str(), DataBox(1, "Kept")));
  // The three forms differ in what follows the "meta" header: "hdlr" at once, "ilst" at once, or 4
  // bytes of version and flags first. A reader that skipped 4 bytes in every case would land on
  // the child's type in the first two and take those letters for a size, losing the title.
  for (const std::string& meta : {Box("meta", hdlr + ilst), Box("meta", ilst), FullBox("meta", hdlr + ilst)}) {
    OpenedFile file(Scratch().Write("non-full-meta.m4a", Mp4File(Box("udta", meta))));
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.DecodedText(MUSICTAG_FIELD_TITLE), "Kept");
  }
  const std::string shared = std::string(QLN_TESTDATA_DIR) + "/taglib/non-full-meta.m4a";
  if (!fs::exists(shared)) GTEST_SKIP() << "no shared test data at " << shared;
  OpenedFile file(shared);
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(file.DecodedText(MUSICTAG_FIELD_ARTIST), "Test Artist!!!!");  // as ffprobe reads it
}

TEST(MusicTagMp4Test, Id32BoxCarriesAnId3TagWithArtistFallbacks) {
  // The picture frame's 13 bytes ahead of the data are the encoding, "image/png" with its NUL,
  // kind 3 and an empty description. The tag holds both artist frames, and the text expected below
  // is the one from "TOPE".
  const std::string tag = Id3Tag(Frame23("TOPE", TextBody("Original")) + Frame23("TPE1", TextBody("Lead")) +
                                 Frame23("TIT2", TextBody("Boxed title")) +
                                 Frame23("APIC", std::string("\x00image/png\0\x03\0", 13) + "png-bytes"));
  // The tag starts 6 bytes into the body, after version and flags and a 2-byte field.
  const std::string id32 = Box("ID32", Be32(0) + Be16(0x15C7) + tag);
  const std::string bytes = Mp4File(FullBox("meta", FullBox("hdlr", Be32(0) + "ID32" + std::string(12, '\0')) + id32));
  OpenedFile file(Scratch().Write("id32.mp4", bytes));
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(file.DecodedText(MUSICTAG_FIELD_ARTIST), "Original");
  EXPECT_EQ(file.DecodedText(MUSICTAG_FIELD_TITLE), "Boxed title");
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t kind = 0;
  uint32_t format = 0;
  // Here the picture is asked for by its own kind, 3, which comes from the frame.
  ASSERT_EQ(MusicTagGetPicture(file.Handle(), 3, 0, &offset, &size, &kind, &format), MUSICTAG_OK);
  EXPECT_EQ(file.ReadRange(offset, size), "png-bytes");  // a file position
  EXPECT_EQ(format, MUSICTAG_FORMAT_PNG);

  // A box whose content is no ID3 tag ends the pass with the header's error.
  const std::string broken = Mp4File(FullBox("meta", Box("ID32", Be32(0) + Be16(0) + "not a tag at all")));
  OpenedFile brokenFile(Scratch().Write("broken-id32.mp4", broken));
  ASSERT_TRUE(brokenFile.IsOpen());
  uint32_t length = 0;
  int32_t encoding = 0;
  EXPECT_EQ(MusicTagGetTextField(brokenFile.Handle(), 1, nullptr, &length, &encoding), MUSICTAG_E_MALFORMED);
}

TEST(MusicTagMp4Test, FfmpegAssetsReadAsExiftoolReadsThem) {
  const GeneratedMedia& media = GeneratedMedia::Get();
  ASSERT_TRUE(media.Ok()) << media.Bytes("log.txt");
  OpenedFile file(media.Path("assets.3gp").string());
  ASSERT_TRUE(file.IsOpen());
  auto [first, last] = media.Expected().equal_range("assets.3gp");
  int texts = 0;
  for (auto it = first; it != last; ++it) {
    const std::string expected = ExpectedText(it->second, true);
    EXPECT_EQ(file.DecodedText(std::stoi(it->second.fields[0])), expected) << "field " << it->second.fields[0];
    ++texts;
  }
  // Every expectation for this file is a text, so unlike the items test the loop filters nothing.
  // The count again catches an empty list.
  EXPECT_EQ(texts, 6);
}

TEST(MusicTagMp4Test, MakerUuidBoxesCarryPicturesAndAnalysisObjects) {
  const std::string object = KrmdfChunk("GBPM", Be32(0x4300B333));
  // The frame body holds, in order, the encoding, the MIME type, an empty file name, the
  // description and then the object. The strings each end in a NUL, and the explicit lengths keep
  // those in.
  const std::string geob = std::string("\x00", 1) + std::string("application/krmdf\0", 18) + std::string(1, '\0') +
                           std::string("USR_KRMDF\0", 10) + object;
  const std::string apic = std::string("\x00image/jpeg\0\x03\0", 14) + "jpeg-bytes";
  // A frame here has a 6-byte header, the id and 2 more bytes, with no size of its own: the box
  // around it sets its end. The third box carries the outer id where the inner one belongs, so its
  // title must not replace the one from the assets.
  const std::string frames = UuidBox(kInnerUuid, "GEOB" + Be16(0) + geob) +
                             UuidBox(kInnerUuid, "APIC" + Be16(0) + apic) +
                             UuidBox(kOuterUuid, "TIT2" + Be16(0) + TextBody("ignored"));
  // The album's text ends at its NUL, and the byte after that is the track number. "Album", NUL, 5
  // therefore answers two fields, the album and track "5". The title starts with a byte order
  // mark, which is why its encoding is reported as UTF-16 with a mark.
  const std::string assets =
      Box("udta", FullBox("titl", Be16(0x15C7) + std::string("\xFE\xFF\0T", 4)) +
                      FullBox("albm", Be16(0x15C7) + std::string("Album\0\x05", 7)) + FullBox("yrrc", Be16(1999)));
  const std::string bytes = Box("ftyp", "3gp4") + Box("moov", assets) + UuidBox(kOuterUuid, frames) + Box("mdat", "");
  OpenedFile file(Scratch().Write("maker.3gp", bytes));
  ASSERT_TRUE(file.IsOpen());
  uint32_t offset = 0;
  uint32_t size = 0;
  ASSERT_EQ(MusicTagFindAnalysisObject(file.Handle(), 0, &offset, &size), MUSICTAG_OK);
  // The position is that of the object itself, past the box header, the frame header and the
  // strings ahead of it.
  EXPECT_EQ(file.ReadRange(offset, size), object);
  uint8_t kind = 0;
  uint32_t format = 0;
  ASSERT_EQ(MusicTagGetPicture(file.Handle(), 255, 0, &offset, &size, &kind, &format), MUSICTAG_OK);
  EXPECT_EQ(file.ReadRange(offset, size), "jpeg-bytes");
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(format, MUSICTAG_FORMAT_JPEG);
  uint32_t length = 0;
  EXPECT_EQ(TextOf(file, MUSICTAG_FIELD_ALBUM, &length), std::string("Album\0", 6));
  EXPECT_EQ(TextOf(file, MUSICTAG_FIELD_TRACK, &length), std::string("5\0", 2));
  EXPECT_EQ(TextOf(file, MUSICTAG_FIELD_YEAR, &length), std::string("1999\0", 5));
  std::string title;
  int32_t encoding = 0;
  ASSERT_EQ(file.Text(MUSICTAG_FIELD_TITLE, &title, &encoding), MUSICTAG_OK);
  EXPECT_EQ(encoding, MUSICTAG_ENC_UTF16BE_BOM);
  EXPECT_EQ(DecodeText(title, encoding), "T");

  // An inner box too small for a frame header is malformed.
  const std::string tiny = Box("ftyp", "3gp4") + UuidBox(kOuterUuid, UuidBox(kInnerUuid, "GEO")) + Box("mdat", "");
  OpenedFile tinyFile(Scratch().Write("tiny.3gp", tiny));
  EXPECT_EQ(MusicTagFindAnalysisObject(tinyFile.Handle(), 0, &offset, &size), MUSICTAG_E_MALFORMED);
}

TEST(MusicTagMp4Test, CoverPastTheEndOfTheFileIsMalformed) {
  // truncated-covr.m4a: the cover's data box claims 1 MiB.
  const std::string covr = Box("covr", Be32(1 << 20) + "data" + Be32(13) + Be32(0) + "jpeg");
  const std::string bytes = Mp4File(Box("udta", FullBox("meta", Box("ilst", covr))));
  OpenedFile file(Scratch().Write("truncated-covr.m4a", bytes));
  ASSERT_TRUE(file.IsOpen());
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t kind = 0;
  uint32_t format = 0;
  // The query must fail rather than return a range that the caller could not read from the file.
  EXPECT_EQ(MusicTagGetPicture(file.Handle(), 255, 0, &offset, &size, &kind, &format), MUSICTAG_E_MALFORMED);
}
