#pragma once

#include <cstdint>

// Asks the window manager of the X display in DISPLAY to make the window (an X window id) the
// active one, through the _NET_ACTIVE_WINDOW message of the desktop's window-manager hints.
// Non-zero when the request went to a window manager that announces it; 0 when there is no
// display, no such window manager, or no window.
int32_t RaiseDesktopWindow(uint32_t window);
