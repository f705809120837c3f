#pragma once

// Readers of ISO base-media files: kind 0 (".mp4") reads the ID3v2 tag of moov/meta/ID32,
// kind 1 (".m4a", ".ma4", ".m4b") the items of moov/udta/meta/ilst, kind 2 (".3gp", ".3g2",
// ".3gp2") the 3GPP asset boxes of moov/udta and the frames of the maker's "uuid" boxes.

#include <cstdint>

#include "parsers/mp4tag/MusicTagMp4Atom.h"
#include "parsers/musictag/MusicTagReader.h"

// The maker's "uuid" identifiers of MP4-family music files, as the bytes stand in the file.
// Both the tag reader and the music promoter match them, so one file is read alike by both.
inline constexpr uint8_t kMusicTagMakerContainerUuid[16] = {0xba, 0x91, 0x54, 0x7a, 0xd2, 0x33, 0x47, 0x74,
                                                            0xac, 0x94, 0x9b, 0x6c, 0x0f, 0x04, 0x59, 0x5c};
// A second container form that only the promoter accepts.
inline constexpr uint8_t kMusicTagMakerContainerUuidB[16] = {0xad, 0xc7, 0x1c, 0xac, 0x01, 0xec, 0x4a, 0x20,
                                                             0x8b, 0xde, 0x1c, 0x9d, 0xd5, 0x42, 0xad, 0xa3};
// One ID3v2 frame per box, inside a container.
inline constexpr uint8_t kMusicTagMakerFrameUuid[16] = {0xa0, 0x5b, 0x10, 0xe2, 0x4e, 0xa6, 0x47, 0x19,
                                                        0x9d, 0x69, 0x08, 0x61, 0xe6, 0x10, 0xff, 0x2d};

class MusicTagReaderMp4 : public MusicTagReader {
 public:
  // Wraps the source in a buffered stream and accepts the file when a top-level "mdat" box is
  // found; -3 without one.
  int32_t Open(MusicTagOwned<IMusicTagSource>& source);

 protected:
  // Walks the child boxes of [bodyStart, bodyStart + bodySize), reading each header with a
  // HeaderType and handing it to handler; stops at the first non-zero handler result. The
  // stream goes back to bodyStart afterwards.
  template <class HeaderType, class Handler>
  int32_t WalkBoxes(int64_t bodyStart, int64_t bodySize, Handler handler);
  // Walks the whole file's top-level boxes.
  template <class HeaderType, class Handler>
  int32_t WalkFile(Handler handler);
  // The children of a "meta" box: after its version and flags, or at once when the box was
  // written without them (its body then begins with an "hdlr" or "ilst" box).
  template <class HeaderType, class Handler>
  int32_t WalkMeta(const MusicTagBoxHeader& meta, Handler handler);
};

class MusicTagReaderMp4Id32 : public MusicTagReaderMp4 {
 public:
  int32_t Parse() override;

 private:
  int32_t ParseId32(const MusicTagBoxHeader& box);
};

class MusicTagReaderM4a : public MusicTagReaderMp4 {
 public:
  int32_t Parse() override;

 private:
  int32_t HandleItem(MusicTagBoxHeader& item);
  int32_t HandleCover(const MusicTagBoxHeader& item);
};

class MusicTagReader3gp : public MusicTagReaderMp4 {
 public:
  int32_t Parse() override;

 private:
  int32_t HandleAsset(MusicTagBoxHeader& asset);
  int32_t HandleFrameBox(const MusicTagBoxHeader& box);
};

// kind 0, 1 or 2 (else -2); the source is sought to 0; failures delete the source when owned.
int32_t MusicTagCreateMp4Reader(IMusicTagSource* source, MusicTagReader** out, int32_t kind, bool ownsSource);
