/*
 * Walks codec headers bit by bit and fills plain structs with the fields it reads. A
 * VideoBitReader holds one current byte and how many of its bits are used; VideoBitReaderRead
 * moves it along, and the Exp-Golomb readers are built on that. Small helpers turn each read into
 * a bool, so a header reader is a chain of || tests that stops at the first failure. Fields have
 * no fixed position, so a value nobody keeps must still be read, in stream order.
 */
#include "video_parser/VideoHeaderReaders.h"

#include <cstring>

namespace video_parser {

// Loads the first byte at once, so at least one byte is required and byteNumber starts at 1. The
// bytes aren't copied and must outlive the reader.
int VideoBitReaderInit(VideoBitReader* reader, const uint8_t* bytes, uint32_t size) {
  if (reader == nullptr || bytes == nullptr || size < 1) return -1;
  *reader = VideoBitReader{bytes, bytes[0], 0, 1, size};
  return 0;
}

namespace {

// Loads the next byte, dropping an emulation-prevention 0x03 after two zero bytes.
bool NextByte(VideoBitReader* r) {
  if (r->byteNumber + 1 > r->length) return false;
  ++r->byteNumber;
  uint32_t index = r->byteNumber - 1;
  // The 0x03 carries no data; it only keeps the payload from looking like a start code. In 00 00
  // 03 01 the load after the two zeros skips to index 3 and yields 01.
  if (r->data[index] == 0x03 && index >= 2 && r->data[index - 1] == 0 && r->data[index - 2] == 0) {
    if (r->byteNumber + 1 > r->length) return false;
    ++r->byteNumber;
    ++index;
  }
  r->current = r->data[index];
  r->consumed = 0;
  return true;
}

// The width is the size in bits of the caller's variable and picks the type written, so the two
// must match. A null out drops the value although the reader has already moved.
void Store(void* out, uint32_t width, uint32_t value) {
  if (out == nullptr) return;
  if (width <= 8) {
    *static_cast<uint8_t*>(out) = static_cast<uint8_t>(value);
  } else if (width <= 16) {
    *static_cast<uint16_t*>(out) = static_cast<uint16_t>(value);
  } else {
    *static_cast<uint32_t*>(out) = value;
  }
}

bool Bits(VideoBitReader* r, uint32_t n, uint32_t* value) {
  uint32_t v = 0;
  if (VideoBitReaderRead(r, n, &v, 32) != 0) return false;
  *value = v;
  return true;
}

template <class T>
bool Field(VideoBitReader* r, uint32_t n, T* out) {
  uint32_t v = 0;
  if (!Bits(r, n, &v)) return false;
  *out = static_cast<T>(v);
  return true;
}

// A value above limit fails and isn't stored, but its bits are already consumed. A limit of
// 0xFFFFFFFF accepts every code.
bool Ue(VideoBitReader* r, uint32_t limit, uint32_t* out) {
  uint32_t v = 0;
  if (VideoBitReaderUe(r, &v) != 0 || v > limit) return false;
  *out = v;
  return true;
}

template <class T>
bool Ue8(VideoBitReader* r, T* out) {
  uint32_t v = 0;
  if (!Ue(r, 255, &v)) return false;
  *out = static_cast<T>(v);
  return true;
}

bool Se(VideoBitReader* r, int32_t* out) { return VideoBitReaderSe(r, out) == 0; }

// Runs through a scaling list only to get past it. Once next becomes 0 no more deltas are coded,
// so reading on would eat the bits of later fields.
bool ScalingList(VideoBitReader* r, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int32_t delta = 0;
      if (!Se(r, &delta)) return false;
      // Adding 256 before the second remainder keeps negative sums in 0 to 255: 8 - 20 = -12 gives
      // 244.
      next = ((last + delta) % 256 + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

}  // namespace

int VideoBitReaderRead(VideoBitReader* r, uint32_t n, void* out, uint32_t width) {
  if (r == nullptr || r->byteNumber > r->length || n < 1 || n > 32) return -1;
  uint32_t free = 8 - r->consumed;
  if (n <= free) {
    uint32_t value = (r->current >> (free - n)) & ((1u << n) - 1);
    r->consumed += n;
    Store(out, width, value);
    return 0;
  }
  // The request crosses into the next byte. With 6 bits consumed and n = 5, the low 2 bits are
  // kept, the top 3 bits of the next byte are appended, and consumed becomes 3.
  uint64_t value = free == 0 ? 0 : (r->current & ((1u << free) - 1));
  uint32_t wanted = n - free;
  while (wanted > 0) {
    if (!NextByte(r)) return -1;
    if (wanted >= 8) {
      value = (value << 8) | r->current;
      wanted -= 8;
      r->consumed = 8;
    } else {
      value = (value << wanted) | (r->current >> (8 - wanted));
      r->consumed = wanted;
      wanted = 0;
    }
  }
  Store(out, width, static_cast<uint32_t>(value));
  return 0;
}

// Counts stored bytes, so a 0x03 that NextByte would drop is included.
uint32_t VideoBitReaderBitsLeft(const VideoBitReader* r) {
  if (r->byteNumber > r->length) return 0;
  return (r->length - r->byteNumber) * 8 + (8 - r->consumed);
}

namespace {

// Counts the leading zeros and reads the suffix; 32 zeros leave the suffix in *suffix.
int ReadGolomb(VideoBitReader* r, uint32_t* zeros, uint32_t* suffix) {
  uint32_t n = 0;
  for (;;) {
    uint32_t bit = 0;
    if (!Bits(r, 1, &bit)) return -1;
    if (bit == 1) break;
    // A run of 33 zeros is refused because one read delivers at most 32 suffix bits.
    if (++n == 33) return -1;
  }
  *zeros = n;
  *suffix = 0;
  if (n > 0 && !Bits(r, n, suffix)) return -1;
  return 0;
}

}  // namespace

// The code number is 2^n - 1 plus the suffix: bits 00101 have n = 2 and suffix 1, which gives 4.
int VideoBitReaderUe(VideoBitReader* r, uint32_t* out) {
  uint32_t n = 0;
  uint32_t b = 0;
  if (ReadGolomb(r, &n, &b) != 0) return -1;
  // Shifting 1u by 32 is undefined, so this case stands apart; 2^32 - 1 + b fits in 32 bits only
  // when b is 0.
  if (n == 32) {
    if (b != 0) return -1;
    *out = 0xFFFFFFFFu;
    return 0;
  }
  *out = (n == 0) ? 0 : ((1u << n) - 1 + b);
  return 0;
}

// Maps code numbers 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2: odd ones are positive, even ones negative or
// zero.
int VideoBitReaderSe(VideoBitReader* r, int32_t* out) {
  uint32_t n = 0;
  uint32_t b = 0;
  if (ReadGolomb(r, &n, &b) != 0) return -1;
  // The code number here is 2^32 - 1 + b. Suffix 0 would map to 2^31, one past int32_t, so the
  // maximum is stored; suffix 1 maps to exactly -2^31.
  if (n == 32) {
    if (b == 0) {
      *out = 0x7FFFFFFF;  // code number 2^32 - 1, odd
    } else if (b == 1) {
      *out = INT32_MIN;
    } else {
      return -1;
    }
    return 0;
  }
  uint32_t k = (n == 0) ? 0 : ((1u << n) - 1 + b);
  *out = (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  return 0;
}

int VideoBitReaderUe8(VideoBitReader* r, uint8_t* out) {
  uint32_t v = 0;
  if (VideoBitReaderUe(r, &v) != 0 || v > 255) return -1;
  *out = static_cast<uint8_t>(v);
  return 0;
}

int VideoReadSps(uint32_t size, const uint8_t* bytes, VideoSpsInfo* s) {
  if (s == nullptr) return -1;
  std::memset(s, 0, sizeof(*s));
  VideoBitReader r;
  if (VideoBitReaderInit(&r, bytes, size) != 0) return -1;
  uint32_t v = 0;
  // The NAL header byte is a bit that must be 0, two reference bits and the type, 7 for an SPS.
  // The byte 0x67 splits into 0, 3 and 7.
  if (!Bits(&r, 1, &v) || v != 0) return -1;
  if (!Field(&r, 2, &s->nalRefIdc) || !Field(&r, 5, &s->nalUnitType) || s->nalUnitType != 7) return -1;
  if (!Field(&r, 8, &s->profileIdc) || !Field(&r, 1, &s->constraintSet0) || !Field(&r, 1, &s->constraintSet1) ||
      !Field(&r, 1, &s->constraintSet2) || !Bits(&r, 5, &v) || !Field(&r, 8, &s->levelIdc) ||
      !Ue8(&r, &s->seqParameterSetId)) {
    return -1;
  }
  // Profiles outside the list below don't code a chroma format; H.264 then implies 1, which is
  // 4:2:0.
  s->chromaFormatIdc = 1;
  switch (s->profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118: {
      // These profiles insert chroma format, bit depths, a bypass flag and scaling matrices here.
      // Missing the block for one of them would shift every later field.
      uint32_t chroma = 0;
      if (!Ue(&r, 0xFFFFFFFFu, &chroma)) return -1;
      s->chromaFormatIdc = static_cast<uint8_t>(chroma);
      if (chroma == 3 && !Bits(&r, 1, &v)) return -1;
      if (!Ue(&r, 0xFFFFFFFFu, &v) || !Ue(&r, 0xFFFFFFFFu, &v) || !Bits(&r, 1, &v)) return -1;
      uint32_t matrix = 0;
      if (!Bits(&r, 1, &matrix)) return -1;
      if (matrix) {
        // 4:4:4 has extra 8x8 lists for chroma, hence 12 instead of 8; the first six lists are
        // 4x4.
        int lists = chroma == 3 ? 12 : 8;
        for (int i = 0; i < lists; ++i) {
          uint32_t present = 0;
          if (!Bits(&r, 1, &present)) return -1;
          if (present && !ScalingList(&r, i < 6 ? 16 : 64)) return -1;
        }
      }
      break;
    }
    default: break;
  }
  // The picture order count type decides which fields follow, and type 2 has none. The cap of 255
  // on cycle also bounds the loop.
  uint32_t pocType = 0;
  if (!Ue(&r, 255, &v) || !Ue(&r, 255, &pocType)) return -1;
  if (pocType == 0) {
    if (!Ue(&r, 255, &v)) return -1;
  } else if (pocType == 1) {
    int32_t se = 0;
    uint32_t cycle = 0;
    if (!Bits(&r, 1, &v) || !Se(&r, &se) || !Se(&r, &se) || !Ue(&r, 255, &cycle)) return -1;
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!Se(&r, &se)) return -1;
    }
  }
  if (!Ue(&r, 255, &v) || !Bits(&r, 1, &v)) return -1;
  // Sizes count 16-pixel macroblocks less one: a width value of 119 means 120 * 16 = 1920 pixels
  // before cropping.
  if (!Ue(&r, 0xFFFFFFFFu, &s->picWidthInMbsMinus1) || !Ue(&r, 0xFFFFFFFFu, &s->picHeightInMapUnitsMinus1)) return -1;
  if (!Field(&r, 1, &s->frameMbsOnly)) return -1;
  if (!s->frameMbsOnly && !Bits(&r, 1, &v)) return -1;
  if (!Bits(&r, 1, &v) || !Field(&r, 1, &s->frameCropping)) return -1;
  if (s->frameCropping) {
    if (!Ue(&r, 0xFFFFFFFFu, &s->cropLeft) || !Ue(&r, 0xFFFFFFFFu, &s->cropRight) ||
        !Ue(&r, 0xFFFFFFFFu, &s->cropTop) || !Ue(&r, 0xFFFFFFFFu, &s->cropBottom)) {
      return -1;
    }
  }
  return Field(&r, 1, &s->vuiPresent) ? 0 : -1;
}

int VideoReadPps(uint32_t size, VideoPpsInfo* p, const uint8_t* bytes) {
  if (p == nullptr) return -1;
  std::memset(p, 0, sizeof(*p));
  VideoBitReader r;
  if (VideoBitReaderInit(&r, bytes, size) != 0) return -1;
  uint32_t v = 0;
  if (!Bits(&r, 1, &v) || v != 0) return -1;
  if (!Field(&r, 2, &p->nalRefIdc) || !Field(&r, 5, &p->nalUnitType) || p->nalUnitType != 8) return -1;
  if (!Ue8(&r, &p->picParameterSetId) || !Ue8(&r, &p->seqParameterSetId) || !Field(&r, 1, &p->entropyCodingMode) ||
      !Field(&r, 1, &p->bottomFieldPicOrder) || !Ue8(&r, &p->numSliceGroupsMinus1)) {
    return -1;
  }
  // Slice group data is read only so that the fields after it line up. Its shape depends on the
  // map type, and type 1 carries nothing.
  uint32_t groups = p->numSliceGroupsMinus1;
  if (groups > 0) {
    if (!Ue8(&r, &p->sliceGroupMapType)) return -1;
    uint32_t type = p->sliceGroupMapType;
    if (type == 0) {
      for (uint32_t i = 0; i <= groups; ++i) {
        if (!Ue(&r, 0xFFFFFFFFu, &v)) return -1;
      }
    } else if (type == 2) {
      for (uint32_t i = 0; i < groups; ++i) {
        if (!Ue(&r, 0xFFFFFFFFu, &v) || !Ue(&r, 0xFFFFFFFFu, &v)) return -1;
      }
    } else if (type >= 3 && type <= 5) {
      if (!Bits(&r, 1, &v) || !Ue(&r, 255, &v)) return -1;
    } else if (type == 6) {
      uint32_t units = 0;
      if (!Ue(&r, 255, &units) || groups > 7) return -1;
      // Each group id takes the fewest bits that can tell groups + 1 values apart: three groups
      // need 2 bits, eight need 3.
      uint32_t bits = 0;
      while ((1u << bits) < groups + 1) ++bits;
      for (uint32_t i = 0; i <= units && bits > 0; ++i) {
        if (!Bits(&r, bits, &v)) return -1;
      }
    }
  }
  if (!Ue8(&r, &p->numRefIdxL0Minus1) || !Ue8(&r, &p->numRefIdxL1Minus1) || !Field(&r, 1, &p->weightedPred) ||
      !Field(&r, 2, &p->weightedBipredIdc) || !Se(&r, &p->picInitQpMinus26) || !Se(&r, &p->picInitQsMinus26) ||
      !Se(&r, &p->chromaQpIndexOffset) || !Field(&r, 1, &p->deblockingFilterControl) ||
      !Field(&r, 1, &p->constrainedIntraPred) || !Field(&r, 1, &p->redundantPicCnt)) {
    return -1;
  }
  return 0;
}

// The payload has no NAL header, so reading starts directly at the id.
int VideoReadFramePacking(VideoFramePackingInfo* f, const uint8_t* bytes, uint32_t size) {
  if (f == nullptr) return -1;
  std::memset(f, 0, sizeof(*f));
  VideoBitReader r;
  if (VideoBitReaderInit(&r, bytes, size) != 0) return -1;
  if (!Ue(&r, 0xFFFFFFFFu, &f->id) || !Field(&r, 1, &f->cancel)) return -1;
  if (!f->cancel) {
    if (!Field(&r, 7, &f->type) || !Field(&r, 1, &f->quincunx) || !Field(&r, 6, &f->contentInterpretation)) return -1;
    for (uint8_t& flag : f->flags) {
      if (!Field(&r, 1, &flag)) return -1;
    }
    // Grid positions are absent for quincunx sampling and for type 5, where whole frames alternate
    // between the views.
    if (!f->quincunx && f->type != 5) {
      for (uint8_t& grid : f->grid) {
        if (!Field(&r, 4, &grid)) return -1;
      }
    }
    if (!Field(&r, 8, &f->reserved) || !Ue(&r, 0xFFFFFFFFu, &f->repetitionPeriod)) return -1;
  }
  return Field(&r, 1, &f->extension) ? 0 : -1;
}

int VideoReadAacConfig(uint32_t size, const uint8_t* bytes, VideoAacConfig* a) {
  if (a == nullptr) return -1;
  std::memset(a, 0, sizeof(*a));
  VideoBitReader r;
  if (VideoBitReaderInit(&r, bytes, size) != 0) return -1;
  uint32_t v = 0;
  if (!Field(&r, 5, &a->audioObjectType) || !Field(&r, 4, &a->samplingFrequencyIndex)) return -1;
  // Index 15 is the escape for a rate written out in 24 bits. For other indexes samplingFrequency
  // stays 0 and the rate follows from the index.
  if (a->samplingFrequencyIndex == 15 && !Bits(&r, 24, &a->samplingFrequency)) return -1;
  if (!Field(&r, 4, &a->channelConfiguration)) return -1;
  bool sbrSignalled = false;
  // Type 5 announces SBR ahead of the underlying codec, whose type then replaces the 5: AAC-LC
  // with SBR ends as type 2 with sbrPresent set.
  if (a->audioObjectType == 5) {
    sbrSignalled = true;
    a->sbrPresent = 1;
    if (!Field(&r, 4, &a->extensionFrequencyIndex)) return -1;
    if (a->extensionFrequencyIndex == 15 && !Bits(&r, 24, &a->extensionFrequency)) return -1;
    if (!Field(&r, 5, &a->audioObjectType)) return -1;
  }
  // The rest is parsed for AAC-LC only; other types succeed with the fields read so far.
  if (a->audioObjectType != 2) return 0;
  if (!Field(&r, 1, &a->frameLengthFlag) || !Field(&r, 1, &a->dependsOnCoreCoder)) return -1;
  if (a->dependsOnCoreCoder && !Field(&r, 14, &a->coreCoderDelay)) return -1;
  if (!Field(&r, 1, &a->extensionFlag)) return -1;
  if (a->extensionFlag && !Field(&r, 1, &a->extensionFlag3)) return -1;
  if (a->channelConfiguration == 0) {
    uint32_t front = 0, side = 0, back = 0, lfe = 0;
    if (!Bits(&r, 4, &v) || !Bits(&r, 2, &v) || !Bits(&r, 4, &v) || !Bits(&r, 4, &front) || !Bits(&r, 4, &side) ||
        !Bits(&r, 4, &back) || !Bits(&r, 2, &lfe)) {
      return -1;
    }
    a->pceChannelTotal = static_cast<uint8_t>(front + side + back + lfe);
  }
  // SBR may also be signalled behind the config. Sync word and type take 11 + 5 = 16 bits, and as
  // this tail is optional, a mismatch or a short tail still returns 0.
  if (!sbrSignalled && VideoBitReaderBitsLeft(&r) >= 16) {
    uint32_t sync = 0, type = 0, present = 0, index = 0;
    if (!Bits(&r, 11, &sync) || sync != 0x2B7) return 0;
    if (!Bits(&r, 5, &type) || type != 5) return 0;
    if (!Bits(&r, 1, &present) || present != 1) return 0;
    a->sbrPresent = 1;
    if (!Bits(&r, 4, &index)) return 0;
    a->extensionFrequencyIndex = static_cast<uint8_t>(index);
    if (index == 15) Bits(&r, 24, &a->extensionFrequency);
  }
  return 0;
}

int VideoReadVisualProfile(uint32_t size, const uint8_t* bytes, VideoVisualProfile* out) {
  if (out == nullptr) return -1;
  out->profileAndLevel = 0;
  // Start code and the indication: 5 bytes, however little the caller has.
  if (bytes == nullptr || size < 5) return -1;
  // Byte 3 is the start code's value: 0xB0 opens a visual object sequence, and the byte after it
  // is the profile and level.
  if (bytes[3] != 0xB0) return -1;
  out->profileAndLevel = bytes[4];
  return 0;
}

}  // namespace video_parser
