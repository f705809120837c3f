#include "parsers/id3v2/MusicTagId3Frame.h"

#include <cctype>
#include <cstring>
#include <string>

#include "parsers/musictag/MusicTagReader.h"

namespace {

// Longest MIME type of a picture frame, its NUL included.
constexpr size_t kMimeCapacity = 32;
// Longest UFID owner identifier, its NUL included.
constexpr size_t kOwnerCapacity = 1024;
// An album-art index has at most this many digits (it must fit in 32 bits).
constexpr int kMaxIndexDigits = 9;

uint32_t Synchsafe(const uint8_t* b) {
  return uint32_t{b[0] & 0x7Fu} << 21 | uint32_t{b[1] & 0x7Fu} << 14 | uint32_t{b[2] & 0x7Fu} << 7 | (b[3] & 0x7Fu);
}

struct KindName {
  const char* id;
  int32_t kind;
};

constexpr KindName kKinds4[] = {
    {"GEOB", MUSICTAG_FRAME_GEOB}, {"APIC", MUSICTAG_FRAME_APIC}, {"TALB", MUSICTAG_FRAME_TALB},
    {"TCON", MUSICTAG_FRAME_TCON}, {"TIT2", MUSICTAG_FRAME_TIT2}, {"TPE1", MUSICTAG_FRAME_TPE1},
    {"TPE2", MUSICTAG_FRAME_TPE2}, {"TOPE", MUSICTAG_FRAME_TOPE}, {"TYER", MUSICTAG_FRAME_TYER},
    {"TRCK", MUSICTAG_FRAME_TRCK}, {"UFID", MUSICTAG_FRAME_UFID}, {"TXXX", MUSICTAG_FRAME_TXXX},
};

constexpr KindName kKinds3[] = {
    {"GEO", MUSICTAG_FRAME_GEOB}, {"PIC", MUSICTAG_FRAME_APIC}, {"TAL", MUSICTAG_FRAME_TALB},
    {"TCO", MUSICTAG_FRAME_TCON}, {"TT2", MUSICTAG_FRAME_TIT2}, {"TP1", MUSICTAG_FRAME_TPE1},
    {"TP2", MUSICTAG_FRAME_TPE2}, {"TOA", MUSICTAG_FRAME_TOPE}, {"TYE", MUSICTAG_FRAME_TYER},
    {"TRK", MUSICTAG_FRAME_TRCK},
};

template <size_t N>
int32_t KindOf(const uint8_t* id, size_t idLength, const KindName (&table)[N], bool withTxxx) {
  if (id[0] == 0) return MUSICTAG_FRAME_PADDING;
  for (const auto& entry : table) {
    if (std::memcmp(id, entry.id, idLength) != 0) continue;
    if (entry.kind == MUSICTAG_FRAME_TXXX && !withTxxx) return MUSICTAG_FRAME_OTHER;
    return entry.kind;
  }
  return MUSICTAG_FRAME_OTHER;
}

int32_t ReadId(IMusicTagSource* stream, uint8_t* id, size_t n) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  return stream->Read(id, n);
}

bool TextIs(const uint8_t* text, size_t length, const char* expected) {
  return length == std::strlen(expected) && std::memcmp(text, expected, length) == 0;
}

// "USR_KRMDF" with its NUL in UTF-16 of the given order.
void Utf16Of(const char* text, bool bigEndian, uint8_t* out) {
  for (size_t i = 0; i <= std::strlen(text); ++i) {
    out[2 * i] = bigEndian ? 0 : static_cast<uint8_t>(text[i]);
    out[2 * i + 1] = bigEndian ? static_cast<uint8_t>(text[i]) : 0;
  }
}

// Description units of a picture frame: 2 bytes for the UTF-16 encodings (1 and 2); a UTF-8
// description (encoding 3) ends with a single NUL byte like a Latin-1 one.
size_t UnitOf(uint8_t encoding) { return encoding == 1 || encoding == 2 ? 2 : 1; }

}  // namespace

int32_t MusicTagId3Header::Read(IMusicTagSource* stream) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  uint8_t b = 0;
  int32_t result = MUSICTAG_OK;
  do {
    result = MusicTagReadU8(stream, &b);
    if (result != MUSICTAG_OK) return result;
  } while (b == 0);
  result = stream->Seek(-1, 1);
  if (result != MUSICTAG_OK) return result;
  uint8_t h[10];
  result = stream->Read(h, sizeof h);
  if (result != MUSICTAG_OK) return result;
  if (h[0] == 0xFF) {
    // An MPEG audio frame sync: the file has no tag.
    if ((h[1] & 0xE0) != 0xE0 || (h[1] & 0x06) == 0) return MUSICTAG_E_MALFORMED;
    *this = MusicTagId3Header();
    return stream->Seek(0, 0);
  }
  if (std::memcmp(h, "ID3", 3) != 0 && std::memcmp(h, "ea3", 3) != 0) return MUSICTAG_E_MALFORMED;
  uint16_t version = static_cast<uint16_t>(h[3] << 8 | h[4]);
  if (version != 0x0200 && version != 0x0300 && version != 0x0301 && version != 0x0400) {
    return MUSICTAG_E_MALFORMED;
  }
  std::memcpy(magic, h, 3);
  revision = version;
  flags = h[5];
  size = Synchsafe(h + 6);
  return stream->Tell(&dataStart);
}

int32_t MusicTagId3Header::VersionCode() const {
  switch (revision) {
    case 0x0200: return 1;
    case 0x0300: return 2;
    case 0x0301:
    case 0x0400: return 3;
    default: return 0;
  }
}

int32_t MusicTagFrameHeaderV22::Read(IMusicTagSource* stream) {
  uint8_t h[6];
  int32_t result = ReadId(stream, h, sizeof h);
  if (result != MUSICTAG_OK) return result;
  std::memcpy(id, h, 3);
  id[3] = 0;
  bodySize = uint32_t{h[3]} << 16 | uint32_t{h[4]} << 8 | h[5];
  return stream->Tell(&bodyPosition);
}

int32_t MusicTagFrameHeaderV22::Write(MusicTagOutputStream* out, uint32_t size) {
  if (out == nullptr) return MUSICTAG_E_ARG;
  const uint8_t h[6] = {id[0],
                        id[1],
                        id[2],
                        static_cast<uint8_t>(size >> 16),
                        static_cast<uint8_t>(size >> 8),
                        static_cast<uint8_t>(size)};
  return out->Write(h, sizeof h);
}

int32_t MusicTagFrameHeaderV22::Kind() const { return KindOf(id, 3, kKinds3, false); }

int32_t MusicTagFrameHeaderV23::Read(IMusicTagSource* stream) {
  int32_t result = ReadId(stream, id, 4);
  if (result == MUSICTAG_OK) result = MusicTagReadU32BE(stream, &bodySize);
  if (result == MUSICTAG_OK) result = MusicTagReadU16BE(stream, &flags);
  if (result == MUSICTAG_OK) result = stream->Tell(&bodyPosition);
  return result;
}

int32_t MusicTagFrameHeaderV23::Write(MusicTagOutputStream* out, uint32_t size) {
  if (out == nullptr) return MUSICTAG_E_ARG;
  int32_t result = out->Write(id, 4);
  if (result == MUSICTAG_OK) result = MusicTagWriteU32BE(out, size);
  if (result == MUSICTAG_OK) result = MusicTagWriteU16BE(out, flags);
  return result;
}

int32_t MusicTagFrameHeaderV23::Kind() const { return KindOf(id, 4, kKinds4, true); }

int32_t MusicTagFrameHeaderV24::Read(IMusicTagSource* stream) {
  uint8_t size[4];
  int32_t result = ReadId(stream, id, 4);
  if (result == MUSICTAG_OK) result = stream->Read(size, 4);
  if (result == MUSICTAG_OK) result = MusicTagReadU16BE(stream, &flags);
  if (result == MUSICTAG_OK) result = stream->Tell(&bodyPosition);
  if (result == MUSICTAG_OK) bodySize = Synchsafe(size);
  return result;
}

int32_t MusicTagFrameHeaderV24::Write(MusicTagOutputStream* out, uint32_t size) {
  if (out == nullptr) return MUSICTAG_E_ARG;
  const uint8_t s[4] = {static_cast<uint8_t>(size >> 21 & 0x7F), static_cast<uint8_t>(size >> 14 & 0x7F),
                        static_cast<uint8_t>(size >> 7 & 0x7F), static_cast<uint8_t>(size & 0x7F)};
  int32_t result = out->Write(id, 4);
  if (result == MUSICTAG_OK) result = out->Write(s, 4);
  if (result == MUSICTAG_OK) result = MusicTagWriteU16BE(out, flags);
  return result;
}

int32_t MusicTagFrameHeaderV24::Kind() const { return KindOf(id, 4, kKinds4, false); }

int32_t MusicTagFrameHeaderBoxed::ReadSized(IMusicTagSource* stream, uint32_t size) {
  int32_t result = ReadId(stream, id, 4);
  if (result == MUSICTAG_OK) result = MusicTagReadU16BE(stream, &flags);
  if (result == MUSICTAG_OK) result = stream->Tell(&bodyPosition);
  bodySize = size;
  return result;
}

int32_t MusicTagFrameHeaderBoxed::Write(MusicTagOutputStream* out, uint32_t) {
  if (out == nullptr) return MUSICTAG_E_ARG;
  int32_t result = out->Write(id, 4);
  if (result == MUSICTAG_OK) result = MusicTagWriteU16BE(out, flags);
  return result;
}

int64_t MusicTagGetBodyPosition(const MusicTagFrameHeader& header) { return header.bodyPosition; }
uint32_t MusicTagGetBodySize(const MusicTagFrameHeader& header) { return header.bodySize; }

int32_t MusicTagWriteFrameHeader(MusicTagFrameHeader* header, MusicTagOutputStream* out) {
  if (header == nullptr) return MUSICTAG_E_NOREADER;
  return header->Write(out, header->bodySize);
}

MusicTagFrameBody::MusicTagFrameBody(MusicTagOwned<MusicTagFrameHeader>& header) : header_(std::move(header)) {}

int64_t MusicTagFrameBody::TotalSize() const {
  if (header_.object == nullptr) return 0;
  return int64_t{header_->HeaderSize()} + header_->bodySize;
}

int32_t MusicTagFrameBody::EnterBody(IMusicTagSource* stream, MusicTagPositionGuard& guard) {
  if (header_.object == nullptr) return MUSICTAG_E_NOREADER;
  int32_t result = guard.Arm(stream);
  if (result == MUSICTAG_OK) result = MusicTagCheckRange(stream, header_->bodyPosition, header_->bodySize);
  if (result == MUSICTAG_OK) result = stream->Seek(header_->bodyPosition, 0);
  return result;
}

int32_t MusicTagFrameBody::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  if (header_.object == nullptr) return MUSICTAG_E_NOREADER;
  *offset = header_->bodyPosition;
  *size = header_->bodySize;
  return MUSICTAG_OK;
}

int32_t MusicTagFrameBody::Check(IMusicTagSource* stream) { return stream == nullptr ? MUSICTAG_E_ARG : MUSICTAG_OK; }

int32_t MusicTagFrameBody::Write(IMusicTagSource* source, MusicTagOutputStream* out) {
  if (source == nullptr || out == nullptr) return MUSICTAG_E_ARG;
  if (header_.object == nullptr) return MUSICTAG_E_NOREADER;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(source, guard);
  if (result == MUSICTAG_OK) result = MusicTagWriteFrameHeader(header_.object, out);
  if (result == MUSICTAG_OK) result = MusicTagCopyBytes(out, source, header_->bodySize);
  return result;
}

int32_t MusicTagGeobAnalysisPass(IMusicTagSource* stream, int64_t bodySize, bool strict, int64_t* remaining) {
  if (stream == nullptr || remaining == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = guard.Arm(stream);
  if (result != MUSICTAG_OK) return result;
  MusicTagBodyCursor body(stream, bodySize);
  uint8_t encoding = 0;
  if ((result = body.TakeU8(&encoding)) != MUSICTAG_OK) return result;
  size_t unit = encoding == 1 || encoding == 2 ? 2 : 1;
  static const char kMime[] = "application/krmdf";  // 17 letters and the NUL
  uint8_t mime[sizeof kMime];
  if ((result = body.Take(mime, sizeof mime)) != MUSICTAG_OK) return result;
  for (size_t i = 0; i < sizeof mime; ++i) {
    if (std::tolower(mime[i]) != kMime[i]) return MUSICTAG_SKIP;
  }
  if ((result = body.TakeUntilNul(unit, nullptr, 0, nullptr)) != MUSICTAG_OK) return result;
  if (!strict) {
    if ((result = body.TakeUntilNul(unit, nullptr, 0, nullptr)) != MUSICTAG_OK) return result;
  } else if (encoding == 1 || encoding == 2) {
    bool bigEndian = true;
    if (encoding == 1) {
      uint8_t mark[2];
      if ((result = body.Take(mark, 2)) != MUSICTAG_OK) return result;
      if (mark[0] == 0xFE && mark[1] == 0xFF) {
        bigEndian = true;
      } else if (mark[0] == 0xFF && mark[1] == 0xFE) {
        bigEndian = false;
      } else {
        return MUSICTAG_E_MALFORMED;
      }
    }
    uint8_t text[20];
    uint8_t big[20];
    uint8_t little[20];
    Utf16Of("USR_KRMDF", true, big);
    Utf16Of("USR_KRMDF", false, little);
    if ((result = body.Take(text, sizeof text)) != MUSICTAG_OK) return result;
    bool matches = encoding == 1 ? std::memcmp(text, bigEndian ? big : little, 20) == 0
                                 : std::memcmp(text, big, 20) == 0 || std::memcmp(text, little, 20) == 0;
    if (!matches) return MUSICTAG_SKIP;
  } else {
    uint8_t text[10];
    if ((result = body.Take(text, sizeof text)) != MUSICTAG_OK) return result;
    if (std::memcmp(text, "USR_KRMDF", 10) != 0) return MUSICTAG_SKIP;
  }
  *remaining = body.Left();
  return MUSICTAG_OK;
}

int32_t MusicTagGeobAnalysisCheck(IMusicTagSource* stream, int64_t bodySize, int64_t* remaining) {
  if (stream == nullptr || remaining == nullptr) return MUSICTAG_E_ARG;
  if (MusicTagGeobAnalysisPass(stream, bodySize, true, remaining) == MUSICTAG_OK) return MUSICTAG_OK;
  if (MusicTagGeobAnalysisPass(stream, bodySize, false, remaining) == MUSICTAG_OK) return MUSICTAG_OK;
  return MUSICTAG_SKIP;
}

int32_t MusicTagAnalysisFrame::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  int64_t remaining = 0;
  result = MusicTagGeobAnalysisCheck(stream, header_->bodySize, &remaining);
  if (result != MUSICTAG_OK) return result;
  *offset = header_->bodyPosition + header_->bodySize - remaining;
  *size = remaining;
  return MUSICTAG_OK;
}

int32_t MusicTagPictureFrameV22::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  if (header_->bodySize < 5) return MUSICTAG_E_MALFORMED;
  MusicTagBodyCursor body(stream, header_->bodySize);
  uint8_t fields[5];  // encoding, image format, picture type
  if ((result = body.Take(fields, sizeof fields)) != MUSICTAG_OK) return result;
  if (std::memcmp(fields + 1, "JPG", 3) == 0) pictureFormat_ = 0;
  if (std::memcmp(fields + 1, "PNG", 3) == 0) pictureFormat_ = 1;
  pictureType_ = fields[4];
  if ((result = body.TakeUntilNul(UnitOf(fields[0]), nullptr, 0, nullptr)) != MUSICTAG_OK) return result;
  *offset = header_->bodyPosition + header_->bodySize - body.Left();
  *size = body.Left();
  return MUSICTAG_OK;
}

namespace {

// Encoding, MIME, picture type and description start of an APIC body; format left unchanged
// for a MIME type it does not know.
int32_t ReadApicStart(MusicTagBodyCursor& body, uint8_t* encoding, uint32_t* format, uint8_t* pictureType,
                      bool allMimeNames) {
  int32_t result = body.TakeU8(encoding);
  if (result != MUSICTAG_OK) return result;
  uint8_t mime[kMimeCapacity];
  size_t length = 0;
  if ((result = body.TakeUntilNul(1, mime, sizeof mime, &length)) != MUSICTAG_OK) return result;
  if (TextIs(mime, length, "image/jpeg") ||
      (allMimeNames && (TextIs(mime, length, "image/jpg") || TextIs(mime, length, "image/jpe")))) {
    *format = 0;
  } else if (TextIs(mime, length, "image/png") || (allMimeNames && TextIs(mime, length, "image/x-png"))) {
    *format = 1;
  }
  return body.TakeU8(pictureType);
}

}  // namespace

int32_t MusicTagPictureFrame::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  MusicTagBodyCursor body(stream, header_->bodySize);
  uint8_t encoding = 0;
  if ((result = ReadApicStart(body, &encoding, &pictureFormat_, &pictureType_, true)) != MUSICTAG_OK) return result;
  if ((result = body.TakeUntilNul(UnitOf(encoding), nullptr, 0, nullptr)) != MUSICTAG_OK) return result;
  *offset = header_->bodyPosition + header_->bodySize - body.Left();
  *size = body.Left();
  return MUSICTAG_OK;
}

int32_t MusicTagTextFrame::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  MusicTagBodyCursor body(stream, header_->bodySize);
  uint8_t encoding = 0;
  if ((result = body.TakeU8(&encoding)) != MUSICTAG_OK) return result;
  switch (encoding) {
    case 0: encoding_ = MUSICTAG_ENC_LATIN1; break;
    case 3: encoding_ = MUSICTAG_ENC_UTF8; break;
    case 2: encoding_ = MUSICTAG_ENC_UTF16BE; break;
    case 1: {
      encoding_ = MUSICTAG_ENC_UTF16BE;
      uint8_t mark[2];
      if (body.Left() < 2) break;
      if ((result = body.Take(mark, 2)) != MUSICTAG_OK) return result;
      if (mark[0] == 0xFE && mark[1] == 0xFF) encoding_ = MUSICTAG_ENC_UTF16BE_BOM;
      if (mark[0] == 0xFF && mark[1] == 0xFE) encoding_ = MUSICTAG_ENC_UTF16LE_BOM;
      break;
    }
    default: encoding_ = MUSICTAG_ENC_UNKNOWN; break;
  }
  *offset = header_->bodyPosition + 1;
  *size = int64_t{header_->bodySize} - 1;
  return MUSICTAG_OK;
}

int32_t MusicTagUfidFrame::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  MusicTagBodyCursor body(stream, header_->bodySize);
  uint8_t owner[kOwnerCapacity];
  size_t length = 0;
  if ((result = body.TakeUntilNul(1, owner, sizeof owner, &length)) != MUSICTAG_OK) return result;
  std::string text(reinterpret_cast<const char*>(owner), length);
  std::string withScheme = MusicTagUfidOwner(0);
  std::string withoutScheme = MusicTagUfidOwner(1);
  bool accepted = (!withScheme.empty() && text == withScheme) || (!withoutScheme.empty() && text == withoutScheme);
  if (!accepted) return MUSICTAG_SKIP;
  *offset = header_->bodyPosition + header_->bodySize - body.Left();
  *size = body.Left();
  return MUSICTAG_OK;
}

int32_t MusicTagUfidCheckFrame::Check(IMusicTagSource* stream) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  int64_t offset = 0;
  int64_t size = 0;
  int32_t result = BodyRange(stream, &offset, &size);
  ownerAccepted_ = result == MUSICTAG_OK;
  return result < 0 ? result : MUSICTAG_OK;
}

namespace {

struct AlbumArtWord {
  const char* word;
  uint8_t kind;
};
constexpr AlbumArtWord kAlbumArtWords[] = {{"FAECA", 3}, {"LYRIC", 128}, {"FTHBL", 129}};

// Reads decimal digits up to a NUL unit into *index.
int32_t ReadIndexDigits(MusicTagBodyCursor& body, size_t unitSize, bool bigEndian, uint32_t* index) {
  uint32_t value = 0;
  for (int digits = 0;; ++digits) {
    uint8_t unit[2] = {};
    int32_t result = body.Take(unit, unitSize);
    if (result != MUSICTAG_OK) return result;
    uint32_t c = unitSize == 1 ? unit[0]
                 : bigEndian   ? uint32_t{unit[0]} << 8 | unit[1]
                               : uint32_t{unit[1]} << 8 | unit[0];
    if (c == 0) break;
    if (c < '0' || c > '9' || digits >= kMaxIndexDigits) return MUSICTAG_E_MALFORMED;
    value = value * 10 + (c - '0');
  }
  *index = value;
  return MUSICTAG_OK;
}

}  // namespace

int32_t MusicTagAlbumArtFrame::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterBody(stream, guard);
  if (result != MUSICTAG_OK) return result;
  MusicTagBodyCursor body(stream, header_->bodySize);
  uint8_t encoding = 0;
  if ((result = ReadApicStart(body, &encoding, &pictureFormat_, &pictureType_, false)) != MUSICTAG_OK) {
    return result;
  }
  const AlbumArtWord* found = nullptr;
  bool bigEndian = true;
  if (encoding == 0) {
    uint8_t word[5];
    if ((result = body.Take(word, sizeof word)) != MUSICTAG_OK) return result;
    for (const auto& entry : kAlbumArtWords) {
      if (std::memcmp(word, entry.word, 5) == 0) found = &entry;
    }
  } else {
    uint8_t word[12];
    if ((result = body.Take(word, sizeof word)) != MUSICTAG_OK) return result;
    if ((word[0] == 0xFE && word[1] == 0xFF) || (word[0] == 0xFF && word[1] == 0xFE)) {
      bigEndian = word[0] == 0xFE;
      for (const auto& entry : kAlbumArtWords) {
        uint8_t expected[12];
        Utf16Of(entry.word, bigEndian, expected);
        if (std::memcmp(word + 2, expected, 10) == 0) found = &entry;
      }
    }
  }
  if (found == nullptr) return MUSICTAG_E_MALFORMED;
  pictureType_ = found->kind;
  if ((result = ReadIndexDigits(body, encoding == 0 ? 1 : 2, bigEndian, &index_)) != MUSICTAG_OK) return result;
  *offset = header_->bodyPosition + header_->bodySize - body.Left();
  *size = body.Left();
  return MUSICTAG_OK;
}

int32_t MusicTagAlbumArtFrame::Check(IMusicTagSource* stream) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  return BodyRange(stream, &imageOffset_, &imageSize_);
}

uint32_t MusicTagAlbumArtFrame::WrittenBodySize() const {
  uint32_t digits = 1;
  for (uint32_t rest = index_; rest >= 10; rest /= 10) ++digits;
  uint32_t mimeLength = pictureFormat_ == 1 ? 9 : 10;  // "image/png" or "image/jpeg"
  return mimeLength + 17 + 2 * digits + static_cast<uint32_t>(imageSize_);
}

int64_t MusicTagAlbumArtFrame::TotalSize() const {
  if (header_.object == nullptr) return 0;
  return int64_t{header_->HeaderSize()} + WrittenBodySize();
}

int32_t MusicTagAlbumArtFrame::Write(IMusicTagSource* source, MusicTagOutputStream* out) {
  if (source == nullptr || out == nullptr) return MUSICTAG_E_ARG;
  if (header_.object == nullptr) return MUSICTAG_E_NOREADER;
  const AlbumArtWord* word = nullptr;
  for (const auto& entry : kAlbumArtWords) {
    if (entry.kind == pictureType_) word = &entry;
  }
  if (word == nullptr) return MUSICTAG_E_NOREADER;
  int32_t result = header_->Write(out, WrittenBodySize());
  if (result != MUSICTAG_OK) return result;
  std::string body(1, '\x01');
  body += pictureFormat_ == 1 ? "image/png" : "image/jpeg";
  body += '\0';
  body += static_cast<char>(word->kind == 3 ? 3 : 0);
  body += "\xFE\xFF";
  std::string description = word->word + std::to_string(index_);
  for (char c : description) {
    body += '\0';
    body += c;
  }
  body.append(2, '\0');
  if ((result = out->Write(body.data(), body.size())) != MUSICTAG_OK) return result;
  MusicTagPositionGuard guard;
  if ((result = guard.Arm(source)) != MUSICTAG_OK) return result;
  if ((result = MusicTagCheckRange(source, imageOffset_, imageSize_)) != MUSICTAG_OK) return result;
  if ((result = source->Seek(imageOffset_, 0)) != MUSICTAG_OK) return result;
  return MusicTagCopyBytes(out, source, imageSize_);
}

uint8_t MusicTagGetPictureType(const MusicTagRawFrame& frame) { return frame.PictureType(); }
uint32_t MusicTagGetPictureFormat(const MusicTagRawFrame& frame) { return frame.PictureFormat(); }

int32_t MusicTagFieldForFrameKind(int32_t kind, bool artistFallback) {
  switch (kind) {
    case MUSICTAG_FRAME_TALB: return MUSICTAG_FIELD_ALBUM;
    case MUSICTAG_FRAME_TCON: return MUSICTAG_FIELD_GENRE;
    case MUSICTAG_FRAME_TIT2: return MUSICTAG_FIELD_TITLE;
    case MUSICTAG_FRAME_TPE1: return MUSICTAG_FIELD_ARTIST;
    case MUSICTAG_FRAME_TYER: return MUSICTAG_FIELD_YEAR;
    case MUSICTAG_FRAME_TRCK: return MUSICTAG_FIELD_TRACK;
    case MUSICTAG_FRAME_TPE2:
    case MUSICTAG_FRAME_TOPE: return artistFallback ? MUSICTAG_FIELD_ARTIST : -1;
    default: return -1;
  }
}
