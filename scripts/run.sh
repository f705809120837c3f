#!/usr/bin/env bash
# Builds Quillon and starts QLN; arguments are passed on to it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLN_TESTS=OFF
cmake --build build -j "$(nproc)"

# With a desktop session QLN shows its tray icon; without one it still serves registered consoles.
# It runs until it is asked to exit, SIGTERM or Ctrl+C.
exec build/bin/QLN "$@"
