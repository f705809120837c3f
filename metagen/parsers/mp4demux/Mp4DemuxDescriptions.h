#pragma once

// Sample descriptions: the stsd entries of a track or of a maker picture table,
// with their esds and avcC decoder configurations.

#include <cstdint>

#include "Mp4DemuxRecords.h"

// Handler kind that takes each entry's kind from its own type (maker picture tables).
constexpr uint32_t kMp4DemuxKindFromEntryType = 0x7F6D7465;

struct Mp4DemuxParameterSet {
  uint8_t* data;
  uint64_t length;
};

struct Mp4DemuxProtection {
  uint8_t* data;
  uint64_t length;
  uint32_t format;
  uint32_t hasFormat;
  Mp4DemuxProtection* next;
};

struct Mp4DemuxDecoderConfigRecord {
  uint8_t objectType;
  uint8_t streamType;
  uint8_t upStream;
  uint32_t bufferSize;
  uint32_t maxBitrate;
  uint32_t avgBitrate;
};

struct Mp4DemuxSampleEntry {
  uint32_t kind;
  uint32_t entryType;
  uint32_t dataReferenceIndex;

  uint16_t width;
  uint16_t height;
  uint32_t horizontalResolution;
  uint32_t verticalResolution;
  uint16_t frameCount;
  uint8_t compressorName[32];
  uint16_t depth;
  uint32_t configType;

  uint16_t channelCount;
  uint16_t sampleSize;
  uint32_t sampleRate;

  uint32_t configSeen;
  uint32_t hasDecoderConfig;
  Mp4DemuxDecoderConfigRecord decoderConfig;
  uint8_t* specificInfo;
  uint64_t specificInfoLength;

  uint8_t avcVersion;
  uint8_t avcProfile;
  uint8_t avcCompatibility;
  uint8_t avcLevel;
  uint8_t avcLengthSizeMinusOne;
  uint32_t spsCount;
  uint32_t ppsCount;
  Mp4DemuxParameterSet* sps;
  Mp4DemuxParameterSet* pps;

  uint32_t hasExtra;
  uint8_t* extra;
  uint64_t extraLength;

  uint16_t grapValues16[5];
  uint32_t grapValues32[2];
  uint8_t grapValue8;
  uint8_t stpMode;
  uint8_t stpValue;
  uint16_t stpValues[3];

  Mp4DemuxProtection* protections;
  Mp4DemuxSampleEntry* next;
};

struct Mp4DemuxSampleDescriptions {
  uint32_t trackNumber;
  uint32_t handlerType;
  uint32_t count;
  Mp4DemuxSampleEntry* first;
};

// Parses count entries from buffer[0, size) into descriptions (appending).
uint32_t Mp4DemuxParseSampleEntries(Mp4DemuxContext* context, const uint8_t* buffer, uint64_t size, uint32_t count,
                                    uint32_t handlerKind, Mp4DemuxSampleDescriptions* descriptions);
// A loaded track's stsd, read whole and parsed.
uint32_t Mp4DemuxReadSampleDescriptions(Mp4DemuxMovie* movie, const Mp4DemuxTrackTables* tables, uint32_t handlerType,
                                        Mp4DemuxSampleDescriptions** descriptions);
void Mp4DemuxFreeSampleDescriptions(Mp4DemuxContext* context, Mp4DemuxSampleDescriptions* descriptions);
// The e-th entry (1-based): 1 for 0, 512 past the end.
uint32_t Mp4DemuxFindSampleEntry(const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                                 const Mp4DemuxSampleEntry** entry);
