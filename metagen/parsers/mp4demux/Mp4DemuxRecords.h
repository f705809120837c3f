/*
 * Describes one movie as plain linked structs, with Mp4DemuxMovie as the root from which the lists
 * hang. Most fields are places in the file and not data: a parser notes where a box or table lies,
 * and lookups read the bytes later. Track records hold what the headers say, while table objects
 * and lookup states sit in lists of their own and are matched by track number. Zero-filled records
 * count as empty, so a field left alone reads as absent.
 */
#pragma once

// The records that the demuxer's families share: box locations, the movie's box
// table, track records and the per-track table object. All live in pool 1.

#include <cstdint>

#include "Mp4DemuxPool.h"

// An offset from the start of the file and a length in bytes.
struct Mp4DemuxBoxLocation {
  uint64_t offset;
  uint64_t size;
};

// Offset 0 can stand for absent because a payload follows its box header and so cannot start at 0.
inline bool Mp4DemuxPresent(const Mp4DemuxBoxLocation& location) { return location.offset != 0; }

// The box range includes the header and the payload range leaves it out, so payloadOffset minus
// boxOffset is the header's length.
struct Mp4DemuxBox {
  uint32_t type;
  uint64_t boxOffset;
  uint64_t boxSize;
  uint64_t payloadOffset;
  uint64_t payloadSize;

  Mp4DemuxBoxLocation BoxLocation() const { return {boxOffset, boxSize}; }
  Mp4DemuxBoxLocation Payload() const { return {payloadOffset, payloadSize}; }
};

struct Mp4DemuxUuid {
  uint32_t words[4];
  uint32_t makerForm;
  Mp4DemuxBoxLocation content;
};

// One child of a maker 'PROF', 'LICI' or 'USMT' box.
struct Mp4DemuxMakerChild {
  uint32_t type;
  uint32_t leading;
  Mp4DemuxBoxLocation box;
  Mp4DemuxBoxLocation payload;
  Mp4DemuxBoxLocation content;
  Mp4DemuxMakerChild* next;
};

struct Mp4DemuxTrexRecord {
  Mp4DemuxBoxLocation box;
  uint32_t trackId;
  uint32_t descriptionIndex;
  uint32_t duration;
  uint32_t size;
  uint32_t flags;
  Mp4DemuxTrexRecord* next;
};

struct Mp4DemuxTfraRecord {
  Mp4DemuxBoxLocation box;
  uint32_t versionFlags;
  uint32_t trackId;
  uint32_t lengthSizes;
  uint32_t count;
  uint32_t entrySize;
  Mp4DemuxBoxLocation entries;
  Mp4DemuxTfraRecord* next;
};

struct Mp4DemuxTrackRecord {
  Mp4DemuxBoxLocation trakBox;
  Mp4DemuxBoxLocation trakPayload;
  Mp4DemuxBoxLocation tkhd;
  // Not the number that lookups take: a track number is the record's 1-based position in the list.
  uint32_t trackId;
  Mp4DemuxBoxLocation mdhd;
  uint32_t mediaTimescale;
  // Becomes the lookup state's totalDuration, from which stts times are counted down when a window
  // loads from the table's end.
  uint64_t mediaDuration;
  Mp4DemuxBoxLocation hdlr;
  uint32_t handlerType;
  Mp4DemuxBoxLocation handlerName;
  Mp4DemuxMakerChild* usmt;
  Mp4DemuxBoxLocation usmtPayload;
  Mp4DemuxTrackRecord* next;
};

// One loaded track: where its tables lie and how many entries each holds.
struct Mp4DemuxTrackTables {
  uint32_t trackNumber;
  uint32_t mediaHeaderType;
  Mp4DemuxBoxLocation mediaHeader;
  uint32_t drefCount;
  Mp4DemuxBoxLocation drefEntries;
  uint32_t elstVersionFlags;
  uint32_t elstCount;
  Mp4DemuxBoxLocation elstEntries;
  Mp4DemuxBoxLocation tref;

  Mp4DemuxBoxLocation stsd;
  // Kept as declared, unlike the stts, ctts, stsc, chunk and stss counts, which are cut to what
  // their box can hold; stsd entries differ in size.
  uint32_t stsdCount;
  Mp4DemuxBoxLocation stsdEntries;

  Mp4DemuxBoxLocation stts;
  uint32_t sttsCount;
  Mp4DemuxBoxLocation sttsEntries;

  Mp4DemuxBoxLocation ctts;
  // Version 1 marks the offsets as signed; the entries themselves are stored the same way.
  uint32_t cttsVersion;
  uint32_t cttsCount;
  Mp4DemuxBoxLocation cttsEntries;

  Mp4DemuxBoxLocation stsc;
  uint32_t stscCount;
  Mp4DemuxBoxLocation stscEntries;

  // 'stsz' or 'stz2'. fieldSize is set for 'stz2' and 0 for 'stsz'; constantSize is 0 for 'stz2'.
  uint32_t sizesType;
  Mp4DemuxBoxLocation sizes;
  // When not 0, this is the size of every sample, and sizesEntries is not read.
  uint32_t constantSize;
  uint32_t fieldSize;
  uint32_t sampleCount;
  Mp4DemuxBoxLocation sizesEntries;

  uint32_t offsetsType;
  Mp4DemuxBoxLocation offsets;
  uint32_t chunkCount;
  Mp4DemuxBoxLocation offsetsEntries;

  // An absent stss makes every sample a sync sample, while a present one with stssCount 0 makes
  // none.
  Mp4DemuxBoxLocation stss;
  uint32_t stssCount;
  Mp4DemuxBoxLocation stssEntries;

  Mp4DemuxTrackTables* next;
};

struct Mp4DemuxLookupState;
struct Mp4DemuxFragmentState;

struct Mp4DemuxDurationNode {
  uint32_t trackNumber;
  uint64_t tableDuration;
  uint64_t fragmentDuration;
  Mp4DemuxDurationNode* next;
};

struct Mp4DemuxMovie {
  Mp4DemuxContext* context;
  void* file;
  uint32_t walkOption;
  uint64_t fileSize;

  // Box table of the file-level walk.
  Mp4DemuxBoxLocation ftyp;
  Mp4DemuxBoxLocation profBox;
  Mp4DemuxBoxLocation profContent;
  Mp4DemuxMakerChild* profList;
  Mp4DemuxBoxLocation moovBox;
  Mp4DemuxBoxLocation moovPayload;
  Mp4DemuxBoxLocation mfraBox;
  Mp4DemuxBoxLocation mfraPayload;
  Mp4DemuxTfraRecord* tfraList;
  Mp4DemuxBoxLocation firstMoof;
  Mp4DemuxBoxLocation mtsdBox;
  Mp4DemuxBoxLocation mtsdContent;
  Mp4DemuxBoxLocation liciBox;
  Mp4DemuxBoxLocation liciContent;
  Mp4DemuxMakerChild* liciList;
  Mp4DemuxBoxLocation otherUuidBox;
  Mp4DemuxBoxLocation otherUuidContent;
  Mp4DemuxBoxLocation mdriBox;
  Mp4DemuxBoxLocation mdriPayload;

  // The moov part.
  Mp4DemuxBoxLocation mvhd;
  uint32_t movieTimescale;
  Mp4DemuxBoxLocation iods;
  Mp4DemuxBoxLocation iodsDescriptor;
  Mp4DemuxTrackRecord* tracks;
  uint32_t trackCount;
  Mp4DemuxMakerChild* usmt;
  Mp4DemuxBoxLocation usmtBox;
  Mp4DemuxBoxLocation usmtPayload;
  Mp4DemuxBoxLocation mvex;
  Mp4DemuxBoxLocation mehd;
  uint64_t fragmentDuration;
  Mp4DemuxTrexRecord* trexList;

  // The length of this list sets how many shares the pool-2 budget is cut into.
  Mp4DemuxTrackTables* loadedTracks;
  Mp4DemuxDurationNode* durations;
  // One state per prepared track, allocated from pool 2 and found by track number.
  Mp4DemuxLookupState* lookupStates;
  Mp4DemuxFragmentState* fragmentState;
};

// The n-th track record (1-based), or null.
Mp4DemuxTrackRecord* Mp4DemuxFindTrack(Mp4DemuxMovie* movie, uint32_t trackNumber);
// The table object of a loaded track, or null.
Mp4DemuxTrackTables* Mp4DemuxFindTables(Mp4DemuxMovie* movie, uint32_t trackNumber);
inline bool Mp4DemuxIsFragmented(const Mp4DemuxMovie* movie) { return movie->trexList != nullptr; }
