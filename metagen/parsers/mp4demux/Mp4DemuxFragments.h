/*
 * Declares the records that fragment lookup keeps between calls, at two levels.
 * Mp4DemuxFragmentState carries two moof slots with their per-track traf records, while
 * Mp4DemuxFragmentSubState adds a random-access table, a linked list of runs, a window of bytes
 * and a cursor. The window and the cursor refer to runs by pointer, so neither may be used once
 * the run it names has been freed. The parsing calls take a context and a file, whereas the state
 * and lookup calls work from the movie alone.
 */
#pragma once

// Movie fragments: mvex defaults, the mfra random-access tables, two parsed moof
// slots and the search for the fragment sample that covers a decode time.

#include <cstdint>

#include "Mp4DemuxRecords.h"

struct Mp4DemuxTrafRecord {
  uint32_t present;
  uint32_t anchored;  // start time known
  uint64_t trafOffset;
  uint64_t payloadOffset;
  uint64_t payloadSize;
  uint32_t index;
  uint32_t tfhdFlags;
  uint32_t trackId;
  uint32_t trackNumber;
  uint64_t baseDataOffset;
  uint32_t descriptionIndex;
  uint32_t defaultDuration;
  uint32_t defaultSize;
  uint32_t defaultFlags;
  uint64_t startTime;
  uint64_t endTime;
  uint64_t dataEnd;
};

struct Mp4DemuxMoofSlot {
  uint64_t moofOffset;  // 0 = empty
  uint64_t moofEnd;
  // Because track numbers start at 1, the array needs one element more than there are tracks: 3
  // tracks use indexes 1 to 3, so 4 elements.
  Mp4DemuxTrafRecord* trafs;  // indexed by track number, 1..tracks
};

struct Mp4DemuxFragmentState {
  uint32_t randomAccessPercent;
  uint64_t firstMoof;
  uint64_t fileSize;
  uint32_t trackCount;
  // Indexes slots, so it must stay 0 or 1; the other slot is 1 - newer.
  uint32_t newer;  // index of the slot holding the later moof
  Mp4DemuxMoofSlot slots[2];
};

struct Mp4DemuxTrunRecord {
  uint64_t recordsOffset;
  uint32_t index;
  uint32_t flags;
  uint32_t version;
  uint32_t sampleCount;
  uint32_t firstSampleFlags;
  uint32_t recordSize;
  uint64_t dataOffset;
  uint64_t startTime;
  uint64_t endTime;
  uint64_t dataEnd;
  Mp4DemuxTrunRecord* next;
};

struct Mp4DemuxRandomAccessEntry {
  uint64_t time;
  uint64_t moofOffset;
  uint32_t runNumber;
  uint32_t sampleNumber;
};

struct Mp4DemuxFragmentSubState {
  uint64_t randomAccessShare;
  uint64_t runBudget;
  uint64_t runBytes;
  uint32_t tableBuilt;
  uint32_t tableCount;
  Mp4DemuxRandomAccessEntry* table;

  uint32_t hasCurrent;
  // Held by value and not as a pointer into a slot, so refilling a moof slot leaves this copy
  // unchanged. A plain record has no null state, hence the separate flag before it.
  Mp4DemuxTrafRecord current;
  uint32_t runsComplete;  // the list starts at the traf's first run
  Mp4DemuxTrunRecord* runs;

  Mp4DemuxTrunRecord* windowRun;
  uint32_t windowCapacity;
  uint32_t windowFirst;  // 1-based sample of the run, 0 = nothing held
  uint32_t windowEnd;
  uint8_t* window;

  uint32_t cursorValid;
  Mp4DemuxTrunRecord* cursorRun;
  uint32_t cursorSample;
  uint64_t cursorOffset;
  uint64_t cursorTime;
};

struct Mp4DemuxFragmentSample {
  uint32_t size;
  uint64_t offset;
  uint32_t duration;
  uint32_t sync;
  // Unsigned storage for a value that version 1 trun boxes may make negative: -2 is held as
  // 0xFFFFFFFE, so it has to be read together with the signed indicator that follows.
  uint32_t compositionOffset;
  uint32_t compositionOffsetSigned;
  uint32_t descriptionIndex;
};

uint32_t Mp4DemuxWalkMvex(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation mvexPayload, Mp4DemuxMovie* movie);
uint32_t Mp4DemuxWalkMfra(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation mfraPayload, Mp4DemuxMovie* movie);
uint32_t Mp4DemuxFindMfra(Mp4DemuxContext* context, void* file, uint64_t fileSize, Mp4DemuxMovie* movie);
void Mp4DemuxFreeFragmentLists(Mp4DemuxMovie* movie);

uint32_t Mp4DemuxCreateFragmentState(Mp4DemuxMovie* movie);
void Mp4DemuxFreeFragmentState(Mp4DemuxMovie* movie);
void Mp4DemuxClearFragmentSlots(Mp4DemuxMovie* movie);
uint32_t Mp4DemuxFragmentPercent(const Mp4DemuxMovie* movie);
uint32_t Mp4DemuxSetRandomAccessPercent(Mp4DemuxMovie* movie, uint32_t percent);

Mp4DemuxFragmentSubState* Mp4DemuxCreateFragmentSubState(Mp4DemuxMovie* movie);
void Mp4DemuxFreeFragmentSubState(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub);
void Mp4DemuxDropFragmentRuns(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub);
void Mp4DemuxSizeFragmentSubState(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub, uint64_t share,
                                  uint64_t runBudget);

uint32_t Mp4DemuxFindFragmentSample(Mp4DemuxMovie* movie, uint32_t trackNumber, uint64_t time, uint64_t* sampleStart,
                                    Mp4DemuxFragmentSample* sample);
uint32_t Mp4DemuxFragmentDuration(Mp4DemuxMovie* movie, uint32_t trackNumber, uint64_t* duration);
