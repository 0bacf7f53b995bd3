#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with, skipping
# those already present. Safe to run repeatedly; needs root (or sudo).
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ clang pkg-config
  # libraries
  libusb-1.0-0-dev libhidapi-dev libczmq-dev libzmq3-dev
  libcurl4-openssl-dev zlib1g-dev libssl-dev libcpp-httplib-dev nlohmann-json3-dev
  # the --json documents checked against their schema in the tests
  python3 python3-jsonschema
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  umockdev libumockdev-dev iproute2 ca-certificates openssl
  # udevadm, to test the udev rules (tests/udev_rules_test.sh)
  udev
  # packaging and its tests: dpkg-shlibdeps, man(1) for the man page checks,
  # lintian for the packages, Doxygen for the library's API reference
  dpkg-dev file man-db lintian doxygen
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
