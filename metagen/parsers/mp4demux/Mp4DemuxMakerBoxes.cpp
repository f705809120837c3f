/*
 * Decodes the maker's boxes in two stages. A first pass records the type and file range of each
 * child in a linked list, and later calls go back to the file to decode a chosen child into
 * profile values, metadata entries or picture tables. New nodes are linked to their parent before
 * they are filled, so when a build fails halfway its free function reaches everything allocated so
 * far. Built structures belong to the caller and go back through the matching free function.
 * Children, entries, references and tables are numbered from 1.
 */
#include "Mp4DemuxMakerBoxes.h"

#include "Mp4DemuxBoxes.h"

namespace {

// The packed form of "und": u, n and d less 0x60 are 0x15, 0x0E and 0x04, which join as three
// 5-bit groups to 0x55C4.
constexpr uint16_t kLanguageUndetermined = 0x55C4;
// Mp4DemuxReadMtdtReference accepts only entries with this encoding and reads their value as a
// list of 12-byte records.
constexpr uint16_t kEncodingReference = 0x0101;

// The number counts matches only, since the decrement runs after the type test has passed. With
// children A, B, A, asking for A number 2 gives the third node. Number 0 wraps at the first match
// and so finds nothing in practice.
const Mp4DemuxMakerChild* FindChild(const Mp4DemuxMakerChild* list, uint32_t type, uint32_t number) {
  for (const Mp4DemuxMakerChild* child = list; child; child = child->next)
    if (child->type == type && --number == 0) return child;
  return nullptr;
}

void FreeEntries(Mp4DemuxContext* context, Mp4DemuxMtdtEntry* entry) {
  while (entry) {
    Mp4DemuxMtdtEntry* next = entry->next;
    // Null for an entry that was left in the file or is empty; the pool ignores a null block.
    Mp4DemuxPoolFree(context, entry->value);
    Mp4DemuxPoolFree(context, entry);
    entry = next;
  }
}

// A NUL-terminated copy of the text at reader's position, measured up to its first NUL.
uint32_t CopyText(Mp4DemuxContext* context, Mp4DemuxByteReader& reader, char** text, uint64_t* length) {
  uint64_t measured = Mp4DemuxStrnlen(reinterpret_cast<const char*>(reader.Here()), reader.Left());
  // An empty text is reported with length 1, while its block holds just the NUL. Other texts
  // report their characters without the NUL.
  uint64_t stored = measured == 0 ? 1 : measured;
  *text = static_cast<char*>(Mp4DemuxPoolAlloc(context, 1, measured + 1));
  if (!*text) return MP4DEMUX_ERR_NOMEM;
  // The pool block arrives zero-filled, so the extra byte already holds the terminator.
  if (measured > 0) Mp4DemuxMemcpy(context, *text, measured + 1, reader.Here(), measured);
  *length = stored;
  // Steps over the NUL only if one was found before the end. For "ab", NUL, "cd" it skips 3 bytes,
  // leaving the reader on the second text that a 'urn ' entry may carry.
  reader.Skip(measured < reader.Left() ? measured + 1 : measured);
  return MP4DEMUX_OK;
}

void FreeTable(Mp4DemuxContext* context, Mp4DemuxPictureTable* table) {
  if (table->references) {
    // Runs over the entries in use, not the array's capacity. ParseDref raises the count before it
    // copies texts, so an entry that failed midway is covered too.
    for (uint32_t i = 0; i < table->referenceCount; ++i) {
      Mp4DemuxPoolFree(context, table->references[i].firstText);
      Mp4DemuxPoolFree(context, table->references[i].secondText);
    }
    Mp4DemuxPoolFree(context, table->references);
  }
  Mp4DemuxFreeSampleDescriptions(context, table->descriptions);
  Mp4DemuxPoolFree(context, table->pictures);
  Mp4DemuxPoolFree(context, table);
}

uint32_t ParseMthd(const uint8_t* buffer, const Mp4DemuxBox& box, Mp4DemuxPictureTable* table) {
  // 24 bytes is the whole version 0 layout: 4 for version and flags, two 4-byte times and the 12
  // bytes required below.
  if (box.payloadSize < 24) return MP4DEMUX_ERR_FORMAT;
  Mp4DemuxByteReader reader(buffer + box.payloadOffset, box.payloadSize);
  uint8_t version = reader.U8();
  reader.Skip(3);
  if (version > 1) return MP4DEMUX_ERR_FORMAT;
  if (version == 1) {
    if (!reader.Has(16)) return MP4DEMUX_ERR_FORMAT;
    table->creationTime = reader.U64();
    table->modificationTime = reader.U64();
  } else {
    table->creationTime = reader.U32();
    table->modificationTime = reader.U32();
  }
  // Version 1 needs 32 bytes in total. A 24-byte one passes both earlier checks and fails here
  // with 4 bytes left. Of these 12 bytes only the first 4 are used.
  if (!reader.Has(12)) return MP4DEMUX_ERR_FORMAT;
  table->tableId = reader.U32();
  // Set last, so the flag vouches for a fully read header; it also makes ParsePictureTable pass
  // over later 'MTHD' boxes.
  table->hasHeader = 1;
  return MP4DEMUX_OK;
}

// A full box of version 0 with a u32 count: an array for the count, lowered to the
// entries of entrySize bytes that fit after it (none allocated for 0).
template <class T>
uint32_t CountedArray(Mp4DemuxContext* context, const uint8_t* buffer, const Mp4DemuxBox& box, uint64_t entrySize,
                      T** array, uint32_t* count) {
  // The size test comes first because it guards the read of the version byte.
  if (box.payloadSize < 8 || buffer[box.payloadOffset] != 0) return MP4DEMUX_ERR_FORMAT;
  uint32_t declared = Mp4DemuxLoadU32(buffer + box.payloadOffset + 4);
  // A declared count beyond the data is lowered rather than refused: 100 entries of 20 bytes in a
  // 48-byte payload become (48 - 8) / 20 = 2. Callers can then read count entries without further
  // bounds checks.
  uint64_t fit = (box.payloadSize - 8) / entrySize;
  *count = declared < fit ? declared : uint32_t(fit);
  if (*count == 0) return MP4DEMUX_OK;
  *array = static_cast<T*>(Mp4DemuxPoolAlloc(context, 1, sizeof(T) * uint64_t(*count)));
  return *array ? MP4DEMUX_OK : MP4DEMUX_ERR_NOMEM;
}

uint32_t ParseDref(Mp4DemuxContext* context, const uint8_t* buffer, const Mp4DemuxBox& dref,
                   Mp4DemuxPictureTable* table) {
  // Every entry takes at least 8 bytes, which bounds the array.
  uint32_t capacity = 0;
  uint32_t result = CountedArray(context, buffer, dref, 8, &table->references, &capacity);
  if (result != MP4DEMUX_OK) return result;
  // Set even when there are no entries, so an empty 'dref' can be told from a missing one.
  table->hasReferences = 1;
  if (capacity == 0) return MP4DEMUX_OK;
  return Mp4DemuxWalkMemory(buffer, {dref.payloadOffset + 8, dref.payloadSize - 8},
                            [&](const Mp4DemuxBox& box) -> uint32_t {
                              if (table->referenceCount >= capacity) return kMp4DemuxWalkStop;
                              // A type other than 'url ' and 'urn ' still takes a slot with just
                              // its type, which keeps later entries at their position in the box.
                              Mp4DemuxDataReference& reference = table->references[table->referenceCount++];
                              reference.type = box.type;
                              Mp4DemuxByteReader reader(buffer + box.payloadOffset, box.payloadSize);
                              uint32_t copied = MP4DEMUX_OK;
                              if (box.type == Mp4DemuxFourCC("url ")) {
                                if (!reader.Has(4) || buffer[box.payloadOffset] != 0) return MP4DEMUX_ERR_FORMAT;
                                // The version byte was checked to be 0, and the mask leaves the 24
                                // flag bits. In the format, flag 1 means the data is in the same
                                // file, so no text is read for it.
                                uint32_t flags = reader.U32() & 0xFFFFFF;
                                if (flags != 1 && reader.Left() > 0)
                                  copied = CopyText(context, reader, &reference.firstText, &reference.firstLength);
                              } else if (box.type == Mp4DemuxFourCC("urn ")) {
                                // Five bytes are the 4 of version and flags plus at least one of
                                // the name, which this type must have.
                                if (!reader.Has(5) || buffer[box.payloadOffset] != 0) return MP4DEMUX_ERR_FORMAT;
                                reader.U32();
                                copied = CopyText(context, reader, &reference.firstText, &reference.firstLength);
                                // The second text is optional; without it the pointer stays null.
                                if (copied == MP4DEMUX_OK && reader.Left() > 0)
                                  copied = CopyText(context, reader, &reference.secondText, &reference.secondLength);
                              }
                              if (copied != MP4DEMUX_OK) return copied;
                              // Ends the walk as soon as the array is full, so bytes after the
                              // last counted entry are not parsed as boxes.
                              return table->referenceCount >= capacity ? kMp4DemuxWalkStop : MP4DEMUX_OK;
                            });
}

uint32_t ParseMdst(Mp4DemuxContext* context, const uint8_t* buffer, const Mp4DemuxBox& box,
                   Mp4DemuxPictureTable* table) {
  uint32_t count = 0;
  // A record takes 20 bytes in the box: three u32 values that are kept and 8 bytes that are
  // skipped.
  uint32_t result = CountedArray(context, buffer, box, 20, &table->pictures, &count);
  if (result != MP4DEMUX_OK) return result;
  table->hasPictures = 1;
  if (count == 0) return MP4DEMUX_OK;
  // No bounds checks are needed in the loop, because CountedArray already lowered count to the
  // records that fit.
  Mp4DemuxByteReader reader(buffer + box.payloadOffset + 8, box.payloadSize - 8);
  for (uint32_t i = 0; i < count; ++i) {
    table->pictures[i].descriptionNumber = reader.U32();
    table->pictures[i].dataOffset = reader.U32();
    table->pictures[i].dataSize = reader.U32();
    reader.Skip(8);
  }
  table->pictureCount = count;
  return MP4DEMUX_OK;
}

// Box offsets index buffer directly, since it holds the 'MTSM' content from its first byte. The
// first box of each kind wins and repeats are skipped. A missing kind is no error; the has flags
// and the descriptions pointer tell what was there.
uint32_t ParsePictureTable(Mp4DemuxContext* context, const uint8_t* buffer, uint64_t size,
                           Mp4DemuxPictureTable* table) {
  // Needs its own flag because a first 'dinf' without a 'dref' leaves hasReferences at 0, yet
  // still rules out a second 'dinf'.
  bool dinfDone = false;
  return Mp4DemuxWalkMemory(buffer, {0, size}, [&](const Mp4DemuxBox& box) -> uint32_t {
    switch (box.type) {
      case Mp4DemuxFourCC("MTHD"):
        if (!table->hasHeader) return ParseMthd(buffer, box, table);
        break;
      case Mp4DemuxFourCC("dinf"):
        if (dinfDone) break;
        dinfDone = true;
        return Mp4DemuxWalkMemory(buffer, box.Payload(), [&](const Mp4DemuxBox& child) -> uint32_t {
          if (child.type != Mp4DemuxFourCC("dref")) return MP4DEMUX_OK;
          uint32_t result = ParseDref(context, buffer, child, table);
          // Only the first 'dref' counts. A second one would overwrite the references pointer and
          // lose the first array.
          return result == MP4DEMUX_OK ? kMp4DemuxWalkStop : result;
        });
      case Mp4DemuxFourCC("MDST"):
        if (!table->hasPictures) return ParseMdst(context, buffer, box, table);
        break;
      case Mp4DemuxFourCC("stsd"): {
        // The pointer doubles as the "seen" flag. It is set before the entries are parsed, so
        // FreeTable gets hold of them even if parsing fails.
        if (table->descriptions) break;
        if (box.payloadSize < 8 || buffer[box.payloadOffset] != 0) return MP4DEMUX_ERR_FORMAT;
        table->descriptions = Mp4DemuxPoolNew<Mp4DemuxSampleDescriptions>(context, 1);
        if (!table->descriptions) return MP4DEMUX_ERR_NOMEM;
        // No handler box is consulted for a picture table, so the type is set here instead.
        table->descriptions->handlerType = Mp4DemuxFourCC("vide");
        uint32_t count = Mp4DemuxLoadU32(buffer + box.payloadOffset + 4);
        return Mp4DemuxParseSampleEntries(context, buffer + box.payloadOffset + 8, box.payloadSize - 8, count,
                                          kMp4DemuxKindFromEntryType, table->descriptions);
      }
      default: break;
    }
    return MP4DEMUX_OK;
  });
}

}  // namespace

// Appends to whatever *list already holds, so it must be null or a valid list on entry, and
// maximum limits only what this call adds. On failure the nodes linked so far stay on the list for
// the caller to free.
uint32_t Mp4DemuxReadMakerChildren(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation range, uint32_t maximum,
                                   Mp4DemuxMakerChild** list) {
  Mp4DemuxMakerChild** tail = list;
  while (*tail) tail = &(*tail)->next;
  uint32_t taken = 0;
  // Without this exit one node would be added, because the limit is tested after a child is taken.
  if (maximum == 0) return MP4DEMUX_OK;
  return Mp4DemuxWalkFileRange(context, file, range, [&](const Mp4DemuxBox& box) -> uint32_t {
    auto* child = Mp4DemuxPoolNew<Mp4DemuxMakerChild>(context, 1);
    if (!child) return MP4DEMUX_ERR_NOMEM;
    *tail = child;
    tail = &child->next;
    child->type = box.type;
    // Marks a child without a leading count. A real one is read from 2 bytes and cannot exceed
    // 0xFFFF.
    child->leading = 0xFFFFFFFF;
    child->box = box.BoxLocation();
    child->payload = box.Payload();
    switch (box.type) {
      case Mp4DemuxFourCC("MTDT"):
      case Mp4DemuxFourCC("MTDF"): {
        if (box.payloadSize < 2) return MP4DEMUX_ERR_FORMAT;
        uint8_t bytes[2];
        uint32_t result = Mp4DemuxReadAt(context, file, box.payloadOffset, bytes, 2);
        if (result != MP4DEMUX_OK) return result;
        child->leading = (uint32_t(bytes[0]) << 8) | bytes[1];
        // The content starts after the 2-byte count, where Mp4DemuxBuildMtdt begins reading
        // entries.
        child->content = {box.payloadOffset + 2, box.payloadSize - 2};
        break;
      }
      case Mp4DemuxFourCC("MTSM"):
      case Mp4DemuxFourCC("MVPL"):
      case Mp4DemuxFourCC("UASI"): child->content = box.Payload(); break;
      default: break;
    }
    return ++taken >= maximum ? kMp4DemuxWalkStop : MP4DEMUX_OK;
  });
}

void Mp4DemuxFreeMakerChildren(Mp4DemuxContext* context, Mp4DemuxMakerChild* list) {
  while (list) {
    Mp4DemuxMakerChild* next = list->next;
    Mp4DemuxPoolFree(context, list);
    list = next;
  }
}

uint32_t Mp4DemuxReadProfile(Mp4DemuxMovie* movie, uint32_t type, uint32_t number, uint32_t values[10]) {
  const Mp4DemuxMakerChild* child = FindChild(movie->profList, type, number);
  if (!child) return MP4DEMUX_NOT_FOUND;
  // 'FPRF' needs 12 bytes, 'VPRF' 44 and any other type 36, each including 4 bytes of version and
  // flags. The local buffer fits the largest. A longer payload is accepted and its tail ignored.
  uint64_t needed = type == Mp4DemuxFourCC("FPRF") ? 12 : type == Mp4DemuxFourCC("VPRF") ? 44 : 36;
  if (child->payload.size < needed) return MP4DEMUX_ERR_FORMAT;
  uint8_t bytes[44];
  uint32_t result = Mp4DemuxReadAt(movie->context, movie->file, child->payload.offset, bytes, needed);
  if (result != MP4DEMUX_OK) return result;
  if (bytes[0] != 0) return MP4DEMUX_ERR_FORMAT;
  // Gives 1 value for 'FPRF', (44 - 4) / 4 = 10 for 'VPRF', which fills the caller's array, and 8
  // otherwise. Elements beyond the count are left as they were.
  uint64_t count = type == Mp4DemuxFourCC("FPRF") ? 1 : (needed - 4) / 4;
  for (uint64_t i = 0; i < count; ++i) values[i] = Mp4DemuxLoadU32(bytes + 4 + 4 * i);
  return MP4DEMUX_OK;
}

// Track number 0 selects the movie's own list, any other number that track's list; only the first
// 'MTDT' child is used. Values up to inlineLimit bytes are read at once, while larger ones keep
// just their file range for Mp4DemuxLoadMtdtValue.
uint32_t Mp4DemuxBuildMtdt(Mp4DemuxMovie* movie, uint32_t trackNumber, uint32_t inlineLimit, Mp4DemuxMtdt** mtdt) {
  const Mp4DemuxMakerChild* list = movie->usmt;
  if (trackNumber != 0) {
    Mp4DemuxTrackRecord* track = Mp4DemuxFindTrack(movie, trackNumber);
    if (!track) return MP4DEMUX_NOT_FOUND;
    list = track->usmt;
  }
  const Mp4DemuxMakerChild* child = FindChild(list, Mp4DemuxFourCC("MTDT"), 1);
  if (!child) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxContext* context = movie->context;
  auto* created = Mp4DemuxPoolNew<Mp4DemuxMtdt>(context, 1);
  if (!created) return MP4DEMUX_ERR_NOMEM;
  Mp4DemuxMtdtEntry** tail = &created->first;
  uint64_t position = child->content.offset;
  const uint64_t end = child->content.offset + child->content.size;
  uint32_t result = MP4DEMUX_OK;
  // Ends at the declared count or when fewer than 6 bytes remain, and finding fewer entries than
  // declared is no error. The count in the result is the number built. The subtraction cannot
  // wrap, because position never moves past end.
  while (result == MP4DEMUX_OK && created->count < child->leading && end - position >= 6) {
    uint8_t header[10];
    result = Mp4DemuxReadAt(context, movie->file, position, header, 6);
    if (result != MP4DEMUX_OK) break;
    // The size covers the whole entry, including these 2 bytes and the 4-byte type.
    uint64_t entrySize = (uint32_t(header[0]) << 8) | header[1];
    if (entrySize < 6) {
      result = MP4DEMUX_ERR_FORMAT;
      break;
    }
    // An entry running past the end is cut to the bytes present instead of being refused.
    if (entrySize > end - position) entrySize = end - position;
    // Language and encoding take 4 more bytes, so 10 is the smallest valid entry. The checks above
    // keep the size at 6 or more, so the subtraction cannot wrap.
    if (entrySize - 6 < 4) {
      result = MP4DEMUX_ERR_FORMAT;
      break;
    }
    result = Mp4DemuxReadAt(context, movie->file, position + 6, header + 6, 4);
    if (result != MP4DEMUX_OK) break;
    auto* entry = Mp4DemuxPoolNew<Mp4DemuxMtdtEntry>(context, 1);
    if (!entry) {
      result = MP4DEMUX_ERR_NOMEM;
      break;
    }
    *tail = entry;
    tail = &entry->next;
    ++created->count;
    entry->type = Mp4DemuxLoadU32(header + 2);
    uint16_t languageWord = uint16_t((header[6] << 8) | header[7]);
    // The top bit is a flag and the low 15 bits the language: 0xD5C4 gives flag 1 and language
    // 0x55C4.
    entry->languageFlag = languageWord >> 15;
    entry->language = languageWord & 0x7FFF;
    entry->encoding = uint16_t((header[8] << 8) | header[9]);
    // The value follows the 10 header bytes: an entry of 30 bytes at 100 has its value at 110 with
    // size 20.
    entry->location = {position + 10, entrySize - 10};
    if (entry->location.size <= inlineLimit) {
      // Also set for an empty value, whose pointer stays null, so loaded alone does not promise a
      // block.
      entry->loaded = 1;
      if (entry->location.size > 0)
        result = Mp4DemuxReadBlock(context, movie->file, entry->location.offset, entry->location.size, &entry->value);
    }
    position += entrySize;
  }
  if (result != MP4DEMUX_OK) {
    Mp4DemuxFreeMtdt(context, created);
    return result;
  }
  *mtdt = created;
  return MP4DEMUX_OK;
}

void Mp4DemuxFreeMtdt(Mp4DemuxContext* context, Mp4DemuxMtdt* mtdt) {
  if (!mtdt) return;
  FreeEntries(context, mtdt->first);
  Mp4DemuxPoolFree(context, mtdt);
}

// Position in the list decides, counted from 1. The output pointer is written only when the entry
// exists.
uint32_t Mp4DemuxFindMtdtEntry(const Mp4DemuxMtdt* mtdt, uint32_t number, const Mp4DemuxMtdtEntry** entry) {
  if (number == 0) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxMtdtEntry* current = mtdt->first;
  for (uint32_t i = 1; current && i < number; ++i) current = current->next;
  if (!current) return MP4DEMUX_NOT_FOUND;
  *entry = current;
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxLoadMtdtValue(Mp4DemuxMovie* movie, const Mp4DemuxMtdtEntry* entry, uint8_t** value, uint64_t* size) {
  uint64_t length = entry->location.size;
  if (length == 0) return MP4DEMUX_NOT_FOUND;
  if (entry->loaded) {
    // The caller gets its own copy even of a loaded value, so it frees the result the same way in
    // both cases and the entry stays intact.
    auto* copy = static_cast<uint8_t*>(Mp4DemuxPoolAlloc(movie->context, 1, length));
    if (!copy) return MP4DEMUX_ERR_NOMEM;
    Mp4DemuxMemcpy(movie->context, copy, length, entry->value, length);
    *value = copy;
  } else {
    // Entries from Mp4DemuxBuildMtdt have a 16-bit size, so their values are at most 65525 bytes
    // and the mask leaves them unchanged.
    length &= 0xFFFFFFFF;
    if (length == 0) return MP4DEMUX_NOT_FOUND;
    uint32_t result = Mp4DemuxReadBlock(movie->context, movie->file, entry->location.offset, length, value);
    if (result != MP4DEMUX_OK) return result;
  }
  *size = length;
  return MP4DEMUX_OK;
}

// The first entry with type 10, undetermined language and encoding 0 settles the outcome: if its
// value is bad, the error is returned and no later entry is tried. The outputs are written only on
// success.
uint32_t Mp4DemuxFindType10Entry(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t* number,
                                 const Mp4DemuxMtdtEntry** found, uint32_t* value32, uint8_t* value8,
                                 uint16_t* value16) {
  uint32_t index = 0;
  for (const Mp4DemuxMtdtEntry* entry = mtdt->first; entry; entry = entry->next) {
    // Counts every entry, not only matches, so the number given back also works with
    // Mp4DemuxFindMtdtEntry.
    ++index;
    if (entry->type != 10 || entry->language != kLanguageUndetermined || entry->encoding != 0) continue;
    uint8_t* value = nullptr;
    uint64_t size = 0;
    uint32_t result = Mp4DemuxLoadMtdtValue(movie, entry, &value, &size);
    // A matching entry without a value is malformed; passing on "not found" would wrongly say that
    // no entry matched.
    if (result == MP4DEMUX_NOT_FOUND) return MP4DEMUX_ERR_FORMAT;
    if (result != MP4DEMUX_OK) return result;
    // The fields read are a u32 at 0, a byte at 4 and a u16 at 6; byte 5 is not used.
    if (size < 8) result = MP4DEMUX_ERR_FORMAT;
    if (result == MP4DEMUX_OK) {
      *value32 = Mp4DemuxLoadU32(value);
      *value8 = value[4];
      *value16 = uint16_t((value[6] << 8) | value[7]);
      *number = index;
      *found = entry;
    }
    Mp4DemuxPoolFree(movie->context, value);
    return result;
  }
  return MP4DEMUX_NOT_FOUND;
}

// The number picks the entry and index the record inside its value, both from 1. A wrong encoding
// or index 0 is an argument error, while an index past the last record is "not found".
uint32_t Mp4DemuxReadMtdtReference(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t number, uint32_t index,
                                   Mp4DemuxMtdtReference* reference) {
  const Mp4DemuxMtdtEntry* entry = nullptr;
  uint32_t result = Mp4DemuxFindMtdtEntry(mtdt, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  if (entry->encoding != kEncodingReference || index == 0) return MP4DEMUX_ERR_ARG;
  uint8_t* value = nullptr;
  uint64_t size = 0;
  result = Mp4DemuxLoadMtdtValue(movie, entry, &value, &size);
  if (result == MP4DEMUX_NOT_FOUND) return MP4DEMUX_ERR_FORMAT;
  if (result != MP4DEMUX_OK) return result;
  if (size < 12) {
    result = MP4DEMUX_ERR_FORMAT;
  } else {
    uint32_t count = Mp4DemuxLoadU32(value + 8);
    // The records start after 12 bytes, the last 4 of which are the count. A 40-byte value has
    // room for (40 - 12) / 12 = 2 records, whatever the count says.
    uint64_t present = (size - 12) / 12;
    uint64_t usable = count < present ? count : present;
    if (index > usable) {
      result = MP4DEMUX_NOT_FOUND;
    } else {
      // Index 2 starts at byte 24. Only the first 8 bytes of the 12-byte record are read.
      const uint8_t* record = value + 12 + 12 * uint64_t(index - 1);
      reference->tableId = Mp4DemuxLoadU32(record);
      reference->pictureNumber = Mp4DemuxLoadU32(record + 4);
    }
  }
  Mp4DemuxPoolFree(movie->context, value);
  return result;
}

// Needs a 'USMT' payload to be present. If that holds no 'MTSM' child, the result is an empty
// structure with count 0, not "not found".
uint32_t Mp4DemuxBuildMtsm(Mp4DemuxMovie* movie, Mp4DemuxMtsm** mtsm) {
  if (!Mp4DemuxPresent(movie->usmtPayload)) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxContext* context = movie->context;
  auto* created = Mp4DemuxPoolNew<Mp4DemuxMtsm>(context, 1);
  if (!created) return MP4DEMUX_ERR_NOMEM;
  Mp4DemuxPictureTable** tail = &created->first;
  uint32_t result = MP4DEMUX_OK;
  for (const Mp4DemuxMakerChild* child = movie->usmt; child && result == MP4DEMUX_OK; child = child->next) {
    if (child->type != Mp4DemuxFourCC("MTSM")) continue;
    auto* table = Mp4DemuxPoolNew<Mp4DemuxPictureTable>(context, 1);
    if (!table) {
      result = MP4DEMUX_ERR_NOMEM;
      break;
    }
    *tail = table;
    tail = &table->next;
    ++created->count;
    uint8_t* buffer = nullptr;
    result = Mp4DemuxReadBlock(context, movie->file, child->content.offset, child->content.size, &buffer);
    if (result != MP4DEMUX_OK) break;
    result = ParsePictureTable(context, buffer, child->content.size, table);
    // Runs whether or not parsing succeeded; texts and picture records were copied into blocks of
    // their own.
    Mp4DemuxPoolFree(context, buffer);
  }
  if (result != MP4DEMUX_OK) {
    Mp4DemuxFreeMtsm(context, created);
    return result;
  }
  *mtsm = created;
  return MP4DEMUX_OK;
}

void Mp4DemuxFreeMtsm(Mp4DemuxContext* context, Mp4DemuxMtsm* mtsm) {
  if (!mtsm) return;
  for (Mp4DemuxPictureTable* table = mtsm->first; table;) {
    Mp4DemuxPictureTable* next = table->next;
    FreeTable(context, table);
    table = next;
  }
  Mp4DemuxPoolFree(context, mtsm);
}

// Goes by position among the 'MTSM' boxes, counted from 1, and does not compare the tableId from
// the table's header.
uint32_t Mp4DemuxFindPictureTable(const Mp4DemuxMtsm* mtsm, uint32_t number, const Mp4DemuxPictureTable** table) {
  if (number == 0) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxPictureTable* current = mtsm->first;
  for (uint32_t i = 1; current && i < number; ++i) current = current->next;
  if (!current) return MP4DEMUX_NOT_FOUND;
  *table = current;
  return MP4DEMUX_OK;
}
