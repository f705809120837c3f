#pragma once

#include <cstdint>

#include "ZovEventDispatcher.h"
#include "ZovWpdWatchDog.h"

// Stands in for the tray's event handler and device notifications while QLN runs without a
// tray: a database question (event 11) is left undeclined, a settings request (event 20) is
// answered at once as closed (event 4), a session start (event 6) is never cancelled; a USB
// console arriving or leaving becomes event 18 or 19.
class ZovTrayStandIn : public IZovEventHandler, public IZovWpdWatchDogCallback {
 public:
  explicit ZovTrayStandIn(IZovEventDispatcher& dispatcher) : dispatcher_(dispatcher) {}

  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override;
  void OnDeviceArrived(const XpString& device) override;
  void OnDeviceRemoved(const XpString& device) override;

 private:
  IZovEventDispatcher& dispatcher_;
};
