#!/usr/bin/env bash
# Packages the tree under test the way the README says (scripts/package.sh,
# here with NO_BUILD=1: the tree is built already, and building a second one
# would double the test's time), installs it with "cmake --install" into a
# throw-away prefix, extracts the packages into a throw-away root, and checks
# that the executables there run on their own: nothing points into the source
# or build tree, every shared library they need is a dependency of their
# package, each package holds its own programs with their man pages, a
# copyright file and a changelog, and lintian (when installed) finds nothing.
# The binaries carry Debian's hardening and no .comment section; the packages
# carry their Multi-Arch field; a second packaging gives the same bytes; the
# library package's symbols file matches the library (dpkg-gensymbols). The
# device library's packages (libvantorium2, libvantorium-dev) are checked for
# their files, shlibs, symbols and trigger; tests/library_test.sh builds
# programs against the library.
#   package_test.sh BUILD_DIR SOURCE_DIR
# Registered for optimised trees without sanitizers only (tests/CMakeLists.txt):
# those are what the packages are built from.
set -euo pipefail
SOURCE=$(cd "$2" && pwd)
BUILD=$(cd "$1" && pwd)
TOOLS_PROGRAMS="updater birdtool link-share"
SIM_PROGRAMS="update-server device-sim"
PROGRAMS="$TOOLS_PROGRAMS $SIM_PROGRAMS"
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
  [ -f "$prefix/share/vantorium-updater/updater.schema.json" ] || fail "missing the JSON schema in $prefix"
  # The man pages carry the project's version.
  for p in $PROGRAMS; do
    zcat "$prefix/share/man/man1/$p.1.gz" | grep -q "^\.TH .* \"updater $version\" " ||
      fail "$p.1.gz in $prefix does not carry version $version on its .TH line"
  done
  # The device library, in the multiarch library folder.
  local libdir=$prefix/lib/$ARCH
  for p in "libvantorium.so.$version" "libvantorium.so.$major" libvantorium.so libvantorium.a \
           pkgconfig/vantorium.pc cmake/Vantorium/VantoriumConfig.cmake; do
    [ -e "$libdir/$p" ] || fail "missing $libdir/$p"
  done
  for p in Module.h SystemClass.h aErr.h aVersion.h aVersionConfig.h; do
    [ -f "$prefix/include/vantorium/$p" ] || fail "missing header $p in $prefix/include/vantorium"
  done
}

# Nothing in an executable may name the source or build tree: no string
# (a compiled-in path to a helper or data file) and no library search path.
check_self_contained() {
  local bin=$1
  if readelf -p .rodata "$bin" 2>/dev/null | grep -F -e "$SOURCE" -e "$BUILD" >/dev/null; then
    fail "$bin holds a path into the source or build tree: $(readelf -p .rodata "$bin" | grep -F -e "$SOURCE" -e "$BUILD" | head -3)"
  fi
  if readelf -d "$bin" | grep -E 'R(UN)?PATH' >/dev/null; then
    fail "$bin carries a library search path: $(readelf -d "$bin" | grep -E 'R(UN)?PATH')"
  fi
}

# Debian's hardening, read from binary $1: RELRO and immediate binding (full
# RELRO), the stack protector and fortified libc calls, and no .comment
# section (compiler version strings). A program is also position independent.
check_hardened() {
  local bin=$1 symbols
  readelf -lW "$bin" | grep -q 'GNU_RELRO' || fail "$bin: no RELRO segment"
  readelf -dW "$bin" | grep -qE '\(BIND_NOW\)|\(FLAGS(_1)?\).* NOW' || fail "$bin: not bound immediately (-z now)"
  symbols=$(readelf --dyn-syms -W "$bin")
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$bin: built without the stack protector"
  grep -qE ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" || fail "$bin: no fortified libc call (_FORTIFY_SOURCE)"
  ! readelf -SW "$bin" | grep -qF '.comment' || fail "$bin: has a .comment section"
  case $bin in
    *.so*) ;;
    *) readelf -hW "$bin" | grep -qE 'Type: +DYN' || fail "$bin: not position independent" ;;
  esac
}

# The names in a Depends field, without versions and alternatives' bars.
depend_names() {
  tr ',|' '\n\n' <<<"$1" | sed 's/^ *//; s/[ :].*//' | sed '/^$/d'
}

# Checks one package $1 (.deb) named $2 that must hold the programs $3 and
# none of $4, and whose Depends must name the packages $5 besides the
# libraries its programs link.
check_package() {
  local deb=$1 name=$2 mine=$3 others=$4 extra=$5 contents depends names p lib path owner
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb: package name $(dpkg-deb -f "$deb" Package), not $name"
  contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
  for p in $mine; do
    grep -qxF "./usr/bin/$p" <<<"$contents" || fail "$name lacks /usr/bin/$p"
    grep -qxF "./usr/share/man/man1/$p.1.gz" <<<"$contents" || fail "$name lacks the man page of $p"
  done
  for p in $others; do
    ! grep -qE "/$p(\\.1\\.gz)?\$" <<<"$contents" || fail "$name holds $p, which belongs to the other package"
  done
  # Debian Policy 12.5 and 12.7: copyright and, for a native package, changelog.gz.
  grep -qxF "./usr/share/doc/$name/copyright" <<<"$contents" || fail "$name has no copyright file"
  grep -qxF "./usr/share/doc/$name/changelog.gz" <<<"$contents" || fail "$name has no changelog.gz"

  depends=$(dpkg-deb -f "$deb" Depends)
  names=$(depend_names "$depends")
  for p in $extra; do
    grep -qxF "$p" <<<"$names" || fail "$name: Depends ($depends) lacks $p, which its programs need at run time"
  done
  # Every library a program needs comes from a package named in Depends.
  for p in $mine; do
    for lib in $(readelf -d "$BUILD/$p" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p'); do
      case $lib in ld-linux*) continue ;; esac
      path=$(ldd "$BUILD/$p" | awk -v l="$lib" '$1 == l {print $3}')
      [ -n "$path" ] || { fail "$p: cannot find $lib"; continue; }
      owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)
      owner=${owner%%:*}
      [ -n "$owner" ] || { fail "$p: no package owns $path"; continue; }
      grep -qxF "$owner" <<<"$names" || fail "$p needs $lib from $owner, which the Depends of $name ($depends) lacks"
    done
  done

  # The synopsis is the first line of Description; the long description that
  # follows is wrapped text (no verbatim lines, which start with two spaces)
  # and does not repeat the synopsis.
  local description synopsis
  description=$(dpkg-deb -f "$deb" Description)
  synopsis=$(head -1 <<<"$description")
  [ -n "$synopsis" ] || fail "$name has no synopsis"
  [ "$(sed -n '2p' <<<"$description" | sed 's/^ *//')" != "$synopsis" ] || fail "$name repeats its synopsis"
  ! tail -n +2 <<<"$description" | grep -q '^  ' || fail "$name: verbatim (unwrapped) lines in the description"
  for p in $mine; do
    grep -qw -- "$p" <<<"$description" || fail "$name: the description does not name $p"
  done
  # Each description places its package among the four the source builds.
  for p in vantorium-updater vantorium-sim "libvantorium$major" libvantorium-dev; do
    grep -qw -- "$p" <<<"$description" || fail "$name: the description does not name the package $p"
  done
  # The library packages install side by side for several architectures; the
  # programs serve any architecture.
  local multiarch=foreign
  case $name in libvantorium*) multiarch=same ;; esac
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = "$multiarch" ] ||
    fail "$name: Multi-Arch is '$(dpkg-deb -f "$deb" Multi-Arch)', not $multiarch"
}

mkdir -p "$TMP/cwd" "$TMP/home"

# 1. The README's way: scripts/package.sh, on the tree under test.
if ! NO_BUILD=1 BUILD_DIR="$BUILD" bash "$SOURCE/scripts/package.sh" >"$TMP/package.log" 2>&1; then
  tail -30 "$TMP/package.log" >&2
  fail "scripts/package.sh fails on the tree under test"
  exit 1
fi
tools_deb=$(ls "$BUILD"/package/vantorium-updater_*.deb 2>/dev/null || true)
sim_deb=$(ls "$BUILD"/package/vantorium-sim_*.deb 2>/dev/null || true)
lib_deb=$(ls "$BUILD"/package/libvantorium[0-9]*_*.deb 2>/dev/null || true)
dev_deb=$(ls "$BUILD"/package/libvantorium-dev_*.deb 2>/dev/null || true)
[ -n "$tools_deb" ] || fail "no vantorium-updater package: $(ls "$BUILD/package")"
[ -n "$sim_deb" ] || fail "no vantorium-sim package: $(ls "$BUILD/package")"
[ -n "$lib_deb" ] || fail "no libvantorium package: $(ls "$BUILD/package")"
[ -n "$dev_deb" ] || fail "no libvantorium-dev package: $(ls "$BUILD/package")"
[ "$(ls "$BUILD"/package/*.deb | wc -l)" -eq 4 ] || fail "expected four packages: $(ls "$BUILD"/package/*.deb)"
grep -qF "$tools_deb" "$TMP/package.log" || fail "scripts/package.sh does not print $tools_deb"
[ "$failures" -eq 0 ] || exit 1
version=$(dpkg-deb -f "$tools_deb" Version)
major=${version%%.*}
ARCH=$(gcc -print-multiarch)

# Reproducible: packaging the same tree again gives the same bytes (every
# time stamp comes from the changelog).
mkdir -p "$TMP/first"
cp "$BUILD"/package/*.deb "$TMP/first/"
if NO_BUILD=1 BUILD_DIR="$BUILD" bash "$SOURCE/scripts/package.sh" >"$TMP/package2.log" 2>&1; then
  for deb in "$TMP"/first/*.deb; do
    cmp -s "$deb" "$BUILD/package/$(basename "$deb")" ||
      fail "$(basename "$deb") differs between two packagings of the same tree"
  done
else
  tail -30 "$TMP/package2.log" >&2
  fail "scripts/package.sh fails the second time"
fi

# 2. cmake --install into a prefix.
cmake --install "$BUILD" --prefix "$TMP/prefix" >/dev/null
check_layout "$TMP/prefix"
grep -qxF "prefix=$TMP/prefix" "$TMP/prefix/lib/$ARCH/pkgconfig/vantorium.pc" ||
  fail "vantorium.pc does not name the prefix it was installed into"
for p in $PROGRAMS; do check_self_contained "$TMP/prefix/bin/$p"; done
check_runs "$TMP/prefix" "bin/updater -h" "Application Usage:"
check_runs "$TMP/prefix" "bin/birdtool --help" "Usage: birdtool"

# 3. The packages: what each holds and needs.
check_package "$tools_deb" vantorium-updater "$TOOLS_PROGRAMS" "$SIM_PROGRAMS" ""
check_package "$sim_deb" vantorium-sim "$SIM_PROGRAMS" "$TOOLS_PROGRAMS" "iproute2 umockdev"
dpkg-deb -c "$tools_deb" | grep ' ./usr/lib/udev/rules.d/60-vantorium.rules$' >/dev/null || fail "udev rules not in the package"
dpkg-deb -c "$tools_deb" | grep ' ./usr/share/vantorium-updater/updater.schema.json$' >/dev/null ||
  fail "the JSON schema is not in the package"
# The postinst applies the rules to the family's devices and the boot ROM
# only: each trigger names the device it is for.
dpkg-deb -e "$tools_deb" "$TMP/tools-control"
dpkg-deb --fsys-tarfile "$tools_deb" | tar -xO ./usr/lib/udev/rules.d/60-vantorium.rules >"$TMP/rules"
for id in $(grep -oE 'ATTRS?\{id(Vendor|Product)\}=="[^"]*"' "$TMP/rules" | sed 's/.*=="//; s/"$//' | sort -u); do
  grep -qF -- "$id" "$TMP/tools-control/postinst" || fail "the postinst does not match the id(s) $id of the udev rules"
done
! grep -E 'udevadm trigger' "$TMP/tools-control/postinst" | grep -v -- '--parent-match' | grep -q . ||
  fail "the postinst triggers devices other than the family's: $(grep 'udevadm trigger' "$TMP/tools-control/postinst")"
sh -n "$TMP/tools-control/postinst" || fail "the postinst does not parse"
[ "$(dpkg-deb -f "$sim_deb" Version)" = "$version" ] || fail "the packages' versions differ"

# The library packages: the runtime package is named after the soname and
# holds the library, its shlibs file and the ldconfig trigger; its Depends
# name every library it needs. The dev package holds the rest.
check_package "$lib_deb" "libvantorium$major" "" "$PROGRAMS" ""
check_package "$dev_deb" libvantorium-dev "" "$PROGRAMS" "libvantorium$major libusb-1.0-0-dev libczmq-dev libzmq3-dev"
lib_files=$(dpkg-deb -c "$lib_deb" | awk '{print $6}')
for p in "libvantorium.so.$version" "libvantorium.so.$major"; do
  grep -qxF "./usr/lib/$ARCH/$p" <<<"$lib_files" || fail "libvantorium$major lacks /usr/lib/$ARCH/$p"
done
! grep -qE '\.(a|h|pc)$|/libvantorium\.so$' <<<"$lib_files" || fail "libvantorium$major holds development files"
dpkg-deb -e "$lib_deb" "$TMP/lib-control"
grep -qxF "libvantorium $major libvantorium$major (>= $version)" "$TMP/lib-control/shlibs" ||
  fail "libvantorium$major: shlibs is '$(cat "$TMP/lib-control/shlibs" 2>/dev/null)'"
grep -qxF "activate-noawait ldconfig" "$TMP/lib-control/triggers" || fail "libvantorium$major has no ldconfig trigger"
lib_depends=$(depend_names "$(dpkg-deb -f "$lib_deb" Depends)")
for lib in $(readelf -d "$BUILD/lib/libvantorium.so.$version" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p'); do
  case $lib in ld-linux*) continue ;; esac
  path=$(ldd "$BUILD/lib/libvantorium.so.$version" | awk -v l="$lib" '$1 == l {print $3}')
  owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)
  owner=${owner%%:*}
  grep -qxF "$owner" <<<"$lib_depends" || fail "libvantorium needs $lib from '$owner', which its package's Depends lack"
done
# The symbols file names exactly what the library exports, each at the
# version that brought it: dpkg-gensymbols fails on any symbol added or lost.
[ -f "$TMP/lib-control/symbols" ] || fail "libvantorium$major has no symbols file"
mkdir -p "$TMP/gensymbols/debian" "$TMP/gensymbols-lib"
: >"$TMP/gensymbols/debian/control"
dpkg-deb -x "$lib_deb" "$TMP/gensymbols-lib"
if ! (cd "$TMP/gensymbols" && dpkg-gensymbols -q -c4 -p"libvantorium$major" -v"$version" -P"$TMP/gensymbols-lib" \
        -e"$TMP/gensymbols-lib/usr/lib/$ARCH/libvantorium.so.$version" -I"$TMP/lib-control/symbols" \
        -O"$TMP/symbols.now") >"$TMP/gensymbols.out" 2>&1; then
  fail "libvantorium's exports differ from dist/lib/libvantorium.symbols.in (a new export is added there with the version that brings it): $(head -40 "$TMP/gensymbols.out")"
fi
dev_files=$(dpkg-deb -c "$dev_deb" | awk '{print $6}')
for p in "lib/$ARCH/libvantorium.so" "lib/$ARCH/libvantorium.a" "lib/$ARCH/pkgconfig/vantorium.pc" \
         "lib/$ARCH/cmake/Vantorium/VantoriumConfig.cmake" include/vantorium/Module.h include/vantorium/aErr.h; do
  grep -qxF "./usr/$p" <<<"$dev_files" || fail "libvantorium-dev lacks /usr/$p"
done
# The API reference, made from the installed headers: the headers have their
# pages.
apidoc=./usr/share/doc/libvantorium-dev/api
grep -qxF "$apidoc/index.html" <<<"$dev_files" || fail "libvantorium-dev has no API reference ($apidoc/index.html)"
for p in Module aErr aLinkTable aStream; do
  grep -qxF "$apidoc/${p}_8h.html" <<<"$dev_files" || fail "the API reference has no page for $p.h"
done

# 4. The packages extracted into a throw-away root work from there.
for deb in "$tools_deb" "$sim_deb" "$lib_deb" "$dev_deb"; do dpkg -x "$deb" "$TMP/root"; done
check_layout "$TMP/root/usr"
grep -qxF "prefix=/usr" "$TMP/root/usr/lib/$ARCH/pkgconfig/vantorium.pc" || fail "the packaged vantorium.pc does not name /usr"
# The reference carries the headers' comments, not just the declarations.
grep -qF "completed handshake" "$TMP/root/usr/share/doc/libvantorium-dev/api/aLinkTable_8h.html" 2>/dev/null ||
  fail "the API reference's page of aLinkTable.h lacks the header's comments"
for p in $PROGRAMS; do
  check_self_contained "$TMP/root/usr/bin/$p"
  check_runs "$TMP/root/usr" "bin/$p --version" "$version"
done
for p in $PROGRAMS; do check_hardened "$TMP/root/usr/bin/$p"; done
check_hardened "$TMP/root/usr/lib/$ARCH/libvantorium.so.$version"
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

# 5. lintian, with its pedantic checks: no error and no warning.
if command -v lintian >/dev/null 2>&1; then
  findings=$(lintian --pedantic "$tools_deb" "$sim_deb" "$lib_deb" "$dev_deb" 2>&1 |
             grep -v '^running with root privileges' || true)
  ! grep -qE '^[EW]: ' <<<"$findings" || fail "lintian: $(grep -E '^[EW]: ' <<<"$findings")"
  ! grep -qE ' hardening-' <<<"$findings" || fail "lintian, hardening: $(grep -E ' hardening-' <<<"$findings")"
else
  echo "SKIP: lintian is not installed; the packages were not checked against Debian Policy"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package and install checks passed ($(basename "$tools_deb"), $(basename "$sim_deb"), $(basename "$lib_deb"), $(basename "$dev_deb"))"
