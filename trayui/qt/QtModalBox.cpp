#include "QtModalBox.h"

#include <algorithm>
#include <vector>

namespace {

// A caller waiting for the boxes over a window to end.
struct Waiter {
  QPointer<QWidget> window;
  std::function<void()> then;
};

// The boxes running now, outermost first: runs nest, so the last one is the innermost.
std::vector<QPointer<QDialog>> g_running;
std::vector<Waiter> g_waiters;
// Windows closed while boxes stood over them, until they are deleted.
std::vector<QPointer<QWidget>> g_closing;

bool StandsOver(const QWidget* box, const QWidget* window) {
  for (const QWidget* under = box ? box->parentWidget() : nullptr; under; under = under->parentWidget())
    if (under == window) return true;
  return false;
}

bool OverClosingWindow(const QWidget* box) {
  return std::any_of(g_closing.begin(), g_closing.end(),
                     [box](const QPointer<QWidget>& window) { return window && StandsOver(box, window); });
}

// Calls the waiters whose windows have no box over them any more.
void CallWaiters() {
  std::vector<std::function<void()>> due;
  std::erase_if(g_waiters, [&due](Waiter& waiter) {
    if (!waiter.window) return true;
    if (ZovHasBoxesOver(waiter.window)) return false;
    due.push_back(std::move(waiter.then));
    return true;
  });
  for (std::function<void()>& then : due) then();
}

}  // namespace

int ZovExecModalBox(QDialog* box) {
  if (!box || OverClosingWindow(box)) return QDialog::Rejected;
  g_running.emplace_back(box);
  const int result = box->exec();
  g_running.pop_back();
  CallWaiters();
  return result;
}

bool ZovHasBoxesOver(const QWidget* window) {
  return window && std::any_of(g_running.begin(), g_running.end(),
                               [window](const QPointer<QDialog>& box) { return box && StandsOver(box, window); });
}

void ZovEndBoxesOver(QWidget* window, std::function<void()> then) {
  if (!ZovHasBoxesOver(window)) {
    then();
    return;
  }
  g_waiters.push_back({window, std::move(then)});
  // Innermost first; the copy, as an ending box may start others' ends.
  const std::vector<QPointer<QDialog>> running = g_running;
  for (auto box = running.rbegin(); box != running.rend(); ++box)
    if (*box && StandsOver(*box, window)) (*box)->done(QDialog::Rejected);
}

void ZovCloseWindowAfterBoxes(QWidget* window) {
  if (!window) return;
  window->hide();
  std::erase_if(g_closing, [](const QPointer<QWidget>& closing) { return closing.isNull(); });
  g_closing.emplace_back(window);
  // Deleted by the event loop of whoever runs the last box's caller, once that call is done.
  ZovEndBoxesOver(window, [closing = QPointer<QWidget>(window)] {
    if (closing) closing->deleteLater();
  });
}
