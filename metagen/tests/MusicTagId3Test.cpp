/*
 * Tests ID3v2 reading at several levels: headers and frame bodies taken straight from memory,
 * album art written and read back, and whole files queried through the public calls. A frame body
 * object is built on a header that has already been read from the stream, and RangeOf performs
 * that sequence for several of the frame tests. Files come either from a Mutagen generator, whose
 * expected items drive the checks, or from tags put together by hand and written to a scratch
 * directory. The accepted UFID owners are shared state that outlasts a test unless it is reset.
 */
#include <gtest/gtest.h>

#include "MusicTagTestSupport.h"
#include "parsers/id3v2/MusicTagId3Frame.h"
#include "parsers/id3v2/MusicTagReaderId3.h"

using namespace musictag_test;

namespace {

// A frame header of the given class read from the start of bytes.
template <class Header>
std::unique_ptr<Header> ReadHeader(MemoryStream& stream) {
  auto header = std::make_unique<Header>();
  // EXPECT is used because the ASSERT macros return without a value, which a function with a
  // result does not allow.
  EXPECT_EQ(header->Read(stream.Get()), MUSICTAG_OK);
  return header;
}

// Reads a 2.3 frame header from the start of the frame, builds a Body on it and asks for the
// body's range. Stream and body are static so that the pointer stored in out still works after the
// return, but only until the next call with the same template arguments replaces them. Failures of
// BodyRange are returned and not asserted, which lets callers test malformed frames. The trailing
// arguments go to the constructor of Body.
template <class Body, class... Args>
int32_t RangeOf(const std::string& frame, int64_t* offset, int64_t* size, Body** out = nullptr, Args... args) {
  static std::unique_ptr<MemoryStream> stream;
  static std::unique_ptr<Body> body;
  stream = std::make_unique<MemoryStream>(frame);
  MusicTagOwned<MusicTagFrameHeader> header(ReadHeader<MusicTagFrameHeaderV23>(*stream).release(), true);
  body = std::make_unique<Body>(header, args...);
  if (out != nullptr) *out = body.get();
  // BodyRange has to scan forward to find its range, yet it must leave the stream where it was,
  // also when it fails.
  int64_t before = 0;
  (*stream)->Tell(&before);
  const int32_t result = body->BodyRange(stream->Get(), offset, size);
  int64_t after = -1;
  (*stream)->Tell(&after);
  EXPECT_EQ(before, after) << "the position is given back";
  return result;
}

// Installs the accepted UFID owners for one scope and sets them back to empty at its end, even
// when a failed ASSERT leaves the test early. Scopes must not be nested, since the inner
// destructor would clear the owners of the outer one as well.
class UfidOwners {
 public:
  UfidOwners(const std::string& withScheme, const std::string& withoutScheme) {
    MusicTagSetUfidOwnersForTesting(withScheme, withoutScheme);
  }
  ~UfidOwners() { MusicTagSetUfidOwnersForTesting("", ""); }
};

}  // namespace

TEST(MusicTagId3Test, TagHeaderAcceptsTheKnownRevisionsAndMpegFrames) {
  const std::string tail(20, 'x');
  // Revisions 2.2.0, 2.3.0 and 2.4.0 map to version codes 1, 2 and 3, and 2.3.1 shares code 3 with
  // 2.4.0. Leading zero bytes are skipped and move the start of the data, so three of them give 3
  // + 10 = 13. A stream that begins with an MPEG frame is accepted as having no tag. The header
  // claims 100 bytes while 20 follow, so reading it does not depend on the tag being complete.
  const struct {
    std::string bytes;
    int32_t result;
    int32_t versionCode;
    int64_t dataStart;
  } cases[] = {
      {std::string("ID3\x03\x00\x00", 6) + Synchsafe(100) + tail, MUSICTAG_OK, 2, 10},
      {std::string("ID3\x03\x01\x00", 6) + Synchsafe(100) + tail, MUSICTAG_OK, 3, 10},
      {std::string("ID3\x04\x00\x00", 6) + Synchsafe(100) + tail, MUSICTAG_OK, 3, 10},
      {std::string("ID3\x02\x00\x00", 6) + Synchsafe(100) + tail, MUSICTAG_OK, 1, 10},
      {std::string("ea3\x03\x00\x00", 6) + Synchsafe(100) + tail, MUSICTAG_OK, 2, 10},
      {std::string(3, '\0') + std::string("ID3\x03\x00\x00", 6) + Synchsafe(100) + tail, MUSICTAG_OK, 2, 13},
      {"\xFF\xFB\x90\x00" + tail, MUSICTAG_OK, 2, 0},
      {std::string("\xFF\x00\x90\x00", 4) + tail, MUSICTAG_E_MALFORMED, 0, 0},
      {std::string("ID3\x02\x01\x00", 6) + Synchsafe(100) + tail, MUSICTAG_E_MALFORMED, 0, 0},
      {std::string("ID3\x05\x00\x00", 6) + Synchsafe(100) + tail, MUSICTAG_E_MALFORMED, 0, 0},
      {"TAG" + tail, MUSICTAG_E_MALFORMED, 0, 0},
      {"ID3\x03", MUSICTAG_E_SHORTREAD, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    MemoryStream stream(cases[i].bytes);
    MusicTagId3Header header;
    ASSERT_EQ(header.Read(stream.Get()), cases[i].result) << "case " << i;
    if (cases[i].result != MUSICTAG_OK) continue;
    int64_t here = -1;
    stream->Tell(&here);
    EXPECT_EQ(header.VersionCode(), cases[i].versionCode) << "case " << i;
    EXPECT_EQ(header.dataStart, cases[i].dataStart) << "case " << i;
    // The stream is left where the frames begin. Without a tag that is position 0, so the bytes
    // looked at must be given back.
    EXPECT_EQ(here, cases[i].dataStart) << "case " << i;
    EXPECT_EQ(header.size, cases[i].dataStart == 0 ? 0u : 100u) << "case " << i;
  }
}

TEST(MusicTagId3Test, FrameHeadersClassifyTheirIdsPerRevision) {
  // The same id can mean different things per revision: TXXX has a kind of its own in 2.3 but
  // counts as other in 2.4, and the 2.2 form UFI is not matched to UFID although PIC and TT2 do
  // find their longer names. Ids are case sensitive, and an id of zero bytes marks padding. The
  // 200 byte body matters because 2.4 sizes hold seven bits per byte, so 200 = 1 * 128 + 72 needs
  // two of them.
  const struct {
    std::string bytes;
    int version;
    int32_t kind;
    uint32_t size;
  } cases[] = {
      {Frame23("TXXX", "abc"), 3, MUSICTAG_FRAME_TXXX, 3},
      {Frame24("TXXX", "abc"), 4, MUSICTAG_FRAME_OTHER, 3},
      {Frame24("APIC", std::string(200, 'a')), 4, MUSICTAG_FRAME_APIC, 200},
      {Frame22("PIC", "abc"), 2, MUSICTAG_FRAME_APIC, 3},
      {Frame22("TT2", "abc"), 2, MUSICTAG_FRAME_TIT2, 3},
      {Frame22("UFI", "abc"), 2, MUSICTAG_FRAME_OTHER, 3},
      {Frame23("UFID", "abc"), 3, MUSICTAG_FRAME_UFID, 3},
      {std::string(10, '\0'), 3, MUSICTAG_FRAME_PADDING, 0},
      {Frame23("tit2", "abc"), 3, MUSICTAG_FRAME_OTHER, 3},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    MemoryStream stream(cases[i].bytes);
    std::unique_ptr<MusicTagFrameHeader> header;
    if (cases[i].version == 2) header = std::make_unique<MusicTagFrameHeaderV22>();
    if (cases[i].version == 3) header = std::make_unique<MusicTagFrameHeaderV23>();
    if (cases[i].version == 4) header = std::make_unique<MusicTagFrameHeaderV24>();
    ASSERT_EQ(header->Read(stream.Get()), MUSICTAG_OK) << "case " << i;
    EXPECT_EQ(header->Kind(), cases[i].kind) << "case " << i;
    EXPECT_EQ(header->bodySize, cases[i].size) << "case " << i;
    // The frame starts at position 0, so the body position equals the header size, which is 6
    // bytes in 2.2 and 10 in the later revisions.
    EXPECT_EQ(header->bodyPosition, header->HeaderSize()) << "case " << i;
    // Writing the header back gives the bytes it came from.
    StringOutput out;
    ASSERT_EQ(MusicTagWriteFrameHeader(header.get(), &out), MUSICTAG_OK);
    EXPECT_EQ(out.data, cases[i].bytes.substr(0, static_cast<size_t>(header->HeaderSize()))) << "case " << i;
  }
}

TEST(MusicTagId3Test, TextFramesReportTheirEncodingAndKeepTheMark) {
  // Encoding byte 1 leaves the byte order to the mark. Without one, or with a text too short to
  // hold one, big endian is assumed. An unlisted value such as 7 is no error: the range is still
  // given and the encoding is reported as unknown. Only the empty body fails, because it lacks
  // even the encoding byte.
  const struct {
    std::string body;
    int32_t result;
    int32_t encoding;
  } cases[] = {
      {std::string("\x01\xFF\xFE\x41\x00", 5), MUSICTAG_OK, MUSICTAG_ENC_UTF16LE_BOM},
      {std::string("\x01\xFE\xFF\x00\x41", 5), MUSICTAG_OK, MUSICTAG_ENC_UTF16BE_BOM},
      {std::string("\x01\x00\x41\x00\x42", 5), MUSICTAG_OK, MUSICTAG_ENC_UTF16BE},
      {std::string("\x01\x41", 2), MUSICTAG_OK, MUSICTAG_ENC_UTF16BE},
      {std::string("\x02\x00\x41", 3), MUSICTAG_OK, MUSICTAG_ENC_UTF16BE},
      {std::string("\x03\x41\x42", 3), MUSICTAG_OK, MUSICTAG_ENC_UTF8},
      {std::string("\x00\x41\x42", 3), MUSICTAG_OK, MUSICTAG_ENC_LATIN1},
      {std::string("\x07\x41\x42", 3), MUSICTAG_OK, MUSICTAG_ENC_UNKNOWN},
      {std::string(), MUSICTAG_E_MALFORMED, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    int64_t offset = 0;
    int64_t size = 0;
    MusicTagTextFrame* frame = nullptr;
    ASSERT_EQ(RangeOf<MusicTagTextFrame>(Frame23("TIT2", cases[i].body), &offset, &size, &frame), cases[i].result)
        << "case " << i;
    if (cases[i].result != MUSICTAG_OK) continue;
    EXPECT_EQ(frame->GetEncoding(), cases[i].encoding) << "case " << i;
    // Ten header bytes and the encoding byte come before the text. A byte order mark stays inside
    // the range, so a 5 byte body gives size 4.
    EXPECT_EQ(offset, 11) << "case " << i;
    EXPECT_EQ(size, static_cast<int64_t>(cases[i].body.size()) - 1) << "case " << i;
  }
}

TEST(MusicTagId3Test, GeobCheckFindsTheKrmdfObjectStrictlyOrLeniently) {
  const std::string data(100, 'k');
  const std::string lenient = std::string("\x00", 1) + std::string("Application/KRMDF\0", 18) + std::string(1, '\0') +
                              std::string("d\0", 2) + data;
  const std::string strict = std::string("\x00", 1) + std::string("application/krmdf\0", 18) +
                             std::string("f.krm\0", 6) + std::string("USR_KRMDF\0", 10) + data;
  const std::string strictUtf16 = std::string("\x01", 1) + std::string("application/krmdf\0", 18) +
                                  std::string("\xFF\xFE\0\0", 4) + "\xFF\xFE" + Utf16Le("USR_KRMDF") +
                                  std::string(2, '\0') + data;
  const std::string otherMime = std::string("\x00", 1) + std::string("application/other\0", 18) + "\0\0" + data;
  const std::string truncated = std::string("\x00", 1) + std::string("application/krmdf\0", 18) + "name";
  // The strict pass wants the description USR_KRMDF, in Latin-1 or UTF-16, while the lenient one
  // settles for the MIME type, compared without regard to case. A different MIME type is skipped
  // by both. The truncated body is malformed to a single pass, but the two-pass check turns that
  // into a skip.
  const struct {
    const std::string* body;
    int32_t strictResult;
    int32_t lenientResult;
    int32_t twoPass;
  } cases[] = {
      {&lenient, MUSICTAG_SKIP, MUSICTAG_OK, MUSICTAG_OK},
      {&strict, MUSICTAG_OK, MUSICTAG_OK, MUSICTAG_OK},
      {&strictUtf16, MUSICTAG_OK, MUSICTAG_OK, MUSICTAG_OK},
      {&otherMime, MUSICTAG_SKIP, MUSICTAG_SKIP, MUSICTAG_SKIP},
      {&truncated, MUSICTAG_E_MALFORMED, MUSICTAG_E_MALFORMED, MUSICTAG_SKIP},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    MemoryStream stream(*cases[i].body);
    const auto n = static_cast<int64_t>(cases[i].body->size());
    int64_t remaining = -1;
    // Nothing rewinds the stream between these three calls, so each one has to find the start of
    // the body again by itself.
    EXPECT_EQ(MusicTagGeobAnalysisPass(stream.Get(), n, true, &remaining), cases[i].strictResult) << "case " << i;
    EXPECT_EQ(MusicTagGeobAnalysisPass(stream.Get(), n, false, &remaining), cases[i].lenientResult) << "case " << i;
    EXPECT_EQ(MusicTagGeobAnalysisCheck(stream.Get(), n, &remaining), cases[i].twoPass) << "case " << i;
    if (cases[i].twoPass == MUSICTAG_OK) {
      // What remains after the description is the object, here the 100 bytes of data.
      EXPECT_EQ(remaining, 100) << "case " << i;
    }
  }
  int64_t offset = 0;
  int64_t size = 0;
  ASSERT_EQ(RangeOf<MusicTagAnalysisFrame>(Frame23("GEOB", lenient), &offset, &size), MUSICTAG_OK);
  // The fields before the object take 1 + 18 + 1 + 2 = 22 bytes, so with the frame header it
  // starts at offset 32.
  EXPECT_EQ(offset, 10 + static_cast<int64_t>(lenient.size()) - 100);
  EXPECT_EQ(size, 100);
}

TEST(MusicTagId3Test, PictureFramesLocateTheImageAndItsFormat) {
  // The same bytes serve as image under each MIME type, which shows that the format comes from the
  // MIME type and not from the image: image/jpeg gives 0 although the data starts like a PNG.
  const std::string image = "\x89PNGimage";
  // Alternative spellings such as image/jpe and image/x-png are mapped to the usual formats, and
  // image/gif gives 255 without being refused. The description follows the encoding byte and needs
  // a two byte terminator in UTF-16, while the MIME type stays in single bytes. Literals are split
  // where the next letter would otherwise be read as part of a hex escape, as with the f of front.
  const struct {
    std::string frame;
    int32_t result;
    uint32_t format;
    uint8_t type;
  } cases[] = {
      {Frame23("APIC", std::string("\x00image/jpeg\0\x03"
                                   "front\0",
                                   19) +
                           image),
       MUSICTAG_OK, 0, 3},
      {Frame23("APIC", std::string("\x00image/jpe\0\x03\0", 13) + image), MUSICTAG_OK, 0, 3},
      {Frame23("APIC", std::string("\x01image/x-png\0\x04\xFF\xFE\x41\0\0\0", 20) + image), MUSICTAG_OK, 1, 4},
      {Frame23("APIC", std::string("\x00image/gif\0\x05\0", 13) + image), MUSICTAG_OK, 255, 5},
      {Frame23("APIC", "\x00" + std::string(40, 'm') + std::string("\0\x03\0", 3) + image), MUSICTAG_E_MALFORMED, 0, 0},
      {Frame23("APIC", std::string("\x00image/png\0\x03unterminated", 23)), MUSICTAG_E_MALFORMED, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    int64_t offset = 0;
    int64_t size = 0;
    MusicTagPictureFrame* frame = nullptr;
    // The constructor arguments are written with exact types because RangeOf deduces them and
    // passes them on through make_unique.
    ASSERT_EQ(RangeOf<MusicTagPictureFrame>(cases[i].frame, &offset, &size, &frame, uint8_t{0}, uint32_t{255}),
              cases[i].result)
        << "case " << i;
    if (cases[i].result != MUSICTAG_OK) continue;
    EXPECT_EQ(cases[i].frame.substr(static_cast<size_t>(offset), static_cast<size_t>(size)), image) << "case " << i;
    EXPECT_EQ(MusicTagGetPictureFormat(*frame), cases[i].format) << "case " << i;
    EXPECT_EQ(MusicTagGetPictureType(*frame), cases[i].type) << "case " << i;
  }
}

TEST(MusicTagId3Test, AlbumArtDescriptionsGiveKindAndIndexAndWriteBack) {
  const std::string image = "\xFF\xD8image\xFF\xD9";
  // The description is a marker followed by a decimal index, so LYRIC12 gives kind 128 with index
  // 12, and FTHBL70 gives kind 129 with index 70. In both the picture type byte is 0, so the kind
  // is derived from the marker. An unknown marker or a character after the digits makes the frame
  // malformed. Literals are split before a digit because a zero escape followed by 7 would be read
  // as one octal escape.
  const struct {
    std::string body;
    int32_t result;
    uint8_t kind;
    uint32_t index;
  } cases[] = {
      {std::string("\x00image/jpeg\0\x00LYRIC12\0", 21) + image, MUSICTAG_OK, 128, 12},
      {std::string("\x01image/png\0\x03\xFE\xFF\0F\0A\0E\0C\0A\0"
                   "3\0\0",
                   28) +
           image,
       MUSICTAG_OK, 3, 3},
      {std::string("\x01image/jpeg\0\x00\xFF\xFE"
                   "F\0T\0H\0B\0L\0"
                   "7\0"
                   "0\0\0\0",
                   31) +
           image,
       MUSICTAG_OK, 129, 70},
      {std::string("\x00image/jpeg\0\x00OTHER1\0", 20) + image, MUSICTAG_E_MALFORMED, 0, 0},
      {std::string("\x00image/jpeg\0\x00LYRIC1x\0", 21) + image, MUSICTAG_E_MALFORMED, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string frame = Frame23("APIC", cases[i].body);
    MemoryStream stream(frame);
    MusicTagOwned<MusicTagFrameHeader> header(ReadHeader<MusicTagFrameHeaderBoxed>(stream).release(), true);
    MusicTagAlbumArtFrame art(header, 0, 255);
    ASSERT_EQ(art.Check(stream.Get()), cases[i].result) << "case " << i;
    if (cases[i].result != MUSICTAG_OK) continue;
    EXPECT_EQ(MusicTagGetPictureType(art), cases[i].kind) << "case " << i;
    EXPECT_EQ(art.Index(), cases[i].index) << "case " << i;

    // Written back (id and flags, then a UTF-16 body) and read again: the same kind, index and image.
    StringOutput out;
    // The text is written as UTF-16 whatever it was before, so the output can differ from the
    // source frame. That is why it is read again and compared by its values and not byte by byte.
    ASSERT_EQ(art.Write(stream.Get(), &out), MUSICTAG_OK) << "case " << i;
    EXPECT_EQ(static_cast<int64_t>(out.data.size()), art.TotalSize()) << "case " << i;
    MemoryStream written(out.data);
    auto boxed = std::make_unique<MusicTagFrameHeaderBoxed>();
    // The written form has no size field. The reader must be told the body size, which is the
    // total less 6 bytes for the id and flags.
    ASSERT_EQ(boxed->ReadSized(written.Get(), static_cast<uint32_t>(out.data.size() - 6)), MUSICTAG_OK);
    MusicTagOwned<MusicTagFrameHeader> again(boxed.release(), true);
    MusicTagAlbumArtFrame reread(again, 0, 255);
    int64_t offset = 0;
    int64_t size = 0;
    ASSERT_EQ(reread.BodyRange(written.Get(), &offset, &size), MUSICTAG_OK) << "case " << i;
    EXPECT_EQ(MusicTagGetPictureType(reread), cases[i].kind) << "case " << i;
    EXPECT_EQ(reread.Index(), cases[i].index) << "case " << i;
    EXPECT_EQ(out.data.substr(static_cast<size_t>(offset), static_cast<size_t>(size)), image) << "case " << i;
  }
}

TEST(MusicTagId3Test, UfidMatchesOnlyAConfiguredOwner) {
  const std::string frame = Frame23("UFID", std::string("http://tags.example/info1\0id-bytes", 34));
  int64_t offset = 0;
  int64_t size = 0;
  {
    UfidOwners unset("", "");
    EXPECT_EQ(RangeOf<MusicTagUfidFrame>(frame, &offset, &size), MUSICTAG_SKIP);
  }
  {
    // The owner in the frame equals the first configured string, the one with the scheme. The
    // range then covers only the identifier behind the owner's terminator.
    UfidOwners set("http://tags.example/info1", "tags.example/info");
    ASSERT_EQ(RangeOf<MusicTagUfidFrame>(frame, &offset, &size), MUSICTAG_OK);
    EXPECT_EQ(frame.substr(static_cast<size_t>(offset), static_cast<size_t>(size)), "id-bytes");
    MusicTagUfidCheckFrame* check = nullptr;
    RangeOf<MusicTagUfidCheckFrame>(frame, &offset, &size, &check);
    MemoryStream stream(frame);
    MusicTagOwned<MusicTagFrameHeader> header(ReadHeader<MusicTagFrameHeaderV23>(stream).release(), true);
    MusicTagUfidCheckFrame checked(header);
    EXPECT_EQ(checked.Check(stream.Get()), MUSICTAG_OK);
    // The flag is read after Check, which is what examines the owner in the stream.
    EXPECT_TRUE(checked.OwnerAccepted());
  }
  // An owner longer than any accepted one is malformed.
  const std::string longOwner = Frame23("UFID", std::string(1100, 'o') + std::string(1, '\0') + "id");
  EXPECT_EQ(RangeOf<MusicTagUfidFrame>(longOwner, &offset, &size), MUSICTAG_E_MALFORMED);
}

TEST(MusicTagId3Test, FieldIdsOfFrameKinds) {
  // A result of -1 means that the frame kind fills no field under the given flag.
  EXPECT_EQ(MusicTagFieldForFrameKind(MUSICTAG_FRAME_TIT2, false), MUSICTAG_FIELD_TITLE);
  EXPECT_EQ(MusicTagFieldForFrameKind(MUSICTAG_FRAME_TYER, false), MUSICTAG_FIELD_YEAR);
  EXPECT_EQ(MusicTagFieldForFrameKind(MUSICTAG_FRAME_TPE2, false), -1);
  EXPECT_EQ(MusicTagFieldForFrameKind(MUSICTAG_FRAME_TOPE, true), MUSICTAG_FIELD_ARTIST);
  EXPECT_EQ(MusicTagFieldForFrameKind(MUSICTAG_FRAME_TXXX, true), -1);
}

TEST(MusicTagId3Test, MutagenTagsReadAsMutagenReadsThem) {
  const GeneratedMedia& media = GeneratedMedia::Get();
  ASSERT_TRUE(media.Ok()) << media.Bytes("log.txt");
  int files = 0;
  for (const char* name : {"id3v23-enc0.mp3", "id3v23-enc1.mp3", "id3v24-enc0.mp3", "id3v24-enc1.mp3",
                           "id3v24-enc2.mp3", "id3v24-enc3.mp3"}) {
    OpenedFile file(media.Path(name).string());
    ASSERT_TRUE(file.IsOpen()) << name;
    ++files;
    auto [first, last] = media.Expected().equal_range(name);
    for (auto it = first; it != last; ++it) {
      // The meaning of the fields depends on the item: a field id for a text, then kind, format
      // and image file for a picture, and index and object file for an analysis object.
      const ExpectedItem& item = it->second;
      if (item.kind == "text") {
        const std::string expected = ExpectedText(item, false);
        EXPECT_EQ(file.DecodedText(std::stoi(item.fields[0])), expected) << name << " field " << item.fields[0];
      } else if (item.kind == "picture") {
        uint32_t offset = 0;
        uint32_t size = 0;
        uint8_t kind = 0;
        uint32_t format = 0;
        ASSERT_EQ(MusicTagGetPicture(file.Handle(), std::stoi(item.fields[0]), 0, &offset, &size, &kind, &format),
                  MUSICTAG_OK)
            << name << " picture " << item.fields[0];
        EXPECT_EQ(format, static_cast<uint32_t>(std::stoi(item.fields[1]))) << name;
        EXPECT_EQ(file.ReadRange(offset, size), media.Bytes(item.fields[2])) << name;
      } else if (item.kind == "analysis") {
        uint32_t offset = 0;
        uint32_t size = 0;
        ASSERT_EQ(MusicTagFindAnalysisObject(file.Handle(), std::stoi(item.fields[0]), &offset, &size), MUSICTAG_OK)
            << name;
        EXPECT_EQ(file.ReadRange(offset, size), media.Bytes(item.fields[1])) << name;
      }
    }
    // Three pictures of any kind, in file order; no second analysis object; TXXX and UFID are no text.
    uint32_t offset = 0;
    uint32_t size = 0;
    uint8_t kind = 0;
    uint32_t format = 0;
    // Picture indexes count from zero, so index 2 is the third picture and index 3 must already be
    // missing.
    EXPECT_EQ(MusicTagGetPicture(file.Handle(), 255, 2, &offset, &size, &kind, &format), MUSICTAG_OK) << name;
    EXPECT_EQ(MusicTagGetPicture(file.Handle(), 255, 3, &offset, &size, &kind, &format), MUSICTAG_E_NOTFOUND);
    EXPECT_EQ(MusicTagFindAnalysisObject(file.Handle(), 1, &offset, &size), MUSICTAG_E_NOTFOUND) << name;
    EXPECT_EQ(file.DecodedText(MUSICTAG_FIELD_ALBUM_ARTIST), "<none>") << name;
  }
  EXPECT_EQ(files, 6);
}

TEST(MusicTagId3Test, HandBuiltTagsOfEveryForm) {
  const std::string image = "\xFF\xD8jpeg-data\xFF\xD9";
  // TP2 is placed ahead of TP1 so that a reader taking it for the artist would report Band. A 2.2
  // picture names its format with three letters, JPG, where later revisions have a MIME type.
  const std::string v22 = Id3Tag(Frame22("TP2", TextBody("Band")) + Frame22("TT2", TextBody("Title 2.2")) +
                                     Frame22("TP1", TextBody("Artist")) +
                                     Frame22("PIC", std::string("\x00JPG\x03"
                                                                "desc\0",
                                                                10) +
                                                        image),
                                 2) +
                          std::string(64, '\0') + "\xFF\xFB\x90\x00";
  const std::string ea3 = Id3Tag(Frame23("TIT2", TextBody("Ea3 title")), 3, "ea3");
  const std::string zeros = std::string(7, '\0') + Id3Tag(Frame24("TALB", TextBody("After zeros")), 4);
  // When a frame is repeated, the first one wins.
  const std::string twice = Id3Tag(Frame23("TIT2", TextBody("First")) + Frame23("TIT2", TextBody("Second")));
  // The text is longer than the 1024 bytes that are kept of a field.
  const std::string longText = Id3Tag(Frame23("TIT2", TextBody(std::string(3000, 'L'))));
  const std::string noTag = "\xFF\xFB\x90\x00" + std::string(400, 'a');

  OpenedFile v22File(Scratch().Write("v22.mp3", v22));
  EXPECT_EQ(v22File.DecodedText(MUSICTAG_FIELD_TITLE), "Title 2.2");
  EXPECT_EQ(v22File.DecodedText(MUSICTAG_FIELD_ARTIST), "Artist");  // TP2 is no artist in an .mp3
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t kind = 0;
  uint32_t format = 0;
  ASSERT_EQ(MusicTagGetPicture(v22File.Handle(), 3, 0, &offset, &size, &kind, &format), MUSICTAG_OK);
  EXPECT_EQ(v22File.ReadRange(offset, size), image);
  EXPECT_EQ(format, MUSICTAG_FORMAT_JPEG);

  OpenedFile ea3File(Scratch().Write("title.aa3", ea3));
  EXPECT_EQ(ea3File.DecodedText(MUSICTAG_FIELD_TITLE), "Ea3 title");
  OpenedFile zerosFile(Scratch().Write("zeros.mp3", zeros));
  EXPECT_EQ(zerosFile.DecodedText(MUSICTAG_FIELD_ALBUM), "After zeros");
  OpenedFile twiceFile(Scratch().Write("twice.mp3", twice));
  EXPECT_EQ(twiceFile.DecodedText(MUSICTAG_FIELD_TITLE), "First");
  OpenedFile longFile(Scratch().Write("long.mp3", longText));
  EXPECT_EQ(longFile.DecodedText(MUSICTAG_FIELD_TITLE), std::string(1024, 'L'));

  OpenedFile noTagFile(Scratch().Write("notag.mp3", noTag));
  ASSERT_TRUE(noTagFile.IsOpen());
  // A file without a tag opens normally and reports its fields as absent, and the queries below
  // answer not found, which keeps it apart from a damaged file.
  for (int32_t field : {0, 1, 2, 3, 6, 7}) EXPECT_EQ(noTagFile.DecodedText(field), "<none>");
  EXPECT_EQ(MusicTagGetPicture(noTagFile.Handle(), 255, 0, &offset, &size, &kind, &format), MUSICTAG_E_NOTFOUND);
  EXPECT_EQ(MusicTagFindAnalysisObject(noTagFile.Handle(), 0, &offset, &size), MUSICTAG_E_NOTFOUND);
}

TEST(MusicTagId3Test, PictureOrObjectPastTheEndOfTheFileIsMalformed) {
  // truncated-apic.mp3: the APIC frame claims 1 MiB in a file of a few hundred bytes.
  const std::string apic = Id3Tag(Frame23("TIT2", TextBody("T")) + "APIC" + Be32(1 << 20) + Be16(0) +
                                  std::string("\x00image/jpeg\0\x03\0", 14) + std::string(200, 'p'));
  // The frame is spelled out by hand because the declared size has to differ from the real one.
  // The fields before the data are complete, so only the size can make it fail.
  const std::string geob =
      Id3Tag("GEOB" + Be32(1 << 20) + Be16(0) + std::string("\x00", 1) + std::string("application/krmdf\0", 18) +
             std::string("\0USR_KRMDF\0", 11) + std::string(100, 'k'));
  for (const auto& [name, bytes] : {std::pair{"truncated-apic.mp3", apic}, std::pair{"truncated-geob.mp3", geob}}) {
    OpenedFile file(Scratch().Write(name, bytes));
    ASSERT_TRUE(file.IsOpen()) << name;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint8_t kind = 0;
    uint32_t format = 0;
    // Both queries fail on both files, even when the damaged frame is of the other sort. A walk
    // that meets a broken frame cannot tell what lies behind it, so it must not answer not found.
    EXPECT_EQ(MusicTagGetPicture(file.Handle(), 255, 0, &offset, &size, &kind, &format), MUSICTAG_E_MALFORMED) << name;
    EXPECT_EQ(MusicTagFindAnalysisObject(file.Handle(), 0, &offset, &size), MUSICTAG_E_MALFORMED) << name;
  }
  // The frame object on its own refuses the range as well.
  int64_t offset = 0;
  int64_t size = 0;
  const std::string frame = "APIC" + Be32(5000) + Be16(0) + std::string("\x00image/png\0\x03\0", 13) + "img";
  // The frame declares 5000 bytes, but the stream ends after 26, so BodyRange has to compare the
  // size with the stream itself.
  EXPECT_EQ(RangeOf<MusicTagPictureFrame>(frame, &offset, &size, nullptr, uint8_t{0}, uint32_t{255}),
            MUSICTAG_E_MALFORMED);
}
