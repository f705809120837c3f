#pragma once

#include <cstdint>
#include <functional>

#include "XpPath.h"

// Object types of files and folders in the database, and the request bits that say which kinds a
// caller wants.
enum ZofContentKind : std::uint32_t {
  ZofContentKindXmlOther = 0,  // an ".xml" file that is not the iTunes library
  ZofContentKindOtherFile = 1,
  ZofContentKindMusicFile = 0x10000100,
  ZofContentKindPlaylistFile = 0x10000101,
  ZofContentKindPhotoFile = 0x10000200,
  ZofContentKindVideoFile = 0x10000400,
  ZofContentKindClosedCaptionFile = 0x10000401,
  ZofContentKindLicenseFile = 0x10004000,
  ZofContentKindFolder = 0x20000000,
};

constexpr std::uint32_t kZofRequestMusic = 0x100;
constexpr std::uint32_t kZofRequestPhoto = 0x200;
constexpr std::uint32_t kZofRequestVideo = 0x400;

// Sorting by extension alone (compared ignoring case, with its dot).
std::uint32_t ZofClassifyFileByExtension(std::uint32_t requestFlags, const XpPath& path);
std::uint32_t ZofGetFileFormatCode(const XpPath& path);
std::uint32_t ZofGetCodecCode(const XpPath& path);
bool ZofIsMusicExtension(const XpPath& path);

// Codec codes that are also the thumbnail codec types.
constexpr std::uint32_t kZofCodecJpeg = 17;
constexpr std::uint32_t kZofCodecPng = 18;

// The iTunes library file, asked afresh at every call (from iTunes' preferences, see
// ZoviTunesLibrary.h) unless a provider is set; an empty path when none is known.
XpPath ZofGetItunesLibraryPath();
void ZofSetItunesLibraryPathProviderForTesting(std::function<XpPath()> provider);
