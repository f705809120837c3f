#pragma once

// ID3v2 tag header, frame headers (2.2, 2.3, 2.4 and the size-less form carried in MP4 boxes)
// and the frame-body objects that locate text, pictures, unique file identifiers and embedded
// KRMDF analysis objects. Bodies are never held in memory: each operation reports positions and
// sizes inside the stream and gives the stream position back.

#include <cstdint>

#include "parsers/musictag/MusicTagStream.h"

class MusicTagId3Header {
 public:
  // Skips leading zero bytes; accepts "ID3"/"ea3" 2.2, 2.3, 2.3.1 and 2.4, or an MPEG audio frame
  // sync (default header, stream rewound to 0). Leaves the stream after the 10 header bytes.
  int32_t Read(IMusicTagSource* stream);
  // 1 for 2.2, 2 for 2.3, 3 for 2.3.1 and 2.4, else 0.
  int32_t VersionCode() const;

  uint8_t magic[3] = {'I', 'D', '3'};
  uint16_t revision = 0x0300;
  uint8_t flags = 0;
  uint32_t size = 0;
  int64_t dataStart = 0;
};

enum MusicTagFrameKind : int32_t {
  MUSICTAG_FRAME_OTHER = 0,
  MUSICTAG_FRAME_PADDING = 1,
  MUSICTAG_FRAME_GEOB = 2,
  MUSICTAG_FRAME_APIC = 3,
  MUSICTAG_FRAME_TALB = 4,
  MUSICTAG_FRAME_TCON = 5,
  MUSICTAG_FRAME_TIT2 = 6,
  MUSICTAG_FRAME_TPE1 = 7,
  MUSICTAG_FRAME_TPE2 = 8,
  MUSICTAG_FRAME_TOPE = 9,
  MUSICTAG_FRAME_TYER = 10,
  MUSICTAG_FRAME_TRCK = 11,
  MUSICTAG_FRAME_UFID = 12,
  MUSICTAG_FRAME_TXXX = 13,
};

class MusicTagFrameHeader {
 public:
  virtual ~MusicTagFrameHeader() = default;
  // Leaves the stream at the first body byte.
  virtual int32_t Read(IMusicTagSource* stream) = 0;
  virtual int32_t Write(MusicTagOutputStream* out, uint32_t bodySize) = 0;
  virtual int32_t Kind() const = 0;
  virtual int32_t HeaderSize() const = 0;

  int64_t bodyPosition = 0;
  uint32_t bodySize = 0;
  uint8_t id[4] = {};
  uint16_t flags = 0;
};

class MusicTagFrameHeaderV22 : public MusicTagFrameHeader {
 public:
  int32_t Read(IMusicTagSource* stream) override;
  int32_t Write(MusicTagOutputStream* out, uint32_t bodySize) override;
  int32_t Kind() const override;
  int32_t HeaderSize() const override { return 6; }
};

class MusicTagFrameHeaderV23 : public MusicTagFrameHeader {
 public:
  int32_t Read(IMusicTagSource* stream) override;
  int32_t Write(MusicTagOutputStream* out, uint32_t bodySize) override;
  int32_t Kind() const override;
  int32_t HeaderSize() const override { return 10; }
};

class MusicTagFrameHeaderV24 : public MusicTagFrameHeader {
 public:
  int32_t Read(IMusicTagSource* stream) override;
  int32_t Write(MusicTagOutputStream* out, uint32_t bodySize) override;
  int32_t Kind() const override;
  int32_t HeaderSize() const override { return 10; }
};

// A frame in an MP4 box: id and flags only, the size comes from the box.
class MusicTagFrameHeaderBoxed : public MusicTagFrameHeaderV23 {
 public:
  int32_t ReadSized(IMusicTagSource* stream, uint32_t size);
  int32_t Write(MusicTagOutputStream* out, uint32_t bodySize) override;
  int32_t HeaderSize() const override { return 6; }
};

int64_t MusicTagGetBodyPosition(const MusicTagFrameHeader& header);
uint32_t MusicTagGetBodySize(const MusicTagFrameHeader& header);
int32_t MusicTagWriteFrameHeader(MusicTagFrameHeader* header, MusicTagOutputStream* out);

// Base of every frame object; owns (or borrows) one frame header.
class MusicTagFrameBody {
 public:
  explicit MusicTagFrameBody(MusicTagOwned<MusicTagFrameHeader>& header);
  virtual ~MusicTagFrameBody() = default;
  virtual int64_t TotalSize() const;
  // 0 with the absolute offset and size of the wanted bytes; 1 when the frame is not what the
  // class looks for; -1 without header; -2 null argument; -3 malformed.
  virtual int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size);
  virtual int32_t Check(IMusicTagSource* stream);
  virtual int32_t Write(IMusicTagSource* source, MusicTagOutputStream* out);
  MusicTagFrameHeader* Header() const { return header_.object; }

 protected:
  // Arms the guard, checks the body against the file and seeks to its start.
  int32_t EnterBody(IMusicTagSource* stream, MusicTagPositionGuard& guard);

  MusicTagOwned<MusicTagFrameHeader> header_;
};

// The KRMDF object encapsulated in a GEOB body.
class MusicTagAnalysisFrame : public MusicTagFrameBody {
 public:
  using MusicTagFrameBody::MusicTagFrameBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
};

class MusicTagRawFrame : public MusicTagFrameBody {
 public:
  MusicTagRawFrame(MusicTagOwned<MusicTagFrameHeader>& header, uint8_t pictureType, uint32_t pictureFormat)
      : MusicTagFrameBody(header), pictureType_(pictureType), pictureFormat_(pictureFormat) {}
  uint8_t PictureType() const { return pictureType_; }
  uint32_t PictureFormat() const { return pictureFormat_; }

 protected:
  uint8_t pictureType_;
  uint32_t pictureFormat_;
};

class MusicTagPictureFrameV22 : public MusicTagRawFrame {
 public:
  using MusicTagRawFrame::MusicTagRawFrame;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
};

class MusicTagPictureFrame : public MusicTagRawFrame {
 public:
  using MusicTagRawFrame::MusicTagRawFrame;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
};

class MusicTagTextFrame : public MusicTagFrameBody {
 public:
  using MusicTagFrameBody::MusicTagFrameBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
  int32_t GetEncoding() const { return encoding_; }

 private:
  int32_t encoding_ = 255;
};

class MusicTagUfidFrame : public MusicTagFrameBody {
 public:
  using MusicTagFrameBody::MusicTagFrameBody;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
};

class MusicTagUfidCheckFrame : public MusicTagUfidFrame {
 public:
  using MusicTagUfidFrame::MusicTagUfidFrame;
  int32_t Check(IMusicTagSource* stream) override;
  bool OwnerAccepted() const { return ownerAccepted_; }

 private:
  bool ownerAccepted_ = false;
};

// The maker's album art: the description names the kind (FAECA 3, LYRIC 128, FTHBL 129) and
// an index.
class MusicTagAlbumArtFrame : public MusicTagPictureFrame {
 public:
  using MusicTagPictureFrame::MusicTagPictureFrame;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
  int32_t Check(IMusicTagSource* stream) override;
  int64_t TotalSize() const override;
  int32_t Write(IMusicTagSource* source, MusicTagOutputStream* out) override;
  uint32_t Index() const { return index_; }

 private:
  uint32_t WrittenBodySize() const;

  int64_t imageOffset_ = 0;
  int64_t imageSize_ = 0;
  uint32_t index_ = 1;
};

uint8_t MusicTagGetPictureType(const MusicTagRawFrame& frame);
uint32_t MusicTagGetPictureFormat(const MusicTagRawFrame& frame);

// Field id of a frame kind, or -1; TPE2 and TOPE give the artist only with the fallback flag.
int32_t MusicTagFieldForFrameKind(int32_t kind, bool artistFallback);

// 0 when the body at the stream's position is a GEOB body holding a KRMDF object (remaining =
// the object's size, the last bytes of the body); 1 otherwise; -2 null arguments.
int32_t MusicTagGeobAnalysisCheck(IMusicTagSource* stream, int64_t bodySize, int64_t* remaining);
// One pass of that check; strict demands the description "USR_KRMDF".
int32_t MusicTagGeobAnalysisPass(IMusicTagSource* stream, int64_t bodySize, bool strict, int64_t* remaining);
