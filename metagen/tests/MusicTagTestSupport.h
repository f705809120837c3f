/*
 * Supplies what the music-tag tests share: builders that put together ID3, MP4 and KRMDF bytes, a
 * temporary folder to write them to, and media produced by a script. Tests either write crafted
 * bytes to a file and open it through a handle wrapper, or wrap them in a memory source that
 * counts the reads. A recorder collects what a parse reports, and a decoder turns reported texts
 * into UTF-8 for comparison. The temporary folder and the media are created on first use and
 * shared by the whole process.
 */
#pragma once

// Shared pieces of the music-tag tests: the media that mutagen and ffmpeg make once per test
// program, byte builders for crafted files, and a decoder of reported texts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "XpUtf.h"
#include "parsers/musictag/MusicTagReader.h"

namespace musictag_test {

namespace fs = std::filesystem;

inline std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// The character list keeps zero bytes, which a C string would end at: 300 gives 00 00 01 2C.
inline std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string Le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// The low half goes first, and each half is itself written low byte first.
inline std::string Le64(uint64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32)); }
// ID3v2 sizes with seven bits per byte and the top bit clear: 300 is 2 * 128 + 44 and gives 00 00
// 02 2C. Bits above the 28th are dropped, so the value must stay below 2^28.
inline std::string Synchsafe(uint32_t v) {
  return {static_cast<char>(v >> 21 & 0x7F), static_cast<char>(v >> 14 & 0x7F), static_cast<char>(v >> 7 & 0x7F),
          static_cast<char>(v & 0x7F)};
}
// Right for ASCII only, since each character simply gets a zero as its high byte.
inline std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// ID3v2 pieces.
inline std::string Id3Tag(const std::string& frames, uint8_t major = 3, const char* magic = "ID3",
                          uint8_t revision = 0) {
  // Three letters, version, revision, a zero flags byte and the size: ten bytes of header, which
  // the size itself does not count. Padding belongs in the frames argument, otherwise it ends up
  // behind the tag.
  return std::string(magic, 3) + static_cast<char>(major) + static_cast<char>(revision) + '\0' +
         Synchsafe(static_cast<uint32_t>(frames.size())) + frames;
}
// Version 2.3 states the size as a plain 32-bit number, so a 300-byte body gives 00 00 01 2C; two
// flag bytes follow.
inline std::string Frame23(const char* id, const std::string& body) {
  return std::string(id, 4) + Be32(static_cast<uint32_t>(body.size())) + Be16(0) + body;
}
// Version 2.4 differs in the size alone, which is synchsafe. The same 300 bytes give 00 00 02 2C,
// so the two builders only agree for bodies below 128 bytes.
inline std::string Frame24(const char* id, const std::string& body) {
  return std::string(id, 4) + Synchsafe(static_cast<uint32_t>(body.size())) + Be16(0) + body;
}
// Version 2.2 has three-letter names, a three-byte size and no flags. Dropping the top byte of the
// size limits the body to less than 2^24 bytes.
inline std::string Frame22(const char* id, const std::string& body) {
  return std::string(id, 3) + Be32(static_cast<uint32_t>(body.size())).substr(1) + body;
}
// The leading zero is the encoding byte for Latin-1.
inline std::string TextBody(const std::string& latin1) { return std::string(1, '\0') + latin1; }

// MP4 pieces.
inline std::string Box(const char* type, const std::string& body) {
  // The size includes the eight bytes of size and type, so an empty body gives 8. Exactly four
  // characters of the type are used.
  return Be32(static_cast<uint32_t>(body.size() + 8)) + std::string(type, 4) + body;
}
// Puts four zero bytes, version and flags, in front of the body.
inline std::string FullBox(const char* type, const std::string& body) { return Box(type, Be32(0) + body); }
// The value follows the data type and four zero bytes, so "Title" makes a box of 8 + 8 + 5 = 21
// bytes.
inline std::string DataBox(uint32_t dataType, const std::string& value) {
  return Box("data", Be32(dataType) + Be32(0) + value);
}
// The 16-byte identifier belongs to the header, hence 24 instead of 8. The array reference makes
// the compiler refuse an identifier of another length.
inline std::string UuidBox(const uint8_t (&uuid)[16], const std::string& body) {
  return Be32(static_cast<uint32_t>(body.size() + 24)) + "uuid" + std::string(reinterpret_cast<const char*>(uuid), 16) +
         body;
}
// ftyp + moov(body) + mdat, the smallest file the MP4 readers accept.
inline std::string Mp4File(const std::string& moovBody) {
  return Box("ftyp", "M4A " + Be32(0)) + Box("moov", moovBody) + Box("mdat", "audio");
}
// Nests the items as moov, udta, meta, ilst, with the handler box in front of the list. Several
// items are passed as one string of boxes.
inline std::string IlstFile(const std::string& items) {
  return Mp4File(
      Box("udta", FullBox("meta", FullBox("hdlr", Be32(0) + "mdirappl" + std::string(9, '\0')) + Box("ilst", items))));
}

// A KRMDF chunk with the given kind and body.
inline std::string KrmdfChunk(const char* kind, const std::string& body, const char* group = "STAE") {
  // The header takes 20 bytes, and the size at its end counts the body alone, unlike that of an
  // MP4 box.
  return std::string(kind, 4) + std::string(group, 4) + "TAG3" + Be16(1) + Be16(1) +
         Be32(static_cast<uint32_t>(body.size())) + body;
}

// A file that cannot be opened reads as an empty string; the stamp check of the generated media
// relies on this.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A temporary folder removed when the test program ends.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "musictag-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer. If it
    // fails, the path stays empty and the destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }
  std::string Write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is returned. An existing file of the same name is replaced.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

// Being inline, the function has one folder for the whole program, so tests in different sources
// share its names. It is created at the first call and removed at exit.
inline const TempFolder& Scratch() {
  static TempFolder folder;
  return folder;
}

struct ExpectedItem {
  std::string kind;  // text, picture, analysis
  std::vector<std::string> fields;
};

// The bytes a "text" item expects (its second field is their hex form), without trailing NULs
// when asked.
inline std::string ExpectedText(const ExpectedItem& item, bool dropTrailingNuls) {
  std::string expected;
  // Two digits make one byte: "4869" gives "Hi". A single digit left at the end is ignored, and
  // the item must have at least two fields.
  for (size_t i = 0; i + 1 < item.fields[1].size(); i += 2) {
    expected += static_cast<char>(std::stoi(item.fields[1].substr(i, 2), nullptr, 16));
  }
  while (dropTrailingNuls && !expected.empty() && expected.back() == '\0') expected.pop_back();
  return expected;
}

// The files that mutagen and ffmpeg make. CTest runs every test in its own process, so they are
// made once per build tree (beside the test programs) and made again when the script changes.
class GeneratedMedia {
 public:
  // The static object makes the check, and if needed the making, happen once per process, on first
  // use.
  static const GeneratedMedia& Get() {
    static GeneratedMedia media;
    return media;
  }
  bool Ok() const { return ok_; }
  fs::path Path(const std::string& name) const { return folder_ / name; }
  std::string Bytes(const std::string& name) const { return ReadFile(Path(name)); }
  const std::multimap<std::string, ExpectedItem>& Expected() const { return expected_; }

 private:
  GeneratedMedia() {
    const std::string script = QLN_SOURCE_DIR "/metagen/tests/MusicTagMedia.py";
    // The stamp is a hash of the script's text, so editing the script is enough to have the media
    // made again.
    const std::string stamp = std::to_string(std::hash<std::string>{}(ReadFile(script)));
    folder_ = fs::path(QLN_BIN_DIR).parent_path() / "musictag-media";
    // A missing folder needs no check of its own: its stamp reads as empty and cannot match.
    if (ReadFile(folder_ / "stamp") != stamp || !fs::exists(folder_ / "expect.tsv")) Make(script, stamp);
    std::ifstream in(folder_ / "expect.tsv");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string file;
      ExpectedItem item;
      // A line holds the file name, the kind and then any number of fields, separated by tabs. The
      // multimap keeps several lines for one file in the order they were read.
      std::getline(fields, file, '\t');
      std::getline(fields, item.kind, '\t');
      for (std::string field; std::getline(fields, field, '\t');) item.fields.push_back(field);
      expected_.emplace(file, item);
    }
    // No expectations means the media are unusable, whatever the reason, including a script that
    // failed.
    ok_ = !expected_.empty();
  }

  // Makes the media in a private folder and moves it into place, so that test processes running
  // at the same time never see a half-made folder.
  void Make(const std::string& script, const std::string& stamp) {
    std::error_code ignored;
    // The process id keeps processes that run at once out of each other's folder. Being next to
    // the final folder, it can be moved there by a rename.
    const fs::path fresh = folder_.string() + ".tmp" + std::to_string(getpid());
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(fresh, ignored);
    fs::create_directories(fresh, ignored);
    // The script is stopped after 120 seconds, so a hanging tool cannot block the tests. Its
    // output and errors go to the log inside the new folder.
    const std::string command = "timeout 120 /usr/bin/python3 '" + script + "' '" + fresh.string() + "' > '" +
                                (fresh / "log.txt").string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
      folder_ = fresh;  // keep the log for the failure message
      return;
    }
    // Written only after the script succeeded, so a folder that has a stamp is complete.
    std::ofstream(fresh / "stamp") << stamp;
    // Checked again because another process may have put its folder in place while the script ran.
    if (ReadFile(folder_ / "stamp") != stamp) {
      const fs::path stale = folder_.string() + ".old" + std::to_string(getpid());
      // A rename cannot replace a folder that has files in it, so the old one is moved aside
      // first. On the first run there is none, and the ignored error covers that.
      fs::rename(folder_, stale, ignored);
      fs::rename(fresh, folder_, ignored);
      fs::remove_all(stale, ignored);
    }
    if (ReadFile(folder_ / "stamp") == stamp) {
      fs::remove_all(fresh, ignored);  // another process may have been first
    } else {
      // Neither this process nor another got a current folder into place, so this one goes on with
      // its private copy.
      folder_ = fresh;
    }
  }

  fs::path folder_;
  bool ok_ = false;
  std::multimap<std::string, ExpectedItem> expected_;
};

// A reported text as UTF-8, without trailing NULs.
inline std::string DecodeText(const std::string& bytes, int32_t encoding) {
  std::string out;
  if (encoding == MUSICTAG_ENC_LATIN1) {
    // A Latin-1 byte has the same value as its code point.
    for (unsigned char c : bytes) XpAppendUtf8(out, c);
  } else if (encoding == MUSICTAG_ENC_UTF8) {
    out = bytes;
  } else {
    const bool big = encoding == MUSICTAG_ENC_UTF16BE || encoding == MUSICTAG_ENC_UTF16BE_BOM;
    // The two bytes of the mark are left out of the text. The byte order comes from the reported
    // encoding and not from the mark.
    size_t start = encoding == MUSICTAG_ENC_UTF16BE_BOM || encoding == MUSICTAG_ENC_UTF16LE_BOM ? 2 : 0;
    // An odd byte at the end is dropped, as it makes no full unit.
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
      const auto hi = static_cast<unsigned char>(bytes[big ? i : i + 1]);
      const auto lo = static_cast<unsigned char>(bytes[big ? i + 1 : i]);
      uint32_t unit = static_cast<uint32_t>(hi << 8 | lo);
      if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
        const auto hi2 = static_cast<unsigned char>(bytes[big ? i + 2 : i + 3]);
        const auto lo2 = static_cast<unsigned char>(bytes[big ? i + 3 : i + 2]);
        // Joins a surrogate pair: D83C DFB5 gives 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5. The
        // extra step of two then passes over the second unit.
        unit = 0x10000 + ((unit - 0xD800) << 10) + ((hi2 << 8 | lo2) - 0xDC00);
        i += 2;
      }
      XpAppendUtf8(out, unit);
    }
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Opens a path with MusicTagOpen and owns the handle.
class OpenedFile {
 public:
  // MusicTagOpen returns null for a file it refuses, and the handle is then set up without a
  // reader, so tests look at IsOpen first.
  explicit OpenedFile(const std::string& path) { MusicTagInitHandle(&handle_, MusicTagOpen(path.c_str()), 1); }
  ~OpenedFile() { MusicTagClose(&handle_); }
  bool IsOpen() const { return handle_.reader != nullptr; }
  MusicTagHandle* Handle() { return &handle_; }

  // Text of a field (raw bytes and encoding); the result code of the query.
  int32_t Text(int32_t field, std::string* bytes, int32_t* encoding) {
    uint32_t length = 0;
    // Without a buffer, the call only reports length and encoding; the second call fills the
    // string sized from it.
    int32_t result = MusicTagGetTextField(&handle_, field, nullptr, &length, encoding);
    if (result != MUSICTAG_OK) return result;
    bytes->assign(length, '\0');
    return MusicTagGetTextField(&handle_, field, bytes->data(), &length, encoding);
  }
  std::string DecodedText(int32_t field) {
    std::string bytes;
    int32_t encoding = 0;
    // A marker instead of an empty string lets a comparison tell a failed query from a field that
    // is there but empty.
    if (Text(field, &bytes, &encoding) != MUSICTAG_OK) return "<none>";
    return DecodeText(bytes, encoding);
  }
  std::string ReadRange(uint32_t offset, uint32_t size) {
    std::string bytes(size, '\0');
    if (MusicTagReadBytes(&handle_, offset, size, 0, bytes.data(), size) != MUSICTAG_OK) return "<unreadable>";
    return bytes;
  }

 private:
  MusicTagHandle handle_;
};

// Collects what a reader's callbacks report during one parse.
struct Recorder {
  struct Picture {
    int64_t offset;
    int64_t size;
    uint8_t kind;
    uint32_t format;
  };
  std::vector<std::pair<int64_t, int64_t>> analyses;
  std::vector<Picture> pictures;
  std::vector<std::pair<int32_t, std::string>> texts;  // field, raw bytes
  // Runs parallel to the texts: entry i is the encoding of text i.
  std::vector<int32_t> encodings;
  std::vector<std::pair<int64_t, int64_t>> ufids;

  // Fills all four slots with this object as the user pointer, so the recorder must stay alive and
  // in place for every parse that follows. Each callback returns 0, which lets the pass run to its
  // end.
  void Install(MusicTagReader& reader) {
    reader.SetAnalysisObjectCallback(
        [](void* user, int64_t offset, int64_t size) {
          static_cast<Recorder*>(user)->analyses.emplace_back(offset, size);
          return 0;
        },
        this);
    reader.SetPictureCallback(
        [](void* user, int64_t offset, int64_t size, uint8_t kind, uint32_t format) {
          static_cast<Recorder*>(user)->pictures.push_back({offset, size, kind, format});
          return 0;
        },
        this);
    reader.SetTextFieldCallback(
        [](void* user, const uint8_t* bytes, uint32_t count, int32_t field, int32_t encoding) {
          auto* self = static_cast<Recorder*>(user);
          // Copies the bytes, so the record does not depend on the reader's buffer after the
          // callback returns.
          self->texts.emplace_back(field, std::string(reinterpret_cast<const char*>(bytes), count));
          self->encodings.push_back(encoding);
          return 0;
        },
        this);
    reader.SetUniqueFileIdCallbackForTesting(
        [](void* user, int64_t offset, int64_t size) {
          static_cast<Recorder*>(user)->ufids.emplace_back(offset, size);
          return 0;
        },
        this);
  }
};

// An output stream into a string, for the write operations.
class StringOutput : public MusicTagOutputStream {
 public:
  int32_t Write(const void* bytes, size_t n) override {
    data.append(static_cast<const char*>(bytes), n);
    return MUSICTAG_OK;
  }
  std::string data;
};

// A source over bytes in memory, counting the reads that reach it.
class MemorySource : public IMusicTagSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  int32_t Read(void* buffer, size_t n) override {
    // Counted before any check, so refused reads count too, while the ranges below list only those
    // that succeeded.
    ++reads;
    if (buffer == nullptr) return MUSICTAG_E_ARG;
    // The position may lie past the end after a seek, so that is tested first; the unsigned
    // subtraction would wrap otherwise. With 100 bytes and position 95, a read of 10 exceeds the 5
    // left: nothing is copied and the position stays.
    if (position_ > static_cast<int64_t>(bytes_.size()) || n > bytes_.size() - static_cast<size_t>(position_)) {
      return MUSICTAG_E_SHORTREAD;
    }
    std::copy_n(bytes_.data() + position_, n, static_cast<char*>(buffer));
    ranges.emplace_back(position_, static_cast<int64_t>(n));
    position_ += static_cast<int64_t>(n);
    return MUSICTAG_OK;
  }
  int32_t Seek(int64_t offset, int origin) override {
    ++seeks;
    // Origin 0 is the start, 1 the current position, and any other value counts from the end. Only
    // a target before the start is refused.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? position_ : static_cast<int64_t>(bytes_.size());
    if (base + offset < 0) return MUSICTAG_E_SEEK;
    position_ = base + offset;
    return MUSICTAG_OK;
  }
  int32_t Tell(int64_t* position) override {
    *position = position_;
    return MUSICTAG_OK;
  }
  int32_t GetSize(int64_t* size) override {
    *size = static_cast<int64_t>(bytes_.size());
    return MUSICTAG_OK;
  }
  int32_t Close() override { return MUSICTAG_OK; }

  int reads = 0;
  int seeks = 0;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // offset and size of every read

 private:
  std::string bytes_;
  int64_t position_ = 0;
};

// A buffered stream over bytes in memory (owning its source).
class MemoryStream {
 public:
  explicit MemoryStream(const std::string& bytes) : source_(new MemorySource(bytes)) {
    // The stream receives the source through this holder, while the plain pointer stays behind for
    // looking at the counters. Use it only as long as this object lives.
    MusicTagOwned<IMusicTagSource> holder(source_, true);
    stream_ = std::make_unique<MusicTagBufferedStream>(holder);
  }
  // Lets a test write stream->Read(...) and have the call go through the buffer; Source() reaches
  // the counters behind it.
  IMusicTagSource* operator->() const { return stream_.get(); }
  IMusicTagSource* Get() const { return stream_.get(); }
  MemorySource* Source() const { return source_; }

 private:
  MemorySource* source_;
  std::unique_ptr<MusicTagBufferedStream> stream_;
};

}  // namespace musictag_test
