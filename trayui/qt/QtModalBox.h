#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <utility>

// Boxes run modally over a window (the settings sheet's questions, dialogs and folder browser, the
// tray's dialogs) and the windows they stand over. A window never owns a box whose life a caller
// holds: the box lives on the heap and is guarded, and a window that closes while boxes stand over
// it ends them first (innermost first, answered as closed) and is deleted only once the last of
// them has returned to its caller, so that no call in progress loses its box or its widget. A box
// stands over every window in its chain of parents. On the user-interface thread.

// Runs the box modally: QDialog's result code. A box that ended because a window under it closed,
// or that was asked to run over a closing window (it is then not shown), answers Rejected.
int ZovExecModalBox(QDialog* box);

// Whether a box is running over the window.
bool ZovHasBoxesOver(const QWidget* window);

// Ends the boxes over the window and calls then() once the last of them has returned from its run,
// before that run's caller goes on; at once when none stands over it.
void ZovEndBoxesOver(QWidget* window, std::function<void()> then);

// Hides the window and deletes it later, after the boxes over it have ended and returned.
void ZovCloseWindowAfterBoxes(QWidget* window);

// A box of its own lifetime: made on the heap, deleted with this object unless something deleted it
// first. After Exec() the box is there only when it was not deleted meanwhile.
template <typename Box>
class QtModalBox {
 public:
  template <typename... Args>
  explicit QtModalBox(Args&&... args) : box_(new Box(std::forward<Args>(args)...)) {}
  ~QtModalBox() { delete box_.data(); }
  QtModalBox(const QtModalBox&) = delete;
  QtModalBox& operator=(const QtModalBox&) = delete;

  int Exec() { return ZovExecModalBox(box_.data()); }
  Box* Get() const { return box_.data(); }
  Box* operator->() const { return box_.data(); }

 private:
  QPointer<Box> box_;
};
