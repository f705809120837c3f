/*
 * Checks the XML text a serializer writes for media objects by comparing it with expected text
 * spelled out by hand. The cases build fake elements, some with a metadata record, pass them to
 * the listing call or the single-object call, and read the result back through GetText. A fake
 * host supplies the cluster rounding and the console information, and the time zone set for a case
 * decides how dates are printed. The serializer keeps its text between calls, which the refusal
 * case uses to tell an untouched document from a restarted one.
 */
#include "ZovSerializer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "FakeConsole.h"
#include "FakeElements.h"
#include "RequestTestUtil.h"
#include "XpScopedTimeZone.h"

namespace {

// The console's own cluster size.
class ClusterHost : public FakeHost {
 public:
  // Rounds up to whole clusters of 32768 bytes: 1 and 4000 both give 32768, 40000 gives 65536, and
  // 0 stays 0.
  std::uint64_t RoundUpToClusterSize(std::uint64_t size) override { return (size + 32767) / 32768 * 32768; }
};

XpDateTime Day(int day) { return XpDateTime(2014, 9, day, 12, 34, 56); }

// Wraps a raw pointer fresh from new. The builder calls return the element by reference, so
// callers take the address of the whole chain to get back the pointer that was allocated.
XpSharedPtr<IZofDBElement> Share(FakeElement* element) { return XpSharedPtr<IZofDBElement>(element); }

// Answers false for the first `asks` calls and true from then on, because left_ is compared before
// it is decremented: with 1, the first call sees 1 and the second sees 0.
class StopAfter : public IZofAborter {
 public:
  explicit StopAfter(int asks) : left_(asks) {}
  bool IsAborted() override { return left_-- <= 0; }

 private:
  int left_;
};

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<objectMetadata>\n";
const std::string kTrailer = "</objectMetadata>\n";
// Ends in a space because an attribute is followed by one even when it is the last before the
// closing bracket; the expected texts rely on that.
const std::string kFsDates = "dateTimeCreated=\"2014-09-01T12:34:56Z\" dateTimeUpdated=\"2014-09-02T12:34:56Z\" ";

TEST(ZovSerializerTest, AListingOfEveryElementKindReadsAsWrittenByHand) {
  // Dates are printed with the local offset, so the zone is pinned to make them end in Z on any
  // machine.
  ScopedTimeZone zone("UTC");
  auto music = std::make_shared<ZofMetadataInfoMusic>();
  // The apostrophe and the angle brackets must come out as entities, like the ampersand in the
  // path of element 300.
  music->title = XpString(u"Tom's <Song>");
  music->album = XpString(u"Al");
  music->artist = XpString(u"Ar");
  // Must stay out of the listing, as must the video's explanation: neither text is in the expected
  // document, so a detail field that slips in breaks the comparison.
  music->subTitle = XpString(u"only in detail");
  music->statusType = 1;
  music->fileFormat = 2;
  music->audioCodec = 3;
  music->audioBitrate = 128000;
  music->duration = 1000;
  // A photo record, yet its element is expected under a video tag, with a track line of type 3 and
  // the movie profile as an attribute.
  auto movie = std::make_shared<ZofMetadataInfoPhoto>();
  movie->title = XpString(u"Clip");
  movie->statusType = 1;
  movie->fileFormat = 1;
  movie->photoCodec = 5;
  movie->orientation = 6;
  movie->width = 640;
  movie->height = 480;
  movie->duration = 7;
  movie->movieProfileVersion = XpString(u"1.0");
  movie->dateTimeOriginal = Day(3);
  auto video = std::make_shared<ZofMetadataInfoVideo>();
  video->title = XpString(u"Film");
  video->subTitle = XpString(u"Sub");
  video->explanation = XpString(u"only in detail");
  video->statusType = 1;
  video->fileFormat = 11;
  video->videoCodec = 4;
  video->videoBitrate = 900;
  // With audio codec and bitrate at 0, the expected video has a single track line, the one of type
  // 2.
  video->audioCodec = 0;
  video->audioBitrate = 0;
  video->width = 1280;
  video->height = 720;
  video->duration = 60;
  video->parentalLevel = 2;
  video->account = XpString(u"acct");
  auto save = std::make_shared<ZofMetadataInfoSaveData>();
  save->title = XpString(u"Save");
  save->detail = XpString(u"D");
  save->dirName = XpString(u"DIR");
  save->saveDataTitle = XpString(u"ST");
  // Expected as statusType 0 in the text, so the record's value is not what the listing shows for
  // saved data.
  save->statusType = 2;
  // Differs from the element's Day(2) on purpose: dateTimeUpdated must come from the record here,
  // while dateTimeCreated still comes from the element.
  save->dateUpdated = Day(4);

  // The last entries are the sparse ones. 307 has no path or dates, and its title 2014/7 yields
  // the creation date 2014-07-01T00:00:00 without an offset. 308 and the null pointer add no text.
  // 310 has neither path nor record and shrinks to an empty music pair.
  ZofDBElementList elements = {
      Share(&(new FakeElement(300, 0x10000000))->Path(u"/m/Notes/a&b.txt", 1).Dates(Day(1), Day(2))),
      Share(&(new FakeElement(301, 0x10000100))->Path(u"/m/t.mp3", 4000).Dates(Day(1), Day(2)).Record(music)),
      Share(&(new FakeElement(302, 0x10000200))->Path(u"/p/c.jpg", 40000).Dates(Day(1), Day(2)).Record(movie)),
      Share(&(new FakeElement(303, 0x10000400))
                 ->Path(u"/v/f.mp4", 5)
                 .Dates(Day(1), Day(2))
                 .Record(video)
                 .Attachments(900, 901)),
      Share(&(new FakeElement(304, 0x10000801))->Path(u"/a/GAME.pkg", 10).Dates(Day(1), Day(2))),
      Share(&(new FakeElement(305, 0x20040000))->Path(u"/a/SAVE", 0).Dates(Day(1), Day(2)).Record(save)),
      Share(&(new FakeElement(306, 0x20000000))->Path(u"/p/Pics", 0).Dates(Day(1), Day(2)).Title(u"Pics")),
      Share(&(new FakeElement(307, 0x40000203))->Title(u"2014/7")),
      Share(new FakeElement(308, 1)),
      XpSharedPtr<IZofDBElement>(),
      Share(new FakeElement(310, 0x10000100)),
  };
  // Runs parallel to the elements, eleven of each, and supplies the index attributes.
  const std::vector<std::uint32_t> positions = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ClusterHost host;
  ZovSerializer serializer(&host);
  ASSERT_TRUE(serializer.WriteObjectMetadataList(7, positions, elements, nullptr, nullptr));
  // Elements 300 and 304 carry no record, so their titles are the file names without extension:
  // a&b.txt gives a&b and GAME.pkg gives GAME.
  const std::string expected =
      kHeader + "\t<file ohfiParent=\"7\" ohfi=\"300\" title=\"a&amp;b\" size=\"1\" sizeOnDisk=\"32768\" " + kFsDates +
      "name=\"a&amp;b.txt\" statusType=\"1\" index=\"0\" >\n\t</file>\n"
      "\t<music ohfiParent=\"7\" ohfi=\"301\" title=\"Tom&apos;s &lt;Song&gt;\" size=\"4000\" sizeOnDisk=\"32768\" "
      "album=\"Al\" artist=\"Ar\" index=\"1\" statusType=\"1\" " +
      kFsDates +
      "fileFormatType=\"22\" fileName=\"t.mp3\" >\n"
      "\t\t<track index=\"1\" type=\"1\" bitrate=\"128000\" codecType=\"3\" duration=\"1000\" />\n\t</music>\n"
      "\t<video ohfiParent=\"7\" ohfi=\"302\" title=\"Clip\" size=\"40000\" sizeOnDisk=\"65536\" index=\"2\" "
      "dateTimeOriginal=\"2014-09-03T12:34:56Z\" fileFormatType=\"1\" " +
      kFsDates +
      "fileName=\"c.jpg\" statusType=\"1\" tarqMovieProfile=\"1.0\" >\n"
      "\t\t<track index=\"1\" width=\"640\" height=\"480\" type=\"3\" codecType=\"5\" duration=\"7\" "
      "orientationType=\"6\" />\n\t</video>\n"
      "\t<video ohfiParent=\"7\" ohfi=\"303\" title=\"Film\" size=\"5\" sizeOnDisk=\"32768\" subtitle=\"Sub\" "
      "index=\"3\" " +
      kFsDates +
      "fileFormatType=\"50\" fileName=\"f.mp4\" parentalLevel=\"2\" statusType=\"1\" >\n"
      "\t\t<track index=\"1\" type=\"2\" width=\"1280\" height=\"720\" bitrate=\"900\" codecType=\"4\" "
      "duration=\"60\" />\n\t\t<drm ohfiLicense=\"900\" />\n\t\t<cc ohfi=\"901\" />\n\t</video>\n"
      "\t<game ohfiParent=\"7\" ohfi=\"304\" title=\"GAME\" name=\"GAME.pkg\" size=\"10\" index=\"4\" " +
      kFsDates +
      ">\n\t</game>\n"
      "\t<saveData ohfiParent=\"7\" ohfi=\"305\" title=\"Save\" size=\"0\" index=\"5\" "
      "dateTimeCreated=\"2014-09-01T12:34:56Z\" detail=\"D\" dirName=\"DIR\" savedataTitle=\"ST\" "
      "dateTimeUpdated=\"2014-09-04T12:34:56Z\" statusType=\"0\" >\n\t</saveData>\n"
      "\t<folder ohfiParent=\"7\" ohfi=\"306\" type=\"1\" title=\"Pics\" index=\"6\" " +
      kFsDates +
      "name=\"Pics\" >\n\t</folder>\n"
      "\t<folder ohfiParent=\"7\" ohfi=\"307\" type=\"33554442\" title=\"2014/7\" index=\"7\" "
      "dateTimeCreated=\"2014-07-01T00:00:00\" >\n\t</folder>\n"
      "\t<music></music>\n" +
      kTrailer;
  EXPECT_EQ(expected, serializer.GetText());
  // Equality would also hold if the text written by hand were malformed, so an XML parser has to
  // accept it as well.
  EXPECT_TRUE(XmllintAccepts(serializer.GetText()));
}

TEST(ZovSerializerTest, DatesCarryTheLocalOffsetOfEachZone) {
  // One instant, noon UTC, in four zones: Kolkata adds 5:30, St John's in January subtracts 3:30,
  // and the last zone is under an hour from UTC, so its hour field is 00. POSIX zone strings count
  // westward, hence -0:30 for a zone that is half an hour ahead.
  struct {
    const char* zone;
    const char* text;
  } cases[] = {
      {"UTC", "2014-01-15T12:00:00Z"},
      {"Asia/Kolkata", "2014-01-15T17:30:00+05:30"},
      {"America/St_Johns", "2014-01-15T08:30:00-03:30"},
      {"<+0030>-0:30", "2014-01-15T12:30:00+00:30"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    ZovSerializer serializer;
    const XpDateTime noon(2014, 1, 15, 12, 0, 0);
    // The parent 0xFFFFFFFF leaves out ohfiParent, the default date leaves out dateTimeUpdated,
    // and without a host there is no sizeOnDisk.
    ASSERT_TRUE(serializer.WriteObjectMetadata(
        0xFFFFFFFF, Share(&(new FakeElement(300, 0x10000000))->Path(u"/m/x.bin", 0).Dates(noon, XpDateTime())),
        std::nullopt, nullptr, nullptr));
    EXPECT_EQ(kHeader + "\t<file ohfi=\"300\" title=\"x\" size=\"0\" dateTimeCreated=\"" + c.text +
                  "\" name=\"x.bin\" statusType=\"1\" index=\"0\" >\n\t</file>\n" + kTrailer,
              serializer.GetText())
        << c.zone;
  }
}

TEST(ZovSerializerTest, DetailsAppearOnlyInTheSingleObjectForm) {
  ScopedTimeZone zone("UTC");
  auto video = std::make_shared<ZofMetadataInfoVideo>();
  video->subTitle = XpString(u"Sub");
  video->explanation = XpString(u"Ex");
  video->copyright = XpString(u"(c)");
  video->dateReleased = Day(5);
  video->account = XpString(u"");
  // No dates are set and the record has no title or codec, so the expected texts lack those
  // attributes and any track line.
  auto element = Share(&(new FakeElement(303, 0x10000400))->Path(u"/v/f.mp4", 5).Record(video).Attachments(900, 0));
  ZovSerializer listing;
  ASSERT_TRUE(listing.WriteObjectMetadataList(0xFFFFFFFF, {0}, {element}, nullptr, nullptr));
  EXPECT_EQ(kHeader +
                "\t<video ohfi=\"303\" size=\"5\" subtitle=\"Sub\" index=\"0\" fileName=\"f.mp4\" >\n"
                "\t</video>\n" +
                kTrailer,
            listing.GetText());
  ZovSerializer single;
  ASSERT_TRUE(single.WriteObjectMetadata(0xFFFFFFFF, element, std::vector<std::uint32_t>{}, nullptr, nullptr));
  // An empty account text gets no drm line even with a licence.
  EXPECT_EQ(kHeader +
                "\t<video ohfi=\"303\" size=\"5\" subtitle=\"Sub\" index=\"0\" fileName=\"f.mp4\" "
                "explanation=\"Ex\" dateTimeReleased=\"2014-09-05T12:34:56Z\" copyright=\"(c)\" >\n"
                "\t</video>\n" +
                kTrailer,
            single.GetText());
}

TEST(ZovSerializerTest, ARepeatedItemCodeWritesItsAttributeOnce) {
  ClusterHost host;
  // At this protocol version the folder count is written as numOfFolders.
  host.SetTarqInfo(XpString(u"<TARQInformation protocolVersion=\"01800010\"/>"));
  auto album = Share(&(new FakeCountingFolder(400, 0x40000102))->Title(u"Album"));
  ZovSerializer serializer(&host);
  // Codes 30 and 2 are asked for twice. XML allows an attribute name once per element, so a second
  // copy would make the document ill-formed.
  ASSERT_TRUE(
      serializer.WriteObjectMetadata(12, album, std::vector<std::uint32_t>{30, 30, 2, 99, 2}, nullptr, nullptr));
  EXPECT_EQ(kHeader +
                "\t<folder ohfiParent=\"12\" ohfi=\"400\" type=\"16777221\" title=\"Album\" index=\"0\" "
                "numOfFolders=\"4\" numOfContents=\"5\" numOfItems=\"6\" artist=\"Kai &amp; Lo\" >\n"
                "\t</folder>\n" +
                kTrailer,
            serializer.GetText());
  EXPECT_TRUE(XmllintAccepts(serializer.GetText()));
}

TEST(ZovSerializerTest, OlderConsolesReadTheFolderCountAsAlbums) {
  // The name changes between 01700010 and 01800010; with no console information held, the older
  // name is used.
  struct {
    const char16_t* document;  // null: no console information held
    const char* name;
  } cases[] = {
      {nullptr, "numOfAlbums"},
      {u"<TARQInformation protocolVersion=\"01700010\"/>", "numOfAlbums"},
      {u"<TARQInformation protocolVersion=\"01800010\"/>", "numOfFolders"},
      {u"<TARQInformation protocolVersion=\"01900010\"/>", "numOfFolders"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    if (c.document) {
      ASSERT_TRUE(host.SetTarqInfo(XpString(c.document)));
    }
    ZovSerializer serializer(&host);
    ASSERT_TRUE(serializer.WriteObjectMetadataList(0xFFFFFFFF, {2}, {Share(new FakeCountingFolder(401, 0x4000020B))},
                                                   nullptr, nullptr));
    // The leading space anchors the whole attribute name, so a longer name with the same ending
    // cannot match.
    EXPECT_NE(std::string::npos, serializer.GetText().find(std::string(" ") + c.name + "=\"4\" ")) << c.name;
  }
}

TEST(ZovSerializerTest, ListingsThatCannotBeWrittenAreRefused) {
  ZovSerializer serializer;
  ASSERT_TRUE(serializer.WriteObjectMetadataList(1, {}, {}, nullptr, nullptr));
  EXPECT_EQ(kHeader + kTrailer, serializer.GetText());
  // Vectors of different lengths leave the text as it was.
  EXPECT_FALSE(
      serializer.WriteObjectMetadataList(1, {0, 1}, {Share(new FakeElement(300, 0x10000000))}, nullptr, nullptr));
  EXPECT_EQ(kHeader + kTrailer, serializer.GetText());
  // Says no once and yes from then on, which ends the listing early. The trailer is then absent,
  // so the earlier text was replaced, unlike after the length mismatch.
  StopAfter stop(1);
  EXPECT_FALSE(serializer.WriteObjectMetadataList(
      1, {0, 1}, {Share(new FakeElement(300, 0x20000000)), Share(new FakeElement(301, 0x20000000))}, &stop, nullptr));
  EXPECT_EQ(std::string::npos, serializer.GetText().find(kTrailer));
  // A null element is passed over inside a listing but refused on its own.
  EXPECT_FALSE(serializer.WriteObjectMetadata(1, XpSharedPtr<IZofDBElement>(), std::nullopt, nullptr, nullptr));
}

}  // namespace
