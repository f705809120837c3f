#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (-fsanitize=fuzzer,address,undefined) in build-fuzz/
# and fuzzes one target, or all of them, for the given time each.
#   scripts/fuzz.sh                 every target, 600 s each
#   scripts/fuzz.sh mp4demux 3600   one target for an hour
#   scripts/fuzz.sh krmdf,mp4demux  the listed targets, 600 s each
# Environment: QLN_FUZZ_CORPUS (default ../fuzz-corpus beside the checkout) keeps the corpora the
# runs grow, the crash artifacts and the logs, outside the repository; QLN_FUZZ_PARALLEL (default
# 3) targets run at once; QLN_FUZZ_JOBS (default 3) build jobs; QLN_TESTDATA_DIR the shared test
# media (default ../shared/testdata beside the checkout). Runs are niced.
# QLN_FUZZ_CPU_SECONDS bounds each target by the CPU time its fuzzing process used instead of
# wall time (a loaded machine gives a niced run far less than a core): the run is stopped with
# SIGINT once its user+system time reaches the bound, so libFuzzer still prints its final stats.
# A 10 s timeout is checked by running that input alone: if it then completes in under 10 CPU
# seconds (and 120 s of wall time) the process was starved, not hung; the input is kept under
# artifacts/<target>/starved/ and the run goes on from its corpus (CPU time adds up over the
# restarts).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

only=${1:-}
seconds=${2:-600}
corpus_root=${QLN_FUZZ_CORPUS:-$(dirname "$root")/fuzz-corpus}
parallel=${QLN_FUZZ_PARALLEL:-3}
jobs=${QLN_FUZZ_JOBS:-3}
cpu_seconds=${QLN_FUZZ_CPU_SECONDS:-}

# clang and libFuzzer come with the tests' packages.
bash scripts/deps.sh --test

# ccache speeds up rebuilds where it is installed; it is never required.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLN_TESTS=OFF \
  -DQLN_BENCH=OFF -DQLN_FUZZ=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" "${launcher[@]}" >/dev/null
targets_file=build-fuzz/fuzz/targets.txt
names=$(cut -d'|' -f1 "$targets_file")
if [ -n "$only" ]; then
  for name in ${only//,/ }; do
    if ! grep -qx "$name" <<<"$names"; then
      echo "unknown target: $name (targets: $(echo $names))" >&2
      exit 2
    fi
  done
  names=$(tr ', ' '\n\n' <<<"$only" | grep -v '^$')
fi
nice -n 19 cmake --build build-fuzz -j "$jobs" --target $(sed 's/^/fuzz_/' <<<"$names")

mkdir -p "$corpus_root/seeds" "$corpus_root/logs"
python3 fuzz/make_seeds.py "$corpus_root/seeds"
testdata=${QLN_TESTDATA_DIR:-$(cd "$root/.." && pwd)/shared/testdata}

# User+system CPU ticks of a running process (fields 14 and 15 of /proc/<pid>/stat, after the
# parenthesised name, which may hold spaces).
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  set -- $stat
  echo $(( ${12} + ${13} ))
}

# Runs the fuzzer until its CPU time reaches the bound; prints the ticks used and returns the
# fuzzer's exit code (0 when it was stopped at the bound).
fuzz_for_cpu() {
  local limit_ticks=$1; shift
  nice -n 19 "$@" >&2 &
  local pid=$! ticks=0 now stopped=0 rc=0
  while kill -0 "$pid" 2>/dev/null; do
    if now=$(cpu_ticks "$pid"); then ticks=$now; fi
    if [ "$stopped" = 0 ] && [ "$ticks" -ge "$limit_ticks" ]; then
      kill -INT "$pid" 2>/dev/null || true
      stopped=1
    fi
    sleep 1
  done
  wait "$pid" || rc=$?
  echo "$ticks"
  [ "$stopped" = 1 ] && return 0
  return "$rc"
}

run_one() {
  local name=$1 line list regressions dict
  line=$(grep "^$name|" "$targets_file")
  IFS='|' read -r _ list regressions dict <<<"$line"
  local artifacts="$corpus_root/artifacts/$name"
  mkdir -p "$corpus_root/$name" "$artifacts" "$corpus_root/seeds/$name"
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
  local binary="build-fuzz/fuzz/fuzz_$name"
  local options=(-rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10
                 -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -n "$dict" ] && options+=(-dict="$dict")
  if [ -s "$inputs" ]; then
    paste -sd, "$inputs" >"$inputs.csv"
    options+=(-seed_inputs=@"$inputs.csv")
  fi
  local log="$corpus_root/logs/$name.log"
  if [ -z "$cpu_seconds" ]; then
    echo "fuzzing $name for ${seconds}s"
    nice -n 19 "$binary" "${options[@]}" -max_total_time="$seconds" "$corpus_root/$name" "$corpus_root/seeds/$name" \
      >"$log" 2>&1 || echo "$name: FINDING (see $log)"
    return 0
  fi

  echo "fuzzing $name for ${cpu_seconds} CPU seconds"
  local hz limit used=0 ticks rc segment=0 before after unit
  hz=$(getconf CLK_TCK)
  limit=$(( cpu_seconds * hz ))
  : >"$log"
  while [ "$used" -lt "$limit" ]; do
    segment=$((segment + 1))
    echo "=== segment $segment, CPU seconds so far $((used / hz))" >>"$log"
    before=$(find "$artifacts" -maxdepth 1 -type f -name 'timeout-*' | sort)
    rc=0
    ticks=$(fuzz_for_cpu $((limit - used)) "$binary" "${options[@]}" "$corpus_root/$name" \
            "$corpus_root/seeds/$name" 2>>"$log") || rc=$?
    used=$((used + ticks))
    [ "$rc" = 0 ] && break
    after=$(find "$artifacts" -maxdepth 1 -type f -name 'timeout-*' | sort)
    unit=$(comm -13 <(echo "$before") <(echo "$after") | head -1)
    # Only a timeout may be starvation; any other stop is a finding.
    if [ -z "$unit" ]; then
      echo "$name: FINDING (see $log)"
      break
    fi
    local again=0 timing user system
    timing=$( { TIMEFORMAT='%R %U %S'; time nice -n 19 "$binary" -timeout=120 \
              -rss_limit_mb=2048 -malloc_limit_mb=512 "$unit" >/dev/null 2>&1; } 2>&1 ) || again=$?
    read -r _ user system <<<"$(tail -1 <<<"$timing")"
    timing="wall $(tail -1 <<<"$timing" | cut -d' ' -f1) s, user ${user:-?} s, sys ${system:-?} s"
    if [ "$again" != 0 ] || ! awk -v u="${user:-99}" -v s="${system:-99}" 'BEGIN { exit !(u + s < 10) }'; then
      echo "$name: FINDING, $(basename "$unit") fails or is slow when run alone ($timing)" | tee -a "$log"
      break
    fi
    mkdir -p "$artifacts/starved"
    mv "$unit" "$artifacts/starved/"
    echo "=== starved: $(basename "$unit") runs alone in $timing; going on" >>"$log"
    [ "$segment" -ge 30 ] && { echo "$name: stopped after 30 restarts" | tee -a "$log"; break; }
  done
  echo "$((used / hz))" >"$corpus_root/logs/$name.cpu"
}
export -f run_one fuzz_for_cpu cpu_ticks
export targets_file corpus_root seconds testdata cpu_seconds

xargs -P "$parallel" -I{} bash -c 'run_one {}' <<<"$names"

# Executions (added over the restarts of a CPU-bounded run), coverage, corpus size and findings
# (crash, leak, timeout, out-of-memory inputs; slow units and starved timeouts are not findings).
for name in $names; do
  log="$corpus_root/logs/$name.log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{ n += $2 } END { if (NR) print n }' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  files=$(find "$corpus_root/$name" -type f | wc -l)
  findings=$(find "$corpus_root/artifacts/$name" -maxdepth 1 -type f \
             \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  starved=$(find "$corpus_root/artifacts/$name/starved" -type f 2>/dev/null | wc -l || true)
  cpu=$(cat "$corpus_root/logs/$name.cpu" 2>/dev/null || echo -)
  printf '%-20s cpu %-6s execs %-10s cov %-6s corpus %-6s findings %-3s starved %s\n' \
    "$name" "$cpu" "${execs:-?}" "${cov:-?}" "$files" "$findings" "$starved"
done
