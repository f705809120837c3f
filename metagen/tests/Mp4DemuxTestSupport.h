/*
 * Supplies tests with movie files, an opened demuxer and expected values. A path comes either from
 * ffmpeg through the recipe table or from nested box builders whose bytes are written to disk; a
 * Demuxer opens it, while the ffprobe helpers turn the same path into streams and packets. The
 * temporary folder and the table of generated files are function-local statics, so they are shared
 * by the whole process and built on first use. The box builders return plain byte vectors and are
 * combined from the inside out, because a box's size is known only once its payload is complete.
 */
#pragma once

// The demuxer tests' client (pread through one block buffer, a counting
// allocator), media made by ffmpeg once per test program, ffprobe as the oracle,
// and a small box writer for crafted files.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/Mp4DemuxFileClient.h"
#include "parsers/mp4demux/Mp4Demux.h"

namespace mp4demux_test {

using namespace mp4demux_client;

// The same three numbers as the first row of the budget test, where they yield pools of 1415578
// and 2123366 bytes.
constexpr Mp4DemuxOpenParams kVideoParserParams{0x360000, 60, 0};

// One opened movie; closing checks that the pools and the allocator are back to 0.
class Demuxer {
 public:
  // Results are stored instead of asserted, so a test can open a broken file and check the error
  // it gets.
  explicit Demuxer(const std::string& path, Mp4DemuxOpenParams params = kVideoParserParams) {
    OpenClientFile(path.c_str(), &file_);
    Mp4DemuxCallbacks callbacks = MakeCallbacks(&allocator_);
    createResult_ = Mp4DemuxCreateContext(&callbacks, &context_);
    if (createResult_ == MP4DEMUX_OK) openResult_ = Mp4DemuxOpenMovie(context_, &file_, &params, &movie_, &flags_);
  }
  ~Demuxer() { Close(); }
  // A copy would own the same context, movie and descriptor and release them a second time.
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Tears down in reverse order of creation: the movie, the context, then the file. The pool
  // counters live in the context, so they are read after the movie closes and before the context
  // goes. Each handle is reset once released, so a test may call this early and the destructor's
  // call then does nothing.
  void Close() {
    if (movie_) {
      Mp4DemuxCloseMovie(movie_);
      movie_ = nullptr;
      EXPECT_EQ(context_->pool1Used, 0u);
      EXPECT_EQ(context_->pool2Used, 0u);
    }
    if (context_) {
      Mp4DemuxDestroyContext(context_);
      context_ = nullptr;
      EXPECT_EQ(allocator_.live, 0);
    }
    if (file_.fd >= 0) ::close(file_.fd);
    file_.fd = -1;
  }

  uint32_t openResult() const { return openResult_; }
  uint32_t flags() const { return flags_; }
  Mp4DemuxMovie* movie() const { return movie_; }
  Mp4DemuxContext* context() const { return context_; }
  Allocator& allocator() { return allocator_; }
  ClientFile& file() { return file_; }

 private:
  ClientFile file_;
  Allocator allocator_;
  Mp4DemuxContext* context_ = nullptr;
  Mp4DemuxMovie* movie_ = nullptr;
  uint32_t createResult_ = 0;
  // Keeps this value when creating the context failed, so an open that was never tried cannot pass
  // for MP4DEMUX_OK.
  uint32_t openResult_ = 0xFFFFFFFF;
  uint32_t flags_ = 0;
};

// ---- Processes and temporary files ----------------------------------------------

// Runs a program with arguments (no shell) and returns its standard output; an
// exit status other than 0 clears ok.
inline std::string RunProgram(const std::vector<std::string>& argv, bool* ok = nullptr) {
  int pipeFds[2];
  // On this path ok keeps the value the caller gave it, so callers start it at false.
  if (pipe(pipeFds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    // Standard error is discarded to keep the tools' messages out of the test log; only standard
    // output is returned.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    // A bounded run: ffmpeg and ffprobe on tiny inputs finish in well under this.
    alarm(60);
    // The pending alarm survives the exec. If it fires, the program dies by a signal, WIFEXITED is
    // false and ok becomes false.
    execvp(args[0], args.data());
    // Reached only if the exec failed. _exit skips the exit handlers and static destructors
    // inherited from the parent; a plain exit could run TempFolder's destructor in the child and
    // delete the folder the tests are still using.
    _exit(127);
  }
  // The parent must drop its own write end, or the read loop would never see the end of the
  // output.
  close(pipeFds[1]);
  std::string output;
  char buffer[65536];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(got));
  close(pipeFds[0]);
  int status = 0;
  // Waiting comes after reading, since a child that fills the pipe blocks until someone drains it
  // and would never exit.
  waitpid(pid, &status, 0);
  if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

// A tool that cannot be started ends with status 127, so it reads as absent just like one that
// fails its version call.
inline bool HaveTool(const char* name) {
  bool ok = false;
  RunProgram({name, "-version"}, &ok);
  return ok;
}

// A temporary folder for the whole test program, removed at exit.
class TempFolder {
 public:
  static const std::filesystem::path& Path() {
    // Constructed on the first call and destroyed at normal program exit, which is when the folder
    // is deleted.
    static TempFolder folder;
    return folder.path_;
  }

 private:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qln-mp4demux-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern itself, so the string holds the real folder
    // name afterwards. A failure leaves the path empty, which the destructor tests before removing
    // anything.
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as an exception must not leave a
    // destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path path_;
};

// The stream is a temporary that closes at the end of its statement, so the bytes have been handed
// to the file before the path is returned. Using a name again replaces the earlier contents.
inline std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::path path = TempFolder::Path() / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path.string();
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- Generated media ------------------------------------------------------------

struct MediaRecipe {
  // Serves both as the key passed to GeneratedMedia and as the output file name, whose extension
  // tells ffmpeg which container to write.
  const char* name;
  std::vector<std::string> arguments;  // between the inputs and the output
  // True for the recipes whose movflags include frag_keyframe.
  bool fragmented;
};

// Input 0 is one second of 64x48 video at 25 frames per second, and input 1 is one second of sine
// tone. The order matters, because recipes select streams by input number, as in 0:v and 1:a.
inline const std::vector<std::string>& VideoAndAudioInputs() {
  static const std::vector<std::string> inputs = {
      "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1"};
  return inputs;
}

// The fragmented recipes come in pairs that differ by skip_trailer, which stops ffmpeg from
// writing the mfra index at the end, so each layout exists with and without it. Arguments land
// after the inputs and before the output, where ffmpeg applies them to the output.
inline const std::vector<MediaRecipe>& Recipes() {
  static const std::vector<MediaRecipe> recipes = {
      {"h264-bframes-faststart.mp4",
       {"-c:v", "libx264", "-bf", "2", "-g", "12", "-c:a", "aac", "-b:a", "16k", "-movflags", "+faststart"},
       false},
      {"mpeg4-ac3-moovlast.mp4", {"-c:v", "mpeg4", "-bf", "1", "-c:a", "ac3", "-ar", "48000", "-b:a", "64k"}, false},
      {"hevc-aac.mp4", {"-c:v", "libx265", "-x265-params", "log-level=none", "-c:a", "aac", "-b:a", "16k"}, false},
      {"alac.m4a", {"-vn", "-c:a", "alac"}, false},
      {"three-tracks.mp4",
       {"-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v", "libx264", "-c:a", "aac", "-b:a", "16k", "-metadata:s:a:1",
        "language=fra"},
       false},
      {"frag-empty-moov.mp4",
       {"-c:v", "libx264", "-bf", "2", "-g", "12", "-c:a", "aac", "-b:a", "16k", "-movflags",
        "frag_keyframe+empty_moov"},
       true},
      {"frag-empty-moov-nomfra.mp4",
       {"-c:v", "libx264", "-bf", "2", "-g", "12", "-c:a", "aac", "-b:a", "16k", "-movflags",
        "frag_keyframe+empty_moov+skip_trailer"},
       true},
      {"frag-keyframe.mp4",
       {"-c:v", "libx264", "-g", "12", "-c:a", "aac", "-b:a", "16k", "-movflags", "frag_keyframe"},
       true},
      {"frag-keyframe-nomfra.mp4",
       {"-c:v", "libx264", "-g", "12", "-c:a", "aac", "-b:a", "16k", "-movflags", "frag_keyframe+skip_trailer"},
       true},
      {"frag-base-moof.mp4",
       {"-c:v", "libx264", "-g", "12", "-c:a", "aac", "-b:a", "16k", "-movflags",
        "frag_keyframe+empty_moov+default_base_moof"},
       true},
      {"frag-base-moof-nomfra.mp4",
       {"-c:v", "libx264", "-g", "12", "-c:a", "aac", "-b:a", "16k", "-movflags",
        "frag_keyframe+empty_moov+default_base_moof+skip_trailer"},
       true},
  };
  return recipes;
}

// Makes a recipe's file on first use; empty when ffmpeg cannot.
inline std::string GeneratedMedia(const std::string& name) {
  // Failures are remembered too: a recipe that ffmpeg could not make, or an unknown name, is
  // stored as an empty path and not tried again.
  static std::map<std::string, std::string> made;
  auto found = made.find(name);
  if (found != made.end()) return found->second;
  std::string path;
  for (const MediaRecipe& recipe : Recipes()) {
    if (name != recipe.name) continue;
    // The child inherits the test's standard input, so -nostdin keeps ffmpeg from reading it, and
    // -y keeps it from asking before it overwrites a file.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1"};
    argv.insert(argv.end(), VideoAndAudioInputs().begin(), VideoAndAudioInputs().end());
    argv.insert(argv.end(), recipe.arguments.begin(), recipe.arguments.end());
    std::string out = (TempFolder::Path() / recipe.name).string();
    if (name == "alac.m4a") argv.insert(argv.end(), {"-map", "1:a"});
    // Stereo, so the sample entry's channel count is the stream's.
    argv.insert(argv.end(), {"-ac", "2", out});
    bool ok = false;
    RunProgram(argv, &ok);
    // The path is set only after a clean exit, so a partly written file is never handed out.
    if (ok) path = out;
  }
  made[name] = path;
  return path;
}

// ---- ffprobe oracle ---------------------------------------------------------------

using Fields = std::map<std::string, std::string>;

// Turns each non-empty line into one map. The line "a=1|b=2" becomes a to 1 and b to 2; an item
// without an equals sign is dropped, and only the first one splits, so a value may contain more.
inline std::vector<Fields> ParseCompact(const std::string& text) {
  std::vector<Fields> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    Fields fields;
    size_t start = 0;
    while (start <= line.size()) {
      size_t end = line.find('|', start);
      if (end == std::string::npos) end = line.size();
      std::string item = line.substr(start, end - start);
      size_t equals = item.find('=');
      if (equals != std::string::npos) fields[item.substr(0, equals)] = item.substr(equals + 1);
      // After the last item this is one past the line's length, which ends the loop; an ordinary
      // separator leaves start at the next item.
      start = end + 1;
    }
    rows.push_back(fields);
  }
  return rows;
}

struct ProbePacket {
  int stream;
  int64_t pts;
  int64_t dts;
  int64_t duration;
  // Size and position are converted from Number's signed result, so a value ffprobe does not give
  // appears as UINT64_MAX.
  uint64_t size;
  uint64_t pos;
  bool key;
};

struct ProbeStream {
  Fields fields;
  std::vector<uint8_t> extradata;
  std::vector<ProbePacket> packets;
};

// Returns -1 for an absent field or N/A. A field that really holds -1 looks the same, so callers
// cannot tell the two apart.
inline int64_t Number(const Fields& fields, const std::string& key) {
  auto found = fields.find(key);
  if (found == fields.end() || found->second == "N/A") return -1;
  return std::strtoll(found->second.c_str(), nullptr, 10);
}

// ffprobe's hexdump lines ("00000000: 1588 56e5 00   ..V..", newlines written as \n).
inline std::vector<uint8_t> ParseHexdump(const std::string& dump) {
  std::vector<uint8_t> bytes;
  size_t start = 0;
  while ((start = dump.find(": ", start)) != std::string::npos) {
    // A full row is eight groups of four digits with seven spaces between them, 39 characters, so
    // the window ends before the text column.
    std::string hex = dump.substr(start + 2, 39);
    start += 2;
    std::string digits;
    for (char c : hex)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
      else if (c != ' ') break;
    // Digits are paired across the spaces: "1588 56e5 00" collects as 158856e500 and gives the
    // five bytes 15 88 56 e5 00.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Returns an empty vector when ffprobe prints nothing. Edit lists are ignored, so the times are
// those of the media itself and not shifted by an edit.
inline std::vector<ProbeStream> Probe(const std::string& path) {
  std::vector<ProbeStream> streams;
  // One run: stream rows carry "index", packet rows "stream_index" (and no data).
  std::string text = RunProgram({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-show_entries",
                                 "packet=stream_index,pts,dts,duration,size,pos,flags", "-show_streams", "-show_data",
                                 "-of", "compact=p=0", path});
  std::vector<Fields> rows = ParseCompact(text);
  // Streams are gathered in a first pass and packets in a second, so a packet finds its stream
  // whichever kind of row is printed first. A stream's place in the vector serves as its index,
  // which relies on stream rows coming in index order.
  for (Fields& fields : rows) {
    if (!fields.count("index")) continue;
    ProbeStream stream;
    // Must come before the move below, which empties the row's map.
    stream.extradata = ParseHexdump(fields.count("extradata") ? fields["extradata"] : "");
    stream.fields = std::move(fields);
    streams.push_back(std::move(stream));
  }
  for (const Fields& fields : rows) {
    if (!fields.count("stream_index")) continue;
    ProbePacket packet{int(Number(fields, "stream_index")),
                       Number(fields, "pts"),
                       Number(fields, "dts"),
                       Number(fields, "duration"),
                       uint64_t(Number(fields, "size")),
                       uint64_t(Number(fields, "pos")),
                       fields.count("flags") && fields.at("flags")[0] == 'K'};
    // An unusable index is -1 here, and the sign test stops it before the cast would turn it into
    // a huge one.
    if (packet.stream >= 0 && size_t(packet.stream) < streams.size())
      streams[size_t(packet.stream)].packets.push_back(packet);
  }
  // ffprobe's packet durations in fragments can disagree with the decode times it
  // reports; the decode times are what the file says, so durations follow them.
  // The last one ends where the stream does.
  for (ProbeStream& stream : streams) {
    std::vector<ProbePacket>& packets = stream.packets;
    // With decode times 0, 512 and 1024 and a total of 1536, the first two packets get 512 each
    // and the last gets 1536 - 1024 = 512.
    for (size_t i = 0; i + 1 < packets.size(); ++i) packets[i].duration = packets[i + 1].dts - packets[i].dts;
    int64_t total = Number(stream.fields, "duration_ts");
    // Without a known total, Number gives -1 and the last packet normally keeps the duration
    // ffprobe printed. The span is measured from the first decode time, which need not be 0.
    if (!packets.empty() && total > packets.back().dts - packets.front().dts)
      packets.back().duration = total - (packets.back().dts - packets.front().dts);
  }
  return streams;
}

// ---- Box writer -----------------------------------------------------------------

class Bytes {
 public:
  // Keeps only the low eight bits. The wider writers rely on this: they pass shifted values down
  // without masking, high part first, which yields the big-endian order MP4 uses.
  Bytes& U8(uint32_t v) {
    data_.push_back(uint8_t(v));
    return *this;
  }
  Bytes& U16(uint32_t v) { return U8(v >> 8).U8(v); }
  Bytes& U24(uint32_t v) { return U8(v >> 16).U16(v); }
  Bytes& U32(uint32_t v) { return U16(v >> 16).U16(v); }
  Bytes& U64(uint64_t v) { return U32(uint32_t(v >> 32)).U32(uint32_t(v)); }
  Bytes& Text(const std::string& s) {
    data_.insert(data_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& Raw(const std::vector<uint8_t>& b) {
    data_.insert(data_.end(), b.begin(), b.end());
    return *this;
  }
  Bytes& Zeros(size_t n) {
    data_.insert(data_.end(), n, 0);
    return *this;
  }
  // Copies exactly four characters, so the string must have at least four; short types are padded
  // with a space, as in "url ".
  Bytes& FourCC(const char* t) { return Text(std::string(t, 4)); }
  // Returns a reference into this object. When called on a temporary Bytes, the result has to be
  // copied within the same statement, as the calls inside Cat and FullBox do.
  const std::vector<uint8_t>& data() const { return data_; }
  size_t size() const { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
};

// The size field counts its own four bytes and the type, so an empty payload gives 8. It is a
// 32-bit field with no 64-bit form here, so the payload must stay below 4 GiB.
inline std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& payload) {
  Bytes b;
  b.U32(uint32_t(payload.size() + 8)).FourCC(type).Raw(payload);
  return b.data();
}

// The version is the top byte of versionFlags and the flags are the low 24 bits. This adds four
// bytes, so an empty full box is 12 bytes long.
inline std::vector<uint8_t> FullBox(const char* type, uint32_t versionFlags, const std::vector<uint8_t>& payload) {
  Bytes b;
  b.U32(versionFlags).Raw(payload);
  return Box(type, b.data());
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A maker uuid box: the tag, the fixed twelve bytes, then the content.
inline std::vector<uint8_t> MakerUuid(const char* tag, const std::vector<uint8_t>& content) {
  Bytes b;
  // The tag and the twelve bytes together form the 16-byte user type that must follow the type in
  // a uuid box.
  b.FourCC(tag).Raw({0x21, 0xD2, 0x4F, 0xCE, 0xBB, 0x88, 0x69, 0x5C, 0xFA, 0xC9, 0xC7, 0x40}).Raw(content);
  return Box("uuid", b.data());
}

// Writes the version 0 layout with 32-bit times, 108 bytes in all. Rate and volume are fixed-point
// 1.0 (16.16 and 8.8), and the nine matrix values are the identity, whose last entry is 1.0 in
// 2.30 format.
inline std::vector<uint8_t> Mvhd(uint32_t timescale, uint32_t duration) {
  Bytes b;
  b.U32(0).U32(0).U32(timescale).U32(duration).U32(0x00010000).U16(0x0100).Zeros(10);
  for (uint32_t m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) b.U32(m);
  b.Zeros(24).U32(2);
  return FullBox("mvhd", 0, b.data());
}

// Flags 3 mark the track as enabled and used in the movie. Width and height are 16.16 fixed point,
// hence the shifts; the track duration is 0.
inline std::vector<uint8_t> Tkhd(uint32_t trackId) {
  Bytes b;
  b.U32(0).U32(0).U32(trackId).U32(0).U32(0).Zeros(8).U16(0).U16(0).U16(0).U16(0);
  for (uint32_t m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) b.U32(m);
  b.U32(64 << 16).U32(48 << 16);
  return FullBox("tkhd", 3, b.data());
}

inline std::vector<uint8_t> Mdhd(uint32_t timescale, uint32_t duration, uint16_t language = 0x55C4) {
  Bytes b;
  b.U32(0).U32(0).U32(timescale).U32(duration).U16(language).U16(0);
  return FullBox("mdhd", 0, b.data());
}

// The final zero byte is an empty, terminated handler name.
inline std::vector<uint8_t> Hdlr(const char* type) {
  Bytes b;
  b.U32(0).FourCC(type).Zeros(12).U8(0);
  return FullBox("hdlr", 0, b.data());
}

// A table box of u32 columns: version/flags, count, then the rows.
inline std::vector<uint8_t> Table(const char* type, const std::vector<std::vector<uint32_t>>& rows,
                                  uint32_t versionFlags = 0) {
  Bytes b;
  // Counts rows, not values: two rows of two columns write 2 and then four numbers.
  b.U32(uint32_t(rows.size()));
  for (const auto& row : rows)
    for (uint32_t v : row) b.U32(v);
  return FullBox(type, versionFlags, b.data());
}

inline std::vector<uint8_t> Stsz(uint32_t constant, const std::vector<uint32_t>& sizes, uint32_t count = 0) {
  Bytes b;
  // With a nonzero constant the count comes from the argument, and sizes is normally left empty.
  // With a constant of 0 the argument is ignored and the length of sizes is used.
  b.U32(constant).U32(constant ? count : uint32_t(sizes.size()));
  for (uint32_t v : sizes) b.U32(v);
  return FullBox("stsz", 0, b.data());
}

// A trak with the given handler, stsd payload (after its count) and stbl tables.
inline std::vector<uint8_t> Trak(uint32_t trackId, const char* handler, const std::vector<uint8_t>& stbl,
                                 uint32_t timescale = 1000, uint32_t duration = 0,
                                 const std::vector<uint8_t>& extra = {}) {
  // The stbl argument is the children already joined with Cat, not a finished box. A vmhd is
  // written whatever the handler is.
  auto minf = Box("minf", Cat({FullBox("vmhd", 1, std::vector<uint8_t>(8, 0)), Box("stbl", stbl)}));
  auto mdia = Box("mdia", Cat({Mdhd(timescale, duration), Hdlr(handler), minf}));
  // The extra bytes go between the track header and the media box, so they must be whole boxes,
  // such as an edit list.
  return Box("trak", Cat({Tkhd(trackId), extra, mdia}));
}

inline std::vector<uint8_t> Ftyp() {
  Bytes b;
  b.FourCC("isom").U32(512).FourCC("isom").FourCC("mp41");
  return Box("ftyp", b.data());
}

// The count is separate from the entries, so a crafted file can claim more or fewer than it
// contains.
inline std::vector<uint8_t> Stsd(const std::vector<std::vector<uint8_t>>& entries, uint32_t count) {
  Bytes b;
  b.U32(count);
  for (const auto& e : entries) b.Raw(e);
  return FullBox("stsd", 0, b.data());
}

// A visual sample entry with 78 bytes of fixed fields and the given children.
inline std::vector<uint8_t> VisualEntry(const char* type, const std::vector<uint8_t>& children, uint16_t width = 64,
                                        uint16_t height = 48) {
  Bytes b;
  // Both resolutions are 72 dpi in 16.16 fixed point, and the 1 after the first six zeros is the
  // data reference index.
  b.Zeros(6).U16(1).Zeros(16).U16(width).U16(height).U32(0x00480000).U32(0x00480000).U32(0).U16(1);
  // The length byte, four letters and 27 zeros fill the fixed 32-byte compressor name. Changing
  // the text means changing the padding, or the children no longer start at byte 78.
  b.U8(4).Text("test").Zeros(27).U16(24).U16(0xFFFF);
  b.Raw(children);
  return Box(type, b.data());
}

inline std::vector<uint8_t> AudioEntry(const char* type, const std::vector<uint8_t>& children) {
  Bytes b;
  // Writes 28 fixed bytes: two channels, 16 bits and the rate in 16.16 form. The unsigned suffix
  // matters, because 44100 shifted by 16 is 2890137600, too large for a signed 32-bit int.
  b.Zeros(6).U16(1).Zeros(8).U16(2).U16(16).U32(0).U32(44100u << 16);
  b.Raw(children);
  return Box(type, b.data());
}

// ---- Maker boxes ------------------------------------------------------------------

// Language codes as the media header packs them.
constexpr uint16_t kLanguageUnd = 0x55C4;
// Each letter is stored as its code minus 0x60 in five bits: e, n, g are 5, 14, 7, and 5 * 1024 +
// 14 * 32 + 7 = 0x15C7.
constexpr uint16_t kLanguageEng = 0x15C7;
constexpr uint16_t kLanguageJpn = 0x2A0E;

// An MTDT entry: size, type, language, encoding, then the value.
inline std::vector<uint8_t> MtdtEntry(uint32_t type, uint16_t language, uint16_t encoding,
                                      const std::vector<uint8_t>& value, int size = -1) {
  Bytes b;
  // The ten added bytes are the entry's own header, 2 + 4 + 2 + 2, so a six-byte value gives 16. A
  // size of 0 or more is written as given, even where it disagrees with the value.
  b.U16(size < 0 ? uint32_t(value.size() + 10) : uint32_t(size)).U32(type).U16(language).U16(encoding).Raw(value);
  return b.data();
}

// The count is written as given and is not checked against the entries that follow.
inline std::vector<uint8_t> Mtdt(uint16_t count, const std::vector<uint8_t>& entries) {
  return Box("MTDT", Cat({Bytes().U16(count).data(), entries}));
}

// One MTSM picture table: pictures are {description number, offset from the MTSD box, size};
// its one sample description is a visual entry of the given type and size.
inline std::vector<uint8_t> PictureTable(uint32_t tableId, const std::vector<std::vector<uint32_t>>& pictures,
                                         size_t mdstTail = 0, uint32_t extraCount = 0, uint16_t width = 320,
                                         uint16_t height = 240, const char* entryType = "PNG ") {
  // The table id is the third number, after the constants 1 and 2.
  auto mthd = FullBox("MTHD", 0, Bytes().U32(1).U32(2).U32(tableId).Zeros(8).data());
  auto dref =
      FullBox("dref", 0,
              Cat({Bytes().U32(3).data(), FullBox("url ", 1, Bytes().Text("ignored").U8(0).data()),
                   FullBox("url ", 0, {}), FullBox("urn ", 0, Bytes().Text("name").U8(0).Text("where").U8(0).data())}));
  Bytes mdst;
  // extraCount raises the stated count without adding rows, so a test can claim more pictures than
  // the table holds.
  mdst.U32(uint32_t(pictures.size()) + extraCount);
  // Each row is 20 bytes, three numbers and eight zeros, so every picture must supply at least
  // three values.
  for (const auto& p : pictures) mdst.U32(p[0]).U32(p[1]).U32(p[2]).Zeros(8);
  // Puts spare bytes after the last row but inside the box, so the box size exceeds what the rows
  // need.
  mdst.Zeros(mdstTail);
  auto stsd = Stsd({VisualEntry(entryType, {}, width, height)}, 1);
  return Box("MTSM", Cat({mthd, Box("dinf", dref), FullBox("MDST", 0, mdst.data()), stsd}));
}

}  // namespace mp4demux_test
