#!/usr/bin/env bash
# Checks the C/C++ layout (scripts/format.sh --check), builds Quillon with its tests and runs every test.
#   scripts/test.sh              normal build in build/
#   QLN_SANITIZE=1 scripts/test.sh   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything: what QLN needs and what only the tests, fuzzing and benchmarks use.
bash scripts/deps.sh --test

# Cheap, so first: every C/C++ file is laid out as .clang-format says.
bash scripts/format.sh --check

if [ "${QLN_SANITIZE:-0}" = "1" ]; then
  build=build-asan
  sanitize=ON
  # Benchmarks are built (and checked) by the normal build; sanitized figures mean nothing.
  bench=OFF
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
else
  build=build
  sanitize=OFF
  bench=ON
fi

# ccache speeds up rebuilds where it is installed; it is never required.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLN_SANITIZE=$sanitize -DQLN_TESTS=ON -DQLN_BENCH=$bench \
  "${launcher[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
