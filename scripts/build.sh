#!/usr/bin/env bash
# Sets up the machine, builds every deliverable library (native, optimised,
# with debug info) and the demonstration, then runs the demonstration.
# CMAKE_BUILD_PARALLEL_LEVEL=<n> limits the build to n jobs (default: one per
# core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset default
cmake --build --preset default -j "$jobs" --target qel_libraries ecat_demo
echo "Libraries are in build/default (find build/default -name 'lib*.so')."
# The demonstration: three simulated slaves driven to Operational through the
# library, opened by name as a client opens it.
LD_LIBRARY_PATH="$PWD/build/default/master/full" build/default/platform/ecat_demo/ecat_demo
