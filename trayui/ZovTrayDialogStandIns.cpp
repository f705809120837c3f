/*
 * Takes the place of the tray's windows when there are none: calls that would show something write
 * a log line instead, and the modal ones return at once as if cancelled.
 */
#include "IZovTrayDialogs.h"

#include "XpTempLog.h"
#include "ZovTrayUtility.h"

namespace {

void Note(const char16_t* what) { XpTempLog::Printf(u"Tray: %s", what); }

}  // namespace

bool ZovTrayDialogStandIns::CreateProgressDialog() { return true; }
void ZovTrayDialogStandIns::DestroyProgressDialog() {}

void ZovTrayDialogStandIns::PostToProgressDialog(std::uint32_t message, std::int32_t value, const XpString& text) {
  // Other messages to the progress dialog are dropped without a trace.
  if (message == 32776) XpTempLog::Printf(u"Tray: progress %d %s", value, text.GetBuffer() ? text.GetBuffer() : u"");
}

bool ZovTrayDialogStandIns::CreateAboutDialog() { return true; }
void ZovTrayDialogStandIns::DestroyAboutDialog() {}
void ZovTrayDialogStandIns::ShowAboutDialog() { Note(u"version information"); }

void ZovTrayDialogStandIns::ShowPinCodeDialog(const XpString& label, const XpString&) {
  // The PIN itself is a secret of the registration and stays out of the log.
  XpTempLog::Printf(u"Tray: PIN requested by %s", label.GetBuffer() ? label.GetBuffer() : u"");
}

void ZovTrayDialogStandIns::ClosePinCodeDialog() { Note(u"PIN closed"); }

int ZovTrayDialogStandIns::RunConnectionGuide() {
  Note(u"connection guide");
  return IDCANCEL;
}

int ZovTrayDialogStandIns::RunWirelessIntroduction() {
  Note(u"wireless introduction");
  // The tray icon opens the settings after this introduction only on IDOK, so cancelling ends the
  // matter here.
  return IDCANCEL;
}

void ZovTrayDialogStandIns::ShowSettings(std::int32_t page) {
  XpTempLog::Printf(u"Tray: settings page %d", page);
  // No window stays open, so the close is reported right away, provided a callback is set.
  if (settingsClosed_) settingsClosed_();
}
