/*
 * Tests reading of ASF tag data, using objects assembled byte by byte and one generated WMA file.
 * The builders nest: attribute records go into Extended or Library, those go into AsfFile, and the
 * resulting string is the whole input. From there a test either runs a reader over memory and lets
 * a Recorder collect the callbacks during Parse, or opens a file and asks through the public
 * calls. Reported positions are offsets into the whole input, so a test can check them by cutting
 * out the same range.
 */
#include <gtest/gtest.h>

#include <set>

#include "MusicTagTestSupport.h"
#include "parsers/asf/MusicTagAsfReader.h"

using namespace musictag_test;

namespace {

std::string Guid(int32_t kind) {
  uint8_t bytes[16];
  MusicTagAsfGuid(kind, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), 16);
}

// The size field counts the object's own 24 byte header, 16 for the GUID and 8 for the size
// itself, so a 10 byte body is stored with size 34.
std::string Object(int32_t kind, const std::string& body) { return Guid(kind) + Le64(body.size() + 24) + body; }

// The terminator is counted in the lengths built from this: WM/Picture has 10 characters and takes
// 22 bytes.
std::string Name(const std::string& ascii) { return Utf16Le(ascii) + std::string(2, '\0'); }

// Both lengths are 16 bit byte counts. A value must stay below 65536 bytes, since the cast would
// otherwise store a wrapped length.
std::string Descriptor(const std::string& name, uint16_t type, const std::string& value) {
  return Le16(static_cast<uint16_t>(Name(name).size())) + Name(name) + Le16(type) +
         Le16(static_cast<uint16_t>(value.size())) + value;
}

// Unlike in a Descriptor, both lengths come ahead of the name, and the data length has 32 bits.
std::string LibraryRecord(const std::string& name, uint16_t type, const std::string& data) {
  return Le16(0) + Le16(0) + Le16(static_cast<uint16_t>(Name(name).size())) + Le16(type) +
         Le32(static_cast<uint32_t>(data.size())) + Name(name) + data;
}

// The five lengths precede the texts, so title and author follow back to back with no separator.
// Both must already be encoded, since they are copied as given.
std::string ContentDescription(const std::string& title, const std::string& author) {
  return Object(MUSICTAG_ASF_CONTENT_DESCRIPTION, Le16(static_cast<uint16_t>(title.size())) +
                                                      Le16(static_cast<uint16_t>(author.size())) + Le16(0) + Le16(0) +
                                                      Le16(0) + title + author);
}

std::string Extended(const std::vector<std::string>& descriptors) {
  std::string body = Le16(static_cast<uint16_t>(descriptors.size()));
  for (const auto& d : descriptors) body += d;
  return Object(MUSICTAG_ASF_EXTENDED_CONTENT_DESCRIPTION, body);
}

// The library is not a direct child of the header. It sits inside a header extension behind 22
// bytes (16 + 2 + 4), the last four giving the nested object's full size with its own 24 byte
// header.
std::string Library(const std::vector<std::string>& records) {
  std::string body = Le16(static_cast<uint16_t>(records.size()));
  for (const auto& r : records) body += r;
  const std::string library = Object(MUSICTAG_ASF_METADATA_LIBRARY, body);
  return Object(MUSICTAG_ASF_HEADER_EXTENSION,
                std::string(16, 'r') + Le16(6) + Le32(static_cast<uint32_t>(library.size())) + library);
}

// A Header Object holding the given children, followed by a data object.
std::string AsfFile(const std::vector<std::string>& children) {
  // The count is taken from the list, so it agrees with the objects that follow. The trailing data
  // object lies outside the header's size; its own 40 bytes are 24 of header and 16 of filler.
  std::string body = Le32(static_cast<uint32_t>(children.size())) + "\x01\x02";
  for (const auto& c : children) body += c;
  return Object(MUSICTAG_ASF_HEADER, body) + Guid(0) + Le64(40) + std::string(16, 'd');
}

// The image starts only behind two terminated names, so its offset depends on their lengths. For
// image/png the prefix is 1 + 4 + 20 + 10 = 35 bytes.
std::string WmPicture(uint8_t type, const std::string& mime, const std::string& data) {
  return std::string(1, static_cast<char>(type)) + Le32(static_cast<uint32_t>(data.size())) + Name(mime) +
         Name("desc") + data;
}

// Puts the leading fields of an ID3 GEOB frame body before the object: encoding byte, MIME type,
// file name and description, 31 bytes in total. The explicit lengths keep the embedded
// terminators, which a plain literal would lose.
std::string GeobForm(const std::string& object) {
  return std::string("\x00", 1) + std::string("application/krmdf\0", 18) + std::string("f\0", 2) +
         std::string("USR_KRMDF\0", 10) + object;
}

std::unique_ptr<MusicTagReader> AsfReader(const std::string& bytes) {
  MusicTagReader* reader = nullptr;
  EXPECT_EQ(MusicTagCreateAsfReader(new MemorySource(bytes), &reader, true), MUSICTAG_OK);
  return std::unique_ptr<MusicTagReader>(reader);
}

}  // namespace

TEST(MusicTagAsfTest, GuidsAreStoredInTheirPublishedByteOrder) {
  EXPECT_EQ(Guid(MUSICTAG_ASF_HEADER),
            std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16));
  EXPECT_EQ(Guid(MUSICTAG_ASF_METADATA_LIBRARY),
            std::string("\x94\x1C\x23\x44\x98\x94\xD1\x49\xA1\x41\x1D\x13\x4E\x45\x70\x54", 16));
  // The buffer in Guid starts uninitialised, so these zeros have to be written by MusicTagAsfGuid
  // itself.
  EXPECT_EQ(Guid(5), std::string(16, '\0'));
  const std::string bytes = Guid(MUSICTAG_ASF_HEADER_EXTENSION);
  EXPECT_TRUE(MusicTagAsfIsGuid(reinterpret_cast<const uint8_t*>(bytes.data()), MUSICTAG_ASF_HEADER_EXTENSION));
  EXPECT_FALSE(MusicTagAsfIsGuid(reinterpret_cast<const uint8_t*>(bytes.data()), MUSICTAG_ASF_HEADER));
}

TEST(MusicTagAsfTest, MutagenAttributesReadAsMutagenReadsThem) {
  const GeneratedMedia& media = GeneratedMedia::Get();
  ASSERT_TRUE(media.Ok()) << media.Bytes("log.txt");
  OpenedFile file(media.Path("attributes.wma").string());
  ASSERT_TRUE(file.IsOpen());
  auto [first, last] = media.Expected().equal_range("attributes.wma");
  std::set<std::string> expectedObjects;
  for (auto it = first; it != last; ++it) {
    const ExpectedItem& item = it->second;
    if (item.kind == "text") {
      const std::string expected = ExpectedText(item, true);
      EXPECT_EQ(file.DecodedText(std::stoi(item.fields[0])), expected) << "field " << item.fields[0];
    } else if (item.kind == "picture") {
      uint32_t offset = 0;
      uint32_t size = 0;
      uint8_t kind = 0;
      uint32_t format = 0;
      ASSERT_EQ(MusicTagGetPicture(file.Handle(), std::stoi(item.fields[0]), 0, &offset, &size, &kind, &format),
                MUSICTAG_OK)
          << "picture " << item.fields[0];
      EXPECT_EQ(format, static_cast<uint32_t>(std::stoi(item.fields[1])));
      EXPECT_EQ(file.ReadRange(offset, size), media.Bytes(item.fields[2]));
    } else if (item.kind == "analysis") {
      expectedObjects.insert(media.Bytes(item.fields[1]));
    }
  }
  // One object in each of the two header objects (raw, and GEOB-form); their order follows the file.
  std::set<std::string> objects;
  // Asks for one object more than the two expected, so that a third with other content would enter
  // the set and fail the comparison.
  for (int32_t i = 0; i < 3; ++i) {
    uint32_t offset = 0;
    uint32_t size = 0;
    if (MusicTagFindAnalysisObject(file.Handle(), i, &offset, &size) != MUSICTAG_OK) break;
    objects.insert(file.ReadRange(offset, size));
  }
  EXPECT_EQ(objects, expectedObjects);
}

TEST(MusicTagAsfTest, ContentDescriptionTextsAreCappedAndMarked) {
  const std::string title = "\xFF\xFE" + Utf16Le(std::string(1499, 't'));  // 3000 bytes
  const std::string bytes =
      AsfFile({ContentDescription(title, Utf16Le("Author")), Extended({Descriptor("WM/Genre", 0, Name("Genre"))})});
  Recorder recorder;
  auto reader = AsfReader(bytes);
  recorder.Install(*reader);
  ASSERT_EQ(reader->Parse(), MUSICTAG_OK);
  ASSERT_EQ(recorder.texts.size(), 3u);
  EXPECT_EQ(recorder.texts[0].first, MUSICTAG_FIELD_TITLE);
  // The cap counts bytes and includes the mark: 2 bytes of mark and 511 characters make 1024.
  EXPECT_EQ(recorder.texts[0].second, title.substr(0, 1024));
  EXPECT_EQ(recorder.encodings[0], MUSICTAG_ENC_UTF16LE_BOM);
  EXPECT_EQ(recorder.texts[1], std::pair(int32_t{MUSICTAG_FIELD_ARTIST}, Utf16Le("Author")));
  EXPECT_EQ(recorder.encodings[1], MUSICTAG_ENC_UTF16LE);
  EXPECT_EQ(recorder.texts[2], std::pair(int32_t{MUSICTAG_FIELD_GENRE}, Name("Genre")));
}

TEST(MusicTagAsfTest, TrackNumbersAsTextOrNumber) {
  // Type 3 carries a 32 bit number, which becomes decimal Latin-1 text with its terminator
  // counted, so 7 gives two bytes. The number is taken as signed, hence -1 for 0xFFFFFFFF. A type
  // 4 value is passed over without failing the parse, whereas type 0 is text already and goes
  // through unchanged.
  const struct {
    std::string descriptor;
    bool reported;
    std::string text;
    int32_t encoding;
  } cases[] = {
      {Descriptor("WM/TrackNumber", 3, Le32(7)), true, std::string("7\0", 2), MUSICTAG_ENC_LATIN1},
      {Descriptor("WM/TrackNumber", 3, Le32(0xFFFFFFFF)), true, std::string("-1\0", 3), MUSICTAG_ENC_LATIN1},
      {Descriptor("WM/TrackNumber", 4, Le64(7)), false, "", 0},
      {Descriptor("WM/TrackNumber", 0, Name("9")), true, Name("9"), MUSICTAG_ENC_UTF16LE},
      {Descriptor("WM/TrackNumber", 3, "\x07"), false, "", 0},  // too short for a number: malformed
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Recorder recorder;
    auto reader = AsfReader(AsfFile({Extended({cases[i].descriptor})}));
    recorder.Install(*reader);
    const int32_t result = reader->Parse();
    EXPECT_EQ(result, i == 4 ? MUSICTAG_E_MALFORMED : MUSICTAG_OK) << "case " << i;
    ASSERT_EQ(recorder.texts.size(), cases[i].reported ? 1u : 0u) << "case " << i;
    if (!cases[i].reported) continue;
    EXPECT_EQ(recorder.texts[0], std::pair(int32_t{MUSICTAG_FIELD_TRACK}, cases[i].text)) << "case " << i;
    EXPECT_EQ(recorder.encodings[0], cases[i].encoding) << "case " << i;
  }
}

TEST(MusicTagAsfTest, AnalysisObjectsAndPicturesInBothObjects) {
  const std::string raw = KrmdfChunk("GBPM", Be32(0x43000000));
  const std::string wrapped = KrmdfChunk("GBPM", Be32(0x42F00000));
  const std::string bytes = AsfFile({
      Extended({Descriptor("KRMDF", 1, raw), Descriptor("WM/Picture", 1, WmPicture(3, "image/gif", "gif-data")),
                Descriptor("GN/UniqueFileIdentifier", 1, "ufid-bytes")}),
      Library({LibraryRecord("KRMDF", 1, GeobForm(wrapped)),
               LibraryRecord("WM/Picture", 1, WmPicture(4, "image/png", "png-data")),
               LibraryRecord("WM/AlbumTitle", 0, Name("not here"))}),
  });
  Recorder recorder;
  auto reader = AsfReader(bytes);
  recorder.Install(*reader);
  ASSERT_EQ(reader->Parse(), MUSICTAG_OK);
  auto at = [&](std::pair<int64_t, int64_t> range) {
    return bytes.substr(static_cast<size_t>(range.first), static_cast<size_t>(range.second));
  };
  ASSERT_EQ(recorder.analyses.size(), 2u);
  EXPECT_EQ(at(recorder.analyses[0]), raw);
  // The range starts behind the 31 byte GEOB prefix, so a caller gets the bare object in both
  // forms.
  EXPECT_EQ(at(recorder.analyses[1]), wrapped);
  ASSERT_EQ(recorder.pictures.size(), 2u);
  EXPECT_EQ(at({recorder.pictures[0].offset, recorder.pictures[0].size}), "gif-data");
  // A MIME type without a format of its own does not drop the picture; range and kind are still
  // reported.
  EXPECT_EQ(recorder.pictures[0].format, MUSICTAG_FORMAT_UNKNOWN);
  EXPECT_EQ(recorder.pictures[0].kind, 3);
  EXPECT_EQ(at({recorder.pictures[1].offset, recorder.pictures[1].size}), "png-data");
  EXPECT_EQ(recorder.pictures[1].format, MUSICTAG_FORMAT_PNG);
  EXPECT_TRUE(recorder.texts.empty());  // library records carry no texts
  ASSERT_EQ(recorder.ufids.size(), 1u);
  EXPECT_EQ(at(recorder.ufids[0]), "ufid-bytes");
}

TEST(MusicTagAsfTest, ACallbackResultOtherThanZeroEndsTheWalk) {
  const std::string bytes = AsfFile({ContentDescription(Utf16Le("T"), Utf16Le("A"))});
  auto reader = AsfReader(bytes);
  int calls = 0;
  reader->SetTextFieldCallback(
      [](void* user, const uint8_t*, uint32_t, int32_t, int32_t) {
        ++*static_cast<int*>(user);
        return 2;
      },
      &calls);
  // Parse hands back the callback's own value, and the author is no longer reported once the title
  // has stopped the walk.
  EXPECT_EQ(reader->Parse(), 2);
  EXPECT_EQ(calls, 1);
}

TEST(MusicTagAsfTest, SizesPastTheObjectOrFileAreMalformed) {
  const std::string picture = WmPicture(3, "image/jpeg", "jpeg");
  // The sizes go wrong at different levels: an object size of 10 is smaller than the 24 byte
  // header, 5000 exceeds a file of 30 bytes, a picture value ends before its size field is
  // complete, a 40 character MIME type is longer than accepted, and a name length of 65535 has 5
  // bytes behind it.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      // truncated-picture.wma: a library record claims 4 GiB of picture data.
      {"truncated-picture.wma",
       AsfFile({Library({Le16(0) + Le16(0) + Le16(22) + Le16(1) + Le32(0xFFFFFFF0) + Name("WM/Picture") + picture})})},
      {"short-object.wma", Guid(MUSICTAG_ASF_HEADER) + Le64(10) + std::string(40, 'x')},
      {"past-end.wma", Guid(MUSICTAG_ASF_HEADER) + Le64(5000) + Le32(1) + "\x01\x02"},
      {"short-picture.wma", AsfFile({Extended({Descriptor("WM/Picture", 1, "\x03\x00")})})},
      {"long-mime.wma", AsfFile({Extended({Descriptor("WM/Picture", 1, WmPicture(3, std::string(40, 'm'), "x"))})})},
      {"long-name.wma", AsfFile({Extended({Le16(0xFFFF) + "short"})})},
  };
  for (const auto& c : cases) {
    OpenedFile file(Scratch().Write(c.name, c.bytes));
    ASSERT_TRUE(file.IsOpen()) << c.name;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint8_t kind = 0;
    uint32_t format = 0;
    // A kind of 255 accepts whatever picture comes, so the walk has to reach the damaged part. The
    // answer must be malformed, not merely not found.
    EXPECT_EQ(MusicTagGetPicture(file.Handle(), 255, 0, &offset, &size, &kind, &format), MUSICTAG_E_MALFORMED)
        << c.name;
  }
}

TEST(MusicTagAsfTest, ValuesWriteTheirRecordBack) {
  const std::string descriptor = Descriptor("WM/Genre", 0, Name("Genre"));
  MemoryStream stream(descriptor);
  auto owned = std::make_unique<MusicTagAsfDescriptor>();
  ASSERT_EQ(owned->Read(stream.Get()), MUSICTAG_OK);
  EXPECT_EQ(MusicTagAsfAttributeKind(*owned), MUSICTAG_ASF_ATTR_GENRE);
  MusicTagOwned<MusicTagAsfDescriptor> holder(owned.release(), true);
  MusicTagAsfValue<MusicTagAsfDescriptor> value(holder);
  StringOutput out;
  ASSERT_EQ(value.Write(stream.Get(), &out), MUSICTAG_OK);
  EXPECT_EQ(out.data, descriptor);

  const std::string record = LibraryRecord("KRMDF", 1, "object");
  MemoryStream libraryStream(record);
  auto library = std::make_unique<MusicTagAsfLibraryRecord>();
  ASSERT_EQ(library->Read(libraryStream.Get()), MUSICTAG_OK);
  EXPECT_EQ(MusicTagAsfLibraryAttributeKind(*library), MUSICTAG_ASF_ATTR_ANALYSIS);
  MusicTagOwned<MusicTagAsfLibraryRecord> libraryHolder(library.release(), true);
  MusicTagAsfAnalysis<MusicTagAsfLibraryRecord> analysis(libraryHolder);
  int64_t offset = 0;
  int64_t size = 0;
  // The range counts from the start of the stream: 12 bytes of fixed fields and 12 of name put the
  // 6 byte object at offset 24.
  ASSERT_EQ(analysis.BodyRange(libraryStream.Get(), &offset, &size), MUSICTAG_OK);
  EXPECT_EQ(record.substr(static_cast<size_t>(offset), static_cast<size_t>(size)), "object");
  StringOutput libraryOut;
  ASSERT_EQ(analysis.Write(libraryStream.Get(), &libraryOut), MUSICTAG_OK);
  EXPECT_EQ(libraryOut.data, record);
}
