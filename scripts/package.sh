#!/usr/bin/env bash
# Builds the Debian packages (a Release build by default) and prints their
# paths: vantorium-updater (updater, birdtool, link-share) and vantorium-sim
# (device-sim, update-server).
#   BUILD_DIR   build tree (default: build-release)
#   BUILD_TYPE  CMake build type (default: Release)
# Install with: apt install ./build-release/package/vantorium-updater_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
# vt_package is everything the install rules take from the build tree; cpack
# itself builds nothing.
BUILD_DIR=$BUILD_DIR BUILD_TYPE=${BUILD_TYPE:-Release} TARGETS=vt_package bash scripts/build.sh
rm -f "$BUILD_DIR"/package/*.deb
cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$BUILD_DIR/package" >/dev/null
for deb in "$BUILD_DIR"/package/*.deb; do
  dpkg-deb -f "$deb" Package Version Depends
  echo "$deb"
done
