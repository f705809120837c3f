/*
 * Pins down the layers below the tag queries: the buffered stream with its fill sizes, the
 * position and range guards, the byte-order helpers, file opening, the choice of a reader, and the
 * limits the queries put on their arguments. Most stream tests wrap a counting in-memory source,
 * so they can tell an answer from the buffer from one that reached the source. The counts build up
 * along a test, which makes the order of its calls part of the expectation. Later tests use small
 * crafted tags, a reader defined on the spot and a borrowed read function.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "MusicTagTestSupport.h"
#include "parsers/id3v2/MusicTagReaderId3.h"
#include "parsers/musictag/MusicTagReader.h"
#include "parsers/musictag/MusicTagStream.h"

using namespace musictag_test;

namespace {

// Byte i holds i * 13 modulo 256, so byte 20 holds 260 - 256 = 4. As 13 is odd, 256 neighbouring
// bytes all differ and a read from a slightly wrong place shows. Places a multiple of 256 apart
// look the same, which is why some tests check the source's ranges as well.
std::string Counting(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 13);
  return bytes;
}

}  // namespace

TEST(MusicTagStreamTest, ReadPastTheEndIsAShortRead) {
  MemoryStream stream(Counting(100));
  char buffer[10];
  ASSERT_EQ(stream->Seek(95, 0), MUSICTAG_OK);
  // Five bytes are left at position 95, and a read of ten is refused as a whole with an error
  // instead of a smaller count.
  EXPECT_EQ(stream->Read(buffer, 10), MUSICTAG_E_SHORTREAD);
  EXPECT_EQ(stream->Read(nullptr, 1), MUSICTAG_E_ARG);
  // Origins are 0 for the start, 1 for the current position and 2 for the end; 3 is none of them.
  EXPECT_EQ(stream->Seek(0, 3), MUSICTAG_E_ARG);
}

TEST(MusicTagStreamTest, ReadingAFileByteByByteFillsTheBufferFourTimes) {
  const std::string bytes = Counting(200000);
  MemoryStream stream(bytes);
  std::string read;
  char c = 0;
  while (stream->Read(&c, 1) == MUSICTAG_OK) read += c;
  EXPECT_EQ(read, bytes);
  // The first fill takes 4096 bytes, the next two 65536 each, and the last the remaining 64832.
  // The source also counts refused reads, so the final read past the end must not reach it at all.
  EXPECT_EQ(stream.Source()->reads, 4);
}

TEST(MusicTagStreamTest, SeeksInsideTheBufferedWindowStayOffTheSource) {
  MemoryStream stream(Counting(100000));
  char buffer[16];
  ASSERT_EQ(stream->Read(buffer, 16), MUSICTAG_OK);  // window [0, 4096)
  // Taken after the first read, so only seeks made from here on are counted.
  const int seeks = stream.Source()->seeks;
  int64_t here = 0;
  ASSERT_EQ(stream->Seek(4096, 0), MUSICTAG_OK);  // exactly the inner position
  EXPECT_EQ(stream.Source()->seeks, seeks);
  // Going back to 3 stays within the bytes already held. The position moves, as Tell and the next
  // byte show, while the source sees nothing.
  ASSERT_EQ(stream->Seek(3, 0), MUSICTAG_OK);
  EXPECT_EQ(stream.Source()->seeks, seeks);
  ASSERT_EQ(stream->Tell(&here), MUSICTAG_OK);
  EXPECT_EQ(here, 3);
  ASSERT_EQ(stream->Read(buffer, 1), MUSICTAG_OK);
  EXPECT_EQ(buffer[0], static_cast<char>(3 * 13));

  // One byte before the window reaches the source and empties the buffer.
  ASSERT_EQ(stream->Seek(70000, 0), MUSICTAG_OK);
  ASSERT_EQ(stream->Read(buffer, 1), MUSICTAG_OK);
  const int reads = stream.Source()->reads;
  ASSERT_EQ(stream->Seek(69999, 0), MUSICTAG_OK);
  EXPECT_EQ(stream.Source()->seeks, seeks + 2);
  ASSERT_EQ(stream->Read(buffer, 1), MUSICTAG_OK);
  // The byte at 69999 was not in the buffer, so it costs one more source read.
  EXPECT_EQ(stream.Source()->reads, reads + 1);
  EXPECT_EQ(buffer[0], static_cast<char>(69999 * 13));
}

// A walk reads a header where it lands and then mostly jumps on: only reading on takes 64 KiB.
TEST(MusicTagStreamTest, AFillAfterASeekIsSmallAndAFillThatGoesOnIsFull) {
  MemoryStream stream(Counting(300000));
  const struct {
    int64_t seekTo;  // -1: read on from where the stream is
    size_t read;
    std::pair<int64_t, int64_t> fill;  // the source read this causes
  } steps[] = {
      {-1, 8, {0, 4096}},          {-1, 4088, {0, 4096}},           {-1, 1, {4096, 65536}},
      {200000, 8, {200000, 4096}}, {203000, 2000, {204096, 65536}}, {299000, 1000, {299000, 1000}},
  };
  std::vector<char> buffer(4096);
  // The second step uses up the first window exactly, 8 + 4088 = 4096, so the last source read is
  // still the first one. The fifth lands inside [200000, 204096), takes 1096 bytes from there and
  // goes on at 204096 with a full fill. The sixth has only 1000 bytes left before the end of the
  // file and asks for no more.
  for (const auto& step : steps) {
    if (step.seekTo >= 0) {
      ASSERT_EQ(stream->Seek(step.seekTo, 0), MUSICTAG_OK);
    }
    ASSERT_EQ(stream->Read(buffer.data(), step.read), MUSICTAG_OK) << step.seekTo;
    EXPECT_EQ(stream.Source()->ranges.back(), step.fill) << step.seekTo << " " << step.read;
  }
  // Six steps but five source reads, because the second step was served from the buffer.
  EXPECT_EQ(stream.Source()->reads, 5);
}

TEST(MusicTagStreamTest, PositionGuardRestoresThePositionOnEveryExit) {
  MemoryStream stream(Counting(50));
  ASSERT_EQ(stream->Seek(7, 0), MUSICTAG_OK);
  {
    MusicTagPositionGuard guard;
    // Arming saves position 7; leaving the block restores it, although the seek to 40 came in
    // between.
    ASSERT_EQ(guard.Arm(stream.Get()), MUSICTAG_OK);
    EXPECT_EQ(guard.SavedPosition(), 7);
    stream->Seek(40, 0);
  }
  int64_t here = 0;
  stream->Tell(&here);
  EXPECT_EQ(here, 7);
  MusicTagPositionGuard unarmed;
  // An unarmed guard also goes out of scope here and has no stream to put back.
  EXPECT_EQ(unarmed.Arm(nullptr), MUSICTAG_E_ARG);
}

TEST(MusicTagStreamTest, BoundsGuardRefusesRangesPastTheEndWithoutWrapping) {
  MemoryStream stream(Counting(100));
  EXPECT_EQ(MusicTagCheckRange(stream.Get(), 0, 100), MUSICTAG_OK);
  // An empty range that starts exactly at the end is still inside.
  EXPECT_EQ(MusicTagCheckRange(stream.Get(), 100, 0), MUSICTAG_OK);
  EXPECT_EQ(MusicTagCheckRange(stream.Get(), 99, 2), MUSICTAG_E_MALFORMED);
  // Adding 1 to INT64_MAX would overflow, so the check has to refuse this range without forming
  // the sum.
  EXPECT_EQ(MusicTagCheckRange(stream.Get(), 1, INT64_MAX), MUSICTAG_E_MALFORMED);
  EXPECT_EQ(MusicTagCheckRange(stream.Get(), -1, 1), MUSICTAG_E_MALFORMED);
}

TEST(MusicTagStreamTest, ByteOrderReadersWritersAndCopyAgree) {
  MemoryStream stream("\x12\x34\x56\x78\x9A\xBC\xDE\xF0");
  uint32_t be = 0;
  uint16_t le = 0;
  // Each helper moves the stream on by what it reads: the first takes 12 34 56 78, the second 9A
  // BC, whose low byte comes first and so gives 0xBC9A.
  ASSERT_EQ(MusicTagReadU32BE(stream.Get(), &be), MUSICTAG_OK);
  ASSERT_EQ(MusicTagReadU16LE(stream.Get(), &le), MUSICTAG_OK);
  EXPECT_EQ(be, 0x12345678u);
  EXPECT_EQ(le, 0xBC9Au);
  EXPECT_EQ(MusicTagReadU32LE(nullptr, &be), MUSICTAG_E_ARG);
  StringOutput out;
  MusicTagWriteU32BE(&out, 0x12345678);
  MusicTagWriteU16LE(&out, 0xBC9A);
  MusicTagWriteU16BE(&out, 0xDEF0);
  MusicTagWriteU32LE(&out, 0x04030201);
  // The first three writes rebuild the stream's eight bytes by mixing both byte orders; the last
  // adds 01 02 03 04, the low byte of 0x04030201 first.
  EXPECT_EQ(out.data, std::string("\x12\x34\x56\x78\x9A\xBC\xDE\xF0\x01\x02\x03\x04", 12));
  stream->Seek(0, 0);
  StringOutput copy;
  EXPECT_EQ(MusicTagCopyBytes(&copy, stream.Get(), 8), MUSICTAG_OK);
  EXPECT_EQ(copy.data, out.data.substr(0, 8));
  // The copy before used up all eight bytes, so a single further byte is already a short read.
  EXPECT_EQ(MusicTagCopyBytes(&copy, stream.Get(), 1), MUSICTAG_E_SHORTREAD);
}

TEST(MusicTagStreamTest, FileOpensOnlyValidUtf8Paths) {
  const std::string path = Scratch().Write("plain.bin", "abc");
  MusicTagFile file;
  EXPECT_EQ(file.Open(nullptr), MUSICTAG_E_ARG);
  ASSERT_EQ(file.Open(path.c_str()), MUSICTAG_OK);
  EXPECT_EQ(file.Open(path.c_str()), MUSICTAG_E_OPEN);  // already open
  int64_t size = 0;
  EXPECT_EQ(file.GetSize(&size), MUSICTAG_OK);
  EXPECT_EQ(size, 3);
  file.Close();

  // A Latin-1 byte, an overlong slash and a surrogate are refused, not replaced.
  for (const char* bad : {"/tmp/caf\xe9.mp3", "/tmp/\xc0\xaf.mp3", "/tmp/\xed\xa0\x80.mp3"}) {
    // In the first path, E9 announces a three-byte sequence but a dot follows. In the second, C0
    // AF would decode to 2F, the slash, in two bytes instead of one. In the third, ED A0 80 would
    // decode to U+D800, half of a surrogate pair.
    MusicTagFile other;
    EXPECT_EQ(other.Open(bad), MUSICTAG_E_OPEN) << bad;
    EXPECT_EQ(MusicTagOpen(bad), nullptr) << bad;
  }
  EXPECT_TRUE(MusicTagIsValidUtf8("/tmp/caf\xc3\xa9 \xf0\x9f\x8e\xb5.mp3"));
  MusicTagFile missing;
  // A valid path to a file that does not exist gives the same code as a path that is refused.
  EXPECT_EQ(missing.Open((Scratch().Path() / "missing.mp3").c_str()), MUSICTAG_E_OPEN);
}

TEST(MusicTagStreamTest, OpenChoosesTheReaderByTheEndingIgnoringCase) {
  const std::string mp3 = Id3Tag(Frame23("TIT2", TextBody("T")));
  const std::string mp4 = Mp4File("");
  const struct {
    const char* name;
    const std::string* bytes;
    bool opens;
  } cases[] = {
      {"a.MP3", &mp3, true}, {"a.Zrw", &mp3, true},  {"a.aa3", &mp3, true},  {"a.M4A", &mp4, true},
      {"a.ma4", &mp4, true}, {"a.m4b", &mp4, true},  {"a.mp4", &mp4, true},  {"a.3gp", &mp4, true},
      {"a.3G2", &mp4, true}, {"a.3GP2", &mp4, true}, {"a.aac", &mp3, false}, {"a.flac", &mp3, false},
      {"a.wma", &mp3, true},  // the ASF reader checks nothing at open
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each file holds bytes the matching reader accepts, so a refusal of a.aac or a.flac comes
    // from the ending and not from the content.
    const std::string path = Scratch().Write(cases[i].name, *cases[i].bytes);
    MusicTagReader* reader = MusicTagOpen(path.c_str());
    EXPECT_EQ(reader != nullptr, cases[i].opens) << "case " << i << " " << cases[i].name;
    // Deleting null does nothing, so the refused cases need no branch.
    delete reader;
  }
  EXPECT_EQ(MusicTagOpen(".mp"), nullptr);
  EXPECT_EQ(MusicTagOpen(nullptr), nullptr);
  // An MP3 reader refuses a file without a tag header or an MPEG frame sync.
  EXPECT_EQ(MusicTagOpen(Scratch().Write("junk.mp3", "JUNKJUNKJUNK").c_str()), nullptr);
}

TEST(MusicTagStreamTest, QueriesCheckTheirArguments) {
  MusicTagHandle empty;
  uint32_t length = 0;
  int32_t encoding = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t kind = 0;
  uint32_t format = 0;
  char byte = 0;
  // Here both the length pointer and the reader are missing, and the argument error wins:
  // arguments are checked before the handle.
  EXPECT_EQ(MusicTagGetTextField(&empty, 1, nullptr, nullptr, &encoding), MUSICTAG_E_ARG);
  EXPECT_EQ(MusicTagGetTextField(&empty, 1, nullptr, &length, &encoding), MUSICTAG_E_NOREADER);
  EXPECT_EQ(MusicTagGetPicture(&empty, 255, -1, &offset, &size, &kind, &format), MUSICTAG_E_ARG);
  EXPECT_EQ(MusicTagGetPicture(&empty, 255, 0, &offset, &size, &kind, &format), MUSICTAG_E_NOREADER);
  EXPECT_EQ(MusicTagFindAnalysisObject(&empty, 0, nullptr, &size), MUSICTAG_E_ARG);
  EXPECT_EQ(MusicTagFindAnalysisObject(&empty, 0, &offset, &size), MUSICTAG_E_NOREADER);
  EXPECT_EQ(MusicTagReadBytes(&empty, 0, 1, 0, &byte, 1), MUSICTAG_E_NOREADER);
  // Closing a handle that never had a reader is allowed and leaves it empty.
  MusicTagClose(&empty);
  EXPECT_EQ(empty.reader, nullptr);
}

TEST(MusicTagStreamTest, ReadBytesStaysInsideTheObjectWithoutWrapping) {
  const std::string path = Scratch().Write("bytes.mp3", Id3Tag(Frame23("TIT2", TextBody("Title"))));
  OpenedFile file(path);
  ASSERT_TRUE(file.IsOpen());
  char buffer[8] = {};
  EXPECT_EQ(MusicTagReadBytes(file.Handle(), 0, 3, 0, buffer, 3), MUSICTAG_OK);
  EXPECT_EQ(std::string(buffer, 3), "ID3");
  // The object is 3 bytes long; skipping 1 and reading 3 would end at 4.
  EXPECT_EQ(MusicTagReadBytes(file.Handle(), 0, 3, 1, buffer, 3), MUSICTAG_E_ARG);
  EXPECT_EQ(MusicTagReadBytes(file.Handle(), 0, 3, 0, nullptr, 3), MUSICTAG_E_ARG);
  // offset + count wraps to 2 in 32 bits; the read must still be refused.
  EXPECT_EQ(MusicTagReadBytes(file.Handle(), 0, 3, 0xFFFFFFFFu, buffer, 3), MUSICTAG_E_ARG);
  // Even a read of nothing is refused when its start, 4, lies beyond the object's 3 bytes.
  EXPECT_EQ(MusicTagReadBytes(file.Handle(), 0, 3, 4, buffer, 0), MUSICTAG_E_ARG);
  // Inside the object but past the file: the read fails cleanly.
  EXPECT_EQ(MusicTagReadBytes(file.Handle(), 1000, 8, 0, buffer, 8), MUSICTAG_E_SHORTREAD);
}

TEST(MusicTagStreamTest, TextQueryCopiesAtMostTheBufferAndReportsTheFullLength) {
  const std::string path = Scratch().Write("short-buffer.mp3", Id3Tag(Frame23("TIT2", TextBody("Longer title"))));
  OpenedFile file(path);
  char buffer[4] = {};
  // Goes in as the room in the buffer and comes back as the whole length of the text. So 4 becomes
  // 12, and a caller can see that the text was cut.
  uint32_t length = 4;
  int32_t encoding = -1;
  ASSERT_EQ(MusicTagGetTextField(file.Handle(), MUSICTAG_FIELD_TITLE, buffer, &length, &encoding), MUSICTAG_OK);
  EXPECT_EQ(std::string(buffer, 4), "Long");
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(encoding, MUSICTAG_ENC_LATIN1);
  EXPECT_EQ(MusicTagGetTextField(file.Handle(), MUSICTAG_FIELD_GENRE, nullptr, &length, &encoding),
            MUSICTAG_E_NOTFOUND);
}

TEST(MusicTagStreamTest, AFailedPassLeavesTheCallbackSlotEmpty) {
  // The second frame claims more bytes than the file holds.
  const std::string tag = Id3Tag(Frame23("TALB", TextBody("Album")) + "TIT2" + Be32(5000) + Be16(0) + "x");
  const std::string path = Scratch().Write("damaged.mp3", tag);
  OpenedFile file(path);
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(file.DecodedText(MUSICTAG_FIELD_ALBUM), "Album");  // before the damage
  uint32_t length = 0;
  int32_t encoding = 0;
  EXPECT_EQ(MusicTagGetTextField(file.Handle(), MUSICTAG_FIELD_TITLE, nullptr, &length, &encoding),
            MUSICTAG_E_MALFORMED);
  // A query installs its own callback for the pass; it has to be gone after an error too, not only
  // after success.
  EXPECT_FALSE(file.Handle()->reader->HasTextCallback());
  // The failed title query must not spoil the answer for the album, which stands before the
  // damage.
  EXPECT_EQ(file.DecodedText(MUSICTAG_FIELD_ALBUM), "Album");
}

TEST(MusicTagStreamTest, ItemsBeyondTheQueriesThirtyTwoBitFieldsAreNotReported) {
  class WideReader : public MusicTagReader {
   public:
    int32_t Parse() override {
      // Cut to 32 bits, 2^32 would become offset 0 and look valid. The next picture, at 2^31,
      // would fit an unsigned field but is refused as well, so the limit lies below 2^31. Leaving
      // out an item is no error: the result stays MUSICTAG_OK and the pass goes on.
      int32_t result = ReportPicture(int64_t{1} << 32, 10, 3, 0);
      if (result == MUSICTAG_OK) result = ReportPicture(0x80000000LL, 10, 3, 0);
      if (result == MUSICTAG_OK) result = ReportPicture(100, 10, 3, 0);
      if (result == MUSICTAG_OK) result = ReportAnalysis(200, int64_t{1} << 31);
      return result;
    }
  };
  MusicTagHandle handle;
  MusicTagInitHandle(&handle, new WideReader(), 1);
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t kind = 0;
  uint32_t format = 0;
  // Index 0 is the picture at 100, so the two left out before it take up no index.
  ASSERT_EQ(MusicTagGetPicture(&handle, 255, 0, &offset, &size, &kind, &format), MUSICTAG_OK);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(MusicTagGetPicture(&handle, 3, 1, &offset, &size, &kind, &format), MUSICTAG_E_NOTFOUND);
  EXPECT_EQ(MusicTagFindAnalysisObject(&handle, 0, &offset, &size), MUSICTAG_E_NOTFOUND);
  MusicTagClose(&handle);
}

// A file on a borrowed reader reads through it, and its close leaves the reader's owner alone.
TEST(MusicTagStreamTest, ABorrowedReaderIsReadAndNeverClosed) {
  const std::string bytes = Counting(300);
  int reads = 0;
  // Reads at a given offset and returns the count, which is smaller than asked near the end, or -1
  // for an offset outside the bytes. It captures the bytes and the counter by reference, so both
  // have to outlive the file.
  MusicTagFile::PositionedReader reader = [&](void* buffer, size_t n, int64_t offset) -> int64_t {
    ++reads;
    if (offset < 0 || static_cast<size_t>(offset) > bytes.size()) return -1;
    const size_t got = std::min(n, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, got);
    return static_cast<int64_t>(got);
  };
  EXPECT_EQ(MusicTagBorrowFile(nullptr, 10), nullptr);
  // A size is required up front, and a negative one is refused.
  EXPECT_EQ(MusicTagBorrowFile(reader, -1), nullptr);
  MusicTagFile* file = MusicTagBorrowFile(reader, 300);
  ASSERT_NE(file, nullptr);
  int64_t size = 0;
  EXPECT_EQ(file->GetSize(&size), MUSICTAG_OK);
  EXPECT_EQ(size, 300);
  char tail[8] = {};
  // Four bytes back from the end of 300 is 296.
  ASSERT_EQ(file->Seek(-4, 2), MUSICTAG_OK);
  EXPECT_EQ(file->Read(tail, 4), MUSICTAG_OK);
  EXPECT_EQ(std::string(tail, 4), bytes.substr(296));
  EXPECT_EQ(file->Read(tail, 1), MUSICTAG_E_SHORTREAD);
  int64_t position = 0;
  EXPECT_EQ(file->Tell(&position), MUSICTAG_OK);
  EXPECT_EQ(position, 300);
  EXPECT_EQ(file->Borrow(reader, 300), MUSICTAG_E_OPEN);
  // One call fetched the tail, the other was the attempt at position 300 that came back short.
  // Asking for the size and the position called nothing, and the failed read left the position at
  // 300.
  EXPECT_EQ(reads, 2);
  file->Close();
  EXPECT_EQ(file->Read(tail, 1), MUSICTAG_E_NOREADER);
  // After closing, a read fails before it gets to the borrowed function, so the count stands
  // still.
  EXPECT_EQ(reads, 2);
  delete file;
}
