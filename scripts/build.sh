#!/usr/bin/env bash
# Installs what is missing, then configures and builds.
#   BUILD_DIR   build tree (default: build)
#   BUILD_TYPE  CMake build type (default: Release)
#   SANITIZE=1  AddressSanitizer + UndefinedBehaviorSanitizer
#   TSAN=1      ThreadSanitizer
#   WERROR=1    compiler warnings are errors
#   TARGETS     build only these targets (space-separated); default: all
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-Release}
# WERROR is passed on only when given, so a later build of the same tree
# without it (the demo after CI's tests) keeps the setting and rebuilds nothing.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
  -DVT_SANITIZE="${SANITIZE:-0}" -DVT_TSAN="${TSAN:-0}" \
  ${WERROR:+-DVT_WERROR="$WERROR"} >/dev/null
if [ -n "${TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target $TARGETS
else
  cmake --build "$BUILD_DIR" -j "$(nproc)"
fi
