// Crafted pictures: the promoters' edge cases and the malformed files that once overran a buffer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "MetaGenTestSupport.h"
#include "PhotoTestSupport.h"
#include "photo/ExifParser.h"
#include "photo/ImagePromoters.h"
#include "photo/JpegPromoter.h"

using namespace photo_test;

namespace {

using RunEntry = uint32_t (*)(MetaGenContext*, MetaGenCancelPoll, MetaGenEmitRow, MetaGenFileRecord*);

// The value is compared as an optional, so an absent column and an empty string are different
// results.
struct Expect {
  const char* table;
  const char* column;
  std::optional<std::string> value;  // nullopt: the column is absent
};

// The name becomes the file name, so it also decides the title and extension the promoter sees. It
// may contain folders.
struct Case {
  const char* name;
  Bytes bytes;
  RunEntry run;
  std::vector<Expect> expects;
};

const std::optional<std::string> kAbsent = std::nullopt;

Bytes Le32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 24)};
}
Bytes Le16(uint32_t v) { return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes Be32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
               static_cast<uint8_t>(v)};
}

// Only the headers are meaningful: the file size field stays 0 and the pixels are 16 zero bytes. A
// negative height is stored in two's complement, which marks a top-down picture.
Bytes Bmp(uint32_t headerSize, int32_t width, int32_t height, uint32_t bits) {
  Bytes out{'B', 'M'};
  Append(out, Le32(0));
  Append(out, Le32(0));
  Append(out, Le32(14 + headerSize));
  Append(out, Le32(headerSize));
  // The 12-byte core header holds width and height in 16 bits; the longer headers hold them in 32.
  // Planes and bit depth follow in both.
  if (headerSize == 12) {
    Append(out, Le16(static_cast<uint16_t>(width)));
    Append(out, Le16(static_cast<uint16_t>(height)));
  } else {
    Append(out, Le32(static_cast<uint32_t>(width)));
    Append(out, Le32(static_cast<uint32_t>(height)));
  }
  Append(out, Le16(1));
  Append(out, Le16(bits));
  // Fills the header fields not written above with zeros. A 40-byte header gives 14 + 40 + 16 = 70
  // bytes.
  out.resize(14 + headerSize + 16, 0);
  return out;
}

// The version must have at least three characters, as exactly three are copied. The file ends with
// the trailer byte 0x3B and holds no image.
Bytes Gif(const char* version, uint32_t width, uint32_t height) {
  Bytes out{'G', 'I', 'F'};
  out.insert(out.end(), version, version + 3);
  Append(out, Le16(width));
  Append(out, Le16(height));
  Append(out, Bytes{0, 0, 0, 0, 0, 0, 0, 0x3B});
  return out;
}

Bytes PngChunk(const char* type, const Bytes& data) {
  Bytes out = Be32(static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type, type + 4);
  Append(out, data);
  Append(out, Be32(0));  // the CRC is not checked
  return out;
}

// The bit depth is fixed at 8 and the IDAT bytes are not real compressed data, so this suits
// readers of the header and chunk layout but not a decoder. The tail lands after IEND.
Bytes Png(uint32_t width, uint32_t height, uint8_t colourType, uint8_t interlace, const Bytes& tail = {}) {
  Bytes out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr = Be32(width);
  Append(ihdr, Be32(height));
  Append(ihdr, Bytes{8, colourType, 0, 0, interlace});
  Append(out, PngChunk("IHDR", ihdr));
  Append(out, PngChunk("IDAT", Bytes{1, 2, 3}));
  Append(out, PngChunk("IEND", {}));
  Append(out, tail);
  return out;
}

// A TIFF file of one IFD; orientationFirst puts an Orientation entry of the given count first.
Bytes Tiff(bool big, uint32_t width, uint32_t height, uint32_t photometric, int orientationCount,
           bool orientationFirst) {
  TiffWriter w(big);
  TiffWriter::Ifd ifd;
  // Built even when the count is 0, but then not added. The position is a parameter because a
  // count of 2 gives different results before and after the size entries.
  TiffWriter::Entry orientation = w.Short(274, 6, static_cast<uint32_t>(orientationCount));
  if (orientationCount > 0 && orientationFirst) ifd.entries.push_back(orientation);
  ifd.entries.push_back(w.Long(256, width));
  ifd.entries.push_back(w.Short(257, height));
  ifd.entries.push_back(w.Short(262, photometric));
  if (orientationCount > 0 && !orientationFirst) ifd.entries.push_back(orientation);
  return w.Build({ifd});
}

// Exif with IFD0 (orientation and whatever else is given), an Exif IFD and IFD1 with a thumbnail.
Bytes ExifTiff(bool big, std::vector<TiffWriter::Entry> ifd0Extra, std::vector<TiffWriter::Entry> exifEntries,
               const Bytes& thumbnail = {}, int64_t thumbnailLength = -1) {
  TiffWriter w(big);
  TiffWriter::Ifd ifd0;
  ifd0.entries = std::move(ifd0Extra);
  // The second argument is an index into the list given to Build: the Exif IFD must stay at
  // position 1.
  ifd0.entries.push_back(w.Pointer(34665, 1));
  TiffWriter::Ifd exif;
  exif.entries = std::move(exifEntries);
  std::vector<TiffWriter::Ifd> ifds{ifd0, exif};
  if (!thumbnail.empty()) {
    TiffWriter::Ifd ifd1;
    // Differs from the orientation the tests put in IFD0, so a mix-up of the picture's value and
    // the thumbnail's shows.
    ifd1.entries.push_back(w.Short(274, 8));
    ifd1.entries.push_back(w.BlobPointer(513));
    // The default of -1 writes the true length. Any value from 0 up is written as it is, which
    // lets a test claim more bytes than the segment holds.
    ifd1.entries.push_back(
        w.Long(514, static_cast<uint32_t>(thumbnailLength >= 0 ? thumbnailLength : thumbnail.size())));
    // Links IFD0 to IFD1, which is pushed next and gets index 2. The link is set on the vector's
    // element because ifd0 was already copied into it.
    ifds[0].next = 2;
    ifds.push_back(ifd1);
  }
  return w.Build(ifds, thumbnail);
}

// Used in failure messages only, where "-" stands for an absent column.
std::string Column(const CapturedRows& rows, const Expect& e) { return rows.Get(e.table, e.column).value_or("-"); }

class PhotoEdgeCaseTest : public ::testing::Test {
 protected:
  // Writes and runs each case with fresh rows. The promoter must return 0 and emit the three rows
  // in this order even for a picture it cannot parse; success or failure shows in the status
  // column instead.
  void RunCases(const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string path = folder_.path() + "/" + cases[i].name;
      // A case name may hold folders, and writing the file needs them to exist.
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      WriteFile(path, cases[i].bytes);
      CapturedRows rows;
      EXPECT_EQ(RunPromoter(cases[i].run, path, &rows), 0u) << "case " << i << " " << cases[i].name;
      EXPECT_EQ(rows.order, (std::vector<std::string>{"tbl_VPContent", "tbl_Photo", "tbl_Icon"}))
          << "case " << i << " " << cases[i].name;
      for (const Expect& e : cases[i].expects) {
        EXPECT_EQ(rows.Get(e.table, e.column), e.value)
            << "case " << i << " " << cases[i].name << " " << e.table << "." << e.column << " = " << Column(rows, e);
      }
    }
  }
  // GoogleTest builds a new fixture for each test, so file names need to differ only within one
  // test.
  metagen_test::TempFolder folder_;
};

// Status and codec of a picture that was read, was too large, or could not be parsed.
std::vector<Expect> Outcome(int status, int codec, std::optional<int> width = std::nullopt,
                            std::optional<int> height = std::nullopt) {
  // In these tests status 2 means read, 7 too large and 1 not parsed; a picture that could not be
  // parsed has codec 0.
  std::vector<Expect> e{{"tbl_VPContent", "status", std::to_string(status)},
                        {"tbl_Photo", "codec_type", std::to_string(codec)}};
  // A size left out is still checked: the column must then be absent. Outcome(1, 0, 10, 10) is the
  // case of a file refused after its size was found.
  e.push_back({"tbl_VPContent", "width", width ? std::optional(std::to_string(*width)) : kAbsent});
  e.push_back({"tbl_VPContent", "height", height ? std::optional(std::to_string(*height)) : kAbsent});
  return e;
}

// Adds to the list and replaces nothing, so a column named in both lists is checked against both
// values.
std::vector<Expect> With(std::vector<Expect> base, const std::vector<Expect>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

}  // namespace

TEST_F(PhotoEdgeCaseTest, HeaderReadersFollowTheirSizeLimits) {
  using namespace meta_gen;
  // The size limit depends on the encoding: 1920x1024 passes as a 24-bit BMP but not with a
  // palette, and 1024x768 passes as plain truecolour PNG but not interlaced or with a palette. GIF
  // passes at 960x544 and fails at 961. INT32_MIN is refused as a height because its positive
  // value does not fit in 32 bits. After IEND a whole chunk is accepted, while three stray bytes
  // fail the file but keep its size.
  RunCases({
      {"rgb.bmp", Bmp(40, 1920, 1024, 24), BmpPromoterRun, Outcome(2, 20, 1920, 1024)},
      {"palette.bmp", Bmp(40, 1920, 1024, 8), BmpPromoterRun, Outcome(7, 20, 1920, 1024)},
      {"topdown.bmp", Bmp(124, 20, -10, 32), BmpPromoterRun, Outcome(2, 20, 20, 10)},
      {"core.bmp", Bmp(12, 30, 20, 8), BmpPromoterRun, Outcome(2, 20, 30, 20)},
      {"odd-bits.bmp", Bmp(40, 30, 20, 2), BmpPromoterRun, Outcome(7, 20, 30, 20)},
      {"header52.bmp", Bmp(52, 30, 20, 24), BmpPromoterRun, Outcome(1, 0)},
      {"min-height.bmp", Bmp(40, 30, INT32_MIN, 24), BmpPromoterRun, Outcome(1, 0)},
      {"edge.gif", Gif("89a", 960, 544), GifPromoterRun, Outcome(2, 21, 960, 544)},
      {"wide.gif", Gif("87a", 961, 544), GifPromoterRun, Outcome(7, 21, 961, 544)},
      {"version.gif", Gif("88a", 10, 10), GifPromoterRun, Outcome(1, 0)},
      {"interlaced.png", Png(1024, 768, 2, 1), PngPromoterRun, Outcome(7, 18, 1024, 768)},
      {"truecolour.png", Png(1024, 768, 2, 0), PngPromoterRun, Outcome(2, 18, 1024, 768)},
      {"palette.png", Png(1024, 768, 3, 0), PngPromoterRun, Outcome(7, 18, 1024, 768)},
      {"topbit.png", Png(0x80000001, 10, 2, 0), PngPromoterRun, Outcome(1, 0)},
      {"after-iend.png", Png(10, 10, 6, 0, Bytes{1, 2, 3}), PngPromoterRun, Outcome(1, 0, 10, 10)},
      {"chunk-after-iend.png", Png(10, 10, 6, 0, PngChunk("tEXt", Bytes{'a'})), PngPromoterRun, Outcome(2, 18, 10, 10)},
      {"not-a-picture.png", Bytes{'h', 'e', 'l', 'l', 'o'}, PngPromoterRun,
       With(Outcome(1, 0), {{"tbl_VPContent", "title", "not-a-picture"}})},
      {"big.tif", Tiff(true, 100, 50, 2, 0, false), TiffPromoterRun,
       With(Outcome(2, 19, 100, 50), {{"tbl_VPContent", "orientation_type", kAbsent}})},
      {"xx.tif",
       [] {
         // Only the byte-order mark is changed; the rest stays big-endian. The expected size shows
         // that an unknown mark is read as big-endian.
         Bytes b = Tiff(true, 100, 50, 2, 0, false);
         b[0] = b[1] = 'X';
         return b;
       }(),
       TiffPromoterRun, Outcome(2, 19, 100, 50)},
      {"little.tif", Tiff(false, 100, 50, 2, 1, false), TiffPromoterRun,
       With(Outcome(2, 19, 100, 50), {{"tbl_VPContent", "orientation_type", "6"}})},
      {"orientation-last.tif", Tiff(false, 100, 50, 2, 2, false), TiffPromoterRun, Outcome(1, 0, 100, 50)},
      {"orientation-first.tif", Tiff(false, 100, 50, 2, 2, true), TiffPromoterRun, Outcome(2, 19, 100, 50)},
      {"palette.tif", Tiff(false, 1000, 600, 3, 0, false), TiffPromoterRun, Outcome(7, 19, 1000, 600)},
      {"rgb.tif", Tiff(false, 1000, 600, 2, 0, false), TiffPromoterRun, Outcome(2, 19, 1000, 600)},
  });
}

TEST_F(PhotoEdgeCaseTest, JpegReaderTakesSizeExifAndThumbnail) {
  using namespace meta_gen;
  // Entries go into a file of the same byte order as the writer that made them: be with
  // ExifTiff(true, ...), le with ExifTiff(false, ...).
  TiffWriter be(true);
  TiffWriter le(false);
  // Its 16x12 size differs from the size of every picture that carries it, so the icon columns
  // cannot be right by accident.
  const Bytes thumbnail = HeaderJpeg({}, 16, 12);
  const Bytes fullExif = ExifSegment(ExifTiff(false, {le.Short(274, 6), le.Ascii(33432, "Someone 2012")},
                                              {le.Undefined(36864, Bytes{'0', '2', '3', '0'})}, thumbnail));
  // Offset inside the segment, length running past its end.
  const Bytes longThumbnail = ExifSegment(ExifTiff(true, {}, {}, thumbnail, 5000));
  // An APP1 segment that is not Exif. The reader must pass over it and take the Exif segment that
  // follows.
  const Bytes xmp = Segment(0xFFE1, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'n', 's'});
  // The two orientations tell which of two Exif segments was used: with 3 before 6 the result is
  // 3, so the first valid one wins.
  const Bytes orientation3 = ExifSegment(ExifTiff(true, {be.Short(274, 3)}, {}));
  const Bytes orientation6 = ExifSegment(ExifTiff(true, {be.Short(274, 6)}, {}));
  // TIFF requires 42 here. With 43 the segment is passed over, the next Exif segment supplies the
  // orientation, and the picture is still read.
  const Bytes badHeader = ExifSegment(Bytes{'I', 'I', 43, 0, 8, 0, 0, 0});
  TiffWriter::Ifd loop0;
  loop0.entries.push_back(le.Short(274, 2));
  // next is an index into the list given to Build, while forcedNext below is a raw file offset.
  // Offset 8 is the first byte after the TIFF header, where IFD0 begins.
  loop0.next = 1;
  TiffWriter::Ifd loop1;
  // The second IFD describes the thumbnail, so this 9 is expected as the icon's width and not the
  // picture's.
  loop1.entries.push_back(le.Short(256, 9));
  loop1.forcedNext = 8;  // back to IFD0: the chain must end by its counter
  const Bytes looping = ExifSegment(le.Build({loop0, loop1}));
  TiffWriter::Ifd typed;
  // TIFF 6.0 defines types 1 to 12. An entry of another type must not stop the parser from reading
  // the orientation after it.
  typed.entries.push_back(TiffWriter::Raw(700, 13, 1, Bytes{0, 0, 0, 0}));
  typed.entries.push_back(le.Short(274, 5));
  const Bytes type13 = ExifSegment(le.Build({typed}));
  // Gives the size in IFD0 for a file without a start-of-frame segment, where the promoter falls
  // back on these tags.
  const Bytes ifd0Size = ExifSegment(ExifTiff(false, {le.Long(256, 640), le.Long(257, 480)}, {}));

  // The size is the byte length of the whole thumbnail file; width and height come from its own
  // header, and the orientation from IFD1.
  const std::vector<Expect> thumbnailColumns{{"tbl_Icon", "size", std::to_string(thumbnail.size())},
                                             {"tbl_Icon", "width", "16"},
                                             {"tbl_Icon", "height", "12"},
                                             {"tbl_Icon", "orientation_type", "8"}};
  // A baseline picture passes at 8000x5000 and is too large one column wider. Progressive pictures
  // have a lower limit: 960x544 passes and 1024x768 does not. The title ends at the last dot, so
  // "name.part.jpg" gives "name.part". Damage to the Exif data or thumbnail costs only those
  // columns, and the status stays 2.
  RunCases({
      {"baseline-max.jpg", HeaderJpeg({}, 8000, 5000), JpegPromoterRun, Outcome(2, 17, 8000, 5000)},
      {"baseline-over.jpg", HeaderJpeg({}, 8001, 5000), JpegPromoterRun, Outcome(7, 17, 8001, 5000)},
      {"progressive-over.jpg", HeaderJpeg({}, 1024, 768, true), JpegPromoterRun, Outcome(7, 17, 1024, 768)},
      {"progressive-edge.jpg", HeaderJpeg({}, 960, 544, true), JpegPromoterRun, Outcome(2, 17, 960, 544)},
      {"photo.JPG", HeaderJpeg({}, 10, 20), JpegPromoterRun, Outcome(2, 17, 10, 20)},
      {"name.part.jpg",
       HeaderJpeg({}, 10, 20),
       JpegPromoterRun,
       {{"tbl_VPContent", "title", "name.part"}, {"tbl_VPContent", "content_path_ext", "jpg"}}},
      {"full.jpg", HeaderJpeg(fullExif, 64, 48), JpegPromoterRun,
       With(With(Outcome(2, 17, 64, 48), thumbnailColumns), {{"tbl_VPContent", "orientation_type", "6"},
                                                             {"tbl_VPContent", "copyright", "Someone 2012"},
                                                             {"tbl_Photo", "exif_version", "0230"}})},
      {"thumbnail-past-app1.jpg",
       HeaderJpeg(longThumbnail, 64, 48),
       JpegPromoterRun,
       {{"tbl_Icon", "size", kAbsent}, {"tbl_Icon", "width", kAbsent}, {"tbl_VPContent", "status", "2"}}},
      {"xmp-then-exif.jpg",
       HeaderJpeg(xmp + orientation6, 8, 8),
       JpegPromoterRun,
       {{"tbl_VPContent", "orientation_type", "6"}}},
      {"two-exif.jpg",
       HeaderJpeg(orientation3 + orientation6, 8, 8),
       JpegPromoterRun,
       {{"tbl_VPContent", "orientation_type", "3"}}},
      {"bad-tiff-header.jpg",
       HeaderJpeg(badHeader + orientation6, 8, 8),
       JpegPromoterRun,
       {{"tbl_VPContent", "orientation_type", "6"}, {"tbl_VPContent", "status", "2"}}},
      {"ifd-loop.jpg",
       HeaderJpeg(looping, 8, 8),
       JpegPromoterRun,
       {{"tbl_VPContent", "orientation_type", "2"}, {"tbl_Icon", "width", "9"}, {"tbl_VPContent", "status", "2"}}},
      {"type13.jpg", HeaderJpeg(type13, 8, 8), JpegPromoterRun, {{"tbl_VPContent", "orientation_type", "5"}}},
      {"no-sof.jpg",
       [&] {
         Bytes b{0xFF, 0xD8};
         Append(b, ifd0Size);
         // A start-of-scan segment directly after the Exif data ends the header with no frame size
         // seen.
         Append(b, Segment(0xFFDA, Bytes{1, 1, 0, 0, 63, 0}));
         return b;
       }(),
       JpegPromoterRun, Outcome(2, 17, 640, 480)},
      {"no-soi.jpg", Bytes{0xFF, 0xD9, 0xFF, 0xD8}, JpegPromoterRun, Outcome(1, 0)},
  });
}

TEST_F(PhotoEdgeCaseTest, ConsolePathsBecomeTheConsoleForm) {
  const Bytes jpeg = HeaderJpeg({}, 8, 8);
  std::filesystem::create_directories(folder_.path() + "/ur0/photo/a");
  WriteFile(folder_.path() + "/ur0/photo/a/b.jpg", jpeg);
  const std::filesystem::path previous = std::filesystem::current_path();
  // The path has to begin with "ur0" to be taken for a console path, so the test steps into the
  // folder and passes a relative path.
  std::filesystem::current_path(folder_.path());
  CapturedRows rows;
  // The doubled slashes must be folded before the prefix is matched. A failed EXPECT does not
  // leave the test, so the working directory is restored on the next line either way.
  EXPECT_EQ(RunPromoter(meta_gen::JpegPromoterRun, "ur0//photo//a/b.jpg", &rows), 0u);
  std::filesystem::current_path(previous);
  EXPECT_EQ(rows.Get("tbl_VPContent", "content_path"), std::optional<std::string>("photo0:/a/b.jpg"));
  EXPECT_EQ(rows.Get("tbl_VPContent", "title"), std::optional<std::string>("b"));
}

TEST_F(PhotoEdgeCaseTest, CaptureDatesAreLocalTimeTurnedIntoUtc) {
  const char* previous = std::getenv("TZ");
  // Copied because the pointer from getenv may stop being valid once setenv changes the variable.
  // The pointer itself is still tested at the end to tell unset from empty.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  // Makes the C library take up the new zone before any time is converted.
  tzset();
  TiffWriter be(true);
  // Tag 36867, the time the picture was taken, goes into the Exif IFD and not into IFD0.
  auto dated = [&](const std::string& text) {
    return HeaderJpeg(ExifSegment(ExifTiff(true, {}, {be.Ascii(36867, text)})), 8, 8);
  };
  std::string plainCreated;
  {
    // A file without Exif shows which creation time the promoter uses when no capture date is
    // found.
    WriteFile(folder_.path() + "/plain.jpg", HeaderJpeg({}, 8, 8));
    CapturedRows rows;
    RunPromoter(meta_gen::JpegPromoterRun, folder_.path() + "/plain.jpg", &rows);
    plainCreated = rows.Get("tbl_VPContent", "created_time").value_or("");
  }
  struct DateCase {
    std::string text;
    bool fileTime;  // the file's creation time stays
    // Two hours are taken off: 10:20:30 becomes 08:20:30, and one o'clock on New Year's Day falls
    // in the year before. Zeros, blanks and a text without seconds are not dates, so the file's
    // own time stays.
    std::string created;
  } cases[] = {{"2012:05:01 10:20:30", false, "2012-05-01T08:20:30"},
               {"2012:01:01 01:00:00", false, "2011-12-31T23:00:00"},
               {"0000:00:00 00:00:00", true, ""},
               {"    :  :     :  :  ", true, ""},
               {"2012:05:01 10:20", true, ""}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = folder_.path() + "/dated" + std::to_string(i) + ".jpg";
    WriteFile(path, dated(cases[i].text));
    CapturedRows rows;
    ASSERT_EQ(RunPromoter(meta_gen::JpegPromoterRun, path, &rows), 0u);
    const std::string created = rows.Get("tbl_VPContent", "created_time").value_or("");
    if (cases[i].fileTime) {
      // The form YYYY-MM-DDTHH:MM:SS has 19 characters.
      EXPECT_EQ(created.size(), 19u) << "case " << i;
      // The first 13 characters reach to the hour. Minutes and seconds are left out because the
      // two files are written at different moments.
      EXPECT_EQ(created.substr(0, 13), plainCreated.substr(0, 13)) << "case " << i;
    } else {
      EXPECT_EQ(created, cases[i].created) << "case " << i;
    }
  }
  // A variable that was unset before must be removed again, since an empty TZ is not the same as
  // none.
  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(PhotoEdgeCaseTest, MultiPictureFilesReportTheRepresentativePicture) {
  using namespace meta_gen;
  // Three different sizes, so the reported width and height tell which picture was chosen.
  const Bytes left = HeaderJpeg({}, 64, 48);
  const Bytes right = HeaderJpeg({}, 32, 24);
  const Bytes third = HeaderJpeg({}, 16, 12);
  // Each entry gives the picture, its MP type code and whether it is the representative one. The
  // text after the list is the camera make.
  const Bytes vorn = MpoFile({{left, 0x020002, true}, {right, 0x020002, false}}, "VORN TQ-1");
  const Bytes other = MpoFile({{left, 0x020002, true}, {right, 0x020002, false}}, "Other");
  // One letter short of the make that is recognised, so a comparison that accepts a partial match
  // would give mpo_type 1 here.
  const Bytes shortMake = MpoFile({{left, 0x020002, true}, {right, 0x020002, false}}, "VOR");
  const Bytes panorama = MpoFile({{left, 0x020001, false}, {right, 0x020001, true}, {third, 0x020001, false}}, "Other");
  const Bytes multiAngle = MpoFile({{left, 0x020003, true}, {right, 0x020003, false}}, "Other");
  const Bytes threeViews =
      MpoFile({{left, 0x020002, true}, {right, 0x020002, false}, {third, 0x020002, false}}, "VORN");
  const std::vector<size_t> starts = PictureStarts(panorama);
  // The expectations below index up to starts[2], so the test must stop here if a picture start
  // was missed.
  ASSERT_EQ(starts.size(), 3u);
  // Two views give mpo_type 1 with the recognised make and 3 with another; three views give 2, a
  // panorama 4 and multiple angles 5. The representative's size is the distance to the next
  // picture's start, so for a first picture at offset 0 it equals the second start. A plain JPEG
  // named .mpo is refused, although the same kind of file passes as .jpg.
  RunCases({
      {"vorn.mpo", vorn, JpegPromoterRun,
       With(Outcome(2, 27, 64, 48), {{"tbl_Photo", "mpo_type", "1"},
                                     {"tbl_Photo", "rep_image_offset", "0"},
                                     {"tbl_Photo", "rep_image_size", std::to_string(PictureStarts(vorn)[1])}})},
      {"other.mpo", other, JpegPromoterRun, {{"tbl_Photo", "mpo_type", "3"}}},
      {"short-make.mpo", shortMake, JpegPromoterRun, {{"tbl_Photo", "mpo_type", "3"}}},
      {"panorama.mpo", panorama, JpegPromoterRun,
       With(Outcome(2, 27, 32, 24), {{"tbl_Photo", "mpo_type", "4"},
                                     {"tbl_Photo", "rep_image_offset", std::to_string(starts[1])},
                                     {"tbl_Photo", "rep_image_size", std::to_string(starts[2] - starts[1])}})},
      {"angles.mpo", multiAngle, JpegPromoterRun, {{"tbl_Photo", "mpo_type", "5"}}},
      {"three.mpo", threeViews, JpegPromoterRun, {{"tbl_Photo", "mpo_type", "2"}}},
      {"plain.mpo", left, JpegPromoterRun, Outcome(1, 0)},
  });
}

TEST_F(PhotoEdgeCaseTest, MalformedFilesFailCleanly) {
  using namespace meta_gen;
  // A start-of-frame segment too short to hold its size fields.
  Bytes sofShort{0xFF, 0xD8};
  // The payload holds the precision and a single byte of the height, with nothing for the width.
  Append(sofShort, Segment(0xFFC0, Bytes{8, 0}));
  // An Orientation entry whose count times 2 wraps to 4 in 32 bits.
  TiffWriter be(true);
  TiffWriter::Ifd wrap;
  // A wrapped length of 4 would seem to fit inside the entry itself, and the stored 6 would then
  // be reported. The column must be absent instead, while the picture is still read as 40x30.
  wrap.entries.push_back(TiffWriter::Raw(274, 3, 0x80000002u, be.U16(6)));
  const Bytes ifdCountWrap = HeaderJpeg(ExifSegment(be.Build({wrap})), 40, 30);
  // NumberOfImages so large that 16 times it wraps to 16 in 32 bits.
  const Bytes mpfCountWrap =
      MpoFile({{HeaderJpeg({}, 64, 48), 0x020002, true}, {HeaderJpeg({}, 8, 8), 0x020002, false}}, "VORN", 0x10000001u);
  RunCases({
      {"sof-short.jpg", sofShort, JpegPromoterRun, Outcome(1, 0)},
      {"ifd-count-wrap.jpg", ifdCountWrap, JpegPromoterRun,
       With(Outcome(2, 17, 40, 30), {{"tbl_VPContent", "orientation_type", kAbsent}})},
      {"mpf-count-wrap.mpo", mpfCountWrap, JpegPromoterRun, Outcome(1, 0)},
  });
  // Only the allocate and release callbacks are supplied; the parser has to work with the others
  // null.
  ExifParserCallbacks callbacks{[](size_t size, void*) { return std::malloc(size); },
                                nullptr,
                                [](void* p, void*) {
                                  std::free(p);
                                  return 0;
                                },
                                nullptr,
                                nullptr,
                                nullptr};
  // This file was written by RunCases above, so the direct call to the parser must come after it.
  const std::string mpfPath = folder_.path() + "/mpf-count-wrap.mpo";
  ExifParserContext* parser = nullptr;
  EXPECT_EQ(ExifParserOpen(mpfPath.c_str(), &callbacks, &parser), EXIF_E_NOTFOUND);
  // A failed open leaves no context behind, so there is nothing to close.
  EXPECT_EQ(parser, nullptr);
}

TEST_F(PhotoEdgeCaseTest, TheLargestExifSegmentIsCapturedWhole) {
  TiffWriter be(true);
  TiffWriter::Ifd ifd0;
  ifd0.entries.push_back(be.Ascii(271, "VORN TQ-1"));
  ifd0.entries.push_back(be.Short(274, 6));
  Bytes tiff = be.Build({ifd0});
  // The segment's length field counts its own 2 bytes and the 6-byte Exif mark, which leaves 65527
  // bytes for the TIFF data. The filler lies behind the IFD and no entry points to it.
  tiff.resize(65535 - 2 - 6, 0xAB);  // the length field reads 0xFFFF
  const Bytes segment = ExifSegment(tiff);
  // Bytes 0 and 1 are the marker and bytes 2 and 3 the length, so this confirms that the segment
  // really is of the largest size.
  ASSERT_EQ(segment[2], 0xFF);
  ASSERT_EQ(segment[3], 0xFF);
  const std::string path = folder_.path() + "/app1-max-length.jpg";
  WriteFile(path, HeaderJpeg(segment, 20, 10));

  ExifParserCallbacks callbacks{[](size_t size, void*) { return std::malloc(size); },
                                nullptr,
                                [](void* p, void*) {
                                  std::free(p);
                                  return 0;
                                },
                                nullptr,
                                nullptr,
                                nullptr};
  ExifParserContext* parser = nullptr;
  // The calls below need an open parser, so a failure has to end the test here.
  ASSERT_EQ(ExifParserOpen(path.c_str(), &callbacks, &parser), 0);
  ExifTagRecord record;
  char make[32] = {};
  // The result counts the terminating NUL: nine characters and one more.
  EXPECT_EQ(ExifParserGetMake(parser, &record, sizeof make, make), 10);
  EXPECT_STREQ(make, "VORN TQ-1");
  // The file has no multi-picture index, so there is no representative picture to report.
  EXPECT_EQ(ExifParserGetRepresentativeImage(parser), EXIF_E_NOTFOUND);
  EXPECT_EQ(ExifParserGetImageType(parser, 0), 0);
  EXPECT_EQ(ExifParserClose(parser), 0);

  // Runs the same file through the promoter, to show that the parser's result also reaches the
  // rows.
  CapturedRows rows;
  EXPECT_EQ(RunPromoter(meta_gen::JpegPromoterRun, path, &rows), 0u);
  EXPECT_EQ(rows.Get("tbl_VPContent", "orientation_type"), std::optional<std::string>("6"));
  EXPECT_EQ(rows.Get("tbl_VPContent", "status"), std::optional<std::string>("2"));
}

TEST_F(PhotoEdgeCaseTest, ExifParserRefusesBrokenStructures) {
  ExifParserCallbacks callbacks{[](size_t size, void*) { return std::malloc(size); },
                                nullptr,
                                [](void* p, void*) {
                                  std::free(p);
                                  return 0;
                                },
                                nullptr,
                                nullptr,
                                nullptr};
  // Returns the code of the open and closes the parser if there is one, so both accepted and
  // refused files can be passed without a leak.
  auto open = [&](const std::string& name, const Bytes& bytes) {
    const std::string path = folder_.path() + "/" + name;
    WriteFile(path, bytes);
    ExifParserContext* parser = nullptr;
    int32_t code = ExifParserOpen(path.c_str(), &callbacks, &parser);
    if (parser != nullptr) ExifParserClose(parser);
    return code;
  };
  // The start-of-image marker counts as a segment too: 1 + 62 + 1 = 64, the largest number
  // accepted. The next file has one more.
  Bytes many{0xFF, 0xD8};
  for (int i = 0; i < 62; ++i) Append(many, Segment(0xFFE5, Bytes{1}));  // SOS is the 64th segment
  Append(many, Segment(0xFFDA, Bytes{1}));
  Bytes tooMany{0xFF, 0xD8};
  for (int i = 0; i < 63; ++i) Append(tooMany, Segment(0xFFE5, Bytes{1}));
  Append(tooMany, Segment(0xFFDA, Bytes{1}));
  // MPEntry of 16 bytes for two pictures.
  Bytes mpo = MpoFile({{HeaderJpeg({}, 8, 8), 0x020002, true}, {HeaderJpeg({}, 8, 8), 0x020002, false}}, "X");
  const Bytes shortEntries = [&] {
    Bytes b = mpo;
    // The MPEntry count (32 bytes) sits in the index IFD; make it 16.
    for (size_t i = 0; i + 8 < b.size(); ++i) {
      // Looks for tag 0xB002 in little-endian order, type 7 and a count of 32, which is 16 bytes
      // for each of two pictures. Changing the count to 16 leaves an entry for one picture while
      // the index still says two.
      if (b[i] == 0x02 && b[i + 1] == 0xB0 && b[i + 2] == 7 && b[i + 3] == 0 && b[i + 4] == 32) {
        b[i + 4] = 16;
        break;
      }
    }
    return b;
  }();
  // Has an APP1 segment but no Exif data in it.
  const Bytes xmpFirst = HeaderJpeg(Segment(0xFFE1, Bytes{'h', 't', 't', 'p'}), 8, 8);
  EXPECT_EQ(open("sixty-four.jpg", many), 0);
  EXPECT_EQ(open("too-many.jpg", tooMany), static_cast<int32_t>(0x80000009));
  EXPECT_EQ(open("short-entries.mpo", shortEntries), EXIF_E_NOTFOUND);
  // A marker must start with 0xFF, and 0x12 does not. The next file ends in the middle of a marker
  // and gets a different code. Both constants have the top bit set, so they are negative as
  // int32_t.
  EXPECT_EQ(open("marker.jpg", Bytes{0xFF, 0xD8, 0x12, 0x34}), static_cast<int32_t>(0x80000008));
  EXPECT_EQ(open("truncated.jpg", Bytes{0xFF, 0xD8, 0xFF}), static_cast<int32_t>(0x80000001));
  // Null arguments must be answered with an error code before the path or the result pointer is
  // used.
  EXPECT_EQ(ExifParserOpen(nullptr, &callbacks, nullptr), EXIF_E_ARGUMENT);

  const std::string xmpPath = folder_.path() + "/xmp.jpg";
  WriteFile(xmpPath, xmpFirst);
  ExifParserContext* parser = nullptr;
  ASSERT_EQ(ExifParserOpen(xmpPath.c_str(), &callbacks, &parser), 0);
  ExifTagRecord record;
  // Missing Exif data is no error when the file is opened; it is reported when a tag is asked for,
  // and the parser must still be closed afterwards.
  EXPECT_EQ(ExifParserGetMake(parser, &record, 0, nullptr), static_cast<int32_t>(0x8000000B));
  EXPECT_EQ(ExifParserClose(parser), 0);
}
