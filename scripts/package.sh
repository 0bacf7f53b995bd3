#!/usr/bin/env bash
# Builds the Debian package (a Release build by default) and prints its path.
#   BUILD_DIR   build tree (default: build-release)
#   BUILD_TYPE  CMake build type (default: Release)
# Install it with: apt install ./build-release/package/vantorium-updater_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release} BUILD_TYPE=${BUILD_TYPE:-Release} \
  TARGETS="updater birdtool update-server device-sim vt_dist" bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build-release}
rm -f "$BUILD_DIR"/package/*.deb
cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$BUILD_DIR/package" >/dev/null
deb=$(ls "$BUILD_DIR"/package/*.deb)
dpkg-deb -f "$deb" Package Version Depends
echo "$deb"
