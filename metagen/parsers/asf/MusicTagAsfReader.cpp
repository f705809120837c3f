/*
 * Walks the objects of an ASF file and reports the tags in its header through the reader's
 * callbacks: texts, pictures, analysis data and the unique file identifier. Open wraps the source,
 * Parse visits the top-level objects, and each object handler tests the GUID itself and returns OK
 * for objects that are not its own. Pictures, analysis data and identifiers are reported as ranges
 * in the stream, not as copies. All handlers share one stream, so those that walk into an object
 * guard its position. The value classes use the same range helpers and can also write a record
 * back.
 */
#include "parsers/asf/MusicTagAsfReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "parsers/id3v2/MusicTagId3Frame.h"

namespace {

// The header of an ASF object: GUID and 64-bit size.
constexpr uint32_t kObjectHeaderSize = 24;
// Reserved GUID, reserved field and data size in front of the Header Extension's objects.
constexpr int64_t kHeaderExtensionPrefix = 22;
// Longest WM/Picture MIME type: 31 UTF-16 units and the NUL unit.
constexpr size_t kPictureMimeCapacity = 64;

// Ties an object kind to its GUID in the usual text form; GuidBytes turns the text into the bytes
// found in a file.
struct GuidName {
  int32_t kind;
  const char* text;
};

constexpr GuidName kGuids[] = {
    {MUSICTAG_ASF_HEADER, "75B22630-668E-11CF-A6D9-00AA0062CE6C"},
    {MUSICTAG_ASF_CONTENT_DESCRIPTION, "75B22633-668E-11CF-A6D9-00AA0062CE6C"},
    {MUSICTAG_ASF_EXTENDED_CONTENT_DESCRIPTION, "D2D0A440-E307-11D2-97F0-00A0C95EA850"},
    {MUSICTAG_ASF_HEADER_EXTENSION, "5FBF03B5-A92E-11CF-8EE3-00C00C205365"},
    {MUSICTAG_ASF_METADATA_LIBRARY, "44231C94-9498-49D1-A141-1D134E457054"},
};

// Clearing bit 0x20 folds lower case into upper case, so 'b' and 'B' both give 11. Other
// characters are not detected, so this is fit only for the fixed texts of the table above.
int HexValue(char c) { return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10; }

// The stored form of a GUID: the first three groups little-endian, the rest as written.
void GuidBytes(const char* text, uint8_t out[16]) {
  uint8_t plain[16];
  for (int i = 0, j = 0; i < 16; ++j) {
    if (text[j] == '-') continue;
    // Takes two digits per byte; j moves once here and once in the loop header, while a dash moves
    // it only once.
    plain[i++] = static_cast<uint8_t>(HexValue(text[j]) << 4 | HexValue(text[j + 1]));
    ++j;
  }
  // Reverses the first group of four bytes and the next two groups of two: the text 75B22630-668E
  // becomes 30 26 B2 75 8E 66.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) out[i] = plain[kOrder[i]];
}

// Name bytes compared with a UTF-16LE text and its NUL.
bool NameIs(const uint8_t* name, uint16_t length, const char* text) {
  size_t n = std::strlen(text);
  // The length is in bytes and must include the NUL unit: "KRMDF" needs 2 * (5 + 1) = 12. A name
  // stored without its NUL does not match, and neither does one in another case.
  if (name == nullptr || length != 2 * (n + 1)) return false;
  for (size_t i = 0; i <= n; ++i) {
    if (name[2 * i] != static_cast<uint8_t>(text[i]) || name[2 * i + 1] != 0) return false;
  }
  return true;
}

struct AttributeName {
  const char* text;
  int32_t kind;
};

// The order matters: MusicTagAsfLibraryAttributeKind searches the first two rows only, so the
// analysis and picture rows must stay in front.
constexpr AttributeName kAttributes[] = {
    {"KRMDF", MUSICTAG_ASF_ATTR_ANALYSIS},       {"WM/Picture", MUSICTAG_ASF_ATTR_PICTURE},
    {"WM/AlbumTitle", MUSICTAG_ASF_ATTR_ALBUM},  {"WM/AlbumArtist", MUSICTAG_ASF_ATTR_ALBUM_ARTIST},
    {"WM/Genre", MUSICTAG_ASF_ATTR_GENRE},       {"WM/Year", MUSICTAG_ASF_ATTR_YEAR},
    {"WM/TrackNumber", MUSICTAG_ASF_ATTR_TRACK}, {"GN/UniqueFileIdentifier", MUSICTAG_ASF_ATTR_UFID},
};

// The rows argument limits the search to the start of the table; a name that is not found there
// gives MUSICTAG_ASF_ATTR_OTHER.
int32_t KindOfName(const uint8_t* name, uint16_t length, size_t rows) {
  for (size_t i = 0; i < rows; ++i) {
    if (NameIs(name, length, kAttributes[i].text)) return kAttributes[i].kind;
  }
  return MUSICTAG_ASF_ATTR_OTHER;
}

// Reads a name of length bytes into a new buffer, after checking it against the file.
int32_t ReadName(IMusicTagSource* stream, uint16_t length, MusicTagOwnedBuffer& name) {
  int64_t here = 0;
  int32_t result = stream->Tell(&here);
  if (result == MUSICTAG_OK) result = MusicTagCheckRange(stream, here, length);
  if (result != MUSICTAG_OK) return result;
  // An empty name still gets a buffer of one byte, so name.bytes is not null after a successful
  // read; MusicTagAsfValue::Write takes a null there as a record that was never read.
  auto* bytes = new (std::nothrow) uint8_t[length > 0 ? length : 1];
  if (bytes == nullptr) return MUSICTAG_E_NOMEM;
  // The buffer gets its owner before the read, so a failed read does not leak it.
  MusicTagOwnedBufferReset(name, bytes, true);
  return stream->Read(bytes, length);
}

// Arms the guard and moves to a value that lies within the stream.
int32_t EnterValue(IMusicTagSource* stream, MusicTagPositionGuard& guard, int64_t position, int64_t length) {
  // The guard belongs to the caller, so the stream stays at the value until the caller returns. It
  // is armed before the seek in order to remember the old position.
  int32_t result = guard.Arm(stream);
  if (result == MUSICTAG_OK) result = MusicTagCheckRange(stream, position, length);
  if (result == MUSICTAG_OK) result = stream->Seek(position, 0);
  return result;
}

// The KRMDF object of a value: the value itself, or the last bytes of a GEOB-form value.
int32_t AnalysisRange(IMusicTagSource* stream, int64_t position, int64_t length, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterValue(stream, guard, position, length);
  if (result != MUSICTAG_OK) return result;
  int64_t remaining = 0;
  result = MusicTagGeobAnalysisCheck(stream, length, &remaining);
  // Three outcomes are told apart: a negative code is a failure, MUSICTAG_OK means the GEOB form,
  // and any other code means that the value is the object itself. For a GEOB value at 1000 with
  // length 500 and 420 bytes remaining, the object starts at 1080.
  if (result < 0) return result;
  if (result == MUSICTAG_OK) {
    *offset = position + length - remaining;
    *size = remaining;
  } else {
    *offset = position;
    *size = length;
  }
  return MUSICTAG_OK;
}

// The picture data of a WM/Picture value.
int32_t PictureRange(IMusicTagSource* stream, int64_t position, int64_t length, int64_t* offset, int64_t* size,
                     uint8_t* pictureType, uint32_t* format) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  MusicTagPositionGuard guard;
  int32_t result = EnterValue(stream, guard, position, length);
  if (result != MUSICTAG_OK) return result;
  // The type byte and the 32-bit data length take five bytes, so a shorter value cannot hold a
  // picture.
  if (length < 5) return MUSICTAG_E_MALFORMED;
  MusicTagBodyCursor value(stream, length);
  uint8_t mime[kPictureMimeCapacity];
  size_t mimeLength = 0;
  if ((result = value.TakeU8(pictureType)) != MUSICTAG_OK) return result;
  if ((result = value.Skip(4)) != MUSICTAG_OK) return result;  // the data length, not used
  // The type is UTF-16, hence the unit size of 2. It is kept for the comparison below, while the
  // description that follows is only skipped.
  if ((result = value.TakeUntilNul(2, mime, sizeof mime, &mimeLength)) != MUSICTAG_OK) return result;
  if ((result = value.TakeUntilNul(2, nullptr, 0, nullptr)) != MUSICTAG_OK) return result;
  // NameIs expects the length with the NUL: "image/png" has 18 bytes and so 20 with it. After both
  // texts, what the cursor has left is the picture; with "image/jpeg" and an empty description it
  // starts 5 + 22 + 2 = 29 bytes into the value.
  const uint16_t withNul = static_cast<uint16_t>(mimeLength + 2);
  *format = NameIs(mime, withNul, "image/jpeg")  ? MUSICTAG_FORMAT_JPEG
            : NameIs(mime, withNul, "image/png") ? MUSICTAG_FORMAT_PNG
                                                 : MUSICTAG_FORMAT_UNKNOWN;
  *offset = position + length - value.Left();
  *size = value.Left();
  return MUSICTAG_OK;
}

// Walks the records of an object body (a 16-bit count, then the records), handing each one whose
// value lies within the stream to onRecord; the stream's position is kept.
template <typename Record, typename OnRecord>
int32_t ForEachRecord(IMusicTagSource* stream, const MusicTagAsfObjectHeader& object, OnRecord onRecord) {
  // The stream must stand at the start of the object's body when this is called, because the count
  // is read from the current position.
  MusicTagPositionGuard guard;
  int32_t result = guard.Arm(stream);
  const int64_t end = object.bodyPosition + object.BodySize();
  uint16_t count = 0;
  if (result == MUSICTAG_OK) result = MusicTagReadU16LE(stream, &count);
  Record record;
  while (result == MUSICTAG_OK && count > 0) {
    int64_t here = 0;
    // Reaching the end of the object ends the walk with OK, even if the count promised more
    // records.
    if ((result = stream->Tell(&here)) != MUSICTAG_OK || here >= end) break;
    if ((result = record.Read(stream)) != MUSICTAG_OK) break;
    if ((result = MusicTagCheckRange(stream, record.ValuePosition(), record.ValueLength())) != MUSICTAG_OK) break;
    // Any code other than MUSICTAG_OK from the callback stops the walk and is passed on to the
    // caller.
    if ((result = onRecord(record)) != MUSICTAG_OK) break;
    // Goes on from the end of the value by its declared length, so it does not matter how much of
    // the value was read.
    result = stream->Seek(record.ValuePosition() + record.ValueLength(), 0);
    --count;
  }
  return result;
}

}  // namespace

// Gives the GUID in its stored byte order; a kind that is not in the table gives 16 zero bytes.
void MusicTagAsfGuid(int32_t kind, uint8_t out[16]) {
  std::memset(out, 0, 16);
  for (const auto& entry : kGuids) {
    if (entry.kind == kind) GuidBytes(entry.text, out);
  }
}

bool MusicTagAsfIsGuid(const uint8_t bytes[16], int32_t kind) {
  uint8_t expected[16];
  MusicTagAsfGuid(kind, expected);
  return std::memcmp(bytes, expected, 16) == 0;
}

// On success the stream stands at the first byte of the body, and bodyPosition records it. The
// handlers rely on both.
int32_t MusicTagAsfObjectHeader::Read(IMusicTagSource* stream) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  int32_t result = stream->Read(guid, 16);
  if (result == MUSICTAG_OK) result = MusicTagReadU32LE(stream, &sizeLow);
  if (result == MUSICTAG_OK) result = MusicTagReadU32LE(stream, &sizeHigh);
  if (result != MUSICTAG_OK) return result;
  // An object's size includes its own 24 header bytes, so 24 means an empty body and anything less
  // cannot be right.
  if (sizeLow < kObjectHeaderSize) return MUSICTAG_E_MALFORMED;
  return stream->Tell(&bodyPosition);
}

// Reads all but the value and leaves the stream at its first byte, which valuePosition records.
// Reading into a descriptor again replaces its name buffer, so one object can serve a whole walk.
int32_t MusicTagAsfDescriptor::Read(IMusicTagSource* stream) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  int32_t result = MusicTagReadU16LE(stream, &nameLength);
  if (result == MUSICTAG_OK) result = ReadName(stream, nameLength, name);
  if (result == MUSICTAG_OK) result = MusicTagReadU16LE(stream, &valueType);
  if (result == MUSICTAG_OK) result = MusicTagReadU16LE(stream, &valueLength);
  if (result == MUSICTAG_OK) result = stream->Tell(&valuePosition);
  return result;
}

// Unlike in a descriptor, all lengths come before the name here, the data length has 32 bits, and
// the data follows the name directly.
int32_t MusicTagAsfLibraryRecord::Read(IMusicTagSource* stream) {
  if (stream == nullptr) return MUSICTAG_E_ARG;
  int32_t result = MusicTagReadU16LE(stream, &languageIndex);
  if (result == MUSICTAG_OK) result = MusicTagReadU16LE(stream, &streamNumber);
  if (result == MUSICTAG_OK) result = MusicTagReadU16LE(stream, &nameLength);
  if (result == MUSICTAG_OK) result = MusicTagReadU16LE(stream, &dataType);
  if (result == MUSICTAG_OK) result = MusicTagReadU32LE(stream, &dataLength);
  if (result == MUSICTAG_OK) result = ReadName(stream, nameLength, name);
  if (result == MUSICTAG_OK) result = stream->Tell(&dataPosition);
  return result;
}

// Must write the fields in the order in which Read takes them. The value itself is not included;
// MusicTagAsfValue::Write copies it from the source right after this.
int32_t MusicTagAsfDescriptor::WriteHead(MusicTagOutputStream* out) const {
  int32_t result = MusicTagWriteU16LE(out, nameLength);
  if (result == MUSICTAG_OK) result = out->Write(name.bytes, nameLength);
  if (result == MUSICTAG_OK) result = MusicTagWriteU16LE(out, valueType);
  if (result == MUSICTAG_OK) result = MusicTagWriteU16LE(out, valueLength);
  return result;
}

// Mirrors Read of this record, with the name last so that the data can follow it.
int32_t MusicTagAsfLibraryRecord::WriteHead(MusicTagOutputStream* out) const {
  int32_t result = MusicTagWriteU16LE(out, languageIndex);
  if (result == MUSICTAG_OK) result = MusicTagWriteU16LE(out, streamNumber);
  if (result == MUSICTAG_OK) result = MusicTagWriteU16LE(out, nameLength);
  if (result == MUSICTAG_OK) result = MusicTagWriteU16LE(out, dataType);
  if (result == MUSICTAG_OK) result = MusicTagWriteU32LE(out, dataLength);
  if (result == MUSICTAG_OK) result = out->Write(name.bytes, nameLength);
  return result;
}

int32_t MusicTagAsfAttributeKind(const MusicTagAsfDescriptor& descriptor) {
  return KindOfName(descriptor.name.bytes, descriptor.nameLength, std::size(kAttributes));
}

// Limited to two rows, so a library record can be analysis data or a picture, while a name such as
// WM/AlbumTitle gives MUSICTAG_ASF_ATTR_OTHER.
int32_t MusicTagAsfLibraryAttributeKind(const MusicTagAsfLibraryRecord& record) {
  return KindOfName(record.name.bytes, record.nameLength, 2);
}

template <typename Record>
int32_t MusicTagAsfValue<Record>::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  if (stream == nullptr || offset == nullptr || size == nullptr) return MUSICTAG_E_ARG;
  // A value without a record has nothing to locate. The range is checked against the stream passed
  // in, so it must be the one from which the record was read.
  if (record_.object == nullptr) return MUSICTAG_E_NOREADER;
  int32_t result = MusicTagCheckRange(stream, record_->ValuePosition(), record_->ValueLength());
  if (result != MUSICTAG_OK) return result;
  *offset = record_->ValuePosition();
  *size = record_->ValueLength();
  return MUSICTAG_OK;
}

template <typename Record>
int32_t MusicTagAsfValue<Record>::Write(IMusicTagSource* source, MusicTagOutputStream* out) {
  if (source == nullptr || out == nullptr) return MUSICTAG_E_ARG;
  // The name is tested as well because WriteHead writes it.
  if (record_.object == nullptr || record_->name.bytes == nullptr) return MUSICTAG_E_NOREADER;
  const Record& r = *record_.object;
  MusicTagPositionGuard guard;
  int32_t result = guard.Arm(source);
  // Checked before the head is written, so a value that lies outside the source leaves the output
  // untouched.
  if (result == MUSICTAG_OK) result = MusicTagCheckRange(source, r.ValuePosition(), r.ValueLength());
  if (result == MUSICTAG_OK) result = r.WriteHead(out);
  if (result == MUSICTAG_OK) result = source->Seek(r.ValuePosition(), 0);
  if (result == MUSICTAG_OK) result = MusicTagCopyBytes(out, source, r.ValueLength());
  return result;
}

template <typename Record>
int32_t MusicTagAsfAnalysis<Record>::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  // The base class depends on the template parameter, so its member is found only through this->.
  // The reported range can be smaller than the whole value, since a GEOB wrapper in front of the
  // object is left out.
  const MusicTagOwned<Record>& record = this->record_;
  if (record.object == nullptr) return MUSICTAG_E_NOREADER;
  return AnalysisRange(stream, record->ValuePosition(), record->ValueLength(), offset, size);
}

template <typename Record>
int32_t MusicTagAsfPicture<Record>::BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) {
  const MusicTagOwned<Record>& record = this->record_;
  if (record.object == nullptr) return MUSICTAG_E_NOREADER;
  // Also stores the picture's type and format in the object, so those two members describe the
  // picture only after this call has succeeded.
  return PictureRange(stream, record->ValuePosition(), record->ValueLength(), offset, size, &pictureType_,
                      &pictureFormat_);
}

// The member templates are defined in this source file, so other files can link only against the
// combinations listed here. A new record type needs its own lines.
template class MusicTagAsfValue<MusicTagAsfDescriptor>;
template class MusicTagAsfValue<MusicTagAsfLibraryRecord>;
template class MusicTagAsfAnalysis<MusicTagAsfDescriptor>;
template class MusicTagAsfAnalysis<MusicTagAsfLibraryRecord>;
template class MusicTagAsfPicture<MusicTagAsfDescriptor>;
template class MusicTagAsfPicture<MusicTagAsfLibraryRecord>;

int32_t MusicTagAsfReader::Open(MusicTagOwned<IMusicTagSource>& source) {
  MusicTagReader::Close();  // also forgets what passes over the old stream reported
  IMusicTagSource* stream = MusicTagWrapBuffered(source);
  if (stream == nullptr) return MUSICTAG_E_NOMEM;
  // The reader owns the buffered wrapper, and all later reads go through it.
  stream_ = MusicTagOwned<IMusicTagSource>(stream, true);
  return MUSICTAG_OK;
}

// Starts at offset 0 each time, so it can be called again on the same source. The first error from
// an object or a callback ends it and is returned.
int32_t MusicTagAsfReader::Parse() {
  IMusicTagSource* stream = stream_.object;
  if (stream == nullptr) return MUSICTAG_E_NOREADER;
  int64_t total = 0;
  int32_t result = stream->Seek(0, 0);
  if (result == MUSICTAG_OK) result = stream->GetSize(&total);
  for (;;) {
    int64_t position = 0;
    if (result == MUSICTAG_OK) result = stream->Tell(&position);
    // Also catches a failed seek from the end of the previous round. Arriving exactly at the end
    // of the file is the normal way out, with MUSICTAG_OK.
    if (result != MUSICTAG_OK || position >= total) return result;
    MusicTagAsfObjectHeader object;
    if ((result = object.Read(stream)) != MUSICTAG_OK) return result;
    // Checking the whole body here means that an object cut off by the end of the file is an
    // error, even if it is not the header object.
    if ((result = MusicTagCheckRange(stream, object.bodyPosition, object.BodySize())) != MUSICTAG_OK) return result;
    if ((result = HandleHeader(object)) != MUSICTAG_OK) return result;
    result = stream->Seek(object.bodyPosition + object.BodySize(), 0);
  }
}

int32_t MusicTagAsfReader::HandleHeader(const MusicTagAsfObjectHeader& object) {
  if (!MusicTagAsfIsGuid(object.guid, MUSICTAG_ASF_HEADER)) return MUSICTAG_OK;
  IMusicTagSource* stream = stream_.object;
  MusicTagPositionGuard guard;
  int32_t result = guard.Arm(stream);
  const int64_t end = object.bodyPosition + object.BodySize();
  uint32_t count = 0;
  uint16_t reserved = 0;
  if (result == MUSICTAG_OK) result = MusicTagReadU32LE(stream, &count);
  // Two bytes that are read only to get past them; the child objects start right after.
  if (result == MUSICTAG_OK) result = MusicTagReadU16LE(stream, &reserved);
  while (result == MUSICTAG_OK && count > 0) {
    int64_t here = 0;
    // The walk ends at the count or at the end of the body, whichever comes first, so a count that
    // is too large does not lead into the next object.
    if ((result = stream->Tell(&here)) != MUSICTAG_OK || here >= end) break;
    MusicTagAsfObjectHeader child;
    if ((result = child.Read(stream)) != MUSICTAG_OK) break;
    if ((result = MusicTagCheckRange(stream, child.bodyPosition, child.BodySize())) != MUSICTAG_OK) break;
    // The three handlers can run one after another because each expects the stream at the child's
    // body and leaves it there. At most one of them matches the GUID.
    if ((result = HandleContentDescription(child)) != MUSICTAG_OK) break;
    if ((result = HandleExtendedContent(child)) != MUSICTAG_OK) break;
    if ((result = HandleHeaderExtension(child)) != MUSICTAG_OK) break;
    result = stream->Seek(child.bodyPosition + child.BodySize(), 0);
    --count;
  }
  return result;
}

int32_t MusicTagAsfReader::HandleContentDescription(const MusicTagAsfObjectHeader& object) {
  if (!MusicTagAsfIsGuid(object.guid, MUSICTAG_ASF_CONTENT_DESCRIPTION) || !HasTextCallback()) return MUSICTAG_OK;
  IMusicTagSource* stream = stream_.object;
  MusicTagPositionGuard guard;
  int32_t result = guard.Arm(stream);
  uint16_t lengths[5] = {};  // title, author, copyright, description, rating
  // All five lengths must be read even though two texts are used, because the texts begin only
  // after the last length.
  for (uint16_t& length : lengths) {
    if (result == MUSICTAG_OK) result = MusicTagReadU16LE(stream, &length);
  }
  const int32_t fields[2] = {MUSICTAG_FIELD_TITLE, MUSICTAG_FIELD_ARTIST};
  for (int i = 0; i < 2 && result == MUSICTAG_OK; ++i) {
    if (lengths[i] == 0) continue;
    int64_t here = 0;
    if ((result = stream->Tell(&here)) != MUSICTAG_OK) break;
    if ((result = MusicTagCheckRange(stream, here, lengths[i])) != MUSICTAG_OK) break;
    uint8_t bytes[kMusicTagMaxText];
    // A longer text is cut to the size of the buffer. The seek two lines below goes by the full
    // length, so that the artist is still read from its right place after a title that was cut.
    const size_t count = std::min<size_t>(lengths[i], sizeof bytes);
    if ((result = stream->Read(bytes, count)) != MUSICTAG_OK) break;
    if ((result = stream->Seek(here + lengths[i], 0)) != MUSICTAG_OK) break;
    result = ReportText(bytes, static_cast<uint32_t>(count), fields[i], MusicTagUtf16EncodingOf(bytes, count));
  }
  return result;
}

int32_t MusicTagAsfReader::HandleExtendedContent(const MusicTagAsfObjectHeader& object) {
  if (!MusicTagAsfIsGuid(object.guid, MUSICTAG_ASF_EXTENDED_CONTENT_DESCRIPTION)) return MUSICTAG_OK;
  // Each of the three calls ignores attributes that are not its own, so an attribute is reported
  // at most once. An error from one of them ends the whole pass.
  auto onRecord = [this](const MusicTagAsfDescriptor& descriptor) {
    const int32_t kind = MusicTagAsfAttributeKind(descriptor);
    int32_t result = HandleValue(kind, descriptor.valuePosition, descriptor.valueLength);
    if (result == MUSICTAG_OK) result = HandleDescriptorText(descriptor);
    if (result == MUSICTAG_OK) result = MusicTagAsfReportUfid(this, &descriptor);
    return result;
  };
  return ForEachRecord<MusicTagAsfDescriptor>(stream_.object, object, onRecord);
}

// Serves descriptors and library records alike, which is why it takes a position and length and
// not a record. Without the matching callback the value is not even looked at, so its errors do
// not show up then.
int32_t MusicTagAsfReader::HandleValue(int32_t kind, int64_t position, int64_t length) {
  IMusicTagSource* stream = stream_.object;
  int64_t offset = 0;
  int64_t size = 0;
  int32_t result = MUSICTAG_OK;
  if (kind == MUSICTAG_ASF_ATTR_ANALYSIS && HasAnalysisCallback()) {
    if ((result = AnalysisRange(stream, position, length, &offset, &size)) != MUSICTAG_OK) return result;
    return ReportAnalysis(offset, size);
  }
  if (kind == MUSICTAG_ASF_ATTR_PICTURE && HasPictureCallback()) {
    uint8_t pictureType = 0;
    uint32_t format = MUSICTAG_FORMAT_UNKNOWN;
    result = PictureRange(stream, position, length, &offset, &size, &pictureType, &format);
    if (result != MUSICTAG_OK) return result;
    return ReportPicture(offset, size, pictureType, format);
  }
  return MUSICTAG_OK;
}

int32_t MusicTagAsfReader::HandleDescriptorText(const MusicTagAsfDescriptor& descriptor) {
  if (!HasTextCallback()) return MUSICTAG_OK;
  int32_t field = -1;
  switch (MusicTagAsfAttributeKind(descriptor)) {
    case MUSICTAG_ASF_ATTR_ALBUM: field = MUSICTAG_FIELD_ALBUM; break;
    case MUSICTAG_ASF_ATTR_ALBUM_ARTIST: field = MUSICTAG_FIELD_ALBUM_ARTIST; break;
    case MUSICTAG_ASF_ATTR_GENRE: field = MUSICTAG_FIELD_GENRE; break;
    case MUSICTAG_ASF_ATTR_YEAR: field = MUSICTAG_FIELD_YEAR; break;
    case MUSICTAG_ASF_ATTR_TRACK: field = MUSICTAG_FIELD_TRACK; break;
    default: return MUSICTAG_OK;
  }
  // Type 3 is a 32-bit number, stored little-endian: the bytes 07 00 00 00 give the text "7". It
  // is reported with its NUL, hence a length of 2. Bytes after the first four are ignored.
  if (field == MUSICTAG_FIELD_TRACK && descriptor.valueType == 3) {
    uint8_t value[4];
    if (descriptor.valueLength < sizeof value) return MUSICTAG_E_MALFORMED;
    int32_t result = ReadAt(descriptor.valuePosition, value, sizeof value);
    if (result != MUSICTAG_OK) return result;
    const uint32_t number = uint32_t{value[3]} << 24 | uint32_t{value[2]} << 16 | uint32_t{value[1]} << 8 | value[0];
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(number));
    return ReportText(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length + 1), field,
                      MUSICTAG_ENC_LATIN1);
  }
  // A track number is reported from a number or a text, type 0, and is skipped quietly for other
  // types. The remaining fields are read as text whatever their type says.
  if (field == MUSICTAG_FIELD_TRACK && descriptor.valueType != 0) return MUSICTAG_OK;
  uint8_t bytes[kMusicTagMaxText];
  const size_t count = std::min<size_t>(descriptor.valueLength, sizeof bytes);
  int32_t result = ReadAt(descriptor.valuePosition, bytes, count);
  if (result != MUSICTAG_OK) return result;
  return ReportText(bytes, static_cast<uint32_t>(count), field, MusicTagUtf16EncodingOf(bytes, count));
}

int32_t MusicTagAsfReader::HandleHeaderExtension(const MusicTagAsfObjectHeader& object) {
  if (!MusicTagAsfIsGuid(object.guid, MUSICTAG_ASF_HEADER_EXTENSION)) return MUSICTAG_OK;
  IMusicTagSource* stream = stream_.object;
  MusicTagPositionGuard guard;
  int32_t result = guard.Arm(stream);
  const int64_t end = object.bodyPosition + object.BodySize();
  // Tested before the prefix is skipped, because the seek would otherwise leave the object. A body
  // of exactly 22 bytes is valid and has no children.
  if (object.BodySize() < kHeaderExtensionPrefix) return MUSICTAG_E_MALFORMED;
  if (result == MUSICTAG_OK) result = stream->Seek(kHeaderExtensionPrefix, 1);
  // This object has no child count, so just the end of the body stops the loop.
  while (result == MUSICTAG_OK) {
    int64_t here = 0;
    if ((result = stream->Tell(&here)) != MUSICTAG_OK || here >= end) break;
    MusicTagAsfObjectHeader child;
    if ((result = child.Read(stream)) != MUSICTAG_OK) break;
    if ((result = MusicTagCheckRange(stream, child.bodyPosition, child.BodySize())) != MUSICTAG_OK) break;
    if ((result = HandleMetadataLibrary(child)) != MUSICTAG_OK) break;
    result = stream->Seek(child.bodyPosition + child.BodySize(), 0);
  }
  return result;
}

// Of the library records, pictures and analysis data are reported; texts and the unique file
// identifier come from the extended content description alone.
int32_t MusicTagAsfReader::HandleMetadataLibrary(const MusicTagAsfObjectHeader& object) {
  if (!MusicTagAsfIsGuid(object.guid, MUSICTAG_ASF_METADATA_LIBRARY)) return MUSICTAG_OK;
  auto onRecord = [this](const MusicTagAsfLibraryRecord& record) {
    return HandleValue(MusicTagAsfLibraryAttributeKind(record), record.dataPosition, record.dataLength);
  };
  return ForEachRecord<MusicTagAsfLibraryRecord>(stream_.object, object, onRecord);
}

// A missing descriptor is an error, but a missing reader or callback just means that there is
// nobody to tell, so the result is OK.
int32_t MusicTagAsfReportUfid(MusicTagAsfReader* reader, const MusicTagAsfDescriptor* descriptor) {
  if (descriptor == nullptr) return MUSICTAG_E_ARG;
  if (reader == nullptr || !reader->HasUfidCallback()) return MUSICTAG_OK;
  if (MusicTagAsfAttributeKind(*descriptor) != MUSICTAG_ASF_ATTR_UFID) return MUSICTAG_OK;
  return reader->ReportUfid(descriptor->valuePosition, descriptor->valueLength);
}

int32_t MusicTagCreateAsfReader(IMusicTagSource* source, MusicTagReader** out, bool ownsSource) {
  // The holder is made before the arguments are checked, so a source handed over with ownsSource
  // is released on the failing paths too. The caller must then not use or free it, whatever the
  // result.
  MusicTagOwned<IMusicTagSource> holder(source, ownsSource);
  if (source == nullptr || out == nullptr) return MUSICTAG_E_ARG;
  int32_t result = source->Seek(0, 0);
  if (result != MUSICTAG_OK) return result;
  auto* reader = new (std::nothrow) MusicTagAsfReader();
  if (reader == nullptr) return MUSICTAG_E_NOMEM;
  // *out is written only after Open has succeeded; on failure the caller's pointer keeps its
  // value.
  if ((result = reader->Open(holder)) != MUSICTAG_OK) {
    delete reader;
    return result;
  }
  *out = reader;
  return MUSICTAG_OK;
}
