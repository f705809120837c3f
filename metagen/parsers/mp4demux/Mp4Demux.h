/*
 * Declares result structs that callers own and the calls that fill them, with one movie handle
 * passed through all of them. Work runs from opening the movie to loading a track, fetching an
 * object such as its sample descriptions, querying that object by number and releasing it, with
 * closing the movie last. Data of variable length is fetched in two steps, first the size and then
 * the bytes into a buffer of the caller's. Fixed-point numbers from the file are delivered as
 * separate integer and fraction fields.
 */
#pragma once

// The MP4 demuxer's operations: open a movie through a context (see
// Mp4DemuxPool.h), ask for its headers, load tracks and read their sample
// descriptions, samples and durations, and the maker's boxes. Every operation
// returns an MP4DEMUX_* code; out arguments are written only on success.
// Numbers of tracks, entries, samples and so on count from 1.

#include <cstdint>

#include "Mp4DemuxBoxes.h"
#include "Mp4DemuxDescriptions.h"
#include "Mp4DemuxFragments.h"
#include "Mp4DemuxMakerBoxes.h"
#include "Mp4DemuxPool.h"
#include "Mp4DemuxRecords.h"
#include "Mp4DemuxSampleTables.h"

// Read only while the movie is being opened; changing it afterwards has no effect.
struct Mp4DemuxOpenParams {
  uint64_t budget;        // 0 switches the budget off
  uint32_t tablePercent;  // pool-2 share, at most 100
  uint32_t walkOption;    // 0 stops the file walk at the first moof
};

struct Mp4DemuxFileType {
  uint32_t majorBrand;
  uint32_t minorVersion;
};

// The ten numbers of a video profile, the last four of them split into 16-bit halves.
struct Mp4DemuxVideoProfile {
  uint32_t values[6];
  uint16_t pairs[4][2];  // high half, low half
};

struct Mp4DemuxAudioProfile {
  uint32_t values[8];
};

// Times and durations are 64 bits wide. The duration is in units of timescale per second: 5000 at
// timescale 1000 is five seconds.
struct Mp4DemuxMovieHeaderInfo {
  uint64_t creationTime;
  uint64_t modificationTime;
  uint32_t timescale;
  uint64_t duration;
  uint16_t rateInteger;
  // Counts 65536ths, so 32768 means one half; volumeFraction, with 8 bits, counts 256ths.
  uint16_t rateFraction;
  uint8_t volumeInteger;
  uint8_t volumeFraction;
  uint32_t matrix[9];
  uint32_t nextTrackId;
};

struct Mp4DemuxTrackHeaderInfo {
  // The low 24 bits of the box's first field, without the version.
  uint32_t flags;
  uint64_t creationTime;
  uint64_t modificationTime;
  // The ID stored in the file, which may differ from the track number the operations take.
  // Mp4DemuxGetReferencedTrackId returns such IDs too.
  uint32_t trackId;
  // In units of the movie's timescale, not of the timescale in the media header.
  uint64_t duration;
  uint16_t layer;
  uint16_t alternateGroup;
  uint8_t volumeInteger;
  uint8_t volumeFraction;
  uint32_t matrix[9];
  uint16_t widthInteger;
  uint16_t widthFraction;
  uint16_t heightInteger;
  uint16_t heightFraction;
};

struct Mp4DemuxMediaHeaderInfo {
  uint64_t creationTime;
  uint64_t modificationTime;
  uint32_t timescale;
  uint64_t duration;
  // Three letters packed in five bits each, as the MP4 format stores them: "und" is 0x55C4.
  uint16_t language;
};

struct Mp4DemuxHandlerInfo {
  uint32_t handlerType;
  // Where the name lies in the file; the text itself has to be read separately.
  Mp4DemuxBoxLocation name;
};

struct Mp4DemuxVisualEntry {
  // Tells which getters apply: 2 for the AVC ones, 1, 3 or 4 for the decoder configuration ones.
  uint32_t kind;
  uint32_t entryType;
  uint32_t dataReferenceIndex;
  uint16_t width;
  uint16_t height;
  uint16_t horizontalResolutionInteger;
  uint16_t horizontalResolutionFraction;
  uint16_t verticalResolutionInteger;
  uint16_t verticalResolutionFraction;
  uint16_t frameCount;
  // All 32 bytes are copied as they stand, so do not rely on a terminating zero.
  uint8_t compressorName[32];
  uint16_t depth;
};

struct Mp4DemuxAudioEntry {
  uint32_t kind;
  uint32_t entryType;
  uint32_t dataReferenceIndex;
  uint16_t channelCount;
  uint16_t sampleSize;
  // Whole samples per second, at most 65535, as only 16 bits are kept for it.
  uint16_t sampleRateInteger;
  uint16_t sampleRateFraction;
};

struct Mp4DemuxDecoderConfig {
  uint8_t objectType;
  uint8_t streamType;
  uint8_t upStream;
  uint32_t bufferSize;
  uint32_t maxBitrate;
  uint32_t avgBitrate;
  // 0 when there is no specific information, in which case asking for the bytes gives "not found".
  uint32_t specificInfoLength;
};

struct Mp4DemuxAvcConfig {
  uint8_t configurationVersion;
  uint8_t profileIndication;
  uint8_t profileCompatibility;
  uint8_t levelIndication;
  // One less than the number of bytes in each NAL unit length: 3 means four-byte lengths.
  uint8_t lengthSizeMinusOne;
  uint32_t spsCount;
  uint32_t ppsCount;
};

struct Mp4DemuxMtdtEntryInfo {
  uint32_t type;
  uint8_t languageFlag;
  uint16_t language;
  uint16_t encoding;
  // Smallest buffer that Mp4DemuxGetMtdtEntryData accepts for this entry.
  uint32_t valueSize;
};

struct Mp4DemuxType10Value {
  uint32_t value32;
  uint8_t value8;
  uint16_t value16;
};

// The first pair covers the whole box, the second only its content.
struct Mp4DemuxMtsdLocation {
  uint64_t boxOffset;
  uint64_t boxSize;
  uint64_t contentOffset;
  uint64_t contentSize;
};

struct Mp4DemuxRandomAccessPercentParam {
  uint32_t percent;
};

// The context and the file handle are kept in the movie, so both must outlive it.
uint32_t Mp4DemuxOpenMovie(Mp4DemuxContext* context, void* file, const Mp4DemuxOpenParams* params,
                           Mp4DemuxMovie** movie, uint32_t* presenceFlags);
// Also releases tracks that are still loaded, so unloading them one by one first is not needed.
uint32_t Mp4DemuxCloseMovie(Mp4DemuxMovie* movie);

uint32_t Mp4DemuxGetFileType(Mp4DemuxMovie* movie, Mp4DemuxFileType* fileType);
uint32_t Mp4DemuxHasCompatibleBrand(Mp4DemuxMovie* movie, uint32_t brand, uint32_t* answer);
uint32_t Mp4DemuxGetFileProfile(Mp4DemuxMovie* movie, uint32_t number, uint32_t* value);
uint32_t Mp4DemuxGetVideoProfile(Mp4DemuxMovie* movie, uint32_t number, Mp4DemuxVideoProfile* profile);
uint32_t Mp4DemuxGetAudioProfile(Mp4DemuxMovie* movie, uint32_t number, Mp4DemuxAudioProfile* profile);
uint32_t Mp4DemuxGetMovieHeader(Mp4DemuxMovie* movie, Mp4DemuxMovieHeaderInfo* header);
uint32_t Mp4DemuxGetFragmentDuration(Mp4DemuxMovie* movie, uint64_t* duration);
uint32_t Mp4DemuxGetMtsdLocation(Mp4DemuxMovie* movie, Mp4DemuxMtsdLocation* location);

uint32_t Mp4DemuxGetTrackCount(Mp4DemuxMovie* movie, uint32_t* count);
uint32_t Mp4DemuxGetTrackHeader(Mp4DemuxMovie* movie, uint32_t track, Mp4DemuxTrackHeaderInfo* header);
uint32_t Mp4DemuxGetMediaHeader(Mp4DemuxMovie* movie, uint32_t track, Mp4DemuxMediaHeaderInfo* header);
uint32_t Mp4DemuxGetHandlerInfo(Mp4DemuxMovie* movie, uint32_t track, Mp4DemuxHandlerInfo* handler);
// Loaded tracks share one budget, so unload those no longer needed to leave more for the rest.
uint32_t Mp4DemuxLoadTrack(Mp4DemuxMovie* movie, uint32_t track);
uint32_t Mp4DemuxUnloadTrack(Mp4DemuxMovie* movie, uint32_t track);
uint32_t Mp4DemuxGetSampleInfo(Mp4DemuxMovie* movie, uint32_t track, uint32_t sample, uint32_t span,
                               Mp4DemuxSampleInfo* info);
// Recalculates on each call, where Mp4DemuxGetTrackDuration may answer from the cache. Mode 1
// prefers the fragments in a fragmented movie; other modes use the sample table.
uint32_t Mp4DemuxComputeTrackDuration(Mp4DemuxMovie* movie, uint32_t track, uint32_t mode, uint64_t* duration);
uint32_t Mp4DemuxGetTrackDuration(Mp4DemuxMovie* movie, uint32_t track, uint32_t mode, uint64_t* duration);
// Kind 1: Mp4DemuxTrackDurationParam; kind 2: Mp4DemuxRandomAccessPercentParam.
uint32_t Mp4DemuxSetParameter(Mp4DemuxMovie* movie, uint32_t kind, const void* parameter);

uint32_t Mp4DemuxGetTrackReference(Mp4DemuxMovie* movie, uint32_t track, uint32_t type,
                                   Mp4DemuxTrackReference** reference);
uint32_t Mp4DemuxGetTrackReferenceCount(Mp4DemuxMovie* movie, const Mp4DemuxTrackReference* reference, uint32_t* count);
uint32_t Mp4DemuxGetReferencedTrackId(Mp4DemuxMovie* movie, const Mp4DemuxTrackReference* reference, uint32_t index,
                                      uint32_t* trackId);
uint32_t Mp4DemuxReleaseTrackReference(Mp4DemuxMovie* movie, Mp4DemuxTrackReference* reference);

// Needs a loaded track. The result serves the entry getters below until it is released.
uint32_t Mp4DemuxGetSampleDescriptions(Mp4DemuxMovie* movie, uint32_t track, Mp4DemuxSampleDescriptions** descriptions);
uint32_t Mp4DemuxGetVisualSampleEntry(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions,
                                      uint32_t entry, Mp4DemuxVisualEntry* visual);
uint32_t Mp4DemuxGetAudioSampleEntry(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions,
                                     uint32_t entry, Mp4DemuxAudioEntry* audio);
uint32_t Mp4DemuxGetDecoderConfig(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t entry,
                                  Mp4DemuxDecoderConfig* config);
uint32_t Mp4DemuxGetDecoderSpecificInfo(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions,
                                        uint32_t entry, uint32_t bufferSize, uint8_t* buffer);
uint32_t Mp4DemuxGetAvcConfig(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t entry,
                              Mp4DemuxAvcConfig* config);
// For both kinds of set, entry picks the sample entry and index the set within it, each counted
// from 1.
uint32_t Mp4DemuxGetAvcSpsSize(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t entry,
                               uint32_t index, uint32_t* size);
uint32_t Mp4DemuxGetAvcPpsSize(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t entry,
                               uint32_t index, uint32_t* size);
// bufferSize may exceed the set's size, in which case the rest of the buffer is zeroed.
uint32_t Mp4DemuxGetAvcSps(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t entry,
                           uint32_t index, uint32_t bufferSize, uint8_t* buffer);
uint32_t Mp4DemuxGetAvcPps(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t entry,
                           uint32_t index, uint32_t bufferSize, uint8_t* buffer);
uint32_t Mp4DemuxGetAvcExtraSize(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t entry,
                                 uint32_t* size);
uint32_t Mp4DemuxGetAvcExtra(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t entry,
                             uint32_t bufferSize, uint8_t* buffer);
uint32_t Mp4DemuxReleaseSampleDescriptions(Mp4DemuxMovie* movie, Mp4DemuxSampleDescriptions* descriptions);

uint32_t Mp4DemuxGetMtdt(Mp4DemuxMovie* movie, uint32_t track, uint32_t inlineLimit, Mp4DemuxMtdt** mtdt);
uint32_t Mp4DemuxGetMtdtEntryCount(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t* count);
uint32_t Mp4DemuxGetMtdtEntryInfo(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t entry,
                                  Mp4DemuxMtdtEntryInfo* info);
uint32_t Mp4DemuxGetMtdtEntryData(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t entry, uint32_t bufferSize,
                                  uint8_t* buffer);
// entryNumber reports which entry was found; use it with the other mtdt getters.
uint32_t Mp4DemuxDecodeMtdtEntry(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t* entryNumber,
                                 Mp4DemuxMtdtEntryInfo* info, Mp4DemuxType10Value* value);
uint32_t Mp4DemuxGetMtdtReference(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t entry, uint32_t index,
                                  Mp4DemuxMtdtReference* reference);
uint32_t Mp4DemuxReleaseMtdt(Mp4DemuxMovie* movie, Mp4DemuxMtdt* mtdt);
uint32_t Mp4DemuxGetMtsm(Mp4DemuxMovie* movie, Mp4DemuxMtsm** mtsm);
uint32_t Mp4DemuxGetMtsmSampleEntry(Mp4DemuxMovie* movie, const Mp4DemuxMtsm* mtsm, uint32_t table, uint32_t entry,
                                    Mp4DemuxVisualEntry* visual);
// Needs both objects at once: the mtdt supplies the reference and the mtsm the tables it points
// to. The picture record is copied out.
uint32_t Mp4DemuxResolveMtdtReference(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t entry, uint32_t index,
                                      const Mp4DemuxMtsm* mtsm, uint32_t* tableNumber, Mp4DemuxPictureRecord* picture);
uint32_t Mp4DemuxReleaseMtsm(Mp4DemuxMovie* movie, Mp4DemuxMtsm* mtsm);
