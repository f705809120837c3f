/*
 * Decodes ID3v2 tags of versions 2.2, 2.3 and 2.4 into a music record. Id3v2ReadTagAt sets up a
 * process, ReadTag checks the tag header and loads the whole body, and ApplyTagBody walks the
 * frames, choosing a header reader by version and giving each frame to ApplyTo, which fills the
 * record. Frames only point into the loaded body, so none may be used after that buffer is gone.
 * position_ has to be set before ApplyTo, since ParsePicture computes the picture's file offset
 * from it. ApplySingleFrame enters the same path with one frame that comes without a tag around
 * it.
 */
#include "music/TjxId3v2Process.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "SysIoText.h"

namespace {

// Frame sizes above this are taken as corrupt.
constexpr uint64_t kMaximumFrameSize = 0x3FFFFFFF;
// The cut is made before a genre number is resolved, so a name taken from the tables is not
// shortened.
constexpr size_t kMaximumGenreBytes = 127;

// The index is the genre number stored in files, so entries must keep their places: 0 is "Blues",
// 17 is "Rock" and 147 is "Synthpop".
const char* const kGenreNames[148] = {"Blues",
                                      "Classic Rock",
                                      "Country",
                                      "Dance",
                                      "Disco",
                                      "Funk",
                                      "Grunge",
                                      "Hip-Hop",
                                      "Jazz",
                                      "Metal",
                                      "New Age",
                                      "Oldies",
                                      "Other",
                                      "Pop",
                                      "R&B",
                                      "Rap",
                                      "Reggae",
                                      "Rock",
                                      "Techno",
                                      "Industrial",
                                      "Alternative",
                                      "Ska",
                                      "Death Metal",
                                      "Pranks",
                                      "Soundtrack",
                                      "Euro-Techno",
                                      "Ambient",
                                      "Trip-Hop",
                                      "Vocal",
                                      "Jazz+Funk",
                                      "Fusion",
                                      "Trance",
                                      "Classical",
                                      "Instrumental",
                                      "Acid",
                                      "House",
                                      "Game",
                                      "Sound Clip",
                                      "Gospel",
                                      "Noise",
                                      "AlternRock",
                                      "Bass",
                                      "Soul",
                                      "Punk",
                                      "Space",
                                      "Meditative",
                                      "Instrumental Pop",
                                      "Instrumental Rock",
                                      "Ethnic",
                                      "Gothic",
                                      "Darkwave",
                                      "Techno-Industrial",
                                      "Electronic",
                                      "Pop-Folk",
                                      "Eurodance",
                                      "Dream",
                                      "Southern Rock",
                                      "Comedy",
                                      "Cult",
                                      "Gangsta",
                                      "Top 40",
                                      "Christian Rap",
                                      "Pop/Funk",
                                      "Jungle",
                                      "Native American",
                                      "Cabaret",
                                      "New Wave",
                                      "Psychadelic",
                                      "Rave",
                                      "Showtunes",
                                      "Trailer",
                                      "Lo-Fi",
                                      "Tribal",
                                      "Acid Punk",
                                      "Acid Jazz",
                                      "Polka",
                                      "Retro",
                                      "Musical",
                                      "Rock & Roll",
                                      "Hard Rock",
                                      "Folk",
                                      "Folk/Rock",
                                      "National Folk",
                                      "Swing",
                                      "Fast-Fusion",
                                      "Bebob",
                                      "Latin",
                                      "Revival",
                                      "Celtic",
                                      "Bluegrass",
                                      "Avantgarde",
                                      "Gothic Rock",
                                      "Progressive Rock",
                                      "Psychedelic Rock",
                                      "Symphonic Rock",
                                      "Slow Rock",
                                      "Big Band",
                                      "Chorus",
                                      "Easy Listening",
                                      "Acoustic",
                                      "Humour",
                                      "Speech",
                                      "Chanson",
                                      "Opera",
                                      "Chamber Music",
                                      "Sonata",
                                      "Symphony",
                                      "Booty Bass",
                                      "Primus",
                                      "Porn Groove",
                                      "Satire",
                                      "Slow Jam",
                                      "Club",
                                      "Tango",
                                      "Samba",
                                      "Folklore",
                                      "Ballad",
                                      "Power Ballad",
                                      "Rhythmic Soul",
                                      "Freestyle",
                                      "Duet",
                                      "Punk Rock",
                                      "Drum Solo",
                                      "A Cappella",
                                      "Euro-House",
                                      "Dance Hall",
                                      "Goa",
                                      "Drum & Bass",
                                      "Club-House",
                                      "Hardcore",
                                      "Terror",
                                      "Indie",
                                      "BritPop",
                                      "Negerpunk",
                                      "Polsk Punk",
                                      "Beat",
                                      "Christian Gangsta Rap",
                                      "Heavy Metal",
                                      "Black Metal",
                                      "Crossover",
                                      "Contemporary Christian",
                                      "Christian Rock",
                                      "Merengue",
                                      "Salsa",
                                      "Thrash Metal",
                                      "Anime",
                                      "JPop",
                                      "Synthpop"};

// Entry 0 stands for genre number 248 and entry 7 for 255.
const char* const kExtraGenreNames[8] = {"Heavy Rock(J)",    "Doom Rock(J)", "J-POP(J)",     "Seiyu(J)",
                                         "Tecno Ambient(J)", "Moemoe(J)",    "Tokusatsu(J)", "Anime(J)"};

// A three-letter v2.2 frame id and the four-letter id that ApplyTo knows. Exactly 3 and 4 bytes
// are read from the strings, so neither may be shorter.
struct FrameIdPair {
  const char* v22;
  const char* v23;
};

// An id without a pair here is stepped over by ReadV22, so a v2.2 frame needs an entry before
// ApplyTo can see it.
const FrameIdPair kV22Ids[] = {{"COM", "COMM"}, {"TCR", "TCOP"}, {"TP1", "TPE1"}, {"GEO", "GEOB"}, {"TDA", "TDAT"},
                               {"TPA", "TPOS"}, {"PIC", "APIC"}, {"TEN", "TENC"}, {"TRK", "TRCK"}, {"TAL", "TALB"},
                               {"TOA", "TOPE"}, {"TSS", "TSSE"}, {"TBP", "TBPM"}, {"TOR", "TORY"}, {"TT2", "TIT2"},
                               {"TCO", "TCON"}, {"TCM", "TCOM"}, {"TYE", "TYER"}, {"WXX", "WXXX"}};

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Seven bits count in each byte, the top bit being dropped: 00 00 02 01 gives 2 * 128 + 1 = 257,
// where BigEndian32 gives 513.
uint32_t Synchsafe32(const uint8_t* p) {
  return (uint32_t{p[0] & 0x7Fu} << 21) | (uint32_t{p[1] & 0x7Fu} << 14) | (uint32_t{p[2] & 0x7Fu} << 7) |
         (p[3] & 0x7Fu);
}

// Length of the text before a NUL, never past the end.
size_t BoundedLength(const uint8_t* bytes, size_t size) {
  // With a size of 0 nothing is found and the length is 0, which is what a text frame holding just
  // its encoding byte needs.
  const void* nul = std::memchr(bytes, 0, size);
  return nul == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes);
}

// UTF-16 units before a zero unit, never past the end.
size_t BoundedUnits(const uint8_t* bytes, size_t size) {
  // Only whole units count, so an odd last byte is dropped: 5 bytes give at most 2 units.
  size_t units = 0;
  while ((units + 1) * 2 <= size && (bytes[units * 2] != 0 || bytes[units * 2 + 1] != 0)) ++units;
  return units;
}

// The caller must have 2 * units readable bytes and no zero unit among them, as BoundedUnits
// ensures, because the conversion takes a zero-terminated text. A failed conversion gives an empty
// text.
std::string Utf16ToUtf8(const uint8_t* bytes, size_t units, bool bigEndian) {
  std::u16string wide(units, u'\0');
  for (size_t i = 0; i < units; ++i) {
    uint8_t first = bytes[2 * i];
    uint8_t second = bytes[2 * i + 1];
    wide[i] = static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
  }
  std::string out;
  if (SysIoWideToUtf8(wide.c_str(), out) < 0) out.clear();
  return out;
}

bool ContainsText(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Matches the bare "PNG" that a v2.2 picture carries in place of a MIME type, which the lower-case
// search does not find.
bool StartsWithPngIgnoringCase(const std::string& text) {
  return text.size() >= 3 && std::toupper(static_cast<unsigned char>(text[0])) == 'P' &&
         std::toupper(static_cast<unsigned char>(text[1])) == 'N' &&
         std::toupper(static_cast<unsigned char>(text[2])) == 'G';
}

}  // namespace

// Null for numbers in neither table, that is below 0, from 148 to 247 and above 255. The number
// comes in as 64 bits so that a large one is not narrowed into range first; 250 gives "J-POP(J)".
// The names are static and must not be freed.
const char* Id3GenreName(int64_t number) {
  if (number >= 0 && number <= 147) return kGenreNames[number];
  if (number >= 248 && number <= 255) return kExtraGenreNames[number - 248];
  return nullptr;
}

// Stores a view, not a copy: the bytes must stay in place, unchanged, while the frame is in use.
void TjxId3v2Frame::SetBody(const uint8_t* bytes, uint32_t size) {
  body = bytes;
  bodySize = size;
}

// Returns the frame's full length, its ten header bytes included, or -1 when the header or body
// does not fit in the bytes left. A failure leaves the frame as it was.
int64_t TjxId3v2Frame::ReadV24(TjxId3v2Frame* frame, const uint8_t* bytes, uint64_t bytesLeft) {
  if (bytesLeft < 10) return -1;
  // A synchsafe size never has its last byte's top bit set, so a set bit means a plain big-endian
  // size: 00 00 00 C9 is read as 201, and so is the synchsafe 00 00 01 49.
  uint64_t size = (bytes[7] & 0x80) != 0 ? BigEndian32(bytes + 4) : Synchsafe32(bytes + 4);
  // The length test above keeps bytesLeft - 10 from wrapping round.
  if (size > kMaximumFrameSize || size > bytesLeft - 10) return -1;
  std::memcpy(frame->id, bytes, 4);
  frame->flags = static_cast<uint16_t>((bytes[8] << 8) | bytes[9]);
  frame->SetBody(bytes + 10, static_cast<uint32_t>(size));
  return static_cast<int64_t>(size + 10);
}

// Same contract as ReadV24, but the size is always a plain 32-bit number: 00 00 01 49 is 329 here.
int64_t TjxId3v2Frame::ReadV23(TjxId3v2Frame* frame, const uint8_t* bytes, uint64_t bytesLeft) {
  if (bytesLeft < 10) return -1;
  uint64_t size = BigEndian32(bytes + 4);
  if (size > kMaximumFrameSize || size > bytesLeft - 10) return -1;
  std::memcpy(frame->id, bytes, 4);
  frame->flags = static_cast<uint16_t>((bytes[8] << 8) | bytes[9]);
  frame->SetBody(bytes + 10, static_cast<uint32_t>(size));
  return static_cast<int64_t>(size + 10);
}

// The v2.2 header has six bytes, a three-letter id and a 24-bit size, and no flags. A known frame
// gives its full length, a frame that does not fit gives -1.
int64_t TjxId3v2Frame::ReadV22(TjxId3v2Frame* frame, const uint8_t* bytes, uint64_t bytesLeft) {
  if (bytesLeft < 6) return -1;
  uint64_t size = (uint32_t{bytes[3]} << 16) | (uint32_t{bytes[4]} << 8) | bytes[5];
  if (size > bytesLeft - 6) return -1;
  const char* translated = nullptr;
  for (const FrameIdPair& pair : kV22Ids) {
    if (std::memcmp(bytes, pair.v22, 3) == 0) translated = pair.v23;
  }
  // The negated length tells ApplyTagBody how far to step over an unknown frame: a size of 20
  // gives -26. It is -6 at the nearest, so it cannot be confused with the -1 of a failure.
  if (translated == nullptr) return -static_cast<int64_t>(size + 6);
  std::memcpy(frame->id, translated, 4);
  frame->flags = 0;
  frame->SetBody(bytes + 6, static_cast<uint32_t>(size));
  return static_cast<int64_t>(size + 6);
}

// The first body byte names the encoding: 1 is UTF-16 with a byte order mark, 2 is big-endian
// UTF-16 without one, 3 is UTF-8, and 0 goes through SysIoTagTextToUtf8. False means there is no
// usable text, and ApplyTo then leaves the record's field alone.
bool TjxId3v2Frame::DecodeText() {
  text.clear();
  if (bodySize == 0) return false;
  const uint8_t* data = body;
  const uint8_t encoding = data[0];
  if (encoding == 1) {
    if (bodySize < 3) return false;
    bool bigEndian;
    // The mark decides the byte order and is not part of the text, which starts three bytes into
    // the body. Without a mark the order is unknown and the frame is refused.
    if (data[1] == 0xFF && data[2] == 0xFE) {
      bigEndian = false;
    } else if (data[1] == 0xFE && data[2] == 0xFF) {
      bigEndian = true;
    } else {
      return false;
    }
    size_t available = bodySize - 3;
    if (available / 2 == 1) return false;
    size_t units = BoundedUnits(data + 3, available);
    if (units == 0) return false;
    text = Utf16ToUtf8(data + 3, units, bigEndian);
  } else if (encoding == 2) {
    size_t units = BoundedUnits(data + 1, bodySize - 1);
    if (units == 0) return false;
    text = Utf16ToUtf8(data + 1, units, true);
  } else if (encoding == 3) {
    text.assign(reinterpret_cast<const char*>(data + 1), bodySize - 1);
  } else if (encoding == 0) {
    size_t length = BoundedLength(data + 1, bodySize - 1);
    text = SysIoTagTextToUtf8(reinterpret_cast<const char*>(data + 1), length);
    if (text.empty()) return false;
  } else {
    return false;
  }
  // The UTF-8 branch copies the whole body, so a terminator or further values after a NUL are cut
  // off here.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return !text.empty();
}

// Steps from marker to marker until the frame header FF C0. False means a byte other than FF stood
// where a marker belongs, which sends ParsePicture on to the PNG probe. Data that ends without FF
// C0 still gives true, with width and height left untouched, so the caller must clear them first.
bool ProbeJpegSize(const uint8_t* bytes, uint64_t size, uint32_t* width, uint32_t* height) {
  uint64_t position = 0;
  // Nine bytes are needed because the width ends at marker[8]. The subtraction cannot wrap, as the
  // loop is left once position passes size.
  while (size - position >= 9) {
    const uint8_t* marker = bytes + position;
    if (marker[0] != 0xFF) return false;
    if (marker[1] == 0xC0) {
      *height = (uint32_t{marker[5]} << 8) | marker[6];
      *width = (uint32_t{marker[7]} << 8) | marker[8];
      return true;
    }
    // These markers stand alone, with no length after them.
    if (marker[1] >= 0xD0 && marker[1] <= 0xD9) {
      position += 2;
    } else {
      // The stored length counts its own two bytes but not the marker: FF E0 00 10 moves on by 2 +
      // 16 = 18. Even a length of 0 moves forward by 2.
      position += 2 + ((uint32_t{marker[2]} << 8) | marker[3]);
    }
    if (position > size) break;
  }
  return true;
}

bool ProbePngSize(const uint8_t* bytes, uint64_t size, uint32_t* width, uint32_t* height) {
  static const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // The signature takes 8 bytes and the chunk length 4, then the name IHDR stands at 12, the width
  // at 16 and the height at 20, so 24 bytes are enough.
  if (size < 24 || std::memcmp(bytes, kSignature, 8) != 0 || std::memcmp(bytes + 12, "IHDR", 4) != 0) {
    return false;
  }
  *width = BigEndian32(bytes + 16);
  *height = BigEndian32(bytes + 20);
  return true;
}

// Finds the image behind the encoding byte, MIME type, picture type and description, and records
// its place in the file and its size; the image is not copied. headerLength is that of the frame
// header, 6 in v2.2 and otherwise 10. False leaves the offset and size unset by this call.
bool TjxId3v2Frame::ParsePicture(TjxId3v2Process* process, uint32_t headerLength) {
  const uint64_t b = bodySize;
  if (b <= 3) return false;
  const uint8_t* data = body;
  std::string mime;
  uint64_t d0;
  if (process->version_ >= 0x0300) {
    size_t mimeLength = BoundedLength(data + 1, b - 1);
    if (1 + mimeLength + 4 >= b) return false;
    mime.assign(reinterpret_cast<const char*>(data + 1), mimeLength);
    // d0 is the last byte before the picture type: the NUL behind the MIME type here, the third
    // format letter in v2.2. That lets both layouts share the arithmetic below; "image/jpeg" gives
    // d0 = 11 and a description at 13.
    d0 = 1 + mimeLength;
  } else {
    mime.assign(reinterpret_cast<const char*>(data + 1), 3);
    d0 = 3;
  }
  const uint64_t descriptionStart = d0 + 2;
  if (descriptionStart >= b) return false;
  const uint8_t* description = data + descriptionStart;
  const uint64_t descriptionRoom = b - descriptionStart;
  uint64_t descriptionLength = 0;
  // FF D8 opens a JPEG, so the image starts right here and there is no description to skip.
  if (!(descriptionRoom >= 2 && description[0] == 0xFF && description[1] == 0xD8)) {
    const uint8_t encoding = data[0];
    if (encoding > 3) return false;
    if (encoding == 1 || encoding == 2) {
      // The units before the terminator, a byte order mark among them, plus two bytes for the
      // terminator itself.
      descriptionLength = BoundedUnits(description, descriptionRoom) * 2 + 2;
    } else {
      descriptionLength = BoundedLength(description, descriptionRoom) + 1;
    }
    if (descriptionLength + d0 + 4 >= b) return false;
  }
  // With "image/jpeg" and an empty one-byte description, d is 11 + 1 + 2 = 14.
  const uint64_t d = d0 + descriptionLength + 2;
  if (d >= b) return false;
  // The picture's offset in the file. With a tag base of 0, a first frame at position 10, a
  // ten-byte frame header and d = 14, the image starts at 34.
  pictureOffset = process->tagBaseOffset_ + static_cast<uint64_t>(process->position_) + headerLength + d;
  pictureSize = b - d;
  // The codec follows the MIME text, not the image bytes. An empty or unknown type counts as JPEG,
  // and so does one that names both formats.
  bool png = !mime.empty() && !ContainsText(mime, "jpg") && !ContainsText(mime, "jpeg") &&
             (ContainsText(mime, "png") || StartsWithPngIgnoringCase(mime));
  pictureCodec = png ? kMusicIconPng : kMusicIconJpeg;
  pictureWidth = 0;
  pictureHeight = 0;
  const uint8_t* image = data + d;
  // When neither probe finds a size, both stay 0, and ApplyTo then lets a later picture replace
  // this one.
  if (!ProbeJpegSize(image, pictureSize, &pictureWidth, &pictureHeight) && pictureSize >= 32) {
    ProbePngSize(image, pictureSize, &pictureWidth, &pictureHeight);
  }
  return true;
}

// "(17)" and "(17)Live" both become "Rock", the text after the number being dropped. A doubled
// bracket is an escape, so "((Live)" becomes "(Live)". A number without a name, as in "(200)",
// leaves the text unchanged.
void Id3v2ResolveGenre(std::string* text) {
  if (text->size() < 2 || (*text)[0] != '(') return;
  if ((*text)[1] == '(') {
    text->erase(0, 1);
    return;
  }
  if (!std::isdigit(static_cast<unsigned char>((*text)[1]))) return;
  // A number too large for long is held at the limit, which is outside both tables, so it cannot
  // pick a wrong name.
  long number = std::strtol(text->c_str() + 1, nullptr, 10);
  const char* name = Id3GenreName(number);
  if (name != nullptr) *text = name;
}

// Writes one frame's content to the record and ignores ids it does not know. A text frame that
// appears twice overwrites the earlier value, so the last usable one stays.
void TjxId3v2Frame::ApplyTo(TjxId3v2Frame* frame, TjxId3v2Process* process) {
  MusicInfoRecord* record = process->record_;
  const std::string id(frame->id, 4);
  if (id == "APIC") {
    // Once a picture with known dimensions is stored, later ones are only counted. Until then each
    // picture that parses replaces the one before it.
    if (process->pictureCount_ != 0) {
      ++process->pictureCount_;
      return;
    }
    // In an unsynchronised tag the stored picture still holds the inserted zeros, and offsets
    // count bytes after their removal: no place in the file holds the picture as decoded.
    if (process->unsynchronised_) return;
    uint32_t headerLength = process->version_ == 0x0200 ? 6 : 10;
    if (!frame->ParsePicture(process, headerLength)) return;
    record->iconOffset = frame->pictureOffset;
    record->iconSize = frame->pictureSize;
    record->iconCodec = frame->pictureCodec;
    record->iconWidth = frame->pictureWidth;
    record->iconHeight = frame->pictureHeight;
    if (frame->pictureWidth != 0 && frame->pictureHeight != 0) process->pictureCount_ = 1;
    return;
  }
  if (id[0] != 'T') return;
  if (!frame->DecodeText()) return;
  const std::string& text = frame->text;
  if (id == "TIT2") {
    record->title = text;
  } else if (id == "TPE1") {
    record->artist = text;
  } else if (id == "TPE2") {
    record->albumArtist = text;
  } else if (id == "TALB") {
    record->albumName = text;
  } else if (id == "TYER" || id == "TORY") {
    // Both ids fill the same field, so the later frame in the tag wins.
    record->releasedDate = text;
  } else if (id == "TCON") {
    std::string genre = text.substr(0, kMaximumGenreBytes);
    Id3v2ResolveGenre(&genre);
    record->genre = genre;
  } else if (id == "TRCK") {
    // "7/12" gives 7, and text without a number sets 0, unlike the disc number below, which then
    // keeps its value.
    record->trackNumber = MusicLeadingNumber(text);
  } else if (id == "TPOS") {
    // DecodeText has returned true, so the text has a first character; the cast keeps bytes above
    // 127 from reaching isdigit as negative values.
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
      record->discNumber = static_cast<uint32_t>(MusicLeadingNumber(text));
    }
  }
}

// Changes the body in place and then walks its frames. The frames applied before a damaged one
// keep their effect, and the result is still true.
bool TjxId3v2Process::ApplyTagBody(const uint8_t* header, uint8_t* body, size_t size) {
  const uint8_t flagsByte = header[5];
  if ((flagsByte & 0x80) != 0) {
    size_t out = 0;
    // Drops the zero that was inserted after each FF: FF 00 E0 becomes FF E0, and FF 00 00 becomes
    // FF 00. Writing never overtakes reading, so body[in - 1] still holds the stored byte when it
    // is tested.
    for (size_t in = 0; in < size; ++in) {
      if (body[in] == 0x00 && in > 0 && body[in - 1] == 0xFF) continue;
      body[out++] = body[in];
    }
    size = out;
    unsynchronised_ = true;
  }
  uint64_t offset = 0;
  if (version_ != 0x0200 && (flagsByte & 0x40) != 0) {
    if (size < 4) return false;
    uint64_t extended = uint64_t{Synchsafe32(body)} + 4;
    if (extended > size) return false;
    offset = extended;
  }
  TjxId3v2Frame frame;
  // A zero where a frame id should start is padding, and the walk ends there. Each turn moves on
  // by at least the six bytes of a v2.2 header.
  while (offset < size && body[offset] != 0) {
    // Counted from the start of the tag, hence the 10 for the tag header that is not in the body.
    position_ = static_cast<int64_t>(10 + offset);
    const uint8_t* bytes = body + offset;
    const uint64_t left = size - offset;
    int64_t length;
    if (version_ == 0x0200) {
      length = TjxId3v2Frame::ReadV22(&frame, bytes, left);
    } else if (version_ == 0x0300) {
      length = TjxId3v2Frame::ReadV23(&frame, bytes, left);
    } else {
      length = TjxId3v2Frame::ReadV24(&frame, bytes, left);
    }
    // The length of a damaged frame cannot be relied on, so there is no way to find the next one.
    if (length == 0 || length == -1) break;
    if (length < -1) {
      offset += static_cast<uint64_t>(-length);
      continue;
    }
    if (frame.bodySize != 0) TjxId3v2Frame::ApplyTo(&frame, this);
    offset += static_cast<uint64_t>(length);
  }
  return true;
}

// The file must stand just behind the ten header bytes, because the body is read from the current
// position. tagSize is written on success alone; after a failure, fields that earlier frames
// filled stay in the record.
bool TjxId3v2Process::ReadTag(uint64_t* tagSize, TjxId3v2Process* process, const uint8_t* header,
                              PromoterCommonFileIF* file) {
  if (std::memcmp(header, "ID3", 3) != 0) return false;
  // Major version and revision form one number: 03 00 gives 0x0300. 03 01 is handled as 0x0400,
  // and other revisions are refused.
  uint16_t version = static_cast<uint16_t>(header[3] * 256 + header[4]);
  if (version == 0x0301) version = 0x0400;
  if (version != 0x0200 && version != 0x0300 && version != 0x0400) return false;
  process->version_ = version;
  // Four times seven bits keep this below 256 MiB; the ten header bytes are not counted in it.
  const uint32_t size = Synchsafe32(header + 6);
  // A size beyond the file can only end in a short read; refuse it before allocating.
  if (file->fileSize_ != 0 && size > file->fileSize_) return false;
  // Read whole, then every frame is viewed in place: no frame is copied out of it.
  std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
  if (!body) return false;
  if (size != 0 && !file->ReadExact(size, body.get())) return false;
  // Decoding builds strings, so memory can run out during the walk; the tag then counts as
  // unreadable and no exception leaves this method.
  try {
    if (!process->ApplyTagBody(header, body.get(), size)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  *tagSize = 10 + uint64_t{size};
  return true;
}

// The payload holds a four-byte id, two flag bytes and the body, without a size field, so the
// caller's size sets the body's length. bodyFileOffset is where the body, not the payload, starts
// in the file.
void TjxId3v2Process::ApplySingleFrame(const uint8_t* payload, uint32_t size, uint64_t bodyFileOffset) {
  if (size < 6) return;
  TjxId3v2Frame frame;
  std::memcpy(frame.id, payload, 4);
  frame.flags = static_cast<uint16_t>((payload[4] << 8) | payload[5]);
  frame.SetBody(payload + 6, size - 6);
  tagBaseOffset_ = 0;
  // ParsePicture adds a frame header of 10 bytes that is not present here, so it is taken off
  // first: a body at 500 with d = 14 gives 490 + 10 + 14 = 514. version_ is left as it is and must
  // not be 0x0200, for which 6 would be added.
  position_ = static_cast<int64_t>(bodyFileOffset) - 10;
  if (frame.bodySize != 0) TjxId3v2Frame::ApplyTo(&frame, this);
}

uint32_t Id3v2ReadTagAt(const uint8_t* header, MusicInfoRecord* record, PromoterCommonFileIF* file,
                        const std::string& path, uint64_t* tagSize) {
  // Each tag gets its own process, so the picture count of one tag does not hold back a picture in
  // the next.
  TjxId3v2Process process(&path, record);
  return TjxId3v2Process::ReadTag(tagSize, &process, header, file) ? 0 : 1;
}
