#pragma once

#include <cstdint>

#include "IZovTrayCore.h"
#include "ZovDialogView.h"

// The connection guide: how to connect a console by USB cable or over the network, on the
// guide's picture; modal, shown once after the first construction of a run started to build or
// to show the settings.
class DlgConnectTarq {
 public:
  static constexpr std::int32_t kControlPicture = 1402;
  static constexpr std::int32_t kControlNetworkSettings = 1403;

  // One text row of the guide, in display order.
  struct Row {
    std::int32_t stringId;
    std::int32_t control;
    std::int32_t extraHeight;  // pixels below the measured text
    bool bold;
  };
  static constexpr Row kRows[] = {
      {9047, 1401, 14, false}, {9075, 1404, 2, true},   {9010, 1405, 20, false},
      {9011, 1406, 2, true},   {9012, 1407, 16, false}, {9055, 1408, 4, false},
  };
  // The rows' text colour, RGB(2, 15, 80), over the picture.
  static constexpr std::uint32_t kTextColour = 0x020F50;

  explicit DlgConnectTarq(IZovTrayCore& core) : core_(core) {}
  void OnInitDialog(IZovDialogView& view);
  // Button 1403, after the window has ended as OK ends it: the network setting is stored (no
  // more introductions) and the settings open on the network page.
  void OnNetworkSettings();

 private:
  IZovTrayCore& core_;
};
