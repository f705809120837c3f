/*
 * Answers events without any user interface: a settings request is followed at once by its end
 * event, a registration is logged, and device changes are dispatched as events. HandleEvent
 * returns 0 for every code.
 */
#include "ZovTrayStandIn.h"

#include "XpTempLog.h"

std::int32_t ZovTrayStandIn::HandleEvent(ZovEventId code, const ZovEventArgs*) {
  switch (code) {
    case ZovEventId::ShowSettings:
      // No settings sheet to show: it counts as shown and closed.
      dispatcher_.DispatchEvent(ZovEventId::ConfigurationChangeEnded, &ZovEmptyEventArgs());
      break;
    case ZovEventId::DeviceRegistered:
      XpTempLog::AppendLine(u"A console was registered for network connections.");
      break;
    default:
      break;
  }
  return 0;
}

void ZovTrayStandIn::OnDeviceArrived(const XpString& device) {
  // The arguments live on the stack, valid only until DispatchEvent returns.
  ZovPortableDeviceNotificationEventArgs args(device);
  dispatcher_.DispatchEvent(ZovEventId::PortableDeviceMounted, &args);
}

void ZovTrayStandIn::OnDeviceRemoved(const XpString& device) {
  ZovPortableDeviceNotificationEventArgs args(device);
  dispatcher_.DispatchEvent(ZovEventId::PortableDeviceUnmounted, &args);
}
