/*
 * Starts a database rebuild from the settings sheet and opens the history through a callback.
 * Rebuild has to get past the sheet's sibling query, the starting event, the user's answer and a
 * last session check before it commits the pages, raises the begin event and closes the sheet.
 */
#include "CPropPageOther.h"

#include "CPropSheetSettings.h"
#include "ZovEventArgs.h"
#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t IDS_CANNOT_CHANGE_SETTINGS = 9026;
constexpr std::int32_t IDS_OTHER = 9043;
constexpr std::int32_t IDS_REBUILD_QUESTION = 9050;
// The question kind of a rebuild the user started: the tray asks nothing for it.
constexpr std::int32_t kAskNothing = 2;
constexpr std::int32_t kRebuildFromSheetCounter = 1003;

}  // namespace

CPropPageOther::CPropPageOther(IZovTrayCore& core, CPropSheetSettings& sheet,
                               std::function<void(ZovWindow)> showHistory)
    : core_(core), sheet_(sheet), showHistory_(std::move(showHistory)) {}

XpString CPropPageOther::Title() const { return ZovLoadString(IDS_OTHER); }

void CPropPageOther::OnInitialize() {
  if (view_) view_->Update();
}

bool CPropPageOther::CanRebuild() { return !core_.IsSessionActive() && !core_.IsRebuildPending(); }

void CPropPageOther::Rebuild() {
  if (!sheet_.QuerySiblings()) return;
  ZovDatabaseConstructionStartingEventArgs starting(kAskNothing);
  core_.RaiseEvent(ZovEventId::DatabaseConstructionStarting, starting);
  // A listener can stop the rebuild by setting cancel in the arguments; no message is shown here
  // for it.
  if (starting.cancel) return;
  const ZovWindow owner = sheet_.GetWindow();
  const XpString caption = ZovLoadString(IDS_APP_NAME);
  if (ZovMessageBox(owner, ZovLoadString(IDS_REBUILD_QUESTION), caption, MB_YESNO | MB_ICONWARNING) != IDYES) return;
  // Checked here because a session can begin while the question is open. The sheet then closes
  // without CommitPages having run.
  if (core_.IsSessionActive()) {
    ZovMessageBox(owner, ZovLoadString(IDS_CANNOT_CHANGE_SETTINGS), caption, MB_OK | MB_ICONWARNING);
    sheet_.PostClose();
    return;
  }
  // Comes before the begin event, so the pages' folders are already in the configuration when the
  // rebuild is announced.
  sheet_.CommitPages();
  core_.RaiseEvent(ZovEventId::BeginDatabaseConstruction, ZovEmptyEventArgs());
  core_.IncrementUsageCounter(kRebuildFromSheetCounter);
  sheet_.PostClose();
  // The new folders reach the registry without a configuration-changed event: the rebuild
  // registers them.
  core_.CommitConfiguration(false);
}

void CPropPageOther::ShowHistory() {
  if (showHistory_) showHistory_(sheet_.GetWindow());
}
