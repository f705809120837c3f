#pragma once

// Whether a display can be used: a platform is named, or an X11 or Wayland display is set and can
// be reached. Qt ends the program when it cannot open the display it is given.
bool ZovHasDisplay();
