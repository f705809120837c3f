#pragma once

// KRMDF music-analysis objects: a plain sequence of chunks, each a 20-byte big-endian header
// (kind, group tag, third tag, two 16-bit numbers, body length) and its body. Plain functions
// over (data, size); nothing is read outside the object and nothing is allocated.

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kKrmdfChunkHeaderSize = 20;

// Results of the chunk operations.
inline constexpr int32_t KRMDF_OK = 0;
inline constexpr int32_t KRMDF_E_ARGUMENT = 2;  // bad argument or chunk not found
inline constexpr int32_t KRMDF_E_INVALID = 3;   // chunk found but invalid

enum KrmdfChunkKind : int32_t {
  KRMDF_KIND_OTHER = -1,
  KRMDF_KIND_GBPM = 0,
  KRMDF_KIND_GVNM = 1,
  KRMDF_KIND_STBF = 2,
  KRMDF_KIND_STMM = 3,
  KRMDF_KIND_STSA = 4,
  KRMDF_KIND_STMO = 5,
  KRMDF_KIND_STHF = 6,
  KRMDF_KIND_STNM = 7,
  KRMDF_KIND_ELYR = 8,
  KRMDF_KIND_VNDM = 9,
};

struct KrmdfChunkHeader {
  uint8_t kind[4];
  uint8_t group[4];
  uint8_t third[4];
  uint16_t first;
  uint16_t second;
  uint32_t bodyLength;
};

inline constexpr uint32_t kKrmdfMaxStsaValues = 58;
inline constexpr uint32_t kKrmdfMaxStmoEntries = 256;
inline constexpr uint32_t kKrmdfMaxSthfEntries = 251;

struct KrmdfStmoEntry {
  uint16_t id;
  uint8_t flag;
  uint8_t value;
};

struct KrmdfSthfEntry {
  uint16_t id;
  uint8_t value;
  uint8_t zero;
};

// A decoded chunk. The payload part that fits the kind is filled when the body meets the kind's
// condition; everything else stays zero.
struct KrmdfChunkRecord {
  uint32_t chunkOffset;
  uint32_t totalSize;
  uint8_t kind[4];
  uint8_t group[4];
  uint8_t third[4];
  uint16_t first;
  uint16_t second;
  uint32_t bodyLength;
  union {
    uint32_t gbpmTempoBits;
    struct {
      uint32_t firstBits;
      uint32_t secondBits;
    } gvnm;
    uint8_t stbf[36];
    uint32_t bodyPosition;  // STMM, VNDM: 20
    struct {
      uint32_t headerValue;
      uint32_t values[kKrmdfMaxStsaValues];
      uint32_t count;
    } stsa;
    struct {
      KrmdfStmoEntry entries[kKrmdfMaxStmoEntries];
      uint32_t count;
    } stmo;
    struct {
      KrmdfSthfEntry entries[kKrmdfMaxSthfEntries];
      uint32_t count;
    } sthf;
    struct {
      uint32_t valueBits;
      int16_t number;
    } stnm;
    struct {
      uint32_t firstLengthPosition;  // 20
      uint32_t firstLength;
      uint32_t firstBlockPosition;  // 24
      uint32_t secondLength;
      uint32_t secondBlockPosition;  // L1 + 28
      uint32_t further;
      uint32_t afterPosition;  // L1 + L2 + 32
    } elyr;
  } payload;
};

struct KrmdfProblem {
  int32_t code;
  uint32_t offset;
  int32_t value;
  uint32_t second;  // only -12501 uses it
};

// Validation modes.
inline constexpr int32_t KRMDF_MODE_HARD = 0;
inline constexpr int32_t KRMDF_MODE_FULL = 1;

int32_t KrmdfCountChunks(const uint8_t* data, uint32_t size, uint32_t* count);
int32_t KrmdfGetChunkKind(const uint8_t* data, uint32_t size, uint32_t index, int32_t* kind);
int32_t KrmdfReadChunk(const uint8_t* data, uint32_t size, uint32_t index, KrmdfChunkRecord* record);
int32_t KrmdfCountChunksOfKind(const uint8_t* data, uint32_t size, int32_t kind, uint32_t* count);
int32_t KrmdfReadChunkOfKind(const uint8_t* data, uint32_t size, int32_t kind, uint32_t index,
                             KrmdfChunkRecord* record);
int32_t KrmdfValidate(const uint8_t* data, uint32_t size, KrmdfProblem* problems, uint32_t capacity, uint32_t* count,
                      int32_t mode);

// Internal steps, exposed for the analysis values and for tests.
int32_t KrmdfKindIndex(const uint8_t kind[4]);
// The chunk at offset when the walk takes it (at least 20 bytes left, kind not all zero, body
// inside the object, total size positive as a signed 32-bit number).
bool KrmdfChunkAt(const uint8_t* data, uint32_t size, uint32_t offset, KrmdfChunkHeader* header);
void KrmdfDecodeChunk(const uint8_t* data, uint32_t offset, KrmdfChunkRecord* record);
// 0 valid (soft problems at most), 3 on the first hard problem.
int32_t KrmdfCheckChunk(const KrmdfChunkRecord& record, KrmdfProblem* problems, uint32_t capacity, uint32_t* counter,
                        int32_t mode);

// Big-endian single at p, and its value truncated toward zero into int32 range (NaN gives 0).
float KrmdfReadSingle(const uint8_t* p);
float KrmdfSingleOfBits(uint32_t bits);
int32_t KrmdfTruncate(double value);
