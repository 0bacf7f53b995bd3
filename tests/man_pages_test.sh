#!/usr/bin/env bash
# Checks the man pages: man(1) shows each without a warning, and each page
# has an entry (a .TP tag) for every option that its program's usage text names.
#   man_pages_test.sh SOURCE_DIR PROGRAM_PATH...
set -euo pipefail
SOURCE=$(cd "$1" && pwd)
shift
# shellcheck source=usage_options.sh
. "$(dirname "$0")/usage_options.sh"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for prog in "$@"; do
  name=${prog##*/}
  page=$SOURCE/dist/man/$name.1
  [ -f "$page" ] || { fail "no man page for $name"; continue; }
  rc=0
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || rc=$?
  [ "$rc" -eq 0 ] || fail "man exits with $rc on $page"
  [ -z "$warnings" ] || fail "$name.1: $warnings"
  # Option entries: the tag lines that follow .TP.
  tags=$(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$page")
  options=$(program_options "$prog")
  [ -n "$options" ] || fail "no options found in the usage text of $name"
  for opt in $options; do
    # In roff an option is written with "\-" for each hyphen; the option must
    # stand on its own (-b is not found inside --build).
    roff=${opt//-/\\\\-}
    grep -qE -- "(^|[^-])${roff}([^A-Za-z0-9\\\\]|\\\\[^-]|$)" <<<"$tags" ||
      fail "$name.1 has no entry for $opt (named in '$name' usage); add one to dist/man/$name.1"
  done
done
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "man pages checked: $*"
