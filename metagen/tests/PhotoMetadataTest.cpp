// GetMetadata kind 2 over a set of pictures made by ImageMagick, exiftool and our own writers,
// every field checked against what identify, exiftool, date and stat say about the same file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>

#include "MetaGenTestSupport.h"
#include "MetadataAnalyzer.h"
#include "MetadataResultBuilder.h"
#include "PhotoTestSupport.h"

using namespace photo_test;

namespace {

// Makes a folder of pictures once, works out the record each should give from what external tools
// print, and compares that with what MetaGenExportGetMetadata returns for kind 2. PhotoSet
// generates the files and lists them, Oracle turns tool output into Fields, and FromRecord turns a
// library result into Fields too, so both sides can be printed and compared as text. The order of
// the picture list ties everything together: line i of a tool's output, expected entry i and
// picture i belong to the same file. The zone below is shared by the fixture, which sets it before
// the library starts, and by the oracle's date call.
constexpr char kZone[] = "Europe/Berlin";

// Chosen by hand for each file when it is listed; Oracle picks the expected codec and the pixel
// limits from it.
enum class Format { kJpeg, kMpo, kBmp, kGif, kPng, kTiff };

struct Picture {
  std::string name;
  Format format;
};

// What the record holds for one file; absent fields are nullopt.
struct Fields {
  std::optional<std::string> title, created;
  std::optional<int64_t> size;
  std::optional<int32_t> status, codec, orientation, width, height;
  // Expected for MPO files only: where the representative picture starts in the file and how long
  // it is.
  std::optional<int64_t> repOffset, repSize;
  // The icon is the Exif thumbnail, and the oracle expects one for plain JPEG files only.
  std::optional<int64_t> iconOffset, iconSize;
  std::optional<int32_t> iconWidth, iconHeight, iconOrientation;
};

// An absent value prints as "-", so a missing field and a field holding 0 stay different in the
// comparison.
template <typename T>
std::string Show(const std::optional<T>& value) {
  if (!value) return "-";
  std::ostringstream out;
  out << *value;
  return out.str();
}

// Both sides of the comparison go through this one format, so a mismatch shows the whole record
// and not just the field that differs.
std::string Describe(const Fields& f) {
  std::ostringstream out;
  out << "title=" << Show(f.title) << " created=" << Show(f.created) << " size=" << Show(f.size)
      << " status=" << Show(f.status) << " codec=" << Show(f.codec) << " orientation=" << Show(f.orientation)
      << " width=" << Show(f.width) << " height=" << Show(f.height) << " rep=" << Show(f.repOffset) << "+"
      << Show(f.repSize) << " icon=" << Show(f.iconOffset) << "+" << Show(f.iconSize) << " " << Show(f.iconWidth) << "x"
      << Show(f.iconHeight) << " o" << Show(f.iconOrientation);
  return out.str();
}

// The presence flag decides alone: whatever value an absent field still holds is dropped.
template <typename T, typename Field>
std::optional<T> Number(const Field& field) {
  return field.present ? std::optional<T>(static_cast<T>(field.value)) : std::nullopt;
}

// The size counts the closing zero byte, so a title "plain" of size 6 gives 5 characters. Sizes
// below 1 are refused before the subtraction, which would otherwise wrap to a huge length.
std::optional<std::string> Text(const MetadataText& text) {
  if (!text.present || text.data == nullptr || text.size < 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text.data), static_cast<size_t>(text.size - 1));
}

// Copies everything out of the record, so the Fields stay valid after the result is released. A
// null photo or icon leaves its whole group absent, just as the oracle leaves fields it does not
// expect.
Fields FromRecord(const MetadataResult& r) {
  Fields f;
  f.title = Text(r.title);
  f.created = Text(r.created_time);
  f.size = Number<int64_t>(r.size);
  f.status = Number<int32_t>(r.status);
  if (r.photo != nullptr) {
    f.codec = Number<int32_t>(r.photo->codec_type);
    f.orientation = Number<int32_t>(r.photo->orientation_type);
    f.width = Number<int32_t>(r.photo->width);
    f.height = Number<int32_t>(r.photo->height);
    f.repOffset = Number<int64_t>(r.photo->rep_image_offset);
    f.repSize = Number<int64_t>(r.photo->rep_image_size);
  }
  if (r.icon != nullptr) {
    f.iconOffset = Number<int64_t>(r.icon->offset);
    f.iconSize = Number<int64_t>(r.icon->size);
    f.iconWidth = Number<int32_t>(r.icon->width);
    f.iconHeight = Number<int32_t>(r.icon->height);
    f.iconOrientation = Number<int32_t>(r.icon->orientation_type);
  }
  return f;
}

// Empty lines in the middle are kept, so later lines do not shift against the picture list. A
// final newline adds no extra entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty fields between separators are kept, which keeps column numbers stable; an empty field at
// the very end is dropped.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

// "-" is what exiftool prints for a missing tag when told to show all requested ones. Other text
// that is not a number makes std::stoll throw.
std::optional<int64_t> ToNumber(const std::string& text) {
  if (text.empty() || text == "-") return std::nullopt;
  return std::stoll(text);
}

// Nothing is escaped, so the path must not contain a single quote itself.
std::string Quote(const std::string& path) { return "'" + path + "'"; }

// The picture set, made once per test program.
class PhotoSet {
 public:
  // The set is built on the first call and lives until the program ends. Callers must look at
  // error before using the pictures.
  static PhotoSet& Get() {
    static PhotoSet set;
    return set;
  }
  std::string error;  // why the set could not be made
  std::string folder;
  // Filled at the end of Make, after both generator commands have succeeded, so it is empty
  // whenever error is set.
  std::vector<Picture> pictures;

 private:
  PhotoSet() {
    for (const char* tool : {"identify", "exiftool", "date", "stat"}) {
      if (!HaveTool(tool)) {
        error = std::string(tool) + " is not installed";
        return;
      }
    }
    if (!HaveTool(ConvertTool())) {
      error = "convert is not installed";
      return;
    }
    folder = temp_.path();
    Make();
  }

  // Run captures standard output only, hence the redirect around the whole group. The status is
  // that of the last command in the script, and the first error is the one kept.
  void Shell(const std::string& script) {
    int status = 0;
    std::string output = Run("cd " + Quote(folder) + " && { " + script + "; } 2>&1", &status);
    if (status != 0 && error.empty()) error = "generator failed: " + output;
  }

  void Make() {
    const std::string c = ConvertTool();
    // One convert per picture size; each output is written from a clone with its own options.
    auto clone = [](const std::string& options, const std::string& output) {
      return " \\( +clone " + options + " -write " + output + " +delete \\)";
    };
    // Each +delete empties the image list so that the next picture starts alone. The last 40x30
    // image stays as the source of the clones, and null: discards it at the end. The two gray
    // pictures sit on either side of the progressive limit: 960x544 is 522240 pixels and just
    // fits, 961x544 is 522784 and does not.
    Shell(c + " -size 64x48 gradient:red-blue -write plain.jpg +delete" +
          " -size 16x12 gradient:white-black -write thumb.jpg +delete" +
          " -size 32x24 gradient:green-yellow -write right.jpg +delete" +
          " -size 24x18 gradient:blue-red -write third.jpg +delete" +
          " -size 960x544 xc:gray -interlace JPEG -write progressive-960x544.jpg +delete" +
          " -size 961x544 xc:gray -interlace JPEG -write progressive-961x544.jpg +delete" +
          " -interlace none -size 40x30 gradient:red-blue" + clone("", "BMP2:core.bmp") + clone("", "BMP3:rgb24.bmp") +
          clone("-type palette", "BMP3:palette8.bmp") + clone("-alpha on", "v5.bmp") + clone("", "BMP3:topdown.bmp") +
          clone("", "v4.bmp") + clone("", "gif89.gif") + clone("", "gif87.gif") +
          clone("-interlace PNG", "interlaced.png") + clone("", "PNG8:palette.png") +
          clone("-alpha on", "PNG32:rgba.png") + clone("-define tiff:endian=lsb", "ii.tif") +
          clone("-define tiff:endian=msb -orient RightTop", "mm.tif") + " null:");
    // The patches below write into files that must already exist; a missing one would read as an
    // empty buffer.
    if (!error.empty()) return;

    // Headers patched where the tools offer no switch: a 108-byte BMP header, a top-down BMP,
    // GIF87a, and camera-sized baseline frames.
    Patch("v4.bmp", 14, Bytes{108});
    Bytes topdown = ReadFile(folder + "/topdown.bmp");
    // A negative height marks rows stored from the top. It must stay the negated height of the
    // 40x30 base image. The copy uses the host's byte order, while the format wants little-endian.
    int32_t height = -30;
    std::memcpy(&topdown[22], &height, 4);
    WriteFile(folder + "/topdown.bmp", topdown);
    Patch("gif87.gif", 3, Bytes{'8', '7', 'a'});
    Bytes plain = ReadFile(folder + "/plain.jpg");
    // 8000x5000 is exactly the 40000000 pixels allowed for baseline files, and 8001x5000 is
    // 40005000. The scan data still belongs to a 64x48 picture, so these files are good for header
    // reading only.
    WriteFile(folder + "/baseline-8000x5000.jpg", WithFrameSize(plain, 8000, 5000));
    WriteFile(folder + "/baseline-8001x5000.jpg", WithFrameSize(plain, 8001, 5000));

    // Exif in both byte orders, Orientation 1-8, capture dates, GPS, thumbnails and a copyright.
    std::string args;
    // Each file mixes the cases differently: odd k gets little-endian Exif, 1 gets an all-zero
    // date that must count as no date, 2 and 6 a summer date, 3 a winter one. Thumbnails go to 3,
    // 4, 5 and 8, of which 3 and 8 also get an orientation of their own, 9 - k, so 6 and 1,
    // different from the main picture's.
    for (int k = 1; k <= 8; ++k) {
      const std::string name = "exif-o" + std::to_string(k) + ".jpg";
      std::filesystem::copy_file(folder + "/plain.jpg", folder + "/" + name);
      // The argument file takes one argument per line. With -n, exiftool reads Orientation as a
      // raw number instead of a description.
      args += "-overwrite_original\n-n\n";
      if (k % 2 == 1) args += "-ExifByteOrder=II\n";
      args += "-Orientation=" + std::to_string(k) + "\n";
      if (k == 1) args += "-DateTimeOriginal=0000:00:00 00:00:00\n-Copyright=Nobody\n";
      if (k == 2 || k == 6) args += "-DateTimeOriginal=2012:05:01 10:20:30\n";
      if (k == 3) args += "-DateTimeOriginal=2013:01:15 23:59:59\n";
      if (k == 2 || k == 5) args += "-GPSLatitude=35.5\n-GPSLatitudeRef=N\n-GPSLongitude=139.7\n-GPSLongitudeRef=E\n";
      if (k == 3 || k == 4 || k == 5 || k == 8) args += "-ThumbnailImage<=thumb.jpg\n";
      if (k == 3 || k == 8) args += "-IFD1:Orientation=" + std::to_string(9 - k) + "\n";
      if (k == 4) args += "-Copyright=Someone 2012\n";
      // -execute closes the group, so options given for one file do not carry over to the next.
      args += name + "\n-execute\n";
    }
    std::filesystem::copy_file(folder + "/plain.jpg", folder + "/xmp-only.jpg");
    args += "-overwrite_original\n-XMP-dc:Title=Only XMP\nxmp-only.jpg\n-execute\n";
    WriteFile(folder + "/exif.args", Bytes(args.begin(), args.end()));
    Shell("exiftool -q -@ exif.args");
    if (!error.empty()) return;

    // Our own Exif writer: an opaque maker note, and a second Exif APP1 that must be ignored.
    TiffWriter be(true);
    TiffWriter::Ifd ifd0, exifIfd;
    // The 1 given to Pointer is an index into the list passed to Build, so exifIfd must stay
    // second there. Build writes entries in the order given, and TIFF wants tags ascending, so new
    // entries must be put in their sorted place.
    ifd0.entries = {be.Ascii(271, "Maker"), be.Short(274, 3), be.Ascii(33432, "Maker Copyright"), be.Pointer(34665, 1)};
    Bytes makerNote(300);
    // The product is cut to a byte, so i = 37 gives 259, stored as 3. The 300 bytes run through
    // every byte value.
    for (size_t i = 0; i < makerNote.size(); ++i) makerNote[i] = static_cast<uint8_t>(i * 7);
    exifIfd.entries = {be.Undefined(36864, Bytes{'0', '2', '3', '1'}), be.Ascii(36867, "2015:08:09 07:08:09"),
                       be.Undefined(37500, makerNote)};
    WriteFile(folder + "/makernote.jpg", InsertAfterSoi(plain, ExifSegment(be.Build({ifd0, exifIfd}))));
    TiffWriter::Ifd second;
    // Orientation 2 here against 6 in the first block: a reader that took the wrong block would
    // show a different number.
    second.entries = {be.Short(274, 2)};
    Bytes six = ReadFile(folder + "/exif-o6.jpg");
    WriteFile(folder + "/two-exif.jpg", InsertAfterApp1(six, ExifSegment(be.Build({second}))));

    const Bytes right = ReadFile(folder + "/right.jpg");
    const Bytes third = ReadFile(folder + "/third.jpg");
    WriteFile(folder + "/stereo.mpo", MpoFile({{plain, 0x020002, true}, {right, 0x020002, false}}, "VORN TQ-1"));
    // Here the second picture is the representative one, so the record must show 32x24 and not the
    // 64x48 of the first picture.
    WriteFile(folder + "/panorama.mpo",
              MpoFile({{plain, 0x020001, false}, {right, 0x020001, true}, {third, 0x020003, false}}, "Other"));

    // thumb.jpg, right.jpg and third.jpg are raw material for other files and are left out of the
    // list.
    for (const char* name :
         {"plain.jpg", "progressive-960x544.jpg", "progressive-961x544.jpg", "baseline-8000x5000.jpg",
          "baseline-8001x5000.jpg", "exif-o1.jpg", "exif-o2.jpg", "exif-o3.jpg", "exif-o4.jpg", "exif-o5.jpg",
          "exif-o6.jpg", "exif-o7.jpg", "exif-o8.jpg", "makernote.jpg", "xmp-only.jpg", "two-exif.jpg"}) {
      pictures.push_back({name, Format::kJpeg});
    }
    for (const char* name : {"stereo.mpo", "panorama.mpo"}) pictures.push_back({name, Format::kMpo});
    for (const char* name : {"core.bmp", "rgb24.bmp", "palette8.bmp", "v4.bmp", "v5.bmp", "topdown.bmp"}) {
      pictures.push_back({name, Format::kBmp});
    }
    for (const char* name : {"gif89.gif", "gif87.gif"}) pictures.push_back({name, Format::kGif});
    for (const char* name : {"interlaced.png", "palette.png", "rgba.png"}) pictures.push_back({name, Format::kPng});
    for (const char* name : {"ii.tif", "mm.tif"}) pictures.push_back({name, Format::kTiff});
  }

  // Overwrites in place and never grows the file, so the bytes must fit between the offset and the
  // end.
  void Patch(const std::string& name, size_t at, const Bytes& bytes) {
    Bytes content = ReadFile(folder + "/" + name);
    std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
    WriteFile(folder + "/" + name, content);
  }

  // Walks the segments from behind the SOI. A segment's length counts its own two bytes but not
  // the marker, hence the step of 2 + length. In the baseline frame header, height comes before
  // width, both big-endian: width 8000 is stored as 0x1F, 0x40. Without a baseline frame the copy
  // comes back unchanged.
  static Bytes WithFrameSize(Bytes jpeg, uint32_t width, uint32_t height) {
    for (size_t i = 2; i + 9 < jpeg.size();) {
      const uint16_t marker = static_cast<uint16_t>((jpeg[i] << 8) | jpeg[i + 1]);
      const size_t length = static_cast<size_t>((jpeg[i + 2] << 8) | jpeg[i + 3]);
      if (marker == 0xFFC0) {
        jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
        jpeg[i + 6] = static_cast<uint8_t>(height);
        jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
        jpeg[i + 8] = static_cast<uint8_t>(width);
        break;
      }
      i += 2 + length;
    }
    return jpeg;
  }

  // Splits the file where the first APP1 ends, at i + 2 + length, and puts the segment there. A
  // JPEG without an APP1 comes back unchanged.
  static Bytes InsertAfterApp1(const Bytes& jpeg, const Bytes& segment) {
    for (size_t i = 2; i + 3 < jpeg.size();) {
      const size_t length = static_cast<size_t>((jpeg[i + 2] << 8) | jpeg[i + 3]);
      if (jpeg[i + 1] == 0xE1) {
        Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
        Append(out, segment);
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + length), jpeg.end());
        return out;
      }
      i += 2 + length;
    }
    return jpeg;
  }

  // Members are built before the constructor's body runs, so the path is ready when folder is set
  // from it.
  metagen_test::TempFolder temp_;
};

// The expected record of every picture, from the tools.
class Oracle {
 public:
  explicit Oracle(const PhotoSet& set) : set_(set) {}

  // Runs the main tools once over all names and matches their lines to pictures by position, so
  // each must print exactly one line per file. MPO files are replaced by their cut-out picture for
  // identify, which keeps its list the same length.
  std::vector<Fields> Expected() {
    const std::string& folder = set_.folder;
    std::string names;
    for (const Picture& p : set_.pictures) names += " " + Quote(p.name);

    // Representative pictures of the MPO files, cut out for identify.
    std::vector<std::string> identifyNames;
    std::vector<std::pair<int64_t, int64_t>> representative(set_.pictures.size(), {-1, -1});
    for (size_t i = 0; i < set_.pictures.size(); ++i) {
      const Picture& p = set_.pictures[i];
      if (p.format != Format::kMpo) {
        identifyNames.push_back(p.name);
        continue;
      }
      representative[i] = Representative(p.name);
      Bytes bytes = ReadFile(folder + "/" + p.name);
      const auto [offset, size] = representative[i];
      Bytes picture(bytes.begin() + offset, bytes.begin() + offset + size);
      const std::string cut = p.name + ".rep.jpg";
      WriteFile(folder + "/" + cut, picture);
      identifyNames.push_back(cut);
    }
    std::string identifyList;
    for (const std::string& n : identifyNames) identifyList += " " + Quote(n);
    // -ping reads the headers without decoding pixels, which suits the files whose frame size was
    // patched.
    const std::vector<std::string> sizes =
        Lines(Run("cd " + Quote(folder) + " && identify -ping -format '%w %h %[interlace]\\n'" + identifyList));
    // One tab-separated line per file, with -f printing "-" for missing tags so the columns hold
    // still. The code below picks columns by number, from 0 for the IFD0 orientation to 7 for the
    // photometric interpretation, so new tags belong at the end.
    const std::vector<std::string> tags =
        Lines(Run("cd " + Quote(folder) +
                  " && exiftool -T -n -f -IFD0:Orientation -IFD1:Orientation -ThumbnailOffset -ThumbnailLength "
                  "-DateTimeOriginal -BitDepth -PNG:ColorType -PhotometricInterpretation" +
                  names));
    // Birth time, modification time and size; the birth time is 0 when it is unknown.
    const std::vector<std::string> births = Lines(Run("cd " + Quote(folder) + " && stat -c '%W %Y %s'" + names));
    // %f is the file name without its extension, so exif-o3.jpg gives exif-o3.thumb.jpg, the name
    // looked up again for the icon's size.
    Run("cd " + Quote(folder) + " && exiftool -q -b -ThumbnailImage -W %f.thumb.jpg" + names);

    std::vector<Fields> expected;
    for (size_t i = 0; i < set_.pictures.size(); ++i) {
      const Picture& p = set_.pictures[i];
      if (i >= sizes.size() || i >= tags.size() || i >= births.size()) {
        ADD_FAILURE() << "a tool gave no line for " << p.name;
        // An empty entry keeps later entries at the index of their picture.
        expected.emplace_back();
        continue;
      }
      const std::vector<std::string> size = Split(sizes[i], ' ');
      const std::vector<std::string> tag = Split(tags[i], '\t');
      const std::vector<std::string> stat = Split(births[i], ' ');
      Fields f;
      f.title = p.name.substr(0, p.name.rfind('.'));
      f.size = std::stoll(stat[2]);
      const int32_t width = std::stoi(size[0]);
      const int32_t height = std::stoi(size[1]);
      const bool interlaced = size[2] != "None";
      f.width = width;
      f.height = height;
      const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
      bool within = true;
      switch (p.format) {
        case Format::kJpeg:
        case Format::kMpo:
          f.codec = p.format == Format::kJpeg ? 17 : 27;
          // Progressive files have a far lower limit than baseline ones, and both limits are
          // inclusive.
          within = interlaced ? pixels >= 1 && pixels <= 522240 : pixels >= 1 && pixels <= 40000000;
          break;
        case Format::kBmp: {
          f.codec = 20;
          const int bits = std::stoi(tag[5]);
          // Palette and 16-bit files share the low limit, 24 and 32 bits the high one, and other
          // depths do not fit at any size.
          within = (bits == 1 || bits == 4 || bits == 8 || bits == 16) ? pixels <= 522240
                   : (bits == 24 || bits == 32)                        ? pixels <= 1966080
                                                                       : false;
          break;
        }
        case Format::kGif:
          f.codec = 21;
          within = pixels >= 1 && pixels <= 522240;
          break;
        case Format::kPng:
          f.codec = 18;
          // Color type 3 is a palette PNG, which gets the low limit even when it is not
          // interlaced. Photometric value 3 means the same for TIFF below.
          within = pixels <= ((interlaced || tag[6] == "3") ? 522240u : 1966080u);
          break;
        case Format::kTiff:
          f.codec = 19;
          within = pixels <= (tag[7] == "3" ? 522240u : 1966080u);
          break;
      }
      // A picture over its limit is still expected to report width and height; the status alone
      // changes from 1 to 2.
      f.status = within ? 1 : 2;
      // For the other formats the field stays absent, so a record that reports an orientation for
      // them fails the comparison.
      if (p.format == Format::kJpeg || p.format == Format::kTiff) f.orientation = ToNumber(tag[0]);
      if (p.format == Format::kJpeg) {
        f.iconOrientation = ToNumber(tag[1]);
        f.iconOffset = ToNumber(tag[2]);
        f.iconSize = ToNumber(tag[3]);
        // The icon's width and height are measured on the extracted thumbnail, not taken from
        // tags. If identify gives no pair, they stay absent.
        if (f.iconSize) {
          const std::vector<std::string> thumb =
              Split(Run("cd " + Quote(folder) + " && identify -ping -format '%w %h' " +
                        Quote(p.name.substr(0, p.name.rfind('.')) + ".thumb.jpg")),
                    ' ');
          if (thumb.size() == 2) {
            f.iconWidth = std::stoi(thumb[0]);
            f.iconHeight = std::stoi(thumb[1]);
          }
        }
      }
      if (p.format == Format::kMpo) {
        f.repOffset = representative[i].first;
        f.repSize = representative[i].second;
      }
      f.created = CaptureTimeInUtc(tag[4]);
      if (!f.created) {
        // Without a usable capture date the file's birth time counts, and the modification time
        // where the birth time is 0.
        const int64_t born = std::stoll(stat[0]) != 0 ? std::stoll(stat[0]) : std::stoll(stat[1]);
        f.created = Utc(born);
      }
      expected.push_back(f);
    }
    return expected;
  }

 private:
  // The representative picture's start and length from exiftool's MP index.
  std::pair<int64_t, int64_t> Representative(const std::string& name) {
    const std::vector<std::string> lines = Lines(Run("cd " + Quote(set_.folder) +
                                                     " && exiftool -a -n -s -s -s -MPImageFlags -MPImageStart "
                                                     "-MPImageLength " +
                                                     Quote(name)));
    const size_t count = lines.size() / 3;
    for (size_t i = 0; i < count; ++i) {
      if (std::stoll(lines[i]) & 4) return {std::stoll(lines[count + i]), std::stoll(lines[2 * count + i])};
    }
    return {-1, -1};
  }

  // Reads the camera's time as local time in the test zone: 10:20:30 on a May day becomes
  // 08:20:30, as Berlin is two hours ahead in summer. The "-" of a missing tag fails the length
  // check, and a date the tool refuses also gives nullopt, so the caller falls back to the file's
  // times.
  static std::optional<std::string> CaptureTimeInUtc(const std::string& text) {
    if (text.size() != 19 || text == "0000:00:00 00:00:00") return std::nullopt;
    std::string iso = text;
    iso[4] = iso[7] = '-';
    iso[10] = ' ';
    int status = 0;
    std::string out = Run("date -u -d 'TZ=\"" + std::string(kZone) + "\" " + iso + "' +%Y-%m-%dT%H:%M:%S", &status);
    if (status != 0) return std::nullopt;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // gmtime_r ignores the TZ set by the fixture. The format must match the one in CaptureTimeInUtc,
  // since either result is compared with the same field.
  static std::string Utc(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
  }

  // Held by reference, so the set must outlive the oracle.
  const PhotoSet& set_;
};

class PhotoMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (zone != nullptr) savedZone_ = zone;
    // Tells an unset TZ from an empty one, which TearDown has to restore differently.
    hadZone_ = zone != nullptr;
    setenv("TZ", kZone, 1);
    tzset();
    ASSERT_EQ(MetaGenExportInitialize(1), 1);
  }
  // Runs even when an assertion stopped the test before its own release. The record is released
  // first, then the library is shut down, then the result is freed.
  void TearDown() override {
    MetaGenExportReleaseMetadata(MetadataGetResult());
    MetaGenExportUninitialize();
    MetadataFreeResult();
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own copy of the zone, so it has to be told about the restored value.
    tzset();
  }
  std::string savedZone_;
  bool hadZone_ = false;
};

}  // namespace

// A missing tool or a failed generator skips the test instead of failing it. A field mismatch is
// reported and the loop goes on to the next picture, but a failed call ends it.
TEST_F(PhotoMetadataTest, EveryFieldOfEveryPictureMatchesTheTools) {
  PhotoSet& set = PhotoSet::Get();
  if (!set.error.empty()) GTEST_SKIP() << set.error;
  const std::vector<Fields> expected = Oracle(set).Expected();
  ASSERT_EQ(expected.size(), set.pictures.size());
  for (size_t i = 0; i < set.pictures.size(); ++i) {
    const std::string path = set.folder + "/" + set.pictures[i].name;
    MetadataResult* result = nullptr;
    ASSERT_EQ(MetaGenExportGetMetadata(path.c_str(), 2, &result), 0) << set.pictures[i].name;
    ASSERT_NE(result, nullptr) << set.pictures[i].name;
    const Fields actual = FromRecord(*result);
    EXPECT_EQ(Describe(actual), Describe(expected[i])) << "case " << i << " " << set.pictures[i].name;
    MetaGenExportReleaseMetadata(result);
  }
}

// Asks for the same file under two kinds: 1 must return 1 and leave the result null, 2 must return
// 0 and fill it. The headers-only JPEG is enough because only its frame size is needed. The record
// is not released here but in TearDown.
TEST_F(PhotoMetadataTest, OnlyPhotoRequestsReadPictures) {
  metagen_test::TempFolder folder;
  const std::string path = folder.path() + "/header.jpg";
  WriteFile(path, HeaderJpeg({}, 20, 10));
  MetadataResult* result = nullptr;
  EXPECT_EQ(MetaGenExportGetMetadata(path.c_str(), 1, &result), 1);  // no music promoter takes a picture
  EXPECT_EQ(result, nullptr);
  ASSERT_EQ(MetaGenExportGetMetadata(path.c_str(), 2, &result), 0);
  ASSERT_NE(result, nullptr);
  ASSERT_NE(result->photo, nullptr);
  EXPECT_EQ(result->photo->width.value, 20);
  // Reads up to the zero byte and ignores the stored size, so the text must be terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(result->date_format.data)), kMetadataDateFormat);
}
