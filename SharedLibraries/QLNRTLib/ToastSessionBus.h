#pragma once

// Desktop notifications on the session bus (org.freedesktop.Notifications) through sd-bus. Every
// call opens its own connection and closes it again; nothing is kept between calls.

#include <cstdint>

#include "ToastRequest.h"

// The result of a failed sd-bus step: 0x8007xxxx with the Linux errno in the low 16 bits.
int32_t ToastResultFromErrno(int negativeErrno);

class SessionBusToastNotifier : public IToastNotifier {
 public:
  // Sends Notify; a server that renders body markup gets the body escaped, so the text shows as given.
  int32_t Notify(const ToastNotification& notification) override;
};

// No session bus or no notification server: that failure, *enabled untouched. Otherwise the
// server's "Inhibited" property: true gives 0, false 1 (result 0); unreadable gives 1 and the failure.
int32_t ToastIsEnabled(int32_t* enabled);

// "&", "<" and ">" as markup entities.
std::string ToastEscapeMarkup(const std::string& text);
