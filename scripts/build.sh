#!/usr/bin/env bash
# Sets up the machine and builds every deliverable (native, optimised).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j "$jobs"
echo "Libraries are in build/default (find build/default -name 'lib*.so')."
