/*
 * Implements the demuxer's operations as a thin layer over the box readers: each call checks its
 * arguments, finds the track, entry or table by number, lets a reader do the parsing and copies
 * the result into the caller's struct. The movie record is the shared state; it holds the track
 * records found by the file walk, the tables and lookup states of loaded tracks, and cached
 * durations. Headers can be read as soon as the movie is open, but track references, sample
 * descriptions and computed durations need the track loaded first. Objects handed out are released
 * through the movie's context, so they must go back before the movie is closed.
 */
#include "Mp4Demux.h"

#include "Mp4DemuxHeaders.h"

namespace {

constexpr uint32_t kSetTrackDuration = 1;
constexpr uint32_t kSetRandomAccessPercent = 2;

// Zero-fills the caller's buffer and copies the data to its start, or refuses
// with 1 when the data does not fit.
uint32_t CopyOut(Mp4DemuxContext* context, const uint8_t* data, uint64_t length, uint32_t bufferSize, uint8_t* buffer) {
  // The comparison is made in 64 bits, so a huge length cannot wrap round to a small one and pass
  // as fitting.
  if (length > 0xFFFFFFFFu || length > bufferSize) return MP4DEMUX_ERR_ARG;
  // The whole buffer is cleared, not just the part in use: 10 bytes copied into a 16-byte buffer
  // leave bytes 10 to 15 zero.
  Mp4DemuxMemset(context, buffer, 0, bufferSize);
  // An empty value skips the copy, so data is not touched when length is 0.
  if (length > 0) Mp4DemuxMemcpy(context, buffer, bufferSize, data, length);
  return MP4DEMUX_OK;
}

// Finds the track's node in the duration cache, and with create set appends one when it is
// missing. A null result therefore means "not cached" when create is false, but "out of memory"
// when it is true.
Mp4DemuxDurationNode* DurationNode(Mp4DemuxMovie* movie, uint32_t track, bool create) {
  // link holds the address of the pointer to follow, so after the loop it is the place to store a
  // new node, whether the list was empty or not.
  Mp4DemuxDurationNode** link = &movie->durations;
  for (; *link; link = &(*link)->next)
    if ((*link)->trackNumber == track) return *link;
  if (!create) return nullptr;
  auto* node = Mp4DemuxPoolNew<Mp4DemuxDurationNode>(movie->context, 1);
  if (node) {
    node->trackNumber = track;
    *link = node;
  }
  return node;
}

// Takes the track's tables out of the loaded list and frees them; a track that is not in the list
// is left alone. The lookup state is separate and is handled by RedistributeAfterRemoval, so
// callers run the two together.
void FreeTables(Mp4DemuxMovie* movie, uint32_t track) {
  for (Mp4DemuxTrackTables** link = &movie->loadedTracks; *link; link = &(*link)->next) {
    if ((*link)->trackNumber != track) continue;
    // The node is unlinked through link before it is freed, which works for the head of the list
    // as well and never leaves the list pointing at freed memory.
    Mp4DemuxTrackTables* tables = *link;
    *link = tables->next;
    Mp4DemuxPoolFree(movie->context, tables);
    return;
  }
}

// Gives the pool-2 budget anew to the tracks still loaded.
void RedistributeAfterRemoval(Mp4DemuxMovie* movie, uint32_t track) {
  // The departing track's state goes first, so that the reset loop and the new distribution see
  // only the tracks that stay.
  Mp4DemuxRemoveLookupState(movie, track);
  // Windows are reset for each remaining state before the budget is shared out, because the shares
  // change with the number of tracks.
  for (Mp4DemuxLookupState* state = movie->lookupStates; state; state = state->next) Mp4DemuxResetWindows(movie, state);
  Mp4DemuxDistributeBudget(movie);
}

// Does the null checks for the movie and the descriptions on behalf of the entry getters. That is
// why several of them test only their own out pointer first and use movie->context without a check
// after this has succeeded.
uint32_t FindEntry(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                   const Mp4DemuxSampleEntry** entry) {
  if (!movie || !descriptions || !entry) return MP4DEMUX_ERR_ARG;
  return Mp4DemuxFindSampleEntry(descriptions, number, entry);
}

// Tells whether the entry is of a kind that can carry a decoder configuration. Kind 2 is left out
// because its configuration lives in the AVC fields, which have their own getters.
bool HasDecoderKind(const Mp4DemuxSampleEntry* entry) {
  return entry->kind == 1 || entry->kind == 3 || entry->kind == 4;
}

// Shared by the track and picture-table getters. The copy is built in a zeroed local and assigned
// as a whole, and the caller must already have checked that the entry is of a suitable kind.
void FillVisual(const Mp4DemuxSampleEntry& entry, Mp4DemuxVisualEntry* visual) {
  Mp4DemuxVisualEntry out{};
  out.kind = entry.kind;
  out.entryType = entry.entryType;
  out.dataReferenceIndex = entry.dataReferenceIndex;
  out.width = entry.width;
  out.height = entry.height;
  // Resolutions are 16.16 fixed point: the shift keeps the whole part and the cast below keeps the
  // low 16 bits. 0x00480000 gives 72 and 0.
  out.horizontalResolutionInteger = uint16_t(entry.horizontalResolution >> 16);
  out.horizontalResolutionFraction = uint16_t(entry.horizontalResolution);
  out.verticalResolutionInteger = uint16_t(entry.verticalResolution >> 16);
  out.verticalResolutionFraction = uint16_t(entry.verticalResolution);
  out.frameCount = entry.frameCount;
  for (int i = 0; i < 32; ++i) out.compressorName[i] = entry.compressorName[i];
  out.depth = entry.depth;
  *visual = out;
}

// Turns a set number counted from 1 into a pointer into the array, and reports through result on
// every path. With count 2, index 2 returns sets[1], index 3 is not found, and index 0 is an
// argument error rather than a missing set.
const Mp4DemuxParameterSet* FindSet(const Mp4DemuxParameterSet* sets, uint32_t count, uint32_t index,
                                    uint32_t* result) {
  if (index == 0) {
    *result = MP4DEMUX_ERR_ARG;
    return nullptr;
  }
  if (index > count) {
    *result = MP4DEMUX_NOT_FOUND;
    return nullptr;
  }
  *result = MP4DEMUX_OK;
  // The pointer refers into the entry's own array, so it is valid only as long as the sample
  // descriptions are.
  return &sets[index - 1];
}

// Common path of the four parameter-set getters: finds the entry, insists on kind 2, then picks
// from the PPS or SPS array. On failure set is null or unchanged, so callers must test the result
// before they read through it.
uint32_t AvcSet(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t number, uint32_t index,
                bool pictureSet, const Mp4DemuxParameterSet** set) {
  const Mp4DemuxSampleEntry* entry = nullptr;
  // result is reused below as the out argument of FindSet, so the final return carries the outcome
  // of the index check.
  uint32_t result = FindEntry(movie, descriptions, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  if (entry->kind != 2) return MP4DEMUX_ERR_STATE;
  *set = pictureSet ? FindSet(entry->pps, entry->ppsCount, index, &result)
                    : FindSet(entry->sps, entry->spsCount, index, &result);
  return result;
}

// Copies an entry's description without its value; the size lets the caller provide a buffer for
// Mp4DemuxGetMtdtEntryData. It cannot fail, so Mp4DemuxDecodeMtdtEntry ignores the return code.
uint32_t FillEntryInfo(const Mp4DemuxMtdtEntry* entry, Mp4DemuxMtdtEntryInfo* info) {
  Mp4DemuxMtdtEntryInfo out{};
  out.type = entry->type;
  out.languageFlag = uint8_t(entry->languageFlag);
  out.language = entry->language;
  out.encoding = entry->encoding;
  out.valueSize = uint32_t(entry->location.size);
  *info = out;
  return MP4DEMUX_OK;
}

}  // namespace

// The track number is the position in the movie's list, not the track ID stored in the header box.
// Number 1 is the head and number 3 follows next twice; 0 or a number past the end gives null. The
// movie itself must not be null.
Mp4DemuxTrackRecord* Mp4DemuxFindTrack(Mp4DemuxMovie* movie, uint32_t trackNumber) {
  if (trackNumber == 0) return nullptr;
  Mp4DemuxTrackRecord* track = movie->tracks;
  // The test of track ends the walk early when the list is shorter than the number asked for.
  for (uint32_t i = 1; track && i < trackNumber; ++i) track = track->next;
  return track;
}

// Null means that the track is not loaded, which callers report as a state error. The list is in
// order of loading, so it has to be searched by stored number and not by position.
Mp4DemuxTrackTables* Mp4DemuxFindTables(Mp4DemuxMovie* movie, uint32_t trackNumber) {
  for (Mp4DemuxTrackTables* tables = movie->loadedTracks; tables; tables = tables->next)
    if (tables->trackNumber == trackNumber) return tables;
  return nullptr;
}

// Opens in stages: set the budget, allocate the movie, walk the file, then set up fragment state.
// The caller's movie and presence flags are written only after the last stage has worked, and on
// success the caller must close the movie.
uint32_t Mp4DemuxOpenMovie(Mp4DemuxContext* context, void* file, const Mp4DemuxOpenParams* params,
                           Mp4DemuxMovie** movie, uint32_t* presenceFlags) {
  if (!context || !params || !movie || !presenceFlags) return MP4DEMUX_ERR_ARG;
  // The budget has to be in place before the movie record, the first allocation made here, is
  // taken from the pool.
  uint32_t result = Mp4DemuxSetBudget(context, 1, params->budget, params->tablePercent, sizeof(Mp4DemuxMovie));
  if (result != MP4DEMUX_OK) return result;
  auto* opened = Mp4DemuxPoolNew<Mp4DemuxMovie>(context, 1);
  if (!opened) return MP4DEMUX_ERR_NOMEM;
  // The context is stored before anything can fail after the allocation, since Mp4DemuxCloseMovie
  // takes it from the movie to free what was built.
  opened->context = context;
  opened->file = file;
  opened->walkOption = params->walkOption;
  result = Mp4DemuxGetFileSize(context, file, &opened->fileSize);
  if (result == MP4DEMUX_OK) result = Mp4DemuxWalkFile(opened, opened->fileSize);
  // Track-extends entries mark a movie that may have fragments. The state is created here only if
  // the walk found such entries and has not already made one.
  if (result == MP4DEMUX_OK && opened->trexList && !opened->fragmentState) result = Mp4DemuxCreateFragmentState(opened);
  if (result != MP4DEMUX_OK) {
    // Closing also cleans up a half-built movie: it frees whatever lists the walk had filled by
    // the time it failed, then the record itself.
    Mp4DemuxCloseMovie(opened);
    return result;
  }
  *presenceFlags = Mp4DemuxGetPresenceFlags(opened);
  *movie = opened;
  return MP4DEMUX_OK;
}

// Frees everything that hangs from the movie and then the movie, and accepts null as already
// closed. Reference, description, mtdt and mtsm objects that were handed out are not freed here,
// so release them beforehand.
uint32_t Mp4DemuxCloseMovie(Mp4DemuxMovie* movie) {
  if (!movie) return MP4DEMUX_OK;
  Mp4DemuxContext* context = movie->context;
  Mp4DemuxFreeMakerChildren(context, movie->profList);
  Mp4DemuxFreeMakerChildren(context, movie->liciList);
  Mp4DemuxFreeMakerChildren(context, movie->usmt);
  while (movie->tracks) {
    // The successor is read before the record is freed, as the record's memory must not be used
    // afterwards; the loops below do the same.
    Mp4DemuxTrackRecord* next = movie->tracks->next;
    // The maker children are reachable only through the track record at this point, so they go
    // before it.
    Mp4DemuxFreeMakerChildren(context, movie->tracks->usmt);
    Mp4DemuxPoolFree(context, movie->tracks);
    movie->tracks = next;
  }
  Mp4DemuxFreeFragmentLists(movie);
  Mp4DemuxFreeAllLookupStates(movie);
  while (movie->loadedTracks) {
    Mp4DemuxTrackTables* next = movie->loadedTracks->next;
    Mp4DemuxPoolFree(context, movie->loadedTracks);
    movie->loadedTracks = next;
  }
  Mp4DemuxFreeFragmentState(movie);
  while (movie->durations) {
    Mp4DemuxDurationNode* next = movie->durations->next;
    Mp4DemuxPoolFree(context, movie->durations);
    movie->durations = next;
  }
  // The movie goes last because each list above is reached through it.
  Mp4DemuxPoolFree(context, movie);
  return MP4DEMUX_OK;
}

// Reads into a local, so a read that fails between the two fields leaves the caller's struct as it
// was.
uint32_t Mp4DemuxGetFileType(Mp4DemuxMovie* movie, Mp4DemuxFileType* fileType) {
  if (!movie || !fileType) return MP4DEMUX_ERR_ARG;
  Mp4DemuxFileType out{};
  uint32_t result = Mp4DemuxReadFileType(movie, &out.majorBrand, &out.minorVersion);
  if (result == MP4DEMUX_OK) *fileType = out;
  return result;
}

uint32_t Mp4DemuxHasCompatibleBrand(Mp4DemuxMovie* movie, uint32_t brand, uint32_t* answer) {
  if (!movie || !answer) return MP4DEMUX_ERR_ARG;
  return Mp4DemuxTestCompatibleBrand(movie, brand, answer);
}

// Returns only the first value of the file profile with the given number.
uint32_t Mp4DemuxGetFileProfile(Mp4DemuxMovie* movie, uint32_t number, uint32_t* value) {
  if (!movie || !value) return MP4DEMUX_ERR_ARG;
  if (number == 0) return MP4DEMUX_ERR_ARG;
  // Mp4DemuxReadProfile is used for three profile types with the same ten-value array. The video
  // profile uses all ten, so the array must not shrink to fit the single value wanted here.
  uint32_t values[10] = {};
  uint32_t result = Mp4DemuxReadProfile(movie, Mp4DemuxFourCC("FPRF"), number, values);
  if (result == MP4DEMUX_OK) *value = values[0];
  return result;
}

// Splits the ten values read into six plain ones and four packed pairs.
uint32_t Mp4DemuxGetVideoProfile(Mp4DemuxMovie* movie, uint32_t number, Mp4DemuxVideoProfile* profile) {
  if (!movie || !profile) return MP4DEMUX_ERR_ARG;
  if (number == 0) return MP4DEMUX_ERR_ARG;
  uint32_t values[10] = {};
  uint32_t result = Mp4DemuxReadProfile(movie, Mp4DemuxFourCC("VPRF"), number, values);
  if (result != MP4DEMUX_OK) return result;
  Mp4DemuxVideoProfile out{};
  for (int i = 0; i < 6; ++i) out.values[i] = values[i];
  for (int i = 0; i < 4; ++i) {
    // Values 6 to 9 each hold two 16-bit numbers, high half first: 0x00020003 becomes the pair 2,
    // 3.
    out.pairs[i][0] = uint16_t(values[6 + i] >> 16);
    out.pairs[i][1] = uint16_t(values[6 + i]);
  }
  *profile = out;
  return MP4DEMUX_OK;
}

// Uses the first eight of the ten values; the last two are read into the array but not passed on.
uint32_t Mp4DemuxGetAudioProfile(Mp4DemuxMovie* movie, uint32_t number, Mp4DemuxAudioProfile* profile) {
  if (!movie || !profile) return MP4DEMUX_ERR_ARG;
  if (number == 0) return MP4DEMUX_ERR_ARG;
  uint32_t values[10] = {};
  uint32_t result = Mp4DemuxReadProfile(movie, Mp4DemuxFourCC("APRF"), number, values);
  if (result != MP4DEMUX_OK) return result;
  Mp4DemuxAudioProfile out{};
  for (int i = 0; i < 8; ++i) out.values[i] = values[i];
  *profile = out;
  return MP4DEMUX_OK;
}

// Reads the box from the file again on each call, as the movie keeps only its location. A movie
// without the box gives "not found" and no file access.
uint32_t Mp4DemuxGetMovieHeader(Mp4DemuxMovie* movie, Mp4DemuxMovieHeaderInfo* header) {
  if (!movie || !header) return MP4DEMUX_ERR_ARG;
  if (!Mp4DemuxPresent(movie->mvhd)) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxMovieHeader read{};
  uint32_t result = Mp4DemuxReadMvhd(movie->context, movie->file, movie->mvhd, &read);
  if (result != MP4DEMUX_OK) return result;
  Mp4DemuxMovieHeaderInfo out{};
  out.creationTime = read.creationTime;
  out.modificationTime = read.modificationTime;
  out.timescale = read.timescale;
  out.duration = read.duration;
  // The rate is 16.16 fixed point, so normal speed, 0x00010000, gives 1 and 0.
  out.rateInteger = uint16_t(read.rate >> 16);
  out.rateFraction = uint16_t(read.rate);
  // The volume is 8.8 fixed point, half the width of the rate: 0x0100 gives 1 and 0, and 0x0080
  // gives 0 and 128, meaning one half.
  out.volumeInteger = uint8_t(read.volume >> 8);
  out.volumeFraction = uint8_t(read.volume);
  for (int i = 0; i < 9; ++i) out.matrix[i] = read.matrix[i];
  out.nextTrackId = read.nextTrackId;
  *header = out;
  return MP4DEMUX_OK;
}

// The value was stored in the movie earlier, so no read is needed. The presence test is what tells
// a missing box from one that states a duration of 0.
uint32_t Mp4DemuxGetFragmentDuration(Mp4DemuxMovie* movie, uint64_t* duration) {
  if (!movie || !duration) return MP4DEMUX_ERR_ARG;
  if (!Mp4DemuxPresent(movie->mehd)) return MP4DEMUX_NOT_FOUND;
  *duration = movie->fragmentDuration;
  return MP4DEMUX_OK;
}

// Hands out positions and sizes only, for the box as a whole and for its content; nothing is read
// from the file.
uint32_t Mp4DemuxGetMtsdLocation(Mp4DemuxMovie* movie, Mp4DemuxMtsdLocation* location) {
  if (!movie || !location) return MP4DEMUX_ERR_ARG;
  if (!Mp4DemuxPresent(movie->mtsdBox)) return MP4DEMUX_NOT_FOUND;
  *location = {movie->mtsdBox.offset, movie->mtsdBox.size, movie->mtsdContent.offset, movie->mtsdContent.size};
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetTrackCount(Mp4DemuxMovie* movie, uint32_t* count) {
  if (!movie || !count) return MP4DEMUX_ERR_ARG;
  *count = movie->trackCount;
  return MP4DEMUX_OK;
}

// A track number past the end and a track without this header both give "not found", so the caller
// cannot tell them apart from the code alone.
uint32_t Mp4DemuxGetTrackHeader(Mp4DemuxMovie* movie, uint32_t track, Mp4DemuxTrackHeaderInfo* header) {
  if (!movie || !header || track == 0) return MP4DEMUX_ERR_ARG;
  Mp4DemuxTrackRecord* record = Mp4DemuxFindTrack(movie, track);
  if (!record || !Mp4DemuxPresent(record->tkhd)) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxTrackHeader read{};
  uint32_t result = Mp4DemuxReadTkhd(movie->context, movie->file, record->tkhd, &read);
  if (result != MP4DEMUX_OK) return result;
  Mp4DemuxTrackHeaderInfo out{};
  // Version and flags share one 32-bit field with the version in the top byte. The mask drops it:
  // 0x01000007 gives flags 7.
  out.flags = read.versionFlags & 0xFFFFFF;
  out.creationTime = read.creationTime;
  out.modificationTime = read.modificationTime;
  out.trackId = read.trackId;
  out.duration = read.duration;
  out.layer = read.layer;
  out.alternateGroup = read.alternateGroup;
  out.volumeInteger = uint8_t(read.volume >> 8);
  out.volumeFraction = uint8_t(read.volume);
  for (int i = 0; i < 9; ++i) out.matrix[i] = read.matrix[i];
  // Width and height are 16.16 fixed point too: 0x07800000 gives 1920 and 0.
  out.widthInteger = uint16_t(read.width >> 16);
  out.widthFraction = uint16_t(read.width);
  out.heightInteger = uint16_t(read.height >> 16);
  out.heightFraction = uint16_t(read.height);
  *header = out;
  return MP4DEMUX_OK;
}

// Works like the track header getter, but fills the result by position, so the order of the
// initialisers must follow the fields of Mp4DemuxMediaHeaderInfo.
uint32_t Mp4DemuxGetMediaHeader(Mp4DemuxMovie* movie, uint32_t track, Mp4DemuxMediaHeaderInfo* header) {
  if (!movie || !header || track == 0) return MP4DEMUX_ERR_ARG;
  Mp4DemuxTrackRecord* record = Mp4DemuxFindTrack(movie, track);
  if (!record || !Mp4DemuxPresent(record->mdhd)) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxMediaHeader read{};
  uint32_t result = Mp4DemuxReadMdhd(movie->context, movie->file, record->mdhd, &read);
  if (result != MP4DEMUX_OK) return result;
  *header = {read.creationTime, read.modificationTime, read.timescale, read.duration, read.language};
  return MP4DEMUX_OK;
}

// Answers from the track record without a file read. The name is passed as a location in the file,
// not as text.
uint32_t Mp4DemuxGetHandlerInfo(Mp4DemuxMovie* movie, uint32_t track, Mp4DemuxHandlerInfo* handler) {
  if (!movie || !handler || track == 0) return MP4DEMUX_ERR_ARG;
  Mp4DemuxTrackRecord* record = Mp4DemuxFindTrack(movie, track);
  if (!record || !Mp4DemuxPresent(record->hdlr)) return MP4DEMUX_NOT_FOUND;
  *handler = {record->handlerType, record->handlerName};
  return MP4DEMUX_OK;
}

// Makes a track's sample tables available: walk the track's box again to collect them, link them
// into the movie, then prepare lookup. Any failure leaves the track unloaded, so the caller may
// try again.
uint32_t Mp4DemuxLoadTrack(Mp4DemuxMovie* movie, uint32_t track) {
  if (!movie || track == 0) return MP4DEMUX_ERR_ARG;
  // Loading a loaded track succeeds without doing anything. Loads are not counted, so a single
  // unload undoes them all.
  if (Mp4DemuxFindTables(movie, track)) return MP4DEMUX_OK;
  Mp4DemuxTrackRecord* record = Mp4DemuxFindTrack(movie, track);
  if (!record) return MP4DEMUX_NOT_FOUND;
  auto* tables = Mp4DemuxPoolNew<Mp4DemuxTrackTables>(movie->context, 1);
  if (!tables) return MP4DEMUX_ERR_NOMEM;
  uint32_t result = Mp4DemuxWalkTrak(movie->context, movie->file, record->trakPayload, nullptr, tables);
  if (result != MP4DEMUX_OK) {
    // The tables are not in the list yet, so freeing them is enough and no budget has to be
    // redistributed.
    Mp4DemuxPoolFree(movie->context, tables);
    return result;
  }
  // The number is set before linking because Mp4DemuxFindTables and FreeTables know the tables
  // only by it.
  tables->trackNumber = track;
  Mp4DemuxTrackTables** tail = &movie->loadedTracks;
  while (*tail) tail = &(*tail)->next;
  *tail = tables;
  // Preparation is given only the movie and the track number, so the tables must be in the list by
  // now.
  result = Mp4DemuxPrepareTrack(movie, track);
  if (result != MP4DEMUX_OK) {
    // Only the failing track goes; the others keep their states and get the budget back.
    FreeTables(movie, track);
    RedistributeAfterRemoval(movie, track);
  }
  return result;
}

// A track that is not loaded gives a state error, even when no track has that number. The tables
// are freed first, then the budget goes to the tracks that remain.
uint32_t Mp4DemuxUnloadTrack(Mp4DemuxMovie* movie, uint32_t track) {
  if (!movie || track == 0) return MP4DEMUX_ERR_ARG;
  if (!Mp4DemuxFindTables(movie, track)) return MP4DEMUX_ERR_STATE;
  FreeTables(movie, track);
  RedistributeAfterRemoval(movie, track);
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetSampleInfo(Mp4DemuxMovie* movie, uint32_t track, uint32_t sample, uint32_t span,
                               Mp4DemuxSampleInfo* info) {
  if (!movie || !info || track == 0) return MP4DEMUX_ERR_ARG;
  return Mp4DemuxComposeSampleInfo(movie, track, sample, span, info);
}

// Always calculates afresh and stores the result in the track's cache node, where
// Mp4DemuxGetTrackDuration finds it. The track must be loaded.
uint32_t Mp4DemuxComputeTrackDuration(Mp4DemuxMovie* movie, uint32_t track, uint32_t mode, uint64_t* duration) {
  if (!movie || !duration || track == 0) return MP4DEMUX_ERR_ARG;
  Mp4DemuxDurationNode* node = DurationNode(movie, track, true);
  if (!node) return MP4DEMUX_ERR_NOMEM;
  const Mp4DemuxTrackTables* tables = Mp4DemuxFindTables(movie, track);
  if (!tables) return MP4DEMUX_ERR_STATE;
  Mp4DemuxLookupState* state = nullptr;
  uint32_t result = Mp4DemuxGetLookupState(movie, track, &state);
  if (result != MP4DEMUX_OK) return result;
  uint64_t value = 0;
  // Mode 1 asks for the duration from the fragments, but only counts in a fragmented movie. Any
  // other mode, or mode 1 on a plain file, sums the time-to-sample table.
  if (mode == 1 && Mp4DemuxIsFragmented(movie)) {
    result = Mp4DemuxFragmentDuration(movie, track, &value);
    if (result != MP4DEMUX_OK) return result;
    // No duration from the fragments falls back to the table. If the fragments give 0 and the
    // table 90000, both cached values become 90000 and so does the answer.
    if (value == 0) {
      result = Mp4DemuxSumTimeToSample(movie->context, movie->file, tables, state, &value);
      if (result != MP4DEMUX_OK) return result;
      node->tableDuration = value;
    }
    node->fragmentDuration = value;
  } else {
    result = Mp4DemuxSumTimeToSample(movie->context, movie->file, tables, state, &value);
    if (result != MP4DEMUX_OK) return result;
    // Only the table value is stored here; a fragment duration cached earlier stays as it is.
    node->tableDuration = value;
  }
  *duration = value;
  return MP4DEMUX_OK;
}

// Prefers the cache and computes only when it holds nothing, so a duration cached earlier is
// returned even if the track is not loaded now. Call Mp4DemuxComputeTrackDuration directly to
// force a new calculation.
uint32_t Mp4DemuxGetTrackDuration(Mp4DemuxMovie* movie, uint32_t track, uint32_t mode, uint64_t* duration) {
  if (!movie || !duration || track == 0) return MP4DEMUX_ERR_ARG;
  // This must stay the same test as in Mp4DemuxComputeTrackDuration, or the value looked up would
  // not be the one stored there.
  const bool fragmentMode = mode == 1 && Mp4DemuxIsFragmented(movie);
  if (const Mp4DemuxDurationNode* node = DurationNode(movie, track, false)) {
    uint64_t cached = fragmentMode ? node->fragmentDuration : node->tableDuration;
    // 0 stands for "not cached". A track whose duration really is 0 is therefore computed on every
    // call and must be loaded each time.
    if (cached != 0) {
      *duration = cached;
      return MP4DEMUX_OK;
    }
  }
  return Mp4DemuxComputeTrackDuration(movie, track, mode, duration);
}

// The kind decides how the untyped pointer is read, and nothing can verify the match: the caller
// must pass the struct that belongs to the kind. Unknown kinds are refused.
uint32_t Mp4DemuxSetParameter(Mp4DemuxMovie* movie, uint32_t kind, const void* parameter) {
  if (!movie || !parameter) return MP4DEMUX_ERR_ARG;
  if (kind == kSetTrackDuration)
    return Mp4DemuxSetTrackDurationParam(static_cast<const Mp4DemuxTrackDurationParam*>(parameter), movie);
  if (kind == kSetRandomAccessPercent)
    return Mp4DemuxSetRandomAccessPercent(movie,
                                          static_cast<const Mp4DemuxRandomAccessPercentParam*>(parameter)->percent);
  return MP4DEMUX_ERR_ARG;
}

// A state error means the track must be loaded first; "not found" from here means that it is
// loaded but has no reference box. Release the result with Mp4DemuxReleaseTrackReference.
uint32_t Mp4DemuxGetTrackReference(Mp4DemuxMovie* movie, uint32_t track, uint32_t type,
                                   Mp4DemuxTrackReference** reference) {
  if (!movie || !reference || track == 0) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxTrackTables* tables = Mp4DemuxFindTables(movie, track);
  if (!tables) return MP4DEMUX_ERR_STATE;
  if (!Mp4DemuxPresent(tables->tref)) return MP4DEMUX_NOT_FOUND;
  return Mp4DemuxReadTrackReference(movie, tables->tref, type, reference);
}

uint32_t Mp4DemuxGetTrackReferenceCount(Mp4DemuxMovie* movie, const Mp4DemuxTrackReference* reference,
                                        uint32_t* count) {
  if (!movie || !reference || !count) return MP4DEMUX_ERR_ARG;
  *count = reference->count;
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetReferencedTrackId(Mp4DemuxMovie* movie, const Mp4DemuxTrackReference* reference, uint32_t index,
                                      uint32_t* trackId) {
  if (!movie || !reference || !trackId || index == 0) return MP4DEMUX_ERR_ARG;
  // With a count of 2, indexes 1 and 2 are answered from slots 0 and 1, and index 3 is not found.
  if (index > reference->count) return MP4DEMUX_NOT_FOUND;
  *trackId = reference->trackIds[index - 1];
  return MP4DEMUX_OK;
}

// Reports success even for a null movie, but then frees nothing, because the context needed for
// that comes from the movie.
uint32_t Mp4DemuxReleaseTrackReference(Mp4DemuxMovie* movie, Mp4DemuxTrackReference* reference) {
  if (movie) Mp4DemuxFreeTrackReference(movie->context, reference);
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetSampleDescriptions(Mp4DemuxMovie* movie, uint32_t track,
                                       Mp4DemuxSampleDescriptions** descriptions) {
  if (!movie || !descriptions || track == 0) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxTrackTables* tables = Mp4DemuxFindTables(movie, track);
  if (!tables) return MP4DEMUX_ERR_STATE;
  const Mp4DemuxTrackRecord* record = Mp4DemuxFindTrack(movie, track);
  // The handler type is passed along because it tells what sort of entries the track holds. It
  // comes from the track record, as the loaded tables are searched separately; without a record 0
  // is used.
  return Mp4DemuxReadSampleDescriptions(movie, tables, record ? record->handlerType : 0, descriptions);
}

// Serves descriptions that belong to a video track. Track number 0 is refused; entries of a
// picture table are read with Mp4DemuxGetMtsmSampleEntry instead.
uint32_t Mp4DemuxGetVisualSampleEntry(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions,
                                      uint32_t number, Mp4DemuxVisualEntry* visual) {
  if (!movie || !descriptions || !visual) return MP4DEMUX_ERR_ARG;
  if (descriptions->trackNumber == 0) return MP4DEMUX_ERR_ARG;
  // The handler type is checked before the entry is looked up, so an audio track gives a state
  // error whatever number is asked for.
  if (descriptions->handlerType != Mp4DemuxFourCC("vide")) return MP4DEMUX_ERR_STATE;
  const Mp4DemuxSampleEntry* entry = nullptr;
  uint32_t result = FindEntry(movie, descriptions, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  FillVisual(*entry, visual);
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetAudioSampleEntry(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions,
                                     uint32_t number, Mp4DemuxAudioEntry* audio) {
  if (!movie || !descriptions || !audio) return MP4DEMUX_ERR_ARG;
  if (descriptions->trackNumber == 0) return MP4DEMUX_ERR_ARG;
  if (descriptions->handlerType != Mp4DemuxFourCC("soun")) return MP4DEMUX_ERR_STATE;
  const Mp4DemuxSampleEntry* entry = nullptr;
  uint32_t result = FindEntry(movie, descriptions, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  Mp4DemuxAudioEntry out{};
  out.kind = entry->kind;
  out.entryType = entry->entryType;
  out.dataReferenceIndex = entry->dataReferenceIndex;
  out.channelCount = entry->channelCount;
  out.sampleSize = entry->sampleSize;
  // The sample rate is 16.16 fixed point: 0xBB800000 gives 48000 and 0.
  out.sampleRateInteger = uint16_t(entry->sampleRate >> 16);
  out.sampleRateFraction = uint16_t(entry->sampleRate);
  *audio = out;
  return MP4DEMUX_OK;
}

// Separates two failures: an entry of the wrong kind is a state error, while a suitable entry
// without a configuration is "not found". The last field gives the buffer size that
// Mp4DemuxGetDecoderSpecificInfo needs.
uint32_t Mp4DemuxGetDecoderConfig(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                                  Mp4DemuxDecoderConfig* config) {
  if (!config) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxSampleEntry* entry = nullptr;
  uint32_t result = FindEntry(movie, descriptions, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  if (!HasDecoderKind(entry)) return MP4DEMUX_ERR_STATE;
  if (!entry->hasDecoderConfig) return MP4DEMUX_NOT_FOUND;
  const Mp4DemuxDecoderConfigRecord& record = entry->decoderConfig;
  *config = {record.objectType,
             record.streamType,
             record.upStream,
             record.bufferSize,
             record.maxBitrate,
             record.avgBitrate,
             uint32_t(entry->specificInfoLength)};
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetDecoderSpecificInfo(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions,
                                        uint32_t number, uint32_t bufferSize, uint8_t* buffer) {
  if (!buffer) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxSampleEntry* entry = nullptr;
  uint32_t result = FindEntry(movie, descriptions, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  if (!HasDecoderKind(entry)) return MP4DEMUX_ERR_STATE;
  // Missing and empty data are treated alike, so success always means that at least one byte was
  // copied.
  if (!entry->specificInfo || entry->specificInfoLength == 0) return MP4DEMUX_NOT_FOUND;
  return CopyOut(movie->context, entry->specificInfo, entry->specificInfoLength, bufferSize, buffer);
}

// Gives the fixed fields and the number of parameter sets. The two counts are the upper limits for
// the index passed to the SPS and PPS getters.
uint32_t Mp4DemuxGetAvcConfig(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                              Mp4DemuxAvcConfig* config) {
  if (!config) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxSampleEntry* entry = nullptr;
  uint32_t result = FindEntry(movie, descriptions, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  if (entry->kind != 2) return MP4DEMUX_ERR_STATE;
  *config = {
      entry->avcVersion, entry->avcProfile, entry->avcCompatibility, entry->avcLevel, entry->avcLengthSizeMinusOne,
      entry->spsCount,   entry->ppsCount};
  return MP4DEMUX_OK;
}

// An empty set is a success with size 0 here, whereas Mp4DemuxGetAvcSps answers "not found" for
// it.
uint32_t Mp4DemuxGetAvcSpsSize(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                               uint32_t index, uint32_t* size) {
  if (!size) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxParameterSet* set = nullptr;
  uint32_t result = AvcSet(movie, descriptions, number, index, false, &set);
  // set may be read only after success, as it is still null when the entry or the index was
  // refused.
  if (result == MP4DEMUX_OK) *size = uint32_t(set->length);
  return result;
}

uint32_t Mp4DemuxGetAvcPpsSize(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                               uint32_t index, uint32_t* size) {
  if (!size) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxParameterSet* set = nullptr;
  uint32_t result = AvcSet(movie, descriptions, number, index, true, &set);
  if (result == MP4DEMUX_OK) *size = uint32_t(set->length);
  return result;
}

uint32_t Mp4DemuxGetAvcSps(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                           uint32_t index, uint32_t bufferSize, uint8_t* buffer) {
  if (!buffer) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxParameterSet* set = nullptr;
  uint32_t result = AvcSet(movie, descriptions, number, index, false, &set);
  if (result != MP4DEMUX_OK) return result;
  if (set->length == 0) return MP4DEMUX_NOT_FOUND;
  // A buffer smaller than the set is an argument error and stays untouched; nothing is truncated.
  return CopyOut(movie->context, set->data, set->length, bufferSize, buffer);
}

uint32_t Mp4DemuxGetAvcPps(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                           uint32_t index, uint32_t bufferSize, uint8_t* buffer) {
  if (!buffer) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxParameterSet* set = nullptr;
  uint32_t result = AvcSet(movie, descriptions, number, index, true, &set);
  if (result != MP4DEMUX_OK) return result;
  if (set->length == 0) return MP4DEMUX_NOT_FOUND;
  return CopyOut(movie->context, set->data, set->length, bufferSize, buffer);
}

uint32_t Mp4DemuxGetAvcExtraSize(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                                 uint32_t* size) {
  if (!size) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxSampleEntry* entry = nullptr;
  uint32_t result = FindEntry(movie, descriptions, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  if (entry->kind != 2) return MP4DEMUX_ERR_STATE;
  // Presence is tested apart from length, so extra data that is there but empty reports size 0,
  // while Mp4DemuxGetAvcExtra gives "not found" for both cases.
  if (!entry->hasExtra) return MP4DEMUX_NOT_FOUND;
  *size = uint32_t(entry->extraLength);
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetAvcExtra(Mp4DemuxMovie* movie, const Mp4DemuxSampleDescriptions* descriptions, uint32_t number,
                             uint32_t bufferSize, uint8_t* buffer) {
  if (!buffer) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxSampleEntry* entry = nullptr;
  uint32_t result = FindEntry(movie, descriptions, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  if (entry->kind != 2) return MP4DEMUX_ERR_STATE;
  if (!entry->hasExtra || entry->extraLength == 0) return MP4DEMUX_NOT_FOUND;
  return CopyOut(movie->context, entry->extra, entry->extraLength, bufferSize, buffer);
}

uint32_t Mp4DemuxReleaseSampleDescriptions(Mp4DemuxMovie* movie, Mp4DemuxSampleDescriptions* descriptions) {
  if (movie) Mp4DemuxFreeSampleDescriptions(movie->context, descriptions);
  return MP4DEMUX_OK;
}

// Track number 0 is not refused here, unlike in the other track operations; it is passed on to
// Mp4DemuxBuildMtdt.
uint32_t Mp4DemuxGetMtdt(Mp4DemuxMovie* movie, uint32_t track, uint32_t inlineLimit, Mp4DemuxMtdt** mtdt) {
  if (!movie || !mtdt) return MP4DEMUX_ERR_ARG;
  return Mp4DemuxBuildMtdt(movie, track, inlineLimit, mtdt);
}

uint32_t Mp4DemuxGetMtdtEntryCount(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t* count) {
  if (!movie || !mtdt || !count) return MP4DEMUX_ERR_ARG;
  *count = mtdt->count;
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetMtdtEntryInfo(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t number,
                                  Mp4DemuxMtdtEntryInfo* info) {
  if (!movie || !mtdt || !info) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxMtdtEntry* entry = nullptr;
  uint32_t result = Mp4DemuxFindMtdtEntry(mtdt, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  return FillEntryInfo(entry, info);
}

// Copies an entry's value to the caller by way of a temporary buffer that is freed before
// returning.
uint32_t Mp4DemuxGetMtdtEntryData(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t number, uint32_t bufferSize,
                                  uint8_t* buffer) {
  if (!movie || !mtdt || !buffer) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxMtdtEntry* entry = nullptr;
  uint32_t result = Mp4DemuxFindMtdtEntry(mtdt, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  if (entry->location.size == 0) return MP4DEMUX_NOT_FOUND;
  // Checked before loading, so a buffer that is too small costs neither an allocation nor a read.
  if (entry->location.size > bufferSize) return MP4DEMUX_ERR_ARG;
  uint8_t* value = nullptr;
  uint64_t size = 0;
  result = Mp4DemuxLoadMtdtValue(movie, entry, &value, &size);
  if (result != MP4DEMUX_OK) return result;
  // CopyOut compares the buffer with the size that was actually loaded. Its result is kept while
  // the temporary value is freed, so the memory goes back on failure too.
  result = CopyOut(movie->context, value, size, bufferSize, buffer);
  Mp4DemuxPoolFree(movie->context, value);
  return result;
}

// Searches for the entry itself: entryNumber is purely an output and its incoming value is
// ignored. All three outputs are collected in locals and written together once the search has
// succeeded.
uint32_t Mp4DemuxDecodeMtdtEntry(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t* entryNumber,
                                 Mp4DemuxMtdtEntryInfo* info, Mp4DemuxType10Value* value) {
  if (!movie || !mtdt || !entryNumber || !info || !value) return MP4DEMUX_ERR_ARG;
  uint32_t number = 0;
  const Mp4DemuxMtdtEntry* entry = nullptr;
  Mp4DemuxType10Value decoded{};
  uint32_t result =
      Mp4DemuxFindType10Entry(movie, mtdt, &number, &entry, &decoded.value32, &decoded.value8, &decoded.value16);
  if (result != MP4DEMUX_OK) return result;
  FillEntryInfo(entry, info);
  *value = decoded;
  *entryNumber = number;
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetMtdtReference(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t number, uint32_t index,
                                  Mp4DemuxMtdtReference* reference) {
  if (!movie || !mtdt || !reference) return MP4DEMUX_ERR_ARG;
  return Mp4DemuxReadMtdtReference(movie, mtdt, number, index, reference);
}

uint32_t Mp4DemuxReleaseMtdt(Mp4DemuxMovie* movie, Mp4DemuxMtdt* mtdt) {
  if (movie) Mp4DemuxFreeMtdt(movie->context, mtdt);
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetMtsm(Mp4DemuxMovie* movie, Mp4DemuxMtsm** mtsm) {
  if (!movie || !mtsm) return MP4DEMUX_ERR_ARG;
  return Mp4DemuxBuildMtsm(movie, mtsm);
}

uint32_t Mp4DemuxGetMtsmSampleEntry(Mp4DemuxMovie* movie, const Mp4DemuxMtsm* mtsm, uint32_t tableNumber,
                                    uint32_t number, Mp4DemuxVisualEntry* visual) {
  if (!movie || !mtsm || !visual) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxPictureTable* table = nullptr;
  uint32_t result = Mp4DemuxFindPictureTable(mtsm, tableNumber, &table);
  if (result != MP4DEMUX_OK) return result;
  // A picture table may exist without sample descriptions; that is "not found", not a state error.
  if (!table->descriptions) return MP4DEMUX_NOT_FOUND;
  const Mp4DemuxSampleEntry* entry = nullptr;
  result = Mp4DemuxFindSampleEntry(table->descriptions, number, &entry);
  if (result != MP4DEMUX_OK) return result;
  // Only kinds 1 and 2 are accepted as visual here. There is no handler type to check, so the kind
  // of the entry has to decide.
  if (entry->kind != 1 && entry->kind != 2) return MP4DEMUX_ERR_STATE;
  FillVisual(*entry, visual);
  return MP4DEMUX_OK;
}

// Follows a reference from an mtdt entry to the picture it names: read the table ID and picture
// number, find the table with that ID, then take the picture from it. The first table that matches
// decides; later ones are not tried.
uint32_t Mp4DemuxResolveMtdtReference(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t number, uint32_t index,
                                      const Mp4DemuxMtsm* mtsm, uint32_t* tableNumber, Mp4DemuxPictureRecord* picture) {
  if (!movie || !mtdt || !mtsm || !tableNumber || !picture) return MP4DEMUX_ERR_ARG;
  Mp4DemuxMtdtReference reference{};
  uint32_t result = Mp4DemuxReadMtdtReference(movie, mtdt, number, index, &reference);
  if (result != MP4DEMUX_OK) return result;
  uint32_t position = 0;
  for (const Mp4DemuxPictureTable* table = mtsm->first; table; table = table->next) {
    // Skipped tables are counted as well, so the number returned is the place in the whole list.
    // If the second table has no header and the third matches, the answer is 3.
    ++position;
    // A table without a header has no ID to compare, so it must not match by chance.
    if (!table->hasHeader || table->tableId != reference.tableId) continue;
    if (!table->pictures) return MP4DEMUX_NOT_FOUND;
    // Picture numbers start at 1: with 5 pictures, number 5 is the last slot and 0 or 6 is not
    // found.
    if (reference.pictureNumber == 0 || reference.pictureNumber > table->pictureCount) return MP4DEMUX_NOT_FOUND;
    *tableNumber = position;
    *picture = table->pictures[reference.pictureNumber - 1];
    return MP4DEMUX_OK;
  }
  // Reached when no table carries the ID, meaning the reference leads nowhere; this is kept apart
  // from a missing picture in a table that does exist.
  return MP4DEMUX_ERR_INTERNAL;
}

uint32_t Mp4DemuxReleaseMtsm(Mp4DemuxMovie* movie, Mp4DemuxMtsm* mtsm) {
  if (movie) Mp4DemuxFreeMtsm(movie->context, mtsm);
  return MP4DEMUX_OK;
}
