#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "XpString.h"
#include "ZovTrayUtility.h"

// Ids of the buttons every dialog has.
constexpr std::int32_t kControlOk = 1;
constexpr std::int32_t kControlCancel = 2;

// A dialog's window as its toolkit-free logic drives it, on the user-interface thread: the
// toolkit's widget implements it and calls the logic back for its buttons and timers.
class IZovDialogView {
 public:
  virtual ~IZovDialogView() = default;

  virtual void SetCaption(const XpString& text) = 0;
  virtual void SetControlText(std::int32_t control, const XpString& text) = 0;
  virtual void EnableControl(std::int32_t control, bool enabled) = 0;
  // The whole window takes no input while disabled.
  virtual void EnableWindow(bool enabled) = 0;
  // A timer of the window: the widget calls the logic's OnTimer with the id every period.
  virtual void SetTimer(std::uint32_t id, std::uint32_t milliseconds) = 0;
  virtual void KillTimer(std::uint32_t id) = 0;
  // The window as message boxes take their owner.
  virtual ZovWindow GetWindow() = 0;
};

// The user-interface thread's queue: a job posted from any thread runs there later, in order of
// posting. Jobs still queued when the program ends are dropped.
class IZovUiQueue {
 public:
  virtual ~IZovUiQueue() = default;
  virtual void Post(std::function<void()> job) = 0;
};

// Whether a window still exists, read by jobs posted for it: the logic that owns the window
// marks it gone on the user-interface thread, where the jobs run too.
using ZovWindowToken = std::shared_ptr<bool>;

// A message template with one number: "%1" becomes the number, "%%" one percent sign.
XpString ZovFormatNumberTemplate(const XpString& templateText, std::int32_t number);
