#pragma once

#include <cstdint>
#include <functional>

#include "XpString.h"
#include "ZovDialogView.h"

// The progress dialog's window.
class IZovProgressView : public IZovDialogView {
 public:
  // The bar's range is 0 to 100.
  virtual void SetProgressPosition(std::int32_t position) = 0;
  // Centred on the primary monitor's work area, shown without activation, then brought to the
  // foreground.
  virtual void ShowCentred() = 0;
  virtual void Hide() = 0;
};

// A millisecond counter that wraps at 2^32, as the system's tick count does.
using ZovTickClock = std::function<std::uint32_t()>;
// The monotonic clock in milliseconds, truncated to 32 bits.
std::uint32_t ZovGetTickCount();

// The progress of a database construction: shown and hidden by the tray's messages; the line of
// the current item changes at most once in 400 ms, position and percentage with every update.
class DlgProgress {
 public:
  static constexpr std::uint32_t kMsgShow = 32775;
  static constexpr std::uint32_t kMsgProgress = 32776;
  static constexpr std::uint32_t kMsgDone = 32777;
  static constexpr std::uint32_t kItemLineInterval = 400;
  static constexpr std::int32_t kControlBar = 1302;
  static constexpr std::int32_t kControlHeadline = 1303;
  static constexpr std::int32_t kControlPercentage = 1304;
  static constexpr std::int32_t kControlItem = 1305;

  explicit DlgProgress(ZovTickClock clock = ZovGetTickCount) : clock_(std::move(clock)) {}

  // The window was made: its texts, the bar at 0. Null: the window went.
  void OnInitDialog(IZovProgressView* view);
  void OnDestroy() { view_ = nullptr; }
  // 32775 show, 32776 progress (value, item text; a null text leaves the line), 32777 done
  // (value: the construction's result).
  void OnMessage(std::uint32_t message, std::int32_t value, const XpString* text);

 private:
  void SetPercentage(std::int32_t percent);

  ZovTickClock clock_;
  IZovProgressView* view_ = nullptr;
  XpString percentFormat_;
  std::uint32_t lastItemUpdate_ = 0;
};
