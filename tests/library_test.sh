#!/usr/bin/env bash
# The device library as a program outside the tree sees it: installs the
# build tree with "cmake --install" into a throw-away prefix, checks what the
# library installs (soname, headers, pkg-config and CMake files), compiles
# each installed header on its own (the C ones as C too), builds the examples
# against the installation only (CMake's find_package, shared and static, and
# pkg-config with g++ and gcc) and runs them against simulated devices.
#   library_test.sh BUILD_DIR SOURCE_DIR
# VT_EXAMPLE_FLAGS: compiler and linker flags the examples need besides
# (a sanitizer build's -fsanitize=...).
# ctest runs it in a network namespace of its own (netns-run.sh): the
# examples' link servers answer discovery, and one example discovers its
# device by UDP multicast (inside device-sim's namespaces besides).
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
FLAGS=${VT_EXAMPLE_FLAGS:-}
TMP=$(mktemp -d "${TMPDIR:-/tmp}/vt-library-test.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

PREFIX=$TMP/prefix
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
version=$(sed -n 's/^#define VT_VERSION "\(.*\)"/\1/p' "$BUILD/generated/aVersionConfig.h")
major=${version%%.*}

# 1. What is installed. The library folder is the one holding the .pc file.
pc=$(find "$PREFIX/lib" -name vantorium.pc)
[ -n "$pc" ] || { fail "no vantorium.pc under $PREFIX/lib"; exit 1; }
LIBDIR=$(dirname "$(dirname "$pc")")
INCLUDE=$PREFIX/include/vantorium
[ -f "$LIBDIR/libvantorium.so.$version" ] || fail "no libvantorium.so.$version in $LIBDIR"
[ "$(readlink "$LIBDIR/libvantorium.so.$major")" = "libvantorium.so.$version" ] ||
  fail "libvantorium.so.$major does not point to libvantorium.so.$version"
[ "$(readlink "$LIBDIR/libvantorium.so")" = "libvantorium.so.$major" ] || fail "libvantorium.so does not point to the soname"
soname=$(readelf -d "$LIBDIR/libvantorium.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libvantorium.so.$major" ] || fail "soname is '$soname', not libvantorium.so.$major"
[ -f "$LIBDIR/libvantorium.a" ] || fail "no static libvantorium.a"
[ -f "$LIBDIR/cmake/Vantorium/VantoriumConfig.cmake" ] || fail "no CMake package configuration"
for h in Module.h Link.h EntityClass.h SystemClass.h I2CClass.h aUEI.h aErr.h aLinkSpec.h aDiscovery.h \
         aVersion.h aVersionConfig.h aLink.h aLinkTable.h; do
  [ -f "$INCLUDE/$h" ] || fail "public header $h is not installed"
done
# The engine's internals stay in the tree.
for h in aLinkRecord.h aServer.h aSharedSocket.h aMutex.h aThread.h aTrace.h aLinkPipes.h LocklessQueue_SPSC.h; do
  [ ! -e "$INCLUDE/$h" ] || fail "internal header $h is installed"
done
# Nothing but the headers below include/vantorium.
[ "$(find "$PREFIX/include" -mindepth 1 -not -path "$INCLUDE" -not -path "$INCLUDE/*.h" | wc -l)" -eq 0 ] ||
  fail "unexpected files under $PREFIX/include: $(find "$PREFIX/include" -mindepth 1 -not -path "$INCLUDE" -not -path "$INCLUDE/*.h")"

# 2. Each header compiles on its own from the installation; a header that
# declares C linkage compiles as C as well (C11, pedantic).
c_headers=0
for header in "$INCLUDE"/*.h; do
  name=$(basename "$header")
  printf '#include <vantorium/%s>\n' "$name" >"$TMP/one.cpp"
  g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$PREFIX/include" "$TMP/one.cpp" 2>"$TMP/err" ||
    fail "$name does not compile alone as C++: $(head -5 "$TMP/err")"
  if grep -q 'extern "C"' "$header"; then
    c_headers=$((c_headers + 1))
    cp "$TMP/one.cpp" "$TMP/one.c"
    gcc -std=c11 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$PREFIX/include" "$TMP/one.c" 2>"$TMP/err" ||
      fail "$name declares C linkage but does not compile alone as C: $(head -5 "$TMP/err")"
  fi
done
[ "$c_headers" -ge 8 ] || fail "only $c_headers installed headers declare C linkage"
# A header's comments send the reader only to headers that are installed
# beside it (a program's author has no others).
for header in "$INCLUDE"/*.h; do
  for named in $(grep -E '^[[:space:]]*//' "$header" | grep -oE '\b[A-Za-z_][A-Za-z0-9_]*\.h\b' | sort -u); do
    [ -f "$INCLUDE/$named" ] || fail "$(basename "$header")'s comments refer to $named, which is not installed"
  done
done

# 3. The shared library exports what the installed headers declare and
# nothing else (no engine internals, no copies of standard library
# templates), each under the version node of its soname.
nm -D --defined-only --with-symbol-versions "$LIBDIR/libvantorium.so.$version" >"$TMP/exports"
[ -s "$TMP/exports" ] || fail "libvantorium exports nothing"
# Every identifier the installed headers hold.
cat "$INCLUDE"/*.h | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u >"$TMP/header-words"
while read -r _ _ symbol; do
  name=${symbol%%@*}
  # The version node itself is exported as an absolute symbol.
  [ "$name" = "VANTORIUM_$major" ] && continue
  node=${symbol#*@}
  node=${node#@}
  [ "$node" = "VANTORIUM_$major" ] || fail "$name is exported under '$node', not VANTORIUM_$major"
  # The function or type a symbol stands for: a C name as it is, a C++ one
  # by its innermost qualified name (Torvelin::Vantorium::Module::getSerial
  # -> Module and getSerial, "vtable for X" -> X).
  demangled=$(c++filt -- "$name")
  # What is defined, without its parameters and ABI tags.
  entity=$(sed -E 's/^(typeinfo name for|typeinfo for|vtable for|non-virtual thunk to) //; s/\(.*//; s/\[abi:[^]]*\]//g' \
           <<<"$demangled")
  case $entity in
    std::* | __gnu_cxx::*) fail "a standard library copy is exported: $demangled"; continue ;;
  esac
  words=$(sed -E 's/<.*//' <<<"$entity" | tr ':' '\n' | sed '/^$/d' | tail -2)
  for word in $words; do
    case $word in ~*) word=${word#\~} ;; operator*) continue ;; esac
    grep -qxF -- "$word" "$TMP/header-words" || { fail "exported $demangled is not in the installed headers"; break; }
  done
done <"$TMP/exports"
# Nothing of the test seam.
! grep -q 'aLinkTestSeam' "$TMP/exports" || fail "the test seam is in the shared library"

# 4. A program may define functions of the names the engine uses inside
# (here two of them) and still link the static library: the library's own
# symbols are local to it.
cat >"$TMP/clash.c" <<'EOF2'
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <vantorium/aErr.h>
size_t cobs_encode(const uint8_t* in, size_t length, uint8_t* out) { (void)in; (void)out; return length + 1000; }
void aTime_MSSleep(uint32_t ms) { (void)ms; }
int main(void) {
  uint8_t out[4];
  aTime_MSSleep(1);
  printf("%s %zu\n", aError_GetErrorText(aErrTimeout), cobs_encode(out, 3, out));
  return 0;
}
EOF2
# shellcheck disable=SC2086
if gcc -std=c11 $FLAGS -I"$PREFIX/include" -o "$TMP/clash" "$TMP/clash.c" "$LIBDIR/libvantorium.a" \
     -lczmq -lzmq -lusb-1.0 -pthread -lstdc++ -lm 2>"$TMP/err"; then
  [ "$("$TMP/clash")" = "aErrTimeout 1003" ] || fail "a program's own cobs_encode is not the one it calls: $("$TMP/clash")"
else
  fail "a program with its own cobs_encode and aTime_MSSleep does not link the static library: $(head -5 "$TMP/err")"
fi

# ...and a program that carries its own copy of an inline function or
# template instance the library also uses links too: such copies sit in
# COMDAT groups, of which the linker keeps one; had the library's copy been
# made local, the library's callers would point into a discarded group.
# (Names with a dot, as .isra.0 or .cold, are clones the compiler itself
# made local.)
mkdir -p "$TMP/ar" && (cd "$TMP/ar" && ar x "$LIBDIR/libvantorium.a")
for object in "$TMP"/ar/*.o; do
  readelf -gW "$object" | sed -n 's/^ *\[ *\([0-9]*\)\].*/\1/p' >"$TMP/group-sections"
  readelf -sW "$object" | awk 'NR == FNR { member[$1] = 1; next }
      $5 == "LOCAL" && ($4 == "FUNC" || $4 == "OBJECT") && ($7 in member) && $8 !~ /\./ { print $8 }' \
      "$TMP/group-sections" - >"$TMP/group-locals"
  if [ -s "$TMP/group-locals" ]; then
    fail "the static library made symbols of COMDAT groups local: $(head -3 "$TMP/group-locals" | tr '\n' ' ')"
  fi
done

# 5. The examples against the installation only: CMake (shared and static)...
export PKG_CONFIG_PATH=$LIBDIR/pkgconfig
# shellcheck disable=SC2086
# Every example is built once: all of them shared, and statically the three
# run below from that build (the static link is what differs).
for kind in shared static; do
  static=OFF
  targets=""
  if [ "$kind" = static ]; then
    static=ON
    targets="--target device_identity device_identity_c stream_value"
  fi
  # shellcheck disable=SC2086
  if ! cmake -S "$SOURCE/examples" -B "$TMP/cmake-$kind" -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
       -DVT_EXAMPLES_STATIC=$static -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_C_FLAGS="$FLAGS" \
       -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" >"$TMP/cmake.log" 2>&1 ||
     ! cmake --build "$TMP/cmake-$kind" -j "$(nproc)" $targets >>"$TMP/cmake.log" 2>&1; then
    tail -30 "$TMP/cmake.log" >&2
    fail "the examples do not build with find_package(Vantorium) ($kind)"
  fi
done
if [ -f "$TMP/cmake-static/device_identity" ] && readelf -d "$TMP/cmake-static/device_identity" | grep -q 'libvantorium'; then
  fail "the static build of the examples needs libvantorium.so"
fi
# ...and pkg-config, the way a user's own compile line does it.
[ "$(pkg-config --modversion vantorium)" = "$version" ] || fail "pkg-config reports version $(pkg-config --modversion vantorium)"
# The compile flags are the headers' folder only: no installed header needs
# another library's headers.
[ "$(pkg-config --cflags vantorium | xargs)" = "-I$PREFIX/include" ] ||
  fail "pkg-config --cflags vantorium gives more than the headers' folder: $(pkg-config --cflags vantorium)"
mkdir -p "$TMP/pc"
# shellcheck disable=SC2046,SC2086
g++ -std=c++17 $FLAGS -o "$TMP/pc/device_identity" "$SOURCE/examples/device_identity.cpp" \
    $(pkg-config --cflags --libs vantorium) 2>"$TMP/err" || fail "g++ with pkg-config: $(head -5 "$TMP/err")"
# shellcheck disable=SC2046,SC2086
gcc -std=c11 -Wall -Wextra -Werror $FLAGS -o "$TMP/pc/device_identity_c" "$SOURCE/examples/device_identity_c.c" \
    $(pkg-config --cflags --libs vantorium) 2>"$TMP/err" || fail "gcc with pkg-config: $(head -5 "$TMP/err")"
# A static link the pkg-config way: the archive by path, its dependencies from
# --static --libs.
# shellcheck disable=SC2046,SC2086
gcc -std=c11 -Wall -Wextra -Werror $FLAGS -o "$TMP/pc/device_identity_c_static" "$SOURCE/examples/device_identity_c.c" \
    $(pkg-config --cflags vantorium) $(pkg-config --static --libs vantorium | sed "s|-lvantorium|$LIBDIR/libvantorium.a|") \
    2>"$TMP/err" || fail "gcc with pkg-config --static: $(head -5 "$TMP/err")"
if [ -f "$TMP/pc/device_identity_c_static" ] && readelf -d "$TMP/pc/device_identity_c_static" | grep -q 'libvantorium'; then
  fail "the static pkg-config build needs libvantorium.so"
fi
[ "$failures" -eq 0 ] || exit 1

# 6. Run them against simulated devices: a routing device with two modules on
# its bus, served on TCP on loopback.
export LD_LIBRARY_PATH=$LIBDIR
"$BUILD/device-sim" --serial 52000001 --address 2 --model 3 --tcp --version 2.11.5 --name Bench \
  --module 0x10 --serial 52000010 --model 4 --module 0x12 --serial 52000012 >"$TMP/sim.out" 2>"$TMP/sim.err" &
sim_pid=$!
for _ in $(seq 1 300); do
  grep -q '^ready' "$TMP/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^ready' "$TMP/sim.out" || { fail "device-sim did not start: $(cat "$TMP/sim.err")"; exit 1; }
port=$(awk '$1 == "tcp" {print $3; exit}' "$TMP/sim.out")
target="tcp 52000001 127.0.0.1 $port"

# Runs example $1 with the arguments $2 and checks that its output holds
# each of the lines after.
check_example() {
  local program=$1 args=$2 out rc=0 want
  shift 2
  # shellcheck disable=SC2086
  out=$(timeout 60 "$program" $args 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || fail "$(basename "$program") $args exits with $rc: $out"
  for want in "$@"; do
    grep -qxF -- "$want" <<<"$out" || fail "$(basename "$program") $args does not print '$want': $out"
  done
}
check_example "$TMP/pc/device_identity" "$target" "serial 52000001" "module address 0x02" "model 3 (VT-Router)" \
  "firmware 2.11.5 build 1000" "name Bench" "library $version"
check_example "$TMP/cmake-shared/device_identity" "$target" "serial 52000001" "firmware 2.11.5 build 1000"
check_example "$TMP/pc/device_identity_c" "$target" "serial 52000001" "module address 0x02" "firmware 2.11.5" \
  "library $version"
check_example "$TMP/cmake-static/device_identity_c" "$target" "serial 52000001" "firmware 2.11.5"
check_example "$TMP/pc/device_identity_c_static" "$target" "serial 52000001" "firmware 2.11.5"
check_example "$TMP/cmake-shared/store_slot" "$target" "store 0 slot 1 holds up to 1024 bytes" \
  "wrote 67 bytes, the slot now holds 67" \
  "read back: Written by the store_slot example of the Vantorium device library."
check_example "$TMP/cmake-static/stream_value" "$target"
grep -qE '^sample 5: 3[0-9]\.[0-9]{3} degrees C at [0-9]+ us$' <<<"$(timeout 60 "$TMP/cmake-shared/stream_value" $target 2>&1)" ||
  fail "stream_value does not print five samples"
check_example "$TMP/cmake-shared/routed_modules" "$target" "routing device at address 0x02" \
  "module 0x10: serial 52000010 model 4 (VT-IO16) firmware 2.12.0" \
  "module 0x12: serial 52000012 model 19 (VT-Gateway) firmware 2.12.0" "2 modules"
# A wrong serial number is refused with the cause.
out=$(timeout 60 "$TMP/pc/device_identity" tcp 52000099 127.0.0.1 "$port" 2>&1) && fail "a wrong serial number connects: $out"
grep -qF "cannot connect to 52000099: not found or unreachable (aErrNotFound)" <<<"$out" ||
  fail "a wrong serial number is not reported as not found: $out"

# 7. Discovery: the device found by UDP multicast, in device-sim's network
# namespaces (the device in one, the program in the other).
for program in "$TMP/pc/device_identity" "$TMP/pc/device_identity_c"; do
  out=$(timeout 120 "$BUILD/device-sim" --netns --serial 11111111 --version 2.12.1 -- \
        env LD_LIBRARY_PATH="$LIBDIR" "$program" tcp 11111111 2>&1) || fail "$(basename "$program") tcp 11111111: $out"
  grep -qxF "serial 11111111" <<<"$out" || fail "$(basename "$program") does not find its device by discovery: $out"
  grep -qE "^firmware 2\.12\.1( build 1000)?$" <<<"$out" || fail "$(basename "$program") reads no version: $out"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "library install checks passed (libvantorium $version, $c_headers C headers)"
