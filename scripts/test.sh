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

# libFuzzer targets: a fixed number of runs over the seed corpus (the
# hand-written ENIs) and the saved regression inputs.
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
corpus=$(mktemp -d)
cp master/mprs/test/data/*.xml "$corpus"/
run build/fuzz/master/mprs/ecatmprs_fuzz -runs=30000 -max_len=16384 \
  -dict=master/mprs/fuzz/ecatmprs.dict -artifact_prefix=build/fuzz/ecatmprs- \
  "$corpus" master/mprs/fuzz/regressions
rm -rf "$corpus"
corpus=$(mktemp -d)
cp motion/planning/gcode_fuzz_seeds/* "$corpus"/
run build/fuzz/motion/planning/gcode_parser_fuzz -runs=50000 -max_len=4096 \
  -dict=motion/planning/gcode_parser_fuzz.dict -artifact_prefix=build/fuzz/gcode_parser- "$corpus"
rm -rf "$corpus"
# The simulated segment's description and ENI readers start from samples.
for target in description eni; do
  corpus=$(mktemp -d)
  cp platform/ecat_segment_sim/fuzz_seeds/$target/* "$corpus"/
  run build/fuzz/platform/ecat_segment_sim/ecat_segment_sim_${target}_fuzz -runs=50000 -max_total_time=20 \
    -max_len=8192 -artifact_prefix=build/fuzz/ecat_segment_sim_${target}- "$corpus"
  rm -rf "$corpus"
done
# The other fuzz targets start from an empty corpus.
for fuzzer in $(find build/fuzz -type f -name '*_fuzz' -perm -u+x ! -name ecatmprs_fuzz ! -name gcode_parser_fuzz \
    ! -name ecat_segment_sim_description_fuzz ! -name ecat_segment_sim_eni_fuzz | sort); do
  run "$fuzzer" -runs=50000 -max_total_time=20 -max_len=8192 -artifact_prefix=build/fuzz/
done

cmake --preset default
cmake --build --preset default -j "$jobs" --target qel_benchmarks qel_slow_tests
run ctest --preset default -L slow
for bench in $(find build/default -type f -name '*_bench' -perm -u+x | sort); do
  echo "==> $bench"
  "$bench" --benchmark_min_time=0.05 || status=1
done

exit $status
