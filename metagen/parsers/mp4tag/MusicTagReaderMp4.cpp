/*
 * Finds tag values in box-structured media files and hands them to the callbacks registered on the
 * reader. The factory picks a reader for the file kind, and Open must succeed before Parse,
 * because Parse walks the stream that Open stores. Parse descends through nested box walks whose
 * handlers match box types and pass the interesting boxes to a Handle or Parse method, which
 * locates the value and reports it. Handlers share the one stream and its position. A non-zero
 * result from any handler ends the enclosing walks and becomes the result of Parse.
 */
#include "parsers/mp4tag/MusicTagReaderMp4.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "parsers/id3v2/MusicTagId3Frame.h"
#include "parsers/id3v2/MusicTagReaderId3.h"

namespace {

// Version, flags and the packed language in front of an "ID32" box's tag.
constexpr int64_t kId32Prefix = 6;
// Identifier and flags of a frame carried in a "uuid" box.
constexpr int64_t kBoxedFrameHeader = 6;

uint32_t CoverFormat(uint8_t dataType) {
  switch (dataType) {
    case 13: return MUSICTAG_FORMAT_JPEG;
    case 14: return MUSICTAG_FORMAT_PNG;
    default: return MUSICTAG_FORMAT_UNKNOWN;
  }
}

// Picks the encoding from the bytes themselves. A detector result of 4 is reported as UTF-8, and
// other results pass through unchanged.
int32_t StringEncoding(const uint8_t* bytes, size_t length) {
  int32_t encoding = MusicTagUtf16EncodingOf(bytes, length);
  return encoding == 4 ? MUSICTAG_ENC_UTF8 : encoding;
}

}  // namespace

// Handlers may leave the stream anywhere, because the next child is found from the header values
// and not from the current position. With a body at 100 of size 50, a 20-byte child with an 8-byte
// header has its body at 108 and 12 body bytes, so the walk continues at 120 and ends once the
// position reaches 150. An empty body succeeds without calling the handler.
template <class HeaderType, class Handler>
int32_t MusicTagReaderMp4::WalkBoxes(int64_t bodyStart, int64_t bodySize, Handler handler) {
  IMusicTagSource* stream = stream_.object;
  int32_t result = stream->Seek(bodyStart, 0);
  const int64_t end = bodyStart + bodySize;
  while (result == MUSICTAG_OK) {
    int64_t here = 0;
    if ((result = stream->Tell(&here)) != MUSICTAG_OK || here >= end) break;
    HeaderType child;
    if ((result = child.Read(stream)) != MUSICTAG_OK) break;
    // The child's range is tested before the handler sees it, so a handler does not start on a
    // body that failed the range check.
    if ((result = MusicTagCheckRange(stream, child.bodyPosition, child.BodySize())) != MUSICTAG_OK) break;
    if ((result = handler(child)) != MUSICTAG_OK) break;
    result = stream->Seek(child.bodyPosition + child.BodySize(), 0);
  }
  // Positive handler results leave here too, not only errors, and the stream is then not put back
  // to bodyStart. A handler that merely wants to skip a box must therefore return MUSICTAG_OK.
  if (result != MUSICTAG_OK) return result;
  return stream->Seek(bodyStart, 0);
}

template <class HeaderType, class Handler>
int32_t MusicTagReaderMp4::WalkFile(Handler handler) {
  IMusicTagSource* stream = stream_.object;
  // Without a successful Open there is no stored stream, and Parse ends here with
  // MUSICTAG_E_NOREADER.
  if (stream == nullptr) return MUSICTAG_E_NOREADER;
  int64_t total = 0;
  int32_t result = stream->GetSize(&total);
  if (result != MUSICTAG_OK) return result;
  return WalkBoxes<HeaderType>(0, total, handler);
}

// Decides where the children start by looking at body bytes 4 to 7. If the body begins with a
// child box, these bytes are that child's type, after its 4-byte size, and nothing is skipped.
// Otherwise the first 4 bytes are taken as version and flags. A body of 4 to 7 bytes is too short
// for the test and keeps the 4-byte skip, so a body of exactly 4 bytes counts as having no
// children.
template <class HeaderType, class Handler>
int32_t MusicTagReaderMp4::WalkMeta(const MusicTagBoxHeader& meta, Handler handler) {
  IMusicTagSource* stream = stream_.object;
  if (meta.BodySize() < 4) return MUSICTAG_E_MALFORMED;
  int64_t skip = 4;
  if (meta.BodySize() >= 8) {
    uint8_t start[8];
    int32_t result = stream->Seek(meta.bodyPosition, 0);
    if (result == MUSICTAG_OK) result = stream->Read(start, sizeof start);
    if (result != MUSICTAG_OK) return result;
    if (std::memcmp(start + 4, "hdlr", 4) == 0 || std::memcmp(start + 4, "ilst", 4) == 0) skip = 0;
  }
  return WalkBoxes<HeaderType>(meta.bodyPosition + skip, meta.BodySize() - skip, handler);
}

// Scans top-level boxes from the stream's current position, which the factory has set to 0. The
// new stream stays in a local owner during the scan, so a failure releases it and leaves the
// reader without a stream.
int32_t MusicTagReaderMp4::Open(MusicTagOwned<IMusicTagSource>& source) {
  MusicTagReader::Close();  // also forgets what passes over the old stream reported
  MusicTagOwned<IMusicTagSource> stream(MusicTagWrapBuffered(source), true);
  if (stream.object == nullptr) return MUSICTAG_E_NOMEM;
  int64_t total = 0;
  int32_t result = stream->GetSize(&total);
  if (result != MUSICTAG_OK) return result;
  for (;;) {
    int64_t here = 0;
    if ((result = stream->Tell(&here)) != MUSICTAG_OK) return result;
    if (here >= total) return MUSICTAG_E_MALFORMED;
    MusicTagBoxHeader box;
    if ((result = box.Read(stream.object)) != MUSICTAG_OK) return result;
    // This test comes before the range check, so an "mdat" box is accepted even if its body runs
    // past the end of the file. Boxes in front of it must fit. The stream is left just behind the
    // "mdat" header, which does no harm because Parse seeks to 0 first.
    if (box.TypeCode() == MusicTagFourCC("mdat")) break;
    if ((result = MusicTagCheckRange(stream.object, box.bodyPosition, box.BodySize())) != MUSICTAG_OK) return result;
    if ((result = stream->Seek(box.bodyPosition + box.BodySize(), 0)) != MUSICTAG_OK) return result;
  }
  stream_ = std::move(stream);
  return MUSICTAG_OK;
}

int32_t MusicTagReaderMp4Id32::Parse() {
  return WalkFile<MusicTagId32BoxHeader>([this](MusicTagBoxHeader& top) {
    if (top.TypeCode() != MusicTagFourCC("moov")) return MUSICTAG_OK;
    return WalkBoxes<MusicTagId32BoxHeader>(top.bodyPosition, top.BodySize(), [this](MusicTagBoxHeader& child) {
      if (child.TypeCode() != MusicTagFourCC("meta")) return MUSICTAG_OK;
      return WalkMeta<MusicTagId32BoxHeader>(child, [this](MusicTagBoxHeader& box) {
        return box.TypeCode() == MusicTagFourCC("ID32") ? ParseId32(box) : MUSICTAG_OK;
      });
    });
  });
}

// Hands the embedded tag to an ID3 reader working on the same stream. The seek has to come first,
// so that the inner reader gets the stream at the tag's first byte, 6 bytes into the body.
int32_t MusicTagReaderMp4Id32::ParseId32(const MusicTagBoxHeader& box) {
  IMusicTagSource* stream = stream_.object;
  if (box.BodySize() < kId32Prefix) return MUSICTAG_E_MALFORMED;
  int32_t result = stream->Seek(box.bodyPosition + kId32Prefix, 0);
  if (result != MUSICTAG_OK) return result;
  MusicTagReaderId3 inner(true);
  // The false flag marks the stream as borrowed: stream_ remains its owner, and the outer walk
  // still needs it once the inner reader is gone.
  MusicTagOwned<IMusicTagSource> shared(stream, false);
  if ((result = inner.Open(shared)) != MUSICTAG_OK) return result;
  // The callbacks must be shared before Parse, since values are reported while it runs.
  ShareCallbacksWith(inner);
  return inner.Parse();
}

int32_t MusicTagReaderM4a::Parse() {
  return WalkFile<MusicTagItemBoxHeader>([this](MusicTagBoxHeader& top) {
    if (top.TypeCode() != MusicTagFourCC("moov")) return MUSICTAG_OK;
    return WalkBoxes<MusicTagItemBoxHeader>(top.bodyPosition, top.BodySize(), [this](MusicTagBoxHeader& moovChild) {
      if (moovChild.TypeCode() != MusicTagFourCC("udta")) return MUSICTAG_OK;
      return WalkBoxes<MusicTagItemBoxHeader>(
          moovChild.bodyPosition, moovChild.BodySize(), [this](MusicTagBoxHeader& udtaChild) {
            if (udtaChild.TypeCode() != MusicTagFourCC("meta")) return MUSICTAG_OK;
            return WalkMeta<MusicTagItemBoxHeader>(udtaChild, [this](MusicTagBoxHeader& metaChild) {
              if (metaChild.TypeCode() != MusicTagFourCC("ilst")) return MUSICTAG_OK;
              return WalkBoxes<MusicTagItemBoxHeader>(metaChild.bodyPosition, metaChild.BodySize(),
                                                      [this](MusicTagBoxHeader& item) { return HandleItem(item); });
            });
          });
    });
  });
}

// A cover item can hold several "data" boxes, and each one is reported as a separate picture, with
// 0 as the picture type. Other child boxes are passed over.
int32_t MusicTagReaderM4a::HandleCover(const MusicTagBoxHeader& item) {
  IMusicTagSource* stream = stream_.object;
  return WalkBoxes<MusicTagItemBoxHeader>(item.bodyPosition, item.BodySize(), [this, stream](MusicTagBoxHeader& box) {
    if (box.TypeCode() != MusicTagFourCC("data")) return MUSICTAG_OK;
    // The header lives in the walk's loop, so the atom may only borrow it.
    MusicTagOwned<MusicTagBoxHeader> borrowed(&box, false);
    MusicTagDataAtom data(borrowed);
    int64_t offset = 0;
    int64_t size = 0;
    int32_t result = data.BodyRange(stream, &offset, &size);
    if (result != MUSICTAG_OK) return result;
    // DataType is valid only after BodyRange has filled it in. Before that it is 0, which would
    // give MUSICTAG_FORMAT_UNKNOWN.
    return ReportPicture(offset, size, 0, CoverFormat(data.DataType()));
  });
}

// Reports one item according to its type and to which callbacks are set. The cover and freeform
// branches do not return on success; control goes on to the field lookup, which ends the call for
// types without a text field.
int32_t MusicTagReaderM4a::HandleItem(MusicTagBoxHeader& item) {
  IMusicTagSource* stream = stream_.object;
  const uint32_t type = item.TypeCode();
  int32_t result = MUSICTAG_OK;
  if (type == MusicTagFourCC("covr") && HasPictureCallback()) {
    if ((result = HandleCover(item)) != MUSICTAG_OK) return result;
  }
  int64_t offset = 0;
  int64_t size = 0;
  if (type == MusicTagFourCC("----") && HasUfidCallback()) {
    MusicTagOwned<MusicTagBoxHeader> borrowed(&item, false);
    MusicTagFreeformAtom freeform(borrowed);
    result = freeform.BodyRange(stream, &offset, &size);
    // Only negative results are errors here. A positive one means there is no identifier to
    // report, and it must not be returned, because it would stop the walk over the remaining
    // items.
    if (result < 0) return result;
    if (result == MUSICTAG_OK && (result = ReportUfid(offset, size)) != MUSICTAG_OK) return result;
  }
  const int32_t field = MusicTagItemFieldId(type);
  if (field < 0 || !HasTextCallback()) return MUSICTAG_OK;
  MusicTagOwned<MusicTagBoxHeader> borrowed(&item, false);
  if (type == MusicTagFourCC("gnre")) {
    MusicTagGenreIndexAtom genre(borrowed);
    if ((result = genre.BodyRange(stream, &offset, &size)) != MUSICTAG_OK) return result;
    // The stored code is one higher than the reported index: a code of 18 is reported as "17".
    return ReportNumber(genre.GenreIndex(), "%d", field);
  }
  if (type == MusicTagFourCC("trkn")) {
    MusicTagTrackAtom track(borrowed);
    if ((result = track.BodyRange(stream, &offset, &size)) != MUSICTAG_OK) return result;
    // A total of 0 means the number of tracks is not given, so the track number is reported alone.
    if (track.Total() == 0) return ReportNumber(track.Value(), "%d", field);
    return ReportNumberPair(track.Value(), track.Total(), field);
  }
  MusicTagTextItemAtom text(borrowed);
  if ((result = text.BodyRange(stream, &offset, &size)) != MUSICTAG_OK) return result;
  return ReportTextAt(offset, size, field, MUSICTAG_ENC_UTF8);
}

// Looks in two places: asset boxes below "moov", which yield only text and are skipped without a
// text callback, and frame boxes inside a top-level container box. The extended type is compared
// only once the type is known to be "uuid".
int32_t MusicTagReader3gp::Parse() {
  return WalkFile<MusicTagAssetBoxHeader>([this](MusicTagBoxHeader& top) {
    const uint32_t type = top.TypeCode();
    if (type == MusicTagFourCC("moov")) {
      if (!HasTextCallback()) return MUSICTAG_OK;
      return WalkBoxes<MusicTagAssetBoxHeader>(top.bodyPosition, top.BodySize(), [this](MusicTagBoxHeader& child) {
        if (child.TypeCode() != MusicTagFourCC("udta")) return MUSICTAG_OK;
        return WalkBoxes<MusicTagAssetBoxHeader>(child.bodyPosition, child.BodySize(),
                                                 [this](MusicTagBoxHeader& asset) { return HandleAsset(asset); });
      });
    }
    if (type == MusicTagFourCC("uuid") && std::memcmp(top.extendedType, kMusicTagMakerContainerUuid, 16) == 0) {
      return WalkBoxes<MusicTagBoxHeader>(top.bodyPosition, top.BodySize(), [this](MusicTagBoxHeader& child) {
        if (child.TypeCode() != MusicTagFourCC("uuid") ||
            std::memcmp(child.extendedType, kMusicTagMakerFrameUuid, 16) != 0) {
          return MUSICTAG_OK;
        }
        return HandleFrameBox(child);
      });
    }
    return MUSICTAG_OK;
  });
}

int32_t MusicTagReader3gp::HandleAsset(MusicTagBoxHeader& asset) {
  IMusicTagSource* stream = stream_.object;
  const uint32_t type = asset.TypeCode();
  const int32_t field = MusicTagAssetFieldId(type);
  if (field < 0) return MUSICTAG_OK;
  MusicTagOwned<MusicTagBoxHeader> borrowed(&asset, false);
  int64_t offset = 0;
  int64_t size = 0;
  int32_t result = MUSICTAG_OK;
  if (type == MusicTagFourCC("yrrc")) {
    MusicTagAssetYearAtom year(borrowed);
    if ((result = year.BodyRange(stream, &offset, &size)) != MUSICTAG_OK) return result;
    return ReportNumber(year.Value(), "%d", field);
  }
  MusicTagAssetTextAtom text(borrowed);
  if ((result = text.BodyRange(stream, &offset, &size)) != MUSICTAG_OK) return result;
  const bool album = type == MusicTagFourCC("albm");
  // An album string ends with the track number byte.
  if (album && size == 0) return MUSICTAG_OK;
  // For an album box of 11 bytes, 10 are text and the last one, at offset + 10, is the track
  // number. Text beyond kMusicTagMaxText is cut off, but the track byte is still read from the end
  // of the full range.
  const int64_t textSize = album ? size - 1 : size;
  uint8_t bytes[kMusicTagMaxText];
  const size_t count = static_cast<size_t>(std::min<int64_t>(textSize, kMusicTagMaxText));
  if ((result = ReadAt(offset, bytes, count)) != MUSICTAG_OK) return result;
  result = ReportText(bytes, static_cast<uint32_t>(count), field, StringEncoding(bytes, count));
  if (result != MUSICTAG_OK || !album) return result;
  uint8_t track = 0;
  if ((result = ReadAt(offset + size - 1, &track, 1)) != MUSICTAG_OK) return result;
  return ReportNumber(track, "%d", MUSICTAG_FIELD_TRACK);
}

// The frame's size is derived from the box: with 106 body bytes, 6 are the frame header and 100
// are passed as the frame body size. The check above the subtraction keeps that size from going
// negative.
int32_t MusicTagReader3gp::HandleFrameBox(const MusicTagBoxHeader& box) {
  IMusicTagSource* stream = stream_.object;
  if (box.BodySize() < kBoxedFrameHeader) return MUSICTAG_E_MALFORMED;
  int32_t result = stream->Seek(box.bodyPosition, 0);
  MusicTagFrameHeaderBoxed header;
  if (result == MUSICTAG_OK) {
    result = header.ReadSized(stream, static_cast<uint32_t>(box.BodySize() - kBoxedFrameHeader));
  }
  if (result != MUSICTAG_OK) return result;
  const int32_t kind = header.Kind();
  int64_t offset = 0;
  int64_t size = 0;
  MusicTagOwned<MusicTagFrameHeader> borrowed(&header, false);
  if (kind == MUSICTAG_FRAME_GEOB && HasAnalysisCallback()) {
    MusicTagAnalysisFrame frame(borrowed);
    result = frame.BodyRange(stream, &offset, &size);
    // As with freeform items, a positive result means nothing to report and is turned into
    // MUSICTAG_OK so that later frame boxes are still visited.
    if (result < 0) return result;
    return result == MUSICTAG_OK ? ReportAnalysis(offset, size) : MUSICTAG_OK;
  }
  if (kind == MUSICTAG_FRAME_APIC && HasPictureCallback()) {
    MusicTagPictureFrame frame(borrowed, 0, MUSICTAG_FORMAT_UNKNOWN);
    if ((result = frame.BodyRange(stream, &offset, &size)) != MUSICTAG_OK) return result;
    return ReportPicture(offset, size, MusicTagGetPictureType(frame), MusicTagGetPictureFormat(frame));
  }
  if (kind == MUSICTAG_FRAME_UFID && HasUfidCallback()) {
    MusicTagUfidCheckFrame frame(borrowed);
    result = frame.BodyRange(stream, &offset, &size);
    if (result < 0) return result;
    return result == MUSICTAG_OK ? ReportUfid(offset, size) : MUSICTAG_OK;
  }
  // Text frames too, as in a tag: the maker's title, artist and album travel in these boxes.
  const int32_t field = MusicTagFieldForFrameKind(kind, false);
  // A negative field marks a frame kind without a text field. Frames whose own callback is not set
  // also arrive here.
  if (field >= 0 && HasTextCallback()) {
    MusicTagTextFrame frame(borrowed);
    if ((result = frame.BodyRange(stream, &offset, &size)) != MUSICTAG_OK) return result;
    return ReportTextAt(offset, size, field, frame.GetEncoding());
  }
  return MUSICTAG_OK;
}

// The holder is built before the arguments are checked, so an owned source is released on the
// early returns as well. The output pointer is written only after Open has succeeded; on failure
// the caller's variable keeps its old value.
int32_t MusicTagCreateMp4Reader(IMusicTagSource* source, MusicTagReader** out, int32_t kind, bool ownsSource) {
  MusicTagOwned<IMusicTagSource> holder(source, ownsSource);
  if (source == nullptr || out == nullptr) return MUSICTAG_E_ARG;
  int32_t result = source->Seek(0, 0);
  if (result != MUSICTAG_OK) return result;
  MusicTagReaderMp4* reader = nullptr;
  switch (kind) {
    case 0: reader = new (std::nothrow) MusicTagReaderMp4Id32(); break;
    case 1: reader = new (std::nothrow) MusicTagReaderM4a(); break;
    case 2: reader = new (std::nothrow) MusicTagReader3gp(); break;
    default: return MUSICTAG_E_ARG;
  }
  if (reader == nullptr) return MUSICTAG_E_NOMEM;
  if ((result = reader->Open(holder)) != MUSICTAG_OK) {
    delete reader;
    return result;
  }
  *out = reader;
  return MUSICTAG_OK;
}
