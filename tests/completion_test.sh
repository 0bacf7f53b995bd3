#!/usr/bin/env bash
# Sources the bash completion of updater and birdtool in a plain bash and calls
# the completion functions the way bash does (COMP_WORDS split at "=" and ":").
#   completion_test.sh SOURCE_DIR UPDATER_PATH BIRDTOOL_PATH
set -euo pipefail
SOURCE=$(cd "$1" && pwd)
UPDATER=$2
BIRDTOOL=$3
# shellcheck source=usage_options.sh
. "$(dirname "$0")/usage_options.sh"
TMP=$(mktemp -d "${TMPDIR:-/tmp}/vt-completion-test.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
# The updater takes its home folder from the password database, not HOME: the
# completion is run with a getent that gives this user the home $TMP/home,
# and with HOME pointing elsewhere.
mkdir -p "$TMP/bin"
cat >"$TMP/bin/getent" <<EOF
#!/bin/sh
[ "\$1" = passwd ] && [ "\$2" = "\$(id -u)" ] && echo "user:x:\$2:\$2::$TMP/home:/bin/sh"
EOF
chmod +x "$TMP/bin/getent"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Completes the words given (the last one is the word being completed) in a
# fresh bash with only the completion file sourced, run in folder $CWD with
# HOME=$HOME_DIR; prints the candidates sorted, one per line.
complete_words() {
  local file=$1
  shift
  (cd "${CWD:-$TMP}" && env -i PATH="$TMP/bin:/usr/bin:/bin" HOME="${HOME_DIR:-$TMP/elsewhere}" bash --norc --noprofile -c '
    set -u
    file=$1; shift
    . "$file"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    fn=$(complete -p "$1" | sed -E "s/.*-F ([^ ]+).*/\1/")
    "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' bash "$file" "$@") | sed '/^$/d' | sort
}

# expect "DESCRIPTION" "EXPECTED (space-separated)" WORDS...
expect() {
  local what=$1 want got
  want=$(tr ' ' '\n' <<<"$2" | sed '/^$/d' | sort)
  shift 2
  got=$(complete_words "$COMPLETION" "$@")
  [ -n "${VERBOSE:-}" ] && echo "[$*] -> [$(echo $got)]"
  [ "$got" = "$want" ] || fail "$what: completing [$*] gave [$(echo $got)], expected [$(echo $want)]"
}

# --- updater
COMPLETION=$SOURCE/dist/bash-completion/updater
bash -n "$COMPLETION" || fail "updater completion does not parse"

# Every option of the usage text is offered.
offered=$(complete_words "$COMPLETION" updater -)
for opt in $(program_options "$UPDATER"); do
  grep -qxF -- "$opt" <<<"$offered" || fail "updater completion lacks $opt (named in the usage text); add it to $COMPLETION"
done

expect "transports" "USB TCP TCPIP RECOVER" updater -U -t ""
expect "transports by prefix" "TCP TCPIP" updater -t T
expect "baud rates by prefix" "19200 115200" updater -s /dev/ttyS0 -o 1
expect "long options" "--help --http --https" updater --h
expect "-n, parsed though not in the usage text" "-n" updater -n
expect "-Z, parsed though not in the usage text" "-Z" updater -Z

# Serial numbers come from the store: the default one under HOME, or the one
# named with -i; only device folders (eight upper-case hexadecimal digits).
mkdir -p "$TMP/home/.torvelin/updater/ABCDEF01" "$TMP/home/.torvelin/updater/notadevice"
mkdir -p "$TMP/elsewhere/.torvelin/updater/EEEEEEEE"  # under HOME, which the updater does not use
mkdir -p "$TMP/store/updater/40F5849A" "$TMP/store/updater/0012ABCD" "$TMP/store/updater/.hidden"
touch "$TMP/store/updater/12345678"  # a file, not a device folder
expect "serials in the default store" "ABCDEF01" updater -G -d ""
expect "serials in the -i store" "40F5849A 0012ABCD" updater -i "$TMP/store" -G -d ""
expect "serials by prefix, any case" "40F5849A" updater -i "$TMP/store" -d 40f
expect "router serials" "40F5849A 0012ABCD" updater -i "$TMP/store" -D -r ""
expect "serials after -d=" "40F5849A 0012ABCD" updater -i "$TMP/store" -U -d = ""
expect "serials after -d= with a prefix" "0012ABCD" updater -i "$TMP/store" -U -d = 00
expect "no store, no serials" "" updater -i "$TMP/none" -d ""

# Builds stored for the device given with -d.
touch "$TMP/store/updater/40F5849A/1234.bird" "$TMP/store/updater/40F5849A/99.bird" \
  "$TMP/store/updater/40F5849A/.settings" "$TMP/store/updater/40F5849A/notes.txt"
expect "stored builds" "1234 99" updater -i "$TMP/store" -U -d 40F5849A -b ""
expect "stored builds, 0x serial" "1234 99" updater -i "$TMP/store" -U -d 0x40f5849a -b ""

# -f offers .bird files and folders.
mkdir -p "$TMP/files/sub"
touch "$TMP/files/a.bird" "$TMP/files/b.txt" "$TMP/files/c.bird" "$TMP/files/D.BIRD"
CWD=$TMP/files expect "-f: images and folders" "a.bird c.bird D.BIRD sub" updater -U -d 40F5849A -f ""
CWD=$TMP/files expect "-f by prefix" "a.bird" updater -C -f a

# -s offers the serial ports present, or completes any path given.
touch "$TMP/files/ttyFake0"
expect "-s completes a path" "$TMP/files/ttyFake0" updater -N -s "$TMP/files/tty"
ports=$(complete_words "$COMPLETION" updater -N -s "")
grep -qxF USB <<<"$ports" || fail "-s does not offer USB (the i.MX boot ROM on USB HID)"
for p in $ports; do
  case $p in
    USB) ;;
    /dev/tty* | /dev/serial/*) [ -e "$p" ] || fail "-s offers $p, which does not exist" ;;
    *) fail "-s offers $p, which is not a serial port" ;;
  esac
done
for p in /dev/ttyS0 /dev/ttyUSB0 /dev/ttyACM0; do
  if [ -e "$p" ]; then grep -qxF "$p" <<<"$ports" || fail "-s does not offer $p"; fi
done

# Values that cannot be guessed get nothing rather than options.
expect "no candidates for -X" "" updater -X ""
expect "no candidates for -u" "" updater -u ""

# --- birdtool
COMPLETION=$SOURCE/dist/bash-completion/birdtool
bash -n "$COMPLETION" || fail "birdtool completion does not parse"
offered=$(complete_words "$COMPLETION" birdtool -)
for opt in $(program_options "$BIRDTOOL"); do
  grep -qxF -- "$opt" <<<"$offered" || fail "birdtool completion lacks $opt (named in --help); add it to $COMPLETION"
done
expect "birdtool options by prefix" "--firmware --firmware-pattern --flags" birdtool -o x.bird --f
touch "$TMP/files/code.bin"
CWD=$TMP/files expect "birdtool -o: images and folders" "a.bird c.bird sub" birdtool -o ""
CWD=$TMP/files expect "birdtool block file after ADDR:" "code.bin" birdtool -o x.bird --firmware 0x4000 : co
CWD=$TMP/files expect "no file for a pattern block" "" birdtool -o x.bird --firmware-pattern 0x4000 : ""
expect "block flags" "0 1 2 3 4 5 6 7" birdtool --flags ""

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "completion checked"
