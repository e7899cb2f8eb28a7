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
cmake --build --preset default -j "$jobs" --target qel_benchmarks
for bench in $(find build/default -type f -name '*_bench' -perm -u+x | sort); do
  echo "==> $bench"
  "$bench" --benchmark_min_time=0.05 || status=1
done

# Every libFuzzer target, built with clang in its own tree, for a bounded
# number of runs from an empty corpus; a crash fails the run.
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_FUZZERS=ON -DQEL_BUILD_TESTS=OFF
fuzz_targets=$(cmake --build build/fuzz --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_]*_fuzz\)$/\1/p' | sort)
if [ -n "$fuzz_targets" ]; then
  # shellcheck disable=SC2086
  cmake --build build/fuzz -j "$jobs" --target $fuzz_targets
  for target in $fuzz_targets; do
    fuzzer=$(find build/fuzz -type f -name "$target" -perm -u+x | head -n 1)
    run "$fuzzer" -runs=50000 -max_total_time=20 -max_len=8192 -artifact_prefix=build/fuzz/ -print_final_stats=1
  done
fi

exit $status
