/*
 * Runs the thumbnail task against a fake application and a fake console and checks both the
 * reported code and the bytes the console received. Real pictures are made once with ffmpeg, and
 * the fixture registers them anew for each test, beside videos, a song and a group. Each request
 * goes through Ask, which runs one task, splits the data sent into an XML text and a picture, and
 * lets imagemagick name the picture's format and size. Stored records, console preferences and the
 * account id are shared state within a test, so the order of the steps in a test matters.
 */
#include "ZovThumbnailTasks.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "TransferTestSupport.h"

namespace {

using namespace transfertest;

constexpr std::uint32_t kRequest = 0x91;

// Pictures made once per program with ffmpeg.
class Pictures {
 public:
  Pictures() {
    const std::string d = folder_.Path();
    // The steps are joined with &&, so a single failing ffmpeg call makes the whole command fail.
    // stereo.mpo is just two JPEGs one after the other, photo.jpg first.
    const std::string make = "cd '" + d +
                             "' && "
                             "ffmpeg -v error -f lavfi -i testsrc=size=640x480 -frames:v 1 -y photo.jpg && "
                             "ffmpeg -v error -f lavfi -i testsrc=size=400x300 -frames:v 1 -y picture.png && "
                             "ffmpeg -v error -f lavfi -i smptebars=size=320x240 -frames:v 1 -y right.jpg && "
                             "ffmpeg -v error -f lavfi -i testsrc=size=160x120 -frames:v 1 -y side.jpg && "
                             "cat photo.jpg right.jpg > stereo.mpo";
    // The parentheses make the redirection cover the whole chain, not only its last command.
    made_ = std::system(("(" + make + ") >/dev/null 2>&1").c_str()) == 0;
  }
  bool Made() const { return made_; }
  std::string Path(const std::string& name) const { return folder_.Path() + "/" + name; }

 private:
  TempFolder folder_;
  bool made_ = false;
};

Pictures& SharedPictures() {
  // Allocated on the first call and never deleted: ffmpeg runs once however many tests ask, and
  // the folder object is not destroyed while the program still uses its files.
  static Pictures* pictures = new Pictures();
  return *pictures;
}

// The picture's kind and size as imagemagick reads it.
std::string Identify(const std::vector<std::uint8_t>& picture, const std::string& folder) {
  const std::string path = folder + "/answer.img";
  WriteFile(path, picture);
  // The format ends without a newline, so the answer compares directly with text such as "JPEG 160
  // 120". Output that imagemagick cannot produce leaves the string empty and the comparison fails.
  FILE* pipe = ::popen(("identify -format '%m %w %h' '" + path + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read ? line : "";
}

class ThumbnailTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // Skipping here also skips the test body, so no test runs on missing files.
    if (!SharedPictures().Made()) GTEST_SKIP() << "ffmpeg could not make the pictures";
    const Pictures& p = SharedPictures();
    Photo(600, p.Path("photo.jpg"));
    Photo(601, p.Path("picture.png"));
    Photo(602, p.Path("stereo.mpo"));
    auto flat = Photo(603, p.Path("photo.jpg"));
    // 603 shares its file with 600 and differs only in this field, so a refusal of 603 comes from
    // the format and not from the picture. The cast relies on Photo having just set this metadata
    // type.
    static_cast<ZofMetadataInfoPhoto*>(flat->metadata.get())->fileFormat = 1;
    const std::string clip = Folder() + "/clip.mp4";
    // The clip holds pattern bytes and no real video, so a picture sent for 610 has to come from
    // the file beside it.
    WriteFile(clip, Pattern(100));
    std::filesystem::copy_file(p.Path("side.jpg"), Folder() + "/clip.THM");
    Video(610, clip);
    const std::string big = Folder() + "/big.mp4";
    WriteFile(big, Pattern(100));
    // 11u << 20 is 11534336 bytes, the oversized side-car that object 611 is refused for.
    WriteFile(Folder() + "/big.thm", std::vector<std::uint8_t>(11u << 20, 0xFF));
    Video(611, big);
    Video(612, Folder() + "/bare.mp4");
    WriteFile(Folder() + "/bare.mp4", Pattern(10));
    app_.Add(620, 0x10000100, Folder() + "/song.mp3");
    app_.Put(630, XpSharedPtr<FakeElement>(new FakeCollection(630, 600)));
    // An account id is needed for the pictures to be sent: the last test clears it and the same
    // photo is then refused.
    app_.GetConfiguration().SetAccountId(XpString(u"acct"));
  }
  XpSharedPtr<FakeElement> Photo(std::uint32_t handle, const std::string& path) {
    auto element = app_.Add(handle, 0x10000200, path);
    element->metadata = std::make_shared<ZofMetadataInfoPhoto>();
    return element;
  }
  void Video(std::uint32_t handle, const std::string& path) {
    app_.Add(handle, 0x10000400, path)->metadata = std::make_shared<ZofMetadataInfoVideo>();
  }
  struct Answer {
    std::vector<std::uint32_t> report;
    std::string document;
    std::string picture;  // as identify reads it
  };
  // Receipts pile up over the calls of one test, so the count before the task tells whether this
  // task sent anything. If it did not, document and picture stay empty and only the report is
  // filled.
  Answer Ask(std::uint32_t handle, std::uint32_t kind) {
    const std::size_t before = requests_->Receipts(0x9516).size();
    ZovTaskEventSendObjectThumb task(0xC110, kRequest, handle, kind);
    Answer answer;
    answer.report = RunTask(task);
    const auto receipts = requests_->Receipts(0x9516);
    if (receipts.size() == before) return answer;
    const auto& data = receipts.back().data;
    std::uint32_t textSize = 0;
    // The length is little-endian and is read from its highest byte down: bytes 05 01 00 00 give 1
    // << 8 | 5 = 261.
    for (int i = 3; i >= 0; --i) textSize = textSize << 8 | data[static_cast<std::size_t>(i)];
    // The length counts the text's closing zero, which is checked here and left out of the
    // document below.
    EXPECT_EQ(data[4 + textSize - 1], 0);
    answer.document.assign(data.begin() + 4, data.begin() + 4 + textSize - 1);
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | data[4 + textSize + static_cast<std::size_t>(i)];
    // The data is a 4-byte length, the text, an 8-byte picture size and the picture; equality
    // means nothing follows the picture.
    EXPECT_EQ(data.size(), 4 + textSize + 8 + size);
    answer.picture = Identify(std::vector<std::uint8_t>(data.begin() + 4 + textSize + 8, data.end()), Folder());
    return answer;
  }
  static bool Has(const std::string& document, const std::string& attribute) {
    return document.find(attribute) != std::string::npos;
  }
};

// A report is the request's id followed by the response code.
const std::vector<std::uint32_t> kOk{kRequest, 0x2001};
const std::vector<std::uint32_t> kNone{kRequest, 0x2010};

TEST_F(ThumbnailTest, RenderedPicturesFollowTheConsolesPreferenceOrTheDefaults) {
  Answer a = Ask(600, 0);
  EXPECT_EQ(a.report, kOk);
  EXPECT_EQ(a.picture, "JPEG 160 120");
  EXPECT_TRUE(Has(a.document, "index=\"0\"") && Has(a.document, "codecType=\"17\"") &&
              Has(a.document, "width=\"160\"") && Has(a.document, "fromType=\"4\""))
      << a.document;

  // Kind 3 gives a larger picture than kind 0, 320x240 against 160x120, and is told apart by
  // fromType 5 instead of 4.
  a = Ask(601, 3);
  EXPECT_EQ(a.report, kOk);
  EXPECT_EQ(a.picture, "JPEG 320 240");
  EXPECT_TRUE(Has(a.document, "fromType=\"5\"")) << a.document;

  // From here on the console's stated preference replaces the default of kind 0, in format as well
  // as size.
  ASSERT_TRUE(host_.SetTarqInfo(
      XpString(u"<TARQInformation comVersion=\"195\"><photoThumb codecType=\"18\" width=\"200\" height=\"150\"/>"
               u"</TARQInformation>")));
  a = Ask(600, 0);
  EXPECT_EQ(a.report, kOk);
  EXPECT_EQ(a.picture, "PNG 200 150");
  EXPECT_TRUE(Has(a.document, "codecType=\"18\"")) << a.document;
  // The file holds two pictures, yet one picture of the preferred size is sent.
  a = Ask(602, 0);
  EXPECT_EQ(a.report, kOk);
  EXPECT_EQ(a.picture, "PNG 200 150");
  // A group shows its item's picture.
  a = Ask(630, 0);
  EXPECT_EQ(a.report, kOk);
  EXPECT_EQ(a.picture, "PNG 200 150");

  ASSERT_TRUE(host_.SetTarqInfo(
      XpString(u"<TARQInformation comVersion=\"195\"><photoThumb codecType=\"99\" width=\"0\" height=\"90\"/>"
               u"</TARQInformation>")));
  // Neither the unknown codec nor the zero width is taken, and the valid height of 90 is not used
  // alone: the answer is the full default again.
  a = Ask(601, 0);
  EXPECT_EQ(a.report, kOk);
  EXPECT_EQ(a.picture, "JPEG 160 120");
}

TEST_F(ThumbnailTest, StoredThumbnailsAndSidecarsAreSentAsTheyAre) {
  ZofRegistrationThumbnail stored;
  stored.filePath = Wide(SharedPictures().Path("photo.jpg"));
  stored.length = static_cast<std::int64_t>(std::filesystem::file_size(SharedPictures().Path("photo.jpg")));
  stored.width = 640;
  stored.height = 480;
  stored.codecType = 17;
  stored.orientation = 6;
  app_.AddThumbnail(600, stored);
  Answer a = Ask(600, 1);
  EXPECT_EQ(a.report, kOk);
  // The size is still 640x480, not the 160x120 of a rendered picture, which shows the file was
  // sent unscaled.
  EXPECT_EQ(a.picture, "JPEG 640 480");
  EXPECT_TRUE(Has(a.document, "fromType=\"1\"") && Has(a.document, "orientationType=\"6\"")) << a.document;

  // A record that names no file: the picture is rendered at the preferred size instead.
  ZofRegistrationThumbnail empty = stored;
  empty.filePath = XpString();
  app_.AddThumbnail(601, empty);
  a = Ask(601, 1);
  EXPECT_EQ(a.report, kOk);
  EXPECT_EQ(a.picture, "JPEG 160 120");
  EXPECT_TRUE(Has(a.document, "fromType=\"4\"")) << a.document;

  // A video's ".THM" beside it, without size attributes; kind 1 falls back to it when the stored
  // record names another file.
  app_.AddThumbnail(610, stored);
  // side.jpg is 160x120, the same size as a default rendering, so the size alone proves little.
  // The fromType of 3 and the missing width attribute show that the side-car was used.
  for (std::uint32_t kind : {1u, 2u}) {
    a = Ask(610, kind);
    EXPECT_EQ(a.report, kOk);
    EXPECT_EQ(a.picture, "JPEG 160 120");
    EXPECT_TRUE(Has(a.document, "fromType=\"3\"")) << a.document;
    EXPECT_FALSE(Has(a.document, "width=")) << a.document;
  }
  // A stored record of another file is not a video's thumbnail.
  app_.AddThumbnail(612, stored);
  EXPECT_EQ(Ask(612, 1).report, kNone);
}

// Each case asks for something that has no picture to send. An unknown handle gets a code of its
// own, 0xA003, so it stays distinct from an object without a thumbnail.
TEST_F(ThumbnailTest, RequestsWithoutAPictureAnswerNoThumbnail) {
  struct Case {
    std::uint32_t handle;
    std::uint32_t kind;
    std::vector<std::uint32_t> report;
  } cases[] = {
      {600, 2, kNone},  // a photo has no side-car
      {620, 3, kNone},  // music is not rendered
      {620, 0, kNone},
      {603, 0, kNone},               // a photo of a format that is not rendered
      {611, 2, kNone},               // an 11 MiB side-car
      {612, 2, kNone},               // no side-car at all
      {600, 1, kNone},               // no stored record
      {600, 7, kNone},               // an unknown kind
      {999, 0, {kRequest, 0xA003}},  // no such object
  };
  for (const Case& c : cases) {
    // Names the handle and kind in a failure, since the cases all fail on the same line.
    SCOPED_TRACE(testing::Message() << c.handle << " kind " << c.kind);
    EXPECT_EQ(Ask(c.handle, c.kind).report, c.report);
  }
  app_.GetConfiguration().SetAccountId(XpString());
  // Kind 0 on this photo succeeds in the first test, so here the empty account id is what makes
  // the difference.
  for (std::uint32_t kind : {0u, 1u, 3u}) EXPECT_EQ(Ask(600, kind).report, kNone);
  // Covers all requests of this test: a refusal is only reported and sends no data at all.
  EXPECT_TRUE(requests_->Receipts(0x9516).empty());
}

}  // namespace
