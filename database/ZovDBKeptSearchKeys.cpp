#include "ZovDBKeptSearchKeys.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

#include "ZovDBAnswerCache.h"
#include "ZovDBSearchStatements.h"
#include "ZovDBStatementRoutines.h"

namespace {

// Each family's keys, with the watch on the writes since they were read or last mended.
struct KeptFamily {
  std::shared_ptr<ZovDBKeptSearchKeys> keys;
  std::unique_ptr<ZovDBWriteWatch> watch;
};
struct KeptFamilies {
  std::mutex lock;
  std::map<std::string, KeptFamily> bySql;
  // Every family a search asked for, kept fresh while the database is idle.
  std::map<std::string, ZovDBSearchFamily> searched;
  // The rows of each family when it was last read whole.
  std::map<std::string, std::size_t> rowsRead;
};
KeptFamilies& Kept() {
  static KeptFamilies kept;
  return kept;
}

std::atomic<std::uint64_t> g_wholeReads{0};
std::atomic<std::uint64_t> g_mends{0};

// Marks a row dropped (its key may still serve other rows).
constexpr std::int64_t kDropped = INT64_MIN;

// Slots of the table that finds a key met again among the recent ones: enough for the albums or
// artists of a stretch of rows, small beside the keys themselves (256 KiB while rows are put in).
constexpr std::size_t kRecentKeySlots = 1 << 16;
constexpr std::uint32_t kNoKey = UINT32_MAX;

std::size_t SlotOf(const void* key, std::size_t size) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<const std::uint8_t*>(key)[i]) * 0x100000001B3ULL;
  return static_cast<std::size_t>(hash >> 48) & (kRecentKeySlots - 1);
}

// A family of at most this many rows is read faster than a search's statement tests them.
constexpr std::size_t kSmallFamilyRows = 4096;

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

}  // namespace

ZovDBKeptSearchKeys::ZovDBKeptSearchKeys(IZovDBSQLiteConnection& connection, const ZovDBSearchFamily& family,
                                         Storage storage)
    : kept_(std::move(storage)) {
  g_wholeReads.fetch_add(1, std::memory_order_relaxed);
  kept_.ids.clear();
  kept_.keyOfRow.clear();
  kept_.keyEnds.clear();
  kept_.keys.clear();
  kept_.unitBits.clear();
  kept_.keyless.clear();
  recentKeys_.assign(kRecentKeySlots, kNoKey);
  auto statement = connection.GetCachedStatement(family.sql);
  for (ZovDBRowCursor rows(statement); !rows.IsEnd(); rows.Step()) AppendRow(rows.Statement());
  recentKeys_ = {};
  std::sort(kept_.keyless.begin(), kept_.keyless.end());
  FitLoosely(kept_.keys);
  FitLoosely(kept_.ids);
  FitLoosely(kept_.keyOfRow);
  FitLoosely(kept_.keyEnds);
  FitLoosely(kept_.unitBits);
}

void ZovDBKeptSearchKeys::AppendRow(sqlite3_stmt* row) {
  // A row without a key is never found.
  if (sqlite3_column_type(row, 1) == SQLITE_NULL) {
    kept_.keyless.push_back(sqlite3_column_int64(row, 0));
    return;
  }
  const void* key = sqlite3_column_blob(row, 1);
  AppendKey(sqlite3_column_int64(row, 0), key, key ? static_cast<std::size_t>(sqlite3_column_bytes(row, 1)) : 0);
}

void ZovDBKeptSearchKeys::AppendKey(std::int64_t id, const void* key, std::size_t size) {
  std::uint32_t number = kNoKey;
  std::size_t slot = 0;
  if (!recentKeys_.empty()) {
    slot = SlotOf(key, size);
    const std::uint32_t recent = recentKeys_[slot];
    if (recent != kNoKey) {
      const std::size_t begin = recent == 0 ? 0 : kept_.keyEnds[recent - 1];
      if (kept_.keyEnds[recent] - begin == size &&
          (size == 0 || std::memcmp(kept_.keys.data() + begin, key, size) == 0))
        number = recent;
    }
  }
  if (number == kNoKey) {
    if (kept_.keys.size() + size > UINT32_MAX || kept_.keyEnds.size() >= kNoKey) {
      throw std::length_error("search keys too long to keep");
    }
    if (size > 0)
      kept_.keys.insert(kept_.keys.end(), static_cast<const char*>(key), static_cast<const char*>(key) + size);
    const RowBits bits = size > 0 ? UnitBits(static_cast<const std::uint8_t*>(key), size) : RowBits();
    kept_.unitBits.push_back(bits.first);
    kept_.unitBits.push_back(bits.second);
    number = static_cast<std::uint32_t>(kept_.keyEnds.size());
    kept_.keyEnds.push_back(static_cast<std::uint32_t>(kept_.keys.size()));
    if (!recentKeys_.empty()) recentKeys_[slot] = number;
  }
  if (sortedRows_ == kept_.ids.size() && (sortedRows_ == 0 || lastSortedId_ < id)) {
    ++sortedRows_;
    lastSortedId_ = id;
  }
  kept_.ids.push_back(id);
  kept_.keyOfRow.push_back(number);
}

void ZovDBKeptSearchKeys::Mend(IZovDBSQLiteConnection& connection, const ZovDBSearchFamily& family,
                               const ZovDBWrites& writes) {
  // Every row written, whether its key was told or it is read again.
  std::vector<std::int64_t> ids = writes.ids;
  std::vector<std::int64_t> told;
  for (const ZovDBWrites::Key& key : writes.keys) told.push_back(key.id);
  ids.insert(ids.end(), told.begin(), told.end());
  std::inplace_merge(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(writes.ids.size()), ids.end());
  // A row whose key was told is of the family if it was kept, with a key or without: nothing that
  // decides which rows belong to the family changed.
  std::vector<bool> member(told.size(), false);
  const auto drop = [&](std::size_t row) {
    const auto place = std::lower_bound(told.begin(), told.end(), kept_.ids[row]);
    if (place != told.end() && *place == kept_.ids[row]) member[static_cast<std::size_t>(place - told.begin())] = true;
    kept_.ids[row] = kDropped;
    ++dropped_;
  };
  // The rows read whole lie in the order of their ids and are met in one walk beside the ids
  // written; those put in since are looked up.
  auto written = ids.begin();
  for (std::size_t row = 0; row < sortedRows_ && written != ids.end(); ++row) {
    if (kept_.ids[row] == kDropped) continue;
    while (written != ids.end() && *written < kept_.ids[row]) ++written;
    if (written != ids.end() && *written == kept_.ids[row]) drop(row);
  }
  for (std::size_t row = sortedRows_; row < kept_.ids.size(); ++row) {
    if (kept_.ids[row] != kDropped && std::binary_search(ids.begin(), ids.end(), kept_.ids[row])) drop(row);
  }
  std::vector<std::int64_t> keyless;
  for (const std::int64_t id : kept_.keyless) {
    if (!std::binary_search(ids.begin(), ids.end(), id)) {
      keyless.push_back(id);
      continue;
    }
    const auto place = std::lower_bound(told.begin(), told.end(), id);
    if (place != told.end() && *place == id) member[static_cast<std::size_t>(place - told.begin())] = true;
  }
  kept_.keyless.swap(keyless);
  // What goes in: the told keys of members and the rows read again (as long as the average key).
  const std::size_t average = kept_.keys.size() / std::max<std::size_t>(kept_.ids.size() - dropped_, 1) + 1;
  std::size_t rows = writes.ids.size();
  std::size_t bytes = writes.ids.size() * average;
  for (std::size_t i = 0; i < told.size(); ++i) {
    if (!member[i]) continue;
    ++rows;
    bytes += writes.keys[i].size;
  }
  // The rows dropped make room for those put in, in place: a family mended again and again keeps
  // its memory rather than moving to new memory (and its page faults) at every mend.
  if (dropped_ > 0 && (dropped_ > kept_.ids.size() / 4 || kept_.ids.size() + rows > kept_.ids.capacity() ||
                       kept_.keys.size() + bytes > kept_.keys.capacity())) {
    Compact();
  }
  // Room for the rows put in and an eighth more: doubling the room of a long family's keys at
  // every growth would keep twice their size.
  rows += kept_.ids.size();
  bytes += kept_.keys.size();
  if (kept_.ids.capacity() < rows) {
    kept_.ids.reserve(rows + rows / 8);
    kept_.keyOfRow.reserve(rows + rows / 8);
  }
  const std::size_t keys = kept_.keyEnds.size() + rows - kept_.ids.size();
  if (kept_.keyEnds.capacity() < keys) {
    kept_.keyEnds.reserve(keys + keys / 8);
    kept_.unitBits.reserve(2 * (keys + keys / 8));
  }
  if (kept_.keys.capacity() < bytes) kept_.keys.reserve(bytes + bytes / 8);
  recentKeys_.assign(kRecentKeySlots, kNoKey);
  struct Forget {
    std::vector<std::uint32_t>& table;
    ~Forget() { table = {}; }
  } forget{recentKeys_};
  for (std::size_t i = 0; i < told.size(); ++i) {
    const ZovDBWrites::Key& key = writes.keys[i];
    if (!member[i]) continue;
    if (key.present) AppendKey(key.id, writes.keyBytes.data() + key.begin, key.size);
    else kept_.keyless.push_back(key.id);
  }
  if (!writes.ids.empty()) {
    ZovDBForRowsOfIds(
        connection, writes.ids,
        [&family](const char* condition) {
          return std::string("SELECT * FROM (") + family.sql + ") WHERE " + condition;
        },
        [this](const ZovDBRowCursor& row) { AppendRow(row.Statement()); });
  }
  std::sort(kept_.keyless.begin(), kept_.keyless.end());
}

void ZovDBKeptSearchKeys::Compact() {
  // The keys still held, in their order, each moved down over those no row holds.
  std::vector<std::uint32_t> renumbered(kept_.keyEnds.size(), kNoKey);
  for (std::size_t row = 0; row < kept_.ids.size(); ++row) {
    if (kept_.ids[row] != kDropped) renumbered[kept_.keyOfRow[row]] = 0;
  }
  std::size_t keyBytes = 0;
  std::uint32_t next = 0;
  std::size_t begin = 0;
  for (std::size_t key = 0; key < kept_.keyEnds.size(); ++key) {
    const std::size_t end = kept_.keyEnds[key];
    if (renumbered[key] != kNoKey) {
      // Keys only move down, so a key's new place never lies past its old one.
      std::memmove(kept_.keys.data() + keyBytes, kept_.keys.data() + begin, end - begin);
      keyBytes += end - begin;
      kept_.keyEnds[next] = static_cast<std::uint32_t>(keyBytes);
      kept_.unitBits[2 * next] = kept_.unitBits[2 * key];
      kept_.unitBits[2 * next + 1] = kept_.unitBits[2 * key + 1];
      renumbered[key] = next++;
    }
    begin = end;
  }
  kept_.keyEnds.resize(next);
  kept_.unitBits.resize(2 * static_cast<std::size_t>(next));
  kept_.keys.resize(keyBytes);
  std::size_t kept = 0;
  std::size_t sorted = 0;
  for (std::size_t row = 0; row < kept_.ids.size(); ++row) {
    if (kept_.ids[row] == kDropped) continue;
    if (row < sortedRows_) ++sorted;
    kept_.ids[kept] = kept_.ids[row];
    kept_.keyOfRow[kept] = renumbered[kept_.keyOfRow[row]];
    ++kept;
  }
  kept_.ids.resize(kept);
  kept_.keyOfRow.resize(kept);
  dropped_ = 0;
  sortedRows_ = sorted;
}

std::shared_ptr<ZovDBKeptSearchKeys> ZovDBKeptSearchKeys::Keep(const std::string& family, ZovDBKeptSearchKeys* keys) {
  // The storage goes back for the next reading once the last search using the keys lets go.
  return std::shared_ptr<ZovDBKeptSearchKeys>(keys, [family](ZovDBKeptSearchKeys* dropped) {
    KeepSpare(family, std::move(dropped->kept_));
    delete dropped;
  });
}

std::shared_ptr<const ZovDBKeptSearchKeys> ZovDBKeptSearchKeys::Peek(IZovDBSQLiteConnection& connection,
                                                                     const ZovDBSearchFamily& family) {
  KeptFamilies& families = Kept();
  std::lock_guard<std::mutex> hold(families.lock);
  families.searched.emplace(family.sql, family);
  auto found = families.bySql.find(family.sql);
  if (found == families.bySql.end()) return nullptr;
  KeptFamily& kept = found->second;
  ZovDBWrites writes;
  // Mending a quarter of the rows costs about what a search by the whole statements saves: past
  // that, the family is read whole, while the database is idle. A key told costs no reading.
  if (!kept.watch || !kept.watch->Take(connection, &writes) ||
      (family.membership != nullptr && writes.Wrote(family.membership)) ||
      ZovDBCostOfRowsOfIds(writes.ids) > kept.keys->kept_.ids.size() / 4) {
    // The keys replaced give their storage back once the last search using them lets go.
    families.bySql.erase(found);
    return nullptr;
  }
  if (writes.ids.empty() && writes.keys.empty()) return kept.keys;
  // A search may still test the keys it was given: those are left as they are.
  if (kept.keys.use_count() > 1) kept.keys = Keep(family.sql, new ZovDBKeptSearchKeys(*kept.keys));
  try {
    kept.keys->Mend(connection, family, writes);
    g_mends.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    families.bySql.erase(found);
    throw;
  }
  return kept.keys;
}

bool ZovDBKeptSearchKeys::DeferRead(IZovDBSQLiteConnection& connection, const ZovDBSearchFamily& family) {
  {
    // A small family (the genres, the playlists) is read at once: that costs less than a whole
    // statement.
    KeptFamilies& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    auto rows = kept.rowsRead.find(family.sql);
    if (rows != kept.rowsRead.end() && rows->second <= kSmallFamilyRows) return false;
  }
  static std::mutex lock;
  static std::map<std::string, ZovDBDataStamp> deferred;
  const ZovDBDataStamp now = ZovDBCurrentDataStamp(connection);
  std::lock_guard<std::mutex> hold(lock);
  ZovDBDataStamp& last = deferred[family.sql];
  if (last == now) return false;
  last = now;
  return true;
}

std::shared_ptr<const ZovDBKeptSearchKeys> ZovDBKeptSearchKeys::Get(IZovDBSQLiteConnection& connection,
                                                                    const ZovDBSearchFamily& family) {
  if (auto keys = Peek(connection, family)) return keys;
  const std::string name = family.sql;
  // Watched from before the read: a commit of another connection while it reads is then seen.
  auto watch = std::make_unique<ZovDBWriteWatch>(connection, 0, family.columns, true);
  std::shared_ptr<ZovDBKeptSearchKeys> keys =
      Keep(name, new ZovDBKeptSearchKeys(connection, family, TakeSpare(family.sql)));
  watch->SetIdLimit(keys->kept_.ids.size());
  KeptFamily replaced;
  {
    KeptFamilies& families = Kept();
    std::lock_guard<std::mutex> hold(families.lock);
    KeptFamily& kept = families.bySql[name];
    replaced = std::move(kept);
    kept = {keys, std::move(watch)};
    families.rowsRead[name] = keys->kept_.ids.size();
  }
  // The keys replaced give their storage back outside the lock.
  replaced.keys.reset();
  return keys;
}

void ZovDBKeptSearchKeys::Warm(IZovDBSQLiteConnection& connection, const std::vector<ZovDBSearchFamily>& families,
                               const std::function<bool()>& stop) {
  std::vector<ZovDBSearchFamily> all = families;
  {
    KeptFamilies& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    for (const auto& [sql, family] : kept.searched) all.push_back(family);
  }
  std::vector<std::string> done;
  for (const ZovDBSearchFamily& family : all) {
    if (std::find(done.begin(), done.end(), family.sql) != done.end()) continue;
    done.emplace_back(family.sql);
    if (stop()) return;
    Get(connection, family);
  }
}

std::size_t ZovDBKeptSearchKeys::KeptBytesOfAllFamilies() {
  std::size_t bytes = 0;
  KeptFamilies& families = Kept();
  std::lock_guard<std::mutex> hold(families.lock);
  for (const auto& [sql, kept] : families.bySql) bytes += kept.keys->GetKeptBytes();
  return bytes;
}

std::uint64_t ZovDBKeptSearchKeys::WholeReadsForTesting() { return g_wholeReads.load(std::memory_order_relaxed); }

std::uint64_t ZovDBKeptSearchKeys::MendsForTesting() { return g_mends.load(std::memory_order_relaxed); }

std::vector<std::int64_t> ZovDBKeptSearchKeys::Find(std::string_view word) const {
  std::vector<std::int64_t> found;
  const auto* keys = reinterpret_cast<const std::uint8_t*>(kept_.keys.data());
  const auto* needle = reinterpret_cast<const std::uint8_t*>(word.data());
  const RowBits wanted = UnitBits(needle, word.size());
  // Most keys fail on their bits alone: only those that pass read their bytes.
  const std::uint64_t* bits = kept_.unitBits.data();
  const std::size_t count = kept_.keyEnds.size();
  std::vector<std::uint8_t> holds(count, 0);
  bool any = false;
  for (std::size_t key = 0; key < count; ++key) {
    if ((bits[2 * key] & wanted.first) != wanted.first || (bits[2 * key + 1] & wanted.second) != wanted.second) {
      continue;
    }
    const std::size_t begin = key == 0 ? 0 : kept_.keyEnds[key - 1];
    if (ZovDBKeyContains(keys + begin, static_cast<std::int64_t>(kept_.keyEnds[key] - begin), needle,
                         static_cast<std::int64_t>(word.size()))) {
      holds[key] = 1;
      any = true;
    }
  }
  if (!any) return found;
  const std::size_t rows = kept_.ids.size();
  for (std::size_t row = 0; row < rows; ++row) {
    if (holds[kept_.keyOfRow[row]] && kept_.ids[row] != kDropped) found.push_back(kept_.ids[row]);
  }
  if (!std::is_sorted(found.begin(), found.end())) std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::size_t ZovDBKeptSearchKeys::GetKeptBytes() const {
  return kept_.keys.capacity() + (kept_.ids.capacity() + kept_.keyless.capacity()) * sizeof(std::int64_t) +
         (kept_.keyOfRow.capacity() + kept_.keyEnds.capacity()) * sizeof(std::uint32_t) +
         kept_.unitBits.capacity() * sizeof(std::uint64_t) + sizeof *this;
}

ZovDBSearchHits::ZovDBSearchHits(IZovDBSQLiteConnection& connection, const IZofDBSearchInformation& search,
                                 const std::vector<ZovDBSearchFamily>& families) {
  if (search.GetWordCount() <= 0 || families.empty()) return;
  std::vector<std::shared_ptr<const ZovDBKeptSearchKeys>> kept;
  bool missing = false;
  for (const ZovDBSearchFamily& family : families) {
    kept.push_back(ZovDBKeptSearchKeys::Peek(connection, family));
    missing = missing || !kept.back();
  }
  // Reading a family's keys whole costs more than a search by the whole statements: the first
  // search that finds them missing runs whole and leaves them to be read while the database is
  // idle (ZovDBWarmKeptAnswers); a search that finds them missing again reads them.
  bool deferred = false;
  for (std::size_t i = 0; i < families.size(); ++i) {
    if (!kept[i] && ZovDBKeptSearchKeys::DeferRead(connection, families[i])) deferred = true;
  }
  if (missing && deferred) return;
  for (std::size_t i = 0; i < families.size(); ++i) {
    if (!kept[i]) kept[i] = ZovDBKeptSearchKeys::Get(connection, families[i]);
  }
  for (std::int32_t i = 0; i < search.GetWordCount(); ++i) {
    const std::string bytes = ZovDBSearchKeyBytes(search, i);
    std::vector<std::int64_t> word;
    for (const auto& keys : kept) {
      const std::vector<std::int64_t> found = keys->Find(bytes);
      std::vector<std::int64_t> either;
      std::set_union(word.begin(), word.end(), found.begin(), found.end(), std::back_inserter(either));
      word.swap(either);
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
  ZovDBBindIds(statement, parameter, hits_);
}
