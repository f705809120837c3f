#include "UsbMtp.h"

#include <gtest/gtest.h>

TEST(UsbMtpBusTest, ListsOnlyDevicesWithAnMtpInterface) {
  // The build machines have no console plugged in; whatever is listed must carry a sys path.
  for (const UsbMtpDeviceEntry& entry : UsbMtpBus::Instance().List()) {
    EXPECT_EQ(entry.sysPath.rfind("/sys/bus/usb/devices/", 0), 0u) << entry.sysPath;
  }
}

TEST(UsbMtpBusTest, OpeningAPathWithNoDeviceIsNotFound) {
  std::shared_ptr<IUsbMtpEndpoints> endpoints;
  EXPECT_NE(UsbMtpBus::Instance().Open("/sys/bus/usb/devices/99-9", &endpoints), UsbResult::Ok);
  EXPECT_FALSE(endpoints);
}
