/*
 * Feeds hand-built byte strings to the chunk walk, the validator and the analysis functions, and
 * compares return codes, offsets and decoded values. KrmdfChunk puts a 20-byte header before a
 * body, so in the expected offsets 16 is the body size field and 20 the first body byte. The
 * layers answer bad bytes differently: the chunk reader gives one code, the validator lists
 * problems with code, offset and value, and the analysis functions give -1, 1 or 3. The
 * classification tests work backwards, from a reference row to a body that must be recognised as
 * that row.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "MusicTagTestSupport.h"
#include "parsers/krmdf/KrmdfAnalysis.h"
#include "parsers/krmdf/KrmdfChunk.h"

using namespace musictag_test;

namespace {

// The pointer borrows the string's storage. Passing a temporary works because it lives until the
// end of the full call expression, but the result must not be kept beyond that.
const uint8_t* Data(const std::string& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }
uint32_t Size(const std::string& bytes) { return static_cast<uint32_t>(bytes.size()); }

// Goes through the bit pattern, so negative numbers and NaN reach the parser exactly; 1.0f becomes
// 0x3F800000.
std::string Single(float value) { return Be32(std::bit_cast<uint32_t>(value)); }

// Runs the validator with room for 16 problems and returns those stored. The count it reports is
// the total found and can exceed the capacity, hence the min before the resize; count hands the
// uncut total to the caller.
std::vector<KrmdfProblem> Validate(const std::string& bytes, int32_t mode, uint32_t* count = nullptr) {
  std::vector<KrmdfProblem> problems(16);
  uint32_t n = 0;
  EXPECT_EQ(KrmdfValidate(Data(bytes), Size(bytes), problems.data(), 16, &n, mode), KRMDF_OK);
  if (count != nullptr) *count = n;
  problems.resize(std::min<uint32_t>(n, 16));
  return problems;
}

// An STBF body whose feature-vector slots approximate one reference row (values divided by the
// weights), with s74 set so that the veto does not hold.
std::string StbfNear(const double (&row)[16]) {
  // Pairs each column of a reference row with the slot it is compared against and the weight that
  // slot is multiplied by. The order must match the columns of kRow1 and kRow48.
  static const struct {
    uint32_t slot;
    double weight;
  } kVector[16] = {{77, 1},        {75, 1.59368}, {51, 1.15345},  {82, 2.74916}, {84, 1.51356}, {59, 1},
                   {72, 1.69746},  {80, 1.228},   {52, 2.73023},  {57, 1},       {83, 1.75307}, {73, 0.761728},
                   {54, 0.945366}, {71, 1},       {85, 0.920026}, {56, 0.637382}};
  // Slot s lives at byte s - 50, so 36 bytes cover slots 50 to 85. The fill value 100 is what slot
  // 74 keeps, as it is not in the table.
  std::string body(36, '\x64');
  // A slot is one byte, so the row is only approximated: column 1 of kRow1 is 65.73913 / 1.59368 =
  // 41.25, stored as 41. The rounding error must stay small enough that the intended row is still
  // the nearest.
  for (int i = 0; i < 16; ++i) body[kVector[i].slot - 50] = static_cast<char>(std::lround(row[i] / kVector[i].weight));
  return body;
}

// Reference rows of types 1 and 48, in weighted units and in the column order of kVector.
constexpr double kRow1[16] = {31.46875,  65.73913, 116.426686, 147.165961, 57.184236, 60.4375,  97.551004, 59.941979,
                              137.79154, 48.0625,  144.738087, 32.611487,  43.073242, 55.96875, 78.259696, 26.092839};
constexpr double kRow48[16] = {10.087629,  35.759129, 115.59504,  154.689838, 83.62816,   53.664948,
                               169.912419, 38.51124,  133.584481, 46.262887,  124.305525, 46.500756,
                               31.46997,   45.860825, 35.828841,  20.442231};

}  // namespace

TEST(KrmdfTest, WalkCountsTheChunksThatFit) {
  // 24 + 21 = 45 bytes: 20 of header each, plus a 4-byte and a 1-byte body.
  const std::string two = KrmdfChunk("GBPM", Single(120)) + KrmdfChunk("STMM", "x");
  uint32_t count = 9;
  // 19 bytes are one short of a header. That is a valid input with no chunks, not an error, and
  // the starting value 9 shows that the count is really written.
  ASSERT_EQ(KrmdfCountChunks(Data(std::string(19, 'G')), 19, &count), KRMDF_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(KrmdfCountChunks(Data(two), Size(two), &count), KRMDF_OK);
  EXPECT_EQ(count, 2u);
  // A body that does not fit ends the walk; a zero kind too.
  const std::string truncated = two + KrmdfChunk("STMM", "abc").substr(0, 22);
  ASSERT_EQ(KrmdfCountChunks(Data(truncated), Size(truncated), &count), KRMDF_OK);
  EXPECT_EQ(count, 2u);
  // The second chunk is complete except that its kind is four zero bytes, so only the chunk before
  // it counts.
  const std::string zeroKind = KrmdfChunk("GBPM", Single(1)) + std::string(4, '\0') + KrmdfChunk("STMM", "x").substr(4);
  ASSERT_EQ(KrmdfCountChunks(Data(zeroKind), Size(zeroKind), &count), KRMDF_OK);
  EXPECT_EQ(count, 1u);
  // Null data and a zero size are argument errors, unlike input that is merely too short.
  EXPECT_EQ(KrmdfCountChunks(nullptr, 4, &count), KRMDF_E_ARGUMENT);
  EXPECT_EQ(KrmdfCountChunks(Data(two), 0, &count), KRMDF_E_ARGUMENT);

  // Indexes run from 0 to 3 here. An unknown kind still takes an index and is reported as
  // KRMDF_KIND_OTHER, so it is stepped over by its size rather than ending the walk.
  const std::string four = two + KrmdfChunk("ZZZZ", "") + KrmdfChunk("STMM", "y");
  int32_t kind = 0;
  ASSERT_EQ(KrmdfGetChunkKind(Data(four), Size(four), 2, &kind), KRMDF_OK);
  EXPECT_EQ(kind, KRMDF_KIND_OTHER);
  EXPECT_EQ(KrmdfGetChunkKind(Data(four), Size(four), 5, &kind), KRMDF_E_ARGUMENT);
  ASSERT_EQ(KrmdfCountChunksOfKind(Data(four), Size(four), KRMDF_KIND_STMM, &count), KRMDF_OK);
  EXPECT_EQ(count, 2u);
  KrmdfChunkRecord record;
  // The index counts chunks of the wanted kind only: index 1 is the second STMM, at 45 + 20 = 65.
  // bodyPosition is relative to the chunk, so it stays 20 wherever the chunk lies.
  ASSERT_EQ(KrmdfReadChunkOfKind(Data(four), Size(four), KRMDF_KIND_STMM, 1, &record), KRMDF_OK);
  EXPECT_EQ(record.chunkOffset, Size(two) + 20);
  EXPECT_EQ(record.payload.bodyPosition, 20u);
  EXPECT_EQ(KrmdfReadChunkOfKind(Data(four), Size(four), KRMDF_KIND_STMM, 2, &record), KRMDF_E_ARGUMENT);
}

TEST(KrmdfTest, ChunksDecodeTheirPayloads) {
  // Body layout is header value, count, then that many values. The 12 bytes make a totalSize of
  // 32.
  const std::string stsa = KrmdfChunk("STSA", Be32(77) + Be32(1) + Be32(2));
  // The explicit length 2 is needed because the literal starts with a NUL, which would otherwise
  // end the string at once.
  const std::string stmo = KrmdfChunk("STMO", Be16(257) + std::string("\x00\x28", 2) + std::string(12, 'z'));
  // Two length-prefixed blocks and a closing number. The second block starts at 20 + 4 + 2 + 4 =
  // 30, and the position after the closing number is 30 + 3 + 4 = 37, the end of the chunk.
  const std::string elyr = KrmdfChunk("ELYR", Be32(2) + "ab" + Be32(3) + "cde" + Be32(99));
  const std::string bytes = stsa + stmo + elyr;
  KrmdfChunkRecord record;
  ASSERT_EQ(KrmdfReadChunk(Data(bytes), Size(bytes), 0, &record), KRMDF_OK);
  EXPECT_EQ(record.payload.stsa.headerValue, 77u);
  EXPECT_EQ(record.payload.stsa.count, 2u);
  EXPECT_EQ(record.payload.stsa.values[1], 2u);
  EXPECT_EQ(record.totalSize, 32u);
  ASSERT_EQ(KrmdfReadChunk(Data(bytes), Size(bytes), 1, &record), KRMDF_OK);
  EXPECT_EQ(record.payload.stmo.count, 4u);
  EXPECT_EQ(record.payload.stmo.entries[0].id, 257);
  EXPECT_EQ(record.payload.stmo.entries[0].value, 0x28);
  ASSERT_EQ(KrmdfReadChunk(Data(bytes), Size(bytes), 2, &record), KRMDF_OK);
  EXPECT_EQ(record.payload.elyr.firstLength, 2u);
  EXPECT_EQ(record.payload.elyr.secondLength, 3u);
  EXPECT_EQ(record.payload.elyr.secondBlockPosition, 30u);
  EXPECT_EQ(record.payload.elyr.further, 99u);
  EXPECT_EQ(record.payload.elyr.afterPosition, 37u);
}

TEST(KrmdfTest, ValidatorReportsHardAndSoftProblems) {
  // Eight body bytes where a tempo takes four. The problem points at the size field, offset 16,
  // and carries the size found.
  const std::string gbpm8 = KrmdfChunk("GBPM", Be32(0) + Be32(0));
  KrmdfChunkRecord record{};
  // A marker value, to prove that a failed read leaves the caller's record alone.
  record.chunkOffset = 12345;
  EXPECT_EQ(KrmdfReadChunk(Data(gbpm8), Size(gbpm8), 0, &record), KRMDF_E_INVALID);
  EXPECT_EQ(record.chunkOffset, 12345u);  // untouched
  auto problems = Validate(gbpm8, KRMDF_MODE_FULL);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].code, -2001);
  EXPECT_EQ(problems[0].offset, 16u);
  EXPECT_EQ(problems[0].value, 8);

  // A negative tempo is a soft problem: the chunk still reads, full mode reports it and hard mode
  // does not. The reported value is cut toward zero, so -1.5 gives -1. The analysis functions are
  // stricter and refuse a negative tempo.
  const std::string negative = KrmdfChunk("GBPM", Single(-1.5f));
  EXPECT_EQ(KrmdfReadChunk(Data(negative), Size(negative), 0, &record), KRMDF_OK);
  problems = Validate(negative, KRMDF_MODE_FULL);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].code, -12001);
  EXPECT_EQ(problems[0].value, -1);
  EXPECT_TRUE(Validate(negative, KRMDF_MODE_HARD).empty());

  const std::string sthf =
      "XX" + KrmdfChunk("STHF", Be16(0x0800) + std::string("\x05\x00", 2) + Be16(0x0800) + std::string("\x06\x01", 2));
  problems = Validate(sthf, KRMDF_MODE_FULL);
  ASSERT_GE(problems.size(), 1u);
  // "XX" makes the walk see no chunk at all.
  EXPECT_EQ(problems[0].code, -2);
  // Without the two leading bytes the fields line up again. Offset 20 is the id of the first entry
  // and 27 the last byte of the second, 20 + 4 + 3.
  problems = Validate(sthf.substr(2), KRMDF_MODE_FULL);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].code, -12601);
  EXPECT_EQ(problems[0].offset, 20u);
  EXPECT_EQ(problems[0].value, 0x0800);
  EXPECT_EQ(problems[1].code, -12603);
  EXPECT_EQ(problems[1].offset, 27u);

  // The third argument replaces the tag at offset 4, which is where the problem points. The body
  // is a well-formed 36 bytes, so hard mode has nothing to report.
  const std::string stbf = KrmdfChunk("STBF", std::string(36, '\x01'), "ABCD");
  problems = Validate(stbf, KRMDF_MODE_FULL);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].code, -11004);
  EXPECT_EQ(problems[0].offset, 4u);
  EXPECT_TRUE(Validate(stbf, KRMDF_MODE_HARD).empty());

  // Zero bytes after the last chunk are accepted as padding. One nonzero byte among them, here at
  // 54, is reported at the start of the padding, 45, not at its own position.
  const std::string two = KrmdfChunk("GBPM", Single(1)) + KrmdfChunk("VNDM", "v");
  EXPECT_TRUE(Validate(two + std::string(12, '\0'), KRMDF_MODE_FULL).empty());
  std::string dirty = two + std::string(12, '\0');
  dirty[dirty.size() - 3] = 1;
  problems = Validate(dirty, KRMDF_MODE_FULL);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].code, -10001);
  EXPECT_EQ(problems[0].offset, Size(two));

  problems = Validate(std::string(19, 'x'), KRMDF_MODE_FULL);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].code, -2);
  EXPECT_EQ(problems[0].offset, 0u);

  // Three problems (zero third tag, zero numbers) and room for one.
  const std::string bare = "STMM" + std::string("STAE") + std::string(8, '\0') + Be32(1) + "m";
  KrmdfProblem one[1];
  uint32_t count = 0;
  // The count covers the problems that did not fit, so a caller can tell that its array was too
  // small. Only the first one is stored.
  ASSERT_EQ(KrmdfValidate(Data(bare), Size(bare), one, 1, &count, KRMDF_MODE_FULL), KRMDF_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(one[0].code, -11005);
  // A null array is accepted with capacity 0. Mode 7 yields no problems for bytes that give three
  // in full mode, and the old count of 3 is overwritten.
  ASSERT_EQ(KrmdfValidate(Data(bare), Size(bare), nullptr, 0, &count, 7), KRMDF_OK);
  EXPECT_EQ(count, 0u);
}

TEST(KrmdfTest, LyricLengthsAreCheckedWithoutWrapAround) {
  // L1 + 12 wraps to 4 in 32 bits: the chunk is invalid, and nothing past the body is read.
  const struct {
    // offset is where the blamed field starts: 20 for the first length, 24 for the second after an
    // empty block, 28 after a 4-byte block. "short" has 5 bytes, fewer than the three numbers
    // need, so there the size field at 16 is blamed.
    std::string body;
    int32_t code;
    uint32_t offset;
  } cases[] = {
      {Be32(0xFFFFFFF8) + Be32(0) + Be32(0), -2802, 20},
      {Be32(0) + Be32(0xFFFFFFF8) + Be32(0), -2803, 24},
      {Be32(4) + "abcd" + Be32(0xFFFFFFFC) + Be32(0), -2803, 28},
      {"short", -2801, 16},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string bytes = KrmdfChunk("ELYR", cases[i].body);
    KrmdfChunkRecord record;
    // The reader and the validator must agree: whatever hard mode reports here, the reader has to
    // refuse.
    EXPECT_EQ(KrmdfReadChunk(Data(bytes), Size(bytes), 0, &record), KRMDF_E_INVALID) << "case " << i;
    auto problems = Validate(bytes, KRMDF_MODE_HARD);
    ASSERT_EQ(problems.size(), 1u) << "case " << i;
    EXPECT_EQ(problems[0].code, cases[i].code) << "case " << i;
    EXPECT_EQ(problems[0].offset, cases[i].offset) << "case " << i;
  }
}

TEST(KrmdfTest, TempoAndHeaderValue) {
  const std::string tempo = KrmdfChunk("GBPM", Single(128.7f));
  // The tempo is truncated, not rounded: 128.7 gives 128. A file without the chunk for the other
  // queries is no failure; they return 0.
  EXPECT_EQ(KrmdfGetTempo(Data(tempo), Size(tempo)), 128);
  EXPECT_EQ(KrmdfGetHeaderValue(Data(tempo), Size(tempo)), 0);
  int32_t classes[13];
  int32_t type = -1;
  EXPECT_EQ(KrmdfGetClassList(Data(tempo), Size(tempo), nullptr, classes, 13, &type), 0);
  EXPECT_EQ(type, 0);
  double values[8];
  std::fill(std::begin(values), std::end(values), 42.0);
  // There are five features. Those without data are set to -1, and the places beyond them keep
  // their 42.
  ASSERT_EQ(KrmdfGetFeatureValues(Data(tempo), Size(tempo), values, 8), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(values[i], -1) << i;
  for (int i = 5; i < 8; ++i) EXPECT_EQ(values[i], 42.0) << i;

  // When the chunk occurs twice, the later value wins, here 9.
  const std::string header = KrmdfChunk("STSA", Be32(0x80000001) + Be32(0)) + KrmdfChunk("STSA", Be32(9) + Be32(0));
  EXPECT_EQ(KrmdfGetHeaderValue(Data(header), Size(header)), 9);
  // Each chunk has 28 bytes, so 32 bytes hold the first and a piece of the next header. The value
  // left is 0x80000001, which does not fit a positive int32_t, and the result is 0.
  EXPECT_EQ(KrmdfGetHeaderValue(Data(header), 32), 0);  // only the first chunk
  uint32_t value = 5;
  EXPECT_EQ(KrmdfReadHeaderValue(Data(header), Size(header), &value), 0);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(KrmdfReadHeaderValue(nullptr, 4, &value), 3);
}

TEST(KrmdfTest, MalformedChunksFailEveryOperation) {
  // short-gbpm: a tempo chunk with a 2-byte body is malformed, not read past its end.
  const std::string cases[] = {
      KrmdfChunk("GBPM", Single(-1.0f)),
      KrmdfChunk("GBPM", "\x43\x00"),
      KrmdfChunk("GBPM", ""),
      KrmdfChunk("GBPM", Single(std::nanf(""))),
      KrmdfChunk("STBF", std::string(35, 'b')),
      KrmdfChunk("STMO", Be16(256) + std::string("\x01\x05", 2) + std::string(12, '\0')),
      KrmdfChunk("STHF", "abc"),
      std::string(30, 'x'),
  };
  // One bad chunk fails the queries that do not use it as well: an STBF body of 35 bytes also
  // makes the tempo -1. Functions returning a value or a count signal this with -1, those
  // returning a status with 1.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& bytes = cases[i];
    int32_t classes[13];
    int32_t type = 0;
    double values[5];
    uint32_t value = 0;
    EXPECT_EQ(KrmdfGetTempo(Data(bytes), Size(bytes)), -1) << "case " << i;
    EXPECT_EQ(KrmdfGetHeaderValue(Data(bytes), Size(bytes)), -1) << "case " << i;
    EXPECT_EQ(KrmdfReadHeaderValue(Data(bytes), Size(bytes), &value), 1) << "case " << i;
    EXPECT_EQ(KrmdfGetFeatureValues(Data(bytes), Size(bytes), values, 5), 1) << "case " << i;
    EXPECT_EQ(KrmdfGetClassList(Data(bytes), Size(bytes), nullptr, classes, 13, &type), -1) << "case " << i;
  }
  EXPECT_EQ(KrmdfGetTempo(nullptr, 10), -1);
  EXPECT_EQ(KrmdfMapParseError(7), 5);
}

TEST(KrmdfTest, StmoEntriesResetTheirSlotFirst) {
  // Entries at body offsets 0 and 16: the first places slot 1, the second resets slot 1 and
  // places slot 0.
  const std::string bytes = KrmdfChunk("STMO", Be16(257) + std::string("\x00\x28", 2) + std::string(12, 'z') +
                                                   Be16(256) + std::string("\x00\x1e", 2) + std::string(12, 'z'));
  KrmdfAnalysisRecord record;
  // The ids 257 and 256 stand for slots 1 and 0. The 0x28 stored by the first entry is lost to the
  // second entry's reset, and 0x1e arrives as 30.
  ASSERT_EQ(KrmdfDecodeAnalysis(Data(bytes), Size(bytes), &record), 0);
  EXPECT_EQ(record.slots[0], 30u);
  EXPECT_EQ(record.slots[1], kKrmdfAbsent);
  const std::string sthf =
      KrmdfChunk("STHF", Be16(2051) + std::string("\x2a\x00", 2) + Be16(2100) + std::string("\x01\x00", 2));
  ASSERT_EQ(KrmdfDecodeAnalysis(Data(sthf), Size(sthf), &record), 0);
  EXPECT_EQ(record.slots[11], 42u);
  // Null input or a null record gives 3, distinct from the 1 for malformed bytes.
  EXPECT_EQ(KrmdfDecodeAnalysis(nullptr, 3, &record), 3);
  EXPECT_EQ(KrmdfDecodeAnalysis(Data(sthf), Size(sthf), nullptr), 3);
}

TEST(KrmdfTest, NearestReferenceTypeChoosesClassesAndTheVeto) {
  const std::string near1 = KrmdfChunk("STBF", StbfNear(kRow1));
  int32_t classes[13];
  int32_t type = 0;
  // Type 1: category 1, no rule decides, so the type's fallback rule 6 gives class 11.
  ASSERT_EQ(KrmdfGetClassList(Data(near1), Size(near1), nullptr, classes, 13, &type), 2);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(classes[0], 1);
  EXPECT_EQ(classes[1], 11);
  EXPECT_EQ(classes[2], -1);
  // Type 48 is vetoed: no class at all.
  const std::string near48 = KrmdfChunk("STBF", StbfNear(kRow48));
  // A veto empties the class list but the nearest type is still reported.
  ASSERT_EQ(KrmdfGetClassList(Data(near48), Size(near48), nullptr, classes, 13, &type), 0);
  EXPECT_EQ(type, 48);
  // s74 = 0 vetoes whatever else the slots say.
  std::string vetoed = StbfNear(kRow1);
  // Byte 24 is slot 74. The rest of the body still matches type 1, so only the veto can explain
  // the empty list.
  vetoed[74 - 50] = 0;
  const std::string veto = KrmdfChunk("STBF", vetoed);
  ASSERT_EQ(KrmdfGetClassList(Data(veto), Size(veto), nullptr, classes, 1, &type), 0);
  KrmdfAnalysisRecord record;
  ASSERT_EQ(KrmdfDecodeAnalysis(Data(veto), Size(veto), &record), 0);
  EXPECT_EQ(KrmdfEvaluateRule(9, record), 1);
  EXPECT_EQ(KrmdfEvaluateRule(2, record), 0);
  // A capacity smaller than the list still counts every class.
  ASSERT_EQ(KrmdfGetClassList(Data(near1), Size(near1), nullptr, classes, 1, &type), 2);
  EXPECT_EQ(classes[0], 1);
  // A null list is refused when the capacity claims that there is room in it.
  EXPECT_EQ(KrmdfGetClassList(Data(near1), Size(near1), nullptr, nullptr, 1, &type), -1);
  int32_t group = 0;
  int32_t index = 0;
  // The two mappings must be inverses, checked on class 11.
  ASSERT_TRUE(KrmdfClassToRule(11, &group, &index));
  EXPECT_EQ(KrmdfRuleToClass(group, index), 11);
}

TEST(KrmdfTest, FeatureValuesAndTheNormalDistribution) {
  EXPECT_DOUBLE_EQ(KrmdfNormalCdf(0), 0.5);
  EXPECT_NEAR(KrmdfNormalCdf(1), 0.8413447, 5e-8);
  // The upper tail at 10 is about 7.6e-24, far below the precision of a double near 1. The exact 0
  // at -10 is a cut-off, since a number that small could be represented.
  EXPECT_EQ(KrmdfNormalCdf(10), 1.0);
  EXPECT_EQ(KrmdfNormalCdf(-10), 0.0);
  // A zero deviation gives 0 instead of a division by zero. The arguments are mean, deviation and
  // value: (66.6 - 50) / 16.6 = 1.
  EXPECT_EQ(KrmdfZScore(50, 0, 70), 0.0);
  EXPECT_DOUBLE_EQ(KrmdfZScore(50, 16.6, 66.6), 1.0);

  KrmdfAnalysisRecord record;
  KrmdfResetAnalysisRecord(&record);
  record.slots[51] = 200;
  EXPECT_EQ(KrmdfComputeFeature(0, record), 180);
  record.slots[51] = 40;
  EXPECT_EQ(KrmdfComputeFeature(0, record), 60);
  // Equal s5 and s2: half of 100; a zero slot counts as 20.
  record.slots[5] = 0;
  record.slots[2] = 20;
  EXPECT_DOUBLE_EQ(KrmdfComputeFeature(1, record), 50.0);
  // Slots 79 and 23 are still absent after the reset, and a feature without its slots is -1.
  EXPECT_EQ(KrmdfComputeFeature(3, record), -1);
  record.slots[79] = 50;
  record.slots[23] = 50;
  EXPECT_DOUBLE_EQ(KrmdfComputeFeature(3, record), 50.0);
}
