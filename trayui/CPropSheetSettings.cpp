/*
 * Runs the settings sheet from Show to OnClose. Show numbers a new opening, and OnPageShown
 * initialises a page and marks it in shown_; validation, commit, reset and teardown then reach
 * just the marked pages. OnOK validates, commits the pages, has the core commit the configuration
 * and closes, while OnCancel resets the pages and closes. Pages may show messages while they
 * validate, so OnOK compares the opening number afterwards to learn whether its window is still
 * the current one.
 */
#include "CPropSheetSettings.h"

#include "ZovEventArgs.h"
#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t IDS_NETWORK_SETTINGS = 9070;

}  // namespace

XpString ZovPlaceholderSettingsPage::Title() const { return ZovLoadString(titleId_); }

// The folder page gets a function instead of a window, because the view is set later and the
// window is made anew on each opening.
CPropSheetSettings::CPropSheetSettings(IZovTrayCore& core, IZovFolderFacts& facts, IZovSettingsPage* networkPage,
                                       std::function<void(ZovWindow)> showHistory)
    : core_(core),
      placeholder_(IDS_NETWORK_SETTINGS),
      folderPage_(core, facts, [this] { return GetWindow(); }),
      otherPage_(core, *this, std::move(showHistory)),
      pages_{&folderPage_, networkPage ? networkPage : &placeholder_, &otherPage_} {}

XpString CPropSheetSettings::Caption() const { return ZovLoadString(IDS_APP_NAME); }

void CPropSheetSettings::Show(std::int32_t page) {
  if (!view_) return;
  if (page < 0 || page >= kZovSettingsPageCount) page = kZovPageFolders;
  if (!hasWindow_) {
    // The state is set before the window is made, since OnPageShown ignores a report while
    // hasWindow_ is false and clearing shown_ later would lose the mark.
    hasWindow_ = true;
    ++opening_;
    shown_.fill(false);
    view_->CreateSheetWindow(page);
  } else {
    view_->SelectPage(page);
  }
  view_->ActivateSheetWindow();
}

void CPropSheetSettings::Activate() {
  if (hasWindow_ && view_) view_->ActivateSheetWindow();
}

void CPropSheetSettings::Refresh() {
  if (hasWindow_ && view_) view_->RefreshPages();
}

void CPropSheetSettings::OnPageShown(int index) {
  if (!hasWindow_ || index < 0 || index >= kZovSettingsPageCount || shown_[index]) return;
  shown_[index] = true;
  pages_[index]->OnInitialize();
}

void CPropSheetSettings::OnOK() {
  // A second OK while the first waits in a page's message is the same OK.
  if (!hasWindow_ || okRunningIn_ == opening_) return;
  const std::uint64_t opening = opening_;
  okRunningIn_ = opening;
  // A refusing page has shown its message; the others still go through, unless the window went or
  // Cancel was asked while that message was open: then nothing shown is confirmed any more.
  const auto confirmed = [this, opening] { return hasWindow_ && opening == opening_ && cancelAskedIn_ != opening; };
  for (int index = 0; index < kZovSettingsPageCount && confirmed(); ++index)
    if (shown_[index]) pages_[index]->ValidateChanges();
  // Openings count from 1, so 0 means that no OK is running. The test leaves the mark alone if a
  // later opening's OK has set it meanwhile.
  if (okRunningIn_ == opening) okRunningIn_ = 0;
  // If opening 3 was closed and 4 begun during a message, this OK stops here and commits nothing.
  if (!hasWindow_ || opening != opening_) return;
  if (cancelAskedIn_ == opening) {
    OnCancel();
    return;
  }
  CommitPages();
  core_.CommitConfiguration(true);
  OnClose();
}

void CPropSheetSettings::OnCancel() {
  if (!hasWindow_) return;
  for (int index = 0; index < kZovSettingsPageCount; ++index)
    if (shown_[index]) pages_[index]->OnReset();
  OnClose();
}

void CPropSheetSettings::OnCancelAsked() {
  if (hasWindow_) cancelAskedIn_ = opening_;
}

void CPropSheetSettings::OnClose() {
  if (!hasWindow_) return;
  for (int index = 0; index < kZovSettingsPageCount; ++index)
    if (shown_[index]) pages_[index]->OnWindowDestroyed();
  // Cleared before the window is destroyed, so a close reported back during the destruction
  // returns at once and the event is raised once.
  hasWindow_ = false;
  shown_.fill(false);
  if (view_) view_->DestroySheetWindow();
  core_.RaiseEvent(ZovEventId::ConfigurationChangeEnded, ZovEmptyEventArgs());
}

void CPropSheetSettings::PostClose() {
  if (!hasWindow_ || !view_) return;
  const std::uint64_t opening = opening_;
  view_->PostClose([this, opening] {
    if (opening == opening_) OnClose();
  });
}

bool CPropSheetSettings::QuerySiblings() {
  for (int index = 0; index < kZovSettingsPageCount; ++index)
    if (shown_[index] && !pages_[index]->ValidateChanges()) return false;
  return true;
}

void CPropSheetSettings::CommitPages() {
  ZovConfiguration& configuration = core_.GetConfiguration();
  for (int index = 0; index < kZovSettingsPageCount; ++index)
    if (shown_[index]) pages_[index]->Commit(configuration);
}
