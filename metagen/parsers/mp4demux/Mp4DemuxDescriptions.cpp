/*
 * Turns the entries of a track's stsd box into a linked list of sample entry records.
 * Mp4DemuxReadSampleDescriptions loads the entry bytes into a temporary buffer,
 * Mp4DemuxParseSampleEntries walks the boxes in it, and ParseEntry reads the fixed fields that the
 * handler type calls for, then hands child boxes to their own parsers. Variable-length data is
 * copied into pool memory, so the buffer can go once parsing ends. An entry joins the list only
 * after it has parsed in full, and the caller releases the list with
 * Mp4DemuxFreeSampleDescriptions.
 */
#include "Mp4DemuxDescriptions.h"

#include "Mp4DemuxBoxes.h"

namespace {

// extent is the step to the next descriptor, whereas payload leaves out the tag and size bytes.
struct Descriptor {
  uint8_t tag;
  Mp4DemuxBoxLocation payload;  // buffer positions
  uint64_t extent;              // header plus payload, cut to the room
};

// An ISO/IEC 14496-1 descriptor header at position with room bytes.
uint32_t ReadDescriptor(const uint8_t* buffer, uint64_t position, uint64_t room, Descriptor* descriptor) {
  // The size field may take up to 4 bytes after the tag, fewer when room is short. room must be at
  // least 1 or the subtraction wraps; WalkDescriptors passes at least 2.
  uint64_t examinable = (room < 5 ? room : 5) - 1;
  uint64_t size = 0;
  uint64_t used = 0;
  bool more = true;
  while (more && used < examinable) {
    uint8_t byte = buffer[position + 1 + used];
    // Each byte adds 7 bits, high part first, and its top bit says that another byte follows. The
    // bytes 0x81 0x05 give (1 << 7) | 5 = 133.
    size = (size << 7) | (byte & 0x7F);
    more = (byte & 0x80) != 0;
    ++used;
  }
  // The last byte allowed still announced another one, so the size has no end.
  if (more) return MP4DEMUX_ERR_FORMAT;
  uint64_t header = 1 + used;
  uint64_t extent = header + size;
  // An oversized descriptor is cut to the room, as boxes are. header is at most room, so the
  // payload size below cannot wrap.
  if (extent > room) extent = room;
  descriptor->tag = buffer[position];
  descriptor->payload = {position + header, extent - header};
  descriptor->extent = extent;
  return MP4DEMUX_OK;
}

// Unlike the box walk, this one has no stop value: a handler that has what it needs returns
// MP4DEMUX_OK for the remaining descriptors. extent is at least 2 and at most the room left, so
// the loop advances and ends exactly within the range.
template <class Handler>
uint32_t WalkDescriptors(const uint8_t* buffer, Mp4DemuxBoxLocation range, Handler&& handler) {
  uint64_t position = range.offset;
  const uint64_t end = range.offset + range.size;
  while (end - position >= 2) {
    Descriptor descriptor;
    uint32_t result = ReadDescriptor(buffer, position, end - position, &descriptor);
    if (result != MP4DEMUX_OK) return result;
    result = handler(descriptor);
    if (result != MP4DEMUX_OK) return result;
    position += descriptor.extent;
  }
  return MP4DEMUX_OK;
}

// The copy belongs to the caller, and callers treat a null result as out of memory.
uint8_t* CopyBytes(Mp4DemuxContext* context, const uint8_t* source, uint64_t length) {
  auto* copy = static_cast<uint8_t*>(Mp4DemuxPoolAlloc(context, 1, length));
  if (copy && length > 0) Mp4DemuxMemcpy(context, copy, length, source, length);
  return copy;
}

// Follows the nesting of descriptors, tag 3 around tag 4 around tag 5, and uses the first match at
// each level. The 4 leading bytes are the version, which must be 0, and the box flags. An esds
// without these descriptors still succeeds but does not set hasDecoderConfig.
uint32_t ParseEsds(Mp4DemuxContext* context, const uint8_t* buffer, Mp4DemuxBoxLocation payload,
                   Mp4DemuxSampleEntry* entry) {
  if (payload.size < 4 || buffer[payload.offset] != 0) return MP4DEMUX_ERR_FORMAT;
  bool esSeen = false;
  return WalkDescriptors(buffer, {payload.offset + 4, payload.size - 4}, [&](const Descriptor& es) -> uint32_t {
    if (es.tag != 3 || esSeen) return MP4DEMUX_OK;
    esSeen = true;
    Mp4DemuxByteReader reader(buffer + es.payload.offset, es.payload.size);
    if (!reader.Has(3)) return MP4DEMUX_ERR_FORMAT;
    reader.U16();
    uint8_t flags = reader.U8();
    // Flag bits announce optional fields ahead of the nested descriptors: 2 bytes for 0x80, a
    // length byte plus that many bytes for 0x40, and 2 bytes for 0x20. They must be skipped in
    // this order to land on the next descriptor.
    if ((flags & 0x80) && !reader.Skip(2)) return MP4DEMUX_ERR_FORMAT;
    if (flags & 0x40) {
      if (!reader.Has(1)) return MP4DEMUX_ERR_FORMAT;
      if (!reader.Skip(reader.U8())) return MP4DEMUX_ERR_FORMAT;
    }
    if ((flags & 0x20) && !reader.Skip(2)) return MP4DEMUX_ERR_FORMAT;
    // The reader counts from the start of this payload, so its position is added back to get a
    // buffer position.
    Mp4DemuxBoxLocation rest{es.payload.offset + reader.Position(), reader.Left()};
    bool configSeen = false;
    return WalkDescriptors(buffer, rest, [&](const Descriptor& config) -> uint32_t {
      if (config.tag != 4 || configSeen) return MP4DEMUX_OK;
      configSeen = true;
      // The fixed fields take 1 + 1 + 3 + 4 + 4 = 13 bytes, and nested descriptors start right
      // after them.
      if (config.payload.size < 13) return MP4DEMUX_ERR_FORMAT;
      Mp4DemuxByteReader fields(buffer + config.payload.offset, 13);
      Mp4DemuxDecoderConfigRecord& record = entry->decoderConfig;
      record.objectType = fields.U8();
      uint8_t stream = fields.U8();
      // The top 6 bits hold the stream type and the next bit the direction: 0x15 gives streamType
      // 5 and upStream 0.
      record.streamType = stream >> 2;
      record.upStream = (stream >> 1) & 1;
      record.bufferSize = fields.U24();
      record.maxBitrate = fields.U32();
      record.avgBitrate = fields.U32();
      entry->hasDecoderConfig = 1;
      bool infoSeen = false;
      return WalkDescriptors(
          buffer, {config.payload.offset + 13, config.payload.size - 13}, [&](const Descriptor& info) -> uint32_t {
            if (info.tag != 5 || infoSeen) return MP4DEMUX_OK;
            infoSeen = true;
            entry->specificInfo = CopyBytes(context, buffer + info.payload.offset, info.payload.size);
            if (!entry->specificInfo) return MP4DEMUX_ERR_NOMEM;
            entry->specificInfoLength = info.payload.size;
            return MP4DEMUX_OK;
          });
    });
  });
}

// Reads up to count sets, each a 16-bit length followed by its bytes. *setCount rises only when a
// set is complete, so after a failure FreeSets releases just the filled slots. Data that ends
// before the next length field gives fewer sets with success, while a set longer than the
// remaining data is an error.
uint32_t ReadParameterSets(Mp4DemuxContext* context, Mp4DemuxByteReader& reader, uint32_t count,
                           Mp4DemuxParameterSet** sets, uint32_t* setCount) {
  if (count == 0) return MP4DEMUX_OK;
  *sets = static_cast<Mp4DemuxParameterSet*>(Mp4DemuxPoolAlloc(context, 1, sizeof(Mp4DemuxParameterSet) * count));
  if (!*sets) return MP4DEMUX_ERR_NOMEM;
  for (uint32_t i = 0; i < count; ++i) {
    if (!reader.Has(2)) break;
    uint16_t length = reader.U16();
    if (!reader.Has(length)) return MP4DEMUX_ERR_FORMAT;
    (*sets)[i].data = CopyBytes(context, reader.Here(), length);
    if (!(*sets)[i].data) return MP4DEMUX_ERR_NOMEM;
    (*sets)[i].length = length;
    reader.Skip(length);
    ++*setCount;
  }
  return MP4DEMUX_OK;
}

uint32_t ParseAvcC(Mp4DemuxContext* context, const uint8_t* buffer, Mp4DemuxBoxLocation payload,
                   Mp4DemuxSampleEntry* entry) {
  // Six bytes cover the reads up to and including the first set count, so those need no checks of
  // their own.
  if (payload.size < 6) return MP4DEMUX_ERR_FORMAT;
  Mp4DemuxByteReader reader(buffer + payload.offset, payload.size);
  entry->avcVersion = reader.U8();
  entry->avcProfile = reader.U8();
  entry->avcCompatibility = reader.U8();
  entry->avcLevel = reader.U8();
  entry->avcLengthSizeMinusOne = reader.U8() & 3;
  // Only the low 5 bits are the count: 0xE1 declares one set.
  uint32_t spsDeclared = reader.U8() & 0x1F;
  uint32_t result = ReadParameterSets(context, reader, spsDeclared, &entry->sps, &entry->spsCount);
  if (result != MP4DEMUX_OK) return result;
  if (!reader.Has(1)) return MP4DEMUX_ERR_FORMAT;
  uint32_t ppsDeclared = reader.U8();
  return ReadParameterSets(context, reader, ppsDeclared, &entry->pps, &entry->ppsCount);
}

uint32_t ParseSinf(Mp4DemuxContext* context, const uint8_t* buffer, Mp4DemuxBoxLocation payload,
                   Mp4DemuxSampleEntry* entry) {
  auto* record = Mp4DemuxPoolNew<Mp4DemuxProtection>(context, 1);
  if (!record) return MP4DEMUX_ERR_NOMEM;
  // The record is linked before it is filled, so if a later step fails, FreeEntry finds it in the
  // list and releases it. Appending at the tail keeps several sinf boxes in file order.
  Mp4DemuxProtection** tail = &entry->protections;
  while (*tail) tail = &(*tail)->next;
  *tail = record;
  record->data = CopyBytes(context, buffer + payload.offset, payload.size);
  if (!record->data) return MP4DEMUX_ERR_NOMEM;
  record->length = payload.size;
  return Mp4DemuxWalkMemory(buffer, payload, [&](const Mp4DemuxBox& child) -> uint32_t {
    // The whole payload is already kept in record->data; the first frma is decoded as well.
    // Without one the walk succeeds and hasFormat is not set here.
    if (child.type != Mp4DemuxFourCC("frma")) return MP4DEMUX_OK;
    if (child.payloadSize < 4) return MP4DEMUX_ERR_FORMAT;
    record->format = Mp4DemuxLoadU32(buffer + child.payloadOffset);
    record->hasFormat = 1;
    return kMp4DemuxWalkStop;
  });
}

uint32_t Parse3Stp(const uint8_t* buffer, Mp4DemuxBoxLocation payload, Mp4DemuxSampleEntry* entry) {
  Mp4DemuxByteReader reader(buffer + payload.offset, payload.size);
  if (!reader.Has(1)) return MP4DEMUX_ERR_FORMAT;
  uint8_t first = reader.U8();
  // The top 3 bits are the mode and the low 5 the value: 0x25 gives mode 1 and value 5.
  entry->stpMode = first >> 5;
  entry->stpValue = first & 0x1F;
  // Only modes 1 and 2 read further values; in other modes the bytes that follow are ignored.
  if (entry->stpMode == 1 || entry->stpMode == 2) {
    if (!reader.Has(6)) return MP4DEMUX_ERR_FORMAT;
    for (uint16_t& value : entry->stpValues) value = reader.U16();
  }
  return MP4DEMUX_OK;
}

// Supplies a handler type when the caller passes kMp4DemuxKindFromEntryType instead of one. The
// result 0 leads ParseEntry to kind 0.
uint32_t KindFromEntryType(uint32_t type) {
  switch (type) {
    case Mp4DemuxFourCC("encm"):
    case Mp4DemuxFourCC("LBIN"): return Mp4DemuxFourCC("meta");
    case Mp4DemuxFourCC("PNG "):
    case Mp4DemuxFourCC("encv"):
    case Mp4DemuxFourCC("mp4v"): return Mp4DemuxFourCC("vide");
    default: return 0;
  }
}

// Fills entry from one box. The handler type picks the layout: minimum is the payload size
// required, and childrenFrom is where child boxes start, counted from the payload start. On an
// error the entry may be partly filled and is still the caller's to free.
uint32_t ParseEntry(Mp4DemuxContext* context, const uint8_t* buffer, const Mp4DemuxBox& box, uint32_t handler,
                    Mp4DemuxSampleEntry* entry) {
  entry->entryType = box.type;
  if (handler == kMp4DemuxKindFromEntryType) handler = KindFromEntryType(box.type);
  uint64_t minimum = 0;
  uint64_t childrenFrom = 0;
  bool readChildren = true;
  switch (handler) {
    case Mp4DemuxFourCC("vide"):
      minimum = 78;
      childrenFrom = 78;
      entry->kind = 1;
      break;
    case Mp4DemuxFourCC("soun"):
      minimum = 28;
      childrenFrom = 28;
      entry->kind = 3;
      break;
    case Mp4DemuxFourCC("odsm"):
      minimum = 8;
      childrenFrom = 8;
      entry->kind = 4;
      break;
    case Mp4DemuxFourCC("BKDT"):
      minimum = 12;
      readChildren = false;
      entry->kind = 5;
      break;
    case Mp4DemuxFourCC("meta"):
      minimum = 8;
      childrenFrom = 8;
      entry->kind = 6;
      break;
    case Mp4DemuxFourCC("PKDT"):
      minimum = 12;
      readChildren = false;
      entry->kind = 7;
      break;
    case Mp4DemuxFourCC("GRAP"):
      minimum = 32;
      childrenFrom = 32;
      entry->kind = 8;
      break;
    // An unknown handler type is not an error: the entry stays in the list with just its type, so
    // later entries keep their numbers.
    default: entry->kind = 0; return MP4DEMUX_OK;
  }
  // This one check covers the unguarded field reads below, so minimum must grow if a layout reads
  // more. For soun the reads and skips add up to 6 + 2 + 8 + 2 + 2 + 4 + 4 = 28.
  if (box.payloadSize < minimum) return MP4DEMUX_ERR_FORMAT;
  Mp4DemuxByteReader reader(buffer + box.payloadOffset, box.payloadSize);
  reader.Skip(6);
  entry->dataReferenceIndex = reader.U16();
  if (entry->kind == 1) {
    reader.Skip(16);
    entry->width = reader.U16();
    entry->height = reader.U16();
    entry->horizontalResolution = reader.U32();
    entry->verticalResolution = reader.U32();
    reader.Skip(4);
    entry->frameCount = reader.U16();
    for (uint8_t& byte : entry->compressorName) byte = reader.U8();
    entry->depth = reader.U16();
  } else if (entry->kind == 3) {
    reader.Skip(8);
    entry->channelCount = reader.U16();
    entry->sampleSize = reader.U16();
    reader.Skip(4);
    entry->sampleRate = reader.U32();
  } else if (entry->kind == 8) {
    // These reads end at byte 29 of the payload. The children still start at byte 32, because
    // childrenFrom and not the reader's position decides that.
    entry->grapValues16[0] = reader.U16();
    reader.Skip(2);
    entry->grapValues16[1] = reader.U16();
    entry->grapValues16[2] = reader.U16();
    entry->grapValues32[0] = reader.U32();
    entry->grapValues32[1] = reader.U32();
    entry->grapValues16[3] = reader.U16();
    entry->grapValues16[4] = reader.U16();
    entry->grapValue8 = reader.U8();
  }
  if (!readChildren) return MP4DEMUX_OK;
  // Both are taken before the walk because an avcC child changes kind from 1 to 2; testing kind
  // itself would then skip a sinf or uuid box that comes after it.
  const bool visual = entry->kind == 1;
  const bool audio = entry->kind == 3;
  bool stpSeen = false;
  bool uuidDone = false;
  Mp4DemuxBoxLocation children{box.payloadOffset + childrenFrom, box.payloadSize - childrenFrom};
  return Mp4DemuxWalkMemory(buffer, children, [&](const Mp4DemuxBox& child) -> uint32_t {
    switch (child.type) {
      case Mp4DemuxFourCC("avcC"):
        // avcC and esds share configSeen, so in a visual entry the first of them wins and a later
        // one is ignored.
        if (!visual || entry->configSeen) break;
        entry->configSeen = 1;
        entry->configType = child.type;
        entry->kind = 2;
        return ParseAvcC(context, buffer, child.Payload(), entry);
      case Mp4DemuxFourCC("esds"):
        if (!(visual || audio || entry->kind == 4) || entry->configSeen) break;
        entry->configSeen = 1;
        if (visual) entry->configType = child.type;
        return ParseEsds(context, buffer, child.Payload(), entry);
      case Mp4DemuxFourCC("sinf"):
        if (!(visual || audio || entry->kind == 6)) break;
        return ParseSinf(context, buffer, child.Payload(), entry);
      case Mp4DemuxFourCC("uuid"): {
        if (!visual || uuidDone) break;
        Mp4DemuxUuid uuid;
        uint32_t result = Mp4DemuxParseUuid(buffer, child.Payload(), &uuid);
        if (result != MP4DEMUX_OK) return result;
        // uuidDone stays false for other ids, so a 3DDS box further on is still found.
        if (!Mp4DemuxIsMakerTag(uuid, Mp4DemuxFourCC("3DDS"))) break;
        uuidDone = true;
        entry->extra = CopyBytes(context, buffer + uuid.content.offset, uuid.content.size);
        if (!entry->extra) return MP4DEMUX_ERR_NOMEM;
        entry->extraLength = uuid.content.size;
        entry->hasExtra = 1;
        break;
      }
      case Mp4DemuxFourCC("3STP"):
        if (entry->kind != 8 || stpSeen) break;
        stpSeen = true;
        entry->kind = 9;
        return Parse3Stp(buffer, child.Payload(), entry);
      default: break;
    }
    return MP4DEMUX_OK;
  });
}

// count must be the number of filled slots, not the number the file declared, since each counted
// slot's data pointer is freed.
void FreeSets(Mp4DemuxContext* context, Mp4DemuxParameterSet* sets, uint32_t count) {
  if (!sets) return;
  for (uint32_t i = 0; i < count; ++i) Mp4DemuxPoolFree(context, sets[i].data);
  Mp4DemuxPoolFree(context, sets);
}

void FreeEntry(Mp4DemuxContext* context, Mp4DemuxSampleEntry* entry) {
  Mp4DemuxPoolFree(context, entry->specificInfo);
  FreeSets(context, entry->sps, entry->spsCount);
  FreeSets(context, entry->pps, entry->ppsCount);
  Mp4DemuxPoolFree(context, entry->extra);
  for (Mp4DemuxProtection* record = entry->protections; record;) {
    // next has to be saved first, because the record that holds it is freed in this pass.
    Mp4DemuxProtection* next = record->next;
    Mp4DemuxPoolFree(context, record->data);
    Mp4DemuxPoolFree(context, record);
    record = next;
  }
  Mp4DemuxPoolFree(context, entry);
}

}  // namespace

// Appends up to count entries after those already in descriptions. Finding fewer boxes than count
// is a success, so callers should rely on descriptions->count. After an error, entries parsed
// earlier stay in the list for the caller to release.
uint32_t Mp4DemuxParseSampleEntries(Mp4DemuxContext* context, const uint8_t* buffer, uint64_t size, uint32_t count,
                                    uint32_t handlerKind, Mp4DemuxSampleDescriptions* descriptions) {
  Mp4DemuxSampleEntry** tail = &descriptions->first;
  while (*tail) tail = &(*tail)->next;
  // No entries means no header is looked at: the bytes after the count may be anything.
  if (count == 0) return MP4DEMUX_OK;
  uint32_t parsed = 0;
  return Mp4DemuxWalkMemory(buffer, {0, size}, [&](const Mp4DemuxBox& box) -> uint32_t {
    if (parsed >= count) return kMp4DemuxWalkStop;
    auto* entry = Mp4DemuxPoolNew<Mp4DemuxSampleEntry>(context, 1);
    if (!entry) return MP4DEMUX_ERR_NOMEM;
    uint32_t result = ParseEntry(context, buffer, box, handlerKind, entry);
    if (result != MP4DEMUX_OK) {
      // The entry is not in the list yet, so freeing the list later would miss it.
      FreeEntry(context, entry);
      return result;
    }
    *tail = entry;
    tail = &entry->next;
    ++descriptions->count;
    ++parsed;
    // Stopping right after the last entry keeps trailing bytes from being read as one more header.
    return parsed >= count ? kMp4DemuxWalkStop : MP4DEMUX_OK;
  });
}

// The caller owns the result, and *descriptions is written only on success. A track with no stsd
// gives MP4DEMUX_NOT_FOUND before anything is allocated.
uint32_t Mp4DemuxReadSampleDescriptions(Mp4DemuxMovie* movie, const Mp4DemuxTrackTables* tables, uint32_t handlerType,
                                        Mp4DemuxSampleDescriptions** descriptions) {
  if (!Mp4DemuxPresent(tables->stsd)) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxContext* context = movie->context;
  auto* created = Mp4DemuxPoolNew<Mp4DemuxSampleDescriptions>(context, 1);
  if (!created) return MP4DEMUX_ERR_NOMEM;
  created->trackNumber = tables->trackNumber;
  created->handlerType = handlerType;
  uint8_t* buffer = nullptr;
  uint32_t result =
      Mp4DemuxReadBlock(context, movie->file, tables->stsdEntries.offset, tables->stsdEntries.size, &buffer);
  if (result == MP4DEMUX_OK) {
    result =
        Mp4DemuxParseSampleEntries(context, buffer, tables->stsdEntries.size, tables->stsdCount, handlerType, created);
    // Entries hold copies and no pointers into buffer, so it is freed whether or not parsing
    // succeeded.
    Mp4DemuxPoolFree(context, buffer);
  }
  if (result != MP4DEMUX_OK) {
    // This also releases the entries that were added before the failure.
    Mp4DemuxFreeSampleDescriptions(context, created);
    return result;
  }
  *descriptions = created;
  return MP4DEMUX_OK;
}

void Mp4DemuxFreeSampleDescriptions(Mp4DemuxContext* context, Mp4DemuxSampleDescriptions* descriptions) {
  if (!descriptions) return;
  for (Mp4DemuxSampleEntry* entry = descriptions->first; entry;) {
    Mp4DemuxSampleEntry* next = entry->next;
    FreeEntry(context, entry);
    entry = next;
  }
  Mp4DemuxPoolFree(context, descriptions);
}

// Numbers count from 1: 3 moves two links on from the first entry, and 0 is an argument error. The
// entry returned still belongs to descriptions and must not be used after that is freed.
uint32_t Mp4DemuxFindSampleEntry(const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                                 const Mp4DemuxSampleEntry** entry) {
  if (number == 0) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxSampleEntry* current = descriptions->first;
  for (uint32_t i = 1; current && i < number; ++i) current = current->next;
  if (!current) return MP4DEMUX_NOT_FOUND;
  *entry = current;
  return MP4DEMUX_OK;
}
