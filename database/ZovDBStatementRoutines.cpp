/*
 * Binds values to SQLite statements, reads typed columns back, and fetches rows for lists of
 * object ids. Parameters are bound before a ZovDBRowCursor is made, because a new cursor already
 * stands on the first row. Dates are bound as text but may come back as text or as a Julian day,
 * which is turned into calendar fields here without asking SQLite for years 0 to 9999. RunsOf
 * splits an id list both for the fetch and for its cost estimate, so the two agree. Unusable input
 * throws std::invalid_argument, which ZovDBGuarded turns into a result code.
 */
#include "ZovDBStatementRoutines.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "ZovDBElementFactory.h"
#include "ZovDBVirtualViewId.h"

ZovDBRowCursor ZovDBExecute(IZovDBSQLiteConnection& connection, const char* sql) { return connection.ExecuteSql(sql); }

ZovDBRowCursor ZovDBRunWithId(IZovDBSQLiteConnection& connection, const char* sql, std::int64_t objectId) {
  auto statement = connection.GetCachedStatement(sql);
  SQLiteDB::BindInt64(statement->Get(), 1, objectId);
  return ZovDBRowCursor(statement);
}

void ZovDBBindText(sqlite3_stmt* statement, int index, const XpString& text) {
  SQLiteDB::BindText16(statement, index, text.GetBuffer(), text.GetLength());
}

void ZovDBBindPath(sqlite3_stmt* statement, int index, const XpString& path) {
  // Works on a copy because the separator is removed in place. The emptiness test comes after the
  // removal, so a path that was only a separator is rejected too.
  XpString text = path;
  XpPathRemoveTrailingSeparator(text);
  if (text.IsEmpty()) throw std::invalid_argument("InvalidArgumentException");
  ZovDBBindText(statement, index, text);
}

void ZovDBBindKey(sqlite3_stmt* statement, int index, const XpMemoryFile& key) {
  // The cast is needed because GetSize is called on a const key; the key is only measured here.
  const std::int64_t size = const_cast<XpMemoryFile&>(key).GetSize();
  if (!key.GetBuffer() || size <= 0) return;
  SQLiteDB::BindBlob(statement, index, key.GetBuffer(), size);
}

void ZovDBBindDate(sqlite3_stmt* statement, int index, const XpDateTime& date) {
  if (!date.IsValid()) return;
  // Bound as the ASCII text itself: a scan binds two dates for every file.
  char ascii[kZovDBDateTextSize];
  const std::size_t length = ZovDBDateTimeToAscii(date, ascii);
  // Zero here means a field does not fit its fixed width, such as the year 10000, since invalid
  // dates have already returned. The formatted text has no such limit.
  if (length == 0) {
    ZovDBBindText(statement, index, ZovDBDateTimeToText(date));
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the text, which lies in a stack buffer that is gone on
  // return.
  SQLiteDB::CheckResult(statement,
                        sqlite3_bind_text(statement, index, ascii, static_cast<int>(length), SQLITE_TRANSIENT));
}

XpString ZovDBReadTextColumn(const ZovDBRowCursor& cursor, int column) {
  const void* text = sqlite3_column_text16(cursor.Statement(), column);
  // NULL and an empty text both come back as an empty string; ZovDBReadOptionalText tells them
  // apart.
  if (!text) return XpString(u"", 0);
  // SQLite counts bytes and XpString counts UTF-16 units, hence the halving. The size is asked for
  // after the text, as the first call may convert the value.
  return XpString(static_cast<const char16_t*>(text), sqlite3_column_bytes16(cursor.Statement(), column) / 2);
}

bool ZovDBColumnIsNull(const ZovDBRowCursor& cursor, int column) { return cursor.ColumnType(column) == SQLITE_NULL; }

Nullable<XpString> ZovDBReadOptionalText(const ZovDBRowCursor& cursor, int column) {
  if (ZovDBColumnIsNull(cursor, column)) return {};
  return ZovDBReadTextColumn(cursor, column);
}

Nullable<std::int32_t> ZovDBReadOptionalInt(const ZovDBRowCursor& cursor, int column) {
  if (ZovDBColumnIsNull(cursor, column)) return {};
  return cursor.ColumnInt(column);
}

Nullable<std::int64_t> ZovDBReadOptionalInt64(const ZovDBRowCursor& cursor, int column) {
  if (ZovDBColumnIsNull(cursor, column)) return {};
  return cursor.ColumnInt64(column);
}

namespace {

// The date-time of strftime('%Y-%m-%dT%H:%M:%S', day) for a Julian day, reckoned as SQLite reckons
// it; false where its text would not be a four-digit year's (SQLite then makes the text).
bool JulianDayComponents(double day, std::int32_t (&parts)[6]) {
  // Written as a negated range so that NaN fails it as well.
  if (!(day >= 0.0 && day < 5373484.5)) return false;
  const auto milliseconds = static_cast<std::int64_t>(day * 86400000.0 + 0.5);
  // Julian days begin at noon; the added half day makes z change at midnight. Day 2440587.5 gives
  // z = 2440588.
  const auto z = static_cast<std::int32_t>((milliseconds + 43200000) / 86400000);
  std::int32_t a = static_cast<std::int32_t>((z - 1867216.25) / 36524.25);
  // Adds back the century leap days that the Gregorian calendar drops. For z = 2440588, a goes
  // from 15 to 2440601, then b = 2442125, c = 6685, d = 2441696, e = 14 and x = 428.
  a = z + 1 + a - (a / 4);
  const std::int32_t b = a + 1524;
  const auto c = static_cast<std::int32_t>((b - 122.1) / 365.25);
  const std::int32_t d = (36525 * (c & 32767)) / 100;
  const auto e = static_cast<std::int32_t>((b - d) / 30.6001);
  const auto x = static_cast<std::int32_t>(30.6001 * e);
  // Months are counted from March, so January and February are 14 and 15 and belong to the year
  // before. In the example e = 14 gives month 1, year 6685 - 4715 = 1970 and day 2442125 - 2441696
  // - 428 = 1.
  const std::int32_t month = e < 14 ? e - 1 : e - 13;
  const std::int32_t year = month > 2 ? c - 4716 : c - 4715;
  // Milliseconds are cut off, not rounded, so a time never moves into the next second here.
  const auto seconds = static_cast<std::int32_t>((milliseconds + 43200000) % 86400000 / 1000);
  parts[0] = year;
  parts[1] = month;
  parts[2] = b - d - x;
  parts[3] = seconds / 3600;
  parts[4] = seconds / 60 % 60;
  parts[5] = seconds % 60;
  // The range test on the day lets years before 0 through, and rounding can reach the year 10000;
  // both are caught here.
  return year >= 0 && year <= 9999;
}

XpDateTime DateTimeOfJulianDay(sqlite3* connection, double day) {
  std::int32_t parts[6];
  if (JulianDayComponents(day, parts)) {
    XpDateTime dateTime(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
    if (!dateTime.IsValid()) throw std::invalid_argument("InvalidArgumentException");
    return dateTime;
  }
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(connection, "SELECT strftime('%Y-%m-%dT%H:%M:%S', ?1)", -1, &raw, nullptr);
  // Taken over before the result is checked, so the statement is finalized on each way out,
  // including the throws.
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> formatted(raw, &sqlite3_finalize);
  if (prepared != SQLITE_OK)
    throw SQLiteDB::SQLiteException(SQLiteDB::SQLiteRef<SQLiteDB::SQLiteHandleBase>(), prepared);
  sqlite3_bind_double(raw, 1, day);
  if (sqlite3_step(raw) != SQLITE_ROW || sqlite3_column_type(raw, 0) == SQLITE_NULL) return XpDateTime();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return ZovDBDateTimeFromText(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 0))));
}

}  // namespace

// The column is pasted into the SQL three times as it stands, so it must be a valid expression.
// Only a 'real' value passes unformatted; NULL stays NULL, because strftime of NULL is NULL, and
// is read as an invalid date.
std::string ZovDBDateColumn(const char* column) {
  return std::string("iif(typeof(") + column + ") = 'real', " + column + ", strftime('%Y-%m-%dT%H:%M:%S', " + column +
         "))";
}

XpDateTime ZovDBReadDateColumn(const ZovDBRowCursor& cursor, int column) {
  // The type is taken first, since SQLite leaves it undefined once a column read has converted the
  // value.
  const int type = cursor.ColumnType(column);
  if (type == SQLITE_NULL) return XpDateTime();
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) {
    return DateTimeOfJulianDay(sqlite3_db_handle(cursor.Statement()),
                               sqlite3_column_double(cursor.Statement(), column));
  }
  const unsigned char* text = sqlite3_column_text(cursor.Statement(), column);
  if (!text) return ZovDBDateTimeFromText(std::string_view());
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(cursor.Statement(), column));
  return ZovDBDateTimeFromText(std::string_view(reinterpret_cast<const char*>(text), size));
}

void ZovDBBindIds(sqlite3_stmt* statement, int index, const std::vector<std::int64_t>& ids) {
  std::string array;
  // A 64-bit id takes at most 20 characters with its sign, plus a comma; the 2 is for the
  // brackets. The ids 3 and -7 give "[3,-7]", and no ids give "[]", which matches no row.
  array.reserve(ids.size() * 21 + 2);
  array += '[';
  char digits[24];
  for (std::int64_t id : ids) {
    if (array.size() > 1) array += ',';
    array.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  }
  array += ']';
  SQLiteDB::CheckResult(
      statement, sqlite3_bind_text64(statement, index, array.data(), array.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

namespace {

// Ids closer than this belong to one run; a run of at least kDenseRun ids that fills a quarter of
// its range is read as a range.
constexpr std::int64_t kRunGap = 16;
constexpr std::size_t kDenseRun = 32;
// A row found by its id costs about as much as this many rows walked in order.
constexpr std::size_t kCostOfLookup = 4;

struct IdRuns {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::vector<std::int64_t> single;
};

// Needs ascending ids. A difference of exactly kRunGap still joins two ids, and each run is judged
// as a whole.
IdRuns RunsOf(const std::vector<std::int64_t>& ids) {
  IdRuns runs;
  for (std::size_t begin = 0; begin < ids.size();) {
    std::size_t end = begin + 1;
    while (end < ids.size() && ids[end] - ids[end - 1] <= kRunGap) ++end;
    const std::size_t count = end - begin;
    const std::int64_t span = ids[end - 1] - ids[begin] + 1;
    // 32 ids in steps of 4 span 125, within 4 * 32 = 128, and become a range; in steps of 5 they
    // span 156 and are looked up singly.
    if (count >= kDenseRun && span <= 4 * static_cast<std::int64_t>(count)) {
      runs.ranges.emplace_back(ids[begin], ids[end - 1]);
    } else {
      runs.single.insert(runs.single.end(), ids.begin() + static_cast<std::ptrdiff_t>(begin),
                         ids.begin() + static_cast<std::ptrdiff_t>(end));
    }
    begin = end;
  }
  return runs;
}

}  // namespace

// Single ids are visited before the ranges, so the rows do not arrive in id order overall. An
// empty list runs no statement.
void ZovDBForRowsOfIds(IZovDBSQLiteConnection& connection, const std::vector<std::int64_t>& ids,
                       const std::function<std::string(const char* condition)>& sql,
                       const std::function<void(const ZovDBRowCursor& row)>& visit) {
  const IdRuns runs = RunsOf(ids);
  if (!runs.single.empty()) {
    auto statement = connection.GetCachedStatement(sql("objectID IN (SELECT value FROM json_each(?1))").c_str());
    ZovDBBindIds(statement->Get(), 1, runs.single);
    for (ZovDBRowCursor rows(statement); !rows.IsEnd(); rows.Step()) visit(rows);
  }
  if (runs.ranges.empty()) return;
  const std::string ranged = sql("objectID BETWEEN ?1 AND ?2");
  for (const auto& [first, last] : runs.ranges) {
    auto statement = connection.GetCachedStatement(ranged.c_str());
    SQLiteDB::BindInt64(statement->Get(), 1, first);
    SQLiteDB::BindInt64(statement->Get(), 2, last);
    for (ZovDBRowCursor rows(statement); !rows.IsEnd(); rows.Step()) {
      // A range also finds ids that were not asked for; the search drops them and relies on ids
      // being sorted and on column 0.
      if (std::binary_search(ids.begin(), ids.end(), rows.ColumnInt64(0))) visit(rows);
    }
  }
}

std::size_t ZovDBCostOfRowsOfIds(const std::vector<std::int64_t>& ids) {
  const IdRuns runs = RunsOf(ids);
  std::size_t cost = kCostOfLookup * runs.single.size();
  // A range costs its whole span, unwanted ids included: 125 for the 32 ids in steps of 4, against
  // 4 * 32 = 128 as lookups.
  for (const auto& [first, last] : runs.ranges) cost += static_cast<std::size_t>(last - first + 1);
  return cost;
}

XpMemoryFile ZovDBReadKeyColumn(const ZovDBRowCursor& cursor, int column) {
  // A buffer of the key's size: a listing of thousands of albums holds a key each, and every copy
  // of a key takes a buffer as large as the original's.
  XpMemoryFile key;
  const void* bytes = sqlite3_column_blob(cursor.Statement(), column);
  const int size = sqlite3_column_bytes(cursor.Statement(), column);
  if (bytes && size > 0) key.AssignExact(bytes, size);
  return key;
}

XpString ZovDBEscapeLike(const XpString& text) {
  XpString escaped = text;
  // The backslash goes first; later it would double the ones added for the wildcards. "a_b\c"
  // becomes "a\_b\\c".
  escaped.Replace(u"\\", u"\\\\");
  escaped.Replace(u"_", u"\\_");
  escaped.Replace(u"%", u"\\%");
  return escaped;
}

std::uint32_t ZovDBObjectTypeOfMetadata(const ZofMetadataInfo& metadata) {
  switch (metadata.GetKind()) {
    case ZofMetadataKindMusic: return ZovDBTypeMusic;
    case ZofMetadataKindPhoto: return ZovDBTypePhoto;
    case ZofMetadataKindVideo: return ZovDBTypeVideo;
    case ZofMetadataKindPlaylist: return ZovDBTypePlaylist;
    case ZofMetadataKindSaveData: return ZovDBTypeSaveData;
    default: throw std::invalid_argument("InvalidArgumentException");
  }
}
