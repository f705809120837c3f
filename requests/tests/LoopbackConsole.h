/*
 * Supplies fixed identities, matching console options and a services object that finds nothing, so
 * a test can link to a simulated console with no database. The host GUID is held twice, as text
 * for the PC side and as bytes for the console, and both must change together.
 */
#pragma once

#include <array>
#include <cstdint>

#include "IZovMtpDevice.h"
#include "SimConsole.h"
#include "XpString.h"

// What the PC side needs to reach the simulated console over loopback MTP/IP.
inline const XpString kLoopbackHostGuid(u"00112233-4455-6677-8899-aabbccddeeff");
inline const XpString kLoopbackDeviceId(u"0123456789abcdef0123456789abcdef");

inline qlnsim::SimConsole::Options LoopbackConsoleOptions() {
  qlnsim::SimConsole::Options options;
  // Bytes follow the text of kLoopbackHostGuid unswapped: group 4455 gives 0x44, 0x55.
  options.expectedGuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  return options;
}

// The device link's services with no database behind them.
class NoDeviceServices : public IZovMtpDeviceServices {
 public:
  XpResult GetElementByHandle(std::uint32_t, Element *, bool *found) override {
    *found = false;
    return 0;
  }
  XpResult GetMetadataByPath(const XpString &, FormatMetadata *, bool *found) override {
    *found = false;
    return 0;
  }
  XpString GetAppFolder() override { return XpString(); }
  XpString GetQgameFolder() override { return XpString(); }
  XpString GetQsavedataFolder() override { return XpString(); }
  bool IsVolumeAvailable(const XpString &) override { return true; }
  bool IsSuspending() override { return false; }
};
