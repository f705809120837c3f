/*
 * Tests the ids handed out for virtual view keys, the conversion of dates to and from text, the
 * not-found exception, and the reading and binding of dates in SQLite. Ids persist between calls,
 * so the test that uses them resets them before and after. The database tests each open their own
 * in-memory connection and take SQLite's strftime and julianday as the reference answer.
 */
#include "ZovDBVirtualViewId.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "DatabaseTestUtil.h"
#include "ZovDBObjectNotFoundException.h"
#include "ZovDBStatementRoutines.h"

TEST(ZovDBVirtualViewIdTest, KeysGetStableIdsFromMinusOneUntilReset) {
  // Ids depend on the order of first requests, so a key requested earlier would shift the -1
  // expected below.
  ZovDBResetVirtualViewIds();
  EXPECT_EQ(-1, ZovDBGetVirtualViewId(u"SearchResultView"));
  EXPECT_EQ(-2, ZovDBGetVirtualViewId(u"AllMusicView"));
  EXPECT_EQ(-1, ZovDBGetVirtualViewId(u"SearchResultView"));
  // A child's key is the parent key with the number in angle brackets, so both forms must share
  // one id.
  const auto artist42 = ZovDBVirtualViewIdOfChild(u"AllMusicByArtist", 42);
  EXPECT_EQ(artist42, ZovDBGetVirtualViewId(u"AllMusicByArtist<42>"));
  EXPECT_NE(artist42, ZovDBVirtualViewIdOfChild(u"AllMusicByArtist", 43));
  ZovDBResetVirtualViewIds();
  // This key had -2 before the reset and now gets -1: the id follows request order, not the name.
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

  // The first three lack the six fields; the last two have all six but a year or month that is
  // refused.
  for (const char16_t* bad : {u"2014-09-10", u"", u"not a date", u"0050-01-01T00:00:00", u"2014-13-10T00:00:00"}) {
    try {
      ZovDBDateTimeFromText(bad);
      // Reached only if nothing was thrown. The failure is non-fatal, so the remaining inputs
      // still run.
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

// A song row may carry its dates as Julian days rather than strftime's text: each reads as
// SQLite's own text of it, including where SQLite makes no date (year before 100) or no text.
TEST(ZovDBVirtualViewIdTest, JulianDaysReadAsSqliteFormatsThem) {
  SQLiteDB::SQLiteConnection connection(u":memory:");
  const auto run = [&](const std::string& sql) {
    // Constructing the cursor already makes the first step, which is enough to complete a CREATE
    // or INSERT.
    ZovDBRowCursor rows(SQLiteDB::Prepare(connection.Handle().Get(), sql.c_str()));
  };
  run("CREATE TABLE t(d REAL)");
  // Each entry is pasted in as an SQL literal, so its quoting picks the stored type: number, text,
  // NULL or blob. Julian days begin at noon, so .5 means midnight: 2440587.5 is 1970-01-01
  // 00:00:00, and 5373484.5 is the first instant past year 9999.
  for (const char* value : {"0",
                            "0.25",
                            "1721425.5",
                            "1757583.5",
                            "1757583.4999",
                            "2299160.5",
                            "2440587.5",
                            "2451544.5",
                            "2459000.4999999942",
                            "2459000.4999999943",
                            "2459000.99999999",
                            "2460000.123456789",
                            "5373484.49999999",
                            "5373484.5",
                            "-0.1",
                            "1e300",
                            "2459000",
                            "'2014-09-10 12:34:56'",
                            "'2014-09-10T12:34:56.999'",
                            "'junk'",
                            "NULL",
                            "x'00'"}) {
    run(std::string("INSERT INTO t VALUES (") + value + ")");
  }
  // Whole milliseconds and arbitrary fractions over the whole range.
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) INSERT INTO t SELECT "
      "iif(i % 2, (abs(random()) % 464269060800000) / 86400000.0, abs(random()) / 1717986918.4) FROM n");
  // Folds each outcome into a string, so that "none" and "refused" must also agree between the two
  // columns.
  const auto read = [](const ZovDBRowCursor& row, int column) -> std::string {
    try {
      const XpDateTime date = ZovDBReadDateColumn(row, column);
      std::int32_t y, mo, d, h, mi, s;
      if (!date.IsValid() || !date.GetComponents(y, mo, d, h, mi, s)) return "none";
      char text[64];
      std::snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d", y, mo, d, h, mi, s);
      return text;
    } catch (const std::invalid_argument&) {
      return "refused";
    }
  };
  const std::string sql = "SELECT " + ZovDBDateColumn("d") + ", strftime('%Y-%m-%dT%H:%M:%S', d), d FROM t";
  int rows = 0, days = 0;
  for (ZovDBRowCursor row(SQLiteDB::Prepare(connection.Handle().Get(), sql.c_str())); !row.IsEnd(); row.Step()) {
    ++rows;
    // The type is taken before the column is read below, because SQLite leaves it undefined after
    // a conversion.
    days += row.ColumnType(0) == SQLITE_FLOAT;
    const auto value = reinterpret_cast<const char*>(sqlite3_column_text(row.Statement(), 2));
    EXPECT_EQ(read(row, 1), read(row, 0)) << (value ? value : "NULL");
  }
  // The 22 listed values plus 20000 generated ones.
  EXPECT_EQ(20022, rows);
  // Without this the test could pass with every date arriving as text and no Julian day ever being
  // read.
  EXPECT_GE(days, 20000);
}

// A date is bound as the text ZovDBDateTimeToText makes (printf's), so julianday() stores the same
// day; the fixed widths hold every field of a valid date.
TEST(ZovDBVirtualViewIdTest, BoundDatesAreTheirTexts) {
  SQLiteDB::SQLiteConnection connection(u":memory:");
  // ?1 feeds two columns from one binding: the first returns the bound text, the second its Julian
  // day.
  auto statement = SQLiteDB::Prepare(connection.Handle().Get(), "SELECT ?1, julianday(?1), julianday(?2)");
  const XpDateTime dates[] = {XpDateTime(2014, 9, 10, 12, 34, 56), XpDateTime(1999, 12, 31, 23, 59, 59),
                              XpDateTime(2000, 2, 29, 0, 0, 0),    XpDateTime(1970, 1, 1, 0, 0, 1),
                              XpDateTime(2038, 1, 19, 3, 14, 8),   XpDateTime(9999, 12, 31, 23, 59, 59),
                              XpDateTime(1601, 1, 1, 0, 0, 0)};
  for (const XpDateTime& date : dates) {
    if (!date.IsValid()) continue;  // outside what the date type holds
    std::int32_t y, mo, d, h, mi, sec;
    ASSERT_TRUE(date.GetComponents(y, mo, d, h, mi, sec));
    char expected[32];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, sec);
    const XpString text = ZovDBDateTimeToText(date);
    EXPECT_EQ(expected, text.ToUtf8());
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    sqlite3_reset(statement->Get());
    ZovDBBindDate(statement->Get(), 1, date);
    ZovDBBindText(statement->Get(), 2, text);
    // Must follow both bindings, since construction runs the statement.
    ZovDBRowCursor row(statement);
    ASSERT_FALSE(row.IsEnd());
    EXPECT_EQ(text, ZovDBReadTextColumn(row, 0));
    // julianday() gives NULL for text it cannot parse, and two NULLs would both read as 0.0 and
    // pass the next check.
    EXPECT_EQ(SQLITE_FLOAT, row.ColumnType(1)) << text.ToUtf8();
    EXPECT_EQ(sqlite3_column_double(row.Statement(), 1), sqlite3_column_double(row.Statement(), 2)) << text.ToUtf8();
  }
  char ascii[kZovDBDateTextSize];
  // An invalid date yields 0 here, whereas ZovDBDateTimeToText throws for it.
  EXPECT_EQ(0u, ZovDBDateTimeToAscii(XpDateTime(), ascii));
}
