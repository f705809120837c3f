/*
 * Walks the frames of an ID3v2 tag and reports where the wanted bytes lie in the stream.
 * MusicTagCreateId3Reader rewinds the source and opens a reader on it. Open wraps the source and
 * keeps the tag header, and Parse then steps from frame to frame, passing each one to HandleFrame.
 * HandleFrame picks a body class by frame kind, asks it for an offset and size, and reports them
 * through the base class. Parse needs a successful Open first, because it relies on the stream and
 * tag header stored there.
 */
#include "parsers/id3v2/MusicTagReaderId3.h"

#include <memory>
#include <new>

int32_t MusicTagReaderId3::Open(MusicTagOwned<IMusicTagSource>& source) {
  MusicTagReader::Close();  // also forgets what passes over the old stream reported
  // The local owner releases the wrapped stream on an early return; the members are assigned only
  // after the header has been read.
  MusicTagOwned<IMusicTagSource> stream(MusicTagWrapBuffered(source), true);
  if (stream.object == nullptr) return MUSICTAG_E_NOMEM;
  MusicTagId3Header header;
  int32_t result = header.Read(stream.object);
  if (result != MUSICTAG_OK) return result;
  tagHeader_ = header;
  stream_ = std::move(stream);
  return MUSICTAG_OK;
}

int32_t MusicTagReaderId3::Parse() {
  IMusicTagSource* stream = stream_.object;
  if (stream == nullptr) return MUSICTAG_E_NOREADER;
  // Seeking to the first frame makes the result independent of where earlier reads left the
  // stream.
  int32_t result = stream->Seek(tagHeader_.dataStart, 0);
  if (result != MUSICTAG_OK) return result;
  int32_t scheme = tagHeader_.VersionCode();
  std::unique_ptr<MusicTagFrameHeader> frame;
  switch (scheme) {
    case 1: frame.reset(new (std::nothrow) MusicTagFrameHeaderV22()); break;
    case 2: frame.reset(new (std::nothrow) MusicTagFrameHeaderV23()); break;
    case 3: frame.reset(new (std::nothrow) MusicTagFrameHeaderV24()); break;
    default: return MUSICTAG_E_NOREADER;
  }
  if (!frame) return MUSICTAG_E_NOMEM;
  // The sum is 64-bit, so a large 32-bit tag size cannot wrap. A first frame at 10 and a size of
  // 100 give 110.
  const int64_t tagEnd = tagHeader_.dataStart + tagHeader_.size;
  for (;;) {
    int64_t position = 0;
    if ((result = stream->Tell(&position)) != MUSICTAG_OK) return result;
    if (position >= tagEnd) return MUSICTAG_OK;
    if ((result = frame->Read(stream)) != MUSICTAG_OK) return result;
    if (frame->Kind() == MUSICTAG_FRAME_PADDING) return MUSICTAG_OK;
    // A frame may reach past the tag, but never past the file.
    if ((result = MusicTagCheckRange(stream, frame->bodyPosition, frame->bodySize)) != MUSICTAG_OK) return result;
    if ((result = HandleFrame(frame.get(), scheme)) != MUSICTAG_OK) return result;
    // Body classes may leave the stream anywhere, so the next frame is found from the header
    // alone: a body at 20 with 11 bytes leads to 31.
    if ((result = stream->Seek(frame->bodyPosition + frame->bodySize, 0)) != MUSICTAG_OK) return result;
  }
}

int32_t MusicTagReaderId3::HandleFrame(MusicTagFrameHeader* frame, int32_t scheme) {
  IMusicTagSource* stream = stream_.object;
  int32_t kind = frame->Kind();
  int64_t offset = 0;
  int64_t size = 0;
  int32_t result = MUSICTAG_OK;
  if (kind == MUSICTAG_FRAME_GEOB && HasAnalysisCallback()) {
    // Borrowed, not owned: Parse still needs this header after the call, to find the next frame.
    MusicTagOwned<MusicTagFrameHeader> borrowed(frame, false);
    MusicTagAnalysisFrame body(borrowed);
    result = body.BodyRange(stream, &offset, &size);
    // A negative result stops the parse, while a positive one means an object of another sort, and
    // the frame is passed over.
    if (result < 0) return result;
    if (result == MUSICTAG_OK && (result = ReportAnalysis(offset, size)) != MUSICTAG_OK) return result;
  }
  if (kind == MUSICTAG_FRAME_APIC && HasPictureCallback()) {
    MusicTagOwned<MusicTagFrameHeader> borrowed(frame, false);
    std::unique_ptr<MusicTagRawFrame> body;
    if (scheme == 1) {
      body.reset(new (std::nothrow) MusicTagPictureFrameV22(borrowed, 0, MUSICTAG_FORMAT_UNKNOWN));
    } else {
      body.reset(new (std::nothrow) MusicTagPictureFrame(borrowed, 0, MUSICTAG_FORMAT_UNKNOWN));
    }
    if (!body) return MUSICTAG_E_NOMEM;
    // Unlike GEOB and UFID, a picture frame must match: a positive result also ends the parse.
    if ((result = body->BodyRange(stream, &offset, &size)) != MUSICTAG_OK) return result;
    result = ReportPicture(offset, size, MusicTagGetPictureType(*body), MusicTagGetPictureFormat(*body));
    if (result != MUSICTAG_OK) return result;
  }
  if (kind == MUSICTAG_FRAME_UFID && HasUfidCallback()) {
    MusicTagOwned<MusicTagFrameHeader> borrowed(frame, false);
    MusicTagUfidFrame body(borrowed);
    result = body.BodyRange(stream, &offset, &size);
    if (result < 0) return result;
    if (result == MUSICTAG_OK && (result = ReportUfid(offset, size)) != MUSICTAG_OK) return result;
  }
  // Inside an MP4 box the artist may also come from TPE2 or TOPE.
  int32_t field = MusicTagFieldForFrameKind(kind, insideMp4_);
  if (field >= 0 && HasTextCallback()) {
    MusicTagOwned<MusicTagFrameHeader> borrowed(frame, false);
    MusicTagTextFrame body(borrowed);
    // Must run before GetEncoding, which starts out as 255.
    if ((result = body.BodyRange(stream, &offset, &size)) != MUSICTAG_OK) return result;
    if ((result = ReportTextAt(offset, size, field, body.GetEncoding())) != MUSICTAG_OK) return result;
  }
  return MUSICTAG_OK;
}

int32_t MusicTagCreateId3Reader(IMusicTagSource* source, MusicTagReader** out, bool ownsSource) {
  // Takes charge of the source before the checks, so an owned source is released on each early
  // return.
  MusicTagOwned<IMusicTagSource> holder(source, ownsSource);
  if (source == nullptr || out == nullptr) return MUSICTAG_E_ARG;
  int32_t result = source->Seek(0, 0);
  if (result != MUSICTAG_OK) return result;
  auto* reader = new (std::nothrow) MusicTagReaderId3(false);
  if (reader == nullptr) return MUSICTAG_E_NOMEM;
  if ((result = reader->Open(holder)) != MUSICTAG_OK) {
    delete reader;
    return result;
  }
  *out = reader;
  return MUSICTAG_OK;
}
