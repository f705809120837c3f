/*
 * Reads, changes and writes a binary table of named values: a header, an index of fixed-size
 * entries, a table of NUL-terminated keys, and the value area. A handle works in one of three
 * modes: over a descriptor, over a caller's buffer, or created empty. Opening parses the index
 * into records, and look-ups then run a halving search over a list of pointers to them, which is
 * sorted again first if an add or removal disturbed it. Values stay in the descriptor or the
 * caller's buffers until they are asked for. Changed lengths reach a file through WqkFlushLengths,
 * while added or removed keys need a full WqkWriteFile.
 */
#include "WqkFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr uint32_t kFlagFromFile = 0x01;
constexpr uint32_t kFlagMemory = 0x02;
// Set while WqkFile::order may be searched as it stands. Adding or removing a key clears it, and
// SortRecords sets it again.
constexpr uint32_t kFlagSorted = 0x04;
// Set once a key was added or removed. From then on the records no longer match the index stored
// in the file, so WqkFlushLengths refuses to patch it.
constexpr uint32_t kFlagStructureChanged = 0x40;

constexpr uint32_t kEntryChangedLength = 0x01;
constexpr uint32_t kEntryAdded = 0x02;

constexpr uint32_t kCreatedCapacity = 512;
// One byte more than the longest key, for its terminating NUL.
constexpr uint32_t kKeySlotSize = kWqkMaxKeyLength + 1;
constexpr uint32_t kVersion = 0x0101;
constexpr uint8_t kDefaultMagic[4] = {0, 'W', 'Q', 'K'};

// Numbers are stored little-endian. These helpers work byte by byte, so neither the host's byte
// order nor the alignment of the pointer matters.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 16 stored bytes of one index entry. keyOffset counts from the start of the key table and
// dataOffset from the start of the value area. capacity is the room reserved for the value, length
// the part of it in use.
struct IndexEntry {
  uint16_t keyOffset;
  uint16_t type;
  uint32_t length;
  uint32_t capacity;
  uint32_t dataOffset;
};

IndexEntry ParseIndexEntry(const uint8_t* p) {
  return {Get16(p), Get16(p + 2), Get32(p + 4), Get32(p + 8), Get32(p + 12)};
}

WqkHeader ParseHeader(const uint8_t* p) {
  WqkHeader header;
  std::memcpy(header.magic, p, 4);
  header.version = Get32(p + 4);
  header.keyTableStart = Get32(p + 8);
  header.dataTableStart = Get32(p + 12);
  header.entryCount = Get32(p + 16);
  return header;
}

// The high byte is the kind and the low byte the size. Kinds 0 and 1 go with sizes 0, 4, 8, 16 and
// 32, kinds 2 to 5 with size 4 alone.
bool TypeIsValid(uint16_t type) {
  switch (type) {
    case 0x0000:
    case 0x0004:
    case 0x0008:
    case 0x0010:
    case 0x0020:
    case 0x0100:
    case 0x0104:
    case 0x0108:
    case 0x0110:
    case 0x0120:
    case 0x0204:
    case 0x0304:
    case 0x0404:
    case 0x0504: return true;
    default: return false;
  }
}

// Printable ASCII without the space and '#'.
bool KeyCharIsValid(uint8_t c) { return c >= 33 && c <= 126 && c != '#'; }

// The header fields every open tests, in the order the codes are reported.
uint32_t CheckHeader(const WqkHeader& header) {
  if (std::memcmp(header.magic, kDefaultMagic, 4) != 0) return WQK_E_MAGIC;
  if (header.version != kVersion) return WQK_E_VERSION;
  // Bounding the count here keeps the allocations the open functions derive from it bounded too.
  if (header.entryCount > kWqkMaxEntries) return WQK_E_NOMEM;
  // Callers subtract the two starts as unsigned 32-bit numbers, which would wrap to a huge table
  // size without this test.
  if (header.dataTableStart < header.keyTableStart) return WQK_E_INVALID;
  return 0;
}

// Checks the index and key table against the size of the whole file. The
// bounds are always checked; `strict` adds every other rule of the format.
uint32_t CheckLayout(const WqkHeader& header, const uint8_t* index, const uint8_t* keyTable, uint64_t fileSize,
                     bool strict, bool memoryForm) {
  // All sums are done in 64 bits, so 32-bit fields near their maximum cannot wrap around and pass
  // the bounds tests.
  const uint64_t count = header.entryCount;
  const uint64_t indexEnd = kWqkHeaderSize + kWqkIndexEntrySize * count;
  const uint64_t keyTableSize = header.dataTableStart - header.keyTableStart;
  if (header.keyTableStart < indexEnd || header.dataTableStart > fileSize) return WQK_E_INVALID;
  if (keyTableSize > kKeySlotSize * count) return WQK_E_INVALID;
  // WqkOpenMemory takes the key table to begin right behind the index and does not look at
  // keyTableStart, so the two must agree in the memory form.
  if (memoryForm && header.keyTableStart != indexEnd) return WQK_E_INVALID;

  uint64_t nextKey = 0;
  uint64_t nextData = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const IndexEntry entry = ParseIndexEntry(index + kWqkIndexEntrySize * i);
    if (entry.keyOffset >= keyTableSize) return WQK_E_INVALID;
    const uint8_t* key = keyTable + entry.keyOffset;
    // The NUL has to lie inside both the table and one key slot. That makes the strcmp below and
    // the later copy into keySlot stop in time.
    const uint64_t room = std::min<uint64_t>(keyTableSize - entry.keyOffset, kKeySlotSize);
    const void* nul = std::memchr(key, 0, room);
    if (!nul) return WQK_E_INVALID;
    const uint64_t keyLength = static_cast<const uint8_t*>(nul) - key;
    // Outside strict mode a length may exceed its capacity, so the larger of the two must fit in
    // the file.
    const uint64_t area = std::max(entry.length, entry.capacity);
    if (static_cast<uint64_t>(header.dataTableStart) + entry.dataOffset + area > fileSize) return WQK_E_INVALID;
    if (!strict) continue;

    // Strict layouts pack the keys without gaps and in index order: "A" and then "BC" must have
    // the offsets 0 and 2, which leaves nextKey at 5.
    if (keyLength == 0 || entry.keyOffset != nextKey) return WQK_E_INVALID;
    for (uint64_t k = 0; k < keyLength; ++k) {
      if (!KeyCharIsValid(key[k])) return WQK_E_INVALID;
    }
    if (i > 0) {
      const IndexEntry previous = ParseIndexEntry(index + kWqkIndexEntrySize * (i - 1));
      // Strictly ascending order also rules out duplicate keys. Search depends on this order, as
      // an opened handle is marked sorted without being sorted.
      if (std::strcmp(reinterpret_cast<const char*>(keyTable + previous.keyOffset),
                      reinterpret_cast<const char*>(key)) >= 0)
        return WQK_E_INVALID;
    }
    if (!TypeIsValid(entry.type) || entry.capacity < entry.length) return WQK_E_INVALID;
    // Values are packed by capacity, not by length, so each one starts where the room of the one
    // before it ends.
    if (entry.dataOffset != nextData) return WQK_E_INVALID;
    nextKey += keyLength + 1;
    nextData += entry.capacity;
  }
  if (!strict) return 0;
  // What follows the last key is padding of zeros.
  for (uint64_t k = nextKey; k < keyTableSize; ++k) {
    if (keyTable[k] != 0) return WQK_E_INVALID;
  }
  // The key table must be padded to the next multiple of 4 and no further: 5 bytes of keys take a
  // table of exactly 8.
  if (memoryForm && keyTableSize != ((nextKey + 3) & ~uint64_t{3})) return WQK_E_INVALID;
  // The room of the last value has to end at the end of the file, so trailing bytes are refused.
  if (static_cast<uint64_t>(header.dataTableStart) + nextData != fileSize) return WQK_E_INVALID;
  return 0;
}

// Loops because pread may return fewer bytes than asked. Reaching the end of the file early counts
// as failure, and a size of 0 succeeds without a call. The descriptor's own position is not moved.
bool ReadExactly(int fd, void* destination, size_t size, uint64_t offset) {
  auto* out = static_cast<uint8_t*>(destination);
  while (size > 0) {
    const ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Counterpart of ReadExactly. On failure a first part of the bytes may already have been written.
bool WriteExactly(int fd, const void* source, size_t size, uint64_t offset) {
  const auto* in = static_cast<const uint8_t*>(source);
  while (size > 0) {
    const ssize_t put = pwrite(fd, in, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    in += put;
    size -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

}  // namespace

// One key with its index data. A slot with used == false is free: WqkAddEntry may fill it again,
// and Owns rejects pointers to it.
struct WqkEntry {
  // Place of the record in WqkFile::records. For an opened table it is also the place in the
  // stored index, which WqkFlushLengths uses to find the length field.
  uint32_t indexPosition = 0;
  // Parsed copy of the index entry. In the memory form a new length must also go to the caller's
  // buffer, see WriteBackLength.
  IndexEntry index{};
  char keySlot[kKeySlotSize] = {};
  const char* memoryKey = nullptr;  // memory form: inside the caller's buffer
  uint8_t* value = nullptr;         // created entries: the caller's buffer; memory form: the value area
  uint8_t* memoryIndex = nullptr;   // memory form: the index entry in the caller's buffer
  uint32_t flags = 0;
  bool used = false;

  const char* Key() const { return memoryKey ? memoryKey : keySlot; }
};

// State behind a handle. The descriptor and the buffer are borrowed: the handle neither closes the
// one nor frees the other, so both must stay usable as long as it needs them.
struct WqkFile {
  uint32_t flags = 0;
  WqkHeader header{};
  uint8_t* buffer = nullptr;  // memory form
  int fd = -1;
  // Upper limit for records: the entry count of an opened table, or kCreatedCapacity for a created
  // one.
  uint32_t capacity = 0;
  std::vector<WqkEntry> records;  // reserved to capacity up front, so entry pointers stay valid
  std::vector<WqkEntry*> order;   // the records in look-up order

  // Tells whether the pointer lies within this handle's records and its slot is in use. The entry
  // functions call it first, so an entry of another handle or a removed one gives an error code.
  bool Owns(const WqkEntry* entry) const {
    return entry && !records.empty() && entry >= records.data() && entry < records.data() + records.size() &&
           entry->used;
  }
  bool IsMemory() const { return (flags & kFlagMemory) != 0; }
  bool IsFromFile() const { return (flags & kFlagFromFile) != 0; }
};

namespace {

// Stores the length at byte 4 of the index entry, behind the 16-bit key offset and type. Does
// nothing outside the memory form, where memoryIndex is null.
void WriteBackLength(WqkEntry* entry) {
  if (entry->memoryIndex) Put32(entry->memoryIndex + 4, entry->index.length);
}

// Common part of the two descriptor opens. It reads the header, index and key table but no values,
// which ValueBytes fetches later through the same fd. *handle stays null on every failure.
uint32_t OpenDescriptor(int fd, WqkFile** handle, bool strict) {
  if (!handle) return WQK_E_INVALID;
  *handle = nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size < 0) return WQK_E_IO;
  const uint64_t fileSize = static_cast<uint64_t>(status.st_size);

  uint8_t headerBytes[kWqkHeaderSize];
  if (!ReadExactly(fd, headerBytes, sizeof headerBytes, 0)) return WQK_E_IO;
  const WqkHeader header = ParseHeader(headerBytes);
  if (const uint32_t code = CheckHeader(header)) return code;
  // Sizes are compared with the file before anything of that size is allocated.
  const uint64_t count = header.entryCount;
  if (kWqkHeaderSize + kWqkIndexEntrySize * count > fileSize) return WQK_E_IO;
  const uint64_t keyTableSize = header.dataTableStart - header.keyTableStart;
  // CheckLayout repeats these tests, but it needs the key table in memory, and the table's size
  // must be known to be plausible before it is allocated and read.
  if (header.keyTableStart < kWqkHeaderSize + kWqkIndexEntrySize * count || keyTableSize > kKeySlotSize * count ||
      header.dataTableStart > fileSize)
    return WQK_E_INVALID;

  try {
    std::vector<uint8_t> index(kWqkIndexEntrySize * count);
    std::vector<uint8_t> keyTable(keyTableSize);
    if (!ReadExactly(fd, index.data(), index.size(), kWqkHeaderSize) ||
        !ReadExactly(fd, keyTable.data(), keyTable.size(), header.keyTableStart))
      return WQK_E_IO;
    if (const uint32_t code = CheckLayout(header, index.data(), keyTable.data(), fileSize, strict, false)) return code;

    std::unique_ptr<WqkFile> file(new WqkFile);
    file->flags = kFlagFromFile | kFlagSorted;
    file->header = header;
    file->fd = fd;
    file->capacity = header.entryCount;
    // Sized in one go before any address is taken, since order keeps pointers to the records.
    file->records.resize(count);
    file->order.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      WqkEntry& record = file->records[i];
      record.indexPosition = i;
      record.index = ParseIndexEntry(index.data() + kWqkIndexEntrySize * i);
      // The key table is a local buffer, so the key is copied. keySlot starts zeroed and its last
      // byte is not touched here, which keeps the copy terminated.
      std::strncpy(record.keySlot, reinterpret_cast<const char*>(keyTable.data() + record.index.keyOffset),
                   kWqkMaxKeyLength);
      record.used = true;
      file->order.push_back(&record);
    }
    *handle = file.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return WQK_E_NOMEM;
  }
}

void SortRecords(WqkFile* file) {
  std::sort(file->order.begin(), file->order.end(), [](const WqkEntry* a, const WqkEntry* b) {
    // Free slots go to the end, where Search can cut them off before it starts halving.
    if (a->used != b->used) return a->used;
    return std::strcmp(a->Key(), b->Key()) < 0;
  });
  file->flags |= kFlagSorted;
}

// Halving search over the used records; finds nothing reliable when they are
// not in ascending order.
WqkEntry* Search(WqkFile* file, const char* key) {
  // Narrows the half-open range [low, high). With the keys A, B, C, D and a search for D, the
  // middle is 2 (C, too small), low becomes 3, and the next middle is 3, a match.
  size_t low = 0;
  size_t high = file->order.size();
  while (low < high && !file->order[high - 1]->used) --high;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const int order = std::strcmp(file->order[middle]->Key(), key);
    if (order == 0) return file->order[middle];
    if (order < 0) low = middle + 1;
    else high = middle;
  }
  return nullptr;
}

// Copies the value from wherever it lives: a buffer in memory, zeros for an added key that was
// given no buffer, or the descriptor. The destination must have room for index.length bytes, which
// callers check beforehand.
uint32_t ValueBytes(WqkFile* file, WqkEntry* entry, uint8_t* destination) {
  const uint32_t length = entry->index.length;
  if (length == 0) return 0;
  if (entry->value) {
    std::memcpy(destination, entry->value, length);
    return 0;
  }
  if ((entry->flags & kEntryAdded) != 0) {
    std::memset(destination, 0, length);
    return 0;
  }
  if (file->fd < 0) return WQK_E_INVALID;
  const uint64_t offset = static_cast<uint64_t>(file->header.dataTableStart) + entry->index.dataOffset;
  return ReadExactly(file->fd, destination, length, offset) ? 0 : WQK_E_IO;
}

}  // namespace

uint32_t WqkOpen(int fd, WqkFile** handle) { return OpenDescriptor(fd, handle, false); }

// Applies the strict rules of CheckLayout, where WqkOpen checks only the bounds.
uint32_t WqkOpenValidated(int fd, WqkFile** handle) {
  if (!handle) return WQK_E_INVALID;
  *handle = nullptr;
  // Seeking to the end and back proves that the descriptor is seekable, which a pipe is not, and
  // restores its position. The reads that follow use pread and leave that position alone.
  const off_t current = lseek(fd, 0, SEEK_CUR);
  if (current < 0 || lseek(fd, 0, SEEK_END) < 0 || lseek(fd, current, SEEK_SET) < 0) return WQK_E_IO;
  return OpenDescriptor(fd, handle, true);
}

// The size of the buffer is not known here, so its offsets are followed without bounds checks and
// the caller must vouch for them. Keys and values are used in place: the buffer has to outlive the
// handle.
uint32_t WqkOpenMemory(void* buffer, WqkFile** handle) {
  if (!buffer || !handle) return WQK_E_INVALID;
  *handle = nullptr;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const WqkHeader header = ParseHeader(bytes);
  if (const uint32_t code = CheckHeader(header)) return code;
  try {
    std::unique_ptr<WqkFile> file(new WqkFile);
    file->flags = kFlagMemory | kFlagSorted;
    file->header = header;
    file->buffer = bytes;
    file->capacity = header.entryCount;
    file->records.resize(header.entryCount);
    file->order.reserve(header.entryCount);
    const uint8_t* keyTable = bytes + kWqkHeaderSize + kWqkIndexEntrySize * header.entryCount;
    for (uint32_t i = 0; i < header.entryCount; ++i) {
      WqkEntry& record = file->records[i];
      record.indexPosition = i;
      record.memoryIndex = bytes + kWqkHeaderSize + kWqkIndexEntrySize * i;
      record.index = ParseIndexEntry(record.memoryIndex);
      record.memoryKey = reinterpret_cast<const char*>(keyTable + record.index.keyOffset);
      record.value = bytes + header.dataTableStart + record.index.dataOffset;
      record.used = true;
      file->order.push_back(&record);
    }
    *handle = file.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return WQK_E_NOMEM;
  }
}

// Checks the whole buffer strictly and then opens it through WqkOpenMemory. size must be the exact
// size of the table, since the last value has to end there.
uint32_t WqkOpenMemoryValidated(void* buffer, size_t size, WqkFile** handle) {
  if (!buffer || !handle) return WQK_E_INVALID;
  *handle = nullptr;
  if (size < kWqkHeaderSize) return WQK_E_INVALID;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const WqkHeader header = ParseHeader(bytes);
  if (const uint32_t code = CheckHeader(header)) return code;
  const uint64_t indexEnd = kWqkHeaderSize + kWqkIndexEntrySize * uint64_t{header.entryCount};
  // Together with CheckHeader this puts the index and the key table inside the buffer before
  // CheckLayout reads them.
  if (indexEnd > size || header.dataTableStart > size) return WQK_E_INVALID;
  if (const uint32_t code = CheckLayout(header, bytes + kWqkHeaderSize, bytes + header.keyTableStart, size, true, true))
    return code;
  return WqkOpenMemory(buffer, handle);
}

// Starts an empty table in memory. Only magic and version are set in its header; WqkWriteFile
// works out the table starts and the count.
uint32_t WqkCreate(WqkFile** handle) {
  if (!handle) return WQK_E_INVALID;
  *handle = nullptr;
  try {
    std::unique_ptr<WqkFile> file(new WqkFile);
    file->flags = kFlagSorted;
    std::memcpy(file->header.magic, kDefaultMagic, 4);
    file->header.version = kVersion;
    file->capacity = kCreatedCapacity;
    // Reserving the full capacity now means later adds do not move the records, so entry pointers
    // handed out remain valid.
    file->records.reserve(kCreatedCapacity);
    file->order.reserve(kCreatedCapacity);
    *handle = file.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return WQK_E_NOMEM;
  }
}

// Writes nothing: lengths changed on a file handle are lost unless WqkFlushLengths or WqkWriteFile
// ran before. Entry pointers of the handle end with it.
uint32_t WqkClose(WqkFile* handle) {
  if (!handle) return WQK_E_INVALID;
  delete handle;
  return 0;
}

// Sorts first when keys were added or removed since the last sort. That reorders only the pointer
// list, so entries found earlier stay valid.
uint32_t WqkFindKey(WqkFile* handle, const char* key, WqkEntry** entry) {
  if (!handle || !key || !entry) return WQK_E_INVALID;
  *entry = nullptr;
  if ((handle->flags & kFlagSorted) == 0) SortRecords(handle);
  WqkEntry* found = Search(handle, key);
  if (!found) return WQK_E_NOTFOUND;
  *entry = found;
  return 0;
}

// Each output is optional. The key is not copied: it points into the record or, in the memory
// form, into the caller's buffer.
uint32_t WqkGetEntryInfo(WqkFile* handle, WqkEntry* entry, const char** key, uint32_t* length, uint32_t* capacity) {
  if (!handle || !handle->Owns(entry)) return WQK_E_INVALID;
  if (key) *key = entry->Key();
  if (length) *length = entry->index.length;
  if (capacity) *capacity = entry->index.capacity;
  return 0;
}

uint32_t WqkGetEntryType(WqkFile* handle, WqkEntry* entry, uint16_t* type) {
  if (!handle || !handle->Owns(entry) || !type) return WQK_E_INVALID;
  *type = entry->index.type;
  return 0;
}

uint32_t WqkReadValue(WqkFile* handle, WqkEntry* entry, void* destination, uint32_t capacity) {
  if (!handle || !handle->Owns(entry) || !destination) return WQK_E_INVALID;
  // Having no source for the value is reported ahead of a destination that is too small, and even
  // for a value of length 0.
  if (!handle->IsMemory() && !entry->value && (entry->flags & kEntryAdded) == 0 && handle->fd < 0) return WQK_E_INVALID;
  if (entry->index.length > capacity) return WQK_E_TOOSMALL;
  return ValueBytes(handle, entry, static_cast<uint8_t*>(destination));
}

// Adds a key to a created or file handle. The value buffer is kept as a pointer, not copied, so it
// must live as long as the entry. It may be null, in which case the value is written as zeros.
uint32_t WqkAddEntry(WqkFile* handle, const char* key, void* value, uint16_t type, uint32_t length, uint32_t capacity) {
  if (!handle || handle->IsMemory() || !key) return WQK_E_INVALID;
  const size_t keyLength = std::strlen(key);
  if (keyLength < 1 || keyLength > kWqkMaxKeyLength) return WQK_E_INVALID;
  // Larger capacities would wrap to 0 when rounded up to a multiple of 4. Below the limit, 5
  // becomes 8 and 8 stays 8.
  if (capacity > 0xFFFFFFFCu) return WQK_E_INVALID;
  const uint32_t rounded = (capacity + 3) & ~3u;
  // Compared with the rounded room, so a length of 7 passes with a capacity of 5. WqkSetValue may
  // likewise fill the buffer up to the rounded capacity.
  if (length > rounded) return WQK_E_INVALID;
  WqkEntry* existing = nullptr;
  if (WqkFindKey(handle, key, &existing) == 0) return WQK_E_EXISTS;

  WqkEntry* record = nullptr;
  // A free slot is preferred. On an opened file the capacity equals the entry count, so an add
  // there succeeds only after a removal has freed a slot.
  for (WqkEntry& candidate : handle->records) {
    if (!candidate.used) {
      record = &candidate;
      break;
    }
  }
  if (!record) {
    if (handle->records.size() >= handle->capacity) return WQK_E_NOMEM;
    handle->records.emplace_back();
    record = &handle->records.back();
    record->indexPosition = static_cast<uint32_t>(handle->records.size() - 1);
    handle->order.push_back(record);
  }
  // The reset wipes the whole record, but its position belongs to the slot and has to survive.
  const uint32_t position = record->indexPosition;
  *record = WqkEntry{};
  record->indexPosition = position;
  std::memcpy(record->keySlot, key, keyLength + 1);
  record->index.type = type;
  record->index.length = length;
  record->index.capacity = rounded;
  record->value = static_cast<uint8_t*>(value);
  record->flags = kEntryAdded;
  record->used = true;
  // The record now sits in order at a place that does not suit its key, so the next look-up must
  // sort first.
  handle->flags = (handle->flags & ~kFlagSorted) | kFlagStructureChanged;
  return 0;
}

// Frees the slot without moving other records, so pointers to other entries remain valid.
uint32_t WqkRemoveEntry(WqkFile* handle, const char* key) {
  if (!handle || handle->IsMemory() || !key) return WQK_E_INVALID;
  WqkEntry* entry = nullptr;
  if (const uint32_t code = WqkFindKey(handle, key, &entry)) return code;
  const uint32_t position = entry->indexPosition;
  *entry = WqkEntry{};
  entry->indexPosition = position;
  handle->flags = (handle->flags & ~kFlagSorted) | kFlagStructureChanged;
  return 0;
}

// For created and memory handles; file handles use WqkWriteValue. A count of 0 empties the value
// and needs neither bytes nor a value buffer.
uint32_t WqkSetValue(WqkFile* handle, WqkEntry* entry, const void* bytes, uint32_t count) {
  if (!handle || handle->IsFromFile() || !handle->Owns(entry)) return WQK_E_INVALID;
  if (count > entry->index.capacity || (count > 0 && (!bytes || !entry->value))) return WQK_E_INVALID;
  // memmove, because the source may overlap the value, for instance when it comes from
  // WqkGetValuePointer.
  if (count > 0) std::memmove(entry->value, bytes, count);
  entry->index.length = count;
  entry->flags |= kEntryChangedLength;
  WriteBackLength(entry);
  return 0;
}

// Writes the bytes straight into the value's room in the file, but the new length only into the
// record. The stored index keeps the old length until WqkFlushLengths is called.
uint32_t WqkWriteValue(WqkFile* handle, WqkEntry* entry, const void* bytes, uint32_t count) {
  if (!handle || !handle->IsFromFile() || !handle->Owns(entry) || handle->fd < 0) return WQK_E_INVALID;
  // An added key has no place in the file yet.
  if ((entry->flags & kEntryAdded) != 0) return WQK_E_INVALID;
  if (count > entry->index.capacity || (count > 0 && !bytes)) return WQK_E_INVALID;
  const uint64_t offset = static_cast<uint64_t>(handle->header.dataTableStart) + entry->index.dataOffset;
  if (!WriteExactly(handle->fd, bytes, count, offset)) return WQK_E_IO;
  entry->index.length = count;
  entry->flags |= kEntryChangedLength;
  return 0;
}

// Patches only the changed 4-byte length fields in the file's index. Each mark is cleared after
// its own write, so a call repeated after an error goes on with the lengths still open.
uint32_t WqkFlushLengths(WqkFile* handle) {
  if (!handle || !handle->IsFromFile() || handle->fd < 0 || (handle->flags & kFlagStructureChanged) != 0)
    return WQK_E_INVALID;
  for (WqkEntry& record : handle->records) {
    if (!record.used || (record.flags & kEntryChangedLength) == 0) continue;
    uint8_t length[4];
    Put32(length, record.index.length);
    // The last 4 skips the key offset and the type in front of the length.
    const uint64_t offset = kWqkHeaderSize + uint64_t{kWqkIndexEntrySize} * record.indexPosition + 4;
    if (!WriteExactly(handle->fd, length, sizeof length, offset)) return WQK_E_IO;
    record.flags &= ~kEntryChangedLength;
  }
  return 0;
}

// Builds the complete table in memory and writes it from offset 0 of fd, with keys and values
// packed again in key order. Works for all three kinds of handle.
uint32_t WqkWriteFile(WqkFile* handle, int fd) {
  if (!handle || fd < 0) return WQK_E_INVALID;
  if ((handle->flags & kFlagSorted) == 0) SortRecords(handle);
  try {
    std::vector<WqkEntry*> entries;
    for (WqkEntry* record : handle->order) {
      if (record->used) entries.push_back(record);
    }
    // Sorted again because opening a table without validation sets kFlagSorted without testing the
    // order of its keys.
    std::sort(entries.begin(), entries.end(),
              [](const WqkEntry* a, const WqkEntry* b) { return std::strcmp(a->Key(), b->Key()) < 0; });
    const uint64_t count = entries.size();
    uint64_t keyBytes = 0;
    uint64_t dataBytes = 0;
    for (const WqkEntry* entry : entries) {
      keyBytes += std::strlen(entry->Key()) + 1;
      dataBytes += entry->index.capacity;
    }
    const uint64_t keyStart = kWqkHeaderSize + kWqkIndexEntrySize * count;
    const uint64_t dataStart = keyStart + ((keyBytes + 3) & ~uint64_t{3});
    const uint64_t total = dataStart + dataBytes;
    // The index holds key offsets in 16 bits and data offsets in 32, so larger tables cannot be
    // expressed.
    if (keyBytes > 0xFFFF || total > 0xFFFFFFFFu) return WQK_E_INVALID;

    // The zero fill supplies the NUL behind each key, the padding of the key table and the unused
    // rest of each value's room.
    std::vector<uint8_t> image(total, 0);
    std::memcpy(image.data(), handle->header.magic, 4);
    Put32(&image[4], handle->header.version);
    Put32(&image[8], static_cast<uint32_t>(keyStart));
    Put32(&image[12], static_cast<uint32_t>(dataStart));
    Put32(&image[16], static_cast<uint32_t>(count));
    uint64_t keyOffset = 0;
    uint64_t dataOffset = 0;
    for (uint64_t i = 0; i < count; ++i) {
      WqkEntry* entry = entries[i];
      uint8_t* index = &image[kWqkHeaderSize + kWqkIndexEntrySize * i];
      Put16(index, static_cast<uint16_t>(keyOffset));
      Put16(index + 2, entry->index.type);
      Put32(index + 4, entry->index.length);
      Put32(index + 8, entry->index.capacity);
      Put32(index + 12, static_cast<uint32_t>(dataOffset));
      const size_t keyLength = std::strlen(entry->Key());
      std::memcpy(&image[keyStart + keyOffset], entry->Key(), keyLength);
      // Must precede ValueBytes, which copies length bytes into a place only capacity bytes wide.
      // A table opened without validation can hold such an entry.
      if (entry->index.length > entry->index.capacity) return WQK_E_INVALID;
      if (const uint32_t code = ValueBytes(handle, entry, &image[dataStart + dataOffset])) return code;
      keyOffset += keyLength + 1;
      dataOffset += entry->index.capacity;
    }
    // Writing starts only after every value has been read, so a descriptor that is also the source
    // is not overwritten too early.
    if (!WriteExactly(fd, image.data(), image.size(), 0)) return WQK_E_IO;
    // Cuts off what remains of a longer earlier content.
    if (ftruncate(fd, static_cast<off_t>(total)) != 0) return WQK_E_IO;
    return 0;
  } catch (const std::bad_alloc&) {
    return WQK_E_NOMEM;
  }
}

// Fails where no buffer exists: for values still in a file and for keys added with a null value.
uint32_t WqkGetValuePointer(WqkFile* handle, WqkEntry* entry, void** pointer) {
  if (!handle || !handle->Owns(entry) || !pointer || !entry->value) return WQK_E_INVALID;
  *pointer = entry->value;
  return 0;
}

// Changes the length alone and leaves the value's bytes as they are. The memory form is updated at
// once, a file only by WqkFlushLengths.
uint32_t WqkSetLength(WqkFile* handle, WqkEntry* entry, uint32_t length) {
  if (!handle || !handle->Owns(entry) || length > entry->index.capacity) return WQK_E_INVALID;
  entry->index.length = length;
  entry->flags |= kEntryChangedLength;
  WriteBackLength(entry);
  return 0;
}

uint32_t WqkGetFd(WqkFile* handle, int* fd) {
  if (!handle || !fd) return WQK_E_INVALID;
  *fd = handle->fd;
  return 0;
}

uint32_t WqkGetHeader(WqkFile* handle, WqkHeader* header, uint8_t* major, uint8_t* minor) {
  if (!handle) return WQK_E_INVALID;
  // The memory form is parsed afresh from the caller's buffer. For a created handle the table
  // starts and the count are still 0.
  if (header) *header = handle->IsMemory() ? ParseHeader(handle->buffer) : handle->header;
  if (major) *major = static_cast<uint8_t>(handle->header.version >> 8);
  if (minor) *minor = static_cast<uint8_t>(handle->header.version);
  return 0;
}

// Affects only what WqkWriteFile writes later; an open file is not touched. The open functions
// accept just the default magic and version 1.1, that is 0x0101.
uint32_t WqkSetHeader(WqkFile* handle, const uint8_t* magic, uint8_t major, uint8_t minor) {
  if (!handle || handle->IsMemory()) return WQK_E_INVALID;
  std::memcpy(handle->header.magic, magic ? magic : kDefaultMagic, 4);
  handle->header.version = (static_cast<uint32_t>(major) << 8) | minor;
  return 0;
}

// Gives the short name of a type: 0x0110 becomes "F16", 0x0004 "R4". The longest name takes three
// characters and a NUL, hence the minimum of 4 bytes.
uint32_t WqkTypeName(uint16_t type, char* name, size_t nameSize) {
  if (!name || nameSize < 4 || !TypeIsValid(type)) return WQK_E_INVALID;
  const unsigned size = type & 0xFF;
  switch (type >> 8) {
    case 0:
    case 1:
      // 0x0000 and 0x0100 are valid types but carry no size, so they have no name.
      if (size == 0) return WQK_E_INVALID;
      name[0] = (type >> 8) == 1 ? 'F' : 'R';
      if (size >= 10) {
        name[1] = static_cast<char>('0' + size / 10);
        name[2] = static_cast<char>('0' + size % 10);
        name[3] = 0;
      } else {
        name[1] = static_cast<char>('0' + size);
        name[2] = 0;
      }
      return 0;
    case 2:
    case 3: std::memcpy(name, "Vs", 3); return 0;
    case 4: std::memcpy(name, "Vi", 3); return 0;
    default: std::memcpy(name, "Vf", 3); return 0;
  }
}

// Inverse of WqkTypeName for sized names: "F16" gives 0x0110. Both text types are named "Vs", so
// reading that name back always yields WQK_TYPE_TEXT.
uint32_t WqkParseTypeName(const char* name, uint16_t* type) {
  if (!name || !type) return WQK_E_INVALID;
  // name[1] is tested before name[2], so a lone "V" is not read past its end.
  if (name[0] == 'V' && name[1] != 0 && name[2] == 0) {
    switch (name[1]) {
      case 's': *type = WQK_TYPE_TEXT; return 0;
      case 'i': *type = WQK_TYPE_INT32; return 0;
      case 'f': *type = WQK_TYPE_FLOAT32; return 0;
      default: return WQK_E_INVALID;
    }
  }
  if (name[0] != 'F' && name[0] != 'R') return WQK_E_INVALID;
  unsigned size = 0;
  int digits = 0;
  // Characters behind the digits are not looked at.
  for (const char* p = name + 1; *p >= '0' && *p <= '9'; ++p, ++digits) size = std::min(size * 10 + (*p - '0'), 1000u);
  if (digits == 0 || (size != 4 && size != 8 && size != 16 && size != 32)) return WQK_E_INVALID;
  *type = static_cast<uint16_t>((name[0] == 'F' ? 0x0100 : 0) | size);
  return 0;
}
