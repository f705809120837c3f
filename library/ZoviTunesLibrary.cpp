/*
 * Reads an iTunes library XML into playlists, locates that file through the iTunes preferences,
 * and registers its playlists in the database. Both read entry points load a dictionary through
 * ReadWith, and ReadDictionary then joins each playlist's track ids with the track table.
 * Locations stay percent-encoded until GetLocationPath turns them into paths during registration.
 * Register works as mark and sweep: it marks the known records stale, clears the mark on each
 * playlist it meets again, and deletes what is still marked only after a complete pass.
 */
#include "ZoviTunesLibrary.h"

#include <string>

#include "IZofDBAccessor.h"
#include "IZovApplication.h"
#include "XpIni.h"
#include "XpTextConv.h"
#include "ZofFileClassification.h"

namespace {

// The decoded location holds at most 512 bytes: 256 UTF-16 units.
constexpr std::size_t kLocationBytes = 512;

const char16_t* const kBuiltInPlaylistKeys[] = {u"Master", u"Music", u"Movies", u"TV Shows", u"Party Shuffle"};

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

int Base64Value(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

// Stops at the first character that is not a hexadecimal digit: "1F" gives 31, and an empty
// string, as from a missing key, gives 0. Beyond 16 digits the leading ones are shifted out.
std::uint64_t ParseHex64(const XpString& text) {
  std::uint64_t value = 0;
  for (std::int32_t i = 0; i < text.GetLength(); ++i) {
    const int digit = HexDigit(text.GetAt(i));
    if (digit < 0) break;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Accepts null and non-dictionary parents, so lookups can be chained without a check at each
// level.
XpIniElement* Child(XpIniElement* parent, const char16_t* key) {
  if (!parent || parent->GetType() != XP_INI_DICT) return nullptr;
  return static_cast<XpIniDict*>(parent)->FindKey(key);
}

XpString StringOf(XpIniElement* parent, const char16_t* key) {
  XpString text;
  if (XpIniElement* element = Child(parent, key)) element->GetString(text);
  return text;
}

// A missing track table is accepted and yields playlists without tracks; one of the wrong type
// makes the file invalid. Without a playlist array the read succeeds with an empty list.
XpResult ReadDictionary(XpIniDict& top, ZoviTunesPlaylistList& playlists) {
  XpIniElement* tracks = top.FindKey(u"Tracks");
  if (tracks && tracks->GetType() != XP_INI_DICT) return XP_E_INVALID_FILE;
  XpIniElement* list = top.FindKey(u"Playlists");
  if (!list || list->GetType() != XP_INI_ARRAY) return XP_S_OK;
  for (std::int32_t i = 0; i < list->GetCount(); ++i) {
    XpIniElement* entry = list->GetAt(i);
    if (!entry || entry->GetType() != XP_INI_DICT) continue;
    bool builtIn = false;
    // The presence of one of these keys is enough to skip the entry; its value is not read.
    for (const char16_t* key : kBuiltInPlaylistKeys) builtIn = builtIn || Child(entry, key);
    if (builtIn) continue;
    auto playlist = XpMakeShared<ZoviTunesPlaylist>();
    playlist->name = StringOf(entry, u"Name");
    playlist->playlistPersistentId = ParseHex64(StringOf(entry, u"Playlist Persistent ID"));
    playlist->parentPersistentId = ParseHex64(StringOf(entry, u"Parent Persistent ID"));
    XpIniElement* items = Child(entry, u"Playlist Items");
    const std::int32_t count = items && items->GetType() == XP_INI_ARRAY ? items->GetCount() : 0;
    for (std::int32_t j = 0; j < count; ++j) {
      XpIniElement* id = Child(items->GetAt(j), u"Track ID");
      std::int64_t value = 0;
      if (!id || id->GetInt64(value) != XP_S_OK) continue;
      // The track table is keyed by the id in decimal text, so id 42 is looked up as "42". The
      // temporary string supplies the terminator and lives until Child returns.
      XpIniElement* track =
          Child(tracks, std::u16string(XpString::Formatted(u"%lld", static_cast<long long>(value)).View()).c_str());
      if (!track || track->GetType() != XP_INI_DICT) continue;
      XpIniElement* name = Child(track, u"Name");
      XpIniElement* location = Child(track, u"Location");
      XpString nameText;
      XpString locationText;
      // A track without a readable name and location is left out; the rest of the playlist keeps
      // its order.
      if (!name || !location || name->GetString(nameText) != XP_S_OK || location->GetString(locationText) != XP_S_OK) {
        continue;
      }
      playlist->tracks.push_back(XpMakeShared<ZoviTunesTrack>(nameText, locationText));
    }
    playlists.push_back(playlist);
  }
  return XP_S_OK;
}

// Clears the list first, and ReadDictionary can fail only before adding anything, so a failed read
// leaves the list empty. The dictionary is released on failure as well.
XpResult ReadWith(const std::function<XpResult(XpIniDict&)>& load, ZoviTunesPlaylistList& playlists) {
  playlists.clear();
  XpIniDict* top = XpIniDict::Create();
  if (!top) return XP_E_OUTOFMEMORY;
  XpResult result = load(*top);
  if (result == XP_S_OK) result = ReadDictionary(*top, playlists);
  top->Release();
  return result;
}

}  // namespace

// Appends to out, and room limits its total size, including bytes already there. On false, the
// bytes that did fit remain in out. Four characters carry 6 bits each and make three bytes: "TWFu"
// becomes 4D 61 6E.
bool ZovDecodeBase64(const XpString& text, std::vector<std::uint8_t>& out, std::size_t room) {
  std::uint32_t group = 0;
  int filled = 0;
  auto put = [&](std::uint8_t byte) {
    if (out.size() >= room) return false;
    out.push_back(byte);
    return true;
  };
  for (std::int32_t i = 0; i < text.GetLength(); ++i) {
    const char16_t c = text.GetAt(i);
    // A NUL ends the input only between groups; inside a group it is skipped like other characters
    // outside the alphabet, among them line breaks and "=".
    if (c == u'\0' && filled == 0) break;
    const int value = Base64Value(c);
    if (value < 0) continue;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++filled == 4) {
      if (!put(static_cast<std::uint8_t>(group >> 16)) || !put(static_cast<std::uint8_t>(group >> 8)) ||
          !put(static_cast<std::uint8_t>(group))) {
        return false;
      }
      group = 0;
      filled = 0;
    }
  }
  // An incomplete last group is shifted up as if filled with zero bits: "TQ" gives 0x4D0, then
  // 0x4D0000, hence the single byte 4D. Three characters give two bytes, and a lone one holds too
  // few bits for any.
  if (filled >= 2) {
    group <<= 6 * (4 - filled);
    if (!put(static_cast<std::uint8_t>(group >> 16))) return false;
    if (filled == 3 && !put(static_cast<std::uint8_t>(group >> 8))) return false;
  }
  return true;
}

// Collects bytes and decodes UTF-8 only at the end, because one character may span several
// escapes: "%C3%A9" is a single "é".
XpString ZovPercentDecode(const XpString& text) {
  std::string bytes;
  for (std::int32_t i = 0; i < text.GetLength(); ++i) {
    const char16_t c = text.GetAt(i);
    if (c == u'%') {
      const int high = i + 1 < text.GetLength() ? HexDigit(text.GetAt(i + 1)) : -1;
      const int low = i + 2 < text.GetLength() ? HexDigit(text.GetAt(i + 2)) : -1;
      // An incomplete or malformed escape ends the result at that point: "ab%4" gives "ab".
      if (high < 0 || low < 0) break;
      bytes.push_back(static_cast<char>((high << 4) | low));
      i += 2;
    } else if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else {
      bytes += XpString(&c, 1).ToUtf8();  // an unescaped non-ASCII character stays itself
    }
  }
  return XpStringFromUtf8StdString(bytes);
}

XpPath ZoviTunesTrack::GetLocationPath() const {
  XpString path = ZovPercentDecode(location_);
  path.Replace(u"file://localhost", u"");
  return XpPath(path, XP_PATH_KIND_FILE);
}

XpResult ZoviTunesLibraryReader::Read(const XpPath& library, ZoviTunesPlaylistList& playlists) {
  return ReadWith([&](XpIniDict& top) { return top.LoadFile(library.GetString()); }, playlists);
}

XpResult ZoviTunesLibraryReader::ReadBytes(const std::uint8_t* bytes, std::size_t size,
                                           ZoviTunesPlaylistList& playlists) {
  // The size is passed along, so the buffer needs no terminator.
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  return ReadWith([&](XpIniDict& top) { return top.LoadText(XpStringFromUtf8StdString(text)); }, playlists);
}

// The preference value is Base64 text around a UTF-16 path, low byte first. If the file, the key
// or the path is missing, the default library below the music folder is returned; only a failed
// dictionary creation gives an empty path.
XpPath ZoviTunesLibraryReader::FindLibraryFileFromPreferences(const XpPath& preferences, const XpString& musicFolder) {
  XpIniDict* top = XpIniDict::Create();
  if (!top) return XpPath(XpString(), XP_PATH_KIND_FILE);
  XpString location;
  if (top->LoadFile(preferences.GetString()) == XP_S_OK) {
    XpIniElement* value = Child(Child(top, u"User Preferences"), u"iTunes Library XML Location:1");
    XpMemoryFile data;
    if (value && value->GetData(data) == XP_S_OK && data.GetSize() > 0) {
      const std::string text(reinterpret_cast<const char*>(data.GetBuffer()), static_cast<std::size_t>(data.GetSize()));
      std::vector<std::uint8_t> decoded;
      // The result can be ignored: a longer value is cut at 512 bytes, and a shorter one is padded
      // with zeros, which end the loop below.
      ZovDecodeBase64(XpStringFromUtf8StdString(text), decoded, kLocationBytes);
      decoded.resize(kLocationBytes, 0);
      std::u16string units;
      for (std::size_t i = 0; i + 1 < decoded.size(); i += 2) {
        // The bytes 2F 00 combine to 0x002F, a "/".
        const char16_t unit = static_cast<char16_t>(decoded[i] | (decoded[i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
      }
      location = XpString(std::u16string_view(units));
    }
  }
  top->Release();
  if (location.IsEmpty()) location = XpPathCombine(musicFolder, u"iTunes/iTunes Music Library.xml");
  return XpPath(location, XP_PATH_KIND_FILE);
}

XpPath ZoviTunesLibraryReader::FindLibraryFile() {
  const XpString appData = XpGetSpecialFolderPath(XP_FOLDER_APPDATA);
  const XpPath preferences(XpPathCombine(appData, u"Apple Computer/iTunes/iTunesPrefs.xml"), XP_PATH_KIND_FILE);
  return FindLibraryFileFromPreferences(preferences, XpGetSpecialFolderPath(XP_FOLDER_MUSIC));
}

bool ZoviTunesPlaylistRegister::Accepts(const XpPath& path) {
  const XpString library = ZofGetItunesLibraryPath().GetString();
  // Without the emptiness test, an unset library path would match an empty path.
  return !library.IsEmpty() && library.Equals(path.GetString());
}

// The parent folder must already be in the database, since the playlists are registered under its
// handle. The library file itself may still be unknown; then nothing is marked stale beforehand.
XpResult ZoviTunesPlaylistRegister::Register(const XpPath& path, IZofAborter* aborter,
                                             ZovTransactionCountdown& countdown) {
  IZofDBAccessor& accessor = *countdown.accessor;
  std::uint32_t folder = 0;
  XpResult result = ZovGetHandleOfPath(accessor, path.GetParent().GetString(), &folder);
  if (result != XP_S_OK) return result;

  std::uint32_t file = 0;
  if (ZovGetHandleOfPath(accessor, path.GetString(), &file) == XP_S_OK) {
    // The recursive call marks the file's own record too, so that mark is taken off again;
    // otherwise the sweep at the end would delete it.
    result = accessor.SetFlagsRecursive(file, kFlagStale);
    if (result == XP_S_OK) result = accessor.ClearFlags(file, kFlagStale);
    if (result != XP_S_OK) return result;
  }

  ZoviTunesPlaylistList playlists;
  result = ZoviTunesLibraryReader::Read(path, playlists);
  for (std::size_t i = 0; result == XP_S_OK && i < playlists.size(); ++i) {
    const ZoviTunesPlaylist& playlist = *playlists[i];
    ZofMetadataInfoPlaylist record;
    record.title = playlist.name;
    ZofRegistrationContextPtr context;
    result = ZovCreatePlaylistContext(record, path, context);
    if (result != XP_S_OK) break;
    std::uint32_t handle = 0;
    // The persistent id tells apart the playlists that share this one file path. The cast keeps
    // all 64 bits, so an id with the top bit set becomes a negative index.
    result = accessor.RegisterFileContentAtIndex(folder, static_cast<std::int64_t>(playlist.playlistPersistentId),
                                                 *context, &handle);
    // Released before the result is checked, so both outcomes drop the context.
    context.Reset();
    if (result != XP_S_OK) break;
    // A playlist still marked stale would be deleted below.
    result = accessor.ClearFlags(handle, kFlagStale);
    if (result == XP_S_OK) result = accessor.SetFlags(handle, kFlagFromItunes);
    if (result != XP_S_OK) break;
    std::vector<XpString> entries;
    for (const auto& track : playlist.tracks) entries.push_back(track->GetLocationPath().GetString());
    result = ZovRegisterPlaylistEntries(aborter, handle, entries);
    // Turns an abort noticed after a successful call into a failure, which ends the loop and keeps
    // the sweep from running on a partial pass.
    if (result == XP_S_OK && aborter && aborter->IsAborted()) result = XP_E_ABORT;
    countdown.Tick();
  }

  // Looked up again because the handle from the start is still 0 if the file was unknown then.
  const bool registered = ZovGetHandleOfPath(accessor, path.GetString(), &file) == XP_S_OK;
  if (result == XP_E_ABORT && registered) {
    // After an abort the record carries 1 January 2000 instead of the library's own date, so it
    // does not pass for a complete reading of the file. The results of both calls are ignored and
    // the abort is what the caller gets.
    accessor.SetDateLastModified(file, XpDateTime(2000, 1, 1, 0, 0, 0));
    accessor.SetFlags(folder, 1);
  }
  if (result == XP_S_OK) {
    // Reached only when every playlist was registered; what is still marked was not in the library
    // this time.
    result = accessor.DeleteObjectsByFlags(kFlagStale);
  } else if (registered) {
    // Not everything was seen again: nothing may count as gone.
    accessor.ClearFlagsRecursive(file, kFlagStale);
  }
  return result;
}
