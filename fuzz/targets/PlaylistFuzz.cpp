// An ".m3u"/".m3u8" playlist as the scan reads it: encoding detection, the line reader in both
// widths and the entries resolved against the playlist's folder.

#include <cstdint>
#include <vector>

#include "ZovPlaylistFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int encoding = 0;
  std::uint32_t markLength = 0;
  ZovDetectTextEncodingOfBytes(data, size, true, &encoding, &markLength);
  for (bool wide : {false, true}) {
    ZovTextFile text;
    if (text.OpenBytes(data, size) != XP_S_OK) continue;
    for (int lines = 0; lines < 100000; ++lines) {
      if (wide) {
        const char16_t* line = nullptr;
        if (text.ReadLineWide(&line) != XP_S_OK) break;
        while (*line != 0) ++line;
      } else {
        const char* line = nullptr;
        if (text.ReadLineNarrow(&line) != XP_S_OK) break;
        while (*line != 0) ++line;
      }
    }
  }
  std::vector<XpString> entries;
  ZovReadPlaylistBytes(data, size, XpString(u"/home/user/Music/Lists"), entries);
  return 0;
}
