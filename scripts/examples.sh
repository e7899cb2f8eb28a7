#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, builds the README's two host
# examples (examples/) against the installed tree and runs them on the build
# tree's stand-ins: the motion example on the simulation drive, the master
# example on a simulated segment with the stand-in broker; and a program with
# the master linked in as its relocatable object. The build tree
# must hold the libraries and the demonstration (scripts/build.sh builds
# them in build/default).
#   scripts/examples.sh [preset]   (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/${1:-default}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# Only libraries, their relocatable objects, headers and the package.
unexpected=$(cd "$work/prefix" && find . -type f ! -path './include/*' ! -path './lib/cmake/*' \
  ! -name 'lib*.so' ! -name 'lib*.o')
if [ -n "$unexpected" ]; then
  echo "installed beside the libraries:" $unexpected >&2
  exit 1
fi
# Without the host framework's package the configure stops and says which
# variable names it.
if cmake -S examples -B "$work/no-host" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/no-host.log" 2>&1 ||
  ! grep -q 'QelHost_DIR' "$work/no-host.log"; then
  cat "$work/no-host.log" >&2
  echo "the examples' configure without QelHost_DIR did not stop with its reason" >&2
  exit 1
fi
cmake -S examples -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DQelHost_DIR="$PWD/$build/stand-ins" -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/ccache.sh" >/dev/null
cmake --build "$work/build"
LD_LIBRARY_PATH="$(cat "$build/stand-ins/library-path")" timeout 120 "$work/build/motion_host"
timeout 120 "$work/build/master_static"
LD_LIBRARY_PATH="$work/prefix/lib/ecatmqel/full" timeout 120 \
  "$work/build/master_on_sim" master/src_impl/ecatloader_impl/test_data/process_data_three_slaves.xml
