#!/bin/sh
# ccache with this project's settings; every preset compiles through it
# (CMAKE_<LANG>_COMPILER_LAUNCHER), and it takes ccache's own options too
# (scripts/ccache.sh -s shows the statistics, -C clears the cache).
#
# One cache per user, shared by every checkout and every preset, so that a
# developer's builds warm it for the CI run that follows. CCACHE_DIR set in
# the environment takes its place (e.g. an empty folder, for a cold build).
# Paths below the checkout root are hashed relative to it, and the compiler's
# working directory is not hashed, so two checkouts of one commit share their
# objects. The precompiled GoogleTest header needs the pch_defines and
# time_macros sloppiness (ccache cannot see into it); the test code is
# compiled with -fpch-preprocess for it (cmake/QelBuild.cmake).
if ! command -v ccache >/dev/null 2>&1; then
  case "$1" in
    -*) echo "ccache is not installed (bash scripts/setup.sh)" >&2; exit 1 ;;
  esac
  exec "$@"
fi
CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qel-ccache}
CCACHE_BASEDIR=${0%/scripts/*}
case $CCACHE_BASEDIR in
  /*) ;;
  *) CCACHE_BASEDIR=$(cd "$(dirname "$0")/.." && pwd) ;;
esac
export CCACHE_DIR CCACHE_BASEDIR
export CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=5G CCACHE_SLOPPINESS=pch_defines,time_macros
exec ccache "$@"
