#pragma once

#include <memory>

class QApplication;

// Whether a display can be used: a platform is named, or an X11 or Wayland display is set and can
// be reached. Qt ends the program when it cannot open the display it is given.
bool ZovHasDisplay();

// The QApplication on the display the probe (ZovHasDisplay, asked first) found; null when Qt cannot
// open it after all (the display went away, its authority refuses us, the server is full): the
// program then runs as it does without a display. Qt is given a second platform that needs no
// display, so that such a failure comes back here instead of ending the program. argv[0] is
// programName; the name must outlive the application.
std::unique_ptr<QApplication> ZovCreateQtApplication(const char* programName);
