#include "DlgAbout.h"

#include "XpTextConv.h"
#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t kIdsVersionLine = 9018;
constexpr std::int32_t kIdsCaption = 9059;

}  // namespace

XpString DlgAbout::GetAttributionText() {
  return XpString(
      u"Quillon uses Qt 6 (LGPL-3.0), SQLite (public domain), libcurl (curl licence), libxml2 (MIT), OpenSSL "
      u"(Apache-2.0), libvips, libusb, libsystemd, libudev and libblkid (LGPL-2.1+) and Boost (BSL-1.0).");
}

void DlgAbout::OnInitDialog(IZovDialogView& view) {
  view.SetCaption(ZovLoadString(kIdsCaption));
  // The loaded string is a template, so the place of the version number within the line is set by
  // the string, not here.
  view.SetControlText(kControlVersion, XpFormatPositional(ZovLoadString(kIdsVersionLine), core_.GetVersion()));
  view.SetControlText(kControlLegal, XpGetLegalCopyright(XpString()));
  view.SetControlText(kControlAttribution, GetAttributionText());
  view.SetControlText(kControlOk, ZovLoadString(IDS_BUTTON_OK));
}
