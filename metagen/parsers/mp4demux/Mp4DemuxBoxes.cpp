/*
 * Reads MP4 box headers, maps the top-level boxes of a file and answers small queries from that
 * map. The two header readers, one for the file and one for memory, pass their raw size through
 * one shared rule, so walks over either source treat sizes alike. Mp4DemuxWalkFile has to run
 * first: it fills the movie record, and the presence flags, file type and brand queries work from
 * those fields. A location already present in the record is not replaced by a later box of the
 * same type. An error from a handler ends its walk and becomes the walk's result.
 */
#include "Mp4DemuxBoxes.h"

#include "Mp4DemuxFragments.h"
#include "Mp4DemuxHeaders.h"
#include "Mp4DemuxMakerBoxes.h"

namespace {

constexpr uint32_t kMakerWord1 = 0x21D24FCE;
constexpr uint32_t kMakerWord2 = 0xBB88695C;
constexpr uint32_t kMakerWord3 = 0xFAC9C740;
constexpr uint32_t kOtherUuid[4] = {0x508E0CF1, 0x21864CCF, 0xAAB26344, 0xD2498006};

// Applies the size rules to a header's raw size field.
uint32_t FinishBox(uint64_t start, uint64_t room, uint64_t size, uint32_t type, uint64_t headerLength,
                   Mp4DemuxBox* box) {
  // Zero means the box runs to the end of its room, so it is replaced before the minimum check
  // would reject it.
  if (size == 0) size = room;
  // A size smaller than the header that carried it is malformed: 12 passes with an 8-byte header
  // but fails with a 16-byte one.
  if (size < 8 || size < headerLength) return MP4DEMUX_ERR_FORMAT;
  // A box that claims more than its room is cut to fit, so a walk cannot step past the end.
  // Callers have checked that room covers the header, which keeps the payload subtraction from
  // wrapping. With start 100, room 50, raw size 80 and an 8-byte header, the box gets 50 bytes and
  // a 42-byte payload at 108.
  if (size > room) size = room;
  box->type = type;
  box->boxOffset = start;
  box->boxSize = size;
  box->payloadOffset = start + headerLength;
  box->payloadSize = size - headerLength;
  return MP4DEMUX_OK;
}

// Tests the last three id words against the maker constants; the first word is left free to serve
// as the tag. Callers must have checked for at least 16 payload bytes, or the content size would
// wrap. The content offset keeps the payload's base, be it a file offset or a buffer position.
void FillUuid(const uint8_t* bytes, Mp4DemuxBoxLocation payload, Mp4DemuxUuid* uuid) {
  for (int i = 0; i < 4; ++i) uuid->words[i] = Mp4DemuxLoadU32(bytes + 4 * i);
  uuid->makerForm = uuid->words[1] == kMakerWord1 && uuid->words[2] == kMakerWord2 && uuid->words[3] == kMakerWord3;
  uuid->content = {payload.offset + 16, payload.size - 16};
}

bool IsOtherUuid(const Mp4DemuxUuid& uuid) {
  for (int i = 0; i < 4; ++i)
    if (uuid.words[i] != kOtherUuid[i]) return false;
  return true;
}

// The content must start with a zero byte; bytes 4 to 7 give the child count and the children
// follow from byte 8. profBox is set only after the children have been read, because its presence
// marks this box as done.
uint32_t ReadProf(Mp4DemuxMovie* movie, const Mp4DemuxBox& box, const Mp4DemuxUuid& uuid) {
  if (uuid.content.size < 8) return MP4DEMUX_ERR_FORMAT;
  uint8_t header[8];
  uint32_t result = Mp4DemuxReadAt(movie->context, movie->file, uuid.content.offset, header, 8);
  if (result != MP4DEMUX_OK) return result;
  if (header[0] != 0) return MP4DEMUX_ERR_FORMAT;
  uint32_t count = Mp4DemuxLoadU32(header + 4);
  result = Mp4DemuxReadMakerChildren(movie->context, movie->file, {uuid.content.offset + 8, uuid.content.size - 8},
                                     count, &movie->profList);
  if (result != MP4DEMUX_OK) return result;
  movie->profBox = box.BoxLocation();
  movie->profContent = uuid.content;
  return MP4DEMUX_OK;
}

// Sorts a file-level uuid box by its id. Unknown ids and unlisted maker tags are passed over with
// success, but a payload too short for the id is an error that ends the file walk.
uint32_t WalkTopLevelUuid(Mp4DemuxMovie* movie, const Mp4DemuxBox& box) {
  Mp4DemuxUuid uuid;
  uint32_t result = Mp4DemuxReadUuid(movie->context, movie->file, box.Payload(), &uuid);
  if (result != MP4DEMUX_OK) return result;
  if (uuid.makerForm) {
    switch (uuid.words[0]) {
      case Mp4DemuxFourCC("PROF"):
        if (!Mp4DemuxPresent(movie->profBox)) return ReadProf(movie, box, uuid);
        break;
      case Mp4DemuxFourCC("LICI"):
        if (!Mp4DemuxPresent(movie->liciBox)) {
          // No count field is read for this box, so the largest 32-bit value is passed as the
          // count.
          result = Mp4DemuxReadMakerChildren(movie->context, movie->file, uuid.content, 0xFFFFFFFF, &movie->liciList);
          if (result != MP4DEMUX_OK) return result;
          movie->liciBox = box.BoxLocation();
          movie->liciContent = uuid.content;
        }
        break;
      case Mp4DemuxFourCC("MTSD"):
        if (!Mp4DemuxPresent(movie->mtsdBox)) {
          // Only the position is kept; the content is not read during the walk.
          movie->mtsdBox = box.BoxLocation();
          movie->mtsdContent = uuid.content;
        }
        break;
      default: break;
    }
  } else if (IsOtherUuid(uuid) && !Mp4DemuxPresent(movie->otherUuidBox)) {
    movie->otherUuidBox = box.BoxLocation();
    movie->otherUuidContent = uuid.content;
  }
  return MP4DEMUX_OK;
}

}  // namespace

uint32_t Mp4DemuxReadBoxHeader(Mp4DemuxContext* context, void* file, uint64_t start, uint64_t room, Mp4DemuxBox* box) {
  if (room < 8) return MP4DEMUX_ERR_FORMAT;
  uint8_t header[16];
  uint32_t result = Mp4DemuxReadAt(context, file, start, header, 8);
  if (result != MP4DEMUX_OK) return result;
  uint64_t size = Mp4DemuxLoadU32(header);
  uint32_t type = Mp4DemuxLoadU32(header + 4);
  uint64_t headerLength = 8;
  if (size == 1) {
    if (room < 16) return MP4DEMUX_ERR_FORMAT;
    uint64_t got = 0;
    // This read takes no offset: it carries on where the 8-byte read above stopped, so no other
    // access to the file may come between them. A short read counts as an I/O error.
    if (Mp4DemuxRead(context, file, header + 8, 8, &got) != MP4DEMUX_OK || got != 8) return MP4DEMUX_ERR_IO;
    size = Mp4DemuxLoadU64(header + 8);
    headerLength = 16;
  }
  return FinishBox(start, room, size, type, headerLength, box);
}

// Applies the same checks as the file version but reads the header in place, so room is the only
// guard against running off the buffer.
uint32_t Mp4DemuxParseBoxHeader(const uint8_t* buffer, uint64_t position, uint64_t room, Mp4DemuxBox* box) {
  if (room < 8) return MP4DEMUX_ERR_FORMAT;
  const uint8_t* header = buffer + position;
  uint64_t size = Mp4DemuxLoadU32(header);
  uint32_t type = Mp4DemuxLoadU32(header + 4);
  uint64_t headerLength = 8;
  if (size == 1) {
    if (room < 16) return MP4DEMUX_ERR_FORMAT;
    size = Mp4DemuxLoadU64(header + 8);
    headerLength = 16;
  }
  return FinishBox(position, room, size, type, headerLength, box);
}

uint32_t Mp4DemuxReadUuid(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation payload, Mp4DemuxUuid* uuid) {
  if (payload.size < 16) return MP4DEMUX_ERR_FORMAT;
  uint8_t bytes[16];
  uint32_t result = Mp4DemuxReadAt(context, file, payload.offset, bytes, 16);
  if (result != MP4DEMUX_OK) return result;
  FillUuid(bytes, payload, uuid);
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxParseUuid(const uint8_t* buffer, Mp4DemuxBoxLocation payload, Mp4DemuxUuid* uuid) {
  if (payload.size < 16) return MP4DEMUX_ERR_FORMAT;
  FillUuid(buffer + payload.offset, payload, uuid);
  return MP4DEMUX_OK;
}

// The tag counts only when the other three words hold the maker id, so words[0] must not be
// compared on its own.
bool Mp4DemuxIsMakerTag(const Mp4DemuxUuid& uuid, uint32_t tag) { return uuid.makerForm && uuid.words[0] == tag; }

uint32_t Mp4DemuxWalkFile(Mp4DemuxMovie* movie, uint64_t fileSize) {
  Mp4DemuxContext* context = movie->context;
  void* file = movie->file;
  uint32_t result = Mp4DemuxWalkFileRange(context, file, {0, fileSize}, [&](const Mp4DemuxBox& box) -> uint32_t {
    uint32_t childResult = MP4DEMUX_OK;
    switch (box.type) {
      case Mp4DemuxFourCC("ftyp"):
        if (!Mp4DemuxPresent(movie->ftyp)) movie->ftyp = box.Payload();
        break;
      case Mp4DemuxFourCC("moov"):
        if (!Mp4DemuxPresent(movie->moovPayload)) {
          // The children are walked before the box is recorded, so a failed moov walk leaves
          // moovPayload unset and ends the file walk.
          childResult = Mp4DemuxWalkMoov(context, file, box.Payload(), movie);
          if (childResult != MP4DEMUX_OK) return childResult;
          movie->moovBox = box.BoxLocation();
          movie->moovPayload = box.Payload();
        }
        break;
      case Mp4DemuxFourCC("moof"):
        // Only the location of the first moof is noted; its children are not walked here.
        if (!Mp4DemuxPresent(movie->firstMoof)) movie->firstMoof = box.BoxLocation();
        break;
      case Mp4DemuxFourCC("mfra"):
        if (!Mp4DemuxPresent(movie->mfraPayload)) {
          childResult = Mp4DemuxWalkMfra(context, file, box.Payload(), movie);
          if (childResult != MP4DEMUX_OK) return childResult;
          movie->mfraBox = box.BoxLocation();
          movie->mfraPayload = box.Payload();
        }
        break;
      case Mp4DemuxFourCC("mdri"):
        if (!Mp4DemuxPresent(movie->mdriPayload)) {
          movie->mdriBox = box.BoxLocation();
          movie->mdriPayload = box.Payload();
        }
        break;
      case Mp4DemuxFourCC("uuid"):
        childResult = WalkTopLevelUuid(movie, box);
        if (childResult != MP4DEMUX_OK) return childResult;
        break;
      default: break;
    }
    // With walkOption 0 the walk ends at the first moof. In a file laid out as ftyp, moov, moof,
    // mdat, mfra, the mfra is then left to the search below, while other option values reach it in
    // the walk.
    if (movie->walkOption == 0 && Mp4DemuxPresent(movie->firstMoof)) return kMp4DemuxWalkStop;
    return MP4DEMUX_OK;
  });
  if (result != MP4DEMUX_OK) return result;
  // Only a file with a moof gets the separate mfra search, and the result of that search, errors
  // included, becomes the result of the whole walk.
  if (Mp4DemuxPresent(movie->firstMoof) && !Mp4DemuxPresent(movie->mfraPayload))
    return Mp4DemuxFindMfra(context, file, fileSize, movie);
  return MP4DEMUX_OK;
}

// Builds the mask from the movie record without touching the file, so it shows only what was
// reached: an mdri after the moof that stopped the walk has no flag.
uint32_t Mp4DemuxGetPresenceFlags(const Mp4DemuxMovie* movie) {
  uint32_t flags = 0;
  if (Mp4DemuxPresent(movie->mehd)) flags |= kMp4DemuxFlagMehd;
  if (movie->trexList) flags |= kMp4DemuxFlagTrex;
  if (Mp4DemuxPresent(movie->firstMoof)) flags |= kMp4DemuxFlagMoof;
  if (Mp4DemuxPresent(movie->mfraPayload)) flags |= kMp4DemuxFlagMfra;
  if (Mp4DemuxPresent(movie->ftyp)) flags |= kMp4DemuxFlagFtyp;
  if (Mp4DemuxPresent(movie->profBox)) flags |= kMp4DemuxFlagProf;
  if (Mp4DemuxPresent(movie->moovPayload)) flags |= kMp4DemuxFlagMoov;
  if (Mp4DemuxPresent(movie->iods)) flags |= kMp4DemuxFlagIods;
  if (Mp4DemuxPresent(movie->liciBox)) flags |= kMp4DemuxFlagLici;
  if (Mp4DemuxPresent(movie->mtsdBox)) flags |= kMp4DemuxFlagMtsd;
  if (Mp4DemuxPresent(movie->otherUuidBox)) flags |= kMp4DemuxFlagOtherUuid;
  if (Mp4DemuxPresent(movie->mdriBox)) flags |= kMp4DemuxFlagMdri;
  return flags;
}

// track and tables may each be null, and boxes that would fill a null one are skipped. mdia is
// walked either way and receives both pointers.
uint32_t Mp4DemuxWalkTrak(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation trakPayload,
                          Mp4DemuxTrackRecord* track, Mp4DemuxTrackTables* tables) {
  // Nothing is recorded here for mdia and edts that could be tested for presence, so these flags
  // limit the walk to the first of each.
  bool mdiaDone = false;
  bool edtsDone = false;
  return Mp4DemuxWalkFileRange(context, file, trakPayload, [&](const Mp4DemuxBox& box) -> uint32_t {
    switch (box.type) {
      case Mp4DemuxFourCC("tkhd"):
        if (track && !Mp4DemuxPresent(track->tkhd)) {
          Mp4DemuxTrackHeader header;
          uint32_t result = Mp4DemuxReadTkhd(context, file, box.Payload(), &header);
          if (result != MP4DEMUX_OK) return result;
          // The header is read into a local first, so a failed tkhd leaves the track record
          // unchanged.
          track->trackId = header.trackId;
          track->tkhd = box.Payload();
        }
        break;
      case Mp4DemuxFourCC("mdia"):
        if (!mdiaDone) {
          mdiaDone = true;
          return Mp4DemuxWalkMdia(context, file, box.Payload(), track, tables);
        }
        break;
      case Mp4DemuxFourCC("edts"):
        if (tables && !edtsDone) {
          edtsDone = true;
          return Mp4DemuxWalkEdts(context, file, box.Payload(), tables);
        }
        break;
      case Mp4DemuxFourCC("tref"):
        if (tables && !Mp4DemuxPresent(tables->tref)) tables->tref = box.Payload();
        break;
      case Mp4DemuxFourCC("uuid"):
        // Each uuid box is examined until a USMT one has been recorded; other ids do not end the
        // search.
        if (track && !Mp4DemuxPresent(track->usmtPayload)) {
          Mp4DemuxUuid uuid;
          uint32_t result = Mp4DemuxReadUuid(context, file, box.Payload(), &uuid);
          if (result != MP4DEMUX_OK) return result;
          if (Mp4DemuxIsMakerTag(uuid, Mp4DemuxFourCC("USMT"))) {
            result = Mp4DemuxReadMakerChildren(context, file, uuid.content, 0xFFFFFFFF, &track->usmt);
            if (result != MP4DEMUX_OK) return result;
            track->usmtPayload = box.Payload();
          }
        }
        break;
      default: break;
    }
    return MP4DEMUX_OK;
  });
}

uint32_t Mp4DemuxReadFileType(Mp4DemuxMovie* movie, uint32_t* majorBrand, uint32_t* minorVersion) {
  if (!Mp4DemuxPresent(movie->ftyp)) return MP4DEMUX_NOT_FOUND;
  if (movie->ftyp.size < 8) return MP4DEMUX_ERR_FORMAT;
  uint8_t bytes[8];
  uint32_t result = Mp4DemuxReadAt(movie->context, movie->file, movie->ftyp.offset, bytes, 8);
  if (result != MP4DEMUX_OK) return result;
  *majorBrand = Mp4DemuxLoadU32(bytes);
  *minorVersion = Mp4DemuxLoadU32(bytes + 4);
  return MP4DEMUX_OK;
}

// Searches the brands that follow the major brand and minor version; the major brand itself is not
// compared. A list too short for one brand gives MP4DEMUX_NOT_FOUND, whereas a list that lacks the
// brand is a success with answer 0.
uint32_t Mp4DemuxTestCompatibleBrand(Mp4DemuxMovie* movie, uint32_t brand, uint32_t* answer) {
  if (!Mp4DemuxPresent(movie->ftyp)) return MP4DEMUX_NOT_FOUND;
  if (movie->ftyp.size < 8) return MP4DEMUX_ERR_FORMAT;
  uint64_t listSize = movie->ftyp.size - 8;
  if (listSize < 4) return MP4DEMUX_NOT_FOUND;
  uint8_t* list = nullptr;
  uint32_t result = Mp4DemuxReadBlock(movie->context, movie->file, movie->ftyp.offset + 8, listSize, &list);
  if (result != MP4DEMUX_OK) return result;
  uint32_t found = 0;
  // i never exceeds listSize, so the subtraction cannot wrap. A 14-byte list is read at 0, 4 and
  // 8, and its last 2 bytes are ignored.
  for (uint64_t i = 0; listSize - i >= 4; i += 4)
    if (Mp4DemuxLoadU32(list + i) == brand) found = 1;
  Mp4DemuxPoolFree(movie->context, list);
  *answer = found;
  return MP4DEMUX_OK;
}

// Loads the whole tref payload, finds the first child of the given type and copies its track ids.
// The caller owns the new record and releases it with Mp4DemuxFreeTrackReference; on failure
// *reference is not written.
uint32_t Mp4DemuxReadTrackReference(Mp4DemuxMovie* movie, Mp4DemuxBoxLocation trefPayload, uint32_t type,
                                    Mp4DemuxTrackReference** reference) {
  Mp4DemuxContext* context = movie->context;
  uint8_t* buffer = nullptr;
  uint32_t result = Mp4DemuxReadBlock(context, movie->file, trefPayload.offset, trefPayload.size, &buffer);
  if (result != MP4DEMUX_OK) return result;
  Mp4DemuxBoxLocation found{0, 0};
  bool matched = false;
  result = Mp4DemuxWalkMemory(buffer, {0, trefPayload.size}, [&](const Mp4DemuxBox& box) -> uint32_t {
    if (box.type != type) return MP4DEMUX_OK;
    found = box.Payload();
    matched = true;
    return kMp4DemuxWalkStop;
  });
  if (result == MP4DEMUX_OK && !matched) result = MP4DEMUX_NOT_FOUND;
  Mp4DemuxTrackReference* created = nullptr;
  if (result == MP4DEMUX_OK) {
    created = Mp4DemuxPoolNew<Mp4DemuxTrackReference>(context, 1);
    // A 10-byte payload yields two ids and drops the other 2 bytes. An empty child still yields a
    // record, with no id array allocated.
    uint64_t count = found.size / 4;
    if (created && count > 0) {
      created->trackIds = static_cast<uint32_t*>(Mp4DemuxPoolAlloc(context, 1, count * 4));
      if (!created->trackIds) {
        // Freeing the half-built record here lets a null pointer alone stand for the out-of-memory
        // result below.
        Mp4DemuxPoolFree(context, created);
        created = nullptr;
      } else {
        created->count = uint32_t(count);
        // The walk started at 0, so found.offset is a position in buffer, and the ids must be
        // copied before buffer is freed.
        for (uint64_t i = 0; i < count; ++i) created->trackIds[i] = Mp4DemuxLoadU32(buffer + found.offset + 4 * i);
      }
    }
    if (!created) result = MP4DEMUX_ERR_NOMEM;
  }
  Mp4DemuxPoolFree(context, buffer);
  if (result == MP4DEMUX_OK) *reference = created;
  return result;
}

void Mp4DemuxFreeTrackReference(Mp4DemuxContext* context, Mp4DemuxTrackReference* reference) {
  if (!reference) return;
  // The array goes first because its only pointer lives in the record.
  Mp4DemuxPoolFree(context, reference->trackIds);
  Mp4DemuxPoolFree(context, reference);
}
