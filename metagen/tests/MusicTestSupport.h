/*
 * Builds test input as byte vectors, from the inside out. The Put helpers append numbers to a
 * buffer the caller owns, and each larger writer takes finished bytes and puts its header and size
 * in front, so inner parts must be complete before they are wrapped. Frame bodies go through
 * Id3Frame into Id3Tag, chunks into Riff, and box payloads into Box, with MPEG frames appended
 * after or before a tag as a test needs. The finished file is run by path through
 * RunMusicPromoter, and Cell then reads the captured row.
 */
#pragma once

// Writers of small music files (ID3v2 frames and tags, MPEG audio frames, RIFF chunks, MP4 boxes)
// and a runner that captures the "tbl_Music" row of one promoter run.

#include <cstdint>
#include <string>
#include <vector>

#include "PhotoTestSupport.h"

namespace music_test {

using photo_test::Bytes;
using photo_test::CapturedRows;

// Adds no terminating NUL; writers whose format needs one push it themselves.
inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline void PutBe32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void PutLe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void PutLe32(Bytes& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Seven bits go in each byte, so a size must fit in 28 bits and higher bits are dropped. 417
// becomes 00 00 03 21, since 3 * 128 + 33 = 417.
inline void PutSynchsafe(Bytes& out, uint32_t v) {
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<uint8_t>((v >> shift) & 0x7F));
}

// An ID3v2.3 frame (plain size) or 2.4 frame (synchsafe size).
inline Bytes Id3Frame(const std::string& id, const Bytes& body, int version = 3) {
  Bytes out = Text(id);
  // The two forms differ from 128 bytes on: a body of 200 is 00 00 00 C8 in plain form and 00 00
  // 01 48 in synchsafe form.
  if (version == 4) {
    PutSynchsafe(out, static_cast<uint32_t>(body.size()));
  } else {
    PutBe32(out, static_cast<uint32_t>(body.size()));
  }
  out.push_back(0);
  out.push_back(0);
  photo_test::Append(out, body);
  return out;
}

// A text frame body: encoding byte, then the bytes as given.
inline Bytes TextBody(uint8_t encoding, const Bytes& bytes) {
  // Braces make a single element; parentheses would make that many zero bytes.
  Bytes out{encoding};
  photo_test::Append(out, bytes);
  return out;
}

inline Bytes Utf16(const std::u16string& text, bool bigEndian, bool mark) {
  Bytes out;
  // The mark is U+FEFF in the chosen byte order. Leaving it out lets a test hand over text whose
  // order must come from elsewhere.
  if (mark) {
    out.push_back(bigEndian ? 0xFE : 0xFF);
    out.push_back(bigEndian ? 0xFF : 0xFE);
  }
  for (char16_t unit : text) {
    uint8_t high = static_cast<uint8_t>(unit >> 8);
    uint8_t low = static_cast<uint8_t>(unit);
    out.push_back(bigEndian ? high : low);
    out.push_back(bigEndian ? low : high);
  }
  return out;
}

// An APIC body: encoding 0, MIME type, picture type 3, description, picture bytes.
inline Bytes PictureBody(const std::string& mime, const std::string& description, const Bytes& picture) {
  Bytes out{0};
  photo_test::Append(out, Text(mime));
  out.push_back(0);
  out.push_back(3);
  photo_test::Append(out, Text(description));
  out.push_back(0);
  photo_test::Append(out, picture);
  return out;
}

inline Bytes Id3Tag(const Bytes& frames, uint8_t major = 3, uint8_t minor = 0, uint8_t flags = 0, size_t padding = 0) {
  Bytes out = Text("ID3");
  out.push_back(major);
  out.push_back(minor);
  out.push_back(flags);
  // The size covers frames and padding but not the ten header bytes.
  PutSynchsafe(out, static_cast<uint32_t>(frames.size() + padding));
  photo_test::Append(out, frames);
  out.resize(out.size() + padding, 0);
  return out;
}

// MPEG-1 Layer III, 128 kbit/s, 44100 Hz; 417-byte frames.
inline Bytes MpegFrames(size_t count, bool mono = false) {
  // 144 * 128000 / 44100 is 417.96, cut to 417 because the padding bit is clear.
  Bytes frame(417, 0);
  frame[0] = 0xFF;
  frame[1] = 0xFB;
  frame[2] = 0x90;
  frame[3] = mono ? 0xC0 : 0x00;
  Bytes out;
  for (size_t i = 0; i < count; ++i) photo_test::Append(out, frame);
  return out;
}

// The first frame carries a Xing header (frame count) and/or a VBRI header.
inline Bytes VbrFrames(size_t count, int64_t xingFrames, int64_t vbriFrames) {
  Bytes out = MpegFrames(count);
  // A negative count leaves the header out. Offset 36 is the 4-byte frame header plus 32 bytes of
  // stereo side information, so count must be at least 1.
  if (xingFrames >= 0) {
    Bytes xing = Text("Xing");
    // Flag 1 says that only the frame count follows.
    PutBe32(xing, 1);
    PutBe32(xing, static_cast<uint32_t>(xingFrames));
    std::copy(xing.begin(), xing.end(), out.begin() + 36);
  }
  if (vbriFrames >= 0) {
    Bytes vbri = Text("VBRI");
    vbri.insert(vbri.end(), {0, 1, 0, 0, 0, 0});
    PutBe32(vbri, 0);
    PutBe32(vbri, static_cast<uint32_t>(vbriFrames));
    std::copy(vbri.begin(), vbri.end(), out.begin() + 36);
  }
  return out;
}

inline Bytes Id3v1(const std::string& title, const std::string& artist, uint8_t genre, int track = -1) {
  Bytes out = Text("TAG");
  auto field = [&out](const std::string& text, size_t width) {
    Bytes bytes = Text(text);
    // Pads short text with zeros and cuts long text, which keeps the later fields at fixed
    // offsets.
    bytes.resize(width, 0);
    photo_test::Append(out, bytes);
  };
  field(title, 30);
  field(artist, 30);
  field("Album", 30);
  field("1999", 4);
  field("", 30);
  if (track >= 0) {
    // The comment field starts at 97, so 125 and 126 are its last two bytes: a zero and then the
    // track, as in ID3v1.1. The genre makes 128 bytes.
    out[125] = 0;
    out[126] = static_cast<uint8_t>(track);
  }
  out.push_back(genre);
  return out;
}

inline Bytes Chunk(const std::string& id, const Bytes& data) {
  Bytes out = Text(id);
  PutLe32(out, static_cast<uint32_t>(data.size()));
  photo_test::Append(out, data);
  // The pad byte keeps the next chunk on an even offset and is not counted in the size: 3 data
  // bytes give size 3 and 12 bytes in all.
  if (data.size() % 2 != 0) out.push_back(0);
  return out;
}

inline Bytes FmtChunk(uint32_t channels, uint32_t rate, uint32_t bits) {
  Bytes data;
  PutLe16(data, 1);
  PutLe16(data, channels);
  PutLe32(data, rate);
  // For 2 channels, 44100 Hz and 16 bits this is 176400 bytes a second, with 4 bytes a sample
  // block.
  PutLe32(data, rate * channels * bits / 8);
  PutLe16(data, channels * bits / 8);
  PutLe16(data, bits);
  return Chunk("fmt ", data);
}

inline Bytes Riff(const Bytes& chunks) {
  Bytes data = Text("WAVE");
  photo_test::Append(data, chunks);
  return Chunk("RIFF", data);
}

inline Bytes Box(const std::string& type, const Bytes& payload) {
  Bytes out;
  // Unlike a RIFF size, a box size includes its own 8-byte header.
  PutBe32(out, static_cast<uint32_t>(payload.size() + 8));
  photo_test::Append(out, Text(type));
  photo_test::Append(out, payload);
  return out;
}

inline Bytes FullBox(const std::string& type, uint8_t version, const Bytes& payload) {
  Bytes body{version, 0, 0, 0};
  photo_test::Append(body, payload);
  return Box(type, body);
}

inline Bytes UuidBox(const uint8_t (&id)[16], const Bytes& payload) {
  Bytes body(id, id + 16);
  photo_test::Append(body, payload);
  return Box("uuid", body);
}

inline Bytes Zeros(size_t count) { return Bytes(count, 0); }

// A 3GPP asset box: version/flags, language "und", the text and its NUL.
inline Bytes AssetBox(const std::string& type, const std::string& text, const Bytes& tail = {}) {
  // 0x55C4 packs "und" as three 5-bit letters counted from 1: 21, 14 and 4.
  Bytes payload{0, 0, 0, 0, 0x55, 0xC4};
  photo_test::Append(payload, Text(text));
  payload.push_back(0);
  photo_test::Append(payload, tail);
  return Box(type, payload);
}

inline uint32_t RunMusicPromoter(uint32_t (*run)(MetaGenContext*, MetaGenCancelPoll, MetaGenEmitRow,
                                                 MetaGenFileRecord*),
                                 const std::string& path, CapturedRows* rows) {
  return photo_test::RunPromoter(run, path, rows);
}

// The marker keeps an absent column apart from one that holds an empty string.
inline std::string Cell(const CapturedRows& rows, const std::string& column) {
  return rows.Get("tbl_Music", column).value_or("<none>");
}

}  // namespace music_test
