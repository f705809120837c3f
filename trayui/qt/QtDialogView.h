#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>

#include "ZovDialogView.h"

// Qt text from a UI string: CR LF line ends become line feeds.
QString ZovToQt(const XpString& text);
XpString ZovFromQt(const QString& text);
// The object name under which a control's widget is found: "control<id>".
QString ZovControlName(std::int32_t control);
// Names a window after its dialog: its object name and its X11 window role.
void ZovNameWindow(QWidget* window, const QString& name);
// The program's icon (1) for a window's title bar.
void ZovSetProgramIcon(QWidget* window);

// A widget that is a dialog's window for its toolkit-free logic: controls are looked up by their
// ids, timers call the logic back on the user-interface thread.
template <typename Widget, typename View>
class QtDialogView : public Widget, public View {
 public:
  explicit QtDialogView(QWidget* parent = nullptr) : Widget(parent) {}

  // Binds a control id to its widget (which gets the id's object name).
  template <typename Control>
  Control* Bind(std::int32_t control, Control* widget) {
    widget->setObjectName(ZovControlName(control));
    controls_[control] = widget;
    return widget;
  }
  void OnTimerCall(std::function<void(std::uint32_t)> call) { timerCall_ = std::move(call); }

  void SetCaption(const XpString& text) override { this->setWindowTitle(ZovToQt(text)); }
  void SetControlText(std::int32_t control, const XpString& text) override {
    QWidget* widget = Find(control);
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(ZovToQt(text));
    else if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(ZovToQt(text));
  }
  void EnableControl(std::int32_t control, bool enabled) override {
    if (QWidget* widget = Find(control)) widget->setEnabled(enabled);
  }
  void EnableWindow(bool enabled) override { this->setEnabled(enabled); }
  void SetTimer(std::uint32_t id, std::uint32_t milliseconds) override {
    QTimer*& timer = timers_[id];
    if (!timer) {
      timer = new QTimer(this);
      QObject::connect(timer, &QTimer::timeout, this, [this, id] {
        if (timerCall_) timerCall_(id);
      });
    }
    timer->start(static_cast<int>(milliseconds));
  }
  void KillTimer(std::uint32_t id) override {
    const auto found = timers_.find(id);
    if (found != timers_.end()) found->second->stop();
  }
  ZovWindow GetWindow() override { return static_cast<QWidget*>(this); }

 protected:
  QWidget* Find(std::int32_t control) const {
    const auto found = controls_.find(control);
    return found != controls_.end() ? found->second : nullptr;
  }

 private:
  std::map<std::int32_t, QWidget*> controls_;
  std::map<std::uint32_t, QTimer*> timers_;
  std::function<void(std::uint32_t)> timerCall_;
};
