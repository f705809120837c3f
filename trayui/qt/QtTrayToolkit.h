#pragma once

#include <functional>

#include "ZovDisplay.h"

#include "ZovTrayUtility.h"

// The QApplication, created on first need (a box asked for by a switch) when a display can be
// used; null otherwise. Call on the main thread.
bool ZovEnsureQtApplication();
// Asked once, just before the QApplication is created: false keeps Qt, and so every window, from
// this run.
void ZovSetQtApplicationGate(std::function<bool()> gate);

// Qt's own texts (standard buttons, scroll buttons, context menus) in the configured language,
// from Qt's translations where they are installed; nothing when they are missing. Replaces what an
// earlier call installed. True when a translation was loaded.
bool ZovInstallQtTranslations();

// Message boxes and foreground windows with Qt Widgets. A box asked for on another thread runs
// on the user-interface thread while the caller waits; it is given up (its default answer) when
// the user-interface thread starts waiting for another thread before it could show it.
class QtTrayToolkit : public IZovTrayToolkit {
 public:
  bool CanShowWindows() override;
  int ShowMessageBox(const ZovMessageBoxRequest& request) override;
  void ForceForegroundWindow(ZovWindow window) override;
  void* GetDesktopWindowHandle(ZovWindow window) override;
};

// The box itself, on the calling (user-interface) thread.
int ZovRunQtMessageBox(const ZovMessageBoxRequest& request);
