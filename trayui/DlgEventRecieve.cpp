/*
 * Shows the log in the history window: OnInitDialog loads the last lines and starts listening, and
 * OnLogMessage posts each new line to AppendLine until OnDestroy clears the token.
 */
#include "DlgEventRecieve.h"

#include <vector>

#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t kIdsCaption = 9015;

}  // namespace

DlgEventRecieve::~DlgEventRecieve() { OnDestroy(); }

void DlgEventRecieve::OnInitDialog(IZovHistoryView& view) {
  core_.IncrementUsageCounter(kUsageHistoryOpened);
  view_ = &view;
  // Made before SetLogListener, because a listener call copies window_ from the logging thread.
  window_ = std::make_shared<bool>(true);
  view.SetCaption(ZovLoadString(kIdsCaption));
  view.SetControlText(kControlOk, ZovLoadString(IDS_BUTTON_OK));
  core_.SetLogListener(this);
  std::vector<XpString> lines;
  // A failed read leaves the old lines out, but the listener is already set and new lines still
  // arrive.
  if (core_.ReadLastLogLines(lines) != 0) return;
  for (const XpString& line : lines) view.AddLine(line);
  view.SetTopIndex(view.GetLineCount() - 1);
}

void DlgEventRecieve::OnDestroy() {
  if (!window_) return;
  // After this no listener call runs, so none can read the token below.
  core_.SetLogListener(nullptr);
  *window_ = false;
  window_.reset();
  view_ = nullptr;
}

void DlgEventRecieve::OnLogMessage(std::unique_ptr<XpString> message) {
  if (!message) return;
  queue_.Post([this, window = window_, line = std::move(*message)] {
    if (window && *window) AppendLine(line);
  });
}

void DlgEventRecieve::AppendLine(const XpString& line) {
  view_->AddLine(line);
  view_->SetTopIndex(view_->GetLineCount() - 1);
}
