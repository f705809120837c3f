/*
 * Checks picture scaling and conversion, first the size arithmetic alone and then whole
 * conversions of fixture pictures. Sources are opened by the test before the call, while
 * destination files are handed over unopened. Results are judged twice, by the returned sizes and
 * by reading the written picture back with outside tools. Tests that need the fixture pictures
 * start with QLN_REQUIRE_IMAGES.
 */
#include "ZofImageIoPicture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "DatabaseTestUtil.h"
#include "ImageFixtures.h"
#include "XpMemoryFile.h"
#include "XpTextConv.h"

namespace {

XpString Text(const std::string& path) { return XpStringFromUtf8StdString(path); }

TEST(ZofImageIoPictureTest, FittingInsideKeepsTheAspectAndFillingCoversTheBox) {
  const struct {
    // Fitting uses the smaller of the two box-to-source ratios and filling the larger. For
    // 4000x3000 in 160x160, fitting gives 160x120, while filling gives a width of 4000 * 160 /
    // 3000 = 213.3, cut to 213. Fractions are dropped even when that leaves 0, as for the 1x1000
    // source, and a zero side in source or box makes both results 0.
    std::uint32_t sourceWidth, sourceHeight, boxWidth, boxHeight;
    bool fill;
    // In the large rows 70000 * 65535 is 4587450000, above the 32-bit limit of 4294967295; divided
    // by 100000 it gives 45874. Filling gives 100000 * 65535 / 70000 = 93621, so a result may
    // exceed the box.
    std::uint32_t width, height;
  } cases[] = {
      {4000, 3000, 160, 120, false, 160, 120},
      {4000, 3000, 160, 160, true, 213, 160},
      {4000, 3000, 160, 160, false, 160, 120},
      {1, 1000, 100, 100, false, 0, 100},
      {640, 0, 100, 100, false, 0, 0},
      {640, 480, 100, 0, true, 0, 0},
      // The products pass 32 bits.
      {100000, 70000, 65535, 65535, false, 65535, 45874},
      {100000, 70000, 65535, 65535, true, 93621, 65535},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Starts at a value no row expects, so an output left unwritten would show.
    std::uint32_t width = 7;
    std::uint32_t height = 7;
    if (c.fill) {
      // The inputs share one type, so a swapped pair would still compile. The order is box width,
      // result width, source height, result height, source width, box height.
      ZovScaleToFill(c.boxWidth, &width, c.sourceHeight, &height, c.sourceWidth, c.boxHeight);
    } else {
      ZovScaleToFit(c.boxWidth, &width, c.sourceHeight, &height, c.sourceWidth, c.boxHeight);
    }
    EXPECT_EQ(c.width, width) << "case " << i;
    EXPECT_EQ(c.height, height) << "case " << i;
  }
}

TEST(ZofImageIoPictureTest, PicturesOfEveryKindAreScaledAndEncodedAsAsked) {
  QLN_REQUIRE_IMAGES();
  const ImageFixtures& images = ImageFixtures::Get();
  TempFolder out;
  const struct {
    const char* source;
    std::int32_t format;
    std::uint32_t boxWidth, boxHeight;
    std::int32_t fit;
    // Width, height and a third number that follows the output format, 95 for JPEG and 92 for PNG.
    // The 640x480 photo filling 160x160 becomes 640 * 160 / 480 = 213 wide.
    const char* identified;
  } cases[] = {
      {"camera.jpg", ZofImageFormatJpeg, 160, 120, ZofImageFitInside, "160 120 95"},
      {"photo.jpg", ZofImageFormatJpeg, 160, 160, ZofImageFitFill, "213 160 95"},
      {"alpha.png", ZofImageFormatPng, 150, 150, ZofImageFitInside, "150 100 92"},
      {"anim.gif", ZofImageFormatJpeg, 60, 60, ZofImageFitInside, "60 45 95"},
      {"pic.bmp", ZofImageFormatPng, 32, 32, ZofImageFitInside, "32 24 92"},
      {"tall.png", ZofImageFormatPng, 100, 100, ZofImageFitInside, "1 100 92"},
      // Its own size: encoded without scaling.
      {"photo.jpg", ZofImageFormatJpeg, 640, 480, ZofImageFitInside, "640 480 95"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The name has no extension, so only the format argument can choose the encoding. It carries
    // the row number, and the alpha check after the loop reads out2, so alpha.png must stay the
    // third row.
    const std::string target = (out.Path() / ("out" + std::to_string(i))).string();
    XpFile source(Text(images.Path(c.source)));
    ASSERT_EQ(XP_S_OK, source.Open(XP_FILE_READ, XP_FILE_SHARE_READ));
    XpFile destination(Text(target));
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ZofImageIoPicture picture;
    EXPECT_EQ(XP_S_OK,
              picture.ConvertIfValid(&source, &destination, c.format, c.boxWidth, c.boxHeight, c.fit, &width, &height))
        << "case " << i;
    // The file is read while the destination object still exists, so the conversion must have put
    // its data on disk by the time it returns.
    EXPECT_EQ(c.identified, ImageFixtures::Identify(target)) << "case " << i;
    // The sizes handed back must agree with the written picture. The choice of 92 or 95 relies on
    // ZofImageFormatJpeg being 0.
    EXPECT_EQ(c.identified, std::to_string(width) + " " + std::to_string(height) + " " + (c.format ? "92" : "95"))
        << "case " << i;
  }
  // The alpha channel stays in a PNG.
  EXPECT_EQ("srgba", ImageFixtures::Output("identify -format '%[channels]' '" + (out.Path() / "out2").string() + "'"));
}

TEST(ZofImageIoPictureTest, MetadataIsStrippedAndNoExifRotationIsApplied) {
  QLN_REQUIRE_IMAGES();
  if (!ImageFixtures::Run("command -v exiftool")) GTEST_SKIP() << "exiftool missing";
  TempFolder out;
  const std::string rotated = (out.Path() / "rotated.jpg").string();
  // A copy, because exiftool rewrites the file in place and the fixture is shared with other
  // tests.
  std::filesystem::copy_file(ImageFixtures::Get().Path("photo.jpg"), rotated);
  ASSERT_TRUE(
      ImageFixtures::Run("exiftool -q -overwrite_original -Orientation=6 -n -Artist=Someone '" + rotated + "'"));
  XpFile source(Text(rotated));
  ASSERT_EQ(XP_S_OK, source.Open(XP_FILE_READ, XP_FILE_SHARE_READ));
  const std::string target = (out.Path() / "out.jpg").string();
  XpFile destination(Text(target));
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ASSERT_EQ(XP_S_OK, ZofImageIoPicture().Convert(&source, &destination, ZofImageFormatJpeg, 320, 320, ZofImageFitInside,
                                                 &width, &height));
  // Orientation 6 asks a viewer for a quarter turn. Had it been applied, the 640x480 photo would
  // have come out as 240x320.
  EXPECT_EQ("320 240 95", ImageFixtures::Identify(target));
  // With -s3 exiftool prints bare values, so empty output means that neither tag is left.
  EXPECT_EQ("", ImageFixtures::Output("exiftool -s3 -Orientation -Artist '" + target + "'"));
}

TEST(ZofImageIoPictureTest, BadArgumentsUnreadablePicturesAndOversizedBoxesAreRefused) {
  QLN_REQUIRE_IMAGES();
  const ImageFixtures& images = ImageFixtures::Get();
  TempFolder out;
  XpFile photo(Text(images.Path("photo.jpg")));
  ASSERT_EQ(XP_S_OK, photo.Open(XP_FILE_READ, XP_FILE_SHARE_READ));
  XpFile corrupt(Text(images.Path("corrupt.jpg")));
  ASSERT_EQ(XP_S_OK, corrupt.Open(XP_FILE_READ, XP_FILE_SHARE_READ));
  // Never opened, so it must be refused as unreadable although the picture itself is good.
  XpFile closed(Text(images.Path("photo.jpg")));
  XpMemoryFile destination;
  // Begins non-zero so that the first row shows a refusal clearing the sizes.
  std::uint32_t width = 9;
  std::uint32_t height = 9;
  // Shared by all rows, so each call has to replace the result code kept from the one before.
  ZofGdiPlusUtility utility;
  const struct {
    XpAbstractFile* source;
    std::int32_t format;
    std::uint32_t boxWidth, boxHeight;
    std::int32_t fit;
    // Arguments are judged before the picture is read: corrupt.jpg with format 2 gives the
    // argument error, and only with a valid format the unreadable one. An unknown fit or an
    // oversized box counts as a failure instead. Filling 8192x1 from 640x480 would need 8192x6144
    // pixels.
    XpResult result;
  } cases[] = {
      {&photo, 2, 100, 100, 0, ZOF_E_IMAGE_ARGUMENT},
      {&corrupt, 2, 100, 100, 0, ZOF_E_IMAGE_ARGUMENT},
      {&photo, 0, 0, 100, 0, ZOF_E_IMAGE_ARGUMENT},
      {nullptr, 0, 100, 100, 0, ZOF_E_IMAGE_ARGUMENT},
      {&corrupt, 0, 100, 100, 0, ZOF_E_IMAGE_UNREADABLE},
      {&closed, 0, 100, 100, 0, ZOF_E_IMAGE_UNREADABLE},
      {&photo, 0, 100, 100, 2, ZOF_E_IMAGE_FAILED},
      {&photo, 0, 65536, 65536, 0, ZOF_E_IMAGE_FAILED},
      {&photo, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, ZOF_E_IMAGE_FAILED},
      // Filling a thin box would make a picture far beyond the cap.
      {&photo, 0, 8192, 1, 1, ZOF_E_IMAGE_FAILED},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Takes its arguments in another order than ZofImageIoPicture and returns only success or
    // failure; the reason is fetched through GetLastResult.
    EXPECT_FALSE(utility.Convert(&width, &destination, c.source, c.format, c.boxWidth, c.boxHeight, c.fit, &height))
        << "case " << i;
    EXPECT_EQ(c.result, utility.GetLastResult()) << "case " << i;
    EXPECT_EQ(0u, width) << "case " << i;
    EXPECT_EQ(0u, height) << "case " << i;
  }
  // Every row wrote to this one file, so a size of 0 shows that no refusal left partial output.
  EXPECT_EQ(0, destination.GetSize());
}

// Only BMP pictures reach ImageMagick: other formats it recognises by content are refused,
// from a file and from memory, whatever the name says.
TEST(ZofImageIoPictureTest, ImageMagickReadsOnlyBmpPictures) {
  QLN_REQUIRE_IMAGES();
  TempFolder out;
  // A complete 2x2 picture in another format, so a refusal comes from its format and not from
  // damage.
  const std::string xpm = "/* XPM */\nstatic char *x[] = {\n\"2 2 1 1\",\n\"a c #ff0000\",\n\"aa\",\n\"aa\"};\n";
  const std::filesystem::path named = out.Path() / "x.jpg";
  // The unnamed stream closes at the end of the statement, so the bytes are on disk before the
  // file is opened for reading.
  std::ofstream(named, std::ios::binary) << xpm;
  std::ifstream in(ImageFixtures::Get().Path("pic.bmp"), std::ios::binary);
  std::vector<char> bmp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<char> xpmBytes(xpm.begin(), xpm.end());
  XpMemoryFile xpmInMemory(xpmBytes.data(), static_cast<std::int64_t>(xpmBytes.size()));
  XpMemoryFile bmpInMemory(bmp.data(), static_cast<std::int64_t>(bmp.size()));
  XpFile xpmFile(Text(named.string()));
  ASSERT_EQ(XP_S_OK, xpmFile.Open(XP_FILE_READ, XP_FILE_SHARE_READ));
  XpFile bmpFile(Text(ImageFixtures::Get().Path("pic.bmp")));
  ASSERT_EQ(XP_S_OK, bmpFile.Open(XP_FILE_READ, XP_FILE_SHARE_READ));
  const struct {
    XpAbstractFile* source;
    XpResult result;
  } cases[] = {
      {&xpmFile, ZOF_E_IMAGE_UNREADABLE},
      {&xpmInMemory, ZOF_E_IMAGE_UNREADABLE},
      {&bmpFile, XP_S_OK},
      {&bmpInMemory, XP_S_OK},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    XpMemoryFile destination;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ZofImageIoPicture picture;
    // The same source object goes to Convert next, so GetSize must leave it fit to be read again
    // from the start.
    EXPECT_EQ(cases[i].result == XP_S_OK, picture.GetSize(cases[i].source, &width, &height)) << "case " << i;
    EXPECT_EQ(cases[i].result, picture.Convert(cases[i].source, &destination, ZofImageFormatPng, 32, 32,
                                               ZofImageFitInside, &width, &height))
        << "case " << i;
    // The BMP fits the 32x32 box as 32x24; a refused picture reports 0.
    EXPECT_EQ(cases[i].result == XP_S_OK ? 24u : 0u, height) << "case " << i;
  }
}

TEST(ZofImageIoPictureTest, NamesThatLookLikeLibraryOptionsAreTakenLiterally) {
  QLN_REQUIRE_IMAGES();
  TempFolder out;
  // The brackets are part of the file name. If they were taken as an option, the name looked up
  // would be odd, which does not exist.
  const std::filesystem::path odd = out.Path() / "odd[shrink=8]";
  std::filesystem::copy_file(ImageFixtures::Get().Path("photo.jpg"), odd);
  XpFile source(Text(odd.string()));
  ASSERT_EQ(XP_S_OK, source.Open(XP_FILE_READ, XP_FILE_SHARE_READ));
  const std::filesystem::path target = out.Path() / "out.jpg[Q=5]";
  XpFile destination(Text(target.string()));
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ASSERT_EQ(XP_S_OK, ZofImageIoPicture().Convert(&source, &destination, ZofImageFormatJpeg, 320, 320, ZofImageFitInside,
                                                 &width, &height));
  // Closed first so that the copy below holds the whole picture.
  destination.Close();
  // ImageMagick reads brackets as a frame choice too: it is shown a copy.
  std::filesystem::copy_file(target, out.Path() / "check.jpg");
  // The third number is still the usual 95, so the Q=5 in the target name had no effect on the
  // encoding.
  EXPECT_EQ("320 240 95", ImageFixtures::Identify((out.Path() / "check.jpg").string()));
  // Cutting the bracket part off the target name would have left the output here.
  EXPECT_FALSE(std::filesystem::exists(out.Path() / "out.jpg"));
}

TEST(ZofImageIoPictureTest, ATruncatedPictureEndsCleanly) {
  QLN_REQUIRE_IMAGES();
  XpFile truncated(Text(ImageFixtures::Get().Path("truncated.jpg")));
  ASSERT_EQ(XP_S_OK, truncated.Open(XP_FILE_READ, XP_FILE_SHARE_READ));
  XpMemoryFile destination;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const XpResult result = ZofImageIoPicture().Convert(&truncated, &destination, ZofImageFormatJpeg, 64, 64,
                                                      ZofImageFitInside, &width, &height);
  // Decoding the part that is present and refusing the picture are both accepted. What is ruled
  // out is a crash, an empty success or any other result code.
  if (result == XP_S_OK) {
    EXPECT_EQ(64u, width);
    EXPECT_GT(destination.GetSize(), 0);
  } else {
    EXPECT_TRUE(result == ZOF_E_IMAGE_UNREADABLE || result == ZOF_E_IMAGE_FAILED) << std::hex << result;
  }
}

TEST(ZofImageIoPictureTest, AMemoryPictureGoesIntoAMemoryFileWithoutATemporaryFile) {
  QLN_REQUIRE_IMAGES();
  TempFolder temporary;
  const char* previous = getenv("TMPDIR");
  // Copied before setenv, which may invalidate the string getenv returned.
  const std::string saved = previous ? previous : "";
  setenv("TMPDIR", temporary.Path().c_str(), 1);
  std::ifstream in(ImageFixtures::Get().Path("photo.jpg"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  XpMemoryFile source(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  XpMemoryFile destination;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ZofImageIoPicture picture;
  EXPECT_TRUE(picture.GetSize(&source, &width, &height));
  EXPECT_EQ(640u, width);
  EXPECT_EQ(480u, height);
  // The 640x480 source fits the 80x80 box as 80 by 480 * 80 / 640 = 60.
  ASSERT_EQ(XP_S_OK,
            picture.Convert(&source, &destination, ZofImageFormatPng, 80, 80, ZofImageFitInside, &width, &height));
  EXPECT_EQ(80u, width);
  EXPECT_EQ(60u, height);
  // The destination is handed back at its start, so a caller can read it without seeking.
  EXPECT_EQ(0, destination.Tell());
  // A PNG signature alone takes 8 bytes, so more than that must have been written.
  ASSERT_GT(destination.GetSize(), 8);
  EXPECT_EQ(0, std::memcmp(destination.GetBuffer(), "\x89PNG", 4));
  EXPECT_TRUE(std::filesystem::is_empty(temporary.Path()));
  // An unset variable is removed again, since an empty TMPDIR is not the same as none.
  if (previous) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
