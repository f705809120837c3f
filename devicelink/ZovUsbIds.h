#pragma once

#include <cstdint>

#include "XpResult.h"
#include "XpString.h"

constexpr XpResult ZOV_E_NO_USB_IDS = 0x8100;
constexpr XpResult ZOV_E_BAD_USB_IDS = 0x8116;

// Vendor and product id of the USB device at a udev sys path: from idVendor/idProduct there or in
// the nearest parent that has them (none: 0x8100); ids that cannot be read there come from that
// node's uevent instead.
XpResult ZovGetUsbIdsOfDevicePath(const XpString& path, std::uint32_t* vendorId, std::uint32_t* productId);
// The ids of the uevent's "PRODUCT=vid/pid/bcd" line; 0x8116 when unreadable or not hex.
XpResult ZovParseUsbIds(const XpString& node, std::uint32_t* vendorId, std::uint32_t* productId);
