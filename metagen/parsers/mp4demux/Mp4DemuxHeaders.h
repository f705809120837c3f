/*
 * Declares two groups of calls over a parsed MP4 file: walks that go through a container box and
 * fill movie, track or table records, and readers that decode one header box into a struct the
 * caller supplies. Each call takes the context, the file handle and the file range of a payload,
 * and gives its outcome as a uint32_t. Times and durations have 64-bit fields because the format
 * has both 32-bit and 64-bit layouts for them.
 */
#pragma once

// The moov, mdia, minf, dinf and edts walks and the header-box readers.

#include <cstdint>

#include "Mp4DemuxRecords.h"

struct Mp4DemuxMovieHeader {
  uint32_t versionFlags;
  uint64_t creationTime;
  uint64_t modificationTime;
  uint32_t timescale;
  uint64_t duration;
  uint32_t rate;
  uint16_t volume;
  uint32_t matrix[9];
  uint32_t nextTrackId;
};

struct Mp4DemuxTrackHeader {
  uint32_t versionFlags;
  uint64_t creationTime;
  uint64_t modificationTime;
  uint32_t trackId;
  uint64_t duration;
  uint16_t layer;
  uint16_t alternateGroup;
  uint16_t volume;
  uint32_t matrix[9];
  // The format stores width and height as 16.16 fixed point: 1920 pixels is 0x07800000.
  uint32_t width;
  uint32_t height;
};

struct Mp4DemuxMediaHeader {
  uint32_t versionFlags;
  uint64_t creationTime;
  uint64_t modificationTime;
  uint32_t timescale;
  uint64_t duration;
  // Packed as in ISO 639-2/T: three 5-bit letters, each less 0x60, so "und" is 0x55C4.
  uint16_t language;
};

struct Mp4DemuxHandler {
  uint32_t versionFlags;
  uint32_t handlerType;
  // A file range, not text; the name's bytes need a read of their own.
  Mp4DemuxBoxLocation name;
};

struct Mp4DemuxIods {
  uint32_t versionFlags;
  Mp4DemuxBoxLocation descriptor;
};

struct Mp4DemuxCountHeader {
  uint32_t versionFlags;
  uint32_t count;
  // Byte range kept apart from count, because entry sizes differ between the tables sharing this
  // header.
  Mp4DemuxBoxLocation entries;
};

uint32_t Mp4DemuxWalkMoov(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation moovPayload, Mp4DemuxMovie* movie);
uint32_t Mp4DemuxWalkMdia(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation mdiaPayload,
                          Mp4DemuxTrackRecord* track, Mp4DemuxTrackTables* tables);
uint32_t Mp4DemuxWalkMinf(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation minfPayload,
                          Mp4DemuxTrackTables* tables);
uint32_t Mp4DemuxWalkDinf(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation dinfPayload,
                          Mp4DemuxTrackTables* tables);
uint32_t Mp4DemuxWalkEdts(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation edtsPayload,
                          Mp4DemuxTrackTables* tables);

uint32_t Mp4DemuxReadMvhd(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload,
                          Mp4DemuxMovieHeader* header);
uint32_t Mp4DemuxReadTkhd(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload,
                          Mp4DemuxTrackHeader* header);
uint32_t Mp4DemuxReadMdhd(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload,
                          Mp4DemuxMediaHeader* header);
uint32_t Mp4DemuxReadHdlr(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload, Mp4DemuxHandler* handler);
uint32_t Mp4DemuxReadIods(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload, Mp4DemuxIods* iods);
uint32_t Mp4DemuxReadNmhd(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload);
uint32_t Mp4DemuxReadCountHeader(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload,
                                 Mp4DemuxCountHeader* header);
