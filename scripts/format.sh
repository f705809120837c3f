#!/usr/bin/env bash
# Formats the tracked C and C++ sources with .clang-format, always with clang-format 14 (other
# versions lay out some lines differently).
#   scripts/format.sh           formats every file in place
#   scripts/format.sh --check   changes nothing: lists the files that differ and exits 1 if any do
# Fuzz regression inputs are data, never formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

tool=clang-format-14
if ! command -v "$tool" >/dev/null; then
  echo "format.sh: $tool is missing (bash scripts/deps.sh --test installs it)" >&2
  exit 2
fi

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format.sh: works on the files git tracks; this is not a git checkout" >&2
  exit 2
fi

jobs=$(nproc)
if [ "$check" = 0 ]; then
  git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':(exclude)*/tests/fuzz/*' |
    xargs -0 -r -P "$jobs" -n 20 "$tool" -i --style=file
  exit 0
fi

differing=$(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':(exclude)*/tests/fuzz/*' |
  xargs -0 -r -P "$jobs" -n 1 bash -c '"$0" --style=file "$1" | cmp -s - "$1" || echo "$1"' "$tool" | sort)
if [ -n "$differing" ]; then
  echo "Not formatted with .clang-format (run bash scripts/format.sh):"
  echo "$differing"
  exit 1
fi
echo "format: every C/C++ file matches .clang-format"
