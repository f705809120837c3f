#include "ZovDBKeptSearchKeys.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "ZovDBAnswerCache.h"
#include "ZovDBSearchStatements.h"

namespace {

// Each family's keys with where the connection's writes stood when they were read. A write drops
// nothing: the keys serve on with the rows written since, as long as all of those are known.
struct KeptFamily {
  std::shared_ptr<const ZovDBKeptSearchKeys> keys;
  ZovDBWriteMark mark;
};
struct KeptFamilies {
  std::mutex lock;
  std::map<std::string, KeptFamily> bySql;
};
KeptFamilies& Kept() {
  static KeptFamilies kept;
  return kept;
}

// The storage of families dropped after a change, reused when they are read again: fresh memory
// costs a page fault per page, which outweighs reading the rows.
struct SpareStorage {
  std::mutex lock;
  std::map<std::string, ZovDBKeptSearchKeys::Storage> byFamily;
};
SpareStorage& Spare() {
  // Never destroyed: the kept keys, released as late as at exit, hand their storage to it.
  static auto* spare = new SpareStorage();
  return *spare;
}

ZovDBKeptSearchKeys::Storage TakeSpare(const char* family) {
  SpareStorage& spare = Spare();
  std::lock_guard<std::mutex> hold(spare.lock);
  auto found = spare.byFamily.find(family);
  if (found == spare.byFamily.end()) return {};
  ZovDBKeptSearchKeys::Storage storage = std::move(found->second);
  spare.byFamily.erase(found);
  return storage;
}

void KeepSpare(const std::string& family, ZovDBKeptSearchKeys::Storage storage) {
  SpareStorage& spare = Spare();
  std::lock_guard<std::mutex> hold(spare.lock);
  spare.byFamily[family] = std::move(storage);
}

// The bits of the key's whole units and of its pairs of neighbouring units, each picked twice by
// two unrelated hashes, one word each. With one hash, the bits a word shares with a text many rows
// begin with ("Album ...") can leave every row of a family to be tested in full.
struct RowBits {
  std::uint64_t first = 0, second = 0;
};
RowBits UnitBits(const std::uint8_t* key, std::size_t size) {
  RowBits bits;
  std::uint64_t previous = 0;
  for (std::size_t offset = 0; offset + ZovDBSearchKeyUnit <= size; offset += ZovDBSearchKeyUnit) {
    std::uint64_t unit = 0;
    std::memcpy(&unit, key + offset, ZovDBSearchKeyUnit);
    bits.first |= std::uint64_t{1} << ((unit * 0x9E3779B97F4A7C15ULL) >> 58);
    bits.second |= std::uint64_t{1} << ((unit * 0xD6E8FEB86659FD93ULL) >> 58);
    if (offset > 0) {
      const std::uint64_t pair = unit ^ (previous << 24);
      bits.first |= std::uint64_t{1} << ((pair * 0xC2B2AE3D27D4EB4FULL) >> 58);
      bits.second |= std::uint64_t{1} << ((pair * 0xFF51AFD7ED558CCDULL) >> 58);
    }
    previous = unit;
  }
  return bits;
}

template <typename T>
void FitLoosely(T& container) {
  if (container.capacity() > container.size() + container.size() / 4) container.shrink_to_fit();
}

// True for the first call at each state of the database.
bool FirstSearchSinceAChange(IZovDBSQLiteConnection& connection) {
  static std::mutex lock;
  static ZovDBDataStamp last;
  const ZovDBDataStamp now = ZovDBCurrentDataStamp(connection);
  std::lock_guard<std::mutex> hold(lock);
  if (now == last) return false;
  last = now;
  return true;
}

}  // namespace

ZovDBKeptSearchKeys::ZovDBKeptSearchKeys(IZovDBSQLiteConnection& connection, const ZovDBSearchFamily& family,
                                         Storage storage)
    : kept_(std::move(storage)) {
  kept_.ids.clear();
  kept_.keyEnds.clear();
  kept_.keys.clear();
  kept_.unitBits.clear();
  auto statement = connection.GetCachedStatement(family.sql);
  for (ZovDBRowCursor rows(statement); !rows.IsEnd(); rows.Step()) {
    // A row without a key is never found.
    if (rows.ColumnType(1) == SQLITE_NULL) continue;
    const void* key = sqlite3_column_blob(rows.Statement(), 1);
    const int size = sqlite3_column_bytes(rows.Statement(), 1);
    if (key) kept_.keys.append(static_cast<const char*>(key), static_cast<std::size_t>(size));
    const RowBits bits =
        key ? UnitBits(static_cast<const std::uint8_t*>(key), static_cast<std::size_t>(size)) : RowBits();
    kept_.unitBits.push_back(bits.first);
    kept_.unitBits.push_back(bits.second);
    kept_.ids.push_back(rows.ColumnInt64(0));
    kept_.keyEnds.push_back(kept_.keys.size());
  }
  FitLoosely(kept_.keys);
  FitLoosely(kept_.ids);
  FitLoosely(kept_.keyEnds);
  FitLoosely(kept_.unitBits);
}

ZovDBKeptSearchKeys::Usable ZovDBKeptSearchKeys::Peek(IZovDBSQLiteConnection& connection,
                                                      const ZovDBSearchFamily& family) {
  KeptFamily kept;
  {
    KeptFamilies& families = Kept();
    std::lock_guard<std::mutex> hold(families.lock);
    auto found = families.bySql.find(family.sql);
    if (found == families.bySql.end()) return {};
    kept = found->second;
  }
  std::vector<ZovDBWrittenRow> rows;
  if (!ZovDBRowsWrittenSince(connection, kept.mark, &rows)) return {};
  Usable usable{kept.keys, {}};
  for (const ZovDBWrittenRow& row : rows) {
    if (family.membership != nullptr && row.table == family.membership) return {};
    if (row.table == "objects" || row.table == "music") usable.written.push_back(row.rowid);
  }
  std::sort(usable.written.begin(), usable.written.end());
  usable.written.erase(std::unique(usable.written.begin(), usable.written.end()), usable.written.end());
  return usable;
}

ZovDBKeptSearchKeys::Usable ZovDBKeptSearchKeys::Get(IZovDBSQLiteConnection& connection,
                                                     const ZovDBSearchFamily& family) {
  Usable usable = Peek(connection, family);
  if (usable.keys) return usable;
  const ZovDBWriteMark mark = ZovDBCurrentWriteMark(connection);
  const std::string name = family.sql;
  std::shared_ptr<const ZovDBKeptSearchKeys> keys(new ZovDBKeptSearchKeys(connection, family, TakeSpare(family.sql)),
                                                  [name](ZovDBKeptSearchKeys* dropped) {
                                                    KeepSpare(name, std::move(dropped->kept_));
                                                    delete dropped;
                                                  });
  KeptFamily replaced;
  {
    KeptFamilies& families = Kept();
    std::lock_guard<std::mutex> hold(families.lock);
    KeptFamily& kept = families.bySql[name];
    replaced = std::move(kept);
    kept = {keys, mark};
  }
  // The keys replaced give their storage back outside the lock.
  replaced.keys.reset();
  return {keys, {}};
}

std::size_t ZovDBKeptSearchKeys::KeptBytesOfAllFamilies() {
  std::size_t bytes = 0;
  KeptFamilies& families = Kept();
  std::lock_guard<std::mutex> hold(families.lock);
  for (const auto& [sql, kept] : families.bySql) bytes += kept.keys->GetKeptBytes();
  return bytes;
}

std::vector<std::int64_t> ZovDBKeptSearchKeys::Find(std::string_view word) const {
  std::vector<std::int64_t> found;
  const auto* keys = reinterpret_cast<const std::uint8_t*>(kept_.keys.data());
  const auto* needle = reinterpret_cast<const std::uint8_t*>(word.data());
  const RowBits wanted = UnitBits(needle, word.size());
  // Most rows fail on their bits alone: only those that pass read where their key lies.
  const std::uint64_t* bits = kept_.unitBits.data();
  const std::size_t rows = kept_.ids.size();
  for (std::size_t row = 0; row < rows; ++row) {
    if ((bits[2 * row] & wanted.first) != wanted.first || (bits[2 * row + 1] & wanted.second) != wanted.second) {
      continue;
    }
    const std::size_t begin = row == 0 ? 0 : kept_.keyEnds[row - 1];
    if (ZovDBKeyContains(keys + begin, static_cast<std::int64_t>(kept_.keyEnds[row] - begin), needle,
                         static_cast<std::int64_t>(word.size()))) {
      found.push_back(kept_.ids[row]);
    }
  }
  if (!std::is_sorted(found.begin(), found.end())) std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::size_t ZovDBKeptSearchKeys::GetKeptBytes() const {
  return kept_.keys.capacity() + kept_.ids.capacity() * sizeof(std::int64_t) +
         kept_.keyEnds.capacity() * sizeof(std::size_t) + kept_.unitBits.capacity() * sizeof(std::uint64_t) +
         sizeof *this;
}

ZovDBSearchHits::ZovDBSearchHits(IZovDBSQLiteConnection& connection, const IZofDBSearchInformation& search,
                                 const std::vector<ZovDBSearchFamily>& families) {
  if (search.GetWordCount() <= 0 || families.empty()) return;
  // Reading the keys costs more than one search by the whole statements, and a scan changes the
  // database all the time: the first search after a change runs whole, and the keys are read only
  // when another search finds the database still as it was.
  std::vector<ZovDBKeptSearchKeys::Usable> kept;
  for (const ZovDBSearchFamily& family : families) kept.push_back(ZovDBKeptSearchKeys::Peek(connection, family));
  const bool allKept =
      std::all_of(kept.begin(), kept.end(), [](const ZovDBKeptSearchKeys::Usable& usable) { return !!usable.keys; });
  if (!allKept && FirstSearchSinceAChange(connection)) return;
  for (size_t i = 0; i < families.size(); ++i) {
    if (!kept[i].keys) kept[i] = ZovDBKeptSearchKeys::Get(connection, families[i]);
  }
  for (std::int32_t i = 0; i < search.GetWordCount(); ++i) {
    const std::string bytes = ZovDBSearchKeyBytes(search, i);
    std::vector<std::int64_t> word;
    for (const auto& family : kept) {
      for (const std::vector<std::int64_t>& found : {family.keys->Find(bytes), family.written}) {
        std::vector<std::int64_t> either;
        std::set_union(word.begin(), word.end(), found.begin(), found.end(), std::back_inserter(either));
        word.swap(either);
      }
    }
    if (i == 0) {
      hits_.swap(word);
    } else {
      std::vector<std::int64_t> every;
      std::set_intersection(hits_.begin(), hits_.end(), word.begin(), word.end(), std::back_inserter(every));
      hits_.swap(every);
    }
  }
  narrowing_ = families.front().narrowing;
}

std::string ZovDBSearchHits::Condition(std::int32_t parameter) const {
  std::string condition = narrowing_;
  const std::size_t mark = condition.find("%d");
  if (mark != std::string::npos) condition.replace(mark, 2, std::to_string(parameter));
  return condition;
}

void ZovDBSearchHits::Bind(sqlite3_stmt* statement, std::int32_t parameter) const {
  std::string array;
  array.reserve(hits_.size() * 21 + 2);
  array += '[';
  char digits[24];
  for (std::int64_t id : hits_) {
    if (array.size() > 1) array += ',';
    array.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  }
  array += ']';
  SQLiteDB::CheckResult(
      statement, sqlite3_bind_text64(statement, parameter, array.data(), array.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
