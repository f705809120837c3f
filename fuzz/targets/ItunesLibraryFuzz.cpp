// iTunes' library file as the scan reads it: the property list's playlists and tracks, each
// location turned into a path; and iTunes' preferences file naming the library.

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "XpTextConv.h"
#include "ZoviTunesLibrary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZoviTunesPlaylistList playlists;
  if (ZoviTunesLibraryReader::ReadBytes(data, size, playlists) == XP_S_OK) {
    for (const auto& playlist : playlists) {
      for (const auto& track : playlist->tracks) (void)track->GetLocationPath().GetString().GetLength();
    }
  }
  qln_fuzz::MemFd preferences(data, size);
  if (preferences.fd() >= 0) {
    const XpPath path(XpStringFromUtf8StdString(preferences.Path()), XP_PATH_KIND_FILE);
    (void)ZoviTunesLibraryReader::FindLibraryFileFromPreferences(path, XpString(u"/home/user/Music"))
        .GetString()
        .GetLength();
  }
  return 0;
}
