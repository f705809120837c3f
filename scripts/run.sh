#!/usr/bin/env bash
# Builds Quillon and starts QLN; arguments are passed on to it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLN_TESTS=OFF
cmake --build build -j "$(nproc)"

if [ ! -x build/bin/QLN ]; then
  echo "QLN is not built yet: this checkout has only the libraries below the tray application." >&2
  exit 1
fi
exec build/bin/QLN "$@"
