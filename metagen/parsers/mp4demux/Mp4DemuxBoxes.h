/*
 * Holds the one loop behind the container walks and declares the functions built on it.
 * Mp4DemuxWalkRange takes a header reader and a handler; the file and memory versions differ only
 * in the reader they plug in. The handler sees each box in order and steers the walk through its
 * return value: success goes on, the stop value ends it early, and other values abort it.
 */
#pragma once

// Box headers, container walks, the file-level walk with its presence flags, the
// trak walk, brands and track references.

#include <cstdint>

#include "Mp4DemuxRecords.h"

// Each flag has a bit of its own, so they can be ORed into one mask: moof and moov together give
// 0x044.
constexpr uint32_t kMp4DemuxFlagMehd = 0x001;
constexpr uint32_t kMp4DemuxFlagTrex = 0x002;
constexpr uint32_t kMp4DemuxFlagMoof = 0x004;
constexpr uint32_t kMp4DemuxFlagMfra = 0x008;
constexpr uint32_t kMp4DemuxFlagFtyp = 0x010;
constexpr uint32_t kMp4DemuxFlagProf = 0x020;
constexpr uint32_t kMp4DemuxFlagMoov = 0x040;
constexpr uint32_t kMp4DemuxFlagIods = 0x080;
constexpr uint32_t kMp4DemuxFlagLici = 0x100;
constexpr uint32_t kMp4DemuxFlagMtsd = 0x200;
constexpr uint32_t kMp4DemuxFlagOtherUuid = 0x400;
constexpr uint32_t kMp4DemuxFlagMdri = 0x800;

// A walk handler returns this to end the walk with success.
constexpr uint32_t kMp4DemuxWalkStop = 0xFFFFFFFF;

uint32_t Mp4DemuxReadBoxHeader(Mp4DemuxContext* context, void* file, uint64_t start, uint64_t room, Mp4DemuxBox* box);
// The buffer must hold at least position + room bytes.
uint32_t Mp4DemuxParseBoxHeader(const uint8_t* buffer, uint64_t position, uint64_t room, Mp4DemuxBox* box);
// payload is a file range here and a buffer range in the parse version; uuid->content comes out on
// the same base.
uint32_t Mp4DemuxReadUuid(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload, Mp4DemuxUuid* uuid);
uint32_t Mp4DemuxParseUuid(const uint8_t* buffer, Mp4DemuxBoxLocation payload, Mp4DemuxUuid* uuid);
bool Mp4DemuxIsMakerTag(const Mp4DemuxUuid& uuid, uint32_t tag);

// Children of a range, one header at a time; readHeader(position, room, box)
// reads a header from the file or from memory.
template <class ReadHeader, class Handler>
uint32_t Mp4DemuxWalkRange(Mp4DemuxBoxLocation range, ReadHeader&& readHeader, Handler&& handler) {
  uint64_t position = range.offset;
  const uint64_t end = range.offset + range.size;
  // A reader must return a boxSize from 8 up to the room it was given: then the walk advances, and
  // position never passes end, so the subtraction cannot wrap. A tail too short for a header is
  // ignored: boxes of 60 and 36 bytes in a 100-byte range leave 4 bytes unread.
  while (end - position >= 8) {
    Mp4DemuxBox box;
    uint32_t result = readHeader(position, end - position, &box);
    if (result != MP4DEMUX_OK) return result;
    result = handler(box);
    // This test has to precede the general one, or an early stop would be reported as an error.
    if (result == kMp4DemuxWalkStop) return MP4DEMUX_OK;
    if (result != MP4DEMUX_OK) return result;
    position += box.boxSize;
  }
  return MP4DEMUX_OK;
}

template <class Handler>
uint32_t Mp4DemuxWalkFileRange(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation range, Handler&& handler) {
  return Mp4DemuxWalkRange(
      range,
      [&](uint64_t position, uint64_t room, Mp4DemuxBox* box) {
        return Mp4DemuxReadBoxHeader(context, file, position, room, box);
      },
      handler);
}

// Box offsets are buffer positions.
template <class Handler>
uint32_t Mp4DemuxWalkMemory(const uint8_t* buffer, Mp4DemuxBoxLocation range, Handler&& handler) {
  return Mp4DemuxWalkRange(
      range,
      [&](uint64_t position, uint64_t room, Mp4DemuxBox* box) {
        return Mp4DemuxParseBoxHeader(buffer, position, room, box);
      },
      handler);
}

uint32_t Mp4DemuxWalkFile(Mp4DemuxMovie* movie, uint64_t fileSize);
uint32_t Mp4DemuxGetPresenceFlags(const Mp4DemuxMovie* movie);
uint32_t Mp4DemuxWalkTrak(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation trakPayload,
                          Mp4DemuxTrackRecord* track, Mp4DemuxTrackTables* tables);

uint32_t Mp4DemuxReadFileType(Mp4DemuxMovie* movie, uint32_t* majorBrand, uint32_t* minorVersion);
// *answer is written only when the result is MP4DEMUX_OK.
uint32_t Mp4DemuxTestCompatibleBrand(Mp4DemuxMovie* movie, uint32_t brand, uint32_t* answer);

// trackIds is a pool allocation separate from the record, so release both through
// Mp4DemuxFreeTrackReference.
struct Mp4DemuxTrackReference {
  uint32_t count;
  uint32_t* trackIds;
};
uint32_t Mp4DemuxReadTrackReference(Mp4DemuxMovie* movie, Mp4DemuxBoxLocation trefPayload, uint32_t type,
                                    Mp4DemuxTrackReference** reference);
void Mp4DemuxFreeTrackReference(Mp4DemuxContext* context, Mp4DemuxTrackReference* reference);
