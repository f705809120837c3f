#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovPlaylistFile.h"

class XpIniDict;

// One song of an iTunes playlist: its name and location URL.
class ZoviTunesTrack {
 public:
  ZoviTunesTrack(const XpString& name, const XpString& location) : name_(name), location_(location) {}
  const XpString& GetName() const { return name_; }
  const XpString& GetLocation() const { return location_; }
  // The location as a file path: percent-decoded UTF-8 without "file://localhost".
  XpPath GetLocationPath() const;

 private:
  XpString name_;
  XpString location_;
};

// One user playlist of the library.
class ZoviTunesPlaylist {
 public:
  std::vector<XpSharedPtr<ZoviTunesTrack>> tracks;
  XpString name;
  std::uint64_t playlistPersistentId = 0;
  std::uint64_t parentPersistentId = 0;
};

using ZoviTunesPlaylistList = std::vector<XpSharedPtr<ZoviTunesPlaylist>>;

// Reads iTunes' library file (an XML property list) and finds it through iTunes' preferences.
class ZoviTunesLibraryReader {
 public:
  // The user playlists in the library's order (iTunes' own playlists left out). 0x8119 when
  // "Tracks" is not a dictionary; load errors of the property list pass through.
  static XpResult Read(const XpPath& library, ZoviTunesPlaylistList& playlists);
  // The same over the library's bytes in memory (UTF-8).
  static XpResult ReadBytes(const std::uint8_t* bytes, std::size_t size, ZoviTunesPlaylistList& playlists);
  // "iTunesPrefs.xml" in "Apple Computer/iTunes" of the application-data folder names the library
  // (Base64 of its UTF-16 path, at most 256 units); else "iTunes/iTunes Music Library.xml" in the
  // music folder.
  static XpPath FindLibraryFile();
  static XpPath FindLibraryFileFromPreferences(const XpPath& preferences, const XpString& musicFolder);
};

// Decodes Base64 (other characters, '=' among them, are skipped; a NUL that begins a group ends
// it) into at most room bytes; false when the output would not fit (what was written stays).
bool ZovDecodeBase64(const XpString& text, std::vector<std::uint8_t>& out, std::size_t room);
// "%xx" escapes become bytes and the bytes are read as UTF-8; a '%' not followed by two
// hexadecimal digits ends the text.
XpString ZovPercentDecode(const XpString& text);

// The iTunes library file: its user playlists, each with the songs inside the music home.
class ZoviTunesPlaylistRegister : public ZovAbstractPlaylistRegister {
 public:
  static constexpr std::uint32_t kFlagFromItunes = 2;
  static constexpr std::uint32_t kFlagStale = 0x80000000;

  bool Accepts(const XpPath& path) override;
  // Stale playlists are deleted only after a complete, successful read; a failure or an abort
  // clears their marks instead. An abort leaves the library to be read again by the next scan.
  XpResult Register(const XpPath& path, IZofAborter* aborter, ZovTransactionCountdown& countdown) override;
};
