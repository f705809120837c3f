/*
 * Serves photos and videos from a SQLite database as flat lists, date buckets and folder trees.
 * The views turn capability information, sort codes and sometimes an account name into SQL text,
 * run it and build children from the rows. Statement text and bind calls are written apart, so
 * their parameter numbers must be kept in step by hand. Subfolders and decorated files get virtual
 * ids and a registered factory, which lets a handle be opened later without its parent. Costly
 * answers are kept between calls under keys that must name whatever the answer depends on.
 */
#include "ZovDBPhotoVideoViews.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "IZofDBAccessor.h"
#include "ZovDBAnswerCache.h"
#include "ZovDBCapabilityFilter.h"
#include "ZovDBElementFactory.h"
#include "ZovDBObjectNotFoundException.h"
#include "ZovDBSearchStatements.h"
#include "ZovDBSortOrder.h"
#include "ZovDBStatementRoutines.h"
#include "ZovDBViewFactories.h"
#include "ZovDBVirtualViewId.h"

// Ends after FROM v_photos so that callers can add their own WHERE and ORDER BY, and is a macro so
// that further literals can be joined on directly. The rows go to the element factory as they are,
// so the columns have to match what it reads. The percent signs belong to strftime; this text must
// not be passed through Format.
#define ZOV_PHOTO_COLUMNS                                                                                  \
  "SELECT objectID, objectType, title, subTitle, path, size, strftime('%Y-%m-%dT%H:%M:%S', dateCreated), " \
  "strftime('%Y-%m-%dT%H:%M:%S', dateLastModified), fileFormat, photoCodec, width, height, orientation, "  \
  "statusType, strftime('%Y-%m-%dT%H:%M:%S', dateTimeOriginal), movieProfileVersion, duration FROM v_photos"
// Photos without a date taken fall back on the file's creation date.
#define ZOV_PHOTO_DATE "COALESCE(dateTimeOriginal, dateCreated)"
// Gives a row its account, if it has one: accountID and accountName stay NULL for an object in no
// account group. For an object in one, licensed is 1 when a licence names it and 0 otherwise. The
// %d is the number of the parameter that carries the account group type, so a statement can use
// whichever number is free.
#define ZOV_ACCOUNT_JOIN                                                                                          \
  "LEFT JOIN (SELECT parentObjectID as accountID, title as accountName, childObjectID as objectID, licenseID IS " \
  "NOT NULL as licensed FROM v_groupParents LEFT JOIN (SELECT objectID as licenseID, targetObjectID FROM "        \
  "licenses) ON targetObjectID==childObjectID WHERE objectType==?%d) USING(objectID)"

namespace {

constexpr std::int32_t kFolderType = 0x20000000;
constexpr std::int32_t kPhotoType = 0x10000200;
constexpr std::int32_t kVideoType = 0x10000400;
constexpr std::int32_t kAccountType = 0x40008000;

// The result is cut at 1023 characters, so a longer template would give incomplete SQL without an
// error here. A second number the format does not use is ignored by snprintf.
std::string Format(const char* format, std::int32_t a, std::int32_t b = 0) {
  char text[1024];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

std::string AccountJoin(std::int32_t parameter) { return Format(ZOV_ACCOUNT_JOIN, parameter); }

// A bare condition without WHERE or AND, which may be empty. Callers test for that before adding
// their own keyword, since a WHERE with nothing behind it does not parse.
std::string PhotoCondition(const IZofCapabilityInformation& caps) { return ZovDBPhotoCodecFilter(caps).ToStd(); }

// Unlike PhotoCondition, this asks for a leading AND, so it is appended without a test but has to
// stand behind an existing WHERE clause.
std::string VideoFilter(const IZofCapabilityInformation& caps) {
  return ZovDBCapabilityFilter(caps, ZovDBContentKindVideo, "AND").ToStd();
}

std::int64_t SourceObjectId(IZovDBSQLiteConnection& connection, const XpPath& path) {
  std::int64_t id = 0;
  if (!ZovDBQueryFirst(
          connection, "SELECT objectID FROM sources WHERE path == ?1",
          [&](sqlite3_stmt* s) { ZovDBBindPath(s, 1, path.GetString()); }, &id)) {
    // No id is known here, so the exception carries 0. It leaves through the ZovDBMediaFolder
    // constructor, which means that a folder object is made only when its path has a source row.
    throw ZovDBObjectNotFoundException(0);
  }
  return id;
}

// Bucket answers are kept per statement, pattern and zone: 'localtime' follows TZ.
std::string BucketCacheKey(const std::string& sql, const XpString& pattern) {
  // An unset variable gets a text of its own, apart from whatever value TZ can have: with TZ=UTC
  // the key ends in |TZ=UTC, without the variable in |system zone.
  const char* zone = std::getenv("TZ");
  return sql + "|" + pattern.ToUtf8() + (zone ? std::string("|TZ=") + zone : std::string("|system zone"));
}

// Folder levels of a path below the searched folder's prefix: 1 for a direct child.
std::int32_t LevelBelow(const std::u16string& path, size_t prefixLength) {
  // The prefix ends in a separator. With /a/b/ (5 units), /a/b/c has no slash left and gives 1,
  // and /a/b/c/d has one and gives 2. The folder /a/b itself is shorter than the prefix and gives
  // 0, which the search refuses.
  if (path.size() < prefixLength) return 0;
  return 1 + static_cast<std::int32_t>(
                 std::count(path.begin() + static_cast<std::ptrdiff_t>(prefixLength), path.end(), u'/'));
}

}  // namespace

ZovDBAllPhotoView::ZovDBAllPhotoView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBAbstractElement(ZovDBGetVirtualViewId(u"AllPhotoView"), u"All", connection, handles) {
  SetParentHandle(2);
}

XpSharedPtr<IZofDBElement> ZovDBAllPhotoView::Create(IZovDBSQLiteConnection& connection,
                                                     ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBAllPhotoView(connection, handles));
}

std::int32_t ZovDBAllPhotoView::QueryChildCount(std::int64_t, const IZofCapabilityInformation& caps,
                                                IZovDBSQLiteConnection& connection) {
  const std::string condition = PhotoCondition(caps);
  return ZovDBExecute(connection,
                      ("SELECT count(*) FROM photos" + (condition.empty() ? "" : " WHERE " + condition)).c_str())
      .ColumnInt(0);
}

namespace {

// The object id breaks ties, so the rows and the kept ids of the listing agree on their order.
std::string AllPhotosOrder(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) {
  const std::string condition = PhotoCondition(caps);
  return (condition.empty() ? "" : " WHERE " + condition) +
         ZovDBOrderByTitle(sortCodes, " ORDER BY dateTimeOriginal").ToStd() + ", objectID";
}

}  // namespace

ZovDBRowCursor ZovDBAllPhotoView::QueryChildren(std::int64_t, const IZofCapabilityInformation& caps,
                                                IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                                const ZovDBSortCodes& sortCodes) {
  rowsAreElements = true;
  return ZovDBExecute(connection, Windowed(ZOV_PHOTO_COLUMNS + AllPhotosOrder(caps, sortCodes)).c_str());
}

// Hands over the filter and the order as separate pieces, the same ones AllPhotosOrder joins for
// QueryChildren. Change them together: if they part, a window read from the kept ids shows other
// photos than the full listing at those positions.
bool ZovDBAllPhotoView::KeptOrderedListing(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes,
                                           ZovDBKeptListing::Statements* statements) {
  *statements = ZovDBKeptListing::Of("v_photos", PhotoCondition(caps),
                                     ZovDBOrderByTitle(sortCodes, " ORDER BY dateTimeOriginal").ToStd());
  return true;
}

std::vector<XpSharedPtr<IZofDBObject>> ZovDBAllPhotoView::CreateKeptChildren(const KeptRows& listed) {
  return CreateChildrenFromRowsOf(ZOV_PHOTO_COLUMNS, listed);
}

ZovDBAllVideoView::ZovDBAllVideoView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBAbstractElement(ZovDBGetVirtualViewId(u"AllVideoView"), u"All", connection, handles) {
  SetParentHandle(3);
}

XpSharedPtr<IZofDBElement> ZovDBAllVideoView::Create(IZovDBSQLiteConnection& connection,
                                                     ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBAllVideoView(connection, handles));
}

namespace {

// Drops videos that belong to an account but have no licence. With account children 10 and 11 and
// a licence for 11, EXCEPT leaves 10, so 10 is hidden while 11 and an ungrouped 12 stay. Parameter
// 1 must be the account group type. More conditions can follow with AND, because the text already
// opens the WHERE clause.
const char kUngroupedOrLicensed[] =
    " WHERE objectID NOT IN (SELECT childObjectID FROM v_groupParents WHERE objectType = ?1 EXCEPT SELECT "
    "targetObjectID FROM licenses)";

// Parameter 1 is the account group type in the statements passed here. Parameter 2, the account
// name, exists only in the filtered ones; pass null when the text has no ?2. The cursor is made
// last, on a fully bound statement, because SQLite refuses to bind one that has been stepped and
// not reset.
ZovDBRowCursor RunAccount(IZovDBSQLiteConnection& connection, const std::string& sql, const XpString* accountId) {
  auto statement = connection.GetCachedStatement(sql.c_str());
  SQLiteDB::BindInt(statement->Get(), 1, kAccountType);
  if (accountId) ZovDBBindText(statement->Get(), 2, *accountId);
  return ZovDBRowCursor(statement);
}

// The object id breaks ties, so the listing of ids and that of whole rows agree on their order.
std::string VideosSql(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) {
  return std::string("SELECT * FROM tv_videos") + kUngroupedOrLicensed + VideoFilter(caps) +
         ZovDBOrderByVideo(sortCodes, " ORDER BY titleForSort").ToStd() + ", objectID";
}

}  // namespace

std::int32_t ZovDBAllVideoView::QueryChildCount(std::int64_t, const IZofCapabilityInformation& caps,
                                                IZovDBSQLiteConnection& connection) {
  const std::string sql = std::string("SELECT count(*) FROM videos") + kUngroupedOrLicensed + VideoFilter(caps);
  // Static, so the views of this class share the answers. The SQL text is enough of a key, as the
  // capability filter is written into it.
  static ZovDBAnswerCache<std::int32_t> counts;
  return counts.Get(connection, sql, [&] { return RunAccount(connection, sql, nullptr).ColumnInt(0); });
}

std::string ZovDBAllVideoView::KeptListingKey(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) {
  return VideosSql(caps, sortCodes);  // its one bound value is always the account group type
}

// Has to yield the ids of VideosSql in the same order. The inner select exposes four columns, so
// the capability filter and the sort expression can name only these; a sort by something else
// needs its column added here. No column of TV_Licenses is read: that join matters only for how
// many rows a video yields.
ZovDBRowCursor ZovDBAllVideoView::QueryListedIds(const IZofCapabilityInformation& caps,
                                                 const ZovDBSortCodes& sortCodes) {
  // The rows of tv_videos with only the columns the order reads, the videos walked first (CROSS
  // JOIN keeps that order): walking every object in title order to find the videos costs more
  // than sorting the videos alone.
  const std::string rows =
      "(SELECT v.objectID AS objectID, o.titleForSort AS titleForSort, s.size AS size, strftime('%Y-%m-%dT%H:%M:%S', "
      "s.dateLastModified) AS dateLastModified FROM videos AS v CROSS JOIN objects AS o ON o.objectID = v.objectID "
      "CROSS JOIN sources AS s ON s.objectID = v.objectID LEFT JOIN TV_Licenses ON v.objectID = "
      "TV_Licenses.targetObjectID)";
  return RunAccount(connection_,
                    "SELECT objectID FROM " + rows + kUngroupedOrLicensed + VideoFilter(caps) +
                        ZovDBOrderByVideo(sortCodes, " ORDER BY titleForSort").ToStd() + ", objectID",
                    nullptr);
}

std::vector<XpSharedPtr<IZofDBObject>> ZovDBAllVideoView::CreateKeptChildren(const KeptRows& listed) {
  // The view's license join is made once for the window, not once per video.
  return CreateChildrenFromRowsOf("SELECT * FROM tv_videos", listed);
}

std::int32_t ZovDBAllVideoView::QueryChildCountFiltered(const XpString& accountId, std::int64_t,
                                                        const IZofCapabilityInformation& caps,
                                                        IZovDBSQLiteConnection& connection) {
  // AND binds tighter than OR: a video passes when it is in no account, or when it is licensed and
  // its account has the given name. A licensed video of account A is counted for A and not for B;
  // without a licence it is counted for neither. AccountJoin(1) takes ?1, which leaves ?2 for the
  // name, as RunAccount binds them.
  return RunAccount(connection,
                    "SELECT count(*) FROM videos " + AccountJoin(1) +
                        " WHERE ( accountID IS NULL OR licensed AND accountName==?2 )" + VideoFilter(caps),
                    &accountId)
      .ColumnInt(0);
}

ZovDBRowCursor ZovDBAllVideoView::QueryChildren(std::int64_t, const IZofCapabilityInformation& caps,
                                                IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                                const ZovDBSortCodes& sortCodes) {
  rowsAreElements = true;
  return RunAccount(connection, VideosSql(caps, sortCodes), nullptr);
}

ZovDBRowCursor ZovDBAllVideoView::QueryChildrenFiltered(const XpString& accountId, std::int64_t,
                                                        const IZofCapabilityInformation& caps,
                                                        IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                                        const ZovDBSortCodes& sortCodes) {
  rowsAreElements = true;
  // Selects tv_videos.* and not *, so that the columns of the account join stay out of rows that
  // are turned into elements. The condition repeats the one in QueryChildCountFiltered; the two
  // must stay alike for count and list to agree.
  return RunAccount(connection,
                    "SELECT tv_videos.* FROM tv_videos " + AccountJoin(1) +
                        " WHERE ( accountID IS NULL OR licensed AND accountName==?2 )" + VideoFilter(caps) +
                        ZovDBOrderByVideo(sortCodes, " ORDER BY titleForSort").ToStd(),
                    &accountId);
}

ZovDBRowCursor ZovDBAllVideoView::QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                                              IZovDBSQLiteConnection& connection) {
  return ZovDBSearchVideos(*search, connection);
}

// The pattern is a strftime format, and each distinct text it gives becomes one child. Equal texts
// must lie side by side in date order, as BucketKeys skips ahead on that assumption: a bare %m
// would bring May back a year later, and a jump from one May to the next could pass over June.
ZovDBPhotoByDateTimeView::ZovDBPhotoByDateTimeView(std::int64_t objectId, const XpString& title,
                                                   const XpString& pattern, IZovDBSQLiteConnection& connection,
                                                   ZofObjectHandleStocker& handles)
    : objectId_(objectId),
      handle_(handles.GetHandleForObjectId(objectId)),
      title_(title),
      pattern_(pattern),
      connection_(connection),
      handles_(handles) {}

XpResult ZovDBPhotoByDateTimeView::GetTitle(XpString& title) {
  title = title_;
  return XP_S_OK;
}

namespace {

// The pattern's text of a date in local time, as SQLite's strftime makes it; empty for none.
class BucketOfDate {
 public:
  // The pattern is bound once: sqlite3_reset keeps bindings, so a call has to set only the date.
  BucketOfDate(IZovDBSQLiteConnection& connection, const XpString& pattern)
      : statement_(connection.GetCachedStatement("SELECT strftime(?1, ?2, 'localtime')")) {
    ZovDBBindText(statement_->Get(), 1, pattern);
  }
  // Leaves the cached statement reset for its next user; one left standing on a row would also
  // hold its read transaction open. Copying is ruled out because the end of one copy would reset
  // the statement under the other.
  ~BucketOfDate() { sqlite3_reset(statement_->Get()); }
  BucketOfDate(const BucketOfDate&) = delete;
  BucketOfDate& operator=(const BucketOfDate&) = delete;
  XpString operator()(double date) {
    sqlite3_stmt* s = statement_->Get();
    // Must come before the bind, which SQLite rejects while the statement still stands on a row.
    sqlite3_reset(s);
    sqlite3_bind_double(s, 2, date);
    // strftime gives NULL for a date it cannot convert; that becomes the empty key, which
    // BucketKeys drops.
    if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_type(s, 0) == SQLITE_NULL) return XpString();
    const void* text = sqlite3_column_text16(s, 0);
    // The byte count is asked for after the UTF-16 text, so it refers to that form. Half of it is
    // the length in 16-bit units: 2014/05 has 14 bytes and 7 units.
    return XpString(static_cast<const char16_t*>(text), sqlite3_column_bytes16(s, 0) / 2);
  }

 private:
  SQLiteDB::SQLiteStatementRef statement_;
};

}  // namespace

std::vector<XpString> ZovDBPhotoByDateTimeView::BucketKeys(const IZofCapabilityInformation& caps) {
  // Every photo has its source row (written with it); the date taken, else the file's date, as a
  // day number whatever form it was stored in.
  const std::string sql =
      "SELECT julianday(COALESCE(dateTimeOriginal, dateCreated)) FROM photos INNER JOIN "
      "sources USING (objectID)" +
      ZovDBCapabilityFilter(caps, ZovDBContentKindPhoto, "WHERE").ToStd();
  static ZovDBAnswerCache<std::vector<XpString>> bucketKeys;
  return bucketKeys.Get(connection_, BucketCacheKey(sql, pattern_), [&] {
    std::vector<double> dates;
    for (ZovDBRowCursor rows = ZovDBExecute(connection_, sql.c_str()); !rows.IsEnd(); rows.Step()) {
      if (sqlite3_column_type(rows.Statement(), 0) != SQLITE_NULL)
        dates.push_back(sqlite3_column_double(rows.Statement(), 0));
    }
    std::sort(dates.begin(), dates.end());
    // Local time only moves forward with the date, so the dates of one bucket lie side by side:
    // each bucket's end is found by galloping and halving, with a few conversions per bucket
    // instead of one per photo.
    BucketOfDate bucketOf(connection_, pattern_);
    std::vector<XpString> keys;
    for (std::size_t i = 0; i < dates.size();) {
      const XpString key = bucketOf(dates[i]);
      std::size_t same = i;  // the last index known to share the key
      std::size_t step = 1;
      // Doubles the jump while the key holds, which is valid only because the dates are sorted.
      // With ten dates whose first five share a month, index 1 matches, then 3, but 7 does not, so
      // same is 3 and step stays 4.
      while (same + step < dates.size() && bucketOf(dates[same + step]) == key) {
        same += step;
        step *= 2;
      }
      // If the loop ended because the jump passed the last date, the end itself becomes the bound.
      // For the other five dates of the example, 6 and 8 match, the next try would be 12, and min
      // gives 10.
      std::size_t differs = std::min(same + step, dates.size());  // first index known not to, or the end
      // Halves the gap until the two bounds are neighbours. From 3 and 7 it tries 5, which
      // differs, then 4, which matches, and stops with same at 4 and differs at 5. differs stays
      // above same throughout, so the outer loop always moves forward.
      while (differs - same > 1) {
        const std::size_t middle = same + (differs - same) / 2;
        if (bucketOf(dates[middle]) == key) {
          same = middle;
        } else {
          differs = middle;
        }
      }
      // Photos without any date fall in no bucket.
      if (!key.IsEmpty()) keys.push_back(key);
      i = differs;
    }
    // unique removes only adjacent repeats, hence the sort first. The order is by text, which for
    // %Y/%m is also the order in time because both parts are zero-padded: 2014/05 comes before
    // 2014/11.
    std::sort(keys.begin(), keys.end(), [](const XpString& a, const XpString& b) { return a.View() < b.View(); });
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  });
}

// The number of keys is the number of children, since EnumerateChildren makes one bucket per key
// from the same method. The aborter is looked at once, before the work; the scan itself is not
// interrupted.
XpResult ZovDBPhotoByDateTimeView::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count,
                                                 IZofAborter* aborter) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    *count = static_cast<std::int32_t>(BucketKeys(caps).size());
    return XP_S_OK;
  });
}

XpResult ZovDBPhotoByDateTimeView::EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                                     IZofAborter* aborter, const ZovDBSortCodes&) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    for (const XpString& key : BucketKeys(caps)) {
      children.push_back(
          ZovDBPhotoByDateTime::Create(handles_, handle_, key, GetBucketObjectType(), pattern_, connection_));
    }
    return XP_S_OK;
  });
}

XpResult ZovDBPhotoByDateTimeView::Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList& results,
                                          IZofAborter*, std::uint32_t) {
  results.clear();
  return XP_E_NOTIMPL;
}

// The months are those of local time, with stored dates taken as UTC: a photo of 31 May 2014,
// 23:30, falls in 2014/06 in a zone two hours ahead.
ZovDBPhotoByMonthlyView::ZovDBPhotoByMonthlyView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBPhotoByDateTimeView(ZovDBGetVirtualViewId(u"PhotoByMonthlyView"), u"By Month", u"%Y/%m", connection,
                               handles) {}

XpSharedPtr<IZofDBElement> ZovDBPhotoByMonthlyView::Create(IZovDBSQLiteConnection& connection,
                                                           ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBPhotoByMonthlyView(connection, handles));
}

ZovDBPhotoByDateTime::ZovDBPhotoByDateTime(IZovDBSQLiteConnection& connection, std::uint32_t handle,
                                           std::uint32_t objectType, const XpString& key, const XpString& pattern,
                                           std::uint32_t parentHandle, ZofObjectHandleStocker& handles)
    : connection_(connection),
      handle_(handle),
      objectType_(objectType),
      key_(key),
      pattern_(pattern),
      parent_(parentHandle),
      handles_(handles) {}

// Pattern and key both go into the name, so 2014/05 under %Y/%m becomes PhotoBucket/%Y/%m/2014/05.
// A bucket gets the same name each time it is listed, and an equal key made by another pattern
// gets a different one.
XpSharedPtr<IZofDBElement> ZovDBPhotoByDateTime::Create(ZofObjectHandleStocker& handles, std::uint32_t parentHandle,
                                                        const XpString& key, std::uint32_t objectType,
                                                        const XpString& pattern, IZovDBSQLiteConnection& connection) {
  // The family prefix keeps "2014/05" apart from views named alike.
  const std::uint32_t handle =
      handles.GetHandleForObjectId(ZovDBGetVirtualViewId(XpString(u"PhotoBucket/") + pattern + u"/" + key));
  return ZovDBRegisterVirtualElement(
      new ZovDBPhotoByDateTime(connection, handle, objectType, key, pattern, parentHandle, handles));
}

XpResult ZovDBPhotoByDateTime::GetTitle(XpString& title) {
  title = key_;
  return XP_S_OK;
}

ZovDBRowCursor ZovDBPhotoByDateTime::Run(const std::string& sql) {
  auto statement = connection_.GetCachedStatement(sql.c_str());
  ZovDBBindText(statement->Get(), 1, pattern_);
  ZovDBBindText(statement->Get(), 2, key_);
  return ZovDBRowCursor(statement);
}

namespace {

std::string BucketCondition(const IZofCapabilityInformation& caps) {
  const std::string condition = PhotoCondition(caps);
  // Converts with the same pattern and zone as BucketOfDate, so a photo is found under the key
  // made there. A photo with no date gives NULL, which equals no key, and so it is in no bucket.
  // The optional filter goes first with its AND, so the result can stand directly behind WHERE.
  // Run binds the pattern as ?1 and the key as ?2.
  return (condition.empty() ? "" : condition + " AND ") + "strftime(?1, " ZOV_PHOTO_DATE ", 'localtime') = ?2";
}

}  // namespace

XpResult ZovDBPhotoByDateTime::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count,
                                             IZofAborter* aborter) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    *count = Run("SELECT count(*) FROM v_photos WHERE " + BucketCondition(caps)).ColumnInt(0);
    return XP_S_OK;
  });
}

XpResult ZovDBPhotoByDateTime::EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                                 IZofAborter* aborter, const ZovDBSortCodes&) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  try {
    // The photos are made with this bucket's handle as their parent, so going up from one leads
    // back to the bucket. The id behind the date gives photos with equal dates a fixed order.
    for (ZovDBRowCursor rows =
             Run(ZOV_PHOTO_COLUMNS " WHERE " + BucketCondition(caps) + " ORDER BY " ZOV_PHOTO_DATE ", objectID");
         !rows.IsEnd(); rows.Step()) {
      children.push_back(ZovDBAsElement(ZovDBCreateElementFromRowWithParent(handles_, rows, connection_, handle_)));
    }
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  } catch (const std::invalid_argument&) {
    return DbInvalidArgument;
  }
}

XpResult ZovDBPhotoByDateTime::Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList& results,
                                      IZofAborter*, std::uint32_t) {
  results.clear();
  return XP_E_NOTIMPL;
}

XpResult ZovDBPhotoByDateTime::CountItems(const XpString&, const IZofCapabilityInformation& caps, std::int32_t* count) {
  ZofNullAborter never;
  return CountChildren(caps, count, &never);
}

// Shared by GetItem and ExtractThumbnail, so that both pick by the same rule. Newest means the
// latest ZOV_PHOTO_DATE; an empty bucket yields DbObjectNotFound and leaves the output untouched.
XpResult ZovDBPhotoByDateTime::NewestPhoto(const IZofCapabilityInformation& caps, std::int64_t* objectId) {
  ZovDBRowCursor rows =
      Run("SELECT objectID FROM v_photos WHERE " + BucketCondition(caps) + " ORDER BY " ZOV_PHOTO_DATE " DESC LIMIT 1");
  if (rows.IsEnd()) return DbObjectNotFound;
  *objectId = rows.ColumnInt64(0);
  return XP_S_OK;
}

XpResult ZovDBPhotoByDateTime::GetItem(const XpString&, const IZofCapabilityInformation& caps, std::uint32_t* handle) {
  return ZovDBElementGuarded([&] {
    std::int64_t newest = 0;
    const XpResult found = NewestPhoto(caps, &newest);
    if (found == XP_S_OK) *handle = handles_.GetHandleForObjectId(newest);
    return found;
  });
}

XpResult ZovDBPhotoByDateTime::ExtractThumbnail(const XpString&, const IZofCapabilityInformation& caps,
                                                XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  return ZovDBElementGuarded([&] {
    std::int64_t newest = 0;
    const XpResult found = NewestPhoto(caps, &newest);
    return found == XP_S_OK ? ZovDBReadThumbnailInfo(connection_, newest, thumbnail) : found;
  });
}

// The prefix goes into the virtual id, so the photo folder and the video folder of one path are
// separate objects, named Photos in /x and Videos in /x. creator is the derived class's own
// Create, which keeps subfolders of the same kind. The path must already have a row in sources, or
// construction throws.
ZovDBMediaFolder::ZovDBMediaFolder(std::uint32_t objectType, const char16_t* keyPrefix,
                                   IZovDBSQLiteConnection& connection, const XpPath& path, std::uint32_t parentHandle,
                                   std::int32_t depth, ZofObjectHandleStocker& handles, Creator creator)
    : connection_(connection),
      objectId_(SourceObjectId(connection, path)),
      path_(path),
      handle_(handles.GetHandleForObjectId(ZovDBGetVirtualViewId(XpString(keyPrefix) + path.GetString()))),
      parent_(parentHandle),
      handles_(handles),
      depth_(depth),
      objectType_(objectType),
      creator_(creator) {}

XpResult ZovDBMediaFolder::GetTitle(XpString& title) {
  title = path_.GetFileName();
  return XP_S_OK;
}

// At the depth limit List shows no subfolders, so the count has to be 0 as well, even if the
// database holds some.
std::int32_t ZovDBMediaFolder::CountSubFolders() {
  if (depth_ >= kMaxDepth) return 0;
  auto statement = connection_.GetCachedStatement(
      "SELECT count(*) FROM v_groupChildren WHERE parentObjectID == ?1 AND objectType == ?2");
  SQLiteDB::BindInt64(statement->Get(), 1, objectId_);
  SQLiteDB::BindInt(statement->Get(), 2, kFolderType);
  return ZovDBRowCursor(statement).ColumnInt(0);
}

XpResult ZovDBMediaFolder::CountFolders(std::int32_t, std::int32_t* count) {
  return ZovDBElementGuarded([&] {
    *count = CountSubFolders();
    return XP_S_OK;
  });
}

XpResult ZovDBMediaFolder::CountContents(const IZofCapabilityInformation& caps, std::int32_t* count) {
  return ZovDBElementGuarded([&] {
    *count = CountMedia(nullptr, caps);
    return XP_S_OK;
  });
}

XpResult ZovDBMediaFolder::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count,
                                         IZofAborter* aborter) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    *count = CountSubFolders() + CountMedia(nullptr, caps);
    return XP_S_OK;
  });
}

XpResult ZovDBMediaFolder::EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                             IZofAborter* aborter, const ZovDBSortCodes& sortCodes) {
  return List(nullptr, caps, children, aborter, sortCodes);
}

XpSharedPtr<IZofDBElement> ZovDBMediaFolder::MakeSubFolder(const XpPath& path, std::int32_t depth) {
  // Locals are captured in place of members: naming a member in the lambda would capture this, and
  // the factory can outlive this folder. The connection and the stocker go in as pointers, because
  // capturing a reference by value would copy the object behind it. Both must live as long as the
  // registration.
  Creator creator = creator_;
  IZovDBSQLiteConnection* connection = &connection_;
  ZofObjectHandleStocker* handles = &handles_;
  const std::uint32_t parent = handle_;
  XpSharedPtr<IZofDBElement> folder = creator(path, parent, depth, connection_, handles_);
  ZovDBRegisterVirtualObjectFactory(folder->GetHandle(), [=]() -> XpSharedPtr<IZofDBObject> {
    return creator(path, parent, depth, *connection, *handles);
  });
  return folder;
}

XpSharedPtr<IZofDBElement> ZovDBMediaFolder::Decorate(std::int64_t objectId) {
  return ZovDBContentDecorator::Create(objectId, handle_, connection_, handles_);
}

ZovDBRowCursor ZovDBMediaFolder::ListSubFolders(const XpString* accountId, const ZovDBSortCodes& sortCodes) {
  // Must live until sql is complete: the video folder's SubFolderOrder returns a pointer into it.
  std::string order;
  const std::string sql = std::string(
                              "SELECT path FROM (SELECT * FROM objectRelations INNER JOIN v_sources ON objectID == "
                              "childObjectID) WHERE parentObjectID == ?1 AND objectType == ?2") +
                          SubFolderOrder(accountId, sortCodes, order);
  auto statement = connection_.GetCachedStatement(sql.c_str());
  SQLiteDB::BindInt64(statement->Get(), 1, objectId_);
  SQLiteDB::BindInt(statement->Get(), 2, kFolderType);
  return ZovDBRowCursor(statement);
}

ZovDBRowCursor ZovDBMediaFolder::ListMedia(const XpString* accountId, const IZofCapabilityInformation& caps,
                                           const ZovDBSortCodes& sortCodes) {
  auto statement = connection_.GetCachedStatement(MediaSql(accountId, caps, sortCodes).c_str());
  SQLiteDB::BindInt64(statement->Get(), 1, objectId_);
  // Parameter 1 is the folder in each form of MediaSql; further parameters are bound by the
  // derived class that wrote them into the text.
  BindMedia(statement->Get(), accountId);
  return ZovDBRowCursor(statement);
}

XpResult ZovDBMediaFolder::List(const XpString* accountId, const IZofCapabilityInformation& caps,
                                ZofDBElementList& children, IZofAborter* aborter, const ZovDBSortCodes& sortCodes) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  try {
    // Subfolders come first and media after them, and ListRange counts its positions in that
    // order. The limit ends the nesting, as each level hands depth_ + 1 down. Children added
    // before an error stay in the list.
    if (depth_ < kMaxDepth) {
      for (ZovDBRowCursor rows = ListSubFolders(accountId, sortCodes); !rows.IsEnd(); rows.Step()) {
        children.push_back(MakeSubFolder(XpPath(ZovDBReadTextColumn(rows, 0), XP_PATH_KIND_DIRECTORY), depth_ + 1));
      }
    }
    for (ZovDBRowCursor rows = ListMedia(accountId, caps, sortCodes); !rows.IsEnd(); rows.Step()) {
      children.push_back(Decorate(rows.ColumnInt64(0)));
    }
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  } catch (const std::invalid_argument&) {
    return DbInvalidArgument;
  }
}

XpResult ZovDBMediaFolder::EnumerateChildrenRange(const IZofCapabilityInformation& caps, std::int32_t first,
                                                  std::int32_t count, ZofDBElementList& children, IZofAborter* aborter,
                                                  const ZovDBSortCodes& sortCodes) {
  return ListRange(nullptr, caps, first, count, children, aborter, sortCodes);
}

XpResult ZovDBMediaFolder::ListRange(const XpString* accountId, const IZofCapabilityInformation& caps,
                                     std::int32_t first, std::int32_t count, ZofDBElementList& children,
                                     IZofAborter* aborter, const ZovDBSortCodes& sortCodes) {
  if (first < 0 || count < 0) return XP_E_INVALIDARG;
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  if (count == 0) return XP_S_OK;
  try {
    std::int64_t position = 0;
    // Added in 64 bits: first 2147483647 with count 1 would overflow a 32-bit sum.
    const std::int64_t end = static_cast<std::int64_t>(first) + count;
    if (depth_ < kMaxDepth) {
      for (ZovDBRowCursor rows = ListSubFolders(accountId, sortCodes); !rows.IsEnd(); rows.Step(), ++position) {
        if (position < first || position >= end) continue;
        children.push_back(MakeSubFolder(XpPath(ZovDBReadTextColumn(rows, 0), XP_PATH_KIND_DIRECTORY), depth_ + 1));
      }
    }
    // The folders alone reached the end of the window. Past this point end - position is positive,
    // which the cast to an unsigned size below relies on.
    if (position >= end) return XP_S_OK;
    // The SQL holds only placeholders, so the folder id and the account name are added; without
    // them two folders would share one kept list.
    const std::string key = MediaSql(accountId, caps, sortCodes) + " " + std::to_string(objectId_) +
                            (accountId ? " " + accountId->ToUtf8() : std::string());
    const auto media = ZovDBReadKeptIds(connection_, key, [&] { return ListMedia(accountId, caps, sortCodes); });
    const std::vector<std::int64_t>& ids = media->ids;
    // Turns the window into media indices. With 3 folders, first 2 and count 4, end is 6: the
    // folder at 2 was taken, position is 3, from is 0 and to is at most 3, which makes up to 4
    // children. If first lies past the last file, from is not below to and nothing is added.
    const std::size_t from = static_cast<std::size_t>(std::max<std::int64_t>(first - position, 0));
    const std::size_t to = std::min(ids.size(), static_cast<std::size_t>(end - position));
    for (std::size_t i = from; i < to; ++i) {
      if (ZovDBAborted(aborter)) return XP_E_ABORT;
      children.push_back(Decorate(ids[i]));
    }
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  } catch (const std::invalid_argument&) {
    return DbInvalidArgument;
  }
}

ZovDBPhotoFolder::ZovDBPhotoFolder(IZovDBSQLiteConnection& connection, const XpPath& path, std::uint32_t parentHandle,
                                   std::int32_t depth, ZofObjectHandleStocker& handles)
    : ZovDBMediaFolder(0x20000200, u"Photos in ", connection, path, parentHandle, depth, handles,
                       &ZovDBPhotoFolder::Create) {}

XpSharedPtr<IZofDBElement> ZovDBPhotoFolder::Create(const XpPath& path, std::uint32_t parentHandle, std::int32_t depth,
                                                    IZovDBSQLiteConnection& connection,
                                                    ZofObjectHandleStocker& handles) {
  return XpSharedPtr<IZofDBElement>(new ZovDBPhotoFolder(connection, path, parentHandle, depth, handles));
}

XpResult ZovDBPhotoFolder::Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList& results, IZofAborter*,
                                  std::uint32_t) {
  results.clear();
  return XP_E_NOTIMPL;
}

std::int32_t ZovDBPhotoFolder::CountMedia(const XpString*, const IZofCapabilityInformation& caps) {
  const std::string condition = PhotoCondition(caps);
  auto statement = connection_.GetCachedStatement(
      condition.empty() ? "SELECT count(*) FROM v_groupChildren WHERE parentObjectID == ?1 AND objectType == ?2 "
                        : ("SELECT count(*) FROM photos INNER JOIN objectRelations ON childObjectID == objectID WHERE "
                           "parentObjectID == ?1 AND " +
                           condition)
                              .c_str());
  SQLiteDB::BindInt64(statement->Get(), 1, objectId_);
  // The filtered statement has no ?2, because joining the photos table already limits it to
  // photos.
  if (condition.empty()) SQLiteDB::BindInt(statement->Get(), 2, kPhotoType);
  return ZovDBRowCursor(statement).ColumnInt(0);
}

// The order is by date taken whatever sort codes are asked for, and the account plays no part. ?1
// is the only parameter, so ListMedia has nothing more to bind for photos.
std::string ZovDBPhotoFolder::MediaSql(const XpString*, const IZofCapabilityInformation& caps, const ZovDBSortCodes&) {
  const std::string condition = PhotoCondition(caps);
  return "SELECT objectID FROM (SELECT * FROM objectRelations INNER JOIN v_photos ON objectID == childObjectID) WHERE "
         "parentObjectID == ?1" +
         (condition.empty() ? "" : " AND " + condition) + " ORDER BY dateTimeOriginal";
}

const char* ZovDBPhotoFolder::SubFolderOrder(const XpString*, const ZovDBSortCodes&, std::string&) {
  return " ORDER BY titleForSort";
}

ZovDBVideoFolder::ZovDBVideoFolder(IZovDBSQLiteConnection& connection, const XpPath& path, std::uint32_t parentHandle,
                                   std::int32_t depth, ZofObjectHandleStocker& handles)
    : ZovDBMediaFolder(0x20000400, u"Videos in ", connection, path, parentHandle, depth, handles,
                       &ZovDBVideoFolder::Create) {}

XpSharedPtr<IZofDBElement> ZovDBVideoFolder::Create(const XpPath& path, std::uint32_t parentHandle, std::int32_t depth,
                                                    IZovDBSQLiteConnection& connection,
                                                    ZofObjectHandleStocker& handles) {
  return XpSharedPtr<IZofDBElement>(new ZovDBVideoFolder(connection, path, parentHandle, depth, handles));
}

// The account narrows only the videos; subfolders are counted whether or not they hold a video
// that the account can see.
XpResult ZovDBVideoFolder::CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                                 std::int32_t* count, IZofAborter* aborter) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    *count = CountSubFolders() + CountMedia(&accountId, caps);
    return XP_S_OK;
  });
}

XpResult ZovDBVideoFolder::EnumerateChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                                     ZofDBElementList& children, IZofAborter* aborter,
                                                     const ZovDBSortCodes& sortCodes) {
  return List(&accountId, caps, children, aborter, sortCodes);
}

std::int32_t ZovDBVideoFolder::CountMedia(const XpString* accountId, const IZofCapabilityInformation&) {
  // The folder takes ?1 and the object type ?2, so the account group type moves to ?3 and the
  // account name to ?4. MediaSql needs no object type and uses 2 and 3 for the same two values, so
  // the numbers cannot be carried from one to the other.
  const std::string sql =
      accountId ? "SELECT count(*) FROM v_groupChildren " + AccountJoin(3) +
                      " WHERE parentObjectID == ?1 AND objectType == ?2 AND (accountID IS NULL OR licensed AND "
                      "accountName==?4)"
                : "SELECT count(*) FROM v_groupChildren WHERE parentObjectID == ?1 AND objectType == ?2";
  auto statement = connection_.GetCachedStatement(sql.c_str());
  SQLiteDB::BindInt64(statement->Get(), 1, objectId_);
  SQLiteDB::BindInt(statement->Get(), 2, kVideoType);
  if (accountId) {
    SQLiteDB::BindInt(statement->Get(), 3, kAccountType);
    ZovDBBindText(statement->Get(), 4, *accountId);
  }
  return ZovDBRowCursor(statement).ColumnInt(0);
}

XpResult ZovDBVideoFolder::EnumerateChildrenRangeFiltered(const XpString& accountId,
                                                          const IZofCapabilityInformation& caps, std::int32_t first,
                                                          std::int32_t count, ZofDBElementList& children,
                                                          IZofAborter* aborter, const ZovDBSortCodes& sortCodes) {
  return ListRange(&accountId, caps, first, count, children, aborter, sortCodes);
}

std::string ZovDBVideoFolder::MediaSql(const XpString* accountId, const IZofCapabilityInformation& caps,
                                       const ZovDBSortCodes& sortCodes) {
  std::string order;
  return accountId ? "SELECT objectID FROM (SELECT * FROM objectRelations INNER JOIN tv_videos ON objectID == "
                     "childObjectID) " +
                         AccountJoin(2) +
                         " WHERE parentObjectID == ?1 AND (accountID IS NULL OR licensed AND accountName==?3)" +
                         VideoFilter(caps) + SubFolderOrder(accountId, sortCodes, order)
                   : "SELECT objectID FROM (SELECT * FROM objectRelations INNER JOIN tv_videos ON objectID == "
                     "childObjectID) WHERE parentObjectID == ?1" +
                         VideoFilter(caps) + SubFolderOrder(accountId, sortCodes, order);
}

// Matches ?2 and ?3 in the account form of MediaSql. The form without an account has just the
// folder id, which ListMedia has bound by then.
void ZovDBVideoFolder::BindMedia(sqlite3_stmt* statement, const XpString* accountId) {
  if (!accountId) return;
  SQLiteDB::BindInt(statement, 2, kAccountType);
  ZovDBBindText(statement, 3, *accountId);
}

// The result points into storage, so the caller must keep that string alive and unchanged while
// using it. MediaSql orders the videos with the same text.
const char* ZovDBVideoFolder::SubFolderOrder(const XpString* accountId, const ZovDBSortCodes& sortCodes,
                                             std::string& storage) {
  // Only the filtered forms follow the request's sort codes.
  storage = ZovDBOrderByTitle(accountId ? sortCodes : ZovDBSortCodes(), " ORDER BY titleForSort").ToStd();
  return storage.c_str();
}

XpResult ZovDBVideoFolder::Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results,
                                  IZofAborter*, std::uint32_t flags) {
  try {
    // The search words take parameters 1 to n, so the statements here number their own from n + 1.
    // With two words, the folder search uses ?3 for the object type and ?4 for the path prefix.
    const std::int32_t n = search->GetWordCount();
    XpString prefix;
    {
      auto statement = connection_.GetCachedStatement("SELECT path FROM sources where objectID = ?1");
      SQLiteDB::BindInt64(statement->Get(), 1, objectId_);
      ZovDBRowCursor rows(statement);
      if (rows.IsEnd()) return DbSqlError;
      prefix = ZovDBReadTextColumn(rows, 0);
    }
    // An exact path prefix: names with "_", "%" or other case are other folders.
    XpPathAddTrailingSeparator(prefix);
    // Taken after the separator was added, so LevelBelow starts counting behind it. For /a/b the
    // prefix is /a/b/, which keeps a neighbour such as /a/bc from matching.
    const size_t prefixLength = static_cast<size_t>(prefix.GetLength());
    std::string words;
    for (std::int32_t i = 1; i <= n; ++i) words += " AND " + ZovDBKeyMatch("titleForSearch", i);
    const bool recursive = (flags & 1) != 0;
    // Level 0 is refused in both modes, so setting a level beyond the limit to 0 drops it. Without
    // the flag only direct children, at level 1, pass; with it, levels from 1 up to the limit do.
    const auto taken = [&](std::int32_t level, std::int32_t limit) {
      if (level > limit) level = 0;
      return recursive ? level >= 1 : level == 1;
    };

    std::string sql = "SELECT path FROM v_sources WHERE objectType == ?" + std::to_string(n + 1) +
                      " AND substr(path, 1, length(?" + std::to_string(n + 2) + ")) == ?" + std::to_string(n + 2) +
                      words + " ORDER BY titleForSort";
    {
      ZovDBRowCursor rows = ZovDBRunSearch(connection_, sql, *search, [&](sqlite3_stmt* s, std::int32_t first) {
        SQLiteDB::BindInt(s, first, kFolderType);
        ZovDBBindText(s, first + 1, prefix);
      });
      for (; !rows.IsEnd(); rows.Step()) {
        const XpString path = ZovDBReadTextColumn(rows, 0);
        const std::int32_t level = LevelBelow(path.ToStd(), prefixLength);
        // Keeps depth_ + level within kMaxDepth, as walking down the tree would: a folder at level
        // 2 below one of depth 1 gets depth 3. Its parent is the searched folder even when it lies
        // deeper.
        if (!taken(level, kMaxDepth - depth_)) continue;
        results.push_back(MakeSubFolder(XpPath(path, XP_PATH_KIND_DIRECTORY), depth_ + level));
      }
    }
    // Videos visible to the search's account, as the filtered listing shows them.
    sql = "SELECT objectID, titleForSort, path FROM tv_videos " + AccountJoin(n + 1) +
          " WHERE substr(path, 1, length(?" + std::to_string(n + 2) + ")) == ?" + std::to_string(n + 2) +
          " AND (accountID IS NULL OR licensed AND " + "accountName == ?" + std::to_string(n + 3) + ")" +
          ZovDBCapabilityFilter(search->GetCapabilityInformation(), ZovDBContentKindVideo, "AND").ToStd() + words +
          " ORDER BY titleForSort";
    // Three parameters follow the words, in the order the text numbers them. With two words, ?3 is
    // the account group type, ?4 the path prefix and ?5 the account name.
    ZovDBRowCursor rows = ZovDBRunSearch(connection_, sql, *search, [&](sqlite3_stmt* s, std::int32_t first) {
      SQLiteDB::BindInt(s, first, kAccountType);
      ZovDBBindText(s, first + 1, prefix);
      ZovDBBindText(s, first + 2, search->GetAccountId());
    });
    for (; !rows.IsEnd(); rows.Step()) {
      const std::int32_t level = LevelBelow(ZovDBReadTextColumn(rows, 2).ToStd(), prefixLength);
      // One level more than for folders: the files of a folder at the depth limit lie one level
      // below it and are still listed there.
      if (!taken(level, kMaxDepth + 1 - depth_)) continue;
      results.push_back(Decorate(rows.ColumnInt64(0)));
    }
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  } catch (const std::invalid_argument&) {
    return DbInvalidArgument;
  }
}

XpSharedPtr<IZofDBElement> ZovDBContentDecorator::Create(std::int64_t objectId, std::uint32_t parentHandle,
                                                         IZovDBSQLiteConnection& connection,
                                                         ZofObjectHandleStocker& handles) {
  auto content = XpSharedPtr<IZofDBContent>::DynamicCast(ZovDBCreateElement(connection, objectId, handles));
  // Reached when the object is not content; List, ListRange and Search turn this exception into
  // DbInvalidArgument.
  if (!content) throw std::invalid_argument("InvalidArgumentException");
  const std::uint32_t handle = handles.GetHandleForObjectId(ZovDBVirtualViewIdOfChild(u"Decorated", objectId));
  XpSharedPtr<IZofDBElement> decorator(new ZovDBContentDecorator(handle, parentHandle, content));
  IZovDBSQLiteConnection* connectionRef = &connection;
  ZofObjectHandleStocker* handlesRef = &handles;
  // Opening the handle runs Create again, so the content is read anew and the factory is
  // registered once more.
  ZovDBRegisterVirtualObjectFactory(handle, [=]() -> XpSharedPtr<IZofDBObject> {
    return Create(objectId, parentHandle, *connectionRef, *handlesRef);
  });
  return decorator;
}

XpResult ZovDBContentDecorator::ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                                                 XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  // The wrapped content may not implement the extractor interface; the cast asks at run time and
  // gives null in that case.
  auto* extractor = dynamic_cast<IZovDBThumbnailExtractor*>(content_.Get());
  return extractor ? extractor->ExtractThumbnail(accountId, caps, thumbnail) : DbNoThumbnailExtractor;
}

namespace {

// Throws ZovDBObjectNotFoundException while the folder is not registered.
XpSharedPtr<IZofDBElement> MakeByFolderView(const XpPath& homeFolder, IZovDBSQLiteConnection& connection,
                                            ZofObjectHandleStocker& handles, bool photo) {
  XpSharedPtr<IZofDBElement> view = photo ? ZovDBPhotoFolder::Create(homeFolder, 2, 1, connection, handles)
                                          : ZovDBVideoFolder::Create(homeFolder, 3, 1, connection, handles);
  // Replaces the type set by the folder constructor, so the top view is told apart from its
  // subfolders, which keep the constructor's value. The cast holds because both Create functions
  // return a class derived from ZovDBMediaFolder.
  static_cast<ZovDBMediaFolder*>(view.Get())->SetObjectType(photo ? 0x4000020B : 0x40000403);
  return view;
}

XpSharedPtr<IZofDBElement> CreateByFolderView(const XpPath& homeFolder, IZovDBSQLiteConnection& connection,
                                              ZofObjectHandleStocker& handles, bool photo) {
  // Without a home folder there is nothing to look up; callers must be ready for a null element.
  if (homeFolder.GetString().IsEmpty()) return XpSharedPtr<IZofDBElement>();
  XpSharedPtr<IZofDBElement> view;
  try {
    view = MakeByFolderView(homeFolder, connection, handles, photo);
  } catch (const ZovDBObjectNotFoundException&) {
    // Not registered yet: the root goes without its folder view.
    return XpSharedPtr<IZofDBElement>();
  }
  // Its handle opens it as every other view's does; made anew, so that it follows a rescan.
  IZovDBSQLiteConnection* connectionRef = &connection;
  ZofObjectHandleStocker* handlesRef = &handles;
  // homeFolder is captured by value, so the caller's path may go away. The call inside runs
  // outside the try above: if the folder has lost its source row by then,
  // ZovDBObjectNotFoundException goes to whoever opens the handle.
  ZovDBRegisterVirtualObjectFactory(view->GetHandle(), [=]() -> XpSharedPtr<IZofDBObject> {
    return MakeByFolderView(homeFolder, *connectionRef, *handlesRef, photo);
  });
  return view;
}

}  // namespace

XpSharedPtr<IZofDBElement> ZovDBCreatePhotoByFolderView(const XpPath& homeFolder, IZovDBSQLiteConnection& connection,
                                                        ZofObjectHandleStocker& handles) {
  return CreateByFolderView(homeFolder, connection, handles, true);
}

XpSharedPtr<IZofDBElement> ZovDBCreateVideoByFolderView(const XpPath& homeFolder, IZovDBSQLiteConnection& connection,
                                                        ZofObjectHandleStocker& handles) {
  return CreateByFolderView(homeFolder, connection, handles, false);
}

void ZovDBRegisterPhotoVideoViews() {
  // Adapts a Create function that takes no home folder to the three-argument factory form by
  // ignoring the path. The folder views need the path and are registered directly.
  const auto fixed = [](XpSharedPtr<IZofDBElement> (*create)(IZovDBSQLiteConnection&, ZofObjectHandleStocker&)) {
    return [create](const XpPath&, IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles) {
      return create(connection, handles);
    };
  };
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::AllPhoto, fixed(&ZovDBAllPhotoView::Create));
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::PhotoByMonthly, fixed(&ZovDBPhotoByMonthlyView::Create));
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::PhotoByFolder, &ZovDBCreatePhotoByFolderView);
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::AllVideo, fixed(&ZovDBAllVideoView::Create));
  ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView::VideoByFolder, &ZovDBCreateVideoByFolderView);
}
