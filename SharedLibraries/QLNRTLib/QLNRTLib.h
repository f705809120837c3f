#pragma once

// The exports of libQLNRTLib.so as the main program binds them with dlsym. Texts are UTF-16.

#include <cstdint>

extern "C" {
// Shows one notification: with a title, the title as its heading and the text below; without one,
// the text alone. longDuration non-zero keeps it up longer. E_POINTER for a null text or title.
using QlnRtShowToast = int32_t (*)(const char16_t* text, const char16_t* title, int32_t longDuration);
// The caller presets *enabled to 1; see ToastIsEnabled.
using QlnRtIsToastEnable = int32_t (*)(int32_t* enabled);
// Asks the window manager to activate the window (an X window id, in the pointer's bits): non-zero
// when a window manager that announces _NET_ACTIVE_WINDOW was asked, 0 otherwise.
using QlnRtSetForegroundDesktopWindow = int32_t (*)(void* window);
}
