/*
 * Feeds rows of named, typed columns through the result callback and checks the metadata record
 * built from them. Emit sets the kind mask and sends one row to MetaGenOnResult; Result then reads
 * the record, which is reached without a handle and outlives the call. Rows sent one after another
 * therefore add to the same record until MetadataFreeResult drops it. Text, Key and Bytes turn
 * fields and sort keys into comparable values, and whole expected keys are made with the collator
 * at run time rather than written out as bytes.
 */
#include "MetadataResultBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "MetaGenTestSupport.h"
#include "TextCollator.h"

using namespace metagen_test;

namespace {

class MetadataResultBuilderTest : public ::testing::Test {
 protected:
  // The record belongs to no fixture object, so without this one test's fields would still be
  // present when the next test starts.
  void TearDown() override { MetadataFreeResult(); }

  // The two reply words are canaries: the callback must leave 11 and 22 in place whatever code it
  // returns. The mask stays in context_ after the call, so a later direct MetaGenOnResult call
  // with that context still runs under it.
  uint32_t Emit(uint32_t kindMask, const char* table, const std::vector<MetaGenColumn>& columns) {
    context_.kindMask = kindMask;
    uint32_t reply[2] = {11, 22};
    uint32_t code = MetaGenOnResult(&context_, table, columns.data(), static_cast<uint32_t>(columns.size()), reply);
    EXPECT_EQ(reply[0], 11u);
    EXPECT_EQ(reply[1], 22u);
    return code;
  }
  MetadataResult* Result() { return MetadataGetResult(); }

  // GoogleTest builds a new fixture for each test, so a language or mask set here does not carry
  // over.
  MetaGenContext context_;
};

// Copies by size, so the stored terminator is part of the string and expected values must spell it
// out with an explicit length.
std::string Text(const MetadataText& field) {
  return std::string(reinterpret_cast<const char*>(field.data), static_cast<size_t>(field.size));
}

// Copies the key into a vector before handing the buffer back to MetaGenFreeSortKey. The check is
// an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> Key(const std::string& text, bool article, bool numeric, int language = 1) {
  uint8_t* key = nullptr;
  int length = 0;
  EXPECT_EQ(MetaGenMakeSortKey(language, text.data(), static_cast<int>(text.size()), &key, &length, article, numeric),
            0);
  std::vector<uint8_t> bytes(key, key + length);
  MetaGenFreeSortKey(key);
  return bytes;
}

// Bounded by size and not by a terminator, since sort keys contain zero bytes, as the prefix 01 00
// 00 00 01 checked below shows.
std::vector<uint8_t> Bytes(const MetadataText& field) {
  return std::vector<uint8_t>(field.data, field.data + field.size);
}

}  // namespace

// key1 is the sorting form, with a leading article dropped and numeric collation on; key2 is the
// plain form of the full text.
TEST_F(MetadataResultBuilderTest, MusicTextsCarryTwoSortKeys) {
  std::string artist = "The Beatles";
  std::string album = "Abbey Road 2";
  ASSERT_EQ(Emit(METAGEN_KIND_MUSIC, "tbl_Music",
                 {TextColumn("artist", artist), TextColumn("album_name", album), TextColumn("album_artist", artist),
                  TextColumn("genre", std::string("Rock"))}),
            0u);
  MetadataMusicRecord* music = Result()->music;
  ASSERT_NE(music, nullptr);
  // Eleven characters plus the terminator.
  EXPECT_EQ(music->artist.size, 12);
  EXPECT_EQ(Text(music->artist), std::string("The Beatles\0", 12));
  ASSERT_EQ(music->artist_key1.present, 1);
  ASSERT_EQ(music->artist_key2.present, 1);
  // The expected key is made from "Beatles" with article handling off, so it matches only if the
  // builder dropped "The " itself.
  EXPECT_EQ(Bytes(music->artist_key1), Key("Beatles", false, true));
  EXPECT_EQ(Bytes(music->artist_key2), Key("The Beatles", false, false));
  // "b" is the first Latin letter unit of the English collator's key: class 1, weight 1.
  EXPECT_EQ(std::vector<uint8_t>(music->artist_key1.data, music->artist_key1.data + 5),
            (std::vector<uint8_t>{0x01, 0, 0, 0, 1}));
  EXPECT_EQ(Bytes(music->album_artist_key1), Key("Beatles", false, true));
  EXPECT_EQ(Bytes(music->album_name_key1), Key(album, false, true));
  EXPECT_EQ(Bytes(music->album_name_key2), Key(album, false, false));
  // The album has no article, so the trailing 2 is what makes the numeric and the plain key
  // differ.
  EXPECT_NE(Bytes(music->album_name_key1), Bytes(music->album_name_key2));
  EXPECT_EQ(Bytes(music->genre_key2), Key("Rock", false, false));
  ASSERT_NE(Result()->icon, nullptr);
  EXPECT_EQ(Text(Result()->date_format), std::string("%04d-%02d-%02dT%02d:%02d:%02d\0", 30));
  // The format text is filled in without a column having supplied it, so its data is set while
  // present stays 0. Its size is 29 characters plus the terminator.
  EXPECT_EQ(Result()->date_format.present, 0);
}

TEST_F(MetadataResultBuilderTest, SortKeysFollowTheContextLanguage) {
  context_.language = 13;  // Swedish: ö after z
  std::string artist = "\xC3\xB6l";
  ASSERT_EQ(Emit(METAGEN_KIND_MUSIC, "tbl_Music", {TextColumn("artist", artist)}), 0u);
  EXPECT_EQ(Bytes(Result()->music->artist_key2), Key(artist, false, false, 13));
  // Guards the check above: if both languages gave the same key, a builder that ignored the
  // context would pass unnoticed.
  EXPECT_NE(Bytes(Result()->music->artist_key2), Key(artist, false, false, 1));
}

// A column name matches when it is a leading part of a known name, so "t", "tit" and even the
// empty name reach title.
TEST_F(MetadataResultBuilderTest, ColumnNamesMatchByLeadingPart) {
  std::string empty;
  ASSERT_EQ(Emit(METAGEN_KIND_MUSIC, "tbl_Music", {TextColumn("title", empty)}), 0u);
  // An empty title counts as absent, unlike an empty created_time, which a later test expects to
  // be present with only its terminator.
  EXPECT_EQ(Result()->title.present, 0);
  const char* names[] = {"t", "", "tit", "title"};
  for (size_t i = 0; i < std::size(names); ++i) {
    // Each pass writes a different value, so a name that failed to match would leave the previous
    // pass's text and be caught.
    std::string value = "v" + std::to_string(i);
    ASSERT_EQ(Emit(METAGEN_KIND_MUSIC, "tbl_Music", {TextColumn(names[i], value)}), 0u) << "case " << i;
    EXPECT_EQ(Text(Result()->title), value + '\0') << "case " << i;
  }
  // Longer than any known name, or unknown: dropped.
  ASSERT_EQ(Emit(METAGEN_KIND_MUSIC, "tbl_Music",
                 {TextColumn("titles", std::string("x")), TextColumn("disc_num", std::string("y"))}),
            0u);
  EXPECT_EQ(Text(Result()->title), std::string("v3\0", 3));
}

// Music knows only status 2, stored as 1. Photo and video also store 7 as 2, and any other status
// tried here becomes 0.
TEST_F(MetadataResultBuilderTest, StatusMapsByContentKind) {
  struct Case {
    uint32_t kindMask;
    const char* table;
    int32_t status;
    int32_t stored;
  } cases[] = {
      {METAGEN_KIND_MUSIC, "tbl_Music", 2, 1}, {METAGEN_KIND_MUSIC, "tbl_Music", 7, 0},
      {METAGEN_KIND_MUSIC, "tbl_Music", 1, 0}, {METAGEN_KIND_PHOTO, "tbl_Photo", 2, 1},
      {METAGEN_KIND_PHOTO, "tbl_Photo", 7, 2}, {METAGEN_KIND_PHOTO, "tbl_VPContent", 0, 0},
      {METAGEN_KIND_VIDEO, "tbl_Video", 2, 1}, {METAGEN_KIND_VIDEO, "tbl_VPContent", 7, 2},
      {METAGEN_KIND_VIDEO, "tbl_Video", 9, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(Emit(cases[i].kindMask, cases[i].table, {IntColumn("status", cases[i].status)}), 0u) << "case " << i;
    EXPECT_EQ(Result()->status.value, cases[i].stored) << "case " << i;
    // A status with no mapping is still marked present, with value 0.
    EXPECT_EQ(Result()->status.present, 1) << "case " << i;
    // Each case needs an empty record, or present could be left over from the case before.
    MetadataFreeResult();
  }
}

// Most targets here keep the low 32 bits: (1 << 40) + 3 becomes 3 and (1 << 32) + 5 becomes 5,
// while size keeps all 64.
TEST_F(MetadataResultBuilderTest, NumbersAreCutOrWidenedAsEachFieldSays) {
  int64_t offset = 0x80000000LL;
  int64_t duration = (1LL << 32) + 5;
  int64_t big = (1LL << 40) + 3;
  ASSERT_EQ(Emit(METAGEN_KIND_PHOTO, "tbl_Photo",
                 {IntColumn("rep_image_offset", offset), IntColumn("rep_image_size", big), IntColumn("size", big),
                  IntColumn("width", big)}),
            0u);
  // The low 32 bits, 0x80000000, are read as signed before widening, hence the negative offset.
  EXPECT_EQ(Result()->photo->rep_image_offset.value, -2147483648LL);
  EXPECT_EQ(Result()->photo->rep_image_size.value, 3);
  EXPECT_EQ(Result()->size.value, big);
  EXPECT_EQ(Result()->photo->width.value, 3);
  MetadataFreeResult();

  int32_t orientation = 6;
  double bitrate = 128000.9;
  MetaGenColumn real{0, METAGEN_VALUE_REAL, "video_bitrate", &bitrate, 8};
  // A null column still marks its field present, with value 0.
  MetaGenColumn none{0, METAGEN_VALUE_NULL, "audio_bitrate", nullptr, 0};
  ASSERT_EQ(Emit(METAGEN_KIND_VIDEO, "tbl_Video",
                 {IntColumn("duration", duration), IntColumn("orientation_type", orientation), real, none}),
            0u);
  EXPECT_EQ(Result()->video->duration.value, 5);
  EXPECT_EQ(Result()->video->orientation_type.value, 6);
  // One orientation column fills both the video record and the icon record.
  EXPECT_EQ(Result()->icon->orientation_type.value, 6);
  EXPECT_EQ(Result()->video->video_bitrate.value, 128000);
  EXPECT_EQ(Result()->video->audio_bitrate.value, 0);
  EXPECT_EQ(Result()->video->audio_bitrate.present, 1);
  // Video dates put a space where the music format has a T.
  EXPECT_EQ(Text(Result()->date_format), std::string("%04d-%02d-%02d %02d:%02d:%02d\0", 30));
}

// 9223372036854775808.0 is 2^63, one above INT64_MAX, and converting it with a plain cast would be
// undefined, so it must be clamped first. Its negative is exactly INT64_MIN, and -2.9 is cut
// toward zero to -2.
TEST_F(MetadataResultBuilderTest, RealsBeyondTheIntegerRangeSaturateAndNanGivesZero) {
  struct Case {
    double real;
    int64_t size;
  } cases[] = {{std::nan(""), 0},
               {1e300, INT64_MAX},
               {-1e300, INT64_MIN},
               {9223372036854775808.0, INT64_MAX},
               {-9223372036854775808.0, INT64_MIN},
               {-2.9, -2}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    MetaGenColumn real{0, METAGEN_VALUE_REAL, "size", &cases[i].real, 8};
    ASSERT_EQ(Emit(METAGEN_KIND_PHOTO, "tbl_VPContent", {real}), 0u) << "case " << i;
    EXPECT_EQ(Result()->size.value, cases[i].size) << "case " << i;
  }
}

TEST_F(MetadataResultBuilderTest, TextsKeepTheirBytesAndATerminator) {
  std::string counted("desc\0", 5);  // a cell whose size counts its own terminator
  std::string empty;
  MetaGenColumn noData{0, METAGEN_VALUE_TEXT, "copyright", nullptr, 0};
  ASSERT_EQ(Emit(METAGEN_KIND_VIDEO, "tbl_Video",
                 {TextColumn("description", counted), TextColumn("created_time", empty), noData}),
            0u);
  // The cell's own terminator counts as data and another is added: 5 + 1 = 6.
  EXPECT_EQ(Result()->video->description.size, 6);
  EXPECT_EQ(Text(Result()->video->description), std::string("desc\0\0", 6));
  EXPECT_EQ(Result()->created_time.size, 1);
  EXPECT_EQ(Result()->created_time.present, 1);
  // Null text of size 0 leaves the field absent without ending the row; null text with a size
  // above 0 fails to decode, as the last test shows.
  EXPECT_EQ(Result()->video->copyright.present, 0);
  // A number sent to a text field, or a text to a number field, leaves the field as it was.
  int32_t number = 5;
  ASSERT_EQ(Emit(METAGEN_KIND_VIDEO, "tbl_Video",
                 {IntColumn("description", number), TextColumn("width", std::string("wide"))}),
            0u);
  EXPECT_EQ(Text(Result()->video->description), std::string("desc\0\0", 6));
  EXPECT_EQ(Result()->video->width.present, 0);
}

// A table that does not belong to the single kind in the mask is ignored with code 0, yet the
// empty record exists afterwards. A mask of all kinds instead drops the record.
TEST_F(MetadataResultBuilderTest, TablesOutsideTheKindAreDroppedOrClearTheRecord) {
  std::string title = "t";
  EXPECT_EQ(Emit(METAGEN_KIND_PHOTO, "tbl_Title", {TextColumn("title", title)}), 0u);
  EXPECT_EQ(Emit(METAGEN_KIND_PHOTO, "tbl_Gps", {TextColumn("title", title)}), 0u);
  EXPECT_EQ(Emit(METAGEN_KIND_MUSIC, "tbl_Photo", {TextColumn("title", title)}), 0u);
  ASSERT_NE(Result(), nullptr);
  EXPECT_EQ(Result()->title.present, 0);
  EXPECT_EQ(Result()->photo, nullptr);
  EXPECT_EQ(Result()->music, nullptr);
  EXPECT_EQ(Emit(METAGEN_KIND_ALL, "tbl_Music", {TextColumn("title", title)}), 0u);
  EXPECT_EQ(Result(), nullptr);
}

// An icon row creates neither the photo record nor the date format, which the content tables do.
TEST_F(MetadataResultBuilderTest, AnIconRowAloneMakesOnlyTheIconRecord) {
  std::string path = "/thumbs/1.jpg";
  int64_t offset = 4096;
  ASSERT_EQ(Emit(METAGEN_KIND_PHOTO, "tbl_Icon", {TextColumn("path", path), IntColumn("offset", offset)}), 0u);
  ASSERT_NE(Result()->icon, nullptr);
  EXPECT_EQ(Text(Result()->icon->path), path + '\0');
  EXPECT_EQ(Result()->icon->offset.value, 4096);
  EXPECT_EQ(Result()->photo, nullptr);
  EXPECT_EQ(Result()->date_format.data, nullptr);
}

TEST_F(MetadataResultBuilderTest, LaterRowsReplaceEarlierValues) {
  int32_t first = 1, second = 2, track = 4;
  ASSERT_EQ(
      Emit(METAGEN_KIND_MUSIC, "tbl_Music", {TextColumn("artist", std::string("One")), IntColumn("track_num", track)}),
      0u);
  ASSERT_EQ(
      Emit(METAGEN_KIND_MUSIC, "tbl_Music", {TextColumn("artist", std::string("Two")), IntColumn("bitrate", first)}),
      0u);
  ASSERT_EQ(Emit(METAGEN_KIND_MUSIC, "tbl_Music", {IntColumn("bitrate", second)}), 0u);
  EXPECT_EQ(Text(Result()->music->artist), std::string("Two\0", 4));
  // The sort key must be rebuilt along with the text, or it would still order the row under "One".
  EXPECT_EQ(Bytes(Result()->music->artist_key2), Key("Two", false, false));
  // Only columns named in a later row are replaced; track_num came from the first row alone.
  EXPECT_EQ(Result()->music->track_num.value, 4);
  EXPECT_EQ(Result()->music->bitrate.value, 2);
}

TEST_F(MetadataResultBuilderTest, UndecodableColumnsEndTheRow) {
  // An integer of 8 bytes with no data cannot be decoded.
  MetaGenColumn broken{0, METAGEN_VALUE_INTEGER, "bitrate", nullptr, 8};
  int32_t track = 3;
  EXPECT_EQ(
      Emit(METAGEN_KIND_MUSIC, "tbl_Music", {IntColumn("track_num", track), broken, IntColumn("codec_type", track)}),
      METAGEN_E_INVALIDDATA);
  // Columns are applied in order, so those before the broken one keep their values and those after
  // it are not read.
  EXPECT_EQ(Result()->music->track_num.value, 3);
  EXPECT_EQ(Result()->music->codec_type.present, 0);
  EXPECT_EQ(MetaGenOnResult(&context_, "tbl_Music", nullptr, 0, nullptr), METAGEN_E_INVALIDDATA);
  // Null columns are passed in both calls, so this also shows that the context is checked first.
  EXPECT_EQ(MetaGenOnResult(nullptr, "tbl_Music", nullptr, 0, nullptr), METAGEN_E_INVALIDARG);

  // Four bytes of FF are sign-extended to -1. An integer of 2 bytes and an unknown type decode
  // successfully to 0, the latter even with null data; text or real with a size but no data fails.
  struct Case {
    MetaGenColumn column;
    bool decodes;
    int64_t integer;
  } cases[] = {
      {{0, METAGEN_VALUE_INTEGER, "n", "\xFF\xFF\xFF\xFF", 4}, true, -1},
      {{0, METAGEN_VALUE_INTEGER, "n", "\x01\x02", 2}, true, 0},
      {{0, METAGEN_VALUE_TEXT, "n", nullptr, 3}, false, 0},
      {{0, METAGEN_VALUE_REAL, "n", nullptr, 8}, false, 0},
      {{0, 99, "n", nullptr, 3}, true, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    MetadataDecodedValue value;
    EXPECT_EQ(MetadataDecodeValue(&cases[i].column, &value), cases[i].decodes) << "case " << i;
    if (cases[i].decodes) {
      EXPECT_EQ(value.integer, cases[i].integer) << "case " << i;
    }
  }
}
