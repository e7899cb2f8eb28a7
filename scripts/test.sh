#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite on the
# sanitizer build and on 32-bit ARM under qemu-arm; the concurrency tests also
# run under ThreadSanitizer, and the benchmarks are reported (not asserted).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# Most test programs wait (on bus cycles, sockets, child processes) more than
# they compute: two at a time per core keep the cores busy (the longest ones
# carry a COST so that they start first). Not under ThreadSanitizer, whose
# tests compute five to fifteen times as much: there, masters starved of
# their cycle drop their slaves.
test_jobs=$((jobs * 2))

status=0
failed=()
# Builds stop the script when they fail; both kinds of step print the time
# they start, and the time each took is listed again at the end (also when a
# build stops the script), so that a change that slows CI shows in its log.
# Failed test steps are listed again at the end, where a short log shows them.
durations=()
timed() {
  local start=$SECONDS rc=0
  echo "==> $(date +%T) $*"
  "$@" || rc=$?
  durations+=("$(printf '%4dm %02ds  %s' $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)) "$*")")
  return $rc
}
step() {
  timed "$@"
}
run() {
  timed "$@" || { status=1; failed+=("$*"); }
}

# The compiler cache's hit rate over this run (counters of scripts/ccache.sh).
ccache_counts() {
  scripts/ccache.sh --print-stats 2>/dev/null |
    awk '$1 ~ /^(direct|preprocessed)_cache_hit$/ { hit += $2 } $1 == "cache_miss" { miss += $2 }
         END { print hit + 0, miss + 0 }'
}
read -r hits_before misses_before < <(ccache_counts || echo 0 0)
summary() {
  local total=$SECONDS hits misses line
  echo "== Steps (wall time)"
  for line in "${durations[@]}"; do echo "$line"; done
  printf '%4dm %02ds  whole run\n' $((total / 60)) $((total % 60))
  if read -r hits misses < <(ccache_counts); then
    hits=$((hits - hits_before)) misses=$((misses - misses_before))
    echo "== ccache ($(scripts/ccache.sh -k cache_dir)): $hits hits, $misses misses," \
      "hit rate $((hits + misses ? 100 * hits / (hits + misses) : 0)) %"
  fi
}
trap summary EXIT

# The README's first command: the libraries and the demonstration, which
# must reach Operational.
run bash scripts/build.sh

# The install of that build, the README's two examples built against it and
# run; the documents' paths and example excerpts checked against the tree.
run bash scripts/examples.sh default
run python3 scripts/check_docs.py

# The libraries as a controller builds them, without the tests (configure
# arguments after the build folder): the same flags and unity batches as the
# build above, so its objects come from the compiler cache; below for the
# target with the armhf preset.
controller_build() {
  local dir=$1
  shift
  cmake "$@" -B "$dir" -DQEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target qel_libraries
}
step controller_build build/libraries-alone --preset default

cmake --preset asan
step cmake --build --preset asan -j "$jobs"
run ctest --preset asan -j "$test_jobs"

cmake --preset armhf
# One static target first, alone: on a fresh tree this shows that it names
# every target whose objects it links.
step cmake --build --preset armhf -j "$jobs" --target ecatmqel_static_full
step cmake --build --preset armhf -j "$jobs"
# The controller's build for the target: the same flags and unity batches as
# the build above, so its objects come from the compiler cache.
step controller_build build/armhf-libraries --preset armhf
run ctest --preset armhf -j "$test_jobs"

cmake --preset tsan
step cmake --build --preset tsan -j "$jobs" --target qel_concurrency_tests
run ctest --preset tsan -j "$jobs"

# libFuzzer targets, one row each in the manifest that qel_fuzzer writes:
# a fixed number of runs over the seeds and the saved crash inputs. The rows
# run $jobs at a time; each prints its output whole when it ends.
cmake --preset fuzz
step cmake --build --preset fuzz -j "$jobs"
fuzz_logs=$(mktemp -d)
declare -A fuzz_running=()
fuzz_row() {
  local name=$1 binary=$2 runs=$3 max_len=$4 max_time=$5 dict=${6-} regressions=${7-}
  shift $(($# < 7 ? $# : 7))
  local corpus seed
  corpus=$(mktemp -d)
  for seed in "$@"; do
    if [ -d "$seed" ]; then cp -r "$seed"/. "$corpus"/; elif [ -f "$seed" ]; then cp "$seed" "$corpus"/; fi
  done
  local args=(-runs="$runs" -artifact_prefix="build/fuzz/$name-")
  [ "$max_len" != 0 ] && args+=(-max_len="$max_len")
  [ "$max_time" != 0 ] && args+=(-max_total_time="$max_time")
  [ -n "$dict" ] && args+=(-dict="$dict")
  local inputs=("$corpus")
  [ -d "$regressions" ] && inputs+=("$regressions")
  echo "==> $(date +%T) $binary ${args[*]} ${inputs[*]}"
  local rc=0
  "$binary" "${args[@]}" "${inputs[@]}" </dev/null 2>&1 || rc=$?
  rm -rf "$corpus"
  return $rc
}
fuzz_done() {
  local pid name rc=0
  wait -n -p pid "${!fuzz_running[@]}" || rc=$?
  name=${fuzz_running[$pid]}
  unset "fuzz_running[$pid]"
  cat "$fuzz_logs/$name.log"
  [ "$rc" = 0 ] || { status=1; failed+=("fuzz target $name"); }
}
fuzz_rows() {
  while IFS='|' read -r -a row; do
    [ "${#fuzz_running[@]}" -ge "$jobs" ] && fuzz_done
    fuzz_row "${row[@]}" > "$fuzz_logs/${row[0]}.log" 2>&1 &
    fuzz_running[$!]=${row[0]}
  done < build/fuzz/fuzzers.manifest
  while [ "${#fuzz_running[@]}" -gt 0 ]; do fuzz_done; done
}
timed fuzz_rows
rm -rf "$fuzz_logs"

# The optimised build whole (build.sh built its libraries): every target
# builds with -O2's warnings; the slow tests and the benchmarks run here.
cmake --preset default
step cmake --build --preset default -j "$jobs"
run ctest --preset default -L slow -j "$test_jobs"
benchmarks() {
  local bench
  for bench in $(find build/default -type f -name '*_bench' -perm -u+x | sort); do
    echo "==> $bench"
    "$bench" --benchmark_min_time=0.05 || { status=1; failed+=("$bench"); }
  done
}
timed benchmarks

for step in "${failed[@]}"; do echo "FAILED: $step"; done
if [ "$status" != 0 ]; then
  for list in build/*/Testing/Temporary/LastTestsFailed.log; do
    [ -s "$list" ] && { echo "== $list"; cat "$list"; }
    # The failures' own lines again, since a short log keeps only the tail.
    log=${list%/*}/LastTest.log
    [ -s "$list" ] && [ -f "$log" ] &&
      grep -a -A6 -E '(: Failure$|^\[  FAILED  \]|ERROR: [A-Za-z]+Sanitizer|runtime error:|WARNING: ThreadSanitizer)' "$log" |
      head -n 60 || true
  done
fi
exit $status
