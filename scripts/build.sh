#!/usr/bin/env bash
# Sets up the machine and builds every deliverable (native, optimised).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j "$jobs"
echo "Libraries are in build/default (find build/default -name 'lib*.so')."
# The demonstration: three simulated slaves driven to Operational through the
# library, opened by name as a client opens it.
LD_LIBRARY_PATH="$PWD/build/default/master/full" build/default/platform/ecat_demo/ecat_demo
