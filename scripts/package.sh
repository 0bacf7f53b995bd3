#!/usr/bin/env bash
# Builds the four Debian packages (a Release build by default) and prints
# their paths: vantorium-updater (updater, birdtool, link-share),
# vantorium-sim (device-sim, update-server), libvantorium2 (the shared device
# library) and libvantorium-dev (its headers, static library, pkg-config and
# CMake files).
#   BUILD_DIR   build tree (default: build-release)
#   BUILD_TYPE  CMake build type (default: Release)
#   NO_BUILD=1  package the tree as it is built (tests/package_test.sh does,
#               on the tree under test), without configuring or building it
# Install with: apt install ./build-release/package/vantorium-updater_*.deb
# Two runs give the same bytes: every time stamp in the packages is the date
# of the changelog's latest entry (SOURCE_DATE_EPOCH).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
if [ "${NO_BUILD:-0}" != 1 ]; then
  # vt_package is everything the install rules take from the build tree; cpack
  # itself builds nothing.
  BUILD_DIR=$BUILD_DIR BUILD_TYPE=${BUILD_TYPE:-Release} TARGETS=vt_package bash scripts/build.sh
fi
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l dist/changelog -S Timestamp)
export SOURCE_DATE_EPOCH
rm -f "$BUILD_DIR"/package/*.deb
cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$BUILD_DIR/package" >/dev/null
for deb in "$BUILD_DIR"/package/*.deb; do
  dpkg-deb -f "$deb" Package Version Depends
  echo "$deb"
done
