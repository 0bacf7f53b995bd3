#!/usr/bin/env bash
# Installs the project with "cmake --install" into a throw-away prefix and
# builds the Debian package, extracts it into a throw-away root, and checks
# that the executables there run on their own: nothing points into the source
# or build tree, every shared library they need is a package dependency, and
# the man pages, completion and udev rules are in place.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
PROGRAMS="updater birdtool update-server device-sim link-share"
TMP=$(mktemp -d "${TMPDIR:-/tmp}/vt-package-test.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs a program of the root $1 with an empty environment, from a folder
# outside both trees, and checks its exit status and that its output holds $3.
check_runs() {
  local root=$1 cmd=$2 want=$3 out rc=0
  # shellcheck disable=SC2086
  out=$(cd "$TMP/cwd" && env -i PATH=/usr/bin:/bin HOME="$TMP/home" "$root"/$cmd 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || fail "$root/$cmd exits with $rc"
  grep -qF -- "$want" <<<"$out" || fail "$root/$cmd does not print '$want': $out"
}

# The files every installation holds, below the prefix $1.
check_layout() {
  local prefix=$1 p
  for p in $PROGRAMS; do
    [ -x "$prefix/bin/$p" ] || fail "missing $prefix/bin/$p"
    [ -f "$prefix/share/man/man1/$p.1.gz" ] || fail "missing man page $p.1.gz in $prefix"
  done
  for p in updater birdtool; do
    [ -f "$prefix/share/bash-completion/completions/$p" ] || fail "missing completion for $p in $prefix"
  done
  [ -f "$prefix/lib/udev/rules.d/60-vantorium.rules" ] || fail "missing udev rules in $prefix"
}

# Nothing in an executable may name the source or build tree: no string
# (a compiled-in path to a helper or data file) and no library search path.
# A sanitizer build (VT_INSTRUMENTED set) keeps source paths for its reports
# whatever is done, so there only the search path is checked.
check_self_contained() {
  local bin=$1
  if [ -z "${VT_INSTRUMENTED:-}" ] && readelf -p .rodata "$bin" 2>/dev/null | grep -F -e "$SOURCE" -e "$BUILD" >/dev/null; then
    fail "$bin holds a path into the source or build tree: $(readelf -p .rodata "$bin" | grep -F -e "$SOURCE" -e "$BUILD" | head -3)"
  fi
  if readelf -d "$bin" | grep -E 'R(UN)?PATH' >/dev/null; then
    fail "$bin carries a library search path: $(readelf -d "$bin" | grep -E 'R(UN)?PATH')"
  fi
}

mkdir -p "$TMP/cwd" "$TMP/home"

# 1. cmake --install into a prefix.
cmake --install "$BUILD" --prefix "$TMP/prefix" >/dev/null
check_layout "$TMP/prefix"
for p in $PROGRAMS; do check_self_contained "$TMP/prefix/bin/$p"; done
check_runs "$TMP/prefix" "bin/updater -h" "Application Usage:"
check_runs "$TMP/prefix" "bin/birdtool --help" "Usage: birdtool"

# 2. The Debian package.
cpack --config "$BUILD/CPackConfig.cmake" -B "$TMP/cpack" >"$TMP/cpack.log" 2>&1 || {
  cat "$TMP/cpack.log" >&2
  fail "cpack failed"
  exit 1
}
debs=("$TMP"/cpack/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = vantorium-updater ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
depend_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ :].*//')
dpkg-deb -c "$deb" | grep ' ./usr/lib/udev/rules.d/60-vantorium.rules$' >/dev/null || fail "udev rules not in the package"

# Every library an executable needs comes from a package named in Depends.
for p in $PROGRAMS; do
  for lib in $(readelf -d "$BUILD/$p" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p'); do
    case $lib in ld-linux*) continue ;; esac
    path=$(ldd "$BUILD/$p" | awk -v l="$lib" '$1 == l {print $3}')
    [ -n "$path" ] || { fail "$p: cannot find $lib"; continue; }
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)
    owner=${owner%%:*}
    [ -n "$owner" ] || { fail "$p: no package owns $path"; continue; }
    grep -qxF "$owner" <<<"$depend_names" || fail "$p needs $lib from $owner, which Depends ($depends) lacks"
  done
done

# 3. The package extracted into a throw-away root works from there.
dpkg -x "$deb" "$TMP/root"
check_layout "$TMP/root/usr"
for p in $PROGRAMS; do check_self_contained "$TMP/root/usr/bin/$p"; done
check_runs "$TMP/root/usr" "bin/updater -h" "Application Usage:"
check_runs "$TMP/root/usr" "bin/birdtool --help" "Usage: birdtool"
check_runs "$TMP/root/usr" "bin/update-server --help" "--root DIR"
check_runs "$TMP/root/usr" "bin/device-sim -h" "usage: device-sim"
check_runs "$TMP/root/usr" "bin/link-share -h" "Usage: link-share"
for p in $PROGRAMS; do
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$TMP/root/usr/share/man/man1/$p.1.gz" 2>&1 >/dev/null) ||
    fail "man cannot show the packaged $p.1.gz"
  [ -z "$warnings" ] || fail "packaged $p.1.gz: $warnings"
done
bash -n "$TMP/root/usr/share/bash-completion/completions/updater" || fail "packaged updater completion does not parse"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package and install checks passed ($(basename "$deb"), Depends: $depends)"
