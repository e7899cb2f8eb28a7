#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite on the
# sanitizer build and on 32-bit ARM under qemu-arm; the concurrency tests also
# run under ThreadSanitizer, and the benchmarks are reported (not asserted).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

status=0
run() {
  echo "==> $*"
  "$@" || status=1
}

cmake --preset asan
cmake --build --preset asan -j "$jobs"
run ctest --preset asan -j "$jobs"

cmake --preset armhf
cmake --build --preset armhf -j "$jobs"
run ctest --preset armhf -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target qel_concurrency_tests
run ctest --preset tsan -j "$jobs"

cmake --preset default
cmake --build --preset default -j "$jobs" --target qel_benchmarks qel_slow_tests
run ctest --preset default -L slow
for bench in $(find build/default -type f -name '*_bench' -perm -u+x | sort); do
  echo "==> $bench"
  "$bench" --benchmark_min_time=0.05 || status=1
done

exit $status
