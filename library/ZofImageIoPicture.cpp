/*
 * Reads a picture's size, or scales a picture and encodes it as JPEG or PNG, through libvips. A
 * source is first reduced to bytes in memory or a path, then its loader is checked, and only then
 * is its header opened; reading a size ends there. A conversion goes on to check the pixel limits,
 * work out the target size, decode again to that size and save to a path or through a memory
 * buffer. ZofImageIoPicture makes a fresh ZofGdiPlusUtility for each conversion or size request
 * and keeps its last result.
 */
#include "ZofImageIoPicture.h"

#include <unistd.h>
#include <vips/vips.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "XpMemoryFile.h"
#include "XpPath.h"

namespace {

// Runs the setup once per process; threads that arrive meanwhile wait for it. A failed start is
// remembered too and is not tried again.
bool StartVips() {
  static bool started = false;
  static std::once_flag once;
  std::call_once(once, [] {
    if (vips_init("QLN") != 0) return;
    // A file that changed on disk must never come back from the cache.
    vips_cache_set_max(0);
    // Only the well-kept loaders; ImageMagick stays for BMP, and only BMP reaches it (below).
    vips_block_untrusted_set(TRUE);
    // Has to follow the general block, which would otherwise switch this loader off again.
    vips_operation_block_set("VipsForeignLoadMagick", FALSE);
    started = true;
  });
  return started;
}

// Unrefs a libvips object at the end of a scope.
template <typename T>
class VipsRef {
 public:
  VipsRef() = default;
  ~VipsRef() {
    if (object_) g_object_unref(object_);
  }
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  // Meant to be filled once: a second object written here would replace the first without dropping
  // its reference.
  T** Out() { return &object_; }
  T* Get() const { return object_; }

 private:
  T* object_ = nullptr;
};

// Where a source picture's bytes are: a memory file's buffer or a file's path.
struct PictureSource {
  // Not owned: points into the memory file or the caller's copy, and is used instead of the path
  // when set.
  const void* bytes = nullptr;
  std::size_t length = 0;
  std::string path;
  bool IsValid() const { return bytes || !path.empty(); }
};

// libvips reads "name[options]" as load or save options.
bool EndsWithOptions(const std::string& path) { return !path.empty() && path.back() == ']'; }

PictureSource LocateSource(XpAbstractFile& source, std::vector<unsigned char>& copy) {
  PictureSource located;
  if (auto* memory = dynamic_cast<XpMemoryFile*>(&source)) {
    if (memory->GetBuffer() && memory->GetSize() > 0) {
      located.bytes = memory->GetBuffer();
      located.length = static_cast<std::size_t>(memory->GetSize());
    }
    return located;
  }
  // A file must be readable at its position, and be named by a path.
  unsigned char probe = 0;
  std::uint64_t read = 0;
  const std::int64_t position = source.Tell();
  // Reading one byte shows that the file is readable and not at its end, and the position is then
  // put back. The picture itself is later read by path from the file's start, not from this
  // position.
  if (source.Read(&probe, 1, &read) != XP_S_OK || read != 1) return located;
  source.Seek(position, XP_SEEK_BEGIN);
  located.path = XpPathToNative(source.GetPath());
  // Only the last character counts: "photo[1]" takes this route, while "photo[1].jpg" stays a
  // path. A file that cannot be read leaves neither bytes nor a path, so the source is invalid.
  if (EndsWithOptions(located.path)) {
    // Such a name is read into memory rather than handed to libvips.
    std::ifstream in(located.path, std::ios::binary);
    copy.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    located.path.clear();
    if (!copy.empty()) {
      located.bytes = copy.data();
      located.length = copy.size();
    }
  }
  return located;
}

bool IsMagickLoader(const char* name) { return name != nullptr && std::strstr(name, "agick") != nullptr; }

bool StartsWithBmpSignature(const void* bytes, std::size_t length) {
  return length >= 2 && std::memcmp(bytes, "BM", 2) == 0;
}

// ImageMagick decodes whatever it recognises by content (text pictures, vector scripts, ...);
// it may see only BMP pictures. A file that goes to it is read into memory first, so that the
// bytes checked are the bytes decoded. False when the source must be refused.
bool AdmitToLoader(PictureSource& source, std::vector<unsigned char>& copy) {
  const char* loader = source.bytes ? vips_foreign_find_load_buffer(source.bytes, source.length)
                                    : vips_foreign_find_load(source.path.c_str());
  if (loader == nullptr) return false;
  if (!IsMagickLoader(loader)) return true;
  if (!source.bytes) {
    std::ifstream in(source.path, std::ios::binary);
    copy.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    source.path.clear();
    source.bytes = copy.data();
    source.length = copy.size();
  }
  // An empty or unreadable copy has length 0 and is refused here as well.
  return StartsWithBmpSignature(source.bytes, source.length);
}

// False for an image that ImageMagick made from anything but BMP bytes in memory: a file that
// changed between the check and the decode shows here.
bool DecodedAsAdmitted(VipsImage* image, const PictureSource& source) {
  const char* loader = nullptr;
  const bool magick = vips_image_get_typeof(image, "vips-loader") != 0 &&
                      vips_image_get_string(image, "vips-loader", &loader) == 0 && IsMagickLoader(loader);
  return !magick || (source.bytes && StartsWithBmpSignature(source.bytes, source.length));
}

VipsImage* OpenHeader(const PictureSource& source) {
  VipsImage* image =
      source.bytes
          ? vips_image_new_from_buffer(source.bytes, source.length, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr)
          : vips_image_new_from_file(source.path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) vips_error_clear();
  return image;
}

// The source's header, opened by a loader its bytes were admitted to; false when unreadable.
// `located` may point into `copy`.
bool OpenAdmittedHeader(XpAbstractFile& source, std::vector<unsigned char>& copy, PictureSource& located,
                        VipsRef<VipsImage>& header) {
  located = LocateSource(source, copy);
  if (!located.IsValid() || !AdmitToLoader(located, copy)) return false;
  *header.Out() = OpenHeader(located);
  return header.Get() && DecodedAsAdmitted(header.Get(), located);
}

// Decoded with shrink-on-load straight to the exact size, without Exif rotation.
int Thumbnail(const PictureSource& source, VipsImage** out, std::uint32_t width, std::uint32_t height) {
  // VIPS_SIZE_FORCE ignores the aspect ratio, so width and height must already be in proportion.
  // The source is opened anew here, not taken from the header image.
  if (source.bytes)
    return vips_thumbnail_buffer(const_cast<void*>(source.bytes), source.length, out, static_cast<int>(width), "height",
                                 static_cast<int>(height), "size", VIPS_SIZE_FORCE, "no_rotate", TRUE, nullptr);
  return vips_thumbnail(source.path.c_str(), out, static_cast<int>(width), "height", static_cast<int>(height), "size",
                        VIPS_SIZE_FORCE, "no_rotate", TRUE, nullptr);
}

// With an empty path the result goes into a buffer that libvips allocates and the caller must
// release with g_free. Any format but JPEG is written as PNG, so the format has to be checked
// beforehand.
int Save(VipsImage* image, std::int32_t format, const std::string& path, void** buffer, std::size_t* length) {
  if (format == ZofImageFormatJpeg) {
    return path.empty() ? vips_jpegsave_buffer(image, buffer, length, "Q", 95, "strip", TRUE, nullptr)
                        : vips_jpegsave(image, path.c_str(), "Q", 95, "strip", TRUE, nullptr);
  }
  return path.empty() ? vips_pngsave_buffer(image, buffer, length, "strip", TRUE, nullptr)
                      : vips_pngsave(image, path.c_str(), "strip", TRUE, nullptr);
}

}  // namespace

// Box sizes, source sizes and results are interleaved in the parameter list, so mind the order.
// Pictures smaller than the box are enlarged to it, and fractions are dropped, so a side can
// become 0.
void ZovScaleToFit(std::uint32_t boxWidth, std::uint32_t* width, std::uint32_t sourceHeight, std::uint32_t* height,
                   std::uint32_t sourceWidth, std::uint32_t boxHeight) {
  *width = 0;
  *height = 0;
  if (sourceHeight == 0 || boxHeight == 0) return;
  const std::uint64_t sw = sourceWidth, sh = sourceHeight, bw = boxWidth, bh = boxHeight;
  // Compares the aspect ratios without dividing; true when the source is narrower than the box, so
  // that the height sets the limit. For 1920x1080 in 320x320, 614400 is not below 345600, so the
  // width is 320 and the height 345600 / 1920 = 180.
  if (sw * bh < bw * sh) {
    *height = boxHeight;
    *width = static_cast<std::uint32_t>(sw * bh / sh);
  } else if (sw != 0) {
    *width = boxWidth;
    *height = static_cast<std::uint32_t>(bw * sh / sw);
  }
}

void ZovScaleToFill(std::uint32_t boxWidth, std::uint32_t* width, std::uint32_t sourceHeight, std::uint32_t* height,
                    std::uint32_t sourceWidth, std::uint32_t boxHeight) {
  *width = 0;
  *height = 0;
  if (sourceHeight == 0 || boxHeight == 0) return;
  const std::uint64_t sw = sourceWidth, sh = sourceHeight, bw = boxWidth, bh = boxHeight;
  // The same test with the opposite choice: 1920x1080 over 320x320 takes height 320 and width
  // 614400 / 1080 = 568, which covers the box. Nothing is cropped.
  if (sw * bh < bw * sh) {
    // A zero width would be divided by below. A very thin source can also push the quotient past
    // 32 bits, where the clamp keeps the cast from wrapping to a small size.
    if (sw == 0) return;
    *width = boxWidth;
    *height = static_cast<std::uint32_t>(std::min<std::uint64_t>(bw * sh / sw, UINT32_MAX));
  } else {
    *height = boxHeight;
    *width = static_cast<std::uint32_t>(std::min<std::uint64_t>(sw * bh / sh, UINT32_MAX));
  }
}

ZofGdiPlusUtility::ZofGdiPlusUtility() : started_(StartVips()) {}

bool ZofGdiPlusUtility::Fail(XpResult result) {
  lastResult_ = result;
  vips_error_clear();
  return false;
}

bool ZofGdiPlusUtility::Convert(std::uint32_t* width, XpAbstractFile* destination, XpAbstractFile* source,
                                std::int32_t format, std::uint32_t boxWidth, std::uint32_t boxHeight,
                                std::int32_t fitMode, std::uint32_t* height) {
  // Cleared first and set only once the output is written, so a failed conversion leaves 0 by 0.
  if (width) *width = 0;
  if (height) *height = 0;
  lastResult_ = XP_S_OK;
  if (!started_) return Fail(ZOF_E_IMAGE_NOT_STARTED);
  if (!source || !destination || boxWidth == 0 || boxHeight == 0 ||
      (format != ZofImageFormatJpeg && format != ZofImageFormatPng))
    return Fail(ZOF_E_IMAGE_ARGUMENT);
  // Declared before the images because locals are destroyed in reverse order: libvips decodes
  // pixels late, and the images may refer to these bytes until they are released.
  std::vector<unsigned char> copy;
  PictureSource located;
  VipsRef<VipsImage> header;
  if (!OpenAdmittedHeader(*source, copy, located, header)) return Fail(ZOF_E_IMAGE_UNREADABLE);
  const auto sourceWidth = static_cast<std::uint32_t>(vips_image_get_width(header.Get()));
  const auto sourceHeight = static_cast<std::uint32_t>(vips_image_get_height(header.Get()));
  if (sourceWidth == 0 || sourceHeight == 0) return Fail(ZOF_E_IMAGE_FAILED);
  // Known from the header, before the scaled picture is decoded. 16384x16384 is exactly the limit
  // and passes.
  if (static_cast<std::uint64_t>(sourceWidth) * sourceHeight > static_cast<std::uint64_t>(kZofMaxSourcePixels))
    return Fail(ZOF_E_IMAGE_FAILED);
  if (static_cast<std::uint64_t>(boxWidth) * boxHeight > static_cast<std::uint64_t>(kZofMaxTargetPixels))
    return Fail(ZOF_E_IMAGE_FAILED);

  std::uint32_t targetWidth = 0;
  std::uint32_t targetHeight = 0;
  if (fitMode == ZofImageFitInside) {
    ZovScaleToFit(boxWidth, &targetWidth, sourceHeight, &targetHeight, sourceWidth, boxHeight);
  } else if (fitMode == ZofImageFitFill) {
    ZovScaleToFill(boxWidth, &targetWidth, sourceHeight, &targetHeight, sourceWidth, boxHeight);
  } else {
    return Fail(ZOF_E_IMAGE_FAILED);
  }
  if (targetWidth == 0 && targetHeight == 0) return Fail(ZOF_E_IMAGE_FAILED);
  // Rounding down can leave one side at 0: 10000x10 fitted into 100x100 gives a height of 1000 /
  // 10000 = 0, which is raised to one pixel.
  if (targetWidth == 0) targetWidth = 1;
  if (targetHeight == 0) targetHeight = 1;
  // Filling can overshoot the box by far on one side.
  if (static_cast<std::uint64_t>(targetWidth) * targetHeight > static_cast<std::uint64_t>(kZofMaxTargetPixels))
    return Fail(ZOF_E_IMAGE_FAILED);

  VipsRef<VipsImage> scaled;
  if (Thumbnail(located, scaled.Out(), targetWidth, targetHeight) != 0) return Fail(ZOF_E_IMAGE_UNREADABLE);
  // The thumbnail call opened the source again, so the check made on the header does not cover
  // this image.
  if (!DecodedAsAdmitted(scaled.Get(), located)) return Fail(ZOF_E_IMAGE_UNREADABLE);
  VipsImage* output = scaled.Get();
  VipsRef<VipsImage> flattened;
  // JPEG has no transparency, so it is blended over libvips' default black background.
  if (format == ZofImageFormatJpeg && vips_image_hasalpha(output)) {
    if (vips_flatten(output, flattened.Out(), nullptr) != 0) return Fail(ZOF_E_IMAGE_FAILED);
    output = flattened.Get();
  }

  // An XpFile with an ordinary path is written by libvips itself, and one without a path is
  // refused. Other destinations, and names ending in ']', are filled from memory through the
  // object, which is why such an XpFile is opened if needed.
  auto* file = dynamic_cast<XpFile*>(destination);
  const std::string destinationPath = file ? XpPathToNative(file->GetPath()) : std::string();
  if (file && !destinationPath.empty() && !EndsWithOptions(destinationPath)) {
    const std::string& path = destinationPath;
    if (Save(output, format, path, nullptr, nullptr) != 0) {
      // No partial picture is left as if it were complete.
      (void)!::truncate(path.c_str(), 0);
      return Fail(ZOF_E_IMAGE_FAILED);
    }
  } else if (file && destinationPath.empty()) {
    return Fail(ZOF_E_IMAGE_FAILED);
  } else {
    void* bytes = nullptr;
    std::size_t length = 0;
    if (Save(output, format, std::string(), &bytes, &length) != 0) return Fail(ZOF_E_IMAGE_FAILED);
    std::uint64_t written = 0;
    if (file && !file->IsOpen() && file->Open(XP_FILE_WRITE, 0) != XP_S_OK) {
      g_free(bytes);
      return Fail(ZOF_E_IMAGE_FAILED);
    }
    // Rewound, filled, cut to the picture's size and rewound again.
    XpResult result = destination->Seek(0, XP_SEEK_BEGIN);
    if (result == XP_S_OK) result = destination->Write(bytes, length, &written);
    if (result == XP_S_OK) result = destination->SetSize(static_cast<std::int64_t>(length));
    // Released before the outcome is tested, so the failure return does not leak it. A short write
    // then counts as a failure too.
    g_free(bytes);
    if (result != XP_S_OK || written != length) return Fail(ZOF_E_IMAGE_FAILED);
    destination->Seek(0, XP_SEEK_BEGIN);
  }
  if (width) *width = targetWidth;
  if (height) *height = targetHeight;
  return true;
}

// Gives the stored size, so a photo that its Exif tag turns reports its sides unrotated. The pixel
// limits do not apply, and on failure width and height are left untouched, unlike in Convert.
bool ZofGdiPlusUtility::GetSize(XpAbstractFile* source, std::uint32_t* width, std::uint32_t* height) {
  lastResult_ = XP_S_OK;
  if (!started_) return Fail(ZOF_E_IMAGE_NOT_STARTED);
  if (!source) return Fail(ZOF_E_IMAGE_ARGUMENT);
  std::vector<unsigned char> copy;
  PictureSource located;
  VipsRef<VipsImage> header;
  if (!OpenAdmittedHeader(*source, copy, located, header)) return Fail(ZOF_E_IMAGE_UNREADABLE);
  if (width) *width = static_cast<std::uint32_t>(vips_image_get_width(header.Get()));
  if (height) *height = static_cast<std::uint32_t>(vips_image_get_height(header.Get()));
  return true;
}

bool ZofImageIoPicture::GetSize(XpAbstractFile* source, std::uint32_t* width, std::uint32_t* height) {
  ZofGdiPlusUtility utility;
  const bool done = utility.GetSize(source, width, height);
  lastResult_ = utility.GetLastResult();
  return done;
}

XpResult ZofImageIoPicture::Convert(XpAbstractFile* source, XpAbstractFile* destination, std::int32_t format,
                                    std::uint32_t boxWidth, std::uint32_t boxHeight, std::int32_t fitMode,
                                    std::uint32_t* width, std::uint32_t* height) {
  ZofGdiPlusUtility utility;
  utility.Convert(width, destination, source, format, boxWidth, boxHeight, fitMode, height);
  lastResult_ = utility.GetLastResult();
  return lastResult_;
}

XpResult ZofImageIoPicture::ConvertIfValid(XpAbstractFile* source, XpAbstractFile* destination, std::int32_t format,
                                           std::uint32_t boxWidth, std::uint32_t boxHeight, std::int32_t fitMode,
                                           std::uint32_t* width, std::uint32_t* height) {
  // Refused before a utility is made, so 0x8604 comes back even when libvips did not start, where
  // Convert would answer 0x8600. Width and height are not cleared in this case.
  if (!source || !destination || boxWidth == 0 || boxHeight == 0) return lastResult_ = ZOF_E_IMAGE_ARGUMENT;
  return Convert(source, destination, format, boxWidth, boxHeight, fitMode, width, height);
}
