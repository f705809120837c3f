/*
 * Declares lookups that turn a track and sample number into size, file offset, timing and sync
 * data while only parts of the MP4 sample tables sit in memory. Each track number gets a lookup
 * state, linked through next, with one window per table kind. The per-table functions take that
 * state beside the file and the track's table description and hand results out through pointers.
 * The state-management calls and Mp4DemuxComposeSampleInfo work from the movie and a track number
 * instead.
 */
#pragma once

// Sample tables: the stbl walk, per-track lookup states whose table windows slide
// through stts, ctts, stsc, stsz/stz2, stco/co64 and stss under the table budget,
// and the per-sample lookups built on them.

#include <cstdint>

#include "Mp4DemuxRecords.h"

struct Mp4DemuxFragmentSubState;

// These values index Mp4DemuxLookupState::windows, so they must stay consecutive from 0. A new
// kind goes before kMp4DemuxTableKinds, which must stay last because it is the array's length.
enum Mp4DemuxTableKind : uint32_t {
  kMp4DemuxTableStts = 0,
  kMp4DemuxTableCtts = 1,
  kMp4DemuxTableStsc = 2,
  kMp4DemuxTableSizes = 3,
  kMp4DemuxTableOffsets = 4,
  kMp4DemuxTableStss = 5,
  kMp4DemuxTableKinds = 6,
};

struct Mp4DemuxTableWindow {
  uint32_t kind;
  // At 4 bits two sizes share one byte, so an entry's position cannot be found by multiplying its
  // number by a whole byte count.
  uint32_t fieldBits;  // sizes: 32, 16, 8 or 4; offsets: 32 or 64
  uint64_t entriesOffset;
  uint32_t diskSize;
  uint32_t memorySize;
  uint32_t count;
  uint32_t capacity;
  uint8_t* buffer;
  uint32_t firstHeld;  // 0 = empty
  uint32_t endHeld;
  uint32_t firstSlot;
  uint32_t endSlot;
  uint32_t cursor;  // entry number
  uint64_t firstCovered;
  uint64_t endCovered;
  uint32_t sampleCount;
  uint32_t chunkCount;
};

struct Mp4DemuxLookupState {
  uint32_t trackNumber;
  uint32_t allocated;
  Mp4DemuxTableWindow windows[kMp4DemuxTableKinds];
  // stts stores only sample counts and deltas, so a start time near the end needs either a sum
  // from the front or a known total. With a total of 1000 and a last entry of 10 samples lasting
  // 20 each, that entry starts at 800.
  uint64_t totalDuration;  // what backward stts loads count down from
  Mp4DemuxFragmentSubState* fragment;
  Mp4DemuxLookupState* next;
};

// On disk an stsc entry has just the first three values; where its samples start depends on the
// entries before it. If entries begin at chunks 1 and 5 and the first has 3 samples per chunk, it
// covers 4 chunks and 12 samples, so the second begins at sample 13.
struct Mp4DemuxStscEntry {
  uint32_t firstChunk;
  uint32_t samplesPerChunk;
  uint32_t descriptionIndex;
  uint32_t firstSample;
  uint32_t runChunks;
};

struct Mp4DemuxSampleInfo {
  uint32_t size;
  uint64_t offset;
  uint32_t duration;
  uint32_t sync;
  uint32_t compositionOffset;
  // ctts version 0 holds unsigned offsets and version 1 signed ones. The same bits, such as
  // 0xFFFFFFFF, mean 4294967295 or -1, so the raw offset cannot be interpreted alone.
  uint32_t compositionOffsetSigned;
  uint32_t descriptionIndex;
  uint64_t spanSize;
  uint64_t spanDuration;
  uint32_t spanCount;
};

struct Mp4DemuxTrackDurationParam {
  uint32_t trackNumber;
  uint64_t duration;
};

uint32_t Mp4DemuxWalkStbl(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation stblPayload,
                          Mp4DemuxTrackTables* tables);

uint32_t Mp4DemuxPrepareTrack(Mp4DemuxMovie* movie, uint32_t trackNumber);
void Mp4DemuxRemoveLookupState(Mp4DemuxMovie* movie, uint32_t trackNumber);
void Mp4DemuxResetWindows(Mp4DemuxMovie* movie, Mp4DemuxLookupState* state);
uint32_t Mp4DemuxDistributeBudget(Mp4DemuxMovie* movie);
uint32_t Mp4DemuxGetLookupState(Mp4DemuxMovie* movie, uint32_t trackNumber, Mp4DemuxLookupState** state);
Mp4DemuxLookupState* Mp4DemuxFindLookupState(Mp4DemuxMovie* movie, uint32_t trackNumber);
void Mp4DemuxFreeAllLookupStates(Mp4DemuxMovie* movie);

uint32_t Mp4DemuxGetSampleSize(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables, uint32_t sample,
                               Mp4DemuxLookupState* state, uint32_t* size);
uint32_t Mp4DemuxSumSampleSizes(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables, uint32_t first,
                                uint32_t count, Mp4DemuxLookupState* state, uint64_t* total);
uint32_t Mp4DemuxGetChunkOffset(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables, uint32_t chunk,
                                Mp4DemuxLookupState* state, uint64_t* offset);
uint32_t Mp4DemuxFindSampleToChunk(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables,
                                   uint32_t sample, Mp4DemuxLookupState* state, Mp4DemuxStscEntry* entry);
// stts is run-length coded. With entries of 100 samples at delta 512 and then 50 at 256, sample
// 103 lies in the second entry, which starts at sample 101 and time 51200, so it decodes at 51200
// + 2 * 256 = 51712.
uint32_t Mp4DemuxFindTimeToSample(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables,
                                  uint32_t sample, Mp4DemuxLookupState* state, uint32_t* count, uint32_t* delta,
                                  uint32_t* firstSample, uint64_t* decodeTime);
uint32_t Mp4DemuxFindCompositionOffset(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables,
                                       uint32_t sample, Mp4DemuxLookupState* state, uint32_t* count, uint32_t* offset);
// In MP4 a missing stss means that all samples are sync samples, which is not the same as a table
// present with no entries.
uint32_t Mp4DemuxIsSyncSample(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables, uint32_t sample,
                              Mp4DemuxLookupState* state, uint32_t* answer);
uint32_t Mp4DemuxSumTimeToSample(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables,
                                 Mp4DemuxLookupState* state, uint64_t* duration);
uint32_t Mp4DemuxSetTrackDurationParam(const Mp4DemuxTrackDurationParam* parameter, Mp4DemuxMovie* movie);

uint32_t Mp4DemuxComposeSampleInfo(Mp4DemuxMovie* movie, uint32_t trackNumber, uint32_t sample, uint32_t span,
                                   Mp4DemuxSampleInfo* info);
