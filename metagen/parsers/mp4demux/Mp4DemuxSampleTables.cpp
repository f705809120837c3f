/*
 * Answers questions about single samples (size, timing, sync flag, chunk and file offset) from MP4
 * sample tables too large to hold whole. The walk over stbl notes where the tables lie; preparing
 * a track then splits the pool-2 budget into window capacities, and buffers are allocated at the
 * first lookup. A lookup slides its table's window over the wanted entry, forward or backward,
 * carrying running sums along, and then searches the held entries. Mp4DemuxComposeSampleInfo
 * chains these lookups into one answer. Loads move and drop entries, so a reference into a window
 * is good only until that window's next load.
 */
#include "Mp4DemuxSampleTables.h"

#include "Mp4DemuxBoxes.h"
#include "Mp4DemuxFragments.h"
#include "Mp4DemuxHeaders.h"

namespace {

// The disk entry has just count and delta. Storing the first sample and its time as well lets a
// lookup answer from one entry without summing from the table's start.
struct SttsMem {
  uint32_t firstSample;
  uint32_t unused;
  uint64_t time;
  uint32_t count;
  uint32_t delta;
};
// SizeWindows repeats 24, 12 and 16 as literal entry sizes, so a struct change has to be made
// there too.
static_assert(sizeof(SttsMem) == 24);

struct CttsMem {
  uint32_t firstSample;
  uint32_t count;
  // Held as raw bits; cttsVersion tells the caller whether to read them as signed.
  uint32_t offset;
};
static_assert(sizeof(CttsMem) == 12);

// Has no sample count: where a run ends is known from the next entry, or from the chunk count for
// the table's last entry.
struct StscMem {
  uint32_t firstSample;
  uint32_t firstChunk;
  uint32_t perChunk;
  uint32_t descriptionIndex;
};
static_assert(sizeof(StscMem) == 16);

// Entries per table read.
constexpr uint32_t kMaxLoad = 1000;
// Pool-block headers of the six window buffers.
constexpr uint64_t kWindowHeaders = 48;
// Kept back from the runs' share for the fragment sub-state's own bookkeeping.
constexpr uint64_t kRunReserve = 24;

// The cast loses nothing as long as one argument fits 32 bits, which the capacity and kMaxLoad do.
uint32_t Min3(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t m = a < b ? a : b;
  return uint32_t(m < c ? m : c);
}

bool Empty(const Mp4DemuxTableWindow& w) { return w.firstHeld == w.endHeld; }

// Forgets the held entries but keeps the buffer, the capacity and the table's layout, so the next
// load starts afresh from either end.
void Clear(Mp4DemuxTableWindow& w) {
  w.firstHeld = w.endHeld = 0;
  w.firstSlot = w.endSlot = 0;
  w.cursor = 0;
  w.firstCovered = w.endCovered = 0;
}

bool IsNibbles(const Mp4DemuxTableWindow& w) { return w.kind == kMp4DemuxTableSizes && w.fieldBits == 4; }

uint8_t* SlotAt(Mp4DemuxTableWindow& w, uint32_t slot) { return w.buffer + uint64_t(slot) * w.memorySize; }
// Translates an entry number into a slot: with firstHeld 101 and firstSlot 3, entry 105 is in slot
// 7. The caller must know that the entry is held, as nothing is checked here.
uint8_t* EntryAt(Mp4DemuxTableWindow& w, uint32_t entry) { return SlotAt(w, w.firstSlot + (entry - w.firstHeld)); }
template <class T>
T& As(Mp4DemuxTableWindow& w, uint32_t entry) {
  return *reinterpret_cast<T*>(EntryAt(w, entry));
}

uint64_t DiskOffset(const Mp4DemuxTableWindow& w, uint32_t entry) {
  // Two 4-bit entries share a byte: entries 1 and 2 are at byte 0 and entry 3 is at byte 1.
  if (IsNibbles(w)) return w.entriesOffset + (entry - 1) / 2;
  return w.entriesOffset + uint64_t(entry - 1) * w.diskSize;
}

uint64_t DiskBytes(const Mp4DemuxTableWindow& w, uint32_t start, uint32_t count) {
  // Counts the bytes touched, from the first entry's byte to the last one's. Entries 2 and 3 lie
  // in different bytes, so start 2 and count 2 give 1 - 0 + 1 = 2. A count of 0 would wrap; the
  // loaders refuse it first.
  if (IsNibbles(w)) return (uint64_t(start) - 1 + count - 1) / 2 - (uint64_t(start) - 1) / 2 + 1;
  return uint64_t(count) * w.diskSize;
}

// Raw fields of one disk entry, read before its slot may overwrite it.
struct RawEntry {
  uint64_t a;
  uint32_t b;
  uint32_t c;
};

RawEntry DecodeRaw(const Mp4DemuxTableWindow& w, const uint8_t* raw, uint32_t start, uint32_t index) {
  RawEntry entry{};
  if (IsNibbles(w)) {
    uint64_t entryNumber = uint64_t(start) + index;
    // raw begins at the byte that holds entry start, which may be that byte's second half. With
    // start 2, index 1 is entry 3: byte 2/2 - 1/2 = 1, high half.
    uint8_t byte = raw[(entryNumber - 1) / 2 - (uint64_t(start) - 1) / 2];
    entry.a = (entryNumber - 1) % 2 == 0 ? byte >> 4 : byte & 0x0F;
    return entry;
  }
  const uint8_t* p = raw + uint64_t(index) * w.diskSize;
  switch (w.kind) {
    case kMp4DemuxTableStts:
    case kMp4DemuxTableCtts:
      entry.a = Mp4DemuxLoadU32(p);
      entry.b = Mp4DemuxLoadU32(p + 4);
      break;
    case kMp4DemuxTableStsc:
      entry.a = Mp4DemuxLoadU32(p);
      entry.b = Mp4DemuxLoadU32(p + 4);
      entry.c = Mp4DemuxLoadU32(p + 8);
      break;
    case kMp4DemuxTableSizes:
      entry.a = w.fieldBits == 32 ? Mp4DemuxLoadU32(p) : w.fieldBits == 16 ? uint32_t((p[0] << 8) | p[1]) : p[0];
      break;
    case kMp4DemuxTableOffsets: entry.a = w.fieldBits == 64 ? Mp4DemuxLoadU64(p) : Mp4DemuxLoadU32(p); break;
    default: entry.a = Mp4DemuxLoadU32(p); break;
  }
  return entry;
}

// Running sums that a converter continues from: the neighbouring held entry, or
// the table's start (forward) or end (backward).
struct Sums {
  uint64_t firstSample;
  uint64_t time;
  uint64_t firstChunk;
  uint64_t count;
  uint64_t delta;
  uint64_t perChunk;
};

// Sizes, offsets and stss entries do not depend on their neighbours, so for them the sums stay
// zero.
Sums SumsOf(Mp4DemuxTableWindow& w, const uint8_t* slot) {
  Sums sums{};
  if (w.kind == kMp4DemuxTableStts) {
    const auto* e = reinterpret_cast<const SttsMem*>(slot);
    sums = {e->firstSample, e->time, 0, e->count, e->delta, 0};
  } else if (w.kind == kMp4DemuxTableCtts) {
    const auto* e = reinterpret_cast<const CttsMem*>(slot);
    sums = {e->firstSample, 0, 0, e->count, 0, 0};
  } else if (w.kind == kMp4DemuxTableStsc) {
    const auto* e = reinterpret_cast<const StscMem*>(slot);
    sums = {e->firstSample, 0, e->firstChunk, 0, 0, e->perChunk};
  }
  return sums;
}

// First sample of an stts or ctts entry: sample 1 for the table's first entry,
// else where the previous entry's samples end.
uint32_t NextFirstSample(const Sums* previous, uint32_t entryNumber, uint32_t* firstSample) {
  if (!previous) {
    // Without a neighbour only the table's first entry has a known start. Any other entry here is
    // a mistake by the caller and not by the file, hence the internal error.
    if (entryNumber != 1) return MP4DEMUX_ERR_INTERNAL;
    *firstSample = 1;
    return MP4DEMUX_OK;
  }
  // An entry that starts at sample 11 and counts 5 puts the next one at 16. The sum is made in 64
  // bits so that a start beyond 32 bits is noticed.
  uint64_t first = previous->firstSample + previous->count;
  if (first > 0xFFFFFFFFu) return MP4DEMUX_ERR_FORMAT;
  *firstSample = uint32_t(first);
  return MP4DEMUX_OK;
}

// Turns one disk entry into its memory form by continuing from the entry before it. raw is already
// a decoded copy, so slot may lie over the bytes it came from.
uint32_t WriteForward(Mp4DemuxTableWindow& w, const RawEntry& raw, uint32_t entryNumber, const Sums* previous,
                      uint8_t* slot) {
  switch (w.kind) {
    case kMp4DemuxTableStts: {
      SttsMem e{};
      uint32_t result = NextFirstSample(previous, entryNumber, &e.firstSample);
      if (result != MP4DEMUX_OK) return result;
      if (previous) {
        // Count times delta can nearly fill 64 bits before the earlier time is added, so the sum
        // is made in 128. Time 3000 with 10 samples of 100 gives 4000.
        unsigned __int128 time = (unsigned __int128)previous->count * previous->delta + previous->time;
        if (time >> 64) return MP4DEMUX_ERR_FORMAT;
        e.time = uint64_t(time);
      }
      e.count = uint32_t(raw.a);
      e.delta = raw.b;
      *reinterpret_cast<SttsMem*>(slot) = e;
      return MP4DEMUX_OK;
    }
    case kMp4DemuxTableCtts: {
      CttsMem e{};
      uint32_t result = NextFirstSample(previous, entryNumber, &e.firstSample);
      if (result != MP4DEMUX_OK) return result;
      e.count = uint32_t(raw.a);
      e.offset = raw.b;
      *reinterpret_cast<CttsMem*>(slot) = e;
      return MP4DEMUX_OK;
    }
    case kMp4DemuxTableStsc: {
      // The first entry starts at sample 1 whatever chunk number it carries.
      StscMem e{uint32_t(1), uint32_t(raw.a), raw.b, raw.c};
      if (entryNumber != 1) {
        if (!previous) return MP4DEMUX_ERR_INTERNAL;
        if (raw.a < previous->firstChunk) return MP4DEMUX_ERR_FORMAT;
        // The previous run covers the chunks up to this entry's first chunk. From chunk 1, sample
        // 1 and 4 per chunk, an entry at chunk 6 starts at 1 + 5 * 4 = 21. Factors of 32 bits keep
        // this within 64.
        uint64_t first = previous->firstSample + (raw.a - previous->firstChunk) * previous->perChunk;
        if (first > 0xFFFFFFFFu) return MP4DEMUX_ERR_FORMAT;
        e.firstSample = uint32_t(first);
      }
      *reinterpret_cast<StscMem*>(slot) = e;
      return MP4DEMUX_OK;
    }
    case kMp4DemuxTableOffsets: {
      uint64_t value = raw.a;
      *reinterpret_cast<uint64_t*>(slot) = value;
      return MP4DEMUX_OK;
    }
    default: *reinterpret_cast<uint32_t*>(slot) = uint32_t(raw.a); return MP4DEMUX_OK;
  }
}

// Mirrors WriteForward for loads that run toward the table's start: an entry's own run is
// subtracted from where the next entry, or the table's end, begins.
uint32_t WriteBackward(Mp4DemuxTableWindow& w, const RawEntry& raw, const Sums& next, uint8_t* slot) {
  switch (w.kind) {
    case kMp4DemuxTableStts: {
      if (raw.a > next.firstSample) return MP4DEMUX_ERR_FORMAT;
      SttsMem e{};
      // With the next entry at sample 101 and a count of 20, this one starts at 81.
      e.firstSample = uint32_t(next.firstSample - raw.a);
      // Counted down from the track's total duration, which comes from mdhd and
      // need not match stts: times wrap instead of failing, and what is used of
      // them (differences) stays exact.
      e.time = next.time - uint64_t(raw.a) * raw.b;
      e.count = uint32_t(raw.a);
      e.delta = raw.b;
      *reinterpret_cast<SttsMem*>(slot) = e;
      return MP4DEMUX_OK;
    }
    case kMp4DemuxTableCtts: {
      if (raw.a > next.firstSample) return MP4DEMUX_ERR_FORMAT;
      CttsMem e{uint32_t(next.firstSample - raw.a), uint32_t(raw.a), raw.b};
      *reinterpret_cast<CttsMem*>(slot) = e;
      return MP4DEMUX_OK;
    }
    case kMp4DemuxTableStsc: {
      if (raw.a > next.firstChunk) return MP4DEMUX_ERR_FORMAT;
      // If the next entry is at chunk 11 and sample 41, an entry at chunk 6 with 4 per chunk spans
      // 20 samples and starts at 21.
      unsigned __int128 run = (unsigned __int128)(next.firstChunk - raw.a) * raw.b;
      // Compared before subtracting, so that a run longer than the samples before it is refused
      // and does not wrap.
      if (run > next.firstSample) return MP4DEMUX_ERR_FORMAT;
      uint64_t first = next.firstSample - uint64_t(run);
      // Sample numbers start at 1, so 0 means that the runs and the sample count disagree.
      if (first == 0 || first > 0xFFFFFFFFu) return MP4DEMUX_ERR_FORMAT;
      StscMem e{uint32_t(first), uint32_t(raw.a), raw.b, raw.c};
      *reinterpret_cast<StscMem*>(slot) = e;
      return MP4DEMUX_OK;
    }
    // Sizes, offsets and stss values are independent of order, so the entry number 0 and the null
    // neighbour go unused.
    default: return WriteForward(w, raw, 0, nullptr, slot);
  }
}

// Makes room for n entries behind the held ones, dropping the oldest.
void MakeRoomBehind(Mp4DemuxContext* context, Mp4DemuxTableWindow& w, uint32_t n) {
  if (w.endSlot + n <= w.capacity) return;
  uint32_t held = w.endHeld - w.firstHeld;
  // n must not exceed the capacity, or the difference wraps; LoadForward checks that. With
  // capacity 100, 100 held and n 60, the newest 40 are kept and 60 dropped.
  uint32_t keep = held < w.capacity - n ? held : w.capacity - n;
  uint32_t drop = held - keep;
  // The kept entries may overlap their new place, hence a move and not a copy.
  Mp4DemuxMemmove(context, w.buffer, uint64_t(w.capacity) * w.memorySize, SlotAt(w, w.firstSlot + drop),
                  uint64_t(keep) * w.memorySize);
  w.firstSlot = 0;
  w.endSlot = keep;
  w.firstHeld += drop;
}

// Appends the next n entries. The held range grows only after all of them are converted, so an
// error part way does not expose half a load. The caller must keep n within the entries left in
// the table, which is not checked here.
uint32_t LoadForward(Mp4DemuxContext* context, void* file, Mp4DemuxTableWindow& w, uint32_t n) {
  if (n == 0 || n > w.capacity) return MP4DEMUX_ERR_ARG;
  if (Empty(w)) {
    w.firstHeld = w.endHeld = 1;
    w.firstSlot = w.endSlot = 0;
  }
  const uint32_t start = w.endHeld;
  MakeRoomBehind(context, w, n);
  const uint64_t bufferBytes = uint64_t(w.capacity) * w.memorySize;
  const uint64_t bytes = DiskBytes(w, start, n);
  if (bytes > bufferBytes - uint64_t(w.endSlot) * w.memorySize) return MP4DEMUX_ERR_ARG;
  // The raw bytes go to the far end of the same buffer, so no second one is needed. A memory entry
  // is at least as large as its disk entry, so writing front to back reaches only raw entries
  // already decoded. For 4 stts entries in 96 bytes, raw data starts at 64; slot 2 covers 48 to 71
  // and overwrites raw entry 0.
  uint8_t* raw = w.buffer + bufferBytes - bytes;
  uint32_t result = Mp4DemuxReadAt(context, file, DiskOffset(w, start), raw, bytes);
  if (result != MP4DEMUX_OK) return result;
  const bool held = w.endHeld > w.firstHeld;
  // Taken by value from the last held entry, since the loop replaces it with the sums of the entry
  // just written.
  Sums previous{};
  if (held) previous = SumsOf(w, SlotAt(w, w.endSlot - 1));
  for (uint32_t i = 0; i < n; ++i) {
    RawEntry entry = DecodeRaw(w, raw, start, i);
    uint8_t* slot = SlotAt(w, w.endSlot + i);
    result = WriteForward(w, entry, start + i, (held || i > 0) ? &previous : nullptr, slot);
    if (result != MP4DEMUX_OK) return result;
    previous = SumsOf(w, slot);
  }
  w.endSlot += n;
  w.endHeld += n;
  // Entries may have been dropped, so the remembered search position restarts at the first held
  // one.
  w.cursor = w.firstHeld;
  return MP4DEMUX_OK;
}

// Prepends the n entries before the held ones, or the table's last n when the window is empty.
// tableEnd then plays the part of the following entry.
uint32_t LoadBackward(Mp4DemuxContext* context, void* file, Mp4DemuxTableWindow& w, uint32_t n, const Sums& tableEnd) {
  if (n == 0 || n > w.capacity) return MP4DEMUX_ERR_ARG;
  if (Empty(w)) {
    // An empty window starts as a range of no entries just past the table and fills from the
    // buffer's end. With count 500, capacity 100 and n 100, entries 401 to 500 take slots 0 to 99.
    w.firstHeld = w.endHeld = w.count + 1;
    w.firstSlot = w.endSlot = w.capacity;
  }
  // firstHeld - 1 is the number of entries before the window.
  if (w.firstHeld - 1 < n) return MP4DEMUX_ERR_FORMAT;
  if (w.firstSlot < n) {
    uint32_t held = w.endHeld - w.firstHeld;
    // Here the newest entries are dropped and the lowest kept, at the buffer's end. With capacity
    // 100, a full window from entry 401 and n 99, entry 401 moves to slot 99 and entries 302 to
    // 400 fill slots 0 to 98.
    uint32_t keep = held < w.capacity - n ? held : w.capacity - n;
    Mp4DemuxMemmove(context, SlotAt(w, w.capacity - keep), uint64_t(keep) * w.memorySize, SlotAt(w, w.firstSlot),
                    uint64_t(keep) * w.memorySize);
    w.endHeld = w.firstHeld + keep;
    w.firstSlot = w.capacity - keep;
    w.endSlot = w.capacity;
  }
  const uint32_t start = w.firstHeld - n;
  // The raw bytes go to the front of the room for the new slots, the mirror image of LoadForward.
  uint8_t* raw = SlotAt(w, w.firstSlot - n);
  uint32_t result = Mp4DemuxReadAt(context, file, DiskOffset(w, start), raw, DiskBytes(w, start, n));
  if (result != MP4DEMUX_OK) return result;
  Sums next = w.endHeld > w.firstHeld ? SumsOf(w, SlotAt(w, w.firstSlot)) : tableEnd;
  // Runs downward because an entry's start depends on the one after it, and because slot i then
  // lies at or beyond raw entry i, leaving lower raw entries unread but intact.
  for (uint32_t i = n; i-- > 0;) {
    RawEntry entry = DecodeRaw(w, raw, start, i);
    uint8_t* slot = SlotAt(w, w.firstSlot - n + i);
    result = WriteBackward(w, entry, next, slot);
    if (result != MP4DEMUX_OK) return result;
    next = SumsOf(w, slot);
  }
  w.firstSlot -= n;
  w.firstHeld -= n;
  w.cursor = w.firstHeld;
  return MP4DEMUX_OK;
}

// First sample (stss: the sample number) of a held range entry.
uint64_t FirstOf(Mp4DemuxTableWindow& w, uint32_t entry) {
  switch (w.kind) {
    case kMp4DemuxTableStts: return As<SttsMem>(w, entry).firstSample;
    case kMp4DemuxTableCtts: return As<CttsMem>(w, entry).firstSample;
    case kMp4DemuxTableStsc: return As<StscMem>(w, entry).firstSample;
    default: return As<uint32_t>(w, entry);
  }
}

// One past the last sample of a held range entry, or 0 when unknown.
uint64_t EndOf(Mp4DemuxTableWindow& w, uint32_t entry) {
  switch (w.kind) {
    case kMp4DemuxTableStts: return uint64_t(As<SttsMem>(w, entry).firstSample) + As<SttsMem>(w, entry).count;
    case kMp4DemuxTableCtts: return uint64_t(As<CttsMem>(w, entry).firstSample) + As<CttsMem>(w, entry).count;
    case kMp4DemuxTableStsc: {
      // An stsc entry's run ends where the next held entry begins.
      if (entry + 1 < w.endHeld) return As<StscMem>(w, entry + 1).firstSample;
      // The next entry is not held, so the end is unknown. Returning 0 makes Contains false for
      // any sample.
      if (entry != w.count) return 0;
      const StscMem& e = As<StscMem>(w, entry);
      if (uint64_t(w.chunkCount) + 1 < e.firstChunk) return 0;
      // The table's last run goes on to the last chunk. With 10 chunks, first chunk 8, 5 per chunk
      // and first sample 71, the end is 71 + 3 * 5 = 86.
      return e.firstSample + (uint64_t(w.chunkCount) + 1 - e.firstChunk) * e.perChunk;
    }
    default: return uint64_t(As<uint32_t>(w, entry)) + 1;
  }
}

// Derives the covered sample range from the entries held. BringRange must call it after each load,
// before it tests whether the sample is covered.
uint32_t Recompute(Mp4DemuxTableWindow& w) {
  if (Empty(w)) {
    w.firstCovered = w.endCovered = 0;
    return MP4DEMUX_OK;
  }
  uint32_t last = w.endHeld - 1;
  w.firstCovered = FirstOf(w, w.firstHeld);
  if (w.kind == kMp4DemuxTableStsc) {
    if (last == w.count) {
      const StscMem& e = As<StscMem>(w, last);
      if (uint64_t(w.chunkCount) + 1 < e.firstChunk) return MP4DEMUX_ERR_FORMAT;
      w.endCovered = EndOf(w, last);
    } else {
      // The last held run has an unknown length until its successor is loaded, so coverage stops
      // at its first sample. A single held entry that is not the table's last therefore covers
      // nothing.
      w.endCovered = FirstOf(w, last);
    }
    if (w.endCovered < w.firstCovered) return MP4DEMUX_ERR_FORMAT;
  } else {
    w.endCovered = EndOf(w, last);
  }
  return MP4DEMUX_OK;
}

// Builds the sums of an imaginary entry just after the table. With 300 samples it starts at sample
// 301, and its time is the total duration.
Sums TableEnd(const Mp4DemuxTableWindow& w, uint64_t totalDuration) {
  Sums sums{};
  sums.firstSample = uint64_t(w.sampleCount) + 1;
  sums.time = totalDuration;
  sums.firstChunk = uint64_t(w.chunkCount) + 1;
  return sums;
}

uint32_t Fail(Mp4DemuxTableWindow& w, uint32_t result) {
  // After a format error the window is emptied, so that a later lookup starts again from one end
  // of the table. Other errors, such as a failed read, leave the held entries.
  if (result == MP4DEMUX_ERR_FORMAT) Clear(w);
  return result;
}

// Brings entry e of a point table into its window.
uint32_t BringPoint(Mp4DemuxContext* context, void* file, Mp4DemuxTableWindow& w, uint32_t e) {
  // Widened to 64 bits so that adding 1 to the largest count does not wrap to 0.
  const uint64_t limit = uint64_t(w.count) + 1;
  if (e == 0 || e >= limit) return MP4DEMUX_NOT_FOUND;
  auto holds = [&] { return !Empty(w) && e >= w.firstHeld && e < w.endHeld; };
  if (holds()) return MP4DEMUX_OK;
  bool forward;
  if (Empty(w)) {
    // An empty window loads from the nearer end. In a table of 1000, entry 900 compares 900 with
    // 101 and loads backward.
    forward = e <= limit - e;
  } else if (e >= w.endHeld) {
    // Going on from the held entries costs the distance past endHeld. If the table's end is
    // nearer, the window is cleared and filled from there: with endHeld 201 and count 1000, entry
    // 900 is 699 away one way and 101 the other.
    forward = e - w.endHeld <= limit - e;
    if (!forward) Clear(w);
  } else {
    // Before the window the choice is between loading backward from it and starting over at entry
    // 1. With firstHeld 500, entry 100 is 400 back but only 100 from the start, so it starts over.
    forward = !(w.firstHeld - e < e);
    if (forward) Clear(w);
  }
  while (!holds()) {
    uint32_t result;
    if (forward) {
      // endHeld is one past the last held entry, so the entries left are count - endHeld + 1.
      uint64_t left = Empty(w) ? w.count : uint64_t(w.count) - w.endHeld + 1;
      uint32_t n = Min3(w.capacity, kMaxLoad, left);
      if (n == 0) return Fail(w, MP4DEMUX_ERR_FORMAT);
      result = LoadForward(context, file, w, n);
    } else {
      if (!Empty(w) && w.firstHeld == 1) break;
      uint64_t available = Empty(w) ? w.count : w.firstHeld - 1;
      uint32_t n = Min3(w.capacity, kMaxLoad, available);
      if (n == 0) break;
      // Point tables carry no running sums, so an empty end record is enough.
      result = LoadBackward(context, file, w, n, Sums{});
    }
    if (result != MP4DEMUX_OK) return Fail(w, result);
  }
  return holds() ? MP4DEMUX_OK : MP4DEMUX_NOT_FOUND;
}

// Brings the entry covering sample s of a range table into its window.
uint32_t BringRange(Mp4DemuxContext* context, void* file, Mp4DemuxTableWindow& w, uint64_t s, uint64_t totalDuration) {
  const uint64_t limit = uint64_t(w.sampleCount) + 1;
  // Samples outside the track are refused before anything is read.
  if (s == 0 || s >= limit) return MP4DEMUX_NOT_FOUND;
  const bool sync = w.kind == kMp4DemuxTableStss;
  auto covered = [&] { return !Empty(w) && s >= w.firstCovered && s < w.endCovered; };
  if (covered()) return MP4DEMUX_OK;
  bool forward;
  if (Empty(w)) {
    // Distance is measured in samples, since the entry that holds s is not known yet. This picks
    // the end likely to be nearer; either direction gives the same samples.
    forward = s <= limit - s;
  } else if (s >= w.endCovered) {
    forward = s - w.endCovered <= limit - s;
    if (!forward) Clear(w);
  } else {
    forward = !(w.firstCovered - s < s);
    if (forward) Clear(w);
  }
  const Sums tableEnd = TableEnd(w, totalDuration);
  // Loads until the window's edge in the direction of travel has passed s. The other edge is not
  // tested, so the final covered() call settles whether s really lies inside.
  for (;;) {
    if (!Empty(w)) {
      if (forward && (sync ? w.endCovered > s : s < w.endCovered)) break;
      if (!forward && (sync ? w.firstCovered <= s : s >= w.firstCovered)) break;
    }
    uint32_t n;
    if (forward) {
      uint64_t left = Empty(w) ? w.count : uint64_t(w.count) - w.endHeld + 1;
      n = Min3(w.capacity, kMaxLoad, left);
      // Running out of stss entries just means that no sync sample follows. For the other tables
      // it means that their runs end before the sample count does.
      if (n == 0) return Fail(w, sync ? MP4DEMUX_NOT_FOUND : MP4DEMUX_ERR_FORMAT);
    } else {
      if (!Empty(w) && w.firstHeld == 1) break;
      uint64_t available = Empty(w) ? w.count : w.firstHeld - 1;
      n = Min3(w.capacity, kMaxLoad, available);
      if (n == 0) break;
    }
    // Keep one held entry: the running sums continue from it.
    if (!Empty(w) && n >= w.capacity && w.capacity > 1) n = w.capacity - 1;
    // The total duration in tableEnd matters to stts alone; stsc and ctts use just the sample and
    // chunk numbers.
    uint32_t result = forward ? LoadForward(context, file, w, n) : LoadBackward(context, file, w, n, tableEnd);
    if (result == MP4DEMUX_OK) result = Recompute(w);
    if (result != MP4DEMUX_OK) return Fail(w, result);
  }
  return covered() ? MP4DEMUX_OK : MP4DEMUX_NOT_FOUND;
}

// An stss entry names one sample, so it must match exactly; the others match a range. A run with
// count 0 contains nothing.
bool Contains(Mp4DemuxTableWindow& w, uint32_t entry, uint64_t s) {
  if (w.kind == kMp4DemuxTableStss) return FirstOf(w, entry) == s;
  return FirstOf(w, entry) <= s && s < EndOf(w, entry);
}

// Finds the held entry for sample s (already covered); 512 when there is none.
uint32_t SearchRange(Mp4DemuxTableWindow& w, uint64_t s, uint32_t* found) {
  uint32_t lastKnown = w.endHeld - 1;
  // The last held stsc entry has no known end unless it closes the table, so it is left out of the
  // search.
  if (w.kind == kMp4DemuxTableStsc && lastKnown != w.count) --lastKnown;
  if (lastKnown < w.firstHeld) return MP4DEMUX_NOT_FOUND;
  uint32_t cursor = w.cursor;
  // The cursor remembers the last hit, so lookups of consecutive samples start at or next to their
  // entry. If it lies outside the usable entries, the search falls back to the first held one.
  if (cursor < w.firstHeld || cursor > lastKnown) cursor = w.firstHeld;
  const uint64_t c = FirstOf(w, cursor);
  const uint64_t lo = w.firstCovered;
  const uint64_t hi = w.endCovered;
  bool forward;
  uint32_t start;
  if (s >= c) {
    // Starts from the cursor or from the covered range's edge, whichever is nearer to s in
    // samples. With the cursor at sample 200, coverage up to 1001 and s 900, the distances are 700
    // and 101, so the search runs back from the last entry.
    if (hi == c || s - c > hi - s) {
      forward = false;
      start = lastKnown;
    } else {
      forward = true;
      start = cursor;
    }
  } else if (lo == c || c - s > s - lo) {
    forward = true;
    start = w.firstHeld;
  } else {
    forward = false;
    start = cursor;
  }
  if (forward) {
    for (uint32_t i = start; i <= lastKnown; ++i) {
      if (Contains(w, i, s)) {
        w.cursor = *found = i;
        return MP4DEMUX_OK;
      }
      // Relies on first samples in ascending order: once an entry starts after s, no later one can
      // hold it.
      if (FirstOf(w, i) > s) break;
    }
  } else {
    for (uint32_t i = start + 1; i-- > w.firstHeld;) {
      if (Contains(w, i, s)) {
        w.cursor = *found = i;
        return MP4DEMUX_OK;
      }
      // Going backward through stss, a smaller number means that s is not listed.
      if (w.kind == kMp4DemuxTableStss && FirstOf(w, i) < s) break;
    }
  }
  return MP4DEMUX_NOT_FOUND;
}

// Only stts lookups need a real totalDuration; the other callers pass 0.
uint32_t LookupRange(Mp4DemuxContext* context, void* file, Mp4DemuxTableWindow& w, uint64_t s, uint64_t totalDuration,
                     uint32_t* entry) {
  uint32_t result = BringRange(context, file, w, s, totalDuration);
  if (result != MP4DEMUX_OK) return result;
  return SearchRange(w, s, entry);
}

void FreeBuffers(Mp4DemuxContext* context, Mp4DemuxLookupState* state) {
  for (Mp4DemuxTableWindow& w : state->windows) {
    Mp4DemuxPoolFree(context, w.buffer);
    w.buffer = nullptr;
    Clear(w);
  }
  // Makes the next Mp4DemuxGetLookupState allocate again, with whatever capacities are then set.
  state->allocated = 0;
}

struct Descriptor {
  uint32_t kind;
  bool active;
  uint32_t memorySize;
  uint32_t count;
  uint32_t capacity;
};

// Shares the budget among the non-empty tables, smallest first.
uint32_t FillWindows(Descriptor (&descriptors)[kMp4DemuxTableKinds], uint64_t* budget) {
  if (*budget < kWindowHeaders) return MP4DEMUX_ERR_NOMEM;
  *budget -= kWindowHeaders;
  for (Descriptor& d : descriptors) d.active = d.count > 0;
  // In each round the shortest remaining table takes the lesser of its count and an equal share in
  // entries, and what it leaves over goes to the rest. With 4000 bytes, 10 stts entries of 24
  // bytes and 1000 sizes of 4, the share is 4000 / 28 = 142. stts takes 10, and sizes then get
  // 3760 / 4 = 940.
  for (uint32_t round = 0; round < kMp4DemuxTableKinds; ++round) {
    Descriptor* chosen = nullptr;
    uint64_t memorySum = 0;
    for (Descriptor& d : descriptors) {
      if (!d.active) continue;
      memorySum += d.memorySize;
      // The strict comparison lets the earlier descriptor win when counts are equal.
      if (!chosen || d.count < chosen->count) chosen = &d;
    }
    if (!chosen) break;
    uint64_t share = *budget / memorySum;
    // Two entries are the least that lets a window keep one for the running sums while it loads
    // another.
    if (share < 2) return MP4DEMUX_ERR_NOMEM;
    chosen->capacity = uint32_t(share < chosen->count ? share : chosen->count);
    chosen->active = false;
    *budget -= uint64_t(chosen->capacity) * chosen->memorySize;
  }
  return MP4DEMUX_OK;
}

// Sets the layout and capacity of all six windows, dropping any buffers they had. The new buffers
// are allocated later, by Mp4DemuxGetLookupState.
uint32_t SizeWindows(Mp4DemuxMovie* movie, Mp4DemuxLookupState* state, const Mp4DemuxTrackTables* tables,
                     uint64_t budget) {
  uint64_t share = 0;
  if (state->fragment && movie->fragmentState) {
    // Splitting off the hundreds avoids multiplying the whole budget, which could overflow. For
    // 250 at 30 percent this is 2 * 30 + 50 * 30 / 100 = 75.
    share = budget / 100 * Mp4DemuxFragmentPercent(movie) + budget % 100 * Mp4DemuxFragmentPercent(movie) / 100;
    budget -= share;
  }
  Mp4DemuxTableWindow* w = state->windows;
  const bool hasSizes = Mp4DemuxPresent(tables->sizes);
  const bool nibbles = tables->sizesType == Mp4DemuxFourCC("stz2") && tables->fieldSize == 4;
  // A field size of 4 gives 0 here; the 4-bit branches in DiskOffset, DiskBytes and DecodeRaw do
  // not use diskSize.
  uint32_t sizeDisk = tables->sizesType == Mp4DemuxFourCC("stz2") ? tables->fieldSize / 8 : 4;
  uint32_t sizeBits = tables->sizesType == Mp4DemuxFourCC("stz2") ? tables->fieldSize : 32;
  const bool co64 = tables->offsetsType == Mp4DemuxFourCC("co64");

  // setups is indexed by table kind, so its rows must stand in the numeric order of the kind
  // constants. The memory column has to match the in-memory structs.
  struct Setup {
    uint32_t kind;
    uint64_t offset;
    uint32_t disk;
    uint32_t memory;
    uint32_t count;
    uint32_t bits;
  } setups[kMp4DemuxTableKinds] = {
      {kMp4DemuxTableStts, tables->sttsEntries.offset, 8, 24, tables->sttsCount, 0},
      {kMp4DemuxTableCtts, tables->cttsEntries.offset, 8, 12, tables->cttsCount, 0},
      {kMp4DemuxTableStsc, tables->stscEntries.offset, 12, 16, tables->stscCount, 0},
      {kMp4DemuxTableSizes, tables->sizesEntries.offset, sizeDisk, 4, hasSizes ? tables->sampleCount : 0, sizeBits},
      {kMp4DemuxTableOffsets, tables->offsetsEntries.offset, co64 ? 8u : 4u, 8, tables->chunkCount, co64 ? 64u : 32u},
      {kMp4DemuxTableStss, tables->stssEntries.offset, 4, 4, tables->stssCount, 0},
  };
  // Descriptor order: stts, ctts, sizes, stsc, offsets, stss.
  const uint32_t order[kMp4DemuxTableKinds] = {kMp4DemuxTableStts, kMp4DemuxTableCtts,    kMp4DemuxTableSizes,
                                               kMp4DemuxTableStsc, kMp4DemuxTableOffsets, kMp4DemuxTableStss};
  Descriptor descriptors[kMp4DemuxTableKinds];
  for (uint32_t i = 0; i < kMp4DemuxTableKinds; ++i) {
    const Setup& setup = setups[order[i]];
    uint32_t count = setup.count;
    // With one constant size there is nothing to load, so the window gets no capacity and its
    // share goes to the other tables.
    if (setup.kind == kMp4DemuxTableSizes && tables->constantSize != 0) count = 0;
    descriptors[i] = {setup.kind, false, setup.memory, count, 0};
  }
  uint32_t result = FillWindows(descriptors, &budget);
  if (result != MP4DEMUX_OK) return result;
  for (const Descriptor& d : descriptors) {
    const Setup& setup = setups[d.kind];
    Mp4DemuxTableWindow& window = w[d.kind];
    // Has to come before the window is reset, which would lose the pointer.
    Mp4DemuxPoolFree(movie->context, window.buffer);
    window = Mp4DemuxTableWindow{};
    window.kind = d.kind;
    window.fieldBits = setup.bits;
    window.entriesOffset = setup.offset;
    window.diskSize = setup.disk;
    window.memorySize = setup.memory;
    window.count = d.kind == kMp4DemuxTableSizes ? tables->sampleCount : setup.count;
    window.capacity = d.capacity;
    // An even capacity makes full loads from entry 1 begin on a whole byte: 101 becomes 100.
    if (d.kind == kMp4DemuxTableSizes && nibbles && window.capacity > 2 && window.capacity % 2 == 1) --window.capacity;
    window.sampleCount = tables->sampleCount;
    window.chunkCount = tables->chunkCount;
  }
  state->allocated = 0;
  // The fragment sub-state gets the percentage set aside above, and for its runs whatever the
  // windows left, less the reserve.
  if (state->fragment)
    Mp4DemuxSizeFragmentSubState(movie, state->fragment, share, budget > kRunReserve ? budget - kRunReserve : 0);
  return MP4DEMUX_OK;
}

// The sample count comes from stsz or stz2, so without either box nothing can be looked up and the
// file is at fault. A track of no samples is valid and simply has no match.
uint32_t CheckSizes(const Mp4DemuxTrackTables* tables) {
  if (!Mp4DemuxPresent(tables->sizes)) return MP4DEMUX_ERR_FORMAT;
  if (tables->sampleCount == 0) return MP4DEMUX_NOT_FOUND;
  return MP4DEMUX_OK;
}

// Reads the fixed start of a table box, whose first byte is the version. bytes must have room for
// length, which is 8 or 12 here.
uint32_t ReadTableHeader(Mp4DemuxContext* context, void* file, const Mp4DemuxBox& box, uint64_t length,
                         uint32_t maxVersion, uint8_t* bytes) {
  if (box.payloadSize < length) return MP4DEMUX_ERR_FORMAT;
  uint32_t result = Mp4DemuxReadAt(context, file, box.payloadOffset, bytes, length);
  if (result != MP4DEMUX_OK) return result;
  return bytes[0] <= maxVersion ? MP4DEMUX_OK : MP4DEMUX_ERR_FORMAT;
}

// Limits a declared count to what the box can hold, so that lookups do not read past it. A count
// of 1000 over 400 bytes of 8-byte entries becomes 50.
uint32_t Effective(uint32_t declared, uint64_t bytes, uint64_t entrySize) {
  uint64_t fit = bytes / entrySize;
  return declared < fit ? declared : uint32_t(fit);
}

}  // namespace

// Fills tables with the place and entry count of the sample tables. The first box of a kind wins
// and later ones are skipped; stsz and stz2 count as one kind, as do stco and co64. Fields of
// boxes not found keep their zeros, which the lookups read as absent.
uint32_t Mp4DemuxWalkStbl(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation stblPayload,
                          Mp4DemuxTrackTables* tables) {
  return Mp4DemuxWalkFileRange(context, file, stblPayload, [&](const Mp4DemuxBox& box) -> uint32_t {
    uint8_t bytes[12];
    uint32_t result = MP4DEMUX_OK;
    // Version, flags and entry count take 8 bytes. The size is guarded because it is worked out
    // before ReadTableHeader has refused a payload that is too short.
    const Mp4DemuxBoxLocation entries{box.payloadOffset + 8, box.payloadSize >= 8 ? box.payloadSize - 8 : 0};
    switch (box.type) {
      case Mp4DemuxFourCC("stsd"):
        if (Mp4DemuxPresent(tables->stsd)) break;
        if ((result = ReadTableHeader(context, file, box, 8, 0, bytes)) != MP4DEMUX_OK) return result;
        tables->stsd = box.Payload();
        tables->stsdCount = Mp4DemuxLoadU32(bytes + 4);
        tables->stsdEntries = entries;
        break;
      case Mp4DemuxFourCC("stts"):
        if (Mp4DemuxPresent(tables->stts)) break;
        if ((result = ReadTableHeader(context, file, box, 8, 0, bytes)) != MP4DEMUX_OK) return result;
        tables->stts = box.Payload();
        tables->sttsCount = Effective(Mp4DemuxLoadU32(bytes + 4), entries.size, 8);
        tables->sttsEntries = entries;
        break;
      case Mp4DemuxFourCC("ctts"):
        if (Mp4DemuxPresent(tables->ctts)) break;
        // ctts alone may have version 1, where the offsets are signed.
        if ((result = ReadTableHeader(context, file, box, 8, 1, bytes)) != MP4DEMUX_OK) return result;
        tables->ctts = box.Payload();
        tables->cttsVersion = bytes[0];
        tables->cttsCount = Effective(Mp4DemuxLoadU32(bytes + 4), entries.size, 8);
        tables->cttsEntries = entries;
        break;
      case Mp4DemuxFourCC("stsc"):
        if (Mp4DemuxPresent(tables->stsc)) break;
        if ((result = ReadTableHeader(context, file, box, 8, 0, bytes)) != MP4DEMUX_OK) return result;
        tables->stsc = box.Payload();
        tables->stscCount = Effective(Mp4DemuxLoadU32(bytes + 4), entries.size, 12);
        tables->stscEntries = entries;
        break;
      case Mp4DemuxFourCC("stsz"):
      case Mp4DemuxFourCC("stz2"): {
        if (Mp4DemuxPresent(tables->sizes)) break;
        if ((result = ReadTableHeader(context, file, box, 12, 0, bytes)) != MP4DEMUX_OK) return result;
        // The header is 12 bytes here, and the check in ReadTableHeader has already ruled out a
        // payload smaller than that.
        const Mp4DemuxBoxLocation sizeEntries{box.payloadOffset + 12, box.payloadSize - 12};
        uint32_t declared = Mp4DemuxLoadU32(bytes + 8);
        if (box.type == Mp4DemuxFourCC("stsz")) {
          tables->constantSize = Mp4DemuxLoadU32(bytes + 4);
          tables->fieldSize = 0;
          // With a constant size the box holds no entries, so there is nothing to check the
          // declared count against and it is taken as it stands.
          tables->sampleCount = tables->constantSize != 0 ? declared : Effective(declared, sizeEntries.size, 4);
        } else {
          uint32_t field = bytes[7];
          if (field != 4 && field != 8 && field != 16) return MP4DEMUX_ERR_FORMAT;
          tables->constantSize = 0;
          tables->fieldSize = field;
          // Half-byte fields fit two to a byte: 10 bytes hold 20 sizes, or 5 when the field is 16
          // bits.
          uint64_t fit = field == 4 ? sizeEntries.size * 2 : sizeEntries.size / (field / 8);
          tables->sampleCount = declared < fit ? declared : uint32_t(fit);
        }
        tables->sizesType = box.type;
        tables->sizes = box.Payload();
        tables->sizesEntries = sizeEntries;
        break;
      }
      case Mp4DemuxFourCC("stco"):
      case Mp4DemuxFourCC("co64"):
        if (Mp4DemuxPresent(tables->offsets)) break;
        if ((result = ReadTableHeader(context, file, box, 8, 0, bytes)) != MP4DEMUX_OK) return result;
        tables->offsetsType = box.type;
        tables->offsets = box.Payload();
        tables->chunkCount =
            Effective(Mp4DemuxLoadU32(bytes + 4), entries.size, box.type == Mp4DemuxFourCC("co64") ? 8 : 4);
        tables->offsetsEntries = entries;
        break;
      case Mp4DemuxFourCC("stss"):
        if (Mp4DemuxPresent(tables->stss)) break;
        if ((result = ReadTableHeader(context, file, box, 8, 0, bytes)) != MP4DEMUX_OK) return result;
        tables->stss = box.Payload();
        tables->stssCount = Effective(Mp4DemuxLoadU32(bytes + 4), entries.size, 4);
        tables->stssEntries = entries;
        break;
      default: break;
    }
    return MP4DEMUX_OK;
  });
}

// Returns null for a track that has not been prepared, or whose state was removed after a failed
// allocation.
Mp4DemuxLookupState* Mp4DemuxFindLookupState(Mp4DemuxMovie* movie, uint32_t trackNumber) {
  for (Mp4DemuxLookupState* state = movie->lookupStates; state; state = state->next)
    if (state->trackNumber == trackNumber) return state;
  return nullptr;
}

// Gives the window memory back but keeps the state, its capacities and its duration, so later
// lookups can allocate and load again.
void Mp4DemuxResetWindows(Mp4DemuxMovie* movie, Mp4DemuxLookupState* state) {
  FreeBuffers(movie->context, state);
  if (state->fragment) Mp4DemuxDropFragmentRuns(movie, state->fragment);
}

namespace {

void FreeState(Mp4DemuxMovie* movie, Mp4DemuxLookupState* state) {
  FreeBuffers(movie->context, state);
  Mp4DemuxFreeFragmentSubState(movie, state->fragment);
  Mp4DemuxPoolFree(movie->context, state);
}

}  // namespace

void Mp4DemuxRemoveLookupState(Mp4DemuxMovie* movie, uint32_t trackNumber) {
  // Walks the links themselves and not the nodes, so removing the first state needs no special
  // case.
  for (Mp4DemuxLookupState** link = &movie->lookupStates; *link; link = &(*link)->next) {
    if ((*link)->trackNumber != trackNumber) continue;
    Mp4DemuxLookupState* state = *link;
    *link = state->next;
    FreeState(movie, state);
    return;
  }
}

void Mp4DemuxFreeAllLookupStates(Mp4DemuxMovie* movie) {
  while (movie->lookupStates) {
    Mp4DemuxLookupState* state = movie->lookupStates;
    movie->lookupStates = state->next;
    FreeState(movie, state);
  }
}

uint32_t Mp4DemuxDistributeBudget(Mp4DemuxMovie* movie) {
  Mp4DemuxContext* context = movie->context;
  uint64_t loaded = 0;
  // Counts loaded tracks and not lookup states, so a loaded track that is not prepared yet still
  // has its share held back.
  for (Mp4DemuxTrackTables* tables = movie->loadedTracks; tables; tables = tables->next) ++loaded;
  // A fragmented movie counts as one track more. With 90000 bytes free and two loaded tracks, each
  // state gets 30000 and one share stays undistributed.
  if (Mp4DemuxIsFragmented(movie)) ++loaded;
  if (loaded == 0) return MP4DEMUX_OK;
  // A pool used beyond its limit counts as full; a plain subtraction would wrap to a huge budget.
  uint64_t free = context->pool2Limit > context->pool2Used ? context->pool2Limit - context->pool2Used : 0;
  uint64_t perTrack = free / loaded;
  for (Mp4DemuxLookupState* state = movie->lookupStates; state; state = state->next) {
    const Mp4DemuxTrackTables* tables = Mp4DemuxFindTables(movie, state->trackNumber);
    if (!tables) return MP4DEMUX_ERR_INTERNAL;
    uint32_t result = SizeWindows(movie, state, tables, perTrack);
    if (result != MP4DEMUX_OK) return result;
  }
  return MP4DEMUX_OK;
}

// Makes lookups possible for a loaded track: creates its state if there is none, then sizes the
// windows of all states again, since one more track makes every share smaller.
uint32_t Mp4DemuxPrepareTrack(Mp4DemuxMovie* movie, uint32_t trackNumber) {
  Mp4DemuxContext* context = movie->context;
  const bool fragmented = Mp4DemuxIsFragmented(movie);
  if (fragmented && !movie->fragmentState) {
    uint32_t result = Mp4DemuxCreateFragmentState(movie);
    if (result != MP4DEMUX_OK) return result;
  }
  if (!Mp4DemuxFindLookupState(movie, trackNumber)) {
    // The other states' buffers must go first. They count as used in pool 2, and the distribution
    // below shares out only what is free.
    for (Mp4DemuxLookupState* state = movie->lookupStates; state; state = state->next)
      Mp4DemuxResetWindows(movie, state);
    if (movie->fragmentState) Mp4DemuxClearFragmentSlots(movie);
    auto* state = Mp4DemuxPoolNew<Mp4DemuxLookupState>(context, 2);
    if (!state) return MP4DEMUX_ERR_NOMEM;
    state->trackNumber = trackNumber;
    if (const Mp4DemuxTrackRecord* track = Mp4DemuxFindTrack(movie, trackNumber))
      state->totalDuration = track->mediaDuration;
    if (fragmented) {
      state->fragment = Mp4DemuxCreateFragmentSubState(movie);
      if (!state->fragment) {
        // The state is not in the list yet, so nothing else would free it.
        Mp4DemuxPoolFree(context, state);
        return MP4DEMUX_ERR_NOMEM;
      }
    }
    // Linked in only once it is complete, so a failure above leaves the list as it was.
    Mp4DemuxLookupState** tail = &movie->lookupStates;
    while (*tail) tail = &(*tail)->next;
    *tail = state;
  }
  return Mp4DemuxDistributeBudget(movie);
}

uint32_t Mp4DemuxGetLookupState(Mp4DemuxMovie* movie, uint32_t trackNumber, Mp4DemuxLookupState** out) {
  Mp4DemuxLookupState* state = Mp4DemuxFindLookupState(movie, trackNumber);
  if (!state) return MP4DEMUX_NOT_FOUND;
  // Buffers are allocated at the first lookup and not when the track is prepared, because
  // preparing another track would only throw them away.
  if (!state->allocated) {
    for (Mp4DemuxTableWindow& w : state->windows) {
      // Capacity is 0 for an empty table and for constant sample sizes; such windows have no
      // buffer, and the lookups return before using them.
      if (w.capacity == 0 || w.buffer) continue;
      w.buffer = static_cast<uint8_t*>(Mp4DemuxPoolAlloc(movie->context, 2, uint64_t(w.capacity) * w.memorySize));
      if (!w.buffer) {
        // Removes the whole state along with the windows already allocated, so the track has to be
        // prepared again before another lookup.
        Mp4DemuxRemoveLookupState(movie, trackNumber);
        return MP4DEMUX_ERR_NOMEM;
      }
    }
    state->allocated = 1;
  }
  *out = state;
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetSampleSize(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables, uint32_t sample,
                               Mp4DemuxLookupState* state, uint32_t* size) {
  uint32_t result = CheckSizes(tables);
  if (result != MP4DEMUX_OK) return result;
  // Answered without touching the window, which has no buffer in this case.
  if (tables->constantSize != 0) {
    if (sample == 0 || sample > tables->sampleCount) return MP4DEMUX_NOT_FOUND;
    *size = tables->constantSize;
    return MP4DEMUX_OK;
  }
  Mp4DemuxTableWindow& w = state->windows[kMp4DemuxTableSizes];
  result = BringPoint(context, file, w, sample);
  if (result != MP4DEMUX_OK) return result;
  *size = As<uint32_t>(w, sample);
  return MP4DEMUX_OK;
}

// Adds up the sizes of count samples starting at first. The range may be longer than the window:
// entries are summed as they pass through it.
uint32_t Mp4DemuxSumSampleSizes(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables, uint32_t first,
                                uint32_t count, Mp4DemuxLookupState* state, uint64_t* total) {
  uint32_t result = CheckSizes(tables);
  if (result != MP4DEMUX_OK) return result;
  if (count == 0) {
    *total = 0;
    return MP4DEMUX_OK;
  }
  // Computed in 64 bits so that a large first plus count cannot wrap around and slip under the
  // sample count.
  if (first == 0 || uint64_t(first) + count - 1 > tables->sampleCount) return MP4DEMUX_ERR_FORMAT;
  if (tables->constantSize != 0) {
    *total = uint64_t(tables->constantSize) * count;
    return MP4DEMUX_OK;
  }
  Mp4DemuxTableWindow& w = state->windows[kMp4DemuxTableSizes];
  result = BringPoint(context, file, w, first);
  if (result != MP4DEMUX_OK) return result;
  uint64_t sum = 0;
  uint64_t next = first;
  const uint64_t end = uint64_t(first) + count;
  for (;;) {
    // Sums what is held, then loads the entries that follow. A load may drop entries from the
    // front, but those have been added already, because next has reached endHeld.
    for (; next < end && next < w.endHeld; ++next) sum += As<uint32_t>(w, uint32_t(next));
    if (next >= end) break;
    uint32_t n = Min3(w.capacity, kMaxLoad, uint64_t(w.count) - w.endHeld + 1);
    if (n == 0) return Fail(w, MP4DEMUX_ERR_FORMAT);
    result = LoadForward(context, file, w, n);
    if (result != MP4DEMUX_OK) return Fail(w, result);
  }
  *total = sum;
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxGetChunkOffset(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables, uint32_t chunk,
                                Mp4DemuxLookupState* state, uint64_t* offset) {
  if (!Mp4DemuxPresent(tables->offsets)) return MP4DEMUX_ERR_FORMAT;
  if (tables->chunkCount == 0) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxTableWindow& w = state->windows[kMp4DemuxTableOffsets];
  uint32_t result = BringPoint(context, file, w, chunk);
  if (result != MP4DEMUX_OK) return result;
  *offset = As<uint64_t>(w, chunk);
  return MP4DEMUX_OK;
}

// Finds the run of chunks that holds a sample. The size and offset boxes are needed too, because
// the sample and chunk counts taken from them bound the search and close the last run.
uint32_t Mp4DemuxFindSampleToChunk(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables,
                                   uint32_t sample, Mp4DemuxLookupState* state, Mp4DemuxStscEntry* out) {
  if (!Mp4DemuxPresent(tables->stsc) || !Mp4DemuxPresent(tables->sizes) || !Mp4DemuxPresent(tables->offsets))
    return MP4DEMUX_ERR_FORMAT;
  if (tables->stscCount == 0 || tables->sampleCount == 0 || tables->chunkCount == 0) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxTableWindow& w = state->windows[kMp4DemuxTableStsc];
  uint32_t entry = 0;
  uint32_t result = LookupRange(context, file, w, sample, 0, &entry);
  if (result != MP4DEMUX_OK) return result;
  const StscMem& e = As<StscMem>(w, entry);
  // SearchRange returns an entry without a held successor only when it is the table's last, so the
  // chunk count is the right end here. A run from chunk 8 of 10 ends at 11 and has 3 chunks.
  uint64_t runEnd = entry + 1 < w.endHeld ? As<StscMem>(w, entry + 1).firstChunk : uint64_t(w.chunkCount) + 1;
  *out = {e.firstChunk, e.perChunk, e.descriptionIndex, e.firstSample,
          uint32_t(runEnd > e.firstChunk ? runEnd - e.firstChunk : 0)};
  return MP4DEMUX_OK;
}

// Returns the values of the entry that holds the sample, so decodeTime belongs to firstSample. The
// caller adds (sample - firstSample) * delta to get the sample's own time. Any of the out pointers
// may be null.
uint32_t Mp4DemuxFindTimeToSample(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables,
                                  uint32_t sample, Mp4DemuxLookupState* state, uint32_t* count, uint32_t* delta,
                                  uint32_t* firstSample, uint64_t* decodeTime) {
  if (!Mp4DemuxPresent(tables->stts) || !Mp4DemuxPresent(tables->sizes)) return MP4DEMUX_ERR_FORMAT;
  if (tables->sttsCount == 0 || tables->sampleCount == 0) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxTableWindow& w = state->windows[kMp4DemuxTableStts];
  uint32_t entry = 0;
  uint32_t result = LookupRange(context, file, w, sample, state->totalDuration, &entry);
  if (result != MP4DEMUX_OK) return result;
  const SttsMem& e = As<SttsMem>(w, entry);
  if (count) *count = e.count;
  if (delta) *delta = e.delta;
  if (firstSample) *firstSample = e.firstSample;
  if (decodeTime) *decodeTime = e.time;
  return MP4DEMUX_OK;
}

// The offset is handed over as stored, and the caller decides by cttsVersion whether it is signed.
uint32_t Mp4DemuxFindCompositionOffset(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables,
                                       uint32_t sample, Mp4DemuxLookupState* state, uint32_t* count, uint32_t* offset) {
  if (!Mp4DemuxPresent(tables->ctts) || !Mp4DemuxPresent(tables->sizes)) return MP4DEMUX_ERR_FORMAT;
  if (tables->cttsCount == 0 || tables->sampleCount == 0) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxTableWindow& w = state->windows[kMp4DemuxTableCtts];
  uint32_t entry = 0;
  uint32_t result = LookupRange(context, file, w, sample, 0, &entry);
  if (result != MP4DEMUX_OK) return result;
  const CttsMem& e = As<CttsMem>(w, entry);
  if (count) *count = e.count;
  if (offset) *offset = e.offset;
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxIsSyncSample(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables, uint32_t sample,
                              Mp4DemuxLookupState* state, uint32_t* answer) {
  if (!Mp4DemuxPresent(tables->stss) || !Mp4DemuxPresent(tables->sizes)) return MP4DEMUX_ERR_FORMAT;
  *answer = 0;
  if (tables->stssCount == 0 || tables->sampleCount == 0) return MP4DEMUX_OK;
  Mp4DemuxTableWindow& w = state->windows[kMp4DemuxTableStss];
  if (!Empty(w)) {
    // A sample before the table's first sync sample, or after its last, can be answered from the
    // held edge. Without this, such a sample would make the window load again at each call.
    if (w.firstHeld == 1 && As<uint32_t>(w, 1) > sample) return MP4DEMUX_OK;
    if (w.endHeld == w.count + 1 && As<uint32_t>(w, w.count) < sample) return MP4DEMUX_OK;
  }
  uint32_t entry = 0;
  uint32_t result = LookupRange(context, file, w, sample, 0, &entry);
  // No match is an answer here and not an error: the sample is simply not listed.
  if (result == MP4DEMUX_NOT_FOUND) return MP4DEMUX_OK;
  if (result != MP4DEMUX_OK) return result;
  *answer = 1;
  return MP4DEMUX_OK;
}

// Adds up count times delta over the stts entries, giving the duration that the table itself
// states, independent of the one stored in the state.
uint32_t Mp4DemuxSumTimeToSample(Mp4DemuxContext* context, void* file, const Mp4DemuxTrackTables* tables,
                                 Mp4DemuxLookupState* state, uint64_t* duration) {
  uint32_t result = CheckSizes(tables);
  if (result != MP4DEMUX_OK) return result;
  // With an empty window the lookup of sample 1 loads forward from entry 1, so the walk begins at
  // the table's start.
  Clear(state->windows[kMp4DemuxTableStts]);
  uint64_t sum = 0;
  uint64_t sample = 1;
  while (sample <= tables->sampleCount) {
    uint32_t count = 0;
    uint32_t delta = 0;
    uint32_t first = 0;
    result = Mp4DemuxFindTimeToSample(context, file, tables, uint32_t(sample), state, &count, &delta, &first, nullptr);
    if (result != MP4DEMUX_OK) return result;
    sum += uint64_t(count) * delta;
    // Jumps to the sample after this entry. The entry found contains the sample, so first + count
    // is larger than it and the loop moves on.
    sample = uint64_t(first) + count;
  }
  *duration = sum;
  return MP4DEMUX_OK;
}

uint32_t Mp4DemuxSetTrackDurationParam(const Mp4DemuxTrackDurationParam* parameter, Mp4DemuxMovie* movie) {
  if (!parameter || parameter->trackNumber == 0) return MP4DEMUX_ERR_ARG;
  if (!Mp4DemuxFindTables(movie, parameter->trackNumber)) return MP4DEMUX_ERR_STATE;
  Mp4DemuxLookupState* state = Mp4DemuxFindLookupState(movie, parameter->trackNumber);
  if (!state) return MP4DEMUX_NOT_FOUND;
  state->totalDuration = parameter->duration;
  // Times held from a backward load were counted down from the old duration, so they must not be
  // mixed with the new one.
  Clear(state->windows[kMp4DemuxTableStts]);
  return MP4DEMUX_OK;
}

// Gathers all that is known of one sample and, when span is set, of the rest of its chunk. The
// result is built in a local and copied out at the end, so info is left alone on an error.
uint32_t Mp4DemuxComposeSampleInfo(Mp4DemuxMovie* movie, uint32_t trackNumber, uint32_t sample, uint32_t span,
                                   Mp4DemuxSampleInfo* info) {
  if (sample == 0) return MP4DEMUX_ERR_ARG;
  const Mp4DemuxTrackTables* tables = Mp4DemuxFindTables(movie, trackNumber);
  if (!tables) return MP4DEMUX_ERR_STATE;
  if (!Mp4DemuxPresent(tables->sizes)) return MP4DEMUX_ERR_FORMAT;
  if (sample > tables->sampleCount) return MP4DEMUX_NOT_FOUND;
  Mp4DemuxLookupState* state = nullptr;
  uint32_t result = Mp4DemuxGetLookupState(movie, trackNumber, &state);
  if (result != MP4DEMUX_OK) return result;
  Mp4DemuxContext* context = movie->context;
  void* file = movie->file;
  Mp4DemuxSampleInfo composed{};

  if ((result = Mp4DemuxGetSampleSize(context, file, tables, sample, state, &composed.size)) != MP4DEMUX_OK)
    return result;
  uint32_t sttsFirst = 0;
  uint64_t sampleTime = 0;
  if ((result = Mp4DemuxFindTimeToSample(context, file, tables, sample, state, nullptr, &composed.duration, &sttsFirst,
                                         &sampleTime)) != MP4DEMUX_OK)
    return result;
  // From the entry's time to the sample's own: an entry at sample 11 with time 1000 and delta 100
  // puts sample 14 at 1300. The value is used below for the span's duration.
  sampleTime += uint64_t(sample - sttsFirst) * composed.duration;
  if (Mp4DemuxPresent(tables->ctts)) {
    if ((result = Mp4DemuxFindCompositionOffset(context, file, tables, sample, state, nullptr,
                                                &composed.compositionOffset)) != MP4DEMUX_OK)
      return result;
    composed.compositionOffsetSigned = tables->cttsVersion == 1;
  }
  // Tested here because Mp4DemuxIsSyncSample treats a missing stss as an error. With a present but
  // empty box, sync keeps its 0.
  if (!Mp4DemuxPresent(tables->stss)) {
    composed.sync = 1;
  } else if (tables->stssCount != 0) {
    if ((result = Mp4DemuxIsSyncSample(context, file, tables, sample, state, &composed.sync)) != MP4DEMUX_OK)
      return result;
  }
  Mp4DemuxStscEntry chunkEntry{};
  if ((result = Mp4DemuxFindSampleToChunk(context, file, tables, sample, state, &chunkEntry)) != MP4DEMUX_OK)
    return result;
  // Chunk numbers start at 1, so a run that begins at chunk 0 cannot be used.
  if (chunkEntry.firstChunk == 0) return MP4DEMUX_ERR_FORMAT;
  uint64_t chunk = chunkEntry.firstChunk;
  uint64_t chunkFirstSample = chunkEntry.firstSample;
  if (chunkEntry.firstSample < sample) {
    if (chunkEntry.samplesPerChunk == 0) return MP4DEMUX_ERR_FORMAT;
    // Steps over whole chunks inside the run. With first chunk 3, first sample 21 and 5 per chunk,
    // sample 33 gives k = 12 / 5 = 2, so it is in chunk 5, which starts at sample 31.
    uint64_t k = (sample - chunkEntry.firstSample) / chunkEntry.samplesPerChunk;
    chunk += k;
    chunkFirstSample += k * chunkEntry.samplesPerChunk;
  }
  if (chunk > 0xFFFFFFFFu) return MP4DEMUX_NOT_FOUND;
  uint64_t chunkOffset = 0;
  if ((result = Mp4DemuxGetChunkOffset(context, file, tables, uint32_t(chunk), state, &chunkOffset)) != MP4DEMUX_OK)
    return result;
  // Samples lie back to back in a chunk, so the sample's place is the chunk's offset plus the
  // sizes before it; for sample 33 those are samples 31 and 32.
  uint64_t before = 0;
  if ((result = Mp4DemuxSumSampleSizes(context, file, tables, uint32_t(chunkFirstSample),
                                       uint32_t(sample - chunkFirstSample), state, &before)) != MP4DEMUX_OK)
    return result;
  composed.offset = chunkOffset + before;
  composed.descriptionIndex = chunkEntry.descriptionIndex;

  // The span runs from this sample to the end of its chunk, which is one contiguous stretch of the
  // file.
  if (span) {
    uint64_t spanEnd = chunkFirstSample + chunkEntry.samplesPerChunk;
    // A last chunk that claims more samples than the track has ends with the track.
    if (spanEnd > uint64_t(tables->sampleCount) + 1) spanEnd = uint64_t(tables->sampleCount) + 1;
    // Includes the sample itself: in a chunk of samples 31 to 35, spanEnd is 36 and sample 33
    // gives 3.
    uint32_t count = spanEnd > sample ? uint32_t(spanEnd - sample) : 0;
    composed.spanCount = count;
    if ((result = Mp4DemuxSumSampleSizes(context, file, tables, sample, count, state, &composed.spanSize)) !=
        MP4DEMUX_OK)
      return result;
    if (count > 0) {
      uint32_t lastDelta = 0;
      uint32_t lastFirst = 0;
      uint64_t lastTime = 0;
      uint32_t last = sample + count - 1;
      // The span can cross into another stts entry with a different delta, so the last sample is
      // looked up by itself and the duration is not taken as count times delta.
      if ((result = Mp4DemuxFindTimeToSample(context, file, tables, last, state, nullptr, &lastDelta, &lastFirst,
                                             &lastTime)) != MP4DEMUX_OK)
        return result;
      // The time at which the last sample ends: its own start, found as above, plus one more
      // delta.
      uint64_t endTime = lastTime + uint64_t(last - lastFirst) * lastDelta + lastDelta;
      // Modular: both times may have wrapped the same way.
      composed.spanDuration = endTime - sampleTime;
    }
  }
  *info = composed;
  return MP4DEMUX_OK;
}
