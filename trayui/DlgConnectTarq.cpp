/*
 * Fills the connection guide's texts from the string table, and answers its network button by
 * storing the setting and asking for the settings through an event.
 */
#include "DlgConnectTarq.h"

#include "ZovEventArgs.h"
#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t kIdsNetworkSettings = 9070;
constexpr std::int32_t kNetworkPage = 1;

}  // namespace

void DlgConnectTarq::OnInitDialog(IZovDialogView& view) {
  view.SetCaption(ZovLoadString(IDS_APP_NAME));
  view.SetControlText(kControlOk, ZovLoadString(IDS_BUTTON_OK));
  view.SetControlText(kControlNetworkSettings, ZovLoadString(kIdsNetworkSettings));
  // A row added to kRows gets its text here without further code.
  for (const Row& row : kRows) view.SetControlText(row.control, ZovLoadString(row.stringId));
}

void DlgConnectTarq::OnNetworkSettings() {
  core_.SaveWirelessCopySetting();
  core_.RaiseEvent(ZovEventId::ShowSettings, ZovEventArgsShowSettings(kNetworkPage));
}
