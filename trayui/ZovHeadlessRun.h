#pragma once

#include <functional>

#include "ZovCommandLine.h"

// Exit codes of QLN.
constexpr int kZovExitDeclined = 1602;
constexpr int kZovExitNoInstance = -1;

// QLN's life without a tray: starts the core, acts on the command line and, in the first
// instance of the session, runs the state machine with the tray's stand-in until waitForEnd
// returns; then everything stops in reverse order. Returns the exit code.
int ZovRunWithoutTray(const ZovCommandLine& line, const std::function<void()>& waitForEnd);
