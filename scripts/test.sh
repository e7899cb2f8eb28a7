#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite on the
# sanitizer build and on 32-bit ARM under qemu-arm; the concurrency tests also
# run under ThreadSanitizer, and the benchmarks are reported (not asserted).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

status=0
failed=()
# Builds stop the script when they fail; both kinds of step print the time.
# Failed test steps are listed again at the end, where a short log shows them.
step() {
  echo "==> $(date +%T) $*"
  "$@"
}
run() {
  echo "==> $(date +%T) $*"
  "$@" || { status=1; failed+=("$*"); }
}

cmake --preset asan
step cmake --build --preset asan -j "$jobs"
run ctest --preset asan -j "$jobs"

cmake --preset armhf
# One static target first, alone: on a fresh tree this shows that it names
# every target whose objects it links.
step cmake --build --preset armhf -j "$jobs" --target ecatmqel_static_full
step cmake --build --preset armhf -j "$jobs"
run ctest --preset armhf -j "$jobs"

cmake --preset tsan
step cmake --build --preset tsan -j "$jobs" --target qel_concurrency_tests
run ctest --preset tsan -j "$jobs"

# libFuzzer targets, one row each in the manifest that qel_fuzzer writes:
# a fixed number of runs over the seeds and the saved crash inputs.
cmake --preset fuzz
step cmake --build --preset fuzz -j "$jobs"
while IFS='|' read -r -a row; do
  name=${row[0]} binary=${row[1]} runs=${row[2]} max_len=${row[3]} max_time=${row[4]}
  dict=${row[5]} regressions=${row[6]}
  corpus=$(mktemp -d)
  for seed in "${row[@]:7}"; do
    if [ -d "$seed" ]; then cp -r "$seed"/. "$corpus"/; elif [ -f "$seed" ]; then cp "$seed" "$corpus"/; fi
  done
  args=(-runs="$runs" -artifact_prefix="build/fuzz/$name-")
  [ "$max_len" != 0 ] && args+=(-max_len="$max_len")
  [ "$max_time" != 0 ] && args+=(-max_total_time="$max_time")
  [ -n "$dict" ] && args+=(-dict="$dict")
  inputs=("$corpus")
  [ -d "$regressions" ] && inputs+=("$regressions")
  run "$binary" "${args[@]}" "${inputs[@]}" </dev/null
  rm -rf "$corpus"
done < build/fuzz/fuzzers.manifest

cmake --preset default
step cmake --build --preset default -j "$jobs" --target qel_benchmarks qel_slow_tests
run ctest --preset default -L slow
for bench in $(find build/default -type f -name '*_bench' -perm -u+x | sort); do
  echo "==> $bench"
  "$bench" --benchmark_min_time=0.05 || { status=1; failed+=("$bench"); }
done

for step in "${failed[@]}"; do echo "FAILED: $step"; done
if [ "$status" != 0 ]; then
  for list in build/*/Testing/Temporary/LastTestsFailed.log; do
    [ -s "$list" ] && { echo "== $list"; cat "$list"; }
  done
fi
exit $status
