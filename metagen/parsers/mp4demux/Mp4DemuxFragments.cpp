/*
 * Finds the sample that covers a given time in an MP4 file's movie fragments, and measures how
 * long a fragmented track lasts. A lookup builds the track's random-access table if an mfra was
 * found, walks moof boxes until a traf covers the time, then searches that traf's runs. Times
 * chain from moof to moof, so two parsed moofs, shared by the tracks, stay in slots to carry end
 * times on. Runs, record window and cursor belong to one track. The mvex and mfra walks must come
 * first, as lookups read the lists they fill.
 */
#include "Mp4DemuxFragments.h"

#include <algorithm>

#include "Mp4DemuxBoxes.h"
#include "Mp4DemuxSampleTables.h"

namespace {

constexpr uint32_t kDefaultRandomAccessPercent = 30;
// Records read per trun load.
constexpr uint32_t kMaxRecords = 1000;
// Largest per-sample record: duration, size, flags and composition offset.
constexpr uint32_t kMaxRecordSize = 16;
// The non-sync bit of the 32-bit sample flags: set means the sample is not a sync sample, so
// SearchCurrent inverts it.
constexpr uint32_t kNonSync = 0x10000;
constexpr uint32_t kTfhdBaseOffset = 0x1;
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x20000;
// Taken off the random-access share before the rest is divided into table entries.
constexpr uint64_t kTableOverhead = 24;
constexpr uint64_t kReaderOverhead = 56;
// What one kept run costs against the run budget (record and pool header).
constexpr uint64_t kRunCost = sizeof(Mp4DemuxTrunRecord) + 8;

// Each of the four bits 0x100 to 0x800 adds one 32-bit field to a record. Flags 0x301 give 8
// bytes: 0x100 and 0x200 count, while 0x1 belongs to the trun header and does not.
uint32_t RecordSize(uint32_t flags) {
  uint32_t size = 0;
  for (uint32_t bit = 0x100; bit <= 0x800; bit <<= 1)
    if (flags & bit) size += 4;
  return size;
}

// Fields of one per-sample record, defaults filled in.
struct SampleValues {
  uint32_t duration;
  uint32_t size;
  uint32_t flags;
  uint32_t compositionOffset;
  bool hasFlags;
};

// Reads the optional fields in their fixed order, moving on only past those that the run's flags
// announce. The record must hold run.recordSize bytes; sampleNumber is 1-based within the run.
SampleValues DecodeRecord(const Mp4DemuxTrafRecord& traf, const Mp4DemuxTrunRecord& run, const uint8_t* record,
                          uint32_t sampleNumber) {
  SampleValues values{traf.defaultDuration, traf.defaultSize, traf.defaultFlags, 0, false};
  const uint8_t* p = record;
  if (run.flags & 0x100) values.duration = Mp4DemuxLoadU32(p), p += 4;
  if (run.flags & 0x200) values.size = Mp4DemuxLoadU32(p), p += 4;
  if (run.flags & 0x400) values.flags = Mp4DemuxLoadU32(p), p += 4, values.hasFlags = true;
  if (run.flags & 0x800) values.compositionOffset = Mp4DemuxLoadU32(p);
  // The run's first-sample flags win over both the traf default and the record's own flags, so
  // this comes after the record is read.
  if (sampleNumber == 1 && (run.flags & 0x4)) values.flags = run.firstSampleFlags;
  return values;
}

// Null when the track has no lookup state, or has one without a fragment part; PrepareSubState
// turns that into a state error.
Mp4DemuxFragmentSubState* SubStateOf(Mp4DemuxMovie* movie, uint32_t trackNumber) {
  Mp4DemuxLookupState* state = Mp4DemuxFindLookupState(movie, trackNumber);
  return state ? state->fragment : nullptr;
}

// Gives the track's 1-based place in the movie's list, which is also its index in a slot's trafs.
// Zero stands for an unknown id.
uint32_t TrackNumberOf(Mp4DemuxMovie* movie, uint32_t trackId) {
  uint32_t number = 0;
  for (Mp4DemuxTrackRecord* track = movie->tracks; track; track = track->next) {
    ++number;
    if (track->trackId == trackId) return number;
  }
  return 0;
}

// The decode time at which the track's fragments begin: what moov itself holds, or 0 for a track
// without lookup state.
uint64_t MoovDuration(Mp4DemuxMovie* movie, uint32_t trackNumber) {
  Mp4DemuxLookupState* state = Mp4DemuxFindLookupState(movie, trackNumber);
  return state ? state->totalDuration : 0;
}

// Drops the runs together with the window and the cursor, because windowRun and cursorRun point
// into the run list and would dangle if they outlived it. The current traf, the random-access
// table and the budget stay.
void FreeRuns(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub) {
  while (sub->runs) {
    Mp4DemuxTrunRecord* next = sub->runs->next;
    Mp4DemuxPoolFree(movie->context, sub->runs);
    sub->runs = next;
  }
  Mp4DemuxPoolFree(movie->context, sub->window);
  sub->window = nullptr;
  sub->windowCapacity = 0;
  sub->windowRun = nullptr;
  sub->windowFirst = sub->windowEnd = 0;
  sub->cursorValid = 0;
  sub->cursorRun = nullptr;
  sub->runBytes = 0;
  sub->runsComplete = 0;
}

// Fills the traf's identity and defaults from its first tfhd. The trex values go in first and the
// fields present in the tfhd then replace them one by one, so a traf states just what differs.
// With no tfhd, found stays false and the result is that of the walk.
uint32_t ReadTfhd(Mp4DemuxMovie* movie, Mp4DemuxTrafRecord* traf, bool* found) {
  Mp4DemuxContext* context = movie->context;
  void* file = movie->file;
  *found = false;
  return Mp4DemuxWalkFileRange(context, file, {traf->payloadOffset, traf->payloadSize},
                               [&](const Mp4DemuxBox& box) -> uint32_t {
                                 if (box.type != Mp4DemuxFourCC("tfhd")) return MP4DEMUX_OK;
                                 // 32 bytes hold the largest tfhd payload used here: version and
                                 // flags, track id, an 8-byte base offset and four 4-byte fields.
                                 uint8_t bytes[32] = {};
                                 uint64_t length = box.payloadSize < 32 ? box.payloadSize : 32;
                                 if (length < 8) return MP4DEMUX_ERR_FORMAT;
                                 uint32_t result = Mp4DemuxReadAt(context, file, box.payloadOffset, bytes, length);
                                 if (result != MP4DEMUX_OK) return result;
                                 Mp4DemuxByteReader reader(bytes, length);
                                 uint32_t flags = reader.U32() & 0xFFFFFF;
                                 traf->tfhdFlags = flags;
                                 traf->trackId = reader.U32();
                                 traf->trackNumber = TrackNumberOf(movie, traf->trackId);
                                 // Number 0 must not get further, since ParseMoof uses the number
                                 // to index the slot's trafs, where real tracks start at 1.
                                 if (traf->trackNumber == 0) return MP4DEMUX_ERR_FORMAT;
                                 for (Mp4DemuxTrexRecord* trex = movie->trexList; trex; trex = trex->next) {
                                   if (trex->trackId != traf->trackId) continue;
                                   traf->descriptionIndex = trex->descriptionIndex;
                                   traf->defaultDuration = trex->duration;
                                   traf->defaultSize = trex->size;
                                   traf->defaultFlags = trex->flags;
                                   break;
                                 }
                                 if (flags & kTfhdBaseOffset) traf->baseDataOffset = reader.U64();
                                 if (flags & 0x2) traf->descriptionIndex = reader.U32();
                                 if (flags & 0x8) traf->defaultDuration = reader.U32();
                                 if (flags & 0x10) traf->defaultSize = reader.U32();
                                 if (flags & 0x20) traf->defaultFlags = reader.U32();
                                 // One check covers the reads above: a box too short for the
                                 // fields its flags announce is refused.
                                 if (reader.Failed()) return MP4DEMUX_ERR_FORMAT;
                                 *found = true;
                                 return kMp4DemuxWalkStop;
                               });
}

// What a traf scan is asked for besides end time and data end.
struct ScanRequest {
  Mp4DemuxFragmentSubState* keep = nullptr;  // keep the runs here
  // Ends the scan after the first kept run that ends past stopTime; it has an effect only together
  // with keep.
  bool stopAfterTime = false;
  uint64_t stopTime = 0;
  uint32_t anchorRun = 0;  // time of this run's sample, relative to the traf start
  uint32_t anchorSample = 0;
  bool anchorFound = false;
  uint64_t anchorTime = 0;
  // Composition offset of the anchor sample, signed for version 1 runs; stays 0 when the run has
  // no records.
  int64_t anchorComposition = 0;
};

// Appends a copy of the run, dropping the oldest runs until it fits the budget. With room for two
// runs, a third pushes out the first. SearchCurrent frees window and cursor before it scans, so
// neither can point at a run dropped here.
uint32_t KeepRun(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub, const Mp4DemuxTrunRecord& run) {
  while (sub->runBytes + kRunCost > sub->runBudget) {
    // The list is empty and one run still does not fit, so the budget is too small to search at
    // all.
    if (!sub->runs) return MP4DEMUX_ERR_NOMEM;
    Mp4DemuxTrunRecord* oldest = sub->runs;
    sub->runs = oldest->next;
    Mp4DemuxPoolFree(movie->context, oldest);
    sub->runBytes -= kRunCost;
    sub->runsComplete = 0;
  }
  auto* kept = Mp4DemuxPoolNew<Mp4DemuxTrunRecord>(movie->context, 2);
  if (!kept) return MP4DEMUX_ERR_NOMEM;
  *kept = run;
  kept->next = nullptr;
  sub->runBytes += kRunCost;
  Mp4DemuxTrunRecord** tail = &sub->runs;
  while (*tail) tail = &(*tail)->next;
  *tail = kept;
  return MP4DEMUX_OK;
}

// Walks a run's records to learn its duration and size (and the anchor time).
uint32_t MeasureRun(Mp4DemuxMovie* movie, const Mp4DemuxTrafRecord& traf, Mp4DemuxTrunRecord& run, uint64_t runBudget,
                    ScanRequest* request) {
  // Run indexes start at 1, so a request that leaves anchorRun at 0 matches no run.
  const bool anchorHere = request && request->anchorRun == run.index;
  unsigned __int128 duration = 0;
  unsigned __int128 size = 0;
  // With neither duration nor size in the records, the totals are plain products and nothing is
  // read. The anchor's run is excepted, because its composition offset may stand in the records.
  if (!(run.flags & 0x300) && !anchorHere) {
    duration = (unsigned __int128)run.sampleCount * traf.defaultDuration;
    size = (unsigned __int128)run.sampleCount * traf.defaultSize;
  } else if (run.recordSize == 0) {
    duration = (unsigned __int128)run.sampleCount * traf.defaultDuration;
    size = (unsigned __int128)run.sampleCount * traf.defaultSize;
    if (anchorHere && request->anchorSample >= 1 && request->anchorSample <= run.sampleCount) {
      request->anchorFound = true;
      // Samples before the anchor all last the default duration: for sample 4 and a default of
      // 1024 the anchor lies 3072 after the run's start.
      request->anchorTime = run.startTime - traf.startTime + uint64_t(request->anchorSample - 1) * traf.defaultDuration;
    }
  } else {
    // The read buffer has to fit the budget along with 8 bytes of overhead. A budget of 4096 and
    // 12-byte records give (4096 - 8) / 12 = 340 records per read, further capped by kMaxRecords
    // and the sample count.
    uint64_t room = runBudget > 8 ? (runBudget - 8) / run.recordSize : 0;
    uint32_t capacity = uint32_t(std::min<uint64_t>({room, kMaxRecords, run.sampleCount}));
    // Not even one record fits. A run of zero samples is no error: it gets no buffer and the loop
    // below does not run.
    if (capacity == 0 && run.sampleCount > 0) return MP4DEMUX_ERR_NOMEM;
    uint8_t* buffer = nullptr;
    if (capacity > 0) {
      buffer = static_cast<uint8_t*>(Mp4DemuxPoolAlloc(movie->context, 2, uint64_t(capacity) * run.recordSize));
      if (!buffer) return MP4DEMUX_ERR_NOMEM;
    }
    uint32_t done = 0;
    uint32_t result = MP4DEMUX_OK;
    while (done < run.sampleCount) {
      uint32_t n = std::min(capacity, run.sampleCount - done);
      result = Mp4DemuxReadAt(movie->context, movie->file, run.recordsOffset + uint64_t(done) * run.recordSize, buffer,
                              uint64_t(n) * run.recordSize);
      if (result != MP4DEMUX_OK) break;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t number = done + i + 1;
        SampleValues values = DecodeRecord(traf, run, buffer + uint64_t(i) * run.recordSize, number);
        // Checked before this sample's duration is added, so the anchor time is where the sample
        // starts, not where it ends.
        if (anchorHere && number == request->anchorSample) {
          request->anchorFound = true;
          request->anchorTime = run.startTime - traf.startTime + uint64_t(duration);
          request->anchorComposition =
              run.version == 1 ? int64_t(int32_t(values.compositionOffset)) : int64_t(values.compositionOffset);
        }
        duration += values.duration;
        size += values.size;
      }
      done += n;
    }
    // Reached after a failed read as well, so the buffer is released on both paths before the
    // result is looked at.
    Mp4DemuxPoolFree(movie->context, buffer);
    if (result != MP4DEMUX_OK) return result;
  }
  // Summed in 128 bits, so that a time or file offset beyond 64 bits shows in the upper half and
  // is refused instead of wrapping to a small value.
  unsigned __int128 end = duration + run.startTime;
  unsigned __int128 dataEnd = size + run.dataOffset;
  if ((end >> 64) || (dataEnd >> 64)) return MP4DEMUX_ERR_RANGE;
  run.endTime = uint64_t(end);
  run.dataEnd = uint64_t(dataEnd);
  return MP4DEMUX_OK;
}

// Reads a traf's runs: its end time and data end, and what the request asks for.
uint32_t ScanTraf(Mp4DemuxMovie* movie, Mp4DemuxTrafRecord& traf, uint64_t runBudget, ScanRequest* request) {
  // Visits the trun boxes in file order, because a run's start time, and its data offset unless
  // given, follow from the run before. A request may also have the runs kept, the scan cut short
  // or an anchor sample timed.
  Mp4DemuxContext* context = movie->context;
  void* file = movie->file;
  uint32_t index = 0;
  uint64_t nextData = traf.baseDataOffset;
  uint64_t nextTime = traf.startTime;
  // Runs with their own data offset may lie in any order, so the end of the traf's data is the
  // greatest end seen, not that of the last run.
  uint64_t greatestDataEnd = traf.baseDataOffset;
  if (request && request->keep) request->keep->runsComplete = 1;
  uint32_t result = Mp4DemuxWalkFileRange(
      context, file, {traf.payloadOffset, traf.payloadSize}, [&](const Mp4DemuxBox& box) -> uint32_t {
        if (box.type != Mp4DemuxFourCC("trun")) return MP4DEMUX_OK;
        uint8_t header[16];
        // 16 bytes cover the longest trun header: version and flags, sample count, data offset and
        // first-sample flags.
        uint64_t length = box.payloadSize < 16 ? box.payloadSize : 16;
        if (length < 8) return MP4DEMUX_ERR_FORMAT;
        uint32_t readResult = Mp4DemuxReadAt(context, file, box.payloadOffset, header, length);
        if (readResult != MP4DEMUX_OK) return readResult;
        Mp4DemuxByteReader reader(header, length);
        Mp4DemuxTrunRecord run{};
        uint32_t versionFlags = reader.U32();
        run.version = versionFlags >> 24;
        run.flags = versionFlags & 0xFFFFFF;
        uint32_t declared = reader.U32();
        run.index = ++index;
        run.dataOffset = nextData;
        if (run.flags & 0x1) {
          if (!reader.Has(4)) return MP4DEMUX_ERR_FORMAT;
          // The offset is signed and counts from the traf's base, not from the previous run. The
          // two checks keep the sum within 0 and UINT64_MAX.
          int64_t delta = int32_t(reader.U32());
          if (delta < 0 && uint64_t(-delta) > traf.baseDataOffset) return MP4DEMUX_ERR_RANGE;
          if (delta > 0 && traf.baseDataOffset > UINT64_MAX - uint64_t(delta)) return MP4DEMUX_ERR_RANGE;
          // A negative delta becomes a huge unsigned value and the addition wraps round to the
          // difference: base 1000 and delta -200 give 800.
          run.dataOffset = traf.baseDataOffset + uint64_t(delta);
        }
        if (run.flags & 0x4) {
          if (!reader.Has(4)) return MP4DEMUX_ERR_FORMAT;
          run.firstSampleFlags = reader.U32();
        }
        run.recordSize = RecordSize(run.flags);
        // Records start after the header fields that are really present, so at payload byte 8, 12
        // or 16.
        run.recordsOffset = box.payloadOffset + reader.Position();
        uint64_t recordBytes = box.payloadSize - reader.Position();
        // The declared count is cut to what the box can hold: 100 declared samples with 120 bytes
        // of 12-byte records become 10. Without per-sample records there is nothing to measure
        // against and the declared count stands.
        run.sampleCount =
            run.recordSize ? uint32_t(std::min<uint64_t>(declared, recordBytes / run.recordSize)) : declared;
        run.startTime = nextTime;
        uint32_t measured = MeasureRun(movie, traf, run, runBudget, request);
        if (measured != MP4DEMUX_OK) return measured;
        nextData = run.dataEnd;
        nextTime = run.endTime;
        // Kept as a running maximum, since nextData follows the latest run even when it lies
        // further back.
        if (run.dataEnd > greatestDataEnd) greatestDataEnd = run.dataEnd;
        if (request && request->keep) {
          uint32_t kept = KeepRun(movie, request->keep, run);
          if (kept != MP4DEMUX_OK) return kept;
          // The run that reaches past the time is already kept at this point. As eviction takes
          // the oldest first, it is still in the list when the scan ends.
          if (request->stopAfterTime && run.endTime > request->stopTime) return kMp4DemuxWalkStop;
        }
        return MP4DEMUX_OK;
      });
  if (result != MP4DEMUX_OK) return result;
  // A scan that may stop early knows only part of the traf, so it must not overwrite the end time
  // and data end found by the full scan in ParseMoof.
  if (!request || !request->keep || !request->stopAfterTime) {
    traf.endTime = nextTime;
    traf.dataEnd = greatestDataEnd;
  }
  return MP4DEMUX_OK;
}

// Empties the slot but keeps its array. A moofOffset of 0 marks the slot as empty, and the array
// has trackCount + 1 records because track numbers start at 1.
void ClearSlot(Mp4DemuxFragmentState* state, Mp4DemuxMoofSlot& slot) {
  slot.moofOffset = slot.moofEnd = 0;
  if (slot.trafs)
    for (uint32_t i = 0; i <= state->trackCount; ++i) slot.trafs[i] = Mp4DemuxTrafRecord{};
}

// Parses one moof into a slot; times continue from the carry slot.
uint32_t ParseMoof(Mp4DemuxMovie* movie, Mp4DemuxMoofSlot& slot, const Mp4DemuxBox& moof, const Mp4DemuxMoofSlot* carry,
                   const Mp4DemuxRandomAccessEntry* anchor, uint32_t trackNumber, uint64_t runBudget) {
  Mp4DemuxFragmentState* state = movie->fragmentState;
  // The slot is wiped before carry is read, so carry must be the other slot; WalkMoofs picks its
  // target accordingly.
  ClearSlot(state, slot);
  slot.moofOffset = moof.boxOffset;
  slot.moofEnd = moof.boxOffset + moof.boxSize;
  // The first moof has no predecessor: its tracks go on from where moov ends.
  const bool first = moof.boxOffset == state->firstMoof;
  uint32_t trafIndex = 0;
  uint64_t previousDataEnd = moof.boxOffset;
  uint32_t result =
      Mp4DemuxWalkFileRange(movie->context, movie->file, moof.Payload(), [&](const Mp4DemuxBox& box) -> uint32_t {
        if (box.type != Mp4DemuxFourCC("traf")) return MP4DEMUX_OK;
        // Counts every traf, also one without a tfhd, and refuses a moof with more trafs than the
        // movie has tracks.
        if (++trafIndex > state->trackCount) return MP4DEMUX_ERR_FORMAT;
        Mp4DemuxTrafRecord traf{};
        traf.trafOffset = box.boxOffset;
        traf.payloadOffset = box.payloadOffset;
        traf.payloadSize = box.payloadSize;
        traf.index = trafIndex;
        bool found = false;
        uint32_t r = ReadTfhd(movie, &traf, &found);
        if (r != MP4DEMUX_OK) return r;
        if (!found) return MP4DEMUX_OK;
        // Without an explicit base, offsets count from the moof if the flag asks for it or this is
        // the first traf; otherwise from the end of the previous traf's data.
        if (!(traf.tfhdFlags & kTfhdBaseOffset))
          traf.baseDataOffset =
              (traf.tfhdFlags & kTfhdDefaultBaseIsMoof) || trafIndex == 1 ? moof.boxOffset : previousDataEnd;
        const uint32_t number = traf.trackNumber;
        // A traf gets a known start from moov or from the carried moof. If neither applies it
        // starts at 0 and is not anchored, so Covers rejects it, unless the random-access entry
        // below supplies the time.
        if (first) {
          traf.anchored = 1;
          traf.startTime = MoovDuration(movie, number);
        } else if (carry && carry->trafs[number].anchored) {
          traf.anchored = 1;
          traf.startTime = carry->trafs[number].endTime;
        }
        ScanRequest request;
        const bool anchorThis = anchor && number == trackNumber;
        if (anchorThis) {
          request.anchorRun = anchor->runNumber;
          request.anchorSample = anchor->sampleNumber;
          // Scanned from 0 first, as the true start can be worked out only once the anchor
          // sample's place in the traf is known.
          traf.startTime = 0;
        }
        r = ScanTraf(movie, traf, runBudget, anchorThis ? &request : nullptr);
        if (r != MP4DEMUX_OK) return r;
        if (anchorThis) {
          // A tfra time is the sample's presentation time: its decode time lies a
          // composition offset earlier.
          if (!request.anchorFound) return MP4DEMUX_ERR_FORMAT;
          // For an entry time of 5000, a composition offset of 1000 and an anchor 3000 into the
          // traf, the sample decodes at 4000. The traf is then shifted by 4000 - 3000 = 1000,
          // which becomes its start.
          unsigned __int128 decode = anchor->time;
          if (request.anchorComposition > 0) {
            if (uint64_t(request.anchorComposition) > anchor->time) return MP4DEMUX_ERR_FORMAT;
            decode -= uint64_t(request.anchorComposition);
          } else {
            decode += uint64_t(-request.anchorComposition);
          }
          // The traf would have to start before time 0, so entry and runs do not agree.
          if (request.anchorTime > decode) return MP4DEMUX_ERR_FORMAT;
          uint64_t shift = uint64_t(decode) - request.anchorTime;
          traf.startTime += shift;
          traf.endTime += shift;
          traf.anchored = 1;
        }
        traf.present = 1;
        previousDataEnd = traf.dataEnd;
        Mp4DemuxTrafRecord& kept = slot.trafs[number];
        if (kept.present) {
          // A second traf of the track in this moof only moves its end time on.
          kept.endTime += traf.endTime - traf.startTime;
        } else {
          kept = traf;
        }
        return MP4DEMUX_OK;
      });
  if (result != MP4DEMUX_OK) {
    // Leaves no half-filled slot behind that a later lookup could take for a parsed moof.
    ClearSlot(state, slot);
    return result;
  }
  // A track without a traf here still gets a record of zero length holding its time. The next moof
  // can then carry on from it, while Covers passes it over because present is not set.
  for (uint32_t number = 1; number <= state->trackCount; ++number) {
    Mp4DemuxTrafRecord& record = slot.trafs[number];
    if (record.present) continue;
    if (first) {
      record.anchored = 1;
      record.startTime = record.endTime = MoovDuration(movie, number);
    } else if (carry && carry->trafs[number].anchored) {
      record.anchored = 1;
      record.startTime = record.endTime = carry->trafs[number].endTime;
    }
  }
  return MP4DEMUX_OK;
}

// The range is half open: a time equal to endTime belongs to the next traf, and a traf without
// duration covers nothing.
bool Covers(const Mp4DemuxTrafRecord& record, uint64_t time) {
  return record.present && record.anchored && record.startTime <= time && time < record.endTime;
}

// The kept runs describe the former traf and have to go before the record changes. The record is
// copied, so the slot may be reused for another moof afterwards.
void SetCurrent(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub, const Mp4DemuxTrafRecord& record) {
  FreeRuns(movie, sub);
  sub->current = record;
  sub->hasCurrent = 1;
}

// Walks moof boxes from position until the track's traf covers the time.
uint32_t WalkMoofs(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub, uint32_t trackNumber, uint64_t time) {
  Mp4DemuxFragmentState* state = movie->fragmentState;
  // Offset 0 stands for a movie without fragments.
  if (state->firstMoof == 0) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxMoofSlot& newer = state->slots[state->newer];
  Mp4DemuxMoofSlot& older = state->slots[1 - state->newer];
  // Either slot may already hold the answer, perhaps from another track's lookup, which saves
  // reading any moof.
  for (Mp4DemuxMoofSlot* slot : {&older, &newer}) {
    if (slot->moofOffset != 0 && Covers(slot->trafs[trackNumber], time)) {
      SetCurrent(movie, sub, slot->trafs[trackNumber]);
      return MP4DEMUX_OK;
    }
  }
  uint64_t position = state->firstMoof;
  const Mp4DemuxMoofSlot* carry = nullptr;
  uint64_t carriedTime = 0;
  const Mp4DemuxTrafRecord& latest = newer.trafs[trackNumber];
  // A time at or past the newest moof's end lets the walk go on behind that moof with its end
  // times. An earlier time that neither slot covers starts again from the first moof, or from a
  // table entry.
  if (newer.moofOffset != 0 && latest.anchored && time >= latest.endTime) {
    position = newer.moofEnd;
    carry = &newer;
    carriedTime = latest.endTime;
  }
  const Mp4DemuxRandomAccessEntry* entry = nullptr;
  if (sub->tableCount > 0) {
    const Mp4DemuxRandomAccessEntry* begin = sub->table;
    const Mp4DemuxRandomAccessEntry* end = sub->table + sub->tableCount;
    // Finds the first entry later than the time, so the one before it is the last at or before it.
    // With entries at 0, 4000 and 8000, time 5000 yields the entry at 4000.
    const Mp4DemuxRandomAccessEntry* after =
        std::upper_bound(begin, end, time, [](uint64_t t, const Mp4DemuxRandomAccessEntry& e) { return t < e.time; });
    if (after != begin) entry = after - 1;
  }
  const Mp4DemuxRandomAccessEntry* anchor = nullptr;
  // A jump pays off only if it leads past the point already reached: with 6000 carried, an entry
  // at 4000 is ignored and one at 8000 is taken. The carry is dropped then, because the moofs in
  // between are skipped and the entry provides the time.
  if (entry && (!carry || entry->time > carriedTime)) {
    position = entry->moofOffset;
    carry = nullptr;
    anchor = entry;
  }
  const uint64_t fileSize = state->fileSize;
  // ParseMoof wipes its target, so the slot that carry points to must not be chosen.
  uint32_t target = carry == &newer ? 1 - state->newer : state->newer;
  // A box header takes at least 8 bytes; a shorter tail ends the walk.
  while (position < fileSize && fileSize - position >= 8) {
    Mp4DemuxBox box;
    uint32_t result = Mp4DemuxReadBoxHeader(movie->context, movie->file, position, fileSize - position, &box);
    // When the position came from the random-access table, a failed header read is reported as a
    // format error, as the entry does not lead to a box.
    if (result != MP4DEMUX_OK) return anchor ? MP4DEMUX_ERR_FORMAT : result;
    if (box.type != Mp4DemuxFourCC("moof")) {
      if (anchor) return MP4DEMUX_ERR_FORMAT;
      // Other top-level boxes, such as mdat, are stepped over by their size.
      position += box.boxSize;
      continue;
    }
    Mp4DemuxMoofSlot& slot = state->slots[target];
    result = ParseMoof(movie, slot, box, carry, anchor, trackNumber, sub->runBudget);
    if (result != MP4DEMUX_OK) return result;
    state->newer = target;
    // The entry describes this one moof; the following ones take their times from carry.
    anchor = nullptr;
    if (Covers(slot.trafs[trackNumber], time)) {
      SetCurrent(movie, sub, slot.trafs[trackNumber]);
      return MP4DEMUX_OK;
    }
    // The two slots take turns, so the moof just parsed supplies the times while the older one is
    // overwritten.
    carry = &slot;
    target = 1 - target;
    position = slot.moofEnd;
  }
  // The anchor is still set only if no moof was parsed, which means the entry points at or beyond
  // the end of the file.
  return anchor ? MP4DEMUX_ERR_FORMAT : MP4DEMUX_NOT_FOUND;
}

// Makes sure the sub-state's window holds record k of the run.
uint32_t LoadRecords(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub, Mp4DemuxTrunRecord* run, uint32_t k) {
  // Sample numbers are 1-based and windowEnd is exclusive. The run is compared too, since equal
  // numbers in another run mean other records.
  if (sub->windowRun == run && k >= sub->windowFirst && k < sub->windowEnd) return MP4DEMUX_OK;
  // The window is allocated once and sized for the largest record, so it serves later runs of any
  // record size. With a budget of 10000 and 1992 bytes of runs, 8000 remain, enough for 500
  // records.
  if (!sub->window) {
    uint64_t used = sub->runBytes + 8;
    uint64_t room = sub->runBudget > used ? (sub->runBudget - used) / kMaxRecordSize : 0;
    uint32_t capacity = uint32_t(std::min<uint64_t>(room, kMaxRecords));
    if (capacity == 0) {
      // A window of one record of this run's size still fits.
      if (sub->runBudget < used + run->recordSize) return MP4DEMUX_ERR_NOMEM;
      capacity = 1;
    }
    sub->window = static_cast<uint8_t*>(Mp4DemuxPoolAlloc(movie->context, 2, uint64_t(capacity) * kMaxRecordSize));
    if (!sub->window) return MP4DEMUX_ERR_NOMEM;
    sub->windowCapacity = capacity;
    // Charged like the runs, so that runBytes reflects everything held until FreeRuns resets it.
    sub->runBytes += uint64_t(capacity) * kMaxRecordSize + 8;
  }
  // Reads up to the end of the run at most: for k = 201 of 250 samples and a window of 100, that
  // is 50 records.
  uint32_t n = std::min(sub->windowCapacity, run->sampleCount - k + 1);
  uint32_t result = Mp4DemuxReadAt(movie->context, movie->file, run->recordsOffset + uint64_t(k - 1) * run->recordSize,
                                   sub->window, uint64_t(n) * run->recordSize);
  if (result != MP4DEMUX_OK) {
    // The buffer may be partly overwritten, so it must no longer count as holding any run's
    // records.
    sub->windowRun = nullptr;
    return result;
  }
  sub->windowRun = run;
  sub->windowFirst = k;
  sub->windowEnd = k + n;
  return MP4DEMUX_OK;
}

// Runs without records are served from the traf defaults and cause no file read. Otherwise the
// pointer into the window is good only until the next load, so the values are copied out at once.
uint32_t ValuesOf(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub, Mp4DemuxTrunRecord* run, uint32_t k,
                  SampleValues* values) {
  static const uint8_t kNoRecord[kMaxRecordSize] = {};
  const uint8_t* record = kNoRecord;
  if (run->recordSize > 0) {
    uint32_t result = LoadRecords(movie, sub, run, k);
    if (result != MP4DEMUX_OK) return result;
    record = sub->window + uint64_t(k - sub->windowFirst) * run->recordSize;
  }
  *values = DecodeRecord(sub->current, *run, record, k);
  return MP4DEMUX_OK;
}

// Returns null also when the run exists in the file but was evicted or not scanned yet;
// SearchCurrent then scans again.
Mp4DemuxTrunRecord* RunCovering(Mp4DemuxFragmentSubState* sub, uint64_t time) {
  for (Mp4DemuxTrunRecord* run = sub->runs; run; run = run->next)
    if (run->startTime <= time && time < run->endTime) return run;
  return nullptr;
}

// Looks for the sample inside the current traf, which must cover the time. Kept runs are used if
// one matches; if not, the traf is scanned from its beginning, because run times can only be found
// by adding up from there.
uint32_t SearchCurrent(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub, uint64_t time, uint64_t* sampleStart,
                       Mp4DemuxFragmentSample* sample) {
  Mp4DemuxTrunRecord* run = RunCovering(sub, time);
  if (!run) {
    FreeRuns(movie, sub);
    ScanRequest request;
    request.keep = sub;
    request.stopAfterTime = true;
    request.stopTime = time;
    uint32_t result = ScanTraf(movie, sub->current, sub->runBudget, &request);
    if (result != MP4DEMUX_OK) {
      // Drops the runs gathered before the failure, so the next search does not start from a
      // partial list.
      FreeRuns(movie, sub);
      return result;
    }
    run = RunCovering(sub, time);
    if (!run) return MP4DEMUX_NOT_FOUND;
  }
  uint32_t k = 1;
  uint64_t t = run->startTime;
  uint64_t offset = run->dataOffset;
  if (!(run->flags & 0x300) && sub->current.defaultDuration > 0) {
    // Every sample has the default duration and size: step straight to it, so a
    // huge run without records costs nothing to search.
    uint64_t index = (time - run->startTime) / sub->current.defaultDuration;
    // For a run starting at 10000 with a default duration of 1000, time 12500 gives index 2:
    // sample 3, starting at 12000.
    k = uint32_t(index + 1);
    t = run->startTime + index * sub->current.defaultDuration;
    offset = run->dataOffset + index * sub->current.defaultSize;
  } else if (sub->cursorValid && sub->cursorRun == run && sub->cursorTime <= time) {
    // Resumes at the sample found last, which makes forward lookups cheap. That sample is tested
    // again, as the new time may still fall within it. An earlier time has to start from the run's
    // first sample.
    k = sub->cursorSample;
    t = sub->cursorTime;
    offset = sub->cursorOffset;
  }
  for (; k <= run->sampleCount; ++k) {
    SampleValues values;
    uint32_t result = ValuesOf(movie, sub, run, k, &values);
    if (result != MP4DEMUX_OK) return result;
    // Comparing the difference avoids overflow in t + duration. A sample of zero duration never
    // matches, yet its size still moves the offset on.
    if (t <= time && time - t < values.duration) {
      sub->cursorValid = 1;
      sub->cursorRun = run;
      sub->cursorSample = k;
      sub->cursorTime = t;
      sub->cursorOffset = offset;
      *sampleStart = t;
      sample->size = values.size;
      sample->offset = offset;
      sample->duration = values.duration;
      sample->sync = (values.flags & kNonSync) ? 0 : 1;
      sample->compositionOffset = values.compositionOffset;
      // The offset above is passed on as raw 32 bits; this tells the caller whether to read them
      // as signed.
      sample->compositionOffsetSigned = run->version == 1;
      sample->descriptionIndex = sub->current.descriptionIndex;
      return MP4DEMUX_OK;
    }
    t += values.duration;
    offset += values.size;
  }
  return MP4DEMUX_NOT_FOUND;
}

// Sequential reads of tfra entries through a pool-2 buffer.
struct BufReader {
  uint8_t* buffer;
  // Bytes from used up to filled are still unread; both are 0 at first, which forces a read.
  uint64_t capacity;
  uint64_t filled;
  uint64_t used;
  uint64_t position;  // file offset of buffer[filled]
  uint64_t end;
};

// Copies size bytes, refilling the buffer whenever it is used up, so an entry may straddle two
// fills. With a 64-byte buffer and 11-byte entries, the sixth takes 9 bytes from one fill and 2
// from the next. Running out of entries gives an I/O error.
uint32_t BufRead(Mp4DemuxMovie* movie, BufReader& reader, uint8_t* out, uint64_t size) {
  while (size > 0) {
    if (reader.used == reader.filled) {
      uint64_t left = reader.end - reader.position;
      uint64_t n = left < reader.capacity ? left : reader.capacity;
      if (n == 0) return MP4DEMUX_ERR_IO;
      uint32_t result = Mp4DemuxReadAt(movie->context, movie->file, reader.position, reader.buffer, n);
      if (result != MP4DEMUX_OK) return result;
      reader.position += n;
      reader.filled = n;
      reader.used = 0;
    }
    uint64_t n = reader.filled - reader.used;
    if (n > size) n = size;
    Mp4DemuxMemcpy(movie->context, out, size, reader.buffer + reader.used, n);
    reader.used += n;
    out += n;
    size -= n;
  }
  return MP4DEMUX_OK;
}

// Big-endian, for fields of one to four bytes: 01 02 gives 258.
uint64_t ReadNumber(const uint8_t* bytes, uint32_t length) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < length; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Loads the track's tfra entries into a table limited by its random-access share, thinning them
// evenly if they do not all fit. Leaving the table empty is a valid outcome: WalkMoofs then does
// without jumps.
uint32_t BuildRandomAccessTable(Mp4DemuxMovie* movie, uint32_t trackNumber, Mp4DemuxFragmentSubState* sub) {
  // Set before anything can fail, so the build is attempted once per sub-state.
  sub->tableBuilt = 1;
  // Keeps the subtraction that sizes the read buffer below from wrapping.
  if (sub->randomAccessShare + sub->runBudget <= kReaderOverhead) return MP4DEMUX_ERR_NOMEM;
  // Too small a share means no table at all. It also ensures that taking kTableOverhead off cannot
  // go below zero.
  if (sub->randomAccessShare < 48) return MP4DEMUX_OK;
  if (!movie->tfraList) return MP4DEMUX_ERR_INTERNAL;
  Mp4DemuxTrackRecord* track = Mp4DemuxFindTrack(movie, trackNumber);
  if (!track) return MP4DEMUX_ERR_INTERNAL;
  const Mp4DemuxTfraRecord* tfra = movie->tfraList;
  while (tfra && tfra->trackId != track->trackId) tfra = tfra->next;
  // A track without its own tfra has no random-access table and is walked from its first fragment.
  if (!tfra || tfra->count == 0) return MP4DEMUX_OK;
  uint64_t capacity = (sub->randomAccessShare - kTableOverhead) / sizeof(Mp4DemuxRandomAccessEntry);
  if (capacity > tfra->count) capacity = tfra->count;
  if (capacity == 0) return MP4DEMUX_OK;
  Mp4DemuxContext* context = movie->context;
  // The buffer is temporary, so it may draw on the run budget as well. It need not exceed the
  // whole entry data, but must hold at least one entry.
  uint64_t bufferSize = sub->randomAccessShare + sub->runBudget - kReaderOverhead;
  if (bufferSize > tfra->entries.size) bufferSize = tfra->entries.size;
  if (bufferSize < tfra->entrySize) bufferSize = tfra->entrySize;
  BufReader reader{static_cast<uint8_t*>(Mp4DemuxPoolAlloc(context, 2, bufferSize)),
                   bufferSize,
                   0,
                   0,
                   tfra->entries.offset,
                   tfra->entries.offset + tfra->entries.size};
  if (!reader.buffer) return MP4DEMUX_ERR_NOMEM;
  sub->table = static_cast<Mp4DemuxRandomAccessEntry*>(
      Mp4DemuxPoolAlloc(context, 2, capacity * sizeof(Mp4DemuxRandomAccessEntry)));
  if (!sub->table) {
    Mp4DemuxPoolFree(context, reader.buffer);
    return MP4DEMUX_ERR_NOMEM;
  }
  const bool wide = (tfra->versionFlags >> 24) == 1;
  // Each length is stored as two bits holding the byte count less one: 0x06 means 1 byte for the
  // traf number, 2 for the trun number and 3 for the sample number.
  const uint32_t trafLength = ((tfra->lengthSizes >> 4) & 3) + 1;
  const uint32_t trunLength = ((tfra->lengthSizes >> 2) & 3) + 1;
  const uint32_t sampleLength = (tfra->lengthSizes & 3) + 1;
  uint64_t sum = 0;
  uint64_t previousQuotient = 0;
  uint32_t result = MP4DEMUX_OK;
  for (uint32_t i = 0; i < tfra->count && sub->tableCount < capacity; ++i) {
    // The largest entry: two 8-byte values and three numbers of 4 bytes each.
    uint8_t bytes[28];
    result = BufRead(movie, reader, bytes, tfra->entrySize);
    if (result != MP4DEMUX_OK) break;
    // Keeps an entry whenever the running quotient steps up, which spreads the kept ones evenly.
    // For 10 entries and room for 4 these are the 3rd, 5th, 8th and 10th. The last entry is always
    // among them, which Mp4DemuxFragmentDuration benefits from.
    sum += capacity;
    uint64_t quotient = sum / tfra->count;
    if (quotient == previousQuotient) continue;
    previousQuotient = quotient;
    Mp4DemuxRandomAccessEntry& entry = sub->table[sub->tableCount++];
    const uint8_t* p = bytes;
    entry.time = wide ? Mp4DemuxLoadU64(p) : Mp4DemuxLoadU32(p);
    p += wide ? 8 : 4;
    entry.moofOffset = wide ? Mp4DemuxLoadU64(p) : Mp4DemuxLoadU32(p);
    p += wide ? 8 : 4;
    // The traf number is skipped, because ParseMoof finds the track's traf through the track id in
    // its tfhd.
    p += trafLength;
    entry.runNumber = uint32_t(ReadNumber(p, trunLength));
    p += trunLength;
    entry.sampleNumber = uint32_t(ReadNumber(p, sampleLength));
  }
  Mp4DemuxPoolFree(context, reader.buffer);
  if (result != MP4DEMUX_OK) {
    // Pointer and count are reset together, since a count above 0 is what tells the walk that a
    // table exists.
    Mp4DemuxPoolFree(context, sub->table);
    sub->table = nullptr;
    sub->tableCount = 0;
    return result;
  }
  // WalkMoofs does a binary search by time and Mp4DemuxFragmentDuration takes the last entry as
  // the latest, so both need this order.
  std::sort(sub->table, sub->table + sub->tableCount,
            [](const Mp4DemuxRandomAccessEntry& a, const Mp4DemuxRandomAccessEntry& b) { return a.time < b.time; });
  return MP4DEMUX_OK;
}

// The track's fragment sub-state, with its random-access table built on first use.
uint32_t PrepareSubState(Mp4DemuxMovie* movie, uint32_t trackNumber, Mp4DemuxFragmentSubState** out) {
  // Both the movie's fragment state and the track's sub-state must have been created beforehand.
  if (!movie->fragmentState) return MP4DEMUX_ERR_STATE;
  Mp4DemuxFragmentSubState* sub = SubStateOf(movie, trackNumber);
  if (!sub) return MP4DEMUX_ERR_STATE;
  if (!sub->tableBuilt && Mp4DemuxPresent(movie->mfraPayload)) {
    uint32_t result = BuildRandomAccessTable(movie, trackNumber, sub);
    if (result != MP4DEMUX_OK) return result;
  }
  *out = sub;
  return MP4DEMUX_OK;
}

// Records where a tfra's entries lie and how they are laid out; the entries themselves are read
// later, when a track's table is built.
uint32_t ReadTfra(Mp4DemuxContext* context, void* file, const Mp4DemuxBox& box, Mp4DemuxMovie* movie) {
  if (box.payloadSize < 16) return MP4DEMUX_ERR_FORMAT;
  uint8_t bytes[16];
  uint32_t result = Mp4DemuxReadAt(context, file, box.payloadOffset, bytes, 16);
  if (result != MP4DEMUX_OK) return result;
  if (bytes[0] > 1) return MP4DEMUX_ERR_FORMAT;
  auto* record = Mp4DemuxPoolNew<Mp4DemuxTfraRecord>(context, 1);
  if (!record) return MP4DEMUX_ERR_NOMEM;
  record->box = box.BoxLocation();
  record->versionFlags = Mp4DemuxLoadU32(bytes);
  record->trackId = Mp4DemuxLoadU32(bytes + 4);
  record->lengthSizes = Mp4DemuxLoadU32(bytes + 8);
  // Version 1 has 8-byte time and offset, version 0 has 4-byte ones; three numbers of 1 to 4 bytes
  // follow. Version 0 with one-byte numbers makes 11 bytes.
  record->entrySize = (bytes[0] == 1 ? 16 : 8) + ((record->lengthSizes >> 4) & 3) + 1 +
                      ((record->lengthSizes >> 2) & 3) + 1 + (record->lengthSizes & 3) + 1;
  record->entries = {box.payloadOffset + 16, box.payloadSize - 16};
  uint64_t fit = record->entries.size / record->entrySize;
  uint32_t declared = Mp4DemuxLoadU32(bytes + 12);
  // Cut to the entries that fit in the box, so the table build does not read past its end.
  record->count = declared < fit ? declared : uint32_t(fit);
  Mp4DemuxTfraRecord** tail = &movie->tfraList;
  while (*tail) tail = &(*tail)->next;
  *tail = record;
  return MP4DEMUX_OK;
}

}  // namespace

// Collects the fragment defaults of moov: the overall duration from the first mehd, and one record
// per trex, appended in file order. ReadTfhd later takes the first trex with a matching track id.
uint32_t Mp4DemuxWalkMvex(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation mvexPayload, Mp4DemuxMovie* movie) {
  Mp4DemuxTrexRecord** tail = &movie->trexList;
  while (*tail) tail = &(*tail)->next;
  return Mp4DemuxWalkFileRange(context, file, mvexPayload, [&](const Mp4DemuxBox& box) -> uint32_t {
    if (box.type == Mp4DemuxFourCC("mehd") && !Mp4DemuxPresent(movie->mehd)) {
      uint8_t bytes[12];
      if (box.payloadSize < 8) return MP4DEMUX_ERR_FORMAT;
      // Version 0 ends after 8 bytes with a 32-bit duration; version 1 needs all 12 for a 64-bit
      // one.
      uint64_t length = box.payloadSize < 12 ? box.payloadSize : 12;
      uint32_t result = Mp4DemuxReadAt(context, file, box.payloadOffset, bytes, length);
      if (result != MP4DEMUX_OK) return result;
      if (bytes[0] == 0) {
        movie->fragmentDuration = Mp4DemuxLoadU32(bytes + 4);
      } else if (bytes[0] == 1 && length >= 12) {
        movie->fragmentDuration = Mp4DemuxLoadU64(bytes + 4);
      } else {
        return MP4DEMUX_ERR_FORMAT;
      }
      // Noted only after the duration was read, and it makes a later mehd be ignored.
      movie->mehd = box.Payload();
    } else if (box.type == Mp4DemuxFourCC("trex")) {
      if (box.payloadSize < 24) return MP4DEMUX_ERR_FORMAT;
      uint8_t bytes[24];
      uint32_t result = Mp4DemuxReadAt(context, file, box.payloadOffset, bytes, 24);
      if (result != MP4DEMUX_OK) return result;
      if (bytes[0] != 0) return MP4DEMUX_ERR_FORMAT;
      auto* trex = Mp4DemuxPoolNew<Mp4DemuxTrexRecord>(context, 1);
      if (!trex) return MP4DEMUX_ERR_NOMEM;
      trex->box = box.BoxLocation();
      trex->trackId = Mp4DemuxLoadU32(bytes + 4);
      trex->descriptionIndex = Mp4DemuxLoadU32(bytes + 8);
      trex->duration = Mp4DemuxLoadU32(bytes + 12);
      trex->size = Mp4DemuxLoadU32(bytes + 16);
      trex->flags = Mp4DemuxLoadU32(bytes + 20);
      *tail = trex;
      tail = &trex->next;
    }
    return MP4DEMUX_OK;
  });
}

// Adds each tfra to the movie's list and ignores the other boxes, the closing mfro among them.
uint32_t Mp4DemuxWalkMfra(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation mfraPayload, Mp4DemuxMovie* movie) {
  return Mp4DemuxWalkFileRange(context, file, mfraPayload, [&](const Mp4DemuxBox& box) -> uint32_t {
    return box.type == Mp4DemuxFourCC("tfra") ? ReadTfra(context, file, box, movie) : MP4DEMUX_OK;
  });
}

// Locates the mfra from the end of the file, where an mfro box gives its size. A file that does
// not end this way simply has no index, which is a success and leaves the movie unchanged.
uint32_t Mp4DemuxFindMfra(Mp4DemuxContext* context, void* file, uint64_t fileSize, Mp4DemuxMovie* movie) {
  if (fileSize < 16) return MP4DEMUX_OK;
  Mp4DemuxBox mfro;
  // An mfro takes 16 bytes: an 8-byte header, version and flags, and the size.
  uint32_t result = Mp4DemuxReadBoxHeader(context, file, fileSize - 16, 16, &mfro);
  if (result != MP4DEMUX_OK && result != MP4DEMUX_ERR_FORMAT) return result;
  // Arbitrary bytes at this place can look like a malformed header, so a format error just leads
  // to the next attempt. Other errors have already been returned.
  if (result != MP4DEMUX_OK || mfro.type != Mp4DemuxFourCC("mfro")) {
    if (fileSize < 24) return MP4DEMUX_OK;
    // The same box with a 64-bit size field has a header 8 bytes longer.
    result = Mp4DemuxReadBoxHeader(context, file, fileSize - 24, 24, &mfro);
    if (result != MP4DEMUX_OK && result != MP4DEMUX_ERR_FORMAT) return result;
    if (result != MP4DEMUX_OK || mfro.type != Mp4DemuxFourCC("mfro")) return MP4DEMUX_OK;
  }
  if (mfro.payloadSize < 8) return MP4DEMUX_ERR_FORMAT;
  uint8_t bytes[8];
  result = Mp4DemuxReadAt(context, file, mfro.payloadOffset, bytes, 8);
  if (result != MP4DEMUX_OK) return result;
  if (bytes[0] != 0) return MP4DEMUX_ERR_FORMAT;
  uint64_t mfraSize = Mp4DemuxLoadU32(bytes + 4);
  if (mfraSize < 8 || fileSize < mfraSize) return MP4DEMUX_OK;
  Mp4DemuxBox mfra;
  // The size counts back from the end of the file: with 100000 bytes and a size of 600 the mfra
  // starts at 99400.
  result = Mp4DemuxReadBoxHeader(context, file, fileSize - mfraSize, mfraSize, &mfra);
  if (result != MP4DEMUX_OK) return result;
  if (mfra.type != Mp4DemuxFourCC("mfra") || Mp4DemuxPresent(movie->mfraPayload)) return MP4DEMUX_OK;
  result = Mp4DemuxWalkMfra(context, file, mfra.Payload(), movie);
  if (result != MP4DEMUX_OK) return result;
  // Set after the walk has succeeded, because the presence of the payload is what makes
  // PrepareSubState build tables from the tfra list.
  movie->mfraBox = mfra.BoxLocation();
  movie->mfraPayload = mfra.Payload();
  return MP4DEMUX_OK;
}

void Mp4DemuxFreeFragmentLists(Mp4DemuxMovie* movie) {
  while (movie->trexList) {
    Mp4DemuxTrexRecord* next = movie->trexList->next;
    Mp4DemuxPoolFree(movie->context, movie->trexList);
    movie->trexList = next;
  }
  while (movie->tfraList) {
    Mp4DemuxTfraRecord* next = movie->tfraList->next;
    Mp4DemuxPoolFree(movie->context, movie->tfraList);
    movie->tfraList = next;
  }
}

// Copies the first moof, file size and track count from the movie, so these must be final before
// the call. Ownership passes to the movie, and Mp4DemuxFreeFragmentState releases it.
uint32_t Mp4DemuxCreateFragmentState(Mp4DemuxMovie* movie) {
  Mp4DemuxContext* context = movie->context;
  auto* state = Mp4DemuxPoolNew<Mp4DemuxFragmentState>(context, 2);
  if (!state) return MP4DEMUX_ERR_NOMEM;
  state->randomAccessPercent = kDefaultRandomAccessPercent;
  state->firstMoof = movie->firstMoof.offset;
  state->fileSize = movie->fileSize;
  state->trackCount = movie->trackCount;
  for (Mp4DemuxMoofSlot& slot : state->slots) {
    // One record more than there are tracks, so that the 1-based track number can be used as the
    // index.
    slot.trafs = static_cast<Mp4DemuxTrafRecord*>(
        Mp4DemuxPoolAlloc(context, 2, sizeof(Mp4DemuxTrafRecord) * (uint64_t(movie->trackCount) + 1)));
    if (!slot.trafs) {
      // Only the first slot can own an array at this point, so freeing that one and the state is
      // enough.
      Mp4DemuxPoolFree(context, state->slots[0].trafs);
      Mp4DemuxPoolFree(context, state);
      return MP4DEMUX_ERR_NOMEM;
    }
  }
  movie->fragmentState = state;
  return MP4DEMUX_OK;
}

// Clears the movie's pointer as well, so a second call does nothing and later lookups report a
// state error.
void Mp4DemuxFreeFragmentState(Mp4DemuxMovie* movie) {
  Mp4DemuxFragmentState* state = movie->fragmentState;
  if (!state) return;
  for (Mp4DemuxMoofSlot& slot : state->slots) Mp4DemuxPoolFree(movie->context, slot.trafs);
  Mp4DemuxPoolFree(movie->context, state);
  movie->fragmentState = nullptr;
}

// Forgets the parsed moofs, so the next walk reads them again. A sub-state keeps its own copy of
// the current traf and is not affected.
void Mp4DemuxClearFragmentSlots(Mp4DemuxMovie* movie) {
  Mp4DemuxFragmentState* state = movie->fragmentState;
  if (!state) return;
  for (Mp4DemuxMoofSlot& slot : state->slots) ClearSlot(state, slot);
}

uint32_t Mp4DemuxFragmentPercent(const Mp4DemuxMovie* movie) {
  return movie->fragmentState ? movie->fragmentState->randomAccessPercent : kDefaultRandomAccessPercent;
}

// Only stores the percentage; shares already handed out and tables already built stay as they are.
uint32_t Mp4DemuxSetRandomAccessPercent(Mp4DemuxMovie* movie, uint32_t percent) {
  if (!movie->fragmentState) return MP4DEMUX_ERR_STATE;
  if (percent > 100) return MP4DEMUX_ERR_ARG;
  movie->fragmentState->randomAccessPercent = percent;
  return MP4DEMUX_OK;
}

Mp4DemuxFragmentSubState* Mp4DemuxCreateFragmentSubState(Mp4DemuxMovie* movie) {
  return Mp4DemuxPoolNew<Mp4DemuxFragmentSubState>(movie->context, 2);
}

// Releases everything the sub-state owns before the sub-state itself.
void Mp4DemuxFreeFragmentSubState(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub) {
  if (!sub) return;
  FreeRuns(movie, sub);
  Mp4DemuxPoolFree(movie->context, sub->table);
  Mp4DemuxPoolFree(movie->context, sub);
}

// With hasCurrent cleared the next lookup goes through WalkMoofs again; the random-access table is
// kept.
void Mp4DemuxDropFragmentRuns(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub) {
  FreeRuns(movie, sub);
  sub->hasCurrent = 0;
}

// Runs and window were sized for the old budget, so they are dropped before the new one applies.
// The share matters only for a table that is not built yet.
void Mp4DemuxSizeFragmentSubState(Mp4DemuxMovie* movie, Mp4DemuxFragmentSubState* sub, uint64_t share,
                                  uint64_t runBudget) {
  Mp4DemuxDropFragmentRuns(movie, sub);
  sub->randomAccessShare = share;
  sub->runBudget = runBudget;
}

// Returns the sample covering the time, with its start in sampleStart; both outputs are written
// only on success. MP4DEMUX_NOT_FOUND means that no fragment covers the time.
uint32_t Mp4DemuxFindFragmentSample(Mp4DemuxMovie* movie, uint32_t trackNumber, uint64_t time, uint64_t* sampleStart,
                                    Mp4DemuxFragmentSample* sample) {
  if (!movie || !sampleStart || !sample) return MP4DEMUX_ERR_ARG;
  if (trackNumber == 0) return MP4DEMUX_ERR_ARG;
  Mp4DemuxFragmentSubState* sub = nullptr;
  uint32_t prepared = PrepareSubState(movie, trackNumber, &sub);
  if (prepared != MP4DEMUX_OK) return prepared;
  // Successive lookups within one traf skip the walk and reuse its runs, window and cursor.
  if (!sub->hasCurrent || !Covers(sub->current, time)) {
    uint32_t result = WalkMoofs(movie, sub, trackNumber, time);
    if (result != MP4DEMUX_OK) return result;
  }
  return SearchCurrent(movie, sub, time, sampleStart, sample);
}

// Finds the end of the track by stepping from sample to sample until none follows, starting as
// late as the random-access table allows. A track without fragment samples gets its moov duration.
uint32_t Mp4DemuxFragmentDuration(Mp4DemuxMovie* movie, uint32_t trackNumber, uint64_t* duration) {
  Mp4DemuxFragmentSubState* sub = nullptr;
  uint32_t prepared = PrepareSubState(movie, trackNumber, &sub);
  if (prepared != MP4DEMUX_OK) return prepared;
  // Without a random-access point the walk starts at the track's first fragment,
  // which follows the samples that moov holds.
  bool fromTable = sub->tableCount > 0;
  uint64_t time = MoovDuration(movie, trackNumber);
  if (fromTable) {
    // The last random-access point gives a presentation time; the walk starts at
    // the decode time of its traf, which parsing its moof anchors.
    const Mp4DemuxRandomAccessEntry& last = sub->table[sub->tableCount - 1];
    // Not finding a sample is acceptable here: a composition offset can put the entry's
    // presentation time past the last decode time. The walk is wanted for the parsed moofs it
    // leaves in the slots.
    uint32_t result = WalkMoofs(movie, sub, trackNumber, last.time);
    if (result != MP4DEMUX_OK && result != MP4DEMUX_NOT_FOUND) return result;
    // Stays false if the entry's moof is in neither slot any more; stepping then begins at the
    // moov duration.
    fromTable = false;
    for (const Mp4DemuxMoofSlot& slot : movie->fragmentState->slots) {
      const Mp4DemuxTrafRecord& record = slot.trafs[trackNumber];
      if (slot.moofOffset == last.moofOffset && record.present && record.anchored) {
        time = record.startTime;
        fromTable = true;
      }
    }
  }
  bool any = false;
  for (;;) {
    uint64_t start = 0;
    Mp4DemuxFragmentSample sample{};
    uint32_t result = Mp4DemuxFindFragmentSample(movie, trackNumber, time, &start, &sample);
    if (result == MP4DEMUX_NOT_FOUND) break;
    if (result != MP4DEMUX_OK) return result;
    any = true;
    // A sample is found only if it lasts beyond the time asked for, so the time grows with each
    // round and the loop comes to an end.
    time = start + sample.duration;
    // The rest of a run without per-sample durations takes the default each.
    const Mp4DemuxTrunRecord* run = sub->cursorValid ? sub->cursorRun : nullptr;
    if (run && !(run->flags & 0x100) && time < run->endTime) time = run->endTime;
  }
  // The table led to a traf of this track, yet no sample was found at its start, so the two
  // contradict each other.
  if (fromTable && !any) return MP4DEMUX_ERR_FORMAT;
  *duration = time;
  return MP4DEMUX_OK;
}
