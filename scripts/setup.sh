#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root).
set -euo pipefail

packages=(
  cmake make g++ pkg-config python3 libglpk-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libexpat1-dev
  clang-14 libclang-rt-14-dev libxml2-utils
  g++-arm-linux-gnueabihf qemu-user
  iproute2 tshark
  clang-14 libclang-rt-14-dev
  libexpat1-dev:armhf libgtest-dev:armhf
)

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
if ! dpkg -s "${packages[@]}" >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${packages[@]}"
fi
