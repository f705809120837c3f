/*
 * Reads and writes MP4 box headers and finds where a tag value lies inside its box. A header is
 * read first, recording type, size and body position, and is then handed to an atom object that
 * owns it. The atom's BodyRange checks the box and reports the value's file offset and size rather
 * than its bytes. The genre, track, year and data atoms also decode small numbers into members on
 * the way, so those members are meaningful after a successful BodyRange. Two lookup functions map
 * box types to tag fields.
 */
#include "parsers/mp4tag/MusicTagMp4Atom.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "parsers/musictag/MusicTagReader.h"

namespace {

constexpr uint32_t kUuid = MusicTagFourCC("uuid");

// A type missing from the tables is reported as 0 by TypeCode. uuid has to stay listed: Read
// fetches the 16-byte extended type when TypeCode returns uuid, while HeaderSize tests the raw
// type. Without the entry, bodyPosition would be 16 bytes too early for a 24-byte header.
constexpr uint32_t kBaseTypes[] = {
    MusicTagFourCC("ftyp"), MusicTagFourCC("moov"), MusicTagFourCC("trak"), MusicTagFourCC("mdia"),
    MusicTagFourCC("minf"), MusicTagFourCC("stbl"), MusicTagFourCC("stsd"), MusicTagFourCC("stco"),
    MusicTagFourCC("smhd"), MusicTagFourCC("vmhd"), MusicTagFourCC("hdlr"), MusicTagFourCC("meta"),
    MusicTagFourCC("mdat"), MusicTagFourCC("udta"), MusicTagFourCC("uuid"), MusicTagFourCC("alac"),
    MusicTagFourCC("drms"), MusicTagFourCC("APRF"), MusicTagFourCC("VPRF"),
};

constexpr uint32_t kItemTypes[] = {
    MusicTagFourCC("ilst"),         MusicTagFourCC("covr"),         MusicTagFourCC("data"),
    MusicTagFourCC("gnre"),         MusicTagFourCC("mean"),         MusicTagFourCC("name"),
    MusicTagFourCC("trkn"),         MusicTagFourCC("----"),         MusicTagCopyrightFourCC("ART"),
    MusicTagCopyrightFourCC("alb"), MusicTagCopyrightFourCC("art"), MusicTagCopyrightFourCC("day"),
    MusicTagCopyrightFourCC("gen"), MusicTagCopyrightFourCC("nam"), MusicTagCopyrightFourCC("wrt"),
};

constexpr uint32_t kAssetTypes[] = {
    MusicTagFourCC("titl"), MusicTagFourCC("perf"), MusicTagFourCC("albm"),
    MusicTagFourCC("gnre"), MusicTagFourCC("yrrc"),
};

template <size_t N>
bool InTable(const uint32_t (&table)[N], uint32_t code) {
  return std::find(std::begin(table), std::end(table), code) != std::end(table);
}

}  // namespace

// Assembles the bytes in big-endian order, so "ftyp" becomes 0x66747970. Widening to uint32_t
// before the shift keeps a first byte of 0x80 or more out of a signed int's sign bit.
uint32_t MusicTagBoxHeader::RawType() const {
  return uint32_t{type[0]} << 24 | uint32_t{type[1]} << 16 | uint32_t{type[2]} << 8 | type[3];
}

bool MusicTagBoxHeader::Knows(uint32_t code) const { return InTable(kBaseTypes, code); }
bool MusicTagId32BoxHeader::Knows(uint32_t code) const {
  return code == MusicTagFourCC("ID32") || MusicTagBoxHeader::Knows(code);
}
// The freeform parser recognises its "name" and "data" children through this wider list; the base
// list has neither, and TypeCode would give 0 for both.
bool MusicTagItemBoxHeader::Knows(uint32_t code) const {
  return InTable(kItemTypes, code) || MusicTagBoxHeader::Knows(code);
}
bool MusicTagAssetBoxHeader::Knows(uint32_t code) const {
  return InTable(kAssetTypes, code) || MusicTagBoxHeader::Knows(code);
}

// Unknown types collapse to 0, but the original bytes stay in type, so Write still reproduces
// them.
uint32_t MusicTagBoxHeader::TypeCode() const {
  uint32_t code = RawType();
  return Knows(code) ? code : 0;
}

int32_t MusicTagBoxHeader::HeaderSize() const { return RawType() == kUuid ? 24 : 8; }

// The stream must stand at the first byte of the box. On success it stands at the body, and
// bodyPosition records that place for later absolute seeks.
int32_t MusicTagBoxHeader::Read(IMusicTagSource* stream) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  uint32_t boxSize = 0;
  int32_t result = MusicTagReadU32BE(stream, &boxSize);
  if (result == MUSICTAG_OK) result = stream->Read(type, 4);
  if (result != MUSICTAG_OK) return result;
  size = boxSize;
  // A size field of 0 means the box runs to the end of the file. The 8 header bytes are already
  // consumed, so they are subtracted again: with a 1000-byte file and here at 608, the box began
  // at 600 and its size is 400.
  if (boxSize == 0) {
    int64_t total = 0;
    int64_t here = 0;
    if ((result = stream->GetSize(&total)) != MUSICTAG_OK) return result;
    if ((result = stream->Tell(&here)) != MUSICTAG_OK) return result;
    size = total - (here - 8);
  }
  if (TypeCode() == kUuid && (result = stream->Read(extendedType, 16)) != MUSICTAG_OK) return result;
  // Keeps the body size from going negative: a box must hold at least its own header, 8 bytes or
  // 24 for uuid.
  if (size < HeaderSize()) return MUSICTAG_E_MALFORMED;
  return stream->Tell(&bodyPosition);
}

// Writes the header alone. The size is a parameter so that a caller can store a value other than
// the one read; it must count the header as well as the body.
int32_t MusicTagBoxHeader::Write(MusicTagOutputStream* out, uint32_t boxSize) const {
  if (out == nullptr) return MUSICTAG_E_ARG;
  int32_t result = MusicTagWriteU32BE(out, boxSize);
  if (result == MUSICTAG_OK) result = out->Write(type, 4);
  if (result == MUSICTAG_OK && RawType() == kUuid) result = out->Write(extendedType, 16);
  return result;
}

int32_t MusicTagBoxHeader::Write(MusicTagOutputStream* out) const { return Write(out, static_cast<uint32_t>(size)); }

// Takes the header over from the caller's variable, so callers copy whatever they still need from
// it first.
MusicTagAtomBody::MusicTagAtomBody(MusicTagOwned<MusicTagBoxHeader>& header) : header_(std::move(header)) {}

// Validates the whole body range before seeking to its start. The guard is the caller's object so
// that it stays in scope during the reads that follow this call.
int32_t MusicTagAtomBody::EnterBody(IMusicTagSource* stream, MusicTagPositionGuard& guard) {
  if (header_.object == nullptr) return MUSICTAG_E_NOREADER;
  int32_t result = guard.Arm(stream);
  if (result == MUSICTAG_OK) result = MusicTagCheckRange(stream, header_->bodyPosition, header_->BodySize());
  if (result == MUSICTAG_OK) result = stream->Seek(header_->bodyPosition, 0);
  return result;
}

// Drops a fixed prefix from the body: with a body of 20 bytes at offset 500, a skip of 8 gives
// offset 508 and size 12. A skip equal to the body size is accepted and yields an empty range.
int32_t MusicTagAtomBody::SkippedRange(IMusicTagSource* stream, int64_t skip, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  if (header_.object == nullptr) return MUSICTAG_E_NOREADER;
  int32_t result = MusicTagCheckRange(stream, header_->bodyPosition, header_->BodySize());
  if (result != MUSICTAG_OK) return result;
  if (header_->BodySize() < skip) return MUSICTAG_E_MALFORMED;
  *offset = header_->bodyPosition + skip;
  *size = header_->BodySize() - skip;
  return MUSICTAG_OK;
}

int32_t MusicTagAtomBody::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  return SkippedRange(stream, 0, offset, size);
}

// Tests only for arguments and a header; the stream is not read.
int32_t MusicTagAtomBody::Check(IMusicTagSource* stream) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  return header_.object == nullptr ? MUSICTAG_E_NOREADER : MUSICTAG_OK;
}

// EnterBody must come first, because the copy starts from the source position it sets. Writing the
// header touches only the output. If the copy fails, the header has already been written.
int32_t MusicTagAtomBody::Write(IMusicTagSource* source, MusicTagOutputStream* out) {
  if (source == nullptr || out == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(source, guard);
  if (result == MUSICTAG_OK) result = header_->Write(out);
  if (result == MUSICTAG_OK) result = MusicTagCopyBytes(out, source, header_->BodySize());
  return result;
}

int64_t MusicTagAtomBody::TotalSize() const {
  if (header_.object == nullptr) return 0;
  return header_->HeaderSize() + header_->BodySize();
}

// The value follows 8 bytes: a version byte with 24 bits of flags, then a 4-byte locale. A first
// word of 0x00000001 gives version 0 and flags 1. SkippedRange counts from the body start, so the
// word just read does not shift the result.
int32_t MusicTagDataAtom::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  if (header_->BodySize() < 8) return MUSICTAG_E_MALFORMED;
  uint32_t versionAndFlags = 0;
  if ((result = MusicTagReadU32BE(stream, &versionAndFlags)) != MUSICTAG_OK) return result;
  version_ = static_cast<uint8_t>(versionAndFlags >> 24);
  flags_ = versionAndFlags & 0xFFFFFF;
  return SkippedRange(stream, 8, offset, size);
}

// itemBody must be the offset of the data box's header, not of its content, because a header is
// read there. dataType may be null when the caller has no use for it.
int32_t MusicTagNestedDataRange(IMusicTagSource* stream, int64_t itemBody, int64_t* offset, int64_t* size,
                                uint8_t* dataType) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = guard.Arm(stream);
  if (result == MUSICTAG_OK) result = stream->Seek(itemBody, 0);
  MusicTagOwned<MusicTagBoxHeader> header(new (std::nothrow) MusicTagItemBoxHeader(), true);
  if (header.object == nullptr) return MUSICTAG_E_NOMEM;
  if (result == MUSICTAG_OK) result = header->Read(stream);
  if (result != MUSICTAG_OK) return result;
  MusicTagDataAtom data(header);
  result = data.BodyRange(stream, offset, size);
  if (result == MUSICTAG_OK && dataType != nullptr) *dataType = data.DataType();
  return result;
}

int32_t MusicTagGenreIndexAtom::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  // The data box header, its version, flags and locale, and the code's high byte.
  constexpr int64_t kSkip = 17;
  // The prefix is 8 + 8 + 1 = 17 bytes, and one more is needed for the low byte of the code. For a
  // body at 100, the code is read at 117 and the reported range is the two bytes at 116 and 117.
  if (header_->BodySize() < kSkip + 1) return MUSICTAG_E_MALFORMED;
  if ((result = stream->Seek(kSkip, 1)) != MUSICTAG_OK) return result;
  if ((result = MusicTagReadU8(stream, &code_)) != MUSICTAG_OK) return result;
  *offset = header_->bodyPosition + kSkip - 1;
  *size = 2;
  return MUSICTAG_OK;
}

int32_t MusicTagTrackAtom::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  if ((result = MusicTagNestedDataRange(stream, header_->bodyPosition, offset, size, nullptr)) != MUSICTAG_OK) {
    return result;
  }
  // The value holds two reserved bytes, then the track number and the total as 16-bit big-endian
  // numbers: 00 00 00 03 00 0C is track 3 of 12. The seek is absolute because the nested lookup
  // has used the stream.
  if (*size < 6) return MUSICTAG_E_MALFORMED;
  if ((result = stream->Seek(*offset + 2, 0)) != MUSICTAG_OK) return result;
  if ((result = MusicTagReadU16BE(stream, &track_)) != MUSICTAG_OK) return result;
  return MusicTagReadU16BE(stream, &total_);
}

int32_t MusicTagTextItemAtom::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  return MusicTagNestedDataRange(stream, header_->bodyPosition, offset, size, nullptr);
}

// The 4 skipped bytes are the version and flags; the rest is the name text.
int32_t MusicTagNameAtom::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  return SkippedRange(stream, 4, offset, size);
}

// Skips 4 bytes of version and flags and a 2-byte packed language code. A body of exactly 6 bytes
// gives an empty text.
int32_t MusicTagAssetTextAtom::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  return SkippedRange(stream, 6, offset, size);
}

int32_t MusicTagAssetYearAtom::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result == MUSICTAG_OK) result = SkippedRange(stream, 4, offset, size);
  if (result != MUSICTAG_OK) return result;
  // The year is a 16-bit binary number, not text: bytes 07 D0 give 2000. The reported range still
  // points at these raw bytes.
  if (*size < 2) return MUSICTAG_E_MALFORMED;
  if ((result = stream->Seek(*offset, 0)) != MUSICTAG_OK) return result;
  return MusicTagReadU16BE(stream, &year_);
}

// Walks the child boxes and accepts the item only if a name child matches. An unwanted or absent
// name returns MUSICTAG_SKIP, which is distinct from the codes for damaged data or failed reads.
// Data and name may come in either order, since the data range is held in locals until the walk
// ends.
int32_t MusicTagFreeformAtom::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  const std::string ufidName = "UFID" + MusicTagUfidOwner(0);
  // With an empty owner the string would be just "UFID"; requiring more than 4 characters stops
  // that bare prefix from matching. The limit below still allows 4 characters, the length of
  // "gnid".
  const bool ufidNameValid = ufidName.size() > 4;
  // No accepted name is longer than this; a longer one is refused before anything is read.
  const int64_t longestName = std::max<int64_t>(ufidNameValid ? static_cast<int64_t>(ufidName.size()) : 0, 4);
  const int64_t end = header_->bodyPosition + header_->BodySize();
  bool accepted = false;
  int64_t dataOffset = 0;
  int64_t dataSize = 0;
  for (;;) {
    int64_t here = 0;
    if ((result = stream->Tell(&here)) != MUSICTAG_OK) return result;
    // Each pass consumes at least an 8-byte child header and then moves to that child's end, so
    // the walk advances and finishes.
    if (here >= end) break;
    MusicTagOwned<MusicTagBoxHeader> child(new (std::nothrow) MusicTagItemBoxHeader(), true);
    if (child.object == nullptr) return MUSICTAG_E_NOMEM;
    if ((result = child->Read(stream)) != MUSICTAG_OK) return result;
    // Copied now because the atom built below takes ownership of child, while the closing seek
    // still needs both values.
    const int64_t childBody = child->bodyPosition;
    const int64_t childSize = child->BodySize();
    // A child may end exactly at the parent's end but not beyond it; otherwise a value could be
    // taken from a neighbouring box.
    if (childBody + childSize > end) return MUSICTAG_E_MALFORMED;
    const uint32_t code = child->TypeCode();
    if (code == MusicTagFourCC("data")) {
      MusicTagDataAtom data(child);
      if ((result = data.BodyRange(stream, &dataOffset, &dataSize)) != MUSICTAG_OK) return result;
    } else if (code == MusicTagFourCC("name")) {
      MusicTagNameAtom nameAtom(child);
      int64_t nameOffset = 0;
      int64_t nameSize = 0;
      if ((result = nameAtom.BodyRange(stream, &nameOffset, &nameSize)) != MUSICTAG_OK) return result;
      if (nameSize > longestName) return MUSICTAG_SKIP;
      char name[1024];
      // The owner string sets longestName, so that limit alone does not bound the read to this
      // fixed buffer.
      if (nameSize > static_cast<int64_t>(sizeof name)) return MUSICTAG_SKIP;
      if ((result = stream->Seek(nameOffset, 0)) != MUSICTAG_OK) return result;
      if ((result = stream->Read(name, static_cast<size_t>(nameSize))) != MUSICTAG_OK) return result;
      std::string text(name, static_cast<size_t>(nameSize));
      if (text != "gnid" && !(ufidNameValid && text == ufidName)) return MUSICTAG_SKIP;
      accepted = true;
    }
    // The branches leave the stream at differing places, so the next child is reached by absolute
    // offset. This also steps over children of other types, such as "mean".
    if ((result = stream->Seek(childBody + childSize, 0)) != MUSICTAG_OK) return result;
  }
  if (!accepted) return MUSICTAG_SKIP;
  *offset = dataOffset;
  *size = dataSize;
  return MUSICTAG_OK;
}

// Several types can feed one field: both spellings of the artist type, and both the numeric "gnre"
// and the textual genre. Types without a field, including the 0 that TypeCode gives for unknown
// ones, return -1.
int32_t MusicTagItemFieldId(uint32_t type) {
  switch (type) {
    case MusicTagCopyrightFourCC("ART"):
    case MusicTagCopyrightFourCC("art"): return MUSICTAG_FIELD_ARTIST;
    case MusicTagCopyrightFourCC("nam"): return MUSICTAG_FIELD_TITLE;
    case MusicTagFourCC("gnre"):
    case MusicTagCopyrightFourCC("gen"): return MUSICTAG_FIELD_GENRE;
    case MusicTagCopyrightFourCC("alb"): return MUSICTAG_FIELD_ALBUM;
    case MusicTagCopyrightFourCC("wrt"): return MUSICTAG_FIELD_ALBUM_ARTIST;
    case MusicTagCopyrightFourCC("day"): return MUSICTAG_FIELD_YEAR;
    case MusicTagFourCC("trkn"): return MUSICTAG_FIELD_TRACK;
    default: return -1;
  }
}

// Kept apart from the item mapping because the box families differ in layout: "gnre" occurs in
// both, as a numeric code in one and as text in the other.
int32_t MusicTagAssetFieldId(uint32_t type) {
  switch (type) {
    case MusicTagFourCC("perf"): return MUSICTAG_FIELD_ARTIST;
    case MusicTagFourCC("titl"): return MUSICTAG_FIELD_TITLE;
    case MusicTagFourCC("gnre"): return MUSICTAG_FIELD_GENRE;
    case MusicTagFourCC("albm"): return MUSICTAG_FIELD_ALBUM;
    case MusicTagFourCC("yrrc"): return MUSICTAG_FIELD_YEAR;
    default: return -1;
  }
}
