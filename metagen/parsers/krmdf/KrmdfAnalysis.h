#pragma once

// Analysis values of a KRMDF object: the header value, the tempo, the mood classes (nearest
// reference type, veto, eight mood rules) and five feature values. Every public operation
// decodes the object afresh; no state survives a call.

#include <cstdint>
#include <vector>

inline constexpr uint32_t kKrmdfSlotCount = 86;
inline constexpr uint32_t kKrmdfAbsent = 255;
inline constexpr int32_t kKrmdfClassCount = 13;
inline constexpr int32_t kKrmdfFeatureCount = 5;

struct KrmdfAnalysisRecord {
  uint32_t headerValue;
  int32_t tempo;
  uint32_t slots[kKrmdfSlotCount];  // 0-9 STMO, 10-49 STHF, 50-85 STBF; 255 absent
};

struct KrmdfChunkEntry {
  char kind[5];
  char group[5];
  char third[5];
  uint8_t byte12;
  uint8_t byte13;
  uint16_t number;
  uint32_t bodyLength;
  const uint8_t* body;  // null for an empty body
};

// Public operations (a null pointer or a zero size is a bad argument).
int32_t KrmdfGetHeaderValue(const uint8_t* data, uint32_t size);
int32_t KrmdfGetTempo(const uint8_t* data, uint32_t size);
int32_t KrmdfReadHeaderValue(const uint8_t* data, uint32_t size, uint32_t* value);
int32_t KrmdfGetFeatureValues(const uint8_t* data, uint32_t size, double* values, uint32_t count);
int32_t KrmdfGetClassList(const uint8_t* data, uint32_t size, void* reserved, int32_t* classes, int32_t capacity,
                          int32_t* type);

// Internal steps.
void KrmdfResetAnalysisRecord(KrmdfAnalysisRecord* record);
uint32_t KrmdfListChunks(const uint8_t* data, uint32_t size, std::vector<KrmdfChunkEntry>* entries);
// 0 ok, 1 no chunk or a malformed chunk, 2 out of memory, 3 bad argument.
int32_t KrmdfDecodeAnalysis(const uint8_t* data, uint32_t size, KrmdfAnalysisRecord* record);
int32_t KrmdfMapParseError(int32_t result);
// 0 with the type (1-48), -1 when one of the 16 slots is absent.
int32_t KrmdfNearestType(const KrmdfAnalysisRecord& record, int32_t* type);
// Rules 0-7 and 9 (the veto): 1 yes, 0 no, -1 undecided or no nearest type.
int32_t KrmdfEvaluateRule(int32_t rule, const KrmdfAnalysisRecord& record);
int32_t KrmdfBuildClassList(const KrmdfAnalysisRecord& record, int32_t* classes, int32_t capacity, int32_t* type);
double KrmdfComputeFeature(int32_t index, const KrmdfAnalysisRecord& record);
double KrmdfZScore(double mean, double deviation, double x);
double KrmdfNormalCdf(double x);
int32_t KrmdfTypeCategory(int32_t type);
int32_t KrmdfFallbackRule(int32_t type);
// Class 0-4 -> {group 1, category}; 5-12 -> {group 4, rule}; false otherwise.
bool KrmdfClassToRule(int32_t cls, int32_t* group, int32_t* index);
int32_t KrmdfRuleToClass(int32_t group, int32_t index);
