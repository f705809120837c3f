#include "QtTrayIconHost.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <functional>
#include <vector>

#include "QtTestApplication.h"
#include "TrayTestDoubles.h"

namespace {

// An icon that only notes the ticks of its timers, in the order they come.
class TickLog : public ZovAbstractTrayIcon {
 public:
  explicit TickLog(IZovNotifyIconHost& host) : ZovAbstractTrayIcon(host, kTrayIdleIcon) {}
  std::vector<std::uint32_t> ticks;
  std::function<void(std::uint32_t)> onTick;

 protected:
  void OnTimer(std::uint32_t timerId) override {
    ticks.push_back(timerId);
    if (onTick) onTick(timerId);
  }
};

// The offscreen platform has no notification area, so the icon is never on show: the animation's
// frames wait for it, while another timer of the icon ticks as asked. A running animation would
// tick ten times before the other timer's first tick.
TEST(QtTrayIconHostTest, WithNoIconOnShowTheAnimationWaitsAndOtherTimersTick) {
  ZovTestApplication();
  FakeDialogs dialogs;
  QtTrayIconHost host(dialogs);
  TickLog icon(host);
  host.Attach(&icon);
  constexpr std::uint32_t kOtherTimer = 7;
  QEventLoop loop;
  icon.onTick = [&](std::uint32_t timerId) {
    if (timerId == kOtherTimer) loop.quit();
  };
  host.SetTimer(kTrayAnimationTimer, 10);
  host.SetTimer(kOtherTimer, 100);
  loop.exec();
  host.KillTimer(kOtherTimer);
  host.KillTimer(kTrayAnimationTimer);
  EXPECT_EQ(icon.ticks, std::vector<std::uint32_t>{kOtherTimer});
}

}  // namespace
