#!/usr/bin/env bash
# Builds Quillon and starts QLN; arguments are passed on to it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what building and running QLN needs; the tests' packages come with scripts/test.sh.
bash scripts/deps.sh

# ccache speeds up rebuilds where it is installed; it is never required.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLN_TESTS=OFF -DQLN_BENCH=OFF -DQLN_FUZZ=OFF \
  "${launcher[@]}"
cmake --build build -j "$(nproc)"

# With a desktop session QLN shows its tray icon; without one it still serves registered consoles.
# It runs until it is asked to exit, SIGTERM or Ctrl+C.
exec build/bin/QLN "$@"
