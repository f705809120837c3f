/*
 * Decodes a buffer of KRMDF chunks into numbered slots and derives a header value, a tempo,
 * feature scores and a list of classes from them. KrmdfDecodeAnalysis fills the record, and the
 * public getters each decode the buffer afresh, so no state is kept between calls. Classification
 * first finds the nearest reference type, then applies a veto, the type's category and a set of
 * threshold rules. A slot holding kKrmdfAbsent has no value, and code that needs it answers -1 for
 * undecided or unavailable.
 */
#include "parsers/krmdf/KrmdfAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "parsers/krmdf/KrmdfChunk.h"

namespace {

// The slot ranges do not overlap: STMO fills 0-9, STHF 10-49 and STBF 50-85, so the order of these
// chunks does not matter.
constexpr uint32_t kStmoSlots = 10;
constexpr uint32_t kSthfSlots = 40;
constexpr uint32_t kStbfFirstSlot = 50;
constexpr uint32_t kStbfLength = 36;

// STHF ids 2048-2087 -> slots.
constexpr uint8_t kSthfSlot[kSthfSlots] = {25, 26, 22, 11, 27, 14, 10, 23, 15, 17, 28, 20, 19, 29,
                                           16, 18, 30, 31, 32, 12, 33, 34, 35, 36, 37, 13, 38, 39,
                                           40, 41, 42, 24, 43, 44, 45, 46, 21, 47, 48, 49};

// Types count from 1, so type t is at index t - 1. The category is 0-4 and doubles as the class
// number.
constexpr int32_t kTypeCount = 48;
constexpr int8_t kCategory[kTypeCount] = {1, 1, 1, 0, 1, 2, 4, 1, 1, 1, 1, 1, 1, 2, 1, 1, 2, 1, 2, 4, 0, 0, 1, 1,
                                          0, 1, 1, 0, 0, 0, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 4, 4, 2, 3, 4, 3, 4, 4};
// The rule to assume when no rule says yes; 9 stands for none.
constexpr int8_t kFallback[kTypeCount] = {6, 0, 6, 0, 0, 3, 5, 0, 6, 0, 0, 0, 6, 2, 0, 0, 9, 9, 5, 9, 3, 3, 3, 0,
                                          3, 0, 0, 3, 3, 3, 3, 3, 9, 1, 1, 1, 2, 1, 1, 1, 5, 1, 4, 4, 1, 1, 1, 9};

// The feature vector: slot and single-precision weight (0 = weight 1).
struct FeatureSlot {
  uint32_t slot;
  uint32_t weightBits;
};
constexpr FeatureSlot kFeatureSlots[16] = {
    {77, 0},          {75, 0x3FCBFD92}, {51, 0x3F93A45B}, {82, 0x402FF23C}, {84, 0x3FC1BC60}, {59, 0},
    {72, 0x3FD9466D}, {80, 0x3F9D2F42}, {52, 0x402EBC2B}, {57, 0},          {83, 0x3FE064B2}, {73, 0x3F43009E},
    {54, 0x3F720383}, {71, 0},          {85, 0x3F6B86D0}, {56, 0x3F232B7D},
};

// Reference rows of the nearest-type classification. Only these rows of the 48 are known; a type
// without a row is never chosen. Full data replaces this table alone.
struct ReferenceRow {
  int32_t type;
  double values[16];
};
constexpr ReferenceRow kReferenceRows[] = {
    {1,
     {31.46875, 65.73913, 116.426686, 147.165961, 57.184236, 60.4375, 97.551004, 59.941979, 137.79154, 48.0625,
      144.738087, 32.611487, 43.073242, 55.96875, 78.259696, 26.092839}},
    {25,
     {46.254237, 105.776859, 138.746738, 90.76887, 66.237545, 45.983051, 81.305539, 76.011409, 162.287012, 49.237288,
      87.237666, 35.400994, 50.809422, 50.79661, 53.876088, 40.630423}},
    {48,
     {10.087629, 35.759129, 115.59504, 154.689838, 83.62816, 53.664948, 169.912419, 38.51124, 133.584481, 46.262887,
      124.305525, 46.500756, 31.46997, 45.860825, 35.828841, 20.442231}},
};

constexpr double kMean = 50.0;
constexpr double kDeviation = 16.6;

// Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the sign
// bit of an int.
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Slot access for the rules: s(n) is the value, has(...) tests presence.
struct Slots {
  const KrmdfAnalysisRecord& record;
  // An absent slot comes back as the marker number, so test Has first or the marker takes part in
  // the comparison.
  double operator()(uint32_t n) const { return record.slots[n]; }
  bool Has(std::initializer_list<uint32_t> list) const {
    return std::all_of(list.begin(), list.end(), [this](uint32_t n) { return record.slots[n] != kKrmdfAbsent; });
  }
  // x°: 20 for a zero slot, else the value.
  double Or20(uint32_t n) const { return record.slots[n] == 0 ? 20.0 : record.slots[n]; }
};

// A veto turns rules 0-7 into no and keeps the category out of the class list. Slot 74 needs no
// Has here: the type was found from STBF slots, and a decoded STBF chunk fills slot 74 too.
bool Veto(const Slots& s, int32_t type) {
  return s(74) == 0 || type == 48 || (s.Has({30, 28, 20}) && s(30) > 57 && s(28) < 76 && s(20) < 42) ||
         (s.Has({16, 51, 30}) && s(16) > 75 && (s(30) > 48 || s(51) > 195));
}

// Declared ahead because Rule and RuleIsYes call each other. The calls end: 0 asks 7 and 6, 6 asks
// 7, 1 asks 2, 3 asks 7, 4, 1 and 2, and the others ask none.
int32_t Rule(int32_t rule, const Slots& s, int32_t type);

// An undecided rule (-1) counts as not yes, so missing slots never exclude another rule.
bool RuleIsYes(int32_t rule, const Slots& s, int32_t type) { return Rule(rule, s, type) == 1; }

// Rules 0-7 when there is no veto.
int32_t Rule(int32_t rule, const Slots& s, int32_t type) {
  // Holds the answer so far: -1 while no slot group was complete, 0 once a complete group has
  // failed. A later group may still turn it into yes.
  int32_t r = -1;
  switch (rule) {
    case 0:
      if (RuleIsYes(7, s, type) || RuleIsYes(6, s, type)) return 0;
      if (s.Has({4, 51, 75, 52, 1, 6, 15})) {
        // For example, slots 4, 51, 75 and 15 at 50, 121, 46 and 54 with slot 6 at 56 give yes;
        // slot 15 at 55 fails this group.
        if (s(4) > 49 && s(51) > 120 && s(75) > 45 && s(15) < 55 && (s(52) > 55 || s(1) > 45 || s(6) > 55)) return 1;
        r = 0;
      }
      if (s.Has({51, 75, 25})) return s(51) >= 126 && s(75) >= 47 && s(25) >= 57 ? 1 : 0;
      return r;
    case 1:
      if (RuleIsYes(2, s, type)) return 0;
      if (s.Has({15, 51, 2})) {
        if (s(15) > 54 && s(51) < 110 && s(2) < 48) return 1;
        r = 0;
      }
      if (s.Has({0, 53, 74})) {
        if (s(0) > 50 && s(53) > 30 && s(74) < 50) return 1;
        r = 0;
      }
      if (s.Has({7, 22})) return s(7) > 48 && s(22) < 50 ? 1 : 0;
      return r;
    case 2:
      if (s.Has({2, 51, 54, 23})) return s(2) >= 50 && s(51) <= 99 && s(54) <= 50 && s(23) <= 50 ? 1 : 0;
      return -1;
    case 3:
      // Rule 3 yields to four others, so a change to the limits of 1, 2, 4 or 7 changes its answer
      // too.
      if (RuleIsYes(7, s, type) || RuleIsYes(4, s, type) || RuleIsYes(1, s, type) || RuleIsYes(2, s, type)) return 0;
      if (s.Has({5, 51, 74, 23, 28})) {
        if (s(5) > 48 && s(51) < 121 && s(74) > 40 && s(23) > 50 && s(28) < 76) return 1;
        r = 0;
      }
      if (s.Has({5, 2, 54, 51, 48, 24, 79, 77})) {
        return s(5) >= 49 && s(2) <= 49 && s(51) >= 71 && s(51) <= 129 && s(54) >= 46 && s(48) <= 47 && s(24) <= 74 &&
                       s(79) <= 69 && s(77) >= 41
                   ? 1
                   : 0;
      }
      return r;
    case 4:
      // These types are yes whatever the slots hold, even when some are absent.
      if (type == 43 || type == 44) return 1;
      if (s.Has({15, 7, 74, 51})) return s(15) >= 55 && s(7) <= 47 && s(74) >= 51 && s(51) <= 129 ? 1 : 0;
      return -1;
    case 5:
      if (type == 44) return 0;
      if (s.Has({19, 47, 14, 21, 16, 44, 38, 25, 53, 30})) {
        if ((s(19) > 40 || s(47) > 48) && s(14) > 50 && s(21) < 51 && s(16) < 70 && (s(44) > 50 || s(38) > 68)) {
          return 1;
        }
        r = 0;
      }
      if (s.Has({47, 29, 51, 75, 20})) {
        // The limits themselves still pass: slots 47, 51, 75 and 20 at 49, 134, 59 and 41 give
        // yes.
        return (s(47) < 49 && s(29) < 40) || s(51) > 134 || s(75) > 59 || s(20) > 41 ? 0 : 1;
      }
      return r;
    case 6:
      if (RuleIsYes(7, s, type)) return 0;
      // Comes after the test of rule 7, so a yes there wins over the type.
      if (type == 3) return 1;
      if (!s.Has({15, 20, 49})) return -1;
      return s(15) > 54 || (s(20) < 43 && s(49) < 51) ? 0 : 1;
    case 7:
      if (s.Has({48, 76})) return s(48) >= 49 && s(76) >= 51 ? 1 : 0;
      return -1;
    default: return -1;
  }
}

double Clamp(double value, double low, double high) { return std::min(std::max(value, low), high); }

bool BadArguments(const uint8_t* data, uint32_t size) { return data == nullptr || size == 0; }

}  // namespace

void KrmdfResetAnalysisRecord(KrmdfAnalysisRecord* record) {
  record->headerValue = 0;
  record->tempo = 0;
  std::fill(std::begin(record->slots), std::end(record->slots), kKrmdfAbsent);
}

// Counts the whole chunks and, when entries is given, appends them. The entries point into data,
// which must outlive them.
uint32_t KrmdfListChunks(const uint8_t* data, uint32_t size, std::vector<KrmdfChunkEntry>* entries) {
  uint32_t count = 0;
  uint32_t offset = 0;
  // Offset never passes size, so the unsigned subtraction cannot wrap. Leftover bytes too few for
  // a header are ignored.
  while (size - offset >= kKrmdfChunkHeaderSize) {
    const uint8_t* p = data + offset;
    const uint32_t body = Be32(p + 16);
    // Comparing with the bytes left avoids an overflowing sum. A chunk cut short ends the list,
    // but those before it still count.
    if (body > size - offset - kKrmdfChunkHeaderSize) break;
    if (entries != nullptr) {
      KrmdfChunkEntry entry{};
      std::memcpy(entry.kind, p, 4);
      std::memcpy(entry.group, p + 4, 4);
      std::memcpy(entry.third, p + 8, 4);
      entry.byte12 = p[12];
      entry.byte13 = p[13];
      entry.number = static_cast<uint16_t>(p[14] << 8 | p[15]);
      entry.bodyLength = body;
      entry.body = body != 0 ? p + kKrmdfChunkHeaderSize : nullptr;
      entries->push_back(entry);
    }
    ++count;
    offset += kKrmdfChunkHeaderSize + body;
  }
  return count;
}

// Returns 0 on success, 1 for empty or malformed data, 2 when memory runs out and 3 for bad
// arguments. A malformed chunk can leave the record half filled, so use it only after 0.
int32_t KrmdfDecodeAnalysis(const uint8_t* data, uint32_t size, KrmdfAnalysisRecord* record) {
  if (record == nullptr || (data == nullptr && size != 0)) return 3;
  if (data == nullptr) return 1;
  const uint32_t count = KrmdfListChunks(data, size, nullptr);
  if (count == 0) return 1;
  std::vector<KrmdfChunkEntry> entries;
  // Only the reservation can run out of memory: the second pass over the same bytes finds the same
  // count, so push_back never has to grow the vector.
  try {
    entries.reserve(count);
  } catch (const std::bad_alloc&) {
    return 2;
  }
  KrmdfListChunks(data, size, &entries);
  KrmdfResetAnalysisRecord(record);
  for (const KrmdfChunkEntry& entry : entries) {
    const uint8_t* body = entry.body;
    const uint32_t length = entry.bodyLength;
    if (std::memcmp(entry.kind, "STBF", 4) == 0) {
      if (length != kStbfLength) return 1;
      for (uint32_t i = 0; i < kStbfLength; ++i) record->slots[kStbfFirstSlot + i] = body[i];
    } else if (std::memcmp(entry.kind, "STSA", 4) == 0) {
      // Values from 0x80000000 up are skipped, which keeps KrmdfGetHeaderValue from returning a
      // negative number on success. A short body is ignored too, not treated as an error.
      if (length >= 4 && Be32(body) < 0x80000000u) record->headerValue = Be32(body);
    } else if (std::memcmp(entry.kind, "GBPM", 4) == 0) {
      // A tempo needs its 4 bytes; a shorter body (or none) is malformed.
      if (length < 4) return 1;
      const float tempo = KrmdfReadSingle(body);
      // Negative, NaN or out of the integer range: the conversion would be meaningless.
      if (!(tempo >= 0) || tempo >= 2147483648.0f) return 1;
      // The fraction is dropped: 127.9 is stored as 127.
      record->tempo = static_cast<int32_t>(tempo);
    } else if (std::memcmp(entry.kind, "STMO", 4) == 0) {
      if (length % 16 != 0) return 1;
      for (uint32_t i = 0; i < length / 16 && i < kStmoSlots; ++i) {
        const uint8_t* e = body + 16 * i;
        record->slots[i] = kKrmdfAbsent;
        if (e[2] != 0) return 1;
        const uint32_t id = uint32_t{e[0]} << 8 | e[1];
        // Ids 256-265 map to slots 0-9, and entries with other ids are skipped.
        if (id >= 256 && id <= 265) record->slots[id - 256] = e[3];
      }
    } else if (std::memcmp(entry.kind, "STHF", 4) == 0) {
      if (length % 4 != 0) return 1;
      for (uint32_t i = 0; i < length / 4 && i < kSthfSlots; ++i) {
        const uint8_t* e = body + 4 * i;
        const uint32_t id = uint32_t{e[0]} << 8 | e[1];
        // The table gives the slot: id 2048 goes to 25 and id 2051 to 11. The value is the third
        // byte of the entry.
        if (id >= 2048 && id < 2048 + kSthfSlots) record->slots[kSthfSlot[id - 2048]] = e[2];
      }
    }
  }
  return 0;
}

// Keeps codes 0-4 and folds everything else into 5.
int32_t KrmdfMapParseError(int32_t result) { return result >= 0 && result <= 4 ? result : 5; }

int32_t KrmdfTypeCategory(int32_t type) { return type >= 1 && type <= kTypeCount ? kCategory[type - 1] : -1; }
int32_t KrmdfFallbackRule(int32_t type) { return type >= 1 && type <= kTypeCount ? kFallback[type - 1] : 9; }

// Picks the row with the smallest sum of absolute differences from the weighted slots. All 16
// slots are in the STBF range, so a record decoded without that chunk has no type: the result is
// -1 and type is left untouched.
int32_t KrmdfNearestType(const KrmdfAnalysisRecord& record, int32_t* type) {
  double vector[16];
  for (int i = 0; i < 16; ++i) {
    const uint32_t value = record.slots[kFeatureSlots[i].slot];
    if (value == kKrmdfAbsent) return -1;
    const double weight =
        kFeatureSlots[i].weightBits == 0 ? 1.0 : static_cast<double>(KrmdfSingleOfBits(kFeatureSlots[i].weightBits));
    vector[i] = value * weight;
  }
  double best = 0;
  bool first = true;
  for (const ReferenceRow& row : kReferenceRows) {
    double distance = 0;
    for (int i = 0; i < 16; ++i) distance += std::fabs(vector[i] - row.values[i]);
    // The strict comparison lets the earlier row win a tie.
    if (first || distance < best) {
      best = distance;
      *type = row.type;
      first = false;
    }
  }
  return 0;
}

// Returns 1 for yes, 0 for no and -1 for undecided. Rule 9 asks for the veto itself and answers 1
// or -1, never 0. Without a nearest type every rule is undecided.
int32_t KrmdfEvaluateRule(int32_t rule, const KrmdfAnalysisRecord& record) {
  int32_t type = 0;
  if (KrmdfNearestType(record, &type) != 0) return -1;
  const Slots s{record};
  const bool veto = Veto(s, type);
  if (rule == 9) return veto ? 1 : -1;
  if (rule < 0 || rule > 7) return -1;
  return veto ? 0 : Rule(rule, s, type);
}

// Classes 0-4 are the categories, and class c from 5 up is rule c - 5. Returns the number of
// classes found, which can exceed capacity: three found with room for two writes two and returns
// 3. Unused places hold -1.
int32_t KrmdfBuildClassList(const KrmdfAnalysisRecord& record, int32_t* classes, int32_t capacity, int32_t* type) {
  int32_t marks[kKrmdfClassCount];
  std::fill(std::begin(marks), std::end(marks), -1);
  for (int32_t i = 0; i < capacity; ++i) classes[i] = -1;
  *type = 0;
  int32_t nearest = 0;
  if (KrmdfNearestType(record, &nearest) != 0) return -1;
  *type = nearest;
  const int32_t category = KrmdfTypeCategory(nearest);
  const bool veto = KrmdfEvaluateRule(9, record) == 1;
  if (!veto) {
    for (int32_t c = 0; c < 5; ++c) marks[c] = c == category ? 1 : 0;
  }
  int32_t yes = 0;
  for (int32_t c = 5; c < kKrmdfClassCount; ++c) {
    const int32_t r = KrmdfEvaluateRule(c - 5, record);
    if (r >= 0) marks[c] = r;
    if (r == 1) ++yes;
  }
  // Applies only when no rule said yes. Type 1 falls back to rule 6 and so to class 11, while a
  // fallback of 9 is out of range and marks nothing. After a veto the list stays empty, though
  // type is still set.
  if (yes == 0 && !veto) {
    const int32_t fallback = KrmdfFallbackRule(nearest);
    if (fallback >= 0 && fallback <= 7) marks[fallback + 5] = 1;
  }
  int32_t found = 0;
  for (int32_t c = 0; c < kKrmdfClassCount; ++c) {
    if (marks[c] != 1) continue;
    if (found < capacity) classes[found] = c;
    ++found;
  }
  return found;
}

// A deviation of zero or less gives 0 instead of a division by zero. With mean 50 and deviation
// 16.6, a value of 66.6 gives 1.
double KrmdfZScore(double mean, double deviation, double x) { return deviation > 0 ? (x - mean) / deviation : 0; }

// Sums the series 0.5 + density(x) * (x + x^3/3 + x^5/15 + ...), each term being the last times x
// * x / i. For x = 1 the terms 0.2420, 0.0807, 0.0161 and so on lead to 0.8413.
double KrmdfNormalCdf(double x) {
  constexpr double kSqrtTwoPi = 2.5066282746310002;
  double term = x * std::exp(-x * x / 2) / kSqrtTwoPi;
  double sum = term;
  for (int i = 3; i < 200; i += 2) {
    term = term * x * x / i;
    // Stops once a further term no longer changes the sum. If that does not happen within the
    // loop, the limit 0 or 1 is returned.
    if (sum + term == sum) return sum + term + 0.5;
    sum = sum + term;
  }
  return x > 0 ? 1 : 0;
}

// Returns -1 when a needed slot or the type is missing; real scores are never negative, so the two
// cannot be confused.
double KrmdfComputeFeature(int32_t index, const KrmdfAnalysisRecord& record) {
  const Slots s{record};
  auto z = [](double x) { return KrmdfZScore(kMean, kDeviation, x); };
  auto p = [&](double x) { return KrmdfNormalCdf(z(x)); };
  const double root2 = std::sqrt(2.0);
  switch (index) {
    case 0:
      if (!s.Has({51})) return -1;
      return Clamp(s(51), 60, 180);
    case 1:
      if (!s.Has({5, 2})) return -1;
      // Compares two slots: the difference of their z-scores is divided by the square root of 2,
      // the spread of a difference of two unit normals. Equal slots give 50; slot 5 at 66.6
      // against slot 2 at 50 gives about 76.
      return Clamp(100 * KrmdfNormalCdf((z(s.Or20(5)) - z(s.Or20(2))) / root2), 0, 100);
    case 2:
      // A high slot 14 lowers the score: 66.6 gives 100 * (1 - 0.8413), about 16.
      if (s.Has({79, 53, 14}) && s(14) > 50 && s(53) < 50 && s(79) < 40) return Clamp(100 * (1 - p(s(14))), 0, 100);
      if (!s.Has({53, 14})) return -1;
      return Clamp(50 * ((1 - KrmdfNormalCdf(KrmdfZScore(45.75878147, kDeviation, s(53)))) + (1 - p(s(14)))), 0, 100);
    case 3:
      if (s.Has({13}) && s(13) >= 62) return Clamp(100 * (p(s(13)) + p(s(23)) + p(s(79))) / 3, 0, 100);
      if (!s.Has({79, 23})) return -1;
      // Slot 23 weighs twice as much as slot 79; both at 50 give 50.
      return Clamp(100 * (p(s(79)) + 2 * p(s(23))) / 3, 0, 100);
    case 4: {
      // This test comes before the type lookup, so a match scores 80-100 whatever the category,
      // even without a type.
      if (s.Has({18, 4}) && ((s.Has({53, 51}) && s(18) > 40 && s(53) < 50 && s(51) > 120) ||
                             (s.Has({53, 51, 14}) && s(18) > 35 && s(53) < 30 && s(51) > 120 && s(14) < 30))) {
        return Clamp(80 + 20 * (1 - p(s.Or20(4))), 80, 100);
      }
      int32_t type = 0;
      if (KrmdfNearestType(record, &type) != 0) return -1;
      // Each category has its own band: 0-50, 20-80, 40-100, 30-100 and 60-100. In category 1,
      // equal slots 15 and 8 give 20 + 60 * 0.5 = 50.
      switch (KrmdfTypeCategory(type)) {
        case 0:
          if (!s.Has({5, 4})) return -1;
          return Clamp(50 * KrmdfNormalCdf((z(s.Or20(4)) - z(s.Or20(5))) / root2), 0, 50);
        case 1:
          if (!s.Has({8, 15})) return -1;
          return Clamp(20 + 60 * KrmdfNormalCdf((z(s(15)) - z(s.Or20(8))) / root2), 20, 80);
        case 2:
          if (!s.Has({4, 7})) return -1;
          return Clamp(40 + 60 * KrmdfNormalCdf((z(s.Or20(7)) - z(s.Or20(4))) / root2), 40, 100);
        case 3:
          if (!s.Has({23})) return -1;
          return Clamp(30 + 70 * (1 - p(s(23))), 30, 100);
        case 4:
          if (!s.Has({7})) return -1;
          return Clamp(60 + 40 * p(s.Or20(7)), 60, 100);
        default: return -1;
      }
    }
    default: return -1;
  }
}

// Splits a class into group and index: class 3 becomes group 1, index 3, and class 11 becomes
// group 4, index 6. The outputs stay untouched when it returns false.
bool KrmdfClassToRule(int32_t cls, int32_t* group, int32_t* index) {
  if (cls >= 0 && cls < 5) {
    *group = 1;
    *index = cls;
    return true;
  }
  if (cls >= 5 && cls < kKrmdfClassCount) {
    *group = 4;
    *index = cls - 5;
    return true;
  }
  return false;
}

// The inverse of KrmdfClassToRule; a pair outside both groups gives -1.
int32_t KrmdfRuleToClass(int32_t group, int32_t index) {
  if (group == 1 && index >= 0 && index < 5) return index;
  if (group == 4 && index >= 0 && index < 8) return index + 5;
  return -1;
}

int32_t KrmdfGetHeaderValue(const uint8_t* data, uint32_t size) {
  if (BadArguments(data, size)) return -1;
  KrmdfAnalysisRecord record;
  if (KrmdfDecodeAnalysis(data, size, &record) != 0) return -1;
  return static_cast<int32_t>(record.headerValue);
}

// Returns -1 for unusable data, but 0 when the data is well formed and has no GBPM chunk.
int32_t KrmdfGetTempo(const uint8_t* data, uint32_t size) {
  if (BadArguments(data, size)) return -1;
  KrmdfAnalysisRecord record;
  if (KrmdfDecodeAnalysis(data, size, &record) != 0) return -1;
  return record.tempo;
}

// Unlike KrmdfGetHeaderValue it tells the failures apart, and it writes value only on success.
int32_t KrmdfReadHeaderValue(const uint8_t* data, uint32_t size, uint32_t* value) {
  if (BadArguments(data, size) || value == nullptr) return 3;
  KrmdfAnalysisRecord record;
  const int32_t result = KrmdfDecodeAnalysis(data, size, &record);
  if (result != 0) return KrmdfMapParseError(result);
  *value = record.headerValue;
  return 0;
}

int32_t KrmdfGetFeatureValues(const uint8_t* data, uint32_t size, double* values, uint32_t count) {
  if (BadArguments(data, size) || values == nullptr) return 3;
  KrmdfAnalysisRecord record;
  const int32_t result = KrmdfDecodeAnalysis(data, size, &record);
  if (result != 0) return KrmdfMapParseError(result);
  // Stops at the smaller of count and the number of features, so places beyond that keep their old
  // contents. A single feature may be -1 although the call returns 0.
  for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(kKrmdfFeatureCount); ++i) {
    values[i] = KrmdfComputeFeature(static_cast<int32_t>(i), record);
  }
  return 0;
}

// The unnamed pointer is ignored. A null classes array is accepted with capacity 0, which asks
// only for the count and the type.
int32_t KrmdfGetClassList(const uint8_t* data, uint32_t size, void*, int32_t* classes, int32_t capacity,
                          int32_t* type) {
  if (BadArguments(data, size) || type == nullptr || capacity < 0 || (classes == nullptr && capacity > 0)) return -1;
  KrmdfAnalysisRecord record;
  if (KrmdfDecodeAnalysis(data, size, &record) != 0) return -1;
  const int32_t found = KrmdfBuildClassList(record, classes, capacity, type);
  // Data that decodes but has no nearest type counts as an empty list with type 0; -1 is left for
  // bad arguments and failed decoding.
  return found < 0 ? 0 : found;
}
