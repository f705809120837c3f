/*
 * Sorts paths into content kinds, format codes and codec codes by their names, without opening the
 * files themselves. These lookups answer folders first and then search a table in which the first
 * matching row wins. Two extensions need more than a table for the content kind: .mp4 depends on
 * the caller's request bits, and .xml on where the iTunes library is. That location comes from a
 * replaceable provider, which is shared state guarded by a lock.
 */
#include "ZofFileClassification.h"

#include <initializer_list>
#include <mutex>

#include "ZoviTunesLibrary.h"

namespace {

// The list only refers to an array that lives until the end of the calling expression, so a table
// is passed straight to Lookup and must not be kept.
struct ExtensionCode {
  std::initializer_list<const char16_t*> extensions;
  std::uint32_t code;
};

bool HasExtension(const XpString& extension, std::initializer_list<const char16_t*> extensions) {
  for (const char16_t* candidate : extensions) {
    if (extension.CompareNoCase(candidate) == 0) return true;
  }
  return false;
}

std::uint32_t Lookup(const XpPath& path, std::initializer_list<ExtensionCode> table, std::uint32_t other) {
  const XpString extension = path.GetExtension();
  if (extension.IsEmpty()) return other;
  for (const ExtensionCode& row : table) {
    if (HasExtension(extension, row.extensions)) return row.code;
  }
  return other;
}

// One group of extensions shared by the format and codec tables.
#define ZOF_MP4_FAMILY u".mp4", u".m4v", u".m4a", u".ma4", u".m4b", u".aac", u".3gp", u".3g2", u".3gp2"

std::mutex& ProviderLock() {
  static std::mutex lock;
  return lock;
}

std::function<XpPath()>& Provider() {
  static std::function<XpPath()> provider;
  return provider;
}

}  // namespace

XpPath ZofGetItunesLibraryPath() {
  // The provider is copied under the lock and called after its release, so a slow provider holds
  // nobody up and one that sets a new provider does not deadlock.
  std::function<XpPath()> provider;
  {
    std::lock_guard<std::mutex> guard(ProviderLock());
    provider = Provider();
  }
  return provider ? provider() : ZoviTunesLibraryReader::FindLibraryFile();
}

void ZofSetItunesLibraryPathProviderForTesting(std::function<XpPath()> provider) {
  std::lock_guard<std::mutex> guard(ProviderLock());
  Provider() = std::move(provider);
}

std::uint32_t ZofClassifyFileByExtension(std::uint32_t requestFlags, const XpPath& path) {
  if (path.GetKind() == XP_PATH_KIND_DIRECTORY) return ZofContentKindFolder;
  const XpString extension = path.GetExtension();
  if (extension.IsEmpty()) return ZofContentKindOtherFile;
  if (extension.CompareNoCase(u".mp4") == 0) {
    // The order of the tests decides mixed requests: 0x500 (music and video) gives a video file,
    // while 0x100 alone gives a music file.
    if (requestFlags & kZofRequestVideo) return ZofContentKindVideoFile;
    if (requestFlags & kZofRequestMusic) return ZofContentKindMusicFile;
    if (requestFlags & kZofRequestPhoto) return ZofContentKindPhotoFile;
    return ZofContentKindVideoFile;
  }
  if (extension.CompareNoCase(u".xml") == 0) {
    // Paths compare exactly on Linux.
    const XpString library = ZofGetItunesLibraryPath().GetString();
    // The whole path is compared, so a copy of the library elsewhere counts as
    // ZofContentKindXmlOther, as does any .xml file while no library is known.
    return !library.IsEmpty() && library.Equals(path.GetString()) ? ZofContentKindPlaylistFile : ZofContentKindXmlOther;
  }
  return Lookup(
      path,
      {
          {{u".mp3", u".aac", u".m4a", u".ma4", u".m4b", u".3gp", u".3g2", u".3gp2", u".wav"}, ZofContentKindMusicFile},
          {{u".jpg", u".jpeg", u".mpo", u".tiff", u".tif", u".gif", u".png", u".bmp"}, ZofContentKindPhotoFile},
          {{u".mnv", u".m4v"}, ZofContentKindVideoFile},
          {{u".m4t"}, ZofContentKindClosedCaptionFile},
          {{u".mnl"}, ZofContentKindLicenseFile},
          {{u".m3u", u".m3u8"}, ZofContentKindPlaylistFile},
      },
      ZofContentKindOtherFile);
}

std::uint32_t ZofGetFileFormatCode(const XpPath& path) {
  if (path.GetKind() == XP_PATH_KIND_DIRECTORY) return 0;
  // Extensions without a row, such as .m3u, give 0, the same answer as a folder.
  return Lookup(path,
                {{{ZOF_MP4_FAMILY}, 1},
                 {{u".mnv"}, 11},
                 {{u".mp3"}, 3},
                 {{u".wav"}, 2},
                 {{u".jpg", u".jpeg"}, 4},
                 {{u".mpo"}, 9},
                 {{u".tiff", u".tif"}, 8},
                 {{u".gif"}, 6},
                 {{u".png"}, 5},
                 {{u".bmp"}, 7}},
                0);
}

std::uint32_t ZofGetCodecCode(const XpPath& path) {
  if (path.GetKind() == XP_PATH_KIND_DIRECTORY) return 0;
  return Lookup(path,
                {{{ZOF_MP4_FAMILY}, 2},
                 {{u".mnv"}, 7},
                 {{u".mp3"}, 12},
                 {{u".wav"}, 15},
                 {{u".jpg", u".jpeg"}, kZofCodecJpeg},
                 {{u".mpo"}, 27},
                 {{u".tiff", u".tif"}, 19},
                 {{u".gif"}, 21},
                 {{u".png"}, kZofCodecPng},
                 {{u".bmp"}, 20}},
                0);
}

// Takes .mp4 as music regardless of any request bits, unlike the classification, which falls back
// to video. The path's kind is not looked at.
bool ZofIsMusicExtension(const XpPath& path) {
  return HasExtension(path.GetExtension(),
                      {u".mp4", u".mp3", u".aac", u".m4a", u".ma4", u".m4b", u".3gp", u".3g2", u".3gp2", u".wav"});
}
