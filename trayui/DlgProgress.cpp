/*
 * Turns progress messages into the state of the progress window. OnInitDialog binds the view and
 * loads the texts; after that OnMessage shows the window, moves the bar and percentage, and hides
 * it at the end. Without a view, messages are ignored.
 */
#include "DlgProgress.h"

#include <chrono>

#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t kIdsCreatingDatabase = 9019;
constexpr std::int32_t kIdsPercentFormat = 9058;

}  // namespace

// Milliseconds cut to 32 bits, so the count starts again from 0 after about 49.7 days.
std::uint32_t ZovGetTickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void DlgProgress::OnInitDialog(IZovProgressView* view) {
  view_ = view;
  if (!view_) return;
  view_->SetCaption(ZovLoadString(IDS_APP_NAME));
  view_->SetControlText(kControlHeadline, ZovLoadString(kIdsCreatingDatabase));
  // Loaded before the first SetPercentage, which formats with it on every call.
  percentFormat_ = ZovLoadString(kIdsPercentFormat);
  SetPercentage(0);
  view_->SetProgressPosition(0);
}

void DlgProgress::SetPercentage(std::int32_t percent) {
  view_->SetControlText(kControlPercentage, ZovFormatNumberTemplate(percentFormat_, percent));
}

void DlgProgress::OnMessage(std::uint32_t message, std::int32_t value, const XpString* text) {
  if (!view_) return;
  switch (message) {
    case kMsgShow:
      view_->ShowCentred();
      view_->SetControlText(kControlItem, XpString());
      view_->SetProgressPosition(0);
      SetPercentage(0);
      // Starts the interval anew, so the first item text appears once more than kItemLineInterval
      // has passed.
      lastItemUpdate_ = clock_();
      break;
    case kMsgProgress: {
      if (text) {
        // Item texts that come too soon are dropped, not kept for later; the bar and percentage
        // still move on every message.
        const std::uint32_t now = clock_();
        // A counter that wrapped since the last change counts as time passed.
        if (now < lastItemUpdate_ || now - lastItemUpdate_ > kItemLineInterval) {
          view_->SetControlText(kControlItem, *text);
          lastItemUpdate_ = now;
        }
      }
      view_->SetProgressPosition(value);
      SetPercentage(value);
      break;
    }
    case kMsgDone:
      // Any other value hides the window without first showing 100 percent.
      if (value == 0) {
        view_->SetProgressPosition(100);
        view_->SetControlText(kControlItem, XpString());
        SetPercentage(100);
      }
      view_->Hide();
      break;
    default: break;
  }
}
