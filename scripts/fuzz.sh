#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (-fsanitize=fuzzer,address,undefined) in build-fuzz/
# and fuzzes one target, or all of them, for the given time each.
#   scripts/fuzz.sh                 every target, 600 s each
#   scripts/fuzz.sh mp4demux 3600   one target for an hour
# Environment: QLN_FUZZ_CORPUS (default ../fuzz-corpus beside the checkout) keeps the corpora the
# runs grow, the crash artifacts and the logs, outside the repository; QLN_FUZZ_PARALLEL (default
# 3) targets run at once; QLN_FUZZ_JOBS (default 3) build jobs. Runs are niced.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

only=${1:-}
seconds=${2:-600}
corpus_root=${QLN_FUZZ_CORPUS:-$(dirname "$root")/fuzz-corpus}
parallel=${QLN_FUZZ_PARALLEL:-3}
jobs=${QLN_FUZZ_JOBS:-3}

bash scripts/deps.sh

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLN_TESTS=OFF \
  -DQLN_FUZZ=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
targets_file=build-fuzz/fuzz/targets.txt
names=$(cut -d'|' -f1 "$targets_file")
if [ -n "$only" ]; then
  if ! grep -qx "$only" <<<"$names"; then
    echo "unknown target: $only (targets: $(echo $names))" >&2
    exit 2
  fi
  names=$only
fi
nice -n 19 cmake --build build-fuzz -j "$jobs" --target $(sed 's/^/fuzz_/' <<<"$names")

mkdir -p "$corpus_root/seeds" "$corpus_root/logs"
python3 fuzz/make_seeds.py "$corpus_root/seeds"
testdata=$(cd "$root/.." && pwd)/shared/testdata

run_one() {
  local name=$1 line list regressions dict
  line=$(grep "^$name|" "$targets_file")
  IFS='|' read -r _ list regressions dict <<<"$line"
  mkdir -p "$corpus_root/$name" "$corpus_root/artifacts/$name" "$corpus_root/seeds/$name"
  # Shared test data and regression files are read in place through -seed_inputs.
  local inputs="$corpus_root/logs/$name.inputs"
  : >"$inputs"
  if [ -n "$list" ] && [ -d "$testdata" ]; then
    grep -v '^#' "${list#@}" | while read -r pattern; do
      [ -n "$pattern" ] && compgen -G "$testdata/$pattern" || true
    done >>"$inputs"
  fi
  for folder in ${regressions//,/ }; do
    [ -d "$folder" ] && find "$folder" -type f >>"$inputs"
  done
  local options=(-rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 -max_total_time="$seconds"
                 -print_final_stats=1 -artifact_prefix="$corpus_root/artifacts/$name/")
  [ -n "$dict" ] && options+=(-dict="$dict")
  if [ -s "$inputs" ]; then
    paste -sd, "$inputs" >"$inputs.csv"
    options+=(-seed_inputs=@"$inputs.csv")
  fi
  echo "fuzzing $name for ${seconds}s"
  nice -n 19 "build-fuzz/fuzz/fuzz_$name" "${options[@]}" "$corpus_root/$name" "$corpus_root/seeds/$name" \
    >"$corpus_root/logs/$name.log" 2>&1 || echo "$name: FINDING (see $corpus_root/logs/$name.log)"
}
export -f run_one
export targets_file corpus_root seconds testdata

xargs -P "$parallel" -I{} bash -c 'run_one {}' <<<"$names"

# Executions, coverage and corpus size of each run.
for name in $names; do
  log="$corpus_root/logs/$name.log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  files=$(find "$corpus_root/$name" -type f | wc -l)
  crashes=$(find "$corpus_root/artifacts/$name" -type f | wc -l)
  printf '%-20s execs %-10s cov %-6s corpus %-6s findings %s\n' "$name" "${execs:-?}" "${cov:-?}" "$files" "$crashes"
done
