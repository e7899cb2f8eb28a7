#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root).
set -euo pipefail

# Packages installed for two architectures are named with theirs, so that
# dpkg -s can tell them apart and a set-up machine is not set up again.
native=$(dpkg --print-architecture)
packages=(
  cmake make ninja-build ccache g++ pkg-config python3 libglpk-dev
  libgtest-dev:"$native" libgmock-dev googletest libbenchmark-dev libexpat1-dev:"$native"
  libsodium-dev:"$native"
  clang-14 libclang-rt-14-dev libxml2-utils
  g++-arm-linux-gnueabihf qemu-user
  iproute2 iputils-ping tshark
  gdb  # a test watchdog prints every thread's stack before it aborts
  libexpat1-dev:armhf libgtest-dev:armhf libsodium-dev:armhf
)

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
if ! dpkg -s "${packages[@]}" >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${packages[@]}"
fi
