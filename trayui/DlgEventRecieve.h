#pragma once

#include <cstdint>
#include <memory>

#include "IZovTrayCore.h"
#include "XpTempLog.h"
#include "ZovDialogView.h"

// The connection history's window: a list of lines.
class IZovHistoryView : public IZovDialogView {
 public:
  virtual void AddLine(const XpString& line) = 0;
  virtual std::int32_t GetLineCount() = 0;
  // Scrolls so that the line is the top one, or as near the top as the list allows.
  virtual void SetTopIndex(std::int32_t index) = 0;
};

// The connection history: the last lines of the text log at opening, then every line appended
// while it is open. The log's listener call comes on the logging thread; the line is handed to
// the user-interface thread, and dropped there once the window has gone.
class DlgEventRecieve : public IZofLoggerCallback {
 public:
  static constexpr std::int32_t kControlList = 1063;
  static constexpr std::int32_t kUsageHistoryOpened = 31;
  // The smallest size, in dialog units.
  static constexpr std::int32_t kMinWidthUnits = 100;
  static constexpr std::int32_t kMinHeightUnits = 70;

  DlgEventRecieve(IZovTrayCore& core, IZovUiQueue& queue) : core_(core), queue_(queue) {}
  ~DlgEventRecieve() override;

  void OnInitDialog(IZovHistoryView& view);
  void OnDestroy();

  void OnLogMessage(std::unique_ptr<XpString> message) override;

 private:
  void AppendLine(const XpString& line);

  IZovTrayCore& core_;
  IZovUiQueue& queue_;
  IZovHistoryView* view_ = nullptr;
  // Written on the user-interface thread while this is no listener; read by the listener call.
  ZovWindowToken window_;
};
