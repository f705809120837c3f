#pragma once

// MP4 box headers and the atom objects that locate the value inside an item box: "data"
// values, the track and genre-index items, the freeform "----" item, and the 3GPP asset strings
// and recording year. Like the ID3 frame objects, they report positions and sizes and give the
// stream position back.

#include <cstdint>

#include "parsers/musictag/MusicTagStream.h"

constexpr uint32_t MusicTagFourCC(const char (&text)[5]) {
  return uint32_t{static_cast<uint8_t>(text[0])} << 24 | uint32_t{static_cast<uint8_t>(text[1])} << 16 |
         uint32_t{static_cast<uint8_t>(text[2])} << 8 | static_cast<uint8_t>(text[3]);
}

// Item types that start with the copyright sign (byte 0xA9).
constexpr uint32_t MusicTagCopyrightFourCC(const char (&text)[4]) {
  return uint32_t{0xA9} << 24 | uint32_t{static_cast<uint8_t>(text[0])} << 16 |
         uint32_t{static_cast<uint8_t>(text[1])} << 8 | static_cast<uint8_t>(text[2]);
}

class MusicTagBoxHeader {
 public:
  virtual ~MusicTagBoxHeader() = default;
  // The type as a big-endian number when the class knows it, else 0.
  virtual uint32_t TypeCode() const;
  // Leaves the stream at the first body byte. -3 for a size below the header size (the 64-bit
  // size marker 1 included); a size of 0 runs to the end of the file.
  int32_t Read(IMusicTagSource* stream);
  int32_t Write(MusicTagOutputStream* out, uint32_t boxSize) const;
  int32_t Write(MusicTagOutputStream* out) const;
  int32_t HeaderSize() const;
  int64_t BodySize() const { return size - HeaderSize(); }
  int64_t BodyPosition() const { return bodyPosition; }
  const uint8_t* ExtendedType() const { return extendedType; }
  uint32_t RawType() const;

  int64_t size = 0;
  uint8_t type[4] = {};
  uint8_t extendedType[16] = {};
  int64_t bodyPosition = 0;

 protected:
  virtual bool Knows(uint32_t code) const;
};

class MusicTagId32BoxHeader : public MusicTagBoxHeader {
 protected:
  bool Knows(uint32_t code) const override;
};

class MusicTagItemBoxHeader : public MusicTagBoxHeader {
 protected:
  bool Knows(uint32_t code) const override;
};

class MusicTagAssetBoxHeader : public MusicTagBoxHeader {
 protected:
  bool Knows(uint32_t code) const override;
};

class MusicTagAtomBody {
 public:
  explicit MusicTagAtomBody(MusicTagOwned<MusicTagBoxHeader>& header);
  virtual ~MusicTagAtomBody() = default;
  virtual int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size);
  virtual int32_t Check(IMusicTagSource* stream);
  virtual int32_t Write(IMusicTagSource* source, MusicTagOutputStream* out);
  virtual int64_t TotalSize() const;
  MusicTagBoxHeader* Header() const { return header_.object; }

 protected:
  // Arms the guard, checks the body against the file and seeks to its start.
  int32_t EnterBody(IMusicTagSource* stream, MusicTagPositionGuard& guard);
  // The body shifted by skip bytes (-3 when it is shorter).
  int32_t SkippedRange(IMusicTagSource* stream, int64_t skip, int64_t* offset, int64_t* size);

  MusicTagOwned<MusicTagBoxHeader> header_;
};

class MusicTagDataAtom : public MusicTagAtomBody {
 public:
  using MusicTagAtomBody::MusicTagAtomBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
  uint8_t DataType() const { return static_cast<uint8_t>(flags_); }
  uint8_t Version() const { return version_; }

 private:
  uint8_t version_ = 0;
  uint32_t flags_ = 0;
};

// Value range of the "data" box nested in an item body.
int32_t MusicTagNestedDataRange(IMusicTagSource* stream, int64_t itemBody, int64_t* offset, int64_t* size,
                                uint8_t* dataType);

class MusicTagGenreIndexAtom : public MusicTagAtomBody {
 public:
  using MusicTagAtomBody::MusicTagAtomBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
  // The ID3v1 genre index: the stored code's low byte minus 1.
  int32_t GenreIndex() const { return int32_t{code_} - 1; }

 private:
  uint8_t code_ = 0;
};

class MusicTagTrackAtom : public MusicTagAtomBody {
 public:
  using MusicTagAtomBody::MusicTagAtomBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
  uint16_t Value() const { return track_; }
  uint16_t Total() const { return total_; }

 private:
  uint16_t track_ = 0;
  uint16_t total_ = 0;
};

class MusicTagTextItemAtom : public MusicTagAtomBody {
 public:
  using MusicTagAtomBody::MusicTagAtomBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
};

// A "----" item: the data value when its name is "UFID" + the first UFID owner, or "gnid".
class MusicTagFreeformAtom : public MusicTagAtomBody {
 public:
  using MusicTagAtomBody::MusicTagAtomBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
};

class MusicTagNameAtom : public MusicTagAtomBody {
 public:
  using MusicTagAtomBody::MusicTagAtomBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
};

class MusicTagAssetTextAtom : public MusicTagAtomBody {
 public:
  using MusicTagAtomBody::MusicTagAtomBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
};

class MusicTagAssetYearAtom : public MusicTagAtomBody {
 public:
  using MusicTagAtomBody::MusicTagAtomBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
  uint16_t Value() const { return year_; }

 private:
  uint16_t year_ = 0;
};

// Text field of an ilst item or 3GPP asset type, or -1.
int32_t MusicTagItemFieldId(uint32_t type);
int32_t MusicTagAssetFieldId(uint32_t type);
