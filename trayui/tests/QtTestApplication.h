#pragma once

#include <stdlib.h>

#include <QApplication>

// The one QApplication of the test program, on the offscreen platform.
inline QApplication& ZovTestApplication() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "trayui_tests";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return *new QApplication(argc, argv);
}
