#pragma once

#include <QIcon>
#include <cstdint>

// The program's icon artwork, drawn: the idle icon (1) and the seven frames of the connected
// animation (502..508). Shared by every program with windows.
constexpr std::int32_t kZovProgramIcon = 1;
QIcon ZovTrayIconImage(std::int32_t iconId);
