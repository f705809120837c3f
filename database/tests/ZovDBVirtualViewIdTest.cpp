#include "ZovDBVirtualViewId.h"

#include <gtest/gtest.h>

#include "DatabaseTestUtil.h"
#include "ZovDBObjectNotFoundException.h"

TEST(ZovDBVirtualViewIdTest, KeysGetStableIdsFromMinusOneUntilReset) {
  ZovDBResetVirtualViewIds();
  EXPECT_EQ(-1, ZovDBGetVirtualViewId(u"SearchResultView"));
  EXPECT_EQ(-2, ZovDBGetVirtualViewId(u"AllMusicView"));
  EXPECT_EQ(-1, ZovDBGetVirtualViewId(u"SearchResultView"));
  const auto artist42 = ZovDBVirtualViewIdOfChild(u"AllMusicByArtist", 42);
  EXPECT_EQ(artist42, ZovDBGetVirtualViewId(u"AllMusicByArtist<42>"));
  EXPECT_NE(artist42, ZovDBVirtualViewIdOfChild(u"AllMusicByArtist", 43));
  ZovDBResetVirtualViewIds();
  EXPECT_EQ(-1, ZovDBGetVirtualViewId(u"AllMusicView"));
  EXPECT_EQ(-2, ZovDBGetVirtualViewId(u"SearchResultView"));
  ZovDBResetVirtualViewIds();
}

TEST(ZovDBVirtualViewIdTest, DateTextsConvertBothWaysAndRefuseBadInput) {
  const XpDateTime parsed = ZovDBDateTimeFromText(u"2014-09-10T12:34:56");
  std::int32_t y, mo, d, h, mi, s;
  ASSERT_TRUE(parsed.GetComponents(y, mo, d, h, mi, s));
  EXPECT_EQ((std::vector<int>{2014, 9, 10, 12, 34, 56}), (std::vector<int>{y, mo, d, h, mi, s}));
  EXPECT_EQ(u"2014-09-10T12:34:56Z", ZovDBDateTimeToText(parsed));
  EXPECT_EQ(u"2014-09-10T12:34:56Z", ZovDBDateTimeToText(ZovDBDateTimeFromText(u"2014-09-10T12:34:56Z")));
  // Like the foundation's parser, text after the six fields is not read.
  EXPECT_EQ(u"2014-09-10T12:34:56Z", ZovDBDateTimeToText(ZovDBDateTimeFromText(u"2014-09-10T12:34:56.789")));
  EXPECT_EQ(u"1999-12-31T23:59:59Z", ZovDBDateTimeToText(XpDateTime(1999, 12, 31, 23, 59, 59)));
  // Fields without their leading zeros are read as well.
  EXPECT_EQ(u"2014-09-10T01:02:03Z", ZovDBDateTimeToText(ZovDBDateTimeFromText(u"2014-9-10T1:2:3")));

  for (const char16_t* bad : {u"2014-09-10", u"", u"not a date", u"0050-01-01T00:00:00", u"2014-13-10T00:00:00"}) {
    try {
      ZovDBDateTimeFromText(bad);
      ADD_FAILURE() << "accepted " << XpString(bad).ToUtf8();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("InvalidArgumentException", e.what());
    }
  }
  EXPECT_THROW(ZovDBDateTimeToText(XpDateTime()), std::invalid_argument);
}

TEST(ZovDBVirtualViewIdTest, ObjectNotFoundCarriesItsId) {
  ZovDBObjectNotFoundException e(300);
  EXPECT_STREQ("Object not found.", e.what());
  EXPECT_EQ(300, e.GetObjectId());
}
