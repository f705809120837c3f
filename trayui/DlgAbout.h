#pragma once

#include <cstdint>

#include "IZovTrayCore.h"
#include "ZovDialogView.h"

// The version information: modeless, owned by the tray icon; OK and Esc hide it.
class DlgAbout {
 public:
  static constexpr std::int32_t kControlVersion = 1064;
  static constexpr std::int32_t kControlLegal = 1065;
  static constexpr std::int32_t kControlAttribution = 1066;

  explicit DlgAbout(IZovTrayCore& core) : core_(core) {}
  void OnInitDialog(IZovDialogView& view);

  // The open-source libraries the program uses, with their licences.
  static XpString GetAttributionText();

 private:
  IZovTrayCore& core_;
};
