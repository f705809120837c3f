/*
 * Walks the moov box tree of an MP4 file and fills the movie, track and table records from it.
 * Mp4DemuxWalkMoov handles the top level and creates one track record per trak box, while the
 * mdia, minf, dinf and edts walkers each descend one level and pass their status back up. The
 * larger headers are loaded whole into a pool block and parsed through a bounds-checked reader,
 * whereas the short ones use a fixed array on the stack. Variable-length parts are recorded as
 * file offset and size, not copied. Where a box that is kept once occurs again, the first one
 * wins.
 */
#include "Mp4DemuxHeaders.h"

#include "Mp4DemuxBoxes.h"
#include "Mp4DemuxFragments.h"
#include "Mp4DemuxMakerBoxes.h"
#include "Mp4DemuxSampleTables.h"

namespace {

// Reads a whole header payload into pool 1 and hands a reader over it to parse.
template <class Parse>
uint32_t ParsePayload(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload, uint64_t minimum,
                      Parse&& parse) {
  // The minimum fits the shorter version 0 layout. A version 1 payload can pass here and still be
  // too short, so the parsers check Has again before each group of fields.
  if (payload.size < minimum) return MP4DEMUX_ERR_FORMAT;
  uint8_t* buffer = nullptr;
  uint32_t result = Mp4DemuxReadBlock(context, file, payload.offset, payload.size, &buffer);
  if (result != MP4DEMUX_OK) return result;
  Mp4DemuxByteReader reader(buffer, payload.size);
  // The result is kept until the buffer is released, so success and format errors share one exit.
  // The parser must copy out what it needs, since the reader's bytes are gone after the free.
  result = parse(reader);
  Mp4DemuxPoolFree(context, buffer);
  return result;
}

// Version-and-flags word; versions 0 and 1 only.
bool ReadVersion01(Mp4DemuxByteReader& reader, uint32_t* versionFlags) {
  if (!reader.Has(4)) return false;
  *versionFlags = reader.U32();
  // The version is the top byte and the flags are the lower 24 bits: 0x01000007 is version 1 with
  // flags 7.
  return (*versionFlags >> 24) <= 1;
}

// Times and duration of mvhd and mdhd.
bool ReadTimes(Mp4DemuxByteReader& reader, uint32_t version, uint64_t* creation, uint64_t* modification,
               uint32_t* timescale, uint64_t* duration) {
  // Version 1 takes 8 + 8 + 4 + 8 = 28 bytes, version 0 four words of 4 bytes, 16 in all. Every
  // other version would land in the short branch, so ReadVersion01 has to run first. Short values
  // are zero-extended: a version 0 duration of 0xFFFFFFFF stays 4294967295 and does not become
  // 64-bit all ones.
  if (version == 1) {
    if (!reader.Has(28)) return false;
    *creation = reader.U64();
    *modification = reader.U64();
    *timescale = reader.U32();
    *duration = reader.U64();
  } else {
    if (!reader.Has(16)) return false;
    *creation = reader.U32();
    *modification = reader.U32();
    *timescale = reader.U32();
    *duration = reader.U32();
  }
  return true;
}

// Reads just the fixed prefix of a version 0 box into the caller's array, which must hold at least
// size bytes. The payload may be longer; callers describe the rest as a location.
uint32_t ReadSmallFullBox(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload, uint64_t size,
                          uint8_t* bytes) {
  if (payload.size < size) return MP4DEMUX_ERR_FORMAT;
  uint32_t result = Mp4DemuxReadAt(context, file, payload.offset, bytes, size);
  if (result != MP4DEMUX_OK) return result;
  // The first byte is the version. The three flag bytes after it are not checked.
  return bytes[0] == 0 ? MP4DEMUX_OK : MP4DEMUX_ERR_FORMAT;
}

}  // namespace

// Expects a movie without tracks: the tail pointer starts null, so the first trak found sets the
// list head. Tracks linked before an error stay on the movie's list and are still the movie's to
// free.
uint32_t Mp4DemuxWalkMoov(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation moovPayload, Mp4DemuxMovie* movie) {
  bool mvexDone = false;
  Mp4DemuxTrackRecord* last = nullptr;
  return Mp4DemuxWalkFileRange(context, file, moovPayload, [&](const Mp4DemuxBox& box) -> uint32_t {
    uint32_t result = MP4DEMUX_OK;
    switch (box.type) {
      case Mp4DemuxFourCC("mvhd"):
        if (!Mp4DemuxPresent(movie->mvhd)) {
          Mp4DemuxMovieHeader header;
          result = Mp4DemuxReadMvhd(context, file, box.Payload(), &header);
          if (result != MP4DEMUX_OK) return result;
          // Stored after the read has succeeded, because this location is also the mark that makes
          // later mvhd boxes be skipped.
          movie->mvhd = box.Payload();
          movie->movieTimescale = header.timescale;
        }
        break;
      case Mp4DemuxFourCC("iods"):
        if (!Mp4DemuxPresent(movie->iods)) {
          Mp4DemuxIods iods;
          result = Mp4DemuxReadIods(context, file, box.Payload(), &iods);
          if (result != MP4DEMUX_OK) return result;
          movie->iods = box.Payload();
          movie->iodsDescriptor = iods.descriptor;
        }
        break;
      case Mp4DemuxFourCC("mvex"):
        if (!mvexDone) {
          mvexDone = true;
          movie->mvex = box.Payload();
          return Mp4DemuxWalkMvex(context, file, box.Payload(), movie);
        }
        break;
      case Mp4DemuxFourCC("trak"): {
        auto* track = Mp4DemuxPoolNew<Mp4DemuxTrackRecord>(context, 1);
        if (!track) return MP4DEMUX_ERR_NOMEM;
        // With null tables this pass asks for the track record alone; Mp4DemuxWalkMdia, for one,
        // skips minf when it gets no tables.
        result = Mp4DemuxWalkTrak(context, file, box.Payload(), track, nullptr);
        if (result != MP4DEMUX_OK) {
          // The track is not linked yet, so nothing else could release it. Its maker children go
          // first, since the pointer to them lives in the record being freed.
          Mp4DemuxFreeMakerChildren(context, track->usmt);
          Mp4DemuxPoolFree(context, track);
          return result;
        }
        track->trakBox = box.BoxLocation();
        track->trakPayload = box.Payload();
        // Appending at the tail keeps the tracks in file order, so the count after the increment
        // is the 1-based position of the new track.
        if (last) last->next = track;
        else movie->tracks = track;
        last = track;
        ++movie->trackCount;
        break;
      }
      case Mp4DemuxFourCC("uuid"):
        // Set once a USMT box has been accepted, so uuid boxes of other kinds are read, passed
        // over and do not end the search.
        if (!Mp4DemuxPresent(movie->usmtPayload)) {
          Mp4DemuxUuid uuid;
          result = Mp4DemuxReadUuid(context, file, box.Payload(), &uuid);
          if (result != MP4DEMUX_OK) return result;
          if (Mp4DemuxIsMakerTag(uuid, Mp4DemuxFourCC("USMT"))) {
            result = Mp4DemuxReadMakerChildren(context, file, uuid.content, 0xFFFFFFFF, &movie->usmt);
            if (result != MP4DEMUX_OK) return result;
            movie->usmtBox = box.BoxLocation();
            movie->usmtPayload = box.Payload();
          }
        }
        break;
      default: break;
    }
    return MP4DEMUX_OK;
  });
}

// Either output may be null. A track asks for the hdlr and mdhd fields, tables ask for the descent
// into minf, and one walk can serve both.
uint32_t Mp4DemuxWalkMdia(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation mdiaPayload,
                          Mp4DemuxTrackRecord* track, Mp4DemuxTrackTables* tables) {
  bool minfDone = false;
  return Mp4DemuxWalkFileRange(context, file, mdiaPayload, [&](const Mp4DemuxBox& box) -> uint32_t {
    uint32_t result = MP4DEMUX_OK;
    // The null test must come before the presence test, which reads through track.
    if (box.type == Mp4DemuxFourCC("hdlr") && track && !Mp4DemuxPresent(track->hdlr)) {
      Mp4DemuxHandler handler;
      result = Mp4DemuxReadHdlr(context, file, box.Payload(), &handler);
      if (result != MP4DEMUX_OK) return result;
      track->hdlr = box.Payload();
      track->handlerType = handler.handlerType;
      track->handlerName = handler.name;
    } else if (box.type == Mp4DemuxFourCC("mdhd") && track && !Mp4DemuxPresent(track->mdhd)) {
      Mp4DemuxMediaHeader header;
      result = Mp4DemuxReadMdhd(context, file, box.Payload(), &header);
      if (result != MP4DEMUX_OK) return result;
      track->mdhd = box.Payload();
      track->mediaTimescale = header.timescale;
      track->mediaDuration = header.duration;
    } else if (box.type == Mp4DemuxFourCC("minf") && tables && !minfDone) {
      minfDone = true;
      return Mp4DemuxWalkMinf(context, file, box.Payload(), tables);
    }
    return MP4DEMUX_OK;
  });
}

uint32_t Mp4DemuxWalkMinf(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation minfPayload,
                          Mp4DemuxTrackTables* tables) {
  bool dinfDone = false;
  bool stblDone = false;
  return Mp4DemuxWalkFileRange(context, file, minfPayload, [&](const Mp4DemuxBox& box) -> uint32_t {
    switch (box.type) {
      // The four media header types share one slot, so the first of any type is kept: a smhd after
      // a vmhd is ignored.
      case Mp4DemuxFourCC("vmhd"):
      case Mp4DemuxFourCC("smhd"):
      case Mp4DemuxFourCC("hmhd"):
      case Mp4DemuxFourCC("nmhd"):
        if (!Mp4DemuxPresent(tables->mediaHeader)) {
          // Only nmhd is read at this point, to reject a version other than 0. The others are
          // recorded by type and location without looking at their content.
          if (box.type == Mp4DemuxFourCC("nmhd")) {
            uint32_t result = Mp4DemuxReadNmhd(context, file, box.Payload());
            if (result != MP4DEMUX_OK) return result;
          }
          tables->mediaHeaderType = box.type;
          tables->mediaHeader = box.Payload();
        }
        break;
      case Mp4DemuxFourCC("dinf"):
        // The flag is local to this walk and set before descending, so a second dinf is skipped
        // even if the first held no dref.
        if (!dinfDone) {
          dinfDone = true;
          return Mp4DemuxWalkDinf(context, file, box.Payload(), tables);
        }
        break;
      case Mp4DemuxFourCC("stbl"):
        if (!stblDone) {
          stblDone = true;
          return Mp4DemuxWalkStbl(context, file, box.Payload(), tables);
        }
        break;
      default: break;
    }
    return MP4DEMUX_OK;
  });
}

// Leaves the dref fields as they were when no dref is found, so the caller must have given them
// starting values.
uint32_t Mp4DemuxWalkDinf(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation dinfPayload,
                          Mp4DemuxTrackTables* tables) {
  return Mp4DemuxWalkFileRange(context, file, dinfPayload, [&](const Mp4DemuxBox& box) -> uint32_t {
    if (box.type != Mp4DemuxFourCC("dref")) return MP4DEMUX_OK;
    Mp4DemuxCountHeader header;
    uint32_t result = Mp4DemuxReadCountHeader(context, file, box.Payload(), &header);
    if (result != MP4DEMUX_OK) return result;
    tables->drefCount = header.count;
    tables->drefEntries = header.entries;
    // Ends the walk at the first dref, which makes a done flag unnecessary.
    return kMp4DemuxWalkStop;
  });
}

uint32_t Mp4DemuxWalkEdts(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation edtsPayload,
                          Mp4DemuxTrackTables* tables) {
  return Mp4DemuxWalkFileRange(context, file, edtsPayload, [&](const Mp4DemuxBox& box) -> uint32_t {
    if (box.type != Mp4DemuxFourCC("elst")) return MP4DEMUX_OK;
    // Also keeps the subtraction of 8 further down from wrapping.
    if (box.payloadSize < 8) return MP4DEMUX_ERR_FORMAT;
    uint8_t bytes[8];
    uint32_t result = Mp4DemuxReadAt(context, file, box.payloadOffset, bytes, 8);
    if (result != MP4DEMUX_OK) return result;
    // Mp4DemuxReadCountHeader accepts version 0 only, while an edit list may be version 1, so the
    // prefix is read by hand here.
    if (bytes[0] > 1) return MP4DEMUX_ERR_FORMAT;
    // The version is kept because it sets the entry width: 12 bytes in version 0, 20 in version 1.
    // Two version 0 entries make a payload of 8 + 24 = 32 bytes.
    tables->elstVersionFlags = Mp4DemuxLoadU32(bytes);
    tables->elstCount = Mp4DemuxLoadU32(bytes + 4);
    tables->elstEntries = {box.payloadOffset + 8, box.payloadSize - 8};
    return kMp4DemuxWalkStop;
  });
}

uint32_t Mp4DemuxReadMvhd(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload,
                          Mp4DemuxMovieHeader* header) {
  // 100 is 4 for version and flags, 16 for the version 0 times and 80 for the rest. Version 1
  // needs 112.
  return ParsePayload(context, file, payload, 100, [&](Mp4DemuxByteReader& reader) -> uint32_t {
    // Filled locally and copied out at the end, so a failed parse leaves the caller's header
    // untouched.
    Mp4DemuxMovieHeader parsed{};
    if (!ReadVersion01(reader, &parsed.versionFlags)) return MP4DEMUX_ERR_FORMAT;
    if (!ReadTimes(reader, parsed.versionFlags >> 24, &parsed.creationTime, &parsed.modificationTime, &parsed.timescale,
                   &parsed.duration))
      return MP4DEMUX_ERR_FORMAT;
    // Rate 4, volume 2, reserved 10, matrix 36, predefined 24 and next track ID 4 add up to 80.
    if (!reader.Has(80)) return MP4DEMUX_ERR_FORMAT;
    parsed.rate = reader.U32();
    parsed.volume = reader.U16();
    reader.Skip(10);
    for (uint32_t& value : parsed.matrix) value = reader.U32();
    reader.Skip(24);
    parsed.nextTrackId = reader.U32();
    *header = parsed;
    return MP4DEMUX_OK;
  });
}

uint32_t Mp4DemuxReadTkhd(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload,
                          Mp4DemuxTrackHeader* header) {
  // 84 is 4 + 20 + 60 for version 0; version 1 needs 4 + 32 + 60 = 96.
  return ParsePayload(context, file, payload, 84, [&](Mp4DemuxByteReader& reader) -> uint32_t {
    Mp4DemuxTrackHeader parsed{};
    if (!ReadVersion01(reader, &parsed.versionFlags)) return MP4DEMUX_ERR_FORMAT;
    // ReadTimes does not fit here: tkhd has the track ID and a reserved word between the times and
    // the duration, and no timescale.
    if (parsed.versionFlags >> 24 == 1) {
      if (!reader.Has(32)) return MP4DEMUX_ERR_FORMAT;
      parsed.creationTime = reader.U64();
      parsed.modificationTime = reader.U64();
      parsed.trackId = reader.U32();
      reader.Skip(4);
      parsed.duration = reader.U64();
    } else {
      if (!reader.Has(20)) return MP4DEMUX_ERR_FORMAT;
      parsed.creationTime = reader.U32();
      parsed.modificationTime = reader.U32();
      parsed.trackId = reader.U32();
      reader.Skip(4);
      parsed.duration = reader.U32();
    }
    // Reserved 8, four 16-bit fields 8, matrix 36, width and height 8 make 60.
    if (!reader.Has(60)) return MP4DEMUX_ERR_FORMAT;
    reader.Skip(8);
    parsed.layer = reader.U16();
    parsed.alternateGroup = reader.U16();
    parsed.volume = reader.U16();
    reader.Skip(2);
    for (uint32_t& value : parsed.matrix) value = reader.U32();
    // Width and height are 16.16 fixed point and kept raw: 1920 pixels reads as 0x07800000.
    parsed.width = reader.U32();
    parsed.height = reader.U32();
    *header = parsed;
    return MP4DEMUX_OK;
  });
}

uint32_t Mp4DemuxReadMdhd(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload,
                          Mp4DemuxMediaHeader* header) {
  return ParsePayload(context, file, payload, 24, [&](Mp4DemuxByteReader& reader) -> uint32_t {
    Mp4DemuxMediaHeader parsed{};
    if (!ReadVersion01(reader, &parsed.versionFlags)) return MP4DEMUX_ERR_FORMAT;
    if (!ReadTimes(reader, parsed.versionFlags >> 24, &parsed.creationTime, &parsed.modificationTime, &parsed.timescale,
                   &parsed.duration))
      return MP4DEMUX_ERR_FORMAT;
    // Covers the language and the two predefined bytes after it, which must be there but are not
    // read.
    if (!reader.Has(4)) return MP4DEMUX_ERR_FORMAT;
    // Drops the pad bit and leaves three 5-bit letters, each stored minus 0x60: "und" is 21, 14,
    // 4, or 0x55C4.
    parsed.language = reader.U16() & 0x7FFF;
    *header = parsed;
    return MP4DEMUX_OK;
  });
}

uint32_t Mp4DemuxReadHdlr(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload, Mp4DemuxHandler* handler) {
  uint8_t bytes[24];
  uint32_t result = ReadSmallFullBox(context, file, payload, 24, bytes);
  if (result != MP4DEMUX_OK) return result;
  handler->versionFlags = Mp4DemuxLoadU32(bytes);
  handler->handlerType = Mp4DemuxLoadU32(bytes + 8);
  // The name runs to the end of the payload and is empty when the payload is exactly 24 bytes. The
  // subtraction cannot wrap, as shorter payloads were refused above.
  handler->name = {payload.offset + 24, payload.size - 24};
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxReadIods(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload, Mp4DemuxIods* iods) {
  uint8_t bytes[4];
  uint32_t result = ReadSmallFullBox(context, file, payload, 4, bytes);
  if (result != MP4DEMUX_OK) return result;
  iods->versionFlags = Mp4DemuxLoadU32(bytes);
  iods->descriptor = {payload.offset + 4, payload.size - 4};
  return MP4DEMUX_OK;
}

// Yields no fields; it succeeds if the box has its 4-byte prefix and version 0.
uint32_t Mp4DemuxReadNmhd(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload) {
  uint8_t bytes[4];
  return ReadSmallFullBox(context, file, payload, 4, bytes);
}

// Serves boxes that open with version, flags and an entry count. For a payload at offset 1000 with
// size 40, the entries are at 1008 with size 32. The count is passed on as stored in the file.
uint32_t Mp4DemuxReadCountHeader(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload,
                                 Mp4DemuxCountHeader* header) {
  uint8_t bytes[8];
  uint32_t result = ReadSmallFullBox(context, file, payload, 8, bytes);
  if (result != MP4DEMUX_OK) return result;
  header->versionFlags = Mp4DemuxLoadU32(bytes);
  header->count = Mp4DemuxLoadU32(bytes + 4);
  header->entries = {payload.offset + 8, payload.size - 8};
  return MP4DEMUX_OK;
}
