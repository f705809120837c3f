#pragma once

// The reader of files that carry an ID3v2 tag at their start (".mp3", and the "ea3" tags of
// ".zrw" and ".aa3" files), also used for the tag of an MP4 "ID32" box.

#include <cstdint>

#include "parsers/id3v2/MusicTagId3Frame.h"
#include "parsers/musictag/MusicTagReader.h"

class MusicTagReaderId3 : public MusicTagReader {
 public:
  explicit MusicTagReaderId3(bool insideMp4) : insideMp4_(insideMp4) {}
  // Wraps the source in a buffered stream (ownership moves in) and reads the tag header at the
  // source's position.
  int32_t Open(MusicTagOwned<IMusicTagSource>& source);
  int32_t Parse() override;
  const MusicTagId3Header& TagHeader() const { return tagHeader_; }

 private:
  int32_t HandleFrame(MusicTagFrameHeader* frame, int32_t scheme);

  MusicTagId3Header tagHeader_;
  bool insideMp4_;
};

// -2 for a null source or output (the source deleted when owned); the source is sought to 0
// first; an open failure deletes the reader and the source.
int32_t MusicTagCreateId3Reader(IMusicTagSource* source, MusicTagReader** out, bool ownsSource);
