/*
 * Steps through an object chunk by chunk, decodes each chunk into a fixed-size record and grades
 * what it finds as hard or soft problems. Walk drives it all: it moves forward only past chunks
 * that KrmdfChunkAt accepts, so the counting, finding and validating functions agree on which
 * chunks exist. The read functions find a chunk, decode it and hand it over only if
 * KrmdfCheckChunk reports no hard problem. Decoding must come before checking, because the check
 * works on the record alone and never sees the bytes. No state is kept between calls, so each
 * lookup by index walks again from offset 0.
 */
#include "parsers/krmdf/KrmdfChunk.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

// The order must match KrmdfChunkKind, since KrmdfKindIndex returns the position here as the kind.
// The fifth byte only holds the literal's terminator and is not compared.
constexpr char kKinds[10][5] = {"GBPM", "GVNM", "STBF", "STMM", "STSA", "STMO", "STHF", "STNM", "ELYR", "VNDM"};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each high byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Records one problem when the mode records it: hard problems in modes 0 and 1, soft ones in
// full mode only. The counter goes up past the capacity.
struct ProblemSink {
  KrmdfProblem* list;
  uint32_t capacity;
  uint32_t* counter;
  int32_t mode;

  // A null counter silences everything, which lets ReadFound use the check for its result alone. A
  // mode other than the two known ones records nothing.
  void Add(bool hard, int32_t code, uint32_t offset, int32_t value, uint32_t second = 0) {
    if (counter == nullptr) return;
    if (hard ? (mode != KRMDF_MODE_HARD && mode != KRMDF_MODE_FULL) : mode != KRMDF_MODE_FULL) return;
    if (list != nullptr && *counter < capacity) list[*counter] = {code, offset, value, second};
    ++*counter;
  }
};

bool GroupIsStae(const KrmdfChunkRecord& record) { return std::memcmp(record.group, "STAE", 4) == 0; }

// Walks the chunks and calls visit(index, offset, header) for each one taken; visit returns
// false to stop. The offset after the last chunk is returned.
template <class Visit>
uint32_t Walk(const uint8_t* data, uint32_t size, Visit visit) {
  uint32_t offset = 0;
  KrmdfChunkHeader header;
  // The loop ends the same way at the end of the object and at a chunk that cannot be taken;
  // callers tell the two apart by comparing the returned offset with size.
  for (uint32_t index = 0; KrmdfChunkAt(data, size, offset, &header); ++index) {
    if (!visit(index, offset, header)) break;
    // Cannot wrap, because KrmdfChunkAt has already verified that the body ends inside the object.
    // When visit stops the walk, this step is skipped and the offset stays at the chunk just
    // visited.
    offset += kKrmdfChunkHeaderSize + header.bodyLength;
  }
  return offset;
}

// The offset of the index-th chunk (among those of kind when kind is not null).
bool FindChunk(const uint8_t* data, uint32_t size, const int32_t* kind, uint32_t index, uint32_t* offset) {
  bool found = false;
  uint32_t seen = 0;
  Walk(data, size, [&](uint32_t, uint32_t at, const KrmdfChunkHeader& header) {
    if (kind != nullptr && KrmdfKindIndex(header.kind) != *kind) return true;
    // Only chunks that passed the kind filter are counted. With GBPM, STMO, STMO and a filter on
    // STMO, index 1 gives the third chunk.
    if (seen++ == index) {
      *offset = at;
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

int32_t ReadFound(const uint8_t* data, uint32_t size, const int32_t* kind, uint32_t index, KrmdfChunkRecord* record) {
  if (data == nullptr || size == 0 || record == nullptr) return KRMDF_E_ARGUMENT;
  uint32_t offset = 0;
  if (!FindChunk(data, size, kind, index, &offset)) return KRMDF_E_ARGUMENT;
  // Decoded into a local first, so the caller's record stays untouched when the chunk turns out
  // invalid.
  KrmdfChunkRecord decoded;
  KrmdfDecodeChunk(data, offset, &decoded);
  if (KrmdfCheckChunk(decoded, nullptr, 0, nullptr, KRMDF_MODE_HARD) != KRMDF_OK) return KRMDF_E_INVALID;
  *record = decoded;
  return KRMDF_OK;
}

}  // namespace

float KrmdfSingleOfBits(uint32_t bits) { return std::bit_cast<float>(bits); }
float KrmdfReadSingle(const uint8_t* p) { return KrmdfSingleOfBits(Be32(p)); }

int32_t KrmdfTruncate(double value) {
  // NaN fails both range comparisons below and would reach the cast, where converting a value
  // outside int32 range is undefined.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t KrmdfKindIndex(const uint8_t kind[4]) {
  for (int32_t i = 0; i < 10; ++i) {
    if (std::memcmp(kind, kKinds[i], 4) == 0) return i;
  }
  return KRMDF_KIND_OTHER;
}

bool KrmdfChunkAt(const uint8_t* data, uint32_t size, uint32_t offset, KrmdfChunkHeader* header) {
  // The first test keeps the subtraction from wrapping when offset lies beyond size.
  if (offset > size || size - offset < kKrmdfChunkHeaderSize) return false;
  const uint8_t* p = data + offset;
  // Four zero bytes end the walk, so zero padding after the last chunk is not taken for a chunk.
  if (AllZero(p, 4)) return false;
  const uint32_t body = Be32(p + 16);
  // Compared by subtracting from the space left, since adding a body length near 2^32 to the
  // offset could wrap and pass.
  if (body > size - offset - kKrmdfChunkHeaderSize) return false;
  // The largest body accepted is 2147483627, which gives a total of exactly INT32_MAX.
  if (uint64_t{body} + kKrmdfChunkHeaderSize > INT32_MAX) return false;
  std::memcpy(header->kind, p, 4);
  std::memcpy(header->group, p + 4, 4);
  std::memcpy(header->third, p + 8, 4);
  header->first = Be16(p + 12);
  header->second = Be16(p + 14);
  header->bodyLength = body;
  return true;
}

// Takes no size, so the offset must be one that KrmdfChunkAt accepted; otherwise the reads may
// leave the object. A body that misses its kind's condition is not an error here, it just leaves
// the payload zero for KrmdfCheckChunk to judge by bodyLength.
void KrmdfDecodeChunk(const uint8_t* data, uint32_t offset, KrmdfChunkRecord* record) {
  std::memset(record, 0, sizeof *record);
  const uint8_t* p = data + offset;
  const uint8_t* b = p + kKrmdfChunkHeaderSize;
  record->chunkOffset = offset;
  std::memcpy(record->kind, p, 4);
  std::memcpy(record->group, p + 4, 4);
  std::memcpy(record->third, p + 8, 4);
  record->first = Be16(p + 12);
  record->second = Be16(p + 14);
  const uint32_t body = Be32(p + 16);
  record->bodyLength = body;
  record->totalSize = body + kKrmdfChunkHeaderSize;
  auto& payload = record->payload;
  switch (KrmdfKindIndex(record->kind)) {
    case KRMDF_KIND_GBPM:
      if (body == 4) payload.gbpmTempoBits = Be32(b);
      break;
    case KRMDF_KIND_GVNM:
      if (body == 8) payload.gvnm = {Be32(b), Be32(b + 4)};
      break;
    case KRMDF_KIND_STBF:
      if (body == 36) std::memcpy(payload.stbf, b, 36);
      break;
    case KRMDF_KIND_STMM:
    case KRMDF_KIND_VNDM:
      if (body != 0) payload.bodyPosition = kKrmdfChunkHeaderSize;
      break;
    case KRMDF_KIND_STSA:
      // The first word is the header value and the rest are values: 8 bytes give one value, 236
      // bytes give the maximum of 58. Testing body >= 8 first keeps body / 4 - 1 from wrapping
      // below zero.
      if (body >= 8 && body % 4 == 0 && body / 4 - 1 <= kKrmdfMaxStsaValues) {
        payload.stsa.headerValue = Be32(b);
        payload.stsa.count = body / 4 - 1;
        for (uint32_t i = 0; i < payload.stsa.count; ++i) payload.stsa.values[i] = Be32(b + 4 + 4 * i);
      }
      break;
    case KRMDF_KIND_STMO:
      // Entries take 4 bytes each but must come in fours, so 32 bytes give 8 entries and 20 bytes
      // give none. An empty body passes with a count of 0.
      if (body % 16 == 0 && body / 4 <= kKrmdfMaxStmoEntries) {
        payload.stmo.count = body / 4;
        for (uint32_t i = 0; i < payload.stmo.count; ++i) {
          payload.stmo.entries[i] = {Be16(b + 4 * i), b[4 * i + 2], b[4 * i + 3]};
        }
      }
      break;
    case KRMDF_KIND_STHF:
      if (body % 4 == 0 && body / 4 <= kKrmdfMaxSthfEntries) {
        payload.sthf.count = body / 4;
        for (uint32_t i = 0; i < payload.sthf.count; ++i) {
          // The third byte is the value here, while in STMO it is the flag and the value comes
          // fourth.
          payload.sthf.entries[i] = {Be16(b + 4 * i), b[4 * i + 2], b[4 * i + 3]};
        }
      }
      break;
    case KRMDF_KIND_STNM:
      if (body == 6) payload.stnm = {Be32(b), static_cast<int16_t>(Be16(b + 4))};
      break;
    case KRMDF_KIND_ELYR: {
      // Body layout: length L1, block of L1 bytes, length L2, block of L2 bytes, one more word, so
      // at least 12 bytes. Positions count from the chunk start, header included. With L1 = 8 and
      // L2 = 4 the second block is at 36 and afterPosition is 44, the full size of a 24-byte body
      // plus header.
      if (body < 12) break;
      auto& elyr = payload.elyr;
      const uint64_t first = Be32(b);
      elyr.firstLengthPosition = 20;
      elyr.firstLength = static_cast<uint32_t>(first);
      elyr.firstBlockPosition = 24;
      // Both sums in 64 bits: lengths near 2^32 must not wrap past the check.
      if (first + 12 > body) break;
      const uint64_t second = Be32(b + 4 + first);
      // Stored before the second bound is tested, because KrmdfCheckChunk repeats that test from
      // the record and reports this length.
      elyr.secondLength = static_cast<uint32_t>(second);
      elyr.secondBlockPosition = static_cast<uint32_t>(first + 28);
      if (first + second + 12 > body) break;
      elyr.further = Be32(b + 8 + first + second);
      elyr.afterPosition = static_cast<uint32_t>(first + second + 32);
      break;
    }
    default: break;
  }
}

// The size tests mirror those in KrmdfDecodeChunk and must change together with them; otherwise a
// chunk could pass with an unfilled payload. Soft problems found before a hard one stay recorded.
int32_t KrmdfCheckChunk(const KrmdfChunkRecord& record, KrmdfProblem* problems, uint32_t capacity, uint32_t* counter,
                        int32_t mode) {
  ProblemSink sink{problems, capacity, counter, mode};
  const uint32_t chunk = record.chunkOffset;
  const uint32_t body = record.bodyLength;
  const int32_t kind = KrmdfKindIndex(record.kind);
  auto hard = [&](int32_t code, uint32_t offset, int32_t value) {
    sink.Add(true, code, offset, value);
    return KRMDF_E_INVALID;
  };
  auto soft = [&](int32_t code, uint32_t offset, int32_t value, uint32_t second = 0) {
    sink.Add(false, code, offset, value, second);
  };
  if (AllZero(record.kind, 4)) {
    soft(-11002, chunk, 0);
  } else if (kind == KRMDF_KIND_OTHER) {
    soft(-11001, chunk, 0);
  }
  if (AllZero(record.group, 4)) soft(-11003, chunk + 4, 0);
  if (AllZero(record.third, 4)) soft(-11005, chunk + 8, 0);
  if (record.first == 0) soft(-11006, chunk + 12, 0);
  if (record.second == 0) soft(-11007, chunk + 14, 0);
  // Stays non-negative for chunks taken by the walk, whose total size is limited to INT32_MAX.
  const int32_t length = static_cast<int32_t>(body);
  const auto& payload = record.payload;
  switch (kind) {
    case KRMDF_KIND_GBPM: {
      if (body != 4) return hard(-2001, chunk + 16, length);
      const float tempo = KrmdfSingleOfBits(payload.gbpmTempoBits);
      // A NaN tempo compares false and is not reported. The value is truncated, so a tempo of -0.5
      // is reported as 0.
      if (tempo < 0) soft(-12001, chunk + 20, KrmdfTruncate(tempo));
      break;
    }
    case KRMDF_KIND_GVNM: {
      if (body != 8) return hard(-2101, chunk + 16, length);
      const float first = KrmdfSingleOfBits(payload.gvnm.firstBits);
      const float second = KrmdfSingleOfBits(payload.gvnm.secondBits);
      if (first < 0) soft(-12101, chunk + 20, KrmdfTruncate(first));
      // Both limits are inclusive: 0 and 32768 pass.
      if (second < 0 || second > 32768) soft(-12102, chunk + 24, KrmdfTruncate(second));
      break;
    }
    case KRMDF_KIND_STBF:
      if (body != 36) return hard(-2201, chunk + 16, length);
      break;
    case KRMDF_KIND_STMM:
      if (body == 0) return hard(-2301, chunk + 16, 0);
      break;
    case KRMDF_KIND_STSA:
      if (body < 8 || body % 4 != 0) return hard(-2401, chunk + 16, length);
      if (body / 4 - 1 > kKrmdfMaxStsaValues) return hard(-2402, chunk + 16, length);
      break;
    case KRMDF_KIND_STMO: {
      if (body % 16 != 0) return hard(-2501, chunk + 16, length);
      // Reports the entry count instead of the byte length: a 1040-byte body gives 260.
      if (body / 4 > kKrmdfMaxStmoEntries) return hard(-2502, chunk + 16, static_cast<int32_t>(body / 4));
      const auto& stmo = payload.stmo;
      for (uint32_t i = 0; i < stmo.count; ++i) {
        const uint32_t at = chunk + kKrmdfChunkHeaderSize + 4 * i;
        // Searches later entries only and stops at the first match, so three equal entries give
        // two problems, placed at the first and second.
        for (uint32_t j = i + 1; j < stmo.count; ++j) {
          if (stmo.entries[j].id == stmo.entries[i].id && stmo.entries[j].flag == stmo.entries[i].flag) {
            soft(-12501, at, stmo.entries[i].id, stmo.entries[i].flag);
            break;
          }
        }
        if (stmo.entries[i].id < 256 || stmo.entries[i].id > 265) soft(-12502, at, stmo.entries[i].id);
      }
      break;
    }
    case KRMDF_KIND_STHF: {
      if (body % 4 != 0) return hard(-2601, chunk + 16, length);
      if (body / 4 > kKrmdfMaxSthfEntries) return hard(-2602, chunk + 16, static_cast<int32_t>(body / 4));
      const auto& sthf = payload.sthf;
      for (uint32_t i = 0; i < sthf.count; ++i) {
        const uint32_t at = chunk + kKrmdfChunkHeaderSize + 4 * i;
        for (uint32_t j = i + 1; j < sthf.count; ++j) {
          // Unlike STMO, the id alone makes a duplicate here.
          if (sthf.entries[j].id == sthf.entries[i].id) {
            soft(-12601, at, sthf.entries[i].id);
            break;
          }
        }
        if (sthf.entries[i].id < 2048 || sthf.entries[i].id > 2087) soft(-12602, at, sthf.entries[i].id);
        if (sthf.entries[i].zero != 0) soft(-12603, at + 3, sthf.entries[i].zero);
      }
      break;
    }
    case KRMDF_KIND_STNM: {
      if (body != 6) return hard(-2701, chunk + 16, length);
      const float value = KrmdfSingleOfBits(payload.stnm.valueBits);
      if (value < 0 || value > 32768) soft(-12701, chunk + 20, KrmdfTruncate(value));
      if (payload.stnm.number < 0) soft(-12702, chunk + 24, payload.stnm.number);
      break;
    }
    case KRMDF_KIND_ELYR: {
      if (body < 12) return hard(-2801, chunk + 16, length);
      const uint64_t first = payload.elyr.firstLength;
      // A length of 2^31 or more appears as a negative value in the problem, for example
      // 0xFFFFFFFF as -1.
      if (first + 12 > body) return hard(-2802, chunk + 20, static_cast<int32_t>(payload.elyr.firstLength));
      const uint64_t second = payload.elyr.secondLength;
      if (first + second + 12 > body) {
        // Points at the second length field, which follows the first block: with a first length of
        // 8 it is 32 bytes into the chunk.
        return hard(-2803, static_cast<uint32_t>(chunk + first + 24), static_cast<int32_t>(payload.elyr.secondLength));
      }
      break;
    }
    case KRMDF_KIND_VNDM:
      if (body == 0) return hard(-2902, chunk + 16, 0);
      break;
    default: break;
  }
  // Runs after the switch, so a chunk with a hard problem never gets this one. An all-zero group
  // on these kinds yields both -11003 and -11004.
  if ((kind == KRMDF_KIND_STBF || kind == KRMDF_KIND_STSA || kind == KRMDF_KIND_STMO || kind == KRMDF_KIND_STHF ||
       kind == KRMDF_KIND_STNM) &&
      !GroupIsStae(record)) {
    soft(-11004, chunk + 4, 0);
  }
  return KRMDF_OK;
}

int32_t KrmdfCountChunks(const uint8_t* data, uint32_t size, uint32_t* count) {
  if (data == nullptr || size == 0 || count == nullptr) return KRMDF_E_ARGUMENT;
  uint32_t n = 0;
  Walk(data, size, [&](uint32_t, uint32_t, const KrmdfChunkHeader&) { return ++n, true; });
  *count = n;
  return KRMDF_OK;
}

// Looks at the tag only, so it also answers for chunks that KrmdfReadChunk would refuse as
// invalid.
int32_t KrmdfGetChunkKind(const uint8_t* data, uint32_t size, uint32_t index, int32_t* kind) {
  if (data == nullptr || size == 0 || kind == nullptr) return KRMDF_E_ARGUMENT;
  uint32_t offset = 0;
  if (!FindChunk(data, size, nullptr, index, &offset)) return KRMDF_E_ARGUMENT;
  *kind = KrmdfKindIndex(data + offset);
  return KRMDF_OK;
}

int32_t KrmdfReadChunk(const uint8_t* data, uint32_t size, uint32_t index, KrmdfChunkRecord* record) {
  return ReadFound(data, size, nullptr, index, record);
}

int32_t KrmdfCountChunksOfKind(const uint8_t* data, uint32_t size, int32_t kind, uint32_t* count) {
  if (data == nullptr || size == 0 || count == nullptr) return KRMDF_E_ARGUMENT;
  uint32_t n = 0;
  Walk(data, size, [&](uint32_t, uint32_t, const KrmdfChunkHeader& header) {
    // Passing KRMDF_KIND_OTHER counts the chunks whose tag is not in the table.
    if (KrmdfKindIndex(header.kind) == kind) ++n;
    return true;
  });
  *count = n;
  return KRMDF_OK;
}

int32_t KrmdfReadChunkOfKind(const uint8_t* data, uint32_t size, int32_t kind, uint32_t index,
                             KrmdfChunkRecord* record) {
  return ReadFound(data, size, &kind, index, record);
}

// Returns KRMDF_OK even when problems were found; the verdict is in count. A null list with
// capacity 0 just counts, and a count above capacity means the list was cut short.
int32_t KrmdfValidate(const uint8_t* data, uint32_t size, KrmdfProblem* problems, uint32_t capacity, uint32_t* count,
                      int32_t mode) {
  if (data == nullptr || size == 0 || count == nullptr || (problems == nullptr && capacity != 0)) {
    return KRMDF_E_ARGUMENT;
  }
  if (problems != nullptr) std::memset(problems, 0, sizeof(KrmdfProblem) * capacity);
  *count = 0;
  // Shares the counter with KrmdfCheckChunk, so object-level problems are appended after those of
  // the chunks.
  ProblemSink sink{problems, capacity, count, mode};
  uint32_t taken = 0;
  int32_t failure = KRMDF_OK;
  const uint32_t end = Walk(data, size, [&](uint32_t, uint32_t offset, const KrmdfChunkHeader&) {
    ++taken;
    KrmdfChunkRecord record;
    KrmdfDecodeChunk(data, offset, &record);
    const int32_t result = KrmdfCheckChunk(record, problems, capacity, count, mode);
    // A hard problem in one chunk does not end the walk: it is already recorded, and the chunk's
    // length still leads to the next one.
    if (result != KRMDF_OK && result != KRMDF_E_INVALID) failure = result;
    return failure == KRMDF_OK;
  });
  if (failure != KRMDF_OK) return failure;
  // Reached, for example, when the object is shorter than one header or starts with four zero
  // bytes. Returning here means the leftover bytes are not reported as well.
  if (taken == 0) {
    sink.Add(true, -2, 0, 0);
    return KRMDF_OK;
  }
  // Zero padding after the last chunk is accepted; other leftovers, including a chunk whose body
  // runs past the end, give one soft problem at the point where the walk stopped.
  if (end < size && !AllZero(data + end, size - end)) sink.Add(false, -10001, end, 0);
  return KRMDF_OK;
}
